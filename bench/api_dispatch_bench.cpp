// API calls per second through the dispatcher: a tight guest loop calling a
// fixed-answer export of the built-in kernel32 image (GlobalUnlock, answer 1),
// each call trapping in the export's stub and going through
// EmuDispatchApiCall; and the dispatcher called directly with a CPU context
// over machine memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "api/api_catalogue.h"
#include "api/api_dispatch.h"
#include "api/tests/api_test_support.h"

namespace {

// loop: push 0; call [slot]; dec esi; jnz loop; int3    (32-bit)
// loop: call [rip+slot]; dec esi; jnz loop; int3        (64-bit)
std::vector<std::uint8_t> LoopCode(bool is64, std::uint64_t at, std::uint64_t target) {
  std::vector<std::uint8_t> c;
  auto le = [&c](std::uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) c.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  if (is64) {
    c = {0xFF, 0x15, 0x07, 0x00, 0x00, 0x00, 0xFF, 0xCE, 0x75, 0xF6, 0xCC, 0xCC, 0xCC};
    le(target, 8);
  } else {
    c = {0x6A, 0x00, 0xFF, 0x15};
    le(at + 13, 4);
    c.insert(c.end(), {0x4E, 0x75, 0xF5, 0xCC, 0xCC});
    le(target, 4);
  }
  return c;
}

void RunLoop(benchmark::State& state, bool is64) {
  TApiGuest g(is64, "KERNEL32.dll");
  std::uint64_t code = g.Fixture.Allocate(0x1000, 0x40);
  g.Fixture.Poke(code, LoopCode(is64, code, g.StubAddress("kernel32.dll", "GlobalUnlock")));
  constexpr std::uint32_t kCalls = 10000;
  std::uint64_t calls = 0;
  for (auto _ : state) {
    g.Cpu->Rip = code;
    g.Cpu->Gpr[CPU_RSP] = g.StackTop;
    g.Cpu->Gpr[CPU_RSI] = kCalls;
    g.LastStatus = 0;
    g.Run(1u << 30);
    if (g.LastStatus != CPU_FAULT_BP || g.Cpu->Gpr[CPU_RSI] != 0) {
      state.SkipWithError("the guest loop did not finish");
      break;
    }
    calls += kCalls;
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
}

void BM_GuestLoopFixedAnswer32(benchmark::State& state) { RunLoop(state, false); }
void BM_GuestLoopFixedAnswer64(benchmark::State& state) { RunLoop(state, true); }
BENCHMARK(BM_GuestLoopFixedAnswer32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuestLoopFixedAnswer64)->Unit(benchmark::kMillisecond);

void BM_DispatchDirect(benchmark::State& state) {
  TApiGuest g(false, nullptr);
  const TApiDllRow* row = ApiFindDllRow("kernel32.dll");
  TApiId id = ApiMakeId(2, static_cast<std::uint32_t>(ApiFindExportIndex(row, "GlobalUnlock")));
  g.Cpu->InstructionBytes[0] = 0xF0;
  g.Cpu->InstructionBytes[1] = 0xBB;
  g.Cpu->Length = API_TRAP_LENGTH;
  std::uint64_t calls = 0;
  for (auto _ : state) {
    g.Cpu->Rip = 0x1000;
    g.Cpu->Gpr[CPU_RSP] = g.StackTop - 8;
    benchmark::DoNotOptimize(EmuDispatchApiCall(g.Cpu, id, g.StackTop));
    ++calls;
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DispatchDirect);

}  // namespace
