// The direct handlers (64-bit instructions of kept blocks that run from the
// decoded entry) must be invisible: every step one of them completes leaves
// exactly what the ordinary handler leaves (registers, flags, memory, RIP,
// the access log, the last-read fields, EffectiveAddress), and every step it
// declines runs the ordinary handler from an unchanged state, faults
// included. Each case runs its instruction twice on a machine with fast
// fetch (the first run records the block, the second runs the kept entry)
// and on a twin without (every step decoded afresh), comparing each step;
// the cases the host processor can run are also run natively.
// (Declines and stores into code: cpu_direct_decline_test.cpp; runs of
// direct instructions and loops: cpu_direct_run_test.cpp.)
#include <gtest/gtest.h>

#include <xmmintrin.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpu/cpu_block.h"
#include "cpu/cpu_internal.h"
#include "cpu/cpu_simd.h"
#include "cpu/cpu_sse_host.h"
#include "cpu/tests/cpu_direct_twins.h"
#include "cpu/tests/cpu_test_machine.h"
#include "cpu/tests/oracle/oracle.h"
#include "support/host_cpu.h"

namespace cpu_direct_test {
namespace {

// Every form, many operand values: the kept run (the direct handler) step
// for step like the fresh twin, and like the host processor. The coverage
// checks make sure the comparison is of the direct handlers: each case's
// instruction must be held in its kept block as a direct instruction
// (CpuCountCodeCache), and a case whose accesses stay within pages the
// first run handed to the slots must not decline in its second run (its
// instruction ran in the direct handler to the end). A form that writes
// its operand back marks the page written in the first run, after the read
// that handed it to the slots: that slot no longer holds, and the second
// run's read goes through ReadData (a loop's later runs find the slot
// refilled; the sweep checks those).
TEST(CpuDirect, EveryFormMatchesTheOrdinaryHandlerAndTheHost) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kPerForm = 8;
#else
  constexpr int kPerForm = 24;
#endif
  std::mt19937_64 rng(0xD12EC7ULL);
  TDirectTwins twins;
  std::vector<TDirectCase> cases;
  std::vector<TDirectRun> kept;
  std::map<std::string, int> direct;  // cases by form kept as a direct instruction
  bool jccSeen[2][16][2] = {};        // rel8/rel32, condition, taken
  std::size_t plain = 0;
  for (const TDirectForm& form : DirectForms())
    for (int i = 0; i < kPerForm; ++i) {
      const bool wide = form.Sizes == 2 || (form.Sizes == 3 && i % 2 == 1);
      TDirectCase c = MakeCase(form, wide, rng, i / 2);
      const std::vector<TDirectRun> runs = RunTwins(twins, c);
      const TCpuCodeCacheCounts counts = CpuCountCodeCache(twins.Kept.Cache.get());
      EXPECT_EQ(counts.DirectInsns[c.Row], form.Direct ? 1u : 0u)
          << c.Name << " [" << Hex(c.Code) << "] " << (form.Direct ? "not kept direct" : "kept direct");
      if (c.Plain && form.Direct) {
        ++plain;
        if (!WritesBack(form)) {
          EXPECT_EQ(counts.DirectDeclined, 0u) << c.Name << " [" << Hex(c.Code) << "] declined";
        }
      }
      if (counts.DirectInsns[c.Row] == 1) ++direct[c.Name];
      const TStepRecord& s = runs[1].Steps.at(1);
      if (c.Row >= 0x70 && c.Row <= 0x7F)
        jccSeen[0][c.Row - 0x70][s.Rip != kInsnAt + c.Code.size() - 1] = true;
      if (c.Row >= 0x180 && c.Row <= 0x18F)
        jccSeen[1][c.Row - 0x180][s.Rip != kInsnAt + c.Code.size() - 1] = true;
      cases.push_back(std::move(c));
      kept.push_back(runs[1]);
    }
  for (const TDirectForm& form : DirectForms()) {
    if (!form.Direct) continue;
    if (form.Sizes == 3) {
      EXPECT_GT(direct[form.Name + " 32"], 0) << form.Name;
      EXPECT_GT(direct[form.Name + " 64"], 0) << form.Name;
    } else {
      EXPECT_GT(direct[form.Name], 0) << form.Name;
    }
  }
  for (int w = 0; w < 2; ++w)
    for (int cc = 0; cc < 16; ++cc)
      for (int taken = 0; taken < 2; ++taken)
        EXPECT_TRUE(jccSeen[w][cc][taken])
            << "condition " << cc << (w ? " rel32" : " rel8") << (taken ? " taken" : " not taken");
  EXPECT_GT(plain, cases.size() * 3 / 4);

  // The same cases natively.
  ExpectSameAsHost(cases, kept);
}

#if CPU_SSE_HOST64
// ---- floating point without MXCSR access ---------------------------------------------

// A float of biased exponent `e` (doubles: U = std::uint64_t; singles:
// std::uint32_t), its mantissa empty, full or a pattern, and its sign.
template <class U>
U FloatOf(int e, int mantissa, bool negative) {
  constexpr unsigned kBits = sizeof(U) == 8 ? 52 : 23;
  constexpr U kMask = (U(1) << kBits) - 1;
  const U m = mantissa == 0 ? 0 : mantissa == 1 ? kMask : U(0x5A5A5A5A5A5A5A5AULL) & kMask;
  return (negative ? U(1) << (sizeof(U) * 8 - 1) : 0) | (U(e) << kBits) | m;
}

// Operand pairs of biased exponents on both sides of the bounds within
// which an operation can raise no flag but the inexact one (so that the
// processor runs it on the host without reading or writing an MXCSR), and
// the edges beyond: zeros, denormals, infinities, NaNs.
template <class U>
std::vector<std::pair<U, U>> QuietBoundPairs(unsigned op) {
  constexpr int kMax = sizeof(U) == 8 ? 0x7FF : 0xFF, kBias = sizeof(U) == 8 ? 1023 : 127;
  std::vector<std::pair<int, int>> exps;
  const int edges[] = {0, 1, 2, 3, kBias - 1, kBias, kBias + 1, kMax - 3, kMax - 2, kMax - 1, kMax};
  if (op == 0x58 || op == 0x5C) {
    for (int a : edges)
      for (int b : edges) exps.push_back({a, b});
  } else {
    // Sums of exponents (MUL) or differences (DIV) at the bounds, each split
    // several ways.
    const bool mul = op == 0x59;
    const int bounds[] = {mul ? kBias + 1 : 2 - kBias, mul ? kBias + kMax - 2 : kMax - kBias - 1};
    for (int bound : bounds)
      for (int delta = -2; delta <= 2; ++delta)
        for (int a : {1, 2, 3, kBias - 2, kBias, kBias + 3, kMax - 4, kMax - 2, kMax - 1}) {
          const int b = mul ? bound + delta - a : a - (bound + delta);
          if (b >= 1 && b <= kMax - 1) exps.push_back({a, b});
        }
    for (int a : edges)
      for (int b : {0, 1, kBias, kMax}) exps.push_back({a, b});
  }
  std::vector<std::pair<U, U>> pairs;
  int n = 0;
  for (const auto& [ea, eb] : exps) {
    // Zero exponents: a zero and a denormal; the largest: an infinity and a NaN.
    const int ma = ea == 0 || ea == kMax ? n % 2 : n % 3, mb = eb == 0 || eb == kMax ? (n / 2) % 2 : (n / 3) % 3;
    pairs.push_back({FloatOf<U>(ea, ma, n % 5 == 1), FloatOf<U>(eb, mb, n % 7 == 3)});
    ++n;
  }
  return pairs;
}

// Arithmetic on doubles and singles at those bounds, and the truncating
// conversion at the integer limits, with the guest's inexact flag set (the
// case the processor runs without MXCSR access): each as the ordinary
// handler gives it and as the host processor does, results and flags. The
// host's MXCSR starts with its inexact flag clear and is the same after.
TEST(CpuDirect, FloatingPointWithoutMxcsrAccessMatchesTheHost) {
  TDirectTwins twins;
  std::vector<TDirectCase> cases;
  std::vector<TDirectRun> kept;
  const auto add = [&](std::string name, std::vector<std::uint8_t> insn, std::uint16_t row,
                       const std::uint64_t (&xmm0)[2], const std::uint64_t (&xmm1)[2], std::uint32_t mxcsr) {
    TDirectCase c;
    c.Name = std::move(name);
    c.Code = {0x90};
    c.Code.insert(c.Code.end(), insn.begin(), insn.end());
    c.Row = row;
    c.Xmm[0][0] = xmm0[0];
    c.Xmm[0][1] = xmm0[1];
    c.Xmm[1][0] = xmm1[0];
    c.Xmm[1][1] = xmm1[1];
    c.Gpr[CPU_RAX] = 0x5555555555555555ULL;
    c.Mxcsr = mxcsr;
    const std::vector<TDirectRun> runs = RunTwins(twins, c);
    const TCpuCodeCacheCounts counts = CpuCountCodeCache(twins.Kept.Cache.get());
    EXPECT_EQ(counts.DirectInsns[row], 1u) << c.Name << " not kept direct";
    EXPECT_EQ(counts.DirectDeclined, 0u) << c.Name << " declined";
    cases.push_back(std::move(c));
    kept.push_back(runs[1]);
  };
  const struct {
    const char* Name;
    std::uint8_t Op;
  } ops[] = {{"ADD", 0x58}, {"MUL", 0x59}, {"SUB", 0x5C}, {"DIV", 0x5E}};
  // Mostly the inexact flag alone; now and then others with it.
  const std::uint32_t kCsr[] = {0x1FA0, 0x1FA0, 0x1FA0, 0x1FBF, 0x1FA1};
  std::size_t k = 0;
  for (const auto& op : ops) {
    const auto doubles = QuietBoundPairs<std::uint64_t>(op.Op);
    for (std::size_t i = 0; i < doubles.size(); ++i) {
      const auto& [a, b] = doubles[i];
      const auto& [a2, b2] = doubles[(i * 7 + 3) % doubles.size()];
      const std::uint32_t csr = kCsr[k++ % std::size(kCsr)];
      add(std::string(op.Name) + "SD", {0xF2, 0x0F, op.Op, 0xC1}, std::uint16_t(0x100 + op.Op), {a, 0x0123456789ABCDEFULL},
          {b, 0xFEDCBA9876543210ULL}, csr);
      add(std::string(op.Name) + "PD", {0x66, 0x0F, op.Op, 0xC1}, std::uint16_t(0x100 + op.Op), {a, a2}, {b, b2}, csr);
    }
    const auto singles = QuietBoundPairs<std::uint32_t>(op.Op);
    for (std::size_t i = 0; i + 1 < singles.size(); i += 2) {
      const auto& [a, b] = singles[i];
      const auto& [a1, b1] = singles[i + 1];
      const auto& [a2, b2] = singles[(i * 5 + 1) % singles.size()];
      const std::uint64_t x[2] = {a | std::uint64_t(a1) << 32, a2 | std::uint64_t(b1) << 32};
      const std::uint64_t y[2] = {b | std::uint64_t(b1) << 32, b2 | std::uint64_t(a1) << 32};
      add(std::string(op.Name) + "PS", {0x0F, op.Op, 0xC1}, std::uint16_t(0x100 + op.Op), x, y,
          kCsr[k++ % std::size(kCsr)]);
    }
  }
  // CVTTSD2SI around 2^31 and 2^63.
  for (const bool wide : {false, true})
    for (int e = 1023 + (wide ? 60 : 28); e <= 1023 + (wide ? 64 : 32); ++e)
      for (int m = 0; m < 3; ++m)
        for (const bool negative : {false, true}) {
          const std::uint64_t x[2] = {0, 0}, y[2] = {FloatOf<std::uint64_t>(e, m, negative), 0};
          add(wide ? "CVTTSD2SI 64" : "CVTTSD2SI 32",
              wide ? std::vector<std::uint8_t>{0xF2, 0x48, 0x0F, 0x2C, 0xC1} : std::vector<std::uint8_t>{0xF2, 0x0F, 0x2C, 0xC1},
              0x12C, x, y, 0x1FA0);
        }
  ExpectSameAsHost(cases, kept);
  EXPECT_EQ(_mm_getcsr(), 0x1F80u) << "the host's MXCSR after the runs";
}
#endif

}  // namespace
}  // namespace cpu_direct_test
