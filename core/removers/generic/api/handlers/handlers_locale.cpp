// Code pages and locale. The emulated system speaks one code page: a byte
// is the UTF-16 unit of the same value and a unit goes back as its low byte,
// whatever code page is named; case rules cover the ASCII letters; locale
// queries answer English. Buffers a caller names are never written past:
// a count too small for the answer is ERROR_INSUFFICIENT_BUFFER.
#include <cstdint>

#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/api_text.h"
#include "platform/win_constants.h"
#include "machine/memory/guest_memory.h"
#include "machine/processes/process.h"
#include "platform/le_bytes.h"

namespace {

// Longest conversion and character-type run, and longest mapped text.
constexpr std::uint32_t kConvertLimit = 32768;
constexpr std::uint32_t kMapLimit = 65536;

constexpr std::uint32_t kLcmapLowercase = 0x100;
constexpr std::uint32_t kLcmapUppercase = 0x200;
constexpr std::uint32_t kLocaleReturnNumber = 0x20000000;

// TEB CurrentLocale.
constexpr std::uint32_t kTebLocale32 = 0xC4;
constexpr std::uint32_t kTebLocale64 = 0x108;

// Windows' character types of U+0000 to U+00FF (CT_CTYPE1, CT_CTYPE2,
// CT_CTYPE3); code points above have none.
constexpr std::uint16_t kCtype1[256] = {
    0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220,  // U+0000
    0x0220, 0x0268, 0x0228, 0x0228, 0x0228, 0x0228, 0x0220, 0x0220,  // U+0008
    0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220,  // U+0010
    0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220,  // U+0018
    0x0248, 0x0210, 0x0210, 0x0210, 0x0210, 0x0210, 0x0210, 0x0210,  // U+0020
    0x0210, 0x0210, 0x0210, 0x0210, 0x0210, 0x0210, 0x0210, 0x0210,  // U+0028
    0x0284, 0x0284, 0x0284, 0x0284, 0x0284, 0x0284, 0x0284, 0x0284,  // U+0030
    0x0284, 0x0284, 0x0210, 0x0210, 0x0210, 0x0210, 0x0210, 0x0210,  // U+0038
    0x0210, 0x0381, 0x0381, 0x0381, 0x0381, 0x0381, 0x0381, 0x0301,  // U+0040
    0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301,  // U+0048
    0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301,  // U+0050
    0x0301, 0x0301, 0x0301, 0x0210, 0x0210, 0x0210, 0x0210, 0x0210,  // U+0058
    0x0210, 0x0382, 0x0382, 0x0382, 0x0382, 0x0382, 0x0382, 0x0302,  // U+0060
    0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0302,  // U+0068
    0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0302,  // U+0070
    0x0302, 0x0302, 0x0302, 0x0210, 0x0210, 0x0210, 0x0210, 0x0220,  // U+0078
    0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0228, 0x0220, 0x0220,  // U+0080
    0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220,  // U+0088
    0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220,  // U+0090
    0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220, 0x0220,  // U+0098
    0x0248, 0x0210, 0x0210, 0x0210, 0x0210, 0x0210, 0x0210, 0x0210,  // U+00A0
    0x0210, 0x0210, 0x0312, 0x0210, 0x0210, 0x0230, 0x0210, 0x0210,  // U+00A8
    0x0210, 0x0210, 0x0214, 0x0214, 0x0210, 0x0312, 0x0210, 0x0210,  // U+00B0
    0x0210, 0x0214, 0x0312, 0x0210, 0x0210, 0x0210, 0x0210, 0x0210,  // U+00B8
    0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301,  // U+00C0
    0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301,  // U+00C8
    0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0210,  // U+00D0
    0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0301, 0x0302,  // U+00D8
    0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0302,  // U+00E0
    0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0302,  // U+00E8
    0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0210,  // U+00F0
    0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0302, 0x0302,  // U+00F8
};
constexpr std::uint16_t kCtype2[256] = {
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // U+0000
    0x0000, 0x0009, 0x0008, 0x0009, 0x000a, 0x0008, 0x0000, 0x0000,  // U+0008
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // U+0010
    0x0000, 0x0000, 0x0000, 0x0000, 0x0008, 0x0008, 0x0008, 0x0009,  // U+0018
    0x000a, 0x000b, 0x000b, 0x0005, 0x0005, 0x0005, 0x000b, 0x000b,  // U+0020
    0x000b, 0x000b, 0x000b, 0x0004, 0x0007, 0x0004, 0x0007, 0x0007,  // U+0028
    0x0003, 0x0003, 0x0003, 0x0003, 0x0003, 0x0003, 0x0003, 0x0003,  // U+0030
    0x0003, 0x0003, 0x0007, 0x000b, 0x000b, 0x000b, 0x000b, 0x000b,  // U+0038
    0x000b, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001,  // U+0040
    0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001,  // U+0048
    0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001,  // U+0050
    0x0001, 0x0001, 0x0001, 0x000b, 0x000b, 0x000b, 0x000b, 0x000b,  // U+0058
    0x000b, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001,  // U+0060
    0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001,  // U+0068
    0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001,  // U+0070
    0x0001, 0x0001, 0x0001, 0x000b, 0x000b, 0x000b, 0x000b, 0x0000,  // U+0078
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0008, 0x0000, 0x0000,  // U+0080
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // U+0088
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // U+0090
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // U+0098
    0x0007, 0x000b, 0x0005, 0x0005, 0x0005, 0x0005, 0x000b, 0x000b,  // U+00A0
    0x000b, 0x000b, 0x0001, 0x000b, 0x000b, 0x0000, 0x000b, 0x000b,  // U+00A8
    0x0005, 0x0005, 0x0003, 0x0003, 0x000b, 0x0001, 0x000b, 0x000b,  // U+00B0
    0x000b, 0x0003, 0x0001, 0x000b, 0x000b, 0x000b, 0x000b, 0x000b,  // U+00B8
    0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001,  // U+00C0
    0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001,  // U+00C8
    0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x000b,  // U+00D0
    0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001,  // U+00D8
    0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001,  // U+00E0
    0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001,  // U+00E8
    0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x000b,  // U+00F0
    0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001, 0x0001,  // U+00F8
};
constexpr std::uint16_t kCtype3[256] = {
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // U+0000
    0x0000, 0x0008, 0x0008, 0x0008, 0x0008, 0x0008, 0x0000, 0x0000,  // U+0008
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // U+0010
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // U+0018
    0x0048, 0x0048, 0x0448, 0x0048, 0x0448, 0x0048, 0x0048, 0x0440,  // U+0020
    0x0048, 0x0048, 0x0048, 0x0048, 0x0048, 0x0440, 0x0048, 0x0448,  // U+0028
    0x0040, 0x0040, 0x0040, 0x0040, 0x0040, 0x0040, 0x0040, 0x0040,  // U+0030
    0x0040, 0x0040, 0x0048, 0x0048, 0x0048, 0x0448, 0x0048, 0x0048,  // U+0038
    0x0448, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040,  // U+0040
    0x8040, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040,  // U+0048
    0x8040, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040,  // U+0050
    0x8040, 0x8040, 0x8040, 0x0048, 0x0448, 0x0048, 0x044a, 0x0448,  // U+0058
    0x044a, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040,  // U+0060
    0x8040, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040,  // U+0068
    0x8040, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040, 0x8040,  // U+0070
    0x8040, 0x8040, 0x8040, 0x0048, 0x0048, 0x0048, 0x0448, 0x0000,  // U+0078
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // U+0080
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // U+0088
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // U+0090
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,  // U+0098
    0x0008, 0x0008, 0x0048, 0x0048, 0x0008, 0x0048, 0x0048, 0x0008,  // U+00A0
    0x040a, 0x0008, 0x8400, 0x0008, 0x0048, 0x0408, 0x0008, 0x044a,  // U+00A8
    0x0008, 0x0008, 0x0000, 0x0000, 0x040a, 0x8008, 0x0008, 0x000a,  // U+00B0
    0x040a, 0x0000, 0x8400, 0x0008, 0x0000, 0x0000, 0x0000, 0x0008,  // U+00B8
    0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x8000, 0x8003,  // U+00C0
    0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x8003,  // U+00C8
    0x8000, 0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x0008,  // U+00D0
    0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x8000, 0x8000,  // U+00D8
    0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x8000, 0x8003,  // U+00E0
    0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x8003,  // U+00E8
    0x8000, 0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x0008,  // U+00F0
    0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x8003, 0x8000, 0x8003,  // U+00F8
};

std::int32_t Signed(std::uint64_t value) { return std::int32_t(std::uint32_t(value)); }

TCpuStatus FailWith(TCpuContext* cpu, std::uint32_t error) {
  ApiSetLastError(cpu, error);
  cpu->Gpr[CPU_RAX] = 0;
  return CPU_DONE;
}

// A count argument: a negative one is the text's length (up to `limit`)
// and its terminator. A fault reading the text is the result.
TCpuStatus CountOf(TCpuContext* cpu, std::uint64_t text, bool wide, std::int32_t given,
                   std::uint32_t limit, std::uint64_t* count) {
  *count = std::uint32_t(given);
  if (given >= 0) return CPU_DONE;
  std::uint32_t length = 0;
  const TCpuStatus st = ApiGuestTextLength(cpu, text, wide, limit, &length);
  *count = std::uint64_t(length) + 1;
  return st;
}

// The target's room in characters: 0 asks for the count (answered here),
// a negative room or one short of the count fails. False when the call
// goes on.
bool AnsweredByRoom(TCpuContext* cpu, std::int32_t room, std::uint64_t count) {
  if (room == 0) {
    cpu->Gpr[CPU_RAX] = count;
    return true;
  }
  if (room > 0 && std::uint64_t(room) >= count) return false;
  FailWith(cpu, room < 0 ? API_ERROR_INVALID_PARAMETER : API_ERROR_INSUFFICIENT_BUFFER);
  return true;
}

// MultiByteToWideChar (code page, flags, source, source bytes, target,
// target units) and WideCharToMultiByte (code page, flags, source, source
// units, target, target bytes, default character, used default): code
// page, flags and default character play no part.
TCpuStatus Convert(TCpuContext* cpu, const std::uint64_t* a, bool toWide) {
  const bool wideIn = !toWide;
  const std::uint64_t source = ApiPointerArgument(cpu, a[2]);
  const std::uint64_t target = ApiPointerArgument(cpu, a[4]);
  std::uint64_t count = 0;
  if (TCpuStatus st = CountOf(cpu, source, wideIn, Signed(a[3]), kConvertLimit, &count); st != CPU_DONE)
    return ApiFault(cpu, st);
  if (count > kConvertLimit) count = kConvertLimit;
  cpu->Gpr[CPU_RAX] = 0;
  if (count == 0 || AnsweredByRoom(cpu, Signed(a[5]), count)) return CPU_DONE;
  if (TCpuStatus st = ApiMapGuestText(cpu, source, wideIn, target, toWide, std::uint32_t(count),
                                      [](std::uint16_t c) { return c; });
      st != CPU_DONE)
    return ApiFault(cpu, st);
  cpu->Gpr[CPU_RAX] = count;
  return CPU_DONE;
}

// CompareStringA/W (locale, flags, first, first length, second, second
// length): 1, 2 or 3 for less, equal, greater; a negative length runs to
// the terminator. NORM_IGNORECASE (1) is the only flag that counts.
TCpuStatus CompareString(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  const std::uint64_t first = ApiPointerArgument(cpu, a[2]);
  const std::uint64_t second = ApiPointerArgument(cpu, a[4]);
  if (first == 0 || second == 0) return FailWith(cpu, API_ERROR_INVALID_PARAMETER);
  auto limit = [](std::int32_t length) {
    return length < 0 || std::uint32_t(length) > API_COMPARE_LIMIT ? API_COMPARE_LIMIT
                                                                    : std::uint32_t(length);
  };
  TApiTextReader x(cpu, first, wide, limit(Signed(a[3])));
  TApiTextReader y(cpu, second, wide, limit(Signed(a[5])));
  TCpuStatus fault = CPU_DONE;
  const int order = ApiWordCompare(x, y, (a[1] & 1) != 0, &fault);
  if (fault != CPU_DONE) return ApiFault(cpu, fault);
  cpu->Gpr[CPU_RAX] = std::uint64_t(2 + order);
  return CPU_DONE;
}

// LCMapStringA/W (locale, flags, source, count, target, target count):
// LCMAP_LOWERCASE or LCMAP_UPPERCASE over the ASCII letters.
TCpuStatus LCMapString(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  const std::uint32_t flags = std::uint32_t(a[1]);
  const std::uint64_t source = ApiPointerArgument(cpu, a[2]);
  const std::uint64_t target = ApiPointerArgument(cpu, a[4]);
  if (Signed(a[3]) == 0) return FailWith(cpu, API_ERROR_INVALID_PARAMETER);
  if (!(flags & (kLcmapLowercase | kLcmapUppercase))) return FailWith(cpu, API_ERROR_INVALID_FLAGS);
  std::uint64_t count = 0;
  if (TCpuStatus st = CountOf(cpu, source, wide, Signed(a[3]), kMapLimit, &count); st != CPU_DONE)
    return ApiFault(cpu, st);
  cpu->Gpr[CPU_RAX] = 0;
  if (count > kMapLimit || AnsweredByRoom(cpu, Signed(a[5]), count)) return CPU_DONE;
  const bool lower = (flags & kLcmapLowercase) != 0;
  const TCpuStatus st = ApiMapGuestText(cpu, source, wide, target, wide, std::uint32_t(count),
                                        [lower](std::uint16_t c) {
                                          return lower ? ApiAsciiLower(c) : ApiAsciiUpper(c);
                                        });
  if (st != CPU_DONE) return ApiFault(cpu, st);
  cpu->Gpr[CPU_RAX] = count;
  return CPU_DONE;
}

// GetLocaleInfoA/W (locale, type, buffer, size): "English" for every
// question, or with LOCALE_RETURN_NUMBER the number 9 as a 32-bit value.
TCpuStatus GetLocaleInfo(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  const std::uint64_t buffer = ApiPointerArgument(cpu, a[2]);
  const std::int32_t size = Signed(a[3]);
  const bool number = (a[1] & kLocaleReturnNumber) != 0;
  // The answer's size in the caller's characters.
  const std::uint32_t need = number ? (wide ? 2 : 4) : 8;
  if (size == 0) {
    cpu->Gpr[CPU_RAX] = need;
    return CPU_DONE;
  }
  if (size < 0) return FailWith(cpu, API_ERROR_INVALID_PARAMETER);
  if (std::uint32_t(size) < need) return FailWith(cpu, API_ERROR_INSUFFICIENT_BUFFER);
  TCpuStatus st;
  if (number) {
    std::uint8_t value[4];
    StoreLe(value, 9, 4);
    st = cpu->WriteData(cpu, buffer, 4, value);
  } else {
    static constexpr std::uint16_t kEnglish[8] = {'E', 'n', 'g', 'l', 'i', 's', 'h', 0};
    st = ApiWriteGuestText(cpu, buffer, wide, kEnglish, 8);
  }
  if (st != CPU_DONE) return ApiFault(cpu, st);
  cpu->Gpr[CPU_RAX] = need;
  return CPU_DONE;
}

}  // namespace

TCpuStatus Api_GetACP(TCpuContext* cpu, std::uint64_t*) {
  cpu->Gpr[CPU_RAX] = 1252;
  return CPU_DONE;
}

TCpuStatus Api_GetOEMCP(TCpuContext* cpu, std::uint64_t*) {
  cpu->Gpr[CPU_RAX] = 437;
  return CPU_DONE;
}

// GetCPInfo (code page, &info): CPINFO {MaxCharSize 1, DefaultChar "?",
// no lead bytes} for any code page.
TCpuStatus Api_GetCPInfo(TCpuContext* cpu, std::uint64_t* a) {
  std::uint8_t info[18] = {};
  StoreLe(info, 1, 4);
  info[4] = '?';
  if (TCpuStatus st = cpu->WriteData(cpu, ApiPointerArgument(cpu, a[1]), sizeof info, info);
      st != CPU_DONE)
    return ApiFault(cpu, st);
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}

TCpuStatus Api_MultiByteToWideChar(TCpuContext* cpu, std::uint64_t* a) { return Convert(cpu, a, true); }
TCpuStatus Api_WideCharToMultiByte(TCpuContext* cpu, std::uint64_t* a) { return Convert(cpu, a, false); }
TCpuStatus Api_CompareStringA(TCpuContext* cpu, std::uint64_t* a) { return CompareString(cpu, a, false); }
TCpuStatus Api_CompareStringW(TCpuContext* cpu, std::uint64_t* a) { return CompareString(cpu, a, true); }
TCpuStatus Api_LCMapStringA(TCpuContext* cpu, std::uint64_t* a) { return LCMapString(cpu, a, false); }
TCpuStatus Api_LCMapStringW(TCpuContext* cpu, std::uint64_t* a) { return LCMapString(cpu, a, true); }
TCpuStatus Api_GetLocaleInfoA(TCpuContext* cpu, std::uint64_t* a) { return GetLocaleInfo(cpu, a, false); }
TCpuStatus Api_GetLocaleInfoW(TCpuContext* cpu, std::uint64_t* a) { return GetLocaleInfo(cpu, a, true); }

// GetStringTypeW (info type, source, count, &types): one 16-bit type word
// per unit.
TCpuStatus Api_GetStringTypeW(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint32_t type = std::uint32_t(a[0]);
  const std::uint64_t source = ApiPointerArgument(cpu, a[1]);
  const std::int32_t given = Signed(a[2]);
  const std::uint64_t target = ApiPointerArgument(cpu, a[3]);
  if (source == 0 || given == 0 || target == 0) return FailWith(cpu, API_ERROR_INVALID_PARAMETER);
  const std::uint16_t* table = type == 1 ? kCtype1 : type == 2 ? kCtype2 : type == 4 ? kCtype3 : nullptr;
  if (!table) return FailWith(cpu, API_ERROR_INVALID_FLAGS);
  std::uint64_t count = 0;
  if (TCpuStatus st = CountOf(cpu, source, true, given, kConvertLimit, &count); st != CPU_DONE)
    return ApiFault(cpu, st);
  if (count > kConvertLimit) count = kConvertLimit;
  const TCpuStatus st = ApiMapGuestText(cpu, source, true, target, true, std::uint32_t(count), [table](std::uint16_t c) {
    return c <= 0xFF ? table[c] : std::uint16_t(0);
  });
  if (st != CPU_DONE) return ApiFault(cpu, st);
  cpu->Gpr[CPU_RAX] = 1;
  return CPU_DONE;
}

// SetThreadLocale (locale): the TEB's CurrentLocale; RAX as it was.
TCpuStatus Api_SetThreadLocale(TCpuContext* cpu, std::uint64_t* a) {
  if (const TEmuThread* thread = ApiCallerThread(cpu)) {
    std::uint8_t value[4];
    StoreLe(value, a[0], 4);
    cpu->WriteData(cpu, thread->TebAddress + (ApiIs64(cpu) ? kTebLocale64 : kTebLocale32), 4, value);
  }
  return CPU_DONE;
}

// MulDiv (number, numerator, denominator): the 64-bit product divided and
// rounded half away from zero, with the sign of the three; -1 for a zero
// denominator or a result outside 32 bits.
TCpuStatus Api_MulDiv(TCpuContext* cpu, std::uint64_t* a) {
  const std::int64_t number = Signed(a[0]), numerator = Signed(a[1]), denominator = Signed(a[2]);
  std::int64_t result = -1;
  if (denominator != 0) {
    const bool negative = ((number < 0) ^ (numerator < 0) ^ (denominator < 0)) != 0;
    const std::uint64_t magnitude = std::uint64_t(number < 0 ? -number : number) *
                                    std::uint64_t(numerator < 0 ? -numerator : numerator);
    const std::uint64_t divisor = std::uint64_t(denominator < 0 ? -denominator : denominator);
    const std::uint64_t quotient = (magnitude + divisor / 2) / divisor;
    if (negative && quotient <= 0x80000000ull)
      result = -std::int64_t(quotient);
    else if (!negative && quotient <= 0x7FFFFFFFull)
      result = std::int64_t(quotient);
  }
  cpu->Gpr[CPU_RAX] = std::uint64_t(result);
  return CPU_DONE;
}
