// The C run time's formatted output (sprintf and its kin of msvcrt and
// ntdll) called through their stubs in both bitnesses: variable arguments
// from registers, stack and a va_list, the host's snprintf as the oracle of
// the text, and msvcrt's answers of the counted forms when the text fills or
// overflows the buffer (-1, no terminator, nothing written past the count).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/text_arena.h"

namespace {


// One format with an integer, a string and a second integer (the unused
// ones harmless to both), and the oracle's text. The machine's engine copies
// strings whole (no width or precision on %s), so the cases keep to what it
// and the host library agree on.
struct TFormatCase {
  const char* Format;
  std::int32_t Number;
  const char* Text;
};
const TFormatCase kFormats[] = {
    {"%d|%s", 42, "abc"},
    {"[%5d] [%s] [%x]", -17, "xy"},
    {"%08X and %s %X", 0x1234ABCD, "words"},
    {"%u%%%s", 7, ""},
    {"no arguments at all", 0, ""},
    {"%c%s%c", 'A', "tail"},
    {"%-6d|%+d|%s", 99, "end"},
};
constexpr std::uint32_t kSecond = 255;

std::string Host(const TFormatCase& c) {
  char out[256];
  const std::string f = c.Format;
  if (f == "%c%s%c") std::snprintf(out, sizeof out, c.Format, c.Number, c.Text, int(kSecond));
  else if (f == "%08X and %s %X") std::snprintf(out, sizeof out, c.Format, unsigned(c.Number), c.Text, kSecond);
  else if (f == "%-6d|%+d|%s") std::snprintf(out, sizeof out, c.Format, c.Number, int(kSecond), c.Text);
  else if (f == "no arguments at all") std::snprintf(out, sizeof out, "%s", c.Format);
  else std::snprintf(out, sizeof out, c.Format, c.Number, c.Text, kSecond);
  return out;
}
// The guest's arguments after the format, as the oracle took them.
std::vector<std::uint64_t> GuestArguments(const TFormatCase& c, std::uint64_t text) {
  if (std::string(c.Format) == "%-6d|%+d|%s") return {std::uint32_t(c.Number), kSecond, text};
  return {std::uint32_t(c.Number), text, kSecond};
}

TEST(CrtFormatHandlers, UnboundedFormsWriteTheHostTextAndAnswerItsLength) {
  for (bool is64 : {false, true}) {
    for (const char* dll : {"msvcrt", "ntdll"}) {
      for (bool wide : {false, true}) {
        SCOPED_TRACE(std::string(dll) + (wide ? " swprintf" : " sprintf") + CallMode(is64));
        TApiCallFixture f(is64);
        TTextArena t(f, 0x40000);
        for (const TFormatCase& c : kFormats) {
          SCOPED_TRACE(c.Format);
          const std::string expected = Host(c);
          const std::uint64_t buffer = t.Buffer(512, 0xEE);
          std::vector<std::uint64_t> args = {buffer, t.Text(wide, c.Format)};
          for (std::uint64_t v : GuestArguments(c, t.Text(wide, c.Text))) args.push_back(v);
          const TApiCallResult r = f.Call(std::string(dll) + (wide ? "!swprintf" : "!sprintf"), args);
          ASSERT_TRUE(r.Returned);
          EXPECT_EQ(IntResult(r.Rax), std::int32_t(expected.size()));
          EXPECT_EQ(t.ReadString(wide, buffer), expected);
          EXPECT_EQ(f.PeekLe(buffer + expected.size() * (wide ? 2 : 1), wide ? 2 : 1), 0u);
        }
      }
    }
  }
}

// vsprintf and the counted va_list forms take their arguments from a list
// of pointer-sized slots.
TEST(CrtFormatHandlers, ArgumentListFormsReadTheirSlots) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TTextArena t(f);
    const unsigned p = f.PointerSize();
    const std::uint64_t list = t.Buffer(4 * p, 0);
    f.PokeLe(list, std::uint32_t(-5), p);
    f.PokeLe(list + p, t.Narrow("str"), p);
    f.PokeLe(list + 2 * p, 0xBEEF, p);
    const std::uint64_t wlist = t.Buffer(4 * p, 0);
    f.PokeLe(wlist, std::uint32_t(-5), p);
    f.PokeLe(wlist + p, t.Wide(u"str"), p);
    f.PokeLe(wlist + 2 * p, 0xBEEF, p);
    for (const char* dll : {"msvcrt", "ntdll"}) {
      SCOPED_TRACE(dll);
      std::uint64_t buffer = t.Buffer(64, 0xEE);
      TApiCallResult r = f.Call(std::string(dll) + "!vsprintf", {buffer, t.Narrow("%d,%s,%x"), list});
      EXPECT_EQ(IntResult(r.Rax), 11);
      EXPECT_EQ(t.ReadString(false, buffer), "-5,str,beef");
      buffer = t.Buffer(64, 0xEE);
      r = f.Call(std::string(dll) + "!_vsnprintf", {buffer, 64, t.Narrow("%d,%s,%x"), list});
      EXPECT_EQ(IntResult(r.Rax), 11);
      EXPECT_EQ(t.ReadString(false, buffer), "-5,str,beef");
      buffer = t.Buffer(128, 0xEE);
      r = f.Call(std::string(dll) + "!_vsnwprintf", {buffer, 64, t.Wide(u"%d,%s,%x"), wlist});
      EXPECT_EQ(IntResult(r.Rax), 11);
      EXPECT_EQ(t.ReadString(true, buffer), "-5,str,beef");
    }
  }
}

// The counted forms: the count of characters with the terminator when it
// fits, without it when only the text fits, -1 when the text was cut; never
// a byte past `count` characters. The wide forms count characters.
TEST(CrtFormatHandlers, CountedFormsAnswerAsMsvcrtAtTheBufferEnd) {
  struct TCase {
    std::uint32_t Count;
    std::int32_t Answer;
    std::size_t Written;  // characters of "hello 12345" in the buffer
    bool Terminated;
  };
  const TCase kCases[] = {
      {64, 11, 11, true},   // room to spare
      {12, 11, 11, true},   // text and terminator exactly
      {11, 11, 11, false},  // the text exactly: no terminator
      {5, -1, 5, false},    // cut
      {0, -1, 0, false},    // nothing at all
  };
  const std::string text = "hello 12345";
  for (bool is64 : {false, true}) {
    for (const char* dll : {"msvcrt", "ntdll"}) {
      for (bool wide : {false, true}) {
        SCOPED_TRACE(std::string(dll) + (wide ? " _snwprintf" : " _snprintf") + CallMode(is64));
        TApiCallFixture f(is64);
        TTextArena t(f);
        const unsigned unit = wide ? 2 : 1;
        for (const TCase& c : kCases) {
          SCOPED_TRACE("count " + std::to_string(c.Count));
          const std::uint64_t buffer = t.Buffer(128, 0xEE);
          const TApiCallResult r =
              f.Call(std::string(dll) + (wide ? "!_snwprintf" : "!_snprintf"),
                     {buffer, c.Count, t.Text(wide, "%s %d"), t.Text(wide, "hello"), 12345});
          ASSERT_TRUE(r.Returned);
          EXPECT_EQ(IntResult(r.Rax), c.Answer);
          EXPECT_EQ(t.ReadString(wide, buffer, c.Written), text.substr(0, c.Written));
          const std::uint64_t after = buffer + c.Written * unit;
          if (c.Terminated) {
            EXPECT_EQ(f.PeekLe(after, unit), 0u);
          } else {
            EXPECT_EQ(f.PeekLe(after, unit), wide ? 0xEEEEu : 0xEEu) << "written past the count";
          }
        }
      }
    }
  }
}

// printf's text goes nowhere: it answers 16 and touches no guest memory,
// not even through its arguments.
TEST(CrtFormatHandlers, PrintfWritesNothing) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TTextArena t(f);
    const std::uint64_t target = t.Buffer(16, 0xEE);
    const TApiCallResult r = f.Call("msvcrt!printf", {t.Narrow("%s%d%n"), t.Narrow("x"), 5, target});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(IntResult(r.Rax), 16);
    EXPECT_EQ(f.Peek(target, 16), std::vector<std::uint8_t>(16, 0xEE));
  }
}

// An unreadable format is a fault of the guest, not an answer.
TEST(CrtFormatHandlers, UnreadableFormatFaultsInTheGuest) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TTextArena t(f);
    const TApiCallResult r = f.Call("msvcrt!sprintf", {t.Buffer(16), 0x10});
    EXPECT_FALSE(r.Returned);
  }
}

}  // namespace
