// NTSTATUS -> Win32 errors: the table (its rows against Wine are checked by
// the ApiStatusTable.MatchesWinesAnswers script test), the last-status
// routine over a guest thread's TEB, and the three ntdll exports called
// through their stubs.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "api/api_status.h"
#include "api/tests/api_test_support.h"

namespace {

TEST(ApiStatusTable, RowsTheHandlersRelyOn) {
  const struct {
    std::uint32_t Status, Error;
  } cases[] = {
      {0x00000000, 0},    {0x40000000, 183},  {0x80000002, 998},  {0xC0000005, 998},  {0xC0000004, 24},
      {0xC0000003, 87},   {0x00000103, 997},  {0x80000005, 234},  {0x80000006, 18},   {0x8000001A, 259},
      {0xC0000001, 31},   {0xC0000008, 6},    {0xC0000024, 6},    {0x8000000D, 299},  {0xC000000D, 87},
      {0xC00000EF, 87},   {0xC00000F0, 87},   {0xC00000F1, 87},   {0xC00000F2, 87},   {0xC00000F3, 87},
      {0xC0000017, 8},    {0xC0000018, 487},  {0xC000010A, 5},    {0xC0000022, 5},    {0xC0000023, 122},
      {0xC0000034, 2},    {0xC0000035, 183},  {0xC000003A, 3},    {0xC0000046, 288},  {0xC0000047, 298},
      {0xC000009A, 1450}, {0xC0000141, 59},
      // No row: ERROR_MR_MID_NOT_FOUND.
      {0x00000102, 317},  {0x00000080, 317},  {0x000000C0, 317},  {0x40000024, 317},  {0xC0000191, 317},
      {0x12345678, 317},  {0xFFFFFFFF, 317},  {0xC0000000, 317},
  };
  for (const auto& c : cases) EXPECT_EQ(ApiStatusToWin32Error(c.Status), c.Error) << std::hex << c.Status;
  // Rows rise strictly, so the search finds every row and only once.
  for (std::uint32_t i = 0; i < g_ApiStatusErrorRowCount; ++i) {
    if (i) {
      ASSERT_LT(g_ApiStatusErrorRows[i - 1].Status, g_ApiStatusErrorRows[i].Status);
    }
    ASSERT_EQ(ApiStatusToWin32Error(g_ApiStatusErrorRows[i].Status), g_ApiStatusErrorRows[i].Error);
  }
  EXPECT_GT(g_ApiStatusErrorRowCount, 800u);
}

// A thread with a TEB; the TEB fields start as a marker.
struct TStatusGuest {
  explicit TStatusGuest(bool is64) : G(is64, "ntdll.dll"), Is64(is64) {
    Teb = G.Fixture.Allocate(0x2000);
    G.Guest.Thread.TebAddress = Teb;
    G.Fixture.Poke(ErrorAt(), {0xEE, 0xEE, 0xEE, 0xEE});
    G.Fixture.Poke(StatusAt(), {0xEE, 0xEE, 0xEE, 0xEE});
  }
  std::uint64_t ErrorAt() const { return Teb + (Is64 ? 0x68 : 0x34); }
  std::uint64_t StatusAt() const { return Teb + (Is64 ? 0x1250 : 0xBF4); }
  std::uint64_t Error() { return G.Fixture.PeekLe(ErrorAt(), 4); }
  std::uint64_t Status() { return G.Fixture.PeekLe(StatusAt(), 4); }

  // Calls an ntdll export through its stub with one argument; answers RAX.
  std::uint64_t CallStub(const char* name, std::uint32_t argument) {
    std::uint64_t halt = G.Fixture.Allocate(0x1000, 0x40);
    G.Fixture.Poke(halt, {0xF4});
    std::uint64_t sp = G.StackTop - 0x100;
    std::vector<std::uint8_t> frame;
    auto put = [&](std::uint64_t v, unsigned n) {
      for (unsigned i = 0; i < n; ++i) frame.push_back(std::uint8_t(v >> (8 * i)));
    };
    if (Is64) {
      put(halt, 8);
      G.Cpu->Gpr[CPU_RCX] = argument;
    } else {
      put(halt, 4);
      put(argument, 4);
    }
    G.Fixture.Poke(sp, frame);
    G.Cpu->Gpr[CPU_RSP] = sp;
    G.Cpu->Gpr[CPU_RAX] = 0xABCDEF;
    G.Cpu->Rip = G.StubAddress("ntdll.dll", name);
    G.Run(1000);
    EXPECT_EQ(G.Cpu->Rip, halt) << name;
    EXPECT_EQ(G.Traps, 1u);
    G.Traps = 0;
    return G.Cpu->Gpr[CPU_RAX];
  }

  TApiGuest G;
  bool Is64;
  std::uint64_t Teb = 0;
};

TEST(ApiSetLastStatus, WritesBothTebFieldsAndSetsCarryOnlyForAnError) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    const struct {
      std::uint32_t Status, Error;
      bool Carry;
    } cases[] = {
        {0, 0, false}, {0x40000000, 183, true}, {0x102, 317, true}, {0xC0000022, 5, true}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Status);
      TStatusGuest g(is64);
      g.G.Cpu->Rflags = 0x202;
      EXPECT_EQ(ApiSetLastStatus(g.G.Cpu, c.Status), c.Error);
      EXPECT_EQ(g.Status(), c.Status);
      EXPECT_EQ(g.Error(), c.Error);
      EXPECT_EQ((g.G.Cpu->Rflags & CPU_FLAG_CF) != 0, c.Carry);
      // A set carry flag is never cleared.
      g.G.Cpu->Rflags |= CPU_FLAG_CF;
      ApiSetLastStatus(g.G.Cpu, 0);
      EXPECT_TRUE(g.G.Cpu->Rflags & CPU_FLAG_CF);
    }
  }
}

TEST(ApiSetLastStatus, WithoutAThreadOnlyMaps) {
  TStatusGuest g(false);
  g.G.Cpu->Thread = nullptr;
  g.G.Cpu->Rflags = 0x202;
  EXPECT_EQ(ApiSetLastStatus(g.G.Cpu, 0xC0000034), 2u);
  EXPECT_EQ(g.Error(), 0xEEEEEEEEu);
  EXPECT_EQ(g.Status(), 0xEEEEEEEEu);
  EXPECT_FALSE(g.G.Cpu->Rflags & CPU_FLAG_CF);
}

TEST(ApiSetLastStatus, UnwritableTebIsIgnored) {
  TStatusGuest g(true);
  g.G.Guest.Thread.TebAddress = 0x10000;  // nothing mapped there
  EXPECT_EQ(ApiSetLastStatus(g.G.Cpu, 0xC0000008), 6u);
}

TEST(ApiStatusExports, ThroughTheirStubs) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    {
      TStatusGuest g(is64);
      EXPECT_EQ(g.CallStub("RtlNtStatusToDosError", 0xC0000034), 2u);
      EXPECT_EQ(g.Status(), 0xC0000034u);
      EXPECT_EQ(g.Error(), 0xEEEEEEEEu) << "the last error stays";
      EXPECT_EQ(g.CallStub("RtlNtStatusToDosError", 0xDEAD0001), 317u);
    }
    {
      TStatusGuest g(is64);
      EXPECT_EQ(g.CallStub("RtlNtStatusToDosErrorNoTeb", 0xC0000022), 5u);
      EXPECT_EQ(g.Status(), 0xEEEEEEEEu);
      EXPECT_EQ(g.Error(), 0xEEEEEEEEu);
    }
    {
      TStatusGuest g(is64);
      EXPECT_EQ(g.CallStub("RtlSetLastWin32ErrorAndNtStatusFromNtStatus", 0xC0000017), 8u);
      EXPECT_EQ(g.Status(), 0xC0000017u);
      EXPECT_EQ(g.Error(), 8u);
      g.G.Cpu->Thread = nullptr;
      EXPECT_EQ(g.CallStub("RtlSetLastWin32ErrorAndNtStatusFromNtStatus", 0), 0xABCDEFu)
          << "no thread: nothing happens";
    }
  }
}

}  // namespace
