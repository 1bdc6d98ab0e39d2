// ntdll's counted-string handlers through their stubs: header set-up,
// comparison, conversion with and without allocation, release, and the
// DOS-to-NT path conversion.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api/tests/api_call_fixture.h"
#include "api/tests/text_arena.h"
#include "machine/memory/heap.h"

namespace {


// Drives ntdll's counted-string routines inside emulated 32-bit and 64-bit guests and checks what
// they leave behind. Each test lays texts and headers in guest memory through the arena, calls a
// stub by name, then inspects RAX, the stop reason, the header or the default heap. THeader is the
// host's widened copy of a guest header, so one set of expectations serves both layouts. Calls on
// one fixture share its memory and heap, so the order of steps within a test matters.
struct THeader {
  std::uint64_t Length, Maximum, Buffer;
};
// Both counts are 16-bit byte counts at offsets 0 and 2; the pointer follows at 4, or at 8 in
// 64-bit mode, where alignment leaves a gap.
THeader ReadHeader(TApiCallFixture& f, std::uint64_t at) {
  return {f.PeekLe(at, 2), f.PeekLe(at + 2, 2), f.PeekLe(at + (f.Is64 ? 8 : 4), f.Is64 ? 8 : 4)};
}
// Nothing checks the counts against each other or the buffer, which lets tests build inconsistent
// headers on purpose.
std::uint64_t MakeHeader(TApiCallFixture& f, TTextArena& t, std::uint64_t length, std::uint64_t maximum,
                         std::uint64_t buffer) {
  const std::uint64_t at = t.Buffer(16, 0);
  f.PokeLe(at, length, 2);
  f.PokeLe(at + 2, maximum, 2);
  f.PokeLe(at + (f.Is64 ? 8 : 4), buffer, f.Is64 ? 8 : 4);
  return at;
}

TEST(RtlStringHandlers, InitStringsCapTheirLengths) {
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::string(wide ? "Unicode" : "Ansi") + CallMode(is64));
      const char* init = wide ? "ntdll!RtlInitUnicodeString" : "ntdll!RtlInitAnsiString";
      TApiCallFixture f(is64);
      TTextArena t(f, 0x80000);
      const unsigned unit = wide ? 2 : 1;
      const std::uint64_t text = t.Text(wide, "hello");
      std::uint64_t header = t.Buffer(16);
      TApiCallResult r = f.Call(init, {header, text});
      ASSERT_TRUE(r.Returned);
      // The routine has no return value, so RAX must keep what the fixture placed there.
      EXPECT_EQ(r.Rax, TApiCallFixture::kRaxBefore);
      THeader h = ReadHeader(f, header);
      // Counts are bytes and only Maximum includes the terminator: "hello" gives 5 and 6, or 10
      // and 12 when wide.
      EXPECT_EQ(h.Length, 5u * unit);
      EXPECT_EQ(h.Maximum, 6u * unit);
      EXPECT_EQ(h.Buffer, text);
      header = t.Buffer(16);
      f.Call(init, {header, 0});
      h = ReadHeader(f, header);
      EXPECT_EQ(h.Length + h.Maximum + h.Buffer, 0u);
      // A text longer than a header can count is cut where Windows cuts it.
      const std::uint64_t longText = t.Text(wide, std::string(70000, 'x'));
      f.Call(init, {header, longText});
      h = ReadHeader(f, header);
      EXPECT_EQ(h.Length, wide ? 0xFFFCu : 0xFFFEu);
      EXPECT_EQ(h.Maximum, wide ? 0xFFFEu : 0xFFFFu);
      // With no terminator before the region ends, the length scan runs off it, and the guest sees
      // a page fault rather than a status.
      EXPECT_EQ(f.Call(init, {header, t.AtEndOfRegion({'a'})}).Stop, CPU_FAULT_PF);
    }
  }
}

TEST(RtlStringHandlers, EqualUnicodeStringFoldsBothStrings) {
  // Folding covers ASCII letters only: '[' and '{' differ by 0x20 just as letter cases do, yet
  // must stay unequal, and so must the accented pair.
  struct Case {
    const char16_t* First;
    const char16_t* Second;
    bool Fold;
    std::uint64_t Rax;
  } cases[] = {
      {u"Hello", u"hello", true, 1},  {u"HELLO", u"hello", true, 1}, {u"hello", u"HELLO", true, 1},
      {u"Hello", u"hello", false, 0}, {u"same", u"same", false, 1},  {u"abc", u"abcd", true, 0},
      {u"a[", u"A{", true, 0},        {u"\x00E9", u"\x00C9", true, 0}, {u"", u"", false, 1},
  };
  for (bool is64 : {false, true}) {
    TApiCallFixture f(is64);
    TTextArena t(f);
    auto counted = [&](const std::u16string& s) {
      return MakeHeader(f, t, 2 * s.size(), 2 * s.size() + 2, t.Wide(s));
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Fold ? "folded " : "exact ") + std::to_string(&c - cases) + CallMode(is64));
      TApiCallResult r = f.Call("ntdll!RtlEqualUnicodeString", {counted(c.First), counted(c.Second), c.Fold});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Rax);
    }
    // A null buffer with a length is not equal to anything.
    const std::uint64_t broken = MakeHeader(f, t, 4, 4, 0);
    EXPECT_EQ(f.Call("ntdll!RtlEqualUnicodeString", {broken, broken, 0}).Rax, 0u);
    // Both lengths are 4 and the first character matches, so the comparison has to reach the
    // second one, which lies past the region.
    const std::uint64_t unreadable = MakeHeader(f, t, 4, 4, t.AtEndOfRegion({'a', 0}));
    EXPECT_EQ(f.Call("ntdll!RtlEqualUnicodeString", {unreadable, counted(u"ab"), 0}).Stop, CPU_FAULT_PF);
  }
}

TEST(RtlStringHandlers, AnsiStringToUnicodeString) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TTextArena t(f, 0x40000);
    const std::uint64_t text = t.Narrow("h\xE9llo");
    const std::uint64_t source = MakeHeader(f, t, 5, 6, text);
    // Allocated: a default-heap block of 2n + 2 bytes.
    std::uint64_t target = t.Buffer(16);
    TApiCallResult r = f.Call("ntdll!RtlAnsiStringToUnicodeString", {target, source, 1});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    THeader h = ReadHeader(f, target);
    EXPECT_EQ(h.Length, 10u);
    EXPECT_EQ(h.Maximum, 12u);
    ASSERT_NE(EmuFindHeapBlock(f.Process->DefaultHeap, h.Buffer), nullptr);
    // The explicit count of 6 brings the terminator into the comparison.
    EXPECT_EQ(t.ReadWide(h.Buffer, 6), std::u16string(u"h\x00E9llo\0", 6));
    // Released again.
    EXPECT_TRUE(f.Call("ntdll!RtlFreeUnicodeString", {target}).Returned);
    // h was read before the release, so it still holds the old block's address.
    EXPECT_EQ(EmuFindHeapBlock(f.Process->DefaultHeap, h.Buffer), nullptr);
    // Into the caller's buffer: it must hold the text and its terminator.
    const std::uint64_t room = t.Buffer(32);
    target = MakeHeader(f, t, 0, 12, room);
    EXPECT_EQ(f.Call("ntdll!RtlAnsiStringToUnicodeString", {target, source, 0}).Rax, 0u);
    EXPECT_EQ(ReadHeader(f, target).Length, 10u);
    EXPECT_EQ(ReadHeader(f, target).Maximum, 12u);
    // The seventh unit keeps its fill, proving that no more than 12 bytes were written.
    EXPECT_EQ(t.ReadWide(room, 7), std::u16string(u"h\x00E9llo\0\xCCCC", 7));
    // Five characters need 12 bytes, so 11 is one short. 0x7FFF characters would need 65536, one
    // more than a 16-bit Maximum holds, and that status wins although the target is also too
    // small. Unreadable memory comes back as a status here, not as a fault.
    struct Bad {
      const char* Name;
      std::uint64_t Target, Source;
      std::uint32_t Status;
    } bad[] = {
        {"too small", MakeHeader(f, t, 0, 11, room), source, 0x80000005},
        {"null text", target, MakeHeader(f, t, 3, 4, 0), 0xC000000D},
        {"too long", target, MakeHeader(f, t, 0x7FFF, 0x8000, t.Buffer(0x8000, 'a')), 0xC00000F0},
        {"unreadable header", target, t.AtEndOfRegion({}), 0xC0000005},
        {"unreadable text", target, MakeHeader(f, t, 4, 4, t.AtEndOfRegion({'a'})), 0xC0000005},
    };
    for (const Bad& b : bad) {
      SCOPED_TRACE(b.Name);
      r = f.Call("ntdll!RtlAnsiStringToUnicodeString", {b.Target, b.Source, 0});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, b.Status);
    }
  }
}

TEST(RtlStringHandlers, DosPathNameToNtPathName) {
  struct Case {
    const char* Dos;
    const char* Nt;  // null: FALSE
    // Not derived from the text: "c:x" converts to only 14 bytes, yet expects the same 538 as the
    // longer path.
    std::uint32_t Maximum;
  } cases[] = {
      {"C:\\dir\\file.txt", "\\??\\C:\\dir\\file.txt", 538},
      {"c:x", "\\??\\c:x", 538},
      {"\\\\?\\C:\\dir", "\\??\\C:\\dir", 522},
      {"relative\\file", nullptr, 0},
      {"\\\\server\\share\\f", nullptr, 0},
      {"C:", nullptr, 0},
  };
  for (bool is64 : {false, true}) {
    TApiCallFixture f(is64);
    TTextArena t(f);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Dos) + CallMode(is64));
      const std::uint64_t header = t.Buffer(16);
      const std::uint64_t part = t.Buffer(8);
      const std::string dos = c.Dos;
      TApiCallResult r = f.Call("ntdll!RtlDosPathNameToNtPathName_U",
                                {t.Wide(std::u16string(dos.begin(), dos.end())), header, part, 0});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Nt ? 1u : 0u);
      // Checked before refused paths are skipped, so it holds for success and failure alike.
      EXPECT_EQ(f.PeekLe(part, 4), 0xCCCCCCCCu) << "the file part is not written";
      if (!c.Nt) continue;
      const THeader h = ReadHeader(f, header);
      EXPECT_EQ(h.Length, 2 * std::string(c.Nt).size());
      EXPECT_EQ(h.Maximum, c.Maximum);
      EXPECT_NE(EmuFindHeapBlock(f.Process->DefaultHeap, h.Buffer), nullptr);
      EXPECT_EQ(t.ReadString(true, h.Buffer), c.Nt);
    }
  }
}

}  // namespace
