// The service program (built by the mingw-w64 cross compilers, x86 and
// x64) runs in a fresh machine from creation to its ExitProcess, with its
// service's program in the machine's file system: it enables
// SeDebugPrivilege and reads its token, builds a SID; installs the service,
// starts it (the service's process runs ServiceMain through its dispatcher
// and reports SERVICE_RUNNING), queries, enumerates and changes it, stops
// and deletes it. What it saw is compared with what Windows answers (the
// same program's run under Wine, for x64, whose service manager really
// starts the service) but for the deliberate differences listed below; the
// machine's registry is checked for the service's key afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/tests/guest_program_run.h"
#include "api/tests/wine_compare.h"
#include "platform/win_constants.h"
#include "machine/system/registry.h"
#include "machine/system/services.h"
#include "support/file_bytes.h"

namespace {

const std::string kServiceProgramsDir = PURGIX_API_SERVICE_PROGRAMS;

enum {
#define FIELD(name, text) k##name,
#include "api/tests/data/service/service_program_fields.h"
#undef FIELD
  kServiceProgramsFields
};
const char* const kServiceProgramsNames[kServiceProgramsFields] = {
#define FIELD(name, text) text,
#include "api/tests/data/service/service_program_fields.h"
#undef FIELD
};

const std::string kServiceImage = "C:\\PurgixServiceProbe\\probesvc.exe";

// What the machine answers, step by step.
std::map<unsigned, std::uint32_t> Expected() {
  std::map<unsigned, std::uint32_t> e = {
      {kTokenOpened, 1}, {kDebugLookedUp, 1}, {kDebugLuidLow, 20}, {kDebugLuidHigh, 0},
      {kLuidLowerCase, 20}, {kUnknownLookedUp, 0}, {kDebugEnabled, 1}, {kDebugEnabledError, 0},
      {kNotHeldAdjusted, 1}, {kNotHeldError, API_ERROR_NOT_ALL_ASSIGNED}, {kPrivilegesSized, 0}, {kPrivilegesSizedError, API_ERROR_INSUFFICIENT_BUFFER},
      {kPrivilegesSize, 244}, {kPrivilegesRead, 1}, {kPrivilegesCount, 20}, {kPrivilegesAscending, 1},
      {kDebugListedEnabled, 1}, {kThreadTokenOpened, 0}, {kThreadTokenError, API_ERROR_NO_TOKEN}, {kSidAllocated, 1},
      {kSidBytes0, 0x00000201}, {kSidBytes1, 0x05000000}, {kSidBytes2, 32}, {kSidBytes3, 544},
      {kMembershipChecked, 1}, {kIsMember, 1}, {kSidFreed, 1}, {kTooManySubAuthorities, 0},
      {kTooManySubAuthoritiesError, API_ERROR_INVALID_SID}, {kUserNameShort, 0}, {kUserNameShortError, API_ERROR_INSUFFICIENT_BUFFER},
      {kManagerOpened, 1}, {kCreated, 1}, {kKeyAfterCreate, 1}, {kKeyImagePathMatches, 1}, {kKeyStart, 3},
      {kCreatedAgain, 0}, {kCreatedAgainError, API_ERROR_SERVICE_EXISTS}, {kOpenedMissing, 0}, {kOpenedMissingError, API_ERROR_SERVICE_DOES_NOT_EXIST},
      {kOpenedOwn, 1}, {kStoppedBeforeStart, 0}, {kStoppedBeforeStartError, API_ERROR_SERVICE_NOT_ACTIVE}, {kStatusBefore, 1},
      {kStateBefore, 1}, {kTypeBefore, 0x10}, {kConfigSized, 0}, {kConfigSizedError, API_ERROR_INSUFFICIENT_BUFFER},
      {kConfigSizeEnough, 1}, {kConfigRead, 1}, {kConfigType, 0x10}, {kConfigStart, 3},
      {kConfigErrorControl, 1}, {kConfigPathMatches, 1}, {kConfigDisplayMatches, 1}, {kStarted, 1},
      {kRunning, 1}, {kStartedAgain, 0}, {kStartedAgainError, API_ERROR_SERVICE_ALREADY_RUNNING}, {kExStatusRead, 1}, {kExState, 4},
      {kEnumSized, 0}, {kEnumSizedError, API_ERROR_MORE_DATA}, {kEnumSizedCount, 0}, {kEnumRead, 1}, {kEnumFound, 1},
      {kEnumState, 4}, {kEnumDisplayMatches, 1}, {kEnumInactiveFound, 0}, {kEnumExRead, 1},
      {kEnumExFound, 1}, {kEnumExType, 0x10}, {kChanged, 1}, {kChangedStart, 2},
      {kChangedDisplayMatches, 1}, {kChangedPathMatches, 1}, {kChangedKeyStart, 2}, {kPaused, 0},
      {kPausedError, API_ERROR_INVALID_SERVICE_CONTROL}, {kStopped, 1}, {kStoppedState, 1}, {kServiceRan, 1}, {kServiceArgc, 0},
      {kServiceRegistered, 1}, {kServiceSetPending, 1}, {kServiceSetRunning, 1},
      {kServiceControls, 1u << 2 | 1u << 4},
      {kServiceContextSeen, 1}, {kServiceWait, 1}, {kDispatcherReturned, 1}, {kStoppedAtLast, 1},
      {kDeleted, 1}, {kClosed, 1}, {kKeyGone, 1}, {kOpenedDeleted, 0}, {kOpenedDeletedError, API_ERROR_SERVICE_DOES_NOT_EXIST},
      {kManagerClosed, 1}, {kMarker, 0x600DF00D},
  };
  // The privilege table: rows 2 to 35 in the order the program asks (but
  // SeDebugPrivilege, 20, asked for apart).
  for (unsigned i = kLuidCreateToken; i <= kLuidCreateSymbolicLink; ++i) {
    const std::uint32_t row = 2 + (i - kLuidCreateToken);
    e[i] = row < 20 ? row : row + 1;
  }
  return e;
}

// Where the machine answers otherwise than Wine on purpose.
const std::map<unsigned, const char*> kServiceProgramsDeliberate = {
    {kLuidTrustedCredManAccess,
     "the machine's privilege table goes on to SeCreateSymbolicLinkPrivilege (35); Wine's ends at "
     "SeCreateGlobalPrivilege (30) and does not find the five after it"},
    {kLuidRelabel, "(the same)"},
    {kLuidIncreaseWorkingSet, "(the same)"},
    {kLuidTimeZone, "(the same)"},
    {kLuidCreateSymbolicLink, "(the same)"},
    {kPrivilegesSize,
     "the machine's token holds the 20 privileges of a Windows XP administrator (4 + 12 x 20 bytes); "
     "Wine's holds 21"},
    {kPrivilegesCount, "(the same)"},
    {kPrivilegesAscending,
     "the machine lists the privileges in ascending order of their LUIDs; Wine in its own order"},
    {kServiceArgc,
     "the machine's dispatcher calls ServiceMain with no arguments; Windows passes the service's "
     "name as the first"},
    {kServiceControls,
     "the machine calls the handler when the service reports a new state, with the state's number "
     "as the control (SERVICE_START_PENDING and SERVICE_RUNNING: 2 and 4), and never for a stop; "
     "Windows calls it with SERVICE_CONTROL_STOP (1) only"},
    {kServiceWait,
     "so in the machine the service ends when the installer's event is set; under Wine its handler's "
     "stop ends it first"},
};

class ServiceProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(ServiceProgram, InstallsStartsAndRemovesItsServiceLikeWindows) {
  const std::string arch = GetParam();
  std::vector<std::uint8_t> program = ReadFileBytes(kServiceProgramsDir + "/service_program_" + arch + ".exe");
  const std::vector<std::uint8_t> service = ReadFileBytes(kServiceProgramsDir + "/service_child_program_" + arch + ".exe");
  if (program.empty() || service.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built no program";
  const bool is64 = arch == "x86_64";
  TGuestProgramRun run(program, {{kServiceImage, service}},
                       [](TEmuMachineConfig* c) { c->ProcessLimit = 4; });
  ASSERT_EQ(run.Last.Kind, EMU_EV_PROCESS_EXITED)
      << "events " << run.Kinds << ", stopped at " << run.StopExport();
  const std::vector<std::uint32_t> record = run.ResultWords(kServiceProgramsFields);
  ASSERT_EQ(record.size(), std::size_t(kServiceProgramsFields));
  for (const auto& [field, value] : Expected()) EXPECT_EQ(record[field], value) << kServiceProgramsNames[field];
  const std::uint32_t exitCode = record[kRunning] + 2 * record[kServiceRan] + 4 * record[kKeyGone] + 40;
  EXPECT_EQ(run.Last.ExitInfo.ExitCode, exitCode);
  // The service's process ended by itself, with what its dispatcher answered.
  ASSERT_EQ(run.OtherExits.size(), 1u);
  EXPECT_EQ(run.OtherExits[0].ExitCode, 0u);
  // The machine's registry: the service's key is gone, and so is its record.
  TEmuRegKey* services = EmuFindRegistryKey(EmuGetRegistryRoot(run.Machine, EMU_REGROOT_REGISTRY),
                                            "Machine\\SYSTEM\\CurrentControlSet\\Services", 41, nullptr,
                                            nullptr, nullptr);
  ASSERT_NE(services, nullptr);
  EXPECT_EQ(EmuFindRegItem(services, EMU_REG_SUBKEY, "PurgixProbeSvc", 14), nullptr);
  EXPECT_NE(EmuFindRegItem(services, EMU_REG_SUBKEY, "Spooler", 7), nullptr);
  for (TEmuListEntry* l = run.Machine->Services.Next; l != &run.Machine->Services; l = l->Next)
    EXPECT_STRNE(EmuServiceFromLinks(l)->Name, "PurgixProbeSvc");

  std::vector<std::uint32_t> wine;
  std::uint32_t wineExit = 0;
  if (!ReadWineProbeRecord(kServiceProgramsDir + "/service_probe.txt", kServiceProgramsFields, &wine, &wineExit))
    GTEST_SKIP() << "no Wine run of the probe";
  if (!is64) return;
  // Wine's own service manager gives up on a service whose process is slow
  // to report (the probe runs while a loaded machine builds): such a run
  // tells nothing of how the calls should answer.
  if (wine[kStarted] == 0) GTEST_SKIP() << "Wine could not start the service: no reference";
  EXPECT_EQ(wineExit, exitCode);
  ExpectSameAsWineExceptListed(NamedLines(wine, kServiceProgramsNames), NamedLines(record, kServiceProgramsNames),
                               kServiceProgramsDeliberate);
}

INSTANTIATE_TEST_SUITE_P(Programs, ServiceProgram, ::testing::Values("x86_64", "i686"));

}  // namespace
