// The module, export-address, unload and resource calls against Wine: the
// module probe (data/module_probe/module_probe.c) runs under Wine at build
// time and, built without the C run time, as the sample of an emulated
// machine; each records {answer, last error} per step, and the records must
// agree except at the steps where the emulated Windows answers otherwise on
// purpose (listed below with the reason).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "api/tests/guest_program_run.h"
#include "api/tests/wine_compare.h"
#include "support/file_bytes.h"

namespace {

#ifdef PURGIX_API_MODULE_PROBE_DIR
const std::string kWineModuleDir = PURGIX_API_MODULE_PROBE_DIR;
#else
const std::string kWineModuleDir;
#endif

constexpr unsigned kSteps = 40;  // PROBE_STEPS of the probe

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

// Steps where the emulated Windows answers otherwise on purpose.
const std::map<unsigned, const char*> kWineModuleDeliberate = {
    {4, "a name kernel32 does not list gets an on-demand stub, so a call of it stops visibly"},
    {9, "likewise for a name in the wrong case (names are compared case-sensitively)"},
    {5, "a bad ordinal fails with STATUS_ORDINAL_NOT_FOUND (182), as XP; Wine answers 127"},
    {18, "GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS takes only a module's base, not an address inside it"},
    {20, "a cut file name sets no last error (Wine: 122)"},
    {21, "a cut file name ends with a zero (Wine fills the buffer without one)"},
    {23, "GetModuleFileName of a handle that names no module sets no last error (Wine: 126)"},
    {24, "a successful GetModuleFileName leaves the last error alone (Wine clears it)"},
    {26, "every resource miss is ERROR_RESOURCE_DATA_NOT_FOUND (1812); Wine tells a missing name (1814)"},
    {27, "every resource miss is ERROR_RESOURCE_DATA_NOT_FOUND (1812); Wine tells a missing type (1813)"},
    {29, "a data-file load always maps the file's bytes (an odd handle), even of a loaded module"},
    {31, "so GetProcAddress on that handle finds no module (126; Wine's module answers 127)"},
    {33, "a DLL that no file provides is replaced by the dummy DLL"},
    {34, "a failed data-file load sets no last error (Wine: 2)"},
};

TEST(ModuleHandlersAgainstWine, SameAnswersExceptListedSteps) {
  std::ifstream in(kWineModuleDir + "/module_probe.txt");
  const std::vector<std::uint8_t> program = ReadFileBytes(kWineModuleDir + "/module_probe.exe");
  if (!in || program.empty()) GTEST_SKIP() << "no module probe or no Wine output (mingw-w64 or Wine missing)";
  std::vector<std::string> wine;
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    wine.push_back(l);
  }
  TGuestProgramRun run(program, {});
  ASSERT_GE(run.Created, 0);
  ASSERT_NE(run.Process, nullptr) << run.Kinds;
  ASSERT_EQ(run.StopExport(), "GetLargePageMinimum") << run.Kinds;
  const std::vector<std::uint8_t> record = run.Results(8 * kSteps + 8);
  ASSERT_EQ(record.size(), 8 * kSteps + 8);
  const std::uint32_t count = Le32(record, 8 * kSteps);
  EXPECT_EQ(Le32(record, 8 * kSteps + 4), 0x600DF00Du);
  std::vector<std::string> emulated;
  for (std::uint32_t i = 0; i < count && i < kSteps; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%u %d %lu", i, int(std::int32_t(Le32(record, 4 * i))),
                  (unsigned long)Le32(record, 4 * kSteps + 4 * i));
    emulated.push_back(line);
  }
  ASSERT_EQ(wine.size(), emulated.size());
  RecordProperty("AgreeingSteps", int(ExpectSameAsWineExceptListed(wine, emulated, kWineModuleDeliberate)));
}

}  // namespace
