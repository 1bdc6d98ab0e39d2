#include "runtime/file_security.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "platform/le_bytes.h"
#include "platform/nt_rtl.h"

namespace {


bool CopyCounted(const char16_t* text, UNICODE_STRING* out) {
  size_t n = 0;
  while (text[n]) ++n;
  if (n >= 0x7FFF) return false;
  auto* buf = static_cast<char16_t*>(std::malloc((n + 1) * sizeof(char16_t)));
  if (!buf) return false;
  std::memcpy(buf, text, (n + 1) * sizeof(char16_t));
  out->Buffer = buf;
  out->Length = static_cast<USHORT>(n * 2);
  out->MaximumLength = static_cast<USHORT>(n * 2 + 2);
  return true;
}

}  // namespace

bool MakeNtPath(UNICODE_STRING* out, const void* path, bool wide) {
  *out = UNICODE_STRING{0, 0, nullptr};
  if (!path) return false;
  UNICODE_STRING widened{};
  const char16_t* text;
  if (wide) {
    text = static_cast<const char16_t*>(path);
  } else {
    if (!RtlCreateUnicodeStringFromAsciiz(&widened, static_cast<const char*>(path))) return false;
    text = widened.Buffer;
  }
  bool ok = IsNtPath(text) ? CopyCounted(text, out)
                           : RtlDosPathNameToNtPathName_U(text, out, nullptr, nullptr) != 0;
  if (!wide) RtlFreeUnicodeString(&widened);
  if (!ok) *out = UNICODE_STRING{0, 0, nullptr};
  return ok;
}

bool IsNtPath(const char16_t* p) {
  if (!p || p[0] != u'\\') return false;
  char16_t c = p[1];
  if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z')) return true;
  return p[1] == u'?' && p[2] == u'?' && p[3] == u'\\';
}

#include <new>

#include "platform/nt_registry.h"

namespace {

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a path (DOS or NT) case-insensitively.
NTSTATUS OpenPath(const char16_t* path, ACCESS_MASK access, ULONG share, ULONG options, HANDLE* h) {
  *h = nullptr;
  UNICODE_STRING nt;
  if (!MakeNtPath(&nt, path, true)) return STATUS_OBJECT_NAME_INVALID;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &nt, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  NTSTATUS s = NtOpenFile(h, access | SYNCHRONIZE, &oa, &io, share, options);
  RtlFreeUnicodeString(&nt);
  return s;
}

}  // namespace

TFileOpener PathOpener(const char16_t* path) {
  return [path](ACCESS_MASK access, ULONG options, HANDLE* h) {
    return OpenPath(path, access, kShareAll, options, h);
  };
}

namespace {

NTSTATUS OpenNt(const UNICODE_STRING* nt, ACCESS_MASK access, ULONG share, ULONG options, HANDLE* h) {
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, const_cast<UNICODE_STRING*>(nt), OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  return NtOpenFile(h, access | SYNCHRONIZE, &oa, &io, share, options);
}

void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) { StoreLe16(v.data() + at, x); }
void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { StoreLe32(v.data() + at, x); }

// S-1-1-0: revision 1, one sub-authority, authority 1, sub-authority 0.
constexpr uint8_t kEveryoneSid[12] = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
constexpr uint8_t kAccessAllowedAce = 0;
constexpr uint16_t kDaclPresent = 0x0004;
constexpr uint16_t kSelfRelative = 0x8000;

ACCESS_MASK MapFileGeneric(ACCESS_MASK mask) {
  ACCESS_MASK r = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (mask & GENERIC_READ) r |= FILE_GENERIC_READ;
  if (mask & GENERIC_WRITE) r |= FILE_GENERIC_WRITE;
  if (mask & GENERIC_EXECUTE) r |= FILE_GENERIC_EXECUTE;
  if (mask & GENERIC_ALL) r |= FILE_ALL_ACCESS;
  return r;
}

}  // namespace

std::vector<uint8_t> BuildEveryoneDescriptor(ACCESS_MASK mask) {
  // Header (20 bytes), then the ACL: 8-byte header and one ACE of 8 bytes
  // plus the SID (so the ACL is the SID's length + 16 bytes).
  constexpr size_t kHeader = 20, kAclSize = sizeof kEveryoneSid + 16;
  std::vector<uint8_t> sd(kHeader + kAclSize, 0);
  sd[0] = 1;  // revision
  Put16(sd, 2, kDaclPresent | kSelfRelative);
  Put32(sd, 16, kHeader);  // DACL offset; no owner, group or SACL
  size_t acl = kHeader;
  sd[acl] = 2;  // ACL revision
  Put16(sd, acl + 2, kAclSize);
  Put16(sd, acl + 4, 1);  // one ACE
  size_t ace = acl + 8;
  sd[ace] = kAccessAllowedAce;
  Put16(sd, ace + 2, static_cast<uint16_t>(8 + sizeof kEveryoneSid));
  Put32(sd, ace + 4, MapFileGeneric(mask));
  std::memcpy(sd.data() + ace + 8, kEveryoneSid, sizeof kEveryoneSid);
  return sd;
}

bool IsLockedDownDescriptor(const uint8_t* sd, size_t size) {
  if (!sd || size < 20) return false;
  uint16_t control = LoadLe16(sd + 2);
  if (!(control & kDaclPresent) || !(control & kSelfRelative)) return false;
  uint32_t daclOffset = LoadLe32(sd + 16);
  if (daclOffset == 0 || daclOffset > size || size - daclOffset < 8) return false;
  const uint8_t* acl = sd + daclOffset;
  uint16_t aclSize = LoadLe16(acl + 2);
  uint16_t aceCount = LoadLe16(acl + 4);
  if (aceCount != 1 || aclSize > size - daclOffset || aclSize < 8 + 8 + sizeof kEveryoneSid) return false;
  const uint8_t* ace = acl + 8;
  uint16_t aceSize = LoadLe16(ace + 2);
  if (ace[0] != kAccessAllowedAce || aceSize < 8 + sizeof kEveryoneSid || aceSize > aclSize - 8) return false;
  if (std::memcmp(ace + 8, kEveryoneSid, sizeof kEveryoneSid) != 0) return false;
  constexpr ACCESS_MASK kReadRights = READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_READ_EA | FILE_READ_DATA;
  return (LoadLe32(ace + 4) & kReadRights) != kReadRights;
}

bool AllowAttributeWrites(uint8_t* sd, size_t size) {
  if (!sd || size < 20) return false;
  uint16_t control = LoadLe16(sd + 2);
  if (!(control & kDaclPresent) || !(control & kSelfRelative)) return false;
  uint32_t daclOffset = LoadLe32(sd + 16);
  if (daclOffset == 0 || daclOffset > size || size - daclOffset < 8) return false;
  uint8_t* acl = sd + daclOffset;
  uint16_t aclSize = LoadLe16(acl + 2);
  uint16_t count = LoadLe16(acl + 4);
  if (aclSize < 8 || aclSize > size - daclOffset) return false;
  // Check every entry's bounds first, so a malformed list is left untouched.
  size_t at = 8;
  for (uint16_t i = 0; i < count; ++i) {
    if (aclSize - at < 8) return false;
    uint16_t aceSize = LoadLe16(acl + at + 2);
    if (aceSize < 8 || aceSize > aclSize - at) return false;
    at += aceSize;
  }
  constexpr uint32_t kAttributeRights = FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA;
  at = 8;
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t* ace = acl + at;
    uint32_t mask = LoadLe32(ace + 4);
    if (ace[0] == 0) mask |= kAttributeRights;        // ACCESS_ALLOWED
    else if (ace[0] == 1) mask &= ~kAttributeRights;  // ACCESS_DENIED
    for (int b = 0; b < 4; ++b) ace[4 + b] = static_cast<uint8_t>(mask >> (8 * b));
    at += LoadLe16(ace + 2);
  }
  return true;
}

NTSTATUS TakeOwnership(HANDLE handle) {
  // The owner would be the process token's user; there are no tokens here,
  // and no owner can be set, so the request is refused as unsupported.
  return NtSetSecurityObject(handle, OWNER_SECURITY_INFORMATION, nullptr);
}

NTSTATUS SetEveryoneAccess(HANDLE handle, ACCESS_MASK mask) {
  std::vector<uint8_t> sd;
  try {
    sd = BuildEveryoneDescriptor(mask);
  } catch (const std::bad_alloc&) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return NtSetSecurityObject(handle, DACL_SECURITY_INFORMATION, sd.data());
}

FILE_BASIC_INFORMATION* UnlockFileAttributesWith(const TFileOpener& open) {
  HANDLE h;
  NTSTATUS s = open(FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA, FILE_SYNCHRONOUS_IO_NONALERT, &h);
  if (s == STATUS_ACCESS_DENIED) {
    // Let the attribute rights through the access list, then try again.
    HANDLE dacl;
    if (NT_SUCCESS(open(READ_CONTROL | WRITE_DAC, FILE_SYNCHRONOUS_IO_NONALERT, &dacl))) {
      std::vector<uint8_t> buf(512);
      ULONG needed = 0;
      NTSTATUS q = NtQuerySecurityObject(dacl, DACL_SECURITY_INFORMATION, buf.data(),
                                         static_cast<ULONG>(buf.size()), &needed);
      if (q == STATUS_BUFFER_TOO_SMALL && needed > buf.size() && needed < (1u << 20)) {
        buf.resize(needed);
        q = NtQuerySecurityObject(dacl, DACL_SECURITY_INFORMATION, buf.data(), needed, &needed);
      }
      if (NT_SUCCESS(q) && AllowAttributeWrites(buf.data(), buf.size()))
        NtSetSecurityObject(dacl, DACL_SECURITY_INFORMATION, buf.data());
      NtClose(dacl);
    }
    s = open(FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, FILE_SYNCHRONOUS_IO_NONALERT, &h);
  }
  if (!NT_SUCCESS(s)) return nullptr;
  auto* block = new (std::nothrow) FILE_BASIC_INFORMATION{};
  IO_STATUS_BLOCK io{};
  if (block && !NT_SUCCESS(NtQueryInformationFile(h, &io, block, sizeof *block, FileBasicInformation))) {
    delete block;
    block = nullptr;
  }
  if (block && (block->FileAttributes & FILE_ATTRIBUTE_READONLY)) {
    FILE_BASIC_INFORMATION writable = *block;
    writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    NtSetInformationFile(h, &io, &writable, sizeof writable, FileBasicInformation);
  }
  NtClose(h);
  return block;
}

FILE_BASIC_INFORMATION* UnlockFileAttributes(const char16_t* path) { return UnlockFileAttributesWith(PathOpener(path)); }

void RestoreFileAttributesWith(const TFileOpener& open, FILE_BASIC_INFORMATION* saved) {
  if (!saved) return;
  HANDLE h;
  if (NT_SUCCESS(open(FILE_WRITE_ATTRIBUTES, FILE_SYNCHRONOUS_IO_NONALERT, &h))) {
    FILE_BASIC_INFORMATION info = *saved;
    IO_STATUS_BLOCK io{};
    NtSetInformationFile(h, &io, &info, sizeof info, FileBasicInformation);
    NtClose(h);
  }
  delete saved;
}

void RestoreFileAttributes(const char16_t* path, FILE_BASIC_INFORMATION* saved) {
  RestoreFileAttributesWith(PathOpener(path), saved);
}

bool IsDaclReadableWith(const TFileOpener& open) {
  HANDLE h;
  if (!NT_SUCCESS(open(READ_CONTROL, FILE_SYNCHRONOUS_IO_NONALERT, &h))) return true;
  std::vector<uint8_t> buf(512);
  ULONG needed = 0;
  NTSTATUS s = NtQuerySecurityObject(h, DACL_SECURITY_INFORMATION, buf.data(),
                                     static_cast<ULONG>(buf.size()), &needed);
  if (s == STATUS_BUFFER_TOO_SMALL && needed > buf.size() && needed < (1u << 20)) {
    buf.resize(needed);
    s = NtQuerySecurityObject(h, DACL_SECURITY_INFORMATION, buf.data(), needed, &needed);
  }
  NtClose(h);
  if (!NT_SUCCESS(s)) return true;
  return !IsLockedDownDescriptor(buf.data(), buf.size());
}

bool IsDaclReadable(const char16_t* path) { return IsDaclReadableWith(PathOpener(path)); }

NTSTATUS GrantFileAccessWith(const TFileOpener& open, ACCESS_MASK mask) {
  HANDLE h;
  NTSTATUS s = open(WRITE_DAC, FILE_SYNCHRONOUS_IO_NONALERT, &h);
  if (s == STATUS_ACCESS_DENIED) {
    HANDLE owner;
    if (NT_SUCCESS(open(WRITE_OWNER, FILE_SYNCHRONOUS_IO_NONALERT, &owner))) {
      TakeOwnership(owner);
      NtClose(owner);
    }
    s = open(WRITE_DAC, FILE_SYNCHRONOUS_IO_NONALERT, &h);
  }
  NTSTATUS result = s;
  if (NT_SUCCESS(s)) {
    result = SetEveryoneAccess(h, mask);
    NtClose(h);
    if (result == STATUS_NOT_SUPPORTED) result = STATUS_SUCCESS;  // no access lists to change
  }
  if (mask & (GENERIC_WRITE | GENERIC_ALL | DELETE | FILE_WRITE_DATA)) {
    HANDLE a;
    const NTSTATUS opened = open(FILE_WRITE_ATTRIBUTES, FILE_SYNCHRONOUS_IO_NONALERT, &a);
    NTSTATUS set = opened;
    if (NT_SUCCESS(opened)) {
      FILE_BASIC_INFORMATION info{};
      info.CreationTime.QuadPart = info.LastAccessTime.QuadPart = -1;
      info.LastWriteTime.QuadPart = info.ChangeTime.QuadPart = -1;
      info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      IO_STATUS_BLOCK io{};
      set = NtSetInformationFile(a, &io, &info, sizeof info, FileBasicInformation);
      NtClose(a);
    }
    if (NT_SUCCESS(result) && !NT_SUCCESS(set)) result = set;
  }
  return result;
}

NTSTATUS GrantFileAccess(const char16_t* path, ACCESS_MASK mask) { return GrantFileAccessWith(PathOpener(path), mask); }

void GetWindowsFolder(char16_t* buffer) { std::memcpy(buffer, u"\\SystemRoot", 12 * sizeof(char16_t)); }

bool IsFilePresent(const char16_t* path) {
  HANDLE h;
  NTSTATUS s = OpenPath(path, SYNCHRONIZE, 0, FILE_SYNCHRONOUS_IO_NONALERT, &h);
  if (NT_SUCCESS(s)) NtClose(h);
  // Only "not found" means absent: a path that cannot be told (refused,
  // locked, too long, ...) may still name a file, and its absence would be
  // reported as a success.
  return s != STATUS_OBJECT_NAME_NOT_FOUND && s != STATUS_OBJECT_PATH_NOT_FOUND;
}

namespace {

// How the folder of a path lists its last component.
enum class TListing { Spelled, NotSpelled, Unreadable };

TListing ListingOf(const char16_t* path) {
  UNICODE_STRING nt;
  if (!MakeNtPath(&nt, path, true)) return TListing::Unreadable;
  const size_t units = nt.Length / 2;
  size_t slash = units;
  while (slash > 0 && nt.Buffer[slash - 1] != u'\\') --slash;
  TListing result = TListing::Unreadable;
  HANDLE dir;
  // The folder up to and with its last '\', the name after it as the search
  // pattern (matched without regard to case: every case twin comes).
  UNICODE_STRING folder{static_cast<USHORT>(slash * 2), static_cast<USHORT>(slash * 2), nt.Buffer};
  UNICODE_STRING name{static_cast<USHORT>((units - slash) * 2), static_cast<USHORT>((units - slash) * 2),
                      nt.Buffer + slash};
  if (slash > 0 && slash < units &&
      NT_SUCCESS(OpenNt(&folder, FILE_LIST_DIRECTORY, kShareAll,
                        FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &dir))) {
    result = TListing::NotSpelled;
    alignas(8) uint8_t buf[4096];
    // Each call hands out at least one entry until the listing ends.
    for (bool first = true; result == TListing::NotSpelled; first = false) {
      IO_STATUS_BLOCK io{};
      const NTSTATUS q = NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, buf, sizeof buf,
                                              FileDirectoryInformation, false, &name, first);
      if (q == STATUS_NO_MORE_FILES || q == STATUS_NO_SUCH_FILE) break;
      if (!NT_SUCCESS(q)) {
        result = TListing::Unreadable;
        break;
      }
      for (size_t at = 0; at + FILE_DIRECTORY_INFORMATION_HEADER <= sizeof buf;) {
        const uint32_t next = LoadLe32(buf + at + offsetof(FILE_DIRECTORY_INFORMATION, NextEntryOffset));
        const uint32_t bytes = LoadLe32(buf + at + offsetof(FILE_DIRECTORY_INFORMATION, FileNameLength));
        const size_t text = at + FILE_DIRECTORY_INFORMATION_HEADER;
        if (bytes == name.Length && bytes <= sizeof buf - text &&
            std::memcmp(buf + text, name.Buffer, bytes) == 0) {
          result = TListing::Spelled;
          break;
        }
        if (next == 0) break;
        at += next;
      }
    }
    NtClose(dir);
  }
  RtlFreeUnicodeString(&nt);
  return result;
}

}  // namespace

bool IsListedAsSpelled(const char16_t* path) { return ListingOf(path) == TListing::Spelled; }

bool IsFileStillPresent(const char16_t* path, bool listedAsSpelled) {
  if (!listedAsSpelled) return IsFilePresent(path);
  switch (ListingOf(path)) {
    case TListing::Spelled: return true;
    case TListing::NotSpelled: return false;
    default: return IsFilePresent(path);  // nothing can be told from the folder
  }
}

bool AppendPendingDelete(const uint8_t* existing, size_t existingSize, std::u16string_view ntPath,
                         std::vector<uint8_t>* out, bool* alreadyListed) {
  if (alreadyListed) *alreadyListed = false;
  if (existingSize % 2 != 0 || ntPath.empty()) return false;
  size_t units = existingSize / 2;
  auto unit = [&](size_t i) { return static_cast<char16_t>(LoadLe16(existing + 2 * i)); };
  // Whether units [from, to) spell the path, without regard to ASCII case.
  auto names = [&](size_t from, size_t to) {
    if (to - from != ntPath.size()) return false;
    for (size_t n = 0; n < ntPath.size(); ++n) {
      char16_t a = unit(from + n), b = ntPath[n];
      if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
      if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
      if (a != b) return false;
    }
    return true;
  };
  // Walk whole pairs (source, target; the target may be empty). The list
  // ends at an empty source, or at the end of the data. The file is already
  // listed when the last pair that names it deletes it.
  size_t i = 0, keep = 0;
  bool listed = false;
  while (i < units) {
    if (unit(i) == 0) break;  // empty source: the closing text
    size_t j = i;
    while (j < units && unit(j) != 0) ++j;
    if (j == units) return false;  // unterminated source
    const bool source = names(i, j);
    ++j;
    size_t k = j;
    while (k < units && unit(k) != 0) ++k;
    if (k == units) return false;  // a source without its target
    if (source || names(j, k)) listed = source && k == j;
    i = keep = k + 1;
  }
  // Whatever follows the closing text must be zeros; anything else is data
  // this routine does not understand and will not drop.
  for (size_t z = keep; z < units; ++z)
    if (unit(z) != 0) return false;
  if (listed && alreadyListed) {
    // Listed twice, the file would be deleted twice at the restart, and a
    // run killed and run again would add it each time.
    *alreadyListed = true;
    out->assign(existing, existing + existingSize);
    return true;
  }
  std::vector<uint8_t> r(existing, existing + keep * 2);
  auto add = [&](char16_t c) {
    r.push_back(static_cast<uint8_t>(c));
    r.push_back(static_cast<uint8_t>(c >> 8));
  };
  for (char16_t c : ntPath) add(c);
  add(0);  // end of the path
  add(0);  // the empty target: delete
  add(0);  // the closing empty text
  *out = std::move(r);
  return true;
}

bool ScheduleDeleteOnReboot(const char16_t* path, bool* added) {
  if (added) *added = false;
  UNICODE_STRING nt;
  if (!MakeNtPath(&nt, path, true)) return false;
  std::u16string ntPath(nt.Buffer, nt.Length / 2);
  RtlFreeUnicodeString(&nt);

  static char16_t kKey[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";
  static char16_t kValue[] = u"PendingFileRenameOperations";
  UNICODE_STRING keyName, valueName;
  RtlInitUnicodeString(&keyName, kKey);
  RtlInitUnicodeString(&valueName, kValue);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &keyName, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE key = nullptr;
  if (!NT_SUCCESS(NtOpenKey(&key, KEY_QUERY_VALUE | KEY_SET_VALUE, &oa))) return false;

  ULONG type = REG_MULTI_SZ, titleIndex = 0, needed = 0;
  std::vector<uint8_t> data;
  NTSTATUS s = NtQueryValueKey(key, &valueName, KeyValuePartialInformation, nullptr, 0, &needed);
  bool ok = true;
  if (s == STATUS_BUFFER_TOO_SMALL || s == STATUS_BUFFER_OVERFLOW || NT_SUCCESS(s)) {
    std::vector<uint8_t> buf(needed > 12 ? needed : 16);
    s = NtQueryValueKey(key, &valueName, KeyValuePartialInformation, buf.data(),
                        static_cast<ULONG>(buf.size()), &needed);
    if (NT_SUCCESS(s)) {
      uint32_t length = LoadLe32(buf.data() + 8);
      if (length > buf.size() - 12) ok = false;
      titleIndex = LoadLe32(buf.data());
      type = LoadLe32(buf.data() + 4);
      if (ok) data.assign(buf.begin() + 12, buf.begin() + 12 + length);
    } else {
      ok = false;
    }
  } else if (s != STATUS_OBJECT_NAME_NOT_FOUND) {
    ok = false;
  }
  std::vector<uint8_t> value;
  bool listed = false;
  ok = ok && AppendPendingDelete(data.data(), data.size(), ntPath, &value, &listed) && value.size() <= 0xFFFFFFFFu;
  if (ok && !listed) {
    s = NtSetValueKey(key, &valueName, titleIndex, type, value.data(), static_cast<ULONG>(value.size()));
    ok = NT_SUCCESS(s);
    if (ok && added) *added = true;
  }
  NtClose(key);
  return ok;
}

namespace {

// Opens a file by its id on its own volume ("\??\X:\"), the way around a
// name that cannot be opened. Fails where the host has no file ids.
NTSTATUS OpenByFileId(const UNICODE_STRING* ntPath, ACCESS_MASK access, ULONG options, HANDLE* out) {
  HANDLE h;
  NTSTATUS s = OpenNt(ntPath, FILE_READ_ATTRIBUTES, kShareAll, FILE_SYNCHRONOUS_IO_NONALERT, &h);
  if (!NT_SUCCESS(s)) return s;
  FILE_INTERNAL_INFORMATION id{};
  IO_STATUS_BLOCK io{};
  s = NtQueryInformationFile(h, &io, &id, sizeof id, FileInternalInformation);
  NtClose(h);
  if (!NT_SUCCESS(s)) return s;  // no file ids on this host
  std::u16string text(ntPath->Buffer, ntPath->Length / 2);
  if (text.size() < 7 || text.compare(0, 4, u"\\??\\") != 0 || text[5] != u':') return STATUS_NOT_SUPPORTED;
  std::u16string volumePath = text.substr(0, 7);
  UNICODE_STRING volumeName{static_cast<USHORT>(volumePath.size() * 2),
                            static_cast<USHORT>(volumePath.size() * 2), volumePath.data()};
  HANDLE volume;
  s = OpenNt(&volumeName, FILE_READ_ATTRIBUTES, kShareAll, FILE_SYNCHRONOUS_IO_NONALERT, &volume);
  if (!NT_SUCCESS(s)) return s;
  UNICODE_STRING idName{8, 8, reinterpret_cast<char16_t*>(&id.IndexNumber)};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &idName, 0, volume, nullptr);
  s = NtOpenFile(out, access | SYNCHRONIZE, &oa, &io, kShareAll, FILE_OPEN_BY_FILE_ID | options);
  NtClose(volume);
  return s;
}

}  // namespace

NTSTATUS DeleteFileById(const UNICODE_STRING* ntPath) {
  HANDLE byId;
  NTSTATUS s = OpenByFileId(ntPath, DELETE, FILE_SYNCHRONOUS_IO_NONALERT, &byId);
  if (!NT_SUCCESS(s)) return s;
  IO_STATUS_BLOCK io{};
  FILE_DISPOSITION_INFORMATION disp{true};
  s = NtSetInformationFile(byId, &io, &disp, sizeof disp, FileDispositionInformation);
  NtClose(byId);
  return s;
}

NTSTATUS ZeroFileStart(const UNICODE_STRING* ntPath) {
  HANDLE byId;
  NTSTATUS s = OpenByFileId(ntPath, FILE_WRITE_DATA, 0, &byId);  // nothing written without file ids
  if (!NT_SUCCESS(s)) return s;
  IO_STATUS_BLOCK io{};
  HANDLE event;
  s = NtCreateEvent(&event, EVENT_ALL_ACCESS, nullptr, NotificationEvent, false);
  if (NT_SUCCESS(s)) {
    const uint8_t zeros[2] = {0, 0};
    LARGE_INTEGER at;
    at.QuadPart = 0;
    s = NtWriteFile(byId, event, nullptr, nullptr, &io, zeros, 2, &at, nullptr);
    if (s == STATUS_PENDING) {
      NtWaitForSingleObject(event, false, nullptr);
      s = io.Status;
    }
    NtClose(event);
  }
  NtClose(byId);
  return s;
}

namespace {

// Whether a regular file is at the path: STATUS_SUCCESS for one,
// STATUS_FILE_IS_A_DIRECTORY for a folder or a drive root, else the status
// of the open (not found, access denied, ...).
NTSTATUS RegularFileAt(const char16_t* path) {
  HANDLE h;
  NTSTATUS s = OpenPath(path, FILE_READ_ATTRIBUTES, kShareAll,
                        FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &h);
  if (NT_SUCCESS(s)) NtClose(h);
  return s;
}

bool IsNotFound(NTSTATUS s) { return s == STATUS_OBJECT_NAME_NOT_FOUND || s == STATUS_OBJECT_PATH_NOT_FOUND; }

}  // namespace

NTSTATUS ForceDeleteFile(const char16_t* path) {
  // Only a regular file is deleted or scheduled: a folder or a drive root is
  // refused before anything about it is changed.
  NTSTATUS kind = RegularFileAt(path);
  if (IsNotFound(kind)) return STATUS_SUCCESS;
  if (kind == STATUS_FILE_IS_A_DIRECTORY) return kind;
  GrantFileAccess(path, GENERIC_ALL);
  if (!NT_SUCCESS(kind)) {
    kind = RegularFileAt(path);
    if (IsNotFound(kind)) return STATUS_SUCCESS;
    if (!NT_SUCCESS(kind)) return kind;
  }
  UNICODE_STRING nt;
  if (!MakeNtPath(&nt, path, true)) return STATUS_OBJECT_NAME_INVALID;
  // Whether the file is gone is asked of the name as its folder spells it,
  // so that a case twin beside it is never taken for it (nor scheduled).
  const bool listed = IsListedAsSpelled(path);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &nt, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  NTSTATUS s = NtDeleteFile(&oa);
  if (IsFileStillPresent(path, listed)) {
    NTSTATUS byId = DeleteFileById(&nt);
    if (NT_SUCCESS(s) || s == STATUS_NOT_SUPPORTED) s = byId;
    // Still there: it goes at the next start, or the failure is reported.
    // The file's content is never damaged on the way.
    if (IsFileStillPresent(path, listed)) {
      if (NT_SUCCESS(s)) s = STATUS_CANNOT_DELETE;
      if (ScheduleDeleteOnReboot(path)) s = STATUS_DELETE_SCHEDULED;
    } else {
      s = byId;
    }
  }
  RtlFreeUnicodeString(&nt);
  return s;
}

namespace {

std::vector<uint8_t> QuerySecurity(HANDLE h, ULONG what) {
  std::vector<uint8_t> buf(512);
  ULONG needed = 0;
  NTSTATUS s = NtQuerySecurityObject(h, what, buf.data(), static_cast<ULONG>(buf.size()), &needed);
  if (s == STATUS_BUFFER_TOO_SMALL && needed > buf.size() && needed < (1u << 20)) {
    buf.resize(needed);
    s = NtQuerySecurityObject(h, what, buf.data(), needed, &needed);
  }
  if (!NT_SUCCESS(s)) buf.clear();
  return buf;
}

}  // namespace

void SaveFileAccessWith(const TFileOpener& open, TFileAccessState* state) {
  *state = TFileAccessState{};
  HANDLE h;
  if (NT_SUCCESS(open(READ_CONTROL, FILE_SYNCHRONOUS_IO_NONALERT, &h))) {
    state->Dacl = QuerySecurity(h, DACL_SECURITY_INFORMATION);
    state->Owner = QuerySecurity(h, OWNER_SECURITY_INFORMATION);
    NtClose(h);
  }
  if (NT_SUCCESS(open(FILE_READ_ATTRIBUTES, FILE_SYNCHRONOUS_IO_NONALERT, &h))) {
    IO_STATUS_BLOCK io{};
    state->HaveBasic = NT_SUCCESS(
        NtQueryInformationFile(h, &io, &state->Basic, sizeof state->Basic, FileBasicInformation));
    NtClose(h);
  }
}

void SaveFileAccess(const char16_t* path, TFileAccessState* state) { SaveFileAccessWith(PathOpener(path), state); }

void RestoreFileAccessWith(const TFileOpener& open, const TFileAccessState& state) {
  // Attributes first: the access list put back may no longer allow it.
  if (state.HaveBasic) RestoreFileAttributesWith(open, new (std::nothrow) FILE_BASIC_INFORMATION(state.Basic));
  HANDLE h;
  if (!state.Owner.empty() &&
      NT_SUCCESS(open(WRITE_OWNER, FILE_SYNCHRONOUS_IO_NONALERT, &h))) {
    std::vector<uint8_t> owner = state.Owner;
    NtSetSecurityObject(h, OWNER_SECURITY_INFORMATION, owner.data());
    NtClose(h);
  }
  if (!state.Dacl.empty() && NT_SUCCESS(open(WRITE_DAC, FILE_SYNCHRONOUS_IO_NONALERT, &h))) {
    std::vector<uint8_t> dacl = state.Dacl;
    NtSetSecurityObject(h, DACL_SECURITY_INFORMATION, dacl.data());
    NtClose(h);
  }
}

void RestoreFileAccess(const char16_t* path, const TFileAccessState& state) {
  RestoreFileAccessWith(PathOpener(path), state);
}

NTSTATUS DeleteFileWith(const TFileOpener& open, const std::function<bool()>& schedule) {
  const auto gone = [](NTSTATUS s) { return IsNotFound(s) || s == STATUS_FILE_DELETED; };
  constexpr ACCESS_MASK kAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
  constexpr ULONG kOptions = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;
  HANDLE h;
  NTSTATUS s = open(kAccess, kOptions, &h);
  if (s == STATUS_ACCESS_DENIED) {
    GrantFileAccessWith(open, GENERIC_ALL);
    s = open(kAccess, kOptions, &h);
  }
  if (gone(s)) return STATUS_SUCCESS;
  if (!NT_SUCCESS(s)) return s;
  FILE_DISPOSITION_INFORMATION disposition{true};
  IO_STATUS_BLOCK io{};
  s = NtSetInformationFile(h, &io, &disposition, sizeof disposition, FileDispositionInformation);
  if (s == STATUS_CANNOT_DELETE) {
    // Read-only: cleared for the deletion (the caller puts back what it
    // found when the file stays).
    FILE_BASIC_INFORMATION basic{};
    if (NT_SUCCESS(NtQueryInformationFile(h, &io, &basic, sizeof basic, FileBasicInformation))) {
      basic.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
      if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      if (NT_SUCCESS(NtSetInformationFile(h, &io, &basic, sizeof basic, FileBasicInformation)))
        s = NtSetInformationFile(h, &io, &disposition, sizeof disposition, FileDispositionInformation);
    }
  }
  NtClose(h);
  // Gone once the handle closed, unless the host refused it then; marked
  // for deletion while another handle of it (the caller's) is open, it goes
  // when that one closes.
  HANDLE again;
  const NTSTATUS present = open(FILE_READ_ATTRIBUTES, FILE_SYNCHRONOUS_IO_NONALERT, &again);
  if (gone(present) || (NT_SUCCESS(s) && present == STATUS_DELETE_PENDING)) return STATUS_SUCCESS;
  if (NT_SUCCESS(present)) NtClose(again);
  // Marked, and the name still opens: a host (Wine) that keeps it until the
  // last handle closes, the caller's own handle of the judged file among
  // them. The file goes when that one closes; the caller asks the name
  // again then, and a file still there is not deleted.
  if (NT_SUCCESS(s)) return STATUS_SUCCESS;
  if (NT_SUCCESS(s)) s = STATUS_CANNOT_DELETE;
  if (schedule && schedule()) s = STATUS_DELETE_SCHEDULED;
  return s;
}

NTSTATUS DeleteFileKeepingAccess(const char16_t* path) {
  TFileAccessState found;
  SaveFileAccess(path, &found);
  const bool listed = IsListedAsSpelled(path);
  const NTSTATUS s = ForceDeleteFile(path);
  if (s != STATUS_SUCCESS || IsFileStillPresent(path, listed)) {
    RestoreFileAccess(path, found);
    return s == STATUS_SUCCESS ? STATUS_CANNOT_DELETE : s;
  }
  return s;
}
