// Files per second of the single-stepping families (Parite, Kriz, Magistr)
// through the scan driver: their infected programs (traced and repaired:
// each run writes the infected file again), clean programs (run until the
// family gives up on them) and infected programs whose trace never reaches
// the family's point (a decryptor loop that never ends, or a call pattern
// the family does not see): these stop at the family's step limit, and
// their figure is the bound on the time one such file takes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "families/family_installs.h"
#include "machine/run/client.h"
#include "remover/framework/remover.h"
#include "remover/tests/recording_front_end.h"
#include "support/family_infector.h"
#include "support/hive_writer.h"
#include "support/pe_patcher.h"

namespace {

namespace fs = std::filesystem;
using family_infector::TBytes;
using TInstall = TResultCode (*)(TRemoverEx*);

enum TForm { Infected, Clean, NeverEnds };

TBytes Build(TInstall install, TForm form) {
  const TBytes host = family_infector::BuildSmallHost();
  const TBytes writable = pe_patcher::NormaliseGoat(host, 0xE0000000);
  if (form == Clean) return install == Kriz_Install ? writable : host;
  TBytes out;
  if (install == Parite_Install) {
    family_infector::TPariteOptions o;
    o.EndlessLoop = form == NeverEnds;
    family_infector::InfectParite(host, &out, o);
  } else if (install == Kriz_Install) {
    family_infector::TKrizOptions o;
    o.EndlessLoop = form == NeverEnds;
    family_infector::InfectKriz(writable, &out, o);
  } else {
    family_infector::TMagistrOptions o;
    if (form == NeverEnds) o.CallAt = 112;
    family_infector::InfectMagistr(writable, &out, o);
  }
  return out;
}

void Scan(benchmark::State& state, TInstall install, TForm form) {
  EmuStartup();
  hive_writer::THiveTree tree;
  TRecordingFrontEnd ui;
  TRemoverEx remover;
  if (install(&remover) < 0) {
    state.SkipWithError("install failed");
    return;
  }
  const TBytes file = Build(install, form);
  if (file.empty()) {
    state.SkipWithError("no test file");
    return;
  }
  const std::string host = (fs::path(tree.Drive) / "file.exe").string();
  for (auto _ : state) {
    state.PauseTiming();
    WriteFileBytes(host, file);
    ui.Finished.clear();
    ui.Updates.clear();
    state.ResumeTiming();
    remover.ScanTarget(u"C:\\file.exe");
  }
  state.SetItemsProcessed(state.iterations());
}

void Register() {
  const struct {
    const char* Name;
    TInstall Install;
  } families[] = {{"Parite", Parite_Install}, {"Kriz", Kriz_Install}, {"Magistr", Magistr_Install}};
  const struct {
    const char* Name;
    TForm Form;
  } forms[] = {{"infected", Infected}, {"clean", Clean}, {"never_ends", NeverEnds}};
  for (const auto& f : families)
    for (const auto& k : forms)
      benchmark::RegisterBenchmark((std::string("TracerScan/") + f.Name + "/" + k.Name).c_str(),
                                   [install = f.Install, form = k.Form](benchmark::State& s) { Scan(s, install, form); })
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
}

const int kRegistered = (Register(), 0);

}  // namespace
