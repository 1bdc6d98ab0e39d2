// Start-up pieces of the boot-time program: the exit list and the removal of
// the program's BootExecute entry from a real SYSTEM hive.
#include <unistd.h>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "platform/keyboard_device.h"
#include "platform/nt_console.h"
#include "platform/nt_registry.h"
#include "platform/nt_rtl.h"
#include "recording_front_end.h"
#include "remover/boot/boot_script_text.h"
#include "remover/boot/native_startup.h"
#include "remover/framework/remover.h"
#include "support/registry_ops.h"
#include "support/temp_drive.h"
#include "support/windows_tree.h"

namespace {

std::vector<int> Calls;
void First() { Calls.push_back(1); }
void Second() { Calls.push_back(2); }
void Third() { Calls.push_back(3); }

// Routines run in the reverse order of their registration, each once; the
// list holds 32 and refuses more.
TEST(ExitList, RunsInReverseOrderOnceAndHoldsThirtyTwo) {
  StartRuntime();
  Calls.clear();
  EXPECT_EQ(RegisterExitFunction(First), 0);
  EXPECT_EQ(RegisterExitFunction(Second), 0);
  EXPECT_EQ(RegisterExitFunction(Third), 0);
  EXPECT_EQ(RegisterExitFunction(nullptr), -1);
  RunExitFunctions();
  EXPECT_EQ(Calls, (std::vector<int>{3, 2, 1}));
  RunExitFunctions();
  EXPECT_EQ(Calls.size(), 3u) << "an emptied list runs nothing again";

  Calls.clear();
  for (int i = 0; i < 32; ++i) EXPECT_EQ(RegisterExitFunction(First), 0) << i;
  EXPECT_EQ(RegisterExitFunction(Second), -1);
  RunExitFunctions();
  EXPECT_EQ(Calls, std::vector<int>(32, 1));
}

// BootExecute entries are compared with the program's file name without
// regard to case; every other entry stays, in order.
TEST(BootExecute, TheProgramsEntryGoesWhateverItsCase) {
  TTempFolder root;
  windows_tree::TTreeOptions options;
  options.CleanFiles = false;
  std::string error;
  TDriveMapGuard drives({{'C', root / "c"}});
  ASSERT_TRUE(windows_tree::BuildTree(root.Path(), options, &error)) << error;
  const std::u16string sessionManager =
      u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Control\\Session Manager";
  using TList = std::vector<std::u16string>;
  // An empty string inside the value (a stray double zero, an empty first
  // entry) is not the list's end: nothing behind it is lost, and the
  // program's entry behind it goes too.
  const struct {
    std::u16string Value;
    TList Kept;
  } cases[] = {
      {std::u16string(u"autocheck autochk *\0ZQVIRUT.NT\0other.nt\0\0", 41), {u"autocheck autochk *", u"other.nt"}},
      {std::u16string(u"\0zqvirut.nt\0autocheck autochk *\0\0", 33), {u"autocheck autochk *"}},
      {std::u16string(u"zqvirut.nt\0a.nt\0\0b.nt\0\0", 23), {u"a.nt", u"b.nt"}},
      {std::u16string(u"a.nt\0zqvirut.nt", 15), {u"a.nt"}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(registry_ops::SetValue(sessionManager, u"BootExecute", REG_MULTI_SZ, c.Value.data(), c.Value.size() * 2),
              STATUS_SUCCESS);
    EXPECT_EQ(RemoveBootExecuteEntry(u"C:\\Windows\\System32\\zqvirut.nt"), STATUS_SUCCESS);
    EXPECT_EQ(windows_tree::ReadBootExecute(), c.Kept);
  }
}

}  // namespace

namespace {

// A Windows tree whose service EvilSvc (with an Enum subkey) runs
// C:\evil.sys.
struct BootScriptServices : ::testing::Test {
  TTempFolder root;
  TDriveMapGuard drives{{{'C', root / "c"}}};
  const std::u16string service = u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Services\\EvilSvc";
  void SetUp() override {
    windows_tree::TTreeOptions options;
    options.CleanFiles = false;
    std::string error;
    ASSERT_TRUE(windows_tree::BuildTree(root.Path(), options, &error)) << error;
    root.WriteFile("c/evil.sys", "MZ");
    ASSERT_EQ(registry_ops::CreatePath(service + u"\\Enum"), STATUS_SUCCESS);
    ASSERT_EQ(registry_ops::SetString(service, u"ImagePath", u"\\??\\C:\\evil.sys"), STATUS_SUCCESS);
  }
};

// "[DeleteService]": the service and its file go, the task line says "OK"
// and the restart message follows; a service that is not there gets
// "Failed" and no message.
TEST_F(BootScriptServices, DeleteServiceRemovesTheServiceAndSaysTheRestartCompletesIt) {
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present);
    TRecordingFrontEnd ui;
    TRemoverEx remover;
    std::string lines = "[DeleteService]\r\nServiceName=EvilSvc\r\n";
    SeparateScriptLines(&lines);
    EXPECT_EQ(remover.RunBootScript(lines.c_str()), 0);
    ASSERT_EQ(ui.Finished.size(), 1u);
    EXPECT_EQ(ui.Finished[0].Status, present ? FS_OK : FS_FAILED);
    const std::vector<std::u16string> scheduled = {
        u"Purgix will complete its work during next system boot.\nPlease, save your work and reboot "
        u"your PC as soon as possible."};
    EXPECT_EQ(ui.Messages, present ? scheduled : std::vector<std::u16string>{});
    EXPECT_FALSE(registry_ops::KeyExists(service));
    EXPECT_FALSE(root.Exists("c/evil.sys"));
  }
}

// At boot every run whose work ended well counts down before Windows goes
// on loading, a run of command-line targets too, and a key ends it; the
// Linux program's run of command-line targets ends after its closing line.
TEST(BootCountdown, AtBootARunOfTargetsCountsDownUntilAKey) {
  TTempFolder root;
  windows_tree::TTreeOptions options;
  std::string error;
  TDriveMapGuard drives({{'C', root / "c"}});
  ASSERT_TRUE(windows_tree::BuildTree(root.Path(), options, &error)) << error;
  int keys[2];
  ASSERT_EQ(pipe(keys), 0);
  PlatformSetKeyboardInput(keys[0]);
  std::string screen;
  const std::string prompt = "Press any key to continue the OS boot ... (30 seconds) \r";
  PlatformSetDisplaySink([&](std::u16string_view text) {
    for (char16_t c : text) screen.push_back(static_cast<char>(c));
    // The key comes once the countdown shows (keys typed before it would be
    // read by the scan's stop poll).
    if (text.find(u"Press any key") != std::u16string_view::npos) {
      EXPECT_EQ(write(keys[1], "x", 1), 1);
    }
  });
  std::u16string image = u"\\??\\C:\\Windows\\System32\\zqvirut.nt";
  std::u16string line = u"zqvirut.nt \"C:\\Program Files\"";
  TNativeProcessParameters parameters{};
  RtlInitUnicodeString(&parameters.ImagePathName, image.c_str());
  RtlInitUnicodeString(&parameters.CommandLine, line.c_str());
  TNativePeb peb{&parameters};
  for (const bool commandLine : {false, true}) {
    SCOPED_TRACE(commandLine ? "from a command line" : "at boot");
    screen.clear();
    SetCommandLineFrame(commandLine);
    EXPECT_EQ(NativeStartup(&peb), 0);
    const size_t done = screen.find("Work complete");
    ASSERT_NE(done, std::string::npos) << screen;
    EXPECT_EQ(screen.find(prompt, done) != std::string::npos, !commandLine) << screen;
    EXPECT_EQ(screen.find("(29 seconds)"), std::string::npos) << "the key ended the countdown at once";
    EXPECT_EQ(screen.find("Loading operating system ...\n", done) != std::string::npos, !commandLine) << screen;
  }
  SetCommandLineFrame(false);
  PlatformSetDisplaySink(nullptr);
  PlatformSetKeyboardInput(0);
  close(keys[0]);
  close(keys[1]);
}

// A removal the hive cannot take is "Failed" with no message, and the
// service stays whole (its file, deleted first, is not there for the next
// run to delete again); the next run removes it.
TEST_F(BootScriptServices, DeleteServiceThatCannotBeWrittenFails) {
  for (const bool writable : {false, true}) {
    SCOPED_TRACE(writable);
    TRecordingFrontEnd ui;
    TRemoverEx remover;
    std::string lines = "[DeleteService]\r\nServiceName=EvilSvc\r\n";
    SeparateScriptLines(&lines);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    auto handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = writable ? old.rlim_cur : 1024;  // no hive can be written
    setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_EQ(remover.RunBootScript(lines.c_str()), 0);
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, handler);
    ASSERT_EQ(ui.Finished.size(), 1u);
    EXPECT_EQ(ui.Finished[0].Status, writable ? FS_OK : FS_FAILED);
    EXPECT_EQ(ui.Messages.size(), writable ? 1u : 0u);
    EXPECT_EQ(registry_ops::KeyExists(service + u"\\Enum"), !writable);
    EXPECT_FALSE(root.Exists("c/evil.sys"));
  }
}

}  // namespace
