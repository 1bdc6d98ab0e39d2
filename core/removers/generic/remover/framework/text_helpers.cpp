#include "remover/framework/text_helpers.h"

#include "runtime/crt.h"

size_t WideLength(const char16_t* text) {
  size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

bool WideCopy(char16_t* out, size_t capacity, const char16_t* text) {
  if (capacity == 0) return false;
  size_t n = WideLength(text);
  bool fits = n < capacity;
  if (!fits) n = capacity - 1;
  for (size_t i = 0; i < n; ++i) out[i] = text[i];
  out[n] = 0;
  return fits;
}

// The runtime's compare is the one ASCII case folding.
bool EqualNoCaseAscii(const char16_t* a, const char16_t* b) {
  if (!a || !b) return a == b;
  return _wcsicmp(a, b) == 0;
}

bool EqualNoCaseAscii8(const char* a, const char* b) {
  if (!a || !b) return a == b;
  return _stricmp(a, b) == 0;
}

namespace {

bool StartsNoCase(const char16_t* text, const char* prefix) {
  for (; *prefix; ++prefix, ++text)
    if (FoldAscii(*text) != FoldAscii(static_cast<char16_t>(*prefix))) return false;
  return true;
}

}  // namespace

bool AppendPathSeparator(char16_t* path, size_t capacity) {
  size_t n = WideLength(path);
  if (n < 2 || path[n - 1] == u'\\' || path[n - 1] == u'/') return true;
  char16_t sep = u'\\';
  if ((n >= 7 && StartsNoCase(path, "https:")) || (n > 5 && StartsNoCase(path, "http:")) ||
      (n > 4 && StartsNoCase(path, "ftp:")))
    sep = u'/';
  if (n + 2 > capacity) return false;
  path[n] = sep;
  path[n + 1] = 0;
  return true;
}

const char16_t* GetFileNamePart(const char16_t* path) {
  const char16_t* part = path;
  for (const char16_t* p = path; *p; ++p)
    if (*p == u'\\' || *p == u'/') part = p + 1;
  return part;
}

const char16_t* GetExtensionPart(const char16_t* path) {
  const char16_t* dot = nullptr;
  for (const char16_t* p = path; *p; ++p)
    if (*p == u'.') dot = p;
  return dot ? dot + 1 : path;
}

bool ReplaceExtension(char16_t* path, size_t capacity, const char16_t* ext) {
  size_t n = WideLength(path);
  size_t cut = n;
  for (size_t i = n; i > 0; --i) {
    char16_t c = path[i - 1];
    if (c == u'\\' || c == u'/') break;
    if (c == u'.') {
      cut = i - 1;
      break;
    }
  }
  if (ext && *ext == u'.') ++ext;
  size_t extLength = WideLength(ext);
  size_t total = cut + (extLength ? 1 + extLength : 0);
  if (total + 1 > capacity) return false;
  path[cut] = 0;
  if (extLength) {
    path[cut] = u'.';
    for (size_t i = 0; i < extLength; ++i) path[cut + 1 + i] = ext[i];
    path[cut + 1 + extLength] = 0;
  }
  return true;
}
