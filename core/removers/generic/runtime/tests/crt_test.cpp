#include "runtime/crt.h"
#include "support/widen.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <random>
#include <string>

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

// Random text over an alphabet that sits on the folding boundaries: the
// letters at both ends of each case, the characters just outside them, and
// bytes above 0x7F that a locale-aware fold might touch.
std::string RandomText(std::mt19937& rng) {
  static const char kAlphabet[] = "aAzZbB@[`{_^0\xC0\xE0\xFF";
  std::uniform_int_distribution<size_t> len(0, 5), pick(0, sizeof(kAlphabet) - 2);
  std::string s;
  for (size_t n = len(rng); n > 0; --n) s += kAlphabet[pick(rng)];
  return s;
}

std::wstring ToWide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

// The host's strcasecmp in the C locale folds exactly 'A'-'Z'.
TEST(Crt, CaseFoldingCompareAgreesWithHostInCLocale) {
  if (PLATFORM_HOST_OWNS_CRT_NAMES) {
    GTEST_SKIP() << "host row: on Windows _stricmp and _strnicmp are the system's own, which "
                    "compare bytes above 0x7F as signed characters, unlike the UTF-16 forms";
  }
  std::mt19937 rng(1234);
  for (int i = 0; i < 20000; ++i) {
    std::string a = RandomText(rng), b = RandomText(rng);
    size_t n = rng() % 7;
    SCOPED_TRACE("a=" + a + " b=" + b + " n=" + std::to_string(n));
    ASSERT_EQ(Sign(_stricmp(a.c_str(), b.c_str())), Sign(strcasecmp(a.c_str(), b.c_str())));
    ASSERT_EQ(Sign(_strnicmp(a.c_str(), b.c_str(), n)), Sign(strncasecmp(a.c_str(), b.c_str(), n)));
    std::u16string wa = Widen(a), wb = Widen(b);
    ASSERT_EQ(_wcsicmp(wa.c_str(), wb.c_str()), _stricmp(a.c_str(), b.c_str()));
    ASSERT_EQ(_wcsnicmp(wa.c_str(), wb.c_str(), n), _strnicmp(a.c_str(), b.c_str(), n));
  }
}

struct CompareCase {
  const char* a;
  const char* b;
  int expected;
};

TEST(Crt, CaseFoldingCompareValues) {
  const CompareCase cases[] = {
      {"ABC", "abc", 0},
      {"a", "B", 'a' - 'b'},
      // Folding goes to lower case: '_' (0x5F) sorts before letters.
      {"_", "a", '_' - 'a'},
      {"_", "A", '_' - 'a'},
      {"[", "a", '[' - 'a'},
      // Bytes above 0x7F compare unsigned and unfolded.
      {"\xE9", "a", 0xE9 - 'a'},
      {"\xC0", "\xE0", 0xC0 - 0xE0},
      {"abc", "ab", 'c'},
      {"", "", 0},
  };
  for (const CompareCase& c : cases) {
    if (PLATFORM_HOST_OWNS_CRT_NAMES && (static_cast<unsigned char>(c.a[0]) > 0x7F)) {
      std::printf("skipped on Windows (the system's _stricmp compares bytes above 0x7F as "
                  "signed characters): %s / %s\n", c.a, c.b);
      continue;
    }
    EXPECT_EQ(_stricmp(c.a, c.b), c.expected) << c.a << " / " << c.b;
  }
  EXPECT_EQ(_strnicmp("abcX", "ABCy", 3), 0);
  EXPECT_EQ(_strnicmp("x", "y", 0), 0);
  // Equal prefixes end at the terminator, not at n.
  EXPECT_EQ(_strnicmp("ab\0x", "AB\0y", 10), 0);
}

TEST(Crt, WideCompareBeyondLatin1) {
  // No folding outside ASCII; large values keep their sign.
  EXPECT_EQ(_wcsicmp(u"\u0141", u"\u0142"), -1);
  EXPECT_EQ(_wcsicmp(u"\uFFFF", u"a"), 0xFFFF - 'a');
  EXPECT_EQ(_wcsicmp(u"a", u"\uFFFF"), 'a' - 0xFFFF);
  EXPECT_EQ(_wcsicmp(u"C:\\WINDOWS\\System32", u"c:\\windows\\SYSTEM32"), 0);
  EXPECT_EQ(_wcsnicmp(u"\\??\\C:", u"\\??\\c:\\x", 6), 0);
  EXPECT_EQ(_wcsnicmp(u"a", u"b", 0), 0);
}

// Host wide routines (wchar_t) serve as the oracle for the UTF-16 forms.
TEST(Crt, WideSearchAndCopyAgreeWithHost) {
  std::mt19937 rng(77);
  const char16_t alphabet[] = u"ab\\\u00E9\uFFFE";
  auto randomText = [&](size_t maxLen) {
    std::u16string s;
    for (size_t n = rng() % (maxLen + 1); n > 0; --n) s += alphabet[rng() % 5];
    return s;
  };
  for (int i = 0; i < 20000; ++i) {
    std::u16string s = randomText(8), needle = randomText(3);
    std::wstring hs = ToWide(s), hn = ToWide(needle);
    SCOPED_TRACE(i);
    ASSERT_EQ(wcslen(s.c_str()), std::wcslen(hs.c_str()));

    const char16_t* found = wcsstr(s.c_str(), needle.c_str());
    if (needle.empty()) {
      // The standard's answer (Wine's C library answers null for an empty
      // needle in an empty text, so it is no oracle here).
      ASSERT_EQ(found, s.c_str());
    } else {
      const wchar_t* hostFound = std::wcsstr(hs.c_str(), hn.c_str());
      ASSERT_EQ(found == nullptr, hostFound == nullptr);
      if (found) {
        ASSERT_EQ(found - s.c_str(), hostFound - hs.c_str());
      }
    }

    char16_t c = (i % 7 == 0) ? u'\0' : alphabet[rng() % 5];
    const char16_t* last = wcsrchr(s.c_str(), c);
    const wchar_t* hostLast = std::wcsrchr(hs.c_str(), static_cast<wchar_t>(c));
    ASSERT_EQ(last == nullptr, hostLast == nullptr);
    if (last) {
      ASSERT_EQ(last - s.c_str(), hostLast - hs.c_str());
    }

    // Copy into a guarded buffer: n characters exactly, nothing after them.
    size_t n = rng() % 12;
    char16_t buf[16];
    wchar_t hostBuf[16];
    std::fill(std::begin(buf), std::end(buf), u'#');
    std::fill(std::begin(hostBuf), std::end(hostBuf), L'#');
    ASSERT_EQ(wcsncpy(buf, s.c_str(), n), buf);
    std::wcsncpy(hostBuf, hs.c_str(), n);
    for (size_t k = 0; k < 16; ++k) ASSERT_EQ(static_cast<wchar_t>(buf[k]), hostBuf[k]) << k;
  }
}

TEST(Crt, WideSearchEdges) {
  char16_t path[] = u"C:\\dir\\file.exe";
  EXPECT_EQ(wcsrchr(path, u'\\'), path + 6);
  EXPECT_EQ(wcsrchr(path, u'\0'), path + 15);
  EXPECT_EQ(wcsrchr(path, u'/'), nullptr);
  EXPECT_EQ(wcsstr(path, u""), path);
  EXPECT_EQ(wcsstr(path, u".exe"), path + 11);
  EXPECT_EQ(wcsstr(path, u".exe2"), nullptr);
  EXPECT_EQ(wcsstr(u"aaab", u"aab") - u"aaab", 0 + 1);
  EXPECT_EQ(wcslen(u""), 0u);
}

TEST(Crt, WidenEightBitText) {
  // Null destination: the length needed, nothing written.
  EXPECT_EQ(mbstowcs16(nullptr, "abc\xE9", 0), 4u);

  char16_t buf[8];
  std::fill(std::begin(buf), std::end(buf), u'#');
  EXPECT_EQ(mbstowcs16(buf, "a\xE9\xFF", 8), 3u);
  // Bytes above 0x7F keep their value (no sign extension); the terminator fits.
  EXPECT_EQ(buf[1], u'\u00E9');
  EXPECT_EQ(buf[2], u'\u00FF');
  EXPECT_EQ(buf[3], u'\0');
  EXPECT_EQ(buf[4], u'#');

  // A short count truncates without a terminator and writes nothing more.
  std::fill(std::begin(buf), std::end(buf), u'#');
  EXPECT_EQ(mbstowcs16(buf, "abcdef", 3), 3u);
  EXPECT_EQ(std::u16string(buf, 4), u"abc#");
  EXPECT_EQ(mbstowcs16(buf, "abc", 0), 0u);
  EXPECT_EQ(buf[0], u'a');
}

struct Remover;
using CheckSystemFn = int32_t (*)(Remover*);
using OnStepFn = bool (*)(Remover*);
using OpcodeFn = uint32_t (*)(void*, uint8_t, uint64_t);
using SpecialFn = int32_t (*)(Remover*, char**, int);

TEST(Crt, StubsFitAnyCallbackSlot) {
  CheckSystemFn check = ReturnSuccess;
  SpecialFn special = ReturnSuccess;
  OpcodeFn opcode = ReturnZero;
  OnStepFn goOn = ReturnOne;
  OnStepFn stop = ReturnZero;
  CheckSystemFn reserved = PureVirtualStub;
  EXPECT_EQ(check(nullptr), 0);
  EXPECT_EQ(special(nullptr, nullptr, 3), 0);
  EXPECT_EQ(opcode(nullptr, 0x1F, ~0ull), 0u);
  EXPECT_TRUE(goOn(nullptr));
  EXPECT_FALSE(stop(nullptr));
  EXPECT_EQ(reserved(nullptr), 0);
  EXPECT_EQ(ReturnOne(1, "x", 2.0), 1);
}

}  // namespace
