// The state folder of the Windows builds: "<Windows folder>\Purgix", made
// with an access list of its own and checked at every use (see
// platform/state_folder.h).
#include "platform/state_folder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/le_bytes.h"
#include "platform/nt_file.h"
#include "platform/nt_rtl.h"
#include "platform/win/drive_substitute.h"
#include "platform/win/ntdll_imports.h"

namespace {

constexpr ULONG kOwnerInformation = 1;
constexpr ULONG kDaclInformation = 4;
constexpr uint16_t kSelfRelative = 0x8000;
constexpr uint16_t kDaclPresent = 0x0004;
constexpr uint16_t kDaclProtected = 0x1000;
constexpr uint8_t kAccessAllowed = 0;
constexpr uint8_t kAccessDenied = 1;
constexpr uint8_t kObjectInherit = 0x01;
constexpr uint8_t kContainerInherit = 0x02;
constexpr uint8_t kInheritOnly = 0x08;
constexpr ACCESS_MASK kFileAllAccess = 0x001F01FF;
// Rights that let a holder change what the folder holds or who may.
constexpr ACCESS_MASK kWriting = 0x0002 | 0x0004 | 0x0010 | 0x0040 | 0x0100 | 0x00010000 | 0x00040000 |
                                 0x00080000 | 0x02000000 | 0x10000000 | 0x40000000;
constexpr int kTokenUser = 1;

using TSid = std::vector<uint8_t>;

TSid WellKnownSid(uint8_t authority, std::initializer_list<uint32_t> subs) {
  TSid sid = {1, static_cast<uint8_t>(subs.size()), 0, 0, 0, 0, 0, authority};
  for (uint32_t s : subs) {
    uint8_t b[4];
    StoreLe32(b, s);
    sid.insert(sid.end(), b, b + 4);
  }
  return sid;
}

const TSid& SystemSid() {
  static const TSid sid = WellKnownSid(5, {18});
  return sid;
}
const TSid& AdministratorsSid() {
  static const TSid sid = WellKnownSid(5, {32, 544});
  return sid;
}
const TSid& CreatorOwnerSid() {
  static const TSid sid = WellKnownSid(3, {0});
  return sid;
}

// The SID at `at` of a buffer, checked to lie before `end`; empty when not.
TSid SidAt(const std::vector<uint8_t>& buffer, size_t at, size_t end) {
  end = std::min(end, buffer.size());
  if (at == 0 || at > end || end - at < 8) return {};
  const size_t length = 8 + 4 * static_cast<size_t>(buffer[at + 1]);
  if (buffer[at] != 1 || buffer[at + 1] > 15 || end - at < length) return {};
  return TSid(buffer.begin() + static_cast<std::ptrdiff_t>(at),
              buffer.begin() + static_cast<std::ptrdiff_t>(at + length));
}

// The user the program runs as.
TSid TokenUser() {
  HANDLE token = nullptr;
  if (!NT_SUCCESS(ntdll::NtOpenProcessToken(NtCurrentProcessHandle(), 0x0008 /* TOKEN_QUERY */, &token))) return {};
  std::vector<uint8_t> buffer(256);
  ULONG returned = 0;
  NTSTATUS s = ntdll::NtQueryInformationToken(token, kTokenUser, buffer.data(), static_cast<ULONG>(buffer.size()), &returned);
  NtClose(token);
  if (!NT_SUCCESS(s)) return {};
  // TOKEN_USER: a pointer to the SID (inside the buffer) and its attributes.
  uintptr_t pointer = 0;
  std::memcpy(&pointer, buffer.data(), sizeof pointer);
  const uintptr_t base = reinterpret_cast<uintptr_t>(buffer.data());
  if (pointer < base || pointer >= base + buffer.size()) return {};
  return SidAt(buffer, pointer - base, buffer.size());
}

void PutAce(std::vector<uint8_t>& acl, const TSid& sid) {
  const size_t at = acl.size();
  acl.resize(at + 8);
  acl[at] = kAccessAllowed;
  acl[at + 1] = kObjectInherit | kContainerInherit;
  StoreLe16(acl.data() + at + 2, static_cast<uint16_t>(8 + sid.size()));
  StoreLe32(acl.data() + at + 4, kFileAllAccess);
  acl.insert(acl.end(), sid.begin(), sid.end());
}

// A self-relative security descriptor whose access list, kept from the
// folder above it, lets SYSTEM, Administrators and the program's own user
// alone in.
std::vector<uint8_t> OwnDescriptor(const TSid& user) {
  std::vector<uint8_t> acl(8, 0);
  uint16_t count = 0;
  for (const TSid* sid : {&SystemSid(), &AdministratorsSid(), &user}) {
    if (sid->empty() || (sid == &user && (user == SystemSid() || user == AdministratorsSid()))) continue;
    PutAce(acl, *sid);
    ++count;
  }
  acl[0] = 2;  // revision
  StoreLe16(acl.data() + 2, static_cast<uint16_t>(acl.size()));
  StoreLe16(acl.data() + 4, count);
  std::vector<uint8_t> sd(20, 0);
  sd[0] = 1;
  StoreLe16(sd.data() + 2, kSelfRelative | kDaclPresent | kDaclProtected);
  StoreLe32(sd.data() + 16, 20);  // the access list follows the header
  sd.insert(sd.end(), acl.begin(), acl.end());
  return sd;
}

std::vector<uint8_t> QuerySecurity(HANDLE h, ULONG what) {
  std::vector<uint8_t> buffer(1024);
  ULONG needed = 0;
  NTSTATUS s = NtQuerySecurityObject(h, what, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
  if (s == STATUS_BUFFER_TOO_SMALL && needed > buffer.size() && needed < (1u << 20)) {
    buffer.resize(needed);
    s = NtQuerySecurityObject(h, what, buffer.data(), needed, &needed);
  }
  if (!NT_SUCCESS(s)) buffer.clear();
  return buffer;
}

// Why the folder's owner and access list let somebody else than SYSTEM,
// Administrators and the program's own user write into it; empty when they
// do not.
std::string Trouble(HANDLE folder, const TSid& user) {
  const auto trusted = [&](const TSid& sid) {
    return sid == SystemSid() || sid == AdministratorsSid() || (!user.empty() && sid == user);
  };
  const std::vector<uint8_t> owner = QuerySecurity(folder, kOwnerInformation);
  const std::vector<uint8_t> dacl = QuerySecurity(folder, kDaclInformation);
  if (owner.size() < 20 || dacl.size() < 20) return "its access list cannot be read";
  if (!trusted(SidAt(owner, LoadLe32(owner.data() + 4), owner.size()))) return "it belongs to another user";
  const uint16_t control = LoadLe16(dacl.data() + 2);
  const uint32_t aclAt = LoadLe32(dacl.data() + 16);
  if (!(control & kDaclPresent) || aclAt == 0) return "it has no access list (everybody may write into it)";
  if (!(control & kSelfRelative) || aclAt > dacl.size() || dacl.size() - aclAt < 8)
    return "its access list cannot be read";
  const size_t aclSize = LoadLe16(dacl.data() + aclAt + 2);
  const size_t count = LoadLe16(dacl.data() + aclAt + 4);
  if (aclSize < 8 || aclSize > dacl.size() - aclAt) return "its access list cannot be read";
  size_t at = aclAt + 8;
  const size_t end = aclAt + aclSize;
  for (size_t i = 0; i < count; ++i) {
    if (end - at < 8) return "its access list cannot be read";
    const uint8_t type = dacl[at], flags = dacl[at + 1];
    const size_t size = LoadLe16(dacl.data() + at + 2);
    if (size < 8 || size > end - at) return "its access list cannot be read";
    const ACCESS_MASK mask = LoadLe32(dacl.data() + at + 4);
    // Every entry that grants anything counts, those passed on to what the
    // folder will hold included; only a denial never widens anything.
    if (type != kAccessDenied && (mask & kWriting)) {
      // An entry of another kind (an object or conditional one) names its
      // SID elsewhere: taken as untrusted.
      const TSid sid = type == kAccessAllowed ? SidAt(dacl, at + 8, at + size) : TSid();
      const bool creator = sid == CreatorOwnerSid() && (flags & kInheritOnly);
      if (!trusted(sid) && !creator) return "others than SYSTEM and Administrators may write into it";
    }
    at += size;
  }
  return {};
}

std::mutex gLock;

// "\??\C:\Windows\Purgix" (no final separator), or empty: in the Windows
// folder as the kernel tells every process, there on Windows and under Wine
// alike, where \SystemRoot cannot be opened.
std::u16string FolderPath() {
  const std::u16string windows = PlatformWindowsFolder();
  return windows.empty() ? std::u16string() : windows + u"\\Purgix";
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace

std::u16string PlatformStateFileHostName(std::u16string_view fileName) {
  const std::u16string nt = FolderPath();
  return nt.empty() ? std::u16string(fileName) : nt.substr(4) + u"\\" + std::u16string(fileName);
}

std::u16string PlatformHostFolderName(std::u16string_view ntFolder) {
  // The drive is the machine's own: its DOS name says where it was.
  constexpr std::u16string_view kDos = u"\\??\\";
  if (ntFolder.substr(0, kDos.size()) == kDos) return std::u16string(ntFolder.substr(kDos.size()));
  return std::u16string(ntFolder);
}

std::vector<std::u16string> PlatformOtherUsersJournals(size_t) { return {}; }

std::string PlatformStateFolderName() {
  const std::u16string nt = FolderPath();
  return nt.empty() ? std::string() : Narrow(nt.substr(4));
}

NTSTATUS PlatformStateFolder(std::u16string* ntPath, std::string* problem) {
  std::lock_guard<std::mutex> guard(gLock);
  const std::u16string folder = FolderPath();
  const auto fail = [&](NTSTATUS s, const std::string& why) {
    if (problem) *problem = why;
    return s;
  };
  if (folder.empty()) return fail(STATUS_OBJECT_PATH_NOT_FOUND, "the Windows folder is not known");
  const std::string name = Narrow(folder.substr(4));
  PlatformKeepUnsubstituted(folder);
  const TSid user = TokenUser();
  std::vector<uint8_t> descriptor = OwnDescriptor(user);
  UNICODE_STRING counted{static_cast<USHORT>(folder.size() * 2), static_cast<USHORT>(folder.size() * 2),
                         const_cast<char16_t*>(folder.data())};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &counted, OBJ_CASE_INSENSITIVE, nullptr, descriptor.data());
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  // Never through a link or junction: opened as itself, and refused when
  // it is one.
  NTSTATUS s = NtCreateFile(&h, FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE, &oa, &io, nullptr, 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN_IF,
                            FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr, 0);
  if (!NT_SUCCESS(s))
    return fail(s, name + " cannot be made or opened (status 0x" + [&] {
      static const char hex[] = "0123456789ABCDEF";
      std::string t;
      for (int d = 7; d >= 0; --d) t += hex[(static_cast<uint32_t>(s) >> (4 * d)) & 0xF];
      return t;
    }() + "): run the program as an administrator.");
  FILE_BASIC_INFORMATION basic{};
  std::string why;
  if (!NT_SUCCESS(NtQueryInformationFile(h, &io, &basic, sizeof basic, FileBasicInformation)) ||
      (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
    why = "it is a link or junction, not a folder of its own";
  if (why.empty()) why = Trouble(h, user);
  NtClose(h);
  if (!why.empty())
    return fail(STATUS_ACCESS_DENIED, name + " cannot hold the program's repair journals: " + why +
                                          ". Remove it, and the program makes it anew.");
  if (ntPath) *ntPath = folder + u"\\";
  return STATUS_SUCCESS;
}
