// How a guest call of an emulated export reaches its handler: the trap of the
// export's stub (or a system call mapped to an export) hands its API id to
// EmuDispatchApiCall, which finds the export's record, charges the call,
// collects the arguments, runs the handler or gives the fixed answer, and
// turns the handler's result into machine events.
#pragma once

#include <cstdint>

#include "api/api_catalogue.h"
#include "cpu/cpu_context.h"
#include "machine/api_interface.h"

// One entry of a row's handler table per export record (same index as the
// row's Exports), generated with the catalogue; model rows share their
// model's table.
extern const TApiHandlerEntry* const g_ApiHandlerTables[API_DLL_ROW_COUNT];
const TApiHandlerEntry* ApiHandlerTable(const TApiDllRow* row);

// `argumentPointer`: where the first stack argument lies for a 32-bit call,
// the caller's register home area for a 64-bit call. The trap is the current
// instruction of `cpu` (InstructionBytes, Length).
TCpuStatus EmuDispatchApiCall(TCpuContext* cpu, TApiId id, std::uint64_t argumentPointer);

// The API as a machine sees it: the dispatcher, the handler tables and the
// atom tables' release. Every machine that runs guest calls is created with
// it (TEmuMachineConfig::Api).
extern const TEmuApiInterface g_ApiMachineInterface;
