// Instruction semantics: data movement, the stack and the rules of memory
// access (segment limits, alignment, wrap).
#include <gtest/gtest.h>

#include <string>

#include "cpu/cpu_internal.h"
#include "cpu/tests/cpu_insn_fixture.h"
#include "cpu/tests/cpu_test_machine.h"

namespace cpu_insn_test {
namespace {

// ---------------------------------------------------------------------------
// Data movement and the stack.

// The one-comparison range test against its definition, both ends
// canonical, around the canonical hole's edges and the top of the address
// space (where the range wraps to 0).
TEST(CpuMove, CanonicalRangeIsBothEndsCanonical) {
  const std::uint64_t edges[] = {0, 1ULL << 47, 0ULL - (1ULL << 47)};
  const std::uint64_t counts[] = {1, 2, 3, 4, 8, 10, 16, 512};
  for (const std::uint64_t edge : edges) {
    for (std::uint64_t d = 0; d < 1040; ++d) {
      for (const std::uint64_t count : counts) {
        const std::uint64_t first = edge - 520 + d;
        EXPECT_EQ(CpuIsCanonicalRange(first, count),
                  CpuIsCanonical(first) && CpuIsCanonical(first + count - 1))
            << std::hex << first << " + " << count;
      }
    }
  }
}

TEST(CpuMove, RegisterAndImmediateForms) {
  struct TCase {
    const char* Name;
    TCpuMode Mode;
    std::vector<std::uint8_t> Code;
    std::uint64_t Rax, Rcx;
    int Reg;
    std::uint64_t Expected;
    TCpuStatus Status;
  } cases[] = {
      {"MOV RAX, imm64", CPU_MODE_LONG, {0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 0x88}, 0, 0, CPU_RAX, 0x8807060504030201ULL, CPU_DONE},
      {"MOV EAX, imm32 zero-extends", CPU_MODE_LONG, {0xB8, 0xFF, 0xFF, 0xFF, 0xFF}, ~0ULL, 0, CPU_RAX, 0xFFFFFFFFu, CPU_DONE},
      {"MOV AX, imm16 keeps the rest", CPU_MODE_LONG, {0x66, 0xB8, 0x34, 0x12}, ~0ULL, 0, CPU_RAX, 0xFFFFFFFFFFFF1234ULL, CPU_DONE},
      {"MOV r64, imm32 sign-extends (C7)", CPU_MODE_LONG, {0x48, 0xC7, 0xC0, 0, 0, 0, 0x80}, 0, 0, CPU_RAX, 0xFFFFFFFF80000000ULL, CPU_DONE},
      {"MOV AH, imm8", CPU_MODE_PROT32, {0xB4, 0x12}, 0xFFFF, 0, CPU_RAX, 0x12FF, CPU_DONE},
      {"MOV SPL with REX", CPU_MODE_LONG, {0x40, 0xB4, 0x12}, 0, 0, CPU_RSP, 0x71012, CPU_DONE},
      {"MOV R12B with REX.B", CPU_MODE_LONG, {0x41, 0xB4, 0x12}, 0, 0, CPU_R12, 0x12, CPU_DONE},
      {"MOV CH, AL", CPU_MODE_PROT32, {0x88, 0xC5}, 0x77, 0, CPU_RCX, 0x7700, CPU_DONE},
      {"MOV EAX, ECX clears top", CPU_MODE_LONG, {0x8B, 0xC1}, ~0ULL, 0x11, CPU_RAX, 0x11, CPU_DONE},
      {"MOV r32, Sreg (64-bit)", CPU_MODE_LONG, {0x8C, 0xD8}, ~0ULL, 0, CPU_RAX, 0x20, CPU_DONE},
      {"MOV AX, Sreg", CPU_MODE_PROT32, {0x66, 0x8C, 0xD8}, 0xFFFFFFFF, 0, CPU_RAX, 0xFFFF0023, CPU_DONE},
      {"MOV Ev, Sreg 6", CPU_MODE_PROT32, {0x8C, 0xF0}, 0, 0, CPU_RAX, 0, CPU_FAULT_UD},
      {"LEA", CPU_MODE_PROT32, {0x8D, 0x44, 0x48, 0x10}, 0x100, 0x20, CPU_RAX, 0x150, CPU_DONE},
      {"LEA 16-bit result", CPU_MODE_PROT32, {0x66, 0x8D, 0x41, 0x01}, 0xAAAA0000, 0xFFFF, CPU_RAX, 0xAAAA0000, CPU_DONE},
      {"LEA register operand", CPU_MODE_PROT32, {0x8D, 0xC0}, 0, 0, CPU_RAX, 0, CPU_FAULT_UD},
      {"XCHG EAX,EAX (90) keeps top", CPU_MODE_LONG, {0x90}, 0xFFFFFFFF00000001ULL, 0, CPU_RAX, 0xFFFFFFFF00000001ULL, CPU_DONE},
      {"XCHG R8D,EAX clears both tops", CPU_MODE_LONG, {0x41, 0x90}, 0xFFFFFFFF00000001ULL, 0, CPU_RAX, 0, CPU_DONE},
      {"XCHG ECX,EAX", CPU_MODE_PROT32, {0x91}, 1, 2, CPU_RCX, 1, CPU_DONE},
      {"CBW", CPU_MODE_PROT32, {0x66, 0x98}, 0x80, 0, CPU_RAX, 0xFF80, CPU_DONE},
      {"CWDE", CPU_MODE_PROT32, {0x98}, 0x8000, 0, CPU_RAX, 0xFFFF8000, CPU_DONE},
      {"CDQE", CPU_MODE_LONG, {0x48, 0x98}, 0x80000000, 0, CPU_RAX, 0xFFFFFFFF80000000ULL, CPU_DONE},
      {"CDQ", CPU_MODE_LONG, {0x99}, 0x80000000, 0, CPU_RDX, 0xFFFFFFFF, CPU_DONE},
      {"CQO", CPU_MODE_LONG, {0x48, 0x99}, 1ULL << 63, 0, CPU_RDX, ~0ULL, CPU_DONE},
      {"LAHF", CPU_MODE_PROT32, {0x9F}, 0, 0, CPU_RAX, 0x0200 | 0xD500, CPU_DONE},
      {"MOV Eb,Ib reg 1", CPU_MODE_PROT32, {0xC6, 0xC8, 0x01}, 0, 0, CPU_RAX, 0, CPU_FAULT_UD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TFixture m(c.Mode);
    m.Cpu.Gpr[CPU_RAX] = c.Rax;
    m.Cpu.Gpr[CPU_RCX] = c.Rcx;
    m.Cpu.Gpr[CPU_RDX] = 0;
    m.Cpu.Gpr[CPU_R8] = 0xFFFFFFFF00000000ULL;
    m.Cpu.Seg[CPU_SEG_DS].Selector = std::uint16_t(c.Mode == CPU_MODE_LONG ? 0x20 : 0x23);
    m.Cpu.Rflags = 2 | 0xD5;
    m.LoadCode(kCpuInsnCode, c.Code);
    m.Run(1);
    EXPECT_EQ(m.LastStatus(), c.Status);
    if (c.Status == CPU_DONE) {
      EXPECT_EQ(m.Cpu.Gpr[c.Reg], c.Expected);
    }
  }
}

TEST(CpuMove, SahfAndMemoryOffsetForms) {
  TFixture m;
  m.Cpu.Gpr[CPU_RAX] = 0xFF00;
  m.Exec({0x9E});
  EXPECT_EQ(m.Cpu.Rflags & 0xFF, 0xD7u);
  // A1 / A3 with a moffs32.
  m.Poke(kCpuInsnData, {0x78, 0x56, 0x34, 0x12});
  m.Exec({0xA1, 0x00, 0x00, 0x20, 0x00});
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 0x12345678u);
  m.Exec({0xA2, 0x10, 0x00, 0x20, 0x00});
  EXPECT_EQ(m.Peek64(kCpuInsnData + 0x10, 1), 0x78u);
  // XLAT with a 16-bit address size wraps BX + AL.
  TFixture x;
  x.Cpu.Seg[CPU_SEG_DS].Base = kCpuInsnData;
  x.Poke(kCpuInsnData + 1, {0x5A});
  x.Cpu.Gpr[CPU_RBX] = 0xFFFF;
  x.Cpu.Gpr[CPU_RAX] = 2;
  EXPECT_EQ(x.Exec({0x67, 0xD7}), CPU_DONE);
  EXPECT_EQ(x.Cpu.Gpr[CPU_RAX], 0x5Au);
  // XCHG [mem], AL on a read-only page: page fault, AL and memory unchanged.
  TFixture r;
  r.Poke(kCpuInsnData, {0x11});
  r.Protect(kCpuInsnData, 0x1000, TM_R);
  r.Cpu.Gpr[CPU_RAX] = 0x22;
  EXPECT_EQ(r.Exec({0x86, 0x05, 0x00, 0x00, 0x20, 0x00}), CPU_FAULT_PF);
  EXPECT_EQ(r.Cpu.Gpr[CPU_RAX], 0x22u);
  EXPECT_EQ(r.Peek64(kCpuInsnData, 1), 0x11u);
  r.Protect(kCpuInsnData, 0x1000, TM_R | TM_W);
  EXPECT_EQ(r.Exec({0x86, 0x05, 0x00, 0x00, 0x20, 0x00}), CPU_DONE);
  EXPECT_EQ(r.Cpu.Gpr[CPU_RAX], 0x11u);
  EXPECT_EQ(r.Peek64(kCpuInsnData, 1), 0x22u);
}

TEST(CpuStack, PushesAndPops) {
  const std::uint64_t top = kStack + 0x1000;
  // PUSH ESP pushes the old value.
  {
    TFixture m;
    EXPECT_EQ(m.Exec({0x54}), CPU_DONE);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], top - 4);
    EXPECT_EQ(m.Peek64(top - 4, 4), top);
  }
  // POP ESP takes the value read, no increment afterwards.
  {
    TFixture m;
    const std::uint32_t v = 0x12345678;
    m.Poke(top, &v, 4);
    EXPECT_EQ(m.Exec({0x5C}), CPU_DONE);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], 0x12345678u);
  }
  // PUSH imm8 in 64-bit mode: a sign-extended qword; with 66 a word.
  {
    TFixture m(CPU_MODE_LONG);
    EXPECT_EQ(m.Exec({0x6A, 0xFF}), CPU_DONE);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], top - 8);
    EXPECT_EQ(m.Peek64(top - 8), ~0ULL);
    EXPECT_EQ(m.Exec({0x66, 0x6A, 0xFF}), CPU_DONE);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], top - 10);
    EXPECT_EQ(m.Peek64(top - 10, 2), 0xFFFFu);
  }
  // PUSH DS with push size 4 writes a dword with a zero upper half.
  {
    TFixture m;
    m.Poke(top - 4, {0xAA, 0xAA, 0xAA, 0xAA});
    m.Cpu.Seg[CPU_SEG_DS].Selector = 0x23;
    EXPECT_EQ(m.Exec({0x1E}), CPU_DONE);
    EXPECT_EQ(m.Peek64(top - 4, 4), 0x23u);
    TFixture l(CPU_MODE_LONG);
    EXPECT_EQ(l.Exec({0x1E}), CPU_FAULT_UD);
  }
  // A faulting PUSH leaves ESP unchanged.
  {
    TFixture m;
    m.Cpu.Gpr[CPU_RSP] = kStack;  // the page below is not mapped
    EXPECT_EQ(m.Exec({0x50}), CPU_FAULT_PF);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], kStack);
  }
  // A 16-bit stack: POP changes only SP.
  {
    TFixture m;
    m.Cpu.StackSize = 2;
    m.Cpu.Gpr[CPU_RSP] = 0xABCD0000 | 0x0100;
    m.Cpu.Seg[CPU_SEG_SS].Base = kStack;
    m.Poke(kStack + 0x100, {0x34, 0x12});
    EXPECT_EQ(m.Exec({0x66, 0x58}), CPU_DONE);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], 0xABCD0102u);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RAX] & 0xFFFF, 0x1234u);
  }
  // PUSHA / POPA round trip; POPA skips the SP slot.
  {
    TFixture m;
    for (int r = 0; r < 8; ++r)
      if (r != CPU_RSP) m.Cpu.Gpr[r] = 0x100 + r;
    EXPECT_EQ(m.Exec({0x60}), CPU_DONE);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], top - 32);
    EXPECT_EQ(m.Peek64(top - 4, 4), 0x100u);         // EAX first
    EXPECT_EQ(m.Peek64(top - 20, 4), top);           // the original ESP
    EXPECT_EQ(m.Peek64(top - 32, 4), 0x107u);        // EDI last
    for (int r = 0; r < 8; ++r)
      if (r != CPU_RSP) m.Cpu.Gpr[r] = 0;
    EXPECT_EQ(m.Exec({0x61}), CPU_DONE);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], top);
    for (int r = 0; r < 8; ++r)
      if (r != CPU_RSP) {
        EXPECT_EQ(m.Cpu.Gpr[r], 0x100u + r);
      }
  }
  // POPA reads the skipped SP slot too: with it on an unmapped page the
  // fault comes there, after DI, SI and BP were loaded.
  {
    TFixture m;
    // 16-bit POPA: DI, SI, BP fit; the SP slot's second byte is unmapped.
    m.Cpu.Gpr[CPU_RSP] = kStack + 0x2000 - 7;
    m.Cpu.Gpr[CPU_RBX] = 0x55;
    m.Poke(kStack + 0x2000 - 7, {1, 0, 2, 0, 3, 0, 4});
    EXPECT_EQ(m.Exec({0x66, 0x61}), CPU_FAULT_PF);
    EXPECT_EQ(m.Cpu.Cr[2], kStack + 0x2000);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RDI] & 0xFFFF, 1u);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RBP] & 0xFFFF, 3u);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RBX], 0x55u);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], kStack + 0x2000 - 7);
  }
  // POP [mem] with a faulting store leaves ESP unchanged.
  {
    TFixture m;
    EXPECT_EQ(m.Exec({0x8F, 0x05, 0x00, 0x00, 0x90, 0x00}), CPU_FAULT_PF);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], top);
    EXPECT_EQ(m.Exec({0x8F, 0xC8}), CPU_FAULT_UD);
  }
}

TEST(CpuStack, PushfPopf) {
  // POPF at CPL 3 with IOPL 0: IF and IOPL keep their values, the others
  // are popped.
  {
    TFixture m;
    m.Cpu.Rflags = 2 | CPU_FLAG_IF;
    const std::uint32_t image = 0x3000 | 0x0CD5 | CPU_FLAG_TF | CPU_FLAG_NT | CPU_FLAG_AC;
    m.Poke(kStack + 0x1000, &image, 4);
    EXPECT_EQ(m.Exec({0x9D}), CPU_DONE);
    EXPECT_EQ(m.Cpu.Rflags & CPU_FLAG_IOPL, 0u);
    EXPECT_TRUE(m.Cpu.Rflags & CPU_FLAG_IF);
    EXPECT_EQ(m.Cpu.Rflags & 0xFD5, 0xFD5u);  // popped CF..OF and TF, kept IF
    EXPECT_TRUE(m.Cpu.Rflags & CPU_FLAG_NT);
    EXPECT_TRUE(m.Cpu.Rflags & CPU_FLAG_AC);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], kStack + 0x1004);
  }
  // At CPL 0 IOPL and IF come from the image; bits 3, 5, 15 stay clear.
  {
    TFixture m(CPU_MODE_PROT32, true);
    m.Cpu.Rflags = 2;
    const std::uint32_t image = 0xFFFFFFFF;
    m.Poke(kStack + 0x1000, &image, 4);
    EXPECT_EQ(m.Exec({0x9D}), CPU_DONE);
    EXPECT_EQ(m.Cpu.Rflags, 0x3F7FD7u & ~std::uint64_t(CPU_FLAG_RF | CPU_FLAG_VM | CPU_FLAG_VIF | CPU_FLAG_VIP));
  }
  // PUSHF then POPF in 64-bit mode leaves RF clear, pushes 8 bytes.
  {
    TFixture m(CPU_MODE_LONG);
    m.Cpu.Rflags = 2 | CPU_FLAG_RF | CPU_FLAG_CF;
    m.LoadCode(kCpuInsnCode, {0x9C, 0x9D});
    m.Run(1);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], kStack + 0x1000 - 8);
    EXPECT_EQ(m.Peek64(kStack + 0x1000 - 8), 2u | CPU_FLAG_CF);
    m.Run(1);
    EXPECT_EQ(m.Cpu.Rflags, 2u | CPU_FLAG_CF);
  }
  // V86 mode with IOPL < 3 and no VME: #GP.
  {
    TFixture m(CPU_MODE_V86);
    m.Cpu.Rflags = 2 | CPU_FLAG_VM;
    m.LoadCode(0x1000, {0x9C});
    m.Run(1);
    EXPECT_EQ(m.LastStatus(), CPU_FAULT_GP);
  }
}

TEST(CpuStack, EnterLeave) {
  const std::uint64_t top = kStack + 0x1000;
  // ENTER 16, 0.
  {
    TFixture m;
    m.Cpu.Gpr[CPU_RBP] = 0xBBBB;
    EXPECT_EQ(m.Exec({0xC8, 0x10, 0x00, 0x00}), CPU_DONE);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RBP], top - 4);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], top - 4 - 16);
    EXPECT_EQ(m.Peek64(top - 4, 4), 0xBBBBu);
  }
  // ENTER 0, 2: pushes EBP, the dword at EBP-4, then FrameTemp.
  {
    TFixture m;
    m.Cpu.Gpr[CPU_RBP] = kStack + 0x800;
    m.Poke(kStack + 0x800 - 4, {0x44, 0x33, 0x22, 0x11});
    EXPECT_EQ(m.Exec({0xC8, 0x00, 0x00, 0x02}), CPU_DONE);
    const std::uint64_t frameTemp = top - 4;
    EXPECT_EQ(m.Cpu.Gpr[CPU_RBP], frameTemp);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], frameTemp - 8);
    EXPECT_EQ(m.Peek64(top - 8, 4), 0x11223344u);
    EXPECT_EQ(m.Peek64(top - 12, 4), frameTemp);
  }
  // ENTER whose frame reaches an unwritable page faults with ESP/EBP unchanged.
  {
    TFixture m;
    m.Cpu.Gpr[CPU_RSP] = kStack + 0x10;
    m.Cpu.Gpr[CPU_RBP] = 0x1234;
    EXPECT_EQ(m.Exec({0xC8, 0x00, 0x01, 0x00}), CPU_FAULT_PF);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], kStack + 0x10);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RBP], 0x1234u);
  }
  // LEAVE with a 16-bit stack: SP = BP + 2, the upper half of ESP unchanged.
  {
    TFixture m;
    m.Cpu.StackSize = 2;
    m.Cpu.Seg[CPU_SEG_SS].Base = kStack;
    m.Cpu.Gpr[CPU_RSP] = 0x55550000;
    m.Cpu.Gpr[CPU_RBP] = 0x0100;
    m.Poke(kStack + 0x100, {0x78, 0x56});
    EXPECT_EQ(m.Exec({0x66, 0xC9}), CPU_DONE);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RSP], 0x55550102u);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RBP], 0x5678u);
  }
}

TEST(CpuMove, Wait) {
  struct TCase {
    std::uint64_t Cr0;
    std::uint16_t Fsw, Fcw;
    TCpuStatus Status;
  } cases[] = {
      {0xA, 0, 0x37F, CPU_FAULT_NM},  // MP and TS
      {0x8, 0, 0x37F, CPU_DONE},      // only TS
      {0x20, 0x1, 0x37E, CPU_FAULT_MF},
      {0x00, 0x1, 0x37E, CPU_DONE},   // no CR0.NE
      {0x20, 0x1, 0x37F, CPU_DONE},   // masked
  };
  for (const auto& c : cases) {
    TFixture m;
    m.Cpu.Cr[0] = c.Cr0 | 1;
    m.Cpu.Fsw = c.Fsw;
    m.Cpu.Fcw = c.Fcw;
    EXPECT_EQ(m.Exec({0x9B}), c.Status);
  }
}

TEST(CpuMemory, SegmentLimitsAlignmentAndWrap) {
  // A 4-byte read at 0xFFFE of a 64 KiB segment faults; at 0xFFFC it works.
  for (unsigned seg : {unsigned(CPU_SEG_DS), unsigned(CPU_SEG_SS)}) {
    TFixture m;
    m.Cpu.Seg[seg].Base = kCpuInsnData;
    m.Cpu.Seg[seg].Limit = 0xFFFF;
    m.Map(kCpuInsnData, 0x10000, TM_R | TM_W);
    const std::uint8_t prefix = seg == CPU_SEG_SS ? 0x36 : 0x3E;
    EXPECT_EQ(m.Exec({prefix, 0x8B, 0x05, 0xFE, 0xFF, 0, 0}),
              seg == CPU_SEG_SS ? CPU_FAULT_SS : CPU_FAULT_GP);
    EXPECT_EQ(m.Exec({prefix, 0x8B, 0x05, 0xFC, 0xFF, 0, 0}), CPU_DONE);
  }
  // 32-bit wrap of base + offset.
  {
    TFixture m;
    m.Cpu.Seg[CPU_SEG_DS].Base = 0x10000;
    m.Map(0xF000, 0x1000, TM_R | TM_W);
    m.Poke(0xF000, {0x99});
    EXPECT_EQ(m.Exec({0x8A, 0x05, 0x00, 0xF0, 0xFF, 0xFF}), CPU_DONE);
    EXPECT_EQ(m.Cpu.Gpr[CPU_RAX] & 0xFF, 0x99u);
    EXPECT_EQ(m.Cpu.ReadLogAddress, 0xF000u);
  }
  // Alignment check at CPL 3 only.
  for (bool kernel : {false, true}) {
    TFixture m(CPU_MODE_PROT32, kernel);
    m.Cpu.Cr[0] |= 1u << 18;
    m.Cpu.Rflags |= CPU_FLAG_AC;
    EXPECT_EQ(m.Exec({0x66, 0x89, 0x05, 0x01, 0x00, 0x20, 0x00}),
              kernel ? CPU_DONE : CPU_FAULT_AC);
    EXPECT_EQ(m.Exec({0x88, 0x05, 0x01, 0x00, 0x20, 0x00}), CPU_DONE);  // 1 byte never
  }
  // A segment that is not present: #GP with error code 0.
  {
    TFixture m;
    m.Cpu.Seg[CPU_SEG_ES].Access = 0x13;
    EXPECT_EQ(m.Exec({0x26, 0x8B, 0x05, 0x00, 0x00, 0x20, 0x00}), CPU_FAULT_GP);
    EXPECT_EQ(m.Cpu.ErrorCode, 0u);
  }
}

TEST(CpuMemory, ProbeWriteAndAlignmentMasks) {
  TFixture m;
  std::uint64_t reg = kCpuInsnData + 0xFF0;
  // The whole range must be writable: the second page is read-only.
  m.Map(kCpuInsnData + 0x1000, 0x1000, TM_R);
  EXPECT_EQ(CpuProbeWrite(&m.Cpu, CPU_SEG_DS, &reg, 4, 0x20), CPU_FAULT_PF);
  EXPECT_EQ(CpuProbeWrite(&m.Cpu, CPU_SEG_DS, &reg, 4, 0x10), CPU_DONE);
  // 10-byte accesses need 8-byte alignment, 6-byte accesses 4-byte.
  m.Cpu.Options &= std::uint8_t(~CPU_OPT_KERNEL);
  m.Cpu.Seg[CPU_SEG_CS].Selector = 0x1B;
  EXPECT_FALSE(CpuAlignmentMismatch(&m.Cpu, 0x1008, 10));
  EXPECT_TRUE(CpuAlignmentMismatch(&m.Cpu, 0x1004, 10));
  EXPECT_FALSE(CpuAlignmentMismatch(&m.Cpu, 0x1004, 6));
  EXPECT_TRUE(CpuAlignmentMismatch(&m.Cpu, 0x1002, 6));
  EXPECT_FALSE(CpuAlignmentMismatch(&m.Cpu, 0x1002, 94));
}

}  // namespace
}  // namespace cpu_insn_test
