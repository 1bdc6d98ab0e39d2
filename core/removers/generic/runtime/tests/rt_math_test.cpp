#include "runtime/rt_math.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.14159265358979323846;

// Same value bit for bit (zeros keep their sign), or both NaN.
template <class T>
bool Same(T a, T b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Known values (exact, or identities of the functions), so a wrapper that
// calls the wrong function or loses a result is caught without comparing a
// wrapper with the very call it makes.
TEST(RtMath, KnownValuesOfTheWrappers) {
  EXPECT_TRUE(Same(rtmath::sinh(0.0), 0.0));
  EXPECT_TRUE(Same(rtmath::sinh(-0.0), -0.0));
  EXPECT_EQ(rtmath::cosh(0.0), 1.0);
  EXPECT_EQ(rtmath::tanh(kInf), 1.0);
  EXPECT_EQ(rtmath::tanh(-kInf), -1.0);
  EXPECT_NEAR(rtmath::cosh(1.0) * rtmath::cosh(1.0) - rtmath::sinh(1.0) * rtmath::sinh(1.0), 1.0, 1e-15);
  EXPECT_NEAR(rtmath::tanh(0.5), rtmath::sinh(0.5) / rtmath::cosh(0.5), 1e-16);
  EXPECT_EQ(rtmath::sinf(0.0f), 0.0f);
  EXPECT_EQ(rtmath::cosf(0.0f), 1.0f);
  EXPECT_EQ(rtmath::tanf(0.0f), 0.0f);
  EXPECT_NEAR(rtmath::sinf(static_cast<float>(kPi / 6)), 0.5f, 1e-7f);
  EXPECT_NEAR(rtmath::cosf(static_cast<float>(kPi / 3)), 0.5f, 1e-7f);
  EXPECT_NEAR(rtmath::tanf(static_cast<float>(kPi / 4)), 1.0f, 1e-7f);
  EXPECT_EQ(rtmath::sinhf(0.0f), 0.0f);
  EXPECT_EQ(rtmath::coshf(0.0f), 1.0f);
  EXPECT_EQ(rtmath::_hypot(3.0, 4.0), 5.0);
  EXPECT_EQ(rtmath::_hypot(-kInf, std::numeric_limits<double>::quiet_NaN()), kInf);

  double ip = 0.0;
  EXPECT_EQ(rtmath::modf(-2.75, &ip), -0.75);
  EXPECT_EQ(ip, -2.0);
  float fip = 0.0f;
  EXPECT_EQ(rtmath::modff(5.25f, &fip), 0.25f);
  EXPECT_EQ(fip, 5.0f);
  int e = 0;
  EXPECT_EQ(rtmath::frexp(8.0, &e), 0.5);
  EXPECT_EQ(e, 4);
  EXPECT_EQ(rtmath::frexp(-0.375, &e), -0.75);
  EXPECT_EQ(e, -1);
  EXPECT_EQ(rtmath::ldexp(0.75, 3), 6.0);
  EXPECT_EQ(rtmath::ldexp(1.0, -1075), 0.0) << "below the smallest subnormal";
}

TEST(RtMath, Atan2TakesTheQuadrantFromBothSigns) {
  struct Case {
    double y, x, expected;
  } cases[] = {
      {1, 1, kPi / 4}, {1, -1, 3 * kPi / 4}, {-1, -1, -3 * kPi / 4}, {-1, 1, -kPi / 4},
      {0, -1, kPi},    {1, 0, kPi / 2},      {-1, 0, -kPi / 2},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(rtmath::atan2(c.y, c.x), c.expected) << c.y << "," << c.x;
}

TEST(RtMath, FmodIsExactForHugeQuotientsAndZeroForAZeroDivisor) {
  // The quotient 3.3e299 does not fit any integer type.
  EXPECT_EQ(rtmath::fmod(1e300, 3.0), ::fmod(1e300, 3.0));
  // 2^1000 = 4^500 = 1 (mod 3), and 2^1001 = 2 (mod 3).
  EXPECT_EQ(rtmath::fmod(std::ldexp(1.0, 1000), 3.0), 1.0);
  EXPECT_EQ(rtmath::fmod(-std::ldexp(1.0, 1001), 3.0), -2.0);
  EXPECT_EQ(rtmath::fmod(-9.3e18, 7.0), ::fmod(-9.3e18, 7.0));
  EXPECT_EQ(rtmath::fmod(7.0, 2.0), 1.0);
  EXPECT_EQ(rtmath::fmod(-7.0, 2.0), -1.0);
  EXPECT_EQ(rtmath::fmod(5.5, -2.0), 1.5);
  for (double a : {0.0, 1.0, -3.5, 1e300}) {
    EXPECT_TRUE(Same(rtmath::fmod(a, 0.0), 0.0)) << a;
    EXPECT_TRUE(Same(rtmath::fmod(a, -0.0), 0.0)) << a;
  }
}

TEST(RtMath, DivGivesQuotientAndRemainderWithoutTrapping) {
  struct Case {
    int32_t a, b, quot, rem;
  } cases[] = {
      {7, 2, 3, 1},
      {-7, 2, -3, -1},
      {7, -2, -3, 1},
      {-7, -2, 3, -1},
      {INT32_MAX, -1, -INT32_MAX, 0},
      {INT32_MIN, 1, INT32_MIN, 0},
      {INT32_MIN, 2, INT32_MIN / 2, 0},
      {INT32_MIN, -1, INT32_MIN, 0},  // would trap on the processor
      {5, 0, 0, 5},                   // would trap on the processor
      {INT32_MIN, 0, 0, INT32_MIN},
  };
  for (const Case& c : cases) {
    rtmath::TDivResult r = rtmath::div(c.a, c.b);
    EXPECT_EQ(r.quot, c.quot) << c.a << "/" << c.b;
    EXPECT_EQ(r.rem, c.rem) << c.a << "/" << c.b;
  }
  std::mt19937 rng(3);
  for (int i = 0; i < 100000; ++i) {
    int32_t a = static_cast<int32_t>(rng()), b = static_cast<int32_t>(rng()) >> (rng() % 32);
    if (b == 0 || (a == INT32_MIN && b == -1)) continue;
    std::div_t host = std::div(a, b);
    rtmath::TDivResult r = rtmath::div(a, b);
    ASSERT_EQ(r.quot, host.quot) << a << "/" << b;
    ASSERT_EQ(r.rem, host.rem) << a << "/" << b;
  }
}

TEST(RtMath, FrexpAlwaysWritesTheExponent) {
  int e = 99;
  EXPECT_EQ(rtmath::frexp(8.0, &e), 0.5);
  EXPECT_EQ(e, 4);
  e = 99;
  EXPECT_EQ(rtmath::frexp(0.0, &e), 0.0);
  EXPECT_EQ(e, 0);
  EXPECT_EQ(rtmath::frexp(-3.0, &e), -0.75);
  EXPECT_EQ(e, 2);
}

TEST(RtMath, ModfOfInfinitiesAndNegativeIntegers) {
  double ip = 0;
  EXPECT_TRUE(Same(rtmath::modf(kInf, &ip), 0.0));
  EXPECT_EQ(ip, kInf);
  EXPECT_TRUE(Same(rtmath::modf(-kInf, &ip), -0.0));
  EXPECT_EQ(ip, -kInf);
  EXPECT_TRUE(Same(rtmath::modf(-3.0, &ip), -0.0));
  EXPECT_EQ(ip, -3.0);
  EXPECT_EQ(rtmath::modf(-2.75, &ip), -0.75);
  EXPECT_EQ(ip, -2.0);
  float fip = 0;
  EXPECT_EQ(rtmath::modff(2.25f, &fip), 0.25f);
  EXPECT_EQ(fip, 2.0f);
}

}  // namespace
