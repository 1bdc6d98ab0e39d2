// Toolhelp snapshots: a kernel object that freezes, at the moment it is
// made, the machine's process and thread lists (the preset processes the
// emulated system pretends to run among them) and the module and heap lists
// of one process, and the walkers that hand them out record by record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_process_list.h"
#include "api/api_status.h"
#include "platform/win_constants.h"
#include "machine/objects/handle_table.h"
#include "machine/memory/guest_memory.h"
#include "machine/memory/heap.h"
#include "machine/machine.h"
#include "machine/images/module.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "platform/le_bytes.h"

namespace {

// The TH32CS_ bits as the guest passes them. Either module bit asks for the module list; they
// differ only in FillModules, when a 64-bit caller looks at a 32-bit process. kSnapInherit selects
// no list and only marks the returned handle inheritable.
enum : std::uint32_t {
  kSnapHeapList = 0x1,
  kSnapProcess = 0x2,
  kSnapThread = 0x4,
  kSnapModule = 0x8,
  kSnapModule32 = 0x10,
  kSnapInherit = 0x80000000u,
};
// Rights of the handle the creator gets. They must include kWalkAccess (0xF0007 & 0x4 is 0x4), or
// SnapshotOf would refuse the walkers.
constexpr std::uint32_t kSnapshotAccess = 0xF0007;
constexpr std::uint32_t kWalkAccess = 0x4;
constexpr std::uint32_t kQueryAndRead = API_PROCESS_QUERY_INFORMATION | API_PROCESS_VM_READ;
constexpr std::uint32_t kDebugPrivilege = 20;
// Row indexes into EmuPresetProcessTable, not process ids, so they must follow any change in that
// table's order.
constexpr std::uint32_t kCsrssRow = 3;
constexpr std::uint32_t kShellRow = 63;
// Records of a snapshot of a preset process: its made-up image and the
// caller's own modules after it.
constexpr std::uint32_t kPresetModules = 6;
// A 64-bit caller asking TH32CS_SNAPMODULE of a 32-bit process sees the
// 64-bit modules only: the image and ntdll.
constexpr std::uint32_t kNativeModulesOf32 = 2;
constexpr std::uint32_t kHeapListFlags = 2;

// FillProcesses fills the records by position, so the order of the fields matters.
struct TSnapProcess {
  std::uint32_t Threads, ProcessId, ParentId, BasePriority;
  char Name[260];
};
struct TSnapThread {
  std::uint32_t ThreadId, OwnerId, BasePriority;
};
// Name and Path have the character counts of szModule and szExePath, so a stored string,
// terminator included, fits its field in the guest record.
struct TSnapModule {
  std::uint32_t Usage, Size;
  std::uint64_t Base;
  char Name[256];
  char Path[260];
};
struct TSnapHeap {
  std::uint64_t Handle;
  std::uint32_t Flags;
};

// A fixed-room array with its own walk position. The position belongs to the snapshot, so the
// 8-bit and the wide walkers, and all handles to the same snapshot, advance it together.
template <typename T>
struct TSnapList {
  T* Items;
  std::uint32_t Count;
  std::uint32_t Capacity;
  std::uint32_t Position;
};

// Header has to stay the first member: the object manager's header pointer and the snapshot
// pointer are cast into each other. Nothing here clears the lists before they are filled, so the
// object must arrive zeroed from EmuCreateObject.
struct TToolhelpSnapshot {
  TEmuObjectHeader Header;
  std::uint32_t Flags;
  std::uint32_t ProcessId;
  TSnapList<TSnapProcess> Processes;
  TSnapList<TSnapThread> Threads;
  TSnapList<TSnapModule> Modules;
  TSnapList<TSnapHeap> Heaps;
};

// Copies at most size - 1 characters and always terminates, so a 256-byte field keeps 255 of a
// longer name. A null source gives an empty string; size must be at least 1.
void CopyName(char* to, std::size_t size, const char* from) {
  std::size_t n = 0;
  for (; from && from[n] && n + 1 < size; ++n) to[n] = from[n];
  to[n] = 0;
}

// Installed as the object's Destroy callback. It also runs for a snapshot whose building stopped
// half way: lists that were never reserved hold null, which free accepts.
void ApiDestroySnapshot(TEmuMachine*, TEmuObjectHeader* object) {
  auto* s = reinterpret_cast<TToolhelpSnapshot*>(object);
  std::free(s->Processes.Items);
  std::free(s->Threads.Items);
  std::free(s->Modules.Items);
  std::free(s->Heaps.Items);
  s->Processes = {};
  s->Threads = {};
  s->Modules = {};
  s->Heaps = {};
}

// Room for `capacity` records, charged to the machine's object budget with
// the snapshot; false when the budget or host memory cannot take them.
template <typename T>
bool Reserve(TToolhelpSnapshot* s, TSnapList<T>* list, std::uint32_t capacity) {
  // An empty list succeeds without memory; its Count stays 0, so NextRecord never touches the null
  // Items.
  if (capacity == 0) return true;
  const std::uint64_t bytes = std::uint64_t(capacity) * sizeof(T);
  // The product is formed in 64 bits so that it cannot wrap before the limit is tested, since the
  // charge takes only 32 bits. A refusal makes BuildSnapshot fail, and the whole snapshot is then
  // released.
  if (bytes > 0x7FFFFFFFu || !EmuChargeObject(&s->Header, std::uint32_t(bytes))) return false;
  // Zeroed memory is enough because the record types are plain data without constructors.
  list->Items = static_cast<T*>(std::calloc(capacity, sizeof(T)));
  if (!list->Items) return false;
  list->Capacity = capacity;
  return true;
}

// Appends a record unless the list is full (a list never grows past the
// room reserved for it).
template <typename T>
T* Append(TSnapList<T>* list) {
  // The array is never reallocated, so a returned pointer stays valid until the snapshot is
  // destroyed. Callers must handle null.
  if (list->Count >= list->Capacity) return nullptr;
  return &list->Items[list->Count++];
}

// The list is circular and machine->Processes is its head, not an entry; an empty list has the
// head pointing to itself and counts 0.
std::uint32_t CountProcesses(TEmuMachine* machine) {
  std::uint32_t n = 0;
  for (TEmuListEntry* l = machine->Processes.Next; l != &machine->Processes; l = l->Next) ++n;
  return n;
}
std::uint32_t CountThreads(TEmuMachine* machine) {
  std::uint32_t n = 0;
  for (TEmuListEntry* l = machine->Threads.Next; l != &machine->Threads; l = l->Next) ++n;
  return n;
}

// The process whose modules and heaps the snapshot lists: the caller's
// own, a machine process, or (preset mode, *presetRow set) a preset row
// described by way of the caller.
NTSTATUS ChooseTarget(TCpuContext* cpu, std::uint32_t flags, std::uint32_t requested,
                      TEmuProcess** target, std::uint32_t* presetRow) {
  // Starts from the caller as the answer and replaces it only when another machine process is
  // found. A preset row leaves *target at the caller, so callers must look at *presetRow as well;
  // 0 there means no preset row, which is unambiguous because only rows from 2 up are stored.
  TEmuMachine* machine = ApiCallerMachine(cpu);
  TEmuProcess* caller = ApiCallerProcess(cpu);
  *target = caller;
  *presetRow = 0;
  // Only an exact 0 means the caller itself. A request of 1 to 3 passes this test and becomes id 0
  // below.
  if (requested == 0) return 0;
  // Process ids are multiples of 4 and the low two bits are ignored: 1235 names process 1232.
  const std::uint32_t id = requested & ~3u;
  // EMU_PRESET_ROWS, one past the last row, stands for "not in the table".
  std::uint32_t row = EMU_PRESET_ROWS;
  for (std::uint32_t r = 0; r < EMU_PRESET_ROWS; ++r)
    if (EmuPresetProcessTable[r].ProcessId == id) {
      row = r;
      break;
    }
  // A preset answer needs a matching row, an id that ApiClientIdInUse confirms and no
  // PresetProcess on the machine. Failing any of these, the id is looked up among the machine's
  // own processes.
  if (row == EMU_PRESET_ROWS || !ApiClientIdInUse(machine, id) || machine->PresetProcess) {
    // With the low bits cleared, this catches id 0 only.
    if (id < 4) return STATUS_INVALID_PARAMETER;
    TEmuProcess* p = ApiProcessWithId(machine, id);
    if (!p || !p->Object) return STATUS_INVALID_CID;
    std::uint32_t access = EmuMapGenericAccess(p->Object, kQueryAndRead) | kQueryAndRead;
    // The check is made against the calling thread, and its failure status goes to the guest
    // unchanged.
    if (NTSTATUS st = EmuCheckDesiredAccess(ApiCallerThread(cpu), p->Object, &access); st != 0) return st;
    // Holding query and read access is not enough for this id: the debug privilege must be enabled
    // too. The preset branch below applies the same rule, so the two must change together.
    if (id == EmuPresetProcessTable[kCsrssRow].ProcessId &&
        !EmuHasPrivilege(cpu, kDebugPrivilege, EMU_PRIV_ENABLED))
      return STATUS_ACCESS_DENIED;
    *target = p;
  } else if (row >= 2) {
    if (row == kCsrssRow && !EmuHasPrivilege(cpu, kDebugPrivilege, EMU_PRIV_ENABLED))
      return STATUS_ACCESS_DENIED;
    *presetRow = row;
  } else {
    // The idle and the System process have no user-mode modules or heaps.
    return (flags & kSnapHeapList) ? STATUS_INVALID_HANDLE : STATUS_NO_MEMORY;
  }
  // A 32-bit caller cannot read a 64-bit process's lists.
  if ((*target)->Is64Bit && !ApiIs64(cpu)) return STATUS_INVALID_PARAMETER;
  return 0;
}

// Adds one loaded module. The index is its place in the process's module table, not in the
// snapshot, because it decides whether the module counts as pinned.
void AddModule(TSnapList<TSnapModule>* list, const TEmuModule& m, std::uint32_t index) {
  TSnapModule* r = Append(list);
  if (!r) return;
  // Pinned modules report the use count 0xFFFF in place of their real one. A system file at index
  // 5 with LoadCount 2 reports 2, while the same module at index 2, or without the system flag,
  // reports 65535.
  const bool pinned = index < 3 || !(m.Flags & EMU_MOD_SYSTEM_FILE);
  r->Usage = pinned ? 0xFFFF : m.LoadCount;
  r->Size = m.ImageSize;
  r->Base = m.Base;
  CopyName(r->Name, sizeof r->Name, m.BaseName);
  CopyName(r->Path, sizeof r->Path, m.FullPath);
}

// Here n is both the room reserved and the bound on the module index, so the snapshot can hold
// fewer than n records once unloaded modules are skipped. Returns false only when the room cannot
// be had.
bool FillModules(TCpuContext* cpu, TToolhelpSnapshot* s, TEmuProcess* target, std::uint32_t row) {
  TEmuProcess* caller = ApiCallerProcess(cpu);
  std::uint32_t n = target->Modules ? target->ModuleCount : 0;
  if (row) n = kPresetModules;
  else if (ApiIs64(cpu) && !target->Is64Bit && !(s->Flags & kSnapModule32) && n > kNativeModulesOf32)
    n = kNativeModulesOf32;
  if (!Reserve(s, &s->Modules, n)) return false;
  std::uint32_t first = 0;
  if (row) {
    // The preset process's own image, then the caller's modules.
    TSnapModule* r = Append(&s->Modules);
    if (!r) return true;
    const char* name = EmuPresetProcessTable[row].Name;
    r->Usage = 0xFFFF;
    r->Size = 0x3000;
    r->Base = 0x400000;
    CopyName(r->Name, sizeof r->Name, name);
    // After the loop, at is the length of the directory prefix, 11 or 20 characters, and the name
    // goes right behind it with the rest of the 260 bytes as its limit.
    std::size_t at = 0;
    for (const char* c = row == kShellRow ? "C:\\WINDOWS\\" : "C:\\WINDOWS\\system32\\"; *c; ++c)
      r->Path[at++] = *c;
    CopyName(r->Path + at, sizeof r->Path - at, name);
    target = caller;
    // Module 0 of the caller is left out, since the made-up image takes its place.
    first = 1;
  }
  // Counted again because n is a fixed 6 for a preset row, whatever the caller has. A caller with
  // 4 loaded modules then gives 4 records: the made-up image and its modules 1 to 3.
  const std::uint32_t count = target->Modules ? target->ModuleCount : 0;
  for (std::uint32_t i = first; i < n && i < count; ++i)
    if (target->Modules[i].LoadCount) AddModule(&s->Modules, target->Modules[i], i);
  return true;
}

// Empty heap slots are skipped, so the list may be shorter than its room. For a preset row the
// target is the caller, and these are the caller's heaps.
bool FillHeaps(TToolhelpSnapshot* s, TEmuProcess* target) {
  const std::uint32_t n = target->HeapCount < EMU_MAX_HEAPS ? target->HeapCount : EMU_MAX_HEAPS;
  if (!Reserve(s, &s->Heaps, n)) return false;
  for (std::uint32_t i = 0; i < n; ++i)
    if (target->Heaps[i])
      if (TSnapHeap* r = Append(&s->Heaps)) *r = {target->Heaps[i]->Handle, kHeapListFlags};
  return true;
}

bool FillProcesses(TEmuMachine* machine, TToolhelpSnapshot* s) {
  // The lister can report processes that are not in machine->Processes, hence the 65 records on
  // top of the count. If it reports more than fit, the list is cut short and the call still
  // succeeds.
  if (!Reserve(s, &s->Processes, CountProcesses(machine) + 65)) return false;
  ApiListProcesses(machine, [&](const TApiListedProcess& e) {
    TSnapProcess* r = Append(&s->Processes);
    if (!r) return false;
    *r = {e.ThreadCount, e.ProcessId, e.ParentProcessId, e.BasePriority, {}};
    CopyName(r->Name, sizeof r->Name, e.Name);
    return true;
  });
  return true;
}

bool FillThreads(TEmuMachine* machine, TToolhelpSnapshot* s) {
  if (!Reserve(s, &s->Threads, CountThreads(machine) + 65)) return false;
  ApiListProcesses(machine, [&](const TApiListedProcess& e) {
    // Carries a full list out of the inner thread walk, so that the outer process walk is told to
    // stop as well.
    bool room = true;
    ApiListThreads(machine, e, [&](const TApiListedThread& t) {
      TSnapThread* r = Append(&s->Threads);
      // The assignment is intended: it records the full list in room and returns false from the
      // inner callback.
      if (!r) return room = false;
      *r = {t.ThreadId, t.ProcessId, t.Priority};
      return true;
    });
    return room;
  });
  return true;
}

// Fills the requested lists in turn and returns at the first failure, leaving what was already
// built for the caller to release. Flags that name no list give a valid, empty snapshot whose
// walks end at once.
NTSTATUS BuildSnapshot(TCpuContext* cpu, TToolhelpSnapshot* s, std::uint32_t flags,
                       std::uint32_t requested) {
  TEmuMachine* machine = ApiCallerMachine(cpu);
  s->Flags = flags;
  s->ProcessId = ApiCallerProcess(cpu)->ProcessId;
  // Only the module and heap lists depend on the requested id. With the process or thread bits
  // alone it is not examined, so a bad id does not fail the call.
  if (flags & (kSnapHeapList | kSnapModule | kSnapModule32)) {
    TEmuProcess* target = nullptr;
    std::uint32_t row = 0;
    if (NTSTATUS st = ChooseTarget(cpu, flags, requested, &target, &row); st != 0) return st;
    // The walkers report this id as th32ProcessID in the module and heap-list records.
    s->ProcessId = target->ProcessId;
    if ((flags & (kSnapModule | kSnapModule32)) && !FillModules(cpu, s, target, row))
      return STATUS_INSUFFICIENT_RESOURCES;
    if ((flags & kSnapHeapList) && !FillHeaps(s, target)) return STATUS_INSUFFICIENT_RESOURCES;
  }
  // These two lists cover the whole machine, whatever process was requested.
  if ((flags & kSnapProcess) && !FillProcesses(machine, s)) return STATUS_INSUFFICIENT_RESOURCES;
  if ((flags & kSnapThread) && !FillThreads(machine, s)) return STATUS_INSUFFICIENT_RESOURCES;
  return 0;
}

// ---- walkers ---------------------------------------------------------------

// The snapshot of a handle, or the failure answered (RAX 0).
TToolhelpSnapshot* SnapshotOf(TCpuContext* cpu, std::uint64_t handle) {
  // The lookup demands the snapshot object type, which is what makes the cast at the end valid. On
  // null the failure is already answered, so walkers just return CPU_DONE.
  TEmuObjectHeader* object = nullptr;
  const NTSTATUS st = EmuLookupHandle(ApiCallerProcess(cpu), TEmuHandle(ApiHandleArgument(cpu, handle)),
                                      EMU_OBJ_TOOLHELP_SNAPSHOT, kWalkAccess, &object);
  if (st != 0) {
    ApiFailWin32(cpu, std::uint32_t(st));
    return nullptr;
  }
  return reinterpret_cast<TToolhelpSnapshot*>(object);
}

// The record a First (position 0) or Next walk hands out, or null at the
// end of the list (answered with ERROR_NO_MORE_FILES).
template <typename T>
const T* NextRecord(TCpuContext* cpu, TSnapList<T>* list, bool next) {
  // First restarts the list at any time. Next on a fresh snapshot starts at position 0 and so
  // returns the first record too.
  const std::uint32_t at = next ? list->Position : 0;
  if (at >= list->Count) {
    ApiFailWin32Error(cpu, API_ERROR_NO_MORE_FILES);
    return nullptr;
  }
  // The position moves before the record reaches guest memory, so the size checks in the walkers
  // come before this call: a wrong dwSize costs no record.
  list->Position = at + 1;
  return &list->Items[at];
}

// Writes `name` (8-bit, or widened to UTF-16) with its terminator.
TCpuStatus PutName(TCpuContext* cpu, std::uint64_t address, const char* name, bool narrow) {
  std::uint32_t n = 0;
  while (name[n]) ++n;
  // The length passed is n + 1, so the terminator is written with the name.
  return ApiWriteNarrowString(cpu, narrow ? EMU_STR_NARROW : EMU_STR_NARROW_TO_WIDE, address, name, n + 1);
}

// flags: bit 0 the 8-bit record, bit 1 Next.
TCpuStatus NextSnapshotProcess(TCpuContext* cpu, std::uint64_t* a, unsigned flags) {
  const bool narrow = flags & 1, next = flags & 2;
  const bool is64 = ApiIs64(cpu);
  TToolhelpSnapshot* s = SnapshotOf(cpu, a[0]);
  if (!s) return CPU_DONE;
  const std::uint64_t entry = ApiPointerArgument(cpu, a[1]);
  std::uint32_t size = 0;
  if (TCpuStatus st = ApiReadGuestU32(cpu, entry, &size)) return ApiGuestFault(cpu, st);
  // Fixed part plus 260 characters: 36 + 260 = 296 and 36 + 520 = 556 for a 32-bit caller, 44 +
  // 260 = 304 for a 64-bit one. The wide 64-bit record, 44 + 520 = 564, is padded to 568 for
  // 8-byte alignment.
  const std::uint32_t needed = is64 ? (narrow ? 304 : 568) : (narrow ? 296 : 556);
  if (size < needed) return ApiFailWin32(cpu, std::uint32_t(STATUS_INFO_LENGTH_MISMATCH));
  const TSnapProcess* p = NextRecord(cpu, &s->Processes, next);
  if (!p) return CPU_DONE;
  // PROCESSENTRY32: dwSize, cntUsage, th32ProcessID, th32DefaultHeapID,
  // th32ModuleID, cntThreads, th32ParentProcessID, pcPriClassBase, dwFlags.
  std::uint8_t r[44] = {};
  // th32DefaultHeapID is pointer-sized and aligned, so it lies at 16 for a 64-bit caller and at 12
  // otherwise. The fields behind it start at 24 or 16, which puts cntThreads at 28 or 20.
  const unsigned heapAt = is64 ? 16 : 12, fixed = is64 ? 44 : 36;
  const unsigned after = heapAt + (is64 ? 8 : 4);
  StoreLe(r, size, 4);
  StoreLe(r + 8, p->ProcessId, 4);
  StoreLe(r + after + 4, p->Threads, 4);
  StoreLe(r + after + 8, p->ParentId, 4);
  StoreLe(r + after + 12, p->BasePriority, 4);
  // Only the fixed part and the name with its terminator are written; guest bytes behind the
  // terminator keep their old content.
  if (TCpuStatus st = cpu->WriteData(cpu, entry, fixed, r)) return ApiGuestFault(cpu, st);
  if (TCpuStatus st = PutName(cpu, entry + fixed, p->Name, narrow)) return st;
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus NextSnapshotThread(TCpuContext* cpu, std::uint64_t* a, bool first) {
  TToolhelpSnapshot* s = SnapshotOf(cpu, a[0]);
  if (!s) return CPU_DONE;
  const std::uint64_t entry = ApiPointerArgument(cpu, a[1]);
  std::uint8_t r[28];
  if (TCpuStatus st = cpu->ReadData(cpu, entry, sizeof r, r)) return ApiGuestFault(cpu, st);
  // Unlike the process and module walkers, this one wants the exact size. Seven 4-byte fields make
  // 28 bytes for 32-bit and 64-bit callers alike.
  if (LoadLe32(r) != sizeof r) return ApiFailWin32(cpu, std::uint32_t(STATUS_INFO_LENGTH_MISMATCH));
  const TSnapThread* t = NextRecord(cpu, &s->Threads, !first);
  if (!t) return CPU_DONE;
  // THREADENTRY32: dwSize, cntUsage, th32ThreadID, th32OwnerProcessID,
  // tpBasePri, tpDeltaPri, dwFlags.
  std::memset(r, 0, sizeof r);
  StoreLe(r, sizeof r, 4);
  StoreLe(r + 8, t->ThreadId, 4);
  StoreLe(r + 12, t->OwnerId, 4);
  StoreLe(r + 16, t->BasePriority, 4);
  if (TCpuStatus st = cpu->WriteData(cpu, entry, sizeof r, r)) return ApiGuestFault(cpu, st);
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus NextSnapshotModule(TCpuContext* cpu, std::uint64_t* a, unsigned flags) {
  const bool narrow = flags & 1, next = flags & 2;
  const bool is64 = ApiIs64(cpu);
  TToolhelpSnapshot* s = SnapshotOf(cpu, a[0]);
  if (!s) return CPU_DONE;
  const std::uint64_t entry = ApiPointerArgument(cpu, a[1]);
  // Header of 32 or 48 bytes, then 256 and 260 characters: 32 + 516 = 548 and 32 + 1032 = 1064, or
  // 48 + 1032 = 1080. The narrow 64-bit sum, 48 + 516 = 564, is padded to 568.
  const std::uint32_t needed = is64 ? (narrow ? 568 : 1080) : (narrow ? 548 : 1064);
  std::uint8_t r[1080];
  if (TCpuStatus st = cpu->ReadData(cpu, entry, needed, r)) return ApiGuestFault(cpu, st);
  const std::uint32_t size = LoadLe32(r);
  if (size < needed) return ApiFailWin32(cpu, std::uint32_t(STATUS_INFO_LENGTH_MISMATCH));
  const TSnapModule* m = NextRecord(cpu, &s->Modules, next);
  if (!m) return CPU_DONE;
  // MODULEENTRY32: dwSize, th32ModuleID, th32ProcessID, GlblcntUsage,
  // ProccntUsage, modBaseAddr, modBaseSize, hModule, szModule, szExePath.
  std::memset(r, 0, needed);
  const unsigned p = is64 ? 8 : 4, unit = narrow ? 1 : 2;
  // modBaseAddr follows five 4-byte fields at 20; a 64-bit caller has it aligned up to 24.
  const unsigned baseAt = is64 ? 24 : 20;
  StoreLe(r, size, 4);
  StoreLe(r + 4, 1, 4);
  StoreLe(r + 8, s->ProcessId, 4);
  StoreLe(r + 12, m->Usage, 4);
  StoreLe(r + 16, m->Usage, 4);
  StoreLe(r + baseAt, m->Base, p);
  StoreLe(r + baseAt + p, m->Size, 4);
  StoreLe(r + baseAt + 2 * p, m->Base, p);
  const unsigned nameAt = baseAt + 3 * p, pathAt = nameAt + 256 * unit;
  // The cast to an unsigned byte keeps characters from 0x80 up from being sign-extended: 0xE9
  // widens to 0x00E9. The terminators come from the cleared buffer.
  for (unsigned i = 0; m->Name[i]; ++i) StoreLe(r + nameAt + unit * i, std::uint8_t(m->Name[i]), unit);
  for (unsigned i = 0; m->Path[i]; ++i) StoreLe(r + pathAt + unit * i, std::uint8_t(m->Path[i]), unit);
  if (TCpuStatus st = cpu->WriteData(cpu, entry, needed, r)) return ApiGuestFault(cpu, st);
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus NextSnapshotHeapList(TCpuContext* cpu, std::uint64_t* a, bool first) {
  const bool is64 = ApiIs64(cpu);
  TToolhelpSnapshot* s = SnapshotOf(cpu, a[0]);
  if (!s) return CPU_DONE;
  const std::uint64_t entry = ApiPointerArgument(cpu, a[1]);
  // Four fields, each taking pointer width with its padding: 16 bytes for a 32-bit caller, 32 for
  // a 64-bit one. dwSize itself is pointer-sized here, so it is read and compared at that width,
  // and it must match exactly.
  const unsigned p = is64 ? 8 : 4, size = 4 * p;
  std::uint8_t r[32];
  if (TCpuStatus st = cpu->ReadData(cpu, entry, size, r)) return ApiGuestFault(cpu, st);
  if (LoadLe(r, p) != size) return ApiFailWin32(cpu, std::uint32_t(STATUS_INFO_LENGTH_MISMATCH));
  const TSnapHeap* h = NextRecord(cpu, &s->Heaps, !first);
  if (!h) return CPU_DONE;
  // HEAPLIST32: dwSize, th32ProcessID, th32HeapID, dwFlags.
  std::memset(r, 0, sizeof r);
  StoreLe(r, size, p);
  StoreLe(r + p, s->ProcessId, 4);
  StoreLe(r + 2 * p, h->Handle, p);
  StoreLe(r + 3 * p, h->Flags, 4);
  if (TCpuStatus st = cpu->WriteData(cpu, entry, size, r)) return ApiGuestFault(cpu, st);
  return ApiAnswerValue(cpu, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
TCpuStatus Api_CreateToolhelp32Snapshot(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto flags = std::uint32_t(arguments[0]);
  const auto requested = std::uint32_t(arguments[1]);
  TEmuMachine* machine = ApiCallerMachine(cpu);
  // INVALID_HANDLE_VALUE in the caller's pointer width; this call fails with it and not with 0.
  const std::uint64_t invalid = ApiIs64(cpu) ? ~0ULL : 0xFFFFFFFFu;
  auto* s = reinterpret_cast<TToolhelpSnapshot*>(
      EmuCreateObject(machine, nullptr, EMU_OBJ_TOOLHELP_SNAPSHOT, sizeof(TToolhelpSnapshot)));
  // The status that stands when the object itself cannot be created.
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  TEmuHandle handle = 0;
  if (s) {
    // Set before the lists are built, so that releasing a half-built snapshot frees the lists it
    // already has.
    s->Header.Destroy = ApiDestroySnapshot;
    status = BuildSnapshot(cpu, s, flags, requested);
    if (status == 0)
      status = EmuCreateHandle(ApiCallerProcess(cpu), &s->Header, kSnapshotAccess,
                               (flags & kSnapInherit) ? std::uint32_t(EMU_HANDLE_INHERIT) : 0u, 0, &handle);
    // Covers a failed build and a failed handle creation alike: no handle refers to the snapshot,
    // so the reference from its creation is dropped here.
    if (status != 0) EmuDereferenceObject(machine, &s->Header);
  }
  if (status != 0) return ApiFailWin32OrOutOfMemory(cpu, status, invalid);
  return ApiAnswerValue(cpu, handle);
}

// The last argument combines bit 0 for the 8-bit record and bit 1 for Next: 1 and 3 are the narrow
// First and Next, 0 and 2 the wide ones. The module walkers below use the same coding.
TCpuStatus Api_Process32First(TCpuContext* cpu, std::uint64_t* a) { return NextSnapshotProcess(cpu, a, 1); }
TCpuStatus Api_Process32FirstW(TCpuContext* cpu, std::uint64_t* a) { return NextSnapshotProcess(cpu, a, 0); }
TCpuStatus Api_Process32Next(TCpuContext* cpu, std::uint64_t* a) { return NextSnapshotProcess(cpu, a, 3); }
TCpuStatus Api_Process32NextW(TCpuContext* cpu, std::uint64_t* a) { return NextSnapshotProcess(cpu, a, 2); }
// The thread and heap-list walkers take a plain flag instead, true for First, since their records
// hold no text.
TCpuStatus Api_Thread32First(TCpuContext* cpu, std::uint64_t* a) { return NextSnapshotThread(cpu, a, true); }
TCpuStatus Api_Thread32Next(TCpuContext* cpu, std::uint64_t* a) { return NextSnapshotThread(cpu, a, false); }
TCpuStatus Api_Module32First(TCpuContext* cpu, std::uint64_t* a) { return NextSnapshotModule(cpu, a, 1); }
TCpuStatus Api_Module32FirstW(TCpuContext* cpu, std::uint64_t* a) { return NextSnapshotModule(cpu, a, 0); }
TCpuStatus Api_Module32Next(TCpuContext* cpu, std::uint64_t* a) { return NextSnapshotModule(cpu, a, 3); }
TCpuStatus Api_Module32NextW(TCpuContext* cpu, std::uint64_t* a) { return NextSnapshotModule(cpu, a, 2); }
TCpuStatus Api_Heap32ListFirst(TCpuContext* cpu, std::uint64_t* a) { return NextSnapshotHeapList(cpu, a, true); }
TCpuStatus Api_Heap32ListNext(TCpuContext* cpu, std::uint64_t* a) { return NextSnapshotHeapList(cpu, a, false); }
