// The two-halves 128-bit type the 32-bit Windows builds use for the SSE
// arithmetic cores, against the compiler's own 128-bit integers.
#include <gtest/gtest.h>

#include <random>

#include "cpu/cpu_u128.h"

#if defined(__SIZEOF_INT128__)
namespace {

using Native = unsigned __int128;

Native AsNative(TPortableU128 v) { return (Native(v.High()) << 64) | v.Low(); }
TPortableU128 AsPortable(Native v) { return {std::uint64_t(v >> 64), std::uint64_t(v)}; }

TEST(PortableU128, EveryOperationAgreesWithTheNativeType) {
  std::mt19937_64 rng(12345);
  // Values with leading ones anywhere: random halves, each shifted right by a random amount.
  auto value = [&] {
    const Native v = (Native(rng()) << 64) | rng();
    return v >> (rng() % 128);
  };
  for (int i = 0; i < 20000; ++i) {
    const Native a = value(), b = value();
    const std::uint64_t x = rng() >> (rng() % 64), y = rng() >> (rng() % 64);
    const int n = int(rng() % 128);
    const TPortableU128 pa = AsPortable(a), pb = AsPortable(b);
    ASSERT_EQ(AsNative(pa << n), a << n);
    ASSERT_EQ(AsNative(pa >> n), a >> n);
    ASSERT_EQ(AsNative(pa | pb), a | b);
    ASSERT_EQ(AsNative(pa & pb), a & b);
    ASSERT_EQ(AsNative(pa + pb), a + b);
    ASSERT_EQ(AsNative(pa - pb), a - b);
    ASSERT_EQ(AsNative(TPortableU128(x) * y), Native(x) * y);
    ASSERT_EQ(pa < pb, a < b);
    ASSERT_EQ(pa >= pb, a >= b);
    ASSERT_EQ(bool(pa >> n), bool(a >> n));
    if (b != 0) {
      ASSERT_EQ(AsNative(pa / pb), a / b);
      ASSERT_EQ(AsNative(pa % pb), a % b);
    }
    if (y != 0) {
      // The division the SSE cores form: a 64-bit value shifted up by 64, by a 64-bit divisor.
      const TPortableU128 wide = TPortableU128(x) << 64;
      ASSERT_EQ(AsNative(wide / y), (Native(x) << 64) / y);
      ASSERT_EQ(AsNative(wide % y), (Native(x) << 64) % y);
    }
  }
}

}  // namespace
#endif
