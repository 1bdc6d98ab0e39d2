// Guest heaps: creation and the guest-visible headers, block sizes, best
// fit, growth, large blocks, reallocation, frees and what a guest's writes
// over heap headers can and cannot do.
#include <gtest/gtest.h>

#include <vector>

#include "machine/memory/heap.h"
#include "machine/tests/heap_checker.h"
#include "machine/tests/machine_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(HeapCreate, GuestHeaderBothBitnesses) {
  for (bool is64 : {false, true}) {
    for (bool debugged : {false, true}) {
      SCOPED_TRACE(std::string(is64 ? "64" : "32") + (debugged ? " debugged" : ""));
      TMachineFixture f(is64);
      f.Process->DebugPort = debugged ? 0x230 : 0;
      TEmuHeap* first = EmuCreateHeap(f.Process, 0, 0, 0);
      TEmuHeap* second = EmuCreateHeap(f.Process, 0x20000, 0x5000, 0x40000);
      ASSERT_NE(first, nullptr);
      ASSERT_NE(second, nullptr);
      EXPECT_EQ(f.Process->DefaultHeap, first);
      EXPECT_EQ(first->Flags, is64 ? 0x10002u : 0x2u);
      EXPECT_EQ(second->Flags & EMU_HEAP_GROWABLE, 0u);
      EXPECT_EQ(second->Protection, 0x40u);
      EXPECT_EQ(first->Segments[0].Reserved, 0x100000u);
      EXPECT_EQ(first->Segments[0].Committed, 0x5000u);
      EXPECT_EQ(second->Segments[0].Reserved, 0x20000u);
      EXPECT_EQ(second->Segments[0].Committed, 0x9000u);
      EXPECT_EQ(first->FreeFirst->Address, first->Handle + 0x4000);
      EXPECT_EQ(EmuFindRegion(f.Process, first->Handle)->Purpose, 6u);
      const std::uint64_t h = first->Handle;
      const std::uint32_t flags = debugged ? 0x50000062u : 2u;
      const std::uint32_t force = debugged ? 0x40000060u : 0u;
      if (is64) {
        EXPECT_EQ(f.PeekLe(h + 0, 8), 0u);
        EXPECT_EQ(f.PeekLe(h + 8, 8), 0x190000000C5u);
        EXPECT_EQ(f.PeekLe(h + 16, 4), 0xEEFFEEFFu);
        EXPECT_EQ(f.PeekLe(h + 20, 4), flags);
        EXPECT_EQ(f.PeekLe(h + 24, 4), force);
        EXPECT_EQ(f.PeekLe(h + 28, 4), 0xFF00u);
        EXPECT_EQ(f.PeekLe(h + 32, 4), 0x100000u);
        EXPECT_EQ(f.PeekLe(h + 40, 4), 0x5000u);
        EXPECT_EQ(f.PeekLe(h + 48, 8), 256u);
        EXPECT_EQ(f.PeekLe(h + 56, 8), 4096u);
        EXPECT_EQ(f.PeekLe(h + 72, 8), 0x7FFFFFDEFFFu);
        EXPECT_EQ(f.PeekLe(second->Handle + 20, 4), flags | 0x1000);
      } else {
        EXPECT_EQ(f.PeekLe(h + 0, 4), 0xC8u);
        EXPECT_EQ(f.PeekLe(h + 4, 4), 0x111u);
        EXPECT_EQ(f.PeekLe(h + 8, 4), 0xEEFFEEFFu);
        EXPECT_EQ(f.PeekLe(h + 12, 4), flags);
        EXPECT_EQ(f.PeekLe(h + 16, 4), force);
        EXPECT_EQ(f.PeekLe(h + 20, 4), 0xFE00u);
        EXPECT_EQ(f.PeekLe(h + 24, 4), 0x100000u);
        EXPECT_EQ(f.PeekLe(h + 28, 4), 0x5000u);
        EXPECT_EQ(f.PeekLe(h + 32, 4), 512u);
        EXPECT_EQ(f.PeekLe(h + 36, 4), 8192u);
        EXPECT_EQ(f.PeekLe(h + 44, 4), 0x7FFDEFFFu);
        EXPECT_EQ(f.PeekLe(second->Handle + 12, 4), flags | 0x1000);
      }
    }
  }
}

TEST(HeapCreate, SixteenHeapsAtMost) {
  TMachineFixture f;
  for (int i = 0; i < 16; ++i) ASSERT_NE(EmuCreateHeap(f.Process, 0, 0, 0), nullptr) << i;
  EXPECT_EQ(EmuCreateHeap(f.Process, 0, 0, 0), nullptr);
  EXPECT_EQ(f.Process->HeapCount, 16u);
  // Absurd sizes are refused, not wrapped.
  TMachineFixture g;
  EXPECT_EQ(EmuCreateHeap(g.Process, ~0ULL, 0, 0), nullptr);
  EXPECT_EQ(EmuCreateHeap(g.Process, 0, ~0ULL - 100, 0), nullptr);
  EXPECT_EQ(g.Process->HeapCount, 0u);
}

struct TSizeCase {
  std::uint64_t Size;
  std::uint32_t Block32;  // 0 = a large block
  std::uint32_t Block64;
};

TEST(HeapAllocate, BlockSizes) {
  const TSizeCase cases[] = {
      {0, 8, 16},       {1, 16, 32},      {7, 16, 32},       {8, 16, 32},
      {9, 24, 32},      {16, 24, 32},     {17, 32, 48},      {100, 112, 128},
      {0x7EFF0, 0x7EFF8, 0x7F000}, {0x7EFF8, 0, 0x7F010}, {0xFEFF0, 0, 0}, {0xFEFE0, 0, 0xFEFF0},
  };
  for (bool is64 : {false, true}) {
    for (const TSizeCase& c : cases) {
      SCOPED_TRACE(std::string(is64 ? "64-bit size " : "32-bit size ") + std::to_string(c.Size));
      TMachineFixture f(is64, 1024);
      TEmuHeap* heap = EmuCreateHeap(f.Process, 0, 0, 0);
      ASSERT_NE(heap, nullptr);
      const std::uint64_t p = EmuAllocateHeap(f.Process, heap, c.Size, 0);
      ASSERT_NE(p, 0u);
      const std::uint32_t expected = is64 ? c.Block64 : c.Block32;
      TEmuHeapBlock* b = EmuFindHeapBlock(heap, p);
      if (expected == 0) {
        EXPECT_EQ(b, nullptr);
        TEmuLargeBlock* lb = EmuFindLargeHeapBlock(heap, p);
        ASSERT_NE(lb, nullptr);
        EXPECT_EQ(lb->Address % 0x10000, 0u);
        EXPECT_EQ(lb->UserSize, c.Size);
        EXPECT_EQ(EmuFindRegion(f.Process, lb->Address)->Purpose, 6u);
        const unsigned at = is64 ? 8 : 0;
        EXPECT_EQ(f.PeekLe(lb->Address + at, 2),
                  (lb->Committed - c.Size - heap->Granularity) & 0xFFFF);
        EXPECT_EQ(f.PeekLe(lb->Address + at + 4, 4), 0x9FFu);
      } else {
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->Size, expected);
        EXPECT_EQ(b->UserSize, c.Size);
        const unsigned at = is64 ? 8 : 0;
        if (is64) {
          EXPECT_EQ(f.PeekLe(b->Address, 8), 0u);
        }
        EXPECT_EQ(f.PeekLe(b->Address + at, 2), expected / heap->Granularity);
        EXPECT_EQ(f.PeekLe(b->Address + at + 2, 2), 0u);
        EXPECT_EQ(f.PeekLe(b->Address + at + 4, 1), 0xFFu);
        EXPECT_EQ(f.PeekLe(b->Address + at + 5, 1), 1u);
        EXPECT_EQ(f.PeekLe(b->Address + at + 6, 1),
                  (expected - c.Size - heap->Granularity) & 0xFF);
        EXPECT_EQ(f.PeekLe(b->Address + at + 7, 1), b->Segment->Index);
      }
      EXPECT_EQ(CheckHeapRecords(heap), "");
    }
  }
}

TEST(HeapAllocate, FixedHeapRefusesLargeBlocksAndGrowth) {
  TMachineFixture f;
  TEmuHeap* heap = EmuCreateHeap(f.Process, 0x10000, 0, 0);
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(EmuAllocateHeap(f.Process, heap, 0x100000, 0), 0u);
  // Fills its one segment, then refuses.
  std::uint32_t n = 0;
  while (EmuAllocateHeap(f.Process, heap, 0x1000, 0)) ++n;
  EXPECT_EQ(n, 11u);  // 48 KB after the header holds 11 blocks of 4 KB + 8
  EXPECT_EQ(heap->SegmentCount, 1u);
  EXPECT_EQ(CheckHeapRecords(heap), "");
}

TEST(HeapAllocate, BestFitTakesTheSmallestFreeBlock) {
  TMachineFixture f(false);
  TEmuHeap* heap = EmuCreateHeap(f.Process, 0, 0, 0);
  std::vector<std::uint64_t> p;
  for (std::uint64_t size : {64, 8, 32, 8, 24, 8, 32, 8})
    p.push_back(EmuAllocateHeap(f.Process, heap, size, 0));
  // Free blocks of 72, 40, 32 and 40 bytes, separated by used ones.
  ASSERT_TRUE(EmuFreeHeap(f.Process, heap, p[0]));
  ASSERT_TRUE(EmuFreeHeap(f.Process, heap, p[2]));
  ASSERT_TRUE(EmuFreeHeap(f.Process, heap, p[4]));
  ASSERT_TRUE(EmuFreeHeap(f.Process, heap, p[6]));
  EXPECT_EQ(EmuAllocateHeap(f.Process, heap, 20, 0), p[4]);  // the 32-byte block, whole
  EXPECT_EQ(EmuAllocateHeap(f.Process, heap, 30, 0), p[2]);  // first of the two 40s
  EXPECT_EQ(EmuAllocateHeap(f.Process, heap, 1, 0), p[6]);   // the other 40, split
  EXPECT_EQ(CheckHeapRecords(heap), "");
}

TEST(HeapFree, NeighboursMerge) {
  TMachineFixture f(false);
  TEmuHeap* heap = EmuCreateHeap(f.Process, 0, 0, 0);
  const std::uint64_t a = EmuAllocateHeap(f.Process, heap, 16, 0);
  const std::uint64_t b = EmuAllocateHeap(f.Process, heap, 16, 0);
  const std::uint64_t c = EmuAllocateHeap(f.Process, heap, 16, 0);
  const std::uint64_t d = EmuAllocateHeap(f.Process, heap, 16, 0);
  ASSERT_TRUE(EmuFreeHeap(f.Process, heap, b));
  ASSERT_TRUE(EmuFreeHeap(f.Process, heap, a));
  TEmuHeapBlock* merged = heap->Segments[0].FirstBlock;
  EXPECT_EQ(merged->Flags, EMU_BLOCK_FREE);
  EXPECT_EQ(merged->Size, 48u);
  EXPECT_EQ(merged->NextBlock->UserAddress, c);
  // Freeing c joins both neighbours: the free run before and the rest after d.
  ASSERT_TRUE(EmuFreeHeap(f.Process, heap, d));
  ASSERT_TRUE(EmuFreeHeap(f.Process, heap, c));
  EXPECT_EQ(heap->Segments[0].FirstBlock, heap->Segments[0].LastBlock);
  EXPECT_EQ(heap->FreeFirst, heap->FreeLast);
  EXPECT_EQ(CheckHeapRecords(heap), "");
}

TEST(HeapFree, DoubleForeignAndInteriorFreesAreRefused) {
  TMachineFixture f;
  TEmuHeap* heap = EmuCreateHeap(f.Process, 0, 0, 0);
  TEmuHeap* other = EmuCreateHeap(f.Process, 0, 0, 0);
  const std::uint64_t a = EmuAllocateHeap(f.Process, heap, 40, 0);
  const std::uint64_t big = EmuAllocateHeap(f.Process, heap, 0x200000, 0);
  const std::uint64_t o = EmuAllocateHeap(f.Process, other, 40, 0);
  ASSERT_NE(big, 0u);
  EXPECT_FALSE(EmuFreeHeap(f.Process, heap, a + 8));   // inside a block
  EXPECT_FALSE(EmuFreeHeap(f.Process, heap, a - 16));  // the block header
  EXPECT_FALSE(EmuFreeHeap(f.Process, heap, o));       // another heap's block
  EXPECT_FALSE(EmuFreeHeap(f.Process, heap, 0));
  EXPECT_FALSE(EmuFreeHeap(f.Process, heap, big + 16));
  EXPECT_TRUE(EmuFreeHeap(f.Process, heap, a));
  EXPECT_FALSE(EmuFreeHeap(f.Process, heap, a));  // double free
  EXPECT_TRUE(EmuFreeHeap(f.Process, heap, big));
  EXPECT_FALSE(EmuFreeHeap(f.Process, heap, big));
  EXPECT_EQ(EmuFindRegion(f.Process, big), nullptr);
  EXPECT_TRUE(EmuFreeHeap(f.Process, other, o));
  EXPECT_EQ(CheckHeapRecords(heap), "");
  EXPECT_EQ(CheckHeapRecords(other), "");
}

TEST(HeapFree, EmptyBlockEndingAFullSegment) {
  // A block of no bytes at the very end of a full segment has its user
  // address at the segment's end; it is still found and freed.
  TMachineFixture f(false);
  TEmuHeap* heap = EmuCreateHeap(f.Process, 0x10000, 0, 0);
  const std::uint64_t big = EmuAllocateHeap(f.Process, heap, 0xC000 - 16, 0);
  ASSERT_NE(big, 0u);
  const std::uint64_t empty = EmuAllocateHeap(f.Process, heap, 0, 0);
  ASSERT_NE(empty, 0u);
  EXPECT_EQ(empty, heap->Segments[0].End);
  EXPECT_EQ(EmuAllocateHeap(f.Process, heap, 0, 0), 0u);  // full
  // The address also starts the next region: a large block of another heap
  // could not be confused with it, and a second heap's segment is not asked.
  EXPECT_EQ(EmuReAllocateHeap(f.Process, heap, empty, 0, 0, nullptr), empty);
  EXPECT_TRUE(EmuFreeHeap(f.Process, heap, empty));
  EXPECT_FALSE(EmuFreeHeap(f.Process, heap, empty));
  EXPECT_TRUE(EmuFreeHeap(f.Process, heap, big));
  EXPECT_EQ(CheckHeapRecords(heap), "");
}

TEST(HeapFree, GuestWritesOverHeadersChangeNothingTheHostUses) {
  TMachineFixture f(false);
  TEmuHeap* heap = EmuCreateHeap(f.Process, 0, 0, 0);
  std::vector<std::uint64_t> p;
  for (int i = 0; i < 20; ++i) p.push_back(EmuAllocateHeap(f.Process, heap, 24, 0));
  // The guest scribbles over the heap header and every block header with
  // values that would point anywhere if they were followed.
  f.Poke(heap->Handle, Bytes(0x4000, 0xFF));
  for (std::uint64_t a : p) f.Poke(a - 8, {0xFF, 0xFF, 0x41, 0x41, 0x00, 0x00, 0xFF, 0xEE});
  for (std::size_t i = 0; i < p.size(); i += 2) ASSERT_TRUE(EmuFreeHeap(f.Process, heap, p[i]));
  // Freed-block reuse comes from the host records only.
  for (std::size_t i = 0; i < p.size(); i += 2)
    EXPECT_EQ(EmuAllocateHeap(f.Process, heap, 24, 0), p[i]);
  for (std::uint64_t a : p) EXPECT_TRUE(EmuFreeHeap(f.Process, heap, a));
  EXPECT_EQ(CheckHeapRecords(heap), "");
  EXPECT_EQ(heap->FreeFirst, heap->FreeLast);
}

TEST(HeapGrowth, SegmentsGrowThenNewSegmentsUpToEight) {
  TMachineFixture f(true, 2048);
  TEmuHeap* heap = EmuCreateHeap(f.Process, 0, 0, 0);
  ASSERT_NE(heap, nullptr);
  // Commits grow inside segment 0 first.
  const std::uint64_t a = EmuAllocateHeap(f.Process, heap, 0x8000, 0);
  EXPECT_EQ(heap->SegmentCount, 1u);
  EXPECT_GE(heap->Segments[0].Committed, 0x4000u + 0x8010u);
  EXPECT_LT(a, heap->Segments[0].End);
  std::uint32_t blocks = 1;
  while (EmuAllocateHeap(f.Process, heap, 0xF0000, 0)) ++blocks;
  EXPECT_EQ(heap->SegmentCount, 8u);
  EXPECT_EQ(heap->Segments[7].Reserved, 0x100000u << 7);
  EXPECT_EQ(heap->Segments[7].HeaderSize, 0u);
  EXPECT_GT(blocks, 200u);
  EXPECT_EQ(CheckHeapRecords(heap), "");
}

TEST(HeapReAllocate, InPlaceAndMoved) {
  TMachineFixture f(false);
  TEmuHeap* heap = EmuCreateHeap(f.Process, 0, 0, 0);
  const std::uint64_t a = EmuAllocateHeap(f.Process, heap, 100, 0);
  f.Poke(a, Bytes(100, 0x11));
  std::uint32_t old = 0;
  // Growing into the free space after it, with zeroing of the new bytes.
  f.Poke(a + 100, Bytes(100, 0x99));
  EXPECT_EQ(EmuReAllocateHeap(f.Process, heap, a, 200, EMU_HEAP_ZERO_MEMORY, &old), a);
  EXPECT_EQ(f.Peek(a + 98, 4), (Bytes{0x11, 0x11, 0, 0}));
  EXPECT_EQ(EmuFindHeapBlock(heap, a)->UserSize, 200u);
  EXPECT_EQ(f.PeekLe(a - 8, 2), 208u / 8);
  // Shrinking gives the tail back.
  EXPECT_EQ(EmuReAllocateHeap(f.Process, heap, a, 10, 0, &old), a);
  EXPECT_EQ(EmuFindHeapBlock(heap, a)->Size, 24u);
  // Blocked by a used neighbour: in place only refuses; otherwise a new
  // block, the old size reported, the old block still in use.
  const std::uint64_t b = EmuAllocateHeap(f.Process, heap, 8, 0);
  EXPECT_EQ(b, a + 24);
  EXPECT_EQ(EmuReAllocateHeap(f.Process, heap, a, 64, EMU_HEAP_REALLOC_IN_PLACE_ONLY, &old), 0u);
  const std::uint64_t moved = EmuReAllocateHeap(f.Process, heap, a, 64, EMU_HEAP_ZERO_MEMORY, &old);
  EXPECT_NE(moved, 0u);
  EXPECT_NE(moved, a);
  EXPECT_EQ(old, 10u);
  EXPECT_NE(EmuFindHeapBlock(heap, a), nullptr);
  EXPECT_EQ(f.Peek(moved + 10, 54), Bytes(54, 0));
  // Unknown addresses.
  EXPECT_EQ(EmuReAllocateHeap(f.Process, heap, a + 4, 64, 0, &old), 0u);
  EXPECT_EQ(EmuReAllocateHeap(f.Process, heap, 0x12340000, 64, 0, &old), 0u);
  EXPECT_EQ(CheckHeapRecords(heap), "");
}

TEST(HeapReAllocate, LargeBlocksResizeInTheirRegion) {
  TMachineFixture f(false, 1024);
  TEmuHeap* heap = EmuCreateHeap(f.Process, 0, 0, 0);
  const std::uint64_t a = EmuAllocateHeap(f.Process, heap, 0x80000, 0);
  TEmuLargeBlock* lb = EmuFindLargeHeapBlock(heap, a);
  ASSERT_NE(lb, nullptr);
  EXPECT_EQ(lb->Reserved, 0x90000u);
  EXPECT_EQ(lb->Committed, 0x81000u);
  f.Poke(a + 0x7FFFF, {0x77});
  f.Poke(a + 0x80000, Bytes(0x10, 0x66));  // beyond the user size, same page
  std::uint32_t old = 0;
  EXPECT_EQ(EmuReAllocateHeap(f.Process, heap, a, 0x8F000, EMU_HEAP_ZERO_MEMORY, &old), a);
  EXPECT_EQ(lb->Committed, 0x90000u);
  EXPECT_EQ(f.Peek(a + 0x7FFFF, 2), (Bytes{0x77, 0}));
  EXPECT_EQ(EmuReAllocateHeap(f.Process, heap, a, 0x81000, 0, &old), a);
  EXPECT_EQ(lb->Committed, 0x82000u);
  EXPECT_EQ(EmuGetPageFlags(&f.Process->PageTable, lb->Address + 0x82000), 0u);
  // Beyond the reservation: moved (or refused in place).
  EXPECT_EQ(EmuReAllocateHeap(f.Process, heap, a, 0xA0000, EMU_HEAP_REALLOC_IN_PLACE_ONLY, &old), 0u);
  const std::uint64_t moved = EmuReAllocateHeap(f.Process, heap, a, 0xA0000, 0, &old);
  EXPECT_NE(moved, 0u);
  EXPECT_EQ(old, 0x81000u);
  EXPECT_TRUE(EmuFreeHeap(f.Process, heap, a));
  EXPECT_TRUE(EmuFreeHeap(f.Process, heap, moved));
  EXPECT_EQ(heap->LargeFirst, nullptr);
}

TEST(HeapRecords, MachineWideLimit) {
  TMachineFixture f(false, 6144);
  f.Machine->HeapBlockRecords = EMU_MAX_HEAP_BLOCK_RECORDS - 3;
  TEmuHeap* heap = EmuCreateHeap(f.Process, 0, 0, 0);  // one record: its free block
  ASSERT_NE(heap, nullptr);
  EXPECT_NE(EmuAllocateHeap(f.Process, heap, 8, 0), 0u);
  EXPECT_NE(EmuAllocateHeap(f.Process, heap, 8, 0), 0u);
  EXPECT_EQ(EmuAllocateHeap(f.Process, heap, 8, 0), 0u);  // no record left for a split
  EXPECT_EQ(CheckHeapRecords(heap), "");
  EmuDestroyProcessHeaps(f.Process);
  EXPECT_EQ(f.Machine->HeapBlockRecords, EMU_MAX_HEAP_BLOCK_RECORDS - 3);
  f.Machine->HeapBlockRecords = 0;
}

TEST(HeapRecords, SearchesAreChargedByTheRecordsTheyVisit) {
  TMachineFixture f(false, 1024);
  TEmuHeap* heap = EmuCreateHeap(f.Process, 0, 0, 0);
  std::vector<std::uint64_t> p;
  for (int i = 0; i < 2000; ++i) p.push_back(EmuAllocateHeap(f.Process, heap, 8, 0));
  for (int i = 0; i < 2000; i += 2) ASSERT_TRUE(EmuFreeHeap(f.Process, heap, p[i]));
  // 1,000 free blocks of 16 bytes and the rest of the segment.
  f.Machine->RunCount = 0;
  ASSERT_NE(EmuAllocateHeap(f.Process, heap, 64, 0), 0u);
  EXPECT_GE(f.Machine->RunCount, 1000u / EMU_HEAP_VISITS_PER_CLOCK);
  // A free finds its block through the index, without a search.
  f.Machine->RunCount = 0;
  ASSERT_TRUE(EmuFreeHeap(f.Process, heap, p[1999]));
  EXPECT_EQ(f.Machine->RunCount, 0u);
  EXPECT_EQ(CheckHeapRecords(heap), "");
}

TEST(HeapRecords, EveryUsedBlockIsFoundThroughChurn) {
  // Allocations and frees in a scrambled order: the address index must find
  // each used block and nothing else at every point.
  TMachineFixture f(true, 2048);
  TEmuHeap* heap = EmuCreateHeap(f.Process, 0, 0, 0);
  std::vector<std::uint64_t> live;
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  for (int round = 0; round < 6000; ++round) {
    if (live.empty() || next() % 3 != 0) {
      const std::uint64_t a = EmuAllocateHeap(f.Process, heap, next() % 200, 0);
      ASSERT_NE(a, 0u);
      live.push_back(a);
    } else {
      const std::size_t k = next() % live.size();
      ASSERT_TRUE(EmuFreeHeap(f.Process, heap, live[k]));
      EXPECT_EQ(EmuFindHeapBlock(heap, live[k]), nullptr);
      live[k] = live.back();
      live.pop_back();
    }
    if (round % 500 == 0) {
      ASSERT_EQ(CheckHeapRecords(heap), "") << round;
    }
  }
  for (std::uint64_t a : live) ASSERT_NE(EmuFindHeapBlock(heap, a), nullptr);
  EXPECT_EQ(heap->UsedIndexCount, live.size());
  EXPECT_EQ(CheckHeapRecords(heap), "");
}

TEST(HeapRegions, GuestCannotReleaseThemFromUnderTheHeap) {
  // A guest that releases a segment's region and then makes the heap grow:
  // were the release taken, the next segment would be placed over the
  // released range, two segments of one heap would overlap and two used
  // blocks would share a user address.
  TMachineFixture f(true, 2048);
  TEmuHeap* heap = EmuCreateHeap(f.Process, 0, 0, 0);
  ASSERT_NE(heap, nullptr);
  auto release = [&f](std::uint64_t start) {
    return EmuFreeVirtualMemory(f.Process, start, 0, EMU_MEM_RELEASE);
  };
  // Each of these blocks fills most of a segment: the first does not fit
  // segment 0 and makes segment 1, the second grows segment 1 to its end,
  // the third makes segment 2.
  const std::uint64_t block = 0xFD000;
  EXPECT_EQ(release(heap->Segments[0].Start), STATUS_UNABLE_TO_FREE_VM);
  ASSERT_NE(EmuAllocateHeap(f.Process, heap, block, 0), 0u);
  ASSERT_NE(EmuAllocateHeap(f.Process, heap, block, 0), 0u);
  ASSERT_EQ(heap->SegmentCount, 2u);
  EXPECT_EQ(release(heap->Segments[1].Start), STATUS_UNABLE_TO_FREE_VM);
  ASSERT_NE(EmuAllocateHeap(f.Process, heap, block, 0), 0u);
  EXPECT_EQ(CheckHeapRecords(heap), "");
  ASSERT_EQ(heap->SegmentCount, 3u);
  for (std::uint32_t i = 0; i < heap->SegmentCount; ++i) {
    const TEmuHeapSegment& s = heap->Segments[i];
    const TEmuRegion* r = EmuFindRegion(f.Process, s.Start);
    ASSERT_NE(r, nullptr) << i;
    EXPECT_EQ(r->Start, s.Start);
    EXPECT_EQ(r->End, s.End);
  }
  // A large block's region stays the heap's too, and the heap still frees it.
  const std::uint64_t large = EmuAllocateHeap(f.Process, heap, 0x100000, 0);
  ASSERT_NE(large, 0u);
  const std::uint64_t base = large - heap->Granularity;
  EXPECT_EQ(EmuFreeVirtualMemory(f.Process, base, 0, EMU_MEM_RELEASE), STATUS_UNABLE_TO_FREE_VM);
  ASSERT_NE(EmuFindRegion(f.Process, base), nullptr);
  EXPECT_TRUE(EmuFreeHeap(f.Process, heap, large));
  EXPECT_EQ(EmuFindRegion(f.Process, base), nullptr);
  // Decommitting keeps the region, so the heap's records stay true.
  EXPECT_EQ(EmuFreeVirtualMemory(f.Process, heap->Segments[1].Start, 0, EMU_MEM_DECOMMIT), 0);
  EXPECT_EQ(CheckHeapRecords(heap), "");
  // The heap itself gives every region back.
  EmuDestroyProcessHeaps(f.Process);
  EXPECT_EQ(f.Process->Regions.Count, 0u);
}

TEST(HeapDestroy, GivesBackRegionsAndRecords) {
  TMachineFixture f;
  TEmuHeap* heap = EmuCreateHeap(f.Process, 0, 0, 0);
  EmuAllocateHeap(f.Process, heap, 0x200000, 0);
  EmuAllocateHeap(f.Process, heap, 0x20, 0);
  EmuDestroyProcessHeaps(f.Process);
  EXPECT_EQ(f.Process->Regions.Count, 0u);
  EXPECT_EQ(f.Machine->HeapBlockRecords, 0u);
  EXPECT_EQ(f.Process->DefaultHeap, nullptr);
  EXPECT_EQ(f.Machine->FramePool.InUse, 0u);
}

}  // namespace
