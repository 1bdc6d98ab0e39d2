// Reads the offsets the layout probes compiled into object files with the
// cross compilers (see layout_probe.cmake).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#ifndef PURGIX_MACHINE_LAYOUT_PROBES
#define PURGIX_MACHINE_LAYOUT_PROBES ""
#endif

namespace layout_probe {

// The offsets array of the probe object at `path`: found by its marker
// words, then its count and values (little-endian 32-bit words).
inline std::optional<std::vector<std::uint32_t>> ReadProbeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
  auto word = [&](std::size_t at) {
    return std::uint32_t(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t(b[at + 3]) << 24);
  };
  for (std::size_t i = 0; i + 12 <= b.size(); ++i) {
    if (word(i) != 0x4C61796Fu || word(i + 4) != 0x75745072u) continue;
    const std::uint32_t count = word(i + 8);
    if (count > 64 || i + 12 + 4ull * count > b.size()) return std::nullopt;
    std::vector<std::uint32_t> v;
    for (std::uint32_t k = 0; k < count; ++k) v.push_back(word(i + 12 + 4 * k));
    return v;
  }
  return std::nullopt;
}

// A probe object of the machine's layout probes by name.
inline std::optional<std::vector<std::uint32_t>> ReadProbe(const std::string& name) {
  return ReadProbeFile(std::string(PURGIX_MACHINE_LAYOUT_PROBES) + "/" + name);
}

}  // namespace layout_probe
