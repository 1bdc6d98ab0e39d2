// The small user32 text routines packed programs call early: character
// stepping, ASCII case mapping of characters, strings and buffers,
// formatted printing into a buffer (the guest printf engine), and the
// keyboard of a United States English workstation.
#include <cstdint>

#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/api_text.h"
#include "machine/memory/guest_format.h"
#include "machine/memory/guest_memory.h"

namespace {

// Characters a case mapping or a counted mapping takes at most.
constexpr std::uint32_t kMapLimit = 32768;
// wsprintf and wvsprintf write at most 1,024 characters with the
// terminator, the size of the buffer their callers are promised to need.
constexpr std::uint32_t kWsprintfCharacters = 1024;

constexpr std::uint32_t kUsEnglishLayout = 0x04090409;

// Case mapping: ASCII letters only; a UTF-16 unit keeps its high byte.
std::uint16_t MapCase(std::uint16_t c, bool upper) {
  const std::uint16_t low = c & 0xFF;
  return std::uint16_t((c & 0xFF00) | (upper ? ApiAsciiUpper(low) : ApiAsciiLower(low)));
}

// CharLower, CharUpper: a single character (a value below 0x10000), or a
// string mapped in place up to its terminator.
TCpuStatus CaseString(TCpuContext* cpu, const std::uint64_t* a, bool wide, bool upper) {
  const std::uint64_t value = ApiPointerArgument(cpu, a[0]);
  if (value < 0x10000) {
    // The 8-bit form drops the high byte of the character.
    return ApiAnswer(cpu, MapCase(wide ? std::uint16_t(value) : std::uint8_t(value), upper));
  }
  std::uint32_t length = 0;
  if (TCpuStatus st = EmuGetGuestStringLength(cpu, wide ? EMU_STR_WIDE : EMU_STR_NARROW, value,
                                              65536, &length);
      st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  std::uint32_t count = length + 1;  // the terminator goes through too
  if (count > kMapLimit) count = kMapLimit;
  if (TCpuStatus st = ApiMapGuestText(cpu, value, wide, value, wide, count,
                                      [upper](std::uint16_t c) { return MapCase(c, upper); });
      st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  return ApiAnswer(cpu, value);
}

// CharLowerBuff, CharUpperBuff: `cchLength` characters, zeros included.
TCpuStatus CaseBuffer(TCpuContext* cpu, const std::uint64_t* a, bool wide, bool upper) {
  const std::uint64_t buffer = ApiPointerArgument(cpu, a[0]);
  std::uint32_t count = std::uint32_t(a[1]);
  if (count > kMapLimit) count = kMapLimit;
  cpu->Gpr[CPU_RAX] = 0;
  if (count == 0) return CPU_DONE;
  if (TCpuStatus st = ApiMapGuestText(cpu, buffer, wide, buffer, wide, count,
                                      [upper](std::uint16_t c) { return MapCase(c, upper); });
      st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  return ApiAnswer(cpu, count);
}

TCpuStatus CharNext(TCpuContext* cpu, const std::uint64_t* a, unsigned unit) {
  const std::uint64_t at = ApiPointerArgument(cpu, a[0]);
  std::uint8_t c[2] = {};
  if (TCpuStatus st = cpu->ReadData(cpu, at, unit, c); st != CPU_DONE) return ApiGuestFault(cpu, st);
  const bool end = unit == 1 ? c[0] == 0 : (c[0] | c[1]) == 0;
  return ApiAnswer(cpu, end ? at : at + unit);
}

TCpuStatus CharPrev(TCpuContext* cpu, const std::uint64_t* a, unsigned unit) {
  const std::uint64_t start = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t current = ApiPointerArgument(cpu, a[1]);
  return ApiAnswer(cpu, start < current ? current - unit : current);
}

// wsprintf and wvsprintf: at most 1,023 characters and the terminator. A
// text that filled them is cut there, terminated, and answers 1,024, as
// Wine's user32 does (also for exactly 1,023 characters).
TCpuStatus Wsprintf(TCpuContext* cpu, bool wide, std::uint64_t buffer, std::uint64_t format,
                    std::uint64_t arguments) {
  const unsigned unit = wide ? 2 : 1;
  buffer = ApiPointerArgument(cpu, buffer);
  const std::uint32_t room = kWsprintfCharacters - 1;
  const std::uint32_t count = EmuFormatGuestString(cpu, wide, buffer, room * unit,
                                                   ApiPointerArgument(cpu, format), arguments);
  if (cpu->LastStatus != CPU_DONE) return cpu->LastStatus;
  if (count < room) return ApiAnswer(cpu, count);
  // The engine filled the room without a terminator.
  if (TCpuStatus st = ApiWriteGuestValue(cpu, buffer + std::uint64_t(room) * unit, 0, unit);
      st != CPU_DONE)
    return ApiGuestFault(cpu, st);
  return ApiAnswer(cpu, kWsprintfCharacters);
}

}  // namespace

TCpuStatus Api_CharNextA(TCpuContext* cpu, std::uint64_t* a) { return CharNext(cpu, a, 1); }
TCpuStatus Api_CharNextW(TCpuContext* cpu, std::uint64_t* a) { return CharNext(cpu, a, 2); }
TCpuStatus Api_CharPrevA(TCpuContext* cpu, std::uint64_t* a) { return CharPrev(cpu, a, 1); }
TCpuStatus Api_CharPrevW(TCpuContext* cpu, std::uint64_t* a) { return CharPrev(cpu, a, 2); }
TCpuStatus Api_CharLowerA(TCpuContext* cpu, std::uint64_t* a) { return CaseString(cpu, a, false, false); }
TCpuStatus Api_CharLowerW(TCpuContext* cpu, std::uint64_t* a) { return CaseString(cpu, a, true, false); }
TCpuStatus Api_CharUpperA(TCpuContext* cpu, std::uint64_t* a) { return CaseString(cpu, a, false, true); }
TCpuStatus Api_CharUpperW(TCpuContext* cpu, std::uint64_t* a) { return CaseString(cpu, a, true, true); }
TCpuStatus Api_CharLowerBuffA(TCpuContext* cpu, std::uint64_t* a) { return CaseBuffer(cpu, a, false, false); }
TCpuStatus Api_CharLowerBuffW(TCpuContext* cpu, std::uint64_t* a) { return CaseBuffer(cpu, a, true, false); }
TCpuStatus Api_CharUpperBuffA(TCpuContext* cpu, std::uint64_t* a) { return CaseBuffer(cpu, a, false, true); }
TCpuStatus Api_CharUpperBuffW(TCpuContext* cpu, std::uint64_t* a) { return CaseBuffer(cpu, a, true, true); }

TCpuStatus Api_wvsprintfA(TCpuContext* cpu, std::uint64_t* a) {
  return Wsprintf(cpu, false, a[0], a[1], ApiPointerArgument(cpu, a[2]));
}
TCpuStatus Api_wvsprintfW(TCpuContext* cpu, std::uint64_t* a) {
  return Wsprintf(cpu, true, a[0], a[1], ApiPointerArgument(cpu, a[2]));
}
TCpuStatus Api_wsprintfA(TCpuContext* cpu, std::uint64_t* a) {
  return Wsprintf(cpu, false, a[0], a[1], ApiVariableArguments(cpu, 2));
}
TCpuStatus Api_wsprintfW(TCpuContext* cpu, std::uint64_t* a) {
  return Wsprintf(cpu, true, a[0], a[1], ApiVariableArguments(cpu, 2));
}

TCpuStatus Api_GetKeyboardType(TCpuContext* cpu, std::uint64_t* a) {
  // The IBM enhanced keyboard: type 4, subtype 0, 12 function keys.
  switch (std::uint32_t(a[0])) {
    case 0: return ApiAnswer(cpu, 4);
    case 2: return ApiAnswer(cpu, 12);
    default: return ApiAnswer(cpu, 0);
  }
}

TCpuStatus Api_GetKeyboardLayout(TCpuContext* cpu, std::uint64_t*) {
  return ApiAnswer(cpu, kUsEnglishLayout);
}

TCpuStatus Api_GetKeyboardLayoutList(TCpuContext* cpu, std::uint64_t* a) {
  if (std::uint32_t(a[0]) != 0)
    if (TCpuStatus st = ApiWriteGuestValue(cpu, ApiPointerArgument(cpu, a[1]), kUsEnglishLayout,
                                           cpu->StackSize);
        st != CPU_DONE)
      return ApiGuestFault(cpu, st);
  return ApiAnswer(cpu, 1);
}
