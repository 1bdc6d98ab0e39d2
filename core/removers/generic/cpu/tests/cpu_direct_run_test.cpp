// Runs of direct instructions, one block after another and in loops, with
// the step callback called after every step and with steps let go by, step
// for step like the fresh twin and the host (the twins of
// cpu_direct_twins.h).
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

// ---- runs of instructions ------------------------------------------------------------

// Appends one instruction of a direct form (no branch, no stack) whose
// memory operand is [r15 + disp8], [r15 + r14 * scale + disp8], [rip + disp32]
// or GS:[disp32], all in the window (r15 = kWindow + 0x80, r14 small), and
// whose registers are neither RSP, R14 nor R15: values and flags flow from
// one instruction into the next.
void AppendRunInsn(const TDirectForm& form, bool wide, std::mt19937_64& rng,
                   std::vector<std::uint8_t>& code, std::uint64_t* undefined) {
  const bool memory = form.Operands == TOperands::kRegMem || form.Operands == TOperands::kMemReg ||
                      form.Operands == TOperands::kMemImm;
  const unsigned size = form.OpSize ? form.OpSize : wide || form.XmmRm ? 8 : 4;
  unsigned rex = wide && form.Sizes == 3 ? 8 : 0;
  if (form.Imm == 8 || form.OpSize == 8) rex = 8;
  const std::initializer_list<unsigned> fixed = {14, 15};
  unsigned reg = form.Digit >= 0 ? unsigned(form.Digit) : PickReg(rng, fixed);
  std::vector<std::uint8_t> insn;
  const std::uint64_t imm = form.Imm ? Immediate(rng, form.Imm) : 0;
  if (form.Operands == TOperands::kAcc) {
    if (rex) insn.push_back(std::uint8_t(0x40 | rex));
    insn.push_back(form.Op[0]);
    Put(insn, imm, form.Imm);
  } else if (form.Operands == TOperands::kOpcodeReg) {
    const unsigned r = PickReg(rng, fixed);
    rex |= r >= 8 ? 1 : 0;
    if (rex) insn.push_back(std::uint8_t(0x40 | rex));
    insn.push_back(std::uint8_t(form.Op[0] + (r & 7)));
    Put(insn, imm, form.Imm);
  } else {
    std::uint8_t modrm, sibByte = 0;
    bool sib = false, ripRel = false, gs = false;
    int disp = 0, dispSize = 0;
    const std::uint64_t target = kWindow + rng() % (0x100 - 8);
    if (!memory) {
      const unsigned rm = PickReg(rng, fixed);
      rex |= rm >= 8 ? 1 : 0;
      modrm = std::uint8_t(0xC0 | ((reg & 7) << 3) | (rm & 7));
    } else {
      switch (rng() % 4) {
        case 0:  // [r15 + disp8]
          rex |= 1;
          modrm = std::uint8_t(0x40 | ((reg & 7) << 3) | 7);
          disp = int(target - (kWindow + 0x80));
          dispSize = 1;
          break;
        case 1: {  // [r15 + r14 * scale + disp8], r14 = 3
          const unsigned scale = unsigned(rng() % 4);
          rex |= 3;
          modrm = std::uint8_t(0x44 | ((reg & 7) << 3));
          sib = true;
          sibByte = std::uint8_t((scale << 6) | (6 << 3) | 7);
          disp = int(target - (kWindow + 0x80)) - int(3u << scale);
          if (disp < -128) disp += 24;
          dispSize = 1;
          break;
        }
        case 2:  // [rip + disp32]
          modrm = std::uint8_t(((reg & 7) << 3) | 5);
          ripRel = true;
          dispSize = 4;
          break;
        default:  // GS:[disp32]
          gs = true;
          modrm = std::uint8_t(((reg & 7) << 3) | 4);
          sib = true;
          sibByte = 0x25;
          disp = int(target - kData);
          dispSize = 4;
          break;
      }
    }
    if (reg >= 8) rex |= 4;
    if (gs) insn.push_back(0x65);
    if (form.F2) insn.push_back(0xF2);
    if (rex) insn.push_back(std::uint8_t(0x40 | rex));
    for (std::uint8_t b : form.Op) insn.push_back(b);
    insn.push_back(modrm);
    if (sib) insn.push_back(sibByte);
    const std::size_t dispAt = insn.size();
    Put(insn, std::uint64_t(std::int64_t(disp)), unsigned(dispSize));
    Put(insn, imm, form.Imm == 8 ? 4 : form.Imm);
    if (ripRel) {
      const std::uint64_t next = kStart + code.size() + insn.size();
      const std::uint64_t d = target - next;
      for (unsigned i = 0; i < 4; ++i) insn[dispAt + i] = std::uint8_t(d >> (8 * i));
    }
  }
  code.insert(code.end(), insn.begin(), insn.end());
  // Which status flags are left undefined after it.
  const std::uint16_t row = form.Op.size() == 2 ? std::uint16_t(0x100 + form.Op[1]) : form.Op[0];
  const std::uint64_t mine = UndefinedFlagsOf(row, reg & 7, size);
  const bool writesFlags = row < 0x40 || row == 0x80 || row == 0x81 || row == 0x83 || row == 0x84 ||
                           row == 0x85 || row == 0xA9 || row == 0x69 || row == 0x6B || row == 0x1AF;
  if (writesFlags) *undefined = mine;
  if (row == 0xFF) *undefined &= host_cpu::kFlagCF;  // INC/DEC keep CF alone
}

// Runs of two to six direct instructions, sometimes with a conditional
// branch over the next one, ending in the pad: values and flags made by one
// direct handler feed the next in the same kept block.
TEST(CpuDirect, RunsOfDirectInstructionsMatchTheOrdinaryHandlerAndTheHost) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kRuns = 500;
#else
  constexpr int kRuns = 2500;
#endif
  std::vector<const TDirectForm*> pool;
  for (const TDirectForm& f : DirectForms())
    if (f.Operands != TOperands::kRel && f.Operands != TOperands::kRet &&
        !(f.Operands == TOperands::kOpcodeReg && f.Op[0] != 0xB8) && f.Op[0] != 0x8D && f.Direct &&
        // Shifts and IMUL leave flags undefined that Jcc, SETcc and CMOVcc
        // read: the forms test has them.
        f.Op[0] != 0xC0 && f.Op[0] != 0xC1 && (f.Op[0] & 0xFC) != 0xD0 && f.Op[0] != 0x69 &&
        f.Op[0] != 0x6B && !(f.Op.size() == 2 && f.Op[1] == 0xAF))
      pool.push_back(&f);
  std::mt19937_64 rng(0x5E0D12EC7ULL);
  TDirectTwins twins;
  std::vector<TDirectCase> cases;
  std::vector<TDirectRun> kept;
  std::size_t declined = 0;
  for (int n = 0; n < kRuns; ++n) {
    TDirectCase c;
    c.Name = "run " + std::to_string(n);
    for (auto& r : c.Gpr) r = Value(rng);
    c.Gpr[CPU_RSP] = kWindow + 0x80;
    c.Gpr[14] = 3;
    c.Gpr[15] = kWindow + 0x80;
    for (auto& b : c.Window) b = std::uint8_t(rng());
    c.Rflags = 2 | (rng() & host_cpu::kStatusFlags);
    RandomSse(c, rng);
    c.Code = {0x90};
    const int count = 2 + int(rng() % 5);
    for (int i = 0; i < count; ++i) {
      const TDirectForm& f = *pool[rng() % pool.size()];
      std::vector<std::uint8_t> code = c.Code;
      std::uint64_t undefined = c.Undefined;
      // Now and then a Jcc over the instruction (its displacement set once
      // the instruction is made).
      const bool skip = rng() % 4 == 0;
      if (skip) {
        code.push_back(std::uint8_t(0x70 + rng() % 16));
        code.push_back(0);
      }
      const std::size_t at = code.size();
      AppendRunInsn(f, f.Sizes == 2 || (f.Sizes == 3 && rng() % 2), rng, code, &undefined);
      if (code.size() > 32) break;
      if (skip) {
        code[at - 1] = std::uint8_t(code.size() - at);
        undefined |= c.Undefined;  // made or not
      }
      c.Code = std::move(code);
      c.Undefined = undefined;
    }
    c.Limit = 24;
    const std::vector<TDirectRun> runs = RunTwins(twins, c, 2);
    const TCpuCodeCacheCounts counts = CpuCountCodeCache(twins.Kept.Cache.get());
    declined += counts.DirectDeclined;
    cases.push_back(std::move(c));
    kept.push_back(runs[1]);
  }
  // The window's accesses that cross its pages' boundary decline; the
  // rest do not.
  EXPECT_LT(declined, cases.size() / 4);

  ExpectSameAsHost(cases, kept);
}

// Loops whose kept blocks run many times over in one run, the values
// changing from pass to pass, with random starting registers and data.
// Declines of the kept twin before its second run.
std::uint64_t gDirectLoopDeclined = 0;

void NoteDeclinesBeforeTheSecondRun(TDirectMachine& m, int run) {
  if (run == 1 && (m.Cpu.Options & CPU_OPT_FAST_FETCH))
    gDirectLoopDeclined = CpuCountCodeCache(m.Cache.get()).DirectDeclined;
}

struct TLoopCase {
  const char* Name;
  std::vector<std::uint8_t> Code;  // at kStart
  void (*Setup)(TDirectCase& c);
};

TEST(CpuDirect, LoopsMatchTheOrdinaryHandlerAndTheHost) {
  const TLoopCase loops[] = {
      // xor eax, eax; xor ecx, ecx; L: add eax, [r15 + rcx*4]; inc ecx;
      // cmp ecx, 16; jne L
      {"sum of dwords across the data pages",
       {0x31, 0xC0, 0x31, 0xC9, 0x41, 0x03, 0x04, 0x8F, 0xFF, 0xC1, 0x83, 0xF9, 0x10, 0x75, 0xF5},
       [](TDirectCase& c) { c.Gpr[15] = kWindow + 0x60; }},
      // mov ecx, 8; L: mov rax, [r15 + rcx*8]; push rax; pop rdx; call F;
      // mov [r15 + rcx*8 + 0x40], rdx; dec ecx; jnz L; jmp out;
      // F: lea rbx, [rbx + rax*2]; ret
      {"copy through the stack with a call",
       {0xB9, 0x08, 0x00, 0x00, 0x00, 0x49, 0x8B, 0x04, 0xCF, 0x50, 0x5A, 0xE8, 0x0B, 0x00, 0x00, 0x00,
        0x49, 0x89, 0x54, 0xCF, 0x40, 0xFF, 0xC9, 0x75, 0xEC, 0xEB, 0x05, 0x48, 0x8D, 0x1C, 0x43, 0xC3},
       [](TDirectCase& c) {
         c.Gpr[15] = kWindow + 0x10;
         c.Gpr[CPU_RSP] = kWindow + 0xF0;
       }},
      // L: mov r8, rax; add rax, rbx; mov rbx, r8; adc rdx, rsi;
      // sbb rdi, rdx; adc esi, 0; dec ecx; jnz L
      {"carries from pass to pass",
       {0x49, 0x89, 0xC0, 0x48, 0x01, 0xD8, 0x4C, 0x89, 0xC3, 0x48, 0x11, 0xF2, 0x48, 0x19, 0xD7,
        0x83, 0xD6, 0x00, 0xFF, 0xC9, 0x75, 0xEA},
       [](TDirectCase& c) { c.Gpr[CPU_RCX] = 30; }},
      // L: test eax, eax; js X; add eax, 7; jmp Y; X: sub eax, 0x33;
      // Y: xor eax, ecx; dec ecx; jg L
#if CPU_SSE_HOST64
      // xor ecx, ecx; L: addsd xmm0, [r15 + rcx*8]; mulsd xmm1, xmm0;
      // cvttsd2si rax, xmm0; add rdx, rax; inc ecx; cmp ecx, 16; jne L
      {"scalar doubles summed, multiplied and truncated",
       {0x31, 0xC9, 0xF2, 0x41, 0x0F, 0x58, 0x04, 0xCF, 0xF2, 0x0F, 0x59, 0xC8, 0xF2, 0x48, 0x0F,
        0x2C, 0xC0, 0x48, 0x01, 0xC2, 0xFF, 0xC1, 0x83, 0xF9, 0x10, 0x75, 0xE7},
       [](TDirectCase& c) {
         c.Gpr[15] = kWindow;
         // Moderate doubles in the window, now and then an edge value.
         std::mt19937_64 rng(c.Gpr[0]);
         for (std::size_t i = 0; i + 8 <= 0x80; i += 8) {
           const std::uint64_t d = Double(rng);
           std::memcpy(&c.Window[i], &d, 8);
         }
       }},
#endif
      {"branches both ways",
       {0x85, 0xC0, 0x78, 0x05, 0x83, 0xC0, 0x07, 0xEB, 0x03, 0x83, 0xE8, 0x33, 0x31, 0xC8, 0xFF,
        0xC9, 0x7F, 0xEE},
       [](TDirectCase& c) { c.Gpr[CPU_RCX] = 40; }},
  };
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kVariants = 8;
#else
  constexpr int kVariants = 40;
#endif
  std::mt19937_64 rng(0x100FD12EULL);
  TDirectTwins twins;
  std::vector<TDirectCase> cases;
  std::vector<TDirectRun> kept;
  for (const TLoopCase& loop : loops)
    for (int v = 0; v < kVariants; ++v) {
      TDirectCase c;
      c.Name = loop.Name;
      c.Code = loop.Code;
      for (auto& r : c.Gpr) r = Value(rng);
      c.Gpr[CPU_RSP] = kWindow + 0x80;
      for (auto& b : c.Window) b = std::uint8_t(rng());
      c.Rflags = 2 | (rng() & host_cpu::kStatusFlags);
      RandomSse(c, rng);
      c.LogWrite = v % 2 == 0;
      c.Limit = 400;
      loop.Setup(c);
      const std::vector<TDirectRun> runs = RunTwins(twins, c, 3, NoteDeclinesBeforeTheSecondRun);
      const TCpuCodeCacheCounts counts = CpuCountCodeCache(twins.Kept.Cache.get());
      std::uint32_t direct = 0;
      for (std::uint32_t n : counts.DirectInsns) direct += n;
      EXPECT_GE(direct, 4u) << loop.Name;
      // The first run meets pages in a kept block before their callback
      // handed them over; the later runs find them all in the slots.
      EXPECT_EQ(counts.DirectDeclined, gDirectLoopDeclined) << loop.Name;
      ASSERT_GT(runs[2].Steps.size(), 50u) << loop.Name;
      cases.push_back(c);
      kept.push_back(runs[2]);
    }
  ExpectSameAsHost(cases, kept);
}

// The same loops while the step callback lets steps go by: the direct
// steps nobody is called for must leave the state of the steps that are,
// and of the end, as the fresh twin's steps of the same count.
TEST(CpuDirect, LoopsWithStepsLetGoByMatchTheOrdinaryHandler) {
  struct TGrantLoop {
    const char* Name;
    std::vector<std::uint8_t> Code;
    unsigned DirectOpcodes[3];  // rows that must have run direct
    bool Declines;              // a page of the window is handed over in the middle
  };
  const TGrantLoop loops[] = {
      // xor eax, eax; xor ecx, ecx; L: add eax, [r15 + rcx*4]; push rax;
      // pop rdx; inc ecx; cmp ecx, 48; jne L; a page of the window handed
      // over in the middle (declined once, then direct).
      {"loop over the window",
       {0x31, 0xC0, 0x31, 0xC9, 0x41, 0x03, 0x04, 0x8F, 0x50, 0x5A, 0xFF, 0xC1, 0x83, 0xF9, 0x30,
        0x75, 0xF3},
       {0x03, 0x50, 0x5A},
       true},
      // xor eax, eax; xor ecx, ecx; jmp L; F: add edx, eax; ret;
      // L: call F; add eax, 1; call F; add eax, 0x100; inc ecx; cmp ecx, 30;
      // jne L: the block of F goes on to a different block at each return.
      {"one function called from two places",
       {0x31, 0xC0, 0x31, 0xC9, 0xEB, 0x03, 0x01, 0xC2, 0xC3, 0xE8, 0xF8, 0xFF, 0xFF, 0xFF, 0x83,
        0xC0, 0x01, 0xE8, 0xF0, 0xFF, 0xFF, 0xFF, 0x05, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xC1, 0x83,
        0xF9, 0x1E, 0x75, 0xE7},
       {0xE8, 0xC3, 0x01},
       false},
      // fninit; xor ecx, ecx; L: fld qword [r15 + rcx*8];
      // fmul qword [r15 + rcx*8 + 8]; fld st(0); fxch st(1); faddp st(1), st;
      // fstp qword [r15 + rcx*8 + 0x40]; inc ecx; cmp ecx, 24; jne L: the
      // x87 unit's state at the steps the callback is called for.
      {"x87 loop over the window",
       {0xDB, 0xE3, 0x31, 0xC9, 0x41, 0xDD, 0x04, 0xCF, 0x41, 0xDC, 0x4C, 0xCF, 0x08, 0xD9, 0xC0,
        0xD9, 0xC9, 0xDE, 0xC1, 0x41, 0xDD, 0x5C, 0xCF, 0x40, 0xFF, 0xC1, 0x83, 0xF9, 0x18, 0x75,
        0xE5},
       {0xDD, 0xDC, 0xD9},
       false},
  };
  std::mt19937_64 rng(0x9E1E7ULL);
  TDirectTwins twins;
  for (const TGrantLoop& loop : loops) {
    for (const std::uint32_t grant : {1u, 5u, 1000u}) {
      TDirectCase c;
      c.Name = std::string(loop.Name) + ", grant " + std::to_string(grant);
      c.Code = loop.Code;
      for (auto& r : c.Gpr) r = Value(rng);
      for (auto& b : c.Window) b = std::uint8_t(rng());
      c.Gpr[15] = kWindow + 0x20;
      c.Gpr[CPU_RSP] = kWindow + 0xF8;
      c.Limit = 400;
      TDirectRun runs[2][3];
      TDirectMachine* ms[2] = {&twins.Kept, &twins.Fresh};
      for (int k = 0; k < 2; ++k) {
        TDirectMachine& m = *ms[k];
        m.Reset();
        m.QuietGrant = k == 0 ? grant : 0;
        LoadCode(m, c.Code, c.CodeAt);
        for (int r = 0; r < 3; ++r) {
          Prepare(m, c);
          if (r == 2) CpuForgetDirectPages(&m.Cpu);
          runs[k][r].Steps = RunSteps(m, c.Limit);
          runs[k][r].Data = DataBytes(m);
        }
        m.QuietGrant = 0;
      }
      for (int r = 0; r < 3; ++r) {
        const std::vector<TStepRecord>& called = runs[0][r].Steps;
        const std::vector<TStepRecord>& all = runs[1][r].Steps;
        ASSERT_FALSE(called.empty()) << c.Name;
        EXPECT_LT(called.size(), all.size() / (grant == 1 ? 1 : 2)) << c.Name << " run " << r;
        std::size_t j = 0;
        for (const TStepRecord& st : called) {
          while (j < all.size() && all[j].InstructionCount != st.InstructionCount) ++j;
          ASSERT_LT(j, all.size()) << c.Name << " run " << r << ": no step " << st.InstructionCount;
          ASSERT_TRUE(st == all[j]) << c.Name << " run " << r << " step " << st.InstructionCount
                                    << ": kept/fresh" << StepDifferences(st, all[j]);
        }
        EXPECT_EQ(j + 1, all.size()) << c.Name << " run " << r << ": the runs end apart";
        EXPECT_TRUE(runs[0][r].Data == runs[1][r].Data) << c.Name << " run " << r;
        EXPECT_EQ(called.back().Status, CPU_FAULT_BP) << c.Name;
      }
      const TCpuCodeCacheCounts counts = CpuCountCodeCache(twins.Kept.Cache.get());
      for (unsigned row : loop.DirectOpcodes) EXPECT_GE(counts.DirectInsns[row], 1u) << c.Name << row;
      if (loop.Declines) {
        EXPECT_GE(counts.DirectDeclined, 1u) << c.Name;
      }
    }
  }
}

}  // namespace
}  // namespace cpu_direct_test
