// Drive substitution in the Windows back end: which names move to which
// folder, and the system's own file calls (under Wine) made through a
// substituted drive, checked against what the system shows under the
// folder's real name.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host_handle_table.h"
#include "platform/nt_file.h"
#include "platform/nt_rtl.h"
#include "platform/win/drive_substitute.h"

namespace {

namespace fs = std::filesystem;

std::string Narrow(const std::u16string& s) { return std::string(s.begin(), s.end()); }

struct TNameCase {
  const char16_t* Name;
  NTSTATUS Status;
  const char16_t* Result;  // null: passed on as it is
};

class DriveSubstitution : public ::testing::Test {
 protected:
  void TearDown() override { PlatformClearDriveSubstitutes(); }

  void Check(const TNameCase& c) {
    SCOPED_TRACE(Narrow(c.Name));
    std::u16string out = u"untouched";
    bool substituted = true;
    EXPECT_EQ(PlatformSubstitutedName(c.Name, &out, &substituted), c.Status);
    EXPECT_EQ(substituted, c.Result != nullptr);
    if (c.Result) {
      EXPECT_EQ(Narrow(out), Narrow(c.Result));
    }
  }
};

TEST_F(DriveSubstitution, NamesOnSubstitutedDrivesMove) {
  ASSERT_TRUE(PlatformSubstituteDrive(u'C', u"\\??\\C:\\T\\c"));
  ASSERT_TRUE(PlatformSubstituteDrive(u'd', u"\\??\\C:\\T\\d"));
  const TNameCase cases[] = {
      {u"\\??\\C:\\Data\\a.txt", STATUS_SUCCESS, u"\\??\\C:\\T\\c\\Data\\a.txt"},
      {u"\\??\\c:", STATUS_SUCCESS, u"\\??\\C:\\T\\c"},
      {u"\\??\\C:\\", STATUS_SUCCESS, u"\\??\\C:\\T\\c\\"},
      {u"\\DosDevices\\D:\\x", STATUS_SUCCESS, u"\\??\\C:\\T\\d\\x"},
      {u"\\dosdevices\\d:\\x", STATUS_SUCCESS, u"\\??\\C:\\T\\d\\x"},
      {u"\\Global??\\C:\\x", STATUS_SUCCESS, u"\\??\\C:\\T\\c\\x"},
      // The Windows folder goes with drive C.
      {u"\\SystemRoot\\System32\\x.dll", STATUS_SUCCESS, u"\\??\\C:\\T\\c\\Windows\\System32\\x.dll"},
      {u"\\systemroot", STATUS_SUCCESS, u"\\??\\C:\\T\\c\\Windows"},
      // Names that only look alike stay as they are.
      {u"\\SystemRootX\\y", STATUS_SUCCESS, nullptr},
      {u"\\??\\C:relative", STATUS_SUCCESS, nullptr},
      {u"\\??\\UNC\\server\\share\\x", STATUS_SUCCESS, nullptr},
      {u"\\??\\1:\\x", STATUS_SUCCESS, nullptr},
      {u"\\Device\\HarddiskVolume1\\x", STATUS_SUCCESS, nullptr},
      {u"\\??\\E:\\x", STATUS_SUCCESS, nullptr},  // not substituted, not hidden
      {u"x.txt", STATUS_SUCCESS, nullptr},
      {u"", STATUS_SUCCESS, nullptr},
  };
  for (const TNameCase& c : cases) Check(c);

  // With the other drives hidden, a drive not substituted does not exist.
  PlatformHideOtherDrives(true);
  Check({u"\\??\\E:\\x", STATUS_OBJECT_PATH_NOT_FOUND, nullptr});
  Check({u"\\DosDevices\\z:", STATUS_OBJECT_PATH_NOT_FOUND, nullptr});
  Check({u"\\??\\C:\\x", STATUS_SUCCESS, u"\\??\\C:\\T\\c\\x"});
  Check({u"\\Device\\HarddiskVolume1\\x", STATUS_SUCCESS, nullptr});
  ASSERT_TRUE(PlatformSubstituteDrive(u'C', u""));
  Check({u"\\SystemRoot\\x", STATUS_OBJECT_PATH_NOT_FOUND, nullptr});
  Check({u"\\??\\D:\\x", STATUS_SUCCESS, u"\\??\\C:\\T\\d\\x"});

  // Clearing ends the substitutions and the hiding.
  PlatformClearDriveSubstitutes();
  EXPECT_FALSE(PlatformAnyDriveSubstituted());
  Check({u"\\??\\D:\\x", STATUS_SUCCESS, nullptr});
  Check({u"\\??\\E:\\x", STATUS_SUCCESS, nullptr});
}

TEST_F(DriveSubstitution, BadSubstitutesAndOverlongNamesAreRefused) {
  EXPECT_FALSE(PlatformSubstituteDrive(u'1', u"\\??\\C:\\T"));
  EXPECT_FALSE(PlatformSubstituteDrive(u'[', u"\\??\\C:\\T"));
  EXPECT_FALSE(PlatformSubstituteDrive(u'C', u"C:\\T"));      // a DOS path
  EXPECT_FALSE(PlatformSubstituteDrive(u'C', u"\\??\\C:\\T\\"));  // trailing separator
  EXPECT_FALSE(PlatformAnyDriveSubstituted());

  // A folder near the longest counted name: a name that would pass the
  // limit once substituted is invalid, one that fits is not.
  const std::u16string folder = u"\\??\\C:\\" + std::u16string(32000, u'f');
  ASSERT_TRUE(PlatformSubstituteDrive(u'C', folder));
  const size_t room = 0xFFFE / 2 - folder.size();
  const std::u16string fits = u"\\??\\C:\\" + std::u16string(room - 1, u'n');
  const std::u16string over = u"\\??\\C:\\" + std::u16string(room, u'n');
  std::u16string out;
  bool substituted = false;
  EXPECT_EQ(PlatformSubstitutedName(fits, &out, &substituted), STATUS_SUCCESS);
  EXPECT_TRUE(substituted);
  EXPECT_EQ(out.size(), 0xFFFEu / 2);
  EXPECT_EQ(PlatformSubstitutedName(over, &out, &substituted), STATUS_OBJECT_NAME_INVALID);
  EXPECT_FALSE(substituted);
}

// The system's own calls through a substituted drive: a file made, renamed
// and deleted on drive Q: is made, renamed and deleted in the folder, as the
// system shows it under the folder's real name.
class DriveSubstitutionCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    Folder = fs::temp_directory_path(ec) / "purgix-substitute-test";
    fs::remove_all(Folder, ec);
    ASSERT_TRUE(fs::create_directories(Folder / "q", ec)) << ec.message();
    const std::wstring wide = (Folder / "q").wstring();
    UNICODE_STRING nt{};
    ASSERT_TRUE(RtlDosPathNameToNtPathName_U(reinterpret_cast<const char16_t*>(wide.c_str()), &nt,
                                             nullptr, nullptr));
    NtFolder.assign(nt.Buffer, nt.Length / 2);
    RtlFreeUnicodeString(&nt);
    ASSERT_TRUE(PlatformSubstituteDrive(u'Q', NtFolder));
  }
  void TearDown() override {
    PlatformClearDriveSubstitutes();
    std::error_code ec;
    fs::remove_all(Folder, ec);
  }

  static NTSTATUS Create(const std::u16string& name, HANDLE root, ACCESS_MASK access,
                         ULONG disposition, ULONG options, HANDLE* handle) {
    UNICODE_STRING counted{static_cast<USHORT>(name.size() * 2),
                           static_cast<USHORT>(name.size() * 2),
                           const_cast<char16_t*>(name.data())};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &counted, OBJ_CASE_INSENSITIVE, root, nullptr);
    IO_STATUS_BLOCK io{};
    return NtCreateFile(handle, access, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, disposition,
                        options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  }
  static NTSTATUS Write(HANDLE h, const std::string& bytes) {
    IO_STATUS_BLOCK io{};
    return NtWriteFile(h, nullptr, nullptr, nullptr, &io, bytes.data(),
                       static_cast<ULONG>(bytes.size()), nullptr, nullptr);
  }
  std::string HostRead(const std::string& rel) const {
    std::ifstream in(Folder / "q" / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The rename record, built byte by byte as the system lays it out.
  static std::vector<unsigned char> RenameRecord(const std::u16string& target, HANDLE root) {
    const size_t at = offsetof(FILE_RENAME_INFORMATION, FileName);
    std::vector<unsigned char> record(at + target.size() * 2 + 2, 0);
    record[offsetof(FILE_RENAME_INFORMATION, ReplaceIfExists)] = 1;
    std::memcpy(record.data() + offsetof(FILE_RENAME_INFORMATION, RootDirectory), &root,
                sizeof root);
    const ULONG bytes = static_cast<ULONG>(target.size() * 2);
    std::memcpy(record.data() + offsetof(FILE_RENAME_INFORMATION, FileNameLength), &bytes,
                sizeof bytes);
    std::memcpy(record.data() + at, target.data(), bytes);
    return record;
  }

  fs::path Folder;
  std::u16string NtFolder;
};

TEST_F(DriveSubstitutionCalls, CreateRenameAndDeleteLandInTheFolder) {
  HANDLE h = nullptr;
  ASSERT_EQ(Create(u"\\??\\q:\\made.txt", nullptr, GENERIC_WRITE | DELETE | SYNCHRONIZE,
                   FILE_CREATE, FILE_NON_DIRECTORY_FILE, &h),
            STATUS_SUCCESS);
  ASSERT_EQ(Write(h, "on Q"), STATUS_SUCCESS);
  // (Read back once closed: the writer does not share writing with a reader
  // that does not share it either.)
  EXPECT_TRUE(fs::exists(Folder / "q" / "made.txt"));

  // Renamed to a name on the same substituted drive.
  std::vector<unsigned char> record = RenameRecord(u"\\DosDevices\\Q:\\moved.txt", nullptr);
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(NtSetInformationFile(h, &io, record.data(), static_cast<ULONG>(record.size()),
                                 FileRenameInformation),
            STATUS_SUCCESS);
  NtClose(h);
  EXPECT_FALSE(fs::exists(Folder / "q" / "made.txt"));
  EXPECT_EQ(HostRead("moved.txt"), "on Q");

  // A name below a folder handle is the system's business: never changed,
  // even when it looks like a drive path.
  HANDLE folder = nullptr;
  ASSERT_EQ(Create(u"\\??\\Q:", nullptr, FILE_LIST_DIRECTORY | SYNCHRONIZE, FILE_OPEN,
                   FILE_DIRECTORY_FILE, &folder),
            STATUS_SUCCESS);
  HANDLE below = nullptr;
  ASSERT_EQ(Create(u"below.txt", folder, GENERIC_WRITE | SYNCHRONIZE, FILE_CREATE,
                   FILE_NON_DIRECTORY_FILE, &below),
            STATUS_SUCCESS);
  NtClose(below);
  EXPECT_TRUE(fs::exists(Folder / "q" / "below.txt"));
  NtClose(folder);

  // Deleted by name through the drive.
  UNICODE_STRING name{};
  std::u16string path = u"\\??\\Q:\\moved.txt";
  name.Length = name.MaximumLength = static_cast<USHORT>(path.size() * 2);
  name.Buffer = path.data();
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  EXPECT_EQ(NtDeleteFile(&oa), STATUS_SUCCESS);
  EXPECT_FALSE(fs::exists(Folder / "q" / "moved.txt"));
}

TEST_F(DriveSubstitutionCalls, HiddenDrivesAreNotThereUntilShownAgain) {
  // The system's own C: holds the folder; hidden, it cannot be reached by
  // its letter, while the substituted Q: still can.
  const std::u16string real = NtFolder + u"\\real.txt";
  HANDLE h = nullptr;
  ASSERT_EQ(Create(real, nullptr, GENERIC_WRITE | SYNCHRONIZE, FILE_CREATE,
                   FILE_NON_DIRECTORY_FILE, &h),
            STATUS_SUCCESS);
  NtClose(h);
  PlatformHideOtherDrives(true);
  EXPECT_EQ(Create(real, nullptr, GENERIC_READ | SYNCHRONIZE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &h),
            STATUS_OBJECT_PATH_NOT_FOUND);
  ASSERT_EQ(Create(u"\\??\\Q:\\real.txt", nullptr, GENERIC_READ | SYNCHRONIZE, FILE_OPEN,
                   FILE_NON_DIRECTORY_FILE, &h),
            STATUS_SUCCESS);
  NtClose(h);
  // A rename onto a hidden drive is refused, and the file stays.
  ASSERT_EQ(Create(u"\\??\\Q:\\real.txt", nullptr, DELETE | SYNCHRONIZE, FILE_OPEN,
                   FILE_NON_DIRECTORY_FILE, &h),
            STATUS_SUCCESS);
  std::vector<unsigned char> record = RenameRecord(u"\\??\\Z:\\tmp\\escaped.txt", nullptr);
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(NtSetInformationFile(h, &io, record.data(), static_cast<ULONG>(record.size()),
                                 FileRenameInformation),
            STATUS_OBJECT_PATH_NOT_FOUND);
  NtClose(h);
  EXPECT_TRUE(fs::exists(Folder / "q" / "real.txt"));

  PlatformHideOtherDrives(false);
  ASSERT_EQ(Create(real, nullptr, GENERIC_READ | SYNCHRONIZE, FILE_OPEN, FILE_NON_DIRECTORY_FILE, &h),
            STATUS_SUCCESS);
  NtClose(h);
}

}  // namespace
