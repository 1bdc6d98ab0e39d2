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
// The same, with each unpaired surrogate written as U+FFFD (for display).
std::string PlatformUtf16ToUtf8Replacing(std::u16string_view in);
// False for bytes that are not well-formed UTF-8.
bool PlatformUtf8ToUtf16(std::string_view in, std::u16string* out);

// Host names as Windows names, one to one. Every host name has a Windows
// form: characters Windows names cannot hold (\ : * ? " < > | and the
// control characters) become U+F000 plus the character, bytes that are not
// UTF-8 become U+F100 plus the byte, and so do the bytes of a host
// character that itself lies in U+F000..U+F1FF (so the mapping can be
// undone). PlatformWindowsToHostName undoes it; it fails for names that no
// host name maps to (unpaired surrogates, a character Windows names cannot
// hold, or an U+F000..U+F1FF unit that the mapping does not produce).
std::u16string PlatformHostToWindowsName(std::string_view host);
bool PlatformWindowsToHostName(std::u16string_view name, std::string* host);

// Text as it may be shown: a C1 control (U+0080..U+009F) becomes U+F000
// plus the character, the form a C0 control of a host name takes. Shown
// raw, U+0085 ends a line for some readers and U+009B starts a terminal
// sequence, so a name holding one could forge or hide a line.
constexpr bool PlatformIsC1Control(char16_t c) { return c >= 0x80 && c <= 0x9F; }
// Inline: the Windows back end's console shows text through it too, and
// builds none of this file's other POSIX sources.
inline std::u16string PlatformShownText(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out)
    if (PlatformIsC1Control(c)) c = static_cast<char16_t>(0xF000 + c);
  return out;
}

// True when a single path component could be a Windows file name: not
// empty, not "." or "..", at most 255 units, and none of the characters
// \ / : * ? " < > | or a control character below 0x20.
bool PlatformIsWindowsName(std::u16string_view name);

// Windows name matching with '*' (any run) and '?' (any one unit), compared
// without regard to case.
bool PlatformMatchPattern(std::u16string_view pattern, std::u16string_view name);
