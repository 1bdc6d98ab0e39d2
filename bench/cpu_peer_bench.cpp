// Our CPU against a peer: the shared guest loops run, interleaved in one
// benchmark iteration, in CpuRun over flat memory with a step callback that
// counts, and in Unicorn (the second emulator of the CPU tests) with a code
// hook on every instruction that counts the same way, which is what a
// scanner that follows a program step by step needs from an emulator. Each
// engine's share is timed in thread CPU time, so load from other processes
// on the core does not tilt the ratio. Counters: ours and peer in millions
// of instructions per second, and ratio = ours / peer. The register-move
// loop has no target: it shows what a step costs each engine apart from its
// instruction's work, the bound on the loops whose instructions cost little.
//
// Pin it to one core: taskset -c 7 ./cpu_peer_bench
#include <benchmark/benchmark.h>
#include <unicorn/unicorn.h>

#include <ctime>
#include <cstring>
#include <vector>

#include "cpu/cpu_context.h"
#include "flat_guest.h"

namespace {

using namespace bench_flat;

constexpr std::uint64_t kStepsPerRun = 4'000'000;

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One guest loop: its code at kFlatBase, the data it reads, and XMM2's
// starting value (the SSE2 double loop's factor).
struct TLoop {
  const std::vector<std::uint8_t>* Code;
  void (*Fill)(std::uint8_t* image);
  double Xmm2;
};

std::vector<std::uint8_t> Image(const TLoop& loop) {
  std::vector<std::uint8_t> image(kFlatSize, 0);
  std::memcpy(image.data(), loop.Code->data(), loop.Code->size());
  if (loop.Fill) loop.Fill(image.data());
  return image;
}

// ---- ours -------------------------------------------------------------------
struct TOurs {
  TCpuContext Cpu{};
  TFlatMemory Flat;
  std::uint64_t Remaining = 0;

  static std::uint8_t OnStep(TCpuContext* cpu, TCpuStatus) {
    auto* self = static_cast<TOurs*>(cpu->Machine);
    return --self->Remaining == 0 ? CPU_STEP_BUDGET : 0;
  }

  explicit TOurs(const TLoop& loop) {
    const std::vector<std::uint8_t> image = Image(loop);
    AttachFlatMemory(&Cpu, &Flat, image);
    Cpu.OnStep = OnStep;
    Cpu.Machine = this;
    Cpu.Xmm[2].Dbl[0] = loop.Xmm2;
  }

  bool Run(std::uint64_t steps) {
    Remaining = steps;
    return CpuRun(&Cpu) == CPU_STEP_BUDGET && Cpu.LastStatus <= CPU_BRANCH;
  }
};

// ---- peer -------------------------------------------------------------------
struct TPeer {
  uc_engine* Uc = nullptr;
  std::uint64_t Remaining = 0;
  std::uint64_t Rip = kFlatBase;
  bool Ok = false;

  static void OnCode(uc_engine* uc, std::uint64_t, std::uint32_t, void* user) {
    auto* self = static_cast<TPeer*>(user);
    if (--self->Remaining == 0) uc_emu_stop(uc);
  }

  explicit TPeer(const TLoop& loop) {
    if (uc_open(UC_ARCH_X86, UC_MODE_64, &Uc) != UC_ERR_OK) return;
    const std::vector<std::uint8_t> image = Image(loop);
    uc_hook hook;
    std::uint64_t rsp = kFlatBase + kFlatSize - 0x100, cr4 = 0;
    if (uc_mem_map(Uc, kFlatBase, kFlatSize, UC_PROT_ALL) ||
        uc_mem_write(Uc, kFlatBase, image.data(), image.size()) ||
        uc_reg_write(Uc, UC_X86_REG_RSP, &rsp) || uc_reg_read(Uc, UC_X86_REG_CR4, &cr4))
      return;
    cr4 |= 0x600;  // OSFXSR, OSXMMEXCPT, as for our CPU
    std::uint8_t xmm2[16] = {};
    std::memcpy(xmm2, &loop.Xmm2, 8);
    if (uc_reg_write(Uc, UC_X86_REG_CR4, &cr4) || uc_reg_write(Uc, UC_X86_REG_XMM2, xmm2) ||
        uc_hook_add(Uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(OnCode), this, 1, 0))
      return;
    Ok = true;
  }
  ~TPeer() {
    if (Uc) uc_close(Uc);
  }
  TPeer(const TPeer&) = delete;
  TPeer& operator=(const TPeer&) = delete;

  bool Run(std::uint64_t steps) {
    Remaining = steps;
    // The loops never reach address 1: the hook ends the run.
    if (uc_emu_start(Uc, Rip, 1, 0, 0) != UC_ERR_OK) return false;
    return uc_reg_read(Uc, UC_X86_REG_RIP, &Rip) == UC_ERR_OK && Remaining == 0;
  }
};

void RunPeerLoop(benchmark::State& state, TLoop loop) {
  TOurs ours(loop);
  TPeer peer(loop);
  // Warm-up: Unicorn translates the loop once, our CPU fills its caches.
  if (!peer.Ok || !peer.Run(kStepsPerRun / 8) || !ours.Run(kStepsPerRun / 8)) {
    state.SkipWithError("the loop did not run");
    return;
  }
  double oursSeconds = 0, peerSeconds = 0;
  std::uint64_t steps = 0;
  for (auto _ : state) {
    const double t0 = ThreadSeconds();
    const bool a = ours.Run(kStepsPerRun);
    const double t1 = ThreadSeconds();
    const bool b = peer.Run(kStepsPerRun);
    const double t2 = ThreadSeconds();
    if (!a || !b) {
      state.SkipWithError("the loop stopped");
      return;
    }
    oursSeconds += t1 - t0;
    peerSeconds += t2 - t1;
    steps += kStepsPerRun;
  }
  const double oursMips = double(steps) / oursSeconds / 1e6;
  const double peerMips = double(steps) / peerSeconds / 1e6;
  state.counters["ours_MIPS"] = oursMips;
  state.counters["peer_MIPS"] = peerMips;
  state.counters["ratio"] = oursMips / peerMips;
}

}  // namespace

BENCHMARK_CAPTURE(RunPeerLoop, IntegerWithStore, TLoop{&kIntegerLoop, nullptr, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunPeerLoop, IntegerNoStore, TLoop{&kIntegerNoStoreLoop, nullptr, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunPeerLoop, MemoryCopy, TLoop{&kMemoryCopyLoop, nullptr, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunPeerLoop, ReadModifyWrite, TLoop{&kReadModifyWriteLoop, nullptr, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunPeerLoop, X87MultiplyAdd, TLoop{&kX87Loop, FillX87Data, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunPeerLoop, Sse2Integer, TLoop{&kSse2IntegerLoop, FillSse2IntegerData, 0})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunPeerLoop, Sse2ScalarDouble,
                  TLoop{&kSse2DoubleLoop, FillSse2DoubleData, kSse2DoubleFactor})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(RunPeerLoop, RegisterMoves, TLoop{&kRegisterMoveLoop, nullptr, 0})
    ->Unit(benchmark::kMillisecond);
