#include "win32/gui_tasks.h"

#include <new>
#include <utility>

#include "remover/framework/descriptor.h"

namespace {

// The record's Shown bits: the final status was counted (the list's flag),
// and the record was counted scanned.
constexpr uint32_t kShownFinal = 1;
constexpr uint32_t kShownScanned = 2;

}  // namespace

TStatusChange PlanStatusChange(TTaskRecord* record) {
  TStatusChange change;
  const int32_t status = record->Status;
  if (status < FS_OK || status > FS_NOT_FOUND) return change;
  change.Show = true;
  change.AddRow = record->Row == -1;
  const bool final = (record->Shown & kShownFinal) != 0;
  switch (status) {
    case FS_OK:
      if (!final) change.Counters = COUNT_CLEAN;
      break;
    case FS_SCANNING:
      if (!final && !(record->Shown & kShownScanned)) change.Counters = COUNT_SCANNED;
      break;
    case FS_CANT_OPEN:
    case FS_CORRUPT:
      record->Shown |= kShownFinal;
      break;
    case FS_INFECTED:
    case FS_INFECTED_CANT_CLEAN:
    case FS_CANT_CLEAN:
      change.Counters = COUNT_INFECTED | COUNT_NOT_CLEANED;
      record->Shown |= kShownFinal;
      break;
    case FS_CLEANED:
      change.Counters = COUNT_INFECTED | COUNT_CLEANED;
      record->Shown |= kShownFinal;
      break;
    case FS_DELETED:
      change.Counters = COUNT_INFECTED | COUNT_DELETED;
      record->Shown |= kShownFinal;
      break;
    default:
      break;
  }
  // A verdict on an object is a scan of it, whether or not its checker
  // said "Scanning" first (the live checks, the special repairs and some
  // families give the verdict at once): it is counted scanned once, so the
  // scanned count is never below the clean and infected ones.
  if (change.Counters & COUNT_SCANNED) {
    record->Shown |= kShownScanned;
  } else if ((change.Counters & (COUNT_CLEAN | COUNT_INFECTED)) && !(record->Shown & kShownScanned)) {
    change.Counters |= COUNT_SCANNED;
    record->Shown |= kShownScanned;
  }
  // A line about a file is no file of its own: the file is counted where
  // it is scanned.
  if (record->Note) change.Counters = 0;
  return change;
}

std::u16string FileLineText(std::u16string_view taskText) {
  const size_t slash = taskText.rfind(u'\\');
  return std::u16string(slash == std::u16string_view::npos ? taskText : taskText.substr(slash + 1));
}

std::u16string FolderLineText(std::u16string_view taskText) {
  const size_t slash = taskText.rfind(u'\\');
  return std::u16string(slash == std::u16string_view::npos ? std::u16string_view() : taskText.substr(0, slash + 1));
}

std::u16string FinalRunLine(bool userStopped, bool runFailed, std::u16string_view notScanned) {
  if (userStopped) return u"User stopped";
  if (!notScanned.empty()) return std::u16string(notScanned);
  return runFailed ? u"Work not complete" : u"Work complete";
}

TTaskRecord* TGuiFrontEnd::BeginTask(const char16_t* format, const char16_t* argument, int32_t status,
                                     bool finish) {
  auto* task = new (std::nothrow) TTaskRecord;
  if (!task) return nullptr;
  try {
    task->Text = FormatTaskText(format, argument);
  } catch (const std::bad_alloc&) {
    delete task;
    return nullptr;
  }
  task->Status = FS_NONE;
  task->Row = -1;
  task->Shown = 0;
  if (std::u16string folder = FolderLineText(task->Text); folder != Folder) {
    Folder = std::move(folder);
    ShowFolderLine(Folder);
  }
  ShowTaskFile(task);
  // A first status is applied like any later one, so a task that begins
  // final (a target that cannot be opened) gets its row, as on the boot
  // console.
  return UpdateTask(task, status, finish);
}

void TGuiFrontEnd::ShowFolder(const char16_t* text) {
  Folder = text ? text : u"";
  ShowFolderLine(Folder);
}

TTaskRecord* TGuiFrontEnd::UpdateTask(TTaskRecord* task, int32_t status, bool finish) {
  if (!task || task->Magic != TASK_RECORD_MAGIC) return task;
  if (status != task->Status) {
    task->Status = status;
    ShowTaskStatus(task);
  }
  if (finish) {
    ReleaseTask(task);
    return nullptr;
  }
  return task;
}
