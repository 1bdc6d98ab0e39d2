// GetThreadContext / SetThreadContext and their NT forms: the CONTEXT is
// copied between guest memory and a host buffer of the thread's layout
// through the checked accessors, and converted by the machine.
#include <cstring>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/handlers/handlers_module.h"
#include "machine/processes/exception.h"
#include "machine/objects/handle_table.h"
#include "machine/memory/guest_memory.h"
#include "machine/machine.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "machine/processes/thread.h"

namespace {

constexpr std::uint32_t kThreadGetContext = 0x8;
constexpr std::uint32_t kThreadSetContext = 0x10;


NTSTATUS ThreadOfHandle(TCpuContext* cpu, std::uint64_t handle, std::uint32_t access, TEmuThread** out) {
  *out = nullptr;
  const auto h = std::uint32_t(handle);
  if (h == EMU_CURRENT_THREAD) {
    *out = static_cast<TEmuThread*>(cpu->Thread);
    return *out ? 0 : STATUS_INVALID_HANDLE;
  }
  TEmuObjectHeader* object = nullptr;
  const NTSTATUS st = EmuLookupHandle(ApiCallerProcess(cpu), h, EMU_OBJ_THREAD, access, &object);
  if (st != 0) return st;
  *out = EmuThreadOfObject(object);
  return *out ? 0 : STATUS_INVALID_HANDLE;
}

std::uint32_t ContextSize(const TEmuThread* thread) {
  return thread->Process && thread->Process->Is64Bit && !thread->Wow64 ? EMU_CONTEXT64_SIZE
                                                                       : EMU_CONTEXT32_SIZE;
}

// Reads the guest CONTEXT (the caller's ContextFlags select the groups).
// A fault is the result; *status the NTSTATUS otherwise.
TCpuStatus GetContext(TCpuContext* cpu, std::uint64_t handle, std::uint64_t address, NTSTATUS* status) {
  TEmuThread* thread = nullptr;
  *status = ThreadOfHandle(cpu, handle, kThreadGetContext, &thread);
  if (*status != 0) return CPU_DONE;
  std::uint8_t context[EMU_CONTEXT64_SIZE] = {};
  const std::uint32_t size = ContextSize(thread);
  if (TCpuStatus st = EmuReadGuestMemory(cpu, address, size, context); st != CPU_DONE) return st;
  *status = EmuGetThreadContext(thread, context);
  if (*status != 0) return CPU_DONE;
  return EmuWriteGuestMemory(cpu, address, size, context);
}

// Loads the guest CONTEXT into the thread. When the thread is the caller,
// the loaded registers are its own state after the call: the result says
// which the handler frame must keep.
TCpuStatus SetContext(TCpuContext* cpu, std::uint64_t handle, std::uint64_t address, NTSTATUS* status,
                      TCpuStatus* frameResult) {
  *frameResult = CPU_DONE;
  TEmuThread* thread = nullptr;
  *status = ThreadOfHandle(cpu, handle, kThreadSetContext, &thread);
  if (*status != 0) return CPU_DONE;
  std::uint8_t context[EMU_CONTEXT64_SIZE] = {};
  const std::uint32_t size = ContextSize(thread);
  if (TCpuStatus st = EmuReadGuestMemory(cpu, address, size, context); st != CPU_DONE) return st;
  *status = EmuSetThreadContext(thread, context);
  if (*status != 0 || &thread->Cpu != cpu) return CPU_DONE;
  const std::uint32_t flags = context[ApiIs64(cpu) ? 0x30 : 0] | (std::uint32_t(context[ApiIs64(cpu) ? 0x31 : 1]) << 8) |
                              (std::uint32_t(context[ApiIs64(cpu) ? 0x32 : 2]) << 16) |
                              (std::uint32_t(context[ApiIs64(cpu) ? 0x33 : 3]) << 24);
  if (flags & EMU_CONTEXT_CONTROL) *frameResult = CPU_BRANCH;
  if (flags & EMU_CONTEXT_INTEGER) *frameResult |= API_RESULT_KEEP_REGISTERS;
  return CPU_DONE;
}

}  // namespace

// The NT forms answer a CONTEXT they cannot read or write with
// STATUS_ACCESS_VIOLATION, as every NT call answers a bad pointer; the
// Win32 forms let the fault surface at the call.
TCpuStatus Api_NtGetContextThread(TCpuContext* cpu, std::uint64_t* a) {
  NTSTATUS status = 0;
  if (TCpuStatus st = GetContext(cpu, a[0], ApiPointerArgument(cpu, a[1]), &status); st != CPU_DONE) {
    cpu->LastStatus = st;
    status = STATUS_ACCESS_VIOLATION;
  }
  cpu->Gpr[CPU_RAX] = std::uint32_t(status);
  return CPU_DONE;
}

TCpuStatus Api_NtSetContextThread(TCpuContext* cpu, std::uint64_t* a) {
  NTSTATUS status = 0;
  TCpuStatus frame = CPU_DONE;
  if (TCpuStatus st = SetContext(cpu, a[0], ApiPointerArgument(cpu, a[1]), &status, &frame); st != CPU_DONE) {
    cpu->LastStatus = st;
    cpu->Gpr[CPU_RAX] = std::uint32_t(STATUS_ACCESS_VIOLATION);
    return CPU_DONE;
  }
  if (!(frame & API_RESULT_KEEP_REGISTERS)) cpu->Gpr[CPU_RAX] = std::uint32_t(status);
  return frame;
}

TCpuStatus Api_GetThreadContext(TCpuContext* cpu, std::uint64_t* a) {
  NTSTATUS status = 0;
  if (TCpuStatus st = GetContext(cpu, a[0], ApiPointerArgument(cpu, a[1]), &status); st != CPU_DONE) {
    cpu->LastStatus = st;
    return st;
  }
  if (status < 0) {
    ApiSetLastStatus(cpu, std::uint32_t(status));
    cpu->Gpr[CPU_RAX] = 0;
    return CPU_DONE;
  }
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}

TCpuStatus Api_SetThreadContext(TCpuContext* cpu, std::uint64_t* a) {
  NTSTATUS status = 0;
  TCpuStatus frame = CPU_DONE;
  if (TCpuStatus st = SetContext(cpu, a[0], ApiPointerArgument(cpu, a[1]), &status, &frame); st != CPU_DONE) {
    cpu->LastStatus = st;
    return st;
  }
  if (status < 0) {
    ApiSetLastStatus(cpu, std::uint32_t(status));
    cpu->Gpr[CPU_RAX] = 0;
    return CPU_DONE;
  }
  if (!(frame & API_RESULT_KEEP_REGISTERS)) cpu->Gpr[CPU_RAX] = 1;
  return frame;
}
