// Downloads and network information through their stubs in both
// bitnesses: wininet's fixed handles and its read that stops the run,
// urlmon's downloads that leave the harmless placeholder program in the
// machine's file system (and report a failed download as one), and the
// empty answers of iphlpapi and netapi32.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/text_arena.h"
#include "api/tests/vfs_content.h"
#include "platform/win_constants.h"
#include "machine/machine.h"
#include "machine/files/vfs.h"

namespace {


// Both codes are Win32 errors in HRESULT form: 0x8007 in the high word and the error number in the
// low word, so 0x8007000E carries 14 and 0x80070003 carries 3.
constexpr std::uint32_t kOutOfMemory = 0x8007000Eu;
constexpr std::uint32_t kHresultPathNotFound = 0x80070003u;

// One emulated machine with its text arena and a running list of the event kinds its calls raised.
// A test makes a new one for each bitness, so neither files nor events carry over between modes.
struct TNet {
  explicit TNet(bool is64) : F(is64), T(F) {}
  // The event kinds are gathered after each call and never cleared here, so Saw answers for all
  // calls made so far on this object, not just the last one.
  TApiCallResult Call(const std::string& name, const std::vector<std::uint64_t>& args) {
    TApiCallResult r = F.Call(name, args);
    for (const TEmuMachineEvent& e : F.Events()) Events.push_back(e.Kind);
    return r;
  }
  // For calls that must come back to the guest. It keeps the low 32 bits of Rax, enough for the
  // handles, BOOLs and HRESULTs compared here; a test that needs LastError, or expects the run to
  // stop, uses Call instead.
  std::uint32_t Answer(const std::string& name, const std::vector<std::uint64_t>& args) {
    const TApiCallResult r = Call(name, args);
    EXPECT_TRUE(r.Returned) << name;
    return std::uint32_t(r.Rax);
  }
  // The result of the resolve is ignored: the node stays null unless the lookup fills it in, so
  // check that the file exists before following the pointer.
  TEmuVfsNode* Node(const char* path) {
    TEmuVfsDirectory* d = nullptr;
    TEmuVfsNode* n = nullptr;
    EmuResolveVfsPath(F.Machine(), path, &d, &n, nullptr);
    return n;
  }
  // A missing file gives an empty vector, just as an empty file does, so compare the size before
  // indexing into it.
  std::vector<std::uint8_t> Content(const char* path) {
    const std::string bytes = VfsFileContent(F.Machine(), path).value_or("");
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }
  bool Saw(std::uint8_t kind) const { return std::find(Events.begin(), Events.end(), kind) != Events.end(); }

  // The order matters: members are built in the order they are declared, and T is constructed from
  // F.
  TApiCallFixture F;
  TTextArena T;
  std::vector<std::uint8_t> Events;
};

TEST(DownloadHandlers, WininetHandlesAndAnswers) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TNet n(is64);
    EXPECT_EQ(n.Answer("wininet!InternetOpenA", {n.T.Narrow("agent"), 0, 0, 0, 0}), 584u);
    EXPECT_EQ(n.Answer("wininet!InternetOpenW", {n.T.Wide(u"agent"), 0, 0, 0, 0}), 584u);
    EXPECT_EQ(n.Answer("wininet!InternetConnectA", {584, n.T.Narrow("host"), 80, 0, 0, 3, 0, 0}), 588u);
    struct TUrl {
      const char* Url;
      std::uint32_t Handle;
    };
    // The handle depends on whether the whole URL ends in ".exe", in either case: "setup.EXE"
    // gives 596, while "x.exe?id=1" gives 592 because the query comes last, and "x.ex" is one
    // letter short.
    const TUrl kUrls[] = {
        {"http://example.test/a/setup.EXE", 596}, {"http://example.test/x.exe", 596},
        {"http://example.test/x.exe?id=1", 592},  {"http://example.test/page.html", 592},
        {"http://example.test/", 592},            {"x.ex", 592},
    };
    for (const TUrl& u : kUrls) {
      EXPECT_EQ(n.Answer("wininet!InternetOpenUrlA", {584, n.T.Narrow(u.Url), 0, 0, 0, 0}), u.Handle) << u.Url;
      EXPECT_EQ(n.Answer("wininet!InternetOpenUrlW", {584, n.T.Text(true, u.Url), 0, 0, 0, 0}), u.Handle)
          << u.Url;
    }
    // The 0xEE filling makes an untouched byte visible, so the 3 read back must have been written
    // by the call. The second call passes a null pointer and must still answer 1.
    const std::uint64_t flags = n.T.Buffer(4, 0xEE);
    EXPECT_EQ(n.Answer("wininet!InternetGetConnectedState", {flags, 0}), 1u);
    EXPECT_EQ(n.F.PeekLe(flags, 4), 3u);
    EXPECT_EQ(n.Answer("wininet!InternetGetConnectedState", {0, 0}), 1u);
    const TApiCallResult cache = n.Call("wininet!GetUrlCacheEntryInfoA", {n.T.Narrow("http://x/"), 0, 0});
    EXPECT_EQ(std::uint32_t(cache.Rax), 0u);
    EXPECT_EQ(cache.LastError, API_ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(n.Answer("wininet!InternetCloseHandle", {592}), 1u);

    const std::uint64_t block = n.T.Buffer(64, 0xEE);
    EXPECT_EQ(n.Answer("netapi32!Netbios", {block}), 0u);
    // Read as little-endian, 0xEE00EE is the bytes EE, 00, EE: offset 1 was cleared and both its
    // neighbours kept their filling.
    EXPECT_EQ(n.F.PeekLe(block, 3), 0xEE00EEu) << "only the return code at offset 1";
    const std::uint64_t adapters = n.T.Buffer(16, 0xEE);
    EXPECT_EQ(n.Answer("iphlpapi!GetAdaptersInfo", {adapters, n.T.Buffer(4, 0)}), 232u);
    EXPECT_EQ(n.F.PeekLe(adapters, 4), 0xEEEEEEEEu);
  }
}

// Reading from the Internet stops the run for input, with no byte read.
TEST(DownloadHandlers, InternetReadFileStopsTheRunForInput) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TNet n(is64);
    // The count starts at 0x77 so that the zero found later proves the handler stored it before
    // the run stopped.
    const std::uint64_t buffer = n.T.Buffer(16, 0xEE), count = n.T.Buffer(4, 0x77);
    // Made through Call, since Answer would fail on a call that does not return.
    const TApiCallResult r = n.Call("wininet!InternetReadFile", {592, buffer, 16, count});
    EXPECT_FALSE(r.Returned);
    EXPECT_TRUE(n.Saw(EMU_EV_INPUT_WAIT));
    EXPECT_EQ(n.F.PeekLe(count, 4), 0u);
    EXPECT_EQ(n.F.Peek(buffer, 16), std::vector<std::uint8_t>(16, 0xEE));
  }
}

// A download leaves the placeholder program (its byte 127 set to 1) at the
// path, reports no guest-written file, and answers the real result.
TEST(DownloadHandlers, DownloadsLeaveThePlaceholderProgram) {
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(CallMode(is64) + (wide ? " W" : " A"));
      TNet n(is64);
      const std::string suffix = wide ? "W" : "A";
      EXPECT_EQ(n.Answer("urlmon!URLDownloadToFile" + suffix,
                         {0, n.T.Text(wide, "http://example.test/x.exe"), n.T.Text(wide, "C:\\got.exe"), 0, 0}),
                0u);
      const std::vector<std::uint8_t> got = n.Content("C:\\got.exe");
      // This has to be an ASSERT: a failed download yields an empty vector, and the indexing
      // below, like the node dereference, relies on the file being there.
      ASSERT_EQ(got.size(), 2560u);
      EXPECT_EQ(got[0], 'M');
      EXPECT_EQ(got[1], 'Z');
      EXPECT_EQ(got[127], 1u);
      EXPECT_TRUE(n.Node("C:\\got.exe")->Flags & EMU_VFS_DOWNLOADED);
      EXPECT_FALSE(n.Saw(EMU_EV_FILE_WRITTEN)) << "the guest wrote no file";

      EXPECT_EQ(n.Answer("urlmon!URLDownloadToFile" + suffix,
                         {0, n.T.Text(wide, "http://example.test/x.exe"),
                          n.T.Text(wide, "C:\\no such folder\\got.exe"), 0, 0}),
                kHresultPathNotFound);

      // The cache name goes only into a buffer that holds it.
      const std::uint64_t small = n.T.Buffer(32, 0xEE);
      // The size argument counts characters, not bytes: the name needs 15 with its zero, so a size
      // of 1 is refused although the buffer has 32 bytes.
      EXPECT_EQ(n.Answer("urlmon!URLDownloadToCacheFile" + suffix,
                         {0, n.T.Text(wide, "http://example.test/y.exe"), small, 1, 0, 0}),
                kOutOfMemory);
      EXPECT_EQ(n.F.Peek(small, 32), std::vector<std::uint8_t>(32, 0xEE));
      // 600 bytes cover the 260 characters promised to the call even in the W form, which may use
      // 520 of them.
      const std::uint64_t room = n.T.Buffer(600, 0xEE);
      EXPECT_EQ(n.Answer("urlmon!URLDownloadToCacheFile" + suffix,
                         {0, n.T.Text(wide, "http://example.test/y.exe"), room, 260, 0, 0}),
                0u);
      EXPECT_EQ(n.T.ReadString(wide, room), "C:\\uhddrtd.exe");
      EXPECT_EQ(n.Content("C:\\uhddrtd.exe"), got);
    }
  }
}

}  // namespace
