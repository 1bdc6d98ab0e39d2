// The taken marks of Jcc, CMOVcc and SETcc against the host processor: for
// each of the sixteen conditions and every combination of CF, PF, ZF, SF and
// OF, the host's own SETcc says whether the condition holds, and the mark
// the disassembler writes from the same flags must say the same.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "disasm/tests/dis_test_source.h"

namespace {


#if defined(__x86_64__)

// SETcc on the host with RFLAGS loaded from `flags`. The stack pointer moves
// below the red zone first, and back with LEA, which leaves the flags alone.
#define PURGIX_HOST_SETCC(cc)                                                         \
  [](uint64_t flags) {                                                                \
    uint8_t r;                                                                        \
    asm volatile("lea -128(%%rsp), %%rsp\n\t"                                         \
                 "pushq %1\n\t"                                                       \
                 "popfq\n\t"                                                          \
                 "set" cc " %0\n\t"                                                   \
                 "lea 128(%%rsp), %%rsp"                                              \
                 : "=q"(r)                                                            \
                 : "r"(flags)                                                         \
                 : "cc", "memory");                                                   \
    return r != 0;                                                                    \
  }

using THostCondition = bool (*)(uint64_t);
const THostCondition kHost[16] = {
    PURGIX_HOST_SETCC("o"),  PURGIX_HOST_SETCC("no"), PURGIX_HOST_SETCC("b"),  PURGIX_HOST_SETCC("ae"),
    PURGIX_HOST_SETCC("e"),  PURGIX_HOST_SETCC("ne"), PURGIX_HOST_SETCC("be"), PURGIX_HOST_SETCC("a"),
    PURGIX_HOST_SETCC("s"),  PURGIX_HOST_SETCC("ns"), PURGIX_HOST_SETCC("p"),  PURGIX_HOST_SETCC("np"),
    PURGIX_HOST_SETCC("l"),  PURGIX_HOST_SETCC("ge"), PURGIX_HOST_SETCC("le"), PURGIX_HOST_SETCC("g"),
};
#undef PURGIX_HOST_SETCC

std::string Hex(unsigned v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02X", v & 0xFF);
  return b;
}

TEST(DisConditions, TakenMarksAgreeWithTheHostProcessorOnEveryFlagCombination) {
  const uint64_t bits[5] = {CF, PF, ZF, SF, OF};
  for (unsigned cc = 0; cc < 16; ++cc) {
    // Each row with this condition: short and near Jcc, CMOVcc, SETcc.
    const std::string rows[] = {Hex(0x70 + cc) + " 00", "0F " + Hex(0x80 + cc) + " 00 00 00 00",
                                "0F " + Hex(0x40 + cc) + " C1", "0F " + Hex(0x90 + cc) + " C0"};
    for (unsigned combo = 0; combo < 32; ++combo) {
      uint64_t flags = 0x2;
      for (unsigned b = 0; b < 5; ++b)
        if (combo & (1u << b)) flags |= bits[b];
      const char expected = kHost[cc](flags) ? '1' : '0';
      for (const std::string& hex : rows) {
        TTestSource src(DisHex(hex), DIS_MODE_32);
        src.Flags = flags;
        TDisInstruction ins = DisFreshRecord(src.Base, DIS_MODE_32);
        ASSERT_EQ(DisDecodeFrom(src, ins), 0) << hex;
        const std::string text = ins.Text;
        ASSERT_GE(text.size(), 3u) << hex;
        EXPECT_EQ(text.substr(text.size() - 3), std::string(" ;") + expected)
            << hex << " with flags " << std::hex << flags << ": " << text;
      }
    }
  }
}

// The mark reads the live flags, not a copy taken earlier: the sign flag
// alone decides JS, JNS, CMOVS and SETS.
#else
// The host oracle below is 64-bit code (x86 Windows builds).
TEST(DisConditions, TakenMarksAgreeWithTheHostProcessorOnEveryFlagCombination) {
  GTEST_SKIP() << "host row: the host processor oracle is 64-bit code";
}
#endif

TEST(DisConditions, SignConditionsFollowOnlyTheSignFlag) {
  struct TCase {
    const char* Hex;
    uint64_t Flags;
    const char* Text;
  };
  const TCase cases[] = {
      {"78 00", 0x2 | SF, "JS      00001002 ;1"},
      {"78 00", 0x2 | ZF | CF | OF | PF, "JS      00001002 ;0"},
      {"79 00", 0x2 | SF, "JNS     00001002 ;0"},
      {"79 00", 0x2 | ZF | CF | OF | PF, "JNS     00001002 ;1"},
      {"0F 88 00 00 00 00", 0x2 | SF, "JS      00001006 ;1"},
      {"0F 89 00 00 00 00", 0x2, "JNS     00001006 ;1"},
      {"0F 48 C1", 0x2 | SF, "CMOVS   EAX, ECX ;1"},
      {"0F 48 C1", 0x2 | OF, "CMOVS   EAX, ECX ;0"},
      {"0F 49 C1", 0x2 | SF, "CMOVNS  EAX, ECX ;0"},
      {"0F 98 C0", 0x2 | SF, "SETS    AL ;1"},
      {"0F 98 C0", 0x2 | ZF, "SETS    AL ;0"},
      {"0F 99 C0", 0x2 | ZF, "SETNS   AL ;1"},
  };
  for (const TCase& c : cases) {
    TTestSource src(DisHex(c.Hex), DIS_MODE_32);
    src.Flags = c.Flags;
    TDisInstruction ins = DisFreshRecord(src.Base, DIS_MODE_32);
    ASSERT_EQ(DisDecodeFrom(src, ins), 0) << c.Hex;
    EXPECT_STREQ(ins.Text, c.Text) << c.Hex;
  }
}

}  // namespace
