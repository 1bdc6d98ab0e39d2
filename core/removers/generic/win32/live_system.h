// What the live-system checks of the families see of the running system:
// folders, named objects, files, registry values, processes and the
// program's own memory. The checks are plain logic over this interface; the
// Windows program hands them its Win32 implementation, the tests a fake.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TykBasSeekableStream;

// Win32 error codes the checks look at.
inline constexpr uint32_t LIVE_ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t LIVE_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t LIVE_ERROR_NO_MORE_ITEMS = 259;

// Registry roots (the selector of ReadRegistryStringWin32).
inline constexpr int LIVE_ROOT_MACHINE = 0;
inline constexpr int LIVE_ROOT_USER = 1;

struct TLiveProcess {
  uint32_t Id = 0;
  std::string ImagePath;  // full path of its main module; empty when it cannot be opened
  uint64_t ImageBase = 0;  // 0 when unknown
};

struct TLiveValue {
  std::string Name;
  std::string Text;
};

class TLiveSystem {
 public:
  virtual ~TLiveSystem() = default;

  // The system and Windows folders, without a trailing '\'.
  virtual std::string SystemFolder() = 0;
  virtual std::string WindowsFolder() = 0;

  // Named kernel objects, opened with SYNCHRONIZE only and closed at once.
  virtual bool MutexExists(const char* name) = 0;
  virtual bool EventExists(const char* name) = 0;

  // A regular file opened for reading with read sharing; null when absent,
  // a folder, or not openable.
  virtual std::unique_ptr<TykBasSeekableStream> OpenFile(const std::string& path) = 0;
  // 0 or the Win32 error of the deletion.
  virtual uint32_t RemoveFile(const std::string& path) = 0;
  // Deletion at the next restart: 0 or the Win32 error.
  virtual uint32_t DeleteFileAtRestart(const std::string& path) = 0;

  // A string value: 0 with *text, or the Win32 error of the open
  // (key) or of the query (value; LIVE_ERROR_FILE_NOT_FOUND when absent).
  virtual uint32_t ReadValue(int root, const std::string& key, const std::string& name, std::string* text) = 0;
  // Sets a REG_SZ value on an existing key: 0 or the Win32 error.
  virtual uint32_t WriteValue(int root, const std::string& key, const std::string& name, const std::string& text) = 0;
  virtual uint32_t DeleteValue(int root, const std::string& key, const std::string& name) = 0;
  // The value at an index of a key: 0, LIVE_ERROR_NO_MORE_ITEMS past the
  // last, or the Win32 error of the open.
  virtual uint32_t ValueAt(int root, const std::string& key, uint32_t index, TLiveValue* value) = 0;
  // Removes the service whose key has this name: 0,
  // LIVE_ERROR_FILE_NOT_FOUND when there was none, or the Win32 error that
  // kept it (the registry could not be changed).
  virtual uint32_t RemoveService(const char* name) = 0;

  virtual std::vector<TLiveProcess> Processes() = 0;
  // The same list, with 0, or ERROR_NOT_SUPPORTED (50) when the system
  // offers no way to enumerate its processes.
  virtual uint32_t ListProcesses(std::vector<TLiveProcess>* list) {
    *list = Processes();
    return 0;
  }
  // Reads exactly `count` bytes of a process's memory; false otherwise.
  virtual bool ReadProcessMemory(uint32_t id, uint64_t address, void* buffer, uint32_t count) = 0;
  // Ends a process with an exit code: 0 or the Win32 error.
  virtual uint32_t TerminateProcess(uint32_t id, uint32_t exitCode) = 0;
  // Waits for a process to end, at most `ms` (bounded).
  virtual void WaitForEnd(uint32_t id, uint32_t ms) = 0;

  // Reads exactly `count` bytes of the program's own memory without faulting.
  virtual bool ReadOwnMemory(uint64_t address, void* buffer, uint32_t count) = 0;
  // The address of an export of the loaded ntdll.dll; 0 when absent.
  virtual uint64_t NtdllExport(const char* name) = 0;
  // The first `count` bytes of an export of Kernel32.dll loaded from the
  // system folder by its full path; false when it cannot be loaded or read.
  virtual bool ReadSystemKernel32Export(const char* name, void* buffer, uint32_t count) = 0;

  virtual void ShowError(const std::u16string& text) = 0;
  // A file or registry value a check removed (or emptied), with its status:
  // shown as a row of its own, written to the run's log and counted.
  virtual void Report(const std::string& what, int32_t status) = 0;
};
