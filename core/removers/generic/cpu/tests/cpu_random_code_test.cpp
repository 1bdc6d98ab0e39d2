// Hostile code: random byte sequences in every mode must never crash the
// host, overrun the decode buffer or leave the step contract (run under the
// sanitizer build, this also catches undefined host arithmetic).
#include <gtest/gtest.h>

#include <random>

#include "cpu/cpu_internal.h"
#include "cpu/tests/cpu_test_machine.h"

namespace {

TEST(CpuRandomCode, NeverBreaksTheStepContract) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kRounds = 8000;
#else
  constexpr int kRounds = 40000;
#endif
  std::mt19937_64 rng(0x5EED5EEDu);
  const TCpuMode modes[] = {CPU_MODE_REAL, CPU_MODE_PROT16, CPU_MODE_PROT32, CPU_MODE_LONG};
  // Prefix-heavy and operand-heavy byte pools alongside uniform bytes.
  const std::uint8_t pool[] = {0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x2E, 0x3E, 0x64, 0x65, 0x48,
                               0x4F, 0x41, 0x0F, 0x8F, 0xC7, 0xF6, 0xF7, 0x62, 0x63, 0xC8,
                               0x04, 0x24, 0x25, 0x05, 0x84, 0x44, 0xFF, 0x00, 0x80, 0xE8};
  for (int round = 0; round < kRounds; ++round) {
    const TCpuMode mode = modes[round % 4];
    TTestMachine m(mode, (round / 4) % 2 == 0);
    // Code at the end of a page, so that long instructions cross into a
    // second page that is sometimes missing.
    const std::uint64_t code = 0x401FF0 + (rng() % 16);
    m.Map(0x401000, 0x1000, TM_RWX);
    if (rng() % 2) m.Map(0x402000, 0x1000, TM_RWX);
    m.Map(0x10000, 0x20000, TM_R | TM_W);
    std::vector<std::uint8_t> bytes(40);
    for (auto& b : bytes) b = (rng() % 3) ? std::uint8_t(rng()) : pool[rng() % sizeof(pool)];
    for (std::size_t i = 0; i < bytes.size(); ++i)
      if (m.PageAt(code + i)) m.Poke(code + i, &bytes[i], 1);
    if (mode <= CPU_MODE_PROT16) {
      m.Cpu.Seg[CPU_SEG_CS].Base = 0x400000;
      m.Cpu.Seg[CPU_SEG_CS].Limit = 0xFFFF;
      for (int s : {CPU_SEG_DS, CPU_SEG_SS, CPU_SEG_ES}) m.Cpu.Seg[s].Base = 0x10000;
    }
    for (auto& r : m.Cpu.Gpr) r = rng() % 4 ? rng() % 0x20000 : rng();
    m.Cpu.Gpr[CPU_RSP] = 0x8000 + rng() % 0x100;
    m.Cpu.Rflags = 2 | (rng() & 0x8D5) | (rng() % 8 == 0 ? CPU_FLAG_TF : 0);
    m.Cpu.Options |= std::uint8_t(rng() & (CPU_OPT_TRACE_BRANCHES | CPU_OPT_IGNORE_LOCK));
    if (rng() % 8 == 0) {
      m.Cpu.Dr[7] = rng() & 0xFFFF00FF;
      for (int i = 0; i < 4; ++i) m.Cpu.Dr[i] = code + rng() % 8;
    }
    m.Cpu.Rip = code - m.Cpu.Seg[CPU_SEG_CS].Base;
    for (int step = 0; step < 6; ++step) {
      const std::uint64_t rip = m.Cpu.Rip;
      m.Run(1);
      const TCpuStatus st = m.LastStatus();
      ASSERT_LE(m.Cpu.Length, 15) << "round " << round;
      ASSERT_LT(st, 0x30) << "round " << round;
      if (st >= CPU_BRANCH) break;
      // A completed instruction moved RIP by exactly its length.
      const std::uint64_t expected = rip + m.Cpu.Length;
      ASSERT_EQ(m.Cpu.Rip, mode == CPU_MODE_LONG ? expected : std::uint32_t(expected))
          << "round " << round;
    }
  }
}

}  // namespace
