// Case generator: one instruction form, random and edge operands, every
// ModRM addressing form, prefixes, both modes. Memory operands are aimed at
// the data window by solving the address for the base (or displacement), so
// the registers that feed an address keep the values that make it land.
#include <algorithm>

#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

using namespace host_cpu;

class Gen {
 public:
  explicit Gen(std::mt19937_64& rng) : rng_(rng) {}
  std::uint64_t Bits() { return rng_(); }
  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }

  // Operand values: half edge values (around zero and the sign boundaries of
  // every width), half random; sometimes random upper bits over an edge value.
  std::uint64_t Value() {
    static constexpr std::uint64_t kEdges[] = {
        0, 1, 2, 3, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x10000,
        0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000ull, 0x7FFFFFFFFFFFFFFFull,
        0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFEull, 0x0F, 0x10,
        0x99, 0x9A, 0x0A, 0x8000000000000001ull};
    switch (Int(0, 3)) {
      case 0:
        return kEdges[Int(0, sizeof(kEdges) / sizeof(kEdges[0]) - 1)];
      case 1: {
        std::uint64_t e = kEdges[Int(0, sizeof(kEdges) / sizeof(kEdges[0]) - 1)];
        return (Bits() & 0xFFFFFFFF00000000ull) | (e & 0xFFFFFFFF);
      }
      case 2:
        return Bits() & (Chance(0.5) ? 0xFF : 0xFFFF);
      default:
        return Bits();
    }
  }

  unsigned Count() {
    static constexpr unsigned kCounts[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255};
    return Chance(0.7) ? kCounts[Int(0, sizeof(kCounts) / sizeof(kCounts[0]) - 1)]
                       : static_cast<unsigned>(Int(0, 255));
  }

 private:
  std::mt19937_64& rng_;
};

struct Built {
  std::vector<std::uint8_t> bytes;
  int disp_at = -1;      // offset of a disp32 to fix for RIP-relative addressing
  std::uint64_t rip_target = 0;
};

struct BuildOptions {
  bool register_only = false;  // part of a run: no memory access, no LOCK, no padding
};

// Builds one case; false when this draw is not usable (the caller redraws).
bool BuildOne(const Form& f, Gen& g, Mode mode, OracleCase& oc, const BuildOptions& opt = {}) {
  const bool m64 = mode == Mode::k64;
  Case& c = oc.c;
  c = Case{};
  c.mode = mode;
  // Now and then the instruction runs over the boundary between the pad's
  // two pages, or over the pad's end into unmapped memory.
  if (opt.register_only) {
    // The run's builder places it.
  } else if (g.Chance(0.08)) {
    c.address = kPadBase + 0x1000 - static_cast<std::uint64_t>(g.Int(1, 14));
  } else if (g.Chance(0.03)) {
    c.address = kPadBase + kPadSize - static_cast<std::uint64_t>(g.Int(1, 14));
  }
  const std::uint64_t at = c.address;
  oc.form = f.name;
  for (int i = 0; i < 16; ++i) c.in.gpr[i] = m64 || i < 8 ? g.Value() : 0;
  c.in.rflags = g.Bits() & kStatusFlags;
  if (g.Chance(0.2)) c.in.rflags |= kFlagDF;
  if (g.Chance(0.02)) c.in.rflags |= kFlagTF;
  if (g.Chance(0.04)) c.in.rflags |= kFlagAC;
  for (auto& b : c.window) b = static_cast<std::uint8_t>(g.Bits());

  // ---- prefixes
  std::vector<std::uint8_t> legacy;
  bool opsize = !(f.traits & kNoOpsize) && g.Chance(0.25);
  bool addr = g.Chance(0.12);
  const bool has_modrm = f.digit != -2;
  const bool wants_mem_seg = has_modrm || f.imm == Imm::kMoffs || (f.traits & (kXlat | kString));
  int seg = -1;
  if (!(f.traits & kNoSegment) && g.Chance(0.15)) {
    static constexpr std::uint8_t kSegs64[] = {0x26, 0x2E, 0x36, 0x3E, 0x65};
    static constexpr std::uint8_t kSegs32[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65};
    // 64-bit FS has the host's thread block behind it: only where nothing is addressed.
    seg = m64 ? (wants_mem_seg ? kSegs64[g.Int(0, 4)] : (g.Chance(0.5) ? 0x64 : 0x65))
              : kSegs32[g.Int(0, g.Chance(0.9) ? 3 : 5)];
    // A write through CS faults before the read on the host; the modelled
    // processor reads first (see kCsOverride32).
    if (!m64 && seg == 0x2E && wants_mem_seg && !(f.traits & kCsOverride32)) seg = 0x3E;
  }
  if ((f.traits & kCsOverride32) && !m64 && wants_mem_seg) seg = 0x2E;
  bool lock = false;
  if (opt.register_only) {
    // A LOCK on a register operand is #UD: it would end the run at once.
  } else if ((f.traits & kLockable) && g.Chance(0.15)) {
    lock = true;
  } else if (!(f.traits & kLockable) && g.Chance(0.01)) {
    lock = true;  // #UD either way
  }
  if (opsize) legacy.push_back(0x66);
  if (addr) legacy.push_back(0x67);
  if (seg >= 0) legacy.push_back(static_cast<std::uint8_t>(seg));
  if (lock) legacy.push_back(0xF0);
  if (f.traits & kRep) legacy.push_back(0xF3);
  if (f.traits & kRepne) legacy.push_back(0xF2);
  std::shuffle(legacy.begin(), legacy.end(), std::mt19937_64(g.Bits()));
  std::uint8_t rex = 0;
  if (m64 && g.Chance(0.5)) rex = static_cast<std::uint8_t>(0x40 | g.Int(0, 15));
  // A REX before a legacy prefix is discarded: test that now and then.
  const bool stale_rex = rex && !legacy.empty() && g.Chance(0.05);
  const std::uint8_t stale = stale_rex ? rex : 0;
  if (stale_rex) rex = 0;
  const bool rex_w = rex & 8;

  // Sizes.
  unsigned osz;
  if (f.traits & kByteOp) osz = 1;
  else if (m64) osz = rex_w ? 8 : (opsize ? 2 : 4);
  else osz = opsize ? 2 : 4;
  const unsigned asz = m64 ? (addr ? 4 : 8) : (addr ? 2 : 4);

  Built b;
  if (stale) b.bytes.push_back(stale);
  b.bytes.insert(b.bytes.end(), legacy.begin(), legacy.end());
  if (rex) b.bytes.push_back(rex);
  const bool rex_b = rex & 1, rex_x = rex & 2;

  // Stack and frame pointers inside the window.
  if (f.traits & (kStack | kFrame)) {
    std::uint64_t sp = kWindowBase + 0x80 + static_cast<std::uint64_t>(g.Int(-0x20, 0x20));
    if (g.Chance(0.8)) sp &= ~7ull;
    // At the edges of the data region: pushes below its start and pops past
    // its end fault, and must leave rSP as it was.
    if (g.Chance(0.03)) sp = kDataBase + static_cast<std::uint64_t>(g.Int(0, 9));
    else if (g.Chance(0.03)) sp = kDataBase + kDataSize - static_cast<std::uint64_t>(g.Int(0, 9));
    c.in.gpr[4] = m64 || g.Chance(0.5) ? sp : sp | (g.Bits() << 32);  // 32-bit code sees ESP only
    std::uint64_t bp = kWindowBase + 0x90 + static_cast<std::uint64_t>(g.Int(-0x10, 0x40));
    if (g.Chance(0.8)) bp &= ~7ull;
    if (f.traits & kFrame) c.in.gpr[5] = bp;
  }
  if (f.traits & kLoop) c.in.gpr[1] = g.Chance(0.6) ? static_cast<std::uint64_t>(g.Int(0, 2)) |
                                                          (g.Chance(0.3) ? g.Bits() << 32 : 0)
                                                    : g.Value();
  if (f.traits & kCountCl) c.in.gpr[1] = (c.in.gpr[1] & ~0xFFull) | g.Count();
  if (f.traits & kDivide && g.Chance(0.8)) {
    // Mostly in range: divisor above the high half of the dividend.
    c.in.gpr[2] = g.Chance(0.5) ? 0 : g.Bits() & 0xFF;
  }

  // ---- opcode
  std::uint8_t op_last = f.op[f.oplen - 1];
  unsigned opreg = 0;
  if (f.traits & kRegInOpcode) {
    opreg = static_cast<unsigned>(g.Int(0, 7));
    op_last = static_cast<std::uint8_t>((op_last & 0xF8) | opreg);
  }
  for (int i = 0; i + 1 < f.oplen; ++i) b.bytes.push_back(f.op[i]);
  b.bytes.push_back(op_last);
  const unsigned opcode_index = f.oplen == 2 ? 0x100u + op_last : op_last;

  // ---- ModRM
  unsigned digit = 0;
  bool memory = false;
  std::uint64_t target = 0;
  if (has_modrm) {
    int mod;
    if (f.traits & kMemOnly) mod = g.Int(0, 2);
    else if ((f.traits & kRegOnly) || opt.register_only) mod = 3;
    else mod = g.Chance(0.35) ? 3 : g.Int(0, 2);
    unsigned reg = f.digit >= 0 ? static_cast<unsigned>(f.digit) : static_cast<unsigned>(g.Int(0, 7));
    digit = reg;
    unsigned rm = static_cast<unsigned>(g.Int(0, 7));
    b.bytes.push_back(static_cast<std::uint8_t>((mod << 6) | (reg << 3) | rm));
    if (mod != 3) {
      memory = true;
      const std::uint64_t seg_base = (m64 && seg == 0x65) ? kGsBase : 0;
      // Aim inside the window with room for 16 bytes on each side; now and
      // then misaligned on purpose, or at the data region's last bytes.
      target = kWindowBase + 16 + static_cast<std::uint64_t>(g.Int(0, kWindowSize - 48));
      if (g.Chance(0.5)) target &= ~static_cast<std::uint64_t>(std::min(osz, 8u) - 1);
      if (g.Chance(0.02)) target = kDataBase + kDataSize - static_cast<std::uint64_t>(g.Int(1, 4));
      if (g.Chance(0.01)) target = 0x40000000;
      // Not canonical: #GP, or #SS through a stack-based address.
      if (asz == 8 && g.Chance(0.01)) target = 0x8000000000000000ull + (g.Bits() & 0xFFFF);
      const std::uint64_t want = target - seg_base;
      if (asz == 2) {
        // 16-bit addressing cannot reach the window: check the fault address.
        if (mod == 1) b.bytes.push_back(static_cast<std::uint8_t>(g.Bits()));
        if (mod == 2 || (mod == 0 && rm == 6)) {
          b.bytes.push_back(static_cast<std::uint8_t>(g.Bits()));
          b.bytes.push_back(static_cast<std::uint8_t>(g.Bits()));
        }
      } else {
        const bool sib = rm == 4;
        unsigned scale = 0, index = 4, base = rm;
        if (sib) {
          scale = static_cast<unsigned>(g.Int(0, 3));
          index = static_cast<unsigned>(g.Int(0, 7));
          base = static_cast<unsigned>(g.Int(0, 7));
          b.bytes.push_back(static_cast<std::uint8_t>((scale << 6) | (index << 3) | base));
        }
        const bool no_base = mod == 0 && base == 5;
        const bool rip_rel = !sib && no_base && m64;
        const unsigned index_reg = index + (rex_x ? 8 : 0);
        const bool has_index = sib && index_reg != 4;
        const unsigned base_reg = base + (rex_b ? 8 : 0);
        std::int64_t disp = 0;
        int disp_bytes = mod == 1 ? 1 : (mod == 2 || no_base) ? 4 : 0;
        if (disp_bytes == 1) disp = static_cast<std::int8_t>(g.Bits());
        if (disp_bytes == 4) disp = g.Chance(0.5) ? g.Int(-0x100, 0x100) : static_cast<std::int32_t>(g.Bits());
        const std::uint64_t amask = asz == 8 ? ~0ull : 0xFFFFFFFFull;
        std::uint64_t iv = 0;
        const std::uint64_t s = 1ull << scale;
        if (has_index) {
          iv = static_cast<std::uint64_t>(static_cast<std::int64_t>(g.Int(-64, 64)));
          if (asz == 4 && g.Chance(0.5)) iv = (iv & 0xFFFFFFFF) | (g.Bits() << 32);
          c.in.gpr[index_reg] = iv;
        }
        if (rip_rel) {
          b.disp_at = static_cast<int>(b.bytes.size());
          b.rip_target = want;
          disp = 0;
        } else if (no_base) {
          disp = static_cast<std::int32_t>(static_cast<std::uint32_t>(want - iv * s));
          if (asz == 8 && static_cast<std::uint64_t>(disp) + iv * s != want) return false;
        } else if (has_index && index_reg == base_reg) {
          const std::int64_t r = (static_cast<std::int64_t>(want) - disp) / static_cast<std::int64_t>(s + 1);
          c.in.gpr[base_reg] = static_cast<std::uint64_t>(r);
          // The division rounds: record where the operand really is.
          target = ((static_cast<std::uint64_t>(r) * (s + 1) + static_cast<std::uint64_t>(disp)) & amask) +
                   seg_base;
        } else {
          std::uint64_t bv = want - iv * s - static_cast<std::uint64_t>(disp);
          if (asz == 4) {
            bv &= amask;
            if (g.Chance(0.5)) bv |= g.Bits() << 32;  // ignored upper half
          }
          c.in.gpr[base_reg] = bv;
        }
        for (int i = 0; i < disp_bytes; ++i)
          b.bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(disp) >> (8 * i)));
      }
    }
    if (f.traits & kSelector) {
      // Selectors of the host's GDT: null with each RPL, the user entries
      // with right and wrong RPLs, kernel entries, the TSS and LDT
      // descriptors, the empty thread-storage entries, and indexes past
      // the table. Not 0x23 (present or not by kernel) nor the per-CPU
      // entry 0x78-0x7F (its limit varies), nor LDT selectors (whether a
      // test process has one depends on the tests that ran before).
      static constexpr std::uint16_t kSelectors[] = {
          0x00, 0x01, 0x02, 0x03, 0x2B, 0x2B, 0x2B, 0x28, 0x29, 0x2A, 0x33, 0x33, 0x30,
          0x08, 0x0B, 0x10, 0x13, 0x18, 0x1B, 0x40, 0x43, 0x50, 0x53, 0x63, 0x6B, 0x73};
      std::uint16_t sel = kSelectors[g.Int(0, sizeof(kSelectors) / sizeof(kSelectors[0]) - 1)];
      if (g.Chance(0.1)) sel = static_cast<std::uint16_t>((g.Int(16, 8191) << 3) | g.Int(0, 3));
      if (mod == 3) {
        std::uint64_t& r = c.in.gpr[rm + (rex_b ? 8 : 0)];
        r = (r & ~0xFFFFull) | sel;
      } else if (target >= kWindowBase && target + 2 <= kWindowBase + kWindowSize) {
        c.window[target - kWindowBase] = static_cast<std::uint8_t>(sel);
        c.window[target - kWindowBase + 1] = static_cast<std::uint8_t>(sel >> 8);
      }
    }
  }

  // ---- immediate
  unsigned count = 1;
  int rel_at = -1;
  unsigned rel_size = 0;
  auto put = [&](std::uint64_t v, unsigned n) {
    for (unsigned i = 0; i < n; ++i) b.bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  const unsigned zsize = (osz == 1) ? 1 : (osz == 2 ? 2 : 4);
  switch (f.imm) {
    case Imm::kNone:
      break;
    case Imm::kB:
      if (f.traits & kCount) {
        count = g.Count();
        put(count, 1);
      } else {
        std::uint64_t v = g.Value();
        if ((f.traits & kNoInt80) && (v & 0xFF) == 0x80) v = 0x81;
        put(v, 1);
      }
      break;
    case Imm::kW:
      put(g.Chance(0.5) ? static_cast<std::uint64_t>(g.Int(0, 32)) : g.Value(), 2);
      break;
    case Imm::kWB:
      put(g.Chance(0.7) ? static_cast<std::uint64_t>(g.Int(0, 24)) : g.Value(), 2);
      put(g.Chance(0.8) ? static_cast<std::uint64_t>(g.Int(0, 3)) : g.Bits(), 1);
      break;
    case Imm::kZ:
      put(g.Value(), zsize);
      break;
    case Imm::kV:
      put(g.Value(), osz == 8 ? 8 : zsize);
      break;
    case Imm::kMoffs: {
      const std::uint64_t seg_base = (m64 && seg == 0x65) ? kGsBase : 0;
      std::uint64_t t = kWindowBase + static_cast<std::uint64_t>(g.Int(0, kWindowSize - 8));
      if (g.Chance(0.05)) t = 0x40000000;
      memory = true;
      put(t - seg_base, asz);
      break;
    }
    case Imm::kRel8: {
      rel_at = static_cast<int>(b.bytes.size());
      rel_size = 1;
      put(g.Chance(0.05) ? 0xFE : g.Bits(), 1);
      break;
    }
    case Imm::kRelZ: {
      // 66 makes the displacement 16 bits in 64-bit code too, as on AMD
      // processors (Intel ignores it there: the host difference table).
      const unsigned n = opsize ? 2 : 4;
      std::int64_t d = g.Chance(0.8) ? g.Int(-0x7E0, 0x7E0) : static_cast<std::int32_t>(g.Bits());
      rel_at = static_cast<int>(b.bytes.size());
      rel_size = n;
      put(static_cast<std::uint64_t>(d), n);
      break;
    }
  }
  if (f.traits & kString) {
    // Source (segment override applies) and destination (always ES) in the
    // window, a few iterations; 16-bit addressing cannot reach it.
    const std::uint64_t seg_base = (m64 && seg == 0x65) ? kGsBase : 0;
    const std::uint64_t mid = kWindowBase + kWindowSize / 2;
    std::uint64_t si = mid + static_cast<std::uint64_t>(g.Int(-0x30, 0x30)) - seg_base;
    std::uint64_t di = mid + static_cast<std::uint64_t>(g.Int(-0x30, 0x30));
    if (asz == 4 && m64 && g.Chance(0.5)) si |= g.Bits() << 32, di |= g.Bits() << 32;
    c.in.gpr[6] = si;
    c.in.gpr[7] = di;
    c.in.gpr[1] = g.Chance(0.8) ? static_cast<std::uint64_t>(g.Int(0, 6)) : g.Value();
    if (g.Chance(0.3)) std::copy(c.window + 0x40, c.window + 0x60, c.window + 0x80);  // equal runs for CMPS
    memory = true;
  }
  if (f.traits & kXlat) {
    const std::uint64_t seg_base = (m64 && seg == 0x65) ? kGsBase : 0;
    const std::uint64_t al = c.in.gpr[0] & 0xFF;
    std::uint64_t bx = kWindowBase + static_cast<std::uint64_t>(g.Int(0, kWindowSize - 1)) - al - seg_base;
    if (asz == 4 && m64 && g.Chance(0.5)) bx = (bx & 0xFFFFFFFF) | (g.Bits() << 32);
    c.in.gpr[3] = bx;
    memory = true;
  }
  if (f.traits & kCountCl) count = c.in.gpr[1] & 0xFF;
  if ((f.traits & kReturn) && g.Chance(0.7)) {
    // A return address near the instruction, so most returns land in the pad.
    const std::uint64_t sp = m64 ? c.in.gpr[4] : c.in.gpr[4] & 0xFFFFFFFF;
    std::uint64_t to = kTestAddr + static_cast<std::uint64_t>(g.Int(-0x700, 0x700));
    if (to + 16 > at && to < at + 16) to = at + 16;  // not into its own bytes
    const unsigned n = m64 ? (opsize ? 2 : 8) : (opsize ? 2 : 4);
    if (sp >= kWindowBase && sp + n <= kWindowBase + kWindowSize)
      for (unsigned i = 0; i < n; ++i) c.window[sp - kWindowBase + i] = static_cast<std::uint8_t>(to >> (8 * i));
  }

  if ((f.traits & kSelector) && (f.traits & kStack) && !has_modrm) {
    // POP of a segment register: a selector on the stack top.
    const std::uint64_t sp = m64 ? c.in.gpr[4] : c.in.gpr[4] & 0xFFFFFFFF;
    static constexpr std::uint16_t kSelectors[] = {0x00, 0x03, 0x2B, 0x2B, 0x28, 0x33, 0x18, 0x1B,
                                                   0x40, 0x63, 0x0100};
    const std::uint16_t sel = kSelectors[g.Int(0, sizeof(kSelectors) / sizeof(kSelectors[0]) - 1)];
    if (sp >= kWindowBase && sp + 2 <= kWindowBase + kWindowSize) {
      c.window[sp - kWindowBase] = static_cast<std::uint8_t>(sel);
      c.window[sp - kWindowBase + 1] = static_cast<std::uint8_t>(sel >> 8);
    }
  }

  if (b.bytes.size() > 15) return false;
  if (!opt.register_only && g.Chance(0.03)) {
    // Pad with redundant DS prefixes (ignored in 64-bit mode, the flat
    // default in 32-bit mode) to exactly 15 bytes, which runs, or 16,
    // which is #GP.
    const std::size_t want = g.Chance(0.5) ? 15 : 16;
    if (b.bytes.size() < want) {
      const std::size_t pad = want - b.bytes.size();
      b.bytes.insert(b.bytes.begin(), pad, 0x3E);
      if (b.disp_at >= 0) b.disp_at += static_cast<int>(pad);
      if (rel_at >= 0) rel_at += static_cast<int>(pad);
    }
  }
  if (b.disp_at >= 0) {
    const std::uint64_t next = at + b.bytes.size();
    const std::uint32_t d = static_cast<std::uint32_t>(b.rip_target - next);
    for (int i = 0; i < 4; ++i) b.bytes[b.disp_at + i] = static_cast<std::uint8_t>(d >> (8 * i));
  }
  c.length = static_cast<std::uint8_t>(b.bytes.size());
  if (rel_at >= 0) {
    // A branch into its own bytes would run them as the next instruction:
    // single-step such cases so the host stops right after the branch.
    std::uint64_t d = 0;
    for (unsigned i = 0; i < rel_size; ++i) d |= std::uint64_t{b.bytes[rel_at + i]} << (8 * i);
    const std::int64_t rel = rel_size == 1 ? static_cast<std::int8_t>(d)
                             : rel_size == 2 ? static_cast<std::int16_t>(d)
                                             : static_cast<std::int32_t>(d);
    std::uint64_t to = at + c.length + static_cast<std::uint64_t>(rel);
    if (!m64 && (opsize || rel_size == 2)) to &= 0xFFFF;
    if (to >= at && to < at + c.length) c.in.rflags |= kFlagTF;
  }
  std::copy(b.bytes.begin(), b.bytes.end(), c.code);

  bool skip = false;
  oc.undefined_flags = UndefinedFlags(opcode_index, digit, count, osz, &skip);
  oc.opcode = opcode_index;
  oc.digit = digit;
  oc.size = osz;
  oc.count = count;
  oc.memory = memory;
  oc.target = target;
  oc.lock = lock;
  oc.opsize_prefix = opsize;
  oc.address_size = asz;
  if (!m64) {
    for (int i = 8; i < 16; ++i) c.in.gpr[i] = 0;
  }
  return !skip;
}

}  // namespace

void Generate(const Form& f, std::mt19937_64& rng, int count, std::vector<OracleCase>& out) {
  Gen g(rng);
  for (int i = 0; i < count;) {
    Mode mode;
    if (f.traits & kOnly64) mode = Mode::k64;
    else if (f.traits & kOnly32) mode = Mode::k32;
    else mode = g.Chance(0.5) ? Mode::k64 : Mode::k32;
    OracleCase oc;
    if (!BuildOne(f, g, mode, oc)) continue;
    out.push_back(oc);
    ++i;
  }
}

std::vector<OracleCase> GenerateAll(const Form* forms, std::size_t n, int per_form,
                                    std::uint64_t seed) {
  std::vector<OracleCase> out;
  std::mt19937_64 rng(seed);
  for (std::size_t i = 0; i < n; ++i) Generate(forms[i], rng, per_form, out);
  return out;
}

std::vector<OracleCase> GenerateSequences(const Form* forms, std::size_t n, int count,
                                          std::uint64_t seed) {
  std::vector<OracleCase> out;
  std::mt19937_64 rng(seed);
  Gen g(rng);
  BuildOptions opt;
  opt.register_only = true;
  while (static_cast<int>(out.size()) < count) {
    // 32-bit runs are generated whatever the host: RunSuite sends them to
    // an oracle that can run them, or counts them as skipped.
    const Mode mode = g.Chance(0.5) ? Mode::k32 : Mode::k64;
    auto draw = [&](OracleCase& oc) {
      for (;;) {
        const Form& f = forms[g.Int(0, static_cast<int>(n) - 1)];
        if ((f.traits & kOnly64) && mode != Mode::k64) continue;
        if ((f.traits & kOnly32) && mode != Mode::k32) continue;
        if (BuildOne(f, g, mode, oc, opt)) return;
      }
    };
    OracleCase run;
    draw(run);  // the first instruction's state is the run's
    run.form = "run";
    const int more = g.Int(1, 4);
    for (int i = 0; i < more; ++i) {
      OracleCase next;
      draw(next);
      if (run.c.length + next.c.length > sizeof(run.c.code)) break;
      std::copy(next.c.code, next.c.code + next.c.length, run.c.code + run.c.length);
      run.c.length = static_cast<std::uint8_t>(run.c.length + next.c.length);
      run.c.steps++;
      run.undefined_flags |= next.undefined_flags;
    }
    // Wholly inside the pad; now and then across its middle page boundary.
    if (g.Chance(0.3)) run.c.address = kPadBase + 0x1000 - static_cast<std::uint64_t>(g.Int(1, run.c.length));
    out.push_back(run);
  }
  return out;
}

int Scaled(int per_form) {
#if defined(__SANITIZE_ADDRESS__)
  return std::max(1, per_form / 8);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return std::max(1, per_form / 8);
#else
  return per_form;
#endif
#else
  return per_form;
#endif
}

}  // namespace oracle
