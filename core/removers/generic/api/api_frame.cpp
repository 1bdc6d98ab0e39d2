/*
 * Moves values, pointers and text between host and guest memory for the handlers, and keeps the
 * calling thread's last error. The value and string helpers put a failed status in LastStatus as
 * well as returning it; the pointer pair and the TEB write go straight through the processor's
 * accessors and leave LastStatus alone.
 */
#include "api/api_frame.h"

#include <cstring>

#include "machine/memory/guest_memory.h"
#include "machine/processes/process.h"
#include "platform/le_bytes.h"

std::uint32_t ApiSetLastError(TCpuContext* cpu, std::uint32_t error) {
  auto* thread = static_cast<TEmuThread*>(cpu->Thread);
  if (thread == nullptr) return 0;
  std::uint64_t at = thread->TebAddress + (cpu->Mode == CPU_MODE_LONG ? API_TEB_LAST_ERROR_64
                                                                      : API_TEB_LAST_ERROR_32);
  cpu->WriteData(cpu, at, 4, &error);
  // The flag is set but not cleared here, so an error of 0 leaves an earlier carry as it was.
  if (error != 0) cpu->Rflags |= CPU_FLAG_CF;
  return 0;
}

TCpuStatus Api_RtlRestoreLastWin32Error(TCpuContext* cpu, std::uint64_t* arguments) {
  cpu->Gpr[CPU_RAX] = 0;
  // Just the low 32 bits of the argument count, whatever a 64-bit guest left in the upper half.
  ApiSetLastError(cpu, static_cast<std::uint32_t>(arguments[0]));
  return CPU_DONE;
}

TCpuStatus ApiWriteGuestValue(TCpuContext* cpu, std::uint64_t address, std::uint64_t value,
                              unsigned width) {
  std::uint8_t bytes[8];
  // Larger widths are cut to 8, the size of the local buffer, before StoreLe fills it.
  if (width > 8) width = 8;
  StoreLe(bytes, value, width);
  const TCpuStatus st = EmuWriteGuestMemory(cpu, address, width, bytes);
  if (st != CPU_DONE) cpu->LastStatus = st;
  return st;
}

TCpuStatus ApiReadNarrowString(TCpuContext* cpu, std::uint8_t mode, std::uint64_t address,
                               char* buffer, std::uint32_t size, std::uint32_t* lengthOut) {
  // Every mode but EMU_STR_NARROW is read as UTF-16, so callers may pass other mode values
  // unchanged.
  const std::uint8_t narrow = mode == EMU_STR_NARROW ? EMU_STR_NARROW : EMU_STR_WIDE_TO_NARROW;
  std::memset(buffer, 0, size);
  std::uint32_t count = 0;
  const TCpuStatus st = EmuReadGuestString(cpu, narrow, address, size, buffer, &count);
  // Overwrites the last byte even when the text filled the buffer, so size 4 keeps at most 3
  // characters. The length is then counted from the buffer itself, up to its first NUL, and is set
  // even after a fault.
  buffer[size - 1] = 0;
  if (lengthOut) *lengthOut = std::uint32_t(strnlen(buffer, size));
  if (st != CPU_DONE) cpu->LastStatus = st;
  return st;
}

TCpuStatus ApiWriteNarrowString(TCpuContext* cpu, std::uint8_t mode, std::uint64_t address,
                                const char* text, std::uint32_t count) {
  TCpuStatus st = CPU_DONE;
  if (mode == EMU_STR_NARROW) {
    // No terminator is added in either form: a caller that wants one counts it in `count`.
    st = EmuWriteGuestMemory(cpu, address, count, text);
  } else {
    // In pieces, so no text length needs a host buffer of its own.
    std::uint8_t wide[256];
    // The buffer holds 128 units, so 300 characters go out as pieces of 128, 128 and 44 at byte
    // offsets 0, 256 and 512. A fault ends the loop, and the pieces before it stay written.
    for (std::uint32_t done = 0; done < count && st == CPU_DONE;) {
      const std::uint32_t n = count - done < sizeof wide / 2 ? count - done : sizeof wide / 2;
      for (std::uint32_t i = 0; i < n; ++i) {
        wide[2 * i] = std::uint8_t(text[done + i]);
        wide[2 * i + 1] = 0;
      }
      st = EmuWriteGuestMemory(cpu, address + 2ULL * done, 2ULL * n, wide);
      done += n;
    }
  }
  if (st != CPU_DONE) cpu->LastStatus = st;
  return st;
}

std::uint64_t ApiVariableArguments(TCpuContext* cpu, unsigned fixed) {
  const std::uint64_t sp = cpu->Gpr[CPU_RSP];
  if (!ApiIs64(cpu)) return (sp + 8 + 4ULL * fixed) & 0xFFFFFFFFu;
  // The stub lowered RSP by 0x78 below the return address: the caller's
  // home area starts at RSP + 0x80.
  const std::uint64_t home = sp + 0x80;
  static constexpr std::uint8_t kRegisters[4] = {CPU_RCX, CPU_RDX, CPU_R8, CPU_R9};
  // With fixed = 2, R8 and R9 go to home + 16 and home + 24 and the answer is home + 16. From
  // fixed = 4 on nothing is stored, as the variable arguments are already on the stack.
  for (unsigned i = fixed; i < 4; ++i) ApiWriteGuestValue(cpu, home + 8 * i, cpu->Gpr[kRegisters[i]], 8);
  return home + 8ULL * fixed;
}

TCpuStatus ApiReadPointer(TCpuContext* cpu, std::uint64_t address, std::uint64_t* value) {
  std::uint8_t b[8] = {};
  TCpuStatus st = cpu->ReadData(cpu, address, cpu->StackSize, b);
  std::uint64_t v = 0;
  // Only StackSize bytes are joined, so a 4-byte read of 78 56 34 12 gives 0x12345678 with a zero
  // upper half. A failed read gives 0.
  for (unsigned i = 0; i < cpu->StackSize && i < 8; ++i) v |= std::uint64_t(b[i]) << (8 * i);
  *value = st == CPU_DONE ? v : 0;
  return st;
}

TCpuStatus ApiWritePointer(TCpuContext* cpu, std::uint64_t address, std::uint64_t value) {
  std::uint8_t b[8];
  for (unsigned i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
  // Writes the low StackSize bytes; with a size of 4 the upper half of the value is dropped.
  return cpu->WriteData(cpu, address, cpu->StackSize, b);
}
