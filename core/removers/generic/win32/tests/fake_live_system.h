// A scripted running system for the live checks: files, folders, locked
// files, registry values in their order, named objects, processes with
// their memory, and the program's own memory. Every change is recorded.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "remover/framework/descriptor.h"
#include "runtime/stream.h"
#include "win32/live_system.h"

namespace live_test {

using TBytes = std::vector<uint8_t>;

inline constexpr uint32_t kSharingViolation = 32;

// Memory as regions: a read succeeds only when it lies inside one region.
struct TMemory {
  std::map<uint64_t, TBytes> Regions;
  void Put(uint64_t at, const TBytes& bytes) { Regions[at] = bytes; }
  bool Read(uint64_t at, void* buffer, uint32_t count) const {
    for (const auto& [base, bytes] : Regions) {
      if (at < base || at - base > bytes.size() || bytes.size() - (at - base) < count) continue;
      std::memcpy(buffer, bytes.data() + (at - base), count);
      return true;
    }
    return false;
  }
};

struct TFakeProcess {
  TLiveProcess Info;
  TMemory Memory;
  bool Protected = false;  // termination is refused
};

struct TRegistryKey {
  std::vector<TLiveValue> Values;  // in their index order
};

class TFakeLiveSystem : public TLiveSystem {
 public:
  std::string System = "C:\\WINDOWS\\system32";
  std::string Windows = "C:\\WINDOWS";
  std::set<std::string> Mutexes, Events;
  std::map<std::string, TBytes> Files;
  std::set<std::string> Folders, Locked;
  std::set<std::string> DeniedKeys;  // "root|key": every open is refused
  std::map<std::string, TRegistryKey> Keys;  // "root|key"
  std::vector<TFakeProcess> Running;
  TMemory Own;
  std::map<std::string, uint64_t> NtdllExports;
  TBytes Kernel32CopyFile;

  // What the checks did.
  std::vector<std::string> Deleted, DeletedAtRestart, RemovedServices;
  std::vector<std::u16string> Shown;
  std::vector<std::pair<std::string, int32_t>> Reports;  // what the checks said they removed
  std::vector<std::string> DeletedValues;                 // as the user reads their names

  // Nothing a check removes goes unsaid: each deleted file and value has
  // its one "Deleted" line.
  ~TFakeLiveSystem() override {
    for (const std::vector<std::string>* gone : {&Deleted, &DeletedValues})
      for (const std::string& what : *gone)
        EXPECT_EQ(std::count(Reports.begin(), Reports.end(), std::pair<std::string, int32_t>{what, FS_DELETED}), 1)
            << what << " was removed without its line";
  }
  std::vector<std::pair<uint32_t, uint32_t>> Terminated;  // id, exit code
  int Opens = 0;

  static std::string KeyName(int root, const std::string& key) { return std::to_string(root) + "|" + key; }
  void SetValue(int root, const std::string& key, const std::string& name, const std::string& text) {
    auto& values = Keys[KeyName(root, key)].Values;
    for (TLiveValue& value : values)
      if (value.Name == name) {
        value.Text = text;
        return;
      }
    values.push_back({name, text});
  }
  const TLiveValue* Value(int root, const std::string& key, const std::string& name) const {
    auto it = Keys.find(KeyName(root, key));
    if (it == Keys.end()) return nullptr;
    for (const TLiveValue& value : it->second.Values)
      if (value.Name == name) return &value;
    return nullptr;
  }
  bool IsRunning(uint32_t id) const {
    return std::none_of(Terminated.begin(), Terminated.end(), [&](const auto& t) { return t.first == id; });
  }

  std::string SystemFolder() override { return System; }
  std::string WindowsFolder() override { return Windows; }
  bool MutexExists(const char* name) override { return Mutexes.count(name) != 0; }
  bool EventExists(const char* name) override { return Events.count(name) != 0; }

  std::unique_ptr<TykBasSeekableStream> OpenFile(const std::string& path) override {
    auto it = Files.find(path);
    if (it == Files.end()) return nullptr;
    ++Opens;
    auto stream = std::make_unique<TykBasMemoryStream>();
    if (!it->second.empty())
      stream->WriteAt(0, it->second.data(), static_cast<uint32_t>(it->second.size()), nullptr, nullptr);
    return stream;
  }
  uint32_t RemoveFile(const std::string& path) override {
    if (Folders.count(path)) return LIVE_ERROR_ACCESS_DENIED;
    if (!Files.count(path)) return LIVE_ERROR_FILE_NOT_FOUND;
    if (Locked.count(path)) return kSharingViolation;
    Files.erase(path);
    Deleted.push_back(path);
    return 0;
  }
  uint32_t DeleteFileAtRestart(const std::string& path) override {
    DeletedAtRestart.push_back(path);
    return 0;
  }

  uint32_t ReadValue(int root, const std::string& key, const std::string& name, std::string* text) override {
    if (DeniedKeys.count(KeyName(root, key))) return LIVE_ERROR_ACCESS_DENIED;
    if (!Keys.count(KeyName(root, key))) return LIVE_ERROR_FILE_NOT_FOUND;
    const TLiveValue* value = Value(root, key, name);
    if (!value) return LIVE_ERROR_FILE_NOT_FOUND;
    *text = value->Text;
    return 0;
  }
  uint32_t WriteValue(int root, const std::string& key, const std::string& name, const std::string& text) override {
    if (!Keys.count(KeyName(root, key))) return LIVE_ERROR_FILE_NOT_FOUND;
    if (RegistryRefuses) return LIVE_ERROR_ACCESS_DENIED;
    SetValue(root, key, name, text);
    return 0;
  }
  uint32_t DeleteValue(int root, const std::string& key, const std::string& name) override {
    auto it = Keys.find(KeyName(root, key));
    if (it == Keys.end()) return LIVE_ERROR_FILE_NOT_FOUND;
    auto& values = it->second.Values;
    auto at = std::find_if(values.begin(), values.end(), [&](const TLiveValue& v) { return v.Name == name; });
    if (at == values.end()) return LIVE_ERROR_FILE_NOT_FOUND;
    if (RegistryRefuses) return LIVE_ERROR_ACCESS_DENIED;
    values.erase(at);
    DeletedValues.push_back((root == LIVE_ROOT_USER ? "HKEY_CURRENT_USER\\" : "HKEY_LOCAL_MACHINE\\") + key + "\\" +
                            name);
    return 0;
  }
  uint32_t ValueAt(int root, const std::string& key, uint32_t index, TLiveValue* value) override {
    auto it = Keys.find(KeyName(root, key));
    if (it == Keys.end()) return LIVE_ERROR_FILE_NOT_FOUND;
    if (index >= it->second.Values.size()) return LIVE_ERROR_NO_MORE_ITEMS;
    *value = it->second.Values[index];
    return 0;
  }
  uint32_t RemoveService(const char* name) override {
    if (RegistryRefuses) return LIVE_ERROR_ACCESS_DENIED;
    RemovedServices.push_back(name);
    return 0;
  }
  // Every change of a value or service is refused (a registry that cannot
  // be written).
  bool RegistryRefuses = false;

  std::vector<TLiveProcess> Processes() override {
    std::vector<TLiveProcess> list;
    for (const TFakeProcess& p : Running)
      if (IsRunning(p.Info.Id)) list.push_back(p.Info);
    return list;
  }
  // A system that offers no process enumeration.
  bool NoProcessList = false;
  uint32_t ListProcesses(std::vector<TLiveProcess>* list) override {
    if (NoProcessList) {
      list->clear();
      return 50;  // ERROR_NOT_SUPPORTED
    }
    *list = Processes();
    return 0;
  }
  bool ReadProcessMemory(uint32_t id, uint64_t address, void* buffer, uint32_t count) override {
    for (const TFakeProcess& p : Running)
      if (p.Info.Id == id) return p.Memory.Read(address, buffer, count);
    return false;
  }
  uint32_t TerminateProcess(uint32_t id, uint32_t exitCode) override {
    for (const TFakeProcess& p : Running)
      if (p.Info.Id == id) {
        if (p.Protected) return LIVE_ERROR_ACCESS_DENIED;
        Terminated.emplace_back(id, exitCode);
        return 0;
      }
    return 87;  // ERROR_INVALID_PARAMETER: no such process
  }
  void WaitForEnd(uint32_t, uint32_t) override {}

  bool ReadOwnMemory(uint64_t address, void* buffer, uint32_t count) override {
    return Own.Read(address, buffer, count);
  }
  uint64_t NtdllExport(const char* name) override {
    auto it = NtdllExports.find(name);
    return it == NtdllExports.end() ? 0 : it->second;
  }
  bool ReadSystemKernel32Export(const char*, void* buffer, uint32_t count) override {
    if (Kernel32CopyFile.size() < count) return false;
    std::memcpy(buffer, Kernel32CopyFile.data(), count);
    return true;
  }
  void ShowError(const std::u16string& text) override { Shown.push_back(text); }
  void Report(const std::string& what, int32_t status) override { Reports.push_back({what, status}); }
};

}  // namespace live_test
