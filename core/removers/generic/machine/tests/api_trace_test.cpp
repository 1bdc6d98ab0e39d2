// The per-process API trace: its hash, the full-trace report and the report
// at the end of the process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "machine/run/api_trace.h"
#include "machine/tests/process_fixture.h"

namespace {

std::vector<TEmuMachineEvent> TakeTraceEvents(TEmuMachine* machine) {
  std::vector<TEmuMachineEvent> out;
  TEmuMachineEvent e{};
  while (EmuTakeMachineEvent(machine, &e))
    if (e.Kind == EMU_EV_API_TRACE) out.push_back(e);
  return out;
}

TEST(ApiTrace, HashOfBytes) {
  // The running value after each letter of "abc".
  EXPECT_EQ(EmuApiTraceHash("a", 1), 0x3AB551CEu);
  EXPECT_EQ(EmuApiTraceHash("ab", 2), 0xD1F42701u);
  EXPECT_EQ(EmuApiTraceHash("abc", 3), 0x0C96E87Fu);
  EXPECT_EQ(EmuApiTraceHash("", 0), 0u);
  // Bytes are unsigned: 0xFF selects the table's last entry (0x2D02EF8D).
  EXPECT_EQ(EmuApiTraceHash("\xFF", 1), 0x2D02EF8Du);
  // A zero byte inside a buffer is hashed like any other.
  EXPECT_NE(EmuApiTraceHash("a\0b", 3), EmuApiTraceHash("ab", 2));
}

TEST(ApiTrace, AppendsCodesAndHashes) {
  TProcessFixture f;
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  TEmuThread* t = f.Thread(p);
  ASSERT_NE(t, nullptr);
  TCpuContext* cpu = &t->Cpu;
  EmuTraceApiValue(cpu, 4194);
  EmuTraceApiString(cpu, "abc");
  EmuTraceApiString(cpu, "");
  EmuTraceApiString(cpu, nullptr);
  EmuTraceApiString(cpu, "\xFF");
  EmuTraceApiBuffer(cpu, "abc", 3);
  EmuTraceApiBuffer(cpu, nullptr, 3);  // nothing
  EmuTraceApiBuffer(cpu, "abc", 0);    // the hash of no bytes
  const std::vector<std::uint16_t> want = {4194, 0xE87F, 0, 0, 0xEF8D, 0xE87F, 0};
  ASSERT_EQ(p->TraceCount, want.size());
  EXPECT_EQ(std::vector<std::uint16_t>(p->TraceEntries, p->TraceEntries + p->TraceCount), want);
  EXPECT_TRUE(TakeTraceEvents(f.Machine).empty());
}

TEST(ApiTrace, FullTraceIsReportedOnceAtTheLastEntry) {
  TProcessFixture f;
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  TEmuThread* t = f.Thread(p);
  ASSERT_NE(t, nullptr);
  f.Machine->TraceFlags = EMU_TRACE_API;
  TEmuMachineEvent drop{};
  while (EmuTakeMachineEvent(f.Machine, &drop)) {
  }
  for (std::uint32_t i = 0; i + 1 < EMU_API_TRACE_ENTRIES; ++i)
    EmuTraceApiValue(&t->Cpu, std::uint16_t(i));
  EXPECT_TRUE(TakeTraceEvents(f.Machine).empty());
  EmuTraceApiString(&t->Cpu, "abc");  // the 4,096th entry
  std::vector<TEmuMachineEvent> events = TakeTraceEvents(f.Machine);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Process, p);
  EXPECT_EQ(events[0].Thread, nullptr);
  EXPECT_EQ(events[0].TraceReport.Count, EMU_API_TRACE_ENTRIES);
  ASSERT_EQ(events[0].TraceReport.Entries, p->TraceEntries);
  EXPECT_EQ(events[0].TraceReport.Entries[4094], 4094);
  EXPECT_EQ(events[0].TraceReport.Entries[4095], 0xE87F);
  // Later entries are dropped; neither they nor the end of the process
  // report again.
  EmuTraceApiValue(&t->Cpu, 7);
  EmuTraceApiBuffer(&t->Cpu, "x", 1);
  EXPECT_EQ(p->TraceCount, EMU_API_TRACE_ENTRIES);
  EXPECT_EQ(p->TraceEntries[4095], 0xE87F);
  EmuReportApiTrace(&t->Cpu);
  EmuTerminateThread(t, 0, EMU_TERM_PROCESS_EVENT);
  EXPECT_TRUE(TakeTraceEvents(f.Machine).empty());
}

// The end of a process reports what its trace holds, once, while API
// tracing is on.
TEST(ApiTrace, ProcessEndReportsTheTrace) {
  struct TCase {
    const char* Name;
    std::uint32_t Entries;
    std::uint32_t TraceFlags;
    std::uint32_t ExpectedEvents;
  };
  const std::vector<TCase> cases = {
      {"ten entries", 10, EMU_TRACE_API, 1},
      {"no entries", 0, EMU_TRACE_API, 0},
      {"tracing off", 10, EMU_TRACE_EXCEPTION, 0},
  };
  for (const auto& c : cases) {
    TProcessFixture f;
    TEmuProcess* p = nullptr;
    ASSERT_EQ(f.Create(&p), 0);
    TEmuThread* t = f.Thread(p);
    ASSERT_NE(t, nullptr);
    f.Machine->TraceFlags = c.TraceFlags;
    for (std::uint32_t i = 0; i < c.Entries; ++i) EmuTraceApiValue(&t->Cpu, std::uint16_t(100 + i));
    EmuTerminateThread(t, 3, EMU_TERM_PROCESS_EVENT);
    std::vector<TEmuMachineEvent> events = TakeTraceEvents(f.Machine);
    ASSERT_EQ(events.size(), c.ExpectedEvents) << c.Name;
    if (!events.empty()) {
      EXPECT_EQ(events[0].Process, p) << c.Name;
      EXPECT_EQ(events[0].TraceReport.Count, c.Entries) << c.Name;
      EXPECT_EQ(events[0].TraceReport.Entries[9], 109) << c.Name;
    }
  }
}

// With the event queue exhausted the report is dropped, and stays due: the
// end of the process delivers it.
TEST(ApiTrace, ReportWithoutAnEventRecordStaysDue) {
  TProcessFixture f;
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  TEmuThread* t = f.Thread(p);
  ASSERT_NE(t, nullptr);
  f.Machine->TraceFlags = EMU_TRACE_API;
  while (EmuQueueMachineEvent(f.Machine, EMU_EV_IDLE)) {
  }
  EmuTraceApiValue(&t->Cpu, 1);
  EmuReportApiTrace(&t->Cpu);
  EXPECT_EQ(p->StateFlags & EMU_PSF_TRACE_REPORTED, 0u);
  EXPECT_TRUE(TakeTraceEvents(f.Machine).empty());  // also frees the records
  EmuTraceApiValue(&t->Cpu, 2);
  EmuTerminateThread(t, 0, EMU_TERM_PROCESS_EVENT);
  std::vector<TEmuMachineEvent> events = TakeTraceEvents(f.Machine);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].TraceReport.Count, 2u);
}

}  // namespace
