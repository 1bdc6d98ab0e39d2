// The boot-time images' own string and floating-point routines, compared with
// the build host's C library over tables of ordinary and edge-case inputs.
#include "platform/win/native/native_routines.h"

#include <gtest/gtest.h>

#include <emmintrin.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kMin = std::numeric_limits<double>::denorm_min();
constexpr double kPi = 3.14159265358979323846;

// Distance in representable doubles (same-sign ordering through the bits).
uint64_t UlpDistance(double a, double b) {
  auto key = [](double v) {
    int64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits < 0 ? INT64_MIN - bits : bits;
  };
  const int64_t ka = key(a), kb = key(b);
  return ka > kb ? uint64_t(ka) - uint64_t(kb) : uint64_t(kb) - uint64_t(ka);
}

// Same value, same sign of zero, or both NaN.
::testing::AssertionResult SameDouble(double got, double want) {
  if (std::isnan(got) && std::isnan(want)) return ::testing::AssertionSuccess();
  if (got == want && std::signbit(got) == std::signbit(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " (" << std::hexfloat << got
                                       << "), want " << std::defaultfloat << want << " ("
                                       << std::hexfloat << want << ")";
}

// Special results must match exactly; finite ones within `ulps`, or within
// `absolute` where the x87 unit's own reduction of the argument shows.
::testing::AssertionResult Close(double got, double want, uint64_t ulps, double absolute = 0) {
  if (!std::isfinite(want) || want == 0 || !std::isfinite(got)) return SameDouble(got, want);
  if (UlpDistance(got, want) <= ulps) return ::testing::AssertionSuccess();
  if (std::fabs(got - want) <= absolute) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << std::hexfloat << got << ", want " << want
                                       << std::defaultfloat << " (" << UlpDistance(got, want)
                                       << " ulps apart)";
}

const std::vector<double>& Arguments() {
  static const std::vector<double> args = {
      0.0, -0.0, kMin, -kMin, DBL_MIN, 1e-300, -1e-20, 1e-10, 0.1, -0.25, 0.2928, 0.3, 0.5,
      -0.5, 0.75, 1.0, -1.0, 1.5, 2.0, -2.0, 3.0, kPi, -kPi, kPi / 2, kPi / 4, 10.0, -33.3,
      100.0, 709.0, 709.7, 710.0, -745.0, 1e5, 123456.789, 1e15, 1e22, -1e22, 1e300, DBL_MAX,
      -DBL_MAX, kInf, -kInf, kNan, -kNan};
  return args;
}

TEST(NativeRoutinesTest, StringRoutinesMatchTheHostLibrary) {
  const char* texts[] = {"", "a", "abcabc", "path\\to\\file.dll", "no separators", "x\\"};
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    for (size_t limit : {size_t(0), size_t(1), size_t(3), size_t(100)})
      EXPECT_EQ(native::StrNLen(t, limit), strnlen(t, limit));
    for (int c : {int('\\'), int('a'), int('c'), int('z'), 0, 0x100 + 'a'}) EXPECT_EQ(native::StrRChr(t, c), std::strrchr(t, c));
    for (const char* needle : {"", "a", "abc", "bca", "\\", "file.dll", "dll\\", "zz"})
      EXPECT_EQ(native::StrStr(t, needle), std::strstr(t, needle)) << needle;
    char out[32];
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(native::StrCpy(out, t), out);
    EXPECT_STREQ(out, t);
    EXPECT_EQ(out[std::strlen(t) + 1], 0x55) << "wrote past the terminator";
  }
  // strnlen must not read past the limit: the text below has no terminator.
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(native::StrNLen(unterminated, 4), 4u);
}

TEST(NativeRoutinesTest, StrToULMatchesTheHostLibrary) {
  struct TCase {
    const char* text;
    int base;
    // The Windows C library departs from C here ("0x" without digits ends
    // its number before the "0"; a negative overflow wraps): only the Linux
    // C library serves as oracle for these.
    bool cOnly = false;
  };
  const TCase cases[] = {
      {"0", 10},   {"  42xyz", 10}, {"\t\n+17", 0},  {"-1", 10},   {"-0", 10},     {"0x1F", 0},
      {"0X1f", 16}, {"0x", 0, true}, {"0x", 16, true}, {"0xg", 16, true}, {"077", 0}, {"089", 0},
      {"zz", 36},  {"ZZ", 36},      {"12", 2},       {"101", 2},   {"", 10},       {"   ", 0},
      {"+", 10},   {"-", 10},       {"abc", 10},     {"4294967295", 10}, {"4294967296", 10},
      {"18446744073709551615", 10}, {"18446744073709551616", 10},
      {"-18446744073709551616", 10, true}, {"99999999999999999999999999", 0},
      {"0xffffffffffffffffff", 0}, {"7fffffff", 16}};
  for (const TCase& c : cases) {
#if defined(_WIN32)
    if (c.cOnly) continue;
#endif
    SCOPED_TRACE(std::string(c.text) + " base " + std::to_string(c.base));
    char* wantEnd = nullptr;
    char* gotEnd = nullptr;
    const unsigned long want = std::strtoul(c.text, &wantEnd, c.base);
    const unsigned long got = native::StrToUL(c.text, &gotEnd, c.base);
    EXPECT_EQ(got, want);
    EXPECT_EQ(gotEnd - c.text, wantEnd - c.text);
    EXPECT_EQ(native::StrToUL(c.text, nullptr, c.base), want);
  }
  // No base below 2 or above 36: nothing converted.
  for (int base : {1, 37, -1}) {
    char* end = nullptr;
    EXPECT_EQ(native::StrToUL("123", &end, base), 0u);
  }
}

TEST(NativeRoutinesTest, ExactRoutinesMatchTheHostLibraryBitForBit) {
  struct TFunction {
    const char* name;
    double (*native)(double, double);
    double (*host)(double, double);
  };
  const TFunction functions[] = {
      {"fmod", native::Fmod, [](double x, double y) { return std::fmod(x, y); }},
      {"remainder", native::Remainder, [](double x, double y) { return std::remainder(x, y); }},
      {"fmin", native::Fmin, [](double x, double y) { return std::fmin(x, y); }},
      {"fmax", native::Fmax, [](double x, double y) { return std::fmax(x, y); }},
  };
  for (const TFunction& f : functions) {
    for (double x : Arguments()) {
      for (double y : Arguments()) {
        const double want = f.host(x, y);
        // The host's fmin/fmax may order zeros either way; only the value counts there.
        if ((f.name[1] == 'm' && f.name[2] != 'o') && x == 0 && y == 0) {
          EXPECT_EQ(f.native(x, y), 0.0);
          continue;
        }
        EXPECT_TRUE(SameDouble(f.native(x, y), want)) << f.name << "(" << x << ", " << y << ")";
      }
    }
  }
  // Quotients far beyond one partial remainder step.
  EXPECT_TRUE(SameDouble(native::Fmod(DBL_MAX, kMin), std::fmod(DBL_MAX, kMin)));
  EXPECT_TRUE(SameDouble(native::Remainder(1e308, 3.0), std::remainder(1e308, 3.0)));
  EXPECT_TRUE(SameDouble(native::Remainder(-kMin * 3, kMin * 2), std::remainder(-kMin * 3, kMin * 2)));
}

// The processor's own square root (SQRTSD, correctly rounded), not the C
// library's: a library may compute it in x87 extended precision and round
// twice (the mingw-w64 one does when the compiler does not inline it).
double HostSqrt(double x) {
  return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_set_sd(x), _mm_set_sd(x)));
}

TEST(NativeRoutinesTest, SqrtIsCorrectlyRounded) {
  for (double x : Arguments()) {
    EXPECT_TRUE(SameDouble(native::Sqrt(x), HostSqrt(x))) << x;
  }
  for (double x : {2.0, 3.0, 5.0, 1e-310, 0x1.fffffffffffffp+1023, 0x1.0000000000001p0}) {
    EXPECT_TRUE(SameDouble(native::Sqrt(x), HostSqrt(x))) << x;
  }
}

TEST(NativeRoutinesTest, TranscendentalRoutinesAgreeWithTheHostLibrary) {
  struct TFunction {
    const char* name;
    double (*native)(double);
    double (*host)(double);
    bool trig;
  };
  const TFunction functions[] = {
      {"sin", native::Sin, [](double x) { return std::sin(x); }, true},
      {"cos", native::Cos, [](double x) { return std::cos(x); }, true},
      {"tan", native::Tan, [](double x) { return std::tan(x); }, true},
      {"log2", native::Log2, [](double x) { return std::log2(x); }, false},
      {"log1p", native::Log1p, [](double x) { return std::log1p(x); }, false},
      {"expm1", native::Expm1, [](double x) { return std::expm1(x); }, false},
  };
  for (const TFunction& f : functions) {
    for (double x : Arguments()) {
      SCOPED_TRACE(std::string(f.name) + "(" + std::to_string(x) + ")");
      const double got = f.native(x);
      const double want = f.host(x);
      if (f.trig && std::isfinite(x) && std::fabs(x) > 1e15) {
        // The x87 unit reduces huge arguments with its own 66-bit pi: the
        // result is a valid value of the function, not the exact one.
        EXPECT_TRUE(std::isfinite(got));
        if (f.name[0] != 't') {
          EXPECT_LE(std::fabs(got), 1.0);
        }
        continue;
      }
      // Near multiples of pi the same reduction shows as a tiny absolute error.
      const double absolute = f.trig ? std::ldexp(std::fmax(1.0, std::fabs(x)), -60) *
                                           (1 + want * want)
                                     : 0;
      EXPECT_TRUE(Close(got, want, 1, absolute));
    }
  }
  // Exact cases.
  for (int e : {-1074, -1022, -1, 0, 1, 52, 1023}) {
    EXPECT_EQ(native::Log2(std::ldexp(1.0, e)), e);
  }
  EXPECT_TRUE(SameDouble(native::Log1p(-1.0), -kInf));
  EXPECT_TRUE(std::isnan(native::Log1p(-2.0)));
  EXPECT_TRUE(SameDouble(native::Log2(-0.0), -kInf));
  EXPECT_TRUE(std::isnan(native::Log2(-1.0)));
  EXPECT_TRUE(SameDouble(native::Expm1(-kInf), -1.0));
  EXPECT_TRUE(SameDouble(native::Expm1(1000.0), kInf));
  for (double x : {0.1, 1.0, 2.5, 100.0, 1e10}) {
    const double s = native::Sin(x), c = native::Cos(x);
    EXPECT_NEAR(s * s + c * c, 1.0, 4 * DBL_EPSILON) << x;
  }
}

// The routines built on the x87 ones: modf exact, the hyperbolic functions
// and hypot within a few ulps of the host library, their edges exact.
TEST(NativeRoutinesTest, ModfHypotAndHyperbolicRoutinesAgreeWithTheHostLibrary) {
  for (double x : Arguments()) {
    SCOPED_TRACE(x);
    double gotWhole = 1, wantWhole = 2;
    const double gotRest = native::Modf(x, &gotWhole);
    const double wantRest = std::modf(x, &wantWhole);
    if (wantRest == 0) {
      // A zero rest has x's sign (Windows' library drops it; C keeps it).
      EXPECT_EQ(gotRest, 0.0);
      EXPECT_EQ(std::signbit(gotRest), std::signbit(x));
    } else {
      EXPECT_TRUE(SameDouble(gotRest, wantRest));
    }
    EXPECT_TRUE(SameDouble(gotWhole, wantWhole));
    EXPECT_TRUE(Close(native::Sinh(x), std::sinh(x), 3));
    EXPECT_TRUE(Close(native::Cosh(x), std::cosh(x), 3));
    EXPECT_TRUE(Close(native::Tanh(x), std::tanh(x), 3));
    for (double y : {0.0, -3.0, 4.0, 1e-300, 1e300, DBL_MAX, kInf, kNan})
      EXPECT_TRUE(Close(native::Hypot(x, y), std::hypot(x, y), 2)) << "hypot(" << x << ", " << y << ")";
  }
  for (double x : {2.5, -2.5, 4503599627370495.5, -0.75, 123456789.125}) {
    double whole = 0;
    EXPECT_TRUE(SameDouble(native::Modf(x, &whole), std::modf(x, &whole))) << x;
  }
  EXPECT_TRUE(SameDouble(native::Hypot(kNan, kInf), kInf));
  EXPECT_TRUE(Close(native::Sinh(710.4), std::sinh(710.4), 3));  // near the overflow, still finite
  EXPECT_TRUE(SameDouble(native::Cosh(711.0), kInf));
}

TEST(NativeRoutinesTest, Atan2MatchesTheHostLibraryOnEveryQuadrantAndEdge) {
  for (double y : Arguments()) {
    for (double x : Arguments()) {
      EXPECT_TRUE(Close(native::Atan2(y, x), std::atan2(y, x), 1)) << "atan2(" << y << ", " << x << ")";
    }
  }
}

TEST(NativeRoutinesTest, RoutinesWorkUnderDoublePrecisionControl) {
  // Threads may start with the x87 unit at 53-bit precision; the routines
  // must give the same results and leave the control word as they found it.
  uint16_t saved;
  __asm__ volatile("fnstcw %0" : "=m"(saved));
  const uint16_t dbl = static_cast<uint16_t>((saved & ~0x0300u) | 0x0200u);
  std::vector<double> full;
  for (double x : {0.3, 1.7, -2.2, 12.5}) {
    full.push_back(native::Expm1(x));
    full.push_back(native::Log1p(x));
    full.push_back(native::Sin(x));
  }
  __asm__ volatile("fldcw %0" : : "m"(dbl));
  std::vector<double> reduced;
  for (double x : {0.3, 1.7, -2.2, 12.5}) {
    reduced.push_back(native::Expm1(x));
    reduced.push_back(native::Log1p(x));
    reduced.push_back(native::Sin(x));
  }
  uint16_t after;
  __asm__ volatile("fnstcw %0" : "=m"(after));
  __asm__ volatile("fldcw %0" : : "m"(saved));
  EXPECT_EQ(after, dbl);
  ASSERT_EQ(full.size(), reduced.size());
  for (size_t i = 0; i < full.size(); ++i) EXPECT_TRUE(SameDouble(reduced[i], full[i])) << i;
}

}  // namespace
