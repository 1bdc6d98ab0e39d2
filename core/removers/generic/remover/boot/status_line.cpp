#include "remover/boot/status_line.h"

#include <algorithm>

std::u16string CutInMiddle(std::u16string_view text, size_t columns) {
  if (text.size() <= columns) return std::u16string(text);
  constexpr std::u16string_view kMark = u"...";
  if (columns <= kMark.size()) return std::u16string(text.substr(text.size() - columns));
  // The last part of the path (a folder's own name, when it ends in a
  // separator), with its separator and whatever note follows it.
  const size_t last = text.size() > 1 ? text.substr(0, text.size() - 1).rfind(u'\\') : std::u16string_view::npos;
  const std::u16string_view tail = last == std::u16string_view::npos ? text.substr(text.size()) : text.substr(last);
  std::u16string out;
  if (!tail.empty() && tail.size() + kMark.size() < columns) {
    out.assign(text.substr(0, columns - kMark.size() - tail.size()));
    out += kMark;
    out += tail;
  } else {
    // Even the name is too long: its end is kept, where its extension is.
    out.assign(kMark);
    out += text.substr(text.size() - (columns - kMark.size()));
  }
  return out;
}

std::u16string BuildStatusLine(std::u16string_view text, std::u16string_view word, bool hasWord,
                               bool final) {
  std::u16string line(STATUS_LINE_COLUMNS, u' ');
  // What is left of the columns once the word and its blank have theirs.
  const size_t room = hasWord ? STATUS_LINE_COLUMNS - std::min(word.size() + 1, STATUS_LINE_COLUMNS) : STATUS_LINE_COLUMNS;
  const std::u16string shown = CutInMiddle(text, room);
  line.replace(0, std::min(shown.size(), STATUS_LINE_COLUMNS), std::u16string_view(shown).substr(0, STATUS_LINE_COLUMNS));
  if (hasWord) {
    size_t n = std::min(word.size(), STATUS_LINE_COLUMNS);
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
    line.pop_back();
    while (!line.empty() && line.back() == u' ') line.pop_back();
  } else {
    line.assign(text);
    if (hasWord) {
      if (!line.empty()) line += u' ';
      line += word;
    }
  }
  line += u'\n';
  return line;
}
