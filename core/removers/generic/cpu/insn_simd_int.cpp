// MMX and SSE2 packed-integer instructions of the two-byte map: the 64-bit
// forms on MMX registers (no prefix) and the 128-bit forms on XMM registers
// (66), element-wise arithmetic, compares, logic, shifts, packs, unpacks,
// shuffles, inserts, extracts, the moves and EMMS.
#include <algorithm>
#include <bit>
#include <limits>

#include "cpu/cpu_handlers.h"
#include "cpu/cpu_simd.h"

std::uint64_t CpuMmxRead(const TCpuContext* cpu, unsigned n) {
  if (CPU_LIKELY(cpu->FpuRawValid[n] == 3)) return cpu->FpuRaw[n].Q[0];
  // A value the x87 unit computed: the significand of its 80-bit form.
  const std::uint64_t d = cpu->Fpr[n].Q[0];
  const std::uint64_t frac = d & ((std::uint64_t(1) << 52) - 1);
  const unsigned exp = unsigned(d >> 52) & 0x7FF;
  if (exp == 0) return frac ? frac << std::countl_zero(frac) : 0;
  return (std::uint64_t(1) << 63) | (frac << 11);
}

namespace {

using V = TCpuVec128;

// Runs `op(r, d, s, n)` (n = operand bytes, r starting as d) on the
// destination and source of the common operand rule. `mmx_mem` is the
// memory size of the 64-bit form; `xmm_only` forms refuse the 64-bit form.
template <class Op>
CPU_INLINE TCpuStatus Packed(TCpuContext* cpu, Op op, unsigned mmx_mem = 8,
                             bool xmm_only = false) {
  const unsigned p = CpuSimdPrefix(cpu);
  if (p >= CPU_SIMD_F3 || (xmm_only && p == CPU_SIMD_NONE)) return CPU_FAULT_UD;
  TCpuStatus st;
  V s;
  if (p == CPU_SIMD_66) {
    if ((st = CpuSseCheck(cpu))) return st;
    if ((st = CpuXmmSource(cpu, &s, 16, true))) return st;
    V& dst = cpu->Xmm[cpu->ModRmReg];
    const V d = dst;
    V r = d;
    op(r, d, s, 16u);
    dst = r;
    return CPU_DONE;
  }
  if ((st = CpuMmxCheck(cpu))) return st;
  if ((st = CpuMmxSource(cpu, &s, mmx_mem))) return st;
  const unsigned n = cpu->ModRmReg & 7;
  V d;
  d.Q[0] = CpuMmxRead(cpu, n);
  d.Q[1] = 0;
  V r = d;
  op(r, d, s, 8u);
  CpuMmxWrite(cpu, n, r.Q[0]);
  CpuMmxTransition(cpu);
  return CPU_DONE;
}

template <class T, class G>
CPU_INLINE void Each(V& r, const V& d, const V& s, unsigned n, G g) {
  T a[16 / sizeof(T)], b[16 / sizeof(T)], out[16 / sizeof(T)];
  std::memcpy(a, d.B, 16);
  std::memcpy(b, s.B, 16);
  for (unsigned i = 0; i < n / sizeof(T); ++i) out[i] = g(a[i], b[i]);
  std::memcpy(r.B, out, n);
}

template <class T, class G>
CPU_INLINE TCpuStatus Elementwise(TCpuContext* cpu, G g) {
  return Packed(cpu, [g](V& r, const V& d, const V& s, unsigned n) { Each<T>(r, d, s, n, g); });
}

template <class T>
T SatS(std::int64_t v) {
  return T(std::clamp<std::int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

using i8 = std::int8_t;
using u8 = std::uint8_t;
using i16 = std::int16_t;
using u16 = std::uint16_t;
using i32 = std::int32_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Shift of every element by the source operand's count.
template <class T, int Kind>  // Kind 0 logical right, 1 arithmetic right, 2 left
CPU_INLINE void ShiftAll(V& r, const V& d, unsigned n, u64 count) {
  constexpr unsigned bits = sizeof(T) * 8;
  T a[16 / sizeof(T)];
  std::memcpy(a, d.B, 16);
  for (unsigned i = 0; i < n / sizeof(T); ++i) {
    if constexpr (Kind == 1) {
      using S = std::make_signed_t<T>;
      a[i] = T(S(a[i]) >> (count >= bits ? bits - 1 : count));
    } else if (count >= bits) {
      a[i] = 0;
    } else {
      a[i] = Kind == 0 ? T(a[i] >> count) : T(a[i] << count);
    }
  }
  std::memcpy(r.B, a, n);
}

template <class T, int Kind>
CPU_INLINE TCpuStatus ShiftByOperand(TCpuContext* cpu) {
  return Packed(cpu, [](V& r, const V& d, const V& s, unsigned n) {
    ShiftAll<T, Kind>(r, d, n, s.Q[0]);  // the low 64 bits of the source are the count
  });
}

// Packs: each destination element, then each source element, narrowed.
template <class W, class N, bool Unsigned>
CPU_INLINE TCpuStatus Pack(TCpuContext* cpu) {
  return Packed(cpu, [](V& r, const V& d, const V& s, unsigned n) {
    const unsigned k = n / sizeof(W);
    W a[16 / sizeof(W)], b[16 / sizeof(W)];
    N out[16 / sizeof(N)];
    std::memcpy(a, d.B, 16);
    std::memcpy(b, s.B, 16);
    for (unsigned i = 0; i < 2 * k; ++i) {
      const std::int64_t v = i < k ? a[i] : b[i - k];
      out[i] = Unsigned ? N(std::clamp<std::int64_t>(v, 0, std::numeric_limits<N>::max()))
                        : SatS<N>(v);
    }
    std::memcpy(r.B, out, n);
  });
}

// Unpacks: d0, s0, d1, s1, ... from the low or the high halves.
template <class T, bool High>
CPU_INLINE TCpuStatus Unpack(TCpuContext* cpu) {
  const bool xmm_only = sizeof(T) == 8;
  const unsigned mmx_mem = High ? 8 : 4;
  return Packed(cpu, [](V& r, const V& d, const V& s, unsigned n) {
    const unsigned k = n / sizeof(T);
    T a[16 / sizeof(T)], b[16 / sizeof(T)], out[16 / sizeof(T)];
    std::memcpy(a, d.B, 16);
    std::memcpy(b, s.B, 16);
    const unsigned base = High ? k / 2 : 0;
    for (unsigned i = 0; i < k / 2; ++i) {
      out[2 * i] = a[base + i];
      out[2 * i + 1] = b[base + i];
    }
    std::memcpy(r.B, out, n);
  }, mmx_mem, xmm_only);
}

u8 AbsDiff(u8 a, u8 b) { return a > b ? u8(a - b) : u8(b - a); }

}  // namespace

#define CPU_HANDLER(name) TCpuStatus name(TCpuContext* cpu)

// ---- element-wise arithmetic and compares --------------------------------
CPU_HANDLER(CpuOp_PADDB) { return Elementwise<u8>(cpu, [](u8 a, u8 b) { return u8(a + b); }); }
CPU_HANDLER(CpuOp_PADDW) { return Elementwise<u16>(cpu, [](u16 a, u16 b) { return u16(a + b); }); }
CPU_HANDLER(CpuOp_PADDD) { return Elementwise<u32>(cpu, [](u32 a, u32 b) { return u32(a + b); }); }
CPU_HANDLER(CpuOp_PADDQ) { return Elementwise<u64>(cpu, [](u64 a, u64 b) { return a + b; }); }
CPU_HANDLER(CpuOp_PSUBB) { return Elementwise<u8>(cpu, [](u8 a, u8 b) { return u8(a - b); }); }
CPU_HANDLER(CpuOp_PSUBW) { return Elementwise<u16>(cpu, [](u16 a, u16 b) { return u16(a - b); }); }
CPU_HANDLER(CpuOp_PSUBD) { return Elementwise<u32>(cpu, [](u32 a, u32 b) { return u32(a - b); }); }
CPU_HANDLER(CpuOp_PSUBQ) { return Elementwise<u64>(cpu, [](u64 a, u64 b) { return a - b; }); }
CPU_HANDLER(CpuOp_0FE8_0FEC) {
  const bool add = cpu->InstructionBytes[cpu->PrefixCount + 1] == 0xEC;
  if (add) return Elementwise<i8>(cpu, [](i8 a, i8 b) { return SatS<i8>(a + b); });
  return Elementwise<i8>(cpu, [](i8 a, i8 b) { return SatS<i8>(a - b); });
}
CPU_HANDLER(CpuOp_PADDSW) { return Elementwise<i16>(cpu, [](i16 a, i16 b) { return SatS<i16>(a + b); }); }
CPU_HANDLER(CpuOp_PSUBSW) { return Elementwise<i16>(cpu, [](i16 a, i16 b) { return SatS<i16>(a - b); }); }
CPU_HANDLER(CpuOp_PADDUSB) {
  return Elementwise<u8>(cpu, [](u8 a, u8 b) { return u8(std::min(unsigned(a) + b, 255u)); });
}
CPU_HANDLER(CpuOp_PADDUSW) {
  return Elementwise<u16>(cpu, [](u16 a, u16 b) { return u16(std::min(unsigned(a) + b, 65535u)); });
}
CPU_HANDLER(CpuOp_PSUBUSB) { return Elementwise<u8>(cpu, [](u8 a, u8 b) { return u8(a > b ? a - b : 0); }); }
CPU_HANDLER(CpuOp_PSUBUSW) { return Elementwise<u16>(cpu, [](u16 a, u16 b) { return u16(a > b ? a - b : 0); }); }
CPU_HANDLER(CpuOp_0FE0) { return Elementwise<u8>(cpu, [](u8 a, u8 b) { return u8((unsigned(a) + b + 1) >> 1); }); }
CPU_HANDLER(CpuOp_0FE3) { return Elementwise<u16>(cpu, [](u16 a, u16 b) { return u16((unsigned(a) + b + 1) >> 1); }); }
CPU_HANDLER(CpuOp_PMINUB) { return Elementwise<u8>(cpu, [](u8 a, u8 b) { return std::min(a, b); }); }
CPU_HANDLER(CpuOp_PMAXUB) { return Elementwise<u8>(cpu, [](u8 a, u8 b) { return std::max(a, b); }); }
CPU_HANDLER(CpuOp_PMINSW) { return Elementwise<i16>(cpu, [](i16 a, i16 b) { return std::min(a, b); }); }
CPU_HANDLER(CpuOp_PMAXSW) { return Elementwise<i16>(cpu, [](i16 a, i16 b) { return std::max(a, b); }); }
CPU_HANDLER(CpuOp_PMULLW) { return Elementwise<u16>(cpu, [](u16 a, u16 b) { return u16(unsigned(a) * b); }); }
CPU_HANDLER(CpuOp_PMULHW) {
  return Elementwise<i16>(cpu, [](i16 a, i16 b) { return i16((std::int32_t(a) * b) >> 16); });
}
CPU_HANDLER(CpuOp_PMULHUW) {
  return Elementwise<u16>(cpu, [](u16 a, u16 b) { return u16((u32(a) * b) >> 16); });
}
CPU_HANDLER(CpuOp_PCMPEQB) { return Elementwise<u8>(cpu, [](u8 a, u8 b) { return u8(a == b ? 0xFF : 0); }); }
CPU_HANDLER(CpuOp_PCMPEQW) { return Elementwise<u16>(cpu, [](u16 a, u16 b) { return u16(a == b ? 0xFFFF : 0); }); }
CPU_HANDLER(CpuOp_PCMPEQD) { return Elementwise<u32>(cpu, [](u32 a, u32 b) { return a == b ? ~u32(0) : 0; }); }
CPU_HANDLER(CpuOp_PCMPGTB) { return Elementwise<i8>(cpu, [](i8 a, i8 b) { return i8(a > b ? -1 : 0); }); }
CPU_HANDLER(CpuOp_PCMPGTW) { return Elementwise<i16>(cpu, [](i16 a, i16 b) { return i16(a > b ? -1 : 0); }); }
CPU_HANDLER(CpuOp_PCMPGTD) { return Elementwise<i32>(cpu, [](i32 a, i32 b) { return i32(a > b ? -1 : 0); }); }

// ---- logic -----------------------------------------------------------------
CPU_HANDLER(CpuOp_PAND) { return Elementwise<u64>(cpu, [](u64 a, u64 b) { return a & b; }); }
CPU_HANDLER(CpuOp_PANDN) { return Elementwise<u64>(cpu, [](u64 a, u64 b) { return ~a & b; }); }
CPU_HANDLER(CpuOp_POR) { return Elementwise<u64>(cpu, [](u64 a, u64 b) { return a | b; }); }
CPU_HANDLER(CpuOp_PXOR) { return Elementwise<u64>(cpu, [](u64 a, u64 b) { return a ^ b; }); }

// ---- multiply-add and sums -------------------------------------------------
CPU_HANDLER(CpuOp_PMULUDQ) {
  return Elementwise<u64>(cpu, [](u64 a, u64 b) { return u64(u32(a)) * u32(b); });
}
CPU_HANDLER(CpuOp_PMADDWD) {
  return Elementwise<u32>(cpu, [](u32 a, u32 b) {
    const std::int64_t lo = std::int64_t(i16(a)) * i16(b);
    const std::int64_t hi = std::int64_t(i16(a >> 16)) * i16(b >> 16);
    return u32(lo + hi);
  });
}
CPU_HANDLER(CpuOp_PSADBW) {
  return Elementwise<u64>(cpu, [](u64 a, u64 b) {
    u64 sum = 0;
    for (int i = 0; i < 8; ++i) sum += AbsDiff(u8(a >> (8 * i)), u8(b >> (8 * i)));
    return sum;
  });
}

// ---- shifts by a register or memory count ----------------------------------
CPU_HANDLER(CpuOp_PSRLW) { return ShiftByOperand<u16, 0>(cpu); }
CPU_HANDLER(CpuOp_PSRLD) { return ShiftByOperand<u32, 0>(cpu); }
CPU_HANDLER(CpuOp_PSRLQ) { return ShiftByOperand<u64, 0>(cpu); }
CPU_HANDLER(CpuOp_PSRAW) { return ShiftByOperand<u16, 1>(cpu); }
CPU_HANDLER(CpuOp_PSRAD) { return ShiftByOperand<u32, 1>(cpu); }
CPU_HANDLER(CpuOp_PSLLW) { return ShiftByOperand<u16, 2>(cpu); }
CPU_HANDLER(CpuOp_PSLLD) { return ShiftByOperand<u32, 2>(cpu); }
CPU_HANDLER(CpuOp_PSLLQ) { return ShiftByOperand<u64, 2>(cpu); }

// ---- shifts by an immediate count (groups 12, 13, 14) ---------------------
namespace {

template <class T>
CPU_INLINE void ShiftImm(V& r, unsigned kind, unsigned n, u64 count) {
  const V d = r;
  if (kind == 2) ShiftAll<T, 0>(r, d, n, count);
  else if (kind == 4) ShiftAll<T, 1>(r, d, n, count);
  else ShiftAll<T, 2>(r, d, n, count);
}

TCpuStatus ShiftGroup(TCpuContext* cpu, unsigned width) {
  const unsigned p = CpuSimdPrefix(cpu);
  if (p >= CPU_SIMD_F3 || cpu->ModRmRm == 16) return CPU_FAULT_UD;
  const unsigned kind = cpu->ModRmReg & 7;
  const bool bytes = width == 8 && (kind == 3 || kind == 7);  // PSRLDQ, PSLLDQ
  const bool valid = kind == 2 || kind == 6 || (kind == 4 && width != 8) || bytes;
  if (!valid || (bytes && p != CPU_SIMD_66)) return CPU_FAULT_UD;
  const u64 count = cpu->Immediate & 0xFF;
  TCpuStatus st;
  V r;
  if (p == CPU_SIMD_66) {
    if ((st = CpuSseCheck(cpu))) return st;
    r = cpu->Xmm[cpu->ModRmRm];
  } else {
    if ((st = CpuMmxCheck(cpu))) return st;
    r.Q[0] = CpuMmxRead(cpu, cpu->ModRmRm & 7);
    r.Q[1] = 0;
  }
  const unsigned n = p == CPU_SIMD_66 ? 16 : 8;
  if (bytes) {
    V out{};
    if (count < 16) {
      if (kind == 3) std::memcpy(out.B, r.B + count, 16 - count);
      else std::memcpy(out.B + count, r.B, 16 - count);
    }
    r = out;
  } else if (width == 2) {
    ShiftImm<u16>(r, kind, n, count);
  } else if (width == 4) {
    ShiftImm<u32>(r, kind, n, count);
  } else {
    ShiftImm<u64>(r, kind, n, count);
  }
  if (p == CPU_SIMD_66) {
    cpu->Xmm[cpu->ModRmRm] = r;
  } else {
    CpuMmxWrite(cpu, cpu->ModRmRm & 7, r.Q[0]);
    CpuMmxTransition(cpu);
  }
  return CPU_DONE;
}

}  // namespace

CPU_HANDLER(CpuOp_Grp12_0F71) { return ShiftGroup(cpu, 2); }
CPU_HANDLER(CpuOp_Grp13_0F72) { return ShiftGroup(cpu, 4); }
CPU_HANDLER(CpuOp_Grp14_0F73) { return ShiftGroup(cpu, 8); }

// ---- packs and unpacks -----------------------------------------------------
CPU_HANDLER(CpuOp_PACKSSWB) { return Pack<i16, i8, false>(cpu); }
CPU_HANDLER(CpuOp_PACKSSDW) { return Pack<i32, i16, false>(cpu); }
CPU_HANDLER(CpuOp_PACKUSWB) { return Pack<i16, u8, true>(cpu); }
CPU_HANDLER(CpuOp_PUNPCKLBW) { return Unpack<u8, false>(cpu); }
CPU_HANDLER(CpuOp_PUNPCKLWD) { return Unpack<u16, false>(cpu); }
CPU_HANDLER(CpuOp_PUNPCKLDQ) { return Unpack<u32, false>(cpu); }
CPU_HANDLER(CpuOp_PUNPCKHBW) { return Unpack<u8, true>(cpu); }
CPU_HANDLER(CpuOp_PUNPCKHWD) { return Unpack<u16, true>(cpu); }
CPU_HANDLER(CpuOp_PUNPCKHDQ) { return Unpack<u32, true>(cpu); }
CPU_HANDLER(CpuOp_PUNPCKLQDQ) { return Unpack<u64, false>(cpu); }
CPU_HANDLER(CpuOp_PUNPCKHQDQ) { return Unpack<u64, true>(cpu); }

// ---- moves -----------------------------------------------------------------
// 0F 6E: MOVD/MOVQ to MMX or XMM.
CPU_HANDLER(CpuOp_MOVD) {
  const unsigned p = CpuSimdPrefix(cpu);
  if (p >= CPU_SIMD_F3) return CPU_FAULT_UD;
  const bool w = cpu->Prefixes & CPU_PFX_REX_W;
  TCpuStatus st = p == CPU_SIMD_66 ? CpuSseCheck(cpu) : CpuMmxCheck(cpu);
  if (st) return st;
  u64 v = 0;
  if (cpu->ModRmRm < 16) v = w ? cpu->Gpr[cpu->ModRmRm] : u32(cpu->Gpr[cpu->ModRmRm]);
  else if ((st = CpuReadOperand(cpu, w ? 8 : 4, &v))) return st;
  if (p == CPU_SIMD_66) {
    cpu->Xmm[cpu->ModRmReg].Q[0] = v;
    cpu->Xmm[cpu->ModRmReg].Q[1] = 0;
  } else {
    CpuMmxWrite(cpu, cpu->ModRmReg & 7, v);
    CpuMmxTransition(cpu);
  }
  return CPU_DONE;
}

// 0F 7E: MOVD/MOVQ from MMX or XMM; F3: MOVQ xmm, xmm/m64.
CPU_HANDLER(CpuOp_MOVD_Store) {
  const unsigned p = CpuSimdPrefix(cpu);
  TCpuStatus st;
  if (p == CPU_SIMD_F2) return CPU_FAULT_UD;
  if (p == CPU_SIMD_F3) {
    if ((st = CpuSseCheck(cpu))) return st;
    V s;
    if ((st = CpuXmmSource(cpu, &s, 8, false))) return st;
    cpu->Xmm[cpu->ModRmReg].Q[0] = s.Q[0];
    cpu->Xmm[cpu->ModRmReg].Q[1] = 0;
    return CPU_DONE;
  }
  const bool w = cpu->Prefixes & CPU_PFX_REX_W;
  u64 v;
  if (p == CPU_SIMD_66) {
    if ((st = CpuSseCheck(cpu))) return st;
    v = cpu->Xmm[cpu->ModRmReg].Q[0];
  } else {
    if ((st = CpuMmxCheck(cpu))) return st;
    v = CpuMmxRead(cpu, cpu->ModRmReg & 7);
  }
  if (!w) v = u32(v);
  if (cpu->ModRmRm < 16) cpu->Gpr[cpu->ModRmRm] = v;
  else if ((st = CpuWriteOperand(cpu, w ? 8 : 4, &v))) return st;
  if (p == CPU_SIMD_NONE) CpuMmxTransition(cpu);
  return CPU_DONE;
}

// 0F 6F: MOVQ mm, mm/m64; MOVDQA; MOVDQU.
CPU_HANDLER(CpuOp_MOVQ) {
  const unsigned p = CpuSimdPrefix(cpu);
  TCpuStatus st;
  if (p == CPU_SIMD_F2) return CPU_FAULT_UD;
  if (p == CPU_SIMD_NONE) {
    if ((st = CpuMmxCheck(cpu))) return st;
    V s;
    if ((st = CpuMmxSource(cpu, &s, 8))) return st;
    CpuMmxWrite(cpu, cpu->ModRmReg & 7, s.Q[0]);
    CpuMmxTransition(cpu);
    return CPU_DONE;
  }
  if ((st = CpuSseCheck(cpu))) return st;
  V s;
  if ((st = CpuXmmSource(cpu, &s, 16, p == CPU_SIMD_66))) return st;
  cpu->Xmm[cpu->ModRmReg] = s;
  return CPU_DONE;
}

// 0F 7F: the store direction of 0F 6F.
CPU_HANDLER(CpuOp_MOVQ_Store) {
  const unsigned p = CpuSimdPrefix(cpu);
  TCpuStatus st;
  if (p == CPU_SIMD_F2) return CPU_FAULT_UD;
  if (p == CPU_SIMD_NONE) {
    if ((st = CpuMmxCheck(cpu))) return st;
    const u64 v = CpuMmxRead(cpu, cpu->ModRmReg & 7);
    if (cpu->ModRmRm < 16) CpuMmxWrite(cpu, cpu->ModRmRm & 7, v);
    else if ((st = CpuWriteOperand(cpu, 8, &v))) return st;
    CpuMmxTransition(cpu);
    return CPU_DONE;
  }
  if ((st = CpuSseCheck(cpu))) return st;
  const V v = cpu->Xmm[cpu->ModRmReg];
  if (cpu->ModRmRm < 16) {
    cpu->Xmm[cpu->ModRmRm] = v;
    return CPU_DONE;
  }
  return CpuXmmStore(cpu, v.B, 16, p == CPU_SIMD_66);
}

// 0F D6: MOVQ xmm/m64, xmm (66); MOVQ2DQ (F3); MOVDQ2Q (F2).
CPU_HANDLER(CpuOp_MOVQ_0FD6) {
  const unsigned p = CpuSimdPrefix(cpu);
  if (p == CPU_SIMD_NONE) return CPU_FAULT_UD;
  if (p != CPU_SIMD_66 && cpu->ModRmRm == 16) return CPU_FAULT_UD;
  TCpuStatus st;
  if ((st = CpuSseCheck(cpu))) return st;
  if (p == CPU_SIMD_66) {
    const u64 v = cpu->Xmm[cpu->ModRmReg].Q[0];
    if (cpu->ModRmRm == 16) return CpuWriteOperand(cpu, 8, &v);
    cpu->Xmm[cpu->ModRmRm].Q[0] = v;
    cpu->Xmm[cpu->ModRmRm].Q[1] = 0;
    return CPU_DONE;
  }
  if ((st = CpuMmxCheck(cpu))) return st;
  if (p == CPU_SIMD_F3) {
    cpu->Xmm[cpu->ModRmReg].Q[0] = CpuMmxRead(cpu, cpu->ModRmRm & 7);
    cpu->Xmm[cpu->ModRmReg].Q[1] = 0;
  } else {
    CpuMmxWrite(cpu, cpu->ModRmReg & 7, cpu->Xmm[cpu->ModRmRm].Q[0]);
  }
  CpuMmxTransition(cpu);
  return CPU_DONE;
}

// 0F E7: MOVNTQ, MOVNTDQ.
CPU_HANDLER(CpuOp_MOVNTQ) {
  const unsigned p = CpuSimdPrefix(cpu);
  if (p >= CPU_SIMD_F3 || cpu->ModRmRm < 16) return CPU_FAULT_UD;
  TCpuStatus st;
  if (p == CPU_SIMD_66) {
    if ((st = CpuSseCheck(cpu))) return st;
    const V v = cpu->Xmm[cpu->ModRmReg];
    return CpuXmmStore(cpu, v.B, 16, true);
  }
  if ((st = CpuMmxCheck(cpu))) return st;
  const u64 v = CpuMmxRead(cpu, cpu->ModRmReg & 7);
  if ((st = CpuWriteOperand(cpu, 8, &v))) return st;
  CpuMmxTransition(cpu);
  return CPU_DONE;
}

// 0F F7: MASKMOVQ, MASKMOVDQU: the selected bytes stored one by one at
// DS:rDI; a segment prefix replaces DS, as on the processor.
CPU_HANDLER(CpuOp_MASKMOVQ) {
  const unsigned p = CpuSimdPrefix(cpu);
  if (p >= CPU_SIMD_F3 || cpu->ModRmRm == 16) return CPU_FAULT_UD;
  TCpuStatus st;
  V data, mask;
  unsigned n;
  if (p == CPU_SIMD_66) {
    if ((st = CpuSseCheck(cpu))) return st;
    data = cpu->Xmm[cpu->ModRmReg];
    mask = cpu->Xmm[cpu->ModRmRm];
    n = 16;
  } else {
    if ((st = CpuMmxCheck(cpu))) return st;
    data.Q[0] = CpuMmxRead(cpu, cpu->ModRmReg & 7);
    mask.Q[0] = CpuMmxRead(cpu, cpu->ModRmRm & 7);
    n = 8;
  }
  for (unsigned i = 0; i < n; ++i) {
    if (!(mask.B[i] & 0x80)) continue;
    u64 address = cpu->Gpr[CPU_RDI] + i;
    if ((st = CpuWriteMemory(cpu, cpu->Segment, &address, cpu->AddressSize, 1, &data.B[i], 0, 0)))
      return st;
  }
  if (p == CPU_SIMD_NONE) CpuMmxTransition(cpu);
  return CPU_DONE;
}

// ---- shuffles, inserts, extracts -------------------------------------------
CPU_HANDLER(CpuOp_PSHUFW) {
  const unsigned p = CpuSimdPrefix(cpu);
  const unsigned imm = cpu->Immediate & 0xFF;
  TCpuStatus st;
  V s;
  if (p == CPU_SIMD_NONE) {
    if ((st = CpuMmxCheck(cpu))) return st;
    if ((st = CpuMmxSource(cpu, &s, 8))) return st;
    u64 r = 0;
    for (unsigned i = 0; i < 4; ++i) r |= u64(s.W[(imm >> (2 * i)) & 3]) << (16 * i);
    CpuMmxWrite(cpu, cpu->ModRmReg & 7, r);
    CpuMmxTransition(cpu);
    return CPU_DONE;
  }
  if ((st = CpuSseCheck(cpu))) return st;
  if ((st = CpuXmmSource(cpu, &s, 16, true))) return st;
  V r = s;
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned sel = (imm >> (2 * i)) & 3;
    if (p == CPU_SIMD_66) r.D[i] = s.D[sel];
    else if (p == CPU_SIMD_F3) r.W[4 + i] = s.W[4 + sel];
    else r.W[i] = s.W[sel];
  }
  cpu->Xmm[cpu->ModRmReg] = r;
  return CPU_DONE;
}

CPU_HANDLER(CpuOp_PINSRW) {
  const unsigned p = CpuSimdPrefix(cpu);
  if (p >= CPU_SIMD_F3) return CPU_FAULT_UD;
  TCpuStatus st = p == CPU_SIMD_66 ? CpuSseCheck(cpu) : CpuMmxCheck(cpu);
  if (st) return st;
  u16 v;
  if (cpu->ModRmRm < 16) v = u16(cpu->Gpr[cpu->ModRmRm]);
  else if ((st = CpuReadOperand(cpu, 2, &v))) return st;
  const unsigned imm = cpu->Immediate & 0xFF;
  if (p == CPU_SIMD_66) {
    cpu->Xmm[cpu->ModRmReg].W[imm & 7] = v;
    return CPU_DONE;
  }
  const unsigned n = cpu->ModRmReg & 7;
  V r;
  r.Q[0] = CpuMmxRead(cpu, n);
  r.W[imm & 3] = v;
  CpuMmxWrite(cpu, n, r.Q[0]);
  CpuMmxTransition(cpu);
  return CPU_DONE;
}

CPU_HANDLER(CpuOp_PEXTRW) {
  const unsigned p = CpuSimdPrefix(cpu);
  if (p >= CPU_SIMD_F3 || cpu->ModRmRm == 16) return CPU_FAULT_UD;
  const unsigned imm = cpu->Immediate & 0xFF;
  TCpuStatus st;
  if (p == CPU_SIMD_66) {
    if ((st = CpuSseCheck(cpu))) return st;
    cpu->Gpr[cpu->ModRmReg] = cpu->Xmm[cpu->ModRmRm].W[imm & 7];
    return CPU_DONE;
  }
  if ((st = CpuMmxCheck(cpu))) return st;
  cpu->Gpr[cpu->ModRmReg] = u16(CpuMmxRead(cpu, cpu->ModRmRm & 7) >> (16 * (imm & 3)));
  CpuMmxTransition(cpu);
  return CPU_DONE;
}

CPU_HANDLER(CpuOp_PMOVMSKB) {
  const unsigned p = CpuSimdPrefix(cpu);
  if (p >= CPU_SIMD_F3 || cpu->ModRmRm == 16) return CPU_FAULT_UD;
  TCpuStatus st;
  V s;
  unsigned n;
  if (p == CPU_SIMD_66) {
    if ((st = CpuSseCheck(cpu))) return st;
    s = cpu->Xmm[cpu->ModRmRm];
    n = 16;
  } else {
    if ((st = CpuMmxCheck(cpu))) return st;
    s.Q[0] = CpuMmxRead(cpu, cpu->ModRmRm & 7);
    n = 8;
    CpuMmxTransition(cpu);
  }
  u64 m = 0;
  for (unsigned i = 0; i < n; ++i) m |= u64(s.B[i] >> 7) << i;
  cpu->Gpr[cpu->ModRmReg] = m;
  return CPU_DONE;
}

CPU_HANDLER(CpuOp_EMMS) {
  if (CpuSimdPrefix(cpu) != CPU_SIMD_NONE) return CPU_FAULT_UD;
  const TCpuStatus st = CpuMmxCheck(cpu);
  if (st) return st;
  CpuMmxTransition(cpu);  // TOP becomes 0 here too
  cpu->Ftw = 0xFFFF;
  return CPU_DONE;
}

#undef CPU_HANDLER
