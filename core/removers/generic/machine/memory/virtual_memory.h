// Address-space regions of a process and the virtual-memory cores behind
// NtAllocateVirtualMemory and NtFreeVirtualMemory.
#pragma once

#include <cstdint>

#include "platform/win_constants.h"

struct TEmuProcess;

// Allocation-type bits.
enum : std::uint32_t {
  EMU_MEM_PAGE_GRANULARITY = 0x1,  // reserve on a 4 KB boundary instead of 64 KB
  EMU_MEM_COMMIT = 0x1000,
  EMU_MEM_RESERVE = 0x2000,
  EMU_MEM_DECOMMIT = 0x4000,
  EMU_MEM_RELEASE = 0x8000,
  EMU_MEM_PRIVATE = 0x20000,
  EMU_MEM_MAPPED = 0x40000,
  EMU_MEM_RESET = 0x80000,
  EMU_MEM_TOP_DOWN = 0x100000,
  EMU_MEM_IMAGE = 0x1000000,
};

// PAGE_* values.
enum : std::uint32_t {
  EMU_PAGE_NOACCESS = 0x01,
  EMU_PAGE_READONLY = 0x02,
  EMU_PAGE_READWRITE = 0x04,
  EMU_PAGE_WRITECOPY = 0x08,
  EMU_PAGE_EXECUTE_ONLY = 0x10,
  EMU_PAGE_EXECUTE_READ = 0x20,
  EMU_PAGE_EXECUTE_READWRITE = 0x40,
  EMU_PAGE_EXECUTE_WRITECOPY = 0x80,
  EMU_PAGE_GUARD_FLAG = 0x100,
  EMU_PAGE_NOCACHE = 0x200,
  EMU_PAGE_WRITECOMBINE = 0x400,
};

// Region purposes the machine itself gives.
enum : std::uint32_t {
  EMU_PURPOSE_IMAGE_VIEW = 4,
  EMU_PURPOSE_DATA_VIEW = 5,
  EMU_PURPOSE_HEAP = 6,
  EMU_PURPOSE_GUEST = 7,
  EMU_PURPOSE_PARAMETERS = 8,
  EMU_PURPOSE_SHARED_USER_PAGE = 11,
  // Pixel memory of a DIB section: DeleteObject frees only such regions.
  EMU_PURPOSE_DIB_SECTION = 13,
};

inline constexpr std::uint64_t EMU_ALLOCATION_GRANULARITY = 0x10000;
inline constexpr std::uint32_t EMU_INLINE_REGIONS = 32;
inline constexpr std::uint32_t EMU_MAX_REGIONS = 4096;

struct TEmuRegion {
  TEmuRegion* Prev;
  TEmuRegion* Next;
  std::uint64_t Start;
  std::uint64_t Size;
  std::uint64_t End;
  std::uint32_t AllocationType;
  std::uint32_t Protection;
  const char* MappedFileName;
  std::uint32_t Purpose;
};

struct TEmuRegionChunk {
  TEmuRegionChunk* Next;
  TEmuRegion Nodes[EMU_INLINE_REGIONS];
};

struct TEmuRegionList {
  TEmuRegion* First;
  TEmuRegion* Last;
  TEmuRegion* FreeNodes;
  TEmuRegionChunk* Chunks;
  std::uint32_t Count;
  std::uint32_t Capacity;
  std::uint64_t LowAddress;
  std::uint64_t HighAddress;
  TEmuRegion Inline[EMU_INLINE_REGIONS];
};

// PAGE_* value -> page-state bits, or -1.
std::int32_t EmuDecodePageProtection(std::uint32_t protection);
// Page-state bits -> PAGE_* value (0 for a combination without one).
std::uint32_t EmuEncodePageProtection(std::uint32_t state);

void EmuInitRegionList(TEmuProcess* process);
void EmuFreeRegionList(TEmuProcess* process);
TEmuRegion* EmuInsertRegion(TEmuProcess* process, std::uint64_t start, std::uint64_t size,
                            std::uint32_t allocationType, std::uint32_t protection);
void EmuRemoveRegion(TEmuProcess* process, TEmuRegion* region);
void EmuRemoveRegionAt(TEmuProcess* process, std::uint64_t start);
// The region holding `address`, or null.
TEmuRegion* EmuFindRegion(TEmuProcess* process, std::uint64_t address);
std::uint64_t EmuFindFreeRangeBottomUp(TEmuProcess* process, std::uint64_t size,
                                       std::uint64_t alignment);
std::uint64_t EmuFindFreeRangeTopDown(TEmuProcess* process, std::uint64_t size,
                                      std::uint64_t alignment);
inline constexpr std::uint64_t EMU_NO_RANGE = ~0ULL;

NTSTATUS EmuAllocateVirtualMemory(TEmuProcess* process, std::uint64_t* address,
                                  std::uint64_t reserveSize, std::uint64_t commitSize,
                                  std::uint32_t allocationType, std::uint32_t protection,
                                  std::uint32_t purpose);
// A heap's regions are refused a release (STATUS_UNABLE_TO_FREE_VM): only
// the heap that made them gives them back.
NTSTATUS EmuFreeVirtualMemory(TEmuProcess* process, std::uint64_t address, std::uint64_t size,
                              std::uint32_t freeType);
