/*
 * Supplies the ASCII case-folding compares and the char16_t string routines. All the compares
 * share one template, and the unbounded ones pass SIZE_MAX as their limit. The writable forms of
 * wcsrchr and wcsstr go through the const forms and cast the result back, so each search is
 * written once. No state is kept between calls.
 */
#include "runtime/crt.h"

#include <type_traits>

namespace {

template <class C>
inline unsigned FoldAscii(C c) {
  // Made unsigned first, so a byte such as 0xE9 counts as 233 and not as a negative number where
  // char is signed.
  unsigned v = static_cast<std::make_unsigned_t<C>>(c);
  return (v >= 'A' && v <= 'Z') ? v + ('a' - 'A') : v;
}

template <class C>
int CompareFolded(const C* a, const C* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned ca = FoldAscii(a[i]);
    unsigned cb = FoldAscii(b[i]);
    if (ca != cb) return static_cast<int>(ca) - static_cast<int>(cb);
    // Both strings end here; without this stop a SIZE_MAX compare of equal strings would run past
    // their terminators.
    if (ca == 0) break;
  }
  return 0;
}

}  // namespace

#if !PLATFORM_HOST_OWNS_CRT_NAMES
extern "C" int _stricmp(const char* a, const char* b) { return CompareFolded(a, b, SIZE_MAX); }

extern "C" int _strnicmp(const char* a, const char* b, size_t n) { return CompareFolded(a, b, n); }
#endif

int _wcsicmp(const char16_t* a, const char16_t* b) { return CompareFolded(a, b, SIZE_MAX); }

int _wcsnicmp(const char16_t* a, const char16_t* b, size_t n) { return CompareFolded(a, b, n); }

size_t wcslen(const char16_t* s) {
  const char16_t* p = s;
  while (*p) ++p;
  return static_cast<size_t>(p - s);
}

char16_t* wcsncpy(char16_t* dst, const char16_t* src, size_t n) {
  size_t i = 0;
  for (; i < n && src[i]; ++i) dst[i] = src[i];
  for (; i < n; ++i) dst[i] = 0;
  return dst;
}

const char16_t* wcsrchr(const char16_t* s, char16_t c) {
  const char16_t* found = nullptr;
  for (;; ++s) {
    // Tested before the end check, so that searching for 0 finds the terminator.
    if (*s == c) found = s;
    if (*s == 0) return found;
  }
}

char16_t* wcsrchr(char16_t* s, char16_t c) {
  return const_cast<char16_t*>(wcsrchr(static_cast<const char16_t*>(s), c));
}

const char16_t* wcsstr(const char16_t* s, const char16_t* needle) {
  if (*needle == 0) return s;
  for (; *s; ++s) {
    if (*s != *needle) continue;
    size_t i = 1;
    while (needle[i] && s[i] == needle[i]) ++i;
    if (needle[i] == 0) return s;
  }
  return nullptr;
}

char16_t* wcsstr(char16_t* s, const char16_t* needle) {
  return const_cast<char16_t*>(wcsstr(static_cast<const char16_t*>(s), needle));
}

size_t mbstowcs16(char16_t* dst, const char* src, size_t n) {
  if (dst == nullptr) {
    size_t len = 0;
    while (src[len]) ++len;
    return len;
  }
  size_t i = 0;
  for (; i < n; ++i) {
    dst[i] = static_cast<unsigned char>(src[i]);
    if (src[i] == 0) break;
  }
  return i;
}
