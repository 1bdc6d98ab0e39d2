/*
 * Rewrites NT names so that a drive letter, or \SystemRoot, leads into the folder set for it. The
 * setters fill state shared by the whole program, and PlatformSubstitutedName reads it without a
 * lock, so set it before other threads resolve names. PlatformSystemName tries that substitution
 * first and turns to the running system's own Windows folder only when it changed nothing.
 */
#include "platform/win/drive_substitute.h"

#include "platform/win/drive_bounds.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

// Folder per letter; empty for letters not substituted. The count lets the
// file calls skip all work while nothing is substituted.
std::array<std::u16string, 26> gFolders;
// Equals the number of non-empty slots in gFolders, so each change of a slot must keep it in step.
int gCount = 0;
bool gHideOthers = false;
// Compared as a whole component, so it must not end in a separator, or names beneath it would not
// match.
std::u16string gKept;

// An NT string holds its length in bytes in 16 bits: at most 0xFFFE bytes, or 32767 characters.
constexpr size_t kMaxNameChars = 0xFFFE / 2;

char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Upper(text[i]) != Upper(prefix[i])) return false;
  return true;
}

// True when `rest` ends a drive or folder name: nothing more, or a separator.
bool EndsComponent(std::u16string_view rest) { return rest.empty() || rest[0] == u'\\'; }

// KUSER_SHARED_DATA's NtSystemRoot: the same address in every process.
constexpr uintptr_t kNtSystemRoot = 0x7FFE0000 + 0x30;
constexpr size_t kNtSystemRootChars = 260;

}  // namespace

bool PlatformSubstituteDrive(char16_t letter, std::u16string_view ntFolder) {
  letter = Upper(letter);
  if (letter < u'A' || letter > u'Z') return false;
  std::u16string& slot = gFolders[letter - u'A'];
  if (ntFolder.empty()) {
    if (!slot.empty()) --gCount;
    slot.clear();
    return true;
  }
  if (ntFolder[0] != u'\\' || ntFolder.back() == u'\\' || ntFolder.size() > kMaxNameChars)
    return false;
  // Replacing a folder already set must not count the letter twice.
  if (slot.empty()) ++gCount;
  slot.assign(ntFolder);
  return true;
}

// The folder given to PlatformKeepUnsubstituted stays in force.
void PlatformClearDriveSubstitutes() {
  for (std::u16string& folder : gFolders) folder.clear();
  gCount = 0;
  gHideOthers = false;
}

void PlatformHideOtherDrives(bool hide) { gHideOthers = hide; }

void PlatformKeepUnsubstituted(std::u16string_view ntFolder) { gKept.assign(ntFolder); }

bool PlatformAnyDriveSubstituted() { return gCount != 0 || gHideOthers; }

NTSTATUS PlatformSubstitutedName(std::u16string_view name, std::u16string* out,
                                 bool* substituted) {
  *substituted = false;
  if (!PlatformAnyDriveSubstituted() || name.empty() || name[0] != u'\\') return STATUS_SUCCESS;
  // Tested before any letter, so names in the kept folder pass unchanged even when their drive is
  // substituted or hidden.
  if (!gKept.empty() && StartsWithNoCase(name, gKept) && EndsComponent(name.substr(gKept.size())))
    return STATUS_SUCCESS;
  const std::u16string* folder = nullptr;
  std::u16string_view rest;
  std::u16string_view insert;
  // \SystemRoot is 11 characters long; \SystemRoot\System32 becomes C's folder, then \Windows,
  // then \System32.
  if (StartsWithNoCase(name, u"\\SystemRoot") && EndsComponent(name.substr(11))) {
    folder = &gFolders[u'C' - u'A'];
    insert = u"\\Windows";
    rest = name.substr(11);
  } else {
    for (std::u16string_view prefix : {u"\\??\\", u"\\DosDevices\\", u"\\Global??\\"}) {
      if (!StartsWithNoCase(name, prefix)) continue;
      const std::u16string_view drive = name.substr(prefix.size());
      if (drive.size() < 2 || drive[1] != u':' || !EndsComponent(drive.substr(2)))
        return STATUS_SUCCESS;
      const char16_t letter = Upper(drive[0]);
      if (letter < u'A' || letter > u'Z') return STATUS_SUCCESS;
      folder = &gFolders[letter - u'A'];
      rest = drive.substr(2);
      break;
    }
  }
  if (!folder) return STATUS_SUCCESS;
  // With the others hidden, \SystemRoot also fails this way when C has no folder.
  if (folder->empty()) return gHideOthers ? STATUS_OBJECT_PATH_NOT_FOUND : STATUS_SUCCESS;
  if (folder->size() + insert.size() + rest.size() > kMaxNameChars)
    return STATUS_OBJECT_NAME_INVALID;
  // `rest` still views `name` here, so `name` must not point into `*out`.
  out->assign(*folder);
  out->append(insert);
  out->append(rest);
  *substituted = true;
  return STATUS_SUCCESS;
}

std::u16string PlatformWindowsFolder() {
  const char16_t* root = reinterpret_cast<const char16_t*>(kNtSystemRoot);
  std::u16string dos;
  for (size_t i = 0; i < kNtSystemRootChars && root[i]; ++i) dos += root[i];
  while (!dos.empty() && dos.back() == u'\\') dos.pop_back();
  const char16_t letter = Upper(dos.empty() ? u'\0' : dos[0]);
  if (dos.size() < 3 || letter < u'A' || letter > u'Z' || dos[1] != u':' || dos[2] != u'\\') return {};
  return u"\\??\\" + dos;
}

NTSTATUS PlatformSystemName(std::u16string_view name, std::u16string* out, bool* changed) {
  *changed = false;
  const NTSTATUS status = PlatformSubstitutedName(name, out, changed);
  // An error ends it here too, so a hidden \SystemRoot never falls back to the real Windows
  // folder.
  if (status != STATUS_SUCCESS || *changed) return status;
  if (!StartsWithNoCase(name, u"\\SystemRoot") || !EndsComponent(name.substr(11))) return STATUS_SUCCESS;
  const std::u16string folder = PlatformWindowsFolder();
  if (folder.empty()) return STATUS_SUCCESS;
  // The subtraction cannot wrap, as the match above proves `name` has at least 11 characters.
  if (folder.size() + name.size() - 11 > kMaxNameChars) return STATUS_OBJECT_NAME_INVALID;
  out->assign(folder);
  out->append(name.substr(11));
  *changed = true;
  return STATUS_SUCCESS;
}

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

// A bound that is empty or only separators holds nothing, rather than everything.
bool PlatformNameWithin(std::u16string_view finalName, std::u16string_view boundName) {
  while (!boundName.empty() && boundName.back() == u'\\') boundName.remove_suffix(1);
  if (boundName.empty() || !StartsWithNoCase(finalName, boundName)) return false;
  return finalName.size() == boundName.size() || finalName[boundName.size()] == u'\\';
}
