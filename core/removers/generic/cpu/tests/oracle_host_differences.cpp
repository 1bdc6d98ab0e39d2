// Where real processors differ from the modelled one (an AMD Athlon 64,
// family 0xF), as data: one row per form, keyed by the host's CPUID vendor
// and family. The oracle consults the table only for a mismatch that stays
// the same when the host runs the case again.
#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

using namespace host_cpu;

constexpr unsigned kAnyFamily = 0xFFFF;
constexpr const char* kAmd = "AuthenticAMD";

bool Faulted(const Result& r, std::uint8_t vector) {
  return r.outcome == Outcome::kFault && r.vector == vector;
}

// The byte after the prefixes (and REX), where the opcode starts.
unsigned OpcodeAt(const Case& c) {
  unsigned i = 0;
  for (; i < c.length; ++i) {
    const std::uint8_t b = c.code[i];
    const bool legacy = b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x64 ||
                        b == 0x65 || b == 0x66 || b == 0x67 || b == 0xF0 || b == 0xF2 ||
                        b == 0xF3;
    const bool rex = c.mode == Mode::k64 && (b & 0xF0) == 0x40;
    if (!legacy && !rex) break;
  }
  return i;
}

}  // namespace

const std::vector<HostDifference>& HostDifferences() {
  static const std::vector<HostDifference> rows = {
      {kAmd, 0x15, kAnyFamily, "8F /1-7 (POP Ev with ModRM.reg 1-7)",
       "from family 0x15 on, AMD processors read 8F with ModRM.reg not 0 as the three-byte XOP "
       "prefix: the instruction is longer, so it may pass 15 bytes (#GP) or run into an unmapped "
       "page (#PF), and a LOCK before it is #UD; the modelled Athlon 64 has no XOP and gives #UD "
       "for the undefined group-1a encoding",
       "the emulator (#UD after the ModRM operand, as the Athlon 64)",
       [](const OracleCase& oc, const Result& host, const Result& emu) {
         return oc.opcode == 0x8F && oc.digit != 0 && host.outcome == Outcome::kFault &&
                emu.outcome == Outcome::kFault;
       }},
      {kAmd, 0, kAnyFamily, "INT n (CD ib, n not 3, 4) after a 66 or REX prefix, 64-bit code",
       "seen on an AMD host under a hypervisor: the #GP of an interrupt gate user code may not "
       "use is reported as #GP(0) with RIP after the instruction, or as #UD with RAX, RBX, RCX "
       "and RDX cleared, when a prefix comes first; without a prefix the same gate gives "
       "#GP(n*8+2) on the instruction, as every processor does, prefix or not",
       "the emulator (#GP with the gate's error code, RIP on the instruction)",
       [](const OracleCase& oc, const Result& host, const Result& emu) {
         const unsigned at = OpcodeAt(oc.c);
         if (oc.c.mode != Mode::k64 || at == 0 || at + 1 >= oc.c.length) return false;
         if (oc.c.code[at] != 0xCD) return false;
         const unsigned n = oc.c.code[at + 1];
         return Faulted(emu, 13) && emu.error_code == n * 8 + 2 &&
                (Faulted(host, 13) || Faulted(host, 6));
       }},
  };
  return rows;
}

const HostDifference* ExplainedByHost(const OracleCase& oc, const Result& host, const Result& emu) {
  const HostProcessor& h = Host();
  for (const HostDifference& row : HostDifferences()) {
    if (h.vendor != row.vendor || h.family < row.family_min || h.family > row.family_max) continue;
    if (row.matches(oc, host, emu)) return &row;
  }
  return nullptr;
}

}  // namespace oracle
