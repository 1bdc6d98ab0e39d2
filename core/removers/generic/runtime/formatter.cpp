/*
 * Turns a printf-style UTF-16 format and its arguments into text in a caller's buffer or on the
 * console. Format walks the format string, gathers flags, width, precision and size into a TSpec,
 * fetches the argument the conversion calls for and hands it to EmitNumber, directly or through
 * EmitInteger, or to EmitString. These write through one shared TOutput, which drops what does not
 * fit but still counts it, so the returned length is that of the whole text. The order in which
 * arguments are fetched is the contract with the caller: a conversion that fetches the wrong type
 * or skips its argument garbles those after it.
 */
#include "runtime/formatter.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "platform/nt_console.h"
#include "platform/nt_types.h"

namespace {

// Output that keeps what fits and counts everything. Padding runs are
// counted without being produced character by character, so a huge width
// or precision costs nothing beyond the buffer.
class TOutput {
 public:
  // One character is held back for the terminator. With a count of 0 or 1 the limit is 0, so no
  // text is stored, and with 0 the buffer is never touched and may be null.
  TOutput(char16_t* buffer, size_t count) : Buffer(buffer), Limit(count ? count - 1 : 0) {}

  void Put(char16_t c) {
    if (Kept < Limit) Buffer[Kept++] = c;
    ++Total;
  }
  // Kept never exceeds Limit, so the subtraction cannot wrap. The total grows by the full n even
  // when only part is stored.
  void Repeat(char16_t c, uint64_t n) {
    uint64_t room = Limit - Kept;
    uint64_t stored = n < room ? n : room;
    for (uint64_t i = 0; i < stored; ++i) Buffer[Kept++] = c;
    Total += n;
  }
  template <class C>
  void PutText(const C* text, size_t n) {
    size_t room = Limit - Kept;
    size_t stored = n < room ? n : room;
    if constexpr (std::is_same_v<C, char16_t>) {
      if (stored) std::memcpy(Buffer + Kept, text, stored * sizeof(char16_t));
    } else {
      // Going through the unsigned type keeps 8-bit text from being sign-extended: byte 0xE9
      // becomes 0x00E9, not 0xFFE9, where char is signed.
      for (size_t i = 0; i < stored; ++i)
        Buffer[Kept + i] = static_cast<char16_t>(static_cast<std::make_unsigned_t<C>>(text[i]));
    }
    Kept += stored;
    Total += n;
  }
  uint64_t Produced() const { return Total; }
  // Must come after the last output, since the terminator goes right behind the kept text. Kept is
  // at most count - 1, so it always has room.
  size_t Finish(size_t count) {
    if (count) Buffer[Kept] = 0;
    return Kept;
  }

 private:
  char16_t* Buffer;
  size_t Limit;
  size_t Kept = 0;
  uint64_t Total = 0;
};

struct TSpec {
  bool Left = false, Plus = false, Blank = false, Alt = false, Zero = false;
  // -1 means not given. For the precision this differs from 0, which turns off '0' padding and
  // cuts a string to nothing.
  int Width = -1;
  int Precision = -1;
};

constexpr char kLowerDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr char kUpperDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Callers pass its length as a literal 6, so a change of the text needs those counts changed too.
// A precision cuts it like any string: %.3s of null prints "<NU".
constexpr char16_t kNullText[] = u"<NULL>";

// Decimal digits of a width or precision, saturating instead of overflowing.
int ParseCount(const char16_t*& p) {
  // Without a digit the result is 0, so "%.d" means precision 0. The clamp runs after every digit,
  // so v never goes beyond ten times INT_MAX plus 9, which 64 bits hold easily.
  int64_t v = 0;
  while (*p >= u'0' && *p <= u'9') {
    v = v * 10 + (*p - u'0');
    if (v > INT_MAX) v = INT_MAX;
    ++p;
  }
  return static_cast<int>(v);
}

// Writes a number's digits (most significant first) with sign, prefix, the
// minimum digit count and the width. '0' pads after the sign and prefix;
// it gives way to '-' and to an explicit precision.
void EmitNumber(TOutput& out, const TSpec& spec, int minDigits, bool zeroPadAllowed, char sign,
                const char* prefix, const char* digits, size_t ndigits) {
  // Zeros come from the minimum digit count, pad from the width, and both are 64-bit so sums near
  // INT_MAX cannot overflow. For 42, "%+08d" has a body of 3 and a pad of 5 and gives "+0000042";
  // "%8.3d" has one zero and five spaces and gives "     042".
  uint64_t zeros = 0;
  if (minDigits >= 0 && static_cast<uint64_t>(minDigits) > ndigits)
    zeros = static_cast<uint64_t>(minDigits) - ndigits;
  size_t prefixLen = std::strlen(prefix);
  uint64_t body = (sign ? 1 : 0) + prefixLen + zeros + ndigits;
  uint64_t pad = (spec.Width > 0 && static_cast<uint64_t>(spec.Width) > body)
                     ? static_cast<uint64_t>(spec.Width) - body : 0;
  bool zeroPad = zeroPadAllowed && spec.Zero && !spec.Left;
  if (!spec.Left && !zeroPad) out.Repeat(u' ', pad);
  if (sign) out.Put(static_cast<char16_t>(sign));
  out.PutText(prefix, prefixLen);
  if (zeroPad) out.Repeat(u'0', pad);
  out.Repeat(u'0', zeros);
  out.PutText(digits, ndigits);
  if (spec.Left) out.Repeat(u' ', pad);
}

// Digits of v in the given base, most significant first, at the end of
// buf[64]; returns the first digit. A constant base lets the compiler turn
// the division into shifts or multiplications.
template <unsigned Base>
char* ToDigits(uint64_t v, const char* table, char* end) {
  char* p = end;
  do {
    *--p = table[v % Base];
    v /= Base;
  } while (v);
  return p;
}

void EmitInteger(TOutput& out, const TSpec& spec, uint64_t magnitude, bool negative,
                 bool isSigned, unsigned base, bool upper, bool alt) {
  const char* table = upper ? kUpperDigits : kLowerDigits;
  // Base 2 needs up to 64 digits for a 64-bit value, which fills the buffer exactly. The digits
  // are not terminated, so their count travels with them.
  char buf[64];
  char* end = buf + sizeof buf;
  char* digits;
  switch (base) {
    case 2: digits = ToDigits<2>(magnitude, table, end); break;
    case 8: digits = ToDigits<8>(magnitude, table, end); break;
    case 16: digits = ToDigits<16>(magnitude, table, end); break;
    default: digits = ToDigits<10>(magnitude, table, end); break;
  }
  size_t n = static_cast<size_t>(end - digits);

  char sign = 0;
  if (isSigned) sign = negative ? '-' : spec.Plus ? '+' : spec.Blank ? ' ' : 0;
  const char* prefix = "";
  bool nonzero = !(n == 1 && digits[0] == '0');
  if (alt && base == 16 && nonzero) prefix = upper ? "0X" : "0x";
  // Octal '#' makes sure the text starts with a zero.
  if (alt && base == 8 && digits[0] != '0' &&
      (spec.Precision < 0 || static_cast<size_t>(spec.Precision) <= n))
    prefix = "0";
  EmitNumber(out, spec, spec.Precision, spec.Precision < 0, sign, prefix, digits, n);
}

// Decimal digits of the integer part of a finite double, exact for every
// magnitude (up to 309 digits), most significant first. Returns the count.
size_t IntegerPartDigits(double magnitude, char* digits /* >= 320 */) {
  double t = std::trunc(magnitude);
  // From 2^64 on, the conversion to uint64_t would be undefined, so larger values take the long
  // way below.
  if (t < 18446744073709551616.0) {  // 2^64
    uint64_t v = static_cast<uint64_t>(t);
    char buf[24];
    size_t n = 0;
    do {
      buf[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    for (size_t i = 0; i < n; ++i) digits[i] = buf[n - 1 - i];
    return n;
  }
  // t = mantissa * 2^exp with a 53-bit mantissa: multiply out in base 1e9.
  int exp;
  double frac = std::frexp(t, &exp);
  // frexp gives a fraction from 0.5 up to 1, so scaling by 2^53 yields a whole number without
  // rounding and t is exactly mantissa * 2^exp.
  uint64_t mantissa = static_cast<uint64_t>(std::ldexp(frac, 53));
  exp -= 53;  // >= 11 here
  uint32_t limbs[40];  // little-endian base 1e9; 2^1024 < 1e309 needs 35
  size_t used = 0;
  while (mantissa) {
    limbs[used++] = static_cast<uint32_t>(mantissa % 1000000000u);
    mantissa /= 1000000000u;
  }
  // Each pass doubles the whole number. A limb is below 1e9, so twice it plus the carry stays
  // below 2e9 and the new carry is 0 or 1; a carry out of the top limb opens a new one.
  for (int i = 0; i < exp; ++i) {
    uint32_t carry = 0;
    for (size_t k = 0; k < used; ++k) {
      uint64_t v = static_cast<uint64_t>(limbs[k]) * 2 + carry;
      limbs[k] = static_cast<uint32_t>(v % 1000000000u);
      carry = static_cast<uint32_t>(v / 1000000000u);
    }
    if (carry) limbs[used++] = carry;
  }
  size_t n = 0;
  uint32_t top = limbs[used - 1];
  char buf[10];
  size_t m = 0;
  do {
    buf[m++] = static_cast<char>('0' + top % 10);
    top /= 10;
  } while (top);
  while (m) digits[n++] = buf[--m];
  // Only the top limb is written without leading zeros; each lower one must fill nine places or
  // inner zeros would vanish. 2^64 is held as 709551616, 446744073, 18 and comes out as 18,
  // 446744073, 709551616.
  for (size_t k = used - 1; k-- > 0;) {
    uint32_t v = limbs[k];
    for (int d = 8; d >= 0; --d) {
      digits[n + static_cast<size_t>(d)] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    n += 9;
  }
  return n;
}

template <class C>
void EmitString(TOutput& out, const TSpec& spec, const C* text, size_t length) {
  // The cut comes before the padding is worked out, so "%5.2s" of "abc" gives three spaces and
  // "ab". The '0' flag has no effect here.
  if (spec.Precision >= 0 && static_cast<size_t>(spec.Precision) < length)
    length = static_cast<size_t>(spec.Precision);
  uint64_t pad = (spec.Width > 0 && static_cast<uint64_t>(spec.Width) > length)
                     ? static_cast<uint64_t>(spec.Width) - length : 0;
  if (!spec.Left) out.Repeat(u' ', pad);
  out.PutText(text, length);
  if (spec.Left) out.Repeat(u' ', pad);
}

// Length of a zero-terminated string, looking no further than `limit`
// characters (a precision may cut an unterminated array short).
template <class C>
size_t BoundedLength(const C* s, int precision) {
  // The limit is tested before the character is read, so an array with no terminator is fine as
  // long as the precision does not exceed its size.
  size_t limit = precision >= 0 ? static_cast<size_t>(precision) : SIZE_MAX;
  size_t n = 0;
  while (n < limit && s[n]) ++n;
  return n;
}

// I32 is stored as L. BigL is accepted but no conversion tests for it, so "%Lf" still reads a
// double and "%Ld" an int.
enum class TSize { None, H, L, I64, W, BigL };

void Format(TOutput& out, const char16_t* p, va_list* args) {
  while (*p) {
    if (*p != u'%') {
      const char16_t* run = p;
      while (*p && *p != u'%') ++p;
      out.PutText(run, static_cast<size_t>(p - run));
      continue;
    }
    ++p;
    TSpec spec;
    // Flags may come in any order and repeat. Leading zeros are taken here as the flag, so in
    // "%08d" the width parsed next is 8.
    for (;; ++p) {
      if (*p == u'-') spec.Left = true;
      else if (*p == u'+') spec.Plus = true;
      else if (*p == u' ') spec.Blank = true;
      else if (*p == u'#') spec.Alt = true;
      else if (*p == u'0') spec.Zero = true;
      else break;
    }
    if (*p == u'*') {
      ++p;
      int w = va_arg(*args, int);
      if (w < 0) {
        spec.Left = true;
        // A negative '*' width means left-aligned with its absolute value: -5 acts like "-5" in
        // the format. INT_MIN has no positive counterpart in int, so it becomes INT_MAX.
        w = (w == INT_MIN) ? INT_MAX : -w;
      }
      spec.Width = w;
    } else if (*p >= u'0' && *p <= u'9') {
      spec.Width = ParseCount(p);
    }
    if (*p == u'.') {
      ++p;
      if (*p == u'*') {
        ++p;
        int prec = va_arg(*args, int);
        // A negative '*' precision counts as 0, not as absent, so it also turns off '0' padding
        // and empties strings.
        spec.Precision = prec < 0 ? 0 : prec;
      } else {
        spec.Precision = ParseCount(p);
      }
    }
    TSize size = TSize::None;
    // Only one size is taken. In "%lld" the second 'l' becomes an unknown conversion, so the text
    // is "ld" and no argument is consumed; 64-bit integers need I64. The letter tests stop at the
    // first mismatch and so never read past the terminator.
    if (*p == u'h') { size = TSize::H; ++p; }
    else if (*p == u'l') { size = TSize::L; ++p; }
    else if (*p == u'L') { size = TSize::BigL; ++p; }
    else if (*p == u'w') { size = TSize::W; ++p; }
    else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') { size = TSize::I64; p += 3; }
    else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') { size = TSize::L; p += 3; }
    else if (p[0] == u'F' && p[1] == u'p') { ++p; }

    char16_t conv = *p;
    if (conv == 0) break;  // a '%' at the end prints nothing
    ++p;
    switch (conv) {
      case u'd': case u'i': case u'u': case u'o': case u'x': case u'X': case u'b': {
        bool isSigned = conv == u'd' || conv == u'i';
        uint64_t magnitude;
        bool negative = false;
        if (size == TSize::I64) {
          if (isSigned) {
            int64_t v = va_arg(*args, long long);
            negative = v < 0;
            // Negating in unsigned arithmetic also works for the smallest value, whose magnitude
            // 2^63 does not fit in int64_t.
            magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
          } else {
            magnitude = va_arg(*args, unsigned long long);
          }
        } else if (isSigned) {
          int32_t v = va_arg(*args, int);
          negative = v < 0;
          magnitude = negative ? 0 - static_cast<uint64_t>(static_cast<int64_t>(v))
                               : static_cast<uint64_t>(v);
        } else {
          magnitude = va_arg(*args, unsigned int);
        }
        unsigned base = conv == u'o' ? 8 : (conv == u'x' || conv == u'X') ? 16 : conv == u'b' ? 2 : 10;
        EmitInteger(out, spec, magnitude, negative, isSigned, base, conv == u'X', spec.Alt);
        break;
      }
      case u'p': {
        // The whole pointer: the low 32 bits alone would misreport a 64-bit
        // address.
        uint64_t v = reinterpret_cast<uintptr_t>(va_arg(*args, void*));
        // Without a width, 0x1234 prints as "0000000000001234"; a given width is used with the
        // flags as written.
        TSpec ps = spec;
        if (ps.Width < 0) {
          ps.Width = 16;
          ps.Zero = true;
        }
        EmitInteger(out, ps, v, false, false, 16, true, false);
        break;
      }
      case u'c': {
        unsigned v = static_cast<unsigned>(va_arg(*args, int));
        out.Put(static_cast<char16_t>((size == TSize::H || size == TSize::W) ? (v & 0xFFFF) : (v & 0xFF)));
        break;
      }
      case u'C': {
        char16_t c = static_cast<char16_t>(static_cast<unsigned>(va_arg(*args, int)) & 0xFFFF);
        TSpec cs = spec;
        // A precision of 0 would otherwise make EmitString drop the character.
        cs.Precision = -1;
        EmitString(out, cs, &c, 1);
        break;
      }
      case u's':
      case u'S': {
        bool wide = conv == u's' ? size != TSize::H : (size == TSize::L || size == TSize::W);
        if (wide) {
          const char16_t* s = va_arg(*args, const char16_t*);
          if (!s) EmitString(out, spec, kNullText, 6);
          else EmitString(out, spec, s, BoundedLength(s, spec.Precision));
        } else {
          const char* s = va_arg(*args, const char*);
          if (!s) EmitString(out, spec, kNullText, 6);
          else EmitString(out, spec, s, BoundedLength(s, spec.Precision));
        }
        break;
      }
      case u'Z': {
        if (size == TSize::H) {
          const ANSI_STRING* s = va_arg(*args, const ANSI_STRING*);
          if (!s || !s->Buffer) EmitString(out, spec, kNullText, 6);
          else EmitString(out, spec, s->Buffer, s->Length);
        } else {
          const UNICODE_STRING* s = va_arg(*args, const UNICODE_STRING*);
          // Length counts bytes, so it is halved to get characters. The text need not be
          // terminated, since the count alone sets its end.
          if (!s || !s->Buffer) EmitString(out, spec, kNullText, 6);
          else EmitString(out, spec, s->Buffer, s->Length / 2u);
        }
        break;
      }
      case u'n':
        // Storing through an argument is the one way a format could make
        // this routine write outside its buffer, and char16_t formats are
        // not checked against their arguments by the compiler. No format of
        // ours needs the count, so the argument is consumed and left alone.
        (void)va_arg(*args, int*);
        break;
      case u'e': case u'E': case u'f': case u'g': case u'G': {
        double v = va_arg(*args, double);
        if (std::isnan(v)) {
          EmitString(out, spec, u"Nan", 3);
        } else if (std::isinf(v)) {
          EmitString(out, spec, v < 0 ? u"-Inf" : u"+Inf", 4);
        } else {
          bool explicitPrecision = spec.Precision >= 0;
          char digits[320];
          size_t n = IntegerPartDigits(std::fabs(v), digits);
          // The sign is taken from v before truncation, so -0.5 prints "-000000", while negative
          // zero gets no minus.
          char sign = v < 0 ? '-' : spec.Plus ? '+' : spec.Blank ? ' ' : 0;
          // The default minimum of 6 leaves '0' padding on, unlike an explicit precision: for 3.7,
          // "%08f" gives "00000003" and "%.2f" gives "03".
          EmitNumber(out, spec, explicitPrecision ? spec.Precision : 6, !explicitPrecision, sign, "",
                     digits, n);
        }
        break;
      }
      default:
        out.Put(conv);  // '%%' and unknown conversions
        break;
    }
  }
}

}  // namespace

int _vsnwprintf(char16_t* buffer, size_t count, const char16_t* format, va_list args) {
  TOutput out(buffer, count);
  va_list ap;
  // The copy leaves the caller's list where it was, and gives a real va_list to point to: where
  // that type is an array, the address of the parameter would have another type.
  va_copy(ap, args);
  Format(out, format, &ap);
  va_end(ap);
  out.Finish(count);
  uint64_t total = out.Produced();
  return total > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(total);
}

int vswprintf(char16_t* buffer, const char16_t* format, va_list args) {
  // The size is taken on trust, so the caller's buffer must really hold 512 characters, terminator
  // included.
  return _vsnwprintf(buffer, 512, format, args);
}

int PrintConsoleV(const char16_t* format, va_list args) {
  char16_t text[256];
  int length = _vsnwprintf(text, 256, format, args);
  // The returned length may exceed what was kept: a text of 300 characters shows 255 and still
  // returns 300. Taking it as the string length would run past the array.
  size_t kept = length < 255 ? static_cast<size_t>(length) : 255;
  UNICODE_STRING s;
  s.Buffer = text;
  // In bytes and without the terminator: at most 510, well within a USHORT.
  s.Length = static_cast<USHORT>(kept * 2);
  s.MaximumLength = sizeof(text);
  NtDisplayString(&s);
  return length;
}

int PrintConsole(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  int length = PrintConsoleV(format, args);
  va_end(args);
  return length;
}
