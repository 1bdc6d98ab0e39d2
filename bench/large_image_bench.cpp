// Host memory of a run over a large image: a small program, and the same
// program with a zero-filled data area that makes it 17 MiB and 64 MiB in
// memory, each given to a fresh machine as its sample and run to its entry
// point. The counters are what the machine holds when it gets there: the
// frame pool's peak (4 KiB frames), the leaf page tables of its processes
// (20 KiB each) and the growth of the benchmark's resident set while the
// machine lives (KiB). An image's pages are made when first touched, so
// the large programs should stay near the small one.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "machine/processes/process.h"
#include "program_runs.h"

namespace {

// The resident set of this process in KiB (0 when it cannot be read).
std::uint64_t ResidentKiB() {
  unsigned long long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  const int n = std::fscanf(f, "%llu %llu", &pages, &resident);
  std::fclose(f);
  return n == 2 ? resident * 4 : 0;
}

void RunToEntry(benchmark::State& state, std::uint32_t imageSize) {
  EmuStartup();
  const std::vector<std::uint8_t> program = e2e::ReturningProgram(false, imageSize);
  double peakFrames = 0, leafTables = 0, residentGrowth = 0;
  for (auto _ : state) {
    const std::uint64_t before = ResidentKiB();
    TEmuMachine* machine = bench_programs::CreateMachine(program);
    const bool reached = machine && bench_programs::RunToEntry(machine);
    if (machine) {
      const std::uint64_t after = ResidentKiB();
      residentGrowth += after > before ? double(after - before) : 0.0;
      peakFrames += machine->FramePool.Peak;
      std::uint32_t leaves = 0;
      for (TEmuProcess* p : EmuListRange<TEmuProcess, offsetof(TEmuProcess, MachineLinks)>(&machine->Processes))
        leaves += p->PageTable.LeafTables;
      leafTables += leaves;
      EmuDestroyMachine(machine);
    }
    if (!reached) {
      state.SkipWithError("the program did not reach its entry point");
      return;
    }
  }
  const double n = double(state.iterations());
  state.counters["image_MiB"] = double(imageSize) / (1 << 20);
  state.counters["peak_frames"] = peakFrames / n;
  state.counters["leaf_tables"] = leafTables / n;
  state.counters["rss_growth_KiB"] = residentGrowth / n;
}

void BM_SmallProgramToEntry(benchmark::State& s) { RunToEntry(s, 0x2000); }
void BM_Program17MiBToEntry(benchmark::State& s) { RunToEntry(s, 17u << 20); }
void BM_Program64MiBToEntry(benchmark::State& s) { RunToEntry(s, 64u << 20); }
BENCHMARK(BM_SmallProgramToEntry)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Program17MiBToEntry)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Program64MiBToEntry)->Unit(benchmark::kMicrosecond);

}  // namespace
