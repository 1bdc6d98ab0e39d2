// x87 control and status words, the 14/28-byte environment and the
// 94/108-byte state image, FNINIT/FNCLEX, TOP moves, constants and the
// function forms D9 F0-FF. The functions take their values from the host's
// math library; none of them changes the host's floating-point environment.
#include "cpu/x87_internal.h"

namespace {

using Bits = std::uint64_t;

CPU_INLINE Bits B(double d) { return CpuDoubleBits(d); }

constexpr double kLn2 = 0.6931471805599453094;
constexpr double kTwo63 = 9223372036854775808.0;

CPU_INLINE void Put16(std::uint8_t* p, unsigned v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
CPU_INLINE void Put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
CPU_INLINE unsigned Get16(const std::uint8_t* p) { return unsigned(p[0]) | (unsigned(p[1]) << 8); }
CPU_INLINE std::uint32_t Get32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Size of the environment image: 14 bytes with a 16-bit operand size.
CPU_INLINE unsigned EnvSize(const TCpuContext* cpu) { return cpu->OperandSize == 2 ? 14 : 28; }
CPU_INLINE bool RealLayout(const TCpuContext* cpu) { return cpu->Mode <= CPU_MODE_PROT16; }

void BuildEnvironment(const TCpuContext* cpu, std::uint8_t* img, unsigned size) {
  const unsigned ftw = CpuFpuStoredTagWord(cpu);
  const unsigned fop = cpu->Fop & 0x7FF;
  std::memset(img, 0, size);
  if (RealLayout(cpu)) {
    const std::uint32_t ip = std::uint32_t(cpu->Fcs) * 16 + std::uint32_t(cpu->FpuIp & 0xFFFF);
    const std::uint32_t dp = std::uint32_t(cpu->Fds) * 16 + std::uint32_t(cpu->FpuDp & 0xFFFF);
    if (size == 14) {
      Put16(img + 0, cpu->Fcw);
      Put16(img + 2, cpu->Fsw);
      Put16(img + 4, ftw);
      Put16(img + 6, ip & 0xFFFF);
      Put16(img + 8, fop | (((ip >> 16) & 0xF) << 12));
      Put16(img + 10, dp & 0xFFFF);
      Put16(img + 12, ((dp >> 16) & 0xF) << 12);
    } else {
      Put16(img + 0, cpu->Fcw);
      Put16(img + 2, 0xFFFF);
      Put16(img + 4, cpu->Fsw);
      Put16(img + 6, 0xFFFF);
      Put16(img + 8, ftw);
      Put16(img + 10, 0xFFFF);
      Put16(img + 12, ip & 0xFFFF);
      Put16(img + 14, 0xFFFF);
      Put32(img + 16, fop | ((ip >> 16) << 12));
      Put16(img + 20, dp & 0xFFFF);
      Put16(img + 22, 0xFFFF);
      Put32(img + 24, (dp >> 16) << 12);
    }
    return;
  }
  if (size == 14) {
    Put16(img + 0, cpu->Fcw);
    Put16(img + 2, cpu->Fsw);
    Put16(img + 4, ftw);
    Put16(img + 6, unsigned(cpu->FpuIp));
    Put16(img + 8, cpu->Fcs);
    Put16(img + 10, unsigned(cpu->FpuDp));
    Put16(img + 12, cpu->Fds);
  } else {
    Put16(img + 0, cpu->Fcw);
    Put16(img + 2, 0xFFFF);
    Put16(img + 4, cpu->Fsw);
    Put16(img + 6, 0xFFFF);
    Put16(img + 8, ftw);
    Put16(img + 10, 0xFFFF);
    Put32(img + 12, std::uint32_t(cpu->FpuIp));
    Put16(img + 16, cpu->Fcs);
    Put16(img + 18, fop);
    Put32(img + 20, std::uint32_t(cpu->FpuDp));
    Put16(img + 24, cpu->Fds);
    Put16(img + 26, 0xFFFF);
  }
}

// Loads the environment fields. `clearHigh`: FLDENV clears the pointer
// offsets before writing their low bits; FRSTOR keeps the bits above.
void LoadEnvironment(TCpuContext* cpu, const std::uint8_t* img, unsigned size, bool clearHigh) {
  std::uint64_t ip, dp;
  unsigned width;  // bits of the offsets written
  if (RealLayout(cpu)) {
    std::uint32_t lip, ldp;
    if (size == 14) {
      cpu->Fcw = std::uint16_t((Get16(img + 0) | 0x40) & 0x1F7F);
      cpu->Fsw = std::uint16_t(Get16(img + 2));
      cpu->Ftw = std::uint16_t(Get16(img + 4));
      lip = Get16(img + 6) | ((Get16(img + 8) >> 12) << 16);
      cpu->Fop = std::uint16_t(Get16(img + 8) & 0x7FF);
      ldp = Get16(img + 10) | ((Get16(img + 12) >> 12) << 16);
    } else {
      cpu->Fcw = std::uint16_t((Get16(img + 0) | 0x40) & 0x1F7F);
      cpu->Fsw = std::uint16_t(Get16(img + 4));
      cpu->Ftw = std::uint16_t(Get16(img + 8));
      const std::uint32_t f16 = Get32(img + 16);
      lip = Get16(img + 12) | (((f16 >> 12) & 0xFFFF) << 16);
      cpu->Fop = std::uint16_t(f16 & 0x7FF);
      ldp = Get16(img + 20) | (((Get32(img + 24) >> 12) & 0xFFFF) << 16);
    }
    // A 20-bit linear address back as segment and offset.
    cpu->Fcs = std::uint16_t(((lip >> 16) & 0xF) << 12);
    cpu->Fds = std::uint16_t(((ldp >> 16) & 0xF) << 12);
    ip = lip & 0xFFFF;
    dp = ldp & 0xFFFF;
    width = 16;
  } else if (size == 14) {
    cpu->Fcw = std::uint16_t((Get16(img + 0) | 0x40) & 0x1F7F);
    cpu->Fsw = std::uint16_t(Get16(img + 2));
    cpu->Ftw = std::uint16_t(Get16(img + 4));
    ip = Get16(img + 6);
    cpu->Fcs = std::uint16_t(Get16(img + 8));
    dp = Get16(img + 10);
    cpu->Fds = std::uint16_t(Get16(img + 12));
    width = 16;
  } else {
    cpu->Fcw = std::uint16_t((Get16(img + 0) | 0x40) & 0x1F7F);
    cpu->Fsw = std::uint16_t(Get16(img + 4));
    cpu->Ftw = std::uint16_t(Get16(img + 8));
    ip = Get32(img + 12);
    cpu->Fcs = std::uint16_t(Get16(img + 16));
    cpu->Fop = std::uint16_t(Get16(img + 18) & 0x7FF);
    dp = Get32(img + 20);
    cpu->Fds = std::uint16_t(Get16(img + 24));
    width = 32;
  }
  const std::uint64_t keep = clearHigh ? 0 : ~((1ULL << width) - 1);
  cpu->FpuIp = (cpu->FpuIp & keep) | ip;
  cpu->FpuDp = (cpu->FpuDp & keep) | dp;
}

// ES and B follow the exception flags that the control word leaves unmasked.
CPU_INLINE void UpdateSummary(TCpuContext* cpu) {
  if (cpu->Fsw & ~cpu->Fcw & 0x3F)
    cpu->Fsw |= CPU_FSW_ES | CPU_FSW_B;
  else
    cpu->Fsw &= std::uint16_t(~(CPU_FSW_ES | CPU_FSW_B));
}

CPU_INLINE void Initialize(TCpuContext* cpu) {
  cpu->Fcw = 0x037F;
  cpu->Fsw = 0;
  cpu->Ftw = 0xFFFF;
}

// Records k; true when unmasked (the instruction ends with *status = k).
CPU_INLINE bool Raise(TCpuContext* cpu, unsigned k, unsigned* status) {
  if (k == CPU_FPX_NONE) return false;
  *status = k;
  return CpuRaiseFpuException(cpu, k) != 0;
}

CPU_INLINE void SetCc(TCpuContext* cpu, std::uint16_t mask, std::uint16_t value) {
  cpu->Fsw = std::uint16_t((cpu->Fsw & ~mask) | value);
}

// Writes ST(0) = r0 and pushes r1 over it without the push's full-stack
// test (the caller has made it): a stack that was full sets C1.
void WriteAndPush(TCpuContext* cpu, Bits r0, Bits r1, bool overflow) {
  CpuWriteFpuReg(cpu, 0, r0);
  CpuSetFpuTop(cpu, CpuFpuTop(cpu) - 1);
  CpuWriteFpuReg(cpu, 0, r1);
  SetCc(cpu, CPU_FSW_C1, overflow ? CPU_FSW_C1 : 0);
}

// The three low bits of the magnitude of a remainder's quotient q, where
// |x| = q |y| + r exactly: C0 = q2, C3 = q1, C1 = q0.
std::uint16_t QuotientBits(double x, double y, bool nearest) {
  const double a = std::fabs(x), b = std::fabs(y);
  // t = |x| reduced modulo 8|y| (exact); then the bits by exact subtraction.
  double t = a;
  if (b <= 1.0e300) t = std::fmod(a, 8 * b);
  unsigned q = 0;
  for (unsigned w = 4; w >= 1; w >>= 1) {
    const double m = w * b;  // exact: w is a power of two and no overflow below 8|y|
    if (t >= m) {
      t -= m;  // exact: m <= t < 2m
      q |= w;
    }
  }
  if (nearest) {
    // The remainder to nearest moved one more |y| when t > |y|/2 (ties to even).
    const double h = b / 2;
    if (t > h || (t == h && (q & 1))) q = (q + 1) & 7;
  }
  return std::uint16_t(((q & 4) ? CPU_FSW_C0 : 0) | ((q & 2) ? CPU_FSW_C3 : 0) |
                       ((q & 1) ? CPU_FSW_C1 : 0));
}

// Reads the operands of a function: ST(0) and, when `two`, ST(1). Answers
// 0 to compute, or the status to end with after the shared cases: empty
// registers and NaNs (the NaN rule; the result written by `nanResult`).
enum class Shape { kUnary, kBinaryPop, kBinaryKeep };

bool ReadOperands(TCpuContext* cpu, Shape shape, double* x, double* y, unsigned* status,
                  bool* done, std::uint16_t ccCleared = CPU_FSW_C1) {
  *done = false;
  bool underflow = CpuReadFpuReg(cpu, 0, x);
  if (shape != Shape::kUnary) underflow |= CpuReadFpuReg(cpu, 1, y);
  if (underflow) SetCc(cpu, ccCleared, 0);
  const Bits bx = B(*x), by = shape == Shape::kUnary ? 0 : B(*y);
  const unsigned k = CpuX87OperandCheck(underflow, bx, by, shape != Shape::kUnary, false, false);
  if (k == CPU_FPX_NONE) return true;
  SetCc(cpu, ccCleared, 0);  // also when an unmasked exception ends the instruction
  if (k == CPU_FPX_UNDEFINED) {
    *status = k;
  } else if (Raise(cpu, k, status)) {
    *done = true;
    return false;
  }
  const Bits r = underflow ? CPU_REAL_INDEFINITE : CpuNanResult(bx, by);
  SetCc(cpu, ccCleared, 0);
  if (shape == Shape::kBinaryPop) {
    CpuPopFpu(cpu);
    CpuWriteFpuReg(cpu, 0, r);
  } else {
    CpuWriteFpuReg(cpu, 0, r);
  }
  *done = true;
  return false;
}

// FSIN, FCOS, FPTAN, FSINCOS share their range rule: |x| of 2^63 or more
// sets C2 and leaves everything else.
CPU_INLINE bool OutOfTrigRange(double x) { return std::fabs(x) >= kTwo63 && !std::isinf(x); }

TCpuStatus Trig(TCpuContext* cpu, unsigned rm) {
  unsigned status = 0;
  SetCc(cpu, CPU_FSW_C2, 0);
  const bool pushes = rm == 0x2 || rm == 0xB;  // FPTAN, FSINCOS
  const bool full = pushes && CpuFpuTagOf(cpu, (CpuFpuTop(cpu) - 1) & 7) != CPU_FTAG_EMPTY;
  double x;
  const bool empty = CpuReadFpuReg(cpu, 0, &x);
  if (pushes && (full || empty)) {
    if (full) cpu->Fsw |= CPU_FSW_IE | CPU_FSW_SF;
    if (Raise(cpu, CPU_FPX_IE, &status)) {
      if (full) SetCc(cpu, CPU_FSW_C1, CPU_FSW_C1);
      return TCpuStatus(status);
    }
    WriteAndPush(cpu, CPU_REAL_INDEFINITE, CPU_REAL_INDEFINITE, full);
    SetCc(cpu, CPU_FSW_C2, 0);
    return TCpuStatus(status);
  }
  if (empty) {
    if (Raise(cpu, CPU_FPX_IE, &status)) return TCpuStatus(status);
    SetCc(cpu, CPU_FSW_C1 | CPU_FSW_C2, 0);
    CpuWriteFpuReg(cpu, 0, CPU_REAL_INDEFINITE);
    return TCpuStatus(status);
  }
  const Bits bx = B(x);
  if (CpuIsNanBits(bx)) {
    if (CpuIsSnanBits(bx)) {
      if (Raise(cpu, CPU_FPX_IE, &status)) return TCpuStatus(status);
    } else {
      status = CPU_FPX_UNDEFINED;
    }
    const Bits q = CpuQuietNan(bx);
    SetCc(cpu, CPU_FSW_C1 | CPU_FSW_C2, 0);
    if (pushes)
      WriteAndPush(cpu, q, q, false);
    else
      CpuWriteFpuReg(cpu, 0, q);
    return TCpuStatus(status);
  }
  if (std::isinf(x)) {
    SetCc(cpu, CPU_FSW_C2, 0);
    if (Raise(cpu, CPU_FPX_IE, &status)) return TCpuStatus(status);
    SetCc(cpu, CPU_FSW_C1, 0);
    if (pushes)
      WriteAndPush(cpu, CPU_REAL_INDEFINITE, CPU_REAL_INDEFINITE, false);
    else
      CpuWriteFpuReg(cpu, 0, CPU_REAL_INDEFINITE);
    return TCpuStatus(status);
  }
  if (OutOfTrigRange(x)) {
    SetCc(cpu, CPU_FSW_C2, CPU_FSW_C2);
    return CPU_DONE;
  }
  SetCc(cpu, CPU_FSW_C1 | CPU_FSW_C2, 0);
  switch (rm) {
    case 0x2: WriteAndPush(cpu, B(std::tan(x)), B(1.0), false); break;
    case 0xB: WriteAndPush(cpu, B(std::sin(x)), B(std::cos(x)), false); break;
    case 0xE: CpuWriteFpuReg(cpu, 0, B(std::sin(x))); break;
    default: CpuWriteFpuReg(cpu, 0, B(std::cos(x))); break;
  }
  return CPU_DONE;
}

TCpuStatus Extract(TCpuContext* cpu) {
  unsigned status = 0;
  const bool full = CpuFpuTagOf(cpu, (CpuFpuTop(cpu) - 1) & 7) != CPU_FTAG_EMPTY;
  double x;
  const bool empty = CpuReadFpuReg(cpu, 0, &x);
  if (full || empty) {
    if (full) cpu->Fsw |= CPU_FSW_IE | CPU_FSW_SF;
    if (Raise(cpu, CPU_FPX_IE, &status)) {
      if (full) SetCc(cpu, CPU_FSW_C1, CPU_FSW_C1);
      return TCpuStatus(status);
    }
    WriteAndPush(cpu, CPU_REAL_INDEFINITE, CPU_REAL_INDEFINITE, full);
    return TCpuStatus(status);
  }
  const Bits bx = B(x);
  if (CpuIsNanBits(bx)) {
    if (CpuIsSnanBits(bx)) {
      if (Raise(cpu, CPU_FPX_IE, &status)) return TCpuStatus(status);
    } else {
      status = CPU_FPX_UNDEFINED;
    }
    WriteAndPush(cpu, CpuQuietNan(bx), CpuQuietNan(bx), false);
    return TCpuStatus(status);
  }
  if (x == 0) {
    if (Raise(cpu, CPU_FPX_ZE, &status)) return TCpuStatus(status);
    WriteAndPush(cpu, B(-INFINITY), bx, false);
    return TCpuStatus(status);
  }
  if (std::isinf(x)) {
    WriteAndPush(cpu, B(INFINITY), bx, false);
    return CPU_DONE;
  }
  int e = 0;
  const double m = std::frexp(x, &e);
  WriteAndPush(cpu, B(double(e - 1)), B(2 * m), false);
  return CPU_DONE;
}

TCpuStatus Remainder(TCpuContext* cpu, bool nearest) {
  unsigned status = 0;
  double x, y;
  bool done;
  if (!ReadOperands(cpu, Shape::kBinaryKeep, &x, &y, &status, &done, CPU_FSW_C1 | CPU_FSW_C2))
    return TCpuStatus(status);
  if (std::isinf(x) || y == 0) {
    SetCc(cpu, CPU_FSW_C2, 0);
    if (Raise(cpu, CPU_FPX_IE, &status)) return TCpuStatus(status);
    SetCc(cpu, CPU_FSW_C1, 0);
    CpuWriteFpuReg(cpu, 0, CPU_REAL_INDEFINITE);
    return TCpuStatus(status);
  }
  // Reduction is always complete here (C2 = 0): the processor's partial
  // steps for exponents 64 or more apart end in this same remainder.
  double r;
  std::uint16_t q = 0;
  if (std::isinf(y)) {
    r = x;
  } else {
    r = nearest ? std::remainder(x, y) : std::fmod(x, y);
    if (r == 0) r = std::copysign(0.0, x);
    q = QuotientBits(x, y, nearest);
  }
  SetCc(cpu, CPU_FSW_CC, q);
  CpuWriteFpuReg(cpu, 0, B(r));
  return TCpuStatus(status);
}

TCpuStatus Scale(TCpuContext* cpu) {
  unsigned status = 0;
  double x, y;
  bool done;
  if (!ReadOperands(cpu, Shape::kBinaryKeep, &x, &y, &status, &done)) return TCpuStatus(status);
  double r;
  if (std::isinf(y)) {
    // x times 2^(+inf) or 2^(-inf): 0 x inf and inf x 0 are invalid.
    if ((y > 0 && x == 0) || (y < 0 && std::isinf(x))) {
      if (Raise(cpu, CPU_FPX_IE, &status)) return TCpuStatus(status);
      SetCc(cpu, CPU_FSW_C1, 0);
      CpuWriteFpuReg(cpu, 0, CPU_REAL_INDEFINITE);
      return TCpuStatus(status);
    }
    r = (y > 0) ? (x == 0 ? x : std::copysign(INFINITY, x)) : (std::isinf(x) ? x : std::copysign(0.0, x));
  } else {
    // Scales beyond +-2^16 already over- or underflow every double: clamp
    // before the integer conversion, which is then always defined.
    double n = std::trunc(y);
    if (n > 65536) n = 65536;
    if (n < -65536) n = -65536;
    r = std::ldexp(x, int(n));
  }
  SetCc(cpu, CPU_FSW_C1, 0);
  if (std::isfinite(x) && x != 0 && std::isfinite(y) && (std::isinf(r) || r == 0 || std::fabs(r) < 2.2250738585072014e-308)) {
    // Overflow to infinity (rounded up: C1) or underflow to a zero or a
    // denormal: the result is inexact.
    // Unmasked, the result is still written: at these scales the
    // processor's exponent-adjusted result is the same infinity or zero.
    const bool over = std::isinf(r);
    Raise(cpu, over ? CPU_FPX_OE : CPU_FPX_UE, &status);
    if (r == 0 || over || std::ldexp(r, -int(std::trunc(std::fmax(std::fmin(y, 65536), -65536)))) != x) {
      Raise(cpu, CPU_FPX_PE, &status);
      if (over) SetCc(cpu, CPU_FSW_C1, CPU_FSW_C1);
    }
  }
  CpuWriteFpuReg(cpu, 0, B(r));
  return TCpuStatus(status);
}

// FYL2X (F1) and FYL2XP1 (F9): pop, then ST(0) = y log2(x) or y log2(x + 1).
TCpuStatus LogForm(TCpuContext* cpu, bool plusOne) {
  unsigned status = 0;
  double x, y;
  bool done;
  if (!ReadOperands(cpu, Shape::kBinaryPop, &x, &y, &status, &done)) return TCpuStatus(status);
  Bits r;
  unsigned k = 0;
  if (!plusOne) {
    if (x < 0 || (x == 1 && std::isinf(y)) || (y == 0 && (x == 0 || std::isinf(x)))) {
      k = CPU_FPX_IE;
      r = CPU_REAL_INDEFINITE;
    } else if (x == 0) {
      // log2(0) = -inf: a division by zero unless y is infinite already.
      k = std::isinf(y) ? CPU_FPX_NONE : CPU_FPX_ZE;
      r = B(std::signbit(y) ? INFINITY : -INFINITY);
    } else {
      r = B(y * std::log2(x));
    }
  } else {
    if (x < -1 || (x == 0 && std::isinf(y)) || (std::isinf(x) && y == 0)) {
      k = CPU_FPX_IE;
      r = CPU_REAL_INDEFINITE;
    } else {
      r = B(y * (std::log1p(x) / kLn2));
    }
  }
  if (Raise(cpu, k, &status)) return TCpuStatus(status);
  SetCc(cpu, CPU_FSW_C1, 0);
  CpuPopFpu(cpu);
  CpuWriteFpuReg(cpu, 0, r);
  return TCpuStatus(status);
}

}  // namespace

// ---------------------------------------------------------------------------
TCpuStatus CpuX87_FLDENV(TCpuContext* cpu) {
  if (const TCpuStatus st = CpuX87Check(cpu)) return st;
  const unsigned size = EnvSize(cpu);
  std::uint8_t img[28];
  if (const TCpuStatus st = CpuReadOperand(cpu, size, img)) return st;
  LoadEnvironment(cpu, img, size, true);
  UpdateSummary(cpu);
  return CPU_DONE;
}

TCpuStatus CpuX87_FLDCW(TCpuContext* cpu) {
  if (const TCpuStatus st = CpuX87Check(cpu)) return st;
  std::uint16_t v = 0;
  if (const TCpuStatus st = CpuReadOperand(cpu, 2, &v)) return st;
  cpu->Fcw = std::uint16_t((v | 0x40) & 0x1F7F);
  UpdateSummary(cpu);
  return CPU_DONE;
}

TCpuStatus CpuX87_FNSTENV(TCpuContext* cpu) {
  if (cpu->Cr[0] & 0xC) return CPU_FAULT_NM;
  const unsigned size = EnvSize(cpu);
  std::uint8_t img[28];
  BuildEnvironment(cpu, img, size);
  if (const TCpuStatus st = CpuX87Store(cpu, img, size)) return st;
  cpu->Fcw |= 0x3F;
  UpdateSummary(cpu);
  return CPU_DONE;
}

TCpuStatus CpuX87_FNSTCW(TCpuContext* cpu) {
  if (cpu->Cr[0] & 0xC) return CPU_FAULT_NM;
  const std::uint16_t v = cpu->Fcw;
  return CpuX87Store(cpu, &v, 2);
}

TCpuStatus CpuX87_FNSTSW_Mem(TCpuContext* cpu) {
  if (cpu->Cr[0] & 0xC) return CPU_FAULT_NM;
  const std::uint16_t v = cpu->Fsw;
  return CpuX87Store(cpu, &v, 2);
}

TCpuStatus CpuX87_FNSTSW_AX(TCpuContext* cpu) {
  if (cpu->Cr[0] & 0xC) return CPU_FAULT_NM;
  cpu->Gpr[CPU_RAX] = (cpu->Gpr[CPU_RAX] & ~0xFFFFULL) | cpu->Fsw;
  return CPU_DONE;
}

// State image: the environment, then the eight registers in stack order,
// ST(0) first, as the processor writes them.
TCpuStatus CpuX87_FRSTOR(TCpuContext* cpu) {
  if (const TCpuStatus st = CpuX87Check(cpu)) return st;
  const unsigned env = EnvSize(cpu), size = env + 80;
  std::uint8_t img[108];
  if (const TCpuStatus st = CpuReadOperand(cpu, size, img)) return st;
  LoadEnvironment(cpu, img, env, false);
  UpdateSummary(cpu);
  for (unsigned i = 0; i < 8; ++i) {
    const unsigned n = CpuFpuPhysical(cpu, i);
    CpuFpuLoadRegisterImage(cpu, n, img + env + 10 * i);
  }
  return CPU_DONE;
}

TCpuStatus CpuX87_FNSAVE(TCpuContext* cpu) {
  if (cpu->Cr[0] & 0xC) return CPU_FAULT_NM;
  const unsigned env = EnvSize(cpu), size = env + 80;
  std::uint8_t img[108];
  BuildEnvironment(cpu, img, env);
  for (unsigned i = 0; i < 8; ++i) CpuFpuRegisterImage(cpu, CpuFpuPhysical(cpu, i), img + env + 10 * i);
  if (const TCpuStatus st = CpuX87Store(cpu, img, size)) return st;
  Initialize(cpu);
  return CPU_DONE;
}

TCpuStatus CpuX87_DB_Control(TCpuContext* cpu, unsigned rm) {
  if (rm >= 5) return CPU_FAULT_UD;
  if (cpu->Cr[0] & 0xC) return CPU_FAULT_NM;
  if (rm == 2) cpu->Fsw &= 0x7F00;  // FNCLEX
  if (rm == 3) Initialize(cpu);     // FNINIT
  return CPU_DONE;                  // E0, E1, E4: no operation
}

TCpuStatus CpuX87_Constant(TCpuContext* cpu, unsigned rm) {
  static constexpr Bits kConstants[7] = {
      0x3FF0000000000000ULL,  // FLD1
      0x400A934F0979A371ULL,  // FLDL2T
      0x3FF71547652B82FEULL,  // FLDL2E
      0x400921FB54442D18ULL,  // FLDPI
      0x3FD34413509F79FFULL,  // FLDLG2
      0x3FE62E42FEFA39EFULL,  // FLDLN2
      0,                      // FLDZ
  };
  if (rm == 7) return CPU_FAULT_UD;
  if (const TCpuStatus st = CpuX87Check(cpu)) return st;
  CpuUpdateFpuPointers(cpu, CPU_FPTR_OPCODE, 0, 0);
  if (CpuPushFpu(cpu, kConstants[rm])) {
    unsigned status = 0;
    Raise(cpu, CPU_FPX_IE, &status);
    return TCpuStatus(status);
  }
  return CPU_DONE;
}

TCpuStatus CpuX87_Function(TCpuContext* cpu, unsigned modrm) {
  if (const TCpuStatus st = CpuX87Check(cpu)) return st;
  CpuUpdateFpuPointers(cpu, CPU_FPTR_OPCODE, 0, 0);
  SetCc(cpu, CPU_FSW_C1, 0);  // the round-up bit; 0 also after any stack or operand fault
  const unsigned rm = modrm & 0xF;
  unsigned status = 0;
  double x, y;
  bool done;
  switch (rm) {
    case 0x0: {  // F2XM1
      if (!ReadOperands(cpu, Shape::kUnary, &x, &y, &status, &done)) return TCpuStatus(status);
      if (std::isinf(x)) {  // 2^-inf - 1 = -1, 2^+inf - 1 = +inf
        CpuWriteFpuReg(cpu, 0, B(x < 0 ? -1.0 : x));
        return CPU_DONE;
      }
      if (!(std::fabs(x) <= 1)) return CPU_FPU_UNDEFINED;
      SetCc(cpu, CPU_FSW_C1, 0);
      CpuWriteFpuReg(cpu, 0, B(x == 0 ? x : std::expm1(x * kLn2)));
      return CPU_DONE;
    }
    case 0x1: return LogForm(cpu, false);
    case 0x2:
    case 0xB:
    case 0xE:
    case 0xF: return Trig(cpu, rm);
    case 0x3: {  // FPATAN
      if (!ReadOperands(cpu, Shape::kBinaryPop, &x, &y, &status, &done)) return TCpuStatus(status);
      SetCc(cpu, CPU_FSW_C1, 0);
      CpuPopFpu(cpu);
      CpuWriteFpuReg(cpu, 0, B(std::atan2(y, x)));
      return CPU_DONE;
    }
    case 0x4: return Extract(cpu);
    case 0x5: return Remainder(cpu, true);
    case 0x6:
    case 0x7:
      CpuSetFpuTop(cpu, CpuFpuTop(cpu) + (rm == 7 ? 1 : 7));
      SetCc(cpu, CPU_FSW_C1, 0);
      return CPU_DONE;
    case 0x8: return Remainder(cpu, false);
    case 0x9: return LogForm(cpu, true);
    case 0xA: {  // FSQRT
      if (!ReadOperands(cpu, Shape::kUnary, &x, &y, &status, &done)) return TCpuStatus(status);
      if (x < 0) {
        if (Raise(cpu, CPU_FPX_IE, &status)) return TCpuStatus(status);
        SetCc(cpu, CPU_FSW_C1, 0);
        CpuWriteFpuReg(cpu, 0, CPU_REAL_INDEFINITE);
        return TCpuStatus(status);
      }
      SetCc(cpu, CPU_FSW_C1, 0);
      CpuWriteFpuReg(cpu, 0, B(std::sqrt(x)));
      return CPU_DONE;
    }
    case 0xC: {  // FRNDINT
      if (!ReadOperands(cpu, Shape::kUnary, &x, &y, &status, &done)) return TCpuStatus(status);
      SetCc(cpu, CPU_FSW_C1, 0);
      CpuWriteFpuReg(cpu, 0, B(CpuRoundToIntegral((cpu->Fcw >> 10) & 3, x)));
      return CPU_DONE;
    }
    default: return Scale(cpu);  // FD FSCALE
  }
}
