// The work routine's options, boot-run requests and target list, with a
// recording front end and a captured boot-run set-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/host_handle_table.h"
#include "platform/nt_file.h"
#include "recording_front_end.h"
#include "remover/framework/remover.h"
#include "families/remover_rows.h"
#include "remover/framework/remover_table.h"
#include "remover/boot/work_routine.h"
#include "support/temp_drive.h"

namespace {

// Holds what the replaced boot-run set-up was last given and what it is to answer. It is a global
// because CaptureSetup is a free function with no object to keep results in, so the fixture resets
// it before each test.
struct TCapturedSetup {
  int Calls = 0;
  std::u16string ShortName;
  std::string Script;
  // 0 lets the set-up succeed; another value, such as the 5 used below, is taken by the run as an
  // error code.
  uint32_t Answer = 0;
};
TCapturedSetup Captured;

// Stands in for the real boot-run set-up. The texts are copied into strings, so the tests can read
// them after the run, and the count lets a test tell "never called" from "called with an empty
// script".
uint32_t CaptureSetup(const char16_t* shortName, const char* script) {
  ++Captured.Calls;
  Captured.ShortName = shortName;
  Captured.Script = script;
  return Captured.Answer;
}

// Runs the remover with the set-up captured. Ui is declared before Remover, so it is built first
// and destroyed last; no test hands it to the remover explicitly.
class WorkRoutine : public ::testing::Test {
 protected:
  void SetUp() override {
    Captured = TCapturedSetup{};
    // The routine in place before is kept for TearDown, so the capture does not leak into other
    // tests.
    Previous = SetBootRunSetup(CaptureSetup);
  }
  void TearDown() override { SetBootRunSetup(Previous); }

  int Run(std::vector<std::u16string> args) { return RunRow(FindRemoverByShortName(u"zqvirut"), std::move(args)); }
  // Builds a command line as a program would receive it: the program's own path goes in front, so
  // args holds just the options and targets. The tests expect 1 when the run ended in a boot
  // request and 0 when it went on to scan or tried to.
  int RunRow(const TRemoverTableRow* row, std::vector<std::u16string> args) {
    Args = std::move(args);
    Args.insert(Args.begin(), u"C:\\Windows\\System32\\zqvirut.nt");
    Argv.clear();
    // Pointers are taken after the insert above, which may move the strings and would leave
    // earlier pointers dangling.
    for (auto& a : Args) Argv.push_back(a.data());
    return Remover.Run(row, Argv.data(), static_cast<int>(Argv.size()));
  }

  TRecordingFrontEnd Ui;
  TRemoverEx Remover;
  // Argv points into these strings, so Args must stay unchanged for as long as Argv is in use.
  std::vector<std::u16string> Args;
  std::vector<char16_t*> Argv;
  TBootRunSetup Previous = nullptr;
};

const std::u16string kScheduled =
    u"Purgix will complete its work during next system boot.\nPlease, save your work and reboot "
    u"your PC as soon as possible.";

TEST_F(WorkRoutine, BootWithLogAndTarget) {
  EXPECT_EQ(Run({u"/boot", u"-log", u"C:\\my.log", u"D:\\"}), 1);
  ASSERT_EQ(Captured.Calls, 1);
  EXPECT_EQ(Captured.ShortName, u"zqvirut");
  EXPECT_EQ(Captured.Script, "[ScanFiles]\r\nVirusName=Win32/Virut\r\nLogFile=C:\\my.log\r\nD:\\\r\n\r\n");
  EXPECT_EQ(Ui.Messages, std::vector<std::u16string>{kScheduled});
  EXPECT_FALSE(Remover.RunFailed);
}

// Option names match in any case. With no target given the script lists <all>, and without -log
// the LogFile line stays but is empty.
TEST_F(WorkRoutine, BootAloneSchedulesAllAndSilentShowsNothing) {
  EXPECT_EQ(Run({u"-BOOT", u"-silent"}), 1);
  EXPECT_EQ(Captured.Script, "[ScanFiles]\r\nVirusName=Win32/Virut\r\nLogFile=\r\n<all>\r\n\r\n");
  EXPECT_TRUE(Ui.Messages.empty());
}

// The return value is 1 as for a successful request, so RunFailed is what tells the two apart. The
// recorder keeps the message's format text, hence the unfilled %u.
TEST_F(WorkRoutine, FailedSetupIsReportedAndMarksTheRun) {
  Captured.Answer = 5;
  EXPECT_EQ(Run({u"-boot"}), 1);
  EXPECT_EQ(Ui.Messages, std::vector<std::u16string>{u"Failed to setup boot run of the Purgix (Error code %u)."});
  EXPECT_TRUE(Remover.RunFailed);
}

// The script is made of lines, so a line break inside a target or log name would start new ones,
// here a whole [DeleteFile] section. The run must refuse such a value before the set-up routine is
// reached.
TEST_F(WorkRoutine, BootTargetsCannotInjectScriptLines) {
  EXPECT_EQ(Run({u"-boot", u"C:\\x\r\n[DeleteFile]\r\nFileName=C:\\boot.ini"}), 1);
  EXPECT_EQ(Captured.Calls, 0) << "no script is set up from a target that would add lines";
  EXPECT_TRUE(Remover.RunFailed);
  // TearDown has to come before the second SetUp: otherwise Previous would be overwritten with
  // CaptureSetup itself, and the last TearDown would leave the capture in place.
  WorkRoutine::TearDown();
  WorkRoutine::SetUp();
  // A new context, because RunFailed is already set in the fixture's one.
  TRemoverEx other;
  Args = {u"prog", u"-boot", u"-log", u"C:\\a.log\n[DeleteFile]"};
  Argv.clear();
  for (auto& a : Args) Argv.push_back(a.data());
  EXPECT_EQ(other.Run(FindRemoverByShortName(u"zqvirut"), Argv.data(), 4), 1);
  EXPECT_EQ(Captured.Calls, 0) << "nor from a log name";
}

TEST_F(WorkRoutine, MissingBootScriptFileReturnsOneWithoutAMessage) {
  TTempFolder tree;
  tree.MakeDir("c/Windows");
  // Maps drive C: to the temporary tree until the end of the test. The guard is declared after the
  // tree and so goes first, while the folder still exists.
  TDriveMapGuard drives({{'C', tree / "c"}});
  EXPECT_EQ(Run({u"-bootscript", u"C:\\nothing.txt"}), 1);
  EXPECT_EQ(Captured.Calls, 0);
  EXPECT_TRUE(Ui.Messages.empty());
}

// The given path names run.txt but the script comes from run.lst in the same folder, so the
// extension is replaced. The content is passed on unchanged, under the short name "bootrun"
// instead of the row's.
TEST_F(WorkRoutine, BootScriptOptionReadsTheLstBesideTheGivenPath) {
  TTempFolder tree;
  tree.WriteFile("c/Windows/run.lst", "[DeleteFile]\r\nFileName=C:\\x\r\n");
  TDriveMapGuard drives({{'C', tree / "c"}});
  EXPECT_EQ(Run({u"-bootscript", u"C:\\Windows\\run.txt"}), 1);
  ASSERT_EQ(Captured.Calls, 1);
  EXPECT_EQ(Captured.ShortName, u"bootrun");
  EXPECT_EQ(Captured.Script, "[DeleteFile]\r\nFileName=C:\\x\r\n");
}

// Without -boot, -log does not consume its value: C:\x.log is left in the target list and scanned
// like any other file, and the run returns 0.
TEST_F(WorkRoutine, LogWithoutBootScansItsValueAsATarget) {
  TTempFolder tree;
  tree.WriteFile("c/x.log", "x");
  TDriveMapGuard drives({{'C', tree / "c"}});
  EXPECT_EQ(Run({u"-log", u"C:\\x.log"}), 0);
  EXPECT_EQ(Captured.Calls, 0);
  bool scanned = false;
  // Looks through all finished lines, since the run also reports lines other than the target's.
  for (const auto& line : Ui.Finished) scanned |= line.Text == u"C:\\x.log";
  EXPECT_TRUE(scanned);
}

// A target that exists but can't be opened stops the run, so C:\next is never walked. The return
// value is still 0; the failure shows in RunFailed and in the file's final line.
TEST_F(WorkRoutine, AFileTargetThatFailsEndsTheList) {
  TTempFolder tree;
  tree.WriteFile("c/locked.exe", "MZ");
  tree.WriteFile("c/next/b.txt", "b");
  TDriveMapGuard drives({{'C', tree / "c"}});
  // Held open without sharing, so the scan cannot open it.
  std::u16string path = u"\\??\\C:\\locked.exe";
  // Both lengths are in bytes, not characters: the 17 characters of the path give 34.
  UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE held = nullptr;
  // The share mode is 0, so any later open for reading fails for as long as this handle is held.
  ASSERT_EQ(NtCreateFile(&held, GENERIC_READ | SYNCHRONIZE, &oa, &io, nullptr, 0, 0, FILE_OPEN,
                         FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(Run({u"C:\\locked.exe", u"C:\\next"}), 0);
  // Closed before the checks, as a failing ASSERT returns from the test at once and would leave
  // the handle open.
  NtClose(held);
  EXPECT_TRUE(Ui.Folders.empty()) << "the second target was not scanned";
  ASSERT_FALSE(Ui.FinalLines().empty());
  EXPECT_EQ(Ui.FinalLines()[0].Text, u"C:\\locked.exe");
  EXPECT_EQ(Ui.FinalLines()[0].Status, FS_CANT_OPEN);
  EXPECT_TRUE(Remover.RunFailed);
}

// The counterpart of the locked file: a target that does not exist is passed over, the next one is
// scanned and the run does not count as failed.
TEST_F(WorkRoutine, MissingTargetDoesNotEndTheList) {
  TTempFolder tree;
  tree.WriteFile("c/next/b.txt", "b");
  TDriveMapGuard drives({{'C', tree / "c"}});
  EXPECT_EQ(Run({u"C:\\missing", u"C:\\next"}), 0);
  EXPECT_EQ(Ui.Folders, std::vector<std::u16string>{u"C:\\next\\"});
  EXPECT_FALSE(Remover.RunFailed);
}

// A family of the tests' own: its install routine, live-system check and
// boot-script template do what the test sets.
struct TTestFamily {
  // The settings are static because the descriptor's callbacks get no object of the test's to read
  // them from. They outlive a test, so Reset must run before each one.
  static inline TResultCode InstallAnswer = 0;
  static inline TResultCode CheckAnswer = 0;
  static inline int Checks = 0;
  static inline uint32_t Flags = 0;
  static inline const char* Template = nullptr;

  static void Reset() {
    InstallAnswer = 0;
    CheckAnswer = 0;
    Checks = 0;
    Flags = 0;
    Template = nullptr;
  }
  static TResultCode CheckSystem(TRemoverEx*) {
    ++Checks;
    return CheckAnswer;
  }
  static const char* GetBootScript() { return Template; }
  // A non-zero InstallAnswer returns before any descriptor is installed. Flags is copied into the
  // descriptor here, so a test must set it before the run, while CheckAnswer and Template are read
  // when their callbacks are called.
  static TResultCode Install(TRemoverEx* remover) {
    if (InstallAnswer != 0) return InstallAnswer;
    TRemoverDescriptor d{};
    d.Size = sizeof d;
    d.Flags = Flags;
    d.CheckSystem = CheckSystem;
    d.GetBootScript = GetBootScript;
    return remover->InstallDescriptor(&d);
  }
};
// Handed straight to Run instead of being looked up by its short name. Having an install routine
// makes it an ordinary row, unlike the special rows further down.
const TRemoverTableRow kTestRow = {u"Win32/Test", u"zqtest", "RemoverTest", TTestFamily::Install, 0};

const std::u16string kMemoryScanError =
    u"An error occured during memory scanning (error code: %u).\nPurgix can't tell if the virus is "
    u"active or not,\nand thus can't continue.";
const std::u16string kNoBootImage = u"Internal error: Boot file is not available.\nPurgix cannot prepare boot run.";
// The two questions are pointers, not strings, so that a case can use null for "no question was
// set".
const char16_t* const kVirusActiveQuestion =
    u"The virus is active in memory and may re-infect files that have been already cleaned.\nIt is "
    u"necessary to run the remover during next system boot.\nDo you wish to schedule remover run "
    u"for the next restart ?";
const char16_t* const kBootScanQuestion =
    u"Purgix needs to perform scanning and cleaning during system boot.\nDo you wish to schedule "
    u"remover run for the next restart ?";

// Adds a C: drive with a data folder, used as the explicit target, and a Windows folder. Tree is
// declared before Drives because the map is built from its path.
class WorkRoutineFamily : public WorkRoutine {
 protected:
  void SetUp() override {
    WorkRoutine::SetUp();
    TTestFamily::Reset();
    Tree.WriteFile("c/data/a.txt", "a");
    Tree.WriteFile("c/Windows/w.txt", "w");
  }
  bool Finished(const std::u16string& text) const {
    for (const auto& line : Ui.Finished)
      if (line.Text == text) return true;
    return false;
  }
  TTempFolder Tree;
  TDriveMapGuard Drives{{{'C', Tree / "c"}}};
};

// Every answer of the live-system check, and what the run does after it.
TEST_F(WorkRoutineFamily, LiveCheckOutcomes) {
  // For example, RM_VIRUS_ACTIVE leaves C:\data unscanned, reports the absent boot image and still
  // records the question and the request; RC_ACCESS_DENIED records neither and marks the run as
  // failed.
  struct Case {
    TResultCode answer;
    bool scanned;
    std::vector<std::u16string> messages;
    const char16_t* question;  // BootQuestion afterwards
    bool failed;
  } const cases[] = {
      {0, true, {}, nullptr, false},
      {RM_VIRUS_ACTIVE, false, {kNoBootImage}, kVirusActiveQuestion, false},
      {RM_BOOT_RUN_NEEDED, false, {kNoBootImage}, kBootScanQuestion, false},
      {RC_ACCESS_DENIED, false, {kMemoryScanError}, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Messages, lines and run flags add up over a run, so each case gets a front end and a context
    // of its own.
    TRecordingFrontEnd ui;
    TRemoverEx remover;
    TTestFamily::CheckAnswer = c.answer;
    std::u16string program = u"C:\\zqtest.nt", target = u"C:\\data";
    char16_t* argv[] = {program.data(), target.data()};
    EXPECT_EQ(remover.Run(&kTestRow, argv, 2), 0);
    // The flag must be down again whichever way the check ended, failure included.
    EXPECT_EQ(remover.MemoryScanRunning, false);
    bool checkLine = false;
    for (const auto& line : ui.Finished) checkLine |= line.Text == u"Scanning memory ...";
    EXPECT_TRUE(checkLine);
    EXPECT_EQ(!ui.Folders.empty(), c.scanned);
    EXPECT_EQ(ui.Messages, c.messages);
    EXPECT_EQ(remover.BootRunRequested, c.question != nullptr);
    if (c.question) {
      ASSERT_NE(remover.BootQuestion, nullptr);
      EXPECT_EQ(std::u16string(remover.BootQuestion), c.question);
      ASSERT_NE(remover.BootList, nullptr);
      // The boot list is <all>, not the C:\data of the command line. The text is taken by its
      // Length, so the test does not depend on a terminator.
      EXPECT_EQ(std::u16string(remover.BootList->Text, remover.BootList->Length), u"<all>");
    } else {
      EXPECT_EQ(remover.BootList, nullptr);
    }
    EXPECT_EQ(remover.RunFailed, c.failed);
  }
}

TEST_F(WorkRoutineFamily, NoHealSkipsTheLiveCheckAndScansTheTargets) {
  TTestFamily::CheckAnswer = RC_ACCESS_DENIED;  // would stop the run if it were called
  EXPECT_EQ(RunRow(&kTestRow, {u"-noheal", u"C:\\data"}), 0);
  EXPECT_TRUE(Remover.NoHeal);
  EXPECT_EQ(TTestFamily::Checks, 0);
  EXPECT_FALSE(Finished(u"Scanning memory ..."));
  EXPECT_EQ(Ui.Folders, std::vector<std::u16string>{u"C:\\data\\"});
  EXPECT_TRUE(Ui.Messages.empty());
}

// Without a descriptor there is no check to call and nothing to scan with. Run still returns 0, so
// the failure has to be read from RunFailed.
TEST_F(WorkRoutineFamily, AFailingInstallScansNothing) {
  TTestFamily::InstallAnswer = RC_OUT_OF_MEMORY;
  EXPECT_EQ(RunRow(&kTestRow, {u"C:\\data"}), 0);
  EXPECT_EQ(TTestFamily::Checks, 0);
  EXPECT_TRUE(Ui.Folders.empty());
  EXPECT_TRUE(Remover.RunFailed);
}

TEST_F(WorkRoutineFamily, DefaultTargetIsTheWindowsFolderWhenTheFamilyAsks) {
  EXPECT_EQ(RunRow(&kTestRow, {}), 0);
  ASSERT_FALSE(Ui.Folders.empty());
  EXPECT_EQ(Ui.Folders.front(), u"C:\\") << "<all> starts at the first drive";
  // The qualified calls renew just the base fixture's capture; the family's settings and the tree
  // stay as they are.
  WorkRoutine::TearDown();
  WorkRoutine::SetUp();
  TRecordingFrontEnd ui;
  TRemoverEx remover;
  TTestFamily::Flags = RMF_DEFAULT_TARGET_WINDIR;
  std::u16string program = u"C:\\zqtest.nt", option = u"-silent";
  char16_t* argv[] = {program.data(), option.data()};
  EXPECT_EQ(remover.Run(&kTestRow, argv, 2), 0);
  EXPECT_EQ(ui.Folders, std::vector<std::u16string>{u"\\SystemRoot\\"});
}

// The template is the installed family's when it gives one, else the
// default (a boot request on the command line comes before any install).
TEST_F(WorkRoutineFamily, TheInstalledFamilysBootScriptTemplateIsUsed) {
  TTestFamily::Template = "[ScanFiles]\nVirusName=%VirusName%\nLogFile=%LogFile%\n%BootList%[DeleteFile]\nFileName=C:\\x\n";
  ASSERT_EQ(TTestFamily::Install(&Remover), 0);
  EXPECT_EQ(RunRow(&kTestRow, {u"-boot", u"D:\\"}), 1);
  ASSERT_EQ(Captured.Calls, 1);
  EXPECT_EQ(Captured.ShortName, u"zqtest");
  EXPECT_EQ(Captured.Script,
            "[ScanFiles]\r\nVirusName=Win32/Test\r\nLogFile=\r\nD:\\\r\n[DeleteFile]\r\nFileName=C:\\x\r\n");
}

TEST_F(WorkRoutineFamily, WithoutAFamilyTemplateTheDefaultIsUsed) {
  const std::string kDefault = "[ScanFiles]\r\nVirusName=Win32/Test\r\nLogFile=\r\n<all>\r\n\r\n";
  // Installed, but its GetBootScript gives nothing.
  ASSERT_EQ(TTestFamily::Install(&Remover), 0);
  EXPECT_EQ(RunRow(&kTestRow, {u"-boot"}), 1);
  EXPECT_EQ(Captured.Script, kDefault);
  // A template, but nothing installed yet.
  TTestFamily::Template = "[DeleteFile]\nFileName=C:\\x\n";
  // A context that never had the family installed can't see its template, so the same default
  // script is expected although Template is now set.
  TRemoverEx fresh;
  std::u16string program = u"C:\\zqtest.nt", option = u"-boot";
  char16_t* argv[] = {program.data(), option.data()};
  EXPECT_EQ(fresh.Run(&kTestRow, argv, 2), 1);
  EXPECT_EQ(Captured.Script, kDefault);
}

// Special rows: the index's routine with the whole argument vector, its
// title or the virus name's; an index past the table does nothing.
struct TSpecialCall {
  int Calls = 0;
  int Argc = 0;
  std::u16string Last;
};
TSpecialCall SpecialCall;
// Keeps the count and the last argument, which together show that the routine got the whole
// vector, program path included.
TResultCode RecordSpecial(TRemoverEx*, char16_t** argv, int argc) {
  ++SpecialCall.Calls;
  SpecialCall.Argc = argc;
  SpecialCall.Last = argv[argc - 1];
  return 0;
}

TEST_F(WorkRoutine, SpecialRowsRunTheirRoutine) {
  // The table is shared by the whole program, so the entry borrowed here is put back at the end.
  const TSpecialRemoverRow saved = SpecialRoutineTable[1];
  struct Case {
    // Index 1 reaches the borrowed entry; 7 lies past the table, so neither a call nor a title may
    // follow. Titles are recorded as format texts: "%s" when the entry has a title, "Purgix for
    // %s" when it is null.
    uintptr_t index;
    const char16_t* title;
    int calls;
    std::vector<std::u16string> titles;
  } const cases[] = {
      {1, u"Repair tool", 1, {u"%s"}},
      {1, nullptr, 1, {u"Purgix for %s"}},
      {7, nullptr, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    SpecialRoutineTable[1] = {c.title, RecordSpecial};
    SpecialCall = TSpecialCall{};
    const TRemoverTableRow row = {u"Win32/Special", u"zqspec", "RemoverSpecial", nullptr, c.index};
    ASSERT_TRUE(row.IsSpecial());
    TRecordingFrontEnd ui;
    TRemoverEx remover;
    std::u16string program = u"C:\\zqspec.nt", target = u"C:\\x";
    char16_t* argv[] = {program.data(), target.data()};
    EXPECT_EQ(remover.Run(&row, argv, 2), 0);
    EXPECT_EQ(SpecialCall.Calls, c.calls);
    if (c.calls) {
      EXPECT_EQ(SpecialCall.Argc, 2);
      EXPECT_EQ(SpecialCall.Last, u"C:\\x");
    }
    EXPECT_EQ(ui.Titles, c.titles);
    EXPECT_TRUE(ui.Folders.empty());
  }
  SpecialRoutineTable[1] = saved;
}

}  // namespace

namespace {

bool BootImageHere() { return true; }

void PagingFileReader(TRemoverEx* remover) {
  // The path has 15 characters and copy writes no terminator; the zeroed 16th element serves as
  // one.
  remover->SkipFiles = new char16_t[16]();
  std::u16string(u"C:\\pagefile.sys").copy(remover->SkipFiles, 15);
}

// The Win32 program's boot image check replaces the boot-time answer: with
// an image the user is asked instead of being told that none is there.
TEST_F(WorkRoutineFamily, ABootImageCheckInPlaceLeadsToTheQuestion) {
  const TBootImageCheck previous = SetBootImageCheck(BootImageHere);
  TTestFamily::CheckAnswer = RM_VIRUS_ACTIVE;
  EXPECT_EQ(RunRow(&kTestRow, {u"C:\\data"}), 0);
  EXPECT_TRUE(Ui.Messages.empty()) << "the user declined; no message about a missing image";
  EXPECT_EQ(Captured.Calls, 0);
  SetBootImageCheck(previous);
  // With the previous check back in place no image is available, which is the state
  // LiveCheckOutcomes relies on.
  EXPECT_FALSE(IsBootImageAvailable());
}

// A run whose targets the live-system check kept from being scanned says so
// in its closing line, and why; a failure on the way is told as an error.
TEST_F(WorkRoutineFamily, ARunThatScannedNothingSaysWhy) {
  const std::u16string active = u"Not scanned: the virus is active in memory";
  const std::u16string boot = u"Not scanned: the scan must run during system boot";
  const std::u16string notSetUp = u", and the run at the next restart could not be set up";
  // Image decides whether the user is asked at all, Yes is the answer, and Setup is what the
  // set-up then returns. So in "active, no boot image" Yes has no effect, and the line is the one
  // of a failed set-up.
  struct TCase {
    const char* Name;
    TResultCode Answer;
    bool Image, Yes;
    uint32_t Setup;
    std::u16string Line;
    std::vector<std::u16string> Errors;
  } const cases[] = {
      {"nothing active: scanned", 0, true, true, 0, u"", {}},
      {"active, declined", RM_VIRUS_ACTIVE, true, false, 0,
       active + u", and no run at the next restart was scheduled", {}},
      {"active, scheduled", RM_VIRUS_ACTIVE, true, true, 0, active + u"; the scan runs at the next restart", {}},
      {"active, set-up failed", RM_VIRUS_ACTIVE, true, true, 5, active + notSetUp,
       {u"Failed to setup boot run of the Purgix (Error code %u)."}},
      {"active, no boot image", RM_VIRUS_ACTIVE, false, true, 0, active + notSetUp, {kNoBootImage}},
      {"boot scan asked, declined", RM_BOOT_RUN_NEEDED, true, false, 0,
       boot + u", and no run at the next restart was scheduled", {}},
      {"the check failed", RC_ACCESS_DENIED, true, true, 0, u"", {kMemoryScanError}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRecordingFrontEnd ui;
    ui.YesAnswer = c.Yes;
    TRemoverEx remover;
    TTestFamily::CheckAnswer = c.Answer;
    Captured.Answer = c.Setup;
    // A null check takes away the image, which leads to the kNoBootImage error.
    const TBootImageCheck previous = SetBootImageCheck(c.Image ? BootImageHere : nullptr);
    std::u16string program = u"C:\\zqtest.exe", target = u"C:\\data";
    char16_t* argv[] = {program.data(), target.data()};
    EXPECT_EQ(remover.Run(&kTestRow, argv, 2), 0);
    SetBootImageCheck(previous);
    EXPECT_EQ(remover.NotScannedLine, c.Line);
    EXPECT_EQ(ui.Errors, c.Errors);
  }
}

// A run context of the Win32 program reads its paging file when it is made.
TEST(PagingFileReader, ReadWhenTheRunContextIsMade) {
  // Must be in place before the context is made, because SkipFiles is filled during construction.
  // The second context, made after the reader is put back, shows that nothing is filled without
  // it.
  const TPagingFileReader previous = SetPagingFileReader(PagingFileReader);
  {
    TRemoverEx remover;
    ASSERT_NE(remover.SkipFiles, nullptr);
    EXPECT_EQ(std::u16string(remover.SkipFiles), u"C:\\pagefile.sys");
  }
  SetPagingFileReader(previous);
  TRemoverEx remover;
  EXPECT_EQ(remover.SkipFiles, nullptr);
}

}  // namespace
