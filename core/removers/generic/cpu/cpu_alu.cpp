// ALU cores: arithmetic, logic, shifts, rotates, multiplies, divides, bit
// tests, and the condition-code helpers shared by CMOVcc, SETcc and the
// relative branches.
#include <climits>

#include "cpu/cpu_internal.h"

#if CPU_HOST_FLAGS
#include <cpuid.h>

namespace {

// LAHF and SAHF in 64-bit mode: CPUID 0x80000001, ECX bit 0.
bool HostHasLahf() {
  // __get_cpuid returns 0 when the host does not have the extended leaf, so c is examined only
  // after a successful query.
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(0x80000001u, &a, &b, &c, &d) && (c & 1);
}

}  // namespace

// Computed once during static initialization, so later uses cost a load and not another CPUID.
const bool CpuHostHasLahf = HostHasLahf();
#endif

namespace {

// 128-bit arithmetic on (high, low) halves: the 32-bit compilers have no
// 128-bit integer type.
struct TU128 {
  // Hi comes first, so braces read {high, low}. CpuAluMul128 hands its result out the other way
  // round, low half first.
  std::uint64_t Hi, Lo;
};

// Two's complement over two halves: invert both and add 1. The added 1 carries into Hi only when
// Lo is 0, so {1, 0} becomes {0xFFFFFFFFFFFFFFFF, 0}, while {0, 5} gets an all-ones Hi without a
// carry.
TU128 Negate128(TU128 v) {
  return TU128{~v.Hi + (v.Lo == 0 ? 1u : 0u), 0 - v.Lo};
}

// Schoolbook multiplication with 32-bit digits. `mid` adds three values below 2^32, so it can't
// overflow, and its upper half is the carry into Hi. With a = b = 2^64 - 1, mid is 0x100000000, Lo
// is 1 and Hi is 0xFFFFFFFFFFFFFFFE.
TU128 Multiply64(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t aL = a & 0xFFFFFFFFu, aH = a >> 32;
  const std::uint64_t bL = b & 0xFFFFFFFFu, bH = b >> 32;
  const std::uint64_t ll = aL * bL, lh = aL * bH, hl = aH * bL, hh = aH * bH;
  const std::uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFu) + (hl & 0xFFFFFFFFu);
  return TU128{hh + (lh >> 32) + (hl >> 32) + (mid >> 32), (mid << 32) | (ll & 0xFFFFFFFFu)};
}

// The copy through memcpy lets p have any alignment and point into storage of another type.
template <class T>
T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Stores a result into a register of Gpr or into a memory copy. A 32-bit
// result into a register clears bits 32-63.
template <class T>
void Store(TCpuContext* cpu, void* p, T v) {
  const auto* lo = reinterpret_cast<const std::uint8_t*>(&cpu->Gpr[0]);
  const auto* at = static_cast<const std::uint8_t*>(p);
  if constexpr (sizeof(T) == 4) {
    // Only the start of an 8-byte register slot counts as a 32-bit register. Any other address
    // gets exactly 4 bytes, since a widened store into a memory copy would overwrite its
    // neighbours.
    if (at >= lo && at < lo + sizeof(cpu->Gpr) && (at - lo) % 8 == 0) {
      *static_cast<std::uint64_t*>(p) = v;
      return;
    }
  }
  std::memcpy(p, &v, sizeof(T));
}

// Shared by additions with and without carry-in; updateCf = false keeps the old CF, as INC needs.
// Both operands are loaded before the store, so dst and src may be the same place.
template <class T>
TCpuStatus AddT(TCpuContext* cpu, void* dst, const void* src, bool useCarry, bool updateCf) {
  const T d = Load<T>(dst), s = Load<T>(src);
  const T c = useCarry ? T(cpu->Rflags & 1) : T(0);
  const T r = T(d + s + c);
  // The sum wrapped if it came out below d. With a carry-in, equality is a wrap too: for bytes,
  // 0x10 + 0xFF + 1 gives 0x10 again, and CF must be 1.
  std::uint64_t cf = useCarry && c ? (r <= d) : (r < d);
  if (!updateCf) cf = cpu->Rflags & 1;
  // AF is the carry into bit 4, recovered by XOR. OF is set when both operands have a sign the
  // result lacks: 0x7F + 0x01 = 0x80 gives (0xFF & 0x81), whose top bit is set.
  CpuSetArithFlags(cpu, cf | ((d ^ s ^ r) & 0x10) | (CpuMsb(T((d ^ r) & (s ^ r))) << 11) |
                            CpuSzp(r));
  Store<T>(cpu, dst, r);
  return CPU_DONE;
}

// Counterpart of AddT. With store = false it sets the flags and leaves dst alone, which is a
// compare; updateCf = false keeps CF, as DEC needs.
template <class T>
TCpuStatus SubT(TCpuContext* cpu, void* dst, const void* src, bool useBorrow, bool updateCf,
                bool store) {
  const T d = Load<T>(dst), s = Load<T>(src);
  const T c = useBorrow ? T(cpu->Rflags & 1) : T(0);
  const T r = T(d - s - c);
  // A borrow shows as a result above d, or equal to d when a borrow came in: for bytes, 0x10 -
  // 0xFF - 1 gives 0x10, and CF must be 1.
  std::uint64_t cf = useBorrow && c ? (r >= d) : (r > d);
  if (!updateCf) cf = cpu->Rflags & 1;
  CpuSetArithFlags(cpu, cf | ((d ^ s ^ r) & 0x10) | (CpuMsb(T((d ^ s) & (d ^ r))) << 11) |
                            CpuSzp(r));
  if (store) Store<T>(cpu, dst, r);
  return CPU_DONE;
}

// Op selects AND (0), OR (1) or XOR (2) at compile time. CF, OF and AF are passed on as 0, and
// store = false gives TEST.
template <class T, int Op>
TCpuStatus LogicT(TCpuContext* cpu, void* dst, const void* src, bool store) {
  const T d = Load<T>(dst), s = Load<T>(src);
  const T r = Op == 0 ? T(d & s) : Op == 1 ? T(d | s) : T(d ^ s);
  CpuSetArithFlags(cpu, CpuSzp(r));
  if (store) Store<T>(cpu, dst, r);
  return CPU_DONE;
}

// Shifts and rotates: a masked count of 0 changes nothing.
template <class T>
TCpuStatus ShlT(TCpuContext* cpu, void* dst, unsigned count) {
  if (CpuMaskShiftCount<T>(count)) Store<T>(cpu, dst, CpuAluShlValue<T>(cpu, Load<T>(dst), count));
  return CPU_DONE;
}

template <class T>
TCpuStatus ShrT(TCpuContext* cpu, void* dst, unsigned count) {
  if (CpuMaskShiftCount<T>(count)) Store<T>(cpu, dst, CpuAluShrValue<T>(cpu, Load<T>(dst), count));
  return CPU_DONE;
}

template <class T>
TCpuStatus SarT(TCpuContext* cpu, void* dst, unsigned count) {
  if (CpuMaskShiftCount<T>(count)) Store<T>(cpu, dst, CpuAluSarValue<T>(cpu, Load<T>(dst), count));
  return CPU_DONE;
}

// Rotates change only CF and OF.
CPU_INLINE void SetCfOf(TCpuContext* cpu, std::uint64_t cf, std::uint64_t of) {
  // cf and of must be 0 or 1, since they are ORed in unmasked; `of` is moved to bit 11.
  cpu->Rflags = (cpu->Rflags & ~(CPU_FLAG_CF | CPU_FLAG_OF)) | cf | (of << 11);
}

template <class T>
TCpuStatus RolT(TCpuContext* cpu, void* dst, unsigned count) {
  const unsigned c = CpuMaskShiftCount<T>(count);
  if (!c) return CPU_DONE;
  T v = Load<T>(dst);
  std::uint64_t cf = 0;
  for (unsigned i = 0; i < c; ++i) {
    cf = CpuMsb(v);
    v = T(T(v << 1) | T(cf));
  }
  // CF is the last bit carried round and so equals bit 0 of the result. For the byte 0x81 rotated
  // by 1, v is 0x03, CF is 1 and OF is 0 ^ 1 = 1.
  SetCfOf(cpu, cf, CpuMsb(v) ^ cf);
  Store<T>(cpu, dst, v);
  return CPU_DONE;
}

template <class T>
TCpuStatus RorT(TCpuContext* cpu, void* dst, unsigned count) {
  const unsigned c = CpuMaskShiftCount<T>(count);
  if (!c) return CPU_DONE;
  T v = Load<T>(dst);
  for (unsigned i = 0; i < c; ++i) v = T(T(v >> 1) | T(T(v & 1) << (kBits<T> - 1)));
  // The last bit rotated out of the bottom is now the top bit, so CF can be read from the result.
  // OF is the XOR of the two top bits: 0x01 rotated by 1 gives 0x80, CF 1 and OF 1.
  const std::uint64_t cf = CpuMsb(v);
  SetCfOf(cpu, cf, cf ^ (std::uint64_t(v >> (kBits<T> - 2)) & 1));
  Store<T>(cpu, dst, v);
  return CPU_DONE;
}

template <class T>
TCpuStatus RclT(TCpuContext* cpu, void* dst, unsigned count) {
  const unsigned c = CpuMaskShiftCount<T>(count);
  if (!c) return CPU_DONE;
  T v = Load<T>(dst);
  // CF is one more bit of the ring, so its old value must be read before the loop; it enters at
  // bit 0 while the old top bit becomes the new CF.
  std::uint64_t cf = cpu->Rflags & 1;
  for (unsigned i = 0; i < c; ++i) {
    const std::uint64_t out = CpuMsb(v);
    v = T(T(v << 1) | T(cf));
    cf = out;
  }
  SetCfOf(cpu, cf, CpuMsb(v) ^ cf);
  Store<T>(cpu, dst, v);
  return CPU_DONE;
}

template <class T>
TCpuStatus RcrT(TCpuContext* cpu, void* dst, unsigned count) {
  const unsigned c = CpuMaskShiftCount<T>(count);
  if (!c) return CPU_DONE;
  T v = Load<T>(dst);
  std::uint64_t cf = cpu->Rflags & 1;
  for (unsigned i = 0; i < c; ++i) {
    const std::uint64_t out = v & 1;
    v = T(T(v >> 1) | T(T(cf) << (kBits<T> - 1)));
    cf = out;
  }
  // After the last step the two top bits are the CF that went in and the former sign, and OF is
  // their XOR. The byte 0x01 with CF = 1, rotated by 1, gives 0x80, CF 1 and OF 1.
  SetCfOf(cpu, cf, CpuMsb(v) ^ (std::uint64_t(v >> (kBits<T> - 2)) & 1));
  Store<T>(cpu, dst, v);
  return CPU_DONE;
}

template <class T>
TCpuStatus ShldT(TCpuContext* cpu, void* dst, const void* src, unsigned count) {
  const unsigned c = CpuMaskShiftCount<T>(count);
  if (!c) return CPU_DONE;
  T d = Load<T>(dst);
  T s = Load<T>(src);
  std::uint64_t cf = 0;
  // Bit by bit over dst:src; a 16-bit shift by more than 16 keeps feeding
  // bits of src, then of the original dst (the double-width ring).
  if constexpr (sizeof(T) == 2) {
    // The visible operand is bits 32-47 and CF comes from bit 47. With d = 0x1234, s = 0xABCD and
    // a count of 20, the ring 0x1234ABCD1234 yields 0xBCD1.
    std::uint64_t ring = (std::uint64_t(d) << 32) | (std::uint64_t(s) << 16) | d;
    for (unsigned i = 0; i < c; ++i) {
      cf = (ring >> 47) & 1;
      ring <<= 1;
    }
    d = T(ring >> 32);
  } else {
    for (unsigned i = 0; i < c; ++i) {
      cf = CpuMsb(d);
      d = T(T(d << 1) | T(CpuMsb(s)));
      s = T(s << 1);
    }
  }
  // cf is the top bit as it was before the last step, so OF says whether that step changed the
  // sign.
  CpuSetArithFlags(cpu, cf | ((CpuMsb(d) ^ cf) << 11) | CpuSzp(d));
  Store<T>(cpu, dst, d);
  return CPU_DONE;
}

template <class T>
TCpuStatus ShrdT(TCpuContext* cpu, void* dst, const void* src, unsigned count) {
  const unsigned c = CpuMaskShiftCount<T>(count);
  if (!c) return CPU_DONE;
  const T orig = Load<T>(dst);
  T d = orig;
  T s = Load<T>(src);
  std::uint64_t cf = 0;
  if constexpr (sizeof(T) == 2) {
    // Here the visible operand is the low 16 bits, with src above it and the original dst above
    // that. With d = 0x1234, s = 0xABCD and a count of 20, the result is 0x4ABC and CF is 1.
    std::uint64_t ring = (std::uint64_t(d) << 32) | (std::uint64_t(s) << 16) | d;
    for (unsigned i = 0; i < c; ++i) {
      cf = ring & 1;
      ring >>= 1;
    }
    d = T(ring);
  } else {
    for (unsigned i = 0; i < c; ++i) {
      cf = d & 1;
      d = T(T(d >> 1) | T(T(s & 1) << (kBits<T> - 1)));
      s = T(s >> 1);
    }
  }
  // OF compares the sign with the original operand, not with the last step as ShldT does; for a
  // count of 1 both mean a changed sign.
  CpuSetArithFlags(cpu, cf | ((CpuMsb(d) ^ CpuMsb(orig)) << 11) | CpuSzp(d));
  Store<T>(cpu, dst, d);
  return CPU_DONE;
}

// Unsigned 128 / 64 division by shift and subtract; the quotient is known
// to fit in 64 bits.
void Div128(std::uint64_t hi, std::uint64_t lo, std::uint64_t div, std::uint64_t* q,
            std::uint64_t* r) {
  // The running remainder is below div before each shift, so after it it
  // needs 65 bits: the 65th is `carry`, and with it set the remainder is
  // larger than any divisor.
  std::uint64_t rem = 0;
  std::uint64_t quot = 0;
  for (int i = 127; i >= 0; --i) {
    const bool carry = (rem >> 63) != 0;
    rem = (rem << 1) | ((i >= 64 ? hi >> (i - 64) : lo >> i) & 1);
    if (carry || rem >= div) {
      // With `carry` set the true remainder is rem + 2^64, and the unsigned subtraction wraps to
      // the right value.
      rem -= div;
      // Quotient bits from 64 up have no place in quot. Callers must ensure hi < div, which keeps
      // the first 64 steps from subtracting at all.
      if (i < 64) quot |= 1ULL << i;
    }
  }
  *q = quot;
  *r = rem;
}

// Writes the low and high halves, or quotient and remainder, as a pair. A 32-bit write clears the
// upper half of both registers. Size 1 must not come here: it would take the 64-bit branch, so
// byte callers write AX themselves.
void SetRaxRdx(TCpuContext* cpu, unsigned size, std::uint64_t lo, std::uint64_t hi) {
  if (size == 2) {
    CpuSetAtSize(&cpu->Gpr[CPU_RAX], 2, lo);
    CpuSetAtSize(&cpu->Gpr[CPU_RDX], 2, hi);
  } else if (size == 4) {
    cpu->Gpr[CPU_RAX] = std::uint32_t(lo);
    cpu->Gpr[CPU_RDX] = std::uint32_t(hi);
  } else {
    cpu->Gpr[CPU_RAX] = lo;
    cpu->Gpr[CPU_RDX] = hi;
  }
}

}  // namespace

// Every branch returns, so the macro can be a whole function body. Calls are passed in parentheses
// because the commas in their template arguments would otherwise split them. Sizes other than 1, 2
// and 8 run as 32-bit.
#define CPU_SIZED(size, call8, call16, call32, call64) \
  switch (size) {                                      \
    case 1: return call8;                              \
    case 2: return call16;                             \
    case 8: return call64;                             \
    default: return call32;                            \
  }

TCpuStatus CpuAluAdd8(TCpuContext* cpu, std::uint8_t* dst, const std::uint8_t* src,
                      bool useCarry, bool updateCf) {
  return AddT<std::uint8_t>(cpu, dst, src, useCarry, updateCf);
}

TCpuStatus CpuAluAdd(TCpuContext* cpu, void* dst, const void* src, unsigned size,
                     bool useCarry, bool updateCf) {
  CPU_SIZED(size, (AddT<std::uint8_t>(cpu, dst, src, useCarry, updateCf)),
            (AddT<std::uint16_t>(cpu, dst, src, useCarry, updateCf)),
            (AddT<std::uint32_t>(cpu, dst, src, useCarry, updateCf)),
            (AddT<std::uint64_t>(cpu, dst, src, useCarry, updateCf)))
}

// One entry for SUB, SBB, CMP and DEC, told apart by the three flags: for example, store = false
// with no borrow is CMP.
TCpuStatus CpuAluSub(TCpuContext* cpu, void* dst, const void* src, unsigned size,
                     bool useBorrow, bool updateCf, bool store) {
  CPU_SIZED(size, (SubT<std::uint8_t>(cpu, dst, src, useBorrow, updateCf, store)),
            (SubT<std::uint16_t>(cpu, dst, src, useBorrow, updateCf, store)),
            (SubT<std::uint32_t>(cpu, dst, src, useBorrow, updateCf, store)),
            (SubT<std::uint64_t>(cpu, dst, src, useBorrow, updateCf, store)))
}

TCpuStatus CpuAluAnd(TCpuContext* cpu, void* dst, const void* src, unsigned size, bool store) {
  CPU_SIZED(size, (LogicT<std::uint8_t, 0>(cpu, dst, src, store)),
            (LogicT<std::uint16_t, 0>(cpu, dst, src, store)),
            (LogicT<std::uint32_t, 0>(cpu, dst, src, store)),
            (LogicT<std::uint64_t, 0>(cpu, dst, src, store)))
}

TCpuStatus CpuAluOr(TCpuContext* cpu, void* dst, const void* src, unsigned size) {
  CPU_SIZED(size, (LogicT<std::uint8_t, 1>(cpu, dst, src, true)),
            (LogicT<std::uint16_t, 1>(cpu, dst, src, true)),
            (LogicT<std::uint32_t, 1>(cpu, dst, src, true)),
            (LogicT<std::uint64_t, 1>(cpu, dst, src, true)))
}

TCpuStatus CpuAluXor(TCpuContext* cpu, void* dst, const void* src, unsigned size) {
  CPU_SIZED(size, (LogicT<std::uint8_t, 2>(cpu, dst, src, true)),
            (LogicT<std::uint16_t, 2>(cpu, dst, src, true)),
            (LogicT<std::uint32_t, 2>(cpu, dst, src, true)),
            (LogicT<std::uint64_t, 2>(cpu, dst, src, true)))
}

TCpuStatus CpuAluShl8(TCpuContext* cpu, std::uint8_t* v, unsigned count) {
  return ShlT<std::uint8_t>(cpu, v, count);
}
TCpuStatus CpuAluShr8(TCpuContext* cpu, std::uint8_t* v, unsigned count) {
  return ShrT<std::uint8_t>(cpu, v, count);
}
TCpuStatus CpuAluRol8(TCpuContext* cpu, std::uint8_t* v, unsigned count) {
  return RolT<std::uint8_t>(cpu, v, count);
}
TCpuStatus CpuAluRor8(TCpuContext* cpu, std::uint8_t* v, unsigned count) {
  return RorT<std::uint8_t>(cpu, v, count);
}
TCpuStatus CpuAluRcl8(TCpuContext* cpu, std::uint8_t* v, unsigned count) {
  return RclT<std::uint8_t>(cpu, v, count);
}
TCpuStatus CpuAluRcr8(TCpuContext* cpu, std::uint8_t* v, unsigned count) {
  return RcrT<std::uint8_t>(cpu, v, count);
}

// Expands fn at all four widths. It picks up `cpu` from the function it is used in, so that
// parameter must keep its name.
#define CPU_SIZED3(size, fn, ...)                                   \
  CPU_SIZED(size, (fn<std::uint8_t>(cpu, __VA_ARGS__)),             \
            (fn<std::uint16_t>(cpu, __VA_ARGS__)),                  \
            (fn<std::uint32_t>(cpu, __VA_ARGS__)),                  \
            (fn<std::uint64_t>(cpu, __VA_ARGS__)))

TCpuStatus CpuAluShl(TCpuContext* cpu, void* dst, unsigned count, unsigned size) {
  CPU_SIZED3(size, ShlT, dst, count)
}
TCpuStatus CpuAluShr(TCpuContext* cpu, void* dst, unsigned count, unsigned size) {
  CPU_SIZED3(size, ShrT, dst, count)
}
TCpuStatus CpuAluSar(TCpuContext* cpu, void* dst, unsigned count, unsigned size) {
  CPU_SIZED3(size, SarT, dst, count)
}
TCpuStatus CpuAluRol(TCpuContext* cpu, void* dst, unsigned count, unsigned size) {
  CPU_SIZED3(size, RolT, dst, count)
}
TCpuStatus CpuAluRor(TCpuContext* cpu, void* dst, unsigned count, unsigned size) {
  CPU_SIZED3(size, RorT, dst, count)
}
TCpuStatus CpuAluRcl(TCpuContext* cpu, void* dst, unsigned count, unsigned size) {
  CPU_SIZED3(size, RclT, dst, count)
}
TCpuStatus CpuAluRcr(TCpuContext* cpu, void* dst, unsigned count, unsigned size) {
  CPU_SIZED3(size, RcrT, dst, count)
}
TCpuStatus CpuAluShld(TCpuContext* cpu, void* dst, const void* src, unsigned count,
                      unsigned size) {
  CPU_SIZED3(size, ShldT, dst, src, count)
}
TCpuStatus CpuAluShrd(TCpuContext* cpu, void* dst, const void* src, unsigned count,
                      unsigned size) {
  CPU_SIZED3(size, ShrdT, dst, src, count)
}

// Multiplies magnitudes, then restores the sign. 0 - a is right even for the most negative value,
// whose magnitude 2^63 fits unsigned. For -3 * 5 the product 15 is negated to out[0] =
// 0xFFFFFFFFFFFFFFF1 and out[1] all ones.
void CpuAluMul128(std::uint64_t out[2], std::uint64_t a, std::uint64_t b, bool isSigned) {
  bool negative = false;
  if (isSigned) {
    if (std::int64_t(a) < 0) {
      a = 0 - a;
      negative = !negative;
    }
    if (std::int64_t(b) < 0) {
      b = 0 - b;
      negative = !negative;
    }
  }
  TU128 p = Multiply64(a, b);
  if (negative) p = Negate128(p);
  out[0] = p.Lo;
  out[1] = p.Hi;
}

namespace {

// CF and OF are set or cleared together, meaning that the high half carries information; other
// flags keep their values.
void SetMulFlags(TCpuContext* cpu, bool overflow) {
  const std::uint64_t f = overflow ? (CPU_FLAG_CF | CPU_FLAG_OF) : 0;
  cpu->Rflags = (cpu->Rflags & ~(CPU_FLAG_CF | CPU_FLAG_OF)) | f;
}

// Each size its own fixed-width load: a copy of `size` bytes into the low
// bytes of a zeroed quadword is a library call, and the quadword read after
// it waits for the partial stores to drain.
std::uint64_t LoadSized(const void* p, unsigned size) {
  switch (size) {
    case 1: return *static_cast<const std::uint8_t*>(p);
    case 2: {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    case 4: {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    default: {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      return v;
    }
  }
}

// Moves the sign bit of the operand up to bit 63 and shifts back arithmetically: 0x80 at size 1
// becomes -128. Bits above `size` fall out on the way, so callers may pass a whole register.
std::int64_t SignExtend(std::uint64_t v, unsigned size) {
  if (size >= 8) return std::int64_t(v);
  const unsigned shift = 64 - size * 8;
  return std::int64_t(v << shift) >> shift;
}

}  // namespace

TCpuStatus CpuAluMul(TCpuContext* cpu, const void* src, unsigned size) {
  // The source is read before RAX or RDX is written, because it may be one of them.
  const std::uint64_t s = LoadSized(src, size);
  if (size == 1) {
    const std::uint64_t p = (cpu->Gpr[CPU_RAX] & 0xFF) * s;
    // A byte product goes to AX and leaves RDX alone. With AL = 0x20 and a source of 0x10, AX
    // becomes 0x200, and the nonzero upper byte sets CF and OF.
    CpuSetAtSize(&cpu->Gpr[CPU_RAX], 2, p);
    SetMulFlags(cpu, (p >> 8) != 0);
  } else if (size == 8) {
    std::uint64_t out[2];
    CpuAluMul128(out, cpu->Gpr[CPU_RAX], s, false);
    SetRaxRdx(cpu, 8, out[0], out[1]);
    SetMulFlags(cpu, out[1] != 0);
  } else {
    const std::uint64_t p = (cpu->Gpr[CPU_RAX] & CpuSizeMask(size)) * s;
    const std::uint64_t hi = p >> (size * 8);
    SetRaxRdx(cpu, size, p, hi);
    SetMulFlags(cpu, hi != 0);
  }
  return CPU_DONE;
}

TCpuStatus CpuAluImul1(TCpuContext* cpu, const void* src, unsigned size) {
  const std::int64_t s = SignExtend(LoadSized(src, size), size);
  if (size == 1) {
    const std::int64_t p = SignExtend(cpu->Gpr[CPU_RAX] & 0xFF, 1) * s;
    CpuSetAtSize(&cpu->Gpr[CPU_RAX], 2, std::uint64_t(p));
    // Overflow means that the low part, sign-extended, no longer equals the product: 64 * 2 = 128
    // reads back as -128 and sets the flags, while -64 * 2 = -128 fits.
    SetMulFlags(cpu, p != std::int8_t(p));
  } else if (size == 8) {
    std::uint64_t out[2];
    CpuAluMul128(out, cpu->Gpr[CPU_RAX], std::uint64_t(s), true);
    SetRaxRdx(cpu, 8, out[0], out[1]);
    // The 128-bit product fits in 64 bits exactly when the high half is a copy of the low half's
    // sign bit.
    SetMulFlags(cpu, out[1] != std::uint64_t(std::int64_t(out[0]) >> 63));
  } else {
    const std::int64_t p = SignExtend(cpu->Gpr[CPU_RAX], size) * s;
    SetRaxRdx(cpu, size, std::uint64_t(p), std::uint64_t(p) >> (size * 8));
    SetMulFlags(cpu, p != SignExtend(std::uint64_t(p), size));
  }
  return CPU_DONE;
}

// The form with a truncated result and no high half. Both factors are loaded before the store, so
// out may be a or b. There is no byte case; size 1 would run as 64-bit.
TCpuStatus CpuAluImul(TCpuContext* cpu, void* out, const void* a, const void* b,
                      unsigned size) {
  switch (size) {
    case 2:
      Store<std::uint16_t>(cpu, out,
                           CpuAluImulValue(cpu, Load<std::uint16_t>(a), Load<std::uint16_t>(b)));
      break;
    case 4:
      Store<std::uint32_t>(cpu, out,
                           CpuAluImulValue(cpu, Load<std::uint32_t>(a), Load<std::uint32_t>(b)));
      break;
    default:
      Store<std::uint64_t>(cpu, out,
                           CpuAluImulValue(cpu, Load<std::uint64_t>(a), Load<std::uint64_t>(b)));
      break;
  }
  return CPU_DONE;
}

TCpuStatus CpuAluDiv(TCpuContext* cpu, const void* src, unsigned size) {
  // Division by zero and quotient overflow both return CPU_FAULT_DE, and this bit tells them
  // apart. It is cleared first so that a bit from an earlier division can't be taken for this
  // one's.
  cpu->TrapBits &= std::uint8_t(~CPU_TRAP_DIV_OVERFLOW);
  const std::uint64_t d = LoadSized(src, size);
  if (d == 0) return CPU_FAULT_DE;
  if (size == 1) {
    const std::uint64_t n = cpu->Gpr[CPU_RAX] & 0xFFFF;
    const std::uint64_t q = n / d;
    if (q > 0xFF) {
      cpu->TrapBits |= CPU_TRAP_DIV_OVERFLOW;
      return CPU_FAULT_DE;
    }
    // AH takes the remainder and AL the quotient: AX = 0x0107 divided by 2 gives 0x83 remainder 1,
    // so AX becomes 0x0183.
    CpuSetAtSize(&cpu->Gpr[CPU_RAX], 2, ((n % d) << 8) | q);
    return CPU_DONE;
  }
  const std::uint64_t mask = CpuSizeMask(size);
  const std::uint64_t lo = cpu->Gpr[CPU_RAX] & mask;
  const std::uint64_t hi = cpu->Gpr[CPU_RDX] & mask;
  // The quotient fits exactly when the high half is below the divisor. In 16 bits, DX:AX = 2:0
  // divided by 2 is 0x10000, one too many. The test also meets the precondition of Div128, and a
  // fault leaves the registers unchanged.
  if (hi >= d) {
    cpu->TrapBits |= CPU_TRAP_DIV_OVERFLOW;
    return CPU_FAULT_DE;
  }
  std::uint64_t q, r;
  if (size == 8) {
    if (hi == 0) {
      q = lo / d;
      r = lo % d;
    } else {
      Div128(hi, lo, d, &q, &r);
    }
  } else {
    const std::uint64_t n = (hi << (size * 8)) | lo;
    q = n / d;
    r = n % d;
  }
  SetRaxRdx(cpu, size, q, r);
  return CPU_DONE;
}

TCpuStatus CpuAluIdiv(TCpuContext* cpu, const void* src, unsigned size) {
  cpu->TrapBits &= std::uint8_t(~CPU_TRAP_DIV_OVERFLOW);
  const std::int64_t d = SignExtend(LoadSized(src, size), size);
  if (d == 0) return CPU_FAULT_DE;
  if (size != 8) {
    std::int64_t n;
    if (size == 1)
      n = SignExtend(cpu->Gpr[CPU_RAX] & 0xFFFF, 2);
    else
      n = SignExtend(((cpu->Gpr[CPU_RDX] & CpuSizeMask(size)) << (size * 8)) |
                         (cpu->Gpr[CPU_RAX] & CpuSizeMask(size)),
                     size * 2);
    // The most negative 64-bit dividend (EDX:EAX = 0x80000000:0) has a
    // quotient of at least 2^32 in magnitude for any 32-bit divisor: an
    // overflow, tested here because the host division would trap on it.
    if (n == INT64_MIN) {
      cpu->TrapBits |= CPU_TRAP_DIV_OVERFLOW;
      return CPU_FAULT_DE;
    }
    // C++ division truncates toward zero and gives the remainder the dividend's sign, just as IDIV
    // does: -7 / 2 is -3 remainder -1.
    const std::int64_t q = n / d;
    const std::int64_t r = n % d;
    const std::int64_t qmax = std::int64_t(CpuSizeMask(size) >> 1);
    // The range is lopsided by one: for bytes, 128 / -1 = -128 is accepted, while -128 / -1 = 128
    // faults.
    if (q > qmax || q < -qmax - 1) {
      cpu->TrapBits |= CPU_TRAP_DIV_OVERFLOW;
      return CPU_FAULT_DE;
    }
    if (size == 1)
      CpuSetAtSize(&cpu->Gpr[CPU_RAX], 2, ((std::uint64_t(r) & 0xFF) << 8) | (std::uint64_t(q) & 0xFF));
    else
      SetRaxRdx(cpu, size, std::uint64_t(q), std::uint64_t(r));
    return CPU_DONE;
  }
  // 128-bit dividend RDX:RAX on magnitudes.
  std::uint64_t hi = cpu->Gpr[CPU_RDX], lo = cpu->Gpr[CPU_RAX];
  const bool nNeg = std::int64_t(hi) < 0;
  if (nNeg) {
    const TU128 m = Negate128(TU128{hi, lo});
    hi = m.Hi;
    lo = m.Lo;
  }
  const bool dNeg = d < 0;
  // Negating as unsigned avoids signed overflow when d is the most negative value; its magnitude
  // is then 2^63.
  const std::uint64_t dm = dNeg ? 0 - std::uint64_t(d) : std::uint64_t(d);
  if (hi >= dm) {
    cpu->TrapBits |= CPU_TRAP_DIV_OVERFLOW;
    return CPU_FAULT_DE;
  }
  std::uint64_t q, r;
  Div128(hi, lo, dm, &q, &r);
  const bool qNeg = nNeg != dNeg;
  // A negative quotient may reach 2^63 in magnitude, a positive one only 2^63 - 1. The hi >= dm
  // test above checked for 64 unsigned bits, so the sign needs this second test.
  if (qNeg ? q > (1ULL << 63) : q > (1ULL << 63) - 1) {
    cpu->TrapBits |= CPU_TRAP_DIV_OVERFLOW;
    return CPU_FAULT_DE;
  }
  // The quotient is negative when the signs differ, but the remainder follows the dividend alone.
  SetRaxRdx(cpu, 8, qNeg ? 0 - q : q, nNeg ? 0 - r : r);
  return CPU_DONE;
}

// kind 4 tests, 5 sets, 6 clears, and any other value flips the bit; these match the opcode
// extension digits of BT, BTS, BTR and BTC.
TCpuStatus CpuAluBitTest(TCpuContext* cpu, void* operand, std::uint64_t bit, unsigned size,
                         unsigned kind) {
  // The bit number wraps at the operand width, so bit 35 of a 32-bit operand is bit 3. For memory
  // bit strings, `operand` must already be the element holding the bit.
  const unsigned n = unsigned(bit % (size * 8));
  std::uint64_t v = LoadSized(operand, size);
  const std::uint64_t m = 1ULL << n;
  const std::uint64_t cf = (v >> n) & 1;
  cpu->Rflags = (cpu->Rflags & ~CPU_FLAG_CF) | cf;
  // Leaving before the store matters for a 32-bit register, whose upper half Store would clear.
  if (kind == 4) return CPU_DONE;
  if (kind == 5) v |= m;
  else if (kind == 6) v &= ~m;
  else v ^= m;
  switch (size) {
    case 2: Store<std::uint16_t>(cpu, operand, std::uint16_t(v)); break;
    case 4: Store<std::uint32_t>(cpu, operand, std::uint32_t(v)); break;
    default: Store<std::uint64_t>(cpu, operand, v); break;
  }
  return CPU_DONE;
}

TCpuStatus CpuAluBswap(TCpuContext* cpu, unsigned reg) {
  // `reg` is the three-bit number from the opcode, and REX.B selects R8-R15.
  const unsigned n = reg + ((cpu->Prefixes & CPU_PFX_REX_B) ? 8 : 0);
  // Assigning the 32-bit result clears the upper half of the register; at operand size 2 the
  // register stays as it was.
  if (cpu->OperandSize == 4)
    cpu->Gpr[n] = __builtin_bswap32(std::uint32_t(cpu->Gpr[n]));
  else if (cpu->OperandSize == 8)
    cpu->Gpr[n] = __builtin_bswap64(cpu->Gpr[n]);
  return CPU_DONE;
}

TCpuStatus CpuMoveConditional(TCpuContext* cpu, bool condition) {
  const unsigned size = cpu->OperandSize;
  std::uint64_t v = 0;
  if (cpu->ModRmRm == 16) {
    // The memory operand is read even when the condition is false, so a bad address faults either
    // way.
    const TCpuStatus st = CpuReadOperand(cpu, size, &v);
    if (st) return st;
  } else {
    v = cpu->Gpr[cpu->ModRmRm];
  }
  // A false condition still writes at size 4: the destination keeps its low half and loses bits
  // 32-63. At the other sizes it leaves the register alone.
  std::uint64_t* dst = &cpu->Gpr[cpu->ModRmReg];
  if (size == 2) {
    if (condition) CpuSetAtSize(dst, 2, v);
  } else if (size == 4) {
    *dst = condition ? std::uint32_t(v) : std::uint32_t(*dst);
  } else if (condition) {
    *dst = v;
  }
  return CPU_DONE;
}

TCpuStatus CpuSetConditional(TCpuContext* cpu, bool condition) {
  const std::uint8_t v = condition ? 1 : 0;
  // ModRmRm = 16 marks a memory operand. Registers go through CpuByteReg because a byte register
  // number can also mean a high byte such as AH.
  if (cpu->ModRmRm != 16) {
    *CpuByteReg(cpu, cpu->ModRmRm) = v;
    return CPU_DONE;
  }
  return CpuWriteOperand(cpu, 1, &v);
}

TCpuStatus CpuJumpRelative(TCpuContext* cpu) {
  // Displacements count from the end of the instruction, and the sum wraps modulo 2^64, so a
  // backward one must arrive sign-extended. At Rip 0x1000 with Length 2, an Immediate of -2 jumps
  // to itself.
  std::uint64_t target = cpu->Rip + cpu->Length + cpu->Immediate;
  const unsigned size = CpuStackOpSize(cpu);
  if (size == 2) target &= 0xFFFF;
  else if (size == 4) target = std::uint32_t(target);
  // Checked before Rip changes, so a fault still points at the branch instruction.
  if (!CpuBranchTargetOk(cpu, target)) {
    cpu->ErrorCode = 0;
    return CPU_FAULT_GP;
  }
  if (cpu->Options & CPU_OPT_TRACE_BRANCHES) {
    // The source has to be recorded before Rip is overwritten below. The kind is the opcode byte
    // after the prefixes, or the second byte of a two-byte opcode: 0x74 for a short JE, 0x84 for
    // 0F 84.
    cpu->BranchSource = cpu->Seg[CPU_SEG_CS].Base + cpu->Rip;
    cpu->BranchKind = cpu->InstructionBytes[cpu->PrefixCount] == 0x0F
                          ? cpu->InstructionBytes[cpu->PrefixCount + 1]
                          : cpu->InstructionBytes[cpu->PrefixCount];
  }
  // Rip already holds the target, and CPU_BRANCH rather than CPU_DONE tells the caller so.
  cpu->Rip = target;
  return CPU_BRANCH;
}
