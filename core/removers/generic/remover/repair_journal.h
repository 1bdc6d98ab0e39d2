// The write-back of a repair, all or nothing across a crash.
//
// Before the first byte of a file is changed, its original bytes, times and
// attributes are written into a journal file together with the file's path,
// the repair's name and the companion files the repair deletes; the journal
// is flushed and then renamed to its armed name. The repaired bytes are
// written and flushed; with companions the journal is renamed to its
// committed name before they are deleted; then the journal goes.
//
// Journals live in the installation's temporary folder as
// "pgx<16 hex digits>.pgxt|.pgxj|.pgxc", or beside the file as
// "<name>.pgxt|.pgxj|.pgxc" when there is no such folder:
//   .pgxt  still being written: the file was not touched; removed unread.
//   .pgxj  armed: the file may be half written; rolled back from the journal.
//   .pgxc  committed: the repaired bytes landed; the companions still there
//          are deleted.
// File layout (little-endian, field by field):
//   "PGXJRNL1"; u32 header bytes; u32 flags (0); u64 original size;
//   i64 creation, last access, last write and change times; u32 attributes;
//   u32 length + UTF-16 units of the file's path; the same for the repair's
//   name; u32 companion count, each a u32 length + UTF-16 units; the
//   original bytes; u32 CRC-32 of everything before it.
// A journal whose size, fields or CRC do not hold together is damaged: it
// is reported and left where it is, never deleted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/nt_file.h"
#include "runtime/file.h"
#include "runtime/result_codes.h"
#include "runtime/stream.h"

// One line a journal step reports: its text (a path, or a note with one)
// and its status (FS_*).
struct TJournalLine {
  std::u16string Text;
  int32_t Status;
};

struct TWriteBackRequest {
  const char16_t* Path = nullptr;       // the file (as the scan names it)
  TykBasFile* Target = nullptr;         // the file, open for reading and writing
  TykBasSeekableStream* Content = nullptr;  // the bytes the file is to hold
  const char16_t* RepairName = u"";     // what the journal calls the repair
  // The file's attributes and times as found (before anything was unlocked);
  // null: read from Target.
  const FILE_BASIC_INFORMATION* Found = nullptr;
  std::vector<std::u16string> Companions;  // deleted once the bytes landed
  // Given: the size and CRC-32 of the bytes written, set when they landed
  // (read while they are written, so the caller need not read them again).
  uint64_t* WrittenSize = nullptr;
  uint32_t* WrittenCrc = nullptr;
};

// Puts Content into the file through a journal. 0 when the new bytes landed
// (the companions' results are added to `lines`, one each); a failure before
// that leaves the file as found (written back from the journal through the
// same handle, over the bytes this call wrote) and removes the journal; when
// even that cannot be done the journal stays for the next run.
TResultCode JournaledWriteBack(const TWriteBackRequest& request, std::vector<TJournalLine>* lines);

// Settles one journal file: rolled back, finished, or removed when it was
// never armed; a damaged one is left and reported. Lines are added for
// what it did. False when `path` is not a journal's name.
bool SettleJournal(const char16_t* path, std::vector<TJournalLine>* lines);

// Settles every journal in the installation's temporary folder.
void SettleJournalsInTempFolder(std::vector<TJournalLine>* lines);

// Settles the armed journal beside `filePath` (<name>.pgxj), if there is
// one.
void SettleJournalBeside(const char16_t* filePath, std::vector<TJournalLine>* lines);

// Whether a file name (no folder) is one of the journal names.
bool IsJournalName(std::u16string_view name);
// Whether a file name is that of a repair's scratch copy in the temporary
// folder ("pgx" + 8 hex digits + ".tmp").
bool IsScratchName(std::u16string_view name);

// CRC-32 (the zlib polynomial) of bytes, continued from `crc`.
uint32_t JournalCrc32(uint32_t crc, const uint8_t* data, size_t length);
