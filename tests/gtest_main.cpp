// Entry of every test binary: GoogleTest's own run, and one answer CTest
// needs when a run holds a whole test suite. With PURGIX_GTEST_SKIP_CODE set
// (CTest sets it), a run in which every selected test was skipped exits with
// that code, so CTest shows the suite as skipped rather than passed; a run
// that selected no test at all fails, since its filter names a suite the
// binary no longer has.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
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
