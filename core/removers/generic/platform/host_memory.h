// Large zeroed blocks of host memory for the emulator's own tables: the
// page frames, page tables and decoded-code cache of a machine.
//
// A machine's first run touches a few hundred scattered 4 KB pages of such
// tables, and in a fresh process every first touch is a page fault of the
// host. On Linux a block is its own anonymous mapping aligned to 2 MB and
// offered to the kernel for transparent huge pages: each whole 2 MB of it
// costs one fault where the kernel hands out huge pages (and is resident
// whole once touched), the rest of it one fault per 4 KB page touched, as
// any other zeroed memory where the kernel has no huge pages. So a caller
// puts what is touched everywhere in the first 2 MB steps and what is
// touched seldom after them. Elsewhere (Windows, the sanitizer builds,
// which must see overruns of heap blocks) a block comes from the C heap.
#pragma once

#include <cstddef>

// Set in the address sanitizer's builds (GCC names it one way, clang
// another): their blocks come from the heap, where the sanitizer sees
// overruns and its leak checker reads the pointers the blocks hold.
#if defined(__SANITIZE_ADDRESS__)
#define PURGIX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PURGIX_ADDRESS_SANITIZER 1
#endif
#endif

// The alignment of a block where the system maps it, and the size of a large page.
inline constexpr std::size_t kPlatformLargePage = std::size_t(2) << 20;
// Every block is aligned at least to this.
inline constexpr std::size_t kPlatformBlockAlignment = 64;

// `size` zeroed bytes, aligned to kPlatformBlockAlignment at least; null
// when the system has none (or `size` is 0 or absurd).
void* PlatformTakeZeroedBlock(std::size_t size);
// Gives back a block of PlatformTakeZeroedBlock with the size it was taken
// with; null is ignored.
void PlatformGiveBackZeroedBlock(void* block, std::size_t size);
