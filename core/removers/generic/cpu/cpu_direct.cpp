// Direct handlers: the forms compiled 32- and 64-bit code runs most
// (moves, ALU operations on registers, immediates and loaded operands, the
// ALU operations, INC, DEC, shifts and rotates that write a memory operand
// back, LEA, INC/DEC, TEST with an immediate, NOT and NEG, IMUL, shifts of
// a register, MOVZX/MOVSX/MOVSXD, CMOVcc and SETcc, byte moves and
// comparisons, near branches, calls and returns, PUSH/POP of a register,
// the scalar double moves, arithmetic and truncation of SSE2, the common
// x87 loads, stores and arithmetic), run from the decoded entry of a kept
// block. Each takes the operands from the entry and reaches memory only
// through a direct page; whatever else the instruction meets (a segment,
// limit or canonical fault, alignment checking, a page the data callbacks
// must serve, branch tracing, a stack of another size) it declines before
// changing anything, and the ordinary handler runs it. The side effects of
// a completed direct step are exactly the ordinary handler's: registers,
// flags, the x87 unit, memory, RIP, the access log (LogBits and the log
// addresses), the last-read fields and EffectiveAddress.
#include <bit>
#include <cmath>
#include <type_traits>
#include <utility>

#include "cpu/cpu_block.h"
#include "cpu/cpu_handlers.h"
#include "cpu/cpu_internal.h"
#include "cpu/cpu_simd.h"
#include "cpu/cpu_sse_host.h"
#include "cpu/x87_internal.h"

namespace {

constexpr TCpuStatus kDeclined = kCpuDirectDeclined;

CPU_INLINE unsigned Reg(const TCpuBlockInsn* e) { return e->Head[kInsnModRmReg]; }
CPU_INLINE unsigned Rm(const TCpuBlockInsn* e) { return e->Head[kInsnModRmRm]; }

// The register an opcode row names in its low three bits (B8+r, 50+r, 58+r).
CPU_INLINE unsigned OpcodeReg(const TCpuBlockInsn* e) {
  return (e->OpcodeIndex & 7) | ((CpuEntryPrefixes(e) & CPU_PFX_REX_B) ? 8 : 0);
}

// MC, the mode class of the code a handler runs: 2 for 64-bit mode, 1 for
// 32-bit protected mode (32-bit operands and addresses, a 32-bit stack).

// The linear address of a `count`-byte access at `offset` of segment
// `segment`, or false where the ordinary access would fault or check
// alignment: a not-present segment (or one that is not writable, for
// `writable`), a non-canonical address in 64-bit mode, an offset past the
// segment's limit in 32-bit mode.
template <int MC>
CPU_INLINE bool Linear(const TCpuContext* cpu, unsigned segment, std::uint64_t offset,
                       unsigned count, bool writable, std::uint64_t* linear) {
  const TCpuSegment& seg = cpu->Seg[segment];
  const std::uint8_t need = writable ? 0x81 : 0x80;
  if ((seg.Access & need) != need) return false;
  if constexpr (MC == 2) {
    if (!CpuIsCanonicalRange(offset, count)) return false;
  } else {
    if (offset + count - 1 > seg.Limit) return false;
  }
  if (count > 1 && (cpu->Cr[0] & cpu->Rflags & CPU_FLAG_AC)) return false;
  *linear = MC == 2 ? seg.Base + offset : std::uint32_t(seg.Base + offset);
  return true;
}

// The host bytes of a `count`-byte access at `offset` of `segment` that a
// direct page serves (with its linear address and the page), or null.
template <int MC>
CPU_INLINE std::uint8_t* MemoryHost(TCpuContext* cpu, unsigned segment, std::uint64_t offset,
                                    unsigned count, bool write, std::uint64_t* linear,
                                    const TCpuDirectPage** d) {
  if (!Linear<MC>(cpu, segment, offset, count, write, linear)) return nullptr;
  *d = CpuDirectAccess(cpu, *linear, count, write);
  return *d ? CpuDirectHost(*d, *linear) : nullptr;
}

// What a completed read leaves besides the value: the read log and the
// last-read fields.
CPU_INLINE void NoteRead(TCpuContext* cpu, std::uint64_t linear, unsigned count,
                         std::uint8_t* host, const TCpuDirectPage* d) {
  CpuLogRead(cpu, linear, count);
  CpuNoteDirectRead(cpu, host, d);
}

// The effective address of a direct instruction's memory operand: the
// mode's own address size (no address-size prefix gets a direct handler).
template <int MC>
CPU_INLINE std::uint64_t Address(const TCpuContext* cpu, const TCpuBlockInsn* e) {
  const std::uint64_t ea = CpuEntryAddressSum(cpu, e);
  return MC == 2 ? ea : std::uint32_t(ea);
}

// The host bytes of the entry's memory operand of `count` bytes, with its
// effective and linear addresses and its direct page, or null.
template <int MC>
CPU_INLINE std::uint8_t* OperandHost(TCpuContext* cpu, const TCpuBlockInsn* e, unsigned count,
                                     bool write, std::uint64_t* ea, std::uint64_t* linear,
                                     const TCpuDirectPage** d) {
  *ea = Address<MC>(cpu, e);
  return MemoryHost<MC>(cpu, e->Head[kInsnSegment], *ea, count, write, linear, d);
}

// Reads the entry's memory operand (whose linear address must have no bit
// of AlignMask set); false: declined, nothing changed.
template <int MC, class T, std::uint64_t AlignMask = 0>
CPU_INLINE bool ReadOperand(TCpuContext* cpu, const TCpuBlockInsn* e, T* out) {
  std::uint64_t ea, linear;
  const TCpuDirectPage* d;
  std::uint8_t* p = OperandHost<MC>(cpu, e, sizeof(T), false, &ea, &linear, &d);
  if (!p || (linear & AlignMask)) return false;
  std::memcpy(out, p, sizeof(T));
  cpu->EffectiveAddress = ea;
  NoteRead(cpu, linear, sizeof(T), p, d);
  return true;
}

// The direct page through which the processor stores `count` bytes at
// `linear` into a watched code page itself (TCpuDirectPage::CodeVersion),
// or null. A store the write log must see goes through WriteData.
CPU_INLINE const TCpuDirectPage* CodeStorePage(TCpuContext* cpu, std::uint64_t linear,
                                              unsigned count) {
  const TCpuDirectPage* d = CpuDirectAccess(cpu, linear, count, false);
  return d && d->CodeVersion && *d->Host == d->CodeHost && !cpu->LogWrite ? d : nullptr;
}

// The store of `count` bytes just made at `p` into the code page of the
// direct page `d`: the page's version moves on, and the step says so.
CPU_INLINE TCpuStatus CodeStored(TCpuContext* cpu, const TCpuDirectPage* d, const std::uint8_t* p,
                                 unsigned count) {
  CpuNoteCodeStore(cpu, d->CodeVersion, cpu->CodeVersionCounter, p, count);
  return kCpuDirectCodeStored;
}

// The entry's memory operand stored into a watched code page, out of the
// plain store's way: kCpuDirectCodeStored, or declined with nothing
// changed.
template <int MC, class T>
CPU_OUT_OF_LINE TCpuStatus WriteCodeOperand(TCpuContext* cpu, const TCpuBlockInsn* e,
                                                      T v) {
  const std::uint64_t ea = Address<MC>(cpu, e);
  std::uint64_t linear;
  const TCpuDirectPage* d;
  if (!Linear<MC>(cpu, e->Head[kInsnSegment], ea, sizeof(T), true, &linear) ||
      !(d = CodeStorePage(cpu, linear, sizeof(T))))
    return kDeclined;
  std::uint8_t* p = CpuDirectHost(d, linear);
  cpu->EffectiveAddress = ea;
  std::memcpy(p, &v, sizeof(T));
  return CodeStored(cpu, d, p, sizeof(T));
}

// Writes the entry's memory operand: CPU_DONE, kCpuDirectCodeStored (into
// a watched code page), or declined with nothing changed.
template <int MC, class T>
CPU_INLINE TCpuStatus WriteOperand(TCpuContext* cpu, const TCpuBlockInsn* e, T v) {
  std::uint64_t ea, linear;
  const TCpuDirectPage* d;
  std::uint8_t* p = OperandHost<MC>(cpu, e, sizeof(T), true, &ea, &linear, &d);
  if (CPU_UNLIKELY(!p)) return WriteCodeOperand<MC, T>(cpu, e, v);
  cpu->EffectiveAddress = ea;
  CpuLogWrite(cpu, linear, sizeof(T));
  std::memcpy(p, &v, sizeof(T));
  return CPU_DONE;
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

// The byte register `n` as the entry's instruction names it.
CPU_INLINE std::uint8_t* ByteReg(TCpuContext* cpu, const TCpuBlockInsn* e, unsigned n) {
  return CpuByteRegOf(cpu, n, CpuEntryPrefixes(e));
}

// The r/m operand of width S: a register (a byte register as ByteReg names
// it) or memory; false: declined, nothing changed.
template <int MC, class S>
CPU_INLINE bool ReadRm(TCpuContext* cpu, const TCpuBlockInsn* e, S* out) {
  const unsigned rm = Rm(e);
  if (rm < 16) {
    if constexpr (sizeof(S) == 1)
      *out = *ByteReg(cpu, e, rm);
    else
      *out = CpuGetReg<S>(cpu, rm);
    cpu->EffectiveAddress = 0;
    return true;
  }
  return ReadOperand<MC, S>(cpu, e, out);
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

// ---- scalar doubles (F2 0F rows) -------------------------------------------
#if CPU_SSE_HOST64

// SSE instructions may run: CR0.EM and CR0.TS clear, CR4.OSFXSR set.
CPU_INLINE bool SseReady(const TCpuContext* cpu) { return CpuSseCheck(cpu) == CPU_DONE; }

// The low double of the r/m operand; false: declined, nothing changed.
template <int MC>
CPU_INLINE bool ScalarSource(TCpuContext* cpu, const TCpuBlockInsn* e, std::uint64_t* out) {
  const unsigned rm = Rm(e);
  if (rm < 16) {
    *out = cpu->Xmm[rm].Q[0];
    cpu->EffectiveAddress = 0;
    return true;
  }
  return ReadOperand<MC, std::uint64_t>(cpu, e, out);
}

// MOVSD xmm, xmm/m64: from memory the upper half becomes 0.
template <int MC>
TCpuStatus MovsdLoad(TCpuContext* cpu, const TCpuBlockInsn* e) {
  std::uint64_t v;
  if (!SseReady(cpu) || !ScalarSource<MC>(cpu, e, &v)) return kDeclined;
  TCpuVec128& d = cpu->Xmm[Reg(e)];
  d.Q[0] = v;
  if (Rm(e) == 16) d.Q[1] = 0;
  return CPU_DONE;
}

// MOVSD xmm/m64, xmm.
template <int MC>
TCpuStatus MovsdStore(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if (!SseReady(cpu)) return kDeclined;
  const std::uint64_t v = cpu->Xmm[Reg(e)].Q[0];
  const unsigned rm = Rm(e);
  if (rm < 16) {
    cpu->Xmm[rm].Q[0] = v;
    cpu->EffectiveAddress = 0;
    return CPU_DONE;
  }
  return WriteOperand<MC, std::uint64_t>(cpu, e, v);
}

// The start of an instruction the host's SSE unit computes: SSE usable,
// and the quiet case's MXCSR side (cpu_sse_host.h), or else the host's
// MXCSR (in `host`) such that the host computes the guest's result and
// flags. False: declined, nothing changed.
CPU_INLINE bool HostSseStart(TCpuContext* cpu, bool* quiet, std::uint32_t* host) {
  if (!SseReady(cpu)) return false;
  *quiet = CpuSseQuiet(cpu);
  if (*quiet) return true;
  *host = CpuSseHostCsr();
  return CpuSseHostUsable(cpu->Mxcsr, *host);
}

// The instruction on the host, `op` computing it, after HostSseStart: in
// the quiet case when `quietOperands` says so (the caller looks at the
// operands only in the quiet case), with no MXCSR access;
// otherwise between CpuSseHostBegin and CpuSseHostDirectEnd (a quiet start
// guarantees the host's control bits for the run).
template <class Op>
CPU_INLINE void HostSseRun(TCpuContext* cpu, bool quiet, std::uint32_t host, bool quietOperands,
                           Op op) {
  if (quiet) {
    if (CPU_LIKELY(quietOperands)) {
      op();
      return;
    }
    host = CpuSseHostCsr();
  }
  CpuSseHostBegin(cpu->Mxcsr, host);
  op();
  CpuSseHostDirectEnd(cpu, host);
}

// ADDSD, SUBSD, MULSD, DIVSD on the host; any other MXCSR state declines.
template <int MC, class H>
TCpuStatus ArithSd(TCpuContext* cpu, const TCpuBlockInsn* e) {
  bool quiet;
  std::uint32_t host = 0;
  std::uint64_t b;
  if (!HostSseStart(cpu, &quiet, &host) || !ScalarSource<MC>(cpu, e, &b)) return kDeclined;
  std::uint64_t* d = &cpu->Xmm[Reg(e)].Q[0];
  HostSseRun(cpu, quiet, host, quiet && H::Quiet(*d, b), [&] { *d = H::Sd(*d, b); });
  return CPU_DONE;
}

// CVTTSD2SI r32/r64, xmm/m64 on the host: out-of-range values give the
// integer indefinite and the invalid flag there as on the guest.
template <int MC, bool Is64>
TCpuStatus Cvttsd2si(TCpuContext* cpu, const TCpuBlockInsn* e) {
  bool quiet;
  std::uint32_t host = 0;
  std::uint64_t s;
  if (!HostSseStart(cpu, &quiet, &host) || !ScalarSource<MC>(cpu, e, &s)) return kDeclined;
  std::uint64_t r;
  HostSseRun(cpu, quiet, host, quiet && CpuSseQuietTruncate<Is64 ? 64 : 32>(s),
             [&] { r = CpuSseHostToInt<true, Is64, true>(s); });
  cpu->Gpr[Reg(e)] = r;
  return CPU_DONE;
}

// CVTSI2SD xmm, r/m32 and xmm, r/m64. Every 32-bit integer is a double
// exactly, so that form reads and writes neither MXCSR whatever the guest's
// holds; a 64-bit integer may round, on the host, where only the inexact
// flag can come of it (the quiet case whatever the value).
template <int MC, bool Is64>
TCpuStatus Cvtsi2sd(TCpuContext* cpu, const TCpuBlockInsn* e) {
  using T = std::conditional_t<Is64, std::uint64_t, std::uint32_t>;
  bool quiet = false;
  std::uint32_t host = 0;
  if (Is64 ? !HostSseStart(cpu, &quiet, &host) : !SseReady(cpu)) return kDeclined;
  T v;
  if (!ReadRm<MC, T>(cpu, e, &v)) return kDeclined;
  std::uint64_t* d = &cpu->Xmm[Reg(e)].Q[0];
  if constexpr (Is64)
    HostSseRun(cpu, quiet, host, true, [&] { *d = CpuSseHostFromInt<true>(std::int64_t(v)); });
  else
    *d = std::bit_cast<std::uint64_t>(double(std::int32_t(v)));
  return CPU_DONE;
}

// The 16 bytes of the r/m operand, a register or memory (on a 16-byte
// boundary with `Aligned`, as the packed arithmetic demands); false:
// declined, nothing changed.
template <int MC, bool Aligned>
CPU_INLINE bool VectorSource(TCpuContext* cpu, const TCpuBlockInsn* e, TCpuVec128* out) {
  const unsigned rm = Rm(e);
  if (rm < 16) {
    *out = cpu->Xmm[rm];
    cpu->EffectiveAddress = 0;
    return true;
  }
  return ReadOperand<MC, TCpuVec128, Aligned ? 15 : 0>(cpu, e, out);
}

// MOVUPS xmm, xmm/m128 and MOVUPS xmm/m128, xmm.
template <int MC>
TCpuStatus MovupsLoad(TCpuContext* cpu, const TCpuBlockInsn* e) {
  TCpuVec128 v;
  if (!SseReady(cpu) || !VectorSource<MC, false>(cpu, e, &v)) return kDeclined;
  cpu->Xmm[Reg(e)] = v;
  return CPU_DONE;
}

template <int MC>
TCpuStatus MovupsStore(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if (!SseReady(cpu)) return kDeclined;
  const TCpuVec128 v = cpu->Xmm[Reg(e)];
  const unsigned rm = Rm(e);
  if (rm < 16) {
    cpu->Xmm[rm] = v;
    cpu->EffectiveAddress = 0;
    return CPU_DONE;
  }
  return WriteOperand<MC, TCpuVec128>(cpu, e, v);
}

// ADDPS/ADDPD, SUBPS/SUBPD, MULPS/MULPD, DIVPS/DIVPD on the host; any
// other MXCSR state declines. Quiet when every pair of elements is.
template <int MC, class H, bool Double>
TCpuStatus ArithPacked(TCpuContext* cpu, const TCpuBlockInsn* e) {
  bool quiet;
  std::uint32_t host = 0;
  TCpuVec128 s;
  if (!HostSseStart(cpu, &quiet, &host) || !VectorSource<MC, true>(cpu, e, &s)) return kDeclined;
  TCpuVec128* d = &cpu->Xmm[Reg(e)];
  bool quietOperands = quiet;
  if (quiet) {
    if constexpr (Double) {
      for (int i = 0; i < 2; ++i) quietOperands &= H::Quiet(d->Q[i], s.Q[i]);
    } else {
      for (int i = 0; i < 4; ++i) quietOperands &= H::Quiet(d->D[i], s.D[i]);
    }
  }
  HostSseRun(cpu, quiet, host, quietOperands, [&] {
    if constexpr (Double)
      H::Pd(d, s);
    else
      H::Ps(d, s);
  });
  return CPU_DONE;
}

// PXOR xmm, xmm/m128.
template <int MC>
TCpuStatus Pxor(TCpuContext* cpu, const TCpuBlockInsn* e) {
  TCpuVec128 s;
  if (!SseReady(cpu) || !VectorSource<MC, true>(cpu, e, &s)) return kDeclined;
  TCpuVec128& d = cpu->Xmm[Reg(e)];
  d.Q[0] ^= s.Q[0];
  d.Q[1] ^= s.Q[1];
  return CPU_DONE;
}

// UNPCKHPD xmm, xmm/m128: the high doubles of both.
template <int MC>
TCpuStatus Unpckhpd(TCpuContext* cpu, const TCpuBlockInsn* e) {
  TCpuVec128 s;
  if (!SseReady(cpu) || !VectorSource<MC, true>(cpu, e, &s)) return kDeclined;
  TCpuVec128& d = cpu->Xmm[Reg(e)];
  d.Q[0] = d.Q[1];
  d.Q[1] = s.Q[1];
  return CPU_DONE;
}

// The packed forms without a prefix (singles) or with 66 (doubles).
template <int MC, bool Double>
TCpuDirectHandler ChoosePacked(unsigned index) {
  switch (index) {
    case 0x110: return MovupsLoad<MC>;
    case 0x111: return MovupsStore<MC>;
    case 0x158: return ArithPacked<MC, TCpuHostAdd, Double>;
    case 0x159: return ArithPacked<MC, TCpuHostMul, Double>;
    case 0x15C: return ArithPacked<MC, TCpuHostSub, Double>;
    case 0x15E: return ArithPacked<MC, TCpuHostDiv, Double>;
    case 0x115: return Double ? Unpckhpd<MC> : nullptr;
    case 0x1EF: return Double ? Pxor<MC> : nullptr;
    default: return nullptr;
  }
}

template <int MC>
TCpuDirectHandler ChooseScalarDouble(const TCpuContext* cpu, unsigned index) {
  switch (index) {
    case 0x110: return MovsdLoad<MC>;
    case 0x111: return MovsdStore<MC>;
    case 0x158: return ArithSd<MC, TCpuHostAdd>;
    case 0x159: return ArithSd<MC, TCpuHostMul>;
    case 0x15C: return ArithSd<MC, TCpuHostSub>;
    case 0x15E: return ArithSd<MC, TCpuHostDiv>;
    case 0x12C:
      return (cpu->Prefixes & CPU_PFX_REX_W) ? Cvttsd2si<MC, true> : Cvttsd2si<MC, false>;
    case 0x12A:
      return (cpu->Prefixes & CPU_PFX_REX_W) ? Cvtsi2sd<MC, true> : Cvtsi2sd<MC, false>;
    default: return nullptr;
  }
}

#endif  // CPU_SSE_HOST64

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

// ---- x87 (D8 to DF) --------------------------------------------------------

// The x87 forms 32-bit compiled code runs most: FLD, FST and FSTP of a
// double or a float in memory, FILD of a 32-bit integer, the arithmetic
// with a double, a float or a 32-bit integer in memory, between ST(0) and
// ST(i) and with a pop (FADDP ...), FLD ST(i), FXCH and FSTP ST(i), the
// compares and FNSTSW AX. Each runs the ordinary handler's common case
// (insn_x87.cpp) and declines the rest: a lazy FPU switch or a pending
// unmasked exception, an empty or full stack, a NaN, a denormal, an exact
// zero under rounding down.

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

template <int MC>
TCpuDirectHandler ChooseX87(const TCpuContext* cpu, unsigned index) {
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
  if ((cpu->Prefixes & ~kRex) == CPU_PFX_REPNE) return ChooseScalarDouble<MC>(cpu, index);
  if ((cpu->Prefixes & ~kRex) == CPU_PFX_OPSIZE && index >= 0x110)
    if (const TCpuDirectHandler h = ChoosePacked<MC, true>(index)) return h;
#endif
  // The hint no-ops take any operand size and segment (the padding of
  // compiled code: 66 0F 1F, 2E 66 0F 1F).
  if (index >= 0x119 && index <= 0x11F &&
      !(cpu->Prefixes & (CPU_PFX_REP | CPU_PFX_REPNE | CPU_PFX_LOCK)))
    return HintNop<MC>;
  if ((cpu->Prefixes & ~kRex) != 0) return nullptr;
  if (index >= 0xD8 && index <= 0xDF) return ChooseX87<MC>(cpu, index);
#if CPU_SSE_HOST64
  if (const TCpuDirectHandler h = ChoosePacked<MC, false>(index)) return h;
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
