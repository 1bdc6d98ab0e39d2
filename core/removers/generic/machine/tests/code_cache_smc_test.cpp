// Self-modifying code against the processor's kept code: the kernels of
// smc_cases.h rewrite their own next instruction, an instruction further
// on in the same straight run, code through a second view of its memory,
// code by REP MOVSB, code the caller patches between two calls (after a
// protection change too), and code at an address released and taken
// again. The host processor runs them first (64-bit, here in the test's
// own process); then a mingw-built guest program runs the same cases in the
// machine: as a plain run (kept code reused), stopping after every
// instruction (the code page and its kept code carried from one stop to the
// next), and stopping after every instruction with the code page dropped
// at each stop (each instruction decoded afresh): every answer must be the
// host's, and all runs must use the same clocks.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/api_dispatch.h"
#include "machine/run/client.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"
#include "machine/memory/section.h"
#include "machine/tests/data/e2e/smc_cases.h"
#include "machine/tests/program_run.h"
#include "machine/memory/virtual_memory.h"
#include "support/file_bytes.h"

namespace {

// ---- the host ---------------------------------------------------------------
struct THostPlatform : TSmcPlatform {
  int Memory = -1;

  static std::uint8_t* Alloc(TSmcPlatform*, std::uint8_t* at, int executable) {
    const int prot = PROT_READ | PROT_WRITE | (executable ? PROT_EXEC : 0);
    void* p = mmap(at, 0x1000, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  static int Protect(TSmcPlatform*, std::uint8_t* page, int executable) {
    return mprotect(page, 0x1000, executable ? PROT_READ | PROT_EXEC : PROT_READ | PROT_WRITE);
  }
  static void Free(TSmcPlatform*, std::uint8_t* page) { munmap(page, 0x1000); }

  THostPlatform() : TSmcPlatform{Alloc, Protect, Free, nullptr, nullptr} {
    // Two views of one page of shared memory.
    Memory = memfd_create("smc", 0);
    if (Memory < 0 || ftruncate(Memory, 0x1000) != 0) return;
    void* x = mmap(nullptr, 0x1000, PROT_READ | PROT_EXEC, MAP_SHARED, Memory, 0);
    void* w = mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, Memory, 0);
    if (x != MAP_FAILED) ExecView = static_cast<std::uint8_t*>(x);
    if (w != MAP_FAILED) WriteView = static_cast<std::uint8_t*>(w);
  }
  ~THostPlatform() {
    if (ExecView) munmap(ExecView, 0x1000);
    if (WriteView) munmap(WriteView, 0x1000);
    if (Memory >= 0) close(Memory);
  }
};

std::vector<std::uint64_t> HostResults() {
  THostPlatform host;
  std::vector<std::uint64_t> out(SMC_RESULTS);
  SmcRun(&host, out.data());
  return out;
}

// ---- the machine ------------------------------------------------------------
struct TMachineRun {
  std::vector<std::uint64_t> Results;
  std::uint64_t Clocks = 0;  // from the entry point to the end
  std::string Stop;          // how the run ended when it did not end well
};

// How the client runs the program.
enum class TSmcRun { kPlain, kStepped, kSteppedAfresh };

TMachineRun RunInMachine(const std::vector<std::uint8_t>& program, TSmcRun how) {
  const bool stepByStep = how != TSmcRun::kPlain;
  TMachineRun run;
  EmuStartup();
  TEmuMachineConfig config;
  EmuInitMachineConfig(&config, nullptr);
  config.Api = &g_ApiMachineInterface;
  config.PageBudget = 6144;
  config.Sample.Buffer = const_cast<std::uint8_t*>(program.data());
  config.Sample.BufferLength = std::uint32_t(program.size());
  TEmuMachine* machine = nullptr;
  if (EmuCreateMachine(&machine, &config) < 0) {
    run.Stop = "no machine";
    return run;
  }
  TEmuProcess* process = nullptr;
  TEmuMachineEvent e{};
  for (int i = 0; i < 100; ++i) {
    e = TEmuMachineEvent{};
    EmuRun(machine, &e, 0, 20'000'000);
    if (e.Kind == EMU_EV_PROCESS_CREATED && !process) process = e.Process;
    if (e.Kind == EMU_EV_GUEST_ENTRY && e.GuestEntry.EntryKind == 2) break;
  }
  if (!process || e.Kind != EMU_EV_GUEST_ENTRY) {
    run.Stop = std::string("no entry point: event ") + char(e.Kind);
    EmuDestroyMachine(machine);
    return run;
  }
  // Two views of one page-file section, executable and writable, handed to
  // the program through its ".smcv" section.
  TEmuSectionObject* section = nullptr;
  TEmuHandle handle = 0;
  std::uint64_t views[2] = {0, 0};
  if (EmuCreateSection(process, EMU_PAGE_FILE_HANDLE, EMU_PAGE_EXECUTE_READWRITE, 0x1000, nullptr,
                       &section, &handle) == 0 &&
      EmuMapViewOfSection(process, section, 0, 0x1000, 0, EMU_PAGE_EXECUTE_READ, &views[0],
                          nullptr) == 0 &&
      EmuMapViewOfSection(process, section, 0, 0x1000, 0, EMU_PAGE_READWRITE, &views[1],
                          nullptr) == 0) {
    std::uint32_t count = 0;
    EmuWriteProcessMemory(process, process->ImageBase + e2e::SectionRva(program, ".smcv"), views,
                          sizeof views, &count);
  }
  for (int i = 0; i < 1'000'000; ++i) {
    if (how == TSmcRun::kSteppedAfresh && e.Thread)
      EmuGetThreadCpu(e.Thread)->CodePageBase = CPU_NO_CODE_PAGE;
    e = TEmuMachineEvent{};
    run.Clocks += EmuRun(machine, &e, stepByStep ? std::uint32_t(EMU_TRACE_STEP) : 0u, 50'000'000);
    if (e.Kind == EMU_EV_PROCESS_EXITED) break;
    if (e.Kind != EMU_EV_STEP && e.Kind != EMU_EV_BRANCH && e.Kind != EMU_EV_BUDGET &&
        e.Kind != EMU_EV_THREAD_EXITED) {
      run.Stop = std::string("stopped: event ") + char(e.Kind);
      if (e.Kind == EMU_EV_API_UNHANDLED && e.CallInfo.ExportName) run.Stop += e.CallInfo.ExportName;
      break;
    }
  }
  run.Results.resize(SMC_RESULTS);
  std::uint32_t count = 0;
  EmuReadProcessMemory(process, process->ImageBase + e2e::SectionRva(program, ".rslt"),
                       run.Results.data(), SMC_RESULTS * 8, &count, 0);
  EmuDestroyMachine(machine);
  return run;
}

const char* const kCases[SMC_RESULTS] = {
    "the next instruction",          "later in the same straight run", "by REP MOVSB",
    "by the caller, first call",     "by the caller, second call",     "through a second view",
    "by REP MOVSB through a second view", "after a protection change, first call",
    "after a protection change, second call", "at an address taken again"};

TEST(CodeCacheSelfModifying, KernelsAnswerAsOnTheHostAndAsStepByStep) {
  const std::vector<std::uint8_t> program =
      ReadFileBytes(std::string(PURGIX_MACHINE_E2E_DIR) + "/smc_program_x86_64.exe");
  if (program.empty()) GTEST_SKIP() << "the guest program was not built (mingw-w64 missing)";
  const std::vector<std::uint64_t> host = HostResults();
  // What the kernels are written to answer: the host agrees.
  const std::uint64_t kWanted[SMC_RESULTS] = {15,   63,     2200,   0x3000, 0x6000,
                                              65,   2200,   0x3000, 0xF000, 0x15000};
  for (unsigned i = 0; i < SMC_RESULTS; ++i) EXPECT_EQ(host[i], kWanted[i]) << "host: " << kCases[i];

  const TMachineRun kept = RunInMachine(program, TSmcRun::kPlain);
  const TMachineRun stepped = RunInMachine(program, TSmcRun::kStepped);
  const TMachineRun afresh = RunInMachine(program, TSmcRun::kSteppedAfresh);
  EXPECT_EQ(kept.Stop, "");
  EXPECT_EQ(stepped.Stop, "");
  EXPECT_EQ(afresh.Stop, "");
  ASSERT_EQ(kept.Results.size(), std::size_t(SMC_RESULTS));
  ASSERT_EQ(stepped.Results.size(), std::size_t(SMC_RESULTS));
  ASSERT_EQ(afresh.Results.size(), std::size_t(SMC_RESULTS));
  for (unsigned i = 0; i < SMC_RESULTS; ++i) {
    EXPECT_EQ(kept.Results[i], host[i]) << "kept code: " << kCases[i];
    EXPECT_EQ(stepped.Results[i], host[i]) << "step by step: " << kCases[i];
    EXPECT_EQ(afresh.Results[i], host[i]) << "step by step, decoded afresh: " << kCases[i];
  }
  EXPECT_EQ(kept.Clocks, stepped.Clocks);
  EXPECT_EQ(kept.Clocks, afresh.Clocks);
  EXPECT_GT(kept.Clocks, 1000u);

}

}  // namespace
