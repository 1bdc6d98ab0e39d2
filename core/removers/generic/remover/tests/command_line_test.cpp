/*
 * Runs the splitter and the argument check for a native program's command line over tables of
 * lines and expected results. The splitter gets an argv array whose first slot the caller has
 * filled, writes pointers into the slots after it and returns how many are in use, the program
 * included. The argument check takes such an array and either accepts it or gives a reason, of
 * which the tests compare only a piece. Both take mutable character pointers, so the strings
 * behind them have to outlive the call.
 */
#include "remover/boot/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Both strings are taken by value because the splitter needs writable buffers. The arguments are
// copied out before these locals die. argv[0] is set before the call, so even an empty line gives
// a count of 1.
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
    // The size has to match before the loop below indexes got[i + 1], so a mismatch ends the test
    // here.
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
  // 31 arguments fill the last usable slot and 32 is the first count that doesn't fit. The blank
  // tail must not count as one more argument: 31 arguments followed by blanks still report no
  // overflow.
  for (int count : {30, 31, 32, 40}) {
    for (const char16_t* tail : {u"", u"  \t "}) {
      std::u16string line = u"prog.nt";
      for (int i = 0; i < count; ++i) line += u" x";
      line += tail;
      char16_t* argv[NATIVE_ARG_SLOTS] = {};
      // Starts as the opposite of the expected answer, so the call has to write the flag in both
      // cases to pass.
      bool overflow = !(count > 31);
      SplitNativeCommandLine(line.data(), argv, &overflow);
      EXPECT_EQ(overflow, count > 31) << count;
    }
  }
}

// A command line typed by a user: every argument must be a known option,
// an option's value, or a target the scan can take; anything else is refused
// before a file is touched.
TEST(CommandLine, CheckedArguments) {
  struct Case {
    std::vector<std::u16string> args;
    const char16_t* problem;  // a piece of the reason, null when accepted
  } const cases[] = {
      {{}, nullptr},
      {{u"C:\\", u"-noheal"}, nullptr},
      {{u"c:", u"D:\\My Files", u"/NOHEAL", u"-Silent"}, nullptr},
      {{u"<ALL>", u"<windir>", u"<AppInitDlls>"}, nullptr},
      {{u"\\SystemRoot", u"\\systemroot\\System32", u"\\??\\C:\\x"}, nullptr},
      {{u"-log", u"C:\\scan.log", u"C:\\"}, nullptr},
      {{u"/boot", u"-log", u"C:\\my.log", u"D:\\"}, nullptr},
      {{u"-bootscript", u"C:\\run.lst"}, nullptr},
      {{u"-log"}, u"-log needs the log's file name after it"},
      {{u"C:\\", u"-bootscript"}, u"-bootscript needs the script's file name"},
      {{u"-log", u"-noheal", u"C:\\"}, u"-log needs the log's file name after it"},
      {{u"-log", u"scan.log"}, u"not \"scan.log\""},
      {{u"/mnt/win/c", u"-noheal"}, u"\"/mnt/win/c\" is neither an option nor a Windows path"},
      {{u"-nohael"}, u"Unknown option \"-nohael\""},
      {{u"-"}, u"Unknown option"},
      {{u"Program Files"}, u"\"Program Files\" is not a target"},
      {{u"C:x"}, u"is not a target"},
      {{u"<everything>"}, u"is not a target"},
      {{u"\\SystemRootX"}, u"is not a target"},
      {{u"\\\\server\\share"}, u"is not a target"},
      {{u""}, u"is not a target"},
  };
  for (const Case& c : cases) {
    std::vector<std::u16string> texts = {u"C:\\prog.nt"};
    texts.insert(texts.end(), c.args.begin(), c.args.end());
    std::vector<char16_t*> argv;
    // Pointers are taken only once texts is complete, since a later insertion could move the
    // strings and leave earlier pointers dangling.
    for (std::u16string& t : texts) argv.push_back(t.data());
    std::u16string problem;
    const bool ok = CheckRunArguments(static_cast<int>(argv.size()), argv.data(), &problem);
    const std::string shown(problem.begin(), problem.end());
    EXPECT_EQ(ok, c.problem == nullptr) << shown;
    if (c.problem) {
      EXPECT_NE(problem.find(c.problem), std::u16string::npos) << shown;
    }
  }
}

}  // namespace
