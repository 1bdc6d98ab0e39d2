// The one-byte groups 3 (F6, F7: TEST, NOT, NEG, MUL, IMUL, DIV, IDIV) and
// 4 (FE: INC, DEC of a byte) and the flag instructions (CMC, CLC, STC, CLD,
// STD).
#include "cpu/cpu_handlers.h"
#include "cpu/cpu_internal.h"
#include "cpu/insn_operands.h"

namespace {

// Group 3.
template <class T>
TCpuStatus Group3(TCpuContext* cpu) {
  const unsigned op = cpu->ModRmReg & 7;
  if ((cpu->Prefixes & CPU_PFX_LOCK) && op != 2 && op != 3) return CPU_FAULT_UD;
  switch (op) {
    case 0:
    case 1: {
      T d;
      const TCpuStatus st = ReadRm<T>(cpu, &d);
      if (st) return st;
      CpuAluOp<4, T>(cpu, d, T(cpu->Immediate));
      return CPU_DONE;
    }
    case 2: return RmwRm<T>(cpu, [](T d) { return T(~d); });
    case 3: return RmwRm<T>(cpu, [cpu](T d) { return CpuAluOp<5, T>(cpu, T(0), d); });
    default: break;
  }
  T s;
  const TCpuStatus st = ReadRm<T>(cpu, &s);
  if (st) return st;
  switch (op) {
    case 4: CpuAluMul(cpu, &s, sizeof(T)); return CPU_DONE;
    case 5: CpuAluImul1(cpu, &s, sizeof(T)); return CPU_DONE;
    case 6: return CpuAluDiv(cpu, &s, sizeof(T));
    default: return CpuAluIdiv(cpu, &s, sizeof(T));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
TCpuStatus CpuOp_CMC(TCpuContext* cpu) {
  cpu->Rflags ^= CPU_FLAG_CF;
  return CPU_DONE;
}
TCpuStatus CpuOp_CLC(TCpuContext* cpu) {
  cpu->Rflags &= ~CPU_FLAG_CF;
  return CPU_DONE;
}
TCpuStatus CpuOp_STC(TCpuContext* cpu) {
  cpu->Rflags |= CPU_FLAG_CF;
  return CPU_DONE;
}
TCpuStatus CpuOp_CLD(TCpuContext* cpu) {
  cpu->Rflags &= ~CPU_FLAG_DF;
  return CPU_DONE;
}
TCpuStatus CpuOp_STD(TCpuContext* cpu) {
  cpu->Rflags |= CPU_FLAG_DF;
  return CPU_DONE;
}

TCpuStatus CpuOp_Grp3_F6(TCpuContext* cpu) { return Group3<std::uint8_t>(cpu); }
TCpuStatus CpuOp_Grp3_F7(TCpuContext* cpu) { BY_OPSIZE(Group3) }

TCpuStatus CpuOp_Grp4_FE(TCpuContext* cpu) {
  const unsigned op = cpu->ModRmReg & 7;
  if (op > 1) return CPU_FAULT_UD;
  if (op == 0)
    return RmwRm<std::uint8_t>(
        cpu, [cpu](std::uint8_t d) { return CpuAluIncDec<false, std::uint8_t>(cpu, d); });
  return RmwRm<std::uint8_t>(
      cpu, [cpu](std::uint8_t d) { return CpuAluIncDec<true, std::uint8_t>(cpu, d); });
}
