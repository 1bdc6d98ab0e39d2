// Guest heaps: host records describe every heap, segment and block; the
// guest sees a heap header at the heap's address and a block header in front
// of every block handed out. The host never reads those guest bytes back, so
// whatever a guest writes over them cannot steer the host.
#pragma once

#include <cstdint>

struct TEmuProcess;
struct TEmuHeap;
struct TEmuHeapSegment;

inline constexpr std::uint32_t EMU_MAX_HEAPS = 16;
inline constexpr std::uint32_t EMU_MAX_HEAP_SEGMENTS = 8;
inline constexpr std::uint32_t EMU_HEAP_HEADER_SIZE = 0x4000;
// Block records one machine may hold in all heaps of all its processes.
inline constexpr std::uint32_t EMU_MAX_HEAP_BLOCK_RECORDS = 65536;
// Block records a heap search visits for one clock of the run budget.
inline constexpr std::uint32_t EMU_HEAP_VISITS_PER_CLOCK = 4;

// Heap flags.
enum : std::uint32_t {
  EMU_HEAP_GROWABLE = 0x2,
  EMU_HEAP_GENERATE_EXCEPTIONS = 0x4,
  EMU_HEAP_ZERO_MEMORY = 0x8,
  EMU_HEAP_REALLOC_IN_PLACE_ONLY = 0x10,
  EMU_HEAP_64BIT = 0x10000,
  EMU_HEAP_CREATE_ENABLE_EXECUTE = 0x40000,
};

// TEmuHeapBlock::Flags.
enum : std::uint32_t {
  EMU_BLOCK_FREE = 0x1,
  EMU_BLOCK_USED = 0x2,
};

struct TEmuHeapBlock {
  TEmuHeapSegment* Segment;
  TEmuHeapBlock* PrevBlock;
  TEmuHeapBlock* NextBlock;
  TEmuHeapBlock* ListPrev;
  TEmuHeapBlock* ListNext;
  TEmuHeapBlock* UsedPrev;
  TEmuHeapBlock* UsedNext;
  std::uint64_t Address;
  std::uint32_t Size;
  std::uint32_t Flags;
  std::uint64_t UserAddress;
  std::uint32_t UserSize;
};

struct TEmuLargeBlock {
  TEmuHeap* Heap;
  TEmuLargeBlock* Prev;
  TEmuLargeBlock* Next;
  std::uint64_t Address;
  std::uint32_t Reserved;
  std::uint32_t Committed;
  std::uint64_t UserAddress;
  std::uint32_t UserSize;
};

struct TEmuHeapSegment {
  TEmuHeap* Heap;
  TEmuHeapBlock* FirstBlock;
  TEmuHeapBlock* LastBlock;
  TEmuHeapBlock* UsedFirst;
  TEmuHeapBlock* UsedLast;
  std::uint64_t Start;
  std::uint64_t End;
  std::uint32_t Reserved;
  std::uint32_t Committed;
  std::uint32_t HeaderSize;
  std::uint32_t Index;
};

struct TEmuHeap {
  std::uint64_t Handle;
  TEmuHeapBlock* FreeFirst;
  TEmuHeapBlock* FreeLast;
  TEmuLargeBlock* LargeFirst;
  TEmuLargeBlock* LargeLast;
  std::uint32_t Index;
  std::uint32_t Flags;
  std::uint32_t Protection;
  std::uint32_t Granularity;
  std::uint32_t LargeThreshold;
  std::uint32_t SegmentCount;
  TEmuHeapSegment Segments[EMU_MAX_HEAP_SEGMENTS];
  // Owner, for charging block records and writing guest headers.
  TEmuProcess* Process;
  // Used blocks by user address: open addressing over a power of two of
  // slots, at most half full. Whoever frees a heap record frees this too.
  TEmuHeapBlock** UsedIndex;
  std::uint32_t UsedIndexSlots;
  std::uint32_t UsedIndexCount;
};

TEmuHeap* EmuCreateHeap(TEmuProcess* process, std::uint64_t maximumSize,
                        std::uint64_t initialSize, std::uint32_t flags);
std::uint64_t EmuAllocateHeap(TEmuProcess* process, TEmuHeap* heap, std::uint64_t size,
                              std::uint32_t flags);
std::uint64_t EmuReAllocateHeap(TEmuProcess* process, TEmuHeap* heap, std::uint64_t address,
                                std::uint64_t size, std::uint32_t flags,
                                std::uint32_t* oldSizeOut);
bool EmuFreeHeap(TEmuProcess* process, TEmuHeap* heap, std::uint64_t address);
void EmuDestroyProcessHeaps(TEmuProcess* process);
// One heap: its guest regions and host records are given back and its slot
// in the process's array is taken by the last heap (whose Index follows).
void EmuDestroyHeap(TEmuProcess* process, TEmuHeap* heap);

// Lookups by guest address (exact block start), null when none.
TEmuHeapBlock* EmuFindHeapBlock(TEmuHeap* heap, std::uint64_t userAddress);
TEmuLargeBlock* EmuFindLargeHeapBlock(TEmuHeap* heap, std::uint64_t userAddress);
// The heap whose handle is `handle`, or null.
TEmuHeap* EmuFindHeap(TEmuProcess* process, std::uint64_t handle);

void EmuFreeHeapBlock(TEmuHeapBlock* block);
void EmuFreeLargeHeapBlock(TEmuProcess* process, TEmuLargeBlock* block);
// Gives back the guest regions of every segment and large block.
void EmuReleaseHeapMemory(TEmuProcess* process, TEmuHeap* heap);

// Steps of the operations above.
TEmuHeapSegment* EmuAddHeapSegment(TEmuProcess* process, TEmuHeap* heap, std::uint64_t reserve,
                                   std::uint64_t commit, std::uint32_t headerSize);
bool EmuGrowHeapSegment(TEmuProcess* process, TEmuHeapSegment* segment, std::uint64_t bytes);
TEmuHeapBlock* EmuSplitHeapBlock(TEmuProcess* process, TEmuHeapBlock* block,
                                 std::uint32_t blockSize);
bool EmuResizeHeapBlock(TEmuProcess* process, TEmuHeapBlock* block, std::uint32_t blockSize);
void EmuWriteHeapHeader(TEmuProcess* process, TEmuHeap* heap);
void EmuWriteHeapBlockHeader(TEmuProcess* process, TEmuHeap* heap, const TEmuHeapBlock* block);
void EmuWriteLargeBlockHeader(TEmuProcess* process, TEmuHeap* heap, const TEmuLargeBlock* block);
