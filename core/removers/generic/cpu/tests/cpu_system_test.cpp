// What the host processor cannot show a user-mode test: the mode sequence
// from reset to long mode, segment and descriptor rules at CPL 0, control and
// debug register moves, SYSCALL/SYSRET/SYSENTER/SYSEXIT, port access through
// the port callback, and far transfers whose late faults must leave the
// context as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/tests/cpu_test_machine.h"

namespace {

constexpr std::uint64_t kGdt = 0x800;
constexpr std::uint64_t kLdt = 0xA00;

// One 8-byte descriptor.
std::vector<std::uint8_t> Descriptor(std::uint32_t base, std::uint32_t limit, std::uint8_t access,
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
void InstallGdt(TTestMachine& m, std::uint16_t limit = 0x87) {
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

TCpuStatus RunOne(TTestMachine& m, std::initializer_list<std::uint8_t> code) {
  m.LoadCode(kCpuSystemCode, code);
  m.Run(1);
  return m.LastStatus();
}

// ---------------------------------------------------------------------------
TEST(CpuModes, ResetToRealProtectedCompatibilityAndLongMode) {
  TTestMachine m;
  const TCpuContext callbacks = m.Cpu;
  CpuReset(&m.Cpu);
  m.Cpu.ReadCode = callbacks.ReadCode;
  m.Cpu.ReadData = callbacks.ReadData;
  m.Cpu.WriteData = callbacks.WriteData;
  m.Cpu.AccessMemory = callbacks.AccessMemory;
  m.Cpu.OnStep = callbacks.OnStep;
  m.Cpu.AccessPort = callbacks.AccessPort;
  m.Cpu.Machine = callbacks.Machine;
  InstallGdt(m);
  m.Cpu.Gdtr = {0, 0, 0, 0, 0};  // the code loads it

  // Reset vector: JMP FAR 0000:1000.
  m.Map(0xFFFFF000, 0x1000, TM_RWX);
  m.Poke(0xFFFFFFF0, {0xEA, 0x00, 0x10, 0x00, 0x00});
  // GDT descriptor for LGDT at 0x0F00: limit, base.
  m.Poke(0x0F00, {0x87, 0x00, 0x00, 0x08, 0x00, 0x00});
  m.Map(0x1000, 0x3000, TM_RWX);
  m.Poke(0x1000, {
                     0x0F, 0x01, 0x16, 0x00, 0x0F,  // lgdt [0x0F00]
                     0x0F, 0x20, 0xC0,              // mov eax, cr0
                     0x0C, 0x01,                    // or al, 1
                     0x0F, 0x22, 0xC0,              // mov cr0, eax
                     0xEA, 0x00, 0x20, 0x08, 0x00,  // jmp far 0008:2000
                 });
  m.Poke(0x2000, {
                     0x66, 0xB8, 0x10, 0x00,                    // mov ax, 0x10
                     0x8E, 0xD8,                                // mov ds, ax
                     0x8E, 0xD0,                                // mov ss, ax
                     0x0F, 0x20, 0xE0,                          // mov eax, cr4
                     0x83, 0xC8, 0x20,                          // or eax, 0x20 (PAE)
                     0x0F, 0x22, 0xE0,                          // mov cr4, eax
                     0xB9, 0x80, 0x00, 0x00, 0xC0,              // mov ecx, EFER
                     0x0F, 0x32,                                // rdmsr
                     0x0D, 0x00, 0x01, 0x00, 0x00,              // or eax, LME
                     0x0F, 0x30,                                // wrmsr
                     0x0F, 0x20, 0xC0,                          // mov eax, cr0
                     0x0D, 0x00, 0x00, 0x00, 0x80,              // or eax, PG
                     0x0F, 0x22, 0xC0,                          // mov cr0, eax
                     0xEA, 0x00, 0x30, 0x00, 0x00, 0x18, 0x00,  // jmp far 0018:00003000
                 });
  m.Poke(0x3000, {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8,  // mov rax, imm64
                  0xF4});                              // hlt

  EXPECT_EQ(m.Cpu.Mode, CPU_MODE_REAL);
  m.Run(1);  // jmp far
  EXPECT_EQ(m.Cpu.Seg[CPU_SEG_CS].Base, 0u);
  EXPECT_EQ(m.Cpu.Rip, 0x1000u);
  m.Run(4);  // lgdt .. mov cr0
  EXPECT_EQ(m.Cpu.Mode, CPU_MODE_PROT16);
  EXPECT_EQ(m.Cpu.Seg[CPU_SEG_DS].Access, 0x93);
  EXPECT_TRUE(m.Cpu.Options & CPU_OPT_KERNEL);
  m.Run(1);  // jmp far to 32-bit code
  EXPECT_EQ(m.Cpu.Mode, CPU_MODE_PROT32);
  EXPECT_FALSE(m.Cpu.Options & CPU_OPT_KERNEL);
  EXPECT_TRUE(m.Cpu.Options & CPU_OPT_FAST_FETCH);
  EXPECT_EQ(m.Cpu.Seg[CPU_SEG_CS].Selector, 0x08);
  EXPECT_EQ(m.Cpu.Seg[CPU_SEG_CS].Limit, 0xFFFFFFFFu);
  m.Run(3);  // mov ax; mov ds; mov ss
  EXPECT_EQ(m.Cpu.StackSize, 4);
  EXPECT_EQ(m.Cpu.Seg[CPU_SEG_SS].Selector, 0x10);
  m.Run(10);  // up to and including mov cr0 with PG
  ASSERT_EQ(m.LastStatus(), CPU_DONE);
  EXPECT_TRUE(m.Cpu.Msr[CPU_MSR_EFER].Value & 0x400) << "EFER.LMA";
  EXPECT_EQ(m.Cpu.Mode, CPU_MODE_PROT32) << "compatibility mode until a 64-bit CS";
  m.Run(1);  // jmp far to 64-bit code
  EXPECT_EQ(m.Cpu.Mode, CPU_MODE_LONG);
  EXPECT_EQ(m.Cpu.StackSize, 8);
  m.Run(5);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 0x0807060504030201u);
  EXPECT_EQ(m.LastStatus(), CPU_HLT);
}

TEST(CpuModes, ClearingPeReturnsToRealMode) {
  TTestMachine m(CPU_MODE_PROT32, true);
  m.Cpu.Seg[CPU_SEG_DS].Selector = 0x1234;
  m.Cpu.Gpr[CPU_RAX] = 0x60000010;  // PE clear
  ASSERT_EQ(RunOne(m, {0x0F, 0x22, 0xC0}), CPU_DONE);  // mov cr0, eax
  EXPECT_EQ(m.Cpu.Mode, CPU_MODE_REAL);
  EXPECT_EQ(m.Cpu.StackSize, 2);
  EXPECT_EQ(m.Cpu.Seg[CPU_SEG_DS].Base, 0x12340u);
  EXPECT_EQ(m.Cpu.Seg[CPU_SEG_CS].Access, 0x9B);
  EXPECT_TRUE(m.Cpu.Options & CPU_OPT_KERNEL);
}

// ---------------------------------------------------------------------------
// Segment loads at CPL 0 and CPL 3 in 32-bit protected mode.
TEST(CpuSegments, LoadRules) {
  struct TCase {
    const char* Name;
    std::uint16_t Selector;
    std::uint8_t ModRm;  // 8E /r with AX as source: D8 DS, D0 SS, C0 ES
    bool Kernel;
    TCpuStatus Status;
    std::uint32_t ErrorCode;
  } cases[] = {
      {"null into DS", 0x0000, 0xD8, true, CPU_DONE, 0},
      {"null into SS", 0x0000, 0xD0, true, CPU_FAULT_GP, 0},
      {"kernel data into SS", 0x0010, 0xD0, true, CPU_DONE, 0},
      {"DPL 3 data into SS at CPL 0", 0x0030, 0xD0, true, CPU_FAULT_GP, 0x30},
      {"DPL 0 data into SS at CPL 3", 0x0013, 0xD0, false, CPU_FAULT_GP, 0x10},
      {"read-only data into SS", 0x0028, 0xD0, true, CPU_FAULT_GP, 0x28},
      {"not-present data into DS", 0x0038, 0xD8, true, CPU_FAULT_NP, 0x38},
      {"not-present stack into SS", 0x0078, 0xD0, true, CPU_FAULT_SS, 0x78},
      {"execute-only code into DS", 0x0040, 0xD8, true, CPU_FAULT_GP, 0x40},
      {"readable code into DS", 0x0048, 0xD8, true, CPU_DONE, 0},
      {"conforming code into DS at CPL 3", 0x0083, 0xD8, false, CPU_DONE, 0},
      {"DPL 0 data into DS at CPL 3", 0x0013, 0xD8, false, CPU_FAULT_GP, 0x10},
      {"LDT descriptor into DS", 0x0050, 0xD8, true, CPU_FAULT_GP, 0x50},
      {"beyond the GDT limit", 0x0088, 0xD8, true, CPU_FAULT_GP, 0x88},
      {"last entry inside the limit", 0x0080, 0xC0, true, CPU_DONE, 0},
      {"LDT selector without an LDT", 0x000C, 0xD8, true, CPU_FAULT_GP, 0x0C},
      {"CS is not loadable", 0x0008, 0xC8, true, CPU_FAULT_UD, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestMachine m(CPU_MODE_PROT32, c.Kernel);
    InstallGdt(m);
    const TCpuContext before = m.Cpu;
    m.Cpu.Gpr[CPU_RAX] = c.Selector;
    const TCpuStatus st = RunOne(m, {0x8E, c.ModRm});
    EXPECT_EQ(st, c.Status);
    if (st >= CPU_FAULT) {
      EXPECT_EQ(m.Cpu.ErrorCode, c.ErrorCode);
      for (int s = 0; s < 6; ++s)
        EXPECT_EQ(std::memcmp(&m.Cpu.Seg[s], &before.Seg[s], sizeof(TCpuSegment)), 0) << s;
      EXPECT_EQ(m.Cpu.Rip, kCpuSystemCode);
    }
  }
}

TEST(CpuSegments, LoadedCachesBehave) {
  // A null DS loads, but any access through it faults with error code 0.
  TTestMachine m(CPU_MODE_PROT32, true);
  InstallGdt(m);
  m.Cpu.Gpr[CPU_RAX] = 0;
  ASSERT_EQ(RunOne(m, {0x8E, 0xD8}), CPU_DONE);
  m.Cpu.Gpr[CPU_RBX] = 0x100;
  EXPECT_EQ(RunOne(m, {0x8B, 0x03}), CPU_FAULT_GP);  // mov eax, [ebx]
  EXPECT_EQ(m.Cpu.ErrorCode, 0u);

  // A read-only data segment loads; a write through it names the selector.
  m.Cpu.Gpr[CPU_RAX] = 0x28;
  ASSERT_EQ(RunOne(m, {0x8E, 0xD8}), CPU_DONE);
  EXPECT_EQ(RunOne(m, {0x8B, 0x03}), CPU_DONE);
  EXPECT_EQ(RunOne(m, {0x89, 0x03}), CPU_FAULT_GP);
  EXPECT_EQ(m.Cpu.ErrorCode, 0x28u);

  // The base is zero-extended, not sign-extended.
  m.Cpu.Gpr[CPU_RAX] = 0x60;
  ASSERT_EQ(RunOne(m, {0x8E, 0xC0}), CPU_DONE);  // mov es, ax
  EXPECT_EQ(m.Cpu.Seg[CPU_SEG_ES].Base, 0x80000000u);

  // A 16-bit stack segment through LSS sets the stack size to 2.
  m.Poke(0x300, {0x00, 0x10, 0x00, 0x00, 0x68, 0x00});  // offset 0x1000, selector 0x68
  m.Cpu.Gpr[CPU_RBX] = 0x300;
  m.Cpu.Gpr[CPU_RAX] = 0x10;
  ASSERT_EQ(RunOne(m, {0x8E, 0xD8}), CPU_DONE);  // DS back to flat data
  ASSERT_EQ(RunOne(m, {0x0F, 0xB2, 0x23}), CPU_DONE);  // lss esp, [ebx]
  EXPECT_EQ(m.Cpu.StackSize, 2);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], 0x1000u);
  EXPECT_EQ(m.Cpu.Seg[CPU_SEG_SS].Selector, 0x68);

  // POP SS of a DPL 0 selector at CPL 3 faults and leaves ESP alone.
  TTestMachine u(CPU_MODE_PROT32, false);
  InstallGdt(u);
  u.Map(0x7000, 0x1000, TM_R | TM_W);
  u.Poke(0x7F00, {0x10, 0x00, 0x00, 0x00});
  u.Cpu.Gpr[CPU_RSP] = 0x7F00;
  EXPECT_EQ(RunOne(u, {0x17}), CPU_FAULT_GP);
  EXPECT_EQ(u.Cpu.ErrorCode, 0x10u);
  EXPECT_EQ(u.Cpu.Gpr[CPU_RSP], 0x7F00u);

  // In 64-bit mode a null FS keeps its base.
  TTestMachine l(CPU_MODE_LONG, false);
  l.Cpu.Seg[CPU_SEG_FS].Base = 0x7FFE0000;
  l.Cpu.Gpr[CPU_RAX] = 0;
  ASSERT_EQ(RunOne(l, {0x8E, 0xE0}), CPU_DONE);  // mov fs, ax
  EXPECT_EQ(l.Cpu.Seg[CPU_SEG_FS].Base, 0x7FFE0000u);
  EXPECT_EQ(l.Cpu.Seg[CPU_SEG_FS].Selector, 0);
}

// MOV SS and POP SS hold off a pending single-step trap for one
// instruction (so that the stack pointer can follow); LSS loads both at once
// and traps at once.
TEST(CpuSegments, OnlyMovSsAndPopSsHoldOffTheSingleStepTrap) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> code;
    bool heldOff;
  };
  const Row rows[] = {{"MOV SS, AX", {0x8E, 0xD0}, true},
                      {"POP SS", {0x17}, true},
                      {"LSS ESP, [EBX]", {0x0F, 0xB2, 0x23}, false},
                      {"MOV DS, AX", {0x8E, 0xD8}, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TTestMachine m(CPU_MODE_PROT32, true);
    InstallGdt(m);
    m.Map(0x7000, 0x1000, TM_R | TM_W);
    m.Poke(0x7F00, {0x10, 0x00, 0x00, 0x00});  // POP SS: selector 0x10
    m.Poke(0x300, {0x00, 0x7F, 0x00, 0x00, 0x10, 0x00});  // LSS: 0x10:0x7F00
    m.Cpu.Gpr[CPU_RSP] = 0x7F00;
    m.Cpu.Gpr[CPU_RAX] = 0x10;
    m.Cpu.Gpr[CPU_RBX] = 0x300;
    m.Cpu.Rflags |= CPU_FLAG_TF;
    m.LoadCode(kCpuSystemCode, r.code);
    m.Run(1);
    EXPECT_EQ(m.LastStatus(), r.heldOff ? CPU_DONE : CPU_FAULT_DB);
    EXPECT_EQ(m.Cpu.Rip, kCpuSystemCode + r.code.size());
    EXPECT_EQ(m.Cpu.Seg[r.name[4] == 'D' ? CPU_SEG_DS : CPU_SEG_SS].Selector, 0x10);
  }
}

TEST(CpuSegments, LdtAndTaskRegister) {
  TTestMachine m(CPU_MODE_PROT32, true);
  InstallGdt(m);
  m.Cpu.Gpr[CPU_RAX] = 0x50;
  ASSERT_EQ(RunOne(m, {0x0F, 0x00, 0xD0}), CPU_DONE);  // lldt ax
  EXPECT_EQ(m.Cpu.Ldtr.Base, kLdt);
  EXPECT_EQ(m.Cpu.Ldtr.Selector, 0x50);
  // A TI selector now reads the LDT.
  m.Cpu.Gpr[CPU_RAX] = 0x0F;
  ASSERT_EQ(RunOne(m, {0x8E, 0xC0}), CPU_DONE);  // mov es, ax (DPL 3 data at CPL 0)
  EXPECT_EQ(m.Cpu.Seg[CPU_SEG_ES].Base, 0x5000u);
  // SLDT into a 32-bit register clears its upper half.
  m.Cpu.Gpr[CPU_RCX] = 0xFFFFFFFF;
  ASSERT_EQ(RunOne(m, {0x0F, 0x00, 0xC1}), CPU_DONE);  // sldt ecx
  EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], 0x50u);
  // LLDT 0 clears LDTR without a fault; LTR 0 faults.
  m.Cpu.Gpr[CPU_RAX] = 0;
  EXPECT_EQ(RunOne(m, {0x0F, 0x00, 0xD0}), CPU_DONE);
  EXPECT_EQ(m.Cpu.Ldtr.Selector, 0);
  EXPECT_EQ(m.Cpu.Ldtr.Limit, 0u);
  EXPECT_EQ(RunOne(m, {0x0F, 0x00, 0xD8}), CPU_FAULT_GP);  // ltr ax
  EXPECT_EQ(m.Cpu.ErrorCode, 0u);
  // LTR of an available TSS; of a data segment faults with the selector.
  m.Cpu.Gpr[CPU_RAX] = 0x58;
  EXPECT_EQ(RunOne(m, {0x0F, 0x00, 0xD8}), CPU_DONE);
  EXPECT_EQ(m.Cpu.Tr.Base, 0x900u);
  m.Cpu.Gpr[CPU_RAX] = 0x10;
  EXPECT_EQ(RunOne(m, {0x0F, 0x00, 0xD8}), CPU_FAULT_GP);
  EXPECT_EQ(m.Cpu.ErrorCode, 0x10u);
  // LLDT at CPL 3.
  TTestMachine u(CPU_MODE_PROT32, false);
  InstallGdt(u);
  u.Cpu.Gpr[CPU_RAX] = 0x50;
  EXPECT_EQ(RunOne(u, {0x0F, 0x00, 0xD0}), CPU_FAULT_GP);
}

// LAR, LSL, VERR and VERW at CPL 3: ZF and the destination.
TEST(CpuSegments, ProbeInstructions) {
  struct TCase {
    const char* Name;
    std::vector<std::uint8_t> Bytes;  // selector in AX, result in ECX
    std::uint16_t Selector;
    bool Zf;
    std::uint64_t Ecx;  // expected when ZF is set; unchanged value otherwise
  } cases[] = {
      {"lar null", {0x0F, 0x02, 0xC8}, 0x0000, false, 0xAAAAAAAA},
      {"lar user data", {0x0F, 0x02, 0xC8}, 0x0033, true, 0x00CFF200},
      {"lar kernel data at CPL 3", {0x0F, 0x02, 0xC8}, 0x0013, false, 0xAAAAAAAA},
      {"lar conforming code", {0x0F, 0x02, 0xC8}, 0x0083, true, 0x00CF9E00},
      {"lar TSS of DPL 0", {0x0F, 0x02, 0xC8}, 0x005B, false, 0xAAAAAAAA},
      {"lar beyond the limit", {0x0F, 0x02, 0xC8}, 0x00FB, false, 0xAAAAAAAA},
      {"lsl user data with G", {0x0F, 0x03, 0xC8}, 0x0033, true, 0xFFFFFFFF},
      {"lsl user code", {0x0F, 0x03, 0xC8}, 0x0073, true, 0xFFFFFFFF},
      {"verr user data", {0x0F, 0x00, 0xE0}, 0x0033, true, 0xAAAAAAAA},
      {"verw user data", {0x0F, 0x00, 0xE8}, 0x0033, true, 0xAAAAAAAA},
      {"verr kernel data", {0x0F, 0x00, 0xE0}, 0x0013, false, 0xAAAAAAAA},
      {"verr conforming readable code", {0x0F, 0x00, 0xE0}, 0x0083, true, 0xAAAAAAAA},
      {"verw user code", {0x0F, 0x00, 0xE8}, 0x0073, false, 0xAAAAAAAA},
      {"verr null", {0x0F, 0x00, 0xE0}, 0x0000, false, 0xAAAAAAAA},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestMachine m(CPU_MODE_PROT32, false);
    InstallGdt(m);
    m.Cpu.Gpr[CPU_RAX] = c.Selector;
    m.Cpu.Gpr[CPU_RCX] = 0xAAAAAAAA;
    m.Cpu.Rflags = c.Zf ? 0x2 : 0x2 | CPU_FLAG_ZF;
    m.LoadCode(kCpuSystemCode, c.Bytes);
    m.Run(1);
    ASSERT_EQ(m.LastStatus(), CPU_DONE);
    EXPECT_EQ((m.Cpu.Rflags & CPU_FLAG_ZF) != 0, c.Zf);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], c.Ecx);
  }
}

// A descriptor table that cannot be read is a real fault, not a "no" answer.
TEST(CpuSegments, ProbeOfAnUnreadableDescriptorTableFaults) {
  const std::vector<std::uint8_t> forms[] = {
      {0x0F, 0x02, 0xC8}, {0x0F, 0x03, 0xC8}, {0x0F, 0x00, 0xE0}, {0x0F, 0x00, 0xE8}};
  for (const auto& bytes : forms) {
    TTestMachine m(CPU_MODE_PROT32, false);
    m.Cpu.Gdtr.Base = 0x70000000;  // nothing mapped there
    m.Cpu.Gdtr.Limit = 0xFF;
    m.Cpu.Gpr[CPU_RAX] = 0x33;
    m.Cpu.Rflags = 0x2 | CPU_FLAG_ZF;
    m.LoadCode(kCpuSystemCode, bytes);
    m.Run(1);
    EXPECT_EQ(m.LastStatus(), CPU_FAULT_PF);
    EXPECT_EQ(m.Cpu.Cr[2], 0x70000030u);
    EXPECT_TRUE(m.Cpu.Rflags & CPU_FLAG_ZF) << "flags untouched";
  }
}

// ---------------------------------------------------------------------------
TEST(CpuSystem, ControlAndDebugRegisterMoves) {
  struct TCase {
    const char* Name;
    std::vector<std::uint8_t> Bytes;
    std::uint64_t Rax;
    bool Kernel;
    TCpuStatus Status;
  } cases[] = {
      {"mov eax, cr0 at CPL 3", {0x0F, 0x20, 0xC0}, 0, false, CPU_FAULT_GP},
      {"mov eax, cr1 at CPL 3", {0x0F, 0x20, 0xC8}, 0, false, CPU_FAULT_UD},
      {"mov cr4, reserved bit", {0x0F, 0x22, 0xE0}, 1u << 12, true, CPU_FAULT_GP},
      {"mov cr0, NW without CD", {0x0F, 0x22, 0xC0}, 0x20000011, true, CPU_FAULT_GP},
      {"mov cr0, PG without PE", {0x0F, 0x22, 0xC0}, 0x80000010, true, CPU_FAULT_GP},
      {"lock mov cr0 is cr8, 16", {0xF0, 0x0F, 0x22, 0xC0}, 16, true, CPU_FAULT_GP},
      {"lock mov cr0 is cr8, 15", {0xF0, 0x0F, 0x22, 0xC0}, 15, true, CPU_DONE},
      {"mov dr6, above 32 bits", {0x0F, 0x23, 0xF0}, 0, true, CPU_DONE},
      {"mov eax, dr7 at CPL 3", {0x0F, 0x21, 0xF8}, 0, false, CPU_FAULT_GP},
      {"hlt", {0xF4}, 0, true, CPU_HLT},
      {"hlt at CPL 3", {0xF4}, 0, false, CPU_FAULT_GP},
      {"clts", {0x0F, 0x06}, 0, true, CPU_DONE},
      {"wbinvd at CPL 3", {0x0F, 0x09}, 0, false, CPU_FAULT_GP},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestMachine m(CPU_MODE_PROT32, c.Kernel);
    m.Cpu.Gpr[CPU_RAX] = c.Rax;
    m.LoadCode(kCpuSystemCode, c.Bytes);
    m.Run(1);
    EXPECT_EQ(m.LastStatus(), c.Status);
  }

  TTestMachine m(CPU_MODE_PROT32, true);
  m.Cpu.Gpr[CPU_RAX] = 0x00010001;  // L0, R/W0 = 01: a write breakpoint
  ASSERT_EQ(RunOne(m, {0x0F, 0x23, 0xF8}), CPU_DONE);  // mov dr7, eax
  EXPECT_EQ(m.Cpu.Dr[7], 0x00010401u);
  EXPECT_EQ(m.Cpu.NoDirectWrite & 2, 2);
  m.Cpu.Gpr[CPU_RAX] = 0x00030001;  // R/W0 = 11 still writes
  ASSERT_EQ(RunOne(m, {0x0F, 0x23, 0xF8}), CPU_DONE);
  EXPECT_EQ(m.Cpu.NoDirectWrite & 2, 2);
  m.Cpu.Gpr[CPU_RAX] = 0x00000001;  // an execution breakpoint
  ASSERT_EQ(RunOne(m, {0x0F, 0x23, 0xF8}), CPU_DONE);
  EXPECT_EQ(m.Cpu.NoDirectWrite & 2, 0);
  // DR4 stands for DR6 until CR4.DE is set.
  m.Cpu.Dr[6] = 0xFFFF0FF1;
  ASSERT_EQ(RunOne(m, {0x0F, 0x21, 0xE1}), CPU_DONE);  // mov ecx, dr4
  EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], 0xFFFF0FF1u);
  m.Cpu.Cr[4] |= 8;
  EXPECT_EQ(RunOne(m, {0x0F, 0x21, 0xE1}), CPU_FAULT_UD);
  // DR6 keeps its fixed ones.
  m.Cpu.Gpr[CPU_RAX] = 0;
  ASSERT_EQ(RunOne(m, {0x0F, 0x23, 0xF0}), CPU_DONE);
  EXPECT_EQ(m.Cpu.Dr[6], 0xFFFF0FF0u);
  // DR7.GD: any debug register access traps with DR6.BD.
  m.Cpu.Dr[7] = 0x2400;
  EXPECT_EQ(RunOne(m, {0x0F, 0x21, 0xC1}), CPU_FAULT_DB);
  EXPECT_TRUE(m.Cpu.Dr[6] & 0x2000);
  EXPECT_EQ(m.Cpu.ErrorCode, 1u);
}

TEST(CpuSystem, DescriptorTablesAndMachineStatusWord) {
  TTestMachine m(CPU_MODE_LONG, false);
  m.Map(0x600000, 0x1000, TM_R | TM_W);
  m.Cpu.Msr[CPU_MSR_EFER].Value = 0x500;
  m.Cpu.Gdtr.Base = 0xFFFFF80012345000;
  m.Cpu.Gdtr.Limit = 0x7F;
  m.Cpu.Gpr[CPU_RBX] = 0x600000;
  m.Poke(0x600000, std::vector<std::uint8_t>(16, 0xEE).data(), 16);
  ASSERT_EQ(RunOne(m, {0x0F, 0x01, 0x03}), CPU_DONE);  // sgdt [rbx]: 10 bytes
  EXPECT_EQ(m.Peek64(0x600000, 2), 0x7Fu);
  EXPECT_EQ(m.Peek64(0x600002), 0xFFFFF80012345000u);
  EXPECT_EQ(m.Peek64(0x60000A, 1), 0xEEu);
  // SMSW: the whole CR0 into a 32-bit register, 2 bytes into memory.
  m.Cpu.Cr[0] = 0x80050033;
  ASSERT_EQ(RunOne(m, {0x0F, 0x01, 0xE0}), CPU_DONE);  // smsw eax
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 0x80050033u);
  ASSERT_EQ(RunOne(m, {0x0F, 0x01, 0x23}), CPU_DONE);  // smsw [rbx]
  EXPECT_EQ(m.Peek64(0x600000, 4), 0x50000033u);  // base bytes follow the 2 written
  // SWAPGS is privileged; twice leaves the base as it was.
  EXPECT_EQ(RunOne(m, {0x0F, 0x01, 0xF8}), CPU_FAULT_GP);
  m.SetMode(CPU_MODE_LONG, true);
  m.Cpu.Seg[CPU_SEG_GS].Base = 0x1000;
  m.Cpu.Msr[CPU_MSR_KERNEL_GS_BASE].Value = 0x2000;
  ASSERT_EQ(RunOne(m, {0x0F, 0x01, 0xF8}), CPU_DONE);
  EXPECT_EQ(m.Cpu.Seg[CPU_SEG_GS].Base, 0x2000u);
  ASSERT_EQ(RunOne(m, {0x0F, 0x01, 0xF8}), CPU_DONE);
  EXPECT_EQ(m.Cpu.Seg[CPU_SEG_GS].Base, 0x1000u);
  // LMSW cannot clear PE.
  m.Cpu.Gpr[CPU_RAX] = 0;
  m.Cpu.Cr[0] = 0x80050033;
  ASSERT_EQ(RunOne(m, {0x0F, 0x01, 0xF0}), CPU_DONE);  // lmsw ax
  EXPECT_EQ(m.Cpu.Cr[0] & 0xF, 1u);
  // RDTSCP at CPL 3.
  m.SetMode(CPU_MODE_LONG, false);
  m.Cpu.Tsc = 0x1122334455667788;
  m.Cpu.Msr[CPU_MSR_TSC_AUX].Value = 7;
  ASSERT_EQ(RunOne(m, {0x0F, 0x01, 0xF9}), CPU_DONE);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], 7u);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RDX], 0x11223344u);
}

TEST(CpuSystem, SystemCallInstructions) {
  // SYSCALL with EFER.SCE: the machine serves it, nothing changes.
  TTestMachine m(CPU_MODE_LONG, false);
  m.Cpu.Msr[CPU_MSR_EFER].Value = 0x501;
  m.Cpu.Gpr[CPU_RCX] = 0x1234;
  EXPECT_EQ(RunOne(m, {0x0F, 0x05}), CPU_SYSCALL);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], 0x1234u);
  EXPECT_EQ(m.Cpu.Rip, kCpuSystemCode);
  m.Cpu.Msr[CPU_MSR_EFER].Value = 0x500;
  EXPECT_EQ(RunOne(m, {0x0F, 0x05}), CPU_FAULT_UD);
  EXPECT_EQ(RunOne(m, {0x0F, 0x34}), CPU_FAULT_UD) << "SYSENTER in long mode";

  // SYSRET to 64-bit code.
  TTestMachine k(CPU_MODE_LONG, false);
  k.Cpu.Seg[CPU_SEG_CS].Selector = 0x10;  // CPL 0
  k.Cpu.Msr[CPU_MSR_EFER].Value = 0x501;
  k.Cpu.Msr[CPU_MSR_STAR].Value = 0x0023001000000000ull;
  k.Cpu.Gpr[CPU_RCX] = 0x7FF612340000;
  k.Cpu.Gpr[CPU_R11] = 0x246;
  EXPECT_EQ(RunOne(k, {0x48, 0x0F, 0x07}), CPU_BRANCH);
  EXPECT_EQ(k.Cpu.Rip, 0x7FF612340000u);
  EXPECT_EQ(k.Cpu.Seg[CPU_SEG_CS].Selector, 0x33);
  EXPECT_EQ(k.Cpu.Seg[CPU_SEG_SS].Selector, 0x2B);
  EXPECT_EQ(k.Cpu.Rflags, 0x246u);
  EXPECT_EQ(k.Cpu.Mode, CPU_MODE_LONG);
  // Without REX.W (even right after a 64-bit instruction) the return goes to
  // 32-bit code.
  TTestMachine k32(CPU_MODE_LONG, false);
  k32.Cpu.Seg[CPU_SEG_CS].Selector = 0x10;
  k32.Cpu.Msr[CPU_MSR_EFER].Value = 0x501;
  k32.Cpu.Msr[CPU_MSR_STAR].Value = 0x0023001000000000ull;
  k32.Cpu.Gpr[CPU_RCX] = 0x12345678;
  k32.LoadCode(kCpuSystemCode, {0x48, 0x01, 0xC0, 0x0F, 0x07});  // add rax, rax; sysret
  k32.Run(2);
  EXPECT_EQ(k32.LastStatus(), CPU_BRANCH);
  EXPECT_EQ(k32.Cpu.Mode, CPU_MODE_PROT32);
  EXPECT_EQ(k32.Cpu.Seg[CPU_SEG_CS].Selector, 0x23);
  // The stack size follows the 32-bit SS: a push there uses ESP alone (with
  // the 64-bit stack size left over it would use all of RSP).
  EXPECT_EQ(k32.Cpu.StackSize, 4);
  k32.Map(0x0, 0x1000, TM_R | TM_W);
  k32.Cpu.Gpr[CPU_RSP] = 0x100000008ull;
  k32.Cpu.Gpr[CPU_RAX] = 0xA1B2C3D4;
  k32.LoadCode(0x12345678, {0x50});  // push eax
  k32.Run(1);
  EXPECT_EQ(k32.LastStatus(), CPU_DONE);
  EXPECT_EQ(k32.Cpu.Gpr[CPU_RSP] & 0xFFFFFFFF, 0x4u);
  EXPECT_EQ(k32.Peek64(0x4, 4), 0xA1B2C3D4u);
  // Back to 64-bit code the stack size is 8 again.
  EXPECT_EQ(k.Cpu.StackSize, 8);

  // SYSENTER in a 32-bit guest; SYSEXIT back to CPL 3.
  TTestMachine s(CPU_MODE_PROT32, false);
  s.Cpu.Msr[CPU_MSR_SYSENTER_CS].Value = 8;
  EXPECT_EQ(RunOne(s, {0x0F, 0x34}), CPU_SYSENTER);
  s.Cpu.Msr[CPU_MSR_SYSENTER_CS].Value = 0;
  EXPECT_EQ(RunOne(s, {0x0F, 0x34}), CPU_FAULT_GP);
  TTestMachine x(CPU_MODE_PROT32, true);
  x.Cpu.Msr[CPU_MSR_SYSENTER_CS].Value = 8;
  x.Cpu.Gpr[CPU_RCX] = 0x12FF00;
  x.Cpu.Gpr[CPU_RDX] = 0x401234;
  EXPECT_EQ(RunOne(x, {0x0F, 0x35}), CPU_BRANCH);
  EXPECT_EQ(x.Cpu.Seg[CPU_SEG_CS].Selector, 0x1B);
  EXPECT_EQ(x.Cpu.Seg[CPU_SEG_SS].Selector, 0x23);
  EXPECT_EQ(x.Cpu.Gpr[CPU_RSP], 0x12FF00u);
  EXPECT_EQ(x.Cpu.Rip, 0x401234u);
}

// ---------------------------------------------------------------------------
struct TPortLog {
  std::uint8_t Direction;
  std::uint16_t Port;
  std::uint8_t Size;
  std::uint32_t Value;
};
std::vector<TPortLog> gPortLog;
TCpuStatus gPortAnswer = CPU_DONE;

TCpuStatus RecordPort(TCpuContext*, std::uint8_t direction, std::uint16_t port, std::uint8_t size,
                      void* buffer) {
  std::uint32_t v = 0;
  if (gPortAnswer) return gPortAnswer;
  if (direction == CPU_LOG_PORT_IN) {
    v = 0xA5A5A5A5u;
    std::memcpy(buffer, &v, size);
  } else {
    std::memcpy(&v, buffer, size);
  }
  gPortLog.push_back({direction, port, size, v});
  return CPU_DONE;
}

TEST(CpuSystem, PortsGoThroughTheCallback) {
  gPortLog.clear();
  gPortAnswer = CPU_DONE;
  TTestMachine m(CPU_MODE_PROT32, false);
  m.Cpu.AccessPort = RecordPort;
  m.Cpu.LogPortIn = 1;
  m.Cpu.Gpr[CPU_RAX] = 0x11223344;
  ASSERT_EQ(RunOne(m, {0xE4, 0x60}), CPU_DONE);  // in al, 0x60
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 0x112233A5u);
  EXPECT_EQ(m.Cpu.LogBits & CPU_LOG_PORT_IN, CPU_LOG_PORT_IN);
  EXPECT_EQ(m.Cpu.PortLogNumber, 0x60);
  m.Cpu.Gpr[CPU_RDX] = 0x3F8;
  m.Cpu.Gpr[CPU_RAX] = 0xCAFEBABE;
  ASSERT_EQ(RunOne(m, {0xEF}), CPU_DONE);  // out dx, eax
  ASSERT_EQ(RunOne(m, {0x66, 0xEF}), CPU_DONE);  // out dx, ax
  ASSERT_EQ(gPortLog.size(), 3u);
  EXPECT_EQ(gPortLog[1].Size, 4);
  EXPECT_EQ(gPortLog[1].Value, 0xCAFEBABEu);
  EXPECT_EQ(gPortLog[1].Port, 0x3F8);
  EXPECT_EQ(gPortLog[2].Size, 2);

  // REP INSB: three port reads stored at ES:EDI.
  m.Map(0x600000, 0x1000, TM_R | TM_W);
  m.Cpu.Gpr[CPU_RDI] = 0x600010;
  m.Cpu.Gpr[CPU_RCX] = 3;
  ASSERT_EQ(RunOne(m, {0xF3, 0x6C}), CPU_DONE);
  EXPECT_EQ(m.Peek64(0x600010, 4), 0x00A5A5A5u);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RDI], 0x600013u);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], 0u);

  // A refused port: the callback's fault, nothing written, EDI unchanged.
  gPortAnswer = CPU_FAULT_GP;
  m.Cpu.Gpr[CPU_RCX] = 2;
  EXPECT_EQ(RunOne(m, {0xF3, 0x6C}), CPU_FAULT_GP);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RDI], 0x600013u);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], 2u);
  EXPECT_EQ(m.Peek64(0x600013, 1), 0u);
  gPortAnswer = CPU_DONE;

  // An I/O breakpoint (CR4.DE, R/W0 = 10) matches after the access.
  m.Cpu.Cr[4] |= 8;
  m.Cpu.Dr[0] = 0x3F8;
  m.Cpu.Dr[7] = 0x00020401;
  m.Cpu.Gpr[CPU_RDX] = 0x3F8;
  m.LoadCode(kCpuSystemCode, {0xEE});  // out dx, al
  m.Run(1);
  EXPECT_EQ(m.LastStatus(), CPU_FAULT_DB);
  EXPECT_EQ(m.Cpu.Dr[6] & 1, 1u);
  gPortLog.clear();
}

// CLI/STI follow IOPL and the virtual-interrupt extensions.
TEST(CpuSystem, InterruptFlag) {
  struct TCase {
    const char* Name;
    std::uint8_t Opcode;
    unsigned Iopl;
    std::uint64_t Cr4;
    TCpuStatus Status;
    std::uint64_t Changed;
  } cases[] = {
      {"cli at IOPL 0", 0xFA, 0, 0, CPU_FAULT_GP, 0},
      {"cli at IOPL 3", 0xFA, 3, 0, CPU_DONE, CPU_FLAG_IF},
      {"cli with PVI", 0xFA, 0, 2, CPU_DONE, CPU_FLAG_VIF},
      {"sti with PVI", 0xFB, 0, 2, CPU_DONE, CPU_FLAG_VIF},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestMachine m(CPU_MODE_PROT32, false);
    m.Cpu.Rflags = 0x2 | (std::uint64_t(c.Iopl) << 12) | (c.Opcode == 0xFA ? CPU_FLAG_IF | CPU_FLAG_VIF : 0);
    m.Cpu.Cr[4] = c.Cr4;
    const std::uint64_t before = m.Cpu.Rflags;
    EXPECT_EQ(RunOne(m, {c.Opcode}), c.Status);
    EXPECT_EQ(m.Cpu.Rflags ^ before, c.Changed);
  }
}

// ---------------------------------------------------------------------------
// Far transfers.
TEST(CpuFar, CodeSegmentLoadsAndFastFetch) {
  // From 16-bit protected mode with the kernel option (right after PE):
  // to 32-bit code with a page-granular limit.
  TTestMachine m(CPU_MODE_PROT16, true);
  InstallGdt(m);
  EXPECT_EQ(RunOne(m, {0x66, 0xEA, 0x00, 0x20, 0x40, 0x00, 0x08, 0x00}), CPU_BRANCH);
  EXPECT_EQ(m.Cpu.Mode, CPU_MODE_PROT32);
  EXPECT_FALSE(m.Cpu.Options & CPU_OPT_KERNEL);
  EXPECT_TRUE(m.Cpu.Options & CPU_OPT_FAST_FETCH);
  EXPECT_EQ(m.Cpu.Rip, 0x402000u);
  // To 16-bit code with a byte-granular limit of 0x1000: no fast fetch.
  TTestMachine b(CPU_MODE_PROT32, true);
  InstallGdt(b);
  EXPECT_EQ(RunOne(b, {0xEA, 0x00, 0x08, 0x00, 0x00, 0x20, 0x00}), CPU_BRANCH);
  EXPECT_EQ(b.Cpu.Mode, CPU_MODE_PROT16);
  EXPECT_FALSE(b.Cpu.Options & CPU_OPT_FAST_FETCH);
  // Beyond the limit: #GP(0), nothing changed.
  TTestMachine c(CPU_MODE_PROT32, true);
  InstallGdt(c);
  EXPECT_EQ(RunOne(c, {0xEA, 0x01, 0x10, 0x00, 0x00, 0x20, 0x00}), CPU_FAULT_GP);
  EXPECT_EQ(c.Cpu.ErrorCode, 0u);
  EXPECT_EQ(c.Cpu.Mode, CPU_MODE_PROT32);
  // Through a data or system selector: #GP(selector).
  EXPECT_EQ(RunOne(c, {0xEA, 0x00, 0x10, 0x00, 0x00, 0x58, 0x00}), CPU_FAULT_GP);
  EXPECT_EQ(c.Cpu.ErrorCode, 0x58u);
  // JMP FAR through memory from compatibility mode into 64-bit code.
  TTestMachine l(CPU_MODE_PROT32, true);
  InstallGdt(l);
  l.Cpu.Msr[CPU_MSR_EFER].Value = 0x500;
  l.Poke(0x300, {0x00, 0x00, 0x00, 0x80, 0x18, 0x00});  // 0018:80000000
  l.Cpu.Gpr[CPU_RBX] = 0x300;
  EXPECT_EQ(RunOne(l, {0xFF, 0x2B}), CPU_BRANCH);  // jmp far [ebx]
  EXPECT_EQ(l.Cpu.Mode, CPU_MODE_LONG);
  EXPECT_EQ(l.Cpu.Rip, 0x80000000u);
  // RETFQ to a 64-bit target that is not canonical: #GP(0), nothing changed.
  TTestMachine q(CPU_MODE_LONG, false);
  InstallGdt(q);
  q.Cpu.Msr[CPU_MSR_EFER].Value = 0x500;
  q.Cpu.Seg[CPU_SEG_CS].Selector = 0x18;
  q.Map(0x7000, 0x1000, TM_R | TM_W);
  const std::uint64_t ret[2] = {0x0000800000000000ull, 0x18};
  q.Poke(0x7F00, ret, sizeof(ret));
  q.Cpu.Gpr[CPU_RSP] = 0x7F00;
  EXPECT_EQ(RunOne(q, {0x48, 0xCB}), CPU_FAULT_GP);
  EXPECT_EQ(q.Cpu.ErrorCode, 0u);
  EXPECT_EQ(q.Cpu.Gpr[CPU_RSP], 0x7F00u);
  EXPECT_EQ(q.Cpu.Mode, CPU_MODE_LONG);
  // FF /3 with a register operand.
  EXPECT_EQ(RunOne(c, {0xFF, 0xD8}), CPU_FAULT_UD);
}

// A far CALL or an IRET that switched mode before a later step faulted
// leaves mode, stack size, options and segment caches as they were.
TEST(CpuFar, LateFaultsRestoreTheMode) {
  // CALL FAR from 32-bit kernel code (EFER.LMA) to 64-bit code, stack unmapped.
  TTestMachine m(CPU_MODE_PROT32, true);
  InstallGdt(m);
  m.Cpu.Msr[CPU_MSR_EFER].Value = 0x500;
  m.Cpu.Options &= std::uint8_t(~CPU_OPT_FAST_FETCH);
  m.Cpu.Gpr[CPU_RSP] = 0x70000000;
  const TCpuContext before = m.Cpu;
  EXPECT_EQ(RunOne(m, {0x9A, 0x00, 0x30, 0x40, 0x00, 0x18, 0x00}), CPU_FAULT_PF);
  EXPECT_EQ(m.Cpu.Mode, before.Mode);
  EXPECT_EQ(m.Cpu.StackSize, before.StackSize);
  EXPECT_EQ(m.Cpu.Options, before.Options);
  for (int s = 0; s < 6; ++s)
    EXPECT_EQ(std::memcmp(&m.Cpu.Seg[s], &before.Seg[s], sizeof(TCpuSegment)), 0) << s;
  EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], before.Gpr[CPU_RSP]);
  EXPECT_EQ(m.Cpu.Rip, kCpuSystemCode);
  // With the stack mapped the same call completes and pushes 4-byte slots.
  m.Map(0x6FFFF000, 0x1000, TM_R | TM_W);
  m.Run(1);
  ASSERT_EQ(m.LastStatus(), CPU_BRANCH);
  EXPECT_EQ(m.Cpu.Mode, CPU_MODE_LONG);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], 0x70000000u - 8);
  EXPECT_EQ(m.Peek64(0x70000000 - 4, 4), before.Seg[CPU_SEG_CS].Selector);
  EXPECT_EQ(m.Peek64(0x70000000 - 8, 4), kCpuSystemCode + 7);

  // IRETQ from 64-bit kernel code to 32-bit user code whose SS cannot be
  // loaded: the mode switch made for the new CS is undone.
  TTestMachine k(CPU_MODE_LONG, false);  // CPL 0 from the CS selector below
  InstallGdt(k);
  k.Cpu.Msr[CPU_MSR_EFER].Value = 0x500;
  k.Cpu.Seg[CPU_SEG_CS].Selector = 0x18;
  k.Map(0x7000, 0x1000, TM_R | TM_W);
  const std::uint64_t frame[5] = {0x401000, 0x73, 0x202, 0x8000, 0x13};  // SS DPL 0 at CPL 3
  k.Poke(0x7F00, frame, sizeof(frame));
  k.Cpu.Gpr[CPU_RSP] = 0x7F00;
  const TCpuContext kb = k.Cpu;
  EXPECT_EQ(RunOne(k, {0x48, 0xCF}), CPU_FAULT_GP);
  EXPECT_EQ(k.Cpu.ErrorCode, 0x10u);
  EXPECT_EQ(k.Cpu.Mode, CPU_MODE_LONG);
  EXPECT_EQ(k.Cpu.StackSize, 8);
  EXPECT_EQ(k.Cpu.Options, kb.Options);
  EXPECT_EQ(k.Cpu.Gpr[CPU_RSP], 0x7F00u);
  EXPECT_EQ(k.Cpu.Seg[CPU_SEG_CS].Selector, 0x18);
  // A usable SS: the IRETQ pops all five quadwords and lands at CPL 3.
  const std::uint64_t good[5] = {0x401000, 0x73, 0x202, 0x8000, 0x33};
  k.Poke(0x7F00, good, sizeof(good));
  k.Run(1);
  ASSERT_EQ(k.LastStatus(), CPU_BRANCH);
  EXPECT_EQ(k.Cpu.Mode, CPU_MODE_PROT32);
  EXPECT_EQ(k.Cpu.Gpr[CPU_RSP], 0x8000u);
  EXPECT_EQ(k.Cpu.Seg[CPU_SEG_CS].Selector, 0x73);
  EXPECT_EQ(k.Cpu.Seg[CPU_SEG_SS].Selector, 0x33);
  EXPECT_EQ(CpuCurrentPrivilege(&k.Cpu), 3u);
}

TEST(CpuFar, ReturnsAndIret) {
  // RETF to a more privileged selector at CPL 3.
  TTestMachine m(CPU_MODE_PROT32, false);
  InstallGdt(m);
  m.Map(0x7000, 0x1000, TM_R | TM_W);
  m.Poke(0x7F00, {0x00, 0x20, 0x40, 0x00, 0x08, 0x00, 0x00, 0x00});
  m.Cpu.Gpr[CPU_RSP] = 0x7F00;
  EXPECT_EQ(RunOne(m, {0xCB}), CPU_FAULT_GP);
  EXPECT_EQ(m.Cpu.ErrorCode, 0x08u);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], 0x7F00u);
  // RETF 8 to the same level.
  m.Poke(0x7F00, {0x00, 0x20, 0x40, 0x00, 0x73, 0x00, 0x00, 0x00});
  EXPECT_EQ(RunOne(m, {0xCA, 0x08, 0x00}), CPU_BRANCH);
  EXPECT_EQ(m.Cpu.Rip, 0x402000u);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], 0x7F10u);
  // IRET with NT in 32-bit mode does nothing but move on.
  TTestMachine n(CPU_MODE_PROT32, false);
  n.Cpu.Rflags = 0x2 | CPU_FLAG_NT;
  n.Cpu.Gpr[CPU_RSP] = 0x1234;
  EXPECT_EQ(RunOne(n, {0xCF}), CPU_DONE);
  EXPECT_EQ(n.Cpu.Rip, kCpuSystemCode + 1);
  EXPECT_EQ(n.Cpu.Gpr[CPU_RSP], 0x1234u);
  // IRET at CPL 3 keeps IF and IOPL when the image would change them.
  TTestMachine u(CPU_MODE_PROT32, false);
  InstallGdt(u);
  u.Map(0x7000, 0x1000, TM_R | TM_W);
  u.Poke(0x7F00, {0x00, 0x20, 0x40, 0x00, 0x73, 0x00, 0x00, 0x00, 0x02, 0x30, 0x00, 0x00});
  u.Cpu.Gpr[CPU_RSP] = 0x7F00;
  u.Cpu.Rflags = 0x202;
  EXPECT_EQ(RunOne(u, {0xCF}), CPU_BRANCH);
  EXPECT_EQ(u.Cpu.Rflags & (CPU_FLAG_IF | CPU_FLAG_IOPL), CPU_FLAG_IF);
  EXPECT_EQ(u.Cpu.Gpr[CPU_RSP], 0x7F0Cu);
}

TEST(CpuFar, Group5NearForms) {
  TTestMachine m(CPU_MODE_PROT32, false);
  m.Cpu.Options |= CPU_OPT_TRACE_TRANSFERS;
  m.Cpu.Seg[CPU_SEG_CS].Limit = 0x4FFFFF;
  m.Cpu.Gpr[CPU_RAX] = 0x600000;
  m.Cpu.Gpr[CPU_RSP] = 0x0;
  EXPECT_EQ(RunOne(m, {0xFF, 0xD0}), CPU_FAULT_GP);  // call eax beyond the limit
  EXPECT_EQ(m.Cpu.BranchKind, 5);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], 0u);
  EXPECT_EQ(RunOne(m, {0xFF, 0xF8}), CPU_FAULT_UD);  // FF /7
  EXPECT_EQ(RunOne(m, {0xF0, 0xFF, 0x20}), CPU_FAULT_UD);  // lock jmp [eax]
}

// ---------------------------------------------------------------------------
// Repeat controls the host cannot show: yields, counters, and the log switch.
TEST(CpuString, RepeatYieldsAndCounters) {
  TTestMachine m(CPU_MODE_PROT32, false);
  m.Map(0x600000, 0x1000, TM_R | TM_W);
  m.Cpu.StopRepAlways = 1;
  m.Cpu.Gpr[CPU_RDI] = 0x600000;
  m.Cpu.Gpr[CPU_RCX] = 3;
  m.Cpu.Gpr[CPU_RAX] = 0x5A;
  m.LoadCode(kCpuSystemCode, {0xF3, 0xAA});  // rep stosb
  const std::uint32_t reps = m.Cpu.RepCount;
  std::vector<TCpuStatus> seen;
  for (int i = 0; i < 3; ++i) {
    m.Statuses.clear();
    m.Run(1);
    seen.push_back(m.LastStatus());
    EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], 2u - i);
    EXPECT_EQ(m.Peek64(0x600000 + i, 1), 0x5Au);
    EXPECT_EQ(m.Peek64(0x600001 + i, 1), i == 2 ? 0u : 0u);
  }
  EXPECT_EQ(seen, (std::vector<TCpuStatus>{CPU_REP_YIELD, CPU_REP_YIELD, CPU_DONE}));
  EXPECT_EQ(m.Cpu.Rip, kCpuSystemCode + 2);
  EXPECT_EQ(m.Cpu.RepCount - reps, 3u);

  // REP LODSB stops on the read log only when the read switch is on.
  for (bool logRead : {true, false}) {
    TTestMachine l(CPU_MODE_PROT32, false);
    l.Map(0x600000, 0x1000, TM_R | TM_W);
    l.Cpu.StopRepOnLog = 1;
    l.Cpu.LogRead = logRead ? 1 : 0;
    l.Cpu.LogWrite = logRead ? 0 : 1;
    l.Cpu.Gpr[CPU_RSI] = 0x600000;
    l.Cpu.Gpr[CPU_RCX] = 4;
    l.LoadCode(kCpuSystemCode, {0xF3, 0xAC});
    l.Run(1);
    EXPECT_EQ(l.LastStatus(), logRead ? CPU_REP_YIELD : CPU_DONE);
    EXPECT_EQ(l.Cpu.Gpr[CPU_RCX], logRead ? 3u : 0u);
  }

  // REP STOSD of 3 in 32-bit mode: counters as three instructions.
  TTestMachine c(CPU_MODE_PROT32, false);
  c.Map(0x600000, 0x1000, TM_R | TM_W);
  c.Cpu.Gpr[CPU_RDI] = 0x600000;
  c.Cpu.Gpr[CPU_RCX] = 3;
  const std::uint32_t count = c.Cpu.InstructionCount;
  EXPECT_EQ(RunOne(c, {0xF3, 0xAB}), CPU_DONE);
  EXPECT_EQ(c.Cpu.InstructionCount - count, 3u);
  EXPECT_EQ(c.Cpu.Gpr[CPU_RDI], 0x60000Cu);

  // 16-bit addressing wraps SI at 64 KiB going down.
  TTestMachine w(CPU_MODE_PROT16, false);
  w.Map(0x0, 0x10000, TM_RWX);
  w.Cpu.Gpr[CPU_RSI] = 0x1;
  w.Cpu.Gpr[CPU_RDI] = 0x100;
  w.Cpu.Gpr[CPU_RCX] = 2;
  w.Cpu.Rflags |= CPU_FLAG_DF;
  w.LoadCode(0x8000, {0xF3, 0xA4});
  w.Run(1);
  EXPECT_EQ(w.LastStatus(), CPU_DONE);
  EXPECT_EQ(w.Cpu.Gpr[CPU_RSI], 0xFFFFu);
  EXPECT_EQ(w.Cpu.Gpr[CPU_RDI], 0xFEu);
}

// A page fault in the middle of a bulk copy: the elements before it are
// copied, the registers show them, and the restart finishes the copy.
TEST(CpuString, FaultInTheMiddleOfABulkCopyResumes) {
  TTestMachine m(CPU_MODE_LONG, false);
  m.Map(0x600000, 0x3000, TM_R | TM_W);
  m.Map(0x700000, 0x3000, TM_R | TM_W);
  m.Protect(0x701000, 0x1000, TM_R);
  std::vector<std::uint8_t> src(0x2000);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = std::uint8_t(i * 7 + 3);
  m.Poke(0x600800, src.data(), src.size());
  m.Cpu.Gpr[CPU_RSI] = 0x600800;
  m.Cpu.Gpr[CPU_RDI] = 0x700800;
  m.Cpu.Gpr[CPU_RCX] = 0x2000 / 4;
  m.LoadCode(kCpuSystemCode, {0xF3, 0xA5});  // rep movsd
  m.Run(1);
  ASSERT_EQ(m.LastStatus(), CPU_FAULT_PF);
  EXPECT_EQ(m.Cpu.Cr[2], 0x701000u);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RDI], 0x701000u);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RSI], 0x601000u);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], (0x2000u - 0x800) / 4);
  EXPECT_EQ(m.Cpu.Rip, kCpuSystemCode);
  m.Protect(0x701000, 0x1000, TM_R | TM_W);
  m.Run(1);
  ASSERT_EQ(m.LastStatus(), CPU_DONE);
  std::vector<std::uint8_t> dst(src.size());
  m.Peek(0x700800, dst.data(), dst.size());
  EXPECT_EQ(dst, src);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], 0u);

  // An overlapping forward copy (destination one byte above the source)
  // repeats the first byte, as element-by-element copying does.
  TTestMachine o(CPU_MODE_LONG, false);
  o.Map(0x600000, 0x1000, TM_R | TM_W);
  o.Poke(0x600100, {0x42, 1, 2, 3, 4, 5, 6, 7});
  o.Cpu.Gpr[CPU_RSI] = 0x600100;
  o.Cpu.Gpr[CPU_RDI] = 0x600101;
  o.Cpu.Gpr[CPU_RCX] = 7;
  EXPECT_EQ(RunOne(o, {0xF3, 0xA4}), CPU_DONE);
  EXPECT_EQ(o.Peek64(0x600100), 0x4242424242424242u);
}

// In 64-bit mode an access is refused when any of its bytes is outside the
// canonical range, the first as well as the last.
TEST(CpuMemory, AccessesMustBeCanonicalFromFirstToLastByte) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> code;
    int reg;
    std::uint64_t address;
    TCpuStatus status;
  };
  const Row rows[] = {
      {"starts below the top of the hole, ends above it", {0x48, 0x8B, 0x03}, CPU_RBX,
       0xFFFF7FFFFFFFFFFCull, CPU_FAULT_GP},
      {"the same through the stack", {0x48, 0x8B, 0x04, 0x24}, CPU_RSP, 0xFFFF7FFFFFFFFFFCull,
       CPU_FAULT_SS},
      {"a store the same way", {0x48, 0x89, 0x03}, CPU_RBX, 0xFFFF7FFFFFFFFFFEull, CPU_FAULT_GP},
      {"starts canonical, ends in the hole", {0x48, 0x8B, 0x03}, CPU_RBX, 0x00007FFFFFFFFFFCull,
       CPU_FAULT_GP},
      {"wholly canonical, not mapped", {0x48, 0x8B, 0x03}, CPU_RBX, 0xFFFF800000000000ull,
       CPU_FAULT_PF},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TTestMachine m(CPU_MODE_LONG, false);
    m.Cpu.Gpr[r.reg] = r.address;
    m.LoadCode(kCpuSystemCode, r.code);
    m.Run(1);
    EXPECT_EQ(m.LastStatus(), r.status);
    EXPECT_EQ(m.Cpu.Rip, kCpuSystemCode);
    if (r.status != CPU_FAULT_PF) {
      EXPECT_EQ(m.Cpu.ErrorCode, 0u);
    }
  }
}

// A fault the machine reports only once (a guard page) reaches the caller
// from the bulk MOVS/STOS path exactly once, at the exact element, with the
// registers at the elements done; the restart then finishes the job.
TEST(CpuString, GuardPageFaultOfABulkCopyIsReportedOnce) {
  struct Row {
    const char* name;
    std::uint8_t opcode;     // A5 movsd, AB stosd
    bool guardOnSource;
  };
  const Row rows[] = {{"REP MOVSD, guard on the destination", 0xA5, false},
                      {"REP MOVSD, guard on the source", 0xA5, true},
                      {"REP STOSD, guard on the destination", 0xAB, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TTestMachine m(CPU_MODE_LONG, false);
    m.Map(0x600000, 0x3000, TM_R | TM_W);
    m.Map(0x700000, 0x3000, TM_R | TM_W);
    m.Map(r.guardOnSource ? 0x601000 : 0x701000, 0x1000, TM_R | TM_W | TM_GUARD);
    std::vector<std::uint8_t> src(0x1000);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = std::uint8_t(i * 5 + 1);
    m.Poke(0x600800, src.data(), src.size());
    m.Cpu.Gpr[CPU_RAX] = 0x11223344;
    m.Cpu.Gpr[CPU_RSI] = 0x600800;
    m.Cpu.Gpr[CPU_RDI] = 0x700800;
    m.Cpu.Gpr[CPU_RCX] = 0x1000 / 4;
    m.LoadCode(kCpuSystemCode, {0xF3, r.opcode});
    m.Run(1);
    ASSERT_EQ(m.LastStatus(), CPU_FAULT_GUARD);
    EXPECT_EQ(m.GuardFaults, 1u);
    // Stopped at the page boundary: 0x800 bytes done, none past it.
    const std::uint64_t moved = 0x800;
    EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], (0x1000 - moved) / 4);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RDI], 0x700800 + moved);
    if (r.opcode == 0xA5) {
      EXPECT_EQ(m.Cpu.Gpr[CPU_RSI], 0x600800 + moved);
    }
    EXPECT_EQ(m.Peek64(0x701000, 4), 0u);
    EXPECT_EQ(m.Cpu.Rip, kCpuSystemCode);
    // Restarted, it finishes with no second guard fault.
    m.Run(1);
    ASSERT_EQ(m.LastStatus(), CPU_DONE);
    EXPECT_EQ(m.GuardFaults, 1u);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], 0u);
    std::vector<std::uint8_t> dst(0x1000);
    m.Peek(0x700800, dst.data(), dst.size());
    if (r.opcode == 0xA5) {
      EXPECT_EQ(dst, src);
    } else {
      EXPECT_EQ(m.Peek64(0x700800, 4), 0x11223344u);
      EXPECT_EQ(m.Peek64(0x7017FC, 4), 0x11223344u);
    }
  }
}

// CMPS and SCAS ended early (a single-step trap between iterations, a
// yield to the machine, a fault on a later element) show the flags of the
// last comparison that completed, as the processor does; the registers show
// the iterations done.
TEST(CpuString, InterruptedCompareKeepsTheLastComparisonsFlags) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> code;
    int stop;  // 0 trap, 1 yield, 2 fault on the third element
  };
  const Row rows[] = {
      {"REPE CMPSB, trap", {0xF3, 0xA6}, 0},    {"REPNE CMPSD, trap", {0xF2, 0xA7}, 0},
      {"REPE SCASB, yield", {0xF3, 0xAE}, 1},   {"REPNE SCASW, yield", {0x66, 0xF2, 0xAF}, 1},
      {"REPE CMPSB, fault", {0xF3, 0xA6}, 2},   {"REPNE SCASD, fault", {0xF2, 0xAF}, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const bool repe = r.code[r.code.size() - 2] == 0xF3;
    const std::uint8_t op = r.code.back();
    const unsigned size = (op & 1) == 0 ? 1 : r.code[0] == 0x66 ? 2 : 4;
    // Elements that keep the repeat going: equal under REPE, different
    // under REPNE; the third one starts the next page, which is unmapped
    // when the row faults.
    const std::uint64_t src = 0x601000 - 2 * size, dst = 0x701000 - 2 * size;
    TTestMachine m(CPU_MODE_LONG, false);
    m.Map(0x600000, r.stop == 2 ? 0x1000 : 0x2000, TM_R | TM_W);
    m.Map(0x700000, r.stop == 2 ? 0x1000 : 0x2000, TM_R | TM_W);
    std::vector<std::uint8_t> a(32, 0x80), b(32, repe ? 0x80 : 0x7F);
    auto fill = [&](TTestMachine& x) {
      x.Poke(src, a.data(), r.stop == 2 ? 2 * size : a.size());
      x.Poke(dst, b.data(), r.stop == 2 ? 2 * size : b.size());
    };
    fill(m);
    m.Cpu.Gpr[CPU_RAX] = repe ? 0x8080808080808080ull : 0;
    m.Cpu.Gpr[CPU_RSI] = src;
    m.Cpu.Gpr[CPU_RDI] = dst;
    m.Cpu.Gpr[CPU_RCX] = 5;
    m.Cpu.Rflags = 0x202 | CPU_FLAG_ZF | CPU_FLAG_CF;  // not what the comparisons give
    if (r.stop == 0) m.Cpu.Rflags |= CPU_FLAG_TF;
    if (r.stop == 1) m.Cpu.StopRepAlways = 1;
    m.LoadCode(kCpuSystemCode, r.code);
    const TCpuContext before = m.Cpu;
    m.Run(1);
    EXPECT_EQ(m.Cpu.Rip, kCpuSystemCode);
    const std::uint64_t left = m.Cpu.Gpr[CPU_RCX];
    ASSERT_LT(left, 5u);
    const std::uint64_t done = 5 - left;
    const TCpuStatus expected[3] = {CPU_FAULT_DB, CPU_REP_YIELD, CPU_FAULT_PF};
    EXPECT_EQ(m.LastStatus(), expected[r.stop]);

    // The same comparison without a prefix, on the last element done, in a
    // twin that stopped one element earlier, gives the expected flags.
    TTestMachine t(CPU_MODE_LONG, false);
    t.Map(0x600000, 0x2000, TM_R | TM_W);
    t.Map(0x700000, 0x2000, TM_R | TM_W);
    fill(t);
    t.Cpu.Gpr[CPU_RAX] = before.Gpr[CPU_RAX];
    ASSERT_EQ(m.Cpu.Gpr[CPU_RDI] - dst, done * size);
    t.Cpu.Gpr[CPU_RSI] = src + (done - 1) * size;
    t.Cpu.Gpr[CPU_RDI] = dst + (done - 1) * size;
    std::vector<std::uint8_t> plain(r.code.begin(), r.code.end());
    plain.erase(plain.end() - 2);  // drop the repeat prefix
    t.LoadCode(kCpuSystemCode, plain);
    t.Run(1);
    ASSERT_EQ(t.LastStatus(), CPU_DONE);
    constexpr std::uint64_t kStatus = 0x8D5;
    EXPECT_EQ(m.Cpu.Rflags & kStatus, t.Cpu.Rflags & kStatus);
    EXPECT_NE(m.Cpu.Rflags & kStatus, before.Rflags & kStatus);
  }
}

}  // namespace

namespace {

TCpuStatus ReadZeros(TCpuContext* cpu, std::uint64_t, std::uint64_t count, void* buffer) {
  std::memset(buffer, 0, count);
  cpu->LastReadPageFlags = nullptr;
  return CPU_DONE;
}

// A huge repeat count cannot keep the host inside one step: the loop yields
// to the machine after a bounded number of iterations and resumes where it
// stopped.
TEST(CpuString, HugeCountsYieldToTheMachine) {
  TTestMachine m(CPU_MODE_LONG, false);
  m.LoadCode(kCpuSystemCode, {0xF3, 0xAC});  // rep lodsb
  m.Cpu.ReadData = ReadZeros;
  m.Cpu.Gpr[CPU_RSI] = 0x10000000;
  m.Cpu.Gpr[CPU_RCX] = 0x7FFFFFFFFFFFFFFFull;
  m.Run(1);
  ASSERT_EQ(m.LastStatus(), CPU_REP_YIELD);
  const std::uint64_t done = 0x7FFFFFFFFFFFFFFFull - m.Cpu.Gpr[CPU_RCX];
  EXPECT_GT(done, 0u);
  EXPECT_LE(done, 1u << 24);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RSI], 0x10000000 + done);
  EXPECT_EQ(m.Cpu.Rip, kCpuSystemCode);
  EXPECT_TRUE(m.Cpu.Options & CPU_OPT_RESUME);
  // The next step goes on from there.
  m.Cpu.Gpr[CPU_RCX] = 3;
  m.Run(1);
  EXPECT_EQ(m.LastStatus(), CPU_DONE);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], 0u);
  EXPECT_EQ(m.Cpu.Rip, kCpuSystemCode + 2);
}

}  // namespace
