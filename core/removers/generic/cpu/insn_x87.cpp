// The x87 escape handlers D8-DF: arithmetic, compares, loads, stores and
// register moves; the control, environment and function forms are passed to
// insn_x87_control.cpp. Every form takes the same steps: device check,
// pending-exception check, memory operand, pointers, stack operands, operand
// checks, recording of exceptions, the operation, the result and the pops.
#include "cpu/cpu_handlers.h"
#include "cpu/x87_internal.h"

namespace {

using Bits = std::uint64_t;

CPU_INLINE Bits B(double d) { return CpuDoubleBits(d); }
CPU_INLINE double D(Bits b) { return CpuBitsDouble(b); }
CPU_INLINE bool IsInf(double d) { return std::isinf(d); }

CPU_INLINE void ClearC1(TCpuContext* cpu) { cpu->Fsw &= std::uint16_t(~CPU_FSW_C1); }

// Records exception k; true when it is unmasked (the instruction ends).
CPU_INLINE bool Raise(TCpuContext* cpu, unsigned k, unsigned* status) {
  if (k == CPU_FPX_NONE) return false;
  *status = k;
  return CpuRaiseFpuException(cpu, k) != 0;
}

CPU_INLINE void UpdatePointers(TCpuContext* cpu, bool memory) {
  if (memory)
    CpuUpdateFpuPointers(cpu, CPU_FPTR_DATA | CPU_FPTR_OPCODE, cpu->Segment, cpu->EffectiveAddress);
  else
    CpuUpdateFpuPointers(cpu, CPU_FPTR_OPCODE, 0, 0);
}

// d op s for op 0 add, 1 mul, 4 d - s, 5 s - d, 6 d / s, 7 s / d. Answers the
// exception of the operation (IE for the invalid cases, ZE for a finite
// non-zero dividend over zero) with the result it leaves when masked.
// An exact zero sum under rounding down is -0 (x - x, -0 + +0), as IEEE
// arithmetic gives it; the host computes under round to nearest.
CPU_INLINE Bits ZeroSumDown(double a, double b) {
  if (a == 0 && b == 0) return B((std::signbit(a) || std::signbit(b)) ? -0.0 : 0.0);
  return B(-0.0);
}

CPU_INLINE unsigned Compute(unsigned op, double d, double s, Bits* r, unsigned rc) {
  switch (op) {
    case 0:
      if (CPU_UNLIKELY(IsInf(d) && IsInf(s) && std::signbit(d) != std::signbit(s))) break;
      *r = B(d + s);
      if (CPU_UNLIKELY(rc == 1 && (*r << 1) == 0)) *r = ZeroSumDown(d, s);
      return 0;
    case 1:
      if (CPU_UNLIKELY((d == 0 && IsInf(s)) || (IsInf(d) && s == 0))) break;
      *r = B(d * s);
      return 0;
    case 4:
    case 5:
      if (CPU_UNLIKELY(IsInf(d) && IsInf(s) && std::signbit(d) == std::signbit(s))) break;
      *r = B(op == 4 ? d - s : s - d);
      if (CPU_UNLIKELY(rc == 1 && (*r << 1) == 0)) *r = op == 4 ? ZeroSumDown(d, -s) : ZeroSumDown(s, -d);
      return 0;
    default: {
      const double dividend = op == 6 ? d : s, divisor = op == 6 ? s : d;
      if (CPU_UNLIKELY(divisor == 0)) {
        if (dividend == 0) break;
        *r = B(std::copysign(INFINITY, std::signbit(dividend) != std::signbit(divisor) ? -1.0 : 1.0));
        return IsInf(dividend) ? 0 : CPU_FPX_ZE;
      }
      if (CPU_UNLIKELY(IsInf(dividend) && IsInf(divisor))) break;
      *r = B(dividend / divisor);
      return 0;
    }
  }
  *r = CPU_REAL_INDEFINITE;
  return CPU_FPX_IE;
}

// ST(di) = ST(di) op s, where s is ST(si) or the memory value `mem`; then
// `pops` pops.
TCpuStatus Arith(TCpuContext* cpu, unsigned op, unsigned di, bool sReg, unsigned si, Bits mem,
                 bool memDenormal, unsigned pops) {
  ClearC1(cpu);  // the round-up bit, and 0 after a stack underflow
  double d, s;
  bool underflow = CpuReadFpuReg(cpu, di, &d);
  if (sReg)
    underflow |= CpuReadFpuReg(cpu, si, &s);
  else
    s = D(mem);
  if (CPU_LIKELY(!underflow && !memDenormal)) {
    // The common case: no NaN in or out (an invalid case or a NaN operand
    // gives one), no division by zero, no exact zero under rounding down.
    double r;
    if (CPU_LIKELY(CpuX87CommonResult(op, d, s, cpu->Fcw, &r))) {
      CpuWriteFpuReg(cpu, di, B(r));
      while (pops--) CpuPopFpu(cpu);
      return CPU_DONE;
    }
  }
  unsigned status = 0;
  // A zero divisor is found before a denormal dividend.
  if (CPU_UNLIKELY(memDenormal) && op >= 6 && (op == 6 ? s : d) == 0) memDenormal = false;
  const unsigned k = CpuX87OperandCheck(underflow, B(d), B(s), true, false, memDenormal);
  if (k == CPU_FPX_UNDEFINED)
    status = k;
  else if (Raise(cpu, k, &status))
    return TCpuStatus(status);
  Bits r;
  if (underflow) {
    r = CPU_REAL_INDEFINITE;
  } else if (k == CPU_FPX_IE || k == CPU_FPX_UNDEFINED) {
    r = CpuNanResult(B(d), B(s));
  } else {
    const unsigned e = Compute(op, d, s, &r, (cpu->Fcw >> 10) & 3);
    if (Raise(cpu, e, &status)) return TCpuStatus(status);
  }
  ClearC1(cpu);
  CpuWriteFpuReg(cpu, di, r);
  while (pops--) CpuPopFpu(cpu);
  return TCpuStatus(status);
}

// Compares ST(0) with ST(si) or `mem`: condition codes (flags = false) or
// ZF, PF, CF (flags = true); then `pops` pops.
TCpuStatus Compare(TCpuContext* cpu, bool sReg, unsigned si, Bits mem, bool memDenormal,
                   bool unordered, bool flags, unsigned pops) {
  double a, s;
  bool underflow = CpuReadFpuReg(cpu, 0, &a);
  if (sReg)
    underflow |= CpuReadFpuReg(cpu, si, &s);
  else
    s = D(mem);
  if (!flags || underflow) ClearC1(cpu);  // FCOMI keeps C1 unless the stack underflows
  unsigned status = 0;
  const unsigned k = CpuX87OperandCheck(underflow, B(a), B(s), true, !unordered, memDenormal);
  bool unmasked = false;
  if (k == CPU_FPX_UNDEFINED)
    status = k;
  else
    unmasked = Raise(cpu, k, &status);
  const bool none = underflow || std::isnan(a) || std::isnan(s);
  CpuX87SetCompareOutcome(cpu, flags, none, a, s);
  // An unmasked exception still sets the flags or condition codes, but pops
  // nothing.
  if (unmasked) return TCpuStatus(status);
  while (pops--) CpuPopFpu(cpu);
  return TCpuStatus(status);
}

// ---------------------------------------------------------------------------
// Memory operands as doubles. Reals report a denormal and keep a signalling
// NaN as it is (the operand check sees it).
CPU_INLINE TCpuStatus ReadM32Real(TCpuContext* cpu, Bits* bits, bool* denormal, std::uint32_t* raw) {
  std::uint32_t v = 0;
  const TCpuStatus st = CpuReadOperand(cpu, 4, &v);
  if (st) return st;
  *raw = v;
  const unsigned c = CpuClassifyFloat(v) & ~CPU_FCLASS_NEGATIVE;
  *denormal = c == CPU_FCLASS_DENORMAL;
  if (CPU_UNLIKELY(c == CPU_FCLASS_SNAN)) {
    // Widening would quieten it: build the signalling double by hand.
    *bits = (Bits(v >> 31) << 63) | 0x7FF0000000000000ULL | (Bits(v & 0x7FFFFF) << 29);
  } else {
    *bits = B(double(std::bit_cast<float>(v)));
  }
  return CPU_DONE;
}

CPU_INLINE TCpuStatus ReadM64Real(TCpuContext* cpu, Bits* bits, bool* denormal) {
  Bits v = 0;
  const TCpuStatus st = CpuReadOperand(cpu, 8, &v);
  if (st) return st;
  *bits = v;
  *denormal = (CpuClassifyDouble(v) & ~CPU_FCLASS_NEGATIVE) == CPU_FCLASS_DENORMAL;
  return CPU_DONE;
}

template <class TInt>
CPU_INLINE TCpuStatus ReadInt(TCpuContext* cpu, Bits* bits, TInt* raw) {
  TInt v = 0;
  const TCpuStatus st = CpuReadOperand(cpu, sizeof(TInt), &v);
  if (st) return st;
  *raw = v;
  *bits = B(double(v));
  return CPU_DONE;
}

// Arithmetic with a memory operand (D8 m32real, DA m32int, DC m64real, DE m16int).
template <int Escape>
TCpuStatus ArithMemory(TCpuContext* cpu) {
  Bits s;
  bool denormal = false;
  TCpuStatus st;
  if constexpr (Escape == 0xD8) {
    std::uint32_t raw;
    st = ReadM32Real(cpu, &s, &denormal, &raw);
  } else if constexpr (Escape == 0xDC) {
    st = ReadM64Real(cpu, &s, &denormal);
  } else if constexpr (Escape == 0xDA) {
    std::int32_t raw;
    st = ReadInt(cpu, &s, &raw);
  } else {
    std::int16_t raw;
    st = ReadInt(cpu, &s, &raw);
  }
  if (st) return st;
  UpdatePointers(cpu, true);
  const unsigned reg = cpu->ModRmReg & 7;
  if (reg == 2 || reg == 3) return Compare(cpu, false, 0, s, denormal, false, false, reg - 2);
  return Arith(cpu, reg, 0, false, 0, s, denormal, 0);
}

// ---------------------------------------------------------------------------
// Loads.
TCpuStatus PushLoaded(TCpuContext* cpu, Bits value, std::uint8_t kind, const void* raw,
                      unsigned rawSize, unsigned status) {
  const unsigned n = (CpuFpuTop(cpu) - 1) & 7;
  if (CPU_LIKELY(CpuFpuTagOf(cpu, n) == CPU_FTAG_EMPTY)) {
    // The push of CpuPushFpuExtended, with the raw image copied in place.
    cpu->Fsw &= std::uint16_t(~CPU_FSW_C1);
    cpu->Fpr[n].Q[0] = value;
    cpu->FpuRawValid[n] = kind;
    if (kind != CPU_FRAW_NONE) {
      cpu->FpuRaw[n].Q[0] = 0;
      cpu->FpuRaw[n].Q[1] = 0;
      std::memcpy(cpu->FpuRaw[n].B, raw, rawSize > 16 ? 16 : rawSize);
    }
    CpuSetFpuTop(cpu, n);
    CpuSetFpuTag(cpu, n, CpuGetFpuTag(value));
    return TCpuStatus(status);
  }
  std::uint8_t image[16] = {};
  if (kind != CPU_FRAW_NONE) std::memcpy(image, raw, rawSize > 16 ? 16 : rawSize);
  if (CpuPushFpuExtended(cpu, value, kind, image)) {
    unsigned s = status;
    if (Raise(cpu, CPU_FPX_IE, &s)) return TCpuStatus(s);
    return TCpuStatus(s);
  }
  return TCpuStatus(status);
}

// FLD m32real / m64real: a denormal is DE, a signalling NaN IE and pushed
// made quiet (without its raw image, so a store writes the quiet NaN).
TCpuStatus LoadReal(TCpuContext* cpu, Bits value, bool denormal, std::uint8_t kind,
                    const void* raw, unsigned rawSize) {
  unsigned status = 0;
  ClearC1(cpu);
  // A full stack is found first: the operand checks do not run then.
  if (CPU_UNLIKELY(CpuFpuTagOf(cpu, (CpuFpuTop(cpu) - 1) & 7) != CPU_FTAG_EMPTY))
    return PushLoaded(cpu, value, CPU_FRAW_NONE, nullptr, 0, 0);
  if (CPU_UNLIKELY(CpuIsSnanBits(value))) {
    if (Raise(cpu, CPU_FPX_IE, &status)) return TCpuStatus(status);
    value = CpuQuietNan(value);
    kind = CPU_FRAW_NONE;
  } else if (CPU_UNLIKELY(denormal)) {
    Raise(cpu, CPU_FPX_DE, &status);  // unmasked too, the value is loaded
  }
  return PushLoaded(cpu, value, kind, raw, rawSize, status);
}

// ---------------------------------------------------------------------------
// Stores. ST(0) is read and checked; the bytes are computed, written, and
// only then the pops take place. A store that faults puts back the status
// word and the pointers, so it changes nothing.
struct TSaved {
  std::uint64_t ip, dp;
  std::uint16_t fsw, fop, fcs, fds;
};

CPU_INLINE TSaved BeginStore(TCpuContext* cpu) {
  const TSaved s{cpu->FpuIp, cpu->FpuDp, cpu->Fsw, cpu->Fop, cpu->Fcs, cpu->Fds};
  UpdatePointers(cpu, true);
  return s;
}

CPU_INLINE TCpuStatus StoreFailed(TCpuContext* cpu, const TSaved& s, TCpuStatus st) {
  cpu->FpuIp = s.ip;
  cpu->FpuDp = s.dp;
  cpu->Fsw = s.fsw;
  cpu->Fop = s.fop;
  cpu->Fcs = s.fcs;
  cpu->Fds = s.fds;
  return st;
}

// The value of ST(0) for a store, or the format's indefinite: answers false
// when an unmasked exception ended the instruction (*status set).
CPU_INLINE bool StoreSource(TCpuContext* cpu, double* v, unsigned* status) {
  ClearC1(cpu);
  if (CpuReadFpuReg(cpu, 0, v)) {
    if (Raise(cpu, CPU_FPX_IE, status)) return false;
  }
  return true;
}

TCpuStatus StoreReal32(TCpuContext* cpu, unsigned pops) {
  const TSaved saved = BeginStore(cpu);
  unsigned status = 0;
  double v;
  const bool empty = CpuFpuEmpty(cpu, 0);
  if (!StoreSource(cpu, &v, &status)) return TCpuStatus(status);
  std::uint32_t out;
  const unsigned top = CpuFpuTop(cpu);
  if (empty) {
    out = CPU_FLOAT_INDEFINITE;
  } else if (cpu->FpuRawValid[top] == CPU_FRAW_M32REAL) {
    std::memcpy(&out, cpu->FpuRaw[top].B, 4);
  } else {
    Bits b = B(v);
    if (CPU_UNLIKELY(CpuIsSnanBits(b))) {
      if (Raise(cpu, CPU_FPX_IE, &status)) return TCpuStatus(status);
      b = CpuQuietNan(b);
    }
    if (CpuIsNanBits(b)) {
      out = std::uint32_t((b >> 63) << 31) | 0x7F800000u | std::uint32_t((b >> 29) & 0x7FFFFF);
    } else {
      const float f = float(D(b));
      out = std::bit_cast<std::uint32_t>(f);
      // A value that is tiny in the float format and loses bits: UE.
      if (CpuX87FloatStoreUnderflows(v, f)) {
        if (Raise(cpu, CPU_FPX_UE, &status)) return TCpuStatus(status);
      }
    }
  }
  const TCpuStatus st = CpuX87Store(cpu, &out, 4);
  if (st) return StoreFailed(cpu, saved, st);
  ClearC1(cpu);
  while (pops--) CpuPopFpu(cpu);
  return TCpuStatus(status);
}

TCpuStatus StoreReal64(TCpuContext* cpu, unsigned pops) {
  const TSaved saved = BeginStore(cpu);
  unsigned status = 0;
  double v;
  const bool empty = CpuFpuEmpty(cpu, 0);
  if (!StoreSource(cpu, &v, &status)) return TCpuStatus(status);
  Bits out;
  const unsigned top = CpuFpuTop(cpu);
  if (empty) {
    out = CPU_REAL_INDEFINITE;
  } else if (cpu->FpuRawValid[top] == CPU_FRAW_M64REAL) {
    std::memcpy(&out, cpu->FpuRaw[top].B, 8);
  } else {
    out = B(v);
    if (CPU_UNLIKELY(CpuIsSnanBits(out))) {
      if (Raise(cpu, CPU_FPX_IE, &status)) return TCpuStatus(status);
      out = CpuQuietNan(out);
    }
  }
  const TCpuStatus st = CpuX87Store(cpu, &out, 8);
  if (st) return StoreFailed(cpu, saved, st);
  ClearC1(cpu);
  while (pops--) CpuPopFpu(cpu);
  return TCpuStatus(status);
}

TCpuStatus StoreReal80(TCpuContext* cpu) {
  const TSaved saved = BeginStore(cpu);
  unsigned status = 0;
  double v;
  const bool empty = CpuFpuEmpty(cpu, 0);
  if (!StoreSource(cpu, &v, &status)) return TCpuStatus(status);
  std::uint8_t out[10];
  const unsigned top = CpuFpuTop(cpu);
  if (empty) {
    const Bits sig = CPU_EXT_INDEFINITE_SIGNIFICAND;
    const std::uint16_t se = CPU_EXT_INDEFINITE_SIGN_EXP;
    std::memcpy(out, &sig, 8);
    std::memcpy(out + 8, &se, 2);
  } else if (cpu->FpuRawValid[top] == CPU_FRAW_M80REAL) {
    std::memcpy(out, cpu->FpuRaw[top].B, 10);
  } else {
    CpuConvertDoubleToExtended(B(v), out);
  }
  const TCpuStatus st = CpuX87Store(cpu, out, 10);
  if (st) return StoreFailed(cpu, saved, st);
  ClearC1(cpu);
  CpuPopFpu(cpu);
  return TCpuStatus(status);
}

// FIST, FISTP, FISTTP: rounded under FCW.RC (FISTTP toward zero); a NaN, an
// infinity or a rounded value outside the format is IE and, masked, the
// integer indefinite.
template <class TInt>
TCpuStatus StoreInt(TCpuContext* cpu, unsigned pops, bool truncate, std::uint8_t kind) {
  const TSaved saved = BeginStore(cpu);
  unsigned status = 0;
  double v;
  const bool empty = CpuFpuEmpty(cpu, 0);
  if (!StoreSource(cpu, &v, &status)) return TCpuStatus(status);
  constexpr TInt kIndefinite = TInt(std::uint64_t(1) << (sizeof(TInt) * 8 - 1));
  TInt out = kIndefinite;
  const unsigned top = CpuFpuTop(cpu);
  if (!empty) {
    if (cpu->FpuRawValid[top] == kind) {
      std::memcpy(&out, cpu->FpuRaw[top].B, sizeof(TInt));
    } else {
      const double r = CpuRoundToIntegral(truncate ? 3 : (cpu->Fcw >> 10) & 3, v);
      const double lo = -std::ldexp(1.0, int(sizeof(TInt) * 8 - 1));
      if (r >= lo && r < -lo) {
        out = TInt(std::int64_t(r));
      } else {
        if (Raise(cpu, CPU_FPX_IE, &status)) return TCpuStatus(status);
      }
    }
  }
  const TCpuStatus st = CpuX87Store(cpu, &out, sizeof(TInt));
  if (st) return StoreFailed(cpu, saved, st);
  ClearC1(cpu);
  while (pops--) CpuPopFpu(cpu);
  return TCpuStatus(status);
}

// FBSTP: rounded under FCW.RC; a NaN, an infinity or a rounded magnitude
// above 18 digits is IE and, masked, the BCD indefinite.
TCpuStatus StoreBcd(TCpuContext* cpu) {
  const TSaved saved = BeginStore(cpu);
  unsigned status = 0;
  double v;
  const bool empty = CpuFpuEmpty(cpu, 0);
  if (!StoreSource(cpu, &v, &status)) return TCpuStatus(status);
  std::uint8_t out[10] = {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0xFF};
  const unsigned top = CpuFpuTop(cpu);
  if (!empty) {
    if (cpu->FpuRawValid[top] == CPU_FRAW_M80BCD) {
      std::memcpy(out, cpu->FpuRaw[top].B, 10);
    } else {
      const double r = CpuRoundToIntegral((cpu->Fcw >> 10) & 3, v);
      if (std::fabs(r) < 1.0e18) {
        CpuConvertDoubleToBcd(r, out);
      } else {
        if (Raise(cpu, CPU_FPX_IE, &status)) return TCpuStatus(status);
      }
    }
  }
  const TCpuStatus st = CpuX87Store(cpu, out, 10);
  if (st) return StoreFailed(cpu, saved, st);
  ClearC1(cpu);
  CpuPopFpu(cpu);
  return TCpuStatus(status);
}

// ---------------------------------------------------------------------------
// Register forms shared by several escapes.

// FST/FSTP ST(i) (DD D0/D8, DF D0/D8).
TCpuStatus StoreToReg(TCpuContext* cpu, unsigned i, bool pop) {
  ClearC1(cpu);
  unsigned status = 0;
  double v;
  const bool empty = CpuReadFpuReg(cpu, 0, &v);
  if (empty && Raise(cpu, CPU_FPX_IE, &status)) return TCpuStatus(status);
  CpuWriteFpuReg(cpu, i, B(v));
  if (!empty) {  // the copy keeps the exact image
    const unsigned n0 = CpuFpuPhysical(cpu, 0), ni = CpuFpuPhysical(cpu, i);
    cpu->FpuRaw[ni] = cpu->FpuRaw[n0];
    cpu->FpuRawValid[ni] = cpu->FpuRawValid[n0];
  }
  if (pop) CpuPopFpu(cpu);
  return TCpuStatus(status);
}

TCpuStatus Exchange(TCpuContext* cpu, unsigned i) {
  ClearC1(cpu);
  unsigned status = 0;
  double a, b;
  bool underflow = CpuReadFpuReg(cpu, 0, &a);
  underflow |= CpuReadFpuReg(cpu, i, &b);
  if (underflow && Raise(cpu, CPU_FPX_IE, &status)) return TCpuStatus(status);
  ClearC1(cpu);
  const unsigned n0 = CpuFpuPhysical(cpu, 0), ni = CpuFpuPhysical(cpu, i);
  if (!underflow) {
    // Both values move with their raw images.
    std::swap(cpu->Fpr[n0], cpu->Fpr[ni]);
    std::swap(cpu->FpuRaw[n0], cpu->FpuRaw[ni]);
    std::swap(cpu->FpuRawValid[n0], cpu->FpuRawValid[ni]);
    const unsigned t0 = CpuFpuTagOf(cpu, n0), ti = CpuFpuTagOf(cpu, ni);
    CpuSetFpuTag(cpu, n0, ti);
    CpuSetFpuTag(cpu, ni, t0);
    return TCpuStatus(status);
  }
  CpuWriteFpuReg(cpu, i, B(a));
  CpuWriteFpuReg(cpu, 0, B(b));
  return TCpuStatus(status);
}

TCpuStatus FreeReg(TCpuContext* cpu, unsigned i, bool pop) {
  ClearC1(cpu);
  CpuSetFpuTag(cpu, CpuFpuPhysical(cpu, i), CPU_FTAG_EMPTY);
  if (pop) CpuPopFpu(cpu);
  return CPU_DONE;
}

// FCMOVcc: ST(0) = ST(i) when the condition holds.
TCpuStatus MoveIf(TCpuContext* cpu, unsigned i, bool condition) {
  double v;
  if (CpuReadFpuReg(cpu, i, &v)) {
    ClearC1(cpu);
    unsigned status = 0;
    if (Raise(cpu, CPU_FPX_IE, &status)) return TCpuStatus(status);
    CpuWriteFpuReg(cpu, 0, CPU_REAL_INDEFINITE);
    return TCpuStatus(status);
  }
  if (condition) {
    const unsigned n0 = CpuFpuPhysical(cpu, 0), ni = CpuFpuPhysical(cpu, i);
    cpu->Fpr[n0] = cpu->Fpr[ni];
    cpu->FpuRaw[n0] = cpu->FpuRaw[ni];
    cpu->FpuRawValid[n0] = cpu->FpuRawValid[ni];
    CpuSetFpuTag(cpu, n0, CpuFpuTagOf(cpu, ni));
  }
  return CPU_DONE;
}

// The FXAM class of an 80-bit value: unsupported encodings (unnormals,
// pseudo-infinities, pseudo-NaNs) have the class 0; pseudo-denormals are
// denormals.
unsigned ExtendedClass(const TCpuVec128& raw) {
  const std::uint64_t sig = raw.Q[0];
  const unsigned se = raw.W[4], e = se & 0x7FFF;
  const unsigned sign = (se >> 15) ? CPU_FCLASS_NEGATIVE : 0;
  const bool integer = sig >> 63;
  if (e == 0) return (sig ? CPU_FCLASS_DENORMAL : CPU_FCLASS_ZERO) | sign;
  if (!integer) return sign;
  if (e == 0x7FFF) return ((sig << 1) ? CPU_FCLASS_QNAN : CPU_FCLASS_INFINITY) | sign;
  return CPU_FCLASS_NORMAL | sign;
}

// The raw image of a value after FCHS (abs false) or FABS (abs true);
// false when the format cannot hold the result (the most negative integer).
bool ChangeSign(std::uint8_t kind, const TCpuVec128& raw, bool abs, TCpuVec128* out) {
  *out = raw;
  switch (kind) {
    case CPU_FRAW_M80REAL:
      out->W[4] = std::uint16_t(abs ? raw.W[4] & 0x7FFF : raw.W[4] ^ 0x8000);
      return true;
    case CPU_FRAW_M80BCD:
      out->B[9] = std::uint8_t(abs ? raw.B[9] & 0x7F : raw.B[9] ^ 0x80);
      return true;
    case CPU_FRAW_M16INT:
      if (raw.SW[0] == INT16_MIN) return false;
      out->SW[0] = std::int16_t(abs && raw.SW[0] >= 0 ? raw.SW[0] : -raw.SW[0]);
      return true;
    case CPU_FRAW_M32INT:
      if (raw.SD[0] == INT32_MIN) return false;
      out->SD[0] = abs && raw.SD[0] >= 0 ? raw.SD[0] : -raw.SD[0];
      return true;
    case CPU_FRAW_M64INT:
      if (raw.SQ[0] == INT64_MIN) return false;
      out->SQ[0] = abs && raw.SQ[0] >= 0 ? raw.SQ[0] : -raw.SQ[0];
      return true;
    default:
      return false;  // the float and double images are the value itself
  }
}

// FCMOV conditions by ModRM.reg: B, E, BE, U.
CPU_INLINE bool FcmovCondition(const TCpuContext* cpu, unsigned reg) {
  const std::uint64_t f = cpu->Rflags;
  switch (reg & 3) {
    case 0: return f & CPU_FLAG_CF;
    case 1: return f & CPU_FLAG_ZF;
    case 2: return f & (CPU_FLAG_CF | CPU_FLAG_ZF);
    default: return f & CPU_FLAG_PF;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The eight escape handlers.

TCpuStatus CpuOp_X87_D8(TCpuContext* cpu) {
  if (const TCpuStatus st = CpuX87Check(cpu)) return st;
  if (cpu->ModRmRm == 16) return ArithMemory<0xD8>(cpu);
  UpdatePointers(cpu, false);
  const unsigned reg = cpu->ModRmReg & 7, i = cpu->ModRmRm & 7;
  if (reg == 2 || reg == 3) return Compare(cpu, true, i, 0, false, false, false, reg - 2);
  return Arith(cpu, reg, 0, true, i, 0, false, 0);
}

TCpuStatus CpuOp_X87_DC(TCpuContext* cpu) {
  if (const TCpuStatus st = CpuX87Check(cpu)) return st;
  if (cpu->ModRmRm == 16) return ArithMemory<0xDC>(cpu);
  UpdatePointers(cpu, false);
  const unsigned reg = cpu->ModRmReg & 7, i = cpu->ModRmRm & 7;
  if (reg == 2 || reg == 3) return Compare(cpu, true, i, 0, false, false, false, reg - 2);
  // ST(i) = ST(i) op ST(0), with the subtractions and divisions reversed.
  return Arith(cpu, reg >= 4 ? reg ^ 1 : reg, i, true, 0, 0, false, 0);
}

TCpuStatus CpuOp_X87_DA(TCpuContext* cpu) {
  const unsigned reg = cpu->ModRmReg & 7, rm = cpu->ModRmRm & 7;
  const bool memory = cpu->ModRmRm == 16;
  if (!memory && reg >= 4 && !(reg == 5 && rm == 1)) return CPU_FAULT_UD;
  if (const TCpuStatus st = CpuX87Check(cpu)) return st;
  if (memory) return ArithMemory<0xDA>(cpu);
  UpdatePointers(cpu, false);
  if (reg == 5) return Compare(cpu, true, 1, 0, false, true, false, 2);  // FUCOMPP
  return MoveIf(cpu, rm, FcmovCondition(cpu, reg));
}

TCpuStatus CpuOp_X87_DE(TCpuContext* cpu) {
  const unsigned reg = cpu->ModRmReg & 7, rm = cpu->ModRmRm & 7;
  const bool memory = cpu->ModRmRm == 16;
  if (!memory && reg == 3 && rm != 1) return CPU_FAULT_UD;
  if (const TCpuStatus st = CpuX87Check(cpu)) return st;
  if (memory) return ArithMemory<0xDE>(cpu);
  UpdatePointers(cpu, false);
  if (reg == 2) return Compare(cpu, true, rm, 0, false, false, false, 1);  // FCOMP alias
  if (reg == 3) return Compare(cpu, true, 1, 0, false, false, false, 2);   // FCOMPP
  return Arith(cpu, reg >= 4 ? reg ^ 1 : reg, rm, true, 0, 0, false, 1);
}

TCpuStatus CpuOp_X87_D9(TCpuContext* cpu) {
  const unsigned reg = cpu->ModRmReg & 7, rm = cpu->ModRmRm & 7;
  if (cpu->ModRmRm == 16) {
    switch (reg) {
      case 1: return CPU_FAULT_UD;
      case 4: return CpuX87_FLDENV(cpu);
      case 5: return CpuX87_FLDCW(cpu);
      case 6: return CpuX87_FNSTENV(cpu);
      case 7: return CpuX87_FNSTCW(cpu);
      default: break;
    }
    if (const TCpuStatus st = CpuX87Check(cpu)) return st;
    if (reg == 0) {
      Bits v;
      bool denormal;
      std::uint32_t raw;
      if (const TCpuStatus st = ReadM32Real(cpu, &v, &denormal, &raw)) return st;
      UpdatePointers(cpu, true);
      return LoadReal(cpu, v, denormal, CPU_FRAW_M32REAL, &raw, 4);
    }
    return StoreReal32(cpu, reg == 3 ? 1 : 0);
  }
  const unsigned modrm = 0xC0 | (reg << 3) | rm;
  switch (reg) {
    case 2:
      if (rm != 0) return CPU_FAULT_UD;
      break;
    case 4:
      if (rm == 2 || rm == 3 || rm >= 6) return CPU_FAULT_UD;
      break;
    case 5: return CpuX87_Constant(cpu, rm);
    case 6:
    case 7: return CpuX87_Function(cpu, modrm);
    default: break;
  }
  if (const TCpuStatus st = CpuX87Check(cpu)) return st;
  UpdatePointers(cpu, false);
  unsigned status = 0;
  switch (reg) {
    case 0: {  // FLD ST(i)
      ClearC1(cpu);
      double v;
      const unsigned n = CpuFpuPhysical(cpu, rm);
      const std::uint8_t kind = cpu->FpuRawValid[n];
      const TCpuVec128 raw = cpu->FpuRaw[n];
      if (CpuReadFpuReg(cpu, rm, &v)) {
        if (Raise(cpu, CPU_FPX_IE, &status)) return TCpuStatus(status);
        return PushLoaded(cpu, B(v), CPU_FRAW_NONE, nullptr, 0, status);
      }
      return PushLoaded(cpu, B(v), kind, raw.B, 16, status);
    }
    case 1: return Exchange(cpu, rm);
    case 2: return CPU_DONE;  // FNOP
    case 3:  // FSTP ST(i), the alias form: an empty ST(0) is popped without an exception
      if (CpuFpuEmpty(cpu, 0)) {
        ClearC1(cpu);
        CpuPopFpu(cpu);
        return CPU_DONE;
      }
      return StoreToReg(cpu, rm, true);
    default: break;
  }
  // D9 E0, E1, E4, E5.
  if (rm == 5) {  // FXAM: reads ST(0) without any exception
    std::uint16_t cc;
    const Bits b = CpuFpuBits(cpu, 0);
    if (CpuFpuEmpty(cpu, 0)) {
      cc = CPU_FSW_C3 | CPU_FSW_C0 | ((b >> 63) ? CPU_FSW_C1 : 0);
    } else {
      const unsigned n = CpuFpuPhysical(cpu, 0);
      // An exact 80-bit image is classified as the processor sees it.
      const unsigned c = cpu->FpuRawValid[n] == CPU_FRAW_M80REAL ? ExtendedClass(cpu->FpuRaw[n])
                                                                 : CpuX87Class(b);
      cc = std::uint16_t(((c & 1) ? CPU_FSW_C0 : 0) | ((c & 2) ? CPU_FSW_C1 : 0) |
                         ((c & 4) ? CPU_FSW_C2 : 0) | ((c & 0x40) ? CPU_FSW_C3 : 0));
    }
    cpu->Fsw = std::uint16_t((cpu->Fsw & ~CPU_FSW_CC) | cc);
    return CPU_DONE;
  }
  if (rm == 4) {  // FTST: a compare with +0.0
    const unsigned n = CpuFpuPhysical(cpu, 0);
    if (CPU_UNLIKELY(cpu->FpuRawValid[n] == CPU_FRAW_M80REAL && !CpuFpuEmpty(cpu, 0))) {
      // An 80-bit denormal (its double is a zero) is a denormal operand of
      // its sign; an unsupported encoding is invalid (its double is a NaN).
      const unsigned c = ExtendedClass(cpu->FpuRaw[n]);
      if ((c & ~CPU_FCLASS_NEGATIVE) == CPU_FCLASS_DENORMAL) {
        ClearC1(cpu);
        unsigned status = 0;
        const bool unmasked = Raise(cpu, CPU_FPX_DE, &status);
        cpu->Fsw = std::uint16_t((cpu->Fsw & ~CPU_FSW_CC) | ((c & CPU_FCLASS_NEGATIVE) ? CPU_FSW_C0 : 0));
        (void)unmasked;  // the condition codes are set either way
        return TCpuStatus(status);
      }
    }
    return Compare(cpu, false, 0, 0, false, false, false, 0);
  }
  // FCHS, FABS.
  ClearC1(cpu);
  double v;
  const bool empty = CpuReadFpuReg(cpu, 0, &v);
  if (empty) {
    if (Raise(cpu, CPU_FPX_IE, &status)) return TCpuStatus(status);
    ClearC1(cpu);
    CpuWriteFpuReg(cpu, 0, CPU_REAL_INDEFINITE);
    return TCpuStatus(status);
  }
  const Bits b = B(v);
  const unsigned n = CpuFpuPhysical(cpu, 0);
  const std::uint8_t kind = cpu->FpuRawValid[n];
  const TCpuVec128 raw = cpu->FpuRaw[n];
  CpuWriteFpuReg(cpu, 0, rm == 0 ? b ^ (1ULL << 63) : b & ~(1ULL << 63));
  // The exact image changes sign the same way, so a store in its format
  // still gives every bit.
  if (kind != CPU_FRAW_NONE && ChangeSign(kind, raw, rm == 1, &cpu->FpuRaw[n]))
    cpu->FpuRawValid[n] = kind;
  return CPU_DONE;
}

TCpuStatus CpuOp_X87_DB(TCpuContext* cpu) {
  const unsigned reg = cpu->ModRmReg & 7, rm = cpu->ModRmRm & 7;
  if (cpu->ModRmRm == 16) {
    if (reg == 4 || reg == 6) return CPU_FAULT_UD;
    if (const TCpuStatus st = CpuX87Check(cpu)) return st;
    switch (reg) {
      case 0: {
        Bits v;
        std::int32_t raw;
        if (const TCpuStatus st = ReadInt(cpu, &v, &raw)) return st;
        UpdatePointers(cpu, true);
        return PushLoaded(cpu, v, CPU_FRAW_M32INT, &raw, 4, 0);
      }
      case 5: {
        std::uint8_t raw[10];
        if (const TCpuStatus st = CpuReadOperand(cpu, 10, raw)) return st;
        UpdatePointers(cpu, true);
        double v;
        CpuConvertExtendedToDouble(raw, &v);
        return PushLoaded(cpu, B(v), CPU_FRAW_M80REAL, raw, 10, 0);
      }
      case 7:
        return StoreReal80(cpu);
      default:
        return StoreInt<std::int32_t>(cpu, reg == 2 ? 0 : 1, reg == 1, CPU_FRAW_M32INT);
    }
  }
  if (reg == 7) return CPU_FAULT_UD;
  if (reg == 4) return CpuX87_DB_Control(cpu, rm);
  if (const TCpuStatus st = CpuX87Check(cpu)) return st;
  if (reg == 5 || reg == 6) {  // FUCOMI, FCOMI: register forms keep the data pointer
    UpdatePointers(cpu, false);
    return Compare(cpu, true, rm, 0, false, reg == 5, true, 0);
  }
  UpdatePointers(cpu, false);
  return MoveIf(cpu, rm, !FcmovCondition(cpu, reg));
}

TCpuStatus CpuOp_X87_DD(TCpuContext* cpu) {
  const unsigned reg = cpu->ModRmReg & 7, rm = cpu->ModRmRm & 7;
  if (cpu->ModRmRm == 16) {
    switch (reg) {
      case 4: return CpuX87_FRSTOR(cpu);
      case 5: return CPU_FAULT_UD;
      case 6: return CpuX87_FNSAVE(cpu);
      case 7: return CpuX87_FNSTSW_Mem(cpu);
      default: break;
    }
    if (const TCpuStatus st = CpuX87Check(cpu)) return st;
    switch (reg) {
      case 0: {
        Bits v;
        bool denormal;
        if (const TCpuStatus st = ReadM64Real(cpu, &v, &denormal)) return st;
        CpuUpdateFpuPointers(cpu, CPU_FPTR_DATA | CPU_FPTR_OPCODE, cpu->Segment, cpu->EffectiveAddress);
        return LoadReal(cpu, v, denormal, CPU_FRAW_M64REAL, &v, 8);
      }
      case 1:
        return StoreInt<std::int64_t>(cpu, 1, true, CPU_FRAW_M64INT);
      default:
        return StoreReal64(cpu, reg == 3 ? 1 : 0);
    }
  }
  if (reg >= 6) return CPU_FAULT_UD;
  if (const TCpuStatus st = CpuX87Check(cpu)) return st;
  UpdatePointers(cpu, false);
  switch (reg) {
    case 0: return FreeReg(cpu, rm, false);
    case 1: return Exchange(cpu, rm);
    case 2: return StoreToReg(cpu, rm, false);
    case 3: return StoreToReg(cpu, rm, true);
    case 4: return Compare(cpu, true, rm, 0, false, true, false, 0);
    default: return Compare(cpu, true, rm, 0, false, true, false, 1);
  }
}

TCpuStatus CpuOp_X87_DF(TCpuContext* cpu) {
  const unsigned reg = cpu->ModRmReg & 7, rm = cpu->ModRmRm & 7;
  if (cpu->ModRmRm == 16) {
    if (const TCpuStatus st = CpuX87Check(cpu)) return st;
    switch (reg) {
      case 0: {
        Bits v;
        std::int16_t raw;
        if (const TCpuStatus st = ReadInt(cpu, &v, &raw)) return st;
        UpdatePointers(cpu, true);
        return PushLoaded(cpu, v, CPU_FRAW_M16INT, &raw, 2, 0);
      }
      case 4: {
        std::uint8_t raw[10];
        if (const TCpuStatus st = CpuReadOperand(cpu, 10, raw)) return st;
        UpdatePointers(cpu, true);
        double v;
        CpuConvertBcdToDouble(raw, &v);
        return PushLoaded(cpu, B(v), CPU_FRAW_M80BCD, raw, 10, 0);
      }
      case 5: {
        Bits v;
        std::int64_t raw;
        if (const TCpuStatus st = ReadInt(cpu, &v, &raw)) return st;
        UpdatePointers(cpu, true);
        return PushLoaded(cpu, v, CPU_FRAW_M64INT, &raw, 8, 0);
      }
      case 6:
        return StoreBcd(cpu);
      case 7:
        return StoreInt<std::int64_t>(cpu, 1, false, CPU_FRAW_M64INT);
      default:
        return StoreInt<std::int16_t>(cpu, reg == 2 ? 0 : 1, reg == 1, CPU_FRAW_M16INT);
    }
  }
  if (reg == 7 || (reg == 4 && rm != 0)) return CPU_FAULT_UD;
  if (reg == 4) return CpuX87_FNSTSW_AX(cpu);
  if (const TCpuStatus st = CpuX87Check(cpu)) return st;
  UpdatePointers(cpu, false);
  switch (reg) {
    case 0: return FreeReg(cpu, rm, true);
    case 1: return Exchange(cpu, rm);
    case 2:
    case 3: return StoreToReg(cpu, rm, true);
    case 5: return Compare(cpu, true, rm, 0, false, true, true, 1);
    default: return Compare(cpu, true, rm, 0, false, false, true, 1);
  }
}
