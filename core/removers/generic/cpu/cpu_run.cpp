// The run loop: prefixes, opcode row, ModRM/SIB/displacement, immediate,
// handler call, counters, traps and the step callback.
#include <cstddef>

#include "cpu/cpu_internal.h"

namespace {

// Prefix classes of the legacy prefix bytes.
enum : std::uint8_t {
  PK_NONE = 0,
  PK_SEG_LEGACY,  // 26 2E 36 3E: ignored in 64-bit mode
  PK_SEG_FSGS,    // 64 65
  PK_OPSIZE,
  PK_ADDR,
  PK_LOCK,
  PK_REPNE,
  PK_REP,
};

struct TPrefixTable {
  std::uint8_t Kind[256];
  constexpr TPrefixTable() : Kind() {
    Kind[0x26] = Kind[0x2E] = Kind[0x36] = Kind[0x3E] = PK_SEG_LEGACY;
    Kind[0x64] = Kind[0x65] = PK_SEG_FSGS;
    Kind[0x66] = PK_OPSIZE;
    Kind[0x67] = PK_ADDR;
    Kind[0xF0] = PK_LOCK;
    Kind[0xF2] = PK_REPNE;
    Kind[0xF3] = PK_REP;
  }
};
constexpr TPrefixTable kPrefix{};

// MC, the mode class of a step: 0 for 16-bit modes (real, virtual-8086,
// 16-bit protected), 1 for 32-bit protected mode, 2 for 64-bit mode.
template <int MC>
CPU_INLINE std::uint64_t CodeLinear(const TCpuContext* cpu, std::uint64_t offset) {
  const std::uint64_t a = cpu->Seg[CPU_SEG_CS].Base + offset;
  return MC == 2 ? a : std::uint32_t(a);
}

// Points the fetch window at the cached code page when the byte at
// RIP + Len lies in it. The whole 64-bit page address is compared, so a
// page 4 GiB away from the cached one, or an address whose low bits look like
// the no-page marker, never reads the cached bytes. The window never reaches
// past the page, the CS limit or the 15-byte instruction limit.
template <int MC>
CPU_INLINE void RefreshFetch(TCpuContext* cpu, TCpuFetch* f) {
  f->Avail = 0;
  if (!(cpu->Options & CPU_OPT_FAST_FETCH)) return;
  const std::uint64_t offset = cpu->Rip + f->Len;
  const std::uint64_t linear = CodeLinear<MC>(cpu, offset);
  if ((linear & ~0xFFFULL) != cpu->CodePageBase || !cpu->CodePage) return;
  std::uint64_t avail = 0x1000 - (linear & 0xFFF);
  const std::uint64_t inPage = avail;
  if constexpr (MC == 2) {
    if (!CpuIsCanonical(offset)) return;
  } else {
    const std::uint64_t limit = cpu->Seg[CPU_SEG_CS].Limit;
    if (offset > limit) return;
    if (limit - offset + 1 < avail) avail = limit - offset + 1;
  }
  if (avail > 15 - f->Len) avail = 15 - f->Len;
  f->Ptr = cpu->CodePage + (linear & 0xFFF);
  f->Avail = std::uint32_t(avail);
  // At the start of a step, one 16-byte copy fills InstructionBytes; bytes
  // past the instruction's end are never read as part of it.
  if (f->Len == 0 && inPage >= 16) {
    std::memcpy(cpu->InstructionBytes, f->Ptr, 16);
    f->Copied = true;
  }
}

// Slow path: `count` bytes at RIP + Len through the callback, after the
// 15-byte limit test, so InstructionBytes is never overrun.
template <int MC>
__attribute__((noinline)) TCpuStatus FetchSlow(TCpuContext* cpu, TCpuFetch* f, unsigned count,
                                               std::uint8_t* out) {
  if (f->Len + count > 15) {
    // As on the hardware, a fault fetching the bytes that still fit in the
    // 15-byte limit comes first; only then is the length refused.
    const unsigned fit = 15 - f->Len;
    if (fit != 0) {
      std::uint8_t within[15];
      const TCpuStatus st = CpuFetchCode(cpu, fit, within, f->Len);
      if (st) return st;
    }
    cpu->ErrorCode = 0;
    return CPU_FAULT_GP;
  }
  const TCpuStatus st = CpuFetchCode(cpu, count, out, f->Len);
  if (st) return st;
  std::memcpy(cpu->InstructionBytes + f->Len, out, count);
  f->Len += count;
  f->Copied = false;
  RefreshFetch<MC>(cpu, f);
  return CPU_DONE;
}

template <int MC>
CPU_INLINE TCpuStatus FetchBytes(TCpuContext* cpu, TCpuFetch* f, unsigned count,
                                 std::uint8_t* out) {
  if (CPU_LIKELY(f->Avail >= count)) {
    std::memcpy(out, f->Ptr, count);
    if (!f->Copied) std::memcpy(cpu->InstructionBytes + f->Len, f->Ptr, count);
    f->Ptr += count;
    f->Avail -= count;
    f->Len += count;
    return CPU_DONE;
  }
  // Only the copy escapes into the out-of-line path, so the compiler can
  // keep the caller's fetch window in registers.
  TCpuFetch tmp = *f;
  const TCpuStatus st = FetchSlow<MC>(cpu, &tmp, count, out);
  *f = tmp;
  return st;
}

template <int MC>
CPU_INLINE TCpuStatus FetchByte(TCpuContext* cpu, TCpuFetch* f, std::uint8_t* out) {
  if (CPU_LIKELY(f->Avail != 0)) {
    const std::uint8_t b = *f->Ptr++;
    --f->Avail;
    if (!f->Copied) cpu->InstructionBytes[f->Len] = b;
    ++f->Len;
    *out = b;
    return CPU_DONE;
  }
  TCpuFetch tmp = *f;
  std::uint8_t b;
  const TCpuStatus st = FetchSlow<MC>(cpu, &tmp, 1, &b);
  *f = tmp;
  *out = b;
  return st;
}

// Fetches the immediate into TCpuContext::Immediate, zero- or
// sign-extended. The common sizes load straight from the cached page.
template <int MC>
CPU_INLINE TCpuStatus FetchImmediate(TCpuContext* cpu, TCpuFetch* f, unsigned n, bool sx) {
  if (CPU_LIKELY(f->Avail >= n)) {
    const std::uint8_t* p = f->Ptr;
    std::uint64_t v;
    switch (n) {
      case 1:
        v = sx ? std::uint64_t(std::int64_t(std::int8_t(*p))) : *p;
        break;
      case 2: {
        std::uint16_t w;
        std::memcpy(&w, p, 2);
        v = sx ? std::uint64_t(std::int64_t(std::int16_t(w))) : w;
        break;
      }
      case 4: {
        std::uint32_t d;
        std::memcpy(&d, p, 4);
        v = sx ? std::uint64_t(std::int64_t(std::int32_t(d))) : d;
        break;
      }
      case 8:
        std::memcpy(&v, p, 8);
        break;
      default:
        goto slow;
    }
    if (!f->Copied) std::memcpy(cpu->InstructionBytes + f->Len, p, n);
    f->Ptr += n;
    f->Avail -= n;
    f->Len += n;
    cpu->Immediate = v;
    return CPU_DONE;
  }
slow:
  std::uint8_t imm[8];
  const TCpuStatus st = FetchBytes<MC>(cpu, f, n, imm);
  if (st) return st;
  std::uint64_t v = 0;
  std::memcpy(&v, imm, n);
  if (sx && n < 8 && (imm[n - 1] & 0x80)) v |= ~0ULL << (n * 8);
  cpu->Immediate = v;
  return CPU_DONE;
}

template <int MC>
CPU_INLINE unsigned ZSize(const TCpuContext* cpu) {
  unsigned s = MC >= 1 ? 4 : 2;
  if ((cpu->Prefixes & CPU_PFX_OPSIZE) && !(cpu->Prefixes & CPU_PFX_REX_W)) s ^= 6;
  return s;
}

template <int MC>
CPU_INLINE unsigned ImmediateSize(const TCpuContext* cpu, TCpuImmKind kind) {
  switch (kind) {
    case CPU_IMM_NONE: return 0;
    case CPU_IMM_B: return 1;
    case CPU_IMM_W: return 2;
    case CPU_IMM_WB: return 3;
    case CPU_IMM_Z: return ZSize<MC>(cpu);
    case CPU_IMM_FARPTR: return ZSize<MC>(cpu) + 2;
    case CPU_IMM_MOFFS: return CpuDefaultAddrSize(cpu);
    case CPU_IMM_V: return (cpu->Prefixes & CPU_PFX_REX_W) ? 8 : ZSize<MC>(cpu);
    case CPU_IMM_GRP3_B: return 9;
    case CPU_IMM_GRP3_Z: return 10;
    default: return 0;
  }
}

// Instruction breakpoints on CS base + RIP (DR7 enables some, RF clear).
CPU_INLINE bool InstructionBreakpoint(TCpuContext* cpu) {
  const std::uint64_t dr7 = cpu->Dr[7];
  const std::uint64_t linear = cpu->Seg[CPU_SEG_CS].Base + cpu->Rip;
  std::uint64_t hits = 0;
  for (unsigned i = 0; i < 4; ++i) {
    if (!((dr7 >> (2 * i)) & 3)) continue;
    if ((dr7 >> (16 + 4 * i)) & 3) continue;
    if (cpu->Dr[i] == linear) hits |= 1ULL << i;
  }
  if (!hits) return false;
  cpu->Dr[6] |= hits;
  cpu->ErrorCode = 0;
  return true;
}

// How an instruction's effective address is formed from the registers:
// (Gpr[Index] << Scale) + Gpr[Base] + Disp, plus RIP + RipOffset when
// RIP-relative, reduced by AddrMask. Register 16 stands for none. A register
// operand (or no ModRM byte) gives the recipe of the constant 0.
struct TEaRecipe {
  std::uint64_t Disp = 0;
  std::uint64_t AddrMask = 0;
  std::uint8_t Base = 16;
  std::uint8_t Index = 16;
  std::uint8_t Scale = 0;
  std::uint8_t RipOffset = 0;  // 0: not RIP-relative
};

template <int MC>
CPU_INLINE TCpuStatus DecodeModRM(TCpuContext* cpu, TCpuFetch* f, TEaRecipe* r) {
  std::uint8_t modrm;
  TCpuStatus st;
  if ((st = FetchByte<MC>(cpu, f, &modrm))) return st;
  const unsigned mod = modrm >> 6;
  unsigned reg = (modrm >> 3) & 7;
  unsigned rm = modrm & 7;
  cpu->EffectiveAddress = 0;
  cpu->ModRmRm = 16;
  cpu->ModRmReg = std::uint8_t(reg);

  if (CPU_UNLIKELY(cpu->ImmSize > 8)) {
    const unsigned z = ZSize<MC>(cpu);
    cpu->ImmSize = std::uint8_t(reg <= 1 ? (cpu->ImmSize == 9 ? 1 : z) : 0);
  }

  const std::uint16_t pfx = cpu->Prefixes;
  unsigned asize;
  if constexpr (MC == 2) {
    asize = (pfx & CPU_PFX_ADDR) ? 4 : 8;
  } else {
    asize = MC >= 1 ? 4 : 2;
    if (pfx & CPU_PFX_ADDR) asize ^= 6;
  }
  cpu->AddressSize = std::uint8_t(asize);
  std::uint8_t defSeg = CPU_SEG_DS;

  if (asize != 2) {
    if (pfx & CPU_PFX_REX_R) cpu->ModRmReg = std::uint8_t(reg + 8);
    if (pfx & CPU_PFX_REX_B) rm += 8;
    if (mod == 3) {
      cpu->ModRmRm = std::uint8_t(rm);
      return CPU_DONE;
    }
    std::uint64_t ea = 0;
    bool noBase = false;
    bool ripRelative = false;
    unsigned base = rm;
    if ((rm & 7) == 4) {
      std::uint8_t sib;
      if ((st = FetchByte<MC>(cpu, f, &sib))) return st;
      const unsigned scale = sib >> 6;
      const unsigned index = ((sib >> 3) & 7) + ((pfx & CPU_PFX_REX_X) ? 8 : 0);
      base = (sib & 7) + ((pfx & CPU_PFX_REX_B) ? 8 : 0);
      if (index != 4) {
        ea = cpu->Gpr[index] << scale;
        r->Index = std::uint8_t(index);
        r->Scale = std::uint8_t(scale);
      }
      if ((base & 7) == 5 && mod == 0) {
        noBase = true;
      } else {
        ea += cpu->Gpr[base];
        r->Base = std::uint8_t(base);
        if (base == CPU_RSP || (base == CPU_RBP && mod != 0)) defSeg = CPU_SEG_SS;
      }
      if (base == CPU_RSP && !noBase && cpu->OpcodeIndex == 0x8F) {
        unsigned popSize;
        if constexpr (MC == 2)
          popSize = (pfx & CPU_PFX_OPSIZE) ? 2 : 8;
        else {
          popSize = MC >= 1 ? 4 : 2;
          if (pfx & CPU_PFX_OPSIZE) popSize ^= 6;
        }
        ea += popSize;
        r->Disp = popSize;
      }
    } else if ((rm & 7) == 5 && mod == 0) {
      noBase = true;
      ripRelative = MC == 2;
    } else {
      ea = cpu->Gpr[rm];
      r->Base = std::uint8_t(rm);
      if (rm == CPU_RBP && mod != 0) defSeg = CPU_SEG_SS;
    }
    std::int64_t disp = 0;
    if (mod == 1) {
      std::uint8_t d;
      if ((st = FetchByte<MC>(cpu, f, &d))) return st;
      disp = std::int8_t(d);
    } else if (mod == 2 || noBase) {
      std::uint8_t d[4];
      if ((st = FetchBytes<MC>(cpu, f, 4, d))) return st;
      std::int32_t d32;
      std::memcpy(&d32, d, 4);
      disp = d32;
    }
    ea += std::uint64_t(disp);
    r->Disp += std::uint64_t(disp);
    // RIP-relative: relative to the end of the whole instruction.
    if (ripRelative) {
      ea += cpu->Rip + f->Len + cpu->ImmSize;
      r->RipOffset = std::uint8_t(f->Len + cpu->ImmSize);
    }
    if (asize == 4) ea = std::uint32_t(ea);
    r->AddrMask = asize == 4 ? 0xFFFFFFFFULL : ~0ULL;
    cpu->EffectiveAddress = ea;
  } else {
    if (mod == 3) {
      cpu->ModRmRm = std::uint8_t(rm);
      return CPU_DONE;
    }
    // Base and index registers of the eight forms (16: none).
    static constexpr std::uint8_t kBase16[8] = {CPU_RBX, CPU_RBX, CPU_RBP, CPU_RBP,
                                                CPU_RSI, CPU_RDI, CPU_RBP, CPU_RBX};
    static constexpr std::uint8_t kIndex16[8] = {CPU_RSI, CPU_RDI, CPU_RSI, CPU_RDI,
                                                 16,      16,      16,      16};
    std::uint16_t ea = 0;
    switch (rm) {
      case 0: ea = std::uint16_t(cpu->Gpr[CPU_RBX] + cpu->Gpr[CPU_RSI]); break;
      case 1: ea = std::uint16_t(cpu->Gpr[CPU_RBX] + cpu->Gpr[CPU_RDI]); break;
      case 2: ea = std::uint16_t(cpu->Gpr[CPU_RBP] + cpu->Gpr[CPU_RSI]); defSeg = CPU_SEG_SS; break;
      case 3: ea = std::uint16_t(cpu->Gpr[CPU_RBP] + cpu->Gpr[CPU_RDI]); defSeg = CPU_SEG_SS; break;
      case 4: ea = std::uint16_t(cpu->Gpr[CPU_RSI]); break;
      case 5: ea = std::uint16_t(cpu->Gpr[CPU_RDI]); break;
      case 6:
        if (mod != 0) {
          ea = std::uint16_t(cpu->Gpr[CPU_RBP]);
          defSeg = CPU_SEG_SS;
        }
        break;
      default: ea = std::uint16_t(cpu->Gpr[CPU_RBX]); break;
    }
    if (rm != 6 || mod != 0) r->Base = kBase16[rm];
    r->Index = kIndex16[rm];
    if (mod == 1) {
      std::uint8_t d;
      if ((st = FetchByte<MC>(cpu, f, &d))) return st;
      ea = std::uint16_t(ea + std::int8_t(d));
      r->Disp = std::uint64_t(std::int64_t(std::int8_t(d)));
    } else if (mod == 2 || (mod == 0 && rm == 6)) {
      std::uint8_t d[2];
      if ((st = FetchBytes<MC>(cpu, f, 2, d))) return st;
      ea = std::uint16_t(ea + (d[0] | d[1] << 8));
      r->Disp = std::uint64_t(d[0] | d[1] << 8);
    }
    r->AddrMask = 0xFFFF;
    cpu->EffectiveAddress = ea;
  }
  if (cpu->Segment == CPU_SEG_FLAT) cpu->Segment = defSeg;
  return CPU_DONE;
}

// ---------------------------------------------------------------------------
// Decoded-instruction cache.
//
// Decoding is a pure function of the instruction's bytes and the mode: the
// prefixes, opcode row, ModRM fields, immediate, length and default segment
// depend on nothing else, and the effective address depends on the registers
// (and RIP) only through the recipe kept with the entry. So an entry may be
// replayed whenever the bytes now in the cached code page equal the bytes it
// was decoded from. That test is made on every use, against the live page,
// which makes the cache exact under self-modifying code, page remapping,
// copy-on-write splits, stores made behind the processor's back and context
// switches, with nothing to invalidate. Entries are only made from
// instructions fetched wholly from the cached page in one window (the fast
// fetch path), and replayed only under the same conditions: fast fetch on,
// the instruction's page cached, all its bytes inside the page and the CS
// limit (or canonical in 64-bit mode). Instructions whose decoding depends on
// an option (LOCK, with CPU_OPT_IGNORE_LOCK; repeated string instructions,
// with CPU_OPT_STOP_AT_REP) are never entered. The cache belongs to the host
// thread, as a context is run by one host thread at a time.
struct TDecodedInsn {
  std::uint64_t Linear;      // linear address it was decoded at (a hint only)
  std::uint64_t Bytes[2];    // the instruction's bytes, zero past Length
  std::uint64_t Mask[2];     // ones over the instruction's bytes
  // The decode fields from Prefixes to ModRmRm as one 8-byte image, and
  // Segment and OperandSize as a 2-byte one; the Keep masks have ones over
  // the bytes the instruction leaves as they were (AddressSize and ModRmReg
  // without a ModRM byte, OperandSize for rows without an operand size).
  std::uint64_t Head, HeadKeep;
  std::uint16_t Tail, TailKeep;
  std::uint16_t OpcodeIndex;
  std::uint8_t ModeTag;      // Mode + 1; 0 marks an empty entry
  std::uint8_t ModRmForm;    // kModRm*
  std::uint64_t Immediate;
  // Effective address: Disp + (Gpr[Base] & BaseMask) + ((Gpr[Index] &
  // IndexMask) << Scale) + (RIP when RipRelative), reduced by AddrMask.
  std::uint64_t Disp, BaseMask, IndexMask, AddrMask;
  TCpuOpcodeRow Row;  // the opcode row, its handler specialised for the decode fields
  std::uint8_t Base, Index, Scale, ImmSize, Length, RipRelative;
};
static_assert(sizeof(TDecodedInsn) == 128, "one cache entry is two host cache lines");

enum : std::uint8_t { kModRmNone, kModRmRegister, kModRmMemory };

// The decode fields the cache replays in bulk lie side by side.
constexpr std::size_t kHeadOffset = offsetof(TCpuContext, Prefixes);
static_assert(offsetof(TCpuContext, PrefixCount) == kHeadOffset + 2 &&
              offsetof(TCpuContext, ImmSize) == kHeadOffset + 3 &&
              offsetof(TCpuContext, Length) == kHeadOffset + 4 &&
              offsetof(TCpuContext, AddressSize) == kHeadOffset + 5 &&
              offsetof(TCpuContext, ModRmReg) == kHeadOffset + 6 &&
              offsetof(TCpuContext, ModRmRm) == kHeadOffset + 7 &&
              offsetof(TCpuContext, Segment) == kHeadOffset + 8 &&
              offsetof(TCpuContext, OperandSize) == kHeadOffset + 9,
              "decode fields Prefixes..OperandSize must be contiguous");
constexpr std::uint64_t kKeepModRm = 0x00FFFF0000000000ULL;  // AddressSize, ModRmReg
constexpr std::uint16_t kKeepOperandSize = 0xFF00;

constexpr unsigned kDecodeCacheSize = 1024;  // entries, a power of two
thread_local TDecodedInsn tDecodeCache[kDecodeCacheSize];
// Per slot, the key of the last instruction decoded there without being
// entered: an instruction is entered the second time it is decoded, so code
// that runs once (straight-line start-up code) does not pay for entries
// nobody reads.
thread_local std::uint64_t tDecodeCandidate[kDecodeCacheSize];

CPU_INLINE unsigned DecodeIndex(std::uint64_t linear) {
  return unsigned((linear ^ (linear >> 10)) & (kDecodeCacheSize - 1));
}

CPU_INLINE TDecodedInsn* DecodeSlot(std::uint64_t linear) {
  return &tDecodeCache[DecodeIndex(linear)];
}

CPU_INLINE std::uint64_t Load64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Replays the entry for the instruction at RIP when its bytes are still the
// ones in the cached code page; false sends the step to the full decoder.
template <int MC>
CPU_INLINE bool ReplayDecoded(TCpuContext* cpu, std::uint64_t linear,
                              const TCpuOpcodeRow** rowOut) {
  const std::uint64_t rip = cpu->Rip;
  const std::uint64_t inPage = linear & 0xFFF;
  // The tag first: code that is not reused leaves here at the least cost.
  const TDecodedInsn* e = DecodeSlot(linear);
  if (e->Linear != linear || e->ModeTag != cpu->Mode + 1) return false;
  // The caller has checked that fast fetch is on.
  if ((linear & ~0xFFFULL) != cpu->CodePageBase || inPage > 0x1000 - 16 || !cpu->CodePage)
    return false;
  const std::uint8_t* p = cpu->CodePage + inPage;
  const std::uint64_t lo = Load64(p), hi = Load64(p + 8);
  if ((((lo ^ e->Bytes[0]) & e->Mask[0]) | ((hi ^ e->Bytes[1]) & e->Mask[1])) != 0) return false;
  std::uint8_t* head = reinterpret_cast<std::uint8_t*>(cpu) + kHeadOffset;
  if constexpr (MC == 2) {
    if (!CpuIsCanonical(rip)) return false;
  } else {
    const std::uint64_t limit = cpu->Seg[CPU_SEG_CS].Limit;
    if (rip > limit || limit - rip < e->Length - 1u) return false;
  }
  std::memcpy(cpu->InstructionBytes, &lo, 8);
  std::memcpy(cpu->InstructionBytes + 8, &hi, 8);
  const std::uint64_t h = (Load64(head) & e->HeadKeep) | e->Head;
  std::memcpy(head, &h, 8);
  std::uint16_t t;
  std::memcpy(&t, head + 8, 2);
  t = std::uint16_t((t & e->TailKeep) | e->Tail);
  std::memcpy(head + 8, &t, 2);
  cpu->OpcodeIndex = e->OpcodeIndex;
  if (e->ImmSize) cpu->Immediate = e->Immediate;
  if (e->ModRmForm == kModRmRegister) {
    cpu->EffectiveAddress = 0;
  } else if (e->ModRmForm == kModRmMemory) {
    const std::uint64_t ea = e->Disp + (cpu->Gpr[e->Base] & e->BaseMask) +
                             ((cpu->Gpr[e->Index] & e->IndexMask) << e->Scale) +
                             (rip & (0 - std::uint64_t(e->RipRelative)));
    cpu->EffectiveAddress = ea & e->AddrMask;
  }
  *rowOut = &e->Row;
  return true;
}

// Enters a freshly decoded instruction (whose bytes all came from the
// cached page at step start) in the cache.
CPU_INLINE void RecordDecoded(const TCpuContext* cpu, std::uint64_t linear,
                              const TCpuOpcodeRow* row, const TEaRecipe& r) {
  const unsigned index = DecodeIndex(linear);
  // The candidate key need not be exact (it only decides when to enter).
  const std::uint64_t candidate = linear ^ (std::uint64_t(cpu->Mode) << 61);
  if (tDecodeCandidate[index] != candidate) {
    tDecodeCandidate[index] = candidate;
    return;
  }
  TDecodedInsn* e = &tDecodeCache[index];
  const unsigned len = cpu->Length;  // 1 to 15
  e->Mask[0] = len >= 8 ? ~0ULL : (1ULL << (8 * len)) - 1;
  e->Mask[1] = len > 8 ? (1ULL << (8 * (len - 8))) - 1 : 0;
  e->Bytes[0] = Load64(cpu->InstructionBytes) & e->Mask[0];
  e->Bytes[1] = Load64(cpu->InstructionBytes + 8) & e->Mask[1];
  e->Linear = linear;
  e->ModeTag = std::uint8_t(cpu->Mode + 1);
  e->Row = *row;
  e->Row.Handler = CpuSpecializeHandler(cpu, row->Handler);
  const std::uint8_t* head = reinterpret_cast<const std::uint8_t*>(cpu) + kHeadOffset;
  const bool modrm = row->Flags & CPU_OPF_MODRM;
  e->HeadKeep = modrm ? 0 : kKeepModRm;
  e->Head = Load64(head) & ~e->HeadKeep;
  e->TailKeep = (row->Flags & CPU_OPF_OPSIZE) ? 0 : kKeepOperandSize;
  std::uint16_t t;
  std::memcpy(&t, head + 8, 2);
  e->Tail = std::uint16_t(t & ~e->TailKeep);
  e->OpcodeIndex = cpu->OpcodeIndex;
  e->ImmSize = cpu->ImmSize;
  e->Length = std::uint8_t(len);
  e->Immediate = cpu->Immediate;
  e->ModRmForm = !modrm ? kModRmNone : cpu->ModRmRm == 16 ? kModRmMemory : kModRmRegister;
  e->Disp = r.Disp + r.RipOffset;
  e->AddrMask = r.AddrMask;
  e->Base = r.Base & 15;
  e->BaseMask = r.Base < 16 ? ~0ULL : 0;
  e->Index = r.Index & 15;
  e->IndexMask = r.Index < 16 ? ~0ULL : 0;
  e->Scale = r.Scale;
  e->RipRelative = r.RipOffset != 0;
}

enum { PROLOGUE_DECODE, PROLOGUE_RESUME, PROLOGUE_RETURN };

// The rarely needed start-of-step work: the single-step trap bit, a resumed
// string instruction, the fetch log, instruction breakpoints and RF.
__attribute__((noinline)) int SlowPrologue(TCpuContext* cpu, TCpuStatus* status) {
  cpu->TrapBits = std::uint8_t((cpu->TrapBits & ~CPU_TRAP_STEP) |
                               ((cpu->Rflags & CPU_FLAG_TF) ? CPU_TRAP_STEP : 0));
  if (cpu->Options & CPU_OPT_RESUME) {
    cpu->Options &= std::uint8_t(~CPU_OPT_RESUME);
    return PROLOGUE_RESUME;
  }
  if (cpu->LogFetch) {
    cpu->LogBits = CPU_LOG_FETCH;
    cpu->FetchLogAddress = cpu->Seg[CPU_SEG_CS].Base + cpu->Rip;
  }
  if ((cpu->Dr[7] & 0xFF) && !(cpu->Rflags & CPU_FLAG_RF) && InstructionBreakpoint(cpu)) {
    *status = CPU_FAULT_DB;
    return PROLOGUE_RETURN;
  }
  cpu->Rflags &= ~CPU_FLAG_RF;
  return PROLOGUE_DECODE;
}

// Decodes and executes one instruction; returns the step's status.
template <int MC>
CPU_INLINE TCpuStatus Step(TCpuContext* cpu) {
  cpu->BranchKind = 255;
  cpu->LogBits = 0;

  const TCpuOpcodeRow* row;
  TCpuStatus st;
  // Linear address of the instruction: the decode cache's key.
  const std::uint64_t linear = CodeLinear<MC>(cpu, cpu->Rip);
  // One test for every reason to leave the common path (fast fetch off
  // among them: decoded instructions are only reused with it on).
  if (CPU_UNLIKELY(((cpu->Rflags & (CPU_FLAG_TF | CPU_FLAG_RF)) | (cpu->Dr[7] & 0xFF) |
                    (cpu->TrapBits & CPU_TRAP_STEP) |
                    ((cpu->Options ^ CPU_OPT_FAST_FETCH) & (CPU_OPT_RESUME | CPU_OPT_FAST_FETCH)) |
                    cpu->LogFetch) != 0)) {
    switch (SlowPrologue(cpu, &st)) {
      case PROLOGUE_RETURN:
        return st;
      case PROLOGUE_RESUME:
        row = &CpuOpcodeTable[cpu->OpcodeIndex & 0x1FF];
        goto execute;
      default:
        break;
    }
    if (!(cpu->Options & CPU_OPT_FAST_FETCH)) goto decode;
  }
  if (ReplayDecoded<MC>(cpu, linear, &row)) goto execute;
decode:
  {
    cpu->Segment = CPU_SEG_FLAT;
    cpu->Prefixes = 0;
    cpu->ModRmRm = 0;

    TCpuFetch f;
    f.Len = 0;
    f.Copied = false;
    RefreshFetch<MC>(cpu, &f);
    constexpr bool longMode = MC == 2;

    std::uint8_t b;
    if ((st = FetchByte<MC>(cpu, &f, &b))) return st;
    std::uint16_t pfx = 0;
    std::uint16_t rex = 0;
    std::uint8_t lastMandatory = 0;
    for (;;) {
      const std::uint8_t kind = kPrefix.Kind[b];
      if (kind == PK_NONE) {
        if (!(longMode && (b & 0xF0) == 0x40)) break;
        rex = std::uint16_t(CPU_PFX_REX | (b & 0x0F));
      } else {
        rex = 0;
        switch (kind) {
          case PK_SEG_LEGACY:
            if (!longMode) cpu->Segment = std::uint8_t((b >> 3) & 3);
            break;
          case PK_SEG_FSGS: cpu->Segment = std::uint8_t(b - 0x60); break;
          case PK_OPSIZE: pfx |= CPU_PFX_OPSIZE; lastMandatory = b; break;
          case PK_ADDR: pfx |= CPU_PFX_ADDR; break;
          case PK_LOCK: pfx |= CPU_PFX_LOCK; break;
          case PK_REPNE: pfx = std::uint16_t((pfx & ~CPU_PFX_REP) | CPU_PFX_REPNE); lastMandatory = b; break;
          default: pfx = std::uint16_t((pfx & ~CPU_PFX_REPNE) | CPU_PFX_REP); lastMandatory = b; break;
        }
      }
      if (CPU_UNLIKELY(f.Len >= 15)) {
        cpu->ErrorCode = 0;
        return CPU_FAULT_GP;
      }
      if ((st = FetchByte<MC>(cpu, &f, &b))) return st;
    }
    pfx |= rex;
    cpu->PrefixCount = std::uint8_t(f.Len - 1);

    unsigned index = b;
    if (b == 0x0F) {
      if ((st = FetchByte<MC>(cpu, &f, &b))) return st;
      index = 0x100 + b;
    }
    cpu->OpcodeIndex = std::uint16_t(index);
    row = &CpuOpcodeTable[index];
    const TCpuOpFlags rf = row->Flags;

    if (CPU_UNLIKELY(rf & (CPU_OPF_ESCAPE3 | CPU_OPF_STRING | CPU_OPF_MANDATORY))) {
      if (rf & CPU_OPF_ESCAPE3) {
        std::uint8_t third;
        if ((st = FetchByte<MC>(cpu, &f, &third))) return st;
      }
      if ((rf & CPU_OPF_STRING) && (pfx & (CPU_PFX_REP | CPU_PFX_REPNE)) &&
          (cpu->Options & CPU_OPT_STOP_AT_REP)) {
        cpu->Prefixes = pfx;
        cpu->Length = std::uint8_t(f.Len);
        return CPU_REP_STOP;
      }
      if (rf & CPU_OPF_MANDATORY) {
        if (lastMandatory) {
          pfx &= std::uint16_t(~(CPU_PFX_OPSIZE | CPU_PFX_REP | CPU_PFX_REPNE));
          pfx |= lastMandatory == 0x66 ? CPU_PFX_OPSIZE
                 : lastMandatory == 0xF2 ? CPU_PFX_REPNE
                                         : CPU_PFX_REP;
        }
      } else if (pfx & CPU_PFX_REX_W) {
        pfx &= std::uint16_t(~CPU_PFX_OPSIZE);
      }
    } else if (pfx & CPU_PFX_REX_W) {
      pfx &= std::uint16_t(~CPU_PFX_OPSIZE);
    }
    cpu->Prefixes = pfx;

    if (rf & CPU_OPF_OPSIZE) {
      unsigned s;
      if (pfx & CPU_PFX_REX_W)
        s = 8;
      else {
        s = MC >= 1 ? 4 : 2;
        if (pfx & CPU_PFX_OPSIZE) s ^= 6;
      }
      cpu->OperandSize = std::uint8_t(s);
    }

    const TCpuImmKind ik = row->ImmKind;
    cpu->ImmSize = std::uint8_t(ik <= CPU_IMM_WB ? ik : ImmediateSize<MC>(cpu, ik));
    TEaRecipe recipe;
    if (rf & CPU_OPF_MODRM) {
      if ((st = DecodeModRM<MC>(cpu, &f, &recipe))) return st;
    }
    if (const unsigned n = cpu->ImmSize) {
      if ((st = FetchImmediate<MC>(cpu, &f, n, rf & CPU_OPF_SIGNEXT))) return st;
    }

    cpu->Length = std::uint8_t(f.Len);
    if (CPU_UNLIKELY(pfx & CPU_PFX_LOCK)) {
      if (cpu->Options & CPU_OPT_IGNORE_LOCK) {
        cpu->Prefixes &= std::uint16_t(~CPU_PFX_LOCK);
      } else if (!(rf & CPU_OPF_LOCKABLE) || ((rf & CPU_OPF_MODRM) && cpu->ModRmRm != 16)) {
        return CPU_FAULT_UD;
      }
    }
    if (cpu->Segment == CPU_SEG_FLAT) cpu->Segment = CPU_SEG_DS;
    // Only instructions read whole from the cached page at step start, and
    // decoded the same way whatever the options say.
    if (f.Copied && !(pfx & CPU_PFX_LOCK) &&
        !((rf & CPU_OPF_STRING) && (pfx & (CPU_PFX_REP | CPU_PFX_REPNE))))
      RecordDecoded(cpu, linear, row, recipe);
  }

execute:
  st = row->Handler(cpu);
  cpu->InstructionCount += 1;
  cpu->Tsc += row->Cost;

  if (CPU_LIKELY(st < 8)) {
    const std::uint64_t rip = cpu->Rip + cpu->Length;
    cpu->Rip = MC == 2 ? rip : std::uint32_t(rip);
  } else if (st == CPU_REP_YIELD) {
    return st;
  }
  if (CPU_UNLIKELY(cpu->TrapBits & (CPU_TRAP_STEP | CPU_TRAP_BREAKPOINT))) {
    if (cpu->TrapBits & CPU_TRAP_STEP) {
      cpu->TrapBits &= std::uint8_t(~CPU_TRAP_STEP);
      if (st <= CPU_REP_TRAP) {
        cpu->Dr[6] |= 0x4000;
        cpu->ErrorCode = 2;
        st = CPU_FAULT_DB;
      }
    }
    if (cpu->TrapBits & CPU_TRAP_BREAKPOINT) {
      cpu->TrapBits &= std::uint8_t(~CPU_TRAP_BREAKPOINT);
      if (st <= CPU_REP_TRAP) {
        cpu->Dr[6] |= cpu->PendingDr6;
        st = CPU_FAULT_DB;
      }
      cpu->PendingDr6 = 0;
    }
  }
  return st;
}

}  // namespace

TCpuHandler CpuSpecializeHandler(const TCpuContext* cpu, TCpuHandler handler) {
  const TCpuHandler arith = CpuSpecializeArith(cpu, handler);
  return arith != handler ? arith : CpuSpecializeMove(cpu, handler);
}

TCpuStatus CpuDecodeModRM(TCpuContext* cpu, TCpuFetch* f) {
  switch (cpu->Mode) {
    case CPU_MODE_LONG: {
      TEaRecipe r;
      return DecodeModRM<2>(cpu, f, &r);
    }
    case CPU_MODE_PROT32: {
      TEaRecipe r;
      return DecodeModRM<1>(cpu, f, &r);
    }
    default: {
      TEaRecipe r;
      return DecodeModRM<0>(cpu, f, &r);
    }
  }
}

std::uint8_t CpuRun(TCpuContext* cpu) {
  cpu->CodePageBase = CPU_NO_CODE_PAGE;
  for (;;) {
    TCpuStatus st;
    switch (cpu->Mode) {
      case CPU_MODE_LONG: st = Step<2>(cpu); break;
      case CPU_MODE_PROT32: st = Step<1>(cpu); break;
      default: st = Step<0>(cpu); break;
    }
    cpu->LastStatus = st;
    const std::uint8_t answer = cpu->OnStep(cpu, st);
    if (CPU_UNLIKELY(answer >= CPU_STEP_STOP && answer <= CPU_STEP_SWITCH)) return answer;
    // Faults, interrupts and system calls are where the machine does its own
    // work (API calls, exception delivery) before answering; that work may
    // unmap or re-protect the cached code page, so the next fetch goes
    // through the callback again instead of trusting the cached pointer.
    if (CPU_UNLIKELY(st > CPU_BRANCH)) cpu->CodePageBase = CPU_NO_CODE_PAGE;
  }
}
