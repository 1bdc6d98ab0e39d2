// Shared by the decoder and the formatters; not part of the public interface.
#pragma once

#include <cstdint>

#include "disasm/disasm.h"

// Per-call decode state the formatters read besides the record.
struct TDisEnv {
  TDisSource& Source;
  uint16_t Row;      // opcode-table row
  uint8_t ModRm;     // raw ModRM byte (0 when the row has none)
  uint8_t AddrSize;  // 2, 4 or 8
};

// Bounded text writer: never writes past the buffer, always terminates.
class TDisWriter {
 public:
  TDisWriter(char* buffer, size_t capacity)
      : begin_(buffer), p_(buffer), end_(buffer + capacity - 1) {}

  TDisWriter& C(char c) {
    if (p_ < end_) *p_++ = c;
    return *this;
  }
  TDisWriter& S(const char* s) {
    while (*s && p_ < end_) *p_++ = *s++;
    return *this;
  }
  // Mnemonic left-aligned in seven columns, then one blank ("%-7s ").
  TDisWriter& Mn(const char* m) {
    size_t n = 0;
    while (m[n]) ++n;
    S(m);
    for (; n < 7; ++n) C(' ');
    return C(' ');
  }
  // Upper-case hexadecimal, at least minDigits digits.
  TDisWriter& Hex(uint64_t v, int minDigits) {
    char tmp[16];
    int n = 0;
    do {
      tmp[n++] = "0123456789ABCDEF"[v & 15];
      v >>= 4;
    } while (v);
    for (int i = n; i < minDigits; ++i) C('0');
    while (n) C(tmp[--n]);
    return *this;
  }
  TDisWriter& H2(uint64_t v) { return Hex(v & 0xFFFF, 2); }          // %02hX
  TDisWriter& H4(uint64_t v) { return Hex(v & 0xFFFF, 4); }          // %04hX
  TDisWriter& H8(uint64_t v) { return Hex(v & 0xFFFFFFFFu, 8); }     // %08lX
  TDisWriter& H16(uint64_t v) { return Hex(v, 16); }                 // %016I64X
  TDisWriter& Imm(uint64_t v, unsigned size) {  // by operand size 2, 4, 8
    return size == 2 ? H4(v) : size == 4 ? H8(v) : H16(v);
  }
  TDisWriter& Dec(unsigned v) {
    char tmp[10];
    int n = 0;
    do {
      tmp[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (n) C(tmp[--n]);
    return *this;
  }
  // Writes one of the memory forms (DisMem16Forms and the rest): each "%s"
  // takes the next of the two names, a number ("%02hX", "%08lX",
  // "%016I64X", ...) is `number` cut to 16 bits by "h", to 32 by "l", whole
  // with "I64", zero-padded to the width.
  TDisWriter& Form(const char* form, uint64_t number, const char* name1 = "", const char* name2 = "") {
    const char* names[2] = {name1, name2};
    unsigned nextName = 0;
    for (const char* f = form; *f; ++f) {
      if (*f != '%') {
        C(*f);
        continue;
      }
      ++f;
      if (*f == 's') {
        S(nextName < 2 ? names[nextName++] : "");
        continue;
      }
      int width = 0;
      while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
      uint64_t v = number;
      if (*f == 'h') {
        v &= 0xFFFF;
        ++f;
      } else if (*f == 'l') {
        v &= 0xFFFFFFFFu;
        ++f;
      } else if (f[0] == 'I' && f[1] == '6' && f[2] == '4') {
        f += 3;
      }
      Hex(v, width);  // *f is the 'X'
    }
    return *this;
  }
  uint32_t Done() {
    *p_ = 0;
    return static_cast<uint32_t>(p_ - begin_);
  }

 private:
  char* begin_;
  char* p_;
  char* end_;
};

inline TDisWriter DisText(TDisInstruction& ins) { return TDisWriter(ins.Text, sizeof ins.Text); }

// Operand naming shared by every formatter.
inline bool DisIsMem(const TDisInstruction& ins) { return ins.ModRmRm >= 16; }
inline const char* DisRegName(unsigned size, unsigned n) {
  const char* const* t = DisRegNamesBySize[size < 10 ? size : 0];
  return t ? t[n & 15] : "";
}
inline const char* DisByteReg(const TDisInstruction& ins, unsigned n) {
  return ((ins.Prefixes & DIS_PFX_REX) || n >= 8) ? DisByteRegNamesRex[n & 15] : DisByteRegNames[n & 7];
}
inline const char* DisEb(const TDisInstruction& ins) {
  return DisIsMem(ins) ? ins.OperandText : DisByteReg(ins, ins.ModRmRm);
}
inline const char* DisGb(const TDisInstruction& ins) { return DisByteReg(ins, ins.ModRmReg); }
inline const char* DisEs(const TDisInstruction& ins, unsigned size) {
  return DisIsMem(ins) ? ins.OperandText : DisRegName(size, ins.ModRmRm);
}
inline const char* DisEv(const TDisInstruction& ins) { return DisEs(ins, ins.OperandSize); }
inline const char* DisGv(const TDisInstruction& ins) { return DisRegName(ins.OperandSize, ins.ModRmReg); }
// The 64-bit name with REX.W, the 32-bit name otherwise.
inline unsigned DisSize64or32(const TDisInstruction& ins) { return (ins.Prefixes & DIS_PFX_REX_W) ? 8 : 4; }
// 4 in 32- and 64-bit mode, 2 in 16-bit mode, swapped by 66; REX.W not counted.
inline unsigned DisPlainSize(const TDisInstruction& ins) {
  unsigned s = ins.Mode >= DIS_MODE_32 ? 4 : 2;
  if (ins.Prefixes & DIS_PFX_OPSIZE) s = 6 - s;
  return s;
}
inline unsigned DisStackSize(const TDisInstruction& ins) {
  if (ins.Mode == DIS_MODE_64) return (ins.Prefixes & DIS_PFX_OPSIZE) ? 2 : 8;
  return DisPlainSize(ins);
}
inline unsigned DisRegField(const TDisEnv& env) { return (env.ModRm >> 3) & 7; }
inline unsigned DisRmField(const TDisEnv& env) { return env.ModRm & 7; }

// Condition code cc (0..15, Jcc order) on RFLAGS.
bool DisCondition(unsigned cc, uint64_t rflags);

// Asks LookupSymbol for a name; the name lands in OperandText.
bool DisLookup(TDisEnv& env, TDisInstruction& ins, uint64_t address);

uint8_t DisDecodeModRM(TDisEnv& env, TDisInstruction& ins);
uint32_t DisFormatBranch(TDisEnv& env, TDisInstruction& ins, const char* mnemonic, bool taken);
uint32_t DisFormatMovImm(TDisEnv& env, TDisInstruction& ins, unsigned reg);

// Formatters, by family.
uint32_t DisFmt_Invalid(TDisEnv& env, TDisInstruction& ins);
// One-byte rows.
uint32_t DisFmt_OneByte(TDisEnv& env, TDisInstruction& ins);
// x87 escapes D8..DF.
uint32_t DisFmt_X87(TDisEnv& env, TDisInstruction& ins);
// Two-byte integer and system rows.
uint32_t DisFmt_TwoByte(TDisEnv& env, TDisInstruction& ins);
// MMX, 3DNow!, SSE..SSE3, SSSE3 rows.
uint32_t DisFmt_Simd(TDisEnv& env, TDisInstruction& ins);
// Relative branches (70..7F, E0..E3, E8, E9, EB, 0F 80..8F) and MOV r, imm.
uint32_t DisFmt_Branch(TDisEnv& env, TDisInstruction& ins);
uint32_t DisFmt_MovImm(TDisEnv& env, TDisInstruction& ins);
