// Handlers of files opened through handles: the NT file calls (create,
// open, read, write, query and set information), kernel32's file handles
// (create, read, write, file pointer, sizes, times, information, type,
// overlapped results) and the old _l calls with OpenFile. They work on the
// machine's file objects through its file routines; what a guest writes
// stays in the machine's own content stores.
#pragma once

#include <cstdint>

#include "platform/win_constants.h"
#include "cpu/cpu_context.h"
#include "machine/objects/handle_table.h"

struct TEmuFileObject;

// The console handles of a process with a console (input, output, error).
inline constexpr std::uint64_t API_CONSOLE_INPUT = 3;
inline constexpr std::uint64_t API_CONSOLE_OUTPUT = 7;
inline constexpr std::uint64_t API_CONSOLE_ERROR = 11;
inline bool ApiIsConsoleHandle(std::uint64_t value) {
  return value == API_CONSOLE_INPUT || value == API_CONSOLE_OUTPUT || value == API_CONSOLE_ERROR;
}

// The standard-handle lookup: an argument equal to STD_INPUT_HANDLE,
// STD_OUTPUT_HANDLE or STD_ERROR_HANDLE (as 32-bit values, compared with
// the whole argument) becomes the handle the process parameters hold; any
// other value is answered as it came.
std::uint64_t ApiStandardHandle(TCpuContext* cpu, std::uint64_t handle);

// A handle argument as a value of the caller's handle table; false when the
// guest's value cannot name a table entry (a 64-bit guest's value above 32
// bits, a pseudo handle).
bool ApiFileHandleValue(const TCpuContext* cpu, std::uint64_t argument, TEmuHandle* handle);

// The file object a handle argument names, with every bit of `access`:
// STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH, STATUS_ACCESS_DENIED.
NTSTATUS ApiLookupFile(TCpuContext* cpu, std::uint64_t handle, std::uint32_t access,
                       TEmuFileObject** file);

// A guest's signed byte offset of a read or write as the machine's offset:
// -2 (FILE_USE_FILE_POINTER_POSITION) is the handle's position; -1 is the
// end of the file for a write (FILE_WRITE_TO_END_OF_FILE) and the position
// for a read. Any other negative offset is refused (false).
bool ApiFileOffset(std::int64_t offset, bool write, std::uint64_t* machineOffset);

// Moves the position of the file a handle names to `distance` from the
// start (method 0 and any method above 2), from the position (1) or from
// the end (2). A handle that names no file gives its lookup status; a
// position that would be negative (or overflow) STATUS_INVALID_PARAMETER,
// leaving the position as it was.
NTSTATUS ApiSeekFile(TCpuContext* cpu, std::uint64_t handle, std::int64_t distance,
                     std::uint32_t method, std::uint64_t* position);

// Writes an IO_STATUS_BLOCK in the calling process's layout (64-bit: the
// status sign-extended and the information as 64-bit values; 32-bit: two
// 32-bit values). A fault while writing is ignored.
void ApiWriteIoStatusBlock(TCpuContext* cpu, std::uint64_t address, NTSTATUS status,
                           std::uint64_t information);

// NT file calls (handlers_nt_file.cpp).
TCpuStatus Api_NtCreateFile(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtOpenFile(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtReadFile(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtWriteFile(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtQueryInformationFile(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtSetInformationFile(TCpuContext* cpu, std::uint64_t* arguments);

// kernel32 file handles (handlers_file.cpp).
TCpuStatus ApiCreateFile(TCpuContext* cpu, std::uint64_t* arguments, std::uint8_t mode);
TCpuStatus Api_CreateFileA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateFileW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_ReadFile(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_WriteFile(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_SetFilePointer(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_SetFilePointerEx(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_SetEndOfFile(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetFileSize(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetFileSizeEx(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetFileTime(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_SetFileTime(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetFileInformationByHandle(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetFileType(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CancelIo(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetOverlappedResult(TCpuContext* cpu, std::uint64_t* arguments);

// The old file calls (handlers_legacy_file.cpp).
TCpuStatus Api__lopen(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__lcreat(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__hread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__hwrite(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__llseek(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__lclose(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_OpenFile(TCpuContext* cpu, std::uint64_t* arguments);
