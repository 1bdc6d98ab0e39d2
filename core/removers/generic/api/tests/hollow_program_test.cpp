// The hollow program (built by the mingw-w64 cross compilers, x86 and x64)
// runs in a fresh machine with its victim and payload in the machine's file
// system: it starts the victim suspended, unmaps its image, writes the
// payload in its place, points the start context at the payload's entry
// and resumes it; the victim then ends with the payload's exit code. Each
// line is compared with the same program's run under Wine (the x64 build).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/tests/guest_program_run.h"
#include "api/tests/wine_compare.h"
#include "support/file_bytes.h"

namespace {

const std::string kHollowProgramDir = PURGIX_API_HOLLOW_PROGRAMS;

class HollowProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(HollowProgram, TheResumedVictimRunsThePayload) {
  const std::string arch = GetParam();
  const std::vector<std::uint8_t> program = ReadFileBytes(kHollowProgramDir + "/hollow_program_" + arch + ".exe");
  const std::vector<std::uint8_t> victim = ReadFileBytes(kHollowProgramDir + "/hollow_victim_" + arch + ".exe");
  const std::vector<std::uint8_t> payload = ReadFileBytes(kHollowProgramDir + "/hollow_payload_" + arch + ".exe");
  if (program.empty() || victim.empty() || payload.empty())
    GTEST_SKIP() << "the mingw-w64 cross compilers built no program";
  const bool is64 = arch == "x86_64";
  TGuestProgramRun run(program, {{"C:\\PurgixHollow\\victim.exe", victim}, {"C:\\PurgixHollow\\payload.exe", payload}});
  ASSERT_EQ(run.Last.Kind, EMU_EV_PROCESS_EXITED)
      << "events " << run.Kinds << ", stopped at " << run.StopExport();
  const std::vector<std::uint8_t> raw = run.Results(4096);
  ASSERT_FALSE(raw.empty());
  const std::string text(reinterpret_cast<const char*>(raw.data()),
                         strnlen(reinterpret_cast<const char*>(raw.data()), raw.size()));
  const TProbeLines emulated = ParseProbeLines(text);
  EXPECT_EQ(run.Last.ExitInfo.ExitCode, emulated.Order.size()) << text;
  EXPECT_EQ(emulated.Answer.at("victim_exit"), "1") << text;
  EXPECT_EQ(emulated.Answer.at("unmap"), "0") << text;
  EXPECT_EQ(emulated.Answer.at("hollowed_exit"), std::to_string(0x600D)) << text;
  // The two victims ended; the hollowed one with the payload's code.
  ASSERT_EQ(run.OtherExits.size(), 2u);
  EXPECT_EQ(run.OtherExits[0].ExitCode, 1u);
  EXPECT_EQ(run.OtherExits[1].ExitCode, 0x600Du);

  TProbeLines wine;
  std::uint32_t wineExit = 0;
  if (!ReadWineProbeLines(kHollowProgramDir + "/hollow_probe.txt", &wine, &wineExit)) GTEST_SKIP() << "no Wine run of the probe";
  EXPECT_EQ(wineExit, wine.Order.size());
  EXPECT_EQ(ExpectLinesLikeWineExceptListed(emulated, wine, {}, is64), wine.Order.size());
}

INSTANTIATE_TEST_SUITE_P(Programs, HollowProgram, ::testing::Values("x86_64", "i686"));

}  // namespace
