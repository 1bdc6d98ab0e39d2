// The string program (built by the mingw-w64 cross compilers, x86 and x64,
// importing kernel32 and msvcrt) runs in a fresh machine from creation to
// its ExitProcess: code pages, comparisons, locale answers, the
// environment, atoms, and msvcrt's string and memory routines over long
// strings crossing pages, long memory operations and a string that runs off
// the end of its memory. Its record is compared with the machine's answers
// and with the same program's run under Wine.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/tests/guest_program_run.h"
#include "api/tests/wine_compare.h"
#include "support/file_bytes.h"

#include "api/tests/data/string_program_fields.h"

namespace {

const std::string kStringProgramsDir = PURGIX_API_STRING_PROGRAMS;

#define AS_ENUM(name, value) name,
enum { STRING_PROGRAM_FIELDS(AS_ENUM) kStringProgramsFields };
#define AS_NAME(name, value) #name,
const char* const kStringProgramsNames[kStringProgramsFields] = {STRING_PROGRAM_FIELDS(AS_NAME)};
#define AS_VALUE(name, value) std::uint32_t(value),
const std::uint32_t kExpected[kStringProgramsFields] = {STRING_PROGRAM_FIELDS(AS_VALUE)};

// Where Windows answers otherwise on purpose (none so far: Wine agrees with
// every field the program records).
const std::map<unsigned, const char*> kStringProgramsDeliberate = {};

std::vector<std::string> Hex(const std::vector<std::uint32_t>& record) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < record.size(); ++i) {
    std::ostringstream s;
    s << kStringProgramsNames[i] << " = 0x" << std::hex << record[i];
    out.push_back(s.str());
  }
  return out;
}

class StringProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(StringProgram, RunsToItsExitWithWindowsAnswers) {
  std::vector<std::uint8_t> program = ReadFileBytes(kStringProgramsDir + "/string_program_" + std::string(GetParam()) + ".exe");
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built no program";
  TGuestProgramRun run(program, {});
  ASSERT_GE(run.Created, 0);
  ASSERT_EQ(run.Last.Kind, EMU_EV_PROCESS_EXITED)
      << "events " << run.Kinds << ", stopped at " << run.StopExport();
  const std::vector<std::uint8_t> raw = run.Results(4 * kStringProgramsFields);
  ASSERT_EQ(raw.size(), 4u * kStringProgramsFields);
  std::vector<std::uint32_t> record;
  for (unsigned f = 0; f < kStringProgramsFields; ++f)
    record.push_back(std::uint32_t(raw[4 * f]) | std::uint32_t(raw[4 * f + 1]) << 8 |
                     std::uint32_t(raw[4 * f + 2]) << 16 | std::uint32_t(raw[4 * f + 3]) << 24);
  for (unsigned f = 0; f < kStringProgramsFields; ++f) EXPECT_EQ(record[f], kExpected[f]) << kStringProgramsNames[f];
  std::uint32_t sum = 0;
  for (std::uint32_t v : record) sum = sum * 31 + v;
  EXPECT_EQ(run.Last.ExitInfo.ExitCode, sum & 0xFF);

  std::vector<std::uint32_t> wine;
  std::uint32_t wineExit = 0;
  if (!ReadWineProbeRecord(kStringProgramsDir + "/string_probe.txt", kStringProgramsFields, &wine, &wineExit))
    GTEST_SKIP() << "no Wine run of the probe";
  EXPECT_EQ(ExpectSameAsWineExceptListed(Hex(wine), Hex(record), kStringProgramsDeliberate), unsigned(kStringProgramsFields));
  EXPECT_EQ(wineExit, run.Last.ExitInfo.ExitCode);
}

INSTANTIATE_TEST_SUITE_P(Programs, StringProgram, ::testing::Values("x86_64", "i686"));

}  // namespace
