// The C run time's string handlers through their stubs, in ntdll's and
// msvcrt's exports, both bitnesses: inside their windows they answer as the
// host C library does (the oracle, over ASCII texts that the 8-bit and the
// UTF-16 forms share); then the windows themselves, msvcrt's own answers,
// StrRChr and kernel32's lstr family.
#include <gtest/gtest.h>

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/text_arena.h"
#include "platform/win_constants.h"
#include "machine/memory/heap.h"

namespace {


// The answer as the guest's int (or size_t for the unsigned ones).
int Sign(long long v) { return (v > 0) - (v < 0); }

// The list is run against itself, so it holds prefixes ("ab", "abc"), near misses ("abc", "abd"),
// pairs differing in case, and bytes above 0x7F, which show whether characters compare as
// unsigned. The underscore (0x5F) lies between the two letter cases and so shows the direction of
// folding: "a_b" against "abc" is 0x5F below 0x62 in lower case, but would be 0x5F above 0x42 in
// upper case.
const char* const kTexts[] = {
    "", "a", "abc", "abd", "ab", "hello world", "Hello World", "aaa", "abcabcabc", "a_b",
    "A_B", "xyz\x80\xFF", "The quick brown fox jumps", "cab", "b",
};

// The export of the form under test: ntdll's or msvcrt's, 8-bit or wide.
std::string Export(bool msvcrt, bool wide, const char* narrow, const char* wideName) {
  return std::string(msvcrt ? "msvcrt!" : "ntdll!") + (wide ? wideName : narrow);
}

// One set of expectations serves both widths. The host library works on the 8-bit text, and a
// pointer it returns is turned into an offset, scaled by the character size and added to the guest
// address. A new text or function needs no separate wide expectation as long as it stays within
// ASCII.
TEST(CrtStringHandlers, LengthsComparisonsAndSearchesAsTheHostLibrary) {
  for (bool is64 : {false, true}) {
    for (bool msvcrt : {false, true}) {
      for (bool wide : {false, true}) {
        SCOPED_TRACE(std::string(msvcrt ? "msvcrt" : "ntdll") + (wide ? " wide" : " 8-bit") + CallMode(is64));
        TApiCallFixture f(is64);
        TTextArena t(f, 0x40000);
        const unsigned unit = wide ? 2 : 1;
        // Call sites name both forms and the enclosing loops pick one. The arguments are the same
        // for both, since counts are in characters and not in bytes.
        auto call = [&](const char* narrow, const char* w, std::vector<std::uint64_t> args) {
          TApiCallResult r = f.Call(Export(msvcrt, wide, narrow, w), args);
          EXPECT_TRUE(r.Returned) << narrow;
          return r.Rax;
        };
        // Bytes above 0x7F make no sense to the wide forms' oracle.
        auto usable = [&](const std::string& s) {
          if (!wide) return true;
          for (unsigned char c : s)
            if (c > 0x7F) return false;
          return true;
        };
        for (const char* a : kTexts) {
          if (!usable(a)) continue;
          SCOPED_TRACE(std::string("text \"") + a + "\"");
          const std::uint64_t ga = t.Text(wide, a);
          EXPECT_EQ(call("strlen", "wcslen", {ga}), std::strlen(a));
          // The zero is looked for as well, because the terminator counts as part of the string:
          // the answer is then the address of the end and not null.
          for (int c : {int('a'), int('b'), int('o'), int('z'), int(' '), 0}) {
            const char* hit = std::strchr(a, c);
            // For 'b' in "abc" the host hit is at offset 1, so the guest answer must be ga + 1 for
            // the 8-bit form and ga + 2 for the wide one. A miss on the host means 0 in the guest.
            EXPECT_EQ(call("strchr", "wcschr", {ga, std::uint64_t(c)}), hit ? ga + (hit - a) * unit : 0)
                << "strchr " << c;
            hit = std::strrchr(a, c);
            EXPECT_EQ(call("strrchr", "wcsrchr", {ga, std::uint64_t(c)}), hit ? ga + (hit - a) * unit : 0)
                << "strrchr " << c;
          }
          for (const char* b : kTexts) {
            if (!usable(b)) continue;
            SCOPED_TRACE(std::string("and \"") + b + "\"");
            // The second text gets a guest copy of its own even when it equals the first, so
            // equality has to come from the characters and not from equal addresses.
            const std::uint64_t gb = t.Text(wide, b);
            // C fixes just the sign of a comparison, not its size, so both sides are reduced to
            // -1, 0 or 1 before they are compared.
            EXPECT_EQ(Sign(IntResult(call("strcmp", "wcscmp", {ga, gb}))), Sign(std::strcmp(a, b)));
            EXPECT_EQ(Sign(IntResult(call("_stricmp", "_wcsicmp", {ga, gb}))), Sign(strcasecmp(a, b)));
            // A count of 0 makes any two texts equal. 2 and 3 fall on either side of the
            // difference between "abc" and "abd", and 100 is longer than every text, so there the
            // terminator has to end the comparison.
            for (std::uint64_t n : {0, 1, 2, 3, 100}) {
              EXPECT_EQ(Sign(IntResult(call("strncmp", "wcsncmp", {ga, gb, n}))), Sign(std::strncmp(a, b, n))) << n;
              EXPECT_EQ(Sign(IntResult(call("_strnicmp", "_wcsnicmp", {ga, gb, n}))), Sign(strncasecmp(a, b, n)))
                  << n;
            }
            // An empty second text takes the edge path of these four: strstr finds it at the
            // start, strpbrk finds nothing, strspn answers 0 and strcspn the whole length.
            const char* hit = std::strstr(a, b);
            EXPECT_EQ(call("strstr", "wcsstr", {ga, gb}), hit ? ga + (hit - a) * unit : 0) << "strstr";
            hit = std::strpbrk(a, b);
            EXPECT_EQ(call("strpbrk", "wcspbrk", {ga, gb}), hit ? ga + (hit - a) * unit : 0) << "strpbrk";
            EXPECT_EQ(call("strspn", "wcsspn", {ga, gb}), std::strspn(a, b)) << "strspn";
            EXPECT_EQ(call("strcspn", "wcscspn", {ga, gb}), std::strcspn(a, b)) << "strcspn";
          }
        }
      }
    }
  }
}

// Copies and concatenations leave the bytes the host library leaves.
TEST(CrtStringHandlers, CopiesAndConcatenationsAsTheHostLibrary) {
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::string(wide ? "wide" : "8-bit") + CallMode(is64));
      TApiCallFixture f(is64);
      TTextArena t(f, 0x40000);
      const unsigned unit = wide ? 2 : 1;
      // The guest buffer's characters, as bytes of the host oracle's buffer.
      auto read = [&](std::uint64_t at, std::size_t n) {
        std::string s;
        // Keeping the low byte of each unit lets one host buffer check both widths: an untouched
        // wide unit is 0x5A5A and becomes 0x5A, the same as the host's filler.
        for (std::size_t i = 0; i < n; ++i) s.push_back(char(f.PeekLe(at + i * unit, unit)));
        return s;
      };
      // Builds a destination of 64 characters filled with 0x5A that starts with the given text.
      // The filler after the terminator shows any write that goes too far.
      auto buffer = [&](const std::string& start) {
        const std::uint64_t at = t.Buffer(64 * unit, 0x5A);
        std::vector<std::uint8_t> b;
        for (char c : start) {
          b.push_back(std::uint8_t(c));
          if (wide) b.push_back(0);
        }
        // Growing by one zeroed unit adds the terminator in the width under test; without it
        // strcat would run on into the filler.
        b.resize(b.size() + unit, 0);
        f.Poke(at, b);
        return at;
      };
      const std::string filler(64, char(0x5A));
      for (const char* s : {"", "x", "hello", "a longer text"}) {
        for (const char* d : {"", "dst"}) {
          SCOPED_TRACE(std::string("\"") + d + "\" and \"" + s + "\"");
          char host[64];
          const std::uint64_t gs = t.Text(wide, s);
          std::uint64_t g = buffer(d);
          // The host buffer is rebuilt in the same state as the guest's before every call, because
          // the call before has changed it.
          std::memcpy(host, filler.data(), 64);
          std::strcpy(host, d);
          EXPECT_EQ(f.Call(wide ? "ntdll!wcscat" : "ntdll!strcat", {g, gs}).Rax, g);
          // The explicit length keeps the zeros and the filler in the comparison instead of
          // stopping at the first terminator. 40 characters cover the longest result: "dst" and "a
          // longer text" take 17 with the terminator, and strncpy pads up to 20.
          EXPECT_EQ(read(g, 40), std::string(std::strcat(host, s), 40)) << "strcat";
          // The counts separate the two functions. With "hello" and 3, strncat writes "hel" and a
          // terminator after the old text, while strncpy into an empty destination writes "hel"
          // and leaves filler right behind it. With 20, strncpy pads with zeros up to the count
          // and strncat does not.
          for (std::uint64_t n : {0, 1, 3, 20}) {
            g = buffer(d);
            std::memcpy(host, filler.data(), 64);
            std::strcpy(host, d);
            f.Call(wide ? "msvcrt!wcsncat" : "msvcrt!strncat", {g, gs, n});
            EXPECT_EQ(read(g, 40), std::string(std::strncat(host, s, n), 40)) << "strncat " << n;
            g = buffer(d);
            std::memcpy(host, filler.data(), 64);
            std::strcpy(host, d);
            EXPECT_EQ(f.Call(wide ? "msvcrt!wcsncpy" : "msvcrt!strncpy", {g, gs, n}).Rax, g);
            EXPECT_EQ(read(g, 40), std::string(std::strncpy(host, s, n), 40)) << "strncpy " << n;
          }
          // A new destination is needed, since strcpy must leave what lies behind its terminator:
          // "x" over "dst" gives x, zero, t, zero, and then filler.
          g = buffer(d);
          std::memcpy(host, filler.data(), 64);
          std::strcpy(host, d);
          EXPECT_EQ(f.Call(wide ? "msvcrt!wcscpy" : "msvcrt!strcpy", {g, gs}).Rax, g);
          EXPECT_EQ(read(g, 40), std::string(std::strcpy(host, s), 40)) << "strcpy";
        }
      }
    }
  }
}

// Number parsing as the host library's, where msvcrt and it agree: numbers
// within 32 bits, any base, prefixes, signs and blanks.
TEST(CrtStringHandlers, NumbersAsTheHostLibrary) {
  // The bases change where parsing stops as well as the value: "0x1A" is 26 in base 16 or 0, but
  // in base 10 it is 0 and the end lies on the x. "abc" has no digits in base 10, and "ffffffff"
  // in base 16 fits the unsigned form but not the signed one.
  const char* const texts[] = {"123",  "  -42xyz", "0x1A",        "0X1f",        "017",      "08",
                               "+7",   "-0",       "abc",         "\t\n 99",     "zz9",      "1010",
                               "-7fffffff", "2147483647", "-2147483648", "ffffffff", "0x7fffffff"};
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      TApiCallFixture f(is64);
      TTextArena t(f);
      const unsigned unit = wide ? 2 : 1;
      for (const char* s : texts) {
        for (std::uint32_t base : {0, 2, 8, 10, 16, 36}) {
          SCOPED_TRACE(std::string(s) + " base " + std::to_string(base) + (wide ? " wide" : "") + CallMode(is64));
          char* hostEnd = nullptr;
          // strtol sets errno on overflow but does not clear it on success, so a stale ERANGE
          // would make a good number count as out of range.
          errno = 0;
          const long host = std::strtol(s, &hostEnd, int(base));
          // The host's long may be wider than the guest's 32 bits. Where the value does not fit,
          // the host is no oracle and the signed answer is not compared; the clamped values are
          // checked in MsvcrtAnswers.
          const bool fits = errno == 0 && host >= INT32_MIN && host <= INT32_MAX;
          const std::uint64_t gs = t.Text(wide, s);
          const std::uint64_t end = t.Buffer(8);
          // The module changes with the width, and the other way round for the unsigned call
          // below, so both modules are called for both functions.
          TApiCallResult r = f.Call(wide ? "msvcrt!wcstol" : "ntdll!strtol", {gs, end, base});
          ASSERT_TRUE(r.Returned);
          if (fits) {
            EXPECT_EQ(IntResult(r.Rax), host);
            // The end is stored as a guest pointer, 8 or 4 bytes wide, and counts in characters:
            // stopping after the 0 of "0x1A" gives gs + 1 or, wide, gs + 2.
            EXPECT_EQ(f.PeekLe(end, is64 ? 8 : 4), gs + (hostEnd - s) * unit);
          }
          errno = 0;
          const unsigned long hostU = std::strtoul(s, &hostEnd, int(base));
          r = f.Call(wide ? "ntdll!wcstoul" : "msvcrt!strtoul", {gs, end, base});
          // strtoul negates a number with a minus sign in the width of its own result, which
          // differs between a 64-bit host long and the guest's 32 bits, so those texts are left
          // out here.
          const bool positive = std::strchr(s, '-') == nullptr;
          if (errno == 0 && hostU <= UINT32_MAX && positive) {
            EXPECT_EQ(std::uint32_t(r.Rax), hostU);
            EXPECT_EQ(f.PeekLe(end, is64 ? 8 : 4), gs + (hostEnd - s) * unit);
          }
        }
      }
    }
  }
}

// Memory routines as the host library's.
TEST(CrtStringHandlers, MemoryRoutinesAsTheHostLibrary) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TTextArena t(f);
    // The two first differ at index 7 (h against H), so 7 bytes compare equal and 8 do not. For
    // memchr, 0x80 is at index 10 and is found from a count of 11 on; 0xFF is at index 11 and
    // needs the count of 15.
    const std::string a = "abcdefghij\x80\xFFklm", b = "abcdefgHij\x7F\xFFklm";
    const std::uint64_t ga = t.Narrow(a), gb = t.Narrow(b);
    for (std::uint64_t n : {0, 1, 7, 8, 11, 15}) {
      EXPECT_EQ(Sign(IntResult(f.Call("msvcrt!memcmp", {ga, gb, n}).Rax)), Sign(std::memcmp(a.data(), b.data(), n))) << n;
      for (int c : {int('a'), int('H'), 0xFF, 0x80, int('z')}) {
        const void* hit = std::memchr(a.data(), c, n);
        EXPECT_EQ(f.Call("ntdll!memchr", {ga, std::uint64_t(c), n}).Rax,
                  hit ? ga + (static_cast<const char*>(hit) - a.data()) : 0) << n << " " << c;
      }
    }
    // Overlapping moves both ways, and a fill.
    for (int shift : {-3, 3}) {
      std::string host = a;
      const std::uint64_t g = t.Narrow(a);
      // A shift of 3 moves 10 bytes up and -3 moves them down, both within the same 15-byte text.
      // Moving up has to give "abcabcdefghijlm"; a plain copy from the front would read bytes it
      // had already overwritten.
      const std::uint64_t to = shift > 0 ? g + shift : g, from = shift > 0 ? g : g - shift;
      EXPECT_EQ(f.Call("kernel32!RtlMoveMemory", {to, from, 10}).Rax, to);
      std::memmove(shift > 0 ? &host[shift] : &host[0], shift > 0 ? &host[0] : &host[-shift], 10);
      EXPECT_EQ(t.ReadNarrow(g, a.size()), host) << shift;
    }
    const std::uint64_t g = t.Narrow(a);
    // The fill value is cut to its low byte, so 0x1E9 writes 0xE9, at indexes 2 to 6; the h at
    // index 7 must survive.
    EXPECT_EQ(f.Call("msvcrt!memset", {g + 2, 0x1E9, 5}).Rax, g + 2);
    EXPECT_EQ(t.ReadNarrow(g, 9), "ab\xE9\xE9\xE9\xE9\xE9hi");
  }
}

// The windows: what lies beyond them is not seen.
TEST(CrtStringHandlers, ReadWindowsAndCaps) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TTextArena t(f, 0x60000);
    const std::string big(70000, 'q');
    const std::uint64_t gbig = t.Narrow(big);
    // The 70,000 characters are longer than the window, and the answer is the window's size rather
    // than the true length.
    EXPECT_EQ(f.Call("msvcrt!strlen", {gbig}).Rax, 65536u);
    // strrchr and strstr see 259 characters.
    const std::uint64_t late = t.Narrow(std::string(300, 'a') + "b");
    // The b is at index 300, past the window of indexes 0 to 258, so it is not found, and the last
    // a seen is the one at 258. The "ab" that strstr looks for begins at 299 and is missed for the
    // same reason.
    EXPECT_EQ(f.Call("msvcrt!strrchr", {late, 'b'}).Rax, 0u);
    EXPECT_EQ(f.Call("msvcrt!strrchr", {late, 'a'}).Rax, late + 258);
    EXPECT_EQ(f.Call("msvcrt!strstr", {late, t.Narrow("ab")}).Rax, 0u);
    // wcschr stops after 32,768 characters.
    const std::uint64_t wideLate = t.Wide(std::u16string(32768, u'x') + u"y");
    // The y is at index 32,768, the first one past the window.
    EXPECT_EQ(f.Call("ntdll!wcschr", {wideLate, 'y'}).Rax, 0u);
    // strcat appends at most 65,536 characters, then a terminator.
    const std::uint64_t target = t.Buffer(70100, 0x5A);
    f.Poke(target, {'d', 0});
    EXPECT_EQ(f.Call("ntdll!strcat", {target, gbig}).Rax, target);
    // The old "d" is at index 0, so the 65,536 appended characters fill indexes 1 to 65,536. The
    // two bytes read here are the last q (0x71) and the terminator after it.
    EXPECT_EQ(f.PeekLe(target + 65536, 2), 0x0071u);
    EXPECT_EQ(f.PeekLe(target + 65537, 1), 0u);
    // strncpy pads below 64 KB, not from there up.
    const std::uint64_t pad = t.Buffer(70100, 0x5A);
    f.Call("ntdll!strncpy", {pad, t.Narrow("ab"), 10});
    EXPECT_EQ(t.ReadNarrow(pad, 11), std::string("ab\0\0\0\0\0\0\0\0\x5A", 11));
    // The first call left zeros at indexes 2 to 9, so zeros found there now prove no padding.
    // Index 11 still held filler and would be zero if this call had padded.
    f.Call("ntdll!strncpy", {pad, t.Narrow("cd"), 65536});
    EXPECT_EQ(t.ReadNarrow(pad, 5), std::string("cd\0\0\0", 5)) << "the old zeros";
    EXPECT_EQ(f.PeekLe(pad + 11, 1), 0x5Au) << "no zero fill of 64 KB";
    // Comparisons stop after 32,768 characters.
    const std::uint64_t other = t.Narrow(std::string(32768, 'q') + "X");
    // The texts are equal for 32,768 characters and differ right after, so the answer is equal.
    // The strncmp below differs at index 2, inside the window, and has to see it.
    EXPECT_EQ(f.Call("msvcrt!strcmp", {gbig, other}).Rax, 0u);
    EXPECT_NE(f.Call("msvcrt!strncmp", {gbig, t.Narrow("qqX"), 3}).Rax, 0u);
  }
}

// Where msvcrt's own answers count: the terminator is found, an empty
// pattern is found at the start, characters are compared by their low
// byte, _stricmp folds to lower case, EOF stays EOF, base 0 sees prefixes.
TEST(CrtStringHandlers, MsvcrtAnswers) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TTextArena t(f);
    const std::uint64_t s = t.Narrow("caf\xE9");
    EXPECT_EQ(f.Call("msvcrt!strchr", {s, 0}).Rax, s + 4);
    EXPECT_EQ(f.Call("msvcrt!strrchr", {s, 0}).Rax, s + 4);
    // A guest that passes a signed char sends 0xE9 sign-extended to 32 bits, so comparing the
    // whole argument would miss the character at index 3.
    EXPECT_EQ(f.Call("msvcrt!strchr", {s, 0xFFFFFFE9}).Rax, s + 3) << "(char)-23";
    EXPECT_EQ(f.Call("msvcrt!_mbschr", {s, 'f'}).Rax, s + 2);
    EXPECT_EQ(f.Call("msvcrt!strstr", {s, t.Narrow("")}).Rax, s);
    const std::uint64_t empty = t.Narrow("");
    EXPECT_EQ(f.Call("msvcrt!strstr", {empty, empty}).Rax, empty);
    EXPECT_EQ(f.Call("msvcrt!strstr", {empty, s}).Rax, 0u);
    // In lower case a (0x61) is above the underscore (0x5F); folded to upper case it would be 0x41
    // and below it. The next check does the same with the third character, C against the
    // underscore.
    EXPECT_GT(IntResult(f.Call("msvcrt!_stricmp", {t.Narrow("a"), t.Narrow("_")}).Rax), 0);
    EXPECT_GT(IntResult(f.Call("ntdll!_strcmpi", {t.Narrow("ABC"), t.Narrow("ab_")}).Rax), 0);
    EXPECT_GT(IntResult(f.Call("msvcrt!strcmp", {t.Narrow("a"), t.Narrow("B")}).Rax), 0);
    EXPECT_EQ(IntResult(f.Call("msvcrt!tolower", {0xFFFFFFFF}).Rax), -1);
    EXPECT_EQ(IntResult(f.Call("ntdll!tolower", {'Q'}).Rax), 'q');
    EXPECT_EQ(IntResult(f.Call("msvcrt!toupper", {0xE9}).Rax), 0xE9);
    EXPECT_EQ(IntResult(f.Call("msvcrt!_toupper", {'q'}).Rax), 'Q');
    const std::uint64_t end = t.Buffer(8);
    EXPECT_EQ(IntResult(f.Call("msvcrt!strtol", {t.Narrow("0x1A"), end, 0}).Rax), 26);
    // The prefix has no hex digit behind it, so nothing counts as parsed and the end is the
    // string's start. Standard C takes the lone 0 as the number and would end one character later,
    // which is why this text is not in the comparison with the host.
    const std::uint64_t noDigits = t.Narrow("0xg");
    f.Call("msvcrt!strtol", {noDigits, end, 16});
    EXPECT_EQ(f.PeekLe(end, is64 ? 8 : 4), noDigits) << "no digits: the string itself";
    // Numbers out of range are clamped to the nearest 32-bit limit, while the unsigned "-1"
    // further down wraps to 0xFFFFFFFF.
    EXPECT_EQ(IntResult(f.Call("msvcrt!strtol", {t.Narrow("99999999999"), end, 10}).Rax), INT32_MAX);
    EXPECT_EQ(IntResult(f.Call("msvcrt!strtol", {t.Narrow("-99999999999"), end, 10}).Rax), INT32_MIN);
    EXPECT_EQ(std::uint32_t(f.Call("msvcrt!strtoul", {t.Narrow("99999999999"), end, 10}).Rax), UINT32_MAX);
    EXPECT_EQ(std::uint32_t(f.Call("msvcrt!strtoul", {t.Narrow("-1"), end, 10}).Rax), UINT32_MAX);
    const std::uint64_t untouched = t.Buffer(8);
    for (std::uint32_t base : {1u, 37u, 0xFFFFFFFFu}) {
      EXPECT_EQ(f.Call("msvcrt!strtol", {t.Narrow("12"), untouched, base}).Rax, 0u);
      // A base outside 0 and 2 to 36 answers 0 and must not store an end at all, so the arena's
      // 0xCC fill is still there.
      EXPECT_EQ(f.PeekLe(untouched, 4), 0xCCCCCCCCu);
    }
  }
}

TEST(CrtStringHandlers, WcstombsCaseChangesAndDuplicates) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TTextArena t(f);
    const std::uint64_t w = t.Wide(u"abc");
    // The result counts the characters without the terminator, which is written just when the
    // count leaves room: 4 writes "abc" and a zero, 3 writes the same letters without one, and
    // both answer 3.
    struct Case {
      std::uint64_t Count;
      std::uint64_t Rax;
      std::string Written;
    } cases[] = {{4, 3, std::string("abc\0", 4)}, {3, 3, "abc"}, {2, 2, "ab"}, {0, 0, ""}};
    for (const Case& c : cases) {
      const std::uint64_t out = t.Buffer(8);
      EXPECT_EQ(f.Call("ntdll!wcstombs", {out, w, c.Count}).Rax, c.Rax) << c.Count;
      // One byte more than expected is read, and it must still be the 0xCC fill; this catches a
      // terminator written past the count.
      EXPECT_EQ(t.ReadNarrow(out, c.Written.size() + 1), c.Written + "\xCC") << c.Count;
    }
    // Without a destination the answer is the length needed, whatever the count; without a source
    // it is -1.
    EXPECT_EQ(f.Call("ntdll!wcstombs", {0, w, 0}).Rax, 3u);
    EXPECT_EQ(IntResult(f.Call("ntdll!wcstombs", {t.Buffer(8), 0, 4}).Rax), -1);
    // Case changes in place, ASCII only.
    std::uint64_t s = t.Narrow("MiXed\xC9");
    EXPECT_EQ(f.Call("msvcrt!_strlwr", {s}).Rax, s);
    EXPECT_EQ(t.ReadString(false, s), "mixed\xC9");
    EXPECT_EQ(f.Call("ntdll!_strupr", {s}).Rax, s);
    EXPECT_EQ(t.ReadString(false, s), "MIXED\xC9");
    s = t.Wide(u"MiX\x0101");
    f.Call("msvcrt!_wcslwr", {s});
    EXPECT_EQ(t.ReadWide(s, 4), u"mix\x0101");
    // U+0101 has an upper-case form, U+0100, and must stay as it is, since just the ASCII letters
    // change.
    f.Call("ntdll!_wcsupr", {s});
    EXPECT_EQ(t.ReadWide(s, 4), u"MIX\x0101");
    // Duplicates on the default heap; none of nothing.
    const std::uint64_t d = f.Call("msvcrt!_strdup", {t.Narrow("copy me")}).Rax;
    // Finding the block by the returned address shows that the copy is a real allocation of the
    // default heap, which the guest can treat as such, and not just some readable memory.
    ASSERT_NE(EmuFindHeapBlock(f.Process->DefaultHeap, d), nullptr);
    EXPECT_EQ(t.ReadString(false, d), "copy me");
    const std::uint64_t dw = f.Call("shlwapi!StrDupW", {t.Wide(u"wide")}).Rax;
    ASSERT_NE(EmuFindHeapBlock(f.Process->DefaultHeap, dw), nullptr);
    // Five characters are read so that the terminator of the copy is checked too.
    EXPECT_EQ(t.ReadWide(dw, 5), std::u16string(u"wide\0", 5));
    EXPECT_EQ(f.Call("msvcrt!_strdup", {0}).Rax, 0u);
  }
}

TEST(CrtStringHandlers, StrRChr) {
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::string(wide ? "W" : "A") + CallMode(is64));
      TApiCallFixture f(is64);
      TTextArena t(f);
      const char* name = wide ? "shlwapi!StrRChrW" : "shell32!StrRChrA";
      const unsigned unit = wide ? 2 : 1;
      const std::uint64_t s = t.Text(wide, "a\\b\\c");
      // The backslashes are at indexes 1 and 3. A null end means the whole string, so the last
      // one, at 3, is found.
      EXPECT_EQ(f.Call(name, {s, 0, '\\'}).Rax, s + 3 * unit);
      // The end is exclusive: with the end on the second backslash, that one no longer counts and
      // the answer is the one at index 1.
      EXPECT_EQ(f.Call(name, {s, s + 3 * unit, '\\'}).Rax, s + 1 * unit) << "before the end";
      EXPECT_EQ(f.Call(name, {s, s, '\\'}).Rax, 0u);
      EXPECT_EQ(f.Call(name, {s + 2 * unit, s, '\\'}).Rax, 0u) << "an end below the start";
      EXPECT_EQ(f.Call(name, {0, 0, '\\'}).Rax, 0u);
      EXPECT_EQ(f.Call(name, {s, 0, 'z'}).Rax, 0u);
      // An unreadable page ends the segment without a fault.
      std::vector<std::uint8_t> edge;
      for (char c : std::string("x\\y")) {
        edge.push_back(std::uint8_t(c));
        if (wide) edge.push_back(0);
      }
      // The text has no terminator and lies against the end of its region, so the scan runs into
      // unreadable memory after the y and still has to answer with the backslash at index 1.
      const std::uint64_t e = t.AtEndOfRegion(edge);
      TApiCallResult r = f.Call(name, {e, 0, '\\'});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, e + unit);
    }
  }
}

// kernel32's lstr family: word order for lstrcmp, caps on the copies, and
// faults caught unless a debugger watches.
TEST(LstrHandlers, CompareCopyConcatenateAndFaults) {
  // Words are ordered by letter first and by case just to break a tie, lower before upper. So
  // "apple" comes before "Banana", although a byte comparison puts B (0x42) before a (0x61), and
  // "a" against "A" is -1 for lstrcmp but 0 for lstrcmpi. The answers are compared as they are,
  // without Sign.
  struct Order {
    const char* First;
    const char* Second;
    int Exact, Folded;
  } orders[] = {
      {"apple", "Banana", -1, -1}, {"a", "A", -1, 0}, {"ABC", "abc", 1, 0},
      {"abc", "abd", -1, -1},      {"b", "a1", 1, 1}, {"same", "same", 0, 0},
  };
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::string(wide ? "W" : "A") + CallMode(is64));
      TApiCallFixture f(is64);
      TTextArena t(f, 0x40000);
      const std::string w = wide ? "W" : "";
      const unsigned unit = wide ? 2 : 1;
      for (const Order& o : orders) {
        SCOPED_TRACE(std::string(o.First) + " : " + o.Second);
        EXPECT_EQ(IntResult(f.Call("kernel32!lstrcmp" + w, {t.Text(wide, o.First), t.Text(wide, o.Second)}).Rax), o.Exact);
        EXPECT_EQ(IntResult(f.Call("kernel32!lstrcmpi" + w, {t.Text(wide, o.First), t.Text(wide, o.Second)}).Rax),
                  o.Folded);
      }
      // A null string does not fault: it sorts below any text and sets the last error.
      TApiCallResult r = f.Call("kernel32!lstrcmp" + w, {0, t.Text(wide, "x")});
      EXPECT_EQ(IntResult(r.Rax), -1);
      EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
      // The 64-bit stub's epilogue (ADD RSP) leaves flags of its own.
      if (!is64) {
        EXPECT_TRUE(r.Carry);
      }
      // Lengths: none for no string; an unreadable string is 0 and ZF.
      EXPECT_EQ(f.Call("kernel32!lstrlen" + w, {t.Text(wide, "four")}).Rax, 4u);
      EXPECT_EQ(f.Call("kernel32!lstrlen" + w, {0}).Rax, 0u);
      // Six bytes without a terminator at the end of a region, which is three characters for the
      // wide form, so any scan for the end runs into unreadable memory. The copy, concatenation
      // and debugger checks below use it again.
      const std::uint64_t edge = t.AtEndOfRegion(std::vector<std::uint8_t>(6, 'e'));
      r = f.Call("kernel32!lstrlen" + w, {edge});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0u);
      if (!is64) {
        EXPECT_NE(f.Cpu->Rflags & CPU_FLAG_ZF, 0u);
      }
      // Copies always end in a terminator and stop at their cap.
      std::uint64_t out = t.Buffer(20000, 0x5A);
      EXPECT_EQ(f.Call("kernel32!lstrcpy" + w, {out, t.Text(wide, std::string(9000, 'c'))}).Rax, out);
      // With its terminator a capped copy takes 8,192 bytes in both widths: 8,191 characters of
      // one byte, or 4,095 of two. The source of 9,000 is longer than either, and the character
      // after the terminator must still be filler.
      const std::uint64_t cap = wide ? 4095 : 8191;
      EXPECT_EQ(t.ReadString(wide, out, 9000).size(), cap);
      EXPECT_EQ(f.PeekLe(out + (cap + 1) * unit, 1), 0x5Au);
      out = t.Buffer(16, 0x5A);
      // The count includes the terminator: 4 gives "abc" and a zero, and index 4 stays filler. The
      // calls below build on this buffer, so lstrcat has to find "abc" there.
      EXPECT_EQ(f.Call("kernel32!lstrcpyn" + w, {out, t.Text(wide, "abcdef"), 4}).Rax, out);
      EXPECT_EQ(t.ReadString(wide, out), "abc");
      EXPECT_EQ(f.PeekLe(out + 4 * unit, 1), 0x5Au);
      EXPECT_EQ(f.Call("kernel32!lstrcpyn" + w, {out, t.Text(wide, "zz"), 0}).Rax, out);
      EXPECT_EQ(t.ReadString(wide, out), "abc") << "a count of 0 copies nothing";
      EXPECT_EQ(f.Call("kernel32!lstrcat" + w, {out, t.Text(wide, "XY")}).Rax, out);
      EXPECT_EQ(t.ReadString(wide, out), "abcXY");
      // A fault is caught: 0 instead.
      r = f.Call("kernel32!lstrcpy" + w, {out, edge});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0u);
      // Here the destination is the unterminated one, so the fault comes while looking for its
      // end, before anything can be appended.
      r = f.Call("kernel32!lstrcat" + w, {edge, t.Text(wide, "x")});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0u);
      // With a debugger attached the guest sees it.
      f.Process->Debugger = f.Thread;
      // The same read that was caught above now stops the call with a page fault, so that the
      // guest's debugger can observe it.
      EXPECT_EQ(f.Call("kernel32!lstrlen" + w, {edge}).Stop, CPU_FAULT_PF);
      // The count of 100 is far above what edge holds, so the copy reaches the unreadable memory
      // before the count can end it.
      EXPECT_EQ(f.Call("kernel32!lstrcpyn" + w, {out, edge, 100}).Stop, CPU_FAULT_PF);
      f.Process->Debugger = nullptr;
    }
  }
}

}  // namespace
