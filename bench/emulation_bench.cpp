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

void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = std::uint8_t(v);
  b[at + 1] = std::uint8_t(v >> 8);
}
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v);
  Put16(b, at + 2, v >> 16);
}

// A 32-bit console program of one code section whose entry returns.
std::vector<std::uint8_t> SmallProgram() {
  std::vector<std::uint8_t> b(0x400, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, 0x40);
  Put32(b, 0x40, 0x00004550);
  const std::size_t f = 0x44, o = f + 20;
  Put16(b, f, 0x14C);
  Put16(b, f + 2, 1);
  Put16(b, f + 16, 224);
  Put16(b, f + 18, 0x102);
  Put16(b, o, 0x10B);
  Put32(b, o + 16, 0x1000);     // entry
  Put32(b, o + 20, 0x1000);     // code base
  Put32(b, o + 28, 0x400000);   // image base
  Put32(b, o + 32, 0x1000);     // section alignment
  Put32(b, o + 36, 0x200);      // file alignment
  Put16(b, o + 40, 4);          // OS version
  Put16(b, o + 48, 4);          // subsystem version
  Put32(b, o + 56, 0x2000);     // size of image
  Put32(b, o + 60, 0x200);      // size of headers
  Put16(b, o + 68, 3);          // console
  Put32(b, o + 72, 0x100000);   // stack reserve
  Put32(b, o + 76, 0x1000);     // stack commit
  Put32(b, o + 80, 0x100000);   // heap reserve
  Put32(b, o + 84, 0x1000);     // heap commit
  Put32(b, o + 92, 16);         // directories
  const std::size_t s = o + 224;
  std::memcpy(&b[s], ".text", 5);
  Put32(b, s + 8, 0x1000);
  Put32(b, s + 12, 0x1000);
  Put32(b, s + 16, 0x200);
  Put32(b, s + 20, 0x200);
  Put32(b, s + 36, 0x60000020);
  b[0x200] = 0xC3;
  return b;
}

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
  static const std::vector<std::uint8_t> program = SmallProgram();
  RunProgramToEntry(state, program);
}
BENCHMARK(BM_SmallSampleMachinesPerSecond)->Unit(benchmark::kMicrosecond);

}  // namespace
