#include "remover/status_line.h"

#include <gtest/gtest.h>

namespace {

TEST(StatusLine, Layouts) {
  std::u16string path10 = u"C:\\abc.exe";
  std::u16string path80(80, u'p');
  struct Case {
    std::u16string text, word;
    bool hasWord, final;
    std::u16string expected;
  } const cases[] = {
      {path10, u"Cleaned", true, true,
       path10 + std::u16string(69 - 10 - 7, u' ') + u"Cleaned\n"},
      {path80, u"Infected", true, true, std::u16string(60, u'p') + u" Infected\n"},
      {path10, u"", false, false, path10 + std::u16string(59, u' ') + u"\r"},
      {path80, u"", false, false, std::u16string(69, u'p') + u"\r"},
      {u"100% done %s", u"OK", true, false, u"100% done %s" + std::u16string(69 - 12 - 2, u' ') + u"OK\r"},
      {u"", std::u16string(80, u'w'), true, true, std::u16string(69, u'w') + u"\n"},
  };
  for (const Case& c : cases) {
    std::u16string line = BuildStatusLine(c.text, c.word, c.hasWord, c.final);
    EXPECT_EQ(line.size(), 70u);
    EXPECT_EQ(line, c.expected);
  }
}

}  // namespace
