// Regions, PAGE_* mapping and the virtual-memory cores.
#include <gtest/gtest.h>

#include <vector>

#include "machine/tests/machine_fixture.h"
#include "machine/memory/virtual_memory.h"

namespace {

// Checks how page protections are translated, how a process keeps its regions and how memory is
// reserved, committed and freed. Regions record which address ranges are taken, in a list sorted
// by address, while the page table records which pages are committed and with what access; the
// allocate and free tests read both after a call. Each row of those two tables gets a new fixture,
// so rows can be added or moved freely.
TEST(PageProtection, DecodeAndEncodeEveryValue) {
  struct TRow {
    std::uint32_t Protection;
    // Read is 0x1, write 0x2, execute 0x4, copy-on-write 0x100000 and guard 0x200000; -1 means
    // refused. PAGE_WRITECOPY with guard, 0x108, thus gives 0x300003.
    std::int32_t Bits;
  };
  // The cache modifiers 0x200 and 0x400 are accepted but leave no trace in the bits, while guard
  // on a page without access is refused.
  const TRow rows[] = {
      {0x01, 0},        {0x02, 0x1},      {0x04, 0x3},      {0x08, 0x100003},
      {0x10, 0x4},      {0x20, 0x5},      {0x40, 0x7},      {0x80, 0x100007},
      {0x102, 0x200001}, {0x104, 0x200003}, {0x108, 0x300003}, {0x140, 0x200007},
      {0x204, 0x3},     {0x404, 0x3},     {0x604, 0x3},     {0x101, -1},
      {0x00, -1},       {0x03, -1},       {0x06, -1},       {0xFF, -1},
      {0x800, -1},      {0x804, -1},      {0xFFFFFFFF, -1}, {0x7FF, -1},
  };
  for (const TRow& r : rows) {
    SCOPED_TRACE(r.Protection);
    EXPECT_EQ(EmuDecodePageProtection(r.Protection), r.Bits);
    if (r.Bits >= 0) {
      // The added bits are ones the encoder has to ignore. The mask drops the cache modifiers,
      // which decoding loses, so 0x604 comes back as 0x04.
      EXPECT_EQ(EmuEncodePageProtection(std::uint32_t(r.Bits) | 0x10090),
                r.Protection & 0x1FF);
    }
  }
  EXPECT_EQ(EmuEncodePageProtection(0x2), 0u);       // write without read: no PAGE_ value
  // Copy-on-write without the write bit has no PAGE_ value either.
  EXPECT_EQ(EmuEncodePageProtection(0x100001), 0u);
}

TEST(RegionList, KeepsOrderAndRefusesOverlaps) {
  TMachineFixture f;
  TEmuProcess* p = f.Process;
  // Inserted out of order on purpose: the list has to sort by address on its own.
  ASSERT_NE(EmuInsertRegion(p, 0x30000, 0x10000, 0x20000, 4), nullptr);
  ASSERT_NE(EmuInsertRegion(p, 0x10000, 0x10000, 0x20000, 4), nullptr);
  ASSERT_NE(EmuInsertRegion(p, 0x20000, 0x10000, 0x20000, 4), nullptr);  // fills the gap exactly
  // Spans 0x2F000 to 0x31000 and so touches two regions at once.
  EXPECT_EQ(EmuInsertRegion(p, 0x2F000, 0x2000, 0x20000, 4), nullptr);
  EXPECT_EQ(EmuInsertRegion(p, 0x18000, 0x1000, 0x20000, 4), nullptr);
  EXPECT_EQ(EmuInsertRegion(p, 0x0, 0x20000, 0x20000, 4), nullptr);
  EXPECT_EQ(EmuInsertRegion(p, 0x50000, 0, 0x20000, 4), nullptr);
  // The end would wrap past 64 bits to 0x1000, which must not pass for a small valid range.
  EXPECT_EQ(EmuInsertRegion(p, ~0ULL - 0xFFF, 0x2000, 0x20000, 4), nullptr);
  // Starts one page below the upper limit and ends one page above it.
  EXPECT_EQ(EmuInsertRegion(p, p->Regions.HighAddress - 0x1000, 0x2000, 0x20000, 4), nullptr);
  std::vector<std::uint64_t> starts;
  for (TEmuRegion* r = p->Regions.First; r; r = r->Next) starts.push_back(r->Start);
  EXPECT_EQ(starts, (std::vector<std::uint64_t>{0x10000, 0x20000, 0x30000}));
  EXPECT_EQ(p->Regions.Count, 3u);
  // Ends are exclusive: 0x2FFFF is the last byte of the second region, while 0x40000 already lies
  // behind the third.
  EXPECT_EQ(EmuFindRegion(p, 0x2FFFF)->Start, 0x20000u);
  EXPECT_EQ(EmuFindRegion(p, 0x40000), nullptr);
  EmuRemoveRegionAt(p, 0x20000);
  EXPECT_EQ(EmuFindRegion(p, 0x20000), nullptr);
  EXPECT_EQ(p->Regions.Count, 2u);
}

TEST(RegionList, AtMost4096Regions) {
  TMachineFixture f;
  std::uint32_t made = 0;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    // Zero asks for any free address, and the call writes the chosen one back, so the variable is
    // new in each round.
    std::uint64_t a = 0;
    if (EmuAllocateVirtualMemory(f.Process, &a, 0x1000, 0, 0x2000, 0x04, 7) != 0) break;
    ++made;
  }
  EXPECT_EQ(made, 4096u);
  EXPECT_EQ(f.Process->Regions.Capacity, 4096u);
  // Freed nodes are used again.
  ASSERT_EQ(EmuFreeVirtualMemory(f.Process, f.Process->Regions.First->Start, 0, 0x8000), 0);
  std::uint64_t a = 0;
  EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &a, 0x1000, 0, 0x2000, 0x04, 7), 0);
}

TEST(RegionList, FreeRangeSearch) {
  TMachineFixture f;  // 64-bit: 0x10000 to 0x7FFFFFF0000
  TEmuProcess* p = f.Process;
  EXPECT_EQ(EmuFindFreeRangeBottomUp(p, 0x10000, 0x10000), 0x10000u);
  EXPECT_EQ(EmuFindFreeRangeTopDown(p, 0x10000, 0x10000), 0x7FFFFFE0000u);
  ASSERT_NE(EmuInsertRegion(p, 0x10000, 0x8000, 0x20000, 4), nullptr);
  ASSERT_NE(EmuInsertRegion(p, 0x30000, 0x10000, 0x20000, 4), nullptr);
  // The gap runs from 0x18000 to 0x30000, but 64 KiB alignment moves the start to 0x20000, where
  // 0x10000 bytes fit exactly. One byte more, below, has to go behind the next region.
  EXPECT_EQ(EmuFindFreeRangeBottomUp(p, 0x10000, 0x10000), 0x20000u);
  EXPECT_EQ(EmuFindFreeRangeBottomUp(p, 0x10001, 0x10000), 0x40000u);
  EXPECT_EQ(EmuFindFreeRangeBottomUp(p, 0x1000, 0x1000), 0x18000u);
  ASSERT_NE(EmuInsertRegion(p, 0x7FFFFFE8000, 0x8000, 0x20000, 4), nullptr);
  // The free space now ends at 0x7FFFFFE8000. Subtracting 0x10000 gives 0x7FFFFFD8000, which is
  // rounded down to the 64 KiB boundary.
  EXPECT_EQ(EmuFindFreeRangeTopDown(p, 0x10000, 0x10000), 0x7FFFFFD0000u);
  EXPECT_EQ(EmuFindFreeRangeTopDown(p, 0x8000, 0x1000), 0x7FFFFFE0000u);
  EXPECT_EQ(EmuFindFreeRangeBottomUp(p, 1ULL << 50, 0x10000), EMU_NO_RANGE);
  EXPECT_EQ(EmuFindFreeRangeTopDown(p, 1ULL << 50, 0x10000), EMU_NO_RANGE);
}

// Reserve and Commit are separate sizes, and zero leaves that step out, so a row can reserve,
// commit or do both in one call.
struct TAllocCase {
  const char* Name;
  std::uint64_t Address;
  std::uint64_t Reserve;
  std::uint64_t Commit;
  std::uint32_t Type;
  std::uint32_t Protection;
  NTSTATUS Status;
  std::uint64_t Base;       // when it succeeds
  std::uint64_t RegionEnd;  // of the region holding Base, 0 = none checked
};

// Bases round down and ends round up. 0x12345 with 0x1000 bytes ends at 0x13345, so the region
// ends at 0x14000; it starts at 0x10000, or at 0x12000 when bit 0x1 asks for page granularity.
TEST(VirtualMemory, AllocateRules) {
  // Each case runs in a process where 0x200000-0x210000 is reserved with its
  // first page committed, and 0x300000-0x310000 is a mapped view region.
  const TAllocCase cases[] = {
      {"reserve 1 byte anywhere", 0, 1, 0, 0x2000, 0x04, 0, 0x10000, 0x11000},
      {"reserve anywhere, page granularity", 0, 1, 0, 0x2001, 0x04, 0, 0x10000, 0x11000},
      {"reserve at an unaligned address", 0x12345, 0x1000, 0, 0x2000, 0x04, 0, 0x10000, 0x14000},
      {"reserve unaligned, page granularity", 0x12345, 0x1000, 0, 0x2001, 0x04, 0, 0x12000,
       0x14000},
      {"top-down", 0, 0x10000, 0, 0x102000, 0x04, 0, 0x7FFFFFE0000, 0x7FFFFFF0000},
      {"reserve and commit", 0x400000, 0x3000, 0x3000, 0x3000, 0x40, 0, 0x400000, 0x403000},
      {"overlapping reserve", 0x208000, 0x1000, 0, 0x2000, 0x04, STATUS_CONFLICTING_ADDRESSES, 0, 0},
      {"reserve past the user limit", 0x7FFFFFF0000, 0x10000, 0, 0x2000, 0x04,
       STATUS_INVALID_ADDRESS, 0, 0},
      {"reserve wrapping", 0xFFFFFFFFFFFF0000ULL, 0x20000, 0, 0x2000, 0x04,
       STATUS_INVALID_PARAMETER_4, 0, 0},
      {"commit inside a reservation", 0x205123, 0, 0x1000, 0x1000, 0x02, 0, 0x205000, 0x210000},
      {"commit across the reservation's end", 0x20F000, 0, 0x2000, 0x1000, 0x04,
       STATUS_CONFLICTING_ADDRESSES, 0, 0},
      {"commit outside any reservation", 0x500000, 0, 0x1000, 0x1000, 0x04,
       STATUS_CONFLICTING_ADDRESSES, 0, 0},
      {"commit inside a mapped view", 0x301000, 0, 0x1000, 0x1000, 0x04, STATUS_ALREADY_COMMITTED,
       0, 0},
      {"bad protection", 0, 0x1000, 0, 0x2000, 0x03, STATUS_INVALID_PAGE_PROTECTION, 0, 0},
      {"guard with no access", 0, 0x1000, 0, 0x2000, 0x101, STATUS_INVALID_PAGE_PROTECTION, 0, 0},
      {"no sizes", 0x200000, 0, 0, 0x1000, 0x04, STATUS_INVALID_PARAMETER_4, 0, 0},
      {"reset keeps what is there", 0x200010, 0, 0, 0x80000, 0x04, 0, 0x200000, 0x210000},
      {"reset of free space", 0x600000, 0, 0, 0x80000, 0x04, STATUS_CONFLICTING_ADDRESSES, 0, 0},
  };
  for (const TAllocCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMachineFixture f;
    std::uint64_t a = 0x200000;
    ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &a, 0x10000, 0x1000, 0x3000, 0x04, 7), 0);
    // This byte has to survive every row, including those that reset or commit pages in the same
    // region.
    f.Poke(0x200000, {0x5A});
    TEmuRegion* view = EmuInsertRegion(f.Process, 0x300000, 0x10000, 0x40000, 0x04);
    ASSERT_NE(view, nullptr);
    // A copy, because the call replaces the address with the one it used; after a refusal it must
    // still hold the requested one.
    std::uint64_t address = c.Address;
    EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &address, c.Reserve, c.Commit, c.Type,
                                       c.Protection, 7),
              c.Status);
    if (c.Status != 0) {
      EXPECT_EQ(address, c.Address);
      continue;
    }
    EXPECT_EQ(address, c.Base);
    TEmuRegion* r = EmuFindRegion(f.Process, address);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->End, c.RegionEnd);
    if (c.Reserve) {
      EXPECT_EQ(r->Purpose, 7u);
    }
    const std::uint32_t state = EmuGetPageFlags(&f.Process->PageTable, address);
    if (c.Commit) {
      // The mask keeps the committed bit 0x10000 and the access bits, so other state in the page
      // entry does not matter.
      EXPECT_EQ(state & 0x3F0007, 0x10000u | std::uint32_t(EmuDecodePageProtection(c.Protection)));
    } else if (c.Reserve) {
      // Reserved space has a region but no page state until it is committed.
      EXPECT_EQ(state, 0u);
    }
    EXPECT_EQ(f.Peek(0x200000, 1)[0], 0x5A);
  }
}

struct TFreeCase {
  const char* Name;
  std::uint64_t Address;
  std::uint64_t Size;
  std::uint32_t Type;
  NTSTATUS Status;
  bool RegionLeft;
  // 0x10003 is a committed read-write page, zero a decommitted one. The address lies inside the
  // committed half, so a wrongly freed range shows.
  std::uint32_t StateAt204000;
};

// Release needs the exact base and a zero size, while decommit takes any page range inside the
// region and keeps the region. 0x204000 plus 0xD000 ends at 0x211000, a page too far. A type with
// neither bit succeeds and changes nothing.
TEST(VirtualMemory, FreeRules) {
  // 0x200000-0x210000 reserved, 0x200000-0x208000 committed read-write.
  const TFreeCase cases[] = {
      {"release", 0x200000, 0, 0x8000, 0, false, 0},
      {"release with a size", 0x200000, 0x1000, 0x8000, STATUS_INVALID_PARAMETER, true, 0x10003},
      {"release inside", 0x204000, 0, 0x8000, STATUS_FREE_VM_NOT_AT_BASE, true, 0x10003},
      {"decommit a page", 0x204000, 0x1000, 0x4000, 0, true, 0},
      {"decommit a byte decommits its page", 0x204FFF, 1, 0x4000, 0, true, 0},
      {"decommit past the end", 0x204000, 0xD000, 0x4000, STATUS_UNABLE_TO_FREE_VM, true, 0x10003},
      {"decommit all", 0x200000, 0, 0x4000, 0, true, 0},
      {"decommit all, not at the base", 0x204000, 0, 0x4000, STATUS_FREE_VM_NOT_AT_BASE, true,
       0x10003},
      {"free nothing reserved", 0x500000, 0, 0x8000, STATUS_INVALID_ADDRESS, true, 0x10003},
      {"neither bit", 0x200000, 0, 0x1, 0, true, 0x10003},
      {"mapped view", 0x300000, 0, 0x8000, STATUS_UNABLE_TO_DELETE_SECTION, true, 0x10003},
  };
  for (const TFreeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMachineFixture f;
    std::uint64_t a = 0x200000;
    ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &a, 0x10000, 0x8000, 0x3000, 0x04, 7), 0);
    ASSERT_NE(EmuInsertRegion(f.Process, 0x300000, 0x10000, 0x40000, 0x04), nullptr);
    EXPECT_EQ(EmuFreeVirtualMemory(f.Process, c.Address, c.Size, c.Type), c.Status);
    EXPECT_EQ(EmuFindRegion(f.Process, 0x200000) != nullptr, c.RegionLeft);
    EXPECT_EQ(EmuGetPageFlags(&f.Process->PageTable, 0x204000) & 0x7FFFFFFF, c.StateAt204000);
  }
  // The decommit of one byte at the end of a page leaves the next page.
  TMachineFixture f;
  std::uint64_t a = 0x200000;
  ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &a, 0x10000, 0x8000, 0x3000, 0x04, 7), 0);
  // The range ends at exactly 0x205000, which is exclusive, so rounding must not draw in the page
  // that starts there.
  ASSERT_EQ(EmuFreeVirtualMemory(f.Process, 0x204FFF, 1, 0x4000), 0);
  EXPECT_EQ(EmuGetPageFlags(&f.Process->PageTable, 0x204000), 0u);
  EXPECT_EQ(EmuGetPageFlags(&f.Process->PageTable, 0x205000), 0x10003u);
}

TEST(VirtualMemory, TerminatingProcessRefuses) {
  TMachineFixture f;
  std::uint64_t a = 0;
  f.Process->Terminating = 1;
  EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &a, 0x1000, 0, 0x2000, 0x04, 7),
            STATUS_PROCESS_IS_TERMINATING);
  // Nothing is reserved at this address, so the status also shows that termination is checked
  // before the region is looked up.
  EXPECT_EQ(EmuFreeVirtualMemory(f.Process, 0x10000, 0, 0x8000), STATUS_PROCESS_IS_TERMINATING);
}

// With a user limit of 0x7FFF0000, the highest 64 KiB block starts at 0x7FFE0000.
TEST(VirtualMemory, ThirtyTwoBitLimits) {
  TMachineFixture f(false);
  std::uint64_t a = 0;
  EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &a, 0x10000, 0, 0x102000, 0x04, 7), 0);
  EXPECT_EQ(a, 0x7FFE0000u);
  a = 0x7FFF0000;
  // A requested address at the limit is an invalid address, whereas a size that fits nowhere,
  // below, counts as lack of memory.
  EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &a, 0x1000, 0, 0x2000, 0x04, 7),
            STATUS_INVALID_ADDRESS);
  a = 0;
  EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &a, 0x80000000ULL, 0, 0x2000, 0x04, 7),
            STATUS_NO_MEMORY);
}

}  // namespace
