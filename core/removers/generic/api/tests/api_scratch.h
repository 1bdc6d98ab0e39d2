// Guest scratch memory of a call fixture's process, handed out in 16-byte
// aligned pieces: texts, counted strings, OBJECT_ATTRIBUTES and cells for
// out-parameters, laid out in the guest's width.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"

class TScratch {
 public:
  explicit TScratch(TApiCallFixture& f, std::uint64_t size = 0x10000)
      : F(f), Base(f.Allocate(size)), Size(size) {}
  std::uint64_t Take(std::size_t size) {
    const std::uint64_t at = Base + Used;
    Used += (size + 15) & ~std::size_t(15);
    EXPECT_LE(Used, Size) << "scratch memory used up";
    return at;
  }
  std::uint64_t Bytes(const std::vector<std::uint8_t>& b) {
    const std::uint64_t at = Take(b.size());
    F.Poke(at, b);
    return at;
  }
  std::uint64_t Ansi(const std::string& s) {
    std::vector<std::uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    return Bytes(b);
  }
  std::uint64_t Wide(const std::u16string& s) {
    std::vector<std::uint8_t> b;
    for (char16_t c : s) b.insert(b.end(), {std::uint8_t(c), std::uint8_t(c >> 8)});
    b.insert(b.end(), {0, 0});
    return Bytes(b);
  }
  std::uint64_t Wide(const std::string& s) { return Wide(Widen(s)); }
  // A UNICODE_STRING of `name` (no terminator counted).
  std::uint64_t UnicodeString(const std::u16string& name) {
    const std::uint64_t text = Wide(name);
    const unsigned p = F.PointerSize();
    const std::uint64_t us = Take(2 * p);
    F.PokeLe(us, 2 * name.size(), 2);
    F.PokeLe(us + 2, 2 * name.size() + 2, 2);
    F.PokeLe(us + p, text, p);
    return us;
  }
  std::uint64_t UnicodeString(const std::string& name) { return UnicodeString(Widen(name)); }
  // OBJECT_ATTRIBUTES naming `name` below `root` (case-insensitive).
  std::uint64_t Attributes(const std::u16string& name, std::uint64_t root = 0) {
    const std::uint64_t us = UnicodeString(name);
    const unsigned p = F.PointerSize();
    const std::uint64_t oa = Take(6 * p);
    F.PokeLe(oa, F.Is64 ? 48 : 24, 4);
    F.PokeLe(oa + p, root, p);
    F.PokeLe(oa + 2 * p, us, p);
    F.PokeLe(oa + 3 * p, 0x40, 4);
    return oa;
  }
  std::uint64_t Attributes(const std::string& name, std::uint64_t root = 0) {
    return Attributes(Widen(name), root);
  }
  std::uint64_t Cell(std::uint64_t value = 0) {
    const std::uint64_t at = Take(8);
    F.PokeLe(at, value, 8);
    return at;
  }
  std::uint64_t Time(std::int64_t value) { return Cell(std::uint64_t(value)); }

 private:
  // Bytes as the UTF-16 units of the same value (Latin-1).
  static std::u16string Widen(const std::string& s) {
    std::u16string w;
    for (char c : s) w.push_back(char16_t(std::uint8_t(c)));
    return w;
  }
  TApiCallFixture& F;
  std::uint64_t Base;
  std::uint64_t Size;
  std::size_t Used = 0;
};
