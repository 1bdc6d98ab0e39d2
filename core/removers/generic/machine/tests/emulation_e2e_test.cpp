// End to end: programs built by the mingw-w64 cross compilers (32-bit and
// 64-bit, no C run time) run in a fresh machine from creation to their entry
// point, take an access violation, a division by zero, a breakpoint and a
// single-step trap through their own handlers, and stop at the first export
// that has no handler. The programs record what their handlers saw in a
// section of their own, which the tests read back from guest memory.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "machine/run/client.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"
#include "machine/processes/thread.h"
#include "machine/tests/program_run.h"
#include "support/file_bytes.h"

namespace {

using e2e::Le32;
using e2e::SectionRva;
using e2e::TProgramRun;
using e2e::TSeenEvent;

const std::string kPrograms = PURGIX_MACHINE_E2E_DIR;

// What the program's handlers recorded (the layout of its Results record).
struct TResults {
  std::uint32_t Count = 0;
  std::uint32_t FrameHandlerCalls = 0;
  std::uint32_t Codes[8] = {};
  std::uint64_t Addresses[8] = {};
  std::uint64_t Expected[8] = {};
  std::uint32_t Marker = 0;
  std::uint32_t TlsCalls = 0;
};

TResults ReadResults(TEmuProcess* process, std::uint64_t at) {
  std::uint8_t raw[176] = {};
  std::uint32_t count = 0;
  EXPECT_TRUE(EmuReadProcessMemory(process, at, raw, sizeof raw, &count, 0));
  TResults r;
  auto u32 = [&](unsigned o) {
    return std::uint32_t(raw[o]) | std::uint32_t(raw[o + 1]) << 8 | std::uint32_t(raw[o + 2]) << 16 |
           std::uint32_t(raw[o + 3]) << 24;
  };
  auto u64 = [&](unsigned o) { return std::uint64_t(u32(o)) | std::uint64_t(u32(o + 4)) << 32; };
  r.Count = u32(0);
  r.FrameHandlerCalls = u32(4);
  for (unsigned i = 0; i < 8; ++i) {
    r.Codes[i] = u32(8 + 4 * i);
    r.Addresses[i] = u64(40 + 8 * i);
    r.Expected[i] = u64(104 + 8 * i);
  }
  r.Marker = u32(168);
  r.TlsCalls = u32(172);
  return r;
}


struct TArch {
  const char* Name;
  bool Is64Bit;
};

class EmulationEndToEnd : public ::testing::TestWithParam<TArch> {
 protected:
  void SetUp() override {
    Program = ReadFileBytes(kPrograms + "/seh_program_" + GetParam().Name + ".exe");
    if (Program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built no program";
    ResultsRva = SectionRva(Program, ".rslt");
    ASSERT_NE(ResultsRva, 0u);
  }
  std::vector<std::uint8_t> Program;
  std::uint32_t ResultsRva = 0;
};

constexpr std::uint32_t kAccessViolation = 0xC0000005;
constexpr std::uint32_t kDivideByZero = 0xC0000094;
constexpr std::uint32_t kBreakpoint = 0x80000003;
constexpr std::uint32_t kSingleStep = 0x80000004;

void ExpectHandlersSawEveryException(const TProgramRun& run, const TResults& r, bool is64Bit) {
  const std::uint32_t expected[] = {kAccessViolation, kDivideByZero, kBreakpoint, kSingleStep,
                                    kAccessViolation};
  const std::uint32_t count = is64Bit ? 4 : 5;
  ASSERT_EQ(r.Count, count) << run.Kinds();
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(r.Codes[i], expected[i]) << "exception " << i;
    EXPECT_NE(r.Expected[i], 0u) << "exception " << i;
    // The record's address: the faulting instruction, the breakpoint
    // itself, and for the trap the instruction after the traced one.
    EXPECT_EQ(r.Addresses[i], r.Expected[i]) << "exception " << i;
  }
  EXPECT_EQ(r.FrameHandlerCalls, is64Bit ? 0u : 1u);
  EXPECT_EQ(r.Marker, 0x600DF00Du);
  // The loader ran the image's TLS callback once, before the entry point.
  EXPECT_EQ(r.TlsCalls, 1u);
}

TEST_P(EmulationEndToEnd, RunsToTheEntryTakesItsExceptionsAndStopsAtTheFirstMissingExport) {
  TProgramRun run(Program, 0);
  ASSERT_EQ(run.Created, 0);
  ASSERT_FALSE(run.Events.empty());
  ASSERT_NE(run.Process, nullptr) << run.Kinds();
  EXPECT_EQ(run.Events.front().Kind, EMU_EV_PROCESS_CREATED) << run.Kinds();
  // The start at the entry comes before the stop.
  bool entered = false;
  for (const TSeenEvent& e : run.Events) entered |= e.Kind == EMU_EV_GUEST_ENTRY && e.EntryKind == 2;
  EXPECT_TRUE(entered) << run.Kinds();
  const TSeenEvent& last = run.Events.back();
  ASSERT_EQ(last.Kind, EMU_EV_API_UNHANDLED) << run.Kinds() << " " << last.Module << "!" << last.Export;
  EXPECT_EQ(last.Export, "GetLargePageMinimum") << last.Module;
  EXPECT_STRCASEEQ(last.Module.c_str(), "kernel32.dll");
  // No exception reached the client: every one went to the guest.
  for (const TSeenEvent& e : run.Events) EXPECT_NE(e.Kind, EMU_EV_EXCEPTION);
  ExpectHandlersSawEveryException(run, ReadResults(run.Process, run.Process->ImageBase + ResultsRva),
                                  GetParam().Is64Bit);
}

TEST_P(EmulationEndToEnd, ExceptionEventsAnsweredWithDeliveryReachTheSameHandlers) {
  TProgramRun run(Program, EMU_TRACE_EXCEPTION);
  ASSERT_EQ(run.Created, 0);
  ASSERT_NE(run.Process, nullptr) << run.Kinds();
  const TResults r = ReadResults(run.Process, run.Process->ImageBase + ResultsRva);
  ASSERT_EQ(run.Events.back().Kind, EMU_EV_API_UNHANDLED) << run.Kinds();
  EXPECT_EQ(run.Events.back().Export, "GetLargePageMinimum");
  ExpectHandlersSawEveryException(run, r, GetParam().Is64Bit);
  // One exception event per exception, in order, with the CPU's status and
  // the faulting instruction.
  std::vector<TSeenEvent> faults;
  for (const TSeenEvent& e : run.Events)
    if (e.Kind == EMU_EV_EXCEPTION) faults.push_back(e);
  const std::uint8_t statuses[] = {0x1E, 0x10, 0x13, 0x11, 0x1E};
  ASSERT_EQ(faults.size(), std::size_t(r.Count)) << run.Kinds();
  for (std::size_t i = 0; i < faults.size(); ++i) {
    EXPECT_EQ(faults[i].FaultStatus, statuses[i]) << "exception " << i;
    EXPECT_EQ(faults[i].FaultRip, r.Expected[i]) << "exception " << i;
  }
}

// Reads a range of guest memory page by page; unreadable pages read as a
// marker so that two runs compare equal only when the same pages exist.
std::vector<std::uint8_t> Snapshot(TEmuProcess* process, std::uint64_t base, std::uint64_t size) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> page(4096);
  for (std::uint64_t at = base; at < base + size; at += 4096) {
    std::uint32_t count = 0;
    if (EmuReadProcessMemory(process, at, page.data(), 4096, &count, 0))
      out.insert(out.end(), page.begin(), page.end());
    else
      out.push_back(0xEE);
  }
  return out;
}

TEST_P(EmulationEndToEnd, SameMachineTwiceGivesTheSameEventsClocksAndMemory) {
  TProgramRun first(Program, 0);
  TProgramRun second(Program, 0);
  ASSERT_EQ(first.Created, 0);
  ASSERT_EQ(second.Created, 0);
  ASSERT_NE(first.Process, nullptr);
  ASSERT_NE(second.Process, nullptr);
  EXPECT_EQ(first.Events, second.Events) << first.Kinds() << " / " << second.Kinds();
  EXPECT_EQ(first.Machine->Clock, second.Machine->Clock);
  EXPECT_EQ(EmuGetTickCount(first.Machine), EmuGetTickCount(second.Machine));
  EXPECT_EQ(EmuGetSystemTime(first.Machine), EmuGetSystemTime(second.Machine));
  TEmuThread* a = first.Machine->CurrentThread;
  TEmuThread* b = second.Machine->CurrentThread;
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->Cpu.Tsc, b->Cpu.Tsc);
  EXPECT_EQ(std::memcmp(a->Cpu.Gpr, b->Cpu.Gpr, sizeof a->Cpu.Gpr), 0);
  EXPECT_EQ(a->Cpu.Rip, b->Cpu.Rip);
  EXPECT_EQ(first.Process->ImageBase, second.Process->ImageBase);
  EXPECT_EQ(Snapshot(first.Process, first.Process->ImageBase, first.Process->ImageSize),
            Snapshot(second.Process, second.Process->ImageBase, second.Process->ImageSize));
  // The stack, the thread and process blocks.
  EXPECT_EQ(Snapshot(first.Process, a->StackLimit, 0x4000), Snapshot(second.Process, b->StackLimit, 0x4000));
  EXPECT_EQ(Snapshot(first.Process, a->TebAddress, 0x2000), Snapshot(second.Process, b->TebAddress, 0x2000));
  EXPECT_EQ(Snapshot(first.Process, first.Process->PebAddress, 0x1000),
            Snapshot(second.Process, second.Process->PebAddress, 0x1000));
}

INSTANTIATE_TEST_SUITE_P(Programs, EmulationEndToEnd,
                         ::testing::Values(TArch{"x86_64", true}, TArch{"i686", false}),
                         [](const ::testing::TestParamInfo<TArch>& info) {
                           return std::string(info.param.Name);
                         });

}  // namespace
