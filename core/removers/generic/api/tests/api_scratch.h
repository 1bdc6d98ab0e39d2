// Guest scratch memory for the call-fixture tests: strings, counted
// strings with their OBJECT_ATTRIBUTES, and 8-byte cells, handed out in
// 16-byte aligned pieces of one 64 KB block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"

class TScratch {
 public:
  explicit TScratch(TApiCallFixture& f) : F(f), Base(f.Allocate(0x10000)) {}
  std::uint64_t Take(std::size_t size) {
    const std::uint64_t at = Base + Used;
    Used += (size + 15) & ~std::size_t(15);
    return at;
  }
  std::uint64_t Ansi(const std::string& s) {
    const std::uint64_t at = Take(s.size() + 1);
    std::vector<std::uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    F.Poke(at, b);
    return at;
  }
  std::uint64_t Wide(const std::u16string& s) {
    const std::uint64_t at = Take(2 * s.size() + 2);
    std::vector<std::uint8_t> b;
    for (char16_t c : s) b.insert(b.end(), {std::uint8_t(c), std::uint8_t(c >> 8)});
    b.insert(b.end(), {0, 0});
    F.Poke(at, b);
    return at;
  }
  std::uint64_t Wide(const std::string& s) { return Wide(Widen(s)); }
  // OBJECT_ATTRIBUTES naming `name` (UNICODE_STRING without terminator).
  std::uint64_t Attributes(const std::u16string& name) {
    const std::uint64_t text = Wide(name);
    const unsigned p = F.PointerSize();
    const std::uint64_t us = Take(2 * p);
    F.PokeLe(us, 2 * name.size(), 2);
    F.PokeLe(us + 2, 2 * name.size() + 2, 2);
    F.PokeLe(us + p, text, p);
    const std::uint64_t oa = Take(6 * p);
    F.PokeLe(oa, F.Is64 ? 48 : 24, 4);
    F.PokeLe(oa + 2 * p, us, p);
    F.PokeLe(oa + 3 * p, 0x40, 4);  // case-insensitive
    return oa;
  }
  std::uint64_t Attributes(const std::string& name) {
    return Attributes(Widen(name));
  }
  std::uint64_t Cell(std::uint64_t value = 0) {
    const std::uint64_t at = Take(8);
    F.PokeLe(at, value, 8);
    return at;
  }
  std::uint64_t Time(std::int64_t value) { return Cell(std::uint64_t(value)); }

 private:
  static std::u16string Widen(const std::string& s) {
    std::u16string w;
    for (char c : s) w.push_back(char16_t(std::uint8_t(c)));
    return w;
  }
  TApiCallFixture& F;
  std::uint64_t Base;
  std::size_t Used = 0;
};
