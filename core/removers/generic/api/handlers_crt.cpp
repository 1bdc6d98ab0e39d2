// The C run time's heap allocation and process exit (the msvcrt family):
// malloc, calloc and free on the process's default heap, and exit/_exit,
// which go on in kernel32's ExitProcess.
#include "api/handlers_crt.h"

#include "api/api_frame.h"
#include "api/handlers_exception.h"
#include "machine/heap.h"
#include "machine/process.h"

namespace {

constexpr std::uint32_t kNotEnoughMemory = 8;
constexpr std::uint32_t kZeroMemory = 0x8;  // the heap's zero-fill flag

// A block of `size` bytes (sizes that need more than 31 bits give none);
// no block: last error 8, RAX 0.
TCpuStatus Allocate(TCpuContext* cpu, std::uint64_t size, std::uint32_t flags) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  std::uint64_t block = 0;
  if (process && process->DefaultHeap && size < 0x80000000u)
    block = EmuAllocateHeap(process, process->DefaultHeap, size, flags);
  if (!block) ApiSetLastError(cpu, kNotEnoughMemory);
  cpu->Gpr[CPU_RAX] = block;
  return CPU_DONE;
}

}  // namespace

TCpuStatus Api_malloc(TCpuContext* cpu, std::uint64_t* arguments) {
  return Allocate(cpu, std::uint32_t(arguments[0]), 0);
}

TCpuStatus Api_calloc(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint32_t bytes = std::uint32_t(arguments[0]) * std::uint32_t(arguments[1]);
  return Allocate(cpu, bytes, kZeroMemory);
}

TCpuStatus Api_free(TCpuContext* cpu, std::uint64_t* arguments) {
  const std::uint64_t address = ApiPointerArgument(cpu, arguments[0]);
  TEmuProcess* process = ApiCallerProcess(cpu);
  if (address && process && process->DefaultHeap) EmuFreeHeap(process, process->DefaultHeap, address);
  return CPU_DONE;
}

TCpuStatus Api__exit(TCpuContext* cpu, std::uint64_t*) { return ApiContinueInSystemDll(cpu, 2, "ExitProcess"); }
