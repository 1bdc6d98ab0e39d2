// The C run time's memory handlers through their stubs: long operations run
// one 64 KB piece per trap of the stub, and a piece left pending belongs to
// its call alone (the same stub, stack, arguments and return address).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"

namespace {


std::vector<std::uint8_t> CrtPattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t((i * 151 + seed) >> 3);
  return v;
}

TEST(CrtMemoryHandlers, LongOperationsRunInPieces) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t a = f.Allocate(0x40000), b = f.Allocate(0x40000);
    // memset: 200,000 bytes in four pieces (65,536 x 3 + 3,392).
    TApiCallResult r = f.Call("msvcrt!memset", {a, 0x7E, 200000});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Traps, 4u);
    EXPECT_EQ(r.Rax, a);
    EXPECT_EQ(f.Peek(a + 199990, 12), (std::vector<std::uint8_t>{0x7E, 0x7E, 0x7E, 0x7E, 0x7E, 0x7E,
                                                                  0x7E, 0x7E, 0x7E, 0x7E, 0, 0}));
    EXPECT_EQ(f.Thread->PendingCopy.Remaining, 0u);
    // memcpy: 150,000 bytes, three pieces.
    const std::vector<std::uint8_t> data = CrtPattern(150000, 5);
    f.Poke(a, data);
    r = f.Call("ntdll!memcpy", {b, a, 150000});
    EXPECT_EQ(r.Traps, 3u);
    EXPECT_EQ(r.Rax, b);
    EXPECT_EQ(f.Peek(b, 150000), data);
    // memmove onto the range one byte up: from the top down, a clean shift.
    r = f.Call("msvcrt!memmove", {a + 1, a, 100000});
    EXPECT_EQ(r.Traps, 2u);
    EXPECT_EQ(r.Rax, a + 1);
    std::vector<std::uint8_t> shifted = data;
    std::memmove(shifted.data() + 1, shifted.data(), 100000);
    EXPECT_EQ(f.Peek(a, 100001), std::vector<std::uint8_t>(shifted.begin(), shifted.begin() + 100001));
    // ... and one byte down, front to back.
    f.Poke(a, data);
    r = f.Call("kernel32!RtlMoveMemory", {a, a + 1, 100000});
    std::vector<std::uint8_t> down = data;
    std::memmove(down.data(), down.data() + 1, 100000);
    EXPECT_EQ(f.Peek(a, 100001), std::vector<std::uint8_t>(down.begin(), down.begin() + 100001));
    // memcmp ends at the piece that differs.
    f.Poke(a, data);
    f.Poke(b, data);
    f.Poke(b + 90000, {std::uint8_t(data[90000] + 1)});
    r = f.Call("msvcrt!memcmp", {a, b, 100000});
    EXPECT_EQ(r.Traps, 2u);
    EXPECT_EQ(std::int32_t(r.Rax), -1);
    r = f.Call("ntdll!memcmp", {b, a, 100000});
    EXPECT_EQ(std::int32_t(r.Rax), 1);
    r = f.Call("msvcrt!memcmp", {a, a, 150000});
    EXPECT_EQ(r.Traps, 3u);
    EXPECT_EQ(r.Rax, 0u);
    // memchr ends at the piece holding the byte.
    f.Poke(a, std::vector<std::uint8_t>(150000, 1));
    f.Poke(a + 140000, {9});
    r = f.Call("msvcrt!memchr", {a, 9, 150000});
    EXPECT_EQ(r.Traps, 3u);
    EXPECT_EQ(r.Rax, a + 140000);
    r = f.Call("ntdll!memchr", {a, 9, 140000});
    EXPECT_EQ(r.Traps, 3u);
    EXPECT_EQ(r.Rax, 0u);
    // The count is 32 bits wide.
    EXPECT_EQ(f.Call("msvcrt!memset", {b, 0x55, 0x100000002ull}).Traps, 1u);
    EXPECT_EQ(f.Peek(b, 3), (std::vector<std::uint8_t>{0x55, 0x55, std::uint8_t(data[2])}));
  }
}

// A fault in a later piece ends the call there and drops the pending rest.
TEST(CrtMemoryHandlers, AFaultInAPieceEndsTheOperation) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    // The target's region ends 0x21000 bytes in, inside the third piece.
    const std::uint64_t a = f.Allocate(0x21000);
    const std::uint64_t big = f.Allocate(0x30000);
    TApiCallResult r = f.Call("msvcrt!memcpy", {a, big, 0x30000});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
    EXPECT_EQ(r.Traps, 3u);
    EXPECT_EQ(f.Cpu->Cr[2], a + 0x21000);
    EXPECT_EQ(f.Thread->PendingCopy.Remaining, 0u);
    EXPECT_EQ(f.Cpu->Gpr[CPU_RAX] & (is64 ? ~0ull : 0xFFFFFFFFull), a) << "the destination stays in RAX";
  }
}

// The next piece belongs to the call that left it: the same stub from
// another caller (another return address), or another call between the
// pieces, starts afresh.
TEST(CrtMemoryHandlers, APendingPieceBelongsToItsCall) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t a = f.Allocate(0x30000);
    const std::uint64_t elsewhere = f.Allocate(0x1000, 0x40);
    f.Poke(elsewhere, {0xCC});
    // One piece of a 150,000-byte fill, then the thread is sent to return
    // elsewhere with the same stack and arguments.
    TApiCallResult r = f.Call("msvcrt!memset", {a, 0x11, 150000}, nullptr, is64 ? 4 : 6);
    ASSERT_FALSE(r.Returned);
    ASSERT_NE(f.Thread->PendingCopy.Remaining, 0u);
    EXPECT_EQ(f.Thread->PendingCopy.ReturnAddress, f.PeekLe(r.StackBefore - (is64 ? 8 : 4), is64 ? 8 : 4));
    f.Poke(a, {0});
    const std::uint64_t sp = f.Cpu->Gpr[CPU_RSP];
    f.PokeLe(is64 ? sp + 0x78 : sp + 4, elsewhere, is64 ? 8 : 4);
    r = f.Resume(r);
    EXPECT_EQ(r.Stop, CPU_FAULT_BP);
    EXPECT_TRUE(f.Cpu->Rip == elsewhere || f.Cpu->Rip == elsewhere + 1) << "it returned to its new caller";
    EXPECT_EQ(r.Traps, 1u + 3u) << "one piece, then the new call's three";
    EXPECT_EQ(f.PeekLe(a, 1), 0x11u) << "the new call filled from the start";
    EXPECT_EQ(f.Thread->PendingCopy.Remaining, 0u);
    // Another call between the pieces: the fill is abandoned.
    r = f.Call("msvcrt!memset", {a, 0x22, 150000}, nullptr, is64 ? 4 : 6);
    ASSERT_FALSE(r.Returned);
    EXPECT_EQ(f.Call("msvcrt!memcmp", {a, a + 8, 8}).Rax, 0u);
    EXPECT_EQ(f.Thread->PendingCopy.Remaining, 0u);
    EXPECT_EQ(f.PeekLe(a + 0x10000, 1), 0x11u) << "the abandoned fill never went on";
  }
}

}  // namespace
