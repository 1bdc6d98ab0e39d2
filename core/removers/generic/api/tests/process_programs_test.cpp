// The process program (built by the mingw-w64 cross compilers, x86 and
// x64) runs in a fresh machine from creation to its ExitProcess, with its
// second program and its DLL in the machine's file system: it starts the
// second program by quoted and unquoted names with blanks, by a name
// without extension, from the current folder and suspended, waits for each
// and reads its exit code; then opens a waiting target by its id, queries
// its information classes, reads and writes its memory and injects the DLL
// with a remote thread at LoadLibraryA, whose entry runs in the target; then
// asks about its own process and thread and their priorities. What it saw
// is compared with what Windows answers (the same program's run under Wine,
// for x64) but for the deliberate differences listed below.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/tests/guest_program_run.h"
#include "api/tests/wine_compare.h"
#include "support/file_bytes.h"

namespace {

const std::string kProcessProgramsDir = PURGIX_API_PROCESS_PROGRAMS;

enum {
#define FIELD(name, text) k##name,
#include "api/tests/data/process/process_program_fields.h"
#undef FIELD
  kProcessProgramsFields
};
const char* const kProcessProgramsNames[kProcessProgramsFields] = {
#define FIELD(name, text) text,
#include "api/tests/data/process/process_program_fields.h"
#undef FIELD
};

// The second program's exit code for a command line (its FNV-1a hash), as
// the program computes it.
std::uint32_t ExitCodeOf(const std::string& line, std::uint32_t go = 0) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : line) h = (h ^ c) * 16777619u;
  return (h ^ go) % 100000 + 1000;
}

const std::string kChild = "C:\\Program Files\\Purgix Probe\\child app.exe";
const std::string kKid = "C:\\PurgixProbe\\kid.exe";

// What the machine answers, step by step.
std::map<unsigned, std::uint32_t> Expected(bool is64) {
  const std::uint32_t p = is64 ? 8 : 4;
  return {
      {kQuotedCreated, 1}, {kQuotedWait, 0}, {kQuotedExit, ExitCodeOf("\"" + kChild + "\" quoted 1")},
      {kUnquotedCreated, 1}, {kUnquotedExit, ExitCodeOf(kChild + " unquoted 2")},
      {kBareNameCreated, 1}, {kBareNameError, 0}, {kBareNameExit, ExitCodeOf("C:\\PurgixProbe\\kid")},
      {kRelativeCreated, 1}, {kRelativeExit, ExitCodeOf("kid relative 4")},
      {kMissingCreated, 0}, {kMissingError, 2}, {kMissingFolderCreated, 0}, {kMissingFolderError, 3},
      {kSuspendedCreated, 1}, {kSuspendedWaitBefore, 258}, {kSuspendedResume, 1},
      {kSuspendedExit, ExitCodeOf("\"" + kKid + "\" suspended 7")},
      {kTargetCreated, 1}, {kReaderOpened, 1}, {kBasicStatus, 0}, {kBasicLength, 6 * p},
      {kBasicExitStatus, 259}, {kBasicPebGiven, 1}, {kBasicIdMatches, 1}, {kBasicParentMatches, 1},
      {kBasicShortStatus, 0xC0000004}, {kDebugPortStatus, 0}, {kDebugPortLength, p},
      {kDebugPortValue, 0}, {kDebugObjectStatus, 0xC0000353}, {kDebugFlagsStatus, 0},
      {kDebugFlagsLength, 4}, {kDebugFlagsValue, 1}, {kTargetReady, 1}, {kTargetIdMatches, 1},
      {kTargetHashMatches, 1}, {kReaderWrite, 0}, {kReaderWriteError, 5}, {kReaderThread, 0},
      {kReaderThreadError, 5}, {kTargetPriorityClass, 0x20}, {kInjectorOpened, 1},
      {kRemoteAllocated, 1}, {kRemoteWritten, 1},
      {kRemoteWrittenCount, std::uint32_t(std::string("C:\\Program Files\\Purgix Probe\\inject.dll").size() + 1)},
      {kRemoteThreadMade, 1}, {kRemoteStartStatus, 0}, {kRemoteStartMatches, 1}, {kRemoteResumed, 1}, {kRemoteWait, 0},
      {kRemoteLoaded, 1}, {kRemoteBasicStatus, 0}, {kRemoteBasicLength, 5 * p + 8},
      {kRemoteClientIdMatches, 1}, {kRemoteExitMatches, 1}, {kDllEntryRan, 1}, {kGoWritten, 1},
      {kTargetWait, 0}, {kTargetExit, ExitCodeOf("\"" + kChild + "\" wait 8", 0x55)},
      {kTargetExitByReader, ExitCodeOf("\"" + kChild + "\" wait 8", 0x55)},
      {kTargetEndedStatus, ExitCodeOf("\"" + kChild + "\" wait 8", 0x55)},
      {kOwnBasicStatus, 0}, {kOwnIdMatches, 1}, {kOwnDebugPort, 0}, {kOwnDebugObject, 0xC0000353},
      {kOwnDebugFlags, 1}, {kOwnThreadStatus, 0}, {kOwnThreadLength, 5 * p + 8}, {kOwnTebMatches, 1},
      {kOwnClientIdMatches, 1}, {kOwnStartMatches, 1}, {kAmILastStatus, 0}, {kAmILast, 1},
      {kErrorModeSet, 0}, {kErrorModeRead, 1}, {kPriorityClassBefore, 0x20}, {kPriorityClassSet, 1},
      {kPriorityClassAfter, 0x4000}, {kPriorityClassBad, 0}, {kPriorityClassBadError, 87},
      {kThreadPrioritySet, 1}, {kThreadPriorityHigh, 15}, {kThreadPriorityLow, 0xFFFFFFFE},
      {kThreadPriorityBad, 0x7FFFFFFF}, {kThreadPriorityBadError, 6}, {kOpenZero, 0},
      {kOpenZeroError, 87}, {kOpenUnknown, 0}, {kOpenUnknownError, 87}, {kWinExecStarted, 1},
      {kPresetOpened, 1}, {kMarker, 0x600DF00D},
  };
}

// Where the machine answers otherwise than Wine on purpose.
const std::map<unsigned, const char*> kProcessProgramsDeliberate = {
    {kUnquotedExit,
     "the child's command line is the caller's, as given (as on Windows); Wine puts quotes around "
     "an unquoted image name it found by its blanks, so the child's hash differs"},
    {kBareNameCreated,
     "an application name without extension is searched with \".exe\" added; Windows and Wine "
     "take the name as it stands"},
    {kBareNameError, "(the same step's last error: 2 under Wine)"},
    {kBareNameExit, "(the same step's child, which Wine never starts)"},
    {kMissingFolderError,
     "a full path in a missing folder fails with the path search's status, "
     "STATUS_OBJECT_PATH_NOT_FOUND (3); Wine answers 2"},
    {kPresetOpened,
     "id 36 is the machine's service-control process, one of the processes it pretends to run; "
     "under Wine no process has that id, or one of Wine's own does"},
};

class ProcessProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(ProcessProgram, StartsOpensInjectsAndQueriesLikeWindows) {
  const std::string arch = GetParam();
  std::vector<std::uint8_t> program = ReadFileBytes(kProcessProgramsDir + "/process_program_" + arch + ".exe");
  const std::vector<std::uint8_t> child = ReadFileBytes(kProcessProgramsDir + "/process_child_program_" + arch + ".exe");
  const std::vector<std::uint8_t> dll = ReadFileBytes(kProcessProgramsDir + "/process_inject_" + arch + ".dll");
  if (program.empty() || child.empty() || dll.empty())
    GTEST_SKIP() << "the mingw-w64 cross compilers built no program";
  const bool is64 = arch == "x86_64";
  // Room for the program, one child and the stand-in of the preset
  // processes at once.
  TGuestProgramRun run(program,
                       {{kChild, child},
                        {kKid, child},
                        {"C:\\Program Files\\Purgix Probe\\inject.dll", dll}},
                       [](TEmuMachineConfig* c) { c->ProcessLimit = 4; });
  ASSERT_EQ(run.Last.Kind, EMU_EV_PROCESS_EXITED)
      << "events " << run.Kinds << ", stopped at " << run.StopExport();
  const std::vector<std::uint32_t> record = run.ResultWords(kProcessProgramsFields);
  ASSERT_EQ(record.size(), std::size_t(kProcessProgramsFields));
  for (const auto& [field, value] : Expected(is64)) EXPECT_EQ(record[field], value) << kProcessProgramsNames[field];
  const std::uint32_t exitCode =
      (record[kQuotedExit] + record[kSuspendedExit] + record[kTargetExit]) % 200 + 1;
  EXPECT_EQ(run.Last.ExitInfo.ExitCode, exitCode);
  // The program asked whether its thread was the last before it ended.
  EXPECT_EQ(run.Last.ExitInfo.TerminationKind, 3u);
  // Its children: six waited for (the target ended its only thread with
  // ExitThread, which ends a process as an exit of its last thread), and
  // the WinExec child, which may still run.
  ASSERT_GE(run.OtherExits.size(), 6u);
  std::vector<std::uint32_t> codes;
  for (const TEmuExitInfo& e : run.OtherExits) codes.push_back(e.ExitCode);
  for (unsigned field : {kQuotedExit, kUnquotedExit, kBareNameExit, kRelativeExit, kSuspendedExit, kTargetExit})
    EXPECT_NE(std::find(codes.begin(), codes.end(), record[field]), codes.end()) << kProcessProgramsNames[field];
  const auto target = std::find(codes.begin(), codes.end(), record[kTargetExit]);
  if (target != codes.end()) {
    EXPECT_EQ(run.OtherExits[target - codes.begin()].TerminationKind, 3u);
  }

  std::vector<std::uint32_t> wine;
  std::uint32_t wineExit = 0;
  if (!ReadWineProbeRecord(kProcessProgramsDir + "/process_probe.txt", kProcessProgramsFields, &wine, &wineExit))
    GTEST_SKIP() << "no Wine run of the probe";
  // The probe is the x64 program: its record lengths are the 64-bit ones.
  if (!is64) return;
  EXPECT_EQ(wineExit, exitCode);
  ExpectSameAsWineExceptListed(NamedLines(wine, kProcessProgramsNames), NamedLines(record, kProcessProgramsNames), kProcessProgramsDeliberate);
}

INSTANTIATE_TEST_SUITE_P(Programs, ProcessProgram, ::testing::Values("x86_64", "i686"));

}  // namespace
