// The calendar conversions of the time handlers called through the real
// stubs, in 32-bit and 64-bit guests, against the host C library's calendar
// (gmtime_r) over random and edge dates: FILETIME to SYSTEMTIME and back,
// DOS dates and times with their rounding and range, dates that do not
// exist, and the local time that is the system time.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "platform/win_constants.h"

namespace {


constexpr std::int64_t kUnixEpochSeconds = 11644473600;

std::vector<std::uint8_t> SystemTimeBytes(int y, int mo, int d, int h, int mi, int sec, int ms, int dow = 9) {
  std::vector<std::uint8_t> b;
  for (int v : {y, mo, dow, d, h, mi, sec, ms}) b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
  return b;
}

TEST(SysInfoHandlers, CalendarConversionsAgreeWithTheHostCalendar) {
  std::mt19937_64 random(20240611);
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    const std::uint64_t st = s.Take(16), ft = s.Cell(), back = s.Cell(), date = s.Cell(), time = s.Cell();
    std::vector<std::int64_t> seconds = {-kUnixEpochSeconds, 0, 951782400 /* 2000-02-29 */,
                                         315532799 /* 1979-12-31 23:59:59 */, 315532800,
                                         4354819199 /* 2107-12-31 23:59:59 */, 4354819197,
                                         253402300799 /* 9999-12-31 */};
    for (int i = 0; i < 150; ++i)
      seconds.push_back(std::int64_t(random() % 420000000000ULL) - kUnixEpochSeconds);
    for (std::int64_t sec : seconds) {
      const int ms = int(random() % 1000);
      const std::uint64_t filetime = std::uint64_t(sec + kUnixEpochSeconds) * 10000000 + ms * 10000 + 4321;
      std::tm tm{};
      const std::time_t t = std::time_t(sec);
      ASSERT_NE(gmtime_r(&t, &tm), nullptr);
      SCOPED_TRACE(std::to_string(tm.tm_year + 1900) + "-" + std::to_string(tm.tm_mon + 1) + "-" +
                   std::to_string(tm.tm_mday));
      // FILETIME -> SYSTEMTIME.
      f.PokeLe(ft, filetime, 8);
      TApiCallResult r = f.Call("kernel32!FileTimeToSystemTime", {ft, st});
      ASSERT_EQ(r.Rax, 1u);
      const std::vector<std::uint8_t> got = f.Peek(st, 16);
      EXPECT_EQ(got, SystemTimeBytes(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                     tm.tm_sec, ms, tm.tm_wday));
      // SYSTEMTIME -> FILETIME (the day of week is not read).
      f.Poke(st, SystemTimeBytes(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                 tm.tm_sec, ms));
      r = f.Call("kernel32!SystemTimeToFileTime", {st, back});
      ASSERT_EQ(r.Rax, 1u);
      EXPECT_EQ(f.PeekLe(back, 8), filetime - 4321);
      // DOS date and time: rounded up to the next even second, 1980 to 2107.
      f.PokeLe(date, 0xEEEE, 2);
      r = f.Call("kernel32!FileTimeToDosDateTime", {ft, date, time});
      const std::uint64_t rounded = (filetime + 19999999) / 10000000;
      std::tm rt{};
      const std::time_t rtt = std::time_t(std::int64_t(rounded) - kUnixEpochSeconds);
      ASSERT_NE(gmtime_r(&rtt, &rt), nullptr);
      const int year = rt.tm_year + 1900;
      if (year < 1980 || year > 2107) {
        EXPECT_EQ(r.Rax, 0u);
        EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(f.PeekLe(date, 2), 0xEEEEu);
        continue;
      }
      EXPECT_EQ(r.Rax, 1u);
      EXPECT_EQ(f.PeekLe(date, 2), std::uint64_t(((year - 1980) << 9) | ((rt.tm_mon + 1) << 5) | rt.tm_mday));
      EXPECT_EQ(f.PeekLe(time, 2), std::uint64_t((rt.tm_hour << 11) | (rt.tm_min << 5) | (rt.tm_sec / 2)));
    }
    // Dates that do not exist, and years before the calendar starts.
    struct Bad {
      int Y, Mo, D, H, Mi, S, Ms;
    } bad[] = {{1900, 2, 29, 0, 0, 0, 0}, {1600, 12, 31, 0, 0, 0, 0}, {2001, 13, 1, 0, 0, 0, 0},
               {2001, 4, 31, 0, 0, 0, 0}, {2001, 1, 1, 24, 0, 0, 0},  {2001, 1, 1, 0, 60, 0, 0},
               {2001, 1, 1, 0, 0, 60, 0}, {2001, 1, 1, 0, 0, 0, 1000}, {2001, 0, 1, 0, 0, 0, 0}};
    for (const Bad& b : bad) {
      f.Poke(st, SystemTimeBytes(b.Y, b.Mo, b.D, b.H, b.Mi, b.S, b.Ms));
      f.PokeLe(back, 0x77, 8);
      const TApiCallResult r = f.Call("kernel32!SystemTimeToFileTime", {st, back});
      EXPECT_EQ(r.Rax, 0u) << b.Y << "-" << b.Mo << "-" << b.D;
      EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
      EXPECT_EQ(f.PeekLe(back, 8), 0x77u);
    }
    // The local time is the system time.
    f.PokeLe(ft, 0x01D0123456789ABCULL, 8);
    EXPECT_EQ(f.Call("kernel32!FileTimeToLocalFileTime", {ft, back}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(back, 8), 0x01D0123456789ABCULL);
    // Unreadable records are the guest's fault at the call.
    f.Poke(st, SystemTimeBytes(2001, 1, 1, 0, 0, 0, 0));
    EXPECT_EQ(f.Call("kernel32!FileTimeToSystemTime", {0x10, st}).Stop, CPU_FAULT_PF);
    EXPECT_EQ(f.Call("kernel32!SystemTimeToFileTime", {st, 0x10}).Stop, CPU_FAULT_PF);
  }
}

}  // namespace
