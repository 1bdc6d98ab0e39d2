// Process and thread information and priorities: the information classes
// programs ask to find debuggers and emulators (debug port, debug object,
// debug flags, basic information, start address, "am I the last thread"),
// answered from the machine's records as an undebugged Windows XP process
// shows them, the settings that matter to the machine (priorities, error
// mode, start address), and the kernel32 priority calls.
#include <cstdint>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_status.h"
#include "api/handlers/handlers_process.h"
#include "api/handlers/handlers_thread.h"
#include "platform/win_constants.h"
#include "machine/objects/handle_table.h"
#include "machine/machine.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "machine/processes/thread.h"
#include "platform/le_bytes.h"

namespace {

constexpr std::uint32_t kIncreaseBasePriorityPrivilege = 14;
constexpr std::uint8_t kPrivilegeEnabled = 2;
constexpr std::uint32_t kLastProcessClass = 37;
constexpr std::uint32_t kLastThreadClass = 18;
constexpr std::uint8_t kRealtimeClass = 4;

// Win32 priority-class flags and the native classes, in the order the
// flags are tested (the first present wins).
struct TPriorityRow {
  std::uint32_t Flag;
  std::uint8_t Class;
};
constexpr TPriorityRow kPriorityRows[] = {
    {0x40, 1}, {0x4000, 5}, {0x20, 2}, {0x8000, 6}, {0x80, 3}, {0x100, 4},
};

std::int8_t Signed(std::uint8_t v) { return static_cast<std::int8_t>(v); }

unsigned PointerSize(const TCpuContext* cpu) { return cpu->StackSize == 8 ? 8 : 4; }

// An answer record of up to 48 bytes, filled field by field.
struct TAnswer {
  std::uint8_t Bytes[48] = {};
  std::uint32_t Length = 0;  // the required length (0: nothing is written)
  void Put(unsigned at, std::uint64_t value, unsigned width) { StoreLe(Bytes + at, value, width); }
};

// The end of a query: the length check, then ReturnLength, then the record;
// a failed write turns the answer into STATUS_ACCESS_VIOLATION and skips
// what follows. On failure nothing is written.
TCpuStatus FinishQuery(TCpuContext* cpu, NTSTATUS status, const TAnswer& answer,
                       std::uint64_t buffer, std::uint32_t length, std::uint64_t returnLength) {
  if (status == 0 && answer.Length && length != answer.Length) status = STATUS_INFO_LENGTH_MISMATCH;
  if (status == 0 && returnLength &&
      ApiWriteGuestValue(cpu, returnLength, answer.Length, 4) != CPU_DONE)
    status = STATUS_ACCESS_VIOLATION;
  if (status == 0 && answer.Length &&
      cpu->WriteData(cpu, buffer, answer.Length, answer.Bytes) != CPU_DONE)
    status = STATUS_ACCESS_VIOLATION;
  return ApiAnswerStatus(cpu, std::uint32_t(status));
}

// The value of a set call: exactly `width` bytes (`length` must say so).
NTSTATUS ReadSetting(TCpuContext* cpu, std::uint64_t buffer, std::uint32_t length,
                     unsigned width, std::uint64_t* value) {
  if (length != width) return STATUS_INFO_LENGTH_MISMATCH;
  std::uint8_t b[8] = {};
  if (cpu->ReadData(cpu, buffer, width, b) != CPU_DONE) return STATUS_ACCESS_VIOLATION;
  *value = LoadLe(b, width);
  return 0;
}

std::uint8_t ClassOfFlags(std::uint32_t flags) {
  for (const TPriorityRow& row : kPriorityRows)
    if (flags & row.Flag) return row.Class;
  return 0;
}

std::uint32_t FlagOfClass(std::uint8_t priorityClass) {
  for (const TPriorityRow& row : kPriorityRows)
    if (row.Class == priorityClass) return row.Flag;
  return 0;
}

void SetClass(TEmuProcess* process, std::uint8_t priorityClass) {
  process->PriorityClass = priorityClass;
  const std::uint8_t base = EmuGetBasePriority(priorityClass);
  if (base != process->BasePriority) ApiSetProcessBasePriority(process, base);
}

std::uint32_t LiveThreads(TEmuProcess* process) {
  std::uint32_t n = 0;
  for (TEmuListEntry* l = process->Threads.Next; l != &process->Threads; l = l->Next) {
    auto* t = reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(l) -
                                            offsetof(TEmuThread, ProcessLinks));
    if (t->State < EMU_THREAD_ENDED && !(t->Object && t->Object->State)) ++n;
  }
  return n;
}

}  // namespace

void ApiSetProcessBasePriority(TEmuProcess* process, std::uint8_t basePriority) {
  process->BasePriority = basePriority;
  for (TEmuListEntry* l = process->Threads.Next; l != &process->Threads; l = l->Next) {
    auto* t = reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(l) -
                                            offsetof(TEmuThread, ProcessLinks));
    int priority = int(Signed(basePriority)) + Signed(t->PriorityIncrement);
    if (priority < 0) priority = 1;
    if (priority > 31) priority = 31;
    t->Priority = std::uint8_t(priority);
  }
}

void ApiUpdateThreadPriority(TEmuThread* thread) {
  int priority = int(Signed(thread->Process->BasePriority)) + Signed(thread->PriorityIncrement);
  if (priority <= 0) priority = 1;
  if (priority > 31) priority = 31;
  thread->Priority = std::uint8_t(priority);
}

// ---------------------------------------------------------------------------
TCpuStatus Api_NtQueryInformationProcess(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint64_t handle = ApiHandleArgument(cpu, arguments[0]);
  const auto infoClass = std::uint32_t(arguments[1]);
  const std::uint64_t buffer = ApiPointerArgument(cpu, arguments[2]);
  const auto length = std::uint32_t(arguments[3]);
  const std::uint64_t returnLength = ApiPointerArgument(cpu, arguments[4]);
  if (infoClass > kLastProcessClass) return ApiAnswerStatus(cpu, std::uint32_t(STATUS_INVALID_INFO_CLASS));
  TEmuProcess* process = nullptr;
  NTSTATUS status = ApiResolveProcess(cpu, handle, API_PROCESS_QUERY_INFORMATION, &process);
  if (status != 0) return ApiAnswerStatus(cpu, std::uint32_t(status));
  const unsigned p = PointerSize(cpu);
  TAnswer answer;
  switch (infoClass) {
    case 0: {  // ProcessBasicInformation
      std::uint64_t peb = process->PebAddress;
      if (handle != ~0ULL) {
        const TEmuHandleEntry* entry = EmuGetHandleEntry(ApiCallerProcess(cpu), TEmuHandle(handle));
        if (entry && entry->ClientId == EMU_SYSTEM_PROCESS_ID) peb = 0;
      }
      answer.Length = 6 * p;
      answer.Put(0, std::uint64_t(std::int64_t(std::int32_t(process->ExitStatus))), p);
      answer.Put(p, peb, p);
      answer.Put(2 * p, process->AffinityMask, p);
      answer.Put(3 * p, process->BasePriority, p);
      answer.Put(4 * p, process->ProcessId, p);
      answer.Put(5 * p, process->ParentProcessId, p);
      break;
    }
    case 5:  // ProcessBasePriority: set only
      status = STATUS_INVALID_INFO_CLASS;
      break;
    case 7:  // ProcessDebugPort
      answer.Length = p;
      answer.Put(0, process->DebugPort ? ~0ULL : 0, p);
      break;
    case 12:  // ProcessDefaultHardErrorMode
      answer.Length = 4;
      answer.Put(0, process->HardErrorMode, 4);
      break;
    case 18:  // ProcessPriorityClass: {foreground, class}
      answer.Length = 2;
      answer.Put(1, process->PriorityClass, 1);
      break;
    case 24:  // ProcessSessionInformation: session 0
      answer.Length = 4;
      break;
    case 30:  // ProcessDebugObjectHandle
      answer.Length = p;
      if (length == p && !process->DebugPort) status = STATUS_PORT_NOT_SET;
      answer.Put(0, process->DebugPort, p);
      break;
    case 31:  // ProcessDebugFlags: 1 = no debugger
      answer.Length = 4;
      answer.Put(0, process->DebugPort ? 0 : 1, 4);
      break;
    default:
      break;
  }
  return FinishQuery(cpu, status, answer, buffer, length, returnLength);
}

TCpuStatus Api_NtSetInformationProcess(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto infoClass = std::uint32_t(arguments[1]);
  const std::uint64_t buffer = ApiPointerArgument(cpu, arguments[2]);
  const auto length = std::uint32_t(arguments[3]);
  if (infoClass > kLastProcessClass) return ApiAnswerStatus(cpu, std::uint32_t(STATUS_INVALID_INFO_CLASS));
  TEmuProcess* process = nullptr;
  NTSTATUS status = ApiResolveProcess(cpu, ApiHandleArgument(cpu, arguments[0]),
                                      API_PROCESS_SET_INFORMATION, &process);
  std::uint64_t value = 0;
  if (status == 0) {
    switch (infoClass) {
      case 5:  // ProcessBasePriority
        status = ReadSetting(cpu, buffer, length, 4, &value);
        if (status != 0) break;
        if (std::uint32_t(value) >= 32) {
          status = STATUS_INVALID_PARAMETER;
        } else if (value > process->BasePriority &&
                   !EmuHasPrivilege(cpu, kIncreaseBasePriorityPrivilege, kPrivilegeEnabled)) {
          status = STATUS_PRIVILEGE_NOT_HELD;
        } else if (value != process->BasePriority) {
          ApiSetProcessBasePriority(process, std::uint8_t(value));
        }
        break;
      case 12:  // ProcessDefaultHardErrorMode
        status = ReadSetting(cpu, buffer, length, 4, &value);
        if (status == 0) process->HardErrorMode = std::uint32_t(value);
        break;
      case 18: {  // ProcessPriorityClass: {foreground, class}
        status = ReadSetting(cpu, buffer, length, 2, &value);
        if (status != 0) break;
        const auto priorityClass = std::uint8_t(value >> 8);
        if (priorityClass > 6) {
          status = STATUS_INVALID_PARAMETER;
        } else if (priorityClass == kRealtimeClass && process->PriorityClass != kRealtimeClass &&
                   !EmuHasPrivilege(cpu, kIncreaseBasePriorityPrivilege, kPrivilegeEnabled)) {
          status = STATUS_PRIVILEGE_NOT_HELD;
        } else {
          SetClass(process, priorityClass);
        }
        break;
      }
      default:
        break;
    }
  }
  return ApiAnswerStatus(cpu, std::uint32_t(status));
}

// ---------------------------------------------------------------------------
TCpuStatus Api_NtQueryInformationThread(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto infoClass = std::uint32_t(arguments[1]);
  const std::uint64_t buffer = ApiPointerArgument(cpu, arguments[2]);
  const auto length = std::uint32_t(arguments[3]);
  const std::uint64_t returnLength = ApiPointerArgument(cpu, arguments[4]);
  if (infoClass > kLastThreadClass) return ApiAnswerStatus(cpu, std::uint32_t(STATUS_INVALID_INFO_CLASS));
  const unsigned p = PointerSize(cpu);
  TAnswer answer;
  NTSTATUS status = 0;
  if (infoClass == 12) {
    // ThreadAmILastThread: about the calling thread, whatever the handle.
    TEmuThread* self = ApiCallerThread(cpu);
    answer.Length = 4;
    if (self && length == 4) {
      const bool last = LiveThreads(self->Process) <= 1;
      answer.Put(0, last ? 1 : 0, 4);
      if (last) self->AskedLastThread = 1;
    }
    return FinishQuery(cpu, status, answer, buffer, length, returnLength);
  }
  TEmuThread* thread = nullptr;
  status = ApiResolveThread(cpu, ApiHandleArgument(cpu, arguments[0]), API_THREAD_QUERY_INFORMATION,
                            &thread);
  if (status != 0) return ApiAnswerStatus(cpu, std::uint32_t(status));
  switch (infoClass) {
    case 0:  // ThreadBasicInformation
      answer.Length = 5 * p + 8;
      answer.Put(0, std::uint64_t(std::int64_t(std::int32_t(thread->ExitStatus))), p);
      answer.Put(p, thread->TebAddress, p);
      answer.Put(2 * p, thread->Process->ProcessId, p);
      answer.Put(3 * p, thread->ThreadId, p);
      answer.Put(4 * p, thread->AffinityMask, p);
      answer.Put(5 * p, std::uint32_t(std::int32_t(Signed(thread->Priority))), 4);
      answer.Put(5 * p + 4, std::uint32_t(std::int32_t(Signed(thread->PriorityIncrement))), 4);
      break;
    case 2:
    case 3:
    case 17:
      status = STATUS_INVALID_INFO_CLASS;
      break;
    case 9:  // ThreadQuerySetWin32StartAddress
      answer.Length = p;
      answer.Put(0, thread->StartAddress, p);
      break;
    default:
      break;
  }
  return FinishQuery(cpu, status, answer, buffer, length, returnLength);
}

TCpuStatus Api_NtSetInformationThread(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto infoClass = std::uint32_t(arguments[1]);
  const std::uint64_t buffer = ApiPointerArgument(cpu, arguments[2]);
  const auto length = std::uint32_t(arguments[3]);
  if (infoClass > kLastThreadClass) return ApiAnswerStatus(cpu, std::uint32_t(STATUS_INVALID_INFO_CLASS));
  TEmuThread* thread = nullptr;
  NTSTATUS status = ApiResolveThread(cpu, ApiHandleArgument(cpu, arguments[0]),
                                     API_THREAD_SET_INFORMATION, &thread);
  std::uint64_t value = 0;
  if (status == 0) {
    switch (infoClass) {
      case 2: {  // ThreadPriority
        status = ReadSetting(cpu, buffer, length, 4, &value);
        if (status != 0) break;
        const auto priority = std::int32_t(value);
        if (priority < 1 || priority > 31)
          status = STATUS_INVALID_PARAMETER;
        else if (priority >= 16 &&
                 !EmuHasPrivilege(cpu, kIncreaseBasePriorityPrivilege, kPrivilegeEnabled))
          status = STATUS_PRIVILEGE_NOT_HELD;
        else
          thread->Priority = std::uint8_t(priority);
        break;
      }
      case 3: {  // ThreadBasePriority: the increment over the process's base
        status = ReadSetting(cpu, buffer, length, 4, &value);
        if (status != 0) break;
        const auto increment = std::int32_t(value);
        const bool allowed = (increment >= -2 && increment <= 2) || increment == 16 ||
                             increment == -16;
        if (thread->Process->PriorityClass != kRealtimeClass && !allowed) {
          status = STATUS_INVALID_PARAMETER;
        } else {
          thread->PriorityIncrement = std::uint8_t(std::int8_t(increment));
          ApiUpdateThreadPriority(thread);
        }
        break;
      }
      case 9:  // ThreadQuerySetWin32StartAddress
        status = ReadSetting(cpu, buffer, length, PointerSize(cpu), &value);
        if (status == 0) thread->StartAddress = value;
        break;
      default:
        break;
    }
  }
  return ApiAnswerStatus(cpu, std::uint32_t(status));
}

// ---------------------------------------------------------------------------
TCpuStatus Api_GetPriorityClass(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuProcess* process = nullptr;
  const NTSTATUS status = ApiResolveProcess(cpu, ApiHandleArgument(cpu, arguments[0]),
                                            API_PROCESS_QUERY_INFORMATION, &process);
  if (status != 0) return ApiFailWin32(cpu, std::uint32_t(status));
  return ApiAnswerValue(cpu, FlagOfClass(process->PriorityClass));
}

TCpuStatus Api_SetPriorityClass(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuProcess* process = nullptr;
  const NTSTATUS status = ApiResolveProcess(cpu, ApiHandleArgument(cpu, arguments[0]),
                                            API_PROCESS_SET_INFORMATION, &process);
  if (status != 0) return ApiFailWin32(cpu, std::uint32_t(status));
  const std::uint8_t priorityClass = ClassOfFlags(std::uint32_t(arguments[1]));
  if (!priorityClass) return ApiFailWin32Error(cpu, API_ERROR_INVALID_PARAMETER);
  SetClass(process, priorityClass);
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus Api_GetThreadPriority(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuThread* thread = nullptr;
  const NTSTATUS status = ApiResolveThread(cpu, ApiHandleArgument(cpu, arguments[0]),
                                           API_THREAD_QUERY_INFORMATION, &thread);
  if (status != 0) return ApiFailWin32(cpu, std::uint32_t(status), API_THREAD_PRIORITY_ERROR);
  // The saturation levels are stored as 16 and -16 and reported as 15 and
  // -15, the values SetThreadPriority takes for them.
  std::int32_t increment = Signed(thread->PriorityIncrement);
  if (increment == 16) increment = 15;
  if (increment == -16) increment = -15;
  return ApiAnswerValue(cpu, std::uint64_t(std::int64_t(increment)));
}

TCpuStatus Api_SetThreadPriority(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuThread* thread = nullptr;
  const NTSTATUS status = ApiResolveThread(cpu, ApiHandleArgument(cpu, arguments[0]),
                                           API_THREAD_SET_INFORMATION, &thread);
  if (status != 0) return ApiFailWin32(cpu, std::uint32_t(status));
  std::int8_t increment = std::int8_t(std::uint8_t(arguments[1]));
  if (increment == 15) increment = 16;
  if (increment == -15) increment = -16;
  thread->PriorityIncrement = std::uint8_t(increment);
  ApiUpdateThreadPriority(thread);
  return ApiAnswerValue(cpu, 1);
}
