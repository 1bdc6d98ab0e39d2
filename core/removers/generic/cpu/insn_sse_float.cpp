// SSE, SSE2 and SSE3 floating-point instructions: moves of registers,
// scalars and halves, unpacks and shuffles, logic, arithmetic with MXCSR's
// rounding, DAZ, FTZ and exception flags, and the horizontal forms.
#include "cpu/cpu_handlers.h"
#include "cpu/cpu_simd.h"
#include "cpu/cpu_sse_host.h"

#include <type_traits>

namespace {

using V = TCpuVec128;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

// Operand size of a form: 16 for the packed forms, 4 for SS, 8 for SD.
constexpr unsigned kFormSize[4] = {16, 16, 4, 8};

// Arithmetic of rows 0F 51-5F: f32(env, d, s) on singles and f64 on
// doubles, packed or scalar by the prefix. `forms` has bit p set for each
// prefix p the row accepts. H is the instruction on the host (see
// cpu_sse_host.h), or void where the host's answer is not the guest's.
// The forms and cases the host does not compute run out of line: the
// common scalar forms then need no stack frame.
template <class H, class F32, class F64>
__attribute__((noinline)) TCpuStatus ArithPacked(TCpuContext* cpu, unsigned p, F32 f32, F64 f64) {
  TCpuStatus st;
  V s;
  if ((st = CpuXmmSource(cpu, &s, kFormSize[p], true))) return st;
#if CPU_SSE_HOST
  if constexpr (!std::is_void_v<H>) {
    const u32 host = CpuSseRunCsr(cpu);
    if (CPU_LIKELY(CpuSseHostDirect(cpu->Mxcsr, host))) {
      V& d = cpu->Xmm[cpu->ModRmReg];
      if (p == CPU_SIMD_NONE) H::Ps(&d, s);
      else H::Pd(&d, s);
      CpuSseHostDirectEnd(cpu, host);
      return CPU_DONE;
    }
  }
#endif
  const V d = cpu->Xmm[cpu->ModRmReg];
  V r = d;
  TSseEnv env = CpuSseEnv(cpu);
  if (p == CPU_SIMD_NONE) {
    for (int i = 0; i < 4; ++i) r.D[i] = f32(&env, d.D[i], s.D[i]);
  } else {
    for (int i = 0; i < 2; ++i) r.Q[i] = f64(&env, d.Q[i], s.Q[i]);
  }
  if ((st = CpuSseFinish(cpu, env))) return st;
  cpu->Xmm[cpu->ModRmReg] = r;
  return CPU_DONE;
}

// A scalar element by the routines of cpu_sse_float.h.
template <class U, class F>
__attribute__((noinline)) TCpuStatus ArithScalar(TCpuContext* cpu, U* d, U b, F f) {
  TSseEnv env = CpuSseEnv(cpu);
  const U r = f(&env, *d, b);
  TCpuStatus st;
  if ((st = CpuSseFinish(cpu, env))) return st;
  *d = r;
  return CPU_DONE;
}

// The low element of an XMM register as U.
template <class U> CPU_INLINE U* LowElement(V* v) {
  if constexpr (sizeof(U) == 8)
    return &v->Q[0];
  else
    return &v->D[0];
}

// A scalar form (SD with U = u64, SS with u32) on the source element b:
// the low element alone.
template <class H, class U, class F>
CPU_INLINE TCpuStatus ArithScalarOp(TCpuContext* cpu, U b, F f) {
  U* d = LowElement<U>(&cpu->Xmm[cpu->ModRmReg]);
#if CPU_SSE_HOST
  if constexpr (!std::is_void_v<H>) {
    const u32 host = CpuSseRunCsr(cpu);
    if (CPU_LIKELY(CpuSseHostDirect(cpu->Mxcsr, host))) {
      if constexpr (sizeof(U) == 8)
        *d = H::Sd(*d, b);
      else
        *d = H::Ss(*d, b);
      CpuSseHostDirectEnd(cpu, host);
      return CPU_DONE;
    }
  }
#endif
  return ArithScalar(cpu, d, b, f);
}

// The memory-source scalar forms, out of line: the register forms then
// make no call and need no stack frame.
template <class H, class U, class F>
__attribute__((noinline)) TCpuStatus ArithScalarMemory(TCpuContext* cpu, F f) {
  U b;
  TCpuStatus st;
  if ((st = CpuReadOperand(cpu, sizeof(U), &b))) return st;
  return ArithScalarOp<H>(cpu, b, f);
}

template <class H, class U, class F>
CPU_INLINE TCpuStatus ArithScalarForm(TCpuContext* cpu, F f) {
  if (cpu->ModRmRm >= 16) return ArithScalarMemory<H, U>(cpu, f);
  return ArithScalarOp<H>(cpu, *LowElement<U>(&cpu->Xmm[cpu->ModRmRm]), f);
}

template <class H, class F32, class F64>
CPU_INLINE TCpuStatus Arith(TCpuContext* cpu, unsigned forms, F32 f32, F64 f64) {
  const unsigned p = CpuSimdPrefix(cpu);
  if (!(forms & (1u << p))) return CPU_FAULT_UD;
  TCpuStatus st;
  if ((st = CpuSseCheck(cpu))) return st;
  if (p == CPU_SIMD_F2) return ArithScalarForm<H, u64>(cpu, f64);
  if (p == CPU_SIMD_F3) return ArithScalarForm<H, u32>(cpu, f32);
  return ArithPacked<H>(cpu, p, f32, f64);
}

// The host instruction of a row, where the host computes it.
#if CPU_SSE_HOST
#define SSE_HOST_OP(name) TCpuHost##name
#else
#define SSE_HOST_OP(name) void
#endif

constexpr unsigned kAll = 0xF, kPacked = 0x3, kSingle = 0x5;

// Bitwise rows 0F 54-57.
template <class G>
CPU_INLINE TCpuStatus Logic(TCpuContext* cpu, G g) {
  if (CpuSimdPrefix(cpu) >= CPU_SIMD_F3) return CPU_FAULT_UD;
  TCpuStatus st;
  if ((st = CpuSseCheck(cpu))) return st;
  V s;
  if ((st = CpuXmmSource(cpu, &s, 16, true))) return st;
  V& d = cpu->Xmm[cpu->ModRmReg];
  d.Q[0] = g(d.Q[0], s.Q[0]);
  d.Q[1] = g(d.Q[1], s.Q[1]);
  return CPU_DONE;
}

// The common start of a move or shuffle: the prefix test against `forms`,
// then the availability test.
CPU_INLINE TCpuStatus Start(TCpuContext* cpu, unsigned forms, unsigned* p) {
  *p = CpuSimdPrefix(cpu);
  if (!(forms & (1u << *p))) return CPU_FAULT_UD;
  return CpuSseCheck(cpu);
}

}  // namespace

#define CPU_HANDLER(name) TCpuStatus name(TCpuContext* cpu)

// ---- arithmetic ------------------------------------------------------------
CPU_HANDLER(CpuOp_ADDPS) { return Arith<SSE_HOST_OP(Add)>(cpu, kAll, SseAdd<u32>, SseAdd<u64>); }
CPU_HANDLER(CpuOp_SUBPS) { return Arith<SSE_HOST_OP(Sub)>(cpu, kAll, SseSub<u32>, SseSub<u64>); }
CPU_HANDLER(CpuOp_MULPS) { return Arith<SSE_HOST_OP(Mul)>(cpu, kAll, SseMul<u32>, SseMul<u64>); }
CPU_HANDLER(CpuOp_DIVPS) { return Arith<SSE_HOST_OP(Div)>(cpu, kAll, SseDiv<u32>, SseDiv<u64>); }
CPU_HANDLER(CpuOp_MINPS) { return Arith<SSE_HOST_OP(Min)>(cpu, kAll, SseMin<u32>, SseMin<u64>); }
CPU_HANDLER(CpuOp_MAXPS) { return Arith<SSE_HOST_OP(Max)>(cpu, kAll, SseMax<u32>, SseMax<u64>); }
CPU_HANDLER(CpuOp_SQRTPS) {
  return Arith<SSE_HOST_OP(Sqrt)>(cpu, kAll, [](TSseEnv* e, u32, u32 s) { return SseSqrt<u32>(e, s); },
               [](TSseEnv* e, u64, u64 s) { return SseSqrt<u64>(e, s); });
}
CPU_HANDLER(CpuOp_RSQRTPS) {
  return Arith<void>(cpu, kSingle, [](TSseEnv*, u32, u32 s) { return SseReciprocalSqrt(s); },
               [](TSseEnv*, u64 d, u64) { return d; });
}
CPU_HANDLER(CpuOp_RCPPS) {
  return Arith<void>(cpu, kSingle, [](TSseEnv*, u32, u32 s) { return SseReciprocal(s); },
               [](TSseEnv*, u64 d, u64) { return d; });
}

// SSE3 horizontal and alternating forms: 66 doubles, F2 singles.
namespace {

template <int Kind>  // 0 HADD, 1 HSUB, 2 ADDSUB
TCpuStatus Horizontal(TCpuContext* cpu) {
  unsigned p;
  TCpuStatus st;
  if ((st = Start(cpu, (1u << CPU_SIMD_66) | (1u << CPU_SIMD_F2), &p))) return st;
  V s;
  if ((st = CpuXmmSource(cpu, &s, 16, true))) return st;
  const V d = cpu->Xmm[cpu->ModRmReg];
  V r;
  TSseEnv env = CpuSseEnv(cpu);
  if (p == CPU_SIMD_66) {
    if (Kind == 0) {
      r.Q[0] = SseAdd<u64>(&env, d.Q[0], d.Q[1]);
      r.Q[1] = SseAdd<u64>(&env, s.Q[0], s.Q[1]);
    } else if (Kind == 1) {
      r.Q[0] = SseSub<u64>(&env, d.Q[0], d.Q[1]);
      r.Q[1] = SseSub<u64>(&env, s.Q[0], s.Q[1]);
    } else {
      r.Q[0] = SseSub<u64>(&env, d.Q[0], s.Q[0]);
      r.Q[1] = SseAdd<u64>(&env, d.Q[1], s.Q[1]);
    }
  } else {
    for (int i = 0; i < 4; ++i) {
      if (Kind == 2) {
        r.D[i] = (i & 1) ? SseAdd<u32>(&env, d.D[i], s.D[i]) : SseSub<u32>(&env, d.D[i], s.D[i]);
      } else {
        const V& src = i < 2 ? d : s;
        const int j = (i & 1) * 2;
        r.D[i] = Kind == 0 ? SseAdd<u32>(&env, src.D[j], src.D[j + 1])
                           : SseSub<u32>(&env, src.D[j], src.D[j + 1]);
      }
    }
  }
  if ((st = CpuSseFinish(cpu, env))) return st;
  cpu->Xmm[cpu->ModRmReg] = r;
  return CPU_DONE;
}

}  // namespace

CPU_HANDLER(CpuOp_HADDPD) { return Horizontal<0>(cpu); }
CPU_HANDLER(CpuOp_HSUBPD) { return Horizontal<1>(cpu); }
CPU_HANDLER(CpuOp_ADDSUBPD) { return Horizontal<2>(cpu); }

// ---- logic -----------------------------------------------------------------
CPU_HANDLER(CpuOp_ANDPS) { return Logic(cpu, [](u64 a, u64 b) { return a & b; }); }
CPU_HANDLER(CpuOp_ANDNPS) { return Logic(cpu, [](u64 a, u64 b) { return ~a & b; }); }
CPU_HANDLER(CpuOp_ORPS) { return Logic(cpu, [](u64 a, u64 b) { return a | b; }); }
CPU_HANDLER(CpuOp_XORPS) { return Logic(cpu, [](u64 a, u64 b) { return a ^ b; }); }

// ---- moves -----------------------------------------------------------------
// 0F 10: MOVUPS, MOVUPD, MOVSS, MOVSD loads.
namespace {

// MOVUPS, MOVUPD and MOVSS, out of line: MOVSD, the commonest form in
// compiled code, then needs no stack frame for the 16-byte operand.
__attribute__((noinline)) TCpuStatus MovupsVector(TCpuContext* cpu, unsigned p) {
  TCpuStatus st;
  V s;
  if ((st = CpuXmmSource(cpu, &s, kFormSize[p], false))) return st;
  V& d = cpu->Xmm[cpu->ModRmReg];
  if (p <= CPU_SIMD_66 || cpu->ModRmRm == 16) {
    d = s;  // the rest of the register becomes 0
  } else if (p == CPU_SIMD_F3) {
    d.D[0] = s.D[0];
  } else {
    d.Q[0] = s.Q[0];
  }
  return CPU_DONE;
}

}  // namespace

CPU_HANDLER(CpuOp_MOVUPS) {
  unsigned p;
  TCpuStatus st;
  if ((st = Start(cpu, kAll, &p))) return st;
  if (p != CPU_SIMD_F2) return MovupsVector(cpu, p);
  // MOVSD: from memory the rest of the register becomes 0.
  u64 v;
  if ((st = CpuXmmScalarSource(cpu, &v))) return st;
  V& d = cpu->Xmm[cpu->ModRmReg];
  d.Q[0] = v;
  if (cpu->ModRmRm == 16) d.Q[1] = 0;
  return CPU_DONE;
}

// 0F 11: the store direction.
CPU_HANDLER(CpuOp_MOVUPS_Store) {
  unsigned p;
  TCpuStatus st;
  if ((st = Start(cpu, kAll, &p))) return st;
  const V v = cpu->Xmm[cpu->ModRmReg];
  if (cpu->ModRmRm == 16) return CpuXmmStore(cpu, v.B, kFormSize[p], false);
  V& d = cpu->Xmm[cpu->ModRmRm];
  if (p <= CPU_SIMD_66) d = v;
  else if (p == CPU_SIMD_F3) d.D[0] = v.D[0];
  else d.Q[0] = v.Q[0];
  return CPU_DONE;
}

// 0F 12: MOVLPS / MOVHLPS, MOVLPD, MOVSLDUP, MOVDDUP.
CPU_HANDLER(CpuOp_MOVLPS) {
  unsigned p;
  TCpuStatus st;
  if ((st = Start(cpu, kAll, &p))) return st;
  const bool mem = cpu->ModRmRm == 16;
  if (p == CPU_SIMD_66 && !mem) return CPU_FAULT_UD;
  V s;
  if (p == CPU_SIMD_F3) {
    if ((st = CpuXmmSource(cpu, &s, 16, true))) return st;
    V& d = cpu->Xmm[cpu->ModRmReg];
    d.D[0] = d.D[1] = s.D[0];
    d.D[2] = d.D[3] = s.D[2];
    return CPU_DONE;
  }
  if ((st = CpuXmmSource(cpu, &s, 8, false))) return st;
  V& d = cpu->Xmm[cpu->ModRmReg];
  if (p == CPU_SIMD_F2) {
    d.Q[0] = d.Q[1] = s.Q[0];
  } else {
    d.Q[0] = (p == CPU_SIMD_NONE && !mem) ? s.Q[1] : s.Q[0];  // MOVHLPS takes the high half
  }
  return CPU_DONE;
}

// 0F 16: MOVHPS / MOVLHPS, MOVHPD, MOVSHDUP.
CPU_HANDLER(CpuOp_MOVHPS) {
  unsigned p;
  TCpuStatus st;
  if ((st = Start(cpu, kAll & ~(1u << CPU_SIMD_F2), &p))) return st;
  const bool mem = cpu->ModRmRm == 16;
  if (p == CPU_SIMD_66 && !mem) return CPU_FAULT_UD;
  V s;
  if (p == CPU_SIMD_F3) {
    if ((st = CpuXmmSource(cpu, &s, 16, true))) return st;
    V& d = cpu->Xmm[cpu->ModRmReg];
    d.D[0] = d.D[1] = s.D[1];
    d.D[2] = d.D[3] = s.D[3];
    return CPU_DONE;
  }
  if ((st = CpuXmmSource(cpu, &s, 8, false))) return st;
  cpu->Xmm[cpu->ModRmReg].Q[1] = s.Q[0];
  return CPU_DONE;
}

namespace {

// 0F 13 and 0F 17: the low or high half stored, memory only.
TCpuStatus StoreHalf(TCpuContext* cpu, unsigned half) {
  unsigned p;
  TCpuStatus st;
  if ((st = Start(cpu, kPacked, &p))) return st;
  if (cpu->ModRmRm != 16) return CPU_FAULT_UD;
  const u64 v = cpu->Xmm[cpu->ModRmReg].Q[half];
  return CpuWriteOperand(cpu, 8, &v);
}

}  // namespace

CPU_HANDLER(CpuOp_MOVLPS_Store) { return StoreHalf(cpu, 0); }
CPU_HANDLER(CpuOp_MOVHPS_Store) { return StoreHalf(cpu, 1); }

// 0F 28, 0F 29: MOVAPS, MOVAPD.
CPU_HANDLER(CpuOp_MOVAPS) {
  unsigned p;
  TCpuStatus st;
  if ((st = Start(cpu, kPacked, &p))) return st;
  V s;
  if ((st = CpuXmmSource(cpu, &s, 16, true))) return st;
  cpu->Xmm[cpu->ModRmReg] = s;
  return CPU_DONE;
}

CPU_HANDLER(CpuOp_MOVAPS_Store) {
  unsigned p;
  TCpuStatus st;
  if ((st = Start(cpu, kPacked, &p))) return st;
  const V v = cpu->Xmm[cpu->ModRmReg];
  if (cpu->ModRmRm < 16) {
    cpu->Xmm[cpu->ModRmRm] = v;
    return CPU_DONE;
  }
  return CpuXmmStore(cpu, v.B, 16, true);
}

// 0F 2B: MOVNTPS, MOVNTPD.
CPU_HANDLER(CpuOp_MOVNTPS) {
  unsigned p;
  TCpuStatus st;
  if ((st = Start(cpu, kPacked, &p))) return st;
  if (cpu->ModRmRm != 16) return CPU_FAULT_UD;
  const V v = cpu->Xmm[cpu->ModRmReg];
  return CpuXmmStore(cpu, v.B, 16, true);
}

// 0F C3: MOVNTI, a general register stored; no SSE state involved.
CPU_HANDLER(CpuOp_MOVNTI) {
  if (cpu->ModRmRm != 16 || CpuSimdPrefix(cpu) != CPU_SIMD_NONE) return CPU_FAULT_UD;
  const u64 v = cpu->Gpr[cpu->ModRmReg];
  return CpuWriteOperand(cpu, (cpu->Prefixes & CPU_PFX_REX_W) ? 8 : 4, &v);
}

// F2 0F F0: LDDQU.
CPU_HANDLER(CpuOp_LDDQU) {
  unsigned p;
  TCpuStatus st;
  if ((st = Start(cpu, 1u << CPU_SIMD_F2, &p))) return st;
  if (cpu->ModRmRm != 16) return CPU_FAULT_UD;
  V s;
  if ((st = CpuXmmSource(cpu, &s, 16, false))) return st;
  cpu->Xmm[cpu->ModRmReg] = s;
  return CPU_DONE;
}

// 0F 50: MOVMSKPS, MOVMSKPD.
CPU_HANDLER(CpuOp_MOVMSKPS) {
  unsigned p;
  TCpuStatus st;
  if ((st = Start(cpu, kPacked, &p))) return st;
  if (cpu->ModRmRm == 16) return CPU_FAULT_UD;
  const V& s = cpu->Xmm[cpu->ModRmRm];
  u64 m;
  if (p == CPU_SIMD_66) m = (s.Q[0] >> 63) | ((s.Q[1] >> 63) << 1);
  else m = (s.D[0] >> 31) | ((s.D[1] >> 31) << 1) | ((s.D[2] >> 31) << 2) | ((s.D[3] >> 31) << 3);
  cpu->Gpr[cpu->ModRmReg] = m;
  return CPU_DONE;
}

// ---- unpacks and shuffles --------------------------------------------------
// UNPCKLPS and UNPCKLPD (High false), UNPCKHPS and UNPCKHPD (High true):
// the low or the high halves of both operands, interleaved.
namespace {
template <bool High>
TCpuStatus Unpack(TCpuContext* cpu) {
  unsigned p;
  TCpuStatus st;
  if ((st = Start(cpu, kPacked, &p))) return st;
  V s;
  if ((st = CpuXmmSource(cpu, &s, 16, true))) return st;
  V& d = cpu->Xmm[cpu->ModRmReg];
  const V a = d;
  constexpr unsigned h = High ? 1 : 0;
  if (p == CPU_SIMD_66) {
    d.Q[0] = a.Q[h];
    d.Q[1] = s.Q[h];
  } else {
    d.D[0] = a.D[2 * h];
    d.D[1] = s.D[2 * h];
    d.D[2] = a.D[2 * h + 1];
    d.D[3] = s.D[2 * h + 1];
  }
  return CPU_DONE;
}
}  // namespace

CPU_HANDLER(CpuOp_UNPCKLPS) { return Unpack<false>(cpu); }
CPU_HANDLER(CpuOp_UNPCKHPS) { return Unpack<true>(cpu); }

CPU_HANDLER(CpuOp_SHUFPS) {
  unsigned p;
  TCpuStatus st;
  if ((st = Start(cpu, kPacked, &p))) return st;
  V s;
  if ((st = CpuXmmSource(cpu, &s, 16, true))) return st;
  const unsigned imm = cpu->Immediate & 0xFF;
  const V d = cpu->Xmm[cpu->ModRmReg];
  V r;
  if (p == CPU_SIMD_66) {
    r.Q[0] = d.Q[imm & 1];
    r.Q[1] = s.Q[(imm >> 1) & 1];
  } else {
    r.D[0] = d.D[imm & 3];
    r.D[1] = d.D[(imm >> 2) & 3];
    r.D[2] = s.D[(imm >> 4) & 3];
    r.D[3] = s.D[(imm >> 6) & 3];
  }
  cpu->Xmm[cpu->ModRmReg] = r;
  return CPU_DONE;
}

#undef SSE_HOST_OP
#undef CPU_HANDLER
