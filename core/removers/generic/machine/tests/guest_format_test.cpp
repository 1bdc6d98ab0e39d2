// The guest printf engine: its own rules where it departs from the C
// library, and the hostile cases (huge widths, %n, unterminated or unmapped strings, an
// output that runs into an unmapped page).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/memory/guest_format.h"
#include "machine/tests/format_harness.h"
#include "machine/memory/virtual_memory.h"

namespace {

struct TFormatCase {
  const char* Name;
  const char* Format;
  std::vector<std::uint64_t> Arguments;  // literal slot values
  std::vector<std::string> Strings;      // narrow strings, appended as arguments
  const char* Expected;
  bool Wide = false;
  bool Is64 = true;
};

// The engine's own rules, where they are not the C library's.
TEST(GuestFormat, EngineRules) {
  const std::vector<TFormatCase> cases = {
      {"plain", "%d items", {42}, {}, "42 items"},
      {"hash writes 0x at once", "%#x", {255}, {}, "0xff"},
      {"hash before octal", "%#o", {8}, {}, "0x10"},
      {"hash before zero", "%#x", {0}, {}, "0x0"},
      {"hash then left flag is no conversion", "%#-5x|", {7}, {}, "0x-5x|"},
      {"percent", "100%%", {}, {}, "100%"},
      {"percent consumes nothing", "%%d %d", {5}, {}, "%d 5"},
      {"percent after a flag is dropped", "a%-%b", {}, {}, "ab"},
      {"precision pads digits", "%5.10d", {42}, {}, "0000000042"},
      {"h prefix unknown", "%hs|%d", {9}, {}, "hs|9"},
      {"I64 prefix unknown", "%I64d", {}, {}, "I64d"},
      {"L prefix unknown", "%Lx", {}, {}, "Lx"},
      {"ll takes one l", "%lld", {}, {}, "ld"},
      {"l before o is dropped", "%lo%d", {3}, {}, "o3"},
      {"star width unknown", "%*d", {3}, {}, "*d"},
      {"n writes nothing and takes nothing", "%n%d", {6}, {}, "n6"},
      {"S and C are plain", "%S%C", {}, {}, "SC"},
      {"unknown conversion", "%q%y", {}, {}, "qy"},
      {"format ends in a specification", "abc%-05", {}, {}, "abc"},
      {"lone percent at end", "x%", {}, {}, "x"},
      {"size prefix w", "%wx|%lX", {0xab, 0xcd}, {}, "ab|CD"},
      {"block is ignored", "%{abc}d|%5{q}x", {7, 0xf}, {}, "7|    f"},
      {"a and A as hex", "%a %A", {0xbeef, 0xbeef}, {}, "beef BEEF"},
      {"character zero ends its text", "[%3c][%-3c]", {0, 0}, {}, "[  ][]"},
      {"x of a 64-bit slot takes 32 bits", "%x", {0x100000001ULL}, {}, "1"},
      {"d of a 64-bit slot is signed 32 bits", "%d", {0x00000001FFFFFFFFULL}, {}, "-1"},
      {"pointer 64", "%p", {0x100000001ULL}, {}, "0000000100000001"},
      {"pointer ignores width and flags", "%-20.3p|", {0xABCULL}, {}, "0000000000000ABC|"},
      {"pointer 32", "%p", {0x1234ABCDULL}, {}, "1234ABCD", false, false},
      {"32-bit slots", "%d %u %x", {1, 0xFFFFFFFF, 0x10}, {}, "1 4294967295 10", false, false},
      {"string", "<%s>", {}, {"hello"}, "<hello>"},
      {"string ignores width and precision", "<%10.2s>", {}, {"hello"}, "<hello>"},
      {"empty string", "<%s>", {}, {""}, "<>"},
      {"hash before string", "%#s", {}, {"ab"}, "0xab"},
  };
  for (const auto& c : cases) {
    TFormatHarness h(c.Is64);
    std::vector<std::uint64_t> arguments = c.Arguments;
    for (const auto& s : c.Strings) arguments.push_back(h.String(s));
    EXPECT_EQ(h.Format(c.Format, arguments, c.Wide), c.Expected) << c.Name;
    EXPECT_EQ(h.Count, std::string(c.Expected).size()) << c.Name;
    EXPECT_EQ(h.Status, 0) << c.Name;
    EXPECT_TRUE(h.Terminated) << c.Name;
  }
}

TEST(GuestFormat, WideAndNarrowUnits) {
  TFormatHarness h;
  // A plain %s in a wide call reads 16-bit units; the output is 16-bit with
  // high byte 0.
  std::uint64_t w = h.String("wide", 2);
  EXPECT_EQ(h.Format("[%s]", {w}, true), "[wide]");
  EXPECT_EQ(h.Count, 6u);
  EXPECT_EQ(h.HighBytes, 0u);
  // %ls and %ws read 16-bit strings in a narrow call too.
  EXPECT_EQ(h.Format("%ls-%ws", {w, w}), "wide-wide");
  // %ls in a wide call is the same as %s.
  EXPECT_EQ(h.Format("%ls", {w}, true), "wide");
  // A character is the low byte of its unit: U+0125 is '%', so the units
  // U+0125 U+0064 read as %d; a unit with low byte 0 ends the text.
  h.PutUnits(h.Base + TFormatHarness::kFormat, {0x0125, 0x0064, 0x4100, 0x0041, 0});
  h.PutArguments({77});
  h.Count = EmuFormatGuestString(h.Cpu(), 1, h.Base + TFormatHarness::kOutput, 64,
                                 h.Base + TFormatHarness::kFormat, h.Base + TFormatHarness::kArguments);
  EXPECT_EQ(h.ReadOutput(true, 64), "77");
  EXPECT_EQ(h.Count, 2u);
  // High bytes of string units are dropped; a unit 0x0100 ends the string.
  const std::uint64_t s = h.Base + TFormatHarness::kStrings + 0x800;
  h.PutUnits(s, {0x4142, 0x0443, 0x0100, 0x0044, 0});
  EXPECT_EQ(h.Format("%ls!", {s}), "BC!");
}

TEST(GuestFormat, LimitCutsTheOutputButNotTheCount) {
  TFormatHarness h;
  // The text fills the limit: no terminator, the count is the whole text.
  EXPECT_EQ(h.Format("hello world", {}, false, 5), "hello");
  EXPECT_EQ(h.Count, 11u);
  EXPECT_FALSE(h.Terminated);
  EXPECT_EQ(h.M.Peek(h.Base + TFormatHarness::kOutput + 5, 1)[0], 0xEE);
  // Room for the text and its terminator.
  EXPECT_EQ(h.Format("hello", {}, false, 6), "hello");
  EXPECT_TRUE(h.Terminated);
  // Limit 0 writes nothing at all.
  EXPECT_EQ(h.Format("abc%d", {12}, false, 0), "");
  EXPECT_EQ(h.M.Peek(h.Base + TFormatHarness::kOutput, 1)[0], 0xEE);
  EXPECT_EQ(h.Count, 5u);
  // Wide: an odd limit holds whole units only.
  h.Format("abcdef", {}, true, 7);
  EXPECT_EQ(h.ReadOutput(true, 6), "abc");
  EXPECT_EQ(h.M.Peek(h.Base + TFormatHarness::kOutput + 6, 1)[0], 0xEE);
  EXPECT_EQ(h.Count, 6u);
  // A text longer than the 256-byte output buffer, cut in the middle of a
  // later piece.
  std::string longText(1000, 'q');
  for (std::size_t i = 0; i < longText.size(); i += 7) longText[i] = char('a' + i % 26);
  const std::uint64_t s = h.String(longText);
  EXPECT_EQ(h.Format("%s", {s}, false, 700), longText.substr(0, 700));
  EXPECT_EQ(h.Count, 1000u);
  EXPECT_EQ(h.M.Peek(h.Base + TFormatHarness::kOutput + 700, 1)[0], 0xEE);
  EXPECT_EQ(h.Format("%s", {h.String(longText, 2)}, true, 0x1000), longText);
  EXPECT_EQ(h.Count, 1000u);
}

// Widths and precisions from the guest never size anything on the host: one
// conversion yields at most EMU_FORMAT_MAX_CONVERTED characters, keeping its
// sign and digits.
TEST(GuestFormat, HugeWidthsAndPrecisionsAreBounded) {
  TFormatHarness h;
  const std::uint32_t max = EMU_FORMAT_MAX_CONVERTED;
  struct TCase {
    const char* Format;
    std::uint32_t Value;
    std::string Expected;
  };
  const std::vector<TCase> cases = {
      {"%999999999d", 42, std::string(max - 2, ' ') + "42"},
      {"%-4294967297d|", 42, "42" + std::string(max - 2, ' ') + "|"},
      {"%0999999999999999999999999x", 0xAB, std::string(max - 2, '0') + "ab"},
      {"%.999999999d", 0xFFFFFFFF, "-" + std::string(max - 2, '0') + "1"},
      {"%+300.299d", 5, "+" + std::string(max - 2, '0') + "5"},
      {"%256d", 7, std::string(255, ' ') + "7"},
      {"%257d", 7, std::string(255, ' ') + "7"},
      {"%.256u", 7, std::string(255, '0') + "7"},
      {"%99999999c", 'Z', std::string(max - 1, ' ') + "Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.Format(c.Format, {c.Value}), c.Expected) << c.Format;
    EXPECT_EQ(h.Count, c.Expected.size()) << c.Format;
  }
  // Up to the bound widths and precisions work as usual.
  EXPECT_EQ(h.Format("%255.200d", {12345}), std::string(55, ' ') + std::string(195, '0') + "12345");
}

TEST(GuestFormat, OverlongSpecificationIsAbandoned) {
  TFormatHarness h;
  // 30 characters after the % still make a specification.
  EXPECT_EQ(h.Format("%" + std::string(29, '-') + "5d|", {3}), "3    |");
  // The 31st is dropped with the specification; the rest is plain text and
  // no argument is taken.
  EXPECT_EQ(h.Format("%" + std::string(31, '-') + "d|%d", {3}), "d|3");
  EXPECT_EQ(h.Format("%" + std::string(40, '0') + "x", {3}), std::string(9, '0') + "x");
  EXPECT_EQ(h.Format("%{" + std::string(40, 'b') + "}d", {3}),
            std::string(10, 'b') + "}d");
}

// Guest faults: the call ends with result 0 and the access's fault in
// LastStatus; nothing of the host is touched.
TEST(GuestFormat, GuestFaults) {
  TFormatHarness h;
  // A null string pointer.
  h.Format("x%sy", {0});
  EXPECT_EQ(h.Count, 0u);
  EXPECT_EQ(h.Status, CPU_FAULT_PF);
  EXPECT_EQ(h.Cpu()->Cr[2], 0u);
  // A string on an unmapped page.
  const std::uint64_t hole = h.Base + TFormatHarness::kSize + 0x100000;
  h.Format("%s", {hole});
  EXPECT_EQ(h.Count, 0u);
  EXPECT_EQ(h.Status, CPU_FAULT_PF);
  EXPECT_EQ(h.Cpu()->Cr[2], hole);
  // An unmapped format.
  h.PutArguments({});
  EXPECT_EQ(EmuFormatGuestString(h.Cpu(), 0, h.Base + TFormatHarness::kOutput, 16, hole,
                                 h.Base + TFormatHarness::kArguments),
            0u);
  EXPECT_EQ(h.Cpu()->LastStatus, CPU_FAULT_PF);
  // An argument list on an unmapped page; the output written before stays.
  EXPECT_EQ(EmuFormatGuestString(h.Cpu(), 0, h.Base + TFormatHarness::kOutput, 16,
                                 h.Base + TFormatHarness::kFormat, 0),
            0u);
  EXPECT_EQ(h.Cpu()->LastStatus, CPU_FAULT_PF);
  // Success clears a status left from before.
  EXPECT_EQ(h.Format("ok", {}), "ok");
  EXPECT_EQ(h.Status, 0);
}

// A page of its own after the harness's block, followed by a hole.
struct TEdgePage {
  explicit TEdgePage(TFormatHarness& h) {
    Page = h.M.Allocate(0x1000, 0x04, h.Base + 0x40000);
    EXPECT_EQ(Page, h.Base + 0x40000);
  }
  std::uint64_t Page = 0;
};

TEST(GuestFormat, TextsEndingAtAPageEnd) {
  TFormatHarness h;
  TEdgePage e(h);
  const std::uint64_t end = e.Page + 0x1000;
  // A string whose terminator is the page's last byte.
  h.PutText(end - 6, "tail!", 1);
  EXPECT_EQ(h.Format("[%s]", {end - 6}), "[tail!]");
  EXPECT_EQ(h.Status, 0);
  // A wide one, at an odd address (its last unit straddles into the next
  // readable page of the block only when the block continues; here the
  // terminator unit ends exactly at the page end).
  h.PutText(end - 9, "four", 2);
  h.Format("[%ls]", {end - 9});
  EXPECT_EQ(h.Count, 0u);
  // The unit at end-1 would straddle into the hole: read whole, it faults.
  EXPECT_EQ(h.Status, CPU_FAULT_PF);
  h.PutText(end - 10, "four", 2);
  EXPECT_EQ(h.Format("[%ls]", {end - 10}), "[four]");
  EXPECT_EQ(h.Status, 0);
  // A format that ends at the page end.
  h.PutText(end - 4, "%d!", 1);
  h.PutArguments({12});
  EXPECT_EQ(EmuFormatGuestString(h.Cpu(), 0, h.Base + TFormatHarness::kOutput, 16, end - 4,
                                 h.Base + TFormatHarness::kArguments),
            3u);
  EXPECT_EQ(h.ReadOutput(false, 16), "12!");
  // An unterminated string runs into the hole: a fault, not a host overrun.
  h.M.Poke(e.Page, std::vector<std::uint8_t>(0x1000, 'u'));
  h.Format("%s", {e.Page + 0x10});
  EXPECT_EQ(h.Count, 0u);
  EXPECT_EQ(h.Status, CPU_FAULT_PF);
  EXPECT_EQ(h.Cpu()->Cr[2], end);
}

TEST(GuestFormat, WideStringAcrossAPageEndIsReadWhole) {
  TFormatHarness h;
  // Inside the block, pages continue: a 16-bit string at an odd address
  // whose units straddle the page end at kStrings.
  const std::uint64_t s = h.Base + TFormatHarness::kStrings - 5;
  h.PutText(s, "straddle", 2);
  EXPECT_EQ(h.Format("%ls", {s}), "straddle");
  EXPECT_EQ(h.Status, 0);
  EXPECT_EQ(h.Format("%s", {s}, true), "straddle");
  EXPECT_EQ(h.HighBytes, 0u);
}

TEST(GuestFormat, OutputIntoAnUnmappedPage) {
  TFormatHarness h;
  TEdgePage e(h);
  const std::uint64_t end = e.Page + 0x1000;
  h.PutText(h.Base + TFormatHarness::kFormat, "0123456789", 1);
  h.M.Poke(end - 16, std::vector<std::uint8_t>(16, 0xEE));
  EXPECT_EQ(EmuFormatGuestString(h.Cpu(), 0, end - 4, 100, h.Base + TFormatHarness::kFormat,
                                 h.Base + TFormatHarness::kArguments),
            0u);
  EXPECT_EQ(h.Cpu()->LastStatus, CPU_FAULT_PF);
  EXPECT_EQ(h.Cpu()->Cr[2], end);
  // What fitted before the hole was written.
  EXPECT_EQ(h.M.Peek(end - 4, 4), (std::vector<std::uint8_t>{'0', '1', '2', '3'}));
  // Within the limit nothing reaches the hole: no fault.
  EXPECT_EQ(EmuFormatGuestString(h.Cpu(), 0, end - 4, 4, h.Base + TFormatHarness::kFormat,
                                 h.Base + TFormatHarness::kArguments),
            10u);
  EXPECT_EQ(h.Cpu()->LastStatus, 0);
  // A read-only destination.
  const std::uint64_t readOnly = h.M.Allocate(0x1000, 0x02, h.Base + 0x50000);
  ASSERT_EQ(readOnly, h.Base + 0x50000);
  EXPECT_EQ(EmuFormatGuestString(h.Cpu(), 0, readOnly, 100, h.Base + TFormatHarness::kFormat,
                                 h.Base + TFormatHarness::kArguments),
            0u);
  EXPECT_EQ(h.Cpu()->LastStatus, CPU_FAULT_PF);
  EXPECT_EQ(h.Cpu()->ErrorCode, 2u);
}

// Guest memory is touched in chunks: no read crosses a page or exceeds 256
// bytes, no write exceeds 256 bytes, and a long text costs a few accesses,
// not one per character.
struct TAccessLog {
  static inline std::vector<std::pair<std::uint64_t, std::uint64_t>> Reads, Writes;
  static inline TCpuReadDataFn Read = nullptr;
  static inline TCpuWriteDataFn Write = nullptr;
  static TCpuStatus LogRead(TCpuContext* cpu, std::uint64_t a, std::uint64_t n, void* b) {
    Reads.push_back({a, n});
    return Read(cpu, a, n, b);
  }
  static TCpuStatus LogWrite(TCpuContext* cpu, std::uint64_t a, std::uint64_t n, const void* b) {
    Writes.push_back({a, n});
    return Write(cpu, a, n, b);
  }
};

TEST(GuestFormat, GuestMemoryIsTouchedInChunks) {
  TFormatHarness h;
  TAccessLog::Read = h.Cpu()->ReadData;
  TAccessLog::Write = h.Cpu()->WriteData;
  h.Cpu()->ReadData = &TAccessLog::LogRead;
  h.Cpu()->WriteData = &TAccessLog::LogWrite;
  const std::string text(3000, 'k');
  const std::uint64_t narrow = h.String(text);
  const std::uint64_t wideText = h.String(text, 2);
  for (bool wide : {false, true}) {
    TAccessLog::Reads.clear();
    TAccessLog::Writes.clear();
    const std::uint64_t s = wide ? wideText : narrow;
    const unsigned unit = wide ? 2 : 1;
    EXPECT_EQ(h.Format("%s%s", {s + unit, s + 2 * unit}, wide, 0x5000),
              text.substr(1) + text.substr(2));
    for (auto [a, n] : TAccessLog::Reads) {
      EXPECT_LE(n, 256u);
      // Only a 16-bit unit that straddles a page end is read across it.
      if (n != 2) {
        EXPECT_EQ(a >> 12, (a + n - 1) >> 12) << std::hex << a << " " << n;
      }
    }
    for (auto [a, n] : TAccessLog::Writes) EXPECT_LE(n, 256u);
    // 6,000 characters: about 24 (narrow) or 47 (wide) chunks each way.
    EXPECT_LT(TAccessLog::Reads.size(), wide ? 70u : 40u);
    EXPECT_LT(TAccessLog::Writes.size(), wide ? 60u : 35u);
  }
}

// One call produces a bounded number of characters, whatever the format:
// many %s of a long string stop at EMU_FORMAT_MAX_CHARACTERS.
TEST(GuestFormat, TotalOutputIsBounded) {
  TMachineFixture m(true, 2048);
  TGuestThread t(m.Process, true);
  const std::uint64_t block = m.Allocate(0x200000);
  ASSERT_NE(block, 0u);
  const std::uint32_t stringLength = 0x8000;
  std::vector<std::uint8_t> str(stringLength, 's');
  str.push_back(0);
  m.Poke(block, str);
  const std::uint32_t specs = EMU_FORMAT_MAX_CHARACTERS / stringLength + 8;
  std::vector<std::uint8_t> format;
  for (std::uint32_t i = 0; i < specs; ++i) format.insert(format.end(), {'%', 's'});
  format.push_back(0);
  const std::uint64_t formatAt = block + 0x10000;
  m.Poke(formatAt, format);
  const std::uint64_t argsAt = block + 0x20000;
  std::vector<std::uint8_t> args;
  for (std::uint32_t i = 0; i < specs; ++i)
    for (int b = 0; b < 8; ++b) args.push_back(std::uint8_t(block >> (8 * b)));
  m.Poke(argsAt, args);
  const std::uint64_t out = block + 0x100000;
  const std::uint32_t count =
      EmuFormatGuestString(&t.Thread.Cpu, 0, out, 64, formatAt, argsAt);
  EXPECT_EQ(t.Thread.Cpu.LastStatus, 0);
  EXPECT_EQ(count, EMU_FORMAT_MAX_CHARACTERS);
  std::vector<std::uint8_t> head = m.Peek(out, 64);
  EXPECT_EQ(head, std::vector<std::uint8_t>(64, 's'));
}

// Nor does reading: millions of %s of empty strings produce nothing but
// would read 256 bytes each; the call stops after
// EMU_FORMAT_MAX_GUEST_READ guest bytes, before the format's last letter.
TEST(GuestFormat, GuestReadingIsBounded) {
  TMachineFixture m(true, 2048);
  TGuestThread t(m.Process, true);
  const std::uint64_t block = m.Allocate(0x400000);
  ASSERT_NE(block, 0u);
  const std::uint64_t empty = block + 0xF00;  // a 256-byte chunk to its page end
  const std::uint32_t specs = std::uint32_t(EMU_FORMAT_MAX_GUEST_READ / 256) + 4096;
  std::vector<std::uint8_t> format;
  for (std::uint32_t i = 0; i < specs; ++i) format.insert(format.end(), {'%', 's'});
  format.insert(format.end(), {'X', 0});
  const std::uint64_t formatAt = block + 0x1000;
  m.Poke(formatAt, format);
  const std::uint64_t argsAt = formatAt + ((format.size() + 0xFFF) & ~0xFFFULL);
  std::vector<std::uint8_t> args;
  for (std::uint32_t i = 0; i < specs; ++i)
    for (int b = 0; b < 8; ++b) args.push_back(std::uint8_t(empty >> (8 * b)));
  ASSERT_LE(argsAt + args.size(), block + 0x400000);
  m.Poke(argsAt, args);
  const std::uint64_t out = block;
  EXPECT_EQ(EmuFormatGuestString(&t.Thread.Cpu, 0, out, 16, formatAt, argsAt), 0u);
  EXPECT_EQ(t.Thread.Cpu.LastStatus, 0);
  EXPECT_EQ(m.Peek(out, 1)[0], 0);
  // A short format of the same kind reaches its end.
  std::vector<std::uint8_t> shortFormat = {'%', 's', '%', 's', 'X', 0};
  m.Poke(formatAt, shortFormat);
  EXPECT_EQ(EmuFormatGuestString(&t.Thread.Cpu, 0, out, 16, formatAt, argsAt), 1u);
}

TEST(GuestFormat, TakeGuestArgument) {
  for (bool is64 : {true, false}) {
    TFormatHarness h(is64);
    h.PutArguments({0x1111111122222222ULL, 0x3333333344444444ULL});
    std::uint64_t list = h.Base + TFormatHarness::kArguments;
    const std::uint64_t first = EmuTakeGuestArgument(h.Cpu(), &list);
    EXPECT_EQ(first, is64 ? 0x1111111122222222ULL : 0x22222222ULL);
    EXPECT_EQ(list, h.Base + TFormatHarness::kArguments + (is64 ? 8 : 4));
    EXPECT_EQ(EmuTakeGuestArgument(h.Cpu(), &list), is64 ? 0x3333333344444444ULL : 0x44444444ULL);
    // A fault: 0, the status, the list address unchanged.
    std::uint64_t bad = 0x10;
    h.Cpu()->LastStatus = 0;
    EXPECT_EQ(EmuTakeGuestArgument(h.Cpu(), &bad), 0u);
    EXPECT_EQ(bad, 0x10u);
    EXPECT_EQ(h.Cpu()->LastStatus, CPU_FAULT_PF);
  }
}

}  // namespace
