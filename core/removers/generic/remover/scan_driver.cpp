// The scan driver: targets, the folder walk, one file's flow from open to
// final status, cleaning on a temporary copy, and the log.
#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "platform/nt_rtl.h"
#include "remover/remover.h"
#include "remover/repair_journal.h"
#include "remover/text_helpers.h"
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

// The kind a stream reads as, judged by a scratch context.
uint32_t KindOf(TykBasSeekableStream* stream) {
  TRemoverEx probe;
  probe.File = stream;
  if (probe.DetectFileKind() < 0) return ~0u;
  return probe.FileKind;
}

bool IsPeKind(uint32_t kind) { return kind >= FK_PE_EXE && kind <= FK_PE_DRIVER; }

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

}  // namespace

TResultCode TRemoverEx::OpenLog(const char16_t* path) {
  CloseLog();
  std::unique_ptr<TykBasFile> log(new (std::nothrow) TykBasFile());
  if (!log) return RC_OUT_OF_MEMORY;
  TResultCode rc = log->Open(path, TYK_OPEN_ALWAYS, TYK_ACCESS_WRITE, TYK_SHARE_READ, 0);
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
  // other (a low byte could be a zero or another character), CR before LF.
  char bytes[1024];
  uint32_t n = 0;
  for (const char16_t* p = text;; ++p) {
    if (!*p || n + 2 > sizeof bytes) {
      if (n) Log->Write(bytes, n, nullptr, nullptr);
      n = 0;
      if (!*p) break;
    }
    if (*p == u'\n') bytes[n++] = '\r';
    bytes[n++] = *p <= 0xFF ? static_cast<char>(*p) : '?';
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
    // finished), and the user is told.
    JournalsSettled = true;
    std::vector<TJournalLine> lines;
    SettleJournalsInTempFolder(&lines);
    ReportJournalLines(lines);
  }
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
        if (*_errno() == RT_EACCES) ReportUnopenable(root);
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
    ReportUnopenable(path.c_str());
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
    bool Journal;  // a file named as a repair journal
    bool Link;     // listed as a link the walk does not follow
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
    listing->Entries.push_back({listing->Names.size(), name.size(), folder, !folder && IsJournalName(name),
                                (data.Attrib & FILE_ATTRIBUTE_REPARSE_POINT) != 0});
    listing->Names += name;
  } while (_wfindnext(search, &data) == 0);
  _findclose(search);
  return true;
}

}  // namespace

TResultCode TRemoverEx::WalkFolder(const std::u16string& folder) {
  std::u16string base;
  if (!WithSeparator(folder, &base) || base.size() + 1 >= REMOVER_PATH_BUFFER_CHARS) {
    // Deeper than the walk's buffers: said, not overflowed.
    ReportUnopenable(folder.c_str());
    return 0;
  }
  WideCopy(PathBuffer, REMOVER_PATH_BUFFER_CHARS, base.c_str());
  ::ShowFolder(PathBuffer);
  const std::u16string pattern = base + u"*";
  TListing listing;
  if (!ListFolder(pattern, &listing)) {
    // A folder that could not be read (or a drive that is not there) would
    // otherwise pass for an empty one, and what it holds for clean.
    if (!HoldsNothing(pattern.c_str())) ReportUnopenable(base.c_str());
    return 0;
  }
  // Repair journals (those a killed run left beside their files) are
  // settled before any file of the folder is read, wherever the listing
  // puts them: a file is never scanned half written. Settling may put files
  // back or delete companions, so the folder is listed again after it.
  bool settled = false;
  std::u16string child;
  for (const TListing::TEntry& e : listing.Entries) {
    if (!e.Journal) continue;
    if (::ShouldStop()) return 0;
    child.assign(base).append(listing.Name(e));
    if (child.size() >= REMOVER_PATH_BUFFER_CHARS) continue;  // said in the walk below
    WideCopy(PathBuffer, REMOVER_PATH_BUFFER_CHARS, child.c_str());
    std::vector<TJournalLine> lines;
    SettleJournal(child.c_str(), &lines);
    ReportJournalLines(lines);
    settled = true;
  }
  if (settled && !ListFolder(pattern, &listing)) listing.Entries.clear();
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
      WalkFolder(child);
    } else if (!e.Journal) {
      // A journal is never scanned as a program: one still here after it
      // was settled above was kept, and said so.
      ScanFileAt(child.c_str(), false);
    }
  }
  return 0;
}

// ---------------------------------------------------------------- one file

namespace {
TUnfollowedLinkQuery UnfollowedLinkQuery = nullptr;
}  // namespace

TUnfollowedLinkQuery SetUnfollowedLinkQuery(TUnfollowedLinkQuery query) {
  TUnfollowedLinkQuery previous = UnfollowedLinkQuery;
  UnfollowedLinkQuery = query;
  return previous;
}

void TRemoverEx::ReportUnopenable(const char16_t* text) {
  // Begun with its final status and finished at once, so the line stays.
  LogStatusLine(text, FileStatusWord(FS_CANT_OPEN));
  BeginTask(u"%s", text, FS_CANT_OPEN, true);
}

namespace {

// Puts a file's access back as saved, if it was saved and the file is
// still there.
struct TAccessRestorer {
  const char16_t* Path;
  TFileAccessState State{};
  bool Armed = false;
  ~TAccessRestorer() {
    if (Armed && IsFilePresent(Path)) RestoreFileAccess(Path, State);
  }
};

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
  Task = UpdateTask(Task, FS_CANT_OPEN, true);
  LogStatusLine(text.c_str(), FileStatusWord(FS_CANT_OPEN));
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
  if (named) {
    // A journal beside the file from a repair a crash interrupted: the file
    // is settled before it is read.
    std::vector<TJournalLine> lines;
    SettleJournalBeside(path, &lines);
    ReportJournalLines(lines);
  }
  Task = UpdateTask(Task, FS_NONE, true);
  Task = BeginTask(u"%s", path, FS_NONE, false);
  SetStatus(Descriptor, FS_OK);
  LogThisFile = false;
  HaveWritten = false;
  LinksReported = false;

  TAccessRestorer readGrant{path};
  TResultCode r = 0;
  // The file as found: the first pass's own scratch copy of the original,
  // kept open past that pass (see CleanOnCopy).
  TykBasFile asFound;
  bool changed = false;
  for (int rescans = 0;; ++rescans) {
    FileKind = 0;
    FileSize = 0;
    std::unique_ptr<TykBasFile> file(new (std::nothrow) TykBasFile());
    if (!file) {
      r = RC_OUT_OF_MEMORY;
    } else {
      r = file->Open(path, TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0);
      if (r == RC_ACCESS_DENIED && !IsDaclReadable(path)) {
        // The access granted to read the file is taken back when the scan
        // of the file is over.
        if (!readGrant.Armed) {
          SaveFileAccess(path, &readGrant.State);
          readGrant.Armed = true;
        }
        GrantFileAccess(path, GENERIC_READ);
        r = file->Open(path, TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0);
      }
    }
    if (r < 0 && !named && rescans == 0 && r == MapNtStatus(STATUS_OBJECT_NAME_NOT_FOUND)) {
      // Gone since its folder was listed (a companion a repair deleted,
      // say): nothing left to scan or to say.
      Task = UpdateTask(Task, FS_NONE, true);
      Task = nullptr;
      return 0;
    }
    if (r < 0) {
      std::u16string reason;
      if (UnfollowedLinkQuery && !UnfollowedLinkQuery(path, &reason)) reason.clear();
      FinishUnopenable(path, reason);
      return r;
    }

    if (Descriptor && (Descriptor->Flags & RMF_SCAN_ARCHIVES)) {
      char marker[4] = {};
      uint32_t got = 0;
      if (file->ReadAt(0, marker, 4, &got, nullptr) == 0 && got == 4 &&
          std::memcmp(marker, "Rar!", 4) == 0) {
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
    if (r < 0 && rescans > 0) {
      // The repaired file was written and checked; that the family cannot
      // judge it once more (a host that does not run in the machine, say)
      // does not undo the repair: it stays "Cleaned".
      r = 0;
    } else if (r < 0) {
      SetStatus(Descriptor, FS_CORRUPT);
    }
    file->Close();
    file.reset();
    File = nullptr;
    if (Descriptor) Descriptor->File = nullptr;

    if (r < 0 || NoHeal || StatusOf(Descriptor) != FS_INFECTED) break;

    if (Descriptor->Flags & RMF_REMOVE_SERVICE_OF_FILE) RemoveService(path, SERVICE_MATCH_SERVICE_DLL);
    const TResultCode c = CleanFile(rescans == 0 ? &asFound : nullptr);
    if (c == RC_NOT_IMPLEMENTED) {
      SetStatus(Descriptor, FS_INFECTED_CANT_CLEAN);
    } else if (c == RM_RESCAN_FILE || (c == 0 && StatusOf(Descriptor) != FS_DELETED)) {
      // "Cleaned" is what the family's check says of the repaired file: it
      // is scanned again, and a layer the repair left (a file infected
      // twice, a repair that did nothing) is found and repaired in turn. A
      // repair that keeps leaving the infection is given a few more tries,
      // then the file is reported as not cleaned rather than scanned
      // forever.
      SetStatus(Descriptor, FS_CLEANED);
      changed = true;
      if (rescans < REMOVER_MAX_RESCANS) continue;
      SetStatus(Descriptor, FS_CANT_CLEAN);
    } else if (c != 0) {
      SetStatus(Descriptor, FS_CANT_CLEAN);
    }
    break;
  }
  // "Can't clean" after passes that did change the file (an outer layer
  // removed, an inner one that cannot be): the file goes back to what it
  // was, so a file reported not cleaned is the file as it was found.
  const int32_t final = StatusOf(Descriptor);
  const bool kept = asFound.NativeHandle() != nullptr;
  if (changed && kept && (final == FS_CANT_CLEAN || final == FS_INFECTED_CANT_CLEAN) && !NoHeal &&
      PutBackFileAsFound(&asFound) < 0)
    Descriptor->Status = FS_CANT_CLEAN;
  asFound.Close();

  if (LogThisFile) {
    LogStatusLine(path, FileStatusWord(StatusOf(Descriptor)));
    Task = UpdateTask(Task, StatusOf(Descriptor), true);
  } else {
    Task = UpdateTask(Task, FS_NONE, true);
  }
  Task = nullptr;
  return r;
}

// ---------------------------------------------------------------- cleaning

namespace {

// Copies the whole of source into target from offset 0.
TResultCode CopyStream(TykBasSeekableStream* source, TykBasSeekableStream* target) {
  int64_t size = 0;
  TResultCode rc = source->GetSize(&size);
  if (rc < 0) return rc;
  constexpr uint32_t kChunk = 0x10000;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
  if (!buffer) return RC_OUT_OF_MEMORY;
  for (int64_t at = 0; at < size;) {
    const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(kChunk, size - at));
    uint32_t got = 0;
    rc = source->ReadAt(at, buffer.get(), want, &got, nullptr);
    if (rc < 0 || got != want) return rc < 0 ? rc : RC_READ_FAULT;
    uint32_t put = 0;
    rc = target->WriteAt(at, buffer.get(), want, &put, nullptr);
    if (rc < 0 || put != want) return rc < 0 ? rc : RC_WRITE_FAULT;
    at += want;
  }
  return target->SetSize(size);
}

}  // namespace

namespace {

// Creates a new scratch file for a repair, open for reading and writing,
// shared with nobody and deleted when closed (on a host that allows it, it
// has no name at all once created, so a killed run leaves nothing behind):
// in the installation's temporary folder (\SystemRoot\Temp\pgxXXXXXXXX.tmp),
// else beside the file being repaired (<name>.pgxN) when there is no such
// folder. Readable by its owner only.
TResultCode CreateScratchFile(const char16_t* besidePath, TykBasFile* file) {
  static const char16_t hex[] = u"0123456789ABCDEF";
  LUID luid{};
  NtAllocateLocallyUniqueId(&luid);
  uint32_t counter = luid.LowPart ^ (static_cast<uint32_t>(luid.HighPart) << 16);
  TResultCode rc = RC_ALREADY_EXISTS;
  for (uint32_t attempt = 0; attempt < 16 && rc < 0; ++attempt, ++counter) {
    char16_t name[] = u"\\SystemRoot\\Temp\\pgx00000000.tmp";
    const size_t digits = WideLength(u"\\SystemRoot\\Temp\\pgx");
    for (int d = 0; d < 8; ++d) name[digits + d] = hex[(counter >> (28 - 4 * d)) & 0xF];
    rc = file->Open(name, TYK_CREATE_NEW, TYK_ACCESS_READ_WRITE | TYK_ACCESS_DELETE, 0,
                    TYK_OPTION_DELETE_ON_CLOSE | TYK_OPTION_SHORT_LIVED);
    // No temporary folder at all: the names beside the file are tried.
    if (rc == RC_PATH_NOT_FOUND || rc == RC_FILE_NOT_FOUND) break;
  }
  for (uint32_t attempt = 0; attempt < 16 && rc < 0; ++attempt) {
    char16_t copyPath[REMOVER_PATH_CHARS + 16];
    if (!WideCopy(copyPath, REMOVER_PATH_CHARS, besidePath)) return RC_BAD_LENGTH;
    const size_t n = WideLength(copyPath);
    if (n + 6 > sizeof copyPath / sizeof copyPath[0]) return RC_BAD_LENGTH;
    const char16_t suffix[] = {u'.', u'p', u'g', u'x', hex[attempt], 0};
    for (int i = 0; i < 6; ++i) copyPath[n + i] = suffix[i];
    rc = file->Open(copyPath, TYK_CREATE_NEW, TYK_ACCESS_READ_WRITE | TYK_ACCESS_DELETE, 0,
                    TYK_OPTION_DELETE_ON_CLOSE | TYK_OPTION_SHORT_LIVED);
  }
  return rc;
}

// The CRC-32 and size of a stream's bytes.
bool Fingerprint(TykBasSeekableStream* stream, uint64_t* size, uint32_t* crc) {
  int64_t total = 0;
  if (stream->GetSize(&total) < 0 || total < 0) return false;
  constexpr uint32_t kChunk = 0x10000;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
  if (!buffer) return false;
  uint32_t c = 0;
  for (int64_t at = 0; at < total;) {
    const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(kChunk, total - at));
    uint32_t got = 0;
    if (stream->ReadAt(at, buffer.get(), want, &got, nullptr) < 0 || got != want) return false;
    c = JournalCrc32(c, buffer.get(), want);
    at += want;
  }
  *size = static_cast<uint64_t>(total);
  *crc = c;
  return true;
}

uint32_t LinkCount(TykBasFile* file) {
  FILE_STANDARD_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  if (!NT_SUCCESS(NtQueryInformationFile(file->NativeHandle(), &io, &info, sizeof info, FileStandardInformation)))
    return 1;
  return info.NumberOfLinks;
}

}  // namespace

void TRemoverEx::ReportJournalLines(const std::vector<TJournalLine>& lines) {
  for (const TJournalLine& line : lines) {
    LogStatusLine(line.Text.c_str(), FileStatusWord(line.Status));
    // Said of a file the run counts where it scans it.
    ShowNote(line.Text.c_str(), line.Status);
  }
}

TResultCode TRemover::CleanOnCopy(TykBasFile* keepOriginal) {
  if (!Descriptor || !Descriptor->Clean) return RC_NOT_IMPLEMENTED;
  // The repair works on a scratch copy; only a copy that the family repaired
  // and that still reads as the same kind of file is written back, into the
  // original file itself, so the file keeps its owner, permissions,
  // attributes and other links. The write-back goes through a journal that
  // keeps the original bytes until the new ones are on the disk (see
  // repair_journal.h). The original stays open, shared with no writer, from
  // before its bytes are copied until the write-back is over. Given
  // `keepOriginal`, a scratch copy of the original is made there and stays
  // open after the call.
  TykBasFile original;
  TResultCode rc = original.Open(Path, TYK_OPEN_EXISTING, TYK_ACCESS_READ_WRITE, TYK_SHARE_READ, 0);
  if (rc < 0) return rc;
  const uint32_t kind = KindOf(&original);

  TykBasFile copy;
  rc = CreateScratchFile(Path, &copy);
  if (rc >= 0) rc = CopyStream(&original, &copy);
  if (rc < 0) return rc;

  CompanionsToDelete.clear();
  Descriptor->File = &copy;
  const TResultCode c = Descriptor->Clean(Self(), &copy);
  Descriptor->File = nullptr;
  if (c == 0 || c == RM_RESCAN_FILE) {
    if (KindOf(&copy) != kind || (IsPeKind(kind) && !IsWellFormedPe(&copy))) return RC_CANNOT_CLEAN;
    if (keepOriginal) {
      rc = CreateScratchFile(Path, keepOriginal);
      if (rc >= 0) rc = CopyStream(&original, keepOriginal);
      if (rc < 0) return RC_CANNOT_CLEAN;
    }
    const uint32_t links = LinkCount(&original);
    if (links > 1 && !LinksReported) {
      // The write stays in place (it keeps the owner and the links), so
      // every other name of the file changes with it: said before it does.
      LinksReported = true;
      std::u16string text(Path);
      text += u" (";
      for (char16_t digit : std::to_string(links)) text += digit;
      text += u" hard links: every name is changed)";
      Self()->ReportJournalLines({{text, FS_INFECTED}});
    }
    TWriteBackRequest request;
    request.Path = Path;
    request.Target = &original;
    request.Content = &copy;
    request.RepairName = VirusName ? VirusName : u"";
    request.Found = FoundAttributes;
    request.Companions = CompanionsToDelete;
    request.WrittenSize = &WrittenSize;
    request.WrittenCrc = &WrittenCrc;
    std::vector<TJournalLine> lines;
    rc = JournaledWriteBack(request, &lines);
    CompanionsToDelete.clear();
    Self()->ReportJournalLines(lines);
    if (rc < 0) return RC_CANNOT_CLEAN;
    HaveWritten = true;
    return c;
  }
  CompanionsToDelete.clear();
  if (c == RM_DELETE_FILE) Descriptor->Action = RM_ACTION_DELETE;
  return c == RM_DELETE_FILE ? 0 : (c > 0 ? RC_CANNOT_CLEAN : c);
}

TResultCode TRemover::PutBackFileAsFound(TykBasFile* keep) {
  FILE_BASIC_INFORMATION* saved = UnlockFileAttributes(Path);
  TykBasFile original;
  TResultCode rc = original.Open(Path, TYK_OPEN_EXISTING, TYK_ACCESS_READ_WRITE, TYK_SHARE_READ, 0);
  // Only over the bytes this run wrote last: a file someone else changed
  // since is theirs, not to be overwritten with an old copy.
  uint64_t size = 0;
  uint32_t crc = 0;
  if (rc >= 0 && (!HaveWritten || !Fingerprint(&original, &size, &crc) || size != WrittenSize || crc != WrittenCrc))
    rc = RC_CANNOT_CLEAN;
  if (rc >= 0) {
    TWriteBackRequest request;
    request.Path = Path;
    request.Target = &original;
    request.Content = keep;
    request.RepairName = VirusName ? VirusName : u"";
    request.Found = saved;
    std::vector<TJournalLine> lines;
    rc = JournaledWriteBack(request, &lines);
  }
  original.Close();
  RestoreFileAttributes(Path, saved);
  return rc;
}

TResultCode TRemover::CleanFile(TykBasFile* keepOriginal) {
  // Without a repair nothing is done, and nothing is reported as done.
  if (!Descriptor || !Descriptor->Clean) return RC_NOT_IMPLEMENTED;
  if (InArchive) return RC_NOT_IMPLEMENTED;
  // Access, owner, attributes and times as found: whatever is changed to be
  // able to act goes back afterwards, whether the act succeeded or not.
  TFileAccessState found;
  SaveFileAccess(Path, &found);
  FILE_BASIC_INFORMATION* saved = UnlockFileAttributes(Path);
  FoundAttributes = found.HaveBasic ? &found.Basic : saved;
  TResultCode r = 0;
  bool deleted = false;
  if (Descriptor->Action == RM_ACTION_CLEAN) r = CleanOnCopy(keepOriginal);
  FoundAttributes = nullptr;
  if (r >= 0 && Descriptor->Action == RM_ACTION_DELETE) {
    // Asked of the name as the folder spells it: a file beside it whose
    // name differs only in case (a case-sensitive host) is another file.
    const bool listed = IsListedAsSpelled(Path);
    GrantFileAccess(Path, GENERIC_READ | GENERIC_WRITE | DELETE);
    const NTSTATUS d = ForceDeleteFile(Path);
    // A file that is still there (scheduled for deletion at the next start,
    // say) was not deleted, whatever the call answered.
    if (d < 0 || IsFileStillPresent(Path, listed)) {
      Descriptor->Status = FS_CANT_CLEAN;
      r = RC_INVALID_OPERATION;
    } else {
      Descriptor->Status = FS_DELETED;
      deleted = true;
      r = 0;
    }
  }
  // A deleted file has no attributes to restore: its name may now lead to
  // its case twin, which keeps its own.
  if (deleted) {
    delete saved;
  } else {
    RestoreFileAttributes(Path, saved);
    RestoreFileAccess(Path, found);
  }
  return r;
}
