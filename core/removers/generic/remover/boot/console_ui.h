// The boot screen's body of the front-end roles: text through
// NtDisplayString, keys through the keyboard class devices.
#pragma once

#include <string_view>

#include "platform/stop_signals.h"
#include "remover/framework/front_end.h"

class ConsoleUi : public TFrontEnd {
 public:
  bool ShouldStop() override;
  void SetTitleV(const char16_t* format, va_list args) override;
  void ShowFolder(const char16_t* text) override;
  TTaskRecord* BeginTask(const char16_t* format, const char16_t* argument, int32_t status,
                         bool finish) override;
  TTaskRecord* UpdateTask(TTaskRecord* task, int32_t status, bool finish) override;
  bool AskYesNo(const char16_t* question, const char16_t* checkBoxText,
                bool* checkBoxAnswer) override;
  void ShowMessageV(const char16_t* format, va_list args) override;

  // Prints a status line (69 columns, the word right-aligned, "\n" when
  // final, else "\r"; in line mode see below); the text is never read as a
  // format.
  static void PrintStatusLine(std::u16string_view text, const char16_t* word, bool final);
  // Prints text as it is.
  static void PrintText(std::u16string_view text);

  // Line mode, for output that is not a screen (a pipe or a file): status
  // lines that the next line would overwrite are left out, and each final
  // status line is written once and whole (path, notes and status word,
  // however long), without trailing blanks, ending in "\n".
  static void SetLineMode(bool on) { LineModeOn = on; }
  static bool LineMode() { return LineModeOn; }

  // Esc was read, or a stop signal arrived (also one that came after the
  // last poll: the user asked for a stop and is told it was made).
  bool StopRequested() const { return StopFlag || PlatformStopSignalled(); }

 private:
  static inline bool LineModeOn = false;
  bool StopFlag = false;
};
