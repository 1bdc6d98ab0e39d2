// Files per second of the Virut remover through the scan driver, over a
// tree of clean programs (the mingw goats and the Wine PE programs and DLLs
// Debian ships, found at run time; what is absent is left out) and over a
// tree of infected programs of every entry form and infected web pages
// (each run writes them again). The clean tree's counters also report the
// most run calls one clean program took, against the remover's step limit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "families/family_installs.h"
#include "families/virut.h"
#include "machine/run/client.h"
#include "remover/framework/remover.h"
#include "remover/tests/recording_front_end.h"
#include "support/family_infector.h"
#include "support/family_infector_virut.h"
#include "support/hive_writer.h"
#include "support/pe_patcher.h"

namespace {

namespace fs = std::filesystem;
using family_infector::TBytes;

constexpr size_t kWinePrograms = 48;
constexpr size_t kWineLibraries = 48;

// The clean files: name in the tree, bytes.
std::vector<std::pair<std::string, TBytes>> CleanFiles() {
  std::vector<std::pair<std::string, TBytes>> files;
  const fs::path goats = fs::path(PURGIX_BINARY_DIR) / "family_goats";
  for (const char* name : {"goat_x86.exe", "goat_x64.exe", "goat_nocrt_x86.exe", "goat_nocrt_x64.exe", "goat_x86.dll"}) {
    TBytes b = ReadFileBytes((goats / name).string());
    if (!b.empty()) files.emplace_back(std::string("goats/") + name, std::move(b));
  }
  // A clean program the remover must run: its last section as large and
  // writable as an infected one's, full of data.
  if (!files.empty()) {
    pe_patcher::TPePatcher p(family_infector::VirutGoat(files.front().second));
    TBytes data(0x2000);
    for (size_t i = 0; i < data.size() - 0x200; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1) | 1;
    if (p.Valid() && p.ExtendLastSection(data)) files.emplace_back("goats/lookalike.exe", p.Bytes());
  }
  for (const char* dir : {"/usr/lib/i386-linux-gnu/wine/i386-windows", "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"}) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    std::vector<fs::path> programs, libraries;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string ext = e.path().extension().string();
      if (ext == ".exe") programs.push_back(e.path());
      if (ext == ".dll") libraries.push_back(e.path());
    }
    std::sort(programs.begin(), programs.end());
    std::sort(libraries.begin(), libraries.end());
    programs.resize(std::min(programs.size(), kWinePrograms / 2));
    libraries.resize(std::min(libraries.size(), kWineLibraries / 2));
    const std::string sub = fs::path(dir).filename().string();
    for (const auto* list : {&programs, &libraries})
      for (const fs::path& p : *list) {
        TBytes b = ReadFileBytes(p.string());
        if (!b.empty()) files.emplace_back(sub + "/" + p.filename().string(), std::move(b));
      }
  }
  return files;
}

std::vector<std::pair<std::string, TBytes>> InfectedFiles() {
  std::vector<std::pair<std::string, TBytes>> files;
  const TBytes goat =
      family_infector::VirutGoat(ReadFileBytes((fs::path(PURGIX_BINARY_DIR) / "family_goats/goat_x86.exe").string()));
  if (goat.empty()) return files;
  const auto forms = family_infector::VirutEntryForms();
  for (const auto& f : forms) {
    TBytes b;
    if (family_infector::InfectVirut(goat, &b, f.Options)) files.emplace_back(f.Name, std::move(b));
  }
  const std::string page = "<html><body>\r\n" + family_infector::VirutIframe() + "<p>page</p>\r\n</body></html>\r\n";
  files.emplace_back("index.html", TBytes(page.begin(), page.end()));
  return files;
}

void Put(const fs::path& root, const std::vector<std::pair<std::string, TBytes>>& files) {
  for (const auto& [name, bytes] : files) {
    fs::create_directories((root / name).parent_path());
    WriteFileBytes((root / name).string(), bytes);
  }
}

void ScanTree(benchmark::State& state, bool infected) {
  EmuStartup();
  hive_writer::THiveTree tree;
  TRecordingFrontEnd ui;
  TRemoverEx remover;
  if (Virut_Install(&remover) < 0) {
    state.SkipWithError("install failed");
    return;
  }
  const auto files = infected ? InfectedFiles() : CleanFiles();
  if (files.empty()) {
    state.SkipWithError("no files");
    return;
  }
  const fs::path root = fs::path(tree.Drive) / "tree";
  Put(root, files);
  if (!infected) {
    // The most run calls (single steps) one clean program took.
    uint32_t most = 0, emulated = 0;
    for (const auto& [name, bytes] : files) {
      std::u16string path = u"C:\\tree\\";
      for (char c : name) path += c == '/' ? u'\\' : static_cast<char16_t>(c);
      remover.RunCount = 0;
      remover.ScanTarget(path.c_str());
      most = std::max(most, remover.Descriptor->StepCount);
      emulated += remover.RunCount > 0;
    }
    state.counters["most_steps"] = most;
    state.counters["emulated"] = emulated;
    state.counters["step_limit"] = remover.Descriptor->StepLimit;
  }
  for (auto _ : state) {
    if (infected) {
      state.PauseTiming();
      Put(root, files);
      state.ResumeTiming();
    }
    ui.Finished.clear();
    ui.Updates.clear();
    remover.ScanTarget(u"C:\\tree");
  }
  state.counters["files"] = static_cast<double>(files.size());
  // Files the last pass gave a status line (the programs it ran, the
  // files it found infected).
  state.counters["lines"] = static_cast<double>(ui.FinalLines().size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * files.size()));
}

BENCHMARK_CAPTURE(ScanTree, clean, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(ScanTree, infected, true)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
