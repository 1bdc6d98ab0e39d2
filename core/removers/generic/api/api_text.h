// What the string, locale and C run-time handlers share: reading guest text
// a piece at a time (never past its terminator, never past a count, and a
// page fault only where a character is really needed), the ASCII case rules
// of the emulated system, and the two orders of compared text.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"

// Characters of one string that take part in a comparison (64 KB of UTF-16
// text); what lies beyond compares equal.
inline constexpr std::uint32_t API_COMPARE_LIMIT = 32768;

// A guest fault as the handler's answer (the guest sees an access violation
// at the call); CPU_DONE passes through.
inline TCpuStatus ApiFault(TCpuContext* cpu, TCpuStatus status) {
  if (status != CPU_DONE) cpu->LastStatus = status;
  return status;
}

// The emulated system's case rules: ASCII letters only.
inline std::uint16_t ApiAsciiLower(std::uint16_t c) {
  return (c >= 'A' && c <= 'Z') ? std::uint16_t(c + 32) : c;
}
inline std::uint16_t ApiAsciiUpper(std::uint16_t c) {
  return (c >= 'a' && c <= 'z') ? std::uint16_t(c - 32) : c;
}

// A guest string read in pieces: 8-bit characters or UTF-16 units, up to its
// terminator or `limit` characters, whichever comes first. A page that
// cannot be read ends the text only when a character on it is asked for;
// Fault() then holds the fault (its CR2 and error code are set).
class TApiTextReader {
 public:
  TApiTextReader(TCpuContext* cpu, std::uint64_t address, bool wide, std::uint32_t limit)
      : Cpu(cpu), Address(address), Left(limit), Wide(wide) {}
  TApiTextReader(const TApiTextReader&) = delete;
  TApiTextReader& operator=(const TApiTextReader&) = delete;

  // The next character; false at the end of the text or at a fault.
  bool Next(std::uint16_t* c) {
    if (Pos == Count && !Fill()) return false;
    *c = Units[Pos++];
    return true;
  }
  TCpuStatus Fault() const { return FaultStatus; }
  // After Next answered false without a fault: the text ended at its
  // terminator (false: at the limit).
  bool Terminated() const { return Ended; }

 private:
  static constexpr std::uint32_t kPiece = 256;
  bool Fill();

  TCpuContext* Cpu;
  std::uint64_t Address;  // of the first character not yet in Units
  std::uint32_t Left;     // characters the limit still allows
  bool Wide;
  bool Ended = false;            // the terminator was read
  TCpuStatus Pending = CPU_DONE; // a fault after the characters in Units
  TCpuStatus FaultStatus = CPU_DONE;
  std::uint32_t Count = 0, Pos = 0;
  std::uint16_t Units[kPiece];
  std::uint8_t Raw[2 * (kPiece + 1)];
};

// C run-time order: the first unequal pair of characters (unsigned; with
// `fold`, ASCII letters lowered first) gives their difference; a string that
// ends first compares as its terminator. 0 when equal. A fault on a needed
// character goes to `*fault` (answer 0).
std::int64_t ApiOrdinalCompare(TApiTextReader& a, TApiTextReader& b, bool fold, TCpuStatus* fault);

// The word order of CompareString and lstrcmp: symbols before digits before
// letters, letters alphabetical whatever their case, other characters after
// by value; a string that is a prefix of the other is less; texts equal so
// far are ordered by the first difference in case, lower case first (unless
// `ignoreCase`). Answers -1, 0 or 1; a fault as above.
int ApiWordCompare(TApiTextReader& a, TApiTextReader& b, bool ignoreCase, TCpuStatus* fault);

// A guest string's length in characters (8-bit or UTF-16 units), at most
// `limit`; a fault before the terminator or the limit is the result.
TCpuStatus ApiGuestTextLength(TCpuContext* cpu, std::uint64_t address, bool wide,
                              std::uint32_t limit, std::uint32_t* length);

// Reads up to `limit` characters of a guest string into `units` (room for
// limit + 1, always terminated); `*count` characters were read, and
// `*terminated` (when asked) tells whether the terminator came within the
// limit. A fault before either is the result.
TCpuStatus ApiReadGuestText(TCpuContext* cpu, std::uint64_t address, bool wide,
                            std::uint32_t limit, std::uint16_t* units, std::uint32_t* count,
                            bool* terminated = nullptr);

// Writes `count` characters as 8-bit text (the low byte of each) or UTF-16.
TCpuStatus ApiWriteGuestText(TCpuContext* cpu, std::uint64_t address, bool wide,
                             const std::uint16_t* units, std::uint32_t count);

// Runs `count` characters of guest text (zeros too) through `map` in
// pieces: read from `source` (8-bit or UTF-16), mapped, written to `target`
// (8-bit or UTF-16). A fault on either side is the result.
template <typename TMap>
TCpuStatus ApiMapGuestText(TCpuContext* cpu, std::uint64_t source, bool wideIn,
                           std::uint64_t target, bool wideOut, std::uint32_t count, TMap map) {
  constexpr std::uint32_t kPiece = 1024;
  std::uint8_t in[2 * kPiece];
  std::uint16_t units[kPiece];
  const unsigned inUnit = wideIn ? 2 : 1;
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t n = count - done < kPiece ? count - done : kPiece;
    if (TCpuStatus st = cpu->ReadData(cpu, source + std::uint64_t(done) * inUnit, n * inUnit, in);
        st != CPU_DONE)
      return st;
    for (std::uint32_t i = 0; i < n; ++i)
      units[i] = map(wideIn ? std::uint16_t(in[2 * i] | in[2 * i + 1] << 8) : in[i]);
    if (TCpuStatus st = ApiWriteGuestText(cpu, target + std::uint64_t(done) * (wideOut ? 2 : 1),
                                          wideOut, units, n);
        st != CPU_DONE)
      return st;
    done += n;
  }
  return CPU_DONE;
}

