// Processes and threads: suspension, alerts, user APCs, TLS slots, exit
// codes, termination through kernel32, the loader's shutdown calls and the
// small process calls. Answers are those of an ordinary Windows XP process:
// no debug port unless a guest debugger is attached, session 0, version 4.0.
#include "api/handlers/handlers_thread.h"

#include <cstring>

#include "api/api_catalogue.h"
#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_status.h"
#include "api/handlers/handlers_exception.h"
#include "api/handlers/handlers_ntdll_exception.h"
#include "api/handlers/handlers_sync.h"
#include "platform/win_constants.h"
#include "machine/memory/guest_memory.h"
#include "machine/objects/handle_table.h"
#include "machine/memory/heap.h"
#include "machine/machine.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "machine/objects/sync.h"
#include "machine/processes/thread.h"

namespace {

constexpr std::uint32_t kThreadSuspendResume = 0x2;
constexpr std::uint32_t kThreadAlert = 0x4;
constexpr std::uint32_t kThreadSetContext = 0x10;
constexpr std::uint32_t kProcessSuspendResume = 0x800;
constexpr std::uint32_t kStillActive = 259;
constexpr std::uint32_t kAllOnes32 = 0xFFFFFFFFu;

constexpr std::uint8_t kEndExitThread = 3;
constexpr std::uint8_t kEndExitProcess = 4;
constexpr std::uint8_t kEndUnhandledException = 5;

TEmuMachine* MachineOf(TCpuContext* cpu) { return static_cast<TEmuMachine*>(cpu->Machine); }

TEmuThread* ThreadOfLinks(TEmuListEntry* l) {
  return reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(l) -
                                       offsetof(TEmuThread, ProcessLinks));
}

bool Ended(const TEmuThread* t) {
  return t->State >= EMU_THREAD_ENDED || (t->Object && t->Object->State);
}

std::uint32_t LiveThreadsOf(TEmuProcess* process) {
  std::uint32_t n = 0;
  for (TEmuListEntry* l = process->Threads.Next; l != &process->Threads; l = l->Next)
    if (!Ended(ThreadOfLinks(l))) ++n;
  return n;
}

void SetRax(TCpuContext* cpu, std::uint64_t value) { cpu->Gpr[CPU_RAX] = value; }

// A result the guest asked for: a write fault of a Win32 form surfaces at
// the call.
TCpuStatus WriteResult(TCpuContext* cpu, std::uint64_t address, std::uint64_t value,
                       unsigned width) {
  return ApiWriteGuestValue(cpu, address, value, width);
}

void Alert(TEmuThread* thread) {
  if (thread->Alerted) return;
  if (thread->State == EMU_THREAD_WAITING && thread->Alertable) {
    thread->Alertable = 0;
    EmuEndWait(thread, std::uint32_t(STATUS_ALERTED));
  } else {
    thread->Alerted = 1;
  }
}

// NtSuspendThread / NtResumeThread after the handle: the status, the
// previous count through *previous, and whether the caller suspended itself.
NTSTATUS SuspendOrResume(TCpuContext* cpu, TEmuThread* thread, bool suspend,
                         std::uint32_t* previous) {
  *previous = 0;
  if (Ended(thread)) return STATUS_THREAD_IS_TERMINATING;
  if (suspend) return ApiSuspendThread(thread, previous);
  ApiResumeThread(thread, previous);
  (void)cpu;
  return 0;
}

// The NT forms: status in RAX, the previous count written when asked.
TCpuStatus NtSuspendResume(TCpuContext* cpu, const std::uint64_t* arguments, bool suspend,
                           std::uint32_t access) {
  TEmuThread* thread = nullptr;
  NTSTATUS st = ApiResolveThread(cpu, ApiHandleArgument(cpu, arguments[0]), access, &thread);
  if (st != 0) return ApiAnswerStatus(cpu, st);
  std::uint32_t previous = 0;
  st = SuspendOrResume(cpu, thread, suspend, &previous);
  if (st != 0) return ApiAnswerStatus(cpu, st);
  if (arguments[1] && WriteResult(cpu, arguments[1], previous, 4) != CPU_DONE)
    return ApiAnswerStatus(cpu, STATUS_ACCESS_VIOLATION);
  SetRax(cpu, 0);
  // A thread that suspended itself stops running at once.
  TEmuThread* caller = ApiCallerThread(cpu);
  if (suspend && caller && caller->SuspendCount) return EMU_STEP_SWITCH;
  return CPU_DONE;
}

TCpuStatus Win32SuspendResume(TCpuContext* cpu, const std::uint64_t* arguments, bool suspend) {
  TEmuThread* thread = nullptr;
  NTSTATUS st =
      ApiResolveThread(cpu, ApiHandleArgument(cpu, arguments[0]), kThreadSuspendResume, &thread);
  std::uint32_t previous = 0;
  if (st == 0) st = SuspendOrResume(cpu, thread, suspend, &previous);
  if (st != 0) return ApiFailWin32(cpu, st, kAllOnes32);
  SetRax(cpu, previous);
  TEmuThread* caller = ApiCallerThread(cpu);
  if (suspend && caller && caller->SuspendCount) return EMU_STEP_SWITCH;
  return CPU_DONE;
}

std::uint64_t TlsSlot(TCpuContext* cpu, TEmuThread* thread, std::uint32_t index) {
  return thread->TebAddress + (ApiIs64(cpu) ? API_TEB_TLS_SLOTS_64 + 8ULL * index
                                         : API_TEB_TLS_SLOTS_32 + 4ULL * index);
}

// Continues the guest at a routine of ntdll; without one (no ntdll mapped)
// the call simply returns.
TCpuStatus ContinueAt(TCpuContext* cpu, std::uint64_t routine) {
  if (!routine) return CPU_DONE;
  cpu->Rip = routine;
  cpu->CodePageBase = CPU_NO_CODE_PAGE;
  return CPU_BRANCH;
}

}  // namespace

NTSTATUS ApiResolveThread(TCpuContext* cpu, std::uint64_t handle, std::uint32_t access,
                          TEmuThread** out) {
  *out = nullptr;
  const auto h = std::uint32_t(handle);
  if (h == EMU_CURRENT_THREAD) {
    TEmuThread* current = MachineOf(cpu)->CurrentThread;
    *out = current ? current : ApiCallerThread(cpu);
    return *out ? 0 : STATUS_INVALID_HANDLE;
  }
  TEmuObjectHeader* object = nullptr;
  const NTSTATUS st = EmuLookupHandle(ApiCallerProcess(cpu), h, EMU_OBJ_THREAD, access, &object);
  if (st != 0) return st;
  *out = EmuThreadOfObject(object);
  return *out ? 0 : STATUS_INVALID_HANDLE;
}

// A user APC goes into the thread's ring; an alertable wait ends with
// STATUS_USER_APC and the APC runs when the thread next runs.
bool ApiQueueUserApc(TEmuThread* thread, const TEmuApc& apc) {
  if (Ended(thread) || thread->ApcCount >= EMU_APC_SLOTS) return false;
  thread->Apcs[(thread->ApcNext + thread->ApcCount) % EMU_APC_SLOTS] = apc;
  ++thread->ApcCount;
  if (thread->State == EMU_THREAD_WAITING && thread->Alertable) {
    thread->Alertable = 0;
    thread->ApcPending = 1;
    EmuEndWait(thread, std::uint32_t(STATUS_USER_APC));
  }
  return true;
}

// ---------------------------------------------------------------------------
void ApiMarkWaitAlertable(TEmuThread* thread, bool alertable) {
  if (thread) thread->Alertable = alertable ? 1 : 0;
}

NTSTATUS ApiSuspendThread(TEmuThread* thread, std::uint32_t* previous) {
  *previous = thread->SuspendCount;
  if (thread->SuspendCount >= API_MAX_SUSPEND_COUNT) return STATUS_SUSPEND_COUNT_EXCEEDED;
  if (thread->SuspendCount == 0 && thread->State == EMU_THREAD_WAITING) EmuDetachWaiter(thread);
  ++thread->SuspendCount;
  return 0;
}

void ApiResumeThread(TEmuThread* thread, std::uint32_t* previous) {
  *previous = thread->SuspendCount;
  if (thread->SuspendCount == 0) return;
  if (--thread->SuspendCount == 0 && thread->State == EMU_THREAD_WAITING)
    EmuReattachWaiter(thread);
}

// ---------------------------------------------------------------------------
// Suspension, resumption and alerts.
namespace {
TCpuStatus SuspendResumeProcess(TCpuContext* cpu, const std::uint64_t* arguments, bool suspend) {
  TEmuProcess* process = nullptr;
  NTSTATUS st =
      ApiResolveProcess(cpu, ApiHandleArgument(cpu, arguments[0]), kProcessSuspendResume, &process);
  if (st != 0) return ApiAnswerStatus(cpu, st);
  if (ApiProcessEnding(process) || LiveThreadsOf(process) == 0)
    return ApiAnswerStatus(cpu, STATUS_PROCESS_IS_TERMINATING);
  for (TEmuListEntry* l = process->Threads.Next; l != &process->Threads; l = l->Next) {
    TEmuThread* t = ThreadOfLinks(l);
    if (Ended(t)) continue;
    std::uint32_t previous = 0;
    if (suspend)
      (void)ApiSuspendThread(t, &previous);
    else
      ApiResumeThread(t, &previous);
  }
  SetRax(cpu, 0);
  TEmuThread* caller = ApiCallerThread(cpu);
  if (suspend && caller && caller->SuspendCount) return EMU_STEP_SWITCH;
  return CPU_DONE;
}
}  // namespace

TCpuStatus Api_NtSuspendProcess(TCpuContext* cpu, std::uint64_t* arguments) {
  return SuspendResumeProcess(cpu, arguments, true);
}
TCpuStatus Api_NtResumeProcess(TCpuContext* cpu, std::uint64_t* arguments) {
  return SuspendResumeProcess(cpu, arguments, false);
}
TCpuStatus Api_NtSuspendThread(TCpuContext* cpu, std::uint64_t* arguments) {
  return NtSuspendResume(cpu, arguments, true, kThreadSuspendResume);
}
TCpuStatus Api_NtResumeThread(TCpuContext* cpu, std::uint64_t* arguments) {
  return NtSuspendResume(cpu, arguments, false, kThreadSuspendResume);
}
TCpuStatus Api_SuspendThread(TCpuContext* cpu, std::uint64_t* arguments) {
  return Win32SuspendResume(cpu, arguments, true);
}
TCpuStatus Api_ResumeThread(TCpuContext* cpu, std::uint64_t* arguments) {
  return Win32SuspendResume(cpu, arguments, false);
}

TCpuStatus Api_NtAlertThread(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuThread* thread = nullptr;
  const NTSTATUS st =
      ApiResolveThread(cpu, ApiHandleArgument(cpu, arguments[0]), kThreadAlert, &thread);
  if (st != 0) return ApiAnswerStatus(cpu, st);
  Alert(thread);
  return ApiAnswerStatus(cpu, 0);
}

TCpuStatus Api_NtAlertResumeThread(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuThread* thread = nullptr;
  const NTSTATUS st = ApiResolveThread(cpu, ApiHandleArgument(cpu, arguments[0]),
                                    kThreadSuspendResume | kThreadAlert, &thread);
  if (st != 0) return ApiAnswerStatus(cpu, st);
  Alert(thread);
  return NtSuspendResume(cpu, arguments, false, kThreadSuspendResume | kThreadAlert);
}

TCpuStatus Api_NtTestAlert(TCpuContext* cpu, std::uint64_t*) {
  TEmuThread* thread = ApiCallerThread(cpu);
  if (thread && thread->Alerted) {
    thread->Alerted = 0;
    return ApiAnswerStatus(cpu, STATUS_ALERTED);
  }
  SetRax(cpu, 0);
  if (thread && thread->ApcCount) {
    thread->ApcPending = 1;
    return EMU_STEP_SWITCH;
  }
  return CPU_DONE;
}

// ---------------------------------------------------------------------------
// User APCs.
TCpuStatus Api_NtQueueApcThread(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuThread* thread = nullptr;
  const NTSTATUS st =
      ApiResolveThread(cpu, ApiHandleArgument(cpu, arguments[0]), kThreadSetContext, &thread);
  if (st != 0) return ApiAnswerStatus(cpu, st);
  if (!ApiQueueUserApc(thread, TEmuApc{arguments[1], arguments[2], arguments[3], arguments[4]}))
    return ApiAnswerStatus(cpu, STATUS_UNSUCCESSFUL);
  return ApiAnswerStatus(cpu, 0);
}

TCpuStatus Api_QueueUserAPC(TCpuContext* cpu, std::uint64_t* arguments) {
  SetRax(cpu, 0);
  TEmuThread* thread = nullptr;
  if (ApiResolveThread(cpu, ApiHandleArgument(cpu, arguments[1]), kThreadSetContext, &thread) != 0)
    return CPU_DONE;
  // The routine runs through kernel32's APC routine: dispatcher(pfn, data).
  const TEmuApc apc{ApiCallerProcess(cpu)->ApcDispatchRoutine, arguments[0], arguments[2], 0};
  if (ApiQueueUserApc(thread, apc)) SetRax(cpu, 1);
  return CPU_DONE;
}

// ---------------------------------------------------------------------------
// Thread-local storage. The slot mask belongs to the calling thread; FLS
// shares the TLS slots and ignores callbacks.
TCpuStatus Api_FlsAlloc(TCpuContext* cpu, std::uint64_t*) {
  TEmuThread* thread = ApiCallerThread(cpu);
  if (!thread) return ApiFailWin32(cpu, STATUS_NO_MEMORY, kAllOnes32);
  for (std::uint32_t i = 0; i < API_TLS_SLOTS; ++i) {
    if (thread->TlsMask & (1ULL << i)) continue;
    if (const TCpuStatus f = WriteResult(cpu, TlsSlot(cpu, thread, i), 0, cpu->StackSize))
      return f;
    thread->TlsMask |= 1ULL << i;
    SetRax(cpu, i);
    return CPU_DONE;
  }
  return ApiFailWin32(cpu, STATUS_NO_MEMORY, kAllOnes32);
}

TCpuStatus Api_FlsFree(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto index = std::uint32_t(arguments[0]);
  TEmuThread* thread = ApiCallerThread(cpu);
  if (index >= API_TLS_SLOTS || !thread) return ApiFailWin32(cpu, STATUS_INVALID_PARAMETER, 0);
  thread->TlsMask &= ~(1ULL << index);
  SetRax(cpu, 1);
  return CPU_DONE;
}

TCpuStatus Api_FlsGetValue(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto index = std::uint32_t(arguments[0]);
  TEmuThread* thread = ApiCallerThread(cpu);
  if (index >= API_TLS_SLOTS || !thread) return ApiFailWin32(cpu, STATUS_INVALID_PARAMETER, 0);
  std::uint64_t value = 0;
  if (const TCpuStatus f = ApiReadPointer(cpu, TlsSlot(cpu, thread, index), &value)) {
    cpu->LastStatus = f;
    return f;
  }
  SetRax(cpu, value);
  ApiSetLastError(cpu, 0);
  return CPU_DONE;
}

TCpuStatus Api_FlsSetValue(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto index = std::uint32_t(arguments[0]);
  TEmuThread* thread = ApiCallerThread(cpu);
  if (index >= API_TLS_SLOTS || !thread) return ApiFailWin32(cpu, STATUS_INVALID_PARAMETER, 0);
  if (const TCpuStatus f = WriteResult(cpu, TlsSlot(cpu, thread, index), arguments[1],
                                       cpu->StackSize))
    return f;
  SetRax(cpu, 1);
  return CPU_DONE;
}

// ---------------------------------------------------------------------------
// Exit codes and termination.
TCpuStatus Api_GetExitCodeProcess(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuProcess* process = nullptr;
  const NTSTATUS st = ApiResolveProcess(cpu, ApiHandleArgument(cpu, arguments[0]),
                                        API_PROCESS_QUERY_INFORMATION, &process);
  if (st != 0) return ApiFailWin32(cpu, st, 0);
  if (const TCpuStatus f = WriteResult(cpu, arguments[1], process->ExitStatus, 4)) return f;
  SetRax(cpu, 1);
  return CPU_DONE;
}

TCpuStatus Api_GetExitCodeThread(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuThread* thread = nullptr;
  const NTSTATUS st = ApiResolveThread(cpu, ApiHandleArgument(cpu, arguments[0]),
                                    API_THREAD_QUERY_INFORMATION, &thread);
  if (st != 0) return ApiFailWin32(cpu, st, 0);
  const std::uint32_t code = Ended(thread) ? thread->ExitStatus : kStillActive;
  if (const TCpuStatus f = WriteResult(cpu, arguments[1], code, 4)) return f;
  SetRax(cpu, 1);
  return CPU_DONE;
}

namespace {
TCpuStatus Win32Terminate(TCpuContext* cpu, std::uint64_t* arguments,
                          TCpuStatus (*nt)(TCpuContext*, std::uint64_t*)) {
  if (std::uint32_t(arguments[0]) == 0) {
    ApiSetLastError(cpu, API_ERROR_INVALID_HANDLE);
    SetRax(cpu, 0);
    return CPU_DONE;
  }
  std::uint64_t ntArguments[2] = {arguments[0], arguments[1]};
  const TCpuStatus result = nt(cpu, ntArguments);
  const auto status = NTSTATUS(std::uint32_t(cpu->Gpr[CPU_RAX]));
  if (status < 0) {
    ApiSetLastStatus(cpu, std::uint32_t(status));
    SetRax(cpu, 0);
  } else {
    SetRax(cpu, 1);
  }
  return result;
}
}  // namespace

TCpuStatus Api_TerminateProcess(TCpuContext* cpu, std::uint64_t* arguments) {
  return Win32Terminate(cpu, arguments, &Api_NtTerminateProcess);
}
TCpuStatus Api_TerminateThread(TCpuContext* cpu, std::uint64_t* arguments) {
  return Win32Terminate(cpu, arguments, &Api_NtTerminateThread);
}

TCpuStatus Api_LdrShutdownThread(TCpuContext* cpu, std::uint64_t*) {
  TEmuThread* thread = ApiCallerThread(cpu);
  TEmuProcess* process = ApiCallerProcess(cpu);
  if (thread && thread->TerminationKind < kEndExitThread) thread->TerminationKind = kEndExitThread;
  if (thread && process && LiveThreadsOf(process) == 1 && process->TerminationKind < kEndExitThread)
    process->TerminationKind = kEndExitThread;
  return ContinueAt(cpu, ApiNtdllExport(cpu, "z2"));
}

TCpuStatus Api_LdrShutdownProcess(TCpuContext* cpu, std::uint64_t*) {
  TEmuThread* thread = ApiCallerThread(cpu);
  TEmuProcess* process = ApiCallerProcess(cpu);
  const TCpuStatus result = ContinueAt(cpu, ApiNtdllExport(cpu, "z1"));
  if (!thread || !process) return result;
  auto both = [&](std::uint8_t kind) {
    thread->TerminationKind = kind;
    process->TerminationKind = kind;
  };
  // Reached from the unhandled-exception path of kernel32's start routines
  // (ExitProcess's return address, the value at [esp+8], lies in their
  // frame handler) or from inside its unhandled-exception filter.
  if (!ApiIs64(cpu) && !(process->HardErrorMode & 0x2) && process->Kernel32Base) {
    std::uint32_t value = 0;
    if (cpu->AccessMemory(cpu, CPU_ACCESS_READ, (cpu->Gpr[CPU_RSP] + 8) & 0xFFFFFFFFu, 4, &value,
                          nullptr) == CPU_DONE) {
      const std::uint64_t start = process->Kernel32Base + 0x10041;
      const std::uint64_t v = value;
      if ((v >= start + 0x80 && v <= start + 0x1BE) ||
          (v >= process->Kernel32Base + 0x6B8A && v <= process->Kernel32Base + 0x6BC7)) {
        both(kEndUnhandledException);
        return result;
      }
    }
  }
  // A thread that asked whether it is the last one, and is: a thread exit.
  if (thread->AskedLastThread && LiveThreadsOf(process) == 1 &&
      thread->TerminationKind < kEndExitThread) {
    both(kEndExitThread);
    return result;
  }
  if (process->TerminationKind < kEndExitProcess) both(kEndExitProcess);
  return result;
}

// ---------------------------------------------------------------------------
// Small process calls.
TCpuStatus Api_GetProcessId(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuProcess* process = nullptr;
  const NTSTATUS st = ApiResolveProcess(cpu, ApiHandleArgument(cpu, arguments[0]),
                                        API_PROCESS_QUERY_INFORMATION, &process);
  if (st != 0) return ApiFailWin32(cpu, st, 0);
  SetRax(cpu, process->ProcessId);
  return CPU_DONE;
}

TCpuStatus Api_GetProcessVersion(TCpuContext* cpu, std::uint64_t*) {
  SetRax(cpu, 0x40000);
  return CPU_DONE;
}

TCpuStatus Api_ProcessIdToSessionId(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint8_t zero[4] = {};
  if (EmuWriteGuestMemory(cpu, arguments[1], 4, zero) != CPU_DONE) {
    ApiSetLastError(cpu, API_ERROR_INVALID_PARAMETER);
    SetRax(cpu, 0);
    return CPU_DONE;
  }
  SetRax(cpu, 1);
  return CPU_DONE;
}

TCpuStatus Api_CreateJobSet(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto count = std::uint32_t(arguments[0]);
  if (std::uint32_t(arguments[2]) != 0 || count < 2 || (ApiIs64(cpu) && count > 0x15555555u))
    return ApiFailWin32(cpu, STATUS_INVALID_PARAMETER, 0);
  SetRax(cpu, 1);
  return CPU_DONE;
}

TCpuStatus Api_CheckRemoteDebuggerPresent(TCpuContext* cpu, std::uint64_t* arguments) {
  if (std::uint32_t(arguments[0]) == 0 || arguments[1] == 0) {
    ApiSetLastError(cpu, API_ERROR_INVALID_PARAMETER);
    SetRax(cpu, 0);
    return CPU_DONE;
  }
  TEmuProcess* process = nullptr;
  const NTSTATUS st = ApiResolveProcess(cpu, ApiHandleArgument(cpu, arguments[0]),
                                        API_PROCESS_QUERY_INFORMATION, &process);
  if (st != 0) return ApiFailWin32(cpu, st, 0);
  if (const TCpuStatus f = WriteResult(cpu, arguments[1], process->DebugPort ? 1 : 0, 4))
    return f;
  SetRax(cpu, 1);
  return CPU_DONE;
}

TCpuStatus Api_OutputDebugStringA(TCpuContext* cpu, std::uint64_t*) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  SetRax(cpu, process && process->DebugPort ? API_DEBUG_OUTPUT_HEARD : 1);
  return CPU_DONE;
}

TCpuStatus Api_GetStartupInfoA(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  const unsigned size = ApiIs64(cpu) ? 104 : 68;
  std::uint8_t record[104] = {};
  if (process && process->HasStartupInfo) {
    std::memcpy(record, process->StartupInfo, size);
  } else {
    record[0] = std::uint8_t(size);
  }
  if (const TCpuStatus f = EmuWriteGuestMemory(cpu, arguments[0], size, record)) {
    cpu->LastStatus = f;
    return f;
  }
  return CPU_DONE;
}

TCpuStatus Api_DeleteFiber(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  if (process && process->DefaultHeap)
    (void)EmuFreeHeap(process, process->DefaultHeap, arguments[0]);
  return CPU_DONE;
}
