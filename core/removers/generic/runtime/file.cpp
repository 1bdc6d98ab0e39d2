/*
 * Implements file objects over native NT calls, with every failing status turned into a
 * TResultCode. Reads and writes carry their own offset and go straight to the handle, unless
 * KeepHead is on: then reads within the first kHeadBytes are served from a buffer filled once, and
 * the size is remembered. Writing or resizing drops what was kept, and closing ends the keeping,
 * so it has to be asked for again after each open. Temporary files add deletion on close.
 */
#include "runtime/file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "platform/nt_file.h"
#include "platform/nt_rtl.h"
#include "runtime/file_security.h"

// Goes by way of the Win32 error code, so native and Win32 failures share one mapping.
TResultCode MapNtStatus(NTSTATUS status) { return MapWin32Error(RtlNtStatusToDosError(status)); }

namespace {

size_t Length16(const char16_t* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The head buffer a file let go of last, for the next file that keeps its
// head (a scan keeps one file's head at a time). Taken and given back by
// atomic exchange, so two threads never hold the same buffer. Not a
// thread_local: one with a destructor needs the thread-exit support that
// the native boot image's run time lacks.
std::atomic<uint8_t*> g_SpareHead{nullptr};

}  // namespace

// Does not delete a temporary file; a derived class has to do its own closing first, which leaves
// Handle null here.
TykBasFileImplementation::~TykBasFileImplementation() {
  if (Handle) NtClose(Handle);
}

// Also serves as a reset: KeepHead(true) on a file already kept forgets the content and size but
// holds on to the buffer.
void TykBasFileImplementation::KeepHead(bool keep) {
  HeadKept = keep;
  HeadRead = false;
  HeadSize = 0;
  KeptSize = -1;
  if (!keep && Head) {
    // This file's buffer becomes the spare and the one it displaces is freed, so at most one waits
    // unused.
    delete[] g_SpareHead.exchange(Head.release(), std::memory_order_acq_rel);
  }
}

// Leaves served false when no buffer can be had or the filling read fails; the caller then reads
// from the file directly. The buffer is filled at the first request, not when keeping is turned
// on.
TResultCode TykBasFileImplementation::ReadFromHead(int64_t offset, void* buffer, uint32_t count,
                                                   uint32_t* outCount, bool* served) {
  *served = false;
  if (!HeadRead) {
    if (!Head) Head.reset(g_SpareHead.exchange(nullptr, std::memory_order_acq_rel));
    if (!Head) Head.reset(new (std::nothrow) uint8_t[kHeadBytes]);
    if (!Head) return 0;
    IO_STATUS_BLOCK io{};
    LARGE_INTEGER at;
    at.QuadPart = 0;
    NTSTATUS s = ZwReadFile(Handle, nullptr, nullptr, nullptr, &io, Head.get(), kHeadBytes, &at, nullptr);
    if (s == STATUS_END_OF_FILE) {
      // An empty file is a valid head of 0 bytes, not a failure, so it is not read again each
      // time.
      io.Information = 0;
    } else if (!NT_SUCCESS(s) || io.Information > kHeadBytes) {
      return 0;  // the read itself says what went wrong
    }
    HeadSize = static_cast<uint32_t>(io.Information);
    HeadRead = true;
  }
  *served = true;
  const uint32_t from = static_cast<uint32_t>(offset);
  // In a file of 100 bytes, 8 bytes asked for at offset 96 give 4: a partial read if the caller
  // takes the count, end of data if not. At offset 100 nothing is available, and the subtraction
  // is not made, as it would wrap for larger offsets.
  const uint32_t available = HeadSize > from ? std::min(count, HeadSize - from) : 0;
  if (available) std::memcpy(buffer, Head.get() + from, available);
  if (outCount) *outCount = available;
  if (available == 0) return RC_END_OF_DATA;
  if (available < count) return outCount ? RC_PARTIAL_READ : RC_END_OF_DATA;
  return 0;
}

TResultCode TykBasFileImplementation::ReadAt(int64_t offset, void* buffer, uint32_t count,
                                             uint32_t* outCount, void*) {
  if (offset < 0) return RC_END_OF_DATA;
  // The request must lie wholly within the head. Subtracting the offset, already known to be
  // smaller, avoids the overflow that offset + count could have.
  if (HeadKept && count > 0 && buffer && offset < kHeadBytes && count <= kHeadBytes - offset) {
    bool served = false;
    TResultCode rc = ReadFromHead(offset, buffer, count, outCount, &served);
    if (served) return rc;
  }
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER at;
  at.QuadPart = offset;
  NTSTATUS s = ZwReadFile(Handle, nullptr, nullptr, nullptr, &io, buffer, count, &at, nullptr);
  if (outCount) *outCount = NT_SUCCESS(s) ? static_cast<uint32_t>(io.Information) : 0;
  if (s == STATUS_END_OF_FILE) return RC_END_OF_DATA;
  if (!NT_SUCCESS(s)) return MapNtStatus(s);
  // A caller that passes no outCount could not notice a short read, so for it this is a failure.
  if (io.Information < count) return outCount ? RC_PARTIAL_READ : RC_END_OF_DATA;
  return 0;
}

TResultCode TykBasFileImplementation::WriteAt(int64_t offset, const void* buffer, uint32_t count,
                                              uint32_t* outCount, void*) {
  if (offset < 0) return RC_END_OF_DATA;
  if (HeadKept) KeepHead(true);  // what was read may change
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER at;
  at.QuadPart = offset;
  NTSTATUS s = ZwWriteFile(Handle, nullptr, nullptr, nullptr, &io, buffer, count, &at, nullptr);
  if (outCount) *outCount = static_cast<uint32_t>(io.Information);
  if (!NT_SUCCESS(s)) return MapNtStatus(s);
  // A short write is a failure: the mapping of the success status itself.
  if (io.Information < count) return MapNtStatus(s);
  return 0;
}

TResultCode TykBasFileImplementation::GetSize(int64_t* outSize) {
  // KeptSize is -1 until a size was read, so an empty file's 0 is remembered too.
  if (HeadKept && KeptSize >= 0) {
    *outSize = KeptSize;
    return 0;
  }
  FILE_STANDARD_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  // While kept, the file is one nothing changes meanwhile: its size as it
  // was opened serves.
  NTSTATUS s = STATUS_INVALID_INFO_CLASS;
  if (HeadKept) s = ZwQueryInformationFile(Handle, &io, &info, sizeof info, FileStandardAtOpenInformation);
  // Reached with the initial status when nothing is kept, and also when the system does not know
  // the at-open class.
  if (s == STATUS_INVALID_INFO_CLASS) s = ZwQueryInformationFile(Handle, &io, &info, sizeof info, FileStandardInformation);
  if (!NT_SUCCESS(s)) return MapNtStatus(s);
  *outSize = info.EndOfFile.QuadPart;
  if (HeadKept) KeptSize = info.EndOfFile.QuadPart;
  return 0;
}

TResultCode TykBasFileImplementation::SetSize(int64_t size) {
  // Both the kept bytes and the kept size may be wrong after this.
  if (HeadKept) KeepHead(true);
  FILE_END_OF_FILE_INFORMATION info{};
  info.EndOfFile.QuadPart = size;
  IO_STATUS_BLOCK io{};
  NTSTATUS s = ZwSetInformationFile(Handle, &io, &info, sizeof info, FileEndOfFileInformation);
  return NT_SUCCESS(s) ? 0 : MapNtStatus(s);
}

TResultCode TykBasFileImplementation::Close() {
  KeepHead(false);
  if (Handle) {
    NtClose(Handle);
    Handle = nullptr;
  }
  return 0;
}

TykBasFile::~TykBasFile() { TykBasFileImplementation::Close(); }

// Takes over the handle: it is closed by Close or the destructor, not by the caller. A file
// already open is closed first.
void TykBasFile::Adopt(HANDLE handle, uint32_t accessFlags) {
  Close();
  Position = 0;
  AccessFlags = accessFlags;
  Handle = handle;
}

TResultCode TykBasFile::Open(const char16_t* path, uint32_t dispositionKind, uint32_t accessFlags,
                             uint32_t shareFlags, uint32_t optionFlags) {
  AccessFlags = accessFlags;
  Close();
  Position = 0;
  if (!path) return RC_INVALID_PARAMETER;

  UNICODE_STRING name{};
  bool converted = false;
  if (IsNtPath(path)) {
    size_t n = Length16(path);
    // UNICODE_STRING counts bytes in 16 bits, so 32767 characters is the most that fits.
    if (n * 2 > 0xFFFE) return MapNtStatus(STATUS_OBJECT_NAME_INVALID);
    // An NT path is used in place, without a copy; the cast is needed by the structure's type. A
    // converted name is allocated instead and must be freed after the create call, whether it
    // succeeded or not.
    name.Buffer = const_cast<char16_t*>(path);
    name.Length = static_cast<USHORT>(n * 2);
    name.MaximumLength = name.Length;
  } else {
    if (!RtlDosPathNameToNtPathName_U(path, &name, nullptr, nullptr))
      return MapNtStatus(STATUS_OBJECT_NAME_INVALID);
    converted = true;
  }

  ULONG disposition;
  switch (dispositionKind) {
    case TYK_CREATE_NEW: disposition = FILE_CREATE; break;
    case TYK_CREATE_ALWAYS: disposition = FILE_OVERWRITE_IF; break;
    case TYK_OPEN_EXISTING: disposition = FILE_OPEN; break;
    case TYK_OPEN_ALWAYS: disposition = FILE_OPEN_IF; break;
    case TYK_TRUNCATE_EXISTING: disposition = FILE_OVERWRITE; break;
    default: disposition = FILE_SUPERSEDE; break;
  }
  static constexpr ACCESS_MASK kAccessBits[] = {FILE_READ_ATTRIBUTES, GENERIC_READ, GENERIC_WRITE,
                                                DELETE, FILE_EXECUTE, WRITE_DAC, WRITE_OWNER};
  ACCESS_MASK access = SYNCHRONIZE;
  // Bit n of accessFlags selects entry n, so 6 (bits 1 and 2) asks for GENERIC_READ and
  // GENERIC_WRITE. SYNCHRONIZE is always included, as synchronous handles require it.
  for (size_t bit = 0; bit < 7; ++bit)
    if (accessFlags & (1u << bit)) access |= kAccessBits[bit];
  ULONG options = (optionFlags & 2) ? 0 : FILE_SYNCHRONOUS_IO_NONALERT;
  if (optionFlags & 1) options |= FILE_DELETE_ON_CLOSE;
  if (optionFlags & 4) options |= FILE_RANDOM_ACCESS;
  if (optionFlags & 8) options |= FILE_SEQUENTIAL_ONLY;

  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const ULONG attributes = (optionFlags & TYK_OPTION_SHORT_LIVED) ? FILE_ATTRIBUTE_TEMPORARY : FILE_ATTRIBUTE_NORMAL;
  NTSTATUS s = ZwCreateFile(&h, access, &oa, &io, nullptr, attributes, shareFlags & 7,
                            disposition, options, nullptr, 0);
  if (converted) RtlFreeUnicodeString(&name);
  if (!NT_SUCCESS(s)) return MapNtStatus(s);
  Handle = h;
  return 0;
}

TykBasVirtualFile::~TykBasVirtualFile() { Close(); }

// Marks the file for deletion while the handle is still open; the system removes it once the
// handle is closed.
TResultCode TykBasVirtualFile::Close() {
  if (Handle) {
    FILE_DISPOSITION_INFORMATION info{true};
    IO_STATUS_BLOCK io{};
    ZwSetInformationFile(Handle, &io, &info, sizeof info, FileDispositionInformation);
  }
  return TykBasFileImplementation::Close();
}

// Makes a new file under a name that is not taken, open to no one else, and sets its size. If the
// size can't be set, the file is closed and thereby deleted.
TResultCode TykBasVirtualFile::Create(int64_t initialSize) {
  Close();
  Position = 0;
  LUID luid{};
  NtAllocateLocallyUniqueId(&luid);
  uint32_t counter = luid.LowPart ^ static_cast<uint32_t>(luid.HighPart);
  static constexpr char16_t kPrefix[] = u"\\SystemRoot\\Temp\\tyk";
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  constexpr size_t kPrefixLength = sizeof kPrefix / sizeof kPrefix[0] - 1;
  HANDLE h = nullptr;
  // Each failure, whatever its cause, moves on to the next number, and after 256 of them the
  // result is RC_ALREADY_EXISTS.
  for (int attempt = 0; attempt < 256 && !h; ++attempt, ++counter) {
    char16_t name[kPrefixLength + 9];
    std::memcpy(name, kPrefix, kPrefixLength * sizeof(char16_t));
    // The low 16 bits as four hex digits, highest first: 0x1A2B gives "1A2B", and the file is
    // tyk1A2B.tmp.
    for (int d = 0; d < 4; ++d) name[kPrefixLength + d] = kHex[(counter >> (12 - 4 * d)) & 0xF];
    std::memcpy(name + kPrefixLength + 4, u".tmp", 5 * sizeof(char16_t));
    // Length leaves out the terminator and MaximumLength includes it: 8 and 9 characters beyond
    // the prefix.
    UNICODE_STRING us{static_cast<USHORT>((kPrefixLength + 8) * 2),
                      static_cast<USHORT>((kPrefixLength + 9) * 2), name};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    NTSTATUS s = ZwCreateFile(&h, GENERIC_READ | GENERIC_WRITE | DELETE | SYNCHRONIZE, &oa, &io,
                              nullptr, FILE_ATTRIBUTE_TEMPORARY, 0, FILE_CREATE,
                              FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    if (NT_SUCCESS(s)) std::memcpy(Path, name, sizeof name);
    else h = nullptr;
  }
  if (!h) return RC_ALREADY_EXISTS;
  Handle = h;
  // The same bits Open takes for reading and writing.
  AccessFlags = 6;
  TResultCode rc = SetSize(initialSize);
  if (rc < 0) Close();
  return rc;
}
