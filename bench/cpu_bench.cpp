// Emulated instructions per second through CpuRun, with a minimal machine:
// flat memory callbacks and a step callback that only counts.
#include <benchmark/benchmark.h>

#include <xmmintrin.h>

#include <cstring>
#include <vector>

#include "cpu/cpu_context.h"
#include "flat_guest.h"

namespace {

using namespace bench_flat;

struct TFlatMachine {
  TCpuContext Cpu;
  TFlatMemory Flat;
  std::vector<std::uint8_t>& Memory = Flat.Memory;
  std::uint64_t Remaining = 0;
};

std::uint8_t OnStep(TCpuContext* cpu, TCpuStatus) {
  auto* m = static_cast<TFlatMachine*>(cpu->Machine);
  return --m->Remaining == 0 ? CPU_STEP_BUDGET : 0;
}

void Setup(TFlatMachine& m, const std::vector<std::uint8_t>& code) {
  AttachFlatMemory(&m.Cpu, &m.Flat, code);
  m.Cpu.OnStep = OnStep;
  m.Cpu.Machine = &m;
}

// cleanHost: the host's MXCSR as a process that has done no inexact
// arithmetic of its own has it (0x1F80) at each run's start.
void RunLoop(benchmark::State& state, const std::vector<std::uint8_t>& code,
             void (*prepare)(TFlatMachine&) = nullptr, bool cleanHost = false) {
  TFlatMachine m;
  Setup(m, code);
  if (prepare) prepare(m);
  constexpr std::uint64_t kChunk = 10'000'000;
  std::uint64_t total = 0;
  for (auto _ : state) {
    m.Remaining = kChunk;
    if (cleanHost) _mm_setcsr(0x1F80);
    if (CpuRun(&m.Cpu) != CPU_STEP_BUDGET || m.Cpu.LastStatus > CPU_BRANCH) {
      state.SkipWithError("guest loop faulted");
      break;
    }
    total += kChunk;
  }
  state.SetItemsProcessed(std::int64_t(total));
  state.counters["MIPS"] = benchmark::Counter(double(total) / 1e6, benchmark::Counter::kIsRate);
}

// Integer loop: a load, two ALU operations, a store, counter update and a
// conditional branch over a 4 KiB table (64-bit mode).
void BM_CpuIntegerLoop(benchmark::State& state) { RunLoop(state, kIntegerLoop); }
BENCHMARK(BM_CpuIntegerLoop)->Unit(benchmark::kMillisecond);

// Integer loop without a store.
void BM_CpuIntegerNoStoreLoop(benchmark::State& state) { RunLoop(state, kIntegerNoStoreLoop); }
BENCHMARK(BM_CpuIntegerNoStoreLoop)->Unit(benchmark::kMillisecond);

// x87 multiply-add loop.
void BM_CpuX87Loop(benchmark::State& state) {
  RunLoop(state, kX87Loop, [](TFlatMachine& m) { FillX87Data(m.Memory.data()); });
}
BENCHMARK(BM_CpuX87Loop)->Unit(benchmark::kMillisecond);

// Memory copy: qword load and store with pointer and count updates.
void BM_CpuMemoryCopyLoop(benchmark::State& state) { RunLoop(state, kMemoryCopyLoop); }
BENCHMARK(BM_CpuMemoryCopyLoop)->Unit(benchmark::kMillisecond);

// Read-modify-write loop (ADD, INC, XOR on memory operands).
void BM_CpuReadModifyWriteLoop(benchmark::State& state) { RunLoop(state, kReadModifyWriteLoop); }
BENCHMARK(BM_CpuReadModifyWriteLoop)->Unit(benchmark::kMillisecond);

// SSE2 integer loop (aligned load, packed add and xor, aligned store).
void BM_CpuSse2IntegerLoop(benchmark::State& state) {
  RunLoop(state, kSse2IntegerLoop,
          [](TFlatMachine& m) { FillSse2IntegerData(m.Memory.data()); });
}
BENCHMARK(BM_CpuSse2IntegerLoop)->Unit(benchmark::kMillisecond);

// SSE2 scalar doubles (load, multiply, add, truncating conversion).
void BM_CpuSse2DoubleLoop(benchmark::State& state) {
  RunLoop(state, kSse2DoubleLoop, [](TFlatMachine& m) {
    FillSse2DoubleData(m.Memory.data());
    m.Cpu.Xmm[2].Dbl[0] = kSse2DoubleFactor;
  });
}
BENCHMARK(BM_CpuSse2DoubleLoop)->Unit(benchmark::kMillisecond);

// The same, the host's MXCSR clean at each run's start: the guest's inexact
// results must cost no more than when the host's inexact flag happened to
// be set already (as the benchmark library's own arithmetic leaves it).
void BM_CpuSse2DoubleLoopCleanHost(benchmark::State& state) {
  RunLoop(
      state, kSse2DoubleLoop,
      [](TFlatMachine& m) {
        FillSse2DoubleData(m.Memory.data());
        m.Cpu.Xmm[2].Dbl[0] = kSse2DoubleFactor;
      },
      true);
}
BENCHMARK(BM_CpuSse2DoubleLoopCleanHost)->Unit(benchmark::kMillisecond);

// Straight-line code too large for the decoded-instruction cache: 3,000
// distinct instructions (15 KB) in one loop, so nearly every step decodes
// afresh. Shows what decoding costs when nothing is reused.
void BM_CpuLargeCodeLoop(benchmark::State& state) {
  std::vector<std::uint8_t> code;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    code.push_back(0x05);  // add eax, imm32
    for (int b = 0; b < 4; ++b) code.push_back(std::uint8_t((i * 2654435761u) >> (8 * b)));
  }
  const std::int32_t back = -std::int32_t(code.size() + 5);
  code.push_back(0xE9);  // jmp to the start
  for (int b = 0; b < 4; ++b) code.push_back(std::uint8_t(std::uint32_t(back) >> (8 * b)));
  RunLoop(state, code);
}
BENCHMARK(BM_CpuLargeCodeLoop)->Unit(benchmark::kMillisecond);

// A decryptor that rewrites the bytes after it on its own code page.
void BM_CpuSelfDecryptLoop(benchmark::State& state) { RunLoop(state, SelfDecryptLoop()); }
BENCHMARK(BM_CpuSelfDecryptLoop)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Repeated string instructions: bytes per second of REP MOVS and REP STOS,
// next to the host's memcpy/memset on the same buffer sizes.
constexpr std::uint32_t kStringBytes = 256 * 1024;

// Runs `code` (a restart loop around one repeated string instruction) for
// `steps` steps per iteration; each pass of the loop moves kStringBytes.
void RunStringLoop(benchmark::State& state, const std::vector<std::uint8_t>& code,
                   std::uint64_t stepsPerPass, std::uint64_t passes, bool yielding) {
  TFlatMachine m;
  Setup(m, code);
  if (yielding) m.Cpu.Options |= CPU_OPT_REP_SINGLE;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    m.Remaining = stepsPerPass * passes;
    if (CpuRun(&m.Cpu) != CPU_STEP_BUDGET ||
        (m.Cpu.LastStatus > CPU_BRANCH && m.Cpu.LastStatus != CPU_REP_YIELD)) {
      state.SkipWithError("guest loop faulted");
      break;
    }
    bytes += std::uint64_t(kStringBytes) * passes;
  }
  state.SetBytesProcessed(std::int64_t(bytes));
}

// mov esi, 0x20000; mov edi, 0x80000; mov ecx, count; [prefixes] op; jmp restart
std::vector<std::uint8_t> StringLoop(std::uint32_t count, const std::vector<std::uint8_t>& insn) {
  std::vector<std::uint8_t> code = {0xBE, 0x00, 0x00, 0x02, 0x00, 0xBF, 0x00, 0x00, 0x08, 0x00,
                                    0xB9, std::uint8_t(count), std::uint8_t(count >> 8),
                                    std::uint8_t(count >> 16), std::uint8_t(count >> 24)};
  for (std::uint8_t b : insn) code.push_back(b);
  code.push_back(0xEB);
  code.push_back(std::uint8_t(-(std::int8_t(code.size()) + 1)));
  return code;
}

void BM_CpuRepMovsb(benchmark::State& state) {
  RunStringLoop(state, StringLoop(kStringBytes, {0xF3, 0xA4}), 5, 16, false);
}
BENCHMARK(BM_CpuRepMovsb)->Unit(benchmark::kMillisecond);

void BM_CpuRepMovsq(benchmark::State& state) {
  RunStringLoop(state, StringLoop(kStringBytes / 8, {0xF3, 0x48, 0xA5}), 5, 16, false);
}
BENCHMARK(BM_CpuRepMovsq)->Unit(benchmark::kMillisecond);

void BM_CpuRepStosd(benchmark::State& state) {
  RunStringLoop(state, StringLoop(kStringBytes / 4, {0xF3, 0xAB}), 5, 16, false);
}
BENCHMARK(BM_CpuRepStosd)->Unit(benchmark::kMillisecond);

// As the emulated machine runs guest code: every iteration is its own step
// (CPU_OPT_REP_SINGLE), so the machine sees each element.
void BM_CpuRepMovsbYielding(benchmark::State& state) {
  RunStringLoop(state, StringLoop(kStringBytes, {0xF3, 0xA4}), kStringBytes + 4, 1, true);
}
BENCHMARK(BM_CpuRepMovsbYielding)->Unit(benchmark::kMillisecond);

void BM_NativeMemcpy(benchmark::State& state) {
  std::vector<std::uint8_t> src(kStringBytes, 0x5A), dst(kStringBytes);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), kStringBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kStringBytes);
}
BENCHMARK(BM_NativeMemcpy);

void BM_NativeMemset(benchmark::State& state) {
  std::vector<std::uint8_t> dst(kStringBytes);
  for (auto _ : state) {
    std::memset(dst.data(), 0x5A, kStringBytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * kStringBytes);
}
BENCHMARK(BM_NativeMemset);

}  // namespace

// ---------------------------------------------------------------------------
// What a data access costs a step, on the integer loop with its store: the
// loop as it is (the load and the store served by the processor's direct
// pages), the same loop with a pass-through in front of the data callbacks
// (no direct pages: every access calls back), and the loop with the load and
// the store replaced by register moves (the same instructions otherwise: the
// floor the memory path can approach).
namespace {

TCpuStatus CpuBenchPassRead(TCpuContext* cpu, std::uint64_t a, std::uint64_t n, void* out) {
  return FlatReadData(cpu, a, n, out);
}
TCpuStatus CpuBenchPassWrite(TCpuContext* cpu, std::uint64_t a, std::uint64_t n,
                             const void* in) {
  return FlatWriteData(cpu, a, n, in);
}

// kIntegerLoop with `mov eax, [rsi+rcx*4]` as `mov eax, edx` and
// `mov [rdi+rcx*4], eax` as `mov edx, eax`.
const std::vector<std::uint8_t> kCpuBenchRegisterLoop = {
    0xBE, 0x00, 0x00, 0x02, 0x00,        // mov esi, 0x20000
    0xBF, 0x00, 0x00, 0x04, 0x00,        // mov edi, 0x40000
    0x31, 0xC9,                          // xor ecx, ecx
    // loop (offset 12):
    0x8B, 0xC2,                          // mov eax, edx
    0x01, 0xD8,                          // add eax, ebx
    0x31, 0xC3,                          // xor ebx, eax
    0x89, 0xC2,                          // mov edx, eax
    0x83, 0xC1, 0x01,                    // add ecx, 1
    0x81, 0xE1, 0xFF, 0x03, 0x00, 0x00,  // and ecx, 0x3FF
    0x75, 0xED,                          // jnz loop
    0xEB, 0xEB,                          // jmp loop
};

void BM_CpuIntegerLoopWithoutDirectPages(benchmark::State& state) {
  RunLoop(state, kIntegerLoop, [](TFlatMachine& m) {
    m.Cpu.ReadData = CpuBenchPassRead;
    m.Cpu.WriteData = CpuBenchPassWrite;
  });
}
BENCHMARK(BM_CpuIntegerLoopWithoutDirectPages)->Unit(benchmark::kMillisecond);

void BM_CpuIntegerLoopInRegisters(benchmark::State& state) {
  RunLoop(state, kCpuBenchRegisterLoop);
}
BENCHMARK(BM_CpuIntegerLoopInRegisters)->Unit(benchmark::kMillisecond);

}  // namespace
