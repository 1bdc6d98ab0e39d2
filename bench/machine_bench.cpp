// The emulated machine's memory path against the flat memory of the CPU
// benchmark: the same guest loops run once over a flat host buffer and once
// through a machine address space (page tables, frames and the machine's
// memory callbacks). Also machines created and destroyed per second, and the
// first machine of a fresh process beside a later one.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/api_dispatch.h"
#include "cpu/cpu_context.h"
#include "flat_guest.h"
#include "machine/run/client.h"
#include "machine/memory/guest_memory.h"
#include "machine/machine.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"
#include "program_runs.h"

namespace {

using namespace bench_flat;

constexpr std::uint64_t kBase = kFlatBase;
constexpr std::uint64_t kSize = kFlatSize;

// ---- Common runner --------------------------------------------------------
struct TRun {
  std::uint64_t Remaining = 0;
};

std::uint8_t CountStep(TCpuContext* cpu, TCpuStatus) {
  auto* r = static_cast<TRun*>(cpu->HostSlot5);
  return --r->Remaining == 0 ? CPU_STEP_BUDGET : 0;
}

void Loop(benchmark::State& state, TCpuContext* cpu, TRun* run, std::uint64_t steps,
          std::uint64_t bytesPerPass) {
  std::uint64_t total = 0;
  for (auto _ : state) {
    run->Remaining = steps;
    if (CpuRun(cpu) != CPU_STEP_BUDGET ||
        (cpu->LastStatus > CPU_BRANCH && cpu->LastStatus != CPU_REP_YIELD)) {
      state.SkipWithError("guest loop faulted");
      break;
    }
    total += steps;
  }
  if (bytesPerPass)
    state.SetBytesProcessed(std::int64_t(state.iterations() * bytesPerPass));
  else
    state.counters["MIPS"] = benchmark::Counter(double(total) / 1e6, benchmark::Counter::kIsRate);
}

void RunFlat(benchmark::State& state, const std::vector<std::uint8_t>& code, std::uint64_t steps,
             std::uint64_t bytesPerPass = 0) {
  TFlatMemory flat;
  TRun run;
  TCpuContext cpu;
  AttachFlatMemory(&cpu, &flat, code);
  cpu.OnStep = CountStep;
  cpu.HostSlot5 = &run;
  Loop(state, &cpu, &run, steps, bytesPerPass);
}

void RunMachine(benchmark::State& state, const std::vector<std::uint8_t>& code,
                std::uint64_t steps, std::uint64_t bytesPerPass = 0) {
  TEmuMachineConfig config;
  EmuInitMachineConfig(&config, nullptr);
  config.Api = &g_ApiMachineInterface;
  config.PageBudget = 1024;
  TEmuMachine* machine = EmuAllocateMachine(&config);
  TEmuProcess* process = EmuCreateMemoryProcess(machine, true);
  std::uint64_t base = kBase;
  if (EmuAllocateVirtualMemory(process, &base, kSize, kSize, 0x3000, 0x40, 7) != 0) {
    state.SkipWithError("no guest memory");
    EmuTearDownMachine(machine);
    return;
  }
  EmuAccessGuestMemory(&process->MemoryAccessor, CPU_ACCESS_WRITE, kBase, code.size(),
                       const_cast<std::uint8_t*>(code.data()), nullptr);
  auto thread = std::make_unique<TEmuThread>();
  thread->Process = process;
  TRun run;
  TCpuContext* cpu = &thread->Cpu;
  CpuReset(cpu);
  EmuAttachCpu(cpu, process, thread.get());
  cpu->OnStep = CountStep;
  cpu->HostSlot5 = &run;
  PromiseQuietSteps(cpu);
  SetFlatLongMode(cpu);
  Loop(state, cpu, &run, steps, bytesPerPass);
  EmuTearDownMachine(machine);
}

// ---- The CPU benchmark's loops --------------------------------------------
std::vector<std::uint8_t> LargeCodeLoop() {
  std::vector<std::uint8_t> code;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    code.push_back(0x05);
    for (int b = 0; b < 4; ++b) code.push_back(std::uint8_t((i * 2654435761u) >> (8 * b)));
  }
  const std::int32_t back = -std::int32_t(code.size() + 5);
  code.push_back(0xE9);
  for (int b = 0; b < 4; ++b) code.push_back(std::uint8_t(std::uint32_t(back) >> (8 * b)));
  return code;
}

// Read-modify-write of memory operands: the direct-store path.
const std::vector<std::uint8_t> kReadModifyWriteLoop = {
    0xBE, 0x00, 0x00, 0x02, 0x00,  // mov esi, 0x20000
    0x31, 0xC9,                    // xor ecx, ecx
    0x01, 0x04, 0x8E,              // add [rsi+rcx*4], eax
    0x83, 0x34, 0x8E, 0x05,        // xor dword [rsi+rcx*4], 5
    0xFF, 0xC1,                    // inc ecx
    0x81, 0xE1, 0xFF, 0x3F, 0x00, 0x00,  // and ecx, 0x3FFF
    0xEB, 0xEF,                    // jmp
};

constexpr std::uint32_t kStringBytes = 256 * 1024;
std::vector<std::uint8_t> RepMovsbLoop() {
  std::vector<std::uint8_t> code = {0xBE, 0x00, 0x00, 0x02, 0x00, 0xBF, 0x00, 0x00, 0x08, 0x00,
                                    0xB9, 0x00, 0x00, 0x04, 0x00, 0xF3, 0xA4};
  code.push_back(0xEB);
  code.push_back(std::uint8_t(-(std::int8_t(code.size()) + 1)));
  return code;
}

constexpr std::uint64_t kChunk = 10'000'000;

void BM_FlatIntegerLoop(benchmark::State& s) { RunFlat(s, kIntegerLoop, kChunk); }
void BM_MachineIntegerLoop(benchmark::State& s) { RunMachine(s, kIntegerLoop, kChunk); }
void BM_FlatMemoryCopyLoop(benchmark::State& s) { RunFlat(s, kMemoryCopyLoop, kChunk); }
void BM_MachineMemoryCopyLoop(benchmark::State& s) { RunMachine(s, kMemoryCopyLoop, kChunk); }
void BM_FlatLargeCodeLoop(benchmark::State& s) { RunFlat(s, LargeCodeLoop(), kChunk); }
void BM_MachineLargeCodeLoop(benchmark::State& s) { RunMachine(s, LargeCodeLoop(), kChunk); }
void BM_FlatReadModifyWriteLoop(benchmark::State& s) { RunFlat(s, kReadModifyWriteLoop, kChunk); }
void BM_MachineReadModifyWriteLoop(benchmark::State& s) {
  RunMachine(s, kReadModifyWriteLoop, kChunk);
}
void BM_FlatRepMovsb(benchmark::State& s) { RunFlat(s, RepMovsbLoop(), 5 * 16, 16ULL * kStringBytes); }
void BM_MachineRepMovsb(benchmark::State& s) {
  RunMachine(s, RepMovsbLoop(), 5 * 16, 16ULL * kStringBytes);
}
BENCHMARK(BM_FlatIntegerLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MachineIntegerLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatMemoryCopyLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MachineMemoryCopyLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatLargeCodeLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MachineLargeCodeLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatReadModifyWriteLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MachineReadModifyWriteLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatRepMovsb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MachineRepMovsb)->Unit(benchmark::kMillisecond);

// ---- Machines created and destroyed ---------------------------------------
void BM_MachineCreateDestroy(benchmark::State& state) {
  TEmuMachineConfig config;
  EmuInitMachineConfig(&config, nullptr);
  config.Api = &g_ApiMachineInterface;
  config.PageBudget = 6144;
  for (auto _ : state) {
    TEmuMachine* m = EmuAllocateMachine(&config);
    benchmark::DoNotOptimize(m);
    EmuTearDownMachine(m);
  }
  state.counters["machines/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MachineCreateDestroy);

// With one address space: page tables for a stack-sized range and a few
// touched pages, as a process set-up would make.
void BM_MachineCreateDestroyWithAddressSpace(benchmark::State& state) {
  TEmuMachineConfig config;
  EmuInitMachineConfig(&config, nullptr);
  config.Api = &g_ApiMachineInterface;
  config.PageBudget = 6144;
  for (auto _ : state) {
    TEmuMachine* m = EmuAllocateMachine(&config);
    TEmuProcess* p = EmuCreateMemoryProcess(m, true);
    std::uint64_t a = 0;
    EmuAllocateVirtualMemory(p, &a, 0x100000, 0x10000, 0x3000, 0x04, 7);
    EmuFillGuestMemory(&p->MemoryAccessor, a, 0x4000, 0);
    benchmark::DoNotOptimize(a);
    EmuTearDownMachine(m);
  }
  state.counters["machines/s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MachineCreateDestroyWithAddressSpace);

}  // namespace

namespace {

// ---- The first machine of a process ----------------------------------------
// Creation, and the way from creation to a small mingw program's entry point,
// of the first machine a fresh process makes (each family run and each test
// process starts with one) beside a later machine of the same process.

// Beside the times, the page faults the process took on the way: on a
// loaded or virtual host a first touch of a page costs tens of
// microseconds, and their count does not vary with the load.
struct TMachineTimes {
  double CreateMs = 0, EntryMs = 0;
  long CreateFaults = 0, EntryFaults = 0;
  bool Reached = false;
};

long PageFaultsSoFar() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

using bench_programs::ReadProgram;

std::string SmallProgramPath(bool is64) {
  return std::string(PURGIX_BINARY_DIR) + "/machine_e2e/seh_program_" + (is64 ? "x86_64" : "i686") + ".exe";
}

TMachineTimes TimeOneMachine(const std::vector<std::uint8_t>& program) {
  using Clock = std::chrono::steady_clock;
  TMachineTimes t;
  const long startFaults = PageFaultsSoFar();
  const Clock::time_point start = Clock::now();
  TEmuMachine* machine = bench_programs::CreateMachine(program);
  if (!machine) return t;
  const Clock::time_point created = Clock::now();
  const long createdFaults = PageFaultsSoFar();
  t.Reached = bench_programs::RunToEntry(machine);
  const Clock::time_point entered = Clock::now();
  t.CreateFaults = createdFaults - startFaults;
  t.EntryFaults = PageFaultsSoFar() - createdFaults;
  EmuDestroyMachine(machine);
  t.CreateMs = std::chrono::duration<double, std::milli>(created - start).count();
  t.EntryMs = std::chrono::duration<double, std::milli>(entered - created).count();
  return t;
}

// A child started with PURGIX_BENCH_FIRST_MACHINE set to 32 or 64 times its
// first machine before the benchmark library runs, prints the times and
// ends.
const bool kFirstMachineChild = [] {
  const char* bits = std::getenv("PURGIX_BENCH_FIRST_MACHINE");
  if (!bits) return false;
  EmuStartup();
  const TMachineTimes t = TimeOneMachine(ReadProgram(SmallProgramPath(std::strcmp(bits, "64") == 0)));
  std::printf("%.6f %.6f %d %ld %ld\n", t.CreateMs, t.EntryMs, t.Reached ? 1 : 0, t.CreateFaults,
              t.EntryFaults);
  std::fflush(stdout);
  std::_Exit(0);
}();

// The first machine of a fresh process: each iteration starts this program
// again as such a child.
void BM_FirstMachineOfAFreshProcess(benchmark::State& state) {
  const bool is64 = state.range(0) == 64;
  if (ReadProgram(SmallProgramPath(is64)).empty()) {
    state.SkipWithError("program not built (mingw-w64 cross compilers missing)");
    return;
  }
  double create = 0, entry = 0, createFaults = 0, entryFaults = 0;
  for (auto _ : state) {
    const std::string command = std::string("PURGIX_BENCH_FIRST_MACHINE=") + (is64 ? "64" : "32") +
                                " /proc/" + std::to_string(getpid()) + "/exe";
    FILE* child = popen(command.c_str(), "r");
    TMachineTimes t;
    int reached = 0;
    if (!child ||
        std::fscanf(child, "%lf %lf %d %ld %ld", &t.CreateMs, &t.EntryMs, &reached, &t.CreateFaults,
                    &t.EntryFaults) != 5 ||
        !reached) {
      if (child) pclose(child);
      state.SkipWithError("the child's first machine did not reach the entry point");
      return;
    }
    pclose(child);
    create += t.CreateMs;
    entry += t.EntryMs;
    createFaults += double(t.CreateFaults);
    entryFaults += double(t.EntryFaults);
    state.SetIterationTime((t.CreateMs + t.EntryMs) / 1000.0);
  }
  state.counters["create_ms"] = create / double(state.iterations());
  state.counters["to_entry_ms"] = entry / double(state.iterations());
  state.counters["create_faults"] = createFaults / double(state.iterations());
  state.counters["to_entry_faults"] = entryFaults / double(state.iterations());
}
BENCHMARK(BM_FirstMachineOfAFreshProcess)->Arg(32)->Arg(64)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// A later machine of the same process, for comparison.
void BM_LaterMachineOfTheSameProcess(benchmark::State& state) {
  const std::vector<std::uint8_t> program = ReadProgram(SmallProgramPath(state.range(0) == 64));
  if (program.empty()) {
    state.SkipWithError("program not built (mingw-w64 cross compilers missing)");
    return;
  }
  EmuStartup();
  TimeOneMachine(program);
  double create = 0, entry = 0, faults = 0;
  for (auto _ : state) {
    const TMachineTimes t = TimeOneMachine(program);
    if (!t.Reached) {
      state.SkipWithError("the machine did not reach the entry point");
      return;
    }
    create += t.CreateMs;
    entry += t.EntryMs;
    faults += double(t.CreateFaults + t.EntryFaults);
    state.SetIterationTime((t.CreateMs + t.EntryMs) / 1000.0);
  }
  state.counters["create_ms"] = create / double(state.iterations());
  state.counters["to_entry_ms"] = entry / double(state.iterations());
  state.counters["faults"] = faults / double(state.iterations());
}
BENCHMARK(BM_LaterMachineOfTheSameProcess)->Arg(32)->Arg(64)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
