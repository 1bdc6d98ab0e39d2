// The C run time's formatted output into a buffer: sprintf, swprintf and
// vsprintf (bounded only by the engine's limit), the counted forms
// _snprintf, _snwprintf, _vsnprintf and _vsnwprintf, and printf, whose text
// goes nowhere. The counted forms answer as msvcrt does: the count of
// characters when the text and its terminator fit, the count without a
// terminator when only the text fits, and -1 when the text was cut.
#include "api/handlers/handlers_crt_format.h"

#include "api/api_frame.h"
#include "api/api_status.h"
#include "machine/memory/guest_format.h"

namespace {

constexpr std::uint32_t kCut = 0xFFFFFFFFu;  // -1 as the C run time's int
// What printf answers: its text is not shown anywhere.
constexpr std::uint32_t kPrintfAnswer = 16;

TCpuStatus Unbounded(TCpuContext* cpu, bool wide, std::uint64_t buffer, std::uint64_t format,
                     std::uint64_t arguments) {
  std::uint32_t count = 0;
  if (TCpuStatus st = ApiFormatGuestText(cpu, wide, ApiPointerArgument(cpu, buffer),
                                         API_PRINTF_LIMIT,
                                         ApiPointerArgument(cpu, format), arguments, &count);
      st != CPU_DONE)
    return st;
  return ApiAnswer(cpu, count);
}

// `characters`: the guest's count of characters the buffer holds (the
// caller's size_t).
TCpuStatus Counted(TCpuContext* cpu, bool wide, std::uint64_t buffer, std::uint64_t characters,
                   std::uint64_t format, std::uint64_t arguments) {
  characters = ApiPointerArgument(cpu, characters);
  const std::uint64_t unit = wide ? 2 : 1;
  // A count beyond what the engine can produce is as good as no bound.
  const std::uint64_t most = 0xFFFFFFFFu / unit;
  const std::uint32_t room = std::uint32_t(characters < most ? characters : most);
  std::uint32_t count = 0;
  if (TCpuStatus st = ApiFormatGuestText(cpu, wide, ApiPointerArgument(cpu, buffer),
                                         std::uint32_t(room * unit),
                                         ApiPointerArgument(cpu, format), arguments, &count);
      st != CPU_DONE)
    return st;
  return ApiAnswer(cpu, count <= room ? count : kCut);
}

}  // namespace

TCpuStatus ApiFormatGuestText(TCpuContext* cpu, bool wide, std::uint64_t buffer,
                              std::uint32_t limit, std::uint64_t format, std::uint64_t arguments,
                              std::uint32_t* count) {
  *count = EmuFormatGuestString(cpu, wide ? 1 : 0, buffer, limit, format, arguments);
  return cpu->LastStatus;
}

// sprintf, swprintf (buffer, format, ...).
TCpuStatus Api_sprintf(TCpuContext* cpu, std::uint64_t* a) {
  return Unbounded(cpu, false, a[0], a[1], ApiVariableArguments(cpu, 2));
}
TCpuStatus Api_swprintf(TCpuContext* cpu, std::uint64_t* a) {
  return Unbounded(cpu, true, a[0], a[1], ApiVariableArguments(cpu, 2));
}
// vsprintf of ntdll and the C run time (buffer, format, argument list).
TCpuStatus Api_vsprintf(TCpuContext* cpu, std::uint64_t* a) {
  return Unbounded(cpu, false, a[0], a[1], ApiPointerArgument(cpu, a[2]));
}

// _snprintf, _snwprintf (buffer, count, format, ...).
TCpuStatus Api__snprintf(TCpuContext* cpu, std::uint64_t* a) {
  return Counted(cpu, false, a[0], a[1], a[2], ApiVariableArguments(cpu, 3));
}
TCpuStatus Api__snwprintf(TCpuContext* cpu, std::uint64_t* a) {
  return Counted(cpu, true, a[0], a[1], a[2], ApiVariableArguments(cpu, 3));
}
// _vsnprintf, _vsnwprintf (buffer, count, format, argument list).
TCpuStatus Api__vsnprintf(TCpuContext* cpu, std::uint64_t* a) {
  return Counted(cpu, false, a[0], a[1], a[2], ApiPointerArgument(cpu, a[3]));
}
TCpuStatus Api__vsnwprintf(TCpuContext* cpu, std::uint64_t* a) {
  return Counted(cpu, true, a[0], a[1], a[2], ApiPointerArgument(cpu, a[3]));
}

// printf (format, ...): the text is not formatted at all.
TCpuStatus Api_printf(TCpuContext* cpu, std::uint64_t*) { return ApiAnswer(cpu, kPrintfAnswer); }
