#include "win32/text_8bit.h"

bool NarrowPath(std::u16string_view wide, std::string* narrow) {
  narrow->clear();
  for (char16_t c : wide) {
    if (c >= 256) {
      narrow->clear();
      return false;
    }
    narrow->push_back(static_cast<char>(c));
  }
  return true;
}

std::u16string WidenPath(std::string_view narrow) {
  std::u16string wide;
  for (char c : narrow) wide.push_back(static_cast<unsigned char>(c));
  return wide;
}
