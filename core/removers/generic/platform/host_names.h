// Host names seen as Windows names: UTF-8 <-> UTF-16 conversion, the case
// folding used to compare names, and the test for names that Windows could
// not hold.
#pragma once

#include <string>
#include <string_view>

// Upper-case form of one UTF-16 unit, as the file system compares names:
// ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic letters are folded;
// everything else compares as it is.
char16_t PlatformUpcaseChar(char16_t c);
bool PlatformEqualNoCase(std::u16string_view a, std::u16string_view b);
// Compares in upper case, then by units; a total order used to sort listings.
int PlatformCompareNoCase(std::u16string_view a, std::u16string_view b);

// False for unpaired surrogates (nothing is written then).
bool PlatformUtf16ToUtf8(std::u16string_view in, std::string* out);
// False for bytes that are not well-formed UTF-8.
bool PlatformUtf8ToUtf16(std::string_view in, std::u16string* out);

// True when a single path component could be a Windows file name: not
// empty, not "." or "..", at most 255 units, and none of the characters
// \ / : * ? " < > | or a control character below 0x20.
bool PlatformIsWindowsName(std::u16string_view name);

// Windows name matching with '*' (any run) and '?' (any one unit), compared
// without regard to case.
bool PlatformMatchPattern(std::u16string_view pattern, std::u16string_view name);
