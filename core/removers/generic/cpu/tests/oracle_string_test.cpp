// String instructions with and without repeat prefixes against the host
// processor: MOVS, CMPS, STOS, LODS and SCAS in every width, forwards and
// backwards (DF), with the count, source and destination registers at every
// address size, and segment overrides on the source.
//
// The emulator does not carry these rows yet (they answer #UD), so the
// comparison is disabled; enable it together with them.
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

TEST(OracleString, DISABLED_EveryFormMatchesTheHostProcessor) {
  CheckForms("string", StringForms(), Scaled(500), 0x57A10001);
}

}  // namespace
}  // namespace oracle
