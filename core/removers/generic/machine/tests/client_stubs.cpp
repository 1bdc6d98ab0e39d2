// TEMPORARY, test binary only: stand-ins for the first-process start and the
// fault delivery, which are being written on other branches. Removed when
// those land.
#include "machine/client.h"
#include "machine/process.h"

TResultCode EmuStartProcess(TEmuMachine*, const TEmuStartRecord*, TEmuProcess**, TEmuThread**) {
  return RC_NOT_IMPLEMENTED;
}
std::uint32_t EmuBuildExceptionRecord64(TCpuContext*, TCpuStatus, std::uint8_t*) { return 0; }
std::uint32_t EmuBuildExceptionRecord32(TCpuContext*, TCpuStatus, std::uint8_t*) { return 0; }
TCpuStatus EmuDeliverToGuest(TCpuContext*, const std::uint8_t*, std::uint32_t) { return 48; }
