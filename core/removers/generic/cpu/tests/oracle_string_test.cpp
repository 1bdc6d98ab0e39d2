// String instructions with and without repeat prefixes against the host
// processor: MOVS, CMPS, STOS, LODS and SCAS in every width, forwards and
// backwards (DF), with the count, source and destination registers at every
// address size, and segment overrides on the source.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

std::vector<Form> StringForms() {
  static std::vector<std::string> names;
  names.reserve(64);
  std::vector<Form> f;
  struct Op {
    const char* name;
    std::uint8_t op;
    bool compares;  // CMPS and SCAS take REPE and REPNE; the others only REP
  };
  const Op ops[] = {{"MOVS", 0xA4, false}, {"CMPS", 0xA6, true}, {"STOS", 0xAA, false},
                    {"LODS", 0xAC, false}, {"SCAS", 0xAE, true}};
  for (const Op& o : ops) {
    for (int wide = 0; wide < 2; ++wide) {
      const std::uint8_t op = static_cast<std::uint8_t>(o.op + wide);
      const std::uint32_t size = wide ? 0u : std::uint32_t{kByteOp};
      const std::string base = std::string(o.name) + (wide ? " v" : " b");
      names.push_back(base);
      f.push_back({names.back().c_str(), {op}, 1, -2, Imm::kNone, kString | size});
      names.push_back((o.compares ? "REPE " : "REP ") + base);
      f.push_back({names.back().c_str(), {op}, 1, -2, Imm::kNone, kString | kRep | size});
      if (o.compares) {
        names.push_back("REPNE " + base);
        f.push_back({names.back().c_str(), {op}, 1, -2, Imm::kNone, kString | kRepne | size});
      }
    }
  }
  return f;
}

bool IsCmps(const OracleCase& oc) { return oc.opcode == 0xA6 || oc.opcode == 0xA7; }

// The segment prefix in effect (the last one), or 0.
std::uint8_t SegmentPrefix(const OracleCase& oc) {
  std::uint8_t seg = 0;
  for (unsigned i = 0; i < oc.c.length; ++i) {
    const std::uint8_t b = oc.c.code[i];
    if (b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 || b == 0x65) seg = b;
    else if (b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 || b == 0xF3) continue;
    else if (oc.c.mode == Mode::k64 && (b & 0xF0) == 0x40) continue;
    else break;
  }
  return seg;
}

// Found by this oracle; reported, not yet fixed.
const std::vector<Divergence> kOracleStringKnown = {
    // A repeated string instruction with 32-bit addressing in 64-bit mode
    // writes ECX, ESI and EDI (those it uses), and so clears bits 32-63,
    // even when it moves no element: with ECX = 0, and before the #AC of
    // a first element. E.g. 67 F3 A5 (REP MOVSD), RCX 0, RSI
    // 0xE3E72B7B20000FE2, RDI 0x9CD58D2120000FF3: the host leaves RSI
    // 0x20000FE2 and RDI 0x20000FF3; F2 67 A6 (REPNE CMPSB), RCX
    // 0x100000000: the host leaves RCX 0. The emulator leaves all three whole.
    {"REP string instruction with 32-bit addressing that moves no element",
     [](const OracleCase& oc) {
       if (oc.c.mode != Mode::k64 || oc.address_size != 4) return false;
       const std::string form = oc.form;
       if (form.rfind("REP", 0) != 0) return false;
       const std::uint64_t* r = oc.c.in.gpr;
       const bool upper = ((r[1] | r[6] | r[7]) >> 32) != 0;
       return upper && ((r[1] & 0xFFFFFFFF) == 0 || (oc.c.in.rflags & host_cpu::kFlagAC));
     }},
    // CMPS in 32-bit code whose two operands both fault: the host reads
    // ES:[eDI] first and reports its fault, the emulator reads the source
    // first. E.g. 67 A6 (CMPSB), SI 0x1005, DI 0x1008, both unmapped: host
    // #PF at 0x1008, emulator #PF at 0x1005; 64 A7 (CMPSD through FS, a
    // null selector here) with AC and EDI 0x20001016 misaligned: host #AC,
    // emulator FS's #GP. The cases: 16-bit addressing (never mapped) or the
    // source through FS or GS.
    {"CMPS whose two operands both fault",
     [](const OracleCase& oc) {
       if (!IsCmps(oc) || oc.c.mode != Mode::k32) return false;
       const std::uint8_t seg = SegmentPrefix(oc);
       return oc.address_size == 2 || seg == 0x64 || seg == 0x65;
     }},
};

TEST(OracleString, EveryFormMatchesTheHostProcessor) {
  CheckForms("string", StringForms(), Scaled(500), 0x57A10001, kOracleStringKnown);
}

TEST(OracleString, DISABLED_KnownDivergences) {
  // The reported cases themselves, then generated ones of the same kinds.
  OracleCase movs;
  movs.form = "REP MOVSD, ECX 0, 32-bit addressing";
  const std::uint8_t mcode[] = {0x67, 0xF3, 0xA5};
  std::copy(std::begin(mcode), std::end(mcode), movs.c.code);
  movs.c.length = 3;
  movs.c.in.gpr[6] = 0xE3E72B7B20000FE2ull;
  movs.c.in.gpr[7] = 0x9CD58D2120000FF3ull;
  EXPECT_EQ(CompareOne(movs), "");

  OracleCase cmps;
  cmps.form = "CMPSB, 16-bit addressing";
  cmps.c.mode = Mode::k32;
  cmps.c.code[0] = 0x67;
  cmps.c.code[1] = 0xA6;
  cmps.c.length = 2;
  cmps.c.in.gpr[6] = 0x20001005;
  cmps.c.in.gpr[7] = 0x20001008;
  if (host_cpu::Supports32BitMode()) {
    EXPECT_EQ(CompareOne(cmps), "");
  }
  CheckForms("string known", StringForms(), Scaled(1500), 0x57A10001, kOracleStringKnown, true);
}

}  // namespace
}  // namespace oracle
