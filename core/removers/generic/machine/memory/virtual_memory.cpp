// Region list, PAGE_* mapping and the virtual-memory cores.
#include "machine/memory/virtual_memory.h"

#include <cstdlib>
#include <cstring>

#include "machine/memory/page_table.h"
#include "machine/processes/process.h"

// ---------------------------------------------------------------------------
// Protection mapping.

std::int32_t EmuDecodePageProtection(std::uint32_t protection) {
  // PAGE_* modifier flags end at 0x400, so 0x7FF is the largest value that can pass. The no-cache
  // and write-combine bits are accepted here but leave no trace in the result.
  if (protection >= 2048) return -1;
  std::int32_t bits;
  // The low byte must be exactly one PAGE_* value, so a mix such as 0x06 falls to the default and
  // gives -1. In the result, bit 0 stands for read, bit 1 for write and bit 2 for execute, while
  // 0x100000 sets the write-copy kinds apart from plain read-write.
  switch (protection & 0xFF) {
    case EMU_PAGE_NOACCESS: bits = 0; break;
    case EMU_PAGE_READONLY: bits = 0x1; break;
    case EMU_PAGE_READWRITE: bits = 0x3; break;
    case EMU_PAGE_WRITECOPY: bits = 0x100003; break;
    case EMU_PAGE_EXECUTE_ONLY: bits = 0x4; break;
    case EMU_PAGE_EXECUTE_READ: bits = 0x5; break;
    case EMU_PAGE_EXECUTE_READWRITE: bits = 0x7; break;
    case EMU_PAGE_EXECUTE_WRITECOPY: bits = 0x100007; break;
    default: return -1;
  }
  if (protection & EMU_PAGE_GUARD_FLAG) {
    // A guard on a page without access is refused. For a valid pair such as 0x104 the result is
    // 0x3 with EMU_PAGE_GUARD added.
    if ((protection & 0xFF) == EMU_PAGE_NOACCESS) return -1;
    bits |= EMU_PAGE_GUARD;
  }
  return bits;
}

// The inverse of EmuDecodePageProtection for the access bits and the guard. Other state bits are
// masked off before the switch, so a caller may pass a whole page state.
std::uint32_t EmuEncodePageProtection(std::uint32_t state) {
  std::uint32_t value;
  switch (state & 0x100007) {
    case 0: value = EMU_PAGE_NOACCESS; break;
    case 0x1: value = EMU_PAGE_READONLY; break;
    case 0x3: value = EMU_PAGE_READWRITE; break;
    case 0x100003: value = EMU_PAGE_WRITECOPY; break;
    case 0x4: value = EMU_PAGE_EXECUTE_ONLY; break;
    case 0x5: value = EMU_PAGE_EXECUTE_READ; break;
    case 0x7: value = EMU_PAGE_EXECUTE_READWRITE; break;
    case 0x100007: value = EMU_PAGE_EXECUTE_WRITECOPY; break;
    // Combinations such as 0x2 (write without read) have no PAGE_* value. Zero cannot be mistaken
    // for a protection, since even no-access is 0x01.
    default: return 0;
  }
  if (state & EMU_PAGE_GUARD) value |= EMU_PAGE_GUARD_FLAG;
  return value;
}

// ---------------------------------------------------------------------------
// Region list.

void EmuInitRegionList(TEmuProcess* process) {
  TEmuRegionList* list = &process->Regions;
  list->First = list->Last = nullptr;
  list->Chunks = nullptr;
  list->Count = 0;
  list->Capacity = EMU_INLINE_REGIONS;
  list->LowAddress = 0;
  list->HighAddress = 0x8000000000000ULL;
  list->FreeNodes = nullptr;
  // Walking downwards leaves Inline[0] at the head of the free list, so nodes are first handed out
  // in ascending order.
  for (std::uint32_t i = EMU_INLINE_REGIONS; i-- > 0;) {
    list->Inline[i].Next = list->FreeNodes;
    list->FreeNodes = &list->Inline[i];
  }
}

// Only the chunks came from malloc; the inline nodes are part of the process record. Every region
// pointer is dead afterwards, and the inline nodes return to use only through EmuInitRegionList.
void EmuFreeRegionList(TEmuProcess* process) {
  TEmuRegionList* list = &process->Regions;
  TEmuRegionChunk* c = list->Chunks;
  while (c) {
    // The link lies inside the chunk, so it has to be read before the chunk is freed.
    TEmuRegionChunk* next = c->Next;
    std::free(c);
    c = next;
  }
  list->Chunks = nullptr;
  list->First = list->Last = list->FreeNodes = nullptr;
  list->Count = 0;
  list->Capacity = 0;
}

namespace {

// Hands out a free node, adding a chunk of 32 when none is left. Chunks never move, so region
// pointers stay valid while the list grows. The node still holds old contents, which the caller
// must clear.
TEmuRegion* TakeNode(TEmuRegionList* list) {
  if (!list->FreeNodes) {
    // Capacity grows in steps of 32 from the inline nodes, so it stops at exactly 4096: the inline
    // block and 127 chunks.
    if (list->Capacity > EMU_MAX_REGIONS - 1) return nullptr;
    auto* chunk = static_cast<TEmuRegionChunk*>(std::malloc(sizeof(TEmuRegionChunk)));
    if (!chunk) return nullptr;
    chunk->Next = list->Chunks;
    list->Chunks = chunk;
    list->Capacity += EMU_INLINE_REGIONS;
    for (std::uint32_t i = EMU_INLINE_REGIONS; i-- > 0;) {
      chunk->Nodes[i].Next = list->FreeNodes;
      list->FreeNodes = &chunk->Nodes[i];
    }
  }
  TEmuRegion* r = list->FreeNodes;
  list->FreeNodes = r->Next;
  return r;
}

// The node goes back on the free list for the next TakeNode; its chunk stays allocated until
// EmuFreeRegionList.
void GiveNode(TEmuRegionList* list, TEmuRegion* r) {
  r->Next = list->FreeNodes;
  r->Prev = nullptr;
  list->FreeNodes = r;
}

std::uint64_t AlignUp(std::uint64_t v, std::uint64_t a) {
  // Works only for a power of two. With v = 0x12345 and a = 0x1000 the sum 0x13344 is masked to
  // 0x13000. A value whose rounding would wrap gives EMU_NO_RANGE instead of a small address.
  return v > ~0ULL - (a - 1) ? EMU_NO_RANGE : (v + a - 1) & ~(a - 1);
}

}  // namespace

// Keeps the list sorted by Start and free of overlaps, which the searches below rely on. Null
// means an empty or wrapping range, an overlap, an end above HighAddress or no node left. Purpose
// and MappedFileName start out zero for the caller to fill.
TEmuRegion* EmuInsertRegion(TEmuProcess* process, std::uint64_t start, std::uint64_t size,
                            std::uint32_t allocationType, std::uint32_t protection) {
  TEmuRegionList* list = &process->Regions;
  if (size == 0 || start > ~0ULL - size) return nullptr;
  const std::uint64_t end = start + size;
  if (end > list->HighAddress) return nullptr;
  // Find the first region that starts at or after the new end.
  TEmuRegion* after = list->First;
  while (after && after->Start < end) after = after->Next;
  TEmuRegion* before = after ? after->Prev : list->Last;
  // As the list is sorted, only the region just before can reach into the new range. With
  // [0x10000, 0x20000) present, a start of 0x1F000 is refused because 0x20000 lies above it.
  if (before && before->End > start) return nullptr;
  TEmuRegion* r = TakeNode(list);
  if (!r) return nullptr;
  std::memset(r, 0, sizeof(*r));
  r->Start = start;
  r->Size = size;
  r->End = end;
  r->AllocationType = allocationType;
  r->Protection = protection;
  r->Prev = before;
  r->Next = after;
  if (before) before->Next = r; else list->First = r;
  if (after) after->Prev = r; else list->Last = r;
  ++list->Count;
  return r;
}

// Takes only the record away; page mappings are untouched, so callers unmap first. The region must
// belong to this process, and its pointer must not be used afterwards.
void EmuRemoveRegion(TEmuProcess* process, TEmuRegion* region) {
  TEmuRegionList* list = &process->Regions;
  if (region->Prev) region->Prev->Next = region->Next; else list->First = region->Next;
  if (region->Next) region->Next->Prev = region->Prev; else list->Last = region->Prev;
  --list->Count;
  GiveNode(list, region);
}

void EmuRemoveRegionAt(TEmuProcess* process, std::uint64_t start) {
  for (TEmuRegion* r = process->Regions.First; r; r = r->Next) {
    if (r->Start == start) {
      EmuRemoveRegion(process, r);
      // The walk has to end here: the removed node's Next now leads into the free list.
      return;
    }
    // Starts ascend, so no later region can match.
    if (r->Start > start) return;
  }
}

TEmuRegion* EmuFindRegion(TEmuProcess* process, std::uint64_t address) {
  for (TEmuRegion* r = process->Regions.First; r && r->Start <= address; r = r->Next)
    if (address < r->End) return r;
  return nullptr;
}

// First fit from the low end: the candidate moves past each region until the gap before the next
// one is large enough. The alignment must be a power of two. For size 0x20000, alignment 0x10000,
// LowAddress 0x10000 and regions [0x10000, 0x11000) and one from 0x40000, the candidate becomes
// 0x20000 and fits.
std::uint64_t EmuFindFreeRangeBottomUp(TEmuProcess* process, std::uint64_t size,
                                       std::uint64_t alignment) {
  const TEmuRegionList* list = &process->Regions;
  if (size == 0) return EMU_NO_RANGE;
  std::uint64_t candidate = AlignUp(list->LowAddress, alignment);
  if (candidate == EMU_NO_RANGE) return EMU_NO_RANGE;
  if (!list->First)
    return candidate < list->HighAddress && list->HighAddress - candidate > size ? candidate
                                                                                : EMU_NO_RANGE;
  for (const TEmuRegion* r = list->First; r; r = r->Next) {
    // Rounding up can carry the candidate past the start of the next region, so the order is
    // tested before the subtraction, which would otherwise wrap.
    if (r->Start >= candidate && r->Start - candidate >= size) return candidate;
    if (r->End > candidate) candidate = AlignUp(r->End, alignment);
    if (candidate == EMU_NO_RANGE) return EMU_NO_RANGE;
  }
  // Without this test the subtraction below would wrap and report a huge gap.
  if (candidate > list->HighAddress) return EMU_NO_RANGE;
  return list->HighAddress - candidate >= size ? candidate : EMU_NO_RANGE;
}

// Mirror of the bottom-up search, from HighAddress downwards. With HighAddress 0x100000, size and
// alignment 0x10000 and a region [0xE0000, 0xF8000), the first candidate 0xF0000 overlaps and the
// next is 0xD0000.
std::uint64_t EmuFindFreeRangeTopDown(TEmuProcess* process, std::uint64_t size,
                                      std::uint64_t alignment) {
  const TEmuRegionList* list = &process->Regions;
  if (size == 0 || size > list->HighAddress) return EMU_NO_RANGE;
  std::uint64_t candidate = (list->HighAddress - size) & ~(alignment - 1);
  for (const TEmuRegion* r = list->Last; r; r = r->Prev) {
    // The candidate already ends below the region visited before, so starting at or above this
    // region's end proves the gap; regions further down end lower still.
    if (candidate >= r->End) break;
    // Too little room is left below this region, and the subtraction would wrap.
    if (r->Start < size) return EMU_NO_RANGE;
    candidate = (r->Start - size) & ~(alignment - 1);
  }
  return candidate >= list->LowAddress ? candidate : EMU_NO_RANGE;
}

// ---------------------------------------------------------------------------
// Virtual-memory cores.

namespace {

// Extends `size` from `given` so that [base, given + size) is covered in
// whole pages; 0 on overflow or when the size is 0.
std::uint64_t CoverFromBase(std::uint64_t base, std::uint64_t given, std::uint64_t size) {
  if (size == 0) return 0;
  if (given > ~0ULL - size) return 0;
  const std::uint64_t end = AlignUp(given + size, EMU_PAGE_SIZE);
  if (end == EMU_NO_RANGE) return 0;
  // With base 0x10000, given 0x12345 and size 0x1000 the end 0x13345 rounds up to 0x14000 and the
  // result is 0x4000. The caller's base must not lie above `given`.
  return end - base;
}

}  // namespace

// The two sizes, not the reserve and commit bits, decide what is done: a non-zero reserveSize
// makes a new region, a commitSize alone works inside an existing one. `address` is read as the
// wish and written back only on success.
NTSTATUS EmuAllocateVirtualMemory(TEmuProcess* process, std::uint64_t* address,
                                  std::uint64_t reserveSize, std::uint64_t commitSize,
                                  std::uint32_t allocationType, std::uint32_t protection,
                                  std::uint32_t purpose) {
  if (process->Terminating) return STATUS_PROCESS_IS_TERMINATING;
  const std::int32_t bits = EmuDecodePageProtection(protection);
  if (bits < 0) return STATUS_INVALID_PAGE_PROTECTION;
  const std::uint64_t given = *address;
  if (reserveSize == 0 && commitSize == 0) {
    // A reset names no size here: it keeps the contents of pages that are
    // already in a region and changes nothing else.
    if (allocationType & EMU_MEM_RESET) {
      if (!EmuFindRegion(process, given)) return STATUS_CONFLICTING_ADDRESSES;
      *address = given & ~EMU_PAGE_MASK;
      return 0;
    }
    return STATUS_INVALID_PARAMETER_4;
  }
  const bool reserving = reserveSize != 0;
  const std::uint64_t granularity =
      (allocationType & EMU_MEM_PAGE_GRANULARITY) ? EMU_PAGE_SIZE : EMU_ALLOCATION_GRANULARITY;
  std::uint64_t base = reserving ? given & ~(granularity - 1) : given & ~EMU_PAGE_MASK;
  std::uint64_t reserve = CoverFromBase(base, given, reserveSize);
  std::uint64_t commit = CoverFromBase(base, given, commitSize);
  // CoverFromBase gives 0 for an overflow too, so a zero result counts as a failure only when the
  // caller named a size.
  if ((reserveSize && !reserve) || (commitSize && !commit)) return STATUS_INVALID_PARAMETER_4;
  if (reserving && commit > reserve) commit = reserve;
  TEmuRegion* made = nullptr;
  if (reserving) {
    // With no address wished, base was 0 and both lengths are plain page-rounded sizes, so they
    // hold for whatever base the search returns.
    if (given == 0) {
      base = (allocationType & EMU_MEM_TOP_DOWN)
                 ? EmuFindFreeRangeTopDown(process, reserve, granularity)
                 : EmuFindFreeRangeBottomUp(process, reserve, granularity);
      if (base == EMU_NO_RANGE) return STATUS_NO_MEMORY;
    } else {
      const std::uint64_t limit = process->HighestUserAddress;
      // The limit is the last usable address, so the last byte is compared, in a form that cannot
      // wrap. With limit 0x7FFEFFFF and base 0x7FFE0000, a reserve of 0x10000 just fits and
      // 0x20000 is refused.
      if (reserve - 1 > limit || base > limit - (reserve - 1)) return STATUS_INVALID_ADDRESS;
    }
    made = EmuInsertRegion(process, base, reserve, allocationType, protection);
    if (!made) return STATUS_CONFLICTING_ADDRESSES;
    made->Purpose = purpose;
  } else {
    TEmuRegion* r = EmuFindRegion(process, base);
    // A commit must stay inside one region, even if the neighbour adjoins it. The subtraction
    // cannot wrap, as base lies below r->End.
    if (!r || commit > r->End - base) return STATUS_CONFLICTING_ADDRESSES;
    if (r->AllocationType & (EMU_MEM_MAPPED | EMU_MEM_IMAGE)) return STATUS_ALREADY_COMMITTED;
  }
  if (commit) {
    if (EmuCommitPages(process, base, commit, std::uint32_t(bits)) != 0) {
      // Only a region made by this call is rolled back: its pages are unmapped over the whole
      // range while the record still exists, then the record goes.
      if (made) {
        EmuUnmapPages(&process->PageTable, base, made->Size / EMU_PAGE_SIZE);
        EmuRemoveRegion(process, made);
      }
      return STATUS_NO_MEMORY;
    }
  }
  *address = base;
  return 0;
}

NTSTATUS EmuFreeVirtualMemory(TEmuProcess* process, std::uint64_t address, std::uint64_t size,
                              std::uint32_t freeType) {
  if (process->Terminating) return STATUS_PROCESS_IS_TERMINATING;
  TEmuRegion* r = EmuFindRegion(process, address);
  if (!r) return STATUS_INVALID_ADDRESS;
  if (r->AllocationType & (EMU_MEM_MAPPED | EMU_MEM_IMAGE)) return STATUS_UNABLE_TO_DELETE_SECTION;
  TEmuPageTable* table = &process->PageTable;
  if (freeType & EMU_MEM_RELEASE) {
    if (size != 0) return STATUS_INVALID_PARAMETER;
    // A release takes the whole region, named by its exact start and a size of 0.
    if (address != r->Start) return STATUS_FREE_VM_NOT_AT_BASE;
    // Heap segments and large blocks are described by host records that
    // outlive any release here; the heap gives them back itself. Were the
    // range released, the heap's next region could be placed over it.
    if (r->Purpose == EMU_PURPOSE_HEAP) return STATUS_UNABLE_TO_FREE_VM;
    // The page count is rounded up: a size of 0x1800 gives 1 + 1 = 2 pages. Unmapping comes first
    // because the record is recycled on removal.
    EmuUnmapPages(table, r->Start, r->Size / EMU_PAGE_SIZE + ((r->Size & EMU_PAGE_MASK) != 0));
    EmuRemoveRegion(process, r);
    return 0;
  }
  if (freeType & EMU_MEM_DECOMMIT) {
    if (size != 0) {
      if (size > r->End - address) return STATUS_UNABLE_TO_FREE_VM;
      EmuUnmapPages(table, address, size / EMU_PAGE_SIZE + ((size & EMU_PAGE_MASK) != 0));
    } else {
      // A size of 0 means the whole region and is taken only at its start. The region stays in the
      // list, so the range remains reserved and can be committed again.
      if (address != r->Start) return STATUS_FREE_VM_NOT_AT_BASE;
      EmuUnmapPages(table, r->Start, r->Size / EMU_PAGE_SIZE + ((r->Size & EMU_PAGE_MASK) != 0));
    }
  }
  return 0;
}
