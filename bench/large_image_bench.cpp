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

void Put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = std::uint8_t(v);
  b[at + 1] = std::uint8_t(v >> 8);
}
void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v);
  Put16(b, at + 2, v >> 16);
}

// A 32-bit console program whose entry returns: one code section, and
// behind it, when `imageSize` asks for more than 8 KiB, an uninitialised
// data section up to `imageSize`.
std::vector<std::uint8_t> Program(std::uint32_t imageSize) {
  std::vector<std::uint8_t> b(0x400, 0);
  const bool area = imageSize > 0x2000;
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, 0x40);
  Put32(b, 0x40, 0x00004550);
  const std::size_t f = 0x44, o = f + 20;
  Put16(b, f, 0x14C);
  Put16(b, f + 2, area ? 2 : 1);
  Put16(b, f + 16, 224);
  Put16(b, f + 18, 0x102);
  Put16(b, o, 0x10B);
  Put32(b, o + 16, 0x1000);    // entry
  Put32(b, o + 20, 0x1000);    // code base
  Put32(b, o + 28, 0x400000);  // image base
  Put32(b, o + 32, 0x1000);    // section alignment
  Put32(b, o + 36, 0x200);     // file alignment
  Put16(b, o + 40, 4);         // OS version
  Put16(b, o + 48, 4);         // subsystem version
  Put32(b, o + 56, area ? imageSize : 0x2000);
  Put32(b, o + 60, 0x200);     // size of headers
  Put16(b, o + 68, 3);         // console
  Put32(b, o + 72, 0x100000);  // stack reserve
  Put32(b, o + 76, 0x1000);    // stack commit
  Put32(b, o + 80, 0x100000);  // heap reserve
  Put32(b, o + 84, 0x1000);    // heap commit
  Put32(b, o + 92, 16);        // directories
  const std::size_t s = o + 224;
  std::memcpy(&b[s], ".text", 5);
  Put32(b, s + 8, 0x1000);
  Put32(b, s + 12, 0x1000);
  Put32(b, s + 16, 0x200);
  Put32(b, s + 20, 0x200);
  Put32(b, s + 36, 0x60000020);
  if (area) {
    std::memcpy(&b[s + 40], ".bss", 4);
    Put32(b, s + 40 + 8, imageSize - 0x2000);
    Put32(b, s + 40 + 12, 0x2000);
    Put32(b, s + 40 + 36, 0xC0000080);
  }
  b[0x200] = 0xC3;
  return b;
}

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
  const std::vector<std::uint8_t> program = Program(imageSize);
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
