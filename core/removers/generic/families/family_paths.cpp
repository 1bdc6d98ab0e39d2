#include "families/family_paths.h"

#include <cstdlib>

#include "remover/framework/text_helpers.h"
#include "runtime/registry_values.h"

namespace {

bool StartsWithNoCase(const std::u16string& text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (FoldAscii(text[i]) != FoldAscii(prefix[i])) return false;
  return true;
}

}  // namespace

std::u16string WindowsFolderDosPath() {
  std::u16string folder;
  char16_t* value = ReadRegistryString(REGISTRY_HIVE_MACHINE,
                                       u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                       u"SystemRoot", false);
  if (value) folder = value;
  std::free(value);
  while (!folder.empty() && folder.back() == u'\\') folder.pop_back();
  // Only a drive-rooted folder can stand in for "\SystemRoot".
  if (folder.size() < 3 || folder[1] != u':' || folder[2] != u'\\') folder = u"C:\\WINDOWS";
  return folder;
}

std::u16string CanonicalWindowsPath(const std::u16string& input) {
  return CanonicalWindowsPath(input, WindowsFolderDosPath());
}

std::u16string CanonicalWindowsPath(const std::u16string& input, const std::u16string& windows) {
  std::u16string text = input;
  if (text.size() >= 2 && text.front() == u'"' && text.back() == u'"') text = text.substr(1, text.size() - 2);
  struct TPrefix {
    std::u16string_view Text;
    bool IsWindows;  // replaced by the Windows folder, else by the system drive
  };
  static constexpr TPrefix kPrefixes[] = {
      {u"%SystemRoot%", true}, {u"%windir%", true}, {u"\\SystemRoot", true}, {u"%SystemDrive%", false}};
  for (const TPrefix& p : kPrefixes) {
    if (!StartsWithNoCase(text, p.Text)) continue;
    const std::u16string rest = text.substr(p.Text.size());
    if (!rest.empty() && rest[0] != u'\\') continue;
    return (p.IsWindows ? windows : windows.substr(0, 2)) + rest;
  }
  if (StartsWithNoCase(text, u"\\??\\")) return text.substr(4);
  // Service image paths without a root are relative to the Windows folder.
  if (StartsWithNoCase(text, u"system32\\")) return windows + u"\\" + text;
  return text;
}

bool SameWindowsPath(const std::u16string& a, const std::u16string& b) {
  return SameWindowsPath(a, b, WindowsFolderDosPath());
}

bool SameWindowsPath(const std::u16string& a, const std::u16string& b, const std::u16string& windows) {
  const std::u16string x = CanonicalWindowsPath(a, windows), y = CanonicalWindowsPath(b, windows);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i)
    if (FoldAscii(x[i]) != FoldAscii(y[i])) return false;
  return !x.empty();
}
