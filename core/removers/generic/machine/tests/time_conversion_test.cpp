// SYSTEMTIME and FILETIME conversions against the host's own calendar
// (timegm, gmtime_r) over random and edge dates.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <random>

#include "api/api_dispatch.h"
#include "machine/machine.h"
#include "machine/system/time_conversion.h"

namespace {

constexpr std::int64_t kUnixEpochSeconds = 11644473600;  // 1601-01-01 to 1970-01-01

SYSTEMTIME Make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  SYSTEMTIME st{};
  st.wYear = std::uint16_t(y);
  st.wMonth = std::uint16_t(mo);
  st.wDay = std::uint16_t(d);
  st.wHour = std::uint16_t(h);
  st.wMinute = std::uint16_t(mi);
  st.wSecond = std::uint16_t(s);
  st.wMilliseconds = std::uint16_t(ms);
  st.wDayOfWeek = 9;  // never read
  return st;
}

// The host's view of a FILETIME.
void HostBreakDown(std::uint64_t ft, std::tm* tm) {
  const std::time_t t = std::time_t(std::int64_t(ft / 10000000) - kUnixEpochSeconds);
  ASSERT_NE(gmtime_r(&t, tm), nullptr);
}

void ExpectSameAsHost(std::uint64_t ft) {
  std::tm tm{};
  HostBreakDown(ft, &tm);
  SYSTEMTIME st{};
  EmuFileTimeToSystemTime(ft, &st);
  ASSERT_EQ(st.wYear, tm.tm_year + 1900) << ft;
  ASSERT_EQ(st.wMonth, tm.tm_mon + 1) << ft;
  ASSERT_EQ(st.wDay, tm.tm_mday) << ft;
  ASSERT_EQ(st.wHour, tm.tm_hour) << ft;
  ASSERT_EQ(st.wMinute, tm.tm_min) << ft;
  ASSERT_EQ(st.wSecond, tm.tm_sec) << ft;
  ASSERT_EQ(st.wDayOfWeek, tm.tm_wday) << ft;
  ASSERT_EQ(st.wMilliseconds, ft / 10000 % 1000) << ft;
  // And back: exact to the millisecond.
  std::uint64_t again = 0;
  ASSERT_TRUE(EmuSystemTimeToFileTime(&st, &again)) << ft;
  ASSERT_EQ(again, ft - ft % 10000) << ft;
}

TEST(TimeConversion, AgreesWithTheHostCalendarOverRandomFileTimes) {
  std::mt19937_64 rng(0x19);
  std::uniform_int_distribution<std::uint64_t> any;
  std::uniform_int_distribution<std::uint64_t> near(0, 0x0300000000000000ULL);  // to ~3300
  for (int i = 0; i < 20000; ++i) {
    ExpectSameAsHost(near(rng));
    ExpectSameAsHost(any(rng));
  }
}

TEST(TimeConversion, AgreesWithTheHostCalendarOnEdgeDays) {
  // Around leap days, century and 400-year boundaries and the ends of the
  // range.
  const int years[] = {1601, 1604, 1700, 1800, 1900, 1999, 2000, 2001, 2004, 2100, 2400, 9999, 30827};
  for (int y : years) {
    for (int mo : {1, 2, 3, 12}) {
      for (int d : {1, 28, 29, 30, 31}) {
        SYSTEMTIME st = Make(y, mo, d, 23, 59, 59, 999);
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = 23;
        tm.tm_min = 59;
        tm.tm_sec = 59;
        const std::time_t t = timegm(&tm);
        const bool hostValid = tm.tm_mday == d;  // timegm normalises an invalid day
        std::uint64_t ft = 0;
        ASSERT_EQ(EmuSystemTimeToFileTime(&st, &ft), hostValid) << y << "-" << mo << "-" << d;
        if (!hostValid) continue;
        EXPECT_EQ(ft, (std::uint64_t(std::int64_t(t) + kUnixEpochSeconds) * 1000 + 999) * 10000);
        ExpectSameAsHost(ft);
      }
    }
  }
  ExpectSameAsHost(0);
  ExpectSameAsHost(~std::uint64_t(0));
}

TEST(TimeConversion, FirstDayAndInvalidFields) {
  SYSTEMTIME st = Make(1601, 1, 1);
  std::uint64_t ft = 123;
  ASSERT_TRUE(EmuSystemTimeToFileTime(&st, &ft));
  EXPECT_EQ(ft, 0u);
  EmuFileTimeToSystemTime(0, &st);
  EXPECT_EQ(st.wDayOfWeek, 1);  // a Monday
  EXPECT_EQ(st.wYear, 1601);
  st = Make(2000, 2, 29);
  EXPECT_TRUE(EmuSystemTimeToFileTime(&st, &ft));
  const SYSTEMTIME bad[] = {
      Make(1900, 2, 29), Make(1600, 12, 31),     Make(2001, 13, 1),      Make(2001, 0, 1),
      Make(2001, 4, 31), Make(2001, 1, 0),       Make(2001, 1, 1, 24),   Make(2001, 1, 1, 0, 60),
      Make(2001, 1, 1, 0, 0, 60), Make(2001, 1, 1, 0, 0, 0, 1000), Make(60057, 1, 1),
      Make(65535, 12, 31),
  };
  for (const SYSTEMTIME& b : bad) {
    ft = 77;
    EXPECT_FALSE(EmuSystemTimeToFileTime(&b, &ft)) << b.wYear << "-" << b.wMonth << "-" << b.wDay;
    EXPECT_EQ(ft, 77u);
  }
  // The last representable millisecond converts; one past it does not.
  SYSTEMTIME last{};
  EmuFileTimeToSystemTime(~std::uint64_t(0), &last);
  EXPECT_EQ(last.wYear, 60056);
  EXPECT_TRUE(EmuSystemTimeToFileTime(&last, &ft));
  ASSERT_LT(last.wMilliseconds, 999);
  last.wMilliseconds++;
  EXPECT_FALSE(EmuSystemTimeToFileTime(&last, &ft));
}

TEST(TimeConversion, TheDefaultMachineTimesAreTheStatedDates) {
  TEmuMachineConfig config;
  EmuInitMachineConfig(&config, nullptr);
  config.Api = &g_ApiMachineInterface;
  struct Case {
    std::uint64_t FileTime;
    SYSTEMTIME Expected;
  } cases[] = {
      {config.FileTimeBase, Make(2008, 9, 13, 11, 24, 4, 212)},
      {config.FrozenFileTime, Make(2008, 2, 13, 11, 24, 4, 212)},
  };
  for (const Case& c : cases) {
    SYSTEMTIME st{};
    EmuFileTimeToSystemTime(c.FileTime, &st);
    EXPECT_EQ(st.wYear, c.Expected.wYear);
    EXPECT_EQ(st.wMonth, c.Expected.wMonth);
    EXPECT_EQ(st.wDay, c.Expected.wDay);
    EXPECT_EQ(st.wHour, c.Expected.wHour);
    EXPECT_EQ(st.wMinute, c.Expected.wMinute);
    EXPECT_EQ(st.wSecond, c.Expected.wSecond);
    EXPECT_EQ(st.wMilliseconds, c.Expected.wMilliseconds);
    std::uint64_t back = 0;
    ASSERT_TRUE(EmuSystemTimeToFileTime(&c.Expected, &back));
    EXPECT_EQ(back, c.FileTime);
  }
}

}  // namespace
