/*
 * Pins a file by identity rather than by path, so later acts reach that same file even if names on
 * the drive have moved. A hold turns the path into NT form, splits it at the last separator, opens
 * the folder, then opens the name inside it and records the file's identity. Later opens go
 * through the kept folder handle and are compared with that identity before the caller gets a
 * handle. A separate walk from the drive's root checks that a full path still arrives at the same
 * file.
 */
#include "remover/repair/judged_file.h"

#include "platform/nt_file.h"
#include "platform/nt_rtl.h"
#include "remover/framework/text_helpers.h"

namespace {

// Sharing everything means a held target blocks nobody from renaming, writing or deleting; the
// identity checks, not locks, detect such changes.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

TJudgedTarget::~TJudgedTarget() { Release(); }

void TJudgedTarget::Release() {
  LetGoOfFile();
  if (Folder) NtClose(Folder);
  Folder = nullptr;
  Name.clear();
  FolderText.clear();
  Id = TFileIdentity();
}

// Folder, Name and Id stay, so Open still works afterwards, while Held() turns false.
void TJudgedTarget::LetGoOfFile() {
  if (HeldHandle) NtClose(HeldHandle);
  HeldHandle = nullptr;
}

bool TJudgedTarget::OpenFolderOf(const char16_t* path) {
  // Dropping the earlier target first lets one object be reused without leaking its handles or
  // mixing two targets' state.
  Release();
  UNICODE_STRING nt{};
  if (!path || !MakeNtPath(&nt, path, true)) return false;
  std::u16string text(nt.Buffer, nt.Length / sizeof(char16_t));
  RtlFreeUnicodeString(&nt);
  const size_t slash = text.rfind(u'\\');
  if (slash == std::u16string::npos || slash + 1 >= text.size()) return false;
  Name = text.substr(slash + 1);
  FolderText = text.substr(0, slash + 1);
  // A drive's root keeps its separator ("\??\C:\"), any other folder goes
  // without it.
  std::u16string folder = text.substr(0, slash);
  if (folder.size() >= 2 && folder.back() == u':') folder += u'\\';
  UNICODE_STRING name{static_cast<USHORT>(folder.size() * 2), static_cast<USHORT>(folder.size() * 2), folder.data()};
  if (folder.size() > 0x7FFF) return false;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  if (!NT_SUCCESS(NtOpenFile(&Folder, FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE, &oa, &io, kShareAll,
                             FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT))) {
    Folder = nullptr;
    return false;
  }
  return true;
}

namespace {

// The name in the folder, opened as itself.
NTSTATUS OpenIn(HANDLE folder, const std::u16string& name, ACCESS_MASK access, ULONG share, ULONG options,
                HANDLE* out) {
  *out = nullptr;
  // UNICODE_STRING counts bytes in 16 bits: 0x7FFF characters make 65534 bytes, and one more would
  // wrap around.
  if (!folder || name.empty() || name.size() > 0x7FFF) return STATUS_OBJECT_NAME_INVALID;
  UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                      const_cast<char16_t*>(name.data())};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
  IO_STATUS_BLOCK io{};
  const NTSTATUS s = NtOpenFile(out, access | SYNCHRONIZE, &oa, &io, share, options | FILE_OPEN_REPARSE_POINT);
  if (!NT_SUCCESS(s)) *out = nullptr;
  return s;
}

}  // namespace

bool TJudgedTarget::Hold(const char16_t* path, HANDLE judged) {
  // The name held must be the file the judging handle read.
  TFileIdentity want;
  // HoldNamed fills Id from whatever the name leads to now, so the judged identity is read into a
  // separate variable first and compared last. A failure at any step also drops a target held
  // before the call.
  if (!judged || !NT_SUCCESS(QueryFileIdentity(judged, &want)) || !HoldNamed(path) || Id != want) {
    Release();
    return false;
  }
  return true;
}

bool TJudgedTarget::HoldNamed(const char16_t* path) {
  // The order matters: OpenFolderOf sets the Folder and Name that OpenIn uses, and the identity is
  // read from the handle OpenIn returns.
  if (!OpenFolderOf(path) ||
      !NT_SUCCESS(OpenIn(Folder, Name, FILE_READ_ATTRIBUTES, kShareAll,
                         FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &HeldHandle)) ||
      !NT_SUCCESS(QueryFileIdentity(HeldHandle, &Id))) {
    Release();
    return false;
  }
  return true;
}

NTSTATUS TJudgedTarget::Open(ACCESS_MASK access, ULONG share, ULONG options, HANDLE* out) const {
  *out = nullptr;
  // With nothing held, callers get the same status as for a name that now leads to another file.
  if (!Folder) return STATUS_FILE_DELETED;
  HANDLE h;
  const NTSTATUS s = OpenIn(Folder, Name, access, share, options, &h);
  if (!NT_SUCCESS(s)) return s;
  TFileIdentity found;
  // *out stays null until the identity matches, so a caller never receives a handle to a different
  // file.
  if (!NT_SUCCESS(QueryFileIdentity(h, &found)) || found != Id) {
    NtClose(h);
    return STATUS_FILE_DELETED;
  }
  *out = h;
  return STATUS_SUCCESS;
}

TFileOpener TJudgedTarget::Opener() const {
  // The opener captures this object by pointer, so the target must outlive it. After Release it
  // fails with STATUS_FILE_DELETED.
  return [this](ACCESS_MASK access, ULONG options, HANDLE* h) { return Open(access, kShareAll, options, h); };
}

NTSTATUS OpenBeneathDriveRoot(const std::u16string& ntPath, ACCESS_MASK access, ULONG share, ULONG disposition,
                              ULONG options, HANDLE* out, uint64_t* information) {
  *out = nullptr;
  size_t rootEnd = 0;  // where the first name below the root starts
  // Sizes must exceed the root's 7 or 12 characters, so that at least one character is left below
  // it to open.
  if (ntPath.size() > 7 && ntPath.compare(0, 4, u"\\??\\") == 0 && ntPath[5] == u':' && ntPath[6] == u'\\') {
    rootEnd = 7;
  } else if (ntPath.size() > 12 && EqualNoCaseAscii(ntPath.substr(0, 12).c_str(), u"\\SystemRoot\\")) {
    rootEnd = 12;
  } else {
    return STATUS_OBJECT_NAME_INVALID;
  }
  const auto open = [](HANDLE folder, std::u16string name, ACCESS_MASK want, ULONG shareWith, ULONG how,
                       ULONG with, HANDLE* h, uint64_t* told) {
    if (name.empty() || name.size() > 0x7FFF) return STATUS_OBJECT_NAME_INVALID;
    UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2), name.data()};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &text, OBJ_CASE_INSENSITIVE, folder, nullptr);
    IO_STATUS_BLOCK io{};
    const NTSTATUS s = NtCreateFile(h, want | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, shareWith, how,
                                    with | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    // Folder opens pass null here, so the caller's `information` stays untouched when the walk
    // ends before the last name.
    if (told) *told = io.Information;
    if (!NT_SUCCESS(s)) *h = nullptr;
    return s;
  };
  HANDLE folder;
  NTSTATUS s = open(nullptr, ntPath.substr(0, rootEnd), FILE_TRAVERSE | FILE_LIST_DIRECTORY, kShareAll, FILE_OPEN,
                    FILE_DIRECTORY_FILE, &folder, nullptr);
  if (!NT_SUCCESS(s)) return s;
  size_t at = rootEnd;
  for (size_t slash; (slash = ntPath.find(u'\\', at)) != std::u16string::npos; at = slash + 1) {
    HANDLE next;
    s = open(folder, ntPath.substr(at, slash - at), FILE_TRAVERSE | FILE_LIST_DIRECTORY, kShareAll, FILE_OPEN,
             FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &next, nullptr);
    // The parent is closed before the status is checked, so a failed step leaks nothing; on
    // success the child alone carries the walk on.
    NtClose(folder);
    if (!NT_SUCCESS(s)) return s;
    folder = next;
  }
  s = open(folder, ntPath.substr(at), access, share, disposition, options | FILE_OPEN_REPARSE_POINT, out, information);
  NtClose(folder);
  return s;
}

bool TJudgedTarget::PathStillNames(const char16_t* path) const {
  HANDLE h;
  // Open has already compared the identity, so success is enough here. The second open below
  // starts from the root and needs its own comparison.
  if (!NT_SUCCESS(Open(FILE_READ_ATTRIBUTES, kShareAll, FILE_SYNCHRONOUS_IO_NONALERT, &h))) return false;
  NtClose(h);
  UNICODE_STRING nt{};
  if (!path || !MakeNtPath(&nt, path, true)) return false;
  const std::u16string text(nt.Buffer, nt.Length / sizeof(char16_t));
  RtlFreeUnicodeString(&nt);
  if (!NT_SUCCESS(OpenBeneathDriveRoot(text, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &h)))
    return false;
  TFileIdentity found;
  const bool same = NT_SUCCESS(QueryFileIdentity(h, &found)) && found == Id;
  NtClose(h);
  return same;
}

bool TJudgedTarget::HoldsFolderOf(const char16_t* path) const {
  if (!Folder) return false;
  UNICODE_STRING nt{};
  if (!path || !MakeNtPath(&nt, path, true)) return false;
  const std::u16string text(nt.Buffer, nt.Length / sizeof(char16_t));
  RtlFreeUnicodeString(&nt);
  const size_t slash = text.rfind(u'\\');
  // Only NT text is compared, without regard to ASCII case, and the disk is not consulted: the
  // same folder spelt differently gives false. Comparing lengths first rejects most other folders
  // cheaply.
  if (slash == std::u16string::npos || slash + 1 >= text.size() || slash + 1 != FolderText.size()) return false;
  return EqualNoCaseAscii(text.substr(0, slash + 1).c_str(), FolderText.c_str());
}
