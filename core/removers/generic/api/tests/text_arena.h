// Guest text for the string handlers' tests: 8-bit and UTF-16 strings laid
// out one after another in a region of the call fixture's process, read
// back as host strings, and a region whose last page is followed by no
// page (for texts that run off the end of their memory).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"

class TTextArena {
 public:
  explicit TTextArena(TApiCallFixture& f, std::uint64_t size = 0x20000)
      : F(f), Base(f.Allocate(size)), Next(Base), End(Base + size) {}

  // A terminated copy of `s` (UTF-16 for the u16string form).
  std::uint64_t Narrow(const std::string& s) {
    std::vector<std::uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    return Put(b);
  }
  std::uint64_t Wide(const std::u16string& s) {
    std::vector<std::uint8_t> b;
    for (char16_t c : s) {
      b.push_back(std::uint8_t(c));
      b.push_back(std::uint8_t(c >> 8));
    }
    b.push_back(0);
    b.push_back(0);
    return Put(b);
  }
  std::uint64_t Text(bool wide, const std::string& s) {
    return wide ? Wide(std::u16string(s.begin(), s.end())) : Narrow(s);
  }
  // Room for `bytes`, filled with `fill`.
  std::uint64_t Buffer(std::size_t bytes, std::uint8_t fill = 0xCC) {
    return Put(std::vector<std::uint8_t>(bytes, fill));
  }

  std::string ReadNarrow(std::uint64_t at, std::size_t n) {
    std::vector<std::uint8_t> b = F.Peek(at, n);
    return std::string(b.begin(), b.end());
  }
  std::u16string ReadWide(std::uint64_t at, std::size_t n) {
    std::vector<std::uint8_t> b = F.Peek(at, 2 * n);
    std::u16string s;
    for (std::size_t i = 0; i < n; ++i) s.push_back(char16_t(b[2 * i] | b[2 * i + 1] << 8));
    return s;
  }
  // The text up to (not including) its terminator, at most `limit` characters.
  std::string ReadString(bool wide, std::uint64_t at, std::size_t limit = 4096) {
    std::string s;
    for (std::size_t i = 0; i < limit; ++i) {
      const std::uint64_t c = F.PeekLe(at + i * (wide ? 2 : 1), wide ? 2 : 1);
      if (c == 0) break;
      s.push_back(char(c));
    }
    return s;
  }

  // `bytes` placed so that they end where the fixture's memory ends: the
  // page after them is not there.
  std::uint64_t AtEndOfRegion(const std::vector<std::uint8_t>& bytes) {
    const std::uint64_t region = F.Allocate(0x2000);
    const std::uint64_t at = region + 0x2000 - bytes.size();
    F.Poke(at, bytes);
    return at;
  }

  TApiCallFixture& F;
  std::uint64_t Base, Next, End;

 private:
  std::uint64_t Put(const std::vector<std::uint8_t>& b) {
    const std::uint64_t at = Next;
    F.Poke(at, b);
    Next = (Next + b.size() + 15) & ~std::uint64_t(15);
    EXPECT_LE(Next, End) << "the arena is full";
    return at;
  }
};
