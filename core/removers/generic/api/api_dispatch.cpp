#include "api/api_dispatch.h"

#include <cstring>

#include "api/handlers/handlers_atom.h"
#include "machine/machine.h"
#include "machine/images/module.h"
#include "machine/processes/process.h"
#include "platform/win_constants.h"

namespace {

constexpr std::uint64_t kBehaviourSuspicious = 1ULL << 61;
constexpr std::uint64_t kTscPerCall = 1000;

TEmuMachineEvent* QueueCallEvent(TCpuContext* cpu, TEmuMachineEventKind kind, const char* module,
                                 const char* name, TApiId id, std::uint8_t fromSystemCall) {
  auto* machine = static_cast<TEmuMachine*>(cpu->Machine);
  TEmuMachineEvent* e = EmuQueueMachineEvent(machine, kind);
  if (e) {
    e->Process = static_cast<TEmuProcess*>(cpu->Process);
    e->Thread = static_cast<TEmuThread*>(cpu->Thread);
    e->CallInfo.ModuleName = module;
    e->CallInfo.ExportName = name;
    e->CallInfo.ApiId = id;
    e->CallInfo.FromSystemCall = fromSystemCall;
  }
  return e;
}

bool Allowed(const TEmuMachine* machine, TApiId id) {
  if (machine->AllowedApis == nullptr) return false;
  for (std::uint32_t i = 0; i < machine->AllowedCount; ++i)
    if (machine->AllowedApis[i] == id) return true;
  return false;
}

// Sets the result register as a fixed answer says.
void GiveAnswer(TCpuContext* cpu, TApiGenericAnswer answer, const std::uint64_t* arguments) {
  std::uint64_t& rax = cpu->Gpr[CPU_RAX];
  switch (answer) {
    case AnswerTwo: rax = 2; break;
    case AnswerOne: rax = 1; break;
    case AnswerZero: rax = 0; break;
    case AnswerMinusOne: rax = ~0ULL; break;
    case AnswerInvalidParameter: rax = 87; break;
    case AnswerFirstArgument: rax = arguments[0]; break;
    default: break;  // AnswerUnchanged
  }
}

bool Inside(std::uint64_t address, TApiImageRange range) {
  return range.Size != 0 && address >= range.Base && address - range.Base < range.Size;
}

// The suspicious-call test of a process's first call from outside ntdll and
// kernel32.
void JudgeFirstOutsideCall(TCpuContext* cpu, TEmuProcess* process, const TApiExport* record,
                           TApiId id) {
  if (process == nullptr || process->FirstOutsideCall || (record->ReportBits & API_REPORT_EXEMPT))
    return;
  bool is64 = cpu->Mode == CPU_MODE_LONG;
  std::uint64_t from = cpu->Cr[14];
  if (Inside(from, ApiBuiltinImageRange(1, is64)) || Inside(from, ApiBuiltinImageRange(2, is64)))
    return;
  process->FirstOutsideCall = 1;
  std::uint64_t rax = cpu->Gpr[CPU_RAX];
  std::uint16_t bits = record->ReportBits;
  bool report = (bits & API_REPORT_ALWAYS) || ((bits & API_REPORT_ZERO) && rax == 0) ||
                ((bits & API_REPORT_ALL_ONES) && rax == ~0ULL) ||
                ((bits & API_REPORT_NEGATIVE) && static_cast<std::int64_t>(rax) < 0);
  if (!report) return;
  auto* machine = static_cast<TEmuMachine*>(cpu->Machine);
  machine->Behaviour |= kBehaviourSuspicious;
  if (TEmuMachineEvent* e = EmuQueueSuspiciousEvent(cpu)) e->SuspiciousInfo.ApiId = id;
}

// The names of an export the loader made on demand (an export of a module
// the catalogue has no row for, the dummy DLL's among them, or a name an
// emulated DLL's records lack): its module's base name and the row's name.
// Both stay null when the id names no such row.
void OnDemandNames(const TCpuContext* cpu, std::uint32_t module, std::uint32_t index,
                   const char** dllName, const char** exportName) {
  const auto* process = static_cast<const TEmuProcess*>(cpu->Process);
  if (!process || !process->Modules || module == 0 || module >= EMU_MODULE_SLOTS) return;
  if (module >= API_STATIC_MODULE_SLOTS && module >= process->ModuleCount) return;
  const TEmuModule* m = &process->Modules[module];
  if (index < m->ExportRecordCount) return;
  const std::uint32_t row = index - m->ExportRecordCount;
  if (row >= m->RowCount || !m->Rows || !(m->Rows[row].Flags & EMU_ROW_OWNED_NAME)) return;
  if (dllName && m->BaseName && *m->BaseName) *dllName = m->BaseName;
  *exportName = m->Rows[row].Name;
}

}  // namespace

const TApiHandlerEntry* ApiHandlerTable(const TApiDllRow* row) {
  for (unsigned r = 0; r < API_DLL_ROW_COUNT; ++r)
    if (row == &g_ApiDllRows[r]) return g_ApiHandlerTables[r];
  return nullptr;
}

const TEmuApiInterface g_ApiMachineInterface = {EmuDispatchApiCall, ApiHandlerTable, ApiFreeAtomTable};

TCpuStatus EmuDispatchApiCall(TCpuContext* cpu, TApiId id, std::uint64_t argumentPointer) {
  auto* machine = static_cast<TEmuMachine*>(cpu->Machine);
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  const bool is64 = cpu->Mode == CPU_MODE_LONG;
  const bool fromStub = cpu->InstructionBytes[1] == 0xBB;
  const std::uint8_t fromSystemCall = fromStub ? 0 : 1;

  // 1. The client's filter.
  if ((machine->Flags & EMU_MF_API_FILTER) && !Allowed(machine, id)) {
    QueueCallEvent(cpu, EMU_EV_API_UNHANDLED, nullptr, nullptr, id, 0);
    return EMU_STEP_STOP;
  }
  // 2-4. Module and export; a forged id never indexes past a table.
  std::uint32_t module = ApiIdModule(id);
  if (module == 0 || module >= API_STATIC_MODULE_SLOTS) {
    const char* dllName = nullptr;
    const char* exportName = nullptr;
    OnDemandNames(cpu, module, ApiIdExport(id), &dllName, &exportName);
    QueueCallEvent(cpu, EMU_EV_API_UNHANDLED, exportName ? dllName : nullptr, exportName, id, 0);
    return EMU_STEP_STOP;
  }
  const TApiDllRow* row = &g_ApiDllRows[module - 1];
  std::uint32_t index = ApiIdExport(id);
  if (index >= row->ExportCount) {
    const char* exportName = nullptr;
    OnDemandNames(cpu, module, index, nullptr, &exportName);
    QueueCallEvent(cpu, EMU_EV_API_UNHANDLED, row->DllName, exportName, id, 0);
    return EMU_STEP_STOP;
  }
  const TApiExport* record = &row->Exports[index];
  TApiHandlerEntry entry = g_ApiHandlerTables[module - 1][index];

  // 5. Overrides, the last added first.
  if (machine->Overrides != nullptr) {
    const auto* overrides = static_cast<const TApiOverride*>(machine->Overrides);
    for (std::uint32_t i = machine->OverrideCount; i-- > 0;) {
      if (overrides[i].Id == id) {
        entry = overrides[i].Entry;
        break;
      }
    }
  }

  // 6. Charging.
  cpu->Tsc += kTscPerCall;
  machine->Clock += record->Cost;
  machine->RunCount += record->Cost;
  if (process) ++process->ApiCallCount;

  // 7. The return address.
  cpu->Cr[14] = 0;
  {
    std::uint64_t sp = cpu->Gpr[CPU_RSP];
    // A stub's return address lies just below its arguments, whichever
    // form the stub has.
    std::uint64_t at = fromStub ? argumentPointer - (is64 ? 8 : 4) : !is64 ? sp + 4 : sp;
    std::uint64_t value = 0;
    if (cpu->AccessMemory(cpu, CPU_ACCESS_READ, at, cpu->StackSize, &value, nullptr) == CPU_DONE)
      cpu->Cr[14] = value;
  }

  // 8. Nothing to run, or no such export in this bitness.
  std::uint16_t ordinal = is64 ? record->Ordinal64 : record->Ordinal32;
  if ((entry.Handler == nullptr && entry.Answer == AnswerNone) || ordinal == 0) {
    QueueCallEvent(cpu, EMU_EV_API_UNHANDLED, row->DllName, record->Name(), id, 0);
    return EMU_STEP_STOP;
  }

  // 9. Arguments.
  std::uint64_t arguments[API_MAX_ARGUMENTS] = {};
  std::uint32_t count = record->ArgumentCount;
  if (count > API_MAX_ARGUMENTS) count = API_MAX_ARGUMENTS;
  TCpuStatus read = CPU_DONE;
  if (is64) {
    static constexpr std::uint8_t kRegisters[4] = {CPU_RCX, CPU_RDX, CPU_R8, CPU_R9};
    for (std::uint32_t i = 0; i < 4; ++i) arguments[i] = cpu->Gpr[kRegisters[i]];
    if (count > 4) read = cpu->ReadData(cpu, argumentPointer + 32, 8 * (count - 4), &arguments[4]);
  } else {
    std::uint32_t inRegisters = 0;
    std::uint8_t convention = record->Convention & API_CONV_REGISTERS;
    if (convention == 2) {
      arguments[0] = static_cast<std::uint32_t>(cpu->Gpr[CPU_RCX]);
      inRegisters = 1;
    } else if (convention == 3) {
      arguments[0] = static_cast<std::uint32_t>(cpu->Gpr[CPU_RCX]);
      arguments[1] = static_cast<std::uint32_t>(cpu->Gpr[CPU_RDX]);
      inRegisters = 2;
    }
    if (count > inRegisters) {
      std::uint32_t n = count - inRegisters;
      std::uint32_t words[API_MAX_ARGUMENTS];
      read = cpu->ReadData(cpu, argumentPointer, 4ULL * n, words);
      if (read == CPU_DONE)
        for (std::uint32_t i = 0; i < n; ++i) arguments[inRegisters + i] = words[i];
    }
  }
  TCpuStatus result;
  // Where the call came from, and the service number a system call was
  // made with.
  const std::uint64_t site = cpu->Rip;
  const std::uint64_t raxAtEntry = cpu->Gpr[CPU_RAX];
  if (read != CPU_DONE) {
    if (fromStub) return read;  // the guest sees the fault at the call
    cpu->Rip += cpu->Length;
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_ACCESS_VIOLATION);
    result = CPU_DONE;
  } else {
    cpu->Rip += cpu->Length;
    // 10. The handler or the fixed answer.
    TEmuMachineEvent* tailBefore = machine->EventTail;
    if (entry.Handler != nullptr) {
      result = entry.Handler(cpu, arguments);
    } else {
      GiveAnswer(cpu, entry.Answer, arguments);
      result = CPU_DONE;
    }
    // 11. The first call from outside, events and the frame pool.
    if (result == CPU_DONE) {
      JudgeFirstOutsideCall(cpu, process, record, id);
      if (machine->EventTail != tailBefore) result = EMU_STEP_STOP;
      if (machine->FramePool.Flags & EMU_POOL_RAN_DRY) {
        machine->FramePool.Flags &= ~EMU_POOL_RAN_DRY;
        QueueCallEvent(cpu, EMU_EV_OUT_OF_MEMORY, row->DllName, record->Name(), id, fromSystemCall);
        result = EMU_STEP_STOP;
      }
    }
    // 12. Results the machine reports.
    if (result == API_RESULT_UNHANDLED || result == API_RESULT_OUT_OF_MEMORY ||
        result == API_RESULT_INPUT_WAIT) {
      TEmuMachineEventKind kind = result == API_RESULT_UNHANDLED      ? EMU_EV_API_UNHANDLED
                                  : result == API_RESULT_OUT_OF_MEMORY ? EMU_EV_OUT_OF_MEMORY
                                                                       : EMU_EV_INPUT_WAIT;
      QueueCallEvent(cpu, kind, row->DllName, record->Name(), id, fromSystemCall);
      result = EMU_STEP_STOP;
    }
  }
  // 13. The answer.
  if (result & API_RESULT_KEEP_REGISTERS) return static_cast<TCpuStatus>(result & 0x7F);
  // A system call its handler sent back onto the system-call instruction
  // (the next piece of a long operation, a target process not ready yet) is
  // issued again as it stands: the service number back in EAX and no
  // register convention, so that the same call comes in again.
  if (!fromStub && cpu->Rip == site &&
      (result == CPU_DONE || result == CPU_BRANCH || result == CPU_STEP_SWITCH)) {
    cpu->Gpr[CPU_RAX] = raxAtEntry;
    return result == CPU_STEP_SWITCH ? result : TCpuStatus(CPU_BRANCH);
  }
  if (fromStub || result == CPU_BRANCH || result == CPU_STEP_SWITCH) return result;
  if (is64) {
    cpu->Gpr[CPU_RCX] = cpu->Rip;
  } else {
    cpu->Gpr[CPU_RCX] = static_cast<std::uint32_t>(cpu->Gpr[CPU_RSP]);
    // The process's system-call return stub (ntdll's KiFastSystemCallRet).
    cpu->Gpr[CPU_RDX] = process && process->KiFastSystemCallRet ? process->KiFastSystemCallRet
                                                                 : ApiBuiltinImageRange(1, false).Base + 0x1019;
  }
  // A handler that faulted on the guest's memory during a system call:
  // the kernel's probe answers it with a status, never an exception.
  if (result >= CPU_FAULT && result < CPU_STEP_STOP) {
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_ACCESS_VIOLATION);
    result = CPU_DONE;
  }
  return result;
}
