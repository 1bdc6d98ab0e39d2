// What the host processor cannot show a user-mode test: far transfers whose
// late faults must leave the context as it was, and string instructions that
// yield, fault in the middle of a bulk copy and resume.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "cpu/tests/cpu_system_fixture.h"
#include "cpu/tests/cpu_test_machine.h"

namespace cpu_system_test {
namespace {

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
}  // namespace cpu_system_test
