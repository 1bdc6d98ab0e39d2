// Data movement and stack instructions against the host processor: MOV in
// every one-byte form, LEA, the exchanges, CBW/CWD, LAHF/SAHF, XLAT, WAIT,
// and the stack: PUSH/POP by register, of segment registers and immediates,
// POP r/m, PUSHA/POPA, PUSHF/POPF, ENTER and LEAVE.
#include <gtest/gtest.h>

#include <vector>

#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

const std::vector<Form>& MoveForms() {
  static const std::vector<Form> forms = {
      // A 32-bit push of a segment register stores a word on this host (the
      // slot's upper half is not compared) and so passes alignment checks a
      // dword store would fail.
      {"PUSH ES", {0x06}, 1, -2, Imm::kNone, kStack | kNoAlignCheck},
      {"PUSH CS", {0x0E}, 1, -2, Imm::kNone, kStack | kNoAlignCheck},
      {"PUSH SS", {0x16}, 1, -2, Imm::kNone, kStack | kNoAlignCheck},
      {"PUSH DS", {0x1E}, 1, -2, Imm::kNone, kStack | kNoAlignCheck},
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
      // LAHF and SAHF exist in 64-bit mode on this host but not in the
      // modelled processor: 32-bit here, 64-bit in the #UD test below.
      {"SAHF", {0x9E}, 1, -2, Imm::kNone, kOnly32},
      {"LAHF", {0x9F}, 1, -2, Imm::kNone, kOnly32},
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
      // With AC set this host's ENTER also checks the alignment of the new
      // stack pointer, which no architectural access touches.
      {"ENTER", {0xC8}, 1, -2, Imm::kWB, kStack | kFrame | kNoAlignCheck},
      {"LEAVE", {0xC9}, 1, -2, Imm::kNone, kStack | kFrame},
      {"XLAT", {0xD7}, 1, -2, Imm::kNone, kXlat},
  };
  return forms;
}

// Found by this oracle and not yet fixed (none open at present; see
// ReportedCasesMatchTheHostProcessor for the ones fixed since).
const std::vector<Divergence> kKnown = {};

TEST(OracleMove, EveryFormMatchesTheHostProcessor) {
  CheckForms("move", MoveForms(), Scaled(600), 0x30E0001, kKnown);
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
