// COM and OLE automation handlers through their stubs in both bitnesses:
// object creation refused, BSTRs (length prefix, embedded zeros,
// reallocation that keeps the old string when no new one is made),
// variants (a held BSTR copied into one of the destination's own), UUIDs
// and their text.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/text_arena.h"
#include "machine/machine.h"

namespace {


// Calls oleaut32, ole32 and rpcrt4 exports inside an emulated guest and compares what they return
// and leave in guest memory with fixed values. Inputs are placed in guest memory through the
// arena, passed as guest addresses, and the results are read back through the fixture. The tests
// run their body once for a 32-bit and once for a 64-bit guest, with a new TCom per pass, so no
// string or clock setting carries over. A failed ASSERT leaves the whole test, so the 64-bit pass
// is skipped if the 32-bit one stops that way.
struct TCom {
  explicit TCom(bool is64) : F(is64), T(F) {}
  // Cuts the result to 32 bits for a 32-bit guest, so stray upper bits of Rax cannot spoil a
  // comparison. A call that does not return is reported by name, but the test goes on with
  // whatever Rax holds.
  std::uint64_t Call(const std::string& name, const std::vector<std::uint64_t>& args) {
    const TApiCallResult r = F.Call(name, args);
    EXPECT_TRUE(r.Returned) << name;
    return F.Is64 ? r.Rax : std::uint32_t(r.Rax);
  }
  // The BSTR's prefix and its first `n` characters.
  std::uint32_t Prefix(std::uint64_t bstr) { return std::uint32_t(F.PeekLe(bstr - 4, 4)); }
  std::u16string Characters(std::uint64_t bstr, std::size_t n) { return T.ReadWide(bstr, n); }
  // Makes an in/out pointer argument. The buffer has eight zeroed bytes in both bitnesses, but
  // just the guest's pointer width is written.
  std::uint64_t Cell(std::uint64_t value) {
    const std::uint64_t at = T.Buffer(8, 0);
    F.PokeLe(at, value, F.PointerSize());
    return at;
  }
  std::uint64_t Pointer(std::uint64_t at) { return F.PeekLe(at, F.PointerSize()); }

  // Must stay declared before T: members are built in declaration order, and T is constructed from
  // F.
  TApiCallFixture F;
  TTextArena T;
};

TEST(ComHandlers, BstrsHoldTheirLengthAndEmbeddedZeros) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TCom c(is64);
    const std::uint64_t hello = c.T.Wide(u"hello");
    std::uint64_t b = c.Call("oleaut32!SysAllocString", {hello});
    ASSERT_NE(b, 0u);
    // The prefix counts bytes without the terminator: five characters of two bytes give 10, while
    // SysStringLen below reports 5.
    EXPECT_EQ(c.Prefix(b), 10u);
    // Reads one character past the length, so the terminating zero is checked too. The explicit
    // count of 6 keeps that zero in the expected string.
    EXPECT_EQ(c.Characters(b, 6), std::u16string(u"hello\0", 6));
    EXPECT_EQ(c.Call("oleaut32!SysStringLen", {b}), 5u);
    EXPECT_EQ(c.Call("oleaut32!SysAllocString", {0}), 0u);
    EXPECT_EQ(c.Call("oleaut32!SysStringLen", {0}), 0u);

    // A counted string keeps zeros inside it and its given length.
    const std::uint64_t zeros = c.T.Wide(std::u16string(u"a\0b\0c", 5));
    b = c.Call("oleaut32!SysAllocStringLen", {zeros, 5});
    ASSERT_NE(b, 0u);
    EXPECT_EQ(c.Prefix(b), 10u);
    EXPECT_EQ(c.Characters(b, 6), std::u16string(u"a\0b\0c\0", 6));
    EXPECT_EQ(c.Call("oleaut32!SysStringLen", {b}), 5u);
    // Without text: the length, zero characters.
    b = c.Call("oleaut32!SysAllocStringLen", {0, 3});
    ASSERT_NE(b, 0u);
    EXPECT_EQ(c.Call("oleaut32!SysStringLen", {b}), 3u);
    // Three zero characters plus the terminator make four.
    EXPECT_EQ(c.Characters(b, 4), std::u16string(4, u'\0'));
    c.Call("oleaut32!SysFreeString", {b});
    // Freeing null has no result to compare; the check is the one in Call that the stub returns.
    c.Call("oleaut32!SysFreeString", {0});
  }
}

TEST(ComHandlers, ReallocationReplacesOrKeepsTheOldString) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TCom c(is64);
    const std::uint64_t old = c.Call("oleaut32!SysAllocString", {c.T.Wide(u"old")});
    const std::uint64_t cell = c.Cell(old);
    // The function takes the address of the pointer, not the string, and puts the new BSTR in the
    // cell. That is why the test reads the cell again instead of using the result, which is just 1
    // for success.
    EXPECT_EQ(c.Call("oleaut32!SysReAllocString", {cell, c.T.Wide(u"newer")}), 1u);
    const std::uint64_t made = c.Pointer(cell);
    EXPECT_NE(made, 0u);
    EXPECT_EQ(c.Call("oleaut32!SysStringLen", {made}), 5u);
    EXPECT_EQ(c.Characters(made, 5), u"newer");

    // The given length wins over the text's own: two of the six characters are taken, leaving
    // "ab", which the last check of this test relies on.
    EXPECT_EQ(c.Call("oleaut32!SysReAllocStringLen", {cell, c.T.Wide(u"abcdef"), 2}), 1u);
    EXPECT_EQ(c.Call("oleaut32!SysStringLen", {c.Pointer(cell)}), 2u);

    // No text and no length: nothing is made and the old string stays.
    const std::uint64_t kept = c.Pointer(cell);
    EXPECT_EQ(c.Call("oleaut32!SysReAllocString", {cell, 0}), 0u);
    EXPECT_EQ(c.Pointer(cell), kept);
    EXPECT_EQ(c.Characters(kept, 2), u"ab");
  }
}

// VariantCopy gives the destination a BSTR of its own: clearing and freeing
// the source leaves the copy intact.
TEST(ComHandlers, VariantsCopyTheirStringsDeeply) {
  constexpr std::uint16_t kVtI4 = 3, kVtBstr = 8;
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TCom c(is64);
    // A VARIANT has an 8-byte header followed by a union that can hold two pointers: 8 + 16 = 24
    // bytes in 64-bit, 8 + 8 = 16 in 32-bit. The value therefore starts at offset 8 in both.
    const unsigned size = is64 ? 24 : 16;
    // The two fills differ, so bytes that a copy fails to carry over show up as 0xCD against 0xAB.
    const std::uint64_t source = c.T.Buffer(size, 0xAB);
    const std::uint64_t destination = c.T.Buffer(size, 0xCD);
    c.Call("oleaut32!VariantInit", {source});
    EXPECT_EQ(c.F.PeekLe(source, 2), 0u);
    EXPECT_EQ(c.F.PeekLe(source + 2, 2), 0xABABu) << "only the type is written";

    c.F.PokeLe(source, kVtI4, 2);
    c.F.PokeLe(source + 8, 0x12345678, 4);
    EXPECT_EQ(c.Call("oleaut32!VariantCopy", {destination, source}), 0u);
    // Compares the whole structure, including the reserved words that still hold the 0xAB fill,
    // not just the type and the value.
    EXPECT_EQ(c.F.Peek(destination, size), c.F.Peek(source, size));

    const std::uint64_t text = c.Call("oleaut32!SysAllocString", {c.T.Wide(u"deep")});
    c.F.PokeLe(source, kVtBstr, 2);
    c.F.PokeLe(source + 8, text, c.F.PointerSize());
    EXPECT_EQ(c.Call("oleaut32!VariantCopy", {destination, source}), 0u);
    EXPECT_EQ(c.F.PeekLe(destination, 2), kVtBstr);
    const std::uint64_t copy = c.F.PeekLe(destination + 8, c.F.PointerSize());
    // Equal pointers would mean the two variants share one string, so the addresses must differ
    // before the contents are worth checking.
    EXPECT_NE(copy, text);
    c.Call("oleaut32!SysFreeString", {text});
    EXPECT_EQ(c.Call("oleaut32!VariantClear", {source}), 0u);
    EXPECT_EQ(c.F.PeekLe(source, 2), 0u);
    EXPECT_EQ(c.Call("oleaut32!SysStringLen", {copy}), 4u);
    EXPECT_EQ(c.Characters(copy, 4), u"deep");
  }
}

TEST(ComHandlers, UuidsAndTheirText) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TCom c(is64);
    // 0x80040154 is REGDB_E_CLASSNOTREG. An HRESULT has 32 bits, so the upper half of a 64-bit Rax
    // is left out of the comparison.
    EXPECT_EQ(std::uint32_t(c.Call("ole32!CoCreateInstance", {0, 0, 1, 0, c.Cell(0x77)})), 0x80040154u);

    const std::uint64_t uuid = c.T.Buffer(16, 0);
    std::vector<std::uint8_t> bytes;
    // Gives 0x00, 0x11, 0x22 up to 0x11 * 15 = 0xFF, so each byte is distinct and its place in the
    // text can be told.
    for (unsigned i = 0; i < 16; ++i) bytes.push_back(std::uint8_t(0x11 * i));
    c.F.Poke(uuid, bytes);
    // The first three fields are little-endian numbers, so bytes 00 11 22 33 print as 33221100, 44
    // 55 as 5544 and 66 77 as 7766. The last eight bytes print in memory order.
    const std::string expected = "33221100-5544-7766-8899-aabbccddeeff";
    for (bool wide : {false, true}) {
      const std::uint64_t cell = c.Cell(0);
      EXPECT_EQ(c.Call(wide ? "rpcrt4!UuidToStringW" : "rpcrt4!UuidToStringA", {uuid, cell}), 0u);
      const std::uint64_t text = c.Pointer(cell);
      ASSERT_NE(text, 0u);
      EXPECT_EQ(c.T.ReadString(wide, text), expected);
      EXPECT_EQ(c.Call(wide ? "rpcrt4!RpcStringFreeW" : "rpcrt4!RpcStringFreeA", {cell}), 0u);
      EXPECT_EQ(c.Pointer(cell), text) << "the pointer keeps its value";
    }

    // UUIDs follow the machine's clock: the same clock, the same UUID.
    c.F.Machine()->Clock = 0x01020304;
    const std::uint64_t first = c.T.Buffer(16, 0xEE), second = c.T.Buffer(16, 0xEE);
    EXPECT_EQ(c.Call("rpcrt4!UuidCreate", {first}), 0u);
    // Set again so that the second call starts from the same clock, whatever the first call did to
    // it.
    c.F.Machine()->Clock = 0x01020304;
    EXPECT_EQ(c.Call("rpcrt4!UuidCreate", {second}), 0u);
    EXPECT_EQ(c.F.Peek(first, 16), c.F.Peek(second, 16));
    // Both buffers start with the same fill, so a call that wrote nothing would pass the equality
    // check above; this one rules that out.
    EXPECT_NE(c.F.Peek(first, 16), std::vector<std::uint8_t>(16, 0xEE));
  }
}

}  // namespace
