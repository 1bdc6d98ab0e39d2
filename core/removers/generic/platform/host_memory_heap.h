// Zeroed blocks from the C heap, aligned beyond what malloc promises: the
// address malloc returned sits in the word before the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/host_memory.h"

inline void* PlatformTakeHeapBlock(std::size_t size) {
  constexpr std::size_t kExtra = kPlatformBlockAlignment + sizeof(void*);
  if (size == 0 || size > SIZE_MAX / 2 - kExtra) return nullptr;
  void* raw = std::calloc(1, size + kExtra);
  if (!raw) return nullptr;
  const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
  const std::uintptr_t aligned = (start + kPlatformBlockAlignment - 1) & ~std::uintptr_t(kPlatformBlockAlignment - 1);
  auto* block = reinterpret_cast<void*>(aligned);
  std::memcpy(static_cast<char*>(block) - sizeof(void*), &raw, sizeof(void*));
  return block;
}

inline void PlatformGiveBackHeapBlock(void* block) {
  if (!block) return;
  void* raw;
  std::memcpy(&raw, static_cast<char*>(block) - sizeof(void*), sizeof(void*));
  std::free(raw);
}
