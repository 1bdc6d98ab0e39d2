// TEMPORARY, test binary only: stand-ins for the fault delivery, which is being
// written on another branch. Removed when
// those land.
#include "machine/client.h"
#include "machine/process.h"

std::uint32_t EmuBuildExceptionRecord64(TCpuContext*, TCpuStatus, std::uint8_t*) { return 0; }
std::uint32_t EmuBuildExceptionRecord32(TCpuContext*, TCpuStatus, std::uint8_t*) { return 0; }
TCpuStatus EmuDeliverToGuest(TCpuContext*, const std::uint8_t*, std::uint32_t) { return 48; }
