// kernel32's file handlers called through their real stubs in 32-bit and
// 64-bit guests: file handles (creates, console names, reads and writes,
// the file pointer, sizes, times and types), the old _l calls and OpenFile,
// and the API trace of a create and an open, with the machine's file system
// read back after each step.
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
TEST(FileHandleHandlers, CreateFileAnswersAndLastErrors) {
  struct Case {
    const char* Name;
    const char* Path;
    bool Exists;
    std::uint32_t Access;
    std::uint32_t Disposition;
    bool Opens;
    std::uint32_t LastError;
    const char* After;
  };
  // A last error can come with a success: 183 says that the file was already there, for create
  // always and open always alike. The content tells these two apart, since the first empties the
  // file and the second keeps "old". Dispositions 0 and 6 lie outside the valid 1 to 5 and give
  // 87.
  const Case cases[] = {
      {"create always, missing", "C:\\c1", false, kReadWrite, kCreateAlways, true, 0, ""},
      {"create always, existing", "C:\\c2", true, kReadWrite, kCreateAlways, true, 183, ""},
      {"open always, existing", "C:\\c3", true, kRead, kOpenAlways, true, 183, "old"},
      {"open always, missing", "C:\\c4", false, kRead, kOpenAlways, true, 0, ""},
      {"open existing", "C:\\c5", true, kRead, kOpenExisting, true, 0, "old"},
      {"open existing, missing", "C:\\c6", false, kRead, kOpenExisting, false, 2, "<none>"},
      {"create new, existing", "C:\\c7", true, kRead, kCreateNew, false, 80, "old"},
      {"create new, missing folder", "C:\\nope\\c8", false, kRead, kCreateNew, false, 3, "<none>"},
      {"disposition 0", "C:\\c9", false, kRead, 0, false, 87, "<none>"},
      {"disposition 6", "C:\\c10", false, kRead, 6, false, 87, "<none>"},
      {"read-only file for writing", "C:\\c11", true, kWrite, kOpenExisting, false, 5, "old"},
      {"a folder", "C:\\dir", false, kRead, kOpenExisting, false, 5, "<none>"},
  };
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TFiles t(is64);
    ASSERT_EQ(EmuCreateDirectory(t.F.Process, "C:\\dir"), 0);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      // Attributes 0x21 include the read-only bit, which the row for C:\c11 needs in order to be
      // refused with 5. Files of the other rows are made with attributes 0.
      if (c.Exists) t.Make(c.Path, "old", std::strcmp(c.Path, "C:\\c11") == 0 ? 0x21 : 0);
      const TApiCallResult r =
          t.F.Call("kernel32!CreateFileA", {t.S.Ansi(c.Path), c.Access, 3, 0, c.Disposition, 0x80, 0});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.LastError, c.LastError);
      // The invalid handle is compared through the fixture because its width follows the guest's
      // bitness.
      EXPECT_EQ(r.Rax != t.Invalid(), c.Opens);
      if (std::strcmp(c.Path, "C:\\dir") != 0) {
        EXPECT_EQ(t.Content(c.Path), c.After);
      }
      if (c.Opens) t.F.Call("kernel32!CloseHandle", {r.Rax});
    }
    // No name at all; the W form narrows its name.
    TApiCallResult r = t.F.Call("kernel32!CreateFileA", {0, kRead, 3, 0, kOpenExisting, 0, 0});
    EXPECT_EQ(r.Rax, t.Invalid());
    EXPECT_EQ(r.LastError, API_ERROR_PATH_NOT_FOUND);
    // Narrowing keeps the low byte of each character: U+0178 becomes 0x78, the letter x, so the
    // file appears as C:\wx.txt.
    r = t.F.Call("kernel32!CreateFileW", {t.S.Wide(u"C:\\w\u0178.txt"), kReadWrite, 0, 0, kCreateNew, 0, 0});
    EXPECT_NE(r.Rax, t.Invalid());
    EXPECT_NE(t.Node("C:\\wx.txt"), nullptr);
    // Sharing between two opens.
    const std::uint64_t first = t.Open("C:\\c5", kRead, 1, kOpenExisting);
    r = t.F.Call("kernel32!CreateFileA", {t.S.Ansi("C:\\c5"), kWrite, 3, 0, kOpenExisting, 0, 0});
    EXPECT_EQ(r.Rax, t.Invalid());
    EXPECT_EQ(r.LastError, API_ERROR_SHARING_VIOLATION);
    t.F.Call("kernel32!CloseHandle", {first});
    // An unreadable name faults at the call.
    r = t.F.Call("kernel32!CreateFileA", {0x10, kRead, 3, 0, kOpenExisting, 0, 0});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
  }
}

TEST(FileHandleHandlers, ConsoleNamesAndHandles) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TFiles t(is64);
    // Without a console the console names are refused and console handles
    // move nothing.
    TApiCallResult r = t.F.Call("kernel32!CreateFileA", {t.S.Ansi("conout$"), kWrite, 3, 0, kOpenExisting, 0, 0});
    EXPECT_EQ(r.Rax, t.Invalid());
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    const std::uint64_t count = t.S.Cell(0xEEEEEEEE);
    const std::uint64_t text = t.S.Ansi("hi");
    // Handle 7 is a console value, but this process has no console yet. The call returns 0 and
    // leaves the last error as it was, so a caller sees no reason for the failure.
    r = t.F.Call("kernel32!WriteFile", {7, text, 2, count, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, TApiCallFixture::kErrorBefore) << "no last error";
    t.GiveConsole();
    // Once there is a console the names give fixed handle values, 7 for output and 3 for input.
    // They are matched without regard to case, as the lower-case conout$ and upper-case CONIN$
    // show.
    EXPECT_EQ(t.F.Call("kernel32!CreateFileA", {t.S.Ansi("conout$"), kWrite, 3, 0, kOpenExisting, 0, 0}).Rax, 7u);
    EXPECT_EQ(t.F.Call("kernel32!CreateFileA", {t.S.Ansi("CONIN$"), kRead, 3, 0, kOpenExisting, 0, 0}).Rax, 3u);
    // Output is counted and dropped, by value or as the standard handle.
    for (std::uint64_t h : {std::uint64_t(7), std::uint64_t(11), std::uint64_t(kStdOutput)}) {
      r = t.F.Call("kernel32!WriteFile", {h, text, 2, count, 0});
      EXPECT_EQ(r.Rax, 1u) << h;
      EXPECT_EQ(t.F.PeekLe(count, 4), 2u);
    }
    // Closing a console handle keeps it.
    EXPECT_EQ(t.F.Call("kernel32!CloseHandle", {7}).Rax, 1u);
    EXPECT_EQ(t.F.Call("kernel32!WriteFile", {7, text, 2, count, 0}).Rax, 1u);
    // Input never comes: a read of bytes waits for input, a read of none ends.
    t.F.Events();
    r = t.F.Call("kernel32!ReadFile", {3, t.S.Take(16), 4, count, 0});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Stop, EMU_STEP_STOP);
    const std::vector<TEmuMachineEvent> events = t.F.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, EMU_EV_INPUT_WAIT);
    // Asking for 0 bytes needs no input, so this read returns at once and writes a count of 0
    // where the one before stopped the run.
    r = t.F.Call("kernel32!ReadFile", {3, t.S.Take(16), 0, count, 0});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(t.F.PeekLe(count, 4), 0u);
  }
}

TEST(FileHandleHandlers, ReadsAndWritesSynchronousAndOverlapped) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TFiles t(is64);
    t.Make("C:\\r.bin", "0123456789");
    const std::uint64_t h = t.OpenExisting("C:\\r.bin");
    const std::uint64_t buffer = t.S.Take(32);
    const std::uint64_t count = t.S.Cell();
    // Each read first fills the count with a marker. A later 0 then proves that the handler wrote
    // it, also when the read failed.
    auto read = [&](std::uint64_t handle, std::uint32_t n, std::uint64_t overlapped = 0) {
      t.F.PokeLe(count, 0xEEEEEEEE, 4);
      return t.F.Call("kernel32!ReadFile", {handle, buffer, n, count, overlapped});
    };
    auto bytes = [&](std::uint32_t n) {
      const std::vector<std::uint8_t> b = t.F.Peek(buffer, n);
      return std::string(b.begin(), b.end());
    };
    TApiCallResult r = read(h, 4);
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(t.F.PeekLe(count, 4), 4u);
    EXPECT_EQ(bytes(4), "0123");
    // A synchronous read at the end and past it reads nothing and succeeds.
    for (std::uint64_t at : {10u, 11u, 4096u}) {
      t.Object(h)->Position = at;
      r = read(h, 5);
      EXPECT_EQ(r.Rax, 1u) << at;
      EXPECT_EQ(t.F.PeekLe(count, 4), 0u) << at;
    }
    // Overlapped: the record's offset, its event set, the status and count
    // kept in it for GetOverlappedResult.
    const std::uint64_t event = t.F.Call("kernel32!CreateEventA", {0, 1, 0, 0}).Rax;
    // The offset 2 wins over the handle's own position, which the loop above left at 4096: the
    // read gives "234" and not an empty result.
    std::uint64_t o = t.Overlapped(2, event);
    r = read(h, 3, o);
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(bytes(3), "234");
    EXPECT_EQ(t.Internal(o), 0u);
    EXPECT_EQ(t.InternalHigh(o), 3u);
    EXPECT_EQ(t.F.Call("kernel32!WaitForSingleObject", {event, 0}).Rax, 0u);
    const std::uint64_t transferred = t.S.Cell();
    r = t.F.Call("kernel32!GetOverlappedResult", {h, o, transferred, 1});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(t.F.PeekLe(transferred, 4), 3u);
    // Past the end an overlapped read fails with ERROR_HANDLE_EOF, and its
    // result says so too.
    o = t.Overlapped(11);
    r = read(h, 3, o);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_HANDLE_EOF);
    EXPECT_EQ(std::uint32_t(t.Internal(o)), kEndOfFile);
    r = t.F.Call("kernel32!GetOverlappedResult", {h, o, transferred, 1});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_HANDLE_EOF);
    // An all-ones offset appends a write; another negative one is refused.
    o = t.Overlapped(~0ULL);
    t.F.Poke(buffer, {'X', 'Y'});
    r = t.F.Call("kernel32!WriteFile", {h, buffer, 2, count, o});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(t.Content("C:\\r.bin"), "0123456789XY");
    o = t.Overlapped(~0ULL - 2);
    r = t.F.Call("kernel32!WriteFile", {h, buffer, 2, count, o});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(t.Content("C:\\r.bin"), "0123456789XY");
    // An overlapped handle never moves its position.
    const std::uint64_t ov = t.Open("C:\\r.bin", kReadWrite, 3, kOpenExisting, 0x40000000);
    r = read(ov, 4, t.Overlapped(5));
    EXPECT_EQ(bytes(4), "5678");
    EXPECT_EQ(t.Object(ov)->Position, 0u);
    // Failures: the count is written (0), the last error set.
    r = read(0x1234, 4);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    EXPECT_EQ(t.F.PeekLe(count, 4), 0u);
    const std::uint64_t readOnly = t.OpenExisting("C:\\r.bin", kRead);
    r = t.F.Call("kernel32!WriteFile", {readOnly, buffer, 2, count, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    // Back to the start, where there are bytes to copy. At the end of the file the read would
    // succeed with nothing and not touch the bad buffer.
    t.Object(h)->Position = 0;
    // An unwritable data buffer is an ordinary failure with a last error, while the unreadable
    // OVERLAPPED used next faults at the call. The two pointers are handled differently and must
    // stay so.
    r = t.F.Call("kernel32!ReadFile", {h, 0x10, 4, count, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NOACCESS) << "an unwritable buffer";
    // An unreadable OVERLAPPED faults at the call; GetOverlappedResult
    // without a record or handle answers FALSE alone.
    r = read(h, 4, 0x10);
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
    r = t.F.Call("kernel32!GetOverlappedResult", {h, 0, transferred, 1});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, TApiCallFixture::kErrorBefore);
    r = t.F.Call("kernel32!GetOverlappedResult", {0x1234, t.Overlapped(0), transferred, 1});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, TApiCallFixture::kErrorBefore);
  }
}

TEST(FileHandleHandlers, FilePointerMoves) {
  // Start is the position before the call and Position the one after it. HasHigh decides whether a
  // pointer to the high half is passed: without it Low is a signed 32-bit distance, with it High
  // and Low form one 64-bit distance. HighAfter is compared only when the pointer is given.
  struct Case {
    const char* Name;
    std::uint32_t Low;
    bool HasHigh;
    std::uint32_t High;
    std::uint32_t Method;
    std::uint64_t Start;
    std::uint32_t Result;
    std::uint32_t LastError;  // kErrorBefore: untouched
    std::uint64_t Position;
    std::uint32_t HighAfter;
  };
  constexpr std::uint32_t kUntouched = TApiCallFixture::kErrorBefore;
  // A result of 0xFFFFFFFF is ambiguous, and the last error settles it: 131 is a failed move that
  // keeps the position, 0 a real position with that low half. Worked through: 0x100000002 - 4 is
  // 0xFFFFFFFE with a high half of 0, and from the end of the ten-byte file -11 gives -1, which is
  // refused.
  const Case cases[] = {
      {"5 from the start", 5, false, 0, 0, 0, 5, kUntouched, 5, 0},
      {"-1 from the start", 0xFFFFFFFF, false, 0, 0, 3, 0xFFFFFFFF, 131, 3, 0},
      {"0xFFFFFFFF with a high half of 0", 0xFFFFFFFF, true, 0, 0, 3, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0},
      {"5 with a high half of 1", 5, true, 1, 0, 0, 5, kUntouched, 0x100000005ull, 1},
      {"-3 from the position", 0xFFFFFFFD, false, 0, 1, 5, 2, kUntouched, 2, 0},
      {"-4 from the position, with its high half", 0xFFFFFFFC, true, 0xFFFFFFFF, 1, 0x100000002ull,
       0xFFFFFFFE, kUntouched, 0xFFFFFFFEull, 0},
      {"2 from the end", 2, false, 0, 2, 0, 12, kUntouched, 12, 0},
      {"-11 from the end", 0xFFFFFFF5, false, 0, 2, 4, 0xFFFFFFFF, 131, 4, 0},
      {"method 7 moves from the start", 6, false, 0, 7, 4, 6, kUntouched, 6, 0},
  };
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TFiles t(is64);
    t.Make("C:\\p.bin", "0123456789");
    const std::uint64_t h = t.OpenExisting("C:\\p.bin");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      t.Object(h)->Position = c.Start;
      // The call takes the address of the high half, not its value. It is read as part of the
      // distance and written back with the new position's upper 32 bits, so each case gets a cell
      // of its own.
      const std::uint64_t high = c.HasHigh ? t.S.Cell(c.High) : 0;
      const TApiCallResult r = t.F.Call("kernel32!SetFilePointer", {h, c.Low, high, c.Method});
      EXPECT_EQ(r.Rax, c.Result);
      EXPECT_EQ(r.LastError, c.LastError);
      EXPECT_EQ(t.Object(h)->Position, c.Position);
      if (c.HasHigh) {
        EXPECT_EQ(t.F.PeekLe(high, 4), c.HighAfter) << "the high half written back";
      }
    }
    TApiCallResult r = t.F.Call("kernel32!SetFilePointer", {0x1234, 0, 0, 0});
    EXPECT_EQ(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE) << "a bad handle";
    // The pointer to the high half is not checked softly: an unreadable one faults at the call and
    // sets no error.
    r = t.F.Call("kernel32!SetFilePointer", {h, 0, 0x10, 0});
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);

    // SetFilePointerEx: a 32-bit caller passes the distance in two slots.
    const std::uint64_t result = t.S.Cell(0xEEEEEEEEEEEEEEEEull);
    // In a 32-bit guest the 64-bit distance takes two slots, low half first, which moves the
    // result pointer and the method one slot further. For -1 the halves are 0xFFFFFFFF and
    // 0xFFFFFFFF.
    auto moveEx = [&](std::uint64_t handle, std::int64_t distance, std::uint32_t method) {
      const auto d = std::uint64_t(distance);
      return is64 ? t.F.Call("kernel32!SetFilePointerEx", {handle, d, result, method, 0})
                  : t.F.Call("kernel32!SetFilePointerEx", {handle, d & 0xFFFFFFFF, d >> 32, result, method});
    };
    // 0x80000000 would be negative as a 32-bit number. The answer 2147483648 shows that the low
    // half is not sign-extended when the high half is passed with it.
    r = moveEx(h, 0x80000000, 0);
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(t.F.PeekLe(result, 8), 2147483648ull);
    r = moveEx(h, 0x4000000000000000, 0);
    EXPECT_EQ(r.Rax, 1u);
    // From 0x4000000000000000 the sum with INT64_MAX is 0xBFFFFFFFFFFFFFFF, negative as a signed
    // number. The move is refused and the position stays, which the read and write at the end of
    // the test depend on.
    r = moveEx(h, INT64_MAX, 1);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NEGATIVE_SEEK) << "a sum past 2^63";
    EXPECT_EQ(t.Object(h)->Position, 0x4000000000000000ull);
    r = moveEx(h, -1, 0);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NEGATIVE_SEEK);
    r = moveEx(0x1234, 0, 0);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    // A position far past the end reads nothing and cannot be written.
    const std::uint64_t count = t.S.Cell();
    EXPECT_EQ(t.F.Call("kernel32!ReadFile", {h, t.S.Take(8), 4, count, 0}).Rax, 1u);
    EXPECT_EQ(t.F.PeekLe(count, 4), 0u);
    // The position is still 2^62. A write there fails with 112, the code for a full disk, and the
    // file keeps its ten bytes rather than being extended.
    r = t.F.Call("kernel32!WriteFile", {h, t.S.Ansi("zz"), 2, count, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, 112u);
    EXPECT_EQ(t.Content("C:\\p.bin"), "0123456789");
  }
}

TEST(FileHandleHandlers, SizesTimesInformationAndTypes) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TFiles t(is64);
    t.Make("C:\\s.bin", "0123456789");
    const std::uint64_t h = t.OpenExisting("C:\\s.bin");
    // The node is the file system's own record, so the times and the identifier the calls return
    // can be compared with what is stored and not just with each other.
    TEmuVfsNode* node = t.Node("C:\\s.bin");
    // The marker fills all eight bytes. GetFileSize writes only the upper half of the size through
    // this pointer, 4 bytes, while GetFileSizeEx replaces the whole cell.
    const std::uint64_t cell = t.S.Cell(0xEEEEEEEEEEEEEEEEull);
    TApiCallResult r = t.F.Call("kernel32!GetFileSize", {h, cell});
    EXPECT_EQ(r.Rax, 10u);
    EXPECT_EQ(t.F.PeekLe(cell, 4), 0u);
    EXPECT_EQ(t.F.Call("kernel32!GetFileSizeEx", {h, cell}).Rax, 1u);
    EXPECT_EQ(t.F.PeekLe(cell, 8), 10u);
    // A device has no size; a bad handle neither.
    const std::uint64_t device = t.Open("\\\\.\\PhysicalDrive0", kRead, 3, kOpenExisting);
    ASSERT_NE(device, t.Invalid());
    r = t.F.Call("kernel32!GetFileSize", {device, 0});
    EXPECT_EQ(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_FUNCTION);
    r = t.F.Call("kernel32!GetFileSizeEx", {device, cell});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_FUNCTION);
    r = t.F.Call("kernel32!GetFileSize", {0x1234, 0});
    EXPECT_EQ(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);

    // Times: read, set through a handle with FILE_WRITE_ATTRIBUTES, read back.
    const std::uint64_t times = t.S.Take(24);
    // Three 8-byte times in the order creation, last access, last write. The first and the last
    // are compared.
    EXPECT_EQ(t.F.Call("kernel32!GetFileTime", {h, times, times + 8, times + 16}).Rax, 1u);
    EXPECT_EQ(t.F.PeekLe(times, 8), node->CreationTime);
    EXPECT_EQ(t.F.PeekLe(times + 16, 8), node->LastWriteTime);
    const std::uint64_t stamp = t.S.Cell(0x01C0000000000001ull);
    // The null pointers leave creation and last access out of the update; only the last write time
    // is given a value.
    EXPECT_EQ(t.F.Call("kernel32!SetFileTime", {h, 0, 0, stamp}).Rax, 1u);
    EXPECT_EQ(node->LastWriteTime, 0x01C0000000000001ull);
    const std::uint64_t readOnly = t.OpenExisting("C:\\s.bin", kRead);
    r = t.F.Call("kernel32!SetFileTime", {readOnly, 0, 0, stamp});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    r = t.F.Call("kernel32!SetFileTime", {h, 0x10, 0, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NOACCESS) << "an unreadable time is a failure, not a fault";
    // Copying the initial content's time stamp stops the run with an event.
    t.F.Machine()->CurrentThread = t.F.Thread;
    r = t.F.Call("kernel32!SetFileTime", {h, t.S.Cell(t.F.Machine()->FrozenFileTime), 0, 0});
    t.F.Machine()->CurrentThread = nullptr;
    EXPECT_EQ(r.Stop, EMU_STEP_STOP);

    // The information record.
    const std::uint64_t info = t.S.Take(52);
    EXPECT_EQ(t.F.Call("kernel32!GetFileInformationByHandle", {h, info}).Rax, 1u);
    EXPECT_EQ(t.F.PeekLe(info, 4), 0x20u);
    // The last write time is the stamp set earlier in this test, so this check depends on that
    // SetFileTime call and fails if the order changes.
    EXPECT_EQ(t.F.PeekLe(info + 20, 8), 0x01C0000000000001ull);
    EXPECT_EQ(t.F.PeekLe(info + 28, 4), 0u) << "volume serial number";
    EXPECT_EQ(t.F.PeekLe(info + 32, 4), 0u);
    EXPECT_EQ(t.F.PeekLe(info + 36, 4), 10u);
    EXPECT_EQ(t.F.PeekLe(info + 40, 4), 1u);
    EXPECT_EQ(t.F.PeekLe(info + 48, 4), std::uint32_t(node->UniqueId));
    r = t.F.Call("kernel32!GetFileInformationByHandle", {0x1234, info});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);

    // Types: console handles by value or as the standard handle, files.
    t.GiveConsole();
    const std::uint64_t event = t.F.Call("kernel32!CreateEventA", {0, 1, 0, 0}).Rax;
    struct TypeCase {
      std::uint64_t Handle;
      std::uint32_t Type;
    };
    // Type 2 is a character device, 1 a disk file and 0 unknown. 15 follows the console pattern of
    // 3, 7 and 11 but is not one of them, and an event is a valid handle that is no file. The
    // negative values are written in the guest's own width.
    const TypeCase types[] = {
        {3, 2}, {7, 2}, {11, 2}, {kStdOutput, 2}, {h, 1}, {device, 1}, {0, 0}, {15, 0}, {event, 0},
        {is64 ? ~0ULL - 4 : 0xFFFFFFFBu, 0}, {is64 ? ~0ULL : 0xFFFFFFFFu, 0},
    };
    for (const TypeCase& c : types) {
      r = t.F.Call("kernel32!GetFileType", {c.Handle});
      EXPECT_EQ(r.Rax, c.Type) << std::hex << c.Handle;
      // A recognised handle leaves the last error alone. Type 0 comes with 6, the invalid handle
      // code, which is how a caller can tell that the call failed.
      EXPECT_EQ(r.LastError, c.Type ? TApiCallFixture::kErrorBefore : 6u) << std::hex << c.Handle;
    }
    // CancelIo and FlushFileBuffers test the handle only.
    EXPECT_EQ(t.F.Call("kernel32!CancelIo", {h}).Rax, 1u);
    EXPECT_EQ(t.F.Call("kernel32!FlushFileBuffers", {h}).Rax, 1u);
    // The event is an open handle, so this shows that the handle must belong to a file and not
    // merely exist.
    r = t.F.Call("kernel32!FlushFileBuffers", {event});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    // A closed handle is gone.
    EXPECT_EQ(t.F.Call("kernel32!CloseHandle", {h}).Rax, 1u);
    r = t.F.Call("kernel32!CloseHandle", {h});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
  }
}

TEST(FileHandleHandlers, SetEndOfFileAndTheWrittenEvent) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TFiles t(is64);
    // Drops events from the setup; the test counts exactly one at its end.
    t.F.Events();
    const std::uint64_t h = t.Open("C:\\drop.exe", kReadWrite, 0, kCreateNew);
    ASSERT_NE(h, t.Invalid());
    const std::uint64_t count = t.S.Cell();
    EXPECT_EQ(t.F.Call("kernel32!WriteFile", {h, t.S.Ansi("MZ-payload"), 10, count, 0}).Rax, 1u);
    // Ten bytes are written, the pointer goes back to 2, and SetEndOfFile cuts the file there,
    // leaving "MZ".
    EXPECT_EQ(t.F.Call("kernel32!SetFilePointer", {h, 2, 0, 0}).Rax, 2u);
    EXPECT_EQ(t.F.Call("kernel32!SetEndOfFile", {h}).Rax, 1u);
    TApiCallResult r = t.F.Call("kernel32!SetEndOfFile", {0x1234});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    // Neither the write nor the cut reports anything. The event comes with the close, so its size
    // is the final 2 and not the 10 bytes first written.
    EXPECT_TRUE(t.F.Events().empty());
    EXPECT_EQ(t.F.Call("kernel32!CloseHandle", {h}).Rax, 1u);
    const std::vector<TEmuMachineEvent> events = t.F.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, EMU_EV_FILE_WRITTEN);
    EXPECT_EQ(events[0].FileInfo.Size, 2u);
    EXPECT_EQ(t.Content("C:\\drop.exe"), "MZ");
  }
}

// ---------------------------------------------------------------------------
TEST(LegacyFileHandlers, OpenCreateReadWriteSeekClose) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TFiles t(is64);
    t.Make("C:\\l.txt", "0123456789");
    ASSERT_EQ(EmuCreateDirectory(t.F.Process, "C:\\dir"), 0);
    struct OpenCase {
      const char* Path;
      std::uint32_t Mode;
      bool Opens;
      std::uint32_t LastError;
    };
    // Kept open through the table: the row that denies writing fails with 32 only because this
    // handle already has write access. It shares reading and writing, so the deny-none row can
    // still open the file.
    const std::uint64_t writer = t.Open("C:\\l.txt", kWrite, 3, kOpenExisting);
    const OpenCase opens[] = {
        {"C:\\dir", 0, false, 5},
        {"C:\\missing", 0, false, 2},
        {"C:\\l.txt", 0x22, false, 32},  // read-write, deny write, while open for writing
        {"C:\\l.txt", 0x40, true, 0},    // read, deny none
    };
    for (const OpenCase& c : opens) {
      const TApiCallResult r = t.F.Call("kernel32!_lopen", {t.S.Ansi(c.Path), c.Mode});
      // The old calls report failure as 0xFFFFFFFF in both bitnesses, unlike CreateFile, whose
      // invalid handle is as wide as the guest's pointers.
      EXPECT_EQ(r.Rax != 0xFFFFFFFFu, c.Opens) << c.Path;
      EXPECT_EQ(r.LastError, c.LastError) << c.Path;
    }
    t.F.Call("kernel32!CloseHandle", {writer});
    const std::uint64_t h = t.F.Call("kernel32!_lopen", {t.S.Ansi("C:\\l.txt"), 2}).Rax;
    ASSERT_NE(h, 0xFFFFFFFFu);
    const std::uint64_t buffer = t.S.Take(32);
    EXPECT_EQ(t.F.Call("kernel32!_lread", {h, buffer, 4}).Rax, 4u);
    // The read before it left the position at 4, so "ab" replaces the bytes 4 and 5 and the length
    // stays ten. Reads and writes share one position.
    EXPECT_EQ(t.F.Call("kernel32!_hwrite", {h, t.S.Ansi("ab"), 2}).Rax, 2u);
    EXPECT_EQ(t.Content("C:\\l.txt"), "0123ab6789");
    // Seeks: from the start, the position, the end; origin 7 is the start.
    EXPECT_EQ(t.F.Call("kernel32!_llseek", {h, 3, 0}).Rax, 3u);
    // 0xFFFFFFFF is taken as -1, so from 3 the position becomes 2.
    EXPECT_EQ(t.F.Call("kernel32!_llseek", {h, 0xFFFFFFFF, 1}).Rax, 2u);
    EXPECT_EQ(t.F.Call("kernel32!_llseek", {h, 0, 2}).Rax, 10u);
    EXPECT_EQ(t.F.Call("kernel32!_llseek", {h, 8, 7}).Rax, 8u);
    // 0xFFFFFFF0 is -16, and 8 - 16 is below the start of the file. The move is refused with
    // another error than SetFilePointer gives, and the position stays at 8.
    TApiCallResult r = t.F.Call("kernel32!_llseek", {h, 0xFFFFFFF0, 1});
    EXPECT_EQ(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastError, API_ERROR_GEN_FAILURE);
    EXPECT_EQ(t.Object(h)->Position, 8u);
    r = t.F.Call("kernel32!_llseek", {0x1234, 0, 0});
    EXPECT_EQ(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    // A read at or past the end reads nothing (as ReadFile's does).
    EXPECT_EQ(t.F.Call("kernel32!_llseek", {h, 12, 0}).Rax, 12u);
    r = t.F.Call("kernel32!_hread", {h, buffer, 4});
    EXPECT_EQ(r.Rax, 0u);
    // A write of nothing cuts the file at the position.
    EXPECT_EQ(t.F.Call("kernel32!_llseek", {h, 5, 0}).Rax, 5u);
    // With a length of 0 the old write call sets the end of the file: at position 5 the ten bytes
    // become "0123a".
    EXPECT_EQ(t.F.Call("kernel32!_lwrite", {h, buffer, 0}).Rax, 0u);
    EXPECT_EQ(t.Content("C:\\l.txt"), "0123a");
    // Console values are answered at once, with or without a console.
    EXPECT_EQ(t.F.Call("kernel32!_lwrite", {7, buffer, 5}).Rax, 5u);
    EXPECT_EQ(t.F.Call("kernel32!_hread", {3, buffer, 6}).Rax, 6u);
    // Closing.
    EXPECT_EQ(t.F.Call("kernel32!_lclose", {h}).Rax, 0u);
    r = t.F.Call("kernel32!_lclose", {h});
    EXPECT_EQ(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    EXPECT_EQ(t.F.Call("kernel32!_lclose", {7}).Rax, 0u);
    r = t.F.Call("kernel32!_lread", {0x1234, buffer, 4});
    EXPECT_EQ(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    // _lcreat makes an empty file with its attributes; a success clears
    // the last error.
    r = t.F.Call("kernel32!_lcreat", {t.S.Ansi("C:\\l.txt"), 0});
    EXPECT_NE(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastError, 0u);
    EXPECT_EQ(t.Content("C:\\l.txt"), "");
    r = t.F.Call("kernel32!_lcreat", {t.S.Ansi("C:\\hidden.txt"), 2});
    EXPECT_NE(r.Rax, 0xFFFFFFFFu);
    // The hidden bit that was asked for, 2, is joined by the archive bit 0x20, which gives 0x22.
    EXPECT_EQ(t.Node("C:\\hidden.txt")->Attributes, 0x22u);
    r = t.F.Call("kernel32!_lcreat", {t.S.Ansi("C:\\nope\\x"), 0});
    EXPECT_EQ(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastError, API_ERROR_PATH_NOT_FOUND);
    r = t.F.Call("kernel32!_lopen", {0x10, 0});
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
  }
}

TEST(LegacyFileHandlers, OpenFileStyles) {
  constexpr std::uint32_t kOfCreate = 0x1000, kOfExist = 0x4000, kOfDelete = 0x200;
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TFiles t(is64);
    t.Make("C:\\f.txt", "data");
    t.Make("C:\\ro.txt", "data", 0x21);
    // 136 bytes is the size of the OFSTRUCT that OpenFile fills in. The same one is reused for
    // each call.
    const std::uint64_t ofs = t.S.Take(136);
    auto open = [&](const char* path, std::uint32_t style) {
      return t.F.Call("kernel32!OpenFile", {t.S.Ansi(path), ofs, style});
    };
    // Existence tests leave nothing open.
    TApiCallResult r = open("C:\\f.txt", kOfExist);
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(r.LastError, 0u);
    // The answer 1 means that the file was found and is not a handle to close, so the open count
    // has to be back at 0.
    EXPECT_EQ(t.Node("C:\\f.txt")->OpenCount, 0);
    r = open("C:\\missing", kOfExist);
    EXPECT_EQ(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastError, API_ERROR_FILE_NOT_FOUND);
    // Access bits 3 ask for no access and still open.
    r = open("C:\\f.txt", 3);
    // The only thing checked about this handle is that it exists and holds the file open. It must
    // be closed again before the file is created anew and deleted below.
    EXPECT_NE(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(t.Node("C:\\f.txt")->OpenCount, 1);
    t.F.Call("kernel32!_lclose", {r.Rax});
    // Creation over a read-only file is refused; over another it empties it.
    r = open("C:\\ro.txt", kOfCreate);
    EXPECT_EQ(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    // The same style bit that was refused on the read-only file. Here the content "data" must be
    // gone, not just the call successful.
    r = open("C:\\f.txt", kOfCreate | 2);
    EXPECT_NE(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(t.Content("C:\\f.txt"), "");
    t.F.Call("kernel32!_lclose", {r.Rax});
    // Deleting: the file goes, or the call fails.
    r = open("C:\\ro.txt", kOfDelete);
    EXPECT_EQ(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    // A refused delete must leave the node in place, which the return value alone would not show.
    EXPECT_NE(t.Node("C:\\ro.txt"), nullptr);
    r = open("C:\\missing", kOfDelete);
    EXPECT_EQ(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastError, API_ERROR_FILE_NOT_FOUND);
    // Success is 1, as for the existence test, and again not a handle. The missing node is the
    // proof of the deletion.
    r = open("C:\\f.txt", kOfDelete);
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(t.Node("C:\\f.txt"), nullptr);
  }
}

TEST(FileHandlers, TraceEntriesOfCreateFileAndOpenFile) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TFiles t(is64);
    // Set before the first call that should be recorded. Make also runs with the flag on but adds
    // no entry, so the list starts with the open.
    t.F.Machine()->TraceFlags |= EMU_TRACE_API;
    t.Make("C:\\t.txt", "x");
    // Entries are 16 bits wide, so the hash of a name is cut to its low half, as are the handle
    // and the failure value below.
    const auto hash = [](const char* s) { return std::uint16_t(EmuApiTraceHash(s, std::strlen(s))); };
    const std::uint64_t h = t.Open("C:\\t.txt", kRead, 3, kOpenExisting);
    t.F.Call("kernel32!ReadFile", {h, t.S.Take(8), 1, 0, 0});
    t.F.Call("kernel32!OpenFile", {t.S.Ansi("C:\\none"), t.S.Take(136), 0x4000});
    // One run of entries per call, in call order: four for the create, with its name hash and
    // resulting handle, two for the read, with the handle it used, and four for OpenFile. The last
    // ends in 0xFFFF, the low 16 bits of 0xFFFFFFFF, because C:\none does not exist.
    const std::vector<std::uint16_t> expected = {
        4175, hash("C:\\t.txt"), 3, std::uint16_t(h), 4771, std::uint16_t(h),
        4717, hash("C:\\none"), 0x4000, 0xFFFF};
    std::vector<std::uint16_t> seen(t.F.Process->TraceEntries, t.F.Process->TraceEntries + t.F.Process->TraceCount);
    EXPECT_EQ(seen, expected);
  }
}

}  // namespace
}  // namespace file_handlers_test
