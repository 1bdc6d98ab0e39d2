// What the machine needs of the emulated API above it, as calls it owns: the
// API layer fills one table of them and a machine is created with it
// (TEmuMachineConfig::Api), so the machine never names the handlers or the
// dispatcher. The export catalogue itself is data below both
// (api/api_catalogue.h).
#pragma once

#include <cstdint>

#include "api/api_catalogue.h"
#include "cpu/cpu_context.h"

struct TEmuAtomTable;

// Handler and dispatcher results beyond the CPU's own statuses.
enum : TCpuStatus {
  EMU_STEP_STOP = 48,
  API_RESULT_UNHANDLED = 51,
  API_RESULT_OUT_OF_MEMORY = 52,
  API_RESULT_INPUT_WAIT = 53,
  API_RESULT_KEEP_REGISTERS = 0x80,
};

struct TEmuApiInterface {
  // Runs the export an API id names, for the thread of `cpu` whose current
  // instruction is the trap (a stub's, or a system call mapped to an
  // export). `argumentPointer`: where the first stack argument lies for a
  // 32-bit call, the caller's register home area for a 64-bit call.
  TCpuStatus (*DispatchCall)(TCpuContext* cpu, TApiId id, std::uint64_t argumentPointer);
  // The built-in handler entries of a catalogue row, one per export record.
  const TApiHandlerEntry* (*HandlerTable)(const TApiDllRow* row);
  // Frees an atom table the atom handlers made (null: none).
  void (*FreeAtomTable)(TEmuAtomTable* table);
};
