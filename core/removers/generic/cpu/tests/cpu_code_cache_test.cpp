// The decoded-block cache must be invisible: every step taken while kept
// blocks are reused must leave the same state as the same step decoded
// afresh through the fetch callback (fast fetch off, where no block is ever
// used), on pages the memory versions (blocks reused without a look at
// their bytes) and on pages it does not (bytes compared before each use),
// with a step callback that records every step and with one that promises
// to leave the processor alone. (Steps let go by, and a cache made again
// over an earlier one: cpu_code_cache_grant_test.cpp.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpu/cpu_internal.h"
#include "cpu/tests/cpu_code_cache_fixture.h"
#include "cpu/tests/cpu_test_machine.h"

namespace cpu_code_cache_test {
namespace {

INSTANTIATE_TEST_SUITE_P(Pages, CpuCodeCache,
                         ::testing::Values(TCacheSetting{true, false, false},
                                           TCacheSetting{false, false, false},
                                           TCacheSetting{true, true, false},
                                           TCacheSetting{false, true, false},
                                           TCacheSetting{true, true, true},
                                           TCacheSetting{true, false, true},
                                           TCacheSetting{true, false, false, true},
                                           TCacheSetting{true, true, true, true},
                                           TCacheSetting{true, false, true, true}),
                         [](const auto& info) {
                           return std::string(info.param.Versioned ? "Versioned" : "Unversioned") +
                                  (info.param.Quiet ? "QuietStep" : "") +
                                  (info.param.IgnoresDecode ? "IgnoringDecode" : "") +
                                  (info.param.Direct ? "DirectPages" : "");
                         });

// Random code looping back to its start, run several times over (so that the
// later passes reuse the blocks the first recorded) on one machine with
// fast fetch and on a twin without; the code, its address and the registers
// change from round to round. Registers point into the data area and into
// the code itself, so stores rewrite code about to run. In half the rounds
// (every mode, both privilege levels) the step callback ignores the decode
// fields of the steps that go on, and the fields are compared where it
// reads them and after the run.
TEST_P(CpuCodeCache, RandomCodeMatchesTheUncachedDecoder) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kRounds = 600;
#else
  constexpr int kRounds = 2500;
#endif
  std::mt19937_64 rng(0xC0DECAC4Eu);
  const TCpuMode modes[] = {CPU_MODE_REAL, CPU_MODE_PROT16, CPU_MODE_PROT32, CPU_MODE_LONG};
  const std::uint8_t pool[] = {0x66, 0x67, 0xF0, 0xF2, 0xF3, 0x2E, 0x26, 0x36, 0x64, 0x65, 0x48,
                               0x4C, 0x41, 0x0F, 0x8F, 0xC7, 0xF6, 0xF7, 0x8B, 0x89, 0x01, 0x03,
                               0x81, 0x83, 0x8D, 0x04, 0x05, 0x44, 0x84, 0x24, 0x25, 0xA4, 0xAB};
  for (int round = 0; round < kRounds; ++round) {
    const TCpuMode mode = modes[round % 4];
    const bool kernel = (round / 4) % 2 == 0;
    // Mostly mid-page; sometimes close enough to the end that instructions
    // run into the next page.
    const std::uint64_t code =
        kCodePage + (rng() % 4 ? 0x100 + rng() % 0x80 : 0xFC0 + rng() % 0x30);
    std::vector<std::uint8_t> bytes(40);
    for (auto& b : bytes) b = (rng() % 3) ? std::uint8_t(rng()) : pool[rng() % sizeof(pool)];
    bytes.push_back(0xEB);  // jmp back to the start
    bytes.push_back(std::uint8_t(-std::int8_t(bytes.size() + 1)));

    std::uint64_t gpr[16];
    for (auto& r : gpr) {
      switch (rng() % 4) {
        case 0: r = code + rng() % 48; break;  // into the code
        case 1: r = rng(); break;
        default: r = kCpuCodeCacheData + rng() % 0x8000; break;
      }
    }
    const std::uint64_t rflags = 2 | (rng() & 0xCD5);
    std::uint8_t options[3];
    for (auto& o : options)
      o = std::uint8_t(rng() & (CPU_OPT_TRACE_BRANCHES | CPU_OPT_IGNORE_LOCK | CPU_OPT_STOP_AT_REP));

    std::unique_ptr<TTestMachine> twins[2];
    for (int t = 0; t < 2; ++t) {
      auto& m = twins[t];
      m = std::make_unique<TTestMachine>(mode, kernel);
      Configure(*m);
      m->Cpu.StepIgnoresDecode = GetParam().IgnoresDecode || (round / 8) % 2;
      m->Map(kCodePage, 0x2000, TM_RWX);
      m->Map(kCpuCodeCacheData, 0x10000, TM_R | TM_W);
      m->Poke(code, bytes.data(), bytes.size());
      if (mode <= CPU_MODE_PROT16) {
        m->Cpu.Seg[CPU_SEG_CS].Base = 0x400000;
        for (int s : {CPU_SEG_DS, CPU_SEG_SS, CPU_SEG_ES}) m->Cpu.Seg[s].Base = 0x400000;
      }
    }
    for (int pass = 0; pass < 3; ++pass) {
      std::vector<TStepState> runs[2];
      for (int t = 0; t < 2; ++t) {
        TTestMachine& m = *twins[t];
        std::memcpy(m.Cpu.Gpr, gpr, sizeof(gpr));
        m.Cpu.Rip = code - m.Cpu.Seg[CPU_SEG_CS].Base;
        m.Cpu.Rflags = rflags;
        m.Cpu.Options = std::uint8_t((m.Cpu.Options & CPU_OPT_KERNEL) | options[pass] |
                                     (t == 0 ? CPU_OPT_FAST_FETCH : 0));
        runs[t] = RunRecorded(m, 120);
      }
      ExpectSameSteps(runs[0], runs[1],
                      "round " + std::to_string(round) + " pass " + std::to_string(pass));
    }
    for (std::uint64_t page : {kCodePage, kCodePage + 0x1000, kCpuCodeCacheData, kCpuCodeCacheData + 0x8000}) {
      ASSERT_EQ(std::memcmp(twins[0]->PageAt(page)->Bytes, twins[1]->PageAt(page)->Bytes, 4096), 0)
          << "round " << round << " page " << std::hex << page;
    }
  }
}

// Code that rewrites itself inside the loop it is running: the next pass
// over the rewritten instruction must run the new bytes, in 32- and 64-bit
// mode, whether the rewrite changes an immediate, an opcode (and with it the
// instruction's length) or a ModRM byte. Each loop runs four times (ECX),
// then falls into 00 00 (add [eax], al), which faults on the unmapped page.
struct TSmcCase {
  const char* Name;
  TCpuMode Mode;
  std::vector<std::uint8_t> Code;  // loaded at kCodePage
  std::uint32_t Eax, Ebx;          // after the loop
  bool DataPage = false;           // a writable data page at kCpuCodeCacheData
};

TEST_P(CpuCodeCache, SelfModifyingLoops) {
  const TSmcCase cases[] = {
      // The sign-extended immediate counts up 0x7E, 0x7F, 0x80 (-128), 0x81 (-127).
      {"immediate, absolute store",
       CPU_MODE_PROT32,
       {0x83, 0xC0, 0x7E,                          // add eax, 0x7E
        0xFE, 0x05, 0x02, 0x10, 0x40, 0x00,        // inc byte [0x401002]
        0x49, 0x75, 0xF4},                         // dec ecx; jnz start
       std::uint32_t(0x7E + 0x7F - 0x80 - 0x7F), 0x10},
      {"immediate, RIP-relative store",
       CPU_MODE_LONG,
       {0x83, 0xC0, 0x7E,                          // add eax, 0x7E
        0xFE, 0x05, 0xF9, 0xFF, 0xFF, 0xFF,        // inc byte [rip-7]
        0xFF, 0xC9, 0x75, 0xF3},                   // dec ecx; jnz start
       std::uint32_t(0x7E + 0x7F - 0x80 - 0x7F), 0x10},
      // 40 (inc eax; then 90 nop) and B0 (mov al, 0x90) swap every pass.
      {"opcode and length",
       CPU_MODE_PROT32,
       {0x40, 0x90,                                // inc eax; nop / mov al, 0x90
        0x80, 0x35, 0x00, 0x10, 0x40, 0x00, 0xF0,  // xor byte [0x401000], 0xF0
        0x49, 0x75, 0xF4},                         // dec ecx; jnz start
       0x90, 0x10},
      // ModRM D8 (add eax, ebx) and C3 (add ebx, eax) swap every pass.
      {"ModRM register",
       CPU_MODE_LONG,
       {0x01, 0xD8,                                // add eax, ebx / add ebx, eax
        0x80, 0x35, 0xF8, 0xFF, 0xFF, 0xFF, 0x1B,  // xor byte [rip-8], 0x1B
        0xFF, 0xC9, 0x75, 0xF3},                   // dec ecx; jnz start
       0x30, 0x50},
      // The loop decrypts bytes further on its own page, never its own: its
      // kept blocks go stale at every store and must be found as they were.
      {"bytes after the loop on its page",
       CPU_MODE_LONG,
       {0x48, 0x8D, 0x35, 0x39, 0x00, 0x00, 0x00,  // lea rsi, [rip+0x39] (start + 0x40)
        0x80, 0x36, 0x5A,                          // L: xor byte [rsi], 0x5A
        0x48, 0xFF, 0xC6,                          // inc rsi
        0x01, 0xF3,                                // add ebx, esi
        0xFF, 0xC9, 0x75, 0xF4},                   // dec ecx; jnz L
       0, std::uint32_t(0x10 + 4 * (kCodePage + 0x40) + 1 + 2 + 3 + 4)},
      // X stores through ESI, which B points by turns at the data page and
      // at its own immediate, so a pass that rewrites B follows one that
      // ran X and B as kept blocks and followed X into B: a run must not
      // take B again as it was once X has changed it. Eight passes; B adds
      // 0x10, 0x11, 0x11, 0x10 and again.
      {"the block a loop falls into, rewritten every other pass",
       CPU_MODE_PROT32,
       {0xBE, 0x00, 0x00, 0x01, 0x00,              // mov esi, 0x10000
        0xBB, 0x08, 0x00, 0x00, 0x00,              // mov ebx, 8
        0x80, 0x36, 0x01,                          // X: xor byte [esi], 1
        0x49, 0x75, 0xFA,                          // dec ecx; jnz X
        0x83, 0xC0, 0x10,                          // B: add eax, 0x10
        0x81, 0xF6, 0x12, 0x10, 0x41, 0x00,        // xor esi, 0x10000 ^ 0x401012
        0x41, 0x4B, 0x75, 0xED},                   // inc ecx; dec ebx; jnz X
       2 * (0x10 + 0x11 + 0x11 + 0x10), 0, true},
  };
  for (const TSmcCase& c : cases) {
    std::vector<TStepState> runs[2];
    for (int t = 0; t < 2; ++t) {
      TTestMachine m(c.Mode, false);
      Configure(m);
      m.LoadCode(kCodePage, c.Code);
      if (c.DataPage) m.Map(kCpuCodeCacheData, 0x1000, TM_R | TM_W);
      m.Cpu.Gpr[CPU_RCX] = 4;
      m.Cpu.Gpr[CPU_RBX] = 0x10;
      if (t == 1) m.Cpu.Options &= std::uint8_t(~CPU_OPT_FAST_FETCH);
      runs[t] = RunRecorded(m, 100);
      ASSERT_FALSE(runs[t].empty());
      EXPECT_EQ(runs[t].back().Status, CPU_FAULT_PF) << c.Name;
      EXPECT_EQ(std::uint32_t(m.Cpu.Gpr[CPU_RAX]), c.Eax) << c.Name;
      EXPECT_EQ(std::uint32_t(m.Cpu.Gpr[CPU_RBX]), c.Ebx) << c.Name;
    }
    ExpectSameSteps(runs[0], runs[1], c.Name);
  }
}

// Two blocks that jump to each other for ever.
const std::vector<std::uint8_t> kJumpingBlocks = {
    0x42, 0xEB, 0x01,  // A: inc edx; jmp B
    0x90,              // (not run)
    0x41, 0x01, 0xD9,  // B: inc ecx; add ecx, ebx
    0xEB, 0xF7,        // jmp A
};

// Two blocks that jump to each other for ever, the run stopped after each
// number of steps in turn: the decode fields it leaves are those of a fresh
// decode wherever it stops. A's JMP leaves ModRM to the step before its
// block, B's leaves every field, and B begins with an instruction without
// an immediate: where a run writes the fields it left unwritten, B's JMP
// and then A's in turn, A's immediate is what B's INC keeps.
TEST_P(CpuCodeCache, ALoopOfBlocksStoppedAtAnyStepLeavesTheFreshDecode) {
  const std::vector<std::uint8_t>& code = kJumpingBlocks;
  for (std::uint32_t steps = 1; steps <= 40; ++steps) {
    std::vector<TStepState> runs[2];
    for (int t = 0; t < 2; ++t) {
      TTestMachine m(CPU_MODE_PROT32, false);
      PrepareTwin(m, code, t);
      runs[t] = RunRecorded(m, steps);
    }
    ExpectSameSteps(runs[0], runs[1], "stopped after " + std::to_string(steps) + " steps");
  }
}

// The same loop, its blocks kept by a first run on a flat CS, run again
// under a CS limit lowered to the last byte of each instruction but the
// loop's last (and to the byte between the blocks): the run faults where
// the fresh decode does, where the limit cuts a block after a step of it
// and where a jump goes past it.
TEST_P(CpuCodeCache, KeptBlocksUnderALoweredCsLimitFaultWhereTheFreshDecodeDoes) {
  const std::vector<std::uint8_t>& code = kJumpingBlocks;
  for (const std::uint64_t last : {0, 2, 3, 4, 6}) {
    const std::uint64_t limit = kCodePage + last;
    std::vector<TStepState> runs[2];
    for (int t = 0; t < 2; ++t) {
      TTestMachine m(CPU_MODE_PROT32, false);
      Configure(m);
      m.LoadCode(kCodePage, code);
      ASSERT_EQ(m.Cpu.Seg[CPU_SEG_CS].Base, 0u);
      ASSERT_EQ(m.Cpu.Seg[CPU_SEG_CS].Limit, 0xFFFFFFFFu);
      if (t == 1) m.Cpu.Options &= std::uint8_t(~CPU_OPT_FAST_FETCH);
      RunRecorded(m, 20);
      m.Cpu.Seg[CPU_SEG_CS].Limit = limit;
      m.Cpu.Rip = kCodePage;
      runs[t] = RunRecorded(m, 20);
    }
    ASSERT_FALSE(runs[0].empty());
    EXPECT_EQ(runs[0].back().Status, CPU_FAULT_GP);
    ExpectSameSteps(runs[0], runs[1], "limit " + std::to_string(last));
  }
}

// A step callback that rewrites code through the client (which gives the
// page a new version) while keeping its promise to leave the processor
// alone: the steps after it must run the new bytes, also where the kept
// block runs on from step to step. Eight ADDs, DEC ECX, JNZ, six passes;
// after the third ADD of the fifth pass (the blocks kept by then) the
// callback rewrites the immediate of the fourth (next) and of the first
// (already run) ADD.
TEST_P(CpuCodeCache, StepCallbackRewritesCodeThroughTheClient) {
  std::vector<std::uint8_t> code;
  for (int i = 0; i < 8; ++i) code.insert(code.end(), {0x83, 0xC3, 0x01});  // add ebx, 1
  code.insert(code.end(), {0xFF, 0xC9, 0x75, 0xE4});                           // dec ecx; jnz start
  for (const TCpuMode mode : {CPU_MODE_LONG, CPU_MODE_PROT32}) {
    std::vector<TStepState> runs[2];
    for (int t = 0; t < 2; ++t) {
      TTestMachine m(mode, false);
      Configure(m);
      m.LoadCode(kCodePage, code);
      m.Cpu.Gpr[CPU_RCX] = 6;
      if (t == 1) m.Cpu.Options &= std::uint8_t(~CPU_OPT_FAST_FETCH);
      TActingRecorder rw{{{}, 100}, {}};
      rw.Act = [&](TCpuContext*, TCpuStatus, std::uint8_t answer) {
        if (rw.Steps.Steps.size() == 4 * 10 + 3) {
          m.Poke(kCodePage + 3 * 3 + 2, {0x10});
          m.Poke(kCodePage + 2, {0x20});
        }
        return answer;
      };
      RunActing(m, &rw);
      runs[t] = rw.Steps.Steps;
      ASSERT_FALSE(runs[t].empty());
      EXPECT_EQ(runs[t].back().Status, CPU_FAULT_PF);
      // 8 four times, then 3 + 0x10 + 4, then 0x20 + 2 + 0x10 + 4.
      EXPECT_EQ(std::uint32_t(m.Cpu.Gpr[CPU_RBX]), 4 * 8u + 23 + 54) << (t ? "decoded" : "kept");
    }
    ExpectSameSteps(runs[0], runs[1], mode == CPU_MODE_LONG ? "64-bit" : "32-bit");
  }
}

// The client may change what the code page allows while it takes a fault
// (as the machine may, dispatching it): the run must fetch through the
// client again. A loop of four ADDs, a load through RBX and a jump; before
// the fifth pass's load the callback points RBX at an unmapped page, and
// on the load's fault takes execute permission from the code page and
// moves RIP past the load. The next fetch faults.
TEST_P(CpuCodeCache, FaultCallbackThatRevokesExecuteRefetches) {
  std::vector<std::uint8_t> code;
  for (int i = 0; i < 4; ++i) code.insert(code.end(), {0x83, 0xC1, 0x01});  // add ecx, 1
  code.insert(code.end(), {0x8B, 0x03, 0xEB, 0xF0});                         // mov eax, [rbx]; jmp start
  std::vector<TStepState> runs[2];
  for (int t = 0; t < 2; ++t) {
    TTestMachine m(CPU_MODE_LONG, false);
    Configure(m);
    m.LoadCode(kCodePage, code);
    m.Map(kCpuCodeCacheData, 0x1000, TM_R | TM_W);
    m.Cpu.Gpr[CPU_RBX] = kCpuCodeCacheData;
    if (t == 1) m.Cpu.Options &= std::uint8_t(~CPU_OPT_FAST_FETCH);
    TActingRecorder rv{{{}, 100}, {}};
    bool revoked = false;
    rv.Act = [&](TCpuContext* cpu, TCpuStatus status, std::uint8_t answer) -> std::uint8_t {
      if (rv.Steps.Steps.size() == 4 * 6 + 4) cpu->Gpr[CPU_RBX] = 0x7000000;
      if (status == CPU_FAULT_PF && !revoked) {
        revoked = true;
        m.Protect(kCodePage, 0x1000, TM_R | TM_W);
        cpu->Rip += 2;
        return 0;
      }
      return answer;
    };
    RunActing(m, &rv);
    runs[t] = rv.Steps.Steps;
    ASSERT_EQ(runs[t].size(), 4u * 6 + 6) << t;
    EXPECT_EQ(runs[t][4 * 6 + 4].Status, CPU_FAULT_PF) << t;
    EXPECT_EQ(runs[t].back().Status, CPU_FAULT_PF) << t;
    EXPECT_EQ(m.Cpu.Cr[2], kCodePage + 14) << t;
  }
  ExpectSameSteps(runs[0], runs[1], "fetch after the fault");
}

// A kept block that went stale is taken up again only while its page is
// marked for kept code: after a store unmarks the page, further stores to
// it leave its version alone, so a block taken up under that version could
// run bytes that changed since. A first run keeps the blocks of the loop
// without storing; in the second, each pass rewrites the immediate of the
// ADD at `skip` (1 and 2 in turn) just before the ADD runs.
//   L: test edx, edx; jz skip; xor byte [skip + 2], 3;
//   skip: add ebx, 1; dec ecx; jnz L; then 00 00 faults
TEST_P(CpuCodeCache, StaleBlocksAreTakenUpOnlyWhileThePageIsMarked) {
  const std::vector<std::uint8_t> code = {0x85, 0xD2, 0x74, 0x07, 0x80, 0x35, 0x02, 0x00, 0x00, 0x00,
                                          0x03, 0x83, 0xC3, 0x01, 0xFF, 0xC9, 0x75, 0xEE};
  std::vector<TStepState> runs[2][2];
  for (int t = 0; t < 2; ++t) {
    TTestMachine m(CPU_MODE_LONG, false);
    PrepareTwin(m, code, t);
    for (int run = 0; run < 2; ++run) {
      m.Cpu.Rip = kCodePage;
      m.Cpu.Gpr[CPU_RAX] = 0;
      m.Cpu.Gpr[CPU_RBX] = 0;
      m.Cpu.Gpr[CPU_RCX] = run == 0 ? 4 : 6;
      m.Cpu.Gpr[CPU_RDX] = run;
      runs[t][run] = RunRecorded(m, 100);
      ASSERT_FALSE(runs[t][run].empty());
      EXPECT_EQ(runs[t][run].back().Status, CPU_FAULT_PF) << "run " << run;
      EXPECT_EQ(std::uint32_t(m.Cpu.Gpr[CPU_RBX]), run == 0 ? 4u : 2u + 1 + 2 + 1 + 2 + 1)
          << "run " << run << (t == 0 ? " kept" : " fresh");
    }
  }
  for (int run = 0; run < 2; ++run)
    ExpectSameSteps(runs[0][run], runs[1][run], "run " + std::to_string(run));
}

// A client that stops after every step and keeps the code page from one run
// to the next (TCpuContext::KeepCodePage), after the page changed under a
// kept block: each run's first step runs what the bytes and the CS limit
// now give, as the twin without fast fetch decodes it afresh.
TEST_P(CpuCodeCache, FirstStepOfARunAtAStaleBlock) {
  struct TCase {
    const char* Name;
    void (*Change)(TTestMachine& m);
    std::uint32_t Ebx;  // after the six single steps
  };
  static const TCase cases[] = {
      {"another byte of the page rewritten", [](TTestMachine& m) { m.Poke(kCodePage + 0x800, {0x90}); },
       20 + 5 + 5},
      {"the first instruction's immediate rewritten",
       [](TTestMachine& m) { m.Poke(kCodePage + 2, {0x07}); }, 20 + 7 + 7},
      {"the CS limit ends inside the first instruction",
       [](TTestMachine& m) {
         m.Poke(kCodePage + 0x800, {0x90});
         m.Cpu.Seg[CPU_SEG_CS].Limit = kCodePage + 1;
       },
       20},
  };
  // add ebx, 5; inc ecx; jmp start
  const std::vector<std::uint8_t> code = {0x83, 0xC3, 0x05, 0x41, 0xEB, 0xFA};
  for (const TCase& c : cases) {
    std::vector<TStepState> runs[2];
    for (int t = 0; t < 2; ++t) {
      TTestMachine m(CPU_MODE_PROT32, false);
      PrepareTwin(m, code, t);
      m.Cpu.Gpr[CPU_RBX] = 0;
      RunRecorded(m, 12);  // four rounds, back at the start
      ASSERT_EQ(m.Cpu.Rip, kCodePage) << c.Name;
      c.Change(m);
      for (int step = 0; step < 6; ++step) {
        m.Cpu.KeepCodePage = 1;
        for (const TStepState& s : RunRecorded(m, 1)) runs[t].push_back(s);
      }
      EXPECT_EQ(std::uint32_t(m.Cpu.Gpr[CPU_RBX]), c.Ebx) << c.Name << (t == 0 ? " kept" : " fresh");
    }
    ExpectSameSteps(runs[0], runs[1], c.Name);
  }
}

// The same bytes at the same address mean other instructions in another
// mode (48 is DEC EAX outside 64-bit mode, a REX prefix in it), and other
// bytes after a page is swapped under the same linear address.
TEST_P(CpuCodeCache, ModeAndPageChangesAtOneAddress) {
  TTestMachine m(CPU_MODE_LONG, false);
  Configure(m);
  m.Cpu.StepIgnoresDecode = 0;  // the steps' decode fields are what this checks
  m.LoadCode(kCodePage, {0x48, 0xFF, 0xC0, 0xEB, 0xFB});  // inc rax; jmp start
  m.Cpu.Gpr[CPU_RAX] = 0;
  RunRecorded(m, 6);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 3u);

  m.SetMode(CPU_MODE_PROT32, false);
  m.Cpu.Rip = kCodePage + 3;
  auto steps = RunRecorded(m, 6);  // jmp; dec eax; inc eax; jmp; dec eax; inc eax
  ASSERT_EQ(steps.size(), 6u);
  for (int i : {1, 4}) {
    EXPECT_EQ(steps[i].Decode.OpcodeIndex, 0x48) << i;
    EXPECT_EQ(steps[i].Decode.Length, 1) << i;
    EXPECT_EQ(steps[i].Gpr[CPU_RAX], 2u) << i;
  }
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 3u);

  // A fresh page (other host bytes) mapped at the same linear address.
  m.Pages.erase(kCodePage);
  m.Map(kCodePage, 0x1000, TM_RWX);
  m.Poke(kCodePage, {0x40, 0x90, 0x90, 0xEB, 0xFB});  // inc eax; nop; nop; jmp start
  m.Cpu.Rip = kCodePage + 3;
  steps = RunRecorded(m, 6);
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[1].Decode.OpcodeIndex, 0x40);
  EXPECT_EQ(steps[5].Decode.OpcodeIndex, 0x40);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 5u);
}

// Turning fast fetch off sends every fetch through the callback again, even
// for instructions decoded a moment ago: here the page loses execute
// permission, which only the callback can see.
TEST_P(CpuCodeCache, FastFetchOffFetchesThroughTheCallback) {
  TTestMachine m(CPU_MODE_PROT32, false);
  m.VersionPages = GetParam().Versioned;
  m.LoadCode(kCodePage, {0x40, 0xEB, 0xFD});  // inc eax; jmp start
  m.Cpu.OnStep = [](TCpuContext* cpu, TCpuStatus status) -> std::uint8_t {
    auto* self = static_cast<TTestMachine*>(cpu->Machine);
    self->Statuses.push_back(status);
    if (self->Statuses.size() == 6) {
      cpu->Options &= std::uint8_t(~CPU_OPT_FAST_FETCH);
      self->Protect(kCodePage, 0x1000, TM_R | TM_W);
    }
    return status > CPU_BRANCH || self->Statuses.size() == 8 ? CPU_STEP_STOP : 0;
  };
  CpuRun(&m.Cpu);
  ASSERT_EQ(m.Statuses.size(), 7u);
  EXPECT_EQ(m.Statuses.back(), CPU_FAULT_PF);
  EXPECT_EQ(m.Cpu.Gpr[CPU_RAX], 3u);
  EXPECT_EQ(m.Cpu.Cr[2], kCodePage);
}

// A step callback that changes the processor in the middle of a kept
// block, or on the jump that ends it (where the next kept block would be
// entered directly): the next step must see the change exactly as an
// ordinary step does. Each change is made once, at the 40th step (in the
// loop's third pass of seventeen steps, inside the block the first pass
// recorded) or at the 51st (that pass's closing jump), on a machine that
// reuses blocks and on a twin that decodes every step.
struct TMoveCase {
  const char* Name;
  void (*Move)(TCpuContext* cpu);
};

TEST_P(CpuCodeCache, StepCallbackMovesTheProcessorInsideABlock) {
  static const TMoveCase cases[] = {
      {"RIP back to the start", [](TCpuContext* c) { c->Rip = kCodePage; }},
      {"RIP into the block", [](TCpuContext* c) { c->Rip += 1; }},
      {"trap flag set", [](TCpuContext* c) { c->Rflags |= CPU_FLAG_TF; }},
      {"resume flag set", [](TCpuContext* c) { c->Rflags |= CPU_FLAG_RF; }},
      {"CS base moved", [](TCpuContext* c) { c->Seg[CPU_SEG_CS].Base = 2; }},
      {"CS limit lowered", [](TCpuContext* c) { c->Seg[CPU_SEG_CS].Limit = c->Rip + 3; }},
      {"fast fetch off", [](TCpuContext* c) { c->Options &= std::uint8_t(~CPU_OPT_FAST_FETCH); }},
      {"mode changed", [](TCpuContext* c) { c->Mode = CPU_MODE_LONG; }},
      {"fetch log on", [](TCpuContext* c) { c->LogFetch = 1; }},
      {"breakpoint on the next instruction",
       [](TCpuContext* c) {
         c->Dr[0] = c->Seg[CPU_SEG_CS].Base + c->Rip;
         c->Dr[7] = 0x401;
       }},
      {"code page dropped", [](TCpuContext* c) { c->CodePageBase = CPU_NO_CODE_PAGE; }},
  };
  // A straight run of sixteen instructions (48 and 40-47 mean other things
  // in 64-bit mode, where a change of mode takes the processor) and a jump
  // back to the start.
  std::vector<std::uint8_t> code;
  for (int i = 0; i < 4; ++i) {
    for (std::uint8_t b : {0x40, 0x83, 0xC3, 0x05, 0x48, 0x01, 0xC8}) code.push_back(b);
  }
  code.push_back(0xEB);
  code.push_back(std::uint8_t(-std::int8_t(code.size() + 1)));
  for (const std::size_t at : {40u, 51u})
  for (const TMoveCase& c : cases) {
    const std::string where = std::string(c.Name) + " after step " + std::to_string(at);
    std::vector<TStepState> runs[2];
    for (int t = 0; t < 2; ++t) {
      TTestMachine m(CPU_MODE_PROT32, false);
      Configure(m);
      m.Cpu.StepQuietWord = nullptr;  // this callback does move things
      m.LoadCode(kCodePage, code);
      if (t == 1) m.Cpu.Options &= std::uint8_t(~CPU_OPT_FAST_FETCH);
      TActingRecorder rec{{{}, 70}, {}};
      rec.Act = [&](TCpuContext* cpu, TCpuStatus, std::uint8_t answer) {
        if (rec.Steps.Steps.size() == at) c.Move(cpu);
        return answer;
      };
      RunActing(m, &rec);
      runs[t] = rec.Steps.Steps;
    }
    ASSERT_GT(runs[0].size(), at) << where;
    if (at == 51 && !GetParam().IgnoresDecode) {
      ASSERT_EQ(runs[0][at - 1].Decode.OpcodeIndex, 0xEB) << where;
    }
    ExpectSameSteps(runs[0], runs[1], where);
  }
}

// A step callback that runs another context on the same cache, with enough
// new code to fill it: the outer run's block, recorded or running, must not
// be trusted once the cache was flushed under it.
TEST_P(CpuCodeCache, NestedRunOnTheSameCacheFlushesIt) {
  std::vector<std::uint8_t> loop = {0x40, 0x43, 0x40, 0x43, 0x40, 0x43, 0x40, 0x43, 0xEB, 0xF6};
  std::vector<TStepState> runs[2];
  for (int t = 0; t < 2; ++t) {
    TTestMachine outer(CPU_MODE_PROT32, false);
    Configure(outer);
    outer.Cpu.StepQuietWord = nullptr;
    outer.LoadCode(kCodePage, loop);
    if (t == 1) outer.Cpu.Options &= std::uint8_t(~CPU_OPT_FAST_FETCH);
    // The inner program: 20,000 distinct instructions, more than the cache
    // holds, then an unmapped page.
    TTestMachine inner(CPU_MODE_PROT32, false);
    inner.Cpu.CodeCache = outer.Cpu.CodeCache;
    std::vector<std::uint8_t> big;
    for (std::uint32_t i = 0; i < 20000; ++i) {
      big.push_back(0x05);  // add eax, imm32
      for (int b = 0; b < 4; ++b) big.push_back(std::uint8_t((i * 2654435761u) >> (8 * b)));
    }
    inner.LoadCode(0x800000, big);
    TActingRecorder nested{{{}, 50}, {}};
    nested.Act = [&](TCpuContext*, TCpuStatus, std::uint8_t answer) {
      // In the loop's second pass (nine steps each: a block being recorded)
      // and in its fifth (the block the third recorded running).
      const std::size_t step = nested.Steps.Steps.size();
      if (step == 13 || step == 40) {
        inner.Cpu.Rip = 0x800000;
        inner.Run(25000);
        EXPECT_EQ(inner.LastStatus(), CPU_FAULT_PF);
      }
      return answer;
    };
    RunActing(outer, &nested);
    runs[t] = nested.Steps.Steps;
  }
  ExpectSameSteps(runs[0], runs[1], "outer run");
}

// Code larger than the cache: the cache is flushed as it fills, its memory
// stays what it was made with, and the run stays exact.
TEST_P(CpuCodeCache, CodeLargerThanTheCacheRunsExactly) {
  std::vector<std::uint8_t> code;
  std::uint32_t sum = 0;
  for (std::uint32_t i = 0; i < 24000; ++i) {
    const std::uint32_t imm = i * 2654435761u;
    sum += imm;
    code.push_back(0x05);  // add eax, imm32
    for (int b = 0; b < 4; ++b) code.push_back(std::uint8_t(imm >> (8 * b)));
  }
  const std::int32_t back = -std::int32_t(code.size() + 5);
  code.push_back(0xE9);  // jmp to the start
  for (int b = 0; b < 4; ++b) code.push_back(std::uint8_t(std::uint32_t(back) >> (8 * b)));
  TTestMachine m(CPU_MODE_PROT32, false);
  Configure(m);
  m.LoadCode(kCodePage, code);
  m.Cpu.Gpr[CPU_RAX] = 0;
  m.Run(3 * 24001);
  EXPECT_EQ(m.LastStatus(), CPU_BRANCH);
  EXPECT_EQ(std::uint32_t(m.Cpu.Gpr[CPU_RAX]), 3 * sum);
  EXPECT_EQ(m.Cpu.InstructionCount, 3u * 24001u);
}

// POPF that sets the trap flag ends its block: under a step callback that
// leaves the processor alone, the single-step trap still comes after the
// next instruction, as without kept blocks.
TEST_P(CpuCodeCache, TrapFlagSetInsideABlockTrapsAfterTheNextInstruction) {
  // pushfd; or dword [esp], 0x100; popfd; inc eax; inc eax; inc eax
  const std::vector<std::uint8_t> code = {0x9C, 0x81, 0x0C, 0x24, 0x00, 0x01, 0x00,
                                          0x00, 0x9D, 0x40, 0x40, 0x40, 0xEB, 0xF2};
  std::vector<TStepState> runs[2];
  for (int t = 0; t < 2; ++t) {
    TTestMachine m(CPU_MODE_PROT32, false);
    Configure(m);
    m.LoadCode(kCodePage, code);
    m.Map(0x7000, 0x1000, TM_R | TM_W);
    m.Cpu.Gpr[CPU_RSP] = 0x7800;
    if (t == 1) m.Cpu.Options &= std::uint8_t(~CPU_OPT_FAST_FETCH);
    // Twice round: the second pass runs the kept block.
    for (int pass = 0; pass < 2; ++pass) {
      m.Cpu.Rflags = 2;
      m.Cpu.Rip = kCodePage;
      const std::vector<TStepState> steps = RunRecorded(m, 10);
      runs[t].insert(runs[t].end(), steps.begin(), steps.end());
    }
    ASSERT_FALSE(runs[t].empty());
    EXPECT_EQ(runs[t].back().Status, CPU_FAULT_DB);
    EXPECT_EQ(runs[t].back().Rip, kCodePage + 10);
  }
  ExpectSameSteps(runs[0], runs[1], "trap");
}

}  // namespace
}  // namespace cpu_code_cache_test
