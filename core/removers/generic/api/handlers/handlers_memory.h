// Handlers of the virtual-memory and process-memory exports (reserve,
// commit, free, protect, query, lock, copies between processes, fill and
// zero), and the pieces they share with the heap handlers: the pending long
// operation of a thread. (Handle arguments and the process a handle names:
// api/api_handles.h; guest pointers: api/api_frame.h.)
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "platform/win_constants.h"

struct TEmuProcess;
struct TEmuThread;
struct TEmuPendingCopy;

// Pieces of long guest memory operations.
inline constexpr std::uint64_t API_CHUNK_LIMIT = 65536;

// Results of the copy cores besides NTSTATUS values: the call must be
// issued again (the target is still starting), a chunked copy goes on.
inline constexpr std::uint32_t API_COPY_REISSUE = 258;
inline constexpr std::uint32_t API_COPY_MORE = 259;

// The thread's pending operation when it belongs to this very call (same
// kind, trapping instruction, stack, return address and first `count`
// arguments), else
// null; a pending operation of another call is dropped.
TEmuPendingCopy* ApiPendingOfCall(TCpuContext* cpu, std::uint8_t kind,
                                  const std::uint64_t* arguments, unsigned count);
// Starts a pending operation for this call (the thread's record, cleared
// and marked with the call), or null without a thread.
TEmuPendingCopy* ApiBeginPending(TCpuContext* cpu, std::uint8_t kind,
                                 const std::uint64_t* arguments, unsigned count);
// Moves the instruction pointer back over the trap, so the call runs again.
void ApiReissueCall(TCpuContext* cpu);

// A long guest memory operation done API_CHUNK_LIMIT bytes a call: the
// first piece of a new operation, or the next piece of the pending one of
// this very call. `work` does one piece of `size` bytes at the record's
// Target and Source and moves them on; it may end the operation early
// (`*finished`). While bytes remain the call is issued again (without a
// thread every piece is done now). A fault ends the operation and is the
// result (also in LastStatus). `call`: the arguments that tie the pieces to
// their call.
struct TApiChunkedOperation {
  std::uint8_t Kind;  // EMU_PENDING_*
  std::uint64_t Target;
  std::uint64_t Source;
  std::uint64_t Count;
  std::uint64_t Value;
};
using TApiPieceWork = TCpuStatus (*)(TCpuContext* cpu, TEmuPendingCopy* operation,
                                     std::uint64_t size, bool* finished);
TCpuStatus ApiRunChunked(TCpuContext* cpu, const std::uint64_t* call, unsigned callCount,
                         const TApiChunkedOperation& operation, TApiPieceWork work);
// One piece of a fill with the byte in Value.
TCpuStatus ApiFillPiece(TCpuContext* cpu, TEmuPendingCopy* operation, std::uint64_t size,
                        bool* finished);

// Workers shared by the NT and Win32 forms.
NTSTATUS ApiAllocateVirtualMemory(TEmuProcess* process, std::uint64_t* base, std::uint64_t* size,
                                  std::uint32_t allocationType, std::uint32_t protection);
NTSTATUS ApiFreeVirtualMemory(TEmuProcess* process, std::uint64_t* base, std::uint64_t* size,
                              std::uint32_t freeType);
NTSTATUS ApiProtectVirtualMemory(TEmuProcess* process, std::uint64_t* base, std::uint64_t* size,
                                 std::uint32_t protection, std::uint32_t* oldProtection);
// `callArguments`: the five arguments of the calling handler, which tie a
// chunked copy to its call (null: not tied to arguments).
std::uint32_t ApiReadProcessMemory(TCpuContext* cpu, std::uint64_t handle, std::uint64_t base,
                                   std::uint64_t buffer, std::uint64_t size,
                                   std::uint64_t countAddress,
                                   const std::uint64_t* callArguments = nullptr);
std::uint32_t ApiWriteProcessMemory(TCpuContext* cpu, std::uint64_t handle, std::uint64_t base,
                                    std::uint64_t buffer, std::uint64_t size,
                                    std::uint64_t countAddress,
                                    const std::uint64_t* callArguments = nullptr);
std::uint32_t ApiCopyProcessMemory(TCpuContext* cpu, TEmuPendingCopy* pending);

TCpuStatus Api_NtAllocateVirtualMemory(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_VirtualAllocEx(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_VirtualAlloc(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtFreeVirtualMemory(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_VirtualFreeEx(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_VirtualFree(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtProtectVirtualMemory(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_VirtualProtectEx(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_VirtualProtect(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtQueryVirtualMemory(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_VirtualQueryEx(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_VirtualQuery(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_VirtualLock(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_VirtualUnlock(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtReadVirtualMemory(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_ReadProcessMemory(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtWriteVirtualMemory(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_WriteProcessMemory(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlFillMemory(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RtlZeroMemory(TCpuContext* cpu, std::uint64_t* arguments);
