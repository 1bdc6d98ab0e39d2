// The boot-time program's own printf-style formatter for UTF-16 text, and
// console output through it.
//
// Conversions: %d %i %u %o %x %X %b (binary) %p %c %C %s %S %Z (counted
// strings) %e %E %f %g %G (integer part only) %n %%. Flags '-', '+', ' ',
// '#', '0'; width and precision as digits or '*'; sizes h, l, L, w, I32
// (32-bit integers; 'h' does not narrow), I64 (64-bit integers) and Fp.
// Text differences from the C library's printf:
//   - %s is a UTF-16 string, %hs an 8-bit one; %S is 8-bit unless sized l/w.
//   - %Z takes a UNICODE_STRING* (%hZ an ANSI_STRING*).
//   - a null string prints "<NULL>".
//   - floating values print their integer part (truncated towards zero) with
//     the precision (default 6) as the minimum digit count: %f of 3.7 is
//     "000003"; NaN prints "Nan", infinities "-Inf" and "+Inf".
//   - a zero integer always prints at least "0", whatever the precision.
//   - %c without h/w takes the argument's low 8 bits and ignores the width;
//     %C takes the low 16 bits and honours the width.
//   - an unknown conversion prints its character; a lone '%' at the end of
//     the format prints nothing.
//   - %n consumes its argument and stores nothing (see formatter.cpp).
// 8-bit text is widened byte by byte (0x00-0xFF).
//
// Formats must be literals of our own code: the compiler cannot check
// char16_t formats against their arguments. Guest programs' formats are
// served by the emulator's own guest formatter, never by this one.
#pragma once

#include <cstdarg>
#include <cstddef>

// Formats into buffer, keeping at most count - 1 characters and a
// terminating zero (nothing at all when count is 0). Returns the length of
// the whole formatted text, also when it did not fit (at most INT_MAX).
int _vsnwprintf(char16_t* buffer, size_t count, const char16_t* format, va_list args);
// _vsnwprintf with a buffer of 512 characters.
int vswprintf(char16_t* buffer, const char16_t* format, va_list args);

// Formats into 256 characters and shows the text (at most 255 characters of
// it) with NtDisplayString. Returns the formatted length, as _vsnwprintf.
int PrintConsoleV(const char16_t* format, va_list args);
int PrintConsole(const char16_t* format, ...);
