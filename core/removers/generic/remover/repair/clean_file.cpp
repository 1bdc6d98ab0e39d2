// The clean step of one judged file: the repair on a scratch copy written
// back through a journal, or the file's deletion, both through the folder
// and identity of the judgement.
#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "platform/nt_rtl.h"
#include "remover/framework/remover.h"
#include "remover/framework/text_helpers.h"
#include "remover/repair/repair_journal.h"
#include "runtime/file.h"
#include "runtime/file_security.h"
#include "runtime/stream.h"

namespace {

// The kind a stream reads as, judged by a scratch context.
uint32_t KindOf(TykBasSeekableStream* stream) {
  TRemoverEx probe;
  probe.File = stream;
  if (probe.DetectFileKind() < 0) return ~0u;
  return probe.FileKind;
}

bool IsPeKind(uint32_t kind) { return kind >= FK_PE_EXE && kind <= FK_PE_DRIVER; }

// Copies the whole of source into target (a new, empty file) from offset 0:
// only the source's data is written, so the holes of a sparse file stay
// holes in the copy (a 1.5 GB program holding 80 KB of data takes 80 KB).
TResultCode CopyStream(TykBasFile* source, TykBasFile* target) {
  int64_t size = 0;
  TResultCode rc = source->GetSize(&size);
  if (rc < 0) return rc;
  if (size < 0) return RC_READ_FAULT;
  constexpr uint32_t kChunk = 0x10000;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
  if (!buffer) return RC_OUT_OF_MEMORY;
  const uint64_t end = static_cast<uint64_t>(size);
  for (uint64_t pos = 0; pos < end;) {
    uint64_t dataAt, holeAt;
    NextDataRange(source->NativeHandle(), pos, end, &dataAt, &holeAt);
    for (uint64_t at = dataAt; at < holeAt;) {
      const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kChunk, holeAt - at));
      uint32_t got = 0;
      rc = source->ReadAt(static_cast<int64_t>(at), buffer.get(), want, &got, nullptr);
      if (rc < 0 || got != want) return rc < 0 ? rc : RC_READ_FAULT;
      uint32_t put = 0;
      rc = target->WriteAt(static_cast<int64_t>(at), buffer.get(), want, &put, nullptr);
      if (rc < 0 || put != want) return rc < 0 ? rc : RC_WRITE_FAULT;
      at += want;
    }
    pos = holeAt;
  }
  return target->SetSize(size);
}

uint32_t LinkCount(TykBasFile* file) {
  FILE_STANDARD_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  if (!NT_SUCCESS(NtQueryInformationFile(file->NativeHandle(), &io, &info, sizeof info, FileStandardInformation)))
    return 1;
  return info.NumberOfLinks;
}

}  // namespace

TResultCode TRemover::CleanOnCopy() {
  if (!Descriptor || !Descriptor->Clean) return RC_NOT_IMPLEMENTED;
  // The repair works on a scratch copy; only a copy that the family repaired,
  // that still reads as the same kind of file and that the family's check
  // judges clean is written back, into the original file itself, so the
  // file keeps its owner, permissions, attributes and other links. A file
  // infected more than once is repaired layer by layer on the copy, judged
  // again after each pass, and written back once: a crash between passes
  // leaves the original. The write-back goes through a journal that keeps
  // the original bytes until the new ones are on the disk (see
  // repair_journal.h). The original stays open, shared with no writer, from
  // before its bytes are copied until the write-back is over.
  TykBasFile original;
  {
    HANDLE h;
    const NTSTATUS s = Judged.Open(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                   FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, &h);
    if (s == STATUS_FILE_DELETED) {
      JudgedChanged = true;
      return RC_CANNOT_CLEAN;
    }
    if (!NT_SUCCESS(s)) return MapNtStatus(s);
    original.Adopt(h, TYK_ACCESS_READ_WRITE);
  }
  TResultCode rc = 0;
  const uint32_t kind = KindOf(&original);

  TykBasFile copy;
  // Only with room for the copy and the journal on the state folder's
  // volume: a repair that cannot get it changes nothing, and says why.
  std::u16string noRoom;
  rc = CreateScratchFile(&copy, &original, &noRoom);
  if (rc >= 0) rc = CopyStream(&original, &copy);
  if (rc < 0) {
    if (!noRoom.empty()) Self()->ReportJournalLines({{noRoom + u": " + Path, FS_CANT_CLEAN}});
    return RC_CANNOT_CLEAN;
  }

  std::vector<TJudgedFile> companions;
  for (int pass = 0;; ++pass) {
    CompanionsToDelete.clear();
    Descriptor->File = &copy;
    const TResultCode c = Descriptor->Clean(Self(), &copy);
    Descriptor->File = nullptr;
    if (c == RM_DELETE_FILE) {
      // The repair found nothing worth keeping: the file itself goes.
      CompanionsToDelete.clear();
      Descriptor->Action = RM_ACTION_DELETE;
      return 0;
    }
    if (c != 0 && c != RM_RESCAN_FILE) {
      CompanionsToDelete.clear();
      return c > 0 ? RC_CANNOT_CLEAN : c;
    }
    // A companion is taken as the family judged it just now: its deletion
    // later checks that it is still that file with those bytes.
    for (const std::u16string& path : CompanionsToDelete) {
      // A companion lies beside the file: it is judged (and deleted) in the
      // folder the file was judged in, never through another walk.
      TJudgedFile judged;
      if (Judged.HoldsFolderOf(path.c_str()) && JudgeFile(path.c_str(), &judged, Judged.FolderHandle())) {
        companions.push_back(std::move(judged));
      } else {
        Self()->ReportJournalLines({{u"Not deleted, not a file that can be read: " + path, FS_CANT_CLEAN}});
      }
    }
    CompanionsToDelete.clear();
    if (KindOf(&copy) != kind || (IsPeKind(kind) && !IsWellFormedPe(&copy))) return RC_CANNOT_CLEAN;
    if (pass >= REMOVER_MAX_RESCANS) return RC_CANNOT_CLEAN;
    // "Cleaned" is what the family's check says of the repaired bytes: a
    // layer the repair left (a file infected twice, a repair that did
    // nothing) is found and repaired in turn; a repair that keeps leaving
    // the infection is given a few more tries, then given up.
    // The check keeps the status it finds unless it finds the infection.
    Descriptor->Status = FS_CLEANED;
    const TResultCode judged = ScanObject(&copy);
    File = nullptr;
    Descriptor->File = nullptr;
    if (judged < 0) {
      RepairNotJudged = true;
      return judged;
    }
    if (Descriptor->Status != FS_INFECTED) break;
    if (Descriptor->Action == RM_ACTION_DELETE) return 0;  // nothing but the virus is left
  }

  if (LinkCount(&original) > 1) {
    // The write stays in place (it keeps the owner and the links), so every
    // other name of the file changes with it: said before it does.
    std::u16string text(Path);
    text += u" (";
    for (char16_t digit : std::to_string(LinkCount(&original))) text += digit;
    text += u" hard links: every name is changed)";
    Self()->ReportJournalLines({{text, FS_INFECTED}});
  }
  TWriteBackRequest request;
  request.Path = Path;
  request.Target = &original;
  request.Content = &copy;
  request.RepairName = VirusName ? VirusName : u"";
  request.Found = FoundAttributes;
  request.Companions = std::move(companions);
  std::vector<TJournalLine> lines;
  rc = JournaledWriteBack(request, &lines);
  Self()->ReportJournalLines(lines);
  return rc < 0 ? RC_CANNOT_CLEAN : 0;
}

bool TRemover::IsJudgedFileThere() {
  HANDLE h;
  const NTSTATUS s = Judged.Open(FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 FILE_SYNCHRONOUS_IO_NONALERT, &h);
  if (NT_SUCCESS(s)) {
    NtClose(h);
    return true;
  }
  // Only a name that leads elsewhere (or nowhere) says the file is not the
  // judged one; a refusal says nothing about which file is there.
  if (s == STATUS_FILE_DELETED || s == STATUS_OBJECT_NAME_NOT_FOUND || s == STATUS_OBJECT_PATH_NOT_FOUND)
    JudgedChanged = true;
  return !JudgedChanged;
}

TResultCode TRemover::CleanFile() {
  // Without a repair nothing is done, and nothing is reported as done.
  if (!Descriptor || !Descriptor->Clean) return RC_NOT_IMPLEMENTED;
  if (InArchive) return RC_NOT_IMPLEMENTED;
  // Nothing is changed before the file is known to be the one judged; every
  // act goes through the folder and identity of the judgement.
  if (!Judged.Held()) JudgedChanged = true;
  if (JudgedChanged || !IsJudgedFileThere()) return RC_CANNOT_CLEAN;
  const TFileOpener judged = Judged.Opener();
  // Access, owner, attributes and times as found: whatever is changed to be
  // able to act goes back afterwards, whether the act succeeded or not.
  TFileAccessState found;
  SaveFileAccessWith(judged, &found);
  FILE_BASIC_INFORMATION* saved = UnlockFileAttributesWith(judged);
  FoundAttributes = found.HaveBasic ? &found.Basic : saved;
  TResultCode r = 0;
  bool deleted = false;
  if (Descriptor->Action == RM_ACTION_CLEAN) r = CleanOnCopy();
  FoundAttributes = nullptr;
  if (r >= 0 && Descriptor->Action == RM_ACTION_DELETE && !JudgedChanged) {
    GrantFileAccessWith(judged, GENERIC_READ | GENERIC_WRITE | DELETE);
    // Deleted by handle; a deletion left for the next start names the file
    // only while its name still leads to it, through no link.
    const NTSTATUS d = DeleteFileWith(judged, [this] { return Judged.PathStillNames(Path) && ScheduleDeleteOnReboot(Path); });
    // The deletion lands when the file's last handle closes: the one held
    // since the judgement goes now, and the name is asked again.
    Judged.LetGoOfFile();
    HANDLE left;
    const NTSTATUS there = Judged.Open(FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       FILE_SYNCHRONOUS_IO_NONALERT, &left);
    if (NT_SUCCESS(there)) NtClose(left);
    // A file that is still there (scheduled for deletion at the next start,
    // say) was not deleted, whatever the call answered.
    if (d < 0 || d == STATUS_DELETE_SCHEDULED || NT_SUCCESS(there)) {
      Descriptor->Status = FS_CANT_CLEAN;
      r = RC_INVALID_OPERATION;
    } else {
      Descriptor->Status = FS_DELETED;
      deleted = true;
      r = 0;
    }
  }
  // A deleted file has no attributes to restore; a file that is no longer
  // the judged one is not touched (the opener finds nothing to restore).
  if (deleted) {
    delete saved;
  } else {
    RestoreFileAttributesWith(judged, saved);
    RestoreFileAccessWith(judged, found);
  }
  return JudgedChanged ? RC_CANNOT_CLEAN : r;
}
