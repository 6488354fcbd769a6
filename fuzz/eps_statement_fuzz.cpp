// The statement reader on its own: the first byte gives the length of a
// definition alias taken from the bytes after it (at most 15), the rest is
// read statement by statement until the reader stops, by the windowed reader
// and by the byte-by-byte reference on a second handle, which must agree on
// every answer, text and file position; a third handle reads through the
// prolog scan's stream (one read-ahead for all statements) and must agree
// too, its position counted without what it holds unread. Every statement must
// be terminated inside its buffer (its text ends at its first NUL, which
// the input may hold), hold no brace or line end, fold blanks,
// and move the file forward; the reader answers only 1 or its own -1.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "statement_reader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t aliasLength = std::min<size_t>(data[0] & 0x0F, size - 1);
  char alias[16] = {};
  for (size_t i = 0; i < aliasLength; ++i) alias[i] = data[1 + i] == 0 ? 'd' : static_cast<char>(data[1 + i]);
  const uint8_t* text = data + 1 + aliasLength;
  const size_t textSize = size - 1 - aliasLength;

  const fuzz::Baseline baseline;
  {
    fuzz::MemoryFile file(text, textSize);
    const KV_HANDLE reference = KernelOpen(u"srcMemory", KV_ACCESS_READ, KV_MODE_READ);
    fuzz::Expect(reference != KV_INVALID_HANDLE, "second handle", 0);
    std::vector<char> expected(eps::kStatementBufferSize + 1, 'X');
    // A guard byte after the buffer shows any write past its end, even one
    // the sanitizer's redzone would not cover.
    std::vector<char> buffer(eps::kStatementBufferSize + 1, 'X');
    buffer[eps::kStatementBufferSize] = '\x5A';
    const KV_HANDLE streamed = KernelOpen(u"srcMemory", KV_ACCESS_READ, KV_MODE_READ);
    fuzz::Expect(streamed != KV_INVALID_HANDLE, "third handle", 0);
    eps::StatementStream stream(streamed);
    std::vector<char> fromStream(eps::kStatementBufferSize + 1, 'X');
    int64_t position = 0;
    for (;;) {
      const eps::StatementRead r = eps::ReadStatement(file.handle, buffer.data(), alias);
      const eps::StatementRead fromStreamResult = eps::ReadStatement(stream, fromStream.data(), alias);
      fuzz::Expect(buffer[eps::kStatementBufferSize] == '\x5A', "statement buffer overrun", static_cast<long long>(r));
      const int64_t now = KernelSeek(file.handle, 0, KV_SEEK_CUR);
      const eps::StatementRead want = eps::ReadStatementByteByByte(reference, expected.data(), alias);
      fuzz::Expect(r == want, "windowed reader answers differently", static_cast<long long>(r));
      fuzz::Expect(now == KernelSeek(reference, 0, KV_SEEK_CUR), "windowed reader leaves another position", now);
      fuzz::Expect(std::strncmp(buffer.data(), expected.data(), eps::kStatementBufferSize) == 0,
                   "windowed reader gives another text", static_cast<long long>(r));
      fuzz::Expect(fromStreamResult == want, "stream answers differently", static_cast<long long>(fromStreamResult));
      fuzz::Expect(std::strncmp(fromStream.data(), expected.data(), eps::kStatementBufferSize) == 0,
                   "stream gives another text", static_cast<long long>(fromStreamResult));
      fuzz::Expect(KernelSeek(streamed, 0, KV_SEEK_CUR) - (stream.window.length - stream.window.next) == now,
                   "stream stands elsewhere", now);
      if (r != eps::StatementRead::kStatement) {
        fuzz::Expect(r == eps::StatementRead::kNoStatement, "reader result", static_cast<long long>(r));
        break;
      }
      fuzz::Expect(now > position, "statement without progress", now);
      fuzz::Expect(now <= static_cast<int64_t>(textSize), "position past the end", now);
      position = now;
      const char* s = buffer.data();
      const size_t length = strnlen(s, eps::kStatementBufferSize);
      fuzz::Expect(length < static_cast<size_t>(eps::kStatementBufferSize), "statement not terminated", 0);
      // A blank met before anything was written is kept as it is, behind the
      // "/" held back for it, so the first character (or the first two, after
      // a "/") may be a tab or a second blank; nowhere else.
      const size_t verbatim = s[0] == '/' ? 2 : 1;
      for (size_t i = 0; i < length; ++i) {
        const char c = s[i];
        fuzz::Expect(c != '{' && c != '}' && c != '\r' && c != '\n', "brace or line end in a statement",
                     static_cast<long long>(i));
        if (i >= verbatim) {
          fuzz::Expect(c != '\t', "tab after the first character", static_cast<long long>(i));
          fuzz::Expect(!(c == ' ' && s[i - 1] == ' ' && i > verbatim), "two spaces in a row",
                       static_cast<long long>(i));
        }
      }
    }
    // Handle -1 and a null buffer read nothing.
    const int64_t before = KernelSeek(file.handle, 0, KV_SEEK_CUR);
    fuzz::Expect(eps::ReadStatement(KV_INVALID_HANDLE, buffer.data(), alias) == eps::StatementRead::kInvalidParameter,
                 "handle -1", 0);
    fuzz::Expect(eps::ReadStatement(file.handle, nullptr, alias) == eps::StatementRead::kInvalidParameter,
                 "null buffer", 0);
    fuzz::Expect(KernelSeek(file.handle, 0, KV_SEEK_CUR) == before, "read on a refused call", 0);
    stream.window.GiveBack();
    fuzz::Expect(KernelSeek(streamed, 0, KV_SEEK_CUR) == KernelSeek(reference, 0, KV_SEEK_CUR),
                 "stream gives back to another position", 0);
    KernelClose(streamed);
    KernelClose(reference);
  }
  baseline.Check("ReadStatement");
  return 0;
}
