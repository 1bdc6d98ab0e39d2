// The guest printf engine's number and character conversions against the
// host C library, for every flag, width and precision both define the same
// way.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "machine/memory/guest_format.h"
#include "machine/tests/format_harness.h"

namespace {

// The instrumented build walks a sparser grid of the big comparison.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kNarrowStride = 3;
#else
constexpr std::size_t kNarrowStride = 1;
#endif

// Formats `format` with one int argument through the host C library.
std::string HostFormat(const std::string& format, std::uint32_t value, bool isSigned) {
  char buffer[512];
  const int n = isSigned ? std::snprintf(buffer, sizeof(buffer), format.c_str(),
                                         static_cast<int>(value))
                         : std::snprintf(buffer, sizeof(buffer), format.c_str(), value);
  return n < 0 ? std::string("<error>") : std::string(buffer, std::size_t(n));
}

// Integer conversions with every combination of flags, widths and
// precisions the C library and the engine define the same way (no '#',
// which the engine writes as a literal "0x"), in narrow and wide calls and
// for both guest widths, against the host's snprintf.
TEST(GuestFormat, IntegerConversionsMatchTheHostLibrary) {
  const std::vector<std::string> flagSets = {"", "-", "+", " ", "0", "-0", "+0", " 0", "+ ",
                                             "-+", "- ", "-+0", "0+ -"};
  const std::vector<std::string> widths = {"", "1", "5", "12", "40"};
  const std::vector<std::string> precisions = {"", ".", ".0", ".1", ".3", ".12"};
  const std::string conversions = "diouxX";
  const std::vector<std::uint32_t> values = {0, 1, 7, 42, 255, 0x7FFFFFFF, 0x80000000,
                                             0xFFFFFFFF, 0xDEADBEEF, 1000000};
  for (bool is64 : {true, false}) {
    TFormatHarness h(is64);
    std::size_t cases = 0;
    for (bool wide : {false, true}) {
      for (const auto& flags : flagSets)
        for (const auto& width : widths)
          for (const auto& precision : precisions)
            for (char conversion : conversions) {
              // The wide pass runs a sparser grid: the number text is the
              // same, only the units differ.
              if ((cases++ % (wide ? 7 : kNarrowStride)) != 0) continue;
              const std::string spec = "%" + flags + width + precision + conversion;
              const std::string format = "<" + spec + "|" + spec + ">";
              const bool isSigned = conversion == 'd' || conversion == 'i';
              for (std::uint32_t v : values) {
                // The upper half of a 64-bit slot is ignored.
                const std::uint64_t slot = is64 ? (0xABCD0000'00000000ULL | v) : v;
                const std::string got = h.Format(format, {slot, v}, wide);
                const std::string one = HostFormat(spec, v, isSigned);
                const std::string want = "<" + one + "|" + one + ">";
                ASSERT_EQ(got, want) << format << " " << v << " wide " << wide << " 64 " << is64;
                ASSERT_EQ(h.Count, want.size());
                ASSERT_EQ(h.Status, 0);
                ASSERT_TRUE(h.Terminated);
                ASSERT_EQ(h.HighBytes, 0u);
              }
            }
    }
  }
}

TEST(GuestFormat, CharacterConversionsMatchTheHostLibrary) {
  TFormatHarness h;
  for (const char* spec : {"%c", "%5c", "%-5c", "%1c", "%.3c", "%-12.0c"})
    for (std::uint32_t v : {std::uint32_t('A'), std::uint32_t('z'), 0x141u, 0x7Eu}) {
      const std::string want = "[" + HostFormat(spec, v & 0xFF, true) + "]";
      EXPECT_EQ(h.Format(std::string("[") + spec + "]", {v}), want) << spec << " " << v;
      EXPECT_EQ(h.Count, want.size());
    }
}

}  // namespace
