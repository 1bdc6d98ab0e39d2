// Near control transfers and software interrupts against the host
// processor: Jcc in both lengths, LOOP/LOOPE/LOOPNE/JrCXZ, CALL, JMP, RET,
// RET Iw, INT3, INT n, INTO and INT1. The instruction sits in a page of
// int3 bytes, so wherever a branch goes the host reports where it landed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

std::vector<Form> BranchForms() {
  static std::vector<std::string> names;
  names.reserve(40);
  std::vector<Form> f;
  static const char* const kCc[16] = {"O", "NO", "B", "NB", "Z", "NZ", "BE", "A",
                                      "S", "NS", "P", "NP", "L", "GE", "LE", "G"};
  for (int cc = 0; cc < 16; ++cc) {
    names.push_back(std::string("J") + kCc[cc] + " rel8");
    f.push_back({names.back().c_str(), {std::uint8_t(0x70 + cc)}, 1, -2, Imm::kRel8, 0});
    names.push_back(std::string("J") + kCc[cc] + " rel32");
    f.push_back({names.back().c_str(), {0x0F, std::uint8_t(0x80 + cc)}, 2, -2, Imm::kRelZ, 0});
  }
  const Form rest[] = {
      {"LOOPNE", {0xE0}, 1, -2, Imm::kRel8, kLoop},
      {"LOOPE", {0xE1}, 1, -2, Imm::kRel8, kLoop},
      {"LOOP", {0xE2}, 1, -2, Imm::kRel8, kLoop},
      {"JrCXZ", {0xE3}, 1, -2, Imm::kRel8, kLoop},
      {"CALL rel", {0xE8}, 1, -2, Imm::kRelZ, kStack},
      {"JMP rel", {0xE9}, 1, -2, Imm::kRelZ, 0},
      {"JMP rel8", {0xEB}, 1, -2, Imm::kRel8, 0},
      {"RET", {0xC3}, 1, -2, Imm::kNone, kStack | kReturn},
      {"RET Iw", {0xC2}, 1, -2, Imm::kW, kStack | kReturn},
      {"INT3", {0xCC}, 1, -2, Imm::kNone, 0},
      {"INT n", {0xCD}, 1, -2, Imm::kB, kNoInt80},
      {"INTO", {0xCE}, 1, -2, Imm::kNone, 0},
      {"INT1", {0xF1}, 1, -2, Imm::kNone, 0},
  };
  f.insert(f.end(), std::begin(rest), std::end(rest));
  return f;
}

// Found by this oracle and not yet fixed (none open at present).
const std::vector<Divergence> kOracleBranchKnown = {};

TEST(OracleBranch, EveryFormMatchesTheHostProcessor) {
  CheckForms("branch", BranchForms(), Scaled(500), 0xB7A0001, kOracleBranchKnown);
}

}  // namespace
}  // namespace oracle
