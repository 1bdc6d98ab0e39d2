// Handlers of the security calls: process and thread tokens, privileges
// looked up, enabled and disabled, SIDs built and freed, membership tests,
// the user name and the hardware profile. The guest always sees an
// administrator of an ordinary workstation.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "platform/nt_types.h"
#include "platform/win_constants.h"

// Rows of the privilege table: a privilege's LUID is its row, 2 to 35 (rows
// 0 and 1 name nothing). AdjustTokenPrivileges takes no more records than
// that in one call.
inline constexpr std::uint32_t API_PRIVILEGE_ROWS = 36;

TCpuStatus Api_NtOpenProcessToken(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtOpenThreadToken(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtAdjustPrivilegesToken(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtQueryInformationToken(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlAdjustPrivilege(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlAllocateAndInitializeSid(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlFreeSid(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlLengthRequiredSid(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_OpenProcessToken(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_OpenThreadToken(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_AdjustTokenPrivileges(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetTokenInformation(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_AllocateAndInitializeSid(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_CheckTokenMembership(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_SetThreadToken(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_LookupPrivilegeValueA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_LookupPrivilegeValueW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetUserNameA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetUserNameW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetCurrentHwProfileA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GetCurrentHwProfileW(TCpuContext* cpu, std::uint64_t* arguments);
