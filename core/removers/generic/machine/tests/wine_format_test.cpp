// The guest printf engine against msvcrt's sprintf and user32's wsprintfA
// as Wine reproduces them: the cases of data/format_probe_cases.h were run
// by a Windows program under Wine at build time and are run here through the
// engine in a 64-bit guest. Rows where the engine departs from msvcrt on
// purpose carry the engine's own text, and the test checks that msvcrt's
// text really differs there, so the list of departures stays exact.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "machine/tests/data/format_probe_cases.h"
#include "machine/tests/format_harness.h"

namespace {

struct TProbeResult {
  int Result = 0;
  std::string Text;
};

std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Probe lines "M|U <index> <result> <hex> ." by kind and index.
std::map<char, std::map<unsigned, TProbeResult>> ReadProbe(std::istream& in) {
  std::map<char, std::map<unsigned, TProbeResult>> out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    char kind = 0;
    unsigned index = 0;
    TProbeResult r;
    std::string hex;
    if (!(words >> kind >> index >> r.Result >> hex)) continue;
    r.Text = hex == "." ? std::string() : FromHex(hex);
    out[kind][index] = r;
  }
  return out;
}

TEST(GuestFormatWine, EngineAgainstMsvcrtAndUser32) {
  std::ifstream in(PURGIX_MACHINE_FORMAT_PROBE);
  if (!in) GTEST_SKIP() << "no printf probe output (mingw-w64 or Wine missing at build time)";
  auto probe = ReadProbe(in);
  ASSERT_EQ(probe['M'].size(), FORMAT_PROBE_CASE_COUNT);
  ASSERT_EQ(probe['U'].size(), FORMAT_PROBE_CASE_COUNT);

  TFormatHarness h(true);
  const std::uint64_t narrow = h.String("abc");
  const std::uint64_t wide = h.String("wide", 2);
  unsigned sameAsMsvcrt = 0, sameAsUser32 = 0;
  for (unsigned i = 0; i < FORMAT_PROBE_CASE_COUNT; ++i) {
    const TFormatProbeCase& c = kFormatProbeCases[i];
    std::vector<std::uint64_t> arguments;
    for (unsigned long long a : c.Arguments)
      arguments.push_back(a == FMT_NARROW_STRING ? narrow : a == FMT_WIDE_STRING ? wide : a);
    const std::string got = h.Format(c.Format, arguments);
    ASSERT_EQ(h.Status, 0) << c.Format;
    EXPECT_EQ(h.Count, got.size()) << c.Format;
    const TProbeResult& crt = probe['M'][i];
    const TProbeResult& user = probe['U'][i];
    if (c.Engine) {
      EXPECT_EQ(got, c.Engine) << "#" << i << " " << c.Format;
      EXPECT_NE(got, crt.Text) << "#" << i << " " << c.Format << ": msvcrt agrees now";
    } else {
      EXPECT_EQ(got, crt.Text) << "#" << i << " " << c.Format;
      EXPECT_EQ(int(h.Count), crt.Result) << "#" << i << " " << c.Format;
      ++sameAsMsvcrt;
    }
    EXPECT_EQ(got == user.Text, c.User32 != 0)
        << "#" << i << " " << c.Format << ": wsprintfA gives '" << user.Text << "'";
    sameAsUser32 += got == user.Text;
  }
  RecordProperty("SameAsMsvcrt", int(sameAsMsvcrt));
  RecordProperty("SameAsUser32", int(sameAsUser32));
}

}  // namespace
