#include "api/api_text.h"

#include "machine/memory/guest_memory.h"

bool TApiTextReader::Fill() {
  Pos = Count = 0;
  if (Ended) return false;
  if (Pending != CPU_DONE) {
    FaultStatus = Pending;
    return false;
  }
  if (Left == 0) return false;
  const std::uint32_t n = Left < kPiece ? Left : kPiece;
  const std::uint32_t unit = Wide ? 2 : 1;
  // One character more than asked for tells a cut text from one that ends
  // exactly here.
  std::uint32_t bytes = 0;
  const TCpuStatus st = EmuReadGuestString(Cpu, Wide ? EMU_STR_WIDE : EMU_STR_NARROW, Address,
                                           (n + 1) * unit, Raw, &bytes);
  std::uint32_t chars = bytes / unit;
  if (st != CPU_DONE) {
    // A fault past the characters wanted now waits until one is wanted.
    if (chars >= n)
      chars = n;
    else
      Pending = st;
  } else if (chars > n) {
    chars = n;
  } else {
    Ended = true;
  }
  for (std::uint32_t i = 0; i < chars; ++i)
    Units[i] = Wide ? std::uint16_t(Raw[2 * i] | Raw[2 * i + 1] << 8) : Raw[i];
  Count = chars;
  Address += std::uint64_t(chars) * unit;
  Left -= chars;
  if (chars != 0) return true;
  if (Pending != CPU_DONE) FaultStatus = Pending;
  return false;
}

namespace {

// Takes the next character of each text; false when a fault ends the walk.
bool NextPair(TApiTextReader& a, TApiTextReader& b, std::uint16_t* ca, bool* endA,
              std::uint16_t* cb, bool* endB, TCpuStatus* fault) {
  *endA = !a.Next(ca);
  *endB = !b.Next(cb);
  const TCpuStatus f = a.Fault() != CPU_DONE ? a.Fault() : b.Fault();
  if (f == CPU_DONE) return true;
  *fault = f;
  return false;
}

std::uint32_t PrimaryWeight(std::uint16_t c) {
  const std::uint16_t lower = ApiAsciiLower(c);
  if (lower >= 'a' && lower <= 'z') return 0x300u + (lower - 'a');
  if (c >= '0' && c <= '9') return 0x200u + (c - '0');
  if (c < 0x80) return 0x100u + c;
  return 0x400u + c;
}

}  // namespace

std::int64_t ApiOrdinalCompare(TApiTextReader& a, TApiTextReader& b, bool fold, TCpuStatus* fault) {
  *fault = CPU_DONE;
  for (;;) {
    std::uint16_t ca = 0, cb = 0;
    bool endA = false, endB = false;
    if (!NextPair(a, b, &ca, &endA, &cb, &endB, fault)) return 0;
    if (endA) ca = 0;
    if (endB) cb = 0;
    if (fold) {
      ca = ApiAsciiLower(ca);
      cb = ApiAsciiLower(cb);
    }
    if (ca != cb) return std::int64_t(ca) - std::int64_t(cb);
    if (endA && endB) return 0;
  }
}

int ApiWordCompare(TApiTextReader& a, TApiTextReader& b, bool ignoreCase, TCpuStatus* fault) {
  *fault = CPU_DONE;
  int caseOrder = 0;
  for (;;) {
    std::uint16_t ca = 0, cb = 0;
    bool endA = false, endB = false;
    if (!NextPair(a, b, &ca, &endA, &cb, &endB, fault)) return 0;
    if (endA || endB) return endA && endB ? caseOrder : (endA ? -1 : 1);
    const std::uint32_t wa = PrimaryWeight(ca), wb = PrimaryWeight(cb);
    if (wa != wb) return wa < wb ? -1 : 1;
    if (!ignoreCase && caseOrder == 0 && ca != cb) {
      // Same letter in another case: lower case first.
      caseOrder = (ca >= 'a' && ca <= 'z') ? -1 : 1;
    }
  }
}

TCpuStatus ApiGuestTextLength(TCpuContext* cpu, std::uint64_t address, bool wide,
                              std::uint32_t limit, std::uint32_t* length) {
  return EmuGetGuestStringLength(cpu, wide ? EMU_STR_WIDE : EMU_STR_NARROW, address, limit, length);
}

TCpuStatus ApiReadGuestText(TCpuContext* cpu, std::uint64_t address, bool wide,
                            std::uint32_t limit, std::uint16_t* units, std::uint32_t* count,
                            bool* terminated) {
  TApiTextReader text(cpu, address, wide, limit);
  std::uint32_t n = 0;
  while (text.Next(&units[n])) ++n;
  units[n] = 0;
  *count = n;
  if (terminated) *terminated = text.Terminated();
  return text.Fault();
}

TCpuStatus ApiWriteGuestText(TCpuContext* cpu, std::uint64_t address, bool wide,
                             const std::uint16_t* units, std::uint32_t count) {
  std::uint8_t piece[512];
  const std::uint32_t unit = wide ? 2 : 1;
  const std::uint32_t perPiece = sizeof piece / unit;
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t n = count - done < perPiece ? count - done : perPiece;
    for (std::uint32_t i = 0; i < n; ++i) {
      piece[unit * i] = std::uint8_t(units[done + i]);
      if (wide) piece[2 * i + 1] = std::uint8_t(units[done + i] >> 8);
    }
    const TCpuStatus st = cpu->WriteData(cpu, address + std::uint64_t(done) * unit, n * unit, piece);
    if (st != CPU_DONE) return st;
    done += n;
  }
  return CPU_DONE;
}
