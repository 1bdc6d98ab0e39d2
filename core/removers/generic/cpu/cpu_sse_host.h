// SSE floating-point instructions run on the host's own SSE unit. The host
// is an x86-64 processor: run under the guest's rounding, DAZ and FTZ with
// every exception masked, the same instruction gives the guest's result
// bit for bit (NaN rules, denormals and flushing included) and raises the
// same exception flags. What has to be kept right is the host's MXCSR:
//
// - Direct (the common case): the guest's control bits are the reset value
//   0x1F80 (round to nearest, no DAZ or FTZ, every exception masked), and
//   so are the host's. The instruction runs on the host's MXCSR, with the
//   flags the guest lacks cleared for it, and the flags read back
//   afterwards, ORed into the guest's MXCSR, are exactly the guest's new
//   flags: the ones the host held are ones the guest has anyway. The host's
//   MXCSR is written back only when the instruction raised a flag it did
//   not hold or the guest lacked one.
// - Quiet (the commonest case, direct handlers only): the guest's inexact
//   flag is set already, the run has set the host's (CpuSseHostRun), and
//   the operands are such that the instruction can raise no other flag (a
//   finite operand, no denormal, and exponents for which the result can
//   neither overflow nor be tiny: CpuSseQuiet*). Then neither MXCSR can
//   change and neither is touched: reading the host's after every
//   instruction waits for the instruction, and for the ones before it.
// - Anything else (another rounding, DAZ, FTZ, an unmasked exception) goes
//   to the routines of cpu_sse_float.h. Loading the guest's control bits
//   into the host's MXCSR for the one instruction and back would serve
//   them too, but two MXCSR loads that change its value cost more than
//   those routines' integer arithmetic.
//
// The host's MXCSR is the same after an instruction as before it, and the
// same after a run as before it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "cpu/cpu_internal.h"
#include "cpu/cpu_sse_float.h"

// x86-64 hosts, and 32-bit x86 hosts built for SSE2 (no 64-bit integer
// forms there: CPU_SSE_HOST64 is 0, and those forms take the integer
// routines).
#if defined(__GNUC__) && (defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__)))
#define CPU_SSE_HOST 1
#else
#define CPU_SSE_HOST 0
#endif
#if CPU_SSE_HOST && defined(__x86_64__)
#define CPU_SSE_HOST64 1
#else
#define CPU_SSE_HOST64 0
#endif

#if CPU_SSE_HOST

inline constexpr std::uint32_t CPU_MXCSR_RESET = 0x1F80;

CPU_INLINE std::uint32_t CpuSseHostCsr() {
  std::uint32_t v;
  asm volatile("stmxcsr %0" : "=m"(v));
  return v;
}

CPU_INLINE void CpuSseHostSetCsr(std::uint32_t v) { asm volatile("ldmxcsr %0" : : "m"(v)); }

// The direct case (above) holds for the guest's MXCSR `guest` and the
// host's `host`: both have the reset control bits.
CPU_INLINE bool CpuSseHostUsable(std::uint32_t guest, std::uint32_t host) {
  return (((guest ^ CPU_MXCSR_RESET) | (host ^ CPU_MXCSR_RESET)) & ~CPU_MXCSR_FLAGS) == 0;
}

// The start of a direct instruction (CpuSseHostUsable holds): the flags the
// host holds and the guest lacks are cleared for it.
CPU_INLINE void CpuSseHostBegin(std::uint32_t guest, std::uint32_t host) {
  if (CPU_UNLIKELY(host & ~guest & CPU_MXCSR_FLAGS)) CpuSseHostSetCsr(host & (guest | ~CPU_MXCSR_FLAGS));
}

// Whether the direct case holds, and if so its start: the caller runs the
// instruction and ends it with CpuSseHostDirectEnd.
CPU_INLINE bool CpuSseHostDirect(std::uint32_t guest, std::uint32_t host) {
  if (!CpuSseHostUsable(guest, host)) return false;
  CpuSseHostBegin(guest, host);
  return true;
}

// The end of a direct instruction begun on the host's MXCSR `host`.
CPU_INLINE void CpuSseHostDirectEnd(TCpuContext* cpu, std::uint32_t host) {
  const std::uint32_t after = CpuSseHostCsr();
  cpu->Mxcsr |= after & CPU_MXCSR_FLAGS;
  if (CPU_UNLIKELY(after != host)) CpuSseHostSetCsr(host);
}

// The host's MXCSR over a run (CpuRun): with the reset control bits, its
// inexact flag is set for the run, and the MXCSR is put back at its end
// with the flag as it was. Most guest arithmetic is inexact: on a host
// whose own flag was clear, each such result would otherwise be followed
// by an MXCSR load to put the host's back, which made those runs several
// times slower (and the host's own earlier arithmetic decided which).
// Nothing in a run changes the host's control bits (the host paths put
// back what they change), so a quiet run stays quiet: the host's inexact
// flag is set and its controls are the reset ones. The run settles this at
// its first instruction that uses the host's MXCSR, not at its start: a
// client that stops after every step mostly runs without one, and an
// MXCSR load and store at each run's start and end cost it more than a
// tenth of its time.
CPU_INLINE void CpuSseHostSettle(TCpuContext* cpu) {
  if (CPU_LIKELY(cpu->HostSseQuiet != CPU_SSE_HOST_UNSETTLED)) return;
  const std::uint32_t saved = CpuSseHostCsr();
  const bool quiet = (saved & ~CPU_MXCSR_FLAGS) == CPU_MXCSR_RESET;
  if (quiet && !(saved & CPU_MXCSR_PE)) {
    CpuSseHostSetCsr(saved | CPU_MXCSR_PE);
    cpu->HostSseRestore = 1;
  }
  cpu->HostSseQuiet = quiet;
}

// The host's MXCSR for an instruction of a run, settled first.
CPU_INLINE std::uint32_t CpuSseRunCsr(TCpuContext* cpu) {
  CpuSseHostSettle(cpu);
  return CpuSseHostCsr();
}

// The end of a run: the host's inexact flag as it was before the run.
CPU_INLINE void CpuSseHostRunEnd(const TCpuContext* cpu) {
  if (cpu->HostSseRestore) CpuSseHostSetCsr(CpuSseHostCsr() & ~CPU_MXCSR_PE);
}

// The quiet case's MXCSR side (above): the guest's control bits are the
// reset ones and its inexact flag is set, and the run made the host's
// MXCSR alike.
CPU_INLINE bool CpuSseQuiet(TCpuContext* cpu) {
  CpuSseHostSettle(cpu);
  return cpu->HostSseQuiet &&
         (cpu->Mxcsr & ~(CPU_MXCSR_FLAGS & ~CPU_MXCSR_PE)) == (CPU_MXCSR_RESET | CPU_MXCSR_PE);
}

// The quiet case's operand side, for doubles (U = std::uint64_t) and
// singles (std::uint32_t) under round to nearest without DAZ or FTZ: the
// operations on these operands raise no flag but the inexact one.
template <class U>
struct TCpuSseBits {
  static constexpr unsigned kMantissa = sizeof(U) == 8 ? 52 : 23;
  static constexpr int kExpMax = sizeof(U) == 8 ? 0x7FF : 0xFF;  // infinities and NaNs
  static constexpr int kBias = sizeof(U) == 8 ? 1023 : 127;
  static CPU_INLINE int Exp(U x) { return int((x >> kMantissa) & U(kExpMax)); }
  static CPU_INLINE bool Zero(U x) { return (x << 1) == 0; }
  // Finite and not a denormal (zeros are plain).
  static CPU_INLINE bool Plain(U x) {
    const int e = Exp(x);
    return e != kExpMax && (e != 0 || Zero(x));
  }
};

// ADD and SUB: operands below 2^(max exponent) cannot sum past the largest
// finite value, and a sum that is tiny is exact (both are multiples of the
// least denormal), so neither overflow nor underflow.
template <class U>
CPU_INLINE bool CpuSseQuietAdd(U a, U b) {
  using B = TCpuSseBits<U>;
  return B::Plain(a) && B::Plain(b) && B::Exp(a) <= B::kExpMax - 2 && B::Exp(b) <= B::kExpMax - 2;
}

// MUL: a zero factor gives an exact zero. Otherwise, with biased exponents
// ea and eb, the product is at least 2^(ea+eb-2 bias), the smallest normal
// from ea+eb = bias+1 on; and below 2^(ea+eb-2 bias+2), where the largest
// product of mantissas, (2-u)^2 with u the unit of the last place, rounds
// to 4-2u, below 4: the result's exponent is at most ea+eb-bias+1, finite
// up to ea+eb = bias+max-2.
template <class U>
CPU_INLINE bool CpuSseQuietMul(U a, U b) {
  using B = TCpuSseBits<U>;
  if (!B::Plain(a) || !B::Plain(b)) return false;
  if (B::Zero(a) || B::Zero(b)) return true;
  const int sum = B::Exp(a) + B::Exp(b);
  return sum >= B::kBias + 1 && sum <= B::kBias + B::kExpMax - 2;
}

// DIV: a zero dividend gives an exact zero (a zero divisor is no quiet
// case). Otherwise the quotient exceeds 2^(ea-eb-1), the smallest normal
// or more from ea-eb = 2-bias on; and its mantissa ratio, at most 2-u,
// never rounds up to 2, so its biased exponent is at most ea-eb+bias,
// finite up to ea-eb = max-bias-1.
template <class U>
CPU_INLINE bool CpuSseQuietDiv(U a, U b) {
  using B = TCpuSseBits<U>;
  if (!B::Plain(a) || !B::Plain(b) || B::Zero(b)) return false;
  if (B::Zero(a)) return true;
  const int diff = B::Exp(a) - B::Exp(b);
  return diff >= 2 - B::kBias && diff <= B::kExpMax - B::kBias - 1;
}

// CVTTSD2SI to `bits` bits: below 2^(bits - 1) in magnitude the truncated
// value fits, so no invalid flag.
template <unsigned Bits>
CPU_INLINE bool CpuSseQuietTruncate(std::uint64_t a) {
  using B = TCpuSseBits<std::uint64_t>;
  return B::Plain(a) && B::Exp(a) <= B::kBias + int(Bits) - 2;
}

// One operation on the host: Sd and Ss on the low element (the result's
// element alone is kept), Pd and Ps on all 128 bits.
using TCpuHostV2d = double __attribute__((vector_size(16)));
using TCpuHostV4f = float __attribute__((vector_size(16)));

#define CPU_SSE_HOST_OP(Name, insn, quiet)                                                \
  struct Name {                                                                           \
    template <class U>                                                                    \
    static CPU_INLINE bool Quiet(U a, U b) {                                              \
      return quiet<U>(a, b);                                                              \
    }                                                                                     \
    static CPU_INLINE std::uint64_t Sd(std::uint64_t d, std::uint64_t s) {                \
      double x = std::bit_cast<double>(d);                                                \
      const double y = std::bit_cast<double>(s);                                          \
      asm volatile(insn "sd %1, %0" : "+x"(x) : "x"(y));                                  \
      return std::bit_cast<std::uint64_t>(x);                                             \
    }                                                                                     \
    static CPU_INLINE std::uint32_t Ss(std::uint32_t d, std::uint32_t s) {                \
      float x = std::bit_cast<float>(d);                                                  \
      const float y = std::bit_cast<float>(s);                                            \
      asm volatile(insn "ss %1, %0" : "+x"(x) : "x"(y));                                  \
      return std::bit_cast<std::uint32_t>(x);                                             \
    }                                                                                     \
    static CPU_INLINE void Pd(TCpuVec128* d, const TCpuVec128& s) {                       \
      TCpuHostV2d x, y;                                                                   \
      std::memcpy(&x, d, 16);                                                             \
      std::memcpy(&y, &s, 16);                                                            \
      asm volatile(insn "pd %1, %0" : "+x"(x) : "x"(y));                                  \
      std::memcpy(d, &x, 16);                                                             \
    }                                                                                     \
    static CPU_INLINE void Ps(TCpuVec128* d, const TCpuVec128& s) {                       \
      TCpuHostV4f x, y;                                                                   \
      std::memcpy(&x, d, 16);                                                             \
      std::memcpy(&y, &s, 16);                                                            \
      asm volatile(insn "ps %1, %0" : "+x"(x) : "x"(y));                                  \
      std::memcpy(d, &x, 16);                                                             \
    }                                                                                     \
  };

// No quiet case for MIN, MAX and SQRT (they have no direct handler).
template <class U>
CPU_INLINE bool CpuSseNeverQuiet(U, U) {
  return false;
}

CPU_SSE_HOST_OP(TCpuHostAdd, "add", CpuSseQuietAdd)
CPU_SSE_HOST_OP(TCpuHostSub, "sub", CpuSseQuietAdd)
CPU_SSE_HOST_OP(TCpuHostMul, "mul", CpuSseQuietMul)
CPU_SSE_HOST_OP(TCpuHostDiv, "div", CpuSseQuietDiv)
CPU_SSE_HOST_OP(TCpuHostMin, "min", CpuSseNeverQuiet)
CPU_SSE_HOST_OP(TCpuHostMax, "max", CpuSseNeverQuiet)
CPU_SSE_HOST_OP(TCpuHostSqrt, "sqrt", CpuSseNeverQuiet)
#undef CPU_SSE_HOST_OP

// COMISD/UCOMISD (COMISS/UCOMISS): the arithmetic flags ZF, PF and CF the
// host's compare set, OF, SF and AF clear.
template <bool Double, bool Signal>
CPU_INLINE std::uint64_t CpuSseHostOrder(std::uint64_t a, std::uint64_t b) {
  bool z, p, c;
  if constexpr (Double) {
    const double x = std::bit_cast<double>(a), y = std::bit_cast<double>(b);
    if constexpr (Signal)
      asm volatile("comisd %3, %4" : "=@ccz"(z), "=@ccp"(p), "=@ccc"(c) : "x"(y), "x"(x));
    else
      asm volatile("ucomisd %3, %4" : "=@ccz"(z), "=@ccp"(p), "=@ccc"(c) : "x"(y), "x"(x));
  } else {
    const float x = std::bit_cast<float>(std::uint32_t(a)), y = std::bit_cast<float>(std::uint32_t(b));
    if constexpr (Signal)
      asm volatile("comiss %3, %4" : "=@ccz"(z), "=@ccp"(p), "=@ccc"(c) : "x"(y), "x"(x));
    else
      asm volatile("ucomiss %3, %4" : "=@ccz"(z), "=@ccp"(p), "=@ccc"(c) : "x"(y), "x"(x));
  }
  return (z ? CPU_FLAG_ZF : 0) | (p ? CPU_FLAG_PF : 0) | (c ? CPU_FLAG_CF : 0);
}

// CVT(T)SD2SI and CVT(T)SS2SI: 32- or 64-bit results, truncated or rounded
// by the host's MXCSR.
template <bool Double, bool Is64, bool Truncate>
CPU_INLINE std::uint64_t CpuSseHostToInt(std::uint64_t a) {
  static_assert(CPU_SSE_HOST64 || !Is64, "64-bit conversions need a 64-bit host");
  using TInt = std::conditional_t<Is64 && CPU_SSE_HOST64, std::int64_t, std::int32_t>;
  TInt r;
  if constexpr (Double) {
    const double x = std::bit_cast<double>(a);
    if constexpr (Truncate)
      asm volatile("cvttsd2si %1, %0" : "=r"(r) : "x"(x));
    else
      asm volatile("cvtsd2si %1, %0" : "=r"(r) : "x"(x));
  } else {
    const float x = std::bit_cast<float>(std::uint32_t(a));
    if constexpr (Truncate)
      asm volatile("cvttss2si %1, %0" : "=r"(r) : "x"(x));
    else
      asm volatile("cvtss2si %1, %0" : "=r"(r) : "x"(x));
  }
  return Is64 ? std::uint64_t(r) : std::uint64_t(std::uint32_t(r));
}

// CVTSI2SD and CVTSI2SS from a 32- or 64-bit integer (64-bit hosts), rounded
// by the host's MXCSR.
template <bool Double, class TInt>
CPU_INLINE std::uint64_t CpuSseHostFromInt(TInt v) {
  static_assert(sizeof(TInt) == 4 || CPU_SSE_HOST64, "64-bit conversions need a 64-bit host");
  if constexpr (Double) {
    double r;
    asm volatile("cvtsi2sd %1, %0" : "=x"(r) : "r"(v));
    return std::bit_cast<std::uint64_t>(r);
  } else {
    float r;
    asm volatile("cvtsi2ss %1, %0" : "=x"(r) : "r"(v));
    return std::bit_cast<std::uint32_t>(r);
  }
}

#endif  // CPU_SSE_HOST
