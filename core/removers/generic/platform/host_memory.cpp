#include "platform/host_memory.h"

#include <sys/mman.h>

#include <cstdint>

#include "platform/host_memory_heap.h"

namespace {

#if defined(PURGIX_ADDRESS_SANITIZER)
constexpr bool kMapBlocks = false;
#else
constexpr bool kMapBlocks = true;
#endif

constexpr std::size_t kPageSize = 4096;

std::size_t MappedSize(std::size_t size) { return (size + kPageSize - 1) & ~(kPageSize - 1); }

}  // namespace

void* PlatformTakeZeroedBlock(std::size_t size) {
  if (size == 0 || size > SIZE_MAX / 4) return nullptr;
  if (!kMapBlocks) return PlatformTakeHeapBlock(size);
  // A huge page must lie whole and aligned in the mapping: map 2 MB more,
  // then give back what lies before the first 2 MB boundary and after the
  // end.
  const std::size_t mapped = MappedSize(size);
  void* raw = mmap(nullptr, mapped + kPlatformLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kPlatformLargePage - 1) & ~std::uintptr_t(kPlatformLargePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t tail = start + mapped + kPlatformLargePage - (aligned + mapped);
  if (tail) munmap(reinterpret_cast<void*>(aligned + mapped), tail);
  auto* block = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  // Refused where the kernel has no transparent huge pages: the block
  // then stays one of ordinary pages.
  madvise(block, mapped, MADV_HUGEPAGE);
#endif
  return block;
}

void PlatformGiveBackZeroedBlock(void* block, std::size_t size) {
  if (!block) return;
  if (!kMapBlocks) {
    PlatformGiveBackHeapBlock(block);
    return;
  }
  munmap(block, MappedSize(size));
}

