// NTSTATUS to Win32 error mapping of the handlers' failures, and the routine
// that reports a status as the calling thread's last error.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "platform/nt_types.h"

// The Win32 code of a status (317, ERROR_MR_MID_NOT_FOUND, when the table
// has no row for it).
std::uint32_t ApiMapStatusToError(NTSTATUS status);

// With a calling thread: writes the status into the TEB's LastStatusValue
// and the mapped code into LastErrorValue (failed writes are ignored) and
// sets the carry flag when the code is non-zero. Answers the code.
std::uint32_t ApiSetLastStatus(TCpuContext* cpu, NTSTATUS status);
