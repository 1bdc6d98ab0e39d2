// Zeroed blocks for the emulator's large tables: every size comes zeroed,
// aligned, writable to its last byte and apart from the others, and goes
// back; the heap form (the Windows and sanitizer builds') the same.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/host_memory.h"
#include "platform/host_memory_heap.h"

namespace {

struct TTaker {
  const char* Name;
  void* (*Take)(std::size_t);
  void (*GiveBack)(void*, std::size_t);
  std::size_t Alignment;
};

const TTaker kTakers[] = {
#if defined(PURGIX_ADDRESS_SANITIZER)
    {"system", PlatformTakeZeroedBlock, PlatformGiveBackZeroedBlock, kPlatformBlockAlignment},
#else
    // Mapped: aligned so that a whole large page can lie at its start.
    {"system", PlatformTakeZeroedBlock, PlatformGiveBackZeroedBlock, kPlatformLargePage},
#endif
    {"heap", PlatformTakeHeapBlock, [](void* b, std::size_t) { PlatformGiveBackHeapBlock(b); },
     kPlatformBlockAlignment},
};

bool AllZero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

TEST(ZeroedBlocks, ComeZeroedAlignedWritableAndApart) {
  const std::size_t sizes[] = {1, 63, 4095, 4096, 4097, 0x10001, kPlatformLargePage - 1, kPlatformLargePage,
                               kPlatformLargePage + 4097, 2 * kPlatformLargePage - 1000};
  for (const TTaker& taker : kTakers) {
    std::vector<std::uint8_t*> held;
    for (std::size_t size : sizes) {
      SCOPED_TRACE(std::string(taker.Name) + " " + std::to_string(size));
      auto* block = static_cast<std::uint8_t*>(taker.Take(size));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % taker.Alignment, 0u);
      EXPECT_TRUE(AllZero(block, size));
      std::memset(block, 0xA5, size);
      // No block held reaches into this one: their fills are intact.
      for (std::size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(held[i][0], 0xA5) << i;
        EXPECT_EQ(held[i][sizes[i] - 1], 0xA5) << i;
      }
      held.push_back(block);
    }
    for (std::size_t i = 0; i < held.size(); ++i) taker.GiveBack(held[i], sizes[i]);
    // A block taken again after one of the same size went back is zero again.
    auto* again = static_cast<std::uint8_t*>(taker.Take(kPlatformLargePage));
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(AllZero(again, kPlatformLargePage)) << taker.Name;
    taker.GiveBack(again, kPlatformLargePage);
  }
}

TEST(ZeroedBlocks, RefuseEmptyAndAbsurdSizesAndIgnoreNull) {
  for (const TTaker& taker : kTakers) {
    for (std::size_t size : {std::size_t(0), SIZE_MAX, SIZE_MAX / 2, SIZE_MAX - 63})
      EXPECT_EQ(taker.Take(size), nullptr) << taker.Name << " " << size;
    taker.GiveBack(nullptr, 4096);
  }
}

}  // namespace
