// The running Windows system as the live checks see it, and the families'
// CheckSystem callbacks of the Win32 program. The Win32 calls live in
// win32_live_system.cpp; the parts that use the program's own file streams
// and registry routines in win32_live_checks.cpp (the two sets of headers
// do not mix).
#pragma once

#include <vector>

#include "win32/live_system.h"

struct HINSTANCE__;

// The process walks of the running system: every process's id, the full
// path of its main module and that module's base. Toolhelp (the calls of
// Kernel32 looked up at run time) is the first choice; PSAPI serves systems
// without it. False when the module lacks the calls.
bool FindProcessToolhelp(HINSTANCE__* kernel32, std::vector<TLiveProcess>* list);
bool FindProcessPsapi(HINSTANCE__* psapi, std::vector<TLiveProcess>* list);

class TRemoverEx;

class TWin32LiveSystem : public TLiveSystem {
 public:
  // The run the checks belong to (its log), or none.
  explicit TWin32LiveSystem(TRemoverEx* remover = nullptr) : Remover(remover) {}

  std::string SystemFolder() override;
  std::string WindowsFolder() override;
  bool MutexExists(const char* name) override;
  bool EventExists(const char* name) override;
  std::unique_ptr<TykBasSeekableStream> OpenFile(const std::string& path) override;
  uint32_t RemoveFile(const std::string& path) override;
  uint32_t DeleteFileAtRestart(const std::string& path) override;
  uint32_t ReadValue(int root, const std::string& key, const std::string& name, std::string* text) override;
  uint32_t WriteValue(int root, const std::string& key, const std::string& name, const std::string& text) override;
  uint32_t DeleteValue(int root, const std::string& key, const std::string& name) override;
  uint32_t ValueAt(int root, const std::string& key, uint32_t index, TLiveValue* value) override;
  uint32_t RemoveService(const char* name) override;
  std::vector<TLiveProcess> Processes() override;
  uint32_t ListProcesses(std::vector<TLiveProcess>* list) override;
  bool ReadProcessMemory(uint32_t id, uint64_t address, void* buffer, uint32_t count) override;
  uint32_t TerminateProcess(uint32_t id, uint32_t exitCode) override;
  void WaitForEnd(uint32_t id, uint32_t ms) override;
  bool ReadOwnMemory(uint64_t address, void* buffer, uint32_t count) override;
  uint64_t NtdllExport(const char* name) override;
  bool ReadSystemKernel32Export(const char* name, void* buffer, uint32_t count) override;
  void ShowError(const std::u16string& text) override;
  void Report(const std::string& what, int32_t status) override;

  // A file, not a folder, is there.
  static bool IsRegularFile(const std::string& path);

 private:
  TRemoverEx* Remover;
};

// Puts every family's live-system check into the descriptors installed from
// then on. Called once at start-up.
void InstallLiveSystemChecks();
