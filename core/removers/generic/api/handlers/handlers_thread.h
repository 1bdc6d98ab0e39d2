// Handlers that steer the processes and threads of the emulated machine:
// suspension and resumption, alerts, user APCs, thread-local storage, exit
// codes and termination, the loader's shutdown calls and the small kernel32
// process calls. They work on the machine's records only, never on the host.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "platform/win_constants.h"

struct TEmuThread;

// Highest suspend count of a thread.
inline constexpr std::uint8_t API_MAX_SUSPEND_COUNT = 127;
// TLS slots of a thread, and where they lie in its TEB.
inline constexpr std::uint32_t API_TLS_SLOTS = 64;
inline constexpr std::uint32_t API_TEB_TLS_SLOTS_32 = 0xE10;
inline constexpr std::uint32_t API_TEB_TLS_SLOTS_64 = 0x1480;
// What OutputDebugString leaves in EAX while a debugger listens.
inline constexpr std::uint32_t API_DEBUG_OUTPUT_HEARD = 0x12ED84;

// Wait handlers call this for every wait they begin (just before or after
// EmuBeginWait, alertable or not): an alertable wait is ended by
// NtAlertThread (STATUS_ALERTED) and by a queued user APC (STATUS_USER_APC).
// The mark counts only while the thread waits; the machine clears it when
// the wait ends.
void ApiMarkWaitAlertable(TEmuThread* thread, bool alertable);

// Queues a user APC to a thread that has not ended, when its ring has room
// (false otherwise); an alertable wait ends with STATUS_USER_APC and the APC
// runs when the thread next runs.
struct TEmuApc;
bool ApiQueueUserApc(TEmuThread* thread, const TEmuApc& apc);

// The thread a handle names with `access` (the handle as the guest meant
// it): -2 is the machine's current thread; any other value must be a thread
// handle granting every bit (STATUS_INVALID_HANDLE,
// STATUS_OBJECT_TYPE_MISMATCH, STATUS_ACCESS_DENIED).
NTSTATUS ApiResolveThread(TCpuContext* cpu, std::uint64_t handle, std::uint32_t access,
                          TEmuThread** out);

// Suspends one thread (a waiting thread leaves its wait queue first);
// STATUS_SUSPEND_COUNT_EXCEEDED at the limit. *previous gets the count before.
NTSTATUS ApiSuspendThread(TEmuThread* thread, std::uint32_t* previous);
// Resumes one thread (a waiting thread at count 0 rejoins its wait).
void ApiResumeThread(TEmuThread* thread, std::uint32_t* previous);

TCpuStatus Api_NtSuspendProcess(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtResumeProcess(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtSuspendThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtResumeThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_SuspendThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_ResumeThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtAlertThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtAlertResumeThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtTestAlert(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtQueueApcThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_QueueUserAPC(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_FlsAlloc(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_FlsFree(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_FlsGetValue(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_FlsSetValue(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetExitCodeProcess(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetExitCodeThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_TerminateProcess(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_TerminateThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_LdrShutdownThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_LdrShutdownProcess(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetProcessId(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetProcessVersion(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_ProcessIdToSessionId(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateJobSet(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CheckRemoteDebuggerPresent(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_OutputDebugStringA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetStartupInfoA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_DeleteFiber(TCpuContext* cpu, std::uint64_t* arguments);

// Thread creation.
TCpuStatus Api_CreateRemoteThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CreateThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlCreateUserThread(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GenerateConsoleCtrlEvent(TCpuContext* cpu, std::uint64_t* arguments);
