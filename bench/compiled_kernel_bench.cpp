// A compiled C workload (a sort, a hash table with chaining, double
// arithmetic) natively on the host and as a mingw-w64 guest program in the
// emulated machine, interleaved in one benchmark iteration. The machine's
// share is timed from the program's entry point to its ExitProcess (machine
// creation and the loader's work are not counted); both shares in thread
// CPU time. Counters: native and machine milliseconds per run, the
// slowdown (machine / native), and the guest's millions of instructions
// per second. The guest's exit code must equal the native checksum.
//
// Pin it to one core: taskset -c 7 ./compiled_kernel_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "api/api_dispatch.h"
#include "compiled_kernel.h"
#include "machine/run/client.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"

namespace {

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::vector<std::uint8_t> ReadProgram(const char* path) {
  std::vector<std::uint8_t> out;
  if (FILE* f = std::fopen(path, "rb")) {
    std::uint8_t buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return out;
}

// One run of the guest program: the machine is made and run to the entry
// point, then timed to the process's end.
struct TGuestRun {
  double Seconds = 0;
  std::uint64_t Clocks = 0;
  std::uint32_t ExitCode = 0;
  bool Ok = false;
};

TGuestRun RunGuest(const std::vector<std::uint8_t>& program) {
  TGuestRun run;
  TEmuMachineConfig config;
  EmuInitMachineConfig(&config, nullptr);
  config.Api = &g_ApiMachineInterface;
  config.PageBudget = 6144;
  config.Sample.Buffer = const_cast<std::uint8_t*>(program.data());
  config.Sample.BufferLength = std::uint32_t(program.size());
  TEmuMachine* machine = nullptr;
  if (EmuCreateMachine(&machine, &config) < 0) return run;
  TEmuProcess* process = nullptr;
  bool atEntry = false;
  double start = 0;
  for (int i = 0; i < 10'000; ++i) {
    TEmuMachineEvent event{};
    const std::uint32_t clocks = EmuRun(machine, &event, 0, 50'000'000);
    if (atEntry) run.Clocks += clocks;
    if (event.Kind == EMU_EV_PROCESS_CREATED && !process) process = event.Process;
    if (event.Kind == EMU_EV_GUEST_ENTRY && event.GuestEntry.EntryKind == 2 && !atEntry) {
      atEntry = true;
      start = ThreadSeconds();
      continue;
    }
    if (event.Kind == EMU_EV_PROCESS_EXITED) {
      run.Seconds = ThreadSeconds() - start;
      run.Ok = atEntry && process;
      if (process) run.ExitCode = process->ExitStatus;
      break;
    }
    if (event.Kind != EMU_EV_PROCESS_CREATED && event.Kind != EMU_EV_THREAD_CREATED &&
        event.Kind != EMU_EV_IMAGE_MAPPED && event.Kind != EMU_EV_GUEST_ENTRY &&
        event.Kind != EMU_EV_BUDGET && event.Kind != EMU_EV_THREAD_EXITED)
      break;
  }
  EmuDestroyMachine(machine);
  return run;
}

void BM_CompiledKernel64(benchmark::State& state) {
  EmuStartup();
  const std::vector<std::uint8_t> program = ReadProgram(PURGIX_KERNEL_GUEST);
  if (program.empty()) {
    state.SkipWithError("guest program not built (mingw-w64 cross compiler missing)");
    return;
  }
  double nativeSeconds = 0, machineSeconds = 0;
  std::uint64_t clocks = 0;
  for (auto _ : state) {
    const double t0 = ThreadSeconds();
    std::uint32_t expected = CompiledKernel(COMPILED_KERNEL_SEED, COMPILED_KERNEL_ROUNDS);
    benchmark::DoNotOptimize(expected);
    nativeSeconds += ThreadSeconds() - t0;
    const TGuestRun run = RunGuest(program);
    if (!run.Ok || run.ExitCode != expected) {
      state.SkipWithError(run.Ok ? "the guest's checksum differs from the native one"
                                 : "the guest program did not run to its end");
      return;
    }
    machineSeconds += run.Seconds;
    clocks += run.Clocks;
  }
  const double n = double(state.iterations());
  state.counters["native_ms"] = nativeSeconds / n * 1e3;
  state.counters["machine_ms"] = machineSeconds / n * 1e3;
  state.counters["slowdown"] = machineSeconds / nativeSeconds;
  state.counters["guest_MIPS"] = double(clocks) / machineSeconds / 1e6;
}
BENCHMARK(BM_CompiledKernel64)->Unit(benchmark::kMillisecond);

}  // namespace
