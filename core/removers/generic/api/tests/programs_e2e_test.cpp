// Whole programs built by the mingw-w64 cross compilers (32-bit and 64-bit,
// no C run time) run in a fresh machine from creation to their exit:
//  - a program that allocates, protects, queries and frees memory, builds
//    and destroys heaps, loads its own DLL and the system DLLs by name,
//    looks up exports by name and by ordinal, reads its own resources, uses
//    TLS slots and critical sections and catches exceptions with vectored
//    handlers (and a frame on the fs:[0] chain in 32-bit code); its exit
//    code folds every check, and the exports it calls are recorded in order;
//  - a self-unpacking program, encrypted after the build by the tests'
//    packer script, stopped where its stub enters the decrypted copy (the
//    copy must be the unpacked build's bytes) and run to its exit.
// The 64-bit builds also ran under Wine at build time: their exit codes
// must be the machine's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_catalogue.h"
#include "api/api_dispatch.h"
#include "machine/run/client.h"
#include "machine/files/content_store.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"
#include "machine/processes/thread.h"
#include "machine/memory/virtual_memory.h"
#include "api/tests/wine_exit_runs.h"
#include "support/file_bytes.h"

namespace {

const std::string kPrograms = PURGIX_API_PROGRAMS_DIR;
const std::string kWineCodes = PURGIX_API_PROGRAMS_WINE;

std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

struct TSection {
  std::uint32_t VirtualSize = 0;
  std::uint32_t Rva = 0;
  std::uint32_t RawSize = 0;
  std::uint32_t RawOffset = 0;
  bool Found = false;
};

// A section of a PE file by name, read field by field.
TSection FindSection(const std::vector<std::uint8_t>& file, const char* name) {
  TSection s;
  if (file.size() < 0x40) return s;
  const std::uint32_t pe = Le32(&file[0x3C]);
  if (pe > file.size() || file.size() - pe < 24) return s;
  const std::uint32_t count = file[pe + 6] | file[pe + 7] << 8;
  const std::uint32_t optional = file[pe + 20] | file[pe + 21] << 8;
  std::size_t at = std::size_t(pe) + 24 + optional;
  for (std::uint32_t i = 0; i < count && at + 40 <= file.size(); ++i, at += 40) {
    if (std::strncmp(reinterpret_cast<const char*>(&file[at]), name, 8) != 0) continue;
    s.VirtualSize = Le32(&file[at + 8]);
    s.Rva = Le32(&file[at + 12]);
    s.RawSize = Le32(&file[at + 16]);
    s.RawOffset = Le32(&file[at + 20]);
    s.Found = true;
    break;
  }
  return s;
}

// ---- the order of the exports a program calls ------------------------------
//
// Every export with a handler is overridden by one recorder that notes
// "dll!export" and runs the handler the catalogue binds.

std::vector<std::string>* g_Calls = nullptr;
std::map<TApiId, TApiHandlerEntry>* g_Bound = nullptr;

TApiId CurrentId(TCpuContext* cpu) {
  const std::uint8_t* b = cpu->InstructionBytes;
  if (b[0] == 0xF0 && b[1] == 0xBB) return Le32(b + 2);
  std::uint32_t id = 0;
  EmuFindSystemService(cpu->Mode == CPU_MODE_LONG, std::uint32_t(cpu->Gpr[CPU_RAX]), &id);
  return id;
}

TCpuStatus RecordCall(TCpuContext* cpu, std::uint64_t* arguments) {
  const TApiId id = CurrentId(cpu);
  const auto bound = g_Bound ? g_Bound->find(id) : decltype(g_Bound->end()){};
  if (!g_Bound || bound == g_Bound->end()) return API_RESULT_UNHANDLED;
  const TApiDllRow* row = nullptr;
  const TApiExport* record = ApiFindExportById(id, &row);
  if (g_Calls && record && row) g_Calls->push_back(std::string(row->DllName) + "!" + record->Name());
  return EmuInvokeApiHandler(&bound->second, cpu, arguments);
}

// Installs the recorder on a machine; the calls land in `calls`.
class TCallRecorder {
 public:
  TCallRecorder(TEmuMachine* machine, std::vector<std::string>* calls) {
    std::vector<TApiOverride> table;
    for (std::uint32_t r = 0; r < API_DLL_ROW_COUNT; ++r) {
      const TApiDllRow& row = g_ApiDllRows[r];
      if (!ApiHandlerTable(&row)) continue;
      for (std::uint32_t i = 0; i < row.ExportCount; ++i) {
        if (!ApiHandlerTable(&row)[i].Handler) continue;
        const TApiId id = ApiMakeId(r + 1, i);
        Bound[id] = ApiHandlerTable(&row)[i];
        table.push_back(TApiOverride{TApiHandlerEntry{RecordCall, ApiHandlerTable(&row)[i].Answer}, id});
      }
    }
    table.push_back(TApiOverride{TApiHandlerEntry{nullptr, AnswerNone}, 0});
    EXPECT_TRUE(EmuAddApiOverrides(machine, table.data(), nullptr));
    g_Bound = &Bound;
    g_Calls = calls;
  }
  ~TCallRecorder() {
    g_Bound = nullptr;
    g_Calls = nullptr;
  }
  TCallRecorder(const TCallRecorder&) = delete;
  TCallRecorder& operator=(const TCallRecorder&) = delete;

 private:
  std::map<TApiId, TApiHandlerEntry> Bound;
};

// Keeps, in order, the calls whose "dll!export" is one of `wanted`.
std::vector<std::string> Only(const std::vector<std::string>& calls, const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const std::string& c : calls)
    if (std::find(wanted.begin(), wanted.end(), c) != wanted.end()) out.push_back(c);
  return out;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + " ";
  return s;
}

// ---- one machine running one program ----------------------------------------

struct TExtraFile {
  std::string GuestPath;
  std::vector<std::uint8_t> Bytes;
};

// A branch filter that keeps the first branch into private memory: where a
// stub enters code it made.
std::uint32_t StopInPrivateMemory(TCpuContext* cpu, TEmuMachineEvent*, TEmuTraceFlags*) {
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  if (!process) return 0;
  const TEmuRegion* region = EmuFindRegion(process, cpu->Rip);
  return region && (region->AllocationType & EMU_MEM_PRIVATE) ? 1 : 0;
}

class TProgramRun {
 public:
  TProgramRun(const std::vector<std::uint8_t>& program, const std::vector<TExtraFile>& files, bool record,
              bool stopAtUnpackedCode)
      : Program(program) {
    EmuStartup();
    EmuInitMachineConfig(&Config, nullptr);
    Config.Api = &g_ApiMachineInterface;
    Config.PageBudget = 6144;
    Config.ThreadLimit = 80;
    Config.Sample.Buffer = Program.data();
    Config.Sample.BufferLength = std::uint32_t(Program.size());
    Created = EmuCreateMachine(&Machine, &Config);
    if (Created < 0) return;
    for (const TExtraFile& f : files)
      EXPECT_EQ(EmuCreateVfsFileCopy(Machine, f.GuestPath.c_str(), f.Bytes.data(), std::uint32_t(f.Bytes.size()), 0),
                0)
          << f.GuestPath;
    std::unique_ptr<TCallRecorder> recorder;
    if (record) recorder = std::make_unique<TCallRecorder>(Machine, &Calls);
    std::uint32_t trace = 0;
    if (stopAtUnpackedCode) {
      Machine->BranchFilter = StopInPrivateMemory;
      trace = EMU_TRACE_BRANCH | EMU_TRACE_ALL_BRANCHES | EMU_TRACE_BRANCH_FILTER;
    }
    for (int i = 0; i < 400; ++i) {
      TEmuMachineEvent event{};
      EmuRun(Machine, &event, trace, 50'000'000);
      Kinds += char(event.Kind);
      if (event.Kind == EMU_EV_PROCESS_CREATED && !Process)
        Process = event.ProcessCreated.NewProcess ? event.ProcessCreated.NewProcess : event.Process;
      if (event.Kind == EMU_EV_PROCESS_EXITED) {
        Exited = true;
        ExitCode = event.ExitInfo.ExitCode;
        ReadResults();
        break;
      }
      if (event.Kind == EMU_EV_API_UNHANDLED) {
        ReadResults();
        Unhandled = std::string(event.CallInfo.ModuleName ? event.CallInfo.ModuleName : "?") + "!" +
                    (event.CallInfo.ExportName ? event.CallInfo.ExportName : "?");
        break;
      }
      if (event.Kind == EMU_EV_BRANCH) {
        Branch = event;
        StoppedAt = event.Thread ? EmuGetThreadCpu(event.Thread)->Rip : 0;
        break;
      }
      if (event.Kind != EMU_EV_PROCESS_CREATED && event.Kind != EMU_EV_THREAD_CREATED &&
          event.Kind != EMU_EV_IMAGE_MAPPED && event.Kind != EMU_EV_GUEST_ENTRY &&
          event.Kind != EMU_EV_IMAGE_UNMAPPED && event.Kind != EMU_EV_SUSPICIOUS &&
          event.Kind != EMU_EV_THREAD_EXITED && event.Kind != EMU_EV_API_TRACE &&
          event.Kind != EMU_EV_PROC_ADDRESS)
        break;
    }
  }
  ~TProgramRun() {
    if (Machine) EmuDestroyMachine(Machine);
  }
  TProgramRun(const TProgramRun&) = delete;
  TProgramRun& operator=(const TProgramRun&) = delete;

  // The program's ".rslt" section as it is now (empty when there is none
  // or it cannot be read).
  void ReadResults() {
    const TSection section = FindSection(Program, ".rslt");
    if (!section.Found || !Process) return;
    std::uint8_t raw[4 * kResultWords] = {};
    std::uint32_t count = 0;
    if (!EmuReadProcessMemory(Process, Process->ImageBase + section.Rva, raw, sizeof raw, &count, 0)) return;
    Results.resize(kResultWords);
    for (std::uint32_t i = 0; i < kResultWords; ++i) Results[i] = Le32(raw + 4 * i);
  }

  // What the run did, for failure messages.
  std::string Story() const {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", ExitCode);
    std::string failed;
    if (Results.size() == kResultWords && Results[1]) {
      failed = "\nwrong answers at prog.c lines:";
      for (std::uint32_t i = 0; i < Results[1] && i < 16; ++i) failed += " " + std::to_string(Results[2 + i]);
    }
    return "events " + Kinds + (Exited ? " exit " + std::string(code) : "") +
           (Unhandled.empty() ? "" : " stopped at " + Unhandled) + failed + "\ncalls: " + Joined(Calls);
  }

  static constexpr std::uint32_t kResultWords = 32;

  std::vector<std::uint8_t> Program;
  TEmuMachineConfig Config{};
  TEmuMachine* Machine = nullptr;
  TEmuProcess* Process = nullptr;
  TResultCode Created = 0;
  std::string Kinds;
  bool Exited = false;
  std::uint32_t ExitCode = 0;
  std::string Unhandled;
  TEmuMachineEvent Branch{};
  std::uint64_t StoppedAt = 0;
  std::vector<std::string> Calls;
  std::vector<std::uint32_t> Results;
};

std::map<std::string, TWineRun> WineRuns() { return ReadWineRuns(kWineCodes); }

struct TArch {
  const char* Name;
  bool Is64Bit;
};

void PrintTo(const TArch& arch, std::ostream* os) { *os << arch.Name; }

std::string ArchName(const ::testing::TestParamInfo<TArch>& info) { return info.param.Name; }

const TArch kArches[] = {{"x86_64", true}, {"i686", false}};

std::string ExitHex(std::uint32_t v) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%08X", v);
  return s;
}

// ---- the whole program -------------------------------------------------------

// Where the sample is placed: its DLL goes next to it.
constexpr const char* kDllPath = "C:\\WINDOWS\\Temp\\progdll.dll";

// Checks the program makes: 32-bit code adds the frame-based handler's two.
constexpr std::uint32_t kChecks64 = 110;
constexpr std::uint32_t kChecks32 = kChecks64 + 2;

class WholeProgram : public ::testing::TestWithParam<TArch> {
 protected:
  void SetUp() override {
    Program = ReadFileBytes(kPrograms + "/prog_" + GetParam().Name + ".exe");
    Dll = ReadFileBytes(kPrograms + "/progdll_" + GetParam().Name + ".dll");
    if (Program.empty() || Dll.empty()) GTEST_SKIP() << "the mingw-w64 cross tools built no program";
  }
  std::vector<std::uint8_t> Program;
  std::vector<std::uint8_t> Dll;
};

TEST_P(WholeProgram, RunsToItsExitWithEveryCheckPassedAndCallsTheExportsInOrder) {
  TProgramRun run(Program, {{kDllPath, Dll}}, true, false);
  ASSERT_EQ(run.Created, 0);
  ASSERT_TRUE(run.Exited) << run.Story();
  // A failure gives 0xBAnn#### with #### the line of prog.c that failed.
  EXPECT_EQ(ExitHex(run.ExitCode), ExitHex(0x600D0000u | (GetParam().Is64Bit ? kChecks64 : kChecks32)))
      << run.Story();

  std::vector<std::string> steps = {
      "kernel32.dll!VirtualAlloc",   "kernel32.dll!VirtualProtect", "kernel32.dll!VirtualQuery",
      "kernel32.dll!VirtualFree",    "kernel32.dll!HeapCreate",     "kernel32.dll!HeapReAlloc",
      "kernel32.dll!HeapDestroy",    "kernel32.dll!LoadLibraryA",   "kernel32.dll!GetModuleHandleA",
      "kernel32.dll!GetProcAddress", "kernel32.dll!FindResourceA",  "kernel32.dll!SizeofResource",
      "kernel32.dll!LoadResource",   "kernel32.dll!LockResource",   "kernel32.dll!TlsAlloc",
      "kernel32.dll!TlsSetValue",    "kernel32.dll!TlsGetValue",    "kernel32.dll!TlsFree",
      "kernel32.dll!AddVectoredExceptionHandler", "kernel32.dll!RaiseException",
      "kernel32.dll!RemoveVectoredExceptionHandler"};
  const std::vector<std::string> criticalSections = {
      "kernel32.dll!InitializeCriticalSection", "kernel32.dll!EnterCriticalSection",
      "kernel32.dll!TryEnterCriticalSection", "kernel32.dll!LeaveCriticalSection",
      "kernel32.dll!DeleteCriticalSection"};
  steps.insert(steps.end(), criticalSections.begin(), criticalSections.end());
  // The first call of each kind, in the order the program makes them.
  std::vector<std::string> firsts;
  for (const std::string& c : Only(run.Calls, steps))
    if (std::find(firsts.begin(), firsts.end(), c) == firsts.end()) firsts.push_back(c);
  std::vector<std::string> order = {
      "kernel32.dll!VirtualAlloc",   "kernel32.dll!VirtualProtect",  "kernel32.dll!VirtualQuery",
      "kernel32.dll!VirtualFree",    "kernel32.dll!HeapCreate",      "kernel32.dll!HeapReAlloc",
      "kernel32.dll!HeapDestroy",    "kernel32.dll!GetModuleHandleA", "kernel32.dll!LoadLibraryA",
      "kernel32.dll!GetProcAddress", "kernel32.dll!FindResourceA",   "kernel32.dll!SizeofResource",
      "kernel32.dll!LoadResource",   "kernel32.dll!LockResource",    "kernel32.dll!TlsAlloc",
      "kernel32.dll!TlsGetValue",    "kernel32.dll!TlsSetValue",     "kernel32.dll!TlsFree",
      "kernel32.dll!AddVectoredExceptionHandler", "kernel32.dll!RaiseException",
      "kernel32.dll!RemoveVectoredExceptionHandler"};
  order.insert(order.begin() + 18, criticalSections.begin(), criticalSections.end());
  EXPECT_EQ(firsts, order) << run.Story();
}

TEST_P(WholeProgram, WithoutItsDllTheLoadGivesADummyWhoseExportsStopTheRun) {
  // A DLL that is not there loads as an empty stand-in (unlike Windows,
  // where the load fails), its exports resolve, and the first call of one
  // stops the run as an export without handler, naming the DLL and the
  // export.
  TProgramRun run(Program, {}, true, false);
  ASSERT_EQ(run.Created, 0);
  ASSERT_FALSE(run.Exited) << run.Story();
  EXPECT_EQ(run.Unhandled, "progdll.dll!ProgMix") << run.Story();
  ASSERT_GE(run.Calls.size(), 2u) << run.Story();
  EXPECT_EQ(run.Calls.back(), "kernel32.dll!GetProcAddress") << run.Story();
  EXPECT_NE(std::find(run.Calls.begin(), run.Calls.end(), "kernel32.dll!LoadLibraryA"), run.Calls.end());
}

// The answers the program keeps aside because systems differ in them: what
// Wine answered to the 64-bit build, and what the machine answers. Rows
// whose two columns differ are the machine's deliberate departures.
struct TAnswer {
  const char* What;
  std::uint32_t Wine64;
  std::uint32_t Machine64;
  std::uint32_t Machine32;
};
constexpr std::uint32_t kFirstAnswer = 18;
const TAnswer kAnswers[] = {
    {"VirtualQuery's record size", 48, 48, 28},
    {"VirtualFree(MEM_RELEASE) of a freed range", 87, 87, 87},
    {"VirtualFree(MEM_RELEASE) with a size", 87, 87, 87},
    {"GetModuleHandleA of a DLL not loaded", 126, 126, 126},
    {"GetProcAddress of a name not exported", 127, 127, 127},
    // STATUS_ORDINAL_NOT_FOUND's error.
    {"GetProcAddress of an ordinal not exported", 127, 182, 182},
    // STATUS_RESOURCE_DATA_NOT_FOUND's error; Wine names the missing name.
    {"FindResourceA of a name not there", 1814, 1812, 1812},
    {"TlsGetValue beyond the slots", 87, 87, 87},
};

TEST_P(WholeProgram, AnswersThatSystemsDifferInAreTheKnownOnes) {
  TProgramRun run(Program, {{kDllPath, Dll}}, false, false);
  ASSERT_EQ(run.Created, 0);
  ASSERT_EQ(run.Results.size(), TProgramRun::kResultWords) << run.Story();
  const std::map<std::string, TWineRun> wine = WineRuns();
  const auto fromWine = wine.find("prog");
  for (std::size_t i = 0; i < std::size(kAnswers); ++i) {
    const TAnswer& a = kAnswers[i];
    SCOPED_TRACE(a.What);
    EXPECT_EQ(run.Results[kFirstAnswer + i], GetParam().Is64Bit ? a.Machine64 : a.Machine32) << run.Story();
    if (GetParam().Is64Bit && fromWine != wine.end() && fromWine->second.Results.size() == TProgramRun::kResultWords) {
      EXPECT_EQ(fromWine->second.Results[kFirstAnswer + i], a.Wine64);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, WholeProgram, ::testing::ValuesIn(kArches), ArchName);

// ---- the self-unpacking program ---------------------------------------------

class SelfUnpacking : public ::testing::TestWithParam<TArch> {
 protected:
  void SetUp() override {
    Unpacked = ReadFileBytes(kPrograms + "/unpack_" + GetParam().Name + ".exe");
    Packed = ReadFileBytes(kPrograms + "/packed_" + GetParam().Name + ".exe");
    if (Unpacked.empty() || Packed.empty()) GTEST_SKIP() << "the mingw-w64 cross tools built no program";
    Payload = FindSection(Unpacked, ".payld");
    Info = FindSection(Packed, ".pinfo");
    ASSERT_TRUE(Payload.Found && Info.Found);
    ASSERT_GT(Payload.VirtualSize, 16u);
    ASSERT_LE(std::uint64_t(Payload.RawOffset) + Payload.VirtualSize, Unpacked.size());
    ASSERT_EQ(Packed.size(), Unpacked.size());
  }
  std::vector<std::uint8_t> Original() const {
    return {Unpacked.begin() + Payload.RawOffset, Unpacked.begin() + Payload.RawOffset + Payload.VirtualSize};
  }
  std::vector<std::uint8_t> Unpacked;
  std::vector<std::uint8_t> Packed;
  TSection Payload;
  TSection Info;
};

constexpr std::uint32_t kPayloadPassed = 0x0E7A007Fu;

TEST_P(SelfUnpacking, PackerEncryptedThePayload) {
  const std::vector<std::uint8_t> original = Original();
  const std::vector<std::uint8_t> packed(Packed.begin() + Payload.RawOffset,
                                         Packed.begin() + Payload.RawOffset + Payload.VirtualSize);
  std::size_t same = 0;
  for (std::size_t i = 0; i < original.size(); ++i) same += original[i] == packed[i];
  EXPECT_LT(same, original.size() / 8);
}

TEST_P(SelfUnpacking, StopsAtTheOriginalEntryWhereTheDecryptedCodeIsTheOriginal) {
  TProgramRun run(Packed, {}, true, true);
  ASSERT_EQ(run.Created, 0);
  ASSERT_NE(run.Process, nullptr) << run.Story();
  ASSERT_EQ(run.Branch.Kind, EMU_EV_BRANCH) << run.Story();
  // The stub left where it put the copy; the first branch into private
  // memory is the call of its first byte, the original entry point.
  std::uint8_t info[24] = {};
  std::uint32_t count = 0;
  ASSERT_TRUE(EmuReadProcessMemory(run.Process, run.Process->ImageBase + Info.Rva, info, sizeof info, &count, 0));
  const std::uint64_t buffer = std::uint64_t(Le32(info + 8)) | std::uint64_t(Le32(info + 12)) << 32;
  ASSERT_NE(buffer, 0u) << run.Story();
  EXPECT_EQ(Le32(info + 16), Payload.VirtualSize);
  EXPECT_EQ(run.StoppedAt, buffer) << run.Story();
  const TEmuRegion* region = EmuFindRegion(run.Process, buffer);
  ASSERT_NE(region, nullptr);
  EXPECT_EQ(region->Start, buffer);
  std::vector<std::uint8_t> inGuest(Payload.VirtualSize);
  ASSERT_TRUE(EmuReadProcessMemory(run.Process, buffer, inGuest.data(), Payload.VirtualSize, &count, 0));
  EXPECT_EQ(inGuest, Original());
  // The stub's calls up to there, in order: the copy, the imports, the
  // protection.
  const std::vector<std::string> stub = {"kernel32.dll!VirtualAlloc", "kernel32.dll!LoadLibraryA",
                                         "kernel32.dll!GetProcAddress", "kernel32.dll!VirtualProtect"};
  std::vector<std::string> seen = Only(run.Calls, stub);
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen, stub) << run.Story();
}

TEST_P(SelfUnpacking, PackedAndUnpackedBuildsRunTheirPayloadToTheSameExit) {
  for (const auto* program : {&Packed, &Unpacked}) {
    TProgramRun run(*program, {}, true, false);
    ASSERT_EQ(run.Created, 0);
    ASSERT_TRUE(run.Exited) << run.Story();
    EXPECT_EQ(ExitHex(run.ExitCode), ExitHex(kPayloadPassed)) << run.Story();
    // The payload's own calls follow the stub's, through the resolved table.
    const std::vector<std::string> tail = {"kernel32.dll!VirtualProtect", "kernel32.dll!VirtualQuery",
                                           "kernel32.dll!HeapAlloc", "kernel32.dll!HeapFree",
                                           "kernel32.dll!VirtualAlloc", "kernel32.dll!VirtualFree"};
    const std::vector<std::string> seen = Only(run.Calls, tail);
    ASSERT_GE(seen.size(), tail.size()) << run.Story();
    EXPECT_EQ(std::vector<std::string>(seen.end() - tail.size(), seen.end()), tail) << run.Story();
  }
}

INSTANTIATE_TEST_SUITE_P(Programs, SelfUnpacking, ::testing::ValuesIn(kArches), ArchName);

// ---- Wine as the oracle of the 64-bit builds --------------------------------

TEST(WholeProgramsUnderWine, GiveTheMachinesExitCodes) {
  const std::map<std::string, TWineRun> wine = WineRuns();
  if (wine.empty()) GTEST_SKIP() << "no Wine results (" << kWineCodes << ")";
  const std::vector<std::uint8_t> dll = ReadFileBytes(kPrograms + "/progdll_x86_64.dll");
  for (const char* name : {"prog", "unpack", "packed"}) {
    SCOPED_TRACE(name);
    const auto it = wine.find(name);
    ASSERT_NE(it, wine.end());
    ASSERT_TRUE(it->second.Exited);
    const std::vector<std::uint8_t> program = ReadFileBytes(kPrograms + "/" + name + "_x86_64.exe");
    ASSERT_FALSE(program.empty());
    TProgramRun run(program, {{kDllPath, dll}}, false, false);
    EXPECT_TRUE(run.Exited) << run.Story();
    if (run.Exited) {
      EXPECT_EQ(ExitHex(run.ExitCode), ExitHex(it->second.ExitCode)) << run.Story();
    }
  }
}

}  // namespace
