#include "remover/front_end.h"

#include "remover/run_outcome.h"

namespace {
TFrontEnd* CurrentFrontEnd = nullptr;
}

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

void ReleaseTask(TTaskRecord* task) {
  if (task && task->Magic == TASK_RECORD_MAGIC) {
    task->Magic = 0;
    delete task;
  }
}
