// Handlers of the synchronisation objects themselves: duplicating handles,
// the NT create, open and query forms of events, mutants and semaphores,
// and the kernel32 mutex, semaphore and open-event calls.
#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_handles.h"
#include "api/api_status.h"
#include "api/api_trace_codes.h"
#include "api/handlers/handlers_sync.h"
#include "machine/memory/guest_memory.h"
#include "machine/objects/handle_table.h"
#include "machine/machine.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "machine/objects/sync.h"
#include "platform/le_bytes.h"

namespace {

constexpr std::uint32_t kProcessDupHandle = 0x40;
constexpr std::uint32_t kQueryState = 0x1;
constexpr std::uint32_t kModifyState = 0x2;


// A handle argument as a table value (pseudo handles become 0xFFFFFFFF and
// 0xFFFFFFFE; anything wider is cut to 32 bits, as handle values are).
TEmuHandle HandleValue(const TCpuContext* cpu, std::uint64_t value) {
  return TEmuHandle(ApiHandleArgument(cpu, value));
}


// A process named by a handle of the caller for duplication: -1 the caller,
// else a process handle with PROCESS_DUP_HANDLE whose process still runs.
NTSTATUS DuplicationProcess(TCpuContext* cpu, std::uint64_t handle, TEmuProcess** out) {
  const NTSTATUS st = ApiResolveProcess(cpu, ApiHandleArgument(cpu, handle), kProcessDupHandle, out);
  if (st != 0) return st;
  if (ApiProcessEnding(*out)) return STATUS_PROCESS_IS_TERMINATING;
  return 0;
}

// The counted ObjectName of an NT create's or open's OBJECT_ATTRIBUTES
// (optional for creates), captured in UTF-16. Answers the status; the
// capture stays empty without a name (or when a create drops one longer
// than API_NAME_LIMIT characters, which fails an open).
NTSTATUS CaptureObjectName(TCpuContext* cpu, std::uint64_t attributes, bool open, TEmuStringCapture* capture) {
  *capture = {};
  attributes = ApiPointerArgument(cpu, attributes);
  if (!attributes) return open ? STATUS_ACCESS_VIOLATION : 0;
  const unsigned size = ApiIs64(cpu) ? 48 : 24;
  std::uint8_t record[48] = {};
  if (cpu->ReadData(cpu, attributes, size, record) != CPU_DONE) return STATUS_ACCESS_VIOLATION;
  const std::uint64_t objectName = ApiIs64(cpu) ? LoadLe(record + 16, 8) : LoadLe(record + 8, 4);
  if (!objectName) return 0;
  const NTSTATUS st = EmuCaptureGuestCountedString(cpu, objectName, capture);
  if (st != 0) {
    EmuFreeStringCapture(capture);
    *capture = {};
    return st;
  }
  if (capture->Length / 2u > API_NAME_LIMIT) {
    EmuFreeStringCapture(capture);
    *capture = {};
    return open ? STATUS_BUFFER_OVERFLOW : 0;
  }
  return 0;
}

// The common road of the NT creates and opens: probe the handle variable,
// read the name, run `make`, write the handle when the status is a success.
template <typename TMake>
TCpuStatus NtCreateOrOpen(TCpuContext* cpu, const std::uint64_t* arguments, bool open, TMake make) {
  const std::uint64_t handlePointer = ApiPointerArgument(cpu, arguments[0]);
  if (cpu->StackSize &&
      EmuProbeGuestRange(ApiCallerProcess(cpu), handlePointer, cpu->StackSize, 2) < 0)
    return ApiAnswerStatus(cpu, STATUS_ACCESS_VIOLATION);
  // Object names keep every UTF-16 unit.
  TEmuStringCapture capture{};
  const NTSTATUS st = CaptureObjectName(cpu, arguments[2], open, &capture);
  if (st != 0) return ApiAnswerStatus(cpu, st);
  const std::u16string_view name =
      capture.Buffer ? std::u16string_view(capture.Buffer, capture.Length / 2u) : std::u16string_view();
  TEmuHandle handle = 0;
  const NTSTATUS made = make(name, &handle);
  EmuFreeStringCapture(&capture);
  if (made >= 0 && ApiWritePointer(cpu, handlePointer, handle) != CPU_DONE) {
    // The probe passed, so this only happens when the page changed under
    // us; the handle must not stay behind unseen.
    EmuCloseHandle(ApiCallerProcess(cpu), handle);
    return ApiAnswerStatus(cpu, STATUS_ACCESS_VIOLATION);
  }
  return ApiAnswerStatus(cpu, made);
}

// The NT query forms: a handle of `type` with query access, class 0, a
// buffer of 8 bytes; `record` bytes of `data` are written.
TCpuStatus NtQuery(TCpuContext* cpu, const std::uint64_t* arguments, TEmuObjectType type,
                   TEmuObjectHeader** object) {
  *object = nullptr;
  NTSTATUS st = EmuLookupHandle(ApiCallerProcess(cpu), HandleValue(cpu, arguments[0]), type, kQueryState, object);
  if (st == 0 && std::uint32_t(arguments[1]) != 0) st = STATUS_INVALID_INFO_CLASS;
  if (st != 0) {
    *object = nullptr;
    return ApiAnswerStatus(cpu, st);
  }
  const std::uint64_t returned = ApiPointerArgument(cpu, arguments[4]);
  if (returned) {
    std::uint8_t b[4];
    StoreLe(b, 8, 4);
    const TCpuStatus s = cpu->WriteData(cpu, returned, 4, b);
    if (s != CPU_DONE) {
      *object = nullptr;
      cpu->LastStatus = s;
      return s;
    }
  }
  if (std::uint32_t(arguments[3]) != 8) {
    *object = nullptr;
    return ApiAnswerStatus(cpu, STATUS_INFO_LENGTH_MISMATCH);
  }
  return CPU_DONE;
}

TCpuStatus WriteQueryRecord(TCpuContext* cpu, const std::uint64_t* arguments,
                            const std::uint8_t* record, unsigned size) {
  const TCpuStatus s = cpu->WriteData(cpu, ApiPointerArgument(cpu, arguments[2]), size, record);
  if (s != CPU_DONE) {
    cpu->LastStatus = s;
    return s;
  }
  return ApiAnswerStatus(cpu, 0);
}

// A semaphore's counts as the creating calls accept them.
bool ValidSemaphoreCounts(std::int32_t initial, std::int32_t maximum) {
  return maximum > 0 && initial >= 0 && initial <= maximum;
}

// ---- kernel32 creates and opens.
TCpuStatus CreateMutex(TCpuContext* cpu, std::uint64_t nameAddress, bool initialOwner, bool wide) {
  TApiObjectName name;
  if (const TCpuStatus s = ApiReadWideObjectName(cpu, nameAddress, wide, &name); s != CPU_DONE) return s;
  ApiTraceNamedCall(cpu, API_TRACE_CREATE_MUTEX, name);
  TEmuThread* thread = ApiCallerThread(cpu);
  if (!thread) return ApiFailWin32(cpu, STATUS_INVALID_HANDLE);
  TEmuHandle handle = 0;
  const NTSTATUS st = EmuCreateMutant(thread, initialOwner, name.View(), &handle);
  ApiSetLastStatus(cpu, std::uint32_t(st));
  cpu->Gpr[CPU_RAX] = st < 0 ? 0 : handle;
  return CPU_DONE;
}

TCpuStatus CreateSemaphore(TCpuContext* cpu, std::uint64_t initial, std::uint64_t maximum,
                           std::uint64_t nameAddress, bool wide) {
  TApiObjectName name;
  if (const TCpuStatus s = ApiReadWideObjectName(cpu, nameAddress, wide, &name); s != CPU_DONE) return s;
  const auto count = std::int32_t(std::uint32_t(initial));
  const auto limit = std::int32_t(std::uint32_t(maximum));
  if (!ValidSemaphoreCounts(count, limit)) return ApiFailWin32(cpu, STATUS_INVALID_PARAMETER);
  TEmuHandle handle = 0;
  const NTSTATUS st = EmuCreateSemaphore(ApiCallerProcess(cpu), count, limit, name.View(), &handle);
  ApiSetLastStatus(cpu, std::uint32_t(st));
  cpu->Gpr[CPU_RAX] = st < 0 ? 0 : handle;
  return CPU_DONE;
}

enum class TOpenKind { Event, Mutex, Semaphore };

// OpenEvent, OpenMutex, OpenSemaphore (access, inherit, name).
TCpuStatus OpenObject(TCpuContext* cpu, const std::uint64_t* arguments, bool wide, TOpenKind kind) {
  TApiObjectName name;
  if (const TCpuStatus s = ApiReadWideObjectName(cpu, arguments[2], wide, &name); s != CPU_DONE) return s;
  if (kind == TOpenKind::Event) ApiTraceNamedCall(cpu, API_TRACE_OPEN_EVENT, name);
  if (kind == TOpenKind::Mutex) ApiTraceNamedCall(cpu, API_TRACE_OPEN_MUTEX, name);
  const std::uint32_t access = std::uint32_t(arguments[0]);
  TEmuHandle handle = 0;
  NTSTATUS st = STATUS_INVALID_HANDLE;
  if (kind == TOpenKind::Event) {
    st = EmuOpenEvent(ApiCallerProcess(cpu), access, name.View(), &handle);
  } else if (kind == TOpenKind::Semaphore) {
    st = EmuOpenSemaphore(ApiCallerProcess(cpu), access, name.View(), &handle);
  } else if (TEmuThread* thread = ApiCallerThread(cpu)) {
    st = EmuOpenMutant(thread, access, name.View(), &handle);
  }
  if (st < 0) return ApiFailWin32(cpu, st);
  cpu->Gpr[CPU_RAX] = handle;
  return CPU_DONE;
}

// The previous state or count of an NT state change, when asked for; it
// is known before the change, so it is written first and a bad pointer
// leaves the object alone.
TCpuStatus NtWritePrevious(TCpuContext* cpu, std::uint64_t pointer, std::uint32_t value) {
  pointer = ApiPointerArgument(cpu, pointer);
  if (!pointer) return CPU_DONE;
  std::uint8_t b[4];
  StoreLe(b, value, 4);
  return cpu->WriteData(cpu, pointer, 4, b);
}

enum class TEventChange { Set, Reset, Pulse };

TCpuStatus NtChangeEvent(TCpuContext* cpu, std::uint64_t handle, std::uint64_t previous,
                         TEventChange change) {
  TEmuObjectHeader* object = nullptr;
  const NTSTATUS st = EmuLookupHandle(ApiCallerProcess(cpu), HandleValue(cpu, handle), EMU_OBJ_EVENT,
                                      kModifyState, &object);
  if (st != 0) return ApiAnswerStatus(cpu, st);
  if (NtWritePrevious(cpu, previous, object->State ? 1 : 0) != CPU_DONE)
    return ApiAnswerStatus(cpu, STATUS_ACCESS_VIOLATION);
  auto* event = reinterpret_cast<TEmuEvent*>(object);
  // A pulse releases what waits now and leaves the event unsignalled.
  EmuSetEvent(event, change != TEventChange::Reset);
  if (change == TEventChange::Pulse) EmuSetEvent(event, false);
  return ApiAnswerStatus(cpu, 0);
}

// ReleaseSemaphore (handle, count, &previous): the units go to queued
// waiters in order, one each, and what is left to the count. Answers the
// status; a fault writing the previous count (nothing changed) in *fault.
NTSTATUS ReleaseSemaphoreUnits(TCpuContext* cpu, const std::uint64_t* arguments, TCpuStatus* fault) {
  *fault = CPU_DONE;
  TEmuObjectHeader* object = nullptr;
  NTSTATUS st = EmuLookupHandle(ApiCallerProcess(cpu), HandleValue(cpu, arguments[0]), EMU_OBJ_SEMAPHORE,
                                kModifyState, &object);
  if (st != 0) return st;
  auto* semaphore = reinterpret_cast<TEmuSemaphore*>(object);
  const auto count = std::int32_t(std::uint32_t(arguments[1]));
  if (count < 0) return STATUS_UNSUCCESSFUL;
  const std::uint32_t previous = std::uint32_t(semaphore->Count);
  // Both counts are at most 0x7FFFFFFF, so the sum cannot wrap.
  const std::uint64_t units = std::uint64_t(previous) + std::uint32_t(count);
  if (units > std::uint32_t(semaphore->Maximum)) return STATUS_SEMAPHORE_LIMIT_EXCEEDED;
  const TCpuStatus s = NtWritePrevious(cpu, arguments[2], previous);
  if (s != CPU_DONE) {
    cpu->LastStatus = s;
    *fault = s;
    return STATUS_ACCESS_VIOLATION;
  }
  std::uint64_t left = units;
  // Each pass takes the first waiter off the queue, so the loop ends. The
  // caller's handle keeps the semaphore alive while waits end.
  while (left && object->FirstWaiter) {
    --left;
    EmuEndWait(object->FirstWaiter, 0);
  }
  semaphore->Count = std::int32_t(left);
  object->State = left != 0 ? 1 : 0;
  return 0;
}

}  // namespace

// A kernel32 object name (A: 8-bit, W: narrowed to its low bytes), or null
// for no name. `*status` is the read's fault, if any.
const char* ApiReadName(TCpuContext* cpu, std::uint64_t address, std::uint8_t mode,
                        char (&name)[API_NAME_LIMIT + 2], TCpuStatus* status) {
  *status = CPU_DONE;
  address = ApiPointerArgument(cpu, address);
  if (!address) return nullptr;
  std::uint32_t count = 0;
  *status = EmuReadGuestString(cpu, mode, address, API_NAME_LIMIT, name, &count);
  if (*status != CPU_DONE) return nullptr;
  name[count < API_NAME_LIMIT ? count : API_NAME_LIMIT] = 0;
  return name;
}

// The name of an NT create or open: OBJECT_ATTRIBUTES (optional for
// creates) and its counted ObjectName, narrowed to 8 bits. Answers the
// status; *named is false when there is no name (or a create drops one that
// is too long).
NTSTATUS ApiReadObjectName(TCpuContext* cpu, std::uint64_t attributes, bool open,
                           char (&name)[API_NAME_LIMIT + 2], bool* named) {
  *named = false;
  name[0] = 0;
  TEmuStringCapture capture{};
  const NTSTATUS st = CaptureObjectName(cpu, attributes, open, &capture);
  if (st != 0 || !capture.Buffer) return st;
  const std::uint32_t characters = capture.Length / 2u;
  for (std::uint32_t i = 0; i < characters; ++i) name[i] = char(std::uint8_t(capture.Buffer[i]));
  name[characters] = 0;
  EmuFreeStringCapture(&capture);
  *named = true;
  return 0;
}

TCpuStatus ApiReadWideObjectName(TCpuContext* cpu, std::uint64_t address, bool wide, TApiObjectName* name) {
  name->Count = 0;
  name->Present = false;
  address = ApiPointerArgument(cpu, address);
  if (!address) return CPU_DONE;
  std::uint8_t bytes[2 * API_NAME_LIMIT];
  std::uint32_t count = 0;
  const std::uint32_t unit = wide ? 2 : 1;
  const TCpuStatus st = EmuReadGuestString(cpu, wide ? EMU_STR_WIDE : EMU_STR_NARROW, address,
                                           unit * API_NAME_LIMIT, bytes, &count);
  if (st != CPU_DONE) return st;
  count /= unit;
  if (count >= API_NAME_LIMIT) count = API_NAME_LIMIT - 1;
  for (std::uint32_t i = 0; i < count; ++i)
    name->Units[i] = wide ? char16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8)) : char16_t(bytes[i]);
  name->Count = count;
  name->Present = true;
  return CPU_DONE;
}

// ---- Duplication.
NTSTATUS ApiDuplicateHandle(TCpuContext* cpu, std::uint64_t sourceProcess,
                            std::uint64_t sourceHandle, std::uint64_t targetProcess,
                            std::uint32_t* handleOut, std::uint32_t access,
                            std::uint32_t attributes, std::uint32_t options) {
  *handleOut = 0;
  TEmuProcess* source = nullptr;
  NTSTATUS st = DuplicationProcess(cpu, sourceProcess, &source);
  if (st != 0) return st;
  const TEmuHandle handle = HandleValue(cpu, sourceHandle);
  if (ApiPointerArgument(cpu, targetProcess) == 0) {
    if (options & EMU_DUPLICATE_CLOSE_SOURCE) return EmuCloseHandle(source, handle);
    return STATUS_INVALID_PARAMETER;
  }
  TEmuProcess* target = nullptr;
  // A process that is ending has closed its table for good: a handle put
  // there would hold its object forever.
  st = DuplicationProcess(cpu, targetProcess, &target);
  if (st != 0) return st;
  TEmuHandle made = 0;
  st = EmuDuplicateHandle(source, handle, target, &made, access, attributes, options);
  if (st == 0) *handleOut = made;
  return st;
}

TCpuStatus Api_NtDuplicateObject(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint64_t targetProcess = ApiPointerArgument(cpu, arguments[2]);
  const std::uint64_t targetHandle = ApiPointerArgument(cpu, arguments[3]);
  if (targetProcess && targetHandle) {
    std::uint64_t ignored = 0;
    if (ApiReadPointer(cpu, targetHandle, &ignored) != CPU_DONE)
      return ApiAnswerStatus(cpu, STATUS_ACCESS_VIOLATION);
  }
  std::uint32_t handle = 0;
  const NTSTATUS st =
      ApiDuplicateHandle(cpu, arguments[0], arguments[1], arguments[2], &handle,
                         std::uint32_t(arguments[4]), std::uint32_t(arguments[5]),
                         std::uint32_t(arguments[6]));
  if (st == 0 && targetProcess && targetHandle &&
      ApiWritePointer(cpu, targetHandle, handle) != CPU_DONE) {
    // Readable but not writable: the caller never learns the handle, so
    // it is taken back rather than left open for ever.
    TEmuProcess* target = nullptr;
    if (DuplicationProcess(cpu, arguments[2], &target) == 0) EmuCloseHandle(target, handle);
    return ApiAnswerStatus(cpu, STATUS_ACCESS_VIOLATION);
  }
  cpu->Gpr[CPU_RAX] = std::uint32_t(st);
  if (st == STATUS_INSUFFICIENT_RESOURCES) return API_RESULT_OUT_OF_MEMORY;
  return CPU_DONE;
}

TCpuStatus Api_DuplicateHandle(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint64_t targetHandle = ApiPointerArgument(cpu, arguments[3]);
  // bInheritHandle is the handle's inherit attribute (2).
  const std::uint32_t attributes = std::uint32_t(arguments[5]) != 0 ? 2u : 0u;
  std::uint32_t handle = 0;
  const NTSTATUS st = ApiDuplicateHandle(cpu, arguments[0], arguments[1], arguments[2], &handle,
                                         std::uint32_t(arguments[4]), attributes,
                                         std::uint32_t(arguments[6]));
  if (st != 0) return ApiFailWin32(cpu, st);
  if (targetHandle && ApiPointerArgument(cpu, arguments[2])) {
    const TCpuStatus s = ApiWritePointer(cpu, targetHandle, handle);
    if (s != CPU_DONE) {
      TEmuProcess* target = nullptr;
      if (DuplicationProcess(cpu, arguments[2], &target) == 0) EmuCloseHandle(target, handle);
      cpu->LastStatus = s;
      return s;
    }
  }
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}

// ---- NT creates, opens and queries.
TCpuStatus Api_NtCreateEvent(TCpuContext* cpu, std::uint64_t* arguments) {
  const bool manualReset = std::uint32_t(arguments[3]) == 0;  // NotificationEvent
  const bool initial = std::uint32_t(arguments[4]) != 0;
  return NtCreateOrOpen(cpu, arguments, false, [&](std::u16string_view name, TEmuHandle* handle) {
    return EmuCreateEvent(ApiCallerProcess(cpu), initial, manualReset, name, nullptr, handle);
  });
}

TCpuStatus Api_NtOpenEvent(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint32_t access = std::uint32_t(arguments[1]);
  return NtCreateOrOpen(cpu, arguments, true, [&](std::u16string_view name, TEmuHandle* handle) {
    return EmuOpenEvent(ApiCallerProcess(cpu), access, name, handle);
  });
}

TCpuStatus Api_NtCreateMutant(TCpuContext* cpu, std::uint64_t* arguments) {
  const bool owner = std::uint32_t(arguments[3]) != 0;
  TEmuThread* thread = ApiCallerThread(cpu);
  if (!thread) return ApiAnswerStatus(cpu, STATUS_INVALID_HANDLE);
  return NtCreateOrOpen(cpu, arguments, false, [&](std::u16string_view name, TEmuHandle* handle) {
    return EmuCreateMutant(thread, owner, name, handle);
  });
}

TCpuStatus Api_NtOpenMutant(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint32_t access = std::uint32_t(arguments[1]);
  TEmuThread* thread = ApiCallerThread(cpu);
  if (!thread) return ApiAnswerStatus(cpu, STATUS_INVALID_HANDLE);
  return NtCreateOrOpen(cpu, arguments, true, [&](std::u16string_view name, TEmuHandle* handle) {
    return EmuOpenMutant(thread, access, name, handle);
  });
}

TCpuStatus Api_NtCreateSemaphore(TCpuContext* cpu, std::uint64_t* arguments) {
  const auto initial = std::int32_t(std::uint32_t(arguments[3]));
  const auto maximum = std::int32_t(std::uint32_t(arguments[4]));
  if (!ValidSemaphoreCounts(initial, maximum)) return ApiAnswerStatus(cpu, STATUS_INVALID_PARAMETER);
  return NtCreateOrOpen(cpu, arguments, false, [&](std::u16string_view name, TEmuHandle* handle) {
    return EmuCreateSemaphore(ApiCallerProcess(cpu), initial, maximum, name, handle);
  });
}

TCpuStatus Api_NtOpenSemaphore(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint32_t access = std::uint32_t(arguments[1]);
  return NtCreateOrOpen(cpu, arguments, true, [&](std::u16string_view name, TEmuHandle* handle) {
    return EmuOpenSemaphore(ApiCallerProcess(cpu), access, name, handle);
  });
}

TCpuStatus Api_NtQueryEvent(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuObjectHeader* object = nullptr;
  const TCpuStatus s = NtQuery(cpu, arguments, EMU_OBJ_EVENT, &object);
  if (!object) return s;
  const auto* event = reinterpret_cast<const TEmuEvent*>(object);
  std::uint8_t record[8];
  StoreLe(record, event->ManualReset ? 0 : 1, 4);
  StoreLe(record + 4, object->State ? 1 : 0, 4);
  return WriteQueryRecord(cpu, arguments, record, 8);
}

TCpuStatus Api_NtQueryMutant(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuObjectHeader* object = nullptr;
  const TCpuStatus s = NtQuery(cpu, arguments, EMU_OBJ_MUTANT, &object);
  if (!object) return s;
  const auto* mutant = reinterpret_cast<const TEmuMutant*>(object);
  std::uint8_t record[6];
  StoreLe(record, std::uint32_t(1u - mutant->RecursionCount), 4);
  record[4] = mutant->Owner && mutant->Owner == ApiCallerThread(cpu) ? 1 : 0;
  record[5] = mutant->Abandoned ? 1 : 0;
  return WriteQueryRecord(cpu, arguments, record, 6);
}

TCpuStatus Api_NtQuerySemaphore(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuObjectHeader* object = nullptr;
  const TCpuStatus s = NtQuery(cpu, arguments, EMU_OBJ_SEMAPHORE, &object);
  if (!object) return s;
  const auto* semaphore = reinterpret_cast<const TEmuSemaphore*>(object);
  std::uint8_t record[8];
  StoreLe(record, std::uint32_t(semaphore->Count), 4);
  StoreLe(record + 4, std::uint32_t(semaphore->Maximum), 4);
  return WriteQueryRecord(cpu, arguments, record, 8);
}

// ---- kernel32 mutexes, semaphores and OpenEvent.
TCpuStatus Api_OpenEventA(TCpuContext* cpu, std::uint64_t* arguments) {
  return OpenObject(cpu, arguments, false, TOpenKind::Event);
}
TCpuStatus Api_OpenEventW(TCpuContext* cpu, std::uint64_t* arguments) {
  return OpenObject(cpu, arguments, true, TOpenKind::Event);
}

TCpuStatus Api_CreateMutexA(TCpuContext* cpu, std::uint64_t* arguments) {
  return CreateMutex(cpu, arguments[2], std::uint32_t(arguments[1]) != 0, false);
}
TCpuStatus Api_CreateMutexW(TCpuContext* cpu, std::uint64_t* arguments) {
  return CreateMutex(cpu, arguments[2], std::uint32_t(arguments[1]) != 0, true);
}
// (attributes, name, flags, access): flag 1 asks for initial ownership.
TCpuStatus Api_CreateMutexExA(TCpuContext* cpu, std::uint64_t* arguments) {
  return CreateMutex(cpu, arguments[1], (std::uint32_t(arguments[2]) & 1) != 0, false);
}
TCpuStatus Api_CreateMutexExW(TCpuContext* cpu, std::uint64_t* arguments) {
  return CreateMutex(cpu, arguments[1], (std::uint32_t(arguments[2]) & 1) != 0, true);
}

TCpuStatus Api_OpenMutexA(TCpuContext* cpu, std::uint64_t* arguments) {
  return OpenObject(cpu, arguments, false, TOpenKind::Mutex);
}
TCpuStatus Api_OpenMutexW(TCpuContext* cpu, std::uint64_t* arguments) {
  return OpenObject(cpu, arguments, true, TOpenKind::Mutex);
}

TCpuStatus Api_ReleaseMutex(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuThread* thread = ApiCallerThread(cpu);
  const NTSTATUS st =
      thread ? EmuReleaseMutant(thread, HandleValue(cpu, arguments[0])) : STATUS_INVALID_HANDLE;
  if (st < 0) return ApiFailWin32(cpu, st);
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}

TCpuStatus Api_CreateSemaphoreA(TCpuContext* cpu, std::uint64_t* arguments) {
  return CreateSemaphore(cpu, arguments[1], arguments[2], arguments[3], false);
}
TCpuStatus Api_CreateSemaphoreW(TCpuContext* cpu, std::uint64_t* arguments) {
  return CreateSemaphore(cpu, arguments[1], arguments[2], arguments[3], true);
}
// (attributes, initial, maximum, name, flags, access).
TCpuStatus Api_CreateSemaphoreExA(TCpuContext* cpu, std::uint64_t* arguments) {
  return CreateSemaphore(cpu, arguments[1], arguments[2], arguments[3], false);
}
TCpuStatus Api_CreateSemaphoreExW(TCpuContext* cpu, std::uint64_t* arguments) {
  return CreateSemaphore(cpu, arguments[1], arguments[2], arguments[3], true);
}

TCpuStatus Api_OpenSemaphoreA(TCpuContext* cpu, std::uint64_t* arguments) {
  return OpenObject(cpu, arguments, false, TOpenKind::Semaphore);
}
TCpuStatus Api_OpenSemaphoreW(TCpuContext* cpu, std::uint64_t* arguments) {
  return OpenObject(cpu, arguments, true, TOpenKind::Semaphore);
}

TCpuStatus Api_ReleaseSemaphore(TCpuContext* cpu, std::uint64_t* arguments) {
  TCpuStatus fault = CPU_DONE;
  const NTSTATUS st = ReleaseSemaphoreUnits(cpu, arguments, &fault);
  if (fault != CPU_DONE) return fault;
  if (st != 0) return ApiFailWin32(cpu, st);
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}

// ---- NT state changes of events, mutants and semaphores.
TCpuStatus Api_NtSetEvent(TCpuContext* cpu, std::uint64_t* arguments) {
  return NtChangeEvent(cpu, arguments[0], arguments[1], TEventChange::Set);
}
TCpuStatus Api_NtResetEvent(TCpuContext* cpu, std::uint64_t* arguments) {
  return NtChangeEvent(cpu, arguments[0], arguments[1], TEventChange::Reset);
}
TCpuStatus Api_NtClearEvent(TCpuContext* cpu, std::uint64_t* arguments) {
  return NtChangeEvent(cpu, arguments[0], 0, TEventChange::Reset);
}
TCpuStatus Api_NtPulseEvent(TCpuContext* cpu, std::uint64_t* arguments) {
  return NtChangeEvent(cpu, arguments[0], arguments[1], TEventChange::Pulse);
}

TCpuStatus Api_NtReleaseMutant(TCpuContext* cpu, std::uint64_t* arguments) {
  TEmuThread* thread = ApiCallerThread(cpu);
  if (!thread) return ApiAnswerStatus(cpu, STATUS_INVALID_HANDLE);
  const TEmuHandle handle = HandleValue(cpu, arguments[0]);
  TEmuObjectHeader* object = nullptr;
  NTSTATUS st = EmuLookupHandle(ApiCallerProcess(cpu), handle, EMU_OBJ_MUTANT, 0, &object);
  if (st != 0) return ApiAnswerStatus(cpu, st);
  const auto* mutant = reinterpret_cast<const TEmuMutant*>(object);
  if (mutant->Owner != thread) return ApiAnswerStatus(cpu, STATUS_MUTANT_NOT_OWNED);
  // The count before the release, in the query's form (1 - recursion).
  const std::uint32_t previous = 1u - mutant->RecursionCount;
  if (NtWritePrevious(cpu, arguments[1], previous) != CPU_DONE)
    return ApiAnswerStatus(cpu, STATUS_ACCESS_VIOLATION);
  return ApiAnswerStatus(cpu, EmuReleaseMutant(thread, handle));
}

TCpuStatus Api_NtReleaseSemaphore(TCpuContext* cpu, std::uint64_t* arguments) {
  TCpuStatus fault = CPU_DONE;
  const NTSTATUS st = ReleaseSemaphoreUnits(cpu, arguments, &fault);
  return ApiAnswerStatus(cpu, fault != CPU_DONE ? STATUS_ACCESS_VIOLATION : st);
}
