// Handlers of the kernel32 exports that walk folders (FindFirstFile,
// FindFirstFileEx, FindNextFile, FindClose) and copy, move, rename and
// delete files in the machine's file system. The machine applies the file
// system's rules (sharing, read-only files, open handles, volume limits);
// copy, move and delete leave their names in the API trace.
#include <cstdint>
#include <cstring>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/api_trace_codes.h"
#include "api/handlers/handlers_path.h"
#include "api/handlers/handlers_sync.h"
#include "platform/win_constants.h"
#include "machine/run/api_trace.h"
#include "machine/files/file_object.h"
#include "machine/memory/guest_memory.h"
#include "machine/objects/handle_table.h"
#include "machine/processes/process.h"
#include "machine/files/vfs.h"

namespace {

constexpr std::uint32_t kNameBytes = EMU_MAX_PATH;
constexpr std::uint64_t kInvalidHandleValue = ~0ULL;
constexpr std::uint32_t kMoveFileDelayUntilReboot = 0x4;
// WIN32_FIND_DATA: the file name at 44 (MAX_PATH characters), then the
// alternate name (14 characters).
constexpr std::uint32_t kFindDataNameOffset = 44;
constexpr std::uint32_t kFindDataSizeA = kFindDataNameOffset + EMU_MAX_PATH + 14;
constexpr std::uint32_t kFindDataSizeW = kFindDataNameOffset + 2 * (EMU_MAX_PATH + 14);

// The trace entries of a copy or move: the code, then both names' hashes.
void TraceTwoNames(TCpuContext* cpu, std::uint16_t code, const char* source, const char* target) {
  ApiTraceNamedCall(cpu, code, source);
  const TEmuProcess* p = ApiCallerProcess(cpu);
  if (p && p->Machine && (p->Machine->TraceFlags & EMU_TRACE_API)) EmuTraceApiString(cpu, target);
}

// WIN32_FIND_DATA of one entry, written whole: 318 bytes for the A form,
// 592 for the W form, every byte not set here zero.
TCpuStatus ApiWriteFindData(TCpuContext* cpu, const TEmuFileInfo& info, std::uint64_t address,
                            std::uint8_t mode) {
  std::uint8_t record[kFindDataSizeW] = {};
  const bool wide = mode != EMU_STR_NARROW;
  // The head is WIN32_FILE_ATTRIBUTE_DATA, then two reserved words.
  ApiPutFileAttributeData(record, info);
  // Names are at most 255 characters, so the terminator always fits.
  const std::uint32_t length = info.NameLength < EMU_MAX_PATH - 1 ? info.NameLength : EMU_MAX_PATH - 1;
  for (std::uint32_t i = 0; i < length; ++i)
    record[kFindDataNameOffset + (wide ? 2 * i : i)] = std::uint8_t(info.Name[i]);
  const TCpuStatus st =
      EmuWriteGuestMemory(cpu, address, wide ? kFindDataSizeW : kFindDataSizeA, record);
  if (st != CPU_DONE) cpu->LastStatus = st;
  return st;
}

TCpuStatus ApiFindFirstFile(TCpuContext* cpu, std::uint64_t nameAddress, std::uint64_t data,
                            std::uint8_t mode) {
  nameAddress = ApiPointerArgument(cpu, nameAddress);
  data = ApiPointerArgument(cpu, data);
  if (!nameAddress) return ApiFailWin32Error(cpu, API_ERROR_PATH_NOT_FOUND, kInvalidHandleValue);
  if (!data) {
    // The guest takes an access violation at address 0, as it would when
    // the record was written there.
    cpu->Cr[2] = 0;
    cpu->ErrorCode = 3;
    cpu->LastStatus = CPU_FAULT_PF;
    return CPU_FAULT_PF;
  }
  char name[kNameBytes];
  if (TCpuStatus st = ApiReadNarrowString(cpu, mode, nameAddress, name, sizeof name); st != CPU_DONE)
    return st;
  TEmuProcess* process = ApiCallerProcess(cpu);
  TEmuFileInfo info{};
  TEmuHandle handle = 0;
  const NTSTATUS status = EmuFindFirstFile(process, name, &info, &handle);
  if (status < 0) return ApiFailWin32OrOutOfMemory(cpu, status, kInvalidHandleValue);
  if (TCpuStatus st = ApiWriteFindData(cpu, info, data, mode); st != CPU_DONE) {
    // The search the guest never learns of is not left counting against
    // its handles.
    EmuCloseHandle(process, handle);
    return st;
  }
  return ApiAnswerValue(cpu, handle);
}

TCpuStatus ApiFindFirstFileEx(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  // Only the standard information level with a plain name match.
  if (std::uint32_t(a[1]) != 0 || std::uint32_t(a[3]) != 0 || ApiPointerArgument(cpu, a[4]) != 0 ||
      std::uint32_t(a[5]) != 0)
    return ApiFailWin32Error(cpu, API_ERROR_INVALID_PARAMETER, kInvalidHandleValue);
  return ApiFindFirstFile(cpu, a[0], a[2], mode);
}

TCpuStatus ApiFindNextFile(TCpuContext* cpu, std::uint64_t handle, std::uint64_t data,
                           std::uint8_t mode) {
  TEmuObjectHeader* object = nullptr;
  const NTSTATUS status =
      EmuLookupHandle(ApiCallerProcess(cpu), TEmuHandle(handle), EMU_OBJ_FIND_FILE, 0, &object);
  if (status < 0) return ApiFailWin32OrOutOfMemory(cpu, status);
  auto* find = reinterpret_cast<TEmuFindFile*>(object);
  TEmuFindEntry* next = find->NextToReport;
  TEmuFileInfo info{};
  if (!EmuNextFindEntry(find, &info)) return ApiFailWin32OrOutOfMemory(cpu, STATUS_NO_MORE_FILES);
  if (TCpuStatus st = ApiWriteFindData(cpu, info, ApiPointerArgument(cpu, data), mode); st != CPU_DONE) {
    find->NextToReport = next;  // the entry is still to be reported
    return st;
  }
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus ApiCopyFile(TCpuContext* cpu, const std::uint64_t* a, std::uint32_t failIfExists,
                       std::uint8_t mode) {
  const std::uint64_t sourceAddress = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t targetAddress = ApiPointerArgument(cpu, a[1]);
  if (!sourceAddress || !targetAddress) return ApiFailWin32Error(cpu, API_ERROR_PATH_NOT_FOUND);
  char source[kNameBytes], target[kNameBytes];
  if (TCpuStatus st = ApiReadNarrowString(cpu, mode, sourceAddress, source, sizeof source); st != CPU_DONE)
    return st;
  if (TCpuStatus st = ApiReadNarrowString(cpu, mode, targetAddress, target, sizeof target); st != CPU_DONE)
    return st;
  TraceTwoNames(cpu, API_TRACE_COPY_FILE, source, target);
  const NTSTATUS status = EmuCopyFile(ApiCallerProcess(cpu), source, target, failIfExists);
  if (status < 0) return ApiFailWin32OrOutOfMemory(cpu, status);
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus ApiMoveFile(TCpuContext* cpu, std::uint64_t sourceAddress, std::uint64_t targetAddress,
                       std::uint32_t flags, std::uint8_t mode) {
  sourceAddress = ApiPointerArgument(cpu, sourceAddress);
  targetAddress = ApiPointerArgument(cpu, targetAddress);
  if (!sourceAddress) return ApiFailWin32Error(cpu, API_ERROR_PATH_NOT_FOUND);
  char source[kNameBytes], target[kNameBytes] = {};
  if (TCpuStatus st = ApiReadNarrowString(cpu, mode, sourceAddress, source, sizeof source); st != CPU_DONE)
    return st;
  // A missing target is an empty name, which never names a file.
  if (targetAddress)
    if (TCpuStatus st = ApiReadNarrowString(cpu, mode, targetAddress, target, sizeof target); st != CPU_DONE)
      return st;
  TraceTwoNames(cpu, API_TRACE_MOVE_FILE, source, target);
  // Nothing happens now to a move left for the next start.
  if (flags & kMoveFileDelayUntilReboot) return ApiAnswerValue(cpu, 1);
  const NTSTATUS status = EmuMoveFile(ApiCallerProcess(cpu), source, target, flags);
  if (status < 0) return ApiFailWin32OrOutOfMemory(cpu, status);
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus ApiDeleteFile(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  const std::uint64_t nameAddress = ApiPointerArgument(cpu, a[0]);
  if (!nameAddress) return ApiFailWin32Error(cpu, API_ERROR_PATH_NOT_FOUND);
  char name[kNameBytes];
  if (TCpuStatus st = ApiReadNarrowString(cpu, mode, nameAddress, name, sizeof name); st != CPU_DONE)
    return st;
  ApiTraceNamedCall(cpu, API_TRACE_DELETE_FILE, name);
  const NTSTATUS status = EmuDeleteFile(ApiCallerProcess(cpu), name);
  if (status < 0) return ApiFailWin32OrOutOfMemory(cpu, status);
  return ApiAnswerValue(cpu, 1);
}

}  // namespace

TCpuStatus Api_FindFirstFileA(TCpuContext* cpu, std::uint64_t* a) { return ApiFindFirstFile(cpu, a[0], a[1], EMU_STR_NARROW); }
TCpuStatus Api_FindFirstFileW(TCpuContext* cpu, std::uint64_t* a) { return ApiFindFirstFile(cpu, a[0], a[1], EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_FindFirstFileExA(TCpuContext* cpu, std::uint64_t* a) { return ApiFindFirstFileEx(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_FindFirstFileExW(TCpuContext* cpu, std::uint64_t* a) { return ApiFindFirstFileEx(cpu, a, EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_FindNextFileA(TCpuContext* cpu, std::uint64_t* a) { return ApiFindNextFile(cpu, a[0], a[1], EMU_STR_NARROW); }
TCpuStatus Api_FindNextFileW(TCpuContext* cpu, std::uint64_t* a) { return ApiFindNextFile(cpu, a[0], a[1], EMU_STR_WIDE_TO_NARROW); }
// Closes a handle of any kind, as CloseHandle does.
TCpuStatus Api_FindClose(TCpuContext* cpu, std::uint64_t* a) { return Api_CloseHandle(cpu, a); }
TCpuStatus Api_CopyFileA(TCpuContext* cpu, std::uint64_t* a) { return ApiCopyFile(cpu, a, std::uint32_t(a[2]) != 0, EMU_STR_NARROW); }
TCpuStatus Api_CopyFileW(TCpuContext* cpu, std::uint64_t* a) { return ApiCopyFile(cpu, a, std::uint32_t(a[2]) != 0, EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_CopyFileExA(TCpuContext* cpu, std::uint64_t* a) { return ApiCopyFile(cpu, a, std::uint32_t(a[5]), EMU_STR_NARROW); }
TCpuStatus Api_CopyFileExW(TCpuContext* cpu, std::uint64_t* a) { return ApiCopyFile(cpu, a, std::uint32_t(a[5]), EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_MoveFileA(TCpuContext* cpu, std::uint64_t* a) { return ApiMoveFile(cpu, a[0], a[1], 0, EMU_STR_NARROW); }
TCpuStatus Api_MoveFileW(TCpuContext* cpu, std::uint64_t* a) { return ApiMoveFile(cpu, a[0], a[1], 0, EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_MoveFileExA(TCpuContext* cpu, std::uint64_t* a) { return ApiMoveFile(cpu, a[0], a[1], std::uint32_t(a[2]), EMU_STR_NARROW); }
TCpuStatus Api_MoveFileExW(TCpuContext* cpu, std::uint64_t* a) { return ApiMoveFile(cpu, a[0], a[1], std::uint32_t(a[2]), EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_MoveFileWithProgressA(TCpuContext* cpu, std::uint64_t* a) { return ApiMoveFile(cpu, a[0], a[1], std::uint32_t(a[4]), EMU_STR_NARROW); }
TCpuStatus Api_MoveFileWithProgressW(TCpuContext* cpu, std::uint64_t* a) { return ApiMoveFile(cpu, a[0], a[1], std::uint32_t(a[4]), EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_DeleteFileA(TCpuContext* cpu, std::uint64_t* a) { return ApiDeleteFile(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_DeleteFileW(TCpuContext* cpu, std::uint64_t* a) { return ApiDeleteFile(cpu, a, EMU_STR_WIDE_TO_NARROW); }
