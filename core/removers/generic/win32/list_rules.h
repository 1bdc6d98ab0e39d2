// The rules of the result list's commands that need no window: the names
// the file commands give, which rows they act on, and the saved log's text.
// The dialog reads the list and calls the file system; these decide.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win32/gui_tasks.h"

// A row's path is read into a buffer of this many characters and its zero:
// a text that fills it may have been cut, and is never acted on.
inline constexpr size_t kRowPathChars = 258;
// A row's status word is read into this many characters (it names what
// the list's commands did, a copy's free name among them).
inline constexpr size_t kRowWordChars = 1024;
// The copy folder's room (its zero included), as the copy dialog's edit box.
inline constexpr size_t kCopyFolderChars = 260;
// Highest length of a target path the file commands build (MAX_PATH - 1).
inline constexpr size_t kTargetPathChars = 259;

// True when a row's path of this length is whole (not cut by the read).
constexpr bool RowPathWhole(size_t length) { return length > 0 && length < kRowPathChars; }

// The copy target: the folder (a '\' added when it ends in neither '\' nor
// '/') and the path's file-name part. With changeExtension the name's
// extension (taken from the file-name part only) gets ".virus" in front, a
// three-letter one losing its last letter: a.exe -> a.virus.ex, a.html ->
// a.virus.html, readme -> readme.virus. False when the row's path was cut,
// has no file name, or the target would not fit.
bool CopyTargetPath(std::u16string_view folder, std::u16string_view path, bool changeExtension,
                    std::u16string* target);

// A copy's free name when the batch has written a file of its target's name
// already: the target with " (n)" put before the first '.' of its file-name
// part (at its end when it has none): a.virus.ex -> a (2).virus.ex, readme
// -> readme (2). False when it would not fit.
bool NumberedCopyTarget(std::u16string_view target, unsigned n, std::u16string* out);

// The rename target: the path with its extension (file-name part only)
// replaced by "vir", or ".vir" added when it has none. False when the row's
// path was cut or the target would not fit.
bool RenameTargetPath(std::u16string_view path, std::u16string* target);

// Why a file command may not run.
enum class TListOperationCheck {
  Go,
  WorkerRunning,   // "Please, wait until remover finishes scanning."
  NothingSelected  // "No file(s) selected.\nPlease, select one or more files and repeat"
};
// firstSelected: the first selected row (-1: none); rowCount: the rows of
// the list, the last of them the run's final line.
TListOperationCheck CheckListOperation(bool workerRunning, int firstSelected, int rowCount);

// A list row's item data: the verdict the run gave its file (an FS_*
// status, in the low 16 bits) and what the list's commands did to the file
// since (the bits above). A copy, rename or delete never replaces the
// verdict: "Select files" and the highlight still find the row by it, and
// the summary counters follow it.
inline constexpr int32_t kRowRenamed = 0x10000;  // its path no longer names the file
inline constexpr int32_t kRowDeleted = 0x20000;  // the file is gone
// The verdict of a row's item data (FS_NONE for the final line).
int32_t RowVerdict(int32_t data);

// True when a selected row takes a file command: a file's row (not the
// final line, nor anything after it, nor a line about the run) whose file
// was not renamed or deleted (by the run or by the list).
bool RowTakesFileCommand(int row, int rowCount, int32_t data);

// The rows "Select files" adds to the selection: those whose verdict is
// exactly this status and whose file is still where the row says (rows
// already selected stay so).
std::vector<int> RowsWithStatus(const std::vector<int32_t>& rowData, int32_t status);

// What a file command did to one row's file.
enum class TRowAct {
  Copied,         // detail: the copy's name when it took a free name, else empty
  CopiedOver,     // the copy replaced a file of that name in the folder
  NotCopied,
  Renamed,        // detail: the new name
  NotRenamed,
  Deleted,
  NotDeleted,
};
struct TRowActResult {
  int32_t Data;         // the row's item data now
  std::u16string Word;  // its status column now
  TCounterSteps Steps;  // the summary counters' steps
};
// The row after a command: its verdict's word stays first and each act is
// added after it ("Infected; copied as a (2).virus.ex; deleted"), an act
// said once however often it repeats last. Deleting the file of an infected
// row moves its count from cleaned or not cleaned to deleted (a file the
// run found clean, or could not judge, is no infected file: no counter
// moves), so cleaned + deleted + not cleaned stays the infected count.
TRowActResult ApplyRowAct(int32_t data, std::u16string_view word, TRowAct act, std::u16string_view detail = {});

// The local time the log is stamped with.
struct TLogDate {
  unsigned Day, Month, Year, Hour, Minute;
};
struct TLogRow {
  std::u16string_view Text;    // column 0
  std::u16string_view Status;  // column 1 (empty on the final line)
};
// The saved log's bytes: a header with the family's name and the date, then
// one "path; status" line per row, lines ended by CR LF, text in UTF-8.
// Both columns are kept to 258 characters (column 1 may name the copy a
// file went to).
std::string LogText(std::u16string_view virusName, const TLogDate& date, const std::vector<TLogRow>& rows);
