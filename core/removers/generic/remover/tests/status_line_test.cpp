#include "remover/boot/status_line.h"

#include <gtest/gtest.h>

namespace {

// A line's text and word, and what it must come out as.
struct TLineCase {
  const char* Name;
  std::u16string Text, Word;
  bool HasWord;
  std::u16string Expected;
};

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
      {path80, u"Infected", true, true, u"..." + std::u16string(57, u'p') + u" Infected\n"},
      {path10, u"", false, false, path10 + std::u16string(59, u' ') + u"\r"},
      {path80, u"", false, false, u"..." + std::u16string(66, u'p') + u"\r"},
      {u"100% done %s", u"OK", true, false, u"100% done %s" + std::u16string(69 - 12 - 2, u' ') + u"OK\r"},
      {u"", std::u16string(80, u'w'), true, true, std::u16string(69, u'w') + u"\n"},
  };
  for (const Case& c : cases) {
    std::u16string line = BuildStatusLine(c.text, c.word, c.hasWord, c.final);
    EXPECT_EQ(line.size(), 70u);
    EXPECT_EQ(line, c.expected);
  }
}

// A path too long for the screen's line keeps its start and its file's
// name (and the note after it), cut in the middle; a name that is itself
// too long keeps its end.
TEST(StatusLine, LongPathsKeepTheirFileName) {
  const std::u16string deep = u"C:\\" + std::u16string(90, u'd') + u"\\Plugins";
  const TLineCase cases[] = {
      {"a file", deep + u"\\tool.exe", u"Cleaned", true,
       u"C:\\" + std::u16string(46, u'd') + u"...\\tool.exe Cleaned\n"},
      {"a file with a note", deep + u"\\Downloads (a link, not followed)", u"Can't open", true,
       u"C:\\" + std::u16string(19, u'd') + u"...\\Downloads (a link, not followed) Can't open\n"},
      {"a folder being walked", deep + u"\\", u"", false,
       u"C:\\" + std::u16string(54, u'd') + u"...\\Plugins\\\r"},
      {"a name longer than the line", u"C:\\" + std::u16string(100, u'n') + u".exe", u"OK", true,
       u"..." + std::u16string(59, u'n') + u".exe OK\n"},
      {"just fits", std::u16string(61, u'f'), u"Cleaned", true, std::u16string(61, u'f') + u" Cleaned\n"},
  };
  for (const TLineCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::u16string line = BuildStatusLine(c.Text, c.Word, c.HasWord, c.Expected.back() == u'\n');
    EXPECT_EQ(line.size(), 70u);
    EXPECT_EQ(line, c.Expected);
  }
}

// A pipe or a file: what fits keeps the screen's columns, what does not
// comes out whole, the word after one blank.
TEST(StatusLine, WholeLinesForOutputThatIsNoScreen) {
  const std::u16string path10 = u"C:\\abc.exe";
  const std::u16string path61(61, u'p');
  const std::u16string path200 = u"C:\\" + std::u16string(190, u'd') + u"\\name.exe";
  const TLineCase cases[] = {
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
  for (const TLineCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(BuildWholeStatusLine(c.Text, c.Word, c.HasWord), c.Expected);
  }
}

}  // namespace
