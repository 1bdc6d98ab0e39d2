// Small services of the Win32 program over the Win32 API: 8-bit registry
// strings, the system folder, and running a helper program to its end.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "win32/text_8bit.h"

// Registry root selector: 0 HKEY_LOCAL_MACHINE, 1 HKEY_CURRENT_USER; any
// other value selects no root (every open fails).
inline constexpr int REGISTRY_ROOT_MACHINE = 0;
inline constexpr int REGISTRY_ROOT_USER = 1;

// Reads a string value as 8-bit text into *text, without its terminating
// zeros (a REG_EXPAND_SZ value with its variables expanded; a REG_MULTI_SZ
// list keeps the zeros between its strings). With `deleteAfterRead` the
// value is deleted once read. False when the key or value cannot be read,
// or the value is empty.
bool ReadRegistryStringWin32(int root, const char* keyPath, const char* valueName, bool deleteAfterRead,
                             std::string* text);
// Sets a REG_SZ value on an existing key (the key is not created): 0 or the
// Win32 error of the open or of the write.
DWORD WriteRegistryStringWin32(int root, const char* keyPath, const char* text, const char* valueName);

// The system folder (GetSystemDirectoryA); false when it does not fit in
// MAX_PATH characters or cannot be read.
bool SystemDirectory(std::string* folder);
// The Windows version's major number and platform (GetVersionExA).
struct TWindowsVersion {
  DWORD Major = 0;
  DWORD Minor = 0;
  DWORD Platform = 0;
};
TWindowsVersion ReadWindowsVersion();

// Whether a file (not a folder) is there.
bool IsFilePresentWin32(const char* path);

// Runs `application` (a full path: nothing is searched for it) with
// `commandLine`, hidden when asked, and waits at most `timeoutMs` for it to
// end. 0 with *exitCode when it ended in time; the start's error when it
// could not start; ERROR_TIMEOUT when it did not end in time (it is then
// ended, so it cannot go on changing files behind the caller).
DWORD RunProgramToEnd(const std::string& application, const std::string& commandLine, bool hidden,
                      DWORD timeoutMs, DWORD* exitCode);
