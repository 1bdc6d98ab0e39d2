#include "win32/system_helpers.h"

#include <vector>

namespace {

HKEY RootKey(int root) {
  switch (root) {
    case REGISTRY_ROOT_MACHINE: return HKEY_LOCAL_MACHINE;
    case REGISTRY_ROOT_USER: return HKEY_CURRENT_USER;
    default: return nullptr;
  }
}

}  // namespace

bool ReadRegistryStringWin32(int root, const char* keyPath, const char* valueName, bool deleteAfterRead,
                             std::string* text) {
  text->clear();
  HKEY base = RootKey(root);
  if (!base) return false;
  HKEY key = nullptr;
  REGSAM access = KEY_QUERY_VALUE | (deleteAfterRead ? KEY_SET_VALUE : 0);
  if (RegOpenKeyExA(base, keyPath, 0, access, &key) != ERROR_SUCCESS) return false;
  DWORD type = 0;
  std::vector<char> data;
  LONG status = ERROR_MORE_DATA;
  // The value may grow between the size query and the read: ask again, a
  // few times at most.
  for (int attempt = 0; attempt < 4 && status == ERROR_MORE_DATA; ++attempt) {
    DWORD size = 0;
    status = RegQueryValueExA(key, valueName, nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS || size == 0) break;
    data.assign(static_cast<size_t>(size) + 1, 0);
    status = RegQueryValueExA(key, valueName, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    if (status == ERROR_SUCCESS) data.resize(size);
  }
  if (status == ERROR_SUCCESS && !data.empty() && deleteAfterRead) RegDeleteValueA(key, valueName);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || data.empty()) return false;
  std::string raw(data.begin(), data.end());
  // The stored terminator is not part of the text (a list keeps the zeros
  // between its strings).
  while (!raw.empty() && raw.back() == 0) raw.pop_back();
  if (raw.empty()) return false;
  if (type != REG_EXPAND_SZ) {
    *text = std::move(raw);
    return true;
  }
  const std::string unexpanded = raw.c_str();
  DWORD needed = ExpandEnvironmentStringsA(unexpanded.c_str(), nullptr, 0);
  if (needed == 0) return false;
  std::vector<char> expanded(static_cast<size_t>(needed) + 2, 0);
  if (ExpandEnvironmentStringsA(unexpanded.c_str(), expanded.data(), needed + 1) == 0) return false;
  *text = expanded.data();
  return true;
}

DWORD WriteRegistryStringWin32(int root, const char* keyPath, const char* text, const char* valueName) {
  HKEY base = RootKey(root);
  if (!base) return ERROR_INVALID_HANDLE;
  HKEY key = nullptr;
  LONG status = RegOpenKeyExA(base, keyPath, 0, KEY_SET_VALUE, &key);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  const size_t length = std::char_traits<char>::length(text);
  status = RegSetValueExA(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                          static_cast<DWORD>(length + 1));
  RegCloseKey(key);
  return static_cast<DWORD>(status);
}

bool SystemDirectory(std::string* folder) {
  char buffer[MAX_PATH];
  const UINT n = GetSystemDirectoryA(buffer, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return false;
  folder->assign(buffer, n);
  return true;
}

TWindowsVersion ReadWindowsVersion() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof info;
  TWindowsVersion version;
  if (GetVersionExA(&info)) {
    version.Major = info.dwMajorVersion;
    version.Minor = info.dwMinorVersion;
    version.Platform = info.dwPlatformId;
  }
  return version;
}

bool IsFilePresentWin32(const char* path) {
  const DWORD attributes = GetFileAttributesA(path);
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

DWORD RunProgramToEnd(const std::string& application, const std::string& commandLine, bool hidden,
                      DWORD timeoutMs, DWORD* exitCode) {
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  if (hidden) {
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
  }
  PROCESS_INFORMATION process{};
  std::vector<char> line(commandLine.begin(), commandLine.end());
  line.push_back(0);
  if (!CreateProcessA(application.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return GetLastError();
  DWORD result = 0;
  const DWORD wait = WaitForSingleObject(process.hProcess, timeoutMs);
  if (wait != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 3);
    WaitForSingleObject(process.hProcess, 5000);
    result = wait == WAIT_TIMEOUT ? ERROR_TIMEOUT : GetLastError();
  } else if (!GetExitCodeProcess(process.hProcess, exitCode)) {
    result = GetLastError();
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return result;
}
