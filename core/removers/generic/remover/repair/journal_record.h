// The journal's record as it lies in the state folder (the header, the
// original bytes of the changed ranges, then the repaired ones), and the raw
// handle I/O it is written and read with: shared by the write-back and the
// settle step of the repair journal.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/le_bytes.h"
#include "platform/nt_rtl.h"
#include "platform/win_constants.h"
#include "remover/repair/repair_journal.h"
#include "runtime/file_security.h"
#include "runtime/lowio.h"

namespace journal_record {

constexpr char kMagic[8] = {'P', 'G', 'X', 'J', 'R', 'N', 'L', '2'};
// Flags of a journal's header. kFlagProof: after the companions, what else
// proves the file's identity (FILE_IDENTITY_PROOF_INFORMATION: u32 known
// bits, i64 birth time, u64 generation, u64 file system) and the host's
// name of the drive's folder (a text, for messages). A journal without it
// was written before it was kept, and is read as it always was.
constexpr uint32_t kFlagProof = 0x1;
constexpr uint32_t kKnownFlags = kFlagProof;
constexpr uint32_t kChunk = 0x10000;
// Bounds a journal's header is read within: a longer one is damaged.
constexpr uint32_t kMaxHeader = 1u << 22;
constexpr uint32_t kMaxText = 0x7FFF;
constexpr uint32_t kMaxCompanions = 64;
// Ranges closer than this are written as one; past kMaxRanges the rest of
// the file from the first difference on is one range.
constexpr uint64_t kRangeGap = 64;
constexpr size_t kMaxRanges = 4096;
constexpr size_t kMaxListed = 4096;

enum class TState { Writing, Armed, Committed };

inline const char16_t* Extension(TState state) {
  switch (state) {
    case TState::Writing: return u".pgxt";
    case TState::Armed: return u".pgxj";
    default: return u".pgxc";
  }
}

inline char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

inline bool EndsWithNoCase(std::u16string_view text, std::u16string_view end) {
  if (text.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i)
    if (Lower(text[text.size() - end.size() + i]) != Lower(end[i])) return false;
  return true;
}

inline bool StartsWithNoCase(std::u16string_view text, std::u16string_view start) {
  if (text.size() < start.size()) return false;
  for (size_t i = 0; i < start.size(); ++i)
    if (Lower(text[i]) != Lower(start[i])) return false;
  return true;
}

inline bool StateOfName(std::u16string_view name, TState* state) {
  if (name.size() <= 5 || !StartsWithNoCase(name, u"pgx")) return false;
  for (TState s : {TState::Writing, TState::Armed, TState::Committed}) {
    if (EndsWithNoCase(name, Extension(s))) {
      *state = s;
      return true;
    }
  }
  return false;
}

inline bool IsScratchName(std::u16string_view name) { return StartsWithNoCase(name, u"pgx") && EndsWithNoCase(name, u".tmp"); }

// ---- raw handle I/O (the journal is created with attributes and sharing
// TykBasFile does not pass)

inline NTSTATUS OpenNtPath(const std::u16string& ntPath, ACCESS_MASK access, ULONG share, ULONG disposition,
                    ULONG attributes, ULONG options, HANDLE* h) {
  *h = nullptr;
  UNICODE_STRING nt{static_cast<USHORT>(ntPath.size() * 2), static_cast<USHORT>(ntPath.size() * 2),
                    const_cast<char16_t*>(ntPath.data())};
  if (ntPath.size() > 0x7FFF) return STATUS_OBJECT_NAME_INVALID;
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &nt, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  const NTSTATUS s = NtCreateFile(h, access | SYNCHRONIZE, &oa, &io, nullptr, attributes, share, disposition,
                                  FILE_SYNCHRONOUS_IO_NONALERT | options, nullptr, 0);
  if (!NT_SUCCESS(s)) *h = nullptr;
  return s;
}

// The NT form of a path as the scan names it; empty when it has none.
inline std::u16string NtFormOf(const char16_t* path) {
  UNICODE_STRING nt{};
  if (!path || !MakeNtPath(&nt, path, true)) return {};
  std::u16string out(nt.Buffer, nt.Length / sizeof(char16_t));
  RtlFreeUnicodeString(&nt);
  return out;
}

inline NTSTATUS WriteAt(HANDLE h, int64_t at, const void* data, uint32_t length) {
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER offset;
  offset.QuadPart = at;
  NTSTATUS s = NtWriteFile(h, nullptr, nullptr, nullptr, &io, const_cast<void*>(data), length, &offset, nullptr);
  if (NT_SUCCESS(s) && io.Information != length) s = STATUS_DISK_FULL;
  return s;
}

inline NTSTATUS ReadAt(HANDLE h, int64_t at, void* data, uint32_t length) {
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER offset;
  offset.QuadPart = at;
  NTSTATUS s = NtReadFile(h, nullptr, nullptr, nullptr, &io, data, length, &offset, nullptr);
  if (NT_SUCCESS(s) && io.Information != length) s = STATUS_END_OF_FILE;
  return s;
}

inline NTSTATUS SizeOf(HANDLE h, int64_t* size) {
  FILE_STANDARD_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  const NTSTATUS s = NtQueryInformationFile(h, &io, &info, sizeof info, FileStandardInformation);
  if (NT_SUCCESS(s)) *size = info.EndOfFile.QuadPart;
  return s;
}

inline NTSTATUS SetSize(HANDLE h, uint64_t size) {
  FILE_END_OF_FILE_INFORMATION info{};
  info.EndOfFile.QuadPart = static_cast<int64_t>(size);
  IO_STATUS_BLOCK io{};
  return NtSetInformationFile(h, &io, &info, sizeof info, FileEndOfFileInformation);
}

inline NTSTATUS FlushHandle(HANDLE h) {
  IO_STATUS_BLOCK io{};
  return NtFlushBuffersFile(h, &io);
}

inline NTSTATUS RenameHandle(HANDLE h, const std::u16string& ntTo) {
  constexpr size_t kNameAt = offsetof(FILE_RENAME_INFORMATION, FileName);
  const size_t bytes = ntTo.size() * sizeof(char16_t);
  std::vector<uint64_t> storage((kNameAt + bytes + 7) / 8 + 1, 0);
  FILE_RENAME_INFORMATION head{};
  head.ReplaceIfExists = false;
  head.RootDirectory = nullptr;
  head.FileNameLength = static_cast<ULONG>(bytes);
  auto* raw = reinterpret_cast<uint8_t*>(storage.data());
  std::memcpy(raw, &head, kNameAt);
  std::memcpy(raw + kNameAt, ntTo.data(), bytes);
  IO_STATUS_BLOCK io{};
  return NtSetInformationFile(h, &io, raw, static_cast<ULONG>(kNameAt + bytes), FileRenameInformation);
}

// Marks an open file for deletion and closes it.
inline NTSTATUS DeleteAndClose(HANDLE h) {
  FILE_DISPOSITION_INFORMATION info{true};
  IO_STATUS_BLOCK io{};
  const NTSTATUS s = NtSetInformationFile(h, &io, &info, sizeof info, FileDispositionInformation);
  NtClose(h);
  return s;
}

// Flushes the state folder, so that a journal's new name (or its removal)
// is on the disk before the step that relies on it.
inline NTSTATUS FlushFolder(const std::u16string& folder) {
  HANDLE h;
  NTSTATUS s = OpenNtPath(folder, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE |
                                                                                  FILE_SHARE_DELETE,
                          FILE_OPEN, 0, FILE_DIRECTORY_FILE, &h);
  if (!NT_SUCCESS(s)) return s;
  s = FlushHandle(h);
  NtClose(h);
  // A host that cannot flush a folder on its own flushes it with its files.
  return s == STATUS_INVALID_DEVICE_REQUEST || s == STATUS_ACCESS_DENIED ? STATUS_SUCCESS : s;
}

inline NTSTATUS SetBasic(HANDLE h, const FILE_BASIC_INFORMATION& found) {
  FILE_BASIC_INFORMATION info = found;
  IO_STATUS_BLOCK io{};
  return NtSetInformationFile(h, &io, &info, sizeof info, FileBasicInformation);
}

// ---- the record

inline void Put32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
inline void Put64(std::vector<uint8_t>& v, uint64_t x) {
  for (int i = 0; i < 8; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
inline void PutText(std::vector<uint8_t>& v, std::u16string_view text) {
  Put32(v, static_cast<uint32_t>(text.size()));
  for (char16_t c : text) {
    v.push_back(static_cast<uint8_t>(c));
    v.push_back(static_cast<uint8_t>(c >> 8));
  }
}
inline void PutIdentity(std::vector<uint8_t>& v, const TFileIdentity& id) {
  Put64(v, id.Volume);
  v.insert(v.end(), id.File.begin(), id.File.end());
}
inline void PutHash(std::vector<uint8_t>& v, const TSha256Digest& d) { v.insert(v.end(), d.begin(), d.end()); }

struct TRange {
  uint64_t Offset;
  uint64_t Length;
};

struct TRecord {
  uint32_t HeaderBytes = 0;
  uint32_t Flags = 0;
  std::u16string Root;      // "\??\C:\" or "\SystemRoot\"
  TFileIdentity RootIdentity;
  std::u16string Relative;  // below Root
  std::u16string Named;     // as the scan named it
  TFileIdentity Identity;
  uint64_t OriginalSize = 0;
  TSha256Digest OriginalHash{};
  uint64_t RepairedSize = 0;
  TSha256Digest RepairedHash{};
  FILE_BASIC_INFORMATION Found{};
  std::u16string Repair;
  std::vector<TRange> Ranges;
  std::vector<TJudgedFile> Companions;
  FILE_IDENTITY_PROOF_INFORMATION Proof{};  // with kFlagProof
  std::u16string DriveFolder;              // with kFlagProof; may be empty
  // Where the repaired bytes of each range begin in the journal.
  uint64_t RangeBytesAt = 0;
};

inline std::vector<uint8_t> BuildHeader(const TRecord& r) {
  std::vector<uint8_t> v(kMagic, kMagic + 8);
  Put32(v, 0);  // header bytes, filled in below
  Put32(v, r.Flags);
  PutText(v, r.Root);
  PutIdentity(v, r.RootIdentity);
  PutText(v, r.Relative);
  PutText(v, r.Named);
  PutIdentity(v, r.Identity);
  Put64(v, r.OriginalSize);
  PutHash(v, r.OriginalHash);
  Put64(v, r.RepairedSize);
  PutHash(v, r.RepairedHash);
  Put64(v, static_cast<uint64_t>(r.Found.CreationTime.QuadPart));
  Put64(v, static_cast<uint64_t>(r.Found.LastAccessTime.QuadPart));
  Put64(v, static_cast<uint64_t>(r.Found.LastWriteTime.QuadPart));
  Put64(v, static_cast<uint64_t>(r.Found.ChangeTime.QuadPart));
  Put32(v, r.Found.FileAttributes);
  PutText(v, r.Repair);
  Put32(v, static_cast<uint32_t>(r.Ranges.size()));
  for (const TRange& range : r.Ranges) {
    Put64(v, range.Offset);
    Put64(v, range.Length);
  }
  Put32(v, static_cast<uint32_t>(r.Companions.size()));
  for (const TJudgedFile& c : r.Companions) {
    PutText(v, c.Path);
    PutIdentity(v, c.Identity);
    Put64(v, c.Size);
    PutHash(v, c.Hash);
  }
  if (r.Flags & kFlagProof) {
    Put32(v, r.Proof.Known);
    Put64(v, static_cast<uint64_t>(r.Proof.BirthTime));
    Put64(v, r.Proof.Generation);
    Put64(v, r.Proof.FileSystem);
    PutText(v, r.DriveFolder);
  }
  StoreLe32(v.data() + 8, static_cast<uint32_t>(v.size()));
  return v;
}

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
    if (!U32(&lo) || !U32(&hi)) return false;
    *x = lo | (static_cast<uint64_t>(hi) << 32);
    return true;
  }
  bool Bytes(uint8_t* out, size_t n) {
    if (Size - At < n) return false;
    std::memcpy(out, Data + At, n);
    At += n;
    return true;
  }
  bool Text(std::u16string* out) {
    uint32_t n;
    if (!U32(&n) || n > kMaxText || (Size - At) / 2 < n) return false;
    out->resize(n);
    for (uint32_t i = 0; i < n; ++i) (*out)[i] = static_cast<char16_t>(LoadLe16(Data + At + 2 * i));
    At += 2 * static_cast<size_t>(n);
    return true;
  }
  bool Identity(TFileIdentity* id) { return U64(&id->Volume) && Bytes(id->File.data(), id->File.size()); }
  bool Hash(TSha256Digest* d) { return Bytes(d->data(), d->size()); }
  bool Time(LARGE_INTEGER* t) {
    uint64_t x;
    if (!U64(&x)) return false;
    t->QuadPart = static_cast<int64_t>(x);
    return true;
  }
  size_t At = 0;

 private:
  const uint8_t* Data;
  size_t Size;
};

// Hashes `length` bytes of a handle from `at`, into `hash`.
inline bool HashRange(HANDLE h, uint64_t at, uint64_t length, uint8_t* buffer, TSha256* hash) {
  for (uint64_t done = 0; done < length;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, length - done));
    if (!NT_SUCCESS(ReadAt(h, static_cast<int64_t>(at + done), buffer, n))) return false;
    hash->Add(buffer, n);
    done += n;
  }
  return true;
}

// Reads and checks a journal: its header fields, its ranges, its size and
// its hash. The sizes it claims must add up to the bytes it holds, so a
// journal can never make a run write more than it really carries.
inline bool ReadRecord(HANDLE h, TRecord* r) {
  int64_t size = 0;
  if (!NT_SUCCESS(SizeOf(h, &size)) || size < 64) return false;
  uint8_t first[12];
  if (!NT_SUCCESS(ReadAt(h, 0, first, sizeof first)) || std::memcmp(first, kMagic, 8) != 0) return false;
  const uint32_t headerBytes = LoadLe32(first + 8);
  if (headerBytes < 64 || headerBytes > kMaxHeader || headerBytes > static_cast<uint64_t>(size)) return false;
  std::vector<uint8_t> header(headerBytes);
  if (!NT_SUCCESS(ReadAt(h, 0, header.data(), headerBytes))) return false;
  TReader in(header.data(), header.size());
  in.At = 12;
  uint32_t flags, ranges, companions;
  if (!in.U32(&flags) || (flags & ~kKnownFlags) != 0) return false;
  r->Flags = flags;
  if (!in.Text(&r->Root) || !in.Identity(&r->RootIdentity) || !in.Text(&r->Relative) || !in.Text(&r->Named) ||
      !in.Identity(&r->Identity))
    return false;
  if (!in.U64(&r->OriginalSize) || !in.Hash(&r->OriginalHash) || !in.U64(&r->RepairedSize) ||
      !in.Hash(&r->RepairedHash))
    return false;
  if (!in.Time(&r->Found.CreationTime) || !in.Time(&r->Found.LastAccessTime) ||
      !in.Time(&r->Found.LastWriteTime) || !in.Time(&r->Found.ChangeTime) || !in.U32(&r->Found.FileAttributes))
    return false;
  if (!in.Text(&r->Repair) || !in.U32(&ranges) || ranges > (headerBytes - in.At) / 16) return false;
  r->Ranges.resize(ranges);
  uint64_t rangeBytes = 0, end = 0;
  for (TRange& range : r->Ranges) {
    if (!in.U64(&range.Offset) || !in.U64(&range.Length)) return false;
    // Ascending, apart, non-empty, inside the repaired file.
    if (range.Length == 0 || range.Offset < end || range.Offset > r->RepairedSize ||
        range.Length > r->RepairedSize - range.Offset)
      return false;
    end = range.Offset + range.Length;
    rangeBytes += range.Length;
  }
  // A repaired file longer than the original carries all its new bytes:
  // the ranges leave no gap from the original's end to its own.
  uint64_t reached = r->OriginalSize;
  for (const TRange& range : r->Ranges) {
    if (range.Offset + range.Length <= reached) continue;
    if (range.Offset > reached) break;
    reached = range.Offset + range.Length;
  }
  if (reached < r->RepairedSize) return false;
  if (!in.U32(&companions) || companions > kMaxCompanions) return false;
  r->Companions.resize(companions);
  for (TJudgedFile& c : r->Companions)
    if (!in.Text(&c.Path) || c.Path.empty() || !in.Identity(&c.Identity) || !in.U64(&c.Size) || !in.Hash(&c.Hash))
      return false;
  if (flags & kFlagProof) {
    uint64_t birth;
    if (!in.U32(&r->Proof.Known) || !in.U64(&birth) || !in.U64(&r->Proof.Generation) ||
        !in.U64(&r->Proof.FileSystem) || !in.Text(&r->DriveFolder))
      return false;
    r->Proof.BirthTime = static_cast<int64_t>(birth);
  }
  if (in.At != headerBytes || r->Root.empty() || r->Relative.empty() || r->Named.empty()) return false;
  // The sizes claimed add up to the journal's own size.
  const uint64_t body = static_cast<uint64_t>(size) - headerBytes;
  if (body < 32 || r->OriginalSize > body - 32 || rangeBytes != body - 32 - r->OriginalSize) return false;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
  if (!buffer) return false;
  TSha256 hash;
  if (!HashRange(h, 0, static_cast<uint64_t>(size) - 32, buffer.get(), &hash)) return false;
  uint8_t stored[32];
  if (!NT_SUCCESS(ReadAt(h, size - 32, stored, 32)) || std::memcmp(stored, hash.Finish().data(), 32) != 0)
    return false;
  r->HeaderBytes = headerBytes;
  r->RangeBytesAt = headerBytes + r->OriginalSize;
  return true;
}

// The path of a journal with its state's extension in place of the one it
// has now (every journal name ends in one of the three, five characters).
inline std::u16string WithState(const std::u16string& journal, TState state) {
  return journal.substr(0, journal.size() - 5) + Extension(state);
}

inline std::u16string Note(const char16_t* what, const std::u16string& path) { return std::u16string(what) + path; }

// Copies `length` bytes from `from` at `at` to `to` at `toAt`.
inline NTSTATUS CopyBytes(HANDLE from, uint64_t at, HANDLE to, uint64_t toAt, uint64_t length, uint8_t* buffer) {
  for (uint64_t done = 0; done < length;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kChunk, length - done));
    NTSTATUS s = ReadAt(from, static_cast<int64_t>(at + done), buffer, n);
    if (NT_SUCCESS(s)) s = WriteAt(to, static_cast<int64_t>(toAt + done), buffer, n);
    if (!NT_SUCCESS(s)) return s;
    done += n;
  }
  return STATUS_SUCCESS;
}

}  // namespace journal_record
