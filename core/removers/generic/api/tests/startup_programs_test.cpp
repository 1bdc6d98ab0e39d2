// The start-up programs (built by the mingw-w64 cross compilers, x86 and
// x64) run in fresh machines:
//  - a program with the C run time's normal start-up runs to its exit, and
//    what the start-up exports answered (msvcrt's variables, exit functions,
//    signals, locale, control word and class tables, kernel32's pointer
//    encoding, enumerators, filters and console handlers, the image helpers
//    of ntdll and imagehlp) is what Windows gives;
//  - functions of ws2_32, wsock32, comctl32, oleaut32 and shlwapi resolved
//    by ordinal are the ones their names give;
//  - a DLL the program imports is attached, TLS callback first, before the
//    program's own TLS callback and entry; one whose entry refuses ends the
//    process start with STATUS_DLL_INIT_FAILED;
//  - an exception nobody handles ends the process the same way in both
//    bitnesses;
//  - every export whose code the built-in images carry, called with
//    harmless arguments, runs instead of trapping (and removes its
//    arguments as its convention says);
//  - ntdll's Nt exports called, and the same system calls made by the
//    program itself with the numbers it read out of their stubs (SYSENTER
//    and INT 2E, SYSCALL), answer alike; unknown numbers are invalid
//    services.
// The 64-bit builds of the first three ran under Wine at build time: the
// machine's exit codes and recorded values must be Wine's.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/api_catalogue.h"
#include "api/tests/api_test_support.h"
#include "api/tests/guest_program_run.h"
#include "api/tests/wine_exit_runs.h"
#include "machine/images/module.h"
#include "machine/processes/thread.h"
#include "support/file_bytes.h"
#include "platform/win_constants.h"

namespace {

const std::string kStartupProgramsDir = PURGIX_API_STARTUP_DIR;

// Where a sample without a path of its own lies: the DLLs it imports go
// beside it.
constexpr const char* kImportDllPath = "C:\\WINDOWS\\Temp\\import_dll.dll";

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

std::vector<std::uint32_t> Words(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) out.push_back(Le32(bytes, i));
  return out;
}

struct TArch {
  const char* Name;
  bool Is64;
};
void PrintTo(const TArch& arch, std::ostream* os) { *os << arch.Name; }
std::string ArchName(const ::testing::TestParamInfo<TArch>& info) { return info.param.Name; }
const TArch kArches[] = {{"x86_64", true}, {"i686", false}};

class StartupPrograms : public ::testing::TestWithParam<TArch> {
 protected:
  std::vector<std::uint8_t> Program(const std::string& name) {
    std::vector<std::uint8_t> bytes = ReadFileBytes(kStartupProgramsDir + "/" + GetParam().Name + "/" + name);
    return bytes;
  }
  // The program run to its end; its 32 recorded words.
  struct TEnd {
    bool Exited = false;
    std::uint32_t ExitCode = 0;
    std::uint8_t Kind = 0;
    std::vector<std::uint32_t> Results;
    std::string Story;
  };
  TEnd Run(const std::vector<std::uint8_t>& program,
           const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& files = {}) {
    TGuestProgramRun run(program, files);
    TEnd end;
    end.Exited = run.Exited();
    end.ExitCode = run.ExitCode();
    end.Kind = run.TerminationKind();
    end.Results = Words(run.Results(128));
    end.Story = "events " + run.Kinds + (run.StopExport().empty() ? "" : " stopped at " + run.StopExport());
    return end;
  }
};

// ---- the C run time's normal start-up ---------------------------------------

// The words the program records (crt_program.c).
enum {
  R_MARKER, R_ARGC, R_ARGV, R_ENV, R_COMMAND_LINE, R_CONSTRUCTOR, R_EXIT_ORDER, R_SIGNAL, R_LOCALE, R_CONTROL,
  R_ROUNDING, R_CTYPE, R_WCTYPE, R_MB_CUR_MAX, R_POINTERS, R_NT_HEADER, R_IMPORTS, R_IMPORTS_SIZE, R_CHECKSUM,
  R_HEADER_SUM, R_ODD_CHECKSUM, R_ENUMERATORS, R_FILTER, R_CONSOLE_HANDLERS, R_ENVIRONMENT, R_INITTERM, R_ONEXIT,
  R_FFLUSH
};

// What Windows answers. The class-table sums and the checksums are those
// the program got under Wine; the header offset and import directory are
// read from the program file.
std::vector<std::uint32_t> CrtExpected(const std::vector<std::uint8_t>& file, bool is64) {
  const std::uint32_t pe = Le32(file, 0x3C);
  const std::uint32_t directories = pe + 24 + (is64 ? 112 : 96);
  std::vector<std::uint32_t> want(32, 0);
  want[R_MARKER] = 0x600DF00D;
  want[R_ARGC] = 1;
  want[R_ARGV] = want[R_ENV] = want[R_COMMAND_LINE] = 1;
  want[R_CONSTRUCTOR] = 0x1234;
  want[R_EXIT_ORDER] = 21;  // the later function first
  want[R_SIGNAL] = 7;
  want[R_LOCALE] = 3;
  // All exceptions masked, rounding to nearest; the start-up's own reset of
  // the x87 unit (FNINIT) leaves 64-bit precision, which reads as no
  // precision bits.
  want[R_CONTROL] = 0x8001F;
  want[R_ROUNDING] = 0x200;
  want[R_CTYPE] = 270549;
  want[R_WCTYPE] = 5398107;
  want[R_MB_CUR_MAX] = 1;
  want[R_POINTERS] = 3;
  want[R_NT_HEADER] = pe;
  want[R_IMPORTS] = Le32(file, directories + 8);
  want[R_IMPORTS_SIZE] = Le32(file, directories + 12);
  want[R_CHECKSUM] = 6338;
  want[R_HEADER_SUM] = 0x12345678;
  want[R_ODD_CHECKSUM] = 6337;
  want[R_ENUMERATORS] = 31;
  want[R_FILTER] = 1;
  want[R_CONSOLE_HANDLERS] = 7;
  want[R_ENVIRONMENT] = 1;
  want[R_INITTERM] = 2;
  want[R_ONEXIT] = 1;
  want[R_FFLUSH] = 0;
  return want;
}

TEST_P(StartupPrograms, TheNormalCRunTimeStartUpRunsToTheProgramsExit) {
  const std::vector<std::uint8_t> program = Program("crt.exe");
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built nothing";
  const TEnd end = Run(program);
  ASSERT_TRUE(end.Exited) << end.Story;
  EXPECT_EQ(end.ExitCode, 42u) << end.Story;
  ASSERT_EQ(end.Results.size(), 32u);
  const std::vector<std::uint32_t> want = CrtExpected(program, GetParam().Is64);
  for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(end.Results[i], want[i]) << "word " << i;
}

// ---- functions by ordinal ----------------------------------------------------

TEST_P(StartupPrograms, FunctionsByOrdinalAreTheOnesTheirNamesGive) {
  const std::vector<std::uint8_t> program = Program("ordinal.exe");
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built nothing";
  const TEnd end = Run(program);
  ASSERT_TRUE(end.Exited) << end.Story;
  EXPECT_EQ(end.ExitCode, 7u);
  ASSERT_EQ(end.Results.size(), 32u);
  EXPECT_EQ(end.Results[0], 0x600DF00Du);
  EXPECT_EQ(end.Results[1], 0x1FFFFu) << "bit i: entry i of ordinal_program.c";
  EXPECT_EQ(end.Results[2], 17u);
}

// ---- a DLL of the program's own ----------------------------------------------

TEST_P(StartupPrograms, AnImportedDllIsAttachedBeforeTheProgramsEntry) {
  const std::vector<std::uint8_t> program = Program("import.exe");
  const std::vector<std::uint8_t> dll = Program("import_dll.dll");
  if (program.empty() || dll.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built nothing";
  const TEnd end = Run(program, {{kImportDllPath, dll}});
  ASSERT_TRUE(end.Exited) << end.Story;
  EXPECT_EQ(end.ExitCode, 0x43u);
  ASSERT_EQ(end.Results.size(), 32u);
  // The DLL's TLS callback and entry with DLL_PROCESS_ATTACH, then the
  // program's TLS callback.
  EXPECT_EQ(std::vector<std::uint32_t>(end.Results.begin(), end.Results.begin() + 5),
            (std::vector<std::uint32_t>{3, 0x101, 0x201, 0x301, 0}));
}

TEST_P(StartupPrograms, AnImportedDllThatRefusesEndsTheProcessStart) {
  const std::vector<std::uint8_t> program = Program("import.exe");
  const std::vector<std::uint8_t> dll = Program("refuse/import_dll.dll");
  if (program.empty() || dll.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built nothing";
  const TEnd end = Run(program, {{kImportDllPath, dll}});
  ASSERT_TRUE(end.Exited) << end.Story;
  EXPECT_EQ(end.ExitCode, std::uint32_t(STATUS_DLL_INIT_FAILED)) << "STATUS_DLL_INIT_FAILED";
  ASSERT_EQ(end.Results.size(), 32u);
  EXPECT_EQ(end.Results[0], 0u) << "the program's entry never ran";
}

// ---- an exception nobody handles ---------------------------------------------

// Both bitnesses end the process as an unhandled exception (termination
// kind 5) with the exception's code, as Windows does. The 64-bit dispatch
// raises the exception a second time, which ends the process; the 32-bit
// start routine's frame handler asks UnhandledExceptionFilter and ends it
// with ExitProcess.
TEST_P(StartupPrograms, AnExceptionNobodyHandlesEndsTheProcess) {
  const std::vector<std::uint8_t> program = Program("crash.exe");
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built nothing";
  const TEnd end = Run(program);
  ASSERT_TRUE(end.Exited) << end.Story;
  EXPECT_EQ(end.Kind, 5u) << end.Story;
  EXPECT_EQ(end.ExitCode, std::uint32_t(STATUS_ACCESS_VIOLATION));
}

// ---- every built-in export called ---------------------------------------------

// A machine that has run builtin_calls.exe to its stop: every DLL with
// built-in code is mapped, and the stopped thread can be sent anywhere.
class TCallMachine {
 public:
  TCallMachine(const std::vector<std::uint8_t>& program, bool is64) : Run(program, {}), Is64(is64) {}

  bool Ready() const { return Run.StopExport() == "GetLargePageMinimum" && Run.Last.Thread; }

  // Where an export of catalogue row `row` lies in the process.
  std::uint64_t Address(std::uint32_t row, const TApiExport& e) const {
    const TEmuModule& m = Run.Process->Modules[row];
    return m.Base ? m.Base + (Is64 ? e.StubOffset64 : e.StubOffset32) : 0;
  }
  std::uint64_t Sentinel() const {
    const TApiDllRow* k32 = ApiFindDllRow("kernel32.dll");
    return Address(2, k32->Exports[ApiFindExportIndex(k32, "GetLargePageMinimum")]);
  }
  std::uint64_t Scratch() {
    if (!ScratchPage) ScratchPage = EmuAllocateProcessMemory(Run.Process, 0, 0x1000, 0x3000, 0x04);
    return ScratchPage;
  }
  std::uint64_t ReadPointer(std::uint64_t at) {
    std::uint64_t v = 0;
    std::uint32_t n = 0;
    EmuReadProcessMemory(Run.Process, at, &v, Is64 ? 8 : 4, &n, 0);
    return v;
  }

  // Calls `target` with `args` (the stack pointer at the call in *spOut);
  // the first event that is not only a report.
  TEmuMachineEvent Call(std::uint64_t target, const std::vector<std::uint64_t>& args, std::uint64_t* spOut) {
    TEmuThread* thread = Run.Last.Thread;
    TCpuContext* cpu = &thread->Cpu;
    std::uint64_t sp = ((cpu->Gpr[CPU_RSP] - 0x1000) & ~0xFULL) - (Is64 ? 8 : 0);
    const std::uint64_t ret = Sentinel();
    const unsigned width = Is64 ? 8 : 4;
    std::uint32_t n = 0;
    EmuWriteProcessMemory(Run.Process, sp, &ret, width, &n);
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (Is64 && i < 4) {
        static constexpr int kRegisters[4] = {CPU_RCX, CPU_RDX, CPU_R8, CPU_R9};
        cpu->Gpr[kRegisters[i]] = args[i];
      } else {
        const std::uint64_t at = Is64 ? sp + 8 + 8 * i : sp + 4 + 4 * i;
        EmuWriteProcessMemory(Run.Process, at, &args[i], width, &n);
      }
    }
    cpu->Gpr[CPU_RAX] = 0;  // the stack probes' frame size
    cpu->Gpr[CPU_RSP] = sp;
    cpu->Rip = target;
    cpu->CodePageBase = CPU_NO_CODE_PAGE;
    *spOut = sp;
    TEmuMachineEvent event{};
    for (int i = 0; i < 50; ++i) {
      event = TEmuMachineEvent{};
      EmuRun(Run.Machine, &event, 0, 2'000'000);
      if (event.Kind != EMU_EV_THREAD_CREATED && event.Kind != EMU_EV_IMAGE_MAPPED &&
          event.Kind != EMU_EV_GUEST_ENTRY && event.Kind != EMU_EV_SUSPICIOUS)
        break;
    }
    return event;
  }

  TGuestProgramRun Run;
  bool Is64;
  std::uint64_t ScratchPage = 0;
};

// The built-in exports of the generated catalogue: {row, index}.
std::vector<std::pair<std::uint32_t, std::uint32_t>> BuiltInExports() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  std::ifstream tsv(ApiGenPath("catalogue.tsv"));
  for (std::string line; std::getline(tsv, line);) {
    std::vector<std::string> f;
    std::istringstream l(line);
    for (std::string field; std::getline(l, field, '\t');) f.push_back(field);
    if (f.size() != 11 || f[10].rfind("builtin", 0) != 0) continue;
    const TApiDllRow* row = ApiFindDllRow(f[0].c_str());
    const std::int32_t index = ApiFindExportIndex(row, f[1].c_str());
    if (row && index >= 0) out.push_back({static_cast<std::uint32_t>(row - g_ApiDllRows) + 1, std::uint32_t(index)});
  }
  return out;
}

// Whether an image's section holding `rva` is writable data.
bool InWritableData(const TApiDllRow& row, bool is64, std::uint32_t rva) {
  const TApiBuiltinImage* image = ApiFindBuiltinImage(row.ImageName, is64 ? 64 : 32);
  if (!image) return false;
  TApiPeView pe(std::vector<std::uint8_t>(image->Data, image->Data + image->Size));
  for (const auto& s : pe.Sections)
    if (rva >= s.Rva && rva - s.Rva < s.VirtualSize)
      return (s.Characteristics & 0x80000000u) && !(s.Characteristics & 0x20000000u);
  return false;
}

TEST_P(StartupPrograms, EveryBuiltInExportRunsItsCodeInsteadOfTrapping) {
  const bool is64 = GetParam().Is64;
  const std::vector<std::uint8_t> program = Program("builtin_calls.exe");
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built nothing";
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> exports = BuiltInExports();
  ASSERT_GT(exports.size(), 140u);
  unsigned called = 0, data = 0;
  for (const auto& [r, index] : exports) {
    const TApiDllRow& row = g_ApiDllRows[r - 1];
    const TApiExport& e = row.Exports[index];
    if (!(e.Convention & (is64 ? API_CONV_CODE64 : API_CONV_CODE32))) continue;
    const std::string name = std::string(row.DllName) + "!" + e.Name();
    SCOPED_TRACE(name);
    const std::uint32_t rva = is64 ? e.StubOffset64 : e.StubOffset32;
    if (InWritableData(row, is64, rva)) {
      ++data;  // a variable of the image, nothing to call
      continue;
    }
    TCallMachine m(program, is64);
    ASSERT_TRUE(m.Ready()) << m.Run.Kinds << " " << m.Run.StopExport();
    const std::uint64_t target = m.Address(r, e);
    ASSERT_NE(target, 0u) << "the DLL is not mapped";
    // Harmless arguments: zeros, or what the export reads.
    const std::uint64_t scratch = m.Scratch();
    const std::uint64_t ntdll = m.Run.Process->Modules[1].Base;
    std::vector<std::uint64_t> args(6, 0);
    const std::string n = e.Name();
    if (n == "RtlAddressInSectionTable") {
      args = {ntdll + std::uint32_t(m.ReadPointer(ntdll + 0x3C)), ntdll, 0x1000};
    } else if (n == "RtlImageDirectoryEntryToData") {
      args = {ntdll, 1, 0, scratch};
    } else if (n == "RtlImageNtHeader" || n == "ImageNtHeader") {
      args = {ntdll};
    } else if (n == "CheckSumMappedFile") {
      args = {ntdll, 0x400, scratch, scratch + 4};
    } else if (n == "__getmainargs" || n == "__GetMainArgs") {
      args = {scratch, scratch + 8, scratch + 16, 0, scratch + 24};
    } else if (n == "_initterm") {
      args = {scratch, scratch};
    } else if (n.rfind("Interlocked", 0) == 0) {
      args = {scratch, 1, 2};
    }
    std::uint64_t sp = 0;
    const TEmuMachineEvent event = m.Call(target, args, &sp);
    ++called;
    const std::string stop = event.Kind == EMU_EV_API_UNHANDLED && event.CallInfo.ExportName
                                 ? event.CallInfo.ExportName
                                 : "";
    EXPECT_FALSE(stop == e.Name() && event.CallInfo.ModuleName &&
                 std::string(event.CallInfo.ModuleName) == row.DllName)
        << "the export trapped";
    // Returned: the callee removed its stack arguments (the sentinel's own
    // frame stub made room of its own).
    const bool internal = e.Convention & API_CONV_INTERNAL;
    if (stop == "GetLargePageMinimum" && !internal && (e.Convention & API_CONV_REGISTERS) != 1) {
      const std::uint64_t after = is64 ? sp + 8 - 0x78 : sp + 4 * e.ArgumentCount;
      EXPECT_EQ(m.Run.Last.Thread->Cpu.Gpr[CPU_RSP] & (is64 ? ~0ULL : 0xFFFFFFFFULL), after);
    }
  }
  EXPECT_GT(called, 100u);
  EXPECT_GE(data, is64 ? 10u : 14u);
}

// ---- system calls --------------------------------------------------------------

// NtQueryInformationProcess has no handler of its own yet: the test answers
// it through the client's override, which both ways of calling must reach.
std::uint32_t g_QueryCalls = 0;
TCpuStatus AnswerQuery(TCpuContext* cpu, std::uint64_t* arguments) {
  ++g_QueryCalls;
  const unsigned width = cpu->StackSize;
  const std::uint64_t values[6] = {0x103, 0x7FFD0000, 1, 0, 0x2A, 0};
  for (unsigned i = 0; i < 6; ++i) {
    std::uint8_t b[8];
    for (unsigned k = 0; k < 8; ++k) b[k] = std::uint8_t(values[i] >> (8 * k));
    cpu->WriteData(cpu, arguments[2] + width * i, width, b);
  }
  if (arguments[4]) {
    const std::uint64_t length = 6 * width;
    cpu->WriteData(cpu, arguments[4], width, &length);
  }
  cpu->Gpr[CPU_RAX] = 0;
  return CPU_DONE;
}

// The numbers of the kernels' tables kept beside the catalogue, by name.
std::uint32_t ServiceNumber(bool is64, const std::string& name) {
  std::ifstream in(std::string(PURGIX_SOURCE_DIR) + "/core/removers/generic/api/catalogue/nt_services_" +
                   (is64 ? "x64" : "x86") + ".txt");
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line.substr(0, line.find('#')));
    std::string number, n;
    if (l >> number >> n && n == name) return static_cast<std::uint32_t>(std::stoul(number, nullptr, 16));
  }
  return 0xFFFFFFFF;
}

TEST_P(StartupPrograms, SystemCallsMadeByTheProgramAnswerAsTheExportsDo) {
  const bool is64 = GetParam().Is64;
  const std::vector<std::uint8_t> program = Program("syscall.exe");
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built nothing";
  const TApiDllRow* ntdll = ApiFindDllRow("ntdll.dll");
  const TApiOverride overrides[] = {
      {{&AnswerQuery, AnswerNone}, ApiMakeId(1, std::uint32_t(ApiFindExportIndex(ntdll, "NtQueryInformationProcess")))},
      {{nullptr, AnswerNone}, 0}};
  g_QueryCalls = 0;
  TGuestProgramRun run(program, {}, nullptr, false, [&](TEmuMachine* m) { ASSERT_TRUE(EmuAddApiOverrides(m, overrides, nullptr)); });
  ASSERT_TRUE(run.Exited()) << run.Kinds << " " << run.StopExport();
  EXPECT_EQ(run.ExitCode(), 5u);
  const std::vector<std::uint32_t> r = Words(run.Results(128));
  ASSERT_EQ(r.size(), 32u);
  EXPECT_EQ(r[0], 0x600DF00Du);
  const unsigned ways = is64 ? 1 : 2;  // SYSCALL; SYSENTER and INT 2E
  EXPECT_EQ(r[1], (1u << ways) - 1) << "bit n: way n gave the exports' answers";
  const char* names[5] = {"NtAllocateVirtualMemory", "NtProtectVirtualMemory", "NtWriteVirtualMemory", "NtClose",
                          "NtQueryInformationProcess"};
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(r[2 + i], ServiceNumber(is64, names[i])) << names[i];
  // The exports' own answers.
  EXPECT_EQ(std::vector<std::uint32_t>(r.begin() + 8, r.begin() + 17),
            (std::vector<std::uint32_t>{0, 0, 0, 0xC0000008, 0, 1 | 0x1000 << 1, 4, 16, 1}));
  EXPECT_EQ(g_QueryCalls, 1 + ways);
  // STATUS_INVALID_SYSTEM_SERVICE for numbers no table has.
  for (unsigned k = 0; k < (is64 ? 3u : 4u); ++k) EXPECT_EQ(r[20 + k], std::uint32_t(STATUS_INVALID_SYSTEM_SERVICE)) << "number " << k;
}

INSTANTIATE_TEST_SUITE_P(Arch, StartupPrograms, ::testing::ValuesIn(kArches), ArchName);

// ---- Wine as the oracle of the 64-bit builds ---------------------------------

TEST(StartupProgramsUnderWine, GiveTheMachinesExitCodesAndAnswers) {
  const std::map<std::string, TWineRun> wine = ReadWineRuns(PURGIX_API_STARTUP_WINE);
  if (wine.empty()) GTEST_SKIP() << "no Wine results (" << PURGIX_API_STARTUP_WINE << ")";
  const std::string dir = kStartupProgramsDir + "/x86_64/";
  const std::vector<std::uint8_t> dll = ReadFileBytes(dir + "import_dll.dll");
  const std::vector<std::uint8_t> refusing = ReadFileBytes(dir + "refuse/import_dll.dll");
  const struct {
    const char* Name;
    const char* Program;
    const std::vector<std::uint8_t>* Dll;
  } runs[] = {{"crt", "crt.exe", nullptr},
              {"ordinal", "ordinal.exe", nullptr},
              {"import", "import.exe", &dll},
              {"refuse/import", "import.exe", &refusing}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.Name);
    const auto it = wine.find(r.Name);
    ASSERT_NE(it, wine.end());
    ASSERT_TRUE(it->second.Exited);
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
    if (r.Dll) files.push_back({kImportDllPath, *r.Dll});
    TGuestProgramRun run(ReadFileBytes(dir + r.Program), files);
    ASSERT_TRUE(run.Exited()) << run.Kinds << " " << run.StopExport();
    EXPECT_EQ(run.ExitCode(), it->second.ExitCode);
    if (!it->second.Results.empty()) {
      EXPECT_EQ(Words(run.Results(128)), it->second.Results);
    }
  }
}

}  // namespace
