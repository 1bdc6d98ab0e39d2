// The system information program (built by the mingw-w64 cross compilers,
// x86 and x64) runs in a fresh machine from creation to its ExitProcess,
// with the process program's second program in the machine's file system:
// it reads the version, system information, computer name and clocks,
// lists processes, threads, modules and heaps with the system process list,
// Toolhelp and psapi, looks for processes by name, asks for shell folders
// (by path and by item identifier list) and splits a command line, starts
// the second program through ShellExecute and ShellExecuteEx (a missing
// one fails) and debugs another run of it to its end. What it saw is
// compared with what Windows answers (the same program's run under Wine,
// for x64) but for the deliberate differences listed below.
// Beside it, the records these handlers write are checked against the
// layouts of the mingw-w64 headers (compiled probes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "api/tests/guest_program_run.h"
#include "api/tests/spawn_fixture.h"
#include "api/tests/wine_compare.h"
#include "machine/processes/exception.h"
#include "machine/tests/layout_probe_reader.h"
#include "support/file_bytes.h"

namespace {

const std::string kSysinfoProgramDir = PURGIX_API_SYSINFO_PROGRAMS;
const std::string kChildDir = PURGIX_API_PROCESS_PROGRAMS;
const std::string kChild = "C:\\PurgixSysinfo\\child app.exe";

enum {
#define FIELD(name, text) k##name,
#include "api/tests/data/sysinfo/sysinfo_program_fields.h"
#undef FIELD
  kSysinfoProgramFields
};
const char* const kSysinfoProgramNames[kSysinfoProgramFields] = {
#define FIELD(name, text) text,
#include "api/tests/data/sysinfo/sysinfo_program_fields.h"
#undef FIELD
};

// The second program's exit code for a command line (its FNV-1a hash).
std::uint32_t ExitCodeOf(const std::string& line) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : line) h = (h ^ c) * 16777619u;
  return h % 100000 + 1000;
}

// What the machine answers, step by step.
std::map<unsigned, std::uint32_t> Expected() {
  return {
      {kVersion, 0x0A280105}, {kVersionExA, 1}, {kVersionMajorMinor, 0x501}, {kVersionBuild, 2600},
      {kVersionPlatform, 2}, {kVersionServicePack, 1}, {kVersionExBadSize, 0}, {kVersionExBadSizeError, 122},
      {kVersionExW, 1}, {kVersionServicePackMajor, 2}, {kVersionProductType, 1}, {kPageSize, 4096},
      {kGranularity, 65536}, {kMinimumAddress, 0x10000}, {kSomeProcessors, 1}, {kNativeSameAsSystem, 1},
      {kComputerNameShort, 0}, {kComputerNameShortError, 111}, {kComputerNameSizeNeeded, 1},
      {kComputerNameOk, 1}, {kComputerNameMatchesEnvironment, 1}, {kTickRises, 1}, {kFileTimeOk, 1},
      {kFileTimeLow, 0xF266BC50}, {kFileTimeHigh, 0x01C47C7A}, {kSystemTimeBack, 1}, {kBadDateOk, 0},
      {kBadDateError, 87}, {kDosEvenOk, 1}, {kDosEvenDate, 0x3107}, {kDosEvenTime, 0x645C},
      {kDosOddTime, 0x645D}, {kDosEarlyOk, 0}, {kDosEarlyError, 87}, {kListLengthStatus, 0xC0000004},
      {kListLengthGiven, 1}, {kListStatus, 0}, {kListFirstIdle, 1}, {kListHasSelf, 1}, {kListSelfThreads, 1},
      {kListSelfName, 1}, {kListSelfThreadId, 1}, {kSnapProcessOk, 1}, {kProcessShortSize, 0},
      {kProcessShortSizeError, 24}, {kProcessFirstOk, 1}, {kProcessHasSelf, 1}, {kProcessSelfThreads, 1},
      {kProcessEndError, 18}, {kProcessFindsExplorer, 1}, {kProcessFindsCsrss, 1}, {kProcessWideMatches, 1},
      {kSnapThreadOk, 1}, {kThreadWrongSize, 0}, {kThreadWrongSizeError, 24}, {kThreadsOfSelf, 1},
      {kSnapModuleOk, 1}, {kModuleFirstIsImage, 1}, {kModuleFirstProcess, 1}, {kModuleHasKernel32, 1},
      {kModuleEndError, 18}, {kModuleWideMatches, 1}, {kSnapHeapOk, 1}, {kHeapHasProcessHeap, 1},
      {kEnumShortBytes, 16}, {kEnumHasSelf, 1}, {kEnumModulesOk, 1}, {kEnumModulesFirstIsImage, 1},
      {kEnumModulesNeeded, 1}, {kBaseNameMatches, 1}, {kBaseNameShort, 4}, {kFileNameExKernel32, 1},
      {kOpenedBaseNameMatches, 1}, {kFolderWindowsOk, 0}, {kFolderWindowsMatches, 1},
      {kFolderAppDataIsFolder, 1}, {kFolderUnknown, 0x80004005}, {kFolderLocationSystem, 0},
      {kFolderFromIdListMatches, 1}, {kArgvCount, 3}, {kArgvQuoted, 1},
      {kShellExecuteStarted, 1}, {kShellExecuteExOk, 1}, {kShellExecuteExInstance, 1},
      {kShellExecuteExExit, ExitCodeOf("\"" + kChild + "\" shell 2")}, {kShellExecuteExBadSize, 0},
      {kShellExecuteExBadSizeError, 87}, {kShellExecuteMissing, 2}, {kShellExecuteExMissing, 0},
      {kShellExecuteExMissingError, 2}, {kShellExecuteExMissingInstance, 2}, {kDebugStarted, 1},
      {kDebugSelf, 5 << 8}, {kDebugAttached, 1},
      {kDebugFirstEvent, 3}, {kDebugBreakpoint, 1}, {kDebugExitCode, 77}, {kDebugNoMore, 6 << 8},
      {kMarker, 0x600DF00D},
  };
}

// Where the machine answers otherwise than Wine on purpose.
const std::map<unsigned, const char*> kSysinfoProgramDeliberate = {
    {kVersion, "the machine is Windows 5.1 build 2600 Service Pack 2; Wine plays Windows 7"},
    {kVersionMajorMinor, "(the same identity)"},
    {kVersionBuild, "(the same identity)"},
    {kVersionServicePack, "(the same identity: \"Service Pack 1\" under Wine)"},
    {kVersionServicePackMajor, "(the same identity)"},
    {kBadDateOk, "1900-02-29 does not exist: Windows refuses it; Wine converts it"},
    {kBadDateError, "(the same step's last error)"},
    {kDosOddTime, "DOS times are rounded up to the next even second, as on Windows; Wine cuts them down"},
    {kListFirstIdle, "the system process list begins with the idle process (id 0), as on Windows; Wine's does not"},
    {kProcessShortSizeError,
     "a PROCESSENTRY32 too small fails with ERROR_BAD_LENGTH (24), as on Windows; Wine answers 122"},
    {kProcessFindsCsrss, "csrss.exe is one of the machine's preset processes; Wine runs none"},
    {kThreadWrongSize, "THREADENTRY32's dwSize must be exactly 28; Wine takes any size that holds the record"},
    {kThreadWrongSizeError, "(the same step's last error)"},
    {kSnapHeapOk, "heap lists are made (a 64-bit guest's too); Wine makes none"},
    {kHeapHasProcessHeap, "(so the process heap is found only here)"},
    {kBaseNameShort,
     "a name cut to the buffer ends with its terminator within the buffer (4 characters and a zero); "
     "Wine fills all 5 characters"},
    {kFolderUnknown, "an unknown folder answers E_FAIL; Wine answers E_INVALIDARG"},
    {kShellExecuteExBadSize, "a SHELLEXECUTEINFO of another size is refused; Wine takes it"},
    {kShellExecuteExBadSizeError, "(the same step's last error)"},
    {kDebugNoMore,
     "a thread that debugs no process any more has no debug events to wait for: ERROR_INVALID_HANDLE; "
     "Windows and Wine keep its debug object and time out (121)"},
};

// Where Wine's answer depends on its session: explorer.exe is in Wine's
// process list only while its server runs a desktop for some program, so a
// probe run answers 0 or 1 by what ran before it.
const std::map<unsigned, const char*> kSessionDependent = {
    {kProcessFindsExplorer, "Wine runs explorer.exe only while a desktop is up; the machine always has it"},
};

class SysInfoProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(SysInfoProgram, FingerprintsListsStartsAndDebugsLikeWindows) {
  const std::string arch = GetParam();
  const std::vector<std::uint8_t> program = ReadFileBytes(kSysinfoProgramDir + "/sysinfo_program_" + arch + ".exe");
  const std::vector<std::uint8_t> child = ReadFileBytes(kChildDir + "/process_child_program_" + arch + ".exe");
  if (program.empty() || child.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built no program";
  TGuestProgramRun run(program, {{kChild, child}}, [](TEmuMachineConfig* c) { c->ProcessLimit = 4; });
  ASSERT_EQ(run.Last.Kind, EMU_EV_PROCESS_EXITED) << "events " << run.Kinds << ", stopped at " << run.StopExport();
  const std::vector<std::uint32_t> record = run.ResultWords(kSysinfoProgramFields);
  ASSERT_EQ(record.size(), std::size_t(kSysinfoProgramFields));
  for (const auto& [field, value] : Expected()) EXPECT_EQ(record[field], value) << kSysinfoProgramNames[field];
  const std::uint32_t exitCode = record[kShellExecuteExExit] % 200 + 1;
  EXPECT_EQ(run.Last.ExitInfo.ExitCode, exitCode);
  // The children: the two shell starts with their command lines, and the
  // debugged one, ended at its breakpoint.
  std::vector<std::uint32_t> codes;
  for (const TEmuExitInfo& e : run.OtherExits) codes.push_back(e.ExitCode);
  for (std::uint32_t code : {ExitCodeOf("\"" + kChild + "\" x y"), ExitCodeOf("\"" + kChild + "\" shell 2"), 77u})
    EXPECT_NE(std::find(codes.begin(), codes.end(), code), codes.end()) << code;

  std::vector<std::uint32_t> wine;
  std::uint32_t wineExit = 0;
  if (!ReadWineProbeRecord(kSysinfoProgramDir + "/sysinfo_probe.txt", kSysinfoProgramFields, &wine, &wineExit))
    GTEST_SKIP() << "no Wine run of the probe";
  if (arch != "x86_64") return;
  EXPECT_EQ(wineExit, exitCode);
  ExpectSameAsWineExceptListed(NamedLines(wine, kSysinfoProgramNames), NamedLines(record, kSysinfoProgramNames), kSysinfoProgramDeliberate,
                               kSessionDependent);
}

INSTANTIATE_TEST_SUITE_P(Programs, SysInfoProgram, ::testing::Values("x86_64", "i686"));

// ---- record layouts ----------------------------------------------------------

enum {
  kSiSize, kSiMinimum, kSiMaximum, kSiMask, kSiProcessors, kSiType, kSiGranularity, kSiLevel, kSiRevision,
  kOsvA, kOsvExA, kOsvW, kOsvExW, kOsvCsd, kOsvSpMajorA, kOsvSuiteA, kOsvProductA, kOsvSpMajorW,
  kOsvProductW, kPeSize, kPeWSize, kPeId, kPeThreads, kPeParent, kPePriority, kPeExe, kPeWExe, kMeSize,
  kMeWSize, kMeProcess, kMeUsage, kMeBase, kMeBaseSize, kMeHandle, kMeModule, kMePath, kMeWPath, kTeSize,
  kTeThread, kTeOwner, kTePriority, kHlSize, kHlProcess, kHlHeap, kHlFlags, kSeiSize, kSeiFile,
  kSeiParameters, kSeiDirectory, kSeiInstance, kSeiProcess, kSpiSize, kSpiThreads, kSpiImageName,
  kSpiBasePriority, kSpiId, kSpiParent, kSpiHandles, kStiSize, kStiClientId, kStiPriority,
  kStiBasePriority, kDebugEventSize, kLayoutFields
};

// Each record as a handler writes it, read at the offsets the headers give.
TEST(SysInfoRecordLayouts, FieldsSitWhereTheHeadersPutThem) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "x86_64" : "i686");
    const auto probe = layout_probe::ReadProbeFile(kSysinfoProgramDir + "/sysinfo_layout_" + (is64 ? "x86_64" : "i686") + ".o");
    if (!probe) GTEST_SKIP() << "no layout probe (no mingw-w64 compiler at build time)";
    ASSERT_EQ(probe->size(), std::size_t(kLayoutFields));
    const std::vector<std::uint32_t>& o = *probe;
    TSpawnFixture s(is64);
    CreateMachineContent(s.F);
    TApiCallFixture& f = s.F;
    const unsigned p = f.PointerSize();
    auto block = [&](std::uint32_t size) { return s.S.Bytes(std::vector<std::uint8_t>(size + 8, 0)); };
    auto text = [&](std::uint64_t at, unsigned unit) {
      std::string t;
      for (unsigned k = 0; k < 300; ++k) {
        const std::uint64_t c = f.PeekLe(at + unit * k, unit);
        if (!c) break;
        t.push_back(char(c));
      }
      return t;
    };

    // SYSTEM_INFO: every field, and nothing past the record.
    std::uint64_t r = block(o[kSiSize]);
    f.PokeLe(r + o[kSiSize], 0xEE, 1);
    ASSERT_TRUE(f.Call("kernel32!GetSystemInfo", {r}).Returned);
    EXPECT_EQ(f.PeekLe(r + o[kSiMinimum], p), 0x10000u);
    EXPECT_EQ(f.PeekLe(r + o[kSiMaximum], p), is64 ? 0x7FFFFFEFFFFULL : 0x7FFEFFFFULL);
    EXPECT_EQ(f.PeekLe(r + o[kSiMask], p), 1u);
    EXPECT_EQ(f.PeekLe(r + o[kSiProcessors], 4), 1u);
    EXPECT_EQ(f.PeekLe(r + o[kSiType], 4), is64 ? 8664u : 586u);
    EXPECT_EQ(f.PeekLe(r + o[kSiGranularity], 4), 65536u);
    EXPECT_EQ(f.PeekLe(r + o[kSiLevel], 2), 15u);
    EXPECT_NE(f.PeekLe(r + o[kSiRevision], 2), 0u);
    EXPECT_EQ(f.PeekLe(r + o[kSiSize], 1), 0xEEu);

    // OSVERSIONINFO(EX): the four sizes taken, the extended fields.
    EXPECT_EQ(o[kOsvA], 148u);
    EXPECT_EQ(o[kOsvExA], 156u);
    EXPECT_EQ(o[kOsvW], 276u);
    EXPECT_EQ(o[kOsvExW], 284u);
    for (bool wide : {false, true}) {
      const std::uint32_t size = o[wide ? kOsvExW : kOsvExA];
      r = block(size);
      f.PokeLe(r, size, 4);
      ASSERT_EQ(f.Call(wide ? "kernel32!GetVersionExW" : "kernel32!GetVersionExA", {r}).Rax, 1u);
      // szCSDVersion follows the same four fields in both forms.
      EXPECT_EQ(text(r + o[kOsvCsd], wide ? 2 : 1), "Service Pack 2");
      EXPECT_EQ(f.PeekLe(r + o[wide ? kOsvSpMajorW : kOsvSpMajorA], 2), 2u);
      EXPECT_EQ(f.PeekLe(r + o[wide ? kOsvProductW : kOsvProductA], 1), 1u);
      if (!wide) {
        EXPECT_EQ(f.PeekLe(r + o[kOsvSuiteA], 2), 0x100u);
      }
    }

    // PROCESSENTRY32(W) and THREADENTRY32 of a snapshot: the first records
    // (the idle process and its thread) and the fifth (services.exe).
    const std::uint64_t snapshot = f.Call("kernel32!CreateToolhelp32Snapshot", {0x6, 0}).Rax;
    for (bool wide : {false, true}) {
      const std::uint32_t size = o[wide ? kPeWSize : kPeSize];
      r = block(size);
      f.PokeLe(r, size - 1, 4);
      EXPECT_EQ(f.Call(wide ? "kernel32!Process32FirstW" : "kernel32!Process32First", {snapshot, r}).Rax, 0u)
          << "one byte short";
      f.PokeLe(r, size, 4);
      ASSERT_EQ(f.Call(wide ? "kernel32!Process32FirstW" : "kernel32!Process32First", {snapshot, r}).Rax, 1u);
      for (int i = 0; i < 5; ++i) f.Call(wide ? "kernel32!Process32NextW" : "kernel32!Process32Next", {snapshot, r});
      EXPECT_EQ(f.PeekLe(r + o[kPeId], 4), 36u);
      EXPECT_EQ(f.PeekLe(r + o[kPeThreads], 4), 1u);
      EXPECT_EQ(f.PeekLe(r + o[kPeParent], 4), 28u);
      EXPECT_EQ(f.PeekLe(r + o[kPePriority], 4), 8u);
      EXPECT_EQ(text(r + o[wide ? kPeWExe : kPeExe], wide ? 2 : 1), "services.exe");
    }
    EXPECT_EQ(o[kTeSize], 28u);
    r = block(o[kTeSize]);
    f.PokeLe(r, o[kTeSize], 4);
    ASSERT_EQ(f.Call("kernel32!Thread32First", {snapshot, r}).Rax, 1u);
    for (int i = 0; i < 5; ++i) f.Call("kernel32!Thread32Next", {snapshot, r});
    EXPECT_EQ(f.PeekLe(r + o[kTeThread], 4), 40u);
    EXPECT_EQ(f.PeekLe(r + o[kTeOwner], 4), 36u);
    EXPECT_EQ(f.PeekLe(r + o[kTePriority], 4), 8u);

    // MODULEENTRY32(W) of a started child, HEAPLIST32 of the caller.
    ASSERT_EQ(s.CreateA("C:\\Tools\\kid.exe", nullptr).Rax, 1u);
    TEmuProcess* kid = s.ProcessOf(s.PiField(0));
    const std::uint64_t modules = f.Call("kernel32!CreateToolhelp32Snapshot", {0x9, kid->ProcessId}).Rax;
    for (bool wide : {false, true}) {
      const std::uint32_t size = o[wide ? kMeWSize : kMeSize];
      r = block(size);
      f.PokeLe(r, size, 4);
      ASSERT_EQ(f.Call(wide ? "kernel32!Module32FirstW" : "kernel32!Module32First", {modules, r}).Rax, 1u);
      EXPECT_EQ(f.PeekLe(r + o[kMeProcess], 4), kid->ProcessId);
      EXPECT_EQ(f.PeekLe(r + o[kMeUsage], 4), 0xFFFFu);
      EXPECT_EQ(f.PeekLe(r + o[kMeBase], p), kid->Modules[0].Base);
      EXPECT_EQ(f.PeekLe(r + o[kMeBaseSize], 4), kid->Modules[0].ImageSize);
      EXPECT_EQ(f.PeekLe(r + o[kMeHandle], p), kid->Modules[0].Base);
      const unsigned unit = wide ? 2 : 1;
      // szModule follows the same fields in both forms.
      EXPECT_EQ(text(r + o[kMeModule], unit), "kid.exe");
      EXPECT_EQ(text(r + o[wide ? kMeWPath : kMePath], unit), "C:\\Tools\\kid.exe");
    }
    EXPECT_EQ(o[kHlSize], 4 * p);
    r = block(o[kHlSize]);
    f.PokeLe(r, o[kHlSize], p);
    const std::uint64_t heaps = f.Call("kernel32!CreateToolhelp32Snapshot", {0x1, 0}).Rax;
    ASSERT_EQ(f.Call("kernel32!Heap32ListFirst", {heaps, r}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(r + o[kHlProcess], 4), f.Process->ProcessId);
    EXPECT_EQ(f.PeekLe(r + o[kHlHeap], p), f.Process->Heaps[0]->Handle);
    EXPECT_EQ(f.PeekLe(r + o[kHlFlags], 4), 2u);

    // SHELLEXECUTEINFO: the fields read and written.
    const std::uint32_t sei = o[kSeiSize];
    r = block(sei);
    f.PokeLe(r, sei, 4);
    f.PokeLe(r + 4, 0x40, 4);
    f.PokeLe(r + o[kSeiFile], s.S.Ansi("C:\\Tools\\kid.exe"), p);
    f.PokeLe(r + o[kSeiParameters], s.S.Ansi("-p"), p);
    f.PokeLe(r + o[kSeiDirectory], s.S.Ansi("C:\\WINDOWS"), p);
    ASSERT_EQ(s.Call("shell32!ShellExecuteExA", {r}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(r + o[kSeiInstance], p), 42u);
    TEmuProcess* started = s.ProcessOf(f.PeekLe(r + o[kSeiProcess], p));
    ASSERT_NE(started, nullptr);
    EXPECT_STREQ(started->CommandLine, "\"C:\\Tools\\kid.exe\" -p");
    EXPECT_STREQ(started->CurrentDirectory, "C:\\WINDOWS");

    // SYSTEM_PROCESS_INFORMATION and its thread records.
    const std::uint64_t list = f.Allocate(0x20000), length = s.S.Cell();
    ASSERT_EQ(f.Call("ntdll!NtQuerySystemInformation", {5, list, 0x20000, length}).Rax, 0u);
    const std::uint64_t services = list + 5 * (o[kSpiSize] + o[kStiSize] + 512);
    EXPECT_EQ(f.PeekLe(services + o[kSpiThreads], 4), 1u);
    EXPECT_EQ(f.PeekLe(services + o[kSpiImageName], 2), 24u);
    EXPECT_EQ(text(f.PeekLe(services + o[kSpiImageName] + p, p), 2), "services.exe");
    EXPECT_EQ(f.PeekLe(services + o[kSpiBasePriority], 4), 8u);
    EXPECT_EQ(f.PeekLe(services + o[kSpiId], p), 36u);
    EXPECT_EQ(f.PeekLe(services + o[kSpiParent], p), 28u);
    EXPECT_EQ(f.PeekLe(services + o[kSpiHandles], 4), 32u);
    const std::uint64_t thread = services + o[kSpiSize];
    EXPECT_EQ(f.PeekLe(thread + o[kStiClientId], p), 36u);
    EXPECT_EQ(f.PeekLe(thread + o[kStiClientId] + p, p), 40u);
    EXPECT_EQ(f.PeekLe(thread + o[kStiPriority], 4), 8u);
    EXPECT_EQ(f.PeekLe(thread + o[kStiBasePriority], 4), 8u);

    // DEBUG_EVENT.
    EXPECT_EQ(o[kDebugEventSize], is64 ? EMU_DEBUG_EVENT64_SIZE : EMU_DEBUG_EVENT32_SIZE);
  }
}

}  // namespace
