// The boot console's 69-column status line, and the whole line that output
// which is not a screen gets instead.
#pragma once

#include <string>
#include <string_view>

inline constexpr size_t STATUS_LINE_COLUMNS = 69;

// 69 columns: the text over the start (cut at 69), and a status word (when
// given) right-aligned with one blank before it, overwriting the end of a
// long text; then "\n" when final, else "\r" so the next line overwrites it.
std::u16string BuildStatusLine(std::u16string_view text, std::u16string_view word, bool hasWord,
                               bool final);

// A final status line for a pipe or a file, where nothing overwrites it and
// nothing may be cut (a run from the command line keeps no other record of
// a path): the 69-column layout without its trailing blanks when the text
// and the word fit it, else the whole text, one blank and the whole word;
// then "\n".
std::u16string BuildWholeStatusLine(std::u16string_view text, std::u16string_view word, bool hasWord);
