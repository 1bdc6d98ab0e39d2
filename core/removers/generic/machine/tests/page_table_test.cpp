// Page tables and frames: page-state transitions, the frame pool and its
// budget, copy-on-write, first-touch fills of views, guard pages and the
// shared user page.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "machine/memory/page_table.h"
#include "machine/memory/section_pages.h"
#include "machine/tests/machine_fixture.h"
#include "runtime/stream.h"

namespace {

constexpr std::uint32_t kMemCommitReserve = 0x3000;

std::uint32_t StateAt(TMachineFixture& f, std::uint64_t a) {
  return EmuGetPageFlags(&f.Process->PageTable, a);
}

// ---------------------------------------------------------------------------
// Page-state transitions, each from a fresh 64 KB reservation at 0x100000.
struct TTransition {
  const char* Name;
  std::function<void(TMachineFixture&)> Act;
  std::uint32_t State;        // state of the page at 0x101000 afterwards
  std::uint32_t FramesInUse;  // frames held by the pool afterwards
};

constexpr std::uint64_t kBase = 0x100000;
constexpr std::uint64_t kPage = kBase + 0x1000;

void Reserve(TMachineFixture& f) {
  std::uint64_t a = kBase;
  ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &a, 0x10000, 0, 0x2000, 0x04, 7), 0);
}
void Commit(TMachineFixture& f, std::uint32_t protection = 0x04) {
  std::uint64_t a = kPage;
  ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &a, 0, 0x1000, 0x1000, protection, 7), 0);
}
std::uint8_t Touch(TMachineFixture& f, bool write) {
  std::uint8_t b = 0x77;
  return write ? EmuWriteGuestMemory(f.Accessor(), kPage, 1, &b)
               : EmuReadGuestMemory(f.Accessor(), kPage, 1, &b);
}

TEST(PageStates, Transitions) {
  const std::vector<TTransition> cases = {
      {"reserve", [](TMachineFixture& f) { Reserve(f); }, 0, 0},
      {"commit", [](TMachineFixture& f) { Reserve(f); Commit(f); }, 0x10003, 0},
      {"first read fills with zeros",
       [](TMachineFixture& f) {
         Reserve(f); Commit(f);
         std::uint8_t b = 0xEE;
         ASSERT_EQ(EmuReadGuestMemory(f.Accessor(), kPage + 5, 1, &b), CPU_DONE);
         ASSERT_EQ(b, 0);
       },
       0x10093, 1},
      {"first write", [](TMachineFixture& f) { Reserve(f); Commit(f); ASSERT_EQ(Touch(f, true), 0); },
       0x100B3, 1},
      {"protect read-only keeps the frame",
       [](TMachineFixture& f) {
         Reserve(f); Commit(f); ASSERT_EQ(Touch(f, true), 0);
         EmuSetPageFlags(&f.Process->PageTable, kPage, 1, 0x300007, 0x1);
       },
       0x100B1, 1},
      {"recommit keeps the frame and its bytes",
       [](TMachineFixture& f) {
         Reserve(f); Commit(f); ASSERT_EQ(Touch(f, true), 0); Commit(f, 0x02);
         ASSERT_EQ(f.Peek(kPage, 1)[0], 0x77);
       },
       0x100B1, 1},
      {"decommit",
       [](TMachineFixture& f) {
         Reserve(f); Commit(f); ASSERT_EQ(Touch(f, true), 0);
         ASSERT_EQ(EmuFreeVirtualMemory(f.Process, kPage, 0x1000, 0x4000), 0);
       },
       0, 0},
      {"release",
       [](TMachineFixture& f) {
         Reserve(f); Commit(f); ASSERT_EQ(Touch(f, true), 0);
         ASSERT_EQ(EmuFreeVirtualMemory(f.Process, kBase, 0, 0x8000), 0);
         ASSERT_EQ(EmuFindRegion(f.Process, kBase), nullptr);
       },
       0, 0},
      {"guard hit clears the guard bit once",
       [](TMachineFixture& f) {
         Reserve(f); Commit(f, 0x104);
         ASSERT_EQ(Touch(f, false), CPU_FAULT_GUARD);
         ASSERT_EQ(f.Accessor()->ErrorCode, 0u);
         ASSERT_EQ(f.Accessor()->Cr[2], kPage);
         ASSERT_EQ(Touch(f, false), CPU_DONE);
       },
       0x10093, 1},
      {"write to copy-on-write with one reference does not copy",
       [](TMachineFixture& f) {
         Reserve(f); Commit(f, 0x08);
         ASSERT_EQ(Touch(f, false), 0);
         ASSERT_EQ(f.Process->PageTable.FramesTaken, 1u);
         ASSERT_EQ(Touch(f, true), 0);
         ASSERT_EQ(f.Process->PageTable.FramesTaken, 1u);
       },
       0x400100B3, 1},
      {"write to read-only faults, nothing changes",
       [](TMachineFixture& f) {
         Reserve(f); Commit(f, 0x02);
         ASSERT_EQ(Touch(f, true), CPU_FAULT_PF);
         ASSERT_EQ(f.Accessor()->ErrorCode, 2u);
       },
       0x10001, 0},
  };
  for (const TTransition& c : cases) {
    SCOPED_TRACE(c.Name);
    TMachineFixture f;
    c.Act(f);
    EXPECT_EQ(StateAt(f, kPage), c.State);
    EXPECT_EQ(f.Machine->FramePool.InUse, c.FramesInUse);
  }
}

// ---------------------------------------------------------------------------
TEST(FramePool, BudgetRunsDryOnceUntilReported) {
  TMachineFixture f(true, 512);
  const std::uint64_t a = f.Allocate(600 * 0x1000);
  ASSERT_NE(a, 0u);
  std::uint64_t filled = 0;
  TCpuStatus st = CPU_DONE;
  for (; filled < 600; ++filled) {
    st = EmuFillGuestMemory(f.Accessor(), a + filled * 0x1000, 0x1000, 1);
    if (st) break;
  }
  EXPECT_EQ(filled, 512u);
  EXPECT_EQ(st, CPU_FAULT_PF);
  EXPECT_EQ(f.Accessor()->ErrorCode, 3u);
  EXPECT_EQ(f.Accessor()->Cr[2], a + 512 * 0x1000);
  TEmuFramePool& pool = f.Machine->FramePool;
  EXPECT_EQ(pool.Flags & EMU_POOL_RAN_DRY, EMU_POOL_RAN_DRY);
  EXPECT_EQ(pool.InUse, 512u);
  EXPECT_EQ(pool.Capacity, 512u);
  EXPECT_EQ(pool.Peak, 512u);
  // The reporter clears the flag; it comes back only with the next failure.
  pool.Flags &= ~EMU_POOL_RAN_DRY;
  EXPECT_EQ(EmuFillGuestMemory(f.Accessor(), a, 0x1000, 2), CPU_DONE);
  EXPECT_EQ(pool.Flags & EMU_POOL_RAN_DRY, 0u);
  EXPECT_NE(EmuFillGuestMemory(f.Accessor(), a + 512 * 0x1000, 1, 2), CPU_DONE);
  EXPECT_EQ(pool.Flags & EMU_POOL_RAN_DRY, EMU_POOL_RAN_DRY);
  // Freed frames are reused without growing the pool.
  ASSERT_EQ(EmuFreeVirtualMemory(f.Process, a, 0x100000, 0x4000), 0);
  EXPECT_EQ(pool.InUse, 512u - 256u);
  EXPECT_EQ(EmuFillGuestMemory(f.Accessor(), a + 512 * 0x1000, 0x1000, 2), CPU_DONE);
  EXPECT_EQ(pool.Capacity, 512u);
}

TEST(FramePool, SmallBudgetStillHasTheInlineFrames) {
  TMachineFixture f(true, 10);
  const std::uint64_t a = f.Allocate(300 * 0x1000);
  EXPECT_EQ(EmuFillGuestMemory(f.Accessor(), a, 256 * 0x1000, 1), CPU_DONE);
  EXPECT_EQ(EmuFillGuestMemory(f.Accessor(), a + 256 * 0x1000, 1, 1), CPU_FAULT_PF);
  EXPECT_EQ(f.Machine->FramePool.Chunks, nullptr);
}

// Chunks lent by the pool's owner are handed out before any from the heap,
// never more of them than were lent, and stay the owner's: the pool's
// release frees only its heap chunks (the allocator, or the sanitizer,
// stops at a free of lent memory), and the room serves the next pool.
TEST(FramePool, LentChunksComeFirstAndStayTheLenders) {
  constexpr std::uint32_t kLent = 2;
  constexpr std::uint32_t kLimit = EMU_INLINE_FRAMES + 4 * EMU_FRAMES_PER_CHUNK;
  auto room = std::make_unique<TEmuFrameChunk[]>(kLent);
  auto pool = std::make_unique<TEmuFramePool>();
  const auto inRoom = [&](const TEmuPageFrame* f) {
    return reinterpret_cast<const std::uint8_t*>(f) >= reinterpret_cast<const std::uint8_t*>(room.get()) &&
           reinterpret_cast<const std::uint8_t*>(f) < reinterpret_cast<const std::uint8_t*>(room.get() + kLent);
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EmuInitFramePool(pool.get(), kLimit, nullptr, false, room.get(), kLent);
    TEmuPageTable table;
    EmuInitPageTable(&table, pool.get());
    std::uint32_t inlined = 0, lent = 0, heap = 0;
    for (std::uint32_t i = 0; i < kLimit; ++i) {
      const std::uint64_t address = 0x10000000 + std::uint64_t(i) * EMU_PAGE_SIZE;
      ASSERT_TRUE(EmuEnsureLeafTable(&table, address));
      TEmuPageEntry* entry = EmuFindPageEntrySlow(&table, address);
      ASSERT_NE(EmuTakePageFrame(&table, entry), nullptr) << i;
      std::memset(entry->HostData, 0xC3, EMU_PAGE_SIZE);
      const TEmuPageFrame* f = entry->Frame;
      if (f >= pool->Inline && f < pool->Inline + EMU_INLINE_FRAMES) {
        ++inlined;
      } else if (inRoom(f)) {
        ++lent;
        // The lent chunks before the first of the heap.
        EXPECT_EQ(heap, 0u) << i;
      } else {
        ++heap;
      }
    }
    EXPECT_EQ(inlined, EMU_INLINE_FRAMES);
    EXPECT_EQ(lent, kLent * EMU_FRAMES_PER_CHUNK);
    EXPECT_EQ(heap, kLimit - EMU_INLINE_FRAMES - kLent * EMU_FRAMES_PER_CHUNK);
    // The budget holds with lent chunks as without.
    const std::uint64_t beyond = 0x10000000 + std::uint64_t(kLimit) * EMU_PAGE_SIZE;
    ASSERT_TRUE(EmuEnsureLeafTable(&table, beyond));
    EXPECT_EQ(EmuTakePageFrame(&table, EmuFindPageEntrySlow(&table, beyond)), nullptr);
    EmuFreePageTable(&table);
    EmuReleaseFramePool(pool.get());
  }
}

TEST(PageTables, LeafTableLimit) {
  TMachineFixture f;
  TEmuPageTable* t = &f.Process->PageTable;
  // 1,024 leaf tables, each a distinct 2 MB area far apart.
  for (std::uint64_t i = 0; i < EMU_MAX_LEAF_TABLES; ++i)
    ASSERT_TRUE(EmuEnsureLeafTable(t, i << 30)) << i;
  EXPECT_EQ(t->LeafTables, 1024u);
  EXPECT_FALSE(EmuEnsureLeafTable(t, 1025ULL << 30));
  EXPECT_EQ(EmuEnsurePageTables(t, 0x70000000000ULL, 1), -1);
  // Areas that exist are still served.
  EXPECT_TRUE(EmuEnsureLeafTable(t, 5ULL << 30));
  // A commit over a range wider than the limit is refused in bounded time.
  TMachineFixture g;
  std::uint64_t a = 0;
  EXPECT_EQ(EmuAllocateVirtualMemory(g.Process, &a, 1ULL << 40, 1ULL << 40, 0x3000, 0x04, 7),
            STATUS_NO_MEMORY);
  EXPECT_EQ(g.Process->Regions.Count, 0u);
}

TEST(PageTables, AddressesBeyondTheTablesHaveNoPage) {
  TMachineFixture f;
  TEmuPageTable* t = &f.Process->PageTable;
  EXPECT_FALSE(EmuEnsureLeafTable(t, EMU_ADDRESS_LIMIT));
  EXPECT_EQ(EmuFindPageEntry(t, 0xFFFF800000000000ULL), nullptr);
  std::uint8_t b[8];
  EXPECT_EQ(EmuReadGuestMemory(f.Accessor(), 0xFFFFFFFFFFFFFFFCULL, 8, b), CPU_FAULT_PF);
  EXPECT_EQ(f.Accessor()->Cr[2], 0xFFFFFFFFFFFFFFFCULL);
}

// The high half is mapped by the same low 48 bits as a processor's tables
// use, yet no address between the halves or in the other half reaches its
// pages, and no range runs past the end of its half.
TEST(PageTables, TheHighHalfIsItsOwn) {
  TMachineFixture f;
  TEmuPageTable* t = &f.Process->PageTable;
  const std::uint64_t high = 0xFFFFFADFC8A73000ULL;
  ASSERT_EQ(EmuEnsurePageTables(t, high, 2), 0);
  EmuSetPageFlags(t, high, 2, 0, EMU_PAGE_COMMITTED | EMU_PAGE_READ);
  ASSERT_NE(EmuFindPageEntry(t, high + 0x1FFF), nullptr);
  const std::uint64_t gap = high & EMU_TABLE_KEY_MASK;  // the same low 48 bits, not canonical
  const std::uint64_t low = gap & ~(1ULL << 47);         // the same low 47 bits
  EXPECT_EQ(EmuGetPageFlags(t, gap), 0u);
  EXPECT_EQ(EmuGetPageFlags(t, low), 0u);
  EXPECT_FALSE(EmuEnsureLeafTable(t, gap));
  std::vector<std::uint64_t> seen;
  EmuForEachPageEntry(t, high - 0x1000, 4, [&](TEmuPageEntry* e, std::uint64_t a) {
    if (e->State) seen.push_back(a);
  });
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{high, high + 0x1000}));
  struct Range {
    std::uint64_t Address, Pages;
    int Want;
  } ranges[] = {
      {EMU_ADDRESS_LIMIT - 0x1000, 1, 0},
      {EMU_ADDRESS_LIMIT - 0x1000, 2, -1},  // into the gap
      {EMU_HIGH_HALF - 0x1000, 1, -1},
      {0xFFFFFFFFFFFFF000ULL, 1, 0},
      {0xFFFFFFFFFFFFF000ULL, 2, -1},  // past the top
  };
  for (const Range& r : ranges)
    EXPECT_EQ(EmuEnsurePageTables(t, r.Address, r.Pages), r.Want) << std::hex << r.Address << " " << r.Pages;
  std::uint8_t b[8];
  EXPECT_EQ(EmuReadGuestMemory(f.Accessor(), high & EMU_TABLE_KEY_MASK, 8, b), CPU_FAULT_PF);
}

// ---------------------------------------------------------------------------
// Views of sections.

struct TSectionFixture {
  TEmuSectionObject Section{};
  std::vector<TEmuSectionView> Views;
  TykBasMemoryStream Content;

  explicit TSectionFixture(std::uint64_t size, std::uint32_t kind = EMU_SECTION_FILE) {
    Section.Size = size;
    Section.Kind = kind;
    if (kind == EMU_SECTION_FILE) Section.Content = &Content;
    EXPECT_EQ(EmuAllocSectionPages(&Section, size), 0);
    Views.reserve(8);
  }
  ~TSectionFixture() { std::free(Section.Frames); }

  TEmuSectionView* View(std::uint64_t base, std::uint64_t size, std::uint64_t offset = 0) {
    Views.push_back(TEmuSectionView{});
    TEmuSectionView* v = &Views.back();
    v->Section = &Section;
    v->Base = base;
    v->Size = size;
    v->End = base + size;
    v->Offset = offset;
    return v;
  }
};

TEST(SectionViews, DataViewFillsFromTheFileAndSharesFrames) {
  TMachineFixture f;
  TSectionFixture s(0x3000);
  std::vector<std::uint8_t> file(0x2800);
  for (std::size_t i = 0; i < file.size(); ++i) file[i] = std::uint8_t(i * 7 + 1);
  std::uint32_t done = 0;
  ASSERT_EQ(s.Content.WriteAt(0, file.data(), std::uint32_t(file.size()), &done, nullptr), 0);
  TEmuSectionView* a = s.View(0x200000, 0x3000);
  TEmuSectionView* b = s.View(0x300000, 0x2000, 0x1000);
  ASSERT_EQ(EmuMapDataViewPages(f.Process, a, 0x100003), 0);
  ASSERT_EQ(EmuMapDataViewPages(f.Process, b, 0x1), 0);
  EXPECT_EQ(StateAt(f, 0x200000), 0x140003u);

  EXPECT_EQ(f.Peek(0x200000, 16), std::vector<std::uint8_t>(file.begin(), file.begin() + 16));
  // The last page is read short: the rest of it is zeros.
  std::vector<std::uint8_t> tail = f.Peek(0x202000, 0x1000);
  EXPECT_EQ(tail[0x7FF], file[0x27FF]);
  EXPECT_EQ(tail[0x800], 0);
  // The second view's first page is the first view's second page: one frame.
  const std::uint64_t before = f.Machine->FramePool.InUse;
  EXPECT_EQ(f.Peek(0x300000, 4), std::vector<std::uint8_t>(file.begin() + 0x1000, file.begin() + 0x1004));
  EXPECT_EQ(f.Machine->FramePool.InUse, before + 1);  // section page 1, first touch
  EXPECT_EQ(f.Peek(0x201000, 4), f.Peek(0x300000, 4));
  EXPECT_EQ(f.Machine->FramePool.InUse, before + 1);
  EXPECT_EQ(EmuFindPageEntry(&f.Process->PageTable, 0x300000)->Frame,
            EmuFindPageEntry(&f.Process->PageTable, 0x201000)->Frame);

  // Copy-on-write with the frame shared three ways (two entries and the
  // section): the write copies, the other view keeps the old bytes.
  std::uint8_t x = 0xAA;
  ASSERT_EQ(EmuWriteGuestMemory(f.Accessor(), 0x201000, 1, &x), CPU_DONE);
  EXPECT_EQ(f.Peek(0x201000, 1)[0], 0xAA);
  EXPECT_EQ(f.Peek(0x300000, 1)[0], file[0x1000]);
  EXPECT_EQ(StateAt(f, 0x201000) & (EMU_PAGE_COPY_ON_WRITE | EMU_PAGE_PRIVATE_COPY),
            EMU_PAGE_PRIVATE_COPY);
  // The read-only view refuses writes.
  EXPECT_EQ(EmuWriteGuestMemory(f.Accessor(), 0x300000, 1, &x), CPU_FAULT_PF);
  EXPECT_EQ(f.Accessor()->ErrorCode, 2u);

  EmuUnmapPages(&f.Process->PageTable, 0x200000, 3);
  EmuUnmapPages(&f.Process->PageTable, 0x300000, 2);
  EmuFreeSectionPages(&f.Machine->FramePool, &s.Section);
  EXPECT_EQ(f.Machine->FramePool.InUse, 0u);
}

TEST(SectionViews, SharedWritableViewWritesBack) {
  TMachineFixture f;
  TSectionFixture s(0x2000);
  TEmuSectionView* a = s.View(0x200000, 0x2000);
  ASSERT_EQ(EmuMapDataViewPages(f.Process, a, 0x3), 0);
  std::uint8_t x = 0x42;
  ASSERT_EQ(EmuWriteGuestMemory(f.Accessor(), 0x201010, 1, &x), CPU_DONE);
  TykBasMemoryStream out;
  EXPECT_EQ(EmuWriteBackDirtyPages(f.Process, 0x200000, 0x2000, 0, &out), 1u);
  std::uint8_t back = 0;
  std::uint32_t got = 0;
  ASSERT_EQ(out.ReadAt(0x1010, &back, 1, &got, nullptr), 0);
  EXPECT_EQ(back, 0x42);
  EXPECT_EQ(EmuWriteBackDirtyPages(f.Process, 0x200000, 0x2000, 0, &out), 0u);
  // Unmapping hands the dirty mark to the frame, which the section writes.
  ASSERT_EQ(EmuWriteGuestMemory(f.Accessor(), 0x200000, 1, &x), CPU_DONE);
  EmuUnmapPages(&f.Process->PageTable, 0x200000, 2);
  TykBasMemoryStream out2;
  EXPECT_EQ(EmuWriteBackSectionPages(&s.Section, &out2), 1u);
  EmuFreeSectionPages(&f.Machine->FramePool, &s.Section);
}

TEST(SectionViews, FrameArrayIsNeverIndexedPastItsEnd) {
  // A 1 GiB page-file section gets a frame array of 4,096 pages only.
  TMachineFixture f;
  TSectionFixture s(1ULL << 30, EMU_SECTION_PAGE_FILE);
  EXPECT_EQ(s.Section.FrameCount, EMU_SECTION_MAX_FRAMES);
  // A view reaching past the array is refused ...
  TEmuSectionView* whole = s.View(0x10000000, 1ULL << 30);
  EXPECT_EQ(EmuMapDataViewPages(f.Process, whole, 0x3), STATUS_INVALID_VIEW_SIZE);
  TEmuSectionView* high = s.View(0x10000000, 0x1000, 4096ULL * 0x1000);
  EXPECT_EQ(EmuMapDataViewPages(f.Process, high, 0x3), STATUS_INVALID_VIEW_SIZE);
  TEmuSectionView* last = s.View(0x10000000, 0x1000, 4095ULL * 0x1000);
  EXPECT_EQ(EmuMapDataViewPages(f.Process, last, 0x3), 0);
  EXPECT_EQ(EmuFillGuestMemory(f.Accessor(), 0x10000000, 0x1000, 9), CPU_DONE);
  EXPECT_NE(s.Section.Frames[4095], nullptr);
  // ... and pages whose view lies beyond it (however the view was made)
  // fail their first touch instead of writing past the array.
  TEmuPageEntry* e = nullptr;
  ASSERT_TRUE(EmuEnsureLeafTable(&f.Process->PageTable, 0x20000000));
  e = EmuFindPageEntry(&f.Process->PageTable, 0x20000000);
  TEmuSectionView* forged = s.View(0x20000000, 0x1000, 5000ULL * 0x1000);
  e->State = 0x40003;
  e->View = forged;
  std::uint8_t b = 0;
  EXPECT_EQ(EmuReadGuestMemory(f.Accessor(), 0x20000000, 1, &b), CPU_FAULT_PF);
  EXPECT_EQ(f.Accessor()->ErrorCode, 1u);
  EmuUnmapPages(&f.Process->PageTable, 0x10000000, 1);
  EmuFreeSectionPages(&f.Machine->FramePool, &s.Section);
}

bool LoadImagePage(TEmuSectionObject*, const TEmuImageSection* header, std::uint64_t offset,
                   std::uint8_t* page) {
  std::memset(page, int(header ? header->Characteristics >> 28 : 0xEE), 0x1000);
  page[0] = std::uint8_t(offset >> 12);
  return offset < 0x5000;
}

TEST(SectionViews, ImageViewStatesFollowTheSections) {
  const TEmuImageSection sections[] = {
      {0x1000, 0x1800, 0, 0, 0x60000020, 0},  // code: execute, read
      {0x3000, 0x1000, 0, 0, 0xC0000040, 0},  // data: read, write (copy-on-write)
      {0x4000, 0x1000, 0, 0, 0xD0000040, 0},  // shared: read, write, shared
  };
  TEmuImageDescriptor image{0x1000, 0x6000, 3, sections};
  TMachineFixture f;
  TSectionFixture s(0x6000, EMU_SECTION_IMAGE);
  s.Section.Image = &image;
  s.Section.LoadImagePage = LoadImagePage;
  TEmuSectionView* v = s.View(0x400000, 0x6000);
  ASSERT_EQ(EmuMapImageViewPages(f.Process, v), 0);
  EXPECT_EQ(StateAt(f, 0x400000), 0u);  // headers: no section covers them here
  EXPECT_EQ(StateAt(f, 0x401000), 0x420005u);
  EXPECT_EQ(StateAt(f, 0x402000), 0x420005u);
  EXPECT_EQ(StateAt(f, 0x403000), 0x520003u);
  EXPECT_EQ(StateAt(f, 0x404000), 0x20003u);
  EXPECT_EQ(StateAt(f, 0x405000), 0u);
  // First touch asks the image loader; its failure fails the access.
  EXPECT_EQ(f.Peek(0x403000, 2), (std::vector<std::uint8_t>{3, 0xC}));
  std::uint8_t b;
  ASSERT_TRUE(EmuEnsureLeafTable(&f.Process->PageTable, 0x405000));
  TEmuPageEntry* e = EmuFindPageEntry(&f.Process->PageTable, 0x405000);
  e->State = 0x20001;
  e->View = v;
  EXPECT_EQ(EmuReadGuestMemory(f.Accessor(), 0x405000, 1, &b), CPU_FAULT_PF);
  EXPECT_EQ(e->Frame, nullptr);

  // Section alignment below a page: every page read-write-execute, copy-on-write.
  TEmuImageDescriptor small{512, 0x2000, 3, sections};
  TSectionFixture s2(0x2000, EMU_SECTION_IMAGE);
  s2.Section.Image = &small;
  TEmuSectionView* v2 = s2.View(0x500000, 0x2000);
  ASSERT_EQ(EmuMapImageViewPages(f.Process, v2), 0);
  EXPECT_EQ(StateAt(f, 0x500000), 0x520007u);
  EXPECT_EQ(StateAt(f, 0x501000), 0x520007u);
  EmuUnmapPages(&f.Process->PageTable, 0x400000, 6);
  EmuFreeSectionPages(&f.Machine->FramePool, &s.Section);
  std::free(s2.Section.Frames);
  s2.Section.Frames = nullptr;
}

// ---------------------------------------------------------------------------
TEST(GuardPages, StackGrowsPageByPageThenOverflowsOnce) {
  TMachineFixture f(false);
  TGuestThread t(f.Process, false);
  // Stack: reserved 0x300000-0x310000, committed from 0x30E000 with the
  // guard page below; TEB at 0x7FFDE000.
  std::uint64_t stack = 0x300000;
  ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &stack, 0x10000, 0, 0x2000, 0x04, 2), 0);
  ASSERT_EQ(EmuCommitPages(f.Process, 0x30E000, 0x2000, 0x3), 0);
  ASSERT_EQ(EmuCommitPages(f.Process, 0x30D000, 0x1000, 0x200003), 0);
  std::uint64_t teb = 0x7FFDE000;
  ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &teb, 0x1000, 0x1000, 0x3001, 0x04, 1), 0);
  t.Thread.TebAddress = 0x7FFDE000;
  t.Thread.StackReservationBase = 0x300000;
  t.Thread.StackLimit = 0x30E000;
  TCpuContext* cpu = &t.Thread.Cpu;

  std::uint32_t value = 0;
  // A touch of a guard page that is not the one below the limit: 0x1F.
  ASSERT_EQ(EmuCommitPages(f.Process, 0x308000, 0x1000, 0x200003), 0);
  EXPECT_EQ(EmuReadGuestMemory(cpu, 0x308010, 4, &value), CPU_FAULT_GUARD);
  EXPECT_EQ(cpu->Cr[2], 0x308010u);
  EXPECT_EQ(EmuGetPageFlags(&f.Process->PageTable, 0x308000) & EMU_PAGE_GUARD, 0u);

  std::uint64_t limit = 0x30E000;
  int grown = 0;
  TCpuStatus st = CPU_DONE;
  for (int i = 0; i < 32; ++i) {
    st = EmuWriteGuestMemory(cpu, limit - 4, 4, &value);
    if (st != CPU_DONE) break;
    limit -= 0x1000;
    ++grown;
    EXPECT_EQ(t.Thread.StackLimit, limit);
    EXPECT_EQ(f.PeekLe(0x7FFDE008, 4), limit);
    EXPECT_EQ(EmuGetPageFlags(&f.Process->PageTable, limit - 0x1000) & EMU_PAGE_GUARD,
              EMU_PAGE_GUARD);
  }
  // The guard page moves down until the reservation's lowest 8 KB.
  EXPECT_EQ(st, CPU_FAULT_STACK);
  EXPECT_EQ(grown, 11);
  EXPECT_EQ(t.Thread.StackLimit, 0x302000u);
  EXPECT_EQ(EmuGetPageFlags(&f.Process->PageTable, 0x301000) & 0x300007, 0x3u);
  // Raised once: the page is plain read-write now.
  EXPECT_EQ(EmuWriteGuestMemory(cpu, 0x302000 - 4, 4, &value), CPU_DONE);
}

TEST(PageRanges, CheckRangeFlags) {
  TMachineFixture f;
  const std::uint64_t a = f.Allocate(0x3000, 0x02);
  EXPECT_EQ(EmuCheckRangeFlags(f.Process, a, 0x3000, 0x70000), 0u);
  EXPECT_EQ(EmuCheckRangeFlags(f.Process, a + 0x2FFF, 1, 0x1), 0u);
  EXPECT_EQ(EmuCheckRangeFlags(f.Process, a, 0x3000, 0x2), 0x80000001u);
  EXPECT_EQ(EmuCheckRangeFlags(f.Process, a, 0x3001, 0x1), 0x80000001u);
  EXPECT_EQ(EmuCheckRangeFlags(f.Process, ~0ULL - 5, 100, 0x1), 0x80000001u);
}

}  // namespace
