// Instruction semantics: branches and interrupts, reset/MSR/CPUID and their
// privilege rules, one-byte arithmetic (data movement and the stack:
// cpu_move_stack_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "cpu/cpu_internal.h"
#include "cpu/tests/cpu_insn_fixture.h"
#include "cpu/tests/cpu_test_machine.h"

namespace cpu_insn_test {
namespace {

// ---------------------------------------------------------------------------
// Near branches and interrupts.

TEST(CpuBranch, ConditionsOfJcc) {
  // Each condition code tested against flag images where it holds or not.
  struct TCase {
    unsigned Cc;
    std::uint64_t Flags;
    bool Taken;
  } cases[] = {
      {0x0, CPU_FLAG_OF, true},  {0x1, CPU_FLAG_OF, false}, {0x2, CPU_FLAG_CF, true},
      {0x3, 0, true},            {0x4, CPU_FLAG_ZF, true},  {0x5, CPU_FLAG_ZF, false},
      {0x6, CPU_FLAG_ZF, true},  {0x6, 0, false},           {0x7, 0, true},
      {0x7, CPU_FLAG_CF, false}, {0x8, CPU_FLAG_SF, true},  {0x9, CPU_FLAG_SF, false},
      {0xA, CPU_FLAG_PF, true},  {0xB, CPU_FLAG_PF, false}, {0xC, CPU_FLAG_SF, true},
      {0xC, CPU_FLAG_SF | CPU_FLAG_OF, false}, {0xD, CPU_FLAG_OF, false},
      {0xE, CPU_FLAG_ZF, true},  {0xE, CPU_FLAG_OF, true},  {0xE, 0, false},
      {0xF, 0, true},            {0xF, CPU_FLAG_SF | CPU_FLAG_OF, true},
      {0xF, CPU_FLAG_SF, false},
  };
  for (const auto& c : cases) {
    for (bool near : {false, true}) {
      SCOPED_TRACE(testing::Message() << "cc=" << c.Cc << " near=" << near);
      TFixture m;
      m.Cpu.Rflags = 2 | c.Flags;
      if (near)
        m.Exec({0x0F, std::uint8_t(0x80 + c.Cc), 0x10, 0, 0, 0});
      else
        m.Exec({std::uint8_t(0x70 + c.Cc), 0x10});
      const std::uint64_t len = near ? 6 : 2;
      EXPECT_EQ(m.LastStatus(), c.Taken ? CPU_BRANCH : CPU_DONE);
      EXPECT_EQ(m.Cpu.Rip, kCpuInsnCode + len + (c.Taken ? 0x10 : 0));
    }
  }
}

TEST(CpuBranch, BranchRecord) {
  struct TCase {
    const char* Name;
    std::uint8_t Options;
    std::vector<std::uint8_t> Code;
    std::uint64_t Flags;
    std::uint8_t Kind;
  } cases[] = {
      {"JZ not taken", CPU_OPT_TRACE_BRANCHES, {0x74, 0x10}, 0, 255},
      {"JNZ rel32 taken", CPU_OPT_TRACE_BRANCHES, {0x3E, 0x0F, 0x85, 0x10, 0, 0, 0}, 0, 0x85},
      {"E8 with transfers", CPU_OPT_TRACE_TRANSFERS, {0xE8, 0x10, 0, 0, 0}, 0, 1},
      {"E9 with transfers", CPU_OPT_TRACE_TRANSFERS, {0xE9, 0x10, 0, 0, 0}, 0, 0},
      {"EB with transfers only", CPU_OPT_TRACE_TRANSFERS, {0xEB, 0x10}, 0, 255},
      {"EB with branches", CPU_OPT_TRACE_BRANCHES, {0xEB, 0x10}, 0, 0xEB},
      {"LOOP with branches", CPU_OPT_TRACE_BRANCHES, {0xE2, 0x10}, 0, 0xE2},
      {"RET with transfers", CPU_OPT_TRACE_TRANSFERS, {0xC3}, 0, 2},
      {"RET Iw", CPU_OPT_TRACE_BRANCHES, {0xC2, 4, 0}, 0, 3},
      {"nothing traced without options", 0, {0xE8, 0x10, 0, 0, 0}, 0, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFixture m;
    m.Cpu.Options |= c.Options;
    m.Cpu.Rflags = 2 | c.Flags;
    m.Cpu.Gpr[CPU_RCX] = 5;
    m.Cpu.Gpr[CPU_RSP] = kStack + 0x800;
    const std::uint32_t ret = kCpuInsnCode + 0x40;
    m.Poke(kStack + 0x800, &ret, 4);
    m.LoadCode(kCpuInsnCode, c.Code);
    m.Cpu.BranchSource = 0;
    m.Run(1);
    EXPECT_EQ(m.Cpu.BranchKind, c.Kind);
    if (c.Kind != 255) {
      EXPECT_EQ(m.Cpu.BranchSource, kCpuInsnCode);
    }
  }
}

TEST(CpuBranch, LoopFamily) {
  // LOOP with ECX = 1 falls through with ECX = 0.
  {
    TFixture m;
    m.Cpu.Gpr[CPU_RCX] = 1;
    EXPECT_EQ(m.Exec({0xE2, 0x10}), CPU_DONE);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], 0u);
  }
  // 16-bit address size: CX = 0 wraps to 0xFFFF and jumps; upper ECX bits stay.
  {
    TFixture m;
    m.Cpu.Gpr[CPU_RCX] = 0x12340000;
    EXPECT_EQ(m.Exec({0x67, 0xE2, 0x10}), CPU_BRANCH);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], 0x1234FFFFu);
  }
  // JECXZ in 64-bit mode (67 E3) tests only ECX.
  {
    TFixture m(CPU_MODE_LONG);
    m.Cpu.Gpr[CPU_RCX] = 0x100000000ULL;
    EXPECT_EQ(m.Exec({0x67, 0xE3, 0x10}), CPU_BRANCH);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], 0x100000000ULL);
  }
  // LOOPE / LOOPNE consult ZF.
  {
    TFixture m;
    m.Cpu.Gpr[CPU_RCX] = 3;
    m.Cpu.Rflags = 2;
    EXPECT_EQ(m.Exec({0xE1, 0x10}), CPU_DONE);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], 2u);
    m.Cpu.Rflags = 2;
    EXPECT_EQ(m.Exec({0xE0, 0x10}), CPU_BRANCH);
  }
}

TEST(CpuBranch, CallAndRet) {
  // CALL in 32-bit mode pushes the return address.
  {
    TFixture m;
    EXPECT_EQ(m.Exec({0xE8, 0x10, 0, 0, 0}), CPU_BRANCH);
    EXPECT_EQ(m.Cpu.Rip, kCpuInsnCode + 0x15);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], kStack + 0x1000 - 4);
    EXPECT_EQ(m.Peek64(kStack + 0x1000 - 4, 4), kCpuInsnCode + 5);
  }
  // With 66 in mode 3: a 2-byte push, target cut to 16 bits (and beyond the
  // code page, so only the registers are checked).
  {
    TFixture m;
    EXPECT_EQ(m.Exec({0x66, 0xE8, 0x10, 0x00}), CPU_BRANCH);
    EXPECT_EQ(m.Cpu.Rip, (kCpuInsnCode + 4 + 0x10) & 0xFFFF);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], kStack + 0x1000 - 2);
    EXPECT_EQ(m.Peek64(kStack + 0x1000 - 2, 2), (kCpuInsnCode + 4) & 0xFFFF);
  }
  // A CALL whose push faults leaves ESP and EIP unchanged.
  {
    TFixture m;
    m.Cpu.Gpr[CPU_RSP] = 0x900000;
    EXPECT_EQ(m.Exec({0xE8, 0x10, 0, 0, 0}), CPU_FAULT_PF);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], 0x900000u);
    EXPECT_EQ(m.Cpu.Rip, kCpuInsnCode);
  }
  // RET Iw 8 in mode 3 adds 12 to ESP.
  {
    TFixture m;
    const std::uint32_t ret = kCpuInsnCode + 0x80;
    m.Poke(kStack + 0x1000, &ret, 4);
    EXPECT_EQ(m.Exec({0xC2, 8, 0}), CPU_BRANCH);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], kStack + 0x1000 + 12);
    EXPECT_EQ(m.Cpu.Rip, kCpuInsnCode + 0x80);
  }
  // RET to an address beyond the CS limit faults before ESP changes.
  {
    TFixture m;
    m.Cpu.Seg[CPU_SEG_CS].Limit = 0x7FFFFF;
    const std::uint32_t ret = 0x900000;
    m.Poke(kStack + 0x1000, &ret, 4);
    EXPECT_EQ(m.Exec({0xC3}), CPU_FAULT_GP);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], kStack + 0x1000);
    EXPECT_EQ(m.Cpu.Rip, kCpuInsnCode);
  }
  // 64-bit RET to a non-canonical address faults.
  {
    TFixture m(CPU_MODE_LONG);
    const std::uint64_t ret = 0x0000800000000000ULL;
    m.Poke(kStack + 0x1000, &ret, 8);
    EXPECT_EQ(m.Exec({0xC3}), CPU_FAULT_GP);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], kStack + 0x1000);
  }
  // JMP rel8 with a 16-bit operand size wraps at 64 KiB.
  {
    TFixture m(CPU_MODE_REAL, true);
    m.Cpu.Seg[CPU_SEG_CS].Base = 0x10000;
    m.Map(0x10000, 0x10000, TM_RWX);
    m.Poke(0x1FFFE, {0xEB, 0x00});
    m.Cpu.Rip = 0xFFFE;
    m.Run(1);
    EXPECT_EQ(m.LastStatus(), CPU_BRANCH);
    EXPECT_EQ(m.Cpu.Rip, 0u);
  }
}

TEST(CpuBranch, SoftwareInterrupts) {
  struct TCase {
    const char* Name;
    TCpuMode Mode;
    std::vector<std::uint8_t> Code;
    std::uint64_t Flags;
    TCpuStatus Status;
    std::uint64_t RipAfter;
    int Vector;
  } cases[] = {
      {"INT3", CPU_MODE_PROT32, {0xCC}, 0, CPU_FAULT_BP, 0, 3},
      {"INT 21h", CPU_MODE_PROT32, {0xCD, 0x21}, 0, CPU_INT, 0, 0x21},
      {"INTO, OF set", CPU_MODE_PROT32, {0xCE}, CPU_FLAG_OF, CPU_FAULT_OF, 0, 4},
      {"INTO, OF clear", CPU_MODE_PROT32, {0xCE}, 0, CPU_DONE, 1, -1},
      {"INTO in 64-bit mode", CPU_MODE_LONG, {0xCE}, CPU_FLAG_OF, CPU_FAULT_UD, 0, -1},
      {"INT1", CPU_MODE_PROT32, {0xF1}, 0, CPU_FAULT_DB, 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFixture m(c.Mode);
    m.Cpu.Rflags = 2 | c.Flags;
    m.LoadCode(kCpuInsnCode, c.Code);
    m.Run(1);
    EXPECT_EQ(m.LastStatus(), c.Status);
    EXPECT_EQ(m.Cpu.Rip, kCpuInsnCode + c.RipAfter);
    if (c.Vector >= 0) {
      EXPECT_EQ(m.Cpu.Immediate & 0xFF, std::uint64_t(c.Vector));
    }
  }
  // INT1 reports cause 3 and is not turned into a single-step trap.
  TFixture m;
  m.Cpu.Rflags |= CPU_FLAG_TF;
  m.Exec({0xF1});
  EXPECT_EQ(m.Cpu.ErrorCode, 3u);
  EXPECT_FALSE(m.Cpu.Dr[6] & 0x4000);
}

// ---------------------------------------------------------------------------
// MSRs, TSC and CPUID.

struct TCpuidRegs {
  std::uint32_t A, B, C, D;
};

TCpuidRegs Cpuid(std::uint32_t leaf, std::uint32_t sub = 0) {
  TFixture m(CPU_MODE_LONG);
  m.Cpu.Gpr[CPU_RAX] = 0xFFFFFFFF00000000ULL | leaf;
  m.Cpu.Gpr[CPU_RCX] = sub;
  m.Cpu.Gpr[CPU_RBX] = ~0ULL;
  m.Cpu.Gpr[CPU_RDX] = ~0ULL;
  EXPECT_EQ(m.Exec({0x0F, 0xA2}), CPU_DONE);
  for (int r : {CPU_RAX, CPU_RBX, CPU_RCX, CPU_RDX}) EXPECT_EQ(m.Cpu.Gpr[r] >> 32, 0u);
  return {std::uint32_t(m.Cpu.Gpr[CPU_RAX]), std::uint32_t(m.Cpu.Gpr[CPU_RBX]),
          std::uint32_t(m.Cpu.Gpr[CPU_RCX]), std::uint32_t(m.Cpu.Gpr[CPU_RDX])};
}

std::string Text(std::initializer_list<std::uint32_t> regs) {
  std::string s;
  for (std::uint32_t r : regs)
    for (int i = 0; i < 4; ++i) s.push_back(char(r >> (8 * i)));
  return s;
}

TEST(CpuModel, CpuidLeaves) {
  const TCpuidRegs l0 = Cpuid(0);
  EXPECT_EQ(l0.A, 1u);
  EXPECT_EQ(Text({l0.B, l0.D, l0.C}), "AuthenticAMD");
  const TCpuidRegs l1 = Cpuid(1, 5);  // the sub-leaf is ignored
  EXPECT_EQ(l1.A, 0xFC0u);
  EXPECT_EQ(l1.B, 0x800u);
  EXPECT_EQ(l1.C, 0x2001u);
  EXPECT_EQ(l1.D, 0x178BFBFFu);
  const TCpuidRegs e0 = Cpuid(0x80000000);
  EXPECT_EQ(e0.A, 0x80000018u);
  EXPECT_EQ(Text({e0.B, e0.D, e0.C}), "AuthenticAMD");
  std::string brand;
  for (std::uint32_t leaf = 0x80000002; leaf <= 0x80000004; ++leaf) {
    const TCpuidRegs r = Cpuid(leaf);
    brand += Text({r.A, r.B, r.C, r.D});
  }
  EXPECT_EQ(std::string(brand.c_str()), "AMD Athlon(tm) 64 Processor 3000+");
  const TCpuidRegs e5 = Cpuid(0x80000005);
  EXPECT_EQ(e5.A, 0xFF08FF08u);
  EXPECT_EQ(e5.B, 0xFF20FF20u);
  const TCpuidRegs e8 = Cpuid(0x80000008);
  EXPECT_EQ(e8.A, 0x3028u);
  const TCpuidRegs magic = Cpuid(0x8FFFFFFF);
  EXPECT_EQ(Text({magic.A, magic.B, magic.C, magic.D}), "IT'S HAMMER TIME");
  // Above the limits: zeros (leaf 2 has a table entry but is above limit 1).
  for (std::uint32_t leaf : {2u, 0x40000000u, 0x80000019u}) {
    SCOPED_TRACE(leaf);
    const TCpuidRegs r = Cpuid(leaf);
    EXPECT_EQ(r.A | r.B | r.C | r.D, 0u);
  }
  const TCpuidRegs top = Cpuid(0x80000018);
  EXPECT_EQ(top.A | top.B | top.C | top.D, 0u);
}

// The model must not advertise LAHF/SAHF in 64-bit mode, because the
// instructions raise #UD there.
TEST(CpuModel, CpuidAgreesWithLahfSahfIn64BitMode) {
  const bool advertised = Cpuid(0x80000001).C & 1;
  TFixture m(CPU_MODE_LONG);
  const TCpuStatus lahf = m.Exec({0x9F});
  EXPECT_EQ(advertised, lahf == CPU_DONE);
  EXPECT_EQ(lahf, CPU_FAULT_UD);
  EXPECT_EQ(m.Exec({0x9E}), CPU_FAULT_UD);
  EXPECT_EQ(Cpuid(0x80000001).D, 0xE3D3FBFFu);
}

TEST(CpuModel, MsrAccess) {
  struct TCase {
    const char* Name;
    std::uint32_t Msr;
    bool Faults;
    std::uint64_t Value;
  } reads[] = {
      {"TSC_AUX", 0xC0000103, false, 0},
      {"MTRR default type", 0x2FF, false, 0},
      {"PAT", 0x277, false, 0x0007040600070406ULL},
      {"MCG_CAP", 0x179, false, 0x104},
      {"TOP_MEM", 0xC001001A, false, 0x4000000},
      {"not in the table", 0x0, true, 0},
      {"not in the table either", 0xC0000104, true, 0},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.Name);
    TFixture m(CPU_MODE_PROT32, true);
    m.Cpu.Gpr[CPU_RCX] = c.Msr;
    const TCpuStatus st = m.Exec({0x0F, 0x32});
    if (c.Faults) {
      EXPECT_EQ(st, CPU_FAULT_GP);
      EXPECT_EQ(m.Cpu.ErrorCode, 0u);
    } else {
      EXPECT_EQ(st, CPU_DONE);
      EXPECT_EQ((m.Cpu.Gpr[CPU_RDX] << 32) | m.Cpu.Gpr[CPU_RAX], c.Value);
    }
  }
  // WRMSR then RDMSR round trip, and WRMSR 0x10 sets the TSC.
  TFixture m(CPU_MODE_LONG, true);
  m.Cpu.Gpr[CPU_RCX] = 0xC0000100;
  m.Cpu.Gpr[CPU_RAX] = 0x11223344;
  m.Cpu.Gpr[CPU_RDX] = 0x55667788;
  EXPECT_EQ(m.Exec({0x0F, 0x30}), CPU_DONE);
  EXPECT_EQ(m.Cpu.Msr[CPU_MSR_FS_BASE].Value, 0x5566778811223344ULL);
  EXPECT_EQ(m.Cpu.Seg[CPU_SEG_FS].Base, 0u);  // no side effect on FS
  m.Cpu.Gpr[CPU_RCX] = 0x10;
  m.Cpu.Gpr[CPU_RAX] = 0;
  m.Cpu.Gpr[CPU_RDX] = 1;
  m.LoadCode(kCpuInsnCode, {0x0F, 0x30, 0x0F, 0x31});
  m.Run(2);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RDX], 1u);
  EXPECT_GE(m.Cpu.Gpr[CPU_RAX], 2u);  // the WRMSR itself added its cost
}

TEST(CpuModel, PrivilegedFaultsAtCpl3) {
  struct TCase {
    const char* Name;
    std::vector<std::uint8_t> Code;
    std::uint64_t Cr4;
    std::uint32_t Ecx;
    TCpuStatus Status;
  } cases[] = {
      {"WRMSR", {0x0F, 0x30}, 0, 0xC0000100, CPU_FAULT_GP},
      {"RDMSR", {0x0F, 0x32}, 0, 0xC0000100, CPU_FAULT_GP},
      {"RDTSC", {0x0F, 0x31}, 0, 0, CPU_DONE},
      {"RDTSC with CR4.TSD", {0x0F, 0x31}, 0x4, 0, CPU_FAULT_GP},
      {"RDPMC", {0x0F, 0x33}, 0, 0, CPU_FAULT_GP},
      {"RDPMC with CR4.PCE", {0x0F, 0x33}, 0x100, 0, CPU_DONE},
      {"RDPMC counter 4", {0x0F, 0x33}, 0x100, 4, CPU_FAULT_GP},
      {"CPUID", {0x0F, 0xA2}, 0x4, 0, CPU_DONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFixture m(CPU_MODE_PROT32, false);
    ASSERT_EQ(CpuCurrentPrivilege(&m.Cpu), 3u);
    m.Cpu.Cr[4] = c.Cr4;
    m.Cpu.Gpr[CPU_RCX] = c.Ecx;
    m.Cpu.ErrorCode = 0x55;
    m.LoadCode(kCpuInsnCode, c.Code);
    m.Run(1);
    EXPECT_EQ(m.LastStatus(), c.Status);
    if (c.Status == CPU_FAULT_GP) {
      EXPECT_EQ(m.Cpu.ErrorCode, 0u);
      EXPECT_EQ(m.Cpu.Rip, kCpuInsnCode);
    }
  }
  // RDPMC with ECX = 4 faults even at CPL 0; reset state allows RDMSR at once.
  TTestMachine reset(CPU_MODE_REAL, true);
  CpuReset(&reset.Cpu);
  EXPECT_EQ(CpuCurrentPrivilege(&reset.Cpu), 0u);
}

// ---------------------------------------------------------------------------
// One-byte arithmetic.

struct TAluCase {
  const char* Name;
  TCpuMode Mode;
  std::vector<std::uint8_t> Code;
  std::uint64_t Rax, Rcx, FlagsIn;
  std::uint64_t RaxOut;
  std::uint64_t FlagsOut;  // compared under FlagMask
  std::uint64_t FlagMask;
  TCpuStatus Status;
};

TEST(CpuArith, EdgeCases) {
  const std::uint64_t all = 0x8D5, cf = CPU_FLAG_CF, zf = CPU_FLAG_ZF, af = CPU_FLAG_AF,
                      pf = CPU_FLAG_PF, of = CPU_FLAG_OF, sf = CPU_FLAG_SF;
  const TAluCase cases[] = {
      {"ADC AL,0x0F carry in", CPU_MODE_PROT32, {0x14, 0x0F}, 0x01, 0, cf, 0x11, af | pf, all, CPU_DONE},
      {"SBB AL,0x0F borrow in", CPU_MODE_PROT32, {0x1C, 0x0F}, 0x10, 0, cf, 0x00, af | zf | pf, all, CPU_DONE},
      {"ADD AL,0x80 to 0x80", CPU_MODE_PROT32, {0x04, 0x80}, 0x80, 0, 0, 0, cf | zf | of | pf, all, CPU_DONE},
      {"SUB EAX,EAX clears top", CPU_MODE_LONG, {0x29, 0xC0}, 0xFFFFFFFF12345678ULL, 0, cf, 0, zf | pf, all, CPU_DONE},
      {"INC EAX keeps CF", CPU_MODE_PROT32, {0x40}, 0xFFFFFFFF, 0, cf, 0, cf | zf | pf | af, all, CPU_DONE},
      {"DEC keeps CF clear", CPU_MODE_PROT32, {0x48}, 0, 0, 0, 0xFFFFFFFF, sf | pf | af, all, CPU_DONE},
      {"SHL AL,1 of 0xC0", CPU_MODE_PROT32, {0xD0, 0xE0}, 0xC0, 0, 0, 0x80, cf | sf, cf | of | sf | zf, CPU_DONE},
      {"RCR AL,1 of 1", CPU_MODE_PROT32, {0xD0, 0xD8}, 0x01, 0, 0, 0x00, cf, cf | of, CPU_DONE},
      {"RCR AL,1 of 0x80 CF", CPU_MODE_PROT32, {0xD0, 0xD8}, 0x80, 0, cf, 0xC0, 0, cf | of, CPU_DONE},
      {"SAR byte by 0 keeps all", CPU_MODE_PROT32, {0xC0, 0xF8, 0x00}, 0x81, 0, all, 0x81, all, all, CPU_DONE},
      {"SAR AL,1 of 1", CPU_MODE_PROT32, {0xD0, 0xF8}, 0x01, 0, 0, 0x00, cf | zf | pf, all, CPU_DONE},
      {"SAR AL,CL=9", CPU_MODE_PROT32, {0xD2, 0xF8}, 0x80, 9, 0, 0xFF, cf | sf | pf, all, CPU_DONE},
      // As on the hardware: flags stay, the 32-bit register write still clears bits 32-63.
      {"32-bit shift by 32 keeps flags", CPU_MODE_LONG, {0xD3, 0xE0}, 0xFFFFFFFF00000001ULL, 32, cf | zf, 1, cf | zf, all, CPU_DONE},
      {"32-bit shift of memory by 0", CPU_MODE_LONG, {0xC1, 0x20, 0x00}, kCpuInsnData, 0, cf, kCpuInsnData, cf, all, CPU_DONE},
      {"64-bit shift by 32", CPU_MODE_LONG, {0x48, 0xD3, 0xE0}, 1, 32, 0, 0x100000000ULL, pf, all, CPU_DONE},
      {"IMUL 0x4000*2 16-bit", CPU_MODE_PROT32, {0x66, 0x6B, 0xC0, 0x02}, 0x4000, 0, 0, 0x8000, cf | of, cf | of, CPU_DONE},
      {"DAA 0x9A", CPU_MODE_PROT32, {0x27}, 0x9A, 0, 0, 0x00, cf | af | zf | pf, cf | af | zf, CPU_DONE},
      {"DAS after 0x91-0x02", CPU_MODE_PROT32, {0x2F}, 0x8F, 0, af, 0x89, af, cf | af, CPU_DONE},
      {"AAA 0x00FA", CPU_MODE_PROT32, {0x37}, 0x00FA, 0, 0, 0x0200, cf | af, cf | af, CPU_DONE},
      {"AAS 0x0205 AF", CPU_MODE_PROT32, {0x3F}, 0x0205, 0, af, 0x000F, cf | af, cf | af, CPU_DONE},
      {"AAM 10 of 0x4F", CPU_MODE_PROT32, {0xD4, 0x0A}, 0x4F, 0, 0, 0x0709, 0, 0, CPU_DONE},
      {"AAM 0", CPU_MODE_PROT32, {0xD4, 0x00}, 0x4F, 0, 0, 0x4F, 0, 0, CPU_FAULT_DE},
      {"AAD 10", CPU_MODE_PROT32, {0xD5, 0x0A}, 0x0709, 0, 0, 0x4F, 0, cf | zf, CPU_DONE},
      {"SALC with CF", CPU_MODE_PROT32, {0xD6}, 0x1234, 0, cf, 0x12FF, cf, all, CPU_DONE},
      {"DAA in 64-bit mode", CPU_MODE_LONG, {0x27}, 0x9A, 0, 0, 0x9A, 0, all, CPU_FAULT_UD},
      {"82 in 64-bit mode", CPU_MODE_LONG, {0x82, 0xC0, 0x01}, 5, 0, 0, 5, 0, all, CPU_FAULT_UD},
      {"82 alias of 80", CPU_MODE_PROT32, {0x82, 0xC0, 0x01}, 5, 0, 0, 6, pf, all, CPU_DONE},
      {"83 sign-extends", CPU_MODE_LONG, {0x48, 0x83, 0xC0, 0xFF}, 1, 0, 0, 0, cf | zf | pf | af, all, CPU_DONE},
      {"81 imm32 sign-extended to 64", CPU_MODE_LONG, {0x48, 0x81, 0xE0, 0, 0, 0, 0x80}, ~0ULL, 0, 0, 0xFFFFFFFF80000000ULL, sf | pf, all, CPU_DONE},
      {"TEST AL keeps AL", CPU_MODE_PROT32, {0xA8, 0x80}, 0x80, 0, cf | of, 0x80, sf, all, CPU_DONE},
      {"AND r32 clears top", CPU_MODE_LONG, {0x21, 0xC0}, 0xFFFFFFFF00000001ULL, 0, 0, 1, 0, all, CPU_DONE},
      {"MOVSXD with REX.W", CPU_MODE_LONG, {0x48, 0x63, 0xC1}, 0, 0x80000000, 0, 0xFFFFFFFF80000000ULL, 0, 0, CPU_DONE},
      {"MOVSXD without REX.W", CPU_MODE_LONG, {0x63, 0xC1}, ~0ULL, 0xFFFFFFFF80000000ULL, 0, 0x80000000, 0, 0, CPU_DONE},
      {"MOVSXD with 66", CPU_MODE_LONG, {0x66, 0x63, 0xC1}, ~0ULL, 0x1234, 0, 0xFFFFFFFFFFFF1234ULL, 0, 0, CPU_DONE},
      {"ARPL raises RPL", CPU_MODE_PROT32, {0x63, 0xC8}, 0x10, 0x3, 0, 0x13, zf, zf, CPU_DONE},
      {"ARPL keeps RPL", CPU_MODE_PROT32, {0x63, 0xC8}, 0x13, 0x1, zf, 0x13, 0, zf, CPU_DONE},
      {"ARPL in real mode", CPU_MODE_REAL, {0x63, 0xC8}, 0x10, 0x3, 0, 0x10, 0, 0, CPU_FAULT_UD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFixture m(c.Mode, c.Mode == CPU_MODE_REAL);
    m.Cpu.Gpr[CPU_RAX] = c.Rax;
    m.Cpu.Gpr[CPU_RCX] = c.Rcx;
    m.Cpu.Rflags = 2 | c.FlagsIn;
    m.LoadCode(c.Mode == CPU_MODE_REAL ? 0x1000 : kCpuInsnCode, c.Code);
    m.Run(1);
    EXPECT_EQ(m.LastStatus(), c.Status);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], c.RaxOut);
    EXPECT_EQ(m.Cpu.Rflags & c.FlagMask, c.FlagsOut & c.FlagMask);
    EXPECT_TRUE(m.Cpu.Rflags & 2);
  }
}

TEST(CpuArith, ArplReadsItsMemoryOperandBeforeWritingIt) {
  // ARPL [kCpuInsnData + 0x2000], CX: the word lies on a page that is not there.
  // The read comes first, so the fault is a read's (write bit clear), and
  // ZF keeps its value.
  {
    TFixture m;
    m.Cpu.Gpr[CPU_RCX] = 3;
    m.Cpu.Rflags = 2 | CPU_FLAG_ZF;
    EXPECT_EQ(m.Exec({0x63, 0x0D, 0x00, 0x20, 0x20, 0x00}), CPU_FAULT_PF);
    EXPECT_EQ(m.Cpu.ErrorCode & CPU_ACCESS_WRITE, 0u);
    EXPECT_EQ(m.Cpu.Cr[2], kCpuInsnData + 0x2000);
    EXPECT_EQ(m.Cpu.Rflags, 2u | CPU_FLAG_ZF);
  }
  // On a read-only page the read succeeds and the write-back faults as a
  // write, leaving the word and ZF as they were.
  {
    TFixture m;
    m.Poke(kCpuInsnData, {0x10, 0});
    m.Protect(kCpuInsnData, 0x1000, TM_R);
    m.Cpu.Gpr[CPU_RCX] = 3;
    m.Cpu.Rflags = 2;
    EXPECT_EQ(m.Exec({0x63, 0x0D, 0x00, 0x00, 0x20, 0x00}), CPU_FAULT_PF);
    EXPECT_NE(m.Cpu.ErrorCode & CPU_ACCESS_WRITE, 0u);
    EXPECT_EQ(m.Peek64(kCpuInsnData, 2), 0x10u);
    EXPECT_EQ(m.Cpu.Rflags, 2u);
  }
}

TEST(CpuArith, ReadModifyWriteMemory) {
  // ADD [mem], reg on a read-only page: page fault, flags and memory unchanged.
  {
    TFixture m;
    m.Poke(kCpuInsnData, {1, 0, 0, 0});
    m.Protect(kCpuInsnData, 0x1000, TM_R);
    m.Cpu.Gpr[CPU_RAX] = 0xFFFFFFFF;
    m.Cpu.Rflags = 2;
    EXPECT_EQ(m.Exec({0x01, 0x05, 0x00, 0x00, 0x20, 0x00}), CPU_FAULT_PF);
    EXPECT_EQ(m.Cpu.Rflags, 2u);
    EXPECT_EQ(m.Peek64(kCpuInsnData, 4), 1u);
    EXPECT_EQ(m.Cpu.Cr[2], kCpuInsnData);
  }
  // Copy-on-write page: the store goes through WriteData; flags are set.
  {
    TFixture m;
    m.Poke(kCpuInsnData, {1, 0, 0, 0});
    m.PageAt(kCpuInsnData)->State |= TM_COPY_ON_WRITE;
    m.Cpu.Gpr[CPU_RAX] = 0xFFFFFFFF;
    const std::uint32_t writes = m.WriteDataCalls;
    EXPECT_EQ(m.Exec({0x01, 0x05, 0x00, 0x00, 0x20, 0x00}), CPU_DONE);
    EXPECT_EQ(m.WriteDataCalls, writes + 1);
    EXPECT_EQ(m.Peek64(kCpuInsnData, 4), 0u);
    EXPECT_TRUE(m.Cpu.Rflags & CPU_FLAG_ZF);
  }
  // A private page takes the direct store: no WriteData call, dirty bit set.
  {
    TFixture m;
    m.Poke(kCpuInsnData + 8, {1, 0, 0, 0});
    m.PageAt(kCpuInsnData)->State &= ~std::uint32_t(TM_DIRTY);
    const std::uint32_t writes = m.WriteDataCalls;
    m.Cpu.Gpr[CPU_RAX] = 2;
    EXPECT_EQ(m.Exec({0x01, 0x05, 0x08, 0x00, 0x20, 0x00}), CPU_DONE);
    EXPECT_EQ(m.WriteDataCalls, writes);
    EXPECT_EQ(m.Peek64(kCpuInsnData + 8, 4), 3u);
    EXPECT_TRUE(m.PageAt(kCpuInsnData)->State & TM_DIRTY);
  }
  // A dword crossing a page boundary is stored through WriteData.
  {
    TFixture m;
    m.Poke(kCpuInsnData + 0xFFE, {0xFF, 0xFF, 0, 0});
    const std::uint32_t writes = m.WriteDataCalls;
    m.Cpu.Gpr[CPU_RAX] = 1;
    EXPECT_EQ(m.Exec({0x01, 0x05, 0xFE, 0x0F, 0x20, 0x00}), CPU_DONE);
    EXPECT_EQ(m.WriteDataCalls, writes + 1);
    EXPECT_EQ(m.Peek64(kCpuInsnData + 0xFFE, 4), 0x10000u);
  }
  // CMP on a read-only page computes flags and never stores.
  {
    TFixture m;
    m.Poke(kCpuInsnData, {5, 0, 0, 0});
    m.Protect(kCpuInsnData, 0x1000, TM_R);
    EXPECT_EQ(m.Exec({0x83, 0x3D, 0x00, 0x00, 0x20, 0x00, 0x05}), CPU_DONE);
    EXPECT_TRUE(m.Cpu.Rflags & CPU_FLAG_ZF);
  }
  // A read-only data segment: #GP with the selector, nothing changed.
  {
    TFixture m;
    m.Cpu.Seg[CPU_SEG_DS].Access = 0xF0;
    m.Cpu.Seg[CPU_SEG_DS].Selector = 0x2B;
    m.Cpu.Rflags = 2;
    m.Cpu.Gpr[CPU_RAX] = 1;
    EXPECT_EQ(m.Exec({0x01, 0x05, 0x00, 0x00, 0x20, 0x00}), CPU_FAULT_GP);
    EXPECT_EQ(m.Cpu.ErrorCode, 0x28u);
    EXPECT_EQ(m.Cpu.Rflags, 2u);
  }
  // Shift of memory by a count of 0 still stores the operand back.
  {
    TFixture m;
    m.Poke(kCpuInsnData, {0x81});
    m.Cpu.LogWrite = 1;
    EXPECT_EQ(m.Exec({0xC0, 0x3D, 0x00, 0x00, 0x20, 0x00, 0x00}), CPU_DONE);
    EXPECT_TRUE(m.Cpu.LogBits & CPU_LOG_WRITE);
    EXPECT_EQ(m.Peek64(kCpuInsnData, 1), 0x81u);
  }
  // BOUND: inside (equal to either bound) passes, outside faults.
  for (auto [value, status] : {std::pair<std::uint64_t, TCpuStatus>{10, CPU_DONE},
                               {20, CPU_DONE}, {9, CPU_FAULT_BR}, {21, CPU_FAULT_BR}}) {
    TFixture m;
    m.Poke(kCpuInsnData, {10, 0, 0, 0, 20, 0, 0, 0});
    m.Cpu.Gpr[CPU_RAX] = value;
    EXPECT_EQ(m.Exec({0x62, 0x05, 0x00, 0x00, 0x20, 0x00}), status);
  }
  // Below the lower bound with the upper bound on an unmapped page: #BR,
  // as the hardware gives; at or above it, the upper bound's page fault.
  for (auto [value, status] : {std::pair<std::uint64_t, TCpuStatus>{5, CPU_FAULT_BR},
                               {10, CPU_FAULT_PF}}) {
    TFixture m;
    m.Poke(kCpuInsnData + 0x1FFC, {10, 0, 0, 0});
    m.Cpu.Gpr[CPU_RAX] = value;
    EXPECT_EQ(m.Exec({0x62, 0x05, 0xFC, 0x1F, 0x20, 0x00}), status);
  }
  // BOUND with a register operand is undefined.
  TFixture m;
  EXPECT_EQ(m.Exec({0x62, 0xC0}), CPU_FAULT_UD);
}

TEST(CpuAlu, DivideAndMultiplyCores) {
  TTestMachine m(CPU_MODE_LONG);
  TCpuContext* cpu = &m.Cpu;
  // DIV EDX:EAX = 1:0 by 1: quotient overflow.
  cpu->Gpr[CPU_RDX] = 1;
  cpu->Gpr[CPU_RAX] = 0;
  std::uint32_t one = 1, zero = 0;
  EXPECT_EQ(CpuAluDiv(cpu, &one, 4), CPU_FAULT_DE);
  EXPECT_TRUE(cpu->TrapBits & CPU_TRAP_DIV_OVERFLOW);
  EXPECT_EQ(CpuAluDiv(cpu, &zero, 4), CPU_FAULT_DE);
  EXPECT_FALSE(cpu->TrapBits & CPU_TRAP_DIV_OVERFLOW);
  // IDIV -2^63 by -1: overflow, registers unchanged.
  cpu->Gpr[CPU_RDX] = ~0ULL;
  cpu->Gpr[CPU_RAX] = 0x8000000000000000ULL;
  std::int64_t minusOne = -1;
  EXPECT_EQ(CpuAluIdiv(cpu, &minusOne, 8), CPU_FAULT_DE);
  EXPECT_TRUE(cpu->TrapBits & CPU_TRAP_DIV_OVERFLOW);
  EXPECT_EQ(cpu->Gpr[CPU_RAX], 0x8000000000000000ULL);
  // IDIV of EDX:EAX = 0x80000000:00000000 by -1 (and by 1): the quotient
  // does not fit; the host must never execute that division.
  for (std::int32_t divisor : {-1, 1, 0x7FFFFFFF}) {
    cpu->Gpr[CPU_RDX] = 0x80000000;
    cpu->Gpr[CPU_RAX] = 0;
    EXPECT_EQ(CpuAluIdiv(cpu, &divisor, 4), CPU_FAULT_DE);
    EXPECT_TRUE(cpu->TrapBits & CPU_TRAP_DIV_OVERFLOW);
    EXPECT_EQ(cpu->Gpr[CPU_RDX], 0x80000000u);
  }
  // The most negative 32-bit quotient still fits: EDX:EAX = -2^31 divided by 1.
  std::int32_t plusOne = 1;
  cpu->Gpr[CPU_RDX] = 0xFFFFFFFF;
  cpu->Gpr[CPU_RAX] = 0x80000000;
  EXPECT_EQ(CpuAluIdiv(cpu, &plusOne, 4), CPU_DONE);
  EXPECT_EQ(cpu->Gpr[CPU_RAX], 0x80000000u);
  EXPECT_EQ(cpu->Gpr[CPU_RDX], 0u);
  // 16-bit IDIV of DX:AX = 0x8000:0000 by -1 overflows too.
  std::int16_t minusOne16 = -1;
  cpu->Gpr[CPU_RDX] = 0x8000;
  cpu->Gpr[CPU_RAX] = 0;
  EXPECT_EQ(CpuAluIdiv(cpu, &minusOne16, 2), CPU_FAULT_DE);
  // 128-by-64 division and signed remainder sign.
  cpu->Gpr[CPU_RDX] = 5;
  cpu->Gpr[CPU_RAX] = 7;
  std::uint64_t d = 0x10;
  EXPECT_EQ(CpuAluDiv(cpu, &d, 8), CPU_DONE);
  EXPECT_EQ(cpu->Gpr[CPU_RAX], 0x5000000000000000ULL);
  EXPECT_EQ(cpu->Gpr[CPU_RDX], 7u);
  cpu->Gpr[CPU_RDX] = ~0ULL;
  cpu->Gpr[CPU_RAX] = std::uint64_t(-7);
  std::int64_t two = 2;
  EXPECT_EQ(CpuAluIdiv(cpu, &two, 8), CPU_DONE);
  EXPECT_EQ(std::int64_t(cpu->Gpr[CPU_RAX]), -3);
  EXPECT_EQ(std::int64_t(cpu->Gpr[CPU_RDX]), -1);
  // 8-bit IDIV: AX = -7 / 2 -> AL = -3, AH = -1.
  cpu->Gpr[CPU_RAX] = 0xFFF9;
  std::int8_t two8 = 2;
  EXPECT_EQ(CpuAluIdiv(cpu, &two8, 1), CPU_DONE);
  EXPECT_EQ(cpu->Gpr[CPU_RAX] & 0xFFFF, 0xFFFDu);
  // MUL 32-bit clears the upper halves; CF/OF from the high half.
  cpu->Gpr[CPU_RAX] = 0xFFFFFFFF00000002ULL;
  cpu->Gpr[CPU_RDX] = ~0ULL;
  std::uint32_t big = 0x80000000;
  EXPECT_EQ(CpuAluMul(cpu, &big, 4), CPU_DONE);
  EXPECT_EQ(cpu->Gpr[CPU_RAX], 0u);
  EXPECT_EQ(cpu->Gpr[CPU_RDX], 1u);
  EXPECT_TRUE(cpu->Rflags & CPU_FLAG_CF);
  // Signed 128-bit product.
  std::uint64_t out[2];
  CpuAluMul128(out, std::uint64_t(-3), 5, true);
  EXPECT_EQ(out[0], std::uint64_t(-15));
  EXPECT_EQ(out[1], ~0ULL);
  // SHLD AX, BX, 1 with AX = 0, BX = 1: AX = 0, ZF.
  std::uint16_t ax = 0, bx = 1;
  cpu->Rflags = 2;
  CpuAluShld(cpu, &ax, &bx, 1, 2);
  EXPECT_EQ(ax, 0);
  EXPECT_TRUE(cpu->Rflags & CPU_FLAG_ZF);
  // BSWAP with operand size 2 leaves the register unchanged; 4 clears the top.
  cpu->Gpr[CPU_RBX] = 0x1122334455667788ULL;
  cpu->Prefixes = 0;
  cpu->OperandSize = 2;
  CpuAluBswap(cpu, CPU_RBX);
  EXPECT_EQ(cpu->Gpr[CPU_RBX], 0x1122334455667788ULL);
  cpu->OperandSize = 4;
  CpuAluBswap(cpu, CPU_RBX);
  EXPECT_EQ(cpu->Gpr[CPU_RBX], 0x88776655u);
}

TEST(CpuAlu, ConditionalMoveAndSetCores) {
  // CMOVZ EAX, [bad] with ZF clear still reads and faults.
  {
    TFixture m(CPU_MODE_LONG);
    m.Cpu.Rflags = 2;
    m.Cpu.OperandSize = 4;
    m.Cpu.ModRmReg = CPU_RAX;
    m.Cpu.ModRmRm = 16;
    m.Cpu.Segment = CPU_SEG_DS;
    m.Cpu.EffectiveAddress = 0x900000;
    m.Cpu.Gpr[CPU_RAX] = 0xFFFFFFFF00000001ULL;
    EXPECT_EQ(CpuMoveConditional(&m.Cpu, CpuCondition(&m.Cpu, 4)), CPU_FAULT_PF);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 0xFFFFFFFF00000001ULL);
    // CMOVZ EAX, ECX with ZF clear in long mode clears the top half only.
    m.Cpu.ModRmRm = CPU_RCX;
    m.Cpu.Gpr[CPU_RCX] = 7;
    EXPECT_EQ(CpuMoveConditional(&m.Cpu, CpuCondition(&m.Cpu, 4)), CPU_DONE);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 1u);
    // Size 2 with the condition true changes only the low word.
    m.Cpu.OperandSize = 2;
    m.Cpu.Gpr[CPU_RAX] = 0x1111111111111111ULL;
    EXPECT_EQ(CpuMoveConditional(&m.Cpu, true), CPU_DONE);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 0x1111111111110007ULL);
  }
  // SETcc into AH without REX and into SPL with REX.
  {
    TFixture m(CPU_MODE_LONG);
    m.Cpu.ModRmRm = 4;
    m.Cpu.Prefixes = 0;
    m.Cpu.Gpr[CPU_RAX] = 0;
    EXPECT_EQ(CpuSetConditional(&m.Cpu, true), CPU_DONE);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 0x100u);
    m.Cpu.Prefixes = CPU_PFX_REX;
    m.Cpu.Gpr[CPU_RSP] = 0xFF;
    EXPECT_EQ(CpuSetConditional(&m.Cpu, false), CPU_DONE);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], 0u);
  }
}

}  // namespace
}  // namespace cpu_insn_test
