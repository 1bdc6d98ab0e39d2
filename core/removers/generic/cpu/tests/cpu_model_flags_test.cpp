// Flags the architecture leaves undefined, which the modelled processor
// defines (logic AF, shift and rotate OF for counts above 1, flags kept by the
// multiplies, divides, bit tests and bit scans). The host processor cannot
// tell these (the oracle masks them), so they are checked against the
// model's rules here, one row per rule, from inputs whose defined flags are
// easy to see.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cpu/tests/cpu_test_machine.h"

namespace {

constexpr std::uint64_t kCpuModelFlagsCode = 0x401000;
constexpr std::uint64_t kStatus = 0x8D5;  // CF PF AF ZF SF OF
constexpr std::uint64_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;

struct Row {
  const char* rule;
  std::vector<std::uint8_t> code;
  std::uint64_t rax, rcx, rdx;
  std::uint64_t flagsIn;
  std::uint64_t flagsOut;  // status flags after
  std::uint64_t raxOut;
};

const Row kRows[] = {
    {"AND clears AF", {0x21, 0xC8}, 0xF0, 0x0F, 0, AF | CF | OF, ZF | PF, 0},
    {"XOR clears AF", {0x34, 0x80}, 0x01, 0, 0, AF, SF | PF, 0x81},
    {"TEST clears AF", {0x85, 0xC9}, 0x5, 0x10, 0, AF | ZF, 0, 0x5},
    {"SHL by 2: OF = top bit of the result XOR CF, AF clear", {0xC1, 0xE0, 0x02}, 0x60000000, 0, 0,
     AF | OF, CF | PF | SF, 0x80000000},
    {"SHR r32 by 3: OF clear for any count above 1", {0xC1, 0xE8, 0x03}, 0x80000008, 0, 0, AF | OF,
     0, 0x10000001},
    {"SHR r8 by 3: OF = top bit of the operand before", {0xC0, 0xE8, 0x03}, 0x88, 0, 0, 0, OF | PF,
     0x11},
    {"SAR by 2: OF and AF clear", {0xC1, 0xF8, 0x02}, 0x80000003, 0, 0, AF | OF, CF | PF | SF,
     0xE0000000},
    {"ROL by 4: OF = top bit XOR CF, the rest kept", {0xC1, 0xC0, 0x04}, 0x10000001, 0, 0,
     ZF | SF | AF | PF, ZF | SF | AF | PF | CF | OF, 0x11},
    {"ROR by 8: OF = XOR of the two top bits", {0xC1, 0xC8, 0x08}, 0xC0, 0, 0, 0, CF, 0xC0000000},
    {"RCL by 1: OF = top bit XOR the new CF, the rest kept", {0xD1, 0xD0}, 0x80000000, 0, 0, ZF,
     ZF | CF | OF, 0},
    {"SHLD by 4: OF = top bit XOR CF, AF clear", {0x0F, 0xA4, 0xC8, 0x04}, 0x10000000, 0xF0000000, 0,
     AF, CF | PF | OF, 0x0F},
    {"MUL keeps SF, ZF, AF and PF", {0xF7, 0xE1}, 0x10000, 0x10000, 0, ZF | PF | AF | SF,
     ZF | PF | AF | SF | CF | OF, 0},
    {"IMUL r,r/m keeps SF, ZF, AF and PF", {0x0F, 0xAF, 0xC1}, 2, 3, 0, ZF | SF | CF, ZF | SF, 6},
    {"DIV changes no flag", {0xF7, 0xF1}, 100, 7, 0, kStatus, kStatus, 14},
    {"BT changes only CF", {0x0F, 0xBA, 0xE1, 0x03}, 0, 0x8, 0, SF | ZF | OF, SF | ZF | OF | CF, 0},
    {"BSF of a non-zero source changes only ZF", {0x0F, 0xBC, 0xC1}, 0, 0x80, 0, kStatus,
     kStatus & ~ZF, 7},
    {"BSR of zero sets ZF, keeps the rest and the destination", {0x0F, 0xBD, 0xC1}, 0x1234, 0, 0, CF,
     CF | ZF, 0x1234},
};

TEST(CpuModelFlags, FlagsTheArchitectureLeavesUndefinedFollowTheModel) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.rule);
    TTestMachine m(CPU_MODE_PROT32, false);
    m.Cpu.Gpr[CPU_RAX] = r.rax;
    m.Cpu.Gpr[CPU_RCX] = r.rcx;
    m.Cpu.Gpr[CPU_RDX] = r.rdx;
    m.Cpu.Rflags = 0x202 | r.flagsIn;
    m.LoadCode(kCpuModelFlagsCode, r.code);
    m.Run(1);
    ASSERT_EQ(m.LastStatus(), CPU_DONE);
    EXPECT_EQ(m.Cpu.Rflags & kStatus, r.flagsOut);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RAX] & 0xFFFFFFFF, r.raxOut);
  }
}

}  // namespace
