// The disassembler's opcode table decodes the same lengths as the
// processor's own table: ModRM, sign-extension and mandatory-prefix bits and
// immediate kinds agree row by row, except where the disassembler reads
// differently on purpose.
#include <gtest/gtest.h>

#include <set>

#include "cpu/cpu_internal.h"
#include "disasm/disasm.h"

namespace {

TEST(DisOpcodeTable, AgreesWithTheProcessorsTableExceptTheKnownRows) {
  const std::set<unsigned> known = {
      0x124, 0x126,  // MOV to/from TRn: the ModRM byte arrives as an immediate
      0x178, 0x179,  // VMREAD/VMWRITE take a ModRM byte here
      0x1AE,         // group 15 is no mandatory-prefix row here
      0x1B9,         // UD1 consumes a ModRM byte here
  };
  const unsigned read = DIS_OPF_MODRM | DIS_OPF_SIGNEXT | DIS_OPF_MANDATORY;
  for (unsigned row = 0; row < 512; ++row) {
    if (known.count(row)) continue;
    EXPECT_EQ(DisOpcodeTable[row].Flags & read, CpuOpcodeTable[row].Flags & read) << std::hex << "row " << row;
    EXPECT_EQ(DisOpcodeTable[row].ImmKind, CpuOpcodeTable[row].ImmKind) << std::hex << "row " << row;
  }
  // The known rows differ as intended.
  EXPECT_EQ(DisOpcodeTable[0x124].ImmKind, DIS_IMM_B);
  EXPECT_EQ(DisOpcodeTable[0x126].ImmKind, DIS_IMM_B);
  EXPECT_TRUE(DisOpcodeTable[0x178].Flags & DIS_OPF_MODRM);
  EXPECT_TRUE(DisOpcodeTable[0x179].Flags & DIS_OPF_MODRM);
  EXPECT_FALSE(DisOpcodeTable[0x1AE].Flags & DIS_OPF_MANDATORY);
  EXPECT_TRUE(DisOpcodeTable[0x1B9].Flags & DIS_OPF_MODRM);
}

TEST(DisOpcodeTable, PrefixRowsHaveNoFormatterAndEveryOtherRowHasOne) {
  const std::set<unsigned> prefixes = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3};
  for (unsigned row = 0; row < 512; ++row)
    EXPECT_EQ(DisOpcodeTable[row].Formatter == nullptr, prefixes.count(row) == 1) << std::hex << "row " << row;
}

}  // namespace
