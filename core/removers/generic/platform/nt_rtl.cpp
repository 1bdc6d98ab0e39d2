#include "platform/nt_rtl.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxUnits = 0x7FFF;  // a counted string's Length is at most 0xFFFE bytes

size_t Length16(PCWSTR s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }
bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool MakeCounted(const std::u16string& text, UNICODE_STRING* out) {
  if (text.size() >= kMaxUnits) return false;
  auto* buf = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
  if (!buf) return false;
  if (!text.empty()) std::memcpy(buf, text.data(), text.size() * sizeof(char16_t));
  buf[text.size()] = 0;
  out->Buffer = buf;
  out->Length = static_cast<USHORT>(text.size() * 2);
  out->MaximumLength = static_cast<USHORT>(text.size() * 2 + 2);
  return true;
}

// Appends the components of `rest` to `prefix` (which ends in '\'), merging
// separators and resolving "." and ".." without climbing above `prefix`.
// Built in place: every part kept is followed by a separator, and ".."
// cuts back to the one before the last part.
std::u16string Normalise(std::u16string prefix, std::u16string_view rest) {
  const size_t base = prefix.size();
  prefix.reserve(base + rest.size() + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSeparator(rest[i])) ++i;
    size_t start = i;
    while (i < rest.size() && !IsSeparator(rest[i])) ++i;
    if (i == start) break;
    std::u16string_view part = rest.substr(start, i - start);
    if (part == u".") continue;
    if (part == u"..") {
      if (prefix.size() > base) prefix.resize(prefix.rfind(u'\\', prefix.size() - 2) + 1);
      continue;
    }
    // A single trailing dot is dropped ("a." is "a"; "..." stays a name).
    if (part.size() >= 2 && part.back() == u'.' && part[part.size() - 2] != u'.') part.remove_suffix(1);
    prefix += part;
    prefix += u'\\';
  }
  const bool trailing = !rest.empty() && IsSeparator(rest.back());
  if (!trailing && prefix.size() > base) {
    // The last part loses its trailing dots and blanks; one left empty goes
    // with the separator before it.
    prefix.pop_back();
    const size_t partStart = prefix.rfind(u'\\') + 1;
    while (prefix.size() > partStart && (prefix.back() == u'.' || prefix.back() == u' ')) prefix.pop_back();
    if (prefix.size() == partStart && prefix.size() > base) prefix.pop_back();
  }
  return prefix;
}

// True when "X:\rest" is already in the form Normalise gives it: no '/',
// no empty, "." or ".." part, no part that ends in a dot, and a last part
// that does not end in a blank.
bool IsNormalDrivePath(std::u16string_view in) {
  if (in.size() < 3 || !IsAsciiLetter(in[0]) || in[1] != u':' || in[2] != u'\\') return false;
  size_t start = 3;
  for (size_t i = 3; i <= in.size(); ++i) {
    if (i < in.size() && in[i] != u'\\') {
      if (in[i] == u'/') return false;
      continue;
    }
    const std::u16string_view part = in.substr(start, i - start);
    if (part.empty()) {
      if (i < in.size()) return false;  // "\\" within the path
    } else if (part.back() == u'.' || (i == in.size() && part.back() == u' ')) {
      return false;
    }
    start = i + 1;
  }
  return true;
}

}  // namespace

void RtlInitUnicodeString(UNICODE_STRING* target, PCWSTR source) {
  if (!source) {
    target->Length = target->MaximumLength = 0;
    target->Buffer = nullptr;
    return;
  }
  size_t n = Length16(source);
  if (n > kMaxUnits - 1) n = kMaxUnits - 1;
  target->Length = static_cast<USHORT>(n * 2);
  target->MaximumLength = static_cast<USHORT>(n * 2 + 2);
  target->Buffer = const_cast<PWSTR>(source);
}

BOOLEAN RtlCreateUnicodeStringFromAsciiz(UNICODE_STRING* target, const char* source) {
  if (!source) return false;
  std::u16string wide;
  for (const char* p = source; *p; ++p) {
    if (wide.size() >= kMaxUnits) return false;
    wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  }
  return MakeCounted(wide, target);
}

void RtlFreeUnicodeString(UNICODE_STRING* string) {
  if (!string) return;
  std::free(string->Buffer);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

BOOLEAN RtlDosPathNameToNtPathName_U(PCWSTR dosName, UNICODE_STRING* ntName, PWSTR* filePart,
                                     void*) {
  if (filePart) *filePart = nullptr;
  if (!dosName || !ntName || !dosName[0]) return false;
  std::u16string_view in(dosName, Length16(dosName));
  if (in.size() >= kMaxUnits) return false;

  if (IsNormalDrivePath(in) && in.size() + 4 < kMaxUnits) {
    // Nothing to normalise: the NT form is the path behind its prefix.
    auto* buf = static_cast<char16_t*>(std::malloc((in.size() + 5) * sizeof(char16_t)));
    if (!buf) return false;
    std::memcpy(buf, u"\\??\\", 4 * sizeof(char16_t));
    std::memcpy(buf + 4, in.data(), in.size() * sizeof(char16_t));
    buf[in.size() + 4] = 0;
    ntName->Buffer = buf;
    ntName->Length = static_cast<USHORT>((in.size() + 4) * 2);
    ntName->MaximumLength = static_cast<USHORT>((in.size() + 5) * 2);
    if (filePart) {
      const size_t units = in.size() + 4;
      if (buf[units - 1] != u'\\') {
        size_t k = units;
        while (k > 0 && buf[k - 1] != u'\\') --k;
        *filePart = buf + k;
      }
    }
    return true;
  }
  std::u16string out;
  if (in.size() >= 4 && in.substr(0, 4) == u"\\??\\") {
    out = std::u16string(in);
  } else if (in.size() >= 4 && IsSeparator(in[0]) && IsSeparator(in[1]) && in[2] == u'?' &&
             IsSeparator(in[3])) {
    out = u"\\??\\" + std::u16string(in.substr(4));  // verbatim: no normalisation
  } else if (in.size() >= 4 && IsSeparator(in[0]) && IsSeparator(in[1]) && in[2] == u'.' &&
             IsSeparator(in[3])) {
    out = Normalise(u"\\??\\", in.substr(4));
  } else if (in.size() >= 2 && IsSeparator(in[0]) && IsSeparator(in[1])) {
    out = Normalise(u"\\??\\UNC\\", in.substr(2));
  } else if (in.size() >= 2 && IsAsciiLetter(in[0]) && in[1] == u':') {
    // "X:\rest" and the drive-relative "X:rest" (the drive's current
    // directory is its root).
    std::u16string prefix = u"\\??\\";
    prefix += in[0];
    prefix += u":\\";
    out = Normalise(prefix, in.substr(2));
  } else {
    // Rooted ("\x") and relative ("x") paths: the current directory is C:\.
    out = Normalise(u"\\??\\C:\\", in);
  }
  if (!MakeCounted(out, ntName)) return false;
  if (filePart) {
    size_t units = ntName->Length / 2;
    if (units > 0 && ntName->Buffer[units - 1] != u'\\') {
      size_t k = units;
      while (k > 0 && ntName->Buffer[k - 1] != u'\\') --k;
      *filePart = ntName->Buffer + k;
    }
  }
  return true;
}
