// The thread program (built by the mingw-w64 cross compilers, x86 and x64)
// runs in a fresh machine from creation to its ExitProcess: TLS slots in two
// threads, a suspended thread's counts, its exit code before and after, an
// APC delivered by an alertable SleepEx, the error answers, and an exit code
// it computes while a second thread still runs. What it saw is compared
// with the same program's run under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/api_dispatch.h"
#include "api/tests/wine_compare.h"
#include "machine/run/client.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"
#include "machine/tests/program_run.h"
#include "machine/processes/thread.h"
#include "support/file_bytes.h"

// Its own namespace: the field names of its record (kMarker among them) are
// those of other program tests too, which a unity build puts beside it.
namespace thread_programs_test {
namespace {

using e2e::SectionRva;

const std::string kThreadProgramsDir = PURGIX_API_THREAD_PROGRAMS;

// The program's record (its field order).
enum {
  kTlsMain, kTlsChild, kTlsValueMain, kTlsValueChild, kExitCodeBefore, kSuspendPrevious,
  kResumePrevious1, kResumePrevious2, kWaitResult, kExitCodeAfter, kApcCalls, kApcData,
  kSleepExResult, kTlsGetBadIndex, kTlsGetBadIndexError, kTlsFreeBadIndex, kTlsFreeBadIndexError,
  kSuspendEnded, kSuspendEndedError, kTerminateNull, kTerminateNullError, kExitCodeBadHandle,
  kExitCodeBadHandleError, kResumeBadHandle, kResumeBadHandleError, kTlsSetBadIndex,
  kTlsSetBadIndexError, kTerminateThreadNull, kTerminateThreadNullError, kExitCodeProcess,
  kRemoteBadHandle, kRemoteBadHandleError, kDebuggerPresentResult, kDebuggerPresent,
  kSessionResult, kSession, kStartupInfoSize, kMarker, kThreadProgramsFields
};
const char* const kThreadProgramsNames[kThreadProgramsFields] = {
    "TlsAlloc in the main thread", "TlsAlloc in the child", "main thread's TLS value",
    "child's TLS value", "exit code while suspended", "SuspendThread's previous count",
    "first ResumeThread", "second ResumeThread", "wait for the child", "child's exit code",
    "APC calls", "APC data", "alertable SleepEx", "TlsGetValue(1088)", "its last error",
    "TlsFree(1088)", "its last error", "SuspendThread of an ended thread", "its last error",
    "TerminateProcess(0, 1)", "its last error", "GetExitCodeThread(bad handle)", "its last error",
    "ResumeThread(bad handle)", "its last error", "TlsSetValue(1088)", "its last error",
    "TerminateThread(0, 1)", "its last error", "GetExitCodeProcess(-1)",
    "CreateRemoteThread(bad handle)", "its last error", "CheckRemoteDebuggerPresent",
    "debugger present", "ProcessIdToSessionId", "session", "STARTUPINFO cb", "marker"};

// What the machine answers. Where Windows differs on purpose: the TLS slot
// mask is the thread's own, so the child's first slot is 0 again (Windows
// and Wine share one mask per process, and Wine's kernel32 holds slot 0);
// the machine is an XP console session, session 0 (Wine answers 1).
std::uint32_t Expected(unsigned field, bool is64) {
  static constexpr std::uint32_t kValues[kThreadProgramsFields] = {
      0, 0, 0x1111, 0x2222, 259, 1, 2, 1, 0, 42, 1, 0x55, 0xC0, 0, 87, 0, 87, 0xFFFFFFFF, 5, 0, 6,
      0, 6, 0xFFFFFFFF, 6, 0, 87, 0, 6, 259, 0, 6, 1, 0, 1, 0, 68, 0x600DF00D};
  return field == kStartupInfoSize && is64 ? 104 : kValues[field];
}
bool DeliberateDifference(unsigned field) {
  return field == kTlsMain || field == kTlsChild || field == kSession;
}
constexpr std::uint32_t kExitCode = 42 * 2 + 1;

struct TRun {
  std::vector<std::uint32_t> Record;
  std::string Kinds;
  std::string Unhandled;
  bool Exited = false;
  std::uint32_t ExitCode = 0;
  std::uint8_t TerminationKind = 0;
  std::uint32_t ThreadsCreated = 0;
  std::uint32_t ThreadsLeftRunning = 0;
};

TRun RunProgram(std::vector<std::uint8_t> program, std::uint32_t resultsRva) {
  TRun run;
  EmuStartup();
  TEmuMachineConfig config{};
  e2e::InitProgramConfig(&config, program);
  TEmuMachine* machine = nullptr;
  EXPECT_GE(EmuCreateMachine(&machine, &config), 0);
  if (!machine) return run;
  TEmuProcess* process = nullptr;
  for (int i = 0; i < 400 && !run.Exited; ++i) {
    TEmuMachineEvent event{};
    EmuRun(machine, &event, 0, 50'000'000);
    run.Kinds += char(event.Kind);
    switch (event.Kind) {
      case EMU_EV_PROCESS_CREATED:
        if (!process) process = event.ProcessCreated.NewProcess ? event.ProcessCreated.NewProcess : event.Process;
        continue;
      case EMU_EV_THREAD_CREATED:
        ++run.ThreadsCreated;
        continue;
      case EMU_EV_IMAGE_MAPPED:
      case EMU_EV_IMAGE_UNMAPPED:
      case EMU_EV_GUEST_ENTRY:
      case EMU_EV_THREAD_EXITED:
      case EMU_EV_SUSPICIOUS:
        continue;
      case EMU_EV_EXCEPTION:
        EmuContinueAfterEvent(machine, EMU_REPLY_DELIVER);
        continue;
      case EMU_EV_PROCESS_EXITED: {
        run.Exited = true;
        run.ExitCode = event.ExitInfo.ExitCode;
        run.TerminationKind = event.ExitInfo.TerminationKind;
        // The record, read while the process's memory is still there.
        std::uint8_t raw[kThreadProgramsFields * 4] = {};
        std::uint32_t count = 0;
        EXPECT_TRUE(EmuReadProcessMemory(process, process->ImageBase + resultsRva, raw, sizeof raw,
                                         &count, 0));
        for (unsigned f = 0; f < kThreadProgramsFields; ++f)
          run.Record.push_back(std::uint32_t(raw[4 * f]) | std::uint32_t(raw[4 * f + 1]) << 8 |
                               std::uint32_t(raw[4 * f + 2]) << 16 |
                               std::uint32_t(raw[4 * f + 3]) << 24);
        for (TEmuListEntry* l = process->Threads.Next; l != &process->Threads; l = l->Next) {
          auto* t = reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(l) -
                                                  offsetof(TEmuThread, ProcessLinks));
          if (t->State < EMU_THREAD_ENDED) ++run.ThreadsLeftRunning;
        }
        break;
      }
      case EMU_EV_API_UNHANDLED:
        if (event.CallInfo.ModuleName) run.Unhandled = event.CallInfo.ModuleName;
        if (event.CallInfo.ExportName) run.Unhandled += std::string("!") + event.CallInfo.ExportName;
        break;
      default:
        break;
    }
    break;
  }
  EmuDestroyMachine(machine);
  return run;
}


class ThreadProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(ThreadProgram, RunsItsThreadsToAComputedExitCodeLikeWindows) {
  std::vector<std::uint8_t> program =
      ReadFileBytes(kThreadProgramsDir + "/thread_program_" + std::string(GetParam()) + ".exe");
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built no program";
  const std::uint32_t rva = SectionRva(program, ".rslt");
  ASSERT_NE(rva, 0u);
  const TRun run = RunProgram(program, rva);
  ASSERT_TRUE(run.Exited) << "events " << run.Kinds << ", unhandled " << run.Unhandled;
  ASSERT_EQ(run.Record.size(), std::size_t(kThreadProgramsFields));
  const bool is64 = std::string(GetParam()) == "x86_64";
  for (unsigned f = 0; f < kThreadProgramsFields; ++f)
    EXPECT_EQ(run.Record[f], Expected(f, is64)) << kThreadProgramsNames[f];
  // ExitProcess ended the process with its computed code while the spinner
  // thread still ran: no thread is left, and the end is an exit.
  EXPECT_EQ(run.ExitCode, kExitCode);
  EXPECT_EQ(run.TerminationKind, 4u) << "ExitProcess";
  EXPECT_EQ(run.ThreadsLeftRunning, 0u);
  EXPECT_EQ(run.ThreadsCreated, 2u);
  // The child's end is reported as a thread exit; the spinner ends with the
  // process, whose exit is the last event.
  EXPECT_EQ(std::count(run.Kinds.begin(), run.Kinds.end(), char(EMU_EV_THREAD_EXITED)), 1)
      << run.Kinds;
  EXPECT_EQ(run.Kinds.back(), char(EMU_EV_PROCESS_EXITED));

  std::vector<std::uint32_t> wine;
  std::uint32_t wineExit = 0;
  if (!ReadWineProbeRecord(kThreadProgramsDir + "/thread_probe.txt", kThreadProgramsFields, &wine, &wineExit))
    GTEST_SKIP() << "no Wine run of the probe";
  EXPECT_EQ(wineExit, kExitCode);
  // The probe is the x64 program: its STARTUPINFO is the 64-bit record.
  for (unsigned f = 0; f < kThreadProgramsFields; ++f) {
    if (DeliberateDifference(f) || (f == kStartupInfoSize && !is64)) continue;
    EXPECT_EQ(run.Record[f], wine[f]) << kThreadProgramsNames[f] << " (Wine's answer)";
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, ThreadProgram, ::testing::Values("x86_64", "i686"));

}  // namespace
}  // namespace thread_programs_test
