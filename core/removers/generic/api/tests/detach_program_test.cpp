// A mingw-built program (x86 and x64, no C run time) with three DLLs of its
// own, run in a fresh machine to its ExitProcess: a worker thread's start
// and its end through FreeLibraryAndExitThread, and the end of the process,
// call the DLLs' TLS callbacks and entries with the thread and process
// detach reasons, in reverse initialisation order, leaving out a DLL whose
// thread calls are turned off and one already freed. The DLLs write their
// calls into the program's ".rslt" record, read back at the process's end;
// the same program built as a probe prints its record under Wine, which is
// the oracle of the x64 order.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_dispatch.h"
#include "machine/run/client.h"
#include "machine/files/content_store.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"
#include "machine/tests/program_run.h"
#include "support/file_bytes.h"

namespace {

using e2e::SectionRva;

#ifdef PURGIX_API_DETACH_DIR
const std::string kDetachProgramDir = PURGIX_API_DETACH_DIR;
#else
const std::string kDetachProgramDir;
#endif

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The program's Results record: the event list (count, 31 events), then
// Loaded, Disable, Wait, WorkerExit, EventsBeforeExit, Marker.
constexpr std::size_t kDetachProgramFields = 32 + 6;
enum { kLoaded = 32, kDisable, kWait, kWorkerExit, kEventsBeforeExit, kMarker };

struct TDetachRun {
  std::vector<std::int32_t> Record;
  std::string Kinds, Unhandled;
  bool Exited = false;
  std::uint32_t ExitCode = 0;
  std::uint8_t FirstOutsideCall = 0;
};

// Runs `program` to the end of its process, delivering exceptions to the
// guest, and reads `fields` 32-bit fields of its ".rslt" record there.
TDetachRun RunToExit(std::vector<std::uint8_t> program,
                     const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files,
                     std::size_t fields = kDetachProgramFields) {
  TDetachRun run;
  const std::uint32_t rva = SectionRva(program, ".rslt");
  EXPECT_NE(rva, 0u);
  EmuStartup();
  TEmuMachineConfig config{};
  EmuInitMachineConfig(&config, nullptr);
  config.Api = &g_ApiMachineInterface;
  config.PageBudget = 6144;
  config.Sample.Buffer = program.data();
  config.Sample.BufferLength = std::uint32_t(program.size());
  TEmuMachine* machine = nullptr;
  EXPECT_GE(EmuCreateMachine(&machine, &config), 0);
  if (!machine) return run;
  for (const auto& [path, bytes] : files)
    EmuCreateVfsFileCopy(machine, path.c_str(), bytes.data(), std::uint32_t(bytes.size()), 0);
  TEmuProcess* process = nullptr;
  for (int i = 0; i < 400 && !run.Exited; ++i) {
    TEmuMachineEvent event{};
    EmuRun(machine, &event, 0, 50'000'000);
    run.Kinds += char(event.Kind);
    if (event.Kind == EMU_EV_PROCESS_CREATED) {
      if (!process) process = event.ProcessCreated.NewProcess ? event.ProcessCreated.NewProcess : event.Process;
      continue;
    }
    if (event.Kind == EMU_EV_PROCESS_EXITED) {
      run.Exited = true;
      run.ExitCode = event.ExitInfo.ExitCode;
      // Read while the process's memory is still there.
      std::vector<std::uint8_t> raw(fields * 4);
      std::uint32_t count = 0;
      EXPECT_TRUE(EmuReadProcessMemory(process, process->ImageBase + rva, raw.data(),
                                       std::uint32_t(raw.size()), &count, 0));
      for (std::size_t f = 0; f < fields; ++f) run.Record.push_back(std::int32_t(Le32(&raw[4 * f])));
      run.FirstOutsideCall = process->FirstOutsideCall;
      break;
    }
    if (event.Kind == EMU_EV_API_UNHANDLED) {
      if (event.CallInfo.ModuleName) run.Unhandled = event.CallInfo.ModuleName;
      if (event.CallInfo.ExportName) run.Unhandled += std::string("!") + event.CallInfo.ExportName;
      break;
    }
    if (event.Kind == EMU_EV_EXCEPTION) {
      EmuContinueAfterEvent(machine, EMU_REPLY_DELIVER);
      continue;
    }
  }
  EmuDestroyMachine(machine);
  return run;
}

// The calls the DLLs see after the program hands them its record
// (DLL * 100 + reason, + 10 for the TLS callback), in order.
const std::vector<std::int32_t> kExpectedEvents = {
    112, 102,  // the worker starts: DLL 1 attaches the thread (DLL 2's thread calls are off)
    310, 300,  // FreeLibraryAndExitThread: DLL 3's last reference detaches it
    113, 103,  // ... then the thread ends: DLL 1 only (3 is gone, 2 is off)
    210, 200,  // ExitProcess: last initialised first
    110, 100,
};

class DetachProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(DetachProgram, ThreadAndProcessEndsDetachTheDllsInReverseOrder) {
  const std::string dir = kDetachProgramDir + "/" + GetParam();
  std::vector<std::uint8_t> program = ReadFileBytes(dir + "/detach_program.exe");
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  for (const char* name : {"detach_1.dll", "detach_2.dll", "detach_3.dll"}) {
    const std::vector<std::uint8_t> bytes = ReadFileBytes(dir + "/" + name);
    if (bytes.empty()) program.clear();
    for (const char* folder : {"C:\\WINDOWS\\system32\\", "C:\\WINDOWS\\SysWOW64\\"})
      files.emplace_back(std::string(folder) + name, bytes);
  }
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built nothing";
  const TDetachRun run = RunToExit(program, files);
  ASSERT_TRUE(run.Exited) << "events " << run.Kinds << ", unhandled " << run.Unhandled;
  EXPECT_EQ(run.ExitCode, 33u);
  ASSERT_EQ(run.Record.size(), kDetachProgramFields);
  EXPECT_EQ(run.Record[kMarker], 0x600DF00D);
  EXPECT_EQ(run.Record[kLoaded], 7);
  EXPECT_EQ(run.Record[kDisable], 1);
  EXPECT_EQ(run.Record[kWait], 0);
  EXPECT_EQ(run.Record[kWorkerExit], 7) << "FreeLibraryAndExitThread's code";
  EXPECT_EQ(run.Record[kEventsBeforeExit], 6) << "the process's detach comes after";
  const std::vector<std::int32_t> events(run.Record.begin() + 1,
                                         run.Record.begin() + 1 + std::min<std::int32_t>(run.Record[0], 31));
  EXPECT_EQ(events, kExpectedEvents);

  // Wine's order of the same calls, where the probe ran.
  std::ifstream probe(kDetachProgramDir + "/x86_64/detach_probe.txt");
  if (std::string(GetParam()) != "x86_64" || !probe) return;
  // One deliberate difference: Wine keeps the thread calls of a DLL with
  // TLS callbacks even after DisableThreadLibraryCalls; the machine turns
  // them off for any DLL. DLL 2's thread calls are left out of Wine's list.
  std::vector<std::int32_t> wine;
  std::string line, exitLine;
  while (std::getline(probe, line)) {
    if (line.rfind("exit", 0) == 0) {
      exitLine = line;
      continue;
    }
    if (line.empty()) continue;
    const std::int32_t v = std::stoi(line);
    if (v / 100 == 2 && (v % 10 == 2 || v % 10 == 3)) continue;
    wine.push_back(v);
  }
  EXPECT_EQ(wine, kExpectedEvents) << "Wine's order";
  EXPECT_EQ(exitLine, "exit 33");
}

// Exports with pass-through stubs trap with the caller's stack as it is: the
// run loop takes their arguments, and the dispatcher their return address,
// one slot nearer than for the frame form. The 32-bit program calls
// AddVectoredExceptionHandler with its arguments at the very top of a page:
// read one slot further up, the call faulted.
class PassThroughStubs : public ::testing::TestWithParam<const char*> {};

TEST_P(PassThroughStubs, VectoredHandlersAddedThroughThemRunInTheirOrder) {
  const std::vector<std::uint8_t> program =
      ReadFileBytes(kDetachProgramDir + "/" + GetParam() + "/pass_stub_vectored.exe");
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built nothing";
  const TDetachRun run = RunToExit(program, {}, 8);
  ASSERT_TRUE(run.Exited) << "events " << run.Kinds << ", unhandled " << run.Unhandled;
  EXPECT_EQ(run.ExitCode, 42u);
  EXPECT_EQ(run.Record[7], 0x600DF00D);
  EXPECT_EQ(run.Record[0], 1) << "the handler added first in line, with the raised code";
  EXPECT_EQ(run.Record[1], 2) << "then the other one, which continues";
  EXPECT_EQ(run.Record[4], 2);
  EXPECT_EQ(run.Record[5], 2) << "both added";
  EXPECT_EQ(run.Record[6], 2) << "both removed";
  EXPECT_EQ(run.FirstOutsideCall, 1);
}

INSTANTIATE_TEST_SUITE_P(Arch, PassThroughStubs, ::testing::Values("x86_64", "i686"),
                         [](const auto& i) { return std::string(i.param); });

INSTANTIATE_TEST_SUITE_P(Arch, DetachProgram, ::testing::Values("x86_64", "i686"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace
