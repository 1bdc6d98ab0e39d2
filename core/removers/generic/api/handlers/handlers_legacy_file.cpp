// kernel32's old file interface: _lopen, _lcreat, _lread/_hread,
// _lwrite/_hwrite, _llseek, _lclose and OpenFile. They work on the same
// file handles as CreateFile and answer in the old way: a handle, a byte
// count or a position, or HFILE_ERROR (-1) with the last error set.
#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/api_trace_codes.h"
#include "api/handlers/handlers_file.h"
#include "api/handlers/handlers_sync.h"
#include "machine/files/file_object.h"
#include "machine/memory/guest_memory.h"
#include "machine/processes/process.h"

namespace {

constexpr std::uint32_t kHfileError = 0xFFFFFFFFu;
constexpr std::uint32_t kGenericRead = 0x80000000u;
constexpr std::uint32_t kGenericWrite = 0x40000000u;
constexpr std::uint32_t kShareAll = 3;

// OpenFile's style bits beyond the access and sharing.
constexpr std::uint32_t kOfDelete = 0x200;
constexpr std::uint32_t kOfCreate = 0x1000;
constexpr std::uint32_t kOfExist = 0x4000;
// The attribute bits _lcreat passes on.
constexpr std::uint32_t kCreatAttributes = 0x7FB7;

TCpuStatus Fail(TCpuContext* cpu, NTSTATUS status) {
  return ApiFailWin32(cpu, std::uint32_t(status), kHfileError);
}

// The access of _lopen's mode: read and write when bit 1 is set, write
// alone when only bit 0 is, else read.
std::uint32_t LopenAccess(std::uint32_t mode) {
  if (mode & 2) return kGenericRead | kGenericWrite;
  return (mode & 1) ? kGenericWrite : kGenericRead;
}
// The access of OpenFile's style: the three documented values, else none.
std::uint32_t OpenFileAccess(std::uint32_t style) {
  switch (style & 0xF) {
    case 0: return kGenericRead;
    case 1: return kGenericWrite;
    case 2: return kGenericRead | kGenericWrite;
    default: return 0;
  }
}
std::uint32_t ShareOf(std::uint32_t mode) {
  switch (mode & 0x70) {
    case 0x10: return 0;
    case 0x20: return 1;
    case 0x30: return 2;
    default: return kShareAll;
  }
}

// The 8-bit file name argument (an absent one is the empty name, which no
// path resolves).
TCpuStatus ReadFileName(TCpuContext* cpu, std::uint64_t address, char (&name)[API_NAME_LIMIT + 2]) {
  TCpuStatus fault = CPU_DONE;
  if (!ApiReadName(cpu, address, EMU_STR_NARROW, name, &fault)) name[0] = 0;
  return fault;
}

TCpuStatus Open(TCpuContext* cpu, const char* name, std::uint32_t access, std::uint32_t share,
                std::uint32_t disposition, std::uint32_t flags) {
  TEmuHandle handle = 0;
  const NTSTATUS st =
      EmuCreateFile(ApiCallerProcess(cpu), name, access, share, disposition, flags, &handle, nullptr);
  if (st < 0) return Fail(cpu, st);
  return ApiAnswer(cpu, handle);
}

}  // namespace

TCpuStatus Api__lopen(TCpuContext* cpu, std::uint64_t* arguments) {
  char name[API_NAME_LIMIT + 2];
  const TCpuStatus fault = ReadFileName(cpu, arguments[0], name);
  if (fault != CPU_DONE) return fault;
  ApiSetLastError(cpu, 0);
  const auto mode = std::uint32_t(arguments[1]);
  return Open(cpu, name, LopenAccess(mode), ShareOf(mode), EMU_OPEN_EXISTING, 0);
}

TCpuStatus Api__lcreat(TCpuContext* cpu, std::uint64_t* arguments) {
  char name[API_NAME_LIMIT + 2];
  const TCpuStatus fault = ReadFileName(cpu, arguments[0], name);
  if (fault != CPU_DONE) return fault;
  ApiSetLastError(cpu, 0);
  return Open(cpu, name, kGenericRead | kGenericWrite, kShareAll, EMU_CREATE_ALWAYS,
              std::uint32_t(arguments[1]) & kCreatAttributes);
}

TCpuStatus Api__hread(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto count = std::uint32_t(arguments[2]);
  if (ApiStandardHandle(cpu, arguments[0]) == API_CONSOLE_INPUT) return ApiAnswer(cpu, count);
  TEmuHandle handle = 0;
  std::uint32_t read = 0;
  const NTSTATUS st = ApiFileHandleValue(cpu, arguments[0], &handle)
                          ? EmuReadFile(cpu, handle, EMU_FILE_USE_POSITION, nullptr,
                                        ApiPointerArgument(cpu, arguments[1]), count, &read)
                          : STATUS_INVALID_HANDLE;
  // A read at or past the end reads nothing, as ReadFile's does.
  if (st == STATUS_END_OF_FILE) return ApiAnswer(cpu, 0);
  if (st < 0) return Fail(cpu, st);
  return ApiAnswer(cpu, read);
}

TCpuStatus Api__hwrite(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto count = std::uint32_t(arguments[2]);
  TEmuHandle handle = 0;
  const bool named = ApiFileHandleValue(cpu, arguments[0], &handle);
  if (count == 0) {
    // A write of nothing cuts the file at the handle's position.
    const NTSTATUS st = named ? EmuSetEndOfFile(ApiCallerProcess(cpu), handle) : STATUS_INVALID_HANDLE;
    if (st < 0) return Fail(cpu, st);
    return ApiAnswer(cpu, 0);
  }
  const std::uint64_t looked = ApiStandardHandle(cpu, arguments[0]);
  if (looked == API_CONSOLE_OUTPUT || looked == API_CONSOLE_ERROR) return ApiAnswer(cpu, count);
  std::uint32_t written = 0;
  const NTSTATUS st = named ? EmuWriteFile(cpu, handle, EMU_FILE_USE_POSITION, nullptr,
                                           ApiPointerArgument(cpu, arguments[1]), count, &written)
                            : STATUS_INVALID_HANDLE;
  if (st < 0) return Fail(cpu, st);
  return ApiAnswer(cpu, written);
}

TCpuStatus Api__llseek(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::int64_t distance = std::int32_t(std::uint32_t(arguments[1]));
  std::uint64_t position = 0;
  const NTSTATUS st = ApiSeekFile(cpu, arguments[0], distance, std::uint32_t(arguments[2]), &position);
  if (st == STATUS_INVALID_PARAMETER) return Fail(cpu, STATUS_UNSUCCESSFUL);
  if (st != 0) return Fail(cpu, st);
  if (std::uint32_t(position) == kHfileError) ApiSetLastError(cpu, 0);
  return ApiAnswer(cpu, std::uint32_t(position));
}

TCpuStatus Api__lclose(TCpuContext* cpu, std::uint64_t* arguments) {
  const TCpuStatus st = Api_CloseHandle(cpu, arguments);
  if (st != CPU_DONE) return st;
  return ApiAnswer(cpu, cpu->Gpr[CPU_RAX] ? 0 : kHfileError);
}

TCpuStatus Api_OpenFile(TCpuContext* cpu, std::uint64_t* arguments) {
  char name[API_NAME_LIMIT + 2];
  const TCpuStatus fault = ReadFileName(cpu, arguments[0], name);
  if (fault != CPU_DONE) return fault;
  ApiSetLastError(cpu, 0);
  const auto style = std::uint32_t(arguments[2]);
  ApiTraceNamedCall(cpu, API_TRACE_OPEN_FILE, name);
  ApiTraceValue(cpu, std::uint16_t(style));
  TEmuProcess* process = ApiCallerProcess(cpu);
  std::uint32_t access = OpenFileAccess(style);
  std::uint32_t disposition = EMU_OPEN_EXISTING;
  if (style & kOfCreate) {
    access |= kGenericWrite;
    disposition = EMU_CREATE_ALWAYS;
  }
  std::uint32_t result = kHfileError;
  NTSTATUS st = 0;
  if ((style & kOfDelete) && !(style & kOfCreate)) {
    // The file goes, or the call fails: no success without the delete.
    st = EmuDeleteFile(process, name);
    if (st >= 0) result = 1;
  } else {
    TEmuHandle handle = 0;
    st = EmuCreateFile(process, name, access, ShareOf(style), disposition, 0, &handle, nullptr);
    if (st >= 0) {
      result = handle;
      // A test for existence leaves nothing open.
      if (style & kOfExist) {
        EmuCloseHandle(process, handle);
        result = 1;
      }
    }
  }
  if (st < 0) ApiSetLastStatus(cpu, std::uint32_t(st));
  ApiTraceValue(cpu, std::uint16_t(result));
  return ApiAnswer(cpu, result);
}
