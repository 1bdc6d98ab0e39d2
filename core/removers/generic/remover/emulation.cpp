// The scan driver's side of emulation: the guest-memory routines the machine
// installs, and the run of the file under test in an emulated machine.
#include "remover/emulation_bridge.h"
#include "remover/remover.h"

namespace {

uint32_t NoRead(TEmuProcess*, uint32_t, void*, uint32_t) { return 0; }
uint32_t NoWrite(TEmuProcess*, uint32_t, const void*, uint32_t) { return 0; }

TGuestMemoryAccess Access{NoRead, NoWrite};

}  // namespace

TGuestMemoryAccess SetGuestMemoryAccess(TGuestMemoryAccess access) {
  TGuestMemoryAccess previous = Access;
  Access.Read = access.Read ? access.Read : NoRead;
  Access.Write = access.Write ? access.Write : NoWrite;
  return previous;
}

uint32_t GuestRead(TEmuProcess* process, uint32_t address, void* buffer, uint32_t length) {
  return Access.Read(process, address, buffer, length);
}

uint32_t GuestWrite(TEmuProcess* process, uint32_t address, const void* buffer, uint32_t length) {
  return Access.Write(process, address, buffer, length);
}

TResultCode TRemover::EmulateFile() {
  RerunRequested = true;
  RunCount = 0;
  TResultCode r = 0;
  while (RerunRequested) {
    // No emulated machine is built into this program yet, so no machine can
    // be created for the sample: the run ends as one that could not start.
    r = RC_NOT_EMULATED;
    RerunRequested = false;
    Process = nullptr;
    Thread = nullptr;
    Session = nullptr;
    Regs = nullptr;
    Cpu = nullptr;
    ++RunCount;
  }
  return r;
}
