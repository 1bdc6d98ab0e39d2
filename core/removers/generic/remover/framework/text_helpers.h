// Small text helpers of the remover framework: ASCII case folding and path
// pieces over zero-terminated UTF-16 buffers.
#pragma once

#include <cstddef>
#include <cstdint>

// 'a'..'z' to upper case, everything else unchanged.
constexpr char16_t ToUpperAscii(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
}
constexpr char16_t FoldAscii(char16_t c) { return ToUpperAscii(c); }

size_t WideLength(const char16_t* text);
// Copies at most capacity - 1 characters and a zero; false when text did not fit.
bool WideCopy(char16_t* out, size_t capacity, const char16_t* text);

bool EqualNoCaseAscii(const char16_t* a, const char16_t* b);
bool EqualNoCaseAscii8(const char* a, const char* b);

// Appends '/' to URLs ("https:", "http:", "ftp:") and '\' to anything else;
// nothing for texts shorter than 2 characters or already ending in a
// separator. False (path unchanged) when the buffer has no room.
bool AppendPathSeparator(char16_t* path, size_t capacity);

// The text after the last '\' (or '/'), or the whole text.
const char16_t* GetFileNamePart(const char16_t* path);
// The text after the last '.', or the whole text when there is none.
const char16_t* GetExtensionPart(const char16_t* path);
// Cuts the path at the last '.' of its last component (a dot in a folder name
// is not an extension), then with a non-null ext (one leading '.' dropped)
// that is not empty appends '.' and ext. False (path unchanged) when the
// result would not fit in capacity characters with its zero.
bool ReplaceExtension(char16_t* path, size_t capacity, const char16_t* ext);
