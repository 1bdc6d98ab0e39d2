// Whole emulation runs: a machine created with a program as its sample and
// run to the program's entry point (the loader's work, the built-in DLLs
// mapped, the process and thread blocks made), and machines created, run to
// the entry of a small sample and destroyed per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "machine/run/client.h"
#include "machine/run/run_loop.h"
#include "program_runs.h"

namespace {

using bench_programs::ReadProgram;

// Creates a machine for the program and runs it until the start at its
// entry point; false when it never gets there.
bool RunToEntry(const std::vector<std::uint8_t>& program, TEmuMachine** machineOut) {
  *machineOut = bench_programs::CreateMachine(program);
  return *machineOut && bench_programs::RunToEntry(*machineOut);
}

void RunProgramToEntry(benchmark::State& state, const std::vector<std::uint8_t>& program) {
  EmuStartup();
  if (program.empty()) {
    state.SkipWithError("program not built (mingw-w64 cross compilers missing)");
    return;
  }
  for (auto _ : state) {
    TEmuMachine* machine = nullptr;
    const bool reached = RunToEntry(program, &machine);
    if (machine) EmuDestroyMachine(machine);
    if (!reached) {
      state.SkipWithError("the program did not reach its entry point");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MingwProgramToEntry32(benchmark::State& state) {
  static const std::vector<std::uint8_t> program =
      ReadProgram(std::string(PURGIX_BINARY_DIR) + "/machine_e2e/seh_program_i686.exe");
  RunProgramToEntry(state, program);
}
BENCHMARK(BM_MingwProgramToEntry32)->Unit(benchmark::kMicrosecond);

void BM_MingwProgramToEntry64(benchmark::State& state) {
  static const std::vector<std::uint8_t> program =
      ReadProgram(std::string(PURGIX_BINARY_DIR) + "/machine_e2e/seh_program_x86_64.exe");
  RunProgramToEntry(state, program);
}
BENCHMARK(BM_MingwProgramToEntry64)->Unit(benchmark::kMicrosecond);

// Items per second: machines created, run to the entry point and destroyed.
void BM_SmallSampleMachinesPerSecond(benchmark::State& state) {
  static const std::vector<std::uint8_t> program = e2e::ReturningProgram();
  RunProgramToEntry(state, program);
}
BENCHMARK(BM_SmallSampleMachinesPerSecond)->Unit(benchmark::kMicrosecond);

}  // namespace
