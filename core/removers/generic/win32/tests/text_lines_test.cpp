#include "win32/text_lines.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Every line of `text` as ReadTextLine gives it, then its answer at the end.
std::vector<std::string> Lines(const std::string& text) {
  std::FILE* f = std::tmpfile();
  std::fwrite(text.data(), 1, text.size(), f);
  std::rewind(f);
  std::vector<std::string> lines;
  char buffer[TEXT_LINE_BUFFER];
  for (int guard = 0; guard < 100; ++guard) {
    std::memset(buffer, 'z', sizeof buffer);
    const int n = ReadTextLine(f, buffer);
    if (n < 0) {
      lines.push_back(buffer[0] == 0 ? "<end>" : "<end, text left>");
      break;
    }
    if (static_cast<size_t>(n) != std::strlen(buffer)) lines.push_back("<count differs>");
    lines.emplace_back(buffer);
  }
  std::fclose(f);
  return lines;
}

TEST(ReadTextLine, LinesAsTheBatchFileHoldsThem) {
  struct Case {
    const char* Name;
    std::string Text;
    std::vector<std::string> Lines;
  };
  const std::string long300(300, 'a');
  const Case cases[] = {
      {"empty file", "", {"<end>"}},
      {"two lines", "PATH C:\\DOS\nC:\\zq.exe\n", {"PATH C:\\DOS", "C:\\zq.exe", "<end>"}},
      {"last line without line feed", "one\ntwo", {"one", "two", "<end>"}},
      {"empty line", "\n\nx\n", {"", "", "x", "<end>"}},
      {"CR before the line feed is a blank", "echo\r\n", {"echo ", "<end>"}},
      {"control characters blank, tab kept", std::string("a\x01" "b\tc\x1f\n"), {"a b\tc ", "<end>"}},
      {"bytes above 127 kept", "caf\xE9\n", {"caf\xE9", "<end>"}},
      {"long line cut at 255", long300 + "\nnext\n", {std::string(255, 'a'), "next", "<end>"}},
      {"long last line", long300, {std::string(255, 'a'), "<end>"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Lines(c.Text), c.Lines) << c.Name;
}

}  // namespace
