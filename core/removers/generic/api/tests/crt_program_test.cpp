// The C run-time program (built by the mingw-w64 cross compilers, x86 and
// x64, importing msvcrt, oleaut32 and kernel32) runs in a fresh machine to
// its exit through msvcrt's exit: formatting, a file written with stdio and
// low-level calls and read back, heap blocks, math, rand, errno and BSTRs.
// Its record and the file it left are compared with the same program's run
// under Wine. And the FILE record, the open flags and the VARIANT of the
// mingw-w64 headers against what the handlers write and read.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/handlers/handlers_crt_stdio.h"
#include "api/tests/api_call_fixture.h"
#include "api/tests/guest_program_run.h"
#include "api/tests/text_arena.h"
#include "api/tests/vfs_content.h"
#include "api/tests/wine_compare.h"
#include "machine/files/content_store.h"
#include "machine/tests/layout_probe_reader.h"
#include "support/file_bytes.h"

namespace {

const std::string kCrtProgramDir = PURGIX_API_CRT_PROGRAMS;

// The record's layout (data/crt_program.c): named fields, then the first
// 96 bytes of the file the program wrote.
const char* const kCrtProgramNames[] = {
    "sprintf", "snprintf cut", "snprintf exact", "swprintf", "swprintf text",
    "fwrite", "fprintf", "fputs ok", "fclose written", "_open", "_write", "_close",
    "size", "fread", "fgets length", "fclose read",
    "realloc kept", "calloc overflow", "calloc zero",
    "cos low", "cos high", "frexp exponent", "frexp mantissa", "modf whole", "modf part", "ldexp",
    "hypot", "rand 1", "rand 2", "rand seeded", "errno sticks",
    "bstr length", "bstr counted", "bstr zero kept",
};
constexpr unsigned kNamed = sizeof kCrtProgramNames / sizeof kCrtProgramNames[0];
constexpr unsigned kFileWords = 24;
constexpr unsigned kCrtProgramFields = kNamed + kFileWords;
const std::string kFile = "stdio head|2024-text-abc|line one\nline two\nappended";

// Where Windows answers otherwise on purpose (none so far).
const std::map<unsigned, const char*> kCrtProgramDeliberate = {};

std::vector<std::string> Hex(const std::vector<std::uint32_t>& record) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < record.size(); ++i) {
    std::ostringstream s;
    s << (i < kNamed ? kCrtProgramNames[i] : "file word " + std::to_string(i - kNamed)) << " = 0x" << std::hex
      << record[i];
    out.push_back(s.str());
  }
  return out;
}

// The record's file bytes as a string (up to the first zero).
std::string FileBytes(const std::vector<std::uint32_t>& record) {
  std::string s;
  for (unsigned i = 0; i < 4 * kFileWords; ++i) {
    const char c = char(record[kNamed + i / 4] >> (8 * (i % 4)));
    if (!c) break;
    s.push_back(c);
  }
  return s;
}

class CrtProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(CrtProgram, RunsToItsExitWithWindowsAnswersAndFile) {
  std::vector<std::uint8_t> program = ReadFileBytes(kCrtProgramDir + "/crt_program_" + std::string(GetParam()) + ".exe");
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built no program";
  TGuestProgramRun run(program, {});
  ASSERT_GE(run.Created, 0);
  ASSERT_EQ(run.Last.Kind, EMU_EV_PROCESS_EXITED)
      << "events " << run.Kinds << ", stopped at " << run.StopExport();
  const std::vector<std::uint32_t> record = run.ResultWords(kCrtProgramFields);
  ASSERT_EQ(record.size(), kCrtProgramFields);
  std::uint32_t sum = 0;
  for (std::uint32_t v : record) sum = sum * 31 + v;
  EXPECT_EQ(run.Last.ExitInfo.ExitCode, sum & 0xFF) << "exit's code";
  EXPECT_EQ(FileBytes(record), kFile);
  EXPECT_EQ(VfsFileContent(run.Machine, "C:\\purgix_crt_program.txt"), kFile);

  std::vector<std::uint32_t> wine;
  std::uint32_t wineExit = 0;
  if (!ReadWineProbeRecord(kCrtProgramDir + "/crt_probe.txt", kCrtProgramFields, &wine, &wineExit))
    GTEST_SKIP() << "no Wine run of the probe";
  EXPECT_EQ(FileBytes(wine), kFile) << "the file Wine's msvcrt wrote";
  EXPECT_EQ(ExpectSameAsWineExceptListed(Hex(wine), Hex(record), kCrtProgramDeliberate), unsigned(kCrtProgramFields));
  EXPECT_EQ(wineExit, run.Last.ExitInfo.ExitCode);
}

INSTANTIATE_TEST_SUITE_P(Programs, CrtProgram, ::testing::Values("x86_64", "i686"));

// A Visual Basic program's main thread ends in ThunRTMain (through
// ExitThread with the header as its code), so the process ends there and
// none of its Visual Basic code runs. Such programs are 32-bit only.
TEST(CrtVisualBasicProgram, StartEndsTheMainThread) {
  std::vector<std::uint8_t> program = ReadFileBytes(kCrtProgramDir + "/vb_program_i686.exe");
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross tools built no program";
  TGuestProgramRun run(program, {});
  ASSERT_GE(run.Created, 0);
  ASSERT_EQ(run.Last.Kind, EMU_EV_PROCESS_EXITED)
      << "events " << run.Kinds << ", stopped at " << run.StopExport();
  EXPECT_EQ(run.Last.ExitInfo.ExitCode, 42u) << "7 would mean ThunRTMain returned";
}

// The stream record fopen makes, read at the offsets of the headers' FILE;
// the open-mode bits and _open's flags the handlers use, and the VARIANT's
// size and string field.
TEST(CrtRecordLayouts, FileRecordAndFlagsAsTheMingwHeaders) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "x86_64" : "i686");
    const auto probe = layout_probe::ReadProbeFile(kCrtProgramDir + "/crt_layout_" + (is64 ? "x86_64" : "i686") + ".o");
    if (!probe) GTEST_SKIP() << "no layout probe (no mingw-w64 compiler at build time)";
    ASSERT_EQ(probe->size(), 16u);
    const std::vector<std::uint32_t>& o = *probe;
    EXPECT_EQ(o[0], is64 ? API_FILE_SIZE_64 : API_FILE_SIZE_32) << "sizeof(FILE)";
    const std::uint32_t flags[] = {API_STREAM_READ, API_STREAM_WRITE, API_STREAM_EOF, API_STREAM_READ_WRITE,
                                   API_O_APPEND,    API_O_CREAT,      API_O_TRUNC,    API_O_EXCL,
                                   API_O_TEMPORARY, API_O_SHORT_LIVED, API_S_IWRITE};
    for (unsigned i = 0; i < 11; ++i) EXPECT_EQ(o[3 + i], flags[i]) << "constant " << i;
    EXPECT_EQ(o[14], is64 ? 24u : 16u) << "sizeof(VARIANT)";
    EXPECT_EQ(o[15], 8u) << "offsetof(VARIANT, bstrVal)";

    TApiCallFixture f(is64);
    TTextArena t(f);
    const char data[] = "xyz";
    ASSERT_EQ(EmuCreateVfsFileCopy(f.Machine(), "C:\\layout.txt", data, 3, 0), 0);
    const std::uint64_t stream = f.Call("msvcrt!fopen", {t.Narrow("C:\\layout.txt"), t.Narrow("r")}).Rax;
    ASSERT_NE(stream, 0u);
    EXPECT_EQ(f.PeekLe(stream + o[1], 4), API_STREAM_READ) << "_flag";
    const std::uint64_t handle = f.PeekLe(stream + o[2], 4);
    const std::uint64_t buffer = t.Buffer(8);
    EXPECT_EQ(f.Call("kernel32!ReadFile", {handle, buffer, 3, t.Buffer(8, 0), 0}).Rax, 1u) << "_file";
    EXPECT_EQ(t.ReadNarrow(buffer, 3), "xyz");
  }
}

}  // namespace
