#include "api/api_frame.h"

#include "machine/process.h"

std::uint32_t ApiSetLastError(TCpuContext* cpu, std::uint32_t error) {
  auto* thread = static_cast<TEmuThread*>(cpu->Thread);
  if (thread == nullptr) return 0;
  std::uint64_t at = thread->TebAddress + (cpu->Mode == CPU_MODE_LONG ? API_TEB_LAST_ERROR_64
                                                                      : API_TEB_LAST_ERROR_32);
  cpu->WriteData(cpu, at, 4, &error);
  if (error != 0) cpu->Rflags |= CPU_FLAG_CF;
  return 0;
}

TCpuStatus Api_RtlRestoreLastWin32Error(TCpuContext* cpu, std::uint64_t* arguments) {
  cpu->Gpr[CPU_RAX] = 0;
  ApiSetLastError(cpu, static_cast<std::uint32_t>(arguments[0]));
  return CPU_DONE;
}
