// The C run time's string routines as ntdll, msvcrt and the DLLs sharing
// msvcrt's exports offer them, the shell's StrRChr, and kernel32's lstr
// family. Each works on guest memory with fixed windows: lengths, copies
// and concatenations see at most 65,536 characters, comparisons 32,768,
// searches, spans, number parsing, case changes and wcstombs 259. Case
// rules cover the ASCII letters. A page the routine must read or write and
// cannot is an access violation at the call, as on Windows, except in the
// lstr routines, which answer 0 for it unless a debugger watches the
// process.
#include <cstdint>

#include "api/api_frame.h"
#include "api/api_text.h"
#include "machine/memory/guest_memory.h"
#include "machine/memory/heap.h"
#include "machine/processes/process.h"

namespace {

constexpr std::uint32_t kLengthLimit = 65536;
constexpr std::uint32_t kWindow = 259;
constexpr std::uint32_t kSearchLimit = 32768;
constexpr std::uint32_t kSegmentLimit = 65535;

unsigned Unit(bool wide) { return wide ? 2 : 1; }

// A count argument (size_t of the guest).
std::uint64_t CountArgument(const TCpuContext* cpu, std::uint64_t value) {
  return ApiPointerArgument(cpu, value);
}

TCpuStatus Length(TCpuContext* cpu, std::uint64_t s, bool wide, std::uint32_t limit, std::uint32_t* n) {
  return ApiGuestTextLength(cpu, s, wide, limit, n);
}

TCpuStatus CopyChars(TCpuContext* cpu, std::uint64_t to, std::uint64_t from, std::uint64_t chars, bool wide) {
  if (chars == 0) return CPU_DONE;
  return EmuCopyGuestMemory(cpu, to, from, chars * Unit(wide));
}

TCpuStatus WriteTerminator(TCpuContext* cpu, std::uint64_t at, bool wide) {
  const std::uint8_t zero[2] = {};
  return cpu->WriteData(cpu, at, Unit(wide), zero);
}

// A read window of a string: up to 259 characters in `mode` (one of the
// guest string modes), and whether its terminator came within them.
struct TWindow {
  std::uint16_t Units[kWindow + 1];
  std::uint32_t Count;
  bool Terminated;
};
TCpuStatus ReadWindow(TCpuContext* cpu, std::uint64_t s, std::uint8_t mode, TWindow* w) {
  if (mode != EMU_STR_WIDE_TO_NARROW)
    return ApiReadGuestText(cpu, s, mode == EMU_STR_WIDE, kWindow, w->Units, &w->Count, &w->Terminated);
  std::uint8_t narrow[kWindow + 1];
  std::uint32_t bytes = 0;
  const TCpuStatus st = EmuReadGuestString(cpu, mode, s, kWindow + 1, narrow, &bytes);
  w->Count = bytes < kWindow ? bytes : kWindow;
  w->Terminated = bytes <= kWindow;
  for (std::uint32_t i = 0; i < w->Count; ++i) w->Units[i] = narrow[i];
  w->Units[w->Count] = 0;
  return st;
}

// Two windows: a text and a pattern or set.
TCpuStatus ReadWindows(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode, TWindow* text,
                       TWindow* other) {
  const TCpuStatus st = ReadWindow(cpu, ApiPointerArgument(cpu, a[0]), mode, text);
  return st != CPU_DONE ? st : ReadWindow(cpu, ApiPointerArgument(cpu, a[1]), mode, other);
}

// strcpy / wcscpy (destination, source).
TCpuStatus Copy(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  const std::uint64_t to = ApiPointerArgument(cpu, a[0]), from = ApiPointerArgument(cpu, a[1]);
  cpu->Gpr[CPU_RAX] = to;
  std::uint32_t n = 0;
  TCpuStatus st = Length(cpu, from, wide, kLengthLimit, &n);
  if (st == CPU_DONE) st = CopyChars(cpu, to, from, std::uint64_t(n) + 1, wide);
  return ApiFault(cpu, st);
}

// strncpy / wcsncpy (destination, source, count): at most count characters
// of the source, the rest of count zeros (not for 64 KB or more).
TCpuStatus CopyCounted(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  const std::uint64_t to = ApiPointerArgument(cpu, a[0]), from = ApiPointerArgument(cpu, a[1]);
  const std::uint64_t count = CountArgument(cpu, a[2]);
  cpu->Gpr[CPU_RAX] = to;
  if (count == 0) return CPU_DONE;
  std::uint32_t n = 0;
  const std::uint32_t limit = count < kLengthLimit ? std::uint32_t(count) : kLengthLimit;
  if (TCpuStatus st = Length(cpu, from, wide, limit, &n); st != CPU_DONE) return ApiFault(cpu, st);
  const std::uint64_t withZero = std::uint64_t(n) + 1;
  TCpuStatus st;
  if (withZero >= count) {
    st = CopyChars(cpu, to, from, count, wide);
  } else {
    if (count < kLengthLimit / Unit(wide))
      EmuFillGuestMemory(cpu, to + withZero * Unit(wide), (count - withZero) * Unit(wide), 0);
    st = CopyChars(cpu, to, from, withZero, wide);
  }
  return ApiFault(cpu, st);
}

// strcat / wcscat (destination, source); the appended text is cut at
// 65,536 characters.
TCpuStatus Concatenate(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  const std::uint64_t to = ApiPointerArgument(cpu, a[0]), from = ApiPointerArgument(cpu, a[1]);
  cpu->Gpr[CPU_RAX] = to;
  std::uint32_t d = 0, s = 0;
  TCpuStatus st = Length(cpu, to, wide, kLengthLimit, &d);
  if (st == CPU_DONE) st = Length(cpu, from, wide, kLengthLimit, &s);
  const std::uint64_t end = to + std::uint64_t(d) * Unit(wide);
  if (st == CPU_DONE && s < kLengthLimit) {
    st = CopyChars(cpu, end, from, std::uint64_t(s) + 1, wide);
  } else if (st == CPU_DONE) {
    st = WriteTerminator(cpu, end + std::uint64_t(kLengthLimit) * Unit(wide), wide);
    if (st == CPU_DONE) st = CopyChars(cpu, end, from, kLengthLimit, wide);
  }
  return ApiFault(cpu, st);
}

// strncat / wcsncat (destination, source, count).
TCpuStatus ConcatenateCounted(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  const std::uint64_t to = ApiPointerArgument(cpu, a[0]), from = ApiPointerArgument(cpu, a[1]);
  std::uint64_t count = CountArgument(cpu, a[2]);
  cpu->Gpr[CPU_RAX] = to;
  if (count == 0) return CPU_DONE;
  if (count > kLengthLimit) count = kLengthLimit;
  std::uint32_t d = 0, s = 0;
  TCpuStatus st = Length(cpu, from, wide, std::uint32_t(count), &s);
  if (st == CPU_DONE) st = Length(cpu, to, wide, kLengthLimit, &d);
  const std::uint64_t end = to + std::uint64_t(d) * Unit(wide);
  if (st == CPU_DONE && s < count) {
    st = CopyChars(cpu, end, from, std::uint64_t(s) + 1, wide);
  } else if (st == CPU_DONE) {
    st = WriteTerminator(cpu, end + count * Unit(wide), wide);
    if (st == CPU_DONE) st = CopyChars(cpu, end, from, count, wide);
  }
  return ApiFault(cpu, st);
}

// The comparisons: at most `count` characters (all of them when not
// counted), exact or with ASCII letters lowered.
TCpuStatus Compare(TCpuContext* cpu, const std::uint64_t* a, bool wide, bool counted, bool fold) {
  std::uint32_t limit = API_COMPARE_LIMIT;
  if (counted) {
    const std::uint64_t count = CountArgument(cpu, a[2]);
    if (count < limit) limit = std::uint32_t(count);
  }
  TApiTextReader x(cpu, ApiPointerArgument(cpu, a[0]), wide, limit);
  TApiTextReader y(cpu, ApiPointerArgument(cpu, a[1]), wide, limit);
  TCpuStatus fault = CPU_DONE;
  const std::int64_t order = ApiOrdinalCompare(x, y, fold, &fault);
  if (fault != CPU_DONE) return ApiFault(cpu, fault);
  cpu->Gpr[CPU_RAX] = std::uint64_t(order);
  return CPU_DONE;
}

// strchr / wcschr (string, character): the first character equal to the
// argument's low byte (low 16 bits); the terminator is found too.
TCpuStatus FindChar(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  const std::uint64_t s = ApiPointerArgument(cpu, a[0]);
  const std::uint16_t wanted = std::uint16_t(wide ? a[1] & 0xFFFF : a[1] & 0xFF);
  cpu->Gpr[CPU_RAX] = 0;
  TApiTextReader text(cpu, s, wide, kSearchLimit);
  std::uint64_t index = 0;
  for (std::uint16_t c; text.Next(&c); ++index) {
    if (c == wanted) {
      cpu->Gpr[CPU_RAX] = s + index * Unit(wide);
      return CPU_DONE;
    }
  }
  if (text.Fault() != CPU_DONE) return ApiFault(cpu, text.Fault());
  if (wanted == 0 && text.Terminated()) cpu->Gpr[CPU_RAX] = s + index * Unit(wide);
  return CPU_DONE;
}

// strrchr / wcsrchr (string, character): the last match in the window; a
// search for 0 finds the terminator.
TCpuStatus FindLastChar(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  const std::uint64_t s = ApiPointerArgument(cpu, a[0]);
  const std::uint16_t wanted = std::uint16_t(wide ? a[1] & 0xFFFF : a[1] & 0xFF);
  cpu->Gpr[CPU_RAX] = 0;
  TWindow w;
  if (TCpuStatus st = ReadWindow(cpu, s, wide ? EMU_STR_WIDE : EMU_STR_NARROW, &w); st != CPU_DONE)
    return ApiFault(cpu, st);
  const std::uint32_t last = wanted == 0 && w.Terminated ? w.Count + 1 : w.Count;
  for (std::uint32_t i = last; i-- > 0;) {
    if (w.Units[i] == wanted) {
      cpu->Gpr[CPU_RAX] = s + std::uint64_t(i) * Unit(wide);
      break;
    }
  }
  return CPU_DONE;
}

// strstr / wcsstr (text, pattern): the first occurrence in the window (the
// wide form matches the low bytes of the units); an empty pattern is found
// at the start.
TCpuStatus FindString(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  const std::uint64_t text = ApiPointerArgument(cpu, a[0]);
  const std::uint8_t mode = wide ? EMU_STR_WIDE_TO_NARROW : EMU_STR_NARROW;
  cpu->Gpr[CPU_RAX] = 0;
  TWindow t, p;
  if (TCpuStatus st = ReadWindows(cpu, a, mode, &t, &p); st != CPU_DONE) return ApiFault(cpu, st);
  if (p.Count == 0) {
    cpu->Gpr[CPU_RAX] = text;
    return CPU_DONE;
  }
  for (std::uint32_t at = 0; at + p.Count <= t.Count; ++at) {
    std::uint32_t k = 0;
    while (k < p.Count && t.Units[at + k] == p.Units[k]) ++k;
    if (k == p.Count) {
      cpu->Gpr[CPU_RAX] = text + std::uint64_t(at) * Unit(wide);
      break;
    }
  }
  return CPU_DONE;
}

// strpbrk, strspn, strcspn and their wide forms over a text and a set.
enum class TSpan { FirstInSet, InSet, NotInSet };
TCpuStatus Span(TCpuContext* cpu, const std::uint64_t* a, bool wide, TSpan kind) {
  const std::uint64_t text = ApiPointerArgument(cpu, a[0]);
  const std::uint8_t mode = wide ? EMU_STR_WIDE : EMU_STR_NARROW;
  TWindow t, set;
  if (TCpuStatus st = ReadWindows(cpu, a, mode, &t, &set); st != CPU_DONE) return ApiFault(cpu, st);
  auto inSet = [&](std::uint16_t c) {
    for (std::uint32_t k = 0; k < set.Count; ++k)
      if (set.Units[k] == c) return true;
    return false;
  };
  std::uint32_t i = 0;
  if (kind == TSpan::InSet) {
    while (set.Count != 0 && i < t.Count && inSet(t.Units[i])) ++i;
    cpu->Gpr[CPU_RAX] = i;
  } else {
    while (i < t.Count && !inSet(t.Units[i])) ++i;
    if (kind == TSpan::NotInSet)
      cpu->Gpr[CPU_RAX] = i;
    else
      cpu->Gpr[CPU_RAX] = i < t.Count ? text + std::uint64_t(i) * Unit(wide) : 0;
  }
  return CPU_DONE;
}

// StrRChrA / StrRChrW (start, end, match): the last character before `end`
// (or the terminator) whose low byte is the match's; a page that cannot be
// read ends the segment, with no fault.
TCpuStatus StrRChr(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  std::uint64_t start = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t end = ApiPointerArgument(cpu, a[1]);
  const std::uint8_t match = std::uint8_t(a[2]);
  cpu->Gpr[CPU_RAX] = 0;
  if (start == 0 || (end != 0 && end < start)) return CPU_DONE;
  std::uint32_t limit = kSegmentLimit;
  if (end != 0) {
    const std::uint64_t chars = (end - start) / Unit(wide);
    if (chars > kSegmentLimit) start = end - std::uint64_t(kSegmentLimit) * Unit(wide);
    limit = chars < kSegmentLimit ? std::uint32_t(chars) : kSegmentLimit;
  }
  TApiTextReader segment(cpu, start, wide, limit);
  std::uint64_t index = 0;
  for (std::uint16_t c; segment.Next(&c); ++index)
    if (std::uint8_t(c) == match) cpu->Gpr[CPU_RAX] = start + index * Unit(wide);
  return CPU_DONE;
}

// The C run time's number parsing: blanks, a sign, a "0x" prefix (base 0
// or 16) or a leading 0 (base 0: octal), then digits of the base. `*end`
// is the index after the last digit, or 0 when there was none.
struct TParsed {
  std::uint64_t Magnitude;
  bool Negative;
  bool Overflow;
};
TParsed ParseNumber(const std::uint16_t* s, std::uint32_t base, std::uint32_t* end) {
  TParsed r{};
  std::uint32_t p = 0;
  while (s[p] == ' ' || (s[p] >= 9 && s[p] <= 13)) ++p;
  if (s[p] == '-' || s[p] == '+') r.Negative = s[p++] == '-';
  if ((base == 0 || base == 16) && s[p] == '0' && ApiAsciiLower(s[p + 1]) == 'x') {
    base = 16;
    p += 2;
  }
  if (base == 0) base = s[p] == '0' ? 8 : 10;
  bool digits = false;
  for (;; ++p) {
    const std::uint16_t c = ApiAsciiLower(s[p]);
    const std::uint32_t d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'z') ? c - 'a' + 10 : 99;
    if (d >= base) break;
    digits = true;
    r.Magnitude = r.Magnitude * base + d;
    if (r.Magnitude > 0xFFFFFFFFull) {
      r.Overflow = true;
      r.Magnitude = 0x100000000ull;
    }
  }
  *end = digits ? p : 0;
  return r;
}

// strtol, strtoul, wcstol, wcstoul (string, &end, base): 32-bit results,
// saturated on overflow; the end pointer names the first character not
// parsed (the string itself when there was no number).
TCpuStatus ParseLong(TCpuContext* cpu, const std::uint64_t* a, bool wide, bool isSigned) {
  const std::uint64_t s = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t endAddress = ApiPointerArgument(cpu, a[1]);
  const std::uint32_t base = std::uint32_t(a[2]);
  cpu->Gpr[CPU_RAX] = 0;
  if (base == 1 || base > 36) return CPU_DONE;
  TWindow w;
  if (TCpuStatus st = ReadWindow(cpu, s, wide ? EMU_STR_WIDE_TO_NARROW : EMU_STR_NARROW, &w); st != CPU_DONE)
    return ApiFault(cpu, st);
  std::uint32_t end = 0;
  const TParsed r = ParseNumber(w.Units, base, &end);
  std::uint64_t result;
  if (isSigned) {
    const std::uint64_t most = r.Negative ? 0x80000000ull : 0x7FFFFFFFull;
    const std::int64_t value = r.Overflow || r.Magnitude > most
                                   ? (r.Negative ? -0x80000000ll : 0x7FFFFFFFll)
                                   : (r.Negative ? -std::int64_t(r.Magnitude) : std::int64_t(r.Magnitude));
    result = std::uint64_t(value);
  } else {
    const std::uint32_t value = r.Overflow ? 0xFFFFFFFFu
                                           : std::uint32_t(r.Negative ? 0 - r.Magnitude : r.Magnitude);
    result = value;
  }
  if (endAddress != 0) {
    if (TCpuStatus st = ApiWritePointer(cpu, endAddress, s + std::uint64_t(end) * Unit(wide)); st != CPU_DONE)
      return ApiFault(cpu, st);
  }
  cpu->Gpr[CPU_RAX] = result;
  return CPU_DONE;
}

// _strlwr, _strupr, _wcslwr, _wcsupr (string): the window's ASCII letters
// changed in place.
TCpuStatus ChangeCase(TCpuContext* cpu, const std::uint64_t* a, bool wide, bool lower) {
  const std::uint64_t s = ApiPointerArgument(cpu, a[0]);
  cpu->Gpr[CPU_RAX] = s;
  TWindow w;
  TCpuStatus st = ReadWindow(cpu, s, wide ? EMU_STR_WIDE : EMU_STR_NARROW, &w);
  if (st != CPU_DONE) return ApiFault(cpu, st);
  for (std::uint32_t i = 0; i < w.Count; ++i)
    w.Units[i] = lower ? ApiAsciiLower(w.Units[i]) : ApiAsciiUpper(w.Units[i]);
  if (w.Count != 0) st = ApiWriteGuestText(cpu, s, wide, w.Units, w.Count);
  return ApiFault(cpu, st);
}

// _strdup / _wcsdup (string): a copy in a new block of the default heap;
// 0 for no string or when the heap has no room.
TCpuStatus Duplicate(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  const std::uint64_t s = ApiPointerArgument(cpu, a[0]);
  TEmuProcess* process = ApiCallerProcess(cpu);
  cpu->Gpr[CPU_RAX] = 0;
  if (s == 0) return CPU_DONE;
  std::uint32_t n = 0;
  if (TCpuStatus st = Length(cpu, s, wide, kLengthLimit, &n); st != CPU_DONE) return ApiFault(cpu, st);
  const std::uint64_t bytes = (std::uint64_t(n) + 1) * Unit(wide);
  const std::uint64_t copy = process->DefaultHeap ? EmuAllocateHeap(process, process->DefaultHeap, bytes, 0) : 0;
  if (copy == 0) return CPU_DONE;
  cpu->Gpr[CPU_RAX] = copy;
  if (TCpuStatus st = EmuCopyGuestMemory(cpu, copy, s, bytes); st != CPU_DONE) return ApiFault(cpu, st);
  return CPU_DONE;
}

// The lstr routines catch a fault themselves (RAX = 0) unless a debugger
// is attached to the process, which then sees it.
TCpuStatus KernelFault(TCpuContext* cpu, TCpuStatus st) {
  if (st == CPU_DONE) return CPU_DONE;
  if (ApiCallerProcess(cpu)->Debugger) return ApiFault(cpu, st);
  cpu->Gpr[CPU_RAX] = 0;
  return CPU_DONE;
}

// lstrlen / lstrlenW (string): 0 for no string; a fault also sets ZF.
TCpuStatus KernelLength(TCpuContext* cpu, const std::uint64_t* a, bool wide) {
  const std::uint64_t s = ApiPointerArgument(cpu, a[0]);
  cpu->Gpr[CPU_RAX] = 0;
  if (s == 0) return CPU_DONE;
  std::uint32_t n = 0;
  const TCpuStatus st = Length(cpu, s, wide, kLengthLimit, &n);
  if (st != CPU_DONE) {
    if (!ApiCallerProcess(cpu)->Debugger) cpu->Rflags |= CPU_FLAG_ZF;
    return KernelFault(cpu, st);
  }
  cpu->Gpr[CPU_RAX] = n;
  return CPU_DONE;
}

// lstrcpy, lstrcpyn and their wide forms (destination, source, limit in
// bytes, at most 16 KB): what fits before the limit, always terminated.
TCpuStatus KernelCopy(TCpuContext* cpu, std::uint64_t to, std::uint64_t from, std::uint64_t limit,
                      bool wide) {
  constexpr std::uint32_t kCopyLimit = 16384;
  cpu->Gpr[CPU_RAX] = to;
  if (limit > kCopyLimit) limit = kCopyLimit;
  const std::uint32_t chars = std::uint32_t(limit) / Unit(wide);
  if (chars == 0) return CPU_DONE;
  std::uint16_t units[kCopyLimit + 1];
  std::uint32_t n = 0;
  TCpuStatus st = ApiReadGuestText(cpu, from, wide, chars - 1, units, &n);
  if (st == CPU_DONE) st = ApiWriteGuestText(cpu, to, wide, units, n + 1);
  return KernelFault(cpu, st);
}

// lstrcmp, lstrcmpi and their wide forms (first, second): -1, 0 or 1 in
// word order; a missing string is less, with ERROR_INVALID_PARAMETER.
TCpuStatus KernelCompare(TCpuContext* cpu, const std::uint64_t* a, bool wide, bool ignoreCase) {
  const std::uint64_t first = ApiPointerArgument(cpu, a[0]), second = ApiPointerArgument(cpu, a[1]);
  if (first == 0 || second == 0) {
    ApiSetLastError(cpu, 87);
    cpu->Gpr[CPU_RAX] = ~0ull;
    return CPU_DONE;
  }
  TApiTextReader x(cpu, first, wide, API_COMPARE_LIMIT);
  TApiTextReader y(cpu, second, wide, API_COMPARE_LIMIT);
  TCpuStatus fault = CPU_DONE;
  const int order = ApiWordCompare(x, y, ignoreCase, &fault);
  if (fault != CPU_DONE) return ApiFault(cpu, fault);
  cpu->Gpr[CPU_RAX] = std::uint64_t(std::int64_t(order));
  return CPU_DONE;
}

}  // namespace

TCpuStatus Api_strlen(TCpuContext* cpu, std::uint64_t* a) {
  std::uint32_t n = 0;
  if (TCpuStatus st = Length(cpu, ApiPointerArgument(cpu, a[0]), false, kLengthLimit, &n); st != CPU_DONE)
    return ApiFault(cpu, st);
  cpu->Gpr[CPU_RAX] = n;
  return CPU_DONE;
}

TCpuStatus Api_wcslen(TCpuContext* cpu, std::uint64_t* a) {
  std::uint32_t n = 0;
  if (TCpuStatus st = Length(cpu, ApiPointerArgument(cpu, a[0]), true, kLengthLimit, &n); st != CPU_DONE)
    return ApiFault(cpu, st);
  cpu->Gpr[CPU_RAX] = n;
  return CPU_DONE;
}

TCpuStatus Api_strcpy(TCpuContext* cpu, std::uint64_t* a) { return Copy(cpu, a, false); }
TCpuStatus Api_wcscpy(TCpuContext* cpu, std::uint64_t* a) { return Copy(cpu, a, true); }
TCpuStatus Api_strncpy(TCpuContext* cpu, std::uint64_t* a) { return CopyCounted(cpu, a, false); }
TCpuStatus Api_wcsncpy(TCpuContext* cpu, std::uint64_t* a) { return CopyCounted(cpu, a, true); }
TCpuStatus Api_strcat(TCpuContext* cpu, std::uint64_t* a) { return Concatenate(cpu, a, false); }
TCpuStatus Api_wcscat(TCpuContext* cpu, std::uint64_t* a) { return Concatenate(cpu, a, true); }
TCpuStatus Api_strncat(TCpuContext* cpu, std::uint64_t* a) { return ConcatenateCounted(cpu, a, false); }
TCpuStatus Api_wcsncat(TCpuContext* cpu, std::uint64_t* a) { return ConcatenateCounted(cpu, a, true); }
TCpuStatus Api_strcmp(TCpuContext* cpu, std::uint64_t* a) { return Compare(cpu, a, false, false, false); }
TCpuStatus Api_wcscmp(TCpuContext* cpu, std::uint64_t* a) { return Compare(cpu, a, true, false, false); }
TCpuStatus Api_strncmp(TCpuContext* cpu, std::uint64_t* a) { return Compare(cpu, a, false, true, false); }
TCpuStatus Api_wcsncmp(TCpuContext* cpu, std::uint64_t* a) { return Compare(cpu, a, true, true, false); }
TCpuStatus Api__strcmpi(TCpuContext* cpu, std::uint64_t* a) { return Compare(cpu, a, false, false, true); }
TCpuStatus Api__wcsicmp(TCpuContext* cpu, std::uint64_t* a) { return Compare(cpu, a, true, false, true); }
TCpuStatus Api__strnicmp(TCpuContext* cpu, std::uint64_t* a) { return Compare(cpu, a, false, true, true); }
TCpuStatus Api__wcsnicmp(TCpuContext* cpu, std::uint64_t* a) { return Compare(cpu, a, true, true, true); }
TCpuStatus Api_strchr(TCpuContext* cpu, std::uint64_t* a) { return FindChar(cpu, a, false); }
TCpuStatus Api_wcschr(TCpuContext* cpu, std::uint64_t* a) { return FindChar(cpu, a, true); }
TCpuStatus Api_strrchr(TCpuContext* cpu, std::uint64_t* a) { return FindLastChar(cpu, a, false); }
TCpuStatus Api_wcsrchr(TCpuContext* cpu, std::uint64_t* a) { return FindLastChar(cpu, a, true); }
TCpuStatus Api_strstr(TCpuContext* cpu, std::uint64_t* a) { return FindString(cpu, a, false); }
TCpuStatus Api_wcsstr(TCpuContext* cpu, std::uint64_t* a) { return FindString(cpu, a, true); }
TCpuStatus Api_strpbrk(TCpuContext* cpu, std::uint64_t* a) { return Span(cpu, a, false, TSpan::FirstInSet); }
TCpuStatus Api_wcspbrk(TCpuContext* cpu, std::uint64_t* a) { return Span(cpu, a, true, TSpan::FirstInSet); }
TCpuStatus Api_strspn(TCpuContext* cpu, std::uint64_t* a) { return Span(cpu, a, false, TSpan::InSet); }
TCpuStatus Api_wcsspn(TCpuContext* cpu, std::uint64_t* a) { return Span(cpu, a, true, TSpan::InSet); }
TCpuStatus Api_strcspn(TCpuContext* cpu, std::uint64_t* a) { return Span(cpu, a, false, TSpan::NotInSet); }
TCpuStatus Api_wcscspn(TCpuContext* cpu, std::uint64_t* a) { return Span(cpu, a, true, TSpan::NotInSet); }
TCpuStatus Api_StrRChrA(TCpuContext* cpu, std::uint64_t* a) { return StrRChr(cpu, a, false); }
TCpuStatus Api_StrRChrW(TCpuContext* cpu, std::uint64_t* a) { return StrRChr(cpu, a, true); }
TCpuStatus Api_strtol(TCpuContext* cpu, std::uint64_t* a) { return ParseLong(cpu, a, false, true); }
TCpuStatus Api_wcstol(TCpuContext* cpu, std::uint64_t* a) { return ParseLong(cpu, a, true, true); }
TCpuStatus Api_strtoul(TCpuContext* cpu, std::uint64_t* a) { return ParseLong(cpu, a, false, false); }
TCpuStatus Api_wcstoul(TCpuContext* cpu, std::uint64_t* a) { return ParseLong(cpu, a, true, false); }
TCpuStatus Api__strlwr(TCpuContext* cpu, std::uint64_t* a) { return ChangeCase(cpu, a, false, true); }
TCpuStatus Api__wcslwr(TCpuContext* cpu, std::uint64_t* a) { return ChangeCase(cpu, a, true, true); }
TCpuStatus Api__strupr(TCpuContext* cpu, std::uint64_t* a) { return ChangeCase(cpu, a, false, false); }
TCpuStatus Api__wcsupr(TCpuContext* cpu, std::uint64_t* a) { return ChangeCase(cpu, a, true, false); }
TCpuStatus Api__strdup(TCpuContext* cpu, std::uint64_t* a) { return Duplicate(cpu, a, false); }
TCpuStatus Api__wcsdup(TCpuContext* cpu, std::uint64_t* a) { return Duplicate(cpu, a, true); }

// tolower, _tolower, toupper, _toupper (character): ASCII letters change
// case; every other value, EOF (-1) among them, comes back as it was.
TCpuStatus Api__tolower(TCpuContext* cpu, std::uint64_t* a) {
  const std::int32_t c = std::int32_t(std::uint32_t(a[0]));
  cpu->Gpr[CPU_RAX] = std::uint64_t(std::int64_t(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return CPU_DONE;
}

TCpuStatus Api__toupper(TCpuContext* cpu, std::uint64_t* a) {
  const std::int32_t c = std::int32_t(std::uint32_t(a[0]));
  cpu->Gpr[CPU_RAX] = std::uint64_t(std::int64_t(c >= 'a' && c <= 'z' ? c - 32 : c));
  return CPU_DONE;
}

// wcstombs (destination, source, count): the window's units as bytes (the
// low byte of each). No destination: the length. Otherwise at most count
// bytes, the terminator among them when it fits; the answer is the bytes
// before it.
TCpuStatus Api_wcstombs(TCpuContext* cpu, std::uint64_t* a) {
  const std::uint64_t to = ApiPointerArgument(cpu, a[0]), from = ApiPointerArgument(cpu, a[1]);
  const std::uint64_t count = CountArgument(cpu, a[2]);
  // A 32-bit guest has no user memory from 2 GB up.
  if (from == 0 || (!ApiIs64(cpu) && from > 0x7FFFFFFF)) {
    cpu->Gpr[CPU_RAX] = ApiIs64(cpu) ? ~0ull : 0xFFFFFFFFull;
    return CPU_DONE;
  }
  TWindow w;
  if (TCpuStatus st = ReadWindow(cpu, from, EMU_STR_WIDE_TO_NARROW, &w); st != CPU_DONE)
    return ApiFault(cpu, st);
  const std::uint32_t n = w.Count;
  std::uint64_t result = n;
  if (to != 0) {
    const std::uint32_t written = count > n ? n + 1 : std::uint32_t(count);
    if (TCpuStatus st = ApiWriteGuestText(cpu, to, false, w.Units, written); st != CPU_DONE)
      return ApiFault(cpu, st);
    result = count > n ? n : count;
  }
  cpu->Gpr[CPU_RAX] = result;
  return CPU_DONE;
}

TCpuStatus Api_lstrlen(TCpuContext* cpu, std::uint64_t* a) { return KernelLength(cpu, a, false); }
TCpuStatus Api_lstrlenW(TCpuContext* cpu, std::uint64_t* a) { return KernelLength(cpu, a, true); }

TCpuStatus Api_lstrcpy(TCpuContext* cpu, std::uint64_t* a) {
  return KernelCopy(cpu, ApiPointerArgument(cpu, a[0]), ApiPointerArgument(cpu, a[1]), 8192, false);
}
TCpuStatus Api_lstrcpyW(TCpuContext* cpu, std::uint64_t* a) {
  return KernelCopy(cpu, ApiPointerArgument(cpu, a[0]), ApiPointerArgument(cpu, a[1]), 8192, true);
}
TCpuStatus Api_lstrcpyn(TCpuContext* cpu, std::uint64_t* a) {
  return KernelCopy(cpu, ApiPointerArgument(cpu, a[0]), ApiPointerArgument(cpu, a[1]),
                    std::uint32_t(a[2]), false);
}
TCpuStatus Api_lstrcpynW(TCpuContext* cpu, std::uint64_t* a) {
  return KernelCopy(cpu, ApiPointerArgument(cpu, a[0]), ApiPointerArgument(cpu, a[1]),
                    2ull * std::uint32_t(a[2]), true);
}

// lstrcat / lstrcatW (destination, source): as strcat.
TCpuStatus Api_lstrcat(TCpuContext* cpu, std::uint64_t* a) {
  return KernelFault(cpu, Concatenate(cpu, a, false));
}
TCpuStatus Api_lstrcatW(TCpuContext* cpu, std::uint64_t* a) {
  return KernelFault(cpu, Concatenate(cpu, a, true));
}

TCpuStatus Api_lstrcmp(TCpuContext* cpu, std::uint64_t* a) { return KernelCompare(cpu, a, false, false); }
TCpuStatus Api_lstrcmpW(TCpuContext* cpu, std::uint64_t* a) { return KernelCompare(cpu, a, true, false); }
TCpuStatus Api_lstrcmpi(TCpuContext* cpu, std::uint64_t* a) { return KernelCompare(cpu, a, false, true); }
TCpuStatus Api_lstrcmpiW(TCpuContext* cpu, std::uint64_t* a) { return KernelCompare(cpu, a, true, true); }
