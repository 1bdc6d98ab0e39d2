// Handle arguments and the process a handle names: what every handler that
// takes a handle, and every handler that works on another process, uses.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "platform/win_constants.h"

struct TEmuProcess;

// A handle argument as the guest meant it: 32-bit guests' values are
// sign-extended, so 0xFFFFFFFF is the pseudo handle -1.
std::uint64_t ApiHandleArgument(const TCpuContext* cpu, std::uint64_t value);
// The process a handle names with `access`: -1 is the calling process;
// otherwise STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH,
// STATUS_ACCESS_DENIED, or STATUS_PROCESS_IS_TERMINATING for a process
// object whose record is gone.
NTSTATUS ApiResolveProcess(TCpuContext* cpu, std::uint64_t handle, std::uint32_t access,
                           TEmuProcess** processOut);
bool ApiProcessEnding(const TEmuProcess* process);
// A foreign target still starting (some thread of it can run before its
// loader has): the call is to be issued again, and the instruction pointer
// has moved back. A target whose every thread is held is ready, so a
// process created suspended can be worked on; an ending target never waits
// (the operation reports it).
bool ApiTargetWaits(TCpuContext* cpu, TEmuProcess* target);
