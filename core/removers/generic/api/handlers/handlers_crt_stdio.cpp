// The C run time's streams and low-level files over the machine's file
// system. A stream is a FILE record of the process heap that holds only its
// open mode and a file handle of the machine; a low-level descriptor is the
// file handle itself. Nothing is buffered: every call goes straight to the
// file, and the record's pointer and count stay zero, so the character
// macros of the C run time call _filbuf and _flsbuf for every character.
// Text and binary modes are alike (no line-end translation).
#include "api/handlers/handlers_crt_stdio.h"

#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/api_text.h"
#include "api/api_trace_codes.h"
#include "api/handlers/handlers_crt_format.h"
#include "api/handlers/handlers_file.h"
#include "api/handlers/handlers_sync.h"
#include "machine/run/api_trace.h"
#include "machine/files/file_object.h"
#include "machine/memory/guest_memory.h"
#include "machine/memory/heap.h"
#include "machine/processes/process.h"
#include "platform/le_bytes.h"

namespace {

constexpr std::uint32_t kFail = 0xFFFFFFFFu;  // -1 as the C run time's int

constexpr std::uint32_t kGenericRead = 0x80000000u;
constexpr std::uint32_t kGenericWrite = 0x40000000u;
// FILE_GENERIC_WRITE without FILE_WRITE_DATA: every write goes to the end.
constexpr std::uint32_t kAppendOnly = 0x00120114u;
constexpr std::uint32_t kDeleteAccess = 0x00010000u;


// Characters of a mode text that are read.
constexpr std::uint32_t kModeLimit = 15;
// Bytes fprintf formats into first; a longer text gets a block of its size.
constexpr std::uint32_t kPrintBlock = 4096;
// Characters fputs and fgets move through the host per piece.
constexpr std::uint32_t kPiece = 4096;

// The guest FILE record: its size and where its open mode and handle lie.
struct TStream {
  std::uint64_t Address;
  std::uint32_t Mode;
  TEmuHandle Handle;
};
unsigned StreamSize(const TCpuContext* cpu) { return ApiIs64(cpu) ? API_FILE_SIZE_64 : API_FILE_SIZE_32; }
unsigned ModeAt(const TCpuContext* cpu) { return ApiIs64(cpu) ? 24 : 12; }
unsigned HandleAt(const TCpuContext* cpu) { return ApiIs64(cpu) ? 28 : 16; }

TCpuStatus ReadStream(TCpuContext* cpu, std::uint64_t argument, TStream* s) {
  std::uint8_t record[API_FILE_SIZE_64] = {};
  s->Address = ApiPointerArgument(cpu, argument);
  if (TCpuStatus st = cpu->ReadData(cpu, s->Address, StreamSize(cpu), record); st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  s->Mode = LoadLe32(record + ModeAt(cpu));
  s->Handle = LoadLe32(record + HandleAt(cpu));
  return CPU_DONE;
}

void TraceNamed(TCpuContext* cpu, std::uint16_t code, const char* name) {
  if (ApiTraceOn(cpu)) ApiTraceNamedCall(cpu, code, name);
}
void Trace(TCpuContext* cpu, std::uint16_t value) {
  if (ApiTraceOn(cpu)) ApiTraceValue(cpu, value);
}

// A path argument (8-bit, or UTF-16 narrowed); none is the empty path,
// which names no file.
TCpuStatus ReadPath(TCpuContext* cpu, std::uint64_t address, bool wide,
                    char (&path)[API_NAME_LIMIT + 2]) {
  TCpuStatus fault = CPU_DONE;
  if (!ApiReadName(cpu, address, wide ? EMU_STR_WIDE_TO_NARROW : EMU_STR_NARROW, path, &fault))
    path[0] = 0;
  return ApiFault(cpu, fault);
}

std::uint32_t Low32(std::int64_t v) { return std::uint32_t(v); }

// The byte total of `count` items of `size` bytes, never wrapping: a total
// beyond 32 bits is cut to what one transfer may move anyway.
std::uint32_t ByteTotal(std::uint64_t size, std::uint64_t count) {
  if (count > EMU_MAX_FILE_TRANSFER / size) return EMU_MAX_FILE_TRANSFER;
  return std::uint32_t(size * count);
}

TCpuStatus OpenStream(TCpuContext* cpu, std::uint64_t* a, bool wide) {
  char path[API_NAME_LIMIT + 2];
  if (TCpuStatus st = ReadPath(cpu, a[0], wide, path); st != CPU_DONE) return st;
  char mode[kModeLimit + 1] = {};
  if (const std::uint64_t m = ApiPointerArgument(cpu, a[1]); m != 0)
    if (TCpuStatus st = ApiReadNarrowString(cpu, wide ? EMU_STR_WIDE : EMU_STR_NARROW, m, mode,
                                            sizeof mode);
        st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  TraceNamed(cpu, API_TRACE_CRT_OPEN_STREAM, path);
  if (ApiTraceOn(cpu)) EmuTraceApiString(cpu, mode);
  std::uint32_t access = 0, share = 0, disposition = 0, flags = 0;
  switch (mode[0]) {
    case 'r': access = kGenericRead, share = EMU_FILE_SHARE_READ, disposition = EMU_OPEN_EXISTING, flags = API_STREAM_READ; break;
    case 'w': access = kGenericWrite, share = 0, disposition = EMU_CREATE_ALWAYS, flags = API_STREAM_WRITE; break;
    case 'a': access = kAppendOnly, share = EMU_FILE_SHARE_READ, disposition = EMU_OPEN_ALWAYS, flags = API_STREAM_WRITE; break;
    default:
      Trace(cpu, 0);
      return ApiAnswer(cpu, 0);
  }
  // "+" may follow "b" or "t" ("rb+" as well as "r+b").
  for (const char* c = mode + 1; *c; ++c)
    if (*c == '+') {
      access |= kGenericRead | (mode[0] == 'a' ? 0 : kGenericWrite);
      flags = API_STREAM_READ_WRITE;
    }
  TEmuProcess* process = ApiCallerProcess(cpu);
  TEmuHandle handle = 0;
  const NTSTATUS st = EmuCreateFile(process, path, access, share, disposition, 0x80, &handle, nullptr);
  if (st < 0) {
    Trace(cpu, 0);
    return ApiFailWin32(cpu, std::uint32_t(st), 0);
  }
  if (mode[0] == 'a') {
    std::uint64_t end = 0;
    ApiSeekFile(cpu, handle, 0, 2, &end);
  }
  const std::uint64_t stream = ApiWriteStdioFile(cpu, 0, handle, flags);
  if (!stream) EmuCloseHandle(process, handle);
  Trace(cpu, std::uint16_t(stream));
  return ApiAnswer(cpu, stream);
}

// A block of the process heap given back as free does.
void FreeBlock(TCpuContext* cpu, std::uint64_t address) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  if (address && process->DefaultHeap) EmuFreeHeap(process, process->DefaultHeap, address);
}

// Writes `text` (host bytes) at the handle's position; false on failure.
bool WriteBytes(TCpuContext* cpu, TEmuHandle handle, const void* text, std::uint32_t length) {
  std::uint32_t written = 0;
  return EmuWriteFile(cpu, handle, EMU_FILE_USE_POSITION, text, 0, length, &written) >= 0 &&
         written == length;
}

TCpuStatus PutString(TCpuContext* cpu, std::uint64_t* a, bool wide) {
  TStream s{};
  if (TCpuStatus st = ReadStream(cpu, a[1], &s); st != CPU_DONE) return st;
  TApiTextReader text(cpu, ApiPointerArgument(cpu, a[0]), wide, EMU_MAX_FILE_TRANSFER);
  std::uint8_t piece[kPiece];
  std::uint32_t total = 0, n = 0;
  std::uint16_t c = 0;
  for (;;) {
    const bool more = text.Next(&c);
    if (more) piece[n++] = std::uint8_t(c);
    if (n == kPiece || (!more && n)) {
      if (!WriteBytes(cpu, s.Handle, piece, n)) return ApiAnswer(cpu, kFail);
      total += n;
      n = 0;
    }
    if (!more) break;
  }
  if (text.Fault() != CPU_DONE) return ApiGuestFault(cpu, text.Fault());
  // A text longer than one transfer was not written whole.
  if (!text.Terminated()) return ApiAnswer(cpu, kFail);
  return ApiAnswer(cpu, total);
}

TCpuStatus PrintToStream(TCpuContext* cpu, std::uint64_t* a, bool wide) {
  TStream s{};
  if (TCpuStatus st = ReadStream(cpu, a[0], &s); st != CPU_DONE) return st;
  TEmuProcess* process = ApiCallerProcess(cpu);
  const std::uint64_t format = ApiPointerArgument(cpu, a[1]);
  const std::uint64_t arguments = ApiVariableArguments(cpu, 2);
  const std::uint32_t unit = wide ? 2 : 1;
  std::uint32_t size = kPrintBlock;
  for (int pass = 0; pass < 2; ++pass) {
    const std::uint64_t block =
        process->DefaultHeap ? EmuAllocateHeap(process, process->DefaultHeap, size, 0) : 0;
    if (!block) return ApiAnswer(cpu, kFail);
    std::uint32_t count = 0;
    const TCpuStatus st = ApiFormatGuestText(cpu, wide, block, size, format, arguments, &count);
    if (st != CPU_DONE) {
      // An unreadable format or argument writes nothing.
      cpu->LastStatus = CPU_DONE;
      FreeBlock(cpu, block);
      return ApiAnswer(cpu, 0);
    }
    const std::uint64_t bytes = std::uint64_t(count) * unit;
    if (bytes <= size) {
      std::uint32_t written = 0;
      const NTSTATUS w = bytes ? EmuWriteFile(cpu, s.Handle, EMU_FILE_USE_POSITION, nullptr, block,
                                              std::uint32_t(bytes), &written)
                               : 0;
      FreeBlock(cpu, block);
      if (w < 0 || written != bytes) return ApiAnswer(cpu, kFail);
      return ApiAnswer(cpu, count);
    }
    FreeBlock(cpu, block);
    // The text is longer than the first block: once more into a block of
    // its size, or a failure when no single write could take it.
    if (bytes > EMU_MAX_FILE_TRANSFER) return ApiAnswer(cpu, kFail);
    size = std::uint32_t(bytes);
  }
  return ApiAnswer(cpu, kFail);
}

// The access, disposition, attributes and sharing of _open's flags.
struct TOpenRequest {
  std::uint32_t Access, Disposition, Attributes, Share;
};
bool OpenRequest(std::uint32_t flags, std::uint32_t permission, TOpenRequest* r) {
  switch (flags & 3) {
    case 0: r->Access = kGenericRead; break;
    case 1: r->Access = kGenericWrite; break;
    case 2: r->Access = kGenericRead | kGenericWrite; break;
    default: return false;
  }
  if ((flags & API_O_APPEND) && (flags & 3) != 0)
    r->Access = (r->Access & kGenericRead) | kAppendOnly;
  switch (flags & (API_O_CREAT | API_O_TRUNC | API_O_EXCL)) {
    case API_O_CREAT: r->Disposition = EMU_OPEN_ALWAYS; break;
    case API_O_TRUNC:
    case API_O_TRUNC | API_O_EXCL: r->Disposition = EMU_TRUNCATE_EXISTING; break;
    case API_O_CREAT | API_O_TRUNC: r->Disposition = EMU_CREATE_ALWAYS; break;
    case API_O_CREAT | API_O_EXCL:
    case API_O_CREAT | API_O_TRUNC | API_O_EXCL: r->Disposition = EMU_CREATE_NEW; break;
    default: r->Disposition = EMU_OPEN_EXISTING; break;
  }
  r->Attributes = ((flags & API_O_CREAT) && !(permission & API_S_IWRITE)) ? 0x1 : 0x80;
  r->Share = EMU_FILE_SHARE_READ | EMU_FILE_SHARE_WRITE;
  if (flags & API_O_SHORT_LIVED) r->Attributes |= 0x100;
  if (flags & API_O_TEMPORARY) {
    r->Attributes |= 0x04000000;
    r->Access |= kDeleteAccess;
    r->Share |= EMU_FILE_SHARE_DELETE;
  }
  if (flags & API_O_SEQUENTIAL)
    r->Attributes |= 0x08000000;
  else if (flags & API_O_RANDOM)
    r->Attributes |= 0x10000000;
  return true;
}

TCpuStatus OpenCrtFile(TCpuContext* cpu, std::uint64_t* a, bool wide) {
  char path[API_NAME_LIMIT + 2];
  if (TCpuStatus st = ReadPath(cpu, a[0], wide, path); st != CPU_DONE) return st;
  const auto flags = std::uint32_t(a[1]);
  TraceNamed(cpu, API_TRACE_CRT_OPEN_FILE, path);
  Trace(cpu, std::uint16_t(flags));
  TOpenRequest r{};
  std::uint32_t result = kFail;
  TEmuHandle handle = 0;
  if (OpenRequest(flags, std::uint32_t(a[2]), &r) &&
      EmuCreateFile(ApiCallerProcess(cpu), path, r.Access, r.Share, r.Disposition, r.Attributes,
                    &handle, nullptr) >= 0)
    result = handle;
  Trace(cpu, std::uint16_t(result));
  return ApiAnswer(cpu, result);
}

TCpuStatus Unlink(TCpuContext* cpu, std::uint64_t* a, bool wide) {
  char path[API_NAME_LIMIT + 2];
  if (TCpuStatus st = ReadPath(cpu, a[0], wide, path); st != CPU_DONE) return st;
  return ApiAnswer(cpu, EmuDeleteFile(ApiCallerProcess(cpu), path) >= 0 ? 0 : kFail);
}

}  // namespace

std::uint64_t ApiWriteStdioFile(TCpuContext* cpu, std::uint64_t address, TEmuHandle handle,
                                std::uint32_t mode) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  bool made = false;
  if (address == 0) {
    if (!process->DefaultHeap) return 0;
    address = EmuAllocateHeap(process, process->DefaultHeap, StreamSize(cpu), 0);
    if (!address) return 0;
    made = true;
  }
  std::uint8_t record[API_FILE_SIZE_64] = {};
  StoreLe(record + ModeAt(cpu), mode, 4);
  StoreLe(record + HandleAt(cpu), handle, 4);
  if (cpu->WriteData(cpu, address, StreamSize(cpu), record) != CPU_DONE) {
    if (made) FreeBlock(cpu, address);
    return 0;
  }
  return address;
}

TCpuStatus Api_fopen(TCpuContext* cpu, std::uint64_t* a) { return OpenStream(cpu, a, false); }
TCpuStatus Api__wfopen(TCpuContext* cpu, std::uint64_t* a) { return OpenStream(cpu, a, true); }

TCpuStatus Api_fclose(TCpuContext* cpu, std::uint64_t* a) {
  TStream s{};
  if (TCpuStatus st = ReadStream(cpu, a[0], &s); st != CPU_DONE) return st;
  EmuCloseHandle(ApiCallerProcess(cpu), s.Handle);
  FreeBlock(cpu, s.Address);
  return ApiAnswer(cpu, 0);
}

// fread (buffer, size, count, stream).
TCpuStatus Api_fread(TCpuContext* cpu, std::uint64_t* a) {
  TStream s{};
  if (TCpuStatus st = ReadStream(cpu, a[3], &s); st != CPU_DONE) return st;
  Trace(cpu, API_TRACE_CRT_STREAM_READ);
  Trace(cpu, std::uint16_t(s.Address));
  const std::uint64_t size = ApiPointerArgument(cpu, a[1]), count = ApiPointerArgument(cpu, a[2]);
  if (size == 0 || count == 0) return ApiAnswer(cpu, 0);
  std::uint32_t read = 0;
  if (EmuReadFile(cpu, s.Handle, EMU_FILE_USE_POSITION, nullptr, ApiPointerArgument(cpu, a[0]),
                  ByteTotal(size, count), &read) < 0)
    read = 0;
  const std::uint64_t items = read / size;
  if (items < count) ApiWriteStdioFile(cpu, s.Address, s.Handle, s.Mode | API_STREAM_EOF);
  return ApiAnswer(cpu, items);
}

// fwrite (buffer, size, count, stream).
TCpuStatus Api_fwrite(TCpuContext* cpu, std::uint64_t* a) {
  TStream s{};
  if (TCpuStatus st = ReadStream(cpu, a[3], &s); st != CPU_DONE) return st;
  Trace(cpu, API_TRACE_CRT_STREAM_WRITE);
  Trace(cpu, std::uint16_t(s.Address));
  const std::uint64_t size = ApiPointerArgument(cpu, a[1]), count = ApiPointerArgument(cpu, a[2]);
  if (size == 0 || count == 0) return ApiAnswer(cpu, 0);
  std::uint32_t written = 0;
  if (EmuWriteFile(cpu, s.Handle, EMU_FILE_USE_POSITION, nullptr, ApiPointerArgument(cpu, a[0]),
                   ByteTotal(size, count), &written) < 0)
    written = 0;
  return ApiAnswer(cpu, written / size);
}

// fseek (stream, offset, origin): the end-of-file mark goes first.
TCpuStatus Api_fseek(TCpuContext* cpu, std::uint64_t* a) {
  TStream s{};
  if (TCpuStatus st = ReadStream(cpu, a[0], &s); st != CPU_DONE) return st;
  ApiWriteStdioFile(cpu, s.Address, s.Handle, s.Mode & ~API_STREAM_EOF);
  std::uint64_t position = 0;
  const NTSTATUS st = ApiSeekFile(cpu, s.Handle, std::int32_t(std::uint32_t(a[1])),
                                  std::uint32_t(a[2]), &position);
  return ApiAnswer(cpu, st == 0 ? 0 : kFail);
}

TCpuStatus Api_ftell(TCpuContext* cpu, std::uint64_t* a) {
  TStream s{};
  if (TCpuStatus st = ReadStream(cpu, a[0], &s); st != CPU_DONE) return st;
  TEmuFileObject* file = nullptr;
  if (ApiLookupFile(cpu, s.Handle, 0, &file) != 0) return ApiAnswer(cpu, kFail);
  return ApiAnswer(cpu, file->Position);
}

// fputc, _flsbuf (character, stream): one byte, the character's low byte.
TCpuStatus Api_fputc(TCpuContext* cpu, std::uint64_t* a) {
  TStream s{};
  if (TCpuStatus st = ReadStream(cpu, a[1], &s); st != CPU_DONE) return st;
  const std::uint8_t byte = std::uint8_t(a[0]);
  return ApiAnswer(cpu, WriteBytes(cpu, s.Handle, &byte, 1) ? byte : kFail);
}

// fputwc (character, stream): the character's low byte, as a text stream
// of the emulated code page writes an ASCII character.
TCpuStatus Api_fputwc(TCpuContext* cpu, std::uint64_t* a) {
  TStream s{};
  if (TCpuStatus st = ReadStream(cpu, a[1], &s); st != CPU_DONE) return st;
  const std::uint8_t byte = std::uint8_t(a[0]);
  return ApiAnswer(cpu, WriteBytes(cpu, s.Handle, &byte, 1) ? std::uint16_t(a[0]) : kFail);
}

TCpuStatus Api_fputs(TCpuContext* cpu, std::uint64_t* a) { return PutString(cpu, a, false); }
TCpuStatus Api_fputws(TCpuContext* cpu, std::uint64_t* a) { return PutString(cpu, a, true); }
TCpuStatus Api_fprintf(TCpuContext* cpu, std::uint64_t* a) { return PrintToStream(cpu, a, false); }
TCpuStatus Api_fwprintf(TCpuContext* cpu, std::uint64_t* a) { return PrintToStream(cpu, a, true); }

// _filbuf (stream): the next byte, or -1 (EOF) at the end of the file,
// which also marks the record.
TCpuStatus Api__filbuf(TCpuContext* cpu, std::uint64_t* a) {
  TStream s{};
  if (TCpuStatus st = ReadStream(cpu, a[0], &s); st != CPU_DONE) return st;
  std::uint8_t byte = 0;
  std::uint32_t read = 0;
  const NTSTATUS st = EmuReadFile(cpu, s.Handle, EMU_FILE_USE_POSITION, &byte, 0, 1, &read);
  if (st < 0 && st != STATUS_END_OF_FILE) return ApiAnswer(cpu, kFail);
  if (read == 0) {
    ApiWriteStdioFile(cpu, s.Address, s.Handle, s.Mode | API_STREAM_EOF);
    return ApiAnswer(cpu, kFail);
  }
  return ApiAnswer(cpu, byte);
}

// fgets (buffer, count, stream): up to count - 1 bytes, through the first
// line end; the buffer, or 0 when the end came before any byte.
TCpuStatus Api_fgets(TCpuContext* cpu, std::uint64_t* a) {
  TStream s{};
  if (TCpuStatus st = ReadStream(cpu, a[2], &s); st != CPU_DONE) return st;
  const std::uint64_t buffer = ApiPointerArgument(cpu, a[0]);
  const std::int32_t count = std::int32_t(std::uint32_t(a[1]));
  if (count <= 0) return ApiAnswer(cpu, 0);
  TEmuFileObject* file = nullptr;
  if (ApiLookupFile(cpu, s.Handle, EMU_FILE_READ_DATA, &file) != 0) return ApiAnswer(cpu, 0);
  std::uint32_t left = std::uint32_t(count - 1);
  if (left > EMU_MAX_FILE_TRANSFER) left = EMU_MAX_FILE_TRANSFER;
  std::uint8_t piece[kPiece];
  std::uint64_t done = 0;
  bool line = false;
  while (left > 0 && !line) {
    const std::uint64_t start = file->Position;
    std::uint32_t read = 0;
    const NTSTATUS st = EmuReadFile(cpu, s.Handle, start, piece, 0, left < kPiece ? left : kPiece, &read);
    if (st < 0 && st != STATUS_END_OF_FILE) return ApiAnswer(cpu, 0);
    if (read == 0) break;
    std::uint32_t take = 0;
    while (take < read && !line) line = piece[take++] == '\n';
    file->Position = start + take;
    if (TCpuStatus w = EmuWriteGuestMemory(cpu, buffer + done, take, piece); w != CPU_DONE)
      return ApiGuestFault(cpu, w);
    done += take;
    left -= take;
  }
  if (done == 0) {
    ApiWriteStdioFile(cpu, s.Address, s.Handle, s.Mode | API_STREAM_EOF);
    return ApiAnswer(cpu, 0);
  }
  if (TCpuStatus w = ApiWriteGuestValue(cpu, buffer + done, 0, 1); w != CPU_DONE) return w;
  return ApiAnswer(cpu, buffer);
}

TCpuStatus Api__open(TCpuContext* cpu, std::uint64_t* a) { return OpenCrtFile(cpu, a, false); }
TCpuStatus Api__wopen(TCpuContext* cpu, std::uint64_t* a) { return OpenCrtFile(cpu, a, true); }

TCpuStatus Api__close(TCpuContext* cpu, std::uint64_t* a) {
  TEmuHandle handle = 0;
  const bool named = ApiFileHandleValue(cpu, a[0], &handle);
  return ApiAnswer(cpu, named && EmuCloseHandle(ApiCallerProcess(cpu), handle) >= 0 ? 0 : kFail);
}

// _lseek (descriptor, offset, origin): the new position.
TCpuStatus Api__lseek(TCpuContext* cpu, std::uint64_t* a) {
  std::uint64_t position = 0;
  const NTSTATUS st =
      ApiSeekFile(cpu, a[0], std::int32_t(std::uint32_t(a[1])), std::uint32_t(a[2]), &position);
  return ApiAnswer(cpu, st == 0 ? Low32(std::int64_t(position)) : kFail);
}

// _read (descriptor, buffer, count).
TCpuStatus Api__read(TCpuContext* cpu, std::uint64_t* a) {
  Trace(cpu, API_TRACE_CRT_READ);
  Trace(cpu, std::uint16_t(a[0]));
  TEmuHandle handle = 0;
  std::uint32_t read = 0;
  const NTSTATUS st = ApiFileHandleValue(cpu, a[0], &handle)
                          ? EmuReadFile(cpu, handle, EMU_FILE_USE_POSITION, nullptr,
                                        ApiPointerArgument(cpu, a[1]), std::uint32_t(a[2]), &read)
                          : STATUS_INVALID_HANDLE;
  return ApiAnswer(cpu, st < 0 ? kFail : read);
}

// _write (descriptor, buffer, count).
TCpuStatus Api__write(TCpuContext* cpu, std::uint64_t* a) {
  Trace(cpu, API_TRACE_CRT_WRITE);
  Trace(cpu, std::uint16_t(a[0]));
  TEmuHandle handle = 0;
  std::uint32_t written = 0;
  const NTSTATUS st = ApiFileHandleValue(cpu, a[0], &handle)
                          ? EmuWriteFile(cpu, handle, EMU_FILE_USE_POSITION, nullptr,
                                         ApiPointerArgument(cpu, a[1]), std::uint32_t(a[2]), &written)
                          : STATUS_INVALID_HANDLE;
  return ApiAnswer(cpu, st < 0 ? kFail : written);
}

TCpuStatus Api__unlink(TCpuContext* cpu, std::uint64_t* a) { return Unlink(cpu, a, false); }
TCpuStatus Api__wunlink(TCpuContext* cpu, std::uint64_t* a) { return Unlink(cpu, a, true); }
