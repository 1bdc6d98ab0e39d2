// The guest printf engine.
//
// Characters are 8-bit values: a 16-bit unit contributes its low byte, a
// unit whose low byte is 0 ends its text, and a character written as a
// 16-bit unit has high byte 0. The format and every %s string are read
// through a chunk reader (at most 256 bytes, never across a page end, so a
// text that ends just before an unreadable page is read without fault); the
// output is gathered in a 256-byte buffer and written in pieces cut to the
// room left in the guest buffer.
//
// Number conversions are done here, not by the host C library, so that no
// guest width, precision or conversion ever reaches a host printf.
#include "machine/memory/guest_format.h"

#include <cstring>

namespace {

constexpr std::uint32_t kChunkBytes = 256;
// Characters of the specification after the '%' (flags, width, precision,
// block and size prefix) beyond which the specification is dropped.
constexpr std::uint32_t kMaxSpecCharacters = 30;
// Widths and precisions are read up to this value; anything larger asks for
// more than one conversion can hold anyway.
constexpr std::uint32_t kNumberCeiling = 100000;

// A source of characters: the format, a guest string, or the text of one
// conversion (filled once, never reading guest memory).
struct TReader {
  std::uint8_t Buffer[kChunkBytes + 2];
  std::uint32_t Left;      // bytes left in Buffer
  std::uint32_t Position;  // read position in Buffer
  std::uint8_t Unit;       // 1 or 2
  std::uint8_t Converted;  // text of a conversion: no guest reads
  std::uint64_t Next;      // guest address of the next chunk
};

struct TWriter {
  std::uint8_t Buffer[kChunkBytes + 2];
  std::uint32_t Buffered;
  std::uint8_t Unit;
  std::uint64_t Next;  // guest address of the next write
  std::uint32_t Room;  // bytes still allowed in the guest buffer
};

void StartGuestReader(TReader* r, std::uint64_t address, std::uint8_t unit) {
  r->Left = 0;
  r->Position = 0;
  r->Unit = unit;
  r->Converted = 0;
  r->Next = address;
}

// The next character of `r` into *ch (0 ends the text); a non-zero result is
// the status of a failed guest read.
TCpuStatus TakeCharacter(TCpuContext* cpu, TReader* r, std::uint8_t* ch, std::uint64_t* bytesRead) {
  if (r->Left == 0) {
    if (r->Converted) {
      *ch = 0;
      return 0;
    }
    std::memset(r->Buffer, 0, sizeof(r->Buffer));
    std::uint32_t length = kChunkBytes;
    const std::uint32_t toPageEnd = 0x1000 - static_cast<std::uint32_t>(r->Next & 0xFFF);
    if (toPageEnd < length) length = toPageEnd;
    if (r->Unit == 2) {
      length &= ~1u;
      // A unit that straddles the page end is read whole, on its own.
      if (length == 0) length = 2;
    }
    const TCpuStatus st = cpu->ReadData(cpu, r->Next, length, r->Buffer);
    if (st != 0) return st;
    r->Position = 0;
    r->Left = length;
    r->Next += length;
    *bytesRead += length;
  }
  *ch = r->Buffer[r->Position];
  r->Position += r->Unit;
  r->Left -= r->Unit;
  return 0;
}

TCpuStatus Flush(TCpuContext* cpu, TWriter* w) {
  const std::uint32_t n = w->Buffered < w->Room ? w->Buffered : w->Room;
  w->Buffered = 0;
  if (n == 0) return 0;
  const TCpuStatus st = cpu->WriteData(cpu, w->Next, n, w->Buffer);
  if (st != 0) return st;
  w->Room -= n;
  w->Next += n;
  return 0;
}

inline TCpuStatus Put(TCpuContext* cpu, TWriter* w, std::uint8_t ch) {
  w->Buffer[w->Buffered] = ch;
  if (w->Unit == 2) w->Buffer[w->Buffered + 1] = 0;
  w->Buffered += w->Unit;
  return w->Buffered >= kChunkBytes ? Flush(cpu, w) : 0;
}

// What the specification collected so far.
struct TSpec {
  std::uint32_t Length;  // characters after the '%'
  bool LeftAlign;
  bool Plus;
  bool Space;
  bool ZeroPad;
  bool HasPrecision;
  std::uint32_t Width;
  std::uint32_t Precision;
};

inline std::uint32_t AddDigit(std::uint32_t value, std::uint8_t digit) {
  const std::uint32_t next = value * 10 + (digit - '0');
  return next > kNumberCeiling ? kNumberCeiling : next;
}

// The text of an integer or character conversion of the 32-bit `value`,
// without terminator, into `out` (room for EMU_FORMAT_MAX_CONVERTED bytes);
// returns its length. Sign, base prefix-free digits, precision zeros and
// width padding follow the C library; padding that would make the text
// longer than EMU_FORMAT_MAX_CONVERTED is shortened, digits never.
std::uint32_t FormatInteger(const TSpec& spec, std::uint8_t conversion, std::uint32_t value,
                            std::uint8_t* out) {
  constexpr std::uint32_t kMax = EMU_FORMAT_MAX_CONVERTED;
  std::uint8_t digits[16];
  std::uint32_t digitCount = 0;
  std::uint8_t sign = 0;
  bool zeroPadAllowed = spec.ZeroPad && !spec.LeftAlign;

  if (conversion == 'c') {
    digits[0] = static_cast<std::uint8_t>(value & 0xFF);
    digitCount = 1;
  } else {
    std::uint32_t base = 10;
    const char* alphabet = "0123456789abcdef";
    std::uint64_t magnitude = value;
    switch (conversion) {
      case 'd':
      case 'i': {
        const std::int32_t signedValue = static_cast<std::int32_t>(value);
        if (signedValue < 0) {
          sign = '-';
          magnitude = static_cast<std::uint64_t>(-static_cast<std::int64_t>(signedValue));
        } else if (spec.Plus) {
          sign = '+';
        } else if (spec.Space) {
          sign = ' ';
        }
        break;
      }
      case 'o': base = 8; break;
      case 'x':
      case 'a': base = 16; break;
      case 'X':
      case 'A':
        base = 16;
        alphabet = "0123456789ABCDEF";
        break;
      default: break;  // 'u'
    }
    // Digits, least significant first; precision 0 prints no digit for 0.
    if (!(spec.HasPrecision && spec.Precision == 0 && magnitude == 0)) {
      do {
        digits[digitCount++] = static_cast<std::uint8_t>(alphabet[magnitude % base]);
        magnitude /= base;
      } while (magnitude != 0);
    }
    // A precision makes the 0 flag meaningless for integers.
    if (spec.HasPrecision) zeroPadAllowed = false;
  }

  const std::uint32_t signCount = sign ? 1 : 0;
  std::uint32_t zeros = 0;
  if (conversion != 'c' && spec.HasPrecision && spec.Precision > digitCount)
    zeros = spec.Precision - digitCount;
  if (signCount + zeros + digitCount > kMax) zeros = kMax - signCount - digitCount;
  const std::uint32_t body = signCount + zeros + digitCount;
  const std::uint32_t width = spec.Width < kMax ? spec.Width : kMax;
  const std::uint32_t pad = width > body ? width - body : 0;

  std::uint32_t n = 0;
  if (!spec.LeftAlign && !zeroPadAllowed)
    for (std::uint32_t i = 0; i < pad; ++i) out[n++] = ' ';
  if (sign) out[n++] = sign;
  if (!spec.LeftAlign && zeroPadAllowed)
    for (std::uint32_t i = 0; i < pad; ++i) out[n++] = '0';
  for (std::uint32_t i = 0; i < zeros; ++i) out[n++] = '0';
  for (std::uint32_t i = digitCount; i > 0; --i) out[n++] = digits[i - 1];
  if (spec.LeftAlign)
    for (std::uint32_t i = 0; i < pad; ++i) out[n++] = ' ';
  return n;
}

std::uint32_t FormatPointer(bool is64, std::uint64_t value, std::uint8_t* out) {
  const std::uint32_t digits = is64 ? 16 : 8;
  for (std::uint32_t i = 0; i < digits; ++i)
    out[i] = static_cast<std::uint8_t>("0123456789ABCDEF"[(value >> (4 * (digits - 1 - i))) & 0xF]);
  return digits;
}

void StartConvertedReader(TReader* r, std::uint32_t length) {
  r->Buffer[length] = 0;
  r->Left = length + 1;
  r->Position = 0;
  r->Unit = 1;
  r->Converted = 1;
  r->Next = 0;
}

enum class TState : std::uint8_t { Text, Flags, Width, Precision, Block, AfterBlock, Size };

}  // namespace

std::uint64_t EmuTakeGuestArgument(TCpuContext* cpu, std::uint64_t* arguments) {
  std::uint8_t bytes[8] = {};
  const std::uint32_t size = cpu->Mode == CPU_MODE_LONG ? 8 : 4;
  const TCpuStatus st = cpu->ReadData(cpu, *arguments, size, bytes);
  if (st != 0) {
    cpu->LastStatus = st;
    return 0;
  }
  std::uint64_t value = 0;
  for (std::uint32_t i = 0; i < size; ++i) value |= std::uint64_t(bytes[i]) << (8 * i);
  *arguments += cpu->StackSize;
  return value;
}

std::uint32_t EmuFormatGuestString(TCpuContext* cpu, std::uint8_t wide, std::uint64_t output,
                                   std::uint32_t limit, std::uint64_t format,
                                   std::uint64_t arguments) {
  cpu->LastStatus = 0;
  const std::uint8_t unit = wide ? 2 : 1;

  TReader formatReader;
  StartGuestReader(&formatReader, format, unit);
  TReader sub;  // the string or conversion text being copied out
  bool haveSub = false;

  TWriter writer;
  writer.Buffered = 0;
  writer.Unit = unit;
  writer.Next = output;
  // Never half a unit: a wide text fills whole characters only.
  writer.Room = wide ? (limit & ~1u) : limit;

  TSpec spec{};
  TState state = TState::Text;
  std::uint32_t count = 0;
  std::uint64_t bytesRead = 0;
  TCpuStatus st = 0;

  // Collects a specification character; false when the specification is
  // already full, in which case it is dropped with the character.
  auto collect = [&]() {
    if (spec.Length >= kMaxSpecCharacters) {
      state = TState::Text;
      return false;
    }
    ++spec.Length;
    return true;
  };
  auto emit = [&](std::uint8_t ch) {
    ++count;
    return Put(cpu, &writer, ch);
  };
  auto integerConversion = [&](std::uint8_t conversion) {
    const std::uint64_t argument = EmuTakeGuestArgument(cpu, &arguments);
    if (cpu->LastStatus != 0) return cpu->LastStatus;
    StartConvertedReader(
        &sub, FormatInteger(spec, conversion, static_cast<std::uint32_t>(argument), sub.Buffer));
    haveSub = true;
    state = TState::Text;
    return TCpuStatus(0);
  };
  auto stringConversion = [&](std::uint8_t stringUnit) {
    const std::uint64_t address = EmuTakeGuestArgument(cpu, &arguments);
    if (cpu->LastStatus != 0) return cpu->LastStatus;
    StartGuestReader(&sub, address, stringUnit);
    haveSub = true;
    state = TState::Text;
    return TCpuStatus(0);
  };
  // The character that ends a specification (after flags, width, precision
  // or a block).
  auto conversion = [&](std::uint8_t ch) -> TCpuStatus {
    switch (ch) {
      case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'c': case 'a': case 'A':
        return integerConversion(ch);
      case 'l':
      case 'w':
        if (collect()) state = TState::Size;
        return 0;
      case 'p': {
        const std::uint64_t argument = EmuTakeGuestArgument(cpu, &arguments);
        if (cpu->LastStatus != 0) return cpu->LastStatus;
        StartConvertedReader(&sub, FormatPointer(cpu->Mode == CPU_MODE_LONG, argument, sub.Buffer));
        haveSub = true;
        state = TState::Text;
        return 0;
      }
      case 's': return stringConversion(unit);
      default:
        state = TState::Text;
        return emit(ch);
    }
  };

  while (count < EMU_FORMAT_MAX_CHARACTERS && bytesRead < EMU_FORMAT_MAX_GUEST_READ) {
    std::uint8_t ch = 0;
    if (haveSub) {
      st = TakeCharacter(cpu, &sub, &ch, &bytesRead);
      if (st != 0) break;
      if (ch == 0) {
        haveSub = false;
        continue;
      }
      st = emit(ch);
      if (st != 0) break;
      continue;
    }
    st = TakeCharacter(cpu, &formatReader, &ch, &bytesRead);
    if (st != 0 || ch == 0) break;

    switch (state) {
      case TState::Text:
        if (ch == '%') {
          spec = TSpec{};
          state = TState::Flags;
        } else {
          st = emit(ch);
        }
        break;
      case TState::Flags:
        if (ch == ' ' || ch == '+' || ch == '-' || ch == '0') {
          if (collect()) {
            if (ch == ' ') spec.Space = true;
            if (ch == '+') spec.Plus = true;
            if (ch == '-') spec.LeftAlign = true;
            if (ch == '0') spec.ZeroPad = true;
          }
          break;
        }
        if (ch == '#') {
          st = emit('0');
          if (st == 0) st = emit('x');
          state = TState::Width;
          break;
        }
        if (ch == '%') {
          if (spec.Length == 0) st = emit('%');
          state = TState::Text;
          break;
        }
        [[fallthrough]];
      case TState::Width:
        if (ch >= '0' && ch <= '9') {
          if (collect()) {
            spec.Width = AddDigit(spec.Width, ch);
            state = TState::Width;
          }
        } else if (ch == '.') {
          if (collect()) {
            spec.HasPrecision = true;
            state = TState::Precision;
          }
        } else if (ch == '{') {
          if (collect()) state = TState::Block;
        } else {
          st = conversion(ch);
        }
        break;
      case TState::Precision:
        if (ch >= '0' && ch <= '9') {
          if (collect()) spec.Precision = AddDigit(spec.Precision, ch);
        } else if (ch == '{') {
          if (collect()) state = TState::Block;
        } else {
          st = conversion(ch);
        }
        break;
      case TState::Block:
        // A block has no meaning for the conversion: its characters only
        // count against the specification's length.
        if (ch == '}')
          state = TState::AfterBlock;
        else
          collect();
        break;
      case TState::AfterBlock: st = conversion(ch); break;
      case TState::Size:
        switch (ch) {
          case 'd': case 'i': case 'u': case 'x': case 'X': st = integerConversion(ch); break;
          case 's': st = stringConversion(2); break;
          default:
            state = TState::Text;
            st = emit(ch);
            break;
        }
        break;
    }
    if (st != 0) break;
  }

  if (st == 0) {
    // The terminator goes in only when room is left for it (the flush cuts
    // it off otherwise); it is not counted.
    writer.Buffer[writer.Buffered] = 0;
    if (unit == 2) writer.Buffer[writer.Buffered + 1] = 0;
    writer.Buffered += unit;
    st = Flush(cpu, &writer);
  }
  if (st != 0) {
    cpu->LastStatus = st;
    return 0;
  }
  return count;
}
