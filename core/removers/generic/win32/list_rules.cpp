#include "win32/list_rules.h"

#include <cstdio>

namespace {

// Where the file-name part of a path starts (after its last '\' or '/').
size_t NameStart(std::u16string_view path) {
  const size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string_view::npos ? 0 : slash + 1;
}

// Where the extension of the file-name part starts (its last '.'), or the
// path's end when the name has none.
size_t ExtensionStart(std::u16string_view path) {
  const size_t name = NameStart(path);
  const size_t dot = path.find_last_of(u'.');
  return dot == std::u16string_view::npos || dot < name ? path.size() : dot;
}

void AppendUtf8(std::string* out, std::u16string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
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
  std::u16string out(path.substr(0, ExtensionStart(path)));
  out.append(u".vir");
  if (out.size() > kTargetPathChars) return false;
  *target = std::move(out);
  return true;
}

TListOperationCheck CheckListOperation(bool workerRunning, int firstSelected, int rowCount) {
  if (workerRunning) return TListOperationCheck::WorkerRunning;
  if (firstSelected < 0 || firstSelected >= rowCount - 1) return TListOperationCheck::NothingSelected;
  return TListOperationCheck::Go;
}

bool RowTakesFileCommand(int row, int rowCount, int32_t status) {
  return row >= 0 && row < rowCount - 1 && status != 11 && status != 12;
}

std::vector<int> RowsWithStatus(const std::vector<int32_t>& statuses, int32_t status) {
  std::vector<int> rows;
  for (size_t i = 0; i < statuses.size(); ++i) {
    if (statuses[i] == status) rows.push_back(static_cast<int>(i));
  }
  return rows;
}

std::string LogText(std::u16string_view virusName, const TLogDate& date, const std::vector<TLogRow>& rows) {
  std::string out = "============ Remover for ";
  AppendUtf8(&out, virusName);
  out += " ===============\r\n";
  char line[64];
  std::snprintf(line, sizeof line, "Date: %02u.%02u.%04u %02u:%02u\r\n", date.Day % 100, date.Month % 100,
                date.Year % 10000, date.Hour % 100, date.Minute % 100);
  out += line;
  for (const TLogRow& row : rows) {
    AppendUtf8(&out, row.Text.substr(0, kRowPathChars));
    out += "; ";
    AppendUtf8(&out, row.Status.substr(0, kRowPathChars));
    out += "\r\n";
  }
  return out;
}
