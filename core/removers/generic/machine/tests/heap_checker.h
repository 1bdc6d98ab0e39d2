// Structural checks of a heap's host records: no two segments overlap,
// every segment's blocks tile its committed bytes after the header in
// address order, no two free blocks touch, the free list holds exactly the
// free blocks and each used list exactly the segment's used blocks. Returns
// an empty string when sound.
#pragma once

#include <set>
#include <string>

#include "machine/memory/heap.h"

// Gathers the free list into a set, then walks each segment's blocks by address and compares them
// with that set, the segment's used list and the address index. Totals kept across segments are
// matched last, which exposes free-list or index entries belonging to no segment. The first
// mismatch ends the check and its text names the broken rule, so later steps can rely on earlier
// ones.
inline std::string CheckHeapRecords(const TEmuHeap* heap) {
  std::set<const TEmuHeapBlock*> freeBlocks;
  for (const TEmuHeapBlock* b = heap->FreeFirst; b; b = b->ListNext) {
    if (!(b->Flags & EMU_BLOCK_FREE)) return "used block on the free list";
    if (b->ListNext && b->ListNext->ListPrev != b) return "free list links";
    if (!freeBlocks.insert(b).second) return "free list loops";
  }
  std::size_t freeSeen = 0;
  std::size_t usedTotal = 0;
  for (std::uint32_t i = 0; i < heap->SegmentCount; ++i) {
    const TEmuHeapSegment& s = heap->Segments[i];
    if (s.Index != i || s.Heap != heap) return "segment header";
    // Ranges are half-open, so a segment starting exactly at another's End passes.
    for (std::uint32_t j = 0; j < i; ++j)
      if (s.Start < heap->Segments[j].End && heap->Segments[j].Start < s.End)
        return "segments overlap";
    std::uint64_t at = s.Start + s.HeaderSize;
    const TEmuHeapBlock* prev = nullptr;
    std::set<const TEmuHeapBlock*> used;
    for (const TEmuHeapBlock* b = s.FirstBlock; b; b = b->NextBlock) {
      if (b->Segment != &s) return "block segment";
      if (b->PrevBlock != prev) return "address list links";
      if (b->Address != at) return "blocks do not tile the segment";
      // Refusing size 0 makes `at` advance with each block, so a looping NextBlock chain fails the
      // checks above instead of running forever.
      if (b->Size == 0 || b->Size % heap->Granularity) return "block size";
      if (b->UserAddress != b->Address + heap->Granularity) return "user address";
      const bool isFree = (b->Flags & EMU_BLOCK_FREE) != 0;
      // Equal values mean both flags are set or neither is; exactly one must be.
      if (isFree == ((b->Flags & EMU_BLOCK_USED) != 0)) return "block flags";
      if (isFree) {
        ++freeSeen;
        if (!freeBlocks.count(b)) return "free block missing from the free list";
        if (prev && (prev->Flags & EMU_BLOCK_FREE)) return "two free blocks touch";
      } else {
        used.insert(b);
        // Cannot wrap, since Size is a nonzero multiple of Granularity. With granularity 8, a
        // 112-byte block holds at most 104 user bytes.
        if (b->UserSize > b->Size - heap->Granularity) return "user size beyond the block";
      }
      at += b->Size;
      prev = b;
    }
    if (s.LastBlock != prev) return "last block";
    if (at != s.Start + s.Committed) return "blocks do not end at the committed end";
    if (s.Committed > s.Reserved || s.End != s.Start + s.Reserved) return "segment sizes";
    std::size_t usedSeen = 0;
    for (const TEmuHeapBlock* b = s.UsedFirst; b; b = b->UsedNext) {
      if (!used.count(b)) return "used list holds a block that is not used here";
      // Every entry is a known used block, so more steps than blocks means a repeat.
      if (++usedSeen > used.size()) return "used list loops";
    }
    if (usedSeen != used.size()) return "used block missing from the used list";
    for (const TEmuHeapBlock* b : used)
      if (EmuFindHeapBlock(const_cast<TEmuHeap*>(heap), b->UserAddress) != b)
        return "used block not found by its address";
    usedTotal += used.size();
  }
  // Each free block seen was in the set, so a differing count means extra entries.
  if (freeSeen != freeBlocks.size()) return "free list holds a block of no segment";
  if (usedTotal != heap->UsedIndexCount) return "index count";
  // Widened before doubling to avoid 32-bit wrap; 64 slots allow 32 entries, not 33.
  if (heap->UsedIndexSlots && std::uint64_t(heap->UsedIndexCount) * 2 > heap->UsedIndexSlots)
    return "index over half full";
  return {};
}
