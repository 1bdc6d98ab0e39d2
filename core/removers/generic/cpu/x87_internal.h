// Shared steps of the x87 handlers (insn_x87.cpp, insn_x87_control.cpp):
// the device and pending-exception checks, operand checks, NaN results and
// memory operand access.
#pragma once

#include <cmath>

#include "cpu/cpu_internal.h"
#include "cpu/x87_state.h"

// Device check (CR0.EM or CR0.TS: #NM) and pending unmasked exception (#MF).
CPU_INLINE TCpuStatus CpuX87Check(const TCpuContext* cpu) {
  if (CPU_UNLIKELY(cpu->Cr[0] & 0xC)) return CPU_FAULT_NM;
  if (CPU_UNLIKELY(cpu->Fsw & ~cpu->Fcw & 0x3F)) return CPU_FAULT_MF;
  return CPU_DONE;
}

// The class of a register's value as the processor sees it: a double
// denormal is an ordinary value of the 80-bit format.
CPU_INLINE unsigned CpuX87Class(std::uint64_t bits) {
  unsigned c = CpuClassifyDouble(bits);
  if ((c & ~CPU_FCLASS_NEGATIVE) == CPU_FCLASS_DENORMAL) c = CPU_FCLASS_NORMAL | (c & 2);
  return c;
}

// The quiet form of a NaN.
CPU_INLINE std::uint64_t CpuQuietNan(std::uint64_t bits) { return bits | (1ULL << 51); }

// The NaN result of an operation with at least one NaN operand: a lone NaN
// (made quiet); of two, a quiet one over a signalling one, else the one with
// the larger significand, and on a tie the positive one.
CPU_INLINE std::uint64_t CpuNanResult(std::uint64_t a, std::uint64_t b) {
  const bool an = CpuIsNanBits(a), bn = CpuIsNanBits(b);
  if (an && bn) {
    const bool aq = (a >> 51) & 1, bq = (b >> 51) & 1;
    if (aq != bq) return CpuQuietNan(aq ? a : b);
    const std::uint64_t fa = a & 0x000FFFFFFFFFFFFFULL, fb = b & 0x000FFFFFFFFFFFFFULL;
    if (fa == fb) return CpuQuietNan((a >> 63) ? b : a);
    return CpuQuietNan(fb > fa ? b : a);
  }
  return CpuQuietNan(an ? a : b);
}

// Operand checks of an operation on a and b (only a when `two` is false):
// 1 (IE) for a stack underflow or a signalling NaN, for a quiet NaN IE when
// `quietIsInvalid` (ordered compares) else 7, otherwise 2 (DE) when a
// memory operand given in `memDenormal` was denormal, else 0.
CPU_INLINE unsigned CpuX87OperandCheck(bool underflow, std::uint64_t a, std::uint64_t b,
                                       bool two, bool quietIsInvalid, bool memDenormal) {
  if (underflow) return CPU_FPX_IE;
  const bool an = CpuIsNanBits(a), bn = two && CpuIsNanBits(b);
  if (CPU_UNLIKELY(an || bn)) {
    if ((an && CpuIsSnanBits(a)) || (bn && CpuIsSnanBits(b))) return CPU_FPX_IE;
    return quietIsInvalid ? CPU_FPX_IE : CPU_FPX_UNDEFINED;
  }
  return memDenormal ? CPU_FPX_DE : CPU_FPX_NONE;
}

// d op s (0 add, 1 mul, 4 d - s, 5 s - d, 6 d / s, 7 s / d) in its common
// case, into *r: false for a NaN result (an invalid case or a NaN operand)
// and for an exact zero under rounding down (FCW `fcw`), which the full
// operation handles.
CPU_INLINE bool CpuX87CommonResult(unsigned op, double d, double s, std::uint16_t fcw, double* r) {
  switch (op) {
    case 0: *r = d + s; break;
    case 1: *r = d * s; break;
    case 4: *r = d - s; break;
    case 5: *r = s - d; break;
    case 6: *r = s != 0 ? d / s : NAN; break;
    default: *r = d != 0 ? s / d : NAN; break;
  }
  return !std::isnan(*r) && (*r != 0 || (fcw & 0x0C00) != 0x0400);
}

// The outcome of comparing a with s (`none`: unordered): ZF, PF and CF
// with OF, SF and AF cleared (`flags`: FCOMI and its kin), else C3, C2
// and C0 with C1 cleared.
CPU_INLINE void CpuX87SetCompareOutcome(TCpuContext* cpu, bool flags, bool none, double a,
                                        double s) {
  if (flags) {
    std::uint64_t f = 0;
    if (none)
      f = CPU_FLAG_ZF | CPU_FLAG_PF | CPU_FLAG_CF;
    else if (a < s)
      f = CPU_FLAG_CF;
    else if (a == s)
      f = CPU_FLAG_ZF;
    cpu->Rflags = (cpu->Rflags & ~(CPU_FLAG_ZF | CPU_FLAG_PF | CPU_FLAG_CF | CPU_FLAG_OF |
                                   CPU_FLAG_SF | CPU_FLAG_AF)) | f;
  } else {
    std::uint16_t cc = 0;
    if (none)
      cc = CPU_FSW_C3 | CPU_FSW_C2 | CPU_FSW_C0;
    else if (a < s)
      cc = CPU_FSW_C0;
    else if (a == s)
      cc = CPU_FSW_C3;
    cpu->Fsw = std::uint16_t((cpu->Fsw & ~CPU_FSW_CC) | cc);
  }
}

// A non-zero v stored as the float f is tiny in the float format and lost
// bits: UE.
CPU_INLINE bool CpuX87FloatStoreUnderflows(double v, float f) {
  return v != 0 && std::fabs(f) < 1.1754943508222875e-38f && double(f) != v;
}

// Linear address of the decoded memory operand (for the page test of a store).
CPU_INLINE bool CpuX87StoreCrossesPage(const TCpuContext* cpu, unsigned size) {
  const std::uint64_t linear = cpu->Seg[cpu->Segment].Base + cpu->EffectiveAddress;
  return ((linear & 0xFFF) + size) > 0x1000;
}

// Writes `size` bytes to the decoded memory operand: the whole range is
// probed first when it crosses a page, so a fault never leaves half a store.
CPU_INLINE TCpuStatus CpuX87Store(TCpuContext* cpu, const void* bytes, unsigned size) {
  if (CPU_UNLIKELY(CpuX87StoreCrossesPage(cpu, size))) {
    const TCpuStatus st =
        CpuProbeWrite(cpu, cpu->Segment, &cpu->EffectiveAddress, 8, size);
    if (st) return st;
  }
  return CpuWriteOperand(cpu, size, bytes);
}

// The status of a completed x87 instruction: the last exception number it
// recorded, or 7 after a quiet NaN, else 0.
CPU_INLINE TCpuStatus CpuX87Done(unsigned k) { return TCpuStatus(k); }

// Control, environment, state-image and function forms (insn_x87_control.cpp),
// called by the escape handlers for the forms they do not compute themselves.
TCpuStatus CpuX87_FLDENV(TCpuContext* cpu);
TCpuStatus CpuX87_FLDCW(TCpuContext* cpu);
TCpuStatus CpuX87_FNSTENV(TCpuContext* cpu);
TCpuStatus CpuX87_FNSTCW(TCpuContext* cpu);
TCpuStatus CpuX87_FRSTOR(TCpuContext* cpu);
TCpuStatus CpuX87_FNSAVE(TCpuContext* cpu);
TCpuStatus CpuX87_FNSTSW_Mem(TCpuContext* cpu);
TCpuStatus CpuX87_FNSTSW_AX(TCpuContext* cpu);
TCpuStatus CpuX87_DB_Control(TCpuContext* cpu, unsigned rm);   // DB E0-E7
TCpuStatus CpuX87_Constant(TCpuContext* cpu, unsigned rm);      // D9 E8-EF
TCpuStatus CpuX87_Function(TCpuContext* cpu, unsigned modrm);   // D9 F0-FF
