// The direct handlers decline every case the ordinary handler must see (a
// fault, an access the data callbacks must serve, alignment checking, a
// limit, a traced branch) from an unchanged state, and their stores into a
// watched code page leave what the ordinary handler leaves; on the twins of
// cpu_direct_twins.h.
#include <gtest/gtest.h>

#include <xmmintrin.h>
#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpu/cpu_block.h"
#include "cpu/cpu_internal.h"
#include "cpu/cpu_simd.h"
#include "cpu/cpu_sse_host.h"
#include "cpu/tests/cpu_direct_twins.h"
#include "cpu/tests/cpu_test_machine.h"
#include "cpu/tests/oracle/oracle.h"
#include "support/host_cpu.h"

namespace cpu_direct_test {
namespace {

// ---- declines ----------------------------------------------------------------------

// Each way a direct handler declines, run three times on the twins (the
// first run records the block, the later ones run its entry): the declined
// step, the fault it may raise (status, RIP, error code, CR2, the state at
// the fault) and every step after it as on the fresh twin; and the count of
// declines shows the direct handler was asked and declined.
struct TDeclineCase {
  const char* Name;
  std::vector<std::uint8_t> Insn;  // after the NOP
  std::uint16_t Row;               // the direct instruction's opcode row
  void (*Setup)(TDirectCase& c);
  void (*Between)(TDirectMachine& m, int run);  // after the state is set, before each run
  TCpuStatus Expect;      // the status the last run ends with
  std::uint64_t MinDeclined = 2;  // declines in the later two runs
  std::uint64_t MaxDeclined = ~0ULL;
  std::uint64_t CodeAt = kStart;
  bool Kept = true;  // the instruction is kept as a direct one
};

constexpr std::uint64_t kDeclineHole = 0x0000800000000000ULL;      // the first non-canonical address
constexpr std::uint64_t kDeclineCodeTop = 0x00007FFFFFFFFF00ULL;  // code near the canonical top
constexpr std::uint64_t kDeclineFar = 0x30000000;                 // a page of its own

// Before the second run only: its access declines, the third run's does not.
void ForgetSlots(TDirectMachine& m, int run) {
  if (run == 1) CpuForgetDirectPages(&m.Cpu);
}

TEST(CpuDirect, DeclinedStepsMatchTheOrdinaryHandler) {
  // rbx: data in the window; rsp: a stack in the window.
  static const auto data = [](TDirectCase& c) {
    c.Gpr[CPU_RBX] = kWindow + 0x10;
    c.Gpr[CPU_RAX] = 0x1122334455667788ULL;
  };
  static const std::uint64_t kPadTarget = host_cpu::kPadBase + 0x200;
  const TDeclineCase cases[] = {
      // A page the callbacks have not served yet: the second run's access
      // declines and is served (and handed over) by the callback, the third
      // goes direct.
      {"load from a page not in the slots", {0x48, 0x8B, 0x03}, 0x8B, data, ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"store to a page not in the slots", {0x48, 0x89, 0x03}, 0x89, data, ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"CMP [m],imm with a page not in the slots", {0x48, 0x83, 0x3B, 0x05}, 0x83, data, ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"ADD r,[m] with a page not in the slots", {0x48, 0x03, 0x03}, 0x03, data, ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"PUSH with a stack not in the slots", {0x53}, 0x53, data, ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"POP with a stack not in the slots", {0x5A}, 0x5A, data, ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"CALL with a stack not in the slots", {0xE8, 0x00, 0x02, 0x00, 0x00}, 0xE8, data, ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"RET with a stack not in the slots", {0xC3}, 0xC3,
       [](TDirectCase& c) {
         for (unsigned i = 0; i < 8; ++i) c.Window[0x80 + i] = std::uint8_t(kPadTarget >> (8 * i));
         c.Gpr[CPU_RSP] = kWindow + 0x80;
       },
       ForgetSlots, CPU_FAULT_BP, 1, 1},
      // Accesses across the data pages' boundary: the callback every time.
      {"load across a page boundary", {0x48, 0x8B, 0x03}, 0x8B,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kData + 0xFFC; }, nullptr, CPU_FAULT_BP},
      {"store across a page boundary", {0x89, 0x03}, 0x89,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kData + 0xFFE; }, nullptr, CPU_FAULT_BP},
      {"PUSH across a page boundary", {0x50}, 0x50,
       [](TDirectCase& c) { c.Gpr[CPU_RSP] = kData + 0x1004; }, nullptr, CPU_FAULT_BP},
      // Non-canonical addresses: #GP, or #SS through the stack.
      {"load from a non-canonical address", {0x48, 0x8B, 0x03}, 0x8B,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kDeclineHole; }, nullptr, CPU_FAULT_GP},
      {"load running into the non-canonical hole", {0x48, 0x8B, 0x03}, 0x8B,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kDeclineHole - 4; }, nullptr, CPU_FAULT_GP},
      {"store to a non-canonical address", {0x89, 0x43, 0x10}, 0x89,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = 0xFFFF7FFFFFFFFFE0ULL; }, nullptr, CPU_FAULT_GP},
      {"CMP [m],r at a non-canonical address", {0x48, 0x39, 0x3B}, 0x39,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kDeclineHole; }, nullptr, CPU_FAULT_GP},
      {"PUSH with a non-canonical RSP", {0x50}, 0x50,
       [](TDirectCase& c) { c.Gpr[CPU_RSP] = kDeclineHole + 8; }, nullptr, CPU_FAULT_SS},
      {"POP with a non-canonical RSP", {0x58}, 0x58,
       [](TDirectCase& c) { c.Gpr[CPU_RSP] = 0x8000000000000000ULL; }, nullptr, CPU_FAULT_SS},
      {"CALL with a non-canonical RSP", {0xE8, 0x00, 0x02, 0x00, 0x00}, 0xE8,
       [](TDirectCase& c) { c.Gpr[CPU_RSP] = kDeclineHole + 4; }, nullptr, CPU_FAULT_SS},
      {"RET with a non-canonical RSP", {0xC3}, 0xC3,
       [](TDirectCase& c) { c.Gpr[CPU_RSP] = kDeclineHole; }, nullptr, CPU_FAULT_SS},
      {"RET to a non-canonical address", {0xC3}, 0xC3,
       [](TDirectCase& c) {
         for (unsigned i = 0; i < 8; ++i) c.Window[0x80 + i] = std::uint8_t(kDeclineHole >> (8 * i));
         c.Gpr[CPU_RSP] = kWindow + 0x80;
       },
       nullptr, CPU_FAULT_GP},
      // Branches out of the canonical range, from code at its top.
      {"JMP to a non-canonical address", {0xE9, 0x00, 0x02, 0x00, 0x00}, 0xE9, data, nullptr, CPU_FAULT_GP, 2, ~0ULL, kDeclineCodeTop},
      {"Jcc to a non-canonical address", {0x0F, 0x84, 0x00, 0x02, 0x00, 0x00}, 0x184,
       [](TDirectCase& c) { c.Rflags = 2 | host_cpu::kFlagZF; }, nullptr, CPU_FAULT_GP, 2, ~0ULL, kDeclineCodeTop},
      {"CALL to a non-canonical address", {0xE8, 0x00, 0x02, 0x00, 0x00}, 0xE8, data, nullptr, CPU_FAULT_GP, 2, ~0ULL, kDeclineCodeTop},
      // Alignment checking (CR0.AM with RFLAGS.AC at CPL 3): #AC where
      // misaligned, declined but completed where aligned.
      {"misaligned load with alignment checking", {0x48, 0x8B, 0x43, 0x01}, 0x8B,
       [](TDirectCase& c) { data(c); c.Rflags |= host_cpu::kFlagAC; },
       [](TDirectMachine& m, int) { m.Cpu.Cr[0] |= kCr0Am; }, CPU_FAULT_AC},
      {"aligned load with alignment checking", {0x48, 0x8B, 0x03}, 0x8B,
       [](TDirectCase& c) { data(c); c.Rflags |= host_cpu::kFlagAC; },
       [](TDirectMachine& m, int) { m.Cpu.Cr[0] |= kCr0Am; }, CPU_FAULT_BP},
      {"misaligned PUSH with alignment checking", {0x50}, 0x50,
       [](TDirectCase& c) { c.Gpr[CPU_RSP] = kWindow + 0x84; c.Rflags |= host_cpu::kFlagAC; },
       [](TDirectMachine& m, int) { m.Cpu.Cr[0] |= kCr0Am; }, CPU_FAULT_AC},
      // Branch tracing.
      {"JMP traced", {0xEB, 0x40}, 0xEB, data,
       [](TDirectMachine& m, int) { m.Cpu.Options |= CPU_OPT_TRACE_BRANCHES; }, CPU_FAULT_BP},
      {"Jcc taken, traced", {0x74, 0x40}, 0x74, [](TDirectCase& c) { c.Rflags = 2 | host_cpu::kFlagZF; },
       [](TDirectMachine& m, int) { m.Cpu.Options |= CPU_OPT_TRACE_BRANCHES; }, CPU_FAULT_BP},
      {"CALL traced", {0xE8, 0x00, 0x02, 0x00, 0x00}, 0xE8, data,
       [](TDirectMachine& m, int) { m.Cpu.Options |= CPU_OPT_TRACE_TRANSFERS; }, CPU_FAULT_BP},
      {"RET traced", {0xC3}, 0xC3,
       [](TDirectCase& c) {
         for (unsigned i = 0; i < 8; ++i) c.Window[0x80 + i] = std::uint8_t(kPadTarget >> (8 * i));
         c.Gpr[CPU_RSP] = kWindow + 0x80;
       },
       [](TDirectMachine& m, int) { m.Cpu.Options |= CPU_OPT_TRACE_TRANSFERS; }, CPU_FAULT_BP},
      // Segments the ordinary access checks: not present, not writable.
      {"load through a segment not present", {0x48, 0x8B, 0x03}, 0x8B, data,
       [](TDirectMachine& m, int) { m.Cpu.Seg[CPU_SEG_DS].Access = 0x73; }, CPU_FAULT_GP},
      {"store through a read-only segment", {0x89, 0x03}, 0x89, data,
       [](TDirectMachine& m, int) { m.Cpu.Seg[CPU_SEG_DS].Access = 0xF0; }, CPU_FAULT_GP},
      {"PUSH to a read-only stack segment", {0x50}, 0x50, data,
       [](TDirectMachine& m, int) { m.Cpu.Seg[CPU_SEG_SS].Access = 0xF0; }, CPU_FAULT_GP},
      {"POP from a stack segment not present", {0x58}, 0x58, data,
       [](TDirectMachine& m, int) { m.Cpu.Seg[CPU_SEG_SS].Access = 0x73; }, CPU_FAULT_GP},
      // Pages: unmapped, read-only (the read was handed over, the write is
      // not), a guard page, and a page whose protection changed after it
      // was handed over.
      {"load from an unmapped page", {0x48, 0x8B, 0x03}, 0x8B,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = 0x40000010; }, nullptr, CPU_FAULT_PF},
      {"store after a load of a read-only page", {0x8B, 0x0B, 0x89, 0x03}, 0x89, data,
       [](TDirectMachine& m, int) { m.Protect(kData, 0x2000, TM_R); }, CPU_FAULT_PF, 2, 2},
      {"load of a guard page", {0x48, 0x8B, 0x03}, 0x8B,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kDeclineFar + 8; },
       [](TDirectMachine& m, int run) { if (run != 1) m.Map(kDeclineFar, 0x1000, TM_R | TM_W | TM_GUARD); },
       CPU_FAULT_GUARD, 2, 2},
      {"store after the page became read-only", {0x89, 0x03}, 0x89, data,
       [](TDirectMachine& m, int run) { if (run == 2) m.Protect(kData, 0x2000, TM_R); }, CPU_FAULT_PF, 1, 1},
      // A stack size other than 64-bit mode's (a state only a client can
      // set): the stack rows decline whatever the ordinary handlers make of it.
      {"PUSH with a 32-bit stack size", {0x50}, 0x50, data,
       [](TDirectMachine& m, int) { m.Cpu.StackSize = 4; }, CPU_FAULT_BP},
      {"POP with a 32-bit stack size", {0x5A}, 0x5A, data,
       [](TDirectMachine& m, int) { m.Cpu.StackSize = 4; }, CPU_FAULT_BP},
      {"CALL with a 32-bit stack size", {0xE8, 0x00, 0x02, 0x00, 0x00}, 0xE8, data,
       [](TDirectMachine& m, int) { m.Cpu.StackSize = 4; }, CPU_FAULT_BP},
      // The byte and extending rows: CMOVcc reads its source (and faults on
      // it) whatever the condition; byte stores and word loads across the
      // data pages' boundary; a byte store to a read-only page.
      {"CMOVcc not taken from a non-canonical address", {0x48, 0x0F, 0x44, 0x03}, 0x144,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kDeclineHole; c.Rflags = 2; }, nullptr, CPU_FAULT_GP},
      {"SETcc to the last byte of a page not in the slots", {0x0F, 0x94, 0x03}, 0x194,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kData + 0xFFF; c.Rflags = 2 | host_cpu::kFlagZF; },
       ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"MOVZX word across a page boundary", {0x0F, 0xB7, 0x03}, 0x1B7,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kData + 0xFFF; }, nullptr, CPU_FAULT_BP},
      {"byte store to a read-only page", {0x88, 0x23}, 0x88, data,
       [](TDirectMachine& m, int) { m.Protect(kData, 0x2000, TM_R); }, CPU_FAULT_PF},
      // Read-modify-writes: the write back must be able to follow the read
      // (a writable segment and page), a LOCK prefix keeps the ordinary
      // handler, and a page the slots dropped is served by the callback
      // once (the write back of that run marks it written before the
      // callback hands it over again).
      {"ADD [m],r after a load of a read-only page", {0x8B, 0x0B, 0x01, 0x03}, 0x01, data,
       [](TDirectMachine& m, int) { m.Protect(kData, 0x2000, TM_R); }, CPU_FAULT_PF, 2, 2},
      {"XOR [m],imm8 through a read-only segment", {0x83, 0x33, 0x5A}, 0x83, data,
       [](TDirectMachine& m, int) { m.Cpu.Seg[CPU_SEG_DS].Access = 0xF0; }, CPU_FAULT_GP},
      {"SUB [m],imm32 across a page boundary", {0x81, 0x2B, 0x78, 0x56, 0x34, 0x12}, 0x81,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kData + 0xFFE; }, nullptr, CPU_FAULT_BP},
      {"XOR r/m8,r8 with a page not in the slots", {0x30, 0x23}, 0x30, data, ForgetSlots, CPU_FAULT_BP, 1, 1},
      {"ADC r/m8,imm8 at a non-canonical address", {0x80, 0x13, 0x01}, 0x80,
       [](TDirectCase& c) { c.Gpr[CPU_RBX] = kDeclineHole; }, nullptr, CPU_FAULT_GP},
      {"LOCK ADD [m],r", {0xF0, 0x01, 0x03}, 0x01, data, nullptr, CPU_FAULT_BP, 0, 0, kStart, false},
      // A data breakpoint on the operand: kept blocks are not run while
      // one is armed, and the ordinary step reports it.
      {"load under a data breakpoint", {0x48, 0x8B, 0x03}, 0x8B, data,
       [](TDirectMachine& m, int) {
         m.Cpu.Dr[0] = kWindow + 0x10;
         m.Cpu.Dr[7] = 0x400 | 1 | (3u << 16) | (2u << 18);  // L0, read or write, 8 bytes
       },
       CPU_FAULT_DB, 0, 0, kStart, false},
#if CPU_SSE_HOST64
      // Scalar doubles: SSE unusable (a lazy FPU switch pending, or no
      // OS support), an MXCSR the host does not run directly, a host MXCSR
      // that rounds otherwise. (A host flag the guest lacks is cleared for
      // the instruction: the forms' oracle cases have those.)
      {"ADDSD with CR0.TS set", {0xF2, 0x0F, 0x58, 0xC1}, 0x158, data,
       [](TDirectMachine& m, int) { m.Cpu.Cr[0] |= CPU_CR0_TS; }, CPU_FAULT_NM},
      {"MOVSD load without CR4.OSFXSR", {0xF2, 0x0F, 0x10, 0x03}, 0x110, data,
       [](TDirectMachine& m, int) { m.Cpu.Cr[4] &= ~CPU_CR4_OSFXSR; }, CPU_FAULT_UD},
      {"MOVSD store with CR0.EM set", {0xF2, 0x0F, 0x11, 0x03}, 0x111, data,
       [](TDirectMachine& m, int) { m.Cpu.Cr[0] |= CPU_CR0_EM; }, CPU_FAULT_UD},
      {"ADDSD rounding down", {0xF2, 0x0F, 0x58, 0xC1}, 0x158,
       [](TDirectCase& c) {
         c.Mxcsr = 0x1F80 | 0x2000;
         c.Xmm[0][0] = 0x3FF0000000000000;  // 1 + 2^-60: inexact
         c.Xmm[1][0] = 0x3C30000000000000;
       },
       nullptr, CPU_FAULT_BP},
      {"CVTTSD2SI with denormals as zero", {0xF2, 0x48, 0x0F, 0x2C, 0xC1}, 0x12C,
       [](TDirectCase& c) {
         c.Mxcsr = 0x1F80 | 0x40;
         c.Xmm[1][0] = 0x000FFFFFFFFFFFFF;
       },
       nullptr, CPU_FAULT_BP},
      {"DIVSD with an unmasked divide by zero", {0xF2, 0x0F, 0x5E, 0xC1}, 0x15E,
       [](TDirectCase& c) {
         c.Mxcsr = 0x1F80 & ~0x200u;
         c.Xmm[0][0] = 0x3FF0000000000000;
         c.Xmm[1][0] = 0;
       },
       [](TDirectMachine& m, int) { m.Cpu.Cr[4] |= CPU_CR4_OSXMMEXCPT; }, CPU_FAULT_XM},
      // Last: it leaves the host's MXCSR rounding down (the twins' guard
      // puts it back).
      {"MULSD with a host that rounds down", {0xF2, 0x0F, 0x59, 0xC1}, 0x159, data,
       [](TDirectMachine&, int) { _mm_setcsr(0x1F80 | 0x2000); }, CPU_FAULT_BP},
#endif
  };
  TDirectTwins twins;
  for (const TDeclineCase& d : cases) {
    TDirectCase c;
    c.Name = d.Name;
    c.CodeAt = d.CodeAt;
    c.Code = {0x90};
    c.Code.insert(c.Code.end(), d.Insn.begin(), d.Insn.end());
    c.Gpr[CPU_RSP] = kWindow + 0x80;
    for (std::size_t i = 0; i < c.Window.size(); ++i) c.Window[i] = std::uint8_t(i * 7 + 1);
    d.Setup(c);
    const std::vector<TDirectRun> runs = RunTwins(twins, c, 3, d.Between);
    const TCpuCodeCacheCounts counts = CpuCountCodeCache(twins.Kept.Cache.get());
    EXPECT_EQ(counts.DirectInsns[d.Row], d.Kept ? 1u : 0u) << d.Name << ": kept direct or not";
    EXPECT_GE(counts.DirectDeclined, d.MinDeclined) << d.Name;
    EXPECT_LE(counts.DirectDeclined, d.MaxDeclined) << d.Name;
    ASSERT_FALSE(runs.back().Steps.empty()) << d.Name;
    EXPECT_EQ(runs.back().Steps.back().Status, d.Expect) << d.Name;
  }
}

// A store into a page holding kept code of another block: the page's slot
// stops serving writes once that code is fetched again, and the store that
// follows declines; the store into the next instruction of its own block
// ends the block before that instruction runs.
TEST(CpuDirect, StoresIntoCodeMatchTheOrdinaryHandler) {
  constexpr std::uint64_t kOther = host_cpu::kPadBase + 0x1000;  // the pad's second page
  // The store, and read-modify-writes of a dword and of a byte: the
  // latter's direct forms write back to the page they read.
  struct TWriteForm {
    const char* Name;
    std::vector<std::uint8_t> Op;  // ModRM.rm names [rbx] (03) or [rip+disp32] (05) after it
    std::uint16_t Row;
    std::uint32_t (*Apply)(std::uint32_t old, std::uint32_t eax);  // the new low dword
  };
  const TWriteForm forms[] = {
      {"MOV [m],r", {0x89}, 0x89, [](std::uint32_t, std::uint32_t v) { return v; }},
      {"ADD [m],r", {0x01}, 0x01, [](std::uint32_t o, std::uint32_t v) { return o + v; }},
      {"XOR r/m8,r8", {0x30}, 0x30,
       [](std::uint32_t o, std::uint32_t v) { return (o & ~0xFFu) | ((o ^ v) & 0xFF); }},
  };
  for (const TWriteForm& f : forms) {
    TDirectTwins twins;
    {
      // nop; the write to [rbx] (INT3 bytes of the other page, which stay
      // INT3 with EAX's value); jmp to INT3 bytes of the other page, which
      // fetches it as code.
      TDirectCase c;
      c.Name = std::string(f.Name) + " into a page with kept code";
      c.Code = {0x90};
      c.Code.insert(c.Code.end(), f.Op.begin(), f.Op.end());
      c.Code.insert(c.Code.end(), {0x03, 0xE9});
      const std::uint32_t rel = std::uint32_t(kOther + 0x10 - (kInsnAt + f.Op.size() + 1 + 5));
      for (int i = 0; i < 4; ++i) c.Code.push_back(std::uint8_t(rel >> (8 * i)));
      c.Gpr[CPU_RBX] = kOther + 0x100;
      c.Gpr[CPU_RAX] = f.Row == 0x89 ? 0xCCCCCCCC : 0;
      c.Gpr[CPU_RSP] = kWindow + 0x80;
      const std::vector<TDirectRun> runs = RunTwins(twins, c, 4);
      const TCpuCodeCacheCounts counts = CpuCountCodeCache(twins.Kept.Cache.get());
      EXPECT_EQ(counts.DirectInsns[f.Row], 1u) << c.Name;
      EXPECT_GE(counts.DirectDeclined, 3u) << c.Name;
      EXPECT_EQ(runs.back().Steps.back().Status, CPU_FAULT_BP) << c.Name;
      EXPECT_EQ(runs.back().Steps.back().Rip, kOther + 0x10) << c.Name;
    }
    for (const unsigned variant : {0u, 1u, 2u, 3u}) {
      const bool load = variant & 1, own = variant & 2;
      // nop; the write to [rip+1] (the immediate of the next instruction);
      // mov ecx, imm32: the immediate as written must be the one that runs,
      // in every run (the code stays as the runs leave it). With a load
      // from the code's own page before it, which hands that page (holding
      // kept code) to the slots for reads: the write finds its page there
      // and must still go through WriteData. With `own`, the kept twin's
      // slots offer the watched page for the processor's own stores (the
      // write log off), and its direct forms store into it themselves,
      // leaving the read log and the last read as the ordinary handler.
      TDirectCase c;
      c.Name = std::string(f.Name) + " into the next instruction" + (load ? " after a load of its page" : "") +
               (own ? ", stored by the processor" : "");
      c.LogWrite = !own;
      twins.Kept.OfferCodeStores = own;
      c.Code = {0x90};
      if (load) c.Code.insert(c.Code.end(), {0x8B, 0x15, 0x00, 0x00, 0x00, 0x00});  // mov edx, [rip+0]
      c.Code.insert(c.Code.end(), f.Op.begin(), f.Op.end());
      c.Code.insert(c.Code.end(), {0x05, 0x01, 0x00, 0x00, 0x00, 0xB9, 0x11, 0x22, 0x33, 0x44});
      c.Gpr[CPU_RAX] = 0x5A5A0001;
      c.Gpr[CPU_RSP] = kWindow + 0x80;
      const std::vector<TDirectRun> runs = RunTwins(twins, c, 4);
      std::uint32_t imm = 0x44332211;
      for (const TDirectRun& r : runs) {
        imm = f.Apply(imm, 0x5A5A0001);
        ASSERT_GE(r.Steps.size(), 2u) << c.Name;
        EXPECT_EQ(r.Steps[r.Steps.size() - 2].Gpr[CPU_RCX], imm) << c.Name;
      }
      EXPECT_EQ(CpuCountCodeCache(twins.Kept.Cache.get()).DirectInsns[f.Row], 1u) << c.Name;
      twins.Kept.OfferCodeStores = false;
    }
  }
}

}  // namespace
}  // namespace cpu_direct_test
