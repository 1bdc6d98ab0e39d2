#include "api/handlers/handlers_exception.h"

#include "api/api_catalogue.h"
#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "machine/processes/exception.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"
#include "machine/processes/thread.h"
#include "platform/le_bytes.h"

namespace {

constexpr std::uint32_t kMaxParameters = 15;


// The frame a frame-form stub made before its trap (32-bit: EBP pushed;
// 64-bit: 0x78 bytes of room), taken off again so that the code continued
// in finds the stack as the caller left it. The pass-through form
// (66 66 66 90 before the trap) made none.
TCpuStatus DropStubFrame(TCpuContext* cpu) {
  const std::uint64_t trap = cpu->Rip - cpu->Length;
  std::uint8_t before[2] = {};
  if (cpu->ReadData(cpu, trap - 2, 2, before) != CPU_DONE) return CPU_DONE;
  if (before[0] == 0x66 || before[1] != 0x90) return CPU_DONE;
  if (ApiIs64(cpu)) {
    if (before[0] == 0x48) cpu->Gpr[CPU_RSP] += 0x78;
    return CPU_DONE;
  }
  if (before[0] != 0xEC) return CPU_DONE;
  std::uint32_t saved = 0;
  const std::uint64_t sp = cpu->Gpr[CPU_RSP] & 0xFFFFFFFFu;
  if (TCpuStatus st = cpu->ReadData(cpu, sp, 4, &saved); st != CPU_DONE) return st;
  cpu->Gpr[CPU_RBP] = saved;
  cpu->Gpr[CPU_RSP] = (sp + 4) & 0xFFFFFFFFu;
  return CPU_DONE;
}

}  // namespace

// Where an export of the emulated ntdll (row 1) or kernel32 (row 2) lies
// in the calling process: the process's base of that DLL plus the export's
// stub offset for the process's bitness; 0 without the DLL or when the
// export does not exist there.
std::uint64_t ApiSystemDllExport(TCpuContext* cpu, std::uint32_t row, const char* name) {
  const TEmuProcess* process = ApiCallerProcess(cpu);
  if (!process || (row != 1 && row != 2)) return 0;
  const std::uint64_t base = row == 1 ? process->NtdllBase : process->Kernel32Base;
  if (!base) return 0;
  const TApiDllRow* dll = &g_ApiDllRows[row - 1];
  const std::int32_t index = ApiFindExportIndex(dll, name);
  if (index < 0) return 0;
  const TApiExport& e = dll->Exports[index];
  const bool is64 = process->Is64Bit != 0;
  if ((is64 ? e.Ordinal64 : e.Ordinal32) == 0) return 0;
  const std::uint32_t offset = is64 ? e.StubOffset64 : e.StubOffset32;
  return offset ? base + offset : 0;
}

std::uint64_t ApiNtdllExport(TCpuContext* cpu, const char* name) {
  return ApiSystemDllExport(cpu, 1, name);
}

// Continues the call in the export `name` of ntdll or kernel32 with the
// caller's stack and registers; RAX is untouched. A process without that
// code reports the call as unhandled rather than running at a guessed
// address.
TCpuStatus ApiContinueInSystemDll(TCpuContext* cpu, std::uint32_t row, const char* name) {
  const std::uint64_t target = ApiSystemDllExport(cpu, row, name);
  if (!target) return API_RESULT_UNHANDLED;
  if (TCpuStatus st = DropStubFrame(cpu); st != CPU_DONE) {
    cpu->LastStatus = st;
    return st;
  }
  cpu->Rip = target;
  cpu->CodePageBase = CPU_NO_CODE_PAGE;
  return CPU_DONE;
}

bool ApiRaiseHasNowhereToGo(TCpuContext* cpu) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  auto* thread = static_cast<TEmuThread*>(cpu->Thread);
  if (process && process->Debugger && thread) return false;
  if (!thread || thread->State >= EMU_THREAD_ENDED || (thread->Object && thread->Object->State)) return false;
  return !process || !process->KiUserExceptionDispatcher;
}

TCpuStatus ApiContinueInNtdll(TCpuContext* cpu, const char* name) {
  return ApiContinueInSystemDll(cpu, 1, name);
}

TCpuStatus ApiRaiseIntoGuest(TCpuContext* cpu, const std::uint8_t* record, std::uint32_t size,
                             std::uint64_t firstChance) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  auto* thread = static_cast<TEmuThread*>(cpu->Thread);
  if (process && process->Debugger && thread) {
    EmuQueueDebugEvent(thread, EMU_DBG_EXCEPTION, firstChance);
    return EMU_STEP_ANSWER_SWITCH;
  }
  if (!thread || thread->State >= EMU_THREAD_ENDED || (thread->Object && thread->Object->State))
    return EMU_STEP_ANSWER_STOP;
  // Without an ntdll there is no dispatcher to deliver to: the call is one
  // the machine cannot carry out, as it is for the 32-bit forms that raise
  // in ntdll's guest code.
  if (ApiRaiseHasNowhereToGo(cpu)) return API_RESULT_UNHANDLED;
  return EmuDeliverToGuest(cpu, record, size, false);
}

TCpuStatus Api__except_handler3(TCpuContext* cpu, std::uint64_t*) { return ApiContinueInNtdll(cpu, "z5"); }

TCpuStatus Api_RtlUnwind(TCpuContext* cpu, std::uint64_t*) { return ApiContinueInNtdll(cpu, "RtlUnwind"); }

TCpuStatus Api_AddVectoredExceptionHandler(TCpuContext* cpu, std::uint64_t*) {
  return ApiContinueInNtdll(cpu, "RtlAddVectoredExceptionHandler");
}

TCpuStatus Api_RemoveVectoredExceptionHandler(TCpuContext* cpu, std::uint64_t*) {
  return ApiContinueInNtdll(cpu, "RtlRemoveVectoredExceptionHandler");
}

TCpuStatus Api_DebugBreak(TCpuContext* cpu, std::uint64_t*) { return ApiContinueInNtdll(cpu, "DbgBreakPoint"); }

// (code, flags, count, arguments). 32-bit guests raise in ntdll's guest
// code; 64-bit guests get the record built here: the code and flags as
// given, the address just after the stub's trap, at most 15 parameters and
// none without an arguments pointer.
TCpuStatus Api_RaiseException(TCpuContext* cpu, std::uint64_t* a) {
  if (!ApiIs64(cpu)) return ApiContinueInNtdll(cpu, "z4");
  std::uint8_t record[EMU_EXCEPTION_RECORD64_MAX] = {};
  StoreLe(record, std::uint32_t(a[0]), 4);
  StoreLe(record + 4, std::uint32_t(a[1]), 4);
  StoreLe(record + 16, cpu->Rip, 8);
  std::uint32_t count = a[3] ? std::uint32_t(a[2]) : 0;
  if (count > kMaxParameters) count = kMaxParameters;
  StoreLe(record + 24, count, 4);
  if (count) {
    // A fault reading the parameters is only remembered: the record goes
    // out with the parameters that could not be read as zero.
    if (TCpuStatus st = cpu->ReadData(cpu, a[3], 8ULL * count, record + 32); st != CPU_DONE) {
      cpu->LastStatus = st;
      for (std::uint32_t i = 0; i < 8 * count; ++i) record[32 + i] = 0;
    }
  }
  const TCpuStatus outcome = ApiRaiseIntoGuest(cpu, record, 32 + 8 * count, 1);
  if (outcome == CPU_DONE || outcome == EMU_STEP_ANSWER_SWITCH) return CPU_BRANCH;
  return outcome;
}
