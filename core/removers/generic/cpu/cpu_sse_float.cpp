// SSE floating point in integers (see cpu_sse_float.h).
#include "cpu/cpu_sse_float.h"

#include <bit>
#include <type_traits>

#include "cpu/cpu_u128.h"

// The host's own floating point serves the common cases (below) only where
// the compiler does every double and float operation in SSE registers: no
// x87 excess precision, no contraction into fused operations.
#if defined(__x86_64__) && defined(__SSE2_MATH__) && defined(__GNUC__) && !defined(__FP_FAST_FMA)
#define CPU_SSE_HOST_MATH 1
#include <xmmintrin.h>

#include "cpu/cpu_sse_host.h"
#else
#define CPU_SSE_HOST_MATH 0
#endif

#define SSE_INLINE inline __attribute__((always_inline))

namespace {

using u128 = TCpuU128;

template <class U> struct TFmt;
template <> struct TFmt<std::uint32_t> {
  static constexpr int M = 23, Bias = 127, MaxExp = 0xFF;
};
template <> struct TFmt<std::uint64_t> {
  static constexpr int M = 52, Bias = 1023, MaxExp = 0x7FF;
};

template <class U> constexpr U kSign = U(1) << (sizeof(U) * 8 - 1);
template <class U> constexpr U kFrac = (U(1) << TFmt<U>::M) - 1;
template <class U> constexpr U kQuiet = U(1) << (TFmt<U>::M - 1);
template <class U> constexpr U kInf = U(TFmt<U>::MaxExp) << TFmt<U>::M;
// The default NaN of an invalid operation: negative, quiet.
template <class U> constexpr U kDefaultNaN = kSign<U> | kInf<U> | kQuiet<U>;

template <class U> int Exp(U a) { return int((a >> TFmt<U>::M) & TFmt<U>::MaxExp); }
template <class U> bool IsNaN(U a) { return Exp(a) == TFmt<U>::MaxExp && (a & kFrac<U>); }
template <class U> bool IsSNaN(U a) { return IsNaN(a) && !(a & kQuiet<U>); }
template <class U> bool IsInf(U a) { return (a & ~kSign<U>) == kInf<U>; }
template <class U> bool IsZero(U a) { return (a & ~kSign<U>) == 0; }
template <class U> bool IsDenormal(U a) { return Exp(a) == 0 && (a & kFrac<U>); }
template <class U> bool Neg(U a) { return (a & kSign<U>) != 0; }

unsigned Rounding(const TSseEnv* e) { return (e->Control >> 13) & 3; }

// A denormal operand: read as zero under DAZ, else the denormal flag.
template <class U> SSE_INLINE U Operand(TSseEnv* e, U a, bool flag = true) {
  if (IsDenormal(a)) {
    if (e->Control & CPU_MXCSR_DAZ) return a & kSign<U>;
    if (flag) e->Flags |= CPU_MXCSR_DE;
  }
  return a;
}

// NaN operands of a two-operand operation: the first NaN (destination
// first), quieted; invalid when either is signalling.
template <class U> SSE_INLINE bool NaNResult(TSseEnv* e, U a, U b, U* r) {
  if (!IsNaN(a) && !IsNaN(b)) return false;
  if (IsSNaN(a) || IsSNaN(b)) e->Flags |= CPU_MXCSR_IE;
  *r = (IsNaN(a) ? a : b) | kQuiet<U>;
  return true;
}

// A finite non-zero value as sig * 2^(exp - 62) with sig in [2^62, 2^63).
struct TUnpacked {
  bool Sign;
  int Exp;
  std::uint64_t Sig;
};

template <class U> SSE_INLINE TUnpacked Unpack(U a) {
  constexpr int M = TFmt<U>::M;
  TUnpacked u{Neg(a), 0, 0};
  const int e = Exp(a);
  const std::uint64_t f = std::uint64_t(a & kFrac<U>);
  if (e == 0) {
    const int lz = std::countl_zero(f);  // f != 0
    u.Sig = f << (lz - 1);
    u.Exp = 1 - TFmt<U>::Bias - (lz - 1 - (62 - M));
  } else {
    u.Sig = (f | (std::uint64_t(1) << M)) << (62 - M);
    u.Exp = e - TFmt<U>::Bias;
  }
  return u;
}

// sig shifted right by s bits and rounded by mode rm; *inexact when bits
// were lost.
SSE_INLINE std::uint64_t RoundShift(std::uint64_t sig, int s, unsigned rm, bool sign, bool* inexact) {
  if (s <= 0) {
    *inexact = false;
    return sig;
  }
  std::uint64_t q, rem, half;
  bool above_half, at_half;
  if (s >= 64) {
    q = 0;
    rem = sig;
    above_half = s == 64 && sig > (std::uint64_t(1) << 63);
    at_half = s == 64 && sig == (std::uint64_t(1) << 63);
  } else {
    q = sig >> s;
    rem = sig & ((std::uint64_t(1) << s) - 1);
    half = std::uint64_t(1) << (s - 1);
    above_half = rem > half;
    at_half = rem == half;
  }
  *inexact = rem != 0;
  bool inc = false;
  switch (rm) {
    case 0: inc = above_half || (at_half && (q & 1)); break;
    case 1: inc = sign && rem; break;
    case 2: inc = !sign && rem; break;
    default: break;
  }
  return q + (inc ? 1 : 0);
}

// The value sig * 2^(exp - 62), sig in [2^62, 2^63) with a sticky bit 0,
// rounded to the format with the flags of the result.
template <class U> SSE_INLINE U RoundPack(TSseEnv* e, bool sign, int exp, std::uint64_t sig) {
  constexpr int M = TFmt<U>::M;
  constexpr int extra = 62 - M;
  const unsigned rm = Rounding(e);
  const U s = sign ? kSign<U> : U(0);
  int be = exp + TFmt<U>::Bias;
  bool inexact;
  if (be >= 1) {
    std::uint64_t q = RoundShift(sig, extra, rm, sign, &inexact);
    if (q >> (M + 1)) {
      q >>= 1;
      ++be;
    }
    if (be >= TFmt<U>::MaxExp) {
      // Unmasked, no result is delivered: precision then tells whether the
      // rounding to the format's precision (exponent unbounded) was inexact.
      const bool om = e->Control & CPU_MXCSR_OM;
      e->Flags |= CPU_MXCSR_OE | ((om || inexact) ? std::uint32_t(CPU_MXCSR_PE) : 0u);
      const bool to_inf = rm == 0 || (rm == 1 && sign) || (rm == 2 && !sign);
      return s | (to_inf ? kInf<U> : kInf<U> - 1);
    }
    if (inexact) e->Flags |= CPU_MXCSR_PE;
    return s | (U(be) << M) | (U(q) & kFrac<U>);
  }
  // Tininess is judged after rounding, as if the exponent were unbounded.
  bool unbounded_inexact;
  const std::uint64_t unbounded = RoundShift(sig, extra, rm, sign, &unbounded_inexact);
  const bool tiny = be < 0 || !(unbounded >> (M + 1));
  const bool um = e->Control & CPU_MXCSR_UM;
  if (tiny && !um) {
    // Unmasked: raised even when exact; no result is delivered, and
    // precision reports the rounding with the exponent unbounded.
    e->Flags |= CPU_MXCSR_UE | (unbounded_inexact ? std::uint32_t(CPU_MXCSR_PE) : 0u);
    return s;
  }
  if (tiny && (e->Control & CPU_MXCSR_FTZ)) {
    e->Flags |= CPU_MXCSR_UE | CPU_MXCSR_PE;
    return s;
  }
  const std::uint64_t q = RoundShift(sig, extra + 1 - be, rm, sign, &inexact);
  if (inexact) e->Flags |= CPU_MXCSR_PE | (tiny ? std::uint32_t(CPU_MXCSR_UE) : 0u);
  return s | U(q);  // a carry into bit M gives the smallest normal
}

// An exact result that may be tiny: flush-to-zero and the underflow flag
// still apply.
template <class U> U Exact(TSseEnv* e, U r) {
  if (!IsDenormal(r)) return r;
  const TUnpacked u = Unpack(r);
  return RoundPack<U>(e, u.Sign, u.Exp, u.Sig);
}

std::uint64_t ShiftRightSticky(std::uint64_t v, int n) {
  if (n <= 0) return v;
  if (n >= 63) return v != 0;
  return (v >> n) | ((v & ((std::uint64_t(1) << n) - 1)) != 0);
}

std::uint64_t Sticky128(u128 v, int n) {
  return std::uint64_t(v >> n) | ((v & ((u128(1) << n) - 1)) != 0);
}

template <class U> U AddSigned(TSseEnv* e, U a, U b, bool negate_b) {
  U r;
  if (NaNResult(e, a, b, &r)) return r;
  a = Operand(e, a);
  b = Operand(e, b);
  if (negate_b) b ^= kSign<U>;
  const unsigned rm = Rounding(e);
  if (IsInf(a) || IsInf(b)) {
    if (IsInf(a) && IsInf(b) && Neg(a) != Neg(b)) {
      e->Flags |= CPU_MXCSR_IE;
      return kDefaultNaN<U>;
    }
    return IsInf(a) ? a : b;
  }
  if (IsZero(a) && IsZero(b)) {
    if (Neg(a) == Neg(b)) return a;
    return rm == 1 ? kSign<U> : U(0);
  }
  if (IsZero(a)) return Exact(e, b);
  if (IsZero(b)) return Exact(e, a);
  TUnpacked x = Unpack(a), y = Unpack(b);
  if (x.Exp < y.Exp || (x.Exp == y.Exp && x.Sig < y.Sig)) {
    const TUnpacked t = x;
    x = y;
    y = t;
  }
  const std::uint64_t ys = ShiftRightSticky(y.Sig, x.Exp - y.Exp);
  if (x.Sign == y.Sign) {
    std::uint64_t sum = x.Sig + ys;
    int exp = x.Exp;
    if (sum >> 63) {
      sum = (sum >> 1) | (sum & 1);
      ++exp;
    }
    return RoundPack<U>(e, x.Sign, exp, sum);
  }
  std::uint64_t diff = x.Sig - ys;
  if (diff == 0) return rm == 1 ? kSign<U> : U(0);
  const int lz = std::countl_zero(diff) - 1;
  return RoundPack<U>(e, x.Sign, x.Exp - lz, diff << lz);
}

// Square root of a 128-bit value, rounded down; *exact when it is exact.
std::uint64_t Isqrt128(u128 v, bool* exact) {
  u128 rem = 0, root = 0;
  for (int i = 0; i < 64; ++i) {
    rem = (rem << 2) | (v >> 126);
    v <<= 2;
    root <<= 1;
    const u128 trial = (root << 1) | 1;
    if (rem >= trial) {
      rem -= trial;
      root |= 1;
    }
  }
  *exact = rem == 0;
  return std::uint64_t(root);
}

template <class U> bool LessOrdered(U a, U b) {
  // Neither is a NaN; +0 and -0 are equal.
  if (IsZero(a) && IsZero(b)) return false;
  if (Neg(a) != Neg(b)) return Neg(a);
  return Neg(a) ? a > b : a < b;
}

constexpr std::int64_t kIndefinite64 = std::int64_t(std::uint64_t(1) << 63);
constexpr std::int64_t kIndefinite32 = std::int64_t(std::int32_t(0x80000000u));

// ---------------------------------------------------------------------------
// The host's own floating point, where its answer is provably the one the
// integer routines give: the guest rounds to nearest, the host's MXCSR
// (only read here) rounds to nearest without flush-to-zero or
// denormals-are-zero, every operand is a normal number or a zero, and the
// result is a normal number from twice the smallest one to below the
// largest binade. IEEE 754 then fixes the result, and the only exception
// the operation can raise is precision (no NaN, infinity or denormal
// operand: no NaN rules, invalid, denormal or divide-by-zero; no tiny or
// nearly overflowing result: no underflow, overflow, flush-to-zero or
// tininess rule), which is found exactly here without the host's flags.
// Any other case is left to the integer routines.
template <class U> struct THost;
template <> struct THost<std::uint32_t> {
  using F = float;
  static constexpr int Significand = 24;
};
template <> struct THost<std::uint64_t> {
  using F = double;
  static constexpr int Significand = 53;
};

template <class U> SSE_INLINE typename THost<U>::F ToHost(U a) {
  return std::bit_cast<typename THost<U>::F>(a);
}
template <class U> SSE_INLINE U FromHost(typename THost<U>::F f) { return std::bit_cast<U>(f); }

// The host's MXCSR, read before the host computes: its control bits must
// round to nearest without flush-to-zero or denormals-are-zero, with every
// exception masked; the flags the computation raises are put back after it
// (THostFloat's end), so the host's state is the same before and after.
// Read and written by the volatile asm statements of cpu_sse_host.h: the
// compiler keeps them, in order with the fenced computations between them
// (its own MXCSR built-ins may be dropped or merged on some return paths,
// leaving the guest's flags in the host's MXCSR).

struct THostFloat {
  std::uint32_t Saved = 0;
  bool Nearest = false;  // the host rounds to nearest, and so does the guest

  explicit THostFloat(const TSseEnv* e) {
#if CPU_SSE_HOST_MATH
    Saved = CpuSseHostCsr();
    Nearest = (e->Control & 0x6000) == 0 && (Saved & 0xFFC0) == 0x1F80;
#else
    (void)e;
#endif
  }
  THostFloat(const THostFloat&) = delete;
  THostFloat& operator=(const THostFloat&) = delete;
  ~THostFloat() {
#if CPU_SSE_HOST_MATH
    if (CpuSseHostCsr() != Saved) CpuSseHostSetCsr(Saved);
#endif
  }
};

// Keeps a host value's computation on its side of the MXCSR accesses.
template <class F> SSE_INLINE void Fence(F& v) {
#if CPU_SSE_HOST_MATH
  if constexpr (std::is_floating_point_v<F>)
    asm volatile("" : "+x"(v));
  else
    asm volatile("" : "+r"(v));
#else
  (void)v;
#endif
}

template <class U> SSE_INLINE bool HostOperand(U a) {
  return unsigned(Exp(a)) - 1u < unsigned(TFmt<U>::MaxExp) - 1u || (a << 1) == 0;
}
template <class U> SSE_INLINE bool HostResult(U r) {
  return unsigned(Exp(r)) - 2u < unsigned(TFmt<U>::MaxExp) - 3u;
}

// The odd part of a normal value's significand, the implicit bit included.
template <class U> SSE_INLINE std::uint64_t OddSignificand(U a) {
  const std::uint64_t m = std::uint64_t(a & kFrac<U>) | (std::uint64_t(1) << TFmt<U>::M);
  return m >> std::countr_zero(m);
}

// The exact product of two normal values fits the format (the product of
// their odd significand parts has at most its significand's bits).
template <class U> SSE_INLINE bool ExactProduct(U a, U b) {
  const std::uint64_t x = OddSignificand(a), y = OddSignificand(b);
  const int bits = std::bit_width(x) + std::bit_width(y);
  if (bits > THost<U>::Significand + 1) return false;
  return (x * y) >> THost<U>::Significand == 0;
}

template <class U> SSE_INLINE bool HostAdd(TSseEnv* e, U a, U b, U* out) {
  if (!HostOperand(a) || !HostOperand(b)) return false;
  using F = typename THost<U>::F;
  THostFloat host(e);
  if (!host.Nearest) return false;
  F x = ToHost(a), y = ToHost(b);
  Fence(x);
  Fence(y);
  F s = x + y;
  // The rounding error of the sum, exactly (Knuth's two-sum).
  const F yv = s - x;
  const F xv = s - yv;
  F error = (x - xv) + (y - yv);
  Fence(s);
  Fence(error);
  const U r = FromHost<U>(s);
  if (!HostResult(r)) return false;
  if (error != F(0)) e->Flags |= CPU_MXCSR_PE;
  *out = r;
  return true;
}

template <class U> SSE_INLINE bool HostMul(TSseEnv* e, U a, U b, U* out) {
  if (!HostOperand(a) || !HostOperand(b)) return false;
  using F = typename THost<U>::F;
  THostFloat host(e);
  if (!host.Nearest) return false;
  F x = ToHost(a), y = ToHost(b);
  Fence(x);
  Fence(y);
  F p = x * y;
  Fence(p);
  const U r = FromHost<U>(p);
  if (!HostResult(r)) return false;  // a zero operand among others
  if (!ExactProduct(a, b)) e->Flags |= CPU_MXCSR_PE;
  *out = r;
  return true;
}

template <class U> SSE_INLINE bool HostDiv(TSseEnv* e, U a, U b, U* out) {
  if (!HostOperand(a) || !HostOperand(b) || IsZero(b)) return false;
  using F = typename THost<U>::F;
  THostFloat host(e);
  if (!host.Nearest) return false;
  F x = ToHost(a), y = ToHost(b);
  Fence(x);
  Fence(y);
  F q = x / y;
  Fence(q);
  const U r = FromHost<U>(q);
  if (!HostResult(r)) return false;
  // Exact when the quotient times the divisor is exactly the dividend (the
  // product is exact when it fits).
  bool inexact = !ExactProduct(r, b);
  if (!inexact) {
    F back = q * y;
    Fence(back);
    inexact = back != x;
  }
  if (inexact) e->Flags |= CPU_MXCSR_PE;
  *out = r;
  return true;
}

template <class U> SSE_INLINE bool HostSqrt(TSseEnv* e, U a, U* out) {
  if (!HostOperand(a) || Neg(a)) return false;
  using F = typename THost<U>::F;
  THostFloat host(e);
  if (!host.Nearest) return false;
  F x = ToHost(a);
  Fence(x);
  F root;
  if constexpr (sizeof(U) == 4)
    root = __builtin_sqrtf(x);
  else
    root = __builtin_sqrt(x);
  Fence(root);
  const U r = FromHost<U>(root);
  if (!HostResult(r)) return false;
  bool inexact = !ExactProduct(r, r);
  if (!inexact) {
    F square = root * root;
    Fence(square);
    inexact = square != x;
  }
  if (inexact) e->Flags |= CPU_MXCSR_PE;
  *out = r;
  return true;
}

// Floating point to integer, rounded by `rm`, where the value is normal or
// zero and well inside the integer's range (below 2^62 or 2^30): the
// truncation is exact, and the other roundings follow from it (nearest on
// the host, which is checked to round so).
template <class U> SSE_INLINE bool HostToInt(TSseEnv* e, U a, bool is64, unsigned rm,
                                            std::int64_t* out) {
  if (!HostOperand(a)) return false;
  if ((a << 1) != 0 && Exp(a) - TFmt<U>::Bias >= (is64 ? 62 : 30)) return false;
  THostFloat host(e);
  if (rm == 0 && !host.Nearest) return false;
  double x = double(ToHost(a));  // exact
  Fence(x);
  std::int64_t t = std::int64_t(x);  // toward zero
  Fence(t);
  const bool inexact = double(t) != x;
  std::int64_t r = t;
  switch (rm) {
#if CPU_SSE_HOST_MATH
    case 0:
      r = _mm_cvtsd_si64(_mm_set_sd(x));
      Fence(r);
      break;
#endif
    case 1: if (double(t) > x) --r; break;
    case 2: if (double(t) < x) ++r; break;
    default: break;
  }
  if (inexact) e->Flags |= CPU_MXCSR_PE;
  *out = r;
  return true;
}

}  // namespace

template <class U> U SseAdd(TSseEnv* e, U a, U b) {
  U r;
  if (HostAdd(e, a, b, &r)) return r;
  return AddSigned(e, a, b, false);
}
template <class U> U SseSub(TSseEnv* e, U a, U b) {
  U r;
  if (HostAdd(e, a, U(b ^ kSign<U>), &r)) return r;
  return AddSigned(e, a, b, true);
}

namespace {

// The integer paths of the operations below: out of line, so that the
// common case on the host's floating point needs no stack frame.
template <class U> __attribute__((noinline)) U MulExact(TSseEnv* e, U a, U b) {
  U r;
  if (NaNResult(e, a, b, &r)) return r;
  a = Operand(e, a);
  b = Operand(e, b);
  const U sign = (a ^ b) & kSign<U>;
  if ((IsInf(a) && IsZero(b)) || (IsZero(a) && IsInf(b))) {
    e->Flags |= CPU_MXCSR_IE;
    return kDefaultNaN<U>;
  }
  if (IsInf(a) || IsInf(b)) return sign | kInf<U>;
  if (IsZero(a) || IsZero(b)) return sign;
  const TUnpacked x = Unpack(a), y = Unpack(b);
  const u128 p = u128(x.Sig) * y.Sig;  // in [2^124, 2^126)
  if (p >> 125) return RoundPack<U>(e, sign != 0, x.Exp + y.Exp + 1, Sticky128(p, 63));
  return RoundPack<U>(e, sign != 0, x.Exp + y.Exp, Sticky128(p, 62));
}

template <class U> __attribute__((noinline)) U DivExact(TSseEnv* e, U a, U b) {
  U r;
  if (NaNResult(e, a, b, &r)) return r;
  const std::uint32_t flags_before = e->Flags;
  a = Operand(e, a);
  b = Operand(e, b);
  const U sign = (a ^ b) & kSign<U>;
  if ((IsInf(a) && IsInf(b)) || (IsZero(a) && IsZero(b))) {
    e->Flags |= CPU_MXCSR_IE;
    return kDefaultNaN<U>;
  }
  if (IsInf(a)) return sign | kInf<U>;
  if (IsInf(b)) return sign;
  if (IsZero(b)) {  // divide by zero before the denormal flag
    e->Flags = (e->Flags & ~CPU_MXCSR_DE) | (flags_before & CPU_MXCSR_DE) | CPU_MXCSR_ZE;
    return sign | kInf<U>;
  }
  if (IsZero(a)) return sign;
  const TUnpacked x = Unpack(a), y = Unpack(b);
  const u128 n = u128(x.Sig) << 64;
  const u128 q = n / y.Sig;  // in (2^63, 2^65)
  const bool rem = (n % y.Sig) != 0;
  if (q >> 64) return RoundPack<U>(e, sign != 0, x.Exp - y.Exp, Sticky128(q, 2) | rem);
  return RoundPack<U>(e, sign != 0, x.Exp - y.Exp - 1, Sticky128(q, 1) | rem);
}

}  // namespace

template <class U> U SseMul(TSseEnv* e, U a, U b) {
  U r;
  if (HostMul(e, a, b, &r)) return r;
  return MulExact(e, a, b);
}

template <class U> U SseDiv(TSseEnv* e, U a, U b) {
  U r;
  if (HostDiv(e, a, b, &r)) return r;
  return DivExact(e, a, b);
}

template <class U> U SseSqrt(TSseEnv* e, U a) {
  U r;
  if (HostSqrt(e, a, &r)) return r;
  if (IsNaN(a)) {
    if (IsSNaN(a)) e->Flags |= CPU_MXCSR_IE;
    return a | kQuiet<U>;
  }
  if (IsDenormal(a) && (e->Control & CPU_MXCSR_DAZ)) a &= kSign<U>;
  if (IsZero(a)) return a;
  if (Neg(a)) {  // invalid before the denormal flag
    e->Flags |= CPU_MXCSR_IE;
    return kDefaultNaN<U>;
  }
  if (IsInf(a)) return a;
  a = Operand(e, a);
  const TUnpacked x = Unpack(a);
  // value = sig * 2^(exp - 62); make the exponent even.
  int exp = x.Exp;
  u128 m = x.Sig;
  if (exp & 1) {
    m <<= 1;
    --exp;
  }
  bool exact;
  const std::uint64_t root = Isqrt128(m << 62, &exact);  // in [2^62, 2^63)
  return RoundPack<U>(e, false, exp / 2, root | (exact ? 0 : 1));
}

template <class U> U SseMin(TSseEnv* e, U a, U b) {
  if (IsNaN(a) || IsNaN(b)) {
    e->Flags |= CPU_MXCSR_IE;
    return Operand(e, b, false);
  }
  a = Operand(e, a);
  b = Operand(e, b);
  return LessOrdered(a, b) ? a : b;
}

template <class U> U SseMax(TSseEnv* e, U a, U b) {
  if (IsNaN(a) || IsNaN(b)) {
    e->Flags |= CPU_MXCSR_IE;
    return Operand(e, b, false);
  }
  a = Operand(e, a);
  b = Operand(e, b);
  return LessOrdered(b, a) ? a : b;
}

template <class U> unsigned SseOrder(TSseEnv* e, U a, U b, bool signalQuiet) {
  if (IsNaN(a) || IsNaN(b)) {
    if (signalQuiet || IsSNaN(a) || IsSNaN(b)) e->Flags |= CPU_MXCSR_IE;
    return 3;
  }
  a = Operand(e, a);
  b = Operand(e, b);
  if (LessOrdered(a, b)) return 0;
  if (LessOrdered(b, a)) return 2;
  return 1;
}

namespace {
template <class U> bool Compare(TSseEnv* e, unsigned predicate, U a, U b) {
  predicate &= 7;
  // LT, LE, NLT and NLE signal on any NaN; the others on signalling NaNs.
  const bool signalling = predicate == 1 || predicate == 2 || predicate == 5 || predicate == 6;
  const unsigned order = SseOrder(e, a, b, signalling);
  switch (predicate) {
    case 0: return order == 1;
    case 1: return order == 0;
    case 2: return order <= 1;
    case 3: return order == 3;
    case 4: return order != 1;
    case 5: return order != 0;
    case 6: return order == 2 || order == 3;
    default: return order != 3;
  }
}
}  // namespace

bool CpuCompareFloat(TSseEnv* e, unsigned predicate, std::uint32_t a, std::uint32_t b) {
  return Compare(e, predicate, a, b);
}
bool CpuCompareDouble(TSseEnv* e, unsigned predicate, std::uint64_t a, std::uint64_t b) {
  return Compare(e, predicate, a, b);
}

template <class U> U SseFromInt(TSseEnv* e, std::int64_t v) {
  if (v == 0) return 0;
  // Small magnitudes convert exactly, whatever the rounding.
  constexpr std::int64_t kExact = std::int64_t(1) << THost<U>::Significand;
  if (v >= -kExact && v <= kExact) return FromHost<U>(typename THost<U>::F(v));
  const bool sign = v < 0;
  const std::uint64_t mag = sign ? 0 - std::uint64_t(v) : std::uint64_t(v);
  const int lz = std::countl_zero(mag);
  if (lz == 0) return RoundPack<U>(e, sign, 63, mag >> 1);  // -2^63: exact either way
  return RoundPack<U>(e, sign, 63 - lz, mag << (lz - 1));
}

namespace {

template <class U>
__attribute__((noinline)) std::int64_t ToIntExact(TSseEnv* e, U a, bool is64, bool truncate) {
  const std::int64_t indefinite = is64 ? kIndefinite64 : kIndefinite32;
  if (IsNaN(a) || IsInf(a)) {
    e->Flags |= CPU_MXCSR_IE;
    return indefinite;
  }
  a = Operand(e, a, false);
  if (IsZero(a)) return 0;
  const TUnpacked x = Unpack(a);
  const unsigned rm = truncate ? 3 : Rounding(e);
  if (x.Exp >= 64) {
    e->Flags |= CPU_MXCSR_IE;
    return indefinite;
  }
  bool inexact = false;
  std::uint64_t q;
  if (x.Exp >= 62)
    q = x.Sig << (x.Exp - 62);  // exact; below 2^64
  else
    q = RoundShift(x.Sig, 62 - x.Exp, rm, x.Sign, &inexact);
  const std::uint64_t limit = std::uint64_t(1) << (is64 ? 63 : 31);
  if (q > limit || (q == limit && !x.Sign)) {
    e->Flags |= CPU_MXCSR_IE;
    return indefinite;
  }
  if (inexact) e->Flags |= CPU_MXCSR_PE;
  return x.Sign ? std::int64_t(0 - q) : std::int64_t(q);
}

}  // namespace

template <class U> std::int64_t SseToInt(TSseEnv* e, U a, bool is64, bool truncate) {
  std::int64_t host;
  if (HostToInt(e, a, is64, truncate ? 3 : Rounding(e), &host)) return host;
  return ToIntExact(e, a, is64, truncate);
}

std::uint64_t SseFloatToDouble(TSseEnv* e, std::uint32_t a) {
  // Normal singles and zeros are doubles exactly.
  if (HostOperand(a)) return FromHost<std::uint64_t>(double(ToHost(a)));
  const std::uint64_t sign = std::uint64_t(a >> 31) << 63;
  if (IsNaN(a)) {
    if (IsSNaN(a)) e->Flags |= CPU_MXCSR_IE;
    return sign | kInf<std::uint64_t> | kQuiet<std::uint64_t> |
           (std::uint64_t(a & kFrac<std::uint32_t>) << 29);
  }
  a = Operand(e, a);
  if (IsInf(a)) return sign | kInf<std::uint64_t>;
  if (IsZero(a)) return sign;
  const TUnpacked x = Unpack(a);
  return RoundPack<std::uint64_t>(e, x.Sign, x.Exp, x.Sig);  // exact
}

std::uint32_t SseDoubleToFloat(TSseEnv* e, std::uint64_t a) {
  if (HostOperand(a)) {
    THostFloat host(e);
    if (host.Nearest) {
      double x = ToHost(a);
      Fence(x);
      float f = float(x);
      Fence(f);
      const std::uint32_t r = FromHost<std::uint32_t>(f);
      if (HostResult(r)) {
        if (double(f) != x) e->Flags |= CPU_MXCSR_PE;
        return r;
      }
    }
  }
  const std::uint32_t sign = std::uint32_t(a >> 63) << 31;
  if (IsNaN(a)) {
    if (IsSNaN(a)) e->Flags |= CPU_MXCSR_IE;
    return sign | kInf<std::uint32_t> | kQuiet<std::uint32_t> |
           std::uint32_t((a & kFrac<std::uint64_t>) >> 29);
  }
  a = Operand(e, a);
  if (IsInf(a)) return sign | kInf<std::uint32_t>;
  if (IsZero(a)) return sign;
  const TUnpacked x = Unpack(a);
  return RoundPack<std::uint32_t>(e, x.Sign, x.Exp, x.Sig);
}

std::uint64_t SseRoundToDouble(TSseEnv* e, bool sign, int exp, std::uint64_t sig) {
  return RoundPack<std::uint64_t>(e, sign, exp, sig);
}

namespace {

// A result of the reciprocal routines: tiny values become zero.
std::uint32_t FlushTiny(std::uint32_t r) { return IsDenormal(r) ? (r & kSign<std::uint32_t>) : r; }

}  // namespace

std::uint32_t SseReciprocal(std::uint32_t a) {
  TSseEnv env{0x1F80, 0};
  if (IsNaN(a)) return a | kQuiet<std::uint32_t>;
  if (IsDenormal(a)) a &= kSign<std::uint32_t>;
  return FlushTiny(SseDiv<std::uint32_t>(&env, 0x3F800000u | (a & kSign<std::uint32_t>),
                                         a & ~kSign<std::uint32_t>));
}

std::uint32_t SseReciprocalSqrt(std::uint32_t a) {
  TSseEnv env{0x1F80, 0};
  if (IsNaN(a)) return a | kQuiet<std::uint32_t>;
  if (IsDenormal(a)) a &= kSign<std::uint32_t>;
  if (IsZero(a)) return a | kInf<std::uint32_t>;
  if (Neg(a)) return kDefaultNaN<std::uint32_t>;
  const std::uint32_t root = SseSqrt<std::uint32_t>(&env, a);
  return FlushTiny(SseDiv<std::uint32_t>(&env, 0x3F800000u, root));
}

#define SSE_INSTANTIATE(U)                                                         \
  template U SseAdd<U>(TSseEnv*, U, U);                                             \
  template U SseSub<U>(TSseEnv*, U, U);                                             \
  template U SseMul<U>(TSseEnv*, U, U);                                             \
  template U SseDiv<U>(TSseEnv*, U, U);                                             \
  template U SseSqrt<U>(TSseEnv*, U);                                               \
  template U SseMin<U>(TSseEnv*, U, U);                                             \
  template U SseMax<U>(TSseEnv*, U, U);                                             \
  template unsigned SseOrder<U>(TSseEnv*, U, U, bool);                              \
  template U SseFromInt<U>(TSseEnv*, std::int64_t);                                 \
  template std::int64_t SseToInt<U>(TSseEnv*, U, bool, bool);
SSE_INSTANTIATE(std::uint32_t)
SSE_INSTANTIATE(std::uint64_t)
#undef SSE_INSTANTIATE
