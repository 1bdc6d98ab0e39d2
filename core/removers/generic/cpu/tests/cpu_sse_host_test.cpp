// The SSE routines' common case runs on the host's own floating point
// (normal or zero operands, a normal result away from the underflow and
// overflow thresholds, rounding to nearest): results and flags must still
// be what the processor gives under the guest's MXCSR. The oracle is the
// host processor itself, run here with that MXCSR (every exception masked)
// for each operation. The operands lean towards the cases the shortcut must
// get exactly right: exact and inexact results side by side (short
// significands, integers, powers of two), results near the thresholds,
// zeros; every rounding mode and flush-to-zero with denormals-are-zero.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <random>
#include <string>

#include "cpu/cpu_sse_float.h"

#if defined(__x86_64__)

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

// The processor's answer: `insn` on a (destination) and b under `mxcsr`,
// with the flags it raised.
#define HOST_OP(insn)                                                                            \
  [](u32 mxcsr, u64 a, u64 b, u32* flags) {                                                      \
    u32 saved = 0, after = 0;                                                                    \
    asm volatile("stmxcsr %[saved]\n\tldmxcsr %[ctl]\n\t" insn " %[b], %[a]\n\t"                 \
                 "stmxcsr %[after]\n\tldmxcsr %[saved]"                                          \
                 : [a] "+x"(a), [saved] "+m"(saved), [after] "=m"(after)                         \
                 : [b] "x"(b), [ctl] "m"(mxcsr));                                                \
    *flags = after & 0x3F;                                                                       \
    return a;                                                                                    \
  }

struct TOp {
  const char* Name;
  bool Single;
  u64 (*Host)(u32 mxcsr, u64 a, u64 b, u32* flags);
  u64 (*Emulated)(TSseEnv* env, u64 a, u64 b);
};

// The operations as the handlers call them (a is the destination).
const TOp kOps[] = {
    {"addsd", false, HOST_OP("addsd"), [](TSseEnv* e, u64 a, u64 b) { return SseAdd<u64>(e, a, b); }},
    {"subsd", false, HOST_OP("subsd"), [](TSseEnv* e, u64 a, u64 b) { return SseSub<u64>(e, a, b); }},
    {"mulsd", false, HOST_OP("mulsd"), [](TSseEnv* e, u64 a, u64 b) { return SseMul<u64>(e, a, b); }},
    {"divsd", false, HOST_OP("divsd"), [](TSseEnv* e, u64 a, u64 b) { return SseDiv<u64>(e, a, b); }},
    {"sqrtsd", false, HOST_OP("sqrtsd"), [](TSseEnv* e, u64, u64 b) { return SseSqrt<u64>(e, b); }},
    {"addss", true, HOST_OP("addss"),
     [](TSseEnv* e, u64 a, u64 b) { return u64(SseAdd<u32>(e, u32(a), u32(b))); }},
    {"subss", true, HOST_OP("subss"),
     [](TSseEnv* e, u64 a, u64 b) { return u64(SseSub<u32>(e, u32(a), u32(b))); }},
    {"mulss", true, HOST_OP("mulss"),
     [](TSseEnv* e, u64 a, u64 b) { return u64(SseMul<u32>(e, u32(a), u32(b))); }},
    {"divss", true, HOST_OP("divss"),
     [](TSseEnv* e, u64 a, u64 b) { return u64(SseDiv<u32>(e, u32(a), u32(b))); }},
    {"sqrtss", true, HOST_OP("sqrtss"),
     [](TSseEnv* e, u64, u64 b) { return u64(SseSqrt<u32>(e, u32(b))); }},
    // Conversions between the formats: b converted into a's low element.
    {"cvtss2sd", false, HOST_OP("cvtss2sd"),
     [](TSseEnv* e, u64, u64 b) { return SseFloatToDouble(e, u32(b)); }},
    {"cvtsd2ss", true, HOST_OP("cvtsd2ss"),
     [](TSseEnv* e, u64, u64 b) { return u64(SseDoubleToFloat(e, b)); }},
};

// Control settings: the four rounding modes, and flush-to-zero with
// denormals-are-zero; every exception masked.
constexpr u32 kControls[] = {0x1F80, 0x3F80, 0x5F80, 0x7F80, 0x9FC0};

// An operand of the given format: mostly normal numbers whose significand
// has few or many bits and whose exponent lies anywhere, at the extremes,
// or near the other operand's (so that sums cancel and products and
// quotients land near the thresholds); sometimes a zero or a small integer.
template <class U>
U Operand(std::mt19937_64& rng, int nearExp) {
  constexpr bool single = sizeof(U) == 4;
  constexpr int m = single ? 23 : 52, bias = single ? 127 : 1023, maxExp = single ? 254 : 2046;
  const U sign = U(rng() & 1) << (single ? 31 : 63);
  switch (rng() % 8) {
    case 0: return sign;  // a zero
    case 1: {             // a small integer
      const auto v = std::int32_t(rng() % 4096) - 2048;
      if constexpr (single) return std::bit_cast<U>(float(v));
      else return std::bit_cast<U>(double(v));
    }
    default: break;
  }
  int exp;
  switch (rng() % 4) {
    case 0: exp = 1 + int(rng() % 8); break;                    // near the smallest normals
    case 1: exp = maxExp - int(rng() % 8); break;               // near the largest
    case 2: exp = std::clamp(nearExp + int(rng() % 9) - 4, 1, maxExp); break;
    default: exp = 1 + int(rng() % maxExp); break;
  }
  if (rng() % 4 == 0) exp = bias + int(rng() % 40) - 20;        // ordinary magnitudes
  // Few significant bits (exact results) or any.
  const unsigned bits = rng() % 2 ? unsigned(rng() % 6) : unsigned(m);
  U frac = U(rng()) & ((U(1) << m) - 1);
  if (bits < unsigned(m)) frac &= ~((U(1) << (m - bits)) - 1);
  return sign | (U(exp) << m) | frac;
}

template <class U>
int ExponentOf(U v) {
  return sizeof(U) == 4 ? int((v >> 23) & 0xFF) : int((v >> 52) & 0x7FF);
}

TEST(CpuSseHost, HostShortcutsAnswerAsTheProcessor) {
  std::mt19937_64 rng(0x55E40057u);
  unsigned mismatches = 0;
  for (const TOp& op : kOps) {
    for (u32 control : kControls) {
      for (int i = 0; i < 6000; ++i) {
        u64 a, b;
        if (op.Single) {
          a = Operand<u32>(rng, 127);
          b = Operand<u32>(rng, ExponentOf(u32(a)));
        } else {
          a = Operand<u64>(rng, 1023);
          b = Operand<u64>(rng, ExponentOf(a));
        }
        // cvtsd2ss takes a double source whatever the destination.
        if (std::string(op.Name) == "cvtsd2ss") b = Operand<u64>(rng, 1023 - 127 + ExponentOf(u32(a)));
        if (std::string(op.Name) == "cvtss2sd") b = Operand<u32>(rng, 127);
        u32 hostFlags = 0;
        u64 want = op.Host(control, a, b, &hostFlags);
        if (op.Single) want &= 0xFFFFFFFFu;
        if (std::string(op.Name) == "cvtss2sd" || !op.Single) want = want;  // the low element
        TSseEnv env{control, 0};
        const u64 got = op.Emulated(&env, a, b);
        if (got != want || env.Flags != hostFlags) {
          if (++mismatches <= 10)
            ADD_FAILURE() << op.Name << " mxcsr " << std::hex << control << " a " << a << " b " << b
                          << ": processor " << want << " flags " << hostFlags << ", emulated "
                          << got << " flags " << env.Flags;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Conversions to integers (CVTSD2SI and CVTTSD2SI, 32 and 64 bits) and from
// them (CVTSI2SD, CVTSI2SS) against the processor.
TEST(CpuSseHost, IntegerConversionsAnswerAsTheProcessor) {
  std::mt19937_64 rng(0xC0417u);
  unsigned mismatches = 0;
  for (u32 control : kControls) {
    for (int i = 0; i < 20000; ++i) {
      u64 a = Operand<u64>(rng, 1023 + int(rng() % 70));
      if (rng() % 3 == 0) a = std::bit_cast<u64>(double(std::int64_t(rng() >> (rng() % 64))) / 4);
      for (int form = 0; form < 4; ++form) {
        const bool is64 = form & 1, truncate = form & 2;
        u32 saved = 0, after = 0;
        std::int64_t want;
        const double x = std::bit_cast<double>(a);
        if (is64) {
          if (truncate)
            asm volatile("stmxcsr %[s]\n\tldmxcsr %[c]\n\tcvttsd2si %[x], %[r]\n\tstmxcsr %[f]\n\tldmxcsr %[s]"
                         : [r] "=r"(want), [s] "+m"(saved), [f] "=m"(after) : [x] "x"(x), [c] "m"(control));
          else
            asm volatile("stmxcsr %[s]\n\tldmxcsr %[c]\n\tcvtsd2si %[x], %[r]\n\tstmxcsr %[f]\n\tldmxcsr %[s]"
                         : [r] "=r"(want), [s] "+m"(saved), [f] "=m"(after) : [x] "x"(x), [c] "m"(control));
        } else {
          std::int32_t w;
          if (truncate)
            asm volatile("stmxcsr %[s]\n\tldmxcsr %[c]\n\tcvttsd2si %[x], %[r]\n\tstmxcsr %[f]\n\tldmxcsr %[s]"
                         : [r] "=r"(w), [s] "+m"(saved), [f] "=m"(after) : [x] "x"(x), [c] "m"(control));
          else
            asm volatile("stmxcsr %[s]\n\tldmxcsr %[c]\n\tcvtsd2si %[x], %[r]\n\tstmxcsr %[f]\n\tldmxcsr %[s]"
                         : [r] "=r"(w), [s] "+m"(saved), [f] "=m"(after) : [x] "x"(x), [c] "m"(control));
          want = w;
        }
        TSseEnv env{control, 0};
        const std::int64_t got = SseToInt<u64>(&env, a, is64, truncate);
        if (got != want || env.Flags != (after & 0x3F)) {
          if (++mismatches <= 10)
            ADD_FAILURE() << "to integer form " << form << " mxcsr " << std::hex << control << " a " << a
                          << ": processor " << want << " flags " << (after & 0x3F) << ", emulated "
                          << got << " flags " << env.Flags;
        }
      }
      const std::int64_t v = std::int64_t(rng()) >> (rng() % 64);
      for (int single = 0; single < 2; ++single) {
        u32 saved = 0, after = 0;
        u64 want = 0;
        if (single) {
          float f;
          asm volatile("stmxcsr %[s]\n\tldmxcsr %[c]\n\tcvtsi2ss %[v], %[r]\n\tstmxcsr %[f]\n\tldmxcsr %[s]"
                       : [r] "=x"(f), [s] "+m"(saved), [f] "=m"(after) : [v] "r"(v), [c] "m"(control));
          want = std::bit_cast<u32>(f);
        } else {
          double d;
          asm volatile("stmxcsr %[s]\n\tldmxcsr %[c]\n\tcvtsi2sd %[v], %[r]\n\tstmxcsr %[f]\n\tldmxcsr %[s]"
                       : [r] "=x"(d), [s] "+m"(saved), [f] "=m"(after) : [v] "r"(v), [c] "m"(control));
          want = std::bit_cast<u64>(d);
        }
        TSseEnv env{control, 0};
        const u64 got = single ? u64(SseFromInt<u32>(&env, v)) : SseFromInt<u64>(&env, v);
        if (got != want || env.Flags != (after & 0x3F)) {
          if (++mismatches <= 10)
            ADD_FAILURE() << "from integer " << std::dec << v << (single ? " to single" : " to double")
                          << " mxcsr " << std::hex << control << ": processor " << want << " flags "
                          << (after & 0x3F) << ", emulated " << got << " flags " << env.Flags;
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// Whatever a guest does, the host's own MXCSR is the same after the
// routines as before them (they only read it).
TEST(CpuSseHost, HostControlWordIsLeftAlone) {
  u32 original = 0, before = 0, after = 0;
  asm volatile("stmxcsr %0" : "=m"(original));
  before = original & ~0x3Fu;  // no flags raised yet
  asm volatile("ldmxcsr %0" : : "m"(before));
  TSseEnv env{0x7FC0, 0};  // toward zero, denormals-are-zero
  SseAdd<u64>(&env, std::bit_cast<u64>(1.0), std::bit_cast<u64>(1e-30));
  env.Control = 0x1F80;
  SseMul<u64>(&env, std::bit_cast<u64>(3.0), std::bit_cast<u64>(1.0 / 3));
  SseDiv<u32>(&env, std::bit_cast<u32>(1.0f), std::bit_cast<u32>(3.0f));
  SseAdd<u64>(&env, std::bit_cast<u64>(1.0), std::bit_cast<u64>(1e-30));
  SseSqrt<u64>(&env, std::bit_cast<u64>(2.0));
  SseToInt<u64>(&env, std::bit_cast<u64>(2.5), true, true);
  SseDoubleToFloat(&env, std::bit_cast<u64>(0.1));
  asm volatile("stmxcsr %0" : "=m"(after));
  asm volatile("ldmxcsr %0" : : "m"(original));
  EXPECT_EQ(env.Flags, u32(CPU_MXCSR_PE));  // inexact results, computed by the host
  EXPECT_EQ(after, before);
}

}  // namespace

#endif
