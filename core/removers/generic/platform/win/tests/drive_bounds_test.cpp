// A file opened on a drive must lie on that drive once every link on the
// way is followed: the names the check reads, and, under Wine, a file of
// drive C reached through Wine's drive for the host's root (Z:), whose
// final name is on C: as a host link's is on Z:. Every call that acts on it
// through Z: is refused and nothing changes; \SystemRoot reaches the
// Windows folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/nt_file.h"
#include "platform/nt_rtl.h"
#include "platform/win/drive_bounds.h"
#include "platform/win/unfollowed_links.h"

namespace drive_bounds_test {

std::string Narrow(std::u16string_view s) { return std::string(s.begin(), s.end()); }

TEST(DriveBounds, DriveRootOfAName) {
  struct TCase {
    const char16_t* Name;
    const char16_t* Root;
  };
  const TCase cases[] = {
      {u"\\??\\C:\\Data\\a.txt", u"\\??\\C:\\"},
      {u"\\??\\c:", u"\\??\\C:\\"},
      {u"\\DosDevices\\d:\\x", u"\\??\\D:\\"},
      {u"\\Global??\\Z:\\", u"\\??\\Z:\\"},
      {u"\\??\\C:relative", u""},
      {u"\\??\\UNC\\server\\share\\x", u""},
      {u"\\??\\1:\\x", u""},
      {u"\\??\\PhysicalDrive0", u""},
      {u"\\Device\\HarddiskVolume1\\x", u""},
      {u"\\SystemRoot\\x", u""},
      {u"x.txt", u""},
      {u"", u""},
  };
  for (const TCase& c : cases) EXPECT_EQ(Narrow(PlatformDriveRootOf(c.Name)), Narrow(c.Root)) << Narrow(c.Name);
}

TEST(DriveBounds, NameWithinItsBound) {
  struct TCase {
    const char16_t* Final;
    const char16_t* Bound;
    bool Within;
  };
  const TCase cases[] = {
      {u"\\??\\C:\\data\\a.exe", u"\\??\\C:\\", true},
      {u"\\??\\c:\\DATA\\a.exe", u"\\??\\C:\\", true},
      {u"\\??\\C:\\", u"\\??\\C:\\", true},
      {u"\\??\\Z:\\host\\Desktop\\game.exe", u"\\??\\C:\\", false},
      {u"\\Device\\HarddiskVolume3\\x", u"\\Device\\HarddiskVolume3\\", true},
      {u"\\Device\\HarddiskVolume30\\x", u"\\Device\\HarddiskVolume3\\", false},
      {u"\\??\\C:\\T\\drive\\x", u"\\??\\C:\\T\\drive", true},
      {u"\\??\\C:\\T\\drive", u"\\??\\C:\\T\\drive", true},
      {u"\\??\\C:\\T\\drive2\\x", u"\\??\\C:\\T\\drive", false},
      {u"\\??\\C:\\T", u"\\??\\C:\\T\\drive", false},
      {u"\\??\\C:\\x", u"", false},
      {u"\\??\\C:\\x", u"\\", false},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(PlatformNameWithin(c.Final, c.Bound), c.Within) << Narrow(c.Final) << " in " << Narrow(c.Bound);
}

UNICODE_STRING Counted(const std::u16string& s) {
  return UNICODE_STRING{static_cast<USHORT>(s.size() * 2), static_cast<USHORT>(s.size() * 2),
                        const_cast<char16_t*>(s.data())};
}

NTSTATUS Create(const std::u16string& ntPath, ACCESS_MASK access, ULONG disposition, ULONG options, HANDLE* handle,
                HANDLE root = nullptr) {
  UNICODE_STRING name = Counted(ntPath);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io{};
  *handle = nullptr;
  return NtCreateFile(handle, access, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                      options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
}

std::string ReadAll(HANDLE h) {
  char buffer[256];
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER at{};
  if (NtReadFile(h, nullptr, nullptr, nullptr, &io, buffer, sizeof buffer, &at, nullptr) != STATUS_SUCCESS) return {};
  return std::string(buffer, io.Information);
}

class DriveBoundsUnderWine : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* temp = std::getenv("TEMP");
    ASSERT_NE(temp, nullptr);
    Dos = std::u16string(temp, temp + std::strlen(temp)) + u"\\purgix-bounds-test";
    const std::string host = PlatformWineHostPath(Dos.c_str());
    if (host.empty() || host[0] != '/') GTEST_SKIP() << "not under Wine";
    // The same folder through the drive Wine gives the host's root.
    for (char16_t letter = u'A'; letter <= u'Z' && Other.empty(); ++letter) {
      const char16_t root[] = {letter, u':', u'\\', 0};
      if (PlatformWineHostPath(root) == "/") Other = std::u16string(u"\\??\\") + letter + u":";
    }
    if (Other.empty()) GTEST_SKIP() << "no drive for the host's root";
    for (char c : host) Other += c == '/' ? u'\\' : static_cast<char16_t>(static_cast<unsigned char>(c));
    Folder = u"\\??\\" + Dos;
    HANDLE h = nullptr;
    ASSERT_EQ(Create(Folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN_IF, FILE_DIRECTORY_FILE, &h), STATUS_SUCCESS);
    NtClose(h);
    ASSERT_EQ(Create(Folder + u"\\victim.exe", GENERIC_WRITE | SYNCHRONIZE, FILE_OVERWRITE_IF, FILE_NON_DIRECTORY_FILE,
                     &h),
              STATUS_SUCCESS);
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(NtWriteFile(h, nullptr, nullptr, nullptr, &io, kContent, sizeof kContent - 1, nullptr, nullptr),
              STATUS_SUCCESS);
    NtClose(h);
  }
  void TearDown() override {
    if (Folder.empty()) return;
    for (const char16_t* name : {u"\\victim.exe", u"\\renamed.exe", u"\\made.exe", u""}) {
      HANDLE h = nullptr;
      if (NT_SUCCESS(Create(Folder + name, DELETE | SYNCHRONIZE, FILE_OPEN, 0, &h))) {
        FILE_DISPOSITION_INFORMATION d{1};
        IO_STATUS_BLOCK io{};
        NtSetInformationFile(h, &io, &d, sizeof d, FileDispositionInformation);
        NtClose(h);
      }
    }
  }
  std::string Victim() {
    HANDLE h = nullptr;
    if (!NT_SUCCESS(Create(Folder + u"\\victim.exe", GENERIC_READ | SYNCHRONIZE, FILE_OPEN, 0, &h))) return "(gone)";
    const std::string bytes = ReadAll(h);
    NtClose(h);
    return bytes;
  }
  bool Exists(const char16_t* name) {
    HANDLE h = nullptr;
    const bool there = NT_SUCCESS(Create(Folder + name, FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_OPEN, 0, &h));
    if (there) NtClose(h);
    return there;
  }

  static constexpr char kContent[] = "MZ infected bytes";
  std::u16string Dos, Folder, Other;
};

TEST_F(DriveBoundsUnderWine, AFileWhoseFinalNameIsOnAnotherDriveIsNeitherReadNorChanged) {
  // Its own drive reaches it.
  HANDLE h = nullptr;
  ASSERT_EQ(Create(Folder + u"\\victim.exe", GENERIC_READ | SYNCHRONIZE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &h),
            STATUS_SUCCESS);
  EXPECT_EQ(ReadAll(h), kContent);
  NtClose(h);

  // Through the other drive every open is refused, whatever it asks.
  struct TOpen {
    const char* What;
    ACCESS_MASK Access;
    ULONG Disposition, Options;
  };
  const TOpen opens[] = {
      {"read", GENERIC_READ | SYNCHRONIZE, FILE_OPEN, FILE_NON_DIRECTORY_FILE},
      {"write", GENERIC_WRITE | SYNCHRONIZE, FILE_OPEN, FILE_NON_DIRECTORY_FILE},
      {"overwrite", GENERIC_WRITE | SYNCHRONIZE, FILE_OVERWRITE, FILE_NON_DIRECTORY_FILE},
      {"supersede", GENERIC_WRITE | SYNCHRONIZE, FILE_SUPERSEDE, FILE_NON_DIRECTORY_FILE},
      {"delete on close", DELETE | SYNCHRONIZE, FILE_OPEN, FILE_DELETE_ON_CLOSE},
      {"access list", READ_CONTROL | WRITE_DAC, FILE_OPEN, 0},
      {"its folder", FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE},
  };
  for (const TOpen& o : opens) {
    SCOPED_TRACE(o.What);
    const std::u16string name = o.Options & FILE_DIRECTORY_FILE ? Other : Other + u"\\victim.exe";
    EXPECT_EQ(Create(name, o.Access, o.Disposition, o.Options, &h), PlatformLeftDriveStatus);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(Victim(), kContent);
  }
  // A new file is not made there.
  EXPECT_EQ(Create(Other + u"\\made.exe", GENERIC_WRITE | SYNCHRONIZE, FILE_CREATE, FILE_NON_DIRECTORY_FILE, &h),
            PlatformLeftDriveStatus);
  EXPECT_FALSE(Exists(u"\\made.exe"));

  // Deleting by name is refused.
  std::u16string victim = Other + u"\\victim.exe";
  UNICODE_STRING name = Counted(victim);
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  EXPECT_EQ(NtDeleteFile(&oa), PlatformLeftDriveStatus);
  EXPECT_EQ(Victim(), kContent);

  // A rename whose target lies off the file's drive is refused too.
  ASSERT_EQ(Create(Folder + u"\\victim.exe", DELETE | SYNCHRONIZE, FILE_OPEN, 0, &h), STATUS_SUCCESS);
  const std::u16string target = Other + u"\\renamed.exe";
  const size_t at = offsetof(FILE_RENAME_INFORMATION, FileName);
  std::vector<unsigned char> record(at + target.size() * 2 + 2, 0);
  const ULONG bytes = static_cast<ULONG>(target.size() * 2);
  std::memcpy(record.data() + offsetof(FILE_RENAME_INFORMATION, FileNameLength), &bytes, sizeof bytes);
  std::memcpy(record.data() + at, target.data(), bytes);
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(NtSetInformationFile(h, &io, record.data(), static_cast<ULONG>(record.size()), FileRenameInformation),
            PlatformLeftDriveStatus);
  NtClose(h);
  EXPECT_FALSE(Exists(u"\\renamed.exe"));
  EXPECT_EQ(Victim(), kContent);

  // The scan's query tells it as a link not followed (here the host path
  // passes Wine's own link for drive C; a host link to a file is the
  // Windows programs' Wine test's).
  std::u16string reason;
  const std::u16string otherDos = Other.substr(4) + u"\\victim.exe";
  EXPECT_TRUE(PlatformUnfollowedLink(otherDos.c_str(), &reason));
  EXPECT_NE(Narrow(reason).find("not followed"), std::string::npos) << Narrow(reason);
  reason.clear();
  EXPECT_FALSE(PlatformUnfollowedLink((Dos + u"\\victim.exe").c_str(), &reason));

  // Relative to a folder handle of its own drive it opens; a name relative
  // to a handle stays beneath it.
  HANDLE folder = nullptr;
  ASSERT_EQ(Create(Folder, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE, &folder),
            STATUS_SUCCESS);
  EXPECT_EQ(Create(u"victim.exe", GENERIC_READ | SYNCHRONIZE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &h, folder),
            STATUS_SUCCESS);
  NtClose(h);
  NtClose(folder);
}

// Names built from \SystemRoot reach the Windows folder (which Wine cannot
// open by that name): a file there opens, a file that is not there is
// absent, not a failure of another kind.
TEST(SystemRootNames, ReachTheWindowsFolder) {
  HANDLE h = nullptr;
  EXPECT_EQ(Create(u"\\SystemRoot\\System32", FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE, &h),
            STATUS_SUCCESS);
  if (h) NtClose(h);
  EXPECT_EQ(Create(u"\\SystemRoot\\System32\\ntdll.dll", GENERIC_READ | SYNCHRONIZE, FILE_OPEN,
                   FILE_NON_DIRECTORY_FILE, &h),
            STATUS_SUCCESS);
  if (h) NtClose(h);
  EXPECT_EQ(Create(u"\\SystemRoot\\System32\\purgix-no-such.drv", GENERIC_READ | SYNCHRONIZE, FILE_OPEN,
                   FILE_NON_DIRECTORY_FILE, &h),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace drive_bounds_test
