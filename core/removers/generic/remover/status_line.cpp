/*
 * Lays out a text and an optional right-aligned word as one line, either cut to a fixed width or
 * kept whole.
 */
#include "remover/status_line.h"

#include <algorithm>

std::u16string BuildStatusLine(std::u16string_view text, std::u16string_view word, bool hasWord,
                               bool final) {
  std::u16string line(STATUS_LINE_COLUMNS, u' ');
  line.replace(0, std::min(text.size(), STATUS_LINE_COLUMNS), text.substr(0, STATUS_LINE_COLUMNS));
  if (hasWord) {
    size_t n = std::min(word.size(), STATUS_LINE_COLUMNS);
    // Keeps cut text from running into the word; a word that fills the line leaves no such column,
    // and the index would wrap.
    if (n < STATUS_LINE_COLUMNS) line[STATUS_LINE_COLUMNS - n - 1] = u' ';
    line.replace(STATUS_LINE_COLUMNS - n, n, word.substr(0, n));
  }
  line += final ? u'\n' : u'\r';
  return line;
}

std::u16string BuildWholeStatusLine(std::u16string_view text, std::u16string_view word, bool hasWord) {
  // The text and, with a word, one blank and the word: the columns the
  // screen layout needs to show both uncut.
  const size_t needed = text.size() + (hasWord ? 1 + word.size() : 0);
  std::u16string line;
  if (needed <= STATUS_LINE_COLUMNS) {
    line = BuildStatusLine(text, word, hasWord, true);
    // The newline goes first, or the padding before it would not be trimmed.
    line.pop_back();
    while (!line.empty() && line.back() == u' ') line.pop_back();
  } else {
    line.assign(text);
    if (hasWord) {
      // An empty text gets no blank, so the word starts the line.
      if (!line.empty()) line += u' ';
      line += word;
    }
  }
  line += u'\n';
  return line;
}
