// A byte-buffer source for the disassembler tests: guest memory is one
// buffer at a base address, registers and segment bases are plain fields.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "disasm/disasm.h"

class TTestSource : public TDisSource {
 public:
  uint64_t Base = 0x1000;
  std::vector<uint8_t> Memory;
  uint64_t Readable = ~0ull;  // bytes from Base that can be read
  uint8_t FetchStatus = 0;    // status to report on fetches (0: normal)
  uint64_t Regs[16] = {};
  uint64_t Flags = 0x2;
  uint8_t Mode = DIS_MODE_32;
  uint64_t SegBases[7] = {};
  bool DescriptorOk = true;
  uint64_t DescriptorBase = 0;
  unsigned Fetches = 0;

  TTestSource() = default;
  TTestSource(std::vector<uint8_t> bytes, uint8_t mode) : Memory(std::move(bytes)), Mode(mode) {}

  uint8_t AccessMemory(uint8_t kind, uint64_t address, uint64_t size, void* buffer, uint64_t* count) override {
    if (kind == 4) {
      ++Fetches;
      if (FetchStatus) {
        *count = 0;
        return FetchStatus;
      }
    }
    *count = Copy(address, size, buffer);
    return 0;
  }
  uint8_t ReadCode(uint64_t address, uint64_t size, void* buffer) override {
    return Copy(address, size, buffer) == size ? 0 : DIS_FAULT_PF;
  }
  uint64_t Gpr(unsigned index) override { return Regs[index & 15]; }
  uint64_t Rflags() override { return Flags; }
  uint8_t ContextMode() override { return Mode; }
  uint64_t SegmentBase(unsigned segment) override { return segment < 7 ? SegBases[segment] : 0; }
  uint8_t LoadDescriptorBase(uint16_t, uint64_t* base) override {
    if (!DescriptorOk) return DIS_FAULT_GP;
    *base = DescriptorBase;
    return 0;
  }

  // Places bytes at an address inside the buffer, growing it as needed.
  void Put(uint64_t address, const std::vector<uint8_t>& bytes) {
    size_t off = static_cast<size_t>(address - Base);
    if (Memory.size() < off + bytes.size()) Memory.resize(off + bytes.size());
    std::memcpy(Memory.data() + off, bytes.data(), bytes.size());
  }

 private:
  uint64_t Copy(uint64_t address, uint64_t size, void* buffer) {
    uint64_t limit = Memory.size() < Readable ? Memory.size() : Readable;
    if (address < Base) return 0;
    uint64_t off = address - Base;
    if (off >= limit) return 0;
    uint64_t n = limit - off < size ? limit - off : size;
    std::memcpy(buffer, Memory.data() + off, static_cast<size_t>(n));
    return n;
  }
};

// The processor modes and flag bits the tables are written in.
inline constexpr uint8_t M16 = DIS_MODE_16, M32 = DIS_MODE_32, M64 = DIS_MODE_64;
inline constexpr uint64_t CF = 0x1, PF = 0x4, ZF = 0x40, SF = 0x80, OF = 0x800;

inline TDisInstruction DisFreshRecord(uint64_t address, uint8_t mode) {
  TDisInstruction ins;
  std::memset(&ins, 0, sizeof ins);
  ins.FetchAddress = address;
  ins.InstructionAddress = address;
  ins.Mode = mode;
  return ins;
}

// Parses "8B 44 24 04" into bytes.
inline std::vector<uint8_t> DisHex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}
