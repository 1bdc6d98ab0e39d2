// String and floating-point routines of the boot-time images' C library.
// They are plain C++ functions so the build host can compare them with its
// own C library; native_crt.cpp gives them their C names in the images.
#pragma once

#include <cstddef>

namespace native {

size_t StrNLen(const char* text, size_t limit);
char* StrRChr(const char* text, int c);
char* StrCpy(char* to, const char* from);
// The first place `needle` occurs in `text` (text itself for an empty
// needle), or null.
char* StrStr(const char* text, const char* needle);
unsigned long StrToUL(const char* text, char** end, int base);

// Exact remainders (x87 partial remainder, repeated until complete).
double Fmod(double x, double y);
double Remainder(double x, double y);
double Fmin(double x, double y);
double Fmax(double x, double y);
double Sqrt(double x);
// The x87 transcendental instructions, reduced to their domain first.
double Sin(double x);
double Cos(double x);
double Tan(double x);
double Atan2(double y, double x);
double Log2(double x);
double Log1p(double x);
double Expm1(double x);
// Built on the routines above: the integer part exactly, the rest within a
// few ulps of the correctly rounded result.
double Modf(double x, double* integerPart);
double Hypot(double x, double y);
double Sinh(double x);
double Cosh(double x);
double Tanh(double x);

}  // namespace native
