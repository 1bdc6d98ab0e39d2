// Guest page tables and the machine's pool of page frames.
//
// Every process maps 4 KB guest pages through a four-level table of host
// records to frames of one pool per machine. Frames are shared by reference
// count (views of one section, copy-on-write pages) and return to the pool's
// free list when the last reference goes. Tables are only allocated where
// something is mapped, and one process holds at most 1,024 leaf tables.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "platform/nt_types.h"

struct TEmuProcess;
struct TEmuSectionView;
class TykBasSeekableStream;

inline constexpr std::uint64_t EMU_PAGE_SIZE = 0x1000;
inline constexpr std::uint64_t EMU_PAGE_MASK = 0xFFF;
// Guest addresses are 64-bit values. The tables map the two canonical halves
// of a four-level processor by their low 48 bits: the low half below 2^47
// (all user memory) and the high half from 0xFFFF800000000000 (where 64-bit
// processes find their descriptor tables). Nothing is mapped between them,
// so no address of one half can reach a page of the other.
inline constexpr std::uint64_t EMU_ADDRESS_LIMIT = 1ULL << 47;
inline constexpr std::uint64_t EMU_HIGH_HALF = 0xFFFF800000000000ULL;
inline constexpr std::uint64_t EMU_TABLE_KEY_MASK = (1ULL << 48) - 1;

// The pages from the page of `address` to the end of its half; 0 for an
// address between the halves.
inline std::uint64_t EmuPagesToHalfEnd(std::uint64_t address) {
  const std::uint64_t page = address & ~EMU_PAGE_MASK;
  if (address < EMU_ADDRESS_LIMIT) return (EMU_ADDRESS_LIMIT - page) >> 12;
  if (address >= EMU_HIGH_HALF) return (0 - page) >> 12;
  return 0;
}
inline constexpr std::uint32_t EMU_MAX_LEAF_TABLES = 1024;
inline constexpr std::uint32_t EMU_INLINE_FRAMES = 256;
inline constexpr std::uint32_t EMU_FRAMES_PER_CHUNK = 64;
inline constexpr std::uint64_t EMU_SHARED_USER_PAGE = 0x7FFE0000;

// TEmuPageEntry::State bits.
enum : std::uint32_t {
  EMU_PAGE_READ = 0x1,
  EMU_PAGE_WRITE = 0x2,
  EMU_PAGE_EXECUTE = 0x4,
  EMU_PAGE_ACCESS = 0x7,
  EMU_PAGE_LOADER_MARK = 0x8,
  EMU_PAGE_ACCESSED = 0x10,
  EMU_PAGE_DIRTY = CPU_PAGE_STATE_WRITTEN,
  // The processor keeps decoded code of this page's frame under the frame's
  // (odd) code version: every write through this entry gives the frame a
  // new version (CPU_PAGE_STATE_CODE). The walk's gives an even one and
  // takes the mark away; a store within a dirty page whose frame this
  // entry alone maps (the fast path's, or the processor's own through its
  // direct page) gives a new odd one and leaves the page watched.
  EMU_PAGE_CODE = CPU_PAGE_STATE_CODE,
  EMU_PAGE_HAS_FRAME = 0x80,
  EMU_PAGE_COMMITTED = 0x10000,
  EMU_PAGE_IMAGE = 0x20000,
  EMU_PAGE_DATA_VIEW = 0x40000,
  EMU_PAGE_KIND = 0x70000,
  EMU_PAGE_COPY_ON_WRITE = 0x100000,
  EMU_PAGE_GUARD = 0x200000,
  EMU_PAGE_SHARED_WITH_SECTION = 0x400000,
  EMU_PAGE_SPECIAL = 0x800000,
  EMU_PAGE_LOCKED = 0x1000000,
  EMU_PAGE_PRIVATE_COPY = 0x40000000,
  // The protection part of a state word: access bits, copy-on-write, guard.
  EMU_PAGE_PROTECTION = 0x300007,
};

// TEmuFramePool::Flags bit: the pool ran dry and nobody has reported it yet.
inline constexpr std::uint32_t EMU_POOL_RAN_DRY = 0x80000000u;

struct TEmuPageFrame {
  TEmuPageFrame* Next;  // free-list link
  std::uint32_t RefCount;
  std::uint32_t Flags;  // EMU_PAGE_DIRTY taken over from entries
  // The version word of the processor's code cache (TCpuContext::
  // CodePageVersion): a new even value from the pool whenever the frame is
  // handed out or written through an entry marked EMU_PAGE_CODE by the
  // walk, made odd when code is fetched from it; a new odd value from the
  // pool for a store that leaves the page watched (EMU_PAGE_CODE).
  std::uint64_t CodeVersion;
  std::uint8_t Data[EMU_PAGE_SIZE];
};

struct TEmuFrameChunk {
  TEmuFrameChunk* Next;
  TEmuPageFrame Frames[EMU_FRAMES_PER_CHUNK];
};

struct TEmuPageEntry {
  std::uint8_t* HostData;
  TEmuPageFrame* Frame;
  TEmuSectionView* View;
  const void* SectionHeader;
  std::uint32_t State;
};

struct TEmuLeafTable {
  TEmuPageEntry Entries[512];
};
struct TEmuLevel3Table {
  TEmuLeafTable* Tables[512];
};
struct TEmuLevel2Table {
  TEmuLevel3Table* Tables[512];
};

// The page-table pieces of a machine's address spaces: about what a
// program's usual address space needs (its image, the system DLLs, stack,
// heaps and the shared pages). One block, allocated zeroed at the pool's
// first need, so that a piece is touched only where its entries are used,
// and beyond it pieces come from the heap.
inline constexpr std::uint32_t EMU_ARENA_LEAF_TABLES = 12;
inline constexpr std::uint32_t EMU_ARENA_LEVEL3_TABLES = 8;
inline constexpr std::uint32_t EMU_ARENA_LEVEL2_TABLES = 3;
struct TEmuTableArena {
  TEmuLeafTable Leaves[EMU_ARENA_LEAF_TABLES];
  TEmuLevel3Table Level3[EMU_ARENA_LEVEL3_TABLES];
  TEmuLevel2Table Level2[EMU_ARENA_LEVEL2_TABLES];
};

// A piece of the arena given back: the link of its free list.
struct TEmuFreeTablePiece {
  TEmuFreeTablePiece* Next;
};

// The inline frames are handed out in order the first time the free list is
// empty (InlineUsed counts them), so making a pool touches none of them.
struct TEmuFramePool {
  TEmuPageFrame* FreeList;
  TEmuFrameChunk* Chunks;
  std::uint32_t TotalTaken;
  std::uint32_t InUse;
  std::uint32_t Peak;
  std::uint32_t Capacity;
  std::uint32_t Limit;
  std::uint32_t Flags;
  std::uint32_t InlineUsed;
  std::uint64_t LastCodeVersion;  // the frames' code versions count here
  // Counts the changes to what the entries of this pool's tables serve:
  // an entry's frame or state (but the accessed, dirty and code marks) and
  // a frame's sharing (EmuPagesChanged). What a fetch found while the count
  // stays the same still stands. Never 0.
  std::uint64_t PageGeneration;
  // The arena's pieces are handed out in order, then from their free lists.
  // ArenaZero: the pieces not handed out yet are zero (a new arena).
  TEmuTableArena* Arena;
  std::uint32_t ArenaLeavesUsed;
  std::uint32_t ArenaLevel3Used;
  std::uint32_t ArenaLevel2Used;
  bool ArenaZero;
  TEmuFreeTablePiece* FreeLeaves;
  TEmuFreeTablePiece* FreeLevel3;
  TEmuFreeTablePiece* FreeLevel2;
  // Room for chunks lent by the pool's owner (ChunkRoomCount of them),
  // handed out in order (ChunkRoomUsed) before any chunk comes from the
  // heap, and never freed by the pool.
  TEmuFrameChunk* ChunkRoom;
  std::uint32_t ChunkRoomCount;
  std::uint32_t ChunkRoomUsed;
  TEmuPageFrame Inline[EMU_INLINE_FRAMES];
};

// Every change of an entry's frame, host address or state (but setting
// the accessed, dirty and code marks) and of a frame's reference count
// counts here.
inline void EmuPagesChanged(TEmuFramePool* pool) { ++pool->PageGeneration; }

// A new code version for a frame whose bytes change (or are given to other
// content): the decoded code kept under its old version is dropped.
inline void EmuNewCodeVersion(TEmuFramePool* pool, TEmuPageFrame* frame) {
  frame->CodeVersion = ++pool->LastCodeVersion << 1;
}

struct TEmuPageTable {
  TEmuFramePool* Pool;
  TEmuLevel2Table* Top[512];
  std::uint32_t FramesTaken;
  std::uint32_t MappedPages;
  std::uint32_t LeafTables;
  // The leaf table of the last 2 MB area looked up. Leaf tables live until
  // the whole table is freed, so the pointer never dangles.
  std::uint64_t CachedLeafKey;
  TEmuLeafTable* CachedLeaf;
};

// ---------------------------------------------------------------------------
// Frame pool.
// `arena`: one an earlier pool gave up (EmuTakeTableArena), or null for a
// new one at the first need; `arenaZero`: the arena was never used (all
// zero), so its pieces need no clearing. `chunkRoom`: `chunkRoomCount`
// chunks of memory the caller owns, taken before the heap's (null: none).
void EmuInitFramePool(TEmuFramePool* pool, std::uint32_t limit, TEmuTableArena* arena = nullptr,
                      bool arenaZero = false, TEmuFrameChunk* chunkRoom = nullptr,
                      std::uint32_t chunkRoomCount = 0);
void EmuReleaseFramePool(TEmuFramePool* pool);
// The pool's arena, which it no longer owns (null when it has none): for a
// later pool, once every table of this one is freed.
TEmuTableArena* EmuTakeTableArena(TEmuFramePool* pool);

// ---------------------------------------------------------------------------
// Tables.
void EmuInitPageTable(TEmuPageTable* table, TEmuFramePool* pool);
void EmuFreePageTable(TEmuPageTable* table);
int EmuEnsurePageTables(TEmuPageTable* table, std::uint64_t address, std::uint64_t pages);
bool EmuEnsureLeafTable(TEmuPageTable* table, std::uint64_t address);

// The entry of a guest address, or null when no leaf table covers it.
TEmuPageEntry* EmuFindPageEntrySlow(TEmuPageTable* table, std::uint64_t address);
inline TEmuPageEntry* EmuFindPageEntry(TEmuPageTable* table, std::uint64_t address) {
  if ((address >> 21) == table->CachedLeafKey)
    return &table->CachedLeaf->Entries[(address >> 12) & 511];
  return EmuFindPageEntrySlow(table, address);
}

std::uint32_t EmuSetPageFlags(TEmuPageTable* table, std::uint64_t address, std::uint64_t pages,
                              std::uint32_t clear, std::uint32_t set);
std::uint32_t EmuGetPageFlags(TEmuPageTable* table, std::uint64_t address);
void EmuUnmapPages(TEmuPageTable* table, std::uint64_t address, std::uint64_t pages);

// Calls fn(entry, pageAddress) for every entry that exists in the range,
// skipping absent tables as a whole, so a walk over a huge sparse range
// costs the tables that exist, not the pages it spans.
// A range never runs past the end of its half.
template <class F>
void EmuForEachPageEntry(TEmuPageTable* table, std::uint64_t address, std::uint64_t pages, F fn) {
  const std::uint64_t room = EmuPagesToHalfEnd(address);
  if (room == 0) return;
  // The walk counts table keys (the low 48 bits); `half` gives the entries
  // their guest addresses back.
  const std::uint64_t half = address & ~EMU_TABLE_KEY_MASK;
  std::uint64_t page = (address & EMU_TABLE_KEY_MASK) >> 12;
  const std::uint64_t end = page + (pages < room ? pages : room);
  while (page < end) {
    TEmuLevel2Table* l2 = table->Top[(page >> 27) & 511];
    if (!l2) {
      page = (page | ((1ULL << 27) - 1)) + 1;
      continue;
    }
    TEmuLevel3Table* l3 = l2->Tables[(page >> 18) & 511];
    if (!l3) {
      page = (page | ((1ULL << 18) - 1)) + 1;
      continue;
    }
    TEmuLeafTable* leaf = l3->Tables[(page >> 9) & 511];
    if (!leaf) {
      page = (page | 511) + 1;
      continue;
    }
    const std::uint64_t leafEnd = (page | 511) + 1;
    const std::uint64_t stop = leafEnd < end ? leafEnd : end;
    for (; page < stop; ++page) fn(&leaf->Entries[page & 511], half | (page << 12));
  }
}

// ---------------------------------------------------------------------------
// Frames of entries.
std::uint8_t* EmuTakePageFrame(TEmuPageTable* table, TEmuPageEntry* entry);
void EmuReleasePageFrame(TEmuPageTable* table, TEmuPageEntry* entry);
std::uint8_t* EmuSplitSharedPage(TEmuPageTable* table, TEmuPageEntry* entry);
// Drops one reference of a frame; the last one returns it to the pool.
void EmuDropFrameReference(TEmuFramePool* pool, TEmuPageFrame* frame);

// ---------------------------------------------------------------------------
// Process-level operations.
NTSTATUS EmuCommitPages(TEmuProcess* process, std::uint64_t address, std::uint64_t size,
                        std::uint32_t protection);
NTSTATUS EmuMapImageViewPages(TEmuProcess* process, TEmuSectionView* view);
NTSTATUS EmuMapDataViewPages(TEmuProcess* process, TEmuSectionView* view,
                             std::uint32_t protection);
std::uint8_t* EmuFaultInPage(TEmuProcess* process, TEmuPageEntry* entry,
                             std::uint64_t pageAddress);
TCpuStatus EmuCheckSpecialPage(TCpuContext* cpu, TEmuPageEntry* entry,
                               std::uint64_t pageAddress);
// Writes the dirty pages of a range back to a file's stream at the matching
// offsets; bytes at or past `fileEnd` (the file's end, which a view's last
// page may reach beyond) stay out of the file. Answers the pages written.
std::uint32_t EmuWriteBackDirtyPages(TEmuProcess* process, std::uint64_t address,
                                     std::uint64_t size, std::int64_t fileOffset,
                                     TykBasSeekableStream* stream, std::uint64_t fileEnd = ~0ULL);
std::uint32_t EmuCheckRangeFlags(TEmuProcess* process, std::uint64_t address,
                                 std::uint64_t size, std::uint32_t bits);
