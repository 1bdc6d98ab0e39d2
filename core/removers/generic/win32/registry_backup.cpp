#include "win32/registry_backup.h"

#include <windows.h>

#include "win32/repair_rules.h"
#include "win32/system_helpers.h"

namespace win32 {
namespace {

constexpr char kMemoryManagementKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";

}  // namespace

uint32_t ExportMachineKey(const char* keyPath, const char* backupPath) {
  std::string systemDir;
  if (!SystemDirectory(&systemDir)) return ERROR_BUFFER_OVERFLOW;
  std::string command;
  if (!RegExportCommandLine(systemDir, keyPath, backupPath, ReadWindowsVersion().Major, &command))
    return ERROR_INVALID_NAME;
  // A file left by an earlier run must not pass for this backup.
  if (!DeleteFileA(backupPath) && GetLastError() != ERROR_FILE_NOT_FOUND) return GetLastError();
  std::string application = systemDir;
  if (application.back() != '\\') application += '\\';
  application += "reg.exe";
  DWORD exitCode = 1;
  const DWORD started = RunProgramToEnd(application, command, true, REG_EXPORT_TIMEOUT_MS, &exitCode);
  if (started != 0) return started;
  if (exitCode != 0 || !IsFilePresentWin32(backupPath)) return ERROR_CAN_NOT_COMPLETE;
  return 0;
}

std::string ReadPagingFileSkipPath() {
  std::string text;
  if (ReadWindowsVersion().Platform == VER_PLATFORM_WIN32_NT) {
    if (!ReadRegistryStringWin32(REGISTRY_ROOT_MACHINE, kMemoryManagementKey, "ExistingPageFiles", false, &text))
      ReadRegistryStringWin32(REGISTRY_ROOT_MACHINE, kMemoryManagementKey, "PagingFiles", false, &text);
  } else {
    char folder[MAX_PATH + 1];
    const UINT n = GetWindowsDirectoryA(folder, MAX_PATH);
    if (n != 0 && n < MAX_PATH) {
      text.assign(folder, n);
      if (text.back() != '\\') text += '\\';
      text += "WIN386.SWP";
    }
  }
  return PagingFileSkipPath(text);
}

}  // namespace win32
