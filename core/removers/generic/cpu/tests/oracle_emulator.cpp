// The emulator side of the oracle: a TCpuContext set up like the host
// child's user-mode thread, a flat test memory with the host runner's layout
// behind its callbacks, one step of CpuRun, and the comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <cstring>

#include <sys/mman.h>

#include "cpu/cpu_context.h"
#include "cpu/cpu_simd.h"
#include "cpu/tests/oracle/oracle.h"

namespace oracle {
namespace {

using namespace host_cpu;

constexpr std::uint32_t kPageWritable = 0x2;
constexpr std::uint32_t kPageDirty = 0x20;

struct Region {
  std::uint64_t base;
  std::uint64_t size;
  std::uint8_t* bytes;
  std::vector<std::uint32_t> state;  // one page-state word per page
};

// Guest memory of one case: the pad (code) and the data region, as the host
// child maps them; anything else is absent and faults like an unmapped page.
struct TestMemory {
  std::vector<std::uint8_t> pad_bytes, data_bytes;
  Region regions[2];
  // The descriptor tables: reached only by the processor's own accesses
  // (AccessMemory), as user code cannot reach the host's GDT either.
  std::vector<std::uint8_t> tables = HostGdt();

  explicit TestMemory(const Case& c) : pad_bytes(kPadSize + 4096), data_bytes(kDataSize + 4096) {
    // Page-aligned host storage so that a cached code page is 4,096 bytes.
    auto align = [](std::vector<std::uint8_t>& v) {
      auto p = reinterpret_cast<std::uintptr_t>(v.data());
      return reinterpret_cast<std::uint8_t*>((p + 4095) & ~std::uintptr_t{4095});
    };
    regions[0] = {kPadBase, kPadSize, align(pad_bytes), std::vector<std::uint32_t>(kPadSize / 4096, kPageWritable)};
    regions[1] = {kDataBase, kDataSize, align(data_bytes), std::vector<std::uint32_t>(kDataSize / 4096, kPageWritable)};
    std::memset(regions[0].bytes, 0xCC, kPadSize);
    if (c.address >= kPadBase && c.address < kPadBase + kPadSize) {
      const std::uint64_t room = kPadBase + kPadSize - c.address;
      std::memcpy(regions[0].bytes + (c.address - kPadBase), c.code, std::min<std::uint64_t>(c.length, room));
    }
    std::memset(regions[1].bytes, 0, kDataSize);
    std::memcpy(regions[1].bytes + (kWindowBase - kDataBase), c.window, kWindowSize);
  }

  // Host bytes for [address, address + count), or null with *bad set to the
  // first guest byte that is not mapped.
  std::uint8_t* Find(std::uint64_t address, std::uint64_t count, Region** region, std::uint64_t* bad) {
    for (Region& r : regions) {
      if (address >= r.base && address - r.base < r.size) {
        if (count > r.size - (address - r.base)) {
          *bad = r.base + r.size;
          return nullptr;
        }
        *region = &r;
        return r.bytes + (address - r.base);
      }
    }
    *bad = address;
    return nullptr;
  }
};

TestMemory* Mem(TCpuContext* cpu) { return static_cast<TestMemory*>(cpu->HostSlot[4]); }

TCpuStatus PageFault(TCpuContext* cpu, std::uint64_t address, std::uint32_t code) {
  cpu->Cr[2] = address;
  cpu->ErrorCode = code;  // not present, user mode; W and I as the access
  return CPU_FAULT_PF;
}

TCpuStatus ReadCode(TCpuContext* cpu, std::uint64_t address, std::uint64_t count, void* buffer) {
  Region* r = nullptr;
  std::uint64_t bad = 0;
  std::uint8_t* p = Mem(cpu)->Find(address, count, &r, &bad);
  if (!p) return PageFault(cpu, bad, 0x14);
  std::memcpy(buffer, p, count);
  const std::uint64_t last = address + count - 1;
  const std::uint64_t page = last & ~0xFFFull;  // the page the fetch continues in
  cpu->CodePageBase = page;
  cpu->CodePage = r->bytes + (page - r->base);
  return CPU_DONE;
}

TCpuStatus ReadData(TCpuContext* cpu, std::uint64_t address, std::uint64_t count, void* buffer) {
  Region* r = nullptr;
  std::uint64_t bad = 0;
  std::uint8_t* p = Mem(cpu)->Find(address, count, &r, &bad);
  // The read of a read-modify-write faults as a write (W, bit 1).
  if (!p) return PageFault(cpu, bad, cpu->ReadForWrite ? 0x6 : 0x4);
  std::memcpy(buffer, p, count);
  cpu->LastReadHost = p;
  cpu->LastReadPageFlags = &r->state[(address - r->base) >> 12];
  const bool crosses = count && ((address ^ (address + count - 1)) >> 12) != 0;
  cpu->NoDirectWrite = static_cast<std::uint8_t>((cpu->NoDirectWrite & ~1u) | (crosses ? 1u : 0u));
  return CPU_DONE;
}

TCpuStatus WriteData(TCpuContext* cpu, std::uint64_t address, std::uint64_t count, const void* buffer) {
  Region* r = nullptr;
  std::uint64_t bad = 0;
  std::uint8_t* p = Mem(cpu)->Find(address, count, &r, &bad);
  if (!p) return PageFault(cpu, bad, 0x6);
  std::memcpy(p, buffer, count);
  for (std::uint64_t a = address & ~0xFFFull; a <= address + count - 1; a += 4096)
    r->state[(a - r->base) >> 12] |= kPageDirty;
  return CPU_DONE;
}

TCpuStatus AccessMemory(TCpuContext* cpu, std::uint8_t kind, std::uint64_t address,
                        std::uint64_t count, void* buffer, std::uint64_t* done) {
  std::vector<std::uint8_t>& tables = Mem(cpu)->tables;
  if (address >= kTablesBase && address - kTablesBase < tables.size() &&
      count <= tables.size() - (address - kTablesBase)) {
    std::uint8_t* t = tables.data() + (address - kTablesBase);
    if (kind == CPU_ACCESS_WRITE) std::memcpy(t, buffer, count);
    else std::memcpy(buffer, t, count);
    if (done) *done = count;
    return CPU_DONE;
  }
  Region* r = nullptr;
  std::uint64_t bad = 0;
  std::uint8_t* p = Mem(cpu)->Find(address, count, &r, &bad);
  if (done) *done = 0;
  if (!p)
    return PageFault(cpu, bad,
                     kind == CPU_ACCESS_WRITE || cpu->ReadForWrite ? 0x6
                     : kind == CPU_ACCESS_FETCH                    ? 0x14
                                                                   : 0x4);
  if (kind == CPU_ACCESS_WRITE) std::memcpy(p, buffer, count);
  else std::memcpy(buffer, p, count);
  if (done) *done = count;
  return CPU_DONE;
}

// Runs the case's instructions: stops after the last one, or at the first
// step that did not simply complete (a fault, a trap).
std::uint8_t StopAfterTheCase(TCpuContext* cpu, TCpuStatus status) {
  auto* left = static_cast<unsigned*>(cpu->HostSlot[5]);
  if (status >= CPU_BRANCH || --*left == 0) return CPU_STEP_STOP;
  return 0;
}

// User mode has no port access: the machine refuses every port.
TCpuStatus RefusePort(TCpuContext* cpu, std::uint8_t, std::uint16_t, std::uint8_t, void*) {
  cpu->ErrorCode = 0;
  return CPU_FAULT_GP;
}

TCpuSegment Flat(std::uint16_t selector, std::uint8_t access, std::uint8_t flags) {
  TCpuSegment s{};
  s.Base = 0;
  s.Limit = 0xFFFFFFFF;
  s.Access = access;
  s.Flags = flags;
  s.Selector = selector;
  return s;
}

std::int64_t StrayWrite(const std::uint8_t* data) {
  const std::uint64_t ws = kWindowBase - kDataBase, we = ws + kWindowSize;
  for (std::uint64_t i = 0; i < kDataSize; ++i)
    if ((i < ws || i >= we) && data[i] != 0) return static_cast<std::int64_t>(i);
  return -1;
}

}  // namespace

std::vector<std::uint8_t> HostGdt(std::uint64_t ldt_base, std::uint32_t ldt_limit) {
  std::vector<std::uint8_t> g(16 * 8, 0);
  auto put = [&g](unsigned index, std::uint64_t raw) {
    for (int i = 0; i < 8; ++i) g[8 * index + i] = static_cast<std::uint8_t>(raw >> (8 * i));
  };
  put(1, 0x00CF9B000000FFFFull);  // kernel 32-bit code
  put(2, 0x00AF9B000000FFFFull);  // kernel 64-bit code
  put(3, 0x00CF93000000FFFFull);  // kernel data
  // User 32-bit code (0x23). A kernel that does not run 32-bit code
  // clears the descriptor, so loading the selector faults as a bad one.
  put(4, Supports32BitMode() ? 0x00CFFB000000FFFFull : 0);
  put(5, 0x00CFF3000000FFFFull);  // user data (0x2B)
  put(6, 0x00AFFB000000FFFFull);  // user 64-bit code (0x33)
  put(8, 0x00008B0000000067ull);  // busy TSS, 16 bytes
  const std::uint64_t ldt = 0x0000820000000000ull | (ldt_limit & 0xFFFF) |
                            ((ldt_base & 0xFFFFFF) << 16) | ((ldt_base >> 24 & 0xFF) << 56);
  put(10, ldt);
  put(11, ldt_base >> 32);
  // 12-14: the thread-storage entries, empty in a 64-bit process; 15: the
  // per-CPU entry, whose limit differs from processor to processor (cases
  // keep away from it).
  g.resize(0x80);
  return g;
}

Result RunOnEmulator(const Case& c) {
  const bool m64 = c.mode == Mode::k64;
  TestMemory mem(c);
  // Both ways of fetching code and of storing a read-modify-write result
  // must give the same answer: pick them from the case's bytes, so a
  // failing case repeats with the same choice.
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : c.code) h = (h ^ b) * 16777619u;
  for (int i = 0; i < 8; ++i) h = (h ^ static_cast<std::uint32_t>(c.in.gpr[i])) * 16777619u;
  if (h & 0x10)
    for (std::uint32_t& w : mem.regions[1].state) w |= 0x100000;  // shared page: no direct store
  static TCpuContext cpu;  // large; one at a time
  CpuReset(&cpu);
  cpu.Options = (h & 0x20) ? 0 : CPU_OPT_FAST_FETCH;  // user mode: CPL from CS
  cpu.Mode = m64 ? CPU_MODE_LONG : CPU_MODE_PROT32;
  cpu.StackSize = m64 ? 8 : 4;
  cpu.Cr[0] = 0x80050033;  // PG AM WP NE ET MP PE, as Linux runs user code
  // Access bit 0 is "writable" in the segment cache: code is not.
  cpu.Seg[CPU_SEG_CS] = Flat(m64 ? kCs64 : kCs32, 0xFA, m64 ? 0xAF : 0xCF);
  for (int s : {CPU_SEG_ES, CPU_SEG_SS, CPU_SEG_DS}) cpu.Seg[s] = Flat(kUserDs, 0xF3, 0xCF);
  if (m64) {
    cpu.Seg[CPU_SEG_FS] = Flat(0, 0xF3, 0);
    cpu.Seg[CPU_SEG_GS] = Flat(0, 0xF3, 0);
    cpu.Seg[CPU_SEG_GS].Base = kGsBase;
    cpu.Msr[CPU_MSR_GS_BASE].Value = kGsBase;
    cpu.Msr[CPU_MSR_EFER].Value = 0xD01;  // SCE LME LMA NXE
  } else {
    // Null FS and GS: any use faults, as in the host's compatibility mode.
    cpu.Seg[CPU_SEG_FS] = TCpuSegment{};
    cpu.Seg[CPU_SEG_GS] = TCpuSegment{};
  }
  cpu.Gdtr = {kTablesBase, static_cast<std::uint32_t>(mem.tables.size() - 1), 0, 0, 0};
  cpu.ReadCode = ReadCode;
  cpu.ReadData = ReadData;
  cpu.WriteData = WriteData;
  cpu.AccessMemory = AccessMemory;
  cpu.OnStep = StopAfterTheCase;
  unsigned steps_left = c.steps ? c.steps : 1;
  cpu.HostSlot[5] = &steps_left;
  cpu.AccessPort = RefusePort;
  cpu.HostSlot[4] = &mem;
  for (int i = 0; i < 16; ++i) cpu.Gpr[i] = c.in.gpr[i];
  cpu.Cr[4] |= CPU_CR4_OSFXSR | CPU_CR4_OSXMMEXCPT;  // as Linux runs user code
  // The x87/MMX/SSE state from the image, as FXRSTOR loads it.
  if (c.fpu) CpuFxrstorImage(&cpu, c.fxsave, true, 16, true);
  cpu.Rip = c.address;
  cpu.Rflags = (c.in.rflags & kSettableFlags) | 0x202;

  CpuRun(&cpu);
  const TCpuStatus st = cpu.LastStatus;

  Result r;
  for (int i = 0; i < 16; ++i) r.out.gpr[i] = cpu.Gpr[i];
  if (!m64)
    for (int i = 0; i < 16; ++i) r.out.gpr[i] = i < 8 ? (r.out.gpr[i] & 0xFFFFFFFFu) : 0;
  r.out.rflags = cpu.Rflags;
  DefaultFxsave(r.fxsave);
  CpuFxsaveImage(&cpu, r.fxsave, true, 16, true);
  r.out.rip = m64 ? cpu.Rip : cpu.Rip & 0xFFFFFFFFu;
  std::memcpy(r.window, mem.regions[1].bytes + (kWindowBase - kDataBase), kWindowSize);
  r.stray_write = StrayWrite(mem.regions[1].bytes);
  r.segs = true;
  r.seg[kSegEs] = cpu.Seg[CPU_SEG_ES].Selector;
  r.seg[kSegSs] = cpu.Seg[CPU_SEG_SS].Selector;
  r.seg[kSegDs] = cpu.Seg[CPU_SEG_DS].Selector;
  r.seg[kSegFs] = cpu.Seg[CPU_SEG_FS].Selector;
  r.seg[kSegGs] = cpu.Seg[CPU_SEG_GS].Selector;

  // Status to the host runner's terms. Traps (INT3, INT n, INTO) report RIP
  // after the instruction on the host; the emulator leaves it on the
  // instruction for the machine to deliver.
  if (st <= CPU_BRANCH) {
    r.outcome = Outcome::kDone;
  } else if (st == CPU_INT) {
    const std::uint8_t v = static_cast<std::uint8_t>(cpu.Immediate);
    r.outcome = Outcome::kFault;
    if (v == 3 || v == 4) {
      // Linux gives user code gates for #BP and #OF only.
      r.vector = v;
      r.out.rip += cpu.Length;
    } else {
      r.vector = 13;
      r.error_code = v * 8u + 2u;  // IDT entry, external bit clear
    }
  } else if (st >= CPU_FAULT && st < CPU_FAULT + 32) {
    r.outcome = Outcome::kFault;
    r.vector = static_cast<std::uint8_t>(st - CPU_FAULT);
    r.error_code = cpu.ErrorCode;
    if (r.vector == 3 || r.vector == 4) r.out.rip += cpu.Length;
    if (r.vector == 14) r.fault_address = cpu.Cr[2];
  } else {
    // HLT, SYSCALL, SYSENTER, repeat statuses: no host counterpart in a
    // single user-mode step.
    r.outcome = Outcome::kCrashed;
    r.vector = st;
  }
  return r;
}

namespace {

// RFLAGS bits user code can see change: the status flags, TF, DF, NT, AC, ID.
constexpr std::uint64_t kComparedFlags = kStatusFlags | kFlagTF | kFlagDF | kFlagAC |
                                         (1u << 14) | (1u << 21);

}  // namespace

std::string Compare(const OracleCase& oc, const Result& host, const Result& emu) {
  const Case& c = oc.c;
  std::string diff;
  auto add = [&](const std::string& s) { diff += diff.empty() ? s : "; " + s; };
  char b[160];
  if (host.outcome != emu.outcome) add("outcome");
  if (host.outcome == Outcome::kFault && emu.outcome == Outcome::kFault) {
    if (host.vector != emu.vector) add("vector");
    if (host.vector == 14 && host.fault_address != emu.fault_address) add("fault address");
    // The error code of every fault class that has one (#TS, #NP, #SS, #GP,
    // #PF, #AC), where the oracle knows it.
    const bool has_code = (host.vector >= 10 && host.vector <= 14) || host.vector == 17;
    if (has_code && host.vector == emu.vector && host.error_code != kUnknownErrorCode &&
        host.error_code != emu.error_code) {
      std::snprintf(b, sizeof(b), "error code host %x emu %x", host.error_code, emu.error_code);
      add(b);
    }
  }
  if (host.outcome == Outcome::kTimeout || host.outcome == Outcome::kCrashed) add("host did not finish");
  else if (host.cs != (c.mode == Mode::k64 ? kCs64 : kCs32)) add("host ended outside the case's mode");
  if (host.out.rip != emu.out.rip) add("rip");
  const int n = c.mode == Mode::k64 ? 16 : 8;
  static const char* const kNames[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                         "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
  for (int i = 0; i < n; ++i) {
    if (host.out.gpr[i] != emu.out.gpr[i]) {
      std::snprintf(b, sizeof(b), "%s host %llx emu %llx", kNames[i],
                    static_cast<unsigned long long>(host.out.gpr[i]),
                    static_cast<unsigned long long>(emu.out.gpr[i]));
      add(b);
    }
  }
  const std::uint64_t fmask = kComparedFlags & ~oc.undefined_flags;
  if ((host.out.rflags & fmask) != (emu.out.rflags & fmask)) {
    std::snprintf(b, sizeof(b), "flags host %llx emu %llx (compared %llx)",
                  static_cast<unsigned long long>(host.out.rflags & fmask),
                  static_cast<unsigned long long>(emu.out.rflags & fmask),
                  static_cast<unsigned long long>(fmask));
    add(b);
  }
  for (std::size_t i = 0; i < kWindowSize; ++i) {
    if (kWindowBase + i - oc.loose_memory < oc.loose_memory_size) continue;
    if (host.window[i] != emu.window[i]) {
      std::snprintf(b, sizeof(b), "memory at %llx host %02x emu %02x",
                    static_cast<unsigned long long>(kWindowBase + i), host.window[i], emu.window[i]);
      add(b);
      break;
    }
  }
  if (host.stray_write != emu.stray_write) add("write outside the window");
  if (host.segs && emu.segs) {
    for (unsigned i = 0; i < kSegCount; ++i) {
      const bool null_rpl = host.null_rpl_lost && host.seg[i] == 0 && emu.seg[i] <= 3;
      if (host.seg[i] != emu.seg[i] && !null_rpl) {
        std::snprintf(b, sizeof(b), "%s host %x emu %x", SegName(i), host.seg[i], emu.seg[i]);
        add(b);
      }
    }
  }
  if (c.fpu) {
    // SSE registers (XMM8-15 only in 64-bit code) and MXCSR.
    const int xmms = c.mode == Mode::k64 ? 16 : 8;
    for (int i = 0; i < xmms; ++i) {
      if (std::memcmp(host.fxsave + kFxXmm0 + 16 * i, emu.fxsave + kFxXmm0 + 16 * i, 16) != 0) {
        add("xmm" + std::to_string(i) + " host " + Hex(host.fxsave + kFxXmm0 + 16 * i, 16) +
            " emu " + Hex(emu.fxsave + kFxXmm0 + 16 * i, 16));
      }
    }
    if (std::memcmp(host.fxsave + kFxMxcsr, emu.fxsave + kFxMxcsr, 4) != 0) {
      std::uint32_t hm, em;
      std::memcpy(&hm, host.fxsave + kFxMxcsr, 4);
      std::memcpy(&em, emu.fxsave + kFxMxcsr, 4);
      std::snprintf(b, sizeof(b), "mxcsr host %x emu %x", hm, em);
      add(b);
    }
    // The x87 side that MMX instructions change: the status word (TOP), the
    // abridged tag byte and the registers (MMn in the significands).
    if (std::memcmp(host.fxsave + 2, emu.fxsave + 2, 3) != 0) {
      std::snprintf(b, sizeof(b), "fsw/ftw host %s emu %s", Hex(host.fxsave + 2, 3).c_str(),
                    Hex(emu.fxsave + 2, 3).c_str());
      add(b);
    }
    for (int i = 0; i < 8; ++i) {
      if (std::memcmp(host.fxsave + kFxSt0 + 16 * i, emu.fxsave + kFxSt0 + 16 * i, 10) != 0) {
        add("st" + std::to_string(i) + " host " + Hex(host.fxsave + kFxSt0 + 16 * i, 10) +
            " emu " + Hex(emu.fxsave + kFxSt0 + 16 * i, 10));
      }
    }
  }
  if (diff.empty()) return diff;
  return std::string(oc.form) + ": " + diff + "\n    case: " + Describe(c) +
         "\n    host: " + Describe(host, c.mode) + "\n    emu:  " + Describe(emu, c.mode);
}

namespace {

// The host child carries the test process's own mappings besides the case's
// regions (libraries, heap, and under AddressSanitizer its shadow memory
// from 0x7FFF8000 up): an access the emulator faults on there may succeed
// on the host. Such a case says nothing about the instruction.
bool InTestProcessMemory(const Result& host, const Result& emu) {
  if (emu.outcome != Outcome::kFault || emu.vector != 14) return false;
  if (host.outcome == Outcome::kFault && host.vector == 14 && host.fault_address == emu.fault_address)
    return false;
  unsigned char resident = 0;
  return mincore(reinterpret_cast<void*>(emu.fault_address & ~0xFFFull), 0x1000, &resident) == 0;
}

// An access to the upper (kernel) half of the address space faults on both
// sides, but the host's kernel may have a page there: its #PF then says
// "present" (error code bit 0) where the emulator has no page at all. The
// host kernel's layout, not the instruction.
bool InHostKernelHalf(const Result& host, const Result& emu) {
  return host.outcome == Outcome::kFault && host.vector == 14 && emu.outcome == Outcome::kFault &&
         emu.vector == 14 && host.fault_address == emu.fault_address &&
         host.fault_address >= 0xFFFF800000000000ull && (host.error_code ^ emu.error_code) == 1;
}

}  // namespace

namespace {

// Where a case is checked.
enum Route : std::uint8_t { kOnHost, kOnSecond, kSkipped };

// Set while RunSuiteOnSecondOracle runs: 32-bit cases go to the second
// oracle whatever the host can do.
bool g_second_only = false;

Route RouteOf(const Case& c) {
  if (c.mode == Mode::k64) return kOnHost;
  if (Supports32BitMode() && !g_second_only) return kOnHost;
  return SecondOracleAvailable() ? kOnSecond : kSkipped;
}

struct Tally {
  std::size_t ran = 0, matched = 0, unstable = 0, host_differs = 0, second_known = 0,
              host_memory = 0, mismatched = 0;
  // Cases whose data segment selectors were compared, and of those the
  // ones where the oracle's selectors are not the ones the case began with.
  std::size_t segs_compared = 0, segs_loaded = 0;
};

void CountSegments(Tally& t, const Result& oracle, const Result& emu) {
  if (!oracle.segs || !emu.segs) return;
  ++t.segs_compared;
  const std::uint16_t start[kSegCount] = {kUserDs, kUserDs, kUserDs, 0, 0};
  for (unsigned i = 0; i < kSegCount; ++i) {
    if (oracle.seg[i] != start[i]) {
      ++t.segs_loaded;
      return;
    }
  }
}

std::string Line(const Tally& t) {
  std::string s = std::to_string(t.ran) + " ran, " + std::to_string(t.matched) + " matched";
  if (t.mismatched) s += ", " + std::to_string(t.mismatched) + " differ";
  if (t.unstable) s += ", " + std::to_string(t.unstable) + " unstable on the host (reported apart)";
  if (t.host_differs) s += ", " + std::to_string(t.host_differs) + " explained by the host difference table";
  if (t.second_known) s += ", " + std::to_string(t.second_known) + " explained by the second oracle's known faults";
  if (t.host_memory) s += ", " + std::to_string(t.host_memory) + " reached memory the host process or its kernel has (not the instruction)";
  s += "; segment registers compared in " + std::to_string(t.segs_compared) + " (" +
       std::to_string(t.segs_loaded) + " ended with a selector loaded)";
  return s;
}

}  // namespace

SuiteOutcome RunSuite(const char* name, const std::vector<OracleCase>& cases) {
  SuiteOutcome out;
  std::vector<std::size_t> host_idx, second_idx;
  std::size_t skipped[2] = {0, 0};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    switch (RouteOf(cases[i].c)) {
      case kOnHost: host_idx.push_back(i); break;
      case kOnSecond: second_idx.push_back(i); break;
      case kSkipped: ++skipped[cases[i].c.mode == Mode::k32]; break;
    }
  }
  std::vector<Case> plain;
  plain.reserve(host_idx.size());
  for (std::size_t i : host_idx) plain.push_back(cases[i].c);
  std::vector<Result> host;
  std::string err;
  if (!RunCases(plain, host, &err)) {
    ADD_FAILURE() << "host runner: " << err;
    return out;
  }
  // [mode][oracle]: mode 0 64-bit, 1 32-bit; oracle 0 host, 1 second.
  Tally tally[2][2];
  std::map<const HostDifference*, std::size_t> rows;
  std::vector<std::string> unstable_lines;

  // Host side: compare, then run the mismatching cases twice more.
  std::vector<std::size_t> again;  // positions in host_idx
  std::vector<Result> emus(host_idx.size());
  for (std::size_t k = 0; k < host_idx.size(); ++k) {
    const OracleCase& oc = cases[host_idx[k]];
    emus[k] = RunOnEmulator(oc.c);
    CountSegments(tally[oc.c.mode == Mode::k32][0], host[k], emus[k]);
    if (Compare(oc, host[k], emus[k]).empty()) {
      ++tally[oc.c.mode == Mode::k32][0].matched;
    } else if (InTestProcessMemory(host[k], emus[k]) || InHostKernelHalf(host[k], emus[k])) {
      ++tally[oc.c.mode == Mode::k32][0].host_memory;
    } else {
      again.push_back(k);
    }
    ++tally[oc.c.mode == Mode::k32][0].ran;
  }
  if (!again.empty()) {
    std::vector<Case> re;
    for (int round = 0; round < 2; ++round)
      for (std::size_t k : again) re.push_back(cases[host_idx[k]].c);
    std::vector<Result> rr;
    if (!RunCases(re, rr, &err)) {
      ADD_FAILURE() << "host runner: " << err;
      return out;
    }
    for (std::size_t j = 0; j < again.size(); ++j) {
      const std::size_t k = again[j];
      const OracleCase& oc = cases[host_idx[k]];
      Tally& t = tally[oc.c.mode == Mode::k32][0];
      const Result& second = rr[j];
      const Result& third = rr[j + again.size()];
      if (!SameResult(host[k], second, oc.c.fpu) || !SameResult(host[k], third, oc.c.fpu)) {
        ++t.unstable;
        const Result& other = SameResult(host[k], second, oc.c.fpu) ? third : second;
        unstable_lines.push_back(std::string(oc.form) + "\n    case: " + Describe(oc.c) +
                                 "\n    host: " + Describe(host[k], oc.c.mode) +
                                 "\n    again: " + Describe(other, oc.c.mode) +
                                 "\n    emu:  " + Describe(emus[k], oc.c.mode));
      } else if (HostUdIsSpurious(oc.c, host[k], emus[k])) {
        // The host raised #UD for an encoding it runs with other operands:
        // its answer did not come from the instruction.
        ++t.unstable;
        unstable_lines.push_back(std::string(oc.form) + " (#UD not from the encoding)\n    case: " +
                                 Describe(oc.c) + "\n    host: " + Describe(host[k], oc.c.mode) +
                                 "\n    emu:  " + Describe(emus[k], oc.c.mode));
      } else if (const HostDifference* row = ExplainedByHost(oc, host[k], emus[k])) {
        ++t.host_differs;
        ++rows[row];
      } else {
        ++t.mismatched;
        out.mismatches.push_back(Compare(oc, host[k], emus[k]));
      }
    }
  }

  // Second oracle: 32-bit cases the host cannot run.
  std::map<std::string, std::size_t> second_faults;
  std::vector<Case> second_plain;
  for (std::size_t i : second_idx) second_plain.push_back(cases[i].c);
  std::vector<Result> second_results;
  if (!RunOnSecondOracle(second_plain, second_results, &err)) {
    ADD_FAILURE() << "second oracle: " << err;
    return out;
  }
  for (std::size_t k = 0; k < second_idx.size(); ++k) {
    const OracleCase& oc = cases[second_idx[k]];
    Tally& t = tally[1][1];
    ++t.ran;
    const Result& other = second_results[k];
    const Result emu = RunOnEmulator(oc.c);
    CountSegments(t, other, emu);
    std::string d = Compare(oc, other, emu);
    if (d.empty()) {
      ++t.matched;
    } else if (const char* fault = SecondOracleKnownFault(oc, other, emu)) {
      ++t.second_known;
      ++second_faults[fault];
    } else {
      ++t.mismatched;
      out.mismatches.push_back("[" + SecondOracleName() + "] " + d);
    }
  }

  static const char* const kModes[2] = {"64-bit", "32-bit"};
  for (int m = 0; m < 2; ++m) {
    for (int o = 0; o < 2; ++o) {
      const Tally& t = tally[m][o];
      if (!t.ran) continue;
      out.ran += t.ran;
      out.matched += t.matched;
      out.unstable += t.unstable;
      out.host_differs += t.host_differs;
      out.second_known += t.second_known;
      out.host_memory += t.host_memory;
      out.segs_compared += t.segs_compared;
      out.segs_loaded += t.segs_loaded;
      (o ? out.on_second : out.on_host) += t.ran;
      std::printf("oracle %s: %s on %s: %s\n", name, kModes[m],
                  o ? SecondOracleName().c_str() : ("the host CPU (" + DescribeHost() + ")").c_str(),
                  Line(t).c_str());
    }
    if (skipped[m]) {
      std::string why, second_why;
      Supports32BitMode(&why);
      SecondOracleAvailable(&second_why);
      std::printf("oracle %s: %s: %zu cases not run: %s; no second oracle: %s\n", name, kModes[m],
                  skipped[m], why.c_str(), second_why.c_str());
      out.skipped += skipped[m];
    }
  }
  for (const auto& [row, n] : rows)
    std::printf("oracle %s: %zu cases differ as the host difference table says: %s (%s)\n", name, n,
                row->form, row->follows_model);
  for (const auto& [fault, n] : second_faults)
    std::printf("oracle %s: %zu cases differ by a known fault of %s: %s\n", name, n,
                SecondOracleName().c_str(), fault.c_str());
  for (std::size_t i = 0; i < unstable_lines.size() && i < 5; ++i)
    std::printf("oracle %s: unstable on the host: %s\n", name, unstable_lines[i].c_str());
  // What the host did, so the log shows the fault paths were exercised.
  std::map<std::string, std::size_t> kinds;
  for (const Result& r : host)
    kinds[r.outcome == Outcome::kDone    ? std::string("completed")
          : r.outcome == Outcome::kFault ? std::string(VectorName(r.vector))
                                         : std::string("unfinished")]++;
  std::string line;
  for (const auto& [k, n] : kinds) line += " " + k + " " + std::to_string(n);
  if (!host.empty()) std::printf("oracle %s: host outcomes:%s\n", name, line.c_str());
  std::fflush(stdout);
  return out;
}

namespace {

// Known divergences that any table of forms can meet (see Divergence).
const std::vector<Divergence>& CommonDivergences() {
  // None open at present. (The over-long instruction whose first 15 bytes
  // reach unmapped code now faults with the fetch's #PF on both sides:
  // OracleArith.ReportedCasesMatchTheHostProcessor keeps that case.)
  static const std::vector<Divergence> known = {};
  return known;
}

}  // namespace

SuiteOutcome RunSuiteOnSecondOracle(const char* name, const std::vector<OracleCase>& cases) {
  g_second_only = true;
  SuiteOutcome out = RunSuite(name, cases);
  g_second_only = false;
  return out;
}

std::string CompareOne(const OracleCase& oc) {
  const SuiteOutcome out = RunSuite(oc.form, {oc});
  return out.mismatches.empty() ? std::string() : out.mismatches.front();
}

namespace {

void Report(const char* name, const SuiteOutcome& out, std::uint64_t seed) {
  if (out.mismatches.empty()) return;
  // Tally by form so that one broken handler reads as one line.
  std::map<std::string, int> by_form;
  for (const std::string& m : out.mismatches) by_form[m.substr(0, m.find(':'))]++;
  std::string tally;
  for (const auto& [form, n] : by_form) tally += "  " + form + ": " + std::to_string(n) + "\n";
  // PURGIX_ORACLE_SHOW=<n> shows more of them.
  std::size_t show = 12;
  if (const char* s = std::getenv("PURGIX_ORACLE_SHOW")) show = std::strtoull(s, nullptr, 0);
  std::string first;
  for (std::size_t i = 0; i < out.mismatches.size() && i < show; ++i) first += out.mismatches[i] + "\n";
  ADD_FAILURE() << name << ": " << out.mismatches.size() << " of " << out.ran
                << " cases differ from the host (seed " << seed << ")\nby form:\n"
                << tally << "first mismatches:\n" << first;
}

}  // namespace

void CheckSequences(const char* name, const std::vector<Form>& forms, int count, std::uint64_t seed) {
  if (const char* s = std::getenv("PURGIX_ORACLE_SEED")) seed = std::strtoull(s, nullptr, 0);
  const std::vector<OracleCase> cases = GenerateSequences(forms.data(), forms.size(), count, seed);
  const SuiteOutcome out = RunSuite(name, cases);
  EXPECT_EQ(out.ran + out.skipped, cases.size());
  Report(name, out, seed);
}

void CheckForms(const char* name, const std::vector<Form>& forms, int per_form, std::uint64_t seed,
                const std::vector<Divergence>& known, bool known_only) {
  if (const char* s = std::getenv("PURGIX_ORACLE_SEED")) seed = std::strtoull(s, nullptr, 0);
  std::vector<OracleCase> cases;
  std::size_t left_out = 0;
  for (OracleCase& oc : GenerateAll(forms.data(), forms.size(), per_form, seed)) {
    bool k = false;
    for (const Divergence& d : known) k = k || d.matches(oc);
    for (const Divergence& d : CommonDivergences()) k = k || d.matches(oc);
    if (k == known_only) cases.push_back(std::move(oc));
    else ++left_out;
  }
  if (!known_only && left_out)
    std::printf("oracle %s: %zu cases of known divergences left out\n", name, left_out);
  const SuiteOutcome out = RunSuite(name, cases);
  EXPECT_EQ(out.ran + out.skipped, cases.size());
  Report(name, out, seed);
}

}  // namespace oracle
