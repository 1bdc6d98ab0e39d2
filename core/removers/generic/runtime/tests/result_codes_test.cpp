/*
 * Checks how Windows error numbers turn into the runtime's negative result codes, by table or by a
 * general rule for numbers without a row, and that the sign alone tells success from failure.
 */
#include "runtime/result_codes.h"

#include <gtest/gtest.h>

#include <set>

namespace {

struct MapCase {
  uint32_t win32;
  uint32_t expected;
};

TEST(ResultCodes, MapWin32ErrorTable) {
  // Numbers without a row keep their low 16 bits under 0xC007: 0x12345 becomes 0xC0072345. Even 0
  // maps to a failure this way.
  const MapCase cases[] = {
      {5, 0xE0010058u},    {87, 0xE0010002u},   {14, 0xE0010001u},  {2, 0xE001003Du},
      {3, 0xE001003Eu},    {4306, 0xE0010040u}, {131, 0xE0010051u}, {995, 0xE0010057u},
      {1, 0xE0010056u},    {1630, 0xE0010048u}, {38, 0xC0070026u},  {0, 0xC0070000u},
      {0x12345, 0xC0072345u}, {0xFFFFFFFFu, 0xC007FFFFu},
  };
  for (const MapCase& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(MapWin32Error(c.win32)), c.expected) << "win32 " << c.win32;
  }
}

TEST(ResultCodes, EveryRowMapsToANegativeOwnCodeAndErrorsAreUnique) {
  std::set<uint32_t> seen;
  for (const TWin32ToResultRow& row : Win32ToResultTable) {
    // insert reports false for a number already seen, so a second row for it fails.
    EXPECT_TRUE(seen.insert(row.Win32Error).second) << row.Win32Error;
    TResultCode rc = MapWin32Error(row.Win32Error);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(static_cast<uint32_t>(rc) & 0xFFFF0000u, 0xE0010000u);
  }
  EXPECT_EQ(MapWin32Error(5), RC_ACCESS_DENIED);
  EXPECT_EQ(MapWin32Error(14), RC_OUT_OF_MEMORY);
}

TEST(ResultCodes, SignRule) {
  EXPECT_TRUE(RcSucceeded(RC_PARTIAL_READ));
  EXPECT_TRUE(RcFailed(RC_NOT_EXECUTABLE));
  EXPECT_TRUE(RcFailed(RC_NOT_EMULATED));
  EXPECT_TRUE(RcFailed(RC_CANNOT_CLEAN));
  EXPECT_TRUE(RcSucceeded(0));
}

}  // namespace
