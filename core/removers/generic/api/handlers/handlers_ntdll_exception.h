// ntdll's handlers for continuing after an exception, raising one, restoring
// a context, and ending threads and processes.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"

TCpuStatus Api_NtContinue(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtRaiseException(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlRaiseException(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlRestoreContext(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtTerminateThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtTerminateProcess(TCpuContext* cpu, std::uint64_t* arguments);
