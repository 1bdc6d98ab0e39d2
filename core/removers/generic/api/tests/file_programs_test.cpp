// The file program (built by the mingw-w64 cross compilers, x86 and x64)
// runs in a fresh machine from creation to its ExitProcess: kernel32 file
// handles synchronous and overlapped, every disposition, the NT file calls
// with their offsets and information classes, the old _l calls and
// OpenFile. Its exit code is computed from a file it keeps, whose bytes the
// machine's file system must hold afterwards; its other files must be gone.
// What it saw is compared with the same program's run under Wine, step by
// step, but for the deliberate differences listed below.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/tests/guest_program_run.h"
#include "api/tests/wine_compare.h"
#include "machine/files/vfs.h"
#include "support/file_bytes.h"

namespace {

const std::string kFileProgramsDir = PURGIX_API_FILE_PROGRAMS;

enum {
#define FIELD(name, text) k##name,
#include "api/tests/data/file_program_fields.h"
#undef FIELD
  kFileProgramsFields
};
const char* const kFileProgramsNames[kFileProgramsFields] = {
#define FIELD(name, text) text,
#include "api/tests/data/file_program_fields.h"
#undef FIELD
};

// Where the machine answers otherwise than Windows on purpose.
const std::map<unsigned, const char*> kFileProgramsDeliberate = {
    {kTypeOfStdOutput,
     "the machine's console program has a console (FILE_TYPE_CHAR); the probe's standard output "
     "is a file"},
    {kNtReadAtEndStatus,
     "a read that starts exactly at the end succeeds with 0 bytes; Windows answers "
     "STATUS_END_OF_FILE"},
    {kNtReadBadHandleBlock,
     "NtReadFile writes its status block for every completion, a bad handle's too; Windows "
     "leaves it"},
    {kLseekNegativeError,
     "_llseek to a negative position fails with STATUS_UNSUCCESSFUL (31); Windows says "
     "ERROR_NEGATIVE_SEEK (131)"},
};
// The machine's own answers at those steps.
const std::map<unsigned, std::uint32_t> kMachineAnswers = {
    {kTypeOfStdOutput, 2},
    {kNtReadAtEndStatus, 0},
    {kNtReadBadHandleBlock, 0xC0000008},
    {kLseekNegativeError, 31},
};

// The kept file: 200 bytes i * 7 + 3, and the exit code made from them.
std::vector<std::uint8_t> KeptBytes() {
  std::vector<std::uint8_t> b(200);
  for (unsigned i = 0; i < b.size(); ++i) b[i] = std::uint8_t(i * 7 + 3);
  return b;
}
std::uint32_t ExitCodeOf(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t sum = 0;
  for (std::uint8_t b : bytes) sum = sum * 31 + b;
  return sum % 251 + 1;
}

std::vector<std::string> Lines(const std::vector<std::uint32_t>& record) {
  std::vector<std::string> out;
  for (unsigned f = 0; f < record.size() && f < kFileProgramsFields; ++f) {
    std::ostringstream line;
    line << kFileProgramsNames[f] << ": " << std::hex << record[f];
    out.push_back(line.str());
  }
  return out;
}


std::string NodeContent(TEmuMachine* machine, const char* path, bool* exists) {
  TEmuVfsDirectory* d = nullptr;
  TEmuVfsNode* n = nullptr;
  EmuResolveVfsPath(machine, path, &d, &n, nullptr);
  *exists = n != nullptr;
  if (!n) return {};
  std::string out(n->Size, '\0');
  std::uint32_t got = 0;
  if (n->Content && n->Size) n->Content->ReadAt(0, out.data(), std::uint32_t(n->Size), &got, nullptr);
  return out;
}

class FileProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(FileProgram, WritesItsFilesToAComputedExitCodeLikeWindows) {
  std::vector<std::uint8_t> program =
      ReadFileBytes(kFileProgramsDir + "/file_program_" + std::string(GetParam()) + ".exe");
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built no program";
  TGuestProgramRun run(program, {});
  ASSERT_EQ(run.Last.Kind, EMU_EV_PROCESS_EXITED)
      << "events " << run.Kinds << ", stopped at " << run.StopExport();
  const std::vector<std::uint32_t> record = run.ResultWords(kFileProgramsFields);
  ASSERT_EQ(record.size(), std::size_t(kFileProgramsFields));
  EXPECT_EQ(record[kMarker], 0x600DF11Eu);
  const std::vector<std::uint8_t> kept = KeptBytes();
  EXPECT_EQ(run.Last.ExitInfo.ExitCode, ExitCodeOf(kept));
  for (const auto& [field, value] : kMachineAnswers) EXPECT_EQ(record[field], value) << kFileProgramsNames[field];

  // The file system afterwards: the kept file holds exactly what the
  // program wrote; every other file it made is gone.
  bool exists = false;
  const std::string content = NodeContent(run.Machine, "C:\\purgix_file_keep.bin", &exists);
  EXPECT_TRUE(exists);
  EXPECT_EQ(content, std::string(kept.begin(), kept.end()));
  for (const char* gone : {"C:\\purgix_file_first.bin", "C:\\purgix_file_second.bin",
                           "C:\\purgix_file_old.txt", "C:\\purgix_file_wide.bin",
                           "C:\\purgix_file_nt.bin"}) {
    NodeContent(run.Machine, gone, &exists);
    EXPECT_FALSE(exists) << gone;
  }
  // Each written file was reported at its last close; the kept one last,
  // with its whole size.
  ASSERT_FALSE(run.Written.empty());
  EXPECT_EQ(run.Written.back().first, "purgix_file_keep.bin");
  EXPECT_EQ(run.Written.back().second, 200u);

  std::vector<std::uint32_t> wine;
  std::uint32_t wineExit = 0;
  if (!ReadWineProbeRecord(kFileProgramsDir + "/file_probe.txt", kFileProgramsFields, &wine, &wineExit))
    GTEST_SKIP() << "no Wine run of the probe";
  EXPECT_EQ(wineExit, ExitCodeOf(kept));
  ExpectSameAsWineExceptListed(Lines(wine), Lines(record), kFileProgramsDeliberate);
}

INSTANTIATE_TEST_SUITE_P(Programs, FileProgram, ::testing::Values("x86_64", "i686"));

}  // namespace
