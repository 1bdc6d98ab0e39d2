// SSE and SSE2 compares (CMPPS and its forms, COMIS, UCOMIS) and the
// conversions between integers, single and double precision.
#include "cpu/cpu_handlers.h"
#include "cpu/cpu_simd.h"
#include "cpu/cpu_sse_host.h"

namespace {

using V = TCpuVec128;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr unsigned kFormSize[4] = {16, 16, 4, 8};

// The low double (`dbl`) or single of the r/m source, zero-extended.
CPU_INLINE TCpuStatus ScalarBits(TCpuContext* cpu, bool dbl, u64* out) {
  if (dbl) return CpuXmmScalarSource(cpu, out);
  u32 v;
  const TCpuStatus st = CpuXmmScalarSource(cpu, &v);
  *out = v;
  return st;
}

}  // namespace

#define CPU_HANDLER(name) TCpuStatus name(TCpuContext* cpu)

// 0F C2: CMPPS, CMPPD, CMPSS, CMPSD with the predicate imm8 & 7.
CPU_HANDLER(CpuOp_CMPPS) {
  const unsigned p = CpuSimdPrefix(cpu);
  TCpuStatus st;
  if ((st = CpuSseCheck(cpu))) return st;
  V s;
  if ((st = CpuXmmSource(cpu, &s, kFormSize[p], true))) return st;
  const unsigned pred = cpu->Immediate & 7;
  const V d = cpu->Xmm[cpu->ModRmReg];
  V r = d;
  TSseEnv env = CpuSseEnv(cpu);
  switch (p) {
    case CPU_SIMD_NONE:
      for (int i = 0; i < 4; ++i) r.D[i] = CpuCompareFloat(&env, pred, d.D[i], s.D[i]) ? ~u32(0) : 0;
      break;
    case CPU_SIMD_66:
      for (int i = 0; i < 2; ++i) r.Q[i] = CpuCompareDouble(&env, pred, d.Q[i], s.Q[i]) ? ~u64(0) : 0;
      break;
    case CPU_SIMD_F3: r.D[0] = CpuCompareFloat(&env, pred, d.D[0], s.D[0]) ? ~u32(0) : 0; break;
    default: r.Q[0] = CpuCompareDouble(&env, pred, d.Q[0], s.Q[0]) ? ~u64(0) : 0; break;
  }
  if ((st = CpuSseFinish(cpu, env))) return st;
  cpu->Xmm[cpu->ModRmReg] = r;
  return CPU_DONE;
}

// 0F 2E UCOMISS/UCOMISD and 0F 2F COMISS/COMISD: ZF, PF, CF from the order
// (unordered sets all three); OF, SF and AF are cleared. COMIS also finds a
// quiet NaN invalid.
namespace {

__attribute__((noinline)) TCpuStatus OrderExact(TCpuContext* cpu, bool dbl, u64 a, u64 b,
                                                bool signal_quiet) {
  TSseEnv env = CpuSseEnv(cpu);
  const unsigned order = dbl ? SseOrder<u64>(&env, a, b, signal_quiet)
                             : SseOrder<u32>(&env, u32(a), u32(b), signal_quiet);
  TCpuStatus st;
  if ((st = CpuSseFinish(cpu, env))) return st;
  static constexpr std::uint64_t kFlags[4] = {CPU_FLAG_CF, CPU_FLAG_ZF, 0,
                                              CPU_FLAG_ZF | CPU_FLAG_PF | CPU_FLAG_CF};
  CpuSetArithFlags(cpu, kFlags[order]);
  return CPU_DONE;
}

}  // namespace

CPU_HANDLER(CpuOp_0F2E_0F2F) {
  const unsigned p = CpuSimdPrefix(cpu);
  if (p >= CPU_SIMD_F3) return CPU_FAULT_UD;
  TCpuStatus st;
  if ((st = CpuSseCheck(cpu))) return st;
  const bool signal_quiet = cpu->InstructionBytes[cpu->PrefixCount + 1] == 0x2F;
  const bool dbl = p == CPU_SIMD_66;
  u64 b = 0;
  if ((st = ScalarBits(cpu, dbl, &b))) return st;
  const u64 a = dbl ? cpu->Xmm[cpu->ModRmReg].Q[0] : cpu->Xmm[cpu->ModRmReg].D[0];
#if CPU_SSE_HOST
  const u32 host = CpuSseRunCsr(cpu);
  if (CPU_LIKELY(CpuSseHostDirect(cpu->Mxcsr, host))) {
    std::uint64_t flags;
    if (dbl) {
      flags = signal_quiet ? CpuSseHostOrder<true, true>(a, b) : CpuSseHostOrder<true, false>(a, b);
    } else {
      flags = signal_quiet ? CpuSseHostOrder<false, true>(a, b) : CpuSseHostOrder<false, false>(a, b);
    }
    CpuSseHostDirectEnd(cpu, host);
    CpuSetArithFlags(cpu, flags);
    return CPU_DONE;
  }
#endif
  return OrderExact(cpu, dbl, a, b, signal_quiet);
}

// 0F 2A: CVTPI2PS, CVTPI2PD (MMX or m64), CVTSI2SS, CVTSI2SD (r/m32, r/m64).
namespace {

// The MMX-source forms, out of line: the scalar forms then need no stack
// frame for the 16-byte operands.
__attribute__((noinline)) TCpuStatus FromMmxIntegers(TCpuContext* cpu, unsigned p) {
  TCpuStatus st;
  V& d = cpu->Xmm[cpu->ModRmReg];
  TSseEnv env = CpuSseEnv(cpu);
  const bool mmx = cpu->ModRmRm < 16;
  if (mmx && (st = CpuMmxCheck(cpu))) return st;
  V s;
  if ((st = CpuMmxSource(cpu, &s, 8))) return st;
  if (mmx) CpuMmxTransition(cpu);  // made before a SIMD exception can stop the instruction
  V r = d;
  if (p == CPU_SIMD_66) {
    r.Q[0] = SseFromInt<u64>(&env, std::int32_t(s.D[0]));
    r.Q[1] = SseFromInt<u64>(&env, std::int32_t(s.D[1]));
  } else {
    r.D[0] = SseFromInt<u32>(&env, std::int32_t(s.D[0]));
    r.D[1] = SseFromInt<u32>(&env, std::int32_t(s.D[1]));
  }
  if ((st = CpuSseFinish(cpu, env))) return st;
  d = r;
  return CPU_DONE;
}

__attribute__((noinline)) TCpuStatus FromIntegerExact(TCpuContext* cpu, bool dbl, std::int64_t v) {
  TSseEnv env = CpuSseEnv(cpu);
  TCpuStatus st;
  V& d = cpu->Xmm[cpu->ModRmReg];
  if (!dbl) {
    const u32 r = SseFromInt<u32>(&env, v);
    if ((st = CpuSseFinish(cpu, env))) return st;
    d.D[0] = r;
  } else {
    const u64 r = SseFromInt<u64>(&env, v);
    if ((st = CpuSseFinish(cpu, env))) return st;
    d.Q[0] = r;
  }
  return CPU_DONE;
}

}  // namespace

CPU_HANDLER(CpuOp_CVTPI2PS) {
  const unsigned p = CpuSimdPrefix(cpu);
  TCpuStatus st;
  if ((st = CpuSseCheck(cpu))) return st;
  if (p <= CPU_SIMD_66) return FromMmxIntegers(cpu, p);
  const bool w = cpu->Prefixes & CPU_PFX_REX_W;
  std::int64_t v;
  if (cpu->ModRmRm < 16) {
    v = w ? std::int64_t(cpu->Gpr[cpu->ModRmRm]) : std::int32_t(cpu->Gpr[cpu->ModRmRm]);
  } else {
    u64 raw = 0;
    if ((st = CpuReadOperand(cpu, w ? 8 : 4, &raw))) return st;
    v = w ? std::int64_t(raw) : std::int32_t(raw);
  }
  const bool dbl = p == CPU_SIMD_F2;
#if CPU_SSE_HOST
#if CPU_SSE_HOST64
  const std::int64_t hv = v;
#else
  const std::int32_t hv = std::int32_t(v);
  if (hv == v)
#endif
  {
    const u32 host = CpuSseRunCsr(cpu);
    if (CPU_LIKELY(CpuSseHostDirect(cpu->Mxcsr, host))) {
      V& d = cpu->Xmm[cpu->ModRmReg];
      if (dbl) d.Q[0] = CpuSseHostFromInt<true>(hv);
      else d.D[0] = u32(CpuSseHostFromInt<false>(hv));
      CpuSseHostDirectEnd(cpu, host);
      return CPU_DONE;
    }
  }
#endif
  return FromIntegerExact(cpu, dbl, v);
}

namespace {

// The forms of ToIntegers to an MMX register (none, 66), out of line: the
// forms to a general register then need no stack frame for the 16-byte
// operand.
__attribute__((noinline)) TCpuStatus ToMmxIntegers(TCpuContext* cpu, unsigned p, bool truncate) {
  TCpuStatus st;
  if ((st = CpuMmxCheck(cpu))) return st;
  V s;
  if ((st = CpuXmmSource(cpu, &s, p == CPU_SIMD_66 ? 16 : 8, true))) return st;
  CpuMmxTransition(cpu);  // made before a SIMD exception can stop the instruction
  TSseEnv env = CpuSseEnv(cpu);
  u64 r;
  if (p == CPU_SIMD_66) {
    r = u32(SseToInt<u64>(&env, s.Q[0], false, truncate)) |
        (u64(u32(SseToInt<u64>(&env, s.Q[1], false, truncate))) << 32);
  } else {
    r = u32(SseToInt<u32>(&env, s.D[0], false, truncate)) |
        (u64(u32(SseToInt<u32>(&env, s.D[1], false, truncate))) << 32);
  }
  if ((st = CpuSseFinish(cpu, env))) return st;
  CpuMmxWrite(cpu, cpu->ModRmReg & 7, r);
  return CPU_DONE;
}

// A scalar to a general register by the routines of cpu_sse_float.h.
__attribute__((noinline)) TCpuStatus ToIntegerExact(TCpuContext* cpu, bool dbl, u64 s, bool w,
                                                    bool truncate) {
  TSseEnv env = CpuSseEnv(cpu);
  const std::int64_t v =
      dbl ? SseToInt<u64>(&env, s, w, truncate) : SseToInt<u32>(&env, u32(s), w, truncate);
  TCpuStatus st;
  if ((st = CpuSseFinish(cpu, env))) return st;
  cpu->Gpr[cpu->ModRmReg] = w ? u64(v) : u64(u32(v));
  return CPU_DONE;
}

#if CPU_SSE_HOST
template <bool Double>
CPU_INLINE u64 HostToInteger(u64 s, bool w, bool truncate) {
#if CPU_SSE_HOST64
  if (w) {
    return truncate ? CpuSseHostToInt<Double, true, true>(s) : CpuSseHostToInt<Double, true, false>(s);
  }
#else
  (void)w;  // never set here
#endif
  return truncate ? CpuSseHostToInt<Double, false, true>(s) : CpuSseHostToInt<Double, false, false>(s);
}
#endif

// 0F 2C and 0F 2D: to two integers in an MMX register (none, 66) or to a
// general register (F3, F2); `truncate` for the 0F 2C row.
CPU_INLINE TCpuStatus ToIntegers(TCpuContext* cpu, bool truncate) {
  const unsigned p = CpuSimdPrefix(cpu);
  TCpuStatus st;
  if ((st = CpuSseCheck(cpu))) return st;
  if (p <= CPU_SIMD_66) return ToMmxIntegers(cpu, p, truncate);
  const bool w = cpu->Prefixes & CPU_PFX_REX_W;
  const bool dbl = p == CPU_SIMD_F2;
  u64 s = 0;
  if ((st = ScalarBits(cpu, dbl, &s))) return st;
#if CPU_SSE_HOST
  // Magnitudes below 2^31 (2^63) convert on the host, as a rule without
  // the invalid flag, which the host's MXCSR rarely holds (putting it back
  // costs more than the integer routine). From 2^31 (2^63) up, and from
  // -2^32 (-2^64) down, NaNs and infinities included, the answer is the
  // integer indefinite value with the invalid flag, masked in the reset
  // MXCSR.
  const int limit = w ? 63 : 31;
  const int exp = dbl ? int((s >> 52) & 0x7FF) - 1023 : int((s >> 23) & 0xFF) - 127;
  const bool negative = dbl ? (s >> 63) != 0 : (s >> 31) != 0;
  const u32 guest = cpu->Mxcsr;
  if (CPU_LIKELY(((guest ^ CPU_MXCSR_RESET) & ~u32(CPU_MXCSR_FLAGS)) == 0)) {
    if (CPU_LIKELY(exp < limit)) {
      const u32 host = CpuSseRunCsr(cpu);
      if (CPU_LIKELY((CPU_SSE_HOST64 || !w) && CpuSseHostDirect(guest, host))) {
        const u64 r = dbl ? HostToInteger<true>(s, w, truncate) : HostToInteger<false>(s, w, truncate);
        CpuSseHostDirectEnd(cpu, host);
        cpu->Gpr[cpu->ModRmReg] = r;
        return CPU_DONE;
      }
    } else if (exp > limit || !negative) {
      cpu->Mxcsr = guest | CPU_MXCSR_IE;
      cpu->Gpr[cpu->ModRmReg] = w ? u64(1) << 63 : u64(1) << 31;
      return CPU_DONE;
    }
  }
#endif
  return ToIntegerExact(cpu, dbl, s, w, truncate);
}

}  // namespace

CPU_HANDLER(CpuOp_CVTTPS2PI) { return ToIntegers(cpu, true); }
CPU_HANDLER(CpuOp_CVTPS2PI) { return ToIntegers(cpu, false); }

// 0F 5A: CVTPS2PD, CVTPD2PS, CVTSS2SD, CVTSD2SS.
CPU_HANDLER(CpuOp_CVTPS2PD) {
  const unsigned p = CpuSimdPrefix(cpu);
  TCpuStatus st;
  if ((st = CpuSseCheck(cpu))) return st;
  if (p == CPU_SIMD_F3) {
    u32 a;
    if ((st = CpuXmmScalarSource(cpu, &a))) return st;
    TSseEnv env = CpuSseEnv(cpu);
    const u64 r = SseFloatToDouble(&env, a);
    if ((st = CpuSseFinish(cpu, env))) return st;
    cpu->Xmm[cpu->ModRmReg].Q[0] = r;
    return CPU_DONE;
  }
  if (p == CPU_SIMD_F2) {
    u64 a;
    if ((st = CpuXmmScalarSource(cpu, &a))) return st;
    TSseEnv env = CpuSseEnv(cpu);
    const u32 r = SseDoubleToFloat(&env, a);
    if ((st = CpuSseFinish(cpu, env))) return st;
    cpu->Xmm[cpu->ModRmReg].D[0] = r;
    return CPU_DONE;
  }
  static constexpr unsigned kSize[4] = {8, 16, 4, 8};
  V s;
  if ((st = CpuXmmSource(cpu, &s, kSize[p], true))) return st;
  V r = cpu->Xmm[cpu->ModRmReg];
  TSseEnv env = CpuSseEnv(cpu);
  switch (p) {
    case CPU_SIMD_NONE:
      r.Q[0] = SseFloatToDouble(&env, s.D[0]);
      r.Q[1] = SseFloatToDouble(&env, s.D[1]);
      break;
    default:
      r.D[0] = SseDoubleToFloat(&env, s.Q[0]);
      r.D[1] = SseDoubleToFloat(&env, s.Q[1]);
      r.Q[1] = 0;
      break;
  }
  if ((st = CpuSseFinish(cpu, env))) return st;
  cpu->Xmm[cpu->ModRmReg] = r;
  return CPU_DONE;
}

// 0F 5B: CVTDQ2PS, CVTPS2DQ (66), CVTTPS2DQ (F3). F2 is undefined on the
// processor.
CPU_HANDLER(CpuOp_CVTDQ2PS) {
  const unsigned p = CpuSimdPrefix(cpu);
  if (p == CPU_SIMD_F2) return CPU_FAULT_UD;
  TCpuStatus st;
  if ((st = CpuSseCheck(cpu))) return st;
  V s;
  if ((st = CpuXmmSource(cpu, &s, 16, true))) return st;
  V r;
  TSseEnv env = CpuSseEnv(cpu);
  for (int i = 0; i < 4; ++i) {
    if (p == CPU_SIMD_NONE) r.D[i] = SseFromInt<u32>(&env, s.SD[i]);
    else r.D[i] = u32(SseToInt<u32>(&env, s.D[i], false, p == CPU_SIMD_F3));
  }
  if ((st = CpuSseFinish(cpu, env))) return st;
  cpu->Xmm[cpu->ModRmReg] = r;
  return CPU_DONE;
}

// 0F E6: CVTTPD2DQ (66), CVTPD2DQ (F2), CVTDQ2PD (F3).
CPU_HANDLER(CpuOp_CVTTPD2DQ) {
  const unsigned p = CpuSimdPrefix(cpu);
  if (p == CPU_SIMD_NONE) return CPU_FAULT_UD;
  TCpuStatus st;
  if ((st = CpuSseCheck(cpu))) return st;
  V s;
  if ((st = CpuXmmSource(cpu, &s, p == CPU_SIMD_F3 ? 8 : 16, true))) return st;
  V r;
  TSseEnv env = CpuSseEnv(cpu);
  if (p == CPU_SIMD_F3) {
    r.Q[0] = SseFromInt<u64>(&env, s.SD[0]);
    r.Q[1] = SseFromInt<u64>(&env, s.SD[1]);
  } else {
    r.D[0] = u32(SseToInt<u64>(&env, s.Q[0], false, p == CPU_SIMD_66));
    r.D[1] = u32(SseToInt<u64>(&env, s.Q[1], false, p == CPU_SIMD_66));
    r.Q[1] = 0;
  }
  if ((st = CpuSseFinish(cpu, env))) return st;
  cpu->Xmm[cpu->ModRmReg] = r;
  return CPU_DONE;
}

#undef CPU_HANDLER
