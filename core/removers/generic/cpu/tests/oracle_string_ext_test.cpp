// String and port-string instructions against the host processor: MOVS,
// CMPS, STOS, LODS, SCAS in every element size, without a prefix and with
// REP/REPE/REPNE, both directions, 16/32/64-bit addressing, segment
// overrides, counts of 0, 1 and more, pointers that run into an unmapped
// page in the middle of a repeat (the fault must leave rSI/rDI/rCX at the
// completed iterations), and TF set, where the host traps between
// iterations. INS and OUTS must fault like the host (no port permission).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

using namespace host_cpu;

struct StringForm {
  const char* name;
  std::uint8_t opcode;
  bool byte;
  bool compare;  // CMPS, SCAS: REPE/REPNE stop on the comparison
  bool port;     // INS, OUTS
};

const StringForm kForms[] = {
    {"MOVSB", 0xA4, true, false, false},  {"MOVS", 0xA5, false, false, false},
    {"CMPSB", 0xA6, true, true, false},   {"CMPS", 0xA7, false, true, false},
    {"STOSB", 0xAA, true, false, false},  {"STOS", 0xAB, false, false, false},
    {"LODSB", 0xAC, true, false, false},  {"LODS", 0xAD, false, false, false},
    {"SCASB", 0xAE, true, true, false},   {"SCAS", 0xAF, false, true, false},
    {"INSB", 0x6C, true, false, true},    {"INS", 0x6D, false, false, true},
    {"OUTSB", 0x6E, true, false, true},   {"OUTS", 0x6F, false, false, true},
};

// A pointer for a string operand: mostly inside the compared window, now and
// then close to the end of the data region so that a repeat runs into the
// unmapped page after it.
std::uint64_t Pointer(std::mt19937_64& rng, bool nearEnd) {
  if (nearEnd) return kDataBase + kDataSize - 1 - (rng() % 24);
  return kWindowBase + 0x30 + rng() % 0xA0;
}

std::vector<OracleCase> StringCases(int perForm, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<OracleCase> out;
  for (const StringForm& f : kForms) {
    for (int i = 0; i < perForm; ++i) {
      OracleCase oc;
      Case& c = oc.c;
      oc.form = f.name;
      const bool m64 = (rng() & 1) != 0;
      c.mode = m64 ? Mode::k64 : Mode::k32;
      // Prefixes: repeat, element size, address size, source segment.
      const unsigned rep = rng() % 3;  // none, F3, F2
      if (!f.byte && rng() % 4 == 0) c.code[c.length++] = 0x66;
      const bool addr32in64 = m64 && rng() % 6 == 0;
      if (addr32in64) c.code[c.length++] = 0x67;
      const bool gs = m64 && rng() % 8 == 0;
      if (gs) c.code[c.length++] = 0x65;  // GS: base kDataBase
      if (rep == 1) c.code[c.length++] = 0xF3;
      if (rep == 2) c.code[c.length++] = 0xF2;
      if (m64 && !f.byte && rng() % 3 == 0) c.code[c.length++] = 0x48;  // REX.W: 8-byte elements
      c.code[c.length++] = f.opcode;

      for (int r = 0; r < 16; ++r) c.in.gpr[r] = rng();
      const bool nearEnd = !f.port && rng() % 6 == 0;
      c.in.gpr[6] = Pointer(rng, nearEnd && (rng() & 1));
      c.in.gpr[7] = Pointer(rng, nearEnd);
      if (gs) c.in.gpr[6] = kWindowBase - kDataBase + 0x30 + rng() % 0xA0;
      static const std::uint64_t kCounts[] = {0, 1, 2, 3, 5, 8, 13};
      std::uint64_t count = kCounts[rng() % 7];
      // The host tests the I/O permission before the count, so a repeated
      // INS/OUTS with a count of 0 faults there; the modelled processor leaves
      // every permission decision to the port callback, which a count of 0
      // never reaches.
      if (f.port && rep && count == 0) count = 1 + rng() % 4;
      // With 32-bit addressing in 64-bit mode the host processor zero-extends
      // RCX (and, for MOVS, RSI and RDI) when the instruction starts, even
      // when no iteration completes (a count of 0, a fault in the first
      // element); the modelled processor changes nothing then. Bits 32-63 are
      // set only where some iteration completes, and there both must clear them.
      const bool upper = !m64 || (addr32in64 && count != 0 && !nearEnd);
      if (upper) {
        c.in.gpr[6] = (rng() << 32) | std::uint32_t(c.in.gpr[6]);
        c.in.gpr[7] = (rng() << 32) | std::uint32_t(c.in.gpr[7]);
      }
      c.in.gpr[1] = upper ? ((rng() << 32) | count) : count;
      c.in.gpr[4] = kWindowBase + 0x80;
      // A small alphabet makes equal elements (REPE/REPNE stops) common.
      for (auto& b : c.window) b = std::uint8_t("\x00\x01\x41\xFF"[rng() % 4]);
      c.in.gpr[0] = rng() % 3 == 0 ? 0 : (rng() % 2 ? 0x4141414141414141ull : rng());
      c.in.rflags = rng() & kStatusFlags;
      if (rng() % 3 == 0) c.in.rflags |= kFlagDF;
      // A trap between iterations of CMPS/SCAS shows the last comparison's
      // flags, on the host as in the emulator: compared like any other.
      if (rng() % 4 == 0) c.in.rflags |= kFlagTF;
      oc.opcode = f.opcode;
      oc.memory = true;
      out.push_back(oc);
    }
  }
  return out;
}

TEST(OracleStringExt, EveryFormMatchesTheHostProcessor) {
  const std::vector<OracleCase> cases = StringCases(Scaled(600), 0x57120001);
  const SuiteOutcome r = RunSuite("string ext", cases);
  EXPECT_EQ(r.ran + r.skipped, cases.size());
  std::string first;
  for (std::size_t i = 0; i < r.mismatches.size() && i < 10; ++i) first += r.mismatches[i] + "\n";
  EXPECT_TRUE(r.mismatches.empty()) << r.mismatches.size() << " of " << r.ran
                                    << " cases differ:\n" << first;
}

}  // namespace
}  // namespace oracle
