// The user32 text handlers called through their real stubs, in 32-bit and
// 64-bit guests: character stepping, ASCII case mapping, wsprintf and
// wvsprintf (variable arguments from registers and stack, the 1,024
// character bound, hostile formats) and the keyboard answers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"

namespace {


std::string NarrowAt(TApiCallFixture& f, std::uint64_t at, std::size_t max = 4096) {
  std::string out;
  for (std::uint8_t c : f.Peek(at, max)) {
    if (!c) break;
    out.push_back(char(c));
  }
  return out;
}

std::u16string WideAt(TApiCallFixture& f, std::uint64_t at, std::size_t max = 4096) {
  std::u16string out;
  const std::vector<std::uint8_t> b = f.Peek(at, 2 * max);
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    const char16_t c = char16_t(b[i] | b[i + 1] << 8);
    if (!c) break;
    out.push_back(c);
  }
  return out;
}

TEST(CharacterHandlers, StepAndMapOnlyAsciiLetters) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    const std::uint64_t ab = s.Ansi("ab"), empty = s.Ansi("");
    const std::uint64_t wab = s.Wide("ab"), wempty = s.Wide("");
    struct Case {
      const char* Api;
      std::vector<std::uint64_t> Args;
      std::uint64_t Answer;
    } cases[] = {
        {"user32!CharNextA", {ab}, ab + 1},
        {"user32!CharNextA", {empty}, empty},
        {"user32!CharNextW", {wab}, wab + 2},
        {"user32!CharNextW", {wempty}, wempty},
        {"user32!CharPrevA", {ab, ab + 1}, ab},
        {"user32!CharPrevA", {ab, ab}, ab},
        {"user32!CharPrevW", {wab, wab + 2}, wab},
        {"user32!CharPrevW", {wab + 2, wab}, wab},
        // Single characters: the 8-bit forms drop the high byte, the wide
        // forms map the low byte and keep the high one.
        {"user32!CharUpperA", {0x61}, 0x41},
        {"user32!CharUpperA", {0x1E9}, 0xE9},
        {"user32!CharLowerA", {0x5A}, 0x7A},
        {"user32!CharLowerW", {0x141}, 0x161},
        {"user32!CharUpperW", {0x7A}, 0x5A},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Api);
      TApiCallResult r = f.Call(c.Api, c.Args);
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Answer);
    }
    // Strings are mapped in place up to their terminator; only a-z, A-Z.
    const std::uint64_t text = s.Ansi("Hello, W\xE9rld! [z]");
    EXPECT_EQ(f.Call("user32!CharUpperA", {text}).Rax, text);
    EXPECT_EQ(NarrowAt(f, text), "HELLO, W\xE9RLD! [Z]");
    EXPECT_EQ(f.Call("user32!CharLowerA", {text}).Rax, text);
    EXPECT_EQ(NarrowAt(f, text), "hello, w\xE9rld! [z]");
    const std::uint64_t wtext = s.Wide(std::u16string(u"\u0141Ab\u00C9"));
    EXPECT_EQ(f.Call("user32!CharLowerW", {wtext}).Rax, wtext);
    EXPECT_EQ(WideAt(f, wtext), std::u16string(u"\u0161ab\u00C9"));
    // Buffers: the count, terminators included; 0 maps nothing.
    const std::uint64_t buffer = s.Bytes({'a', 0, 'b', 'c', 'd'});
    EXPECT_EQ(f.Call("user32!CharUpperBuffA", {buffer, 3}).Rax, 3u);
    EXPECT_EQ(f.Peek(buffer, 5), (std::vector<std::uint8_t>{'A', 0, 'B', 'c', 'd'}));
    EXPECT_EQ(f.Call("user32!CharUpperBuffA", {buffer, 0}).Rax, 0u);
    const std::uint64_t wbuffer = s.Wide("xYz");
    EXPECT_EQ(f.Call("user32!CharUpperBuffW", {wbuffer, 2}).Rax, 2u);
    EXPECT_EQ(WideAt(f, wbuffer), u"XYz");
    EXPECT_EQ(f.Call("user32!CharLowerBuffW", {wbuffer, 3}).Rax, 3u);
    EXPECT_EQ(WideAt(f, wbuffer), u"xyz");
    // A count beyond 32,768 characters stops there.
    const std::uint64_t big = f.Allocate(0x20000);
    f.Poke(big, std::vector<std::uint8_t>(0x9000, 'q'));
    EXPECT_EQ(f.Call("user32!CharUpperBuffA", {big, 0x10000}).Rax, 32768u);
    EXPECT_EQ(f.PeekLe(big + 32767, 1), 'Q');
    EXPECT_EQ(f.PeekLe(big + 32768, 1), 'q');
    EXPECT_EQ(f.Call("user32!CharLowerBuffA", {big, 0x10000}).Rax, 32768u);
    // Faults at the call.
    EXPECT_FALSE(f.Call("user32!CharNextA", {0x10000 - 0x10}).Returned);
    EXPECT_FALSE(f.Call("user32!CharUpperA", {0x6FFF0000}).Returned);
    EXPECT_FALSE(f.Call("user32!CharLowerBuffW", {0x6FFF0000, 4}).Returned);
  }
}

TEST(FormatHandlers, WsprintfTakesItsVariableArgumentsInOrder) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    const std::uint64_t out = s.Take(2048 * 2 + 64);
    // Five arguments after the format: in 64-bit guests two come in R8 and
    // R9, the rest from the stack above the home area.
    TApiCallResult r = f.Call("user32!wsprintfA",
                              {out, s.Ansi("%d-%u-%x-%s-%c!"), 0xFFFFFFF9, 7, 0xBEEF, s.Ansi("str"), 'Z'});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(NarrowAt(f, out), "-7-7-beef-str-Z!");
    EXPECT_EQ(r.Rax, 16u);
    r = f.Call("user32!wsprintfW", {out, s.Wide("%ls|%05d|%-3d|"), s.Wide("wide"), 42, 5});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(WideAt(f, out), u"wide|00042|5  |");
    EXPECT_EQ(r.Rax, 15u);
    // wvsprintf: the argument list is the guest's own row of slots.
    const unsigned p = f.PointerSize();
    const std::uint64_t list = s.Take(4 * p);
    f.PokeLe(list, 12, p);
    f.PokeLe(list + p, s.Ansi("x"), p);
    r = f.Call("user32!wvsprintfA", {out, s.Ansi("[%i|%s]"), list});
    EXPECT_EQ(NarrowAt(f, out), "[12|x]");
    EXPECT_EQ(r.Rax, 6u);
    r = f.Call("user32!wvsprintfW", {out, s.Wide("%d%%"), list});
    EXPECT_EQ(WideAt(f, out), u"12%");
    EXPECT_EQ(r.Rax, 3u);
    // The C run time's vsprintf through the same engine.
    r = f.Call("ntdll!vsprintf", {out, s.Ansi("<%s>"), list + p});
    EXPECT_EQ(NarrowAt(f, out), "<x>");
    EXPECT_EQ(r.Rax, 3u);
    // A string argument that cannot be read is a fault at the call.
    EXPECT_FALSE(f.Call("user32!wsprintfA", {out, s.Ansi("%s"), 0x10}).Returned);
    EXPECT_FALSE(f.Call("user32!wsprintfA", {0x10, s.Ansi("abc")}).Returned);
  }
}

// wsprintf writes at most 1,023 characters and a terminator: a text that
// fills them is cut there and answers 1,024 (Wine's answer, also for exactly
// 1,023 characters); the guest's memory beyond is untouched.
TEST(FormatHandlers, WsprintfStopsAtItsThousandTwentyFourCharacters) {
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(CallMode(is64) + (wide ? " W" : " A"));
      TApiCallFixture f(is64);
      TScratch s(f);
      const unsigned unit = wide ? 2 : 1;
      const std::uint64_t out = s.Bytes(std::vector<std::uint8_t>(2 * 1100 * unit, 0xEE));
      const char* api = wide ? "user32!wsprintfW" : "user32!wsprintfA";
      auto format = [&](const std::string& t) { return wide ? s.Wide(t) : s.Ansi(t); };
      struct Case {
        std::size_t Length;
        std::uint64_t Answer;
      } cases[] = {{1021, 1021}, {1022, 1022}, {1023, 1024}, {1024, 1024}, {2000, 1024}};
      for (const Case& c : cases) {
        SCOPED_TRACE(c.Length);
        f.Poke(out, std::vector<std::uint8_t>(2 * 1100 * unit, 0xEE));
        const std::uint64_t text = format(std::string(c.Length, 'x'));
        TApiCallResult r = f.Call(api, {out, format("%s"), text});
        ASSERT_TRUE(r.Returned);
        EXPECT_EQ(r.Rax, c.Answer);
        const std::size_t written = c.Length < 1023 ? c.Length : 1023;
        EXPECT_EQ(f.PeekLe(out + (written - 1) * unit, unit), 'x');
        EXPECT_EQ(f.PeekLe(out + written * unit, unit), 0u);
        EXPECT_EQ(f.PeekLe(out + (written + 1) * unit, unit), wide ? 0xEEEEu : 0xEEu);
        EXPECT_EQ(f.PeekLe(out + 1024 * unit, unit), wide ? 0xEEEEu : 0xEEu);
      }
      // Widths and precisions far beyond any buffer, a long run of
      // conversions: the output still ends at 1,024 characters, at once.
      const std::uint64_t hostile = format("%099999999d%.99999999x" + std::string(4000, 'y') + "%s%s%s%s");
      const std::uint64_t str = format(std::string(3000, 'z'));
      TApiCallResult r = f.Call(api, {out, hostile, 1, 2, str, str, str, str});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 1024u);
      EXPECT_EQ(f.PeekLe(out + 1023 * unit, unit), 0u);
      EXPECT_EQ(f.PeekLe(out + 1024 * unit, unit), wide ? 0xEEEEu : 0xEEu);
    }
  }
}

TEST(KeyboardHandlers, AnUnitedStatesEnglishKeyboard) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    struct Case {
      const char* Api;
      std::vector<std::uint64_t> Args;
      std::uint64_t Answer;
    } cases[] = {
        {"user32!GetKeyboardType", {0}, 4},   {"user32!GetKeyboardType", {1}, 0},
        {"user32!GetKeyboardType", {2}, 12},  {"user32!GetKeyboardType", {3}, 0},
        {"user32!GetKeyboardLayout", {0}, 0x04090409},
        {"user32!GetKeyboardLayoutList", {0, 0}, 1},
    };
    for (const Case& c : cases) {
      TApiCallResult r = f.Call(c.Api, c.Args);
      ASSERT_TRUE(r.Returned) << c.Api;
      EXPECT_EQ(r.Rax, c.Answer) << c.Api;
    }
    const std::uint64_t list = s.Cell(~0ULL);
    EXPECT_EQ(f.Call("user32!GetKeyboardLayoutList", {4, list}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(list, 8), is64 ? 0x04090409ULL : 0xFFFFFFFF04090409ULL);
    EXPECT_FALSE(f.Call("user32!GetKeyboardLayoutList", {4, 0x10}).Returned);
  }
}

}  // namespace
