// The code-page and locale handlers called through their real stubs, in
// 32-bit and 64-bit guests: conversions, comparisons, case mapping,
// character types, locale answers and MulDiv.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/text_arena.h"
#include "platform/win_constants.h"

namespace {

// The value is the 32-bit pattern with a clear upper half, the same as std::uint32_t(-1) gives for
// the case tables, so in a 64-bit guest a handler sees -1 only if it takes the count as 32 bits.
constexpr std::uint64_t kMinus1 = 0xFFFFFFFFu;  // an int argument of -1

// Cuts a 64-bit register to the width of an int result, so a negative answer such as -20 compares
// as 0xFFFFFFEC whatever the upper half of Rax holds.
std::uint32_t Low(std::uint64_t v) { return std::uint32_t(v); }

TEST(CodePageHandlers, OneCodePageWhateverIsNamed) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TTextArena t(f);
    EXPECT_EQ(f.Call("kernel32!GetACP", {}).Rax, 1252u);
    EXPECT_EQ(f.Call("kernel32!GetOEMCP", {}).Rax, 437u);
    // CPINFO takes 20 bytes with its padding, of which 18 hold fields: a 4-byte maximum character
    // size, 2 default characters and 12 lead-byte entries.
    const std::uint64_t info = t.Buffer(20);
    // 932 is a double-byte code page on Windows, yet the expected answer is the single-byte one:
    // size 1 and no lead bytes. The number passed in does not choose the answer.
    TApiCallResult r = f.Call("kernel32!GetCPInfo", {932, info});
    EXPECT_EQ(r.Rax, 1u);
    std::vector<std::uint8_t> want(18, 0);
    want[0] = 1;
    want[4] = '?';
    // The 19th byte is padding and must keep the buffer's 0xCC fill, so the handler writes the 18
    // field bytes and no more.
    want.push_back(0xCC);
    EXPECT_EQ(f.Peek(info, 19), want);
    // A null target is not turned into an error return; the write faults in the guest.
    r = f.Call("kernel32!GetCPInfo", {1252, 0});
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
  }
}

// MultiByteToWideChar and WideCharToMultiByte: bytes are the units of the
// same value and back by the low byte; the target count is respected.
TEST(CodePageHandlers, ConversionsRespectTheirCounts) {
  struct Case {
    const char* Name;
    // -1 means up to and including the terminator, so the five letters of the text count as 6
    // units; a positive count converts just that many and adds no terminator.
    std::int32_t SourceCount;
    // Counted in target units, not bytes. Zero asks for the needed size, and a negative value is
    // refused with error 87.
    std::int32_t Room;
    std::uint32_t Rax;
    std::uint32_t Error;  // 0: the last error stays
    // Kept apart from Rax because a size query returns 6 and writes nothing.
    std::uint32_t Written;
  } cases[] = {
      {"whole string", -1, 16, 6, 0, 6},
      {"counted, no terminator", 3, 16, 3, 0, 3},
      {"size query", -1, 0, 6, 0, 0},
      {"exactly room", -1, 6, 6, 0, 6},
      {"one unit short", -1, 5, 0, 122, 0},
      {"short for a count", 4, 2, 0, 122, 0},
      {"negative room", -1, -1, 0, 87, 0},
      {"nothing to convert", 0, 16, 0, 0, 0},
  };
  const std::string text = "h\xE9llo";
  for (bool is64 : {false, true}) {
    for (bool toWide : {true, false}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (toWide ? " to UTF-16" : " to 8-bit") + CallMode(is64));
        // A new guest for each case puts the last error back to kErrorBefore and the target back
        // to its 0xCC fill; both are compared below.
        TApiCallFixture f(is64);
        TTextArena t(f);
        // Where char is signed, \xE9 widens to 0xFFE9 here. That does no harm, because the next
        // line replaces this unit.
        std::u16string wideText(text.begin(), text.end());
        wideText[1] = u'\x01E9';  // its low byte is the same letter
        const std::uint64_t source = toWide ? t.Narrow(text) : t.Wide(wideText);
        const std::uint64_t target = t.Buffer(64);
        // One argument list serves both directions: the first six parameters line up, and the two
        // trailing zeros are the default character and used-default pointer that only
        // WideCharToMultiByte has.
        TApiCallResult r = f.Call(toWide ? "kernel32!MultiByteToWideChar" : "kernel32!WideCharToMultiByte",
                                  {1252, 0, source, std::uint32_t(c.SourceCount), target,
                                   std::uint32_t(c.Room), 0, 0});
        ASSERT_TRUE(r.Returned);
        EXPECT_EQ(Low(r.Rax), c.Rax);
        EXPECT_EQ(r.LastError, c.Error ? c.Error : TApiCallFixture::kErrorBefore);
        const unsigned unit = toWide ? 2 : 1;
        std::vector<std::uint8_t> want;
        for (std::uint32_t i = 0; i < c.Written; ++i) {
          // Index 5 lies past the five letters and stands for the terminator, so a full conversion
          // to 8 bits expects 68 E9 6C 6C 6F 00.
          const std::uint8_t b = i < text.size() ? std::uint8_t(text[i]) : 0;
          want.push_back(b);
          if (toWide) want.push_back(0);
        }
        want.resize(want.size() + unit, 0xCC);  // nothing past what was written
        EXPECT_EQ(f.Peek(target, want.size()), want);
      }
    }
  }
}

// A counted source that ends where its memory ends converts without a
// fault; asking for its length runs off the end and faults.
TEST(CodePageHandlers, CountedSourceAtTheEndOfItsMemory) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TTextArena t(f);
    const std::uint64_t source = t.AtEndOfRegion({'a', 'b', 'c', 'd'});
    const std::uint64_t target = t.Buffer(16);
    // The count of 4 equals the bytes available, so a handler that looked one byte ahead for a
    // terminator would fault here.
    TApiCallResult r = f.Call("kernel32!MultiByteToWideChar", {0, 0, source, 4, target, 8});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 4u);
    EXPECT_EQ(t.ReadWide(target, 4), u"abcd");
    r = f.Call("kernel32!MultiByteToWideChar", {0, 0, source, kMinus1, target, 8});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
    // Cr[2] holds the faulting address: the first byte after 'd', which shows the scan read all
    // four letters and went no further.
    EXPECT_EQ(f.Cpu->Cr[2], source + 4);
  }
}

// CompareString: word order (symbols, digits, letters whatever their case,
// lower case first among equals), counts and NORM_IGNORECASE.
TEST(LocaleHandlers, CompareStringOrdersWords) {
  // Rax follows the Win32 convention: 1 for less, 2 for equal, 3 for greater, and 0 kept for
  // failure. Case only breaks ties: "Ab" against "aC" gives 1 because b sorts before c, although
  // the upper-case A alone would sort after a.
  struct Case {
    const char* First;
    // A count is an upper bound, since a terminator ends the string earlier: "abc" with 100 equals
    // "abc" with -1. With count 2, "abc" and "abd" are both just "ab" and compare equal.
    std::int32_t FirstLength;
    const char* Second;
    std::int32_t SecondLength;
    std::uint32_t Flags;
    std::uint32_t Rax;
  } cases[] = {
      {"a", -1, "B", -1, 0, 1},
      {"A", -1, "b", -1, 0, 1},
      {"abc", -1, "ab", -1, 0, 3},
      {"ab", -1, "abc", -1, 0, 1},
      {"a", -1, "A", -1, 0, 1},
      {"A", -1, "a", -1, 0, 3},
      {"Ab", -1, "aC", -1, 0, 1},
      {"A", -1, "a", -1, 1, 2},
      {"HeLLo", -1, "hello", -1, 1, 2},
      {"apple", -1, "Banana", -1, 0, 1},
      {"a-b", -1, "a1", -1, 0, 1},
      {"9", -1, "a", -1, 0, 1},
      {"abc", 2, "abd", 2, 0, 2},
      {"abc", 100, "abc", -1, 0, 2},
      {"", 0, "x", -1, 0, 1},
      {"", 0, "", -1, 0, 2},
      {"x", -1, "", 0, 0, 3},
      {"same", -1, "same", -1, 0, 2},
  };
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      TApiCallFixture f(is64);
      TTextArena t(f);
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.First) + " : " + c.Second + (wide ? " W" : " A") + CallMode(is64));
        TApiCallResult r = f.Call(wide ? "kernel32!CompareStringW" : "kernel32!CompareStringA",
                                  {0x409, c.Flags, t.Text(wide, c.First), std::uint32_t(c.FirstLength),
                                   t.Text(wide, c.Second), std::uint32_t(c.SecondLength)});
        ASSERT_TRUE(r.Returned);
        EXPECT_EQ(r.Rax, c.Rax);
      }
      // A null string is reported through the last error and does not fault, unlike the null
      // target of GetCPInfo.
      TApiCallResult r = f.Call(wide ? "kernel32!CompareStringW" : "kernel32!CompareStringA",
                                {0x409, 0, 0, kMinus1, t.Text(wide, "x"), kMinus1});
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    }
  }
}

// A counted string that ends where its memory ends compares without a
// fault; a string that must be read past its memory faults, unless the
// order is settled before that.
TEST(LocaleHandlers, CompareStringReadsOnlyWhatItNeeds) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TTextArena t(f);
    const std::uint64_t edge = t.AtEndOfRegion({'a', 'b', 'c'});
    TApiCallResult r = f.Call("kernel32!CompareStringA", {0, 0, edge, 3, t.Narrow("abc"), kMinus1});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 2u);
    r = f.Call("kernel32!CompareStringA", {0, 0, edge, kMinus1, t.Narrow("abd"), kMinus1});
    ASSERT_TRUE(r.Returned) << "settled at the third letter";
    EXPECT_EQ(r.Rax, 1u);
    // The first three letters match and the other string ends there, so the fourth byte of the
    // edge string has to be read to decide; that byte, at edge + 3, is unmapped.
    r = f.Call("kernel32!CompareStringA", {0, 0, edge, kMinus1, t.Narrow("abc"), kMinus1});
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
    EXPECT_EQ(f.Cpu->Cr[2], edge + 3);
  }
}

TEST(LocaleHandlers, LCMapStringChangesAsciiCase) {
  // The source has 12 characters, 13 with its terminator, so room for 12 is one short. \xC9 stays
  // the same in both directions because only ASCII letters are mapped, and lower case wins when
  // both flags are set.
  struct Case {
    const char* Name;
    std::uint32_t Flags;
    std::int32_t Count;
    std::int32_t Room;
    std::uint32_t Rax;
    std::uint32_t Error;
    const char* Written;  // null: nothing written
  } cases[] = {
      {"lower", 0x100, -1, 32, 13, 0, "mixed case\xC9!"},
      {"upper", 0x200, -1, 32, 13, 0, "MIXED CASE\xC9!"},
      {"both flags lower", 0x300, -1, 32, 13, 0, "mixed case\xC9!"},
      {"counted", 0x200, 5, 32, 5, 0, "MIXED"},
      {"size query", 0x100, -1, 0, 13, 0, nullptr},
      {"short target", 0x100, -1, 12, 0, 122, nullptr},
      {"no case flag", 0x400, -1, 32, 0, 1004, nullptr},
      {"no count", 0x100, 0, 32, 0, 87, nullptr},
  };
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (wide ? " W" : " A") + CallMode(is64));
        TApiCallFixture f(is64);
        TTextArena t(f);
        const std::uint64_t target = t.Buffer(64);
        TApiCallResult r = f.Call(wide ? "kernel32!LCMapStringW" : "kernel32!LCMapStringA",
                                  {0x409, c.Flags, t.Text(wide, "MiXeD cAsE\xC9!"),
                                   std::uint32_t(c.Count), target, std::uint32_t(c.Room)});
        ASSERT_TRUE(r.Returned);
        EXPECT_EQ(r.Rax, c.Rax);
        EXPECT_EQ(r.LastError, c.Error ? c.Error : TApiCallFixture::kErrorBefore);
        // Only the length of the expected text is compared; the terminator shows up just in the
        // count of 13.
        if (c.Written)
          EXPECT_EQ(t.ReadString(wide, target, std::string(c.Written).size()), c.Written);
        else
          EXPECT_EQ(f.PeekLe(target, 2), 0xCCCCu) << "nothing written";
      }
    }
  }
  // Units above U+00FF keep their value.
  TApiCallFixture f(true);
  TTextArena t(f);
  const std::uint64_t target = t.Buffer(16);
  // U+0101 has an upper-case form, U+0100, but must come back unchanged between the two mapped
  // ASCII letters.
  EXPECT_EQ(f.Call("kernel32!LCMapStringW", {0, 0x200, t.Wide(u"a\x0101z"), 3, target, 8}).Rax, 3u);
  EXPECT_EQ(t.ReadWide(target, 3), u"A\x0101Z");
}

TEST(LocaleHandlers, GetStringTypeW) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TTextArena t(f);
    const std::uint64_t text = t.Wide(u"A\t 0\x00C0\x0100");
    // Type is one of the flag values 1, 2 and 4, not an index, which is why 3 is rejected below
    // with 1004. In the type 1 row, 'A' is 0x381: defined 0x200, alphabetic 0x100, hex digit 0x80
    // and upper case 1. The last unit, U+0100, gets 0 in each row.
    struct Case {
      std::uint32_t Type;
      std::vector<std::uint16_t> Types;
    } cases[] = {
        {1, {0x381, 0x268, 0x248, 0x284, 0x301, 0}},
        {2, {1, 9, 10, 3, 1, 0}},
        {4, {0x8040, 8, 0x48, 0x40, 0x8003, 0}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Type);
      // Six 16-bit results fill 12 of the 16 bytes; a new buffer per case keeps the unit at offset
      // 12 at 0xCCCC, to show that a seventh was not written.
      const std::uint64_t types = t.Buffer(16);
      TApiCallResult r = f.Call("kernel32!GetStringTypeW", {c.Type, text, 6, types});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 1u);
      for (std::size_t i = 0; i < c.Types.size(); ++i) EXPECT_EQ(f.PeekLe(types + 2 * i, 2), c.Types[i]) << i;
      EXPECT_EQ(f.PeekLe(types + 12, 2), 0xCCCCu);
    }
    // The whole string with its terminator.
    const std::uint64_t types = t.Buffer(16);
    EXPECT_EQ(f.Call("kernel32!GetStringTypeW", {1, t.Wide(u"a"), kMinus1, types}).Rax, 1u);
    // One 4-byte read covers both results: 'a' (0x382) in the low half and the terminator (0x220,
    // a defined control character) in the high half.
    EXPECT_EQ(f.PeekLe(types, 4), 0x220u << 16 | 0x382u);
    struct Bad {
      std::uint32_t Type;
      std::uint64_t Source;
      std::uint32_t Count;
      std::uint64_t Target;
      std::uint32_t Error;
    } bad[] = {{3, text, 1, types, 1004}, {1, 0, 1, types, 87}, {1, text, 0, types, 87}, {1, text, 1, 0, 87}};
    for (const Bad& b : bad) {
      TApiCallResult r = f.Call("kernel32!GetStringTypeW", {b.Type, b.Source, b.Count, b.Target});
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, b.Error);
    }
  }
}

TEST(LocaleHandlers, GetLocaleInfoAnswersEnglish) {
  struct Case {
    bool Wide;
    std::uint32_t Type;
    // Bytes for the A form and 16-bit units for the W form. The 4-byte number therefore needs size
    // 4 in A but 2 in W, while "English" with its terminator needs 8 in both.
    std::int32_t Size;
    std::uint32_t Rax;
    std::uint32_t Error;
  } cases[] = {
      {false, 2, 0, 8, 0},           {false, 2, 8, 8, 0},         {false, 2, 7, 0, 122},
      {true, 2, 0, 8, 0},            {true, 2, 20, 8, 0},         {true, 2, 1, 0, 122},
      {false, 0x20000001, 0, 4, 0},  {false, 0x20000001, 4, 4, 0}, {false, 0x20000001, 3, 0, 122},
      {true, 0x20000001, 0, 2, 0},   {true, 0x20000001, 2, 2, 0},  {true, 0x20000001, 1, 0, 122},
  };
  for (bool is64 : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.Size) + (c.Wide ? " W" : " A") + CallMode(is64));
      TApiCallFixture f(is64);
      TTextArena t(f);
      const std::uint64_t buffer = t.Buffer(40);
      TApiCallResult r = f.Call(c.Wide ? "kernel32!GetLocaleInfoW" : "kernel32!GetLocaleInfoA",
                                {0x409, c.Type, buffer, std::uint32_t(c.Size)});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Rax);
      EXPECT_EQ(r.LastError, c.Error ? c.Error : TApiCallFixture::kErrorBefore);
      // Both tests are needed: a size query returns a non-zero count and still leaves the buffer
      // alone.
      if (c.Rax == 0 || c.Size == 0)
        EXPECT_EQ(f.PeekLe(buffer, 4), 0xCCCCCCCCu) << "nothing written";
      else if (c.Type & 0x20000000)
        EXPECT_EQ(f.PeekLe(buffer, 5), 0xCC00000009u);
      else
        EXPECT_EQ(t.ReadString(c.Wide, buffer), "English");
    }
  }
}

TEST(LocaleHandlers, SetThreadLocaleWritesTheTeb) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TApiCallResult r = f.Call("kernel32!SetThreadLocale", {0x40C});
    ASSERT_TRUE(r.Returned);
    // The handler leaves Rax as it was before the call, so the TEB field is the only visible
    // effect.
    EXPECT_EQ(r.Rax, TApiCallFixture::kRaxBefore);
    // The thread's current locale sits at offset 0x108 in the 64-bit TEB and 0xC4 in the 32-bit
    // one.
    EXPECT_EQ(f.PeekLe(f.Thread->TebAddress + (is64 ? 0x108 : 0xC4), 4), 0x40Cu);
  }
}

// MulDiv rounds half away from zero and keeps the sign; a zero divisor or
// a result beyond 32 bits is -1.
TEST(LocaleHandlers, MulDivRoundsAndKeepsTheSign) {
  // 5*1/2 is 2.5 and gives 3, -5*1/2 gives -3, and 100*100/3 stays at 3333. The product needs 64
  // bits: 0x7FFFFFFF*2/2 must return intact. INT32_MIN*-1 is 2^31, one beyond the range, hence -1.
  // That value is also a proper result, as for 1*1/-2.
  struct Case {
    std::int32_t Number, Numerator, Denominator, Result;
  } cases[] = {
      {-10, 2, 1, -20},     {10, 2, 1, 20},        {5, 1, 2, 3},          {-5, 1, 2, -3},
      {1, 1, -2, -1},       {2, 3, 4, 2},          {-2, 3, 4, -2},        {100, 100, 3, 3333},
      {7, 3, 0, -1},        {0x7FFFFFFF, 2, 2, 0x7FFFFFFF},               {0x7FFFFFFF, 2, 1, -1},
      {INT32_MIN, 1, 1, INT32_MIN},                 {INT32_MIN, -1, 1, -1}, {-7, -7, 7, 7},
  };
  for (bool is64 : {false, true}) {
    TApiCallFixture f(is64);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.Number) + "*" + std::to_string(c.Numerator) + "/" +
                   std::to_string(c.Denominator) + CallMode(is64));
      TApiCallResult r = f.Call("kernel32!MulDiv", {std::uint32_t(c.Number), std::uint32_t(c.Numerator),
                                                    std::uint32_t(c.Denominator)});
      EXPECT_EQ(Low(r.Rax), std::uint32_t(c.Result));
    }
  }
}

}  // namespace
