// Activation contexts: the machine has none, so section look-ups fail and
// QueryActCtxW only checks its arguments (it writes nothing).
#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/handlers/handlers_module.h"

TCpuStatus Api_FindActCtxSectionStringA(TCpuContext* cpu, std::uint64_t*) {
  ApiSetLastError(cpu, 87);
  cpu->Gpr[CPU_RAX] = 0;
  return CPU_DONE;
}

TCpuStatus Api_QueryActCtxW(TCpuContext* cpu, std::uint64_t* a) {
  const auto flags = std::uint32_t(a[0]);
  const std::uint64_t subInstance = a[2];
  const auto infoClass = std::uint32_t(a[3]);
  const std::uint64_t buffer = a[4];
  const std::uint64_t bufferSize = a[5];
  const std::uint64_t written = a[6];
  const bool is64 = cpu->Mode == CPU_MODE_LONG;
  auto pointer = [is64](std::uint64_t v) { return is64 ? v : (v & 0xFFFFFFFFu); };
  cpu->Gpr[CPU_RAX] = 1;
  if (flags & 0x3) return CPU_DONE;
  if (flags & 0x7FFFFFE0u) return ApiFailWin32(cpu, STATUS_INVALID_PARAMETER_1);
  if (infoClass == 0 || infoClass > 4) return ApiFailWin32(cpu, STATUS_INVALID_PARAMETER_2);
  if ((infoClass == 3 || infoClass == 4) && !pointer(subInstance)) return ApiFailWin32(cpu, STATUS_INVALID_PARAMETER_3);
  if (!pointer(buffer)) {
    if (pointer(bufferSize)) return ApiFailWin32(cpu, STATUS_INVALID_PARAMETER_4);
    if (!pointer(written)) return ApiFailWin32(cpu, STATUS_INVALID_PARAMETER_5);
  }
  if (((flags >> 2) & 7) >= 3) return ApiFailWin32(cpu, STATUS_INVALID_PARAMETER_1);
  return CPU_DONE;
}
