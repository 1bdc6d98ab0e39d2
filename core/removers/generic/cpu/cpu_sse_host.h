// SSE floating-point instructions run on the host's own SSE unit. The host
// is an x86-64 processor: run under the guest's rounding, DAZ and FTZ with
// every exception masked, the same instruction gives the guest's result
// bit for bit (NaN rules, denormals and flushing included) and raises the
// same exception flags. What has to be kept right is the host's MXCSR:
//
// - Direct (the common case): the guest's control bits are the reset value
//   0x1F80 (round to nearest, no DAZ or FTZ, every exception masked), the
//   host's are too, and every flag the host's MXCSR already holds is
//   already set in the guest's. The instruction then runs on the host's
//   MXCSR as it stands, and the flags read back afterwards, ORed into the
//   guest's MXCSR, are exactly the guest's new flags: the ones the host had
//   before are ones the guest has anyway. The host's MXCSR is written back
//   only when the instruction raised a flag it did not hold.
// - Anything else (another rounding, DAZ, FTZ, an unmasked exception, a
//   host flag the guest lacks) goes to the routines of cpu_sse_float.h.
//   Loading the guest's control bits into the host's MXCSR for the one
//   instruction and back would serve them too, but two MXCSR loads that
//   change its value cost more than those routines' integer arithmetic.
//
// The host's MXCSR is the same after an instruction as before it.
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
// host's `host`.
CPU_INLINE bool CpuSseHostDirect(std::uint32_t guest, std::uint32_t host) {
  return ((((guest ^ CPU_MXCSR_RESET) | (host ^ CPU_MXCSR_RESET)) & ~CPU_MXCSR_FLAGS) |
          (host & ~guest & CPU_MXCSR_FLAGS)) == 0;
}

// The end of a direct instruction begun with the host's MXCSR `before`.
CPU_INLINE void CpuSseHostDirectEnd(TCpuContext* cpu, std::uint32_t before) {
  const std::uint32_t after = CpuSseHostCsr();
  cpu->Mxcsr |= after & CPU_MXCSR_FLAGS;
  if (CPU_UNLIKELY(after != before)) CpuSseHostSetCsr(before);
}

// One operation on the host: Sd and Ss on the low element (the result's
// element alone is kept), Pd and Ps on all 128 bits.
using TCpuHostV2d = double __attribute__((vector_size(16)));
using TCpuHostV4f = float __attribute__((vector_size(16)));

#define CPU_SSE_HOST_OP(Name, insn)                                                       \
  struct Name {                                                                           \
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

CPU_SSE_HOST_OP(TCpuHostAdd, "add")
CPU_SSE_HOST_OP(TCpuHostSub, "sub")
CPU_SSE_HOST_OP(TCpuHostMul, "mul")
CPU_SSE_HOST_OP(TCpuHostDiv, "div")
CPU_SSE_HOST_OP(TCpuHostMin, "min")
CPU_SSE_HOST_OP(TCpuHostMax, "max")
CPU_SSE_HOST_OP(TCpuHostSqrt, "sqrt")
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
