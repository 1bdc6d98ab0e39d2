// kernel32's file handles: CreateFile, ReadFile and WriteFile (with and
// without OVERLAPPED records), the file pointer, sizes, times, the
// information record, the file type, flushing and overlapped results, and
// the pieces every file handler shares. Console handles are recognised but
// carry no data: output is counted and dropped, input never comes.
#include "api/handlers/handlers_file.h"

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_status.h"
#include "api/api_trace_codes.h"
#include "api/handlers/handlers_sync.h"
#include "machine/files/file_object.h"
#include "machine/memory/guest_blocks.h"
#include "machine/memory/guest_memory.h"
#include "machine/processes/process.h"
#include "machine/objects/sync.h"
#include "platform/le_bytes.h"
#include "runtime/crt.h"

namespace {

// CreateFile's failure result. Zero is not the failure value there, so every refusing path of
// ApiCreateFile answers this one.
constexpr std::uint64_t kInvalidHandle = ~0ULL;
// The failure result of SetFilePointer and GetFileSize, and also a legal low half of a large
// position or size. Both calls clear the last error on success when the low half happens to equal
// it.
constexpr std::uint32_t kInvalidLow = 0xFFFFFFFFu;
// The three standard-handle constants are -10, -11 and -12 as 32-bit values widened with zeros, so
// an argument whose upper half is sign-extended matches none of them.
constexpr std::uint32_t kStdInput = 0xFFFFFFF6u;
constexpr std::uint32_t kStdOutput = 0xFFFFFFF5u;
constexpr std::uint32_t kStdError = 0xFFFFFFF4u;
constexpr std::uint32_t kFileTypeDisk = 1;
constexpr std::uint32_t kFileTypeChar = 2;

// API trace codes: kernel32's trace base plus the export's ordinal.

// A little-endian value the guest asked for; a fault is ignored (the
// result of the call stands).
void PutResult(TCpuContext* cpu, std::uint64_t address, std::uint64_t value, unsigned width) {
  // Optional result pointers come here unchecked: a null one means the guest did not ask for the
  // value.
  if (!address) return;
  std::uint8_t b[8];
  StoreLe(b, value, width);
  EmuWriteGuestMemory(cpu, address, width, b);
}

bool ConsoleProcess(TCpuContext* cpu) { return ApiCallerProcess(cpu)->ConsoleProcess != 0; }

// The OVERLAPPED record: 32 bytes in a 64-bit process, 20 in a 32-bit one.
struct TOverlapped {
  std::uint64_t Offset;  // Offset + OffsetHigh x 2^32
  std::uint64_t Event;
};
// Two pointer-wide status fields, two 4-byte offset halves and a pointer-wide event: 8 + 8 + 4 + 4
// + 8 = 32, or 4 + 4 + 4 + 4 + 4 = 20.
unsigned OverlappedSize(TCpuContext* cpu) { return ApiCallerProcess(cpu)->Is64Bit ? 32 : 20; }

// Fetches the whole record in one read, so a fault leaves *out as the caller set it.
TCpuStatus ReadOverlapped(TCpuContext* cpu, std::uint64_t address, TOverlapped* out) {
  std::uint8_t b[32] = {};
  const bool is64 = ApiCallerProcess(cpu)->Is64Bit;
  const TCpuStatus st = EmuReadGuestMemory(cpu, address, OverlappedSize(cpu), b);
  if (st != CPU_DONE) return st;
  // The offset follows Internal and InternalHigh, which are pointer-wide: two 8-byte or two 4-byte
  // fields.
  const unsigned at = is64 ? 16 : 8;
  // Offset 0x10 with OffsetHigh 1 gives 0x100000010.
  out->Offset = LoadLe(b + at, 4) | LoadLe(b + at + 4, 4) << 32;
  out->Event = is64 ? LoadLe(b + 24, 8) : LoadLe(b + 16, 4);
  return CPU_DONE;
}

// Internal (the status) and InternalHigh (the bytes moved) of a completed
// request; the offset and event stay.
void CompleteOverlapped(TCpuContext* cpu, std::uint64_t address, NTSTATUS status,
                        std::uint32_t count) {
  // Both fields are as wide as a pointer. The status is zero-extended here, and
  // Api_GetOverlappedResult reads back only its low 4 bytes.
  const unsigned width = ApiCallerProcess(cpu)->Is64Bit ? 8 : 4;
  std::uint8_t b[16];
  StoreLe(b, std::uint32_t(status), width);
  StoreLe(b + width, count, width);
  EmuWriteGuestMemory(cpu, address, 2 * width, b);
}

// The node of a handle's file, for the size and information calls.
NTSTATUS SizedFile(TCpuContext* cpu, std::uint64_t handle, TEmuFileObject** file) {
  // Access 0 asks for no particular right, so a handle opened without read or write access can
  // still be queried.
  const NTSTATUS st = ApiLookupFile(cpu, handle, 0, file);
  if (st != 0) return st;
  const std::uint32_t type = (*file)->Node->Type;
  // Nodes of other types are refused for size queries, although ApiLookupFile itself accepts them.
  if (type != EMU_VFS_FILE && type != EMU_VFS_FOLDER) return STATUS_INVALID_DEVICE_REQUEST;
  return 0;
}

// ReadFile and WriteFile.
TCpuStatus Transfer(TCpuContext* cpu, const std::uint64_t* arguments, bool write) {
  // Traced ahead of the checks, so calls that fail are recorded too.
  ApiTraceValue(cpu, write ? API_TRACE_WRITE_FILE : API_TRACE_READ_FILE);
  ApiTraceValue(cpu, std::uint16_t(arguments[0]));
  const std::uint64_t buffer = ApiPointerArgument(cpu, arguments[1]);
  const auto count = std::uint32_t(arguments[2]);
  const std::uint64_t countOut = ApiPointerArgument(cpu, arguments[3]);
  const std::uint64_t overlapped = ApiPointerArgument(cpu, arguments[4]);
  // Console handles, by the value passed or the one a standard handle names.
  const std::uint64_t looked = ApiStandardHandle(cpu, arguments[0]);
  // A write matches the output and error handles, a read the input handle alone; a console handle
  // used in the wrong direction goes on to the file path. For example, 0xFFFFFFF5 counts as
  // console output when the process parameters hold 7 in their output field.
  const bool console = write ? (looked == API_CONSOLE_OUTPUT || looked == API_CONSOLE_ERROR ||
                                arguments[0] == API_CONSOLE_OUTPUT ||
                                arguments[0] == API_CONSOLE_ERROR)
                             : (looked == API_CONSOLE_INPUT || arguments[0] == API_CONSOLE_INPUT);
  if (console) {
    if (!ConsoleProcess(cpu)) return ApiAnswer(cpu, 0);
    // The call is left unanswered and no count is stored, because input for it never comes. A read
    // of zero bytes needs no input and succeeds below.
    if (!write && count) return API_RESULT_INPUT_WAIT;
    // The full count is reported although the buffer is never read, so a guest that compares
    // counts sees a complete write.
    PutResult(cpu, countOut, write ? count : 0, 4);
    return ApiAnswer(cpu, 1);
  }
  // Without an OVERLAPPED record the request is at the handle's position.
  TOverlapped request{0, 0};
  // This stands when there is no OVERLAPPED record; otherwise ApiFileOffset replaces it or refuses
  // the offset.
  std::uint64_t offset = EMU_FILE_USE_POSITION;
  bool offsetValid = true;
  if (overlapped) {
    const TCpuStatus st = ReadOverlapped(cpu, overlapped, &request);
    if (st != CPU_DONE) return st;
    // The 64-bit offset is taken as signed: all bits set is -1, which appends on a write and means
    // the current position on a read.
    offsetValid = ApiFileOffset(std::int64_t(request.Offset), write, &offset);
  }
  TEmuHandle handle = 0;
  std::uint32_t moved = 0;
  // Stays in force when ApiFileHandleValue refuses the argument and no transfer is tried.
  NTSTATUS status = STATUS_INVALID_HANDLE;
  if (!offsetValid) {
    status = STATUS_INVALID_PARAMETER;
  } else if (ApiFileHandleValue(cpu, arguments[0], &handle)) {
    status = write ? EmuWriteFile(cpu, handle, offset, nullptr, buffer, count, &moved)
                   : EmuReadFile(cpu, handle, offset, nullptr, buffer, count, &moved);
  }
  // Stored on failure as well; a request refused before the transfer reports 0 bytes.
  PutResult(cpu, countOut, moved, 4);
  if (overlapped) {
    // The event is signalled whatever the status was, since a failed request is complete too.
    if (request.Event) EmuSetEventByHandle(ApiCallerProcess(cpu), TEmuHandle(request.Event), true);
    CompleteOverlapped(cpu, overlapped, status, moved);
  }
  // A synchronous read at or past the end is a read of nothing.
  if (!write && !overlapped && status == STATUS_END_OF_FILE) return ApiAnswer(cpu, 1);
  // Only statuses with the top bit set are failures. STATUS_END_OF_FILE is one of them, which is
  // why the synchronous read is answered before this test; an overlapped read at the end does fail
  // here.
  if (status < 0) return ApiFailWin32(cpu, std::uint32_t(status), 0);
  return ApiAnswer(cpu, 1);
}

// The distance argument of SetFilePointer: the low half alone
// (sign-extended), or with the high half the guest points at.
TCpuStatus PointerDistance(TCpuContext* cpu, std::uint64_t low, std::uint64_t highAddress,
                           std::int64_t* distance) {
  // With the low half alone 0xFFFFFFFC means -4. With a high half of 0 the same low half means
  // +4294967292, and only a high half of 0xFFFFFFFF makes it -4 again.
  if (!highAddress) {
    *distance = std::int32_t(std::uint32_t(low));
    return CPU_DONE;
  }
  std::uint8_t b[4];
  const TCpuStatus st = EmuReadGuestMemory(cpu, highAddress, 4, b);
  // The fault goes back to the caller before anything has moved, so the file position is
  // untouched.
  if (st != CPU_DONE) return st;
  *distance = std::int64_t(LoadLe(b, 4) << 32 | (low & 0xFFFFFFFFu));
  return CPU_DONE;
}

// The failure answer of the file-pointer calls: a position that would be
// negative is ERROR_NEGATIVE_SEEK, a handle that names no file its status.
TCpuStatus SeekFailure(TCpuContext* cpu, NTSTATUS status, std::uint64_t value) {
  // ApiSeekFile gives this status for a target outside the signed range. `value` is the failure
  // result of the particular call: kInvalidLow for SetFilePointer, 0 for SetFilePointerEx.
  if (status == STATUS_INVALID_PARAMETER) {
    ApiSetLastError(cpu, API_ERROR_NEGATIVE_SEEK);
    return ApiAnswer(cpu, value);
  }
  return ApiFailWin32(cpu, std::uint32_t(status), value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pieces every file handler shares.
std::uint64_t ApiStandardHandle(TCpuContext* cpu, std::uint64_t handle) {
  // Index into the three parameter fields below, in the order input, output, error.
  unsigned slot;
  if (handle == kStdInput)
    slot = 0;
  else if (handle == kStdOutput)
    slot = 1;
  else if (handle == kStdError)
    slot = 2;
  else
    return handle;
  const TEmuProcess* process = ApiCallerProcess(cpu);
  const bool is64 = process->Is64Bit;
  // The layout table holds the 32-bit offsets at index 0 and the 64-bit ones at index 1.
  const TEmuBlockLayout& l = EmuBlockLayout[is64 ? 1 : 0];
  const std::uint32_t fields[3] = {l.ParamsStandardInput, l.ParamsStandardOutput,
                                   l.ParamsStandardError};
  std::uint8_t b[8] = {};
  // Without readable process parameters the constant itself is returned, and callers then treat it
  // as an ordinary handle value.
  if (!process->ProcessParameters ||
      EmuReadGuestMemory(cpu, process->ProcessParameters + fields[slot], is64 ? 8 : 4, b) != CPU_DONE)
    return handle;
  return LoadLe(b, is64 ? 8 : 4);
}

bool ApiFileHandleValue(const TCpuContext* cpu, std::uint64_t argument, TEmuHandle* handle) {
  const std::uint64_t value = ApiHandleArgument(cpu, argument);
  // The pseudo handles and everything above them are cut off by one bound, before the value is
  // narrowed to a table handle. *handle is written only when the answer is true.
  if (value >= EMU_CURRENT_THREAD) return false;
  *handle = TEmuHandle(value);
  return true;
}

// Callers must test the status and not the pointer: an object without a node leaves *file set and
// still answers STATUS_INVALID_HANDLE.
NTSTATUS ApiLookupFile(TCpuContext* cpu, std::uint64_t handle, std::uint32_t access,
                       TEmuFileObject** file) {
  *file = nullptr;
  TEmuHandle value = 0;
  if (!ApiFileHandleValue(cpu, handle, &value)) return STATUS_INVALID_HANDLE;
  TEmuObjectHeader* object = nullptr;
  // Asking for EMU_OBJ_FILE is what makes the cast below valid.
  const NTSTATUS st = EmuLookupHandle(ApiCallerProcess(cpu), value, EMU_OBJ_FILE, access, &object);
  if (st != 0) return st;
  *file = reinterpret_cast<TEmuFileObject*>(object);
  // Status 0 therefore guarantees a node, and callers use file->Node without testing it.
  return (*file)->Node ? 0 : STATUS_INVALID_HANDLE;
}

bool ApiFileOffset(std::int64_t offset, bool write, std::uint64_t* machineOffset) {
  if (offset >= 0) {
    *machineOffset = std::uint64_t(offset);
    return true;
  }
  // A read with -1 is taken here, so the -1 test further down is reached by writes alone.
  if (offset == -2 || (offset == -1 && !write)) {
    *machineOffset = EMU_FILE_USE_POSITION;
    return true;
  }
  if (offset == -1) {
    *machineOffset = EMU_FILE_APPEND;
    return true;
  }
  // For example -3, which Transfer turns into STATUS_INVALID_PARAMETER without touching the file.
  return false;
}

NTSTATUS ApiSeekFile(TCpuContext* cpu, std::uint64_t handle, std::int64_t distance,
                     std::uint32_t method, std::uint64_t* position) {
  TEmuFileObject* file = nullptr;
  const NTSTATUS st = ApiLookupFile(cpu, handle, 0, &file);
  if (st != 0) return st;
  // Remains 0 for method 0 and for methods above 2, which count from the start of the file.
  std::uint64_t base = 0;
  if (method == 1)
    base = file->Position;
  else if (method == 2)
    base = file->Node->Size;
  // Positions and sizes are never above 2^63 - 1, so the sum fits in 65
  // bits; one that leaves the signed range is as unusable as a negative one.
  std::int64_t target = 0;
  // The bound on base comes first so that its cast to signed keeps the value. From position 100
  // with method 1, a distance of -40 gives 60, while -101 gives -1 and is refused.
  if (base > std::uint64_t(INT64_MAX) || __builtin_add_overflow(std::int64_t(base), distance, &target) ||
      target < 0)
    return STATUS_INVALID_PARAMETER;
  // Reached only with a valid target. It is not compared with the file's size, so a position past
  // the end is accepted and the size stays as it is.
  file->Position = std::uint64_t(target);
  *position = file->Position;
  return 0;
}

void ApiWriteIoStatusBlock(TCpuContext* cpu, std::uint64_t address, NTSTATUS status,
                           std::uint64_t information) {
  if (!address) return;
  std::uint8_t b[16];
  if (ApiCallerProcess(cpu)->Is64Bit) {
    // Sign extension turns 0xC0000008 into 0xFFFFFFFFC0000008, unlike the zero-extended status of
    // CompleteOverlapped.
    StoreLe(b, std::uint64_t(std::int64_t(status)), 8);
    StoreLe(b + 8, information, 8);
    EmuWriteGuestMemory(cpu, address, 16, b);
  } else {
    StoreLe(b, std::uint32_t(status), 4);
    // A 32-bit caller receives just the low half of the information.
    StoreLe(b + 4, information, 4);
    EmuWriteGuestMemory(cpu, address, 8, b);
  }
}

// ---------------------------------------------------------------------------
TCpuStatus ApiCreateFile(TCpuContext* cpu, std::uint64_t* arguments, std::uint8_t mode) {
  // The security attributes (arguments[3]) and the template file (arguments[6]) are not used.
  const std::uint32_t access = std::uint32_t(arguments[1]);
  const std::uint32_t share = std::uint32_t(arguments[2]);
  const std::uint32_t disposition = std::uint32_t(arguments[4]);
  const std::uint32_t flags = std::uint32_t(arguments[5]);
  // Tested before the disposition, so a call with both wrong reports the path error.
  if (!ApiPointerArgument(cpu, arguments[0])) {
    ApiSetLastError(cpu, API_ERROR_PATH_NOT_FOUND);
    return ApiAnswer(cpu, kInvalidHandle);
  }
  // Refused before the name is read, so such a call leaves no trace entry.
  if (disposition < EMU_CREATE_NEW || disposition > EMU_TRUNCATE_EXISTING) {
    ApiSetLastError(cpu, API_ERROR_INVALID_PARAMETER);
    return ApiAnswer(cpu, kInvalidHandle);
  }
  char name[API_NAME_LIMIT + 2];
  TCpuStatus fault = CPU_DONE;
  ApiReadName(cpu, arguments[0], mode, name, &fault);
  // A fault while reading the name goes back to the guest before the call is traced or a file is
  // created.
  if (fault != CPU_DONE) return fault;
  ApiTraceNamedCall(cpu, API_TRACE_CREATE_FILE, name);
  ApiTraceValue(cpu, std::uint16_t(disposition));
  std::uint64_t result = kInvalidHandle;
  // The console names are matched without regard to case and never reach the machine's file
  // system.
  if (_stricmp(name, "CONIN$") == 0 || _stricmp(name, "CONOUT$") == 0) {
    if (ConsoleProcess(cpu)) {
      result = (name[3] == 'I' || name[3] == 'i') ? API_CONSOLE_INPUT : API_CONSOLE_OUTPUT;
      ApiSetLastError(cpu, 0);
    } else {
      ApiSetLastStatus(cpu, std::uint32_t(STATUS_ACCESS_DENIED));
    }
  } else {
    TEmuHandle handle = 0;
    std::uint32_t reply = 0;
    const NTSTATUS st =
        EmuCreateFile(ApiCallerProcess(cpu), name, access, share, disposition, flags, &handle, &reply);
    if (st < 0) {
      // Sets the general translation of the status first; the collision case below then overwrites
      // the last error, so the order matters.
      ApiSetLastStatus(cpu, std::uint32_t(st));
      // CREATE_NEW over an existing file: "the file exists", as Windows says.
      if (st == STATUS_OBJECT_NAME_COLLISION) ApiSetLastError(cpu, API_ERROR_FILE_EXISTS);
    } else {
      // The handle is valid even when the last error is ERROR_ALREADY_EXISTS. OPEN_ALWAYS on a
      // missing file replies EMU_FILE_CREATED and leaves 0; on a present one it leaves "already
      // exists".
      result = handle;
      // As Windows: "already exists" when an always-disposition found the file.
      const bool found = (disposition == EMU_CREATE_ALWAYS || disposition == EMU_OPEN_ALWAYS) &&
                         reply != EMU_FILE_CREATED;
      ApiSetLastError(cpu, found ? API_ERROR_ALREADY_EXISTS : 0);
    }
  }
  // Only the low 16 bits are traced, so a failed call shows as 0xFFFF.
  ApiTraceValue(cpu, std::uint16_t(result));
  return ApiAnswer(cpu, result);
}

TCpuStatus Api_CreateFileA(TCpuContext* cpu, std::uint64_t* arguments) {
  return ApiCreateFile(cpu, arguments, EMU_STR_NARROW);
}
// The name is converted to narrow characters as it is read, so both forms share everything after
// that.
TCpuStatus Api_CreateFileW(TCpuContext* cpu, std::uint64_t* arguments) {
  return ApiCreateFile(cpu, arguments, EMU_STR_WIDE_TO_NARROW);
}

TCpuStatus Api_ReadFile(TCpuContext* cpu, std::uint64_t* arguments) {
  return Transfer(cpu, arguments, false);
}
TCpuStatus Api_WriteFile(TCpuContext* cpu, std::uint64_t* arguments) {
  return Transfer(cpu, arguments, true);
}

TCpuStatus Api_SetFilePointer(TCpuContext* cpu, std::uint64_t* arguments) {
  // This pointer works both ways: the high half of the distance is read from it, and the high half
  // of the new position is written back.
  const std::uint64_t highAddress = ApiPointerArgument(cpu, arguments[2]);
  std::int64_t distance = 0;
  const TCpuStatus fault = PointerDistance(cpu, arguments[1], highAddress, &distance);
  if (fault != CPU_DONE) return fault;
  std::uint64_t position = 0;
  const NTSTATUS st = ApiSeekFile(cpu, arguments[0], distance, std::uint32_t(arguments[3]), &position);
  if (st != 0) return SeekFailure(cpu, st, kInvalidLow);
  PutResult(cpu, highAddress, position >> 32, 4);
  // Position 0x1FFFFFFFF has the low half 0xFFFFFFFF, the same as the failure result; a last error
  // of 0 tells the guest that the call succeeded.
  if (std::uint32_t(position) == kInvalidLow) ApiSetLastError(cpu, 0);
  return ApiAnswer(cpu, std::uint32_t(position));
}

TCpuStatus Api_SetFilePointerEx(TCpuContext* cpu, std::uint64_t* arguments) {
  // A 32-bit caller passes the distance in two slots.
  const bool is64 = ApiIs64(cpu);
  // In a 32-bit caller the low half is in slot 1 and the high half in slot 2, which moves the
  // result pointer and the method one slot further on.
  const std::int64_t distance =
      is64 ? std::int64_t(arguments[1])
           : std::int64_t((arguments[2] & 0xFFFFFFFFu) << 32 | (arguments[1] & 0xFFFFFFFFu));
  const std::uint64_t newPointer = ApiPointerArgument(cpu, arguments[is64 ? 2 : 3]);
  const auto method = std::uint32_t(arguments[is64 ? 3 : 4]);
  std::uint64_t position = 0;
  const NTSTATUS st = ApiSeekFile(cpu, arguments[0], distance, method, &position);
  if (st != 0) return SeekFailure(cpu, st, 0);
  PutResult(cpu, newPointer, position, 8);
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_SetEndOfFile(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuHandle handle = 0;
  // The new end is not an argument: the machine routine gets nothing but the handle.
  const NTSTATUS st = ApiFileHandleValue(cpu, arguments[0], &handle)
                          ? EmuSetEndOfFile(ApiCallerProcess(cpu), handle)
                          : STATUS_INVALID_HANDLE;
  if (st < 0) return ApiFailWin32(cpu, std::uint32_t(st), 0);
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_GetFileSize(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuFileObject* file = nullptr;
  const NTSTATUS st = SizedFile(cpu, arguments[0], &file);
  if (st != 0) return ApiFailWin32(cpu, std::uint32_t(st), kInvalidLow);
  const std::uint64_t size = file->Node->Size;
  // The high half is stored only when the guest gave a pointer for it; a size of 0x100000005
  // stores 1 and answers 5.
  PutResult(cpu, ApiPointerArgument(cpu, arguments[1]), size >> 32, 4);
  // A size whose low half is 0xFFFFFFFF would otherwise look like a failure.
  if (std::uint32_t(size) == kInvalidLow) ApiSetLastError(cpu, 0);
  return ApiAnswer(cpu, std::uint32_t(size));
}

TCpuStatus Api_GetFileSizeEx(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuFileObject* file = nullptr;
  const NTSTATUS st = SizedFile(cpu, arguments[0], &file);
  if (st != 0) return ApiFailWin32(cpu, std::uint32_t(st), 0);
  PutResult(cpu, ApiPointerArgument(cpu, arguments[1]), file->Node->Size, 8);
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_GetFileTime(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuFileObject* file = nullptr;
  // Unlike the size calls this accepts every node type.
  const NTSTATUS st = ApiLookupFile(cpu, arguments[0], 0, &file);
  if (st != 0) return ApiFailWin32(cpu, std::uint32_t(st), 0);
  const TEmuVfsNode* node = file->Node;
  PutResult(cpu, ApiPointerArgument(cpu, arguments[1]), node->CreationTime, 8);
  PutResult(cpu, ApiPointerArgument(cpu, arguments[2]), node->LastAccessTime, 8);
  PutResult(cpu, ApiPointerArgument(cpu, arguments[3]), node->LastWriteTime, 8);
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_SetFileTime(TCpuContext* cpu, std::uint64_t* arguments) {
  std::uint64_t times[3] = {};
  // An entry left null marks a time the guest did not pass, which differs from a time whose value
  // is 0.
  const std::uint64_t* given[3] = {};
  for (unsigned i = 0; i < 3; ++i) {
    const std::uint64_t address = ApiPointerArgument(cpu, arguments[1 + i]);
    if (!address) continue;
    std::uint8_t b[8];
    // All three times are read before any is applied, so a bad pointer changes nothing. The fault
    // becomes a failed call here instead of going to the guest.
    if (EmuReadGuestMemory(cpu, address, 8, b) != CPU_DONE)
      return ApiFailWin32(cpu, std::uint32_t(STATUS_ACCESS_VIOLATION), 0);
    times[i] = LoadLe(b, 8);
    given[i] = &times[i];
  }
  TEmuHandle handle = 0;
  NTSTATUS st = ApiFileHandleValue(cpu, arguments[0], &handle)
                    ? EmuSetFileTime(ApiCallerProcess(cpu), handle, given[0], given[1], given[2])
                    : STATUS_INVALID_HANDLE;
  // Bit 0x20000000 is a marker carried inside the status, so it is removed before the status is
  // turned into an error.
  if (st < 0) return ApiFailWin32(cpu, std::uint32_t(st) & ~0x20000000u, 0);
  // The result is set directly because the return value below may have to stop the run; the
  // guest's call has succeeded in either case.
  cpu->Gpr[CPU_RAX] = 1;
  // A time copied from the initial content raised a suspicious event.
  return (std::uint32_t(st) & 0x20000000u) ? TCpuStatus(EMU_STEP_STOP) : TCpuStatus(CPU_DONE);
}

TCpuStatus Api_GetFileInformationByHandle(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuFileObject* file = nullptr;
  const NTSTATUS st = ApiLookupFile(cpu, arguments[0], 0, &file);
  if (st != 0) return ApiFailWin32(cpu, std::uint32_t(st), 0);
  const TEmuVfsNode* node = file->Node;
  // Fields not stored below stay zero, among them the volume serial number at offset 28.
  std::uint8_t r[52] = {};
  // The pending-delete mark is the machine's own bit and is hidden from the guest.
  StoreLe(r, node->Attributes & ~EMU_FILE_ATTRIBUTE_PENDING_DELETE, 4);
  StoreLe(r + 4, node->CreationTime, 8);
  StoreLe(r + 12, node->LastAccessTime, 8);
  StoreLe(r + 20, node->LastWriteTime, 8);
  // The record holds high halves before low ones, so the size cannot be stored as one 8-byte
  // value: 0x100000005 becomes 1 at offset 32 and 5 at offset 36.
  StoreLe(r + 32, node->Size >> 32, 4);
  StoreLe(r + 36, node->Size, 4);
  // The link count is reported as 1 for every file.
  StoreLe(r + 40, 1, 4);
  StoreLe(r + 44, node->UniqueId >> 32, 4);
  StoreLe(r + 48, node->UniqueId, 4);
  const TCpuStatus w = EmuWriteGuestMemory(cpu, ApiPointerArgument(cpu, arguments[1]), sizeof r, r);
  // A failed write is noted in LastStatus, but the call still answers success.
  if (w != CPU_DONE) cpu->LastStatus = w;
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_GetFileType(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint64_t handle = ApiStandardHandle(cpu, arguments[0]);
  // Answered by value alone, without a look at the handle table or at whether the process has a
  // console.
  if (ApiIsConsoleHandle(handle)) return ApiAnswer(cpu, kFileTypeChar);
  TEmuFileObject* file = nullptr;
  // Any lookup failure, including a handle of another object type, is reported as an invalid
  // handle with type 0.
  if (ApiLookupFile(cpu, handle, 0, &file) != 0)
    return ApiFailWin32(cpu, std::uint32_t(STATUS_INVALID_HANDLE), 0);
  return ApiAnswer(cpu, kFileTypeDisk);
}

// Transfer completes each request before it returns, so nothing is pending to cancel and only the
// handle is checked.
TCpuStatus Api_CancelIo(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuFileObject* file = nullptr;
  const NTSTATUS st = ApiLookupFile(cpu, arguments[0], 0, &file);
  if (st != 0) return ApiFailWin32(cpu, std::uint32_t(st), 0);
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_GetOverlappedResult(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint64_t overlapped = ApiPointerArgument(cpu, arguments[1]);
  TEmuFileObject* file = nullptr;
  // Answers failure without setting the last error. The wait argument (arguments[3]) is not read,
  // as there is never anything to wait for.
  if (!overlapped || ApiLookupFile(cpu, arguments[0], 0, &file) != 0) return ApiAnswer(cpu, 0);
  // Requests complete at once: Internal holds the status, InternalHigh the
  // bytes moved.
  const unsigned width = ApiCallerProcess(cpu)->Is64Bit ? 8 : 4;
  std::uint8_t b[16];
  // Reads back the two fields that CompleteOverlapped stored, with the same width.
  const TCpuStatus fault = EmuReadGuestMemory(cpu, overlapped, 2 * width, b);
  if (fault != CPU_DONE) return fault;
  const auto status = NTSTATUS(std::uint32_t(LoadLe(b, 4)));
  // The count is stored before the status is judged, so a failed request reports its bytes too.
  PutResult(cpu, ApiPointerArgument(cpu, arguments[2]), LoadLe(b + width, 4), 4);
  // An overlapped read at the end of the file stored STATUS_END_OF_FILE, so it fails here again,
  // whereas the synchronous read is answered as a success of 0 bytes.
  if (status < 0) return ApiFailWin32(cpu, std::uint32_t(status), 0);
  return ApiAnswer(cpu, 1);
}
