// Shared machinery of the CPU: opcode rows, register and flag helpers, the
// memory access routines and the ALU cores. Included by the handler files.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "cpu/cpu_context.h"

static_assert(std::endian::native == std::endian::little,
              "register byte views assume a little-endian host");

// Out of line and out of the caller's analysis: a cold form beside a hot
// leaf, whose registers the caller must not plan around. Clang knows only
// the first half.
#if defined(__clang__)
#define CPU_OUT_OF_LINE __attribute__((noinline))
#elif defined(__GNUC__)
#define CPU_OUT_OF_LINE __attribute__((noipa))
#else
#define CPU_OUT_OF_LINE
#endif

#if defined(__GNUC__)
#define CPU_INLINE inline __attribute__((always_inline))
#define CPU_LIKELY(x) __builtin_expect(!!(x), 1)
#define CPU_UNLIKELY(x) __builtin_expect(!!(x), 0)
#else
#define CPU_INLINE inline
#define CPU_LIKELY(x) (x)
#define CPU_UNLIKELY(x) (x)
#endif

// ---------------------------------------------------------------------------
// Opcode table.
using TCpuHandler = TCpuStatus (*)(TCpuContext* cpu);

using TCpuOpFlags = std::uint8_t;
enum : TCpuOpFlags {
  CPU_OPF_MODRM = 0x01,
  CPU_OPF_OPSIZE = 0x02,
  CPU_OPF_SIGNEXT = 0x04,
  CPU_OPF_LOCKABLE = 0x08,
  CPU_OPF_STRING = 0x10,
  CPU_OPF_MANDATORY = 0x20,
  CPU_OPF_ESCAPE3 = 0x40,
};

using TCpuImmKind = std::uint8_t;
enum : TCpuImmKind {
  CPU_IMM_NONE = 0,
  CPU_IMM_B = 1,
  CPU_IMM_W = 2,
  CPU_IMM_WB = 3,
  CPU_IMM_Z = 5,
  CPU_IMM_FARPTR = 6,
  CPU_IMM_MOFFS = 7,
  CPU_IMM_V = 8,
  CPU_IMM_GRP3_B = 9,
  CPU_IMM_GRP3_Z = 10,
};

struct TCpuOpcodeRow {
  TCpuHandler Handler;
  std::uint32_t Cost;
  TCpuOpFlags Flags;
  TCpuImmKind ImmKind;
};

extern const TCpuOpcodeRow CpuOpcodeTable[512];

// Fetch position inside the current step: a host pointer into the cached code
// page, the number of bytes that may still be taken from it (never more than
// the 15-byte instruction limit allows), the bytes fetched so far, and
// whether InstructionBytes was already filled from the page at step start.
struct TCpuFetch {
  const std::uint8_t* Ptr;
  std::uint32_t Avail;
  std::uint32_t Len;
  bool Copied;
};

TCpuStatus CpuDecodeModRM(TCpuContext* cpu, TCpuFetch* fetch);

// For a decoded instruction, a handler that does exactly what `handler` (its
// row's handler) does, with the row's dispatch on the decode fields
// (OperandSize, ModRmReg) already made; `handler` itself when there is none.
// Depends on the decode fields only, so a cached decode may keep the result.
TCpuHandler CpuSpecializeArith(const TCpuContext* cpu, TCpuHandler handler);
TCpuHandler CpuSpecializeMove(const TCpuContext* cpu, TCpuHandler handler);
inline TCpuHandler CpuSpecializeHandler(const TCpuContext* cpu, TCpuHandler handler) {
  const TCpuHandler arith = CpuSpecializeArith(cpu, handler);
  return arith != handler ? arith : CpuSpecializeMove(cpu, handler);
}

// The undefined opcode.
TCpuStatus CpuOp_Invalid(TCpuContext* cpu);

// ---------------------------------------------------------------------------
// Flags.
inline constexpr std::uint64_t CPU_ARITH_MASK = 0x8FF;  // low byte + OF

struct TCpuParityTable {
  std::uint8_t V[256];
  constexpr TCpuParityTable() : V() {
    for (int i = 0; i < 256; ++i) V[i] = (std::popcount(unsigned(i)) & 1) ? 0 : 4;
  }
};
inline constexpr TCpuParityTable kCpuParity{};

template <class T>
inline constexpr unsigned kBits = sizeof(T) * 8;

template <class T>
CPU_INLINE std::uint64_t CpuMsb(T v) {
  return std::uint64_t(v >> (kBits<T> - 1)) & 1;
}

// PF, ZF and SF of a result.
template <class T>
CPU_INLINE std::uint64_t CpuSzp(T r) {
  return std::uint64_t(kCpuParity.V[std::uint8_t(r)]) | (r == 0 ? CPU_FLAG_ZF : 0) |
         (CpuMsb(r) << 7);
}

CPU_INLINE void CpuSetArithFlags(TCpuContext* cpu, std::uint64_t flags) {
  cpu->Rflags = (cpu->Rflags & ~CPU_ARITH_MASK) | flags | CPU_FLAG_RESERVED1;
}

// A shift count as the processor masks it: 5 bits, 6 for 64-bit values.
template <class T>
CPU_INLINE unsigned CpuMaskShiftCount(unsigned count) {
  return count & (sizeof(T) == 8 ? 0x3F : 0x1F);
}

// SHL/SAL, SHR and SAR of a value: the result, with the flags set; a
// masked count of 0 answers the value and changes no flag.
template <class T>
CPU_INLINE T CpuAluShlValue(TCpuContext* cpu, T v, unsigned count) {
  const unsigned c = CpuMaskShiftCount<T>(count);
  if (!c) return v;
  // The last bit shifted out: for 8- to 32-bit operands the shifted value
  // fits in 64 bits; a 64-bit operand's count is at most 63.
  const T r = T(std::uint64_t(v) << c);
  std::uint64_t cf;
  if constexpr (sizeof(T) == 8) {
    cf = (std::uint64_t(v) >> (64 - c)) & 1;
  } else {
    cf = ((std::uint64_t(v) << c) >> kBits<T>) & 1;
  }
  CpuSetArithFlags(cpu, cf | ((CpuMsb(r) ^ cf) << 11) | CpuSzp(r));
  return r;
}

template <class T>
CPU_INLINE T CpuAluShrValue(TCpuContext* cpu, T v, unsigned count) {
  const unsigned c = CpuMaskShiftCount<T>(count);
  if (!c) return v;
  const T r = c >= kBits<T> ? T(0) : T(v >> c);
  const std::uint64_t cf = c <= kBits<T> ? std::uint64_t(v >> (c - 1)) & 1 : 0;
  std::uint64_t of;
  if constexpr (sizeof(T) == 1)
    of = CpuMsb(v);
  else
    of = c == 1 ? CpuMsb(v) : 0;  // top bit of the value before the last step
  CpuSetArithFlags(cpu, cf | (of << 11) | CpuSzp(r));
  return r;
}

template <class T>
CPU_INLINE T CpuAluSarValue(TCpuContext* cpu, T v, unsigned count) {
  using S = std::make_signed_t<T>;
  const unsigned c = CpuMaskShiftCount<T>(count);
  if (!c) return v;
  const T r = c >= kBits<T> ? T(S(v) >> (kBits<T> - 1)) : T(S(v) >> c);
  const std::uint64_t cf = c >= kBits<T> ? CpuMsb(v) : std::uint64_t(v >> (c - 1)) & 1;
  CpuSetArithFlags(cpu, cf | CpuSzp(r));
  return r;
}

// CWDE (T 32-bit: AX sign-extended into EAX, the upper half of RAX
// cleared) and CDQE (T 64-bit: EAX sign-extended into RAX).
template <class T>
CPU_INLINE void CpuExtendAccumulator(TCpuContext* cpu) {
  using S = std::make_signed_t<T>;
  using H = std::make_signed_t<std::conditional_t<sizeof(T) == 8, std::uint32_t, std::uint16_t>>;
  cpu->Gpr[CPU_RAX] = T(S(H(cpu->Gpr[CPU_RAX])));
}

// The truncated product of the two- and three-operand IMUL, with CF and OF
// set where the signed product does not fit in T (the other flags kept).
template <class T>
CPU_INLINE T CpuAluImulValue(TCpuContext* cpu, T a, T b) {
  using S = std::make_signed_t<T>;
  S p;
  const bool overflow = __builtin_mul_overflow(S(a), S(b), &p);
  cpu->Rflags = (cpu->Rflags & ~(CPU_FLAG_CF | CPU_FLAG_OF)) |
                (overflow ? CPU_FLAG_CF | CPU_FLAG_OF : 0);
  return T(p);
}

CPU_INLINE bool CpuCondition(const TCpuContext* cpu, unsigned cc) {
  const std::uint64_t f = cpu->Rflags;
  bool r;
  switch ((cc >> 1) & 7) {
    case 0: r = f & CPU_FLAG_OF; break;
    case 1: r = f & CPU_FLAG_CF; break;
    case 2: r = f & CPU_FLAG_ZF; break;
    case 3: r = f & (CPU_FLAG_CF | CPU_FLAG_ZF); break;
    case 4: r = f & CPU_FLAG_SF; break;
    case 5: r = f & CPU_FLAG_PF; break;
    case 6: r = ((f >> 7) ^ (f >> 11)) & 1; break;
    default: r = (f & CPU_FLAG_ZF) || (((f >> 7) ^ (f >> 11)) & 1); break;
  }
  return r != bool(cc & 1);
}

// ---------------------------------------------------------------------------
// Registers.

// The byte register `n` as an instruction with `prefixes` names it: without
// a REX prefix 4-7 are AH, CH, DH, BH.
CPU_INLINE std::uint8_t* CpuByteRegOf(TCpuContext* cpu, unsigned n, TCpuPrefix prefixes) {
  if ((n & ~3u) == 4 && !(prefixes & CPU_PFX_REX))
    return reinterpret_cast<std::uint8_t*>(&cpu->Gpr[n - 4]) + 1;
  return reinterpret_cast<std::uint8_t*>(&cpu->Gpr[n]);
}

CPU_INLINE std::uint8_t* CpuByteReg(TCpuContext* cpu, unsigned n) {
  return CpuByteRegOf(cpu, n, cpu->Prefixes);
}

template <class T>
CPU_INLINE T CpuGetReg(const TCpuContext* cpu, unsigned n) {
  return T(cpu->Gpr[n]);
}

// 16-bit writes keep bits 16-63; 32-bit writes clear bits 32-63 (outside
// 64-bit mode guest code cannot see them, so the rule holds in every mode).
template <class T>
CPU_INLINE void CpuSetReg(TCpuContext* cpu, unsigned n, T v) {
  if constexpr (sizeof(T) == 1) {
    *CpuByteReg(cpu, n) = v;
  } else if constexpr (sizeof(T) == 2) {
    cpu->Gpr[n] = (cpu->Gpr[n] & ~0xFFFFULL) | v;
  } else {
    cpu->Gpr[n] = v;
  }
}

CPU_INLINE std::uint64_t CpuSizeMask(unsigned size) {
  return size >= 8 ? ~0ULL : ((1ULL << (size * 8)) - 1);
}

// Operand size of rows without CPU_OPF_OPSIZE: 2 in modes 0-2, 4 in 3-4,
// swapped by 66.
CPU_INLINE unsigned CpuDefaultOpSize(const TCpuContext* cpu) {
  unsigned s = cpu->Mode >= CPU_MODE_PROT32 ? 4 : 2;
  if (cpu->Prefixes & CPU_PFX_OPSIZE) s ^= 6;
  return s;
}

// Address size for rows without a ModRM byte.
CPU_INLINE unsigned CpuDefaultAddrSize(const TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return (cpu->Prefixes & CPU_PFX_ADDR) ? 4 : 8;
  unsigned s = cpu->Mode >= CPU_MODE_PROT32 ? 4 : 2;
  if (cpu->Prefixes & CPU_PFX_ADDR) s ^= 6;
  return s;
}

// Push size and near-branch operand size: 8 in 64-bit mode (2 with 66).
CPU_INLINE unsigned CpuStackOpSize(const TCpuContext* cpu) {
  if (cpu->Mode == CPU_MODE_LONG) return (cpu->Prefixes & CPU_PFX_OPSIZE) ? 2 : 8;
  return CpuDefaultOpSize(cpu);
}

CPU_INLINE bool CpuIsCanonical(std::uint64_t a) {
  return std::uint64_t(std::int64_t(a << 16) >> 16) == a;
}

// The first and last of `count` bytes (1 to 2^47) from `first` both
// canonical (bits 47-63 of each all equal), in one comparison: adding 2^47
// maps the canonical addresses, and only them, below 2^48, so the mapped
// first must lie `count` bytes or more below 2^48 (an access may start
// below the canonical hole's top and end above it).
CPU_INLINE bool CpuIsCanonicalRange(std::uint64_t first, std::uint64_t count) {
  constexpr std::uint64_t kHalf = 1ULL << 47;
  return first + kHalf <= (1ULL << 48) - count;
}

// Stores v into register `*reg` at address size `size` (16 bits keep the
// rest, 32 bits clear the upper half).
CPU_INLINE void CpuSetAtSize(std::uint64_t* reg, unsigned size, std::uint64_t v) {
  if (size == 2)
    *reg = (*reg & ~0xFFFFULL) | (v & 0xFFFF);
  else if (size == 4)
    *reg = std::uint32_t(v);
  else
    *reg = v;
}

// ---------------------------------------------------------------------------
// Memory access.
using TCpuMemFlags = std::uint8_t;
enum : TCpuMemFlags {
  CPU_MEM_PRE_UPDATE = 0x01,
  CPU_MEM_POST_UPDATE = 0x02,
  CPU_MEM_SYSTEM = 0x08,
  CPU_MEM_NO_ALIGN = 0x10,
};

// Out-of-line parts of the access routines.
TCpuStatus CpuAlignmentFault(TCpuContext* cpu);
void CpuCheckDataBreakpoints(TCpuContext* cpu, std::uint64_t linear, std::uint64_t count,
                             bool write);
bool CpuAlignmentMismatch(const TCpuContext* cpu, std::uint64_t linear, std::uint64_t count);

TCpuStatus CpuFetchCode(TCpuContext* cpu, std::uint64_t count, void* buffer,
                        std::uint64_t offset);
TCpuStatus CpuProbeWrite(TCpuContext* cpu, unsigned segment, const std::uint64_t* reg,
                         unsigned addressSize, std::uint64_t count);
void CpuCheckIoBreakpoint(TCpuContext* cpu, std::uint16_t port, unsigned size);

// Offset, limit and linear address common to reads and writes. Returns 0 and
// the linear address, or a fault status.
CPU_INLINE TCpuStatus CpuLinearAddress(TCpuContext* cpu, unsigned segment,
                                       const std::uint64_t* reg, unsigned addressSize,
                                       std::uint64_t count, std::int32_t disp,
                                       TCpuMemFlags flags, std::uint64_t* offsetOut,
                                       std::uint64_t* linearOut) {
  const TCpuSegment& seg = cpu->Seg[segment];
  const std::uint64_t mask = CpuSizeMask(addressSize);
  std::uint64_t offset;
  if (disp != 0 && !(flags & CPU_MEM_POST_UPDATE))
    offset = (*reg + std::uint64_t(std::int64_t(disp))) & mask;
  else
    offset = *reg & mask;
  if (cpu->Mode == CPU_MODE_LONG) {
    // Both ends: an access may start below the canonical hole's top and end
    // above it.
    if (CPU_UNLIKELY(!CpuIsCanonicalRange(offset, count))) {
      cpu->ErrorCode = 0;
      return segment == CPU_SEG_SS ? CPU_FAULT_SS : CPU_FAULT_GP;
    }
    *linearOut = seg.Base + offset;
  } else {
    if (CPU_UNLIKELY(offset + count - 1 > seg.Limit)) {
      cpu->ErrorCode = 0;
      return segment == CPU_SEG_SS ? CPU_FAULT_SS : CPU_FAULT_GP;
    }
    *linearOut = std::uint32_t(seg.Base + offset);
  }
  *offsetOut = offset;
  return CPU_DONE;
}

CPU_INLINE void CpuUpdateAddressRegister(std::uint64_t* reg, unsigned addressSize,
                                         std::int32_t disp, TCpuMemFlags flags,
                                         std::uint64_t offset) {
  if (disp == 0) return;
  if (flags & CPU_MEM_PRE_UPDATE) {
    // Only the low 16 or 32 bits take the new offset.
    if (addressSize >= 8)
      *reg = offset;
    else
      *reg = (*reg & ~CpuSizeMask(addressSize)) | offset;
  } else if (flags & CPU_MEM_POST_UPDATE)
    CpuSetAtSize(reg, addressSize, *reg + std::uint64_t(std::int64_t(disp)));
}

// A copy of one of the usual operand sizes as a fixed-size move.
CPU_INLINE void CpuCopyOperand(void* to, const void* from, std::uint64_t count) {
  switch (count) {
    case 1: std::memcpy(to, from, 1); break;
    case 2: std::memcpy(to, from, 2); break;
    case 4: std::memcpy(to, from, 4); break;
    case 8: std::memcpy(to, from, 8); break;
    default: std::memcpy(to, from, count); break;
  }
}

// The direct-page slot that serves a read or write of `count` bytes at
// `linear` (within one page, its tag for that kind and its state holding),
// or null: the callback serves the access. The slot is the first byte's;
// its tag is compared with the last byte's page, which is the first byte's
// only where the access stays within one page: a slot holds only its own
// pages, so the next page's tag is never in this slot.
CPU_INLINE const TCpuDirectPage* CpuDirectAccess(TCpuContext* cpu, std::uint64_t linear,
                                                 std::uint64_t count, bool write) {
  const TCpuDirectPage* d = &cpu->DirectPages[(linear >> 12) & (CPU_DIRECT_PAGES - 1)];
  const std::uint64_t tag = write ? d->WriteTag : d->ReadTag;
  if (tag != (((linear + count - 1) & ~0xFFFULL) | 1) || *d->State != d->ExpectState)
    return nullptr;
  return d;
}

// The host bytes of `linear` in the direct page `d`.
CPU_INLINE std::uint8_t* CpuDirectHost(const TCpuDirectPage* d, std::uint64_t linear) {
  std::uint8_t* const host = *d->Host;
  if (!host) __builtin_unreachable();  // a tagged page has its bytes
  return host + (linear & 0xFFF);
}

// The access log of a data read (kept for every read) and of a data write
// (while the write log is on).
CPU_INLINE void CpuLogRead(TCpuContext* cpu, std::uint64_t linear, std::uint64_t count) {
  cpu->LogBits |= CPU_LOG_READ;
  cpu->ReadLogAddress = linear;
  cpu->ReadLogSize = std::uint8_t(count);
}

CPU_INLINE void CpuLogWrite(TCpuContext* cpu, std::uint64_t linear, std::uint64_t count) {
  if (cpu->LogWrite) {
    cpu->LogBits |= CPU_LOG_WRITE;
    cpu->WriteLogAddress = linear;
    cpu->WriteLogSize = std::uint8_t(count);
  }
}

// What a read served from the direct page `d` at host bytes `p` leaves, as
// ReadData does: the last-read fields.
CPU_INLINE void CpuNoteDirectRead(TCpuContext* cpu, std::uint8_t* p, const TCpuDirectPage* d) {
  cpu->LastReadHost = p;
  cpu->LastReadPageFlags = d->State;
  cpu->NoDirectWrite &= std::uint8_t(~1u);
}

CPU_INLINE TCpuStatus CpuReadMemory(TCpuContext* cpu, unsigned segment, std::uint64_t* reg,
                                    unsigned addressSize, std::uint64_t count, void* buffer,
                                    std::int32_t disp, TCpuMemFlags flags) {
  if (CPU_UNLIKELY(!(cpu->Seg[segment].Access & 0x80))) {
    cpu->ErrorCode = 0;
    return CPU_FAULT_GP;
  }
  std::uint64_t offset, linear;
  TCpuStatus st =
      CpuLinearAddress(cpu, segment, reg, addressSize, count, disp, flags, &offset, &linear);
  if (CPU_UNLIKELY(st)) return st;
  if (CPU_UNLIKELY((cpu->Cr[0] & cpu->Rflags & CPU_FLAG_AC) && count > 1 &&
                   !(flags & CPU_MEM_NO_ALIGN) && CpuAlignmentMismatch(cpu, linear, count)))
    return CpuAlignmentFault(cpu);
  CpuLogRead(cpu, linear, count);
  if (CPU_UNLIKELY(flags & CPU_MEM_SYSTEM)) {
    st = cpu->AccessMemory(cpu, CPU_ACCESS_READ, linear, count, buffer, nullptr);
  } else if (const TCpuDirectPage* d = CpuDirectAccess(cpu, linear, count, false)) {
    std::uint8_t* p = CpuDirectHost(d, linear);
    CpuCopyOperand(buffer, p, count);
    CpuNoteDirectRead(cpu, p, d);
  } else {
    st = cpu->ReadData(cpu, linear, count, buffer);
  }
  if (CPU_UNLIKELY(st)) return st;
  CpuUpdateAddressRegister(reg, addressSize, disp, flags, offset);
  if (CPU_UNLIKELY(cpu->Dr[7] & 0xFF)) CpuCheckDataBreakpoints(cpu, linear, count, false);
  return CPU_DONE;
}

CPU_INLINE TCpuStatus CpuWriteMemory(TCpuContext* cpu, unsigned segment, std::uint64_t* reg,
                                     unsigned addressSize, std::uint64_t count,
                                     const void* buffer, std::int32_t disp,
                                     TCpuMemFlags flags) {
  const TCpuSegment& seg = cpu->Seg[segment];
  if (CPU_UNLIKELY((seg.Access & 0x81) != 0x81)) {
    if (!(seg.Access & 0x80)) {
      cpu->ErrorCode = 0;
    } else {
      cpu->ErrorCode = seg.Selector & 0xFFFC;
    }
    return CPU_FAULT_GP;
  }
  std::uint64_t offset, linear;
  TCpuStatus st =
      CpuLinearAddress(cpu, segment, reg, addressSize, count, disp, flags, &offset, &linear);
  if (CPU_UNLIKELY(st)) return st;
  if (CPU_UNLIKELY((cpu->Cr[0] & cpu->Rflags & CPU_FLAG_AC) && count > 1 &&
                   !(flags & CPU_MEM_NO_ALIGN) && CpuAlignmentMismatch(cpu, linear, count)))
    return CpuAlignmentFault(cpu);
  CpuLogWrite(cpu, linear, count);
  if (CPU_UNLIKELY(flags & CPU_MEM_SYSTEM))
    st = cpu->AccessMemory(cpu, CPU_ACCESS_WRITE, linear, count,
                           const_cast<void*>(buffer), nullptr);
  else if (const TCpuDirectPage* d = CpuDirectAccess(cpu, linear, count, true))
    CpuCopyOperand(CpuDirectHost(d, linear), buffer, count);
  else
    st = cpu->WriteData(cpu, linear, count, buffer);
  if (CPU_UNLIKELY(st)) return st;
  CpuUpdateAddressRegister(reg, addressSize, disp, flags, offset);
  if (CPU_UNLIKELY(cpu->Dr[7] & 0xFF)) CpuCheckDataBreakpoints(cpu, linear, count, true);
  return CPU_DONE;
}

// Reads the decoded memory operand (Segment:EffectiveAddress).
CPU_INLINE TCpuStatus CpuReadOperand(TCpuContext* cpu, unsigned size, void* buffer) {
  return CpuReadMemory(cpu, cpu->Segment, &cpu->EffectiveAddress, 8, size, buffer, 0, 0);
}

CPU_INLINE TCpuStatus CpuWriteOperand(TCpuContext* cpu, unsigned size, const void* buffer) {
  return CpuWriteMemory(cpu, cpu->Segment, &cpu->EffectiveAddress, 8, size, buffer, 0, 0);
}

// Reads the decoded memory operand as the first half of a read-modify-write:
// the processor checks the access as a write, so a fault of this read
// carries the write bit. Everything but the flag is CpuReadOperand.
CPU_INLINE TCpuStatus CpuReadOperandForWrite(TCpuContext* cpu, unsigned size, void* buffer) {
  cpu->ReadForWrite = 1;
  const TCpuStatus st = CpuReadOperand(cpu, size, buffer);
  cpu->ReadForWrite = 0;
  return st;
}

// The writability test that precedes a read-modify-write computation.
CPU_INLINE bool CpuOperandWritable(const TCpuContext* cpu) {
  return cpu->LastReadPageFlags && (*cpu->LastReadPageFlags & CPU_PAGE_STATE_WRITABLE) &&
         (cpu->Seg[cpu->Segment].Access & 1);
}

// The store that ends a read-modify-write of the decoded memory operand.
TCpuStatus CpuWriteBack(TCpuContext* cpu, const void* buffer, unsigned size);

// Whether the write back of an operand read from the page with state word
// `state` goes straight to the bytes read (CpuWriteBackHost): a page that
// is neither shared nor kept code, no read that crossed a page, no write
// breakpoint. Otherwise it goes through WriteData.
CPU_INLINE bool CpuPageTakesWriteBack(std::uint32_t state) {
  return !(state & (CPU_PAGE_STATE_SHARED | CPU_PAGE_STATE_CODE));
}
CPU_INLINE bool CpuWritesBackDirect(const TCpuContext* cpu, const std::uint32_t* state) {
  return state && CpuPageTakesWriteBack(*state) && cpu->NoDirectWrite == 0 && cpu->LastReadHost;
}

// The direct write back of `size` bytes to `host`, the operand just read
// from the page with state word `state`: the page marked written, and the
// write log at the read's address.
CPU_INLINE void CpuWriteBackHost(TCpuContext* cpu, std::uint8_t* host, std::uint32_t* state,
                                 const void* buffer, unsigned size) {
  CpuCopyOperand(host, buffer, size);
  *state |= CPU_PAGE_STATE_WRITTEN;
  cpu->LogBits |= CPU_LOG_WRITE;
  cpu->WriteLogAddress = cpu->ReadLogAddress;
  cpu->WriteLogSize = std::uint8_t(size);
}

// Push and pop on SS:rSP with the push size given.
CPU_INLINE TCpuStatus CpuPush(TCpuContext* cpu, std::uint64_t value, unsigned size) {
  return CpuWriteMemory(cpu, CPU_SEG_SS, &cpu->Gpr[CPU_RSP], cpu->StackSize, size, &value,
                        -std::int32_t(size), CPU_MEM_PRE_UPDATE);
}

// Reads 2, 4 or 8 bytes into a variable of that width and zero-extends it,
// so the value is never assembled from a partial store (a forwarding stall
// on the host).
CPU_INLINE TCpuStatus CpuReadSized(TCpuContext* cpu, unsigned segment, std::uint64_t* reg,
                                   unsigned addressSize, unsigned size, std::uint64_t* out,
                                   std::int32_t disp, TCpuMemFlags flags) {
  TCpuStatus st;
  switch (size) {
    case 2: {
      std::uint16_t v = 0;
      st = CpuReadMemory(cpu, segment, reg, addressSize, 2, &v, disp, flags);
      *out = v;
      break;
    }
    case 8: {
      std::uint64_t v = 0;
      st = CpuReadMemory(cpu, segment, reg, addressSize, 8, &v, disp, flags);
      *out = v;
      break;
    }
    default: {
      std::uint32_t v = 0;
      st = CpuReadMemory(cpu, segment, reg, addressSize, 4, &v, disp, flags);
      *out = v;
      break;
    }
  }
  return st;
}

CPU_INLINE TCpuStatus CpuPop(TCpuContext* cpu, std::uint64_t* value, unsigned size) {
  return CpuReadSized(cpu, CPU_SEG_SS, &cpu->Gpr[CPU_RSP], cpu->StackSize, size, value,
                      std::int32_t(size), CPU_MEM_POST_UPDATE);
}

// ---------------------------------------------------------------------------
// ALU cores (sizes 2, 4, 8 unless named 8-bit).
TCpuStatus CpuAluAdd8(TCpuContext* cpu, std::uint8_t* dst, const std::uint8_t* src,
                      bool useCarry, bool updateCf);
TCpuStatus CpuAluAdd(TCpuContext* cpu, void* dst, const void* src, unsigned size,
                     bool useCarry, bool updateCf);
TCpuStatus CpuAluSub(TCpuContext* cpu, void* dst, const void* src, unsigned size,
                     bool useBorrow, bool updateCf, bool store);
TCpuStatus CpuAluAnd(TCpuContext* cpu, void* dst, const void* src, unsigned size, bool store);
TCpuStatus CpuAluOr(TCpuContext* cpu, void* dst, const void* src, unsigned size);
TCpuStatus CpuAluXor(TCpuContext* cpu, void* dst, const void* src, unsigned size);
TCpuStatus CpuAluShl8(TCpuContext* cpu, std::uint8_t* v, unsigned count);
TCpuStatus CpuAluShr8(TCpuContext* cpu, std::uint8_t* v, unsigned count);
TCpuStatus CpuAluShl(TCpuContext* cpu, void* dst, unsigned count, unsigned size);
TCpuStatus CpuAluShr(TCpuContext* cpu, void* dst, unsigned count, unsigned size);
TCpuStatus CpuAluSar(TCpuContext* cpu, void* dst, unsigned count, unsigned size);
TCpuStatus CpuAluRol8(TCpuContext* cpu, std::uint8_t* v, unsigned count);
TCpuStatus CpuAluRor8(TCpuContext* cpu, std::uint8_t* v, unsigned count);
TCpuStatus CpuAluRcl8(TCpuContext* cpu, std::uint8_t* v, unsigned count);
TCpuStatus CpuAluRcr8(TCpuContext* cpu, std::uint8_t* v, unsigned count);
TCpuStatus CpuAluRol(TCpuContext* cpu, void* dst, unsigned count, unsigned size);
TCpuStatus CpuAluRor(TCpuContext* cpu, void* dst, unsigned count, unsigned size);
TCpuStatus CpuAluRcl(TCpuContext* cpu, void* dst, unsigned count, unsigned size);
TCpuStatus CpuAluRcr(TCpuContext* cpu, void* dst, unsigned count, unsigned size);
TCpuStatus CpuAluShld(TCpuContext* cpu, void* dst, const void* src, unsigned count,
                      unsigned size);
TCpuStatus CpuAluShrd(TCpuContext* cpu, void* dst, const void* src, unsigned count,
                      unsigned size);
TCpuStatus CpuAluMul(TCpuContext* cpu, const void* src, unsigned size);
TCpuStatus CpuAluImul1(TCpuContext* cpu, const void* src, unsigned size);
TCpuStatus CpuAluImul(TCpuContext* cpu, void* out, const void* a, const void* b,
                      unsigned size);
TCpuStatus CpuAluDiv(TCpuContext* cpu, const void* src, unsigned size);
TCpuStatus CpuAluIdiv(TCpuContext* cpu, const void* src, unsigned size);
void CpuAluMul128(std::uint64_t out[2], std::uint64_t a, std::uint64_t b, bool isSigned);
TCpuStatus CpuAluBitTest(TCpuContext* cpu, void* operand, std::uint64_t bit, unsigned size,
                         unsigned kind);
TCpuStatus CpuAluBswap(TCpuContext* cpu, unsigned reg);
TCpuStatus CpuMoveConditional(TCpuContext* cpu, bool condition);
TCpuStatus CpuSetConditional(TCpuContext* cpu, bool condition);
TCpuStatus CpuJumpRelative(TCpuContext* cpu);

// On an x86-64 host the arithmetic flags of ADD, SUB, CMP, AND, OR, XOR,
// INC and DEC come from the host's own ALU: the same operation at the same
// width sets CF, PF, AF, ZF, SF and OF exactly as the guest's does, and
// LAHF and SETO read them back (AF, which the processor leaves undefined
// after the logic operations, is cleared as the portable code clears it).
// Hosts without LAHF in 64-bit mode take the portable code.
#if defined(__x86_64__) && defined(__GNUC__)
#define CPU_HOST_FLAGS 1
extern const bool CpuHostHasLahf;
// `insn` on r and s, then in f the flags it left, at their RFLAGS places,
// of those `taken` names. LAHF puts SF, ZF, AF, PF, CF and bit 1 (always
// set) in AH at those places, and SETO puts OF (0 or 1) in AL: rotating AX
// by a byte swaps the two, and OF shifted by three lands on bit 11.
#define CPU_HOST_FLAG_OP(insn, taken)                                     \
  asm(insn " %[s], %[r]\n\t"                                             \
           "lahf\n\t"                                                    \
           "seto %%al\n\t"                                               \
           "rol $8, %%ax\n\t"                                            \
           "shl $3, %%ah\n\t"                                            \
           "and %[m], %%eax"                                              \
      : [r] "+r"(r), "=&a"(f)                                             \
      : [s] "r"(s), [m] "i"(taken)                                        \
      : "cc")
#else
#define CPU_HOST_FLAGS 0
#endif

// Two-operand arithmetic and logic, inline for the hot handlers.
// Op: 0 ADD, 1 OR, 2 ADC, 3 SBB, 4 AND, 5 SUB, 6 XOR, 7 CMP.
template <int Op, class T>
CPU_INLINE T CpuAluOp(TCpuContext* cpu, T d, T s) {
#if CPU_HOST_FLAGS
  if constexpr (Op != 2 && Op != 3) {
    if (CPU_LIKELY(CpuHostHasLahf)) {
      T r = d;
      std::uint64_t f;
      // AF only after the arithmetic; bit 1 too, so RFLAGS keeps it set.
      constexpr unsigned kTaken = (Op == 1 || Op == 4 || Op == 6) ? 0x8C7 : 0x8D7;
      if constexpr (Op == 0) CPU_HOST_FLAG_OP("add", kTaken);
      else if constexpr (Op == 1) CPU_HOST_FLAG_OP("or", kTaken);
      else if constexpr (Op == 4) CPU_HOST_FLAG_OP("and", kTaken);
      else if constexpr (Op == 6) CPU_HOST_FLAG_OP("xor", kTaken);
      else CPU_HOST_FLAG_OP("sub", kTaken);
      cpu->Rflags = (cpu->Rflags & ~CPU_ARITH_MASK) | f;
      return Op == 7 ? d : r;
    }
  }
#endif
  T r;
  std::uint64_t f;
  if constexpr (Op == 0 || Op == 2) {
    const T c = (Op == 2) ? T(cpu->Rflags & 1) : T(0);
    r = T(d + s + c);
    const bool cf = (Op == 2 && c) ? (r <= d) : (r < d);
    f = std::uint64_t(cf) | ((d ^ s ^ r) & 0x10) | (CpuMsb(T((d ^ r) & (s ^ r))) << 11);
  } else if constexpr (Op == 3 || Op == 5 || Op == 7) {
    const T c = (Op == 3) ? T(cpu->Rflags & 1) : T(0);
    r = T(d - s - c);
    const bool cf = (Op == 3 && c) ? (r >= d) : (r > d);
    f = std::uint64_t(cf) | ((d ^ s ^ r) & 0x10) | (CpuMsb(T((d ^ s) & (d ^ r))) << 11);
  } else if constexpr (Op == 1) {
    r = T(d | s);
    f = 0;
  } else if constexpr (Op == 4) {
    r = T(d & s);
    f = 0;
  } else {
    r = T(d ^ s);
    f = 0;
  }
  CpuSetArithFlags(cpu, f | CpuSzp(r));
  return r;
}

// INC (Dec false) and DEC keep CF.
template <bool Dec, class T>
CPU_INLINE T CpuAluIncDec(TCpuContext* cpu, T d) {
#if CPU_HOST_FLAGS
  if (CPU_LIKELY(CpuHostHasLahf)) {
    T r = d;
    const T s = 1;
    std::uint64_t f;
    if constexpr (Dec) CPU_HOST_FLAG_OP("sub", 0x8D6);
    else CPU_HOST_FLAG_OP("add", 0x8D6);
    cpu->Rflags = (cpu->Rflags & (~CPU_ARITH_MASK | CPU_FLAG_CF)) | f;
    return r;
  }
#endif
  const T r = Dec ? T(d - 1) : T(d + 1);
  const T s = 1;
  const std::uint64_t of =
      Dec ? CpuMsb(T((d ^ s) & (d ^ r))) : CpuMsb(T((d ^ r) & (s ^ r)));
  CpuSetArithFlags(cpu, (cpu->Rflags & CPU_FLAG_CF) | ((d ^ s ^ r) & 0x10) | (of << 11) |
                            CpuSzp(r));
  return r;
}

// Records a traced control transfer.
CPU_INLINE void CpuTraceBranch(TCpuContext* cpu, std::uint8_t kind, bool conditional) {
  const std::uint8_t opts = cpu->Options;
  if ((opts & CPU_OPT_TRACE_BRANCHES) || (!conditional && (opts & CPU_OPT_TRACE_TRANSFERS))) {
    cpu->BranchSource = cpu->Seg[CPU_SEG_CS].Base + cpu->Rip;
    cpu->BranchKind = kind;
  }
}

// A new RIP must be canonical in 64-bit mode, within the CS limit elsewhere.
CPU_INLINE bool CpuBranchTargetOk(const TCpuContext* cpu, std::uint64_t target) {
  if (cpu->Mode == CPU_MODE_LONG) return CpuIsCanonical(target);
  return target <= cpu->Seg[CPU_SEG_CS].Limit;
}
