// Data movement and stack instructions against the host processor: MOV in
// every one-byte form, LEA, the exchanges, CBW/CWD, LAHF/SAHF, XLAT, WAIT,
// and the stack: PUSH/POP by register, of segment registers and immediates,
// POP r/m, PUSHA/POPA, PUSHF/POPF, ENTER and LEAVE.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

const std::vector<Form>& MoveForms() {
  static const std::vector<Form> forms = {
      // How wide a 32-bit push of a segment register stores differs by
      // vendor (see the host difference table).
      {"PUSH ES", {0x06}, 1, -2, Imm::kNone, kStack},
      {"PUSH CS", {0x0E}, 1, -2, Imm::kNone, kStack},
      {"PUSH SS", {0x16}, 1, -2, Imm::kNone, kStack},
      {"PUSH DS", {0x1E}, 1, -2, Imm::kNone, kStack},
      {"PUSH r", {0x50}, 1, -2, Imm::kNone, kStack | kRegInOpcode},
      {"POP r", {0x58}, 1, -2, Imm::kNone, kStack | kRegInOpcode},
      {"PUSHA", {0x60}, 1, -2, Imm::kNone, kStack},
      {"POPA", {0x61}, 1, -2, Imm::kNone, kStack},
      {"PUSH Iz", {0x68}, 1, -2, Imm::kZ, kStack},
      {"PUSH Ib", {0x6A}, 1, -2, Imm::kB, kStack},
      {"XCHG Eb,Gb", {0x86}, 1, -1, Imm::kNone, kByteOp | kLockable},
      {"XCHG Ev,Gv", {0x87}, 1, -1, Imm::kNone, kLockable},
      {"MOV Eb,Gb", {0x88}, 1, -1, Imm::kNone, kByteOp},
      {"MOV Ev,Gv", {0x89}, 1, -1, Imm::kNone, 0},
      {"MOV Gb,Eb", {0x8A}, 1, -1, Imm::kNone, kByteOp},
      {"MOV Gv,Ev", {0x8B}, 1, -1, Imm::kNone, 0},
      {"MOV Ev,Sw", {0x8C}, 1, -1, Imm::kNone, 0},
      {"LEA", {0x8D}, 1, -1, Imm::kNone, 0},
      {"POP Ev", {0x8F}, 1, 0, Imm::kNone, kStack},
      {"POP Ev /1-7", {0x8F}, 1, -1, Imm::kNone, kStack},
      {"NOP / XCHG r,rAX", {0x90}, 1, -2, Imm::kNone, kRegInOpcode},
      {"PAUSE", {0xF3, 0x90}, 2, -2, Imm::kNone, 0},
      {"CBW", {0x98}, 1, -2, Imm::kNone, 0},
      {"CWD", {0x99}, 1, -2, Imm::kNone, 0},
      {"WAIT", {0x9B}, 1, -2, Imm::kNone, 0},
      {"PUSHF", {0x9C}, 1, -2, Imm::kNone, kStack},
      {"POPF", {0x9D}, 1, -2, Imm::kNone, kStack},
      // LAHF and SAHF in 64-bit mode: the modelled processor does not have
      // them (the host difference table, and the #UD test below).
      {"SAHF", {0x9E}, 1, -2, Imm::kNone, 0},
      {"LAHF", {0x9F}, 1, -2, Imm::kNone, 0},
      {"MOV AL,Ob", {0xA0}, 1, -2, Imm::kMoffs, kByteOp},
      {"MOV eAX,Ov", {0xA1}, 1, -2, Imm::kMoffs, 0},
      {"MOV Ob,AL", {0xA2}, 1, -2, Imm::kMoffs, kByteOp},
      {"MOV Ov,eAX", {0xA3}, 1, -2, Imm::kMoffs, 0},
      {"MOV r8,Ib", {0xB0}, 1, -2, Imm::kB, kByteOp | kRegInOpcode},
      {"MOV r,Iv", {0xB8}, 1, -2, Imm::kV, kRegInOpcode},
      {"MOV Eb,Ib", {0xC6}, 1, 0, Imm::kB, kByteOp},
      {"MOV Ev,Iz", {0xC7}, 1, 0, Imm::kZ, 0},
      {"C6 /1-7", {0xC6}, 1, -1, Imm::kB, kByteOp},
      {"C7 /1-7", {0xC7}, 1, -1, Imm::kZ, 0},
      // With AC set some processors' ENTER also checks the alignment of the
      // new stack pointer (see the host difference table).
      {"ENTER", {0xC8}, 1, -2, Imm::kWB, kStack | kFrame},
      {"LEAVE", {0xC9}, 1, -2, Imm::kNone, kStack | kFrame},
      {"XLAT", {0xD7}, 1, -2, Imm::kNone, kXlat},
      // Segment loads. 64-bit code only: the host runner and the emulator
      // share the host's GDT there; the second oracle's tables are its own.
      {"MOV Sw,Ew", {0x8E}, 1, -1, Imm::kNone, kSelector | kOnly64},
      {"POP FS", {0x0F, 0xA1}, 2, -2, Imm::kNone, kStack | kSelector | kOnly64},
      {"POP GS", {0x0F, 0xA9}, 2, -2, Imm::kNone, kStack | kSelector | kOnly64},
  };
  return forms;
}

// Found by this oracle and not yet fixed (none open at present; see
// ReportedCasesMatchTheHostProcessor for the ones fixed since).
const std::vector<Divergence> kOracleMoveKnown = {};

TEST(OracleMove, EveryFormMatchesTheHostProcessor) {
  CheckForms("move", MoveForms(), Scaled(600), 0x30E0001, kOracleMoveKnown);
}

// 66 61 (POPA, 16-bit) with SP = 0x1FF9 below the end of mapped memory at
// 0x2000: POPA reads the SP slot it discards too, so it faults at that
// slot's unmapped byte (CR2 0x2000), with DI, SI and BP not yet loaded.
TEST(OracleMove, PopaReadsTheSkippedStackPointerSlot) {
  OracleCase popa;
  popa.form = "POPA (16-bit)";
  popa.c.mode = Mode::k32;
  popa.c.code[0] = 0x66;
  popa.c.code[1] = 0x61;
  popa.c.length = 2;
  popa.c.in.gpr[4] = host_cpu::kDataBase + host_cpu::kDataSize - 7;
  if (host_cpu::Supports32BitMode()) {
    EXPECT_EQ(CompareOne(popa), "");
  }
  const Result emu = RunOnEmulator(popa.c);
  EXPECT_EQ(emu.outcome, host_cpu::Outcome::kFault);
  EXPECT_EQ(emu.vector, 14) << host_cpu::Describe(emu, Mode::k32);
  EXPECT_EQ(emu.fault_address, host_cpu::kDataBase + host_cpu::kDataSize);
  EXPECT_EQ(emu.out.gpr[4], popa.c.in.gpr[4]) << "a faulting POPA leaves SP";
}

// With AC set, ENTER checks that its new stack pointer is aligned to the
// operand size, after its pushes and before it probes the frame (so the #AC
// comes first even where the frame runs into unmapped memory), though it
// makes no access there.
TEST(OracleMove, EnterChecksTheNewStackPointersAlignment) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> code;
    bool ac;
    bool fault;  // #AC expected
  };
  const std::vector<Row> rows = {
      {"ENTER 5, 0", {0xC8, 0x05, 0x00, 0x00}, true, true},
      {"ENTER 5, 0 without AC", {0xC8, 0x05, 0x00, 0x00}, false, false},
      {"ENTER 8, 0", {0xC8, 0x08, 0x00, 0x00}, true, false},
      {"ENTER 0, 0", {0xC8, 0x00, 0x00, 0x00}, true, false},
      {"ENTER 3, 2", {0xC8, 0x03, 0x00, 0x02}, true, true},
      {"ENTER 0x1001, 0 (frame below the data)", {0xC8, 0x01, 0x10, 0x00}, true, true},
      {"ENTER 2, 0 with a 16-bit operand size", {0x66, 0xC8, 0x02, 0x00, 0x00}, true, false},
      {"ENTER 1, 0 with a 16-bit operand size", {0x66, 0xC8, 0x01, 0x00, 0x00}, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OracleCase oc;
    oc.form = row.name;
    std::copy(row.code.begin(), row.code.end(), oc.c.code);
    oc.c.length = static_cast<std::uint8_t>(row.code.size());
    oc.c.in.gpr[4] = host_cpu::kWindowBase + 0x80;
    oc.c.in.gpr[5] = host_cpu::kWindowBase + 0xA0;
    if (row.ac) oc.c.in.rflags |= host_cpu::kFlagAC;
    EXPECT_EQ(CompareOne(oc), "");
    const Result emu = RunOnEmulator(oc.c);
    EXPECT_EQ(emu.outcome == host_cpu::Outcome::kFault && emu.vector == 17, row.fault)
        << host_cpu::Describe(emu, Mode::k64);
    if (row.fault) {
      EXPECT_EQ(emu.out.gpr[4], oc.c.in.gpr[4]) << "RSP stays";
    }
  }
}

// The host runner reports the data segment selectors a case leaves, and a
// case that loads FS or GS (whose bases the runner itself lives on) leaves
// the next one unharmed: the GS-relative read after each load still reaches
// the window through the runner's GS base.
TEST(OracleMove, SegmentLoadsAreReportedAndUndoneBetweenCases) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> code;
    std::uint64_t rax;
    unsigned seg;  // the register it loads
    std::uint16_t expect;
  };
  const std::vector<Row> rows = {
      {"MOV FS, AX", {0x8E, 0xE0}, 0x2B, host_cpu::kSegFs, 0x2B},
      {"MOV GS, AX", {0x8E, 0xE8}, 0x2B, host_cpu::kSegGs, 0x2B},
      {"MOV ES, AX (null)", {0x8E, 0xC0}, 0, host_cpu::kSegEs, 0},
      {"MOV DS, AX (user code)", {0x8E, 0xD8}, 0x33, host_cpu::kSegDs, 0x33},
      {"MOV SS, AX", {0x8E, 0xD0}, 0x2B, host_cpu::kSegSs, 0x2B},
      {"MOV GS, AX (kernel data: #GP)", {0x8E, 0xE8}, 0x18, host_cpu::kSegGs, 0},
  };
  std::vector<Case> cases;
  for (const Row& row : rows) {
    Case load;
    std::copy(row.code.begin(), row.code.end(), load.code);
    load.length = static_cast<std::uint8_t>(row.code.size());
    load.in.gpr[0] = row.rax;
    load.in.gpr[4] = host_cpu::kWindowBase + 0x80;
    cases.push_back(load);
    Case read;  // mov eax, gs:[rbx]
    const std::uint8_t code[] = {0x65, 0x8B, 0x03};
    std::copy(std::begin(code), std::end(code), read.code);
    read.length = 3;
    read.in.gpr[3] = 0x10 + (host_cpu::kWindowBase - host_cpu::kGsBase);
    read.in.gpr[4] = host_cpu::kWindowBase + 0x80;
    read.window[0x10] = 0x5A;
    cases.push_back(read);
  }
  std::vector<Result> host;
  std::string error;
  ASSERT_TRUE(host_cpu::RunCases(cases, host, &error)) << error;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Result& load = host[2 * i];
    const Result& read = host[2 * i + 1];
    ASSERT_TRUE(load.segs);
    EXPECT_EQ(load.seg[rows[i].seg], rows[i].expect) << host_cpu::Describe(load, Mode::k64);
    EXPECT_EQ(read.outcome, host_cpu::Outcome::kDone) << host_cpu::Describe(read, Mode::k64);
    EXPECT_EQ(read.out.gpr[0] & 0xFF, 0x5Au);
    EXPECT_EQ(read.seg[host_cpu::kSegGs], 0) << "each case starts from the runner's selectors";
    // And the emulator agrees on the load.
    OracleCase oc;
    oc.form = rows[i].name;
    oc.c = cases[2 * i];
    EXPECT_EQ(CompareOne(oc), "");
  }
}

// LAHF and SAHF in 64-bit mode: the modelled processor does not have them
// (its CPUID says so) and raises #UD; this host has them. Checked on the
// emulator alone.
TEST(OracleMove, LahfSahfAreUndefinedIn64BitMode) {
  for (std::uint8_t op : {0x9E, 0x9F}) {
    Case c;
    c.length = 1;
    c.code[0] = op;
    c.in.gpr[0] = 0xD5FF;
    const Result r = RunOnEmulator(c);
    EXPECT_EQ(r.outcome, host_cpu::Outcome::kFault);
    EXPECT_EQ(r.vector, 6);
    EXPECT_EQ(r.out.gpr[0], 0xD5FFu);
    EXPECT_EQ(r.out.rip, host_cpu::kTestAddr);
  }
}

}  // namespace
}  // namespace oracle
