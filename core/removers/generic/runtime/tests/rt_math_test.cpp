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

std::vector<double> Samples() {
  std::vector<double> v = {0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.5, -2.5, 3.0, -3.0, 7.0, -7.0,
                           1e-310, -1e-310, 1e-20, 0.7853981633974483, 710.0, -710.0, 89.5,
                           1e15 + 0.5, 4503599627370497.0, 9.3e18, -9.3e18, 1e300, -1e300,
                           std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                           kInf, -kInf, std::numeric_limits<double>::quiet_NaN()};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> small(-20.0, 20.0);
  for (int i = 0; i < 300; ++i) v.push_back(small(rng));
  for (int i = 0; i < 300; ++i) {  // any bit pattern
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    v.push_back(d);
  }
  return v;
}

TEST(RtMath, UnaryFunctionsMatchHostLibm) {
  for (double x : Samples()) {
    SCOPED_TRACE(x);
    EXPECT_TRUE(Same(rtmath::sinh(x), ::sinh(x)));
    EXPECT_TRUE(Same(rtmath::cosh(x), ::cosh(x)));
    EXPECT_TRUE(Same(rtmath::tanh(x), ::tanh(x)));
    float f = static_cast<float>(x);
    EXPECT_TRUE(Same(rtmath::sinf(f), ::sinf(f)));
    EXPECT_TRUE(Same(rtmath::cosf(f), ::cosf(f)));
    EXPECT_TRUE(Same(rtmath::tanf(f), ::tanf(f)));
    EXPECT_TRUE(Same(rtmath::sinhf(f), ::sinhf(f)));
    EXPECT_TRUE(Same(rtmath::coshf(f), ::coshf(f)));

    double ip = 12345.0, hostIp = -1.0;
    EXPECT_TRUE(Same(rtmath::modf(x, &ip), ::modf(x, &hostIp)));
    EXPECT_TRUE(Same(ip, hostIp));
    float fip = 12345.0f, hostFip = -1.0f;
    EXPECT_TRUE(Same(rtmath::modff(f, &fip), ::modff(f, &hostFip)));
    EXPECT_TRUE(Same(fip, hostFip));

    int e = 12345, hostE = -1;
    EXPECT_TRUE(Same(rtmath::frexp(x, &e), ::frexp(x, &hostE)));
    EXPECT_EQ(e, hostE);
    for (int n : {-1100, -1, 0, 3, 1023, 2000}) EXPECT_TRUE(Same(rtmath::ldexp(x, n), ::ldexp(x, n)));
  }
}

TEST(RtMath, BinaryFunctionsMatchHostLibm) {
  std::vector<double> s = Samples();
  std::mt19937 rng(11);
  for (int i = 0; i < 20000; ++i) {
    double a = s[rng() % s.size()], b = s[rng() % s.size()];
    SCOPED_TRACE(testing::Message() << a << " , " << b);
    ASSERT_TRUE(Same(rtmath::atan2(a, b), ::atan2(a, b)));
    ASSERT_TRUE(Same(rtmath::_hypot(a, b), ::hypot(a, b)));
    if (b != 0.0) {
      ASSERT_TRUE(Same(rtmath::fmod(a, b), ::fmod(a, b)));
    }
  }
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
