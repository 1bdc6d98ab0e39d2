#include "cpu/cpu_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

TEST(CpuReset, PowerOnState) {
  TCpuContext cpu;
  std::memset(static_cast<void*>(&cpu), 0xCC, sizeof(cpu));
  EXPECT_EQ(CpuReset(&cpu), 0);
  EXPECT_EQ(cpu.Seg[CPU_SEG_CS].Base + cpu.Rip, 0xFFFFFFF0u);
  EXPECT_EQ(cpu.Gpr[CPU_RDX], 0xFC0u);
  EXPECT_EQ(cpu.Gpr[CPU_RAX], 0u);
  EXPECT_EQ(cpu.Rflags, 2u);
  EXPECT_EQ(cpu.Cr[0], 0x60000010u);
  EXPECT_EQ(cpu.Dr[6], 0xFFFF0FF0u);
  EXPECT_EQ(cpu.Dr[7], 0x400u);
  EXPECT_EQ(cpu.Mode, CPU_MODE_REAL);
  EXPECT_EQ(cpu.Options, CPU_OPT_FAST_FETCH | CPU_OPT_KERNEL);
  EXPECT_EQ(cpu.StackSize, 2);
  EXPECT_EQ(cpu.CodePageBase, 0u);
  EXPECT_EQ(cpu.ClientSlot, reinterpret_cast<void*>(&CpuNullCallback));
  EXPECT_EQ(cpu.HostSlot[7], cpu.ClientSlot);
  EXPECT_EQ(cpu.CpuidTable, &CpuBuiltinModel);
  EXPECT_EQ(cpu.Seg[CPU_SEG_FLAT].Limit, ~0ULL);
  EXPECT_EQ(cpu.Seg[CPU_SEG_FLAT].Selector, 0xFFFF);
  EXPECT_EQ(cpu.Seg[CPU_SEG_DS].Access, 0x93);
  EXPECT_EQ(cpu.Ldtr.Access, 0x82);
  EXPECT_EQ(cpu.Tr.Access, 0x83);
  EXPECT_EQ(cpu.Fcw, 0x40);
  EXPECT_EQ(cpu.Ftw, 0x5555);
  EXPECT_EQ(cpu.Mxcsr, 0x1F80u);
  EXPECT_EQ(cpu.Msr[0].Number, 0xC0000080u);
  EXPECT_EQ(cpu.Msr[11].Number, 0xC0000103u);
  EXPECT_EQ(cpu.Msr[48].Value, 0x0007040600070406ULL);
  EXPECT_EQ(cpu.Msr[84].Number, 0xC001001Du);
  EXPECT_EQ(cpu.ReadCode, nullptr);
}

// A processor context is aligned to 16 for its 16-byte registers, and the
// compiler's vector code relies on it: one made by a new-expression (as
// the tests' machines are) must be so aligned on every build, also where
// the heap hands out smaller alignment by itself (32-bit Windows).
TEST(CpuReset, AContextFromTheHeapIsAlignedAsItsTypeWants) {
  static_assert(alignof(TCpuContext) >= 16);
  std::vector<std::unique_ptr<TCpuContext>> made;
  for (int i = 0; i < 32; ++i) {
    made.push_back(std::make_unique<TCpuContext>());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(made.back().get()) % alignof(TCpuContext), 0u) << i;
  }
}
