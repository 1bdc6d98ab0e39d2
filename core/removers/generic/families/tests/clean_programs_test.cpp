// End to end over clean Windows programs that no one here wrote: a sample of
// the PE files the host's Wine and mingw-w64 packages ship (both
// bitnesses), and edge forms made from them (programs and DLLs grown to 17
// and 64 MiB in memory by a zero-filled area, DLLs without an entry point,
// a program too large for any 32-bit address space).
// Every family, without and with healing, must call each of them clean:
// no line but "OK", exit code 0, and every byte, size and mode as it was.
// Skipped where the packages are not installed.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "families/remover_rows.h"
#include "support/family_infector.h"
#include "support/file_bytes.h"
#include "support/hive_writer.h"
#include "support/pe_patcher.h"
#include "support/windows_tree.h"

namespace clean_programs {
namespace {

namespace fs = std::filesystem;
using TBytes = std::vector<uint8_t>;

// Where the packages put their PE files, and the files taken from each:
// programs and DLLs of every kind the families meet in a system folder
// (small and large, resource-only and forwarder-only DLLs, type libraries),
// the images over 16 MiB in memory among them. A file a package version
// lacks is left out; a folder that holds none of them is too.
struct TSource {
  const char* Name;  // the folder below C:\Clean
  std::vector<std::string> Folders;
  std::vector<std::string> Files;
};

// Wine's images over 16 MiB in memory are large files too: one of them per
// bitness keeps the test quick.
const std::vector<std::string> kWineFiles = {
    "notepad.exe", "regedit.exe", "cmd.exe",  "msvcrt.dll",  "comctl32.dll", "stdole2.tlb",     "sfc.dll",
    "security.dll", "mferror.dll", "msimsg.dll", "icmp.dll", "shdoclc.dll",  "apisetschema.dll"};
const std::vector<std::string> kMingwFiles = {"libstdc++-6.dll", "libgcc_s_seh-1.dll", "libgcc_s_dw2-1.dll",
                                              "libwinpthread-1.dll", "libgomp-1.dll"};

std::vector<std::string> With(std::vector<std::string> files, const std::string& more) {
  files.push_back(more);
  return files;
}

std::vector<TSource> Sources() {
  std::vector<TSource> sources = {
      {"wine64", {"/usr/lib/x86_64-linux-gnu/wine/x86_64-windows", "/usr/lib/wine/x86_64-windows"},
       With(kWineFiles, "wined3d.dll")},
      {"wine32", {"/usr/lib/i386-linux-gnu/wine/i386-windows", "/usr/lib/x86_64-linux-gnu/wine/i386-windows",
                  "/usr/lib/wine/i386-windows"}, With(kWineFiles, "mshtml.dll")},
      {"mingw64", {"/usr/x86_64-w64-mingw32/lib"}, kMingwFiles},
      {"mingw32", {"/usr/i686-w64-mingw32/lib"}, kMingwFiles},
  };
  // The compilers' own run-time DLLs lie in a folder named by version: the
  // first by name of each.
  for (const char* triple : {"x86_64-w64-mingw32", "i686-w64-mingw32"}) {
    std::error_code ec;
    std::vector<std::string> versions;
    for (const auto& e : fs::directory_iterator(fs::path("/usr/lib/gcc") / triple, ec))
      if (e.is_directory()) versions.push_back(e.path().string());
    std::sort(versions.begin(), versions.end());
    if (!versions.empty()) sources.push_back({triple, {versions.front()}, kMingwFiles});
  }
  return sources;
}

// A PE image's machine: 0x14C or 0x8664 (0 when it is none).
uint16_t MachineOf(const TBytes& image) {
  pe_patcher::TPeView view;
  return pe_patcher::ReadPeView(image, &view) ? view.Machine : 0;
}

bool IsDll(const TBytes& image) {
  pe_patcher::TPeView view;
  return pe_patcher::ReadPeView(image, &view) && (pe_patcher::Le16(image, view.Lfanew + 22) & 0x2000);
}

// The image with a zero-filled area added after it, so that it takes
// `bytes` of memory (its SizeOfImage), as a program with a large
// uninitialised data area does; empty when there is no room for a section.
TBytes GrownTo(const TBytes& image, uint32_t bytes) {
  pe_patcher::TPePatcher p(image);
  if (!p.Valid() || p.View().SizeOfImage >= bytes) return {};
  const uint32_t area = bytes - p.View().SizeOfImage;
  const TBytes data(p.View().FileAlignment ? p.View().FileAlignment : 512, 0);
  if (!p.AddSection(".bss", data, area, 0xC0000040)) return {};
  if (p.View().SizeOfImage != bytes) return {};
  return p.Bytes();
}

TBytes WithoutEntryPoint(const TBytes& image) {
  pe_patcher::TPePatcher p(image);
  if (!p.Valid() || !p.SetEntryRva(0)) return {};
  return p.Bytes();
}

// What a file is: its bytes (when read), size, mode, and the inode and
// change time that any write, truncation, rename over it or change of its
// mode gives a new value (a program cannot set a change time back).
struct TFileState {
  TBytes Bytes;
  uintmax_t Size = 0;
  mode_t Mode = 0;
  ino_t Inode = 0;
  timespec Changed{};
};

std::map<std::string, TFileState> Snapshot(const fs::path& folder, bool withBytes) {
  std::map<std::string, TFileState> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    struct stat st {};
    TFileState state;
    if (withBytes) state.Bytes = ReadFileBytes(entry.path().string());
    if (stat(entry.path().c_str(), &st) == 0) {
      state.Size = uintmax_t(st.st_size);
      state.Mode = st.st_mode;
      state.Inode = st.st_ino;
      state.Changed = st.st_ctim;
    }
    files[fs::relative(entry.path(), folder).string()] = std::move(state);
  }
  return files;
}

// Every file of `before` is there as it was, and no other appeared.
void ExpectUnchanged(const std::map<std::string, TFileState>& before, const fs::path& folder, bool bytes) {
  const auto after = Snapshot(folder, bytes);
  EXPECT_EQ(after.size(), before.size()) << "files appeared or went";
  for (const auto& [rel, state] : before) {
    const auto a = after.find(rel);
    if (a == after.end()) {
      ADD_FAILURE() << rel << " is gone";
      continue;
    }
    EXPECT_EQ(a->second.Size, state.Size) << rel << "'s size changed";
    EXPECT_EQ(a->second.Mode, state.Mode) << rel << "'s mode changed";
    EXPECT_EQ(a->second.Inode, state.Inode) << rel << " was replaced";
    EXPECT_TRUE(a->second.Changed.tv_sec == state.Changed.tv_sec && a->second.Changed.tv_nsec == state.Changed.tv_nsec)
        << rel << " was written or its mode changed";
    if (bytes) {
      EXPECT_TRUE(a->second.Bytes == state.Bytes) << rel << "'s bytes changed";
    }
  }
}

class CleanPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/purgix-clean-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Root = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(Root, ec);
    unsetenv("PURGIX_DRIVE_C");
  }

  fs::path Clean() const { return fs::path(Root) / "c" / "Clean"; }
  bool Put(const std::string& rel, const TBytes& bytes) {
    if (bytes.empty()) return false;
    fs::create_directories((Clean() / rel).parent_path());
    return WriteFileBytes((Clean() / rel).string(), bytes);
  }

  std::string Root;
};

TEST_F(CleanPrograms, EveryFamilyCallsThemCleanAndLeavesThemAlone) {
  std::string error;
  windows_tree::TTreeOptions options;
  options.ShortName = "zqkriz";
  options.CleanFiles = false;
  ASSERT_TRUE(windows_tree::BuildTree(Root, options, &error)) << error;

  // The sample, and one program and one DLL of each bitness to make the
  // edge forms from (the first of each taken).
  std::map<uint16_t, TBytes> programs, dlls;
  std::map<uint16_t, int> sampled;
  for (const TSource& source : Sources()) {
    for (const std::string& folder : source.Folders) {
      if (!fs::is_directory(folder)) continue;
      for (const std::string& name : source.Files) {
        const fs::path path = fs::path(folder) / name;
        if (!fs::is_regular_file(path)) continue;
        const TBytes bytes = ReadFileBytes(path.string());
        const uint16_t machine = MachineOf(bytes);
        if (machine == 0) continue;
        ASSERT_TRUE(Put(std::string(source.Name) + "/" + name, bytes));
        ++sampled[machine];
        // Edge forms come from Wine's files, whose headers leave room for
        // one more section header.
        if (std::string(source.Name).rfind("wine", 0) == 0) {
          auto& base = IsDll(bytes) ? dlls : programs;
          if (!base.count(machine) && pe_patcher::TPePatcher(bytes).Valid()) base[machine] = bytes;
        }
      }
      break;  // the first folder of a source that exists
    }
  }
  if (!sampled.count(0x14C) || !sampled.count(0x8664))
    GTEST_SKIP() << "Wine's and mingw-w64's PE files of both bitnesses are not installed "
                    "(scripts/setup.sh installs wine, wine32 and the mingw-w64 compilers)";

  for (const auto& [machine, bytes] : programs) {
    const std::string bits = machine == 0x14C ? "32" : "64";
    for (uint32_t mib : {17u, 64u})
      EXPECT_TRUE(Put("edge/program" + bits + "_" + std::to_string(mib) + "mib.exe", GrownTo(bytes, mib << 20)))
          << bits << "-bit program grown to " << mib << " MiB";
  }
  // A program no 32-bit address space can hold: the machine cannot load it,
  // which is no reason to call it anything but clean.
  if (programs.count(0x14C)) {
    EXPECT_TRUE(Put("edge/program32_unloadable.exe", GrownTo(programs[0x14C], 0x7FFFF000u)));
  }
  for (const auto& [machine, bytes] : dlls) {
    const std::string bits = machine == 0x14C ? "32" : "64";
    for (uint32_t mib : {17u, 64u})
      EXPECT_TRUE(Put("edge/library" + bits + "_" + std::to_string(mib) + "mib.dll", GrownTo(bytes, mib << 20)))
          << bits << "-bit DLL grown to " << mib << " MiB";
    EXPECT_TRUE(Put("edge/library" + bits + "_noentry.dll", WithoutEntryPoint(bytes)))
        << bits << "-bit DLL without an entry point";
  }
  // A grown DLL without an entry point too: both limits at once.
  if (dlls.count(0x14C)) {
    EXPECT_TRUE(Put("edge/library32_17mib_noentry.dll", WithoutEntryPoint(GrownTo(dlls[0x14C], 17u << 20))));
  }

  const fs::path drive = fs::path(Root) / "c";
  const auto before = Snapshot(Clean(), true);
  // One copy of the program outside the drive, renamed for each family:
  // its file name chooses the family (a symbolic link would not, as the
  // program names itself by its resolved path).
  const fs::path bin = fs::path(Root) / "bin";
  fs::create_directories(bin);
  fs::path program = bin / "PurgixBoot";
  std::error_code ec;
  fs::create_hard_link(std::string(PURGIX_BINARY_DIR) + "/PurgixBoot", program, ec);
  if (ec) {
    ASSERT_TRUE(fs::copy_file(std::string(PURGIX_BINARY_DIR) + "/PurgixBoot", program));
  }
  // PEPatch.X looks for its files only with a download address set.
  const std::string addressFile = (bin / "pepatchx-address.txt").string();
  const std::string addressText = std::string(family_infector::kPEPatchXTestAddress) + "\n";
  ASSERT_TRUE(WriteFileBytes(addressFile, TBytes(addressText.begin(), addressText.end())));
  const std::string address = std::string(PEPATCHX_ADDRESS_VARIABLE) + "=" + addressFile;
  for (const TRemoverTableRow* row = RemoverTable; row->VirusName; ++row) {
    std::string shortName;
    for (const char16_t* c = row->ShortName; *c; ++c) shortName += static_cast<char>(*c);
    std::string virusName;
    for (const char16_t* c = row->VirusName; *c; ++c) virusName += static_cast<char>(*c);
    const fs::path named = bin / (shortName + ".nt");
    fs::rename(program, named);
    program = named;
    for (const bool heal : {false, true}) {
      SCOPED_TRACE(shortName + (heal ? " healing" : " -noheal"));
      std::vector<std::string> argv = {"/usr/bin/env", "PURGIX_DRIVE_C=" + drive.string(), address,
                                       program.string(), "C:\\Clean"};
      if (!heal) argv.push_back("-noheal");
      const auto run = hive_writer::RunTool(argv, "", 300);
      ASSERT_FALSE(run.TimedOut) << run.Output;
      EXPECT_EQ(run.ExitCode, 0) << run.Output;
      // The run is the family's.
      EXPECT_NE(run.Output.find("Purgix for " + virusName + "\n"), std::string::npos) << run.Output;
      // A file the run names must be named "OK": anything else is a finding
      // or an error.
      std::istringstream lines(run.Output);
      for (std::string line; std::getline(lines, line);) {
        if (line.find("C:\\Clean") == std::string::npos) continue;
        EXPECT_TRUE(line.size() >= 3 && line.compare(line.size() - 3, 3, " OK") == 0) << line << "\n" << run.Output;
      }
      // The change times say whether any file was touched; the bytes are
      // compared once all runs are done.
      ExpectUnchanged(before, Clean(), false);
    }
  }
  ExpectUnchanged(before, Clean(), true);
}

}  // namespace
}  // namespace clean_programs
