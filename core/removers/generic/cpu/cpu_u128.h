// Unsigned 128-bit integers for the SSE arithmetic cores. 64-bit compilers
// have a native type; the 32-bit Windows compilers do not, and get
// TPortableU128, which implements the same operations on two halves.
#pragma once

#include <cstdint>

// Holds a value as Hi * 2^64 + Lo and works modulo 2^128, so a carry or borrow out of Hi is
// dropped. Addition and subtraction pass one carry between the halves, and the product is built
// from 32-bit pieces. Division and remainder share one shift-and-subtract loop, DivMod, which
// itself runs on this class's shifts, comparison and subtraction.
class TPortableU128 {
 public:
  constexpr TPortableU128() = default;
  constexpr TPortableU128(std::uint64_t v) : Lo(v) {}  // NOLINT: converts like the native type
  // The high half comes first: {1, 0} is 2^64.
  constexpr TPortableU128(std::uint64_t hi, std::uint64_t lo) : Hi(hi), Lo(lo) {}

  constexpr explicit operator std::uint64_t() const { return Lo; }
  constexpr explicit operator bool() const { return (Hi | Lo) != 0; }
  constexpr std::uint64_t High() const { return Hi; }
  constexpr std::uint64_t Low() const { return Lo; }

  friend constexpr TPortableU128 operator<<(TPortableU128 v, int n) {
    // A count of 0 is taken apart because 64 - n would then be a shift by 64, which is undefined.
    // The count must lie in 0 to 127 for the same reason; 68 moves Lo << 4 into the high half.
    if (n == 0) return v;
    if (n >= 64) return {v.Lo << (n - 64), 0};
    return {(v.Hi << n) | (v.Lo >> (64 - n)), v.Lo << n};
  }
  friend constexpr TPortableU128 operator>>(TPortableU128 v, int n) {
    if (n == 0) return v;
    if (n >= 64) return {0, v.Hi >> (n - 64)};
    return {v.Hi >> n, (v.Lo >> n) | (v.Hi << (64 - n))};
  }
  friend constexpr TPortableU128 operator|(TPortableU128 a, TPortableU128 b) { return {a.Hi | b.Hi, a.Lo | b.Lo}; }
  friend constexpr TPortableU128 operator&(TPortableU128 a, TPortableU128 b) { return {a.Hi & b.Hi, a.Lo & b.Lo}; }
  friend constexpr TPortableU128 operator+(TPortableU128 a, TPortableU128 b) {
    const std::uint64_t lo = a.Lo + b.Lo;
    // The low sum wrapped exactly when it is below either addend: 2^64-1 plus 1 gives 0, so 1 goes
    // into Hi.
    return {a.Hi + b.Hi + (lo < a.Lo ? 1u : 0u), lo};
  }
  friend constexpr TPortableU128 operator-(TPortableU128 a, TPortableU128 b) {
    return {a.Hi - b.Hi - (a.Lo < b.Lo ? 1u : 0u), a.Lo - b.Lo};
  }
  // The full product of two values below 2^64 (the only products the cores form).
  friend constexpr TPortableU128 operator*(TPortableU128 a, TPortableU128 b) {
    const std::uint64_t x = a.Lo, y = b.Lo;
    const std::uint64_t xl = x & 0xFFFFFFFFu, xh = x >> 32, yl = y & 0xFFFFFFFFu, yh = y >> 32;
    const std::uint64_t ll = xl * yl, lh = xl * yh, hl = xh * yl, hh = xh * yh;
    // Three terms below 2^32 cannot overflow 64 bits; the upper half of mid is the carry into the
    // high result.
    const std::uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
    return {hh + (lh >> 32) + (hl >> 32) + (mid >> 32) + (a.Hi * y + b.Hi * x),
            (mid << 32) | (ll & 0xFFFFFFFFu)};
  }
  friend constexpr TPortableU128 operator/(TPortableU128 a, TPortableU128 b) { return DivMod(a, b, nullptr); }
  friend constexpr TPortableU128 operator%(TPortableU128 a, TPortableU128 b) {
    TPortableU128 r;
    DivMod(a, b, &r);
    return r;
  }
  friend constexpr bool operator==(TPortableU128 a, TPortableU128 b) { return a.Hi == b.Hi && a.Lo == b.Lo; }
  friend constexpr bool operator<(TPortableU128 a, TPortableU128 b) {
    return a.Hi != b.Hi ? a.Hi < b.Hi : a.Lo < b.Lo;
  }
  friend constexpr bool operator>=(TPortableU128 a, TPortableU128 b) { return !(a < b); }

  constexpr TPortableU128& operator<<=(int n) { return *this = *this << n; }
  constexpr TPortableU128& operator|=(TPortableU128 v) { return *this = *this | v; }
  constexpr TPortableU128& operator-=(TPortableU128 v) { return *this = *this - v; }

 private:
  // Bit-by-bit long division; b must not be 0.
  static constexpr TPortableU128 DivMod(TPortableU128 a, TPortableU128 b, TPortableU128* rem) {
    TPortableU128 q, r;
    for (int i = 127; i >= 0; --i) {
      // Brings down the next dividend bit, highest first. For 7 / 2 the last three steps give r =
      // 1, then 3 - 2 = 1 (q = 2), then 3 - 2 = 1 (q = 3).
      r = (r << 1) | ((a >> i) & TPortableU128(1));
      if (r >= b) {
        r -= b;
        q |= TPortableU128(1) << i;
      }
    }
    if (rem) *rem = r;
    return q;
  }

  std::uint64_t Hi = 0;
  std::uint64_t Lo = 0;
};

#if defined(__SIZEOF_INT128__)
using TCpuU128 = unsigned __int128;
#else
using TCpuU128 = TPortableU128;
#endif
