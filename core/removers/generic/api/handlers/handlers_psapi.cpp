// Process status (psapi): the ids of the listed processes, the modules of a
// process and their names. A process that stands for an opened preset row
// answers with that row's image name.
#include <cstdint>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_process_list.h"
#include "api/api_status.h"
#include "platform/win_constants.h"
#include "machine/memory/guest_memory.h"
#include "machine/objects/handle_table.h"
#include "machine/images/loader.h"
#include "machine/machine.h"
#include "machine/images/module.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"
#include "platform/le_bytes.h"

namespace {

// The rights a psapi call needs of its target.
constexpr std::uint32_t kQueryAndRead = API_PROCESS_QUERY_INFORMATION | API_PROCESS_VM_READ;
constexpr std::uint32_t kShellRow = 63;
// The longest name a name query writes (characters with the terminator).
constexpr std::uint32_t kNameLimit = 522;

enum : unsigned { kBaseNameOnly = 1, kWide = 2 };

// What a psapi call needs of its target, or why it cannot have it.
struct TTarget {
  TEmuProcess* Process = nullptr;
  std::uint32_t Id = 0;
  NTSTATUS Status = 0;
  bool Reissue = false;  // the target still starts: the call comes again
};

TTarget ResolveTarget(TCpuContext* cpu, std::uint64_t handleArgument) {
  TTarget t;
  TEmuProcess* caller = ApiCallerProcess(cpu);
  const std::uint64_t handle = ApiHandleArgument(cpu, handleArgument);
  if (handle == ~0ULL) {
    t.Process = caller;
    t.Id = caller->ProcessId;
  } else {
    TEmuObjectHeader* object = nullptr;
    t.Status = EmuLookupHandle(caller, TEmuHandle(handle), EMU_OBJ_PROCESS, kQueryAndRead, &object);
    if (t.Status != 0) return t;
    t.Process = EmuProcessOfObject(object);
    const TEmuHandleEntry* entry = EmuGetHandleEntry(caller, TEmuHandle(handle));
    t.Id = entry && entry->ClientId ? entry->ClientId : (t.Process ? t.Process->ProcessId : 0);
  }
  if (!t.Process || ApiProcessGone(t.Process)) {
    t.Status = STATUS_PROCESS_IS_TERMINATING;
  } else if ((t.Id & ~3u) == EMU_SYSTEM_PROCESS_ID) {
    t.Status = STATUS_PARTIAL_COPY;
  } else if (t.Process != caller && !EmuCheckProcessReady(cpu, t.Process)) {
    // A target whose threads are all held (suspended) counts as ready, so
    // the wait never outlasts the target's start-up.
    t.Reissue = true;
  }
  return t;
}

// The answer of a call whose target failed.
TCpuStatus TargetFailure(TCpuContext* cpu, const TTarget& t) {
  if (t.Reissue) return EMU_STEP_ANSWER_SWITCH;
  return ApiFailWin32OrOutOfMemory(cpu, t.Status);
}

// The preset row whose id a target carries, or 0.
std::uint32_t PresetRowOf(const TEmuMachine* machine, std::uint32_t id) {
  for (std::uint32_t r = 1; r < EMU_PRESET_ROWS; ++r)
    if (EmuPresetProcessTable[r].ProcessId == (id & ~3u) && ApiClientIdInUse(machine, id & ~3u)) return r;
  return 0;
}

TCpuStatus GetModuleName(TCpuContext* cpu, std::uint64_t* a, unsigned options) {
  const TTarget t = ResolveTarget(cpu, a[0]);
  if (t.Status != 0 || t.Reissue) return TargetFailure(cpu, t);
  const std::uint64_t module = ApiPointerArgument(cpu, a[1]);
  const std::uint64_t buffer = ApiPointerArgument(cpu, a[2]);
  const auto size = std::uint32_t(a[3]);
  TEmuProcess* p = t.Process;
  const std::uint32_t count = p->Modules ? p->ModuleCount : 0;
  // Module 0 is the main image; any other value must be the base of a
  // loaded module.
  std::uint32_t index = 0;
  if (module != 0)
    while (index < count && !(p->Modules[index].LoadCount && p->Modules[index].Base == module)) ++index;
  if (index >= count || !p->Modules[index].LoadCount) return ApiFailWin32Error(cpu, API_ERROR_INVALID_HANDLE);
  const TEmuModule& m = p->Modules[index];
  char name[EMU_MODULE_PATH + 32];
  std::uint32_t length = 0;
  auto append = [&](const char* text) {
    for (; text && *text && length + 1 < sizeof name; ++text) name[length++] = *text;
  };
  const std::uint32_t row = index == 0 ? PresetRowOf(ApiCallerMachine(cpu), t.Id) : 0;
  if (row) {
    if (!(options & kBaseNameOnly)) append(row == kShellRow ? "C:\\WINDOWS\\" : "C:\\WINDOWS\\system32\\");
    append(EmuPresetProcessTable[row].Name);
  } else {
    append((options & kBaseNameOnly) ? m.BaseName : m.FullPath);
  }
  name[length] = 0;
  std::uint32_t h = size < length + 1 ? size : length + 1;
  if (h == 0) return ApiAnswerValue(cpu, 0);
  if (h > kNameLimit) h = kNameLimit;
  name[h - 1] = 0;
  if (TCpuStatus st = ApiWriteNarrowString(cpu, (options & kWide) ? EMU_STR_NARROW_TO_WIDE : EMU_STR_NARROW,
                                           buffer, name, h))
    return st;
  return ApiAnswerValue(cpu, h - 1);
}

}  // namespace

// ---------------------------------------------------------------------------
TCpuStatus Api_EnumProcesses(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint64_t ids = ApiPointerArgument(cpu, arguments[0]);
  const std::uint32_t capacity = std::uint32_t(arguments[1]) / 4;
  const std::uint64_t returned = ApiPointerArgument(cpu, arguments[2]);
  std::uint32_t written = 0;
  TCpuStatus fault = CPU_DONE;
  ApiListProcesses(ApiCallerMachine(cpu), [&](const TApiListedProcess& e) {
    if (written >= capacity) return false;
    fault = ApiWriteGuestValue(cpu, ids + 4ULL * written, e.ProcessId, 4);
    if (fault != CPU_DONE) return false;
    ++written;
    return true;
  });
  if (fault != CPU_DONE) return fault;
  if (TCpuStatus st = ApiWriteGuestValue(cpu, returned, 4ULL * written, 4)) return st;
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus Api_EnumProcessModules(TCpuContext* cpu, std::uint64_t* arguments) {
  const TTarget t = ResolveTarget(cpu, arguments[0]);
  if (t.Status != 0 || t.Reissue) return TargetFailure(cpu, t);
  const std::uint64_t array = ApiPointerArgument(cpu, arguments[1]);
  const unsigned p = cpu->StackSize == 8 ? 8 : 4;
  const std::uint32_t capacity = std::uint32_t(arguments[2]) / p;
  const std::uint64_t needed = ApiPointerArgument(cpu, arguments[3]);
  std::uint8_t bases[EMU_MODULE_SLOTS * 8];
  std::uint32_t inUse = 0, written = 0;
  const std::uint32_t count = t.Process->Modules ? t.Process->ModuleCount : 0;
  for (std::uint32_t i = 0; i < count && i < EMU_MODULE_SLOTS; ++i) {
    const TEmuModule& m = t.Process->Modules[i];
    if (!m.LoadCount) continue;
    if (written < capacity) StoreLe(bases + p * written++, m.Base, p);
    ++inUse;
  }
  if (written)
    if (TCpuStatus st = cpu->WriteData(cpu, array, std::uint64_t(written) * p, bases))
      return ApiGuestFault(cpu, st);
  if (TCpuStatus st = ApiWriteGuestValue(cpu, needed, std::uint64_t(inUse) * p, 4)) return st;
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus Api_GetModuleBaseNameA(TCpuContext* cpu, std::uint64_t* a) { return GetModuleName(cpu, a, kBaseNameOnly); }
TCpuStatus Api_GetModuleBaseNameW(TCpuContext* cpu, std::uint64_t* a) {
  return GetModuleName(cpu, a, kBaseNameOnly | kWide);
}
TCpuStatus Api_GetModuleFileNameExA(TCpuContext* cpu, std::uint64_t* a) { return GetModuleName(cpu, a, 0); }
TCpuStatus Api_GetModuleFileNameExW(TCpuContext* cpu, std::uint64_t* a) { return GetModuleName(cpu, a, kWide); }
