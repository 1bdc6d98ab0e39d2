// Handlers of the C run time's heap and process exit (the msvcrt family and
// the operator new and delete forms bound to them).
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"

// (size): a block of the process's default heap, or 0 with last error 8.
TCpuStatus Api_malloc(TCpuContext* cpu, std::uint64_t* arguments);
// (count, size): a zero-filled block of count x size (the 32-bit product).
TCpuStatus Api_calloc(TCpuContext* cpu, std::uint64_t* arguments);
// (block): frees a block that starts there; any other address is ignored.
// RAX unchanged.
TCpuStatus Api_free(TCpuContext* cpu, std::uint64_t* arguments);
// exit and _exit (code): the call goes on in kernel32's ExitProcess.
TCpuStatus Api__exit(TCpuContext* cpu, std::uint64_t* arguments);
