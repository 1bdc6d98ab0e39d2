// The heap, Global/Local and pointer-probe handlers called through their
// real stubs, in 32-bit and 64-bit guests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/handlers/handlers_heap.h"
#include "api/tests/api_call_fixture.h"
#include "platform/win_constants.h"
#include "machine/memory/heap.h"
#include "machine/memory/page_table.h"

namespace {


std::vector<std::uint8_t> HeapPattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t((i * 151 + seed) >> 2);
  return v;
}

TEST(HeapHandlers, CreateAllocateSizeFreeDestroy) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TApiCallResult r = f.Call("kernel32!HeapCreate", {0, 0x10000, 0});
    ASSERT_TRUE(r.Returned);
    const std::uint64_t heap = r.Rax;
    ASSERT_NE(heap, 0u);
    EXPECT_EQ(f.Process->HeapCount, 2u);
    // HeapAlloc and RtlAllocateHeap are one handler.
    const std::uint64_t a = f.Call("kernel32!HeapAlloc", {heap, 8, 100}).Rax;
    const std::uint64_t b = f.Call("ntdll!RtlAllocateHeap", {heap, 0, 5000}).Rax;
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(f.Peek(a, 100), std::vector<std::uint8_t>(100, 0)) << "HEAP_ZERO_MEMORY";
    EXPECT_EQ(f.Call("kernel32!HeapSize", {heap, 0, a}).Rax, 100u);
    EXPECT_EQ(f.Call("ntdll!RtlSizeHeap", {heap, 0, b}).Rax, 5000u);
    // Not blocks: 8 bytes into one, a block of another heap, an unknown heap.
    const std::uint64_t other = f.Call("kernel32!HeapAlloc", {f.Process->DefaultHeap->Handle, 0, 16}).Rax;
    struct Case {
      const char* Name;
      std::uint64_t Heap, Address;
    } misses[] = {
        {"inside a block", heap, a + 8},
        {"another heap's block", heap, other},
        {"unknown heap", 0x1234, a},
        {"heap 0", 0, a},
    };
    for (const Case& c : misses) {
      SCOPED_TRACE(c.Name);
      EXPECT_EQ(f.Call("kernel32!HeapSize", {c.Heap, 0, c.Address}).Rax,
                is64 ? ~0ULL : 0xFFFFFFFFu)
          << "(SIZE_T)-1 in the guest's width";
      r = f.Call("kernel32!HeapFree", {c.Heap, 0, c.Address});
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
      EXPECT_EQ(r.LastStatus, std::uint32_t(STATUS_INVALID_PARAMETER));
    }
    r = f.Call("kernel32!HeapFree", {heap, 0, a});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(r.LastError, TApiCallFixture::kErrorBefore) << "success leaves the last error";
    EXPECT_EQ(f.Call("kernel32!HeapFree", {heap, 0, a}).Rax, 0u) << "a second free";
    // An unknown heap allocates nothing.
    EXPECT_EQ(f.Call("kernel32!HeapAlloc", {0x1234, 0, 16}).Rax, 0u);
    // Destroy: the heap and its regions go; its handle is unknown after.
    r = f.Call("kernel32!HeapDestroy", {heap});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(f.Process->HeapCount, 1u);
    EXPECT_EQ(EmuFindRegion(f.Process, b), nullptr);
    r = f.Call("kernel32!HeapDestroy", {heap});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    r = f.Call("kernel32!HeapDestroy", {0});
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    // The ntdll form answers 0 when destroyed, the handle when not.
    const std::uint64_t h2 = f.Call("ntdll!RtlCreateHeap", {2, 0, 0x100000, 0x1000, 0, 0}).Rax;
    ASSERT_NE(h2, 0u);
    EXPECT_EQ(f.Call("ntdll!RtlDestroyHeap", {0}).Rax, 0u);
    EXPECT_EQ(f.Call("ntdll!RtlDestroyHeap", {0x5678}).Rax, 0x5678u);
    EXPECT_EQ(f.Call("ntdll!RtlDestroyHeap", {h2}).Rax, 0u);
  }
}

// Destroying a heap moves the last heap into its slot; every heap stays
// reachable by its handle.
TEST(HeapHandlers, DestroyKeepsTheOtherHeapsFindable) {
  TApiCallFixture f(false);
  std::vector<std::uint64_t> heaps;
  for (int i = 0; i < 5; ++i) heaps.push_back(f.Call("kernel32!HeapCreate", {0, 0x1000, 0}).Rax);
  std::vector<std::uint64_t> blocks;
  for (std::uint64_t h : heaps) blocks.push_back(f.Call("kernel32!HeapAlloc", {h, 0, 32}).Rax);
  ASSERT_EQ(f.Call("kernel32!HeapDestroy", {heaps[1]}).Rax, 1u);
  for (std::size_t i = 0; i < heaps.size(); ++i) {
    if (i == 1) continue;
    SCOPED_TRACE(i);
    EXPECT_EQ(f.Call("kernel32!HeapSize", {heaps[i], 0, blocks[i]}).Rax, 32u);
  }
  for (std::uint32_t i = 0; i < f.Process->HeapCount; ++i) EXPECT_EQ(f.Process->Heaps[i]->Index, i);
  // Sixteen heaps at most: the seventeenth is refused, a destroy frees a slot.
  while (f.Process->HeapCount < EMU_MAX_HEAPS) ASSERT_NE(f.Call("kernel32!HeapCreate", {0, 0x1000, 0}).Rax, 0u);
  EXPECT_EQ(f.Call("kernel32!HeapCreate", {0, 0x1000, 0}).Rax, 0u);
  ASSERT_EQ(f.Call("kernel32!HeapDestroy", {heaps[4]}).Rax, 1u);
  EXPECT_NE(f.Call("kernel32!HeapCreate", {0, 0x1000, 0}).Rax, 0u);
}

// The default heap is what the machine hands blocks out of and what the
// process block names: no guest call destroys it.
TEST(HeapHandlers, TheDefaultHeapCannotBeDestroyed) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuHeap* heap = f.Process->DefaultHeap;
    const std::uint64_t handle = heap->Handle;
    TApiCallResult r = f.Call("kernel32!HeapDestroy", {handle});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    EXPECT_EQ(f.Call("ntdll!RtlDestroyHeap", {handle}).Rax, handle);
    EXPECT_EQ(f.Process->DefaultHeap, heap);
    const std::uint64_t block = f.Call("kernel32!GlobalAlloc", {0, 64}).Rax;
    EXPECT_NE(block, 0u);
    EXPECT_EQ(f.Call("kernel32!LocalSize", {block}).Rax, 64u);
  }
}

TEST(HeapHandlers, GlobalAndLocalWorkOnTheDefaultHeap) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    // Dirty a block first so that zeroing shows.
    const std::uint64_t dirty = f.Call("kernel32!LocalAlloc", {0, 16}).Rax;
    f.Poke(dirty, std::vector<std::uint8_t>(16, 0xEE));
    ASSERT_EQ(f.Call("kernel32!LocalFree", {dirty}).Rax, 0u);
    const std::uint64_t h = f.Call("kernel32!GlobalAlloc", {0x42, 16}).Rax;
    ASSERT_NE(h, 0u);
    EXPECT_EQ(f.Peek(h, 16), std::vector<std::uint8_t>(16, 0));
    EXPECT_NE(EmuFindHeapBlock(f.Process->DefaultHeap, h), nullptr);
    EXPECT_EQ(f.Call("kernel32!GlobalLock", {h}).Rax, h);
    EXPECT_EQ(f.Call("kernel32!GlobalSize", {h}).Rax, 16u);
    EXPECT_EQ(f.Call("kernel32!GlobalReAlloc", {h, 100, 0x80}).Rax, h);
    EXPECT_EQ(f.Call("kernel32!GlobalSize", {h}).Rax, 16u) << "GMEM_MODIFY changes nothing";
    const std::uint64_t grown = f.Call("kernel32!LocalReAlloc", {h, 5000, 0}).Rax;
    ASSERT_NE(grown, 0u);
    EXPECT_EQ(f.Call("kernel32!GlobalSize", {grown}).Rax, 5000u);
    EXPECT_EQ(f.Call("kernel32!GlobalSize", {grown + 4}).Rax, 0xFFFFFFFFu);
    TApiCallResult r = f.Call("kernel32!GlobalFree", {grown + 4});
    EXPECT_EQ(r.Rax, grown + 4);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    EXPECT_EQ(f.Call("kernel32!GlobalFree", {grown}).Rax, 0u);
  }
}

// Growing a 300,000-byte block that must move: five calls of the stub
// (65,536 bytes each, the last 37,856), the contents kept, the old block
// freed after the last piece.
TEST(HeapHandlers, AMovingReallocationGoesInPieces) {
  for (bool is64 : {false, true}) {
    for (const char* name : {"kernel32!HeapReAlloc", "ntdll!RtlReAllocateHeap"}) {
      SCOPED_TRACE(name + CallMode(is64));
      TApiCallFixture f(is64);
      const std::uint64_t heap = f.Call("kernel32!HeapCreate", {0, 0x10000, 0}).Rax;
      const std::uint64_t old = f.Call("kernel32!HeapAlloc", {heap, 0, 300000}).Rax;
      ASSERT_NE(old, 0u);
      f.Poke(old, HeapPattern(300000, 5));
      // Something right behind the block, so it cannot grow where it is.
      f.Call("kernel32!HeapAlloc", {heap, 0, 300000});
      TApiCallResult r = f.Call(name, {heap, 0, old, 700000});
      ASSERT_TRUE(r.Returned);
      const std::uint64_t moved = r.Rax;
      ASSERT_NE(moved, 0u);
      ASSERT_NE(moved, old);
      EXPECT_EQ(r.Traps, 5u);
      EXPECT_EQ(f.Peek(moved, 300000), HeapPattern(300000, 5));
      EXPECT_EQ(f.Call("kernel32!HeapSize", {heap, 0, moved}).Rax, 700000u);
      EXPECT_EQ(f.Call("kernel32!HeapSize", {heap, 0, old}).Rax, is64 ? ~0ULL : 0xFFFFFFFFu)
          << "old block freed";
      EXPECT_EQ(f.Thread->PendingCopy.Remaining, 0u);
    }
  }
}

// A heap destroyed by another thread between the pieces of a move: the
// move ends without touching the gone heap's records.
TEST(HeapHandlers, AHeapDestroyedDuringAMove) {
  TApiCallFixture f(true);
  TEmuThread* second = f.NewThread(f.Process);
  const std::uint64_t heap = f.Call("kernel32!HeapCreate", {0, 0x10000, 0}).Rax;
  const std::uint64_t old = f.Call("kernel32!HeapAlloc", {heap, 0, 300000}).Rax;
  f.Call("kernel32!HeapAlloc", {heap, 0, 300000});
  // Two pieces of the move, then the thread stops.
  TApiCallResult r = f.Call("kernel32!HeapReAlloc", {heap, 0, old, 700000}, nullptr, 5);
  ASSERT_FALSE(r.Returned);
  ASSERT_NE(f.Thread->PendingCopy.Remaining, 0u);
  ASSERT_EQ(f.Call("kernel32!HeapDestroy", {heap}, second).Rax, 1u);
  r = f.Resume(r);
  // The remaining pieces copy guest memory that is gone: the guest sees the
  // fault; nothing on the host side is touched.
  EXPECT_FALSE(r.Returned);
  EXPECT_EQ(r.Stop, CPU_FAULT_PF);
  EXPECT_EQ(f.Thread->PendingCopy.Remaining, 0u);
  EXPECT_EQ(f.Process->HeapCount, 1u);
}

TEST(HeapHandlers, PointerProbes) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t rw = f.Allocate(0x2000);
    const std::uint64_t ro = f.Allocate(0x1000, 0x02);
    const std::uint64_t reserved = f.Call("kernel32!VirtualAlloc", {0, 0x10000, 0x2000, 4}).Rax;
    const std::uint64_t guard = f.Allocate(0x1000, 0x104);
    struct Case {
      const char* Export;
      std::uint64_t Address, Size;
      std::uint64_t Expected;
    } cases[] = {
        {"kernel32!IsBadReadPtr", 0, 0, 0},
        {"kernel32!IsBadReadPtr", 0, 1, 1},
        {"kernel32!IsBadReadPtr", rw, 0x2000, 0},
        {"kernel32!IsBadReadPtr", rw + 0x1FFF, 2, 1},
        {"kernel32!IsBadReadPtr", reserved, 1, 1},
        {"kernel32!IsBadReadPtr", rw, 0x80000000, 1},  // negative as 32 bits
        {"kernel32!IsBadHugeReadPtr", ro, 0x1000, 0},
        {"kernel32!IsBadWritePtr", ro, 1, 1},
        {"kernel32!IsBadWritePtr", rw, 0x2000, 0},
        {"kernel32!IsBadHugeWritePtr", rw + 0x1000, 0x1001, 1},
        {"kernel32!IsBadReadPtr", guard, 1, 0},  // judged by its entry alone
        {"kernel32!IsBadCodePtr", rw, 0, 0},
        {"kernel32!IsBadCodePtr", reserved, 0, 1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Export) + " " + std::to_string(c.Address) + "+" +
                   std::to_string(c.Size));
      std::vector<std::uint64_t> args = {c.Address};
      if (std::string(c.Export) != "kernel32!IsBadCodePtr") args.push_back(c.Size);
      TApiCallResult r = f.Call(c.Export, args);
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Expected);
    }
    // Strings: up to the terminator or the maximum.
    f.Poke(rw + 0x2000 - 6, {'a', 'b', 'c', 0, 'x', 'y'});
    f.Poke(rw, {'h', 0, 'i', 0, 0, 0});
    struct StringCase {
      const char* Export;
      std::uint64_t Address, Maximum;
      std::uint64_t Expected;
    } strings[] = {
        {"kernel32!IsBadStringPtrA", rw + 0x2000 - 6, 100, 0},
        {"kernel32!IsBadStringPtrA", rw + 0x2000 - 2, 100, 1},  // runs off the end
        {"kernel32!IsBadStringPtrA", rw + 0x2000 - 2, 2, 0},    // the maximum stops first
        {"kernel32!IsBadStringPtrA", 0, 0, 0},
        {"kernel32!IsBadStringPtrA", 0, 1, 1},
        {"kernel32!IsBadStringPtrW", rw, 100, 0},
        {"kernel32!IsBadStringPtrW", reserved, 1, 1},
    };
    for (const StringCase& c : strings) {
      SCOPED_TRACE(std::string(c.Export) + " " + std::to_string(c.Maximum));
      EXPECT_EQ(f.Call(c.Export, {c.Address, c.Maximum}).Rax, c.Expected);
    }
  }
}

}  // namespace
