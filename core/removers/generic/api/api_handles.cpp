/*
 * Turns a guest's handle value into a process record, and tells whether that process is ending or
 * has to be waited for.
 */
#include "api/api_handles.h"

#include "api/api_frame.h"
#include "machine/images/loader.h"
#include "machine/objects/handle_table.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"

std::uint64_t ApiHandleArgument(const TCpuContext* cpu, std::uint64_t value) {
  if (ApiIs64(cpu)) return value;
  // ApiResolveProcess compares all 64 bits with -1, so an unextended 0xFFFFFFFF would be looked up
  // as an ordinary handle.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(value)));
}

bool ApiProcessEnding(const TEmuProcess* process) {
  return process->Terminating || (process->Object && process->Object->State);
}

bool ApiTargetWaits(TCpuContext* cpu, TEmuProcess* target) {
  // Tested first because EmuCheckProcessReady may move the instruction pointer back, which must
  // not happen for the caller itself or an ending target.
  if (target == static_cast<TEmuProcess*>(cpu->Process) || ApiProcessEnding(target)) return false;
  return !EmuCheckProcessReady(cpu, target);
}

NTSTATUS ApiResolveProcess(TCpuContext* cpu, std::uint64_t handle, std::uint32_t access,
                           TEmuProcess** processOut) {
  *processOut = nullptr;
  TEmuProcess* caller = ApiCallerProcess(cpu);
  // The pseudo handle skips the table, so `access` is not checked for it.
  if (handle == ~0ULL) {
    *processOut = caller;
    return 0;
  }
  TEmuObjectHeader* object = nullptr;
  NTSTATUS st = EmuLookupHandle(caller, static_cast<TEmuHandle>(handle), EMU_OBJ_PROCESS, access,
                                &object);
  if (st != 0) return st;
  TEmuProcess* process = EmuProcessOfObject(object);
  if (!process) return STATUS_PROCESS_IS_TERMINATING;
  *processOut = process;
  return 0;
}
