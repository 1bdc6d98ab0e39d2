// The effective address and the segment of every memory form agree with the
// processor's own ModRM decoder: every ModRM byte and, where one follows,
// every SIB byte, in 16-, 32- and 64-bit mode, with and without 67, REX.B,
// REX.X and a segment override, for MOV (8B) and for POP to memory (8F,
// whose rSP base is taken after the pop).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cpu/cpu_internal.h"
#include "disasm/tests/dis_test_source.h"

namespace {

struct TPrefixSet {
  std::vector<uint8_t> Bytes;
  uint16_t Prefixes;  // the same as TCpuPrefix bits
  uint8_t Segment;    // override, or CPU_SEG_FLAT
};

std::string Hex(const std::vector<uint8_t>& b) {
  std::string s;
  char t[4];
  for (uint8_t x : b) {
    std::snprintf(t, sizeof t, "%02X ", x);
    s += t;
  }
  return s;
}

TEST(DisEffectiveAddress, AgreesWithTheProcessorsDecoderOnEveryModRmAndSib) {
  // Distinct register values with high bits set, so both the 16- and
  // 32-bit wraps and the full 64-bit sums show.
  uint64_t regs[16];
  for (unsigned i = 0; i < 16; ++i) regs[i] = 0x9E3779B97F4A7C15ull * (i + 1);
  const uint8_t disp[4] = {0x91, 0x82, 0x73, 0x64};
  const uint64_t address = 0x401000;
  size_t compared = 0;
  for (uint8_t mode : {DIS_MODE_16, DIS_MODE_32, DIS_MODE_64}) {
    std::vector<TPrefixSet> sets = {{{}, 0, CPU_SEG_FLAT},
                                    {{0x67}, CPU_PFX_ADDR, CPU_SEG_FLAT},
                                    {{0x64}, 0, CPU_SEG_FS}};
    if (mode == DIS_MODE_64) {
      sets.push_back({{0x41}, CPU_PFX_REX | CPU_PFX_REX_B, CPU_SEG_FLAT});
      sets.push_back({{0x42}, CPU_PFX_REX | CPU_PFX_REX_X, CPU_SEG_FLAT});
      sets.push_back({{0x67, 0x43}, CPU_PFX_ADDR | CPU_PFX_REX | CPU_PFX_REX_B | CPU_PFX_REX_X, CPU_SEG_FLAT});
      sets.push_back({{0x66, 0x41}, CPU_PFX_OPSIZE | CPU_PFX_REX | CPU_PFX_REX_B, CPU_SEG_FLAT});
    } else {
      sets.push_back({{0x66}, CPU_PFX_OPSIZE, CPU_SEG_FLAT});
      sets.push_back({{0x26}, 0, CPU_SEG_ES});
    }
    for (const TPrefixSet& set : sets) {
      for (uint8_t opcode : {uint8_t{0x8B}, uint8_t{0x8F}}) {
        for (unsigned modrm = 0; modrm < 0xC0; ++modrm) {
          for (unsigned sib = 0; sib < 256; ++sib) {
            // The SIB byte is only read by 32- and 64-bit forms with rm 4;
            // for the others one pass is enough.
            const bool a16 = mode == DIS_MODE_16 ? !(set.Prefixes & CPU_PFX_ADDR)
                                                 : mode == DIS_MODE_32 && (set.Prefixes & CPU_PFX_ADDR);
            if ((a16 || (modrm & 7) != 4) && sib != 0) break;
            std::vector<uint8_t> modrmBytes = {static_cast<uint8_t>(modrm)};
            if (!a16 && (modrm & 7) == 4) modrmBytes.push_back(static_cast<uint8_t>(sib));
            modrmBytes.insert(modrmBytes.end(), disp, disp + 4);

            TCpuContext cpu;
            std::memset(&cpu, 0, sizeof cpu);
            cpu.Mode = static_cast<TCpuMode>(mode);
            cpu.Prefixes = set.Prefixes;
            cpu.Segment = set.Segment;
            cpu.OpcodeIndex = opcode;
            cpu.Rip = address;
            std::memcpy(cpu.Gpr, regs, sizeof regs);
            TCpuFetch fetch{modrmBytes.data(), static_cast<uint32_t>(modrmBytes.size()),
                            static_cast<uint32_t>(set.Bytes.size() + 1), true};
            ASSERT_EQ(CpuDecodeModRM(&cpu, &fetch), 0);

            std::vector<uint8_t> bytes = set.Bytes;
            bytes.push_back(opcode);
            bytes.insert(bytes.end(), modrmBytes.begin(), modrmBytes.end());
            TTestSource src(bytes, mode);
            src.Base = address;
            std::memcpy(src.Regs, regs, sizeof regs);
            TDisInstruction ins = DisFreshRecord(address, mode);
            ASSERT_EQ(DisDecodeFrom(src, ins), 0) << Hex(bytes);
            ASSERT_EQ(ins.EffectiveAddress, cpu.EffectiveAddress) << Hex(bytes);
            ASSERT_EQ(ins.Segment, cpu.Segment) << Hex(bytes);
            ASSERT_EQ(ins.ModRmRm, cpu.ModRmRm) << Hex(bytes);
            ++compared;
          }
        }
      }
    }
  }
  EXPECT_GT(compared, 100000u);
}

}  // namespace
