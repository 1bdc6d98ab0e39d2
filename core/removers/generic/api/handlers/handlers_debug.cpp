// The debugging API: a guest thread attaches to another guest process as
// its debugger, receives the debug events the machine queues for it (the
// debuggee stops at each until the debugger continues it) and continues
// them, handing an exception back to the debuggee when it declines it.
#include <cstddef>
#include <cstdint>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_process_list.h"
#include "api/api_status.h"
#include "api/handlers/handlers_memory.h"
#include "api/handlers/handlers_process.h"
#include "api/handlers/handlers_thread.h"
#include "platform/win_constants.h"
#include "machine/processes/exception.h"
#include "machine/memory/guest_blocks.h"
#include "machine/objects/handle_table.h"
#include "machine/machine.h"
#include "machine/images/module.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"
#include "machine/objects/sync.h"
#include "machine/processes/thread.h"
#include "platform/le_bytes.h"

namespace {

// What DebugActiveProcess opens the process with.
constexpr std::uint32_t kDebugAccess = 0xC3A;
constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
constexpr std::uint32_t kDbgExceptionNotHandled = 0x80010001u;
// How a process ends whose declined exception could not be delivered.
constexpr std::uint32_t kUndeliveredExit = 0x89ABCDEFu;
// The routine a debugger's break-in thread starts at.
constexpr char kRemoteBreakin[] = "DbgUiRemoteBreakin";

TEmuThread* ThreadOfProcessLinks(TEmuListEntry* l) {
  return reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(l) - offsetof(TEmuThread, ProcessLinks));
}

// Where the debuggee's ntdll keeps its break-in routine (0: nowhere).
std::uint64_t RemoteBreakinOf(TEmuProcess* process) {
  TEmuModule* ntdll = EmuFindModule(process, "ntdll.dll", true);
  if (!ntdll || !ntdll->LoadCount) return 0;
  std::uint8_t flags = 0;
  return EmuGetExportByName(process, ntdll, kRemoteBreakin, &flags);
}

// The attach itself: the debuggee learns of its debugger, the debugger
// hears of the debuggee's threads and modules, and a thread made in the
// debuggee breaks into the debugger.
void Attach(TCpuContext* cpu, TEmuProcess* debuggee) {
  TEmuMachine* machine = ApiCallerMachine(cpu);
  TEmuThread* debugger = ApiCallerThread(cpu);
  debuggee->Debugger = debugger;
  debuggee->DebugPort = API_CHILD_DEBUG_PORT;
  debuggee->DebugChildren = 0;
  debuggee->BeingDebugged = 1;
  const std::uint8_t one = 1;
  EmuWriteProcessBlock(debuggee, debuggee->PebAddress + 2, &one, 1, false);
  debuggee->StateFlags |= EMU_PSF_DEBUG_CREATION_REPORTED;
  bool first = true;
  for (TEmuListEntry* l = debuggee->Threads.Next; l != &debuggee->Threads; l = l->Next) {
    TEmuThread* t = ThreadOfProcessLinks(l);
    if (ApiThreadGone(t)) continue;
    t->DebugFlags |= EMU_THREAD_DEBUG_REPORTED;
    EmuQueueDebugEvent(t, first ? EMU_DBG_CREATE_PROCESS : EMU_DBG_CREATE_THREAD, 0);
    first = false;
  }
  TEmuThread* reporter = nullptr;
  for (TEmuListEntry* l = debuggee->Threads.Next; l != &debuggee->Threads && !reporter; l = l->Next)
    if (!ApiThreadGone(ThreadOfProcessLinks(l))) reporter = ThreadOfProcessLinks(l);
  if (reporter && debuggee->Modules)
    for (std::uint32_t i = 1; i < debuggee->ModuleCount; ++i)
      if (debuggee->Modules[i].LoadCount)
        EmuQueueDebugEvent(reporter, EMU_DBG_LOAD_DLL, debuggee->Modules[i].Base);
  if (const std::uint64_t breakin = RemoteBreakinOf(debuggee)) {
    TEmuCreateThreadInfo info{};
    info.Process = debuggee;
    info.StartAddress = breakin;
    info.ActingProcess = ApiCallerProcess(cpu);
    info.ActingThread = debugger;
    TEmuThread* made = nullptr;
    (void)EmuCreateThread(machine, &info, &made);
  }
}

// A declined exception goes back to the debuggee's thread; when it cannot
// take it, its process ends.
void HandBackException(TEmuMachine* machine, TEmuThread* thread, std::uint8_t status,
                       std::uint8_t firstChance) {
  const std::uint8_t result = EmuDeliverException(&thread->Cpu, status, firstChance);
  if (result == 0 || result == EMU_STEP_ANSWER_SWITCH) return;
  TEmuProcess* process = thread->Process;
  process->TerminationKind = EMU_TERMINATION_EXCEPTION;
  if (!ApiProcessGone(process)) {
    for (TEmuListEntry* l = process->Threads.Next; l != &process->Threads; l = l->Next) {
      TEmuThread* t = ThreadOfProcessLinks(l);
      if (ApiThreadGone(t)) continue;
      t->TerminationKind = EMU_TERMINATION_EXCEPTION;
      EmuTerminateThread(t, kUndeliveredExit, EMU_TERM_PROCESS_EVENT);
    }
  }
  machine->StopRequested = 1;
}

}  // namespace

// ---------------------------------------------------------------------------
TCpuStatus Api_DebugActiveProcess(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto processId = std::uint32_t(arguments[0]);
  TEmuProcess* caller = ApiCallerProcess(cpu);
  TEmuThread* debugger = ApiCallerThread(cpu);
  // A process cannot debug itself.
  if ((processId & ~3u) == caller->ProcessId) return ApiFailWin32(cpu, std::uint32_t(STATUS_ACCESS_DENIED));
  TEmuHandle handle = 0;
  const NTSTATUS status = ApiOpenProcess(cpu, &handle, kDebugAccess, 0, processId, 0);
  if (status != 0) return ApiFailWin32OrOutOfMemory(cpu, status);
  TEmuProcess* debuggee = nullptr;
  (void)ApiResolveProcess(cpu, handle, 0, &debuggee);
  TCpuStatus result = CPU_DONE;
  cpu->Gpr[CPU_RAX] = 0;
  if (debugger && debuggee && debuggee != caller && !debuggee->Debugger && !ApiProcessGone(debuggee) &&
      ApiDebuggeeCount(ApiCallerMachine(cpu), debugger) < API_MAX_DEBUGGEES &&
      ApiLiveThreadCount(debuggee) != 0) {
    Attach(cpu, debuggee);
    cpu->Gpr[CPU_RAX] = 1;
    // The debuggee runs on to its break-in.
    result = EMU_STEP_ANSWER_SWITCH;
  }
  EmuCloseHandle(caller, handle);
  return result;
}

TCpuStatus Api_WaitForDebugEvent(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuThread* thread = ApiCallerThread(cpu);
  const std::uint64_t record = ApiPointerArgument(cpu, arguments[0]);
  const auto milliseconds = std::uint32_t(arguments[1]);
  if (!thread) return ApiFailWin32(cpu, std::uint32_t(STATUS_INVALID_HANDLE));
  // This very call already waited once (it is issued again when its wait ends).
  const bool waited = ApiPendingOfCall(cpu, EMU_PENDING_DEBUG_WAIT, arguments, 2) != nullptr;
  thread->PendingCopy = {};
  if (TEmuDebugEvent* e = thread->DebugEventHead) {
    // The record goes out before the event leaves the queue: a bad pointer
    // loses no event.
    if (TCpuStatus st = cpu->WriteData(cpu, record, e->Size, e->Record)) return ApiGuestFault(cpu, st);
    EmuTakeDebugEvent(thread);
    if (LoadLe32(e->Record) == EMU_DBG_EXCEPTION) {
      const bool wide = e->Size == EMU_DEBUG_EVENT64_SIZE;
      thread->DebugExceptionHeld = 1;
      thread->DebugExceptionStatus = std::uint8_t(e->LastStatus);
      thread->DebugExceptionFirstChance = std::uint8_t(LoadLe32(e->Record + (wide ? 16 + 152 : 12 + 80)));
    }
    EmuFreeDebugEvent(e);
    return ApiAnswerValue(cpu, 1);
  }
  if (ApiDebuggeeCount(ApiCallerMachine(cpu), thread) == 0)
    return ApiFailWin32(cpu, std::uint32_t(STATUS_INVALID_HANDLE));
  // Nothing came in time.
  if (milliseconds == 0 || (waited && milliseconds != kInfinite)) {
    ApiFailWin32Error(cpu, API_ERROR_SEM_TIMEOUT);
    return milliseconds == 0 ? TCpuStatus(EMU_STEP_ANSWER_SWITCH) : TCpuStatus(CPU_DONE);
  }
  // Wait without objects until an event arrives or the time is up; the
  // call is then issued again.
  if (TEmuPendingCopy* p = ApiBeginPending(cpu, EMU_PENDING_DEBUG_WAIT, arguments, 2)) p->Remaining = 1;
  ApiReissueCall(cpu);
  EmuBeginWait(thread, milliseconds == kInfinite ? ~0ULL : std::uint64_t(milliseconds) * 10000);
  ApiMarkWaitAlertable(thread, false);
  return EMU_STEP_ANSWER_SWITCH;
}

TCpuStatus Api_ContinueDebugEvent(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuMachine* machine = ApiCallerMachine(cpu);
  TEmuThread* debugger = ApiCallerThread(cpu);
  const auto processId = std::uint32_t(arguments[0]);
  const auto threadId = std::uint32_t(arguments[1]);
  const auto continueStatus = std::uint32_t(arguments[2]);
  TEmuProcess* process = ApiProcessWithId(machine, processId);
  TEmuThread* named = nullptr;
  if (process)
    for (TEmuListEntry* l = process->Threads.Next; l != &process->Threads && !named; l = l->Next)
      if (ThreadOfProcessLinks(l)->ThreadId == threadId) named = ThreadOfProcessLinks(l);
  // Only the process's own debugger continues it.
  if (!process || !named || !debugger || process->Debugger != debugger) return ApiAnswerValue(cpu, 0);
  cpu->Gpr[CPU_RAX] = 1;
  for (TEmuListEntry* l = process->Threads.Next; l != &process->Threads; l = l->Next) {
    TEmuThread* t = ThreadOfProcessLinks(l);
    std::uint32_t previous = 0;
    if (!ApiThreadGone(t) && t->SuspendCount) ApiResumeThread(t, &previous);
  }
  if (debugger->DebugExceptionHeld) {
    debugger->DebugExceptionHeld = 0;
    if (continueStatus == kDbgExceptionNotHandled && !ApiThreadGone(named))
      HandBackException(machine, named, debugger->DebugExceptionStatus,
                        debugger->DebugExceptionFirstChance);
  }
  return CPU_DONE;
}
