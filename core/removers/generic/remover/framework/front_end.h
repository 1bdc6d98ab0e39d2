// The roles through which the remover framework talks to the user. The boot
// console and the Win32 dialog each implement TFrontEnd; the framework and the
// families call the free routines below, which reach the installed front end
// (none installed: nothing is shown, no stop is asked, questions answer No).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

inline constexpr uint32_t TASK_RECORD_MAGIC = 0x5441534B;

// One line of work shown to the user, owned by whoever holds the pointer
// until it is finished.
struct TTaskRecord {
  uint32_t Magic = TASK_RECORD_MAGIC;
  int32_t Status = -1;  // TFileStatus last applied, -1 for none
  int32_t Row = 0;      // Win32 list row (-1 not listed); 0 in the console
  uint32_t Shown = 0;   // console: a final status was printed; Win32: counted
  std::u16string Text;  // the task's line, already formatted
  // A line about a file rather than a file of its own (an interrupted
  // repair settled, a file's other names): shown like any line, never
  // counted in the Win32 summary, whose counters count files.
  bool Note = false;
  // Why the file could not be opened or cleaned, in a few words: the
  // console shows it in brackets after the text, the log too; the text
  // stays the path (the Win32 list acts on its rows' paths).
  std::u16string Reason;
};

// A task's text as the console and the log show it: with its reason, when
// it has one, in brackets after it.
std::u16string TaskLineText(const std::u16string& text, const std::u16string& reason);

class TFrontEnd {
 public:
  virtual ~TFrontEnd() = default;
  virtual bool ShouldStop() = 0;
  virtual void SetTitleV(const char16_t* format, va_list args) = 0;
  virtual void ShowFolder(const char16_t* text) = 0;
  // The record's text is format with its one argument substituted; callers
  // pass untrusted names only as the argument, never as the format.
  virtual TTaskRecord* BeginTask(const char16_t* format, const char16_t* argument,
                                 int32_t status, bool finish) = 0;
  virtual TTaskRecord* UpdateTask(TTaskRecord* task, int32_t status, bool finish) = 0;
  virtual bool AskYesNo(const char16_t* question, const char16_t* checkBoxText,
                        bool* checkBoxAnswer) = 0;
  virtual void ShowMessageV(const char16_t* format, va_list args) = 0;
  // A failure told to the user: where messages have kinds (the Win32
  // dialog's boxes) an error, elsewhere a message like any other.
  virtual void ShowErrorV(const char16_t* format, va_list args) { ShowMessageV(format, args); }
};

// Installs the front end the roles reach (null: none); returns the previous.
TFrontEnd* SetFrontEnd(TFrontEnd* frontEnd);

bool ShouldStop();
void SetTitle(const char16_t* format, ...);
void ShowFolder(const char16_t* text);
TTaskRecord* BeginTask(const char16_t* format, const char16_t* argument, int32_t status,
                       bool finish);
TTaskRecord* UpdateTask(TTaskRecord* task, int32_t status, bool finish);
bool AskYesNo(const char16_t* question, const char16_t* checkBoxText, bool* checkBoxAnswer);
void ShowMessage(const char16_t* format, ...);
void ShowErrorMessage(const char16_t* format, ...);
// A finished line about a file (see TTaskRecord::Note) with its status.
void ShowNote(const char16_t* text, int32_t status);

// Frees a record that will not be finished through UpdateTask.
void ReleaseTask(TTaskRecord* task);

// A task's text: format with its one argument put in, measured first so no
// path is ever cut; without an argument the format is taken as it stands,
// never read as a format.
std::u16string FormatTaskText(const char16_t* format, const char16_t* argument);
