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
  EXPECT_EQ(r.ran, cases.size());
  std::string first;
  for (std::size_t i = 0; i < r.mismatches.size() && i < 10; ++i) first += r.mismatches[i] + "\n";
  EXPECT_TRUE(r.mismatches.empty()) << r.mismatches.size() << " of " << r.ran
                                    << " cases differ:\n" << first;
}

}  // namespace
}  // namespace oracle
