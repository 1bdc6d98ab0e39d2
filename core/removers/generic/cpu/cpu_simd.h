// Shared parts of the MMX, SSE, SSSE3 and 3DNow! handlers: the mandatory
// prefix, the availability tests, the MMX view of the x87 registers, operand
// reads with the 16-byte alignment test, and the end of a floating-point
// instruction (MXCSR flags, SIMD exceptions).
#pragma once

#include <cstring>

#include "cpu/cpu_internal.h"
#include "cpu/cpu_sse_float.h"
#include "cpu/x87_state.h"

inline constexpr std::uint64_t CPU_CR0_MP = 1u << 1;
inline constexpr std::uint64_t CPU_CR0_EM = 1u << 2;
inline constexpr std::uint64_t CPU_CR0_TS = 1u << 3;
inline constexpr std::uint64_t CPU_CR0_NE = 1u << 5;
inline constexpr std::uint64_t CPU_CR4_OSFXSR = 1u << 9;
inline constexpr std::uint64_t CPU_CR4_OSXMMEXCPT = 1u << 10;

// The mandatory prefix kept by the decoder on these rows.
enum : unsigned { CPU_SIMD_NONE = 0, CPU_SIMD_66 = 1, CPU_SIMD_F3 = 2, CPU_SIMD_F2 = 3 };

CPU_INLINE unsigned CpuSimdPrefix(const TCpuContext* cpu) {
  const std::uint16_t p = cpu->Prefixes;
  if (p & CPU_PFX_OPSIZE) return CPU_SIMD_66;
  if (p & CPU_PFX_REP) return CPU_SIMD_F3;
  if (p & CPU_PFX_REPNE) return CPU_SIMD_F2;
  return CPU_SIMD_NONE;
}

// SSE forms: CR0.EM or a clear CR4.OSFXSR make them undefined; CR0.TS
// gives #NM.
CPU_INLINE TCpuStatus CpuSseCheck(const TCpuContext* cpu) {
  // One test in the common case.
  if (CPU_LIKELY(((cpu->Cr[0] & (CPU_CR0_EM | CPU_CR0_TS)) | (~cpu->Cr[4] & CPU_CR4_OSFXSR)) == 0))
    return CPU_DONE;
  if ((cpu->Cr[0] & CPU_CR0_EM) || !(cpu->Cr[4] & CPU_CR4_OSFXSR)) return CPU_FAULT_UD;
  return CPU_FAULT_NM;
}

// MMX forms: CR0.EM gives #UD, CR0.TS #NM, a pending unmasked x87
// exception #MF.
CPU_INLINE TCpuStatus CpuMmxCheck(const TCpuContext* cpu) {
  if (CPU_UNLIKELY(cpu->Cr[0] & (CPU_CR0_EM | CPU_CR0_TS)))
    return (cpu->Cr[0] & CPU_CR0_EM) ? CPU_FAULT_UD : CPU_FAULT_NM;
  if (CPU_UNLIKELY((cpu->Fsw & ~cpu->Fcw & 0x3F) && (cpu->Cr[0] & CPU_CR0_NE)))
    return CPU_FAULT_MF;
  return CPU_DONE;
}

// Every MMX instruction but EMMS moves the x87 unit into MMX use: TOP
// becomes 0 and every register is tagged valid.
CPU_INLINE void CpuMmxTransition(TCpuContext* cpu) {
  cpu->Fsw = std::uint16_t(cpu->Fsw & ~0x3800);
  cpu->Ftw = 0;
}

// MMn is the significand of physical x87 register n.
std::uint64_t CpuMmxRead(const TCpuContext* cpu, unsigned n);
// Writing MMn stores the value in the register's first 8 bytes; as an
// 80-bit register it reads with sign and exponent all ones.
CPU_INLINE void CpuMmxWrite(TCpuContext* cpu, unsigned n, std::uint64_t v) { CpuFpuSetMmx(cpu, n, v); }

CPU_INLINE std::uint64_t CpuSimdLinear(const TCpuContext* cpu) {
  return cpu->Seg[cpu->Segment].Base + cpu->EffectiveAddress;
}

CPU_INLINE TCpuStatus CpuSimdMisaligned(TCpuContext* cpu) {
  cpu->ErrorCode = 0;
  return CPU_FAULT_GP;
}

// The r/m source of an XMM form: register ModRmRm, or `size` bytes of
// memory (16-byte operands of aligned forms tested first). Bytes beyond
// `size` are zero.
CPU_INLINE TCpuStatus CpuXmmSource(TCpuContext* cpu, TCpuVec128* out, unsigned size,
                                   bool aligned) {
  if (cpu->ModRmRm < 16) {
    *out = cpu->Xmm[cpu->ModRmRm];
    return CPU_DONE;
  }
  if (aligned && size == 16 && (CpuSimdLinear(cpu) & 15)) return CpuSimdMisaligned(cpu);
  out->Q[0] = 0;
  out->Q[1] = 0;
  return CpuReadOperand(cpu, size, out->B);
}

// The element source of a scalar XMM form: the low element of register
// ModRmRm, or sizeof(T) bytes of memory. Read as one element, so that a
// store of the element just before forwards to the read.
template <class T>
CPU_INLINE TCpuStatus CpuXmmScalarSource(TCpuContext* cpu, T* out) {
  if (cpu->ModRmRm < 16) {
    std::memcpy(out, cpu->Xmm[cpu->ModRmRm].B, sizeof(T));
    return CPU_DONE;
  }
  return CpuReadOperand(cpu, sizeof(T), out);
}

// The r/m source of an MMX form: MMX register ModRmRm & 7 or `size` bytes.
CPU_INLINE TCpuStatus CpuMmxSource(TCpuContext* cpu, TCpuVec128* out, unsigned size) {
  out->Q[1] = 0;
  if (cpu->ModRmRm < 16) {
    out->Q[0] = CpuMmxRead(cpu, cpu->ModRmRm & 7);
    return CPU_DONE;
  }
  out->Q[0] = 0;
  return CpuReadOperand(cpu, size, out->B);
}

// Stores a 16-byte XMM value to the memory operand; aligned forms test the
// address first.
CPU_INLINE TCpuStatus CpuXmmStore(TCpuContext* cpu, const void* bytes, unsigned size,
                                  bool aligned) {
  if (aligned && size == 16 && (CpuSimdLinear(cpu) & 15)) return CpuSimdMisaligned(cpu);
  return CpuWriteOperand(cpu, size, bytes);
}

CPU_INLINE TSseEnv CpuSseEnv(const TCpuContext* cpu) { return TSseEnv{cpu->Mxcsr, 0}; }

// Ends a floating-point instruction: the raised flags go into MXCSR. An
// unmasked one gives #XM (#UD while CR4.OSXMMEXCPT is clear) and the
// destination must stay as it was; when a pre-computation exception
// (invalid, denormal, divide by zero) is unmasked, the later flags of the
// instruction are not recorded.
CPU_INLINE TCpuStatus CpuSseFinish(TCpuContext* cpu, const TSseEnv& env) {
  if (CPU_LIKELY(!env.Flags)) return CPU_DONE;
  const std::uint32_t unmasked = env.Flags & ~(cpu->Mxcsr >> 7) & CPU_MXCSR_FLAGS;
  if (CPU_LIKELY(!unmasked)) {
    cpu->Mxcsr |= env.Flags;
    return CPU_DONE;
  }
  const std::uint32_t pre = CPU_MXCSR_IE | CPU_MXCSR_DE | CPU_MXCSR_ZE;
  cpu->Mxcsr |= (unmasked & pre) ? (env.Flags & pre) : env.Flags;
  return (cpu->Cr[4] & CPU_CR4_OSXMMEXCPT) ? CPU_FAULT_XM : CPU_FAULT_UD;
}

// The x87/MMX/SSE state as FXSAVE lays it out (512 bytes), and back. Used
// by FXSAVE/FXRSTOR; `rexw` selects the 64-bit pointer layout, `xmm` how
// many XMM registers are stored (0 for none).
void CpuFxsaveImage(const TCpuContext* cpu, std::uint8_t* image, bool rexw, unsigned xmm,
                    bool mxcsr);
void CpuFxrstorImage(TCpuContext* cpu, const std::uint8_t* image, bool rexw, unsigned xmm,
                     bool mxcsr);
