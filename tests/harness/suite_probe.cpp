// A test binary for the check of the test harness (suite_check.cmake): one
// suite of each kind the suite listing and the test binaries' main must
// handle. Not a test of its own; CTest never lists it.
#include <gtest/gtest.h>

namespace {

TEST(Pass, One) { SUCCEED(); }
TEST(Pass, Two) { SUCCEED(); }
TEST(Pass, DISABLED_Three) { FAIL() << "a disabled test ran"; }

TEST(Skip, One) { GTEST_SKIP() << "skipped on purpose"; }
TEST(Skip, Two) { GTEST_SKIP() << "skipped on purpose"; }

TEST(Mixed, Runs) { SUCCEED(); }
TEST(Mixed, Skips) { GTEST_SKIP() << "skipped on purpose"; }

TEST(SkipThenFail, Skips) { GTEST_SKIP() << "skipped on purpose"; }
TEST(SkipThenFail, Fails) { ADD_FAILURE() << "failed on purpose"; }

TEST(DISABLED_Off, One) { FAIL() << "a disabled suite ran"; }

class Param : public testing::TestWithParam<int> {};
TEST_P(Param, Runs) { EXPECT_GE(GetParam(), 1); }
INSTANTIATE_TEST_SUITE_P(Inst, Param, testing::Values(1, 2));

template <typename T>
class Typed : public testing::Test {};
using TypedTypes = testing::Types<int, long>;
TYPED_TEST_SUITE(Typed, TypedTypes);
TYPED_TEST(Typed, Runs) { EXPECT_EQ(TypeParam(0), 0); }

}  // namespace
