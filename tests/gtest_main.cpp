// Entry of every test binary: GoogleTest's own run, and one answer CTest
// needs when a run holds a whole test suite. With PURGIX_GTEST_SKIP_CODE set
// (CTest sets it), a run in which every selected test was skipped exits with
// that code, so CTest shows the suite as skipped rather than passed; a run
// that selected no test at all fails, since its filter names a suite the
// binary no longer has.
//
// Every test binary, and every program it starts, keeps the program's state
// folder (repair journals, run locks) in a fresh folder of its own, removed
// at the end: never the developer's or the machine's, and never another
// test binary's running at the same time.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef _WIN32
#include <unistd.h>

#include <filesystem>

namespace {

class TTestStateHome {
 public:
  TTestStateHome() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/purgix-state-XXXXXX";
    if (mkdtemp(pattern.data())) {
      Folder = pattern;
      setenv("XDG_STATE_HOME", Folder.c_str(), 1);
    }
  }
  ~TTestStateHome() {
    std::error_code ec;
    if (!Folder.empty()) std::filesystem::remove_all(Folder, ec);
  }

 private:
  std::string Folder;
};

}  // namespace
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
#ifndef _WIN32
  TTestStateHome stateHome;
#endif
  const int rc = RUN_ALL_TESTS();
  const char* skipCode = std::getenv("PURGIX_GTEST_SKIP_CODE");
  if (rc != 0 || skipCode == nullptr || *skipCode == '\0') return rc;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  if (unit.test_to_run_count() == 0) {
    std::fprintf(stderr, "no test matched the filter: list the tests again (rebuild the binary)\n");
    return 1;
  }
  if (unit.skipped_test_count() == unit.test_to_run_count()) return std::atoi(skipCode);
  return 0;
}
