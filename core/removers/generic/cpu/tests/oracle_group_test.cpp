// Two-byte and group integer instructions against the host processor: the
// group 3/4/5 arithmetic (TEST, NOT, NEG, MUL, IMUL, DIV, IDIV, INC, DEC,
// near indirect CALL/JMP), IMUL Gv,Ev, CMOVcc, SETcc, the bit tests, the
// double shifts, BSWAP, MOVZX/MOVSX, XADD, CMPXCHG, CMPXCHG8B and the flag
// instructions. These drive the multiply, divide, bit-test and double-shift
// cores that the one-byte rows do not reach.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

std::vector<Form> GroupForms() {
  static std::vector<std::string> names;
  names.reserve(80);
  std::vector<Form> f;
  auto name = [&](std::string s) {
    names.push_back(std::move(s));
    return names.back().c_str();
  };
  static const char* const kGroup3[8] = {"TEST", "TEST'", "NOT", "NEG", "MUL", "IMUL", "DIV", "IDIV"};
  for (int d = 0; d < 8; ++d) {
    const Imm ib = d < 2 ? Imm::kB : Imm::kNone, iz = d < 2 ? Imm::kZ : Imm::kNone;
    const std::uint32_t div = d >= 6 ? std::uint32_t{kDivide} : 0u;
    f.push_back({name(std::string(kGroup3[d]) + " Eb"), {0xF6}, 1, std::int8_t(d), ib, kByteOp | kLockable | div});
    f.push_back({name(std::string(kGroup3[d]) + " Ev"), {0xF7}, 1, std::int8_t(d), iz, kLockable | div});
  }
  static const char* const kCc[16] = {"O", "NO", "B", "NB", "Z", "NZ", "BE", "A",
                                      "S", "NS", "P", "NP", "L", "GE", "LE", "G"};
  for (int cc = 0; cc < 16; ++cc) {
    f.push_back({name(std::string("CMOV") + kCc[cc]), {0x0F, std::uint8_t(0x40 + cc)}, 2, -1, Imm::kNone, 0});
    f.push_back({name(std::string("SET") + kCc[cc]), {0x0F, std::uint8_t(0x90 + cc)}, 2, -1, Imm::kNone, kByteOp});
  }
  for (int d = 0; d < 8; ++d)
    f.push_back({name("0F BA /" + std::to_string(d)), {0x0F, 0xBA}, 2, std::int8_t(d), Imm::kB, kLockable | kCount});
  const Form rest[] = {
      {"INC Eb", {0xFE}, 1, 0, Imm::kNone, kByteOp | kLockable},
      {"DEC Eb", {0xFE}, 1, 1, Imm::kNone, kByteOp | kLockable},
      {"FE /2-7", {0xFE}, 1, -1, Imm::kNone, kByteOp},
      {"INC Ev", {0xFF}, 1, 0, Imm::kNone, kLockable},
      {"DEC Ev", {0xFF}, 1, 1, Imm::kNone, kLockable},
      // CALL to a non-canonical target: some processors push the return
      // address first (see the host difference table).
      {"CALL Ev", {0xFF}, 1, 2, Imm::kNone, kStack},
      {"JMP Ev", {0xFF}, 1, 4, Imm::kNone, 0},
      {"IMUL Gv,Ev", {0x0F, 0xAF}, 2, -1, Imm::kNone, 0},
      {"BT Ev,Gv", {0x0F, 0xA3}, 2, -1, Imm::kNone, 0},
      {"BTS Ev,Gv", {0x0F, 0xAB}, 2, -1, Imm::kNone, kLockable},
      {"BTR Ev,Gv", {0x0F, 0xB3}, 2, -1, Imm::kNone, kLockable},
      {"BTC Ev,Gv", {0x0F, 0xBB}, 2, -1, Imm::kNone, kLockable},
      {"SHLD Ib", {0x0F, 0xA4}, 2, -1, Imm::kB, kCount},
      {"SHLD CL", {0x0F, 0xA5}, 2, -1, Imm::kNone, kCountCl},
      {"SHRD Ib", {0x0F, 0xAC}, 2, -1, Imm::kB, kCount},
      {"SHRD CL", {0x0F, 0xAD}, 2, -1, Imm::kNone, kCountCl},
      // BSWAP of a 16-bit register is undefined: no 66.
      {"BSWAP", {0x0F, 0xC8}, 2, -2, Imm::kNone, kRegInOpcode | kNoOpsize},
      {"MOVZX Gv,Eb", {0x0F, 0xB6}, 2, -1, Imm::kNone, 0},
      {"MOVZX Gv,Ew", {0x0F, 0xB7}, 2, -1, Imm::kNone, 0},
      {"MOVSX Gv,Eb", {0x0F, 0xBE}, 2, -1, Imm::kNone, 0},
      {"MOVSX Gv,Ew", {0x0F, 0xBF}, 2, -1, Imm::kNone, 0},
      {"XADD Eb,Gb", {0x0F, 0xC0}, 2, -1, Imm::kNone, kByteOp | kLockable},
      {"XADD Ev,Gv", {0x0F, 0xC1}, 2, -1, Imm::kNone, kLockable},
      {"CMPXCHG Eb,Gb", {0x0F, 0xB0}, 2, -1, Imm::kNone, kByteOp | kLockable},
      {"CMPXCHG Ev,Gv", {0x0F, 0xB1}, 2, -1, Imm::kNone, kLockable},
      {"CMPXCHG8B", {0x0F, 0xC7}, 2, 1, Imm::kNone, kMemOnly | kLockable},
      {"CMC", {0xF5}, 1, -2, Imm::kNone, 0},
      {"CLC", {0xF8}, 1, -2, Imm::kNone, 0},
      {"STC", {0xF9}, 1, -2, Imm::kNone, 0},
      {"CLD", {0xFC}, 1, -2, Imm::kNone, 0},
      {"STD", {0xFD}, 1, -2, Imm::kNone, 0},
  };
  f.insert(f.end(), std::begin(rest), std::end(rest));
  return f;
}

TEST(OracleGroup, EveryFormMatchesTheHostProcessor) {
  CheckForms("group", GroupForms(), Scaled(250), 0x6A0F0001);
}

}  // namespace
}  // namespace oracle
