// The view program (built by the mingw-w64 cross compilers, x86 and x64)
// runs in a fresh machine to its ExitProcess: a file mapped, written through
// the view, flushed, unmapped and read back; an .ini file and win.ini
// written and read; its console written; a TCP exchange between two of its
// threads over the machine's network. Each line it wrote is compared with
// the line the same program wrote under Wine (the x64 build, on the host's
// loop-back), except where the emulated Windows answers otherwise on purpose
// (listed below with the emulated answer and the reason). Afterwards the
// machine holds none of the files the program removed.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "api/tests/guest_program_run.h"
#include "api/tests/wine_compare.h"
#include "machine/system/registry.h"
#include "machine/files/vfs.h"
#include "support/file_bytes.h"

namespace {

const std::string kViewProgramDir = PURGIX_API_VIEW_PROGRAMS;

const std::map<std::string, TDeliberateLine> kViewProgramDeliberate = {
    {"view_flush_outside",
     {"0 487", "a flush that leaves the view answers STATUS_NOT_MAPPED_VIEW (Wine: ERROR_INVALID_PARAMETER)"}},
    {"ini_keys", {"0 []", "a read without a key name enumerates no keys: 0 and nothing written"}},
    {"ini_struct_larger",
     {"1", "a structure is kept as its bytes; a larger buffer takes it (Windows checks the size and a checksum)"}},
    {"console_out_type", {"2", "the machine's console program has a console; the probe's output is a file"}},
    {"console_write", {"1 28", "the console takes the text (and drops it); the probe's output is no console"}},
    {"pipe_write", {"0 0", "pipes are faked: their handles name nothing"}},
};

class ViewProgram : public ::testing::TestWithParam<const char*> {};

TEST_P(ViewProgram, RunsToItsExitAndAnswersAsWineDoes) {
  const std::vector<std::uint8_t> program =
      ReadFileBytes(kViewProgramDir + "/view_program_" + std::string(GetParam()) + ".exe");
  if (program.empty()) GTEST_SKIP() << "the mingw-w64 cross compilers built no program";
  const bool is64 = std::string(GetParam()) == "x86_64";
  TGuestProgramRun run(program, {});
  ASSERT_EQ(run.Last.Kind, EMU_EV_PROCESS_EXITED)
      << "events " << run.Kinds << ", stopped at " << run.StopExport();
  const std::vector<std::uint8_t> raw = run.Results(16384);
  ASSERT_FALSE(raw.empty());
  const std::string text(reinterpret_cast<const char*>(raw.data()),
                         strnlen(reinterpret_cast<const char*>(raw.data()), raw.size()));
  const TProbeLines emulated = ParseProbeLines(text);
  EXPECT_EQ(run.Last.ExitInfo.ExitCode, emulated.Order.size()) << "one line per step\n" << text;
  // The mapped file was reported written when its last handle closed.
  bool written = false;
  for (const auto& [name, size] : run.Written) written |= name == "purgix_view.bin" && size == 5000;
  EXPECT_TRUE(written) << "events " << run.Kinds;
  // Nothing the program removed is left.
  for (const char* path : {"C:\\purgix_view.bin", "C:\\purgix_view.ini", "C:\\purgix_view_empty.bin"}) {
    TEmuVfsDirectory* d = nullptr;
    TEmuVfsNode* n = nullptr;
    EmuResolveVfsPath(run.Machine, path, &d, &n, nullptr);
    EXPECT_EQ(n, nullptr) << path;
  }

  TProbeLines wine;
  std::uint32_t wineExit = 0;
  if (!ReadWineProbeLines(kViewProgramDir + "/view_probe.txt", &wine, &wineExit)) GTEST_SKIP() << "no Wine run of the probe";
  EXPECT_EQ(wineExit, wine.Order.size());
  EXPECT_GT(ExpectLinesLikeWineExceptListed(emulated, wine, kViewProgramDeliberate, is64), 70u);
}

INSTANTIATE_TEST_SUITE_P(Programs, ViewProgram, ::testing::Values("x86_64", "i686"));

}  // namespace
