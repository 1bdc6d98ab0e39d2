#include "runtime/rt_errno.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

namespace {

struct StatusCase {
  uint32_t status;
  int result;
  int errnoValue;
};

TEST(RtErrno, SetErrnoFromStatusTable) {
  const StatusCase cases[] = {
      {0x00000000u, 0, 0},
      {0xC0000008u, -1, 9},  {0xC0000024u, -1, 9},
      {0xC0000017u, -1, 12}, {0xC000009Au, -1, 12},
      {0xC0000022u, -1, 13},
      {0xC0000034u, -1, 2},  {0xC000003Au, -1, 2},
      // A search that matched no name, as the C library's find routines say.
      {0xC000000Fu, -1, 2},  {0x80000006u, -1, 2},
      {0xC0000035u, -1, 17},
      {0xC00000D4u, -1, 18},
      // Everything else, success-with-information and warnings included.
      {0xC0000001u, -1, 22}, {0xC0000011u, -1, 22}, {0x00000103u, -1, 22},
      {0x40000000u, -1, 22}, {0xFFFFFFFFu, -1, 22},
  };
  for (const StatusCase& c : cases) {
    _set_errno(12345);
    EXPECT_EQ(SetErrnoFromStatus(static_cast<NTSTATUS>(c.status)), c.result) << std::hex << c.status;
    EXPECT_EQ(*_errno(), c.errnoValue) << std::hex << c.status;
  }
}

TEST(RtErrno, SetAndReadBack) {
  EXPECT_EQ(_set_errno(42), 0);
  EXPECT_EQ(*_errno(), 42);
  *_errno() = 7;
  EXPECT_EQ(*_errno(), 7);
}

// Our errno and the host library's must not alias: a host call failing in
// between must not change what a caller of ours reads, and the other way round.
TEST(RtErrno, IndependentOfHostErrno) {
  if (PLATFORM_HOST_OWNS_CRT_NAMES) {
    GTEST_SKIP() << "host row: on Windows the runtime's errno is the system C library's own";
  }
  SetErrnoFromStatus(static_cast<NTSTATUS>(0xC0000035u));
  errno = 0;
  EXPECT_EQ(std::strtol("99999999999999999999999", nullptr, 10), LONG_MAX);  // sets ERANGE
  EXPECT_EQ(errno, ERANGE);
  EXPECT_EQ(*_errno(), 17);
  errno = 0;
  SetErrnoFromStatus(static_cast<NTSTATUS>(0xC0000022u));
  EXPECT_EQ(errno, 0);
}

TEST(RtErrno, EachThreadHasItsOwn) {
  _set_errno(5);
  int seenInThread = -1;
  std::thread t([&] {
    seenInThread = *_errno();
    SetErrnoFromStatus(static_cast<NTSTATUS>(0xC0000034u));
  });
  t.join();
  EXPECT_EQ(seenInThread, 0);
  EXPECT_EQ(*_errno(), 5);
}

}  // namespace
