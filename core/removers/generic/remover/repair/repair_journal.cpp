#include "remover/repair/repair_journal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "platform/le_bytes.h"
#include "platform/nt_rtl.h"
#include "platform/state_folder.h"
#include "platform/win_constants.h"
#include "remover/framework/descriptor.h"
#include "remover/repair/journal_record.h"
#include "runtime/file_security.h"
#include "runtime/lowio.h"

namespace {

using namespace journal_record;

// Puts the original back into the file from the journal: the original's
// bytes over every range, then (for a file the repair cut) the original's
// end written on from where the repaired file ends, then its size. Every
// byte written is the original's, so a cut at any point leaves a file the
// next run still tells as torn.
NTSTATUS RollBack(const TRecord& r, HANDLE journal, HANDLE file, uint8_t* buffer) {
  NTSTATUS s = STATUS_SUCCESS;
  for (const TRange& range : r.Ranges) {
    if (range.Offset >= r.OriginalSize) break;
    const uint64_t n = std::min(range.Length, r.OriginalSize - range.Offset);
    s = CopyBytes(journal, r.HeaderBytes + range.Offset, file, range.Offset, n, buffer);
    if (!NT_SUCCESS(s)) return s;
  }
  if (r.RepairedSize < r.OriginalSize) {
    s = CopyBytes(journal, r.HeaderBytes + r.RepairedSize, file, r.RepairedSize, r.OriginalSize - r.RepairedSize,
                  buffer);
    if (!NT_SUCCESS(s)) return s;
  }
  s = SetSize(file, r.OriginalSize);
  if (NT_SUCCESS(s)) s = FlushHandle(file);
  return s;
}

// Writes the repaired bytes of every range from the journal (a finish of a
// committed repair whose file a cut left torn), then the repaired size.
NTSTATUS RollForward(const TRecord& r, HANDLE journal, HANDLE file, uint8_t* buffer) {
  uint64_t from = r.RangeBytesAt;
  for (const TRange& range : r.Ranges) {
    const NTSTATUS s = CopyBytes(journal, from, file, range.Offset, range.Length, buffer);
    if (!NT_SUCCESS(s)) return s;
    from += range.Length;
  }
  NTSTATUS s = SetSize(file, r.RepairedSize);
  if (NT_SUCCESS(s)) s = FlushHandle(file);
  return s;
}

// What proves a handle's file beyond its volume and number, where the
// host keeps it; nothing known where it keeps none.
FILE_IDENTITY_PROOF_INFORMATION ProofOf(HANDLE h) {
  FILE_IDENTITY_PROOF_INFORMATION proof{};
  IO_STATUS_BLOCK io{};
  if (!NT_SUCCESS(NtQueryInformationFile(h, &io, &proof, sizeof proof, FileIdentityProofInformation)))
    proof = FILE_IDENTITY_PROOF_INFORMATION{};
  return proof;
}

enum class TProof { Same, Differs, Unproven };

// Whether a handle holds the journal's file: its volume and number, and
// what else the journal recorded of it (a file deleted and made again
// under a number the file system handed out anew, or another file system
// at the same numbers, differ there). Recorded but not to be read now:
// unproven.
TProof ProveFile(const TRecord& r, HANDLE h) {
  TFileIdentity id;
  if (!h || !NT_SUCCESS(QueryFileIdentity(h, &id)) || id != r.Identity) return TProof::Differs;
  if (!(r.Flags & kFlagProof)) return TProof::Same;
  const FILE_IDENTITY_PROOF_INFORMATION now = ProofOf(h);
  const ULONG both = r.Proof.Known & now.Known;
  if (((both & FILE_PROOF_BIRTH_TIME) && now.BirthTime != r.Proof.BirthTime) ||
      ((both & FILE_PROOF_GENERATION) && now.Generation != r.Proof.Generation) ||
      ((both & FILE_PROOF_FILE_SYSTEM) && now.FileSystem != r.Proof.FileSystem))
    return TProof::Differs;
  return both == r.Proof.Known ? TProof::Same : TProof::Unproven;
}

enum class TFound { Original, Repaired, Torn, Changed };

// What the file holds against the journal: the original, the repaired
// file, a mix only the journal's own writes can leave (every byte in a
// range the original's or the repaired one's, every byte outside the
// ranges the original's, the size between the two), or anything else.
TFound Classify(const TRecord& r, HANDLE journal, HANDLE file, uint8_t* buffer) {
  int64_t signedSize = 0;
  if (!NT_SUCCESS(SizeOf(file, &signedSize)) || signedSize < 0) return TFound::Changed;
  const uint64_t size = static_cast<uint64_t>(signedSize);
  const uint64_t low = std::min(r.OriginalSize, r.RepairedSize), high = std::max(r.OriginalSize, r.RepairedSize);
  if (size < low || size > high) return TFound::Changed;
  if (size == r.OriginalSize || size == r.RepairedSize) {
    TSha256 hash;
    if (!HashRange(file, 0, size, buffer, &hash)) return TFound::Changed;
    const TSha256Digest d = hash.Finish();
    if (size == r.RepairedSize && d == r.RepairedHash) return TFound::Repaired;
    if (size == r.OriginalSize && d == r.OriginalHash) return TFound::Original;
  }
  // Byte by byte, a chunk at a time: the file, the original, and the
  // repaired bytes of the range the chunk lies in.
  std::unique_ptr<uint8_t[]> original(new (std::nothrow) uint8_t[kChunk]);
  std::unique_ptr<uint8_t[]> repaired(new (std::nothrow) uint8_t[kChunk]);
  if (!original || !repaired) return TFound::Changed;
  size_t range = 0;
  uint64_t rangeData = r.RangeBytesAt;  // where range `range` begins in the journal
  for (uint64_t at = 0; at < size;) {
    while (range < r.Ranges.size() && r.Ranges[range].Offset + r.Ranges[range].Length <= at) {
      rangeData += r.Ranges[range].Length;
      ++range;
    }
    // This piece lies wholly inside a range or wholly between two.
    const bool inside = range < r.Ranges.size() && r.Ranges[range].Offset <= at;
    const uint64_t pieceEnd = inside ? r.Ranges[range].Offset + r.Ranges[range].Length
                                     : (range < r.Ranges.size() ? r.Ranges[range].Offset : size);
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>({kChunk, pieceEnd - at, size - at}));
    if (!NT_SUCCESS(ReadAt(file, static_cast<int64_t>(at), buffer, n))) return TFound::Changed;
    const uint64_t fromOriginal = at < r.OriginalSize ? std::min<uint64_t>(n, r.OriginalSize - at) : 0;
    if (fromOriginal &&
        !NT_SUCCESS(ReadAt(journal, static_cast<int64_t>(r.HeaderBytes + at), original.get(),
                           static_cast<uint32_t>(fromOriginal))))
      return TFound::Changed;
    if (inside && !NT_SUCCESS(ReadAt(journal, static_cast<int64_t>(rangeData + (at - r.Ranges[range].Offset)),
                                     repaired.get(), n)))
      return TFound::Changed;
    for (uint32_t i = 0; i < n; ++i) {
      const bool asOriginal = i < fromOriginal && buffer[i] == original[i];
      const bool asRepaired = inside && buffer[i] == repaired[i];
      if (!asOriginal && !asRepaired) return TFound::Changed;
    }
    at += n;
  }
  return TFound::Torn;
}

// The drive's root of an NT path ("\??\C:\" or "\SystemRoot\") and the path
// below it; false for any other form.
bool SplitAtRoot(const std::u16string& nt, std::u16string* root, std::u16string* relative) {
  if (nt.size() > 7 && StartsWithNoCase(nt, u"\\??\\") && nt[5] == u':' && nt[6] == u'\\') {
    *root = nt.substr(0, 7);
    *relative = nt.substr(7);
    return !relative->empty();
  }
  constexpr std::u16string_view kSystemRoot = u"\\SystemRoot\\";
  if (nt.size() > kSystemRoot.size() && StartsWithNoCase(nt, kSystemRoot)) {
    *root = std::u16string(kSystemRoot);
    *relative = nt.substr(kSystemRoot.size());
    return true;
  }
  return false;
}

bool IdentityOfFolder(const std::u16string& ntFolder, TFileIdentity* id) {
  HANDLE h;
  if (!NT_SUCCESS(OpenNtPath(ntFolder, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             FILE_OPEN, 0, FILE_DIRECTORY_FILE, &h)))
    return false;
  const bool ok = NT_SUCCESS(QueryFileIdentity(h, id));
  NtClose(h);
  return ok;
}

// The root the journal's drive has in this run: the recorded one while it
// is still that folder, else the drive letter that maps to it now; empty
// when this run has no such drive.
std::u16string RootNow(const TRecord& r) {
  TFileIdentity id;
  if (IdentityOfFolder(r.Root, &id) && id == r.RootIdentity) return r.Root;
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    const std::u16string root = std::u16string(u"\\??\\") + letter + u":\\";
    if (IdentityOfFolder(root, &id) && id == r.RootIdentity) return root;
  }
  return {};
}

// The ranges where `content` differs from the file (`target`), with
// everything past the file's end when the content is longer, and the
// hashes of both.
bool Compare(TykBasFile* target, uint64_t targetSize, TykBasSeekableStream* content, uint64_t contentSize,
             std::vector<TRange>* ranges, TSha256Digest* targetHash, TSha256Digest* contentHash) {
  std::unique_ptr<uint8_t[]> a(new (std::nothrow) uint8_t[kChunk]);
  std::unique_ptr<uint8_t[]> b(new (std::nothrow) uint8_t[kChunk]);
  if (!a || !b) return false;
  TSha256 ha, hb;
  const uint64_t both = std::min(targetSize, contentSize);
  const uint64_t longest = std::max(targetSize, contentSize);
  bool collapsed = false;
  for (uint64_t at = 0; at < longest;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, longest - at));
    const uint32_t na = at < targetSize ? static_cast<uint32_t>(std::min<uint64_t>(n, targetSize - at)) : 0;
    const uint32_t nb = at < contentSize ? static_cast<uint32_t>(std::min<uint64_t>(n, contentSize - at)) : 0;
    uint32_t got = 0;
    if (na && (target->ReadAt(static_cast<int64_t>(at), a.get(), na, &got, nullptr) < 0 || got != na)) return false;
    if (nb && (content->ReadAt(static_cast<int64_t>(at), b.get(), nb, &got, nullptr) < 0 || got != nb)) return false;
    ha.Add(a.get(), na);
    hb.Add(b.get(), nb);
    for (uint32_t i = 0; i < nb && !collapsed; ++i) {
      const uint64_t pos = at + i;
      if (pos < both && a[i] == b[i]) continue;
      if (!ranges->empty() && pos - (ranges->back().Offset + ranges->back().Length) <= kRangeGap) {
        ranges->back().Length = pos + 1 - ranges->back().Offset;
      } else if (ranges->size() < kMaxRanges) {
        ranges->push_back({pos, 1});
      } else {
        // Too scattered: from the first difference on, the rest is one.
        const uint64_t first = ranges->front().Offset;
        ranges->assign(1, {first, contentSize - first});
        collapsed = true;
      }
    }
    at += n;
  }
  *targetHash = ha.Finish();
  *contentHash = hb.Finish();
  return true;
}

// The journal's name, new in the state folder, and its handle: held
// unshared for as long as the run works with it, so that another run never
// takes it for one a finished run left.
NTSTATUS CreateJournal(const std::u16string& folder, std::u16string* path, HANDLE* h) {
  LUID luid{};
  NtAllocateLocallyUniqueId(&luid);
  uint64_t counter = (static_cast<uint64_t>(static_cast<uint32_t>(luid.HighPart)) << 32) | luid.LowPart;
  counter ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&luid)) << 20;
  NTSTATUS s = STATUS_OBJECT_NAME_COLLISION;
  for (int attempt = 0; attempt < 16 && s == STATUS_OBJECT_NAME_COLLISION; ++attempt, ++counter) {
    static const char16_t hex[] = u"0123456789abcdef";
    *path = folder + u"pgx";
    for (int d = 15; d >= 0; --d) *path += hex[(counter >> (4 * d)) & 0xF];
    *path += Extension(TState::Writing);
    s = OpenNtPath(*path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, FILE_CREATE, FILE_ATTRIBUTE_TEMPORARY,
                   FILE_NON_DIRECTORY_FILE, h);
  }
  return s;
}

// Opens a judged file: in the folder it was judged in when there is one
// (as itself: `options` gains FILE_OPEN_REPARSE_POINT), else by its NT path.
NTSTATUS OpenJudged(const TJudgedFile& judged, const std::u16string& nt, ACCESS_MASK access, ULONG share,
                    ULONG options, HANDLE* h) {
  *h = nullptr;
  if (!judged.Folder) return nt.empty() ? STATUS_OBJECT_NAME_INVALID : OpenNtPath(nt, access, share, FILE_OPEN, 0, options, h);
  if (judged.Name.empty() || judged.Name.size() > 0x7FFF) return STATUS_OBJECT_NAME_INVALID;
  UNICODE_STRING name{static_cast<USHORT>(judged.Name.size() * 2), static_cast<USHORT>(judged.Name.size() * 2),
                      const_cast<char16_t*>(judged.Name.data())};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, judged.Folder, nullptr);
  IO_STATUS_BLOCK io{};
  const NTSTATUS s = NtOpenFile(h, access | SYNCHRONIZE, &oa, &io, share,
                                options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT);
  if (!NT_SUCCESS(s)) *h = nullptr;
  return s;
}

// Whether the handle holds a link itself (whose own bytes are none).
bool IsLinkItself(HANDLE h) {
  FILE_BASIC_INFORMATION basic{};
  IO_STATUS_BLOCK io{};
  return NT_SUCCESS(NtQueryInformationFile(h, &io, &basic, sizeof basic, FileBasicInformation)) &&
         (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Size and SHA-256 of what a judged file holds: a file judged in its folder
// is read there as itself (a link's own bytes are none), one judged by its
// path is read through the path.
bool JudgedContent(const TJudgedFile& judged, const std::u16string& nt, HANDLE self, uint8_t* buffer,
                   uint64_t* size, TSha256Digest* digest) {
  constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  TSha256 hash;
  if (judged.Folder && IsLinkItself(self)) {
    *size = 0;
    *digest = hash.Finish();
    return true;
  }
  HANDLE content;
  if (!NT_SUCCESS(OpenJudged(judged, nt, GENERIC_READ, kShareAll, FILE_NON_DIRECTORY_FILE, &content)))
    return false;
  int64_t length = 0;
  const bool ok = NT_SUCCESS(SizeOf(content, &length)) && length >= 0 &&
                  HashRange(content, 0, static_cast<uint64_t>(length), buffer, &hash);
  NtClose(content);
  if (!ok) return false;
  *size = static_cast<uint64_t>(length);
  *digest = hash.Finish();
  return true;
}

// Deletes a companion when it is still the file the repair judged, opened
// as itself (a link put in its place is not it, and nothing it leads to is
// touched).
void DeleteCompanion(const TJudgedFile& judged, uint8_t* buffer, std::vector<TJournalLine>* lines) {
  const std::u16string nt = NtFormOf(judged.Path.c_str());
  constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = nullptr;
  NTSTATUS s = OpenJudged(judged, nt, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                          FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &h);
  if (s == STATUS_OBJECT_NAME_NOT_FOUND || s == STATUS_OBJECT_PATH_NOT_FOUND) return;  // gone already
  bool same = false;
  bool unlocked = false;
  FILE_BASIC_INFORMATION basic{};
  if (NT_SUCCESS(s)) {
    // The name is still the one judged (a file, or a link as itself), and
    // its bytes are still those judged.
    TFileIdentity id;
    same = NT_SUCCESS(QueryFileIdentity(h, &id)) && id == judged.Identity;
    uint64_t size = 0;
    TSha256Digest digest{};
    same = same && JudgedContent(judged, nt, h, buffer, &size, &digest) && size == judged.Size &&
           digest == judged.Hash;
    if (same) {
      FILE_DISPOSITION_INFORMATION info{true};
      IO_STATUS_BLOCK io{};
      s = NtSetInformationFile(h, &io, &info, sizeof info, FileDispositionInformation);
      if (s == STATUS_CANNOT_DELETE) {
        // Read-only: the attribute goes for the deletion, and comes back
        // (with the times) if the deletion is refused all the same.
        if (NT_SUCCESS(NtQueryInformationFile(h, &io, &basic, sizeof basic, FileBasicInformation))) {
          FILE_BASIC_INFORMATION writable = basic;
          writable.FileAttributes &= ~FILE_ATTRIBUTE_READONLY;
          if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
          if (NT_SUCCESS(SetBasic(h, writable))) {
            unlocked = true;
            s = NtSetInformationFile(h, &io, &info, sizeof info, FileDispositionInformation);
          }
        }
      }
    }
    NtClose(h);
  }
  if (!same) {
    lines->push_back({Note(u"Not deleted, no longer the file the repair judged: ", judged.Path), FS_CANT_CLEAN});
    return;
  }
  // A deletion the host refused (at once, or when the handle closed) leaves
  // the name as it was found.
  HANDLE again;
  if (NT_SUCCESS(OpenJudged(judged, nt, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll,
                            FILE_OPEN_REPARSE_POINT, &again))) {
    TFileIdentity id;
    if (NT_SUCCESS(QueryFileIdentity(again, &id)) && id == judged.Identity) {
      if (NT_SUCCESS(s)) s = STATUS_CANNOT_DELETE;
      if (unlocked) SetBasic(again, basic);
    }
    NtClose(again);
  }
  lines->push_back({judged.Path, NT_SUCCESS(s) ? FS_DELETED : FS_CANT_CLEAN});
}

// The last steps of a committed repair: the companions still as judged are
// deleted, and the journal goes.
void Finish(const TRecord& r, HANDLE journal, const std::u16string& journalPath, const std::u16string& folder,
            uint8_t* buffer, std::vector<TJournalLine>* lines) {
  for (const TJudgedFile& c : r.Companions) DeleteCompanion(c, buffer, lines);
  NTSTATUS s = DeleteAndClose(journal);
  if (NT_SUCCESS(s)) s = FlushFolder(folder);
  if (!NT_SUCCESS(s))
    lines->push_back({Note(u"Repair journal not removed (the next run finishes the repair): ", journalPath),
                      FS_FAILED});
}

std::u16string StateFolder(std::vector<TJournalLine>* lines) {
  std::u16string folder;
  std::string problem;
  if (PlatformStateFolder(&folder, &problem) == STATUS_SUCCESS) return folder;
  if (lines) {
    std::u16string text = u"No repair journal can be kept: ";
    for (char c : problem) text += static_cast<char16_t>(static_cast<unsigned char>(c));
    lines->push_back({text, FS_FAILED});
  }
  return {};
}

// Kept free on the state folder's volume beyond what a repair writes
// there: it is the host's own disk.
constexpr uint64_t kSpareBytes = 32ull << 20;

std::u16string Mebibytes(uint64_t bytes) {
  const uint64_t mib = bytes / (1 << 20) + (bytes % (1 << 20) ? 1 : 0);
  std::u16string text;
  for (char c : std::to_string(mib)) text += static_cast<char16_t>(c);
  return text + u" MiB";
}

// Whether the state folder's volume has room for `bytes` more and the
// spare; when not, *why says what was needed and what is free. A volume
// that cannot tell its free space is taken to have room (the writes then
// fail as they would).
bool HasRoom(const std::u16string& folder, uint64_t bytes, const char16_t* what, std::u16string* why) {
  HANDLE h;
  if (!NT_SUCCESS(OpenNtPath(folder, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN, 0,
                             FILE_DIRECTORY_FILE, &h)))
    return true;
  FILE_FS_FULL_SIZE_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  const NTSTATUS s = NtQueryVolumeInformationFile(h, &io, &info, sizeof info, FileFsFullSizeInformation);
  NtClose(h);
  if (!NT_SUCCESS(s) || info.CallerAvailableAllocationUnits.QuadPart < 0) return true;
  const uint64_t unit = static_cast<uint64_t>(info.SectorsPerAllocationUnit) * info.BytesPerSector;
  const uint64_t units = static_cast<uint64_t>(info.CallerAvailableAllocationUnits.QuadPart);
  const uint64_t free = unit && units > UINT64_MAX / unit ? UINT64_MAX : units * unit;
  const uint64_t needed = bytes > UINT64_MAX - kSpareBytes ? UINT64_MAX : bytes + kSpareBytes;
  if (free >= needed) return true;
  if (why) {
    *why = u"Not enough free space for " + std::u16string(what) + u" in the state folder (" + Mebibytes(needed) +
           u" needed, " + Mebibytes(free) + u" free in ";
    std::u16string place = PlatformStateFileHostName(u"");
    if (place.size() > 1 && (place.back() == u'/' || place.back() == u'\\')) place.pop_back();
    *why += place + u")";
  }
  return false;
}

// What is said of a journal whose drive this run does not have: the file
// it was made for, the journal's own host file, the folder its drive was,
// and the two ways to let it go.
std::u16string UnmappedDriveNote(const TRecord& r, const std::u16string& journalName) {
  std::u16string text = u"Interrupted repair of " + r.Named + u" kept: its drive ";
  text += r.DriveFolder.empty() ? u"(its folder was not recorded)" : u"(the host folder " + r.DriveFolder + u")";
  text += u" is not mapped in this run. Its journal is " + PlatformStateFileHostName(journalName) +
          u": map that folder again as the same drive to settle it, or delete that file to let it go.";
  return text;
}

// Settles one journal of the state folder (see repair_journal.h).
void Settle(const std::u16string& folder, const std::u16string& journalPath, TState state, bool noHeal,
            uint8_t* buffer, std::vector<TJournalLine>* lines) {
  if (noHeal && state == TState::Writing) return;  // its file was not touched
  HANDLE journal;
  // Unshared: a live run holds its own journals, and is left alone.
  NTSTATUS s = OpenNtPath(journalPath, GENERIC_READ | GENERIC_WRITE | DELETE, 0, FILE_OPEN, 0,
                          FILE_NON_DIRECTORY_FILE, &journal);
  if (s == STATUS_SHARING_VIOLATION || s == STATUS_OBJECT_NAME_NOT_FOUND) return;
  if (!NT_SUCCESS(s)) {
    lines->push_back({Note(u"Repair journal kept, it cannot be opened: ", journalPath), FS_FAILED});
    return;
  }
  if (state == TState::Writing) {
    // Never armed: the file was not touched.
    TRecord r;
    const bool sound = ReadRecord(journal, &r);
    DeleteAndClose(journal);
    if (sound) lines->push_back({Note(u"Interrupted repair, file not changed: ", r.Named), FS_CANT_CLEAN, false, true});
    return;
  }
  TRecord r;
  if (!ReadRecord(journal, &r)) {
    NtClose(journal);
    lines->push_back({Note(u"Damaged repair journal kept: ", journalPath), FS_FAILED});
    return;
  }
  const std::u16string root = RootNow(r);
  if (root.empty()) {
    // Not a file of this run: said apart, once, with what lets it go.
    NtClose(journal);
    lines->push_back({UnmappedDriveNote(r, journalPath.substr(folder.size())), FS_NONE, true});
    return;
  }
  if (noHeal) {
    NtClose(journal);
    // The name first and a short note: a line too long for the boot
    // screen's 69 columns keeps its last part whole only when it fits.
    lines->push_back({r.Named + u" (repair pending: run without -noheal)", FS_FAILED});
    return;
  }
  const std::u16string path = root + r.Relative;
  constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // The name itself first (a link put in its place is that link, and
  // whatever it leads to is never reached), proven to be the journal's
  // file before anything of it is changed, its attributes included.
  HANDLE self = nullptr;
  s = OpenNtPath(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kShareAll, FILE_OPEN, 0,
                 FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &self);
  if (s == STATUS_ACCESS_DENIED)
    s = OpenNtPath(path, FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0,
                   FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &self);
  const bool gone = s == STATUS_OBJECT_NAME_NOT_FOUND || s == STATUS_OBJECT_PATH_NOT_FOUND ||
                    s == STATUS_FILE_IS_A_DIRECTORY || s == STATUS_NOT_A_DIRECTORY;
  if (!NT_SUCCESS(s) && !gone) {
    // There, but not to be looked at now: the journal waits for a later run.
    NtClose(journal);
    lines->push_back({Note(u"Interrupted repair kept, the file cannot be opened: ", r.Named), FS_FAILED});
    return;
  }
  TProof proof = NT_SUCCESS(s) ? ProveFile(r, self) : TProof::Differs;
  // Read-only as the repair found it: unlocked through the proven handle
  // for the put-back, locked again below by the attributes the journal
  // holds (or as found, when the file turns out not to be the journal's).
  FILE_BASIC_INFORMATION asFound{};
  bool unlocked = false;
  HANDLE file = nullptr;
  if (proof == TProof::Same) {
    s = OpenNtPath(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, FILE_OPEN, 0, FILE_NON_DIRECTORY_FILE, &file);
    IO_STATUS_BLOCK io{};
    if (s == STATUS_ACCESS_DENIED &&
        NT_SUCCESS(NtQueryInformationFile(self, &io, &asFound, sizeof asFound, FileBasicInformation)) &&
        (asFound.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
      FILE_BASIC_INFORMATION writable{};  // times 0: left as they are
      writable.FileAttributes = asFound.FileAttributes & ~FILE_ATTRIBUTE_READONLY;
      if (writable.FileAttributes == 0) writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
      if (NT_SUCCESS(SetBasic(self, writable))) {
        unlocked = true;
        s = OpenNtPath(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, FILE_OPEN, 0, FILE_NON_DIRECTORY_FILE,
                       &file);
      }
    }
    // The name may have been changed between the two opens: the file
    // opened to be written must be the proven one too.
    if (NT_SUCCESS(s) && ProveFile(r, file) != TProof::Same) proof = TProof::Differs;
  }
  const auto relock = [&]() {
    if (unlocked) SetBasic(self, asFound);
    unlocked = false;
  };
  if (proof == TProof::Same && !NT_SUCCESS(s)) {
    relock();
    NtClose(self);
    NtClose(journal);
    lines->push_back({Note(u"Interrupted repair kept, the file cannot be opened: ", r.Named), FS_FAILED});
    return;
  }
  TFound found = TFound::Changed;
  if (proof == TProof::Same) found = Classify(r, journal, file, buffer);
  const bool forward = state == TState::Committed;
  if (found == TFound::Changed || (forward && found == TFound::Original)) {
    // Somebody else's file now: theirs to keep.
    if (file) NtClose(file);
    relock();
    if (self) NtClose(self);
    DeleteAndClose(journal);
    FlushFolder(folder);
    lines->push_back({Note(proof == TProof::Unproven
                               ? u"Interrupted repair left as it is, the file cannot be proven the one it was made for: "
                               : u"Interrupted repair left as it is, the file changed since: ",
                           r.Named),
                      FS_FAILED});
    return;
  }
  // The original already (the write-back had not begun, or a roll-back
  // cut short had put every byte back) needs only its times.
  s = forward ? (found == TFound::Torn ? RollForward(r, journal, file, buffer) : STATUS_SUCCESS)
              : (found == TFound::Original ? STATUS_SUCCESS : RollBack(r, journal, file, buffer));
  // Its times and attributes as the repair found them, on the disk before
  // the journal goes.
  if (NT_SUCCESS(s)) s = SetBasic(file, r.Found);
  if (NT_SUCCESS(s)) s = FlushHandle(file);
  NtClose(file);
  // The journal's attributes are on the file now; only a failure puts back
  // those it was found with.
  if (NT_SUCCESS(s)) unlocked = false;
  relock();
  NtClose(self);
  if (!NT_SUCCESS(s)) {
    NtClose(journal);
    lines->push_back({Note(forward ? u"Interrupted repair not finished, journal kept: "
                                   : u"Interrupted repair not undone, journal kept: ",
                           r.Named),
                      FS_FAILED});
    return;
  }
  lines->push_back({Note(forward ? u"Interrupted repair finished: " : u"Interrupted repair undone: ", r.Named),
                    forward ? FS_CLEANED : FS_CANT_CLEAN, false, !forward});
  if (forward) {
    Finish(r, journal, journalPath, folder, buffer, lines);
  } else {
    DeleteAndClose(journal);
    FlushFolder(folder);
  }
}

}  // namespace

NTSTATUS QueryFileIdentity(HANDLE h, TFileIdentity* id) {
  FILE_ID_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  NTSTATUS s = NtQueryInformationFile(h, &io, &info, sizeof info, FileIdInformation);
  if (NT_SUCCESS(s)) {
    id->Volume = info.VolumeSerialNumber;
    std::copy(std::begin(info.FileId), std::end(info.FileId), id->File.begin());
    return s;
  }
  // Hosts without the newer class: the number alone (the volume is the
  // drive the path leads to, checked apart).
  FILE_INTERNAL_INFORMATION number{};
  s = NtQueryInformationFile(h, &io, &number, sizeof number, FileInternalInformation);
  if (!NT_SUCCESS(s)) return s;
  *id = TFileIdentity();
  for (int i = 0; i < 8; ++i) id->File[static_cast<size_t>(i)] = static_cast<uint8_t>(number.IndexNumber.QuadPart >> (8 * i));
  return s;
}

bool JudgeFile(const char16_t* path, TJudgedFile* out, HANDLE folder) {
  const std::u16string nt = NtFormOf(path);
  if (nt.empty()) return false;
  TJudgedFile judged;
  judged.Folder = folder;
  if (folder) {
    const size_t slash = nt.rfind(u'\\');
    if (slash == std::u16string::npos || slash + 1 >= nt.size()) return false;
    judged.Name = nt.substr(slash + 1);
  }
  // The name itself (a link is that link), and the bytes a read of the
  // name gives (what the repair read).
  HANDLE self;
  if (!NT_SUCCESS(OpenJudged(judged, nt, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &self)))
    return false;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
  const bool ok = buffer && NT_SUCCESS(QueryFileIdentity(self, &judged.Identity)) &&
                  JudgedContent(judged, nt, self, buffer.get(), &judged.Size, &judged.Hash);
  NtClose(self);
  if (!ok) return false;
  judged.Path = path;
  *out = std::move(judged);
  return true;
}

void NextDataRange(HANDLE h, uint64_t from, uint64_t size, uint64_t* dataAt, uint64_t* holeAt) {
  *dataAt = std::min(from, size);
  *holeAt = size;
  if (from >= size) return;
  FILE_DATA_RANGE_INFORMATION range{};
  range.From = static_cast<int64_t>(from);
  IO_STATUS_BLOCK io{};
  if (!NT_SUCCESS(NtQueryInformationFile(h, &io, &range, sizeof range, FileDataRangeInformation)) ||
      range.DataAt < range.From || range.HoleAt < range.DataAt)
    return;
  *dataAt = std::min(static_cast<uint64_t>(range.DataAt), size);
  const uint64_t end = std::min(static_cast<uint64_t>(range.HoleAt), size);
  // A stretch that ends where it begins says nothing: the rest is data.
  *holeAt = *dataAt < size && end > *dataAt ? end : size;
}

uint64_t DataBytesOf(HANDLE h) {
  FILE_STANDARD_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  if (!NT_SUCCESS(NtQueryInformationFile(h, &io, &info, sizeof info, FileStandardInformation))) return 0;
  const auto positive = [](int64_t x) { return x > 0 ? static_cast<uint64_t>(x) : uint64_t{0}; };
  // Blocks past the end (a file system's preallocation) are not copied.
  return std::min(positive(info.AllocationSize.QuadPart), positive(info.EndOfFile.QuadPart) + 0xFFFF);
}

TResultCode CreateScratchFile(TykBasFile* file, TykBasFile* copyOf, std::u16string* why) {
  std::u16string folder = StateFolder(nullptr);
  if (folder.empty()) return RC_CANNOT_CLEAN;
  if (copyOf) {
    const uint64_t data = DataBytesOf(copyOf->NativeHandle());
    if (!HasRoom(folder, data > UINT64_MAX / 2 ? UINT64_MAX : 2 * data, u"the repair's copies", why))
      return RC_CANNOT_CLEAN;
  }
  static const char16_t hex[] = u"0123456789abcdef";
  LUID luid{};
  NtAllocateLocallyUniqueId(&luid);
  uint32_t counter = luid.LowPart ^ (static_cast<uint32_t>(luid.HighPart) << 16);
  TResultCode rc = RC_ALREADY_EXISTS;
  for (uint32_t attempt = 0; attempt < 16 && rc < 0; ++attempt, ++counter) {
    std::u16string name = folder + u"pgx";
    for (int d = 7; d >= 0; --d) name += hex[(counter >> (4 * d)) & 0xF];
    name += u".tmp";
    rc = file->Open(name.c_str(), TYK_CREATE_NEW, TYK_ACCESS_READ_WRITE | TYK_ACCESS_DELETE, 0,
                    TYK_OPTION_DELETE_ON_CLOSE | TYK_OPTION_SHORT_LIVED);
  }
  return rc;
}

TResultCode JournaledWriteBack(const TWriteBackRequest& request, std::vector<TJournalLine>* lines) {
  if (!request.Path || !request.Target || !request.Content) return RC_INVALID_PARAMETER;
  const std::u16string folder = StateFolder(lines);
  if (folder.empty()) return RC_CANNOT_CLEAN;
  TRecord r;
  r.Named = request.Path;
  r.Repair = request.RepairName ? request.RepairName : u"";
  r.Companions = request.Companions;
  if (r.Companions.size() > kMaxCompanions || r.Named.size() > kMaxText || r.Repair.size() > kMaxText)
    return RC_CANNOT_CLEAN;
  for (const TJudgedFile& c : r.Companions)
    if (c.Path.size() > kMaxText) return RC_CANNOT_CLEAN;
  // Where the file lies, so that the next run finds it under the drive's
  // letter of that run, and which file it is.
  const std::u16string nt = NtFormOf(request.Path);
  if (!SplitAtRoot(nt, &r.Root, &r.Relative) || r.Relative.size() > kMaxText ||
      !IdentityOfFolder(r.Root, &r.RootIdentity))
    return RC_CANNOT_CLEAN;
  HANDLE target = request.Target->NativeHandle();
  if (!NT_SUCCESS(QueryFileIdentity(target, &r.Identity))) return RC_CANNOT_CLEAN;
  r.Flags = kFlagProof;
  r.Proof = ProofOf(target);
  r.DriveFolder = PlatformHostFolderName(r.Root);
  if (r.DriveFolder.size() > kMaxText) r.DriveFolder.clear();
  int64_t originalSize = 0, repairedSize = 0;
  TResultCode rc = request.Target->GetSize(&originalSize);
  if (rc >= 0) rc = request.Content->GetSize(&repairedSize);
  if (rc < 0) return rc;
  r.OriginalSize = static_cast<uint64_t>(originalSize);
  r.RepairedSize = static_cast<uint64_t>(repairedSize);
  if (request.Found) {
    r.Found = *request.Found;
  } else {
    IO_STATUS_BLOCK io{};
    NtQueryInformationFile(target, &io, &r.Found, sizeof r.Found, FileBasicInformation);
  }
  if (!Compare(request.Target, r.OriginalSize, request.Content, r.RepairedSize, &r.Ranges, &r.OriginalHash,
               &r.RepairedHash))
    return RC_READ_FAULT;
  const std::vector<uint8_t> header = BuildHeader(r);
  if (header.size() > kMaxHeader) return RC_CANNOT_CLEAN;
  r.HeaderBytes = static_cast<uint32_t>(header.size());
  r.RangeBytesAt = r.HeaderBytes + r.OriginalSize;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
  if (!buffer) return RC_OUT_OF_MEMORY;

  // Room for the journal first: the original's data (its holes stay
  // holes), the repaired bytes of the ranges and the header.
  uint64_t journalBytes = DataBytesOf(target) + r.HeaderBytes + 32;
  for (const TRange& range : r.Ranges) journalBytes += range.Length;
  std::u16string noRoom;
  if (!HasRoom(folder, journalBytes, u"the repair journal", &noRoom)) {
    lines->push_back({noRoom + u": " + r.Named, FS_CANT_CLEAN});
    return RC_CANNOT_CLEAN;
  }

  std::u16string journalPath;
  HANDLE journal = nullptr;
  if (!NT_SUCCESS(CreateJournal(folder, &journalPath, &journal))) return RC_CANNOT_CLEAN;

  // Header, original bytes, the repaired bytes of the ranges and the hash,
  // flushed, before the journal is armed.
  TSha256 hash;
  hash.Add(header.data(), header.size());
  NTSTATUS s = WriteAt(journal, 0, header.data(), static_cast<uint32_t>(header.size()));
  uint64_t at = r.HeaderBytes;
  const auto copyIn = [&](TykBasSeekableStream* from, uint64_t offset, uint64_t length) {
    for (uint64_t done = 0; NT_SUCCESS(s) && done < length;) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, length - done));
      uint32_t got = 0;
      if (from->ReadAt(static_cast<int64_t>(offset + done), buffer.get(), n, &got, nullptr) < 0 || got != n) {
        s = STATUS_END_OF_FILE;
        break;
      }
      hash.Add(buffer.get(), n);
      s = WriteAt(journal, static_cast<int64_t>(at), buffer.get(), n);
      at += n;
      done += n;
    }
  };
  // The original's holes are left unwritten in the journal (the zeros they
  // read as are hashed all the same), so a sparse file's journal is as
  // sparse.
  static const uint8_t kZeros[kChunk] = {};
  for (uint64_t pos = 0; NT_SUCCESS(s) && pos < r.OriginalSize;) {
    uint64_t dataAt, holeAt;
    NextDataRange(target, pos, r.OriginalSize, &dataAt, &holeAt);
    for (uint64_t hole = dataAt - pos; hole > 0;) {
      const uint64_t n = std::min<uint64_t>(kChunk, hole);
      hash.Add(kZeros, static_cast<size_t>(n));
      hole -= n;
    }
    at += dataAt - pos;
    copyIn(request.Target, dataAt, holeAt - dataAt);
    pos = holeAt;
  }
  for (const TRange& range : r.Ranges) copyIn(request.Content, range.Offset, range.Length);
  if (NT_SUCCESS(s)) s = WriteAt(journal, static_cast<int64_t>(at), hash.Finish().data(), 32);
  if (NT_SUCCESS(s)) s = FlushHandle(journal);
  const std::u16string armedPath = WithState(journalPath, TState::Armed);
  if (NT_SUCCESS(s)) s = RenameHandle(journal, armedPath);
  if (NT_SUCCESS(s)) s = FlushFolder(folder);
  if (!NT_SUCCESS(s)) {
    DeleteAndClose(journal);
    return RC_CANNOT_CLEAN;
  }

  // The differing ranges, in order, through the handle the file is held by;
  // then its size, its bytes read back, its times and attributes.
  uint64_t from = r.RangeBytesAt;
  for (const TRange& range : r.Ranges) {
    if (!NT_SUCCESS(s)) break;
    s = CopyBytes(journal, from, target, range.Offset, range.Length, buffer.get());
    from += range.Length;
  }
  if (NT_SUCCESS(s) && r.RepairedSize != r.OriginalSize) s = SetSize(target, r.RepairedSize);
  if (NT_SUCCESS(s)) s = FlushHandle(target);
  if (NT_SUCCESS(s)) {
    TSha256 check;
    if (!HashRange(target, 0, r.RepairedSize, buffer.get(), &check) || check.Finish() != r.RepairedHash)
      s = STATUS_FILE_CORRUPT_ERROR;
  }
  if (NT_SUCCESS(s)) s = SetBasic(target, r.Found);
  if (NT_SUCCESS(s)) s = FlushHandle(target);
  // Committed: from here on a crash finishes the repair instead of undoing
  // it, so the program never comes back without its companion or the
  // other way round, and a repair reported done is never undone.
  const std::u16string committedPath = WithState(journalPath, TState::Committed);
  if (NT_SUCCESS(s)) s = RenameHandle(journal, committedPath);
  if (NT_SUCCESS(s)) s = FlushFolder(folder);
  if (!NT_SUCCESS(s)) {
    // Back as found, over the bytes just written through the same handle;
    // when that fails too the armed journal stays for the next run (one
    // whose commit may have landed is finished by it).
    NTSTATUS back = RollBack(r, journal, target, buffer.get());
    if (NT_SUCCESS(back)) back = SetBasic(target, r.Found);
    if (NT_SUCCESS(back)) back = FlushHandle(target);
    if (NT_SUCCESS(back) && NT_SUCCESS(DeleteAndClose(journal))) {
      FlushFolder(folder);
    } else {
      if (!NT_SUCCESS(back)) NtClose(journal);
      lines->push_back({Note(u"Repair journal kept (the next run settles the file): ", r.Named), FS_FAILED});
    }
    return RC_CANNOT_CLEAN;
  }
  Finish(r, journal, committedPath, folder, buffer.get(), lines);
  return 0;
}

void SettleJournals(bool noHeal, std::vector<TJournalLine>* lines) {
  const std::u16string folder = StateFolder(lines);
  if (folder.empty()) return;
  std::vector<std::pair<std::u16string, TState>> journals;
  std::vector<std::u16string> scratch;
  TFindData data{};
  const std::u16string pattern = folder + u"pgx*";
  intptr_t search = _wfindfirst(pattern.c_str(), &data);
  if (search != -1) {
    do {
      const std::u16string name(data.Name);
      if (data.Attrib & FILE_ATTRIBUTE_DIRECTORY) continue;
      TState state;
      if (StateOfName(name, &state) && journals.size() < kMaxListed) journals.emplace_back(folder + name, state);
      if (IsScratchName(name) && scratch.size() < kMaxListed) scratch.push_back(folder + name);
    } while (_wfindnext(search, &data) == 0);
    _findclose(search);
  }
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
  if (!buffer) return;
  for (const auto& [path, state] : journals) Settle(folder, path, state, noHeal, buffer.get(), lines);
  // Another user's runs keep their journals in their own state folder: a
  // run never acts on them (their files were judged by that user's run),
  // but says they are there, where it can see them.
  for (const std::u16string& other : PlatformOtherUsersJournals(64))
    lines->push_back({u"A repair journal of another user's run is kept: " + other +
                          u". Only a run as that user settles it (runs of two users must not work over the same "
                          u"drives at once).",
                      FS_NONE, true});
  // A scratch copy a killed run left (where the host cannot keep one without
  // a name) holds nothing anybody needs; one a live run holds open cannot
  // be deleted, and stays.
  for (const std::u16string& path : scratch) {
    HANDLE h;
    if (NT_SUCCESS(OpenNtPath(path, DELETE, 0, FILE_OPEN, 0, FILE_NON_DIRECTORY_FILE, &h))) DeleteAndClose(h);
  }
}
