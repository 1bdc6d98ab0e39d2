#include "win32/boot_run_installer.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "remover/boot/boot_script_text.h"
#include "win32/boot_run_rules.h"
#include "win32/resource_ids.h"
#include "win32/system_helpers.h"
#include "win32/text_8bit.h"
#include "win32/text_lines.h"

namespace win32 {
namespace {

constexpr char kSessionManagerKey[] = "System\\CurrentControlSet\\Control\\Session Manager";
constexpr char kNativeType[] = "RT_BINARY_NATIVE";
constexpr char kDosType[] = "RT_BINARY_DOS";

using TRedirectionOff = BOOL(WINAPI*)(PVOID*);
using TRedirectionBack = BOOL(WINAPI*)(PVOID);
using TMoveFileEx = BOOL(WINAPI*)(LPCSTR, LPCSTR, DWORD);
using TSystemInfo = void(WINAPI*)(LPSYSTEM_INFO);

template <typename T>
T Kernel32Routine(const char* name) {
  HMODULE kernel32 = GetModuleHandleA("Kernel32.dll");
  return kernel32 ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(kernel32, name))) : nullptr;
}

std::string ScriptPathOf(const char* programPath) {
  std::string path;
  NarrowPath(BootScriptPathFor(WidenPath(programPath)), &path);
  return path;
}

bool StartsWithNoCase(std::string_view text, std::string_view start) {
  if (text.size() < start.size()) return false;
  for (size_t i = 0; i < start.size(); ++i)
    if (FoldAscii(text[i]) != FoldAscii(start[i])) return false;
  return true;
}

// A file this run wrote before a later step failed: removed now, or at the
// next restart when it cannot be removed now.
void RemoveWrittenFile(const std::string& path) {
  if (!DeleteFileA(path.c_str()) && GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES)
    MoveFileExA(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

// Writes all bytes to a new file; the file is removed when that fails.
DWORD WriteWholeFile(const char* path, DWORD share, const void* data, DWORD size) {
  HANDLE file = CreateFileA(path, GENERIC_WRITE, share, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD written = 0;
  DWORD result = 0;
  if (!WriteFile(file, data, size, &written, nullptr))
    result = GetLastError();
  else if (written != size)
    result = ERROR_DISK_FULL;
  if (!CloseHandle(file) && result == 0) result = GetLastError();
  if (result != 0) DeleteFileA(path);
  return result;
}

// The resource's bytes in this program, or its error.
DWORD FindOwnResource(const char* typeName, uint16_t id, const void** data, DWORD* size) {
  HMODULE self = GetModuleHandleA(nullptr);
  HRSRC found = FindResourceA(self, MAKEINTRESOURCEA(id), typeName);
  if (!found) return GetLastError();
  *size = SizeofResource(self, found);
  HGLOBAL loaded = LoadResource(self, found);
  if (!loaded) return GetLastError();
  *data = LockResource(loaded);
  if (!*data) return GetLastError();
  return 0;
}

}  // namespace

uint16_t GetNativeImageResourceId() {
  // The native call shows a 32-bit process on 64-bit Windows the real
  // processor.
  TSystemInfo info = Kernel32Routine<TSystemInfo>("GetNativeSystemInfo");
  if (!info) info = Kernel32Routine<TSystemInfo>("GetSystemInfo");
  if (!info) return IDR_BOOT_NATIVE_X86;
  SYSTEM_INFO system{};
  info(&system);
  return NativeImageResourceIdFor(system.wProcessorArchitecture);
}

bool IsBootImageAvailable() {
  const TWindowsVersion version = ReadWindowsVersion();
  const char* type = kNativeType;
  uint16_t id = 0;
  if (version.Platform == VER_PLATFORM_WIN32_WINDOWS) {
    type = kDosType;
    id = IDR_BOOT_DOS;
  } else if (version.Platform == VER_PLATFORM_WIN32_NT) {
    id = GetNativeImageResourceId();
  }
  if (id == 0) return false;
  const void* data = nullptr;
  DWORD size = 0;
  return FindOwnResource(type, id, &data, &size) == 0 && size > BOOT_IMAGE_MIN_BYTES;
}

uint32_t ExtractResourceToFile(const char* path, const char* typeName, uint16_t id) {
  const void* data = nullptr;
  DWORD size = 0;
  const DWORD found = FindOwnResource(typeName, id, &data, &size);
  if (found != 0) return found;
  if (size < BOOT_IMAGE_MIN_BYTES) return ERROR_NOT_SUPPORTED;
  return WriteWholeFile(path, FILE_SHARE_READ, data, size);
}

uint32_t WriteBootScriptFile(const char* script, const char* programPath) {
  const std::string path = ScriptPathOf(programPath);
  if (path.empty()) return ERROR_INVALID_NAME;
  const size_t length = std::char_traits<char>::length(script);
  if (length > BOOT_SCRIPT_MAX_BYTES) return ERROR_INVALID_DATA;  // the boot-time program would not read it
  return WriteWholeFile(path.c_str(), 0, script, static_cast<DWORD>(length));
}

uint32_t AddBootExecuteEntry(const char* programPath) {
  const std::string_view entry = BootExecuteEntryOf(programPath);
  if (entry.empty()) return ERROR_INVALID_NAME;
  HKEY key = nullptr;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  std::vector<uint8_t> old;
  status = ERROR_MORE_DATA;
  for (int attempt = 0; attempt < 4 && status == ERROR_MORE_DATA; ++attempt) {
    DWORD size = 0;
    status = RegQueryValueExA(key, "BootExecute", nullptr, nullptr, nullptr, &size);
    if (status != ERROR_SUCCESS || size == 0) break;
    old.assign(size, 0);
    status = RegQueryValueExA(key, "BootExecute", nullptr, nullptr, old.data(), &size);
    // Only the bytes the read reported are the value.
    if (status == ERROR_SUCCESS) old.resize(size);
  }
  if (status == ERROR_FILE_NOT_FOUND) {
    old.clear();
    status = ERROR_SUCCESS;
  }
  if (status == ERROR_SUCCESS) {
    std::string merged;
    if (MergeBootExecuteEntry(old.data(), old.size(), entry, &merged))
      status = RegSetValueExA(key, "BootExecute", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(merged.data()),
                              static_cast<DWORD>(merged.size()));
  }
  RegCloseKey(key);
  return static_cast<DWORD>(status);
}

uint32_t InstallBootRunNt(const char* script, const char* shortName) {
  const TRedirectionOff redirectionOff = Kernel32Routine<TRedirectionOff>("Wow64DisableWow64FsRedirection");
  const TRedirectionBack redirectionBack = Kernel32Routine<TRedirectionBack>("Wow64RevertWow64FsRedirection");
  const TMoveFileEx moveFileEx = Kernel32Routine<TMoveFileEx>("MoveFileExA");
  const uint16_t id = GetNativeImageResourceId();
  if (id == 0) return BOOT_RUN_NO_IMAGE;
  if (!IsPlainShortName(shortName)) return ERROR_INVALID_NAME;

  // A 32-bit process on 64-bit Windows writes to the real system folder.
  PVOID oldRedirection = nullptr;
  const bool redirectionSwitched = redirectionOff && redirectionBack && redirectionOff(&oldRedirection);

  DWORD result = 0;
  std::string program;
  if (!SystemDirectory(&program)) {
    result = ERROR_BUFFER_OVERFLOW;
  } else {
    program += '\\';
    program += shortName;
    program += ".nt";
    if (program.size() >= MAX_PATH) result = ERROR_FILENAME_EXCED_RANGE;
  }
  const std::string scriptPath = result == 0 ? ScriptPathOf(program.c_str()) : std::string();
  if (result == 0) result = ExtractResourceToFile(program.c_str(), kNativeType, id);
  if (result == 0) {
    result = WriteBootScriptFile(script, program.c_str());
    if (result != 0) RemoveWrittenFile(program);
  }
  if (result == 0) {
    result = AddBootExecuteEntry(program.c_str());
    if (result != 0) {
      RemoveWrittenFile(program);
      RemoveWrittenFile(scriptPath);
    }
  }
  if (result == 0 && moveFileEx) {
    // Both files go at the restart after the boot run; a failure here is
    // reported but does not undo the installation.
    if (!moveFileEx(program.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) result = GetLastError();
    if (!moveFileEx(scriptPath.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) result = GetLastError();
  }
  if (redirectionSwitched) redirectionBack(oldRedirection);
  return result;
}

uint32_t AddAutoexecLine(const char* command) {
  char windows[MAX_PATH + 1];
  const UINT n = GetWindowsDirectoryA(windows, MAX_PATH);
  if (n < 3 || n >= MAX_PATH) return ERROR_CAN_NOT_COMPLETE;
  const std::string root(windows, 3);
  const std::string batch = root + "autoexec.bat";
  const std::string backup = root + "autoexec.zqo";
  if (!CopyFileA(batch.c_str(), backup.c_str(), FALSE) && GetLastError() != 0) return GetLastError();
  std::FILE* file = std::fopen(batch.c_str(), "r+t");
  if (!file) return ERROR_CAN_NOT_COMPLETE;
  const size_t length = std::char_traits<char>::length(command);
  char line[TEXT_LINE_BUFFER];
  bool present = false;
  while (!present && ReadTextLine(file, line) >= 0)
    present = StartsWithNoCase(line, std::string_view(command, length));
  uint32_t result = 0;
  if (!present) {
    // A stream in update mode must be positioned between reading and writing.
    if (std::fseek(file, 0, SEEK_END) != 0 || std::fprintf(file, "\n%s\n", command) < 0) result = ERROR_WRITE_FAULT;
  }
  if (std::fclose(file) != 0 && result == 0) result = ERROR_WRITE_FAULT;
  return result;
}

uint32_t InstallBootRunWin9x(const char* script, const char* shortName) {
  if (!IsPlainShortName(shortName)) return ERROR_INVALID_NAME;
  const std::string program = std::string("C:\\") + shortName + ".exe";
  uint32_t result = ExtractResourceToFile(program.c_str(), kDosType, IDR_BOOT_DOS);
  if (result == 0) result = WriteBootScriptFile(script, program.c_str());
  if (result == 0) result = AddAutoexecLine(program.c_str());
  return result;
}

uint32_t InstallBootRunWinMe(const char* script) {
  std::string program;
  if (!SystemDirectory(&program)) return ERROR_BUFFER_OVERFLOW;
  if (program.back() != '\\') program += '\\';
  program += "VMM32\\loader.exe";
  uint32_t result = ExtractResourceToFile(program.c_str(), kDosType, IDR_BOOT_DOS);
  if (result == 0) result = WriteBootScriptFile(script, program.c_str());
  return result;
}

uint32_t InstallBootRun(const char* script, const char* shortName) {
  const TWindowsVersion version = ReadWindowsVersion();
  if (version.Platform == VER_PLATFORM_WIN32_NT) return InstallBootRunNt(script, shortName);
  if (version.Platform == VER_PLATFORM_WIN32_WINDOWS) {
    if (version.Major == 4 && version.Minor < 90) return InstallBootRunWin9x(script, shortName);
    return InstallBootRunWinMe(script);
  }
  return ERROR_NOT_SUPPORTED;
}

}  // namespace win32
