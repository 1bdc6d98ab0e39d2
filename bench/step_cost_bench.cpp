// Host instructions per stepped guest instruction of the single-stepping
// families whose decryptor loop can be made endless (Parite, Kriz): each
// scans, through the scan driver, an infected program whose loop never
// ends, so the run single-steps until the family's step limit, here set to
// the benchmark's argument.
//
// The figure is a difference: the host instructions of a scan at the
// argument's limit less those of a scan at a small limit, over the steps
// between them, so that the machine's creation, the way to the entry point
// and the repair attempt drop out and what remains is the cost of one step
// (the processor, the machine's accounting, the remover's stop handling and
// the family's callback).
//
// The host instructions come from the processor's counter
// (perf_event_open) where the kernel offers it; without it the benchmark
// still reports the steps each scan takes ("steps"), and
// scripts/step_cost.sh counts the instructions under callgrind instead
// (PURGIX_STEP_COST_ONCE=1 runs each scan once).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#if defined(__linux__)
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "families/family_installs.h"
#include "machine/run/client.h"
#include "remover/framework/descriptor.h"
#include "remover/framework/remover.h"
#include "remover/tests/recording_front_end.h"
#include "support/family_infector.h"
#include "support/hive_writer.h"
#include "support/pe_patcher.h"

namespace {

namespace fs = std::filesystem;
using family_infector::TBytes;
using TInstall = TResultCode (*)(TRemoverEx*);

// The step limit of the baseline scan the figure is taken against.
constexpr std::uint32_t kBaselineSteps = 4096;

// User-mode instructions retired by this thread, while the counter is open.
class TInstructionCounter {
 public:
  TInstructionCounter() {
#if defined(__linux__)
    perf_event_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    Fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
#endif
  }
  ~TInstructionCounter() {
#if defined(__linux__)
    if (Fd >= 0) close(Fd);
#endif
  }
  TInstructionCounter(const TInstructionCounter&) = delete;
  TInstructionCounter& operator=(const TInstructionCounter&) = delete;

  bool Available() const { return Fd >= 0; }
  std::uint64_t Read() const {
    std::uint64_t value = 0;
#if defined(__linux__)
    if (Fd >= 0 && read(Fd, &value, sizeof value) != sizeof value) value = 0;
#endif
    return value;
  }

 private:
  int Fd = -1;
};

TBytes NeverEndingProgram(TInstall install) {
  const TBytes host = family_infector::BuildSmallHost();
  TBytes out;
  if (install == Parite_Install) {
    family_infector::TPariteOptions o;
    o.EndlessLoop = true;
    family_infector::InfectParite(host, &out, o);
  } else {
    family_infector::TKrizOptions o;
    o.EndlessLoop = true;
    family_infector::InfectKriz(pe_patcher::NormaliseGoat(host, 0xE0000000), &out, o);
  }
  return out;
}

bool RunOnce() {
  const char* once = std::getenv("PURGIX_STEP_COST_ONCE");
  return once && std::strcmp(once, "1") == 0;
}

struct TScanner {
  hive_writer::THiveTree Tree;
  TRecordingFrontEnd Ui;
  TRemoverEx Remover;
  TBytes File;
  std::string HostPath;

  bool Ready(TInstall install) {
    if (install(&Remover) < 0) return false;
    File = NeverEndingProgram(install);
    HostPath = (fs::path(Tree.Drive) / "file.exe").string();
    return !File.empty();
  }
  void Prepare(std::uint32_t stepLimit) {
    WriteFileBytes(HostPath, File);
    Ui.Finished.clear();
    Ui.Updates.clear();
    Remover.DescriptorTemplate.StepLimit = stepLimit;
  }
  void Scan() { Remover.ScanTarget(u"C:\\file.exe"); }
  // The steps the last scan's emulation handed to the family.
  std::uint64_t Steps() const { return Remover.Descriptor ? Remover.Descriptor->StepCount : 0; }
};

void StepCost(benchmark::State& state, TInstall install) {
  EmuStartup();
  TScanner scanner;
  if (!scanner.Ready(install)) {
    state.SkipWithError("no test file");
    return;
  }
  const auto limit = static_cast<std::uint32_t>(state.range(0));
  const TInstructionCounter counter;
  // The baseline: a scan at a small limit, its instructions and steps.
  std::uint64_t baseInsns = 0;
  std::uint64_t baseSteps = 0;
  if (counter.Available()) {
    scanner.Prepare(kBaselineSteps);
    const std::uint64_t before = counter.Read();
    scanner.Scan();
    baseInsns = counter.Read() - before;
    baseSteps = scanner.Steps();
  }
  std::uint64_t insns = 0;
  std::uint64_t steps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    scanner.Prepare(limit);
    state.ResumeTiming();
    const std::uint64_t before = counter.Read();
    scanner.Scan();
    insns += counter.Read() - before;
    steps += scanner.Steps();
  }
  const double scans = static_cast<double>(state.iterations());
  state.counters["steps"] = static_cast<double>(steps) / scans;
  state.counters["steps_per_second"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
  if (counter.Available() && steps > baseSteps * state.iterations()) {
    const double perScan = static_cast<double>(insns) / scans - static_cast<double>(baseInsns);
    state.counters["host_insns_per_step"] = perScan / (static_cast<double>(steps) / scans - static_cast<double>(baseSteps));
  } else if (!counter.Available()) {
    state.SetLabel("no instruction counter: scripts/step_cost.sh counts under callgrind");
  }
}

void Register() {
  const struct {
    const char* Name;
    TInstall Install;
  } families[] = {{"Parite", Parite_Install}, {"Kriz", Kriz_Install}};
  for (const auto& f : families) {
    auto* b = benchmark::RegisterBenchmark((std::string("StepCost/") + f.Name).c_str(),
                                           [install = f.Install](benchmark::State& s) { StepCost(s, install); });
    b->ArgName("limit")->Arg(kBaselineSteps)->Arg(1 << 16)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();
    if (RunOnce()) b->Iterations(1);
  }
}

const int kRegistered = (Register(), 0);

}  // namespace
