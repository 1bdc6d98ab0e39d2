// How a guest call of an emulated export reaches its handler: the trap of the
// export's stub (or a system call mapped to an export) hands its API id to
// EmuDispatchApiCall, which finds the export's record, charges the call,
// collects the arguments, runs the handler or gives the fixed answer, and
// turns the handler's result into machine events.
#pragma once

#include <cstdint>

#include "api/api_catalogue.h"
#include "cpu/cpu_context.h"

// Handler results beyond the CPU's own statuses.
enum : TCpuStatus {
  EMU_STEP_STOP = 48,
  API_RESULT_UNHANDLED = 51,
  API_RESULT_OUT_OF_MEMORY = 52,
  API_RESULT_INPUT_WAIT = 53,
  API_RESULT_KEEP_REGISTERS = 0x80,
};

// One entry of the client's override list (TEmuMachine::Overrides,
// TEmuMachine::OverrideCount entries): the handler entry replaces the
// catalogue's for this id; the entry added last wins.
struct TApiOverride {
  TApiHandlerEntry Entry;
  TApiId Id;
};

// Module slots 0 to 48 exist until the loader keeps a module array per
// process: slot r (1 to 48) is the emulated DLL of catalogue row r.
inline constexpr std::uint32_t API_STATIC_MODULE_SLOTS = 49;

// Length of the trapping instruction LOCK MOV EBX, imm32.
inline constexpr std::uint8_t API_TRAP_LENGTH = 6;

// `argumentPointer`: where the first stack argument lies for a 32-bit call,
// the caller's register home area for a 64-bit call. The trap is the current
// instruction of `cpu` (InstructionBytes, Length).
TCpuStatus EmuDispatchApiCall(TCpuContext* cpu, TApiId id, std::uint64_t argumentPointer);

// The export record of an id, or null when the id names none.
const TApiExport* ApiFindExportById(TApiId id, const TApiDllRow** rowOut);

// Base and size of an emulated DLL's built-in image in a bitness (0 when
// the row has no image of that bitness).
struct TApiImageRange {
  std::uint64_t Base;
  std::uint32_t Size;
};
TApiImageRange ApiBuiltinImageRange(std::uint32_t row, bool is64Bit);
