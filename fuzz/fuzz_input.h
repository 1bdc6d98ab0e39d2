// Reads a fuzz input as a stream of little-endian numbers; past its end
// every read gives 0, so a target can decode a fixed shape from any input.
#pragma once

#include <cstddef>
#include <cstdint>

class TFuzzInput {
 public:
  TFuzzInput(const std::uint8_t* data, std::size_t size) : Data(data), Size(size) {}
  bool Empty() const { return At >= Size; }
  std::uint8_t Byte() { return At < Size ? Data[At++] : 0; }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(Byte()) << (8 * i);
    return v;
  }
  std::uint64_t U64() { return U32() | (std::uint64_t(U32()) << 32); }

 private:
  const std::uint8_t* Data;
  std::size_t Size;
  std::size_t At = 0;
};
