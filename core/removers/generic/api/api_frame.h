// What every handler shares: the thread's last error in its TEB.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "platform/le_bytes.h"

struct TEmuMachine;
struct TEmuProcess;
struct TEmuThread;

// The calling guest's width and its process and thread records.
inline bool ApiIs64(const TCpuContext* cpu) { return cpu->Mode == CPU_MODE_LONG; }
inline TEmuProcess* ApiCallerProcess(TCpuContext* cpu) {
  return static_cast<TEmuProcess*>(cpu->Process);
}
inline TEmuThread* ApiCallerThread(TCpuContext* cpu) {
  return static_cast<TEmuThread*>(cpu->Thread);
}
inline TEmuMachine* ApiCallerMachine(TCpuContext* cpu) {
  return static_cast<TEmuMachine*>(cpu->Machine);
}

// A guest fault of a handler's own memory access: kept in LastStatus and
// passed up as the handler's result (the guest sees it at the call).
inline TCpuStatus ApiGuestFault(TCpuContext* cpu, TCpuStatus status) {
  cpu->LastStatus = status;
  return status;
}

// A pointer argument in the caller's width (32-bit guests: the low half).
inline std::uint64_t ApiPointerArgument(const TCpuContext* cpu, std::uint64_t value) {
  return ApiIs64(cpu) ? value : (value & 0xFFFFFFFFu);
}

// A little-endian value of `width` bytes (at most 8) written to guest memory
// with the caller's protection. A fault is the answer and is kept in
// TCpuContext::LastStatus, so a Win32 form can hand it to the guest.
TCpuStatus ApiWriteGuestValue(TCpuContext* cpu, std::uint64_t address, std::uint64_t value,
                              unsigned width);

// Pointer-sized guest values (the guest's width), through the checked
// accessors of the calling processor.
TCpuStatus ApiReadPointer(TCpuContext* cpu, std::uint64_t address, std::uint64_t* value);
TCpuStatus ApiWritePointer(TCpuContext* cpu, std::uint64_t address, std::uint64_t value);

// A guest string as 8-bit text: as it stands for EMU_STR_NARROW, the low
// byte of each UTF-16 unit for any other mode. At most size - 1 characters
// go into `buffer` (size >= 1), always terminated; *lengthOut receives the
// characters kept. A fault while reading is the answer.
TCpuStatus ApiReadNarrowString(TCpuContext* cpu, std::uint8_t mode, std::uint64_t address,
                               char* buffer, std::uint32_t size,
                               std::uint32_t* lengthOut = nullptr);
// `count` characters of 8-bit `text` written to guest memory: as they stand
// for EMU_STR_NARROW, each zero-extended to a UTF-16 unit for any other mode.
// A fault is the answer (kept in TCpuContext::LastStatus).
TCpuStatus ApiWriteNarrowString(TCpuContext* cpu, std::uint8_t mode, std::uint64_t address,
                                const char* text, std::uint32_t count);
inline TCpuStatus ApiReadGuestU32(TCpuContext* cpu, std::uint64_t address, std::uint32_t* value) {
  std::uint8_t b[4] = {};
  const TCpuStatus st = cpu->ReadData(cpu, address, 4, b);
  *value = st == CPU_DONE ? LoadLe32(b) : 0;
  return st;
}

// The guest address of a variadic export's first variable argument, the
// call coming through its stub with `fixed` named arguments before the
// "...": 32-bit guests, the stack slot after them (ESP + 8 + 4 fixed); 64-bit
// guests, the home slot after them, once the register arguments that
// belong to the variable part are stored in their home slots (failed
// stores are ignored), so that every variable argument lies in one row of
// slots on the stack.
std::uint64_t ApiVariableArguments(TCpuContext* cpu, unsigned fixed);

// TEB offsets of the last error and the last status.
inline constexpr std::uint32_t API_TEB_LAST_ERROR_32 = 0x34;
inline constexpr std::uint32_t API_TEB_LAST_ERROR_64 = 0x68;
inline constexpr std::uint32_t API_TEB_LAST_STATUS_32 = 0xBF4;
inline constexpr std::uint32_t API_TEB_LAST_STATUS_64 = 0x1250;

// With a calling thread: writes the code into the TEB's LastErrorValue
// (a failed write is ignored) and sets the carry flag when it is non-zero.
// Answers 0.
std::uint32_t ApiSetLastError(TCpuContext* cpu, std::uint32_t error);

// A Win32 form's answer: RAX = `value`.
inline TCpuStatus ApiAnswerValue(TCpuContext* cpu, std::uint64_t value) {
  cpu->Gpr[CPU_RAX] = value;
  return CPU_DONE;
}
// A Win32 form's failure with a fixed Win32 error: the last error, RAX =
// `value`.
inline TCpuStatus ApiFailWin32Error(TCpuContext* cpu, std::uint32_t error, std::uint64_t value = 0) {
  ApiSetLastError(cpu, error);
  return ApiAnswerValue(cpu, value);
}

// SetLastError, RtlRestoreLastWin32Error, RtlSetLastWin32Error,
// SetLastErrorEx, WSASetLastError: RAX = 0, then ApiSetLastError(first).
TCpuStatus Api_RtlRestoreLastWin32Error(TCpuContext* cpu, std::uint64_t* arguments);
