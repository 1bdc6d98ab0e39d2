// HeapWalk and RtlWalkHeap called through their real stubs, in 32-bit and
// 64-bit guests: every entry in order, the end, entries that name nothing,
// unknown heaps, unreadable entries, and the charge of a walk.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "platform/win_constants.h"
#include "machine/memory/heap.h"

namespace {

struct TSeen {
  std::uint64_t Data;
  std::uint64_t Size;
  std::uint32_t Flags;
  std::uint32_t Region;
  std::uint32_t Committed;  // a segment's
  std::uint64_t First, Last;
};

// Reads one entry of either layout from guest memory.
TSeen ReadEntry(TApiCallFixture& f, std::uint64_t at, bool rtl) {
  const unsigned w = f.PointerSize();
  TSeen s{};
  s.Data = f.PeekLe(at, w);
  if (rtl) {
    s.Size = f.PeekLe(at + w, w);
    s.Region = std::uint32_t(f.PeekLe(at + 2 * w + 1, 1));
    s.Flags = std::uint32_t(f.PeekLe(at + 2 * w + 2, 2));
  } else {
    s.Size = f.PeekLe(at + w, 4);
    s.Region = std::uint32_t(f.PeekLe(at + w + 5, 1));
    s.Flags = std::uint32_t(f.PeekLe(at + w + 6, 2));
  }
  // The segment part: after the block fields, pointer aligned.
  const unsigned u = rtl ? (w == 8 ? 24 : 12) : (w == 8 ? 16 : 12);
  s.Committed = std::uint32_t(f.PeekLe(at + u, 4));
  s.First = f.PeekLe(at + u + 8, w);
  s.Last = f.PeekLe(at + u + 8 + w, w);
  return s;
}

TEST(HeapWalk, EveryEntryInOrderThenTheEnd) {
  for (bool is64 : {false, true}) {
    for (bool rtl : {false, true}) {
      SCOPED_TRACE(std::string(rtl ? "RtlWalkHeap" : "HeapWalk") + (is64 ? " 64-bit" : " 32-bit"));
      TApiCallFixture f(is64);
      const std::uint64_t heap = f.Call("kernel32!HeapCreate", {0, 0x10000, 0}).Rax;
      ASSERT_NE(heap, 0u);
      std::vector<std::uint64_t> blocks;
      for (std::uint64_t size : {0x20, 0x40, 0x60}) blocks.push_back(f.Call("kernel32!HeapAlloc", {heap, 0, size}).Rax);
      const std::uint64_t large = f.Call("kernel32!HeapAlloc", {heap, 0, 0x100000}).Rax;
      ASSERT_NE(large, 0u);
      ASSERT_EQ(f.Call("kernel32!HeapFree", {heap, 0, blocks[1]}).Rax, 1u);
      const std::uint64_t entry = f.Allocate(0x1000);
      const char* walk = rtl ? "ntdll!RtlWalkHeap" : "kernel32!HeapWalk";
      const std::uint32_t busy = rtl ? 1 : 4, region = rtl ? 2 : 1;
      std::vector<TSeen> seen;
      TApiCallResult r;
      for (int i = 0; i < 100; ++i) {
        r = f.Call(walk, {heap, entry});
        ASSERT_TRUE(r.Returned);
        if (rtl ? r.Rax != 0 : r.Rax == 0) break;
        seen.push_back(ReadEntry(f, entry, rtl));
      }
      // The end: ERROR_NO_MORE_ITEMS, STATUS_NO_MORE_ENTRIES.
      if (rtl) {
        EXPECT_EQ(r.Rax, std::uint32_t(STATUS_NO_MORE_ENTRIES));
      } else {
        EXPECT_EQ(r.LastError, API_ERROR_NO_MORE_ITEMS);
      }
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen[0].Flags, region) << "the walk starts at the first segment";
      EXPECT_NE(seen[0].Committed, 0u);
      EXPECT_GE(seen[0].First, seen[0].Data);
      EXPECT_EQ(seen[0].Last, seen[0].Data + seen[0].Size) << "the segment's end";
      std::set<std::uint64_t> busyData;
      std::uint64_t last = 0;
      for (const TSeen& s : seen) {
        if (s.Flags == busy) {
          busyData.insert(s.Data);
          const std::uint64_t want = s.Data == blocks[0] ? 0x20 : s.Data == blocks[2] ? 0x60 : 0x100000;
          EXPECT_EQ(s.Size, want);
        }
        if (s.Flags != region && s.Data != large) {
          EXPECT_GT(s.Data, last) << "blocks in address order";
          last = s.Data;
        }
      }
      EXPECT_EQ(busyData, (std::set<std::uint64_t>{blocks[0], blocks[2], large})) << "the freed block is not busy";
      EXPECT_EQ(seen.back().Data, large) << "large blocks come last";
    }
  }
}

TEST(HeapWalk, EntriesThatNameNothingUnknownHeapsAndUnreadableEntries) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TApiCallFixture f(is64);
    const std::uint64_t heap = f.Call("kernel32!HeapCreate", {0, 0x10000, 0}).Rax;
    const std::uint64_t block = f.Call("kernel32!HeapAlloc", {heap, 0, 0x20}).Rax;
    const std::uint64_t entry = f.Allocate(0x1000);
    // An address inside a block is no entry.
    f.PokeLe(entry, block + 8, f.PointerSize());
    f.PokeLe(entry + f.PointerSize() + 6, 4, 2);
    TApiCallResult r = f.Call("kernel32!HeapWalk", {heap, entry});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    f.PokeLe(entry, block + 8, f.PointerSize());
    EXPECT_EQ(f.Call("ntdll!RtlWalkHeap", {heap, entry}).Rax, std::uint32_t(STATUS_INVALID_PARAMETER));
    // Unknown heaps.
    f.PokeLe(entry, 0, f.PointerSize());
    r = f.Call("kernel32!HeapWalk", {0x1234, entry});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    EXPECT_EQ(f.Call("ntdll!RtlWalkHeap", {0x1234, entry}).Rax, std::uint32_t(STATUS_INVALID_PARAMETER));
    // Entries that cannot be read or written: the Win32 form faults at the
    // call, the NT form answers STATUS_ACCESS_VIOLATION.
    const std::uint64_t readOnly = f.Allocate(0x1000, 0x02);
    r = f.Call("kernel32!HeapWalk", {heap, readOnly});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
    EXPECT_EQ(f.Call("ntdll!RtlWalkHeap", {heap, readOnly}).Rax, std::uint32_t(STATUS_ACCESS_VIOLATION));
    EXPECT_EQ(f.Call("ntdll!RtlWalkHeap", {heap, 0x10}).Rax, std::uint32_t(STATUS_ACCESS_VIOLATION));
  }
}

// Each call finds its place again by walking the heap's records: the walk
// is charged by the records it visits, so a guest walking a heap of many
// blocks pays for the host's work.
TEST(HeapWalk, IsChargedByTheRecordsItVisits) {
  TApiCallFixture f(false);
  const std::uint64_t heap = f.Call("kernel32!HeapCreate", {0, 0x100000, 0}).Rax;
  const std::uint64_t entry = f.Allocate(0x1000);
  auto cost = [&]() {
    f.PokeLe(entry, 0, 4);
    const std::uint32_t before = f.Machine()->RunCount;
    f.Call("kernel32!HeapWalk", {heap, entry});
    return f.Machine()->RunCount - before;
  };
  const std::uint32_t few = cost();
  std::vector<std::uint64_t> blocks;
  for (int i = 0; i < 4000; ++i) blocks.push_back(f.Call("kernel32!HeapAlloc", {heap, 0, 16}).Rax);
  // The entry after the last block visits them all.
  f.PokeLe(entry, blocks.back(), 4);
  f.PokeLe(entry + 10, 4, 2);
  const std::uint32_t before = f.Machine()->RunCount;
  f.Call("kernel32!HeapWalk", {heap, entry});
  const std::uint32_t many = f.Machine()->RunCount - before;
  EXPECT_GE(many, few + 4000 / EMU_HEAP_VISITS_PER_CLOCK - 1);
}

}  // namespace
