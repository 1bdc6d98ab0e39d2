// Direct handlers: the forms compiled 64-bit code runs most (moves, ALU
// operations on registers, immediates and loaded operands, LEA, INC/DEC,
// IMUL, shifts of a register, MOVZX/MOVSX/MOVSXD, CMOVcc and SETcc, byte
// moves and comparisons, near branches, calls and returns, PUSH/POP of a
// register, the scalar double moves, arithmetic and truncation of SSE2),
// run from the
// decoded entry of a kept block. Each takes the operands from the entry
// and reaches memory only through a direct page; whatever else the
// instruction meets (a segment or canonical fault, alignment checking, a
// page the data callbacks must serve, branch tracing, a stack that is not
// 64-bit) it declines before changing anything, and the ordinary handler
// runs it. The side effects of a completed direct step are exactly the
// ordinary handler's: registers, flags, memory, RIP, the access log
// (LogBits and the log addresses), the last-read fields and
// EffectiveAddress.
#include "cpu/cpu_block.h"
#include "cpu/cpu_handlers.h"
#include "cpu/cpu_internal.h"
#include "cpu/cpu_simd.h"
#include "cpu/cpu_sse_host.h"

namespace {

constexpr TCpuStatus kDeclined = kCpuDirectDeclined;

CPU_INLINE unsigned Reg(const TCpuBlockInsn* e) { return e->Head[kInsnModRmReg]; }
CPU_INLINE unsigned Rm(const TCpuBlockInsn* e) { return e->Head[kInsnModRmRm]; }

// The linear address of a `count`-byte access at `offset` of segment
// `segment` in 64-bit mode, or false where the ordinary access would fault
// or check alignment. `writable`: the segment must allow writes.
CPU_INLINE bool Linear64(const TCpuContext* cpu, unsigned segment, std::uint64_t offset,
                         unsigned count, bool writable, std::uint64_t* linear) {
  const TCpuSegment& seg = cpu->Seg[segment];
  const std::uint8_t need = writable ? 0x81 : 0x80;
  if ((seg.Access & need) != need) return false;
  if (!CpuIsCanonicalPair(offset, offset + count - 1)) return false;
  if (count > 1 && (cpu->Cr[0] & cpu->Rflags & CPU_FLAG_AC)) return false;
  *linear = seg.Base + offset;
  return true;
}

// The host bytes of a direct page for the access, or null.
CPU_INLINE std::uint8_t* DirectHost(TCpuContext* cpu, std::uint64_t linear, unsigned count,
                                    bool write, const TCpuDirectPage** slot) {
  const TCpuDirectPage* d = CpuDirectAccess(cpu, linear, count, write);
  if (!d) return nullptr;
  *slot = d;
  return *d->Host + (linear & 0xFFF);
}

// What a completed read leaves besides the value: the read log and the
// last-read fields.
CPU_INLINE void NoteRead(TCpuContext* cpu, std::uint64_t linear, unsigned count,
                         std::uint8_t* host, const TCpuDirectPage* d) {
  cpu->LogBits |= CPU_LOG_READ;
  cpu->ReadLogAddress = linear;
  cpu->ReadLogSize = std::uint8_t(count);
  cpu->LastReadHost = host;
  cpu->LastReadPageFlags = d->State;
  cpu->NoDirectWrite &= std::uint8_t(~1u);
}

CPU_INLINE void NoteWrite(TCpuContext* cpu, std::uint64_t linear, unsigned count) {
  if (cpu->LogWrite) {
    cpu->LogBits |= CPU_LOG_WRITE;
    cpu->WriteLogAddress = linear;
    cpu->WriteLogSize = std::uint8_t(count);
  }
}

// The effective address of a direct instruction's memory operand: 64-bit
// addressing (no address-size prefix gets a direct handler), so no mask.
CPU_INLINE std::uint64_t Address64(const TCpuContext* cpu, const TCpuBlockInsn* e) {
  return e->Disp + CpuContextWord(cpu, e->Base) + (CpuContextWord(cpu, e->Index) << e->Scale);
}

// Reads the entry's memory operand; false: declined, nothing changed.
template <class T>
CPU_INLINE bool ReadOperand(TCpuContext* cpu, const TCpuBlockInsn* e, T* out) {
  const std::uint64_t ea = Address64(cpu, e);
  std::uint64_t linear;
  const TCpuDirectPage* d;
  std::uint8_t* p;
  if (!Linear64(cpu, e->Head[kInsnSegment], ea, sizeof(T), false, &linear) ||
      !(p = DirectHost(cpu, linear, sizeof(T), false, &d)))
    return false;
  std::memcpy(out, p, sizeof(T));
  cpu->EffectiveAddress = ea;
  NoteRead(cpu, linear, sizeof(T), p, d);
  return true;
}

template <class T>
CPU_INLINE bool WriteOperand(TCpuContext* cpu, const TCpuBlockInsn* e, T v) {
  const std::uint64_t ea = Address64(cpu, e);
  std::uint64_t linear;
  const TCpuDirectPage* d;
  std::uint8_t* p;
  if (!Linear64(cpu, e->Head[kInsnSegment], ea, sizeof(T), true, &linear) ||
      !(p = DirectHost(cpu, linear, sizeof(T), true, &d)))
    return false;
  cpu->EffectiveAddress = ea;
  NoteWrite(cpu, linear, sizeof(T));
  std::memcpy(p, &v, sizeof(T));
  return true;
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

template <class T>
TCpuStatus MovLoad(TCpuContext* cpu, const TCpuBlockInsn* e) {
  T v;
  if (!ReadOperand<T>(cpu, e, &v)) return kDeclined;
  CpuSetReg<T>(cpu, Reg(e), v);
  return CPU_DONE;
}

template <class T>
TCpuStatus MovStore(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if (!WriteOperand<T>(cpu, e, CpuGetReg<T>(cpu, Reg(e)))) return kDeclined;
  return CPU_DONE;
}

// MOV r, imm (B8+r): 32 bits zero-extended, or 64 with REX.W.
template <class T>
TCpuStatus MovRegImm(TCpuContext* cpu, const TCpuBlockInsn* e) {
  cpu->Gpr[(e->OpcodeIndex & 7) | ((e->Head[kInsnPrefixes] & CPU_PFX_REX_B) ? 8 : 0)] =
      T(e->Immediate);
  return CPU_DONE;
}

// MOV r/m, imm32 (C7 /0) on a register: sign-extended with REX.W.
template <class T>
TCpuStatus MovRmImm(TCpuContext* cpu, const TCpuBlockInsn* e) {
  cpu->Gpr[Rm(e)] = T(std::int64_t(std::int32_t(std::uint32_t(e->Immediate))));
  cpu->EffectiveAddress = 0;
  return CPU_DONE;
}

template <class T>
TCpuStatus Lea(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const std::uint64_t ea = Address64(cpu, e);
  cpu->EffectiveAddress = ea;
  CpuSetReg<T>(cpu, Reg(e), T(ea));
  return CPU_DONE;
}

// ---- arithmetic ------------------------------------------------------------

// d OP s between registers: the destination is ModRM.reg with ToReg, else
// ModRM.rm.
template <int Op, class T, bool ToReg>
TCpuStatus AluRegReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const unsigned dst = ToReg ? Reg(e) : Rm(e), src = ToReg ? Rm(e) : Reg(e);
  const T r = CpuAluOp<Op, T>(cpu, CpuGetReg<T>(cpu, dst), CpuGetReg<T>(cpu, src));
  if (Op != 7) CpuSetReg<T>(cpu, dst, r);
  cpu->EffectiveAddress = 0;
  return CPU_DONE;
}

// TEST r/m, r between registers: the flags of the AND alone.
template <class T>
TCpuStatus TestRegReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  CpuAluOp<4, T>(cpu, CpuGetReg<T>(cpu, Rm(e)), CpuGetReg<T>(cpu, Reg(e)));
  cpu->EffectiveAddress = 0;
  return CPU_DONE;
}

// r OP [m] (the GvEv rows).
template <int Op, class T>
TCpuStatus AluRegMem(TCpuContext* cpu, const TCpuBlockInsn* e) {
  T s;
  if (!ReadOperand<T>(cpu, e, &s)) return kDeclined;
  const unsigned reg = Reg(e);
  const T r = CpuAluOp<Op, T>(cpu, CpuGetReg<T>(cpu, reg), s);
  if (Op != 7) CpuSetReg<T>(cpu, reg, r);
  return CPU_DONE;
}

// r/m OP imm (group 1) on a register.
template <int Op, class T>
TCpuStatus AluRegImm(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const unsigned rm = Rm(e);
  const T r = CpuAluOp<Op, T>(cpu, CpuGetReg<T>(cpu, rm), T(e->Immediate));
  if (Op != 7) CpuSetReg<T>(cpu, rm, r);
  cpu->EffectiveAddress = 0;
  return CPU_DONE;
}

// Comparisons of a memory operand, which only read it: CMP [m], r and
// TEST [m], r (FromReg), CMP [m], imm.
template <int Op, class T, bool FromReg>
TCpuStatus CompareMem(TCpuContext* cpu, const TCpuBlockInsn* e) {
  T d;
  if (!ReadOperand<T>(cpu, e, &d)) return kDeclined;
  CpuAluOp<Op, T>(cpu, d, FromReg ? CpuGetReg<T>(cpu, Reg(e)) : T(e->Immediate));
  return CPU_DONE;
}

template <bool Dec, class T>
TCpuStatus IncDecReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const unsigned rm = Rm(e);
  CpuSetReg<T>(cpu, rm, CpuAluIncDec<Dec, T>(cpu, CpuGetReg<T>(cpu, rm)));
  cpu->EffectiveAddress = 0;
  return CPU_DONE;
}

// rAX OP imm (the ALU rows' eAX,Iz forms).
template <int Op, class T>
TCpuStatus AluAccImm(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const T r = CpuAluOp<Op, T>(cpu, CpuGetReg<T>(cpu, CPU_RAX), T(e->Immediate));
  if (Op != 7) CpuSetReg<T>(cpu, CPU_RAX, r);
  return CPU_DONE;
}

// TEST rAX, imm: the flags of the AND alone.
template <class T>
TCpuStatus TestAccImm(TCpuContext* cpu, const TCpuBlockInsn* e) {
  CpuAluOp<4, T>(cpu, CpuGetReg<T>(cpu, CPU_RAX), T(e->Immediate));
  return CPU_DONE;
}

// The byte register `n` as the instruction names it: without a REX prefix
// 4-7 are AH, CH, DH, BH.
CPU_INLINE std::uint8_t* ByteReg(TCpuContext* cpu, const TCpuBlockInsn* e, unsigned n) {
  if ((n & ~3u) == 4 && !(e->Head[kInsnPrefixes] & CPU_PFX_REX))
    return reinterpret_cast<std::uint8_t*>(&cpu->Gpr[n - 4]) + 1;
  return reinterpret_cast<std::uint8_t*>(&cpu->Gpr[n]);
}

// The r/m operand of width S: a register (a byte register as ByteReg names
// it) or memory; false: declined, nothing changed.
template <class S>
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
  return ReadOperand<S>(cpu, e, out);
}

// Byte moves (88, 8A, C6 /0) and comparisons (38, 3A, 80 /7, 84, 3C).
template <bool ToReg>
TCpuStatus MovByte(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if constexpr (ToReg) {
    std::uint8_t v;
    if (!ReadRm<std::uint8_t>(cpu, e, &v)) return kDeclined;
    *ByteReg(cpu, e, Reg(e)) = v;
    return CPU_DONE;
  } else {
    const std::uint8_t v = *ByteReg(cpu, e, Reg(e));
    if (Rm(e) < 16) {
      *ByteReg(cpu, e, Rm(e)) = v;
      cpu->EffectiveAddress = 0;
      return CPU_DONE;
    }
    if (!WriteOperand<std::uint8_t>(cpu, e, v)) return kDeclined;
    return CPU_DONE;
  }
}

TCpuStatus MovByteImm(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const auto v = std::uint8_t(e->Immediate);
  if (Rm(e) < 16) {
    *ByteReg(cpu, e, Rm(e)) = v;
    cpu->EffectiveAddress = 0;
    return CPU_DONE;
  }
  if (!WriteOperand<std::uint8_t>(cpu, e, v)) return kDeclined;
  return CPU_DONE;
}

// Op (CMP or TEST) of the byte r/m operand with ModRM.reg (FromReg) or the
// immediate; Swap: the register is the left operand (3A).
template <int Op, bool FromReg, bool Swap>
TCpuStatus CompareByte(TCpuContext* cpu, const TCpuBlockInsn* e) {
  std::uint8_t m;
  if (!ReadRm<std::uint8_t>(cpu, e, &m)) return kDeclined;
  const std::uint8_t other = FromReg ? *ByteReg(cpu, e, Reg(e)) : std::uint8_t(e->Immediate);
  if (Swap)
    CpuAluOp<Op, std::uint8_t>(cpu, other, m);
  else
    CpuAluOp<Op, std::uint8_t>(cpu, m, other);
  return CPU_DONE;
}

// CMP AL, imm8.
TCpuStatus CompareAlImm(TCpuContext* cpu, const TCpuBlockInsn* e) {
  CpuAluOp<7, std::uint8_t>(cpu, std::uint8_t(cpu->Gpr[CPU_RAX]), std::uint8_t(e->Immediate));
  return CPU_DONE;
}

// MOVZX and MOVSX from a byte or word.
template <class S, bool Sign, class T>
TCpuStatus MoveExtend(TCpuContext* cpu, const TCpuBlockInsn* e) {
  S v;
  if (!ReadRm<S>(cpu, e, &v)) return kDeclined;
  const std::uint64_t x =
      Sign ? std::uint64_t(std::int64_t(std::make_signed_t<S>(v))) : std::uint64_t(v);
  cpu->Gpr[Reg(e)] = T(x);
  return CPU_DONE;
}

// MOVSXD r64, r/m32.
TCpuStatus Movsxd(TCpuContext* cpu, const TCpuBlockInsn* e) {
  std::uint32_t v;
  if (!ReadRm<std::uint32_t>(cpu, e, &v)) return kDeclined;
  cpu->Gpr[Reg(e)] = std::uint64_t(std::int64_t(std::int32_t(v)));
  return CPU_DONE;
}

// IMUL r, r/m, imm (Imm) and IMUL r, r/m.
template <class T, bool Imm>
TCpuStatus Imul(TCpuContext* cpu, const TCpuBlockInsn* e) {
  T b;
  if (!ReadRm<T>(cpu, e, &b)) return kDeclined;
  const T a = Imm ? T(e->Immediate) : CpuGetReg<T>(cpu, Reg(e));
  CpuAluImul(cpu, &cpu->Gpr[Reg(e)], &a, &b, sizeof(T));
  return CPU_DONE;
}

// CMOVcc r, r/m: the source is read whatever the condition, and a 32-bit
// destination loses its upper half either way.
template <unsigned Cc, class T>
TCpuStatus Cmov(TCpuContext* cpu, const TCpuBlockInsn* e) {
  T v;
  if (!ReadRm<T>(cpu, e, &v)) return kDeclined;
  std::uint64_t* dst = &cpu->Gpr[Reg(e)];
  if (CpuCondition(cpu, Cc))
    *dst = v;
  else if constexpr (sizeof(T) == 4)
    *dst = std::uint32_t(*dst);
  return CPU_DONE;
}

template <unsigned Cc>
TCpuStatus Setcc(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const std::uint8_t v = CpuCondition(cpu, Cc) ? 1 : 0;
  if (Rm(e) < 16) {
    *ByteReg(cpu, e, Rm(e)) = v;
    cpu->EffectiveAddress = 0;
    return CPU_DONE;
  }
  if (!WriteOperand<std::uint8_t>(cpu, e, v)) return kDeclined;
  return CPU_DONE;
}

// Group 2 on a register: the count from the immediate (C1), 1 (D1) or CL
// (D3); the register is written even when the masked count is 0.
using TShiftCore = TCpuStatus (*)(TCpuContext*, void*, unsigned, unsigned);
constexpr TShiftCore kShiftCores[8] = {CpuAluRol, CpuAluRor, CpuAluRcl, CpuAluRcr,
                                       CpuAluShl, CpuAluShr, CpuAluShl, CpuAluSar};
enum { kCountImm, kCountOne, kCountCl };
template <class T, unsigned Kind, int Count>
TCpuStatus ShiftReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const unsigned count = Count == kCountImm ? unsigned(e->Immediate & 0xFF)
                         : Count == kCountOne ? 1u
                                              : unsigned(cpu->Gpr[CPU_RCX] & 0xFF);
  const unsigned rm = Rm(e);
  T v = CpuGetReg<T>(cpu, rm);
  kShiftCores[Kind](cpu, &v, count, sizeof(T));
  CpuSetReg<T>(cpu, rm, v);
  cpu->EffectiveAddress = 0;
  return CPU_DONE;
}

// ---- near branches and the stack ---------------------------------------------

CPU_INLINE bool Traced(const TCpuContext* cpu) {
  return cpu->Options & (CPU_OPT_TRACE_BRANCHES | CPU_OPT_TRACE_TRANSFERS);
}

template <unsigned Cc>
TCpuStatus Jcc(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if (!CpuCondition(cpu, Cc)) return CPU_DONE;
  const std::uint64_t target = cpu->Rip + e->Head[kInsnLength] + e->Immediate;
  if (!CpuIsCanonical(target) || (cpu->Options & CPU_OPT_TRACE_BRANCHES)) return kDeclined;
  cpu->Rip = target;
  return CPU_BRANCH;
}

TCpuStatus Jmp(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const std::uint64_t target = cpu->Rip + e->Head[kInsnLength] + e->Immediate;
  if (!CpuIsCanonical(target) || Traced(cpu)) return kDeclined;
  cpu->Rip = target;
  return CPU_BRANCH;
}

// The 8 bytes below RSP as the next push's slot, or null.
CPU_INLINE std::uint8_t* PushSlot(TCpuContext* cpu, std::uint64_t* offset, std::uint64_t* linear) {
  if (cpu->StackSize != 8) return nullptr;
  *offset = cpu->Gpr[CPU_RSP] - 8;
  const TCpuDirectPage* d;
  if (!Linear64(cpu, CPU_SEG_SS, *offset, 8, true, linear)) return nullptr;
  return DirectHost(cpu, *linear, 8, true, &d);
}

// The 8 bytes at RSP as the next pop's, or null.
CPU_INLINE std::uint8_t* PopSlot(TCpuContext* cpu, std::uint64_t* linear,
                                 const TCpuDirectPage** d) {
  if (cpu->StackSize != 8) return nullptr;
  if (!Linear64(cpu, CPU_SEG_SS, cpu->Gpr[CPU_RSP], 8, false, linear)) return nullptr;
  return DirectHost(cpu, *linear, 8, false, d);
}

CPU_INLINE void Push(TCpuContext* cpu, std::uint8_t* p, std::uint64_t offset,
                     std::uint64_t linear, std::uint64_t v) {
  NoteWrite(cpu, linear, 8);
  std::memcpy(p, &v, 8);
  cpu->Gpr[CPU_RSP] = offset;
}

TCpuStatus Call(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const std::uint64_t ret = cpu->Rip + e->Head[kInsnLength];
  const std::uint64_t target = ret + e->Immediate;
  std::uint64_t offset, linear;
  std::uint8_t* p;
  if (!CpuIsCanonical(target) || Traced(cpu) || !(p = PushSlot(cpu, &offset, &linear)))
    return kDeclined;
  Push(cpu, p, offset, linear, ret);
  cpu->Rip = target;
  return CPU_BRANCH;
}

TCpuStatus Ret(TCpuContext* cpu, const TCpuBlockInsn*) {
  std::uint64_t linear, target;
  const TCpuDirectPage* d;
  std::uint8_t* p;
  if (Traced(cpu) || !(p = PopSlot(cpu, &linear, &d))) return kDeclined;
  std::memcpy(&target, p, 8);
  if (!CpuIsCanonical(target)) return kDeclined;
  NoteRead(cpu, linear, 8, p, d);
  cpu->Gpr[CPU_RSP] += 8;
  cpu->Rip = target;
  return CPU_BRANCH;
}

CPU_INLINE unsigned OpcodeReg(const TCpuBlockInsn* e) {
  return (e->OpcodeIndex & 7) | ((e->Head[kInsnPrefixes] & CPU_PFX_REX_B) ? 8 : 0);
}

TCpuStatus PushReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  std::uint64_t offset, linear;
  std::uint8_t* p = PushSlot(cpu, &offset, &linear);
  if (!p) return kDeclined;
  Push(cpu, p, offset, linear, cpu->Gpr[OpcodeReg(e)]);
  return CPU_DONE;
}

TCpuStatus PopReg(TCpuContext* cpu, const TCpuBlockInsn* e) {
  std::uint64_t linear, v;
  const TCpuDirectPage* d;
  std::uint8_t* p = PopSlot(cpu, &linear, &d);
  if (!p) return kDeclined;
  std::memcpy(&v, p, 8);
  NoteRead(cpu, linear, 8, p, d);
  // POP RSP takes the loaded value, not advanced.
  const unsigned r = OpcodeReg(e);
  cpu->Gpr[CPU_RSP] += 8;
  cpu->Gpr[r] = v;
  return CPU_DONE;
}

// ---- scalar doubles (F2 0F rows) -------------------------------------------
#if CPU_SSE_HOST64

// SSE instructions may run: CR0.EM and CR0.TS clear, CR4.OSFXSR set.
CPU_INLINE bool SseReady(const TCpuContext* cpu) {
  return ((cpu->Cr[0] & (CPU_CR0_EM | CPU_CR0_TS)) | (~cpu->Cr[4] & CPU_CR4_OSFXSR)) == 0;
}

// The low double of the r/m operand; false: declined, nothing changed.
CPU_INLINE bool ScalarSource(TCpuContext* cpu, const TCpuBlockInsn* e, std::uint64_t* out) {
  const unsigned rm = Rm(e);
  if (rm < 16) {
    *out = cpu->Xmm[rm].Q[0];
    cpu->EffectiveAddress = 0;
    return true;
  }
  return ReadOperand<std::uint64_t>(cpu, e, out);
}

// MOVSD xmm, xmm/m64: from memory the upper half becomes 0.
TCpuStatus MovsdLoad(TCpuContext* cpu, const TCpuBlockInsn* e) {
  std::uint64_t v;
  if (!SseReady(cpu) || !ScalarSource(cpu, e, &v)) return kDeclined;
  TCpuVec128& d = cpu->Xmm[Reg(e)];
  d.Q[0] = v;
  if (Rm(e) == 16) d.Q[1] = 0;
  return CPU_DONE;
}

// MOVSD xmm/m64, xmm.
TCpuStatus MovsdStore(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if (!SseReady(cpu)) return kDeclined;
  const std::uint64_t v = cpu->Xmm[Reg(e)].Q[0];
  const unsigned rm = Rm(e);
  if (rm < 16) {
    cpu->Xmm[rm].Q[0] = v;
    cpu->EffectiveAddress = 0;
    return CPU_DONE;
  }
  if (!WriteOperand<std::uint64_t>(cpu, e, v)) return kDeclined;
  return CPU_DONE;
}

// ADDSD, SUBSD, MULSD, DIVSD on the host, where its result and flags are
// the guest's (cpu_sse_host.h); any other MXCSR state declines.
template <class H>
TCpuStatus ArithSd(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if (!SseReady(cpu)) return kDeclined;
  const std::uint32_t host = CpuSseHostCsr();
  std::uint64_t b;
  if (!CpuSseHostDirect(cpu->Mxcsr, host) || !ScalarSource(cpu, e, &b)) return kDeclined;
  std::uint64_t* d = &cpu->Xmm[Reg(e)].Q[0];
  *d = H::Sd(*d, b);
  CpuSseHostDirectEnd(cpu, host);
  return CPU_DONE;
}

// CVTTSD2SI r32/r64, xmm/m64 on the host: out-of-range values give the
// integer indefinite and the invalid flag there as on the guest.
template <bool Is64>
TCpuStatus Cvttsd2si(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if (!SseReady(cpu)) return kDeclined;
  const std::uint32_t host = CpuSseHostCsr();
  std::uint64_t s;
  if (!CpuSseHostDirect(cpu->Mxcsr, host) || !ScalarSource(cpu, e, &s)) return kDeclined;
  const std::uint64_t r = CpuSseHostToInt<true, Is64, true>(s);
  CpuSseHostDirectEnd(cpu, host);
  cpu->Gpr[Reg(e)] = r;
  return CPU_DONE;
}

TCpuDirectHandler ChooseScalarDouble(const TCpuContext* cpu, unsigned index) {
  switch (index) {
    case 0x110: return MovsdLoad;
    case 0x111: return MovsdStore;
    case 0x158: return ArithSd<TCpuHostAdd>;
    case 0x159: return ArithSd<TCpuHostMul>;
    case 0x15C: return ArithSd<TCpuHostSub>;
    case 0x15E: return ArithSd<TCpuHostDiv>;
    case 0x12C: return (cpu->Prefixes & CPU_PFX_REX_W) ? Cvttsd2si<true> : Cvttsd2si<false>;
    default: return nullptr;
  }
}

#endif  // CPU_SSE_HOST64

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
template <int Op, class T>
struct TAluRegMem {
  static constexpr TCpuDirectHandler F = AluRegMem<Op, T>;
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

template <class T>
constexpr TCpuDirectHandler kCmov[16] = {
    Cmov<0, T>, Cmov<1, T>, Cmov<2, T>,  Cmov<3, T>,  Cmov<4, T>,  Cmov<5, T>,  Cmov<6, T>,  Cmov<7, T>,
    Cmov<8, T>, Cmov<9, T>, Cmov<10, T>, Cmov<11, T>, Cmov<12, T>, Cmov<13, T>, Cmov<14, T>, Cmov<15, T>};

constexpr TCpuDirectHandler kSetcc[16] = {Setcc<0>,  Setcc<1>,  Setcc<2>,  Setcc<3>,
                                          Setcc<4>,  Setcc<5>,  Setcc<6>,  Setcc<7>,
                                          Setcc<8>,  Setcc<9>,  Setcc<10>, Setcc<11>,
                                          Setcc<12>, Setcc<13>, Setcc<14>, Setcc<15>};

constexpr TCpuDirectHandler kJcc[16] = {Jcc<0>,  Jcc<1>,  Jcc<2>,  Jcc<3>, Jcc<4>,  Jcc<5>,
                                        Jcc<6>,  Jcc<7>,  Jcc<8>,  Jcc<9>, Jcc<10>, Jcc<11>,
                                        Jcc<12>, Jcc<13>, Jcc<14>, Jcc<15>};

template <class T>
TCpuDirectHandler ChooseSized(const TCpuContext* cpu, unsigned index) {
  const bool memory = cpu->ModRmRm == 16;
  const unsigned op = cpu->ModRmReg & 7;
  if (index < 0x40 && (index & 7) == 5)  // ALU rAX, imm
    return kByOp<TAluAccImm, T>[index >> 3];
  if (index >= 0x140 && index <= 0x14F) return kCmov<T>[index - 0x140];
  if (index < 0x40 && (index & 7) == 1)  // ALU r/m, r
    return memory ? ((index >> 3) == 7 ? CompareMem<7, T, true> : nullptr)
                  : kByOp<TAluRegReg, T>[index >> 3];
  if (index < 0x40 && (index & 7) == 3)  // ALU r, r/m
    return memory ? kByOp<TAluRegMem, T>[index >> 3] : kByOp<TAluRegRegToReg, T>[index >> 3];
  switch (index) {
    case 0x81:
    case 0x83:
      return memory ? (op == 7 ? CompareMem<7, T, false> : nullptr) : kByOp<TAluRegImm, T>[op];
    case 0x85:
      return memory ? CompareMem<4, T, true> : TestRegReg<T>;
    case 0x89:
      return memory ? MovStore<T> : MovRegReg<T, false>;
    case 0x8B:
      return memory ? MovLoad<T> : MovRegReg<T, true>;
    case 0x8D:
      return memory ? Lea<T> : nullptr;
    case 0xC7:
      return !memory && op == 0 ? MovRmImm<T> : nullptr;
    case 0xFF:
      if (memory) return nullptr;
      return op == 0 ? IncDecReg<false, T> : op == 1 ? IncDecReg<true, T> : nullptr;
    case 0x69:
    case 0x6B: return Imul<T, true>;
    case 0x1AF: return Imul<T, false>;
    case 0xA9: return TestAccImm<T>;
    case 0xC1: return memory ? nullptr : kShifts<T, kCountImm>[op];
    case 0xD1: return memory ? nullptr : kShifts<T, kCountOne>[op];
    case 0xD3: return memory ? nullptr : kShifts<T, kCountCl>[op];
    case 0x1B6: return MoveExtend<std::uint8_t, false, T>;
    case 0x1B7: return MoveExtend<std::uint16_t, false, T>;
    case 0x1BE: return MoveExtend<std::uint8_t, true, T>;
    case 0x1BF: return MoveExtend<std::uint16_t, true, T>;
    default:
      return nullptr;
  }
}

}  // namespace

TCpuDirectHandler CpuChooseDirect(const TCpuContext* cpu, const TCpuOpcodeRow* row) {
  constexpr TCpuPrefix kRex =
      CPU_PFX_REX | CPU_PFX_REX_W | CPU_PFX_REX_R | CPU_PFX_REX_X | CPU_PFX_REX_B;
  if (cpu->Mode != CPU_MODE_LONG || (cpu->Prefixes & CPU_PFX_ADDR)) return nullptr;
  const unsigned index = cpu->OpcodeIndex;
#if CPU_SSE_HOST64
  if ((cpu->Prefixes & ~kRex) == CPU_PFX_REPNE) return ChooseScalarDouble(cpu, index);
#endif
  if ((cpu->Prefixes & ~kRex) != 0) return nullptr;
  if (index >= 0x70 && index <= 0x7F) return kJcc[index - 0x70];
  if (index >= 0x180 && index <= 0x18F) return kJcc[index - 0x180];
  switch (index) {
    case 0xE8: return Call;
    case 0xE9:
    case 0xEB: return Jmp;
    case 0xC3: return Ret;
    default: break;
  }
  if (index >= 0x50 && index <= 0x57) return PushReg;
  if (index >= 0x58 && index <= 0x5F) return PopReg;
  if (index >= 0x190 && index <= 0x19F) return kSetcc[index - 0x190];
  // The byte rows, and MOVSXD (whose row takes no operand size).
  switch (index) {
    case 0x88: return MovByte<false>;
    case 0x8A: return MovByte<true>;
    case 0xC6: return (cpu->ModRmReg & 7) == 0 ? MovByteImm : nullptr;
    case 0x38: return CompareByte<7, true, false>;
    case 0x3A: return CompareByte<7, true, true>;
    case 0x84: return CompareByte<4, true, false>;
    case 0x80: return (cpu->ModRmReg & 7) == 7 ? CompareByte<7, false, false> : nullptr;
    case 0x3C: return CompareAlImm;
    case 0x63: return (cpu->Prefixes & CPU_PFX_REX_W) ? Movsxd : nullptr;
    default: break;
  }
  // The sized rows: 32 and 64-bit operands.
  if (!(row->Flags & CPU_OPF_OPSIZE) && !(index >= 0xB8 && index <= 0xBF)) return nullptr;
  if (index >= 0xB8 && index <= 0xBF)
    return cpu->ImmSize == 8 ? MovRegImm<std::uint64_t> : MovRegImm<std::uint32_t>;
  switch (cpu->OperandSize) {
    case 4: return ChooseSized<std::uint32_t>(cpu, index);
    case 8: return ChooseSized<std::uint64_t>(cpu, index);
    default: return nullptr;
  }
}
