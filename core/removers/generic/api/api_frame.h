// What every handler shares: the thread's last error in its TEB.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"

// TEB offsets of the last error and the last status.
inline constexpr std::uint32_t API_TEB_LAST_ERROR_32 = 0x34;
inline constexpr std::uint32_t API_TEB_LAST_ERROR_64 = 0x68;
inline constexpr std::uint32_t API_TEB_LAST_STATUS_32 = 0xBF4;
inline constexpr std::uint32_t API_TEB_LAST_STATUS_64 = 0x1250;

// With a calling thread: writes the code into the TEB's LastErrorValue
// (a failed write is ignored) and sets the carry flag when it is non-zero.
// Answers 0.
std::uint32_t ApiSetLastError(TCpuContext* cpu, std::uint32_t error);

// SetLastError, RtlRestoreLastWin32Error, RtlSetLastWin32Error,
// SetLastErrorEx, WSASetLastError: RAX = 0, then ApiSetLastError(first).
TCpuStatus Api_RtlRestoreLastWin32Error(TCpuContext* cpu, std::uint64_t* arguments);
