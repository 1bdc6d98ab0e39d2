// File objects and file operations: dispositions, sharing, reads and writes
// through host and guest buffers, end of file, times, delete, copy, move and
// the event of the last close.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "machine/files/content_store.h"
#include "machine/files/file_object.h"
#include "machine/files/vfs.h"
#include "machine_fixture.h"

namespace {

// Drives the emulated file calls of a guest process and checks what they leave behind in the
// machine. A test usually opens a handle through the fixture's helper, acts on it, then compares
// three places: the status returned, the node and volume counters behind the path, and the queue
// of machine events. The path lookups go around the handles, so they see a file's state without
// changing its position or sharing. Some tests also write node fields directly, such as the
// section counts, to set up a state that no file call here produces. Events appear when written
// files are closed, so closing must come before draining the queue.
constexpr std::uint32_t kRead = 0x80000000u;
constexpr std::uint32_t kWrite = 0x40000000u;
constexpr std::uint32_t kReadWrite = kRead | kWrite;

// gtest builds a new fixture object for each test, so limits, quotas and node fields changed by
// one test cannot reach the next. Handles that a test leaves open are still open when the fixture
// goes down.
class FileTest : public ::testing::Test {
 protected:
  // Checks the status inside the helper, so a refused open can be written as a bare statement. On
  // an expected failure the handle must come back as 0xFFFFFFFF. A mismatch is recorded but does
  // not stop the test, and the caller then goes on with whatever handle was returned.
  TEmuHandle Open(const char* path, std::uint32_t access, std::uint32_t share, std::uint32_t disposition,
                  NTSTATUS expect = 0, std::uint32_t* reply = nullptr, std::uint32_t flags = 0) {
    // Starts at 0, so the check for 0xFFFFFFFF after a refusal proves that the call itself stored
    // the value.
    TEmuHandle h = 0;
    EXPECT_EQ(EmuCreateFile(f.Process, path, access, share, disposition, flags, &h, reply), expect) << path;
    if (expect != 0) {
      EXPECT_EQ(h, 0xFFFFFFFFu);
    }
    return h;
  }
  // Passes a host pointer and a guest address of 0, the reverse of what the guest memory test
  // does. Without an offset the data goes to the handle's own position. The byte count is compared
  // only on success, so callers expecting a refusal just look at the returned status.
  NTSTATUS Write(TEmuHandle h, const std::string& data, std::uint64_t offset = EMU_FILE_USE_POSITION) {
    std::uint32_t n = 0;
    NTSTATUS s = EmuWriteFile(f.Accessor(), h, offset, data.data(), 0, std::uint32_t(data.size()), &n);
    if (s == 0) {
      EXPECT_EQ(n, data.size());
    }
    return s;
  }
  // The returned string is cut to the bytes actually read, so its length doubles as the count. A
  // failed read and a read of 0 bytes both give an empty string; pass status to tell them apart.
  std::string Read(TEmuHandle h, std::uint32_t length, std::uint64_t offset = EMU_FILE_USE_POSITION,
                   NTSTATUS* status = nullptr) {
    // The filler makes a byte that was counted but not stored show up as a wrong character instead
    // of a plausible zero.
    std::string out(length, '\xEE');
    std::uint32_t n = 0;
    NTSTATUS s = EmuReadFile(f.Accessor(), h, offset, out.data(), 0, length, &n);
    if (status) *status = s;
    out.resize(s == 0 ? n : 0);
    return out;
  }
  std::string Content(const char* path) {
    TEmuVfsDirectory* d = nullptr;
    TEmuVfsNode* n = nullptr;
    EmuResolveVfsPath(f.Machine, path, &d, &n, nullptr);
    if (!n) return "<none>";
    std::string out(n->Size, '\0');
    std::uint32_t got = 0;
    // A file that has never held data can have a null Content, as the quota test checks, so the
    // stream is touched only when there is one and the size is not 0.
    if (n->Content && n->Size) n->Content->ReadAt(0, out.data(), std::uint32_t(n->Size), &got, nullptr);
    return out;
  }
  // Gives null when the path leads to no node. The pointer is the live node, not a copy, so tests
  // both inspect and alter it; after a delete, look the path up again instead of reusing an old
  // pointer.
  TEmuVfsNode* Node(const char* path) {
    TEmuVfsDirectory* d = nullptr;
    TEmuVfsNode* n = nullptr;
    EmuResolveVfsPath(f.Machine, path, &d, &n, nullptr);
    return n;
  }
  // Creates the file without a handle, so no close follows and no write event is queued for it.
  // The ASSERT ends only this helper when it fails, not the test that called it.
  void MakeFile(const char* path, const std::string& data) {
    ASSERT_EQ(EmuCreateVfsFileCopy(f.Machine, path, data.data(), std::uint32_t(data.size()), 0), 0);
  }
  // Empties the queue, so a second call in the same test returns only what was queued since the
  // first.
  std::vector<TEmuMachineEvent> Events() {
    std::vector<TEmuMachineEvent> out;
    TEmuMachineEvent e{};
    while (EmuTakeMachineEvent(f.Machine, &e)) out.push_back(e);
    return out;
  }
  TMachineFixture f;
};

TEST_F(FileTest, EveryDispositionOnExistingAndMissingFiles) {
  struct Case {
    std::uint32_t Disposition;
    bool Exists;
    NTSTATUS Status;
    std::uint32_t Reply;
    const char* After;  // content afterwards
  };
  // Covers the five dispositions, each against an existing and a missing file. The reply is
  // checked on refusals too: a collision must still report that the file exists, and a failed open
  // that it does not.
  const Case cases[] = {
      {EMU_CREATE_NEW, true, STATUS_OBJECT_NAME_COLLISION, EMU_FILE_EXISTS, "old"},
      {EMU_CREATE_NEW, false, 0, EMU_FILE_CREATED, ""},
      {EMU_CREATE_ALWAYS, true, 0, EMU_FILE_OVERWRITTEN, ""},
      {EMU_CREATE_ALWAYS, false, 0, EMU_FILE_CREATED, ""},
      {EMU_OPEN_EXISTING, true, 0, EMU_FILE_OPENED, "old"},
      {EMU_OPEN_EXISTING, false, STATUS_OBJECT_NAME_NOT_FOUND, EMU_FILE_DOES_NOT_EXIST, "<none>"},
      {EMU_OPEN_ALWAYS, true, 0, EMU_FILE_OPENED, "old"},
      {EMU_OPEN_ALWAYS, false, 0, EMU_FILE_CREATED, ""},
      {EMU_TRUNCATE_EXISTING, true, 0, EMU_FILE_OVERWRITTEN, ""},
      {EMU_TRUNCATE_EXISTING, false, STATUS_OBJECT_NAME_NOT_FOUND, EMU_FILE_DOES_NOT_EXIST, "<none>"},
  };
  int i = 0;
  for (const Case& c : cases) {
    // Each row works on its own path, so a file created or truncated by one row cannot change the
    // starting state of the next.
    const std::string path = "C:\\d" + std::to_string(i++) + ".bin";
    if (c.Exists) MakeFile(path.c_str(), "old");
    std::uint32_t reply = 0;
    TEmuHandle h = Open(path.c_str(), kReadWrite, 0, c.Disposition, c.Status, &reply);
    EXPECT_EQ(reply, c.Reply) << path;
    EXPECT_EQ(Content(path.c_str()), c.After) << path;
    if (c.Status == 0) {
      TEmuVfsNode* n = Node(path.c_str());
      EXPECT_TRUE(n->Flags & EMU_VFS_OPENED);
      EXPECT_EQ(n->OpenCount, 1);
      // The truncated mark is for content that was really thrown away. EMU_CREATE_ALWAYS on "old"
      // replies overwritten and sets it; the same disposition on a missing file replies created
      // and must leave it clear.
      EXPECT_EQ(bool(n->Flags & EMU_VFS_TRUNCATED), c.Exists && c.Reply == EMU_FILE_OVERWRITTEN) << path;
      EXPECT_EQ(EmuCloseHandle(f.Process, h), 0);
      EXPECT_EQ(n->OpenCount, 0);
    }
  }
  // Overwriting needs write access; a mapped file cannot be overwritten.
  MakeFile("C:\\m.bin", "data");
  Open("C:\\m.bin", kRead, 7, EMU_CREATE_ALWAYS, STATUS_ACCESS_DENIED);
  Node("C:\\m.bin")->SectionCount = 1;
  Open("C:\\m.bin", kReadWrite, 7, EMU_CREATE_ALWAYS, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Content("C:\\m.bin"), "data");
  // Lifted before the next two opens, so their refusal can only come from the disposition values 0
  // and 6 and not from the mapping.
  Node("C:\\m.bin")->SectionCount = 0;
  Open("C:\\m.bin", kReadWrite, 7, 0, STATUS_INVALID_PARAMETER);
  Open("C:\\m.bin", kReadWrite, 7, 6, STATUS_INVALID_PARAMETER);
}

TEST_F(FileTest, OpenRefusals) {
  MakeFile("C:\\ro.txt", "r");
  Node("C:\\ro.txt")->Attributes |= EMU_FILE_ATTRIBUTE_READONLY;
  ASSERT_EQ(EmuCreateDirectory(f.Process, "C:\\dir"), 0);
  // The folder "long" does not exist, yet the row expects an invalid name and not a missing path.
  // The ".." therefore has to cancel the folder before any lookup, and the overlong name is what
  // refuses the open.
  const std::string longName = "C:\\long\\..\\" + std::string(256, 'a');
  struct Case {
    const char* Path;
    std::uint32_t Access, Share, Disposition;
    NTSTATUS Status;
  };
  // The last row keeps a pointer into longName, so that string must outlive the table. A trailing
  // backslash is refused even where the folder exists. No earlier row holds PhysicalDrive0 open,
  // so its sharing violation comes from the requested share mode alone: 1 is refused and 3 is
  // accepted.
  const Case cases[] = {
      {"C:\\ro.txt", kWrite, 7, EMU_OPEN_EXISTING, STATUS_ACCESS_DENIED},
      {"C:\\ro.txt", 0x2, 7, EMU_OPEN_EXISTING, STATUS_ACCESS_DENIED},
      {"C:\\ro.txt", kRead, 7, EMU_OPEN_EXISTING, 0},
      {"C:\\dir", kRead, 7, EMU_OPEN_EXISTING, STATUS_FILE_IS_A_DIRECTORY},
      {"C:\\dir\\", kRead, 7, EMU_OPEN_ALWAYS, STATUS_OBJECT_PATH_NOT_FOUND},
      {"C:\\", kRead, 7, EMU_OPEN_ALWAYS, STATUS_OBJECT_PATH_NOT_FOUND},
      {"C:\\none\\x", kRead, 7, EMU_OPEN_ALWAYS, STATUS_OBJECT_PATH_NOT_FOUND},
      {"", kRead, 7, EMU_OPEN_ALWAYS, STATUS_OBJECT_PATH_INVALID},
      {"\\\\.\\newdevice", kRead, 7, EMU_OPEN_ALWAYS, STATUS_NO_SUCH_DEVICE},
      {"\\\\.\\PhysicalDrive0", kRead, 1, EMU_OPEN_EXISTING, STATUS_SHARING_VIOLATION},
      {"\\\\.\\PhysicalDrive0", kRead, 3, EMU_OPEN_EXISTING, 0},
      {longName.c_str(), kRead, 7, EMU_CREATE_NEW, STATUS_OBJECT_NAME_INVALID},
  };
  for (const Case& c : cases) Open(c.Path, c.Access, c.Share, c.Disposition, c.Status);
  // The node limit refuses new files; the handle limit removes the new node again.
  TEmuVfsVolume* v = f.Machine->Drives[2];
  // Kept so that it can be put back before the handle limit is tested; otherwise a full volume
  // could refuse that open first.
  const std::uint32_t limit = v->NodeLimit;
  v->NodeLimit = v->NodeCount;
  Open("C:\\new.txt", kRead, 7, EMU_CREATE_NEW, STATUS_DISK_FULL);
  // A stream of a missing file needs room for two nodes.
  v->NodeLimit = v->NodeCount + 1;
  Open("C:\\new.txt:s", kRead, 7, EMU_CREATE_NEW, STATUS_DISK_FULL);
  // With room for one node, the host file alone would fit. The count must still be one below the
  // limit, which shows that the failed open left no host file without its stream.
  EXPECT_EQ(v->NodeCount, v->NodeLimit - 1);
  v->NodeLimit = v->NodeCount + 2;
  // Exactly two free nodes are enough: one for new.txt and one for its stream. The handle is
  // closed at once and nothing was written, so the delete that follows has no open handle or event
  // to wait for.
  EmuCloseHandle(f.Process, Open("C:\\new.txt:s", kRead, 7, EMU_CREATE_NEW));
  EXPECT_EQ(v->NodeCount, v->NodeLimit);
  EXPECT_EQ(EmuDeleteFile(f.Process, "C:\\new.txt"), 0);
  v->NodeLimit = limit;
  // No further handle can be issued now, so the open fails after the name and node checks have
  // passed. The node count must end where it began, or each such failure would use up a node of
  // the volume.
  f.Process->HandleTable.Limit = f.Process->HandleTable.InUse;
  const std::uint32_t nodes = v->NodeCount;
  Open("C:\\new.txt", kRead, 7, EMU_CREATE_NEW, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Node("C:\\new.txt"), nullptr);
  EXPECT_EQ(v->NodeCount, nodes);
}

// Sharing is checked both ways: the second open's access against what the first shares, and the
// first open's access against what the second shares. With the first at write and share 3, a
// reader offering only share 1 fails because it does not tolerate the writer already there.
TEST_F(FileTest, SharingBetweenOpens) {
  struct Case {
    std::uint32_t FirstAccess, FirstShare, SecondAccess, SecondShare;
    NTSTATUS Status;
  };
  // The 0x10000 rows turn on share bit 4. With 7 on both sides the opens coexist; when the 0x1
  // side offers only 3 they clash, whichever of the two came first.
  const Case cases[] = {
      {kRead, 1, kWrite, 7, STATUS_SHARING_VIOLATION},
      {kRead, 1, kRead, 3, 0},
      {kRead, 1, kRead, 2, STATUS_SHARING_VIOLATION},  // the first reads: the second must share reading
      {kWrite, 3, kRead, 1, STATUS_SHARING_VIOLATION},  // the first writes: the second must share writing
      {kWrite, 3, kRead, 3, 0},
      {0x1, 7, 0x10000, 7, 0},
      {0x1, 3, 0x10000, 7, STATUS_SHARING_VIOLATION},
      {0x10000, 7, 0x1, 3, STATUS_SHARING_VIOLATION},
      {0x80, 0, 0x80, 0, 0},  // attribute reads take no part in sharing
  };
  int i = 0;
  for (const Case& c : cases) {
    const std::string path = "C:\\s" + std::to_string(i++);
    MakeFile(path.c_str(), "x");
    TEmuHandle first = Open(path.c_str(), c.FirstAccess, c.FirstShare, EMU_OPEN_EXISTING);
    TEmuHandle second = Open(path.c_str(), c.SecondAccess, c.SecondShare, EMU_OPEN_EXISTING, c.Status);
    if (c.Status == 0) {
      EXPECT_EQ(EmuCloseHandle(f.Process, second), 0);
    }
    EXPECT_EQ(EmuCloseHandle(f.Process, first), 0);
  }
  // An image section keeps writers away.
  MakeFile("C:\\img.exe", "MZ");
  // The file has no open handle, so the image section is the only thing that can refuse the
  // writer. The check is asked directly and opens nothing.
  Node("C:\\img.exe")->ImageSectionCount = 1;
  EXPECT_FALSE(EmuCheckShareAccess(Node("C:\\img.exe"), kWrite, 7));
  EXPECT_TRUE(EmuCheckShareAccess(Node("C:\\img.exe"), kRead, 7));
}

// The position moves by the bytes transferred, also when an offset is given. After both writes it
// is 11; the read of 5 at offset 0 sets it to 5, so the next read returns the 6 bytes that are
// left.
TEST_F(FileTest, ReadsAndWritesMoveThePositionUnlessOverlapped) {
  TEmuHandle h = Open("C:\\rw.bin", kReadWrite, 0, EMU_CREATE_NEW);
  EXPECT_EQ(Write(h, "hello"), 0);
  EXPECT_EQ(Write(h, " world"), 0);
  EXPECT_EQ(Read(h, 5, 0), "hello");
  EXPECT_EQ(Read(h, 100), " world");  // short read at the position
  NTSTATUS s = 0;
  EXPECT_EQ(Read(h, 10, EMU_FILE_USE_POSITION, &s), "");  // at the end: 0 bytes
  EXPECT_EQ(s, 0);
  // The file is 11 bytes long. A read exactly at 11 succeeds with 0 bytes, while one starting at
  // 12, past the end, is an error.
  Read(h, 1, 12, &s);
  EXPECT_EQ(s, STATUS_END_OF_FILE);
  EXPECT_EQ(Write(h, "XY", 20), 0);  // a gap reads as zeros
  // Bytes 11 to 19 were never written and must be zero, which makes 22 bytes with "XY". The length
  // is given because the literal contains zeros and would otherwise end at the first.
  EXPECT_EQ(Content("C:\\rw.bin"), std::string("hello world\0\0\0\0\0\0\0\0\0XY", 22));
  TEmuVfsNode* n = Node("C:\\rw.bin");
  // Compares for equality within the mask, so an unexpected flag among those bits fails as well as
  // a missing one.
  EXPECT_EQ(n->Flags & 0x11Fu, EMU_VFS_CREATED | EMU_VFS_OPENED | EMU_VFS_READ | EMU_VFS_WRITTEN |
                                       EMU_VFS_GREW | EMU_VFS_MODIFIED);
  EXPECT_EQ(EmuCloseHandle(f.Process, h), 0);
  // An overlapped handle reads and writes at the given offsets only.
  TEmuHandle o = Open("C:\\rw.bin", kReadWrite, 0, EMU_OPEN_EXISTING, 0, nullptr, EMU_FILE_FLAG_OVERLAPPED);
  EXPECT_EQ(Write(o, "AB", 0), 0);
  // The write at offset 0 did not move this handle's position, so the read still starts at 0. On
  // an ordinary handle it would start at 2 and return "llo".
  EXPECT_EQ(Read(o, 3), "ABl");
  EXPECT_EQ(EmuCloseHandle(f.Process, o), 0);
  // Access bits and handle types are checked.
  TEmuHandle ro = Open("C:\\rw.bin", kRead, 7, EMU_OPEN_EXISTING);
  EXPECT_EQ(Write(ro, "z"), STATUS_ACCESS_DENIED);
  TEmuHandle wo = Open("C:\\rw.bin", 0x2, 7, EMU_OPEN_EXISTING);
  Read(wo, 1, 0, &s);
  EXPECT_EQ(s, STATUS_ACCESS_DENIED);
  Read(0x1234, 1, 0, &s);
  EXPECT_EQ(s, STATUS_INVALID_HANDLE);
  // A live handle to another kind of object must give a type mismatch, distinct from the invalid
  // handle reported for a value that has no entry.
  TEmuObjectHeader* e = EmuCreateObject(f.Machine, nullptr, EMU_OBJ_EVENT, sizeof(TEmuObjectHeader));
  TEmuHandle eh = 0;
  ASSERT_EQ(EmuCreateHandle(f.Process, e, 0x1F0003, 0, 0, &eh), 0);
  Read(eh, 1, 0, &s);
  EXPECT_EQ(s, STATUS_OBJECT_TYPE_MISMATCH);
}

TEST_F(FileTest, LargeFileWrittenAndReadInPiecesThroughGuestMemory) {
  // Pieces are at most 0x3FFFF bytes, one less than this buffer, so neither the staged writes nor
  // the reads can run past its end.
  const std::uint64_t buffer = f.Allocate(0x40000);
  ASSERT_NE(buffer, 0u);
  TEmuHandle h = Open("C:\\big.bin", kReadWrite, 0, EMU_CREATE_NEW);
  // The fixed seed gives the same piece sizes and bytes on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::string expected;
  // 3 MiB in pieces of odd sizes, each staged in guest memory.
  while (expected.size() < 3 * 1024 * 1024) {
    std::string piece(1 + rng() % 0x3FFFF, '\0');
    for (auto& c : piece) c = char(rng());
    f.Poke(buffer, std::vector<std::uint8_t>(piece.begin(), piece.end()));
    std::uint32_t n = 0;
    // The null host pointer together with a guest address selects guest memory as the source.
    ASSERT_EQ(EmuWriteFile(f.Accessor(), h, EMU_FILE_USE_POSITION, nullptr, buffer, std::uint32_t(piece.size()), &n), 0);
    ASSERT_EQ(n, piece.size());
    expected += piece;
  }
  EXPECT_EQ(Node("C:\\big.bin")->Size, expected.size());
  // A volume is charged in units of 4096 bytes, so 5000 bytes would count as 8192. The sum is
  // exact because big.bin is the only file charged to this drive.
  EXPECT_EQ(f.Machine->Drives[2]->UsedBytes, (expected.size() + 4095) / 4096 * 4096);
  // Read back in other piece sizes, into guest memory.
  std::string back;
  for (std::uint64_t offset = 0; offset < expected.size();) {
    const std::uint32_t want = 1 + rng() % 0x3FFFF;
    std::uint32_t n = 0;
    ASSERT_EQ(EmuReadFile(f.Accessor(), h, offset, nullptr, buffer, want, &n), 0);
    // Only the n bytes just read are taken, because the buffer still holds older data beyond them
    // and the last read is shorter than asked.
    std::vector<std::uint8_t> got = f.Peek(buffer, n);
    back.append(got.begin(), got.end());
    offset += n;
    // Ends the test if a read makes no progress; without it a result of 0 bytes would repeat the
    // loop for ever.
    ASSERT_GT(n, 0u);
  }
  // Compared as a bool, so a mismatch does not print megabytes of random bytes.
  EXPECT_TRUE(back == expected);
  // A guest buffer that is not mapped faults the call.
  std::uint32_t n = 0;
  EXPECT_EQ(EmuReadFile(f.Accessor(), h, 0, nullptr, 0x1000, 16, &n), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(EmuWriteFile(f.Accessor(), h, 0, nullptr, 0x1000, 16, &n), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(EmuCloseHandle(f.Process, h), 0);
}

TEST_F(FileTest, HugeWritesAndOffsetsAreRefusedBeforeAnyAllocation) {
  TEmuVfsVolume* c = f.Machine->Drives[2];
  // Drive letters index the volume table from A, so 2 is C: and 3 is D:. The quota of 1 MiB lies
  // far below each offset tried here.
  c->Quota = 1 << 20;
  TEmuHandle h = Open("C:\\q.bin", kReadWrite, 0, EMU_CREATE_NEW);
  std::uint32_t n = 0;
  const std::string small = "abc";
  // The first end, rounded up to 4096 in 64 bits, would wrap to 0 and look tiny. The second is
  // negative if taken as signed. The third starts at 1 GiB, and the fourth starts just below it
  // but ends past it with its 3 bytes.
  for (std::uint64_t offset : {0xFFFFFFFFFFFFFFF0ull, 0x8000000000000000ull, 0x40000000ull, 0x3FFFFFFFull}) {
    EXPECT_EQ(EmuWriteFile(f.Accessor(), h, offset, small.data(), 0, 3, &n), STATUS_DISK_FULL) << offset;
    EXPECT_EQ(n, 0u);
  }
  // A 4 GB write is cut to 16 MiB and then refused by the quota: nothing is
  // written, charged or allocated.
  EXPECT_EQ(EmuWriteFile(f.Accessor(), h, 0, nullptr, 0x10000, 0xFFFFFFFFu, &n), STATUS_DISK_FULL);
  EXPECT_EQ(c->UsedBytes, 0u);
  EXPECT_EQ(Node("C:\\q.bin")->Size, 0u);
  EXPECT_EQ(Node("C:\\q.bin")->Content, nullptr);
  // Filling the quota: the write that would pass it fails and leaves the file.
  const std::string chunk(256 * 1024, 'z');
  // Four chunks of 256 KiB reach the quota exactly, which is allowed; four bytes more are not. The
  // final size of 1 MiB also shows that the refused writes before the loop left the position at 0.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Write(h, chunk), 0);
  EXPECT_EQ(Write(h, "more"), STATUS_DISK_FULL);
  EXPECT_EQ(Node("C:\\q.bin")->Size, 1u << 20);
  EXPECT_EQ(c->UsedBytes, 1u << 20);
  // Set-size past 1 GiB is refused too.
  reinterpret_cast<TEmuFileObject*>(EmuGetHandleEntry(f.Process, h)->Object)->Position = 0x40000001;
  EXPECT_EQ(EmuSetEndOfFile(f.Process, h), STATUS_DISK_FULL);
  EXPECT_EQ(Node("C:\\q.bin")->Size, 1u << 20);
}

// The new end is taken from the handle's position and not from an argument, which is why the tests
// set Position before each call.
TEST_F(FileTest, EndOfFileShrinksAndGrowsWithZeros) {
  TEmuHandle h = Open("C:\\e.bin", kReadWrite, 0, EMU_CREATE_NEW);
  EXPECT_EQ(Write(h, "0123456789"), 0);
  auto* file = reinterpret_cast<TEmuFileObject*>(EmuGetHandleEntry(f.Process, h)->Object);
  file->Position = 4;
  EXPECT_EQ(EmuSetEndOfFile(f.Process, h), 0);
  EXPECT_EQ(Content("C:\\e.bin"), "0123");
  // Growing from 4 back to 8 bytes must give zeros. The cut-off "4567" may not reappear, even if
  // its storage is still there.
  file->Position = 8;
  EXPECT_EQ(EmuSetEndOfFile(f.Process, h), 0);
  EXPECT_EQ(Content("C:\\e.bin"), std::string("0123\0\0\0\0", 8));
  EXPECT_TRUE(Node("C:\\e.bin")->Flags & EMU_VFS_END_SET);
  Node("C:\\e.bin")->SectionCount = 1;
  Node("C:\\e.bin")->LargestSection = 4096;
  // The requested end of 8 lies inside the 4096 bytes recorded for the mapping, so the call is
  // refused.
  EXPECT_EQ(EmuSetEndOfFile(f.Process, h), STATUS_USER_MAPPED_FILE);
  Node("C:\\e.bin")->SectionCount = 0;
  TEmuHandle dev = Open("\\\\.\\PhysicalDrive0", kReadWrite, 3, EMU_OPEN_EXISTING);
  EXPECT_EQ(EmuSetEndOfFile(f.Process, dev), STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(FileTest, LastCloseOfAWrittenFileQueuesOneEvent) {
  TEmuHandle h = Open("C:\\w.txt", kWrite, 0, EMU_CREATE_NEW);
  EXPECT_EQ(Write(h, "0123456789", 0), 0);
  // The first open shares nothing, so this one fails and must not count as an open. If it did, the
  // close below would not be the last and no event would come.
  TEmuHandle h2 = Open("C:\\w.txt", kRead, 3, EMU_OPEN_EXISTING, STATUS_SHARING_VIOLATION);
  (void)h2;
  EXPECT_EQ(EmuCloseHandle(f.Process, h), 0);
  std::vector<TEmuMachineEvent> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, EMU_EV_FILE_WRITTEN);
  EXPECT_STREQ(events[0].FileInfo.FileName, "w.txt");
  EXPECT_EQ(events[0].FileInfo.Size, 10u);
  const std::uint32_t flags = events[0].FileInfo.NodeFlags;
  EXPECT_EQ(flags & (EMU_VFS_CREATED | EMU_VFS_WRITTEN | EMU_VFS_MODIFIED | EMU_VFS_ROOT_FOLDER_EVENT),
            EMU_VFS_CREATED | EMU_VFS_WRITTEN | EMU_VFS_MODIFIED | EMU_VFS_ROOT_FOLDER_EVENT);
  // The event carries its own copy of the flags, while the node's modified mark is cleared once
  // the event is queued. That clearing is what keeps the read-only open and close below silent.
  EXPECT_FALSE(Node("C:\\w.txt")->Flags & EMU_VFS_MODIFIED);
  // Reopening and closing without writing queues nothing; a file in a
  // folder has no root mark.
  TEmuHandle r = Open("C:\\w.txt", kRead, 7, EMU_OPEN_EXISTING);
  EXPECT_EQ(EmuCloseHandle(f.Process, r), 0);
  EXPECT_TRUE(Events().empty());
  ASSERT_EQ(EmuCreateDirectory(f.Process, "C:\\sub"), 0);
  TEmuHandle s = Open("C:\\sub\\x", kWrite, 0, EMU_CREATE_NEW);
  EXPECT_EQ(Write(s, "1"), 0);
  EXPECT_EQ(EmuCloseHandle(f.Process, s), 0);
  events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].FileInfo.NodeFlags & EMU_VFS_ROOT_FOLDER_EVENT);
}

TEST_F(FileTest, DeletingAnOpenFileDefersItToTheLastClose) {
  ASSERT_EQ(EmuCreateDirectory(f.Process, "C:\\tmp"), 0);
  // Share 7 is needed for the later delete: an open that offers only 3 makes EmuDeleteFile fail
  // with a sharing violation.
  TEmuHandle h = Open("C:\\tmp\\drop.exe", kWrite, 7, EMU_CREATE_NEW);
  EXPECT_EQ(Write(h, "MZdropped"), 0);
  EXPECT_EQ(EmuDeleteFile(f.Process, "C:\\tmp\\drop.exe"), 0);
  // Pending delete: the name is still there but cannot be opened again.
  Open("C:\\tmp\\drop.exe", kRead, 7, EMU_OPEN_EXISTING, STATUS_FILE_DELETED);
  EXPECT_EQ(EmuCloseHandle(f.Process, h), 0);
  std::vector<TEmuMachineEvent> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(events[0].FileInfo.FileName, "drop.exe");
  // The event's content stays readable; the file is gone from every lookup
  // and its folder can be removed.
  auto* content = static_cast<TykBasSeekableStream*>(events[0].FileInfo.ContentObject);
  char buf[9];
  std::uint32_t got = 0;
  ASSERT_EQ(content->ReadAt(0, buf, 9, &got, nullptr), 0);
  // The buffer has no terminator, so the string is built with its length of 9.
  EXPECT_EQ(std::string(buf, 9), "MZdropped");
  EXPECT_EQ(Node("C:\\tmp\\drop.exe"), nullptr);
  Open("C:\\tmp\\drop.exe", kRead, 7, EMU_OPEN_EXISTING, STATUS_OBJECT_NAME_NOT_FOUND);
  NTSTATUS s = 0;
  TEmuFileInfo info{};
  TEmuHandle find = 0;
  s = EmuFindFirstFile(f.Process, "C:\\tmp\\*.exe", &info, &find);
  EXPECT_EQ(s, STATUS_NO_SUCH_FILE);
  EXPECT_EQ(EmuRemoveDirectory(f.Process, "C:\\tmp"), 0);
  // A deleted file that was never written goes at once.
  MakeFile("C:\\plain.txt", "p");
  TEmuHandle p = Open("C:\\plain.txt", kRead, 7, EMU_OPEN_EXISTING);
  EXPECT_EQ(EmuDeleteFile(f.Process, "C:\\plain.txt"), 0);
  EXPECT_EQ(EmuCloseHandle(f.Process, p), 0);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Node("C:\\plain.txt"), nullptr);
}

TEST_F(FileTest, EventPayloadsStayValidUntilTheMachineGoes) {
  TEmuHandle h = Open("C:\\ev.txt", kWrite, 7, EMU_CREATE_NEW);
  EXPECT_EQ(Write(h, "payload"), 0);
  // Closed before the renames, so the event already exists when the name changes and has to keep
  // "ev.txt" by itself.
  EXPECT_EQ(EmuCloseHandle(f.Process, h), 0);
  // The guest renames the file twice and deletes it before the client
  // looks at the event: its name and content must still be there.
  EXPECT_EQ(EmuMoveFile(f.Process, "C:\\ev.txt", "C:\\renamed-once-with-a-longer-name.txt", 0), 0);
  EXPECT_EQ(EmuMoveFile(f.Process, "C:\\renamed-once-with-a-longer-name.txt", "C:\\r2.txt", 0), 0);
  EXPECT_EQ(EmuDeleteFile(f.Process, "C:\\r2.txt"), 0);
  EXPECT_EQ(Node("C:\\r2.txt"), nullptr);
  std::vector<TEmuMachineEvent> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(events[0].FileInfo.FileName, "ev.txt");
  auto* content = static_cast<TykBasSeekableStream*>(events[0].FileInfo.ContentObject);
  char buf[7];
  std::uint32_t got = 0;
  ASSERT_EQ(content->ReadAt(0, buf, 7, &got, nullptr), 0);
  EXPECT_EQ(std::string(buf, 7), "payload");
  // The deleted file still counts on the volume until the machine goes.
  EXPECT_EQ(f.Machine->Drives[2]->NodeCount, 1u);
}

TEST_F(FileTest, DeletingAFileWhoseStreamIsOpenKeepsTheStreamUsable) {
  // Creating a stream on a missing file creates the file too. Only the stream gets a handle, so
  // the delete finds no open of host.bin itself and its name goes at once.
  TEmuHandle s = Open("C:\\host.bin:alt", kReadWrite, 7, EMU_CREATE_NEW);
  EXPECT_EQ(Write(s, "in the stream"), 0);
  EXPECT_EQ(EmuDeleteFile(f.Process, "C:\\host.bin"), 0);
  EXPECT_EQ(Node("C:\\host.bin"), nullptr);
  EXPECT_EQ(Read(s, 6, 0), "in the");
  // The read left the position at 6, so "!" replaces the space after "in the". The write must
  // still work although the file that owns the stream is gone.
  EXPECT_EQ(Write(s, "!"), 0);
  EXPECT_EQ(EmuCloseHandle(f.Process, s), 0);
  std::vector<TEmuMachineEvent> events = Events();
  // Two writes through one handle give a single event at the close. It is named after the stream,
  // and the file itself, never written, adds none.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(events[0].FileInfo.FileName, "alt");
}

TEST_F(FileTest, DeleteRefusals) {
  MakeFile("C:\\f.txt", "f");
  ASSERT_EQ(EmuCreateDirectory(f.Process, "C:\\dir"), 0);
  MakeFile("C:\\ro.txt", "r");
  Node("C:\\ro.txt")->Attributes |= EMU_FILE_ATTRIBUTE_READONLY;
  EXPECT_EQ(EmuDeleteFile(f.Process, "C:\\dir"), STATUS_FILE_IS_A_DIRECTORY);
  EXPECT_EQ(EmuDeleteFile(f.Process, "\\\\.\\PhysicalDrive0"), STATUS_FILE_IS_A_DIRECTORY);
  EXPECT_EQ(EmuDeleteFile(f.Process, "C:\\ro.txt"), STATUS_CANNOT_DELETE);
  EXPECT_EQ(EmuDeleteFile(f.Process, "C:\\none.txt"), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(EmuDeleteFile(f.Process, "C:\\none\\x"), STATUS_OBJECT_PATH_NOT_FOUND);
  TEmuHandle h = Open("C:\\f.txt", kRead, 3, EMU_OPEN_EXISTING);
  // The same file is refused for two reasons in turn: first an open that does not share deletion,
  // then, with share 7, a mapping. Once both are gone the delete succeeds and takes effect at
  // once.
  EXPECT_EQ(EmuDeleteFile(f.Process, "C:\\f.txt"), STATUS_SHARING_VIOLATION);
  EXPECT_EQ(EmuCloseHandle(f.Process, h), 0);
  h = Open("C:\\f.txt", kRead, 7, EMU_OPEN_EXISTING);
  Node("C:\\f.txt")->SectionCount = 1;
  EXPECT_EQ(EmuDeleteFile(f.Process, "C:\\f.txt"), STATUS_CANNOT_DELETE);
  Node("C:\\f.txt")->SectionCount = 0;
  EXPECT_EQ(EmuCloseHandle(f.Process, h), 0);
  EXPECT_EQ(EmuDeleteFile(f.Process, "C:\\f.txt"), 0);
  EXPECT_EQ(Node("C:\\f.txt"), nullptr);
}

TEST_F(FileTest, HandleOperationsAppendSizeMarkAndAttribute) {
  MakeFile("C:\\h.txt", "0123456789");
  TEmuHandle h = Open("C:\\h.txt", kReadWrite, 7, EMU_OPEN_EXISTING);
  // An append writes at the end whatever the position, and moves it there.
  EXPECT_EQ(Write(h, "ab", EMU_FILE_APPEND), 0);
  EXPECT_EQ(Content("C:\\h.txt"), "0123456789ab");
  // The position was 0 before the append. It ends at 12, the old length of 10 plus the 2 bytes
  // written.
  EXPECT_EQ(reinterpret_cast<TEmuFileObject*>(EmuGetHandleEntry(f.Process, h)->Object)->Position, 12u);
  // A size of its own, shorter and longer, past the largest and mapped.
  EXPECT_EQ(EmuSetFileSize(f.Process, h, 3), 0);
  EXPECT_EQ(Content("C:\\h.txt"), "012");
  EXPECT_EQ(EmuSetFileSize(f.Process, h, 5), 0);
  // The file was cut to "012" first, so the two bytes gained are zeros and not the former "34".
  EXPECT_EQ(Content("C:\\h.txt"), std::string("012\0\0", 5));
  EXPECT_EQ(EmuSetFileSize(f.Process, h, ~0ULL), STATUS_DISK_FULL);
  Node("C:\\h.txt")->SectionCount = 1;
  Node("C:\\h.txt")->LargestSection = 4096;
  EXPECT_EQ(EmuSetFileSize(f.Process, h, 1), STATUS_USER_MAPPED_FILE);
  Node("C:\\h.txt")->SectionCount = 0;
  TEmuHandle r = Open("C:\\h.txt", kRead, 7, EMU_OPEN_EXISTING);
  EXPECT_EQ(EmuSetFileSize(f.Process, r, 1), STATUS_ACCESS_DENIED);
  // Attributes through a handle keep the folder and pending-delete bits.
  EXPECT_EQ(EmuSetFileAttributesByHandle(f.Process, r, 0x2), STATUS_ACCESS_DENIED);
  EXPECT_EQ(EmuSetFileAttributesByHandle(f.Process, h, 0x4000000 | 0x10000 | 0x2), 0);
  // The caller's 0x4000000 and 0x10000 are dropped instead of stored, which leaves 0x2 alone. A
  // guest cannot set these marks through the attribute call.
  EXPECT_EQ(Node("C:\\h.txt")->Attributes, 0x2u);
  // The delete mark needs DELETE access; the last close deletes.
  EXPECT_EQ(EmuSetFileDisposition(f.Process, h, true), STATUS_ACCESS_DENIED);
  // Asking for delete access succeeds only because both h and r were opened with share 7.
  TEmuHandle d = Open("C:\\h.txt", kRead | EMU_ACCESS_DELETE, 7, EMU_OPEN_EXISTING);
  EXPECT_EQ(EmuSetFileDisposition(f.Process, d, true), 0);
  Open("C:\\h.txt", kRead, 7, EMU_OPEN_EXISTING, STATUS_FILE_DELETED);
  EXPECT_EQ(EmuCloseHandle(f.Process, d), 0);
  EXPECT_EQ(EmuCloseHandle(f.Process, r), 0);
  // Closing the handle that set the mark is not enough: h is still open, so the node stays until
  // that one is closed too.
  EXPECT_NE(Node("C:\\h.txt"), nullptr);
  EXPECT_EQ(EmuCloseHandle(f.Process, h), 0);
  EXPECT_EQ(Node("C:\\h.txt"), nullptr);
  // Read-only files, devices and mapped files cannot be marked.
  MakeFile("C:\\ro.txt", "r");
  Node("C:\\ro.txt")->Attributes |= EMU_FILE_ATTRIBUTE_READONLY;
  // The read-only attribute does not stop this open, since no write access is asked for; the
  // refusal comes when the delete mark is set.
  d = Open("C:\\ro.txt", kRead | EMU_ACCESS_DELETE, 7, EMU_OPEN_EXISTING);
  EXPECT_EQ(EmuSetFileDisposition(f.Process, d, true), STATUS_CANNOT_DELETE);
  TEmuHandle dev = Open("\\\\.\\PhysicalDrive0", kRead | EMU_ACCESS_DELETE, 7, EMU_OPEN_EXISTING);
  EXPECT_EQ(EmuSetFileDisposition(f.Process, dev, true), STATUS_CANNOT_DELETE);
  // Taking the mark away is accepted even on a device, where setting it is not.
  EXPECT_EQ(EmuSetFileDisposition(f.Process, dev, false), 0);
}

TEST_F(FileTest, PhysicalDriveReadsSectorsAndWritesAPrivateCopy) {
  TEmuHandle h = Open("\\\\.\\PhysicalDrive0", kReadWrite, 3, EMU_OPEN_EXISTING);
  NTSTATUS s = 0;
  // Devices work in sectors of 512 bytes. An offset inside a sector is rounded down, but a length
  // that is no multiple of 512 is refused, as the read of 100 bytes shows.
  const std::string sector = Read(h, 512, 100);  // rounded down to 0
  ASSERT_EQ(sector.size(), 512u);
  EXPECT_EQ(std::memcmp(sector.data(), EmuMasterBootRecord(), 512), 0);
  Read(h, 100, 0, &s);
  EXPECT_EQ(s, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Read(h, 512, 0x7E00), std::string(512, '\0'));  // past the stored sector
  const std::string mine(512, 'W');
  EXPECT_EQ(Write(h, mine, 0), 0);
  TEmuVfsNode* n = Node("\\\\.\\PhysicalDrive0");
  // The private copy spans the whole device of 0x8000 bytes, though only one sector was written.
  // The device cannot grow, so a write starting at 0x8000 finds the disk full.
  EXPECT_EQ(n->AllocatedBytes, 0x8000u);
  EXPECT_TRUE(n->Flags & EMU_VFS_END_SET);
  EXPECT_FALSE(n->Flags & EMU_VFS_SHARED_CONTENT);
  EXPECT_EQ(Write(h, mine, 0x8000), STATUS_DISK_FULL);
  EXPECT_EQ(Write(h, std::string(100, 'x'), 0), STATUS_INVALID_PARAMETER);
  // The fixed sector of the other device is unchanged.
  TEmuHandle other = Open("\\\\.\\Scsi0:", kRead, 3, EMU_OPEN_EXISTING);
  EXPECT_EQ(std::memcmp(Read(other, 512, 0).data(), EmuMasterBootRecord(), 512), 0);
  EXPECT_EQ(EmuCloseHandle(f.Process, h), 0);
  std::vector<TEmuMachineEvent> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(events[0].FileInfo.FileName, "PhysicalDrive0");
  EXPECT_TRUE(events[0].FileInfo.NodeFlags & EMU_VFS_DEVICE_NODE);
  // Writing a drive link's boot sector makes its content private but leaves
  // the drive's folder to the volume (the teardown frees it once).
  TEmuHandle link = Open("\\\\.\\C:", kReadWrite, 3, EMU_OPEN_EXISTING);
  EXPECT_EQ(Write(link, std::string(512, 'B'), 0), 0);
  // The drive link's content is 4096 bytes long, so offset 4096 is already past its end.
  EXPECT_EQ(Node("\\\\.\\C:")->AllocatedBytes, 4096u);
  EXPECT_EQ(Write(link, std::string(512, 'B'), 4096), STATUS_DISK_FULL);
  EXPECT_EQ(EmuCloseHandle(f.Process, link), 0);
  MakeFile("\\\\.\\C:\\after.txt", "still there");
  EXPECT_EQ(Content("C:\\after.txt"), "still there");
}

TEST_F(FileTest, SettingTheFrozenTimeRaisesTheBehaviourBit) {
  // Bit 0x100 is what the time call asks for: the handle opened at the end of the test with kRead
  // alone is refused.
  TEmuHandle h = Open("C:\\t.txt", kRead | 0x100, 7, EMU_CREATE_NEW);
  const std::uint64_t t = 0x01C0000000000000ull;
  EXPECT_EQ(EmuSetFileTime(f.Process, h, &t, nullptr, &t), 0);
  EXPECT_EQ(Node("C:\\t.txt")->CreationTime, t);
  EXPECT_EQ(Node("C:\\t.txt")->LastWriteTime, t);
  // Checked before the frozen time is used, so an ordinary time is known not to raise the bit and
  // the later check proves something.
  EXPECT_EQ(f.Machine->Behaviour & EMU_BEHAVIOUR_COPIED_TIME, 0u);
  const std::uint64_t frozen = f.Machine->FrozenFileTime;
  TGuestThread thread(f.Process, true);
  f.Machine->CurrentThread = &thread.Thread;
  // Setting a file to the machine's own frozen time returns a special status instead of 0, sets
  // the behaviour bit and queues one suspicious event.
  EXPECT_EQ(EmuSetFileTime(f.Process, h, nullptr, &frozen, nullptr), MakeNtStatus(0x20000000u));
  EXPECT_TRUE(f.Machine->Behaviour & EMU_BEHAVIOUR_COPIED_TIME);
  std::vector<TEmuMachineEvent> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, EMU_EV_SUSPICIOUS);
  // The thread object is local and is destroyed before the fixture's machine, so the pointer must
  // be taken back or it would dangle during the teardown.
  f.Machine->CurrentThread = nullptr;
  TEmuHandle noAttr = Open("C:\\t.txt", kRead, 7, EMU_OPEN_EXISTING);
  EXPECT_EQ(EmuSetFileTime(f.Process, noAttr, &t, nullptr, nullptr), STATUS_ACCESS_DENIED);
}

TEST_F(FileTest, CopyKeepsContentByteForByte) {
  std::string data(70000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char(i * 31 + 7);
  MakeFile("C:\\src.bin", data);
  Node("C:\\src.bin")->Attributes = 0x21;
  // Flag 1 forbids replacing an existing target. It does no harm here because the target is new,
  // and the first table row repeats the call to get the collision.
  EXPECT_EQ(EmuCopyFile(f.Process, "C:\\src.bin", "D:\\dst.bin", 1), 0);
  EXPECT_TRUE(Content("D:\\dst.bin") == data);
  TEmuVfsNode* d = Node("D:\\dst.bin");
  EXPECT_EQ(d->Attributes, 0x21u);
  EXPECT_EQ(d->LastWriteTime, Node("C:\\src.bin")->LastWriteTime);
  EXPECT_TRUE(d->Flags & EMU_VFS_WRITTEN);
  // The copy counts as written but does not carry the modified mark, which a last close would
  // otherwise turn into an event.
  EXPECT_FALSE(d->Flags & EMU_VFS_MODIFIED);
  // 70000 bytes need 18 units of 4096, which makes 73728.
  EXPECT_EQ(f.Machine->Drives[3]->UsedBytes, 73728u);
  // The copy inherited 0x21 from its source. Bit 0x1 is taken off so that the later copy can
  // overwrite this file.
  d->Attributes = 0x20;
  struct Case {
    const char* Source;
    const char* Target;
    std::uint32_t Flags;
    NTSTATUS Status;
  };
  ASSERT_EQ(EmuCreateDirectory(f.Process, "C:\\dir"), 0);
  // The third row differs from its source only in letter case. Names are matched without regard to
  // case, so it is a copy onto itself and is refused.
  const Case cases[] = {
      {"C:\\src.bin", "D:\\dst.bin", 1, STATUS_OBJECT_NAME_COLLISION},
      {"C:\\src.bin", "C:\\dir", 0, STATUS_OBJECT_NAME_COLLISION},
      {"C:\\src.bin", "C:\\SRC.BIN", 0, STATUS_SHARING_VIOLATION},
      {"C:\\src.bin", "\\\\.\\x", 0, STATUS_NO_SUCH_DEVICE},
      {"C:\\src.bin", "C:\\none\\x", 0, STATUS_OBJECT_PATH_NOT_FOUND},
      {"C:\\src.bin", "C:\\dir\\", 0, STATUS_OBJECT_PATH_INVALID},
      {"C:\\none.bin", "C:\\x", 0, STATUS_OBJECT_NAME_NOT_FOUND},
      {"C:\\dir", "C:\\x", 0, STATUS_NO_SUCH_FILE},
      {"", "C:\\x", 0, STATUS_OBJECT_PATH_INVALID},
  };
  for (const Case& c : cases) EXPECT_EQ(EmuCopyFile(f.Process, c.Source, c.Target, c.Flags), c.Status) << c.Target;
  // Overwriting an existing copy; a copy into a stream.
  MakeFile("C:\\small.txt", "tiny");
  EXPECT_EQ(EmuCopyFile(f.Process, "C:\\small.txt", "D:\\dst.bin", 0), 0);
  EXPECT_EQ(Content("D:\\dst.bin"), "tiny");
  // Replacing the 70000 bytes with 4 gives the old charge back: the volume falls from 73728 to
  // 4096.
  EXPECT_EQ(f.Machine->Drives[3]->UsedBytes, 4096u);
  EXPECT_EQ(EmuCopyFile(f.Process, "C:\\small.txt", "D:\\dst.bin:alt", 0), 0);
  EXPECT_EQ(Content("D:\\dst.bin:alt"), "tiny");
  EXPECT_EQ(Content("D:\\dst.bin"), "tiny");
}

TEST_F(FileTest, MoveRenamesAndRelinksAcrossFoldersAndVolumes) {
  MakeFile("C:\\a.txt", "A");
  TEmuVfsVolume* c = f.Machine->Drives[2];
  TEmuVfsVolume* d = f.Machine->Drives[3];
  // The names differ only in case, so this is the same file. The move must succeed and leave it in
  // place for the next one.
  EXPECT_EQ(EmuMoveFile(f.Process, "C:\\a.txt", "c:\\A.TXT", 0), 0);  // onto itself
  EXPECT_EQ(EmuMoveFile(f.Process, "C:\\a.txt", "D:\\b.txt", 0), 0);
  EXPECT_EQ(Node("C:\\a.txt"), nullptr);
  ASSERT_NE(Node("D:\\b.txt"), nullptr);
  EXPECT_EQ(Content("D:\\b.txt"), "A");
  EXPECT_TRUE(Node("D:\\b.txt")->Flags & EMU_VFS_MOVED);
  EXPECT_EQ(c->NodeCount, 0u);
  EXPECT_EQ(c->UsedBytes, 0u);
  EXPECT_EQ(d->NodeCount, 1u);
  EXPECT_EQ(d->UsedBytes, 4096u);
  // A folder with its subtree moves to the other volume, counts and all.
  ASSERT_EQ(EmuCreateVfsFileCopy(f.Machine, "C:\\tree\\sub\\f1", "12345", 5, 0), 0);
  ASSERT_EQ(EmuCreateVfsFileCopy(f.Machine, "C:\\tree\\f2", "x", 1, 0), 0);
  // The helper creates missing folders, and these count as nodes: tree, sub, f1 and f2 make 4.
  EXPECT_EQ(c->NodeCount, 4u);
  EXPECT_EQ(EmuMoveFile(f.Process, "C:\\tree", "D:\\moved", 0), 0);
  EXPECT_EQ(c->NodeCount, 0u);
  EXPECT_EQ(c->UsedBytes, 0u);
  EXPECT_EQ(d->NodeCount, 5u);
  // Three files of one unit each, b.txt, f1 and f2, are charged. The two folders count as nodes
  // but use no space.
  EXPECT_EQ(d->UsedBytes, 3 * 4096u);
  EXPECT_EQ(Content("D:\\moved\\sub\\f1"), "12345");
  // New files in the moved tree are counted on its new volume.
  TEmuHandle h = Open("D:\\moved\\sub\\f3", kWrite, 0, EMU_CREATE_NEW);
  EXPECT_EQ(Write(h, "z"), 0);
  EXPECT_EQ(EmuCloseHandle(f.Process, h), 0);
  EXPECT_EQ(d->NodeCount, 6u);
  EXPECT_EQ(c->NodeCount, 0u);
  // A folder cannot move below itself.
  EXPECT_EQ(EmuMoveFile(f.Process, "D:\\moved", "D:\\moved\\sub\\inner", 0), STATUS_INVALID_PARAMETER);
  struct Case {
    const char* Source;
    const char* Target;
    std::uint32_t Flags;
    NTSTATUS Status;
  };
  MakeFile("D:\\other.txt", "O");
  MakeFile("D:\\ro.txt", "R");
  Node("D:\\ro.txt")->Attributes |= EMU_FILE_ATTRIBUTE_READONLY;
  // Flag 1 allows a file to be replaced, but not a folder or a read-only file. The successful row
  // has to stay last, because it uses up b.txt, the source of the rows before it.
  const Case cases[] = {
      {"D:\\b.txt", "D:\\other.txt", 0, STATUS_OBJECT_NAME_COLLISION},
      {"D:\\b.txt", "D:\\moved", 1, STATUS_OBJECT_NAME_COLLISION},
      {"D:\\b.txt", "D:\\ro.txt", 1, STATUS_ACCESS_DENIED},
      {"D:\\none", "D:\\x", 0, STATUS_OBJECT_NAME_NOT_FOUND},
      {"D:\\b.txt", "D:\\none\\x", 0, STATUS_OBJECT_PATH_NOT_FOUND},
      {"D:\\b.txt", "D:\\moved\\", 0, STATUS_OBJECT_PATH_INVALID},
      {"D:\\b.txt", "D:\\other.txt", 1, 0},
  };
  for (const Case& c2 : cases) EXPECT_EQ(EmuMoveFile(f.Process, c2.Source, c2.Target, c2.Flags), c2.Status) << c2.Target;
  EXPECT_EQ(Content("D:\\other.txt"), "A");
  // An open target or a source whose opens do not share deletion.
  TEmuHandle open = Open("D:\\ro.txt", kRead, 7, EMU_OPEN_EXISTING);
  // The read-only bit is cleared so that the open handle alone can refuse the move. An open target
  // blocks its replacement even though it shares everything.
  Node("D:\\ro.txt")->Attributes = 0x20;
  EXPECT_EQ(EmuMoveFile(f.Process, "D:\\other.txt", "D:\\ro.txt", 1), STATUS_SHARING_VIOLATION);
  TEmuHandle src = Open("D:\\other.txt", kRead, 3, EMU_OPEN_EXISTING);
  EXPECT_EQ(EmuMoveFile(f.Process, "D:\\other.txt", "D:\\new.txt", 0), STATUS_SHARING_VIOLATION);
  EXPECT_EQ(EmuCloseHandle(f.Process, open), 0);
  EXPECT_EQ(EmuCloseHandle(f.Process, src), 0);
}

TEST_F(FileTest, StreamsOpenCreateAndReadApart) {
  TEmuHandle h = Open("C:\\host.txt:ads", kReadWrite, 0, EMU_CREATE_NEW);
  EXPECT_EQ(Write(h, "hidden"), 0);
  EXPECT_EQ(EmuCloseHandle(f.Process, h), 0);
  // Creating the stream also made the host file, which is empty and not missing. What is written
  // to the stream does not show in it.
  EXPECT_EQ(Content("C:\\host.txt"), "");
  EXPECT_EQ(Content("C:\\host.txt:ads"), "hidden");
  // The suffix ":$DATA" names the same stream. Another type is refused below as a missing path,
  // even with a disposition that would create the file.
  EXPECT_EQ(Content("C:\\host.txt:ads:$DATA"), "hidden");
  std::vector<TEmuMachineEvent> events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_STREQ(events[0].FileInfo.FileName, "ads");
  Open("C:\\host.txt:ads:$X", kRead, 7, EMU_OPEN_ALWAYS, STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(EmuDeleteFile(f.Process, "C:\\host.txt"), 0);  // the streams go with it
  EXPECT_EQ(Node("C:\\host.txt:ads"), nullptr);
  // ...except the written stream, which the event still names: it stays
  // counted and charged until the machine goes.
  EXPECT_EQ(f.Machine->Drives[2]->NodeCount, 1u);
  EXPECT_EQ(f.Machine->Drives[2]->UsedBytes, 4096u);
}

TEST_F(FileTest, GuestNamesNeverReachTheHost) {
  // The random part keeps a file left by an earlier run from being mistaken for one that this run
  // let through.
  const std::string probe = "purgix-guest-probe-" + std::to_string(std::random_device{}());
  struct Case {
    std::string Path;
    NTSTATUS Status;
    const char* Canonical;  // where the file lands inside the machine, or null
  };
  // The first three rows look like host paths and must fail inside the machine. The last two must
  // land there under their literal names: the percent signs are kept as they are, and the bare
  // name goes to the root of C:.
  const Case cases[] = {
      {"/tmp/" + probe, STATUS_OBJECT_PATH_NOT_FOUND, nullptr},
      {"..\\..\\..\\..\\tmp\\" + probe, STATUS_OBJECT_PATH_NOT_FOUND, nullptr},
      {"\\\\localhost\\tmp\\" + probe, STATUS_OBJECT_PATH_NOT_FOUND, nullptr},
      {"C:\\%s%n%x%p-" + probe, 0, "C:\\%s%n%x%p-"},
      {probe, 0, "C:\\"},
  };
  for (const Case& c : cases) {
    TEmuHandle h = Open(c.Path.c_str(), kWrite, 0, EMU_CREATE_ALWAYS, c.Status);
    if (c.Status == 0) {
      EXPECT_EQ(Write(h, "guest bytes"), 0);
      EXPECT_EQ(EmuCloseHandle(f.Process, h), 0);
      // Canonical is null in the refused rows, so it is used only after a successful open.
      EXPECT_EQ(Content((c.Canonical + probe).c_str()), "guest bytes");
    }
  }
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::exists("/tmp/" + probe, ec));
  // A relative name is looked up in the directory the test itself runs in, where a name passed to
  // the host unchanged would end up.
  EXPECT_FALSE(std::filesystem::exists(probe, ec));
  // An object name is data too.
  TEmuObjectHeader* o = EmuCreateNamedObject(f.Machine, "%s%s%n", EMU_OBJ_EVENT, sizeof(TEmuObjectHeader));
  ASSERT_NE(o, nullptr);
  // Fourteen bytes are seven 16-bit units, one more than the six characters of the name. The n is
  // checked at index 5 to show that no format sequence was expanded.
  EXPECT_EQ(o->Name.Length, 14);
  EXPECT_EQ(o->Name.Buffer[5], u'n');
}

// Leaves two kinds of unfinished work behind: a written file that is still open, and one that is
// also waiting to be deleted. No check follows the calls, so trouble in the teardown shows up as a
// crash or in a memory checker.
TEST_F(FileTest, TeardownWithOpenFilesQueuesNothingAndLeaksNothing) {
  TEmuHandle h = Open("C:\\open.txt", kWrite, 0, EMU_CREATE_NEW);
  EXPECT_EQ(Write(h, "unfinished"), 0);
  // Share 7 lets the delete be accepted while this handle is open, so the file is still pending
  // when the machine goes.
  TEmuHandle d = Open("C:\\deleted.txt", kWrite, 7, EMU_CREATE_NEW);
  EXPECT_EQ(Write(d, "x"), 0);
  EXPECT_EQ(EmuDeleteFile(f.Process, "C:\\deleted.txt"), 0);
  // The fixture tears the machine down with both still open.
}

}  // namespace
