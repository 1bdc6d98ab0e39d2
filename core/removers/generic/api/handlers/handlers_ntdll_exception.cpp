// ntdll's exception and thread-control calls: NtContinue, NtRaiseException,
// RtlRaiseException, RtlRestoreContext, NtTerminateThread and
// NtTerminateProcess.
#include <cstdint>
#include <cstring>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/handlers/handlers_exception.h"
#include "api/handlers/handlers_ntdll_exception.h"
#include "api/handlers/handlers_thread.h"
#include "machine/processes/exception.h"
#include "machine/objects/handle_table.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"
#include "machine/processes/thread.h"
#include "platform/le_bytes.h"
#include "platform/win_constants.h"

namespace {

constexpr std::uint8_t kTerminatedSelf = 1;
constexpr std::uint8_t kTerminatedProcess = 2;

TEmuMachine* MachineOf(TCpuContext* cpu) { return static_cast<TEmuMachine*>(cpu->Machine); }


TCpuStatus Read(TCpuContext* cpu, std::uint64_t address, std::uint64_t size, void* out) {
  return cpu->ReadData(cpu, address, size, out);
}

void SetStatus(TCpuContext* cpu, std::uint32_t status) { cpu->Gpr[CPU_RAX] = status; }

// Threads of a process that have not ended.
std::uint32_t LiveThreads(TEmuProcess* process) {
  std::uint32_t n = 0;
  for (TEmuListEntry* l = process->Threads.Next; l != &process->Threads; l = l->Next) {
    auto* t = reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(l) -
                                            offsetof(TEmuThread, ProcessLinks));
    if (t->State < EMU_THREAD_ENDED) ++n;
  }
  return n;
}

// Reads a guest EXCEPTION_RECORD into a host copy in the guest layout, with
// at most 15 parameters. `keepCount`: the header keeps the guest's count
// even when more parameters were asked for than are copied.
struct TRaisedRecord {
  std::uint8_t Bytes[EMU_EXCEPTION_RECORD64_MAX];
  std::uint32_t Size;
  std::uint32_t Count;  // as the guest gave it
};

TCpuStatus ReadRecord(TCpuContext* cpu, std::uint64_t address, TRaisedRecord* r) {
  std::memset(r->Bytes, 0, sizeof r->Bytes);
  const bool is64 = ApiIs64(cpu);
  const std::uint32_t header = is64 ? 32 : 20;
  const std::uint32_t width = is64 ? 8 : 4;
  if (TCpuStatus st = Read(cpu, address, header, r->Bytes)) return st;
  r->Count = LoadLe32(r->Bytes + (is64 ? 24 : 16));
  const std::uint32_t n = r->Count < 15 ? r->Count : 15;
  if (n)
    if (TCpuStatus st = Read(cpu, address + header, std::uint64_t(n) * width, r->Bytes + header))
      return st;
  r->Size = header + n * width;
  return 0;
}

TCpuStatus Raise(TCpuContext* cpu, const TRaisedRecord& r, std::uint64_t firstChance) {
  return ApiRaiseIntoGuest(cpu, r.Bytes, r.Size, firstChance);
}

// Reads and loads a CONTEXT; answers a fault of the read.
TCpuStatus LoadGuestContext(TCpuContext* cpu, std::uint64_t address, std::uint32_t* flagsOut) {
  alignas(16) std::uint8_t context[EMU_CONTEXT64_SIZE];
  const bool is64 = ApiIs64(cpu);
  const std::uint32_t size = is64 ? EMU_CONTEXT64_SIZE : EMU_CONTEXT32_SIZE;
  if (TCpuStatus st = Read(cpu, address, size, context)) return st;
  if (is64)
    EmuLoadContext64(cpu, context);
  else
    EmuLoadContext32(cpu, context);
  *flagsOut = LoadLe32(context + (is64 ? EMU_CTX64_FLAGS : EMU_CTX32_FLAGS));
  cpu->CodePageBase = CPU_NO_CODE_PAGE;
  return 0;
}

TCpuStatus Continue(TCpuContext* cpu, std::uint64_t contextAddress, std::uint64_t testAlert) {
  const bool is64 = ApiIs64(cpu);
  if (contextAddress & (is64 ? 15 : 3)) {
    SetStatus(cpu, std::uint32_t(STATUS_DATATYPE_MISALIGNMENT));
    return CPU_DONE;
  }
  std::uint32_t flags = 0;
  if (TCpuStatus st = LoadGuestContext(cpu, contextAddress, &flags)) {
    cpu->LastStatus = st;
    SetStatus(cpu, std::uint32_t(STATUS_ACCESS_VIOLATION));
    return CPU_DONE;
  }
  TEmuThread* thread = ApiCallerThread(cpu);
  if ((testAlert & 0xFF) && thread) {
    if (thread->ApcCount) {
      thread->ApcPending = 1;
      return EMU_STEP_ANSWER_SWITCH;
    }
    if (!thread->EntryReported && thread->InitialContext == contextAddress) {
      thread->EntryReported = 1;
      if (TEmuMachineEvent* e = EmuQueueMachineEvent(MachineOf(cpu), EMU_EV_GUEST_ENTRY)) {
        e->Process = ApiCallerProcess(cpu);
        e->Thread = thread;
        e->GuestEntry = {2, 0, 0, 0};
      }
      return TCpuStatus(EMU_STEP_ANSWER_STOP | std::uint8_t(API_RESULT_KEEP_REGISTERS));
    }
  }
  TCpuStatus result = CPU_DONE;
  if (flags & EMU_CONTEXT_CONTROL) result = CPU_BRANCH;
  if (flags & EMU_CONTEXT_INTEGER) result |= API_RESULT_KEEP_REGISTERS;
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
TCpuStatus Api_NtContinue(TCpuContext* cpu, std::uint64_t* arguments) {
  return Continue(cpu, arguments[0], arguments[1]);
}

TCpuStatus Api_RtlRestoreContext(TCpuContext* cpu, std::uint64_t* arguments) {
  return Continue(cpu, arguments[0], 0);
}

TCpuStatus Api_NtRaiseException(TCpuContext* cpu, std::uint64_t* arguments) {
  TRaisedRecord r{};
  if (ReadRecord(cpu, arguments[0], &r) != 0) {
    SetStatus(cpu, std::uint32_t(STATUS_ACCESS_VIOLATION));
    return CPU_DONE;
  }
  if (r.Count > 15) {
    SetStatus(cpu, std::uint32_t(STATUS_INVALID_PARAMETER));
    return CPU_DONE;
  }
  StoreLe(r.Bytes, LoadLe32(r.Bytes) & ~0x10000000u, 4);
  const std::uint64_t firstChance = arguments[2] & 0xFF;
  TEmuProcess* process = ApiCallerProcess(cpu);
  // A raise that has nowhere to go is reported before its CONTEXT replaces
  // the thread's state.
  if ((firstChance == 1 || (process && process->Debugger)) && ApiRaiseHasNowhereToGo(cpu))
    return API_RESULT_UNHANDLED;
  if (arguments[1]) {
    std::uint32_t flags = 0;
    if (TCpuStatus st = LoadGuestContext(cpu, arguments[1], &flags)) {
      cpu->LastStatus = st;
      return st;
    }
  }
  TCpuStatus outcome;
  if (firstChance == 1 || (process && process->Debugger)) {
    outcome = Raise(cpu, r, firstChance);
  } else {
    if (TEmuThread* thread = ApiCallerThread(cpu)) thread->TerminationKind = EMU_TERMINATION_EXCEPTION;
    // The process ends with the exception's code, as a 32-bit process's
    // unhandled-exception filter ends it.
    if (process) {
      process->TerminationKind = EMU_TERMINATION_EXCEPTION;
      EmuTerminateProcess(process, LoadLe32(r.Bytes), EMU_TERM_PROCESS_EVENT);
    }
    outcome = EMU_STEP_ANSWER_STOP;
  }
  cpu->LastStatus = outcome;
  if (outcome == CPU_DONE || outcome == EMU_STEP_ANSWER_SWITCH) return CPU_BRANCH;
  return outcome;
}

TCpuStatus Api_RtlRaiseException(TCpuContext* cpu, std::uint64_t* arguments) {
  TRaisedRecord r{};
  if (TCpuStatus st = ReadRecord(cpu, arguments[0], &r)) {
    cpu->LastStatus = st;
    return CPU_DONE;
  }
  const TCpuStatus outcome = Raise(cpu, r, 1);
  if (outcome == CPU_DONE || outcome == EMU_STEP_ANSWER_SWITCH) return CPU_BRANCH;
  return outcome;
}

// ---------------------------------------------------------------------------
TCpuStatus Api_NtTerminateThread(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  TEmuThread* caller = ApiCallerThread(cpu);
  const auto handle = std::uint32_t(arguments[0]);
  const auto exitStatus = std::uint32_t(arguments[1]);
  TEmuThread* target = nullptr;
  if (handle == 0) {
    if (LiveThreads(process) == 1) {
      SetStatus(cpu, std::uint32_t(STATUS_CANT_TERMINATE_SELF));
      return CPU_DONE;
    }
    target = caller;
  } else if (handle == EMU_CURRENT_THREAD) {
    target = caller;
  } else {
    const NTSTATUS st = ApiResolveThread(cpu, handle, 0x1, &target);
    TEmuHandleEntry* entry = st == 0 ? EmuGetHandleEntry(process, handle) : nullptr;
    if (st != 0) {
      SetStatus(cpu, std::uint32_t(st));
      return CPU_DONE;
    }
    if (target->State >= EMU_THREAD_ENDED) {
      SetStatus(cpu, 0);
      return CPU_DONE;
    }
    // A handle to a preset process's thread reports the ids the guest opened.
    if (entry && entry->ClientId) {
      target->ThreadId = entry->ClientId;
      for (std::uint32_t row = 0; row < EMU_PRESET_ROWS; ++row)
        if (EmuPresetProcessTable[row].ThreadId &&
            EmuPresetProcessTable[row].ThreadId == (entry->ClientId & ~3u)) {
          target->Process->ProcessId = entry->ClientId - 4;
          break;
        }
    }
  }
  if (!target) {
    SetStatus(cpu, std::uint32_t(STATUS_INVALID_HANDLE));
    return CPU_DONE;
  }
  TEmuProcess* owner = target->Process;
  if (target->TerminationKind == 0) {
    target->TerminationKind = kTerminatedSelf;
    if (LiveThreads(owner) == 1) {
      owner->ExitStatus = exitStatus;
      owner->TerminationKind = kTerminatedSelf;
    }
  }
  const NTSTATUS st =
      EmuTerminateThread(target, exitStatus, EMU_TERM_THREAD_EVENT | EMU_TERM_PROCESS_EVENT);
  SetStatus(cpu, std::uint32_t(st));
  // The calling thread ends here: it never runs another instruction.
  if (target == caller) return EMU_STEP_ANSWER_STOP;
  return CPU_DONE;
}

TCpuStatus Api_NtTerminateProcess(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto handle = std::uint32_t(arguments[0]);
  const auto exitStatus = std::uint32_t(arguments[1]);
  TEmuProcess* caller = ApiCallerProcess(cpu);
  TEmuProcess* target = caller;
  if (handle != 0 && handle != EMU_CURRENT_PROCESS) {
    TEmuObjectHeader* object = nullptr;
    const NTSTATUS st = EmuLookupHandle(caller, handle, EMU_OBJ_PROCESS, 0x1, &object);
    if (st != 0) {
      SetStatus(cpu, std::uint32_t(st));
      return CPU_DONE;
    }
    target = EmuProcessOfObject(object);
    if (!target || target->Terminating || object->State) {
      SetStatus(cpu, std::uint32_t(STATUS_PROCESS_IS_TERMINATING));
      return CPU_DONE;
    }
    if (TEmuHandleEntry* entry = EmuGetHandleEntry(caller, handle))
      if (entry->ClientId) target->ProcessId = entry->ClientId;
  }
  if (target->TerminationKind < kTerminatedProcess) target->TerminationKind = kTerminatedProcess;
  if (target->Terminating || (target->Object && target->Object->State)) {
    SetStatus(cpu, std::uint32_t(STATUS_PROCESS_IS_TERMINATING));
    return CPU_DONE;
  }
  EmuTerminateProcess(target, exitStatus, EMU_TERM_PROCESS_EVENT);
  MachineOf(cpu)->StopRequested = 1;
  SetStatus(cpu, 0);
  return target == caller ? EMU_STEP_ANSWER_STOP : TCpuStatus(CPU_DONE);
}
