// Read-modify-write instructions whose store faults must be restartable:
// the fault leaves registers, flags and memory exactly as they were, so that
// running the instruction again after the page is made writable gives the
// same state as a run that never faulted.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/tests/cpu_test_machine.h"

namespace {

constexpr std::uint64_t kCpuRmwRestartCode = 0x401000;
constexpr std::uint64_t kPageA = 0x500000;  // read-write
constexpr std::uint64_t kPageB = 0x501000;  // read-only in the faulting run

struct TCase {
  const char* Name;
  std::vector<std::uint8_t> Bytes;  // operand at [EBX]
  std::uint64_t Operand;            // EBX: where the operand starts
};

// Operands that end on the read-only page, so the first page passes the
// writability test and only the store can fail.
const TCase kCases[] = {
    {"add [ebx], eax", {0x01, 0x03}, kPageB - 2},
    {"adc dword [ebx], 7", {0x83, 0x13, 0x07}, kPageB - 1},
    {"shl dword [ebx], 3", {0xC1, 0x23, 0x03}, kPageB - 3},
    {"neg dword [ebx]", {0xF7, 0x1B}, kPageB - 2},
    {"not word [ebx]", {0x66, 0xF7, 0x13}, kPageB - 1},
    {"inc dword [ebx] (FF /0)", {0xFF, 0x03}, kPageB - 2},
    {"dec word [ebx] (FF /1)", {0x66, 0xFF, 0x0B}, kPageB - 1},
    {"xadd [ebx], ecx", {0x0F, 0xC1, 0x0B}, kPageB - 2},
    {"cmpxchg [ebx], ecx (equal)", {0x0F, 0xB1, 0x0B}, kPageB - 2},
    {"cmpxchg8b [ebx]", {0x0F, 0xC7, 0x0B}, kPageB - 4},
    {"bts [ebx], esi", {0x0F, 0xAB, 0x33}, kPageB - 6},  // unit at EBX + 4
    {"btc dword [ebx], 31", {0x0F, 0xBA, 0x3B, 31}, kPageB - 2},
    {"shld [ebx], ecx, 5", {0x0F, 0xA4, 0x0B, 0x05}, kPageB - 2},
    {"shrd [ebx], ecx, cl", {0x0F, 0xAD, 0x0B}, kPageB - 2},
    {"xchg [ebx], ecx", {0x87, 0x0B}, kPageB - 2},
};

void Prepare(TTestMachine& m, const TCase& c) {
  m.Map(kPageA, 0x1000, TM_R | TM_W);
  m.Map(kPageB, 0x1000, TM_R | TM_W);
  const std::uint8_t bytes[8] = {0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A};
  m.Poke(c.Operand, bytes, sizeof(bytes));
  m.Cpu.Gpr[CPU_RAX] = 0x12345678;  // equal to the operand for CMPXCHG
  m.Cpu.Gpr[CPU_RCX] = 0x8000000F;
  m.Cpu.Gpr[CPU_RDX] = 0x9ABCDEF0;
  m.Cpu.Gpr[CPU_RBX] = c.Operand;
  m.Cpu.Gpr[CPU_RSI] = 35;  // a bit offset into the second dword
  m.Cpu.Rflags = 0x2 | CPU_FLAG_CF | CPU_FLAG_ZF;
  m.LoadCode(kCpuRmwRestartCode, c.Bytes);
}

TEST(CpuRmwRestart, StoreFaultLeavesStateAndTheRestartMatchesACleanRun) {
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.Name);
    TTestMachine clean;
    Prepare(clean, c);
    clean.Run(1);
    ASSERT_EQ(clean.LastStatus(), CPU_DONE);

    TTestMachine m;
    Prepare(m, c);
    m.Protect(kPageB, 0x1000, TM_R);
    const TCpuContext before = m.Cpu;
    std::uint8_t memBefore[16];
    m.Peek(c.Operand, memBefore, sizeof(memBefore));
    m.Run(1);
    ASSERT_EQ(m.LastStatus(), CPU_FAULT_PF);
    EXPECT_EQ(m.Cpu.Cr[2], kPageB);
    for (int r = 0; r < 16; ++r) EXPECT_EQ(m.Cpu.Gpr[r], before.Gpr[r]) << "register " << r;
    EXPECT_EQ(m.Cpu.Rflags, before.Rflags);
    EXPECT_EQ(m.Cpu.Rip, before.Rip);
    std::uint8_t memAfter[16];
    m.Peek(c.Operand, memAfter, sizeof(memAfter));
    EXPECT_EQ(std::memcmp(memBefore, memAfter, sizeof(memAfter)), 0);

    // The guest's handler makes the page writable and restarts.
    m.Protect(kPageB, 0x1000, TM_R | TM_W);
    m.Run(1);
    ASSERT_EQ(m.LastStatus(), CPU_DONE);
    for (int r = 0; r < 16; ++r) EXPECT_EQ(m.Cpu.Gpr[r], clean.Cpu.Gpr[r]) << "register " << r;
    EXPECT_EQ(m.Cpu.Rflags, clean.Cpu.Rflags);
    std::uint8_t want[16];
    clean.Peek(c.Operand, want, sizeof(want));
    m.Peek(c.Operand, memAfter, sizeof(memAfter));
    EXPECT_EQ(std::memcmp(want, memAfter, sizeof(want)), 0);
  }
}

// A read-only first page: nothing is computed, the store of the unchanged
// value faults, and CMPXCHG that would fail its compare still faults (the
// processor always writes its destination).
TEST(CpuRmwRestart, ReadOnlyOperandFaultsBeforeComputing) {
  const TCase cases[] = {
      {"add [ebx], eax", {0x01, 0x03}, kPageA + 0x10},
      {"cmpxchg [ebx], ecx (not equal)", {0x0F, 0xB1, 0x0B}, kPageA + 0x14},
      {"xadd byte [ebx], cl", {0x0F, 0xC0, 0x0B}, kPageA + 0x10},
      {"inc byte [ebx]", {0xFE, 0x03}, kPageA + 0x10},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestMachine m;
    Prepare(m, c);
    m.Protect(kPageA, 0x1000, TM_R);
    const TCpuContext before = m.Cpu;
    m.Run(1);
    ASSERT_EQ(m.LastStatus(), CPU_FAULT_PF);
    for (int r = 0; r < 16; ++r) EXPECT_EQ(m.Cpu.Gpr[r], before.Gpr[r]);
    EXPECT_EQ(m.Cpu.Rflags, before.Rflags);
  }
}

}  // namespace

// A read-modify-write whose operand lies on a page that holds kept code (a
// decryptor rewriting its own page) stores through WriteData, which
// versions the page; the step leaves exactly what the same instruction
// leaves where the page is not watched and the store goes straight to the
// bytes read: the same address (segment base included), value, flags, write
// log and data breakpoint.
TEST(CpuRmwRestart, StoreIntoAKeptCodePageMatchesAPlainPage) {
  constexpr std::uint64_t kCode = 0x401000;
  constexpr std::uint64_t kOperand = kCode + 0x800;
  constexpr std::uint64_t kFsBase = 0x400000;
  // DR0 on the operand's dword, enabled locally for writes of 4 bytes.
  constexpr std::uint64_t kWriteBreakpoint = 0x1 | (1ULL << 16) | (3ULL << 18);
  struct TCodeCase {
    const char* Name;
    std::vector<std::uint8_t> Bytes;
    std::uint64_t Ebx;
    std::uint64_t Dr7;
  };
  const TCodeCase cases[] = {
      {"xor byte [ebx], 0x5a", {0x80, 0x33, 0x5A}, kOperand, 0},
      {"add [ebx], eax", {0x01, 0x03}, kOperand, 0},
      {"inc word [ebx]", {0x66, 0xFF, 0x03}, kOperand + 1, 0},
      {"neg dword [ebx+4]", {0xF7, 0x5B, 0x04}, kOperand, 0},
      {"xor fs:[ebx], ecx (a segment base)", {0x64, 0x31, 0x0B}, kOperand - kFsBase, 0},
      {"sub [ebx], eax under a write breakpoint", {0x29, 0x03}, kOperand, kWriteBreakpoint},
  };
  for (const TCodeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const auto run = [&c](TTestMachine& m) {
      const std::uint8_t bytes[8] = {0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A};
      m.LoadCode(kCode, c.Bytes);
      m.Poke(kOperand, bytes, sizeof(bytes));
      m.Cpu.Gpr[CPU_RAX] = 0x0BADF00D;
      m.Cpu.Gpr[CPU_RCX] = 0x8000000F;
      m.Cpu.Gpr[CPU_RBX] = c.Ebx;
      m.Cpu.Rflags = 0x2 | CPU_FLAG_CF;
      m.Cpu.Seg[CPU_SEG_FS] = m.Cpu.Seg[CPU_SEG_DS];
      m.Cpu.Seg[CPU_SEG_FS].Base = kFsBase;
      m.Cpu.LogWrite = 1;
      m.Cpu.Dr[0] = kOperand;
      m.Cpu.Dr[7] = c.Dr7;
      // As the machine marks an armed write breakpoint when it loads DR7.
      m.Cpu.NoDirectWrite = c.Dr7 ? 2 : 0;
      m.Run(1);
    };
    TTestMachine plain;
    plain.VersionPages = false;
    run(plain);
    TTestMachine kept;
    run(kept);
    ASSERT_FALSE(kept.Statuses.empty());
    EXPECT_GT(kept.WriteDataCalls, 0u) << "the store did not go through WriteData";
    EXPECT_EQ(kept.Statuses, plain.Statuses);
    for (int r = 0; r < 16; ++r) EXPECT_EQ(kept.Cpu.Gpr[r], plain.Cpu.Gpr[r]) << "register " << r;
    EXPECT_EQ(kept.Cpu.Rflags, plain.Cpu.Rflags);
    EXPECT_EQ(kept.Cpu.Rip, plain.Cpu.Rip);
    EXPECT_EQ(kept.Cpu.Dr[6], plain.Cpu.Dr[6]);
    EXPECT_EQ(kept.Cpu.LogBits & CPU_LOG_WRITE, plain.Cpu.LogBits & CPU_LOG_WRITE);
    EXPECT_EQ(kept.Cpu.WriteLogAddress, plain.Cpu.WriteLogAddress);
    EXPECT_EQ(kept.Cpu.WriteLogSize, plain.Cpu.WriteLogSize);
    std::uint8_t want[16], got[16];
    plain.Peek(kOperand, want, sizeof(want));
    kept.Peek(kOperand, got, sizeof(got));
    EXPECT_EQ(std::memcmp(want, got, sizeof(want)), 0);
  }
}
