// Direct handlers: the forms compiled 32- and 64-bit code runs most
// (moves, ALU operations on registers, immediates and loaded operands, the
// ALU operations, INC, DEC, shifts and rotates that write a memory operand
// back, LEA, INC/DEC, TEST with an immediate, NOT and NEG, IMUL, shifts of
// a register, MOVZX/MOVSX/MOVSXD, CMOVcc and SETcc, byte moves and
// comparisons, near branches, calls and returns, PUSH/POP of a register,
// the scalar double moves, arithmetic and truncation of SSE2, the common
// x87 loads, stores and arithmetic: cpu_direct_sse.cpp and
// cpu_direct_x87.cpp), run from the decoded entry of a kept
// block. Each takes the operands from the entry and reaches memory only
// through a direct page; whatever else the instruction meets (a segment,
// limit or canonical fault, alignment checking, a page the data callbacks
// must serve, branch tracing, a stack of another size) it declines before
// changing anything, and the ordinary handler runs it. The side effects of
// a completed direct step are exactly the ordinary handler's: registers,
// flags, the x87 unit, memory, RIP, the access log (LogBits and the log
// addresses), the last-read fields and EffectiveAddress.
#include <bit>
#include <type_traits>
#include <utility>

#include "cpu/cpu_block.h"
#include "cpu/cpu_direct_internal.h"
#include "cpu/cpu_handlers.h"
#include "cpu/cpu_internal.h"
#include "cpu/cpu_sse_host.h"

namespace {

// The register an opcode row names in its low three bits (B8+r, 50+r, 58+r).
CPU_INLINE unsigned OpcodeReg(const TCpuBlockInsn* e) {
  return (e->OpcodeIndex & 7) | ((CpuEntryPrefixes(e) & CPU_PFX_REX_B) ? 8 : 0);
}

// ---- moves ---------------------------------------------------------------

// MOV r, r/m and MOV r/m, r between registers.
template <class T, bool ToReg>
TCpuStatus MovRegReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const unsigned dst = ToReg ? Reg(e) : Rm(e), src = ToReg ? Rm(e) : Reg(e);
  CpuSetReg<T>(cpu, dst, CpuGetReg<T>(cpu, src));
  cpu->EffectiveAddress = 0;
  return CPU_DONE;
}

template <int MC, class T>
TCpuStatus MovLoad(TCpuContext* cpu, const TCpuBlockInsn* e) {
  T v;
  if (!ReadOperand<MC, T>(cpu, e, &v)) return kDeclined;
  CpuSetReg<T>(cpu, Reg(e), v);
  return CPU_DONE;
}

template <int MC, class T>
TCpuStatus MovStore(TCpuContext* cpu, const TCpuBlockInsn* e) {
  return WriteOperand<MC, T>(cpu, e, CpuGetReg<T>(cpu, Reg(e)));
}

// MOV r, imm (B8+r): 32 bits zero-extended, or 64 with REX.W.
template <class T>
TCpuStatus MovRegImm(TCpuContext* cpu, const TCpuBlockInsn* e) {
  cpu->Gpr[OpcodeReg(e)] = T(e->Immediate);
  return CPU_DONE;
}

// MOV r/m, imm32 (C7 /0) on a register: sign-extended with REX.W.
template <class T>
TCpuStatus MovRmImm(TCpuContext* cpu, const TCpuBlockInsn* e) {
  cpu->Gpr[Rm(e)] = T(std::int64_t(std::int32_t(std::uint32_t(e->Immediate))));
  cpu->EffectiveAddress = 0;
  return CPU_DONE;
}

template <int MC, class T>
TCpuStatus Lea(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const std::uint64_t ea = Address<MC>(cpu, e);
  cpu->EffectiveAddress = ea;
  CpuSetReg<T>(cpu, Reg(e), T(ea));
  return CPU_DONE;
}

// ---- arithmetic ------------------------------------------------------------

// d OP s between registers: the destination is ModRM.reg with ToReg, else
// ModRM.rm. Store: the result is kept (not for CMP, nor for TEST, the flags
// of an AND alone).
template <int Op, class T, bool ToReg, bool Store = Op != 7>
TCpuStatus AluRegReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const unsigned dst = ToReg ? Reg(e) : Rm(e), src = ToReg ? Rm(e) : Reg(e);
  const T r = CpuAluOp<Op, T>(cpu, CpuGetReg<T>(cpu, dst), CpuGetReg<T>(cpu, src));
  if (Store) CpuSetReg<T>(cpu, dst, r);
  cpu->EffectiveAddress = 0;
  return CPU_DONE;
}

// r OP [m] (the GvEv rows).
template <int MC, int Op, class T>
TCpuStatus AluRegMem(TCpuContext* cpu, const TCpuBlockInsn* e) {
  T s;
  if (!ReadOperand<MC, T>(cpu, e, &s)) return kDeclined;
  const unsigned reg = Reg(e);
  const T r = CpuAluOp<Op, T>(cpu, CpuGetReg<T>(cpu, reg), s);
  if (Op != 7) CpuSetReg<T>(cpu, reg, r);
  return CPU_DONE;
}

// r/m OP imm (group 1, and TEST of group 3 without Store) on a register.
template <int Op, class T, bool Store = Op != 7>
TCpuStatus AluRegImm(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const unsigned rm = Rm(e);
  const T r = CpuAluOp<Op, T>(cpu, CpuGetReg<T>(cpu, rm), T(e->Immediate));
  if (Store) CpuSetReg<T>(cpu, rm, r);
  cpu->EffectiveAddress = 0;
  return CPU_DONE;
}

// Comparisons of a memory operand, which only read it: CMP [m], r and
// TEST [m], r (FromReg), CMP [m], imm.
template <int MC, int Op, class T, bool FromReg>
TCpuStatus CompareMem(TCpuContext* cpu, const TCpuBlockInsn* e) {
  T d;
  if (!ReadOperand<MC, T>(cpu, e, &d)) return kDeclined;
  CpuAluOp<Op, T>(cpu, d, FromReg ? CpuGetReg<T>(cpu, Reg(e)) : T(e->Immediate));
  return CPU_DONE;
}

// NOT (no flags) and NEG (the flags of 0 - d) of group 3.
template <bool Neg, class T>
CPU_INLINE T NotNeg(TCpuContext* cpu, T d) {
  if constexpr (Neg)
    return CpuAluOp<5, T>(cpu, T(0), d);
  else
    return T(~d);
}

// The register operand (ModRM.rm) replaced by `compute` of it.
template <class T, class F>
CPU_INLINE TCpuStatus ModifyRegister(TCpuContext* cpu, const TCpuBlockInsn* e, F compute) {
  const unsigned rm = Rm(e);
  CpuSetReg<T>(cpu, rm, compute(CpuGetReg<T>(cpu, rm)));
  cpu->EffectiveAddress = 0;
  return CPU_DONE;
}

template <bool Neg, class T>
TCpuStatus NotNegReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  return ModifyRegister<T>(cpu, e, [cpu](T d) { return NotNeg<Neg, T>(cpu, d); });
}

template <bool Dec, class T>
TCpuStatus IncDecReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  return ModifyRegister<T>(cpu, e, [cpu](T d) { return CpuAluIncDec<Dec, T>(cpu, d); });
}

// rAX (AL) OP imm: the ALU rows' eAX,Iz forms, CMP AL, Ib, and with Store
// clear TEST rAX, imm.
template <int Op, class T, bool Store = Op != 7>
TCpuStatus AluAccImm(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const T r = CpuAluOp<Op, T>(cpu, CpuGetReg<T>(cpu, CPU_RAX), T(e->Immediate));
  if (Store) CpuSetReg<T>(cpu, CPU_RAX, r);
  return CPU_DONE;
}

// Writes the byte r/m operand (a byte register as ByteReg names it, or
// memory): CPU_DONE, or declined with nothing changed.
template <int MC>
CPU_INLINE TCpuStatus WriteRmByte(TCpuContext* cpu, const TCpuBlockInsn* e, std::uint8_t v) {
  if (Rm(e) < 16) {
    *ByteReg(cpu, e, Rm(e)) = v;
    cpu->EffectiveAddress = 0;
    return CPU_DONE;
  }
  return WriteOperand<MC, std::uint8_t>(cpu, e, v);
}

// Byte moves (88, 8A, C6 /0) and comparisons (38, 3A, 80 /7, 84, 3C).
template <int MC, bool ToReg>
TCpuStatus MovByte(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if constexpr (ToReg) {
    std::uint8_t v;
    if (!ReadRm<MC, std::uint8_t>(cpu, e, &v)) return kDeclined;
    *ByteReg(cpu, e, Reg(e)) = v;
    return CPU_DONE;
  } else {
    return WriteRmByte<MC>(cpu, e, *ByteReg(cpu, e, Reg(e)));
  }
}

template <int MC>
TCpuStatus MovByteImm(TCpuContext* cpu, const TCpuBlockInsn* e) {
  return WriteRmByte<MC>(cpu, e, std::uint8_t(e->Immediate));
}

// Op (CMP or TEST) of the byte r/m operand with ModRM.reg (FromReg) or the
// immediate; Swap: the register is the left operand (3A).
template <int MC, int Op, bool FromReg, bool Swap>
TCpuStatus CompareByte(TCpuContext* cpu, const TCpuBlockInsn* e) {
  std::uint8_t m;
  if (!ReadRm<MC, std::uint8_t>(cpu, e, &m)) return kDeclined;
  const std::uint8_t other = FromReg ? *ByteReg(cpu, e, Reg(e)) : std::uint8_t(e->Immediate);
  if (Swap)
    CpuAluOp<Op, std::uint8_t>(cpu, other, m);
  else
    CpuAluOp<Op, std::uint8_t>(cpu, m, other);
  return CPU_DONE;
}

// ---- read-modify-write of memory ---------------------------------------------

// The memory operand of a read-modify-write is read as the ordinary
// handler reads it for the write and written back (CpuWriteBack): through
// a writable segment, from a page a direct page serves for reads, which is
// writable and takes the write back straight to the bytes read (neither
// shared nor kept code), or is a watched code page the processor may store
// into itself (CodeStorePage). (No write breakpoint can be armed: kept
// blocks do not run then.) Otherwise the step is declined with nothing
// changed. The read leaves EffectiveAddress, the read log and the
// last-read fields as the ordinary read does.

// A read-modify-write's read of the operand at host `p` (noted as a read
// of `linear`, at effective address `ea`) and Op::Apply of it (which sets
// the flags): the value to write back.
template <class T, class Op>
CPU_INLINE T ReadAndApply(TCpuContext* cpu, const TCpuBlockInsn* e, const TCpuDirectPage* d, std::uint64_t ea,
                          std::uint64_t linear, std::uint8_t* p) {
  cpu->EffectiveAddress = ea;
  NoteRead(cpu, linear, sizeof(T), p, d);
  T v;
  std::memcpy(&v, p, sizeof(T));
  return Op::Apply(cpu, e, v);
}

// ModifyMemory of an operand in a watched code page, out of the plain
// write back's way: `d` is the direct page that serves the read of the
// operand (effective address `ea`, linear address `linear`) on a writable
// page that does not take the plain write back. The write back is the
// ordinary store's (no write log: LogWrite is off) and moves the page's
// version on.
template <int MC, class T, class Op>
CPU_OUT_OF_LINE TCpuStatus ModifyCodeMemory(TCpuContext* cpu, const TCpuBlockInsn* e,
                                            const TCpuDirectPage* d, std::uint64_t ea,
                                            std::uint64_t linear) {
  // CodeStorePage's test, on the slot already found.
  std::uint64_t* const word = d->CodeVersion;
  if (!word || *d->Host != d->CodeHost || cpu->LogWrite) return kDeclined;
  std::uint8_t* p = CpuDirectHost(d, linear);
  const T r = ReadAndApply<T, Op>(cpu, e, d, ea, linear, p);
  std::memcpy(p, &r, sizeof(T));
  CpuNoteCodeStore(cpu, word, cpu->CodeVersionCounter, p, sizeof(T));
  return kCpuDirectCodeStored;
}

// The memory operand replaced by Op::Apply(cpu, e, d) of it (which sets
// the flags), written back.
template <int MC, class T, class Op>
CPU_INLINE TCpuStatus ModifyMemory(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const std::uint64_t ea = Address<MC>(cpu, e);
  std::uint64_t linear;
  if (!Linear<MC>(cpu, e->Head[kInsnSegment], ea, sizeof(T), true, &linear)) return kDeclined;
  const TCpuDirectPage* d = CpuDirectAccess(cpu, linear, sizeof(T), false);
  if (!d) return kDeclined;
  const std::uint32_t state = *d->State;
  if (!(state & CPU_PAGE_STATE_WRITABLE)) return kDeclined;
  if (CPU_UNLIKELY(!CpuPageTakesWriteBack(state)))
    return ModifyCodeMemory<MC, T, Op>(cpu, e, d, ea, linear);
  std::uint8_t* p = CpuDirectHost(d, linear);
  const T r = ReadAndApply<T, Op>(cpu, e, d, ea, linear, p);
  CpuWriteBackHost(cpu, p, cpu->LastReadPageFlags, &r, sizeof(T));
  return CPU_DONE;
}

// d OP= s on the memory operand (ADD to XOR; CMP only reads), s the
// register ModRM.reg names (FromReg) or the immediate.
template <int Op, class T, bool FromReg>
struct TAluMemOp {
  static_assert(Op != 7);
  static CPU_INLINE T Apply(TCpuContext* cpu, const TCpuBlockInsn* e, T d) {
    T s;
    if constexpr (!FromReg)
      s = T(e->Immediate);
    else if constexpr (sizeof(T) == 1)
      s = *ByteReg(cpu, e, Reg(e));
    else
      s = CpuGetReg<T>(cpu, Reg(e));
    return CpuAluOp<Op, T>(cpu, d, s);
  }
};

// OP [m], r (the EvGv rows) and OP [m], r8 (the EbGb rows).
template <int MC, int Op, class T>
TCpuStatus AluMemReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  return ModifyMemory<MC, T, TAluMemOp<Op, T, true>>(cpu, e);
}

// OP [m], imm (group 1: 80, 81, 83; the immediate sign-extended).
template <int MC, int Op, class T>
TCpuStatus AluMemImm(TCpuContext* cpu, const TCpuBlockInsn* e) {
  return ModifyMemory<MC, T, TAluMemOp<Op, T, false>>(cpu, e);
}

// INC and DEC of the memory operand (FE, FF /0 and /1).
template <bool Dec, class T>
struct TIncDecOp {
  static CPU_INLINE T Apply(TCpuContext* cpu, const TCpuBlockInsn*, T d) {
    return CpuAluIncDec<Dec, T>(cpu, d);
  }
};
template <int MC, bool Dec, class T>
TCpuStatus IncDecMem(TCpuContext* cpu, const TCpuBlockInsn* e) {
  return ModifyMemory<MC, T, TIncDecOp<Dec, T>>(cpu, e);
}

// NOT and NEG of the memory operand (F6, F7 /2 and /3).
template <bool Neg, class T>
struct TNotNegOp {
  static CPU_INLINE T Apply(TCpuContext* cpu, const TCpuBlockInsn*, T d) {
    return NotNeg<Neg, T>(cpu, d);
  }
};
template <int MC, bool Neg, class T>
TCpuStatus NotNegMem(TCpuContext* cpu, const TCpuBlockInsn* e) {
  return ModifyMemory<MC, T, TNotNegOp<Neg, T>>(cpu, e);
}

// MOVZX and MOVSX from a byte or word.
template <int MC, class S, bool Sign, class T>
TCpuStatus MoveExtend(TCpuContext* cpu, const TCpuBlockInsn* e) {
  S v;
  if (!ReadRm<MC, S>(cpu, e, &v)) return kDeclined;
  const std::uint64_t x =
      Sign ? std::uint64_t(std::int64_t(std::make_signed_t<S>(v))) : std::uint64_t(v);
  cpu->Gpr[Reg(e)] = T(x);
  return CPU_DONE;
}

// MOVSXD r64, r/m32.
TCpuStatus Movsxd(TCpuContext* cpu, const TCpuBlockInsn* e) {
  std::uint32_t v;
  if (!ReadRm<2, std::uint32_t>(cpu, e, &v)) return kDeclined;
  cpu->Gpr[Reg(e)] = std::uint64_t(std::int64_t(std::int32_t(v)));
  return CPU_DONE;
}

// IMUL r, r/m, imm (Imm) and IMUL r, r/m.
template <int MC, class T, bool Imm>
TCpuStatus Imul(TCpuContext* cpu, const TCpuBlockInsn* e) {
  T b;
  if (!ReadRm<MC, T>(cpu, e, &b)) return kDeclined;
  const T a = Imm ? T(e->Immediate) : CpuGetReg<T>(cpu, Reg(e));
  CpuSetReg<T>(cpu, Reg(e), CpuAluImulValue<T>(cpu, a, b));
  return CPU_DONE;
}

// CMOVcc r, r/m: the source is read whatever the condition, and a 32-bit
// destination loses its upper half either way.
template <int MC, unsigned Cc, class T>
TCpuStatus Cmov(TCpuContext* cpu, const TCpuBlockInsn* e) {
  T v;
  if (!ReadRm<MC, T>(cpu, e, &v)) return kDeclined;
  std::uint64_t* dst = &cpu->Gpr[Reg(e)];
  if (CpuCondition(cpu, Cc))
    *dst = v;
  else if constexpr (sizeof(T) == 4)
    *dst = std::uint32_t(*dst);
  return CPU_DONE;
}

template <int MC, unsigned Cc>
TCpuStatus Setcc(TCpuContext* cpu, const TCpuBlockInsn* e) {
  return WriteRmByte<MC>(cpu, e, CpuCondition(cpu, Cc) ? 1 : 0);
}

// Group 2: the count from the immediate (C0, C1), 1 (D0, D1) or CL (D2,
// D3).
using TRotateCore = TCpuStatus (*)(TCpuContext*, void*, unsigned, unsigned);
constexpr TRotateCore kRotateCores[4] = {CpuAluRol, CpuAluRor, CpuAluRcl, CpuAluRcr};
enum { kCountImm, kCountOne, kCountCl };
template <int Count>
CPU_INLINE unsigned ShiftCount(const TCpuContext* cpu, const TCpuBlockInsn* e) {
  return Count == kCountImm ? unsigned(e->Immediate & 0xFF)
         : Count == kCountOne ? 1u
                              : unsigned(cpu->Gpr[CPU_RCX] & 0xFF);
}

// Operation Kind (ModRM.reg) of v by count, with its flags: the shifts
// inline, the rotates through the ALU's cores.
template <class T, unsigned Kind>
CPU_INLINE T ShiftValue(TCpuContext* cpu, T v, unsigned count) {
  if constexpr (Kind == 4 || Kind == 6)
    v = CpuAluShlValue<T>(cpu, v, count);
  else if constexpr (Kind == 5)
    v = CpuAluShrValue<T>(cpu, v, count);
  else if constexpr (Kind == 7)
    v = CpuAluSarValue<T>(cpu, v, count);
  else
    kRotateCores[Kind & 3](cpu, &v, count, sizeof(T));
  return v;
}

// On a register, which is written even when the masked count is 0.
template <class T, unsigned Kind, int Count>
TCpuStatus ShiftReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const unsigned count = ShiftCount<Count>(cpu, e);
  return ModifyRegister<T>(cpu, e, [cpu, count](T d) { return ShiftValue<T, Kind>(cpu, d, count); });
}

// Group 2 on the memory operand, written back whatever the masked count,
// as the ordinary handler writes it.
template <class T, unsigned Kind, int Count>
struct TShiftOp {
  static CPU_INLINE T Apply(TCpuContext* cpu, const TCpuBlockInsn* e, T d) {
    return ShiftValue<T, Kind>(cpu, d, ShiftCount<Count>(cpu, e));
  }
};
template <int MC, class T, unsigned Kind, int Count>
TCpuStatus ShiftMem(TCpuContext* cpu, const TCpuBlockInsn* e) {
  return ModifyMemory<MC, T, TShiftOp<T, Kind, Count>>(cpu, e);
}

// The byte forms through the ALU's byte cores: the rotates, SHL and SHR
// (byte SAR keeps the ordinary handler).
using TByteShiftCore = TCpuStatus (*)(TCpuContext*, std::uint8_t*, unsigned);
constexpr TByteShiftCore kByteShiftCores[7] = {CpuAluRol8, CpuAluRor8, CpuAluRcl8, CpuAluRcr8,
                                               CpuAluShl8, CpuAluShr8, CpuAluShl8};
template <unsigned Kind, int Count>
struct TShiftByteOp {
  static_assert(Kind < 7);
  static CPU_INLINE std::uint8_t Apply(TCpuContext* cpu, const TCpuBlockInsn* e, std::uint8_t d) {
    kByteShiftCores[Kind](cpu, &d, ShiftCount<Count>(cpu, e));
    return d;
  }
};
template <int MC, unsigned Kind, int Count>
TCpuStatus ShiftMemByte(TCpuContext* cpu, const TCpuBlockInsn* e) {
  return ModifyMemory<MC, std::uint8_t, TShiftByteOp<Kind, Count>>(cpu, e);
}

// ---- near branches and the stack ---------------------------------------------

CPU_INLINE bool Traced(const TCpuContext* cpu) {
  return cpu->Options & (CPU_OPT_TRACE_BRANCHES | CPU_OPT_TRACE_TRANSFERS);
}

// A near branch's target as the mode cuts it, or false where the ordinary
// branch faults: not canonical in 64-bit mode, past the CS limit in 32-bit
// mode.
template <int MC>
CPU_INLINE bool BranchTarget(const TCpuContext* cpu, std::uint64_t target, std::uint64_t* out) {
  if constexpr (MC == 2) {
    *out = target;
    return CpuIsCanonical(target);
  } else {
    *out = std::uint32_t(target);
    return *out <= cpu->Seg[CPU_SEG_CS].Limit;
  }
}

template <int MC, unsigned Cc>
TCpuStatus Jcc(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if (!CpuCondition(cpu, Cc)) return CPU_DONE;
  std::uint64_t target;
  if (!BranchTarget<MC>(cpu, cpu->Rip + e->Head[kInsnLength] + e->Immediate, &target) ||
      (cpu->Options & CPU_OPT_TRACE_BRANCHES))
    return kDeclined;
  cpu->Rip = target;
  return CPU_BRANCH;
}

template <int MC>
TCpuStatus Jmp(TCpuContext* cpu, const TCpuBlockInsn* e) {
  std::uint64_t target;
  if (!BranchTarget<MC>(cpu, cpu->Rip + e->Head[kInsnLength] + e->Immediate, &target) ||
      Traced(cpu))
    return kDeclined;
  cpu->Rip = target;
  return CPU_BRANCH;
}

// The stack's slot size: 8 bytes in 64-bit mode, 4 in 32-bit mode, where
// the stack must be a 32-bit one (a 16-bit stack declines).
template <int MC>
inline constexpr unsigned kSlot = MC == 2 ? 8 : 4;

// The slot below rSP as the next push's (its offset in SS), or null.
template <int MC>
CPU_INLINE std::uint8_t* PushSlot(TCpuContext* cpu, std::uint64_t* offset, std::uint64_t* linear) {
  if (cpu->StackSize != kSlot<MC>) return nullptr;
  const std::uint64_t below = cpu->Gpr[CPU_RSP] - kSlot<MC>;
  *offset = MC == 2 ? below : std::uint32_t(below);
  const TCpuDirectPage* d;
  return MemoryHost<MC>(cpu, CPU_SEG_SS, *offset, kSlot<MC>, true, linear, &d);
}

// The slot at rSP as the next pop's, or null.
template <int MC>
CPU_INLINE std::uint8_t* PopSlot(TCpuContext* cpu, std::uint64_t* linear,
                                 const TCpuDirectPage** d) {
  if (cpu->StackSize != kSlot<MC>) return nullptr;
  const std::uint64_t rsp = cpu->Gpr[CPU_RSP];
  return MemoryHost<MC>(cpu, CPU_SEG_SS, MC == 2 ? rsp : std::uint32_t(rsp), kSlot<MC>, false,
                        linear, d);
}

// rSP as a pop leaves it: on a 32-bit stack ESP, the upper half cleared.
template <int MC>
CPU_INLINE void SetStackPointer(TCpuContext* cpu, std::uint64_t v) {
  if constexpr (MC == 2)
    cpu->Gpr[CPU_RSP] = v;
  else
    cpu->Gpr[CPU_RSP] = std::uint32_t(v);
}

// A push: on a 32-bit stack the new offset replaces ESP and the upper half
// stays, as the ordinary push leaves it.
template <int MC>
CPU_INLINE void Push(TCpuContext* cpu, std::uint8_t* p, std::uint64_t offset,
                     std::uint64_t linear, std::uint64_t v) {
  CpuLogWrite(cpu, linear, kSlot<MC>);
  std::memcpy(p, &v, kSlot<MC>);
  if constexpr (MC == 2)
    cpu->Gpr[CPU_RSP] = offset;
  else
    cpu->Gpr[CPU_RSP] = (cpu->Gpr[CPU_RSP] & ~0xFFFFFFFFULL) | offset;
}

// The slot's value, zero-extended.
template <int MC>
CPU_INLINE std::uint64_t SlotValue(const std::uint8_t* p) {
  if constexpr (MC == 2) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  } else {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
}

template <int MC>
TCpuStatus Call(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const std::uint64_t ret = cpu->Rip + e->Head[kInsnLength];
  std::uint64_t target, offset, linear;
  std::uint8_t* p;
  if (!BranchTarget<MC>(cpu, ret + e->Immediate, &target) || Traced(cpu) ||
      !(p = PushSlot<MC>(cpu, &offset, &linear)))
    return kDeclined;
  Push<MC>(cpu, p, offset, linear, ret);
  cpu->Rip = target;
  return CPU_BRANCH;
}

template <int MC>
TCpuStatus Ret(TCpuContext* cpu, const TCpuBlockInsn*) {
  std::uint64_t linear, target;
  const TCpuDirectPage* d;
  std::uint8_t* p;
  if (Traced(cpu) || !(p = PopSlot<MC>(cpu, &linear, &d)) ||
      !BranchTarget<MC>(cpu, SlotValue<MC>(p), &target))
    return kDeclined;
  NoteRead(cpu, linear, kSlot<MC>, p, d);
  SetStackPointer<MC>(cpu, cpu->Gpr[CPU_RSP] + kSlot<MC>);
  cpu->Rip = target;
  return CPU_BRANCH;
}

template <int MC>
TCpuStatus PushReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  std::uint64_t offset, linear;
  std::uint8_t* p = PushSlot<MC>(cpu, &offset, &linear);
  if (!p) return kDeclined;
  Push<MC>(cpu, p, offset, linear, cpu->Gpr[OpcodeReg(e)]);
  return CPU_DONE;
}

template <int MC>
TCpuStatus PopReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  std::uint64_t linear;
  const TCpuDirectPage* d;
  std::uint8_t* p = PopSlot<MC>(cpu, &linear, &d);
  if (!p) return kDeclined;
  const std::uint64_t v = SlotValue<MC>(p);
  NoteRead(cpu, linear, kSlot<MC>, p, d);
  // POP rSP takes the loaded value, not advanced.
  SetStackPointer<MC>(cpu, cpu->Gpr[CPU_RSP] + kSlot<MC>);
  cpu->Gpr[OpcodeReg(e)] = v;
  return CPU_DONE;
}

// INC and DEC of a register by their one-byte rows (40-4F, 32-bit mode).
template <bool Dec>
TCpuStatus IncDecRow(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const unsigned n = e->OpcodeIndex & 7;
  CpuSetReg<std::uint32_t>(cpu, n, CpuAluIncDec<Dec, std::uint32_t>(cpu, CpuGetReg<std::uint32_t>(cpu, n)));
  return CPU_DONE;
}


// The hint no-ops (0F 19-1F): nothing but the ModR/M operand's address.
template <int MC>
TCpuStatus HintNop(TCpuContext* cpu, const TCpuBlockInsn* e) {
  cpu->EffectiveAddress = Rm(e) == 16 ? Address<MC>(cpu, e) : 0;
  return CPU_DONE;
}

// CWDE, and CDQE with REX.W.
template <class T>
TCpuStatus ExtendAccumulator(TCpuContext* cpu, const TCpuBlockInsn*) {
  CpuExtendAccumulator<T>(cpu);
  return CPU_DONE;
}

// ---- choice ------------------------------------------------------------------

template <template <int, class> class H, class T>
constexpr TCpuDirectHandler kByOp[8] = {H<0, T>::F, H<1, T>::F, H<2, T>::F, H<3, T>::F,
                                        H<4, T>::F, H<5, T>::F, H<6, T>::F, H<7, T>::F};

template <int Op, class T>
struct TAluRegReg {
  static constexpr TCpuDirectHandler F = AluRegReg<Op, T, false>;
};
template <int Op, class T>
struct TAluRegRegToReg {
  static constexpr TCpuDirectHandler F = AluRegReg<Op, T, true>;
};
template <int MC>
struct TAluRegMemOf {
  template <int Op, class T>
  struct H {
    static constexpr TCpuDirectHandler F = AluRegMem<MC, Op, T>;
  };
};
// The read-modify-write forms of ADD to XOR with a register (Imm clear)
// or an immediate; CMP only reads (CompareMem, CompareByte).
template <int MC, bool Imm>
struct TAluMemOf {
  template <int Op, class T>
  struct H {
    static constexpr TCpuDirectHandler Pick() {
      if constexpr (Op == 7) {
        return nullptr;
      } else if constexpr (Imm) {
        return AluMemImm<MC, Op, T>;
      } else {
        return AluMemReg<MC, Op, T>;
      }
    }
    static constexpr TCpuDirectHandler F = Pick();
  };
};
template <int Op, class T>
struct TAluRegImm {
  static constexpr TCpuDirectHandler F = AluRegImm<Op, T>;
};
template <int Op, class T>
struct TAluAccImm {
  static constexpr TCpuDirectHandler F = AluAccImm<Op, T>;
};

template <class T, int Count>
constexpr TCpuDirectHandler kShifts[8] = {
    ShiftReg<T, 0, Count>, ShiftReg<T, 1, Count>, ShiftReg<T, 2, Count>, ShiftReg<T, 3, Count>,
    ShiftReg<T, 4, Count>, ShiftReg<T, 5, Count>, ShiftReg<T, 6, Count>, ShiftReg<T, 7, Count>};

template <int MC, class T, int Count>
constexpr TCpuDirectHandler kShiftsMem[8] = {
    ShiftMem<MC, T, 0, Count>, ShiftMem<MC, T, 1, Count>, ShiftMem<MC, T, 2, Count>,
    ShiftMem<MC, T, 3, Count>, ShiftMem<MC, T, 4, Count>, ShiftMem<MC, T, 5, Count>,
    ShiftMem<MC, T, 6, Count>, ShiftMem<MC, T, 7, Count>};

template <int MC, int Count>
constexpr TCpuDirectHandler kShiftsMemByte[8] = {
    ShiftMemByte<MC, 0, Count>, ShiftMemByte<MC, 1, Count>, ShiftMemByte<MC, 2, Count>,
    ShiftMemByte<MC, 3, Count>, ShiftMemByte<MC, 4, Count>, ShiftMemByte<MC, 5, Count>,
    ShiftMemByte<MC, 6, Count>, nullptr};

template <int MC, class T>
constexpr TCpuDirectHandler kCmov[16] = {
    Cmov<MC, 0, T>,  Cmov<MC, 1, T>,  Cmov<MC, 2, T>,  Cmov<MC, 3, T>,
    Cmov<MC, 4, T>,  Cmov<MC, 5, T>,  Cmov<MC, 6, T>,  Cmov<MC, 7, T>,
    Cmov<MC, 8, T>,  Cmov<MC, 9, T>,  Cmov<MC, 10, T>, Cmov<MC, 11, T>,
    Cmov<MC, 12, T>, Cmov<MC, 13, T>, Cmov<MC, 14, T>, Cmov<MC, 15, T>};

template <int MC>
constexpr TCpuDirectHandler kSetcc[16] = {
    Setcc<MC, 0>,  Setcc<MC, 1>,  Setcc<MC, 2>,  Setcc<MC, 3>,  Setcc<MC, 4>,  Setcc<MC, 5>,
    Setcc<MC, 6>,  Setcc<MC, 7>,  Setcc<MC, 8>,  Setcc<MC, 9>,  Setcc<MC, 10>, Setcc<MC, 11>,
    Setcc<MC, 12>, Setcc<MC, 13>, Setcc<MC, 14>, Setcc<MC, 15>};

template <int MC>
constexpr TCpuDirectHandler kJcc[16] = {
    Jcc<MC, 0>,  Jcc<MC, 1>,  Jcc<MC, 2>,  Jcc<MC, 3>,  Jcc<MC, 4>,  Jcc<MC, 5>,
    Jcc<MC, 6>,  Jcc<MC, 7>,  Jcc<MC, 8>,  Jcc<MC, 9>,  Jcc<MC, 10>, Jcc<MC, 11>,
    Jcc<MC, 12>, Jcc<MC, 13>, Jcc<MC, 14>, Jcc<MC, 15>};

template <int MC, class T>
TCpuDirectHandler ChooseSized(const TCpuContext* cpu, unsigned index) {
  const bool memory = cpu->ModRmRm == 16;
  const unsigned op = cpu->ModRmReg & 7;
  if (index < 0x40 && (index & 7) == 5)  // ALU rAX, imm
    return kByOp<TAluAccImm, T>[index >> 3];
  if (index >= 0x140 && index <= 0x14F) return kCmov<MC, T>[index - 0x140];
  if (index < 0x40 && (index & 7) == 1)  // ALU r/m, r
    return memory ? ((index >> 3) == 7 ? CompareMem<MC, 7, T, true>
                                       : kByOp<TAluMemOf<MC, false>::template H, T>[index >> 3])
                  : kByOp<TAluRegReg, T>[index >> 3];
  if (index < 0x40 && (index & 7) == 3)  // ALU r, r/m
    return memory ? kByOp<TAluRegMemOf<MC>::template H, T>[index >> 3]
                  : kByOp<TAluRegRegToReg, T>[index >> 3];
  switch (index) {
    case 0x81:
    case 0x83:
      return memory ? (op == 7 ? CompareMem<MC, 7, T, false> : kByOp<TAluMemOf<MC, true>::template H, T>[op])
                    : kByOp<TAluRegImm, T>[op];
    case 0x85:
      return memory ? CompareMem<MC, 4, T, true> : AluRegReg<4, T, false, false>;
    case 0x89:
      return memory ? MovStore<MC, T> : MovRegReg<T, false>;
    case 0x8B:
      return memory ? MovLoad<MC, T> : MovRegReg<T, true>;
    case 0x8D:
      return memory ? Lea<MC, T> : nullptr;
    case 0xC7:
      return !memory && op == 0 ? MovRmImm<T> : nullptr;
    case 0xFF:
      if (memory) return op == 0 ? IncDecMem<MC, false, T> : op == 1 ? IncDecMem<MC, true, T> : nullptr;
      return op == 0 ? IncDecReg<false, T> : op == 1 ? IncDecReg<true, T> : nullptr;
    case 0xF7:  // group 3: TEST with an immediate (/1 the same), NOT, NEG
      switch (op) {
        case 0:
        case 1: return memory ? CompareMem<MC, 4, T, false> : AluRegImm<4, T, false>;
        case 2: return memory ? NotNegMem<MC, false, T> : NotNegReg<false, T>;
        case 3: return memory ? NotNegMem<MC, true, T> : NotNegReg<true, T>;
        default: return nullptr;
      }
    case 0x69:
    case 0x6B: return Imul<MC, T, true>;
    case 0x1AF: return Imul<MC, T, false>;
    case 0xA9: return AluAccImm<4, T, false>;
    case 0xC1: return memory ? kShiftsMem<MC, T, kCountImm>[op] : kShifts<T, kCountImm>[op];
    case 0xD1: return memory ? kShiftsMem<MC, T, kCountOne>[op] : kShifts<T, kCountOne>[op];
    case 0xD3: return memory ? kShiftsMem<MC, T, kCountCl>[op] : kShifts<T, kCountCl>[op];
    case 0x1B6: return MoveExtend<MC, std::uint8_t, false, T>;
    case 0x1B7: return MoveExtend<MC, std::uint16_t, false, T>;
    case 0x1BE: return MoveExtend<MC, std::uint8_t, true, T>;
    case 0x1BF: return MoveExtend<MC, std::uint16_t, true, T>;
    default:
      return nullptr;
  }
}

// The direct handler of mode class MC for the decoded instruction, or null.
template <int MC>
TCpuDirectHandler Choose(const TCpuContext* cpu, const TCpuOpcodeRow* row) {
  constexpr TCpuPrefix kRex =
      CPU_PFX_REX | CPU_PFX_REX_W | CPU_PFX_REX_R | CPU_PFX_REX_X | CPU_PFX_REX_B;
  const unsigned index = cpu->OpcodeIndex;
#if CPU_SSE_HOST64
  if ((cpu->Prefixes & ~kRex) == CPU_PFX_REPNE) return CpuChooseDirectScalarDouble<MC>(cpu, index);
  if ((cpu->Prefixes & ~kRex) == CPU_PFX_OPSIZE && index >= 0x110)
    if (const TCpuDirectHandler h = CpuChooseDirectPacked<MC, true>(index)) return h;
#endif
  // The hint no-ops take any operand size and segment (the padding of
  // compiled code: 66 0F 1F, 2E 66 0F 1F).
  if (index >= 0x119 && index <= 0x11F &&
      !(cpu->Prefixes & (CPU_PFX_REP | CPU_PFX_REPNE | CPU_PFX_LOCK)))
    return HintNop<MC>;
  if ((cpu->Prefixes & ~kRex) != 0) return nullptr;
  if (index >= 0xD8 && index <= 0xDF) return CpuChooseDirectX87<MC>(cpu, index);
#if CPU_SSE_HOST64
  if (index >= 0x110)
    if (const TCpuDirectHandler h = CpuChooseDirectPacked<MC, false>(index)) return h;
#endif
  if (index == 0x98)
    return cpu->OperandSize == 8 ? ExtendAccumulator<std::uint64_t> : ExtendAccumulator<std::uint32_t>;
  if (index >= 0x70 && index <= 0x7F) return kJcc<MC>[index - 0x70];
  if (index >= 0x180 && index <= 0x18F) return kJcc<MC>[index - 0x180];
  switch (index) {
    case 0xE8: return Call<MC>;
    case 0xE9:
    case 0xEB: return Jmp<MC>;
    case 0xC3: return Ret<MC>;
    default: break;
  }
  if (index >= 0x50 && index <= 0x57) return PushReg<MC>;
  if (index >= 0x58 && index <= 0x5F) return PopReg<MC>;
  if (index >= 0x190 && index <= 0x19F) return kSetcc<MC>[index - 0x190];
  if constexpr (MC == 1) {
    // Rows that are REX prefixes in 64-bit mode.
    if (index >= 0x40 && index <= 0x47) return IncDecRow<false>;
    if (index >= 0x48 && index <= 0x4F) return IncDecRow<true>;
  }
  // The byte rows, and MOVSXD (whose row takes no operand size).
  const bool memory = cpu->ModRmRm == 16;
  switch (index) {
    case 0x88: return MovByte<MC, false>;
    case 0x8A: return MovByte<MC, true>;
    case 0xC6: return (cpu->ModRmReg & 7) == 0 ? MovByteImm<MC> : nullptr;
    case 0x38: return CompareByte<MC, 7, true, false>;
    case 0x3A: return CompareByte<MC, 7, true, true>;
    case 0x84: return CompareByte<MC, 4, true, false>;
    case 0x80:
      if ((cpu->ModRmReg & 7) == 7) return CompareByte<MC, 7, false, false>;
      return memory ? kByOp<TAluMemOf<MC, true>::template H, std::uint8_t>[cpu->ModRmReg & 7] : nullptr;
    case 0x00:
    case 0x08:
    case 0x10:
    case 0x18:
    case 0x20:
    case 0x28:
    case 0x30:  // ALU r/m8, r8
      return memory ? kByOp<TAluMemOf<MC, false>::template H, std::uint8_t>[index >> 3] : nullptr;
    case 0xC0:  // group 2 on r/m8
      return memory ? kShiftsMemByte<MC, kCountImm>[cpu->ModRmReg & 7] : nullptr;
    case 0xD0:
      return memory ? kShiftsMemByte<MC, kCountOne>[cpu->ModRmReg & 7] : nullptr;
    case 0xD2:
      return memory ? kShiftsMemByte<MC, kCountCl>[cpu->ModRmReg & 7] : nullptr;
    case 0xF6:  // group 3 on r/m8: TEST with an immediate; NOT and NEG of memory
      switch (cpu->ModRmReg & 7) {
        case 0:
        case 1: return CompareByte<MC, 4, false, false>;
        case 2: return memory ? NotNegMem<MC, false, std::uint8_t> : nullptr;
        case 3: return memory ? NotNegMem<MC, true, std::uint8_t> : nullptr;
        default: return nullptr;
      }
    case 0xFE:  // INC, DEC r/m8
      if (!memory || (cpu->ModRmReg & 7) > 1) return nullptr;
      return (cpu->ModRmReg & 7) == 0 ? IncDecMem<MC, false, std::uint8_t> : IncDecMem<MC, true, std::uint8_t>;
    case 0x3C: return AluAccImm<7, std::uint8_t>;
    case 0x63: return MC == 2 && (cpu->Prefixes & CPU_PFX_REX_W) ? Movsxd : nullptr;
    default: break;
  }
  // The sized rows: 32 and 64-bit operands.
  if (index >= 0xB8 && index <= 0xBF)
    return cpu->ImmSize == 8 ? MovRegImm<std::uint64_t> : MovRegImm<std::uint32_t>;
  if (!(row->Flags & CPU_OPF_OPSIZE)) return nullptr;
  switch (cpu->OperandSize) {
    case 4: return ChooseSized<MC, std::uint32_t>(cpu, index);
    case 8: return ChooseSized<MC, std::uint64_t>(cpu, index);
    default: return nullptr;
  }
}

}  // namespace

TCpuDirectHandler CpuChooseDirect(const TCpuContext* cpu, const TCpuOpcodeRow* row) {
  // Neither 16-bit addresses nor 32-bit ones in 64-bit mode.
  if (cpu->Prefixes & CPU_PFX_ADDR) return nullptr;
  switch (cpu->Mode) {
    case CPU_MODE_LONG: return Choose<2>(cpu, row);
    case CPU_MODE_PROT32: return Choose<1>(cpu, row);
    default: return nullptr;
  }
}

