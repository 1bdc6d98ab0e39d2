// NTSTATUS values as Win32 errors: the table behind RtlNtStatusToDosError
// and the last-status routine of the handlers.
#pragma once

#include <cstdint>

#include "api/api_dispatch.h"
#include "platform/win_constants.h"
#include "cpu/cpu_context.h"
#include "platform/nt_types.h"

struct TApiStatusErrorRow {
  std::uint32_t Status;
  std::uint32_t Error;
};

// Sorted by status, each status once (the generator checks).
extern const TApiStatusErrorRow g_ApiStatusErrorRows[];
extern const std::uint32_t g_ApiStatusErrorRowCount;

// A status without a row answers API_ERROR_MR_MID_NOT_FOUND.
std::uint32_t ApiStatusToWin32Error(std::uint32_t status);

// With a calling thread: the status into the TEB's LastStatusValue, its
// Win32 error into LastErrorValue (failed writes ignored) and, when that
// error is not 0, the carry flag set (never cleared). Answers the error.
std::uint32_t ApiSetLastStatus(TCpuContext* cpu, std::uint32_t status);

// The answer of a call that succeeded: RAX = `value`.
inline TCpuStatus ApiAnswer(TCpuContext* cpu, std::uint64_t value) {
  cpu->Gpr[CPU_RAX] = value;
  return CPU_DONE;
}

// The answer of an NT form: RAX = the status.
inline TCpuStatus ApiAnswerStatus(TCpuContext* cpu, std::uint32_t status) {
  cpu->Gpr[CPU_RAX] = status;
  return CPU_DONE;
}

// The failure answer of a Win32 form: the last status and error from
// `status`, RAX = `value`.
inline TCpuStatus ApiFailWin32(TCpuContext* cpu, std::uint32_t status, std::uint64_t value = 0) {
  ApiSetLastStatus(cpu, status);
  cpu->Gpr[CPU_RAX] = value;
  return CPU_DONE;
}

// The same for a status of the machine's file, object or handle work:
// running out of handles or object memory (STATUS_INSUFFICIENT_RESOURCES)
// also ends the run as out of memory.
inline TCpuStatus ApiFailWin32OrOutOfMemory(TCpuContext* cpu, NTSTATUS status, std::uint64_t value = 0) {
  ApiFailWin32(cpu, std::uint32_t(status), value);
  return status == STATUS_INSUFFICIENT_RESOURCES ? TCpuStatus(API_RESULT_OUT_OF_MEMORY) : TCpuStatus(CPU_DONE);
}

// RtlNtStatusToDosError: LastStatusValue written, RAX = the error.
TCpuStatus Api_RtlNtStatusToDosError(TCpuContext* cpu, std::uint64_t* arguments);
// RtlNtStatusToDosErrorNoTeb: RAX = the error, nothing written.
TCpuStatus Api_RtlNtStatusToDosErrorNoTeb(TCpuContext* cpu, std::uint64_t* arguments);
// RtlSetLastWin32ErrorAndNtStatusFromNtStatus: both TEB fields written and
// RAX = the error; nothing at all without a thread; the carry flag stays.
TCpuStatus Api_RtlSetLastWin32ErrorAndNtStatusFromNtStatus(TCpuContext* cpu, std::uint64_t* arguments);
