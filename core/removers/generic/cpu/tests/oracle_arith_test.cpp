// One-byte arithmetic and logic instructions against the host processor:
// the eight ALU rows in all six forms, INC/DEC, group 1, TEST, IMUL with an
// immediate, group 2 shifts and rotates, the decimal and ASCII adjustments,
// SALC, BOUND, ARPL and MOVSXD.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

std::vector<Form> ArithForms() {
  static const char* const kRow[8] = {"ADD", "OR", "ADC", "SBB", "AND", "SUB", "XOR", "CMP"};
  static const char* const kShape[6] = {"Eb,Gb", "Ev,Gv", "Gb,Eb", "Gv,Ev", "AL,Ib", "eAX,Iz"};
  static std::vector<std::string> names;  // keeps the generated names alive
  names.reserve(200);
  std::vector<Form> f;
  auto name = [&](std::string s) {
    names.push_back(std::move(s));
    return names.back().c_str();
  };
  for (int r = 0; r < 8; ++r) {
    const std::uint8_t b = static_cast<std::uint8_t>(r * 8);
    const std::uint32_t lock = r == 7 ? 0u : std::uint32_t{kLockable};
    f.push_back({name(std::string(kRow[r]) + " " + kShape[0]), {b}, 1, -1, Imm::kNone, kByteOp | lock});
    f.push_back({name(std::string(kRow[r]) + " " + kShape[1]), {std::uint8_t(b + 1)}, 1, -1, Imm::kNone, lock});
    f.push_back({name(std::string(kRow[r]) + " " + kShape[2]), {std::uint8_t(b + 2)}, 1, -1, Imm::kNone, kByteOp});
    f.push_back({name(std::string(kRow[r]) + " " + kShape[3]), {std::uint8_t(b + 3)}, 1, -1, Imm::kNone, 0});
    f.push_back({name(std::string(kRow[r]) + " " + kShape[4]), {std::uint8_t(b + 4)}, 1, -2, Imm::kB, kByteOp});
    f.push_back({name(std::string(kRow[r]) + " " + kShape[5]), {std::uint8_t(b + 5)}, 1, -2, Imm::kZ, 0});
  }
  for (int d = 0; d < 8; ++d) {
    const std::string g = " /" + std::to_string(d);
    f.push_back({name("80" + g), {0x80}, 1, std::int8_t(d), Imm::kB, kByteOp | kLockable});
    f.push_back({name("81" + g), {0x81}, 1, std::int8_t(d), Imm::kZ, kLockable});
    f.push_back({name("82" + g), {0x82}, 1, std::int8_t(d), Imm::kB, kByteOp | kLockable});
    f.push_back({name("83" + g), {0x83}, 1, std::int8_t(d), Imm::kB, kLockable});
    f.push_back({name("C0" + g), {0xC0}, 1, std::int8_t(d), Imm::kB, kByteOp | kCount});
    f.push_back({name("C1" + g), {0xC1}, 1, std::int8_t(d), Imm::kB, kCount});
    f.push_back({name("D0" + g), {0xD0}, 1, std::int8_t(d), Imm::kNone, kByteOp});
    f.push_back({name("D1" + g), {0xD1}, 1, std::int8_t(d), Imm::kNone, 0});
    f.push_back({name("D2" + g), {0xD2}, 1, std::int8_t(d), Imm::kNone, kByteOp | kCountCl});
    f.push_back({name("D3" + g), {0xD3}, 1, std::int8_t(d), Imm::kNone, kCountCl});
  }
  const Form rest[] = {
      {"INC r", {0x40}, 1, -2, Imm::kNone, kRegInOpcode | kOnly32},
      {"DEC r", {0x48}, 1, -2, Imm::kNone, kRegInOpcode | kOnly32},
      {"TEST Eb,Gb", {0x84}, 1, -1, Imm::kNone, kByteOp},
      {"TEST Ev,Gv", {0x85}, 1, -1, Imm::kNone, 0},
      {"TEST AL,Ib", {0xA8}, 1, -2, Imm::kB, kByteOp},
      {"TEST eAX,Iz", {0xA9}, 1, -2, Imm::kZ, 0},
      {"IMUL Gv,Ev,Iz", {0x69}, 1, -1, Imm::kZ, 0},
      {"IMUL Gv,Ev,Ib", {0x6B}, 1, -1, Imm::kB, 0},
      {"DAA", {0x27}, 1, -2, Imm::kNone, 0},
      {"DAS", {0x2F}, 1, -2, Imm::kNone, 0},
      {"AAA", {0x37}, 1, -2, Imm::kNone, 0},
      {"AAS", {0x3F}, 1, -2, Imm::kNone, 0},
      {"AAM", {0xD4}, 1, -2, Imm::kB, 0},
      {"AAD", {0xD5}, 1, -2, Imm::kB, 0},
      {"SALC", {0xD6}, 1, -2, Imm::kNone, 0},
      // 62 with a register operand, and any 62 in 64-bit mode, is an EVEX
      // prefix on processors with AVX-512 (see the host difference table).
      {"BOUND", {0x62}, 1, -1, Imm::kNone, 0},
      {"ARPL", {0x63}, 1, -1, Imm::kNone, kOnly32},
      {"MOVSXD", {0x63}, 1, -1, Imm::kNone, kOnly64},
  };
  f.insert(f.end(), std::begin(rest), std::end(rest));
  return f;
}

// Found by this oracle and not yet fixed (none open at present; see
// ReportedCasesMatchTheHostProcessor for the ones fixed since).
const std::vector<Divergence> kOracleArithKnown = {};

TEST(OracleArith, EveryFormMatchesTheHostProcessor) {
  CheckForms("arith", ArithForms(), Scaled(300), 0xA7170001, kOracleArithKnown);
}

// Cases this oracle once found the emulator getting wrong, each checked
// against the host and for the behaviour the host showed, so that a
// regression reads as the original finding.
TEST(OracleArith, ReportedCasesMatchTheHostProcessor) {
  // C1 C6 40 (ROL ESI, 0x40) in 64-bit mode: a 32-bit destination is
  // written, and so zero-extended, even when the masked count is 0.
  OracleCase rol;
  rol.form = "ROL ESI, 0x40";
  const std::uint8_t code[] = {0xC1, 0xC6, 0x40};
  std::copy(std::begin(code), std::end(code), rol.c.code);
  rol.c.length = 3;
  rol.c.in.gpr[6] = 0x7FFFFFFFFFFFFFFFull;
  rol.c.in.rflags = 0x8D5;
  EXPECT_EQ(CompareOne(rol), "");
  const Result rol_emu = RunOnEmulator(rol.c);
  EXPECT_EQ(rol_emu.outcome, host_cpu::Outcome::kDone);
  EXPECT_EQ(rol_emu.out.gpr[6], 0xFFFFFFFFull);
  EXPECT_EQ(rol_emu.out.rflags & host_cpu::kStatusFlags, 0x8D5u) << "a count of 0 keeps the flags";

  // 62 82 CC 00 00 00 (BOUND EAX, [EDX+0xCC]) with the upper bound on an
  // unmapped page and EAX below the lower bound: #BR, decided before the
  // upper bound is read.
  OracleCase bound;
  bound.form = "BOUND EAX, [EDX+0xCC]";
  const std::uint8_t bcode[] = {0x62, 0x82, 0xCC, 0x00, 0x00, 0x00};
  std::copy(std::begin(bcode), std::end(bcode), bound.c.code);
  bound.c.length = 6;
  bound.c.mode = Mode::k32;
  bound.c.in.gpr[0] = 0x80000000;  // below any lower bound but INT_MIN
  bound.c.in.gpr[2] = host_cpu::kDataBase + host_cpu::kDataSize - 4 - 0xCC;
  if (host_cpu::Supports32BitMode()) {
    EXPECT_EQ(CompareOne(bound), "");
  }
  const Result bound_emu = RunOnEmulator(bound.c);
  EXPECT_EQ(bound_emu.outcome, host_cpu::Outcome::kFault);
  EXPECT_EQ(bound_emu.vector, 5) << host_cpu::Describe(bound_emu, Mode::k32);
  EXPECT_EQ(bound_emu.out.rip, host_cpu::kTestAddr);

  // A 16-byte CMP whose disp16 (within the first 15 bytes) lies on the
  // unmapped page after the pad: the fetch's #PF comes before the length
  // limit's #GP.
  OracleCase longer;
  longer.form = "16-byte CMP with its disp16 on an unmapped page";
  const std::uint8_t lcode[] = {0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E,
                                0x3E, 0x3E, 0x66, 0x67, 0x39, 0x81, 0xE5, 0x07};
  std::copy(std::begin(lcode), std::end(lcode), longer.c.code);
  longer.c.length = 16;
  longer.c.address = host_cpu::kPadBase + host_cpu::kPadSize - 14;
  EXPECT_EQ(CompareOne(longer), "");
  const Result longer_emu = RunOnEmulator(longer.c);
  EXPECT_EQ(longer_emu.outcome, host_cpu::Outcome::kFault);
  EXPECT_EQ(longer_emu.vector, 14) << host_cpu::Describe(longer_emu, Mode::k64);
  EXPECT_EQ(longer_emu.fault_address, host_cpu::kPadBase + host_cpu::kPadSize);
  // With only the 16th byte unmapped the length limit decides.
  longer.c.address = host_cpu::kPadBase + host_cpu::kPadSize - 15;
  EXPECT_EQ(CompareOne(longer), "");
  EXPECT_EQ(RunOnEmulator(longer.c).vector, 13);
}

// The read of a read-modify-write is checked as a write: when it faults the
// page-fault error code carries the write bit (as does ENTER's probe of its
// new stack top), while a plain read of the same address does not. The host
// processor decides; the emulator's bit is checked on its own as well.
TEST(OracleArith, ReadModifyWriteReadFaultsAreWrites) {
  struct Row {
    const char* name;
    std::vector<std::uint8_t> code;  // operand at [RDI], 64-bit code
    bool write;
  };
  const std::vector<Row> rows = {
      {"ADD [rdi], esi", {0x01, 0x37}, true},
      {"LOCK ADD [rdi], esi", {0xF0, 0x01, 0x37}, true},
      {"INC dword [rdi]", {0xFF, 0x07}, true},
      {"NOT dword [rdi]", {0xF7, 0x17}, true},
      {"SHL dword [rdi], 1", {0xD1, 0x27}, true},
      {"XCHG [rdi], esi", {0x87, 0x37}, true},
      {"BTS [rdi], esi", {0x0F, 0xAB, 0x37}, true},
      {"CMPXCHG [rdi], esi", {0x0F, 0xB1, 0x37}, true},
      {"XADD [rdi], esi", {0x0F, 0xC1, 0x37}, true},
      {"SHLD [rdi], esi, 3", {0x0F, 0xA4, 0x37, 0x03}, true},
      {"CMPXCHG8B [rdi]", {0x0F, 0xC7, 0x0F}, true},
      {"CMP [rdi], esi", {0x39, 0x37}, false},
      {"BT [rdi], esi", {0x0F, 0xA3, 0x37}, false},
      {"MOV esi, [rdi]", {0x8B, 0x37}, false},
  };
  // Unmapped, and the last bytes of the data region (the operand crosses
  // into the unmapped page after it).
  const std::uint64_t targets[] = {0x40000000, host_cpu::kDataBase + host_cpu::kDataSize - 2};
  for (const Row& row : rows) {
    for (std::uint64_t target : targets) {
      SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(target));
      OracleCase oc;
      oc.form = row.name;
      std::copy(row.code.begin(), row.code.end(), oc.c.code);
      oc.c.length = static_cast<std::uint8_t>(row.code.size());
      oc.c.in.gpr[7] = target;
      oc.c.in.gpr[6] = 0;  // bit offset 0 for BTS and BT
      EXPECT_EQ(CompareOne(oc), "");
      const Result emu = RunOnEmulator(oc.c);
      ASSERT_EQ(emu.outcome, host_cpu::Outcome::kFault);
      ASSERT_EQ(emu.vector, 14) << host_cpu::Describe(emu, Mode::k64);
      EXPECT_EQ((emu.error_code & 2) != 0, row.write) << std::hex << emu.error_code;
    }
  }
  // ENTER 0x20, 0 with RSP just above the data region: the new stack top is
  // below it, on an unmapped page.
  OracleCase enter;
  enter.form = "ENTER 0x20, 0";
  const std::uint8_t ecode[] = {0xC8, 0x20, 0x00, 0x00};
  std::copy(std::begin(ecode), std::end(ecode), enter.c.code);
  enter.c.length = 4;
  enter.c.in.gpr[4] = host_cpu::kDataBase + 0x10;
  enter.c.in.gpr[5] = 0x1234;
  EXPECT_EQ(CompareOne(enter), "");
  const Result emu = RunOnEmulator(enter.c);
  ASSERT_EQ(emu.vector, 14) << host_cpu::Describe(emu, Mode::k64);
  EXPECT_EQ(emu.error_code & 2, 2u);
  EXPECT_EQ(emu.fault_address, host_cpu::kDataBase + 0x8 - 0x20);
  EXPECT_EQ(emu.out.gpr[4], host_cpu::kDataBase + 0x10) << "RSP stays";
}

// A read-modify-write through CS (a code segment: readable, not writable)
// in 32-bit code whose read also faults, e.g. 2E 00 37 (ADD [EDI], DH) with
// EDI unmapped: the host raises #GP for the segment before the access; the
// emulator reads first, as its rules order it, and raises the read's #PF.
// Reported, still open: both answers stop the instruction with nothing
// changed, but the vector differs. The generated suites keep CS off such
// writes (see the generator); this test runs only them.
TEST(OracleArith, DISABLED_WritesThroughCsFaultBeforeTheirRead) {
  constexpr std::uint32_t kCs = kCsOverride32 | kOnly32 | kMemOnly;
  const std::vector<Form> forms = {
      {"ADD Eb,Gb via CS", {0x00}, 1, -1, Imm::kNone, kByteOp | kCs},
      {"ADD Ev,Gv via CS", {0x01}, 1, -1, Imm::kNone, kCs},
      {"80 /0 via CS", {0x80}, 1, 0, Imm::kB, kByteOp | kCs},
      {"C1 /4 via CS", {0xC1}, 1, 4, Imm::kB, kCount | kCs},
      {"XCHG Ev,Gv via CS", {0x87}, 1, -1, Imm::kNone, kCs},
  };
  CheckForms("cs writes", forms, Scaled(400), 0xC5000001);
}

}  // namespace
}  // namespace oracle
