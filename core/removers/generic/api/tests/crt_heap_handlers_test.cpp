// The C run time's heap (malloc, calloc, realloc, free), its random
// generator, time and errno through msvcrt's stubs in both bitnesses.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "machine/memory/heap.h"
#include "machine/machine.h"

namespace {


std::uint64_t Call(TApiCallFixture& f, const char* name, const std::vector<std::uint64_t>& args,
                   TEmuThread* thread = nullptr) {
  const TApiCallResult r = f.Call(std::string("msvcrt!") + name, args, thread);
  EXPECT_TRUE(r.Returned) << name;
  return f.Is64 ? r.Rax : std::uint32_t(r.Rax);
}

TEST(CrtHeapHandlers, BlocksAreUsableAndReallocKeepsTheirBytes) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t a = Call(f, "malloc", {24});
    ASSERT_NE(a, 0u);
    std::vector<std::uint8_t> bytes(24);
    for (unsigned i = 0; i < 24; ++i) bytes[i] = std::uint8_t(i * 7 + 1);
    f.Poke(a, bytes);
    const std::uint64_t grown = Call(f, "realloc", {a, 5000});
    ASSERT_NE(grown, 0u);
    EXPECT_EQ(f.Peek(grown, 24), bytes);
    f.PokeLe(grown + 4999, 0x5A, 1);

    // calloc's block is zero even where a freed block lay.
    Call(f, "free", {Call(f, "malloc", {64})});
    const std::uint64_t zeroed = Call(f, "calloc", {16, 4});
    ASSERT_NE(zeroed, 0u);
    EXPECT_EQ(f.Peek(zeroed, 64), std::vector<std::uint8_t>(64, 0));

    // realloc of no block allocates; to size 0 it frees and answers 0.
    const std::uint64_t fresh = Call(f, "realloc", {0, 32});
    EXPECT_NE(fresh, 0u);
    EXPECT_EQ(Call(f, "realloc", {fresh, 0}), 0u);
    // free of no block is harmless.
    Call(f, "free", {0});
    Call(f, "free", {grown});
    Call(f, "free", {zeroed});
  }
}

// ole32's task allocator shares the C run time's heap; a group of
// unrelated exports only answers 0.
TEST(CrtHeapHandlers, TaskAllocatorAndZeroAnswers) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    auto call = [&](const std::string& name, const std::vector<std::uint64_t>& args) {
      const TApiCallResult r = f.Call(name, args);
      EXPECT_TRUE(r.Returned) << name;
      return is64 ? r.Rax : std::uint32_t(r.Rax);
    };
    const std::uint64_t block = call("ole32!CoTaskMemAlloc", {8});
    ASSERT_NE(block, 0u);
    f.PokeLe(block, 0x0102030405060708ULL, 8);
    const std::uint64_t grown = call("ole32!CoTaskMemRealloc", {block, 3000});
    ASSERT_NE(grown, 0u);
    EXPECT_EQ(f.PeekLe(grown, 8), 0x0102030405060708ULL);
    call("ole32!CoTaskMemFree", {grown});
    EXPECT_EQ(call("msvcrt!_get_sbh_threshold", {}), 0u);
    EXPECT_EQ(call("ntdll!NtLoadDriver", {0}), 0u);
  }
}

// Sizes no block can have: a product that wraps at the guest's width, and
// sizes beyond 31 bits, get no block rather than a small one.
TEST(CrtHeapHandlers, OversizedRequestsGetNoBlock) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    // 0x10001 * 0x10000 wraps to 0x10000 in 32 bits.
    EXPECT_EQ(Call(f, "calloc", {0x10001, 0x10000}), 0u);
    EXPECT_EQ(Call(f, "calloc", {0x40000000, 4}), 0u);
    EXPECT_EQ(Call(f, "malloc", {0x80000000u}), 0u);
    if (is64) {
      EXPECT_EQ(Call(f, "calloc", {0x100000001ULL, 0x100000000ULL}), 0u);
      EXPECT_EQ(Call(f, "malloc", {0x100000010ULL}), 0u);
    }
    const std::uint64_t block = Call(f, "malloc", {16});
    f.PokeLe(block, 0x1122334455667788ULL, 8);
    EXPECT_EQ(Call(f, "realloc", {block, 0x80000000u}), 0u);
    EXPECT_EQ(f.PeekLe(block, 8), 0x1122334455667788ULL) << "the old block stays";
  }
}

// msvcrt's generator: seed 1 until srand, one seed per thread. The values
// are msvcrt's documented sequence for seed 1 (41, 18467, ...).
TEST(CrtHeapHandlers, RandFollowsMsvcrtsSequencePerThread) {
  const std::uint32_t kSeedOne[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358};
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    for (std::uint32_t v : kSeedOne) EXPECT_EQ(Call(f, "rand", {}), v);
    TEmuThread* other = f.NewThread(f.Process);
    EXPECT_EQ(Call(f, "rand", {}, other), 41u) << "a new thread starts at seed 1";
    Call(f, "srand", {1});
    for (std::uint32_t v : kSeedOne) EXPECT_EQ(Call(f, "rand", {}), v);
    // Another seed: the same recurrence, checked independently here.
    Call(f, "srand", {12345});
    std::uint32_t state = 12345;
    for (int i = 0; i < 5; ++i) {
      state = state * 214013u + 2531011u;
      EXPECT_EQ(Call(f, "rand", {}), (state >> 16) & 0x7FFFu);
    }
    EXPECT_EQ(Call(f, "rand", {}, other), 18467u) << "the other thread kept its own seed";
  }
}

// time answers seconds since 1970 of the machine's clock and stores them as
// the caller's time_t (8 bytes in a 64-bit process).
TEST(CrtHeapHandlers, TimeIsTheMachinesClockInUnixSeconds) {
  // 2020-01-01 00:00:00 UTC: 1577836800 seconds after 1970.
  constexpr std::uint64_t kFileTime = 1577836800ULL * 10000000ULL + 116444736000000000ULL;
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuMachine* m = f.Machine();
    m->FileTimeBase = kFileTime;
    m->TickCount = 5000;
    m->Clock = 0;
    const std::uint64_t cell = f.Allocate(0x1000);
    f.PokeLe(cell, 0xCCCCCCCCCCCCCCCCULL, 8);
    EXPECT_EQ(Call(f, "time", {cell}) & 0xFFFFFFFFu, 1577836805u);
    EXPECT_EQ(f.PeekLe(cell, 8), is64 ? 1577836805ULL : 0xCCCCCCCC00000000ULL | 1577836805u);
    EXPECT_EQ(Call(f, "time", {0}) & 0xFFFFFFFFu, 1577836805u);
  }
}

// _errno is a real per-thread variable of guest memory: the guest's
// `errno = x` sticks, and each thread has its own.
TEST(CrtHeapHandlers, ErrnoIsAPerThreadVariable) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t mine = Call(f, "_errno", {});
    ASSERT_NE(mine, 0u);
    EXPECT_EQ(f.PeekLe(mine, 4), 0u);
    f.PokeLe(mine, 22, 4);
    EXPECT_EQ(Call(f, "_errno", {}), mine);
    EXPECT_EQ(f.PeekLe(mine, 4), 22u);
    TEmuThread* other = f.NewThread(f.Process);
    const std::uint64_t theirs = Call(f, "_errno", {}, other);
    EXPECT_NE(theirs, 0u);
    EXPECT_NE(theirs, mine);
  }
}

}  // namespace
