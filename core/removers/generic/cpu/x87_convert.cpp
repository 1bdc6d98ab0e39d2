// Number conversions of the x87 unit: to integers under a rounding mode, to
// and from the 80-bit extended format and packed BCD. Pure bit and exact
// double arithmetic: the host's rounding mode is never consulted or changed.
#include <cmath>

#include "cpu/cpu_internal.h"
#include "cpu/x87_state.h"

namespace {

// Converts floating-point values through two paths, then uses them for the register file in the
// CPU context. Integer conversions round first with CpuRoundToIntegral and then pass one shared
// range check. The extended-format routines move sign, exponent and significand by shifts, with no
// floating-point arithmetic. The register routines hold each register as a double plus, when
// marked, the ten bytes it was loaded from. CpuFpuLoadRegisterImage writes both,
// CpuFpuRegisterImage picks one, and CpuFpuStoredTagWord classifies that image.
constexpr double kTwo52 = 4503599627370496.0;
constexpr double kTwo31 = 2147483648.0;
constexpr double kTwo63 = 9223372036854775808.0;

// The upper bound is exclusive because 2^63 - 1 has no exact double while 2^63 has. NaN fails both
// comparisons and so also gets the indefinite value, the one with only the top bit set.
template <class TInt>
int ToInteger(unsigned mode, double value, double low, double high_exclusive, TInt* out) {
  // Rounding precedes the range check, so for a 32-bit result 2147483647.5 fits when truncated but
  // becomes 2^31, out of range, when rounded to nearest.
  const double r = CpuRoundToIntegral(mode, value);
  if (r >= low && r < high_exclusive)
    *out = TInt(r);
  else
    *out = TInt(std::uint64_t(1) << (sizeof(TInt) * 8 - 1));  // the integer indefinite
  return 0;
}

}  // namespace

// Modes: 0 nearest with ties to even, 1 down, 2 up, 3 toward zero. The negated comparison also
// catches NaN.
double CpuRoundToIntegral(unsigned mode, double x) {
  if (!(std::fabs(x) < kTwo52)) return x;  // NaN, infinity, or already integral
  const double t = std::trunc(x);          // exact, whatever the rounding mode
  const double f = x - t;                  // exact
  if (f == 0) return t;
  switch (mode & 3) {
    case 1: return x < 0 ? t - 1 : t;
    case 2: return x > 0 ? t + 1 : t;
    case 3: return t;
    default: {
      const double a = std::fabs(f);
      const bool odd = std::fmod(t, 2.0) != 0;
      // On a tie only an odd t moves away from zero: 2.5 has t = 2 and stays 2, 3.5 has t = 3 and
      // becomes 4.
      if (a > 0.5 || (a == 0.5 && odd)) return t + std::copysign(1.0, x);
      return t;
    }
  }
}

int CpuConvertDoubleToInt32(unsigned mode, double value, std::int32_t* out) {
  return ToInteger(mode, value, -kTwo31, kTwo31, out);
}

int CpuConvertDoubleToInt64(unsigned mode, double value, std::int64_t* out) {
  return ToInteger(mode, value, -kTwo63, kTwo63, out);
}

int CpuConvertDoubleToInt16(unsigned mode, double value, std::int16_t* out) {
  std::int32_t v;
  CpuConvertDoubleToInt32(mode, value, &v);
  *out = std::int16_t(std::uint16_t(std::uint32_t(v)));
  return 0;
}

int CpuConvertFloatToInt32(unsigned mode, float value, std::int32_t* out) {
  return CpuConvertDoubleToInt32(mode, double(value), out);
}

int CpuConvertFloatToInt64(unsigned mode, float value, std::int64_t* out) {
  return CpuConvertDoubleToInt64(mode, double(value), out);
}

// ---------------------------------------------------------------------------
int CpuConvertDoubleToExtended(std::uint64_t bits, std::uint8_t out[10]) {
  const std::uint16_t sign = std::uint16_t((bits >> 63) << 15);
  const unsigned e = unsigned(bits >> 52) & 0x7FF;
  const std::uint64_t f = bits & 0x000FFFFFFFFFFFFFULL;
  std::uint64_t significand;
  unsigned exponent;
  if (e == 0x7FF) {
    exponent = 0x7FFF;
    // The shift by 11 carries the quiet bit of a NaN from bit 51 to bit 62; infinity leaves just
    // the integer bit.
    significand = (1ULL << 63) | (f << 11);
  } else if (e == 0) {
    if (f == 0) {
      exponent = 0;
      significand = 0;
    } else {
      // A double denormal is normal in the wider exponent range. The smallest, f = 1, shifts by 63
      // and gets exponent 15309, which is -1074 + 16383.
      const int shift = std::countl_zero(f);  // 12 or more
      significand = f << shift;
      exponent = unsigned(15372 - shift);
    }
  } else {
    // 15360 is the difference of the biases, 16383 - 1023.
    exponent = e + 15360;
    significand = (1ULL << 63) | (f << 11);
  }
  const std::uint16_t se = std::uint16_t(sign | exponent);
  std::memcpy(out, &significand, 8);
  std::memcpy(out + 8, &se, 2);
  return 0;
}

bool CpuExtendedIsUnsupported(const std::uint8_t in[10]) {
  std::uint64_t sig;
  std::uint16_t se;
  std::memcpy(&sig, in, 8);
  std::memcpy(&se, in + 8, 2);
  const unsigned e = se & 0x7FFF;
  const bool integer = sig >> 63;
  if (e == 0) return integer;  // pseudo-denormal
  return !integer;             // unnormal, pseudo-infinity, pseudo-NaN
}

// CPU_EXT_EXACT is also returned for a finite value that was merely rounded. CPU_EXT_REPLACED
// marks unsupported encodings, overflow to infinity and a nonzero value that became zero.
int CpuConvertExtendedToDouble(const std::uint8_t in[10], double* out) {
  std::uint64_t sig;
  std::uint16_t se;
  std::memcpy(&sig, in, 8);
  std::memcpy(&se, in + 8, 2);
  const std::uint64_t sign = std::uint64_t(se >> 15) << 63;
  const int e = se & 0x7FFF;
  const std::uint64_t kInf = 0x7FF0000000000000ULL;
  if (e != 0 && !(sig >> 63)) {  // unnormal, pseudo-infinity, pseudo-NaN
    *out = CpuBitsDouble(CPU_REAL_INDEFINITE);
    return CPU_EXT_REPLACED;
  }
  if (e == 0x7FFF) {
    const std::uint64_t frac = sig & ~(1ULL << 63);
    if (frac == 0) {
      *out = CpuBitsDouble(sign | kInf);
      return CPU_EXT_EXACT;
    }
    std::uint64_t df = frac >> 11;
    if (df == 0) df = 1;  // a NaN stays a NaN (signalling: bit 62 was clear)
    *out = CpuBitsDouble(sign | kInf | df);
    return CPU_EXT_EXACT;
  }
  if (e == 0) {
    *out = CpuBitsDouble(sign);  // zero, or a value far below the double range
    return sig == 0 ? CPU_EXT_EXACT : CPU_EXT_REPLACED;
  }
  const int d = e - 15360;  // biased double exponent
  if (d >= 2047) {
    *out = CpuBitsDouble(sign | kInf);
    return CPU_EXT_REPLACED;
  }
  std::uint64_t m;
  std::uint64_t lost;     // the dropped bits, below the half marker
  std::uint64_t half;
  // A normal result drops 11 of 64 bits to keep 53. Below that, each step of d drops one more, so
  // m counts units of 2^-1074.
  unsigned shift = d >= 1 ? 11 : unsigned(12 - d);
  // At shift 65 or more the value is under half the smallest denormal. Shift 64 can still round up
  // to it, and is handled apart because shifting a 64-bit value by 64 is undefined.
  if (shift > 64) {
    *out = CpuBitsDouble(sign);
    return CPU_EXT_REPLACED;
  }
  m = shift == 64 ? 0 : sig >> shift;
  half = 1ULL << (shift - 1);
  lost = sig & ((half << 1) - 1);  // shift <= 64: (half << 1) - 1 wraps to all ones at 64
  if (shift == 64) lost = sig;
  // Nearest, ties to even.
  if (lost > half || (lost == half && (m & 1))) ++m;
  std::uint64_t bits;
  if (d >= 1) {
    // m holds the integer bit at 52; a carry out of it bumps the exponent.
    std::uint64_t exponent = std::uint64_t(d);
    // An all-ones significand with exponent 16383 rounds up to m = 2^53, which becomes 2^52 with
    // the exponent one higher: exactly 2.0.
    if (m >> 53) {
      m >>= 1;
      ++exponent;
    }
    if (exponent >= 2047) {
      *out = CpuBitsDouble(sign | kInf);
      return CPU_EXT_REPLACED;
    }
    bits = sign | (exponent << 52) | (m & 0x000FFFFFFFFFFFFFULL);
  } else {
    bits = sign | m;  // a denormal, or the smallest normal after a carry
  }
  *out = CpuBitsDouble(bits);
  // Shifting out the sign tests for either zero, reached when a tie at shift 64 rounds to even.
  return (bits << 1) == 0 ? CPU_EXT_REPLACED : CPU_EXT_EXACT;
}

// ---------------------------------------------------------------------------
int CpuConvertDoubleToBcd(double value, std::uint8_t out[10]) {
  const bool negative = std::signbit(value);
  double magnitude = std::trunc(std::fabs(value));
  // Keeps the value within eighteen digits and the cast below defined; the negated test sends NaN
  // here too.
  if (!(magnitude < 1.0e18)) magnitude = std::isfinite(magnitude) ? std::fmod(magnitude, 1.0e18) : 0;
  std::uint64_t v = std::uint64_t(magnitude);
  // Two digits per byte, lowest pair first: 1234 gives 0x34, then 0x12.
  for (int i = 0; i < 9; ++i) {
    const unsigned pair = unsigned(v % 100);
    v /= 100;
    out[i] = std::uint8_t(((pair / 10) << 4) | (pair % 10));
  }
  // The sign comes from the sign bit, so -0.0 and -0.4 both store a negative zero.
  out[9] = negative ? 0x80 : 0;
  return 0;
}

int CpuConvertBcdToDouble(const std::uint8_t in[10], double* out) {
  // Eighteen digits (even with nibbles above 9) stay below 2^63: one exact
  // integer, rounded once to the nearest double.
  std::uint64_t v = 0;
  for (int i = 8; i >= 0; --i) v = v * 100 + unsigned(in[i] >> 4) * 10 + (in[i] & 15);
  const double d = double(v);
  *out = (in[9] & 0x80) ? -d : d;
  return 0;
}

// ---------------------------------------------------------------------------
void CpuFpuRegisterImage(const TCpuContext* cpu, unsigned n, std::uint8_t out[10]) {
  n &= 7;
  // The saved bytes win over the double, which cannot hold all 64 significand bits. Code that
  // changes the double while this mark stays set would not see its change here.
  if (cpu->FpuRawValid[n] == CPU_FRAW_M80REAL)
    std::memcpy(out, cpu->FpuRaw[n].B, 10);
  else
    CpuConvertDoubleToExtended(cpu->Fpr[n].Q[0], out);
}

void CpuFpuLoadRegisterImage(TCpuContext* cpu, unsigned n, const std::uint8_t in[10]) {
  n &= 7;
  double v;
  CpuConvertExtendedToDouble(in, &v);
  cpu->Fpr[n].Q[0] = CpuDoubleBits(v);
  // Clearing must come before the copy, which fills just ten bytes.
  cpu->FpuRaw[n].Q[0] = 0;
  cpu->FpuRaw[n].Q[1] = 0;
  std::memcpy(cpu->FpuRaw[n].B, in, 10);
  cpu->FpuRawValid[n] = CPU_FRAW_M80REAL;
}

// Builds the word with two bits per register, register n at bit 2n. Empty registers keep their
// tag; the others are classified afresh from their image, so a double denormal, normalized there,
// counts as valid.
unsigned CpuFpuStoredTagWord(const TCpuContext* cpu) {
  unsigned ftw = 0;
  for (unsigned n = 0; n < 8; ++n) {
    unsigned tag = CpuFpuTagOf(cpu, n);
    if (tag != CPU_FTAG_EMPTY) {
      std::uint8_t img[10];
      CpuFpuRegisterImage(cpu, n, img);
      std::uint64_t sig;
      std::uint16_t se;
      std::memcpy(&sig, img, 8);
      std::memcpy(&se, img + 8, 2);
      const unsigned e = se & 0x7FFF;
      if (e == 0x7FFF)
        tag = CPU_FTAG_SPECIAL;
      else if (e == 0)
        tag = sig == 0 ? CPU_FTAG_ZERO : CPU_FTAG_SPECIAL;
      else
        tag = (sig >> 63) ? CPU_FTAG_VALID : CPU_FTAG_SPECIAL;
    }
    ftw |= tag << (2 * n);
  }
  return ftw;
}
