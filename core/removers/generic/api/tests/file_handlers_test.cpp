// The NT file handlers called through their real stubs in 32-bit and 64-bit
// guests: creates, opens, reads, writes and information classes, with the
// machine's file system read back after each step (kernel32's file handles
// and the old _l calls: file_handle_handlers_test.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/handlers/handlers_file.h"
#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "api/tests/file_handlers_fixture.h"
#include "machine/files/content_store.h"
#include "machine/files/file_object.h"
#include "machine/files/vfs.h"
#include "machine/memory/guest_blocks.h"
#include "machine/run/api_trace.h"
#include "platform/win_constants.h"

namespace file_handlers_test {
namespace {

// ---------------------------------------------------------------------------
TEST(NtFileHandlers, EveryNameFormOfAFileReachesItsNode) {
  // Each width gets a TFiles of its own, so files and handles of the 32-bit round cannot affect
  // the 64-bit one.
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TFiles t(is64);
    t.Make("C:\\a.txt", "alpha");
    // Characters above 0xFF keep only their low byte: U+0161 is 'a'.
    for (const std::u16string name :
         {u"\\DosDevices\\C:\\a.txt", u"\\??\\C:\\a.txt", u"\\GLOBAL??\\C:\\a.txt",
          u"\\??\\c:\\A.TXT", u"\\??\\C:\\\u0161.txt",
          u"\\Device\\HarddiskVolume1\\a.txt"}) {
      // Narrowing keeps the low byte of each character, so the U+0161 name appears in a failure
      // message with a plain 'a'.
      SCOPED_TRACE(std::string(name.begin(), name.end()));
      const TFiles::TNtOpen o = t.NtOpen(name, kRead | kSynchronize, 7);
      // Stops the test on a failed open, since the checks below use the handle.
      ASSERT_EQ(o.Status, kSuccess);
      EXPECT_EQ(t.BlockStatus32(o.Block), kSuccess);
      EXPECT_EQ(t.BlockInformation(o.Block), 1u) << "FILE_OPENED";
      ASSERT_NE(t.Object(o.Handle), nullptr);
      // Comparing node pointers shows that the names lead to one and the same file, not to copies
      // with equal content.
      EXPECT_EQ(t.Object(o.Handle)->Node, t.Node("C:\\a.txt"));
      EXPECT_EQ(t.F.Call("ntdll!NtClose", {o.Handle}).Rax, 0u);
    }
    // 260 characters are taken (without the global root in front), 261 are
    // too many; the handle variable keeps what it held.
    const std::string stem = "\\??\\C:\\";
    // The stem has 7 characters, so 253 times 'x' makes exactly 260. Disposition 2 is FILE_CREATE
    // here, so success also means the name was new.
    TFiles::TNtOpen o = t.NtCreate(U(stem + std::string(260 - stem.size(), 'x')), kReadWrite, 0, 2);
    EXPECT_EQ(o.Status, kSuccess);
    EXPECT_NE(t.Node(("C:\\" + std::string(260 - stem.size(), 'x')).c_str()), nullptr);
    // One character more, 254 times 'y', crosses the limit.
    o = t.NtCreate(U(stem + std::string(261 - stem.size(), 'y')), kReadWrite, 0, 2);
    EXPECT_EQ(o.Status, kBufferOverflow);
    EXPECT_EQ(o.Handle, is64 ? 0x5A5A5A5A5A5A5A5Aull : 0x5A5A5A5Au);
    EXPECT_EQ(t.BlockStatus(o.Block), is64 ? 0xEEEEEEEEEEEEEEEEull : 0xEEEEEEEEu);
  }
}

TEST(NtFileHandlers, CreateDispositionsOnExistingAndMissingFiles) {
  struct Case {
    std::uint32_t Disposition;
    bool Exists;
    std::uint32_t Status;
    // Compared for successful rows alone; after a failure the block must still hold its pattern,
    // so the 0 in those rows is not looked at.
    std::uint32_t Information;
    const char* After;  // content afterwards ("<none>": no file)
  };
  // Every disposition runs once with the file and once without. Information tells what was done: 1
  // opened, 2 created, 3 old content discarded, which is expected of superseding as well as of
  // overwriting. 6 lies past the last valid disposition and must leave the file as it was.
  const Case cases[] = {
      {0, true, kSuccess, 3, ""},             // FILE_SUPERSEDE
      {0, false, kSuccess, 2, ""},
      {1, true, kSuccess, 1, "old"},          // FILE_OPEN
      {1, false, kNameNotFound, 0, "<none>"},
      {2, true, kNameCollision, 0, "old"},    // FILE_CREATE
      {2, false, kSuccess, 2, ""},
      {3, true, kSuccess, 1, "old"},          // FILE_OPEN_IF
      {3, false, kSuccess, 2, ""},
      {4, true, kSuccess, 3, ""},             // FILE_OVERWRITE
      {4, false, kNameNotFound, 0, "<none>"},
      {5, true, kSuccess, 3, ""},             // FILE_OVERWRITE_IF
      {5, false, kSuccess, 2, ""},
      {6, true, kInvalidParameter, 0, "old"},
      {6, false, kInvalidParameter, 0, "<none>"},
  };
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TFiles t(is64);
    int i = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "disposition " << c.Disposition << (c.Exists ? " existing" : " missing"));
      // A fresh name per row, d0.bin to d13.bin, keeps the files of earlier rows from deciding
      // whether this one exists.
      const std::string path = "C:\\d" + std::to_string(i++) + ".bin";
      if (c.Exists) t.Make(path.c_str(), "old");
      const TFiles::TNtOpen o = t.NtCreate(U("\\??\\" + path), kReadWrite, 0, c.Disposition);
      EXPECT_EQ(o.Status, c.Status);
      // Checked before the status is looked at, so a refused create is also shown to leave the old
      // content alone.
      EXPECT_EQ(t.Content(path.c_str()), c.After);
      if (c.Status != kSuccess) {
        // Nothing written on a failure.
        EXPECT_EQ(o.Handle, is64 ? 0x5A5A5A5A5A5A5A5Aull : 0x5A5A5A5Au);
        EXPECT_EQ(t.BlockStatus(o.Block), is64 ? 0xEEEEEEEEEEEEEEEEull : 0xEEEEEEEEu);
        // A refused create gave no handle, so there is nothing to close.
        continue;
      }
      EXPECT_EQ(t.BlockStatus32(o.Block), kSuccess);
      EXPECT_EQ(t.BlockInformation(o.Block), c.Information);
      EXPECT_EQ(t.F.Call("ntdll!NtClose", {o.Handle}).Rax, 0u);
    }
  }
}

TEST(NtFileHandlers, OpenRefusals) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TFiles t(is64);
    t.Make("C:\\f.txt", "data");
    // 0x21 is FILE_ATTRIBUTE_READONLY with FILE_ATTRIBUTE_ARCHIVE.
    t.Make("C:\\ro.txt", "data", 0x21);
    ASSERT_EQ(EmuCreateDirectory(t.F.Process, "C:\\dir"), 0);
    struct Case {
      std::u16string Name;
      std::uint32_t Access;
      std::uint32_t Share;
      std::uint32_t Status;
    };
    // Neighbouring rows differ in one point. A missing parent directory gives "path not found", a
    // missing last part "name not found". The read-only file refuses write access but opens for
    // reading. The drive needs FILE_SHARE_WRITE in the share mode: 1 is refused, 3 is accepted.
    const Case cases[] = {
        {u"\\??\\C:\\dir", kRead, 7, kIsADirectory},
        {u"\\??\\C:\\", kRead, 7, kStatusPathNotFound},
        {u"\\??\\C:\\nope\\x", kRead, 7, kStatusPathNotFound},
        {u"\\??\\C:\\missing", kRead, 7, kNameNotFound},
        {u"\\??\\C:\\ro.txt", kWrite, 7, kAccessDenied},
        {u"\\??\\C:\\ro.txt", kRead, 7, kSuccess},
        {u"\\??\\PhysicalDrive0", kRead, 1, kSharingViolation},
        {u"\\??\\PhysicalDrive0", kRead, 3, kSuccess},
        {u"\\??\\C:\\f.txt", kRead, 7, kSuccess},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Name.begin(), c.Name.end()));
      // FILE_DIRECTORY_FILE among the options changes nothing.
      const TFiles::TNtOpen o = t.NtOpen(c.Name, c.Access, c.Share, 0x21);
      EXPECT_EQ(o.Status, c.Status);
      // Closing what was opened also matters for the open count of f.txt at the end, which must be
      // back at 0.
      if (o.Status == kSuccess) t.F.Call("ntdll!NtClose", {o.Handle});
    }
    // Unreadable object attributes and an unwritable handle variable.
    const std::uint64_t block = t.StatusBlock();
    // The third argument, the pointer to the object attributes, is null.
    EXPECT_EQ(t.F.Call("ntdll!NtOpenFile", {t.S.Cell(), kRead, 0, block, 7, 0}).Rax, kAccessViolation);
    // The name is valid this time, but the pointer to the handle variable is null.
    EXPECT_EQ(t.F.Call("ntdll!NtOpenFile", {0, kRead, t.S.Attributes("\\??\\C:\\f.txt"), block, 7, 0}).Rax,
              kAccessViolation);
    EXPECT_EQ(t.F.Call("ntdll!NtCreateFile",
                       {0x10, kRead, t.S.Attributes("\\??\\C:\\new"), block, 0, 0, 7, 2, 0, 0, 0})
                  .Rax,
              kAccessViolation);
    // The create named a file that did not exist, so a handler that made it before noticing the
    // bad handle pointer would leave it behind.
    EXPECT_EQ(t.Node("C:\\new"), nullptr);
    // Neither the successful open above nor the one that could not return its handle may still
    // count.
    EXPECT_EQ(t.Node("C:\\f.txt")->OpenCount, 0);
  }
}

// NtReadFile and NtWriteFile at every kind of byte offset, on the file
// "0123456789" with its position at 4.
TEST(NtFileHandlers, ReadsAndWritesAtEveryKindOfOffset) {
  struct Case {
    const char* Name;
    bool Write;
    // False passes a null offset pointer, which is different from a pointer to offset 0.
    bool HasOffset;
    std::uint64_t Offset;
    std::uint32_t Length;
    std::uint32_t Status;
    std::uint32_t Moved;
    std::string Content;  // the file afterwards (the read bytes for reads)
    std::uint64_t Position;
  };
  // As signed numbers -1, -2 and -3. Writes take -1 as the end of the file and -2 as the current
  // position; -3 is the first value refused.
  const std::uint64_t kMinus1 = ~0ULL, kMinus2 = ~0ULL - 1, kMinus3 = ~0ULL - 2;
  // A transfer leaves the position just behind its last byte: a write of 2 at 2 ends at 4, a read
  // of 5 at 8 gets 2 bytes and ends at 10. The write at 12 fills bytes 10 and 11 with zeros and
  // makes the file 14 long. Reading exactly at the end succeeds with 0 bytes, one byte further is
  // end of file. Where nothing moves, the position stays at 4.
  const Case cases[] = {
      {"write at the position", true, false, 0, 2, kSuccess, 2, "0123ab6789", 6},
      {"write at -2 (the position)", true, true, kMinus2, 2, kSuccess, 2, "0123ab6789", 6},
      {"write at -1 (the end)", true, true, kMinus1, 2, kSuccess, 2, "0123456789ab", 12},
      {"write at 2", true, true, 2, 2, kSuccess, 2, "01ab456789", 4},
      {"write past the end", true, true, 12, 2, kSuccess, 2, std::string("0123456789\0\0ab", 14), 14},
      {"write at -3", true, true, kMinus3, 2, kInvalidParameter, 0, "0123456789", 4},
      {"write at the lowest offset", true, true, 0x8000000000000000ull, 2, kInvalidParameter, 0, "0123456789", 4},
      {"write near 2^63", true, true, 0x7FFFFFFFFFFFFFF0ull, 2, kDiskFull, 0, "0123456789", 4},
      {"write at 1 GiB", true, true, 0x40000000, 2, kDiskFull, 0, "0123456789", 4},
      {"read at the position", false, false, 0, 3, kSuccess, 3, "456", 7},
      {"read at -1", false, true, kMinus1, 3, kSuccess, 3, "456", 7},
      {"read at -2", false, true, kMinus2, 3, kSuccess, 3, "456", 7},
      {"read at 8", false, true, 8, 5, kSuccess, 2, "89", 10},
      {"read at the end", false, true, 10, 3, kSuccess, 0, "", 4},
      {"read past the end", false, true, 11, 3, kEndOfFile, 0, "", 4},
      {"read near 2^63", false, true, 0x7FFFFFFFFFFFFFFFull, 3, kEndOfFile, 0, "", 4},
      {"read at -3", false, true, kMinus3, 3, kInvalidParameter, 0, "", 4},
  };
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TFiles t(is64);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      // Made anew in each round and deleted at its end, because a write changes the content and
      // the length that the next row counts on.
      t.Make("C:\\o.bin", "0123456789");
      const std::uint64_t h = t.OpenExisting("C:\\o.bin");
      // Set in the object itself, so these rows do not depend on the handler that sets positions.
      t.Object(h)->Position = 4;
      const std::uint64_t buffer = t.S.Take(16);
      // "ab" is what the write rows store; the read rows overwrite it.
      t.F.Poke(buffer, {'a', 'b', 0, 0, 0});
      const std::uint64_t block = t.StatusBlock();
      const std::uint64_t offset = c.HasOffset ? t.S.Cell(c.Offset) : 0;
      const std::uint32_t st = std::uint32_t(
          t.F.Call(c.Write ? "ntdll!NtWriteFile" : "ntdll!NtReadFile",
                   {h, 0, 0, 0, block, buffer, c.Length, offset, 0})
              .Rax);
      EXPECT_EQ(st, c.Status);
      // Status and block must agree in the failing rows too, with 0 bytes reported as moved.
      EXPECT_EQ(t.BlockStatus32(block), c.Status);
      EXPECT_EQ(t.BlockInformation(block), c.Moved);
      if (c.Write) {
        EXPECT_EQ(t.Content("C:\\o.bin"), c.Content);
      } else {
        // Takes as many bytes as the row expects to move, so a read of nothing compares as "".
        const std::vector<std::uint8_t> got = t.F.Peek(buffer, c.Moved);
        EXPECT_EQ(std::string(got.begin(), got.end()), c.Content);
        EXPECT_EQ(t.Content("C:\\o.bin"), "0123456789");
      }
      EXPECT_EQ(t.Object(h)->Position, c.Position);
      EXPECT_EQ(t.F.Call("kernel32!CloseHandle", {h}).Rax, 1u);
      ASSERT_EQ(EmuDeleteFile(t.F.Process, "C:\\o.bin"), 0);
      t.F.Events();
    }
    // An unreadable offset is a fault of the call, still told through the block.
    t.Make("C:\\o.bin", "0123456789");
    const std::uint64_t h = t.OpenExisting("C:\\o.bin");
    const std::uint64_t block = t.StatusBlock();
    // The offset pointer is 0x10, while handle, block and buffer are usable.
    EXPECT_EQ(t.F.Call("ntdll!NtReadFile", {h, 0, 0, 0, block, t.S.Take(16), 4, 0x10, 0}).Rax,
              kAccessViolation);
    EXPECT_EQ(t.BlockStatus32(block), kAccessViolation);
    EXPECT_EQ(t.BlockInformation(block), 0u);
  }
}

TEST(NtFileHandlers, FailuresStillCompleteThroughBlockEventAndApc) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TFiles t(is64);
    // Starts from an empty APC queue, so the counts below come from this test's own calls.
    t.F.Thread->ApcCount = t.F.Thread->ApcPending = 0;
    // Manual reset and not signalled at first: the wait with timeout 0 further down can succeed
    // only if the failed read set the event.
    const std::uint64_t event = t.F.Call("kernel32!CreateEventA", {0, 1, 0, 0}).Rax;
    ASSERT_NE(event, 0u);
    const std::uint64_t block = t.StatusBlock();
    // 0x1234 is no open handle. The event, the APC routine with its context and the block are
    // passed all the same, and each must be served.
    EXPECT_EQ(t.F.Call("ntdll!NtReadFile", {0x1234, event, 0x401000, 0x77, block, t.S.Take(16), 4, 0, 0}).Rax,
              kInvalidHandle);
    // 64-bit: the status sign-extended to 64 bits.
    EXPECT_EQ(t.BlockStatus(block), is64 ? 0xFFFFFFFFC0000008ull : 0xC0000008u);
    EXPECT_EQ(t.BlockInformation(block), 0u);
    EXPECT_EQ(t.F.Call("kernel32!WaitForSingleObject", {event, 0}).Rax, 0u) << "the event is set";
    // Has to hold before the slot at ApcNext is read as the queued entry.
    ASSERT_EQ(t.F.Thread->ApcCount, 1u);
    const TEmuApc& apc = t.F.Thread->Apcs[t.F.Thread->ApcNext];
    EXPECT_EQ(apc.Routine, 0x401000u);
    EXPECT_EQ(apc.Context, 0x77u);
    EXPECT_EQ(apc.Argument1, block);
    EXPECT_EQ(apc.Argument2, 0u);
    // The ring holds four; a fifth completion's APC is dropped.
    for (std::uint64_t i = 0; i < 4; ++i)
      t.F.Call("ntdll!NtWriteFile", {0x1234, 0, 0x402000, i, block, t.S.Take(16), 4, 0, 0});
    // The read's APC is still queued, so the first three writes fill the ring and the fourth finds
    // it full.
    EXPECT_EQ(t.F.Thread->ApcCount, 4u);
    // The contexts in order are 0x77, 0, 1, 2. The last slot holding 2 shows that the new APC,
    // context 3, was dropped and no older one overwritten. The remainder wraps the index around
    // the ring.
    EXPECT_EQ(t.F.Thread->Apcs[(t.F.Thread->ApcNext + 3) % EMU_APC_SLOTS].Context, 2u);
  }
}

TEST(NtFileHandlers, InformationClassesQueriedAndSet) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TFiles t(is64);
    t.Make("C:\\i.bin", "0123456789");
    const std::uint64_t h = t.OpenExisting("C:\\i.bin");
    TEmuVfsNode* node = t.Node("C:\\i.bin");
    const std::uint64_t out = t.S.Take(64);
    const std::uint64_t block = t.StatusBlock();
    // Repaints the buffer before each query, so that a field the handler skips cannot pass with a
    // value from the query before. Class and length are in the opposite order to the call's own
    // arguments.
    auto query = [&](std::uint64_t handle, std::uint32_t infoClass, std::uint32_t length) {
      t.F.Poke(out, std::vector<std::uint8_t>(64, 0xCC));
      return std::uint32_t(t.F.Call("ntdll!NtQueryInformationFile", {handle, block, out, length, infoClass}).Rax);
    };
    // The length passed is the size of the record, so a record that is too short tests the length
    // check.
    auto set = [&](std::uint64_t handle, std::uint32_t infoClass, const std::vector<std::uint8_t>& record) {
      const std::uint64_t in = t.S.Take(record.size());
      t.F.Poke(in, record);
      return std::uint32_t(
          t.F.Call("ntdll!ZwSetInformationFile", {handle, block, in, std::uint32_t(record.size()), infoClass}).Rax);
    };
    // Lowest byte first, as the guest stores numbers. The width is free, which lets le(1, 7) build
    // a record one byte too short.
    auto le = [](std::uint64_t v, unsigned width) {
      std::vector<std::uint8_t> b(width);
      for (unsigned i = 0; i < width; ++i) b[i] = std::uint8_t(v >> (8 * i));
      return b;
    };
    // Standard: allocation, end of file, links, delete pending, directory.
    t.Object(h)->Position = 3;
    ASSERT_EQ(query(h, 5, 24), kSuccess);
    // The allocation may be larger than the 10 bytes of content, so only a lower bound is checked.
    EXPECT_GE(t.F.PeekLe(out, 8), 10u);
    EXPECT_EQ(t.F.PeekLe(out + 8, 8), 10u);
    EXPECT_EQ(t.F.PeekLe(out + 16, 4), 1u);
    // Reads the delete-pending and directory bytes together; both must be 0.
    EXPECT_EQ(t.F.PeekLe(out + 20, 2), 0u);
    EXPECT_EQ(t.BlockInformation(block), 24u);
    // Class 14 is the position set to 3 above, class 6 the node's id, class 4 the times and
    // attributes, and class 34 the times, sizes and attributes in one record.
    ASSERT_EQ(query(h, 14, 8), kSuccess);
    EXPECT_EQ(t.F.PeekLe(out, 8), 3u);
    ASSERT_EQ(query(h, 6, 8), kSuccess);
    EXPECT_EQ(t.F.PeekLe(out, 8), node->UniqueId);
    ASSERT_EQ(query(h, 4, 40), kSuccess);
    EXPECT_EQ(t.F.PeekLe(out, 8), node->CreationTime);
    EXPECT_EQ(t.F.PeekLe(out + 16, 8), node->LastWriteTime);
    // The archive attribute, although Make was given no attributes.
    EXPECT_EQ(t.F.PeekLe(out + 32, 4), 0x20u);
    ASSERT_EQ(query(h, 34, 56), kSuccess);
    EXPECT_EQ(t.F.PeekLe(out + 40, 8), 10u);
    EXPECT_EQ(t.F.PeekLe(out + 48, 4), 0x20u);
    // Refusals: a short buffer, a class the machine does not keep, a handle
    // without the access a class needs, an unwritable buffer.
    EXPECT_EQ(query(h, 5, 23), kInfoLengthMismatch);
    EXPECT_EQ(query(h, 9, 64), kInvalidInfoClass);
    EXPECT_EQ(query(h, 0, 64), kInvalidInfoClass);
    EXPECT_EQ(query(0x1234, 5, 24), kInvalidHandle);
    const std::uint64_t writeOnly = t.OpenExisting("C:\\i.bin", 0x2);  // FILE_WRITE_DATA alone
    EXPECT_EQ(query(writeOnly, 4, 40), kAccessDenied);
    // The same handle is refused for class 4 but not for class 5, so the access check depends on
    // the class.
    EXPECT_EQ(query(writeOnly, 5, 24), kSuccess);
    // Called directly, because the lambda passes its own writable buffer.
    EXPECT_EQ(t.F.Call("ntdll!NtQueryInformationFile", {h, block, 0x10, 24, 5}).Rax, kAccessViolation);

    // Position and end of file.
    EXPECT_EQ(set(h, 14, le(7, 8)), kSuccess);
    EXPECT_EQ(t.Object(h)->Position, 7u);
    // All bits set is -1 as a signed position; the refusal must leave the 7 stored before.
    EXPECT_EQ(set(h, 14, le(~0ULL, 8)), kInvalidParameter);
    EXPECT_EQ(t.Object(h)->Position, 7u);
    EXPECT_EQ(set(h, 20, le(4, 8)), kSuccess);
    EXPECT_EQ(t.Content("C:\\i.bin"), "0123");
    // Growing from 4 to 6 must add zeros; the "45" cut off by the step before may not come back.
    EXPECT_EQ(set(h, 20, le(6, 8)), kSuccess);
    EXPECT_EQ(t.Content("C:\\i.bin"), std::string("0123\0\0", 6));
    EXPECT_EQ(set(h, 20, le(0x8000000000000000ull, 8)), kInvalidParameter);
    // Serves for both refusals, end of file here and the basic record below, since each needs a
    // write right it lacks.
    const std::uint64_t readOnly = t.OpenExisting("C:\\i.bin", kRead);
    EXPECT_EQ(set(readOnly, 20, le(1, 8)), kAccessDenied);
    EXPECT_EQ(set(h, 20, le(1, 7)), kInfoLengthMismatch);
    EXPECT_EQ(set(h, 19, le(1, 8)), kInvalidInfoClass);

    // Basic: zero times stay, others are stored; non-zero attributes replace.
    std::vector<std::uint8_t> basic(40, 0);
    const std::uint64_t stamp = 0x01D0000000000000ull;
    const std::uint64_t created = node->CreationTime;
    // In this record the last write time is at byte 16 and the attributes at byte 32. The other
    // times stay 0, meaning "leave as it is".
    std::memcpy(&basic[16], le(stamp, 8).data(), 8);
    std::memcpy(&basic[32], le(0x21, 4).data(), 4);
    EXPECT_EQ(set(readOnly, 4, basic), kAccessDenied);
    EXPECT_EQ(set(h, 4, basic), kSuccess);
    EXPECT_EQ(node->LastWriteTime, stamp);
    EXPECT_EQ(node->CreationTime, created);
    EXPECT_EQ(node->Attributes, 0x21u);

    // Disposition: DELETE access needed; a read-only file cannot go.
    EXPECT_EQ(set(h, 13, {1}), kAccessDenied);
    t.Make("C:\\gone.bin", "x");
    const std::uint64_t doomed = t.OpenExisting("C:\\gone.bin", kRead | kDelete);
    EXPECT_EQ(set(doomed, 13, {1}), kSuccess);
    ASSERT_EQ(query(doomed, 5, 24), kSuccess);
    // Reads one byte this time, since the directory flag comes right after it.
    EXPECT_EQ(t.F.PeekLe(out + 20, 1), 1u) << "delete pending";
    // The marked file still exists while `doomed` is open, but new opens are already turned away.
    EXPECT_EQ(t.NtOpen(u"\\??\\C:\\gone.bin", kRead, 7).Status, kFileDeleted);
    EXPECT_EQ(t.F.Call("kernel32!CloseHandle", {doomed}).Rax, 1u);
    // The mark takes effect when the handle is closed; it was the only one on this file.
    EXPECT_EQ(t.Node("C:\\gone.bin"), nullptr);
    // Taken back before the close, the mark deletes nothing.
    t.Make("C:\\kept.bin", "x");
    const std::uint64_t kept = t.OpenExisting("C:\\kept.bin", kRead | kDelete);
    EXPECT_EQ(set(kept, 13, {1}), kSuccess);
    EXPECT_EQ(set(kept, 13, {0}), kSuccess);
    EXPECT_EQ(t.F.Call("kernel32!CloseHandle", {kept}).Rax, 1u);
    EXPECT_EQ(t.Content("C:\\kept.bin"), "x");
    t.Make("C:\\ro.bin", "x", 0x21);
    // Opening a read-only file with DELETE access succeeds; the refusal comes when the mark is
    // set.
    const std::uint64_t ro = t.OpenExisting("C:\\ro.bin", kRead | kDelete);
    EXPECT_EQ(set(ro, 13, {1}), kCannotDelete);
  }
}

}  // namespace
}  // namespace file_handlers_test
