// The C run time's streams (fopen, fread, fwrite, fgets, fputs, fprintf,
// fseek, ftell, _filbuf, _flsbuf) and low-level files (_open, _read,
// _write, _lseek, _close, _unlink) through msvcrt's stubs in both
// bitnesses, checked on the bytes the machine's files hold afterwards and on
// the FILE record the guest's character macros read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "api/handlers/handlers_crt_stdio.h"
#include "api/tests/api_call_fixture.h"
#include "api/tests/text_arena.h"
#include "api/tests/vfs_content.h"
#include "machine/files/content_store.h"

namespace {


constexpr std::int32_t kEof = -1;

struct TStdio {
  explicit TStdio(bool is64) : F(is64), T(F, 0x40000) {}

  void Make(const char* path, const std::string& data) {
    ASSERT_EQ(EmuCreateVfsFileCopy(F.Machine(), path, data.data(), std::uint32_t(data.size()), 0), 0);
  }
  std::string Content(const char* path) {
    return VfsFileContent(F.Machine(), path).value_or("<none>");
  }
  // A call run to its return; a stop for a machine event (a written file
  // closed) is taken and the call resumed, as the machine's run loop does.
  std::uint64_t Call(const char* name, const std::vector<std::uint64_t>& args) {
    TApiCallResult r = F.Call(std::string("msvcrt!") + name, args);
    for (int i = 0; i < 4 && !r.Returned && r.Stop == CPU_STEP_STOP; ++i) {
      for (const TEmuMachineEvent& e : F.Events()) Events.push_back(e.Kind);
      r = F.Resume(r);
    }
    EXPECT_TRUE(r.Returned) << name << " stopped with " << int(r.Stop);
    return F.Is64 ? r.Rax : std::uint32_t(r.Rax);
  }
  std::uint64_t Open(const std::string& path, const std::string& mode) {
    return Call("fopen", {T.Narrow(path), T.Narrow(mode)});
  }
  // The FILE record's open-mode word (the _flag the macros test).
  std::uint32_t Flags(std::uint64_t stream) {
    return std::uint32_t(F.PeekLe(stream + (F.Is64 ? 24 : 12), 4));
  }

  TApiCallFixture F;
  TTextArena T;
  std::vector<std::uint32_t> Events;
};

TEST(CrtStdioHandlers, WrittenStreamHoldsWhatEachCallWrote) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TStdio s(is64);
    const std::uint64_t file = s.Open("C:\\out.txt", "wb");
    ASSERT_NE(file, 0u);
    EXPECT_EQ(s.Call("fwrite", {s.T.Narrow("abcdef"), 2, 3, file}), 3u);
    EXPECT_EQ(IntResult(s.Call("fputs", {s.T.Narrow("|puts|"), file})), 6);
    EXPECT_EQ(IntResult(s.Call("fputc", {'Z', file})), 'Z');
    EXPECT_EQ(IntResult(s.Call("_flsbuf", {'\n', file})), '\n');
    EXPECT_EQ(IntResult(s.Call("fprintf", {file, s.T.Narrow("%d-%s;"), 77, s.T.Narrow("seven")})), 9);
    EXPECT_EQ(IntResult(s.Call("fputws", {s.T.Wide(u"wide"), file})), 4);
    EXPECT_EQ(IntResult(s.Call("ftell", {file})), 6 + 6 + 2 + 9 + 4);
    EXPECT_EQ(IntResult(s.Call("fclose", {file})), 0);
    EXPECT_EQ(s.Content("C:\\out.txt"), "abcdef|puts|Z\n77-seven;wide");
    // The written file reaches the scanner as any other written file does.
    EXPECT_NE(std::find(s.Events.begin(), s.Events.end(), EMU_EV_FILE_WRITTEN), s.Events.end());
  }
}

// fprintf formats texts longer than any first guess whole.
TEST(CrtStdioHandlers, FprintfWritesLongTextsWhole) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TStdio s(is64);
    const std::string longText(10000, 'q');
    const std::uint64_t file = s.Open("C:\\long.txt", "w");
    ASSERT_NE(file, 0u);
    EXPECT_EQ(IntResult(s.Call("fprintf", {file, s.T.Narrow("<%s>"), s.T.Narrow(longText)})), 10002);
    s.Call("fclose", {file});
    EXPECT_EQ(s.Content("C:\\long.txt"), "<" + longText + ">");
  }
}

// Reading: fread counts whole items and marks the end, fgets stops after a
// line end, _filbuf answers bytes and then EOF (so getc loops end), fseek
// clears the end mark.
TEST(CrtStdioHandlers, ReadStreamEndsWithEofAndMarksTheRecord) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TStdio s(is64);
    s.Make("C:\\in.txt", "line one\nline two\nxyz");
    const std::uint64_t file = s.Open("C:\\in.txt", "r");
    ASSERT_NE(file, 0u);
    EXPECT_EQ(s.Flags(file) & API_STREAM_READ, API_STREAM_READ);

    std::uint64_t buffer = s.T.Buffer(64, 0xEE);
    EXPECT_EQ(s.Call("fgets", {buffer, 64, file}), buffer);
    EXPECT_EQ(s.T.ReadString(false, buffer), "line one\n");
    buffer = s.T.Buffer(64, 0xEE);
    EXPECT_EQ(s.Call("fgets", {buffer, 5, file}), buffer);
    EXPECT_EQ(s.T.ReadString(false, buffer), "line");
    EXPECT_EQ(IntResult(s.Call("ftell", {file})), 13);

    buffer = s.T.Buffer(64, 0xEE);
    EXPECT_EQ(s.Call("fread", {buffer, 4, 10, file}), 2u) << "8 bytes left: two whole items";
    EXPECT_EQ(s.T.ReadNarrow(buffer, 8), " two\nxyz");
    EXPECT_EQ(s.Flags(file) & API_STREAM_EOF, API_STREAM_EOF);
    EXPECT_EQ(IntResult(s.Call("_filbuf", {file})), kEof);
    EXPECT_EQ(s.Call("fgets", {buffer, 64, file}), 0u);

    EXPECT_EQ(IntResult(s.Call("fseek", {file, std::uint32_t(-3), 2})), 0);
    EXPECT_EQ(s.Flags(file) & API_STREAM_EOF, 0u);
    std::string rest;
    for (int i = 0; i < 10; ++i) {
      const std::int32_t c = IntResult(s.Call("_filbuf", {file}));
      if (c == kEof) break;
      rest.push_back(char(c));
    }
    EXPECT_EQ(rest, "xyz");
    EXPECT_EQ(s.Flags(file) & API_STREAM_EOF, API_STREAM_EOF);
    EXPECT_EQ(IntResult(s.Call("fseek", {file, 0, 0})), 0);
    EXPECT_EQ(IntResult(s.Call("_filbuf", {file})), 'l');
    s.Call("fclose", {file});
  }
}

TEST(CrtStdioHandlers, OpenModes) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TStdio s(is64);
    EXPECT_EQ(s.Open("C:\\missing.txt", "r"), 0u);
    EXPECT_EQ(s.Open("C:\\bad.txt", "q"), 0u);
    EXPECT_EQ(s.Content("C:\\bad.txt"), "<none>");

    s.Make("C:\\log.txt", "old;");
    std::uint64_t file = s.Open("C:\\log.txt", "a");
    ASSERT_NE(file, 0u);
    s.Call("fputs", {s.T.Narrow("new;"), file});
    // An append stream writes at the end wherever it was moved to.
    s.Call("fseek", {file, 0, 0});
    s.Call("fputs", {s.T.Narrow("end"), file});
    s.Call("fclose", {file});
    EXPECT_EQ(s.Content("C:\\log.txt"), "old;new;end");

    file = s.Open("C:\\log.txt", "r+b");
    ASSERT_NE(file, 0u);
    EXPECT_EQ(s.Flags(file), API_STREAM_READ_WRITE);
    s.Call("fputs", {s.T.Narrow("OLD"), file});
    s.Call("fclose", {file});
    EXPECT_EQ(s.Content("C:\\log.txt"), "OLD;new;end");

    file = s.Open("C:\\log.txt", "w");
    ASSERT_NE(file, 0u);
    s.Call("fclose", {file});
    EXPECT_EQ(s.Content("C:\\log.txt"), "");
  }
}

// The wide forms take UTF-16 paths, modes and formats. fputwc writes the
// character's low byte; fwprintf writes its formatted text as UTF-16 and
// answers the characters.
TEST(CrtStdioHandlers, WideFormsNameFilesAndWriteBytes) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TStdio s(is64);
    const std::uint64_t file = s.Call("_wfopen", {s.T.Wide(u"C:\\wide.txt"), s.T.Wide(u"w")});
    ASSERT_NE(file, 0u);
    EXPECT_EQ(IntResult(s.Call("fputwc", {u'A', file})), 'A');
    EXPECT_EQ(IntResult(s.Call("fwprintf", {file, s.T.Wide(u"%d:%s"), 12, s.T.Wide(u"ab")})), 5);
    s.Call("fclose", {file});
    EXPECT_EQ(s.Content("C:\\wide.txt"), std::string("A1\0" "2\0:\0a\0b\0", 11));

    const std::int32_t fd = IntResult(s.Call("_wopen", {s.T.Wide(u"C:\\wide.txt"), 0, 0}));
    ASSERT_NE(fd, -1);
    const std::uint64_t buffer = s.T.Buffer(16, 0xEE);
    EXPECT_EQ(IntResult(s.Call("_read", {std::uint32_t(fd), buffer, 16})), 11);
    s.Call("_close", {std::uint32_t(fd)});
    EXPECT_EQ(IntResult(s.Call("_wunlink", {s.T.Wide(u"C:\\wide.txt")})), 0);
    EXPECT_EQ(s.Content("C:\\wide.txt"), "<none>");
  }
}

// _open's flags: _O_APPEND writes at the end after any seek, _O_CREAT |
// _O_EXCL refuses an existing file, a read-only descriptor refuses writes.
TEST(CrtStdioHandlers, LowLevelFilesHonourTheirFlags) {
  constexpr std::uint32_t kWriteOnly = 1, kReadWrite = 2;
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TStdio s(is64);
    s.Make("C:\\data.bin", "0123456789");
    const std::uint64_t path = s.T.Narrow("C:\\data.bin");

    std::int32_t fd = IntResult(s.Call("_open", {path, kWriteOnly | API_O_APPEND, 0}));
    ASSERT_NE(fd, -1);
    EXPECT_EQ(IntResult(s.Call("_lseek", {std::uint32_t(fd), 0, 0})), 0);
    EXPECT_EQ(IntResult(s.Call("_write", {std::uint32_t(fd), s.T.Narrow("AB"), 2})), 2);
    EXPECT_EQ(IntResult(s.Call("_close", {std::uint32_t(fd)})), 0);
    EXPECT_EQ(s.Content("C:\\data.bin"), "0123456789AB");
    EXPECT_EQ(IntResult(s.Call("_close", {std::uint32_t(fd)})), -1) << "closed twice";

    EXPECT_EQ(IntResult(s.Call("_open", {path, kReadWrite | API_O_CREAT | API_O_EXCL, API_S_IWRITE})), -1);
    EXPECT_EQ(IntResult(s.Call("_open", {s.T.Narrow("C:\\none.bin"), 0, 0})), -1);

    fd = IntResult(s.Call("_open", {path, 0, 0}));
    ASSERT_NE(fd, -1);
    EXPECT_EQ(IntResult(s.Call("_lseek", {std::uint32_t(fd), std::uint32_t(-4), 2})), 8);
    const std::uint64_t buffer = s.T.Buffer(16, 0xEE);
    EXPECT_EQ(IntResult(s.Call("_read", {std::uint32_t(fd), buffer, 16})), 4);
    EXPECT_EQ(s.T.ReadNarrow(buffer, 4), "89AB");
    EXPECT_EQ(IntResult(s.Call("_read", {std::uint32_t(fd), buffer, 16})), 0);
    EXPECT_EQ(IntResult(s.Call("_write", {std::uint32_t(fd), buffer, 1})), -1);
    s.Call("_close", {std::uint32_t(fd)});

    const std::uint64_t fresh = s.T.Narrow("C:\\fresh.bin");
    fd = IntResult(s.Call("_open", {fresh, kReadWrite | API_O_CREAT | API_O_TRUNC, API_S_IWRITE}));
    ASSERT_NE(fd, -1);
    EXPECT_EQ(IntResult(s.Call("_write", {std::uint32_t(fd), s.T.Narrow("xyz"), 3})), 3);
    s.Call("_close", {std::uint32_t(fd)});
    EXPECT_EQ(s.Content("C:\\fresh.bin"), "xyz");
    EXPECT_EQ(IntResult(s.Call("_unlink", {fresh})), 0);
    EXPECT_EQ(s.Content("C:\\fresh.bin"), "<none>");
    EXPECT_EQ(IntResult(s.Call("_unlink", {fresh})), -1);
  }
}

}  // namespace
