// Code of real programs for the decoder oracles and benchmarks: the
// executable sections of a PE image and the .text of an ELF64 file (the
// host C library), read field by field. Header only, so benchmarks can use
// it without the test library.
#pragma once

#include <link.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "file_bytes.h"

namespace code_sections {

struct TCodeSection {
  std::vector<uint8_t> Bytes;
  uint64_t Address = 0;
};

inline uint32_t Le16(const std::vector<uint8_t>& b, size_t o) { return b[o] | (b[o + 1] << 8); }
inline uint32_t Le32(const std::vector<uint8_t>& b, size_t o) {
  return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (static_cast<uint32_t>(b[o + 3]) << 24);
}
inline uint64_t Le64(const std::vector<uint8_t>& b, size_t o) {
  return Le32(b, o) | (static_cast<uint64_t>(Le32(b, o + 4)) << 32);
}

// Executable sections of a PE image at their virtual addresses (image base
// included). Returns the machine's bitness (32 or 64), or 0 when the file is
// no i386/AMD64 PE image or a section lies outside it.
inline unsigned PeCodeSections(const std::vector<uint8_t>& f, std::vector<TCodeSection>* out) {
  if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z') return 0;
  size_t pe = Le32(f, 0x3C);
  if (pe > f.size() || f.size() - pe < 24 || Le32(f, pe) != 0x00004550) return 0;
  uint32_t machine = Le16(f, pe + 4);
  size_t sections = Le16(f, pe + 6);
  size_t table = pe + 24 + Le16(f, pe + 20);
  unsigned bits = machine == 0x8664 ? 64 : machine == 0x14C ? 32 : 0;
  if (!bits || f.size() - pe < 24 + 32) return 0;
  uint64_t imageBase = bits == 64 ? Le64(f, pe + 24 + 24) : Le32(f, pe + 24 + 28);
  for (size_t i = 0; i < sections; ++i) {
    size_t s = table + i * 40;
    if (s > f.size() || f.size() - s < 40) return 0;
    uint32_t rva = Le32(f, s + 12), rawSize = Le32(f, s + 16), rawPtr = Le32(f, s + 20);
    if (!(Le32(f, s + 36) & 0x20000000u)) continue;  // not executable
    if (rawPtr > f.size() || f.size() - rawPtr < rawSize) return 0;
    TCodeSection c;
    c.Bytes.assign(f.begin() + rawPtr, f.begin() + rawPtr + rawSize);
    c.Address = imageBase + rva;
    out->push_back(std::move(c));
  }
  return bits;
}

// The .text section of an ELF64 file.
inline bool ElfTextSection(const std::vector<uint8_t>& f, TCodeSection* out) {
  if (f.size() < 64 || std::memcmp(f.data(), "\x7F" "ELF", 4) != 0 || f[4] != 2) return false;
  uint64_t shoff = Le64(f, 0x28);
  size_t entSize = Le16(f, 0x3A), count = Le16(f, 0x3C), strIndex = Le16(f, 0x3E);
  if (entSize < 64 || shoff > f.size() || (f.size() - shoff) / entSize < count || strIndex >= count)
    return false;
  uint64_t strOff = Le64(f, shoff + strIndex * entSize + 0x18);
  for (size_t i = 0; i < count; ++i) {
    size_t sh = shoff + i * entSize;
    uint64_t nameOff = strOff + Le32(f, sh);
    if (nameOff + 6 > f.size() || std::memcmp(&f[nameOff], ".text", 6) != 0) continue;
    uint64_t off = Le64(f, sh + 0x18), size = Le64(f, sh + 0x20);
    if (off > f.size() || f.size() - off < size) return false;
    out->Bytes.assign(f.begin() + off, f.begin() + off + size);
    out->Address = Le64(f, sh + 0x10);
    return true;
  }
  return false;
}

// The path of a shared library this process runs with whose file name holds
// `fragment` ("libc.so", "libstdc++.so"); empty when none is mapped.
inline std::string HostLibraryPath(const char* fragment) {
  struct TSearch {
    const char* Fragment;
    std::string Path;
  } search{fragment, {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<TSearch*>(data);
        std::string name = info->dlpi_name ? info->dlpi_name : "";
        if (name.find(s->Fragment) != std::string::npos) s->Path = name;
        return 0;
      },
      &search);
  return search.Path;
}

// The path of the C library this process runs with; empty when not found.
inline std::string HostLibcPath() { return HostLibraryPath("libc.so"); }

}  // namespace code_sections
