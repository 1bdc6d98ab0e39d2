// The path program (built by the mingw-w64 cross compilers, x86 and x64)
// runs in a fresh machine from creation to its ExitProcess: the fixed
// folders, the current folder, full, long and short names, the path search,
// temporary file names, attributes, folders made, moved and removed, a copy
// of itself in the system folder renamed and deleted, walks of the system
// folder with wildcards, and every volume and drive answer. Each answer is
// checked against the machine's fixed answers, and compared with the same
// program's run under Wine, but for the differences listed below.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/tests/guest_program_run.h"
#include "api/tests/wine_compare.h"
#include "machine/files/vfs.h"
#include "support/file_bytes.h"

namespace {

// Runs a compiled guest program in the machine, reads back the 32-bit answers it recorded and
// holds them to the table below. What the program left behind is checked next, and then its
// answers are compared with those of a Wine run where one was recorded. The record, the Wine
// record and the table share one order, so a row is tied to its answer by position alone; a
// separate test compares the names with the program's source to keep them in step. The folder
// named here holds the executables and the Wine record, and the build supplies it.
const std::string kPathProgramsDir = PURGIX_API_PATH_PROGRAMS;

// How a field stands to Wine's answer.
enum TWine { kSame, kDiffers, kMachineOnly };

// The count of DLLs the machine's system folder holds (the walk's answer).
constexpr std::uint32_t kSystemDlls = 0xD11C0047u;

// One row per recorded answer. The machine is held to Expected in every row, whatever Wine says;
// the last two members matter just for the comparison with Wine.
struct TField {
  // Spelled like the enumerator in the program's source, which the order test relies on, and
  // printed when an answer is wrong.
  const char* Name;
  // Texts are recorded as lengths or as a 1 for a match. A call with too small a buffer gives the
  // length plus one: kSysDir is 19 for C:\\WINDOWS\\system32 and kSysDirShort is 20. The value
  // kSystemDlls is a marker, replaced by a count when the test runs.
  std::uint32_t Expected;
  // kSame rows must agree with Wine, kDiffers rows are handed over as known differences with their
  // reason, and kMachineOnly rows are left out of that comparison.
  TWine Wine;
  const char* Why;  // the reason of a difference or of an answer Wine cannot give alike
};

// The machine's answers: the fixed folders, "NTFS", the serial number, the
// drive types and the conventions of lengths and errors.
const TField kPathProgramsFields[] = {
    {"kWinDirShort", 11, kSame, nullptr},
    {"kWinDirShortUntouched", 1, kSame, nullptr},
    {"kWinDir", 10, kSame, nullptr},
    {"kWinDirNoCase", 1, kSame, nullptr},
    {"kWinDirExact", 1, kMachineOnly, "Wine's folder is C:\\windows"},
    {"kSysDirShort", 20, kSame, nullptr},
    {"kSysDir", 19, kSame, nullptr},
    {"kSysDirExact", 1, kMachineOnly, "Wine's folder is C:\\windows\\system32"},
    {"kSysDirW", 19, kSame, nullptr},
    {"kSysDirWNoCase", 1, kSame, nullptr},
    {"kTempPathNeeded", 17, kMachineOnly, "Wine's temporary folder is the user's"},
    {"kTempPathRule", 1, kSame, nullptr},
    {"kTempPathExact", 1, kMachineOnly, "Wine's temporary folder is the user's"},
    {"kTempPathW", 1, kSame, nullptr},
    {"kSetCurDir", 1, kSame, nullptr},
    {"kCurDirNeeded", 12, kDiffers, "the current folder is kept with its final backslash"},
    {"kCurDir", 11, kDiffers, "the current folder is kept with its final backslash"},
    {"kCurDirW", 11, kDiffers, "the current folder is kept with its final backslash"},
    {"kFullPath", 16, kSame, nullptr},
    {"kFullPathPart", 11, kSame, nullptr},
    {"kFullPathNoCase", 1, kSame, nullptr},
    {"kFullPathShort", 17, kSame, nullptr},
    {"kFullPathDots", 10, kSame, nullptr},
    {"kFullPathW", 16, kSame, nullptr},
    {"kFullPathWPart", 11, kSame, nullptr},
    {"kLongPath", 19, kSame, nullptr},
    {"kLongPathShort", 20, kSame, nullptr},
    {"kLongPathMissing", 21, kDiffers, "long and short names are the name as given, never looked up"},
    {"kShortPath", 19, kSame, nullptr},
    {"kLongPathW", 19, kSame, nullptr},
    {"kSearch", 32, kSame, nullptr},
    {"kSearchPart", 20, kSame, nullptr},
    {"kSearchExt", 32, kSame, nullptr},
    {"kSearchMissing", 0, kSame, nullptr},
    {"kSearchMissingError", 2, kSame, nullptr},
    {"kSearchW", 32, kSame, nullptr},
    {"kTempUnique", 0x12345, kDiffers, "a number of the caller's own is answered as given, as Windows documents "
                                       "(Wine: its low 16 bits)"},
    {"kTempUniqueName", 1, kSame, nullptr},
    {"kTempUniqueNoFile", 1, kSame, nullptr},
    {"kTempMade", 1, kSame, nullptr},
    {"kTempMadeAttr", 0x20, kSame, nullptr},
    {"kTempMadeSize", 0, kSame, nullptr},
    {"kTempSecond", 1, kSame, nullptr},
    {"kTempLong", 0, kSame, nullptr},
    {"kTempLongError", 111, kDiffers,
     "a folder too long for a MAX_PATH name is ERROR_BUFFER_OVERFLOW, as Windows documents; Wine tries the folder"},
    {"kTempW", 0x77, kSame, nullptr},
    {"kTempDelete", 3, kSame, nullptr},
    {"kAttrRoot", 0x16, kDiffers, "a volume root answers directory, hidden and system"},
    {"kAttrSys", 0x10, kSame, nullptr},
    {"kAttrMissing", 0xFFFFFFFF, kSame, nullptr},
    {"kAttrMissingError", 2, kSame, nullptr},
    {"kAttrNoFolder", 0xFFFFFFFF, kSame, nullptr},
    {"kAttrNoFolderError", 3, kSame, nullptr},
    {"kAttrExLevel", 0, kSame, nullptr},
    {"kAttrExLevelError", 87, kSame, nullptr},
    {"kAttrExSelf", 1, kSame, nullptr},
    {"kAttrExSelfSize", 1, kSame, nullptr},
    {"kMkDir", 1, kSame, nullptr},
    {"kMkDirAgain", 0, kSame, nullptr},
    {"kMkDirAgainError", 183, kSame, nullptr},
    {"kMkDirNoParent", 0, kSame, nullptr},
    {"kMkDirNoParentError", 3, kSame, nullptr},
    {"kMkDirEx", 1, kSame, nullptr},
    {"kMkDirW", 1, kSame, nullptr},
    {"kSelfSizeKnown", 1, kSame, nullptr},
    {"kCopySelf", 1, kSame, nullptr},
    {"kCopySize", 1, kSame, nullptr},
    {"kCopyFailIfExists", 0, kSame, nullptr},
    {"kCopyFailIfExistsError", 183, kDiffers, "a copy onto an existing file is a name collision, 183 (Wine: 80)"},
    {"kCopyOverwrite", 1, kSame, nullptr},
    {"kCopyOntoItself", 0, kSame, nullptr},
    {"kCopyOntoItselfError", 32, kSame, nullptr},
    {"kCopyMissing", 0, kSame, nullptr},
    {"kCopyMissingError", 2, kSame, nullptr},
    {"kCopyEx", 1, kSame, nullptr},
    {"kCopyExFail", 0, kSame, nullptr},
    {"kCopyExFailError", 183, kDiffers, "a copy onto an existing file is a name collision, 183 (Wine: 80)"},
    {"kCopyW", 1, kSame, nullptr},
    {"kSetHidden", 1, kSame, nullptr},
    {"kGetHidden", 0x2, kSame, nullptr},
    {"kMove", 1, kSame, nullptr},
    {"kMoveGone", 1, kSame, nullptr},
    {"kSetReadOnly", 1, kSame, nullptr},
    {"kGetReadOnly", 0x1, kSame, nullptr},
    {"kSetDirectoryBit", 1, kSame, nullptr},
    {"kGetDirectoryBit", 0x1, kSame, nullptr},
    {"kDeleteReadOnly", 0, kSame, nullptr},
    {"kDeleteReadOnlyError", 5, kSame, nullptr},
    {"kMoveExists", 0, kSame, nullptr},
    {"kMoveExistsError", 183, kSame, nullptr},
    {"kMoveReplace", 1, kSame, nullptr},
    {"kMoveW", 1, kSame, nullptr},
    {"kMoveProgressW", 1, kSame, nullptr},
    {"kMoveNoTarget", 0, kDiffers, "a move without a target never deletes its source (Wine deletes it)"},
    {"kMoveNoTargetError", 161, kDiffers, "a move without a target never deletes its source (Wine deletes it)"},
    {"kMoveNoTargetKept", 1, kDiffers, "a move without a target never deletes its source (Wine deletes it)"},
    {"kMoveDelay", 1, kMachineOnly, "not asked under Wine"},
    {"kMoveDelayKept", 1, kMachineOnly, "not asked under Wine"},
    {"kFindDll", kSystemDlls, kMachineOnly, "Wine's system folder holds other DLLs"},
    {"kFindDllEnd", 18, kSame, nullptr},
    {"kFindDllClose", 1, kSame, nullptr},
    {"kFindWildMine", 3, kSame, nullptr},
    {"kFindWildHidden", 0x2, kSame, nullptr},
    {"kFindWildReadOnly", 0x1, kSame, nullptr},
    {"kFindWildSize", 1, kSame, nullptr},
    {"kFindNoDot", 3, kDiffers, "\"*.\" matches names without a dot (Wine matches every name)"},
    {"kFindDots", 1, kSame, nullptr},
    {"kFindRootDots", 0, kSame, nullptr},
    {"kFindMissing", 1, kSame, nullptr},
    {"kFindMissingError", 2, kSame, nullptr},
    {"kFindNoFolder", 1, kSame, nullptr},
    {"kFindNoFolderError", 3, kSame, nullptr},
    {"kFindExBasic", 1, kDiffers, "FindFirstFileEx answers the standard level only (Wine also the basic one)"},
    {"kFindExBasicError", 87, kDiffers, "FindFirstFileEx answers the standard level only (Wine also the basic one)"},
    {"kFindExStandard", 1, kSame, nullptr},
    {"kFindW", 1, kSame, nullptr},
    {"kFindSnapshot", 1, kSame, nullptr},
    {"kMoveIntoItself", 0, kSame, nullptr},
    {"kMoveIntoItselfError", 87, kSame, nullptr},
    {"kCopyIntoFolder", 1, kSame, nullptr},
    {"kMoveFolder", 1, kSame, nullptr},
    {"kMovedFolderFile", 0x1, kSame, nullptr},
    {"kRemoveFullFolder", 0, kSame, nullptr},
    {"kRemoveFullFolderError", 145, kSame, nullptr},
    {"kDeleteFolder", 0, kSame, nullptr},
    {"kDeleteFolderError", 5, kSame, nullptr},
    {"kRemoveMoved", 1, kSame, nullptr},
    {"kRemoveMissing", 0, kSame, nullptr},
    {"kRemoveMissingError", 2, kSame, nullptr},
    {"kRemoveW", 1, kSame, nullptr},
    {"kDelete", 1, kSame, nullptr},
    {"kDeleteAgain", 0, kSame, nullptr},
    {"kDeleteAgainError", 2, kSame, nullptr},
    {"kDeleteW", 1, kSame, nullptr},
    {"kDriveCount", 3, kMachineOnly, "Wine's drives are its prefix's"},
    {"kDriveStrings", 12, kMachineOnly, "Wine's drives are its prefix's"},
    {"kDriveStringsRule", 1, kSame, nullptr},
    {"kDriveStringsEnd", 1, kSame, nullptr},
    {"kDriveStringsShort", 1, kSame, nullptr},
    {"kDriveStringsW", 1, kSame, nullptr},
    {"kDriveC", 3, kSame, nullptr},
    {"kDriveA", 2, kMachineOnly, "A: and D: are the machine's removable drives; Wine's drives are its prefix's"},
    {"kDriveD", 2, kMachineOnly, "A: and D: are the machine's removable drives; Wine's drives are its prefix's"},
    {"kDriveNotRoot", 1, kDiffers, "only a root of three characters names a drive (Wine takes any folder)"},
    {"kDriveNoBackslash", 1, kDiffers, "only a root of three characters names a drive (Wine takes any folder)"},
    {"kDriveNull", 3, kSame, nullptr},
    {"kDriveW", 3, kSame, nullptr},
    {"kVolume", 1, kSame, nullptr},
    {"kVolumeFs", 1, kSame, nullptr},
    {"kVolumeMaxLength", 255, kSame, nullptr},
    {"kVolumeSerial", 0x8477B570u, kMachineOnly, "the machine's fixed serial number"},
    {"kVolumeFlags", 0x700FF, kMachineOnly, "the machine's fixed file-system flags"},
    {"kVolumeName", 1, kMachineOnly, "the machine's volume name"},
    {"kVolumeShortName", 0, kMachineOnly, "Wine's volume name is empty"},
    {"kVolumeShortNameError", 234, kMachineOnly, "Wine's volume name is empty"},
    {"kVolumeShortFs", 0, kSame, nullptr},
    {"kVolumeShortFsError", 24, kSame, nullptr},
    {"kVolumeShortFsSerial", 0x8477B570u, kMachineOnly, "the machine's fixed serial number"},
    {"kVolumeW", 1, kSame, nullptr},
    {"kVolumeWFs", 1, kSame, nullptr},
    {"kFree", 1, kSame, nullptr},
    {"kFreeSectors", 8, kMachineOnly, "the machine's fixed geometry; Wine's is the host's"},
    {"kFreeBytesPerSector", 512, kMachineOnly, "the machine's fixed geometry; Wine's is the host's"},
    {"kFreeTotalClusters", 32768, kMachineOnly, "the machine's quota; Wine's is the host's disk"},
    {"kFreeRule", 1, kSame, nullptr},
    {"kFreeNull", 1, kSame, nullptr},
    {"kFreeMissing", 0, kSame, nullptr},
    {"kFreeMissingError", 3, kDiffers, "a missing folder is a missing path, 3 (Wine: 2)"},
    {"kFreeEx", 1, kSame, nullptr},
    {"kFreeExRule", 1, kSame, nullptr},
    {"kFreeExTotal", 1, kMachineOnly, "the machine's quota; Wine's is the host's disk"},
    {"kFreeExSame", 1, kSame, nullptr},
    {"kFreeExW", 1, kSame, nullptr},
    {"kMarker", 0x600DF11Eu, kSame, nullptr},
};
// Taken from the table, so a new row changes the expected record size and exit code with it. The
// program must then be extended in the same place.
constexpr std::size_t kFieldCount = sizeof kPathProgramsFields / sizeof kPathProgramsFields[0];

// The record's field names in the program's own order, read from its
// source, so the table above cannot drift from it.
std::vector<std::string> ProgramFields() {
  // Read when the test runs. If the file cannot be opened the text stays empty, the search below
  // fails and the empty list breaks the size check of the calling test.
  std::ifstream in(std::string(PURGIX_SOURCE_DIR) + "/core/removers/generic/api/tests/data/path_program.c");
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  // The match includes the line break and the two spaces of indent, so the enum has to keep that
  // layout and kWinDirShort has to stay its first name.
  const std::size_t begin = source.find("enum {\n  kWinDirShort");
  // kFields closes the enum as its count and is no answer itself, so the text read stops just
  // before it.
  const std::size_t end = source.find("kFields\n};", begin);
  std::vector<std::string> names;
  if (begin == std::string::npos || end == std::string::npos) return names;
  // The identifiers between the braces, in order.
  std::string word;
  // The 6 skips "enum {". A name is stored at the first character after it that is no letter or
  // digit, so the comma behind the last field completes that one too. Any other word or number
  // between the braces, such as a comment or an explicit value, would be taken for a field.
  for (std::size_t i = begin + 6; i < end; ++i) {
    const char c = source[i];
    if (std::isalnum(static_cast<unsigned char>(c))) {
      word.push_back(c);
    } else if (!word.empty()) {
      names.push_back(word);
      word.clear();
    }
  }
  return names;
}

// Builds the value byte by byte, so the host's own byte order plays no part: 1E F1 0D 60 gives
// 0x600DF11E. The caller must make sure that four bytes exist from `at` on.
std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// The DLLs of the machine's system folder, counted from its nodes.
std::uint32_t SystemFolderDlls(TEmuMachine* machine) {
  TEmuVfsDirectory* d = nullptr;
  TEmuVfsNode* folder = nullptr;
  EmuResolveVfsPath(machine, "C:\\WINDOWS\\system32", &d, &folder, nullptr);
  std::uint32_t count = 0;
  // Without the folder or its list of children the count is 0, which the caller's lower bound
  // turns into a failure.
  if (!folder || !folder->ChildFolder) return 0;
  // Follows the siblings of one level and does not go down into subfolders, like a search for a
  // wildcard in that folder.
  for (TEmuVfsNode* n = folder->ChildFolder->First; n; n = n->Next) {
    // Built from the stored length, so the name need not end in a zero byte.
    std::string name(n->Name, n->NameLength);
    // The cast matters for bytes from 0x80 up: where char is signed they would reach tolower as
    // negative numbers, which it does not allow.
    for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Adds 1 when every condition holds. Deleted nodes can still be in the list and are passed
    // over by their flag. A name must be longer than four characters, so one that is nothing but
    // ".dll" does not count.
    count += n->Type == EMU_VFS_FILE && !(n->Flags & EMU_VFS_DELETED) && name.size() > 4 &&
             name.compare(name.size() - 4, 4, ".dll") == 0;
  }
  return count;
}

// Without a prefix, so 183 prints as "b7". Both runs' answers go through it, which lets them be
// compared as text.
std::string LowerHex(std::uint32_t v) {
  std::ostringstream s;
  s << std::hex << v;
  return s.str();
}

// Guards the pairing by position. A field added, dropped or moved on one side alone would
// otherwise set answers against the wrong rows, and neighbours with the same value would hide it.
TEST(PathProgramRecord, NamesEveryFieldOfTheProgramInOrder) {
  const std::vector<std::string> names = ProgramFields();
  // Has to stop the test on a mismatch, since the loop indexes both lists up to the table's size.
  ASSERT_EQ(names.size(), kFieldCount);
  for (std::size_t i = 0; i < kFieldCount; ++i) EXPECT_EQ(names[i], kPathProgramsFields[i].Name) << i;
}

// The parameter is the processor part of the executable's name, so path_program_i686.exe and
// path_program_x86_64.exe run as separate tests against one table.
class PathProgram : public ::testing::TestWithParam<const char*> {};

// The checks against the machine's own table come before the Wine record is read, so they take
// effect even where that record is absent and the test ends as skipped.
TEST_P(PathProgram, FindsCopiesAndAsksForPathsAndVolumesLikeWindows) {
  std::vector<std::uint8_t> program =
      ReadFileBytes(kPathProgramsDir + "/path_program_" + std::string(GetParam()) + ".exe");
  // An empty result means there is no program to run, and a build without the cross compilers is
  // no failure of the machine.
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built no program";
  TGuestProgramRun run(program, {});
  ASSERT_GE(run.Created, 0);
  // If the run ends in another way the record may be incomplete, so the test stops here and
  // reports the events and the export it stopped at.
  ASSERT_EQ(run.Last.Kind, EMU_EV_PROCESS_EXITED)
      << "events " << run.Kinds << ", stopped at " << run.StopExport();
  // The program exits with its number of fields, so one built from another version of the enum is
  // noticed here.
  EXPECT_EQ(run.Last.ExitInfo.ExitCode, kFieldCount);
  const std::vector<std::uint8_t> raw = run.Results(4 * kFieldCount);
  // Le32 below reads without a bounds check, so a short record must not get past this line.
  ASSERT_EQ(raw.size(), 4 * kFieldCount);
  std::vector<std::uint32_t> record;
  for (std::size_t i = 0; i < kFieldCount; ++i) record.push_back(Le32(raw, 4 * i));
  // Counted from the nodes after the run, independently of the find calls, so that the program's
  // walk is checked against something other than itself.
  const std::uint32_t dlls = SystemFolderDlls(run.Machine);
  // Without a lower bound an empty folder would let a walk that finds nothing pass, as 0 would
  // equal 0.
  EXPECT_GT(dlls, 20u);
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    // Just the kFindDll row carries the marker; the others use their number as it stands.
    const std::uint32_t expected = kPathProgramsFields[i].Expected == kSystemDlls ? dlls : kPathProgramsFields[i].Expected;
    EXPECT_EQ(record[i], expected) << kPathProgramsFields[i].Name;
  }
  // What the program made is gone again.
  for (const char* name : {"C:\\WINDOWS\\system32\\abc.dat", "C:\\WINDOWS\\system32\\axc.exe",
                           "C:\\WINDOWS\\system32\\pgxdir", "C:\\WINDOWS\\pgxmoved"}) {
    TEmuVfsDirectory* d = nullptr;
    TEmuVfsNode* n = nullptr;
    EmuResolveVfsPath(run.Machine, name, &d, &n, nullptr);
    // The program makes, renames and deletes these itself, so a node still found here means that a
    // delete, move or remove reported success without taking effect.
    EXPECT_EQ(n, nullptr) << name;
  }

  std::vector<std::uint32_t> wine;
  std::uint32_t wineExit = 0;
  // Missing Wine answers end the test as skipped, but failures noted above still count.
  if (!ReadWineProbeRecord(kPathProgramsDir + "/path_probe.txt", kFieldCount, &wine, &wineExit)) GTEST_SKIP() << "no Wine run of the probe";
  // The Wine run must have recorded the same number of fields, or its answers would not line up
  // with the table by index.
  EXPECT_EQ(wineExit, kFieldCount);
  // Field by field, but for the answers only the machine gives.
  std::vector<std::string> wineSteps, machineSteps;
  // Keyed by the position among the compared steps, not by the table's index. kCurDirNeeded has
  // table index 15, but four machine-only rows come before it, so its key is 11.
  std::map<unsigned, const char*> deliberate;
  for (std::size_t i = 0; i < kFieldCount; ++i) {
    if (kPathProgramsFields[i].Wine == kMachineOnly) continue;
    // Has to come before the push below, while the size of the list is still the index this row is
    // about to get.
    if (kPathProgramsFields[i].Wine == kDiffers) deliberate[unsigned(wineSteps.size())] = kPathProgramsFields[i].Why;
    // Both lists grow in the same pass, so step n stands for the same row in each. The name in
    // front of the value shows which answer differs.
    wineSteps.push_back(std::string(kPathProgramsFields[i].Name) + " " + LowerHex(wine[i]));
    machineSteps.push_back(std::string(kPathProgramsFields[i].Name) + " " + LowerHex(record[i]));
  }
  EXPECT_GT(ExpectSameAsWineExceptListed(wineSteps, machineSteps, deliberate), 100u);
}

// These must match the endings of the executables' names exactly; a wrong one finds no file and
// shows up as a skipped test, not as a failure.
INSTANTIATE_TEST_SUITE_P(Programs, PathProgram, ::testing::Values("x86_64", "i686"));

}  // namespace
