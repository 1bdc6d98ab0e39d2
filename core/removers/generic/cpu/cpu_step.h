// The pieces of a step that the run loop (cpu_run.cpp) and the replay of
// kept blocks (cpu_block_run.cpp) share: where the code is, whether a step
// must take the slow start, and what a step does once its instruction is
// decoded (the handler call, the counters, RIP and the traps).
#pragma once

#include <cstdint>

#include "cpu/cpu_internal.h"

// MC, the mode class of a step: 0 for 16-bit modes (real, virtual-8086,
// 16-bit protected), 1 for 32-bit protected mode, 2 for 64-bit mode.
template <int MC>
CPU_INLINE std::uint64_t CpuCodeLinear(const TCpuContext* cpu, std::uint64_t offset) {
  const std::uint64_t a = cpu->Seg[CPU_SEG_CS].Base + offset;
  return MC == 2 ? a : std::uint32_t(a);
}

// How an instruction's effective address is formed from the registers:
// (Gpr[Index] << Scale) + Gpr[Base] + Disp, plus RIP + RipOffset when
// RIP-relative, reduced by AddrMask. Register 16 stands for none. A register
// operand (or no ModRM byte) gives the recipe of the constant 0.
struct TCpuEaRecipe {
  std::uint64_t Disp = 0;
  std::uint64_t AddrMask = 0;
  std::uint8_t Base = 16;
  std::uint8_t Index = 16;
  std::uint8_t Scale = 0;
  std::uint8_t RipOffset = 0;  // 0: not RIP-relative
};

// Every reason for a step to take the slow start, as one value that is 0
// when there is none (fast fetch off among them: blocks need it on).
CPU_INLINE std::uint64_t CpuSlowStartBits(const TCpuContext* cpu) {
  return (cpu->Rflags & (CPU_FLAG_TF | CPU_FLAG_RF)) | (cpu->Dr[7] & 0xFF) |
         (cpu->TrapBits & CPU_TRAP_STEP) |
         ((cpu->Options ^ CPU_OPT_FAST_FETCH) & (CPU_OPT_RESUME | CPU_OPT_FAST_FETCH)) |
         cpu->LogFetch;
}

// The instruction of `length` bytes at `rip` lies wholly within the CS
// limit (32-bit code).
CPU_INLINE bool CpuWithinCsLimit(const TCpuContext* cpu, std::uint64_t rip, unsigned length) {
  const std::uint64_t limit = cpu->Seg[CPU_SEG_CS].Limit;
  return rip <= limit && limit - rip >= length - 1u;
}

// What a step does once its instruction is decoded: the handler call, the
// counters, RIP and the traps. `length` is the decoded Length, which no
// handler changes: the block runner passes it from a register.
template <int MC>
CPU_INLINE TCpuStatus CpuFinishStep(TCpuContext* cpu, TCpuStatus st, std::uint32_t cost, unsigned length) {
  cpu->InstructionCount += 1;
  cpu->Tsc += cost;

  if (CPU_LIKELY(st < 8)) {
    const std::uint64_t rip = cpu->Rip + length;
    cpu->Rip = MC == 2 ? rip : std::uint32_t(rip);
  } else if (st == CPU_REP_YIELD) {
    return st;
  }
  if (CPU_UNLIKELY(cpu->TrapBits & (CPU_TRAP_STEP | CPU_TRAP_BREAKPOINT))) {
    if (cpu->TrapBits & CPU_TRAP_STEP) {
      cpu->TrapBits &= std::uint8_t(~CPU_TRAP_STEP);
      if (st <= CPU_REP_TRAP) {
        cpu->Dr[6] |= 0x4000;
        cpu->ErrorCode = 2;
        st = CPU_FAULT_DB;
      }
    }
    if (cpu->TrapBits & CPU_TRAP_BREAKPOINT) {
      cpu->TrapBits &= std::uint8_t(~CPU_TRAP_BREAKPOINT);
      if (st <= CPU_REP_TRAP) {
        cpu->Dr[6] |= cpu->PendingDr6;
        st = CPU_FAULT_DB;
      }
      cpu->PendingDr6 = 0;
    }
  }
  return st;
}

// CpuFinishStep for a direct step that went on (CPU_DONE or CPU_BRANCH). The trap
// bits need no look: a block runs only while no single step is pending and
// no breakpoint is armed in DR7, and a direct handler changes neither.
template <int MC>
CPU_INLINE TCpuStatus CpuFinishDirectStep(TCpuContext* cpu, TCpuStatus st, std::uint32_t cost,
                                          unsigned length) {
  cpu->InstructionCount += 1;
  cpu->Tsc += cost;
  if (st == CPU_DONE) {
    const std::uint64_t rip = cpu->Rip + length;
    cpu->Rip = MC == 2 ? rip : std::uint32_t(rip);
  }
  return st;
}

template <int MC>
CPU_INLINE TCpuStatus CpuExecuteStep(TCpuContext* cpu, TCpuHandler handler, std::uint32_t cost,
                                     unsigned length) {
  return CpuFinishStep<MC>(cpu, handler(cpu), cost, length);
}
