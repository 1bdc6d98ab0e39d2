// SIMD behaviour the host processor cannot show: 3DNow! (against the
// processor manual's definitions and against a second emulator), the
// control-register and state-image rules, the MMX view of the x87
// registers, and that a guest's MXCSR never reaches the host.
#include <gtest/gtest.h>

#include <unicorn/unicorn.h>
#include <xmmintrin.h>

#include <bit>
#include <cfenv>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "cpu/cpu_simd.h"
#include "cpu/tests/cpu_test_machine.h"

namespace {

constexpr std::uint64_t kCpuSimdCode = 0x401000;
constexpr std::uint64_t kCpuSimdData = 0x200000;

std::uint32_t Bits(float f) { return std::bit_cast<std::uint32_t>(f); }
std::uint64_t Pair(float lo, float hi) { return Bits(lo) | (std::uint64_t(Bits(hi)) << 32); }
std::uint64_t Pair(std::uint32_t lo, std::uint32_t hi) { return lo | (std::uint64_t(hi) << 32); }

struct TSimd : TTestMachine {
  explicit TSimd(TCpuMode mode = CPU_MODE_LONG, bool kernel = false) : TTestMachine(mode, kernel) {
    Map(kCpuSimdData, 0x2000, TM_R | TM_W);
    Cpu.Cr[0] = 0x80000033;  // PG NE ET MP PE
    Cpu.Cr[4] |= CPU_CR4_OSFXSR | CPU_CR4_OSXMMEXCPT;
    Cpu.Fcw = 0x037F;
    Cpu.Fsw = 0;
  }
  TCpuStatus Exec(const std::vector<std::uint8_t>& code) {
    Statuses.clear();
    LoadCode(kCpuSimdCode, code);
    Run(1);
    return LastStatus();
  }
};

// ---- the example tables -------------------------------------------------------

// Examples of the instruction descriptions, run on XMM0 (destination) and
// XMM1 (source), or MM0 and MM1; rows marked "processor" are corners where
// the processor's answer is easy to get wrong.
struct TExample {
  const char* name;
  std::vector<std::uint8_t> code;
  std::uint64_t d0, d1, s0, s1;  // destination and source, low and high qwords
  std::uint64_t want0, want1;
  bool mmx = false;
  std::uint32_t mxcsr = 0x1F80;
  TCpuStatus status = CPU_DONE;
};

constexpr std::uint64_t F2(float lo, float hi) {
  return std::bit_cast<std::uint32_t>(lo) | (std::uint64_t(std::bit_cast<std::uint32_t>(hi)) << 32);
}
constexpr std::uint64_t D(double v) { return std::bit_cast<std::uint64_t>(v); }

const TExample kExamples[] = {
    {"PADDUSB 200+100", {0x66, 0x0F, 0xDC, 0xC1}, 200, 0, 100, 0, 255, 0},
    {"PSUBUSW 10-20", {0x66, 0x0F, 0xD9, 0xC1}, 10, 0, 20, 0, 0, 0},
    {"PADDSW 0x7FFF+1", {0x66, 0x0F, 0xED, 0xC1}, 0x7FFF, 0, 1, 0, 0x7FFF, 0},
    {"PSUBSB -128-1", {0x66, 0x0F, 0xE8, 0xC1}, 0x80, 0, 1, 0, 0x80, 0},
    {"PADDSB 100+100", {0x66, 0x0F, 0xEC, 0xC1}, 100, 0, 100, 0, 127, 0},
    {"PAVGB", {0x66, 0x0F, 0xE0, 0xC1}, 0x00FF, 0, 0x01FF, 0, 0x01FF, 0},
    {"PMULHW 0x8000^2", {0x66, 0x0F, 0xE5, 0xC1}, 0x8000, 0, 0x8000, 0, 0x4000, 0},
    {"PMULHUW 0xFFFF^2", {0x66, 0x0F, 0xE4, 0xC1}, 0xFFFF, 0, 0xFFFF, 0, 0xFFFE, 0},
    {"PMADDWD 0x8000", {0x66, 0x0F, 0xF5, 0xC1}, 0x80008000, 0, 0x80008000, 0, 0x80000000, 0},
    {"PSRLW by 16", {0x66, 0x0F, 0xD1, 0xC1}, ~0ull, ~0ull, 16, 0, 0, 0},
    {"PSRAW by 40", {0x66, 0x0F, 0xE1, 0xC1}, 0x00018000, 0, 40, 0, 0x0000FFFF, 0},
    {"PSLLQ by 64", {0x66, 0x0F, 0xF3, 0xC1}, ~0ull, ~0ull, 64, 0, 0, 0},
    // Processor: the count is the low qword alone; bit 64 does not count.
    {"PSRLQ count with only bit 64 (processor)", {0x66, 0x0F, 0xD3, 0xC1}, 0x1234, 0x5678, 0, 1, 0x1234, 0x5678},
    {"PSRAD imm 40", {0x66, 0x0F, 0x72, 0xE0, 40}, 0x80000000u, 0x7FFFFFFF, 0, 0, 0xFFFFFFFFu, 0},
    {"PSRLDQ by 1", {0x66, 0x0F, 0x73, 0xD8, 1}, 0x0807060504030201ull, 0x100F0E0D0C0B0A09ull, 0, 0,
     0x0908070605040302ull, 0x00100F0E0D0C0B0Aull},
    {"PSLLDQ by 16", {0x66, 0x0F, 0x73, 0xF8, 16}, ~0ull, ~0ull, 0, 0, 0, 0},
    {"PACKUSWB", {0x66, 0x0F, 0x67, 0xC1}, 0x0000FFFF0100ull, 0, 0, 0, 0x00FF, 0},
    {"PACKSSDW", {0x66, 0x0F, 0x6B, 0xC1}, 0xFFFF7FFF00008000ull, 0, 0, 0, 0x80007FFF, 0},
    {"0F 73 /3 without 66", {0x0F, 0x73, 0xD8, 1}, 0, 0, 0, 0, 0, 0, true, 0x1F80, CPU_FAULT_UD},
    {"PSHUFHW", {0xF3, 0x0F, 0x70, 0xC1, 0x1B}, 0, 0, 0x1111222233334444ull, 0x8888777766665555ull,
     0x1111222233334444ull, 0x5555666677778888ull},
    {"PSHUFD same register", {0x66, 0x0F, 0x70, 0xC0, 0x1B}, 0x2222222211111111ull, 0x4444444433333333ull, 0, 0,
     0x3333333344444444ull, 0x1111111122222222ull},
    {"ADDSS element 0 only", {0xF3, 0x0F, 0x58, 0xC1}, F2(1, 5), F2(6, 7), F2(2, 9), F2(9, 9), F2(3, 5), F2(6, 7)},
    // Processor: an equal pair gives the source.
    {"MINSS(+0, -0) (processor)", {0xF3, 0x0F, 0x5D, 0xC1}, F2(0.0f, 1), 0, F2(-0.0f, 2), 0, F2(-0.0f, 1), 0},
    {"SQRTSS of -1", {0xF3, 0x0F, 0x51, 0xC1}, 0, 0, F2(-1, 0), 0, 0xFFC00000u, 0},
    {"RCPSS of 3", {0xF3, 0x0F, 0x53, 0xC1}, 0, 0, F2(3, 0), 0, 0x3EAAAAABu, 0},
    {"UNPCKLPS same register", {0x0F, 0x14, 0xC0}, F2(1, 2), F2(3, 4), 0, 0, F2(1, 1), F2(2, 2)},
    {"UNPCKHPS same register", {0x0F, 0x15, 0xC0}, F2(1, 2), F2(3, 4), 0, 0, F2(3, 3), F2(4, 4)},
    {"HADDPS same register", {0xF2, 0x0F, 0x7C, 0xC0}, F2(1, 2), F2(3, 4), 0, 0, F2(3, 7), F2(3, 7)},
    {"HSUBPD same register", {0x66, 0x0F, 0x7D, 0xC0}, D(5), D(3), 0, 0, D(2), D(2)},
    {"MOVHLPS", {0x0F, 0x12, 0xC1}, 1, 2, 3, 4, 4, 2},
    {"MOVLPD with a register", {0x66, 0x0F, 0x12, 0xC1}, 1, 2, 3, 4, 1, 2, false, 0x1F80, CPU_FAULT_UD},
    {"CVTPD2PS clears q1", {0x66, 0x0F, 0x5A, 0xC1}, 7, 7, D(1.5), D(-2), F2(1.5f, -2.0f), 0},
    {"CVTSD2SS keeps s1-s3", {0xF2, 0x0F, 0x5A, 0xC1}, F2(9, 8), 7, D(1.5), 0, F2(1.5f, 8), 7},
    {"CVTPS2PD", {0x0F, 0x5A, 0xC1}, 0, 0, F2(1.5f, -2.0f), 0, D(1.5), D(-2)},
    {"CVTTPS2DQ of 3e9", {0xF3, 0x0F, 0x5B, 0xC1}, 0, 0, F2(3e9f, 1.9f), F2(-1.9f, -3e9f),
     0x0000000180000000ull, 0x80000000FFFFFFFFull},
    {"CVTPD2DQ of 3e9, rounding up", {0xF2, 0x0F, 0xE6, 0xC1}, 9, 9, D(3e9), D(2.5), 0x0000000380000000ull, 0,
     false, 0x5F80},
    {"CVTPI2PS keeps s2, s3", {0x0F, 0x2A, 0xC1}, 0, F2(5, 6), 0xFFFFFFFF00000007ull, 0, F2(7, -1), F2(5, 6)},
    {"PSHUFB xmm", {0x66, 0x0F, 0x38, 0x00, 0xC1}, 0x0706050403020100ull, 0x0F0E0D0C0B0A0908ull,
     0x000000000000800Full, 0, 0x000000000000000Full, 0},
    {"PSHUFB mm", {0x0F, 0x38, 0x00, 0xC1}, 0x0706050403020100ull, 0, 0x000000000000000Full, 0, 0x0000000000000007ull,
     0, true},
    {"PABSB", {0x66, 0x0F, 0x38, 0x1C, 0xC1}, 0, 0, 0x80FF, 0, 0x8001, 0},
    {"PSIGNW zero source", {0x66, 0x0F, 0x38, 0x09, 0xC1}, 0x00050005, 0, 0xFFFF0000, 0, 0xFFFB0000, 0},
    // The lowest doubleword negates to itself.
    {"PSIGND of the lowest value", {0x66, 0x0F, 0x38, 0x0A, 0xC1}, 0x0000000580000000ull, 0, ~0ull, 0,
     0xFFFFFFFB80000000ull, 0},
    {"PABSD of the lowest value", {0x66, 0x0F, 0x38, 0x1E, 0xC1}, 0, 0, 0xFFFFFFFF80000000ull, 0,
     0x0000000180000000ull, 0},
    {"PMULHRSW", {0x66, 0x0F, 0x38, 0x0B, 0xC1}, 0x4000, 0, 0x4000, 0, 0x2000, 0},
    {"PALIGNR 0", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0}, 1, 2, 3, 4, 3, 4},
    {"PALIGNR 16", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 16}, 1, 2, 3, 4, 1, 2},
    {"PALIGNR 20", {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 20}, 0x1111111122222222ull, 0x3333333344444444ull, 0, 0,
     0x4444444411111111ull, 0x33333333ull},
    {"PALIGNR mm 8", {0x0F, 0x3A, 0x0F, 0xC1, 8}, 1, 0, 3, 0, 1, 0, true},
    {"PALIGNR mm 0", {0x0F, 0x3A, 0x0F, 0xC1, 0}, 1, 0, 3, 0, 3, 0, true},
};

TEST(CpuSimdExamples, InstructionDescriptionsExamples) {
  for (const TExample& e : kExamples) {
    TSimd m;
    m.Cpu.Mxcsr = e.mxcsr;
    CpuMmxWrite(&m.Cpu, 1, e.s0);  // also the MMX source of CVTPI2PS
    if (e.mmx) {
      CpuMmxWrite(&m.Cpu, 0, e.d0);
    } else {
      m.Cpu.Xmm[0].Q[0] = e.d0;
      m.Cpu.Xmm[0].Q[1] = e.d1;
      m.Cpu.Xmm[1].Q[0] = e.s0;
      m.Cpu.Xmm[1].Q[1] = e.s1;
    }
    EXPECT_EQ(m.Exec(e.code), e.status) << e.name;
    if (e.mmx) {
      EXPECT_EQ(CpuMmxRead(&m.Cpu, 0), e.want0) << e.name;
    } else {
      EXPECT_EQ(m.Cpu.Xmm[0].Q[0], e.want0) << e.name;
      EXPECT_EQ(m.Cpu.Xmm[0].Q[1], e.want1) << e.name;
    }
  }
}

TEST(CpuSimdExamples, GeneralRegisterAndMemoryForms) {
  TSimd m;
  // PEXTRW into RAX clears bits 16-63.
  m.Cpu.Gpr[CPU_RAX] = ~0ull;
  m.Cpu.Xmm[1].W[5] = 0xBEEF;
  ASSERT_EQ(m.Exec({0x66, 0x0F, 0xC5, 0xC1, 5}), CPU_DONE);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 0xBEEFu);
  // CVTTSS2SI of 3e9: the indefinite value; with REX.W the 64-bit integer.
  m.Cpu.Xmm[1].D[0] = Bits(3e9f);
  ASSERT_EQ(m.Exec({0xF3, 0x0F, 0x2C, 0xC1}), CPU_DONE);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 0x80000000u);
  ASSERT_EQ(m.Exec({0xF3, 0x48, 0x0F, 0x2C, 0xC1}), CPU_DONE);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 3000000000u);
  // CVTTSD2SI of NaN.
  m.Cpu.Xmm[1].Q[0] = 0x7FF8000000000000ull;
  ASSERT_EQ(m.Exec({0xF2, 0x0F, 0x2C, 0xC1}), CPU_DONE);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 0x80000000u);
  // MOVDQA from an address whose low four bits are 8: #GP(0), nothing
  // loaded; MOVDQU loads.
  m.Cpu.Gpr[CPU_RBX] = kCpuSimdData + 8;
  m.Cpu.Xmm[0] = TCpuVec128{};
  const std::uint64_t bytes[2] = {0x1111, 0x2222};
  m.Poke(kCpuSimdData + 8, bytes, 16);
  EXPECT_EQ(m.Exec({0x66, 0x0F, 0x6F, 0x03}), CPU_FAULT_GP);
  EXPECT_EQ(m.Cpu.ErrorCode, 0u);
  EXPECT_EQ(m.Cpu.Xmm[0].Q[0], 0u);
  EXPECT_EQ(m.Exec({0xF3, 0x0F, 0x6F, 0x03}), CPU_DONE);
  EXPECT_EQ(m.Cpu.Xmm[0].Q[1], 0x2222u);
  // MOVSS from memory clears elements 1-3; from a register keeps them.
  m.Cpu.Xmm[0].Q[1] = ~0ull;
  ASSERT_EQ(m.Exec({0xF3, 0x0F, 0x10, 0x03}), CPU_DONE);
  EXPECT_EQ(m.Cpu.Xmm[0].Q[0], 0x1111u);
  EXPECT_EQ(m.Cpu.Xmm[0].Q[1], 0u);
  // PUNPCKLBW mm, m32 reads 4 bytes: the page end right after them is fine.
  m.Cpu.Gpr[CPU_RBX] = kCpuSimdData + 0x2000 - 4;
  EXPECT_EQ(m.Exec({0x0F, 0x60, 0x03}), CPU_DONE);
  EXPECT_EQ(m.Exec({0x0F, 0x68, 0x03}), CPU_FAULT_PF) << "the high form reads 8";
  // A CVTPD2DQ whose memory operand faults changes nothing.
  m.Cpu.Gpr[CPU_RBX] = 0x900000;
  m.Cpu.Xmm[0].Q[0] = 77;
  EXPECT_EQ(m.Exec({0xF2, 0x0F, 0xE6, 0x03}), CPU_FAULT_PF);
  EXPECT_EQ(m.Cpu.Xmm[0].Q[0], 77u);
  // DIVPD 1/0: infinity, and the divide-by-zero flag (the processor sets it).
  m.Cpu.Xmm[0].Dbl[0] = 1.0;
  m.Cpu.Xmm[0].Dbl[1] = 1.0;
  m.Cpu.Xmm[1].Dbl[0] = 0.0;
  m.Cpu.Xmm[1].Dbl[1] = 2.0;
  m.Cpu.Mxcsr = 0x1F80;
  ASSERT_EQ(m.Exec({0x66, 0x0F, 0x5E, 0xC1}), CPU_DONE);
  EXPECT_EQ(m.Cpu.Xmm[0].Q[0], 0x7FF0000000000000ull);
  EXPECT_EQ(m.Cpu.Xmm[0].Dbl[1], 0.5);
  EXPECT_EQ(m.Cpu.Mxcsr, 0x1F84u);
}

// ---- 3DNow! ------------------------------------------------------------------

// 0F 0F C1 suffix: mm0 op= mm1.
struct T3DNowCase {
  const char* name;
  std::uint8_t suffix;
  std::uint64_t d, s, want;
};

// The processor manual's definitions, with the examples of the instruction
// descriptions. Corners where the processor is easy to get wrong: PF2IW and
// PF2ID saturate, PMULHRW multiplies signed words and rounds, PFRCP and
// PFRSQRT take the low source element and fill both halves, the refinement
// steps pass the first step's value on, and PFCMPEQ is false for an
// unordered pair.
const T3DNowCase k3DNowCases[] = {
    {"PFSUBR", 0xAA, Pair(4.0f, 8.0f), Pair(1.0f, 2.0f), Pair(-3.0f, -6.0f)},
    {"PSWAPD", 0xBB, 0, Pair(0xAAAAAAAAu, 0xBBBBBBBBu), Pair(0xBBBBBBBBu, 0xAAAAAAAAu)},
    {"PFACC", 0xAE, Pair(1.0f, 2.0f), Pair(3.0f, 4.0f), Pair(3.0f, 7.0f)},
    {"PFNACC", 0x8A, Pair(1.0f, 2.0f), Pair(3.0f, 5.0f), Pair(-1.0f, -2.0f)},
    {"PFPNACC", 0x8E, Pair(1.0f, 2.0f), Pair(3.0f, 5.0f), Pair(-1.0f, 8.0f)},
    {"PF2IW saturates", 0x1C, 0, Pair(40000.0f, -40000.0f), Pair(0x00007FFFu, 0xFFFF8000u)},
    {"PF2IW in range", 0x1C, 0, Pair(-2.75f, 300.5f), Pair(0xFFFFFFFEu, 300u)},
    {"PF2ID saturates", 0x1D, 0, Pair(3e9f, -3e9f), Pair(0x7FFFFFFFu, 0x80000000u)},
    {"PI2FW low words", 0x0C, 0, Pair(0xFFFE0003u, 0x00050000u), Pair(3.0f, 0.0f)},
    {"PI2FW negative", 0x0C, 0, Pair(0x0000FFFFu, 0x12348000u), Pair(-1.0f, -32768.0f)},
    {"PI2FD", 0x0D, 0, Pair(0xFFFFFFFFu, 16777217u), Pair(-1.0f, 16777216.0f)},
    {"PMULHRW", 0xB7, 0x7FFFFFFF80004000ull, 0x00011FFF80004000ull, 0x0000000040001000ull},
    {"PFRCP", 0x96, 0, Pair(4.0f, 2.0f), Pair(0.25f, 0.25f)},
    {"PFRSQRT", 0x97, 0, Pair(-4.0f, 9.0f), Pair(-0.5f, -0.5f)},
    {"PFRCPIT1", 0xA6, Pair(3.0f, 3.0f), Pair(0.25f, 0.5f), Pair(0.25f, 0.5f)},
    {"PFRSQIT1", 0xA7, Pair(3.0f, 3.0f), Pair(0.25f, 0.5f), Pair(0.25f, 0.5f)},
    {"PFRCPIT2", 0xB6, Pair(3.0f, 3.0f), Pair(0.25f, 0.5f), Pair(0.25f, 0.5f)},
    {"PFCMPEQ", 0xB0, Pair(0x7FC00000u, Bits(1.0f)), Pair(0x7FC00000u, Bits(1.0f)), Pair(0u, ~0u)},
    {"PFCMPGE", 0x90, Pair(1.0f, 2.0f), Pair(1.0f, 3.0f), Pair(~0u, 0u)},
    {"PFCMPGT", 0xA0, Pair(2.0f, 1.0f), Pair(1.0f, 1.0f), Pair(~0u, 0u)},
    {"PFMIN", 0x94, Pair(1.0f, -0.0f), Pair(2.0f, 0.0f), Pair(1.0f, -0.0f)},
    {"PFMAX", 0xA4, Pair(1.0f, -0.0f), Pair(2.0f, 0.0f), Pair(2.0f, -0.0f)},
    {"PFADD", 0x9E, Pair(1.5f, 1e30f), Pair(2.25f, 1e30f), Pair(3.75f, 2e30f)},
    {"PFSUB", 0x9A, Pair(1.5f, 0.0f), Pair(2.25f, 1.0f), Pair(-0.75f, -1.0f)},
    {"PFMUL", 0xB4, Pair(1.5f, -2.0f), Pair(2.0f, 4.0f), Pair(3.0f, -8.0f)},
    {"PAVGUSB", 0xBF, 0xFF00FF0000000000ull, 0xFF01000000000001ull, 0xFF01800000000001ull},
};

TEST(Cpu3DNow, RowsFollowTheProcessorManual) {
  for (const T3DNowCase& c : k3DNowCases) {
    TSimd m;
    CpuMmxWrite(&m.Cpu, 0, c.d);
    CpuMmxWrite(&m.Cpu, 1, c.s);
    m.Cpu.Fsw = 0x2800;  // TOP 5
    m.Cpu.Ftw = 0xFFFF;
    ASSERT_EQ(m.Exec({0x0F, 0x0F, 0xC1, c.suffix}), CPU_DONE) << c.name;
    EXPECT_EQ(CpuMmxRead(&m.Cpu, 0), c.want) << c.name;
    EXPECT_EQ(CpuMmxRead(&m.Cpu, 1), c.s) << c.name;
    EXPECT_EQ(m.Cpu.Fsw & 0x3800, 0) << c.name << ": TOP becomes 0";
    EXPECT_EQ(m.Cpu.Ftw, 0) << c.name << ": every register valid";
  }
}

TEST(Cpu3DNow, FaultsComeBeforeAnyWork) {
  struct {
    const char* name;
    std::uint64_t cr0_set;
    std::uint16_t fsw, fcw;
    std::uint8_t suffix;
    TCpuStatus want;
  } cases[] = {
      {"CR0.TS", CPU_CR0_TS, 0, 0x37F, 0x9E, CPU_FAULT_NM},
      {"CR0.EM", CPU_CR0_EM, 0, 0x37F, 0x9E, CPU_FAULT_UD},
      {"pending unmasked x87 exception", 0, 0x0081, 0x037E, 0x9E, CPU_FAULT_MF},
      {"masked x87 flag", 0, 0x0001, 0x037F, 0x9E, CPU_DONE},
      {"unknown suffix", 0, 0, 0x37F, 0x00, CPU_FAULT_UD},
      {"unknown suffix 0xFF", 0, 0, 0x37F, 0xFF, CPU_FAULT_UD},
  };
  for (const auto& c : cases) {
    TSimd m;
    m.Cpu.Cr[0] |= c.cr0_set;
    m.Cpu.Fsw = c.fsw;
    m.Cpu.Fcw = c.fcw;
    CpuMmxWrite(&m.Cpu, 0, Pair(1.0f, 2.0f));
    CpuMmxWrite(&m.Cpu, 1, Pair(1.0f, 2.0f));
    EXPECT_EQ(m.Exec({0x0F, 0x0F, 0xC1, c.suffix}), c.want) << c.name;
    if (c.want != CPU_DONE) {
      EXPECT_EQ(CpuMmxRead(&m.Cpu, 0), Pair(1.0f, 2.0f)) << c.name;
    }
  }
  // A memory source that faults leaves the destination alone.
  TSimd m;
  CpuMmxWrite(&m.Cpu, 0, 0x1234);
  m.Cpu.Gpr[CPU_RBX] = 0x900000;  // unmapped
  EXPECT_EQ(m.Exec({0x0F, 0x0F, 0x03, 0x9E}), CPU_FAULT_PF);
  EXPECT_EQ(CpuMmxRead(&m.Cpu, 0), 0x1234u);
  // The suffix byte follows a displacement: 0F 0F 43 08 9E is PFADD mm0, [rbx+8].
  m.Cpu.Gpr[CPU_RBX] = kCpuSimdData;
  const std::uint64_t v = Pair(2.0f, 3.0f);
  m.Poke(kCpuSimdData + 8, &v, 8);
  CpuMmxWrite(&m.Cpu, 0, Pair(1.0f, 1.0f));
  EXPECT_EQ(m.Exec({0x0F, 0x0F, 0x43, 0x08, 0x9E}), CPU_DONE);
  EXPECT_EQ(CpuMmxRead(&m.Cpu, 0), Pair(3.0f, 4.0f));
  EXPECT_EQ(m.Cpu.Rip, kCpuSimdCode + 5);
}

// The same rows against a second emulator that implements 3DNow! (its
// Phenom model). Inputs stay where both define the result: finite values,
// no denormals (the processor flushes them, the second emulator does not).
// Which rows follow which: the integer rows (PI2FW, PI2FD, PF2IW, PF2ID,
// PMULHRW, PSWAPD, PAVGUSB) and the arithmetic, compare, min/max and
// accumulate rows agree with both; PFRCP and PFRSQRT give the exact values
// of the second emulator where the processor gives 14- and 15-bit
// approximations; PFRCPIT1, PFRSQIT1 and PFRCPIT2 pass the source on as the
// second emulator does, so the manual's refinement sequences end at the
// exact value; NaN, infinity and denormal behaviour follows the manual only
// (the table above).
TEST(Cpu3DNow, AgreesWithASecondEmulator) {
  uc_engine* uc = nullptr;
  ASSERT_EQ(uc_open(UC_ARCH_X86, UC_MODE_64, &uc), UC_ERR_OK);
  ASSERT_EQ(uc_ctl_set_cpu_model(uc, UC_CPU_X86_PHENOM), UC_ERR_OK);
  ASSERT_EQ(uc_mem_map(uc, kCpuSimdCode, 0x1000, UC_PROT_ALL), UC_ERR_OK);
  const std::uint8_t suffixes[] = {0x0C, 0x0D, 0x1C, 0x1D, 0x8A, 0x8E, 0x90, 0x94, 0x96, 0x97, 0x9A, 0x9E,
                                   0xA0, 0xA4, 0xA6, 0xA7, 0xAA, 0xAE, 0xB0, 0xB4, 0xB6, 0xB7, 0xBB, 0xBF};
  std::mt19937_64 rng(0x3D0001);
  auto value = [&]() -> std::uint32_t {
    switch (rng() % 6) {
      case 0: return 0;
      case 1: return Bits(float(int(rng() % 200) - 100));
      case 2: return std::uint32_t(rng());  // integers for the integer rows
      default: {
        const std::uint32_t exp = 127 - 40 + std::uint32_t(rng() % 81);
        return (std::uint32_t(rng() & 1) << 31) | (exp << 23) | std::uint32_t(rng() & 0x7FFFFF);
      }
    }
  };
  auto finite_normal = [](std::uint32_t f) {
    const std::uint32_t e = (f >> 23) & 0xFF;
    return (e != 0 && e != 0xFF) || (f & 0x7FFFFFFF) == 0;
  };
  int ran = 0, matched = 0;
  std::string first;
  for (std::uint8_t suffix : suffixes) {
    for (int i = 0; i < 200; ++i) {
      std::uint32_t v[4];
      for (auto& x : v) x = value();
      const bool float_source = suffix != 0x0C && suffix != 0x0D && suffix != 0xB7 && suffix != 0xBB && suffix != 0xBF;
      if (float_source && !(finite_normal(v[0]) && finite_normal(v[1]) && finite_normal(v[2]) && finite_normal(v[3])))
        continue;
      const std::uint64_t d = Pair(v[0], v[1]), s = Pair(v[2], v[3]);
      // Its MMX registers are reached through general registers: movq mm0,
      // rax; movq mm1, rbx; the instruction; movq rax, mm0.
      const std::uint8_t code[] = {0x48, 0x0F, 0x6E, 0xC0, 0x48, 0x0F, 0x6E, 0xCB, 0x0F,
                                   0x0F, 0xC1, suffix, 0x48, 0x0F, 0x7E, 0xC0};
      uc_mem_write(uc, kCpuSimdCode, code, sizeof(code));
      std::uint64_t mm0 = d, mm1 = s;
      uc_reg_write(uc, UC_X86_REG_RAX, &mm0);
      uc_reg_write(uc, UC_X86_REG_RBX, &mm1);
      ASSERT_EQ(uc_emu_start(uc, kCpuSimdCode, kCpuSimdCode + sizeof(code), 0, 0), UC_ERR_OK);
      uc_reg_read(uc, UC_X86_REG_RAX, &mm0);
      TSimd m;
      CpuMmxWrite(&m.Cpu, 0, d);
      CpuMmxWrite(&m.Cpu, 1, s);
      ASSERT_EQ(m.Exec({0x0F, 0x0F, 0xC1, suffix}), CPU_DONE);
      const std::uint64_t ours = CpuMmxRead(&m.Cpu, 0);
      bool tiny = false;  // a denormal result of the second emulator
      for (int k = 0; k < 2; ++k) {
        const std::uint32_t r = std::uint32_t(mm0 >> (32 * k));
        if (float_source && suffix != 0x1C && suffix != 0x1D && ((r >> 23) & 0xFF) == 0 && (r & 0x7FFFFF)) tiny = true;
      }
      if (tiny) continue;
      ++ran;
      if (ours == mm0) {
        ++matched;
      } else if (first.size() < 2000) {
        char b[200];
        std::snprintf(b, sizeof(b), "suffix %02X d %016llx s %016llx: second emulator %016llx, ours %016llx\n", suffix,
                      (unsigned long long)d, (unsigned long long)s, (unsigned long long)mm0,
                      (unsigned long long)ours);
        first += b;
      }
    }
  }
  uc_close(uc);
  std::printf("3DNow! against the second emulator: %d cases ran, %d matched\n", ran, matched);
  EXPECT_GT(ran, 2000);
  EXPECT_EQ(ran, matched) << first;
}

// ---- MMX and the x87 registers ------------------------------------------------

TEST(CpuMmx, RegistersAreTheX87Significands) {
  TSimd m;
  // 1.0 in physical register 0, as the x87 unit keeps it (a double): as
  // MM0 it reads as the 80-bit significand, 0x8000000000000000.
  m.Cpu.Fpr[0].Dbl[0] = 1.0;
  m.Cpu.FpuRawValid[0] = 0;
  m.Cpu.Fsw = 0x3800;  // TOP 7
  m.Cpu.Ftw = 0x3FFF;  // R7 valid... R0-R6 empty
  m.Cpu.Gpr[CPU_RBX] = kCpuSimdData;
  ASSERT_EQ(m.Exec({0x0F, 0x7F, 0x03}), CPU_DONE);  // movq [rbx], mm0
  EXPECT_EQ(m.Peek64(kCpuSimdData), 0x8000000000000000ull);
  EXPECT_EQ(m.Cpu.Fsw & 0x3800, 0) << "TOP becomes 0";
  EXPECT_EQ(m.Cpu.Ftw, 0) << "all registers valid";
  // A write makes the register read, as an 80-bit value, with sign and
  // exponent all ones.
  m.Cpu.Gpr[CPU_RAX] = 0x1122334455667788ull;
  ASSERT_EQ(m.Exec({0x48, 0x0F, 0x6E, 0xD0}), CPU_DONE);  // movq mm2, rax
  alignas(16) std::uint8_t image[512] = {};
  CpuFxsaveImage(&m.Cpu, image, true, 0, true);
  std::uint64_t sig;
  std::uint16_t se;
  std::memcpy(&sig, image + 32 + 16 * 2, 8);
  std::memcpy(&se, image + 32 + 16 * 2 + 8, 2);
  EXPECT_EQ(sig, 0x1122334455667788ull);
  EXPECT_EQ(se, 0xFFFF);
  // EMMS: every register empty, TOP stays 0.
  ASSERT_EQ(m.Exec({0x0F, 0x77}), CPU_DONE);
  EXPECT_EQ(m.Cpu.Ftw, 0xFFFF);
  EXPECT_EQ(m.Cpu.Fsw & 0x3800, 0);
  EXPECT_EQ(m.Exec({0x66, 0x0F, 0x77}), CPU_FAULT_UD);
}

TEST(CpuMmx, ControlRegistersAsTheProcessorTestsThem) {
  struct {
    const char* name;
    std::vector<std::uint8_t> code;
    std::uint64_t cr0_set, cr4_clear;
    TCpuStatus want;
  } cases[] = {
      {"MMX with CR0.TS", {0x0F, 0xFC, 0xC1}, CPU_CR0_TS, 0, CPU_FAULT_NM},
      {"MMX with CR0.EM", {0x0F, 0xFC, 0xC1}, CPU_CR0_EM, 0, CPU_FAULT_UD},
      {"MMX without OSFXSR", {0x0F, 0xFC, 0xC1}, 0, CPU_CR4_OSFXSR, CPU_DONE},
      {"SSE2 integer without OSFXSR", {0x66, 0x0F, 0xFC, 0xC1}, 0, CPU_CR4_OSFXSR, CPU_FAULT_UD},
      {"MOVAPS without OSFXSR", {0x0F, 0x28, 0xC1}, 0, CPU_CR4_OSFXSR, CPU_FAULT_UD},
      {"ADDPS with CR0.TS", {0x0F, 0x58, 0xC1}, CPU_CR0_TS, 0, CPU_FAULT_NM},
      {"MOVNTI without OSFXSR", {0x0F, 0xC3, 0x03}, 0, CPU_CR4_OSFXSR, CPU_DONE},
      {"LDMXCSR without OSFXSR", {0x0F, 0xAE, 0x13}, 0, CPU_CR4_OSFXSR, CPU_FAULT_UD},
      {"STMXCSR with CR0.TS", {0x0F, 0xAE, 0x1B}, CPU_CR0_TS, 0, CPU_FAULT_NM},
      {"FXSAVE with CR0.EM", {0x0F, 0xAE, 0x03}, CPU_CR0_EM, 0, CPU_FAULT_NM},
      {"FXSAVE without OSFXSR", {0x0F, 0xAE, 0x03}, 0, CPU_CR4_OSFXSR, CPU_DONE},
      {"SSSE3 64-bit form with CR0.TS", {0x0F, 0x38, 0x00, 0xC1}, CPU_CR0_TS, 0, CPU_FAULT_NM},
      {"SSSE3 128-bit form without OSFXSR", {0x66, 0x0F, 0x38, 0x00, 0xC1}, 0, CPU_CR4_OSFXSR, CPU_FAULT_UD},
  };
  for (const auto& c : cases) {
    TSimd m;
    m.Cpu.Cr[0] |= c.cr0_set;
    m.Cpu.Cr[4] &= ~c.cr4_clear;
    m.Cpu.Gpr[CPU_RBX] = kCpuSimdData;
    EXPECT_EQ(m.Exec(c.code), c.want) << c.name;
  }
}

// ---- state images ------------------------------------------------------------

TEST(CpuSimdState, FxsaveThenFxrstorGivesTheStateBack) {
  TSimd m;
  const double values[8] = {1.5, 0.0, -0.0, 1e300, 5e-324, -3.25, 0.1, -1e-310};
  for (int i = 0; i < 8; ++i) {
    m.Cpu.Fpr[i].Dbl[0] = values[i];
    m.Cpu.FpuRawValid[i] = 0;
  }
  m.Cpu.Fcw = 0x027F;
  m.Cpu.Fsw = 0x1800 | 0x0020;  // TOP 3, PE
  // R7 empty, R1 and R2 zero, the others valid (5e-324 is a normal 80-bit value).
  m.Cpu.Ftw = 0x3 << 14 | 0x1 << 4 | 0x1 << 2;
  m.Cpu.Mxcsr = 0x7F85;
  for (int i = 0; i < 16; ++i)
    for (int b = 0; b < 16; ++b) m.Cpu.Xmm[i].B[b] = std::uint8_t(i * 16 + b);
  const TCpuContext before = m.Cpu;
  m.Cpu.Gpr[CPU_RBX] = kCpuSimdData;
  ASSERT_EQ(m.Exec({0x0F, 0xAE, 0x03}), CPU_DONE);  // fxsave [rbx]
  EXPECT_EQ(m.Peek64(kCpuSimdData, 2), 0x027Fu);
  EXPECT_EQ(m.Peek64(kCpuSimdData + 4, 1), 0x7Fu) << "abridged tags: R7 empty";
  EXPECT_EQ(m.Peek64(kCpuSimdData + 24, 4), 0x7F85u);
  EXPECT_EQ(m.Peek64(kCpuSimdData + 28, 4), 0xFFFFu);
  // Slot i is ST(i), physical register (TOP + i) & 7: slot 7 is R2, -0.0.
  EXPECT_EQ(m.Peek64(kCpuSimdData + 32 + 16 * 7, 8), 0u);
  EXPECT_EQ(m.Peek64(kCpuSimdData + 40 + 16 * 7, 2), 0x8000u);
  EXPECT_EQ(m.Peek64(kCpuSimdData + 32 + 16 * 5, 8), 0xC000000000000000ull) << "slot 5 is R0, 1.5";
  // Clobber, then restore.
  for (auto& x : m.Cpu.Xmm) x = TCpuVec128{};
  for (auto& f : m.Cpu.Fpr) f.Dbl[0] = 42.0;
  m.Cpu.Fcw = m.Cpu.Fsw = 0;
  m.Cpu.Ftw = 0;
  m.Cpu.Mxcsr = 0x1F80;
  ASSERT_EQ(m.Exec({0x0F, 0xAE, 0x0B}), CPU_DONE);  // fxrstor [rbx]
  EXPECT_EQ(m.Cpu.Fcw, before.Fcw);
  EXPECT_EQ(m.Cpu.Fsw, before.Fsw);
  EXPECT_EQ(m.Cpu.Ftw, before.Ftw);
  EXPECT_EQ(m.Cpu.Mxcsr, before.Mxcsr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(m.Cpu.Fpr[i].Q[0], before.Fpr[i].Q[0]) << "R" << i;
  for (int i = 0; i < 16; ++i) EXPECT_EQ(std::memcmp(m.Cpu.Xmm[i].B, before.Xmm[i].B, 16), 0) << "xmm" << i;
}

TEST(CpuSimdState, FaultsOfTheStateInstructions) {
  {  // Misaligned area.
    TSimd m;
    m.Cpu.Gpr[CPU_RBX] = kCpuSimdData + 8;
    EXPECT_EQ(m.Exec({0x0F, 0xAE, 0x03}), CPU_FAULT_GP);
    EXPECT_EQ(m.Cpu.ErrorCode, 0u);
  }
  {  // Reserved MXCSR bits in an FXRSTOR image: #GP, nothing loaded.
    TSimd m;
    m.Cpu.Gpr[CPU_RBX] = kCpuSimdData;
    ASSERT_EQ(m.Exec({0x0F, 0xAE, 0x03}), CPU_DONE);
    const std::uint32_t bad = 0x00010000;
    m.Poke(kCpuSimdData + 24, &bad, 4);
    m.Cpu.Fcw = 0x0040;
    EXPECT_EQ(m.Exec({0x0F, 0xAE, 0x0B}), CPU_FAULT_GP);
    EXPECT_EQ(m.Cpu.Fcw, 0x0040);
    EXPECT_EQ(m.Cpu.Mxcsr, 0x1F80u);
  }
  {  // LDMXCSR: every bit below 16 accepted, any above refused.
    TSimd m;
    m.Cpu.Gpr[CPU_RBX] = kCpuSimdData;
    std::uint32_t v = 0xFFFF;
    m.Poke(kCpuSimdData, &v, 4);
    EXPECT_EQ(m.Exec({0x0F, 0xAE, 0x13}), CPU_DONE);
    EXPECT_EQ(m.Cpu.Mxcsr, 0xFFFFu);
    v = 0x10000;
    m.Poke(kCpuSimdData, &v, 4);
    EXPECT_EQ(m.Exec({0x0F, 0xAE, 0x13}), CPU_FAULT_GP);
    EXPECT_EQ(m.Cpu.Mxcsr, 0xFFFFu);
  }
  {  // Fast save: 64-bit kernel code with EFER.FFXSR leaves the XMM area alone.
    TSimd m(CPU_MODE_LONG, true);
    m.Cpu.Msr[CPU_MSR_EFER].Value |= 1u << 14;
    m.Cpu.Gpr[CPU_RBX] = kCpuSimdData;
    std::vector<std::uint8_t> marker(512, 0xA5);
    m.Poke(kCpuSimdData, marker.data(), marker.size());
    m.Cpu.Xmm[0].Q[0] = 1;
    ASSERT_EQ(m.Exec({0x0F, 0xAE, 0x03}), CPU_DONE);
    EXPECT_EQ(m.Peek64(kCpuSimdData + 160), 0xA5A5A5A5A5A5A5A5ull);
    EXPECT_EQ(m.Peek64(kCpuSimdData + 24, 4), 0x1F80u);
  }
  {  // CLFLUSH reads one byte: an absent page faults; the fences do nothing.
    TSimd m;
    m.Cpu.Gpr[CPU_RBX] = 0x900000;
    EXPECT_EQ(m.Exec({0x0F, 0xAE, 0x3B}), CPU_FAULT_PF);
    for (std::uint8_t modrm : {0xE8, 0xF0, 0xF8}) EXPECT_EQ(m.Exec({0x0F, 0xAE, modrm}), CPU_DONE);
    EXPECT_EQ(m.Exec({0x0F, 0xAE, 0x2B}), CPU_FAULT_UD) << "0F AE /5 with memory";
    // Prefetches touch no memory.
    EXPECT_EQ(m.Exec({0x0F, 0x0D, 0x0B}), CPU_DONE);
    EXPECT_EQ(m.Exec({0x0F, 0x18, 0x03}), CPU_DONE);
    EXPECT_EQ(m.Exec({0x0F, 0x18, 0xC0}), CPU_DONE);
    EXPECT_EQ(m.Exec({0x0F, 0x0D, 0xC0}), CPU_FAULT_UD);
    EXPECT_EQ(m.Exec({0x0F, 0x0E}), CPU_DONE);  // FEMMS
    EXPECT_EQ(m.Cpu.Ftw, 0xFFFF);
  }
}

TEST(CpuSimdState, MaskedStoreTouchesOnlySelectedBytes) {
  TSimd m(CPU_MODE_PROT32);
  m.Cpu.Gpr[CPU_RDI] = kCpuSimdData;
  CpuMmxWrite(&m.Cpu, 0, 0x1122334455667788ull);
  CpuMmxWrite(&m.Cpu, 1, 0);  // no byte selected
  m.Cpu.Seg[CPU_SEG_DS].Access = 0;  // not present
  EXPECT_EQ(m.Exec({0x0F, 0xF7, 0xC1}), CPU_DONE) << "an empty mask checks nothing";
  CpuMmxWrite(&m.Cpu, 1, 0x8000000000000080ull);
  EXPECT_EQ(m.Exec({0x0F, 0xF7, 0xC1}), CPU_FAULT_GP);
  m.Cpu.Seg[CPU_SEG_DS].Access = 0xF3;
  EXPECT_EQ(m.Exec({0x0F, 0xF7, 0xC1}), CPU_DONE);
  EXPECT_EQ(m.Peek64(kCpuSimdData), 0x1100000000000088ull);
}

// ---- floating point ------------------------------------------------------------

// Corners of the compares and MIN/MAX that are easy to get wrong, as the
// processor answers them.
TEST(CpuSseFloat, OrderedPredicatesAndMinMaxFollowTheProcessor) {
  const std::uint32_t qnan = 0x7FC00000, one = Bits(1.0f);
  const bool want[8] = {false, false, false, true, true, true, true, false};
  for (unsigned pred = 0; pred < 8; ++pred) {
    TSimd m;
    m.Cpu.Xmm[0].D[0] = one;
    m.Cpu.Xmm[1].D[0] = qnan;
    ASSERT_EQ(m.Exec({0xF3, 0x0F, 0xC2, 0xC1, std::uint8_t(pred | 0x08)}), CPU_DONE);
    EXPECT_EQ(m.Cpu.Xmm[0].D[0], want[pred] ? ~0u : 0u) << "predicate " << pred << " on (1, NaN)";
  }
  // COMISS of an unordered pair: ZF, PF, CF set; OF, SF, AF cleared.
  TSimd m;
  m.Cpu.Xmm[0].D[0] = qnan;
  m.Cpu.Xmm[1].D[0] = one;
  m.Cpu.Rflags = 0x2 | CPU_FLAG_OF | CPU_FLAG_SF | CPU_FLAG_AF;
  ASSERT_EQ(m.Exec({0x0F, 0x2E, 0xC1}), CPU_DONE);
  EXPECT_EQ(m.Cpu.Rflags & 0x8D5, CPU_FLAG_ZF | CPU_FLAG_PF | CPU_FLAG_CF);
  // MINSS/MAXSS: an unordered pair and an equal pair give the source.
  struct {
    std::uint8_t op;
    std::uint32_t d, s, want;
  } minmax[] = {{0x5D, Bits(0.0f), Bits(-0.0f), Bits(-0.0f)}, {0x5F, Bits(-0.0f), Bits(0.0f), Bits(0.0f)},
                {0x5D, qnan, one, one},                      {0x5F, one, qnan, qnan}};
  for (const auto& c : minmax) {
    TSimd t;
    t.Cpu.Xmm[0].D[0] = c.d;
    t.Cpu.Xmm[1].D[0] = c.s;
    ASSERT_EQ(t.Exec({0xF3, 0x0F, c.op, 0xC1}), CPU_DONE);
    EXPECT_EQ(t.Cpu.Xmm[0].D[0], c.want) << std::hex << int(c.op) << " " << c.d << " " << c.s;
  }
}

TEST(CpuSseFloat, RoundingAndExceptionsComeFromTheGuestMxcsr) {
  struct {
    const char* name;
    std::vector<std::uint8_t> code;  // op xmm0, xmm1 or op eax, xmm1
    std::uint32_t mxcsr, x0, x1;
    std::uint32_t want_x0, want_flags;
    TCpuStatus want = CPU_DONE;
    std::uint64_t want_rax = 0;
  } cases[] = {
      {"RCPSS is the rounded quotient", {0xF3, 0x0F, 0x53, 0xC1}, 0x1F80, 0, Bits(3.0f), 0x3EAAAAABu, 0},
      {"CVTSI2SS nearest", {0xF3, 0x0F, 0x2A, 0xC0}, 0x1F80, 0, 0, Bits(16777216.0f), 0x20},
      {"CVTSI2SS up", {0xF3, 0x0F, 0x2A, 0xC0}, 0x5F80, 0, 0, Bits(16777218.0f), 0x20},
      {"ADDSS 1 + 2^-30 up", {0xF3, 0x0F, 0x58, 0xC1}, 0x5F80, Bits(1.0f), 0x30800000, 0x3F800001u, 0x20},
      {"ADDSS 1 + 2^-30 toward zero", {0xF3, 0x0F, 0x58, 0xC1}, 0x7F80, Bits(1.0f), 0x30800000, Bits(1.0f), 0x20},
      {"DIVSS by zero, masked", {0xF3, 0x0F, 0x5E, 0xC1}, 0x1F80, Bits(1.0f), 0, 0x7F800000u, 0x04},
      {"DIVSS by zero, unmasked", {0xF3, 0x0F, 0x5E, 0xC1}, 0x1D80, Bits(1.0f), 0, Bits(1.0f), 0x04, CPU_FAULT_XM},
      {"SQRTSS of -1", {0xF3, 0x0F, 0x51, 0xC1}, 0x1F80, 0, Bits(-1.0f), 0xFFC00000u, 0x01},
      {"MULSS tiny, flush to zero", {0xF3, 0x0F, 0x59, 0xC1}, 0x9F80, 0x00800000, Bits(0.5f), 0, 0x30},
      {"MULSS tiny, denormal kept", {0xF3, 0x0F, 0x59, 0xC1}, 0x1F80, 0x00800000, Bits(0.5f), 0x00400000u, 0},
      {"ADDSS denormal operand, DAZ", {0xF3, 0x0F, 0x58, 0xC1}, 0x1FC0, 0x00000001, 0x00000001, 0, 0},
      {"ADDSS denormal operand", {0xF3, 0x0F, 0x58, 0xC1}, 0x1F80, 0x00000001, 0x00000001, 0x00000002u, 0x02},
  };
  for (const auto& c : cases) {
    TSimd m;
    m.Cpu.Mxcsr = c.mxcsr;
    m.Cpu.Xmm[0].D[0] = c.x0;
    m.Cpu.Xmm[1].D[0] = c.x1;
    m.Cpu.Gpr[CPU_RAX] = 16777217;
    EXPECT_EQ(m.Exec(c.code), c.want) << c.name;
    EXPECT_EQ(m.Cpu.Xmm[0].D[0], c.want_x0) << c.name;
    EXPECT_EQ(m.Cpu.Mxcsr & 0x3F, c.want_flags) << c.name;
  }
  // Conversions to integers round by MXCSR.RC.
  struct {
    std::uint32_t mxcsr;
    std::uint64_t want;
  } round[] = {{0x1F80, 0}, {0x3F80, 0xFFFFFFFF}, {0x5F80, 0}, {0x7F80, 0}};
  for (const auto& r : round) {
    TSimd m;
    m.Cpu.Mxcsr = r.mxcsr;
    m.Cpu.Xmm[1].D[0] = Bits(-0.5f);
    m.Cpu.Gpr[CPU_RAX] = ~0ull;
    ASSERT_EQ(m.Exec({0xF3, 0x0F, 0x2D, 0xC1}), CPU_DONE);  // cvtss2si eax, xmm1
    EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], r.want) << std::hex << r.mxcsr;
  }
}

// Whatever the guest puts in MXCSR, the host's own floating-point state is
// untouched: no host instruction ever runs under it.
TEST(CpuSseFloat, GuestMxcsrNeverReachesTheHost) {
  const unsigned host_csr = _mm_getcsr();
  const int host_round = std::fegetround();
  std::feclearexcept(FE_ALL_EXCEPT);
  _mm_setcsr(host_csr & ~0x3Fu);
  const std::uint32_t guest[] = {0x0000, 0x7F80 | 0x8040, 0x3F80, 0xFFFF};
  const std::vector<std::uint8_t> ops[] = {
      {0x0F, 0x5E, 0xC1},        // divps
      {0x66, 0x0F, 0x51, 0xC1},  // sqrtpd
      {0x0F, 0x59, 0xC1},        // mulps
      {0xF2, 0x0F, 0x2D, 0xC1},  // cvtsd2si
      {0x0F, 0xAE, 0x13},        // ldmxcsr
  };
  for (std::uint32_t g : guest) {
    for (const auto& op : ops) {
      TSimd m;
      m.Cpu.Mxcsr = g;
      m.Cpu.Xmm[0].Q[0] = 0x0000000100800000ull;
      m.Cpu.Xmm[1].Q[0] = 0x8000000000000001ull;
      m.Cpu.Gpr[CPU_RBX] = kCpuSimdData;
      m.Poke(kCpuSimdData, &g, 4);
      m.Exec(op);
    }
  }
  EXPECT_EQ(_mm_getcsr() & ~0x3Fu, host_csr & ~0x3Fu);
  EXPECT_EQ(_mm_getcsr() & 0x3Fu, 0u) << "no host exception flag was raised";
  EXPECT_EQ(std::fegetround(), host_round);
  _mm_setcsr(host_csr);
}

// A run sets the host's inexact flag at its first SSE instruction and clears
// it at its end; a run nested in a step callback on the same context, before
// or after the outer run's first SSE instruction, leaves the outer run's
// state as it was. Each scenario runs twice, so that the second time the
// kept blocks' direct handlers take the quiet path. Afterwards the host's
// MXCSR is as before and the products are the host's.
struct TNestedSse {
  std::uint32_t At = 0;     // the outer step after which the nested run runs
  std::uint32_t Outer = 0;  // outer steps so far
  std::uint32_t HostCsrAfterNested = 0;
};

std::uint8_t NestedStep(TCpuContext*, TCpuStatus status) {
  return status > CPU_BRANCH ? CPU_STEP_STOP : 0;
}

std::uint8_t OuterStep(TCpuContext* cpu, TCpuStatus status) {
  auto* t = static_cast<TNestedSse*>(cpu->HostSlot5);
  if (status > CPU_BRANCH) return CPU_STEP_STOP;
  if (t->Outer++ == t->At) {
    const std::uint64_t rip = cpu->Rip;
    cpu->Rip = 0x401100;
    cpu->OnStep = NestedStep;
    EXPECT_EQ(CpuRun(cpu), CPU_STEP_STOP);
    EXPECT_EQ(cpu->LastStatus, CPU_FAULT_BP);
    cpu->OnStep = OuterStep;
    cpu->Rip = rip;
    t->HostCsrAfterNested = _mm_getcsr();
  }
  return 0;
}

TEST(CpuSseFloat, RunsNestedOnOneContextPutTheHostsInexactFlagBack) {
  const TCleanHostCsr csr;
  const double a = 1.1, b = 1.3, c = 1.7, d = 1.9;
  volatile double x = a, y = c;
  x = x * b;
  x = x * b;
  x = x * b;
  y = y * d;
  y = y * d;
  const std::uint64_t outerProduct = std::bit_cast<std::uint64_t>(double(x));
  const std::uint64_t nestedProduct = std::bit_cast<std::uint64_t>(double(y));
  _mm_setcsr(0x1F80);
  for (const std::uint32_t at : {0u, 1u}) {
    TTestMachine m(CPU_MODE_LONG, false);
    m.Cpu.Cr[4] |= 0x600;
    // nop; mulsd xmm0, xmm1 (three times); int3
    m.LoadCode(0x401000, {0x90, 0xF2, 0x0F, 0x59, 0xC1, 0xF2, 0x0F, 0x59, 0xC1, 0xF2, 0x0F, 0x59,
                          0xC1, 0xCC});
    // mulsd xmm2, xmm3 (twice); int3
    m.Poke(0x401100, {0xF2, 0x0F, 0x59, 0xD3, 0xF2, 0x0F, 0x59, 0xD3, 0xCC});
    for (int round = 0; round < 2; ++round) {
      const std::string where = "nested after step " + std::to_string(at) + ", round " +
                                std::to_string(round);
      m.Cpu.Rip = 0x401000;
      m.Cpu.Mxcsr = 0x1FA0;  // the guest's inexact flag set: the quiet case
      m.Cpu.Xmm[0].Q[0] = std::bit_cast<std::uint64_t>(a);
      m.Cpu.Xmm[1].Q[0] = std::bit_cast<std::uint64_t>(b);
      m.Cpu.Xmm[2].Q[0] = std::bit_cast<std::uint64_t>(c);
      m.Cpu.Xmm[3].Q[0] = std::bit_cast<std::uint64_t>(d);
      TNestedSse t;
      t.At = at;
      m.Cpu.OnStep = OuterStep;
      m.Cpu.HostSlot5 = &t;
      EXPECT_EQ(CpuRun(&m.Cpu), CPU_STEP_STOP) << where;
      EXPECT_EQ(m.Cpu.LastStatus, CPU_FAULT_BP) << where;
      EXPECT_EQ(_mm_getcsr(), 0x1F80u) << where << ": the host's MXCSR after the run";
      EXPECT_EQ(t.HostCsrAfterNested & ~0x20u, 0x1F80u) << where;
      EXPECT_EQ(m.Cpu.Xmm[0].Q[0], outerProduct) << where;
      EXPECT_EQ(m.Cpu.Xmm[2].Q[0], nestedProduct) << where;
      EXPECT_EQ(m.Cpu.Mxcsr, 0x1FA0u) << where;
      _mm_setcsr(0x1F80);
    }
  }
}

}  // namespace
