// The SSE floating-point instructions that run as the host's own
// instruction while the guest's MXCSR is the reset value (see
// cpu_sse_host.h): every instruction, run in the CPU, must give what the
// host processor gives under the guest's MXCSR, whatever the host's own
// MXCSR holds when the guest runs (no flags, some, all of them, another
// rounding, flush-to-zero), and leave the host's MXCSR exactly as it was.
// The guest's MXCSR goes through the reset value with and without flags
// already raised (the direct case and the cases next to it), the other
// roundings, DAZ and FTZ, and unmasked exceptions; the operands through
// zeros, denormals, infinities, quiet and signalling NaNs with payloads,
// values near the overflow threshold and the integer range.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/cpu_simd.h"
#include "cpu/tests/cpu_test_machine.h"

#if defined(__GNUC__) && (defined(__x86_64__) || (defined(__i386__) && defined(__SSE2__)))

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using TDirectV2d = double __attribute__((vector_size(16)));

constexpr std::uint64_t kDirectCode = 0x401000;
constexpr std::uint64_t kDirectData = 0x200000;

u32 DirectHostCsr() {
  u32 v;
  asm volatile("stmxcsr %0" : "=m"(v));
  return v;
}
void DirectSetHostCsr(u32 v) { asm volatile("ldmxcsr %0" : : "m"(v)); }

// The processor's answer for one form: the destination a (XMM0) and the
// source b (XMM1, or RCX) under `mxcsr` with every exception masked; the result in
// *a (XMM forms) or *out (the ZF, PF and CF of a compare, or the integer of
// a conversion), the flags raised in *flags.
using TDirectHost = void (*)(u32 mxcsr, TCpuVec128* a, const TCpuVec128& b, u64* out, u32* flags);

#define DIRECT_CSR_IN "stmxcsr %[saved]\n\tldmxcsr %[ctl]\n\t"
#define DIRECT_CSR_OUT "\n\tstmxcsr %[after]\n\tldmxcsr %[saved]"

#define DIRECT_XMM(insn)                                                                    \
  [](u32 mxcsr, TCpuVec128* a, const TCpuVec128& b, u64*, u32* flags) {                     \
    TDirectV2d x, y;                                                                        \
    std::memcpy(&x, a, 16);                                                                 \
    std::memcpy(&y, &b, 16);                                                                \
    u32 saved = 0, after = 0;                                                               \
    asm volatile(DIRECT_CSR_IN insn " %[y], %[x]" DIRECT_CSR_OUT                            \
                 : [x] "+x"(x), [saved] "+m"(saved), [after] "=m"(after)                    \
                 : [y] "x"(y), [ctl] "m"(mxcsr));                                           \
    std::memcpy(a, &x, 16);                                                                 \
    *flags = after & 0x3F;                                                                  \
  }

#define DIRECT_ORDER(insn)                                                                  \
  [](u32 mxcsr, TCpuVec128* a, const TCpuVec128& b, u64* out, u32* flags) {                 \
    TDirectV2d x, y;                                                                        \
    std::memcpy(&x, a, 16);                                                                 \
    std::memcpy(&y, &b, 16);                                                                \
    u32 saved = 0, after = 0;                                                               \
    bool z, p, c;                                                                           \
    asm volatile(DIRECT_CSR_IN insn " %[y], %[x]" DIRECT_CSR_OUT                            \
                 : "=@ccz"(z), "=@ccp"(p), "=@ccc"(c), [saved] "+m"(saved),                 \
                   [after] "=m"(after)                                                      \
                 : [x] "x"(x), [y] "x"(y), [ctl] "m"(mxcsr));                               \
    *out = (z ? CPU_FLAG_ZF : 0) | (p ? CPU_FLAG_PF : 0) | (c ? CPU_FLAG_CF : 0);           \
    *flags = after & 0x3F;                                                                  \
  }

#define DIRECT_TO_INT(insn, type)                                                           \
  [](u32 mxcsr, TCpuVec128*, const TCpuVec128& b, u64* out, u32* flags) {                   \
    TDirectV2d y;                                                                           \
    std::memcpy(&y, &b, 16);                                                                \
    u32 saved = 0, after = 0;                                                               \
    type r;                                                                                 \
    asm volatile(DIRECT_CSR_IN insn " %[y], %[r]" DIRECT_CSR_OUT                            \
                 : [r] "=r"(r), [saved] "+m"(saved), [after] "=m"(after)                    \
                 : [y] "x"(y), [ctl] "m"(mxcsr));                                           \
    *out = sizeof(type) == 8 ? u64(r) : u64(u32(r));                                        \
    *flags = after & 0x3F;                                                                  \
  }

// CVTSI2SD/CVTSI2SS: the source is the low element of b as an integer
// (RCX in the guest).
#define DIRECT_FROM_INT(insn, type)                                                         \
  [](u32 mxcsr, TCpuVec128* a, const TCpuVec128& b, u64*, u32* flags) {                     \
    TDirectV2d x;                                                                           \
    std::memcpy(&x, a, 16);                                                                 \
    const type y = type(b.Q[0]);                                                            \
    u32 saved = 0, after = 0;                                                               \
    asm volatile(DIRECT_CSR_IN insn " %[y], %[x]" DIRECT_CSR_OUT                            \
                 : [x] "+x"(x), [saved] "+m"(saved), [after] "=m"(after)                    \
                 : [y] "r"(y), [ctl] "m"(mxcsr));                                           \
    std::memcpy(a, &x, 16);                                                                 \
    *flags = after & 0x3F;                                                                  \
  }

enum TDirectResult { kDirectXmm, kDirectFlags, kDirectGpr };

struct TDirectForm {
  const char* Name;
  std::vector<std::uint8_t> Code;  // XMM0 the destination, XMM1 (or [RBX]) the source
  bool Single;
  TDirectResult Result;
  TDirectHost Host;
};

const TDirectForm kDirectForms[] = {
    {"addsd", {0xF2, 0x0F, 0x58, 0xC1}, false, kDirectXmm, DIRECT_XMM("addsd")},
    {"subsd", {0xF2, 0x0F, 0x5C, 0xC1}, false, kDirectXmm, DIRECT_XMM("subsd")},
    {"mulsd", {0xF2, 0x0F, 0x59, 0xC1}, false, kDirectXmm, DIRECT_XMM("mulsd")},
    {"divsd", {0xF2, 0x0F, 0x5E, 0xC1}, false, kDirectXmm, DIRECT_XMM("divsd")},
    {"sqrtsd", {0xF2, 0x0F, 0x51, 0xC1}, false, kDirectXmm, DIRECT_XMM("sqrtsd")},
    {"minsd", {0xF2, 0x0F, 0x5D, 0xC1}, false, kDirectXmm, DIRECT_XMM("minsd")},
    {"maxsd", {0xF2, 0x0F, 0x5F, 0xC1}, false, kDirectXmm, DIRECT_XMM("maxsd")},
    {"mulsd from memory", {0xF2, 0x0F, 0x59, 0x03}, false, kDirectXmm, DIRECT_XMM("mulsd")},
    {"addss", {0xF3, 0x0F, 0x58, 0xC1}, true, kDirectXmm, DIRECT_XMM("addss")},
    {"subss", {0xF3, 0x0F, 0x5C, 0xC1}, true, kDirectXmm, DIRECT_XMM("subss")},
    {"mulss", {0xF3, 0x0F, 0x59, 0xC1}, true, kDirectXmm, DIRECT_XMM("mulss")},
    {"divss", {0xF3, 0x0F, 0x5E, 0xC1}, true, kDirectXmm, DIRECT_XMM("divss")},
    {"sqrtss", {0xF3, 0x0F, 0x51, 0xC1}, true, kDirectXmm, DIRECT_XMM("sqrtss")},
    {"minss", {0xF3, 0x0F, 0x5D, 0xC1}, true, kDirectXmm, DIRECT_XMM("minss")},
    {"maxss", {0xF3, 0x0F, 0x5F, 0xC1}, true, kDirectXmm, DIRECT_XMM("maxss")},
    {"addpd", {0x66, 0x0F, 0x58, 0xC1}, false, kDirectXmm, DIRECT_XMM("addpd")},
    {"mulpd", {0x66, 0x0F, 0x59, 0xC1}, false, kDirectXmm, DIRECT_XMM("mulpd")},
    {"divpd", {0x66, 0x0F, 0x5E, 0xC1}, false, kDirectXmm, DIRECT_XMM("divpd")},
    {"sqrtpd", {0x66, 0x0F, 0x51, 0xC1}, false, kDirectXmm, DIRECT_XMM("sqrtpd")},
    {"minpd", {0x66, 0x0F, 0x5D, 0xC1}, false, kDirectXmm, DIRECT_XMM("minpd")},
    {"subps", {0x0F, 0x5C, 0xC1}, true, kDirectXmm, DIRECT_XMM("subps")},
    {"mulps", {0x0F, 0x59, 0xC1}, true, kDirectXmm, DIRECT_XMM("mulps")},
    {"maxps", {0x0F, 0x5F, 0xC1}, true, kDirectXmm, DIRECT_XMM("maxps")},
    {"ucomisd", {0x66, 0x0F, 0x2E, 0xC1}, false, kDirectFlags, DIRECT_ORDER("ucomisd")},
    {"comisd", {0x66, 0x0F, 0x2F, 0xC1}, false, kDirectFlags, DIRECT_ORDER("comisd")},
    {"ucomiss", {0x0F, 0x2E, 0xC1}, true, kDirectFlags, DIRECT_ORDER("ucomiss")},
    {"comiss", {0x0F, 0x2F, 0xC1}, true, kDirectFlags, DIRECT_ORDER("comiss")},
    {"cvttsd2si eax", {0xF2, 0x0F, 0x2C, 0xC1}, false, kDirectGpr,
     DIRECT_TO_INT("cvttsd2si", std::int32_t)},
    {"cvtsd2si eax", {0xF2, 0x0F, 0x2D, 0xC1}, false, kDirectGpr,
     DIRECT_TO_INT("cvtsd2si", std::int32_t)},
    {"cvttss2si eax", {0xF3, 0x0F, 0x2C, 0xC1}, true, kDirectGpr,
     DIRECT_TO_INT("cvttss2si", std::int32_t)},
    // The bit patterns of the values as integers: large ones round.
    {"cvtsi2sd xmm0, ecx", {0xF2, 0x0F, 0x2A, 0xC1}, true, kDirectXmm,
     DIRECT_FROM_INT("cvtsi2sdl", std::int32_t)},
    {"cvtsi2ss xmm0, ecx", {0xF3, 0x0F, 0x2A, 0xC1}, true, kDirectXmm,
     DIRECT_FROM_INT("cvtsi2ssl", std::int32_t)},
#if defined(__x86_64__)  // the 64-bit forms (32-bit hosts give them to the integer routines)
    {"cvttsd2si rax", {0xF2, 0x48, 0x0F, 0x2C, 0xC1}, false, kDirectGpr,
     DIRECT_TO_INT("cvttsd2si", std::int64_t)},
    {"cvtsd2si rax", {0xF2, 0x48, 0x0F, 0x2D, 0xC1}, false, kDirectGpr,
     DIRECT_TO_INT("cvtsd2si", std::int64_t)},
    {"cvtss2si rax", {0xF3, 0x48, 0x0F, 0x2D, 0xC1}, true, kDirectGpr,
     DIRECT_TO_INT("cvtss2si", std::int64_t)},
    {"cvtsi2sd xmm0, rcx", {0xF2, 0x48, 0x0F, 0x2A, 0xC1}, false, kDirectXmm,
     DIRECT_FROM_INT("cvtsi2sdq", std::int64_t)},
    {"cvtsi2ss xmm0, rcx", {0xF3, 0x48, 0x0F, 0x2A, 0xC1}, false, kDirectXmm,
     DIRECT_FROM_INT("cvtsi2ssq", std::int64_t)},
#endif
};

constexpr u64 DirectD(double v) { return std::bit_cast<u64>(v); }
constexpr u64 DirectF(float v) { return std::bit_cast<u32>(v); }

const u64 kDirectDoubles[] = {
    DirectD(0.0), DirectD(-0.0), DirectD(1.0), DirectD(-1.5), DirectD(1.0 / 3), DirectD(3.0),
    DirectD(0.1), DirectD(123456789.75), DirectD(1e308), DirectD(-1.7e308),
    DirectD(2.2250738585072014e-308), DirectD(3e-308), DirectD(1e-310), 0x8000000000000001,
    DirectD(2147483647.5), DirectD(-2147483648.5), DirectD(2147483648.0), DirectD(9.3e18),
    DirectD(-9.2233720368547758e18), 0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000001234,
    0x7FF0000000005678, 0xFFF8000000000ABC, 0xFFF4000000000001,
};
const u64 kDirectSingles[] = {
    DirectF(0.0f), DirectF(-0.0f), DirectF(1.0f), DirectF(-1.5f), DirectF(1.0f / 3),
    DirectF(3.0f), DirectF(0.1f), DirectF(1234567.75f), DirectF(3e38f), DirectF(-3.4e38f),
    DirectF(1.17549435e-38f), DirectF(2e-38f), DirectF(1e-40f), 0x80000001,
    DirectF(2147483520.0f), DirectF(-2147483648.0f), DirectF(2147483648.0f), DirectF(3e9f),
    DirectF(9.3e18f), 0x7F800000, 0xFF800000, 0x7FC01234, 0x7F805678, 0xFFC00ABC, 0xFFA00001,
};

// The guest's MXCSR: the reset value with flags already raised or not,
// the other roundings, DAZ and FTZ (every exception masked), and some
// exceptions unmasked (zero divide, precision, invalid).
const u32 kDirectGuestCsr[] = {0x1F80, 0x1FA0, 0x1FBF, 0x1F81, 0x1F82, 0x3F80, 0x5FA0,
                               0x7F80, 0x1FC0, 0x9F80, 0x9FE0, 0x1D80, 0x0FA0, 0x1F00};
// The host's MXCSR while the guest runs: clean, with the precision flag
// that host arithmetic leaves, with every flag, with the denormal flag
// alone, rounding toward zero, flush-to-zero with denormals-are-zero.
const u32 kDirectHostCsr[] = {0x1F80, 0x1FA0, 0x1FBF, 0x1F82, 0x7F80, 0x9FC0};

struct TDirectRun : TTestMachine {
  TDirectRun() : TTestMachine(CPU_MODE_LONG, false) {
    Map(kDirectData, 0x1000, TM_R | TM_W);
    Cpu.Cr[0] = 0x80000033;
    Cpu.Cr[4] |= CPU_CR4_OSFXSR | CPU_CR4_OSXMMEXCPT;
  }
};

TEST(CpuSseHostDirect, FormsMatchTheHostProcessorWhateverTheHostsMxcsr) {
  const u32 original = DirectHostCsr();
  unsigned mismatches = 0, runs = 0;
  for (const TDirectForm& form : kDirectForms) {
    TDirectRun m;
    m.LoadCode(kDirectCode, form.Code);
    const u64* values = form.Single ? kDirectSingles : kDirectDoubles;
    const std::size_t count = form.Single ? std::size(kDirectSingles) : std::size(kDirectDoubles);
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t j = 0; j < count; ++j) {
        // Both halves of both registers: the packed forms see two pairs.
        TCpuVec128 a{}, b{};
        const std::size_t i2 = (i + 7) % count, j2 = (j + 3) % count;
        if (form.Single) {
          a.D[0] = u32(values[i]);
          a.D[1] = u32(values[j2]);
          a.D[2] = u32(values[i2]);
          a.D[3] = 0x40490FDB;
          b.D[0] = u32(values[j]);
          b.D[1] = u32(values[i2]);
          b.D[2] = u32(values[j2]);
          b.D[3] = 0xC0000000;
        } else {
          a.Q[0] = values[i];
          a.Q[1] = values[i2];
          b.Q[0] = values[j];
          b.Q[1] = values[j2];
        }
        for (const u32 guest : kDirectGuestCsr) {
          const u32 unmasked = ~(guest >> 7) & 0x3F;
          TCpuVec128 want = a;
          u64 want_out = 0;
          u32 raised = 0;
          form.Host((guest & 0xE040) | 0x1F80, &want, b, &want_out, &raised);
          const bool fault = raised & unmasked;
          for (const u32 host : kDirectHostCsr) {
            m.Statuses.clear();
            m.Cpu.Rip = kDirectCode;
            m.Cpu.Xmm[0] = a;
            m.Cpu.Xmm[1] = b;
            m.Cpu.Mxcsr = guest;
            m.Cpu.Gpr[CPU_RAX] = 0x5555555555555555;
            m.Cpu.Gpr[CPU_RBX] = kDirectData;
            m.Cpu.Gpr[CPU_RCX] = b.Q[0];
            m.Cpu.Rflags = 0x202 | CPU_FLAG_OF | CPU_FLAG_SF | CPU_FLAG_AF;
            m.Poke(kDirectData, &b, 8);
            DirectSetHostCsr(host);
            m.Run(1);
            const u32 host_after = DirectHostCsr();
            DirectSetHostCsr(original);
            ++runs;
            std::string fault_text;
            if (host_after != host) fault_text += " host MXCSR changed";
            const TCpuStatus status = m.LastStatus();
            if (fault) {
              // Unmasked: the exception, nothing written. The flags are
              // those of the integer routines (precision after a
              // pre-computation exception is not recorded), which the
              // simulation oracle suites compare.
              if (status != CPU_FAULT_XM) fault_text += " no #XM";
              if (std::memcmp(&m.Cpu.Xmm[0], &a, 16) != 0) fault_text += " XMM0 written";
              if (m.Cpu.Gpr[CPU_RAX] != 0x5555555555555555) fault_text += " RAX written";
            } else {
              if (status != CPU_DONE) fault_text += " status " + std::to_string(status);
              if (m.Cpu.Mxcsr != (guest | raised)) fault_text += " MXCSR";
              switch (form.Result) {
                case kDirectXmm:
                  if (std::memcmp(&m.Cpu.Xmm[0], &want, 16) != 0) fault_text += " result";
                  break;
                case kDirectFlags:
                  if ((m.Cpu.Rflags & (CPU_FLAG_ZF | CPU_FLAG_PF | CPU_FLAG_CF | CPU_FLAG_OF |
                                       CPU_FLAG_SF | CPU_FLAG_AF)) != want_out)
                    fault_text += " flags";
                  break;
                case kDirectGpr:
                  if (m.Cpu.Gpr[CPU_RAX] != want_out) fault_text += " integer";
                  break;
              }
            }
            if (!fault_text.empty() && ++mismatches <= 2000) {
              ADD_FAILURE() << form.Name << " a " << std::hex << a.Q[0] << " b " << b.Q[0]
                            << " guest MXCSR " << guest << " host MXCSR " << host << ":"
                            << fault_text << " (processor flags " << raised << ", got MXCSR "
                            << m.Cpu.Mxcsr << ", host after " << host_after << ")";
            }
          }
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0u) << "of " << runs << " runs";
  EXPECT_EQ(DirectHostCsr(), original);
}

#undef DIRECT_CSR_IN
#undef DIRECT_CSR_OUT
#undef DIRECT_XMM
#undef DIRECT_ORDER
#undef DIRECT_TO_INT
#undef DIRECT_FROM_INT

}  // namespace

#endif
