/*
 * Replaces a file's content through its open handle while a journal keeps the original bytes, so
 * an interrupted replacement can be undone or finished later. The journal is a header, the
 * original bytes and a CRC, and its state is held in its file name's extension. JournaledWriteBack
 * fills and flushes it, renames it to armed, overwrites the target, renames it to committed if
 * companion files must go, and deletes it at the end. SettleJournal takes a journal left on disk
 * and acts on its extension: it drops an unarmed one, restores the file from an armed one, and
 * deletes the companions of a committed one. The order of flushes and renames is what makes each
 * extension trustworthy.
 */
#include "remover/repair_journal.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "platform/le_bytes.h"
#include "platform/nt_rtl.h"
#include "remover/descriptor.h"
#include "runtime/file_security.h"
#include "runtime/lowio.h"

namespace {

// Starts a journal. SettleJournal also uses it to decide whether an unarmed file with a journal's
// name may be deleted.
constexpr char kMagic[8] = {'P', 'G', 'X', 'J', 'R', 'N', 'L', '1'};
// Files are copied in pieces of this size, so memory use does not grow with the file.
constexpr uint32_t kChunk = 0x10000;
// Bounds a journal's header is read within: a longer one is damaged.
constexpr uint32_t kMaxHeader = 1u << 20;
// Counted in UTF-16 units, not bytes. The reader refuses a longer text, so the write-back refuses
// a longer path up front.
constexpr uint32_t kMaxText = 0x7FFF;
constexpr uint32_t kMaxCompanions = 64;
constexpr char16_t kTempFolder[] = u"\\SystemRoot\\Temp\\";

// Writing means the target is untouched, Armed that it may be partly overwritten, Committed that
// it is complete and only companions remain. A change of state is a rename; the journal's content
// stays as it was.
enum class TState { Writing, Armed, Committed };

// The three extensions must keep the same length of five characters: StateOfName and WithState
// count on it.
const char16_t* Extension(TState state) {
  switch (state) {
    case TState::Writing: return u".pgxt";
    case TState::Armed: return u".pgxj";
    default: return u".pgxc";
  }
}

// Folds ASCII letters only, which is enough for the fixed names compared here and does not depend
// on a locale.
char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool EndsWithNoCase(std::u16string_view text, std::u16string_view end) {
  // Without this test the index below would wrap for a text shorter than the ending.
  if (text.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i)
    if (Lower(text[text.size() - end.size() + i]) != Lower(end[i])) return false;
  return true;
}

bool StateOfName(std::u16string_view name, TState* state) {
  // At least one character must stand before the extension, so a file named just ".pgxj" is no
  // journal.
  if (name.size() <= 5) return false;
  for (TState s : {TState::Writing, TState::Armed, TState::Committed}) {
    if (EndsWithNoCase(name, Extension(s))) {
      *state = s;
      return true;
    }
  }
  return false;
}

// ---- raw handle I/O (the journal is created with attributes TykBasFile
// does not pass)

NTSTATUS OpenByPath(const std::u16string& path, ACCESS_MASK access, ULONG share, ULONG disposition,
                    ULONG attributes, HANDLE* h) {
  *h = nullptr;
  UNICODE_STRING nt;
  if (!MakeNtPath(&nt, path.c_str(), true)) return STATUS_OBJECT_NAME_INVALID;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &nt, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  // Synchronous handles let the reads and writes below finish before they return, so their byte
  // counts can be trusted at once. FILE_NON_DIRECTORY_FILE makes a directory of that name fail to
  // open.
  const NTSTATUS s = NtCreateFile(h, access | SYNCHRONIZE, &oa, &io, nullptr, attributes, share, disposition,
                                  FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
  RtlFreeUnicodeString(&nt);
  if (!NT_SUCCESS(s)) *h = nullptr;
  return s;
}

NTSTATUS WriteAt(HANDLE h, int64_t at, const void* data, uint32_t length) {
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER offset;
  offset.QuadPart = at;
  NTSTATUS s = NtWriteFile(h, nullptr, nullptr, nullptr, &io, data, length, &offset, nullptr);
  // A short write counts as a failure, so callers need only test the status. The offset is
  // explicit, so nothing depends on a file position.
  if (NT_SUCCESS(s) && io.Information != length) s = STATUS_DISK_FULL;
  return s;
}

NTSTATUS ReadAt(HANDLE h, int64_t at, void* data, uint32_t length) {
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER offset;
  offset.QuadPart = at;
  NTSTATUS s = NtReadFile(h, nullptr, nullptr, nullptr, &io, data, length, &offset, nullptr);
  // A short read is reported as an error too; a caller that sees success has the buffer filled
  // completely.
  if (NT_SUCCESS(s) && io.Information != length) s = STATUS_END_OF_FILE;
  return s;
}

NTSTATUS SizeOf(HANDLE h, int64_t* size) {
  FILE_STANDARD_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  const NTSTATUS s = NtQueryInformationFile(h, &io, &info, sizeof info, FileStandardInformation);
  if (NT_SUCCESS(s)) *size = info.EndOfFile.QuadPart;
  return s;
}

NTSTATUS FlushHandle(HANDLE h) {
  IO_STATUS_BLOCK io{};
  return NtFlushBuffersFile(h, &io);
}

NTSTATUS RenameHandle(HANDLE h, const std::u16string& to) {
  UNICODE_STRING nt;
  if (!MakeNtPath(&nt, to.c_str(), true)) return STATUS_OBJECT_NAME_INVALID;
  constexpr size_t kNameAt = offsetof(FILE_RENAME_INFORMATION, FileName);
  // Built from 64-bit words so the structure is aligned. The size rounds up with a word to spare:
  // a name of 10 bytes placed at byte 20 gives (20 + 10 + 7) / 8 + 1 = 5 words, 40 bytes for the
  // 30 needed.
  std::vector<uint64_t> storage((kNameAt + nt.Length + 7) / 8 + 1, 0);
  FILE_RENAME_INFORMATION head{};
  // An existing file with the new name makes the rename fail, so one journal cannot replace
  // another.
  head.ReplaceIfExists = false;
  head.RootDirectory = nullptr;
  head.FileNameLength = nt.Length;
  auto* bytes = reinterpret_cast<uint8_t*>(storage.data());
  std::memcpy(bytes, &head, kNameAt);
  // The name goes in without a terminator; its length in bytes is in FileNameLength.
  std::memcpy(bytes + kNameAt, nt.Buffer, nt.Length);
  IO_STATUS_BLOCK io{};
  const NTSTATUS s = NtSetInformationFile(h, &io, bytes, static_cast<ULONG>(kNameAt + nt.Length),
                                          FileRenameInformation);
  RtlFreeUnicodeString(&nt);
  return s;
}

// Marks an open file for deletion and closes it.
NTSTATUS DeleteAndClose(HANDLE h) {
  // The handle must have been opened with DELETE access. It is closed even when the marking fails,
  // so the caller must not use it again.
  FILE_DISPOSITION_INFORMATION info{true};
  IO_STATUS_BLOCK io{};
  const NTSTATUS s = NtSetInformationFile(h, &io, &info, sizeof info, FileDispositionInformation);
  NtClose(h);
  return s;
}

// ---- the record

void Put32(std::vector<uint8_t>& v, uint32_t x) {
  // Low byte first, as LoadLe32 reads it back: 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void Put64(std::vector<uint8_t>& v, uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void PutText(std::vector<uint8_t>& v, std::u16string_view text) {
  // The count is in UTF-16 units and no terminator follows: "ab" becomes 02 00 00 00 61 00 62 00.
  Put32(v, static_cast<uint32_t>(text.size()));
  for (char16_t c : text) {
    v.push_back(static_cast<uint8_t>(c));
    v.push_back(static_cast<uint8_t>(c >> 8));
  }
}

// The journal's header in memory. HeaderBytes is filled in by ReadRecord and is also the offset
// where the original bytes start; BuildHeader takes the length from its own output instead.
struct TRecord {
  uint32_t HeaderBytes = 0;
  uint64_t OriginalSize = 0;
  FILE_BASIC_INFORMATION Found{};
  std::u16string Path;
  std::u16string Repair;
  std::vector<std::u16string> Companions;
};

// The order of fields must match ReadRecord exactly. The fixed part and the three counts take 72
// bytes, so a path of 10 characters with no repair name and no companions gives a header of 92.
std::vector<uint8_t> BuildHeader(const TRecord& r) {
  std::vector<uint8_t> v(kMagic, kMagic + 8);
  Put32(v, 0);  // header bytes, filled in below
  Put32(v, 0);  // flags
  Put64(v, r.OriginalSize);
  Put64(v, static_cast<uint64_t>(r.Found.CreationTime.QuadPart));
  Put64(v, static_cast<uint64_t>(r.Found.LastAccessTime.QuadPart));
  Put64(v, static_cast<uint64_t>(r.Found.LastWriteTime.QuadPart));
  Put64(v, static_cast<uint64_t>(r.Found.ChangeTime.QuadPart));
  Put32(v, r.Found.FileAttributes);
  PutText(v, r.Path);
  PutText(v, r.Repair);
  Put32(v, static_cast<uint32_t>(r.Companions.size()));
  for (const std::u16string& c : r.Companions) PutText(v, c);
  // Only now is the length known; it overwrites the zero placed right after the 8 magic bytes.
  StoreLe32(v.data() + 8, static_cast<uint32_t>(v.size()));
  return v;
}

// A bounds-checked cursor over the header bytes. At must not pass Size, or the subtractions in its
// checks would wrap; each read tests first and advances after.
class TReader {
 public:
  TReader(const uint8_t* data, size_t size) : Data(data), Size(size) {}
  bool U32(uint32_t* x) {
    if (Size - At < 4) return false;
    *x = LoadLe32(Data + At);
    At += 4;
    return true;
  }
  bool U64(uint64_t* x) {
    uint32_t lo, hi;
    // The low half comes first, matching Put64.
    if (!U32(&lo) || !U32(&hi)) return false;
    *x = lo | (static_cast<uint64_t>(hi) << 32);
    return true;
  }
  bool Text(std::u16string* out) {
    uint32_t n;
    // Dividing the bytes left avoids multiplying an untrusted count: with 7 bytes left, at most 3
    // characters are accepted. The test comes before the resize, so a damaged count allocates
    // nothing.
    if (!U32(&n) || n > kMaxText || (Size - At) / 2 < n) return false;
    out->resize(n);
    for (uint32_t i = 0; i < n; ++i) (*out)[i] = static_cast<char16_t>(LoadLe16(Data + At + 2 * i));
    At += 2 * static_cast<size_t>(n);
    return true;
  }
  size_t At = 0;

 private:
  const uint8_t* Data;
  size_t Size;
};

// Reads and checks a journal: its header fields, its size and its CRC.
bool ReadRecord(HANDLE h, TRecord* r) {
  int64_t size = 0;
  // A file this short cannot hold even the fixed header fields.
  if (!NT_SUCCESS(SizeOf(h, &size)) || size < 64) return false;
  uint8_t first[12];
  if (!NT_SUCCESS(ReadAt(h, 0, first, sizeof first)) || std::memcmp(first, kMagic, 8) != 0) return false;
  const uint32_t headerBytes = LoadLe32(first + 8);
  // The last four bytes of the file are the CRC, so the header must end before them. The upper
  // bound keeps a damaged length from causing a huge allocation.
  if (headerBytes < 64 || headerBytes > kMaxHeader || headerBytes > size - 4) return false;
  std::vector<uint8_t> header(headerBytes);
  if (!NT_SUCCESS(ReadAt(h, 0, header.data(), headerBytes))) return false;
  TReader in(header.data(), header.size());
  // Skips the magic and the length, both already checked.
  in.At = 12;
  uint32_t flags, attributes, companions;
  uint64_t original, times[4];
  if (!in.U32(&flags) || !in.U64(&original)) return false;
  for (uint64_t& t : times)
    if (!in.U64(&t)) return false;
  if (!in.U32(&attributes) || !in.Text(&r->Path) || !in.Text(&r->Repair) || !in.U32(&companions)) return false;
  // The companion count is tested before it sizes the vector. An empty path is refused because
  // there would be no file to restore.
  if (flags != 0 || r->Path.empty() || companions > kMaxCompanions) return false;
  r->Companions.resize(companions);
  for (std::u16string& c : r->Companions)
    if (!in.Text(&c) || c.empty()) return false;
  // The fields must fill the header exactly; bytes left over mean the length or a count is wrong.
  if (in.At != headerBytes) return false;
  // The three parts must add up to the file: 1096 bytes with a header of 92 leave 1096 - 92 - 4 =
  // 1000 original bytes. A cut-off journal fails here before its CRC is computed.
  if (original != static_cast<uint64_t>(size) - headerBytes - 4) return false;
  // The CRC over everything before it.
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
  if (!buffer) return false;
  uint32_t crc = 0;
  const int64_t end = size - 4;
  // Covers header and original bytes alike, each piece continuing the CRC of the one before.
  for (int64_t at = 0; at < end;) {
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(kChunk, end - at));
    if (!NT_SUCCESS(ReadAt(h, at, buffer.get(), n))) return false;
    crc = JournalCrc32(crc, buffer.get(), n);
    at += n;
  }
  uint8_t stored[4];
  if (!NT_SUCCESS(ReadAt(h, end, stored, 4)) || LoadLe32(stored) != crc) return false;
  // These fields are set only after the CRC matched, but the path and companions may already be
  // filled when false is returned. Callers must not use the record then.
  r->HeaderBytes = headerBytes;
  r->OriginalSize = original;
  r->Found.CreationTime.QuadPart = static_cast<int64_t>(times[0]);
  r->Found.LastAccessTime.QuadPart = static_cast<int64_t>(times[1]);
  r->Found.LastWriteTime.QuadPart = static_cast<int64_t>(times[2]);
  r->Found.ChangeTime.QuadPart = static_cast<int64_t>(times[3]);
  r->Found.FileAttributes = attributes;
  return true;
}

// The path of a journal with its state's extension in place of the one it
// has now (every journal name ends in one of the three, five characters).
std::u16string WithState(const std::u16string& journal, TState state) {
  // Needs a path that ends in a journal extension; a shorter or different name would lose five of
  // its own characters.
  return journal.substr(0, journal.size() - 5) + Extension(state);
}

// Copies `length` bytes of the journal from `from` into the file at 0 and
// sets its size.
TResultCode CopyJournalBytes(HANDLE journal, int64_t from, uint64_t length, TykBasFile* file) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
  if (!buffer) return RC_OUT_OF_MEMORY;
  // A length of zero skips the loop and just empties the file.
  for (uint64_t done = 0; done < length;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, length - done));
    if (!NT_SUCCESS(ReadAt(journal, from + static_cast<int64_t>(done), buffer.get(), n))) return RC_READ_FAULT;
    uint32_t put = 0;
    const TResultCode rc = file->WriteAt(static_cast<int64_t>(done), buffer.get(), n, &put, nullptr);
    if (rc < 0 || put != n) return rc < 0 ? rc : RC_WRITE_FAULT;
    done += n;
  }
  // Set after the copy, so bytes of a longer, partly written repair are cut off behind the
  // original ones.
  TResultCode rc = file->SetSize(static_cast<int64_t>(length));
  if (rc >= 0) {
    IO_STATUS_BLOCK io{};
    // Flushed before success is reported, because the callers delete the journal on success and
    // with it the other copy of these bytes.
    const NTSTATUS s = NtFlushBuffersFile(file->NativeHandle(), &io);
    if (!NT_SUCCESS(s)) rc = MapNtStatus(s);
  }
  return rc;
}

// Deletes a companion; a deletion that fails leaves its access, attributes
// and times as found.
void DeleteCompanion(const std::u16string& path, std::vector<TJournalLine>* lines) {
  // A companion already gone adds no line, so a committed journal can be settled again after an
  // interruption.
  if (!IsFilePresent(path.c_str())) return;
  const NTSTATUS s = DeleteFileKeepingAccess(path.c_str());
  lines->push_back({path, s == STATUS_SUCCESS ? FS_DELETED : FS_CANT_CLEAN});
}

void SetBasicInfo(const char16_t* path, const FILE_BASIC_INFORMATION& info) {
  auto* block = new (std::nothrow) FILE_BASIC_INFORMATION(info);
  RestoreFileAttributes(path, block);
}

std::u16string Note(const char16_t* what, const std::u16string& path) { return std::u16string(what) + path; }

}  // namespace

uint32_t JournalCrc32(uint32_t crc, const uint8_t* data, size_t length) {
  // The table of the reflected CRC-32 polynomial is built on the first call and shared by later
  // ones.
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Inverting on entry and exit lets calls be chained: start with 0 and pass each result to the
  // next call, and the outcome equals one call over all the bytes.
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

bool IsScratchName(std::u16string_view name) {
  // "pgx" + 8 hex digits + ".tmp"
  if (name.size() != 15 || Lower(name[0]) != u'p' || Lower(name[1]) != u'g' || Lower(name[2]) != u'x') return false;
  // Eight hex digits in either case. Names made for journals carry sixteen digits and another
  // extension, so they do not match here.
  for (size_t i = 3; i < 11; ++i) {
    const char16_t c = Lower(name[i]);
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) return false;
  }
  return EndsWithNoCase(name, u".tmp");
}

bool IsJournalName(std::u16string_view name) {
  TState state;
  return StateOfName(name, &state);
}

// Returns 0 only once the target holds the new content and has been flushed. Up to the arming
// rename the target is only read; after it, a failure puts the original bytes back through the
// same handle. Companion results go to lines and do not change the return value.
TResultCode JournaledWriteBack(const TWriteBackRequest& request, std::vector<TJournalLine>* lines) {
  if (!request.Path || !request.Target || !request.Content) return RC_INVALID_PARAMETER;
  TRecord record;
  record.Path = request.Path;
  record.Repair = request.RepairName ? request.RepairName : u"";
  record.Companions = request.Companions;
  // Refused before a journal exists, since ReadRecord would reject such a record.
  if (record.Companions.size() > kMaxCompanions || record.Path.size() > kMaxText) return RC_CANNOT_CLEAN;
  int64_t originalSize = 0;
  TResultCode rc = request.Target->GetSize(&originalSize);
  if (rc < 0) return rc;
  record.OriginalSize = static_cast<uint64_t>(originalSize);
  if (request.Found) {
    // The caller's times and attributes take precedence over those the handle reports now; they
    // are what SettleJournal gives the file back.
    record.Found = *request.Found;
  } else {
    IO_STATUS_BLOCK io{};
    NtQueryInformationFile(request.Target->NativeHandle(), &io, &record.Found, sizeof record.Found,
                           FileBasicInformation);
  }

  // The journal: in the installation's temporary folder, else beside the
  // file.
  HANDLE journal = nullptr;
  std::u16string journalPath;
  // DELETE is needed for the renames that change the state as well as for the final deletion.
  constexpr ACCESS_MASK kAccess = GENERIC_READ | GENERIC_WRITE | DELETE;
  LUID luid{};
  NtAllocateLocallyUniqueId(&luid);
  // A locally unique id is unique only until the system restarts, so a journal left from an
  // earlier run may already have this name. The loop then tries the next number.
  uint64_t counter = (static_cast<uint64_t>(static_cast<uint32_t>(luid.HighPart)) << 32) | luid.LowPart;
  NTSTATUS s = STATUS_OBJECT_NAME_COLLISION;
  for (int attempt = 0; attempt < 16 && s == STATUS_OBJECT_NAME_COLLISION; ++attempt, ++counter) {
    static const char16_t hex[] = u"0123456789abcdef";
    journalPath = kTempFolder;
    journalPath += u"pgx";
    // Sixteen hex digits, highest first: 0x1a gives fourteen zeros followed by 1a.
    for (int d = 15; d >= 0; --d) journalPath += hex[(counter >> (4 * d)) & 0xF];
    journalPath += Extension(TState::Writing);
    // FILE_CREATE refuses an existing name. The share mode of 0 keeps others out while the repair
    // runs, so SettleJournal meets a sharing violation instead of undoing live work.
    s = OpenByPath(journalPath, kAccess, 0, FILE_CREATE, FILE_ATTRIBUTE_TEMPORARY, &journal);
  }
  // Falls back to the file's own folder when the temporary one cannot be used. Sixteen collisions
  // in a row do not lead here; they end the repair below.
  if (!NT_SUCCESS(s) && s != STATUS_OBJECT_NAME_COLLISION) {
    journalPath = record.Path + Extension(TState::Writing);
    s = OpenByPath(journalPath, kAccess, 0, FILE_CREATE, FILE_ATTRIBUTE_TEMPORARY, &journal);
  }
  if (!NT_SUCCESS(s)) return RC_CANNOT_CLEAN;

  // Header, original bytes and CRC, flushed, before the journal is armed.
  const std::vector<uint8_t> header = BuildHeader(record);
  // ReadRecord refuses a longer header, so such a journal could not be used for recovery.
  if (header.size() > kMaxHeader) {
    DeleteAndClose(journal);
    return RC_CANNOT_CLEAN;
  }
  uint32_t crc = JournalCrc32(0, header.data(), header.size());
  s = WriteAt(journal, 0, header.data(), static_cast<uint32_t>(header.size()));
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
  // Passing the failure through the status skips the copy loop and reaches the common clean-up
  // below.
  if (!buffer) s = STATUS_INSUFFICIENT_RESOURCES;
  const int64_t base = static_cast<int64_t>(header.size());
  for (int64_t at = 0; NT_SUCCESS(s) && at < originalSize;) {
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(kChunk, originalSize - at));
    uint32_t got = 0;
    rc = request.Target->ReadAt(at, buffer.get(), n, &got, nullptr);
    // The size was fixed in the header earlier, so a short read would leave a journal that does
    // not match it.
    if (rc < 0 || got != n) {
      s = STATUS_END_OF_FILE;
      break;
    }
    crc = JournalCrc32(crc, buffer.get(), n);
    s = WriteAt(journal, base + at, buffer.get(), n);
    at += n;
  }
  uint8_t tail[4];
  StoreLe32(tail, crc);
  // The CRC follows directly after the original bytes, where ReadRecord expects the last four
  // bytes of the file.
  if (NT_SUCCESS(s)) s = WriteAt(journal, base + originalSize, tail, 4);
  // Must come before the rename: an armed name promises that the original bytes are complete in
  // the journal.
  if (NT_SUCCESS(s)) s = FlushHandle(journal);
  const std::u16string armedPath = WithState(journalPath, TState::Armed);
  if (NT_SUCCESS(s)) s = RenameHandle(journal, armedPath);
  // The target has not been written to yet, so dropping the journal is all the undoing there is.
  if (!NT_SUCCESS(s)) {
    DeleteAndClose(journal);
    return RC_CANNOT_CLEAN;
  }

  // The new bytes, through the handle the file is held by.
  rc = 0;
  int64_t size = 0;
  rc = request.Content->GetSize(&size);
  uint32_t writtenCrc = 0;
  for (int64_t at = 0; rc >= 0 && at < size;) {
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(kChunk, size - at));
    uint32_t got = 0, put = 0;
    rc = request.Content->ReadAt(at, buffer.get(), n, &got, nullptr);
    if (rc >= 0 && got != n) rc = RC_READ_FAULT;
    // Taken from the bytes read out of Content, not read back from the target; it becomes the
    // caller's WrittenCrc.
    if (rc >= 0) writtenCrc = JournalCrc32(writtenCrc, buffer.get(), n);
    if (rc >= 0) rc = request.Target->WriteAt(at, buffer.get(), n, &put, nullptr);
    if (rc >= 0 && put != n) rc = RC_WRITE_FAULT;
    at += n;
  }
  // After the writes, so a shorter repair loses the old tail: 800 new bytes over 1000 old ones
  // leave 800.
  if (rc >= 0) rc = request.Target->SetSize(size);
  if (rc >= 0) {
    // The new content is flushed while the journal is still armed; the journal may be committed or
    // deleted only after that.
    const NTSTATUS f = FlushHandle(request.Target->NativeHandle());
    if (!NT_SUCCESS(f)) rc = MapNtStatus(f);
  }
  if (rc < 0) {
    // Back as found, over the bytes just written through the same handle;
    // when that fails too the armed journal stays for the next run.
    if (CopyJournalBytes(journal, base, record.OriginalSize, request.Target) >= 0)
      DeleteAndClose(journal);
    else
      NtClose(journal);
    // The same answer whether or not the original bytes could be put back; the caller learns only
    // that the repair did not hold.
    return RC_CANNOT_CLEAN;
  }
  if (request.WrittenSize) *request.WrittenSize = static_cast<uint64_t>(size);
  if (request.WrittenCrc) *request.WrittenCrc = writtenCrc;

  if (!record.Companions.empty()) {
    // Committed: from here on a crash finishes the repair instead of
    // undoing it, so the program never comes back without its companion
    // or the other way round.
    if (NT_SUCCESS(RenameHandle(journal, WithState(journalPath, TState::Committed)))) {
      for (const std::u16string& c : record.Companions) DeleteCompanion(c, lines);
    } else {
      // While the name still says armed, an interruption would bring the old program back, so the
      // companions are kept and reported as not cleaned.
      for (const std::u16string& c : record.Companions) lines->push_back({c, FS_CANT_CLEAN});
    }
  }
  DeleteAndClose(journal);
  return 0;
}

// Returns whether the path has a journal's name, not whether settling worked; the outcome is in
// lines. Paths that are a half-finished step stay repeatable because the journal is deleted last.
bool SettleJournal(const char16_t* path, std::vector<TJournalLine>* lines) {
  if (!path) return false;
  const std::u16string journalPath(path);
  size_t slash = journalPath.find_last_of(u"\\/");
  const std::u16string_view name =
      slash == std::u16string::npos ? std::u16string_view(journalPath)
                                    : std::u16string_view(journalPath).substr(slash + 1);
  TState state;
  if (!StateOfName(name, &state)) return false;
  HANDLE h = nullptr;
  // Reading and deleting are enough, as the journal itself is not changed here.
  NTSTATUS s = OpenByPath(journalPath, GENERIC_READ | DELETE, FILE_SHARE_READ, FILE_OPEN, 0, &h);
  if (!NT_SUCCESS(s)) {
    // Other failures add no line, among them a journal that does not exist; SettleJournalBeside
    // relies on this.
    if (s == STATUS_ACCESS_DENIED || s == STATUS_SHARING_VIOLATION)
      lines->push_back({Note(u"Repair journal kept: ", journalPath), FS_FAILED});
    return true;
  }
  TRecord record;
  // Read before the state is looked at, because an unarmed journal can also name its file in the
  // message when it is complete.
  const bool sound = ReadRecord(h, &record);
  if (state == TState::Writing) {
    // Never armed: the file was not touched. Its journal goes, unless it is
    // not one of ours at all.
    int64_t size = 0;
    uint8_t magic[8] = {};
    // An interruption between creating the journal and writing its header leaves it empty, so
    // emptiness counts as ours.
    const bool empty = NT_SUCCESS(SizeOf(h, &size)) && size == 0;
    const bool ours = empty || (size >= 8 && NT_SUCCESS(ReadAt(h, 0, magic, 8)) &&
                                std::memcmp(magic, kMagic, 8) == 0);
    if (!ours) {
      NtClose(h);
      lines->push_back({Note(u"Damaged repair journal kept: ", journalPath), FS_FAILED});
      return true;
    }
    DeleteAndClose(h);
    lines->push_back({Note(u"Interrupted repair, file not changed: ", sound ? record.Path : journalPath),
                      FS_CANT_CLEAN});
    return true;
  }
  // An armed or committed journal is acted on only when its CRC and sizes hold; otherwise it stays
  // on disk and no other file is touched.
  if (!sound) {
    NtClose(h);
    lines->push_back({Note(u"Damaged repair journal kept: ", journalPath), FS_FAILED});
    return true;
  }
  if (state == TState::Committed) {
    lines->push_back({Note(u"Interrupted repair finished: ", record.Path), FS_CLEANED});
    // The program was written and flushed before the commit, so only the companions are left. The
    // journal goes after them, so an interruption here repeats the loop next time.
    for (const std::u16string& c : record.Companions) DeleteCompanion(c, lines);
    DeleteAndClose(h);
    return true;
  }
  // Armed: the file goes back to its bytes, times and attributes as found.
  FILE_BASIC_INFORMATION* unlocked = UnlockFileAttributes(record.Path.c_str());
  // The values it returned are not needed: the record holds the attributes as they were before the
  // repair.
  delete unlocked;
  TykBasFile file;
  // Opens an existing file only. If the file is gone or locked, the journal is kept with its
  // bytes.
  TResultCode rc = file.Open(record.Path.c_str(), TYK_OPEN_EXISTING, TYK_ACCESS_READ_WRITE, TYK_SHARE_READ, 0);
  if (rc >= 0) rc = CopyJournalBytes(h, record.HeaderBytes, record.OriginalSize, &file);
  file.Close();
  if (rc < 0) {
    NtClose(h);
    lines->push_back({Note(u"Interrupted repair, file not restored, journal kept: ", journalPath), FS_FAILED});
    return true;
  }
  // Done after the file is closed, so the restoring writes do not leave a newer time behind.
  SetBasicInfo(record.Path.c_str(), record.Found);
  DeleteAndClose(h);
  lines->push_back({Note(u"Interrupted repair undone: ", record.Path), FS_CANT_CLEAN});
  return true;
}

// Names are collected first and settled after the search is closed, because settling deletes files
// in the folder being listed.
void SettleJournalsInTempFolder(std::vector<TJournalLine>* lines) {
  const std::u16string folder(kTempFolder);
  std::vector<std::u16string> found;
  TFindData data{};
  // A broad pattern for both kinds of file; the two name checks below decide.
  const std::u16string pattern = folder + u"pgx*";
  intptr_t search = _wfindfirst(pattern.c_str(), &data);
  if (search == -1) return;
  std::vector<std::u16string> scratch;
  do {
    const std::u16string name(data.Name);
    // Skips directories.
    if (data.Attrib & 0x10) continue;
    // The cap bounds memory; names beyond it stay in the folder for a later call.
    if (IsJournalName(name) && found.size() < 4096) found.push_back(folder + name);
    if (IsScratchName(name) && scratch.size() < 4096) scratch.push_back(folder + name);
  } while (_wfindnext(search, &data) == 0);
  _findclose(search);
  for (const std::u16string& path : found) SettleJournal(path.c_str(), lines);
  // The scratch copy of a repair a killed run left (where the host could
  // not create it without a name) holds nothing anybody needs. One that a
  // live run holds open cannot be deleted, and stays.
  for (const std::u16string& path : scratch) {
    UNICODE_STRING nt;
    // A path that cannot be converted is skipped, and the rest are still tried.
    if (!MakeNtPath(&nt, path.c_str(), true)) continue;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &nt, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    NtDeleteFile(&oa);
    RtlFreeUnicodeString(&nt);
  }
}

void SettleJournalBeside(const char16_t* filePath, std::vector<TJournalLine>* lines) {
  if (!filePath) return;
  // Only an armed journal says the file may be half written; the others
  // are settled when the walk meets them.
  const std::u16string journal = std::u16string(filePath) + Extension(TState::Armed);
  // The name is the file's full name plus the extension, as in the write-back's fallback: "a.exe"
  // gives "a.exe.pgxj".
  SettleJournal(journal.c_str(), lines);
}
