// Handlers of the heap exports (RtlCreateHeap/HeapCreate and the rest), of
// the Global/Local family on the process's default heap, and of the pointer
// probes IsBad*Ptr.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"

TCpuStatus Api_RtlCreateHeap(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_HeapCreate(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlDestroyHeap(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_HeapDestroy(TCpuContext* cpu, std::uint64_t* arguments);
// (heap, flags, size); also HeapAlloc.
TCpuStatus Api_RtlAllocateHeap(TCpuContext* cpu, std::uint64_t* arguments);
// (heap, flags, address); also HeapFree, and called by other handlers with
// an argument array of this layout.
TCpuStatus Api_RtlFreeHeap(TCpuContext* cpu, std::uint64_t* arguments);
// (heap, flags, address); also HeapSize.
TCpuStatus Api_RtlSizeHeap(TCpuContext* cpu, std::uint64_t* arguments);
// (heap, flags, address, size); also HeapReAlloc, and called by other
// handlers with an argument array of this layout.
TCpuStatus Api_RtlReAllocateHeap(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GlobalAlloc(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GlobalFree(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GlobalSize(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_GlobalReAlloc(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_IsBadHugeReadPtr(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_IsBadHugeWritePtr(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_IsBadCodePtr(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_IsBadStringPtrA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_IsBadStringPtrW(TCpuContext* cpu, std::uint64_t* arguments);
// Heap walks: HeapWalk (BOOL and the last error) and RtlWalkHeap
// (NTSTATUS); each call finds the entry after the one the guest holds.
TCpuStatus Api_HeapWalk(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlWalkHeap(TCpuContext* cpu, std::uint64_t* arguments);
