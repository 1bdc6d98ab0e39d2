// The small window world of the emulated machine, shared by the user32
// window and message handlers and the gdi32 handlers: the fixed handles
// the emulation hands out, and the guest calls a handler makes the calling
// thread run (a window procedure, a timer procedure).
#pragma once

#include <cstdint>

#include "platform/win_constants.h"
#include "cpu/cpu_context.h"

// Handles of the emulated window world.
inline constexpr std::uint64_t API_DESKTOP_WINDOW = 0x10010;
inline constexpr std::uint64_t API_DEVICE_CONTEXT = 0x1012001;
inline constexpr std::uint64_t API_SHELL_WINDOW = 0x143DA22;
inline constexpr std::uint64_t API_CURSOR_HANDLE = 0x14A03D1;
inline constexpr std::uint64_t API_ARROW_CURSOR = 0x10007;
inline constexpr std::uint64_t API_IMAGE_HANDLE = 2;
// The dialog the built-in dialog calls run and answer.
inline constexpr std::uint64_t API_DIALOG_WINDOW = 0x10050;
// Windows of the class table: window w (0-3) of class slot s (0-15) is
// API_FIRST_WINDOW + 4 s + w.
inline constexpr std::uint64_t API_FIRST_WINDOW = 0xE060;
inline constexpr std::uint64_t API_LAST_WINDOW = 0xE09F;
// A live console process's window is its process id XOR this value.
inline constexpr std::uint32_t API_CONSOLE_WINDOW_KEY = 0x15A5A52;
// Thread and process ids of the shell's windows.
inline constexpr std::uint32_t API_SHELL_THREAD_ID = 504;
inline constexpr std::uint32_t API_SHELL_PROCESS_ID = 500;

inline constexpr std::uint32_t API_WM_CREATE = 1;
inline constexpr std::uint32_t API_WM_QUIT = 0x12;
inline constexpr std::uint32_t API_WM_TIMER = 0x113;

// Makes the calling thread call `procedure`(a0, a1, a2, a3) the way a
// window or timer procedure is called (32-bit: the return address and the
// four arguments below ESP; 64-bit: RCX, RDX, R8, R9 and a 128-byte frame
// at RSP - 8 holding the return address and home slots). The call returns
// to the instruction after the stub's trap. With `keepAnswer` the current
// RAX rides along in the frame's last slot, where a stub that takes its
// answer from the stack finds it after the procedure returned. Answers the
// status of a failed frame write (nothing changed then but what was set),
// else CPU_DONE.
TCpuStatus ApiCallGuestProcedure(TCpuContext* cpu, std::uint64_t procedure, std::uint64_t a0,
                                 std::uint64_t a1, std::uint64_t a2, std::uint64_t a3,
                                 bool keepAnswer);

// Whether a window handle names a window the machine knows: a window of the
// class table in use (not destroyed), the desktop, the shell's windows, the
// built-in dialog or a live console process's window.
bool ApiKnownWindow(TCpuContext* cpu, std::uint64_t window);
