/*
 * Routes the framework's user-facing calls through one file-wide pointer to whichever front end is
 * installed. Each call copes with an empty pointer on its own, so callers need no check. BeginTask
 * and UpdateTask hand the status to NoteRunStatus before looking at the pointer, so it is noted
 * even when nothing is shown. The formatting helpers at the end don't use the pointer.
 */
#include "remover/framework/front_end.h"

#include <vector>

#include "remover/framework/descriptor.h"
#include "remover/framework/run_outcome.h"
#include "runtime/formatter.h"

namespace {
TFrontEnd* CurrentFrontEnd = nullptr;
}

// The pointer is borrowed, not owned: nothing here deletes it, so a front end must be uninstalled
// before it is destroyed. Putting the returned one back restores the earlier state.
TFrontEnd* SetFrontEnd(TFrontEnd* frontEnd) {
  TFrontEnd* previous = CurrentFrontEnd;
  CurrentFrontEnd = frontEnd;
  return previous;
}

bool ShouldStop() { return CurrentFrontEnd && CurrentFrontEnd->ShouldStop(); }

void SetTitle(const char16_t* format, ...) {
  if (!CurrentFrontEnd) return;
  va_list args;
  va_start(args, format);
  CurrentFrontEnd->SetTitleV(format, args);
  va_end(args);
}

void ShowFolder(const char16_t* text) {
  if (CurrentFrontEnd) CurrentFrontEnd->ShowFolder(text);
}

TTaskRecord* BeginTask(const char16_t* format, const char16_t* argument, int32_t status,
                       bool finish) {
  NoteRunStatus(status);
  return CurrentFrontEnd ? CurrentFrontEnd->BeginTask(format, argument, status, finish) : nullptr;
}

TTaskRecord* UpdateTask(TTaskRecord* task, int32_t status, bool finish) {
  NoteRunStatus(status);
  // With no front end, a finishing update frees the record and gives null, while any other gives
  // the same record back. Callers must therefore keep the result in place of their old pointer.
  if (!CurrentFrontEnd) {
    if (finish) ReleaseTask(task);
    return finish ? nullptr : task;
  }
  return CurrentFrontEnd->UpdateTask(task, status, finish);
}

bool AskYesNo(const char16_t* question, const char16_t* checkBoxText, bool* checkBoxAnswer) {
  return CurrentFrontEnd && CurrentFrontEnd->AskYesNo(question, checkBoxText, checkBoxAnswer);
}

void ShowMessage(const char16_t* format, ...) {
  if (!CurrentFrontEnd) return;
  va_list args;
  va_start(args, format);
  CurrentFrontEnd->ShowMessageV(format, args);
  va_end(args);
}

void ShowErrorMessage(const char16_t* format, ...) {
  if (!CurrentFrontEnd) return;
  va_list args;
  va_start(args, format);
  CurrentFrontEnd->ShowErrorV(format, args);
  va_end(args);
}

void ShowNote(const char16_t* text, int32_t status) {
  TTaskRecord* task = BeginTask(u"%s", text, FS_NONE, false);
  // Set while the task is still unfinished: the finishing update below may free the record.
  if (task) task->Note = true;
  UpdateTask(task, status, true);
}

void ReleaseTask(TTaskRecord* task) {
  if (task && task->Magic == TASK_RECORD_MAGIC) {
    task->Magic = 0;
    delete task;
  }
}

namespace {

std::u16string FormatOne(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  // A va_list can be walked only once, so the measuring pass gets its own copy.
  va_list measure;
  va_copy(measure, args);
  char16_t probe[1];
  const int n = _vsnwprintf(probe, 1, format, measure);
  va_end(measure);
  std::u16string text;
  if (n > 0) {
    // For n = 5 the buffer has 6 characters, and the text takes the first 5, without the
    // terminating zero.
    std::vector<char16_t> buffer(static_cast<size_t>(n) + 1);
    _vsnwprintf(buffer.data(), buffer.size(), format, args);
    text.assign(buffer.data(), static_cast<size_t>(n));
  }
  va_end(args);
  return text;
}

}  // namespace

std::u16string TaskLineText(const std::u16string& text, const std::u16string& reason) {
  return reason.empty() ? text : text + u" (" + reason + u")";
}

std::u16string FormatTaskText(const char16_t* format, const char16_t* argument) {
  if (!format) return std::u16string();
  if (!argument) return std::u16string(format);
  return FormatOne(format, argument);
}
