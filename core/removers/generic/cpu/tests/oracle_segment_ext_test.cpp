// Segment loads, selector probes and far transfers against the host
// processor. The test process installs LDT entries (support/host_cpu_ldt.h)
// that the runner's children inherit; the emulator gets the same LDT bytes,
// read back from the kernel, and the user entries of the host's GDT.
//
// Every case is a short sequence ending on the pad's int3: a load followed by
// an access through the loaded segment (so base, limit and writability show
// in registers and memory), a probe whose answer lands in a register and ZF,
// or a far transfer whose target is a pad int3 (in either code size). The
// emulator runs the same sequence until that int3.
//
// FS and GS are not loaded: the host runner's own thread state lives there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <map>
#include <string>
#include <vector>

#include "cpu/cpu_context.h"
#include "cpu/tests/oracle/oracle.h"
#include "support/host_cpu_ldt.h"

namespace oracle {
namespace {

using namespace host_cpu;

// ---- the host's tables -------------------------------------------------------

// LDT entries: 0 flat data, 1 data based at the data region (byte limit
// 0x1FFF), 2 read-only data based at the window (limit 0xFF), 3 32-bit code,
// 4 16-bit data, 5 left empty, 6 not-present data, 7 64-bit code.
constexpr std::uint32_t kLdtEntries = 8;

bool InstallTestLdt(std::string* error) {
  LdtEntry flat;
  flat.limit = 0xFFFFF;
  flat.limit_in_pages = true;
  LdtEntry region;
  region.base = static_cast<std::uint32_t>(kDataBase);
  region.limit = 0x1FFF;
  LdtEntry window;
  window.base = static_cast<std::uint32_t>(kWindowBase);
  window.limit = 0xFF;
  window.read_exec_only = true;
  LdtEntry code32 = flat;
  code32.contents = 2;
  LdtEntry data16 = flat;
  data16.seg_32bit = false;
  data16.limit_in_pages = false;
  data16.limit = 0xFFFF;
  LdtEntry absent = flat;
  absent.seg_not_present = true;
  LdtEntry code64 = code32;
  code64.seg_32bit = false;
  code64.lm = true;
  const LdtEntry* entries[kLdtEntries] = {&flat, &region, &window, &code32, &data16, nullptr, &absent, &code64};
  for (unsigned i = 0; i < kLdtEntries; ++i)
    if (entries[i] && !InstallLdtEntry(i, *entries[i], error)) return false;
  return true;
}

// ---- the emulator side: run the sequence until the pad's int3 ---------------

// The GDT at kTablesBase, then the LDT.

struct Memory {
  std::vector<std::uint8_t> pad, data, tables;
  std::uint32_t state[4] = {0x2, 0x2, 0x2, 0x2};
  std::uint8_t* Find(std::uint64_t a, std::uint64_t n, std::uint64_t* bad, std::uint32_t** st) {
    struct R {
      std::uint64_t base;
      std::vector<std::uint8_t>* v;
    } rs[3] = {{kPadBase, &pad}, {kDataBase, &data}, {kTablesBase, &tables}};
    for (auto& r : rs) {
      if (a >= r.base && a - r.base < r.v->size()) {
        if (n > r.v->size() - (a - r.base)) {
          *bad = r.base + r.v->size();
          return nullptr;
        }
        if (st) *st = &state[r.base == kDataBase ? 1 + ((a - r.base) >> 12) : 0];
        return r.v->data() + (a - r.base);
      }
    }
    *bad = a;
    return nullptr;
  }
};

Memory* Mem(TCpuContext* cpu) { return static_cast<Memory*>(cpu->HostSlot[4]); }

TCpuStatus Pf(TCpuContext* cpu, std::uint64_t a, std::uint32_t code) {
  cpu->Cr[2] = a;
  cpu->ErrorCode = code;
  return CPU_FAULT_PF;
}

TCpuStatus ReadCode(TCpuContext* cpu, std::uint64_t a, std::uint64_t n, void* out) {
  std::uint64_t bad = 0;
  std::uint8_t* p = a >= kTablesBase ? nullptr : Mem(cpu)->Find(a, n, &bad, nullptr);
  if (!p) return Pf(cpu, a >= kTablesBase ? a : bad, 0x14);
  std::memcpy(out, p, n);
  cpu->CodePageBase = CPU_NO_CODE_PAGE;  // every fetch through the callback
  return CPU_DONE;
}

TCpuStatus ReadData(TCpuContext* cpu, std::uint64_t a, std::uint64_t n, void* out) {
  std::uint64_t bad = 0;
  std::uint32_t* st = nullptr;
  std::uint8_t* p = a >= kTablesBase ? nullptr : Mem(cpu)->Find(a, n, &bad, &st);
  if (!p) return Pf(cpu, a >= kTablesBase ? a : bad, 0x4);
  std::memcpy(out, p, n);
  cpu->LastReadHost = p;
  cpu->LastReadPageFlags = st;
  cpu->NoDirectWrite = std::uint8_t((cpu->NoDirectWrite & ~1u) | (((a ^ (a + n - 1)) >> 12) ? 1u : 0u));
  return CPU_DONE;
}

TCpuStatus WriteData(TCpuContext* cpu, std::uint64_t a, std::uint64_t n, const void* in) {
  std::uint64_t bad = 0;
  std::uint8_t* p = a >= kTablesBase ? nullptr : Mem(cpu)->Find(a, n, &bad, nullptr);
  if (!p) return Pf(cpu, a >= kTablesBase ? a : bad, 0x6);
  std::memcpy(p, in, n);
  return CPU_DONE;
}

TCpuStatus AccessMemory(TCpuContext* cpu, std::uint8_t kind, std::uint64_t a, std::uint64_t n,
                        void* buf, std::uint64_t* done) {
  std::uint64_t bad = 0;
  std::uint8_t* p = Mem(cpu)->Find(a, n, &bad, nullptr);
  if (!p) return Pf(cpu, bad, 0x4);
  if (kind == CPU_ACCESS_WRITE)
    std::memcpy(p, buf, n);
  else
    std::memcpy(buf, p, n);
  if (done) *done = n;
  return CPU_DONE;
}

std::uint8_t Stop(TCpuContext*, TCpuStatus) { return CPU_STEP_STOP; }

TCpuStatus RefusePort(TCpuContext* cpu, std::uint8_t, std::uint16_t, std::uint8_t, void*) {
  cpu->ErrorCode = 0;
  return CPU_FAULT_GP;
}

std::vector<std::uint8_t> gLdt;

Result RunSequence(const Case& c) {
  const bool m64 = c.mode == Mode::k64;
  Memory mem;
  mem.pad.assign(kPadSize, 0xCC);
  std::memcpy(mem.pad.data() + (c.address - kPadBase), c.code, c.length);
  mem.data.assign(kDataSize, 0);
  std::memcpy(mem.data.data() + (kWindowBase - kDataBase), c.window, kWindowSize);
  const std::uint64_t ldtBase = kTablesBase + 0x1000;
  const std::uint32_t ldtLimit = std::uint32_t(std::max<std::size_t>(gLdt.size(), 8) - 1);
  mem.tables = HostGdt(ldtBase, ldtLimit);
  mem.tables.resize(0x1000, 0);
  mem.tables.insert(mem.tables.end(), gLdt.begin(), gLdt.end());
  mem.tables.resize(0x2000, 0);

  static TCpuContext cpu;
  CpuReset(&cpu);
  cpu.Options = CPU_OPT_FAST_FETCH;
  cpu.Mode = m64 ? CPU_MODE_LONG : CPU_MODE_PROT32;
  cpu.StackSize = m64 ? 8 : 4;
  cpu.Cr[0] = 0x80050033;
  cpu.Cr[4] = 0x20;  // PAE, as under any long-mode kernel
  cpu.Msr[CPU_MSR_EFER].Value = 0xD01;  // compatibility mode runs under long mode too
  auto flat = [](std::uint16_t sel, std::uint8_t access, std::uint8_t flags) {
    return TCpuSegment{0, 0xFFFFFFFF, access, flags, sel};
  };
  cpu.Seg[CPU_SEG_CS] = flat(m64 ? kCs64 : kCs32, 0xFA, m64 ? 0xAF : 0xCF);
  if (m64) {
    cpu.Seg[CPU_SEG_CS].Limit = ~0ull;
  }
  for (int s : {CPU_SEG_ES, CPU_SEG_SS, CPU_SEG_DS}) cpu.Seg[s] = flat(kUserDs, 0xF3, 0xCF);
  cpu.Seg[CPU_SEG_FS] = TCpuSegment{};
  cpu.Seg[CPU_SEG_GS] = TCpuSegment{};
  if (m64) {
    cpu.Seg[CPU_SEG_FS] = flat(0, 0xF3, 0);
    cpu.Seg[CPU_SEG_GS] = flat(0, 0xF3, 0);
    cpu.Seg[CPU_SEG_GS].Base = kGsBase;
  }
  cpu.Msr[CPU_MSR_GS_BASE].Value = kGsBase;
  cpu.Gdtr = {kTablesBase, 0x7F, 0, 0, 0};
  cpu.Ldtr = {ldtBase, ldtLimit, 0x82, 0, 0x50};
  cpu.ReadCode = ReadCode;
  cpu.ReadData = ReadData;
  cpu.WriteData = WriteData;
  cpu.AccessMemory = AccessMemory;
  cpu.OnStep = Stop;
  cpu.AccessPort = RefusePort;
  cpu.HostSlot[4] = &mem;
  for (int i = 0; i < 16; ++i) cpu.Gpr[i] = c.in.gpr[i];
  cpu.Rip = c.address;
  cpu.Rflags = (c.in.rflags & kSettableFlags) | 0x202;

  Result r;
  TCpuStatus st = CPU_DONE;
  for (int steps = 0; steps < 16; ++steps) {
    CpuRun(&cpu);
    st = cpu.LastStatus;
    if (st > CPU_BRANCH) break;
  }
  const bool wasLong = m64;
  for (int i = 0; i < 16; ++i) r.out.gpr[i] = cpu.Gpr[i];
  if (!wasLong)
    for (int i = 0; i < 16; ++i) r.out.gpr[i] = i < 8 ? (r.out.gpr[i] & 0xFFFFFFFFu) : 0;
  r.out.rflags = cpu.Rflags;
  r.out.rip = wasLong ? cpu.Rip : (cpu.Rip & 0xFFFFFFFFu);
  std::memcpy(r.window, mem.data.data() + (kWindowBase - kDataBase), kWindowSize);
  r.stray_write = -1;
  for (std::uint64_t i = 0; i < kDataSize; ++i) {
    const std::uint64_t ws = kWindowBase - kDataBase;
    if ((i < ws || i >= ws + kWindowSize) && mem.data[i]) {
      r.stray_write = std::int64_t(i);
      break;
    }
  }
  r.cs = cpu.Seg[CPU_SEG_CS].Selector;
  r.segs = true;
  r.seg[kSegEs] = cpu.Seg[CPU_SEG_ES].Selector;
  r.seg[kSegSs] = cpu.Seg[CPU_SEG_SS].Selector;
  r.seg[kSegDs] = cpu.Seg[CPU_SEG_DS].Selector;
  r.seg[kSegFs] = cpu.Seg[CPU_SEG_FS].Selector;
  r.seg[kSegGs] = cpu.Seg[CPU_SEG_GS].Selector;
  const std::uint64_t at = cpu.Seg[CPU_SEG_CS].Base + cpu.Rip;
  const bool onPad = at >= kPadBase && at < kPadBase + kPadSize &&
                     !(at >= c.address && at < c.address + c.length);
  if (st == CPU_FAULT_BP && onPad) {
    r.outcome = Outcome::kDone;
  } else if (st >= CPU_FAULT && st < CPU_FAULT + 32) {
    r.outcome = Outcome::kFault;
    r.vector = std::uint8_t(st - CPU_FAULT);
    r.error_code = cpu.ErrorCode;
    if (r.vector == 14) r.fault_address = cpu.Cr[2];
  } else {
    r.outcome = Outcome::kCrashed;
    r.vector = st;
  }
  return r;
}

// ---- cases ---------------------------------------------------------------------

// Selectors worth loading: null with each RPL, the user entries, kernel
// entries, the TSS and LDT descriptors, beyond the GDT, and every LDT entry
// with each RPL.
std::vector<std::uint16_t> Selectors() {
  std::vector<std::uint16_t> s = {0, 1, 2, 3, 0x08, 0x10, 0x18, 0x20, 0x23, 0x28, 0x2B, 0x30, 0x33,
                                  0x38, 0x40, 0x48, 0x50, 0x58, 0x80, 0x83, 0xFFFB, 0x5C};
  for (unsigned i = 0; i < kLdtEntries + 1; ++i)
    for (unsigned rpl = 0; rpl < 4; ++rpl) s.push_back(LdtSelector(i, rpl));
  s.push_back(LdtSelector(40));
  return s;
}

struct Builder {
  OracleCase oc;
  explicit Builder(Mode mode, const char* form) {
    oc.c.mode = mode;
    oc.form = form;
    oc.c.in.gpr[4] = kWindowBase + 0x80;
  }
  Builder& Code(std::initializer_list<std::uint8_t> b) {
    for (std::uint8_t x : b) oc.c.code[oc.c.length++] = x;
    return *this;
  }
  Builder& Reg(int r, std::uint64_t v) {
    oc.c.in.gpr[r] = v;
    return *this;
  }
  Builder& Window(std::size_t offset, const void* p, std::size_t n) {
    std::memcpy(oc.c.window + offset, p, n);
    return *this;
  }
};

std::vector<OracleCase> SegmentCases(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<OracleCase> out;
  auto add = [&out, &rng](Builder& b) {
    // Random values in the registers the sequence does not set.
    for (int r : {5, 8, 9, 10, 11, 12, 13, 14, 15})
      if (b.oc.c.in.gpr[r] == 0) b.oc.c.in.gpr[r] = rng();
    b.oc.c.in.rflags = rng() & kStatusFlags;
    out.push_back(b.oc);
  };
  const std::uint64_t inWindow = 0xF90;  // an offset that lands in the window from kDataBase
  for (Mode mode : {Mode::k64, Mode::k32}) {
    const bool m64 = mode == Mode::k64;
    for (std::uint16_t sel : Selectors()) {
      // mov es, ax ; mov ecx, es:[ebx] ; mov dx, es
      Builder es(mode, "MOV ES + read through ES");
      es.Code({0x8E, 0xC0, 0x26, 0x8B, 0x0B, 0x8C, 0xC2})
          .Reg(0, sel).Reg(3, m64 ? kWindowBase + 0x10 : inWindow + (rng() % 0x60));
      for (int i = 0; i < 0x100; i += 4) es.oc.c.window[i] = std::uint8_t(i);
      add(es);
      // mov ds, ax ; mov [ebx], ecx (a write through the loaded DS)
      Builder ds(mode, "MOV DS + write through DS");
      ds.Code({0x8E, 0xD8, 0x89, 0x0B}).Reg(0, sel).Reg(1, 0x11223344)
          .Reg(3, m64 ? kWindowBase + 0x20 : inWindow + 0x20);
      add(ds);
      // mov ss, ax ; mov edx, ss  (8C D2)
      Builder ss(mode, "MOV SS");
      ss.Code({0x8E, 0xD0, 0x8C, 0xD2}).Reg(0, sel);
      add(ss);
      // Probes: LAR, LSL (32-bit and 16-bit destinations), VERR, VERW.
      const struct {
        const char* name;
        std::initializer_list<std::uint8_t> code;
      } probes[] = {
          {"LAR r32", {0x0F, 0x02, 0xC8}},      {"LAR r16", {0x66, 0x0F, 0x02, 0xC8}},
          {"LSL r32", {0x0F, 0x03, 0xC8}},      {"LSL r16", {0x66, 0x0F, 0x03, 0xC8}},
          {"VERR", {0x0F, 0x00, 0xE0}},         {"VERW", {0x0F, 0x00, 0xE8}},
          {"LAR r32, m16", {0x0F, 0x02, 0x0B}},
      };
      for (const auto& p : probes) {
        Builder b(mode, p.name);
        b.Code(p.code).Reg(0, sel).Reg(1, 0xA5A5A5A5A5A5A5A5ull).Reg(3, kWindowBase + 0x40);
        b.oc.c.window[0x40] = std::uint8_t(sel);
        b.oc.c.window[0x41] = std::uint8_t(sel >> 8);
        add(b);
      }
      // The operands of the probes and loads are 16-bit selectors from a
      // register whose upper bits are noise.
      out.back().c.in.gpr[0] |= rng() << 16;
    }
    // POP ES/DS/SS (32-bit) and LES/LDS/LSS with selectors from the window.
    for (std::uint16_t sel : Selectors()) {
      if (!m64) {
        Builder pop(mode, "POP ES + read through ES");
        pop.Code({0x07, 0x26, 0x8B, 0x0B}).Reg(4, kWindowBase + 0x80).Reg(3, inWindow);
        pop.oc.c.window[0x80] = std::uint8_t(sel);
        pop.oc.c.window[0x81] = std::uint8_t(sel >> 8);
        add(pop);
        Builder pss(mode, "POP SS");
        pss.Code({0x17, 0x8C, 0xD2}).Reg(4, kWindowBase + 0x80);
        pss.oc.c.window[0x80] = std::uint8_t(sel);
        pss.oc.c.window[0x81] = std::uint8_t(sel >> 8);
        add(pss);
        Builder les(mode, "LES + read through ES");
        les.Code({0xC4, 0x0E, 0x26, 0x8B, 0x1F}).Reg(6, kWindowBase + 0x60);  // les ecx,[esi]; mov ebx,es:[edi]
        les.Reg(7, inWindow + 8);
        const std::uint32_t off = 0x12345678;
        les.Window(0x60, &off, 4).Window(0x64, &sel, 2);
        add(les);
      }
      Builder lss(mode, "LSS");
      lss.Code({0x0F, 0xB2, 0x0E, 0x8C, 0xD2}).Reg(6, kWindowBase + 0x60);  // lss ecx,[rsi]; mov edx, ss
      const std::uint32_t off = 0xCAFE;
      lss.Window(0x60, &off, 4).Window(0x64, &sel, 2);
      add(lss);
    }
  }
  return out;
}

// Far transfers: targets are pad int3s, reached in either code size.
std::vector<OracleCase> FarCases(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<OracleCase> out;
  const std::uint32_t target = static_cast<std::uint32_t>(kTestAddr + 0x100);
  const std::uint16_t codeSels[] = {0x23, 0x33, 0x20, 0x30, 0x2B, 0x10, 0x0, 0x40,
                                    LdtSelector(3), LdtSelector(7), LdtSelector(0), LdtSelector(6),
                                    LdtSelector(3, 0), 0x83};
  auto add = [&out, &rng](Builder& b) {
    for (int r : {0, 1, 2, 3, 5, 6, 7})
      if (b.oc.c.in.gpr[r] == 0) b.oc.c.in.gpr[r] = rng() & 0xFFFFFFFF;
    b.oc.c.in.rflags = rng() & kStatusFlags;
    out.push_back(b.oc);
  };
  for (std::uint16_t sel : codeSels) {
    for (Mode mode : {Mode::k64, Mode::k32}) {
      const bool m64 = mode == Mode::k64;
      // JMP FAR m16:32 through memory (FF /5).
      Builder jmp(mode, "JMP FAR m16:32");
      jmp.Code({0xFF, 0x2E}).Reg(6, kWindowBase + 0x20);  // jmp far [rsi]
      jmp.Window(0x20, &target, 4).Window(0x24, &sel, 2);
      add(jmp);
      // CALL FAR m16:32 (FF /3): pushes CS and the return offset.
      Builder call(mode, "CALL FAR m16:32");
      call.Code({0xFF, 0x1E}).Reg(6, kWindowBase + 0x20);
      call.Window(0x20, &target, 4).Window(0x24, &sel, 2);
      add(call);
      // RETF with a 32-bit frame; RETF 8.
      for (bool imm : {false, true}) {
        Builder ret(mode, imm ? "RETF Iw" : "RETF");
        if (imm) ret.Code({0xCA, 0x08, 0x00});
        else ret.Code({0xCB});
        const std::uint32_t frame[2] = {target, sel};
        ret.Window(0x80, frame, 8);
        add(ret);
      }
      if (m64) {
        // RETFQ and IRETQ with 64-bit frames.
        Builder retq(mode, "RETFQ");
        retq.Code({0x48, 0xCB});
        const std::uint64_t fq[2] = {target, sel};
        retq.Window(0x80, fq, 16);
        add(retq);
        for (std::uint16_t ss : {std::uint16_t(0x2B), std::uint16_t(0), LdtSelector(0), LdtSelector(4),
                                 std::uint16_t(0x18), LdtSelector(2)}) {
          Builder iret(mode, "IRETQ");
          iret.Code({0x48, 0xCF});
          const std::uint64_t flags = 0x202 | (rng() & (kStatusFlags | kFlagDF)) |
                                      ((rng() & 1) ? (3u << 12) : 0) | ((rng() & 1) ? 0 : kFlagIF);
          const std::uint64_t f[5] = {target, sel, flags, kWindowBase + 0x40, ss};
          iret.Window(0x80, f, 40);
          add(iret);
        }
      } else {
        // JMP FAR and CALL FAR with an immediate pointer (32-bit code only).
        Builder ji(mode, "JMP FAR ptr16:32");
        ji.Code({0xEA, std::uint8_t(target), std::uint8_t(target >> 8), std::uint8_t(target >> 16),
                 std::uint8_t(target >> 24), std::uint8_t(sel), std::uint8_t(sel >> 8)});
        add(ji);
        Builder ci(mode, "CALL FAR ptr16:32");
        ci.Code({0x9A, std::uint8_t(target), std::uint8_t(target >> 8), std::uint8_t(target >> 16),
                 std::uint8_t(target >> 24), std::uint8_t(sel), std::uint8_t(sel >> 8)});
        add(ci);
        Builder iret(mode, "IRETD");
        iret.Code({0xCF});
        const std::uint32_t flags = 0x202 | std::uint32_t(rng() & (kStatusFlags | kFlagDF));
        const std::uint32_t f[5] = {target, sel, flags, std::uint32_t(kWindowBase + 0x40), 0x2B};
        iret.Window(0x80, f, 20);
        add(iret);
      }
    }
  }
  return out;
}

// Some kernels accept modify_ldt and read the entries back, yet never load
// the table: LAR of the first entry's selector then fails on the host.
bool LdtInUse() {
  Case c;
  c.length = 3;
  c.code[0] = 0x0F;  // lar eax, ecx
  c.code[1] = 0x02;
  c.code[2] = 0xC1;
  c.in.gpr[1] = 0x7;  // LDT entry 0, RPL 3
  c.in.gpr[4] = kWindowBase + 0x80;
  std::vector<Result> r;
  std::string err;
  return RunCases({c}, r, &err) && r[0].outcome == Outcome::kDone && (r[0].out.rflags & kFlagZF);
}

class OracleSegmentExt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string err;
    installed_ = InstallTestLdt(&err);
    if (!installed_) why_ = err;
    gLdt = ReadLdt();
    if (installed_ && !LdtInUse()) {
      installed_ = false;
      why_ = "the kernel takes LDT entries but does not load them (LAR of an installed selector fails)";
    }
  }
  static bool installed_;
  static std::string why_;
};
bool OracleSegmentExt::installed_ = false;
std::string OracleSegmentExt::why_;

// 32-bit cases need a kernel that runs 32-bit code; on other hosts they are
// counted and skipped with the reason (the 64-bit ones still run, with the
// 32-bit code selector as such a kernel leaves it: unusable).
bool NeedsCompatibilityMode(const OracleCase& oc) { return oc.c.mode == Mode::k32; }

void Check(const char* name, const std::vector<OracleCase>& all) {
  std::vector<OracleCase> cases;
  std::size_t skipped = 0;
  std::string why;
  const bool has32 = Supports32BitMode(&why);
  for (const OracleCase& oc : all) {
    if (!has32 && NeedsCompatibilityMode(oc)) ++skipped;
    else cases.push_back(oc);
  }
  if (skipped)
    std::printf("oracle %s: %zu 32-bit cases not run: %s\n", name,
                skipped, why.c_str());
  if (cases.empty()) GTEST_SKIP() << "every case needs 32-bit code: " << why;
  std::vector<Case> plain;
  for (const OracleCase& oc : cases) plain.push_back(oc.c);
  std::vector<Result> host;
  std::string err;
  ASSERT_TRUE(RunCases(plain, host, &err)) << err;
  std::size_t matched = 0;
  std::vector<std::string> diffs;
  std::map<const HostDifference*, std::size_t> explained;
  // The difference of the host's result `h` of case i from the emulator's
  // `emu` (empty where they match).
  const auto differs = [&](std::size_t i, Result& h, const Result& emu) {
    // A far transfer may end in the other code size: the selector it ended
    // on is compared here, the rest by the common comparison.
    std::string d;
    if (h.outcome == Outcome::kDone || h.outcome == Outcome::kFault) {
      if (h.cs != emu.cs)
        d = std::string(cases[i].form) + ": cs host " + std::to_string(h.cs) + " emu " +
            std::to_string(emu.cs) + "\n    case: " + Describe(cases[i].c);
      h.cs = cases[i].c.mode == Mode::k64 ? kCs64 : kCs32;
    }
    if (d.empty()) d = Compare(cases[i], h, emu);
    return d;
  };
  std::size_t reruns = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Result emu = RunSequence(cases[i].c);
    Result h = host[i];
    std::string d = differs(i, h, emu);
    // The host's own run may be disturbed between two instructions of a
    // case (the kernel, taking the processor away, may leave a null data
    // selector it reloads as 0): a difference counts only where the host
    // gives it again in two more runs of the case alone.
    for (int again = 0; again < 2 && !d.empty() && !ExplainedByHost(cases[i], h, emu); ++again) {
      std::vector<Result> rerun;
      ASSERT_TRUE(RunCases({cases[i].c}, rerun, &err)) << err;
      ASSERT_EQ(rerun.size(), 1u);
      Result h2 = rerun[0];
      ++reruns;
      if (differs(i, h2, emu).empty()) d.clear();
    }
    if (d.empty()) ++matched;
    else if (const HostDifference* row = ExplainedByHost(cases[i], h, emu)) ++explained[row];
    else diffs.push_back(d);
  }
  if (reruns) std::printf("oracle %s: %zu host runs of differing cases again\n", name, reruns);
  std::printf("oracle %s: on the host CPU (%s): %zu cases ran, %zu matched\n", name,
              DescribeHost().c_str(), cases.size(), matched);
  for (const auto& [row, n] : explained)
    std::printf("oracle %s: %zu cases differ as the host difference table says: %s (%s)\n", name,
                n, row->form, row->follows_model);
  std::size_t done = 0, faults = 0;
  for (const Result& r : host) (r.outcome == Outcome::kDone ? done : faults)++;
  std::printf("oracle %s: host completed %zu, faulted %zu\n", name, done, faults);
  std::string first;
  for (std::size_t i = 0; i < diffs.size() && i < 12; ++i) first += diffs[i] + "\n";
  EXPECT_TRUE(diffs.empty()) << diffs.size() << " of " << cases.size() << " differ:\n" << first;
}

TEST_F(OracleSegmentExt, LoadsAndProbesMatchTheHostProcessor) {
  if (!installed_) GTEST_SKIP() << "no usable LDT on this host: " << why_;
  Check("segment loads and probes", SegmentCases(0x5E600001));
}

TEST_F(OracleSegmentExt, FarTransfersMatchTheHostProcessor) {
  if (!installed_) GTEST_SKIP() << "no usable LDT on this host: " << why_;
  Check("far transfers", FarCases(0xFA400001));
}

}  // namespace
}  // namespace oracle
