#include "platform/host_handle_table.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace {

// Handles are multiples of 4 starting at 0x104, as on Windows, and are never
// reused while the process runs, so a stale handle cannot reach a new object.
struct THandleTable {
  std::mutex Lock;
  std::unordered_map<uintptr_t, std::unique_ptr<TPlatformObject>> Objects;
  uintptr_t Next = 0x104;
};

THandleTable& Table() {
  static THandleTable table;
  return table;
}

}  // namespace

HANDLE PlatformInsertHandle(std::unique_ptr<TPlatformObject> object) {
  if (!object) return nullptr;
  THandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.Lock);
  if (t.Next > UINTPTR_MAX - 4) return nullptr;
  uintptr_t value = t.Next;
  t.Next += 4;
  t.Objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

TPlatformObject* PlatformLookupHandle(HANDLE handle) {
  THandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.Lock);
  auto it = t.Objects.find(reinterpret_cast<uintptr_t>(handle));
  return it == t.Objects.end() ? nullptr : it->second.get();
}

NTSTATUS PlatformCloseHandle(HANDLE handle) {
  std::unique_ptr<TPlatformObject> doomed;
  {
    THandleTable& t = Table();
    std::lock_guard<std::mutex> guard(t.Lock);
    auto it = t.Objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.Objects.end()) return STATUS_INVALID_HANDLE;
    doomed = std::move(it->second);
    t.Objects.erase(it);
  }
  return STATUS_SUCCESS;  // the object is destroyed outside the lock
}

NTSTATUS NtClose(HANDLE handle) { return PlatformCloseHandle(handle); }
