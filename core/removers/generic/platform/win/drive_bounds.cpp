/*
 * Works on the text of NT names alone and opens nothing: one function reduces a name to its
 * drive's root, the other tests whether a name falls under a bound. Letter case is ignored for a
 * to z only.
 */
#include "platform/win/drive_bounds.h"

namespace {

char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Upper(text[i]) != Upper(prefix[i])) return false;
  return true;
}

}  // namespace

std::u16string PlatformDriveRootOf(std::u16string_view ntName) {
  for (std::u16string_view prefix : {u"\\??\\", u"\\DosDevices\\", u"\\Global??\\"}) {
    if (!StartsWithNoCase(ntName, prefix)) continue;
    const std::u16string_view drive = ntName.substr(prefix.size());
    const char16_t letter = drive.empty() ? u'\0' : Upper(drive[0]);
    if (drive.size() < 2 || letter < u'A' || letter > u'Z' || drive[1] != u':' ||
        (drive.size() > 2 && drive[2] != u'\\'))
      return {};
    return std::u16string(u"\\??\\") + letter + u":\\";
  }
  return {};
}

bool PlatformNameWithin(std::u16string_view finalName, std::u16string_view boundName) {
  while (!boundName.empty() && boundName.back() == u'\\') boundName.remove_suffix(1);
  if (boundName.empty() || !StartsWithNoCase(finalName, boundName)) return false;
  return finalName.size() == boundName.size() || finalName[boundName.size()] == u'\\';
}
