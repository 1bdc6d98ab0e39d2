#include "runtime/file_security.h"

#include <cstdlib>
#include <cstring>

#include "platform/nt_rtl.h"

namespace {

bool IsNtPath(const char16_t* p) {
  if (p[0] != u'\\') return false;
  char16_t c = p[1];
  if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) return true;
  return p[1] == u'?' && p[2] == u'?' && p[3] == u'\\';
}

bool CopyCounted(const char16_t* text, UNICODE_STRING* out) {
  size_t n = 0;
  while (text[n]) ++n;
  if (n >= 0x7FFF) return false;
  auto* buf = static_cast<char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
  if (!buf) return false;
  std::memcpy(buf, text, (n + 1) * sizeof(char16_t));
  out->Buffer = buf;
  out->Length = static_cast<USHORT>(n * 2);
  out->MaximumLength = static_cast<USHORT>(n * 2 + 2);
  return true;
}

}  // namespace

bool MakeNtPath(UNICODE_STRING* out, const void* path, bool wide) {
  *out = UNICODE_STRING{0, 0, nullptr};
  if (!path) return false;
  UNICODE_STRING widened{};
  const char16_t* text;
  if (wide) {
    text = static_cast<const char16_t*>(path);
  } else {
    if (!RtlCreateUnicodeStringFromAsciiz(&widened, static_cast<const char*>(path))) return false;
    text = widened.Buffer;
  }
  bool ok = IsNtPath(text) ? CopyCounted(text, out)
                           : RtlDosPathNameToNtPathName_U(text, out, nullptr, nullptr) != 0;
  if (!wide) RtlFreeUnicodeString(&widened);
  if (!ok) *out = UNICODE_STRING{0, 0, nullptr};
  return ok;
}
