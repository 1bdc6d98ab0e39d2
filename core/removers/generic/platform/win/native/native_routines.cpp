// The boot-time images' string and floating-point routines. The
// floating-point ones use the x87 unit, the processor the emulated x87
// instructions stand for: its partial remainders are exact, and its
// transcendental instructions work in 64-bit precision, so one rounding to
// double at the end gives results within an ulp of a correctly rounded one.
#include "platform/win/native/native_routines.h"

#include <climits>
#include <cstdint>

namespace native {

size_t StrNLen(const char* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return n;
}

char* StrRChr(const char* text, int c) {
  const char ch = static_cast<char>(c);
  const char* found = nullptr;
  for (;; ++text) {
    if (*text == ch) found = text;
    if (*text == 0) return const_cast<char*>(found);
  }
}

char* StrCpy(char* to, const char* from) {
  char* p = to;
  while ((*p++ = *from++) != 0) {
  }
  return to;
}

char* StrStr(const char* text, const char* needle) {
  for (;; ++text) {
    size_t i = 0;
    while (needle[i] != 0 && text[i] == needle[i]) ++i;
    if (needle[i] == 0) return const_cast<char*>(text);
    if (*text == 0) return nullptr;
  }
}

unsigned long StrToUL(const char* text, char** end, int base) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if ((base == 0 || base == 16) && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    const char c = p[2];
    const bool hex = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
    if (hex) {
      p += 2;
      base = 16;
    } else if (base == 0) {
      base = 8;  // "0x" without digits: the "0" is the number
    }
  }
  if (base == 0) base = *p == '0' ? 8 : 10;
  if (base < 2 || base > 36) {
    if (end) *end = const_cast<char*>(text);
    return 0;
  }
  const unsigned long limit = ULONG_MAX;
  unsigned long value = 0;
  bool any = false, over = false;
  for (;; ++p) {
    int digit;
    const char c = *p;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      digit = (c | 0x20) - 'a' + 10;
    } else {
      break;
    }
    if (digit >= base) break;
    any = true;
    const unsigned long b = static_cast<unsigned long>(base);
    if (value > (limit - static_cast<unsigned long>(digit)) / b) over = true;
    else value = value * b + static_cast<unsigned long>(digit);
  }
  if (end) *end = const_cast<char*>(any ? p : text);
  if (!any) return 0;
  if (over) return ULONG_MAX;
  return negative ? 0 - value : value;
}

namespace {

// Full 64-bit precision and rounding to nearest for the duration: the
// system may start threads with the x87 unit set to 53-bit precision.
class TX87Precision {
 public:
  TX87Precision() {
    __asm__ volatile("fnstcw %0" : "=m"(saved_));
    uint16_t full = static_cast<uint16_t>((saved_ & ~0x0F00u) | 0x0300u);
    __asm__ volatile("fldcw %0" : : "m"(full));
  }
  ~TX87Precision() { __asm__ volatile("fldcw %0" : : "m"(saved_)); }
  TX87Precision(const TX87Precision&) = delete;
  TX87Precision& operator=(const TX87Precision&) = delete;

 private:
  uint16_t saved_;
};

bool IsNan(double x) { return x != x; }
bool IsInf(double x) { return x - x != 0 && !IsNan(x); }

// FPREM (nearest = false) or FPREM1 repeated until the reduction is complete.
long double PartialRemainder(long double x, long double y, bool nearest) {
  uint16_t status;
  do {
    if (nearest)
      __asm__("fprem1\n\tfnstsw %1" : "+t"(x), "=a"(status) : "u"(y));
    else
      __asm__("fprem\n\tfnstsw %1" : "+t"(x), "=a"(status) : "u"(y));
  } while (status & 0x0400);  // C2: incomplete
  return x;
}

constexpr long double kTwoPi = 6.283185307179586476925286766559L;

// Brings a finite argument into the range of FSIN/FCOS/FPTAN (|x| < 2^63).
long double TrigArgument(double x) {
  long double a = x;
  if (x > 9.2e18 || x < -9.2e18) a = PartialRemainder(a, kTwoPi, true);
  return a;
}

}  // namespace

double Fmod(double x, double y) {
  if (IsNan(x) || IsNan(y)) return x + y;
  if (IsInf(x) || y == 0) return (x - x) / (x - x);  // invalid: NaN
  if (IsInf(y)) return x;
  return static_cast<double>(PartialRemainder(x, y, false));
}

double Remainder(double x, double y) {
  if (IsNan(x) || IsNan(y)) return x + y;
  if (IsInf(x) || y == 0) return (x - x) / (x - x);
  if (IsInf(y)) return x;
  return static_cast<double>(PartialRemainder(x, y, true));
}

double Fmin(double x, double y) {
  if (IsNan(x)) return y;
  if (IsNan(y)) return x;
  if (x == y) return __builtin_signbit(x) ? x : y;  // -0 below +0
  return x < y ? x : y;
}

double Fmax(double x, double y) {
  if (IsNan(x)) return y;
  if (IsNan(y)) return x;
  if (x == y) return __builtin_signbit(x) ? y : x;
  return x > y ? x : y;
}

double Sqrt(double x) {
  // Correctly rounded in the current rounding mode either way: SSE2's
  // square root, or the x87 one with its precision set to double's.
#if defined(__SSE2__)
  __asm__("sqrtsd %1, %0" : "=x"(x) : "x"(x));
  return x;
#else
  uint16_t saved;
  __asm__ volatile("fnstcw %0" : "=m"(saved));
  uint16_t dbl = static_cast<uint16_t>((saved & ~0x0300u) | 0x0200u);
  __asm__ volatile("fldcw %0" : : "m"(dbl));
  long double r = x;
  __asm__ volatile("fsqrt" : "+t"(r));
  double result = static_cast<double>(r);
  __asm__ volatile("fldcw %0" : : "m"(saved));
  return result;
#endif
}

double Sin(double x) {
  if (IsNan(x) || IsInf(x)) return x - x;
  TX87Precision precision;
  long double a = TrigArgument(x);
  __asm__("fsin" : "+t"(a));
  return static_cast<double>(a);
}

double Cos(double x) {
  if (IsNan(x) || IsInf(x)) return x - x;
  TX87Precision precision;
  long double a = TrigArgument(x);
  __asm__("fcos" : "+t"(a));
  return static_cast<double>(a);
}

double Tan(double x) {
  if (IsNan(x) || IsInf(x)) return x - x;
  TX87Precision precision;
  long double a = TrigArgument(x);
  long double one, tangent;
  // FPTAN replaces the argument with its tangent and pushes 1.0 over it.
  __asm__("fptan" : "=t"(one), "=u"(tangent) : "0"(a));
  (void)one;
  return static_cast<double>(tangent);
}

double Atan2(double y, double x) {
  if (IsNan(x) || IsNan(y)) return x + y;
  TX87Precision precision;
  long double r;
  __asm__("fpatan" : "=t"(r) : "0"(static_cast<long double>(x)), "u"(static_cast<long double>(y)) : "st(1)");
  return static_cast<double>(r);
}

double Log2(double x) {
  if (IsNan(x)) return x + x;
  TX87Precision precision;
  long double r;
  __asm__("fyl2x" : "=t"(r) : "0"(static_cast<long double>(x)), "u"(1.0L) : "st(1)");
  return static_cast<double>(r);
}

double Log1p(double x) {
  if (IsNan(x)) return x + x;
  if (x == 0) return x;  // keeps the sign of zero
  TX87Precision precision;
  long double ln2;
  __asm__("fldln2" : "=t"(ln2));
  long double r;
  // FYL2XP1 keeps the precision of small arguments but accepts only
  // |x| < 1 - sqrt(2)/2; FYL2X on 1 + x serves the rest.
  if (x > -0.29 && x < 0.29) {
    __asm__("fyl2xp1" : "=t"(r) : "0"(static_cast<long double>(x)), "u"(ln2) : "st(1)");
  } else {
    long double sum = 1.0L + static_cast<long double>(x);
    __asm__("fyl2x" : "=t"(r) : "0"(sum), "u"(ln2) : "st(1)");
  }
  return static_cast<double>(r);
}

double Expm1(double x) {
  if (IsNan(x)) return x + x;
  if (IsInf(x)) return x > 0 ? x : -1.0;
  if (x == 0) return x;
  if (x > 710) return x * 1e308;  // overflows to +inf
  if (x < -50) return -1.0;      // e^x below half an ulp of 1
  TX87Precision precision;
  long double log2e;
  __asm__("fldl2e" : "=t"(log2e));
  // e^x - 1 = 2^t - 1 with t = x log2(e) = n + f, |f| <= 1/2.
  long double t = static_cast<long double>(x) * log2e;
  long double n;
  __asm__("frndint" : "=t"(n) : "0"(t));
  long double f = t - n;
  long double m;  // 2^f - 1
  __asm__("f2xm1" : "=t"(m) : "0"(n == 0 ? t : f));
  if (n == 0) return static_cast<double>(m);
  long double scaled;
  __asm__("fscale" : "=t"(scaled) : "0"(m + 1.0L), "u"(n));
  return static_cast<double>(scaled - 1.0L);
}


double Modf(double x, double* integerPart) {
  uint64_t bits;
  __builtin_memcpy(&bits, &x, sizeof bits);
  const int e = static_cast<int>((bits >> 52) & 0x7FF) - 1023;
  const uint64_t sign = bits & (uint64_t(1) << 63);
  double whole;
  if (e >= 52) {  // integral already, or an infinity or NaN
    *integerPart = x;
    if (IsNan(x)) return x;
    __builtin_memcpy(&whole, &sign, sizeof whole);  // a zero rest with x's sign
    return whole;
  }
  // Clear the fraction bits below the binary point (all of them when |x| < 1).
  const uint64_t kept = e < 0 ? sign : bits & ~((uint64_t(1) << (52 - e)) - 1);
  __builtin_memcpy(&whole, &kept, sizeof whole);
  *integerPart = whole;
  double rest = x - whole;  // exact
  if (rest == 0) __builtin_memcpy(&rest, &sign, sizeof rest);
  return rest;
}

double Hypot(double x, double y) {
  if (IsInf(x) || IsInf(y)) return __builtin_inf();  // even beside a NaN
  if (IsNan(x) || IsNan(y)) return x + y;
  double a = x < 0 ? -x : x;
  double b = y < 0 ? -y : y;
  if (a < b) {
    const double t = a;
    a = b;
    b = t;
  }
  if (a == 0) return 0.0;
  const double r = b / a;  // at most 1: no overflow below
  return a * Sqrt(1.0 + r * r);
}

namespace {

// e^|x| / 2 for large |x|, in two halves so that it overflows only where
// the result does.
double HalfExp(double ax) {
  const double w = Expm1(0.5 * ax) + 1.0;
  return (0.5 * w) * w;
}

}  // namespace

double Sinh(double x) {
  if (IsNan(x) || IsInf(x) || x == 0) return x;
  const double ax = x < 0 ? -x : x;
  double r;
  if (ax < 22) {
    const double e = Expm1(ax);  // sinh = (E + E / (E + 1)) / 2
    r = 0.5 * (e + e / (e + 1.0));
  } else {
    r = HalfExp(ax);
  }
  return x < 0 ? -r : r;
}

double Cosh(double x) {
  if (IsNan(x)) return x + x;
  const double ax = x < 0 ? -x : x;
  if (IsInf(x)) return ax;
  if (ax < 0.3465735902799726) {  // ln(2) / 2: 1 + E^2 / (2 (1 + E))
    const double e = Expm1(ax);
    return 1.0 + (e * e) / (2.0 * (1.0 + e));
  }
  if (ax < 22) {
    const double t = Expm1(ax) + 1.0;
    return 0.5 * t + 0.5 / t;
  }
  return HalfExp(ax);
}

double Tanh(double x) {
  if (IsNan(x) || x == 0) return x;
  const double ax = x < 0 ? -x : x;
  double r;
  if (ax >= 22) {
    r = 1.0;
  } else if (ax >= 1) {
    r = 1.0 - 2.0 / (Expm1(2 * ax) + 2.0);
  } else {
    const double t = Expm1(-2 * ax);
    r = -t / (t + 2.0);
  }
  return x < 0 ? -r : r;
}

}  // namespace native
