#include "family_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "family_tree.h"
#include "file_bytes.h"
#include "pe_patcher.h"
#include "windows_tree.h"

namespace family_runner {

namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

TFamilyRun::TFamilyRun(std::string binaryDir, std::string expectedDir, std::string goatDir)
    : BinaryDir(std::move(binaryDir)), ExpectedDir(std::move(expectedDir)), GoatDir(std::move(goatDir)) {
  char pattern[] = "/tmp/purgix-family-XXXXXX";
  if (mkdtemp(pattern)) Root_ = pattern;
}

TFamilyRun::~TFamilyRun() {
  std::error_code ec;
  if (!Root_.empty()) fs::remove_all(Root_, ec);
  unsetenv("PURGIX_DRIVE_C");
}

bool TFamilyRun::Build(const std::string& family, const std::string& target, std::string* error) {
  if (Root_.empty()) {
    *error = "no temporary folder";
    return false;
  }
  Family = family;
  windows_tree::TTreeOptions options;
  options.ShortName = family;
  options.ProgramToCopy = BinaryDir + "/PurgixBoot";
  options.BootScript = "[ScanFiles]\r\nVirusName=" + family_tree::VirusName(family) + "\r\nLogFile=C:\\" + family +
                       ".log\r\n" + target + "\r\n";
  if (!windows_tree::BuildTree(Root_, options, error)) return false;
  if (!family_tree::AddFamilyFiles(Drive(), family, GoatDir, error)) return false;
  Before_ = Snapshot();
  SoftwareBefore = ReadFileBytes(HivePath("SOFTWARE"));
  return true;
}

hive_writer::TToolResult TFamilyRun::Run() {
  const std::string program = (fs::path(Drive()) / "Windows/System32" / (Family + ".nt")).string();
  std::vector<std::string> command = {"/usr/bin/env", "PURGIX_DRIVE_C=" + Drive()};
  command.insert(command.end(), Environment.begin(), Environment.end());
  command.push_back(program);
  auto r = hive_writer::RunTool(command, "", 120);
  for (size_t at; (at = r.Output.find(Root_)) != std::string::npos;) r.Output.replace(at, Root_.size(), "<tree>");
  return r;
}

std::string TFamilyRun::Drive() const { return (fs::path(Root_) / "c").string(); }
std::string TFamilyRun::HostPath(const std::string& rel) const { return (fs::path(Drive()) / rel).string(); }
std::string TFamilyRun::Log() const { return ReadText(HostPath(Family + ".log")); }

TSnapshot TFamilyRun::Snapshot() const {
  TSnapshot files;
  for (const auto& entry : fs::recursive_directory_iterator(Drive())) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), Drive()).string();
    if (rel.rfind("Windows/System32/config/", 0) == 0 || rel == Family + ".log") continue;
    files[rel] = ReadFileBytes(entry.path().string());
  }
  return files;
}

namespace {

// The command that writes the expected files of the test now running: its
// test binary run for that test alone with PURGIX_UPDATE_EXPECTED=1.
std::string UpdateCommand() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return "PURGIX_UPDATE_EXPECTED=1 " + (ec ? std::string("<test binary>") : self.string()) +
         (test ? std::string(" --gtest_filter=") + test->test_suite_name() + "." + test->name() : std::string());
}

}  // namespace

void ExpectTextFile(const std::string& dir, const std::string& name, const std::string& actual) {
  const fs::path path = fs::path(dir) / name;
  if (std::getenv("PURGIX_UPDATE_EXPECTED")) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  if (!fs::exists(path)) {
    ADD_FAILURE() << "expected file " << path.string() << " is missing; write it from this run with\n  "
                  << UpdateCommand() << "\nand review what it wrote. This run gave:\n"
                  << actual;
    return;
  }
  EXPECT_EQ(actual, ReadText(path)) << "expected file " << path.string() << " (" << UpdateCommand()
                                    << " writes it again from this run; review the difference)";
}

void TFamilyRun::ExpectFile(const std::string& name, const std::string& actual) const {
  ExpectTextFile(ExpectedDir, name, actual);
}

void TFamilyRun::ExpectConsoleAndLog(const hive_writer::TToolResult& run) const {
  ExpectFile(Family + ".txt", run.Output);
  ExpectFile(Family + ".log", Log());
}

void TFamilyRun::ExpectOutcomes(const std::vector<TOutcome>& outcomes) const {
  const TSnapshot after = Snapshot();
  std::map<std::string, const TOutcome*> named;
  for (const TOutcome& o : outcomes) named[o.Path] = &o;
  for (const auto& [rel, bytes] : Before_) {
    auto a = after.find(rel);
    auto n = named.find(rel);
    if (n == named.end()) {
      ASSERT_NE(a, after.end()) << rel << " is gone";
      EXPECT_TRUE(a->second == bytes) << rel << " changed";
      continue;
    }
    const TOutcome& o = *n->second;
    if (o.Kind == TOutcome::Deleted) {
      EXPECT_EQ(a, after.end()) << rel << " is still there";
      continue;
    }
    ASSERT_NE(a, after.end()) << rel << " is gone";
    if (o.Kind == TOutcome::Goat) {
      EXPECT_TRUE(a->second == o.Expected) << rel << " is not the goat";
    } else {
      std::string why;
      EXPECT_TRUE(SameProgram(a->second, o.Expected, &why)) << rel << ": " << why;
    }
  }
  for (const TOutcome& o : outcomes) EXPECT_TRUE(Before_.count(o.Path)) << o.Path << " was not in the tree";
  for (const auto& [rel, bytes] : after) EXPECT_TRUE(Before_.count(rel)) << rel << " appeared";
}

std::string TFamilyRun::HivePath(const std::string& hive) const {
  return (fs::path(Drive()) / "Windows/System32/config" / hive).string();
}

hive_writer::TToolResult TFamilyRun::HiveGet(const std::string& hive, const std::string& key,
                                             const std::string& value) const {
  std::vector<std::string> argv = {"hivexget", HivePath(hive), key};
  if (!value.empty()) argv.push_back(value);
  return hive_writer::RunTool(argv);
}

void TFamilyRun::ExpectSoftwareHiveUntouched() const {
  EXPECT_TRUE(ReadFileBytes(HivePath("SOFTWARE")) == SoftwareBefore) << "the SOFTWARE hive changed";
}

bool SameProgram(const TBytes& program, const TBytes& goat, std::string* why) {
  pe_patcher::TPeView p, g;
  if (!pe_patcher::ReadPeView(program, &p) || !pe_patcher::ReadPeView(goat, &g)) {
    *why = "not a PE image";
    return false;
  }
  if (p.EntryRva != g.EntryRva || p.ImageBase != g.ImageBase) {
    *why = "another entry point or image base";
    return false;
  }
  const auto ps = pe_patcher::ReadSections(program), gs = pe_patcher::ReadSections(goat);
  if (ps.size() != gs.size()) {
    *why = std::to_string(ps.size()) + " sections, the goat has " + std::to_string(gs.size());
    return false;
  }
  for (size_t i = 0; i < ps.size(); ++i) {
    const auto& a = ps[i];
    const auto& b = gs[i];
    if (a.Name != b.Name || a.VirtualAddress != b.VirtualAddress || a.VirtualSize != b.VirtualSize ||
        a.SizeOfRawData != b.SizeOfRawData || a.Characteristics != b.Characteristics) {
      *why = "section " + b.Name + " differs";
      return false;
    }
    if (!(b.Characteristics & 0x20000000u)) continue;  // code only
    if (uint64_t{a.PointerToRawData} + a.SizeOfRawData > program.size() ||
        uint64_t{b.PointerToRawData} + b.SizeOfRawData > goat.size() ||
        !std::equal(goat.begin() + b.PointerToRawData, goat.begin() + b.PointerToRawData + b.SizeOfRawData,
                    program.begin() + a.PointerToRawData)) {
      *why = "the code of " + b.Name + " differs";
      return false;
    }
  }
  return true;
}

TWineRun RunUnderWine(const std::string& program, unsigned bits, const std::string& prefix) {
  TWineRun run;
  const std::string loader = bits == 64 ? "/usr/lib/wine/wine64" : "/usr/lib/wine/wine";
  if (!fs::exists(loader)) {
    run.Reason = loader + " is not installed";
    return run;
  }
  if (!fs::exists(fs::path(prefix) / "system.reg")) {
    run.Reason = "no initialised Wine prefix at " + prefix;
    return run;
  }
  // A 32-bit loader that cannot start says the kernel runs no 32-bit
  // programs here.
  if (hive_writer::RunTool({loader, "--version"}, "", 30).ExitCode != 0) {
    run.Reason = "this kernel does not run Wine's " + std::to_string(bits) + "-bit loader";
    return run;
  }
  const auto r = hive_writer::RunTool({"/usr/bin/env", "WINEPREFIX=" + prefix, "WINEDEBUG=-all", loader, program}, "", 180);
  run.Ran = !r.TimedOut;
  if (r.TimedOut) run.Reason = "Wine did not finish";
  run.ExitCode = r.ExitCode;
  run.Output = r.Output;
  return run;
}

}  // namespace family_runner
