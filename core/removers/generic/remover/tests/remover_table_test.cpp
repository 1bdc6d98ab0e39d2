/*
 * Checks how the program decides which family it removes and what that decision installs. The
 * choice takes the program's file name and a class name stored in a field inside the binary, and
 * yields a row of the family table or of the special table, with a notice for the user when the
 * name did not settle it. The row's Install routine then puts a descriptor with flags, step limit
 * and check routines into the remover. The identification field is tested both as plain bytes and
 * by stamping a copy of this very binary and running it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "remover/framework/descriptor.h"
#include "families/family_installs.h"
#include "remover/framework/remover.h"
#include "families/remover_rows.h"
#include "remover/framework/remover_table.h"

namespace {

// Turns a row pointer into a number the case tables can state: family rows count from 1, special
// rows from -1 downwards, and 0 is no row. A pointer outside both tables, the closing empty rows
// included, gives 999, which no case expects.
int RowNumber(const TRemoverTableRow* row) {
  if (!row) return 0;
  if (row >= RemoverTable && row < RemoverTable + REMOVER_TABLE_ROWS)
    return static_cast<int>(row - RemoverTable) + 1;
  if (row >= SpecialRemoverTable && row < SpecialRemoverTable + SPECIAL_REMOVER_ROWS)
    return -(static_cast<int>(row - SpecialRemoverTable) + 1);
  return 999;
}

// The name is what stands between the last slash or backslash and the last dot, compared without
// regard to case. So "zqvirut.old.exe" is "zqvirut.old" and matches nothing, and a dot in a
// directory name plays no part. The result is never null: the first family row is the fallback.
TEST(RemoverChoice, ProgramNameThenIdentificationThenDefault) {
  struct Case {
    const char16_t* path;
    const char* className;
    int row;  // negative: special row
  } cases[] = {
      {u"\\??\\C:\\Windows\\system32\\ZQVIRUT.EXE", "NoIdentification", 9},
      {u"C:\\x\\zqvirut.nt", "NoIdentification", 9},
      {u"zqvirut", "NoIdentification", 9},
      {u"/mnt/rescue/zqvirut.exe", "", 9},
      // The file name wins over the identification text.
      {u"C:\\zqslt.exe", "RemoverMabezat", 2},
      {u"C:\\tool\\purgix.exe", "RemoverMabezat", 15},
      {u"C:\\tool\\purgix.exe", "removermabezat", 15},
      {u"C:\\tool\\zqagent.exe", "NoIdentification", -1},
      {u"C:\\tool\\zqinduc.exe", "NoIdentification", -2},
      {u"C:\\tool\\purgix.exe", "RemoverInduc", -2},
      // Nothing matches: the first row.
      {u"C:\\tool\\purgix.exe", "NoIdentification", 1},
      {u"C:\\tool\\purgix.exe", "", 1},
      // Only the last dot starts the extension.
      {u"C:\\tool\\zqvirut.old.exe", "", 1},
      {u"C:\\dir.zqvirut\\other", "", 1},
  };
  for (const Case& c : cases) {
    const TRemoverTableRow* row = ChooseRemoverRow(c.path, c.className);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(RowNumber(row), c.row) << c.className;
  }
}

// What chose the row, and what the user is told when the name did not: a
// copy renamed by a browser must not remove another family in silence.
TEST(RemoverChoice, SaysWhenTheNameChoseNoFamily) {
  // Together the rows fix the order of the choice: a family's short name, a family's marker, a
  // special short name, a special marker, then the first row. That is why zqinduc with the marker
  // RemoverMabezat removes Mabezat, while zqagent with RemoverInduc still runs as zqagent. A
  // choice by either kind of name needs no notice.
  struct Case {
    const char16_t* path;
    const char* className;
    TRemoverChoice how;
    const char16_t* notice;  // null: none
  } cases[] = {
      {u"C:\\Tools\\zqvirut.exe", "RemoverMabezat", REMOVER_CHOSEN_BY_NAME, nullptr},
      {u"/rescue/zqagent", "NoIdentification", REMOVER_CHOSEN_BY_SPECIAL_NAME, nullptr},
      {u"C:\\Downloads\\zqvirut (1).exe", "RemoverMabezat", REMOVER_CHOSEN_BY_MARKER,
       u"The program's name \"zqvirut (1)\" is no family's short name, so its identification marker chose "
       u"the family: this copy removes Win32/Mabezat (zqmabez). A copy meant for another family must carry "
       u"that family's short name: the nearest to \"zqvirut (1)\" is zqvirut, for Win32/Virut."},
      // A name a letter off gets the family it nearly spells, in any case.
      {u"/rescue/zqslugn", "NoIdentification", REMOVER_CHOSEN_BY_DEFAULT,
       u"The program's name \"zqslugn\" is no family's short name, so the first family was chosen: this copy "
       u"removes Win32/Parite (zqparite). A copy meant for another family must carry that family's short "
       u"name: the nearest to \"zqslugn\" is zqslugin, for Win32/Slugin."},
      {u"C:\\ZQINDUK.EXE", "NoIdentification", REMOVER_CHOSEN_BY_DEFAULT,
       u"The program's name \"ZQINDUK\" is no family's short name, so the first family was chosen: this copy "
       u"removes Win32/Parite (zqparite). A copy meant for another family must carry that family's short "
       u"name: the nearest to \"ZQINDUK\" is zqinduc, for Win32/Induc."},
      // A name near none keeps the example.
      {u"/rescue/zqfoo", "NoIdentification", REMOVER_CHOSEN_BY_DEFAULT,
       u"The program's name \"zqfoo\" is no family's short name, so the first family was chosen: this copy "
       u"removes Win32/Parite (zqparite). A copy meant for another family must carry that family's short "
       u"name, such as zqvirut for Win32/Virut."},
      {u"C:\\purgix.exe", "RemoverInduc", REMOVER_CHOSEN_BY_SPECIAL_MARKER,
       u"The program's name \"purgix\" is no family's short name, so its identification marker chose the "
       u"family: this copy runs the Win32/Induc repair (zqinduc). A copy meant for another family must carry "
       u"that family's short name, such as zqvirut for Win32/Virut."},
      // A repair tool's short name on the Win32 program as built: its marker
      // names a family, which wins; the user is pointed to the tool's copy.
      {u"C:\\Tools\\zqinduc.exe", "RemoverMabezat", REMOVER_CHOSEN_BY_MARKER,
       u"The program's name \"zqinduc\" is the short name of the Win32/Induc repair, but this copy's "
       u"identification marker chose first: this copy removes Win32/Mabezat (zqmabez). The repair runs in "
       u"the copy of the program made for it, whose marker names it (zqinduc.exe, built beside Purgix.exe)."},
      {u"C:\\Tools\\zqagent.exe", "RemoverAgent", REMOVER_CHOSEN_BY_SPECIAL_NAME, nullptr},
      {u"C:\\Tools\\zqagent.exe", "RemoverInduc", REMOVER_CHOSEN_BY_SPECIAL_NAME, nullptr},
  };
  for (const Case& c : cases) {
    TRemoverChoice how = REMOVER_CHOSEN_BY_NAME;
    const TRemoverTableRow* row = ChooseRemoverRow(c.path, c.className, &how);
    EXPECT_EQ(how, c.how);
    // The path is passed again because the notice quotes the name as the user typed it, in its own
    // case, and looks for the nearest short name to suggest.
    const std::u16string notice = RemoverChoiceNotice(c.path, row, how);
    EXPECT_EQ(notice, c.notice ? c.notice : u"");
  }
}

TEST(RemoverChoice, TablesHoldTheFamiliesInOrder) {
  // Each table has one more row behind its counted ones, with a null name, that marks its end.
  EXPECT_EQ(RemoverTable[REMOVER_TABLE_ROWS].VirusName, nullptr);
  EXPECT_EQ(SpecialRemoverTable[SPECIAL_REMOVER_ROWS].VirusName, nullptr);
  // Tanatos shares the Sality install routine and differs only in names.
  EXPECT_EQ(RemoverTable[13].Install, RemoverTable[1].Install);
  for (int i = 0; i < REMOVER_TABLE_ROWS; ++i) {
    EXPECT_FALSE(RemoverTable[i].IsSpecial());
    EXPECT_NE(RemoverTable[i].Install, nullptr);
  }
  EXPECT_TRUE(SpecialRemoverTable[0].IsSpecial());
  // Special indexes count from 1, so the second special row carries 2. Entry 0 of the routine
  // table is empty and must not be called; entry 2 accepts null arguments and returns 0.
  EXPECT_EQ(SpecialRemoverTable[1].SpecialIndex, 2u);
  EXPECT_EQ(SpecialRoutineTable[0].Routine, nullptr);
  ASSERT_NE(SpecialRoutineTable[2].Routine, nullptr);
  EXPECT_EQ(SpecialRoutineTable[2].Routine(nullptr, nullptr, 0), 0);
  EXPECT_EQ(GetDefaultRemover(), &RemoverTable[0]);
}

// The lookups differ in how strictly they match. A virus name may carry a variant behind the
// table's name ("win32/virut.bf" finds Win32/Virut) but may not be shorter than it. Short names
// and class names must match whole, apart from case, and a short name with an extension finds
// nothing. Empty text matches no row, and the family and special lookups do not see each other's
// rows.
TEST(RemoverChoice, LookupsByEachName) {
  EXPECT_EQ(RowNumber(FindRemoverByVirusName(u"Win32/Virut")), 9);
  EXPECT_EQ(RowNumber(FindRemoverByVirusName(u"win32/virut.bf")), 9);
  EXPECT_EQ(FindRemoverByVirusName(u"Win32/Vir"), nullptr);
  EXPECT_EQ(FindRemoverByVirusName(u""), nullptr);
  EXPECT_EQ(RowNumber(FindRemoverByVirusName(u"Win95/Beast")), 19);
  EXPECT_EQ(RowNumber(FindRemoverByShortName(u"ZqTanat")), 14);
  EXPECT_EQ(FindRemoverByShortName(u"zqvirut.exe"), nullptr);
  EXPECT_EQ(FindRemoverByShortName(u"zqagent"), nullptr);
  EXPECT_EQ(RowNumber(FindRemoverByClassName("REMOVERDOWNADUP")), 18);
  EXPECT_EQ(FindRemoverByClassName(""), nullptr);
  EXPECT_EQ(FindRemoverByClassName("RemoverAgent"), nullptr);
  EXPECT_EQ(RowNumber(FindSpecialRemoverByClassName("removeragent")), -1);
  EXPECT_EQ(FindSpecialRemoverByShortName(u"zqvirut"), nullptr);
}

// The field is 61 bytes: a 22-byte label and 39 bytes of room for the class name, which ends at
// its first zero. Stamping writes 15 bytes, "RemoverMabezat" and its zero, over the 16 letters of
// "NoIdentification", so a stray "n" stays behind the zero and must be ignored.
TEST(IdentificationText, FieldParsing) {
  struct Case {
    std::string field;
    const char* className;
  } cases[] = {
      {std::string("RemoverIdentification:NoIdentification\0                     ", 61),
       "NoIdentification"},
      // A stamped copy: the class name and its zero over the start of the room.
      {std::string("RemoverIdentification:RemoverMabezat\0n\0                     ", 61),
       "RemoverMabezat"},
      // An empty room matches no class name.
      {std::string("RemoverIdentification:\0oIdentification\0                     ", 61), ""},
      // A room with no zero at all stops at 38 characters.
      {std::string("RemoverIdentification:") + std::string(39, 'A'), nullptr},
  };
  for (const Case& c : cases) {
    char out[IDENTIFICATION_ROOM + 1];
    ParseIdentificationField(c.field.data(), c.field.size(), out);
    if (c.className) {
      EXPECT_STREQ(out, c.className);
    } else {
      // A null class name in the table marks the field without a zero: of its 39 letters 38 are
      // taken, and the result is still terminated.
      EXPECT_EQ(std::string(out), std::string(38, 'A'));
    }
  }
  char out[IDENTIFICATION_ROOM + 1];
  // This binary is not stamped, so its own field still gives the initial name.
  GetIdentificationClassName(out);
  EXPECT_STREQ(out, "NoIdentification");
}

// A file that cannot be opened gives an empty vector, which the search for the field then reports
// as not found.
[[maybe_unused]] std::vector<char> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Not a test of its own (disabled, so it never counts as one): the probe
// prints the class name this program reads from its own field, and the test
// below runs it in a stamped copy of this binary.
TEST(IdentificationText, DISABLED_Probe) {
  char out[IDENTIFICATION_ROOM + 1];
  GetIdentificationClassName(out);
  // The brackets let the parent test pick this line out of the test framework's own output.
  std::printf("[class:%s]\n", out);
}

TEST(IdentificationText, SurvivesInTheBinaryAndCanBeStamped) {
#if defined(_WIN32)
  GTEST_SKIP() << "host row: finds its own binary through /proc and runs a stamped copy "
                  "as a child process";
#else
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<char> image = ReadAll(self);
  // The length is given because the text has a zero inside; without it the string would end there
  // and the padding would not be compared.
  const std::string field("RemoverIdentification:NoIdentification\0                     ", 61);
  // The test's own copies of the text may be in the binary too: stamp each.
  const char stamp[] = "RemoverMabezat";
  int found = 0;
  // The stamp overwrites in place, so the file keeps its length and all offsets in it stay valid.
  // It also breaks the match at that position, which lets the next search start from the same
  // place without finding the same field again.
  for (auto at = image.begin();
       (at = std::search(at, image.end(), field.begin(), field.end())) != image.end(); ++found)
    std::copy(stamp, stamp + sizeof stamp, at + 22);  // name and its zero
  ASSERT_GT(found, 0) << "the identification field was not found in " << self;

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("purgix_stamp_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path copy = dir / "stamped_tests";
  {
    // The block closes the stream before the copy is started: the data must be flushed, and Linux
    // refuses to run a file that is still open for writing.
    std::ofstream out(copy, std::ios::binary);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
  }
  // A newly written file has no execute permission.
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  // The filter limits the copy to the probe. Without it the copy would run this test as well and
  // start further copies of itself. The probe is disabled, so the other flag is needed for it to
  // run at all.
  const std::string command = "timeout 60 '" + copy.string() +
                              "' --gtest_also_run_disabled_tests --gtest_filter=IdentificationText.DISABLED_Probe 2>&1";
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    pclose(pipe);
  }
  std::filesystem::remove_all(dir);
  EXPECT_NE(output.find("[class:RemoverMabezat]"), std::string::npos) << output;
#endif
}

TEST(FamilyInstalls, EveryRowInstallsItsFlagsLimitsAndSlots) {
  // Used by rows 2 and 14, which share one install routine.
  const uint32_t kSality =
      RMF_SINGLE_STEP | RMF_NO_API_FILTER | RMF_MAP_IMAGE_REGIONS | RMF_CONTINUE_ON_THREAD_EVENTS;
  // Rows count from 1, as in RowNumber. The last two columns tell whether the family has a system
  // check at all and whether its file check is the shared CheckFileEmulateExe.
  struct Case {
    int row;
    uint32_t flags;
    uint32_t stepLimit;
    bool checkSystem;
    bool emulateExe;
  } cases[] = {
      {1, RMF_SINGLE_STEP | RMF_STEP_LEAVES_PROCESSOR, 0x800000, true, false},
      {2, kSality, 0x800000, true, false},
      {3, RMF_NO_API_FILTER, 0x800000, true, false},
      {4, 0, 0x800000, false, true},
      {5, RMF_SINGLE_STEP | RMF_STEP_LEAVES_PROCESSOR, 0x800000, true, false},
      {6, RMF_SINGLE_STEP | RMF_STEP_LEAVES_PROCESSOR, 0x1000, true, true},
      {7, RMF_DEFAULT_TARGET_WINDIR, 1, true, false},
      {8, RMF_NO_API_FILTER | RMF_SCAN_ARCHIVES, 2, true, false},
      {9, RMF_SINGLE_STEP | RMF_NO_API_FILTER | RMF_MAP_IMAGE_REGIONS, 0x200000, true, false},
      {10, RMF_SINGLE_STEP, 10, true, false},
      {11, RMF_NO_API_FILTER, 0x30000, true, true},
      {12, 0, 0x600000, true, false},
      {13, 0, 1, true, false},
      {14, kSality, 0x800000, true, false},
      {15, RMF_SINGLE_STEP | RMF_STEP_LEAVES_PROCESSOR, 0x4000, true, false},
      {16, 0, 0x800000, true, true},
      {17, 0, 0x800000, true, false},
      {18, RMF_REMOVE_SERVICE_OF_FILE, 1, true, false},
      {19, 0, 0x800000, false, false},
  };
  for (const Case& c : cases) {
    TRemoverEx remover;
    // Each row is installed in a new remover, so flags and limits cannot carry over from the row
    // before.
    ASSERT_EQ(RemoverTable[c.row - 1].Install(&remover), 0) << c.row;
    const TRemoverDescriptor* d = remover.Descriptor;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Flags, c.flags) << c.row;
    EXPECT_EQ(d->StepLimit, c.stepLimit) << c.row;
    // The template must hold the same limit as the installed descriptor.
    EXPECT_EQ(remover.DescriptorTemplate.StepLimit, c.stepLimit) << c.row;
    EXPECT_EQ(d->CheckSystem != nullptr, c.checkSystem) << c.row;
    if (d->CheckSystem) {
      // The system check must also succeed on a remover that has no file open and has scanned
      // nothing yet.
      EXPECT_EQ(d->CheckSystem(&remover), 0);
    }
    EXPECT_EQ(d->CheckFile == CheckFileEmulateExe, c.emulateExe) << c.row;
    // A family may install a descriptor larger than the common structure, but not a smaller one,
    // since the common fields are read through it.
    EXPECT_GE(d->Size, sizeof(TRemoverDescriptor));
  }
}

// A limit of 0 means none was given and becomes 0x800000; 10 stays 10. The value is written back
// to the caller's structure as well. The remover must not keep the caller's pointer, because the
// structure may be a local variable, as it is here.
TEST(FamilyInstalls, InstallDescriptorKeepsTheCallersLimitOrSetsTheDefault) {
  for (uint32_t limit : {0u, 10u}) {
    TRemoverEx remover;
    TRemoverDescriptor d{};
    d.Size = sizeof d;
    d.StepLimit = limit;
    ASSERT_EQ(remover.InstallDescriptor(&d), 0);
    const uint32_t want = limit ? limit : 0x800000;
    EXPECT_EQ(d.StepLimit, want);
    EXPECT_EQ(remover.Descriptor->StepLimit, want);
    EXPECT_NE(static_cast<void*>(remover.Descriptor), static_cast<void*>(&d));
  }
}

// Of the kinds tried only 1 asks for emulation; the others leave the action at none. The routine
// reads the kind from the remover and answers through the descriptor it is handed, so no file is
// needed.
TEST(FamilyInstalls, CheckFileEmulateExeOnlyTakesExecutables) {
  for (uint32_t kind : {0u, 1u, 2u, 3u, 256u, 257u}) {
    TRemoverEx remover;
    remover.FileKind = kind;
    TRemoverDescriptor d{};
    CheckFileEmulateExe(&remover, &d);
    EXPECT_EQ(d.Action, kind == 1 ? RM_ACTION_EMULATE : RM_ACTION_NONE) << kind;
  }
}

}  // namespace
