// The boot console's 69-column status line, and the whole line that output
// which is not a screen gets instead.
#pragma once

#include <string>
#include <string_view>

inline constexpr size_t STATUS_LINE_COLUMNS = 69;

// A text cut to `columns` in the middle: a path keeps its start and its
// last part (the file's name, and a note after it), "..." marking the cut;
// a last part too long for that keeps its end behind "...".
std::u16string CutInMiddle(std::u16string_view text, size_t columns);

// 69 columns: the text over the start, and a status word (when given)
// right-aligned with one blank before it; a text too long for the columns
// the word leaves is cut in the middle (CutInMiddle), so a path keeps its
// file's name; then "\n" when final, else "\r" so the next line overwrites
// it.
std::u16string BuildStatusLine(std::u16string_view text, std::u16string_view word, bool hasWord,
                               bool final);

// A final status line for a pipe or a file, where nothing overwrites it and
// nothing may be cut (a run from the command line keeps no other record of
// a path): the 69-column layout without its trailing blanks when the text
// and the word fit it, else the whole text, one blank and the whole word;
// then "\n".
std::u16string BuildWholeStatusLine(std::u16string_view text, std::u16string_view word, bool hasWord);
