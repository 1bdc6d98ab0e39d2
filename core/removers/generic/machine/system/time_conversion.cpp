// SYSTEMTIME and FILETIME conversions by day counts: 400-year cycles of
// 146,097 days, centuries of 36,524 and 4-year groups of 1,461.
#include "machine/system/time_conversion.h"

namespace {

// Both conversions pass through a count of whole days since 1601-01-01 and the milliseconds of the
// day, and share this table of days before each month. The row is the leap flag; column m - 1
// holds the days before month m, and column m less column m - 1 is its length. One direction
// checks each field before computing and writes only on success; the other takes any 64-bit value
// and drops what is below a millisecond.
constexpr std::uint16_t kDaysBefore[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr std::uint64_t kTicksPerMs = 10000;
constexpr std::uint64_t kMsPerDay = 86400000;

bool IsLeap(std::uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

bool EmuSystemTimeToFileTime(const SYSTEMTIME* st, std::uint64_t* fileTime) {
  const std::uint32_t year = st->wYear;
  if (year < 1601 || st->wMonth < 1 || st->wMonth > 12) return false;
  const int leap = IsLeap(year) ? 1 : 0;
  const std::uint32_t monthDays = kDaysBefore[leap][st->wMonth] - kDaysBefore[leap][st->wMonth - 1];
  if (st->wDay < 1 || st->wDay > monthDays || st->wHour > 23 || st->wMinute > 59 ||
      st->wSecond > 59 || st->wMilliseconds > 999)
    return false;
  const std::uint64_t y = year - 1601;
  // 1601 opens a 400-year cycle, so a leap day counts only once its year is complete: 1604 gives y
  // = 3 and 3 / 4 = 0, 1605 gives 4 / 4 = 1.
  const std::uint64_t days =
      365 * y + y / 4 - y / 100 + y / 400 + kDaysBefore[leap][st->wMonth - 1] + st->wDay - 1;
  const std::uint64_t msOfDay =
      (std::uint64_t(st->wHour) * 3600 + st->wMinute * 60u + st->wSecond) * 1000 + st->wMilliseconds;
  // The last FILETIME falls in year 60056; later times do not fit 64 bits.
  const std::uint64_t maxMs = ~std::uint64_t(0) / kTicksPerMs;
  // Dividing the limit instead of multiplying the days keeps the check itself from overflowing.
  if (days > (maxMs - msOfDay) / kMsPerDay) return false;
  *fileTime = (days * kMsPerDay + msOfDay) * kTicksPerMs;
  return true;
}

void EmuFileTimeToSystemTime(std::uint64_t fileTime, SYSTEMTIME* st) {
  const std::uint64_t ms = fileTime / kTicksPerMs;
  std::uint64_t days = ms / kMsPerDay;
  const std::uint64_t msOfDay = ms % kMsPerDay;
  // Day 0, 1601-01-01, was a Monday, which SYSTEMTIME numbers 1.
  st->wDayOfWeek = std::uint16_t((days + 1) % 7);
  const std::uint64_t cycles = days / 146097;
  days %= 146097;
  std::uint64_t centuries = days / 36524;
  // Day 146096 gives 146096 / 36524 = 4; with 3 it ends up as 2000-12-31.
  if (centuries == 4) centuries = 3;  // the last day of a 400-year cycle
  days -= centuries * 36524;
  const std::uint64_t groups = days / 1461;
  days %= 1461;
  std::uint64_t years = days / 365;
  if (years == 4) years = 3;  // the last day of a leap 4-year group
  days -= years * 365;
  const std::uint64_t year = 1601 + cycles * 400 + centuries * 100 + groups * 4 + years;
  const int leap = IsLeap(std::uint32_t(year)) ? 1 : 0;
  // Day 59 of a leap year passes 31 but not 60, so it is February 29.
  std::uint32_t month = 1;
  while (month < 12 && days >= kDaysBefore[leap][month]) ++month;
  st->wYear = std::uint16_t(year);
  st->wMonth = std::uint16_t(month);
  st->wDay = std::uint16_t(days - kDaysBefore[leap][month - 1] + 1);
  st->wHour = std::uint16_t(msOfDay / 3600000);
  st->wMinute = std::uint16_t(msOfDay / 60000 % 60);
  st->wSecond = std::uint16_t(msOfDay / 1000 % 60);
  st->wMilliseconds = std::uint16_t(msOfDay % 1000);
}
