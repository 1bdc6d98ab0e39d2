// The per-process API trace and its report event.
#include "machine/run/api_trace.h"

#include <array>
#include <cstring>

#include "machine/machine.h"
#include "machine/processes/process.h"

// Turns strings and buffers into 16-bit hashes and appends them, with raw codes, to the trace held
// by the CPU's process. The EmuTrace functions all go through Append, which drops values when
// there is no process or no room and reports the trace itself when the last slot fills. The report
// runs at most once per process, guarded by a state flag. The assertion here ties the array's size
// to the constant that Append uses as its bound.
static_assert(sizeof(TEmuProcess::TraceEntries) / sizeof(std::uint16_t) == EMU_API_TRACE_ENTRIES);

namespace {

constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // One step per bit of the index: 128 shifts down to 1 in seven steps, and the eighth leaves
    // 0xEDB88320 in entry 128.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == 0x77073096u);

inline std::uint32_t Step(std::uint32_t h, std::uint8_t b) {
  // The sum wraps at 32 bits. From h = 0, the single byte 1 gives 0x77073096, so its trace entry
  // is 0x3096.
  return (h ^ kCrcTable[b]) + ((h >> 6) | (h << 26));
}

inline TEmuProcess* ProcessOf(TCpuContext* cpu) { return static_cast<TEmuProcess*>(cpu->Process); }

void Append(TCpuContext* cpu, std::uint16_t value) {
  TEmuProcess* process = ProcessOf(cpu);
  if (!process || process->TraceCount >= EMU_API_TRACE_ENTRIES) return;
  process->TraceEntries[process->TraceCount++] = value;
  if (process->TraceCount == EMU_API_TRACE_ENTRIES) EmuReportApiTrace(cpu);
}

}  // namespace

std::uint32_t EmuApiTraceHash(const void* data, std::size_t length) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint32_t h = 0;
  for (std::size_t i = 0; i < length; ++i) h = Step(h, bytes[i]);
  return h;
}

void EmuTraceApiValue(TCpuContext* cpu, std::uint16_t value) { Append(cpu, value); }

void EmuTraceApiString(TCpuContext* cpu, const char* text) {
  std::uint32_t h = 0;
  if (text)
    for (const char* p = text; *p; ++p) h = Step(h, static_cast<std::uint8_t>(*p));
  Append(cpu, static_cast<std::uint16_t>(h));
}

void EmuTraceApiBuffer(TCpuContext* cpu, const void* data, std::size_t length) {
  if (!data) return;
  Append(cpu, static_cast<std::uint16_t>(EmuApiTraceHash(data, length)));
}

void EmuReportApiTrace(TCpuContext* cpu) {
  if (TEmuProcess* process = ProcessOf(cpu)) EmuReportProcessApiTrace(process);
}

void EmuReportProcessApiTrace(TEmuProcess* process) {
  if ((process->StateFlags & EMU_PSF_TRACE_REPORTED) || process->TraceCount == 0) return;
  TEmuMachineEvent* e = EmuQueueMachineEvent(process->Machine, EMU_EV_API_TRACE);
  // Without an event record the report is dropped and stays due: the end of
  // the process tries again.
  if (!e) return;
  // Set only once an event record is held; setting it earlier would lose the trace when the queue
  // has none.
  process->StateFlags |= EMU_PSF_TRACE_REPORTED;
  e->Process = process;
  e->Thread = nullptr;
  e->TraceReport.Entries = process->TraceEntries;
  e->TraceReport.Count = process->TraceCount;
}
