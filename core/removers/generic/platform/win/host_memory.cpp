#include "platform/host_memory.h"

#include "platform/host_memory_heap.h"

// The heap hands large blocks out as their own zeroed virtual memory, and a
// native image can import nothing but ntdll: the C heap serves.
void* PlatformTakeZeroedBlock(std::size_t size) { return PlatformTakeHeapBlock(size); }

void PlatformGiveBackZeroedBlock(void* block, std::size_t) { PlatformGiveBackHeapBlock(block); }
