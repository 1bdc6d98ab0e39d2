// The run loop: prefixes, opcode row, ModRM/SIB/displacement, immediate,
// handler call, counters, traps and the step callback.
#include <array>
#include <cstddef>
#include <atomic>
#include <cstdlib>

#include "cpu/cpu_block.h"
#include "cpu/cpu_internal.h"
#include "cpu/cpu_sse_host.h"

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
// Decoded blocks.
//
// Decoding is a pure function of the instruction's bytes and the mode: the
// prefixes, opcode row, ModRM fields, immediate, length and default segment
// depend on nothing else, and the effective address depends on the registers
// (and RIP) only through the recipe kept with the instruction. A block is a
// straight run of instructions of one code page, recorded as they first run
// and kept in the client's cache under the host address of its first byte
// and the mode. It is reused while the bytes it was decoded from are
// unchanged: on a versioned page (TCpuContext::CodePageVersion, the client's
// promise) while the page's version word holds the value the block was
// recorded under, with no look at the bytes; on other pages, by comparing
// each instruction's bytes with the live page before it runs.
//
// A block is entered only where an ordinary step would take the fast start.
// Before each later instruction the executor makes sure that nothing else a
// step depends on has moved: RIP and the CS base and limit, the mode, the
// cached code page, the cache itself (not flushed under it), and every
// reason for the slow start of a step (trap and resume flags, breakpoints,
// a resumed string instruction, the fetch log, fast fetch off). While the
// step callback promises to leave the processor alone (StepQuietWord) only
// what the instruction itself may have changed is checked, the code's
// version or bytes: instructions that may change the rest with a status
// that goes on (POPF, moves to control and debug registers, WRMSR, the
// descriptor-table group) end their block. A failed check leaves the block
// before the instruction and the ordinary step takes it from there, so
// every step leaves the state the ordinary step would.
//
// Only instructions read whole from the cached page at step start, at most
// 0xFF0 bytes into it (the 16 bytes a step copies into InstructionBytes
// then all come from the page), and decoded the same way whatever the
// options say, are recorded: none with a LOCK prefix (CPU_OPT_IGNORE_LOCK),
// no repeated string instruction (CPU_OPT_STOP_AT_REP).
struct TCpuBlock {
  const std::uint8_t* Host;          // host address of the first byte; null: empty slot
  const std::uint64_t* VersionWord;  // null: an unversioned page
  // Renewed where the page changed elsewhere (Renew).
  mutable std::uint64_t Version;
  const TCpuBlockInsn* Insn;         // its first instruction, in the cache's Insns
  std::uint8_t Count;
  std::uint8_t ModeTag;              // Mode + 1
  std::uint16_t Span;                // the bytes of its instructions, from Host on
  // The blocks that last followed this one in a granted run, after its
  // last instruction went on (0) and after it branched (1), or null: where
  // the next block is looked for first.
  mutable const TCpuBlock* Next[2];
  // Next[way] as found at RIP LinkRip[way] by the RunDirect of link epoch
  // LinkEpoch[way] (0: none). Within one RunDirect the block at an address
  // stays the same, so that RunDirect takes it again without looking
  // (RunNextBlock).
  mutable std::uint64_t LinkRip[2];
  mutable std::uint64_t LinkEpoch[2];
};

}  // namespace

struct TCpuCodeCache {
  static constexpr unsigned kBlockSlots = 4096;  // a power of two
  static constexpr unsigned kInsnSlots = 16384;
  static constexpr unsigned kMaxBlockInsns = 64;  // their costs' sum fits 16 bits
  TCpuBlock Blocks[kBlockSlots];
  // One bit per block slot ever filled since the slots were last cleared:
  // clearing then writes only those, so that a cache whose code used a few
  // slots never touches the pages of the others.
  std::uint64_t FilledSlots[kBlockSlots / 64];
  TCpuBlockInsn Insns[kInsnSlots];
  std::uint32_t InsnUsed;
  // Counts the flushes: a block being run or recorded is only trusted while
  // no flush (from a nested run on the same cache) took its instructions.
  std::uint64_t Flushes;
  // Steps whose direct handler declined them.
  std::uint64_t DirectDeclined;
  // The link epoch of the latest RunDirect (TCpuBlock::LinkEpoch): one
  // more for every RunDirect, so it never comes round again.
  std::uint64_t LinkEpoch;
};
static_assert(TCpuCodeCache::kMaxBlockInsns * 0xFF <= 0xFFFF, "a block's cost sum fits 16 bits");

namespace {

// The decode fields the blocks replay in bulk lie side by side.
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
// Immediate and the 16 bytes from Prefixes (the fields to OperandSize and
// padding) form one 24-byte image.
static_assert(offsetof(TCpuContext, Immediate) + 8 == kHeadOffset &&
                  offsetof(TCpuContext, InstructionBytes) >= kHeadOffset + 16,
              "Immediate and Prefixes..OperandSize form one image followed by padding");
constexpr std::size_t kImageOffset = offsetof(TCpuContext, Immediate);
constexpr std::uint64_t kKeepModRm = 0x00FFFF0000000000ULL;  // AddressSize, ModRmReg
constexpr std::uint64_t kKeepOperandSize = 0xFF00;             // in the image's third word

constexpr std::uint16_t RegisterOffset(unsigned r) {
  return std::uint16_t(offsetof(TCpuContext, Gpr) + 8 * r);
}
constexpr std::uint16_t kNoRegisterOffset = offsetof(TCpuContext, NoRegister);
constexpr std::uint16_t kRipOffset = offsetof(TCpuContext, Rip);

CPU_INLINE std::uint64_t Load64(const void* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

CPU_INLINE unsigned BlockSlot(const std::uint8_t* host) {
  const auto h = std::uint64_t(reinterpret_cast<std::uintptr_t>(host));
  return unsigned((h * 0x9E3779B97F4A7C15ULL) >> 52) & (TCpuCodeCache::kBlockSlots - 1);
}
static_assert(TCpuCodeCache::kBlockSlots == 4096, "BlockSlot takes 12 bits");

// Empties every block slot that was filled.
void ClearBlockSlots(TCpuCodeCache* cache) {
  for (unsigned w = 0; w < TCpuCodeCache::kBlockSlots / 64; ++w) {
    for (std::uint64_t bits = cache->FilledSlots[w]; bits; bits &= bits - 1)
      std::memset(static_cast<void*>(&cache->Blocks[w * 64 + unsigned(__builtin_ctzll(bits))]), 0,
                  sizeof(TCpuBlock));
    cache->FilledSlots[w] = 0;
  }
}

void FlushCodeCache(TCpuCodeCache* cache) {
  ClearBlockSlots(cache);
  cache->InsnUsed = 0;
  ++cache->Flushes;
}

// Every reason for a step to take the slow start, as one value that is 0
// when there is none (fast fetch off among them: blocks need it on).
CPU_INLINE std::uint64_t SlowStartBits(const TCpuContext* cpu) {
  return (cpu->Rflags & (CPU_FLAG_TF | CPU_FLAG_RF)) | (cpu->Dr[7] & 0xFF) |
         (cpu->TrapBits & CPU_TRAP_STEP) |
         ((cpu->Options ^ CPU_OPT_FAST_FETCH) & (CPU_OPT_RESUME | CPU_OPT_FAST_FETCH)) |
         cpu->LogFetch;
}

// Rows that end their block although their status goes on: they may change
// what the next step depends on (RFLAGS.TF and RF, debug and control
// registers and with them the mode, EFER, descriptor tables).
constexpr bool EndsBlock(unsigned index) {
  switch (index) {
    case 0x9D:                                      // POPF
    case 0x100: case 0x101: case 0x106:             // groups 6 and 7, CLTS
    case 0x120: case 0x121: case 0x122: case 0x123:  // MOV to and from CR, DR
    case 0x130:                                     // WRMSR
      return true;
    default:
      return false;
  }
}

// Near jumps, calls and returns: going on with CPU_BRANCH, they have changed
// RIP and the stack, never the mode, CS, the flags or the options.
constexpr bool NearBranch(unsigned index, unsigned reg) {
  if ((index >= 0x70 && index <= 0x7F) || (index >= 0x180 && index <= 0x18F)) return true;
  switch (index) {
    case 0xE0: case 0xE1: case 0xE2: case 0xE3:  // LOOPcc, JrCXZ
    case 0xE8: case 0xE9: case 0xEB:             // CALL, JMP
    case 0xC2: case 0xC3:                        // RET
      return true;
    case 0xFF:                                   // CALL and JMP through r/m
      return (reg & 7) == 2 || (reg & 7) == 4;
    default:
      return false;
  }
}

// The block being recorded: instructions are appended as the ordinary step
// decodes them, while they follow each other on the page the block began on.
// Only Cache starts set: StartRecording sets every other field, and a run
// of one step (a client that stops after each) would otherwise clear them
// all for nothing.
struct TRecorder {
  TCpuCodeCache* Cache = nullptr;  // null: not recording
  TCpuBlock Block;
  std::uint64_t NextLinear;
  const std::uint8_t* NextHost;
  std::uint64_t Flushes;
  std::uint8_t Set;  // kInsnKeep* groups an instruction of the block already set
};

// The cached code page, which holds RIP, changed since the client last
// served it (its word is even: a store of the code's own, as a decryptor
// writing the bytes that follow it). The client marks it for kept code
// again only when it next serves it: served now as the next step's first
// fetch would be, so that the code kept from it can be renewed and
// recorded instead of decoded afresh step by step. Answers whether the
// page is still the one cached, marked again; otherwise it is dropped, for
// the ordinary fetch.
bool ServeCodePageAgain(TCpuContext* cpu) {
  const std::uint64_t page = cpu->CodePageBase;
  const std::uint8_t* const host = cpu->CodePage;
  const std::uint64_t* const word = cpu->CodePageVersion;
  std::uint8_t first;
  if (CpuFetchCode(cpu, 1, &first, 0) == CPU_DONE && cpu->CodePageBase == page &&
      cpu->CodePage == host && cpu->CodePageVersion == word && (*word & 1))
    return true;
  cpu->CodePageBase = CPU_NO_CODE_PAGE;
  return false;
}

// Reserves room for a block beginning at `linear` (host bytes `host`), on
// the cached code page. A versioned page that changed since the client
// last served it is served again first where `serve` (else, or where it
// then is not the same, it is dropped instead, for the step's fetch).
void StartRecording(TRecorder* rec, TCpuCodeCache* cache, TCpuContext* cpu,
                    std::uint64_t linear, const std::uint8_t* host, bool serve) {
  if (cpu->CodePageVersion && !(*cpu->CodePageVersion & 1)) {
    if (!serve) {
      cpu->CodePageBase = CPU_NO_CODE_PAGE;
      return;
    }
    if (!ServeCodePageAgain(cpu)) return;
  }
  if (cache->InsnUsed > TCpuCodeCache::kInsnSlots - TCpuCodeCache::kMaxBlockInsns)
    FlushCodeCache(cache);
  rec->Cache = cache;
  rec->Block.Host = host;
  rec->Block.VersionWord = cpu->CodePageVersion;
  rec->Block.Version = cpu->CodePageVersion ? *cpu->CodePageVersion : 0;
  rec->Block.Insn = &cache->Insns[cache->InsnUsed];
  rec->Block.Count = 0;
  rec->Block.Span = 0;
  rec->Block.ModeTag = std::uint8_t(cpu->Mode + 1);
  rec->Block.Next[0] = rec->Block.Next[1] = nullptr;
  rec->Block.LinkRip[0] = rec->Block.LinkRip[1] = 0;
  rec->Block.LinkEpoch[0] = rec->Block.LinkEpoch[1] = 0;
  rec->NextLinear = linear;
  rec->NextHost = host;
  rec->Flushes = cache->Flushes;
  rec->Set = 0;
  // A nested run on the same cache records after the reserved room.
  cache->InsnUsed += TCpuCodeCache::kMaxBlockInsns;
}

// Ends the recording; a block of at least one instruction joins the cache.
CPU_INLINE void StopRecording(TRecorder* rec) {
  TCpuCodeCache* cache = rec->Cache;
  if (!cache) return;
  rec->Cache = nullptr;
  if (cache->Flushes != rec->Flushes) return;
  const auto first = std::uint32_t(rec->Block.Insn - cache->Insns);
  if (cache->InsnUsed == first + TCpuCodeCache::kMaxBlockInsns)
    cache->InsnUsed = first + rec->Block.Count;
  if (rec->Block.Count == 0) return;
  // The runs of direct instructions, counted from their ends, and the sums
  // of the costs (at most 64 rows of 255 each).
  TCpuBlockInsn* const insns = &cache->Insns[first];
  unsigned run = 0;
  for (TCpuBlockInsn* e = insns + rec->Block.Count; e-- != insns;) {
    run = (e->Head[kInsnFlags] & kInsnDirect) ? run + 1 : 0;
    e->Head[kInsnDirectRun] = std::uint8_t(run);
  }
  std::uint16_t sum = 0;
  for (TCpuBlockInsn* e = insns; e != insns + rec->Block.Count; ++e) {
    sum = std::uint16_t(sum + e->Head[kInsnCost]);
    std::memcpy(e->Head + kInsnCostSum, &sum, sizeof sum);
  }
  const unsigned slot = BlockSlot(rec->Block.Host);
  cache->Blocks[slot] = rec->Block;
  cache->FilledSlots[slot / 64] |= std::uint64_t{1} << (slot % 64);
}

// Appends the instruction the step just decoded (from the cached page, read
// whole at step start) when it continues the block; otherwise the block
// ends before it.
void RecordDecoded(TRecorder* rec, const TCpuContext* cpu, std::uint64_t linear,
                   const TCpuOpcodeRow* row, const TEaRecipe& r) {
  TCpuCodeCache* cache = rec->Cache;
  const std::uint64_t offset = linear & 0xFFF;
  const TCpuBlock& b = rec->Block;
  if (linear != rec->NextLinear || offset > 0x1000 - 16 || cpu->CodePage + offset != rec->NextHost ||
      cpu->CodePageVersion != b.VersionWord || (b.VersionWord && *b.VersionWord != b.Version) ||
      cpu->Mode + 1 != b.ModeTag || b.Count >= TCpuCodeCache::kMaxBlockInsns ||
      cache->Flushes != rec->Flushes || row->Cost > 0xFF) {
    StopRecording(rec);
    return;
  }
  TCpuBlockInsn* e = const_cast<TCpuBlockInsn*>(b.Insn) + b.Count;
  std::memcpy(static_cast<void*>(e), reinterpret_cast<const std::uint8_t*>(cpu) + kImageOffset, 24);
  std::memcpy(e->Bytes, cpu->InstructionBytes, 16);
  e->Handler = CpuSpecializeHandler(cpu, row->Handler);
  e->OpcodeIndex = cpu->OpcodeIndex;
  const bool modrm = row->Flags & CPU_OPF_MODRM;
  // The groups of fields the instruction sets; the image holds the others as
  // the instruction before left them, which is the block's own doing only
  // where an instruction before it in the block set them.
  const std::uint8_t sets = std::uint8_t((modrm ? kInsnKeepModRm : 0) |
                                         ((row->Flags & CPU_OPF_OPSIZE) ? kInsnKeepOpSize : 0) |
                                         (cpu->ImmSize ? kInsnKeepImm : 0));
  std::uint8_t flags = std::uint8_t(kInsnKeeps & ~(sets | rec->Set));
  rec->Set |= sets;
  if (modrm) flags |= kInsnModRm;
  if (modrm && cpu->ModRmRm == 16) flags |= kInsnMemory;
  if (NearBranch(cpu->OpcodeIndex, cpu->ModRmReg)) flags |= kInsnNearBranch;
  // Direct handlers only in blocks of versioned pages: those run the
  // recorded bytes, which the direct handlers take as the instruction's.
  if (b.VersionWord) {
    if (const TCpuDirectHandler direct = CpuChooseDirect(cpu, row)) {
      e->Handler = reinterpret_cast<TCpuHandler>(reinterpret_cast<void (*)()>(direct));
      flags |= kInsnDirect;
    }
  }
  e->Head[kInsnFlags] = flags;
  e->Head[kInsnCost] = std::uint8_t(row->Cost);
  e->Disp = r.Disp + r.RipOffset;
  e->Base = r.RipOffset ? kRipOffset : r.Base < 16 ? RegisterOffset(r.Base) : kNoRegisterOffset;
  e->Index = r.Index < 16 ? RegisterOffset(r.Index) : kNoRegisterOffset;
  e->Scale = r.Scale;
  e->AddrShift = r.AddrMask == 0xFFFF ? 48 : r.AddrMask == 0xFFFFFFFFULL ? 32 : 0;
  ++rec->Block.Count;
  rec->Block.Span = std::uint16_t(rec->Block.Span + cpu->Length);
  rec->NextLinear = linear + cpu->Length;
  rec->NextHost += cpu->Length;
  if (EndsBlock(cpu->OpcodeIndex)) StopRecording(rec);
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

// What a step does once its instruction is decoded: the handler call, the
// counters, RIP and the traps. `length` is the decoded Length, which no
// handler changes: the block runner passes it from a register.
template <int MC>
CPU_INLINE TCpuStatus Finish(TCpuContext* cpu, TCpuStatus st, std::uint32_t cost, unsigned length) {
  cpu->InstructionCount += 1;
  cpu->Tsc += cost;

  if (CPU_LIKELY(st < 8)) {
    const std::uint64_t rip = cpu->Rip + length;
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

// Finish for a direct step that went on (CPU_DONE or CPU_BRANCH). The trap
// bits need no look: a block runs only while no single step is pending and
// no breakpoint is armed in DR7, and a direct handler changes neither.
template <int MC>
CPU_INLINE TCpuStatus FinishDirect(TCpuContext* cpu, TCpuStatus st, std::uint32_t cost,
                                   unsigned length) {
  cpu->InstructionCount += 1;
  cpu->Tsc += cost;
  if (st == CPU_DONE) {
    const std::uint64_t rip = cpu->Rip + length;
    cpu->Rip = MC == 2 ? rip : std::uint32_t(rip);
  }
  return st;
}

template <int MC>
CPU_INLINE TCpuStatus Execute(TCpuContext* cpu, TCpuHandler handler, std::uint32_t cost,
                              unsigned length) {
  return Finish<MC>(cpu, handler(cpu), cost, length);
}

// Decodes and executes one instruction; returns the step's status. A
// recording in progress gets the decoded instruction.
template <int MC>
CPU_INLINE TCpuStatus Step(TCpuContext* cpu, TRecorder* rec) {
  cpu->BranchKind = 255;
  cpu->LogBits = 0;

  const TCpuOpcodeRow* row;
  TCpuStatus st;
  if (CPU_UNLIKELY(SlowStartBits(cpu) != 0)) {
    switch (SlowPrologue(cpu, &st)) {
      case PROLOGUE_RETURN:
        return st;
      case PROLOGUE_RESUME:
        row = &CpuOpcodeTable[cpu->OpcodeIndex & 0x1FF];
        return Execute<MC>(cpu, row->Handler, row->Cost, cpu->Length);
      default:
        break;
    }
  }
  {
    // Linear address of the instruction: where a recorded block continues.
    const std::uint64_t linear = CodeLinear<MC>(cpu, cpu->Rip);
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
    if (rec->Cache) {
      if (f.Copied && !(pfx & CPU_PFX_LOCK) &&
          !((rf & CPU_OPF_STRING) && (pfx & (CPU_PFX_REP | CPU_PFX_REPNE))))
        RecordDecoded(rec, cpu, linear, row, recipe);
      else
        StopRecording(rec);
    }
  }
  return Execute<MC>(cpu, row->Handler, row->Cost, cpu->Length);
}

// The masks of an instruction's bytes within its two 8-byte words, by
// length (1 to 15): looked up, since a renewed block compares every
// instruction it holds at each store of code into its page.
struct TLengthMasks {
  std::uint64_t Low, High;
};
constexpr auto kLengthMasks = [] {
  std::array<TLengthMasks, 16> m{};
  for (unsigned len = 0; len < 16; ++len) {
    m[len].Low = len >= 8 ? ~0ULL : (1ULL << (8 * len)) - 1;
    m[len].High = len > 8 ? (1ULL << (8 * (len - 8))) - 1 : 0;
  }
  return m;
}();

// The live bytes at `host` differ from the instruction's.
CPU_INLINE bool BytesDiffer(const std::uint8_t* host, const TCpuBlockInsn* e) {
  const TLengthMasks& m = kLengthMasks[e->Head[4] & 15];  // Length: 1 to 15
  return (((Load64(host) ^ Load64(e->Bytes)) & m.Low) |
          ((Load64(host + 8) ^ Load64(e->Bytes + 8)) & m.High)) != 0;
}

// Puts the instruction's decode fields where the ordinary step leaves them,
// all but EffectiveAddress: the recorded image, merged with the fields the
// instruction keeps from a step before the block. `live` holds the bytes
// for InstructionBytes.
CPU_INLINE void ApplyDecodeImage(TCpuContext* cpu, const TCpuBlockInsn* e, const std::uint8_t* live) {
  std::uint8_t* image = reinterpret_cast<std::uint8_t*>(cpu) + kImageOffset;
  const unsigned f = e->Head[kInsnFlags];
  if (CPU_LIKELY(!(f & (kInsnKeepModRm | kInsnKeepOpSize)))) {
    std::memcpy(image + 8, e->Head, 16);
  } else {
    const std::uint64_t keepLo = (f & kInsnKeepModRm) ? kKeepModRm : 0;
    const std::uint64_t keepHi = (f & kInsnKeepOpSize) ? kKeepOperandSize : 0;
    const std::uint64_t lo = (Load64(image + 8) & keepLo) | (Load64(e->Head) & ~keepLo);
    const std::uint64_t hi = (Load64(image + 16) & keepHi) | (Load64(e->Head + 8) & ~keepHi);
    std::memcpy(image + 8, &lo, 8);
    std::memcpy(image + 16, &hi, 8);
  }
  if (!(f & kInsnKeepImm)) cpu->Immediate = e->Immediate;
  std::memcpy(cpu->InstructionBytes, live, 16);
  cpu->OpcodeIndex = e->OpcodeIndex;
}

// EffectiveAddress as the decode leaves it: a memory operand has a ModR/M
// byte too; a register operand's address is 0.
CPU_INLINE void ApplyEffectiveAddress(TCpuContext* cpu, const TCpuBlockInsn* e) {
  const unsigned f = e->Head[kInsnFlags];
  if (f & kInsnMemory)
    cpu->EffectiveAddress = CpuEntryAddress(cpu, e);
  else if (f & kInsnModRm)
    cpu->EffectiveAddress = 0;
}

// The whole of the decode fields, EffectiveAddress included.
CPU_INLINE void ApplyDecoded(TCpuContext* cpu, const TCpuBlockInsn* e, const std::uint8_t* live) {
  ApplyDecodeImage(cpu, e, live);
  ApplyEffectiveAddress(cpu, e);
}

// The decode fields of a direct step left unwritten, out of line: a
// granted block run writes them once per block at most.
__attribute__((noinline)) void WriteDecodeImage(TCpuContext* cpu, const TCpuBlockInsn* e) {
  ApplyDecodeImage(cpu, e, e->Bytes);
}

// A direct handler declined its instruction: the ordinary handler runs it,
// with every decode field in place (Imaged: all but EffectiveAddress were
// put there before the direct handler ran).
template <bool Imaged>
__attribute__((noinline)) TCpuStatus RunDeclined(TCpuContext* cpu, const TCpuBlockInsn* e) {
  ++cpu->CodeCache->DirectDeclined;
  if constexpr (Imaged)
    ApplyEffectiveAddress(cpu, e);
  else
    ApplyDecoded(cpu, e, e->Bytes);
  return CpuSpecializeHandler(cpu, CpuOpcodeTable[e->OpcodeIndex].Handler)(cpu);
}

// The instruction of `length` bytes at `rip` lies wholly within the CS
// limit (32-bit code).
CPU_INLINE bool WithinCsLimit(const TCpuContext* cpu, std::uint64_t rip, unsigned length) {
  const std::uint64_t limit = cpu->Seg[CPU_SEG_CS].Limit;
  return rip <= limit && limit - rip >= length - 1u;
}

// Whether `n` is the block that begins at `host` in the mode `modeTag`
// under the version word `versionWord`.
CPU_INLINE bool BlockHolds(const TCpuBlock* n, const std::uint8_t* host, std::uint8_t modeTag,
                           const std::uint64_t* versionWord) {
  return n->Host == host && n->ModeTag == modeTag && n->VersionWord == versionWord;
}

// The kept block at RIP on the code page `page`, recorded in the mode of
// `modeTag` under the version word `versionWord`, or null. Whether its
// code is current is the caller's to check.
template <int MC>
CPU_INLINE const TCpuBlock* BlockAtRip(const TCpuContext* cpu, const TCpuCodeCache* cache,
                                       std::uint64_t page, std::uint8_t modeTag,
                                       const std::uint64_t* versionWord) {
  const std::uint64_t linear = CodeLinear<MC>(cpu, cpu->Rip);
  if ((linear & ~0xFFFULL) != page) return nullptr;
  const std::uint8_t* host = cpu->CodePage + (linear & 0xFFF);
  const TCpuBlock* n = &cache->Blocks[BlockSlot(host)];
  return BlockHolds(n, host, modeTag, versionWord) ? n : nullptr;
}

// BlockAtRip for the block that follows `block`, whose last step went on
// (way 0) or branched (way 1): the block that followed it that way last
// time, where it is the one at RIP, else the one BlockAtRip finds, which
// is then kept as the one that follows that way. A block lies only in the
// slot of its first byte, so a slot that holds the block at RIP is the one
// BlockAtRip would find; the next block is found without waiting for RIP.
template <int MC>
CPU_INLINE const TCpuBlock* NextBlock(const TCpuContext* cpu, const TCpuCodeCache* cache,
                                      const TCpuBlock* block, unsigned way, std::uint64_t page,
                                      std::uint8_t modeTag, const std::uint64_t* versionWord) {
  const std::uint64_t linear = CodeLinear<MC>(cpu, cpu->Rip);
  if ((linear & ~0xFFFULL) != page) return nullptr;
  const std::uint8_t* host = cpu->CodePage + (linear & 0xFFF);
  // A loop of one block: the block itself, of this page and mode.
  if (host == block->Host) return block;
  const TCpuBlock* n = block->Next[way];
  if (n && BlockHolds(n, host, modeTag, versionWord)) return n;
  n = &cache->Blocks[BlockSlot(host)];
  if (!BlockHolds(n, host, modeTag, versionWord)) return nullptr;
  block->Next[way] = n;
  return n;
}

// A new link epoch for a RunDirect: epochs count up from 1, so one never
// comes round again.
CPU_INLINE std::uint64_t NewLinkEpoch(const TCpuCodeCache* cache) {
  return ++const_cast<TCpuCodeCache*>(cache)->LinkEpoch;
}

// NextBlock within one RunDirect (its link epoch `epoch`, its blocks'
// version `version`): the block at RIP, current, or null. Which block lies
// at a RIP does not change within one epoch of a RunDirect (the page, its
// host address, the mode, the segment bases and the code cache stay: its
// direct handlers touch none of them, and the step callback of a hooked
// run promises as much), so the block found at a RIP earlier in the same
// epoch is the one there now, and is taken without a look where it holds
// the run's version. (A store into the page moves the version on: the
// blocks that held the old one hold the new one only once renewed, and a
// version never comes back.)
template <int MC>
CPU_INLINE const TCpuBlock* RunNextBlock(const TCpuContext* cpu, const TCpuCodeCache* cache,
                                         const TCpuBlock* block, unsigned way, std::uint64_t page,
                                         std::uint8_t modeTag, const std::uint64_t* versionWord,
                                         std::uint64_t version, std::uint64_t epoch) {
  const std::uint64_t rip = cpu->Rip;
  if (block->LinkEpoch[way] == epoch && block->LinkRip[way] == rip) {
    const TCpuBlock* n = block->Next[way];
    if (!n) __builtin_unreachable();  // linked below, never null
    return n->Version == version ? n : nullptr;
  }
  const TCpuBlock* n = NextBlock<MC>(cpu, cache, block, way, page, modeTag, versionWord);
  if (!n || n->Version != version) return nullptr;
  block->Next[way] = n;
  block->LinkRip[way] = rip;
  block->LinkEpoch[way] = epoch;
  return n;
}

// Where a granted or hooked block run is: its next instruction, the end of
// its block, the block's version, and the direct step whose decode fields
// are left unwritten (or null).
struct TBlockCursor {
  const TCpuBlock* Block;  // the block E is in
  const TCpuBlockInsn* E;
  const TCpuBlockInsn* End;
  std::uint64_t Version;
  const TCpuBlockInsn* Pending;
  std::uint8_t Answer;  // hooked runs: the step callback's answer that ends CpuRun, or 0
};

// Whether the one change of b's page since the block's version is the
// last store the context noted (TCpuContext::CodeStoreWord: from the
// block's version to `version`, which the page's word now holds) and that
// store lies outside the block's bytes: then the block holds the page's
// code under `version` without a look at its bytes.
CPU_INLINE bool StoreMissedBlock(const TCpuContext* cpu, const TCpuBlock* b,
                                 std::uint64_t version) {
  if (b->VersionWord != cpu->CodeStoreWord || b->Version != cpu->CodeStoreFrom ||
      version != cpu->CodeStoreTo)
    return false;
  const auto store = reinterpret_cast<std::uintptr_t>(cpu->CodeStoreHost);
  const auto first = reinterpret_cast<std::uintptr_t>(b->Host);
  return store + cpu->CodeStoreSize <= first || store >= first + b->Span;
}

// A kept block of a page that changed since the block was decoded (its
// word holds another value) is renewed where the page is marked for kept
// code again (an odd value) and every byte of the block is as it was: the
// decode depends on nothing else (the mode is the block's tag). Code that
// rewrites bytes of its own page elsewhere than in its loop keeps the
// loop's blocks. Where the one change since the block's version is the
// last store the context noted and that store lies outside the block's
// bytes (StoreMissedBlock), those bytes are as they were without a look.
// Answers whether the block now holds the page's version.
bool Renew(const TCpuContext* cpu, const TCpuBlock* b) {
  const std::uint64_t version = *b->VersionWord;
  if (!(version & 1)) return false;
  if (StoreMissedBlock(cpu, b, version)) {
    b->Version = version;
    return true;
  }
  const std::uint8_t* host = b->Host;
  const TCpuBlockInsn* e = b->Insn;
  for (const TCpuBlockInsn* end = e + b->Count; e != end; ++e) {
    if (BytesDiffer(host, e)) return false;
    host += e->Head[kInsnLength];
  }
  b->Version = version;
  return true;
}

// Renew for a block of the cached code page, which holds RIP: a page that
// changed since the client last served it (an even word) is served again
// first (ServeCodePageAgain).
bool RenewServed(TCpuContext* cpu, const TCpuBlock* b) {
  return ((*b->VersionWord & 1) || ServeCodePageAgain(cpu)) && Renew(cpu, b);
}

// Entering the next block of a block run after the direct step `last`,
// whose fields are left unwritten, with `owed` the image owed before it
// (or null); answers what is owed now. The next block's kept fields merge
// with the last step's: written now where they in turn merge with the
// steps' before its block, else (a whole image, as a block ending in a
// compare and branch leaves) owed until a step of the next block with
// kept fields needs them.
CPU_INLINE const TCpuBlockInsn* OwedBeforeBlock(TCpuContext* cpu, const TCpuBlockInsn* last,
                                                const TCpuBlockInsn* owed) {
  if (!(last->Head[kInsnFlags] & kInsnKeeps)) return last;
  if (owed) WriteDecodeImage(cpu, owed);
  WriteDecodeImage(cpu, last);
  return nullptr;
}

// Whether every instruction of a kept block lies within the CS limit
// wherever RIP finds it (32-bit code): CS is flat (base 0, limit 4 GB - 1),
// so RIP is the linear address, and a block's instructions lie whole
// within its page (none is recorded past 0xFF0 into it), which ends at
// 4 GB at most.
CPU_INLINE bool FlatCs(const TCpuContext* cpu) {
  const TCpuSegment& cs = cpu->Seg[CPU_SEG_CS];
  return cs.Base == 0 && cs.Limit == 0xFFFFFFFFULL;
}

// Whether a block run goes on at `e`, the first instruction of the next
// block: a direct one, within the CS limit (`flat`: FlatCs).
template <int MC>
CPU_INLINE bool RunsDirectly(const TCpuContext* cpu, const TCpuBlockInsn* e, bool flat) {
  if (!(e->Head[kInsnFlags] & kInsnDirect)) return false;
  if constexpr (MC != 2) return flat || CPU_LIKELY(WithinCsLimit(cpu, cpu->Rip, e->Head[kInsnLength]));
  return true;
}

// A step of a hooked block run (RunDirect), finished with `status`: counted
// and called back. Answers whether the run may go on: the callback answered
// a status that goes on (else c->Answer is what it answered where that ends
// CpuRun), granted no steps, kept its promise to leave the processor alone
// and left the code current.
CPU_INLINE bool HookedStepGoesOn(TCpuContext* cpu, const TCpuBlockInsn* e, TCpuStatus status,
                                 const std::uint32_t* quietWord, std::uint32_t quietMask,
                                 const std::uint64_t* versionWord, std::uint64_t version,
                                 TBlockCursor* c) {
  cpu->InstructionCount += 1;
  cpu->Tsc += e->Head[kInsnCost];
  cpu->LastStatus = status;
  const std::uint8_t answer = cpu->OnStep(cpu, status);
  if (CPU_UNLIKELY(answer >= CPU_STEP_STOP && answer <= CPU_STEP_SWITCH)) {
    c->Answer = answer;
    return false;
  }
  return CPU_LIKELY(((*quietWord & quietMask) | cpu->QuietSteps) == 0 && *versionWord == version);
}

// Runs the direct instructions of a block run from c->E (its code current,
// within the CS limit) as plain steps, and after a near branch or at the
// end of a block that a near branch ended without branching, the direct
// instructions of the block at RIP, as RunBlock would. Nothing but direct
// handlers runs meanwhile, and they read no counter and change nothing the
// blocks depend on but RIP and, by a store into the code page
// (kCpuDirectCodeStored), the page's version: the run then goes on only
// where its block is renewed at once.
//
// Granted (not Hooked): a step granted. The steps are counted
// (InstructionCount, Tsc, the grant, LastStatus) once at the end, and no
// block's code is checked but at its entry. Answers CPU_DONE with c->E the
// next instruction: one without a direct handler, the end of a block that
// no near branch ended or whose next block is not current, an instruction
// past the CS limit, or any once the grant is used up; or the answer of
// c->E's handler other than CPU_DONE (a branch not followed, or declined),
// that step not yet counted.
//
// Hooked: the step callback is called after every step and promised to
// read no decode field (TCpuContext::StepIgnoresDecode); no step granted.
// Each step is counted and called back as RunBlock does, and the run goes
// on while the callback answers a status that goes on, grants no steps,
// keeps its promise to leave the processor alone (quietWord, quietMask)
// and leaves the code current. Answers CPU_DONE where it stopped after a
// step called back, with c->Pending that step and c->Answer the callback's
// answer where it ends CpuRun; or the answer of c->E's handler other than
// CPU_DONE (a branch not followed, or declined), that step not yet counted
// nor called back.
template <int MC, bool Hooked>
__attribute__((noinline)) TCpuStatus RunDirect(TCpuContext* cpu, const TCpuCodeCache* cache,
                                               const std::uint64_t* versionWord,
                                               std::uint8_t modeTag, TBlockCursor* c,
                                               const std::uint32_t* quietWord = nullptr,
                                               std::uint32_t quietMask = 0) {
  const std::uint64_t page = cpu->CodePageBase;
  const std::uint64_t epoch = NewLinkEpoch(cache);
  const TCpuBlock* block = c->Block;
  const TCpuBlockInsn* e = c->E;
  const TCpuBlockInsn* end = c->End;
  const TCpuBlockInsn* pending = c->Pending;
  // Every block of the run holds this version (RunNextBlock).
  std::uint64_t version = c->Version;
  const std::uint32_t granted = Hooked ? 0 : cpu->QuietSteps;
  std::uint32_t left = granted;
  // The steps' costs: each run of steps but the first begins at a block's
  // first instruction, so a run costs the sum through its last step; the
  // first run's begins at c->E, whose block's costs before it are taken off
  // here (the sum wraps back at the first run's end).
  std::uint64_t cost = Hooked ? 0 : std::uint64_t(e->Head[kInsnCost]) - CpuEntryCostSum(e);
  TCpuStatus last = CPU_DONE;  // the last counted step's status
  // The last step of the block before the current one, a whole image
  // left unwritten (see the block's entry below), or null.
  const TCpuBlockInsn* owed = nullptr;
  // Neither the CS base nor its limit moves within the run (the direct
  // handlers change no segment, and the step callback of a hooked run
  // promises as much): on a flat CS no step needs the limit's check.
  const bool flat = MC != 2 && FlatCs(cpu);
  TCpuStatus st;
  // The run of direct instructions from `start`, as far as the grant goes,
  // and RIP, kept here too: a handler that goes on plainly leaves it alone,
  // so each step stores it without reading it back.
  const TCpuBlockInsn* start;
  const TCpuBlockInsn* stop;
  std::uint64_t rip;
  const auto startRun = [&] {
    start = e;
    const unsigned run = e->Head[kInsnDirectRun];
    stop = e + (Hooked || run < left ? run : left);
    rip = cpu->Rip;
  };
  for (;;) {
    startRun();
    for (;;) {
      if constexpr (Hooked) cpu->BranchKind = 255;
      cpu->LogBits = 0;
      st = reinterpret_cast<TCpuDirectHandler>(reinterpret_cast<void (*)()>(e->Handler))(cpu, e);
      if (CPU_UNLIKELY(st != CPU_DONE)) {
        if (st == kCpuDirectCodeStored) {
          // A plain step that stored into a watched code page: the blocks
          // of the run no longer hold the page's version. The run goes on
          // where its block holds the page's code under the new version
          // (the store lay outside the block's bytes, or left them as
          // they were): the blocks linked before are taken again only
          // where renewed (RunNextBlock). Otherwise it ends after this
          // step, counted (and called back) as a plain step, and the
          // caller checks the code before the next step.
          st = CPU_DONE;
          // (A store into another watched page leaves the run's blocks as
          // they are.)
          const std::uint64_t now = *versionWord;
          if (CPU_UNLIKELY(now == version)) goto plain;
          if (CPU_LIKELY(StoreMissedBlock(cpu, block, now))) {
            block->Version = now;
            version = now;
          } else if (Renew(cpu, block)) {
            version = block->Version;
          } else if constexpr (!Hooked) {
            rip += e->Head[kInsnLength];
            if constexpr (MC != 2) rip = std::uint32_t(rip);
            cpu->Rip = rip;
            ++e;
            break;
          }
          // (A hooked step whose block went stale leaves after its call.)
          goto plain;
        }
        // A near branch to a current block of the page goes on here, the
        // commonest way out of a block, without leaving this loop: what
        // the steps after it depend on stays in place. Anything else
        // leaves the run.
        if (st != CPU_BRANCH || !(e->Head[kInsnFlags] & kInsnNearBranch)) break;
        if constexpr (!Hooked) {
          // Not the grant's last step: the caller finishes that one.
          if (left - unsigned(e - start) <= 1) break;
        } else {
          // The branch's step, counted and called back: finished.
          if (CPU_UNLIKELY(!HookedStepGoesOn(cpu, e, CPU_BRANCH, quietWord, quietMask,
                                             versionWord, version, c))) {
            pending = e;
            st = CPU_DONE;
            goto leave;
          }
        }
        const TCpuBlock* n =
            RunNextBlock<MC>(cpu, cache, block, 1, page, modeTag, versionWord, version, epoch);
        if (!n) {
          if constexpr (!Hooked) break;  // the branch returned, not counted
          pending = e;
          st = CPU_DONE;
          goto counted;
        }
        if constexpr (!Hooked) {
          // The steps of the run, the branch's included (its cost is in
          // the sum through it).
          left -= unsigned(e - start) + 1;
          cost += CpuEntryCostSum(e);
          last = CPU_BRANCH;
        }
        st = CPU_DONE;
        pending = e;
        owed = OwedBeforeBlock(cpu, pending, owed);
        block = n;
        e = n->Insn;
        end = e + n->Count;
        if (!RunsDirectly<MC>(cpu, e, flat)) goto counted;
        startRun();
        continue;
      }
    plain:
      rip += e->Head[kInsnLength];
      if constexpr (MC != 2) rip = std::uint32_t(rip);
      cpu->Rip = rip;
      if constexpr (Hooked) {
        if (CPU_UNLIKELY(!HookedStepGoesOn(cpu, e, CPU_DONE, quietWord, quietMask, versionWord,
                                           version, c))) {
          pending = e;
          goto leave;
        }
      }
      if (++e == stop) break;
      if constexpr (MC != 2) {
        if (!flat && CPU_UNLIKELY(!WithinCsLimit(cpu, rip, e->Head[kInsnLength]))) break;
      }
    }
    if (e != start) {
      if constexpr (!Hooked) {
        left -= unsigned(e - start);
        cost += CpuEntryCostSum(e - 1);
      }
      pending = e - 1;
      last = CPU_DONE;
    }
    // Declined, or a branch the caller finishes (the grant's last step, or
    // one whose next block is not current); or stopped before `e`: the run
    // goes on at the next block only after a near branch that went on
    // without branching, with steps left.
    if (st != CPU_DONE || (!Hooked && left == 0) || e != end ||
        !(e[-1].Head[kInsnFlags] & kInsnNearBranch))
      break;
    const TCpuBlock* n =
        RunNextBlock<MC>(cpu, cache, block, 0, page, modeTag, versionWord, version, epoch);
    if (!n) break;
    block = n;
    owed = OwedBeforeBlock(cpu, pending, owed);
    e = n->Insn;
    end = e + n->Count;
    if (!RunsDirectly<MC>(cpu, e, flat)) break;
  }
counted:
  if (!Hooked && left != granted) {
    cpu->InstructionCount += granted - left;
    cpu->Tsc += cost;
    cpu->QuietSteps = left;
    cpu->LastStatus = last;
  }
[[maybe_unused]] leave:
  // The caller writes the pending step's fields merged with the context's,
  // and drops them before an ordinary step: what is owed is written unless
  // a whole image of a later block supersedes it.
  if (owed && (owed == pending || (pending->Head[kInsnFlags] & kInsnKeeps)))
    WriteDecodeImage(cpu, owed);
  c->Block = block;
  c->E = e;
  c->End = end;
  c->Version = version;
  c->Pending = pending;
  return st;
}

// The step callback's promise to leave the processor alone (its word and
// mask, TCpuContext::StepQuietWord); without one, a word that never says
// quiet.
struct TStepQuiet {
  const std::uint32_t* Word;
  std::uint32_t Mask;
};
CPU_INLINE TStepQuiet StepQuiet(const TCpuContext* cpu) {
  static constexpr std::uint32_t kNeverQuiet = ~0u;
  return cpu->StepQuietWord ? TStepQuiet{cpu->StepQuietWord, cpu->StepQuietMask}
                            : TStepQuiet{&kNeverQuiet, ~0u};
}

// Answers of RunBlock besides the step answers that end CpuRun.
enum : std::uint8_t {
  kBlockLeft = 0,        // the block ended or was left after at least one step
  kBlockNotEntered = 1,  // its first instruction did not pass: take an ordinary step
};

// The step callback for a step of a block run that finished with `st`,
// after which the run leaves the block: the callback's answer where it ends
// CpuRun, else kBlockLeft.
CPU_INLINE std::uint8_t CallBackAndLeave(TCpuContext* cpu, TCpuStatus st) {
  cpu->LastStatus = st;
  const std::uint8_t answer = cpu->OnStep(cpu, st);
  if (answer >= CPU_STEP_STOP && answer <= CPU_STEP_SWITCH) return answer;
  // As in the run loop: the machine's own work after faults, interrupts
  // and system calls may unmap or re-protect the cached code page.
  if (st > CPU_BRANCH) cpu->CodePageBase = CPU_NO_CODE_PAGE;
  return kBlockLeft;
}

// Runs the steps of a block from its first instruction until one of them
// transfers control, faults or fails its check, or the block ends; then,
// while nothing the next step depends on moved but RIP and RIP stays on the
// code page, the block that begins there, without going back through the
// run loop. The caller has found the block current and the fast start open.
//
// Granted: entered with steps granted (QuietSteps above 0) on a versioned
// page. Until the grant runs out no plain step calls the step callback, so
// a direct step leaves its decode fields unwritten: the next step's image
// supersedes them, and they are written only where someone may read them
// (before the next block, whose kept fields merge with them, and when the
// run leaves the block). The run leaves when the grant is used up, for the
// steps that call the callback after every step. Those leave a direct
// step's fields unwritten in the same way where the callback promises not
// to read them (TCpuContext::StepIgnoresDecode).
template <int MC, bool Versioned, bool Granted, bool Unwritten>
__attribute__((noinline)) std::uint8_t RunBlock(TCpuContext* cpu, const TCpuCodeCache* cache,
                                                const TCpuBlock* b) {
  static_assert(Versioned || !Granted, "unversioned blocks replay their bytes at every step");
  static_assert((Versioned || !Unwritten) && (Unwritten || !Granted),
                "only direct steps leave fields unwritten; granted ones always may");
  const TCpuBlock* block = b;
  const TCpuBlockInsn* e = b->Insn;
  const TCpuBlockInsn* end = e + b->Count;
  const std::uint8_t* host = b->Host;
  const std::uint64_t page = cpu->CodePageBase;
  const std::uint8_t* const codePage = cpu->CodePage;
  const std::uint64_t csBase = cpu->Seg[CPU_SEG_CS].Base;
  const std::uint64_t flushes = cache->Flushes;
  const std::uint64_t* const versionWord = b->VersionWord;
  std::uint64_t version = b->Version;
  const std::uint8_t modeTag = b->ModeTag;
  const auto [quietWord, quietMask] = StepQuiet(cpu);
  const TCpuMode mode = cpu->Mode;
  const auto readData = reinterpret_cast<std::uintptr_t>(cpu->ReadData);
  const auto writeData = reinterpret_cast<std::uintptr_t>(cpu->WriteData);
  // Everything a step's fast start and the blocks depend on but RIP, as a
  // value that is 0 while none of it moved: options (fast fetch on, not
  // resuming), trap bits (no single step) and the mode among them. Each
  // byte field is read alone: the steps have just stored their neighbours
  // one by one, and a wider load over those stores waits for them.
  const auto moved = [&] {
    return std::uint64_t((cpu->Options ^ CPU_OPT_FAST_FETCH) & (CPU_OPT_RESUME | CPU_OPT_FAST_FETCH)) |
           (cpu->TrapBits & CPU_TRAP_STEP) | (cpu->Mode ^ mode) |
           (cpu->Rflags & (CPU_FLAG_TF | CPU_FLAG_RF)) | (cpu->Dr[7] & 0xFF) | cpu->LogFetch |
           (cpu->CodePageBase ^ page) | (cpu->Seg[CPU_SEG_CS].Base ^ csBase) |
           (cache->Flushes ^ flushes) |
           (reinterpret_cast<std::uintptr_t>(cpu->ReadData) ^ readData) |
           (reinterpret_cast<std::uintptr_t>(cpu->WriteData) ^ writeData);
  };
  // The instruction at `e` may run: wholly within the CS limit, and its
  // code unchanged.
  const auto passes = [&](unsigned length) -> bool {
    if constexpr (MC != 2) {
      if (CPU_UNLIKELY(!WithinCsLimit(cpu, cpu->Rip, length))) return false;
    }
    if constexpr (Versioned) {
      return CPU_LIKELY(*versionWord == version);
    } else {
      return CPU_LIKELY(!BytesDiffer(host, e));
    }
  };
  // The block's code went stale in the middle of the run (its own store
  // or the client's wrote the page): the run goes on where the run loop
  // would renew the block at once, the page still the one cached and
  // watched for kept code again, and every byte of the block as it was.
  const auto renewed = [&](unsigned length) -> bool {
    if constexpr (Versioned) {
      if constexpr (MC != 2) {
        if (!WithinCsLimit(cpu, cpu->Rip, length)) return false;
      }
      if (cpu->CodePageBase != page || cpu->CodePage != codePage ||
          cpu->CodePageVersion != versionWord || cache->Flushes != flushes ||
          !RenewServed(cpu, block))
        return false;
      version = block->Version;
      return true;
    }
    return false;
  };
  if (!passes(e->Head[4])) return kBlockNotEntered;
  const TCpuBlockInsn* pending = nullptr;  // a direct step's fields left unwritten
  const auto writePending = [&] {
    if (pending) WriteDecodeImage(cpu, pending);
    pending = nullptr;
  };
  const auto leave = [&](std::uint8_t answer) {
    writePending();
    return answer;
  };
  // A granted run's ordinary handler whose data callback ended the grant in
  // the middle of its step (the machine's charge of bulk page work): the
  // step callback is owed for this step, and the run leaves after it, as a
  // run without a grant would go on.
  const auto grantEnded = [&](TCpuStatus st) { return CallBackAndLeave(cpu, st); };
  for (;;) {
    unsigned length = e->Head[4];
    if (CPU_UNLIKELY(!passes(length)) && !renewed(length)) return leave(kBlockLeft);
    cpu->BranchKind = 255;
    cpu->LogBits = 0;
    TCpuStatus st;
    if (Versioned && (e->Head[kInsnFlags] & kInsnDirect)) {
      if constexpr (Granted) {
        TBlockCursor c{block, e, end, version, pending, 0};
        st = RunDirect<MC, false>(cpu, cache, versionWord, modeTag, &c);
        block = c.Block;
        e = c.E;
        end = c.End;
        version = c.Version;
        pending = c.Pending;
        if (st == CPU_DONE) {
          if (cpu->QuietSteps == 0) return leave(kBlockLeft);
          if (e != end) continue;
          // A near branch that went on without branching moved RIP alone.
          if (e[-1].Head[kInsnFlags] & kInsnNearBranch) goto next_block_at_rip;
          goto next_block;
        }
        // The step at `e` answered otherwise: finished here. Its image
        // supersedes every field a step before left unwritten (its kept
        // fields no step of the block set).
        length = e->Head[4];
        pending = e;
      } else {
        // The image supersedes every field a step of the block before left
        // unwritten (as above).
        if constexpr (Unwritten)
          pending = e;
        else
          ApplyDecodeImage(cpu, e, e->Bytes);
        st = reinterpret_cast<TCpuDirectHandler>(reinterpret_cast<void (*)()>(e->Handler))(cpu, e);
      }
      // The commonest answer first: a plain step, then a branch (or a
      // plain step that stored into the code page: the next step's check
      // of the block's version sees it).
      if (CPU_LIKELY(st == CPU_DONE)) {
        st = FinishDirect<MC>(cpu, CPU_DONE, e->Head[kInsnCost], length);
      } else if (CPU_LIKELY(st != kCpuDirectDeclined)) {
        st = FinishDirect<MC>(cpu, st == kCpuDirectCodeStored ? TCpuStatus{CPU_DONE} : st,
                              e->Head[kInsnCost], length);
      } else {
        // Its image is in place unless left unwritten (then `pending` is e).
        const bool imaged = pending == nullptr;
        pending = nullptr;
        st = Finish<MC>(cpu, imaged ? RunDeclined<true>(cpu, e) : RunDeclined<false>(cpu, e),
                        e->Head[kInsnCost], length);
        if (Granted && CPU_UNLIKELY(cpu->QuietSteps == 0)) return grantEnded(st);
      }
    } else {
      pending = nullptr;
      ApplyDecoded(cpu, e, Versioned ? e->Bytes : host);
      st = Execute<MC>(cpu, e->Handler, e->Head[kInsnCost], length);
      if (Granted && CPU_UNLIKELY(cpu->QuietSteps == 0)) return grantEnded(st);
    }
    cpu->LastStatus = st;
    host += length;
    // A granted run has steps left at every step's start (direct steps take
    // none but their own; see grantEnded for the others): it leaves when
    // they are used up.
    if (CPU_LIKELY(st == CPU_DONE) && (Granted || cpu->QuietSteps != 0)) {
      // The commonest step: a plain one the client lets go by (the callback
      // would have answered the status and changed nothing).
      if (--cpu->QuietSteps == 0 && Granted) return leave(kBlockLeft);
      if (CPU_LIKELY(++e != end)) continue;
      // A near branch that went on without branching (its condition not
      // met) moved RIP alone, as when it branches.
      if (e[-1].Head[kInsnFlags] & kInsnNearBranch) goto next_block_at_rip;
      goto next_block;
    }
    {
      // Whether the step callback was called and may have moved anything,
      // and where the step left RIP.
      bool loud = false;
      std::uint64_t stepRip = 0;
      if ((Granted || cpu->QuietSteps != 0) && st <= CPU_BRANCH) {
        if (--cpu->QuietSteps == 0 && Granted) return leave(kBlockLeft);
      } else {
        stepRip = cpu->Rip;
        // A granted direct step comes here only after a trap; one whose
        // callback promised not to read its fields goes on unwritten.
        if constexpr (Granted) writePending();
        const std::uint8_t answer = cpu->OnStep(cpu, st);
        if (CPU_UNLIKELY(answer >= CPU_STEP_STOP && answer <= CPU_STEP_SWITCH)) return leave(answer);
        loud = (*quietWord & quietMask) != 0;
      }
      if (st != CPU_DONE) {
        // As in the run loop: the machine's own work after faults,
        // interrupts and system calls may unmap or re-protect the cached
        // code page.
        if (CPU_UNLIKELY(st > CPU_BRANCH)) {
          cpu->CodePageBase = CPU_NO_CODE_PAGE;
          return leave(kBlockLeft);
        }
        if (st == CPU_BRANCH) {
          // After a near branch, while the step callback keeps its promise
          // (or was not called), only RIP moved.
          if ((e->Head[kInsnFlags] & kInsnNearBranch) && !loud) goto next_block_at_rip;
          goto next_block;
        }
      }
      if (++e == end) {
        if ((e[-1].Head[kInsnFlags] & kInsnNearBranch) && !loud) goto next_block_at_rip;
        goto next_block;
      }
      // The step callback may have moved anything.
      if (loud && CPU_UNLIKELY((moved() | (cpu->Rip ^ stepRip)) != 0)) return leave(kBlockLeft);
    }
    continue;
  next_block:
    // The run loop's own test for entering a block: the fast start open,
    // the code page cached, and a current block at RIP.
    if (CPU_UNLIKELY(moved() != 0)) return leave(kBlockLeft);
  next_block_at_rip:
    writePending();
    // The step callback granted steps: the granted run takes over.
    if (Versioned && !Granted && CPU_UNLIKELY(cpu->QuietSteps != 0)) return kBlockLeft;
    {
      // On the page the client serves (it may have dropped it while the
      // branch read or wrote memory) and the one the block ran on.
      if (cpu->CodePageBase != page) return leave(kBlockLeft);
      const TCpuBlock* n = BlockAtRip<MC>(cpu, cache, page, modeTag, versionWord);
      if (!n || n->VersionWord != cpu->CodePageVersion) return leave(kBlockLeft);
      block = n;
      host = n->Host;
      version = n->Version;
      e = n->Insn;
      end = e + n->Count;
    }
  }
}

// The block run of a client whose step callback is called after every step
// and promised to read no decode field (TCpuContext::StepIgnoresDecode),
// with no steps granted; the caller has found the block current and the
// fast start open. A block that begins with a run of direct instructions
// long enough to pay for the entry (or wholly direct) runs in RunDirect,
// which goes on from block to block while the callback lets it. Where that
// run stops, the run loop takes over: each stop is a point another block
// may begin at. Any other block runs in RunBlock.
template <int MC>
__attribute__((noinline)) std::uint8_t RunHookedBlock(TCpuContext* cpu, const TCpuCodeCache* cache,
                                                      const TCpuBlock* b) {
  const TCpuBlockInsn* const first = b->Insn;
  const unsigned run = first->Head[kInsnDirectRun];
  bool direct = run >= 4 || (run != 0 && run == b->Count);
  if constexpr (MC != 2) direct = direct && WithinCsLimit(cpu, cpu->Rip, first->Head[kInsnLength]);
  if (!direct) return RunBlock<MC, true, false, true>(cpu, cache, b);
  const auto [quietWord, quietMask] = StepQuiet(cpu);
  TBlockCursor c{b, first, first + b->Count, b->Version, nullptr, 0};
  TCpuStatus st =
      RunDirect<MC, true>(cpu, cache, b->VersionWord, b->ModeTag, &c, quietWord, quietMask);
  if (st == CPU_DONE) {
    if (c.Pending) WriteDecodeImage(cpu, c.Pending);
    return c.Answer ? c.Answer : std::uint8_t(kBlockLeft);
  }
  // The step at c.E answered otherwise (declined, or a branch RunDirect
  // does not follow): finished here as RunBlock finishes it, its image
  // superseding the fields the steps before left unwritten.
  const TCpuBlockInsn* const e = c.E;
  const unsigned length = e->Head[kInsnLength];
  if (st == kCpuDirectDeclined) {
    st = Finish<MC>(cpu, RunDeclined<false>(cpu, e), e->Head[kInsnCost], length);
  } else {
    WriteDecodeImage(cpu, e);
    st = FinishDirect<MC>(cpu, st, e->Head[kInsnCost], length);
  }
  return CallBackAndLeave(cpu, st);
}

// The first instruction of a kept block that went stale, where its bytes
// at `host` are as they were recorded and it lies within the CS limit: one
// step of it runs as a fresh decode of those bytes would, from the record.
template <int MC>
CPU_INLINE const TCpuBlockInsn* ReplayableFirst(const TCpuContext* cpu, const TCpuBlock* b,
                                                const std::uint8_t* host) {
  const TCpuBlockInsn* e = b->Insn;
  if constexpr (MC != 2) {
    if (!WithinCsLimit(cpu, cpu->Rip, e->Head[kInsnLength])) return nullptr;
  }
  return BytesDiffer(host, e) ? nullptr : e;
}

// One step of the recorded instruction `e`, as RunBlock takes it on a
// versioned page.
template <int MC>
__attribute__((noinline)) TCpuStatus ReplayStep(TCpuContext* cpu, const TCpuBlockInsn* e) {
  cpu->BranchKind = 255;
  cpu->LogBits = 0;
  const unsigned length = e->Head[kInsnLength];
  const std::uint32_t cost = e->Head[kInsnCost];
  if (e->Head[kInsnFlags] & kInsnDirect) {
    ApplyDecodeImage(cpu, e, e->Bytes);
    const TCpuStatus st =
        reinterpret_cast<TCpuDirectHandler>(reinterpret_cast<void (*)()>(e->Handler))(cpu, e);
    if (CPU_LIKELY(st != kCpuDirectDeclined))
      return FinishDirect<MC>(cpu, st == kCpuDirectCodeStored ? TCpuStatus{CPU_DONE} : st, cost, length);
    return Finish<MC>(cpu, RunDeclined<true>(cpu, e), cost, length);
  }
  ApplyDecoded(cpu, e, e->Bytes);
  return Execute<MC>(cpu, e->Handler, cost, length);
}

// Answer of RunMode when the mode left its class.
constexpr std::uint8_t kModeChanged = 0xFF;

CPU_INLINE unsigned ModeClass(TCpuMode mode) {
  return mode == CPU_MODE_LONG ? 2 : mode == CPU_MODE_PROT32 ? 1 : 0;
}

// Runs steps while the mode stays in class MC; returns a step answer that
// ends CpuRun, or kModeChanged.
template <int MC>
std::uint8_t RunMode(TCpuContext* cpu) {
  TCpuCodeCache* const cache = cpu->CodeCache;
  TRecorder rec;
  // A run's first step neither records a block over one that was kept at
  // the same place and went stale, nor renews it: a client that stops after
  // every step (keeping the code page between runs) would otherwise pay for
  // a block at each step of code that rewrites its own page. It replays the
  // stale block's first instruction where its bytes are unchanged, which
  // costs less than entering a block or decoding afresh.
  bool first = true;
  for (;;) {
    const TCpuBlockInsn* replay = nullptr;
    // Direct pages serve only the callbacks that filled them.
    if (CPU_UNLIKELY(cpu->DirectPagesUsed) && (cpu->ReadData != cpu->DirectReadData ||
                                               cpu->WriteData != cpu->DirectWriteData))
      CpuForgetDirectPages(cpu);
    if (cache && !rec.Cache && SlowStartBits(cpu) == 0) {
      const std::uint64_t linear = CodeLinear<MC>(cpu, cpu->Rip);
      if ((linear & ~0xFFFULL) == cpu->CodePageBase && cpu->CodePage) {
        const std::uint8_t* host = cpu->CodePage + (linear & 0xFFF);
        TCpuBlock* b = &cache->Blocks[BlockSlot(host)];
        std::uint8_t answer = kBlockNotEntered;
        if (b->Host == host && b->ModeTag == cpu->Mode + 1) {
          if (b->VersionWord) {
            if (b->VersionWord == cpu->CodePageVersion) {
              if (*b->VersionWord == b->Version || (!first && RenewServed(cpu, b)))
                answer = cpu->QuietSteps != 0   ? RunBlock<MC, true, true, true>(cpu, cache, b)
                         : cpu->StepIgnoresDecode ? RunHookedBlock<MC>(cpu, cache, b)
                                                  : RunBlock<MC, true, false, false>(cpu, cache, b);
              else if (first)
                replay = ReplayableFirst<MC>(cpu, b, host);
            }
          } else {
            answer = RunBlock<MC, false, false, false>(cpu, cache, b);
          }
        }
        if (answer != kBlockNotEntered) {
          if (answer != kBlockLeft) return answer;
          if (ModeClass(cpu->Mode) != MC) return kModeChanged;
          continue;
        }
        // (Unless the page was dropped when served again above.) The
        // first step records only from a page as it finds it (see above).
        if ((!first || b->Host != host) && cpu->CodePageBase == (linear & ~0xFFFULL))
          StartRecording(&rec, cache, cpu, linear, host, !first);
      }
    }
    first = false;
    const TCpuStatus st = replay ? ReplayStep<MC>(cpu, replay) : Step<MC>(cpu, &rec);
    if (rec.Cache && st >= CPU_BRANCH) StopRecording(&rec);
    cpu->LastStatus = st;
    const std::uint8_t answer = cpu->OnStep(cpu, st);
    if (CPU_UNLIKELY(answer >= CPU_STEP_STOP && answer <= CPU_STEP_SWITCH)) {
      StopRecording(&rec);
      return answer;
    }
    // Faults, interrupts and system calls are where the machine does its own
    // work (API calls, exception delivery) before answering; that work may
    // unmap or re-protect the cached code page, so the next fetch goes
    // through the callback again instead of trusting the cached pointer.
    if (CPU_UNLIKELY(st > CPU_BRANCH)) cpu->CodePageBase = CPU_NO_CODE_PAGE;
    if (CPU_UNLIKELY(ModeClass(cpu->Mode) != MC)) {
      StopRecording(&rec);
      return kModeChanged;
    }
    // A plain step changed the page of the block being recorded (a
    // decryptor's store to the bytes that follow it, a stale word a
    // recording would otherwise end at): the block goes on past it where
    // the page, served again, still holds every byte recorded so far, so
    // that the loop is kept whole rather than split at each such store.
    if (rec.Cache && rec.Block.VersionWord && *rec.Block.VersionWord != rec.Block.Version) {
      const std::uint64_t linear = CodeLinear<MC>(cpu, cpu->Rip);
      if (linear == rec.NextLinear && (linear & ~0xFFFULL) == cpu->CodePageBase &&
          cpu->CodePage + (linear & 0xFFF) == rec.NextHost &&
          cpu->CodePageVersion == rec.Block.VersionWord && cache->Flushes == rec.Flushes)
        RenewServed(cpu, &rec.Block);
    }
  }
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

namespace {

// The cache the last machine gave back, kept for the next one: a scan makes
// one machine per emulated file, and a cache taken over this way is already
// in the process's memory, where a new one would be touched page by page.
// Taken and given back whole by atomic exchanges, so that machines on
// two threads never share one.
std::atomic<TCpuCodeCache*> g_SpareCodeCache{nullptr};

}  // namespace

TCpuCodeCache* CpuCreateCodeCache() {
  // A cache whose block slots are empty is empty. Its instruction slots are
  // written before a block refers to them (a flush leaves them as they
  // are), so they are not cleared: they are most of its 1.2 MB. A cache
  // taken over from an earlier machine has the block slots its machine
  // filled cleared here; a new one comes zeroed from calloc, which leaves
  // untouched the pages the system hands out zeroed, so that a machine
  // touches only the slots its code uses.
  if (TCpuCodeCache* spare = g_SpareCodeCache.exchange(nullptr, std::memory_order_acquire))
    return CpuPlaceCodeCache(spare, false);
  void* memory = std::calloc(1, sizeof(TCpuCodeCache));
  return memory ? CpuPlaceCodeCache(memory, true) : nullptr;
}

std::size_t CpuCodeCacheSize() { return sizeof(TCpuCodeCache); }
std::size_t CpuCodeCacheAlignment() { return alignof(TCpuCodeCache); }

TCpuCodeCache* CpuPlaceCodeCache(void* memory, bool fresh) {
  // The same emptying as CpuCreateCodeCache's: zero memory is an empty
  // cache, and a used one has the block slots its code filled cleared.
  auto* cache = static_cast<TCpuCodeCache*>(memory);
  if (!fresh) ClearBlockSlots(cache);
  cache->InsnUsed = 0;
  cache->Flushes = 0;
  cache->DirectDeclined = 0;
  cache->LinkEpoch = 0;
  return cache;
}

void CpuDestroyCodeCache(TCpuCodeCache* cache) {
  if (!cache) return;
  TCpuCodeCache* none = nullptr;
  if (!g_SpareCodeCache.compare_exchange_strong(none, cache, std::memory_order_release))
    std::free(cache);
}

TCpuCodeCacheCounts CpuCountCodeCache(const TCpuCodeCache* cache) {
  TCpuCodeCacheCounts counts{};
  for (const TCpuBlock& b : cache->Blocks) {
    if (!b.Host) continue;
    for (unsigned i = 0; i < b.Count; ++i) {
      const TCpuBlockInsn& e = b.Insn[i];
      if (e.Head[kInsnFlags] & kInsnDirect) ++counts.DirectInsns[e.OpcodeIndex];
    }
  }
  counts.DirectDeclined = cache->DirectDeclined;
  return counts;
}

// The host's MXCSR over a run (cpu_sse_host.h): unsettled at its start,
// the inexact flag as it was at its end. Outside a run HostSseQuiet is
// clear; a run nested in a callback's on the same context leaves both
// fields as the outer run has them.
namespace {
class TSseHostRun {
 public:
  explicit TSseHostRun(TCpuContext* cpu)
      : Cpu(cpu), OuterQuiet(cpu->HostSseQuiet), OuterRestore(cpu->HostSseRestore) {
    cpu->HostSseQuiet = CPU_SSE_HOST ? CPU_SSE_HOST_UNSETTLED : 0;
    cpu->HostSseRestore = 0;
  }
  ~TSseHostRun() {
#if CPU_SSE_HOST
    CpuSseHostRunEnd(Cpu);
#endif
    Cpu->HostSseQuiet = OuterQuiet;
    Cpu->HostSseRestore = OuterRestore;
  }
  TSseHostRun(const TSseHostRun&) = delete;
  TSseHostRun& operator=(const TSseHostRun&) = delete;

 private:
  TCpuContext* Cpu;
  std::uint8_t OuterQuiet, OuterRestore;
};
}  // namespace

std::uint8_t CpuRun(TCpuContext* cpu) {
  const TSseHostRun hostSse(cpu);
  if (!cpu->KeepCodePage) {
    cpu->CodePageBase = CPU_NO_CODE_PAGE;
    cpu->CodePageVersion = nullptr;
  }
  cpu->KeepCodePage = 0;
  for (;;) {
    std::uint8_t answer;
    switch (ModeClass(cpu->Mode)) {
      case 2: answer = RunMode<2>(cpu); break;
      case 1: answer = RunMode<1>(cpu); break;
      default: answer = RunMode<0>(cpu); break;
    }
    if (answer != kModeChanged) return answer;
  }
}
