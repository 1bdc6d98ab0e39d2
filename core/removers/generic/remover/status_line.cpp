#include "remover/status_line.h"

#include <algorithm>

std::u16string BuildStatusLine(std::u16string_view text, std::u16string_view word, bool hasWord,
                               bool final) {
  std::u16string line(STATUS_LINE_COLUMNS, u' ');
  line.replace(0, std::min(text.size(), STATUS_LINE_COLUMNS), text.substr(0, STATUS_LINE_COLUMNS));
  if (hasWord) {
    size_t n = std::min(word.size(), STATUS_LINE_COLUMNS);
    if (n < STATUS_LINE_COLUMNS) line[STATUS_LINE_COLUMNS - n - 1] = u' ';
    line.replace(STATUS_LINE_COLUMNS - n, n, word.substr(0, n));
  }
  line += final ? u'\n' : u'\r';
  return line;
}
