#include "win32/win32_live_system.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <string>
#include <vector>

#include "win32/gui_windows.h"
#include "win32/message_box_layout.h"
#include "win32/system_helpers.h"
#include "win32/text_8bit.h"

namespace {

constexpr DWORD kMaxValueName = 16384;  // characters, the registry's own limit
constexpr DWORD kMaxRunData = 260;      // bytes of a Run value the checks look at

HKEY Root(int root) {
  switch (root) {
    case LIVE_ROOT_MACHINE: return HKEY_LOCAL_MACHINE;
    case LIVE_ROOT_USER: return HKEY_CURRENT_USER;
    default: return nullptr;
  }
}

// An open registry key, closed on every path.
class TKey {
 public:
  TKey(int root, const std::string& path, REGSAM access) {
    HKEY base = Root(root);
    Status = base ? static_cast<DWORD>(RegOpenKeyExA(base, path.c_str(), 0, access, &Handle))
                  : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    if (Status != ERROR_SUCCESS) Handle = nullptr;
  }
  ~TKey() {
    if (Handle) RegCloseKey(Handle);
  }
  TKey(const TKey&) = delete;
  TKey& operator=(const TKey&) = delete;
  HKEY Handle = nullptr;
  DWORD Status = 0;
};

class THandle {
 public:
  explicit THandle(HANDLE handle) : Value(handle) {}
  ~THandle() {
    if (Value) CloseHandle(Value);
  }
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;
  HANDLE Value;
};

bool ReadMemory(HANDLE process, uint64_t address, void* buffer, uint32_t count) {
  if (address > UINTPTR_MAX - count) return false;
  SIZE_T done = 0;
  return ::ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address)), buffer, count,
                             &done) &&
         done == count;
}
template <typename T>
T Export(HMODULE module, const char* name) {
  return module ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

using TCreateSnapshot = HANDLE(WINAPI*)(DWORD, DWORD);
using TProcessWalk = BOOL(WINAPI*)(HANDLE, PROCESSENTRY32*);
using TModuleWalk = BOOL(WINAPI*)(HANDLE, MODULEENTRY32*);
using TEnumProcesses = BOOL(WINAPI*)(DWORD*, DWORD, DWORD*);
using TEnumProcessModules = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, DWORD*);
using TModuleFileNameEx = DWORD(WINAPI*)(HANDLE, HMODULE, LPSTR, DWORD);

// Bytes of process ids a PSAPI walk asks for at most (the list doubles from
// 512 bytes until it fits).
constexpr DWORD kMaxProcessIdBytes = 1u << 20;

}  // namespace

bool FindProcessToolhelp(HMODULE kernel32, std::vector<TLiveProcess>* list) {
  const auto createSnapshot = Export<TCreateSnapshot>(kernel32, "CreateToolhelp32Snapshot");
  const auto processFirst = Export<TProcessWalk>(kernel32, "Process32First");
  const auto processNext = Export<TProcessWalk>(kernel32, "Process32Next");
  const auto moduleFirst = Export<TModuleWalk>(kernel32, "Module32First");
  if (!createSnapshot || !processFirst || !processNext || !moduleFirst) return false;
  THandle snapshot(createSnapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.Value == INVALID_HANDLE_VALUE) {
    snapshot.Value = nullptr;
    return true;
  }
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = processFirst(snapshot.Value, &entry); more; more = processNext(snapshot.Value, &entry)) {
    TLiveProcess process;
    process.Id = entry.th32ProcessID;
    process.ImagePath = entry.szExeFile;
    if (process.Id != 0) {
      // The full path and base of the main module (the first module).
      THandle modules(createSnapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, process.Id));
      if (modules.Value == INVALID_HANDLE_VALUE) modules.Value = nullptr;
      MODULEENTRY32 module{};
      module.dwSize = sizeof module;
      if (modules.Value && moduleFirst(modules.Value, &module)) {
        process.ImagePath = module.szExePath;
        process.ImageBase = reinterpret_cast<uint64_t>(module.modBaseAddr);
      }
    }
    list->push_back(std::move(process));
  }
  return true;
}

bool FindProcessPsapi(HMODULE psapi, std::vector<TLiveProcess>* list) {
  const auto moduleFileName = Export<TModuleFileNameEx>(psapi, "GetModuleFileNameExA");
  const auto enumProcesses = Export<TEnumProcesses>(psapi, "EnumProcesses");
  const auto enumModules = Export<TEnumProcessModules>(psapi, "EnumProcessModules");
  if (!moduleFileName || !enumProcesses || !enumModules) return false;
  std::vector<DWORD> ids;
  DWORD bytes = 512, returned = 0;
  for (;;) {
    ids.assign(bytes / sizeof(DWORD), 0);
    if (!enumProcesses(ids.data(), bytes, &returned)) return true;
    if (returned < bytes || bytes >= kMaxProcessIdBytes) break;
    bytes *= 2;
  }
  ids.resize(std::min<size_t>(ids.size(), returned / sizeof(DWORD)));
  for (const DWORD id : ids) {
    TLiveProcess process;
    process.Id = id;
    THandle handle(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id));
    if (handle.Value) {
      char path[MAX_PATH] = {};
      const DWORD n = moduleFileName(handle.Value, nullptr, path, MAX_PATH - 1);
      process.ImagePath.assign(path, std::min<DWORD>(n, MAX_PATH - 1));
      HMODULE first = nullptr;
      DWORD needed = 0;
      if (enumModules(handle.Value, &first, sizeof first, &needed) && needed >= sizeof first)
        process.ImageBase = reinterpret_cast<uint64_t>(first);
    }
    list->push_back(std::move(process));
  }
  return true;
}

namespace {
}  // namespace

bool TWin32LiveSystem::IsRegularFile(const std::string& path) { return IsFilePresentWin32(path.c_str()); }

std::string TWin32LiveSystem::SystemFolder() {
  std::string folder;
  return SystemDirectory(&folder) ? folder : std::string();
}
std::string TWin32LiveSystem::WindowsFolder() {
  char buffer[MAX_PATH];
  const UINT n = GetWindowsDirectoryA(buffer, MAX_PATH);
  return n == 0 || n >= MAX_PATH ? std::string() : std::string(buffer, n);
}
bool TWin32LiveSystem::MutexExists(const char* name) { return THandle(OpenMutexA(SYNCHRONIZE, FALSE, name)).Value; }
bool TWin32LiveSystem::EventExists(const char* name) { return THandle(OpenEventA(SYNCHRONIZE, FALSE, name)).Value; }

uint32_t TWin32LiveSystem::RemoveFile(const std::string& path) {
  return DeleteFileA(path.c_str()) ? 0 : GetLastError();
}
uint32_t TWin32LiveSystem::DeleteFileAtRestart(const std::string& path) {
  return MoveFileExA(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) ? 0 : GetLastError();
}

uint32_t TWin32LiveSystem::ReadValue(int root, const std::string& key, const std::string& name, std::string* text) {
  {
    TKey open(root, key, KEY_QUERY_VALUE);
    if (open.Status != ERROR_SUCCESS) return open.Status;
  }
  return ReadRegistryStringWin32(root, key.c_str(), name.c_str(), false, text) ? 0 : ERROR_FILE_NOT_FOUND;
}
uint32_t TWin32LiveSystem::WriteValue(int root, const std::string& key, const std::string& name,
                                    const std::string& text) {
  return WriteRegistryStringWin32(root, key.c_str(), text.c_str(), name.c_str());
}
uint32_t TWin32LiveSystem::DeleteValue(int root, const std::string& key, const std::string& name) {
  TKey open(root, key, KEY_SET_VALUE);
  if (open.Status != ERROR_SUCCESS) return open.Status;
  return static_cast<uint32_t>(RegDeleteValueA(open.Handle, name.c_str()));
}
uint32_t TWin32LiveSystem::ValueAt(int root, const std::string& key, uint32_t index, TLiveValue* value) {
  TKey open(root, key, KEY_QUERY_VALUE);
  if (open.Status != ERROR_SUCCESS) return open.Status;
  std::vector<char> name(kMaxValueName + 1, 0);
  BYTE data[kMaxRunData + 1] = {};
  DWORD nameLength = kMaxValueName + 1, dataSize = kMaxRunData, type = 0;
  const LONG status = RegEnumValueA(open.Handle, index, name.data(), &nameLength, nullptr, &type, data, &dataSize);
  value->Name.clear();
  value->Text.clear();
  if (status == ERROR_MORE_DATA) return 0;  // too long to name a program the checks look at: skipped
  if (status != ERROR_SUCCESS) return static_cast<uint32_t>(status);
  value->Name.assign(name.data(), nameLength);
  if (type == REG_SZ || type == REG_EXPAND_SZ) value->Text = reinterpret_cast<const char*>(data);
  return 0;
}

uint32_t TWin32LiveSystem::ListProcesses(std::vector<TLiveProcess>* list) {
  list->clear();
  // Kernel32 is always loaded; PSAPI is loaded only without Toolhelp, and
  // from the system folder by its full path, never through the search order
  // (a psapi.dll planted beside the program must not run).
  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  if (Export<TCreateSnapshot>(kernel32, "CreateToolhelp32Snapshot"))
    return FindProcessToolhelp(kernel32, list) ? 0 : ERROR_NOT_SUPPORTED;
  std::string folder;
  if (!SystemDirectory(&folder)) return ERROR_NOT_SUPPORTED;
  HMODULE psapi = LoadLibraryA((folder + "\\psapi.dll").c_str());
  const uint32_t result = FindProcessPsapi(psapi, list) ? 0 : ERROR_NOT_SUPPORTED;
  if (psapi) FreeLibrary(psapi);
  return result;
}
std::vector<TLiveProcess> TWin32LiveSystem::Processes() {
  std::vector<TLiveProcess> list;
  ListProcesses(&list);
  return list;
}
bool TWin32LiveSystem::ReadProcessMemory(uint32_t id, uint64_t address, void* buffer, uint32_t count) {
  THandle process(OpenProcess(PROCESS_VM_READ, FALSE, id));
  return process.Value && ReadMemory(process.Value, address, buffer, count);
}
uint32_t TWin32LiveSystem::TerminateProcess(uint32_t id, uint32_t exitCode) {
  THandle process(OpenProcess(PROCESS_TERMINATE, FALSE, id));
  if (!process.Value) return GetLastError();
  return ::TerminateProcess(process.Value, exitCode) ? 0 : GetLastError();
}
void TWin32LiveSystem::WaitForEnd(uint32_t id, uint32_t ms) {
  THandle process(OpenProcess(SYNCHRONIZE, FALSE, id));
  if (process.Value) WaitForSingleObject(process.Value, ms);
}

bool TWin32LiveSystem::ReadOwnMemory(uint64_t address, void* buffer, uint32_t count) {
  // Through the system rather than a plain copy: an unmapped or guarded
  // address fails the read instead of faulting.
  return ReadMemory(GetCurrentProcess(), address, buffer, count);
}
uint64_t TWin32LiveSystem::NtdllExport(const char* name) {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (!ntdll) return 0;
  return reinterpret_cast<uint64_t>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)));
}
bool TWin32LiveSystem::ReadSystemKernel32Export(const char* name, void* buffer, uint32_t count) {
  const std::string folder = SystemFolder();
  if (folder.empty()) return false;
  // By its full path: never a Kernel32.dll found elsewhere on the search path.
  HMODULE kernel32 = LoadLibraryA((folder + "\\Kernel32.dll").c_str());
  if (!kernel32) return false;
  const FARPROC routine = GetProcAddress(kernel32, name);
  const bool read =
      routine && ReadOwnMemory(reinterpret_cast<uint64_t>(reinterpret_cast<void*>(routine)), buffer, count);
  FreeLibrary(kernel32);
  return read;
}
void TWin32LiveSystem::ShowError(const std::u16string& text) {
  ShowMessageBox(MainWindow, u"Error", text.c_str(), nullptr, nullptr, MB_ICON_ERROR_CODE);
}

