// The Win32 program's task records and summary counters, kept apart from the
// window code so the same rules serve the dialog and its tests.
//
// The work routine reaches the dialog through TGuiFrontEnd: each task's file
// line and each status change travel to the dialog (by synchronous window
// messages in the program), and the dialog turns a status change into a list
// row and counter steps with PlanStatusChange.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "remover/framework/front_end.h"

// One bit per summary counter (the dialog's numbers under the list).
enum : uint32_t {
  COUNT_SCANNED = 1u << 0,
  COUNT_CLEAN = 1u << 1,
  COUNT_INFECTED = 1u << 2,
  COUNT_CLEANED = 1u << 3,
  COUNT_DELETED = 1u << 4,
  COUNT_NOT_CLEANED = 1u << 5,
};
inline constexpr int SUMMARY_COUNTERS = 6;
// The counters' places in that order.
inline constexpr int COUNTER_SCANNED = 0;
inline constexpr int COUNTER_CLEAN = 1;
inline constexpr int COUNTER_INFECTED = 2;
inline constexpr int COUNTER_CLEANED = 3;
inline constexpr int COUNTER_DELETED = 4;
inline constexpr int COUNTER_NOT_CLEANED = 5;

// What the dialog does with a record whose status just changed.
struct TStatusChange {
  bool Show = false;      // the status is one the list shows (0 to 14)
  bool AddRow = false;    // the record has no row yet: a row is added
  uint32_t Counters = 0;  // COUNT_* bits to step by one
};

// Plans a status change of the record (its Status already set) and updates
// its Shown flag. A record listed for the first time keeps Row -1 until the
// caller stores the new row.
TStatusChange PlanStatusChange(TTaskRecord* record);

// The file line of a task: the text after its last '\' (all of it without).
std::u16string FileLineText(std::u16string_view taskText);
// The folder line that goes with it: the text up to and with its last '\'
// (empty without), so the two lines together read the task's text.
std::u16string FolderLineText(std::u16string_view taskText);

// The line that ends a run, in the folder and file lines and the list: a
// run that ended early on an error or left a file infected again is not
// called complete, and one whose
// targets were not scanned (notScanned, from the run) says so.
std::u16string FinalRunLine(bool userStopped, bool runFailed, std::u16string_view notScanned = {});

// The summary counters' steps (+1 or -1 each, in COUNT_* order), as a list
// command moves a row's count (list_rules.h, ApplyRowAct).
struct TCounterSteps {
  int Steps[SUMMARY_COUNTERS] = {};
};

// The task flow of the dialog's front end: records are made and freed here,
// the window side only shows them.
class TGuiFrontEnd : public TFrontEnd {
 public:
  TTaskRecord* BeginTask(const char16_t* format, const char16_t* argument, int32_t status,
                         bool finish) override;
  TTaskRecord* UpdateTask(TTaskRecord* task, int32_t status, bool finish) override;
  // The folder the walk enters, shown until a task of another folder begins.
  void ShowFolder(const char16_t* text) final;

 protected:
  // The dialog shows the folder line and empties the file line.
  virtual void ShowFolderLine(const std::u16string& text) = 0;
  // The dialog shows the task's file line (the record's row becomes -1).
  // The folder line already shows the task's folder: the file shown is
  // always one of the folder shown, also after a walk came back from a
  // sub-folder, and for a file named as a target.
  virtual void ShowTaskFile(TTaskRecord* task) = 0;
  // The dialog shows the record's new status (list row and counters).
  virtual void ShowTaskStatus(TTaskRecord* task) = 0;

 private:
  std::u16string Folder;  // what the folder line shows
};

