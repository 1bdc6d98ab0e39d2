#include "platform/nt_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/registry_ops.h"

namespace {

using registry_ops::Counted;

// Runs `body` with standard output sent into a pipe and returns what it wrote.
template <class F>
std::string CaptureStdout(F body) {
  std::fflush(stdout);
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  int saved = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  close(fds[1]);
  body();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

// The host's iconv converts well-formed UTF-16 independently of our code.
std::string IconvUtf8(const std::u16string& s) {
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1));
  std::string in;
  for (char16_t c : s) {
    in += static_cast<char>(c & 0xFF);
    in += static_cast<char>(c >> 8);
  }
  std::string out(s.size() * 4 + 4, '\0');
  char* ip = in.data();
  char* op = out.data();
  size_t il = in.size(), ol = out.size();
  EXPECT_NE(iconv(cd, &ip, &il, &op, &ol), static_cast<size_t>(-1));
  iconv_close(cd);
  out.resize(out.size() - ol);
  return out;
}

TEST(NtConsole, WritesUtf8ToStandardOutput) {
  const std::u16string texts[] = {
      u"Scanning C:\\Windows ... \r",
      u"caf\u00E9 \u20AC 100 \u0141\u00F3d\u017A\n",
      u"\U0001F600 surrogate pair",
      u"\u07FF\u0800\uFFFD\uFFFF",
  };
  for (const std::u16string& t : texts) {
    UNICODE_STRING u = Counted(t);
    NTSTATUS status = 0;
    std::string written = CaptureStdout([&] { status = NtDisplayString(&u); });
    EXPECT_EQ(status, STATUS_SUCCESS);
    EXPECT_EQ(written, IconvUtf8(t));
  }
}

TEST(NtConsole, UnpairedSurrogatesBecomeReplacementCharacters) {
  struct Case {
    std::u16string text;
    std::string utf8;
  } cases[] = {
      {u"a\xD800" u"b", "a\xEF\xBF\xBD" "b"},
      {u"\xDC00" u"x", "\xEF\xBF\xBDx"},
      {u"x\xD83D", "x\xEF\xBF\xBD"},  // high half at the very end
      {u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    UNICODE_STRING u = Counted(c.text);
    EXPECT_EQ(CaptureStdout([&] { NtDisplayString(&u); }), c.utf8);
  }
}

TEST(NtConsole, LengthIsInBytesAndBadArgumentsAreRefused) {
  std::u16string t = u"abcdef";
  UNICODE_STRING u = Counted(t);
  u.Length = 5;  // two and a half characters: the half is not shown
  EXPECT_EQ(CaptureStdout([&] { NtDisplayString(&u); }), "ab");
  u.Length = 0;
  EXPECT_EQ(CaptureStdout([&] { EXPECT_EQ(NtDisplayString(&u), STATUS_SUCCESS); }), "");

  EXPECT_EQ(NtDisplayString(nullptr), STATUS_INVALID_PARAMETER);
  UNICODE_STRING bad{4, 4, nullptr};
  EXPECT_EQ(NtDisplayString(&bad), STATUS_INVALID_PARAMETER);
  UNICODE_STRING empty{0, 0, nullptr};
  EXPECT_EQ(NtDisplayString(&empty), STATUS_SUCCESS);
}

// C1 controls (U+0080..U+009F) come out as U+F000 plus the character, the
// form C0 controls of host names take: raw, U+0085 ends a line for some
// readers and U+009B starts a terminal sequence. Both ends of the range and
// the character after it show where it stops; a sink sees what the screen
// would.
TEST(NtConsole, C1ControlsAreShownEscaped) {
  const std::u16string text = u"a\u0085b\u009B[2Jc\u0080\u009F\u00A0\u007F";
  const std::u16string shown = u"a\uF085b\uF09B[2Jc\uF080\uF09F\u00A0\u007F";
  UNICODE_STRING u = Counted(text);
  EXPECT_EQ(CaptureStdout([&] { EXPECT_EQ(NtDisplayString(&u), STATUS_SUCCESS); }), IconvUtf8(shown));
  std::u16string seen;
  PlatformSetDisplaySink([&](std::u16string_view v) { seen += v; });
  NtDisplayString(&u);
  PlatformSetDisplaySink(nullptr);
  EXPECT_EQ(seen, shown);
}

TEST(NtConsole, SinkTakesTheTextUntilReset) {
  std::u16string seen;
  PlatformSetDisplaySink([&](std::u16string_view v) { seen += v; });
  std::u16string t = u"line one\r\u00E9";
  UNICODE_STRING u = Counted(t);
  std::string written = CaptureStdout([&] { EXPECT_EQ(NtDisplayString(&u), STATUS_SUCCESS); });
  PlatformSetDisplaySink(nullptr);
  EXPECT_EQ(written, "");
  EXPECT_EQ(seen, t);

  seen.clear();
  written = CaptureStdout([&] { NtDisplayString(&u); });
  EXPECT_EQ(seen, u"");
  EXPECT_EQ(written, IconvUtf8(t));
}

TEST(NtConsole, FailedOutputIsReported) {
  std::u16string t = u"x";
  UNICODE_STRING u = Counted(t);
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int rd = open("/dev/null", O_RDONLY);  // writing to a read-only descriptor fails
  dup2(rd, STDOUT_FILENO);
  NTSTATUS status = NtDisplayString(&u);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(rd);
  EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
}

}  // namespace
