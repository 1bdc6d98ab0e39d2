// The window, class, message box and fixed-handle handlers of user32
// called through their real stubs, in 32-bit and 64-bit guests. The window
// procedure that CreateWindowEx and CallWindowProc make the thread run is
// guest code that records its arguments.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "api/handlers/handlers_window.h"
#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "api/tests/guest_procedure.h"
#include "platform/win_constants.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"

namespace {


// An address above every allocation of the fixture: reading it faults.
constexpr std::uint64_t kUnmapped = 0x6FFF0000;

// A WNDCLASS (or WNDCLASSEX) with its procedure and class name; every other
// field holds junk the handlers must not read as either.
std::uint64_t WindowClass(TApiCallFixture& f, TScratch& s, bool ex, std::uint64_t procedure,
                          std::uint64_t name) {
  const bool is64 = f.Is64;
  const std::uint32_t size = ex ? (is64 ? 80 : 48) : (is64 ? 72 : 40);
  const std::uint64_t at = s.Bytes(std::vector<std::uint8_t>(size, 0x5C));
  if (ex) f.PokeLe(at, size, 4);
  f.PokeLe(at + (ex || is64 ? 8 : 4), procedure, f.PointerSize());
  f.PokeLe(at + (ex ? (is64 ? 64 : 40) : (is64 ? 64 : 36)), name, f.PointerSize());
  return at;
}

std::uint64_t Register(TApiCallFixture& f, TScratch& s, const char* api, std::uint64_t procedure,
                       std::uint64_t name) {
  const bool ex = std::string(api).find("Ex") != std::string::npos;
  TApiCallResult r = f.Call(api, {WindowClass(f, s, ex, procedure, name)});
  EXPECT_TRUE(r.Returned) << api;
  return r.Rax;
}

// CreateWindowExA with the usual arguments: class, name, a hidden popup.
TApiCallResult Create(TApiCallFixture& f, std::uint64_t className, std::uint64_t windowName,
                      const char* api = "user32!CreateWindowExA", std::uint64_t param = 0x1234) {
  return f.Call(api, {0x8, className, windowName, 0x80000000, 3, 4, 123, 45, 0, 0, 0x400000, param});
}

// The class "Probe" without a procedure and its first window (0xE060),
// named `name`.
void FirstWindow(TApiCallFixture& f, TScratch& s, std::uint64_t name = 0) {
  ASSERT_EQ(Register(f, s, "user32!RegisterClassA", 0, s.Ansi("Probe")), 0xC2A0u);
  ASSERT_EQ(Create(f, s.Ansi("Probe"), name).Rax, 0xE060u);
}

TEST(WindowClassHandlers, NamesAndAtomsShareSixteenSlots) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    // A name answers its slot's atom; the same name in other letter case,
    // in either form, is the same class.
    EXPECT_EQ(Register(f, s, "user32!RegisterClassA", 0x1000, s.Ansi("ProbeClass")), 0xC2A0u);
    EXPECT_EQ(Register(f, s, "user32!RegisterClassW", 0x2000, s.Wide("PROBECLASS")), 0xC2A0u);
    EXPECT_EQ(Register(f, s, "user32!RegisterClassExA", 0x1000, s.Ansi("probeclass")), 0xC2A0u);
    EXPECT_EQ(Register(f, s, "user32!RegisterClassExW", 0x1000, s.Wide("Second")), 0xC2A4u);
    // An atom keeps its value; no class name registers nothing.
    EXPECT_EQ(Register(f, s, "user32!RegisterClassA", 0x1000, 0x1234), 0x1234u);
    EXPECT_EQ(Register(f, s, "user32!RegisterClassA", 0x1000, 0x1234), 0x1234u);
    EXPECT_EQ(Register(f, s, "user32!RegisterClassA", 0x1000, 0), 0u);
    for (unsigned i = 3; i < 16; ++i)
      EXPECT_EQ(Register(f, s, "user32!RegisterClassA", 0, s.Ansi("Class" + std::to_string(i))),
                0xC2A0u + 4 * i);
    // A seventeenth class finds no slot, and no error is set.
    TApiCallResult full = f.Call("user32!RegisterClassA", {WindowClass(f, s, false, 0, s.Ansi("More"))});
    EXPECT_EQ(full.Rax, 0u);
    EXPECT_EQ(full.LastError, TApiCallFixture::kErrorBefore);
    // Unregistering frees the slot for the next class (a W name).
    EXPECT_EQ(f.Call("user32!UnregisterClassW", {s.Wide("second"), 0}).Rax, 1u);
    EXPECT_EQ(f.Call("user32!UnregisterClassA", {s.Ansi("Second"), 0}).Rax, 0u);
    EXPECT_EQ(f.Call("user32!UnregisterClassA", {0x1234, 0}).Rax, 1u);
    EXPECT_EQ(f.Call("user32!UnregisterClassA", {0, 0}).Rax, 0u);
    EXPECT_EQ(Register(f, s, "user32!RegisterClassW", 0, s.Wide("Again")), 0xC2A4u);
    // A class name that cannot be read is a fault at the call; so is the
    // record itself.
    EXPECT_FALSE(f.Call("user32!RegisterClassA", {WindowClass(f, s, false, 0, kUnmapped)}).Returned);
    EXPECT_FALSE(f.Call("user32!RegisterClassA", {0x10}).Returned);
  }
}

// CreateWindowEx of a class with a procedure: the thread runs the
// procedure with WM_CREATE and the CREATESTRUCT in its TEB, and the call
// answers the handle after the procedure returned, with a balanced stack.
TEST(WindowHandlers, CreateWindowExRunsTheProcedureWithWmCreate) {
  for (bool is64 : {false, true}) {
    for (const char* api : {"user32!CreateWindowExA", "user32!CreateWindowExW"}) {
      SCOPED_TRACE(CallMode(is64) + " " + api);
      const bool wide = std::string(api).back() == 'W';
      TApiCallFixture f(is64);
      TScratch s(f);
      TRecordingProcedure proc(f);
      auto text = [&](const char* t) { return wide ? s.Wide(t) : s.Ansi(t); };
      ASSERT_EQ(Register(f, s, wide ? "user32!RegisterClassW" : "user32!RegisterClassA", proc.Code,
                         text("Probe")),
                0xC2A0u);
      TApiCallResult r = Create(f, text("probe"), text("the window"), api);
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0xE060u);
      EXPECT_EQ(r.StackPointer, r.StackBefore);
      ASSERT_EQ(proc.Calls(), 1u);
      EXPECT_EQ(proc.Argument(0), 0xE060u);
      EXPECT_EQ(proc.Argument(1), API_WM_CREATE);
      EXPECT_EQ(proc.Argument(2), 0u);
      const std::uint64_t cs = proc.Argument(3);
      EXPECT_EQ(cs, f.Thread->TebAddress + (is64 ? 0x1268 : 0xC00));
      // The procedure is entered as by a call: 64-bit RSP is 8 mod 16.
      if (is64) {
        EXPECT_EQ(proc.EntryStack() % 16, 8u);
      }
      // CREATESTRUCT: lpCreateParams, hInstance, hMenu, hwndParent, cy,
      // cx, y, x, style, lpszName, lpszClass, dwExStyle.
      const unsigned p = f.PointerSize();
      EXPECT_EQ(f.PeekLe(cs, p), 0x1234u);
      EXPECT_EQ(f.PeekLe(cs + p, p), 0x400000u);
      EXPECT_EQ(f.PeekLe(cs + 4 * p, 4), 45u);
      EXPECT_EQ(f.PeekLe(cs + 4 * p + 4, 4), 123u);
      EXPECT_EQ(f.PeekLe(cs + 4 * p + 8, 4), 4u);
      EXPECT_EQ(f.PeekLe(cs + 4 * p + 12, 4), 3u);
      EXPECT_EQ(f.PeekLe(cs + 4 * p + 16, 4), 0x80000000u);
      EXPECT_EQ(f.PeekLe(cs + (is64 ? 72 : 44), 4), 8u);
      // The second window of the class, and the fifth finds no room.
      EXPECT_EQ(Create(f, text("PROBE"), 0, api).Rax, 0xE061u);
      EXPECT_EQ(Create(f, text("probe"), 0, api).Rax, 0xE062u);
      EXPECT_EQ(Create(f, text("probe"), 0, api).Rax, 0xE063u);
      proc.Reset();
      r = Create(f, text("probe"), 0, api);
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(proc.Calls(), 0u);
      // An unregistered class answers 0 through the same stack slot.
      r = Create(f, text("Nobody"), 0, api);
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.StackPointer, r.StackBefore);
      // A class without a procedure makes its window without a call.
      ASSERT_EQ(Register(f, s, "user32!RegisterClassA", 0, s.Ansi("Quiet")), 0xC2A4u);
      r = Create(f, s.Ansi("Quiet"), 0);
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0xE064u);
      EXPECT_EQ(proc.Calls(), 0u);
      // A class by atom, and an unreadable class name (a fault at the call).
      EXPECT_EQ(Create(f, 0xC2A4, 0).Rax, 0xE065u);
      EXPECT_FALSE(Create(f, kUnmapped, 0).Returned);
    }
  }
}

TEST(WindowHandlers, CallWindowProcAnswersWhatTheProcedureAnswers) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TRecordingProcedure proc(f);
    for (const char* api : {"user32!CallWindowProcA", "user32!CallWindowProcW"}) {
      proc.Reset();
      TApiCallResult r = f.Call(api, {proc.Code, 0xE060, 0x401, 0x11, 0x22});
      ASSERT_TRUE(r.Returned) << api;
      EXPECT_EQ(r.Rax, TRecordingProcedure::kAnswer);
      EXPECT_EQ(proc.Calls(), 1u);
      EXPECT_EQ(proc.Argument(0), 0xE060u);
      EXPECT_EQ(proc.Argument(1), 0x401u);
      EXPECT_EQ(proc.Argument(2), 0x11u);
      EXPECT_EQ(proc.Argument(3), 0x22u);
      EXPECT_EQ(r.StackPointer, r.StackBefore);
    }
  }
}

TEST(WindowHandlers, FindWindowKnowsOwnShellAndConsoleWindows) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    FirstWindow(f, s, s.Ansi("First"));
    ASSERT_EQ(Create(f, s.Ansi("Probe"), s.Ansi("Second")).Rax, 0xE061u);
    f.Process->ConsoleProcess = 1;
    std::strcpy(f.Process->ConsoleTitle, "C:\\tools\\Console.exe");
    const std::uint64_t console = f.Process->ProcessId ^ API_CONSOLE_WINDOW_KEY;
    struct Case {
      const char* Name;
      std::uint64_t Class, Window;
      std::uint64_t Answer;
    } cases[] = {
        {"class and window name", s.Ansi("probe"), s.Ansi("SECOND"), 0xE061},
        {"class alone", s.Ansi("Probe"), 0, 0xE060},
        {"class by atom", 0xC2A0, s.Ansi("second"), 0xE061},
        {"window name alone", 0, s.Ansi("second"), 0xE061},
        {"a name no window has", s.Ansi("Probe"), s.Ansi("Third"), 0},
        {"the tray by class", s.Ansi("shell_traywnd"), 0, API_SHELL_WINDOW},
        {"the tray has no window name", s.Ansi("Shell_TrayWnd"), s.Ansi("x"), 0},
        {"Progman by class", s.Ansi("Progman"), 0, API_SHELL_WINDOW},
        {"Progman by window name", 0, s.Ansi("Program Manager"), API_SHELL_WINDOW},
        {"a window name of the shell with any class", s.Ansi("Other"), s.Ansi("Program Manager"),
         API_SHELL_WINDOW},
        {"SysFader by both", s.Ansi("SysFader"), s.Ansi("SysFader"), API_SHELL_WINDOW},
        {"an unknown atom", 0x7777, 0, 0},
        {"a console by its title", 0, s.Ansi("c:\\TOOLS\\console.EXE"), console},
        {"nothing at all", 0, 0, 0xE060},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      TApiCallResult r = f.Call("user32!FindWindowA", {c.Class, c.Window});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Answer);
      EXPECT_EQ(r.LastError, TApiCallFixture::kErrorBefore);
    }
    // The Ex and W forms: parent and child-after are not used.
    EXPECT_EQ(f.Call("user32!FindWindowW", {s.Wide("PROBE"), s.Wide("first")}).Rax, 0xE060u);
    EXPECT_EQ(f.Call("user32!FindWindowExA", {0x10010, 0xE060, s.Ansi("Probe"), s.Ansi("Second")}).Rax,
              0xE061u);
    EXPECT_EQ(f.Call("user32!FindWindowExW", {0, 0, 0, s.Wide("Program Manager")}).Rax,
              API_SHELL_WINDOW);
    // A process without a console has no console window.
    f.Process->ConsoleProcess = 0;
    EXPECT_EQ(f.Call("user32!FindWindowA", {0, s.Ansi("C:\\tools\\Console.exe")}).Rax, 0u);
    EXPECT_FALSE(f.Call("user32!FindWindowA", {0, kUnmapped}).Returned);
  }
}

TEST(WindowHandlers, ThreadAndProcessOfAWindow) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    FirstWindow(f, s);
    f.Process->ConsoleProcess = 1;
    const std::uint64_t cell = s.Cell(0xDDDDDDDD);
    struct Case {
      const char* Name;
      std::uint64_t Window;
      std::uint32_t Thread, Process;
    } cases[] = {
        {"own window", 0xE060, f.Thread->ThreadId, f.Process->ProcessId},
        {"a window not made", 0xE061, 0, 0},
        {"the shell", API_SHELL_WINDOW, API_SHELL_THREAD_ID, API_SHELL_PROCESS_ID},
        {"a console", f.Process->ProcessId ^ API_CONSOLE_WINDOW_KEY, f.Thread->ThreadId,
         f.Process->ProcessId},
        {"anything else", 0x12345, 0, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      TApiCallResult r = f.Call("user32!GetWindowThreadProcessId", {c.Window, cell});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Thread);
      EXPECT_EQ(f.PeekLe(cell, 4), c.Process);
    }
    EXPECT_EQ(f.Call("user32!GetWindowThreadProcessId", {0xE060, 0}).Rax, f.Thread->ThreadId);
    EXPECT_FALSE(f.Call("user32!GetWindowThreadProcessId", {0xE060, 0x10}).Returned);
  }
}

// MessageBox answers the default button of its style; a box that asks
// something stops the run for input with the answer already set.
TEST(MessageBoxHandlers, AnswerTheDefaultButtonAndWaitWhenAsking) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    FirstWindow(f, s);
    f.Process->ConsoleProcess = 1;
    const std::uint64_t text = s.Ansi("Hello"), caption = s.Ansi("Caption");
    struct Case {
      const char* Name;
      std::uint64_t Window;
      std::uint32_t Type;
      std::uint64_t Answer;
      bool Waits;
      std::uint32_t Error;  // kErrorBefore: none set
    } cases[] = {
        {"MB_OK", 0, 0x0, 1, false, TApiCallFixture::kErrorBefore},
        {"MB_OKCANCEL", 0, 0x1, 1, true, TApiCallFixture::kErrorBefore},
        {"MB_ABORTRETRYIGNORE", 0, 0x2, 3, true, TApiCallFixture::kErrorBefore},
        {"MB_YESNOCANCEL", 0, 0x3, 6, true, TApiCallFixture::kErrorBefore},
        {"MB_YESNO", 0, 0x4, 6, true, TApiCallFixture::kErrorBefore},
        {"MB_YESNO | MB_DEFBUTTON2", 0, 0x104, 7, true, TApiCallFixture::kErrorBefore},
        {"MB_RETRYCANCEL", 0, 0x5, 4, true, TApiCallFixture::kErrorBefore},
        {"MB_CANCELTRYCONTINUE | MB_DEFBUTTON3", 0, 0x206, 11, true, TApiCallFixture::kErrorBefore},
        {"MB_OK | MB_DEFBUTTON4 (no such button)", 0, 0x300, 1, false, TApiCallFixture::kErrorBefore},
        {"MB_OK with icon bits", 0, 0x40, 1, false, TApiCallFixture::kErrorBefore},
        {"a style beyond the seven", 0, 0x7, 0, false, 1438},
        {"an owner handle of the usual range", 0x20034, 0, 1, false, TApiCallFixture::kErrorBefore},
        {"own window", 0xE060, 0, 1, false, TApiCallFixture::kErrorBefore},
        {"the shell's window", API_SHELL_WINDOW, 0, 1, false, TApiCallFixture::kErrorBefore},
        {"a console window", f.Process->ProcessId ^ API_CONSOLE_WINDOW_KEY, 0, 1, false,
         TApiCallFixture::kErrorBefore},
        {"a window that is none", 0x7654321, 0, 0, false, 1400},
        {"a tiny value", 2, 0, 0, false, 1400},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      f.Events();
      TApiCallResult r = f.Call("user32!MessageBoxA", {c.Window, text, caption, c.Type});
      EXPECT_EQ(r.Rax, c.Answer);
      EXPECT_EQ(r.LastError, c.Error);
      EXPECT_EQ(r.Returned, !c.Waits);
      const std::vector<TEmuMachineEvent> ev = f.Events();
      ASSERT_EQ(ev.size(), c.Waits ? 1u : 0u);
      if (c.Waits) {
        EXPECT_EQ(ev[0].Kind, EMU_EV_INPUT_WAIT);
        EXPECT_STREQ(ev[0].CallInfo.ExportName, "MessageBoxA");
      }
    }
    // The wide forms read UTF-16 texts; the Ex forms take a language too.
    EXPECT_EQ(f.Call("user32!MessageBoxW", {0, s.Wide("Hi"), 0, 0}).Rax, 1u);
    EXPECT_EQ(f.Call("user32!MessageBoxExA", {0, text, 0, 0, 0x409}).Rax, 1u);
    EXPECT_EQ(f.Call("user32!MessageBoxExW", {0, s.Wide("Hi"), s.Wide("T"), 0, 0}).Rax, 1u);
    // An unreadable text faults at the call.
    EXPECT_FALSE(f.Call("user32!MessageBoxA", {0, 0x10, caption, 0}).Returned);
  }
}

TEST(FixedUser32Handles, DesktopCursorsMenusAndPaint) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    struct Case {
      const char* Api;
      std::vector<std::uint64_t> Args;
      std::uint64_t Answer;
      std::uint32_t Error;  // kErrorBefore: none set
    } cases[] = {
        {"user32!GetDesktopWindow", {}, API_DESKTOP_WINDOW, TApiCallFixture::kErrorBefore},
        {"user32!GetDC", {0}, API_DEVICE_CONTEXT, TApiCallFixture::kErrorBefore},
        {"user32!CopyIcon", {API_CURSOR_HANDLE}, API_CURSOR_HANDLE, TApiCallFixture::kErrorBefore},
        {"user32!CopyIcon", {0x1234}, 0, 1402},
        {"user32!DestroyCursor", {API_CURSOR_HANDLE}, 1, TApiCallFixture::kErrorBefore},
        {"user32!DestroyIcon", {0x1234}, 0, 1402},
        {"user32!DestroyMenu", {API_CURSOR_HANDLE}, 1, TApiCallFixture::kErrorBefore},
        {"user32!DestroyMenu", {0}, 0, 1401},
        {"user32!SetCursor", {0}, API_ARROW_CURSOR, TApiCallFixture::kErrorBefore},
        {"user32!SetCursor", {API_CURSOR_HANDLE}, 0, 1402},
        // Handles of the class table's range that name no window made.
        {"user32!DestroyWindow", {0xE060}, 0, 1400},
        {"user32!DestroyWindow", {0xE09F}, 0, 1400},
        {"user32!DestroyWindow", {0xE0A0}, 0, 1400},
        {"user32!DestroyWindow", {API_DESKTOP_WINDOW}, 0, 1400},
        {"user32!CreateMDIWindowA", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 1400},
        {"user32!CreateMDIWindowW", {0, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF, 0, 0}, 0, 1400},
        {"user32!CreateMDIWindowA", {0, 0, 0, 0, 0, 0, 0, 0xE060, 0, 0}, 0, TApiCallFixture::kErrorBefore},
        {"user32!SendDlgItemMessageA", {0, 1, 2, 3, 4}, 0, 1400},
        {"user32!SendDlgItemMessageW", {0xFFFF, 1, 2, 3, 4}, 0, 1400},
        {"user32!SendDlgItemMessageA", {0xE060, 1, 2, 3, 4}, 0, TApiCallFixture::kErrorBefore},
        {"user32!LoadImageA", {0, 1, 4, 0, 0, 0}, 0, TApiCallFixture::kErrorBefore},
        {"user32!LoadImageW", {0, 0, 0, 0, 0, 0x10}, 0, 2},
        {"user32!LoadImageA", {0, s.Ansi("x.bmp"), 0, 0, 0, 0x10}, API_IMAGE_HANDLE, TApiCallFixture::kErrorBefore},
        {"user32!DdeInitializeA", {s.Cell(0), 0, 0, 0}, 0, TApiCallFixture::kErrorBefore},
        {"user32!DdeInitializeW", {s.Cell(5), 0, 0, 0}, 0x4006, TApiCallFixture::kErrorBefore},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Api);
      TApiCallResult r = f.Call(c.Api, c.Args);
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Answer);
      EXPECT_EQ(r.LastError, c.Error);
    }
    // Thirteen exports hand out the one cursor, icon and menu handle.
    for (const char* api :
         {"user32!CreateCursor", "user32!CreateIcon", "user32!CreateIconFromResource",
          "user32!CreateIconFromResourceEx", "user32!CreateIconIndirect", "user32!CreateMenu",
          "user32!GetCursor", "user32!LoadCursorA", "user32!LoadCursorW", "user32!LoadCursorFromFileA",
          "user32!LoadCursorFromFileW", "user32!LoadIconA", "user32!LoadIconW"})
      EXPECT_EQ(f.Call(api, {0, 0, 0, 0, 0, 0, 0}).Rax, API_CURSOR_HANDLE) << api;
    // BeginPaint of the desktop fills a PAINTSTRUCT holding the device
    // context and nothing else; other windows get nothing.
    const std::uint32_t size = is64 ? 72 : 64;
    const std::uint64_t paint = s.Bytes(std::vector<std::uint8_t>(size + 8, 0xAB));
    EXPECT_EQ(f.Call("user32!BeginPaint", {API_DESKTOP_WINDOW, paint}).Rax, API_DEVICE_CONTEXT);
    std::vector<std::uint8_t> want(size + 8, 0);
    want[0] = 0x01;
    want[1] = 0x20;
    want[2] = 0x01;
    want[3] = 0x01;
    for (unsigned i = size; i < size + 8; ++i) want[i] = 0xAB;
    EXPECT_EQ(f.Peek(paint, size + 8), want);
    EXPECT_EQ(f.Call("user32!BeginPaint", {0xE060, paint}).Rax, 0u);
    TApiCallResult r = f.Call("user32!BeginPaint", {API_DESKTOP_WINDOW, 0x10});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NOACCESS);
    EXPECT_FALSE(f.Call("user32!DdeInitializeA", {0x10, 0, 0, 0}).Returned);
  }
}

// ExitWindowsEx ends the calling process with the reason as its exit
// status, when the caller's token holds the shutdown privilege.
TEST(ExitWindowsHandler, EndsTheCallerWhenTheTokenHoldsTheShutdownPrivilege) {
  for (bool is64 : {false, true}) {
    for (int variant = 0; variant < 3; ++variant) {
      SCOPED_TRACE(CallMode(is64) + " variant " + std::to_string(variant));
      TApiCallFixture f(is64);
      ASSERT_NE(f.Process->Token, nullptr);
      const std::uint32_t flags = variant == 2 ? 0 : 2;  // EWX_REBOOT, or nothing asked
      if (variant >= 1) f.Process->Token->Privileges[19] = 0;
      TApiCallResult r = f.Call("user32!ExitWindowsEx", {flags, 0x1234});
      if (variant == 1) {
        ASSERT_TRUE(r.Returned);
        EXPECT_EQ(r.Rax, 0u);
        EXPECT_EQ(r.LastError, API_ERROR_PRIVILEGE_NOT_HELD);
        EXPECT_EQ(f.Process->ExitStatus, 259u);
        continue;
      }
      EXPECT_FALSE(r.Returned);
      EXPECT_EQ(f.Process->ExitStatus, 0x1234u);
    }
  }
}

}  // namespace
