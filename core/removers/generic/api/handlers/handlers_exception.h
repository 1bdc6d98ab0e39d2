// Exception exports of kernel32 and the C run time: those that continue in
// code of the guest ntdll image (_except_handler3, RtlUnwind, the
// vectored-handler list, DebugBreak, the 32-bit RaiseException) and the
// 64-bit RaiseException, which raises its record here; and the raise into the
// guest that they share with the ntdll and heap handlers.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"

// Raises an EXCEPTION_RECORD (`size` bytes in the guest's layout) in the
// calling thread: to the debugger when the process has one (the thread
// waits: EMU_STEP_SWITCH), EMU_STEP_STOP when the thread has ended, else onto
// its stack and into the process's user exception dispatcher (CPU_DONE, or
// the fault of a write the stack refused); API_RESULT_UNHANDLED when the
// process has no dispatcher (no ntdll).
// Whether a raise in the calling thread could go nowhere: no debugger to
// report to, the thread alive, and no exception dispatcher (no ntdll).
bool ApiRaiseHasNowhereToGo(TCpuContext* cpu);
TCpuStatus ApiRaiseIntoGuest(TCpuContext* cpu, const std::uint8_t* record, std::uint32_t size,
                             std::uint64_t firstChance);

// Where an export of the emulated ntdll lies in the calling process (its
// stub offset for the process's bitness); 0 without an ntdll or when the
// export does not exist in that bitness.
std::uint64_t ApiNtdllExport(TCpuContext* cpu, const char* name);

// Continues the call in the ntdll export `name` with the caller's stack as
// the call left it (the stub's own frame taken off); RAX is untouched. A
// process without that code answers API_RESULT_UNHANDLED.
TCpuStatus ApiContinueInNtdll(TCpuContext* cpu, const char* name);
// The same for an export of ntdll (`row` 1) or kernel32 (`row` 2).
std::uint64_t ApiSystemDllExport(TCpuContext* cpu, std::uint32_t row, const char* name);
TCpuStatus ApiContinueInSystemDll(TCpuContext* cpu, std::uint32_t row, const char* name);

TCpuStatus Api__except_handler3(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlUnwind(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_AddVectoredExceptionHandler(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RemoveVectoredExceptionHandler(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_DebugBreak(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RaiseException(TCpuContext* cpu, std::uint64_t* arguments);
