// Handlers of the console, the standard handles and pipes. The machine has
// no console device: AllocConsole and FreeConsole switch the process's
// console flag and fill the console fields of its process parameters, the
// standard-handle calls read and write those fields, console reads and
// writes are answered without data (output is counted and dropped, input
// never comes and stops the run), and pipes are faked with two fixed values
// that name no object.
#include <cstdint>
#include <cstring>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/handlers/handlers_file.h"
#include "platform/win_constants.h"
#include "machine/memory/guest_blocks.h"
#include "machine/memory/guest_memory.h"
#include "machine/processes/process.h"
#include "platform/le_bytes.h"

namespace {

// The console handle values the process parameters get.
constexpr std::uint64_t kConsoleHandle64 = 0x1E40004;
constexpr std::uint64_t kConsoleHandle32 = 0x380002;
// The standard-handle numbers of GetStdHandle and SetStdHandle.
constexpr std::uint32_t kStdInput = 0xFFFFFFF6u;
constexpr std::uint32_t kStdOutput = 0xFFFFFFF5u;
constexpr std::uint32_t kStdError = 0xFFFFFFF4u;
// The fixed handles of a faked pipe.
constexpr std::uint64_t kPipeRead = 1;
constexpr std::uint64_t kPipeWrite = 2;
// Console code pages: the OEM page of the emulated system, and the range a
// change accepts.
constexpr std::uint32_t kOemCodePage = 437;
constexpr std::uint32_t kLowestCodePage = 37;
constexpr std::uint32_t kHighestCodePage = 65001;
// The modes a console handle reports: processed, line and echo input;
// processed output that wraps at the end of a line.
constexpr std::uint32_t kInputMode = 0x7;
constexpr std::uint32_t kOutputMode = 0x3;
constexpr std::uint32_t kFileReadData = 0x1;

// The console fields of the process parameters, each of the pointer width:
// ConsoleHandle, ConsoleFlags, StandardInput, StandardOutput, StandardError.
enum : unsigned { kConsoleHandle, kConsoleFlags, kInput, kOutput, kError, kFieldCount };

std::uint64_t FieldAddress(TCpuContext* cpu, unsigned field) {
  const TEmuProcess* process = ApiCallerProcess(cpu);
  const TEmuBlockLayout& l = EmuBlockLayout[process->Is64Bit ? 1 : 0];
  return process->ProcessParameters + l.ParamsConsoleHandle + std::uint64_t(field) * l.PointerSize;
}

TCpuStatus ReadField(TCpuContext* cpu, unsigned field, std::uint64_t* value) {
  std::uint8_t b[8] = {};
  const unsigned width = ApiCallerProcess(cpu)->Is64Bit ? 8 : 4;
  const TCpuStatus st = cpu->ReadData(cpu, FieldAddress(cpu, field), width, b);
  *value = st == CPU_DONE ? LoadLe(b, width) : 0;
  return ApiGuestFault(cpu, st);
}

TCpuStatus WriteField(TCpuContext* cpu, unsigned field, std::uint64_t value) {
  return ApiWriteGuestValue(cpu, FieldAddress(cpu, field), value,
                            ApiCallerProcess(cpu)->Is64Bit ? 8 : 4);
}

// The standard-handle field a number names, or kFieldCount.
unsigned StandardField(std::uint64_t number) {
  switch (std::uint32_t(number)) {
    case kStdInput: return kInput;
    case kStdOutput: return kOutput;
    case kStdError: return kError;
    default: return kFieldCount;
  }
}

bool HasConsole(TCpuContext* cpu) { return ApiCallerProcess(cpu)->ConsoleProcess != 0; }

// The console title from a guest string (the W form narrowed), at most 259
// characters; false when it cannot be read.
bool ReadTitle(TCpuContext* cpu, std::uint64_t address, std::uint8_t mode) {
  char title[sizeof TEmuProcess::ConsoleTitle];
  if (!address || ApiReadNarrowString(cpu, mode, address, title, sizeof title) != CPU_DONE) return false;
  std::memcpy(ApiCallerProcess(cpu)->ConsoleTitle, title, sizeof title);
  return true;
}

TCpuStatus SetConsoleTitle(TCpuContext* cpu, const std::uint64_t* arguments, std::uint8_t mode) {
  if (!ReadTitle(cpu, ApiPointerArgument(cpu, arguments[0]), mode))
    return ApiFailWin32Error(cpu, API_ERROR_INVALID_ACCESS, 0);
  if (!HasConsole(cpu)) return ApiFailWin32Error(cpu, API_ERROR_INVALID_HANDLE, 0);
  return ApiAnswer(cpu, 1);
}

// A console handle of the caller's console: input (3) or an output handle
// (7, 11), the value as the guest passed it.
bool ConsoleHandleOf(TCpuContext* cpu, std::uint64_t argument, bool* input) {
  const std::uint64_t value = ApiPointerArgument(cpu, argument);
  *input = value == API_CONSOLE_INPUT;
  return HasConsole(cpu) && ApiIsConsoleHandle(value);
}

}  // namespace

TCpuStatus Api_AllocConsole(TCpuContext* cpu, std::uint64_t*) {
  std::uint64_t fields[kFieldCount] = {};
  for (unsigned i = 0; i < kFieldCount; ++i)
    if (TCpuStatus st = ReadField(cpu, i, &fields[i]); st != CPU_DONE) return st;
  if (fields[kConsoleHandle]) return ApiFailWin32Error(cpu, API_ERROR_ACCESS_DENIED, 0);
  TEmuProcess* process = ApiCallerProcess(cpu);
  const std::uint64_t values[kFieldCount] = {process->Is64Bit ? kConsoleHandle64 : kConsoleHandle32, 0,
                                             API_CONSOLE_INPUT, API_CONSOLE_OUTPUT, API_CONSOLE_ERROR};
  for (unsigned i = 0; i < kFieldCount; ++i)
    if (TCpuStatus st = WriteField(cpu, i, values[i]); st != CPU_DONE) return st;
  process->ConsoleProcess = 1;
  const char* path = process->ImagePath ? process->ImagePath : "";
  const std::size_t n = strnlen(path, sizeof process->ConsoleTitle - 1);
  std::memcpy(process->ConsoleTitle, path, n);
  process->ConsoleTitle[n] = 0;
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_FreeConsole(TCpuContext* cpu, std::uint64_t*) {
  std::uint64_t console = 0;
  if (TCpuStatus st = ReadField(cpu, kConsoleHandle, &console); st != CPU_DONE) return st;
  if (!console) return ApiFailWin32Error(cpu, API_ERROR_INVALID_PARAMETER, 0);
  if (TCpuStatus st = WriteField(cpu, kConsoleHandle, 0); st != CPU_DONE) return st;
  ApiCallerProcess(cpu)->ConsoleProcess = 0;
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_SetConsoleTitleA(TCpuContext* cpu, std::uint64_t* arguments) {
  return SetConsoleTitle(cpu, arguments, EMU_STR_NARROW);
}
TCpuStatus Api_SetConsoleTitleW(TCpuContext* cpu, std::uint64_t* arguments) {
  return SetConsoleTitle(cpu, arguments, EMU_STR_WIDE_TO_NARROW);
}

// SetConsoleCP and SetConsoleOutputCP: the code page is checked, not kept.
TCpuStatus Api_SetConsoleCP(TCpuContext* cpu, std::uint64_t* arguments) {
  std::uint64_t console = 0;
  if (TCpuStatus st = ReadField(cpu, kConsoleHandle, &console); st != CPU_DONE) return st;
  if (!console) return ApiFailWin32(cpu, std::uint32_t(STATUS_INVALID_HANDLE), 0);
  const auto page = std::uint32_t(arguments[0]);
  if (page < kLowestCodePage || page > kHighestCodePage)
    return ApiFailWin32(cpu, std::uint32_t(STATUS_INVALID_PARAMETER), 0);
  return ApiAnswer(cpu, 1);
}

// GetConsoleCP and GetConsoleOutputCP: the OEM code page while there is a
// console.
TCpuStatus Api_GetConsoleCP(TCpuContext* cpu, std::uint64_t*) {
  return ApiAnswer(cpu, HasConsole(cpu) ? kOemCodePage : 0);
}

TCpuStatus Api_GetStdHandle(TCpuContext* cpu, std::uint64_t* arguments) {
  const unsigned field = StandardField(arguments[0]);
  if (field == kFieldCount) return ApiFailWin32(cpu, std::uint32_t(STATUS_INVALID_HANDLE), ~0ULL);
  std::uint64_t handle = 0;
  if (TCpuStatus st = ReadField(cpu, field, &handle); st != CPU_DONE) return st;
  return ApiAnswer(cpu, handle);
}

TCpuStatus Api_SetStdHandle(TCpuContext* cpu, std::uint64_t* arguments) {
  const unsigned field = StandardField(arguments[0]);
  if (field == kFieldCount) return ApiFailWin32(cpu, std::uint32_t(STATUS_INVALID_HANDLE), 0);
  if (TCpuStatus st = WriteField(cpu, field, ApiPointerArgument(cpu, arguments[1])); st != CPU_DONE)
    return st;
  return ApiAnswer(cpu, 1);
}

// ReadConsoleA and ReadConsoleW: no key ever comes, so a read that asks for
// characters waits for input (the run stops).
TCpuStatus Api_ReadConsoleA(TCpuContext* cpu, std::uint64_t* arguments) {
  bool input = false;
  if (!ConsoleHandleOf(cpu, arguments[0], &input) || !input) return ApiAnswer(cpu, 0);
  if (std::uint32_t(arguments[2])) return API_RESULT_INPUT_WAIT;
  if (const std::uint64_t read = ApiPointerArgument(cpu, arguments[3])) ApiWriteGuestValue(cpu, read, 0, 4);
  return ApiAnswer(cpu, 1);
}

// WriteConsoleA and WriteConsoleW: every character counts as written and
// the text is dropped.
TCpuStatus Api_WriteConsoleA(TCpuContext* cpu, std::uint64_t* arguments) {
  bool input = false;
  if (!ConsoleHandleOf(cpu, arguments[0], &input) || input) return ApiAnswer(cpu, 0);
  if (const std::uint64_t written = ApiPointerArgument(cpu, arguments[3]))
    ApiWriteGuestValue(cpu, written, std::uint32_t(arguments[2]), 4);
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_GetConsoleMode(TCpuContext* cpu, std::uint64_t* arguments) {
  bool input = false;
  if (!ConsoleHandleOf(cpu, arguments[0], &input)) return ApiFailWin32Error(cpu, API_ERROR_INVALID_HANDLE, 0);
  if (TCpuStatus st = ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, arguments[1]),
                                         input ? kInputMode : kOutputMode, 4);
      st != CPU_DONE)
    return st;
  return ApiAnswer(cpu, 1);
}

// The mode is accepted for a console handle and not kept.
TCpuStatus Api_SetConsoleMode(TCpuContext* cpu, std::uint64_t* arguments) {
  bool input = false;
  if (!ConsoleHandleOf(cpu, arguments[0], &input)) return ApiFailWin32Error(cpu, API_ERROR_INVALID_HANDLE, 0);
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_CreatePipe(TCpuContext* cpu, std::uint64_t* arguments) {
  const unsigned width = cpu->StackSize;
  ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, arguments[0]), kPipeRead, width);
  ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, arguments[1]), kPipeWrite, width);
  return ApiAnswer(cpu, 1);
}

// No handle names a pipe: a file is the wrong kind of device, anything else
// no handle at all.
TCpuStatus Api_PeekNamedPipe(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuFileObject* file = nullptr;
  const NTSTATUS st = ApiLookupFile(cpu, arguments[0], 0, &file) == 0 ? STATUS_INVALID_DEVICE_REQUEST
                                                                     : STATUS_INVALID_HANDLE;
  return ApiFailWin32(cpu, std::uint32_t(st), 0);
}

TCpuStatus Api_ConnectNamedPipe(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuFileObject* file = nullptr;
  const NTSTATUS st = ApiLookupFile(cpu, arguments[0], kFileReadData, &file);
  if (st != 0) return ApiFailWin32(cpu, std::uint32_t(st), 0);
  return ApiAnswer(cpu, 1);
}
