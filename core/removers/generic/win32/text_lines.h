// Line-by-line reading of a text file opened with the C library (the
// Windows 9x start-up batch file).
#pragma once

#include <cstdio>

inline constexpr int TEXT_LINE_BUFFER = 256;  // 255 characters and a zero

// Reads one line into `buffer` (TEXT_LINE_BUFFER bytes), without its line
// feed: characters up to 32 other than tab become blanks, and a line longer
// than 255 characters keeps its first 255 (the rest is read and dropped).
// The number of characters stored, or -1 (with an empty text) when the file
// ended before any character of the line.
int ReadTextLine(std::FILE* stream, char* buffer);
