#include "remover/boot/console_ui.h"

#include <cstdarg>
#include <new>
#include <vector>

#include "platform/nt_console.h"
#include "platform/stop_signals.h"
#include "remover/framework/descriptor.h"
#include "remover/boot/keyboard.h"
#include "remover/framework/run_outcome.h"
#include "remover/boot/status_line.h"
#include "runtime/formatter.h"

namespace {

constexpr uint8_t KEY_ESC = 27;
constexpr size_t TITLE_CHARS = 260;

std::u16string FormatV(size_t capacity, const char16_t* format, va_list args) {
  std::vector<char16_t> buffer(capacity);
  int n = _vsnwprintf(buffer.data(), capacity, format, args);
  if (n < 0) return std::u16string();
  size_t kept = static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : capacity - 1;
  return std::u16string(buffer.data(), kept);
}

// "Failed" is shown too: a step of a boot script that failed must not look
// as if it had worked.
bool IsFinalConsoleStatus(int32_t status) {
  return (status >= FS_CANT_OPEN && status <= FS_CLEANED) || status == FS_DELETED ||
         status == FS_FAILED;
}

}  // namespace

void ConsoleUi::PrintText(std::u16string_view text) {
  // A counted string holds at most 32,767 characters.
  while (!text.empty()) {
    size_t n = text.size() < 32767 ? text.size() : 32767;
    UNICODE_STRING s;
    s.Buffer = const_cast<char16_t*>(text.data());
    s.Length = static_cast<USHORT>(n * 2);
    s.MaximumLength = s.Length;
    // Output nobody can read (a full disk, a closed terminal) ends the run:
    // going on would repair files with no word of it anywhere.
    if (!NT_SUCCESS(NtDisplayString(&s))) {
      NoteRunOutputFailed();
      return;
    }
    text.remove_prefix(n);
  }
}

void ConsoleUi::PrintStatusLine(std::u16string_view text, const char16_t* word, bool final) {
  const std::u16string_view w = word ? std::u16string_view(word) : std::u16string_view();
  if (!LineModeOn) {
    PrintText(BuildStatusLine(text, w, word != nullptr, final));
  } else if (final) {
    PrintText(BuildWholeStatusLine(text, w, word != nullptr));
  }
}

bool ConsoleUi::ShouldStop() {
  if (StopFlag || LastRunOutcome().OutputFailed) return true;
  // Ctrl-C, a service stop or a closed terminal asks as Esc does.
  if (PlatformStopSignalled()) {
    StopFlag = true;
    return true;
  }
  while (KeyboardHit()) {
    if (ReadKey() == KEY_ESC) {
      StopFlag = true;
      return true;
    }
  }
  return false;
}

void ConsoleUi::SetTitleV(const char16_t* format, va_list args) {
  std::u16string title = FormatV(TITLE_CHARS, format, args);
  PrintText(title);
  PrintText(u"\n\n");
}

void ConsoleUi::ShowFolder(const char16_t* text) { PrintStatusLine(text ? text : u"", nullptr, false); }

TTaskRecord* ConsoleUi::BeginTask(const char16_t* format, const char16_t* argument, int32_t status,
                                  bool finish) {
  auto* task = new (std::nothrow) TTaskRecord;
  if (!task) return nullptr;
  task->Row = 0;
  task->Text = FormatTaskText(format, argument);
  PrintStatusLine(task->Text, nullptr, false);
  return UpdateTask(task, status, finish);
}

TTaskRecord* ConsoleUi::UpdateTask(TTaskRecord* task, int32_t status, bool finish) {
  if (!task || task->Magic != TASK_RECORD_MAGIC) return task;
  if (status != task->Status) {
    task->Status = status;
    if (status == FS_OK || status == FS_SCANNING) {
      if (!task->Shown) PrintStatusLine(task->Text, FileStatusWord(status), finish);
    } else if (IsFinalConsoleStatus(status)) {
      PrintStatusLine(TaskLineText(task->Text, task->Reason), FileStatusWord(status), finish);
      task->Shown = 1;
    }
  }
  if (finish) {
    ReleaseTask(task);
    return nullptr;
  }
  return task;
}

bool ConsoleUi::AskYesNo(const char16_t* question, const char16_t*, bool*) {
  while (KeyboardHit()) ReadKey();
  PrintText(question ? question : u"");
  PrintText(u"\n(Y)es, (N)o:");
  for (;;) {
    uint8_t key = ReadKey();
    if (key == 'y' || key == 'Y') {
      PrintText(u"Yes\n");
      return true;
    }
    // No keyboard, or its input has ended: no answer can ever come, so the
    // question takes the safe answer instead of asking forever.
    if (key == 'n' || key == 'N' || key == 255) {
      PrintText(u"No\n");
      return false;
    }
    PrintText(u"Please, press Y (yes) or N (no)\n");
    PrintText(u"\n");
  }
}

void ConsoleUi::ShowMessageV(const char16_t* format, va_list args) {
  PrintConsoleV(format, args);
  PrintText(u"\n");
}
