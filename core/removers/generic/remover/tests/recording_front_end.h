// A front end that records what the framework shows, for tests.
#pragma once

#include <string>
#include <vector>

#include "remover/framework/descriptor.h"
#include "remover/framework/front_end.h"

struct TRecordedLine {
  std::u16string Text;
  int32_t Status;  // final status shown, -1 none
};

class TRecordingFrontEnd : public TFrontEnd {
 public:
  TRecordingFrontEnd() { Previous = SetFrontEnd(this); }
  ~TRecordingFrontEnd() override { SetFrontEnd(Previous); }

  bool ShouldStop() override { return StopAfterPolls >= 0 && Polls++ >= StopAfterPolls; }
  void SetTitleV(const char16_t* format, va_list) override { Titles.push_back(format); }
  void ShowFolder(const char16_t* text) override { Folders.push_back(text); }
  TTaskRecord* BeginTask(const char16_t* format, const char16_t* argument, int32_t status,
                         bool finish) override {
    auto* task = new TTaskRecord;
    // The framework passes every name as the argument of a plain "%s".
    const std::u16string f = format;
    task->Text = f == u"%s" ? std::u16string(argument ? argument : u"") : f;
    if (f != u"%s" && f.find(u'%') != std::u16string::npos) FormatMisuse = true;
    ++Begun;
    return UpdateTask(task, status, finish);
  }
  TTaskRecord* UpdateTask(TTaskRecord* task, int32_t status, bool finish) override {
    if (!task || task->Magic != TASK_RECORD_MAGIC) return task;
    if (status != task->Status) {
      task->Status = status;
      Updates.push_back({task->Text, status});
    }
    if (!finish) return task;
    Finished.push_back({task->Text, task->Status});
    ReleaseTask(task);
    return nullptr;
  }
  bool AskYesNo(const char16_t*, const char16_t*, bool*) override { return YesAnswer; }
  void ShowMessageV(const char16_t* format, va_list) override { Messages.push_back(format); }
  // An error is a message too, and is recorded as an error besides.
  void ShowErrorV(const char16_t* format, va_list) override {
    Messages.push_back(format);
    Errors.push_back(format);
  }

  // Final lines with a status word shown (statuses 2-7 and 12).
  std::vector<TRecordedLine> FinalLines() const {
    std::vector<TRecordedLine> out;
    for (const TRecordedLine& l : Finished)
      if ((l.Status >= 2 && l.Status <= 7) || l.Status == 12) out.push_back(l);
    return out;
  }

  bool YesAnswer = false;  // every question's answer
  int StopAfterPolls = -1;
  int Polls = 0;
  int Begun = 0;
  bool FormatMisuse = false;
  std::vector<std::u16string> Titles, Folders, Messages, Errors;
  std::vector<TRecordedLine> Updates, Finished;

 private:
  TFrontEnd* Previous = nullptr;
};
