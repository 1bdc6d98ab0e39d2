// Privileged and port instructions at CPL 3 (IOPL 0) against the host
// processor: each must fault with the host's exception, registers and memory
// untouched. Port instructions reach the machine's port callback, which
// refuses every port as the host's kernel does for a process without port
// permissions.
#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

const std::vector<Form>& PrivilegedForms() {
  static const std::vector<Form> forms = {
      {"HLT", {0xF4}, 1, -2, Imm::kNone, 0},
      {"CLI", {0xFA}, 1, -2, Imm::kNone, 0},
      {"STI", {0xFB}, 1, -2, Imm::kNone, 0},
      {"IN AL,Ib", {0xE4}, 1, -2, Imm::kB, 0},
      {"IN eAX,Ib", {0xE5}, 1, -2, Imm::kB, 0},
      {"OUT Ib,AL", {0xE6}, 1, -2, Imm::kB, 0},
      {"OUT Ib,eAX", {0xE7}, 1, -2, Imm::kB, 0},
      {"IN AL,DX", {0xEC}, 1, -2, Imm::kNone, 0},
      {"IN eAX,DX", {0xED}, 1, -2, Imm::kNone, 0},
      {"OUT DX,AL", {0xEE}, 1, -2, Imm::kNone, 0},
      {"OUT DX,eAX", {0xEF}, 1, -2, Imm::kNone, 0},
      {"INSB", {0x6C}, 1, -2, Imm::kNone, kString},
      {"INS v", {0x6D}, 1, -2, Imm::kNone, kString},
      {"REP OUTSB", {0x6E}, 1, -2, Imm::kNone, kString | kRep},
      {"REP OUTS v", {0x6F}, 1, -2, Imm::kNone, kString | kRep},
      {"CLTS", {0x0F, 0x06}, 2, -2, Imm::kNone, 0},
      {"INVD", {0x0F, 0x08}, 2, -2, Imm::kNone, 0},
      {"WBINVD", {0x0F, 0x09}, 2, -2, Imm::kNone, 0},
      // LOCK MOV CR0 is MOV CR8 on AMD processors (see the host difference
      // table).
      {"MOV Rd,Cd", {0x0F, 0x20}, 2, -1, Imm::kNone, kRegOnly},
      {"MOV Rd,Dd", {0x0F, 0x21}, 2, -1, Imm::kNone, kRegOnly},
      {"MOV Cd,Rd", {0x0F, 0x22}, 2, -1, Imm::kNone, kRegOnly},
      {"MOV Dd,Rd", {0x0F, 0x23}, 2, -1, Imm::kNone, kRegOnly},
      {"WRMSR", {0x0F, 0x30}, 2, -2, Imm::kNone, 0},
      {"RDMSR", {0x0F, 0x32}, 2, -2, Imm::kNone, 0},
      {"LLDT", {0x0F, 0x00}, 2, 2, Imm::kNone, 0},
      {"LTR", {0x0F, 0x00}, 2, 3, Imm::kNone, 0},
      {"LGDT", {0x0F, 0x01}, 2, 2, Imm::kNone, kMemOnly},
      {"LIDT", {0x0F, 0x01}, 2, 3, Imm::kNone, kMemOnly},
      {"LMSW", {0x0F, 0x01}, 2, 6, Imm::kNone, 0},
      {"INVLPG", {0x0F, 0x01}, 2, 7, Imm::kNone, kMemOnly},
  };
  return forms;
}

// The host side alone: at CPL 3 every one of these faults, and with #GP or
// (for a bad operand or LOCK) #UD, #PF or #AC; none completes.
TEST(OraclePrivileged, HostFaultsOnEveryForm) {
  const std::vector<Form>& forms = PrivilegedForms();
  std::vector<OracleCase> cases;
  std::size_t without = 0;
  for (OracleCase& oc : GenerateAll(forms.data(), forms.size(), Scaled(20), 7)) {
    if (oc.c.mode == Mode::k32 && !host_cpu::Supports32BitMode()) ++without;
    else cases.push_back(std::move(oc));
  }
  if (without) {
    std::string why;
    host_cpu::Supports32BitMode(&why);
    std::printf("privileged host check: %zu 32-bit cases not run: %s\n", without, why.c_str());
  }
  std::vector<Case> plain;
  for (const OracleCase& oc : cases) plain.push_back(oc.c);
  std::vector<Result> r;
  std::string err;
  ASSERT_TRUE(host_cpu::RunCases(plain, r, &err)) << err;
  for (std::size_t i = 0; i < r.size(); ++i) {
    ASSERT_EQ(r[i].outcome, host_cpu::Outcome::kFault) << cases[i].form << ": " << host_cpu::Describe(plain[i]);
    const std::uint8_t v = r[i].vector;
    EXPECT_TRUE(v == 13 || v == 6 || v == 14 || v == 17 || v == 1)
        << cases[i].form << ": " << host_cpu::Describe(r[i], plain[i].mode);
    EXPECT_EQ(r[i].out.rip, plain[i].address + (v == 1 ? plain[i].length : 0));
  }
}

bool IsRepOuts(const OracleCase& oc) { return oc.opcode == 0x6E || oc.opcode == 0x6F; }

// Found by this oracle; reported, not yet fixed.
const std::vector<Divergence> kOraclePrivilegedKnown = {
    // REP OUTS at CPL 3 without port permission: the host raises #GP for
    // the port before anything else, even with rCX = 0 (F3 6E, ECX 0: host
    // #GP, emulator completes) and before it reads the source (67 F3 66 6E,
    // ESI 0x20001004 so SI 0x1004 unmapped: host #GP, emulator #PF at
    // 0x1004; with AC set and a misaligned source, host #GP, emulator #AC).
    // The emulator skips a count of 0 and reads the element before it asks
    // for the port. Every case where the emulator's answer is not that #GP.
    {"REP OUTS with a count of 0 or a source that faults",
     [](const OracleCase& oc) {
       if (!IsRepOuts(oc)) return false;
       const Result r = RunOnEmulator(oc.c);
       return !(r.outcome == host_cpu::Outcome::kFault && r.vector == 13);
     }},
};

TEST(OraclePrivileged, EveryFormFaultsLikeTheHostProcessor) {
  CheckForms("privileged", PrivilegedForms(), Scaled(100), 0x9A1F0001, kOraclePrivilegedKnown);
}

TEST(OraclePrivileged, DISABLED_KnownDivergences) {
  // The reported cases themselves, then generated ones of the same kinds.
  OracleCase zero;
  zero.form = "REP OUTSB, ECX 0";
  zero.c.mode = Mode::k32;
  zero.c.code[0] = 0xF3;
  zero.c.code[1] = 0x6E;
  zero.c.length = 2;
  zero.c.in.gpr[6] = host_cpu::kWindowBase + 0x80;
  OracleCase unmapped;
  unmapped.form = "REP OUTSW, 16-bit addressing";
  unmapped.c.mode = Mode::k32;
  const std::uint8_t code[] = {0x67, 0xF3, 0x66, 0x6E};
  std::copy(std::begin(code), std::end(code), unmapped.c.code);
  unmapped.c.length = 4;
  unmapped.c.in.gpr[1] = 1;
  unmapped.c.in.gpr[6] = 0x20001004;
  if (host_cpu::Supports32BitMode()) {
    EXPECT_EQ(CompareOne(zero), "");
    EXPECT_EQ(CompareOne(unmapped), "");
  }
  CheckForms("privileged known", PrivilegedForms(), Scaled(300), 0x9A1F0001, kOraclePrivilegedKnown, true);
}

}  // namespace
}  // namespace oracle
