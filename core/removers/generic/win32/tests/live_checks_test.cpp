// The families' checks of the running system as decision tables over a
// scripted system: what each finds, what it removes, what it leaves, and the
// sound forms (identified files only, kill by full path and content, checked
// memory reads, no skipped value).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "families/families.h"
#include "families/family_installs.h"
#include "remover/framework/remover.h"
#include "remover/framework/descriptor.h"
#include "support/family_infector.h"
#include "support/family_infector_hooks.h"
#include "support/file_bytes.h"
#include "support/pe_builder.h"
#include "win32/live_checks.h"
#include "win32/tests/fake_live_system.h"

namespace {

using live_test::TBytes;
using live_test::TFakeLiveSystem;
using live_test::TFakeProcess;

// Goat files are the harmless programs, DLLs and drivers the tests start from; the builders turn
// copies of them into infected ones. The separator is added in Goat, so the macro needs no
// trailing slash.
const std::string kGoats = PURGIX_FAMILY_GOAT_DIR;
TBytes Goat(const std::string& name) { return ReadFileBytes(kGoats + "/" + name); }

constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kExplorerKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer";
constexpr const char* kWindowsNtKey = "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

// A signature's bytes, its wildcards as zeros.
TBytes SignatureBytes(const std::string& hex, size_t total = 0) {
  TBytes bytes;
  // Two characters make one byte, and a '-' in the first of them makes the whole pair zero, so
  // "A1--------85" gives A1 00 00 00 00 85. An odd last character is dropped by the i + 1 bound.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(hex[i] == '-' ? 0 : static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  // Padding only lengthens: a total of 0, or one below the signature's own length, leaves the
  // bytes as they are. With total 80 a 22-byte signature is followed by 58 bytes of 0x90, so a
  // check that reads a longer block at the target still gets it whole.
  if (bytes.size() < total) bytes.resize(total, 0x90);
  return bytes;
}

void PutLe32(TBytes& bytes, size_t at, uint32_t value) {
  // Lowest byte first, as PE fields are stored: 0x00004550 becomes 50 45 00 00, the letters PE and
  // two zeros. There is no bounds check, so the caller must leave four bytes from `at`.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// An image's first page in memory: MZ, e_lfanew 0x80, PE, characteristics
// and entry point, then `code` at the entry.
TBytes MappedImage(uint16_t characteristics, uint32_t entry, const TBytes& code) {
  // One page of zeros. `code` has to end inside it, because the copy below doesn't look at the
  // size; cases that want a bad entry point build a good image first and overwrite the field
  // afterwards.
  TBytes image(0x1000, 0);
  image[0] = 'M';
  image[1] = 'Z';
  PutLe32(image, 0x3C, 0x80);
  PutLe32(image, 0x80, 0x00004550);
  // Characteristics lies 22 bytes after the PE signature's start: 4 for the signature and 18 into
  // the file header. Bit 0x2000 marks a DLL, so the tests pass 0x2102 for a DLL and 0x0102 for a
  // program.
  image[0x80 + 22] = static_cast<uint8_t>(characteristics);
  image[0x80 + 23] = static_cast<uint8_t>(characteristics >> 8);
  // AddressOfEntryPoint is 16 bytes into the optional header, which starts 24 bytes after the PE
  // signature's start: 24 + 16 = 0x28.
  PutLe32(image, 0x80 + 0x28, entry);
  std::copy(code.begin(), code.end(), image.begin() + entry);
  return image;
}

// ---- named objects

struct TObjectCase {
  const char* Name;
  std::function<TResultCode(TLiveSystem&)> Check;
  // Kept as two lists because the kind of object counts as much as its name: the same name is
  // planted once as a mutex and once as an event, and one of the two must not be taken for the
  // virus.
  std::vector<std::string> Mutexes, Events;
  TResultCode Expected;
};

TEST(LiveChecks, NamedObjectsTellWhetherTheVirusRuns) {
  // Where a family has two names, each gets a row of its own, so a check that looked for just one
  // of them, or wanted both together, would fail.
  const TObjectCase cases[] = {
      {"Hezhi clean", live::Hezhi_CheckSystem, {}, {}, 0},
      {"Hezhi event", live::Hezhi_CheckSystem, {}, {"DELPHI"}, RM_VIRUS_ACTIVE},
      {"Hezhi mutex of the name is not its event", live::Hezhi_CheckSystem, {"DELPHI"}, {}, 0},
      {"Gaelicum mutex", live::Gaelicum_CheckSystem, {"gaelicum"}, {}, RM_VIRUS_ACTIVE},
      {"Gaelicum event of the name", live::Gaelicum_CheckSystem, {}, {"gaelicum"}, 0},
      {"Sality first mutex", live::Sality_CheckSystem, {"_kkiuynbvnbrev406"}, {}, RM_VIRUS_ACTIVE},
      {"Sality second mutex", live::Sality_CheckSystem, {"Op1mutx9"}, {}, RM_VIRUS_ACTIVE},
      {"Sality clean", live::Sality_CheckSystem, {"other"}, {}, 0},
      {"Virut VT_3", live::Virut_CheckSystem, {}, {"VT_3"}, RM_VIRUS_ACTIVE},
      {"Virut VevTT", live::Virut_CheckSystem, {}, {"VevTT"}, RM_VIRUS_ACTIVE},
      {"Virut clean", live::Virut_CheckSystem, {"VT_3"}, {"VT_5"}, 0},
      {"Alman first mutex", live::Alman_CheckSystem, {"ACPI#PNP0D0D#1#Amd_DL5"}, {}, RM_VIRUS_ACTIVE},
      {"Alman second mutex", live::Alman_CheckSystem, {"PNP#DMUTEX#1#DL5"}, {}, RM_VIRUS_ACTIVE},
      {"Alman clean", live::Alman_CheckSystem, {}, {}, 0},
  };
  for (const TObjectCase& c : cases) {
    TFakeLiveSystem system;
    system.Mutexes.insert(c.Mutexes.begin(), c.Mutexes.end());
    system.Events.insert(c.Events.begin(), c.Events.end());
    EXPECT_EQ(c.Check(system), c.Expected) << c.Name;
    // A named object tells that the virus runs but not which file or process it belongs to, so the
    // answer must come without anything being deleted or ended.
    EXPECT_TRUE(system.Deleted.empty() && system.Terminated.empty()) << c.Name;
  }
}

TEST(LiveChecks, EveryCheckOnACleanSystemAnswersZeroAndChangesNothing) {
  const std::function<TResultCode(TLiveSystem&)> checks[] = {
      live::Parite_CheckSystem,  live::Sality_CheckSystem,   live::Vampiro_CheckSystem,   live::Kriz_CheckSystem,    live::BDG3SVX_CheckSystem,
      live::Luder_CheckSystem,   live::Virut_CheckSystem,    live::PEPatchX_CheckSystem,  live::Hezhi_CheckSystem,   live::Alman_CheckSystem,
      live::Prepender_CheckSystem, live::Mabezat_CheckSystem, live::Gaelicum_CheckSystem, live::Slugin_CheckSystem, live::Downadup_CheckSystem};
  for (const auto& check : checks) {
    TFakeLiveSystem system;
    // The system is clean but not empty: a start-up value, the file it names and a running process
    // of that file give the checks that walk such things something to pass over.
    system.Keys[TFakeLiveSystem::KeyName(LIVE_ROOT_MACHINE, kRunKey)].Values.push_back({"Tool", "C:\\tool.exe"});
    system.Files["C:\\tool.exe"] = Goat("goat_x86.exe");
    // Process id, path and image base come first, then the memory, filled in below, and last
    // whether the system refuses to end the process.
    system.Running.push_back({{4, "C:\\tool.exe", 0x400000}, {}, false});
    system.Running.back().Memory.Put(0x400000, MappedImage(0x0102, 0x100, {0x90, 0x90}));
    system.Kernel32CopyFile = TBytes(16, 0x8B);
    // Both exports resolve, but no memory is planted at their addresses. A check that reads the
    // code there must take the failed read as nothing found.
    system.NtdllExports = {{"NtCreateFile", 0x7FF00000}, {"NtQueryInformationProcess", 0x7FF00100}};
    EXPECT_EQ(check(system), 0);
    EXPECT_TRUE(system.Deleted.empty() && system.DeletedAtRestart.empty() && system.Terminated.empty() &&
                system.Shown.empty());
    // The test creates a single key, so begin() reaches the Run key, and its one value must still
    // be there.
    EXPECT_EQ(system.Keys.begin()->second.Values.size(), 1u);
  }
}

// ---- dropped files and registry values

TEST(LiveChecks, PariteDeletesOnlyItsOwnDllAndTheValueOnlyAfterTheFile) {
  TBytes pariteDll;
  // ASSERT rather than EXPECT: if the DLL could not be built, the rows below that expect a
  // deletion would have nothing to recognise.
  ASSERT_TRUE(family_infector::InfectPariteDll(Goat("goat_x86.dll"), &pariteDll));
  struct TCase {
    const char* Name;
    const char* Value;     // null: no value
    bool FileIsParite;     // else the clean goat DLL
    bool Locked;
    TResultCode Expected;
    bool FileGone, ValueGone;
  };
  // The path starts after the value's first two characters: "1*C:\tmp\x.tmp" names C:\tmp\x.tmp
  // and "1*" names nothing. When the DLL is in use the value has to stay, since it is what leads a
  // later run to the file. A value naming a clean file goes while the file stays.
  const TCase cases[] = {
      {"no value", nullptr, true, false, 0, false, false},
      {"its DLL", "1*C:\\tmp\\x.tmp", true, false, 0, true, true},
      {"its DLL in use", "1*C:\\tmp\\x.tmp", true, true, RM_VIRUS_ACTIVE, false, false},
      {"a clean file named by the value", "1*C:\\tmp\\x.tmp", false, false, 0, false, true},
      {"a value too short to name a file", "1*", true, false, 0, false, true},
  };
  for (const TCase& c : cases) {
    TFakeLiveSystem system;
    // The key is made even when the row has no value, so that row tests an existing key without
    // PINF rather than a missing key.
    system.Keys[TFakeLiveSystem::KeyName(LIVE_ROOT_USER, kExplorerKey)];
    if (c.Value) system.SetValue(LIVE_ROOT_USER, kExplorerKey, "PINF", c.Value);
    system.Files["C:\\tmp\\x.tmp"] = c.FileIsParite ? pariteDll : Goat("goat_x86.dll");
    if (c.Locked) system.Locked.insert("C:\\tmp\\x.tmp");
    EXPECT_EQ(live::Parite_CheckSystem(system), c.Expected) << c.Name;
    EXPECT_EQ(system.Files.count("C:\\tmp\\x.tmp") == 0, c.FileGone) << c.Name;
    // The value is also absent in the row that never set it, hence the second half of the
    // condition.
    EXPECT_EQ(system.Value(LIVE_ROOT_USER, kExplorerKey, "PINF") == nullptr, c.ValueGone || !c.Value) << c.Name;
    // What went is said, each on its own line: the file, then the value.
    std::vector<std::pair<std::string, int32_t>> said;
    // The comparison below is of whole vectors, so the order counts: the file is reported before
    // the value, which is the order in which they are removed.
    if (c.FileGone) said.push_back({"C:\\tmp\\x.tmp", FS_DELETED});
    if (c.ValueGone)
      said.push_back({"HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\PINF", FS_DELETED});
    EXPECT_EQ(system.Reports, said) << c.Name;
  }
}

TEST(LiveChecks, SluginRemovesItsFilesOnlyWhenItsDllIsThere) {
  TBytes sluginDll;
  ASSERT_TRUE(family_infector::BuildSluginDll(Goat("goat_x86.dll"), &sluginDll));
  const std::string dll = "C:\\WINDOWS\\ws2help.dll", local = "C:\\WINDOWS\\explorer.exe.local";
  const TBytes text = {'p', 'l', 'a', 'i', 'n', '\r', '\n'};
  struct TCase {
    const char* Name;
    // DllLocked and LocalLocked make the deletion fail while the file can still be read and
    // recognised. LocalIsFolder plants a folder under the local file's path in place of a file.
    bool Dll, DllLocked, Local, LocalIsFolder, LocalLocked, LocalHasText;
    TResultCode Expected;
    bool DllGone, LocalGone;
  };
  // The rows fix an order: the DLL is recognised first, then the local file is deleted, then the
  // DLL. So a DLL in use still loses its local file, while a locked local file ends the check
  // before the DLL is tried.
  const TCase cases[] = {
      {"nothing", false, false, false, false, false, false, 0, false, false},
      {"both files", true, false, true, false, false, false, 0, true, true},
      {"its DLL alone", true, false, false, false, false, false, 0, true, false},
      {"its DLL in use", true, true, true, false, false, false, RM_VIRUS_ACTIVE, false, true},
      {"a locked local file: the DLL is not tried", true, false, true, false, true, false, RM_VIRUS_ACTIVE, false, false},
      {"a folder named like the local file, no DLL", false, false, true, true, false, false, 0, false, false},
      {"a clean ws2help.dll and a local file", false, false, true, false, false, false, 0, false, false},
      {"a local file with text of its own stays", true, false, true, false, false, true, 0, true, false},
  };
  for (const TCase& c : cases) {
    TFakeLiveSystem system;
    if (c.Dll) system.Files[dll] = sluginDll;
    // Without the virus's DLL a row with a local file gets a clean ws2help.dll. The name alone
    // must not be enough to have either file deleted.
    if (!c.Dll && c.Local && !c.LocalIsFolder) system.Files[dll] = Goat("goat_x86.dll");
    if (c.DllLocked) system.Locked.insert(dll);
    // The local file is empty unless the row gives it text. With text it is somebody's own file
    // and stays, though the DLL beside it is still deleted.
    if (c.Local && !c.LocalIsFolder) system.Files[local] = c.LocalHasText ? text : TBytes{};
    if (c.LocalIsFolder) system.Folders.insert(local);
    if (c.LocalLocked) system.Locked.insert(local);
    EXPECT_EQ(live::Slugin_CheckSystem(system), c.Expected) << c.Name;
    // A file that was never planted is missing too; testing c.Dll first keeps such rows from
    // counting as a deletion. The next line guards the local file in the same way.
    EXPECT_EQ(c.Dll && !system.Files.count(dll), c.DllGone) << c.Name;
    EXPECT_EQ(c.Local && !c.LocalIsFolder && !system.Files.count(local), c.LocalGone) << c.Name;
    std::vector<std::pair<std::string, int32_t>> said;
    if (c.LocalGone) said.push_back({local, FS_DELETED});
    if (c.DllGone) said.push_back({dll, FS_DELETED});
    EXPECT_EQ(system.Reports, said) << c.Name;
  }
}

TEST(LiveChecks, VampiroEndsOnlyTheProgramItsValueNamesByFullPath) {
  const std::string path = "C:\\WINDOWS\\vampiro.exe";
  struct TCase {
    const char* Name;
    // A missing key and a refused one are different answers: without the key there is nothing to
    // clean and the result is 0, while a refused open hands back the system's error, so it can't
    // pass for clean.
    bool Value, KeyMissing, KeyDenied, Running, Protected, SameNameElsewhere, Locked;
    TResultCode Expected;
  };
  // The value leads to everything else: with no value the program file stays, though it is planted
  // in every row. When the file stays locked the value remains and the answer is RM_VIRUS_ACTIVE.
  // A process that can't be ended returns the access error and nothing is removed.
  const TCase cases[] = {
      {"no value", false, false, false, false, false, false, false, 0},
      {"Run key missing", false, true, false, false, false, false, false, 0},
      {"Run key cannot be opened", false, false, true, false, false, false, false, LIVE_ERROR_ACCESS_DENIED},
      {"value, program not running", true, false, false, false, false, false, false, 0},
      {"value, program running", true, false, false, true, false, false, false, 0},
      {"a clean program of the same name elsewhere runs", true, false, false, false, false, true, false, 0},
      {"the program cannot be ended", true, false, false, true, true, false, false, LIVE_ERROR_ACCESS_DENIED},
      {"the file stays locked", true, false, false, false, false, false, true, RM_VIRUS_ACTIVE},
  };
  for (const TCase& c : cases) {
    TFakeLiveSystem system;
    if (!c.KeyMissing) system.Keys[TFakeLiveSystem::KeyName(LIVE_ROOT_MACHINE, kRunKey)];
    if (c.Value) system.SetValue(LIVE_ROOT_MACHINE, kRunKey, "Vampiro", path);
    if (c.KeyDenied) system.DeniedKeys.insert(TFakeLiveSystem::KeyName(LIVE_ROOT_MACHINE, kRunKey));
    system.Files[path] = Goat("goat_x86.exe");
    if (c.Locked) system.Locked.insert(path);
    // The process has the value's path in other letter case, so a comparison that minded case
    // would miss it.
    if (c.Running) system.Running.push_back({{10, "c:\\windows\\VAMPIRO.EXE", 0}, {}, c.Protected});
    // Same file name, other folder: process 11 must survive, which it would not if the check
    // matched names without the folder.
    if (c.SameNameElsewhere) system.Running.push_back({{11, "C:\\tools\\vampiro.exe", 0}, {}, false});
    EXPECT_EQ(live::Vampiro_CheckSystem(system), c.Expected) << c.Name;
    // IsRunning tells that an id was not ended, not that it was started: rows without process 10
    // expect true as well, and so does the line below for rows without process 11.
    EXPECT_EQ(system.IsRunning(10), !c.Running || c.Protected) << c.Name;
    EXPECT_TRUE(system.IsRunning(11)) << c.Name;
    if (c.Running && !c.Protected) {
      ASSERT_EQ(system.Terminated.size(), 1u);
      // The second member is the exit code handed to the ended process; the other tests that end
      // processes expect 3 too.
      EXPECT_EQ(system.Terminated[0].second, 3u);
    }
    // File and value go together or stay together. A result of 0 alone doesn't show a cleaning,
    // since rows without the value answer 0 as well.
    const bool cleaned = c.Value && c.Expected == 0;
    EXPECT_EQ(system.Value(LIVE_ROOT_MACHINE, kRunKey, "Vampiro") == nullptr, cleaned || !c.Value) << c.Name;
    EXPECT_EQ(system.Files.count(path) == 0, cleaned) << c.Name;
  }
}

// The dropped patch as the check reads it: e_lfanew 12, entry point 340,
// and the download code's text with the tests' address.
TBytes PatchProgram(uint32_t lfanew, uint32_t entry, size_t size, bool withText) {
  TBytes file(size, 0);
  file[0] = 'M';
  file[1] = 'Z';
  PutLe32(file, 0x3C, lfanew);
  // Entry point field of a PE header at offset 12, so bytes 52 to 55, just before e_lfanew at 60.
  // It is written there even when `lfanew` is 16, so that case differs from the patched one in a
  // single field.
  if (size >= 12 + 40 + 4) PutLe32(file, 12 + 40, entry);
  // The length 8 takes in the zero that ends the seven letters, and 24 bytes of address follow, 32
  // in all. Without the explicit lengths the string would stop at that zero.
  const std::string text = std::string("ToFileA", 8) + std::string(family_infector::kPEPatchXTestAddress, 24);
  if (withText && size >= 0x200 + PEPATCHX_TEXT_LENGTH) std::copy(text.begin(), text.end(), file.begin() + 0x200);
  return file;
}

TEST(LiveChecks, PEPatchXRemovesEveryPatchedProgramOfTheRunKeyInOnePass) {
  // Has to be made before the check runs: until an address is given, the recognition refuses even
  // a patched file, as the next test shows.
  const family_infector::TPEPatchXAddressGiven address;
  const TBytes patched = PatchProgram(12, 340, 0x800, true);
  TFakeLiveSystem system;
  system.Files["C:\\a.exe"] = patched;
  system.Files["C:\\b.exe"] = patched;
  system.Files["C:\\clean.exe"] = Goat("goat_x86.exe");
  // A and B stand next to each other on purpose. Removing A moves B into its index, so a walk that
  // then stepped on would skip B and leave a patched program for another run.
  for (const char* name : {"A", "B", "Clean", "Missing"})
    system.SetValue(LIVE_ROOT_MACHINE, kRunKey, name,
                    std::string(name) == "A"       ? "C:\\a.exe"
                    : std::string(name) == "B"     ? "C:\\b.exe"
                    : std::string(name) == "Clean" ? "C:\\clean.exe"
                                                   : "C:\\missing.exe");
  // Programs that are deleted at the restart count as active for now. The second call below
  // answers 0 because their two values are gone; the clean program's value and the one naming no
  // file are kept throughout.
  EXPECT_EQ(live::PEPatchX_CheckSystem(system), RM_VIRUS_ACTIVE);
  EXPECT_EQ(system.DeletedAtRestart, (std::vector<std::string>{"C:\\a.exe", "C:\\b.exe"}));
  const auto& values = system.Keys[TFakeLiveSystem::KeyName(LIVE_ROOT_MACHINE, kRunKey)].Values;
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].Name, "Clean");
  EXPECT_EQ(values[1].Name, "Missing");
  EXPECT_EQ(live::PEPatchX_CheckSystem(system), 0);
}

TEST(LiveChecks, PEPatchXTestReadsOnlyItsHeaderForm) {
  struct TCase {
    const char* Name;
    uint32_t Lfanew, Entry;
    size_t Size;
    bool Text;
    bool Expected;
  };
  // Each refused row changes one thing about a good file, apart from the cut one, which at 200
  // bytes ends before the text's place at 0x200. The last row is one byte over 0x10000 and right
  // in everything else, so its size alone refuses it.
  const TCase cases[] = {
      {"patched", 12, 340, 0x800, true, true},
      {"the two header values without the text", 12, 340, 0x800, false, false},
      {"other entry", 12, 341, 0x800, true, false},
      {"other e_lfanew", 16, 340, 0x800, true, false},
      {"cut short", 12, 340, 200, false, false},
      {"larger than the patch's image", 12, 340, 0x10001, true, false},
  };
  TFakeLiveSystem system;
  system.Files["f"] = PatchProgram(12, 340, 0x800, true);
  // The control for the table: the very file that its first row accepts is refused while no
  // address is given.
  EXPECT_FALSE(live::PEPatchX_IsPatchedFile(system.OpenFile("f").get())) << "without the download address";
  const family_infector::TPEPatchXAddressGiven address;
  for (const TCase& c : cases) {
    system.Files["f"] = PatchProgram(c.Lfanew, c.Entry, c.Size, c.Text);
    EXPECT_EQ(live::PEPatchX_IsPatchedFile(system.OpenFile("f").get()), c.Expected) << c.Name;
  }
}

TEST(LiveChecks, PrependerClearsStartupValuesAndStopsAtAnUndeletableDll) {
  const std::string dropped = "C:\\WINDOWS\\rundl132.exe";
  TFakeLiveSystem system;
  system.Files[dropped] = Goat("goat_x86.exe");
  // Other letter case than the dropped file's path, and still recognised. The value is emptied
  // rather than removed, so the test reads its text and not its absence.
  system.SetValue(LIVE_ROOT_USER, kWindowsNtKey, "Load", "c:\\windows\\RUNDL132.EXE");
  // Same value name under the other root but naming another program: it must keep its text, so the
  // decision rests on the path and not on the value's name.
  system.SetValue(LIVE_ROOT_MACHINE, kWindowsNtKey, "Load", "C:\\other.exe");
  system.SetValue(LIVE_ROOT_MACHINE, kRunKey, "load", dropped);
  system.Files["C:\\WINDOWS\\dll.dll"] = family_infector::BuildPrependerDll(0);
  system.Locked.insert("C:\\WINDOWS\\dll.dll");
  // Comes after dll.dll in the check's order. Since dll.dll can't be deleted, the check has to
  // stop before it opens this file, which the count of opens shows.
  system.Files["C:\\WINDOWS\\system32\\pmnlm.exe"] = Goat("goat_x86.exe");
  const int opensBefore = system.Opens;
  EXPECT_EQ(live::Prepender_CheckSystem(system), RM_VIRUS_ACTIVE);
  EXPECT_EQ(system.Value(LIVE_ROOT_USER, kWindowsNtKey, "Load")->Text, "");
  EXPECT_EQ(system.Value(LIVE_ROOT_MACHINE, kWindowsNtKey, "Load")->Text, "C:\\other.exe");
  EXPECT_EQ(system.Value(LIVE_ROOT_MACHINE, kRunKey, "load")->Text, "");
  // rundl132.exe and dll.dll were opened; pmnlm.exe was never visited.
  EXPECT_EQ(system.Opens - opensBefore, 2);

  // With the lock gone the walk runs to its end. The goats under the names rundl132.exe, pmnlm.exe
  // and RichDll.dll are clean, so dll.dll must be the one file deleted.
  system.Locked.clear();
  system.Files["C:\\WINDOWS\\RichDll.dll"] = Goat("goat_x86.dll");
  EXPECT_EQ(live::Prepender_CheckSystem(system), 0);
  EXPECT_EQ(system.Deleted, std::vector<std::string>{"C:\\WINDOWS\\dll.dll"});
}

TEST(LiveChecks, AlmanCountsARecognisedDriverAsActiveEvenWhenDeleted) {
  const TBytes driver = family_infector::BuildAlmanDriver(Goat("goat_x86.sys"), 0);
  const TBytes dll = family_infector::BuildAlmanDll(Goat("goat_x86.dll"), 0);
  const std::string driverPath = "C:\\WINDOWS\\system32\\drivers\\IsDrv118.sys";
  const std::string dllPath = "C:\\WINDOWS\\linkinfo.dll";
  struct TCase {
    const char* Name;
    bool Driver, CleanDriver, Dll, DllLocked;
    TResultCode Expected;
  };
  // Driver and DLL are answered differently: a deleted DLL gives 0, but a recognised driver gives
  // RM_VIRUS_ACTIVE even though its file is gone, because a loaded driver stays in memory after
  // that.
  const TCase cases[] = {
      {"its driver", true, false, false, false, RM_VIRUS_ACTIVE},
      {"a clean driver of the name", false, true, false, false, 0},
      {"its DLL deleted", false, false, true, false, 0},
      {"its DLL in use", false, false, true, true, RM_VIRUS_ACTIVE},
  };
  for (const TCase& c : cases) {
    TFakeLiveSystem system;
    if (c.Driver) system.Files[driverPath] = driver;
    if (c.CleanDriver) system.Files[driverPath] = Goat("goat_x86.sys");
    if (c.Dll) system.Files[dllPath] = dll;
    if (c.DllLocked) system.Locked.insert(dllPath);
    EXPECT_EQ(live::Alman_CheckSystem(system), c.Expected) << c.Name;
    // The virus's driver must be gone and the clean one must stay, so the file is expected in the
    // clean row alone.
    EXPECT_EQ(system.Files.count(driverPath) != 0, c.CleanDriver) << c.Name;
    // The service bears the driver's file name without its extension and is removed together with
    // a recognised driver. A clean file of that name must leave the service alone.
    EXPECT_EQ(system.RemovedServices, c.Driver ? std::vector<std::string>{"IsDrv118"} : std::vector<std::string>{})
        << c.Name;
    EXPECT_EQ(system.Files.count(dllPath) != 0, c.DllLocked) << c.Name;
  }
}

TEST(LiveChecks, SalityRemovesItsServiceAndItsDll) {
  const std::string path = "C:\\WINDOWS\\system32\\olemdb32.dll";
  for (int form : {0, 1}) {
    for (bool locked : {false, true}) {
      TFakeLiveSystem system;
      system.Files[path] = family_infector::BuildSalityDll(Goat("goat_x86.dll"), form);
      if (locked) system.Locked.insert(path);
      EXPECT_EQ(live::Sality_CheckSystem(system), locked ? RM_VIRUS_ACTIVE : 0) << form << locked;
      EXPECT_EQ(system.Files.count(path) != 0, locked);
      // The service goes whether or not the DLL can be deleted. Removing it first means a DLL
      // still in use is not started again through it.
      EXPECT_EQ(system.RemovedServices, std::vector<std::string>{"MCIDRV_2600_6_0"});
    }
  }
  // A clean DLL under the name Sality uses: the content decides, so it stays and the answer is 0.
  TFakeLiveSystem clean;
  clean.Files[path] = Goat("goat_x86.dll");
  EXPECT_EQ(live::Sality_CheckSystem(clean), 0);
  EXPECT_EQ(clean.Files.count(path), 1u);
}

// A registry that refuses every change: no check counts its value or
// service as removed, and no file is deleted while a service or value that
// starts it stays.
TEST(LiveChecks, ARegistryThatRefusesChangesIsNeverTakenForClean) {
  TBytes pariteDll;
  ASSERT_TRUE(family_infector::InfectPariteDll(Goat("goat_x86.dll"), &pariteDll));
  const std::string almanDriver = "C:\\WINDOWS\\system32\\drivers\\IsDrv118.sys";
  const std::string salityDll = "C:\\WINDOWS\\system32\\olemdb32.dll";
  const std::string dropped = "C:\\WINDOWS\\rundl132.exe";
  struct TCase {
    const char* Name;
    TResultCode (*Check)(TLiveSystem&);
    std::string KeptFile;  // a file the check must leave where it is
  };
  // Parite differs from the other three: it deletes its DLL before it tries the value, so its row
  // asks for no kept file. The others change the registry first and must leave the file when that
  // is refused.
  const TCase cases[] = {
      {"Parite value", live::Parite_CheckSystem, ""},
      {"Sality service", live::Sality_CheckSystem, salityDll},
      {"Alman service", live::Alman_CheckSystem, almanDriver},
      {"Prepender start-up value", live::Prepender_CheckSystem, dropped},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeLiveSystem system;
    system.RegistryRefuses = true;
    // Traces of all four families are planted in each row, so one setup serves the table, and the
    // checks below also show that a family leaves the others' values as they were.
    system.Keys[TFakeLiveSystem::KeyName(LIVE_ROOT_USER, kExplorerKey)];
    system.SetValue(LIVE_ROOT_USER, kExplorerKey, "PINF", "1*C:\\tmp\\x.tmp");
    system.Files["C:\\tmp\\x.tmp"] = pariteDll;
    system.Files[salityDll] = family_infector::BuildSalityDll(Goat("goat_x86.dll"), 0);
    system.Files[almanDriver] = family_infector::BuildAlmanDriver(Goat("goat_x86.sys"), 0);
    system.Files[dropped] = Goat("goat_x86.exe");
    system.SetValue(LIVE_ROOT_MACHINE, kRunKey, "load", dropped);
    EXPECT_EQ(c.Check(system), RM_VIRUS_ACTIVE);
    EXPECT_TRUE(system.RemovedServices.empty());
    EXPECT_NE(system.Value(LIVE_ROOT_USER, kExplorerKey, "PINF"), nullptr);
    // Prepender would empty this value. Its full text shows that the refused write changed
    // nothing, and the answer above that the failure was noticed.
    EXPECT_EQ(system.Value(LIVE_ROOT_MACHINE, kRunKey, "load")->Text, dropped);
    if (!c.KeptFile.empty()) {
      EXPECT_EQ(system.Files.count(c.KeptFile), 1u);
    }
  }
}

// ---- processes and memory

TEST(LiveChecks, MabezatEndsOnlyAProcessRunningItsDll) {
  const TBytes dll = family_infector::BuildMabezatDll(Goat("goat_x86.dll"));
  TFakeLiveSystem system;
  system.Files["C:\\x\\tazebama.dl_"] = dll;
  system.Files["C:\\y\\tazebama.dl_"] = Goat("goat_x86.dll");
  // Right name, clean content, and first in the list: the check must read the file, leave process
  // 20 running and go on to 21.
  system.Running.push_back({{20, "C:\\y\\tazebama.dl_", 0}, {}, false});
  system.Running.push_back({{21, "C:\\x\\tazebama.dl_", 0}, {}, false});
  system.Files["C:\\Documents and Settings\\tazebama.dll"] = dll;
  EXPECT_EQ(live::Mabezat_CheckSystem(system), 0);
  EXPECT_EQ(system.Terminated, (std::vector<std::pair<uint32_t, uint32_t>>{{21, 3}}));
  EXPECT_EQ(system.Files.count("C:\\Documents and Settings\\tazebama.dll"), 0u);

  // A process of the virus that can't be ended makes the answer RM_VIRUS_ACTIVE, even with the
  // clean process 20 still listed before it.
  system.Running.push_back({{22, "C:\\x\\tazebama.dl_", 0}, {}, true});
  system.Files["C:\\Documents and Settings\\tazebama.dll"] = dll;
  EXPECT_EQ(live::Mabezat_CheckSystem(system), RM_VIRUS_ACTIVE);
}

TEST(LiveChecks, ProcessByNameComparesTheFileNamePartInAnyCase) {
  TFakeLiveSystem system;
  system.Running.push_back({{30, "C:\\WINDOWS\\tazebama.dl_", 0}, {}, false});
  // A process whose path the system doesn't give must be passed over without matching.
  system.Running.push_back({{31, "", 0}, {}, false});
  // The folders differ, C:\x against C:\WINDOWS, and the process is still found: both sides are
  // cut to the file name. The next line shows that the whole name counts, and that 0 means not
  // found.
  EXPECT_EQ(live::FindProcessByName(system, "C:\\x\\TAZEBAMA.DL_"), 30u);
  EXPECT_EQ(live::FindProcessByName(system, "tazebama.dll"), 0u);
  EXPECT_EQ(live::FileNamePart("a\\b\\c.exe"), "c.exe");
  EXPECT_EQ(live::FileNamePart("c.exe"), "c.exe");
}

// A program file laid out as the loader maps it: headers, then each
// section's raw data at its relative address.
TBytes MappedFile(const TBytes& file) {
  pe_patcher::TPeView v;
  EXPECT_TRUE(pe_patcher::ReadPeView(file, &v));
  // Zeros stand wherever the file has no data, such as the gaps between sections, as they do in a
  // program the loader has mapped.
  TBytes image(v.SizeOfImage, 0);
  std::copy(file.begin(), file.begin() + std::min<size_t>(v.SizeOfHeaders, file.size()), image.begin());
  for (const pe_patcher::TSection& s : pe_patcher::ReadSections(file)) {
    // The smallest of three lengths: what the section claims, what the file still holds and what
    // the image has room for. Each section is expected to start inside both file and image, as the
    // last two are unsigned differences.
    const size_t count = std::min<size_t>({s.SizeOfRawData, file.size() - s.PointerToRawData,
                                           image.size() - s.VirtualAddress});
    std::copy_n(file.begin() + s.PointerToRawData, count, image.begin() + s.VirtualAddress);
  }
  return image;
}

// The running worm is the program the file check deletes: its start-up
// code at the entry, the worm's own code 38 bytes on. Its code moved to the
// entry's first byte is neither the worm for the file check nor here.
TEST(LiveChecks, LuderFindsTheRunningWormTheFileCheckDeletes) {
  const TBytes worm = family_infector::BuildLuderWorm(6);
  pe_patcher::TPeView v;
  ASSERT_TRUE(pe_patcher::ReadPeView(worm, &v));
  // Offset in the file, not in memory: the bytes are changed in the file first and MappedFile lays
  // them out afterwards.
  const size_t entry = static_cast<size_t>(pe_patcher::RvaToOffset(worm, v.EntryRva));
  TBytes atEntry = worm;
  // Moves the worm's 32 bytes to the entry and blanks their old place. The same code is then
  // present at the wrong distance, so this image fails only if the place is tested as well as the
  // bytes.
  std::memmove(atEntry.data() + entry, atEntry.data() + entry + LUDER_CODE_AT, 32);
  std::memset(atEntry.data() + entry + LUDER_CODE_AT, 0x90, 32);
  struct TCase {
    const char* Name;
    const TBytes* File;
    TResultCode Expected;
    bool Ended;
  } cases[] = {{"the worm", &worm, 0, true}, {"its code at the entry itself", &atEntry, 0, false}};
  for (const TCase& c : cases) {
    TFakeLiveSystem system;
    // The process's base is the one the file's header asks for, and the memory is put at the same
    // address; otherwise the check would read where nothing is mapped.
    system.Running.push_back({{41, "C:\\luder.exe", v.ImageBase}, {}, false});
    system.Running.back().Memory.Put(v.ImageBase, MappedFile(*c.File));
    // Both rows answer 0, the worm because it was ended and the other because nothing matched. The
    // next line tells the two apart.
    EXPECT_EQ(live::Luder_CheckSystem(system), c.Expected) << c.Name;
    EXPECT_EQ(!system.IsRunning(41), c.Ended) << c.Name;
  }
}

TEST(LiveChecks, FindProcessStopsAtTheFirstMatchAndReportsAMissingWalk) {
  TFakeLiveSystem system;
  system.Running.push_back({{40, "C:\\a\\one.exe", 0}, {}, false});
  system.Running.push_back({{41, "C:\\b\\ONE.EXE", 0}, {}, false});
  live::TProcessMatch match;
  match.ImageName = "one.exe";
  // The return value says whether the walk could be made, and the match comes back in ProcessId.
  // Both processes fit the name, so 40 shows that the first one is kept.
  EXPECT_EQ(live::FindProcess(system, match, live::PM_BY_IMAGE_NAME), 0u);
  EXPECT_EQ(match.ProcessId, 40u);
  live::TProcessMatch other;
  other.ImageName = "one.exe";
  EXPECT_EQ(live::FindProcess(system, other, 7), 0u) << "an unknown mode walks and matches nothing";
  EXPECT_EQ(other.ProcessId, 0u);
  system.NoProcessList = true;
  live::TProcessMatch none;
  none.ImageName = "one.exe";
  // Without a process list FindProcess returns an error and leaves ProcessId at 0.
  // FindProcessByName has no place for the error and answers 0, the same as for a name not found.
  EXPECT_EQ(live::FindProcess(system, none, live::PM_BY_IMAGE_NAME), 50u);
  EXPECT_EQ(none.ProcessId, 0u);
  EXPECT_EQ(live::FindProcessByName(system, "one.exe"), 0u);
}

TEST(LiveChecks, KillProcessByNameEndsOnlyTheNamedFileGivenAPath) {
  struct TCase {
    // A backslash in the argument changes its meaning: with a folder it stands for one file,
    // without one for each image of that name. Process 42 has another name and must outlive all
    // the rows.
    const char* Argument;
    std::vector<uint32_t> Ended;
  } cases[] = {
      {"C:\\a\\one.exe", {40}},       // a path: that very file, in any case
      {"c:\\A\\ONE.EXE", {40}},
      {"one.exe", {40, 41}},          // a bare name: every image of that name
      {"C:\\c\\one.exe", {}},         // the same name elsewhere is another program
  };
  for (const TCase& c : cases) {
    TFakeLiveSystem system;
    system.Running.push_back({{40, "C:\\a\\one.exe", 0}, {}, false});
    system.Running.push_back({{41, "C:\\b\\ONE.EXE", 0}, {}, false});
    system.Running.push_back({{42, "C:\\a\\two.exe", 0}, {}, false});
    // Finding nothing to end is no failure: the row with the path in C:\c ends no process and
    // still returns 0.
    EXPECT_EQ(live::KillProcessByName(system, c.Argument), 0u) << c.Argument;
    std::vector<uint32_t> ended;
    for (const auto& [id, code] : system.Terminated) {
      ended.push_back(id);
      EXPECT_EQ(code, 3u);
    }
    EXPECT_EQ(ended, c.Ended) << c.Argument;
  }
  TFakeLiveSystem locked;
  // The one matching process refuses to end, and the system's own error comes back instead of 0,
  // so a caller can tell it from having nothing to do.
  locked.Running.push_back({{40, "C:\\a\\one.exe", 0}, {}, true});
  EXPECT_EQ(live::KillProcessByName(locked, "one.exe"), LIVE_ERROR_ACCESS_DENIED);
}

TEST(LiveChecks, LuderEntryCodeMatchesOnlyAnExecutableImage) {
  // The worm's entry code as its program file holds it.
  const TBytes worm = family_infector::BuildLuderWorm(6);
  pe_patcher::TPeView v;
  ASSERT_TRUE(pe_patcher::ReadPeView(worm, &v));
  const auto entry = worm.begin() + pe_patcher::RvaToOffset(worm, v.EntryRva);
  // Eighty bytes from the entry on, the length the check reads there; this is long enough to take
  // in the worm's own code further on.
  const TBytes code(entry, entry + 80);
  struct TCase {
    const char* Name;
    std::function<TBytes()> Image;
    bool Protected;
    TResultCode Expected;
    bool Ended;
  };
  // Each refused row spoils one field of the image that matches in the first row. In the last,
  // e_lfanew 0xFFFFFFF0 plus 0x28 would wrap to 0x18 in 32 bits and land inside the page again, so
  // the sum must not be taken that way.
  const TCase cases[] = {
      {"its program", [&] { return MappedImage(0x0102, 0x200, code); }, false, 0, true},
      {"its program cannot be ended", [&] { return MappedImage(0x0102, 0x200, code); }, true, RM_VIRUS_ACTIVE, false},
      {"a DLL image", [&] { return MappedImage(0x2102, 0x200, code); }, false, 0, false},
      {"no MZ", [&] { auto i = MappedImage(0x0102, 0x200, code); i[0] = 'X'; return i; }, false, 0, false},
      {"entry near the end: 80 bytes not readable", [&] {
         auto i = MappedImage(0x0102, 0x200, code);
         // From 0xFD0 the 80 bytes would end at 0x1020, 32 bytes past the page, so the read fails
         // and the process is left alone.
         PutLe32(i, 0x80 + 0x28, 0xFD0);
         return i;
       }, false, 0, false},
      {"e_lfanew far outside", [&] { auto i = MappedImage(0x0102, 0x200, code); PutLe32(i, 0x3C, 0xFFFFFFF0); return i; },
       false, 0, false},
  };
  for (const TCase& c : cases) {
    TFakeLiveSystem system;
    system.Running.push_back({{40, "C:\\luder.exe", 0x400000}, {}, c.Protected});
    system.Running.back().Memory.Put(0x400000, c.Image());
    EXPECT_EQ(live::Luder_CheckSystem(system), c.Expected) << c.Name;
    EXPECT_EQ(!system.IsRunning(40), c.Ended) << c.Name;
  }
}

// A call or jump at `at` to `target`, in a region, plus the code there.
void PutJump(live_test::TMemory& memory, uint64_t at, uint8_t opcode, uint64_t target, const TBytes& code) {
  TBytes stub(16, 0x90);
  stub[0] = opcode;
  // The displacement counts from the end of the five-byte instruction and wraps at 32 bits, which
  // is how it reaches backwards: from 0x7FF00100 to 0x10000000 it is 0x10000000 - 0x7FF00105,
  // stored as 0x900FFEFB.
  PutLe32(stub, 1, static_cast<uint32_t>(target - (at + 5)));
  memory.Put(at, stub);
  memory.Put(target, code);
}

TEST(LiveChecks, JumpTargetsAreFollowedOnlyFromACallOrJump) {
  const TBytes downadup = SignatureBytes("558BECA1--------85C0743D56FF751883C004FF7514", 80);
  const TBytes virut = SignatureBytes("B82500000060918B4424308B500866813A06027344", 80);
  const uint64_t ntQuery = 0x7FF00100, ntCreate = 0x7FF00000;
  struct TCase {
    const char* Name;
    uint8_t Opcode;
    uint64_t Target;
    bool TargetReadable;
    TResultCode Expected;
  };
  // E9 is a jump and E8 a call, both followed by a displacement. B8 loads a constant into a
  // register, the usual start of a system call stub; its four bytes are no distance, even though
  // here they would lead straight to the virus's code.
  const TCase cases[] = {
      {"jump", 0xE9, 0x10000000, true, RM_VIRUS_ACTIVE},
      {"call backwards", 0xE8, 0x7FE00000, true, RM_VIRUS_ACTIVE},
      {"mov: not followed", 0xB8, 0x10000000, true, 0},
      {"target unreadable", 0xE9, 0x10000000, false, 0},
  };
  for (const TCase& c : cases) {
    TFakeLiveSystem system;
    system.NtdllExports = {{"NtCreateFile", ntCreate}, {"NtQueryInformationProcess", ntQuery}};
    system.Running.push_back({{50, "C:\\a.exe", 0}, {}, false});
    system.Running.push_back({{51, "C:\\b.exe", 0}, {}, false});
    // Downadup's code is planted in the second process, so the check must go on after the first,
    // which has no memory there. An unreadable target gets just 8 zero bytes, too few for the
    // signature.
    PutJump(system.Running[1].Memory, ntQuery, c.Opcode, c.Target, c.TargetReadable ? downadup : TBytes(8, 0));
    // Virut is looked for in the program's own memory, at another function. That lets one system
    // serve both checks without either setting off the other.
    PutJump(system.Own, ntCreate, c.Opcode, c.Target, c.TargetReadable ? virut : TBytes(8, 0));
    EXPECT_EQ(live::Downadup_CheckSystem(system), c.Expected) << c.Name;
    // Finding the code in a process is told but the process is not ended, since the program it
    // runs in may be any program.
    EXPECT_TRUE(system.Terminated.empty()) << c.Name;
    EXPECT_EQ(live::Virut_CheckSystem(system), c.Expected) << c.Name;
  }
}

TEST(LiveChecks, BDG3SVXReadsItsModuleThroughCheckedReads) {
  const TBytes code = SignatureBytes("5589E5FF2541B78E2BE80731010084C00F854EFAFFFFE959FEFFFF83F8020F85");
  // The check looks at this address in its own process. No running process is listed in the test,
  // so the module has to be found by its base alone.
  const uint64_t base = 0x2B8D0000;
  struct TCase {
    const char* Name;
    uint32_t Lfanew, Entry;
    bool Mapped;
    TResultCode Expected;
  };
  // The crafted values point outside the one mapped page. Entry 0xFFFFFFF0 added to the base would
  // wrap in 32 bits to 0x2B8CFFF0, just below the module. A failed read must count as not found.
  const TCase cases[] = {
      {"its module", 0x80, 0x300, true, RM_VIRUS_ACTIVE},
      {"nothing mapped", 0x80, 0x300, false, 0},
      {"crafted e_lfanew", 0x7FFFFFF0, 0x300, true, 0},
      {"crafted entry", 0x80, 0xFFFFFFF0, true, 0},
  };
  for (const TCase& c : cases) {
    TFakeLiveSystem system;
    if (c.Mapped) {
      TBytes image = MappedImage(0x2102, 0x300, code);
      PutLe32(image, 0x3C, c.Lfanew);
      // Written relative to 0x80 even when e_lfanew was changed, so each crafted row spoils one
      // field.
      PutLe32(image, 0x80 + 0x28, c.Entry);
      system.Own.Put(base, image);
    }
    EXPECT_EQ(live::BDG3SVX_CheckSystem(system), c.Expected) << c.Name;
  }
}

// A DLL exporting CopyFileW and CopyFileA (in that order of its functions),
// CopyFileA's code `code`; the fields a crafted copy gets wrong are set
// through `mend`.
struct TKernelCopy {
  uint16_t Characteristics = 0x2102;  // a DLL
  const char* Name = "CopyFileA";
  uint32_t NamesRva = 0;              // 0: where the names lie
  // Index into the table of functions, not a position among the names: 0 is CopyFileW and 1 is
  // CopyFileA. The table holds two, so 7 lies past its end.
  uint16_t Ordinal = 1;
};
TBytes KernelCopy(const TBytes& code, const TKernelCopy& form = {}) {
  constexpr uint32_t kText = 0x1000, kExports = 0x2000;
  TBytes text(0x200, 0xCC);
  // The code gets the 0x40 bytes up to 0x80, where CopyFileW's filler follows and would overwrite
  // anything longer.
  std::copy(code.begin(), code.end(), text.begin() + 0x40);
  std::fill(text.begin() + 0x80, text.begin() + 0x90, 0x90);  // CopyFileW: other code
  TBytes exports(0x200, 0);
  PutLe32(exports, 20, 2);                                          // functions
  PutLe32(exports, 24, 2);                                          // names
  PutLe32(exports, 28, kExports + 40);                              // AddressOfFunctions
  PutLe32(exports, 32, form.NamesRva ? form.NamesRva : kExports + 48);  // AddressOfNames
  PutLe32(exports, 36, kExports + 56);                              // AddressOfNameOrdinals
  // CopyFileW comes first in the table though its code lies behind CopyFileA's. Taking the first
  // function, without going from name to ordinal to address, would read the wrong code.
  PutLe32(exports, 40, kText + 0x80);
  PutLe32(exports, 44, kText + 0x40);
  PutLe32(exports, 48, kExports + 64);
  PutLe32(exports, 52, kExports + 80);
  exports[56] = 0;
  // Ordinals are 16 bits wide; writing the low byte is enough for the values used, 1 and 7,
  // because the high byte is already zero.
  exports[58] = static_cast<uint8_t>(form.Ordinal);
  const std::string first = "CopyFileW", second = form.Name;
  // The names need no written terminator, as the section is filled with zeros. Each has 16 bytes
  // or more of room and takes 9.
  std::copy(first.begin(), first.end(), exports.begin() + 64);
  std::copy(second.begin(), second.end(), exports.begin() + 80);
  TPeBuilder pe;
  pe.Characteristics = form.Characteristics;
  pe.AddSection(".text", text);
  pe.AddSection(".edata", exports, 0, 0x40000040);
  // Directory 0 is the export directory. Its 0x60 bytes reach past the second name, which ends at
  // 80 + 9 = 89.
  pe.Directories.push_back({0, kExports, 0x60});
  TBytes image = pe.Build();
  // The addresses written into the tables assume this layout. If the builder placed the sections
  // elsewhere, they would point at the wrong bytes and the refused rows would pass for the wrong
  // reason.
  EXPECT_EQ(pe.SectionRva, (std::vector<uint32_t>{kText, kExports}));
  return image;
}

// Kernel32.dll infected is told and keeps the scan from running; Kriz's copy
// of it, KRIZED6.DLL, is deleted only when its CopyFileA is the virus's code.
TEST(LiveChecks, KrizTellsOfAnInfectedKernel32AndRemovesOnlyItsOwnCopy) {
  const TBytes kriz = SignatureBytes("B000EB3AB001EB36B002EB32B003EB2E");
  const TBytes clean(16, 0x8B);
  const std::string dll = "C:\\WINDOWS\\system32\\KRIZED6.DLL";
  // One field wrong in each form, all carrying the virus's code, so a refusal comes from that
  // field and not from the bytes.
  TKernelCopy exe, otherName, namesOutside, badOrdinal;
  exe.Characteristics = 0x0102;
  otherName.Name = "CopyFileB";
  namesOutside.NamesRva = 0x7FFFFFF0;
  badOrdinal.Ordinal = 7;
  struct TCase {
    const char* Name;
    bool KernelInfected;
    TBytes File;  // empty: none
    TResultCode Expected;
    bool Deleted;
  } const cases[] = {
      {"infected, its copy there", true, KernelCopy(kriz), RM_VIRUS_ACTIVE, true},
      {"clean, its copy left from before", false, KernelCopy(kriz), 0, true},
      {"clean, no copy", false, {}, 0, false},
      {"a copy whose CopyFileA is clean", false, KernelCopy(clean), 0, false},
      {"the virus's code under another export", false, KernelCopy(kriz, otherName), 0, false},
      {"a program, not a DLL", false, KernelCopy(kriz, exe), 0, false},
      {"names outside the file", false, KernelCopy(kriz, namesOutside), 0, false},
      {"an ordinal past the functions", false, KernelCopy(kriz, badOrdinal), 0, false},
      {"bytes that are no PE file", true, TBytes(100, 1), RM_VIRUS_ACTIVE, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TFakeLiveSystem system;
    if (!c.File.empty()) system.Files[dll] = c.File;
    system.Kernel32CopyFile = c.KernelInfected ? kriz : clean;
    EXPECT_EQ(live::Kriz_CheckSystem(system), c.Expected);
    // ASSERT because the text is indexed next. A clean Kernel32.dll must show no message at all,
    // even when the copy is deleted.
    ASSERT_EQ(system.Shown.size(), c.KernelInfected ? 1u : 0u);
    if (c.KernelInfected) {
      // The first 45 characters are the first line with its line end; what the message says after
      // that is not held here.
      EXPECT_EQ(system.Shown[0].substr(0, 45), u"The system library Kernel32.dll is infected.\n");
    }
    EXPECT_EQ(system.Deleted, c.Deleted ? std::vector<std::string>{dll} : std::vector<std::string>{});
    EXPECT_EQ(system.Reports.size(), c.Deleted ? 1u : 0u);
  }
}

// An answer no real outcome in these tests uses, so a descriptor that wrongly took this check
// would not return 0.
TResultCode ScriptedCheck(TRemoverEx*) { return 0x1234; }

TEST(LiveChecks, TheProgramsChecksReachTheInstalledDescriptors) {
  struct TCase {
    TResultCode (*Install)(TRemoverEx*);
    TLiveCheckFamily Family;
  };
  const TCase cases[] = {
      {Parite_Install, LIVE_CHECK_PARITE},       {Sality_Install, LIVE_CHECK_SALITY},
      {Vampiro_Install, LIVE_CHECK_VAMPIRO},     {Kriz_Install, LIVE_CHECK_KRIZ},
      {BDG3SVX_Install, LIVE_CHECK_BDG3SVX},     {Luder_Install, LIVE_CHECK_LUDER},
      {Virut_Install, LIVE_CHECK_VIRUT},         {PEPatchX_Install, LIVE_CHECK_PEPATCHX},
      {Hezhi_Install, LIVE_CHECK_HEZHI},         {Alman_Install, LIVE_CHECK_ALMAN},
      {Prepender_Install, LIVE_CHECK_PREPENDER}, {Mabezat_Install, LIVE_CHECK_MABEZAT},
      {Gaelicum_Install, LIVE_CHECK_GAELICUM},   {Slugin_Install, LIVE_CHECK_SLUGIN},
      {Downadup_Install, LIVE_CHECK_DOWNADUP},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Family);
    // Has to come before the install, which puts the check set at that moment into the descriptor.
    SetLiveSystemCheck(c.Family, ScriptedCheck);
    TRemoverEx checked;
    ASSERT_EQ(c.Install(&checked), 0);
    EXPECT_EQ(checked.Descriptor->CheckSystem, ScriptedCheck);
    // With no check set, the descriptor still gets a function to call, and that one answers 0; a
    // caller needn't test for null in these families.
    SetLiveSystemCheck(c.Family, nullptr);
    TRemoverEx boot;
    ASSERT_EQ(c.Install(&boot), 0);
    EXPECT_EQ(boot.Descriptor->CheckSystem(&boot), 0);
  }
  // Magistr keeps its answer 0; Elkern and Beast have no check.
  for (uint32_t family = 0; family < LIVE_CHECK_COUNT; ++family)
    SetLiveSystemCheck(static_cast<TLiveCheckFamily>(family), ScriptedCheck);
  TRemoverEx magistr, elkern, beast;
  ASSERT_EQ(Magistr_Install(&magistr), 0);
  ASSERT_EQ(Elkern_Install(&elkern), 0);
  ASSERT_EQ(Beast_Install(&beast), 0);
  EXPECT_EQ(magistr.Descriptor->CheckSystem(&magistr), 0);
  EXPECT_EQ(elkern.Descriptor->CheckSystem, nullptr);
  EXPECT_EQ(beast.Descriptor->CheckSystem, nullptr);
  // The checks are held outside the removers, so they would outlast this test; clearing them keeps
  // later installs in the same process from getting the scripted one.
  for (uint32_t family = 0; family < LIVE_CHECK_COUNT; ++family)
    SetLiveSystemCheck(static_cast<TLiveCheckFamily>(family), nullptr);
}

}  // namespace
