// Math routines for the emulated x87 unit and the emulated run-time math
// functions.
//
// They live in namespace rtmath because their names are the C library's.
// Every routine computes the real function with the host math library's
// exactly rounded or faithful result; where a caller needs an answer the
// library does not define (a zero divisor), it is stated here.
#pragma once

#include <climits>
#include <cmath>
#include <cstdint>

namespace rtmath {

// The functions the boot-time program takes from the system as they are.
using std::atan;
using std::ceil;
using std::cos;
using std::floor;
using std::log;
using std::pow;
using std::sin;
using std::sqrt;
using std::tan;

// Angle of (x, y) in -pi .. pi, with the quadrant taken from both signs.
inline double atan2(double y, double x) { return std::atan2(y, x); }

// Remainder of a / b truncated towards zero, exact for every quotient
// (1e300 by 3 included). A zero divisor gives 0.0.
inline double fmod(double a, double b) { return b == 0.0 ? 0.0 : std::fmod(a, b); }

struct TDivResult {
  int32_t quot;
  int32_t rem;
};

// Truncating quotient and remainder. The two cases the processor would trap
// on have defined answers: a zero divisor gives quotient 0 and remainder a;
// INT32_MIN / -1 gives quotient INT32_MIN (the wrapped value) and remainder 0.
// Both keep a == quot * b + rem in 32-bit arithmetic.
inline TDivResult div(int32_t a, int32_t b) {
  if (b == 0) return {0, a};
  if (b == -1) return {static_cast<int32_t>(0u - static_cast<uint32_t>(a)), 0};
  return {a / b, a % b};
}

// Splits x into its integer part (towards zero) and the rest, both with the
// sign of x; an infinity gives itself and a zero rest.
inline double modf(double x, double* integerPart) { return std::modf(x, integerPart); }
inline float modff(float x, float* integerPart) { return std::modf(x, integerPart); }

// Mantissa in 0.5 .. 1 (or x itself for zero, infinities and NaN) and its
// power of two, always written.
inline double frexp(double x, int* exponent) { return std::frexp(x, exponent); }
inline double ldexp(double x, int exponent) { return std::ldexp(x, exponent); }
inline double _hypot(double x, double y) { return std::hypot(x, y); }

inline double sinh(double x) { return std::sinh(x); }
inline double cosh(double x) { return std::cosh(x); }
inline double tanh(double x) { return std::tanh(x); }
inline float sinf(float x) { return std::sin(x); }
inline float cosf(float x) { return std::cos(x); }
inline float tanf(float x) { return std::tan(x); }
inline float sinhf(float x) { return std::sinh(x); }
inline float coshf(float x) { return std::cosh(x); }

}  // namespace rtmath
