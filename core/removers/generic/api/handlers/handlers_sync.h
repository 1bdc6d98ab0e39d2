// Handlers of handles, synchronisation objects and waits: closing and
// duplicating handles, events, mutants and semaphores, waits on one or
// several objects, delays and critical sections. A guest thread that
// must wait never blocks the host: it is put into the waiting state and the
// handler answers EMU_STEP_SWITCH; the machine ends the wait later.
#pragma once

#include <cstdint>
#include <string_view>

#include "cpu/cpu_context.h"
#include "platform/win_constants.h"

struct TEmuThread;

// The wait result that says the thread now waits.
inline constexpr std::uint32_t API_WAIT_PENDING = 259;

// The longest object or file name a handler reads (characters).
inline constexpr std::uint32_t API_NAME_LIMIT = 260;

// A kernel32 object name (A: 8-bit, W: narrowed to its low bytes), or null
// for no name. `*status` is the read's fault, if any.
const char* ApiReadName(TCpuContext* cpu, std::uint64_t address, std::uint8_t mode,
                        char (&name)[API_NAME_LIMIT + 2], TCpuStatus* status);
// The name of an NT create or open: OBJECT_ATTRIBUTES (optional for
// creates) and its counted ObjectName, narrowed to 8 bits. Answers the
// status; *named is false when there is no name (or a create drops one that
// is too long).
NTSTATUS ApiReadObjectName(TCpuContext* cpu, std::uint64_t attributes, bool open,
                           char (&name)[API_NAME_LIMIT + 2], bool* named);

// The object name of a kernel32 create or open of an event, mutex or
// semaphore, as the guest wrote it: the A forms' 8-bit text widened one
// unit per byte, the W forms' UTF-16 text as it is (object names keep every
// unit); at most API_NAME_LIMIT - 1 characters (longer names are cut).
// Present is false for a null name pointer.
struct TApiObjectName {
  char16_t Units[API_NAME_LIMIT];
  std::uint32_t Count;
  bool Present;
  std::u16string_view View() const { return {Units, Count}; }
};
// Reads the name at `address` (a guest pointer argument); answers the
// read's fault, if any.
TCpuStatus ApiReadWideObjectName(TCpuContext* cpu, std::uint64_t address, bool wide, TApiObjectName* name);

// Whether the machine keeps the API trace (handlers append only then).
bool ApiTraceOn(TCpuContext* cpu);
// While the API trace is on: appends `value` to the calling process's trace.
void ApiTraceValue(TCpuContext* cpu, std::uint16_t value);
// While the API trace is on: appends `code` and the hash of `name` (0 for
// none) to the calling process's trace.
void ApiTraceNamedCall(TCpuContext* cpu, std::uint16_t code, const char* name);
// The same for an object name, hashed in its 8-bit form (the low byte of
// each unit, up to the first that is 0).
void ApiTraceNamedCall(TCpuContext* cpu, std::uint16_t code, const TApiObjectName& name);

// Duplicates a handle between the processes named by two process handles
// of the caller (-1 the caller itself; 0 as target: only close the source
// with DUPLICATE_CLOSE_SOURCE). Answers the status; the new handle in
// *handleOut.
NTSTATUS ApiDuplicateHandle(TCpuContext* cpu, std::uint64_t sourceProcess,
                            std::uint64_t sourceHandle, std::uint64_t targetProcess,
                            std::uint32_t* handleOut, std::uint32_t access,
                            std::uint32_t attributes, std::uint32_t options);

// Waits the calling thread on one handle value (a guest value, already
// widened) for `timeout` 100-ns units (all ones: infinite). Answers 0 (or
// 0x80 for an abandoned mutant), STATUS_TIMEOUT, API_WAIT_PENDING, or a
// failure status.
std::uint32_t ApiWaitForSingleObject(TCpuContext* cpu, std::uint64_t handle, bool alertable,
                                     std::uint64_t timeout);

// Waits the calling thread on `count` handle values (guest values, already
// widened) for `timeout` 100-ns units (all ones: infinite). Answers the
// index of the satisfied object (0 for wait-all), STATUS_TIMEOUT,
// API_WAIT_PENDING, or a failure status.
std::uint32_t ApiWaitForMultipleObjects(TCpuContext* cpu, std::uint32_t count,
                                        const std::uint64_t* handles, bool waitAll,
                                        bool alertable, std::uint64_t timeout);

TCpuStatus Api_NtClose(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtDuplicateObject(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_DuplicateHandle(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtCreateEvent(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtOpenEvent(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtQueryEvent(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtCreateMutant(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtOpenMutant(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtQueryMutant(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtCreateSemaphore(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtOpenSemaphore(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtQuerySemaphore(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_OpenEventA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_OpenEventW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateMutexA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateMutexW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateMutexExA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateMutexExW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_OpenMutexA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_OpenMutexW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_ReleaseMutex(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateSemaphoreA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateSemaphoreW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateSemaphoreExA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateSemaphoreExW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_OpenSemaphoreA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_OpenSemaphoreW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_ReleaseSemaphore(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtSetEvent(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtResetEvent(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtClearEvent(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtPulseEvent(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtReleaseMutant(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtReleaseSemaphore(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CloseHandle(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateEventA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateEventW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_SetEvent(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_ResetEvent(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_WaitForSingleObject(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_WaitForSingleObjectEx(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_WaitForMultipleObjects(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_WaitForMultipleObjectsEx(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_Sleep(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_SleepEx(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtWaitForSingleObject(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtWaitForMultipleObjects(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtDelayExecution(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtYieldExecution(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_SwitchToThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_z0(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_DbgPrint(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlInitializeCriticalSection(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlInitializeCriticalSectionAndSpinCount(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlEnterCriticalSection(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlTryEnterCriticalSection(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlLeaveCriticalSection(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlDeleteCriticalSection(TCpuContext* cpu, std::uint64_t* arguments);
