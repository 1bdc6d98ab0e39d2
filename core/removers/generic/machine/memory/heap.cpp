// Guest heaps over host records.
//
// Segments are private regions of the process; every block of a segment,
// free or in use, has a host record linked in address order. Lookups by guest
// address compare against these records only: a guest that overwrites its
// block headers changes nothing the host relies on.
#include "machine/memory/heap.h"

#include <cstdlib>
#include <cstring>

#include "machine/memory/guest_memory.h"
#include "machine/processes/process.h"

namespace {

// Gives each process heaps made of a few large segments, with oversized requests getting a region
// of their own. An allocation takes the best fitting free block, or grows a segment, or adds one,
// then splits the block, enters it in the used index and writes its guest header. Freeing and
// resizing find the record through that index and merge free neighbours at once, so no two free
// blocks of a segment touch. A small block sits in its segment's address list and in either the
// heap's free list or the segment's used list. Block records count against one limit for the whole
// machine.
constexpr std::uint64_t kMaxSegmentBytes = 0xFFFF0000u;

// `a` must be a power of two. A value too large to round saturates to all ones instead of wrapping
// to a small number, so the size limits checked afterwards still reject it.
std::uint64_t RoundUp(std::uint64_t v, std::uint64_t a) {
  return v > ~0ULL - (a - 1) ? ~0ULL : (v + a - 1) & ~(a - 1);
}

// ---- Host records --------------------------------------------------------

TEmuHeapBlock* NewBlock(TEmuProcess* process) {
  TEmuMachine* m = process->Machine;
  // The count spans all heaps of all processes on the machine, so callers must treat null as an
  // ordinary failure and undo what they have begun.
  if (m->HeapBlockRecords >= EMU_MAX_HEAP_BLOCK_RECORDS) return nullptr;
  auto* b = static_cast<TEmuHeapBlock*>(std::calloc(1, sizeof(TEmuHeapBlock)));
  if (b) ++m->HeapBlockRecords;
  return b;
}

// The only way to free a block record; a plain free would leave the machine's count too high. The
// block must already be out of every list and the index, unless the whole heap is going.
void DeleteBlock(TEmuProcess* process, TEmuHeapBlock* b) {
  --process->Machine->HeapBlockRecords;
  std::free(b);
}

// The free list is in order of arrival, not of address or size. A block whose bounds merely move
// keeps its place in it.
void FreeListAppend(TEmuHeap* heap, TEmuHeapBlock* b) {
  b->ListNext = nullptr;
  b->ListPrev = heap->FreeLast;
  if (heap->FreeLast) heap->FreeLast->ListNext = b; else heap->FreeFirst = b;
  heap->FreeLast = b;
}

void FreeListRemove(TEmuHeap* heap, TEmuHeapBlock* b) {
  if (b->ListPrev) b->ListPrev->ListNext = b->ListNext; else heap->FreeFirst = b->ListNext;
  if (b->ListNext) b->ListNext->ListPrev = b->ListPrev; else heap->FreeLast = b->ListPrev;
  b->ListPrev = b->ListNext = nullptr;
}

void UsedListAppend(TEmuHeapSegment* seg, TEmuHeapBlock* b) {
  b->UsedNext = nullptr;
  b->UsedPrev = seg->UsedLast;
  if (seg->UsedLast) seg->UsedLast->UsedNext = b; else seg->UsedFirst = b;
  seg->UsedLast = b;
}

// Used lists belong to the segment and free lists to the heap, with separate link fields, so a
// block changing state must leave one before it joins the other.
void UsedListRemove(TEmuHeapSegment* seg, TEmuHeapBlock* b) {
  if (b->UsedPrev) b->UsedPrev->UsedNext = b->UsedNext; else seg->UsedFirst = b->UsedNext;
  if (b->UsedNext) b->UsedNext->UsedPrev = b->UsedPrev; else seg->UsedLast = b->UsedPrev;
  b->UsedPrev = b->UsedNext = nullptr;
}

// ---- Index of used blocks by user address ---------------------------------

std::uint32_t IndexHome(const TEmuHeap* heap, std::uint64_t key) {
  // User addresses are multiples of at least 8, so the three low bits carry nothing and are
  // dropped. The mask works only because the slot count is a power of two, and it must not be zero
  // here.
  return std::uint32_t(((key >> 3) * 0x9E3779B97F4A7C15ULL) >> 32) & (heap->UsedIndexSlots - 1);
}

// Takes the first empty slot from the home slot on. It leaves the count alone because rehashing
// uses it too, and it ends only if a slot is empty, which IndexReserve sees to.
void IndexPlace(TEmuHeap* heap, TEmuHeapBlock* b) {
  std::uint32_t i = IndexHome(heap, b->UserAddress);
  while (heap->UsedIndex[i]) i = (i + 1) & (heap->UsedIndexSlots - 1);
  heap->UsedIndex[i] = b;
}

// Makes room for one more entry; false without memory.
bool IndexReserve(TEmuHeap* heap) {
  // Counts the entry about to come: 64 slots take 32 entries, and the 33rd gives 66 > 64 and
  // doubles the table to 128.
  if (heap->UsedIndexSlots && (std::uint64_t(heap->UsedIndexCount) + 1) * 2 <= heap->UsedIndexSlots)
    return true;
  const std::uint32_t slots = heap->UsedIndexSlots ? heap->UsedIndexSlots * 2 : 64;
  auto** fresh = static_cast<TEmuHeapBlock**>(std::calloc(slots, sizeof(TEmuHeapBlock*)));
  if (!fresh) return false;
  TEmuHeapBlock** old = heap->UsedIndex;
  const std::uint32_t oldSlots = heap->UsedIndexSlots;
  // The new table goes in before the entries move, since IndexPlace and IndexHome work on the
  // heap's current table and size. Each entry gets a new home under the wider mask.
  heap->UsedIndex = fresh;
  heap->UsedIndexSlots = slots;
  for (std::uint32_t i = 0; i < oldSlots; ++i)
    if (old[i]) IndexPlace(heap, old[i]);
  std::free(old);
  return true;
}

// Needs a successful IndexReserve just before; it cannot fail or grow the table itself.
void IndexInsert(TEmuHeap* heap, TEmuHeapBlock* b) {
  IndexPlace(heap, b);
  ++heap->UsedIndexCount;
}

TEmuHeapBlock* IndexFind(const TEmuHeap* heap, std::uint64_t key) {
  if (!heap->UsedIndexSlots) return nullptr;
  // An empty slot ends the search, which holds only while no probe run has a hole in it. The table
  // is at most half full, so the loop meets an empty slot even when the key is missing.
  for (std::uint32_t i = IndexHome(heap, key);; i = (i + 1) & (heap->UsedIndexSlots - 1)) {
    TEmuHeapBlock* b = heap->UsedIndex[i];
    if (!b) return nullptr;
    if (b->UserAddress == key) return b;
  }
}

// Removes `b`, shifting later entries of its probe run back.
void IndexRemove(TEmuHeap* heap, TEmuHeapBlock* b) {
  const std::uint32_t mask = heap->UsedIndexSlots - 1;
  // The search starts from the block's present user address, so a block must leave the index
  // before that address is changed.
  std::uint32_t i = IndexHome(heap, b->UserAddress);
  while (heap->UsedIndex[i] != b) {
    if (!heap->UsedIndex[i]) return;
    i = (i + 1) & mask;
  }
  heap->UsedIndex[i] = nullptr;
  --heap->UsedIndexCount;
  // Clearing a slot would cut off entries further along that had probed past it. Each later entry
  // up to the next empty slot is checked, and moved into the hole if a lookup from its home would
  // meet the hole first.
  for (std::uint32_t j = (i + 1) & mask; heap->UsedIndex[j]; j = (j + 1) & mask) {
    const std::uint32_t home = IndexHome(heap, heap->UsedIndex[j]->UserAddress);
    // An entry stays when its home lies after the hole and no later than its own slot, going round
    // the table. With hole 5 and entry 7, home 6 stays and home 5 moves. With 64 slots, hole 62
    // and entry 1, home 63 stays and home 60 moves.
    const bool stays = i <= j ? (i < home && home <= j) : (home > i || home <= j);
    if (stays) continue;
    heap->UsedIndex[i] = heap->UsedIndex[j];
    heap->UsedIndex[j] = nullptr;
    i = j;
  }
}

// Links `b` into the segment's address list after `after` (null: first).
void AddressInsertAfter(TEmuHeapSegment* seg, TEmuHeapBlock* after, TEmuHeapBlock* b) {
  b->Segment = seg;
  b->PrevBlock = after;
  // The old neighbours are read before either is relinked. The order must match the guest
  // addresses, because merging and growing take NextBlock and LastBlock for what lies next in
  // memory.
  b->NextBlock = after ? after->NextBlock : seg->FirstBlock;
  if (b->NextBlock) b->NextBlock->PrevBlock = b; else seg->LastBlock = b;
  if (after) after->NextBlock = b; else seg->FirstBlock = b;
}

// Leaves the block's own links as they were and does not touch the free or used list; the caller
// deals with those and with the record.
void AddressRemove(TEmuHeapSegment* seg, TEmuHeapBlock* b) {
  if (b->PrevBlock) b->PrevBlock->NextBlock = b->NextBlock; else seg->FirstBlock = b->NextBlock;
  if (b->NextBlock) b->NextBlock->PrevBlock = b->PrevBlock; else seg->LastBlock = b->PrevBlock;
}

// ---- Guest bytes ---------------------------------------------------------

void WriteGuest(TEmuProcess* process, std::uint64_t address, const void* data,
                std::uint64_t size) {
  EmuAccessGuestMemory(&process->MemoryAccessor, CPU_ACCESS_WRITE, address, size,
                       const_cast<void*>(data), nullptr);
}

// Writes from one shared page of zeros, in pieces of at most a page, so a large size needs no host
// buffer. Size 0 writes nothing.
void ZeroGuest(TEmuProcess* process, std::uint64_t address, std::uint64_t size) {
  static constexpr std::uint8_t kZeros[EMU_PAGE_SIZE] = {};
  while (size > 0) {
    const std::uint64_t n = size < EMU_PAGE_SIZE ? size : EMU_PAGE_SIZE;
    WriteGuest(process, address, kZeros, n);
    address += n;
    size -= n;
  }
}

// These store the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// Granularity is 16 for a 64-bit process and 8 otherwise, and is also the size of a block header,
// so it decides the guest layout as well.
bool Is64(const TEmuHeap* heap) { return heap->Granularity == 16; }

// Gives back a region the heap made. The guest cannot release these (see
// EmuFreeVirtualMemory), so the heap's own records are the only way here.
void ReleaseHeapRegion(TEmuProcess* process, std::uint64_t start, std::uint64_t size) {
  EmuUnmapPages(&process->PageTable, start, size / EMU_PAGE_SIZE);
  EmuRemoveRegionAt(process, start);
}

// Searches of block lists are charged to the run budget by the records they
// visit, so a guest that fragments its heap pays for the host's work.
void ChargeVisits(const TEmuHeap* heap, std::uint64_t visits) {
  TEmuMachine* m = heap->Process->Machine;
  // The division drops the remainder: with 4 visits to a clock, 10 visits cost 2 clocks and 3 cost
  // none. The sum is made in 64 bits and capped, so the count cannot wrap round to a small value.
  const std::uint64_t sum = std::uint64_t(m->RunCount) + visits / EMU_HEAP_VISITS_PER_CLOCK;
  m->RunCount = sum > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(sum);
}

}  // namespace

// Needs the handle and the first segment in place, as it takes the sizes from that segment. The
// debug port and the heap's index are sampled at the time of the call.
void EmuWriteHeapHeader(TEmuProcess* process, TEmuHeap* heap) {
  std::uint8_t h[80] = {};
  const bool debugged = process->DebugPort != 0;
  std::uint32_t flags = debugged ? 0x50000062u : 0x2u;
  if (heap->Index != 0) flags |= 0x1000;
  const std::uint32_t force = debugged ? 0x40000060u : 0;
  const TEmuHeapSegment& seg = heap->Segments[0];
  // The two layouts put the same kinds of fields at different offsets, and the 64-bit one takes 80
  // bytes instead of 48. Both fit well inside the header space kept at the front of segment 0.
  if (Is64(heap)) {
    Put64(h + 8, 0x190000000C5ULL);
    Put32(h + 16, 0xEEFFEEFF);
    Put32(h + 20, flags);
    Put32(h + 24, force);
    Put32(h + 28, 0xFF00);
    Put32(h + 32, seg.Reserved);
    Put32(h + 40, seg.Committed);
    Put64(h + 48, 256);
    Put64(h + 56, 4096);
    Put64(h + 72, 0x7FFFFFDEFFFULL);
    WriteGuest(process, heap->Handle, h, 80);
  } else {
    Put32(h + 0, 0xC8);
    Put32(h + 4, 0x111);
    Put32(h + 8, 0xEEFFEEFF);
    Put32(h + 12, flags);
    Put32(h + 16, force);
    Put32(h + 20, 0xFE00);
    Put32(h + 24, seg.Reserved);
    Put32(h + 28, seg.Committed);
    Put32(h + 32, 512);
    Put32(h + 36, 8192);
    Put32(h + 44, 0x7FFDEFFF);
    WriteGuest(process, heap->Handle, h, 48);
  }
}

// UserSize must be set first, since the slack byte is worked out from it. For 100 user bytes in a
// 64-bit heap the block is 112 + 16 = 128 bytes, so the size field is 8 units and the slack 128 -
// 100 - 16 = 12.
void EmuWriteHeapBlockHeader(TEmuProcess* process, TEmuHeap* heap, const TEmuHeapBlock* b) {
  std::uint8_t h[16] = {};
  // A 64-bit header is 16 bytes with its fields in the upper half; a 32-bit one is just the 8
  // bytes of fields.
  std::uint8_t* f = Is64(heap) ? h + 8 : h;
  Put16(f, std::uint16_t(b->Size / heap->Granularity));
  f[4] = 0xFF;
  f[5] = 1;
  f[6] = std::uint8_t(b->Size - b->UserSize - heap->Granularity);
  f[7] = std::uint8_t(b->Segment->Index);
  WriteGuest(process, b->Address, h, heap->Granularity);
}

void EmuWriteLargeBlockHeader(TEmuProcess* process, TEmuHeap* heap, const TEmuLargeBlock* b) {
  std::uint8_t h[16] = {};
  std::uint8_t* f = Is64(heap) ? h + 8 : h;
  // Here the first field holds the unused bytes, not the block size. Commit is the need rounded up
  // to a page, so the difference stays below a page.
  Put16(f, std::uint16_t(b->Committed - b->UserSize - heap->Granularity));
  f[4] = 0xFF;
  f[5] = 9;
  WriteGuest(process, b->Address, h, heap->Granularity);
}

// ---------------------------------------------------------------------------
// Segments.

TEmuHeapSegment* EmuAddHeapSegment(TEmuProcess* process, TEmuHeap* heap, std::uint64_t reserve,
                                   std::uint64_t commit, std::uint32_t headerSize) {
  if (heap->SegmentCount >= EMU_MAX_HEAP_SEGMENTS) return nullptr;
  // At least one byte past the header is asked for, so after rounding to pages the first free
  // block is never empty.
  if (commit < std::uint64_t(headerSize) + 1) commit = std::uint64_t(headerSize) + 1;
  commit = RoundUp(commit, EMU_PAGE_SIZE);
  reserve = RoundUp(reserve, 0x10000);
  if (reserve < commit) reserve = RoundUp(commit, 0x10000);
  // The limit is the highest multiple of 64 KB below 4 GB, so the 32-bit Reserved and Committed
  // fields hold every accepted size. A saturated RoundUp result fails here too.
  if (reserve > kMaxSegmentBytes) return nullptr;
  std::uint64_t base = 0;
  if (EmuAllocateVirtualMemory(process, &base, reserve, commit,
                               EMU_MEM_RESERVE | EMU_MEM_COMMIT | EMU_MEM_PRIVATE,
                               heap->Protection, EMU_PURPOSE_HEAP) != 0)
    return nullptr;
  TEmuHeapBlock* b = NewBlock(process);
  if (!b) {
    ReleaseHeapRegion(process, base, reserve);
    return nullptr;
  }
  // The segment is filled in only after the region and the record are both there, and SegmentCount
  // rises only now, so a failure above leaves the heap as it was.
  TEmuHeapSegment* seg = &heap->Segments[heap->SegmentCount];
  std::memset(seg, 0, sizeof(*seg));
  seg->Heap = heap;
  seg->Start = base;
  seg->End = base + reserve;
  seg->Reserved = std::uint32_t(reserve);
  seg->Committed = std::uint32_t(commit);
  seg->HeaderSize = headerSize;
  seg->Index = heap->SegmentCount++;
  // The whole committed part after the header starts as one free block. Reserved bytes beyond it
  // have no record until EmuGrowHeapSegment commits them.
  b->Address = base + headerSize;
  b->Size = std::uint32_t(commit - headerSize);
  b->Flags = EMU_BLOCK_FREE;
  b->UserAddress = b->Address + heap->Granularity;
  AddressInsertAfter(seg, nullptr, b);
  FreeListAppend(heap, b);
  return seg;
}

// Commits `bytes` more (rounded up to pages) at the committed end; the new
// bytes extend a free last block or become a new free block.
bool EmuGrowHeapSegment(TEmuProcess* process, TEmuHeapSegment* seg, std::uint64_t bytes) {
  // On success the segment's last block is free and at least `bytes` larger than the free tail
  // was; callers read LastBlock again to get it. On failure nothing has changed.
  TEmuHeap* heap = seg->Heap;
  bytes = RoundUp(bytes, EMU_PAGE_SIZE);
  if (bytes == 0 || bytes > std::uint64_t(seg->Reserved - seg->Committed)) return false;
  TEmuHeapBlock* last = seg->LastBlock;
  TEmuHeapBlock* fresh = nullptr;
  // The record is made before the commit because it is easy to give back if the commit fails,
  // while committed pages would have to be unmapped.
  if (!last || !(last->Flags & EMU_BLOCK_FREE)) {
    fresh = NewBlock(process);
    if (!fresh) return false;
  }
  std::uint64_t at = seg->Start + seg->Committed;
  if (EmuAllocateVirtualMemory(process, &at, 0, bytes, EMU_MEM_COMMIT, heap->Protection,
                               EMU_PURPOSE_HEAP) != 0) {
    if (fresh) DeleteBlock(process, fresh);
    return false;
  }
  if (fresh) {
    fresh->Address = seg->Start + seg->Committed;
    fresh->Size = std::uint32_t(bytes);
    fresh->Flags = EMU_BLOCK_FREE;
    fresh->UserAddress = fresh->Address + heap->Granularity;
    AddressInsertAfter(seg, last, fresh);
    FreeListAppend(heap, fresh);
  } else {
    // Only the size changes: the block keeps its address, its user address and its place in the
    // free list.
    last->Size += std::uint32_t(bytes);
  }
  seg->Committed += std::uint32_t(bytes);
  return true;
}

// Takes `blockSize` bytes from the front of free block `b`; the used block.
TEmuHeapBlock* EmuSplitHeapBlock(TEmuProcess* process, TEmuHeapBlock* b, std::uint32_t blockSize) {
  TEmuHeapSegment* seg = b->Segment;
  TEmuHeap* heap = seg->Heap;
  // Index room comes first, before any list is touched, so running out of memory leaves the block
  // free and whole. IndexInsert below then cannot fail.
  if (!IndexReserve(heap)) return nullptr;
  TEmuHeapBlock* used;
  // An exact fit reuses the record, while a larger block gets a second record for its front and
  // keeps its own for the rest. Taking 48 from a free block of 128 leaves 80 free, starting 48
  // bytes higher and in the same free list position.
  if (b->Size == blockSize) {
    FreeListRemove(heap, b);
    used = b;
  } else {
    used = NewBlock(process);
    if (!used) return nullptr;
    used->Address = b->Address;
    used->Size = blockSize;
    AddressInsertAfter(seg, b->PrevBlock, used);
    b->Address += blockSize;
    b->Size -= blockSize;
    b->UserAddress = b->Address + heap->Granularity;
  }
  // UserSize and the guest header are still to be set by the caller, which knows the requested
  // size.
  used->Flags = EMU_BLOCK_USED;
  used->UserAddress = used->Address + heap->Granularity;
  UsedListAppend(seg, used);
  IndexInsert(heap, used);
  return used;
}

// ---------------------------------------------------------------------------
// Heaps.

TEmuHeap* EmuFindHeap(TEmuProcess* process, std::uint64_t handle) {
  if (handle == 0) return nullptr;
  for (std::uint32_t i = 0; i < process->HeapCount; ++i)
    if (process->Heaps[i]->Handle == handle) return process->Heaps[i];
  return nullptr;
}

TEmuHeap* EmuCreateHeap(TEmuProcess* process, std::uint64_t maximumSize,
                        std::uint64_t initialSize, std::uint32_t flags) {
  if (process->HeapCount >= EMU_MAX_HEAPS) return nullptr;
  // Zeroed memory gives empty lists, no segments and no index; the index table is made at the
  // first allocation.
  auto* heap = static_cast<TEmuHeap*>(std::calloc(1, sizeof(TEmuHeap)));
  if (!heap) return nullptr;
  heap->Process = process;
  heap->Index = process->HeapCount;
  // A heap without a maximum can grow; one with a maximum grows only if the caller's flags say so.
  // The 64-bit flag follows the process, whatever the caller passed.
  heap->Flags = flags | (maximumSize == 0 ? std::uint32_t(EMU_HEAP_GROWABLE) : 0u);
  if (process->Is64Bit) heap->Flags |= EMU_HEAP_64BIT; else heap->Flags &= ~EMU_HEAP_64BIT;
  // Protection and Granularity must be set before the first segment is added, which uses both.
  heap->Protection = (flags & EMU_HEAP_CREATE_ENABLE_EXECUTE) ? 0x40 : 0x04;
  heap->Granularity = process->Is64Bit ? 16 : 8;
  heap->LargeThreshold = process->Is64Bit ? 0xFF000 : 0x7F000;
  const std::uint64_t reserve = maximumSize ? maximumSize : 0x100000;
  // The header space takes 16 KB, so the default leaves 4 KB for blocks. A requested initial size
  // is put on top of the header space: 8 KB commits 24 KB.
  std::uint64_t commit = 20 * 1024;
  if (initialSize >= 4096) {
    // Checked before the addition, which could wrap for a huge size and pass for a small commit.
    if (initialSize > kMaxSegmentBytes) {
      std::free(heap);
      return nullptr;
    }
    commit = initialSize + 16 * 1024;
  }
  if (!EmuAddHeapSegment(process, heap, reserve, commit, EMU_HEAP_HEADER_SIZE)) {
    std::free(heap);
    return nullptr;
  }
  heap->Handle = heap->Segments[0].Start;
  EmuWriteHeapHeader(process, heap);
  // The heap enters the process's array only when complete, at the slot already stored in Index.
  // The first one made while there is no default becomes the default.
  process->Heaps[process->HeapCount++] = heap;
  if (!process->DefaultHeap) process->DefaultHeap = heap;
  return heap;
}

namespace {

// Block size for `size` user bytes; 0 when it cannot be represented.
std::uint64_t BlockSizeFor(const TEmuHeap* heap, std::uint64_t size) {
  // Adds a header to the rounded size: 20 bytes give 32 + 16 = 48 in a 64-bit heap and 24 + 8 = 32
  // in a 32-bit one. Size 0 gives a block that is only a header, so 0 is free to mean failure.
  const std::uint64_t rounded = RoundUp(size, heap->Granularity);
  if (rounded == ~0ULL || rounded > kMaxSegmentBytes) return 0;
  return rounded + heap->Granularity;
}

// The caller has passed the size through BlockSizeFor, so the sums cannot wrap. Records made here
// are not counted against the block record limit and are freed with plain free.
TEmuLargeBlock* AddLargeBlock(TEmuProcess* process, TEmuHeap* heap, std::uint64_t size) {
  const std::uint64_t need = RoundUp(size, heap->Granularity) + heap->Granularity;
  const std::uint64_t commit = RoundUp(need, EMU_PAGE_SIZE);
  const std::uint64_t reserve = RoundUp(need, 0x10000);
  if (reserve > kMaxSegmentBytes) return nullptr;
  auto* lb = static_cast<TEmuLargeBlock*>(std::calloc(1, sizeof(TEmuLargeBlock)));
  if (!lb) return nullptr;
  std::uint64_t base = 0;
  if (EmuAllocateVirtualMemory(process, &base, reserve, commit,
                               EMU_MEM_RESERVE | EMU_MEM_COMMIT | EMU_MEM_PRIVATE,
                               heap->Protection, EMU_PURPOSE_HEAP) != 0) {
    std::free(lb);
    return nullptr;
  }
  lb->Heap = heap;
  lb->Address = base;
  lb->Reserved = std::uint32_t(reserve);
  lb->Committed = std::uint32_t(commit);
  lb->UserAddress = base + heap->Granularity;
  lb->UserSize = std::uint32_t(size);
  lb->Prev = heap->LargeLast;
  if (heap->LargeLast) heap->LargeLast->Next = lb; else heap->LargeFirst = lb;
  heap->LargeLast = lb;
  EmuWriteLargeBlockHeader(process, heap, lb);
  return lb;
}

}  // namespace

std::uint64_t EmuAllocateHeap(TEmuProcess* process, TEmuHeap* heap, std::uint64_t size,
                              std::uint32_t flags) {
  if (!heap) heap = process->DefaultHeap;
  if (!heap) return 0;
  const std::uint64_t blockSize = BlockSizeFor(heap, size);
  if (blockSize == 0) return 0;
  // The threshold is compared with the size including the header. Such a block gets a region of
  // its own, which only a growable heap may add.
  if (blockSize >= heap->LargeThreshold) {
    if (!(heap->Flags & EMU_HEAP_GROWABLE)) return 0;
    TEmuLargeBlock* lb = AddLargeBlock(process, heap, size);
    return lb ? lb->UserAddress : 0;
  }
  // Best fit: the smallest free block that holds it, the first of equals.
  TEmuHeapBlock* best = nullptr;
  std::uint64_t visits = 0;
  for (TEmuHeapBlock* b = heap->FreeFirst; b; b = b->ListNext) {
    ++visits;
    if (b->Size >= blockSize && (!best || b->Size < best->Size)) best = b;
  }
  // Charged whether or not a block was found, since the walk covers the whole free list either
  // way.
  ChargeVisits(heap, visits);
  if (!best) {
    TEmuHeapSegment* grow = nullptr;
    std::uint64_t growRoom = 0;
    for (std::uint32_t i = 0; i < heap->SegmentCount; ++i) {
      TEmuHeapSegment* seg = &heap->Segments[i];
      TEmuHeapBlock* last = seg->LastBlock;
      const std::uint64_t lastFree = last && (last->Flags & EMU_BLOCK_FREE) ? last->Size : 0;
      // What a segment can offer is its uncommitted bytes plus a free block at its committed end,
      // as growth extends that block. The segment with the least sufficient room wins, keeping
      // roomier ones for larger requests.
      const std::uint64_t room = std::uint64_t(seg->Reserved - seg->Committed) + lastFree;
      if (room >= blockSize && (!grow || room < growRoom)) {
        grow = seg;
        growRoom = room;
      }
    }
    if (grow) {
      TEmuHeapBlock* last = grow->LastBlock;
      const std::uint64_t lastFree = last && (last->Flags & EMU_BLOCK_FREE) ? last->Size : 0;
      // No free block was large enough, so lastFree is below blockSize and the difference is above
      // zero. A block of 0x3000 behind a free tail of 0x800 asks for 0x2800, which is then rounded
      // up to pages.
      if (!EmuGrowHeapSegment(process, grow, blockSize - lastFree)) return 0;
      best = grow->LastBlock;
    } else {
      if (!(heap->Flags & EMU_HEAP_GROWABLE)) return 0;
      // Each new segment reserves twice as much as the one before: 2 MB for the second, 4 MB for
      // the third. The heap header exists only in segment 0, so the header size is 0 and blocks
      // begin at the segment's start.
      TEmuHeapSegment* seg = EmuAddHeapSegment(
          process, heap, std::uint64_t(0x100000) << heap->SegmentCount, blockSize, 0);
      if (!seg) return 0;
      best = seg->LastBlock;
    }
    if (!best || !(best->Flags & EMU_BLOCK_FREE) || best->Size < blockSize) return 0;
  }
  TEmuHeapBlock* used = EmuSplitHeapBlock(process, best, std::uint32_t(blockSize));
  if (!used) return 0;
  used->UserSize = std::uint32_t(size);
  EmuWriteHeapBlockHeader(process, heap, used);
  // Free blocks keep whatever was last written to them, so zeroing is needed on request. It covers
  // the requested bytes, not the slack.
  if (flags & EMU_HEAP_ZERO_MEMORY) ZeroGuest(process, used->UserAddress, size);
  return used->UserAddress;
}

// The index is the heap's own, so what it finds is a block of one of its
// segments, also a block of no bytes that ends a full segment (its user
// address is the segment's end).
TEmuHeapBlock* EmuFindHeapBlock(TEmuHeap* heap, std::uint64_t userAddress) {
  return IndexFind(heap, userAddress);
}

TEmuLargeBlock* EmuFindLargeHeapBlock(TEmuHeap* heap, std::uint64_t userAddress) {
  std::uint64_t visits = 0;
  for (TEmuLargeBlock* lb = heap->LargeFirst; lb; lb = lb->Next) {
    ++visits;
    if (lb->UserAddress == userAddress) {
      ChargeVisits(heap, visits);
      return lb;
    }
  }
  ChargeVisits(heap, visits);
  return nullptr;
}

namespace {

bool InAnySegment(const TEmuHeap* heap, std::uint64_t address) {
  // The end is not included, so an empty block that closes a full segment has a user address
  // outside. Callers therefore try the index first and use this only to judge a miss.
  for (std::uint32_t i = 0; i < heap->SegmentCount; ++i)
    if (address >= heap->Segments[i].Start && address < heap->Segments[i].End) return true;
  return false;
}

}  // namespace

// Resizes a used block in place to `blockSize`; false when the next block
// is in use or too small and the segment cannot grow behind it.
bool EmuResizeHeapBlock(TEmuProcess* process, TEmuHeapBlock* b, std::uint32_t blockSize) {
  // Changes only the block's extent; UserSize and the guest header stay for the caller to update.
  // The user address never moves, so the index entry remains valid.
  TEmuHeapSegment* seg = b->Segment;
  TEmuHeap* heap = seg->Heap;
  if (blockSize == b->Size) return true;
  TEmuHeapBlock* next = b->NextBlock;
  if (blockSize < b->Size) {
    const std::uint32_t tail = b->Size - blockSize;
    // A free neighbour takes the tail by moving its start down. Making a separate free block would
    // leave two free blocks side by side.
    if (next && (next->Flags & EMU_BLOCK_FREE)) {
      next->Address -= tail;
      next->Size += tail;
      next->UserAddress = next->Address + heap->Granularity;
      b->Size = blockSize;
      return true;
    }
    TEmuHeapBlock* freed = NewBlock(process);
    // Without a record the block keeps its tail: still a consistent heap.
    if (!freed) return true;
    freed->Address = b->Address + blockSize;
    freed->Size = tail;
    freed->Flags = EMU_BLOCK_FREE;
    freed->UserAddress = freed->Address + heap->Granularity;
    AddressInsertAfter(seg, b, freed);
    FreeListAppend(heap, freed);
    b->Size = blockSize;
    return true;
  }
  const std::uint64_t need = blockSize - b->Size;
  const std::uint64_t room = std::uint64_t(seg->Reserved - seg->Committed);
  if (next && !(next->Flags & EMU_BLOCK_FREE)) return false;
  // `next` is null or free at this point. Null means the block is the last one, so all the room
  // must come from growing the segment.
  const std::uint64_t nextFree = next ? next->Size : 0;
  if (nextFree < need) {
    // Only the segment's end can make room.
    if ((next && next != seg->LastBlock) || nextFree + room < need) return false;
    if (!EmuGrowHeapSegment(process, seg, need - nextFree)) return false;
    // Growth may have made a new free block behind this one when there was none, so the neighbour
    // is read again.
    next = b->NextBlock;
    if (!next || !(next->Flags & EMU_BLOCK_FREE) || next->Size < need) return false;
  }
  // A neighbour used up entirely loses its record, as a free block of size 0 must not remain.
  // Growing from 48 to 80 needs 32: a free 32 disappears, a free 96 shrinks to 64.
  if (next->Size == need) {
    FreeListRemove(heap, next);
    AddressRemove(seg, next);
    DeleteBlock(process, next);
  } else {
    next->Address += need;
    next->Size -= std::uint32_t(need);
    next->UserAddress = next->Address + heap->Granularity;
  }
  b->Size = blockSize;
  return true;
}

// Tries to resize in place and otherwise allocates a new block. When it moves, the old block stays
// in use and its bytes are not copied; the caller gets the old size for that. A return of 0 leaves
// the old block valid.
std::uint64_t EmuReAllocateHeap(TEmuProcess* process, TEmuHeap* heap, std::uint64_t address,
                                std::uint64_t size, std::uint32_t flags,
                                std::uint32_t* oldSizeOut) {
  if (!heap) heap = process->DefaultHeap;
  if (!heap) return 0;
  const std::uint64_t blockSize = BlockSizeFor(heap, size);
  if (blockSize == 0) return 0;
  std::uint32_t oldSize = 0;
  TEmuHeapBlock* b = EmuFindHeapBlock(heap, address);
  if (b || InAnySegment(heap, address)) {
    if (!b) return 0;
    oldSize = b->UserSize;
    // A small block that would reach the threshold is never stretched in place; it goes on to the
    // move below.
    if (blockSize < heap->LargeThreshold &&
        EmuResizeHeapBlock(process, b, std::uint32_t(blockSize))) {
      if ((flags & EMU_HEAP_ZERO_MEMORY) && size > oldSize)
        ZeroGuest(process, address + oldSize, size - oldSize);
      b->UserSize = std::uint32_t(size);
      EmuWriteHeapBlockHeader(process, heap, b);
      return address;
    }
  } else {
    TEmuLargeBlock* lb = EmuFindLargeHeapBlock(heap, address);
    if (!lb) return 0;
    oldSize = lb->UserSize;
    const std::uint64_t commit = RoundUp(blockSize, EMU_PAGE_SIZE);
    // A large block stays large however far it shrinks, and may grow in place up to its reserved
    // size. Beyond that it has to move.
    if (commit <= lb->Reserved) {
      bool ok = true;
      if (commit < lb->Committed) {
        EmuUnmapPages(&process->PageTable, lb->Address + commit,
                      (lb->Committed - commit) / EMU_PAGE_SIZE);
      } else if (commit > lb->Committed) {
        std::uint64_t at = lb->Address + lb->Committed;
        ok = EmuAllocateVirtualMemory(process, &at, 0, commit - lb->Committed, EMU_MEM_COMMIT,
                                      heap->Protection, EMU_PURPOSE_HEAP) == 0;
      }
      if (ok) {
        lb->Committed = std::uint32_t(commit);
        if ((flags & EMU_HEAP_ZERO_MEMORY) && size > oldSize) {
          // Pages committed now are zero already; the rest of the page the
          // old size ended in is not.
          const std::uint64_t from = address + oldSize;
          const std::uint64_t pageEnd = RoundUp(from, EMU_PAGE_SIZE);
          const std::uint64_t to = address + size < pageEnd ? address + size : pageEnd;
          if (to > from) ZeroGuest(process, from, to - from);
        }
        lb->UserSize = std::uint32_t(size);
        EmuWriteLargeBlockHeader(process, heap, lb);
        return address;
      }
    }
  }
  if (flags & EMU_HEAP_REALLOC_IN_PLACE_ONLY) return 0;
  // No flags are passed on, because zeroing the whole new block would be wasted on the part the
  // old bytes will fill. Only the added part is cleared below, and a new large block's fresh pages
  // are zero already.
  const std::uint64_t moved = EmuAllocateHeap(process, heap, size, 0);
  if (!moved) return 0;
  if (oldSizeOut) *oldSizeOut = oldSize;
  if ((flags & EMU_HEAP_ZERO_MEMORY) && size > oldSize && blockSize < heap->LargeThreshold)
    ZeroGuest(process, moved + oldSize, size - oldSize);
  return moved;
}

void EmuFreeHeapBlock(TEmuHeapBlock* block) {
  TEmuHeapSegment* seg = block->Segment;
  TEmuHeap* heap = seg->Heap;
  TEmuProcess* process = heap->Process;
  // Both removals come before the record is merged or deleted, or the used list and the index
  // would keep pointers to a dead record.
  UsedListRemove(seg, block);
  IndexRemove(heap, block);
  block->Flags = EMU_BLOCK_FREE;
  block->UserSize = 0;
  TEmuHeapBlock* prev = block->PrevBlock;
  TEmuHeapBlock* next = block->NextBlock;
  // Free neighbours never touch, so one merge on each side is enough. Freeing 32 bytes between a
  // free 64 and a free 48 leaves one block of 144 under the lower record. After a merge the passed
  // record is gone and must not be used.
  if (prev && (prev->Flags & EMU_BLOCK_FREE)) {
    prev->Size += block->Size;
    AddressRemove(seg, block);
    DeleteBlock(process, block);
    if (next && (next->Flags & EMU_BLOCK_FREE)) {
      prev->Size += next->Size;
      FreeListRemove(heap, next);
      AddressRemove(seg, next);
      DeleteBlock(process, next);
    }
  } else if (next && (next->Flags & EMU_BLOCK_FREE)) {
    // The upper neighbour's record survives and its start moves down, so its free list position is
    // kept.
    next->Address = block->Address;
    next->Size += block->Size;
    next->UserAddress = next->Address + heap->Granularity;
    AddressRemove(seg, block);
    DeleteBlock(process, block);
  } else {
    block->UserAddress = block->Address + heap->Granularity;
    FreeListAppend(heap, block);
  }
}

void EmuFreeLargeHeapBlock(TEmuProcess* process, TEmuLargeBlock* block) {
  TEmuHeap* heap = block->Heap;
  // When the process is terminating only the host record is dropped and the guest region is left
  // alone, as in EmuReleaseHeapMemory.
  if (!process->Terminating) ReleaseHeapRegion(process, block->Address, block->Reserved);
  if (block->Prev) block->Prev->Next = block->Next; else heap->LargeFirst = block->Next;
  if (block->Next) block->Next->Prev = block->Prev; else heap->LargeLast = block->Prev;
  std::free(block);
}

bool EmuFreeHeap(TEmuProcess* process, TEmuHeap* heap, std::uint64_t address) {
  if (!heap) heap = process->DefaultHeap;
  if (!heap) return false;
  // The index is asked first since it costs no budget and also knows empty blocks at a segment's
  // end. The large list is walked only for addresses outside every segment.
  TEmuHeapBlock* b = EmuFindHeapBlock(heap, address);
  if (b) {
    EmuFreeHeapBlock(b);
    return true;
  }
  // An address inside a segment that starts no block is not a large block.
  if (InAnySegment(heap, address)) return false;
  TEmuLargeBlock* lb = EmuFindLargeHeapBlock(heap, address);
  if (!lb) return false;
  EmuFreeLargeHeapBlock(process, lb);
  return true;
}

// Leaves all records in place, still naming regions that are gone, so the heap is unusable until
// its records are freed.
void EmuReleaseHeapMemory(TEmuProcess* process, TEmuHeap* heap) {
  if (process->Terminating) return;
  for (std::uint32_t i = 0; i < heap->SegmentCount; ++i)
    ReleaseHeapRegion(process, heap->Segments[i].Start, heap->Segments[i].Reserved);
  for (TEmuLargeBlock* lb = heap->LargeFirst; lb; lb = lb->Next)
    ReleaseHeapRegion(process, lb->Address, lb->Reserved);
}

namespace {

// Frees the host records of a heap whose guest regions are gone or going.
void FreeHeapRecords(TEmuProcess* process, TEmuHeap* heap) {
  for (std::uint32_t i = 0; i < heap->SegmentCount; ++i) {
    // The address list reaches free and used blocks alike, so each record is freed once and the
    // machine's count comes down with it. The next pointer is saved before the record goes.
    TEmuHeapBlock* b = heap->Segments[i].FirstBlock;
    while (b) {
      TEmuHeapBlock* next = b->NextBlock;
      DeleteBlock(process, b);
      b = next;
    }
  }
  TEmuLargeBlock* lb = heap->LargeFirst;
  while (lb) {
    TEmuLargeBlock* next = lb->Next;
    std::free(lb);
    lb = next;
  }
  std::free(heap->UsedIndex);
  std::free(heap);
}

}  // namespace

void EmuDestroyHeap(TEmuProcess* process, TEmuHeap* heap) {
  // Must come before the records are freed, as the regions to give back are known only from them.
  EmuReleaseHeapMemory(process, heap);
  const std::uint32_t slot = heap->Index;
  const std::uint32_t last = process->HeapCount - 1;
  if (slot < process->HeapCount && process->Heaps[slot] == heap) {
    // The last heap fills the gap to keep the array dense: destroying 1 of 0 to 3 puts heap 3 in
    // slot 1. If the heap is itself the last, it is copied onto itself and then cleared.
    process->Heaps[slot] = process->Heaps[last];
    process->Heaps[slot]->Index = slot;
    process->Heaps[last] = nullptr;
    --process->HeapCount;
  }
  // No other heap takes over as default. Calls with a null heap fail until a new heap is created.
  if (process->DefaultHeap == heap) process->DefaultHeap = nullptr;
  FreeHeapRecords(process, heap);
}

void EmuDestroyProcessHeaps(TEmuProcess* process) {
  // Every heap goes, so slots are simply cleared without moving others down, and the count stays
  // fixed until the loop is done.
  for (std::uint32_t h = 0; h < process->HeapCount; ++h) {
    TEmuHeap* heap = process->Heaps[h];
    EmuReleaseHeapMemory(process, heap);
    FreeHeapRecords(process, heap);
    process->Heaps[h] = nullptr;
  }
  process->HeapCount = 0;
  process->DefaultHeap = nullptr;
}
