// The C run time's heap (malloc, calloc, realloc, free and the operator
// new and delete forms, with ole32's task allocator), its random
// generator, time, errno, process exit, and the answer of 0 that a group of
// unrelated exports shares. Blocks come from the process's default heap.
#include <cstdint>

#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/handlers/handlers_exception.h"
#include "api/handlers/handlers_heap.h"
#include "platform/win_constants.h"
#include "machine/memory/heap.h"
#include "machine/machine.h"
#include "machine/processes/process.h"

namespace {

// Sizes the C run time's heap hands out at most (31 bits).
constexpr std::uint64_t kLargestBlock = 0x7FFFFFFF;
// Bytes of the per-thread errno block.
constexpr std::uint32_t kErrnoBlock = 16;
// FILETIME of 1 January 1970.
constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;

// A block of `size` bytes of the default heap (zero-filled on request), or
// 0 with the last error 8. A size beyond 31 bits gets no block.
TCpuStatus Allocate(TCpuContext* cpu, std::uint64_t size, bool zero) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  std::uint64_t block = 0;
  if (size <= kLargestBlock && process->DefaultHeap)
    block = EmuAllocateHeap(process, process->DefaultHeap, size, zero ? std::uint32_t(EMU_HEAP_ZERO_MEMORY) : 0u);
  if (!block) return ApiFailWin32Error(cpu, API_ERROR_NOT_ENOUGH_MEMORY, 0);
  return ApiAnswer(cpu, block);
}

// Frees the block that starts at `address`; any other address is ignored.
void Free(TCpuContext* cpu, std::uint64_t address) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  if (address && process->DefaultHeap) EmuFreeHeap(process, process->DefaultHeap, address);
}

// RtlReAllocateHeap on the default heap with flags 0 (a long move runs in
// pieces with this call's arguments).
TCpuStatus ReAllocate(TCpuContext* cpu, std::uint64_t address, std::uint64_t size) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  std::uint64_t call[4] = {process->DefaultHeap ? process->DefaultHeap->Handle : 0, 0, address, size};
  return Api_RtlReAllocateHeap(cpu, call);
}

}  // namespace

// malloc, the operator new forms, CoTaskMemAlloc (size).
TCpuStatus Api_malloc(TCpuContext* cpu, std::uint64_t* a) {
  return Allocate(cpu, ApiPointerArgument(cpu, a[0]), false);
}

// calloc (count, size): the product is checked, never wrapped.
TCpuStatus Api_calloc(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t count = ApiPointerArgument(cpu, a[0]), size = ApiPointerArgument(cpu, a[1]);
  const std::uint64_t total = size != 0 && count > kLargestBlock / size ? kLargestBlock + 1 : count * size;
  return Allocate(cpu, total, true);
}

// free, the operator delete forms, CoTaskMemFree (address): RAX unchanged.
TCpuStatus Api_free(TCpuContext* cpu, std::uint64_t* a) {
  Free(cpu, ApiPointerArgument(cpu, a[0]));
  return CPU_DONE;
}

// realloc (address, size): no address allocates, size 0 frees.
TCpuStatus Api_realloc(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t address = ApiPointerArgument(cpu, a[0]), size = ApiPointerArgument(cpu, a[1]);
  if (address == 0) {
    TEmuProcess* process = ApiCallerProcess(cpu);
    const std::uint64_t block = size <= kLargestBlock && process->DefaultHeap
                                    ? EmuAllocateHeap(process, process->DefaultHeap, size, 0)
                                    : 0;
    return ApiAnswer(cpu, block);
  }
  if (size == 0) {
    Free(cpu, address);
    return ApiAnswer(cpu, 0);
  }
  if (size > kLargestBlock) return ApiAnswer(cpu, 0);
  return ReAllocate(cpu, address, size);
}

// CoTaskMemRealloc (address, size).
TCpuStatus Api_CoTaskMemRealloc(TCpuContext* cpu, std::uint64_t* a) {
  return ReAllocate(cpu, ApiPointerArgument(cpu, a[0]), ApiPointerArgument(cpu, a[1]));
}

// rand: the C run time's generator, one seed per thread.
TCpuStatus Api_rand(TCpuContext* cpu, std::uint64_t*) {
  TEmuThread* thread = ApiCallerThread(cpu);
  if (!thread) return ApiAnswer(cpu, 0);
  thread->RandSeed = thread->RandSeed * 214013u + 2531011u;
  return ApiAnswer(cpu, (thread->RandSeed >> 16) & 0x7FFF);
}

// srand (seed): RAX unchanged.
TCpuStatus Api_srand(TCpuContext* cpu, std::uint64_t* a) {
  if (TEmuThread* thread = ApiCallerThread(cpu)) thread->RandSeed = std::uint32_t(a[0]);
  return CPU_DONE;
}

// time (pointer): seconds since 1970 from the machine's running clock, also
// stored through the pointer as the caller's time_t (4 bytes in a 32-bit
// process, 8 in a 64-bit one).
TCpuStatus Api_time(TCpuContext* cpu, std::uint64_t* a) {
  const TEmuMachine* machine = ApiCallerMachine(cpu);
  const std::uint64_t ticks =
      machine->FileTimeBase + (std::uint64_t(machine->TickCount) + machine->Clock / 1000000u) * 10000u;
  const std::uint64_t seconds = ticks > kUnixEpoch ? (ticks - kUnixEpoch) / 10000000u : 0;
  cpu->Gpr[CPU_RAX] = std::uint32_t(seconds);
  if (const std::uint64_t out = ApiPointerArgument(cpu, a[0]); out != 0)
    if (TCpuStatus st = ApiWriteGuestValue(cpu, out, std::uint32_t(seconds), cpu->StackSize);
        st != CPU_DONE)
      return st;
  return CPU_DONE;
}

// exit, _exit (code): the process ends through kernel32's ExitProcess, as
// if the caller had called it.
TCpuStatus Api__exit(TCpuContext* cpu, std::uint64_t*) {
  return ApiContinueInSystemDll(cpu, 2, "ExitProcess");
}

// _errno: the address of the calling thread's errno, made on first use.
TCpuStatus Api__errno(TCpuContext* cpu, std::uint64_t*) {
  TEmuThread* thread = ApiCallerThread(cpu);
  TEmuProcess* process = ApiCallerProcess(cpu);
  if (!thread || !process->DefaultHeap) return ApiAnswer(cpu, 0);
  if (!thread->ErrnoBlock)
    thread->ErrnoBlock = EmuAllocateHeap(process, process->DefaultHeap, kErrnoBlock, EMU_HEAP_ZERO_MEMORY);
  if (!thread->ErrnoBlock) return API_RESULT_OUT_OF_MEMORY;
  return ApiAnswer(cpu, thread->ErrnoBlock);
}

// NtLoadDriver and the other exports that only answer 0.
TCpuStatus Api_NtLoadDriver(TCpuContext* cpu, std::uint64_t*) { return ApiAnswer(cpu, 0); }
