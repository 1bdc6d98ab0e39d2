// Profile files: entries and sections kept in the registry under the
// file's node id, never in the file's bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "machine/files/content_store.h"
#include "machine/system/profile_files.h"
#include "machine/system/registry.h"
#include "machine/files/vfs.h"
#include "machine_fixture.h"

namespace {

// Checks that INI writes end up as registry keys and values tied to a file's node id, and that
// reads find them again or fail with the right status. The tests write through EmuWriteIniString
// and EmuWriteIniStruct, read back through Read, and look at the stored form directly through Node
// and the registry lookup functions. The Windows directory has to be created first, since file
// names without a path are expected to land there.
class ProfileTest : public ::testing::Test {
 protected:
  std::string Read(const char* file, const char* section, const char* entry, NTSTATUS* status) {
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    *status = EmuReadIniValue(f.Process, file, section, entry, &data, &length);
    // The explicit length keeps zero bytes inside binary values. The pointer is used only when the
    // call succeeded.
    return *status == 0 ? std::string(reinterpret_cast<const char*>(data), length) : std::string();
  }
  TEmuVfsNode* Node(const char* path) {
    TEmuVfsDirectory* dir = nullptr;
    TEmuVfsNode* node = nullptr;
    EmuResolveVfsPath(f.Machine, path, &dir, &node, nullptr);
    return node;
  }

  TMachineFixture f;
};

TEST_F(ProfileTest, EntriesLiveInTheRegistryUnderTheNodeId) {
  EmuCreateDirectoryPath(f.Machine, "C:\\WINDOWS\\", false);
  ASSERT_EQ(EmuWriteIniString(f.Process, "app.ini", "Main", "Key", "abc"), 0);
  TEmuVfsNode* node = Node("C:\\WINDOWS\\app.ini");
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Size, 0u);  // the file's bytes stay untouched
  // Room for 12 characters and the terminating zero; the name is INI$ followed by 8 more.
  char keyName[13];
  EmuProfileKeyName(node->UniqueId, keyName);
  EXPECT_EQ(std::string(keyName).substr(0, 4), "INI$");
  EXPECT_EQ(std::string(keyName).size(), 12u);
  // Written as "Main" and looked up as "main": section names match without regard to case.
  const std::string path = std::string(keyName) + "\\main";
  TEmuRegKey* section = EmuFindRegistryKey(EmuGetRegistryRoot(f.Machine, EMU_REGROOT_MACHINE),
                                           path.data(), std::uint32_t(path.size()), nullptr, nullptr,
                                           nullptr);
  ASSERT_NE(section, nullptr);
  const TEmuRegItem* value = EmuFindRegItem(section, EMU_REG_VALUE, "key", 3);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->Type, EMU_REG_SZ);
  // The stored length covers the three letters of "abc" and no terminating zero.
  EXPECT_EQ(value->DataLength, 3u);

  NTSTATUS s = 0;
  EXPECT_EQ(Read("C:\\WINDOWS\\APP.INI", "MAIN", "KEY", &s), "abc");
  EXPECT_EQ(s, 0);
  // Structures are binary values; deleting an entry, then the section.
  const std::uint8_t bytes[3] = {1, 0, 2};
  ASSERT_EQ(EmuWriteIniStruct(f.Process, "app.ini", "Main", "Blob", bytes, 3), 0);
  // The length must be given, or the string would end at the zero in the middle and compare as one
  // byte.
  EXPECT_EQ(Read("app.ini", "Main", "Blob", &s), std::string("\1\0\2", 3));
  ASSERT_EQ(EmuWriteIniString(f.Process, "app.ini", "Main", "Key", nullptr), 0);
  Read("app.ini", "Main", "Key", &s);
  EXPECT_EQ(s, STATUS_OBJECT_NAME_NOT_FOUND);
  // A null value deletes the entry, so a second delete has nothing to remove and says so.
  EXPECT_EQ(EmuWriteIniString(f.Process, "app.ini", "Main", "Key", nullptr), STATUS_OBJECT_NAME_NOT_FOUND);
  // With a null entry name the whole section goes, including the Blob entry that still existed.
  ASSERT_EQ(EmuWriteIniString(f.Process, "app.ini", "Main", nullptr, nullptr), 0);
  Read("app.ini", "Main", "Blob", &s);
  EXPECT_EQ(s, STATUS_OBJECT_NAME_NOT_FOUND);
  // No handle is left behind.
  EXPECT_EQ(f.Process->HandleTable.InUse, 0u);
}

TEST_F(ProfileTest, ReadingMissingFilesAndEntries) {
  EmuCreateDirectoryPath(f.Machine, "C:\\WINDOWS\\", false);
  NTSTATUS s = 0;
  Read("nothere.ini", "S", "E", &s);
  EXPECT_EQ(s, STATUS_OBJECT_NAME_NOT_FOUND);
  // A missing folder is told apart from a missing file in an existing folder, which gave the name
  // status above.
  Read("C:\\nofolder\\x.ini", "S", "E", &s);
  EXPECT_EQ(s, STATUS_OBJECT_PATH_NOT_FOUND);
  Read("", "S", "E", &s);
  EXPECT_EQ(s, STATUS_FILE_IS_A_DIRECTORY);
  Read("C:\\WINDOWS", "S", "E", &s);
  EXPECT_EQ(s, STATUS_FILE_IS_A_DIRECTORY);
  // An existing file never written: no profile key.
  ASSERT_EQ(EmuCreateVfsFileCopy(f.Machine, "C:\\WINDOWS\\plain.ini", "x", 1, 0), 0);
  Read("plain.ini", "S", "E", &s);
  EXPECT_EQ(s, STATUS_OBJECT_NAME_NOT_FOUND);
  // A new file under an old name starts empty: the id differs.
  ASSERT_EQ(EmuWriteIniString(f.Process, "C:\\WINDOWS\\plain.ini", "S", "E", "v"), 0);
  EXPECT_EQ(Read("plain.ini", "S", "E", &s), "v");
  EXPECT_EQ(f.Process->HandleTable.InUse, 0u);
}

}  // namespace
