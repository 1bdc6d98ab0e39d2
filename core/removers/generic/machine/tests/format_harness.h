// A guest thread with a format, an argument row, strings and an output
// buffer laid out in its process's memory, for the guest printf engine's
// tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "machine/memory/guest_format.h"
#include "machine/tests/machine_fixture.h"

class TFormatHarness {
 public:
  // Guest layout inside one 64 KB allocation.
  static constexpr std::uint64_t kFormat = 0x0000;
  static constexpr std::uint64_t kArguments = 0x3000;
  static constexpr std::uint64_t kStrings = 0x4000;
  static constexpr std::uint64_t kOutput = 0x8000;
  static constexpr std::uint64_t kSize = 0x10000;

  explicit TFormatHarness(bool is64 = true) : M(is64), T(M.Process, is64), Is64(is64) {
    Base = M.Allocate(kSize);
  }

  TCpuContext* Cpu() { return &T.Thread.Cpu; }

  // Stores a narrow (unit 1) or wide (unit 2) text with its terminator.
  void PutText(std::uint64_t address, const std::string& text, unsigned unit) {
    std::vector<std::uint8_t> bytes;
    for (char c : text) {
      bytes.push_back(static_cast<std::uint8_t>(c));
      if (unit == 2) bytes.push_back(0);
    }
    bytes.resize(bytes.size() + unit, 0);
    M.Poke(address, bytes);
  }
  void PutUnits(std::uint64_t address, const std::vector<std::uint16_t>& units) {
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t u : units) {
      bytes.push_back(std::uint8_t(u));
      bytes.push_back(std::uint8_t(u >> 8));
    }
    M.Poke(address, bytes);
  }
  // Stores the argument slots (8 or 4 bytes each) at kArguments.
  void PutArguments(const std::vector<std::uint64_t>& arguments) {
    std::vector<std::uint8_t> bytes;
    const unsigned width = Is64 ? 8 : 4;
    for (std::uint64_t a : arguments)
      for (unsigned i = 0; i < width; ++i) bytes.push_back(std::uint8_t(a >> (8 * i)));
    if (!bytes.empty()) M.Poke(Base + kArguments, bytes);
  }
  // A string argument placed in the strings area; returns its guest address.
  std::uint64_t String(const std::string& text, unsigned unit = 1) {
    const std::uint64_t at = Base + kStrings + NextString;
    PutText(at, text, unit);
    NextString += (text.size() + 1) * unit + 16;
    return at;
  }

  // Formats and returns the output buffer's text up to its first 0 unit (or
  // the whole limit), as 8-bit characters; the high bytes of wide units go
  // to HighBytes.
  std::string Format(const std::string& format, const std::vector<std::uint64_t>& arguments,
                     bool wide = false, std::uint32_t limit = 0x4000) {
    PutText(Base + kFormat, format, wide ? 2 : 1);
    PutArguments(arguments);
    // The canary covers what a short text can reach; longer texts show
    // their end by their terminator.
    M.Poke(Base + kOutput, std::vector<std::uint8_t>(std::min<std::uint32_t>(limit, 0x800) + 16, 0xEE));
    Count = EmuFormatGuestString(Cpu(), wide ? 1 : 0, Base + kOutput, limit, Base + kFormat,
                                 Base + kArguments);
    Status = Cpu()->LastStatus;
    return ReadOutput(wide, limit);
  }

  std::string ReadOutput(bool wide, std::uint32_t limit) {
    const unsigned unit = wide ? 2 : 1;
    std::string text;
    HighBytes = 0;
    Terminated = false;
    // Read in pieces up to the first 0 unit or the limit.
    constexpr std::uint32_t kPiece = 512;
    for (std::uint32_t at = 0; at < limit; at += kPiece) {
      std::vector<std::uint8_t> raw = M.Peek(Base + kOutput + at, kPiece);
      for (std::uint32_t i = 0; i + unit <= kPiece && at + i < limit; i += unit) {
        const std::uint16_t u = unit == 2 ? std::uint16_t(raw[i] | (raw[i + 1] << 8)) : raw[i];
        if (u == 0) {
          Terminated = true;
          return text;
        }
        HighBytes |= u >> 8;
        text.push_back(char(u & 0xFF));
      }
    }
    return text;
  }

  TMachineFixture M;
  TGuestThread T;
  bool Is64;
  std::uint64_t Base = 0;
  std::uint64_t NextString = 0;
  std::uint32_t Count = 0;
  TCpuStatus Status = 0;
  std::uint32_t HighBytes = 0;
  bool Terminated = false;
};
