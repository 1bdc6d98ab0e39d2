// What the machine's run loop costs: the shared integer loop runs on one
// process address space twice, once through EmuRun (scheduler, the step
// callback's clock, budget and slice accounting) and once with CpuRun
// free-running under a bare step counter. The goal is a machine cost of at
// most 1.5 times the free-running CPU.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "api/api_dispatch.h"
#include "flat_guest.h"
#include "machine/memory/guest_memory.h"
#include "machine/machine.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"
#include "machine/processes/thread.h"
#include "machine/memory/virtual_memory.h"

namespace {

constexpr std::uint64_t kRegion = 0x10000000;
constexpr std::uint64_t kRegionSize = 0x100000;
constexpr std::uint32_t kStepsPerPass = 1'000'000;

// 64-bit image headers of a program (the PE signature onwards, 264 bytes).
std::vector<std::uint8_t> Headers64() {
  std::vector<std::uint8_t> h(EMU_IMAGE_HEADERS_SIZE, 0);
  auto put = [&](std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) h[at + i] = std::uint8_t(v >> (8 * i));
  };
  put(0, 0x4550, 4);
  put(4, 0x8664, 2);
  put(20, 240, 2);
  put(22, 0x0022, 2);
  put(24, 0x20B, 2);
  put(24 + 16, 0x1000, 4);
  put(24 + 24, 0x140000000ULL, 8);
  put(24 + 32, 0x1000, 4);
  put(24 + 36, 0x200, 4);
  put(24 + 56, 0x10000, 4);
  put(24 + 68, 3, 2);
  put(24 + 72, 0x100000, 8);
  put(24 + 80, 0x10000, 8);
  put(24 + 88, 0x100000, 8);
  put(24 + 96, 0x1000, 8);
  return h;
}

// The shared integer loop with its table addresses moved into the region.
std::vector<std::uint8_t> IntegerLoop() {
  std::vector<std::uint8_t> code = bench_flat::kIntegerLoop;
  const std::uint32_t in = std::uint32_t(kRegion + 0x20000), out = std::uint32_t(kRegion + 0x40000);
  std::memcpy(code.data() + 1, &in, 4);
  std::memcpy(code.data() + 6, &out, 4);
  return code;
}

struct TRunMachine {
  TEmuMachineConfig Config{};
  TEmuMachine* Machine = nullptr;
  TEmuProcess* Process = nullptr;
  TEmuThread* Thread = nullptr;
  std::vector<std::uint8_t> Headers = Headers64();

  bool Make(std::vector<std::uint8_t> code = IntegerLoop()) {
    EmuInitMachineConfig(&Config, nullptr);
    Config.Api = &g_ApiMachineInterface;
    Config.PageBudget = 4096;
    Machine = EmuAllocateMachine(&Config);
    if (!Machine) return false;
    Machine->Flags |= EMU_MF_64BIT;
    TEmuCreateProcessInfo info{};
    info.ImagePath = "C:\\bench.exe";
    info.ImageHeaders = Headers.data();
    info.Flags = EMU_CPF_IMAGE_64;
    info.PriorityClass = 2;
    if (EmuCreateProcess(Machine, &info, &Process, nullptr) != 0) return false;
    std::uint64_t base = kRegion;
    if (EmuAllocateVirtualMemory(Process, &base, kRegionSize, kRegionSize, 0x3000, 0x40, 0) != 0)
      return false;
    if (EmuAccessGuestMemory(&Process->MemoryAccessor, CPU_ACCESS_WRITE, kRegion, code.size(),
                             code.data(), nullptr) != 0)
      return false;
    TEmuCreateThreadInfo t{};
    t.Process = Process;
    t.StartAddress = kRegion;
    if (EmuCreateThread(Machine, &t, &Thread) != 0) return false;
    Thread->ApcCount = 0;
    Thread->ApcPending = 0;
    Thread->Cpu.Rip = kRegion;
    TEmuMachineEvent e{};
    while (EmuTakeMachineEvent(Machine, &e)) {
    }
    return true;
  }
  ~TRunMachine() {
    if (Machine) EmuTearDownMachine(Machine);
  }
};

void RunMachineLoop(benchmark::State& state, const std::vector<std::uint8_t>& code) {
  TRunMachine m;
  if (!m.Make(code)) {
    state.SkipWithError("no machine");
    return;
  }
  std::uint64_t total = 0;
  for (auto _ : state) {
    TEmuMachineEvent e{};
    const std::uint32_t used = EmuRun(m.Machine, &e, 0, kStepsPerPass - 1);
    if (e.Kind != EMU_EV_BUDGET) {
      state.SkipWithError("the loop stopped");
      break;
    }
    total += used;
  }
  state.counters["MIPS"] = benchmark::Counter(double(total) / 1e6, benchmark::Counter::kIsRate);
}

void BM_EmuRunIntegerLoop(benchmark::State& state) { RunMachineLoop(state, IntegerLoop()); }

// A decryptor that rewrites the bytes after it on its own code page, as
// virus decryptors do, in plain runs.
void BM_EmuRunSelfDecryptLoop(benchmark::State& state) {
  RunMachineLoop(state, bench_flat::SelfDecryptLoop());
}

struct TCount {
  std::uint64_t Remaining = 0;
};

std::uint8_t CountStep(TCpuContext* cpu, TCpuStatus) {
  auto* c = static_cast<TCount*>(cpu->HostSlot5);
  return --c->Remaining == 0 ? CPU_STEP_BUDGET : 0;
}

void BM_CpuRunIntegerLoop(benchmark::State& state) {
  TRunMachine m;
  if (!m.Make()) {
    state.SkipWithError("no machine");
    return;
  }
  TCount count;
  TCpuContext* cpu = &m.Thread->Cpu;
  cpu->OnStep = CountStep;
  cpu->HostSlot5 = &count;
  std::uint64_t total = 0;
  for (auto _ : state) {
    count.Remaining = kStepsPerPass;
    if (CpuRun(cpu) != CPU_STEP_BUDGET || cpu->LastStatus > CPU_BRANCH) {
      state.SkipWithError("the loop faulted");
      break;
    }
    total += kStepsPerPass;
  }
  state.counters["MIPS"] = benchmark::Counter(double(total) / 1e6, benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_CpuRunIntegerLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmuRunIntegerLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmuRunSelfDecryptLoop)->Unit(benchmark::kMillisecond);
