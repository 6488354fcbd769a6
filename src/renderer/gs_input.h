// How a document reaches the Ghostscript child: as a file it reads in blocks,
// never through its standard input (which it reads one byte per system call).
//
// - A plain file that this process may not write (the name opens a regular
//   file, nothing on this thread redirects the kernel's file operations) is
//   handed over as the descriptor opened here; no copy is made.
// - Anything else the kernel serves (a file the child could open anew for
//   writing through its descriptor's name, a window on a DOS EPS section,
//   the memory stream "srcMemory", a host's own redirection, a byte offset
//   to skip) is copied through the kernel into a sealed memory file, which
//   is seekable as PDF needs and cannot be changed by the child.
// The child names the descriptor by a fixed path (gs_process.h), so no file
// name ever stands on its command line.
#ifndef KV_GS_INPUT_H
#define KV_GS_INPUT_H

#include <cstdint>

#include "kvtypes.h"

namespace kvgs {

class DocumentFile {
 public:
  DocumentFile() noexcept = default;
  ~DocumentFile();
  DocumentFile(DocumentFile&& other) noexcept;
  DocumentFile& operator=(DocumentFile&& other) noexcept;
  DocumentFile(const DocumentFile&) = delete;
  DocumentFile& operator=(const DocumentFile&) = delete;

  // The document: the bytes [start, start + length) of what the kernel reads
  // through handle (length -1: to the end). name is what handle was opened
  // from, or null when unknown; only with a name can the file be used
  // without a copy. SUCCESS, ERROR_FILE_READ, ERROR_TEMP_FILE or
  // ERROR_NO_MEMORY.
  KV_RESULT Open(const KV_WCHAR* name, KV_HANDLE handle, int64_t start, int64_t length) noexcept;
  // The document: length bytes this process holds in memory, copied into a
  // sealed memory file. SUCCESS, ERROR_TEMP_FILE or ERROR_NO_MEMORY.
  KV_RESULT OpenBytes(const void* data, uint64_t length) noexcept;

  int descriptor() const noexcept { return fd_; }
  bool copied() const noexcept { return copied_; }

 private:
  bool OpenPlain(const KV_WCHAR* name) noexcept;
  KV_RESULT Copy(KV_HANDLE handle, int64_t start, int64_t length) noexcept;
  KV_RESULT Seal() noexcept;
  void Close() noexcept;

  int fd_ = -1;
  bool copied_ = false;
};

}  // namespace kvgs

#endif
