// Handlers of handles, synchronisation objects and waits: closing handles,
// events, waits on one or several objects, and delays. A guest thread that
// must wait never blocks the host: it is put into the waiting state and the
// handler answers EMU_STEP_SWITCH; the machine ends the wait later.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "machine/emu_status.h"

inline constexpr NTSTATUS STATUS_USER_APC = MakeNtStatus(0xC0u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_1 = MakeNtStatus(0xC00000EFu);
// The wait result that says the thread now waits.
inline constexpr std::uint32_t API_WAIT_PENDING = 259;

// Waits the calling thread on `count` handle values (guest values, already
// widened) for `timeout` 100-ns units (all ones: infinite). Answers the
// index of the satisfied object (0 for wait-all), STATUS_TIMEOUT,
// API_WAIT_PENDING, or a failure status.
std::uint32_t ApiWaitForMultipleObjects(TCpuContext* cpu, std::uint32_t count,
                                        const std::uint64_t* handles, bool waitAll,
                                        bool alertable, std::uint64_t timeout);

TCpuStatus Api_NtClose(TCpuContext* cpu, std::uint64_t* arguments);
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
TCpuStatus Api_RtlInitializeCriticalSection(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlInitializeCriticalSectionAndSpinCount(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlEnterCriticalSection(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlTryEnterCriticalSection(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlLeaveCriticalSection(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlDeleteCriticalSection(TCpuContext* cpu, std::uint64_t* arguments);
