// Text of single-byte characters as UTF-16, each byte one code unit (the
// Latin-1 reading), for building test inputs.
#pragma once

#include <string>

inline std::u16string Widen(const std::string& s) {
  std::u16string w;
  for (unsigned char c : s) w += static_cast<char16_t>(c);
  return w;
}
