// The second oracle: placeholder until an emulator library is built in.
#include "cpu/tests/oracle/oracle.h"

namespace oracle {

bool SecondOracleAvailable(std::string* why) {
  if (why) *why = "not built in";
  return false;
}
Result RunOnSecondOracle(const Case&) { return Result{}; }
const char* SecondOracleKnownFault(const OracleCase&, const Result&, const Result&) { return nullptr; }
std::string SecondOracleName() { return "none"; }

}  // namespace oracle
