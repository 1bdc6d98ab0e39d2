// 8-bit text of the Win32 program's ANSI calls: letter case of ASCII
// letters, and paths carried as UTF-16 by the shared code.
#pragma once

#include <string>
#include <string_view>

inline char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Each character becomes its byte; false (and *narrow cleared) when one is
// above U+00FF, which an 8-bit call could not name.
bool NarrowPath(std::u16string_view wide, std::string* narrow);
// Each byte becomes the character of that value.
std::u16string WidenPath(std::string_view narrow);
