// The remover's only way into the emulated machine's memory. The machine
// installs its process-memory routines here; until one is installed every
// access reads or writes nothing.
#pragma once

#include <cstdint>

struct TEmuProcess;

struct TGuestMemoryAccess {
  // Each returns the bytes transferred (0 = failure).
  uint32_t (*Read)(TEmuProcess* process, uint32_t address, void* buffer, uint32_t length);
  uint32_t (*Write)(TEmuProcess* process, uint32_t address, const void* buffer, uint32_t length);
};

// Returns the previous routines.
TGuestMemoryAccess SetGuestMemoryAccess(TGuestMemoryAccess access);
uint32_t GuestRead(TEmuProcess* process, uint32_t address, void* buffer, uint32_t length);
uint32_t GuestWrite(TEmuProcess* process, uint32_t address, const void* buffer, uint32_t length);
