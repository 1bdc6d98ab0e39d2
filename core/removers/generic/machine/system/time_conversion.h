// Calendar conversions between SYSTEMTIME and FILETIME (a u64 count of
// 100-ns units since 1601-01-01 00:00 UTC), proleptic Gregorian.
#pragma once

#include <cstdint>

#include "platform/nt_types.h"

// False (nothing written) for a field out of range (month 13, February 30,
// hour 24, ...), a year before 1601, or a time past the last FILETIME. The
// day of week is not read.
bool EmuSystemTimeToFileTime(const SYSTEMTIME* systemTime, std::uint64_t* fileTime);
// Every FILETIME value has a SYSTEMTIME (the last one is in year 60056).
void EmuFileTimeToSystemTime(std::uint64_t fileTime, SYSTEMTIME* systemTime);
