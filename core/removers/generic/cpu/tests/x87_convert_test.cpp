// Number conversions of the x87 unit, with the host's own 80-bit unit as the
// reference where it has one: long double is the x87 extended format here.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "cpu/x87_state.h"

namespace {


struct Ext {
  std::uint64_t sig;
  std::uint16_t se;
};
void ToBytes(Ext e, std::uint8_t out[10]) {
  std::memcpy(out, &e.sig, 8);
  std::memcpy(out + 8, &e.se, 2);
}

TEST(X87Classify, ClassCodesAndTagsFollowTheFields) {
  struct Row {
    std::uint64_t bits;
    unsigned cls;
    unsigned tag;
  } rows[] = {
      {CpuDoubleBits(1.0), 0x04, 0},
      {CpuDoubleBits(-1.0), 0x06, 0},
      {CpuDoubleBits(0.0), 0x40, 1},
      {CpuDoubleBits(-0.0), 0x42, 1},
      {CpuDoubleBits(4.9e-324), 0x44, 2},
      {CpuDoubleBits(-4.9e-324), 0x46, 2},
      {CpuDoubleBits(INFINITY), 0x05, 2},
      {CpuDoubleBits(-INFINITY), 0x07, 2},
      {0x7FF8000000000002ULL, 0x01, 2},
      {0xFFF8000000000000ULL, 0x03, 2},
      {0x7FF0000000000001ULL, 0x81, 2},
      {0xFFF0000000000001ULL, 0x83, 2},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(CpuClassifyDouble(r.bits) & 0xFF, r.cls) << std::hex << r.bits;
    EXPECT_EQ(CpuGetFpuTag(r.bits), r.tag) << std::hex << r.bits;
  }
  EXPECT_EQ(CpuClassifyFloat(0x7FC00000u) & 0xFF, 0x01u);
  EXPECT_EQ(CpuClassifyFloat(0x7F800001u) & 0xFF, 0x81u);
  EXPECT_EQ(CpuClassifyFloat(0x80000001u) & 0xFF, 0x46u);
  EXPECT_EQ(CpuClassifyFloat(0xFF800000u) & 0xFF, 0x07u);
}

TEST(X87Convert, IntegersUnderEveryRoundingMode) {
  struct Row {
    unsigned mode;
    double v;
    std::int32_t expect;
  } rows[] = {
      {0, 2.5, 2},        {0, 3.5, 4},        {0, -2.5, -2},       {0, -0.5, 0},
      {0, 0.5000001, 1},  {0, -3.5, -4},      {0, 1.4999999, 1},   {1, -1.5, -2},
      {1, 1.5, 1},        {1, -0.1, -1},      {2, 1.2, 2},         {2, -1.2, -1},
      {2, 0.1, 1},        {3, -1.7, -1},      {3, 1.7, 1},         {0, 2147483647.4, 2147483647},
      {0, -2147483648.4, -2147483647 - 1},    {2, 2147483646.5, 2147483647},
      // Rounded out of range: the integer indefinite.
      {2, 2147483647.5, INT32_MIN},           {0, 2147483647.5, INT32_MIN},
      {1, -2147483648.5, INT32_MIN},
  };
  for (const Row& r : rows) {
    std::int32_t out = 0;
    CpuConvertDoubleToInt32(r.mode, r.v, &out);
    EXPECT_EQ(out, r.expect) << "mode " << r.mode << " value " << r.v;
    // The host's own conversion in the same mode agrees (std::nearbyint
    // under fesetround would change the host's environment: compare with
    // the arithmetic definition instead).
    const double expected = r.mode == 3 ? std::trunc(r.v)
                            : r.mode == 1 ? std::floor(r.v)
                            : r.mode == 2 ? std::ceil(r.v)
                                          : r.v - std::remainder(r.v, 1.0);
    EXPECT_EQ(CpuRoundToIntegral(r.mode, r.v), expected) << r.v;
  }
  for (unsigned mode = 0; mode < 4; ++mode) {
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    CpuConvertDoubleToInt32(mode, 3.0e9, &i32);
    EXPECT_EQ(std::uint32_t(i32), 0x80000000u);
    CpuConvertDoubleToInt32(mode, NAN, &i32);
    EXPECT_EQ(std::uint32_t(i32), 0x80000000u);
    CpuConvertDoubleToInt64(mode, -INFINITY, &i64);
    EXPECT_EQ(std::uint64_t(i64), 0x8000000000000000ULL);
    CpuConvertDoubleToInt64(mode, 9223372036854775808.0, &i64);  // 2^63 itself
    EXPECT_EQ(std::uint64_t(i64), 0x8000000000000000ULL);
    CpuConvertFloatToInt64(mode, -9.2233720e18f, &i64);
    EXPECT_EQ(i64, std::int64_t(-9.2233720e18f));
  }
  // Signs of zero survive integral rounding.
  EXPECT_TRUE(std::signbit(CpuRoundToIntegral(0, -0.4)));
  EXPECT_TRUE(std::signbit(CpuRoundToIntegral(2, -0.4)));
  EXPECT_FALSE(std::signbit(CpuRoundToIntegral(1, 0.4)));
  EXPECT_EQ(CpuRoundToIntegral(0, 1.0e20), 1.0e20);
}

TEST(X87Convert, ExtendedExamplesKeepSignsOfZerosInfinitiesAndNans) {
  std::uint8_t b[10];
  CpuConvertDoubleToExtended(CpuDoubleBits(1.0), b);
  const std::uint8_t one[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
  EXPECT_EQ(std::memcmp(b, one, 10), 0);
  CpuConvertDoubleToExtended(CpuDoubleBits(-0.0), b);
  const std::uint8_t negzero[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80};
  EXPECT_EQ(std::memcmp(b, negzero, 10), 0);

  struct Row {
    Ext in;
    std::uint64_t out;
    int result;
  } rows[] = {
      {{0x8000000000000000ULL, 0x3FFF}, CpuDoubleBits(1.0), 0},
      {{0, 0x0000}, CpuDoubleBits(0.0), 0},
      {{0, 0x8000}, CpuDoubleBits(-0.0), 0},                                   // -0 stays -0
      {{0x8000000000000000ULL, 0xFFFF}, CpuDoubleBits(-INFINITY), 0},         // -inf stays -inf
      {{0x8000000000000000ULL, 0x7FFF}, CpuDoubleBits(INFINITY), 0},
      {{0xC000000000000000ULL, 0xFFFF}, 0xFFF8000000000000ULL, 0},   // the indefinite
      {{0xA000000000000000ULL, 0x7FFF}, 0x7FF4000000000000ULL, 0},   // signalling stays signalling
      {{0x8000000000000001ULL, 0x7FFF}, 0x7FF0000000000001ULL, 0},   // low payload only: still a NaN
      {{0x4000000000000000ULL, 0x3FFF}, CPU_REAL_INDEFINITE, 4},     // unnormal
      {{0x0000000000000000ULL, 0x7FFF}, CPU_REAL_INDEFINITE, 4},     // pseudo-infinity
      {{0x8000000000000000ULL, 0x0001}, CpuDoubleBits(0.0), 4},               // far below the double range
      {{0x8000000000000000ULL, 0x8001}, CpuDoubleBits(-0.0), 4},
      {{0x8000000000000000ULL, 0x7FFE}, CpuDoubleBits(INFINITY), 4},          // far above
      {{0x8000000000000000ULL, 0xC3FF}, CpuDoubleBits(-INFINITY), 4},
      // Rounded to nearest, ties to even, carrying into the exponent.
      {{0x8000000000000400ULL, 0x3FFF}, CpuDoubleBits(1.0), 0},
      {{0x8000000000000C00ULL, 0x3FFF}, CpuDoubleBits(1.0) + 2, 0},
      {{0x8000000000000401ULL, 0x3FFF}, CpuDoubleBits(1.0) + 1, 0},
      {{0xFFFFFFFFFFFFFC00ULL, 0x3FFF}, CpuDoubleBits(2.0), 0},
  };
  for (const Row& r : rows) {
    std::uint8_t in[10];
    ToBytes(r.in, in);
    double d = 0;
    EXPECT_EQ(CpuConvertExtendedToDouble(in, &d), r.result) << std::hex << r.in.se << " " << r.in.sig;
    EXPECT_EQ(CpuDoubleBits(d), r.out) << std::hex << r.in.se << " " << r.in.sig;
  }
  EXPECT_TRUE(CpuExtendedIsUnsupported(one + 0) == false);
}

// Every double goes to the 80-bit format and back bit for bit, and its
// 80-bit image is the host unit's own.
TEST(X87Convert, DoublesRoundTripThroughTheExtendedFormatLikeTheHost) {
  std::mt19937_64 rng(1401);
  int checked = 0;
  for (int i = 0; i < 200000; ++i) {
    std::uint64_t b = rng();
    switch (i % 8) {
      case 0: b &= 0x800FFFFFFFFFFFFFULL; break;  // zeros and denormals
      case 1: b |= 0x7FF0000000000000ULL; break;  // infinities and NaNs
      case 2: b &= 0x8000000000000000ULL; break;
      default: break;
    }
    if (CpuIsSnanBits(b)) b |= 1ULL << 51;  // the host quietens them on the way
    std::uint8_t img[10];
    CpuConvertDoubleToExtended(b, img);
    double back = 0;
    CpuConvertExtendedToDouble(img, &back);
    ASSERT_EQ(CpuDoubleBits(back), b) << std::hex << b;
    long double host = CpuBitsDouble(b);
    std::uint8_t himg[16] = {};
    std::memcpy(himg, &host, 10);
    ASSERT_EQ(std::memcmp(img, himg, 10), 0) << std::hex << b;
    ++checked;
  }
  EXPECT_EQ(checked, 200000);
}

// 80-bit values narrowed to double match the host unit's own store (FSTP
// m64 with round to nearest), over every exponent near the double range.
TEST(X87Convert, ExtendedToDoubleRoundsLikeTheHostUnit) {
  std::mt19937_64 rng(1402);
  int compared = 0;
  for (int i = 0; i < 200000; ++i) {
    Ext e;
    e.sig = rng() | (1ULL << 63);
    if (i % 5 == 0) e.sig &= ~0x3FFULL;  // ties and near-ties
    if (i % 7 == 0) e.sig |= 0x3FF;
    const unsigned spread = unsigned(rng() % 2200);
    e.se = std::uint16_t(((rng() & 1) << 15) | (15360 + spread - 1100 + 1024));
    std::uint8_t img[10];
    ToBytes(e, img);
    double mine = 0;
    CpuConvertExtendedToDouble(img, &mine);
    long double host;
    std::memset(&host, 0, sizeof(host));
    std::memcpy(&host, img, 10);
    const double ref = double(host);
    ASSERT_EQ(CpuDoubleBits(mine), CpuDoubleBits(ref)) << std::hex << e.se << " " << e.sig;
    ++compared;
  }
  EXPECT_EQ(compared, 200000);
}

TEST(X87Convert, PackedBcd) {
  std::uint8_t b[10];
  CpuConvertDoubleToBcd(-12.0, b);
  const std::uint8_t m12[10] = {0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(std::memcmp(b, m12, 10), 0);
  CpuConvertDoubleToBcd(123456789012345680.0, b);
  const std::uint8_t big[10] = {0x80, 0x56, 0x34, 0x12, 0x90, 0x78, 0x56, 0x34, 0x12, 0};
  EXPECT_EQ(std::memcmp(b, big, 10), 0);

  double d = 0;
  // Eighteen nines are the exact integer 10^18 - 1, whose nearest double is
  // 1e18 (one rounding, not an accumulation of roundings).
  const std::uint8_t nines[10] = {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0};
  CpuConvertBcdToDouble(nines, &d);
  EXPECT_EQ(d, 1.0e18);
  const std::uint8_t negzero[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
  CpuConvertBcdToDouble(negzero, &d);
  EXPECT_EQ(CpuDoubleBits(d), CpuDoubleBits(-0.0));
  CpuConvertBcdToDouble(big, &d);
  EXPECT_EQ(d, 123456789012345680.0);
}

}  // namespace
