#include "platform/win/unfollowed_links.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/nt_file.h"
#include "platform/win/drive_bounds.h"
#include "platform/win/ntdll_imports.h"

namespace {

// FILE_FULL_DIR_INFORMATION: FILE_DIRECTORY_INFORMATION's fields, then
// EaSize (a reparse point's tag), then the name.
constexpr size_t kFullTagAt = 64;
constexpr size_t kFullNameAt = 68;
constexpr uint32_t kNameSurrogate = 0x20000000;

constexpr std::u16string_view kLinkReason = u"a link, not followed";

uint32_t Load32(const uint8_t* at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void Store32(uint8_t* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }

bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// A name the folder query would read as a pattern.
bool HasWildcard(std::u16string_view name) { return name.find_first_of(u"*?<>\"") != std::u16string_view::npos; }

// Whether `name` in the folder `folder` (an NT path) is listed as a link;
// false when it cannot be looked up.
bool ListedAsLink(const std::u16string& folder, std::u16string_view name) {
  if (name.empty() || HasWildcard(name) || folder.size() > 0x7FFE / 2 || name.size() > 0x7FFE / 2) return false;
  UNICODE_STRING folderName{static_cast<USHORT>(folder.size() * 2), static_cast<USHORT>(folder.size() * 2),
                            const_cast<char16_t*>(folder.data())};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &folderName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  // The back end's own open: a substituted drive is looked up where it lies.
  if (!NT_SUCCESS(NtOpenFile(&handle, FILE_LIST_DIRECTORY | SYNCHRONIZE, &attributes, &io,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT)))
    return false;
  UNICODE_STRING pattern{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                         const_cast<char16_t*>(name.data())};
  alignas(8) uint8_t record[kFullNameAt + 2 * 260];
  io = IO_STATUS_BLOCK{};
  const NTSTATUS status = ntdll::NtQueryDirectoryFile(handle, nullptr, nullptr, nullptr, &io, record, sizeof record,
                                                      FileFullDirectoryInformation, 1, &pattern, 1);
  ntdll::NtClose(handle);
  if (!NT_SUCCESS(status) || io.Information < kFullNameAt) return false;
  const uint32_t entryAttributes = Load32(record + offsetof(FILE_DIRECTORY_INFORMATION, FileAttributes));
  return PlatformIsLinkEntry(entryAttributes, Load32(record + kFullTagAt));
}

// Opens an NT path for its attributes only: through the back end's open
// (`checked`: refused off its drive) or the system's own (which follows a
// link wherever it leads; the handle is only asked for its name).
NTSTATUS OpenForAttributes(const std::u16string& ntPath, bool checked, HANDLE* handle) {
  if (ntPath.size() > 0x7FFE / 2) return STATUS_OBJECT_NAME_INVALID;
  UNICODE_STRING name{static_cast<USHORT>(ntPath.size() * 2), static_cast<USHORT>(ntPath.size() * 2),
                      const_cast<char16_t*>(ntPath.data())};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  constexpr ULONG kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  return checked ? NtOpenFile(handle, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io, kShare,
                              FILE_SYNCHRONOUS_IO_NONALERT)
                 : ntdll::NtOpenFile(handle, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io, kShare,
                                     FILE_SYNCHRONOUS_IO_NONALERT);
}

// Whether the file an NT path names lies off its drive once every link on
// the way is followed (the back end's open refuses it).
bool LeavesItsDrive(const std::u16string& ntPath) {
  HANDLE handle = nullptr;
  const NTSTATUS status = OpenForAttributes(ntPath, true, &handle);
  if (NT_SUCCESS(status)) ntdll::NtClose(handle);
  return status == PlatformLeftDriveStatus;
}

// An export of a module the loader has loaded already, or null.
void* LoadedExport(void* module, const char* name) {
  ntdll::ANSI_STRING counted{static_cast<USHORT>(std::strlen(name)), static_cast<USHORT>(std::strlen(name) + 1),
                             const_cast<char*>(name)};
  void* address = nullptr;
  return NT_SUCCESS(ntdll::LdrGetProcedureAddress(module, &counted, 0, &address)) ? address : nullptr;
}

template <class Function>
bool TakeExport(void* module, const char* name, Function* function) {
  void* address = LoadedExport(module, name);
  if (!address) return false;
  static_assert(sizeof(Function) == sizeof address);
  std::memcpy(function, &address, sizeof address);
  return true;
}

}  // namespace

bool PlatformIsLinkEntry(uint32_t attributes, uint32_t reparseTag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (reparseTag == 0 || (reparseTag & kNameSurrogate));
}

size_t PlatformKindEntriesFromFull(const uint8_t* full, size_t filled, uint8_t* out, size_t room) {
  constexpr size_t kHeader = FILE_DIRECTORY_INFORMATION_HEADER;
  size_t at = 0, used = 0, last = 0;
  bool any = false;
  while (filled >= kFullNameAt && at <= filled - kFullNameAt) {
    const uint32_t next = Load32(full + at + offsetof(FILE_DIRECTORY_INFORMATION, NextEntryOffset));
    const uint32_t nameBytes = Load32(full + at + offsetof(FILE_DIRECTORY_INFORMATION, FileNameLength));
    if (nameBytes > filled - at - kFullNameAt) break;
    const size_t start = any ? (used + 7) & ~static_cast<size_t>(7) : 0;
    if (start > room || kHeader + nameBytes > room - start) break;
    uint8_t* entry = out + start;
    std::memcpy(entry, full + at, kHeader);
    Store32(entry + offsetof(FILE_DIRECTORY_INFORMATION, NextEntryOffset), 0);
    uint32_t attributes = Load32(full + at + offsetof(FILE_DIRECTORY_INFORMATION, FileAttributes));
    if (PlatformIsLinkEntry(attributes, Load32(full + at + kFullTagAt))) {
      attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    } else {
      attributes &= ~FILE_ATTRIBUTE_REPARSE_POINT;
    }
    Store32(entry + offsetof(FILE_DIRECTORY_INFORMATION, FileAttributes), attributes);
    std::memcpy(entry + kHeader, full + at + kFullNameAt, nameBytes);
    if (any) Store32(out + last + offsetof(FILE_DIRECTORY_INFORMATION, NextEntryOffset), static_cast<uint32_t>(start - last));
    last = start;
    used = start + kHeader + nameBytes;
    any = true;
    if (next < kFullNameAt || next > filled - at) break;
    at += next;
  }
  return used;
}

std::string PlatformWineHostPath(const char16_t* path) {
  if (!path) return {};
  char16_t moduleName[] = u"kernel32.dll";
  UNICODE_STRING counted{sizeof moduleName - 2, sizeof moduleName, moduleName};
  void* kernel32 = nullptr;
  // Looked for among the loaded modules only: Windows starts a native image
  // without it, and Wine's is there in every process.
  if (!NT_SUCCESS(ntdll::LdrGetDllHandle(nullptr, nullptr, &counted, &kernel32)) || !kernel32) return {};
  char* (*unixName)(const char16_t*) = nullptr;
  void* (PURGIX_NTAPI * processHeap)() = nullptr;
  int (PURGIX_NTAPI * heapFree)(void*, ULONG, void*) = nullptr;
  if (!TakeExport(kernel32, "wine_get_unix_file_name", &unixName) ||
      !TakeExport(kernel32, "GetProcessHeap", &processHeap) || !TakeExport(kernel32, "HeapFree", &heapFree))
    return {};
  char* host = unixName(path);
  if (!host) return {};
  std::string out(host);
  heapFree(processHeap(), 0, host);
  return out;
}

namespace {

// The links the run met and did not follow, and where the first leads.
int gLinksMet = 0;
std::u16string gFirstTarget;

// Where a link leads: the final name of what it opens (the system follows
// it: the handle is only asked for its name), as a DOS path; empty when
// that cannot be told.
std::u16string LinkTarget(std::u16string_view dos) {
  HANDLE handle = nullptr;
  if (!NT_SUCCESS(OpenForAttributes(u"\\??\\" + std::u16string(dos), false, &handle))) return {};
  std::u16string target;
  if (!PlatformHandleFinalName(handle, &target)) target.clear();
  ntdll::NtClose(handle);
  // Only a DOS name ("\??\Z:\...") is a name a user can give as a target.
  if (target.size() < 7 || target.compare(0, 4, u"\\??\\") != 0 || target[5] != u':') return {};
  return target.substr(4);
}

void NoteLinkMet(std::u16string_view dos) {
  if (gLinksMet++ == 0) gFirstTarget = LinkTarget(dos);
}

}  // namespace

int PlatformUnfollowedLinksMet() { return gLinksMet; }

std::u16string PlatformUnfollowedLinksNote() {
  if (gLinksMet == 0) return {};
  std::u16string count;
  for (int n = gLinksMet; n > 0; n /= 10) count.insert(count.begin(), static_cast<char16_t>(u'0' + n % 10));
  std::u16string text = u"Not scanned: " + count + (gLinksMet == 1 ? u" link leads" : u" links lead") +
                        u" off the drives (\"a link, not followed\" above); to scan what one leads to, give it as a "
                        u"target";
  if (!gFirstTarget.empty()) text += u", such as " + gFirstTarget;
  return text;
}

bool PlatformUnfollowedLink(const char16_t* path, std::u16string* reason) {
  if (!path || !reason) return false;
  std::u16string_view dos(path);
  if (dos.substr(0, 4) == u"\\??\\") dos.remove_prefix(4);
  if (dos.size() < 2 || !IsLetter(dos[0]) || dos[1] != u':' || (dos.size() > 2 && dos[2] != u'\\')) return false;
  while (dos.size() > 3 && dos.back() == u'\\') dos.remove_suffix(1);
  if (dos.size() <= 3) {
    // A drive's root: under Wine, the drive that is the host's whole file
    // system is no Windows drive to scan.
    const char16_t root[] = {dos[0], u':', u'\\', 0};
    if (PlatformWineHostPath(root) != "/") return false;
    *reason = u"Wine's drive for the host's root folder /, not scanned";
    return true;
  }
  // Each folder on the way and the entry itself, from the root down: the
  // first that is a link is not followed.
  std::u16string folder = u"\\??\\";
  folder.append(dos.substr(0, 3));
  for (size_t at = 3; at < dos.size();) {
    size_t end = dos.find(u'\\', at);
    if (end == std::u16string_view::npos) end = dos.size();
    if (ListedAsLink(folder, dos.substr(at, end - at))) {
      if (end == dos.size()) {
        *reason = kLinkReason;
        NoteLinkMet(dos);
      } else {
        *reason = u"inside the link ";
        reason->append(dos.substr(0, end));
        *reason += u", not followed";
      }
      return true;
    }
    if (folder.back() != u'\\') folder += u'\\';
    folder.append(dos.substr(at, end - at));
    at = end + 1;
  }
  // A link its folder lists as a plain file (Wine's host links to files):
  // the file it leads to lies off the drive, and the open says so.
  if (LeavesItsDrive(folder)) {
    *reason = kLinkReason;
    NoteLinkMet(dos);
    return true;
  }
  return false;
}
