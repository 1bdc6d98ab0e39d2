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

std::uint64_t ApiVariableArguments(TCpuContext* cpu, unsigned fixed) {
  const std::uint64_t sp = cpu->Gpr[CPU_RSP];
  if (!ApiIs64(cpu)) return (sp + 8 + 4ULL * fixed) & 0xFFFFFFFFu;
  // The stub lowered RSP by 0x78 below the return address: the caller's
  // home area starts at RSP + 0x80.
  const std::uint64_t home = sp + 0x80;
  static constexpr std::uint8_t kRegisters[4] = {CPU_RCX, CPU_RDX, CPU_R8, CPU_R9};
  for (unsigned i = fixed; i < 4; ++i) ApiWriteGuestValue(cpu, home + 8 * i, cpu->Gpr[kRegisters[i]], 8);
  return home + 8ULL * fixed;
}
