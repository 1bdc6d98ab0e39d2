// Near control transfers (Jcc, LOOPcc, JrCXZ, CALL/JMP rel, RET) and the
// software interrupts.
#include "cpu/cpu_handlers.h"
#include "cpu/cpu_internal.h"

namespace {

// A failed condition returns CPU_DONE, which leaves Rip untouched. A taken branch is left to
// CpuJumpRelative, as in Loop, while CALL, JMP and RET check the target and write Rip themselves.
template <unsigned Cc>
TCpuStatus Jcc(TCpuContext* cpu) {
  if (!CpuCondition(cpu, Cc)) return CPU_DONE;
  return CpuJumpRelative(cpu);
}

// Any size other than 2 or 4 passes through unchanged. With size 2, 0x12345 becomes 0x2345.
CPU_INLINE std::uint64_t CutToSize(std::uint64_t v, unsigned size) {
  return size == 2 ? (v & 0xFFFF) : size == 4 ? std::uint32_t(v) : v;
}

// LOOP family: 0 LOOPNE, 1 LOOPE, 2 LOOP, 3 JrCXZ.
TCpuStatus Loop(TCpuContext* cpu, unsigned kind) {
  const unsigned asize = CpuDefaultAddrSize(cpu);
  std::uint64_t* rcx = &cpu->Gpr[CPU_RCX];
  std::uint64_t count = *rcx & CpuSizeMask(asize);
  bool jump;
  if (kind == 3) {
    jump = count == 0;
  } else {
    // The decrement wraps at the address size, so LOOP with a 16-bit count of 0 stores 0xFFFF and
    // jumps. JrCXZ skips this step and only tests the counter.
    count = (count - 1) & CpuSizeMask(asize);
    CpuSetAtSize(rcx, asize, count);
    const bool zf = cpu->Rflags & CPU_FLAG_ZF;
    jump = count != 0 && (kind == 2 || (kind == 1 ? zf : !zf));
  }
  if (!jump) return CPU_DONE;
  return CpuJumpRelative(cpu);
}

TCpuStatus Ret(TCpuContext* cpu, std::uint64_t extra, std::uint8_t kind) {
  const unsigned size = CpuStackOpSize(cpu);
  std::uint64_t target = 0;
  const TCpuStatus st =
      CpuReadSized(cpu, CPU_SEG_SS, &cpu->Gpr[CPU_RSP], cpu->StackSize, size, &target, 0, 0);
  if (st) return st;
  target = CutToSize(target, size);
  if (!CpuBranchTargetOk(cpu, target)) {
    cpu->ErrorCode = 0;
    return CPU_FAULT_GP;
  }
  CpuTraceBranch(cpu, kind, false);
  // The read above passes no update flag, so RSP moves only here, once the target has been
  // accepted; a fault leaves the stack pointer as it was. RET 8 with a 4-byte slot adds 12.
  CpuSetAtSize(&cpu->Gpr[CPU_RSP], cpu->StackSize, cpu->Gpr[CPU_RSP] + size + extra);
  cpu->Rip = target;
  return CPU_BRANCH;
}

}  // namespace

// The template argument is the x86 condition code, the low four bits of the Jcc opcode. Each odd
// code negates the even one before it, such as 4 for JZ and 5 for JNZ.
TCpuStatus CpuOp_JO(TCpuContext* cpu) { return Jcc<0>(cpu); }
TCpuStatus CpuOp_JNO(TCpuContext* cpu) { return Jcc<1>(cpu); }
TCpuStatus CpuOp_JB(TCpuContext* cpu) { return Jcc<2>(cpu); }
TCpuStatus CpuOp_JNB(TCpuContext* cpu) { return Jcc<3>(cpu); }
TCpuStatus CpuOp_JZ(TCpuContext* cpu) { return Jcc<4>(cpu); }
TCpuStatus CpuOp_JNZ(TCpuContext* cpu) { return Jcc<5>(cpu); }
TCpuStatus CpuOp_JBE(TCpuContext* cpu) { return Jcc<6>(cpu); }
TCpuStatus CpuOp_JA(TCpuContext* cpu) { return Jcc<7>(cpu); }
TCpuStatus CpuOp_JS(TCpuContext* cpu) { return Jcc<8>(cpu); }
TCpuStatus CpuOp_JNS(TCpuContext* cpu) { return Jcc<9>(cpu); }
TCpuStatus CpuOp_JP(TCpuContext* cpu) { return Jcc<10>(cpu); }
TCpuStatus CpuOp_JNP(TCpuContext* cpu) { return Jcc<11>(cpu); }
TCpuStatus CpuOp_JL(TCpuContext* cpu) { return Jcc<12>(cpu); }
TCpuStatus CpuOp_JGE(TCpuContext* cpu) { return Jcc<13>(cpu); }
TCpuStatus CpuOp_JLE(TCpuContext* cpu) { return Jcc<14>(cpu); }
TCpuStatus CpuOp_JG(TCpuContext* cpu) { return Jcc<15>(cpu); }

TCpuStatus CpuOp_LOOPNE(TCpuContext* cpu) { return Loop(cpu, 0); }
TCpuStatus CpuOp_LOOPE(TCpuContext* cpu) { return Loop(cpu, 1); }
TCpuStatus CpuOp_LOOP(TCpuContext* cpu) { return Loop(cpu, 2); }
TCpuStatus CpuOp_JRCXZ(TCpuContext* cpu) { return Loop(cpu, 3); }

TCpuStatus CpuOp_CALL(TCpuContext* cpu) {
  const unsigned size = CpuStackOpSize(cpu);
  const std::uint64_t ret = cpu->Rip + cpu->Length;
  // The displacement counts from the next instruction: Rip 0x1000, length 5 and immediate 0x20
  // give 0x1025. With size 2, Rip 0xFFF0, length 3 and the same immediate wrap to 0x0013.
  const std::uint64_t target = CutToSize(ret + cpu->Immediate, size);
  if (!CpuBranchTargetOk(cpu, target)) {
    cpu->ErrorCode = 0;
    return CPU_FAULT_GP;
  }
  // The push follows the target check, so a rejected target stores no return address; a failed
  // push returns before Rip changes.
  const TCpuStatus st = CpuPush(cpu, ret, size);
  if (st) return st;
  CpuTraceBranch(cpu, 1, false);
  cpu->Rip = target;
  return CPU_BRANCH;
}

TCpuStatus CpuOp_JMP(TCpuContext* cpu) {
  const unsigned size = CpuStackOpSize(cpu);
  const std::uint64_t target = CutToSize(cpu->Rip + cpu->Length + cpu->Immediate, size);
  if (!CpuBranchTargetOk(cpu, target)) {
    cpu->ErrorCode = 0;
    return CPU_FAULT_GP;
  }
  CpuTraceBranch(cpu, 0, false);
  cpu->Rip = target;
  return CPU_BRANCH;
}

TCpuStatus CpuOp_RET(TCpuContext* cpu) { return Ret(cpu, 0, 2); }
// The count is unsigned: 0xFFFC releases 65532 bytes and does not step back by four.
TCpuStatus CpuOp_RET_Iw(TCpuContext* cpu) { return Ret(cpu, cpu->Immediate & 0xFFFF, 3); }

TCpuStatus CpuOp_INT3(TCpuContext* cpu) {
  // The low byte of Immediate carries the vector, 3 for a breakpoint, and the other bits are kept.
  // INTO does the same with vector 4.
  cpu->Immediate = (cpu->Immediate & ~0xFFULL) | 3;
  return CPU_FAULT_BP;
}

TCpuStatus CpuOp_INT(TCpuContext*) { return CPU_INT; }

TCpuStatus CpuOp_INTO(TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  // With OF clear the instruction does nothing, and Immediate keeps its decoded value.
  if (!(cpu->Rflags & CPU_FLAG_OF)) return CPU_DONE;
  cpu->Immediate = (cpu->Immediate & ~0xFFULL) | 4;
  return CPU_FAULT_OF;
}

TCpuStatus CpuOp_INT1(TCpuContext* cpu) {
  cpu->ErrorCode = 3;
  const std::uint64_t rip = cpu->Rip + cpu->Length;
  // Rip already points past the instruction when the debug fault is returned, cut to 32 bits
  // outside 64-bit mode.
  cpu->Rip = cpu->Mode == CPU_MODE_LONG ? rip : std::uint32_t(rip);
  return CPU_FAULT_DB;
}
