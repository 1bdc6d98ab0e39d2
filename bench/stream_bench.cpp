// Memory-stream write throughput: the emulated file system and archive
// extraction keep file contents in memory streams.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/stream.h"

static void BM_MemoryStreamSequentialWrite(benchmark::State& state) {
  const uint32_t chunk = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> data(chunk, 0x5A);
  for (auto _ : state) {
    TykBasMemoryStream s;
    for (int i = 0; i < (1 << 20) / static_cast<int>(chunk); ++i) {
      uint32_t out;
      s.Write(data.data(), chunk, &out, nullptr);
    }
    benchmark::DoNotOptimize(s.Data());
  }
  state.SetBytesProcessed(state.iterations() * (int64_t{1} << 20));
}
BENCHMARK(BM_MemoryStreamSequentialWrite)->Arg(64)->Arg(4096);
