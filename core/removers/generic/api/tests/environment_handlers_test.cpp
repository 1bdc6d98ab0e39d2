// The command-line and environment handlers through their stubs, over the
// default environment block every process starts with.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/text_arena.h"
#include "platform/win_constants.h"

namespace {


// The three helpers pick the A or W stub. Pass the same flag to Text and ReadString, or the
// handler and the test would disagree on the width of a character.
const char* Get(bool wide) {
  return wide ? "kernel32!GetEnvironmentVariableW" : "kernel32!GetEnvironmentVariableA";
}
const char* Set(bool wide) {
  return wide ? "kernel32!SetEnvironmentVariableW" : "kernel32!SetEnvironmentVariableA";
}
const char* Expand(bool wide) {
  return wide ? "kernel32!ExpandEnvironmentStringsW" : "kernel32!ExpandEnvironmentStringsA";
}

// The variable's value, or "<none>".
std::string Value(TApiCallFixture& f, TTextArena& t, bool wide, const std::string& name) {
  // 2200 bytes hold the 1000 units offered in either width, as the W form needs at most 2000 of
  // them.
  const std::uint64_t buffer = t.Buffer(2200);
  TApiCallResult r = f.Call(Get(wide), {t.Text(wide, name), buffer, 1000});
  // Rax is also 0 for a variable whose value is empty, so this helper reports such a variable as
  // missing; the test of an empty value calls the Get stub directly.
  if (r.Rax == 0) return "<none>";
  return t.ReadString(wide, buffer, 1100);
}

TEST(EnvironmentHandlers, CommandLine) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TTextArena t(f);
    const std::uint64_t a = f.Call("kernel32!GetCommandLineA", {}).Rax;
    const std::uint64_t w = f.Call("kernel32!GetCommandLineW", {}).Rax;
    // The answers are the very addresses kept in the process, not fresh copies. The text read from
    // them has a space after the closing quote.
    EXPECT_EQ(a, f.Process->CommandLineA);
    EXPECT_EQ(w, f.Process->CommandLineW);
    EXPECT_EQ(t.ReadString(false, a), "\"C:\\dir\\sample.exe\" ");
    EXPECT_EQ(t.ReadString(true, w), "\"C:\\dir\\sample.exe\" ");
  }
}

TEST(EnvironmentHandlers, GetEnvironmentVariableSizes) {
  // Rax has two meanings. When the value fits, it is the length without the zero; when it does
  // not, it is the size needed with the zero. "C:\WINDOWS" has 10 characters, so a size of 11
  // answers 10 and a size of 10 answers 11. Names match without regard to case but only as a
  // whole: "win" finds nothing.
  struct Case {
    const char* Name;
    std::uint32_t Size;
    std::uint32_t Rax;
    std::uint32_t Error;
    const char* Written;  // null: nothing; "": a single terminator
  } cases[] = {
      {"windir", 64, 10, 0, "C:\\WINDOWS"},
      {"WINDIR", 11, 10, 0, "C:\\WINDOWS"},
      {"windir", 10, 11, 0, ""},
      {"windir", 0, 11, 0, nullptr},
      {"Path", 100, 55, 0, "C:\\WINDOWS\\system32;C:\\WINDOWS;C:\\WINDOWS\\System32\\Wbem"},
      {"win", 64, 0, 203, nullptr},
      {"windir=", 64, 0, 203, nullptr},
      {"", 64, 0, 203, nullptr},
  };
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(c.Size) + (wide ? " W" : " A") + CallMode(is64));
        TApiCallFixture f(is64);
        TTextArena t(f);
        const std::uint64_t buffer = t.Buffer(256);
        TApiCallResult r = f.Call(Get(wide), {t.Text(wide, c.Name), buffer, c.Size});
        ASSERT_TRUE(r.Returned);
        EXPECT_EQ(r.Rax, c.Rax);
        // An Error of 0 in the table stands for an unchanged last error, which covers the too
        // small buffer as well as success.
        EXPECT_EQ(r.LastError, c.Error ? c.Error : TApiCallFixture::kErrorBefore);
        if (c.Written) {
          EXPECT_EQ(t.ReadString(wide, buffer), c.Written);
        } else {
          // The arena fills a buffer with 0xCC by default, so two such bytes at the start show
          // that not even a terminator was stored.
          EXPECT_EQ(f.PeekLe(buffer, 2), 0xCCCCu) << "nothing written";
        }
      }
      TApiCallFixture f(is64);
      TApiCallResult r = f.Call(Get(wide), {0, 0, 0});
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, API_ERROR_ENVVAR_NOT_FOUND);
    }
  }
}

// Only the recorded size of the block is read: an entry cut by it does not
// exist, whatever follows in memory.
TEST(EnvironmentHandlers, TheBlockIsReadOnlyWithinItsSize) {
  TApiCallFixture f(false);
  TTextArena t(f);
  ASSERT_EQ(Value(f, t, false, "windir"), "C:\\WINDOWS");
  // "windir=C:\WINDOWS" is the last entry: keep "wind" of it.
  const std::uint32_t full = f.Process->EnvironmentSize;
  // The block is UTF-16 and its size is in bytes. The entry has 17 characters; sizeof adds its
  // zero and the + 1 the zero that ends the block, so 19 units or 38 bytes come off. The 8 bytes
  // put back are the four letters of "wind".
  const std::uint32_t entry = 2 * (sizeof("windir=C:\\WINDOWS") + 1);  // with its zero and the end
  f.Process->EnvironmentSize = full - entry + 8;
  EXPECT_EQ(Value(f, t, false, "windir"), "<none>");
  EXPECT_EQ(Value(f, t, false, "USERNAME"), "Administrator");
  const std::uint64_t out = t.Buffer(64);
  // The unknown name stays in the text with its percent signs: 8 characters and the zero make 9.
  EXPECT_EQ(f.Call(Expand(false), {t.Narrow("%windir%"), out, 64}).Rax, 9u);
  EXPECT_EQ(t.ReadString(false, out), "%windir%");
}

// A block whose guest took its zeros away: its last entry runs to the end
// of the recorded size. A change still builds a whole block from it.
TEST(EnvironmentHandlers, AChangeToABlockWithoutItsZerosBuildsAWholeBlock) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TTextArena t(f);
    const std::uint32_t units = f.Process->EnvironmentSize / 2;
    std::vector<std::uint8_t> text;
    // This builds "x=xxx..." in UTF-16, low byte first, over the full recorded size. The '=' at
    // unit 1 makes it one entry named "x", with no zero left to end it or the block.
    for (std::uint32_t i = 0; i < units; ++i) text.insert(text.end(), {std::uint8_t(i == 1 ? '=' : 'x'), 0});
    f.Poke(f.Process->EnvironmentBlock, text);
    EXPECT_EQ(f.Call(Set(true), {t.Text(true, "N"), t.Text(true, "V")}).Rax, 1u);
    EXPECT_EQ(Value(f, t, true, "N"), "V");
    // The block ends in its two zeros.
    EXPECT_EQ(f.PeekLe(f.Process->EnvironmentBlock + f.Process->EnvironmentSize - 4, 4), 0u);
  }
}

TEST(EnvironmentHandlers, SetChangesAndRemovesVariables) {
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::string(wide ? "W" : "A") + CallMode(is64));
      TApiCallFixture f(is64);
      TTextArena t(f);
      // Kept to show below that small changes rewrite the block in place instead of moving it.
      const std::uint64_t block = f.Process->EnvironmentBlock;
      TApiCallResult r = f.Call(Set(wide), {t.Text(wide, "PurgixVar"), t.Text(wide, "one")});
      EXPECT_EQ(r.Rax, 1u);
      // Set as "PurgixVar" and read back in capitals, so lookup ignores case for added variables
      // too.
      EXPECT_EQ(Value(f, t, wide, "PURGIXVAR"), "one");
      // A change moves the variable to the end, written over its old self.
      EXPECT_EQ(f.Call(Set(wide), {t.Text(wide, "windir"), t.Text(wide, "D:\\WIN")}).Rax, 1u);
      EXPECT_EQ(Value(f, t, wide, "windir"), "D:\\WIN");
      EXPECT_EQ(f.Process->EnvironmentBlock, block) << "it still fits its region";
      const std::uint32_t size = f.Process->EnvironmentSize;
      // The entry has 13 characters; with its own zero and the zero of the block it takes 15
      // units, so it must start 30 bytes before the end.
      EXPECT_EQ(t.ReadString(true, block + size - 2 * (sizeof("windir=D:\\WIN") + 1)), "windir=D:\\WIN");
      // An empty value is a value.
      EXPECT_EQ(f.Call(Set(wide), {t.Text(wide, "Empty"), t.Text(wide, "")}).Rax, 1u);
      const std::uint64_t buffer = t.Buffer(16);
      // A missing variable also answers 0, so the zero written over the 0xCC filling is what tells
      // an empty value from none.
      EXPECT_EQ(f.Call(Get(wide), {t.Text(wide, "Empty"), buffer, 8}).Rax, 0u);
      EXPECT_EQ(f.PeekLe(buffer, 1), 0u);
      // No value removes it; removing a missing variable fails.
      EXPECT_EQ(f.Call(Set(wide), {t.Text(wide, "purgixvar"), 0}).Rax, 1u);
      EXPECT_EQ(Value(f, t, wide, "PurgixVar"), "<none>");
      r = f.Call(Set(wide), {t.Text(wide, "PurgixVar"), 0});
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, API_ERROR_ENVVAR_NOT_FOUND);
      EXPECT_EQ(r.LastStatus, std::uint32_t(STATUS_VARIABLE_NOT_FOUND));
      // Names it refuses.
      for (std::uint64_t bad : {std::uint64_t(0), t.Text(wide, ""), t.Text(wide, "A=B")}) {
        r = f.Call(Set(wide), {bad, t.Text(wide, "x")});
        EXPECT_EQ(r.Rax, 0u);
        EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
      }
      EXPECT_EQ(Value(f, t, wide, "USERNAME"), "Administrator") << "the others are untouched";
    }
  }
}

// A block that outgrows its region moves to a new one (the process
// parameters follow); when there is no memory for it, the old block stays
// as it was.
TEST(EnvironmentHandlers, AGrowingBlockMovesAndAFailedChangeLeavesItIntact) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    // A larger arena, because the long values below are all placed in it and stay there for the
    // whole pass.
    TTextArena t(f, 0x40000);
    const std::uint64_t block = f.Process->EnvironmentBlock;
    const std::string big(500, 'v');
    // Each entry takes 506 units ("Big0=", 500 letters and a zero), or 1012 bytes, so the six add
    // 6072 bytes to the block. That must push it out of its first region.
    for (int i = 0; i < 6; ++i)
      ASSERT_EQ(f.Call(Set(false), {t.Narrow("Big" + std::to_string(i)), t.Narrow(big)}).Rax, 1u);
    EXPECT_NE(f.Process->EnvironmentBlock, block);
    EXPECT_EQ(EmuFindRegion(f.Process, block), nullptr) << "the old region is released";
    // The offset of the Environment pointer in the Windows process parameters, which differs
    // between 64-bit and 32-bit layouts. Guest code that reads the pointer from there must find
    // the moved block.
    const unsigned offset = is64 ? 0x80 : 0x48;
    EXPECT_EQ(f.PeekLe(f.Process->ProcessParameters + offset, is64 ? 8 : 4), f.Process->EnvironmentBlock);
    EXPECT_EQ(Value(f, t, false, "Big3"), big);
    EXPECT_EQ(Value(f, t, false, "windir"), "C:\\WINDOWS");

    // No page frame left for a new block.
    const std::uint64_t now = f.Process->EnvironmentBlock;
    const std::uint32_t size = f.Process->EnvironmentSize;
    const std::vector<std::uint8_t> before = f.Peek(now, size);
    // Both texts are put in guest memory before the frame pool is closed, so that placing them
    // does not itself run into the shortage.
    const std::uint64_t name = t.Narrow("Big9");
    const std::uint64_t value = t.Narrow(std::string(2000, 'w'));
    // Every free frame out of reach for the call.
    TEmuFramePool& pool = f.Machine()->FramePool;
    TEmuPageFrame* const freeList = pool.FreeList;
    const std::uint32_t inlineUsed = pool.InlineUsed, limit = pool.Limit;
    // The three fields are changed together: an empty free list, the inline frames counted as used
    // up, and the limit at full capacity. Leaving one of them open could let the call find a frame
    // and succeed.
    pool.FreeList = nullptr;
    pool.InlineUsed = EMU_INLINE_FRAMES;
    pool.Limit = pool.Capacity;
    TApiCallResult r = f.Call(Set(false), {name, value});
    // Restored before any check runs, as the Value calls below use the same machine. The pool's
    // flags and the pending events are cleared too, so nothing from the failed call reaches them.
    pool.FreeList = freeList;
    pool.InlineUsed = inlineUsed;
    pool.Limit = limit;
    pool.Flags = 0;
    f.Events();
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(f.Process->EnvironmentBlock, now);
    EXPECT_EQ(f.Process->EnvironmentSize, size);
    // The pointer and size alone would not show a block that was half rewritten, so its bytes are
    // compared with the copy taken before.
    EXPECT_EQ(f.Peek(now, size), before);
    EXPECT_EQ(Value(f, t, false, "Big9"), "<none>");
    EXPECT_EQ(Value(f, t, false, "Big5"), big);
  }
}

TEST(EnvironmentHandlers, ExpandEnvironmentStrings) {
  // An unknown name keeps both its percent signs, and its closing sign does not open the next
  // name. In "%a%b%windir%" the scan leaves "%a%", copies "b" and then expands "%windir%"; had the
  // second sign been used again, "%b%" would have been taken as a name and "windir%" left as text.
  struct Case {
    const char* Source;
    const char* Result;
  } cases[] = {
      {"%windir%\\system32", "C:\\WINDOWS\\system32"},
      {"%SystemRoot%;%TEMP%", "C:\\WINDOWS;C:\\WINDOWS\\Temp"},
      {"%MISSING%%windir%", "%MISSING%C:\\WINDOWS"},
      {"%a%b%windir%", "%a%bC:\\WINDOWS"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"no references", "no references"},
      {"", ""},
  };
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      TApiCallFixture f(is64);
      TTextArena t(f);
      // The cases can share one fixture, since expanding changes nothing in the environment; each
      // still gets its own output buffer.
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Source) + (wide ? " W" : " A") + CallMode(is64));
        const std::uint64_t out = t.Buffer(128);
        TApiCallResult r = f.Call(Expand(wide), {t.Text(wide, c.Source), out, 64});
        ASSERT_TRUE(r.Returned);
        // Unlike GetEnvironmentVariable, the count includes the zero on success, so an empty
        // source answers 1.
        EXPECT_EQ(r.Rax, std::string(c.Result).size() + 1);
        EXPECT_EQ(t.ReadString(wide, out), c.Result);
      }
      // A short buffer: the A form writes one zero and asks for a byte
      // more; the W form writes what fits, counted in characters.
      const std::uint64_t source = t.Text(wide, "%windir%");
      const std::uint64_t out = t.Buffer(64);
      // The full result needs 11 units. With room for 5, the W form stores "C:\WI" with no
      // terminator and leaves the sixth unit at 0xCCCC; the A form answers 12 and clears just the
      // first byte, which reads as 0xCC00.
      TApiCallResult r = f.Call(Expand(wide), {source, out, 5});
      EXPECT_EQ(r.Rax, wide ? 11u : 12u);
      if (wide) {
        EXPECT_EQ(t.ReadWide(out, 6), std::u16string(u"C:\\WI\xCCCC"));
      } else {
        EXPECT_EQ(f.PeekLe(out, 2), 0xCC00u);
      }
      const std::uint64_t untouched = t.Buffer(8);
      EXPECT_EQ(f.Call(Expand(wide), {source, untouched, 0}).Rax, wide ? 11u : 12u);
      EXPECT_EQ(f.PeekLe(untouched, 2), 0xCCCCu) << "a size of 0 writes nothing";
      // With a size of 0 the buffer may be null: the caller is asking for the size alone.
      EXPECT_EQ(f.Call(Expand(wide), {source, 0, 0}).Rax, wide ? 11u : 12u);
    }
  }
}

// The result stops at its room of 1,630 units, however long the values.
TEST(EnvironmentHandlers, ExpansionStopsAtItsRoom) {
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "W" : "A");
    TApiCallFixture f(true);
    TTextArena t(f, 0x40000);
    ASSERT_EQ(f.Call(Set(false), {t.Narrow("Long"), t.Narrow(std::string(500, 'L'))}).Rax, 1u);
    const std::uint64_t out = t.Buffer(8000);
    // Four values of 500 letters would make 2000, past the room but well within the 4000 units
    // offered. The caller's size is therefore not what cuts the result: 1629 letters and a zero
    // are.
    TApiCallResult r = f.Call(Expand(wide), {t.Text(wide, "%Long%%Long%%Long%%Long%"), out, 4000});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 1630u);
    EXPECT_EQ(t.ReadString(wide, out, 4000), std::string(1629, 'L'));
    // The unit right after the terminator, at byte 1630 in the A form and 3260 in the W form, must
    // keep its filling.
    EXPECT_EQ(f.PeekLe(out + 1630 * (wide ? 2 : 1), 1), 0xCCu);
  }
}

TEST(EnvironmentHandlers, EnvironmentStringsCopies) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TTextArena t(f);
    const std::uint64_t copy = f.Call("kernel32!GetEnvironmentStrings", {}).Rax;
    ASSERT_NE(copy, 0u);
    // ReadString stops at the first zero, so this sees the first entry alone; the byte comparison
    // below covers the rest.
    EXPECT_EQ(t.ReadString(false, copy), "ALLUSERSPROFILE=C:\\Documents and Settings\\All Users");
    const std::uint32_t size = f.Process->EnvironmentSize / 2;
    // The expected copy has one byte for each UTF-16 unit of the block, zeros included, so its
    // length in bytes is half of EnvironmentSize.
    std::vector<std::uint8_t> narrow;
    for (std::uint32_t i = 0; i < size; ++i)
      narrow.push_back(std::uint8_t(f.PeekLe(f.Process->EnvironmentBlock + 2 * i, 2)));
    EXPECT_EQ(f.Peek(copy, size), narrow);
    EXPECT_EQ(f.Call("kernel32!GetEnvironmentStringsA", {}).Rax != copy, true) << "a new copy each time";
    EXPECT_EQ(f.Call("kernel32!FreeEnvironmentStringsA", {copy}).Rax, 1u);
    // The copy is already gone, so freeing it a second time answers 0.
    EXPECT_EQ(f.Call("kernel32!FreeEnvironmentStringsA", {copy}).Rax, 0u);
    // Passing the process's own block answers 1 but releases nothing, as the lookup that follows
    // shows.
    EXPECT_EQ(f.Call("kernel32!FreeEnvironmentStringsA", {f.Process->EnvironmentBlock}).Rax, 1u);
    EXPECT_EQ(Value(f, t, false, "OS"), "Windows_NT") << "the block itself is never freed";
  }
}

}  // namespace
