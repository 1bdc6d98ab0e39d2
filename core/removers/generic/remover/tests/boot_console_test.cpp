// The boot console over a keyboard fed through a pipe and a captured screen.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/keyboard_device.h"
#include "platform/nt_console.h"
#include "remover/boot/console_ui.h"
#include "remover/framework/descriptor.h"
#include "remover/boot/keyboard.h"

namespace {

// Keeps the low byte of each 16-bit unit, which is exact for the ASCII text these tests expect but
// would garble a wider character.
std::string Narrow(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) out.push_back(static_cast<char>(c));
  return out;
}

// Keyboard input from a pipe (the write end stays open until CloseInput) and
// everything displayed collected as text.
class BootConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(Pipe), 0);
    PlatformSetKeyboardInput(Pipe[0]);
    // The sink holds the fixture's pointer, so TearDown has to remove it before the fixture is
    // destroyed.
    PlatformSetDisplaySink([this](std::u16string_view text) {
      Screen += Narrow(text);
      // Answers typed when the question shows (keys waiting before it are
      // discarded by the question).
      if (!Answer.empty() && Screen.size() >= 12 &&
          Screen.compare(Screen.size() - 12, 12, "(Y)es, (N)o:") == 0) {
        // Typing from inside the sink puts the keys in the pipe after the question has dropped
        // what was waiting and before it reads, so no second thread is needed. The 12 above is the
        // length of "(Y)es, (N)o:"; the size test before it keeps the subtraction from wrapping on
        // a shorter screen.
        Type(Answer);
        // Each answer is typed once; a test that asks again must set Answer again.
        Answer.clear();
        if (CloseAfterAnswer) CloseInput();
      }
    });
    // Comes after the pipe is set as keyboard input, so that the keyboard opened here reads from
    // it.
    OpenKeyboards();
  }
  void TearDown() override {
    CloseKeyboards();
    PlatformSetDisplaySink(nullptr);
    PlatformSetKeyboardInput(0);
    CloseInput();
    close(Pipe[0]);
  }
  void Type(const std::string& keys) {
    ASSERT_EQ(write(Pipe[1], keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // May run twice, from a test and again from TearDown. The -1 stops a second close, which could
  // hit an unrelated descriptor that has been given the same number.
  void CloseInput() {
    if (Pipe[1] >= 0) close(Pipe[1]);
    Pipe[1] = -1;
  }
  int Pipe[2] = {-1, -1};
  std::string Screen;
  std::string Answer;
  bool CloseAfterAnswer = false;
};

TEST_F(BootConsole, KeysThroughTheDevice) {
  Type("aQ!\x1b\r");
  EXPECT_TRUE(KeyboardHit());
  std::string got;
  for (int i = 0; i < 5; ++i) got.push_back(static_cast<char>(ReadKey()));
  EXPECT_EQ(got, "aQ!\x1b\r");
  EXPECT_FALSE(KeyboardHit());
  EXPECT_FALSE(KeyboardInputEnded()) << "the pipe is still open";
  CloseInput();
  // The pipe is empty and its write end closed, so this read meets the end of input; 255 is the
  // value ReadKey gives for that.
  EXPECT_EQ(ReadKey(), 255) << "ended input gives no key and does not hang";
  EXPECT_TRUE(KeyboardInputEnded());
}

TEST_F(BootConsole, KeysQueuedBeforeTheEndAreStillRead) {
  Type("yn");
  CloseInput();
  EXPECT_EQ(ReadKey(), 'y');
  EXPECT_EQ(ReadKey(), 'n');
  EXPECT_EQ(ReadKey(), 255);
}

TEST_F(BootConsole, EscStopsForTheRestOfTheRun) {
  ConsoleUi ui;
  EXPECT_FALSE(ui.ShouldStop());
  Type("ab\x1b");
  // One call has to get past 'a' and 'b' to find Esc. By the second call the pipe is empty, so its
  // true can come only from the remembered stop.
  EXPECT_TRUE(ui.ShouldStop());
  EXPECT_TRUE(ui.ShouldStop()) << "the stop is sticky";
}

TEST_F(BootConsole, AskYesNoRepeatsUntilYOrN) {
  ConsoleUi ui;
  Type("n");  // waiting before the question: discarded
  // The 'x' is refused with the hint and the capital 'Y' is then accepted. Had the earlier 'n'
  // survived, the question would have returned false.
  Answer = "xY";
  EXPECT_TRUE(ui.AskYesNo(u"Go on?", nullptr, nullptr));
  EXPECT_EQ(Screen, "Go on?\n(Y)es, (N)o:Please, press Y (yes) or N (no)\n\nYes\n");
  Screen.clear();
  Answer = "n";
  EXPECT_FALSE(ui.AskYesNo(u"Again?", nullptr, nullptr));
  EXPECT_EQ(Screen, "Again?\n(Y)es, (N)o:No\n");
}

TEST_F(BootConsole, AskYesNoTakesTheSafeAnswerWhenInputEnds) {
  ConsoleUi ui;
  // After the refused 'q' there is no more input, so the question must settle on No instead of
  // asking for ever.
  Answer = "q";
  CloseAfterAnswer = true;
  EXPECT_FALSE(ui.AskYesNo(u"Delete?", nullptr, nullptr));
  EXPECT_EQ(Screen, "Delete?\n(Y)es, (N)o:Please, press Y (yes) or N (no)\n\nNo\n");
}

TEST_F(BootConsole, TaskLinesAndStatuses) {
  ConsoleUi ui;
  const std::string blank65(65, ' ');
  // A task that begins with a final status leaves no record, hence the null. The text is drawn
  // first with "\r", 4 characters and 65 blanks, then drawn again with the 10-character status
  // after 55 blanks.
  EXPECT_EQ(ui.BeginTask(u"%s", u"C:\\x", FS_CANT_OPEN, true), nullptr);
  EXPECT_EQ(Screen, "C:\\x" + blank65 + "\r" + "C:\\x" + std::string(69 - 4 - 10, ' ') + "Can't open\n");
  Screen.clear();

  // The -1 means no status yet, so a record comes back for later updates.
  TTaskRecord* task = ui.BeginTask(u"%s", u"C:\\100%s.exe", -1, false);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->Text, u"C:\\100%s.exe") << "a name is never read as a format";
  task = ui.UpdateTask(task, FS_INFECTED, false);
  task = ui.UpdateTask(task, FS_SCANNING, false);
  EXPECT_EQ(Screen.find("Scanning"), std::string::npos) << "after a final status, Scanning is not shown";
  Screen.clear();
  // The final update ends the record and returns null; the old pointer must not be used
  // afterwards.
  EXPECT_EQ(ui.UpdateTask(task, FS_CLEANED, true), nullptr);
  EXPECT_EQ(Screen, "C:\\100%s.exe" + std::string(69 - 12 - 7, ' ') + "Cleaned\n");
  Screen.clear();
  TTaskRecord bogus;
  bogus.Magic = 0;
  EXPECT_EQ(ui.UpdateTask(&bogus, FS_CLEANED, true), &bogus) << "a record without the magic is left alone";
  EXPECT_EQ(Screen, "");
}

// Output that is not a screen: a line that the next one would overwrite is
// left out, a final one is written once, without its padding.
TEST_F(BootConsole, LineModeWritesEachFinalLineOnce) {
  // Line mode is static, shared by every ConsoleUi. The destructor switches it off however the
  // test ends, so later tests get the screen layout again.
  struct TLineMode {
    TLineMode() { ConsoleUi::SetLineMode(true); }
    ~TLineMode() { ConsoleUi::SetLineMode(false); }
  } lineMode;
  ConsoleUi ui;
  ui.ShowFolder(u"C:\\dir\\");
  TTaskRecord* task = ui.BeginTask(u"%s", u"C:\\dir\\a.exe", -1, false);
  task = ui.UpdateTask(task, FS_SCANNING, false);
  EXPECT_EQ(ui.UpdateTask(task, FS_CLEANED, true), nullptr);
  // A task that ends with FS_NONE has nothing to report, so b.exe does not appear in the expected
  // text at all.
  EXPECT_EQ(ui.UpdateTask(ui.BeginTask(u"%s", u"C:\\dir\\b.exe", -1, false), FS_NONE, true), nullptr);
  ui.BeginTask(u"%s", u"C:\\gone", FS_CANT_OPEN, true);
  // A path longer than the screen's line comes out whole.
  const std::u16string longPath = u"C:\\" + std::u16string(120, u'd') + u"\\last.exe";
  // The path has 3 + 120 + 9 = 132 characters, far over 69, so it is followed by one blank and the
  // whole word instead of being cut.
  ui.BeginTask(u"%s", longPath.c_str(), FS_INFECTED, true);
  ConsoleUi::PrintStatusLine(u"Work complete", nullptr, true);
  EXPECT_EQ(Screen, "C:\\dir\\a.exe" + std::string(69 - 12 - 7, ' ') + "Cleaned\n" + "C:\\gone" +
                        std::string(69 - 7 - 10, ' ') + "Can't open\n" + Narrow(longPath) + " Infected\n" +
                        "Work complete\n");
}

TEST_F(BootConsole, TitleAndMessage) {
  ConsoleUi ui;
  SetFrontEnd(&ui);
  SetTitle(u"Purgix for %s", u"Win32/Virut");
  ShowMessage(u"Error code %u.", 5u);
  // The front end is a pointer to the local ui and has to be cleared before ui goes out of scope.
  SetFrontEnd(nullptr);
  EXPECT_EQ(Screen, "Purgix for Win32/Virut\n\nError code 5.\n");
}

TEST(BootKeyboard, EndlessInputWithoutKeysDoesNotHoldThePoll) {
  // /dev/zero is always readable and never ends, so a poll that read until the input ran dry would
  // not return.
  int zero = open("/dev/zero", O_RDONLY);
  ASSERT_GE(zero, 0);
  PlatformSetKeyboardInput(zero);
  OpenKeyboards();
  EXPECT_FALSE(KeyboardHit()) << "bytes no keyboard can type are dropped, a bounded amount per poll";
  EXPECT_FALSE(KeyboardInputEnded());
  CloseKeyboards();
  PlatformSetKeyboardInput(0);
  close(zero);
}

TEST(BootKeyboard, NoKeyboardAtAll) {
  PlatformSetKeyboardInput(-1);
  // With this wait mode a missing keyboard is not retried, so the call returns without the pauses
  // used at boot.
  OpenKeyboards(KEYBOARD_WAIT_UNLESS_MISSING);
  EXPECT_FALSE(KeyboardHit());
  EXPECT_EQ(ReadKey(), 255);
  EXPECT_TRUE(KeyboardInputEnded());
  CloseKeyboards();
  PlatformSetKeyboardInput(0);
}

// Keyboard 0 at boot is tried again on any failure, a pause between two
// tries, 20 tries at most; from a command line a keyboard that does not
// exist is not waited for.
TEST(BootKeyboard, FirstKeyboardTries) {
  // The two failures differ only on the command line: missing gives up after one try, busy is
  // retried as at boot.
  const NTSTATUS missing = STATUS_OBJECT_NAME_NOT_FOUND;
  const NTSTATUS busy = STATUS_SHARING_VIOLATION;
  struct Case {
    const char* Name;
    TFirstKeyboardWait Wait;
    NTSTATUS Failure;
    int OpensAt;  // the try that succeeds (0: none)
    int Tries;
    bool Opened;
  } const cases[] = {
      {"at boot, there at once", KEYBOARD_WAIT_AT_BOOT, missing, 1, 1, true},
      {"at boot, appears late", KEYBOARD_WAIT_AT_BOOT, missing, 7, 7, true},
      {"at boot, busy at first", KEYBOARD_WAIT_AT_BOOT, busy, 3, 3, true},
      {"at boot, appears on the last try", KEYBOARD_WAIT_AT_BOOT, missing, 20, 20, true},
      {"at boot, never there", KEYBOARD_WAIT_AT_BOOT, missing, 0, 20, false},
      {"command line, missing", KEYBOARD_WAIT_UNLESS_MISSING, missing, 5, 1, false},
      {"command line, busy at first", KEYBOARD_WAIT_UNLESS_MISSING, busy, 4, 4, true},
      {"command line, always busy", KEYBOARD_WAIT_UNLESS_MISSING, busy, 0, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    int tries = 0, pauses = 0;
    HANDLE device = nullptr;
    // The open attempt and the pause are passed in as callables, so the test counts them without a
    // real device or real waiting.
    const NTSTATUS s = OpenFirstKeyboard(
        c.Wait,
        [&](HANDLE* handle) {
          ++tries;
          EXPECT_EQ(pauses, tries - 1) << "a pause comes between two tries";
          // In the "command line, missing" case OpensAt is 5 but is not reached, because the first
          // failure already ends the tries.
          if (tries != c.OpensAt) return c.Failure;
          *handle = reinterpret_cast<HANDLE>(uintptr_t{0x40});
          return STATUS_SUCCESS;
        },
        [&] { ++pauses; }, &device);
    EXPECT_EQ(tries, c.Tries);
    // No pause follows the last try: 20 failed tries make 19 pauses.
    EXPECT_EQ(pauses, c.Tries - 1);
    EXPECT_EQ(NT_SUCCESS(s), c.Opened);
    EXPECT_EQ(device != nullptr, c.Opened);
  }
}

}  // namespace
