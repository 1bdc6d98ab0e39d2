#include "win32/repair_rules.h"

#include "win32/text_8bit.h"

namespace {

bool SafeInQuotes(std::string_view text) {
  for (char c : text)
    if (c == '"' || static_cast<unsigned char>(c) < 32) return false;
  return true;
}

}  // namespace

std::string PagingFileSkipPath(std::string_view text) {
  const size_t zero = text.find('\0');
  if (zero != std::string_view::npos) text = text.substr(0, zero);
  if (text.substr(0, 4) == "\\??\\") text.remove_prefix(4);
  size_t end = 0;
  while (end < text.size() && static_cast<signed char>(text[end]) > 32) ++end;
  return std::string(text.substr(0, end));
}

bool RegExportCommandLine(std::string_view systemDir, std::string_view keyPath,
                          std::string_view backupPath, uint32_t majorVersion, std::string* command) {
  command->clear();
  if (systemDir.empty() || keyPath.empty() || backupPath.empty() || !SafeInQuotes(systemDir) ||
      !SafeInQuotes(keyPath) || !SafeInQuotes(backupPath))
    return false;
  std::string line = "\"";
  line += systemDir;
  if (line.back() != '\\') line += '\\';
  line += "reg.exe\" EXPORT \"HKLM\\";
  line += keyPath;
  line += "\" \"";
  line += backupPath;
  line += '"';
  if (majorVersion >= 6) line += " /Y";
  *command = std::move(line);
  return true;
}

bool HoldsInducLine(const uint8_t* data, size_t size) {
  if (size < INDUC_UNIT_MIN_BYTES || size > INDUC_UNIT_MAX_BYTES) return false;
  const size_t n = INDUC_LINE.size();
  // Start positions from the first byte up to the 53rd byte before the end.
  for (size_t pos = 0; pos + n + 1 <= size; ++pos) {
    if (data[pos] != 'b') continue;
    size_t i = 1;
    while (i < n && FoldAscii(static_cast<char>(data[pos + i])) == FoldAscii(INDUC_LINE[i])) ++i;
    if (i == n) return true;
  }
  return false;
}
