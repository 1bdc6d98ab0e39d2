// Page tables, page frames and the page-level operations of a process.
#include "machine/memory/page_table.h"

#include <cstdlib>
#include <cstring>

#include "machine/processes/process.h"
#include "machine/memory/section_pages.h"
#include "runtime/stream.h"

// ---------------------------------------------------------------------------
// Frame pool.

void EmuInitFramePool(TEmuFramePool* pool, std::uint32_t limit, TEmuTableArena* arena, bool arenaZero,
                      TEmuFrameChunk* chunkRoom, std::uint32_t chunkRoomCount) {
  pool->FreeList = nullptr;
  pool->Chunks = nullptr;
  pool->TotalTaken = 0;
  pool->InUse = 0;
  pool->Peak = 0;
  // Capacity counts the inline frames from the start. PopFrame compares it with Limit only before
  // adding a chunk, so the pool can end above Limit: with 300 it gives 256 inline frames and then
  // a chunk of 64, 320 in all.
  pool->Capacity = EMU_INLINE_FRAMES;
  pool->Limit = limit;
  pool->Flags = 0;
  pool->InlineUsed = 0;
  pool->LastCodeVersion = 0;
  pool->PageGeneration = 1;
  pool->Arena = arena;
  pool->ArenaLeavesUsed = 0;
  pool->ArenaLevel3Used = 0;
  pool->ArenaLevel2Used = 0;
  pool->ArenaZero = arena && arenaZero;
  pool->FreeLeaves = nullptr;
  pool->FreeLevel3 = nullptr;
  pool->FreeLevel2 = nullptr;
  // Room and count are kept only as a pair. If either is missing both are cleared, so PopFrame can
  // go by the count alone and EmuReleaseFramePool by the pointer alone.
  pool->ChunkRoom = chunkRoomCount ? chunkRoom : nullptr;
  pool->ChunkRoomCount = chunkRoom ? chunkRoomCount : 0;
  pool->ChunkRoomUsed = 0;
}

// The used counts are set to full because TakeTablePiece makes a new arena while its count is 0;
// from here on pieces come from the heap. The free lists go too, as their links lie inside the
// arena. A table freed after this would pass its arena pieces to free, since GiveBackTablePiece no
// longer knows their range.
TEmuTableArena* EmuTakeTableArena(TEmuFramePool* pool) {
  TEmuTableArena* arena = pool->Arena;
  pool->Arena = nullptr;
  pool->ArenaLeavesUsed = EMU_ARENA_LEAF_TABLES;
  pool->ArenaLevel3Used = EMU_ARENA_LEVEL3_TABLES;
  pool->ArenaLevel2Used = EMU_ARENA_LEVEL2_TABLES;
  pool->FreeLeaves = nullptr;
  pool->FreeLevel3 = nullptr;
  pool->FreeLevel2 = nullptr;
  return arena;
}

// Reference counts are not looked at: tables and section arrays must have dropped their frames
// before, because the chunks holding them go away here.
void EmuReleaseFramePool(TEmuFramePool* pool) {
  TEmuFrameChunk* c = pool->Chunks;
  TEmuFrameChunk* const room = pool->ChunkRoom;
  while (c) {
    TEmuFrameChunk* next = c->Next;
    if (!room || c < room || c >= room + pool->ChunkRoomCount) std::free(c);
    c = next;
  }
  pool->Chunks = nullptr;
  pool->ChunkRoom = nullptr;
  pool->ChunkRoomCount = 0;
  pool->ChunkRoomUsed = 0;
  pool->FreeList = nullptr;
  // With no free list, no inline frames left and Capacity not below Limit, PopFrame answers null
  // from now on.
  pool->Capacity = 0;
  pool->InUse = 0;
  pool->Limit = 0;
  pool->InlineUsed = EMU_INLINE_FRAMES;
  // An arena passed in at init belongs to the pool and is freed here, unless EmuTakeTableArena
  // took it out earlier.
  std::free(EmuTakeTableArena(pool));
}

namespace {

// Tries the free list, then the next inline frame, then a new chunk. Data is not cleared, so a
// reused frame still holds its last owner's bytes and the caller must fill or zero it.
TEmuPageFrame* PopFrame(TEmuFramePool* pool) {
  TEmuPageFrame* f = pool->FreeList;
  if (f) {
    pool->FreeList = f->Next;
  } else if (pool->InlineUsed < EMU_INLINE_FRAMES) {
    f = &pool->Inline[pool->InlineUsed++];
  } else if (pool->Capacity < pool->Limit) {
    TEmuFrameChunk* chunk = pool->ChunkRoomUsed < pool->ChunkRoomCount
                                ? &pool->ChunkRoom[pool->ChunkRoomUsed++]
                                : static_cast<TEmuFrameChunk*>(std::malloc(sizeof(TEmuFrameChunk)));
    if (!chunk) return nullptr;
    chunk->Next = pool->Chunks;
    pool->Chunks = chunk;
    pool->Capacity += EMU_FRAMES_PER_CHUNK;
    // Pushed from the last frame down to 1, so the list hands them out in rising order. Frame 0
    // goes straight to the caller and is not listed.
    for (std::uint32_t i = EMU_FRAMES_PER_CHUNK - 1; i >= 1; --i) {
      chunk->Frames[i].Next = pool->FreeList;
      pool->FreeList = &chunk->Frames[i];
    }
    f = &chunk->Frames[0];
  } else {
    return nullptr;
  }
  f->Next = nullptr;
  f->RefCount = 1;
  f->Flags = 0;
  // The counter is raised and then doubled: with LastCodeVersion at 4 the frame gets 10. The new
  // value keeps code decoded from the frame's former content from matching.
  EmuNewCodeVersion(pool, f);
  ++pool->TotalTaken;
  if (++pool->InUse > pool->Peak) pool->Peak = pool->InUse;
  return f;
}

// A frame for an entry; sets the pool's ran-dry flag when none can be had.
TEmuPageFrame* TakeFrame(TEmuPageTable* table) {
  TEmuPageFrame* f = PopFrame(table->Pool);
  if (!f) {
    table->Pool->Flags |= EMU_POOL_RAN_DRY;
    return nullptr;
  }
  // Releasing a frame does not lower FramesTaken, unlike MappedPages; it grows until
  // EmuFreePageTable clears the table.
  ++table->FramesTaken;
  return f;
}

// Takes over a reference the caller already holds and does not raise RefCount. The entry must have
// no frame: an old one would be overwritten without its reference being dropped, and the page
// would be counted twice.
void AttachFrame(TEmuPageTable* table, TEmuPageEntry* entry, TEmuPageFrame* frame) {
  EmuPagesChanged(table->Pool);
  entry->Frame = frame;
  entry->HostData = frame->Data;
  entry->State |= EMU_PAGE_HAS_FRAME;
  ++table->MappedPages;
}

}  // namespace

// The caller must own a reference. Dropping one at 0 would wrap the unsigned count and the frame
// would not come back to the list.
void EmuDropFrameReference(TEmuFramePool* pool, TEmuPageFrame* frame) {
  EmuPagesChanged(pool);
  if (--frame->RefCount == 0) {
    frame->Next = pool->FreeList;
    pool->FreeList = frame;
    --pool->InUse;
  }
}

// ---------------------------------------------------------------------------
// Tables.

namespace {

// Where each kind of table piece lies in the arena.
template <typename T>
struct TArenaPlace;
// Used and Free answer references into the pool, so the two templates below change the counters
// and list heads directly. Each piece type has its own list, which keeps pieces of different sizes
// apart.
template <>
struct TArenaPlace<TEmuLeafTable> {
  static constexpr std::uint32_t kCount = EMU_ARENA_LEAF_TABLES;
  static TEmuLeafTable* First(TEmuTableArena* a) { return a->Leaves; }
  static std::uint32_t& Used(TEmuFramePool* p) { return p->ArenaLeavesUsed; }
  static TEmuFreeTablePiece*& Free(TEmuFramePool* p) { return p->FreeLeaves; }
};
template <>
struct TArenaPlace<TEmuLevel3Table> {
  static constexpr std::uint32_t kCount = EMU_ARENA_LEVEL3_TABLES;
  static TEmuLevel3Table* First(TEmuTableArena* a) { return a->Level3; }
  static std::uint32_t& Used(TEmuFramePool* p) { return p->ArenaLevel3Used; }
  static TEmuFreeTablePiece*& Free(TEmuFramePool* p) { return p->FreeLevel3; }
};
template <>
struct TArenaPlace<TEmuLevel2Table> {
  static constexpr std::uint32_t kCount = EMU_ARENA_LEVEL2_TABLES;
  static TEmuLevel2Table* First(TEmuTableArena* a) { return a->Level2; }
  static std::uint32_t& Used(TEmuFramePool* p) { return p->ArenaLevel2Used; }
  static TEmuFreeTablePiece*& Free(TEmuFramePool* p) { return p->FreeLevel2; }
};

// A cleared table piece: from the free list, the arena (made at the first
// need), or the heap.
template <typename T>
T* TakeTablePiece(TEmuFramePool* pool) {
  using P = TArenaPlace<T>;
  if (pool) {
    if (TEmuFreeTablePiece* piece = P::Free(pool)) {
      P::Free(pool) = piece->Next;
      // The link lies in the piece's first bytes, so it is read before this wipes it. The whole
      // piece is cleared because old entries are still in it.
      std::memset(static_cast<void*>(piece), 0, sizeof(T));
      return reinterpret_cast<T*>(piece);
    }
    // If the calloc fails the count stays 0, so the next request tries again, and this one falls
    // through to the heap.
    if (!pool->Arena && P::Used(pool) == 0) {
      pool->Arena = static_cast<TEmuTableArena*>(std::calloc(1, sizeof(TEmuTableArena)));
      pool->ArenaZero = pool->Arena != nullptr;
    }
    if (pool->Arena && P::Used(pool) < P::kCount) {
      T* piece = &P::First(pool->Arena)[P::Used(pool)++];
      if (!pool->ArenaZero) std::memset(static_cast<void*>(piece), 0, sizeof(T));
      return piece;
    }
  }
  return static_cast<T*>(std::calloc(1, sizeof(T)));
}

template <typename T>
void GiveBackTablePiece(TEmuFramePool* pool, T* piece) {
  using P = TArenaPlace<T>;
  // The address alone tells where a piece came from. The arena's used count is not lowered, so a
  // returned piece is reached again only through the free list.
  if (pool && pool->Arena && piece >= P::First(pool->Arena) && piece < P::First(pool->Arena) + P::kCount) {
    auto* link = reinterpret_cast<TEmuFreeTablePiece*>(piece);
    link->Next = P::Free(pool);
    P::Free(pool) = link;
  } else {
    std::free(piece);
  }
}

}  // namespace

void EmuInitPageTable(TEmuPageTable* table, TEmuFramePool* pool) {
  std::memset(table, 0, sizeof(*table));
  table->Pool = pool;
  // address >> 21 has at most 43 bits, so all ones matches no address. With 0 here, a first lookup
  // below 2 MB would go through the null CachedLeaf.
  table->CachedLeafKey = ~0ULL;
}

// Drops only this table's reference to each frame, so frames still held by a section array or
// another process stay in use. Afterwards the table is as EmuInitPageTable leaves it, with the
// same pool, and can be filled again.
void EmuFreePageTable(TEmuPageTable* table) {
  EmuPagesChanged(table->Pool);
  for (TEmuLevel2Table* l2 : table->Top) {
    if (!l2) continue;
    for (TEmuLevel3Table* l3 : l2->Tables) {
      if (!l3) continue;
      for (TEmuLeafTable* leaf : l3->Tables) {
        if (!leaf) continue;
        for (TEmuPageEntry& e : leaf->Entries)
          if (e.Frame) EmuDropFrameReference(table->Pool, e.Frame);
        GiveBackTablePiece(table->Pool, leaf);
      }
      GiveBackTablePiece(table->Pool, l3);
    }
    GiveBackTablePiece(table->Pool, l2);
  }
  TEmuFramePool* pool = table->Pool;
  std::memset(table, 0, sizeof(*table));
  table->Pool = pool;
  table->CachedLeafKey = ~0ULL;
}

// Each level takes 9 bits of the address. For 0x7FFE0000 the path is Top[0], level 2 slot 1, level
// 3 slot 511 and leaf entry 480.
TEmuPageEntry* EmuFindPageEntrySlow(TEmuPageTable* table, std::uint64_t address) {
  // The masks below drop the bits above 47, so without this test an address between the halves
  // would land on a page of one of them.
  if (address >= EMU_ADDRESS_LIMIT && address < EMU_HIGH_HALF) return nullptr;
  TEmuLevel2Table* l2 = table->Top[(address >> 39) & 511];
  if (!l2) return nullptr;
  TEmuLevel3Table* l3 = l2->Tables[(address >> 30) & 511];
  if (!l3) return nullptr;
  TEmuLeafTable* leaf = l3->Tables[(address >> 21) & 511];
  if (!leaf) return nullptr;
  // The key keeps the upper address bits, so the inline lookup cannot confuse the two halves. A
  // failed lookup leaves the cache as it was.
  table->CachedLeafKey = address >> 21;
  table->CachedLeaf = leaf;
  return &leaf->Entries[(address >> 12) & 511];
}

// Answers true for a leaf that already exists, even at the leaf limit.
bool EmuEnsureLeafTable(TEmuPageTable* table, std::uint64_t address) {
  if (address >= EMU_ADDRESS_LIMIT && address < EMU_HIGH_HALF) return false;
  TEmuLevel2Table*& l2 = table->Top[(address >> 39) & 511];
  if (l2) {
    TEmuLevel3Table* l3 = l2->Tables[(address >> 30) & 511];
    if (l3 && l3->Tables[(address >> 21) & 511]) return true;
  }
  // A leaf is needed: refuse before allocating anything at the limit.
  if (table->LeafTables >= EMU_MAX_LEAF_TABLES) return false;
  if (!l2) {
    l2 = TakeTablePiece<TEmuLevel2Table>(table->Pool);
    if (!l2) return false;
  }
  TEmuLevel3Table*& l3 = l2->Tables[(address >> 30) & 511];
  if (!l3) {
    l3 = TakeTablePiece<TEmuLevel3Table>(table->Pool);
    // An upper table made before a later step fails stays linked and empty; the next attempt uses
    // it and EmuFreePageTable gives it back.
    if (!l3) return false;
  }
  TEmuLeafTable*& leaf = l3->Tables[(address >> 21) & 511];
  leaf = TakeTablePiece<TEmuLeafTable>(table->Pool);
  if (!leaf) return false;
  ++table->LeafTables;
  return true;
}

// Answers 0 or -1. On failure, leaves made so far stay, but their entries are zero, so no page
// becomes mapped. Zero pages succeed only for an address inside one of the halves.
int EmuEnsurePageTables(TEmuPageTable* table, std::uint64_t address, std::uint64_t pages) {
  const std::uint64_t room = EmuPagesToHalfEnd(address);
  if (room == 0) return -1;
  if (pages == 0) return 0;
  // This also bounds pages by 2^35, so the sum below cannot overflow.
  if (pages > room) return -1;
  // The 2 MB areas the range touches. Two pages from 0x1FF000 start at page 511 of an area: (511 +
  // 2 + 511) / 512 = 2.
  const std::uint64_t areas = (((address >> 12) & 511) + pages + 511) / 512;
  // More areas than one table may ever hold leaves for: refused before any
  // table is made for it.
  if (areas > EMU_MAX_LEAF_TABLES) return -1;
  std::uint64_t a = address & ~((1ULL << 21) - 1);
  // Each pass finds an existing leaf or makes one of at most 1,024, so the
  // loop ends after a bounded number of passes however large the range.
  for (std::uint64_t i = 0; i < areas; ++i, a += 1ULL << 21)
    if (!EmuEnsureLeafTable(table, a)) return -1;
  return 0;
}

// A bit in both clear and set ends up set. Pages without a leaf table are skipped; the answer is
// the new state of the last entry visited, or 0 if there was none.
std::uint32_t EmuSetPageFlags(TEmuPageTable* table, std::uint64_t address, std::uint64_t pages,
                              std::uint32_t clear, std::uint32_t set) {
  std::uint32_t last = 0;
  EmuPagesChanged(table->Pool);
  EmuForEachPageEntry(table, address, pages, [&](TEmuPageEntry* e, std::uint64_t) {
    e->State = set | (e->State & ~clear);
    last = e->State;
  });
  return last;
}

std::uint32_t EmuGetPageFlags(TEmuPageTable* table, std::uint64_t address) {
  TEmuPageEntry* e = EmuFindPageEntry(table, address);
  return e ? e->State : 0;
}

// Entries are emptied but their leaf tables stay, which keeps the cached leaf pointer valid.
void EmuUnmapPages(TEmuPageTable* table, std::uint64_t address, std::uint64_t pages) {
  EmuPagesChanged(table->Pool);
  EmuForEachPageEntry(table, address, pages, [&](TEmuPageEntry* e, std::uint64_t) {
    if (e->Frame) {
      // The dirty mark moves to the frame before the entry is cleared, so EmuWriteBackSectionPages
      // can still find a page whose view is gone. If this was the last reference, the mark ends
      // when PopFrame reuses the frame.
      e->Frame->Flags |= e->State & EMU_PAGE_DIRTY;
      EmuDropFrameReference(table->Pool, e->Frame);
      --table->MappedPages;
    }
    e->HostData = nullptr;
    e->Frame = nullptr;
    e->View = nullptr;
    e->SectionHeader = nullptr;
    e->State = 0;
  });
}

// ---------------------------------------------------------------------------
// Frames of entries.

std::uint8_t* EmuTakePageFrame(TEmuPageTable* table, TEmuPageEntry* entry) {
  TEmuPageFrame* f = TakeFrame(table);
  if (!f) return nullptr;
  AttachFrame(table, entry, f);
  return f->Data;
}

// Unlike EmuUnmapPages this keeps the kind, protection and view, so EmuFaultInPage can serve the
// page again; a committed page then comes back as zeros.
void EmuReleasePageFrame(TEmuPageTable* table, TEmuPageEntry* entry) {
  EmuPagesChanged(table->Pool);
  if (!entry->Frame) return;
  EmuDropFrameReference(table->Pool, entry->Frame);
  --table->MappedPages;
  entry->State &= ~(EMU_PAGE_HAS_FRAME | EMU_PAGE_CODE);
  entry->HostData = nullptr;
  entry->Frame = nullptr;
}

// The entry must already have a frame. It has one before and after, so MappedPages does not
// change.
std::uint8_t* EmuSplitSharedPage(TEmuPageTable* table, TEmuPageEntry* entry) {
  EmuPagesChanged(table->Pool);
  TEmuPageFrame* old = entry->Frame;
  // A section's array holds a reference of its own, so a page loaded from a section is copied even
  // when one view maps it, and the array keeps the original. With a single reference only the
  // marks change.
  if (old->RefCount > 1) {
    TEmuPageFrame* f = TakeFrame(table);
    // Nothing of the entry has changed yet, so it still maps the shared frame when the pool is
    // dry.
    if (!f) return nullptr;
    std::memcpy(f->Data, old->Data, EMU_PAGE_SIZE);
    EmuDropFrameReference(table->Pool, old);
    entry->Frame = f;
    entry->HostData = f->Data;
  }
  // The private mark makes EmuWriteBackDirtyPages skip this page, so the copy does not reach the
  // file.
  entry->State = (entry->State & ~(EMU_PAGE_COPY_ON_WRITE | EMU_PAGE_SHARED_WITH_SECTION)) |
                 EMU_PAGE_PRIVATE_COPY;
  return entry->HostData;
}

// ---------------------------------------------------------------------------
// Process-level operations.

NTSTATUS EmuCommitPages(TEmuProcess* process, std::uint64_t address, std::uint64_t size,
                        std::uint32_t protection) {
  // Rounds up without adding to size first, which could overflow: 0x1001 gives 1 + 1 = 2 pages.
  const std::uint64_t pages = size / EMU_PAGE_SIZE + ((size & EMU_PAGE_MASK) != 0);
  TEmuPageTable* table = &process->PageTable;
  // All tables are made before any entry changes, so a failure commits nothing and the lookups
  // below cannot answer null.
  if (EmuEnsurePageTables(table, address, pages) != 0) return -1;
  EmuPagesChanged(table->Pool);
  for (std::uint64_t i = 0; i < pages; ++i) {
    TEmuPageEntry* e = EmuFindPageEntry(table, address + i * EMU_PAGE_SIZE);
    // Only the protection bits are replaced. A page that already has a frame keeps it and its
    // content.
    e->State = (e->State & ~EMU_PAGE_PROTECTION) | protection | EMU_PAGE_COMMITTED;
  }
  return 0;
}

namespace {

std::uint64_t ViewPages(const TEmuSectionView* view) {
  return view->Size / EMU_PAGE_SIZE + ((view->Size & EMU_PAGE_MASK) != 0);
}

// Every page of a view must have a slot in its section's frame array: a view
// reaching past the array is refused rather than let a first touch index
// beyond it.
bool ViewFitsFrameArray(const TEmuSectionView* view) {
  const TEmuSectionObject* s = view->Section;
  if (!s || (view->Offset & EMU_PAGE_MASK)) return false;
  const std::uint64_t first = view->Offset / EMU_PAGE_SIZE;
  // The first comparison keeps the subtraction from wrapping. With 10 slots and a view starting at
  // slot 8, at most 2 pages fit.
  return first <= s->FrameCount && ViewPages(view) <= s->FrameCount - first;
}

}  // namespace

// Only describes the pages; frames are taken at the first touch by EmuFaultInPage. Frame and
// HostData are not reset, so the range must have been unmapped before.
NTSTATUS EmuMapImageViewPages(TEmuProcess* process, TEmuSectionView* view) {
  if (!ViewFitsFrameArray(view) || !view->Section->Image) return STATUS_INVALID_VIEW_SIZE;
  TEmuPageTable* table = &process->PageTable;
  const std::uint64_t pages = ViewPages(view);
  if (EmuEnsurePageTables(table, view->Base, pages) != 0) return STATUS_NO_MEMORY;
  EmuPagesChanged(table->Pool);
  const TEmuImageDescriptor* image = view->Section->Image;
  // With an alignment below a page, several sections can share one page, so the whole view gets
  // one state instead of a protection per section.
  if (image->SectionAlignment < EMU_PAGE_SIZE) {
    for (std::uint64_t i = 0; i < pages; ++i) {
      TEmuPageEntry* e = EmuFindPageEntry(table, view->Base + i * EMU_PAGE_SIZE);
      // Shared with section, copy-on-write and image, with read, write and execute.
      e->State = 0x520007;
      e->View = view;
      e->SectionHeader = image->SectionCount ? &image->Sections[0] : nullptr;
    }
    return 0;
  }
  // Pages that no section covers keep their earlier entry; where two sections cover one page, the
  // later one wins.
  for (std::uint32_t s = 0; s < image->SectionCount; ++s) {
    const TEmuImageSection& sec = image->Sections[s];
    std::uint32_t state = EMU_PAGE_IMAGE | EMU_PAGE_SHARED_WITH_SECTION;
    // The tested bits are the PE section flags: execute, read, write and, inside the write case,
    // shared. A writable section is copy-on-write unless it is shared; then its views keep using
    // one frame.
    if (sec.Characteristics & 0x20000000) state |= EMU_PAGE_EXECUTE;
    if (sec.Characteristics & 0x40000000) state |= EMU_PAGE_READ;
    if (sec.Characteristics & 0x80000000) {
      state |= EMU_PAGE_COPY_ON_WRITE | EMU_PAGE_WRITE;
      if (sec.Characteristics & 0x10000000)
        state &= ~(EMU_PAGE_COPY_ON_WRITE | EMU_PAGE_SHARED_WITH_SECTION);
    }
    const std::uint64_t firstPage = sec.VirtualAddress / EMU_PAGE_SIZE;
    // Counts from the start of the section's first page. VirtualAddress 0x1800 with size 0x1000
    // gives (0x1000 + 0x800 + 0xFFF) / 0x1000 = 2, pages 1 and 2. The 64-bit sum cannot overflow.
    const std::uint64_t count =
        (std::uint64_t(sec.VirtualSize) + (sec.VirtualAddress & EMU_PAGE_MASK) + EMU_PAGE_MASK) /
        EMU_PAGE_SIZE;
    for (std::uint64_t p = firstPage; p < firstPage + count && p < pages; ++p) {
      TEmuPageEntry* e = EmuFindPageEntry(table, view->Base + p * EMU_PAGE_SIZE);
      e->State = state;
      e->View = view;
      e->SectionHeader = &sec;
    }
  }
  return 0;
}

// Protection is given in EMU_PAGE bits and replaces the whole state word, so as with image views
// the range must hold no frames.
NTSTATUS EmuMapDataViewPages(TEmuProcess* process, TEmuSectionView* view,
                             std::uint32_t protection) {
  if (!ViewFitsFrameArray(view)) return STATUS_INVALID_VIEW_SIZE;
  TEmuPageTable* table = &process->PageTable;
  const std::uint64_t pages = ViewPages(view);
  if (EmuEnsurePageTables(table, view->Base, pages) != 0) return STATUS_NO_MEMORY;
  EmuPagesChanged(table->Pool);
  for (std::uint64_t i = 0; i < pages; ++i) {
    TEmuPageEntry* e = EmuFindPageEntry(table, view->Base + i * EMU_PAGE_SIZE);
    e->State = protection | EMU_PAGE_DATA_VIEW;
    e->View = view;
    e->SectionHeader = nullptr;
  }
  return 0;
}

std::uint8_t* EmuFaultInPage(TEmuProcess* process, TEmuPageEntry* entry,
                             std::uint64_t pageAddress) {
  // The entry must have no frame yet and pageAddress must be its own page, as an entry does not
  // record its address. Null means the page cannot be served: no kind, no usable view, a dry pool
  // or a failed image load.
  TEmuPageTable* table = &process->PageTable;
  const std::uint32_t kind = entry->State & EMU_PAGE_KIND;
  if (kind == EMU_PAGE_COMMITTED) {
    std::uint8_t* data = EmuTakePageFrame(table, entry);
    if (data) std::memset(data, 0, EMU_PAGE_SIZE);
    return data;
  }
  if (kind != EMU_PAGE_IMAGE && kind != EMU_PAGE_DATA_VIEW) return nullptr;
  TEmuSectionView* view = entry->View;
  if (!view || !view->Section || pageAddress < view->Base) return nullptr;
  TEmuSectionObject* section = view->Section;
  const std::uint64_t inView = pageAddress - view->Base;
  // The second test makes sure that Offset + inView fits in 64 bits.
  if (inView >= view->Size || view->Offset > ~inView) return nullptr;
  // An Offset of 0x2000 and a page 0x3000 into the view give slot 5.
  const std::uint64_t index = (view->Offset + inView) / EMU_PAGE_SIZE;
  // Never past the frame array, whatever made the view.
  if (index >= section->FrameCount) return nullptr;
  TEmuPageFrame** slot = EmuSectionFrameSlot(section, std::uint32_t(index));
  if (!slot) return nullptr;
  TEmuPageFrame* shared = *slot;
  // Another view has loaded this page already. The entry gets a reference of its own and the
  // content is not read again, so both see the same bytes.
  if (shared) {
    EmuPagesChanged(table->Pool);
    ++shared->RefCount;
    ++table->FramesTaken;
    AttachFrame(table, entry, shared);
    return shared->Data;
  }
  TEmuPageFrame* f = TakeFrame(table);
  if (!f) return nullptr;
  bool filled = true;
  if (kind == EMU_PAGE_DATA_VIEW) {
    std::memset(f->Data, 0, EMU_PAGE_SIZE);
    if (section->Content) {
      std::uint32_t got = 0;
      const TResultCode rc = section->Content->ReadAt(std::int64_t(index * EMU_PAGE_SIZE), f->Data,
                                                      std::uint32_t(EMU_PAGE_SIZE), &got, nullptr);
      // A failed read does not fail the fault: the page is served as zeros, and so is the part
      // beyond a short read.
      if (rc < 0) std::memset(f->Data, 0, EMU_PAGE_SIZE);
      else if (got < EMU_PAGE_SIZE) std::memset(f->Data + got, 0, EMU_PAGE_SIZE - got);
    }
  } else {
    // A loader that fills less than the page leaves zeros, never the bytes
    // of the frame's last owner.
    std::memset(f->Data, 0, EMU_PAGE_SIZE);
    const auto* header = static_cast<const TEmuImageSection*>(entry->SectionHeader);
    filled = section->LoadImagePage &&
             section->LoadImagePage(section, header, index * EMU_PAGE_SIZE, f->Data);
  }
  if (!filled) {
    // The frame is neither attached nor in the slot yet, so this returns it to the pool, and the
    // next touch tries the load again.
    EmuDropFrameReference(table->Pool, f);
    return nullptr;
  }
  AttachFrame(table, entry, f);
  *slot = f;
  EmuPagesChanged(table->Pool);
  // The entry took over the reference from TakeFrame; this second one is the array's and lasts
  // until EmuFreeSectionPages. The loaded page so outlives its last view.
  ++f->RefCount;
  return f->Data;
}

TCpuStatus EmuCheckSpecialPage(TCpuContext* cpu, TEmuPageEntry* entry,
                               std::uint64_t pageAddress) {
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  if (pageAddress == EMU_SHARED_USER_PAGE && (entry->State & EMU_PAGE_SPECIAL)) {
    std::uint8_t* data = entry->HostData;
    if (!data) data = EmuFaultInPage(process, entry, pageAddress);
    if (data) {
      auto* machine = static_cast<TEmuMachine*>(cpu->Machine);
      // The read may come in the middle of steps the processor takes
      // without calling the step callback: the clock counts them first.
      EmuSettleQuietSteps(machine, static_cast<TEmuThread*>(cpu->Thread), false);
      const std::uint32_t tick = EmuGetTickCount(machine);
      // TickCount (0x320) is current for both bitnesses. 32-bit code of
      // the era reads TickCountLow (offset 0) instead and multiplies it by
      // TickCountMultiplier (0x0FA00000, offset 4) >> 24: it counts clock
      // interrupts of 15.625 ms, so it is kept in that unit.
      const auto put = [data](std::uint32_t at, std::uint32_t v) {
        // Written byte by byte, low byte first, whatever the host's own order.
        for (int i = 0; i < 4; ++i) data[at + i] = std::uint8_t(v >> (8 * i));
      };
      put(0x320, tick);
      // Dividing by 15.625 is the same as times 8 / 125: 1000 ms give 64. The product is 64-bit
      // because tick * 8 can pass 32 bits.
      if (!process->Is64Bit) put(0, std::uint32_t(std::uint64_t(tick) * 8 / 125));
    }
    return CPU_DONE;
  }
  if (!(entry->State & EMU_PAGE_GUARD)) return CPU_DONE;
  EmuPagesChanged(process->PageTable.Pool);
  // A guard works once: it is cleared before the fault is reported, so a repeated access gets past
  // it.
  entry->State &= ~EMU_PAGE_GUARD;
  auto* thread = static_cast<TEmuThread*>(cpu->Thread);
  // Only the page right below the thread's StackLimit grows the stack; a guard anywhere else is
  // reported as a fault. The size test keeps the subtraction from wrapping.
  if (!thread || thread->StackLimit < EMU_PAGE_SIZE ||
      pageAddress != thread->StackLimit - EMU_PAGE_SIZE)
    return CPU_FAULT_GUARD;
  thread->StackLimit = pageAddress;
  // The TEB's NT_TIB.StackLimit follows.
  const std::uint64_t tebField = thread->TebAddress + (process->Is64Bit ? 0x10 : 0x8);
  TEmuPageEntry* teb = EmuFindPageEntry(&process->PageTable, tebField);
  std::uint8_t* tebData = teb ? teb->HostData : nullptr;
  // The TEB page may be mapped but not touched yet, so it is brought in here.
  if (!tebData && teb && (teb->State & EMU_PAGE_KIND))
    tebData = EmuFaultInPage(process, teb, tebField & ~EMU_PAGE_MASK);
  if (!tebData) return CPU_FAULT_PF;
  // This store does not go through the processor, so it must itself retire code decoded from the
  // page's old bytes.
  if ((teb->State & EMU_PAGE_CODE) && teb->Frame) {
    teb->State &= ~EMU_PAGE_CODE;
    EmuNewCodeVersion(process->PageTable.Pool, teb->Frame);
  }
  std::uint8_t* p = tebData + (tebField & EMU_PAGE_MASK);
  const unsigned width = process->Is64Bit ? 8 : 4;
  for (unsigned i = 0; i < width; ++i) p[i] = std::uint8_t(pageAddress >> (8 * i));
  // With a reservation at 0x100000, a new limit of 0x103000 puts the next guard at 0x102000. When
  // that one is hit, the base is no longer below 0x100000, so 0x101000 is committed without a
  // guard and the stack fault is reported.
  if (pageAddress >= 2 * EMU_PAGE_SIZE &&
      thread->StackReservationBase < pageAddress - 2 * EMU_PAGE_SIZE) {
    EmuCommitPages(process, pageAddress - EMU_PAGE_SIZE, EMU_PAGE_SIZE,
                   EMU_PAGE_GUARD | EMU_PAGE_READ | EMU_PAGE_WRITE);
    return CPU_DONE;
  }
  EmuCommitPages(process, thread->StackReservationBase + EMU_PAGE_SIZE, EMU_PAGE_SIZE,
                 EMU_PAGE_READ | EMU_PAGE_WRITE);
  return CPU_FAULT_STACK;
}

namespace {
// The bytes of a page at file offset `at` that lie before the file's end.
std::uint32_t BytesBeforeEnd(std::uint64_t at, std::uint64_t end) {
  // For an end of 0x1800, the page at 0x1000 has 0x800 bytes and the page at 0x2000 has none.
  if (at >= end) return 0;
  return end - at < EMU_PAGE_SIZE ? std::uint32_t(end - at) : std::uint32_t(EMU_PAGE_SIZE);
}
}  // namespace

std::uint32_t EmuWriteBackDirtyPages(TEmuProcess* process, std::uint64_t address,
                                     std::uint64_t size, std::int64_t fileOffset,
                                     TykBasSeekableStream* stream, std::uint64_t fileEnd) {
  std::uint32_t written = 0;
  const std::uint64_t pages = size / EMU_PAGE_SIZE + ((size & EMU_PAGE_MASK) != 0);
  EmuForEachPageEntry(&process->PageTable, address, pages,
                      [&](TEmuPageEntry* e, std::uint64_t pageAddress) {
    if (!(e->State & EMU_PAGE_DIRTY) || (e->State & EMU_PAGE_PRIVATE_COPY) || !e->HostData)
      return;
    std::uint32_t done = 0;
    // fileOffset belongs to the start of the page that holds address, so later pages count from
    // there. A negative offset gives a count of 0.
    const std::int64_t at = fileOffset + std::int64_t(pageAddress - (address & ~EMU_PAGE_MASK));
    const std::uint32_t count = at < 0 ? 0 : BytesBeforeEnd(std::uint64_t(at), fileEnd);
    // A failed write leaves the dirty mark, so a later call tries the page again. A page wholly
    // past the file's end is marked clean below without being written or counted.
    if (count && stream->WriteAt(at, e->HostData, count, &done, nullptr) < 0) return;
    e->State &= ~EMU_PAGE_DIRTY;
    // Cleared on the frame as well, or EmuWriteBackSectionPages would write the page a second
    // time.
    if (e->Frame) e->Frame->Flags &= ~EMU_PAGE_DIRTY;
    written += count != 0;
  });
  return written;
}

std::uint32_t EmuCheckRangeFlags(TEmuProcess* process, std::uint64_t address,
                                 std::uint64_t size, std::uint32_t bits) {
  const std::uint64_t first = address & ~EMU_PAGE_MASK;
  if (size == 0) return 0;
  // Refuses a range that runs past the top of the address space. Size 0 is answered before, so
  // size - 1 cannot wrap.
  if (address > ~0ULL - (size - 1)) return 0x80000001u;
  const std::uint64_t last = (address + size - 1) & ~EMU_PAGE_MASK;
  // Stops at the first page without an entry, so a huge range costs no more
  // than the pages that exist in front of its first hole.
  for (std::uint64_t a = first;; a += EMU_PAGE_SIZE) {
    TEmuPageEntry* e = EmuFindPageEntry(&process->PageTable, a);
    // One matching bit is enough: asking for read and write together accepts a page that is only
    // readable.
    if (!e || !(e->State & bits)) return 0x80000001u;
    // Tested for equality before the step, so a range ending in the topmost page stops instead of
    // wrapping to 0.
    if (a == last) return 0;
  }
}

// ---------------------------------------------------------------------------
// Section frame arrays.

namespace {
std::uint64_t FrameGroupCount(const TEmuSectionObject* section) {
  return (std::uint64_t(section->FrameCount) + EMU_SECTION_FRAME_GROUP - 1) / EMU_SECTION_FRAME_GROUP;
}
}  // namespace

// Does not free earlier arrays, so the section must be new or emptied by EmuFreeSectionPages. The
// fields are reset first, so a failure leaves a section with no slots.
int EmuAllocSectionPages(TEmuSectionObject* section, std::uint64_t size) {
  std::uint64_t pages = size / EMU_PAGE_SIZE + ((size & EMU_PAGE_MASK) != 0);
  section->FrameCount = 0;
  section->Frames = nullptr;
  section->FrameGroups = nullptr;
  if (pages == 0) return 0;
  // An image keeps a slot for every page it maps (its size is below 2 GiB,
  // which the image reader checks); other sections at most 4,096.
  const bool image = section->Kind == EMU_SECTION_IMAGE;
  // 0x80000 pages of 4 KB are 2 GiB.
  if (image && pages > 0x80000) return -1;
  // A large image gets only the outer array now; EmuSectionFrameSlot makes each group when a page
  // in it is first needed.
  if (image && pages > EMU_SECTION_MAX_FRAMES) {
    const std::uint64_t groups = (pages + EMU_SECTION_FRAME_GROUP - 1) / EMU_SECTION_FRAME_GROUP;
    section->FrameGroups = static_cast<TEmuPageFrame***>(std::calloc(groups, sizeof(TEmuPageFrame**)));
    if (!section->FrameGroups) return -1;
    section->FrameCount = std::uint32_t(pages);
    return 0;
  }
  // A larger section is cut to the slots there are, and ViewFitsFrameArray refuses views that
  // reach past them.
  if (pages > EMU_SECTION_MAX_FRAMES) pages = EMU_SECTION_MAX_FRAMES;
  section->Frames = static_cast<TEmuPageFrame**>(std::calloc(pages, sizeof(TEmuPageFrame*)));
  if (!section->Frames) return -1;
  section->FrameCount = std::uint32_t(pages);
  return 0;
}

// Only looks: null means out of range or not loaded yet, and unlike EmuSectionFrameSlot no group
// is made.
TEmuPageFrame* EmuSectionFrame(const TEmuSectionObject* section, std::uint32_t index) {
  if (index >= section->FrameCount) return nullptr;
  if (section->Frames) return section->Frames[index];
  if (!section->FrameGroups) return nullptr;
  TEmuPageFrame** group = section->FrameGroups[index / EMU_SECTION_FRAME_GROUP];
  return group ? group[index % EMU_SECTION_FRAME_GROUP] : nullptr;
}

// Null means out of range or out of memory. A page not loaded yet gives a valid slot that holds
// null, which EmuFaultInPage then fills.
TEmuPageFrame** EmuSectionFrameSlot(TEmuSectionObject* section, std::uint32_t index) {
  if (index >= section->FrameCount) return nullptr;
  if (section->Frames) return &section->Frames[index];
  if (!section->FrameGroups) return nullptr;
  TEmuPageFrame**& group = section->FrameGroups[index / EMU_SECTION_FRAME_GROUP];
  if (!group) {
    group = static_cast<TEmuPageFrame**>(std::calloc(EMU_SECTION_FRAME_GROUP, sizeof(TEmuPageFrame*)));
    if (!group) return nullptr;
  }
  return &group[index % EMU_SECTION_FRAME_GROUP];
}

// For a grouped section this counts the outer array alone, not the groups made so far.
std::uint64_t EmuSectionFrameArrayBytes(const TEmuSectionObject* section) {
  return section->FrameGroups ? sizeof(TEmuPageFrame**) * FrameGroupCount(section)
                              : sizeof(TEmuPageFrame*) * std::uint64_t(section->FrameCount);
}

// Drops the array's own references; frames still mapped by a view stay in use until their entries
// let go. Nothing is written back here, so dirty pages must be saved before.
void EmuFreeSectionPages(TEmuFramePool* pool, TEmuSectionObject* section) {
  if (section->FrameGroups) {
    const std::uint64_t groups = FrameGroupCount(section);
    for (std::uint64_t g = 0; g < groups; ++g) {
      TEmuPageFrame** group = section->FrameGroups[g];
      if (!group) continue;
      // Scans the whole group, also slots past FrameCount in the last one; those are still zero
      // from calloc.
      for (std::uint32_t i = 0; i < EMU_SECTION_FRAME_GROUP; ++i)
        if (group[i]) EmuDropFrameReference(pool, group[i]);
      std::free(group);
    }
    std::free(section->FrameGroups);
    section->FrameGroups = nullptr;
  }
  if (section->Frames) {
    for (std::uint32_t i = 0; i < section->FrameCount; ++i)
      if (section->Frames[i]) EmuDropFrameReference(pool, section->Frames[i]);
    std::free(section->Frames);
    section->Frames = nullptr;
  }
  section->FrameCount = 0;
}

std::uint32_t EmuWriteBackSectionPages(TEmuSectionObject* section, TykBasSeekableStream* stream,
                                       std::uint64_t fileEnd) {
  std::uint32_t written = 0;
  // Only data sections are written back, and theirs is one array.
  if (!section->Frames) return 0;
  for (std::uint32_t i = 0; i < section->FrameCount; ++i) {
    TEmuPageFrame* f = section->Frames[i];
    // EmuUnmapPages puts the mark on the frame, so a page written through a view that is still
    // mapped may carry it only in its entry, where EmuWriteBackDirtyPages looks.
    if (!f || !(f->Flags & EMU_PAGE_DIRTY)) continue;
    std::uint32_t done = 0;
    const std::uint64_t at = std::uint64_t(i) * EMU_PAGE_SIZE;
    const std::uint32_t count = BytesBeforeEnd(at, fileEnd);
    // A failed write keeps the mark and goes on with the next page.
    if (count && stream->WriteAt(std::int64_t(at), f->Data, count, &done, nullptr) < 0) continue;
    f->Flags &= ~EMU_PAGE_DIRTY;
    written += count != 0;
  }
  return written;
}
