// The upper-casing of named-object lookups against the C library's
// towupper in a UTF-8 locale (Unicode's simple upper-case mappings), for
// every UTF-16 code unit.
#include <gtest/gtest.h>

#include <clocale>
#include <cwctype>

#include "machine/objects/unicode_upcase.h"

namespace {

TEST(UnicodeUpcase, EveryUnitAsTheCLibraryUpperCasesIt) {
#if defined(_WIN32)
  GTEST_SKIP() << "host row: the Linux C library's UTF-8 locale as oracle";
#else
  const char* old = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = old ? old : "C";
  if (!std::setlocale(LC_CTYPE, "C.UTF-8") && !std::setlocale(LC_CTYPE, "C.utf8"))
    GTEST_SKIP() << "no C.UTF-8 locale on this host";
  unsigned differences = 0;
  for (std::uint32_t c = 0; c <= 0xFFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      EXPECT_EQ(EmuUpcaseUnit(char16_t(c)), char16_t(c)) << "surrogates stay";
      continue;
    }
    const std::wint_t upper = std::towupper(std::wint_t(c));
    // A mapping out of the BMP cannot be a unit: none exists, but it would
    // have to stay.
    const char16_t expected = upper > 0xFFFF ? char16_t(c) : char16_t(upper);
    if (EmuUpcaseUnit(char16_t(c)) != expected && ++differences <= 10)
      ADD_FAILURE() << std::hex << "U+" << c << ": " << unsigned(EmuUpcaseUnit(char16_t(c))) << " != "
                    << unsigned(expected);
  }
  EXPECT_EQ(differences, 0u);
  std::setlocale(LC_CTYPE, saved.c_str());
#endif
}

TEST(UnicodeUpcase, KnownPairs) {
  struct TPair {
    char16_t Lower, Upper;
  } pairs[] = {
      {u'a', u'A'},          {u'z', u'Z'},          {u'A', u'A'},          {u'0', u'0'},
      {u'\u00e9', u'\u00c9'}, {u'\u00ff', u'\u0178'}, {u'\u00df', u'\u00df'}, {u'\u0131', u'I'},
      {u'\u017f', u'S'},      {u'\u01c5', u'\u01c4'}, {u'\u03c2', u'\u03a3'}, {u'\u0451', u'\u0401'},
      {u'\uff41', u'\uff21'}, {u'\u00b5', u'\u039c'}, {u'\u00f7', u'\u00f7'}, {u'\uffff', u'\uffff'},
  };
  for (const TPair& p : pairs) EXPECT_EQ(EmuUpcaseUnit(p.Lower), p.Upper) << std::hex << unsigned(p.Lower);
}

}  // namespace
