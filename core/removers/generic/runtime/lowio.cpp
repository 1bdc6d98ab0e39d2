/*
 * Provides C-style file and directory calls directly on the NT file API, with the handle itself as
 * the descriptor, so there is no descriptor table. Opens go through OpenFileHandle, which turns
 * runtime flags into NT terms; reads, writes and seeks then share the position NT keeps in the
 * file object. A directory search is a heap record that OpenDirectorySearch builds,
 * QueryDirectoryEntry fills and CloseDirectorySearch frees. The find calls add batches and a
 * locked set of open searches: a handle comes from a find-first call, is stepped by _wfindnext and
 * ends with _findclose.
 */
#include "runtime/lowio.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/nt_file.h"
#include "platform/nt_rtl.h"
#include "runtime/file_security.h"
#include "runtime/rt_errno.h"

namespace {

HANDLE ToHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)); }

int Fail(NTSTATUS status) {
  SetErrnoFromStatus(status);
  return -1;
}

// A FILETIME counts 100 ns units from 1601, so dividing by ten million gives seconds, and the
// subtraction moves the origin to 1970: 116444736000000000 becomes 0.
int64_t SecondsFromFiletime(int64_t ft) { return ft / 10000000LL - 11644473600LL; }

}  // namespace

// The record owns both handles and both heap buffers (Entry and Pattern.Buffer);
// CloseDirectorySearch releases them together.
struct TDirectorySearch {
  uint8_t* Entry = nullptr;
  UNICODE_STRING Pattern{};
  HANDLE Directory = nullptr;
  HANDLE Event = nullptr;
  uint32_t BufferSize = DIRECTORY_SEARCH_BUFFER;
  uint32_t Magic = DIRECTORY_SEARCH_MAGIC;
  // True until the first query, which makes NT start the scan and take the name pattern; later
  // queries continue from there.
  bool Restart = true;
  FILE_INFORMATION_CLASS InfoClass = FileDirectoryInformation;
  // A find search takes as many entries per call as the buffer holds and
  // hands them out one by one: the one handed out last starts at At, and
  // the call filled Filled bytes.
  bool Batched = false;
  uint32_t At = 0;
  uint32_t Filled = 0;
};

int OpenFileHandle(const UNICODE_STRING* ntPath, int flags, int mode) {
  ACCESS_MASK access;
  switch (flags & 3) {
    case RT_O_RDONLY: access = GENERIC_READ; break;
    case RT_O_WRONLY: access = GENERIC_WRITE; break;
    case RT_O_RDWR: access = GENERIC_READ | GENERIC_WRITE; break;
    // Reached when both access bits are set (flags & 3 is 3), which names no access mode.
    default: _set_errno(RT_EINVAL); return -1;
  }
  access |= SYNCHRONIZE;
  ULONG disposition = FILE_OPEN;
  bool truncate = false;
  switch (flags & (RT_O_CREAT | RT_O_TRUNC | RT_O_EXCL)) {
    case 0:
    // Without RT_O_CREAT the exclusive bit has no effect: the file must already exist.
    case RT_O_EXCL: disposition = FILE_OPEN; break;
    case RT_O_CREAT: disposition = FILE_OPEN_IF; break;
    case RT_O_TRUNC:
    // Truncating without creating is done in two steps: FILE_OPEN fails on a missing file, and the
    // length is cut once the handle is open.
    case RT_O_TRUNC | RT_O_EXCL: disposition = FILE_OPEN; truncate = true; break;
    case RT_O_CREAT | RT_O_TRUNC: disposition = FILE_OVERWRITE_IF; break;
    case RT_O_CREAT | RT_O_EXCL:
    case RT_O_CREAT | RT_O_TRUNC | RT_O_EXCL: disposition = FILE_CREATE; break;
  }
  ULONG attributes = FILE_ATTRIBUTE_NORMAL;
  // A created file is read-only unless mode grants writing: RT_S_IREAD alone sets the attribute,
  // RT_S_IREAD | RT_S_IWRITE does not.
  if ((flags & RT_O_CREAT) && !(mode & RT_S_IWRITE)) attributes |= FILE_ATTRIBUTE_READONLY;
  if (flags & RT_O_SHORT_LIVED) attributes |= FILE_ATTRIBUTE_TEMPORARY;
  // Zero sharing refuses other opens for reading, writing or deleting while this handle is open.
  ULONG share = 0;
  // Synchronous mode makes NT keep a current position for the handle, which _read, _write, _lseek
  // and _tell rely on; it also requires the SYNCHRONIZE access added above.
  ULONG options = FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE;
  if (flags & RT_O_TEMPORARY) {
    // FILE_DELETE_ON_CLOSE is refused by NT unless the handle was opened with DELETE access.
    access |= DELETE;
    share = FILE_SHARE_DELETE;
    options |= FILE_DELETE_ON_CLOSE;
  }
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, const_cast<UNICODE_STRING*>(ntPath), OBJ_CASE_INSENSITIVE,
                             nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS s = NtCreateFile(&h, access, &oa, &io, nullptr, attributes, share, disposition, options,
                            nullptr, 0);
  if (!NT_SUCCESS(s)) return Fail(s);
  if (truncate) {
    // The zeroed structure is the new length: end of file at byte 0.
    FILE_END_OF_FILE_INFORMATION eof{};
    s = NtSetInformationFile(h, &io, &eof, sizeof eof, FileEndOfFileInformation);
    if (!NT_SUCCESS(s)) {
      NtClose(h);
      return Fail(s);
    }
  }
  intptr_t value = reinterpret_cast<intptr_t>(h);
  if (value > INT_MAX) {  // cannot be told apart as an int
    NtClose(h);
    return Fail(STATUS_INSUFFICIENT_RESOURCES);
  }
  _set_errno(0);
  return static_cast<int>(value);
}

int _wopen(const char16_t* path, int flags, int mode) {
  UNICODE_STRING nt;
  // On success MakeNtPath leaves a buffer in nt that is freed here after the open, whether or not
  // the open worked.
  if (!MakeNtPath(&nt, path, true)) return Fail(STATUS_OBJECT_NAME_INVALID);
  int fd = OpenFileHandle(&nt, flags, mode);
  RtlFreeUnicodeString(&nt);
  return fd;
}

int32_t _tell(int fd) {
  FILE_POSITION_INFORMATION pos{};
  IO_STATUS_BLOCK io{};
  NTSTATUS s = NtQueryInformationFile(ToHandle(fd), &io, &pos, sizeof pos, FilePositionInformation);
  if (!NT_SUCCESS(s)) return Fail(s);
  // The result is 32 bits wide, so a position from 2147483648 up is an error rather than a wrapped
  // negative number.
  if (pos.CurrentByteOffset.QuadPart > INT32_MAX) return Fail(STATUS_INVALID_PARAMETER);
  return static_cast<int32_t>(pos.CurrentByteOffset.QuadPart);
}

// Works out an absolute position from the start (0), the current position (1) or the end of file
// (2), then sets it. In a 100-byte file, offset -10 from the end gives 90, while -101 gives -1 and
// is refused. A target past the end is not refused here.
int32_t _lseek(int fd, int32_t offset, int origin) {
  IO_STATUS_BLOCK io{};
  int64_t base;
  if (origin == 0) {
    base = 0;
  } else if (origin == 1) {
    FILE_POSITION_INFORMATION pos{};
    NTSTATUS s = NtQueryInformationFile(ToHandle(fd), &io, &pos, sizeof pos, FilePositionInformation);
    if (!NT_SUCCESS(s)) return Fail(s);
    base = pos.CurrentByteOffset.QuadPart;
  } else if (origin == 2) {
    FILE_STANDARD_INFORMATION st{};
    NTSTATUS s = NtQueryInformationFile(ToHandle(fd), &io, &st, sizeof st, FileStandardInformation);
    if (!NT_SUCCESS(s)) return Fail(s);
    base = st.EndOfFile.QuadPart;
  } else {
    _set_errno(RT_EINVAL);
    return -1;
  }
  int64_t target = base + offset;
  // Positions the 32-bit result cannot carry are refused, not wrapped.
  if (target < 0 || target > INT32_MAX) return Fail(STATUS_INVALID_PARAMETER);
  FILE_POSITION_INFORMATION pos{};
  pos.CurrentByteOffset.QuadPart = target;
  NTSTATUS s = NtSetInformationFile(ToHandle(fd), &io, &pos, sizeof pos, FilePositionInformation);
  if (!NT_SUCCESS(s)) return Fail(s);
  return static_cast<int32_t>(target);
}

int _read(int fd, void* buffer, uint32_t count) {
  // Keeps the byte count within the int result, where a larger one would look negative; a caller
  // wanting more must call again.
  if (count > INT_MAX) count = INT_MAX;
  IO_STATUS_BLOCK io{};
  NTSTATUS s = NtReadFile(ToHandle(fd), nullptr, nullptr, nullptr, &io, buffer, count, nullptr, nullptr);
  // End of file is not a failure: io starts zeroed, so the caller gets a count of 0 and errno is
  // left alone.
  if (s == STATUS_SUCCESS || s == STATUS_END_OF_FILE) return static_cast<int>(io.Information);
  return Fail(s);
}

int _write(int fd, const void* buffer, uint32_t count) {
  if (count > INT_MAX) count = INT_MAX;
  IO_STATUS_BLOCK io{};
  NTSTATUS s = NtWriteFile(ToHandle(fd), nullptr, nullptr, nullptr, &io, buffer, count, nullptr, nullptr);
  // A full disk reports the bytes that did get written, so callers must compare the result with
  // count to notice it.
  if (s == STATUS_SUCCESS || s == STATUS_DISK_FULL) return static_cast<int>(io.Information);
  return Fail(s);
}

int _fstat64(int fd, TStat64* record) {
  if (!record) return Fail(STATUS_INVALID_PARAMETER);
  FILE_BASIC_INFORMATION basic{};
  FILE_STANDARD_INFORMATION standard{};
  IO_STATUS_BLOCK io{};
  NTSTATUS s = NtQueryInformationFile(ToHandle(fd), &io, &basic, sizeof basic, FileBasicInformation);
  if (NT_SUCCESS(s))
    s = NtQueryInformationFile(ToHandle(fd), &io, &standard, sizeof standard, FileStandardInformation);
  if (!NT_SUCCESS(s)) return Fail(s);
  // The caller's record is touched only once both queries have succeeded; clearing it also zeroes
  // the fields that are not set below.
  std::memset(record, 0, sizeof *record);
  record->Nlink = 1;
  record->Mode = (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
  record->Size = standard.EndOfFile.QuadPart;
  int64_t write = basic.LastWriteTime.QuadPart;
  int64_t access = basic.LastAccessTime.QuadPart;
  int64_t create = basic.CreationTime.QuadPart;
  // A time of 0 means the file system gave none. Mtime then stays 0, and it must be set first
  // because the next two lines fall back to it.
  if (write) record->Mtime = SecondsFromFiletime(write);
  record->Atime = access ? SecondsFromFiletime(access) : record->Mtime;
  record->Ctime = create ? SecondsFromFiletime(create) : record->Mtime;
  return 0;
}

// NT may give the same handle value out again, so fd must not be used after this.
int _close(int fd) { return SetErrnoFromStatus(NtClose(ToHandle(fd))); }

int _wmkdir(const char16_t* path) {
  UNICODE_STRING nt;
  if (!MakeNtPath(&nt, path, true)) return Fail(STATUS_OBJECT_NAME_INVALID);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &nt, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  // FILE_CREATE makes the call fail when the name already exists. The handle is only a by-product
  // and is closed straight away.
  NTSTATUS s = NtCreateFile(&h, FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | SYNCHRONIZE,
                            &oa, &io, nullptr, FILE_ATTRIBUTE_DIRECTORY,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                            FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  // oa points at nt, so the path can be freed only after the create call.
  RtlFreeUnicodeString(&nt);
  if (NT_SUCCESS(s)) NtClose(h);
  return SetErrnoFromStatus(s);
}

TDirectorySearch* OpenDirectorySearch(const void* pattern, bool wide) {
  UNICODE_STRING nt;
  if (!MakeNtPath(&nt, pattern, wide)) {
    Fail(STATUS_OBJECT_NAME_INVALID);
    return nullptr;
  }
  // Length is in bytes, the indexes below in UTF-16 units. With 20 units and the last '\' at index
  // 14, slash becomes 15: 15 units of folder, 5 of pattern.
  size_t units = nt.Length / 2;
  size_t slash = units;
  while (slash > 0 && nt.Buffer[slash - 1] != u'\\') --slash;
  // Folder: up to and with the last '\'; name pattern: the rest.
  if (slash == 0 || slash == units) {
    RtlFreeUnicodeString(&nt);
    Fail(STATUS_OBJECT_NAME_INVALID);
    return nullptr;
  }
  auto* search = new (std::nothrow) TDirectorySearch;
  uint8_t* entry = new (std::nothrow) uint8_t[DIRECTORY_SEARCH_BUFFER];
  auto* pat = new (std::nothrow) char16_t[units - slash + 1];
  // The three allocations are checked together; deleting a null pointer does nothing, so whichever
  // succeeded are released.
  if (!search || !entry || !pat) {
    delete search;
    delete[] entry;
    delete[] pat;
    RtlFreeUnicodeString(&nt);
    Fail(STATUS_NO_MEMORY);
    return nullptr;
  }
  std::memcpy(pat, nt.Buffer + slash, (units - slash) * sizeof(char16_t));
  pat[units - slash] = 0;
  // From here the record owns both buffers, and later failures need only CloseDirectorySearch.
  search->Entry = entry;
  search->Pattern = {static_cast<USHORT>((units - slash) * 2),
                     static_cast<USHORT>((units - slash + 1) * 2), pat};

  // Borrows the front of nt's buffer without a copy or a terminating zero, so nt must live until
  // NtOpenFile returns.
  UNICODE_STRING folder{static_cast<USHORT>(slash * 2), static_cast<USHORT>(slash * 2), nt.Buffer};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &folder, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  // No synchronous option is given, so a query on this handle may return before it finishes; that
  // is what Event is for.
  NTSTATUS s = NtOpenFile(&search->Directory, FILE_LIST_DIRECTORY | SYNCHRONIZE, &oa, &io,
                          FILE_SHARE_READ, FILE_DIRECTORY_FILE);
  RtlFreeUnicodeString(&nt);
  if (NT_SUCCESS(s)) s = NtCreateEvent(&search->Event, EVENT_ALL_ACCESS, nullptr, NotificationEvent, false);
  if (!NT_SUCCESS(s)) {
    CloseDirectorySearch(search);
    Fail(s);
    return nullptr;
  }
  return search;
}

NTSTATUS QueryDirectoryEntry(TDirectorySearch* search) {
  IO_STATUS_BLOCK io{};
  // A notification event stays signalled after a wait; left set, it would let the next wait end
  // before its query did.
  NtClearEvent(search->Event);
  NTSTATUS s = NtQueryDirectoryFile(search->Directory, search->Event, nullptr, nullptr, &io,
                                    search->Entry, search->BufferSize, search->InfoClass,
                                    !search->Batched, &search->Pattern, search->Restart);
  if (s == STATUS_PENDING) {
    // NT writes io and Entry until the query completes, so returning earlier would leave it
    // writing to a dead stack variable. The final status is then in io.
    NtWaitForSingleObject(search->Event, false, nullptr);
    s = io.Status;
  }
  search->Restart = false;
  search->At = 0;
  // Filled is 0 after a failure or an impossible length, so callers that compare it with the
  // header size see no entry.
  search->Filled = NT_SUCCESS(s) && io.Information <= search->BufferSize ? static_cast<uint32_t>(io.Information) : 0;
  return s;
}


// Accepts a half-built record, skipping handles that are still null. It does not touch gOpenFinds,
// so a registered search must be taken out of the set first.
void CloseDirectorySearch(TDirectorySearch* search) {
  if (!search) return;
  if (search->Directory) NtClose(search->Directory);
  if (search->Event) NtClose(search->Event);
  delete[] search->Entry;
  delete[] search->Pattern.Buffer;
  search->Magic = 0;
  delete search;
}

namespace {

// The next entry of a batch already read: false when the batch has no more.
bool StepInBatch(TDirectorySearch* search) {
  ULONG next = 0;
  std::memcpy(&next, search->Entry + search->At + offsetof(FILE_DIRECTORY_INFORMATION, NextEntryOffset),
              sizeof next);
  if (next == 0) return false;
  // An entry that would not lie whole within what the call filled ends the
  // batch: the next call reads on from there.
  const uint64_t at = static_cast<uint64_t>(search->At) + next;
  if (next < FILE_DIRECTORY_INFORMATION_HEADER || at + FILE_DIRECTORY_INFORMATION_HEADER > search->Filled)
    return false;
  ULONG nameBytes = 0;
  std::memcpy(&nameBytes, search->Entry + at + offsetof(FILE_DIRECTORY_INFORMATION, FileNameLength),
              sizeof nameBytes);
  if (at + FILE_DIRECTORY_INFORMATION_HEADER + nameBytes > search->Filled) return false;
  // At moves only after every check has passed, so on false it still marks the entry handed out
  // last.
  search->At = static_cast<uint32_t>(at);
  return true;
}

void FillFindData(const TDirectorySearch* search, TFindData* data) {
  const uint8_t* entry = search->Entry + search->At;
  FILE_DIRECTORY_INFORMATION e;
  std::memcpy(&e, entry, FILE_DIRECTORY_INFORMATION_HEADER);
  // The walk's listing also keeps the reparse-point bit: there it marks a
  // link the walk does not follow.
  const uint32_t mask = search->InfoClass == FileDirectoryKindInformation ? 0x437 : 0x37;
  data->Attrib = e.FileAttributes & mask;
  data->TimeCreate = e.CreationTime.QuadPart;
  data->TimeAccess = e.LastAccessTime.QuadPart;
  data->TimeWrite = e.LastWriteTime.QuadPart;
  data->Size = e.EndOfFile.QuadPart;
  size_t units = e.FileNameLength / 2;
  // Cannot go below zero, because a header is known to fit at At: StepInBatch checks that for
  // later entries, the callers' test of Filled for the first.
  size_t room = (search->BufferSize - search->At - FILE_DIRECTORY_INFORMATION_HEADER) / 2;
  if (units > room) units = room;
  // Name holds 260 units including the zero, so a longer name is cut without an error.
  if (units > 259) units = 259;
  std::memcpy(data->Name, entry + FILE_DIRECTORY_INFORMATION_HEADER, units * sizeof(char16_t));
  data->Name[units] = 0;
}

// The searches _wfindfirst handed out and _findclose has not closed: a
// handle is looked up here before it is touched, so a closed or made-up
// handle is refused without reading memory through it.
std::mutex gFindLock;
std::unordered_set<const TDirectorySearch*> gOpenFinds;

// The lock covers the lookup only, not later use of the search, so a caller must not step and
// close one handle at the same time.
TDirectorySearch* FromHandle(intptr_t handle) {
  if (handle == -1 || handle == 0) return nullptr;
  auto* search = reinterpret_cast<TDirectorySearch*>(handle);
  std::lock_guard<std::mutex> guard(gFindLock);
  if (!gOpenFinds.count(search)) return nullptr;
  return search->Magic == DIRECTORY_SEARCH_MAGIC ? search : nullptr;
}

// Takes a handle out of the open set; false when it was not in it.
bool ForgetHandle(intptr_t handle) {
  std::lock_guard<std::mutex> guard(gFindLock);
  return gOpenFinds.erase(reinterpret_cast<const TDirectorySearch*>(handle)) == 1;
}

}  // namespace

namespace {

intptr_t FindFirst(const char16_t* pattern, TFindData* data, FILE_INFORMATION_CLASS infoClass) {
  TDirectorySearch* search = OpenDirectorySearch(pattern, true);
  if (!search) return -1;
  // Both settings must be in place before the first query, which reads them.
  search->InfoClass = infoClass;
  search->Batched = true;
  NTSTATUS s = QueryDirectoryEntry(search);
  // Success with less than one header filled holds no entry, so it is treated as an empty result.
  if (NT_SUCCESS(s) && search->Filled < FILE_DIRECTORY_INFORMATION_HEADER) s = STATUS_NO_MORE_FILES;
  if (!NT_SUCCESS(s) || s == STATUS_BUFFER_OVERFLOW) {
    CloseDirectorySearch(search);
    Fail(s);
    return -1;
  }
  FillFindData(search, data);
  {
    std::lock_guard<std::mutex> guard(gFindLock);
    // Registered only once the first entry is filled in, so a search that failed above never
    // enters the set.
    gOpenFinds.insert(search);
  }
  return reinterpret_cast<intptr_t>(search);
}

}  // namespace

intptr_t _wfindfirst(const char16_t* pattern, TFindData* data) {
  return FindFirst(pattern, data, FileDirectoryInformation);
}

intptr_t FindFirstNameAndKind(const char16_t* pattern, TFindData* data) {
  return FindFirst(pattern, data, FileDirectoryKindInformation);
}

// Hands out the next entry of the batch in memory and asks NT for more only when that is used up.
// At the end or on an error the search stays open, and the caller still has to call _findclose.
int _wfindnext(intptr_t handle, TFindData* data) {
  TDirectorySearch* search = FromHandle(handle);
  if (!search) return Fail(STATUS_INVALID_HANDLE);
  if (!StepInBatch(search)) {
    NTSTATUS s = QueryDirectoryEntry(search);
    if (!NT_SUCCESS(s) || s == STATUS_BUFFER_OVERFLOW) return Fail(s);
    if (search->Filled < FILE_DIRECTORY_INFORMATION_HEADER) return Fail(STATUS_NO_MORE_FILES);
  }
  FillFindData(search, data);
  return 0;
}

int _findclose(intptr_t handle) {
  // -1 is what a failed find-first returns, so closing it counts as success.
  if (handle == -1) return 0;
  TDirectorySearch* search = FromHandle(handle);
  // Of two calls closing the same handle, only the one whose erase succeeds goes on to free the
  // record.
  if (!search || !ForgetHandle(handle)) return Fail(STATUS_INVALID_HANDLE);
  CloseDirectorySearch(search);
  return 0;
}
