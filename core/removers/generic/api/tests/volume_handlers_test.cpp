// The volume, free-space, drive-type and drive-list handlers called through
// their real stubs, A and W forms, in 32-bit and 64-bit guests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/tests/path_fixture.h"
#include "platform/win_constants.h"
#include "machine/machine.h"
#include "machine/processes/process.h"

namespace {

// Bytes per character, indexed by the `wide` flag: 1 for the A form, 2 for the W form. It turns
// the character counts the calls take into byte offsets in guest memory.
constexpr std::uint32_t kUnit[2] = {1, 2};

TEST(VolumeHandlers, VolumeInformationIsTheSameForEveryRoot) {
  ForEachForm([](bool is64, bool wide) {
    TPathFixture f(is64);
    for (const char* root : {"C:\\", "Q:\\", "\\\\server\\share\\"}) {
      SCOPED_TRACE(root);
      // The buffers are taken anew for each root, so an answer left by the root before cannot
      // satisfy the checks.
      const std::uint64_t name = f.Buffer(64), serial = f.Buffer(4), component = f.Buffer(4),
                          flags = f.Buffer(4), fs = f.Buffer(64);
      // Both sizes count characters and fit exactly: "System" needs 6 + 1 = 7, "NTFS" needs 4 + 1
      // = 5. In the W form that is 14 and 10 bytes, so a handler that took the sizes as bytes
      // would fail here.
      const TApiCallResult r = f.CallForm("kernel32!GetVolumeInformation", wide,
                                          {f.Text(root, wide), name, 7, serial, component, flags, fs, 5});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 1u);
      // Success must leave the last error as it was before the call, not reset it to zero.
      EXPECT_EQ(r.LastError, TApiCallFixture::kErrorBefore);
      EXPECT_EQ(f.ReadText(name, wide), "System");
      EXPECT_EQ(f.PeekLe(serial, 4), 0x8477B570u);
      EXPECT_EQ(f.PeekLe(component, 4), 255u);
      EXPECT_EQ(f.PeekLe(flags, 4), 0x700FFu);
      EXPECT_EQ(f.ReadText(fs, wide), "NTFS");
      EXPECT_TRUE(f.Untouched(fs + kUnit[wide] * 5, 8)) << "NTFS and its terminator only";
      EXPECT_TRUE(f.Untouched(name + kUnit[wide] * 7, 8));
    }
    // Every out-parameter may be left out.
    TApiCallResult r = f.CallForm("kernel32!GetVolumeInformation", wide, {0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.Rax, 1u);
    // Short buffers, in the order the answers are written: what came before
    // the failure stays written.
    std::uint64_t name = f.Buffer(64), serial = f.Buffer(4), fs = f.Buffer(64);
    // A name size of 6 is one short of "System" and its terminator. The file system buffer is
    // large enough, so the name alone causes the failure, and the serial number, which is written
    // later, must stay untouched.
    r = f.CallForm("kernel32!GetVolumeInformation", wide, {0, name, 6, serial, 0, 0, fs, 5});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_MORE_DATA);
    EXPECT_TRUE(f.Untouched(name, 64));
    EXPECT_TRUE(f.Untouched(serial, 4));
    // Without a name buffer the call gets past the name and writes the serial number, then fails
    // on the file system name: 4 characters leave no room for the terminator of "NTFS". This
    // failure has its own error code, unlike the short name buffer.
    r = f.CallForm("kernel32!GetVolumeInformation", wide, {0, 0, 0, serial, 0, 0, fs, 4});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_BAD_LENGTH);
    EXPECT_EQ(f.PeekLe(serial, 4), 0x8477B570u);
    EXPECT_TRUE(f.Untouched(fs, 64));
    // An out-parameter the guest cannot write is the guest's fault.
    EXPECT_EQ(f.CallForm("kernel32!GetVolumeInformation", wide, {0, 0, 0, 0x10, 0, 0, 0, 0}).Stop,
              CPU_FAULT_PF);
  });
}

TEST(VolumeHandlers, FreeSpaceIsTheQuotaLessTheBytesUsed) {
  ForEachForm([](bool is64, bool wide) {
    TPathFixture f(is64);
    // Drives is indexed by letter, counting from A as 0, so 2 is C: and 3 is D:.
    TEmuVfsVolume* c = f.Machine()->Drives[2];
    TEmuVfsVolume* d = f.Machine()->Drives[3];
    ASSERT_NE(c, nullptr);
    ASSERT_NE(d, nullptr);
    // The amount in use is deliberately no multiple of 4096, so the free cluster count has to
    // round down. With a quota of 0x8000000 bytes, 115,128,985 bytes are free, which gives 28,107
    // whole clusters out of 32,768.
    c->UsedBytes = 0x1234567;
    d->UsedBytes = 0;
    struct Case {
      const char* Root;  // null: the current drive's root
      const TEmuVfsVolume* Volume;
    } cases[] = {
        {nullptr, c}, {"C:\\", c}, {"c:\\windows\\system32", c}, {"C:\\WINDOWS\\Temp\\", c}, {"D:\\", d},
    };
    for (const Case& k : cases) {
      SCOPED_TRACE(k.Root ? k.Root : "(null)");
      const std::uint64_t root = k.Root ? f.Text(k.Root, wide) : 0;
      const std::uint64_t out = f.Buffer(32);
      TApiCallResult r = f.CallForm("kernel32!GetDiskFreeSpace", wide, {root, out, out + 4, out + 8, out + 12});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 1u);
      // 8 sectors of 512 bytes make the 4096-byte cluster that the two counts below are divided
      // by.
      EXPECT_EQ(f.PeekLe(out, 4), 8u);
      EXPECT_EQ(f.PeekLe(out + 4, 4), 512u);
      EXPECT_EQ(f.PeekLe(out + 8, 4), (k.Volume->Quota - k.Volume->UsedBytes) / 4096);
      EXPECT_EQ(f.PeekLe(out + 12, 4), k.Volume->Quota / 4096);
      const std::uint64_t ex = f.Buffer(32);
      r = f.CallForm("kernel32!GetDiskFreeSpaceEx", wide, {root, ex, ex + 8, ex + 16});
      EXPECT_EQ(r.Rax, 1u);
      // The Ex form answers in bytes as 64-bit values, so nothing is rounded to clusters: free to
      // the caller, total, then free on the whole volume. No per-user limit applies, so the first
      // and third are equal.
      EXPECT_EQ(f.PeekLe(ex, 8), k.Volume->Quota - k.Volume->UsedBytes);
      EXPECT_EQ(f.PeekLe(ex + 8, 8), 0x8000000u);
      EXPECT_EQ(f.PeekLe(ex + 16, 8), k.Volume->Quota - k.Volume->UsedBytes);
    }
    // More in use than the quota (a move does not look at quotas): nothing
    // is free, never a wrapped-round huge number.
    c->UsedBytes = c->Quota + 4096;
    const std::uint64_t out = f.Buffer(32);
    // Only the free cluster count is asked for; the null out-parameters are skipped and the call
    // still succeeds.
    EXPECT_EQ(f.CallForm("kernel32!GetDiskFreeSpace", wide, {f.Text("C:\\", wide), 0, 0, out, 0}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(out, 4), 0u);
    EXPECT_EQ(f.CallForm("kernel32!GetDiskFreeSpaceEx", wide, {f.Text("C:\\", wide), out, out + 8, out + 16}).Rax,
              1u);
    EXPECT_EQ(f.PeekLe(out, 8), 0u);
    EXPECT_EQ(f.PeekLe(out + 16, 8), 0u);
    // Folders that are not there.
    for (const char* root : {"C:\\nowhere\\", "Q:\\", "C:\\boot.ini\\", "\\\\.\\"}) {
      SCOPED_TRACE(root);
      TApiCallResult r = f.CallForm("kernel32!GetDiskFreeSpace", wide, {f.Text(root, wide), out, 0, 0, 0});
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, API_ERROR_PATH_NOT_FOUND);
      r = f.CallForm("kernel32!GetDiskFreeSpaceEx", wide, {f.Text(root, wide), out, 0, 0});
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, API_ERROR_PATH_NOT_FOUND);
    }
    // A root pointer that cannot be read stops the guest with a page fault instead of returning an
    // error code.
    EXPECT_EQ(f.CallForm("kernel32!GetDiskFreeSpaceEx", wide, {0x10, 0, 0, 0}).Stop, CPU_FAULT_PF);
  });
}

TEST(VolumeHandlers, DriveTypesByRoot) {
  ForEachForm([](bool is64, bool wide) {
    TPathFixture f(is64);
    // Types are the Windows values: 1 is no root directory, 2 removable, 3 fixed. Only a letter of
    // an existing drive in either case, a colon and a backslash count as a root, so "C:", "C:/"
    // and an existing folder all answer 1.
    struct Case {
      const char* Root;
      std::uint32_t Type;
    } cases[] = {
        {"C:\\", 3}, {"c:\\", 3}, {"A:\\", 2}, {"d:\\", 2}, {"B:\\", 1}, {"Q:\\", 1},
        {"C:\\WINDOWS", 1}, {"C:", 1}, {"C:/", 1}, {"\\\\server\\share\\", 1}, {"", 1}, {"1:\\", 1},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Root);
      const TApiCallResult r = f.CallForm("kernel32!GetDriveType", wide, {f.Text(c.Root, wide)});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Type);
      // Type 1 is an ordinary answer, not a failure, so the last error stays unchanged for it too.
      EXPECT_EQ(r.LastError, TApiCallFixture::kErrorBefore);
    }
    // No root: the current folder's drive.
    EXPECT_EQ(f.CallForm("kernel32!GetDriveType", wide, {0}).Rax, 3u);
    // This changes the process's current folder, so it has to follow the check that expects C:.
    // The A form sets it for both passes, since the A and W forms share one current folder.
    ASSERT_EQ(f.Call("kernel32!SetCurrentDirectoryA", {f.Text("D:\\")}).Rax, 1u);
    EXPECT_EQ(f.CallForm("kernel32!GetDriveType", wide, {0}).Rax, 2u);
  });
}

TEST(VolumeHandlers, DriveListEndsWithAnEmptyString) {
  ForEachForm([](bool is64, bool wide) {
    TPathFixture f(is64);
    const unsigned unit = kUnit[wide];
    // Three roots of 4 characters each, terminators included, take 12, and the closing empty
    // string makes 13. A size of 12 is thus still too small, and nothing may be written, not even
    // the roots that would fit.
    for (std::uint32_t size : {0u, 11u, 12u}) {
      const std::uint64_t buffer = f.Buffer(64);
      const TApiCallResult r = f.CallForm("kernel32!GetLogicalDriveStrings", wide, {size, buffer});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 13u) << "the size needed, with the list's own terminator";
      EXPECT_TRUE(f.Untouched(buffer, 64));
    }
    // 13 is the exact fit. On success the answer leaves out the final terminator, hence 12 here
    // against 13 for a short buffer.
    for (std::uint32_t size : {13u, 260u}) {
      const std::uint64_t buffer = f.Buffer(64);
      const TApiCallResult r = f.CallForm("kernel32!GetLogicalDriveStrings", wide, {size, buffer});
      EXPECT_EQ(r.Rax, 12u);
      // The roots one after another, then the empty string that ends them.
      std::vector<std::string> roots;
      // Each step skips one root and its terminator: 4 bytes in the A form, 8 in the W form. The
      // empty string is stored before the loop ends, which is why the expected list closes with
      // "".
      for (std::uint64_t at = buffer;; at += unit * (roots.back().size() + 1)) {
        roots.push_back(f.ReadText(at, wide, 8));
        if (roots.back().empty()) break;
      }
      EXPECT_EQ(roots, (std::vector<std::string>{"A:\\", "C:\\", "D:\\", ""}));
      EXPECT_TRUE(f.Untouched(buffer + unit * 13, 8));
    }
    // The drive bits name the same drives.
    EXPECT_EQ(f.Call("kernel32!GetLogicalDrives", {}).Rax, 0xDu);
  });
}

}  // namespace
