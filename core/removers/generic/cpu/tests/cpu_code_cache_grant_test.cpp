// The decoded-block cache must be invisible to a step callback that lets
// steps go by (TCpuContext::QuietSteps), to a grant a data callback ends,
// and to block runs that follow the blocks an earlier run followed; a cache
// made again over an earlier one keeps none of its blocks.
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

// Steps the step callback lets go by (TCpuContext::QuietSteps): the calls
// that remain must come at the same instructions, with the same state, as
// in the run that calls the callback after every step, whatever the grant
// (none, a few, more than a block holds); a step that faults, an ordinary
// step and the step that ends a grant are always called.
struct TGrantCase {
  const char* Name;
  TCpuMode Mode;
  std::vector<std::uint8_t> Code;  // loaded at kCodePage
};

struct TGrantRecorder {
  std::vector<TStepState> Steps;
  std::uint32_t Start = 0, Limit = 0, Calls = 0, Grant = 0;  // Grant 7: 0 to 6 by turns
};

// Every step of `called` (a run whose step callback let steps go by) is
// the step of the same instruction count in `full` (one called after every
// step), and the two runs end at the same step.
::testing::AssertionResult CalledStepsAreTheFullRuns(const std::vector<TStepState>& called,
                                                     const std::vector<TStepState>& full) {
  if (called.empty()) return ::testing::AssertionFailure() << "no step was called";
  std::size_t j = 0;
  for (const TStepState& s : called) {
    while (j < full.size() && full[j].InstructionCount != s.InstructionCount) ++j;
    if (j == full.size()) return ::testing::AssertionFailure() << "no step " << s.InstructionCount;
    if (!(s == full[j]))
      return ::testing::AssertionFailure() << "step " << s.InstructionCount << ": " << Describe(s)
                                           << " / " << Describe(full[j]);
  }
  if (j + 1 != full.size()) return ::testing::AssertionFailure() << "the runs end apart";
  return ::testing::AssertionSuccess();
}

std::uint8_t GrantAndRecord(TCpuContext* cpu, TCpuStatus status) {
  auto* rec = static_cast<TGrantRecorder*>(cpu->HostSlot5);
  rec->Steps.push_back(CaptureStep(cpu, status));
  const std::uint32_t done = cpu->InstructionCount - rec->Start;
  // A fault is called with steps of the grant left.
  if (done >= rec->Limit || status > CPU_BRANCH) return CPU_STEP_STOP;
  const std::uint32_t grant = rec->Grant == 7 ? rec->Calls % 7 : rec->Grant;
  ++rec->Calls;
  cpu->QuietSteps = std::min(grant, rec->Limit - done - 1);  // the last step is called
  return 0;
}

// Runs 700 steps in one CpuRun with GrantAndRecord granting `grant`; the
// steps called.
std::vector<TStepState> RunGranted(TTestMachine& m, std::uint32_t grant) {
  TGrantRecorder rec;
  rec.Start = m.Cpu.InstructionCount;
  rec.Limit = 700;
  rec.Grant = grant;
  m.Cpu.OnStep = GrantAndRecord;
  m.Cpu.HostSlot5 = &rec;
  CpuRun(&m.Cpu);
  return rec.Steps;
}

TEST_P(CpuCodeCache, StepsLetGoByKeepTheCalledStepsExact) {
  const TGrantCase cases[] = {
      // add eax, ecx; xor ebx, eax; inc ecx; test cl, 0x1F; jne start;
      // xor eax, eax; jmp start
      {"ALU loop with a taken and a fallen-through branch",
       CPU_MODE_PROT32,
       {0x01, 0xC8, 0x31, 0xC3, 0x41, 0xF6, 0xC1, 0x1F, 0x75, 0xF6, 0x31, 0xC0, 0xEB, 0xF2}},
      // call +1 (the next instruction); pop edx; add eax, edx; inc byte [0x40100F]
      // (rewrites the immediate of the cmp below); cmp al, 0; jmp start
      {"near call and a store into the running block",
       CPU_MODE_PROT32,
       {0xE8, 0x00, 0x00, 0x00, 0x00, 0x5A, 0x01, 0xD0, 0xFE, 0x05, 0x0F, 0x10, 0x40,
        0x00, 0x3C, 0x00, 0xEB, 0xEE}},
      // mov [rax], bl; add rax, 0x40; inc ebx; jmp start: the store faults
      // in the middle of a kept block once RAX leaves the data page
      {"a fault inside a kept block, 64-bit",
       CPU_MODE_LONG,
       {0x88, 0x18, 0x48, 0x83, 0xC0, 0x40, 0xFF, 0xC3, 0xEB, 0xF6}},
      // mov esi, 0x10000; loop: mov eax, [rsi+rcx*4+4]; add eax, [rip-10]
      // (the loop's own bytes); mov [esi+ecx*4], eax (32-bit address);
      // inc ecx; and ecx, 15; jnz loop; add ebx, eax; jmp loop: operands
      // with and without an index and at both address sizes, and a branch
      // that closes a kept block and falls through once in 16 passes
      {"indexed, RIP-relative and 32-bit addresses with a fallen-through branch, 64-bit",
       CPU_MODE_LONG,
       {0xBE, 0x00, 0x00, 0x01, 0x00, 0x8B, 0x44, 0x8E, 0x04, 0x03, 0x05, 0xF6, 0xFF, 0xFF,
        0xFF, 0x67, 0x89, 0x04, 0x8E, 0xFF, 0xC1, 0x83, 0xE1, 0x0F, 0x75, 0xEB, 0x01, 0xC3,
        0xEB, 0xE7}},
      // inc eax; cmp eax, ebx; jne +0; jmp +0; jmp +0; jmp +0;
      // test ecx, ecx; je +0; jmp +0; jmp +0; jmp start: chains of blocks
      // of one jump, which keep the ModR/M fields of the compare or the test
      // before them, each after a block whose last step has all its fields
      {"chains of one-jump blocks after compares and branches, 64-bit",
       CPU_MODE_LONG,
       {0xFF, 0xC0, 0x39, 0xD8, 0x75, 0x00, 0xEB, 0x00, 0xEB, 0x00, 0xEB, 0x00,
        0x85, 0xC9, 0x74, 0x00, 0xEB, 0x00, 0xEB, 0x00, 0xEB, 0xEA}},
  };
  std::size_t letGo = 0;
  for (const TGrantCase& c : cases)
    for (std::uint32_t grant : {7u, 1u, 1000u}) {
      const std::string where = std::string(c.Name) + ", grant " + std::to_string(grant);
      std::vector<TStepState> runs[2];
      for (int t = 0; t < 2; ++t) {
        TTestMachine m(c.Mode, false);
        Configure(m);
        m.LoadCode(kCodePage, c.Code);
        m.Map(kCpuCodeCacheData, 0x1000, TM_R | TM_W);
        m.Cpu.Gpr[CPU_RSP] = kCpuCodeCacheData + 0x1000;
        m.Cpu.Gpr[CPU_RAX] = kCpuCodeCacheData;
        runs[t] = RunGranted(m, t == 0 ? grant : 0);
      }
      ASSERT_TRUE(CalledStepsAreTheFullRuns(runs[0], runs[1])) << where;
      letGo += runs[1].size() - runs[0].size();
    }
  EXPECT_GT(letGo, 1000u);
}

// A data callback may end the grant in the middle of a step (the machine
// does when it charges bulk page work): that step is then called, and the
// steps after it are called as without a grant until the step callback
// grants again. Every fifth read ends the grant here; a grant that the
// processor took on counting (below 0) ends the run with a fault.
struct TEndingReads {
  TCpuReadDataFn Inner = nullptr;
  std::uint32_t Reads = 0, Ended = 0, Limit = 0;
  bool Overflow = false;
};
TEndingReads* g_EndingReads = nullptr;

TCpuStatus ReadEndingTheGrant(TCpuContext* cpu, std::uint64_t address, std::uint64_t count,
                              void* buffer) {
  TEndingReads* r = g_EndingReads;
  if (cpu->QuietSteps > r->Limit) {
    r->Overflow = true;
    cpu->Cr[2] = address;
    return CPU_FAULT_PF;
  }
  if (++r->Reads % 5 == 0 && cpu->QuietSteps != 0) {
    cpu->QuietSteps = 0;
    ++r->Ended;
  }
  return r->Inner(cpu, address, count, buffer);
}

TEST_P(CpuCodeCache, AGrantEndedByADataCallbackCallsTheStep) {
  // start: mov eax, [ebx]; add ecx, eax; inc edx; mov [ebx+4], ecx; jmp start
  const std::vector<std::uint8_t> code = {0x8B, 0x03, 0x01, 0xC1, 0x42, 0x89, 0x4B, 0x04, 0xEB, 0xF6};
  std::uint32_t ended = 0;
  for (const TCpuMode mode : {CPU_MODE_PROT32, CPU_MODE_LONG}) {
    for (const std::uint32_t grant : {7u, 1000u}) {
      const std::string where = std::string(mode == CPU_MODE_LONG ? "64" : "32") +
                                "-bit, grant " + std::to_string(grant);
      std::vector<TStepState> runs[2];
      for (int t = 0; t < 2; ++t) {
        TTestMachine m(mode, false);
        Configure(m);
        // The hook in front of ReadData sees every read: no direct pages,
        // as the machine's memory offers none behind a hook.
        m.OfferDirectPages = m.OfferCodeStores = false;
        m.LoadCode(kCodePage, code);
        m.Map(kCpuCodeCacheData, 0x1000, TM_R | TM_W);
        m.Cpu.Gpr[CPU_RBX] = kCpuCodeCacheData;
        TEndingReads reads;
        reads.Inner = m.Cpu.ReadData;
        reads.Limit = 700;
        g_EndingReads = &reads;
        m.Cpu.ReadData = ReadEndingTheGrant;
        runs[t] = RunGranted(m, t == 0 ? grant : 0);
        g_EndingReads = nullptr;
        ASSERT_FALSE(reads.Overflow) << where << ": the grant went below 0";
        if (t == 0) ended += reads.Ended;
      }
      ASSERT_TRUE(CalledStepsAreTheFullRuns(runs[0], runs[1])) << where;
    }
  }
  EXPECT_GT(ended, 50u);
}

// A block run takes the block that followed a branch earlier in the same
// run without looking it up again; one kept from an earlier run is looked
// up again. Here the loop's second block is rewritten between two runs
// while the first keeps its bytes: the second run enters the first block
// (renewed) through a jump, and its branch must not reach the second
// block as the first run left it.
//   start: jmp a; ...
//   a (+0x10): add ebx, 1; jmp m; ...
//   m (+0x20): add ebx, 2 (then 7); dec ecx; jnz a; then 00 00 faults
TEST_P(CpuCodeCache, ABlockRunLooksUpAgainWhatAnEarlierRunFollowed) {
  std::vector<std::uint8_t> code(0x30, 0x90);
  const std::uint8_t start[] = {0xEB, 0x0E};
  const std::uint8_t a[] = {0x83, 0xC3, 0x01, 0xEB, 0x0B};
  const std::uint8_t m[] = {0x83, 0xC3, 0x02, 0xFF, 0xC9, 0x75, 0xE9, 0x00, 0x00};
  std::copy(std::begin(start), std::end(start), code.begin());
  std::copy(std::begin(a), std::end(a), code.begin() + 0x10);
  std::copy(std::begin(m), std::end(m), code.begin() + 0x20);
  for (const bool granted : {false, true}) {
    const std::string where = granted ? "granted" : "called after every step";
    std::vector<TStepState> runs[2];
    for (int t = 0; t < 2; ++t) {
      TTestMachine machine(CPU_MODE_LONG, false);
      Configure(machine);
      machine.LoadCode(kCodePage, code);
      if (t == 1) machine.Cpu.Options &= std::uint8_t(~CPU_OPT_FAST_FETCH);
      for (int run = 0; run < 2; ++run) {
        machine.Cpu.Rip = kCodePage;
        machine.Cpu.Gpr[CPU_RAX] = 0;
        machine.Cpu.Gpr[CPU_RBX] = 0;
        machine.Cpu.Gpr[CPU_RCX] = 4;
        runs[t] = granted ? RunGranted(machine, 1000) : RunRecorded(machine, 100);
        ASSERT_FALSE(runs[t].empty()) << where;
        EXPECT_EQ(runs[t].back().Status, CPU_FAULT_PF) << where << ", run " << run;
        EXPECT_EQ(std::uint32_t(machine.Cpu.Gpr[CPU_RBX]), run == 0 ? 4u * 3 : 4u * 8)
            << where << ", run " << run << (t == 0 ? " kept" : " fresh");
        if (run == 0) machine.Poke(kCodePage + 0x22, {0x07});
      }
    }
    // A granted run calls back only some of the steps.
    if (granted)
      EXPECT_TRUE(CalledStepsAreTheFullRuns(runs[0], runs[1])) << where;
    else
      ExpectSameSteps(runs[0], runs[1], where);
  }
}

// A cache made again in memory where an earlier cache was (a machine's
// block taken over by the next machine) keeps none of its blocks, even for
// code at the same host address under the same page version, which a new
// machine's pages may well have: it runs what the bytes now say. Made there
// as fresh memory, it would run the earlier code.
TEST(CpuPlacedCodeCache, MadeAgainOverAnEarlierCacheKeepsNoBlock) {
  struct TFree {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<void, TFree> memory(std::calloc(1, CpuCodeCacheSize()));
  ASSERT_NE(memory, nullptr);
  ASSERT_EQ(reinterpret_cast<std::uintptr_t>(memory.get()) % CpuCodeCacheAlignment(), 0u);
  TTestMachine m(CPU_MODE_PROT32, false);
  m.Cpu.CodeCache = CpuPlaceCodeCache(memory.get(), true);
  // add ebx, 5; inc ecx; jmp start
  m.LoadCode(kCodePage, {0x83, 0xC3, 0x05, 0x41, 0xEB, 0xFA});
  m.Cpu.Gpr[CPU_RBX] = 0;
  RunRecorded(m, 12);
  ASSERT_EQ(std::uint32_t(m.Cpu.Gpr[CPU_RBX]), 20u);
  // The same page, version and host address; another immediate.
  m.PageAt(kCodePage)->Bytes[2] = 0x07;
  m.Cpu.CodeCache = CpuPlaceCodeCache(memory.get(), false);
  m.Cpu.Rip = kCodePage;
  m.Cpu.Gpr[CPU_RBX] = 0;
  RunRecorded(m, 12);
  EXPECT_EQ(std::uint32_t(m.Cpu.Gpr[CPU_RBX]), 28u);
}

}  // namespace
}  // namespace cpu_code_cache_test
