// The memory and heap handlers called directly on a guest thread's
// processor, the way the dispatcher runs them: heap allocate/free pairs
// amid live blocks, VirtualQuery in a process with many regions (a free
// gap and a committed run), and a chunked fill of 1 MB (16 pieces, the
// instruction pointer moving back between them as it does over a stub).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "api/handlers/handlers_heap.h"
#include "api/handlers/handlers_memory.h"
#include "machine/memory/heap.h"
#include "machine/tests/machine_fixture.h"
#include "machine/memory/virtual_memory.h"

namespace {

constexpr std::uint64_t kTrap = 0x40000;

// A call as the dispatcher makes it: the trap is the current instruction
// and the instruction pointer is already past it.
void AtTrap(TCpuContext* cpu) {
  cpu->Length = 6;
  cpu->Rip = kTrap + 6;
}

struct TBenchProcess {
  explicit TBenchProcess(bool is64) : Fixture(is64, 8192), Guest(Fixture.Process, is64) {
    Cpu = &Guest.Thread.Cpu;
    Heap = EmuCreateHeap(Fixture.Process, 0, 0x100000, EMU_HEAP_GROWABLE);
    Cpu->Gpr[CPU_RSP] = Fixture.Allocate(0x10000) + 0x8000;
  }
  TMachineFixture Fixture;
  TGuestThread Guest;
  TCpuContext* Cpu = nullptr;
  TEmuHeap* Heap = nullptr;
};

void HeapAllocFree(benchmark::State& state) {
  TBenchProcess p(state.range(0) != 0);
  // 1,000 live blocks of mixed sizes, so free lists are not trivial.
  std::vector<std::uint64_t> live;
  for (int i = 0; i < 1000; ++i) {
    std::uint64_t a[3] = {p.Heap->Handle, 0, std::uint64_t(16 + (i * 37) % 700)};
    AtTrap(p.Cpu);
    Api_RtlAllocateHeap(p.Cpu, a);
    live.push_back(p.Cpu->Gpr[CPU_RAX]);
  }
  for (std::size_t i = 0; i < live.size(); i += 2) {
    std::uint64_t a[3] = {p.Heap->Handle, 0, live[i]};
    Api_RtlFreeHeap(p.Cpu, a);
  }
  std::uint64_t size = 24;
  for (auto _ : state) {
    std::uint64_t a[3] = {p.Heap->Handle, 0, size};
    AtTrap(p.Cpu);
    Api_RtlAllocateHeap(p.Cpu, a);
    const std::uint64_t block = p.Cpu->Gpr[CPU_RAX];
    if (!block) {
      state.SkipWithError("allocation failed");
      break;
    }
    std::uint64_t f[3] = {p.Heap->Handle, 0, block};
    Api_RtlFreeHeap(p.Cpu, f);
    size = size * 5 % 600 + 8;
  }
  state.SetItemsProcessed(state.iterations() * 2);
}

void VirtualQueryCalls(benchmark::State& state) {
  TBenchProcess p(true);
  // 500 reservations of 64 KB with 64 KB gaps, each with one committed page.
  for (std::uint64_t i = 0; i < 500; ++i) {
    std::uint64_t at = 0x10000000 + i * 0x20000;
    EmuAllocateVirtualMemory(p.Fixture.Process, &at, 0x10000, 0x1000, 0x3000 | 0x20000, 4, 7);
  }
  const std::uint64_t buffer = p.Fixture.Allocate(0x1000);
  const bool gap = state.range(0) != 0;
  std::uint64_t i = 0;
  for (auto _ : state) {
    const std::uint64_t address = 0x10000000 + (i++ % 500) * 0x20000 + (gap ? 0x18000 : 0);
    std::uint64_t a[3] = {address, buffer, 48};
    AtTrap(p.Cpu);
    Api_VirtualQuery(p.Cpu, a);
    if (p.Cpu->Gpr[CPU_RAX] != 44) {
      state.SkipWithError("query failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void ChunkedFill(benchmark::State& state) {
  TBenchProcess p(false);
  constexpr std::uint64_t kSize = 1 << 20;
  const std::uint64_t buffer = p.Fixture.Allocate(kSize);
  std::uint64_t pieces = 0;
  for (auto _ : state) {
    std::uint64_t a[3] = {buffer, kSize, 0x5A};
    AtTrap(p.Cpu);
    do {
      p.Cpu->Rip = kTrap + 6;
      Api_RtlFillMemory(p.Cpu, a);
      ++pieces;
    } while (p.Cpu->Rip == kTrap);
  }
  state.SetBytesProcessed(state.iterations() * kSize);
  state.counters["pieces/fill"] = double(pieces) / double(state.iterations());
}

}  // namespace

BENCHMARK(HeapAllocFree)->Arg(0)->Arg(1)->ArgName("64bit");
BENCHMARK(VirtualQueryCalls)->Arg(0)->Arg(1)->ArgName("free_gap");
BENCHMARK(ChunkedFill);
