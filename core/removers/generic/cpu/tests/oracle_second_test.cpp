// The second oracle on every host: 32-bit forms of every kind (arithmetic,
// the forms that exist only in 32-bit code, stack, strings, branches) run on
// the CPU emulator library and on the emulator, whether or not the host's
// kernel could run them itself. Its known faults are counted apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

std::vector<Form> SecondForms() {
  return {
      {"ADD Ev,Gv", {0x01}, 1, -1, Imm::kNone, kLockable | kOnly32},
      {"SBB Gb,Eb", {0x1A}, 1, -1, Imm::kNone, kByteOp | kOnly32},
      {"83 /7", {0x83}, 1, 7, Imm::kB, kOnly32},
      {"C1 /4", {0xC1}, 1, 4, Imm::kB, kCount | kOnly32},
      {"D3 /1", {0xD3}, 1, 1, Imm::kNone, kCountCl | kOnly32},
      {"F7 /6", {0xF7}, 1, 6, Imm::kNone, kDivide | kOnly32},
      {"IMUL Gv,Ev,Iz", {0x69}, 1, -1, Imm::kZ, kOnly32},
      {"INC r", {0x40}, 1, -2, Imm::kNone, kRegInOpcode | kOnly32},
      {"DEC r", {0x48}, 1, -2, Imm::kNone, kRegInOpcode | kOnly32},
      {"DAA", {0x27}, 1, -2, Imm::kNone, kOnly32},
      {"AAM", {0xD4}, 1, -2, Imm::kB, kOnly32},
      {"PUSHA", {0x60}, 1, -2, Imm::kNone, kStack | kOnly32},
      {"POPA", {0x61}, 1, -2, Imm::kNone, kStack | kOnly32},
      {"PUSH r", {0x50}, 1, -2, Imm::kNone, kStack | kRegInOpcode | kOnly32},
      {"XCHG Ev,Gv", {0x87}, 1, -1, Imm::kNone, kLockable | kOnly32},
      {"MOV eAX,Ov", {0xA1}, 1, -2, Imm::kMoffs, kOnly32},
      {"REP MOVS b", {0xA4}, 1, -2, Imm::kNone, kString | kRep | kByteOp | kOnly32},
      {"REPNE SCAS v", {0xAF}, 1, -2, Imm::kNone, kString | kRepne | kOnly32},
      {"JLE rel8", {0x7E}, 1, -2, Imm::kRel8, kOnly32},
      {"CALL rel", {0xE8}, 1, -2, Imm::kRelZ, kStack | kOnly32},
      {"RET", {0xC3}, 1, -2, Imm::kNone, kStack | kReturn | kOnly32},
      {"LOOP", {0xE2}, 1, -2, Imm::kRel8, kLoop | kOnly32},
      {"BSR", {0x0F, 0xBD}, 2, -1, Imm::kNone, kNoOpsize | kOnly32},
      {"SHLD Ib", {0x0F, 0xA4}, 2, -1, Imm::kB, kCount | kOnly32},
      {"CMPXCHG Ev,Gv", {0x0F, 0xB1}, 2, -1, Imm::kNone, kLockable | kOnly32},
  };
}

TEST(OracleSecond, ThirtyTwoBitFormsMatchTheSecondOracle) {
  std::string why;
  if (!SecondOracleAvailable(&why)) GTEST_SKIP() << "no second oracle: " << why;
  const std::vector<Form> forms = SecondForms();
  std::vector<OracleCase> cases = GenerateAll(forms.data(), forms.size(), Scaled(200), 0x2ED0001);
  for (OracleCase& oc : cases) {
    // BSR defines only ZF.
    if (oc.opcode == 0x1BD) oc.undefined_flags = host_cpu::kStatusFlags & ~host_cpu::kFlagZF;
  }
  const SuiteOutcome r = RunSuiteOnSecondOracle("second oracle", cases);
  EXPECT_EQ(r.on_second, cases.size());
  // Most cases must really be compared, not explained away.
  EXPECT_GT(r.matched, cases.size() * 9 / 10);
  std::string first;
  for (std::size_t i = 0; i < r.mismatches.size() && i < 10; ++i) first += r.mismatches[i] + "\n";
  EXPECT_TRUE(r.mismatches.empty()) << r.mismatches.size() << " of " << r.ran << " cases differ:\n"
                                    << first;
}

// The adapter itself: a run that ends in the pad, a fault with its address,
// and a software interrupt through a gate user code may not use, each as the
// host runner reports them.
TEST(OracleSecond, ReportsInTheHostRunnersTerms) {
  std::string why;
  if (!SecondOracleAvailable(&why)) GTEST_SKIP() << "no second oracle: " << why;
  using host_cpu::Outcome;
  Case inc;
  inc.mode = Mode::k32;
  inc.length = 1;
  inc.code[0] = 0x40;  // inc eax
  inc.in.gpr[0] = 0xFFFFFFFF;
  Result r = RunOnSecondOracle(inc);
  EXPECT_EQ(r.outcome, Outcome::kDone);
  EXPECT_EQ(r.out.gpr[0], 0u);
  EXPECT_EQ(r.out.rip, host_cpu::kTestAddr + 1);
  EXPECT_TRUE(r.out.rflags & host_cpu::kFlagZF);

  Case load = inc;
  load.length = 2;
  load.code[0] = 0x8B;  // mov eax, [ebx] across the data region's end
  load.code[1] = 0x03;
  load.in.gpr[3] = host_cpu::kDataBase + host_cpu::kDataSize - 2;
  r = RunOnSecondOracle(load);
  EXPECT_EQ(r.outcome, Outcome::kFault);
  EXPECT_EQ(r.vector, 14);
  EXPECT_EQ(r.fault_address, host_cpu::kDataBase + host_cpu::kDataSize);
  EXPECT_EQ(r.out.rip, host_cpu::kTestAddr);

  Case gate = inc;
  gate.length = 2;
  gate.code[0] = 0xCD;  // int 0x21
  gate.code[1] = 0x21;
  r = RunOnSecondOracle(gate);
  EXPECT_EQ(r.outcome, Outcome::kFault);
  EXPECT_EQ(r.vector, 13);
  EXPECT_EQ(r.error_code, 0x21u * 8 + 2);
  EXPECT_EQ(r.out.rip, host_cpu::kTestAddr);

  // The bytes of one case never run in the next (the library caches code).
  Case dec = inc;
  dec.code[0] = 0x48;  // dec eax
  r = RunOnSecondOracle(dec);
  EXPECT_EQ(r.out.gpr[0], 0xFFFFFFFEu);
}

}  // namespace
}  // namespace oracle
