// 3DNow! (0F 0F), FEMMS, the SSSE3 escapes 0F 38 and 0F 3A, the prefetch
// hints and group 15 (FXSAVE, FXRSTOR, LDMXCSR, STMXCSR, fences, CLFLUSH).
#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>
#include <type_traits>

#include "cpu/cpu_handlers.h"
#include "cpu/cpu_simd.h"
#include "cpu/x87_state.h"

namespace {

using V = TCpuVec128;
using i8 = std::int8_t;
using u8 = std::uint8_t;
using i16 = std::int16_t;
using u16 = std::uint16_t;
using i32 = std::int32_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

template <class T>
T SatS(std::int64_t v) {
  return T(std::clamp<std::int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// The third opcode byte of 0F 38 and 0F 3A.
u8 ThirdByte(const TCpuContext* cpu) { return cpu->InstructionBytes[cpu->PrefixCount + 2]; }

}  // namespace

// ---- the FXSAVE image ----------------------------------------------------------

void CpuFxsaveImage(const TCpuContext* cpu, std::uint8_t* image, bool rexw, unsigned xmm,
                    bool mxcsr) {
  std::memcpy(image + 0, &cpu->Fcw, 2);
  std::memcpy(image + 2, &cpu->Fsw, 2);
  u8 tag = 0;
  for (unsigned i = 0; i < 8; ++i)
    if (((cpu->Ftw >> (2 * i)) & 3) != 3) tag |= u8(1u << i);
  image[4] = tag;
  image[5] = 0;
  std::memcpy(image + 6, &cpu->Fop, 2);
  if (rexw) {
    std::memcpy(image + 8, &cpu->FpuIp, 8);
    std::memcpy(image + 16, &cpu->FpuDp, 8);
  } else {
    const u32 ip = u32(cpu->FpuIp), dp = u32(cpu->FpuDp);
    std::memcpy(image + 8, &ip, 4);
    std::memcpy(image + 12, &cpu->Fcs, 2);
    std::memcpy(image + 16, &dp, 4);
    std::memcpy(image + 20, &cpu->Fds, 2);
  }
  if (mxcsr) {
    const u32 mask = CPU_MXCSR_VALID;
    std::memcpy(image + 24, &cpu->Mxcsr, 4);
    std::memcpy(image + 28, &mask, 4);
  }
  // Slot i holds ST(i).
  const unsigned top = (cpu->Fsw >> 11) & 7;
  for (unsigned i = 0; i < 8; ++i) {
    const unsigned phys = (top + i) & 7;
    CpuFpuRegisterImage(cpu, phys, image + 32 + 16 * i);
  }
  for (unsigned i = 0; i < xmm; ++i) std::memcpy(image + 160 + 16 * i, cpu->Xmm[i].B, 16);
}

void CpuFxrstorImage(TCpuContext* cpu, const std::uint8_t* image, bool rexw, unsigned xmm,
                     bool mxcsr) {
  if (mxcsr) std::memcpy(&cpu->Mxcsr, image + 24, 4);
  for (unsigned i = 0; i < xmm; ++i) std::memcpy(cpu->Xmm[i].B, image + 160 + 16 * i, 16);
  std::memcpy(&cpu->Fop, image + 6, 2);
  cpu->Fop &= 0x7FF;
  if (rexw) {
    std::memcpy(&cpu->FpuIp, image + 8, 8);
    std::memcpy(&cpu->FpuDp, image + 16, 8);
  } else {
    u32 ip, dp;
    std::memcpy(&ip, image + 8, 4);
    std::memcpy(&dp, image + 16, 4);
    cpu->FpuIp = ip;
    cpu->FpuDp = dp;
    std::memcpy(&cpu->Fcs, image + 12, 2);
    std::memcpy(&cpu->Fds, image + 20, 2);
  }
  u16 fcw;
  std::memcpy(&fcw, image + 0, 2);
  cpu->Fcw = u16((fcw | 0x40) & ~0xE080);
  std::memcpy(&cpu->Fsw, image + 2, 2);
  // ES follows the unmasked exception flags; B mirrors ES.
  const bool es = cpu->Fsw & ~cpu->Fcw & 0x3F;
  cpu->Fsw = std::uint16_t((cpu->Fsw & 0x7F7F) | (es ? 0x8080 : 0));
  const unsigned top = (cpu->Fsw >> 11) & 7;
  u16 ftw = 0;
  for (unsigned i = 0; i < 8; ++i) {
    const unsigned phys = (top + i) & 7;
    const std::uint8_t* slot = image + 32 + 16 * i;
    CpuFpuLoadRegisterImage(cpu, phys, slot);
    unsigned t;
    if (!((image[4] >> phys) & 1)) {
      t = 3;
    } else {
      u64 sig;
      u16 se;
      std::memcpy(&sig, slot, 8);
      std::memcpy(&se, slot + 8, 2);
      const unsigned e = se & 0x7FFF;
      if (e == 0x7FFF || (e == 0 && sig != 0) || (e != 0 && !(sig >> 63))) t = 2;
      else if (e == 0) t = 1;
      else t = 0;
    }
    ftw |= u16(t << (2 * phys));
  }
  cpu->Ftw = ftw;
}

#define CPU_HANDLER(name) TCpuStatus name(TCpuContext* cpu)

// ---- prefetch hints and FEMMS ------------------------------------------------
CPU_HANDLER(CpuOp_PREFETCH) { return cpu->ModRmRm == 16 ? CPU_DONE : CPU_FAULT_UD; }
CPU_HANDLER(CpuOp_Grp16_0F18) {
  (void)cpu;
  return CPU_DONE;
}
CPU_HANDLER(CpuOp_FEMMS) {
  const TCpuStatus st = CpuMmxCheck(cpu);
  if (st) return st;
  cpu->Ftw = 0xFFFF;
  return CPU_DONE;
}

// ---- 3DNow! ------------------------------------------------------------------
// Single precision with denormal operands read as zero, tiny results
// flushed, nearest rounding and no exception (3DNow! has no flags).
namespace {

constexpr u32 k3DNowControl = CPU_MXCSR_FTZ | CPU_MXCSR_DAZ | 0x1F80;

u32 PF2I(u32 f, bool word) {
  TSseEnv env{k3DNowControl, 0};
  std::int64_t v = SseToInt<u32>(&env, f, true, true);
  // Out of range saturates; a NaN reads as the largest value.
  if (env.Flags & CPU_MXCSR_IE) v = ((f >> 31) && (f & 0x7FFFFFFFu) <= 0x7F800000u) ? INT64_MIN : INT64_MAX;
  if (word) return u32(std::int32_t(SatS<i16>(v)));
  return u32(SatS<i32>(v));
}

}  // namespace

CPU_HANDLER(CpuOp_3DNow) {
  TCpuStatus st;
  if ((st = CpuMmxCheck(cpu))) return st;
  const u8 suffix = u8(cpu->Immediate);
  static constexpr u8 kKnown[] = {0x0C, 0x0D, 0x1C, 0x1D, 0x8A, 0x8E, 0x90, 0x94, 0x96, 0x97, 0x9A, 0x9E,
                                  0xA0, 0xA4, 0xA6, 0xA7, 0xAA, 0xAE, 0xB0, 0xB4, 0xB6, 0xB7, 0xBB, 0xBF};
  if (std::find(std::begin(kKnown), std::end(kKnown), suffix) == std::end(kKnown)) return CPU_FAULT_UD;
  V s;
  if ((st = CpuMmxSource(cpu, &s, 8))) return st;
  const unsigned n = cpu->ModRmReg & 7;
  V d;
  d.Q[0] = CpuMmxRead(cpu, n);
  d.Q[1] = 0;
  V r = d;
  TSseEnv env{k3DNowControl, 0};
  auto cmp = [&](unsigned pred, u32 a, u32 b) { return CpuCompareFloat(&env, pred, a, b) ? ~u32(0) : 0; };
  switch (suffix) {
    case 0x0C:  // PI2FW
      for (int i = 0; i < 2; ++i) r.D[i] = SseFromInt<u32>(&env, i16(s.D[i]));
      break;
    case 0x0D:  // PI2FD
      for (int i = 0; i < 2; ++i) r.D[i] = SseFromInt<u32>(&env, i32(s.D[i]));
      break;
    case 0x1C:  // PF2IW
      for (int i = 0; i < 2; ++i) r.D[i] = PF2I(s.D[i], true);
      break;
    case 0x1D:  // PF2ID
      for (int i = 0; i < 2; ++i) r.D[i] = PF2I(s.D[i], false);
      break;
    case 0x8A:  // PFNACC
      r.D[0] = SseSub<u32>(&env, d.D[0], d.D[1]);
      r.D[1] = SseSub<u32>(&env, s.D[0], s.D[1]);
      break;
    case 0x8E:  // PFPNACC
      r.D[0] = SseSub<u32>(&env, d.D[0], d.D[1]);
      r.D[1] = SseAdd<u32>(&env, s.D[0], s.D[1]);
      break;
    case 0x90:  // PFCMPGE
      for (int i = 0; i < 2; ++i) r.D[i] = cmp(5, d.D[i], s.D[i]) & cmp(7, d.D[i], s.D[i]);
      break;
    case 0xA0:  // PFCMPGT
      for (int i = 0; i < 2; ++i) r.D[i] = cmp(6, d.D[i], s.D[i]) & cmp(7, d.D[i], s.D[i]);
      break;
    case 0xB0:  // PFCMPEQ
      for (int i = 0; i < 2; ++i) r.D[i] = cmp(0, d.D[i], s.D[i]);
      break;
    case 0x94:  // PFMIN: s when s < d
      for (int i = 0; i < 2; ++i) r.D[i] = cmp(1, s.D[i], d.D[i]) ? s.D[i] : d.D[i];
      break;
    case 0xA4:  // PFMAX: s when d < s
      for (int i = 0; i < 2; ++i) r.D[i] = cmp(1, d.D[i], s.D[i]) ? s.D[i] : d.D[i];
      break;
    case 0x96:  // PFRCP: the low source element, in both halves
      r.D[0] = r.D[1] = SseDiv<u32>(&env, 0x3F800000u, s.D[0]);
      break;
    case 0x97: {  // PFRSQRT: of the low element's magnitude, with its sign
      const u32 root = SseSqrt<u32>(&env, s.D[0] & 0x7FFFFFFFu);
      r.D[0] = r.D[1] = SseDiv<u32>(&env, 0x3F800000u, root) | (s.D[0] & 0x80000000u);
      break;
    }
    case 0xA6: case 0xA7: case 0xB6:  // PFRCPIT1, PFRSQIT1, PFRCPIT2
      // The first step is already exact: the refinement steps pass the
      // source through, so the documented sequences end at that value.
      r = s;
      break;
    case 0x9A:  // PFSUB
      for (int i = 0; i < 2; ++i) r.D[i] = SseSub<u32>(&env, d.D[i], s.D[i]);
      break;
    case 0xAA:  // PFSUBR
      for (int i = 0; i < 2; ++i) r.D[i] = SseSub<u32>(&env, s.D[i], d.D[i]);
      break;
    case 0x9E:  // PFADD
      for (int i = 0; i < 2; ++i) r.D[i] = SseAdd<u32>(&env, d.D[i], s.D[i]);
      break;
    case 0xAE:  // PFACC
      r.D[0] = SseAdd<u32>(&env, d.D[0], d.D[1]);
      r.D[1] = SseAdd<u32>(&env, s.D[0], s.D[1]);
      break;
    case 0xB4:  // PFMUL
      for (int i = 0; i < 2; ++i) r.D[i] = SseMul<u32>(&env, d.D[i], s.D[i]);
      break;
    case 0xB7:  // PMULHRW: signed products, rounded
      for (int i = 0; i < 4; ++i)
        r.W[i] = u16(std::uint32_t(std::int32_t(d.SW[i]) * s.SW[i] + 0x8000) >> 16);
      break;
    case 0xBB:  // PSWAPD
      r.D[0] = s.D[1];
      r.D[1] = s.D[0];
      break;
    default:  // 0xBF PAVGUSB
      for (int i = 0; i < 8; ++i) r.B[i] = u8((unsigned(d.B[i]) + s.B[i] + 1) >> 1);
      break;
  }
  CpuMmxWrite(cpu, n, r.Q[0]);
  CpuMmxTransition(cpu);
  return CPU_DONE;
}

// ---- SSSE3 -----------------------------------------------------------------------
namespace {

// Operands of the escapes: 66 the 128-bit form, no prefix the 64-bit form.
// `op(r, d, s, n)` builds the result from the unchanged operands.
template <class Op>
TCpuStatus Escape(TCpuContext* cpu, Op op) {
  const unsigned p = CpuSimdPrefix(cpu);
  if (p >= CPU_SIMD_F3) return CPU_FAULT_UD;
  TCpuStatus st;
  V s;
  if (p == CPU_SIMD_66) {
    if ((st = CpuSseCheck(cpu))) return st;
    if ((st = CpuXmmSource(cpu, &s, 16, true))) return st;
    const V d = cpu->Xmm[cpu->ModRmReg];
    V r{};
    op(r, d, s, 16u);
    cpu->Xmm[cpu->ModRmReg] = r;
    return CPU_DONE;
  }
  if ((st = CpuMmxCheck(cpu))) return st;
  if ((st = CpuMmxSource(cpu, &s, 8))) return st;
  const unsigned n = cpu->ModRmReg & 7;
  V d;
  d.Q[0] = CpuMmxRead(cpu, n);
  d.Q[1] = 0;
  V r{};
  op(r, d, s, 8u);
  CpuMmxWrite(cpu, n, r.Q[0]);
  CpuMmxTransition(cpu);
  return CPU_DONE;
}

template <class T> T Get(const V& v, unsigned i) {
  T x;
  std::memcpy(&x, v.B + i * sizeof(T), sizeof(T));
  return x;
}
template <class T> void Put(V& v, unsigned i, T x) { std::memcpy(v.B + i * sizeof(T), &x, sizeof(T)); }

// Horizontal pairs: first the pairs of d, then those of s.
template <class T, class G>
void Pairs(V& r, const V& d, const V& s, unsigned n, G g) {
  const unsigned k = n / sizeof(T);
  for (unsigned i = 0; i < k / 2; ++i) {
    Put<T>(r, i, g(Get<T>(d, 2 * i), Get<T>(d, 2 * i + 1)));
    Put<T>(r, k / 2 + i, g(Get<T>(s, 2 * i), Get<T>(s, 2 * i + 1)));
  }
}

template <class T, class G>
void Lanes(V& r, const V& d, const V& s, unsigned n, G g) {
  for (unsigned i = 0; i < n / sizeof(T); ++i) Put<T>(r, i, g(Get<T>(d, i), Get<T>(s, i)));
}

// Negation in the lane's unsigned type: the lowest value negates to itself,
// as the processor's does (a signed negation of it would overflow).
template <class T> T Negate(T v) { return T(std::make_unsigned_t<T>(0) - std::make_unsigned_t<T>(v)); }
template <class T> T Sign(T d, T s) { return s < 0 ? Negate(d) : s == 0 ? T(0) : d; }
template <class T> T Abs(T, T s) { return s < 0 ? Negate(s) : s; }

}  // namespace

CPU_HANDLER(CpuOp_Escape_0F38) {
  const u8 op = ThirdByte(cpu);
  switch (op) {
    case 0x00:
      return Escape(cpu, [](V& r, const V& d, const V& s, unsigned n) {
        for (unsigned i = 0; i < n; ++i) r.B[i] = (s.B[i] & 0x80) ? 0 : d.B[s.B[i] & (n - 1)];
      });
    case 0x01:
      return Escape(cpu, [](V& r, const V& d, const V& s, unsigned n) {
        Pairs<i16>(r, d, s, n, [](i16 a, i16 b) { return i16(a + b); });
      });
    case 0x02:
      return Escape(cpu, [](V& r, const V& d, const V& s, unsigned n) {
        Pairs<u32>(r, d, s, n, [](u32 a, u32 b) { return u32(a + b); });
      });
    case 0x03:
      return Escape(cpu, [](V& r, const V& d, const V& s, unsigned n) {
        Pairs<i16>(r, d, s, n, [](i16 a, i16 b) { return SatS<i16>(a + b); });
      });
    case 0x04:
      return Escape(cpu, [](V& r, const V& d, const V& s, unsigned n) {
        for (unsigned i = 0; i < n / 2; ++i) {
          const int v = int(d.B[2 * i]) * s.SB[2 * i] + int(d.B[2 * i + 1]) * s.SB[2 * i + 1];
          r.SW[i] = SatS<i16>(v);
        }
      });
    case 0x05:
      return Escape(cpu, [](V& r, const V& d, const V& s, unsigned n) {
        Pairs<i16>(r, d, s, n, [](i16 a, i16 b) { return i16(a - b); });
      });
    case 0x06:
      return Escape(cpu, [](V& r, const V& d, const V& s, unsigned n) {
        Pairs<u32>(r, d, s, n, [](u32 a, u32 b) { return u32(a - b); });
      });
    case 0x07:
      return Escape(cpu, [](V& r, const V& d, const V& s, unsigned n) {
        Pairs<i16>(r, d, s, n, [](i16 a, i16 b) { return SatS<i16>(a - b); });
      });
    case 0x08:
      return Escape(cpu, [](V& r, const V& d, const V& s, unsigned n) { Lanes<i8>(r, d, s, n, Sign<i8>); });
    case 0x09:
      return Escape(cpu, [](V& r, const V& d, const V& s, unsigned n) { Lanes<i16>(r, d, s, n, Sign<i16>); });
    case 0x0A:
      return Escape(cpu, [](V& r, const V& d, const V& s, unsigned n) { Lanes<i32>(r, d, s, n, Sign<i32>); });
    case 0x0B:
      return Escape(cpu, [](V& r, const V& d, const V& s, unsigned n) {
        Lanes<i16>(r, d, s, n, [](i16 a, i16 b) { return i16((((std::int32_t(a) * b) >> 14) + 1) >> 1); });
      });
    case 0x1C:
      return Escape(cpu, [](V& r, const V& d, const V& s, unsigned n) { Lanes<i8>(r, d, s, n, Abs<i8>); });
    case 0x1D:
      return Escape(cpu, [](V& r, const V& d, const V& s, unsigned n) { Lanes<i16>(r, d, s, n, Abs<i16>); });
    case 0x1E:
      return Escape(cpu, [](V& r, const V& d, const V& s, unsigned n) { Lanes<i32>(r, d, s, n, Abs<i32>); });
    default:
      return CPU_FAULT_UD;
  }
}

// 0F 3A 0F: PALIGNR. The operands joined (source low, destination high) and
// shifted right by imm8 bytes.
CPU_HANDLER(CpuOp_Escape_0F3A) {
  if (ThirdByte(cpu) != 0x0F) return CPU_FAULT_UD;
  const unsigned imm = cpu->Immediate & 0xFF;
  return Escape(cpu, [imm](V& r, const V& d, const V& s, unsigned n) {
    u8 joined[32];
    std::memcpy(joined, s.B, n);
    std::memcpy(joined + n, d.B, n);
    for (unsigned i = 0; i < n; ++i) r.B[i] = imm + i < 2 * n ? joined[imm + i] : 0;
  });
}

// ---- group 15 ----------------------------------------------------------------------
namespace {

// FXSAVE and FXRSTOR leave the XMM registers alone in 64-bit kernel code
// while EFER.FFXSR is set.
bool FastSave(const TCpuContext* cpu) {
  return (cpu->Msr[CPU_MSR_EFER].Value & (1u << 14)) && cpu->Mode == CPU_MODE_LONG &&
         ((cpu->Options & CPU_OPT_KERNEL) || (cpu->Seg[CPU_SEG_CS].Selector & 3) == 0);
}

unsigned SavedXmm(const TCpuContext* cpu) {
  if (!(cpu->Cr[4] & CPU_CR4_OSFXSR) || FastSave(cpu)) return 0;
  return cpu->Mode == CPU_MODE_LONG ? 16 : 8;
}

TCpuStatus StateCheck(TCpuContext* cpu) {
  if (cpu->Cr[0] & (CPU_CR0_EM | CPU_CR0_TS)) return CPU_FAULT_NM;
  if (CpuSimdLinear(cpu) & 15) return CpuSimdMisaligned(cpu);
  return CPU_DONE;
}

TCpuStatus ReadArea(TCpuContext* cpu, std::uint8_t* area) {
  return CpuReadMemory(cpu, cpu->Segment, &cpu->EffectiveAddress, 8, 512, area, 0, CPU_MEM_NO_ALIGN);
}

TCpuStatus Fxsave(TCpuContext* cpu) {
  TCpuStatus st;
  if ((st = StateCheck(cpu))) return st;
  alignas(16) std::uint8_t area[512];
  if ((st = ReadArea(cpu, area))) return st;
  CpuFxsaveImage(cpu, area, cpu->Prefixes & CPU_PFX_REX_W, SavedXmm(cpu), cpu->Cr[4] & CPU_CR4_OSFXSR);
  return CpuWriteMemory(cpu, cpu->Segment, &cpu->EffectiveAddress, 8, 512, area, 0, CPU_MEM_NO_ALIGN);
}

TCpuStatus Fxrstor(TCpuContext* cpu) {
  TCpuStatus st;
  if ((st = StateCheck(cpu))) return st;
  alignas(16) std::uint8_t area[512];
  if ((st = ReadArea(cpu, area))) return st;
  const bool osfxsr = cpu->Cr[4] & CPU_CR4_OSFXSR;
  if (osfxsr) {
    u32 mxcsr;
    std::memcpy(&mxcsr, area + 24, 4);
    if (mxcsr & ~u32(CPU_MXCSR_VALID)) {
      cpu->ErrorCode = 0;
      return CPU_FAULT_GP;
    }
  }
  CpuFxrstorImage(cpu, area, cpu->Prefixes & CPU_PFX_REX_W, SavedXmm(cpu), osfxsr);
  return CPU_DONE;
}

}  // namespace

CPU_HANDLER(CpuOp_Grp15_0FAE) {
  if (CpuSimdPrefix(cpu) != CPU_SIMD_NONE) return CPU_FAULT_UD;
  const unsigned op = cpu->ModRmReg & 7;
  TCpuStatus st;
  if (cpu->ModRmRm < 16) return op >= 5 ? CPU_DONE : CPU_FAULT_UD;  // LFENCE, MFENCE, SFENCE
  switch (op) {
    case 0: return Fxsave(cpu);
    case 1: return Fxrstor(cpu);
    case 2: {  // LDMXCSR
      if ((st = CpuSseCheck(cpu))) return st;
      u32 v;
      if ((st = CpuReadOperand(cpu, 4, &v))) return st;
      if (v & ~u32(CPU_MXCSR_VALID)) {
        cpu->ErrorCode = 0;
        return CPU_FAULT_GP;
      }
      cpu->Mxcsr = v;
      return CPU_DONE;
    }
    case 3: {  // STMXCSR
      if ((st = CpuSseCheck(cpu))) return st;
      const u32 v = cpu->Mxcsr;
      return CpuWriteOperand(cpu, 4, &v);
    }
    case 7: {  // CLFLUSH: a one-byte read, discarded
      u8 b;
      return CpuReadOperand(cpu, 1, &b);
    }
    default:
      return CPU_FAULT_UD;
  }
}

#undef CPU_HANDLER
