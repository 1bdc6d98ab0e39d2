// Run loop and decoder: prefixes, lengths, the fetch cache, LOCK, traps,
// breakpoints and the step callback contract.
#include <gtest/gtest.h>

#include <string>

#include "cpu/cpu_internal.h"
#include "cpu/tests/cpu_test_machine.h"

namespace {

constexpr std::uint64_t kCpuRunCode = 0x401000;

TEST(CpuRun, ExecutesStraightLineCodeAndCounts) {
  TTestMachine m(CPU_MODE_PROT32);
  // mov eax, 5 ; add eax, 3 ; mov ecx, eax
  m.LoadCode(kCpuRunCode, {0xB8, 5, 0, 0, 0, 0x83, 0xC0, 3, 0x89, 0xC1});
  m.Run(3);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 8u);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RCX], 8u);
  EXPECT_EQ(m.Cpu.Rip, kCpuRunCode + 10);
  EXPECT_EQ(m.Cpu.InstructionCount, 3u);
  EXPECT_EQ(m.Cpu.Tsc, 6u);
  EXPECT_EQ(m.Cpu.Length, 2);
  EXPECT_EQ(m.Cpu.InstructionBytes[0], 0x89);
}

TEST(CpuRun, OnlyAnswers48To50EndTheRun) {
  TTestMachine m(CPU_MODE_PROT32);
  std::vector<std::uint8_t> nops(8, 0x90);
  m.LoadCode(kCpuRunCode, nops);
  static std::uint8_t answers[] = {47, 51, 0, 49};
  static int calls;
  calls = 0;
  m.Cpu.OnStep = [](TCpuContext*, TCpuStatus) -> std::uint8_t { return answers[calls++]; };
  EXPECT_EQ(CpuRun(&m.Cpu), 49);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(m.Cpu.Rip, kCpuRunCode + 4);
  EXPECT_EQ(m.Cpu.CodePageBase, kCpuRunCode & ~0xFFFULL);
}

TEST(CpuRun, RunStartsWithEmptyCodeCache) {
  TTestMachine m(CPU_MODE_PROT32);
  m.LoadCode(kCpuRunCode, {0x90});
  EXPECT_EQ(m.Cpu.CodePageBase, 0u);
  m.Cpu.OnStep = [](TCpuContext* cpu, TCpuStatus) -> std::uint8_t {
    cpu->CodePageBase = 0x1234000;  // a stale value the next run must drop
    return 48;
  };
  CpuRun(&m.Cpu);
  m.Cpu.OnStep = [](TCpuContext* cpu, TCpuStatus) -> std::uint8_t {
    EXPECT_EQ(cpu->CodePageBase, kCpuRunCode & ~0xFFFULL);
    return 48;
  };
  m.Cpu.Rip = kCpuRunCode;
  const std::uint32_t calls = m.ReadCodeCalls;
  CpuRun(&m.Cpu);
  EXPECT_GT(m.ReadCodeCalls, calls);
}

// Code pages exactly 4 GiB apart: the cached page must never serve the
// other one's bytes.
TEST(CpuRun, FastFetchComparesWholePageAddress) {
  TTestMachine m(CPU_MODE_LONG);
  const std::uint64_t low = 0x10000, high = 0x100010000ULL;
  // low: mov eax, 1 ; jmp to high (via mov rcx, imm64 ; jmp rcx is group 5,
  // so use a RET through a pushed address instead).
  m.Map(0x70000, 0x1000, TM_R | TM_W);
  m.Cpu.Gpr[CPU_RSP] = 0x70800;
  m.Poke(0x70800, &high, 8);
  m.LoadCode(low, {0xB8, 1, 0, 0, 0, 0xC3});
  // high: the same offsets hold different code: mov eax, 2 ; int3
  m.LoadCode(high, {0xB8, 2, 0, 0, 0, 0xCC});
  m.Cpu.Rip = low;
  m.Run(10);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 2u);
  EXPECT_EQ(m.LastStatus(), CPU_FAULT_BP);
  EXPECT_EQ(m.Cpu.Rip, high + 5);
}

// Code whose address has the no-page marker's low 32 bits must be fetched
// through the callback, never through the (empty) cached pointer.
TEST(CpuRun, NoPageMarkerAddressIsFetchedThroughCallback) {
  TTestMachine m(CPU_MODE_PROT32);
  const std::uint64_t at = CPU_NO_CODE_PAGE & 0xFFFFFFFF;  // 0xF0F0F00F
  m.LoadCode(at, {0xB8, 7, 0, 0, 0, 0x90});
  m.Run(2);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 7u);
  EXPECT_EQ(m.Cpu.Rip, at + 6);
  EXPECT_EQ(m.Statuses, (std::vector<TCpuStatus>{CPU_DONE, CPU_DONE}));
}

TEST(CpuRun, InstructionCrossingPagesAndSelfModifyingCode) {
  TTestMachine m(CPU_MODE_PROT32);
  // mov eax, imm32 split across a page boundary.
  m.LoadCode(0x401FFD, {0xB8, 0x11, 0x22, 0x33, 0x44, 0x90});
  m.Run(2);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 0x44332211u);
  EXPECT_EQ(m.Cpu.Rip, 0x402003u);
  // A store into the cached code page is seen by the next fetch.
  // mov byte [0x401008], 0x40 turns the NOP at +8 into INC EAX.
  m.LoadCode(kCpuRunCode, {0xC6, 0x05, 0x08, 0x10, 0x40, 0x00, 0x40, 0x90, 0x90});
  m.Cpu.Gpr[CPU_RAX] = 0;
  m.Run(3);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 1u);
}

// The machine may unmap or re-protect the code page while it handles a
// fault inside the step callback; the run must not go on executing the
// stale cached bytes.
TEST(CpuRun, CodeCacheDroppedAfterTheMachineHandlesAFault) {
  TTestMachine m(CPU_MODE_PROT32);
  m.LoadCode(kCpuRunCode, {0x0F, 0x0B, 0x40, 0x40});  // UD2 ; inc eax ; inc eax
  static int calls;
  calls = 0;
  m.Cpu.OnStep = [](TCpuContext* cpu, TCpuStatus status) -> std::uint8_t {
    auto* self = static_cast<TTestMachine*>(cpu->Machine);
    self->Statuses.push_back(status);
    if (++calls == 1) {
      // As an exception handler would: skip the UD2 and take execute
      // permission away from the page.
      cpu->Rip += 2;
      self->Protect(kCpuRunCode, 0x1000, TM_R | TM_W);
      return 0;
    }
    return 48;
  };
  CpuRun(&m.Cpu);
  EXPECT_EQ(m.Statuses, (std::vector<TCpuStatus>{CPU_FAULT_UD, CPU_FAULT_PF}));
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 0u);
  EXPECT_EQ(m.Cpu.Cr[2], kCpuRunCode + 2);
}

struct TLengthCase {
  const char* Name;
  std::vector<std::uint8_t> Bytes;
  TCpuStatus Status;
};

TEST(CpuDecode, FifteenByteLimit) {
  const TLengthCase cases[] = {
      // 11 x 66 + mov ax, imm16 (66 B8 iw) = 15 bytes: executes.
      {"15 bytes", {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0xB8, 1, 0}, CPU_DONE},
      // 12 prefixes + mov ax, imm16 = 16 bytes.
      {"16 bytes", {0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0xB8, 1, 0}, CPU_FAULT_GP},
      // 15 prefix bytes.
      {"15 prefixes", std::vector<std::uint8_t>(15, 0x3E), CPU_FAULT_GP},
      // Many prefixes before a long form: never stored past 15 bytes.
      {"40 prefixes", std::vector<std::uint8_t>(40, 0x2E), CPU_FAULT_GP},
      // 14 prefixes + a 10-byte instruction (mov dword [disp32], imm32 with SIB).
      {"long tail", {0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E,
                     0xC7, 0x84, 0x24, 0, 0, 0, 0, 1, 2, 3, 4}, CPU_FAULT_GP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestMachine m(CPU_MODE_PROT32);
    std::vector<std::uint8_t> code = c.Bytes;
    code.resize(code.size() + 20, 0x90);
    m.LoadCode(kCpuRunCode, code);
    m.Cpu.Gpr[CPU_RSP] = 0x70000;
    m.Map(0x70000, 0x1000, TM_R | TM_W);
    m.Cpu.Dr[7] = 0;
    m.Run(1);
    EXPECT_EQ(m.LastStatus(), c.Status);
    EXPECT_LE(m.Cpu.Length, 15);
    if (c.Status != CPU_DONE) {
      EXPECT_EQ(m.Cpu.Rip, kCpuRunCode);
      EXPECT_EQ(m.Cpu.InstructionCount, 0u);
      EXPECT_EQ(m.Cpu.ErrorCode, 0u);
    }
  }
}

// An over-long instruction at the end of the mapped code: a fault on a byte
// within the 15-byte limit comes before the length fault, as on hardware.
TEST(CpuDecode, OverLongInstructionFaultOrder) {
  // 11 x 3E, 66 67, 39 81, disp32: 19 bytes.
  const std::vector<std::uint8_t> code = {0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E,
                                          0x3E, 0x66, 0x67, 0x39, 0x81, 1, 2, 3, 4};
  for (unsigned inPage : {14u, 15u}) {
    SCOPED_TRACE(inPage);
    TTestMachine m(CPU_MODE_PROT32);
    const std::uint64_t at = 0x402000 - inPage;
    m.Map(0x401000, 0x1000, TM_RWX);
    std::vector<std::uint8_t> head(code.begin(), code.begin() + inPage);
    m.Poke(at, head.data(), head.size());
    m.Cpu.Rip = at;
    m.Run(1);
    if (inPage == 14) {
      EXPECT_EQ(m.LastStatus(), CPU_FAULT_PF);
      EXPECT_EQ(m.Cpu.Cr[2], 0x402000u);
    } else {
      EXPECT_EQ(m.LastStatus(), CPU_FAULT_GP);
    }
    EXPECT_EQ(m.Cpu.Rip, at);
  }
}

TEST(CpuDecode, PrefixRules) {
  // REX.W before 66 is discarded by the legacy prefix: 16-bit ADD.
  {
    TTestMachine m(CPU_MODE_LONG);
    m.Cpu.Gpr[CPU_RAX] = 0x1111111111111111;
    m.LoadCode(kCpuRunCode, {0x48, 0x66, 0x01, 0xC0});
    m.Run(1);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 0x1111111111112222u);
    EXPECT_EQ(m.Cpu.OperandSize, 2);
  }
  // 66 48: REX.W wins, 64-bit ADD.
  {
    TTestMachine m(CPU_MODE_LONG);
    m.Cpu.Gpr[CPU_RAX] = 0x1111111111111111;
    m.LoadCode(kCpuRunCode, {0x66, 0x48, 0x01, 0xC0});
    m.Run(1);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 0x2222222222222222u);
  }
  // 2E/3E before Jcc in 64-bit mode: consumed, no effect; 64 still picks FS.
  {
    TTestMachine m(CPU_MODE_LONG);
    m.LoadCode(kCpuRunCode, {0x2E, 0x75, 0x02});
    m.Cpu.Rflags = 2;  // ZF clear: taken
    m.Run(1);
    EXPECT_EQ(m.Cpu.Rip, kCpuRunCode + 5);
    EXPECT_EQ(m.Cpu.Segment, CPU_SEG_DS);
  }
  {
    TTestMachine m(CPU_MODE_LONG);
    m.Cpu.Seg[CPU_SEG_FS].Base = 0x50000;
    m.Map(0x50000, 0x1000, TM_R | TM_W);
    m.Poke(0x50010, {0x78, 0x56, 0x34, 0x12});
    m.LoadCode(kCpuRunCode, {0x3E, 0x64, 0x8B, 0x04, 0x25, 0x10, 0, 0, 0});  // mov eax, fs:[0x10]
    m.Run(1);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 0x12345678u);
  }
}

TEST(CpuDecode, MandatoryPrefixSelection) {
  struct TCase {
    std::vector<std::uint8_t> Bytes;
    std::uint16_t Expected;
  } cases[] = {
      {{0x66, 0xF3, 0x0F, 0x10, 0xC0}, CPU_PFX_REP},
      {{0xF3, 0x66, 0x0F, 0x10, 0xC0}, CPU_PFX_OPSIZE},
      {{0x66, 0x48, 0x0F, 0x10, 0xC0}, CPU_PFX_OPSIZE},
      {{0xF2, 0xF3, 0x0F, 0x10, 0xC0}, CPU_PFX_REP},
  };
  for (const auto& c : cases) {
    TTestMachine m(CPU_MODE_LONG);
    m.LoadCode(kCpuRunCode, c.Bytes);
    m.Run(1);
    EXPECT_EQ(m.Cpu.Prefixes & (CPU_PFX_OPSIZE | CPU_PFX_REP | CPU_PFX_REPNE), c.Expected);
    EXPECT_EQ(m.Cpu.OpcodeIndex, 0x110);
  }
}

TEST(CpuDecode, LockRules) {
  struct TCase {
    const char* Name;
    std::vector<std::uint8_t> Bytes;
    bool IgnoreLock;
    TCpuStatus Status;
  } cases[] = {
      {"lock add reg", {0xF0, 0x01, 0xC0}, false, CPU_FAULT_UD},
      {"lock add mem", {0xF0, 0x01, 0x05, 0, 0x20, 0x40, 0}, false, CPU_DONE},
      {"lock mov", {0xF0, 0x89, 0x05, 0, 0x20, 0x40, 0}, false, CPU_FAULT_UD},
      {"lock cmp mem", {0xF0, 0x80, 0x3D, 0, 0x20, 0x40, 0, 1}, false, CPU_FAULT_UD},
      {"lock cmp ignored", {0xF0, 0x80, 0x3D, 0, 0x20, 0x40, 0, 1}, true, CPU_DONE},
      {"lock add reg ignored", {0xF0, 0x01, 0xC0}, true, CPU_DONE},
      // MOV from CR passes the LOCK test (its row has no ModRM flag) and
      // reaches its handler: LOCK CR0 names CR8, which CPL 3 may not read.
      {"lock mov cr", {0xF0, 0x0F, 0x20, 0xC0}, false, CPU_FAULT_GP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestMachine m(CPU_MODE_PROT32);
    m.Map(0x402000, 0x1000, TM_R | TM_W);
    if (c.IgnoreLock) m.Cpu.Options |= CPU_OPT_IGNORE_LOCK;
    m.LoadCode(kCpuRunCode, c.Bytes);
    m.Run(1);
    EXPECT_EQ(m.LastStatus(), c.Status);
  }
  // The MOV CR row reached the handler: the instruction was fully decoded.
  TTestMachine m(CPU_MODE_PROT32);
  m.LoadCode(kCpuRunCode, {0xF0, 0x0F, 0x20, 0xC0});
  m.Run(1);
  EXPECT_EQ(m.Cpu.OpcodeIndex, 0x120);
  EXPECT_EQ(m.Cpu.Length, 4);
  EXPECT_EQ(m.Cpu.InstructionCount, 1u);
}

TEST(CpuDecode, ImmediateKindsAndLengths) {
  struct TCase {
    const char* Name;
    TCpuMode Mode;
    std::vector<std::uint8_t> Bytes;
    unsigned Length;
  } cases[] = {
      {"F6 /0 takes a byte", CPU_MODE_PROT32, {0xF6, 0xC0, 0x12}, 3},
      {"F6 /2 takes none", CPU_MODE_PROT32, {0xF6, 0xD0}, 2},
      {"F7 /1 takes 4", CPU_MODE_PROT32, {0xF7, 0xC8, 1, 2, 3, 4}, 6},
      {"66 F7 /0 takes 2", CPU_MODE_PROT32, {0x66, 0xF7, 0xC0, 1, 2}, 5},
      {"F7 /3 takes none", CPU_MODE_PROT32, {0xF7, 0xD8}, 2},
      {"REX.W B8 takes 8", CPU_MODE_LONG, {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10},
      {"REX.W C7 takes 4", CPU_MODE_LONG, {0x48, 0xC7, 0xC0, 1, 2, 3, 4}, 7},
      {"A1 moffs64", CPU_MODE_LONG, {0xA1, 1, 2, 3, 4, 5, 6, 7, 8}, 9},
      {"67 A1 moffs32", CPU_MODE_LONG, {0x67, 0xA1, 1, 2, 3, 4}, 6},
      {"16-bit modrm disp16", CPU_MODE_REAL, {0x8B, 0x86, 0x34, 0x12}, 4},
      {"ENTER", CPU_MODE_PROT32, {0xC8, 0x10, 0x00, 0x00}, 4},
      {"SIB disp32 no base", CPU_MODE_PROT32, {0x8B, 0x04, 0x25, 0, 0, 0, 0}, 7},
      {"3DNow! suffix", CPU_MODE_PROT32, {0x0F, 0x0F, 0xC1, 0xB4}, 4},
      {"0F 3A escape", CPU_MODE_LONG, {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08}, 6},
      {"0F 1F multi-byte NOP", CPU_MODE_LONG, {0x66, 0x0F, 0x1F, 0x84, 0, 0, 0, 0, 0}, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestMachine m(c.Mode, true);
    m.LoadCode(c.Mode == CPU_MODE_REAL ? 0x1000 : kCpuRunCode, c.Bytes);
    m.Run(1);
    EXPECT_EQ(m.Cpu.Length, c.Length);
    if (std::string(c.Name) == "0F 1F multi-byte NOP") {
      EXPECT_EQ(m.LastStatus(), CPU_DONE);
      EXPECT_EQ(m.Cpu.Rip, kCpuRunCode + 9);
    }
  }
}

TEST(CpuDecode, ImmediateAndOperandSizeSurviveRowsWithoutThem) {
  TTestMachine m(CPU_MODE_PROT32);
  m.LoadCode(kCpuRunCode, {0x66, 0x05, 0x34, 0x12, 0x90, 0x40});
  m.Run(3);
  EXPECT_EQ(m.Cpu.Immediate, 0x1234u);
  EXPECT_EQ(m.Cpu.OperandSize, 4);  // NOP has the O flag: 4 in mode 3
  TTestMachine n(CPU_MODE_PROT32);
  n.LoadCode(kCpuRunCode, {0x66, 0x05, 0x34, 0x12, 0x40});  // INC has no O flag
  n.Run(2);
  EXPECT_EQ(n.Cpu.OperandSize, 2);
}

TEST(CpuDecode, EffectiveAddresses) {
  // POP [esp] stores at the incremented ESP.
  {
    TTestMachine m(CPU_MODE_PROT32);
    m.Map(0x70000, 0x1000, TM_R | TM_W);
    m.Cpu.Gpr[CPU_RSP] = 0x70100;
    m.Poke(0x70100, {0xEF, 0xBE, 0xAD, 0xDE});
    m.LoadCode(kCpuRunCode, {0x8F, 0x04, 0x24});
    m.Run(1);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], 0x70104u);
    EXPECT_EQ(m.Peek64(0x70104, 4), 0xDEADBEEFu);
  }
  // RIP-relative load and store with an immediate counted in the base.
  {
    TTestMachine m(CPU_MODE_LONG);
    m.Map(kCpuRunCode, 0x1000, TM_RWX);
    m.Poke(kCpuRunCode + 6 + 0x100, {0x44, 0x33, 0x22, 0x11});
    m.LoadCode(kCpuRunCode, {0x8B, 0x05, 0x00, 0x01, 0, 0,                           // mov eax, [rip+0x100]
                       0xC7, 0x05, 0x00, 0x02, 0, 0, 0x78, 0x56, 0x34, 0x12});  // mov dword [rip+0x200], imm
    m.Run(2);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 0x11223344u);
    EXPECT_EQ(m.Peek64(kCpuRunCode + 16 + 0x200, 4), 0x12345678u);
  }
  // 16-bit addressing wraps, and BP-based forms default to SS.
  {
    TTestMachine m(CPU_MODE_REAL, true);
    m.Cpu.Seg[CPU_SEG_SS].Base = 0x20000;
    m.Map(0x20000, 0x10000, TM_R | TM_W);
    m.Cpu.Gpr[CPU_RBP] = 0xFFFF;
    m.Cpu.Gpr[CPU_RSI] = 0x0003;
    m.Poke(0x20002, {0xCD, 0xAB});
    m.LoadCode(0x1000, {0x8B, 0x02});  // mov ax, [bp+si]
    m.Run(1);
    EXPECT_EQ(m.Cpu.Segment, CPU_SEG_SS);
    EXPECT_EQ(m.Cpu.EffectiveAddress, 2u);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RAX] & 0xFFFF, 0xABCDu);
  }
}

TEST(CpuTraps, InstructionBreakpointAndResumeFlag) {
  TTestMachine m(CPU_MODE_PROT32);
  m.LoadCode(kCpuRunCode, {0x40, 0x40});
  m.Cpu.Dr[0] = kCpuRunCode;
  m.Cpu.Dr[7] = 0x1;  // L0, execute
  m.Cpu.Dr[6] = 0;
  m.Run(1);
  EXPECT_EQ(m.LastStatus(), CPU_FAULT_DB);
  EXPECT_EQ(m.Cpu.Rip, kCpuRunCode);
  EXPECT_EQ(m.Cpu.Dr[6] & 0xF, 1u);
  EXPECT_EQ(m.Cpu.InstructionCount, 0u);
  EXPECT_EQ(m.Cpu.ErrorCode, 0u);
  // With RF set the instruction runs and RF is cleared.
  m.Cpu.Rflags |= CPU_FLAG_RF;
  m.Run(1);
  EXPECT_EQ(m.LastStatus(), CPU_DONE);
  EXPECT_EQ(m.Cpu.Rip, kCpuRunCode + 1);
  EXPECT_FALSE(m.Cpu.Rflags & CPU_FLAG_RF);
  // A breakpoint with R/W bits but no enable bits matches nothing.
  TTestMachine n(CPU_MODE_PROT32);
  n.LoadCode(kCpuRunCode, {0x40});
  n.Cpu.Dr[0] = kCpuRunCode;
  n.Cpu.Dr[7] = 0x30000;
  n.Run(1);
  EXPECT_EQ(n.LastStatus(), CPU_DONE);
}

TEST(CpuTraps, SingleStep) {
  TTestMachine m(CPU_MODE_PROT32);
  m.LoadCode(kCpuRunCode, {0x40, 0xCD, 0x21});
  m.Cpu.Rflags |= CPU_FLAG_TF;
  m.Cpu.Dr[6] = 0;
  m.Run(1);
  EXPECT_EQ(m.LastStatus(), CPU_FAULT_DB);
  EXPECT_EQ(m.Cpu.ErrorCode, 2u);
  EXPECT_TRUE(m.Cpu.Dr[6] & 0x4000);
  EXPECT_EQ(m.Cpu.Rip, kCpuRunCode + 1);  // trap after the instruction
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 1u);
  // INT n (status 12) is not turned into a single-step trap.
  m.Run(1);
  EXPECT_EQ(m.LastStatus(), CPU_INT);
  EXPECT_EQ(m.Cpu.Immediate & 0xFF, 0x21u);
  EXPECT_EQ(m.Cpu.Rip, kCpuRunCode + 1);
}

TEST(CpuTraps, DataBreakpoints) {
  struct TCase {
    const char* Name;
    std::uint64_t Dr7;
    std::uint64_t Dr0;
    std::vector<std::uint8_t> Code;
    bool Hits;
    std::uint32_t Cause;
  } cases[] = {
      // R/W 11, LEN 11 at 0x1002: range 0x1000-0x1003.
      {"read 1 byte at 0x1003", 0x1 | (0xFull << 16), 0x1002, {0x8A, 0x05, 0x03, 0x10, 0, 0}, true, 5},
      {"read 4 bytes at 0xFFE", 0x1 | (0xFull << 16), 0x1002, {0x8B, 0x05, 0xFE, 0x0F, 0, 0}, true, 5},
      {"read 1 byte at 0x1004", 0x1 | (0xFull << 16), 0x1002, {0x8A, 0x05, 0x04, 0x10, 0, 0}, false, 0},
      {"write-only ignores reads", 0x1 | (0x1ull << 16), 0x1000, {0x8A, 0x05, 0x00, 0x10, 0, 0}, false, 0},
      {"write-only sees writes", 0x1 | (0x1ull << 16), 0x1000, {0x88, 0x05, 0x00, 0x10, 0, 0}, true, 4},
      {"rmw add takes the checked store", 0x1 | (0x1ull << 16), 0x1000, {0x00, 0x05, 0x00, 0x10, 0, 0}, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestMachine m(CPU_MODE_PROT32);
    m.Map(0, 0x2000, TM_R | TM_W);
    m.LoadCode(kCpuRunCode, c.Code);
    m.Cpu.Dr[0] = c.Dr0;
    m.Cpu.Dr[7] = c.Dr7;
    m.Cpu.Dr[6] = 0;
    // The machine keeps NoDirectWrite bit 1 while a write breakpoint is armed.
    if ((c.Dr7 >> 16) & 1) m.Cpu.NoDirectWrite = 2;
    m.Run(1);
    if (c.Hits) {
      EXPECT_EQ(m.LastStatus(), CPU_FAULT_DB);
      EXPECT_EQ(m.Cpu.ErrorCode, c.Cause);
      EXPECT_EQ(m.Cpu.Dr[6] & 0xF, 1u);
      EXPECT_EQ(m.Cpu.Rip, kCpuRunCode + 6);  // a trap: after the instruction
    } else {
      EXPECT_EQ(m.LastStatus(), CPU_DONE);
    }
    EXPECT_EQ(m.Cpu.PendingDr6, 0);
    EXPECT_FALSE(m.Cpu.TrapBits & CPU_TRAP_BREAKPOINT);
  }
}

TEST(CpuTraps, BreakpointRangesAndIoBreakpoints) {
  struct TCase {
    const char* Name;
    TCpuMode Mode;
    std::uint64_t Dr7;  // for breakpoint 1
    std::uint64_t Dr1;
    bool Io;
    std::uint64_t First;
    unsigned Size;
    bool Hits;
  } cases[] = {
      // LEN 10: eight bytes in 64-bit mode, undefined (taken as 3 bytes) elsewhere.
      {"len 10, 64-bit, far end", CPU_MODE_LONG, 0x4 | (0xBull << 20), 0x1000, false, 0x1007, 1, true},
      {"len 10, 32-bit, far end", CPU_MODE_PROT32, 0x4 | (0xBull << 20), 0x1000, false, 0x1007, 1, false},
      {"len 10, 32-bit, byte 2", CPU_MODE_PROT32, 0x4 | (0xBull << 20), 0x1000, false, 0x1002, 1, true},
      {"len 01 aligns down", CPU_MODE_PROT32, 0x4 | (0x7ull << 20), 0x1001, false, 0x1000, 1, true},
      {"global enable", CPU_MODE_PROT32, 0x8 | (0x3ull << 20), 0x1000, false, 0x0FFD, 4, true},
      {"io port range", CPU_MODE_PROT32, 0x4 | (0xAull << 20), 0x60, true, 0x62, 2, true},
      {"io below range", CPU_MODE_PROT32, 0x4 | (0xAull << 20), 0x60, true, 0x5E, 2, false},
      {"io breakpoint ignores data", CPU_MODE_PROT32, 0x4 | (0xAull << 20), 0x1000, false, 0x1000, 4, false},
      {"data breakpoint ignores io", CPU_MODE_PROT32, 0x4 | (0xFull << 20), 0x60, true, 0x60, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestMachine m(c.Mode);
    m.Cpu.Dr[1] = c.Dr1;
    m.Cpu.Dr[7] = c.Dr7;
    if (c.Io)
      CpuCheckIoBreakpoint(&m.Cpu, std::uint16_t(c.First), c.Size);
    else
      CpuCheckDataBreakpoints(&m.Cpu, c.First, c.Size, false);
    EXPECT_EQ(m.Cpu.PendingDr6 == 2, c.Hits);
    EXPECT_EQ(bool(m.Cpu.TrapBits & CPU_TRAP_BREAKPOINT), c.Hits);
    if (c.Hits) {
      EXPECT_EQ(m.Cpu.ErrorCode, c.Io ? 6u : 5u);
    }
  }
}

TEST(CpuTraps, AccessLog) {
  TTestMachine m(CPU_MODE_PROT32);
  m.Map(0x2000, 0x1000, TM_R | TM_W);
  m.Cpu.LogFetch = 1;
  m.LoadCode(kCpuRunCode, {0x8B, 0x05, 0x10, 0x20, 0, 0,    // mov eax, [0x2010]
                     0x89, 0x05, 0x20, 0x20, 0, 0,    // mov [0x2020], eax
                     0x01, 0x05, 0x30, 0x20, 0, 0});  // add [0x2030], eax
  m.Run(1);
  EXPECT_EQ(m.Cpu.LogBits, CPU_LOG_FETCH | CPU_LOG_READ);
  EXPECT_EQ(m.Cpu.FetchLogAddress, kCpuRunCode);
  EXPECT_EQ(m.Cpu.ReadLogAddress, 0x2010u);
  EXPECT_EQ(m.Cpu.ReadLogSize, 4);
  // Writes are logged only with LogWrite on.
  m.Run(1);
  EXPECT_EQ(m.Cpu.LogBits, CPU_LOG_FETCH);
  m.Cpu.LogWrite = 1;
  m.Cpu.Rip = kCpuRunCode + 6;
  m.Run(1);
  EXPECT_EQ(m.Cpu.LogBits, CPU_LOG_FETCH | CPU_LOG_WRITE);
  EXPECT_EQ(m.Cpu.WriteLogAddress, 0x2020u);
  // The direct store of a read-modify-write always records the write.
  m.Cpu.LogWrite = 0;
  m.Run(1);
  EXPECT_EQ(m.Cpu.LogBits, CPU_LOG_FETCH | CPU_LOG_READ | CPU_LOG_WRITE);
  EXPECT_EQ(m.Cpu.WriteLogAddress, 0x2030u);
  EXPECT_EQ(m.Cpu.WriteLogSize, 4);
}

TEST(CpuRun, FetchFaultsAndLimits) {
  // Fetch from an unmapped page: the callback's page fault, nothing counted.
  {
    TTestMachine m(CPU_MODE_PROT32);
    m.Cpu.Rip = 0x900000;
    m.Run(1);
    EXPECT_EQ(m.LastStatus(), CPU_FAULT_PF);
    EXPECT_EQ(m.Cpu.Cr[2], 0x900000u);
    EXPECT_EQ(m.Cpu.InstructionCount, 0u);
  }
  // Non-executable page.
  {
    TTestMachine m(CPU_MODE_PROT32);
    m.LoadCode(kCpuRunCode, {0x90});
    m.Protect(kCpuRunCode, 1, TM_R | TM_W);
    m.Run(1);
    EXPECT_EQ(m.LastStatus(), CPU_FAULT_PF);
  }
  // Beyond the CS limit: #GP even though the byte is cached.
  {
    TTestMachine m(CPU_MODE_PROT32);
    m.LoadCode(kCpuRunCode, {0x90, 0xB8, 1, 2, 3, 4});
    m.Cpu.Seg[CPU_SEG_CS].Limit = kCpuRunCode + 3;
    m.Run(2);
    EXPECT_EQ(m.Statuses, (std::vector<TCpuStatus>{CPU_DONE, CPU_FAULT_GP}));
    EXPECT_EQ(m.Cpu.Rip, kCpuRunCode + 1);
  }
  // Non-canonical RIP in 64-bit mode.
  {
    TTestMachine m(CPU_MODE_LONG);
    m.Cpu.Rip = 0x0000800000000000ULL;
    m.Run(1);
    EXPECT_EQ(m.LastStatus(), CPU_FAULT_GP);
  }
}

TEST(CpuRun, RepStopAndResume) {
  TTestMachine m(CPU_MODE_PROT32);
  m.Cpu.Options |= CPU_OPT_STOP_AT_REP;
  m.LoadCode(kCpuRunCode, {0xF3, 0xA4});
  m.Run(1);
  EXPECT_EQ(m.LastStatus(), CPU_REP_STOP);
  EXPECT_EQ(m.Cpu.Rip, kCpuRunCode);
  EXPECT_EQ(m.Cpu.InstructionCount, 0u);
  // RESUME runs the recorded row again without decoding.
  TTestMachine n(CPU_MODE_PROT32);
  n.LoadCode(kCpuRunCode, {0x40, 0x90});
  n.Run(1);
  n.Cpu.Options |= CPU_OPT_RESUME;
  n.Run(1);
  EXPECT_EQ(n.Cpu.Gpr[CPU_RAX], 2u);
  EXPECT_EQ(n.Cpu.Rip, kCpuRunCode + 2);
  EXPECT_FALSE(n.Cpu.Options & CPU_OPT_RESUME);
}

}  // namespace
