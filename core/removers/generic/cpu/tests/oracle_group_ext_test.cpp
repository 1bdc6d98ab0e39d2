// The two-byte and group integer instructions against the host processor,
// in 64-bit and 32-bit mode: groups 3, 4, 5 and 8, CMOVcc, SETcc, the bit
// tests with a register offset (memory operands moved by the offset), SHLD
// and SHRD, IMUL Gv,Ev, CMPXCHG, XADD, MOVZX/MOVSX, BSWAP and the flag
// instructions. Undefined flags are masked by the shared table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

// The table comes from two loops that vary a digit or condition code, plus a fixed list. Each
// entry gives name, opcode bytes, opcode length, ModRM digit, immediate kind and traits, the
// fields BuildOne reads to encode a case.
std::vector<Form> GroupExtForms() {
  static std::vector<std::string> names;
  // A call adds 56 names (8 * 3 + 16 * 2), which fit in this reservation. The vector therefore
  // does not reallocate and move the strings while the forms hold pointers to their characters.
  names.reserve(96);
  auto name = [](std::string s) {
    names.push_back(std::move(s));
    return names.back().c_str();
  };
  std::vector<Form> f;
  for (int d = 0; d < 8; ++d) {
    // Only /0 and /1 of F6 and F7 (TEST) carry an immediate; the other digits end after the ModRM
    // operand.
    const Imm ib = d < 2 ? Imm::kB : Imm::kNone, iz = d < 2 ? Imm::kZ : Imm::kNone;
    // For /6 and /7 (DIV, IDIV) kDivide makes BuildOne mostly put 0 or a single byte in rDX, so
    // that more F7 quotients fit instead of faulting.
    const std::uint32_t div = d >= 6 ? std::uint32_t{kDivide} : 0u;
    f.push_back({name("F6 /" + std::to_string(d)), {0xF6}, 1, std::int8_t(d), ib, kByteOp | kLockable | div});
    f.push_back({name("F7 /" + std::to_string(d)), {0xF7}, 1, std::int8_t(d), iz, kLockable | div});
    f.push_back({name("0F BA /" + std::to_string(d)), {0x0F, 0xBA}, 2, std::int8_t(d), Imm::kB, kLockable | kCount});
  }
  // The condition is the low four bits of the opcode: cc 5 gives 0F 45 and 0F 95.
  for (int cc = 0; cc < 16; ++cc) {
    f.push_back({name("CMOV cc" + std::to_string(cc)), {0x0F, std::uint8_t(0x40 + cc)}, 2, -1, Imm::kNone, 0});
    f.push_back({name("SET cc" + std::to_string(cc)), {0x0F, std::uint8_t(0x90 + cc)}, 2, -1, Imm::kNone, kByteOp});
  }
  // A digit of -1 draws the ModRM reg field at random, and -2 means no ModRM byte. FF /6 pushes,
  // so it needs kStack to point rSP at mapped data.
  const Form rest[] = {
      {"FE /0", {0xFE}, 1, 0, Imm::kNone, kByteOp | kLockable},
      {"FE /1", {0xFE}, 1, 1, Imm::kNone, kByteOp | kLockable},
      {"FE /2-7", {0xFE}, 1, -1, Imm::kNone, kByteOp},
      {"FF /0", {0xFF}, 1, 0, Imm::kNone, kLockable},
      {"FF /1", {0xFF}, 1, 1, Imm::kNone, kLockable},
      {"FF /4", {0xFF}, 1, 4, Imm::kNone, 0},
      {"FF /6", {0xFF}, 1, 6, Imm::kNone, kStack},
      {"IMUL Gv,Ev", {0x0F, 0xAF}, 2, -1, Imm::kNone, 0},
      {"BT Ev,Gv", {0x0F, 0xA3}, 2, -1, Imm::kNone, 0},
      {"BTS Ev,Gv", {0x0F, 0xAB}, 2, -1, Imm::kNone, kLockable},
      {"BTR Ev,Gv", {0x0F, 0xB3}, 2, -1, Imm::kNone, kLockable},
      {"BTC Ev,Gv", {0x0F, 0xBB}, 2, -1, Imm::kNone, kLockable},
      {"SHLD Ib", {0x0F, 0xA4}, 2, -1, Imm::kB, kCount},
      {"SHLD CL", {0x0F, 0xA5}, 2, -1, Imm::kNone, kCountCl},
      {"SHRD Ib", {0x0F, 0xAC}, 2, -1, Imm::kB, kCount},
      {"SHRD CL", {0x0F, 0xAD}, 2, -1, Imm::kNone, kCountCl},
      {"BSWAP", {0x0F, 0xC8}, 2, -2, Imm::kNone, kRegInOpcode | kNoOpsize},
      {"MOVZX Gv,Eb", {0x0F, 0xB6}, 2, -1, Imm::kNone, 0},
      {"MOVZX Gv,Ew", {0x0F, 0xB7}, 2, -1, Imm::kNone, 0},
      {"MOVSX Gv,Eb", {0x0F, 0xBE}, 2, -1, Imm::kNone, 0},
      {"MOVSX Gv,Ew", {0x0F, 0xBF}, 2, -1, Imm::kNone, 0},
      {"XADD Eb,Gb", {0x0F, 0xC0}, 2, -1, Imm::kNone, kByteOp | kLockable},
      {"XADD Ev,Gv", {0x0F, 0xC1}, 2, -1, Imm::kNone, kLockable},
      {"CMPXCHG Eb,Gb", {0x0F, 0xB0}, 2, -1, Imm::kNone, kByteOp | kLockable},
      {"CMPXCHG Ev,Gv", {0x0F, 0xB1}, 2, -1, Imm::kNone, kLockable},
      {"CMC", {0xF5}, 1, -2, Imm::kNone, 0},
      {"CLC", {0xF8}, 1, -2, Imm::kNone, 0},
      {"STC", {0xF9}, 1, -2, Imm::kNone, 0},
      {"CLD", {0xFC}, 1, -2, Imm::kNone, 0},
      {"STD", {0xFD}, 1, -2, Imm::kNone, 0},
  };
  f.insert(f.end(), std::begin(rest), std::end(rest));
  return f;
}

TEST(OracleGroupExt, EveryFormMatchesTheHostProcessor) {
  // Scaled gives 200 cases per form, or 25 under AddressSanitizer.
  CheckForms("group ext", GroupExtForms(), Scaled(200), 0x6E0F0002);
}

}  // namespace
}  // namespace oracle
