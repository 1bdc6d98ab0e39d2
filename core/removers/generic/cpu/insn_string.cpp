// String and port-string instructions (MOVS, CMPS, STOS, LODS, SCAS, INS,
// OUTS) with and without REP/REPE/REPNE.
//
// A repeated instruction runs its loop inside one handler call. Between
// iterations it can stop early: for a pending single-step or breakpoint trap
// (CPU_REP_TRAP), and when the machine wants to see single iterations
// (CPU_REP_YIELD with CPU_OPT_RESUME set, so the next step re-enters here with
// the remaining count). A fault ends the call with rSI, rDI and rCX showing
// the completed iterations, so the restarted instruction finishes the job.
//
// Forward MOVS and STOS without any stop condition move whole page-sized
// chunks through the memory callbacks. A chunk never leaves one source page
// and one destination page, so a fault the machine reports for it is the
// fault its first element would meet: that status goes to the caller as it
// is (the machine reports some, the guard-page and stack-overflow faults, only
// once). Only a segment limit or canonical fault, which the processor finds
// itself, makes the chunk run again element by element to find the exact
// faulting element.
//
// CMPS and SCAS leave the flags of the last comparison that completed, also
// when a trap, a yield or a fault ends the loop early, as the processor does.
#include "cpu/cpu_handlers.h"
#include "cpu/cpu_internal.h"

namespace {

enum : int { OP_MOVS, OP_CMPS, OP_STOS, OP_LODS, OP_SCAS, OP_INS, OP_OUTS };

// Iterations one handler call may run before it yields to the machine, so
// that a huge count cannot keep the host inside one step for long.
constexpr std::uint64_t kMaxIterationsPerCall = 1u << 20;

CPU_INLINE void Advance(std::uint64_t* reg, unsigned asize, std::int64_t step) {
  CpuSetAtSize(reg, asize, *reg + std::uint64_t(step));
}

// The accumulator's low bytes.
template <class T>
CPU_INLINE void SetAccumulator(TCpuContext* cpu, T v) {
  if constexpr (sizeof(T) == 1)
    *reinterpret_cast<std::uint8_t*>(&cpu->Gpr[CPU_RAX]) = v;
  else
    CpuSetReg<T>(cpu, CPU_RAX, v);
}

CPU_INLINE void LogPort(TCpuContext* cpu, std::uint8_t dir, unsigned size) {
  if (dir == CPU_LOG_PORT_IN ? cpu->LogPortIn : cpu->LogPortOut) {
    cpu->LogBits |= dir;
    cpu->PortLogNumber = std::uint16_t(cpu->Gpr[CPU_RDX]);
    cpu->PortLogSize = std::uint8_t(size);
  }
}

CPU_INLINE TCpuStatus Port(TCpuContext* cpu, std::uint8_t dir, unsigned size, void* buffer) {
  LogPort(cpu, dir, size);
  const std::uint16_t port = std::uint16_t(cpu->Gpr[CPU_RDX]);
  const TCpuStatus st = cpu->AccessPort(cpu, dir, port, std::uint8_t(size), buffer);
  if (st) return st;
  if ((cpu->Cr[4] & 8) && (cpu->Dr[7] & 0xFF)) CpuCheckIoBreakpoint(cpu, port, size);
  return CPU_DONE;
}

// One iteration. CMPS and SCAS leave their comparison's flags in RFLAGS.
// Registers and flags move only on success.
template <class T, int Op>
CPU_INLINE TCpuStatus Iteration(TCpuContext* cpu, unsigned asize, std::int64_t step) {
  std::uint64_t* rsi = &cpu->Gpr[CPU_RSI];
  std::uint64_t* rdi = &cpu->Gpr[CPU_RDI];
  TCpuStatus st;
  T v;
  if constexpr (Op == OP_MOVS) {
    if ((st = CpuReadMemory(cpu, cpu->Segment, rsi, asize, sizeof(T), &v, 0, 0))) return st;
    if ((st = CpuWriteMemory(cpu, CPU_SEG_ES, rdi, asize, sizeof(T), &v, 0, 0))) return st;
    Advance(rsi, asize, step);
    Advance(rdi, asize, step);
  } else if constexpr (Op == OP_CMPS) {
    T d;
    if ((st = CpuReadMemory(cpu, cpu->Segment, rsi, asize, sizeof(T), &v, 0, 0))) return st;
    cpu->WriteLogAddress = cpu->ReadLogAddress;
    if ((st = CpuReadMemory(cpu, CPU_SEG_ES, rdi, asize, sizeof(T), &d, 0, 0))) return st;
    Advance(rsi, asize, step);
    Advance(rdi, asize, step);
    CpuAluOp<7, T>(cpu, v, d);
  } else if constexpr (Op == OP_STOS) {
    v = T(cpu->Gpr[CPU_RAX]);
    if ((st = CpuWriteMemory(cpu, CPU_SEG_ES, rdi, asize, sizeof(T), &v, 0, 0))) return st;
    Advance(rdi, asize, step);
  } else if constexpr (Op == OP_LODS) {
    if ((st = CpuReadMemory(cpu, cpu->Segment, rsi, asize, sizeof(T), &v, 0, 0))) return st;
    SetAccumulator<T>(cpu, v);
    Advance(rsi, asize, step);
  } else if constexpr (Op == OP_SCAS) {
    if ((st = CpuReadMemory(cpu, CPU_SEG_ES, rdi, asize, sizeof(T), &v, 0, 0))) return st;
    Advance(rdi, asize, step);
    CpuAluOp<7, T>(cpu, T(cpu->Gpr[CPU_RAX]), v);
  } else if constexpr (Op == OP_INS) {
    v = 0;
    if ((st = Port(cpu, CPU_LOG_PORT_IN, sizeof(T), &v))) return st;
    if ((st = CpuWriteMemory(cpu, CPU_SEG_ES, rdi, asize, sizeof(T), &v, 0, 0))) return st;
    Advance(rdi, asize, step);
  } else {
    if ((st = CpuReadMemory(cpu, cpu->Segment, rsi, asize, sizeof(T), &v, 0, 0))) return st;
    if ((st = Port(cpu, CPU_LOG_PORT_OUT, sizeof(T), &v))) return st;
    Advance(rsi, asize, step);
  }
  return CPU_DONE;
}

template <int Op>
CPU_INLINE bool StopOnLog(const TCpuContext* cpu) {
  switch (Op) {
    case OP_INS: return cpu->LogPortIn || cpu->LogWrite;
    case OP_OUTS: return cpu->LogPortOut || cpu->LogRead;
    case OP_MOVS:
    case OP_CMPS: return cpu->LogRead || cpu->LogWrite;
    case OP_STOS: return cpu->LogWrite;
    default: return cpu->LogRead;
  }
}

CPU_INLINE std::uint64_t Linear(const TCpuContext* cpu, unsigned seg, std::uint64_t offset) {
  const std::uint64_t a = cpu->Seg[seg].Base + offset;
  return cpu->Mode == CPU_MODE_LONG ? a : std::uint32_t(a);
}

// A chunk's fault that the processor found itself (segment, limit or
// canonical tests): the elements before the one that meets it must still run.
CPU_INLINE bool FoundByProcessor(TCpuStatus st) {
  return st == CPU_FAULT_GP || st == CPU_FAULT_SS || st == CPU_FAULT_AC;
}

// Bulk MOVS/STOS: up to one page of elements in one read and one write. Moves
// the registers and returns the number of elements done; 0 when the chunk
// must be done element by element (too small, overlapping, or a fault the
// processor found itself), or with *failed set to the status of a fault the
// machine reported for the chunk's pages (no element of the chunk done).
template <class T, int Op>
std::uint64_t Chunk(TCpuContext* cpu, unsigned asize, std::uint64_t count, TCpuStatus* failed) {
  constexpr std::uint64_t kChunkBytes = 4096;
  const std::uint64_t mask = CpuSizeMask(asize);
  const std::uint64_t di = cpu->Gpr[CPU_RDI] & mask;
  const std::uint64_t dLin = Linear(cpu, CPU_SEG_ES, di);
  std::uint64_t bytes = kChunkBytes - (dLin & 0xFFF);
  std::uint64_t si = 0, sLin = 0;
  if constexpr (Op == OP_MOVS) {
    si = cpu->Gpr[CPU_RSI] & mask;
    sLin = Linear(cpu, cpu->Segment, si);
    const std::uint64_t srcRoom = kChunkBytes - (sLin & 0xFFF);
    if (srcRoom < bytes) bytes = srcRoom;
    // A destination just above the source would see its own stores.
    if (dLin > sLin && dLin - sLin < bytes) bytes = dLin - sLin;
    if (mask - si < bytes) bytes = mask - si + 1;
  }
  if (mask - di < bytes) bytes = mask - di + 1;
  std::uint64_t n = bytes / sizeof(T);
  if (n > count) n = count;
  if (n < 2) return 0;
  const std::uint64_t total = n * sizeof(T);
  alignas(16) std::uint8_t buffer[kChunkBytes];
  if constexpr (Op == OP_MOVS) {
    std::uint64_t off = si;
    if (const TCpuStatus st = CpuReadMemory(cpu, cpu->Segment, &off, 8, total, buffer, 0, 0)) {
      if (!FoundByProcessor(st)) *failed = st;
      return 0;
    }
  } else {
    const T v = T(cpu->Gpr[CPU_RAX]);
    for (std::uint64_t i = 0; i < n; ++i) std::memcpy(buffer + i * sizeof(T), &v, sizeof(T));
  }
  std::uint64_t off = di;
  const std::uint8_t logWrite = cpu->LogWrite;
  if (const TCpuStatus st = CpuWriteMemory(cpu, CPU_SEG_ES, &off, 8, total, buffer, 0, 0)) {
    if (!FoundByProcessor(st)) *failed = st;
    return 0;
  }
  // The log shows the last element, as the element-wise loop would leave it.
  if constexpr (Op == OP_MOVS) {
    cpu->ReadLogAddress = sLin + total - sizeof(T);
    cpu->ReadLogSize = sizeof(T);
    Advance(&cpu->Gpr[CPU_RSI], asize, std::int64_t(total));
  }
  if (logWrite) {
    cpu->WriteLogAddress = dLin + total - sizeof(T);
    cpu->WriteLogSize = sizeof(T);
  }
  Advance(&cpu->Gpr[CPU_RDI], asize, std::int64_t(total));
  return n;
}

template <class T, int Op>
TCpuStatus StringInsn(TCpuContext* cpu) {
  constexpr bool kCompare = Op == OP_CMPS || Op == OP_SCAS;
  const unsigned asize = CpuDefaultAddrSize(cpu);
  const std::int64_t step =
      (cpu->Rflags & CPU_FLAG_DF) ? -std::int64_t(sizeof(T)) : std::int64_t(sizeof(T));
  const std::uint16_t pfx = cpu->Prefixes;
  if (!(pfx & (CPU_PFX_REP | CPU_PFX_REPNE))) return Iteration<T, Op>(cpu, asize, step);

  std::uint64_t* rcx = &cpu->Gpr[CPU_RCX];
  const std::uint64_t mask = CpuSizeMask(asize);
  std::uint64_t count = *rcx & mask;
  if (count == 0) return CPU_DONE;
  if (count == 1) {
    const TCpuStatus st = Iteration<T, Op>(cpu, asize, step);
    if (st) return st;
    CpuSetAtSize(rcx, asize == 2 ? 2 : 8, 0);
    cpu->RepCount += 1;
    return CPU_DONE;
  }

  const bool stopSwitch = (cpu->Options & CPU_OPT_REP_SINGLE) || cpu->StopRepAlways ||
                          (cpu->StopRepOnLog && StopOnLog<Op>(cpu));
  const bool stopOnEqual = (pfx & CPU_PFX_REPNE) != 0;
  std::uint64_t iterations = 0;
  TCpuStatus status = CPU_DONE;

  if constexpr (Op == OP_MOVS || Op == OP_STOS) {
    if (!stopSwitch && step > 0 && !(cpu->TrapBits & (CPU_TRAP_STEP | CPU_TRAP_BREAKPOINT)) &&
        !(cpu->Dr[7] & 0xFF) && !(cpu->Cr[0] & cpu->Rflags & CPU_FLAG_AC)) {
      while (count > 0 && iterations < kMaxIterationsPerCall) {
        TCpuStatus failed = CPU_DONE;
        std::uint64_t n = Chunk<T, Op>(cpu, asize, count, &failed);
        if (failed) {
          status = failed;
          break;
        }
        if (n == 0) {
          if ((status = Iteration<T, Op>(cpu, asize, step))) break;
          n = 1;
        }
        count -= n;
        iterations += n;
      }
    }
  }

  for (; status == CPU_DONE;) {
    if (count == 0) break;
    if (iterations >= kMaxIterationsPerCall) {
      cpu->Options |= CPU_OPT_RESUME;
      status = CPU_REP_YIELD;
      break;
    }
    if ((status = Iteration<T, Op>(cpu, asize, step))) break;
    --count;
    ++iterations;
    if constexpr (kCompare) {
      const bool equal = (cpu->Rflags & CPU_FLAG_ZF) != 0;
      if (count == 0 || equal == stopOnEqual) break;
    } else {
      if (count == 0) break;
    }
    if (cpu->TrapBits & (CPU_TRAP_STEP | CPU_TRAP_BREAKPOINT)) {
      status = CPU_REP_TRAP;
      break;
    }
    if (stopSwitch) {
      cpu->Options |= CPU_OPT_RESUME;
      status = CPU_REP_YIELD;
      break;
    }
  }
  cpu->RepCount += std::uint32_t(iterations);
  if (iterations) cpu->InstructionCount += std::uint32_t(iterations - 1);
  if (iterations) CpuSetAtSize(rcx, asize == 2 ? 2 : 8, count);
  return status;
}

// Element size of INS/OUTS word forms: 2 or 4 by mode and 66, never 8.
template <int Op>
TCpuStatus PortString(TCpuContext* cpu) {
  if (CpuDefaultOpSize(cpu) == 2) return StringInsn<std::uint16_t, Op>(cpu);
  return StringInsn<std::uint32_t, Op>(cpu);
}

template <int Op>
TCpuStatus WordString(TCpuContext* cpu) {
  switch (cpu->OperandSize) {
    case 2: return StringInsn<std::uint16_t, Op>(cpu);
    case 8: return StringInsn<std::uint64_t, Op>(cpu);
    default: return StringInsn<std::uint32_t, Op>(cpu);
  }
}

}  // namespace

TCpuStatus CpuOp_INSB(TCpuContext* cpu) { return StringInsn<std::uint8_t, OP_INS>(cpu); }
TCpuStatus CpuOp_INSW(TCpuContext* cpu) { return PortString<OP_INS>(cpu); }
TCpuStatus CpuOp_OUTSB(TCpuContext* cpu) { return StringInsn<std::uint8_t, OP_OUTS>(cpu); }
TCpuStatus CpuOp_OUTSW(TCpuContext* cpu) { return PortString<OP_OUTS>(cpu); }
TCpuStatus CpuOp_MOVSB(TCpuContext* cpu) { return StringInsn<std::uint8_t, OP_MOVS>(cpu); }
TCpuStatus CpuOp_MOVSW(TCpuContext* cpu) { return WordString<OP_MOVS>(cpu); }
TCpuStatus CpuOp_CMPSB(TCpuContext* cpu) { return StringInsn<std::uint8_t, OP_CMPS>(cpu); }
TCpuStatus CpuOp_CMPSW(TCpuContext* cpu) { return WordString<OP_CMPS>(cpu); }
TCpuStatus CpuOp_STOSB(TCpuContext* cpu) { return StringInsn<std::uint8_t, OP_STOS>(cpu); }
TCpuStatus CpuOp_STOSW(TCpuContext* cpu) { return WordString<OP_STOS>(cpu); }
TCpuStatus CpuOp_LODSB(TCpuContext* cpu) { return StringInsn<std::uint8_t, OP_LODS>(cpu); }
TCpuStatus CpuOp_LODSW(TCpuContext* cpu) { return WordString<OP_LODS>(cpu); }
TCpuStatus CpuOp_SCASB(TCpuContext* cpu) { return StringInsn<std::uint8_t, OP_SCAS>(cpu); }
TCpuStatus CpuOp_SCASW(TCpuContext* cpu) { return WordString<OP_SCAS>(cpu); }
