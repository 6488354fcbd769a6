// UTF-8 <-> UTF-16 conversion: file names cross the boundary as UTF-16 and
// reach POSIX as UTF-8. Invalid sequences are refused, never replaced, so a
// name cannot silently turn into another file's name.
#include <string>

#include "kernel_internal.h"

namespace {

// Decodes one UTF-8 sequence at s; answers its length, 0 when invalid.
int DecodeUtf8(const unsigned char* s, uint32_t* cp) {
  unsigned c = s[0];
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  int n;
  uint32_t v, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  for (int i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;  // also stops at the terminator
    v = (v << 6) | (s[i] & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

}  // namespace

extern "C" int32_t KernelUtf8ToWide(const char* text, KV_WCHAR* out, int32_t capacity) noexcept {
  if (text == nullptr || out == nullptr || capacity <= 0) return -1;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  int32_t n = 0;
  while (*s != 0) {
    uint32_t cp;
    int len = DecodeUtf8(s, &cp);
    if (len == 0) return -1;
    s += len;
    int need = cp >= 0x10000 ? 2 : 1;
    if (n + need >= capacity) return -1;  // room for the terminator too
    if (need == 2) {
      cp -= 0x10000;
      out[n++] = static_cast<KV_WCHAR>(0xD800 + (cp >> 10));
      out[n++] = static_cast<KV_WCHAR>(0xDC00 + (cp & 0x3FF));
    } else {
      out[n++] = static_cast<KV_WCHAR>(cp);
    }
  }
  out[n] = 0;
  return n;
}

namespace kvk {

// Appends the UTF-8 form of a wide text; false when it is not valid UTF-16.
static bool AppendUtf8(const KV_WCHAR* text, std::string* out) {
  for (const KV_WCHAR* p = text; *p != 0; ++p) {
    uint32_t cp = *p;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t lo = p[1];
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      ++p;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

bool WideToUtf8(const KV_WCHAR* text, std::string* out) noexcept {
  if (text == nullptr || text[0] == 0) return false;
  try {
    out->clear();
    return AppendUtf8(text, out);
  } catch (...) {
    return false;
  }
}

bool IsSrcMemoryName(const KV_WCHAR* name) noexcept {
  static constexpr char16_t kName[] = u"srcMemory";
  if (name == nullptr) return false;
  for (size_t i = 0; i < sizeof(kName) / sizeof(kName[0]); ++i) {
    if (name[i] != kName[i]) return false;
  }
  return true;
}

}  // namespace kvk

extern "C" int32_t KernelWideToUtf8(const KV_WCHAR* text, char* out, int32_t capacity) noexcept {
  if (text == nullptr || out == nullptr || capacity <= 0) return -1;
  std::string s;
  if (text[0] != 0 && !kvk::WideToUtf8(text, &s)) return -1;
  if (s.size() >= static_cast<size_t>(capacity)) return -1;
  s.copy(out, s.size());
  out[s.size()] = 0;
  return static_cast<int32_t>(s.size());
}
