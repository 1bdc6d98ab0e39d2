// The boot console's 69-column status line.
#pragma once

#include <string>
#include <string_view>

inline constexpr size_t STATUS_LINE_COLUMNS = 69;

// 69 columns: the text over the start (cut at 69), and a status word (when
// given) right-aligned with one blank before it, overwriting the end of a
// long text; then "\n" when final, else "\r" so the next line overwrites it.
std::u16string BuildStatusLine(std::u16string_view text, std::u16string_view word, bool hasWord,
                               bool final);
