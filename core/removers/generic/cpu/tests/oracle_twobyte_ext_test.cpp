// Two-byte integer forms beyond the group suite, against the host
// processor: BSF and BSR (zero and non-zero sources), CMPXCHG8B and
// CMPXCHG16B (alignment fault, both outcomes) and the undefined encodings of
// groups 8 and 9.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

std::vector<Form> TwoByteForms() {
  return {
      {"BSF", {0x0F, 0xBC}, 2, -1, Imm::kNone, kNoOpsize},
      {"BSR", {0x0F, 0xBD}, 2, -1, Imm::kNone, kNoOpsize},
      {"CMPXCHG8B/16B", {0x0F, 0xC7}, 2, 1, Imm::kNone, kMemOnly | kLockable},
      {"0F C7 /0", {0x0F, 0xC7}, 2, 0, Imm::kNone, 0},
      {"0F C7 /1 register", {0x0F, 0xC7}, 2, 1, Imm::kNone, kRegOnly},
      {"0F C7 /2", {0x0F, 0xC7}, 2, 2, Imm::kNone, kMemOnly},
      {"0F BA /0", {0x0F, 0xBA}, 2, 0, Imm::kB, 0},
      {"0F BA /3", {0x0F, 0xBA}, 2, 3, Imm::kB, 0},
      {"FF /7", {0xFF}, 1, 7, Imm::kNone, 0},
  };
}

TEST(OracleTwoByteExt, EveryFormMatchesTheHostProcessor) {
  const std::vector<Form> forms = TwoByteForms();
  std::vector<OracleCase> cases = GenerateAll(forms.data(), forms.size(), Scaled(400), 0xB5F0001);
  for (OracleCase& oc : cases) {
    // BSF and BSR define only ZF.
    if (oc.opcode == 0x1BC || oc.opcode == 0x1BD)
      oc.undefined_flags = host_cpu::kStatusFlags & ~host_cpu::kFlagZF;
  }
  const SuiteOutcome r = RunSuite("two-byte ext", cases);
  EXPECT_EQ(r.ran + r.skipped, cases.size());
  std::string first;
  for (std::size_t i = 0; i < r.mismatches.size() && i < 10; ++i) first += r.mismatches[i] + "\n";
  EXPECT_TRUE(r.mismatches.empty()) << r.mismatches.size() << " of " << r.ran
                                    << " cases differ:\n" << first;
}

// System forms at CPL 3 that the privileged suite does not list, with fixed
// encodings (a random ModRM there would reach instructions user code may run,
// such as RDTSCP or CLZERO): each must fault like the host.
// SYSEXIT in 64-bit code and LOCK MOV CR0 differ between vendors (the host
// difference table says how).
TEST(OracleTwoByteExt, SystemFormsAtCpl3FaultLikeTheHostProcessor) {
  struct Form1 {
    const char* name;
    Mode mode;
    std::vector<std::uint8_t> code;
  };
  const Form1 forms[] = {
      {"SWAPGS", Mode::k64, {0x0F, 0x01, 0xF8}},
      {"SYSRET", Mode::k64, {0x0F, 0x07}},
      {"SYSRETQ", Mode::k64, {0x48, 0x0F, 0x07}},
      {"SYSEXIT", Mode::k32, {0x0F, 0x35}},
      {"SYSEXIT", Mode::k64, {0x0F, 0x35}},
      {"LOCK MOV EAX,CR0", Mode::k32, {0xF0, 0x0F, 0x20, 0xC0}},
      {"LOCK MOV RAX,CR0", Mode::k64, {0xF0, 0x0F, 0x20, 0xC0}},
      {"MOV RAX,CR8", Mode::k64, {0x44, 0x0F, 0x20, 0xC0}},
      {"MOV CR8,RAX", Mode::k64, {0x44, 0x0F, 0x22, 0xC0}},
      {"MOV EAX,CR1", Mode::k32, {0x0F, 0x20, 0xC8}},
      {"MOV EAX,DR4", Mode::k32, {0x0F, 0x21, 0xE0}},
      {"CLI", Mode::k64, {0xFA}},
      {"IN EAX,DX (66)", Mode::k32, {0x66, 0xED}},
      {"OUTSD", Mode::k64, {0x6F}},
      {"REP INSB", Mode::k32, {0xF3, 0x6C}},
      {"0F 01 /5 memory", Mode::k64, {0x0F, 0x01, 0x28}},
      {"LAR from LDT without one", Mode::k64, {0x0F, 0x02, 0xC0}},
  };
  std::vector<OracleCase> cases;
  for (const Form1& f : forms) {
    for (int i = 0; i < 4; ++i) {
      OracleCase oc;
      oc.form = f.name;
      oc.c.mode = f.mode;
      for (std::uint8_t b : f.code) oc.c.code[oc.c.length++] = b;
      for (int r = 0; r < 16; ++r) oc.c.in.gpr[r] = 0x1111111111111111ull * std::uint64_t(r + i);
      oc.c.in.gpr[0] = 0x5C + i;  // an LDT selector for LAR
      oc.c.in.gpr[4] = host_cpu::kWindowBase + 0x80;
      oc.c.in.gpr[5] = host_cpu::kWindowBase;
      oc.c.in.gpr[1] = 1;
      oc.c.in.gpr[6] = oc.c.in.gpr[7] = host_cpu::kWindowBase + 0x10;
      oc.c.in.rflags = i & 1 ? host_cpu::kFlagCF : 0;
      cases.push_back(oc);
    }
  }
  const SuiteOutcome r = RunSuite("system forms", cases);
  std::string first;
  for (std::size_t i = 0; i < r.mismatches.size() && i < 10; ++i) first += r.mismatches[i] + "\n";
  EXPECT_TRUE(r.mismatches.empty()) << r.mismatches.size() << " of " << r.ran
                                    << " cases differ:\n" << first;
}

}  // namespace
}  // namespace oracle
