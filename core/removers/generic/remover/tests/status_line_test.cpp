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

// A pipe or a file: what fits keeps the screen's columns, what does not
// comes out whole, the word after one blank.
TEST(StatusLine, WholeLinesForOutputThatIsNoScreen) {
  const std::u16string path10 = u"C:\\abc.exe";
  const std::u16string path61(61, u'p');
  const std::u16string path200 = u"C:\\" + std::u16string(190, u'd') + u"\\name.exe";
  struct Case {
    const char* Name;
    std::u16string Text, Word;
    bool HasWord;
    std::u16string Expected;
  } const cases[] = {
      {"short", path10, u"Cleaned", true, path10 + std::u16string(69 - 10 - 7, u' ') + u"Cleaned\n"},
      {"exactly 69 columns", path61, u"Cleaned", true, path61 + u" Cleaned\n"},
      {"one column more", path61 + u"q", u"Cleaned", true, path61 + u"q Cleaned\n"},
      {"200 characters", path200, u"OK", true, path200 + u" OK\n"},
      {"a note", u"C:\\users\\somebody\\Downloads (a link, not followed)" + std::u16string(30, u'x'),
       u"Can't open", true,
       u"C:\\users\\somebody\\Downloads (a link, not followed)" + std::u16string(30, u'x') + u" Can't open\n"},
      {"no word, long", std::u16string(80, u't'), u"", false, std::u16string(80, u't') + u"\n"},
      {"no word, short, padded text", u"Work complete   ", u"", false, u"Work complete\n"},
      {"a long word alone", u"", std::u16string(80, u'w'), true, std::u16string(80, u'w') + u"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(BuildWholeStatusLine(c.Text, c.Word, c.HasWord), c.Expected);
  }
}

}  // namespace
