// Thread creation: CreateThread, CreateRemoteThread, RtlCreateUserThread and
// GenerateConsoleCtrlEvent (a thread at the console control routine). A new
// thread is made by the machine, which reports it to the client; the caller
// gets a handle with every thread right.
#include <cstdint>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_status.h"
#include "api/handlers/handlers_thread.h"
#include "platform/win_constants.h"
#include "machine/memory/guest_memory.h"
#include "machine/objects/handle_table.h"
#include "machine/images/loader.h"
#include "machine/machine.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "machine/processes/thread.h"

namespace {

constexpr std::uint32_t kThreadAllAccess = 0x1F03FF;
// PROCESS_CREATE_THREAD | PROCESS_VM_OPERATION | PROCESS_VM_WRITE.
constexpr std::uint32_t kProcessCreateThreadAccess = 0x2A;
constexpr std::uint32_t kCreateSuspended = 0x4;
constexpr std::uint32_t kStackSizeIsReservation = 0x10000;
constexpr std::uint32_t kProbeWrite = 2;

TEmuMachine* MachineOf(TCpuContext* cpu) { return static_cast<TEmuMachine*>(cpu->Machine); }

// Stack sizes are 32-bit in the machine: a larger request is made to fail
// there instead of wrapping to a small one.
std::uint32_t StackSize(std::uint64_t value) {
  return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(value);
}

struct TThreadRequest {
  std::uint64_t ProcessHandle;
  std::uint64_t Start;
  std::uint64_t Parameter;
  std::uint32_t Reserve;
  std::uint32_t Commit;
  bool Suspended;
  // Out-parameters probed for writing before anything is made.
  std::uint64_t Probe[2];
  std::uint64_t ProbeSize[2];
};

struct TThreadOutcome {
  NTSTATUS Status = 0;
  // CPU_DONE, or the result byte the call ends with (a probe's fault, the
  // switch of a call issued again later).
  TCpuStatus Result = CPU_DONE;
  TEmuThread* Thread = nullptr;
  TEmuProcess* Target = nullptr;
  TEmuHandle Handle = 0;
};

// Gives the events queued since `mark` back (a thread that is not made
// after all reports nothing); events the client has not taken yet stay.
void DropEventsAfter(TEmuMachine* machine, TEmuMachineEvent* mark) {
  if (!mark) {
    EmuDiscardMachineEvents(machine);
    return;
  }
  if (!mark->Next) return;
  machine->EventTail->Next = machine->EventFree;
  machine->EventFree = mark->Next;
  mark->Next = nullptr;
  machine->EventTail = mark;
}

TThreadOutcome CreateThreadCore(TCpuContext* cpu, const TThreadRequest& q) {
  TThreadOutcome out;
  TEmuMachine* machine = MachineOf(cpu);
  TEmuProcess* caller = ApiCallerProcess(cpu);
  if (machine->LiveThreads >= machine->ThreadLimit) {
    out.Status = STATUS_INSUFFICIENT_RESOURCES;
    return out;
  }
  for (int i = 0; i < 2; ++i) {
    if (q.Probe[i] && EmuProbeGuestRange(caller, q.Probe[i], q.ProbeSize[i], kProbeWrite) < 0) {
      cpu->LastStatus = CPU_FAULT_PF;
      out.Result = CPU_FAULT_PF;
      return out;
    }
  }
  TEmuProcess* target = nullptr;
  out.Status = ApiResolveProcess(cpu, ApiHandleArgument(cpu, q.ProcessHandle),
                                 kProcessCreateThreadAccess, &target);
  if (out.Status != 0) return out;
  // Another process that is still starting: the call is issued again once
  // it has (a process created suspended takes threads at once).
  if (target != caller && !EmuCheckProcessReady(cpu, target)) {
    out.Result = EMU_STEP_SWITCH;
    return out;
  }
  if (caller->HandleTable.InUse >= caller->HandleTable.Limit) {
    out.Status = STATUS_INSUFFICIENT_RESOURCES;
    return out;
  }
  TEmuCreateThreadInfo info{};
  info.Process = target;
  info.StartAddress = q.Start;
  info.Argument = q.Parameter;
  info.StackReserve = q.Reserve;
  info.StackCommit = q.Commit;
  info.SuspendCount = q.Suspended ? 1 : 0;
  info.ActingProcess = caller;
  info.ActingThread = static_cast<TEmuThread*>(cpu->Thread);
  TEmuMachineEvent* mark = machine->EventTail;
  TEmuThread* thread = nullptr;
  out.Status = EmuCreateThread(machine, &info, &thread);
  if (out.Status != 0) return out;
  out.Status = EmuCreateHandle(caller, thread->Object, kThreadAllAccess, 0, thread->ThreadId,
                               &out.Handle);
  if (out.Status != 0) {
    // No thread stays behind and nothing reports one: the machine's own
    // reference was the last, so the record goes with it.
    EmuTerminateThread(thread, 0xFFFFFFFFu, 0);
    DropEventsAfter(machine, mark);
    EmuDereferenceObject(machine, thread->Object);
    out.Handle = 0;
    return out;
  }
  EmuReferenceObject(thread->Object);
  out.Thread = thread;
  out.Target = target;
  return out;
}

// A failed Win32 creation: last status, RAX 0, and the out-of-memory stop
// when the machine ran out of threads or object memory.
TCpuStatus Win32Failure(TCpuContext* cpu, NTSTATUS status) {
  ApiSetLastStatus(cpu, std::uint32_t(status));
  cpu->Gpr[CPU_RAX] = 0;
  return status == STATUS_INSUFFICIENT_RESOURCES ? TCpuStatus(API_RESULT_OUT_OF_MEMORY)
                                                 : TCpuStatus(CPU_DONE);
}

TCpuStatus CreateRemoteThread(TCpuContext* cpu, std::uint64_t process, const std::uint64_t* a) {
  const auto flags = std::uint32_t(a[4]);
  TThreadRequest q{};
  q.ProcessHandle = process;
  q.Start = a[2];
  q.Parameter = a[3];
  if (flags & kStackSizeIsReservation)
    q.Reserve = StackSize(a[1]);
  else
    q.Commit = StackSize(a[1]);
  q.Suspended = (flags & kCreateSuspended) != 0;
  q.Probe[0] = a[5];
  q.ProbeSize[0] = 4;
  const TThreadOutcome o = CreateThreadCore(cpu, q);
  if (o.Result != CPU_DONE) return o.Result;
  if (o.Status != 0) return Win32Failure(cpu, o.Status);
  if (a[5]) {
    const std::uint8_t id[4] = {std::uint8_t(o.Thread->ThreadId), std::uint8_t(o.Thread->ThreadId >> 8),
                                std::uint8_t(o.Thread->ThreadId >> 16),
                                std::uint8_t(o.Thread->ThreadId >> 24)};
    if (const TCpuStatus f = EmuWriteGuestMemory(cpu, a[5], 4, id)) {
      cpu->LastStatus = f;
      return f;
    }
  }
  cpu->Gpr[CPU_RAX] = o.Handle;
  return CPU_DONE;
}

}  // namespace

TCpuStatus Api_CreateRemoteThread(TCpuContext* cpu, std::uint64_t* arguments) {
  // (hProcess, attributes, stack size, start, parameter, flags, thread id)
  const std::uint64_t rest[6] = {arguments[1], arguments[2], arguments[3],
                                 arguments[4], arguments[5], arguments[6]};
  return CreateRemoteThread(cpu, arguments[0], rest);
}

TCpuStatus Api_CreateThread(TCpuContext* cpu, std::uint64_t* arguments) {
  return CreateRemoteThread(cpu, ~0ULL, arguments);
}

TCpuStatus Api_RtlCreateUserThread(TCpuContext* cpu, std::uint64_t* arguments) {
  const unsigned pointer = cpu->StackSize == 8 ? 8 : 4;
  TThreadRequest q{};
  q.ProcessHandle = arguments[0];
  q.Suspended = std::uint8_t(arguments[2]) != 0;
  q.Reserve = StackSize(arguments[4]);
  q.Commit = StackSize(arguments[5]);
  q.Start = arguments[6];
  q.Parameter = arguments[7];
  q.Probe[0] = arguments[8];
  q.ProbeSize[0] = pointer;
  q.Probe[1] = arguments[9];
  q.ProbeSize[1] = 2ULL * pointer;
  const TThreadOutcome o = CreateThreadCore(cpu, q);
  if (o.Result == CPU_FAULT_PF) {
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_ACCESS_VIOLATION);
    return CPU_DONE;
  }
  if (o.Result != CPU_DONE) return o.Result;
  cpu->Gpr[CPU_RAX] = std::uint32_t(o.Status);
  if (o.Status != 0) {
    return o.Status == STATUS_INSUFFICIENT_RESOURCES ? TCpuStatus(API_RESULT_OUT_OF_MEMORY)
                                                     : TCpuStatus(CPU_DONE);
  }
  // Written after success; a failure of these writes is ignored.
  if (arguments[8]) (void)ApiWritePointer(cpu, arguments[8], o.Handle);
  if (arguments[9]) {
    (void)ApiWritePointer(cpu, arguments[9], o.Target->ProcessId);
    (void)ApiWritePointer(cpu, arguments[9] + pointer, o.Thread->ThreadId);
  }
  cpu->Gpr[CPU_RAX] = 0;
  return CPU_DONE;
}

TCpuStatus Api_GenerateConsoleCtrlEvent(TCpuContext* cpu, std::uint64_t* arguments) {
  cpu->Gpr[CPU_RAX] = 0;
  const auto event = std::uint32_t(arguments[0]);
  if (event > 1) {
    ApiSetLastError(cpu, API_ERROR_INVALID_PARAMETER);
    return CPU_DONE;
  }
  TEmuProcess* process = ApiCallerProcess(cpu);
  if (!process->ConsoleProcess || std::uint32_t(arguments[1]) != 0) {
    ApiSetLastStatus(cpu, std::uint32_t(STATUS_INVALID_HANDLE));
    return CPU_DONE;
  }
  // CreateRemoteThread(-1, no attributes, stack 0, CtrlRoutine, event, 0, no id).
  const std::uint64_t request[6] = {0, 0, process->CtrlRoutine, event, 0, 0};
  const TCpuStatus result = CreateRemoteThread(cpu, ~0ULL, request);
  const std::uint64_t handle = cpu->Gpr[CPU_RAX];
  if (handle) {
    EmuCloseHandle(process, TEmuHandle(handle));
    cpu->Gpr[CPU_RAX] = 1;
  }
  return result;
}
