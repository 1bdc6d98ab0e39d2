// The scan driver: targets, the folder walk, one file's flow from open to
// final status, cleaning on a temporary copy, and the log.
#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/host_names.h"
#include "platform/nt_rtl.h"
#include "platform/state_folder.h"
#include "platform/stop_signals.h"
#include "remover/framework/remover.h"
#include "remover/framework/run_outcome.h"
#include "remover/framework/text_helpers.h"
#include "runtime/file.h"
#include "runtime/file_security.h"
#include "runtime/formatter.h"
#include "runtime/lowio.h"
#include "runtime/registry_values.h"
#include "runtime/rt_errno.h"
#include "runtime/stream.h"

namespace {

// The folder bit of a find record's attributes.
constexpr uint32_t kAttrDirectory = 0x10;

// After a search of "<folder>\*" found nothing: true when the folder was
// read and holds no entry, false when it could not be opened or listed.
bool HoldsNothing(const char16_t* pattern) {
  TDirectorySearch* search = OpenDirectorySearch(pattern, true);
  if (!search) return false;
  const NTSTATUS s = QueryDirectoryEntry(search);
  CloseDirectorySearch(search);
  return NT_SUCCESS(s) || s == STATUS_NO_SUCH_FILE || s == STATUS_NO_MORE_FILES;
}

}  // namespace

// ---------------------------------------------------------------- log

namespace {

// The NT form of a path, empty when it has none.
std::u16string NtPathOf(const char16_t* path) {
  UNICODE_STRING nt{};
  if (!path || !MakeNtPath(&nt, path, true)) return {};
  std::u16string out(nt.Buffer, nt.Length / sizeof(char16_t));
  RtlFreeUnicodeString(&nt);
  return out;
}

// Opens (or makes) the log at `ntPath` beneath its drive's root, folder by
// folder, following no link (OpenBeneathDriveRoot). A log already there is
// taken only when it is a plain file with no other name that belongs to the
// run's user; anything else (a link, a name of a system file, a file of
// another user, a link on the way) is refused with RC_UNSUPPORTED_TYPE and
// left as it is.
TResultCode OpenLogBeneathRoot(const std::u16string& ntPath, TykBasFile* log) {
  HANDLE h;
  uint64_t information = 0;
  const NTSTATUS s = OpenBeneathDriveRoot(ntPath, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, FILE_OPEN_IF,
                                          FILE_NON_DIRECTORY_FILE, &h, &information);
  if (s == STATUS_NOT_A_DIRECTORY || s == STATUS_ACCESS_DENIED) return RC_UNSUPPORTED_TYPE;
  if (!NT_SUCCESS(s)) return MapNtStatus(s);
  if (information != FILE_CREATED) {
    FILE_STANDARD_INFORMATION standard{};
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    const bool plain =
        NT_SUCCESS(NtQueryInformationFile(h, &io, &standard, sizeof standard, FileStandardInformation)) &&
        NT_SUCCESS(NtQueryInformationFile(h, &io, &basic, sizeof basic, FileBasicInformation)) &&
        !standard.Directory && standard.NumberOfLinks == 1 && !(basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        PlatformOwnedByRunUser(h);
    if (!plain) {
      NtClose(h);
      return RC_UNSUPPORTED_TYPE;
    }
  }
  log->Adopt(h, TYK_ACCESS_WRITE);
  return 0;
}

}  // namespace

TResultCode TRemoverEx::OpenLog(const char16_t* path) {
  CloseLog();
  std::unique_ptr<TykBasFile> log(new (std::nothrow) TykBasFile());
  if (!log) return RC_OUT_OF_MEMORY;
  const std::u16string nt = NtPathOf(path);
  TResultCode rc = nt.empty() ? RC_INVALID_NAME : OpenLogBeneathRoot(nt, log.get());
  if (rc >= 0) rc = log->Seek(0, 2);
  if (rc < 0) {
    log->Close();
    return rc;
  }
  Log = log.release();
  LogNtPath = NtPathOf(path);
  return 0;
}

void TRemoverEx::LogWrite(const char16_t* text) {
  if (!Log || !text) return;
  // 8-bit text: each character of the 8-bit range as its byte, '?' for any
  // other (a low byte could be a zero or another character) and for a C1
  // control (a reader could take 0x85 for a line end), CR before LF.
  char bytes[1024];
  uint32_t n = 0;
  for (const char16_t* p = text;; ++p) {
    if (!*p || n + 2 > sizeof bytes) {
      if (n) Log->Write(bytes, n, nullptr, nullptr);
      n = 0;
      if (!*p) break;
    }
    if (*p == u'\n') bytes[n++] = '\r';
    bytes[n++] = *p <= 0xFF && !PlatformIsC1Control(*p) ? static_cast<char>(*p) : '?';
  }
}

void TRemoverEx::LogPrintf(const char16_t* format, ...) {
  if (!Log) return;
  char16_t text[512];
  va_list args;
  va_start(args, format);
  _vsnwprintf(text, 512, format, args);
  va_end(args);
  LogWrite(text);
}

void TRemoverEx::LogStatusLine(const char16_t* path, const char16_t* word) {
  if (!Log) return;
  LogWrite(path);
  LogWrite(u"\t");
  LogWrite(word ? word : u"");
  LogWrite(u"\n");
}

void TRemoverEx::CloseLog() {
  if (!Log) return;
  LogWrite(u"\n");
  Log->Close();
  delete Log;
  Log = nullptr;
  LogNtPath.clear();
}

// ---------------------------------------------------------------- targets

namespace {

bool IsAsciiLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// A folder path with its separator, within the walk's buffer size.
bool WithSeparator(const std::u16string& folder, std::u16string* out) {
  char16_t buffer[REMOVER_PATH_BUFFER_CHARS];
  if (!WideCopy(buffer, REMOVER_PATH_BUFFER_CHARS, folder.c_str())) return false;
  if (!AppendPathSeparator(buffer, REMOVER_PATH_BUFFER_CHARS)) return false;
  *out = buffer;
  return true;
}

}  // namespace

TResultCode TRemoverEx::ScanTarget(const char16_t* target) {
  if (!target) return RC_INVALID_PARAMETER;
  if (!JournalsSettled) {
    // A repair a crash interrupted is settled before anything is scanned:
    // the file is put back as found (or, past the point of no return,
    // finished), and the user is told. A run that heals nothing only says
    // which are pending.
    JournalsSettled = true;
    if (PlatformStateFolder(&StateFolderNt) == STATUS_SUCCESS && !StateFolderNt.empty()) StateFolderNt.pop_back();
    std::vector<TJournalLine> lines;
    SettleJournals(NoHeal, &lines);
    ReportJournalLines(lines);
  }
  // Each target is walked whole: one named again later is scanned again.
  EnteredFolders.clear();
  if (EqualNoCaseAscii(target, u"<all>")) {
    for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
      if (::ShouldStop()) break;
      const char16_t pattern[] = {letter, u':', u'\\', u'*', 0};
      TFindData data{};
      intptr_t search = _wfindfirst(pattern, &data);
      const char16_t root[] = {letter, u':', u'\\', 0};
      if (search == -1) {
        // A drive that is there but refuses to be read is said, not skipped
        // like a drive that does not exist.
        if (*_errno() == RT_EACCES) ReportUnopenable(root, FailureReason(RC_ACCESS_DENIED));
        continue;
      }
      _findclose(search);
      ScanFolder(root);
    }
    return 0;
  }
  if (EqualNoCaseAscii(target, u"<appinitdlls>")) {
    const char16_t* const key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";
    // A hive that cannot be read is not a value that is absent.
    std::u16string hiveFile;
    if (!NT_SUCCESS(CheckRegistryHive(REGISTRY_HIVE_MACHINE, key, &hiveFile))) {
      ReportUnopenable(hiveFile.c_str());
      return 0;
    }
    // The whole value is taken as one path, blanks and commas included.
    char16_t* value = ReadRegistryString(REGISTRY_HIVE_MACHINE, key, u"AppInit_DLLs", false);
    TResultCode r = 0;
    if (value && *value) {
      WideCopy(PathBuffer, REMOVER_PATH_BUFFER_CHARS, value);
      r = ScanPath(value);
    }
    std::free(value);
    return r;
  }
  if (EqualNoCaseAscii(target, u"<windir>")) return ScanFolder(u"\\SystemRoot");
  const size_t length = WideLength(target);
  if (length >= 2 && length <= 3 && IsAsciiLetter(target[0]) && target[1] == u':') {
    const char16_t root[] = {target[0], u':', u'\\', 0};
    return ScanFolder(root);
  }

  std::u16string path(target);
  while (path.size() > 1 && (path.back() == u' ' || path.back() == u'"' || path.back() == u'\\'))
    path.pop_back();
  TFindData data{};
  intptr_t search = path.size() < REMOVER_PATH_BUFFER_CHARS ? _wfindfirst(path.c_str(), &data) : -1;
  if (search == -1) {
    const int error = *_errno();
    ReportUnopenable(path.c_str(), CantOpenReason(path.c_str(), error == RT_ENOENT   ? RC_FILE_NOT_FOUND
                                                                : error == RT_EACCES ? RC_ACCESS_DENIED
                                                                                     : 0));
    return 0;
  }
  const uint32_t attributes = data.Attrib;
  _findclose(search);
  // A named link ends the list of targets as a file that cannot be opened.
  if (ReportIfUnfollowed(path.c_str(), false)) return RC_ACCESS_DENIED;
  if (attributes & kAttrDirectory) return ScanFolder(path.c_str());
  WideCopy(PathBuffer, REMOVER_PATH_BUFFER_CHARS, path.c_str());
  return ScanPath(path.c_str());
}

TResultCode TRemoverEx::ScanFolder(const char16_t* folder) {
  if (!folder) return RC_INVALID_PARAMETER;
  // A folder given to scan that is itself a link (or Wine's drive for the
  // host's root) gets its line instead of a walk.
  if (ReportIfUnfollowed(folder, false)) return 0;
  return WalkFolder(std::u16string(folder));
}

namespace {

// A folder's entries as the walk needs them: their names one after the
// other in one string, each entry where its name lies and whether it is a
// folder.
struct TListing {
  struct TEntry {
    size_t At;
    size_t Length;
    bool Folder;
    bool Link;  // listed as a link the walk does not follow
  };
  std::u16string Names;
  std::vector<TEntry> Entries;
  std::u16string_view Name(const TEntry& e) const { return std::u16string_view(Names).substr(e.At, e.Length); }
};

// The folder's entries in the order the listing gives them, "." and ".."
// left out; false when the folder could not be listed at all.
bool ListFolder(const std::u16string& pattern, TListing* listing) {
  listing->Names.clear();
  listing->Entries.clear();
  TFindData data{};
  intptr_t search = FindFirstNameAndKind(pattern.c_str(), &data);
  if (search == -1) return false;
  do {
    const std::u16string_view name(data.Name);
    if (name == u"." || name == u"..") continue;
    const bool folder = (data.Attrib & kAttrDirectory) != 0;
    listing->Entries.push_back({listing->Names.size(), name.size(), folder,
                                (data.Attrib & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
    listing->Names += name;
  } while (_wfindnext(search, &data) == 0);
  _findclose(search);
  return true;
}


// The folder's volume and file number, as the walk met it (a link is not
// followed to find them); false when it cannot be told.
bool FolderIdentity(const std::u16string& folder, TFileIdentity* id) {
  const std::u16string nt = NtPathOf(folder.c_str());
  if (nt.empty() || nt.size() > 0x7FFF) return false;
  UNICODE_STRING name{static_cast<USHORT>(nt.size() * 2), static_cast<USHORT>(nt.size() * 2),
                      const_cast<char16_t*>(nt.data())};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  if (!NT_SUCCESS(NtOpenFile(&h, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &oa, &io,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT)))
    return false;
  const bool known = NT_SUCCESS(QueryFileIdentity(h, id));
  NtClose(h);
  return known;
}

}  // namespace

bool TRemoverEx::IsStateFolder(const std::u16string& folder) const {
  if (StateFolderNt.empty()) return false;
  const std::u16string nt = NtPathOf(folder.c_str());
  return nt.size() == StateFolderNt.size() && EqualNoCaseAscii(nt.c_str(), StateFolderNt.c_str());
}

TResultCode TRemoverEx::WalkFolder(const std::u16string& folder) {
  std::u16string base;
  if (!WithSeparator(folder, &base) || base.size() + 1 >= REMOVER_PATH_BUFFER_CHARS) {
    // Deeper than the walk's buffers: said, not overflowed.
    ReportUnopenable(folder.c_str());
    return 0;
  }
  if (TFileIdentity id; FolderIdentity(folder, &id) && !EnteredFolders.insert({id.Volume, id.File}).second) {
    // The same folder under another name (a bind mount of the drive inside
    // itself, say): walked again, every file in it would be reported, and
    // repaired, twice, and a folder that holds itself would never end.
    ReportUnopenable(folder.c_str(), u"a folder already scanned, not scanned again");
    return 0;
  }
  WideCopy(PathBuffer, REMOVER_PATH_BUFFER_CHARS, base.c_str());
  ::ShowFolder(PathBuffer);
  const std::u16string pattern = base + u"*";
  TListing listing;
  if (!ListFolder(pattern, &listing)) {
    // A folder that could not be read (or a drive that is not there) would
    // otherwise pass for an empty one, and what it holds for clean.
    const int error = *_errno();
    if (!HoldsNothing(pattern.c_str()))
      ReportUnopenable(base.c_str(), CantOpenReason(folder.c_str(), error == RT_EACCES ? RC_ACCESS_DENIED : 0));
    return 0;
  }
  std::u16string child;
  for (const TListing::TEntry& e : listing.Entries) {
    if (::ShouldStop()) break;
    child.assign(base).append(listing.Name(e));
    if (child.size() >= REMOVER_PATH_BUFFER_CHARS) {
      ReportUnopenable(child.c_str());
      continue;
    }
    WideCopy(PathBuffer, REMOVER_PATH_BUFFER_CHARS, child.c_str());
    if (e.Link) {
      // Never opened: opening it would follow it.
      ReportIfUnfollowed(child.c_str(), true);
    } else if (e.Folder) {
      if (IsStateFolder(child)) continue;
      WalkFolder(child);
    } else {
      ScanFileAt(child.c_str(), false);
    }
  }
  return 0;
}

// ---------------------------------------------------------------- one file

namespace {
TUnfollowedLinkQuery UnfollowedLinkQuery = nullptr;
TCantOpenReasonQuery CantOpenReasonQuery = nullptr;
}  // namespace

TUnfollowedLinkQuery SetUnfollowedLinkQuery(TUnfollowedLinkQuery query) {
  TUnfollowedLinkQuery previous = UnfollowedLinkQuery;
  UnfollowedLinkQuery = query;
  return previous;
}

TCantOpenReasonQuery SetCantOpenReasonQuery(TCantOpenReasonQuery query) {
  TCantOpenReasonQuery previous = CantOpenReasonQuery;
  CantOpenReasonQuery = query;
  return previous;
}

std::u16string FailureReason(TResultCode rc) {
  if (rc >= 0) return {};
  const auto is = [rc](NTSTATUS status) { return rc == status || rc == MapNtStatus(status); };
  if (rc == RC_FILE_NOT_FOUND || rc == RC_PATH_NOT_FOUND || is(STATUS_OBJECT_NAME_NOT_FOUND) ||
      is(STATUS_OBJECT_PATH_NOT_FOUND))
    return u"does not exist";
  if (is(STATUS_MEDIA_WRITE_PROTECTED)) return u"read-only drive";
  if (rc == RC_ACCESS_DENIED || rc == RC_NO_ACCESS || is(STATUS_ACCESS_DENIED)) return u"permission denied";
  if (rc == RC_SHARING_VIOLATION || is(STATUS_SHARING_VIOLATION)) return u"in use by another program";
  if (is(STATUS_DISK_FULL)) return u"disk full";
  if (rc == RC_READ_FAULT) return u"read error";
  if (rc == RC_WRITE_FAULT) return u"write error";
  // A repair that failed or did not verify (RC_CANNOT_CLEAN) gets no
  // reason: "Can't clean" says it, and nothing the user can do changes it.
  return {};
}

std::u16string TRemoverEx::CantOpenReason(const char16_t* path, TResultCode rc) const {
  std::u16string reason;
  if (CantOpenReasonQuery && path && CantOpenReasonQuery(path, &reason) && !reason.empty()) return reason;
  return FailureReason(rc);
}

void TRemoverEx::ReportUnopenable(const char16_t* text, const std::u16string& reason) {
  if (!text) text = u"";
  LogStatusLine(TaskLineText(text, reason).c_str(), FileStatusWord(FS_CANT_OPEN));
  // Finished at once with its final status, so the line stays.
  TTaskRecord* task = BeginTask(u"%s", text, FS_NONE, false);
  if (task) task->Reason = reason;
  UpdateTask(task, FS_CANT_OPEN, true);
}

namespace {

// Puts a file's access back as saved, if it was saved, on the file it was
// granted on (through its folder; nothing when the name leads elsewhere).
struct TAccessRestorer {
  const TJudgedTarget& Target;
  TFileAccessState State{};
  bool Armed = false;
  ~TAccessRestorer() {
    if (Armed) RestoreFileAccessWith(Target.Opener(), State);
  }
};

// What the line of a judged file says when the file is no longer the one
// judged.
constexpr char16_t kChangedReason[] = u"changed since it was scanned";

void SetStatus(TRemoverDescriptor* d, int32_t status) {
  if (d) d->Status = status;
}
int32_t StatusOf(const TRemoverDescriptor* d) { return d ? d->Status : FS_OK; }

}  // namespace

bool TRemoverEx::ReportIfUnfollowed(const char16_t* path, bool listedAsLink) {
  std::u16string reason;
  if (!(UnfollowedLinkQuery && UnfollowedLinkQuery(path, &reason))) {
    if (!listedAsLink) return false;
    reason.clear();
  }
  Task = UpdateTask(Task, FS_NONE, true);
  Task = BeginTask(u"%s", path, FS_NONE, false);
  FinishUnopenable(path, reason);
  return true;
}

void TRemoverEx::FinishUnopenable(const char16_t* path, const std::u16string& reason) {
  SetStatus(Descriptor, FS_CANT_OPEN);
  // The reason is said on the line and in the log, or the user could not
  // tell a link from a file that is merely locked.
  std::u16string text = path;
  if (!reason.empty()) {
    text += u" (" + reason + u")";
    if (Task) Task->Text = text;
  }
  const std::u16string line = TaskLineText(text, Task ? Task->Reason : std::u16string());
  Task = UpdateTask(Task, FS_CANT_OPEN, true);
  LogStatusLine(line.c_str(), FileStatusWord(FS_CANT_OPEN));
}

TResultCode TRemoverEx::ScanPath(const char16_t* path) { return ScanFileAt(path, true); }

TResultCode TRemoverEx::ScanFileAt(const char16_t* path, bool named) {
  if (!path) return RC_INVALID_PARAMETER;
  if (SkipFiles && EqualNoCaseAscii(SkipFiles, path)) return 0;
  // The program's own open log is not a file to scan (and could not be
  // opened while it is written).
  if (Log && !LogNtPath.empty() && EqualNoCaseAscii(NtPathOf(path).c_str(), LogNtPath.c_str())) return 0;
  if (!WideCopy(Path, REMOVER_PATH_CHARS, path)) {
    // Longer than a file path may be here: a defined status, no overflow.
    Path[0] = 0;
    SetStatus(Descriptor, FS_CANT_OPEN);
    ReportUnopenable(path);
    return RC_BAD_LENGTH;
  }
  Task = UpdateTask(Task, FS_NONE, true);
  Task = BeginTask(u"%s", path, FS_NONE, false);
  SetStatus(Descriptor, FS_OK);
  LogThisFile = false;

  // The file whose access is granted for the read (found in its folder
  // once, and given back there).
  TJudgedTarget granted;
  TAccessRestorer readGrant{granted};
  TResultCode r = 0;
  FileKind = 0;
  FileSize = 0;
  JudgedChanged = false;
  Judged.Release();
  std::unique_ptr<TykBasFile> file(new (std::nothrow) TykBasFile());
  if (!file) {
    r = RC_OUT_OF_MEMORY;
  } else {
    r = file->Open(path, TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0);
    if (r == RC_ACCESS_DENIED && !IsDaclReadable(path) && granted.HoldNamed(path)) {
      // The access granted to read the file is taken back when the scan
      // of the file is over.
      SaveFileAccessWith(granted.Opener(), &readGrant.State);
      readGrant.Armed = true;
      GrantFileAccessWith(granted.Opener(), GENERIC_READ);
      HANDLE h;
      const NTSTATUS s = granted.Open(GENERIC_READ, FILE_SHARE_READ, FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &h);
      if (NT_SUCCESS(s)) file->Adopt(h, TYK_ACCESS_READ);
      r = NT_SUCCESS(s) ? 0 : MapNtStatus(s);
    }
  }
  if (r < 0 && !named && r == MapNtStatus(STATUS_OBJECT_NAME_NOT_FOUND)) {
    // Gone since its folder was listed (a companion a repair deleted,
    // say): nothing left to scan or to say.
    Task = UpdateTask(Task, FS_NONE, true);
    Task = nullptr;
    return 0;
  }
  if (r < 0) {
    std::u16string reason;
    if (UnfollowedLinkQuery && !UnfollowedLinkQuery(path, &reason)) reason.clear();
    if (reason.empty() && Task) Task->Reason = CantOpenReason(path, r);
    FinishUnopenable(path, reason);
    return r;
  }

  if (Descriptor && (Descriptor->Flags & RMF_SCAN_ARCHIVES)) {
    char marker[4] = {};
    uint32_t got = 0;
    if (file->ReadAt(0, marker, 4, &got, nullptr) == 0 && got == 4 && std::memcmp(marker, "Rar!", 4) == 0) {
      InArchive = true;
      WideCopy(PathBuffer, REMOVER_PATH_BUFFER_CHARS, path);
      r = ScanArchive(file.get(), marker);
      InArchive = false;
      file->Close();
      File = nullptr;
      // The archive itself gets no status and no log line.
      Task = UpdateTask(Task, FS_NONE, true);
      return r;
    }
  }

  r = ScanObject(file.get());
  if (r < 0) SetStatus(Descriptor, FS_CORRUPT);
  const bool act = r >= 0 && !NoHeal && StatusOf(Descriptor) == FS_INFECTED;
  // What is done to the file from here is done to the file just judged:
  // its folder and its identity are taken while the judging handle is
  // still open.
  if (act && !Judged.Hold(path, file->NativeHandle())) JudgedChanged = true;
  file->Close();
  file.reset();
  File = nullptr;
  if (Descriptor) Descriptor->File = nullptr;

  std::u16string cantCleanReason;
  if (act) ::PlatformPausePoint("judged");
  if (act && !JudgedChanged && (Descriptor->Flags & RMF_REMOVE_SERVICE_OF_FILE) && IsJudgedFileThere())
    RemoveService(path, SERVICE_MATCH_SERVICE_DLL);
  if (act && JudgedChanged) {
    SetStatus(Descriptor, FS_CANT_CLEAN);
  } else if (act) {
    RepairNotJudged = false;
    const TResultCode c = CleanFile();
    if (c == RC_NOT_IMPLEMENTED) {
      SetStatus(Descriptor, FS_INFECTED_CANT_CLEAN);
    } else if (RepairNotJudged) {
      // The repaired bytes could not be judged again: nothing was written,
      // and the file is not reported clean (as a named target, the list of
      // targets ends here, as on any file that cannot be judged).
      SetStatus(Descriptor, FS_CORRUPT);
      r = c < 0 ? c : RC_CANNOT_CLEAN;
    } else if (c == 0 && StatusOf(Descriptor) != FS_DELETED) {
      SetStatus(Descriptor, FS_CLEANED);
    } else if (c != 0) {
      SetStatus(Descriptor, FS_CANT_CLEAN);
      cantCleanReason = FailureReason(c);
    }
  }

  Judged.Release();
  if (JudgedChanged) {
    // Left alone: said on its line and in the log.
    SetStatus(Descriptor, FS_CANT_CLEAN);
    cantCleanReason = kChangedReason;
  }
  if (LogThisFile || JudgedChanged) {
    // A repair the drive refused says why, as a file that cannot be opened
    // does.
    if (StatusOf(Descriptor) != FS_CANT_CLEAN) cantCleanReason.clear();
    if (Task) Task->Reason = cantCleanReason;
    LogStatusLine(TaskLineText(path, cantCleanReason).c_str(), FileStatusWord(StatusOf(Descriptor)));
    Task = UpdateTask(Task, StatusOf(Descriptor), true);
  } else {
    Task = UpdateTask(Task, FS_NONE, true);
  }
  Task = nullptr;
  return r;
}

void TRemoverEx::ReportNotScanned(const char16_t* target) {
  ReportJournalLines({{u"Not scanned, an earlier target ended the run: " + std::u16string(target ? target : u""),
                       FS_FAILED}});
}

void TRemoverEx::ReportJournalLines(const std::vector<TJournalLine>& lines) {
  for (const TJournalLine& line : lines) {
    if (line.Aside) {
      NoteRunNotice(line.Text);
      continue;
    }
    LogStatusLine(line.Text.c_str(), FileStatusWord(line.Status));
    if (line.LeftInfected) {
      // A file infected again that the targets may not reach: counted
      // here, as a file not cleaned.
      LeftInfected = true;
      UpdateTask(BeginTask(u"%s", line.Text.c_str(), FS_NONE, false), line.Status, true);
      continue;
    }
    // Said of a file the run counts where it scans it.
    ShowNote(line.Text.c_str(), line.Status);
  }
}
