// The virtual-memory and process-memory handlers called through their real
// stubs: reserve, commit, free, protect, query, lock, copies between
// processes, fill and zero, in 32-bit and 64-bit guests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "platform/win_constants.h"
#include "machine/objects/handle_table.h"
#include "machine/memory/page_table.h"

namespace {

constexpr std::uint64_t kAv = 0xC0000005;


// ---------------------------------------------------------------------------
TEST(VirtualMemoryHandlers, AllocateQueryProtectFreeRoundTrip) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t out = f.Allocate(0x1000);
    // Reserve 64 KB, commit its second page.
    TApiCallResult r = f.Call("kernel32!VirtualAlloc", {0, 0x10000, 0x2000, 0x04});
    ASSERT_TRUE(r.Returned);
    const std::uint64_t base = r.Rax;
    ASSERT_NE(base, 0u);
    EXPECT_EQ(base & 0xFFFF, 0u);
    EXPECT_EQ(r.StackPointer, r.StackBefore) << "the stub removes its arguments";
    r = f.Call("kernel32!VirtualAlloc", {base + 0x1234, 0x10, 0x1000, 0x04});
    EXPECT_EQ(r.Rax, base + 0x1000);

    struct QueryCase {
      std::uint64_t Address;
      std::uint64_t Base, Size;
      std::uint32_t State, Protect;
    } queries[] = {
        {base, base, 0x1000, 0x2000, 0},
        {base + 0x1FFF, base + 0x1000, 0x1000, 0x1000, 0x04},
        {base + 0x2000, base + 0x2000, 0xE000, 0x2000, 0},
    };
    const unsigned record = is64 ? 48 : 28;
    for (const QueryCase& q : queries) {
      SCOPED_TRACE(q.Address);
      r = f.Call("kernel32!VirtualQuery", {q.Address, out, record});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, record);
      const unsigned w = is64 ? 8 : 4;
      EXPECT_EQ(f.PeekLe(out, w), q.Base);
      EXPECT_EQ(f.PeekLe(out + w, w), base);                          // AllocationBase
      EXPECT_EQ(f.PeekLe(out + 2 * w, 4), 0x04u);                      // AllocationProtect
      const std::uint64_t rest = is64 ? 24 : 12;
      EXPECT_EQ(f.PeekLe(out + rest, w), q.Size);                      // RegionSize
      EXPECT_EQ(f.PeekLe(out + rest + w, 4), q.State);
      EXPECT_EQ(f.PeekLe(out + rest + w + 4, 4), q.Protect);
      EXPECT_EQ(f.PeekLe(out + rest + w + 8, 4), 0x20000u);            // MEM_PRIVATE
    }

    // Protect the committed page read-only: TRUE, the old protection.
    r = f.Call("kernel32!VirtualProtect", {base + 0x1000, 0x1000, 0x02, out});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(f.PeekLe(out, 4), 0x04u);
    EXPECT_EQ(EmuGetPageFlags(&f.Process->PageTable, base + 0x1000) & EMU_PAGE_ACCESS,
              std::uint32_t(EMU_PAGE_READ));
    // Decommit, then release.
    r = f.Call("kernel32!VirtualFree", {base + 0x1000, 0x1000, 0x4000});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(EmuGetPageFlags(&f.Process->PageTable, base + 0x1000) & EMU_PAGE_KIND, 0u);
    r = f.Call("kernel32!VirtualFree", {base, 0, 0x8000});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(EmuFindRegion(f.Process, base), nullptr);
  }
}

// The NT form checks its in/out pointers and the type before anything else.
TEST(VirtualMemoryHandlers, NtAllocateArgumentRules) {
  struct Case {
    const char* Name;
    std::uint64_t ZeroBits;
    std::uint32_t Type;
    std::uint64_t Expected;
  } cases[] = {
      {"commit and reserve", 0, 0x3000, 0},
      {"zero bits 21", 21, 0x3000, 0},
      {"zero bits 22", 22, 0x3000, 0xC00000F1},
      {"reset with commit", 0, 0x81000, 0xC00000F3},
      {"no commit, reserve or reset", 0, 0x100000, 0xC00000F3},
      {"unknown bit", 0, 0x3001, 0xC00000F3},
      {"top-down reserve", 0, 0x102000, 0},
  };
  for (bool is64 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name + CallMode(is64));
      TApiCallFixture f(is64);
      const std::uint64_t cells = f.Allocate(0x1000);
      f.PokeLe(cells, 0, 8);
      f.PokeLe(cells + 8, 0x3000, 8);
      TApiCallResult r = f.Call("ntdll!NtAllocateVirtualMemory",
                                {~0ULL, cells, c.ZeroBits, cells + 8, c.Type, 0x04});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Expected);
      if (c.Expected == 0) {
        EXPECT_NE(f.PeekLe(cells, f.PointerSize()), 0u);
        EXPECT_EQ(f.PeekLe(cells + 8, f.PointerSize()), 0x3000u);
      }
      EXPECT_EQ(r.LastError, TApiCallFixture::kErrorBefore) << "NT forms leave the last error";
    }
  }
  // Unreadable base pointer; read-only size cell: STATUS_ACCESS_VIOLATION,
  // nothing reserved.
  for (bool is64 : {false, true}) {
    TApiCallFixture f(is64);
    const std::uint64_t ro = f.Allocate(0x1000, 0x02);
    const std::uint64_t rw = f.Allocate(0x1000);
    const std::uint32_t regions = f.Process->Regions.Count;
    TApiCallResult r = f.Call("ntdll!NtAllocateVirtualMemory", {~0ULL, 0x1000, 0, rw, 0x3000, 4});
    EXPECT_EQ(r.Rax, kAv);
    r = f.Call("ntdll!ZwAllocateVirtualMemory", {~0ULL, rw, 0, ro, 0x3000, 4});
    EXPECT_EQ(r.Rax, kAv);
    EXPECT_EQ(f.Process->Regions.Count, regions);
  }
}

TEST(VirtualMemoryHandlers, Win32AllocateFailuresSetTheLastError) {
  struct Case {
    const char* Name;
    std::uint64_t Address, Size;
    std::uint32_t Type, Protection;
    std::uint32_t Error;
  } cases[] = {
      {"address below 64 KB", 0x8000, 0x1000, 0x3000, 4, 87},
      {"reset with commit", 0, 0x1000, 0x81000, 4, 87},
      {"undecodable protection", 0, 0x1000, 0x3000, 0x03, 87},
      {"shared user page", 0x7FFE0000, 0x1000, 0x3000, 4, 487},
      {"commit outside any reservation", 0x50000000, 0x1000, 0x1000, 4, 487},
  };
  for (bool is64 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name + CallMode(is64));
      TApiCallFixture f(is64);
      TApiCallResult r = f.Call("kernel32!VirtualAlloc", {c.Address, c.Size, c.Type, c.Protection});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, c.Error);
      if (!is64) {
        EXPECT_TRUE(r.Carry) << "a non-zero last error sets the carry flag";
      }
    }
  }
}

TEST(VirtualMemoryHandlers, FreeRules) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t cells = f.Allocate(0x1000);
    auto ntFree = [&](std::uint64_t base, std::uint64_t size, std::uint32_t type) {
      f.PokeLe(cells, base, 8);
      f.PokeLe(cells + 8, size, 8);
      return f.Call("ntdll!NtFreeVirtualMemory", {~0ULL, cells, cells + 8, type});
    };
    const std::uint64_t base = f.Call("kernel32!VirtualAlloc", {0, 0x20000, 0x3000, 4}).Rax;
    ASSERT_NE(base, 0u);
    // Release needs size 0 and a 64 KB boundary.
    EXPECT_EQ(ntFree(base + 0x1000, 0, 0x8000).Rax, std::uint32_t(STATUS_UNABLE_TO_FREE_VM));
    EXPECT_EQ(ntFree(base, 0x1000, 0x8000).Rax, std::uint32_t(STATUS_UNABLE_TO_FREE_VM));
    // Exactly one of decommit and release.
    EXPECT_EQ(ntFree(base, 0, 0xC000).Rax, std::uint32_t(STATUS_INVALID_PARAMETER_4));
    EXPECT_EQ(ntFree(base, 0, 0).Rax, std::uint32_t(STATUS_INVALID_PARAMETER_4));
    // Decommit 10 bytes across a page boundary: both pages, reported back
    // as page base and rounded size.
    EXPECT_EQ(ntFree(base + 0x1FFC, 10, 0x4000).Rax, 0u);
    EXPECT_EQ(f.PeekLe(cells, f.PointerSize()), base + 0x1000);
    EXPECT_EQ(f.PeekLe(cells + 8, f.PointerSize()), 0x2000u);
    EXPECT_EQ(EmuGetPageFlags(&f.Process->PageTable, base + 0x2000) & EMU_PAGE_KIND, 0u);
    EXPECT_NE(EmuGetPageFlags(&f.Process->PageTable, base + 0x3000) & EMU_PAGE_KIND, 0u);
    // Decommit with size 0 where nothing is reserved.
    EXPECT_EQ(ntFree(0x60000000, 0, 0x4000).Rax, std::uint32_t(STATUS_INVALID_PARAMETER_2));
    // The shared user page.
    EXPECT_EQ(ntFree(0x7FFE0000, 0, 0x8000).Rax, std::uint32_t(STATUS_CONFLICTING_ADDRESSES));
    // Release from the region's base with size 0: the whole region.
    EXPECT_EQ(ntFree(base, 0, 0x8000).Rax, 0u);
    EXPECT_EQ(f.PeekLe(cells + 8, f.PointerSize()), 0x20000u);
    EXPECT_EQ(EmuFindRegion(f.Process, base), nullptr);
    // Win32 form: FALSE and the error of the status.
    TApiCallResult r = f.Call("kernel32!VirtualFree", {base, 0, 0x8000});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
  }
}

TEST(VirtualMemoryHandlers, ProtectRules) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t old = f.Allocate(0x1000);
    const std::uint64_t base = f.Call("kernel32!VirtualAlloc", {0, 0x10000, 0x2000, 4}).Rax;
    f.Call("kernel32!VirtualAlloc", {base, 0x2000, 0x1000, 4});
    struct Case {
      const char* Name;
      std::uint64_t Address, Size;
      std::uint32_t Protection;
      std::uint32_t Error;  // 0: success
    } cases[] = {
        {"two committed pages", base, 0x2000, 0x20, 0},
        {"into a reserved page", base + 0x1000, 0x2000, 0x04, 487},
        {"past the reservation", base + 0xF000, 0x2000, 0x04, 487},
        {"undecodable protection", base, 0x1000, 0x05, 87},
        {"size 0 on a page boundary", base, 0, 0x04, 87},
        {"wrapping range", base, ~0ULL - 0x10, 0x04, 87},
        {"shared user page", 0x7FFE0000, 0x1000, 0x04, 487},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      f.PokeLe(old, 0x77777777, 4);
      TApiCallResult r = f.Call("kernel32!VirtualProtect", {c.Address, c.Size, c.Protection, old});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Error == 0 ? 1u : 0u);
      if (c.Error) {
        EXPECT_EQ(r.LastError, c.Error);
        EXPECT_EQ(f.PeekLe(old, 4), 0x77777777u) << "nothing written on failure";
      }
    }
    // No place for the old protection: FALSE with 998 and no change.
    const std::uint32_t before = EmuGetPageFlags(&f.Process->PageTable, base);
    TApiCallResult r = f.Call("kernel32!VirtualProtect", {base, 0x1000, 0x04, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NOACCESS);
    EXPECT_EQ(EmuGetPageFlags(&f.Process->PageTable, base), before);
    // The NT form reports page base and rounded length.
    const std::uint64_t cells = f.Allocate(0x1000);
    f.PokeLe(cells, base + 0x10, 8);
    f.PokeLe(cells + 8, 0x1000, 8);
    r = f.Call("ntdll!NtProtectVirtualMemory", {~0ULL, cells, cells + 8, 0x04, cells + 16});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(f.PeekLe(cells, f.PointerSize()), base);
    EXPECT_EQ(f.PeekLe(cells + 8, f.PointerSize()), 0x2000u);
    EXPECT_EQ(f.PeekLe(cells + 16, 4), 0x20u);
  }
}

TEST(VirtualMemoryHandlers, QueryFreeGapsLimitsAndBuffers) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const unsigned record = is64 ? 48 : 28;
    const unsigned w = f.PointerSize();
    const std::uint64_t out = f.Allocate(0x1000);
    // A free gap between two reservations: the whole gap, the queried page
    // as base.
    const std::uint64_t a = f.Call("kernel32!VirtualAlloc", {0x30000000, 0x10000, 0x2000, 4}).Rax;
    const std::uint64_t b = f.Call("kernel32!VirtualAlloc", {0x30100000, 0x10000, 0x2000, 4}).Rax;
    ASSERT_EQ(a, 0x30000000u);
    ASSERT_EQ(b, 0x30100000u);
    TApiCallResult r = f.Call("kernel32!VirtualQuery", {0x30080123, out, record});
    EXPECT_EQ(r.Rax, record);
    EXPECT_EQ(f.PeekLe(out, w), 0x30080000u);
    EXPECT_EQ(f.PeekLe(out + w, w), 0u);
    EXPECT_EQ(f.PeekLe(out + (is64 ? 24 : 12), w), 0x30100000u - 0x30010000u);
    EXPECT_EQ(f.PeekLe(out + (is64 ? 32 : 16), 4), 0x10000u);  // MEM_FREE
    EXPECT_EQ(f.PeekLe(out + (is64 ? 36 : 20), 4), 1u);        // PAGE_NOACCESS
    // The 64-bit record leaves the four bytes after AllocationProtect.
    if (is64) {
      f.PokeLe(out + 20, 0xDDCCBBAA, 4);
      f.Call("kernel32!VirtualQuery", {a, out, record});
      EXPECT_EQ(f.PeekLe(out + 20, 4), 0xDDCCBBAAu);
    }
    // Beyond the highest user address; a short buffer; a read-only buffer.
    const std::uint64_t ro = f.Allocate(0x1000, 0x02);
    struct Case {
      const char* Name;
      std::uint64_t Address, Buffer, Length;
      std::uint32_t Error;
    } cases[] = {
        {"beyond the limit", f.Process->HighestUserAddress + 1, out, record, 59},
        {"short buffer", a, out, record - 1, 24},
        {"read-only buffer", a, ro, record, 998},
        {"unmapped buffer", a, 0x1000, record, 998},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      r = f.Call("kernel32!VirtualQuery", {c.Address, c.Buffer, c.Length});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, c.Error);
    }
    // NT form: classes, a read-only buffer, an optional returned length.
    struct NtCase {
      const char* Name;
      std::uint64_t Class, Buffer, Returned;
      std::uint64_t Expected;
    } ntCases[] = {
        {"class 0", 0, out, out + 64, 0},
        {"class 0 without returned length", 0, out, 0, 0},
        {"class 1", 1, out, out + 64, 0xC0000004},
        {"class 3", 3, out, out + 64, 0xC0000003},
        {"read-only buffer", 0, ro, out + 64, kAv},
        {"read-only returned length", 0, out, ro, kAv},
    };
    for (const NtCase& c : ntCases) {
      SCOPED_TRACE(c.Name);
      f.PokeLe(out + 64, 0x99, 8);
      r = f.Call("ntdll!NtQueryVirtualMemory", {~0ULL, a, c.Class, c.Buffer, record, c.Returned});
      EXPECT_EQ(r.Rax, c.Expected);
      if (c.Expected == 0 && c.Returned) {
        EXPECT_EQ(f.PeekLe(out + 64, w), record);
      }
    }
  }
}

// A query's run of like pages over a huge reservation costs the page
// tables that exist, and is charged to the run.
TEST(VirtualMemoryHandlers, QueryOverAHugeReservationIsBoundedAndCharged) {
  TApiCallFixture f(true);
  const std::uint64_t out = f.Allocate(0x1000);
  const std::uint64_t size = 0x40000000000ULL;  // 4 TB reserved
  const std::uint64_t base =
      f.Call("kernel32!VirtualAlloc", {0x10000000000ULL, size, 0x2000, 4}).Rax;
  ASSERT_EQ(base, 0x10000000000ULL);
  const std::uint64_t last = base + size - 0x1000;
  ASSERT_EQ(f.Call("kernel32!VirtualAlloc", {last, 0x1000, 0x1000, 4}).Rax, last);
  const std::uint32_t before = f.Machine()->RunCount;
  TApiCallResult r = f.Call("kernel32!VirtualQuery", {base, out, 48});
  ASSERT_TRUE(r.Returned);
  EXPECT_EQ(f.PeekLe(out + 24, 8), size - 0x1000);
  EXPECT_EQ(f.PeekLe(out + 32, 4), 0x2000u);
  const std::uint32_t charged = f.Machine()->RunCount - before;
  EXPECT_GT(charged, 500u) << "the walk is charged beyond the call";
  EXPECT_LT(charged, 500u + 2000u * EMU_BULK_PAGE_COST) << "only existing tables are visited";
}

TEST(VirtualMemoryHandlers, LockAndUnlock) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t base = f.Call("kernel32!VirtualAlloc", {0, 0x10000, 0x2000, 4}).Rax;
    f.Call("kernel32!VirtualAlloc", {base, 0x2000, 0x1000, 4});
    TApiCallResult r = f.Call("kernel32!VirtualUnlock", {base, 0x1000});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NOT_LOCKED);
    r = f.Call("kernel32!VirtualLock", {base + 0x800, 0x1000});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_NE(EmuGetPageFlags(&f.Process->PageTable, base + 0x1000) & EMU_PAGE_LOCKED, 0u);
    // Into the reserved page: nothing is locked.
    r = f.Call("kernel32!VirtualLock", {base + 0x1000, 0x2000});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NOACCESS);
    // A huge size ends at the first page that fails.
    r = f.Call("kernel32!VirtualLock", {base, is64 ? 0x7FFFFFFFFFFFULL : 0x7FFFFFFFULL});
    EXPECT_EQ(r.Rax, 0u);
    r = f.Call("kernel32!VirtualUnlock", {base, 0x2000});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(EmuGetPageFlags(&f.Process->PageTable, base) & EMU_PAGE_LOCKED, 0u);
    // PAGE_NOACCESS drops the lock.
    f.Call("kernel32!VirtualLock", {base, 0x1000});
    const std::uint64_t old = f.Allocate(0x1000);
    f.Call("kernel32!VirtualProtect", {base, 0x1000, 0x01, old});
    EXPECT_EQ(EmuGetPageFlags(&f.Process->PageTable, base) & EMU_PAGE_LOCKED, 0u);
  }
}

// ---------------------------------------------------------------------------
// Copies between processes.

struct TTwoProcesses {
  explicit TTwoProcesses(bool is64, std::uint32_t access = 0x1F0FFF) : F(is64) {
    Other = F.NewProcess();
    OtherThread = F.NewThread(Other);
    Other->LoaderStarted = 1;
    EXPECT_EQ(EmuCreateHandle(F.Process, Other->Object, access, 0, Other->ProcessId, &Handle), 0);
  }
  TApiCallFixture F;
  TEmuProcess* Other = nullptr;
  TEmuThread* OtherThread = nullptr;
  TEmuHandle Handle = 0;
};

std::vector<std::uint8_t> MemoryPattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t((i * 131 + seed) >> 3);
  return v;
}

TEST(ProcessMemoryHandlers, ReadAndWriteAnotherProcess) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TTwoProcesses t(is64);
    TApiCallFixture& f = t.F;
    const std::uint64_t theirs = f.Allocate(t.Other, 0x2000);
    const std::uint64_t mine = f.Allocate(0x2000);
    const std::uint64_t count = f.Allocate(0x1000);
    f.Poke(theirs, MemoryPattern(0x1800, 1), t.Other);
    TApiCallResult r = f.Call("kernel32!ReadProcessMemory", {t.Handle, theirs, mine, 0x1800, count});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(f.PeekLe(count, f.PointerSize()), 0x1800u);
    EXPECT_EQ(f.Peek(mine, 0x1800), MemoryPattern(0x1800, 1));
    EXPECT_EQ(t.Other->StateFlags & EMU_PSF_MEMORY_WRITTEN, 0u);
    // A write marks the process written by another one, count pointer or
    // not.
    f.Poke(mine, MemoryPattern(0x100, 7));
    r = f.Call("kernel32!WriteProcessMemory", {t.Handle, theirs + 0x10, mine, 0x100, 0});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(f.Peek(theirs + 0x10, 0x100, t.Other), MemoryPattern(0x100, 7));
    EXPECT_NE(t.Other->StateFlags & EMU_PSF_MEMORY_WRITTEN, 0u);
    // Stopping early: STATUS_PARTIAL_COPY, the bytes done in the count.
    r = f.Call("ntdll!NtReadVirtualMemory", {t.Handle, theirs + 0x1000, mine, 0x2000, count});
    EXPECT_EQ(r.Rax, std::uint32_t(STATUS_PARTIAL_COPY));
    EXPECT_EQ(f.PeekLe(count, f.PointerSize()), 0x1000u);
    r = f.Call("kernel32!ReadProcessMemory", {t.Handle, theirs + 0x1000, mine, 0x2000, count});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_PARTIAL_COPY);
    // The calling process by -1 (0xFFFFFFFF in a 32-bit guest).
    r = f.Call("ntdll!NtReadVirtualMemory", {is64 ? ~0ULL : 0xFFFFFFFFULL, mine, mine + 0x1000, 16, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(f.Peek(mine + 0x1000, 16), f.Peek(mine, 16));
  }
}

TEST(ProcessMemoryHandlers, HandleAndAccessChecks) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TTwoProcesses t(is64, 0x10 | 0x400);  // read and query only
    TApiCallFixture& f = t.F;
    const std::uint64_t theirs = f.Allocate(t.Other, 0x1000);
    const std::uint64_t mine = f.Allocate(0x1000);
    struct Case {
      const char* Name;
      const char* Export;
      std::uint64_t Handle;
      std::uint64_t Expected;
    } cases[] = {
        {"write without PROCESS_VM_WRITE", "ntdll!NtWriteVirtualMemory", t.Handle, 0xC0000022},
        {"read", "ntdll!NtReadVirtualMemory", t.Handle, 0},
        {"closed handle", "ntdll!NtReadVirtualMemory", t.Handle + 4, 0xC0000008},
        {"handle below the table", "ntdll!NtReadVirtualMemory", 0, 0xC0000008},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      TApiCallResult r = f.Call(c.Export, {c.Handle, theirs, mine, 16, 0});
      EXPECT_EQ(r.Rax, c.Expected);
    }
    TApiCallResult r = f.Call("kernel32!VirtualAllocEx", {t.Handle, 0, 0x1000, 0x3000, 4});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    r = f.Call("kernel32!VirtualQueryEx", {t.Handle, theirs, mine, is64 ? 48u : 28u});
    EXPECT_EQ(r.Rax, is64 ? 48u : 28u);
  }
}

// 200,000 bytes move in four calls of the stub: three pieces of 65,536
// and one of 3,392 bytes; the count is written once, at the end.
TEST(ProcessMemoryHandlers, LongCopiesGoInPieces) {
  for (bool is64 : {false, true}) {
    for (bool win32 : {false, true}) {
      SCOPED_TRACE(CallMode(is64) + (win32 ? " ReadProcessMemory" : " NtReadVirtualMemory"));
      TTwoProcesses t(is64);
      TApiCallFixture& f = t.F;
      const std::uint64_t theirs = f.Allocate(t.Other, 0x40000);
      const std::uint64_t mine = f.Allocate(0x40000);
      const std::uint64_t count = f.Allocate(0x1000);
      f.Poke(theirs, MemoryPattern(200000, 3), t.Other);
      TApiCallResult r = f.Call(win32 ? "kernel32!ReadProcessMemory" : "ntdll!NtReadVirtualMemory",
                                {t.Handle, theirs, mine, 200000, count});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Traps, 4u);
      EXPECT_EQ(r.Rax, win32 ? 1u : 0u);
      EXPECT_EQ(f.PeekLe(count, f.PointerSize()), 200000u);
      EXPECT_EQ(f.Peek(mine, 200000), MemoryPattern(200000, 3));
      EXPECT_EQ(f.Thread->PendingCopy.Remaining, 0u);
    }
  }
}

// A foreign process whose start-up is not done: the call gives way with the
// instruction pointer on its system call (the SYSENTER ntdll's stub reaches),
// and runs once the target has started.
TEST(ProcessMemoryHandlers, WaitsForAStartingTarget) {
  TTwoProcesses t(false);
  TApiCallFixture& f = t.F;
  t.Other->LoaderStarted = 0;
  const std::uint64_t theirs = f.Allocate(t.Other, 0x1000);
  const std::uint64_t mine = f.Allocate(0x1000);
  f.Poke(theirs, MemoryPattern(64, 9), t.Other);
  TApiCallResult r = f.Call("ntdll!NtReadVirtualMemory", {t.Handle, theirs, mine, 64, 0});
  EXPECT_FALSE(r.Returned);
  EXPECT_EQ(r.Stop, CPU_STEP_SWITCH);
  std::uint8_t trap[2] = {};
  f.Cpu->AccessMemory(f.Cpu, CPU_ACCESS_READ, f.Cpu->Rip, 2, trap, nullptr);
  EXPECT_EQ(trap[0], 0x0F);
  EXPECT_EQ(trap[1], 0x34);
  // A held target (its thread suspended) does not make the caller wait.
  t.OtherThread->SuspendCount = 1;
  r = f.Resume(r);
  EXPECT_TRUE(r.Returned);
  EXPECT_EQ(r.Rax, 0u);
  EXPECT_EQ(f.Peek(mine, 64), MemoryPattern(64, 9));
}

// An ending target that never started: no waiting for it, the call reports
// the ending process.
TEST(ProcessMemoryHandlers, AnEndingTargetNeverMakesTheCallerWait) {
  TTwoProcesses t(true);
  TApiCallFixture& f = t.F;
  t.Other->LoaderStarted = 0;
  t.Other->Terminating = 1;
  const std::uint64_t mine = f.Allocate(0x1000);
  const std::uint64_t cells = f.Allocate(0x1000);
  TApiCallResult r = f.Call("ntdll!NtReadVirtualMemory", {t.Handle, 0x10000, mine, 64, 0});
  ASSERT_TRUE(r.Returned);
  EXPECT_EQ(r.Rax, std::uint32_t(STATUS_PROCESS_IS_TERMINATING));
  r = f.Call("kernel32!VirtualQueryEx", {t.Handle, 0x10000, mine, 48});
  ASSERT_TRUE(r.Returned);
  EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
  f.PokeLe(cells, 0, 8);
  f.PokeLe(cells + 8, 0x1000, 8);
  r = f.Call("ntdll!NtAllocateVirtualMemory", {t.Handle, cells, 0, cells + 8, 0x3000, 4});
  ASSERT_TRUE(r.Returned);
  EXPECT_EQ(r.Rax, std::uint32_t(STATUS_PROCESS_IS_TERMINATING));
}

// ---------------------------------------------------------------------------
// Fill and zero.

TEST(FillHandlers, PiecesFaultsAndEmptyFills) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    // 0x30000 bytes committed, then a reserved page.
    std::uint64_t buffer = 0;
    ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &buffer, 0x40000, 0x30000, 0x3000 | 0x20000, 4, 7), 0);
    TApiCallResult r = f.Call("kernel32!RtlFillMemory", {buffer, 150000, 0xAB});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Traps, 3u);
    EXPECT_EQ(r.Rax, buffer);
    EXPECT_EQ(f.Peek(buffer, 150000), std::vector<std::uint8_t>(150000, 0xAB));
    EXPECT_EQ(f.PeekLe(buffer + 150000, 1), 0u);
    r = f.Call("ntdll!RtlZeroMemory", {buffer + 16, 0});
    EXPECT_EQ(r.Rax, buffer + 16);
    EXPECT_EQ(f.PeekLe(buffer + 16, 1), 0xABu);
    r = f.Call("kernel32!RtlZeroMemory", {buffer, 100});
    EXPECT_EQ(f.Peek(buffer, 101), [] {
      std::vector<std::uint8_t> v(101, 0);
      v[100] = 0xAB;
      return v;
    }());
    // Running off the end of the buffer: the guest sees the fault.
    r = f.Call("kernel32!RtlFillMemory", {buffer + 0x30000 - 0x100, 0x200, 1});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
    EXPECT_EQ(f.Cpu->LastStatus, CPU_FAULT_PF);
    EXPECT_EQ(f.Cpu->Cr[2], buffer + 0x30000);
  }
}

// A pending piece belongs to the call that made it: a thread sent
// elsewhere between pieces (another call, or the same stub from another
// frame) starts afresh instead of finishing someone else's operation.
TEST(FillHandlers, APendingOperationBelongsToItsCall) {
  TApiCallFixture f(false);
  const std::uint64_t buffer = f.Allocate(0x30000);
  const std::uint64_t other = f.Allocate(0x1000);
  // One piece of a 150,000-byte fill, then the thread is taken away.
  TApiCallResult r = f.Call("kernel32!RtlFillMemory", {buffer, 150000, 0x11}, nullptr, 6);
  EXPECT_FALSE(r.Returned);
  ASSERT_NE(f.Thread->PendingCopy.Remaining, 0u);
  // A short read through another export is not the fill's next piece.
  f.Poke(other, MemoryPattern(32, 4));
  r = f.Call("ntdll!NtReadVirtualMemory", {~0ULL, other, other + 0x100, 32, 0});
  ASSERT_TRUE(r.Returned);
  EXPECT_EQ(r.Rax, 0u);
  EXPECT_EQ(f.Peek(other + 0x100, 32), MemoryPattern(32, 4));
  EXPECT_EQ(f.Thread->PendingCopy.Remaining, 0u);
  EXPECT_EQ(f.PeekLe(buffer + 0x10000, 1), 0u) << "the abandoned fill never went on";
  // The same stub and stack with other arguments: a new fill of its own.
  r = f.Call("kernel32!RtlFillMemory", {buffer, 150000, 0x22}, nullptr, 6);
  EXPECT_FALSE(r.Returned);
  r = f.Call("kernel32!RtlFillMemory", {other, 16, 0x33});
  ASSERT_TRUE(r.Returned);
  EXPECT_EQ(r.Traps, 1u);
  EXPECT_EQ(r.Rax, other);
  EXPECT_EQ(f.PeekLe(other, 1), 0x33u);
  EXPECT_EQ(f.PeekLe(buffer + 0x10000, 1), 0u);
}

// Results written to guest memory go through the checked routines; a
// count cell that cannot be written gives the error, never a stale result.
TEST(ProcessMemoryHandlers, UnwritableCountCell) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t mine = f.Allocate(0x2000);
    const std::uint64_t ro = f.Allocate(0x1000, 0x02);
    TApiCallResult r = f.Call("ntdll!NtReadVirtualMemory", {~0ULL, mine, mine + 0x1000, 16, ro});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, kAv);
    r = f.Call("kernel32!ReadProcessMemory", {~0ULL, mine, mine + 0x1000, 16, ro});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
  }
}

}  // namespace
