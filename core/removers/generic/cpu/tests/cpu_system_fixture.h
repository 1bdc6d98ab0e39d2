// What the system tests share (cpu_system_test.cpp,
// cpu_far_string_test.cpp): a descriptor table of every kind of segment
// they load, and one step of code.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/tests/cpu_test_machine.h"

namespace cpu_system_test {

constexpr std::uint64_t kGdt = 0x800;
constexpr std::uint64_t kLdt = 0xA00;

// One 8-byte descriptor.
inline std::vector<std::uint8_t> Descriptor(std::uint32_t base, std::uint32_t limit, std::uint8_t access,
                                            std::uint8_t flags) {
  return {std::uint8_t(limit), std::uint8_t(limit >> 8), std::uint8_t(base),
          std::uint8_t(base >> 8), std::uint8_t(base >> 16), access,
          std::uint8_t((flags & 0xF0) | ((limit >> 16) & 0xF)), std::uint8_t(base >> 24)};
}

// GDT used by the descriptor tests (selector: entry).
//  08 32-bit code DPL 0       10 data DPL 0, B      18 64-bit code DPL 0
//  20 16-bit code, byte limit 0x1000               28 read-only data DPL 0
//  30 data DPL 3              38 not-present data   40 execute-only code
//  48 readable code           50 LDT (at kLdt)      58 available TSS
//  60 data, base 0x80000000   68 16-bit stack (B clear)
//  70 32-bit code DPL 3       78 not-present stack  80 conforming readable code DPL 0
inline void InstallGdt(TTestMachine& m, std::uint16_t limit = 0x87) {
  m.Map(0, 0x1000, TM_R | TM_W);
  const std::vector<std::vector<std::uint8_t>> d = {
      std::vector<std::uint8_t>(8, 0),
      Descriptor(0, 0xFFFFF, 0x9A, 0xC0),
      Descriptor(0, 0xFFFFF, 0x92, 0xC0),
      Descriptor(0, 0xFFFFF, 0x9A, 0xA0),
      Descriptor(0, 0x1000, 0x9A, 0x00),
      Descriptor(0, 0xFFFFF, 0x90, 0xC0),
      Descriptor(0, 0xFFFFF, 0xF2, 0xC0),
      Descriptor(0, 0xFFFFF, 0x12, 0xC0),
      Descriptor(0, 0xFFFFF, 0x98, 0xC0),
      Descriptor(0, 0xFFFFF, 0x9A, 0xC0),
      Descriptor(kLdt, 0x17, 0x82, 0x00),
      Descriptor(0x900, 0x67, 0x89, 0x00),
      Descriptor(0x80000000, 0xFFFF, 0x92, 0x00),
      Descriptor(0, 0xFFFF, 0x92, 0x00),
      Descriptor(0, 0xFFFFF, 0xFA, 0xC0),
      Descriptor(0, 0xFFFFF, 0x12, 0xC0),
      Descriptor(0, 0xFFFFF, 0x9E, 0xC0),
  };
  for (std::size_t i = 0; i < d.size(); ++i) m.Poke(kGdt + 8 * i, d[i].data(), 8);
  // LDT: entry 1 (selector 0x0C / 0x0F) is a DPL 3 data segment with base 0x5000.
  const auto ldtData = Descriptor(0x5000, 0xFFF, 0xF2, 0x40);
  m.Poke(kLdt + 8, ldtData.data(), 8);
  m.Cpu.Gdtr.Base = kGdt;
  m.Cpu.Gdtr.Limit = limit;
}

constexpr std::uint64_t kCpuSystemCode = 0x401000;

inline TCpuStatus RunOne(TTestMachine& m, std::initializer_list<std::uint8_t> code) {
  m.LoadCode(kCpuSystemCode, code);
  m.Run(1);
  return m.LastStatus();
}

}  // namespace cpu_system_test
