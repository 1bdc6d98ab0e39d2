// The service control manager. A service handle is the guest address of a
// 28-byte block (the record's id, the access granted, a type tag) in the
// caller's default heap; every call that takes one reads the block and
// finds the record by its id. The service names the machine keeps are
// 8-bit text: the W forms narrow what they read and widen what they write.
#include "api/handlers/handlers_service.h"

#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_status.h"
#include "api/api_trace_codes.h"
#include "api/handlers/handlers_process.h"
#include "api/handlers/handlers_sync.h"
#include "platform/win_constants.h"
#include "machine/run/api_trace.h"
#include "machine/processes/exception.h"
#include "machine/memory/guest_memory.h"
#include "machine/objects/handle_table.h"
#include "machine/machine.h"
#include "machine/processes/process.h"
#include "machine/system/services.h"
#include "platform/le_bytes.h"

namespace {

constexpr std::uint32_t kScManagerCreateService = 0x2;
constexpr std::uint32_t kServiceChangeConfig = 0x2;
constexpr std::uint32_t kServiceQueryStatus = 0x4;
constexpr std::uint32_t kServiceStart = 0x10;
constexpr std::uint32_t kServiceStop = 0x20;
constexpr std::uint32_t kServicePauseContinue = 0x40;
constexpr std::uint32_t kServiceAcceptStop = 0x1;
constexpr std::uint32_t kServiceAcceptPauseContinue = 0x2;
constexpr std::uint32_t kServiceControlStop = 1;
constexpr std::uint32_t kServiceControlPause = 2;
constexpr std::uint32_t kServiceControlContinue = 3;
constexpr std::uint32_t kServiceWin32OwnProcess = 0x10;
constexpr std::uint32_t kServiceWin32ShareProcess = 0x20;
constexpr std::uint32_t kServiceDisabled = 4;
constexpr std::uint32_t kServiceNoChange = 0xFFFFFFFFu;
constexpr std::uint32_t kServiceTypeFilter = 0x13F;
constexpr std::uint32_t kServiceActive = 1;
constexpr std::uint32_t kServiceInactive = 2;
constexpr std::uint32_t kServiceStateAll = 3;
// Controls accepted by a created service and by a preset one made on open.
constexpr std::uint32_t kCreatedControls = 0x11F;
constexpr std::uint32_t kPresetControls = 7;
constexpr std::uint32_t kStatusSize = 28;         // SERVICE_STATUS
constexpr std::uint32_t kStatusProcessSize = 36;  // SERVICE_STATUS_PROCESS
constexpr std::uint64_t kStagedServiceStop = 1ULL << 62;
constexpr std::uint64_t kStagedBits = 3ULL << 62;
constexpr std::uint64_t kReportedThreshold = 0x1000000000000000ULL;

// A service handle block as the guest holds it.
struct TBlock {
  std::uint32_t Id = 0;
  std::uint32_t Access = 0;
};

TCpuStatus ReadBlock(TCpuContext* cpu, std::uint64_t handle, TBlock* block) {
  std::uint8_t raw[EMU_SERVICE_BLOCK_SIZE];
  const TCpuStatus f = cpu->ReadData(cpu, ApiPointerArgument(cpu, handle), sizeof raw, raw);
  if (f == CPU_DONE) *block = {LoadLe32(raw), LoadLe32(raw + 4)};
  return f;
}

// The service record (never the manager's) a handle names, with `access`
// granted. On failure the answer is left in *answer: a guest fault when the
// block cannot be read (ERROR_INVALID_HANDLE with `unreadableIsInvalid`),
// else FALSE with 1060 or 5.
TEmuService* ServiceOf(TCpuContext* cpu, std::uint64_t handle, std::uint32_t access,
                       TCpuStatus* answer, bool unreadableIsInvalid = false,
                       TBlock* blockOut = nullptr) {
  TBlock block;
  if (const TCpuStatus f = ReadBlock(cpu, handle, &block)) {
    *answer = unreadableIsInvalid ? ApiFailWin32Error(cpu, API_ERROR_INVALID_HANDLE) : ApiGuestFault(cpu, f);
    return nullptr;
  }
  if (blockOut) *blockOut = block;
  TEmuService* s = EmuFindServiceById(ApiCallerMachine(cpu), block.Id);
  if (!s || s->Id == EMU_SERVICE_MANAGER_ID) {
    *answer = ApiFailWin32Error(cpu, API_ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  if ((block.Access & access) != access) {
    *answer = ApiFailWin32Error(cpu, API_ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return s;
}

// The service the calling process was started for.
TEmuService* OwnService(TCpuContext* cpu) {
  const std::uint32_t id = ApiCallerProcess(cpu)->ServiceId;
  TEmuService* s = id ? EmuFindServiceById(ApiCallerMachine(cpu), id) : nullptr;
  return s && s->Id != EMU_SERVICE_MANAGER_ID ? s : nullptr;
}

// ---- Calls into the service's own code. The dispatcher runs the service's
// main routine, and a status change its control handler, on the calling
// thread; the routine returns into the handler's trap, so the call traps
// once more and answers as the guest expects (TRUE, with the registers of
// the routine's own answer gone). The record keeps each such call until it
// returns; a call at the same place and stack is the return. Calls kept
// above it never returned (their code left by other ways) and go too.
bool ReturnOfGuestCall(TCpuContext* cpu, TEmuService* s) {
  const TEmuThread* thread = ApiCallerThread(cpu);
  if (!thread) return false;
  for (std::uint32_t i = s->GuestCallCount; i-- > 0;) {
    const TEmuServiceGuestCall& c = s->GuestCalls[i];
    if (c.ThreadId == thread->ThreadId && c.Site == cpu->Rip - cpu->Length &&
        c.StackPointer == cpu->Gpr[CPU_RSP]) {
      s->GuestCallCount = i;
      return true;
    }
  }
  return false;
}

// Makes the calling thread call `target` with the arguments; false when it
// cannot (too deep, no thread, no room on the stack).
bool CallIntoService(TCpuContext* cpu, TEmuService* s, std::uint64_t target,
                     std::initializer_list<std::uint64_t> arguments) {
  const TEmuThread* thread = ApiCallerThread(cpu);
  if (!thread || s->GuestCallCount >= EMU_SERVICE_GUEST_CALL_DEPTH) return false;
  TEmuGuestCall call{};
  call.Target = target;
  std::uint32_t n = 0;
  for (std::uint64_t v : arguments) call.Arguments[n++] = v;
  const std::uint64_t next = cpu->Rip;
  const std::uint64_t site = next - cpu->Length;
  const std::uint64_t stack = cpu->Gpr[CPU_RSP];
  cpu->Rip = site;
  if (EmuPushGuestCall(cpu, &call, n, 0) != 0) {
    cpu->Rip = next;
    return false;
  }
  s->GuestCalls[s->GuestCallCount++] = {thread->ThreadId, site, stack};
  return true;
}

// ---- Texts.
// Reads a name (at most EMU_SERVICE_NAME_MAX characters) or an image path
// (at most EMU_SERVICE_PATH_MAX once normalised). *fits is false for a
// longer text.
TCpuStatus ReadText(TCpuContext* cpu, std::uint8_t mode, std::uint64_t address, char* buffer,
                    std::uint32_t size, std::uint32_t limit, bool* fits, std::uint32_t* length) {
  const TCpuStatus f = ApiReadNarrowString(cpu, mode, ApiPointerArgument(cpu, address), buffer, size, length);
  *fits = *length <= limit;
  return f;
}
bool PathFits(const char* path) {
  char normalised[EMU_SERVICE_PATH_MAX + 1];
  return EmuNormalizeServiceImagePath(path, normalised) <= EMU_SERVICE_PATH_MAX;
}
constexpr std::uint32_t kNameBuffer = EMU_SERVICE_NAME_MAX + 2;
constexpr std::uint32_t kPathBuffer = EMU_SERVICE_PATH_MAX + 2;

// SERVICE_STATUS of a record: type, state, controls accepted, four zeros.
void PutStatus(std::uint8_t* out, const TEmuService* s) {
  std::memset(out, 0, kStatusSize);
  StoreLe(out, s->Type, 4);
  StoreLe(out + 4, s->CurrentState, 4);
  StoreLe(out + 8, s->ControlsAccepted, 4);
}

bool Is64(TCpuContext* cpu) { return ApiCallerProcess(cpu)->Is64Bit != 0; }

// ---- Cores of the A and W forms.
TCpuStatus CreateService(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  TEmuMachine* machine = ApiCallerMachine(cpu);
  if (!ApiPointerArgument(cpu, a[1]) || !ApiPointerArgument(cpu, a[7]))
    return ApiFailWin32Error(cpu, API_ERROR_INVALID_ADDRESS);
  TBlock manager;
  if (ReadBlock(cpu, a[0], &manager) != CPU_DONE || manager.Id != EMU_SERVICE_MANAGER_ID ||
      !EmuFindServiceById(machine, EMU_SERVICE_MANAGER_ID))
    return ApiFailWin32(cpu, std::uint32_t(STATUS_INVALID_HANDLE));
  if (!(manager.Access & kScManagerCreateService)) return ApiFailWin32Error(cpu, API_ERROR_ACCESS_DENIED);
  char name[kNameBuffer], display[kNameBuffer], path[kPathBuffer];
  std::uint32_t length = 0;
  bool fits = false;
  if (TCpuStatus f = ReadText(cpu, mode, a[1], name, sizeof name, EMU_SERVICE_NAME_MAX, &fits, &length))
    return f;
  if (!fits || length == 0) return ApiFailWin32Error(cpu, API_ERROR_INVALID_NAME);
  if (EmuFindService(cpu, name) || EmuIsPresetServiceName(name))
    return ApiFailWin32Error(cpu, API_ERROR_SERVICE_EXISTS);
  if (ApiPointerArgument(cpu, a[2])) {
    if (TCpuStatus f = ReadText(cpu, mode, a[2], display, sizeof display, EMU_SERVICE_NAME_MAX, &fits, &length))
      return f;
    if (!fits) return ApiFailWin32Error(cpu, API_ERROR_INVALID_NAME);
  } else {
    std::memcpy(display, name, sizeof name);
  }
  if (TCpuStatus f = ReadText(cpu, mode, a[7], path, sizeof path, EMU_SERVICE_PATH_MAX, &fits, &length))
    return f;
  if (!fits || !PathFits(path)) return ApiFailWin32Error(cpu, API_ERROR_INVALID_PARAMETER);
  if (ApiTraceOn(cpu)) {
    EmuTraceApiValue(cpu, API_TRACE_CREATE_SERVICE);
    EmuTraceApiString(cpu, name);
    EmuTraceApiString(cpu, display);
    EmuTraceApiString(cpu, path);
  }
  // At the machine's service limit, or without room for the record or its
  // key, nothing is made.
  TEmuService* s = EmuCreateService(machine, name, display, path, kCreatedControls, std::uint32_t(a[4]),
                                    std::uint32_t(a[5]), EMU_SERVICE_STOPPED, std::uint32_t(a[6]), true);
  const std::uint64_t handle = s ? EmuCreateServiceHandle(cpu, s, std::uint32_t(a[3])) : 0;
  if (!handle) return ApiFailWin32(cpu, std::uint32_t(STATUS_INSUFFICIENT_RESOURCES));
  return ApiAnswer(cpu, handle);
}

TCpuStatus OpenService(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  if (!ApiPointerArgument(cpu, a[1])) return ApiFailWin32(cpu, std::uint32_t(STATUS_ACCESS_VIOLATION));
  char name[kNameBuffer];
  std::uint32_t length = 0;
  bool fits = false;
  if (TCpuStatus f = ReadText(cpu, mode, a[1], name, sizeof name, EMU_SERVICE_NAME_MAX, &fits, &length))
    return f;
  if (length == 0) return ApiFailWin32(cpu, std::uint32_t(STATUS_INVALID_PARAMETER));
  if (!fits) return ApiFailWin32Error(cpu, API_ERROR_INVALID_NAME);
  const bool preset = EmuIsPresetServiceName(name);
  TEmuService* s = EmuFindService(cpu, name);
  if (!s && preset) {
    s = EmuCreateService(ApiCallerMachine(cpu), name, name, name, kPresetControls,
                         kServiceWin32ShareProcess, 1, EMU_SERVICE_RUNNING, 0, true);
    if (!s) return ApiFailWin32(cpu, std::uint32_t(STATUS_INSUFFICIENT_RESOURCES));
  }
  if (!s) return ApiFailWin32Error(cpu, API_ERROR_SERVICE_DOES_NOT_EXIST);
  s->Flags[EMU_SERVICE_FLAG_PRESET] = preset ? 1 : 0;
  const std::uint64_t handle = EmuCreateServiceHandle(cpu, s, std::uint32_t(a[2]));
  if (!handle) return ApiFailWin32(cpu, std::uint32_t(STATUS_INSUFFICIENT_RESOURCES));
  return ApiAnswer(cpu, handle);
}

// QUERY_SERVICE_CONFIG: the fixed part, then the image path and the
// display name.
TCpuStatus QueryServiceConfig(TCpuContext* cpu, const std::uint64_t* a, unsigned charSize) {
  TCpuStatus answer = CPU_DONE;
  const TEmuService* s = ServiceOf(cpu, a[0], 0, &answer);
  if (!s) return answer;
  const bool is64 = Is64(cpu);
  const unsigned p = is64 ? 8 : 4;
  const std::uint32_t fixed = is64 ? 64 : 36;
  const std::uint32_t pathLength = std::uint32_t(std::strlen(s->ImagePath));
  const std::uint32_t displayLength = std::uint32_t(std::strlen(s->DisplayName));
  const std::uint32_t needed = fixed + charSize * (pathLength + 1 + displayLength + 1);
  if (std::uint32_t(a[2]) < needed) {
    if (TCpuStatus f = ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, a[3]), needed, 4)) return f;
    return ApiFailWin32Error(cpu, API_ERROR_INSUFFICIENT_BUFFER);
  }
  std::unique_ptr<std::uint8_t[]> record(new (std::nothrow) std::uint8_t[needed]());
  if (!record) return ApiFailWin32(cpu, std::uint32_t(STATUS_INSUFF_SERVER_RESOURCES));
  const std::uint64_t buffer = ApiPointerArgument(cpu, a[1]);
  std::uint8_t* r = record.get();
  const std::uint32_t pathAt = fixed, displayAt = fixed + charSize * (pathLength + 1);
  for (std::uint32_t i = 0; i < pathLength; ++i) r[pathAt + charSize * i] = std::uint8_t(s->ImagePath[i]);
  for (std::uint32_t i = 0; i < displayLength; ++i)
    r[displayAt + charSize * i] = std::uint8_t(s->DisplayName[i]);
  StoreLe(r, s->Type, 4);
  StoreLe(r + 4, s->StartType, 4);
  StoreLe(r + 8, s->ErrorControl, 4);
  StoreLe(r + 12 + (is64 ? 4 : 0), buffer + pathAt, p);
  StoreLe(r + fixed - p, buffer + displayAt, p);
  if (TCpuStatus f = EmuWriteGuestMemory(cpu, buffer, needed, r)) return ApiGuestFault(cpu, f);
  return ApiAnswer(cpu, 1);
}

// Every text is read and checked before anything changes; the record keeps
// its place, handler and flags, and its key gets its values replaced.
TCpuStatus ChangeServiceConfig(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  TCpuStatus answer = CPU_DONE;
  TEmuService* s = ServiceOf(cpu, a[0], kServiceChangeConfig, &answer);
  if (!s) return answer;
  char path[kPathBuffer] = "", display[kNameBuffer] = "";
  std::uint32_t length = 0;
  bool fits = true;
  if (ApiPointerArgument(cpu, a[4])) {
    if (TCpuStatus f = ReadText(cpu, mode, a[4], path, sizeof path, EMU_SERVICE_PATH_MAX, &fits, &length))
      return f;
    if (!fits || !PathFits(path)) return ApiFailWin32Error(cpu, API_ERROR_INVALID_PARAMETER);
  }
  if (ApiPointerArgument(cpu, a[10])) {
    if (TCpuStatus f = ReadText(cpu, mode, a[10], display, sizeof display, EMU_SERVICE_NAME_MAX, &fits, &length))
      return f;
    if (!fits) return ApiFailWin32Error(cpu, API_ERROR_INVALID_NAME);
  }
  if (path[0] || display[0]) {
    TEmuService* changed = EmuReplaceServiceStrings(s, display[0] ? display : s->DisplayName,
                                                    path[0] ? path : s->ImagePath);
    if (!changed) return ApiFailWin32(cpu, std::uint32_t(STATUS_INSUFFICIENT_RESOURCES));
    s = changed;
  }
  if (std::uint32_t(a[1]) != kServiceNoChange) s->Type = std::uint32_t(a[1]);
  if (std::uint32_t(a[2]) != kServiceNoChange) s->StartType = std::uint32_t(a[2]);
  if (std::uint32_t(a[3]) != kServiceNoChange) s->ErrorControl = std::uint32_t(a[3]);
  const NTSTATUS st = EmuWriteServiceKey(ApiCallerMachine(cpu), s);
  if (st < 0) return ApiFailWin32(cpu, std::uint32_t(st));
  return ApiAnswer(cpu, 1);
}

// The registered-handler calls: the record of the calling service process
// keeps the handler.
TCpuStatus RegisterHandler(TCpuContext* cpu, const std::uint64_t* a, bool extended) {
  TEmuService* s = OwnService(cpu);
  if (!s) return ApiFailWin32Error(cpu, API_ERROR_SERVICE_DOES_NOT_EXIST);
  s->ControlHandler = ApiPointerArgument(cpu, a[1]);
  s->HandlerContext = extended ? ApiPointerArgument(cpu, a[2]) : 0;
  s->Flags[EMU_SERVICE_FLAG_HANDLER_EX] = extended ? 1 : 0;
  return ApiAnswer(cpu, s->Id);
}

// A stop of a security product's service is staged as suspicious; when
// suspicious behaviour was staged already, it is reported.
void StageServiceStop(TCpuContext* cpu) {
  TEmuMachine* m = ApiCallerMachine(cpu);
  const bool already = (m->Behaviour2 & kStagedBits) != 0;
  m->Behaviour2 |= kStagedServiceStop;
  if (!already) return;
  m->Behaviour |= m->Behaviour2;
  if (m->Behaviour >= kReportedThreshold) EmuQueueSuspiciousEvent(cpu);
}

// Whether a record is listed for an enumeration's type and state filters.
bool Listed(const TEmuService* s, std::uint32_t types, std::uint32_t state) {
  if (!(s->Type & types)) return false;
  switch (state) {
    case kServiceActive: return s->CurrentState != EMU_SERVICE_STOPPED;
    case kServiceInactive: return s->CurrentState == EMU_SERVICE_STOPPED;
    case kServiceStateAll: return true;
    default: return false;
  }
}

// The enumeration core; `form`: the character size in its low four bits,
// EMU_ENUM_SERVICE_PROCESS_FORM for the Ex forms. The resume handle is the
// number of records (after the manager's) the walk skips; the walk takes
// the listed records in order while they fit and stops at the first that
// does not, where a call with the resume handle it answers goes on.
TCpuStatus EnumServicesStatus(TCpuContext* cpu, const std::uint64_t* a, std::uint32_t form) {
  const bool ex = (form & EMU_ENUM_SERVICE_PROCESS_FORM) != 0;
  if (ex && std::uint32_t(a[1]) != 0) return ApiFailWin32Error(cpu, API_ERROR_INVALID_LEVEL);
  const std::uint64_t* e = ex ? a + 1 : a;  // the arguments after the level
  const std::uint32_t types = std::uint32_t(e[1]), state = std::uint32_t(e[2]);
  if ((types & ~kServiceTypeFilter) || state > kServiceStateAll)
    return ApiFailWin32Error(cpu, API_ERROR_INVALID_PARAMETER);
  const std::uint64_t buffer = ApiPointerArgument(cpu, e[3]);
  const std::uint32_t bufferSize = std::uint32_t(e[4]);
  const std::uint64_t neededCell = ApiPointerArgument(cpu, e[5]);
  const std::uint64_t returnedCell = ApiPointerArgument(cpu, e[6]);
  const std::uint64_t resumeCell = ApiPointerArgument(cpu, e[7]);
  const unsigned charSize = (form & 0xF) == 2 ? 2 : 1;
  const std::uint32_t recordSize = (Is64(cpu) ? 48 : 36) + (ex ? 8 : 0);
  std::uint32_t skip = 0;
  if (resumeCell) {
    if (TCpuStatus f = ApiReadGuestU32(cpu, resumeCell, &skip)) return ApiGuestFault(cpu, f);
  }
  TEmuMachine* machine = ApiCallerMachine(cpu);
  auto need = [&](const TEmuService* s) {
    return recordSize + charSize * std::uint32_t(std::strlen(s->Name) + std::strlen(s->DisplayName) + 2);
  };
  auto isManager = [](const TEmuListEntry* l) {
    return EmuServiceFromLinks(const_cast<TEmuListEntry*>(l))->Id == EMU_SERVICE_MANAGER_ID;
  };
  // The first record after the manager and the skipped ones.
  TEmuListEntry* l = machine->Services.Next;
  if (l != &machine->Services && isManager(l)) l = l->Next;
  std::uint32_t position = 0;
  for (; l != &machine->Services && position < skip; l = l->Next) ++position;
  TEmuListEntry* first = l;
  std::uint32_t taken = 0, used = 0, missing = 0, resume = 0;
  bool stopped = false;
  for (; l != &machine->Services; l = l->Next, ++position) {
    const TEmuService* s = EmuServiceFromLinks(l);
    if (!Listed(s, types, state)) continue;
    if (!stopped && need(s) <= bufferSize - used) {
      used += need(s);
      ++taken;
      continue;
    }
    if (!stopped) resume = position;
    stopped = true;
    missing += need(s);
  }
  if (taken) {
    std::unique_ptr<std::uint8_t[]> image(new (std::nothrow) std::uint8_t[used]());
    if (!image) return API_RESULT_OUT_OF_MEMORY;
    std::uint32_t record = 0, strings = taken * recordSize;
    for (l = first; record < taken; l = l->Next) {
      const TEmuService* s = EmuServiceFromLinks(l);
      if (!Listed(s, types, state)) continue;
      strings += EmuWriteEnumServiceStatus(cpu, s, image.get() + record * recordSize, image.get() + strings,
                                           buffer + strings, form);
      ++record;
    }
    if (TCpuStatus f = EmuWriteGuestMemory(cpu, buffer, used, image.get())) return ApiGuestFault(cpu, f);
  }
  if (TCpuStatus f = ApiWriteGuestValue(cpu, returnedCell, taken, 4)) return f;
  if (TCpuStatus f = ApiWriteGuestValue(cpu, neededCell, missing, 4)) return f;
  if (resumeCell) {
    if (TCpuStatus f = ApiWriteGuestValue(cpu, resumeCell, stopped ? resume : 0, 4)) return f;
  }
  if (stopped) return ApiFailWin32Error(cpu, API_ERROR_MORE_DATA);
  return ApiAnswer(cpu, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
TCpuStatus Api_OpenSCManagerA(TCpuContext* cpu, std::uint64_t* a) {
  TEmuService* manager = EmuFindServiceById(ApiCallerMachine(cpu), EMU_SERVICE_MANAGER_ID);
  if (!manager) return ApiFailWin32Error(cpu, API_ERROR_SERVICE_DOES_NOT_EXIST);
  const std::uint64_t handle = EmuCreateServiceHandle(cpu, manager, std::uint32_t(a[2]));
  if (!handle) return ApiFailWin32(cpu, std::uint32_t(STATUS_INSUFFICIENT_RESOURCES));
  return ApiAnswer(cpu, handle);
}

TCpuStatus Api_CreateServiceA(TCpuContext* cpu, std::uint64_t* a) {
  return CreateService(cpu, a, EMU_STR_NARROW);
}
TCpuStatus Api_CreateServiceW(TCpuContext* cpu, std::uint64_t* a) {
  return CreateService(cpu, a, EMU_STR_WIDE_TO_NARROW);
}
TCpuStatus Api_OpenServiceA(TCpuContext* cpu, std::uint64_t* a) { return OpenService(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_OpenServiceW(TCpuContext* cpu, std::uint64_t* a) {
  return OpenService(cpu, a, EMU_STR_WIDE_TO_NARROW);
}
TCpuStatus Api_QueryServiceConfigA(TCpuContext* cpu, std::uint64_t* a) { return QueryServiceConfig(cpu, a, 1); }
TCpuStatus Api_QueryServiceConfigW(TCpuContext* cpu, std::uint64_t* a) { return QueryServiceConfig(cpu, a, 2); }
TCpuStatus Api_ChangeServiceConfigA(TCpuContext* cpu, std::uint64_t* a) {
  return ChangeServiceConfig(cpu, a, EMU_STR_NARROW);
}
TCpuStatus Api_ChangeServiceConfigW(TCpuContext* cpu, std::uint64_t* a) {
  return ChangeServiceConfig(cpu, a, EMU_STR_WIDE_TO_NARROW);
}

// The description and failure actions are taken and kept nowhere.
TCpuStatus Api_ChangeServiceConfig2A(TCpuContext* cpu, std::uint64_t* a) {
  TCpuStatus answer = CPU_DONE;
  if (!ServiceOf(cpu, a[0], kServiceChangeConfig, &answer)) return answer;
  const std::uint32_t level = std::uint32_t(a[1]);
  if (level != 1 && level != 2) return ApiFailWin32Error(cpu, API_ERROR_INVALID_LEVEL);
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_StartServiceA(TCpuContext* cpu, std::uint64_t* a) {
  TCpuStatus answer = CPU_DONE;
  TEmuService* s = ServiceOf(cpu, a[0], kServiceStart, &answer);
  if (!s) return answer;
  if (s->StartType == kServiceDisabled) return ApiFailWin32Error(cpu, API_ERROR_SERVICE_DISABLED);
  if (s->CurrentState == EMU_SERVICE_RUNNING || s->CurrentState == EMU_SERVICE_START_PENDING)
    return ApiFailWin32Error(cpu, API_ERROR_SERVICE_ALREADY_RUNNING);
  const std::uint32_t id = s->Id;
  if (s->Type & kServiceWin32OwnProcess) {
    TEmuHandle handles[2] = {};
    TApiSpawnRequest q{};
    q.CommandLine = s->ImagePath;
    q.HostHandles = handles;
    q.TraceCode = API_TRACE_START_SERVICE;
    const TCpuStatus st = ApiSpawnProcess(cpu, q);
    if (st != CPU_DONE) return st;
    if (cpu->Gpr[CPU_RAX] == 0) return CPU_DONE;  // the spawn's last error stands
    TEmuProcess* caller = ApiCallerProcess(cpu);
    TEmuProcess* child = nullptr;
    if (handles[0] && ApiResolveProcess(cpu, handles[0], 0, &child) == 0 && child) child->ServiceId = id;
    for (TEmuHandle h : handles)
      if (h) EmuCloseHandle(caller, h);
    // The new process runs its dispatcher afresh.
    s->Flags[EMU_SERVICE_FLAG_DISPATCHER] = 0;
  }
  s->CurrentState = EMU_SERVICE_RUNNING;
  return ApiAnswer(cpu, 1);
}

// Runs the first ServiceMain of the table on the calling thread with no
// arguments; its return traps here again and answers TRUE.
TCpuStatus Api_StartServiceCtrlDispatcherA(TCpuContext* cpu, std::uint64_t* a) {
  if (ApiCallerProcess(cpu)->ServiceId == 0) return ApiFailWin32Error(cpu, API_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  TEmuService* s = OwnService(cpu);
  if (!s) return ApiFailWin32Error(cpu, API_ERROR_SERVICE_DOES_NOT_EXIST);
  if (ReturnOfGuestCall(cpu, s) || s->Flags[EMU_SERVICE_FLAG_DISPATCHER]) return ApiAnswer(cpu, 1);
  std::uint64_t serviceMain = 0;
  const std::uint64_t table = ApiPointerArgument(cpu, a[0]);
  if (TCpuStatus f = ApiReadPointer(cpu, table + cpu->StackSize, &serviceMain)) return ApiGuestFault(cpu, f);
  s->Flags[EMU_SERVICE_FLAG_DISPATCHER] = 1;
  cpu->Gpr[CPU_RAX] = 1;
  CallIntoService(cpu, s, serviceMain, {0, 0});
  return CPU_DONE;
}

TCpuStatus Api_RegisterServiceCtrlHandlerA(TCpuContext* cpu, std::uint64_t* a) {
  return RegisterHandler(cpu, a, false);
}

TCpuStatus Api_RegisterServiceCtrlHandlerExA(TCpuContext* cpu, std::uint64_t* a) {
  return RegisterHandler(cpu, a, true);
}

// A new state is taken and the registered handler called with the state's
// number as its control; its return traps here again and answers TRUE.
TCpuStatus Api_SetServiceStatus(TCpuContext* cpu, std::uint64_t* a) {
  TEmuService* s = OwnService(cpu);
  if (!s) return ApiFailWin32Error(cpu, API_ERROR_SERVICE_DOES_NOT_EXIST);
  if (ReturnOfGuestCall(cpu, s)) return ApiAnswer(cpu, 1);
  if (ApiPointerArgument(cpu, a[0]) != s->Id) return ApiFailWin32Error(cpu, API_ERROR_INVALID_HANDLE);
  if (!s->ControlHandler) return ApiFailWin32Error(cpu, API_ERROR_INVALID_DATA);
  std::uint8_t status[kStatusSize];
  if (TCpuStatus f = cpu->ReadData(cpu, ApiPointerArgument(cpu, a[1]), sizeof status, status))
    return ApiGuestFault(cpu, f);
  const std::uint32_t state = LoadLe32(status + 4);
  if (state < EMU_SERVICE_STOPPED || state > EMU_SERVICE_PAUSED) return ApiFailWin32Error(cpu, API_ERROR_INVALID_DATA);
  s->ControlsAccepted = LoadLe32(status + 8);
  cpu->Gpr[CPU_RAX] = 1;
  if (state != s->CurrentState) {
    s->CurrentState = state;
    if (s->Flags[EMU_SERVICE_FLAG_HANDLER_EX])
      CallIntoService(cpu, s, s->ControlHandler, {state, 0, 0, s->HandlerContext});
    else
      CallIntoService(cpu, s, s->ControlHandler, {state});
  }
  return CPU_DONE;
}

TCpuStatus Api_ControlService(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t statusOut = ApiPointerArgument(cpu, a[2]);
  if (!statusOut) return ApiFailWin32Error(cpu, API_ERROR_INVALID_ADDRESS);
  TCpuStatus answer = CPU_DONE;
  TBlock block;
  TEmuService* s = ServiceOf(cpu, a[0], 0, &answer, true, &block);
  if (!s) return answer;
  if (s->StartType == kServiceDisabled) return ApiFailWin32Error(cpu, API_ERROR_SERVICE_DISABLED);
  const std::uint32_t control = std::uint32_t(a[1]);
  std::uint32_t access = 0, accepted = 0, from = 0, to = 0;
  switch (control) {
    case kServiceControlStop:
      if (s->Flags[EMU_SERVICE_FLAG_PRESET]) StageServiceStop(cpu);
      access = kServiceStop, accepted = kServiceAcceptStop, from = EMU_SERVICE_RUNNING, to = EMU_SERVICE_STOPPED;
      break;
    case kServiceControlPause:
      access = kServicePauseContinue, accepted = kServiceAcceptPauseContinue;
      from = EMU_SERVICE_RUNNING, to = EMU_SERVICE_PAUSED;
      break;
    case kServiceControlContinue:
      access = kServicePauseContinue, accepted = kServiceAcceptPauseContinue;
      from = EMU_SERVICE_PAUSED, to = EMU_SERVICE_RUNNING;
      break;
    default:
      return ApiFailWin32Error(cpu, API_ERROR_INVALID_SERVICE_CONTROL);
  }
  if (!(block.Access & access)) return ApiFailWin32Error(cpu, API_ERROR_ACCESS_DENIED);
  if (!(s->ControlsAccepted & accepted)) return ApiFailWin32Error(cpu, API_ERROR_INVALID_SERVICE_CONTROL);
  if (s->CurrentState != from) return ApiFailWin32Error(cpu, API_ERROR_SERVICE_NOT_ACTIVE);
  s->CurrentState = to;
  std::uint8_t status[kStatusSize];
  PutStatus(status, s);
  if (TCpuStatus f = EmuWriteGuestMemory(cpu, statusOut, sizeof status, status)) return ApiGuestFault(cpu, f);
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_QueryServiceStatus(TCpuContext* cpu, std::uint64_t* a) {
  TCpuStatus answer = CPU_DONE;
  const TEmuService* s = ServiceOf(cpu, a[0], kServiceQueryStatus, &answer, true);
  if (!s) return answer;
  const std::uint64_t out = ApiPointerArgument(cpu, a[1]);
  if (!out) return ApiFailWin32Error(cpu, API_ERROR_INVALID_ADDRESS);
  std::uint8_t status[kStatusSize];
  PutStatus(status, s);
  if (TCpuStatus f = EmuWriteGuestMemory(cpu, out, sizeof status, status)) return ApiGuestFault(cpu, f);
  return ApiAnswer(cpu, 1);
}

// SERVICE_STATUS_PROCESS: the status, then process id and flags, both 0.
TCpuStatus Api_QueryServiceStatusEx(TCpuContext* cpu, std::uint64_t* a) {
  if (std::uint32_t(a[1]) != 0) return ApiFailWin32Error(cpu, API_ERROR_INVALID_LEVEL);
  TCpuStatus answer = CPU_DONE;
  const TEmuService* s = ServiceOf(cpu, a[0], kServiceQueryStatus, &answer, true);
  if (!s) return answer;
  if (std::uint32_t(a[3]) < kStatusProcessSize) {
    if (TCpuStatus f = ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, a[4]), kStatusProcessSize, 4)) return f;
    return ApiFailWin32Error(cpu, API_ERROR_INSUFFICIENT_BUFFER);
  }
  std::uint8_t status[kStatusProcessSize] = {};
  PutStatus(status, s);
  if (TCpuStatus f = EmuWriteGuestMemory(cpu, ApiPointerArgument(cpu, a[2]), sizeof status, status))
    return ApiGuestFault(cpu, f);
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_DeleteService(TCpuContext* cpu, std::uint64_t* a) {
  if (!ApiPointerArgument(cpu, a[0])) return ApiFailWin32Error(cpu, API_ERROR_INVALID_HANDLE);
  TCpuStatus answer = CPU_DONE;
  TEmuService* s = ServiceOf(cpu, a[0], 0, &answer);
  if (!s) return answer;
  if (s->CurrentState == EMU_SERVICE_STOPPED)
    s->Deleted = 1;
  else
    s->CurrentState = EMU_SERVICE_STOP_PENDING;
  EmuDeleteServiceKey(ApiCallerMachine(cpu), s);
  return ApiAnswer(cpu, 1);
}

TCpuStatus Api_EnumServicesStatusA(TCpuContext* cpu, std::uint64_t* a) { return EnumServicesStatus(cpu, a, 1); }
TCpuStatus Api_EnumServicesStatusW(TCpuContext* cpu, std::uint64_t* a) { return EnumServicesStatus(cpu, a, 2); }
TCpuStatus Api_EnumServicesStatusExA(TCpuContext* cpu, std::uint64_t* a) {
  return EnumServicesStatus(cpu, a, EMU_ENUM_SERVICE_PROCESS_FORM | 1);
}
TCpuStatus Api_EnumServicesStatusExW(TCpuContext* cpu, std::uint64_t* a) {
  return EnumServicesStatus(cpu, a, EMU_ENUM_SERVICE_PROCESS_FORM | 2);
}

TCpuStatus Api_CloseServiceHandle(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t handle = ApiPointerArgument(cpu, a[0]);
  if (!handle) return ApiFailWin32Error(cpu, API_ERROR_INVALID_HANDLE);
  const NTSTATUS st = EmuCloseServiceHandle(cpu, handle);
  if (st == STATUS_ACCESS_VIOLATION) return ApiGuestFault(cpu, CPU_FAULT_PF);
  if (st < 0) return ApiFailWin32(cpu, std::uint32_t(st));
  return ApiAnswer(cpu, 1);
}
