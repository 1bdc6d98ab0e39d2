// The file-system tree: the device folder a machine starts with, folder
// operations, node limits, enumeration and content stores.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "machine/files/content_store.h"
#include "machine/files/vfs.h"
#include "machine_fixture.h"

namespace {

// Exercises folders, searches, disk charging and byte streams by calling the tree routines and
// then reading back node fields, volume counters and content. Lookup turns a path into a node and
// ReadAll a stream into bytes. Calls that take the process accept paths relative to its current
// folder, while those that take the machine are given full paths. Drives are indexed by letter, so
// C is 2 and D is 3. What an operation charged to a counter must be given back when the node is
// deleted or the search closed.
std::vector<std::uint8_t> ReadAll(TykBasSeekableStream* s, std::uint64_t size) {
  std::vector<std::uint8_t> out(size);
  std::uint32_t got = 0;
  // A zero size skips the call, because a read that finds no bytes is an error for a content
  // stream.
  if (size) s->ReadAt(0, out.data(), std::uint32_t(size), &got, nullptr);
  // A short read gives a shorter vector, which callers can catch by checking its size.
  out.resize(got);
  return out;
}

// The return value of the walk is dropped, so null means either that a parent is missing or that
// only the last component is.
TEmuVfsNode* Lookup(TEmuMachine* m, const char* path) {
  TEmuVfsDirectory* d = nullptr;
  TEmuVfsNode* n = nullptr;
  EmuResolveVfsPath(m, path, &d, &n, nullptr);
  return n;
}

TEST(FileSystem, NewMachineHasTheDiskDevicesAndDriveLinks) {
  TMachineFixture f;
  TEmuVfsNode* disk = Lookup(f.Machine, "\\\\.\\PhysicalDrive0");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(disk->Type, EMU_VFS_DEVICE);
  EXPECT_EQ(disk->Size, 0x8000u);
  // The whole flag word is compared, so an extra flag fails the test just as a missing one does.
  EXPECT_EQ(disk->Flags, EMU_VFS_BORROWED_NAME | EMU_VFS_DEVICE_NODE | EMU_VFS_FIXED_CONTENT | EMU_VFS_OWNED_CONTENT |
                             EMU_VFS_SPARSE_TAIL | EMU_VFS_SHARED_CONTENT);
  std::vector<std::uint8_t> mbr = ReadAll(disk->Content, 512);
  ASSERT_EQ(mbr.size(), 512u);
  // The disk signature is little-endian at offset 440. The top byte is widened to unsigned first,
  // since shifting 0x96 by 24 does not fit a signed int.
  EXPECT_EQ(mbr[440] | mbr[441] << 8 | mbr[442] << 16 | std::uint32_t(mbr[443]) << 24, 0x96754BA3u);
  // The first partition entry starts at 446; its type is at +4, where 0x07 stands for NTFS, and
  // its first sector at +8.
  EXPECT_EQ(mbr[446 + 4], 0x07);
  EXPECT_EQ(mbr[446 + 8], 63);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  TEmuVfsNode* link = Lookup(f.Machine, "\\\\.\\D:");
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(link->Type, EMU_VFS_DRIVE_LINK);
  // The link shares the drive's root folder instead of having a tree of its own, so both ways of
  // naming the drive reach the same nodes.
  EXPECT_EQ(link->ChildFolder, f.Machine->Drives[3]->Root);
  EXPECT_EQ(link->Size, 4096u);
  std::vector<std::uint8_t> boot = ReadAll(link->Content, 512);
  EXPECT_EQ(std::string(boot.begin() + 3, boot.begin() + 11), "NTFS    ");
  EXPECT_EQ(boot[0x0D], 8);
  EXPECT_EQ(f.Machine->Drives[2]->Quota, 0x8000000u);
  // Neither the root folder nor the device nodes count against the volume's node limit.
  EXPECT_EQ(f.Machine->Drives[2]->NodeCount, 0u);
  EXPECT_EQ(f.Machine->Drives[0], nullptr);
}

// The steps build on each other: later statuses depend on the folders made, entered and removed
// before, so their order matters.
TEST(FileSystem, FolderOperations) {
  TMachineFixture f;
  TEmuProcess* p = f.Process;
  EXPECT_EQ(EmuCreateDirectory(p, "C:\\a"), 0);
  // Names compare without regard to case, and the closing backslash does not make this a different
  // folder.
  EXPECT_EQ(EmuCreateDirectory(p, "c:\\A\\"), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(EmuCreateDirectory(p, "C:\\x\\y"), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(EmuCreateDirectory(p, "E:\\x"), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(EmuCreateDirectory(p, "\\\\.\\newdev"), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(EmuCreateDirectory(p, ("C:\\" + std::string(256, 'n')).c_str()), STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(EmuSetCurrentDirectory(p, "C:\\a"), 0);
  // The folder is stored with a closing backslash, both as the current one and as the one
  // remembered for its drive.
  EXPECT_STREQ(p->CurrentDirectory, "C:\\a\\");
  EXPECT_STREQ(p->DriveDirectories[2], "C:\\a\\");
  EXPECT_EQ(EmuSetCurrentDirectory(p, "C:\\nothere\\deeper"), STATUS_OBJECT_PATH_NOT_FOUND);
  // This also shows that the refused change just before left C:\a as the current folder, as "b"
  // turns up inside it.
  EXPECT_EQ(EmuCreateDirectory(p, "b"), 0);  // relative to the current folder
  EXPECT_EQ(EmuCheckDirectoryExists(p, "C:\\a\\b"), 0);
  // The folder check gives one status whether the last component or a parent is missing; the path
  // check below tells the two apart.
  EXPECT_EQ(EmuCheckDirectoryExists(p, "C:\\a\\c"), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(EmuCheckPathExists(p, "C:\\a\\b"), 0);
  EXPECT_EQ(EmuCheckPathExists(p, "C:\\a\\c"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(EmuCheckPathExists(p, "C:\\q\\c"), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(EmuRemoveDirectory(p, "C:\\a"), STATUS_DIRECTORY_NOT_EMPTY);
  EXPECT_EQ(EmuRemoveDirectory(p, "C:\\a\\zz"), STATUS_OBJECT_NAME_NOT_FOUND);
  ASSERT_EQ(EmuCreateVfsFileCopy(f.Machine, "C:\\file", "x", 1, 0), 0);
  EXPECT_EQ(EmuRemoveDirectory(p, "C:\\file"), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(EmuRemoveDirectory(p, "b"), 0);
  // Being the current folder of the process does not protect it; it only had to be empty, which
  // the removal of "b" achieved.
  EXPECT_EQ(EmuRemoveDirectory(p, "C:\\a"), 0);
  EXPECT_EQ(EmuCheckDirectoryExists(p, "C:\\a"), STATUS_OBJECT_PATH_NOT_FOUND);

  // Attributes: not-settable bits dropped, the folder bit kept; a root has
  // no node and nothing changes.
  ASSERT_EQ(EmuCreateDirectory(p, "C:\\d"), 0);
  EXPECT_EQ(EmuSetFileAttributes(p, "C:\\d", 0x1 | 0x2 | 0x40 | 0x4000), 0);
  TEmuFileInfo info{};
  ASSERT_EQ(EmuGetFileInfoByPath(p, "C:\\d", &info), 0);
  // 0x40 and 0x4000 are dropped, 0x1 and 0x2 are taken and the folder bit 0x10 survives although
  // it was not passed, giving 0x13.
  EXPECT_EQ(info.Attributes, 0x10u | 0x1u | 0x2u);
  EXPECT_EQ(EmuSetFileAttributes(p, "C:\\", 0x1), 0);
  EXPECT_EQ(EmuSetFileAttributes(p, "C:\\none", 0x1), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(EmuGetFileInfoByPath(p, "C:\\d\\", &info), STATUS_OBJECT_NAME_NOT_FOUND);
  // info was filled for C:\d, and the refused call above must not have left the id at zero.
  EXPECT_GT(info.UniqueId, 0u);
}

TEST(FileSystem, NodeLimitRefusesNewNodesUntilOneGoes) {
  TMachineFixture f;
  TEmuVfsVolume* c = f.Machine->Drives[2];
  ASSERT_EQ(EmuCreateDirectory(f.Process, "C:\\keep"), 0);
  // "keep" makes the count 1, so the limit becomes 2 and exactly one more node fits.
  c->NodeLimit = c->NodeCount + 1;
  EXPECT_EQ(EmuCreateDirectory(f.Process, "C:\\one"), 0);
  EXPECT_EQ(EmuCreateDirectory(f.Process, "C:\\two"), STATUS_DISK_FULL);
  // Creation through the machine obeys the same limit as creation through the process.
  EXPECT_EQ(EmuCreateDirectoryPath(f.Machine, "C:\\p\\q", false), STATUS_DISK_FULL);
  EXPECT_EQ(EmuRemoveDirectory(f.Process, "C:\\one"), 0);
  EXPECT_EQ(EmuCreateDirectory(f.Process, "C:\\two"), 0);
}

TEST(FileSystem, DirectoryPathCreation) {
  TMachineFixture f;
  // With true the last component is taken for a file name and only its parents are made, as the
  // two lookups show.
  EXPECT_EQ(EmuCreateDirectoryPath(f.Machine, "C:\\a\\b\\c", true), 0);
  EXPECT_NE(Lookup(f.Machine, "C:\\a\\b"), nullptr);
  EXPECT_EQ(Lookup(f.Machine, "C:\\a\\b\\c"), nullptr);
  EXPECT_EQ(EmuCreateDirectoryPath(f.Machine, "C:\\a\\b\\c", false), 0);
  EXPECT_NE(Lookup(f.Machine, "C:\\a\\b\\c"), nullptr);
  ASSERT_EQ(EmuCreateVfsFileCopy(f.Machine, "C:\\a\\file", "x", 1, 0), 0);
  // A file in the middle of the path cannot serve as a folder and is not replaced by one.
  EXPECT_EQ(EmuCreateDirectoryPath(f.Machine, "C:\\a\\file\\x", false), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(EmuCreateDirectoryPath(f.Machine, ("C:\\" + std::string(255, 'x')).c_str(), false),
            STATUS_OBJECT_PATH_INVALID);
  EXPECT_EQ(EmuCreateDirectoryPath(f.Machine, "Q:\\x", false), STATUS_OBJECT_PATH_INVALID);
}

// Runs a whole search: open, collect, close. The caller gets the opening status and the names in
// the order they were delivered.
std::vector<std::string> Enumerate(TMachineFixture& f, const char* pattern, NTSTATUS* status) {
  std::vector<std::string> names;
  TEmuFileInfo info{};
  TEmuHandle h = 0;
  *status = EmuFindFirstFile(f.Process, pattern, &info, &h);
  if (*status != 0) {
    // A failed search must hand out the invalid handle value, and there is nothing to close.
    EXPECT_EQ(h, 0xFFFFFFFFu);
    return names;
  }
  TEmuObjectHeader* o = nullptr;
  EXPECT_EQ(EmuLookupHandle(f.Process, h, EMU_OBJ_FIND_FILE, 0, &o), 0);
  // The opening call already delivers the first match, so it is recorded before the loop asks for
  // the next.
  names.emplace_back(info.Name, info.NameLength);
  while (o && EmuNextFindEntry(reinterpret_cast<TEmuFindFile*>(o), &info)) names.emplace_back(info.Name, info.NameLength);
  EXPECT_EQ(EmuCloseHandle(f.Process, h), 0);
  return names;
}

TEST(FileSystem, EnumerationMatchesInListOrderWithDotEntriesOutsideRoots) {
  TMachineFixture f;
  // Taken before any search, to prove later that closing the handles released every search object.
  const std::uint32_t objects = f.Machine->ObjectCount;
  for (const char* p : {"C:\\d\\b.txt", "C:\\d\\a.exe", "C:\\d\\noext", "C:\\top.txt"})
    ASSERT_EQ(EmuCreateVfsFileCopy(f.Machine, p, "x", 1, 0), 0);
  struct Case {
    const char* Pattern;
    NTSTATUS Status;
    std::vector<std::string> Names;
  };
  // The dot entries have to match the pattern like other names, so "*.txt" leaves them out and
  // "*." lets them in. Files come in creation order, b.txt before a.exe. A pattern of "." finds
  // the folder itself, which a root cannot offer.
  const Case cases[] = {
      {"C:\\d\\*", 0, {".", "..", "b.txt", "a.exe", "noext"}},
      {"C:\\d\\*.*", 0, {".", "..", "b.txt", "a.exe", "noext"}},
      {"C:\\d\\*.txt", 0, {"b.txt"}},
      {"C:\\d\\*.", 0, {".", "..", "noext"}},
      {"C:\\d\\?.EXE", 0, {"a.exe"}},
      {"C:\\d\\.", 0, {"d"}},
      {"C:\\*", 0, {"d", "top.txt"}},
      {"C:\\.", STATUS_NO_SUCH_FILE, {}},
      {"C:\\d\\*.bin", STATUS_NO_SUCH_FILE, {}},
      {"C:\\none\\*", STATUS_OBJECT_PATH_NOT_FOUND, {}},
  };
  for (const Case& c : cases) {
    NTSTATUS s = 0;
    EXPECT_EQ(Enumerate(f, c.Pattern, &s), c.Names) << c.Pattern;
    EXPECT_EQ(s, c.Status) << c.Pattern;
  }
  EXPECT_EQ(f.Machine->ObjectCount, objects);
  EXPECT_EQ(f.Machine->ObjectBytes, 0u);
  // A full handle table refuses the search before anything is made.
  f.Process->HandleTable.Limit = f.Process->HandleTable.InUse;
  NTSTATUS s = 0;
  Enumerate(f, "C:\\d\\*", &s);
  EXPECT_EQ(s, STATUS_INSUFFICIENT_RESOURCES);
}

TEST(FileSystem, SearchCopiesAreChargedToTheObjectBudget) {
  TMachineFixture f;
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(EmuCreateVfsFileCopy(f.Machine, ("C:\\many\\file" + std::to_string(i)).c_str(), "x", 1, 0), 0);
  // This comes to 912 bytes. The matches are copied when the search opens, so 40 files and two dot
  // entries overrun it during the opening call.
  f.Machine->ObjectBudget = 112 + 10 * 80;  // the search object and about ten copies
  NTSTATUS s = 0;
  Enumerate(f, "C:\\many\\*", &s);
  EXPECT_EQ(s, STATUS_NO_MEMORY);
  // The failed opening has to return the copies it had already charged.
  EXPECT_EQ(f.Machine->ObjectBytes, 0u);
  f.Machine->ObjectBudget = 0x100000;
  EXPECT_EQ(Enumerate(f, "C:\\many\\*", &s).size(), 42u);
}

TEST(ContentStream, AgreesWithAByteVectorOverRandomWritesAndSizes) {
  std::mt19937 rng(5);
  TEmuContentStream stream;
  std::vector<std::uint8_t> oracle;
  for (int step = 0; step < 400; ++step) {
    const std::uint32_t op = rng() % 3;
    if (op == 0) {
      // An offset beyond the current end leaves a gap, which must read back as zeros, just as the
      // vector's resize fills it.
      const std::uint64_t offset = rng() % 300000;
      std::vector<std::uint8_t> data(rng() % 70000);
      for (auto& b : data) b = std::uint8_t(rng());
      std::uint32_t put = 0;
      ASSERT_EQ(stream.WriteAt(std::int64_t(offset), data.data(), std::uint32_t(data.size()), &put, nullptr), 0);
      if (oracle.size() < offset + data.size()) oracle.resize(offset + data.size(), 0);
      std::memcpy(oracle.data() + offset, data.data(), data.size());
    } else if (op == 1) {
      const std::uint64_t size = rng() % 300000;
      ASSERT_EQ(stream.SetSize(std::int64_t(size)), 0);
      // Shrinking and growing again must give zeros, not the bytes that were there before.
      oracle.resize(size, 0);
    } else {
      // Avoids a division by zero while the stream is empty, the one case in which no bytes are
      // wanted and the read must fail.
      const std::uint64_t offset = oracle.empty() ? 0 : rng() % oracle.size();
      std::vector<std::uint8_t> got(rng() % 100000 + 1);
      std::uint32_t n = 0;
      const TResultCode rc = stream.ReadAt(std::int64_t(offset), got.data(), std::uint32_t(got.size()), &n, nullptr);
      const std::size_t want = std::min<std::size_t>(got.size(), oracle.size() - offset);
      if (want == 0) {
        EXPECT_LT(rc, 0);
        continue;
      }
      // The count is asserted first, so the comparison covers only bytes the read delivered.
      ASSERT_EQ(n, want);
      ASSERT_EQ(std::memcmp(got.data(), oracle.data() + offset, want), 0) << step;
    }
  }
  std::int64_t size = 0;
  stream.GetSize(&size);
  EXPECT_EQ(std::uint64_t(size), oracle.size());
  // Writes that would pass 1 GiB are refused before any allocation.
  std::uint32_t put = 0;
  EXPECT_LT(stream.WriteAt(0x40000000 - 2, "abcd", 4, &put, nullptr), 0);
  // Offset plus length would overflow a signed 64-bit number here, so the limit has to hold
  // without relying on that sum.
  EXPECT_LT(stream.WriteAt(INT64_MAX - 1, "abcd", 4, &put, nullptr), 0);
  EXPECT_LT(stream.SetSize(0x40000001), 0);
}

class ContentTest : public ::testing::Test {
 protected:
  // The file starts without content, so nothing is charged to the volume before a test asks for
  // it.
  TEmuVfsNode* NewFile(const char* path) {
    EXPECT_EQ(EmuCreateVfsFileCopy(f.Machine, path, nullptr, 0, 0), 0);
    return Lookup(f.Machine, path);
  }
  TMachineFixture f;
  TEmuVfsVolume* C() { return f.Machine->Drives[2]; }
};

TEST_F(ContentTest, AllocationIsChargedInPagesWithinOneGigabyteAndTheQuota) {
  TEmuVfsNode* n = NewFile("C:\\f");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(C()->UsedBytes, 0u);
  // One byte is charged as a full page of 4096; 8193 bytes need three pages, 12288.
  EXPECT_TRUE(EmuSetVfsAllocation(n, 1));
  EXPECT_EQ(C()->UsedBytes, 4096u);
  EXPECT_EQ(n->AllocatedBytes, 4096u);
  EXPECT_TRUE(n->Flags & EMU_VFS_OWNED_CONTENT);
  EXPECT_TRUE(EmuSetVfsAllocation(n, 8193));
  EXPECT_EQ(C()->UsedBytes, 12288u);
  EXPECT_FALSE(EmuSetVfsAllocation(n, 0x40000001));
  // Rounding this size up to a page would wrap to zero, yet it must be refused and not taken for
  // an empty file.
  EXPECT_FALSE(EmuSetVfsAllocation(n, ~0ULL));
  EXPECT_FALSE(EmuSetVfsAllocation(n, C()->Quota + 1));
  // Refused requests must leave both the node and the volume at their former amounts.
  EXPECT_EQ(n->AllocatedBytes, 12288u);
  EXPECT_EQ(C()->UsedBytes, 12288u);
  C()->Quota = 16384;
  EXPECT_TRUE(EmuSetVfsAllocation(n, 16384));
  // The quota is four pages, and the extra byte would need a fifth.
  EXPECT_FALSE(EmuSetVfsAllocation(n, 16385));
  EXPECT_TRUE(EmuSetVfsAllocation(n, 100));
  EXPECT_EQ(C()->UsedBytes, 4096u);
  n->Flags |= EMU_VFS_MODIFIED;
  EXPECT_TRUE(EmuSetVfsAllocation(n, 0));
  EXPECT_EQ(C()->UsedBytes, 0u);
  EXPECT_FALSE(n->Flags & EMU_VFS_MODIFIED);
  // Folders and devices have no content of their own.
  ASSERT_EQ(EmuCreateDirectory(f.Process, "C:\\dir"), 0);
  EXPECT_FALSE(EmuSetVfsAllocation(Lookup(f.Machine, "C:\\dir"), 10));
  EXPECT_FALSE(EmuSetVfsAllocation(Lookup(f.Machine, "\\\\.\\PhysicalDrive0"), 10));
  // Deleting a file gives its bytes back.
  EXPECT_TRUE(EmuSetVfsAllocation(n, 5000));
  // The 5000 bytes above were charged as 8192. The node is gone after this call, so n must not be
  // used again.
  EmuDeleteVfsNode(n);
  EXPECT_EQ(C()->UsedBytes, 0u);
}

TEST_F(ContentTest, SharedContentBecomesAPrivateCopyOfTheRoundedLogicalSize) {
  static const std::uint8_t image[3] = {'M', 'Z', 0x90};
  ASSERT_EQ(EmuCreateVfsMemoryFile(f.Machine, "C:\\prog\\p.exe", nullptr, image, 3, 5000,
                                   EMU_VFS_SHARED_CONTENT),
            0);
  TEmuVfsNode* n = Lookup(f.Machine, "C:\\prog\\p.exe");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Size, 5000u);
  EXPECT_TRUE(n->Flags & EMU_VFS_SPARSE_TAIL);
  EXPECT_TRUE(n->Flags & EMU_VFS_NOT_CHARGED);
  n->ImageSectionCount = 1;
  // A node with an image section cannot have its content swapped; the count has to fall to zero
  // first.
  EXPECT_FALSE(EmuMakeVfsContentPrivate(n));
  n->ImageSectionCount = 0;
  ASSERT_TRUE(EmuMakeVfsContentPrivate(n));
  // The copy follows the logical size of 5000, rounded up to two pages, not the three stored
  // bytes, and from now on it is charged to the volume.
  EXPECT_EQ(n->AllocatedBytes, 8192u);
  EXPECT_EQ(C()->UsedBytes, 8192u);
  EXPECT_FALSE(n->Flags & (EMU_VFS_SHARED_CONTENT | EMU_VFS_NOT_CHARGED));
  std::vector<std::uint8_t> bytes = ReadAll(n->Content, 8192);
  ASSERT_EQ(bytes.size(), 8192u);
  EXPECT_EQ(std::memcmp(bytes.data(), image, 3), 0);
  for (std::size_t i = 3; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0) << i;
  // The shared buffer itself is untouched.
  EXPECT_EQ(image[0], 'M');
}

TEST_F(ContentTest, CreatingRoutinesRefuseExistingNamesAndCopyContent) {
  const std::string data(10000, 'q');
  ASSERT_EQ(EmuCreateVfsFileCopy(f.Machine, "D:\\x\\y\\z.bin", data.data(), std::uint32_t(data.size()), 0), 0);
  TEmuVfsNode* n = Lookup(f.Machine, "D:\\x\\y\\z.bin");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->Size, data.size());
  EXPECT_EQ(f.Machine->Drives[3]->UsedBytes, 12288u);
  std::vector<std::uint8_t> got = ReadAll(n->Content, data.size());
  EXPECT_EQ(std::string(got.begin(), got.end()), data);
  // The spelling differs only in case, so this is an existing name and the file is not
  // overwritten.
  EXPECT_EQ(EmuCreateVfsFileCopy(f.Machine, "D:\\x\\y\\Z.BIN", "a", 1, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(EmuCreateVfsFileCopy(f.Machine, "Q:\\a", "a", 1, 0), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(EmuCreateVfsFileCopy(f.Machine, "D:\\x\\y\\z.bin\\w", "a", 1, 0), STATUS_UNSUCCESSFUL);
  // A stream file takes the client's stream as it is; it is charged nowhere.
  auto* stream = new TykBasMemoryStream();
  stream->WriteAt(0, "sample", 6, nullptr, nullptr);
  // The owned-content flag hands the stream over to the node, so the test does not delete it.
  ASSERT_EQ(EmuCreateVfsStreamFile(f.Machine, "C:\\s\\sample.exe", stream,
                                   EMU_VFS_OWNED_CONTENT | EMU_VFS_READ_ONLY_CONTENT),
            0);
  TEmuVfsNode* s = Lookup(f.Machine, "C:\\s\\sample.exe");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Size, 6u);
  EXPECT_EQ(s->Content, stream);
  EXPECT_EQ(C()->UsedBytes, 0u);
  EXPECT_FALSE(EmuSetVfsAllocation(s, 100));  // read-only attached content
  EXPECT_EQ(EmuCreateVfsStreamFile(f.Machine, "C:\\s\\sample.exe", nullptr, 0), STATUS_UNSUCCESSFUL);
}

}  // namespace
