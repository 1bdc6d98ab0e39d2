// The x87 register model: eight physical registers held as IEEE doubles
// (TCpuContext::Fpr), the raw memory image each was last loaded from
// (TCpuContext::FpuRaw, valid by its raw kind), TOP in FSW bits 11-13 and two
// tag bits per physical register. ST(i) is physical register (TOP + i) & 7.
//
// Every x87 handler, the MMX/SSE handlers that alias the x87 registers, the
// state save and restore instructions and the machine's CONTEXT conversion
// reach the registers through these routines.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "cpu/cpu_context.h"

// ---------------------------------------------------------------------------
// Control word, status word and tag bits.
enum : std::uint16_t {
  CPU_FSW_IE = 0x0001,
  CPU_FSW_DE = 0x0002,
  CPU_FSW_ZE = 0x0004,
  CPU_FSW_OE = 0x0008,
  CPU_FSW_UE = 0x0010,
  CPU_FSW_PE = 0x0020,
  CPU_FSW_SF = 0x0040,
  CPU_FSW_ES = 0x0080,
  CPU_FSW_C0 = 0x0100,
  CPU_FSW_C1 = 0x0200,
  CPU_FSW_C2 = 0x0400,
  CPU_FSW_TOP = 0x3800,
  CPU_FSW_C3 = 0x4000,
  CPU_FSW_B = 0x8000,
  CPU_FSW_CC = CPU_FSW_C0 | CPU_FSW_C1 | CPU_FSW_C2 | CPU_FSW_C3,
};

enum : unsigned {
  CPU_FTAG_VALID = 0,
  CPU_FTAG_ZERO = 1,
  CPU_FTAG_SPECIAL = 2,
  CPU_FTAG_EMPTY = 3,
};

// Raw kinds (TCpuContext::FpuRawValid): the format of the bytes kept in
// TCpuContext::FpuRaw for a register loaded from memory.
enum : std::uint8_t {
  CPU_FRAW_NONE = 0,
  CPU_FRAW_M32REAL = 1,
  CPU_FRAW_M64REAL = 2,
  CPU_FRAW_M80REAL = 3,
  CPU_FRAW_M16INT = 4,
  CPU_FRAW_M32INT = 5,
  CPU_FRAW_M64INT = 6,
  CPU_FRAW_M80BCD = 7,
};

// Exception numbers of CpuRaiseFpuException (the FSW bit is 1 << (k - 1)).
inline constexpr unsigned CPU_FPX_NONE = 0;
inline constexpr unsigned CPU_FPX_IE = 1;
inline constexpr unsigned CPU_FPX_DE = 2;
inline constexpr unsigned CPU_FPX_ZE = 3;
inline constexpr unsigned CPU_FPX_OE = 4;
inline constexpr unsigned CPU_FPX_UE = 5;
inline constexpr unsigned CPU_FPX_PE = 6;
inline constexpr unsigned CPU_FPX_UNDEFINED = 7;  // a quiet NaN went through: the step's status, no flag

// Value constants.
inline constexpr std::uint64_t CPU_REAL_INDEFINITE = 0xFFF8000000000000ULL;
inline constexpr std::uint32_t CPU_FLOAT_INDEFINITE = 0xFFC00000u;
inline constexpr std::uint64_t CPU_EXT_INDEFINITE_SIGNIFICAND = 0xC000000000000000ULL;
inline constexpr std::uint16_t CPU_EXT_INDEFINITE_SIGN_EXP = 0xFFFF;

// ---------------------------------------------------------------------------
// Classification. The low byte is FXAM's pattern: C0 bit 0, C1 (the sign)
// bit 1, C2 bit 2, C3 bit 6; bit 7 marks a signalling NaN.
inline constexpr unsigned CPU_FCLASS_NORMAL = 0x04;
inline constexpr unsigned CPU_FCLASS_INFINITY = 0x05;
inline constexpr unsigned CPU_FCLASS_ZERO = 0x40;
inline constexpr unsigned CPU_FCLASS_DENORMAL = 0x44;
inline constexpr unsigned CPU_FCLASS_QNAN = 0x01;
inline constexpr unsigned CPU_FCLASS_SNAN = 0x81;
inline constexpr unsigned CPU_FCLASS_NEGATIVE = 0x02;

inline unsigned CpuClassifyDouble(std::uint64_t bits) {
  const unsigned exponent = unsigned(bits >> 52) & 0x7FF;
  const std::uint64_t fraction = bits & 0x000FFFFFFFFFFFFFULL;
  unsigned c;
  if (exponent == 0)
    c = fraction ? CPU_FCLASS_DENORMAL : CPU_FCLASS_ZERO;
  else if (exponent == 0x7FF)
    c = !fraction ? CPU_FCLASS_INFINITY
                  : ((fraction >> 51) ? CPU_FCLASS_QNAN : CPU_FCLASS_SNAN);
  else
    c = CPU_FCLASS_NORMAL;
  return c | ((bits >> 63) ? CPU_FCLASS_NEGATIVE : 0);
}

inline unsigned CpuClassifyFloat(std::uint32_t bits) {
  const unsigned exponent = (bits >> 23) & 0xFF;
  const std::uint32_t fraction = bits & 0x7FFFFF;
  unsigned c;
  if (exponent == 0)
    c = fraction ? CPU_FCLASS_DENORMAL : CPU_FCLASS_ZERO;
  else if (exponent == 0xFF)
    c = !fraction ? CPU_FCLASS_INFINITY
                  : ((fraction >> 22) ? CPU_FCLASS_QNAN : CPU_FCLASS_SNAN);
  else
    c = CPU_FCLASS_NORMAL;
  return c | ((bits >> 31) ? CPU_FCLASS_NEGATIVE : 0);
}

// 0 for a normal finite value, 1 for a zero, 2 for a NaN, an infinity or a
// denormal.
inline unsigned CpuGetFpuTag(std::uint64_t bits) {
  const unsigned exponent = unsigned(bits >> 52) & 0x7FF;
  if (exponent == 0) return (bits << 1) ? CPU_FTAG_SPECIAL : CPU_FTAG_ZERO;
  return exponent == 0x7FF ? CPU_FTAG_SPECIAL : CPU_FTAG_VALID;
}

inline bool CpuIsNanBits(std::uint64_t bits) { return (bits << 1) > 0xFFE0000000000000ULL; }
inline bool CpuIsSnanBits(std::uint64_t bits) {
  return CpuIsNanBits(bits) && !((bits >> 51) & 1);
}

inline std::uint64_t CpuDoubleBits(double d) { return std::bit_cast<std::uint64_t>(d); }
inline double CpuBitsDouble(std::uint64_t b) { return std::bit_cast<double>(b); }

// ---------------------------------------------------------------------------
// Stack helpers.
inline unsigned CpuFpuTop(const TCpuContext* cpu) { return (cpu->Fsw >> 11) & 7; }
inline void CpuSetFpuTop(TCpuContext* cpu, unsigned top) {
  cpu->Fsw = std::uint16_t((cpu->Fsw & ~CPU_FSW_TOP) | ((top & 7) << 11));
}
inline unsigned CpuFpuPhysical(const TCpuContext* cpu, unsigned i) {
  return (CpuFpuTop(cpu) + i) & 7;
}
inline unsigned CpuFpuTagOf(const TCpuContext* cpu, unsigned physical) {
  return (cpu->Ftw >> (2 * physical)) & 3;
}
inline void CpuSetFpuTag(TCpuContext* cpu, unsigned physical, unsigned tag) {
  cpu->Ftw = std::uint16_t((cpu->Ftw & ~(3u << (2 * physical))) | (tag << (2 * physical)));
}
inline bool CpuFpuEmpty(const TCpuContext* cpu, unsigned i) {
  return CpuFpuTagOf(cpu, CpuFpuPhysical(cpu, i)) == CPU_FTAG_EMPTY;
}
// The double bits of ST(i), whatever its tag.
inline std::uint64_t CpuFpuBits(const TCpuContext* cpu, unsigned i) {
  return cpu->Fpr[CpuFpuPhysical(cpu, i)].Q[0];
}

// ST(i) into *out: 0, or 1 on stack underflow (an empty register: FSW gets
// IE and SF and *out the real indefinite). C1 is not changed.
inline int CpuReadFpuReg(TCpuContext* cpu, unsigned i, double* out) {
  const unsigned n = CpuFpuPhysical(cpu, i);
  if (CpuFpuTagOf(cpu, n) == CPU_FTAG_EMPTY) {
    cpu->Fsw |= CPU_FSW_IE | CPU_FSW_SF;
    *out = CpuBitsDouble(CPU_REAL_INDEFINITE);
    return 1;
  }
  *out = cpu->Fpr[n].Dbl[0];
  return 0;
}

// ST(i) = value; its raw image is dropped and its tag follows the value.
inline int CpuWriteFpuReg(TCpuContext* cpu, unsigned i, std::uint64_t bits) {
  const unsigned n = CpuFpuPhysical(cpu, i);
  cpu->Fpr[n].Q[0] = bits;
  cpu->FpuRawValid[n] = CPU_FRAW_NONE;
  CpuSetFpuTag(cpu, n, CpuGetFpuTag(bits));
  return 0;
}

// Pops ST(0) (read first into *out when given, as CpuReadFpuReg reads it).
inline int CpuPopFpu(TCpuContext* cpu, double* out = nullptr) {
  if (out) CpuReadFpuReg(cpu, 0, out);
  const unsigned top = CpuFpuTop(cpu);
  cpu->FpuRawValid[top] = CPU_FRAW_NONE;
  CpuSetFpuTag(cpu, top, CPU_FTAG_EMPTY);
  CpuSetFpuTop(cpu, top + 1);
  return 0;
}

// Pushes a value with a raw image of `rawKind` (CPU_FRAW_NONE for none).
// Returns 1 when the stack was full (FSW gets C1, SF and IE; with IE masked
// the real indefinite is pushed without a raw image, unmasked nothing
// changes), else 0. ES is left to CpuRaiseFpuException.
inline int CpuPushFpuExtended(TCpuContext* cpu, std::uint64_t bits, std::uint8_t rawKind,
                              const std::uint8_t* raw) {
  cpu->Fsw &= std::uint16_t(~CPU_FSW_C1);
  const unsigned n = (CpuFpuTop(cpu) - 1) & 7;
  int full = 0;
  if (CpuFpuTagOf(cpu, n) != CPU_FTAG_EMPTY) {
    cpu->Fsw |= CPU_FSW_C1 | CPU_FSW_SF | CPU_FSW_IE;
    if (!(cpu->Fcw & CPU_FSW_IE)) return 1;
    bits = CPU_REAL_INDEFINITE;
    rawKind = CPU_FRAW_NONE;
    full = 1;
  }
  cpu->Fpr[n].Q[0] = bits;
  cpu->FpuRawValid[n] = rawKind;
  if (rawKind != CPU_FRAW_NONE) std::memcpy(cpu->FpuRaw[n].B, raw, 16);
  CpuSetFpuTop(cpu, n);
  CpuSetFpuTag(cpu, n, CpuGetFpuTag(bits));
  return full;
}

inline int CpuPushFpu(TCpuContext* cpu, std::uint64_t bits) {
  return CpuPushFpuExtended(cpu, bits, CPU_FRAW_NONE, nullptr);
}

// Records exception k (1-6): FSW bit k-1; unmasked also ES and B, and the
// answer is k (the handler's status). Masked, or any other k: 0.
inline unsigned CpuRaiseFpuException(TCpuContext* cpu, unsigned k) {
  if (k < 1 || k > 6) return 0;
  const std::uint16_t bit = std::uint16_t(1u << (k - 1));
  cpu->Fsw |= bit;
  if (cpu->Fcw & bit) return 0;
  cpu->Fsw |= CPU_FSW_ES | CPU_FSW_B;
  return k;
}

// FOP, FCS and FpuIp (flag bit 1 also the opcode), and with flag bit 0 FDS
// and FpuDp from the operand's segment and offset, at the mode's width.
enum : unsigned { CPU_FPTR_DATA = 1, CPU_FPTR_OPCODE = 2 };
// The same from the instruction's bytes `bytes` with `prefixCount` prefixes
// before its escape byte, offsets kept to `mask`.
inline void CpuNoteFpuPointers(TCpuContext* cpu, const std::uint8_t* bytes, unsigned prefixCount,
                               unsigned flags, unsigned segment, std::uint64_t offset,
                               std::uint64_t mask) {
  if (flags & CPU_FPTR_OPCODE) {
    const unsigned at = prefixCount & 15;
    cpu->Fop = std::uint16_t(((bytes[at] & 7u) << 8) | bytes[(at + 1) & 15]);
  }
  cpu->Fcs = cpu->Seg[CPU_SEG_CS].Selector;
  cpu->FpuIp = cpu->Rip & mask;
  if (flags & CPU_FPTR_DATA) {
    cpu->Fds = cpu->Seg[segment < 7 ? segment : unsigned(CPU_SEG_DS)].Selector;
    cpu->FpuDp = offset & mask;
  }
}
inline void CpuUpdateFpuPointers(TCpuContext* cpu, unsigned flags, unsigned segment,
                                 std::uint64_t offset) {
  // Offsets keep 16 bits in modes 0-2, 32 bits in mode 3, 64 bits in mode 4.
  const std::uint64_t mask = cpu->Mode == CPU_MODE_LONG    ? ~0ULL
                             : cpu->Mode == CPU_MODE_PROT32 ? 0xFFFFFFFFULL
                                                            : 0xFFFFULL;
  CpuNoteFpuPointers(cpu, cpu->InstructionBytes, cpu->PrefixCount, flags, segment, offset, mask);
}

// MMX register n (no rotation by TOP) as the x87 registers alias it: the
// first 8 bytes of the physical slot. A write keeps TOP and the tags; the
// register's 80-bit image becomes what the processor holds after an MMX
// write (sign and exponent all ones, the significand the value), so a later
// FNSAVE/FXSAVE stores that image.
inline void CpuFpuSetMmx(TCpuContext* cpu, unsigned n, std::uint64_t value) {
  n &= 7;
  cpu->Fpr[n].Q[0] = value;
  std::memcpy(cpu->FpuRaw[n].B, &value, 8);
  cpu->FpuRaw[n].W[4] = 0xFFFF;
  cpu->FpuRawValid[n] = CPU_FRAW_M80REAL;
}

// ---------------------------------------------------------------------------
// Number conversions (x87_convert.cpp). Rounding mode m as FCW.RC and
// MXCSR.RC: 0 nearest (ties to even), 1 down, 2 up, 3 toward zero. A NaN, an
// infinity or a rounded value outside the target gives the integer
// indefinite (the most negative integer). None of them touches the host's
// floating-point environment.

// x rounded to an integral value under mode m (x itself for NaN, infinities
// and magnitudes of 2^52 and more). Exact: no host rounding is involved.
double CpuRoundToIntegral(unsigned mode, double x);

int CpuConvertFloatToInt32(unsigned mode, float value, std::int32_t* out);
int CpuConvertFloatToInt64(unsigned mode, float value, std::int64_t* out);
int CpuConvertDoubleToInt16(unsigned mode, double value, std::int16_t* out);
int CpuConvertDoubleToInt32(unsigned mode, double value, std::int32_t* out);
int CpuConvertDoubleToInt64(unsigned mode, double value, std::int64_t* out);

// Double to the 80-bit format (bytes 0-7 significand with the explicit
// integer bit 63, bytes 8-9 sign and exponent), exact for every double;
// signs of zeros, infinities and NaNs are kept.
int CpuConvertDoubleToExtended(std::uint64_t bits, std::uint8_t out[10]);
// 80-bit to double, rounded to nearest (ties to even). Answers 0 for a value
// converted faithfully; 4 when it was replaced: a value below the double
// range by a zero of its sign, one above it by an infinity of its sign, and
// a format the processor does not support (unnormal, pseudo-infinity,
// pseudo-NaN, pseudo-denormal) by the real indefinite. NaNs stay NaNs of
// their sign and quietness.
enum : int { CPU_EXT_EXACT = 0, CPU_EXT_REPLACED = 4 };
int CpuConvertExtendedToDouble(const std::uint8_t in[10], double* out);
// True for the 80-bit encodings the processor refuses as operands.
bool CpuExtendedIsUnsupported(const std::uint8_t in[10]);

// Packed BCD: bytes 0-8 eighteen digits (byte 0 the lowest pair), byte 9
// bit 7 the sign. ToBcd writes the magnitude truncated to an integer (the
// caller rounds and range-checks); FromBcd gives the nearest double of the
// exact decimal integer (-0 for a negative zero).
int CpuConvertDoubleToBcd(double value, std::uint8_t out[10]);
int CpuConvertBcdToDouble(const std::uint8_t in[10], double* out);

// ---------------------------------------------------------------------------
// State images (FNSAVE/FRSTOR here; FXSAVE/FXRSTOR and the CONTEXT record
// use the same three routines). Images hold the registers in stack order,
// ST(0) first, as the processor writes them.

// The 80-bit value of physical register n: its exact image when it was
// loaded as 80 bits (FLD m80, FRSTOR, an MMX write), else its double
// converted.
void CpuFpuRegisterImage(const TCpuContext* cpu, unsigned n, std::uint8_t out[10]);
// Physical register n = an 80-bit value from an image: the double nearest
// to it, with the exact bytes kept beside it (raw kind 3), so that a later
// save gives back every bit, unnormals and pseudo-denormals included.
void CpuFpuLoadRegisterImage(TCpuContext* cpu, unsigned n, const std::uint8_t in[10]);
// The full tag word as FNSTENV and FNSAVE store it: empty registers as
// marked, the others classified from their 80-bit value (FXSAVE's abridged
// word is "tag != 3" per register).
unsigned CpuFpuStoredTagWord(const TCpuContext* cpu);
