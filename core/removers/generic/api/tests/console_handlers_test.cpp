// The console, standard-handle and pipe handlers called through their real
// stubs in 32-bit and 64-bit guests: a console made and freed through the
// process parameters, writes counted and dropped, reads that stop the run
// for input, code pages and modes, titles, and the faked pipes whose
// handles name nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "platform/win_constants.h"
#include "machine/files/content_store.h"
#include "machine/memory/guest_blocks.h"

namespace {

// The numbers -10, -11 and -12 as unsigned 32-bit values, the form in which a guest passes them to
// GetStdHandle and SetStdHandle. The tests below start with a process that has no console, call
// the exports, and check the result and the last error along with the process parameters, the
// console title or the event list. AllocConsole is the turning point: handles 3, 7 and 11 work as
// console input, output and error after it and stop working after FreeConsole. Order within a test
// therefore matters, while the bitness loops build a new TConsole per pass and share nothing.
constexpr std::uint32_t kStdInput = 0xFFFFFFF6u, kStdOutput = 0xFFFFFFF5u, kStdError = 0xFFFFFFF4u;

struct TConsole {
  explicit TConsole(bool is64) : F(is64), S(F) {}
  // Reads a run of pointer-sized slots in the guest's process parameters, starting at the console
  // handle. Slot 0 is that handle, and slots 2, 3 and 4 are standard input, output and error. The
  // layout is picked by bitness because both the start and the step differ.
  std::uint64_t Field(unsigned index) {
    const TEmuBlockLayout& l = EmuBlockLayout[F.Is64 ? 1 : 0];
    return F.PeekLe(F.Process->ProcessParameters + l.ParamsConsoleHandle + index * l.PointerSize,
                    F.PointerSize());
  }
  // A 32-bit guest's handle values as the guest sees them.
  std::uint64_t Handle(std::uint64_t value) const { return F.Is64 ? value : value & 0xFFFFFFFFu; }
  // Serves WriteConsole and WriteFile alike, since both take handle, buffer, count, address of the
  // written count and a last argument that is zero here. The cell starts as 0xEEEE, so a matching
  // count proves that the handler stored it. After a failed call `written` is no count, and the
  // tests look at the result alone.
  TApiCallResult Write(const char* exportName, std::uint64_t handle, std::uint32_t count, std::uint64_t* written) {
    const std::uint64_t text = S.Ansi(std::string(count, 'x')), cell = S.Cell(0xEEEE);
    const TApiCallResult r = F.Call(exportName, {handle, text, count, cell, 0});
    *written = F.PeekLe(cell, 4);
    return r;
  }
  // Must stay declared before S, which is constructed from it.
  TApiCallFixture F;
  TScratch S;
};

TEST(Console, AllocAndFreeSwitchTheConsoleAndItsFields) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TConsole t(is64);
    // The checks below depend on starting without a console; with one already there, the first
    // AllocConsole would be refused.
    ASSERT_EQ(t.F.Process->ConsoleProcess, 0) << "a window program";
    EXPECT_EQ(t.F.Call("kernel32!GetStdHandle", {kStdOutput}).Rax, 0u);
    std::uint64_t written = 0;
    EXPECT_EQ(t.Write("kernel32!WriteConsoleA", 7, 5, &written).Rax, 0u) << "no console yet";

    TApiCallResult r = t.F.Call("kernel32!AllocConsole", {});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(t.Field(0), is64 ? 0x1E40004u : 0x380002u);
    EXPECT_EQ(t.Field(1), 0u);
    EXPECT_EQ(t.F.Process->ConsoleProcess, 1);
    EXPECT_STREQ(t.F.Process->ConsoleTitle, t.F.Process->ImagePath);
    const std::uint64_t expected[3] = {3, 7, 11};
    // Same order as the slots: entry i belongs to slot 2 + i, so number -11 is checked against
    // slot 3 and handle 7.
    const std::uint32_t numbers[3] = {kStdInput, kStdOutput, kStdError};
    for (unsigned i = 0; i < 3; ++i) {
      EXPECT_EQ(t.Field(2 + i), expected[i]);
      EXPECT_EQ(t.F.Call("kernel32!GetStdHandle", {numbers[i]}).Rax, expected[i]);
    }
    // A process has at most one console, so a second request fails until the first is freed.
    r = t.F.Call("kernel32!AllocConsole", {});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);

    // Output through either call is counted and dropped; standard error too,
    // and the standard-handle numbers reach the console for WriteFile.
    EXPECT_EQ(t.Write("kernel32!WriteConsoleA", 7, 5, &written).Rax, 1u);
    EXPECT_EQ(written, 5u);
    EXPECT_EQ(t.Write("kernel32!WriteConsoleW", 11, 3, &written).Rax, 1u);
    EXPECT_EQ(written, 3u);
    // Passes the number -11 itself instead of handle 7. It is zero-extended in both bitnesses, so
    // the 64-bit guest hands over 0xFFFFFFF5 and not a sign-extended value.
    EXPECT_EQ(t.Write("kernel32!WriteFile", t.Handle(0xFFFFFFF5u), 4, &written).Rax, 1u);
    EXPECT_EQ(written, 4u);
    // Handle 3 is the input side, so writing to it fails even though the console exists.
    const TApiCallResult toInput = t.Write("kernel32!WriteConsoleA", 3, 2, &written);
    EXPECT_EQ(toInput.Rax, 0u);
    EXPECT_EQ(toInput.LastError, TApiCallFixture::kErrorBefore) << "no last error";

    // Freeing clears slot 0 but leaves the standard handles. GetStdHandle still answers 7, yet
    // both write calls below refuse it, so a non-zero standard handle does not prove that there is
    // a console.
    EXPECT_EQ(t.F.Call("kernel32!FreeConsole", {}).Rax, 1u);
    EXPECT_EQ(t.Field(0), 0u);
    EXPECT_EQ(t.F.Call("kernel32!GetStdHandle", {kStdOutput}).Rax, 7u) << "the fields stay";
    EXPECT_EQ(t.Write("kernel32!WriteConsoleA", 7, 5, &written).Rax, 0u);
    EXPECT_EQ(t.Write("kernel32!WriteFile", 7, 5, &written).Rax, 0u);
    r = t.F.Call("kernel32!FreeConsole", {});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(t.F.Call("kernel32!AllocConsole", {}).Rax, 1u) << "a new console after the old one went";
  }
}

TEST(Console, ReadsAskingForCharactersWaitForInput) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TConsole t(is64);
    const std::uint64_t buffer = t.S.Take(32), count = t.S.Cell(0xEEEE);
    EXPECT_EQ(t.F.Call("kernel32!ReadConsoleA", {3, buffer, 10, count, 0}).Rax, 0u) << "no console";
    ASSERT_EQ(t.F.Call("kernel32!AllocConsole", {}).Rax, 1u);
    // Asking for zero characters completes at once, and the count cell changes from 0xEEEE to 0.
    TApiCallResult r = t.F.Call("kernel32!ReadConsoleA", {3, buffer, 0, count, 0});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(t.F.PeekLe(count, 4), 0u);
    // Handle 7 is the output side: the read fails at once instead of waiting, and the last error
    // keeps the value it had before the call.
    r = t.F.Call("kernel32!ReadConsoleW", {7, buffer, 10, count, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, TApiCallFixture::kErrorBefore);
    // Drops the events gathered so far, so that the list read after the next call holds just what
    // that call caused.
    t.F.Events();
    r = t.F.Call("kernel32!ReadConsoleA", {3, buffer, 10, count, 0});
    // The run stops inside the call, so there is no result to check; the single event names the
    // reason and the export.
    EXPECT_FALSE(r.Returned);
    const std::vector<TEmuMachineEvent> events = t.F.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, EMU_EV_INPUT_WAIT);
    EXPECT_STREQ(events[0].CallInfo.ExportName, "ReadConsoleA");
  }
}

TEST(Console, CodePagesAndModesNeedTheConsole) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TConsole t(is64);
    // 437 is accepted further down, so this failure comes from the missing console and not from
    // the page. The error tells the two apart: invalid handle here, invalid parameter for a bad
    // page.
    TApiCallResult r = t.F.Call("kernel32!SetConsoleCP", {437});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    EXPECT_EQ(t.F.Call("kernel32!GetConsoleCP", {}).Rax, 0u);
    const std::uint64_t mode = t.S.Cell(0xEEEE);
    r = t.F.Call("kernel32!GetConsoleMode", {7, mode});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    ASSERT_EQ(t.F.Call("kernel32!AllocConsole", {}).Rax, 1u);
    // The accepted range is 37 to 65001, tried on both sides of each end: 36 fails and 37 passes,
    // 65001 passes and 65002 fails. Zero is refused like other values below the range.
    struct {
      std::uint32_t Page;
      bool Taken;
    } pages[] = {{36, false}, {37, true}, {437, true}, {1252, true}, {65001, true}, {65002, false}, {0, false}};
    for (const auto& p : pages)
      for (const char* name : {"kernel32!SetConsoleCP", "kernel32!SetConsoleOutputCP"}) {
        SCOPED_TRACE(std::string(name) + " " + std::to_string(p.Page));
        r = t.F.Call(name, {p.Page});
        EXPECT_EQ(r.Rax, p.Taken ? 1u : 0u);
        EXPECT_EQ(r.LastError, p.Taken ? TApiCallFixture::kErrorBefore : API_ERROR_INVALID_PARAMETER);
      }
    // The last page accepted above was 65001, yet both getters still answer 437: setting a page is
    // checked and reported as done but does not change what is read back.
    EXPECT_EQ(t.F.Call("kernel32!GetConsoleCP", {}).Rax, 437u);
    EXPECT_EQ(t.F.Call("kernel32!GetConsoleOutputCP", {}).Rax, 437u);
    // The mode depends on the side of the console: 7 for the input handle, 3 for the error handle.
    EXPECT_EQ(t.F.Call("kernel32!GetConsoleMode", {3, mode}).Rax, 1u);
    EXPECT_EQ(t.F.PeekLe(mode, 4), 7u);
    EXPECT_EQ(t.F.Call("kernel32!GetConsoleMode", {11, mode}).Rax, 1u);
    EXPECT_EQ(t.F.PeekLe(mode, 4), 3u);
    EXPECT_EQ(t.F.Call("kernel32!SetConsoleMode", {7, 0}).Rax, 1u);
    // A value that is none of the three console handles is refused even while the console exists.
    r = t.F.Call("kernel32!SetConsoleMode", {0x1234, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
  }
}

TEST(Console, StandardHandlesAndTitles) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TConsole t(is64);
    // 5 is no standard-handle number. The failure value is INVALID_HANDLE_VALUE, all ones, which
    // Handle cuts to 0xFFFFFFFF for a 32-bit guest; it differs from the 0 returned for a valid
    // number whose slot is empty.
    TApiCallResult r = t.F.Call("kernel32!GetStdHandle", {5});
    EXPECT_EQ(r.Rax, t.Handle(~0ULL));
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    // Works without a console: the value goes straight into slot 4, where both GetStdHandle and
    // the direct read find it.
    EXPECT_EQ(t.F.Call("kernel32!SetStdHandle", {kStdError, 0x44}).Rax, 1u);
    EXPECT_EQ(t.F.Call("kernel32!GetStdHandle", {kStdError}).Rax, 0x44u);
    EXPECT_EQ(t.Field(4), 0x44u);
    // This is -13, one past the last valid number, -12.
    r = t.F.Call("kernel32!SetStdHandle", {0xFFFFFFF3u, 0x44});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    // A title is kept with or without a console, at most 259 characters.
    r = t.F.Call("kernel32!SetConsoleTitleA", {t.S.Ansi("Dropper")});
    // The result 0 does not mean that the title was dropped: without a console the call fails but
    // still stores it.
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    EXPECT_STREQ(t.F.Process->ConsoleTitle, "Dropper");
    ASSERT_EQ(t.F.Call("kernel32!AllocConsole", {}).Rax, 1u);
    // 300 characters are cut to 259 and the call still succeeds, so a caller is not told about the
    // loss.
    EXPECT_EQ(t.F.Call("kernel32!SetConsoleTitleW", {t.S.Wide(std::string(300, 't'))}).Rax, 1u);
    EXPECT_EQ(std::string(t.F.Process->ConsoleTitle), std::string(259, 't'));
    // Null is refused with a console present, and with another error than the missing console
    // gives.
    r = t.F.Call("kernel32!SetConsoleTitleA", {0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_ACCESS);
    EXPECT_EQ(std::string(t.F.Process->ConsoleTitle), std::string(259, 't')) << "unchanged";
  }
}

TEST(Pipes, FakedHandlesNameNothing) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TConsole t(is64);
    // The second round shows that the pair is fixed: a new pipe gets 1 and 2 again instead of
    // fresh handles.
    for (int i = 0; i < 2; ++i) {
      const std::uint64_t read = t.S.Cell(0xEEEE), write = t.S.Cell(0xEEEE);
      EXPECT_EQ(t.F.Call("kernel32!CreatePipe", {read, write, 0, 0}).Rax, 1u);
      // Reads eight bytes in both bitnesses, so the upper half of the cell must be zero for a
      // 32-bit guest as well.
      EXPECT_EQ(t.F.PeekLe(read, 8), 1u);
      EXPECT_EQ(t.F.PeekLe(write, 8), 2u);
    }
    EXPECT_EQ(t.F.Call("kernel32!CreatePipe", {0, 0, 0, 0}).Rax, 1u) << "write faults are ignored";
    TApiCallResult r = t.F.Call("kernel32!CloseHandle", {1});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    std::uint64_t written = 0;
    // Even the write end just handed out as 2 cannot be written to, so a guest sees the pipe made
    // but its use fail.
    EXPECT_EQ(t.Write("kernel32!WriteFile", 2, 4, &written).Rax, 0u);
    r = t.F.Call("kernel32!PeekNamedPipe", {1, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);

    // Puts a one-byte file into the machine's file system, so that both opens below find something
    // that exists.
    ASSERT_EQ(EmuCreateVfsFileCopy(t.F.Machine(), "C:\\pipe.bin", "p", 1, 0), 0);
    const std::uint64_t name = t.S.Ansi("C:\\pipe.bin");
    // Opens the existing file with GENERIC_READ; the next call uses GENERIC_WRITE. The two handles
    // differ just in access, which is what separates the first two ConnectNamedPipe cases.
    const std::uint64_t readable = t.F.Call("kernel32!CreateFileA", {name, 0x80000000u, 3, 0, 3, 0, 0}).Rax;
    const std::uint64_t writeOnly = t.F.Call("kernel32!CreateFileA", {name, 0x40000000u, 3, 0, 3, 0, 0}).Rax;
    const std::uint64_t event = t.F.Call("kernel32!CreateEventA", {0, 1, 0, 0}).Rax;
    // A live handle of the wrong kind gives invalid function, where handle 1 above, which names
    // nothing, gave invalid handle.
    r = t.F.Call("kernel32!PeekNamedPipe", {readable, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_FUNCTION) << "a file is no pipe";
    // ConnectNamedPipe goes by the handle's kind and access: a readable file succeeds and leaves
    // the last error alone, a write-only one gets 5, access denied. An event and a value that was
    // never handed out both get 6, invalid handle.
    struct {
      std::uint64_t Handle;
      std::uint64_t Result;
      std::uint32_t Error;
    } cases[] = {{readable, 1, TApiCallFixture::kErrorBefore}, {writeOnly, 0, 5}, {event, 0, 6}, {0x7FF0, 0, 6}};
    for (const auto& c : cases) {
      r = t.F.Call("kernel32!ConnectNamedPipe", {c.Handle, 0});
      EXPECT_EQ(r.Rax, c.Result) << c.Handle;
      EXPECT_EQ(r.LastError, c.Error) << c.Handle;
    }
  }
}

}  // namespace
