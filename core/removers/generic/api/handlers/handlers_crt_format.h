// The C run time's formatted output (the sprintf family of ntdll and the C
// run time): every form formats with the machine's guest printf engine;
// the handlers only find the variable arguments and choose the limit.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"

// Bytes the unbounded forms (sprintf, swprintf, vsprintf) write at most,
// the terminator included; a text cut there is left unterminated.
inline constexpr std::uint32_t API_PRINTF_LIMIT = 32768;

// Formats into the guest buffer at `buffer` with at most `limit` bytes
// (the terminator only when room is left). `*count` receives the count of
// characters the format produced, also those beyond the limit. A guest
// fault of the engine is the answer (kept in TCpuContext::LastStatus).
TCpuStatus ApiFormatGuestText(TCpuContext* cpu, bool wide, std::uint64_t buffer,
                              std::uint32_t limit, std::uint64_t format, std::uint64_t arguments,
                              std::uint32_t* count);

TCpuStatus Api_sprintf(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_swprintf(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_vsprintf(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__snprintf(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__snwprintf(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__vsnprintf(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api__vsnwprintf(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_printf(TCpuContext* cpu, std::uint64_t* arguments);
