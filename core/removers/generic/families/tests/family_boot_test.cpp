// End to end: the built boot-time program run as each family's remover over
// a generated Windows tree holding that family's infected files, clean
// files and a file of another family. Console and log are compared with
// expected files; every file the run must not touch is compared byte for
// byte; cleaned files are compared with the goat they were made from;
// registry changes are read back with hivex's tools.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "support/family_tree.h"
#include "support/file_bytes.h"
#include "support/hive_writer.h"
#include "support/windows_tree.h"

namespace {

namespace fs = std::filesystem;

const std::string kGoats = PURGIX_FAMILY_GOAT_DIR;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path ExpectedPath(const std::string& name) {
  return fs::path(PURGIX_SOURCE_DIR) / "core/removers/generic/families/tests/data/boot" / name;
}

// PURGIX_UPDATE_EXPECTED=1 rewrites the expected file instead (review the
// difference before committing it).
void ExpectFile(const std::string& name, const std::string& actual) {
  if (std::getenv("PURGIX_UPDATE_EXPECTED")) {
    fs::create_directories(ExpectedPath(name).parent_path());
    std::ofstream(ExpectedPath(name), std::ios::binary) << actual;
    return;
  }
  EXPECT_EQ(actual, ReadText(ExpectedPath(name))) << "expected file " << name;
}

using TSnapshot = std::map<std::string, std::vector<uint8_t>>;

class FamilyBoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/purgix-family-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Root = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(Root, ec);
    unsetenv("PURGIX_DRIVE_C");
  }

  // The tree, the program as System32\<family>.nt, a boot script that scans
  // `target` with a log, and the family's files.
  void Build(const std::string& family, const std::string& target = "C:\\") {
    Family = family;
    windows_tree::TTreeOptions options;
    options.ShortName = family;
    options.ProgramToCopy = std::string(PURGIX_BINARY_DIR) + "/PurgixBoot";
    options.BootScript = "[ScanFiles]\r\nVirusName=" + family_tree::VirusName(family) + "\r\nLogFile=C:\\" +
                         family + ".log\r\n" + target + "\r\n";
    std::string error;
    ASSERT_TRUE(windows_tree::BuildTree(Root, options, &error)) << error;
    ASSERT_TRUE(family_tree::AddFamilyFiles(Drive(), family, kGoats, &error)) << error;
    Before = Snapshot();
    SoftwareBefore = ReadFileBytes(HivePath("SOFTWARE"));
  }

  // The program's output, with the tree's host folder written "<tree>".
  hive_writer::TToolResult Run() {
    const std::string program = (fs::path(Drive()) / "Windows/System32" / (Family + ".nt")).string();
    auto r = hive_writer::RunTool({"/usr/bin/env", "PURGIX_DRIVE_C=" + Drive(), program}, "", 120);
    for (size_t at; (at = r.Output.find(Root)) != std::string::npos;) r.Output.replace(at, Root.size(), "<tree>");
    return r;
  }

  std::string Drive() const { return (fs::path(Root) / "c").string(); }
  fs::path C(const std::string& rel) const { return fs::path(Drive()) / rel; }

  // Every file of the tree but the hives, the log and the program.
  TSnapshot Snapshot() const {
    TSnapshot files;
    for (const auto& entry : fs::recursive_directory_iterator(Drive())) {
      if (!entry.is_regular_file()) continue;
      const std::string rel = fs::relative(entry.path(), Drive()).string();
      if (rel.rfind("Windows/System32/config/", 0) == 0 || rel == Family + ".log") continue;
      files[rel] = ReadFileBytes(entry.path().string());
    }
    return files;
  }

  // Files not named in `changed` are as they were; those named are gone
  // (value empty) or hold the given bytes.
  void ExpectOnlyChanges(const TSnapshot& changed) const {
    const TSnapshot after = Snapshot();
    for (const auto& [rel, bytes] : Before) {
      auto c = changed.find(rel);
      auto a = after.find(rel);
      if (c == changed.end()) {
        ASSERT_NE(a, after.end()) << rel << " is gone";
        EXPECT_TRUE(a->second == bytes) << rel << " changed";
      } else if (c->second.empty()) {
        EXPECT_EQ(a, after.end()) << rel << " is still there";
      } else {
        ASSERT_NE(a, after.end()) << rel << " is gone";
        EXPECT_TRUE(a->second == c->second) << rel << " is not the goat";
      }
    }
    for (const auto& [rel, bytes] : after)
      EXPECT_TRUE(Before.count(rel)) << rel << " appeared";
  }

  std::string HivePath(const std::string& hive) const {
    return (fs::path(Drive()) / "Windows/System32/config" / hive).string();
  }
  // hivexget's answer for a key (all values) or one value.
  hive_writer::TToolResult HiveGet(const std::string& hive, const std::string& key, const std::string& value = "") {
    std::vector<std::string> argv = {"hivexget", HivePath(hive), key};
    if (!value.empty()) argv.push_back(value);
    return hive_writer::RunTool(argv);
  }

  // Families that change no registry value leave the SOFTWARE hive as it
  // was, byte for byte.
  void ExpectSoftwareHiveUntouched() const { EXPECT_TRUE(ReadFileBytes(HivePath("SOFTWARE")) == SoftwareBefore); }

  std::string Root, Family;
  TSnapshot Before;
  std::vector<uint8_t> SoftwareBefore;
};

std::vector<uint8_t> Goat(const std::string& name) { return ReadFileBytes(kGoats + "/" + name); }

TEST_F(FamilyBoot, SluginHostsRestoredExactlyAndItsDllDeleted) {
  Build("zqslugin");
  auto r = Run();
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 1) << "infections were found";
  ExpectFile("zqslugin.txt", r.Output);
  ExpectFile("zqslugin.log", ReadText(C("zqslugin.log")));
  ExpectOnlyChanges({{"Program Files/Goat/goat.exe", Goat("goat_x86.exe")},
                     {"Program Files/Goat/goat.dll", Goat("goat_x86.dll")},
                     {"Windows/System32/wshelp.dll", {}}});
  ExpectSoftwareHiveUntouched();
}

// "It still runs": the repaired program under Wine, when Wine can run the
// untouched goat here at all.
TEST_F(FamilyBoot, SluginRepairedProgramStillRunsUnderWine) {
  if (hive_writer::RunTool({"sh", "-c", "command -v wine"}).ExitCode != 0) GTEST_SKIP() << "Wine is not installed";
  Build("zqslugin");
  const std::string prefix = Root + "/wine";
  auto wine = [&](const std::string& program) {
    return hive_writer::RunTool({"/usr/bin/env", "WINEPREFIX=" + prefix, "WINEDEBUG=-all", "wine", program}, "", 180);
  };
  auto probe = wine(C("Program Files/Goat/clean.exe").string());
  if (probe.Output.find("goat ok 499500") == std::string::npos)
    GTEST_SKIP() << "Wine cannot run the 32-bit goat here: " << probe.Output.substr(0, 200);
  ASSERT_FALSE(Run().TimedOut);
  EXPECT_NE(wine(C("Program Files/Goat/goat.exe").string()).Output.find("goat ok 499500"), std::string::npos);
}

TEST_F(FamilyBoot, BeastBlocksZeroedOnlyWhereBothAreFound) {
  Build("zqbeast");
  auto r = Run();
  ASSERT_FALSE(r.TimedOut);
  ExpectFile("zqbeast.txt", r.Output);
  ExpectFile("zqbeast.log", ReadText(C("zqbeast.log")));
  // The document the blocks were written into, byte for byte.
  ExpectOnlyChanges({{"Users/Demo/Documents/report.doc", Before.at("Users/Demo/Documents/clean.doc")}});
  ExpectSoftwareHiveUntouched();
}

TEST_F(FamilyBoot, DownadupFilesDeletedWithTheServicesThatLoadThem) {
  Build("zqdndup");
  ASSERT_EQ(HiveGet("SYSTEM", "ControlSet001\\Services\\kbdsvc\\Parameters", "ServiceDll").ExitCode, 0);
  auto services = [&] {
    return hive_writer::RunTool({"hivexsh", HivePath("SYSTEM")}, "cd ControlSet001\\Services\nls\n").Output;
  };
  EXPECT_EQ(services(), "goodsvc\nkbdflt\nkbdsvc\n");
  auto r = Run();
  ASSERT_FALSE(r.TimedOut);
  ExpectFile("zqdndup.txt", r.Output);
  ExpectFile("zqdndup.log", ReadText(C("zqdndup.log")));
  ExpectOnlyChanges({{"Windows/System32/kbdsvc.dll", {}},
                     {"Windows/System32/mssvc.dll", {}},
                     {"Windows/System32/drivers/kbdflt.sys", {}}});
  // The services named through %SystemRoot% and a folder relative to
  // Windows are gone; the one loading a clean DLL stays, whole.
  EXPECT_EQ(services(), "goodsvc\n");
  EXPECT_NE(HiveGet("SYSTEM", "ControlSet001\\Services\\kbdsvc").ExitCode, 0);
  EXPECT_NE(HiveGet("SYSTEM", "ControlSet001\\Services\\kbdflt").ExitCode, 0);
  auto kept = HiveGet("SYSTEM", "ControlSet001\\Services\\goodsvc\\Parameters", "ServiceDll");
  EXPECT_EQ(kept.ExitCode, 0);
  EXPECT_EQ(kept.Output, "%SystemRoot%\\system32\\goodsvc.dll\n");
}

TEST_F(FamilyBoot, PEPatchXProgramRepairedThroughItsEntryPointPatchDeletedLookalikeKept) {
  Build("zqpatchx");
  auto r = Run();
  ASSERT_FALSE(r.TimedOut);
  ExpectFile("zqpatchx.txt", r.Output);
  ExpectFile("zqpatchx.log", ReadText(C("zqpatchx.log")));
  // The patched program runs in the emulated machine to its entry point,
  // where the family reads what the patch did; the repair gives back the
  // goat byte for byte.
  ExpectOnlyChanges({{"Windows/Temp/patch.exe", {}}, {"Program Files/Goat/patched.exe", Goat("goat_x86.exe")}});
  ExpectSoftwareHiveUntouched();
}

TEST_F(FamilyBoot, BDG3SVXDllFoundAtItsEntryPointDeletedAndTakenOutOfAppInitDlls) {
  Build("zqbg3svx", "<windir>");
  auto r = Run();
  ASSERT_FALSE(r.TimedOut);
  EXPECT_EQ(r.ExitCode, 1) << "infections were found";
  ExpectFile("zqbg3svx.txt", r.Output);
  ExpectFile("zqbg3svx.log", ReadText(C("zqbg3svx.log")));
  // The infected DLL runs in the emulated machine to its entry point and
  // is deleted; the clean DLL beside it and the copy outside the Windows
  // folder stay as they were.
  ExpectOnlyChanges({{"Windows/System32/svxhook.dll", {}}});
  const std::string key = "Microsoft\\Windows NT\\CurrentVersion\\Windows";
  // Only the backdoor's own name leaves the value; the key's other values
  // are kept.
  EXPECT_EQ(HiveGet("SOFTWARE", key, "AppInit_DLLs").Output, "other.dll\n");
  EXPECT_EQ(HiveGet("SOFTWARE", key, "Device").Output, "winspool,Ne00:\n");
}

}  // namespace
