// The API trace: while trace flag EMU_TRACE_API is on, API handlers append a
// compact fingerprint of what each process does to the process's record (a
// 16-bit code per noteworthy call, then 16-bit hashes of its string or
// buffer arguments). The trace is handed to the client once, as one
// EMU_EV_API_TRACE event, when it is full or when the process ends.
//
// Handlers test the trace flag themselves before they call these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/cpu_context.h"

struct TEmuProcess;

// Entries one process's trace holds.
inline constexpr std::uint32_t EMU_API_TRACE_ENTRIES = 4096;

// The full 32-bit hash of `length` bytes: h = 0; per byte b,
// h = (h XOR T[b]) + (h rotated right by 6), with T the CRC-32 table of the
// reflected polynomial 0xEDB88320. A trace entry keeps its low 16 bits.
std::uint32_t EmuApiTraceHash(const void* data, std::size_t length);

// Appends `value` to the trace of the CPU's process.
void EmuTraceApiValue(TCpuContext* cpu, std::uint16_t value);
// Appends the hash of the zero-terminated 8-bit `text` (0 for none).
void EmuTraceApiString(TCpuContext* cpu, const char* text);
// Appends the hash of `length` bytes; nothing for null `data`.
void EmuTraceApiBuffer(TCpuContext* cpu, const void* data, std::size_t length);
// Queues the process's trace as EMU_EV_API_TRACE, at most once per process
// and only when it holds entries.
void EmuReportApiTrace(TCpuContext* cpu);
// The same for `process` (the end of a process).
void EmuReportProcessApiTrace(TEmuProcess* process);
