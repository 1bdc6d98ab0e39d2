#include "api/api_status.h"

#include "api/api_frame.h"
#include "machine/processes/process.h"

namespace {

TEmuThread* CallingThread(TCpuContext* cpu) { return static_cast<TEmuThread*>(cpu->Thread); }

void WriteTeb(TCpuContext* cpu, TEmuThread* thread, std::uint32_t offset32, std::uint32_t offset64,
              std::uint32_t value) {
  std::uint64_t at = thread->TebAddress + (cpu->Mode == CPU_MODE_LONG ? offset64 : offset32);
  cpu->WriteData(cpu, at, 4, &value);
}

}  // namespace

std::uint32_t ApiStatusToWin32Error(std::uint32_t status) {
  std::uint32_t lo = 0, hi = g_ApiStatusErrorRowCount;
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    if (g_ApiStatusErrorRows[mid].Status < status) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < g_ApiStatusErrorRowCount && g_ApiStatusErrorRows[lo].Status == status)
    return g_ApiStatusErrorRows[lo].Error;
  return API_ERROR_MR_MID_NOT_FOUND;
}

std::uint32_t ApiSetLastStatus(TCpuContext* cpu, std::uint32_t status) {
  TEmuThread* thread = CallingThread(cpu);
  if (thread) WriteTeb(cpu, thread, API_TEB_LAST_STATUS_32, API_TEB_LAST_STATUS_64, status);
  std::uint32_t error = ApiStatusToWin32Error(status);
  if (thread) {
    WriteTeb(cpu, thread, API_TEB_LAST_ERROR_32, API_TEB_LAST_ERROR_64, error);
    if (error != 0) cpu->Rflags |= CPU_FLAG_CF;
  }
  return error;
}

TCpuStatus Api_RtlNtStatusToDosError(TCpuContext* cpu, std::uint64_t* arguments) {
  auto status = static_cast<std::uint32_t>(arguments[0]);
  if (TEmuThread* thread = CallingThread(cpu))
    WriteTeb(cpu, thread, API_TEB_LAST_STATUS_32, API_TEB_LAST_STATUS_64, status);
  cpu->Gpr[CPU_RAX] = ApiStatusToWin32Error(status);
  return CPU_DONE;
}

TCpuStatus Api_RtlNtStatusToDosErrorNoTeb(TCpuContext* cpu, std::uint64_t* arguments) {
  cpu->Gpr[CPU_RAX] = ApiStatusToWin32Error(static_cast<std::uint32_t>(arguments[0]));
  return CPU_DONE;
}

TCpuStatus Api_RtlSetLastWin32ErrorAndNtStatusFromNtStatus(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuThread* thread = CallingThread(cpu);
  if (thread == nullptr) return CPU_DONE;
  auto status = static_cast<std::uint32_t>(arguments[0]);
  std::uint32_t error = ApiStatusToWin32Error(status);
  WriteTeb(cpu, thread, API_TEB_LAST_STATUS_32, API_TEB_LAST_STATUS_64, status);
  WriteTeb(cpu, thread, API_TEB_LAST_ERROR_32, API_TEB_LAST_ERROR_64, error);
  cpu->Gpr[CPU_RAX] = error;
  return CPU_DONE;
}
