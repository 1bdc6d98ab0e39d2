/*
 * Holds the decisions behind the list's commands: which rows a command may take, what a copy or a
 * renamed file is called, how a row changes after an act, and how the log reads. The functions
 * work on the values they are given and return the outcome; the caller touches the files, the list
 * and the counters. A row's data carries the scan's verdict in its low 16 bits and marks for a
 * rename or deletion beside it. ApplyRowAct sets those marks, and the row tests read them, so a
 * file that is gone is not taken again.
 */
#include "win32/list_rules.h"

#include <cstdio>

#include "platform/host_names.h"
#include "remover/framework/descriptor.h"

namespace {

// Where the file-name part of a path starts (after its last '\' or '/').
size_t NameStart(std::u16string_view path) {
  const size_t slash = path.find_last_of(u"\\/");
  // Without a separator the whole path is the name; a path ending in one gives its own size, which
  // the callers refuse as an empty name.
  return slash == std::u16string_view::npos ? 0 : slash + 1;
}

// Where the extension of the file-name part starts (its last '.'), or the
// path's end when the name has none.
size_t ExtensionStart(std::u16string_view path) {
  const size_t name = NameStart(path);
  const size_t dot = path.find_last_of(u'.');
  // A dot in a folder's name doesn't count: in "C:\a.b\run" the last dot is at 4 but the name
  // starts at 7, so the result is 10, the path's end.
  return dot == std::u16string_view::npos || dot < name ? path.size() : dot;
}

void AppendUtf8(std::string* out, std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // A surrogate pair becomes one code point before encoding: D83D DE00 gives 0x10000 + 0xF400
      // + 0x200 = 0x1F600, written as F0 9F 98 80.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate
    }
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (c >> 6)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (c >> 12)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (c >> 18)));
      out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
}

}  // namespace

// On failure the target stays empty, because the name is built aside and moved in only after the
// length test.
bool CopyTargetPath(std::u16string_view folder, std::u16string_view path, bool changeExtension,
                    std::u16string* target) {
  target->clear();
  if (!RowPathWhole(path.size()) || folder.empty()) return false;
  const std::u16string_view name = path.substr(NameStart(path));
  if (name.empty()) return false;
  std::u16string out(folder);
  if (out.back() != u'\\' && out.back() != u'/') out.push_back(u'\\');
  if (changeExtension) {
    const size_t dot = ExtensionStart(name);
    const std::u16string_view extension = name.substr(dot);
    out.append(name.substr(0, dot));
    out.append(u".virus");
    out.append(extension);
    // The size includes the dot, so a three-letter extension loses its last letter: "run.exe"
    // becomes "run.virus.ex", while "page.html" becomes "page.virus.html" and "run" becomes
    // "run.virus".
    if (extension.size() == 4) out.pop_back();
  } else {
    out.append(name);
  }
  if (out.size() > kTargetPathChars) return false;
  *target = std::move(out);
  return true;
}

bool NumberedCopyTarget(std::u16string_view target, unsigned n, std::u16string* out) {
  out->clear();
  const size_t name = NameStart(target);
  // The first dot of the name is taken here, not the last, so the number goes before an inserted
  // ".virus": "run.virus.ex" with 2 becomes "run (2).virus.ex".
  size_t dot = target.find(u'.', name);
  if (dot == std::u16string_view::npos) dot = target.size();
  std::u16string numbered(target.substr(0, dot));
  numbered += u" (";
  for (char c : std::to_string(n)) numbered += static_cast<char16_t>(c);
  numbered += u')';
  numbered.append(target.substr(dot));
  if (numbered.size() > kTargetPathChars) return false;
  *out = std::move(numbered);
  return true;
}

bool RenameTargetPath(std::u16string_view path, std::u16string* target) {
  target->clear();
  if (!RowPathWhole(path.size()) || NameStart(path) == path.size()) return false;
  // The extension is replaced, not kept: "run.exe" and "run.dll" in one folder both map to
  // "run.vir", and MoveFileW refuses the second while the first is there.
  std::u16string out(path.substr(0, ExtensionStart(path)));
  out.append(u".vir");
  if (out.size() > kTargetPathChars) return false;
  *target = std::move(out);
  return true;
}

TListOperationCheck CheckListOperation(bool workerRunning, int firstSelected, int rowCount) {
  if (workerRunning) return TListOperationCheck::WorkerRunning;
  // The list's last row is never a file to operate on: with 5 rows, 0 to 3 pass and 4 counts as no
  // selection.
  if (firstSelected < 0 || firstSelected >= rowCount - 1) return TListOperationCheck::NothingSelected;
  return TListOperationCheck::Go;
}

// The cast to 16 bits restores the sign, so a negative status is still recognised with marks set
// above it: 0x1FFFF gives -1.
int32_t RowVerdict(int32_t data) { return static_cast<int16_t>(static_cast<uint32_t>(data) & 0xFFFF); }

namespace {

bool FileStillListed(int32_t data) {
  const int32_t verdict = RowVerdict(data);
  // The verdict is tested too, since the run itself may have renamed or deleted the file without
  // setting a mark.
  return !(data & (kRowRenamed | kRowDeleted)) && verdict != FS_RENAMED && verdict != FS_DELETED;
}

bool CountsNotCleaned(int32_t verdict) {
  return verdict == FS_INFECTED || verdict == FS_INFECTED_CANT_CLEAN || verdict == FS_CANT_CLEAN;
}

}  // namespace

// CheckListOperation sees only the first selected row, so each later one, the last row included,
// has to pass here.
bool RowTakesFileCommand(int row, int rowCount, int32_t data) {
  // A row without a file's status is a line about the run, not a file.
  return row >= 0 && row < rowCount - 1 && RowVerdict(data) != FS_NONE && FileStillListed(data);
}

std::vector<int> RowsWithStatus(const std::vector<int32_t>& rowData, int32_t status) {
  std::vector<int> rows;
  for (size_t i = 0; i < rowData.size(); ++i) {
    if (RowVerdict(rowData[i]) == status && FileStillListed(rowData[i])) rows.push_back(static_cast<int>(i));
  }
  return rows;
}

TRowActResult ApplyRowAct(int32_t data, std::u16string_view word, TRowAct act, std::u16string_view detail) {
  TRowActResult result{data, {}, {}};
  const int32_t verdict = RowVerdict(data);
  const std::u16string_view verdictWord = FileStatusWord(verdict);
  // The word so far, when it is this verdict's (with what was done since);
  // anything else starts again from the verdict.
  const bool ours = word.substr(0, verdictWord.size()) == verdictWord &&
                    (word.size() == verdictWord.size() || word.substr(verdictWord.size(), 2) == u"; ");
  result.Word = ours ? std::u16string(word) : std::u16string(verdictWord);
  std::u16string said;
  switch (act) {
    case TRowAct::Copied:
      said = detail.empty() ? u"copied" : u"copied as " + std::u16string(detail);
      break;
    case TRowAct::CopiedOver:
      said = u"copied over an existing file";
      break;
    case TRowAct::NotCopied:
      said = u"not copied";
      break;
    case TRowAct::Renamed:
      said = u"renamed to " + std::u16string(detail);
      result.Data |= kRowRenamed;
      break;
    case TRowAct::NotRenamed:
      said = u"not renamed";
      break;
    case TRowAct::Deleted:
      said = u"deleted";
      result.Data |= kRowDeleted;
      // Deleting moves the row's count from the counter it was in to the deleted one, keeping
      // their sum; the infected counter is not stepped, and other verdicts move nothing.
      if (verdict == FS_CLEANED) {
        result.Steps.Steps[COUNTER_CLEANED] = -1;
        result.Steps.Steps[COUNTER_DELETED] = 1;
      } else if (CountsNotCleaned(verdict)) {
        result.Steps.Steps[COUNTER_NOT_CLEANED] = -1;
        result.Steps.Steps[COUNTER_DELETED] = 1;
      }
      break;
    case TRowAct::NotDeleted:
      said = u"not deleted";
      break;
  }
  const std::u16string tail = u"; " + said;
  // An act repeated straight away is not added twice: a word already ending in "; not deleted"
  // stays as it is after another failed try.
  if (result.Word.size() < tail.size() || result.Word.compare(result.Word.size() - tail.size(), tail.size(), tail) != 0)
    result.Word += tail;
  return result;
}

std::string LogText(std::u16string_view virusName, const TLogDate& date, const std::vector<TLogRow>& rows) {
  std::string out = "============ Remover for ";
  AppendUtf8(&out, virusName);
  out += " ===============\r\n";
  char line[64];
  // The remainders cap each field's width, so the line is 24 characters whatever the date holds
  // and fits the buffer.
  std::snprintf(line, sizeof line, "Date: %02u.%02u.%04u %02u:%02u\r\n", date.Day % 100, date.Month % 100,
                date.Year % 10000, date.Hour % 100, date.Minute % 100);
  out += line;
  for (const TLogRow& row : rows) {
    // A name may hold C1 controls (U+0085 ends a line for some readers):
    // the log shows them escaped, as the boot-time program's output does.
    AppendUtf8(&out, PlatformShownText(row.Text.substr(0, kRowPathChars)));
    out += "; ";
    AppendUtf8(&out, PlatformShownText(row.Status.substr(0, kRowPathChars)));
    out += "\r\n";
  }
  return out;
}
