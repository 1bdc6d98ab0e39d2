// The processor over arbitrary code: CpuRun on any bytes, in every mode, at
// user and kernel privilege, must keep the step contract. It reports every
// step to OnStep and ends when OnStep says so (the run stops after a budget
// of steps, however the code loops or repeats); RIP stays a value the mode
// can hold, and stays on the faulting instruction when a fault is reported;
// nothing outside the machine's memory is touched (the sanitizers watch).
//
// Input: byte 0 picks the mode, privilege, direction flag, single-step
// trap flag and a count in rCX; the rest is the code, at
// 0x1000 in a small flat memory (0x1000-0x10000, readable, writable and
// executable; page 0 unmapped). A fault moves on to the next byte, as a
// crude exception handler would, so one input runs many instructions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "cpu/cpu_context.h"
#include "cpu/tests/cpu_test_machine.h"
// The test machine is built into the CPU tests, not into a library: take its
// source here.
#include "cpu/tests/cpu_test_machine.cpp"

namespace {

constexpr std::uint32_t kStepBudget = 64;
constexpr std::uint64_t kCodeAt = 0x1000;
constexpr std::uint64_t kMemoryEnd = 0x10000;

struct TRunWatch {
  std::uint32_t steps = 0;
  std::uint64_t rip_before = 0;  // RIP when the step began
  TCpuStatus last = CPU_DONE;
};
TRunWatch g_watch;

bool RipFitsMode(const TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) {
    const std::int64_t r = static_cast<std::int64_t>(cpu->Rip);
    // In 64-bit code RIP is canonical; in compatibility mode it is 32-bit.
    return (r >> 47) == 0 || (r >> 47) == -1;
  }
  return cpu->Rip <= 0xFFFFFFFFull;
}

bool IsTrap(TCpuStatus status) {
  // Reported after the instruction: RIP has moved on.
  return status == CPU_FAULT_DB || status == CPU_FAULT_BP || status == CPU_FAULT_OF;
}

std::uint8_t Step(TCpuContext* cpu, TCpuStatus status) {
  if (cpu->Mode > CPU_MODE_LONG) std::abort();
  if (!RipFitsMode(cpu)) std::abort();
  if (status >= CPU_FAULT && !IsTrap(status) && cpu->Rip != g_watch.rip_before) std::abort();
  ++g_watch.steps;
  g_watch.last = status;
  g_watch.rip_before = cpu->Rip;
  if (g_watch.steps >= kStepBudget) return CPU_STEP_BUDGET;
  if (status >= CPU_FAULT) return CPU_STEP_STOP;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > kMemoryEnd - kCodeAt) return 0;
  static const TCpuMode kModes[4] = {CPU_MODE_REAL, CPU_MODE_PROT16, CPU_MODE_PROT32, CPU_MODE_LONG};
  const TCpuMode mode = kModes[data[0] & 3];
  const bool kernel = (data[0] & 4) != 0;

  TTestMachine m(mode, kernel);
  // As the machine does: the data callbacks hand their pages to the
  // processor, whose direct handlers then reach memory without them.
  m.OfferDirectPages = true;
  m.Map(kCodeAt, kMemoryEnd - kCodeAt, TM_RWX);
  m.Poke(kCodeAt, data + 1, size - 1);
  m.Cpu.Rip = kCodeAt;
  for (unsigned r = 0; r < 16; ++r) m.Cpu.Gpr[r] = 0x2000 + 0x400 * r;  // inside the memory
  m.Cpu.Gpr[1] = (data[0] >> 4) & 7;                                    // a short count
  m.Cpu.Gpr[4] = 0xF000;                                                // a stack with room
  m.Cpu.Rflags = 0x202 | ((data[0] & 8) ? 0x400 : 0) | ((data[0] & 0x80) ? 0x100 : 0);  // DF, TF
  m.Cpu.OnStep = Step;

  g_watch = TRunWatch{};
  g_watch.rip_before = m.Cpu.Rip;
  for (int run = 0; run < static_cast<int>(kStepBudget) && g_watch.steps < kStepBudget; ++run) {
    const std::uint8_t answer = CpuRun(&m.Cpu);
    if (answer != CPU_STEP_STOP && answer != CPU_STEP_BUDGET) std::abort();  // only what Step said
    if (answer == CPU_STEP_BUDGET) break;
    if (IsTrap(g_watch.last)) continue;  // reported after the instruction: go on from there
    // A fault: resume at the next byte.
    m.Cpu.Rip = (m.Cpu.Mode == CPU_MODE_LONG) ? m.Cpu.Rip + 1 : (m.Cpu.Rip + 1) & 0xFFFFFFFF;
    g_watch.rip_before = m.Cpu.Rip;
  }
  if (g_watch.steps > kStepBudget) std::abort();
  return 0;
}
