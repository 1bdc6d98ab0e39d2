// What the host processor cannot show a user-mode test: the mode sequence
// from reset to long mode, segment and descriptor rules at CPL 0, control and
// debug register moves, SYSCALL/SYSRET/SYSENTER/SYSEXIT and port access
// through the port callback (far transfers and string instructions:
// cpu_far_string_test.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/tests/cpu_system_fixture.h"
#include "cpu/tests/cpu_test_machine.h"

namespace cpu_system_test {
namespace {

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

}  // namespace
}  // namespace cpu_system_test
