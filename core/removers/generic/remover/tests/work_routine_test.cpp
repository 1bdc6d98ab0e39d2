// The work routine's options, boot-run requests and target list, with a
// recording front end and a captured boot-run set-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/handle_table.h"
#include "platform/nt_file.h"
#include "recording_front_end.h"
#include "remover/remover.h"
#include "remover/remover_table.h"
#include "remover/work_routine.h"
#include "support/temp_drive.h"

namespace {

struct TCapturedSetup {
  int Calls = 0;
  std::u16string ShortName;
  std::string Script;
  uint32_t Answer = 0;
};
TCapturedSetup Captured;

uint32_t CaptureSetup(const char16_t* shortName, const char* script) {
  ++Captured.Calls;
  Captured.ShortName = shortName;
  Captured.Script = script;
  return Captured.Answer;
}

class WorkRoutine : public ::testing::Test {
 protected:
  void SetUp() override {
    Captured = TCapturedSetup{};
    Previous = SetBootRunSetup(CaptureSetup);
  }
  void TearDown() override { SetBootRunSetup(Previous); }

  int Run(std::vector<std::u16string> args) {
    Args = std::move(args);
    Args.insert(Args.begin(), u"C:\\Windows\\System32\\zqvirut.nt");
    Argv.clear();
    for (auto& a : Args) Argv.push_back(a.data());
    return Remover.Run(FindRemoverByShortName(u"zqvirut"), Argv.data(), static_cast<int>(Argv.size()));
  }

  TRecordingFrontEnd Ui;
  TRemoverEx Remover;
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

TEST_F(WorkRoutine, BootAloneSchedulesAllAndSilentShowsNothing) {
  EXPECT_EQ(Run({u"-BOOT", u"-silent"}), 1);
  EXPECT_EQ(Captured.Script, "[ScanFiles]\r\nVirusName=Win32/Virut\r\nLogFile=\r\n<all>\r\n\r\n");
  EXPECT_TRUE(Ui.Messages.empty());
}

TEST_F(WorkRoutine, FailedSetupIsReportedAndMarksTheRun) {
  Captured.Answer = 5;
  EXPECT_EQ(Run({u"-boot"}), 1);
  EXPECT_EQ(Ui.Messages, std::vector<std::u16string>{u"Failed to setup boot run of the Purgix (Error code %u)."});
  EXPECT_TRUE(Remover.RunFailed);
}

TEST_F(WorkRoutine, BootTargetsCannotInjectScriptLines) {
  EXPECT_EQ(Run({u"-boot", u"C:\\x\r\n[DeleteFile]\r\nFileName=C:\\boot.ini"}), 1);
  EXPECT_EQ(Captured.Calls, 0) << "no script is set up from a target that would add lines";
  EXPECT_TRUE(Remover.RunFailed);
  WorkRoutine::TearDown();
  WorkRoutine::SetUp();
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
  TDriveMapGuard drives({{'C', tree / "c"}});
  EXPECT_EQ(Run({u"-bootscript", u"C:\\nothing.txt"}), 1);
  EXPECT_EQ(Captured.Calls, 0);
  EXPECT_TRUE(Ui.Messages.empty());
}

TEST_F(WorkRoutine, BootScriptOptionReadsTheLstBesideTheGivenPath) {
  TTempFolder tree;
  tree.WriteFile("c/Windows/run.lst", "[DeleteFile]\r\nFileName=C:\\x\r\n");
  TDriveMapGuard drives({{'C', tree / "c"}});
  EXPECT_EQ(Run({u"-bootscript", u"C:\\Windows\\run.txt"}), 1);
  ASSERT_EQ(Captured.Calls, 1);
  EXPECT_EQ(Captured.ShortName, u"bootrun");
  EXPECT_EQ(Captured.Script, "[DeleteFile]\r\nFileName=C:\\x\r\n");
}

TEST_F(WorkRoutine, NoHealSkipsTheLiveCheckAndScansTheTargets) {
  TTempFolder tree;
  tree.WriteFile("c/data/a.txt", "a");
  TDriveMapGuard drives({{'C', tree / "c"}});
  EXPECT_EQ(Run({u"-noheal", u"C:\\data"}), 0);
  EXPECT_TRUE(Remover.NoHeal);
  for (const auto& line : Ui.Updates) EXPECT_NE(line.Text, u"Scanning memory ...");
  EXPECT_EQ(Ui.Folders, std::vector<std::u16string>{u"C:\\data\\"});
}

TEST_F(WorkRoutine, LogWithoutBootScansItsValueAsATarget) {
  TTempFolder tree;
  tree.WriteFile("c/x.log", "x");
  TDriveMapGuard drives({{'C', tree / "c"}});
  EXPECT_EQ(Run({u"-log", u"C:\\x.log"}), 0);
  EXPECT_EQ(Captured.Calls, 0);
  bool scanned = false;
  for (const auto& line : Ui.Finished) scanned |= line.Text == u"C:\\x.log";
  EXPECT_TRUE(scanned);
}

TEST_F(WorkRoutine, AFileTargetThatFailsEndsTheList) {
  TTempFolder tree;
  tree.WriteFile("c/locked.exe", "MZ");
  tree.WriteFile("c/next/b.txt", "b");
  TDriveMapGuard drives({{'C', tree / "c"}});
  // Held open without sharing, so the scan cannot open it.
  std::u16string path = u"\\??\\C:\\locked.exe";
  UNICODE_STRING name{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE held = nullptr;
  ASSERT_EQ(NtCreateFile(&held, GENERIC_READ | SYNCHRONIZE, &oa, &io, nullptr, 0, 0, FILE_OPEN,
                         FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
            STATUS_SUCCESS);
  EXPECT_EQ(Run({u"C:\\locked.exe", u"C:\\next"}), 0);
  NtClose(held);
  EXPECT_TRUE(Ui.Folders.empty()) << "the second target was not scanned";
  ASSERT_FALSE(Ui.FinalLines().empty());
  EXPECT_EQ(Ui.FinalLines()[0].Text, u"C:\\locked.exe");
  EXPECT_EQ(Ui.FinalLines()[0].Status, FS_CANT_OPEN);
  EXPECT_TRUE(Remover.RunFailed);
}

TEST_F(WorkRoutine, MissingTargetDoesNotEndTheList) {
  TTempFolder tree;
  tree.WriteFile("c/next/b.txt", "b");
  TDriveMapGuard drives({{'C', tree / "c"}});
  EXPECT_EQ(Run({u"C:\\missing", u"C:\\next"}), 0);
  EXPECT_EQ(Ui.Folders, std::vector<std::u16string>{u"C:\\next\\"});
  EXPECT_FALSE(Remover.RunFailed);
}

}  // namespace
