#include "remover/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::u16string> Split(std::u16string line, std::u16string program = u"\\??\\C:\\prog.nt") {
  char16_t* argv[NATIVE_ARG_SLOTS];
  argv[0] = program.data();
  int n = SplitNativeCommandLine(line.data(), argv);
  std::vector<std::u16string> out;
  for (int i = 0; i < n; ++i) out.emplace_back(argv[i]);
  EXPECT_EQ(argv[n], nullptr) << "the slot after the last argument is null";
  return out;
}

TEST(CommandLine, SplitTable) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;  // after argv[0]
  } const cases[] = {
      {u"prog.nt  C:\\  \"D:\\My Files\"  ", {u"C:\\", u"D:\\My Files"}},
      {u"prog.nt \\??\\C:\\x", {u"C:\\x"}},
      {u"prog.nt \"\\??\\C:\\a b\"", {u"C:\\a b"}},
      {u"\"C:\\my prog.nt\" -noheal", {u"-noheal"}},
      {u"prog.nt a\tb c", {u"a\tb", u"c"}},
      {u"prog.nt \"unterminated arg", {u"unterminated arg"}},
      {u"   prog.nt", {}},
      {u"", {}},
      {u"prog.nt \\??\\\\??\\C:\\x", {u"C:\\x"}},  // two prefixes: both go
      {u"prog.nt \"\"", {u""}},
  };
  for (const Case& c : cases) {
    auto got = Split(c.line);
    ASSERT_EQ(got.size(), c.args.size() + 1) << std::string(c.line.begin(), c.line.end());
    EXPECT_EQ(got[0], u"C:\\prog.nt") << "argv[0] loses one leading prefix";
    for (size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(got[i + 1], c.args[i]);
  }
}

TEST(CommandLine, AtMost31Arguments) {
  std::u16string line = u"prog.nt";
  for (int i = 0; i < 40; ++i) line += u" a" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26));
  auto got = Split(line);
  ASSERT_EQ(got.size(), 32u);
  EXPECT_EQ(got[31], u"aE");  // the 31st argument (index 30 -> 'A' + 30 % 26)
}

TEST(CommandLine, ArgumentsPastTheLastSlotAreReported) {
  for (int count : {30, 31, 32, 40}) {
    for (const char16_t* tail : {u"", u"  \t "}) {
      std::u16string line = u"prog.nt";
      for (int i = 0; i < count; ++i) line += u" x";
      line += tail;
      char16_t* argv[NATIVE_ARG_SLOTS] = {};
      bool overflow = !(count > 31);
      SplitNativeCommandLine(line.data(), argv, &overflow);
      EXPECT_EQ(overflow, count > 31) << count;
    }
  }
}

}  // namespace
