// Deletion at restart through the installation's own SYSTEM hive, checked
// with hivex's reader.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/file.h"
#include "runtime/file_security.h"
#include "support/hive_writer.h"
#include "support/registry_ops.h"

namespace {

using namespace registry_ops;
using namespace std::string_literals;

const std::u16string kSessionManager =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Session Manager";

class ScheduledDeletionTest : public ::testing::Test {
 protected:
  ScheduledDeletionTest() {
    EXPECT_EQ(CreatePath(u"\\Registry\\Machine\\SYSTEM\\ControlSet001\\Control\\Session Manager"), STATUS_SUCCESS);
    EXPECT_EQ(CreatePath(u"\\Registry\\Machine\\SYSTEM\\Select"), STATUS_SUCCESS);
    EXPECT_EQ(SetDword(u"\\Registry\\Machine\\SYSTEM\\Select", u"Current", 1), STATUS_SUCCESS);
    hive_writer::WriteFileBytes(Tree.Drive + "/virus.exe", {'M', 'Z', 1, 2});
  }

  // The value as hivex reads it from the committed hive file.
  std::string HivexLine() {
    hive_writer::TToolResult r = hive_writer::RunTool(
        {"hivexget", Tree.SystemHive, "\\ControlSet001\\Control\\Session Manager", "PendingFileRenameOperations"});
    EXPECT_FALSE(r.TimedOut);
    return r.ExitCode == 0 ? r.Output : "<missing>";
  }
  static std::string Strings(const std::u16string& units) {
    // hivexget prints a REG_MULTI_SZ value as its zero-terminated strings,
    // one per line, empty ones included.
    std::string out, cur;
    std::vector<std::string> parts;
    for (char16_t c : units) {
      if (c == 0) {
        parts.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(static_cast<char>(c));
      }
    }
    for (const std::string& p : parts) out += p + "\n";
    return out;
  }

  hive_writer::THiveTree Tree;
};

TEST_F(ScheduledDeletionTest, CreatesTheValueWhenThereIsNone) {
  ASSERT_TRUE(ScheduleDeleteOnReboot(u"C:\\virus.exe"));
  ULONG type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(Query(kSessionManager, u"PendingFileRenameOperations", &type, &data), STATUS_SUCCESS);
  EXPECT_EQ(type, REG_MULTI_SZ);
  EXPECT_EQ(data, Utf16Bytes(u"\\??\\C:\\virus.exe\0\0\0"s));
  EXPECT_EQ(HivexLine(), Strings(u"\\??\\C:\\virus.exe\0\0\0"s));
}

TEST_F(ScheduledDeletionTest, KeepsEveryExistingPair) {
  // A rename pair and a delete pair, written without the closing empty text.
  const std::u16string old = u"\\??\\C:\\a.tmp\0!\\??\\C:\\b.dll\0\\??\\C:\\gone.sys\0\0"s;
  ASSERT_EQ(SetValue(kSessionManager, u"PendingFileRenameOperations", REG_MULTI_SZ, Utf16Bytes(old).data(),
                     old.size() * 2),
            STATUS_SUCCESS);
  ASSERT_TRUE(ScheduleDeleteOnReboot(u"\\??\\C:\\VIRUS.EXE"));
  ULONG type = 0;
  std::vector<uint8_t> data;
  ASSERT_EQ(Query(kSessionManager, u"PendingFileRenameOperations", &type, &data), STATUS_SUCCESS);
  EXPECT_EQ(data, Utf16Bytes(old + u"\\??\\C:\\VIRUS.EXE\0\0\0"s));
}

TEST_F(ScheduledDeletionTest, AFileThatCannotBeDeletedNowIsScheduledWithItsContentIntact) {
  TykBasFile holder;
  ASSERT_EQ(holder.Open(u"C:\\virus.exe", TYK_OPEN_EXISTING, 2, 1, 0), 0);
  EXPECT_EQ(ForceDeleteFile(u"C:\\virus.exe"), STATUS_DELETE_SCHEDULED);
  holder.Close();
  EXPECT_EQ(hive_writer::ReadFileBytes(Tree.Drive + "/virus.exe"), (std::vector<uint8_t>{'M', 'Z', 1, 2}));
  EXPECT_EQ(HivexLine(), Strings(u"\\??\\C:\\virus.exe\0\0\0"s));
}

// A case twin (a name that differs only in case, beside the file on this
// case-sensitive host) is another file: deleting the file succeeds, the
// twin keeps its bytes and nothing is scheduled under the shared name.
TEST_F(ScheduledDeletionTest, ACaseTwinIsNeitherTakenForTheDeletedFileNorScheduled) {
  hive_writer::WriteFileBytes(Tree.Drive + "/VIRUS.EXE", {'M', 'Z', 9, 9});
  EXPECT_TRUE(IsListedAsSpelled(u"C:\\VIRUS.EXE"));
  EXPECT_TRUE(IsListedAsSpelled(u"C:\\virus.exe"));
  EXPECT_FALSE(IsListedAsSpelled(u"C:\\Virus.exe")) << "only other spellings are listed";
  EXPECT_EQ(ForceDeleteFile(u"C:\\VIRUS.EXE"), STATUS_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(Tree.Drive + "/VIRUS.EXE"));
  EXPECT_EQ(hive_writer::ReadFileBytes(Tree.Drive + "/virus.exe"), (std::vector<uint8_t>{'M', 'Z', 1, 2}));
  EXPECT_EQ(HivexLine(), "<missing>") << "nothing scheduled";
  // Asked in the spelling its folder had, the deleted file is gone; the
  // old rule, without regard to case, finds the twin.
  EXPECT_FALSE(IsFileStillPresent(u"C:\\VIRUS.EXE", true));
  EXPECT_TRUE(IsFileStillPresent(u"C:\\VIRUS.EXE", false));
  EXPECT_TRUE(IsFileStillPresent(u"C:\\virus.exe", true));
}

// Only regular files are deleted or scheduled: folders and drive roots,
// empty or not, stay as they are and the call answers a failure.
TEST_F(ScheduledDeletionTest, FoldersAndDriveRootsAreNeitherDeletedNorScheduled) {
  namespace fs = std::filesystem;
  fs::create_directories(Tree.Drive + "/Empty");
  fs::create_directories(Tree.Drive + "/Windows/System32/EmptyToo");
  for (const char16_t* path : {u"C:\\", u"C:\\Windows", u"\\SystemRoot\\System32", u"\\SystemRoot\\System32\\EmptyToo",
                               u"C:\\Empty", u"\\??\\C:\\EMPTY\\"}) {
    SCOPED_TRACE(std::string(path, path + std::char_traits<char16_t>::length(path)));
    EXPECT_EQ(ForceDeleteFile(path), STATUS_FILE_IS_A_DIRECTORY);
  }
  EXPECT_TRUE(fs::is_directory(Tree.Drive + "/Empty"));
  EXPECT_TRUE(fs::is_directory(Tree.Drive + "/Windows/System32/EmptyToo"));
  EXPECT_EQ(HivexLine(), "<missing>") << "nothing scheduled";
}

}  // namespace
