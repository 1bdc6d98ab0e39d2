// What the Win32 program's windows share: the module and main-window
// handles, the dialog procedures and the message box.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>

struct TMainWindowState;

// The module every resource and dialog comes from.
extern HINSTANCE ModuleInstance;
// The main dialog while it exists (null before and after); the worker
// thread reads it, the GUI thread sets and clears it.
extern std::atomic<HWND> MainWindow;

// Window messages of the main dialog.
inline constexpr UINT WM_RM_START = 0x1400;
inline constexpr UINT WM_RM_DONE = 0x1401;
inline constexpr UINT WM_RM_SET_FOLDER = 0x1402;
inline constexpr UINT WM_RM_SET_FILE = 0x1403;
inline constexpr UINT WM_RM_SET_STATUS = 0x1404;

INT_PTR CALLBACK MainDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// The program's own message box: the id of the pressed button (IDCANCEL for
// Esc or the close box), or -1 when the box could not open. checkState is
// the check box's state in and out (null: no check box).
int ShowMessageBox(HWND owner, const char16_t* title, const char16_t* text, const char16_t* checkText,
                   bool* checkState, uint32_t flags);
// A box with OK owned by the main window, its text formatted printf-style
// (at most 511 characters); "Error" and "Information" boxes.
void ShowFormatted(const char16_t* title, uint32_t flags, const char16_t* format, va_list args);
void ShowError(const char16_t* format, ...);
void ShowInfo(const char16_t* format, ...);

// "How to use the remover" (103) or "About Purgix" (104) over the main dialog.
int ShowInfoDialog(HWND mainDialog, int templateId);
// The file version of a program (null: this one) as FileVersionMS and
// FileVersionLS; without version information the outputs are left as the
// caller set them. Always 0.
int GetOwnFileVersion(const char16_t* path, uint32_t* versionMs, uint32_t* versionLs);
