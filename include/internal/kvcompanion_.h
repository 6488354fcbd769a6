// What the TIFF and WMF companions' entry points check before they look at
// a file, stated once: the request's own fields, its load options read and
// in range (kvoptions_.h), and for a load the file opened.
#ifndef KV_INTERNAL_KVCOMPANION_H
#define KV_INTERNAL_KVCOMPANION_H

#include "kvclasses_.h"
#include "kvoptions_.h"

namespace kv {

inline KV_RESULT CheckInfoRequest(const KvInfoRequest* request) noexcept {
  if (request == nullptr || request->FileInfo == nullptr || request->FileHandle == KV_INVALID_HANDLE) {
    return ERROR_INVALID_PARAMETER;
  }
  LoadSettings settings;
  return ReadLoadOptions(request->LoadOptions, &settings);
}

// Opens the request's file into *file. Inside a window the open yields the
// EPS file positioned at the section.
inline KV_RESULT OpenLoadRequest(const KvLoadRequest* request, HandleGuard* file) noexcept {
  if (request == nullptr || request->FileName == nullptr || request->Bitmap == nullptr ||
      request->RowCallback == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  LoadSettings settings;
  if (ReadLoadOptions(request->LoadOptions, &settings) != SUCCESS) return ERROR_INVALID_PARAMETER;
  file->reset(KernelOpen(request->FileName, KV_ACCESS_READ, KV_MODE_READ));
  return file->valid() ? SUCCESS : ERROR_FILE_OPEN;
}

}  // namespace kv

#endif
