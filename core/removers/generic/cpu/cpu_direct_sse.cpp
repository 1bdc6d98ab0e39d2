// Direct handlers of the SSE forms compiled code runs most: the scalar
// double moves, arithmetic and conversions (F2 0F rows), and the packed
// moves and arithmetic of singles and doubles, on the host's SSE unit where
// the guest's MXCSR allows (cpu_sse_host.h). What they share with the other
// direct handlers, and what a direct handler is: cpu_direct_internal.h,
// cpu_block.h.
#include <bit>
#include <cstdint>
#include <type_traits>

#include "cpu/cpu_block.h"
#include "cpu/cpu_direct_internal.h"
#include "cpu/cpu_internal.h"
#include "cpu/cpu_simd.h"
#include "cpu/cpu_sse_host.h"

#if CPU_SSE_HOST64

namespace {

// SSE instructions may run: CR0.EM and CR0.TS clear, CR4.OSFXSR set.
CPU_INLINE bool SseReady(const TCpuContext* cpu) { return CpuSseCheck(cpu) == CPU_DONE; }

// The low double of the r/m operand; false: declined, nothing changed.
template <int MC>
CPU_INLINE bool ScalarSource(TCpuContext* cpu, const TCpuBlockInsn* e, std::uint64_t* out) {
  const unsigned rm = Rm(e);
  if (rm < 16) {
    *out = cpu->Xmm[rm].Q[0];
    cpu->EffectiveAddress = 0;
    return true;
  }
  return ReadOperand<MC, std::uint64_t>(cpu, e, out);
}

// MOVSD xmm, xmm/m64: from memory the upper half becomes 0.
template <int MC>
TCpuStatus MovsdLoad(TCpuContext* cpu, const TCpuBlockInsn* e) {
  std::uint64_t v;
  if (!SseReady(cpu) || !ScalarSource<MC>(cpu, e, &v)) return kDeclined;
  TCpuVec128& d = cpu->Xmm[Reg(e)];
  d.Q[0] = v;
  if (Rm(e) == 16) d.Q[1] = 0;
  return CPU_DONE;
}

// MOVSD xmm/m64, xmm.
template <int MC>
TCpuStatus MovsdStore(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if (!SseReady(cpu)) return kDeclined;
  const std::uint64_t v = cpu->Xmm[Reg(e)].Q[0];
  const unsigned rm = Rm(e);
  if (rm < 16) {
    cpu->Xmm[rm].Q[0] = v;
    cpu->EffectiveAddress = 0;
    return CPU_DONE;
  }
  return WriteOperand<MC, std::uint64_t>(cpu, e, v);
}

// The start of an instruction the host's SSE unit computes: SSE usable,
// and the quiet case's MXCSR side (cpu_sse_host.h), or else the host's
// MXCSR (in `host`) such that the host computes the guest's result and
// flags. False: declined, nothing changed.
CPU_INLINE bool HostSseStart(TCpuContext* cpu, bool* quiet, std::uint32_t* host) {
  if (!SseReady(cpu)) return false;
  *quiet = CpuSseQuiet(cpu);
  if (*quiet) return true;
  *host = CpuSseHostCsr();
  return CpuSseHostUsable(cpu->Mxcsr, *host);
}

// The instruction on the host, `op` computing it, after HostSseStart: in
// the quiet case when `quietOperands` says so (the caller looks at the
// operands only in the quiet case), with no MXCSR access;
// otherwise between CpuSseHostBegin and CpuSseHostDirectEnd (a quiet start
// guarantees the host's control bits for the run).
template <class Op>
CPU_INLINE void HostSseRun(TCpuContext* cpu, bool quiet, std::uint32_t host, bool quietOperands,
                           Op op) {
  if (quiet) {
    if (CPU_LIKELY(quietOperands)) {
      op();
      return;
    }
    host = CpuSseHostCsr();
  }
  CpuSseHostBegin(cpu->Mxcsr, host);
  op();
  CpuSseHostDirectEnd(cpu, host);
}

// ADDSD, SUBSD, MULSD, DIVSD on the host; any other MXCSR state declines.
template <int MC, class H>
TCpuStatus ArithSd(TCpuContext* cpu, const TCpuBlockInsn* e) {
  bool quiet;
  std::uint32_t host = 0;
  std::uint64_t b;
  if (!HostSseStart(cpu, &quiet, &host) || !ScalarSource<MC>(cpu, e, &b)) return kDeclined;
  std::uint64_t* d = &cpu->Xmm[Reg(e)].Q[0];
  HostSseRun(cpu, quiet, host, quiet && H::Quiet(*d, b), [&] { *d = H::Sd(*d, b); });
  return CPU_DONE;
}

// CVTTSD2SI r32/r64, xmm/m64 on the host: out-of-range values give the
// integer indefinite and the invalid flag there as on the guest.
template <int MC, bool Is64>
TCpuStatus Cvttsd2si(TCpuContext* cpu, const TCpuBlockInsn* e) {
  bool quiet;
  std::uint32_t host = 0;
  std::uint64_t s;
  if (!HostSseStart(cpu, &quiet, &host) || !ScalarSource<MC>(cpu, e, &s)) return kDeclined;
  std::uint64_t r;
  HostSseRun(cpu, quiet, host, quiet && CpuSseQuietTruncate<Is64 ? 64 : 32>(s),
             [&] { r = CpuSseHostToInt<true, Is64, true>(s); });
  cpu->Gpr[Reg(e)] = r;
  return CPU_DONE;
}

// CVTSI2SD xmm, r/m32 and xmm, r/m64. Every 32-bit integer is a double
// exactly, so that form reads and writes neither MXCSR whatever the guest's
// holds; a 64-bit integer may round, on the host, where only the inexact
// flag can come of it (the quiet case whatever the value).
template <int MC, bool Is64>
TCpuStatus Cvtsi2sd(TCpuContext* cpu, const TCpuBlockInsn* e) {
  using T = std::conditional_t<Is64, std::uint64_t, std::uint32_t>;
  bool quiet = false;
  std::uint32_t host = 0;
  if (Is64 ? !HostSseStart(cpu, &quiet, &host) : !SseReady(cpu)) return kDeclined;
  T v;
  if (!ReadRm<MC, T>(cpu, e, &v)) return kDeclined;
  std::uint64_t* d = &cpu->Xmm[Reg(e)].Q[0];
  if constexpr (Is64)
    HostSseRun(cpu, quiet, host, true, [&] { *d = CpuSseHostFromInt<true>(std::int64_t(v)); });
  else
    *d = std::bit_cast<std::uint64_t>(double(std::int32_t(v)));
  return CPU_DONE;
}

// The 16 bytes of the r/m operand, a register or memory (on a 16-byte
// boundary with `Aligned`, as the packed arithmetic demands); false:
// declined, nothing changed.
template <int MC, bool Aligned>
CPU_INLINE bool VectorSource(TCpuContext* cpu, const TCpuBlockInsn* e, TCpuVec128* out) {
  const unsigned rm = Rm(e);
  if (rm < 16) {
    *out = cpu->Xmm[rm];
    cpu->EffectiveAddress = 0;
    return true;
  }
  return ReadOperand<MC, TCpuVec128, Aligned ? 15 : 0>(cpu, e, out);
}

// MOVUPS xmm, xmm/m128 and MOVUPS xmm/m128, xmm.
template <int MC>
TCpuStatus MovupsLoad(TCpuContext* cpu, const TCpuBlockInsn* e) {
  TCpuVec128 v;
  if (!SseReady(cpu) || !VectorSource<MC, false>(cpu, e, &v)) return kDeclined;
  cpu->Xmm[Reg(e)] = v;
  return CPU_DONE;
}

template <int MC>
TCpuStatus MovupsStore(TCpuContext* cpu, const TCpuBlockInsn* e) {
  if (!SseReady(cpu)) return kDeclined;
  const TCpuVec128 v = cpu->Xmm[Reg(e)];
  const unsigned rm = Rm(e);
  if (rm < 16) {
    cpu->Xmm[rm] = v;
    cpu->EffectiveAddress = 0;
    return CPU_DONE;
  }
  return WriteOperand<MC, TCpuVec128>(cpu, e, v);
}

// ADDPS/ADDPD, SUBPS/SUBPD, MULPS/MULPD, DIVPS/DIVPD on the host; any
// other MXCSR state declines. Quiet when every pair of elements is.
template <int MC, class H, bool Double>
TCpuStatus ArithPacked(TCpuContext* cpu, const TCpuBlockInsn* e) {
  bool quiet;
  std::uint32_t host = 0;
  TCpuVec128 s;
  if (!HostSseStart(cpu, &quiet, &host) || !VectorSource<MC, true>(cpu, e, &s)) return kDeclined;
  TCpuVec128* d = &cpu->Xmm[Reg(e)];
  bool quietOperands = quiet;
  if (quiet) {
    if constexpr (Double) {
      for (int i = 0; i < 2; ++i) quietOperands &= H::Quiet(d->Q[i], s.Q[i]);
    } else {
      for (int i = 0; i < 4; ++i) quietOperands &= H::Quiet(d->D[i], s.D[i]);
    }
  }
  HostSseRun(cpu, quiet, host, quietOperands, [&] {
    if constexpr (Double)
      H::Pd(d, s);
    else
      H::Ps(d, s);
  });
  return CPU_DONE;
}

// PXOR xmm, xmm/m128.
template <int MC>
TCpuStatus Pxor(TCpuContext* cpu, const TCpuBlockInsn* e) {
  TCpuVec128 s;
  if (!SseReady(cpu) || !VectorSource<MC, true>(cpu, e, &s)) return kDeclined;
  TCpuVec128& d = cpu->Xmm[Reg(e)];
  d.Q[0] ^= s.Q[0];
  d.Q[1] ^= s.Q[1];
  return CPU_DONE;
}

// UNPCKHPD xmm, xmm/m128: the high doubles of both.
template <int MC>
TCpuStatus Unpckhpd(TCpuContext* cpu, const TCpuBlockInsn* e) {
  TCpuVec128 s;
  if (!SseReady(cpu) || !VectorSource<MC, true>(cpu, e, &s)) return kDeclined;
  TCpuVec128& d = cpu->Xmm[Reg(e)];
  d.Q[0] = d.Q[1];
  d.Q[1] = s.Q[1];
  return CPU_DONE;
}

}  // namespace

// The packed forms without a prefix (singles) or with 66 (doubles).
template <int MC, bool Double>
TCpuDirectHandler CpuChooseDirectPacked(unsigned index) {
  switch (index) {
    case 0x110: return MovupsLoad<MC>;
    case 0x111: return MovupsStore<MC>;
    case 0x158: return ArithPacked<MC, TCpuHostAdd, Double>;
    case 0x159: return ArithPacked<MC, TCpuHostMul, Double>;
    case 0x15C: return ArithPacked<MC, TCpuHostSub, Double>;
    case 0x15E: return ArithPacked<MC, TCpuHostDiv, Double>;
    case 0x115: return Double ? Unpckhpd<MC> : nullptr;
    case 0x1EF: return Double ? Pxor<MC> : nullptr;
    default: return nullptr;
  }
}

// The scalar double forms (F2 0F rows).
template <int MC>
TCpuDirectHandler CpuChooseDirectScalarDouble(const TCpuContext* cpu, unsigned index) {
  switch (index) {
    case 0x110: return MovsdLoad<MC>;
    case 0x111: return MovsdStore<MC>;
    case 0x158: return ArithSd<MC, TCpuHostAdd>;
    case 0x159: return ArithSd<MC, TCpuHostMul>;
    case 0x15C: return ArithSd<MC, TCpuHostSub>;
    case 0x15E: return ArithSd<MC, TCpuHostDiv>;
    case 0x12C:
      return (cpu->Prefixes & CPU_PFX_REX_W) ? Cvttsd2si<MC, true> : Cvttsd2si<MC, false>;
    case 0x12A:
      return (cpu->Prefixes & CPU_PFX_REX_W) ? Cvtsi2sd<MC, true> : Cvtsi2sd<MC, false>;
    default: return nullptr;
  }
}

template TCpuDirectHandler CpuChooseDirectPacked<1, false>(unsigned);
template TCpuDirectHandler CpuChooseDirectPacked<1, true>(unsigned);
template TCpuDirectHandler CpuChooseDirectPacked<2, false>(unsigned);
template TCpuDirectHandler CpuChooseDirectPacked<2, true>(unsigned);
template TCpuDirectHandler CpuChooseDirectScalarDouble<1>(const TCpuContext*, unsigned);
template TCpuDirectHandler CpuChooseDirectScalarDouble<2>(const TCpuContext*, unsigned);

#endif  // CPU_SSE_HOST64
