// The write-back of a repair, all or nothing across a crash, and what a
// later run does with a write-back that a crash cut short.
//
// Before the first byte of a file is changed, a journal is written into the
// program's state folder (platform/state_folder.h: outside every drive,
// writable only with the program's own rights, so that nobody on a drive can
// plant one or change one): the file's path and identity, its original
// bytes, times and attributes, and what the repaired file is to be (its
// size, its SHA-256 and the ranges where its bytes differ from the original,
// with those bytes), and the companion files the repair deletes with what
// each was when the repair judged it. The journal is flushed and renamed to
// its armed name; the differing ranges are written into the file, the file
// is cut or grown to its new size, flushed and read back, its times and
// attributes are put back and flushed; the journal is renamed to its
// committed name and flushed; the companions still as judged are deleted;
// then the journal goes.
//
// Journals: "pgx<16 hex digits>" with
//   .pgxt  still being written: the file was not touched; removed.
//   .pgxj  armed: the file may be half written: put back as found.
//   .pgxc  committed: the repaired bytes landed: finished (times, companions).
// A later run settles every journal of a run that is over (a live run holds
// its journals open, unshared) whose drive it has, before it scans (one of
// a drive it does not have is said apart, naming the journal's host file
// and the drive's folder: mapping the folder again settles it, deleting
// the journal lets it go): it tells
// the original, the repaired file and a file torn by the journal's own
// writes (every byte the original's or the repaired one's, the size between
// theirs) from a file somebody changed since, which is left as it is and
// reported; the same for a file no longer the one the journal was made for
// (another file, a link, gone). A run that heals nothing (-noheal) settles
// nothing and reports each pending journal.
//
// Copies are bounded by what a file really holds: the scratch copy and the
// journal keep the holes of a sparse file, and the state folder's volume
// is checked for room before either is written (the state folder is on the
// host's own disk). A repair without the room is not begun: "Can't clean",
// with a line that says how much was needed and free.
//
// File layout (little-endian, field by field):
//   "PGXJRNL2"; u32 header bytes; u32 flags (0 or 1);
//   text: the drive's root ("\??\C:\" or "\SystemRoot\"); identity of the
//   root; text: the file's path below the root; text: the path as the scan
//   named it; identity of the file;
//   u64 original size, SHA-256 of the original; u64 repaired size, SHA-256
//   of the repaired file; i64 creation, last access, last write and change
//   times; u32 attributes; text: the repair's name;
//   u32 range count, each u64 offset + u64 length (ascending, apart);
//   u32 companion count, each text path, identity, u64 size, SHA-256;
//   (flag 1) the identity's proof and the drive's folder (below);
//   then the original bytes, the repaired bytes of each range in turn, and
//   the SHA-256 of everything before it.
// With flag 1 (every journal written now) the companions are followed by
// what else proves the file's identity: u32 known bits, i64 birth time,
// u64 inode generation, u64 file system id (FILE_IDENTITY_PROOF_INFORMATION),
// and a text: the host's name of the drive's folder. A journal without it
// (flags 0) is read as before; the file is then proven by its volume and
// number alone. The settle step proves the file before it changes
// anything of it: a file whose identity is not what the journal recorded,
// or cannot be proven so, is left as it is and reported.
// A text is a u32 count + UTF-16 units; an identity a u64 volume and 16
// bytes of file id. A journal whose size, fields or hash do not hold
// together is damaged: it is reported and kept, never acted on.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/nt_file.h"
#include "runtime/file.h"
#include "runtime/result_codes.h"
#include "runtime/sha256.h"
#include "runtime/stream.h"

// One line a journal step reports: its text (a path, or a note with one)
// and its status (FS_*).
struct TJournalLine {
  std::u16string Text;
  int32_t Status;
  // Not of a file this run scans (a journal of a drive the run does not
  // have): said apart from the run's lines, and no status of the run.
  bool Aside = false;
  // Its file is as infected as the repair found it (a repair undone, or
  // one never begun), and this run may not scan it again: counted as a
  // file not cleaned, and the run is not complete.
  bool LeftInfected = false;
};

// Which file a handle holds: its volume and its number there (a POSIX host
// gives the device and the inode).
struct TFileIdentity {
  uint64_t Volume = 0;
  std::array<uint8_t, 16> File{};
  bool operator==(const TFileIdentity& o) const { return Volume == o.Volume && File == o.File; }
  bool operator!=(const TFileIdentity& o) const { return !(*this == o); }
};
NTSTATUS QueryFileIdentity(HANDLE h, TFileIdentity* id);

// A file as a repair judged it, for a later act on it to check that it is
// still that file with those bytes.
struct TJudgedFile {
  std::u16string Path;
  TFileIdentity Identity;
  uint64_t Size = 0;
  TSha256Digest Hash{};
  // When set (a handle the caller keeps open while the file is acted on),
  // the file is `Name` in this folder: judged and deleted there, never by
  // walking Path again.
  HANDLE Folder = nullptr;
  std::u16string Name;
};
// Records what is at `path` now, a link not followed (a link is judged as
// itself, and its own bytes are none). With `folder`, the file is the last
// component of `path` in that folder (opened there as itself). False when
// nothing regular is there.
bool JudgeFile(const char16_t* path, TJudgedFile* out, HANDLE folder = nullptr);

struct TWriteBackRequest {
  const char16_t* Path = nullptr;       // the file (as the scan names it)
  TykBasFile* Target = nullptr;         // the file, open for reading and writing
  TykBasSeekableStream* Content = nullptr;  // the bytes the file is to hold
  const char16_t* RepairName = u"";     // what the journal calls the repair
  // The file's attributes and times as found (before anything was unlocked),
  // put back on it once the bytes landed; null: read from Target.
  const FILE_BASIC_INFORMATION* Found = nullptr;
  std::vector<TJudgedFile> Companions;  // deleted once the bytes landed
};

// Puts Content into the file through a journal. 0 when the new bytes
// landed and were committed (the companions' results, and a journal that
// could not be removed, are added to `lines`, one each: such a journal is
// finished, never undone, by the next run). A failure before the commit
// leaves the file as found (put back through the same handle) and removes
// the journal; when even that cannot be done the journal stays armed for
// the next run.
TResultCode JournaledWriteBack(const TWriteBackRequest& request, std::vector<TJournalLine>* lines);

// Settles the journals runs that are over left in the state folder (see
// above), and removes the scratch copies they left there; with `noHeal`
// nothing is written and each pending journal gets its line.
void SettleJournals(bool noHeal, std::vector<TJournalLine>* lines);

// Creates a scratch file for a repair in the state folder: open for reading
// and writing, shared with nobody, deleted when closed (nameless where the
// host allows; one a killed run left is removed by the next run's
// SettleJournals). With `copyOf`, the file the scratch copy is to be made
// of, the state folder's volume must first have room for twice its data
// (the copy, and the original's bytes in the repair's journal): when it
// has not, nothing is made and *why (when given) says so.
TResultCode CreateScratchFile(TykBasFile* file, TykBasFile* copyOf = nullptr, std::u16string* why = nullptr);

// The next stretch of data of a file at or after `from` (below `size`):
// [*dataAt, *holeAt), *dataAt == size when only a hole is left. Copies
// into a new file write only these, so the holes of a sparse file stay
// holes (a host that cannot tell gives the rest of the file as data).
void NextDataRange(HANDLE h, uint64_t from, uint64_t size, uint64_t* dataAt, uint64_t* holeAt);

// The bytes a file's data takes on its disk (its holes not counted).
uint64_t DataBytesOf(HANDLE h);
