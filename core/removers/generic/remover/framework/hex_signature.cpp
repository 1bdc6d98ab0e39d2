#include <cstddef>
#include <cstdint>

#include "remover/framework/remover.h"

namespace {

// Any character that is not a hex digit counts as 0.
constexpr uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return 0;
}

// A '-' leaves its half unchecked: "4-" fits 0x40 to 0x4F.
bool PairMatches(char high, char low, uint8_t byte) {
  if (high != '-' && HexValue(high) != (byte >> 4)) return false;
  if (low != '-' && HexValue(low) != (byte & 0xF)) return false;
  return true;
}

}  // namespace

bool MatchHexSignature(const uint8_t* data, size_t dataLength, const char* pattern) {
  if (!pattern) return true;
  size_t at = 0;
  for (const char* p = pattern; *p;) {
    if (!p[1]) return false;  // a lone last digit
    if (p[0] == '?' && p[1] == '?') {
      if (!p[2] || !p[3]) return false;
      const uint8_t want = static_cast<uint8_t>(HexValue(p[2]) << 4 | HexValue(p[3]));
      if (at < dataLength && data[at] == want) {
        at += 1;
      } else if (at + 1 < dataLength && data[at + 1] == want) {
        at += 2;
      } else {
        return false;
      }
      p += 4;
      continue;
    }
    if (at >= dataLength || !PairMatches(p[0], p[1], data[at])) return false;
    ++at;
    p += 2;
  }
  return true;
}
