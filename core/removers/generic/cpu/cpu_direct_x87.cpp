// Direct handlers of the x87 forms (D8 to DF) 32-bit compiled code runs
// most: FLD, FST and FSTP of a double or a float in memory, FILD of a
// 32-bit integer, the arithmetic with a double, a float or a 32-bit integer
// in memory, between ST(0) and ST(i) and with a pop (FADDP ...), FLD ST(i),
// FXCH and FSTP ST(i), the compares and FNSTSW AX. Each runs the ordinary
// handler's common case (insn_x87.cpp) and declines the rest: a lazy FPU
// switch or a pending unmasked exception, an empty or full stack, a NaN, a
// denormal, an exact zero under rounding down. What they share with the
// other direct handlers, and what a direct handler is:
// cpu_direct_internal.h, cpu_block.h.
#include <cmath>
#include <cstdint>

#include "cpu/cpu_block.h"
#include "cpu/cpu_direct_internal.h"
#include "cpu/cpu_internal.h"
#include "cpu/x87_internal.h"

namespace {

// No #NM (CR0.EM or CR0.TS) and no pending unmasked exception (#MF).
CPU_INLINE bool X87Ready(const TCpuContext* cpu) {
  return !(cpu->Cr[0] & 0xC) && !(cpu->Fsw & ~cpu->Fcw & 0x3F);
}

// What every completed form leaves first: C1 clear, and the pointers as
// the ordinary handler notes them, the opcode from the entry's bytes (the
// context's are not written before a direct step).
template <int MC, bool ClearC1 = true>
CPU_INLINE void X87Commit(TCpuContext* cpu, const TCpuBlockInsn* e, bool memory,
                          std::uint64_t ea) {
  if (ClearC1) cpu->Fsw &= std::uint16_t(~CPU_FSW_C1);
  CpuNoteFpuPointers(cpu, e->Bytes, e->Head[2] /* PrefixCount */,
                     memory ? CPU_FPTR_DATA | CPU_FPTR_OPCODE : CPU_FPTR_OPCODE,
                     e->Head[kInsnSegment], ea, MC == 2 ? ~0ULL : 0xFFFFFFFFULL);
}

// The ordinary handler's common case of d op s (CpuX87CommonResult), the
// operation known when the form is chosen.
template <int Op>
CPU_INLINE bool X87Compute(const TCpuContext* cpu, double d, double s, double* r) {
  return CpuX87CommonResult(Op, d, s, cpu->Fcw, r);
}

// Physical register n = the result r: no raw image, its tag from the value.
CPU_INLINE void X87SetResult(TCpuContext* cpu, unsigned n, double r) {
  const std::uint64_t bits = CpuDoubleBits(r);
  cpu->Fpr[n].Q[0] = bits;
  cpu->FpuRawValid[n] = CPU_FRAW_NONE;
  CpuSetFpuTag(cpu, n, CpuGetFpuTag(bits));
}

// FST m64real (DD /2) and FSTP m64real (DD /3).
template <int MC, bool Pop>
TCpuStatus FstM64(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if (!X87Ready(cpu)) return kDeclined;
  const unsigned top = CpuFpuTop(cpu);
  if (CpuFpuTagOf(cpu, top) == CPU_FTAG_EMPTY) return kDeclined;
  std::uint64_t out;
  if (cpu->FpuRawValid[top] == CPU_FRAW_M64REAL) {
    out = cpu->FpuRaw[top].Q[0];
  } else {
    out = cpu->Fpr[top].Q[0];
    if (CpuIsSnanBits(out)) return kDeclined;
  }
  const TCpuStatus st = WriteOperand<MC, std::uint64_t>(cpu, e, out);
  if (st == kDeclined) return kDeclined;
  X87Commit<MC>(cpu, e, true, cpu->EffectiveAddress);
  if (Pop) CpuPopFpu(cpu);
  return st;
}

// The memory operands of the x87 forms: a double, a float, a 32-bit
// integer.
enum TX87Memory { kX87Double, kX87Float, kX87Int32 };

// The operand at `p` as a double, or false where the ordinary handler must
// run: a denormal or a signalling NaN real (the NaN's result would decline
// too, but it is refused before the host computes with it).
template <TX87Memory M>
CPU_INLINE bool X87MemoryValue(const std::uint8_t* p, double* s) {
  if constexpr (M == kX87Double) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    const unsigned c = CpuClassifyDouble(v) & ~CPU_FCLASS_NEGATIVE;
    if (c == CPU_FCLASS_DENORMAL || c == CPU_FCLASS_SNAN) return false;
    *s = CpuBitsDouble(v);
  } else if constexpr (M == kX87Float) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    const unsigned c = CpuClassifyFloat(v) & ~CPU_FCLASS_NEGATIVE;
    if (c == CPU_FCLASS_DENORMAL || c == CPU_FCLASS_SNAN) return false;
    *s = double(std::bit_cast<float>(v));
  } else {
    std::int32_t v;
    std::memcpy(&v, p, 4);
    *s = double(v);
  }
  return true;
}

constexpr unsigned X87MemorySize(TX87Memory m) { return m == kX87Double ? 8 : 4; }

// A memory operand an x87 form reads: its host bytes, addresses and page.
struct TX87Operand {
  std::uint8_t* Host;
  std::uint64_t Ea, Linear;
  const TCpuDirectPage* Page;
};

// The unit ready and the entry's memory operand of `size` bytes served by
// a direct page: false, the form declines.
template <int MC>
CPU_INLINE bool X87ReadyOperand(TCpuContext* cpu, const TCpuBlockInsn* e, unsigned size,
                                TX87Operand* o) {
  if (!X87Ready(cpu)) return false;
  o->Host = OperandHost<MC>(cpu, e, size, false, &o->Ea, &o->Linear, &o->Page);
  return o->Host != nullptr;
}

// What a completed form leaves for the operand it read, and X87Commit's.
template <int MC>
CPU_INLINE void X87CommitRead(TCpuContext* cpu, const TCpuBlockInsn* e, const TX87Operand& o,
                              unsigned size) {
  cpu->EffectiveAddress = o.Ea;
  NoteRead(cpu, o.Linear, size, o.Host, o.Page);
  X87Commit<MC>(cpu, e, true, o.Ea);
}

// ST(0) = ST(0) op memory: a double (DC), a float (D8) or a 32-bit integer
// (DA), ModRM.reg 0, 1 and 4 to 7.
template <int MC, int Op, TX87Memory M>
TCpuStatus X87ArithMem(TCpuContext* cpu, const TCpuBlockInsn* e) {
  constexpr unsigned kSize = X87MemorySize(M);
  TX87Operand o;
  if (!X87ReadyOperand<MC>(cpu, e, kSize, &o)) return kDeclined;
  const unsigned top = CpuFpuTop(cpu);
  double s, r;
  if (CpuFpuTagOf(cpu, top) == CPU_FTAG_EMPTY || !X87MemoryValue<M>(o.Host, &s) ||
      !X87Compute<Op>(cpu, cpu->Fpr[top].Dbl[0], s, &r))
    return kDeclined;
  X87CommitRead<MC>(cpu, e, o, kSize);
  X87SetResult(cpu, top, r);
  return CPU_DONE;
}

// FLD m64real (DD /0), FLD m32real (D9 /0) and FILD m32int (DB /0): the
// value pushed with the operand's bytes as its raw image.
template <int MC, TX87Memory M>
TCpuStatus FldMem(TCpuContext* cpu, const TCpuBlockInsn* e) {
  constexpr unsigned kSize = X87MemorySize(M);
  TX87Operand o;
  if (!X87ReadyOperand<MC>(cpu, e, kSize, &o)) return kDeclined;
  const unsigned n = (CpuFpuTop(cpu) - 1) & 7;
  double v;
  if (CpuFpuTagOf(cpu, n) != CPU_FTAG_EMPTY || !X87MemoryValue<M>(o.Host, &v)) return kDeclined;
  std::uint64_t raw = 0;
  std::memcpy(&raw, o.Host, kSize);
  X87CommitRead<MC>(cpu, e, o, kSize);
  const std::uint64_t bits = CpuDoubleBits(v);
  cpu->Fpr[n].Q[0] = bits;
  cpu->FpuRawValid[n] = M == kX87Double  ? CPU_FRAW_M64REAL
                        : M == kX87Float ? CPU_FRAW_M32REAL
                                         : CPU_FRAW_M32INT;
  cpu->FpuRaw[n].Q[0] = raw;
  cpu->FpuRaw[n].Q[1] = 0;
  CpuSetFpuTop(cpu, n);
  CpuSetFpuTag(cpu, n, CpuGetFpuTag(bits));
  return CPU_DONE;
}

// FST m32real (D9 /2) and FSTP m32real (D9 /3): ST(0) rounded to a float
// by the host, as the ordinary handler rounds it; a NaN, and a result tiny
// in the float format that lost bits (UE), decline.
template <int MC, bool Pop>
TCpuStatus FstM32(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if (!X87Ready(cpu)) return kDeclined;
  const unsigned top = CpuFpuTop(cpu);
  if (CpuFpuTagOf(cpu, top) == CPU_FTAG_EMPTY) return kDeclined;
  std::uint32_t out;
  if (cpu->FpuRawValid[top] == CPU_FRAW_M32REAL) {
    std::memcpy(&out, cpu->FpuRaw[top].B, 4);
  } else {
    const double v = cpu->Fpr[top].Dbl[0];
    if (std::isnan(v)) return kDeclined;
    const float f = float(v);
    if (CpuX87FloatStoreUnderflows(v, f)) return kDeclined;
    out = std::bit_cast<std::uint32_t>(f);
  }
  const TCpuStatus st = WriteOperand<MC, std::uint32_t>(cpu, e, out);
  if (st == kDeclined) return kDeclined;
  X87Commit<MC>(cpu, e, true, cpu->EffectiveAddress);
  if (Pop) CpuPopFpu(cpu);
  return st;
}

// Between registers: ST(0) = ST(0) op ST(i) (D8, ToTop), else ST(i) =
// ST(i) op ST(0) (DC, and with a pop DE; Op is already the reversed one).
template <int MC, int Op, bool ToTop, bool Pop>
TCpuStatus X87ArithReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if (!X87Ready(cpu)) return kDeclined;
  const unsigned top = CpuFpuTop(cpu);
  const unsigned other = (top + (Rm(e) & 7)) & 7;
  const unsigned dn = ToTop ? top : other, sn = ToTop ? other : top;
  double r;
  if (CpuFpuTagOf(cpu, dn) == CPU_FTAG_EMPTY || CpuFpuTagOf(cpu, sn) == CPU_FTAG_EMPTY ||
      !X87Compute<Op>(cpu, cpu->Fpr[dn].Dbl[0], cpu->Fpr[sn].Dbl[0], &r))
    return kDeclined;
  X87Commit<MC>(cpu, e, false, 0);
  X87SetResult(cpu, dn, r);
  if (Pop) CpuPopFpu(cpu);
  cpu->EffectiveAddress = 0;
  return CPU_DONE;
}

// FSTP ST(i) (DD D8+i): the copy keeps ST(0)'s raw image.
template <int MC>
TCpuStatus FstpReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if (!X87Ready(cpu)) return kDeclined;
  const unsigned top = CpuFpuTop(cpu);
  if (CpuFpuTagOf(cpu, top) == CPU_FTAG_EMPTY) return kDeclined;
  const unsigned n = (top + (Rm(e) & 7)) & 7;
  X87Commit<MC>(cpu, e, false, 0);
  const std::uint64_t v = cpu->Fpr[top].Q[0];
  cpu->Fpr[n].Q[0] = v;
  CpuSetFpuTag(cpu, n, CpuGetFpuTag(v));
  cpu->FpuRaw[n] = cpu->FpuRaw[top];
  cpu->FpuRawValid[n] = cpu->FpuRawValid[top];
  CpuPopFpu(cpu);
  cpu->EffectiveAddress = 0;
  return CPU_DONE;
}

// FLD ST(i) (D9 C0+i): the copy keeps ST(i)'s raw image.
template <int MC>
TCpuStatus FldReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if (!X87Ready(cpu)) return kDeclined;
  const unsigned top = CpuFpuTop(cpu);
  const unsigned from = (top + (Rm(e) & 7)) & 7, n = (top - 1) & 7;
  if (CpuFpuTagOf(cpu, from) == CPU_FTAG_EMPTY || CpuFpuTagOf(cpu, n) != CPU_FTAG_EMPTY)
    return kDeclined;
  X87Commit<MC>(cpu, e, false, 0);
  const std::uint64_t v = cpu->Fpr[from].Q[0];
  const std::uint8_t kind = cpu->FpuRawValid[from];
  cpu->Fpr[n].Q[0] = v;
  cpu->FpuRawValid[n] = kind;
  if (kind != CPU_FRAW_NONE) cpu->FpuRaw[n] = cpu->FpuRaw[from];
  CpuSetFpuTop(cpu, n);
  CpuSetFpuTag(cpu, n, CpuGetFpuTag(v));
  cpu->EffectiveAddress = 0;
  return CPU_DONE;
}

// FXCH ST(i) (D9 C8+i): the values move with their raw images and tags.
template <int MC>
TCpuStatus Fxch(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if (!X87Ready(cpu)) return kDeclined;
  const unsigned top = CpuFpuTop(cpu);
  const unsigned n = (top + (Rm(e) & 7)) & 7;
  const unsigned t0 = CpuFpuTagOf(cpu, top), ti = CpuFpuTagOf(cpu, n);
  if (t0 == CPU_FTAG_EMPTY || ti == CPU_FTAG_EMPTY) return kDeclined;
  X87Commit<MC>(cpu, e, false, 0);
  std::swap(cpu->Fpr[top], cpu->Fpr[n]);
  std::swap(cpu->FpuRaw[top], cpu->FpuRaw[n]);
  std::swap(cpu->FpuRawValid[top], cpu->FpuRawValid[n]);
  CpuSetFpuTag(cpu, top, ti);
  CpuSetFpuTag(cpu, n, t0);
  cpu->EffectiveAddress = 0;
  return CPU_DONE;
}

// FCOM and FCOMP with a double or a float in memory (DC /2, /3; D8 /2, /3).
template <int MC, TX87Memory M, unsigned Pops>
TCpuStatus X87CompareMem(TCpuContext* cpu, const TCpuBlockInsn* e) {
  constexpr unsigned kSize = X87MemorySize(M);
  TX87Operand o;
  if (!X87ReadyOperand<MC>(cpu, e, kSize, &o)) return kDeclined;
  const unsigned top = CpuFpuTop(cpu);
  double s;
  if (CpuFpuTagOf(cpu, top) == CPU_FTAG_EMPTY || !X87MemoryValue<M>(o.Host, &s) || std::isnan(s) ||
      std::isnan(cpu->Fpr[top].Dbl[0]))
    return kDeclined;
  X87CommitRead<MC>(cpu, e, o, kSize);
  CpuX87SetCompareOutcome(cpu, false, false, cpu->Fpr[top].Dbl[0], s);
  for (unsigned i = 0; i < Pops; ++i) CpuPopFpu(cpu);
  return CPU_DONE;
}

// The compares of ST(0) with ST(i) (ST(1) where ModRM names none: FCOMPP,
// FUCOMPP), ordered or not alike once neither is a NaN: FCOM, FCOMP, FUCOM,
// FUCOMP, FCOMPP, FUCOMPP, and with Flags FCOMI, FUCOMI, FCOMIP, FUCOMIP.
// Only the flag forms keep C1.
template <int MC, bool Flags, unsigned Pops, bool FromModRm = true>
TCpuStatus X87CompareReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if (!X87Ready(cpu)) return kDeclined;
  const unsigned top = CpuFpuTop(cpu);
  const unsigned n = (top + (FromModRm ? (Rm(e) & 7) : 1)) & 7;
  if (CpuFpuTagOf(cpu, top) == CPU_FTAG_EMPTY || CpuFpuTagOf(cpu, n) == CPU_FTAG_EMPTY ||
      std::isnan(cpu->Fpr[top].Dbl[0]) || std::isnan(cpu->Fpr[n].Dbl[0]))
    return kDeclined;
  X87Commit<MC, !Flags>(cpu, e, false, 0);
  CpuX87SetCompareOutcome(cpu, Flags, false, cpu->Fpr[top].Dbl[0], cpu->Fpr[n].Dbl[0]);
  for (unsigned i = 0; i < Pops; ++i) CpuPopFpu(cpu);
  cpu->EffectiveAddress = 0;
  return CPU_DONE;
}

// FNSTSW AX (DF E0): no wait, so no pending-exception check.
TCpuStatus FnstswAx(TCpuContext* cpu, const TCpuBlockInsn*) {
  if (cpu->Cr[0] & 0xC) return kDeclined;
  cpu->Gpr[CPU_RAX] = (cpu->Gpr[CPU_RAX] & ~0xFFFFULL) | cpu->Fsw;
  cpu->EffectiveAddress = 0;
  return CPU_DONE;
}

// The arithmetic rows by ModRM.reg (2 and 3 are the compares).
template <int MC, TX87Memory M>
constexpr TCpuDirectHandler kX87ArithMem[8] = {
    X87ArithMem<MC, 0, M>, X87ArithMem<MC, 1, M>, nullptr, nullptr,
    X87ArithMem<MC, 4, M>, X87ArithMem<MC, 5, M>, X87ArithMem<MC, 6, M>, X87ArithMem<MC, 7, M>};
template <int MC, bool ToTop, bool Pop>
constexpr TCpuDirectHandler kX87ArithReg[8] = {
    // DC and DE swap the operand order of the subtractions and divisions
    // (op 4 with 5, 6 with 7), as the ordinary handler does.
    X87ArithReg<MC, 0, ToTop, Pop>, X87ArithReg<MC, 1, ToTop, Pop>, nullptr, nullptr,
    X87ArithReg<MC, ToTop ? 4 : 5, ToTop, Pop>, X87ArithReg<MC, ToTop ? 5 : 4, ToTop, Pop>,
    X87ArithReg<MC, ToTop ? 6 : 7, ToTop, Pop>, X87ArithReg<MC, ToTop ? 7 : 6, ToTop, Pop>};

// The compare forms among the escapes' rows, or null.
template <int MC>
TCpuDirectHandler ChooseX87Compare(unsigned index, unsigned reg, unsigned rm, bool memory) {
  if (memory) {
    if (index == 0xDC && (reg == 2 || reg == 3))
      return reg == 2 ? X87CompareMem<MC, kX87Double, 0> : X87CompareMem<MC, kX87Double, 1>;
    if (index == 0xD8 && (reg == 2 || reg == 3))
      return reg == 2 ? X87CompareMem<MC, kX87Float, 0> : X87CompareMem<MC, kX87Float, 1>;
    return nullptr;
  }
  switch (index) {
    case 0xD8:  // FCOM, FCOMP ST(i)
      return reg == 2   ? X87CompareReg<MC, false, 0>
             : reg == 3 ? X87CompareReg<MC, false, 1>
                        : nullptr;
    case 0xDD:  // FUCOM, FUCOMP ST(i)
      return reg == 4   ? X87CompareReg<MC, false, 0>
             : reg == 5 ? X87CompareReg<MC, false, 1>
                        : nullptr;
    case 0xDE:  // FCOMP ST(i) (the alias row), FCOMPP
      if (reg == 2) return X87CompareReg<MC, false, 1>;
      return reg == 3 && rm == 1 ? X87CompareReg<MC, false, 2, false> : nullptr;
    case 0xDA:  // FUCOMPP
      return reg == 5 && rm == 1 ? X87CompareReg<MC, false, 2, false> : nullptr;
    case 0xDB:  // FUCOMI, FCOMI
      return reg == 5 || reg == 6 ? X87CompareReg<MC, true, 0> : nullptr;
    case 0xDF:  // FUCOMIP, FCOMIP, FNSTSW AX
      if (reg == 5 || reg == 6) return X87CompareReg<MC, true, 1>;
      return reg == 4 && rm == 0 ? FnstswAx : nullptr;
    default: return nullptr;
  }
}

}  // namespace

template <int MC>
TCpuDirectHandler CpuChooseDirectX87(const TCpuContext* cpu, unsigned index) {
  const unsigned reg = cpu->ModRmReg & 7;
  const bool memory = cpu->ModRmRm == 16;
  if (const TCpuDirectHandler h = ChooseX87Compare<MC>(index, reg, cpu->ModRmRm & 7, memory))
    return h;
  switch (index) {
    case 0xD8:
      return memory ? kX87ArithMem<MC, kX87Float>[reg] : kX87ArithReg<MC, true, false>[reg];
    case 0xD9:
      if (!memory) return reg == 0 ? FldReg<MC> : reg == 1 ? Fxch<MC> : nullptr;
      return reg == 0   ? FldMem<MC, kX87Float>
             : reg == 2 ? FstM32<MC, false>
             : reg == 3 ? FstM32<MC, true>
                        : nullptr;
    case 0xDA: return memory ? kX87ArithMem<MC, kX87Int32>[reg] : nullptr;
    case 0xDB: return memory && reg == 0 ? FldMem<MC, kX87Int32> : nullptr;
    case 0xDC:
      return memory ? kX87ArithMem<MC, kX87Double>[reg] : kX87ArithReg<MC, false, false>[reg];
    case 0xDE: return memory ? nullptr : kX87ArithReg<MC, false, true>[reg];
    case 0xDD:
      if (!memory) return reg == 3 ? FstpReg<MC> : nullptr;
      return reg == 0   ? FldMem<MC, kX87Double>
             : reg == 2 ? FstM64<MC, false>
             : reg == 3 ? FstM64<MC, true>
                        : nullptr;
    default: return nullptr;
  }
}

template TCpuDirectHandler CpuChooseDirectX87<1>(const TCpuContext*, unsigned);
template TCpuDirectHandler CpuChooseDirectX87<2>(const TCpuContext*, unsigned);
