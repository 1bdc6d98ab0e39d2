// ntdll's counted strings: STRING and UNICODE_STRING headers {Length,
// MaximumLength, Buffer} (16-bit byte counts, then the guest pointer at
// offset 4 or 8), their set-up, comparison, conversion and release, and the
// DOS-to-NT path conversion.
#include <cstdint>
#include <initializer_list>

#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/api_text.h"
#include "machine/memory/guest_memory.h"
#include "machine/memory/heap.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "platform/le_bytes.h"

namespace {

// The longest lengths a header can carry (Windows' own caps).
constexpr std::uint32_t kAnsiMaxLength = 0xFFFE;
constexpr std::uint32_t kUnicodeMaxLength = 0xFFFC;
constexpr std::uint32_t kAnsiToUnicodeLimit = 0x7FFF;
constexpr std::uint32_t kDosPathUnits = 260;  // terminator included

std::uint32_t BufferOffset(const TCpuContext* cpu) { return ApiIs64(cpu) ? 8 : 4; }

// Writes a header's lengths and buffer.
TCpuStatus WriteHeader(TCpuContext* cpu, std::uint64_t header, std::uint32_t length,
                       std::uint32_t maximum, std::uint64_t buffer) {
  std::uint8_t lengths[4];
  StoreLe(lengths, length, 2);
  StoreLe(lengths + 2, maximum, 2);
  if (TCpuStatus st = cpu->WriteData(cpu, header, 4, lengths); st != CPU_DONE) return st;
  return ApiWritePointer(cpu, header + BufferOffset(cpu), buffer);
}

// RtlInitAnsiString / RtlInitUnicodeString (&string, source): the source's
// length (cut to what a header can hold), room for its terminator, and the
// source itself; {0, 0, null} without a source. RAX as it was.
TCpuStatus InitString(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  const std::uint64_t header = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t source = ApiPointerArgument(cpu, a[1]);
  std::uint32_t length = 0, maximum = 0;
  if (source != 0) {
    const std::uint32_t unit = wide ? 2 : 1;
    const std::uint32_t cap = (wide ? kUnicodeMaxLength : kAnsiMaxLength) / unit;
    std::uint32_t characters = 0;
    if (TCpuStatus st = ApiGuestTextLength(cpu, source, wide, cap, &characters); st != CPU_DONE)
      return ApiFault(cpu, st);
    length = characters * unit;
    maximum = length + unit;
  }
  if (TCpuStatus st = WriteHeader(cpu, header, length, maximum, source); st != CPU_DONE)
    return ApiFault(cpu, st);
  return CPU_DONE;
}

}  // namespace

TCpuStatus Api_RtlInitAnsiString(TCpuContext* cpu, std::uint64_t* a) { return InitString(cpu, a, false); }
TCpuStatus Api_RtlInitUnicodeString(TCpuContext* cpu, std::uint64_t* a) { return InitString(cpu, a, true); }

// RtlEqualUnicodeString (&first, &second, case-insensitive): TRUE when the
// lengths and all units agree, ASCII letters of both folded when asked.
TCpuStatus Api_RtlEqualUnicodeString(TCpuContext* cpu, std::uint64_t* a) {
  cpu->Gpr[CPU_RAX] = 0;
  TEmuStringCapture first{}, second{};
  NTSTATUS st = EmuCaptureGuestCountedString(cpu, ApiPointerArgument(cpu, a[0]), &first);
  if (st == 0) st = EmuCaptureGuestCountedString(cpu, ApiPointerArgument(cpu, a[1]), &second);
  if (st == STATUS_ACCESS_VIOLATION) {
    // The capture's read left CR2 and the error code.
    EmuFreeStringCapture(&first);
    return ApiFault(cpu, CPU_FAULT_PF);
  }
  const bool fold = (a[2] & 0xFF) != 0;
  bool equal = st == 0 && first.Length == second.Length;
  for (std::uint32_t i = 0; equal && i < first.Length / 2u; ++i) {
    std::uint16_t x = first.Buffer[i], y = second.Buffer[i];
    if (fold) {
      x = ApiAsciiLower(x);
      y = ApiAsciiLower(y);
    }
    equal = x == y;
  }
  EmuFreeStringCapture(&first);
  EmuFreeStringCapture(&second);
  cpu->Gpr[CPU_RAX] = equal ? 1 : 0;
  return CPU_DONE;
}

// RtlFreeAnsiString / RtlFreeUnicodeString (&string): the default-heap
// block at the string's buffer goes back, if one starts there.
TCpuStatus Api_RtlFreeAnsiString(TCpuContext* cpu, std::uint64_t* a) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  std::uint64_t buffer = 0;
  if (TCpuStatus st = ApiReadPointer(cpu, ApiPointerArgument(cpu, a[0]) + BufferOffset(cpu), &buffer);
      st != CPU_DONE)
    return ApiFault(cpu, st);
  if (buffer != 0 && process->DefaultHeap) EmuFreeHeap(process, process->DefaultHeap, buffer);
  return CPU_DONE;
}

// RtlAnsiStringToUnicodeString (&target, &source, allocate): NTSTATUS.
TCpuStatus Api_RtlAnsiStringToUnicodeString(TCpuContext* cpu, std::uint64_t* a) {
  TEmuProcess* process = ApiCallerProcess(cpu);
  const std::uint64_t target = ApiPointerArgument(cpu, a[0]);
  const bool allocate = (a[2] & 0xFF) != 0;
  std::uint8_t header[16] = {};
  if (cpu->ReadData(cpu, ApiPointerArgument(cpu, a[1]), ApiIs64(cpu) ? 16 : 8, header) != CPU_DONE)
    return ApiAnswerStatus(cpu, STATUS_ACCESS_VIOLATION);
  const std::uint32_t length = LoadLe16(header);
  const std::uint64_t source = LoadLe(header + BufferOffset(cpu), ApiIs64(cpu) ? 8 : 4);
  if (source == 0 && length != 0) return ApiAnswerStatus(cpu, STATUS_INVALID_PARAMETER);
  // The text must be readable, whatever else is wrong.
  for (std::uint32_t done = 0; done < length;) {
    std::uint8_t piece[1024];
    const std::uint32_t n = length - done < sizeof piece ? length - done : std::uint32_t(sizeof piece);
    if (cpu->ReadData(cpu, source + done, n, piece) != CPU_DONE)
      return ApiAnswerStatus(cpu, STATUS_ACCESS_VIOLATION);
    done += n;
  }
  if (length >= kAnsiToUnicodeLimit) return ApiAnswerStatus(cpu, STATUS_INVALID_PARAMETER_2);
  const std::uint32_t need = 2 * length + 2;
  std::uint64_t buffer = 0;
  std::uint32_t maximum = 0;
  if (allocate) {
    buffer = process->DefaultHeap ? EmuAllocateHeap(process, process->DefaultHeap, need, 0) : 0;
    if (buffer == 0) return ApiAnswerStatus(cpu, STATUS_NO_MEMORY);
    maximum = need;
  } else {
    std::uint8_t mine[16] = {};
    if (TCpuStatus st = cpu->ReadData(cpu, target, ApiIs64(cpu) ? 16 : 8, mine); st != CPU_DONE)
      return ApiFault(cpu, st);
    maximum = LoadLe16(mine + 2);
    buffer = LoadLe(mine + BufferOffset(cpu), ApiIs64(cpu) ? 8 : 4);
    if (maximum < need) return ApiAnswerStatus(cpu, STATUS_BUFFER_OVERFLOW);
  }
  static constexpr std::uint16_t kZero = 0;
  TCpuStatus st = WriteHeader(cpu, target, 2 * length, maximum, buffer);
  if (st == CPU_DONE)
    st = ApiMapGuestText(cpu, source, false, buffer, true, length, [](std::uint16_t c) { return c; });
  if (st == CPU_DONE) st = ApiWriteGuestText(cpu, buffer + 2ull * length, true, &kZero, 1);
  if (st != CPU_DONE) {
    if (allocate) EmuFreeHeap(process, process->DefaultHeap, buffer);
    return ApiFault(cpu, st);
  }
  return ApiAnswerStatus(cpu, 0);
}

// RtlDosPathNameToNtPathName_U (DOS path, &NT path, &file part, &relative
// name): "X:..." becomes "\??\X:...", "\\?\X:..." becomes "\??\X:..."; the
// text goes into a new block of the default heap. Relative and UNC paths
// answer FALSE. The file part and the relative name are not written.
TCpuStatus Api_RtlDosPathNameToNtPathName_U(TCpuContext* cpu, std::uint64_t* a) {
  cpu->Gpr[CPU_RAX] = 0;
  TEmuProcess* process = ApiCallerProcess(cpu);
  std::uint16_t path[kDosPathUnits + 4];
  std::uint32_t length = 0;
  if (TCpuStatus st = ApiReadGuestText(cpu, ApiPointerArgument(cpu, a[0]), true, kDosPathUnits - 1,
                                       path, &length);
      st != CPU_DONE)
    return ApiFault(cpu, st);
  std::uint16_t nt[kDosPathUnits + 4];
  std::uint32_t n = 0;
  std::uint32_t room = 0;
  if (length > 6 && path[0] == '\\' && path[1] == '\\' && path[2] == '?' && path[3] == '\\' &&
      path[5] == ':') {
    for (std::uint32_t i = 0; i < length; ++i) nt[n++] = path[i];
    nt[1] = '?';
    room = 522;
  } else if (length >= 3 && path[1] == ':') {
    for (std::uint16_t c : {u'\\', u'?', u'?', u'\\'}) nt[n++] = c;
    for (std::uint32_t i = 0; i < length; ++i) nt[n++] = path[i];
    room = 538;
  } else {
    return CPU_DONE;
  }
  nt[n] = 0;
  const std::uint64_t buffer =
      process->DefaultHeap ? EmuAllocateHeap(process, process->DefaultHeap, room, 0) : 0;
  if (buffer == 0) return CPU_DONE;
  TCpuStatus st = ApiWriteGuestText(cpu, buffer, true, nt, n + 1);
  if (st == CPU_DONE) st = WriteHeader(cpu, ApiPointerArgument(cpu, a[1]), 2 * n, room, buffer);
  if (st != CPU_DONE) {
    EmuFreeHeap(process, process->DefaultHeap, buffer);
    return ApiFault(cpu, st);
  }
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}
