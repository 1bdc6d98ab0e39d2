// The native runner itself: results the architecture fixes, every way a case
// can end, and batches that mix faults with normal cases.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "support/host_cpu.h"

namespace {

using namespace host_cpu;

constexpr std::uint64_t kStack = kWindowBase + 0x80;

Case Make(std::initializer_list<std::uint8_t> code, Mode mode = Mode::k64) {
  Case c;
  c.mode = mode;
  for (std::uint8_t b : code) c.code[c.length++] = b;
  c.in.gpr[4] = kStack;
  return c;
}

Result RunOne(const Case& c) {
  std::vector<Result> r;
  std::string err;
  EXPECT_TRUE(RunCases({c}, r, &err)) << err;
  return r.empty() ? Result{} : r[0];
}

TEST(HostCpu, AddSetsArchitecturalFlags) {
  struct Row {
    std::uint32_t a, b, sum;
    std::uint64_t flags;  // CF PF AF ZF SF OF after ADD EAX, EBX
  };
  const Row rows[] = {
      {1, 2, 3, kFlagPF},
      {0xFFFFFFFF, 1, 0, kFlagCF | kFlagPF | kFlagAF | kFlagZF},
      {0x7FFFFFFF, 1, 0x80000000, kFlagPF | kFlagAF | kFlagSF | kFlagOF},
      {0x80000000, 0x80000000, 0, kFlagCF | kFlagPF | kFlagZF | kFlagOF},
      {0x0F, 0x01, 0x10, kFlagAF},
  };
  for (const Row& row : rows) {
    Case c = Make({0x01, 0xD8});  // add eax, ebx
    c.in.gpr[0] = 0xAAAAAAAA00000000ull | row.a;
    c.in.gpr[3] = row.b;
    c.in.rflags = kStatusFlags;  // every status flag must be rewritten
    const Result r = RunOne(c);
    ASSERT_EQ(r.outcome, Outcome::kDone) << Describe(c) << " -> " << Describe(r, c.mode);
    EXPECT_EQ(r.out.gpr[0], row.sum) << "32-bit result clears bits 32-63";
    EXPECT_EQ(r.out.rflags & kStatusFlags, row.flags) << Describe(c);
    EXPECT_EQ(r.out.rip, kTestAddr + 2);
  }
}

TEST(HostCpu, FaultsReportVectorAddressAndStateAtTheFault) {
  struct Row {
    const char* what;
    std::vector<std::uint8_t> code;
    std::uint64_t rcx;
    std::uint64_t flags;
    std::uint8_t vector;
    std::uint64_t address;
  };
  const Row rows[] = {
      {"div ecx by zero", {0xF7, 0xF1}, 0, 0, 0, 0},
      {"ud2", {0x0F, 0x0B}, 0, 0, 6, 0},
      {"hlt at CPL 3", {0xF4}, 0, 0, 13, 0},
      {"read of an unmapped page", {0x8B, 0x01}, 0x40000000, 0, 14, 0x40000000},
      {"read crossing into an unmapped page", {0x8B, 0x01}, kDataBase + kDataSize - 2, 0, 14,
       kDataBase + kDataSize},
      {"non-canonical address", {0x8B, 0x01}, 0x8000000000000000ull, 0, 13, 0},
      {"misaligned read with AC", {0x8B, 0x01}, kWindowBase + 1, kFlagAC, 17, 0},
      {"int3", {0xCC}, 0, 0, 3, 0},
  };
  for (const Row& row : rows) {
    Case c = Make({});
    for (std::uint8_t b : row.code) c.code[c.length++] = b;
    c.in.gpr[0] = 0x1234;
    c.in.gpr[1] = row.rcx;
    c.in.rflags = row.flags | kFlagCF;
    const Result r = RunOne(c);
    SCOPED_TRACE(row.what);
    ASSERT_EQ(r.outcome, Outcome::kFault) << Describe(r, c.mode);
    EXPECT_EQ(r.vector, row.vector) << Describe(r, c.mode);
    if (row.vector == 14) {
      EXPECT_EQ(r.fault_address, row.address);
    }
    // A fault leaves the registers as they were; int3 is a trap past itself.
    EXPECT_EQ(r.out.gpr[0], 0x1234u);
    EXPECT_EQ(r.out.gpr[1], row.rcx);
    EXPECT_EQ(r.out.rip, kTestAddr + (row.vector == 3 ? 1 : 0));
    EXPECT_TRUE(r.out.rflags & kFlagCF);
  }
}

TEST(HostCpu, MemoryWindowStackAndStrayWrites) {
  // mov [rbx+4], eax ; the window is loaded with a pattern first.
  Case c = Make({0x89, 0x43, 0x04});
  for (std::size_t i = 0; i < kWindowSize; ++i) c.window[i] = static_cast<std::uint8_t>(i);
  c.in.gpr[0] = 0xDDCCBBAA;
  c.in.gpr[3] = kWindowBase + 0x10;
  Result r = RunOne(c);
  ASSERT_EQ(r.outcome, Outcome::kDone) << Describe(r, c.mode);
  const std::uint8_t want[4] = {0xAA, 0xBB, 0xCC, 0xDD};
  EXPECT_EQ(std::memcmp(r.window + 0x14, want, 4), 0);
  EXPECT_EQ(r.window[0x13], 0x13);
  EXPECT_EQ(r.window[0x18], 0x18);
  EXPECT_EQ(r.stray_write, -1);

  // push rax: 8 bytes below RSP in 64-bit mode.
  c = Make({0x50});
  c.in.gpr[0] = 0x1122334455667788ull;
  r = RunOne(c);
  ASSERT_EQ(r.outcome, Outcome::kDone);
  EXPECT_EQ(r.out.gpr[4], kStack - 8);
  std::uint64_t pushed;
  std::memcpy(&pushed, r.window + (kStack - 8 - kWindowBase), 8);
  EXPECT_EQ(pushed, 0x1122334455667788ull);

  // A write to the data region outside the compared window is reported.
  c = Make({0x89, 0x03});  // mov [rbx], eax
  c.in.gpr[0] = 1;
  c.in.gpr[3] = kDataBase + 0x10;
  r = RunOne(c);
  ASSERT_EQ(r.outcome, Outcome::kDone);
  EXPECT_EQ(r.stray_write, 0x10);

  // GS-relative operands see the data region.
  c = Make({0x65, 0x8B, 0x04, 0x25, 0x80, 0x0F, 0x00, 0x00});  // mov eax, gs:[0xF80]
  c.window[0] = 0x5A;
  r = RunOne(c);
  ASSERT_EQ(r.outcome, Outcome::kDone) << Describe(r, c.mode);
  EXPECT_EQ(r.out.gpr[0], 0x5Au);
}

TEST(HostCpu, BranchesLandOnThePadOrReportTheTarget) {
  // jmp +0x10: lands on a pad int3.
  Result r = RunOne(Make({0xEB, 0x10}));
  ASSERT_EQ(r.outcome, Outcome::kDone);
  EXPECT_EQ(r.out.rip, kTestAddr + 2 + 0x10);
  // jmp -0x7F0: still in the pad, below the instruction.
  r = RunOne(Make({0xE9, 0x10, 0xF8, 0xFF, 0xFF}));
  ASSERT_EQ(r.outcome, Outcome::kDone);
  EXPECT_EQ(r.out.rip, kTestAddr + 5 - 0x7F0);
  // jmp far outside any mapping: the branch completes, the target cannot be fetched.
  r = RunOne(Make({0xE9, 0x00, 0x00, 0x00, 0x10}));
  ASSERT_EQ(r.outcome, Outcome::kDone) << Describe(r, Mode::k64);
  EXPECT_EQ(r.out.rip, kTestAddr + 5 + 0x10000000);
  // TF: the single-step trap comes right after the instruction.
  Case c = Make({0x90});
  c.in.rflags = kFlagTF;
  r = RunOne(c);
  ASSERT_EQ(r.outcome, Outcome::kFault);
  EXPECT_EQ(r.vector, 1);
  EXPECT_EQ(r.out.rip, kTestAddr + 1);
}

TEST(HostCpu, LoopingInstructionTimesOutAndTheBatchGoesOn) {
  std::vector<Case> cases = {Make({0xEB, 0xFE}), Make({0x48, 0xFF, 0xC0})};  // jmp $ ; inc rax
  // 40 EB FD: in 32-bit code INC EAX and a jump back to it. The watchdog's
  // ticks interrupt it many times; each return must resume 32-bit code.
  const bool with32 = Supports32BitMode();
  if (with32) cases.push_back(Make({0x40, 0xEB, 0xFD}, Mode::k32));
  std::vector<Result> r;
  std::string err;
  ASSERT_TRUE(RunCases(cases, r, &err)) << err;
  EXPECT_EQ(r[0].outcome, Outcome::kTimeout);
  ASSERT_EQ(r[1].outcome, Outcome::kDone);
  EXPECT_EQ(r[1].out.gpr[0], 1u);
  if (with32) {
    EXPECT_EQ(r[2].outcome, Outcome::kTimeout);
    EXPECT_EQ(r[2].cs, kCs32);
    EXPECT_GT(r[2].out.gpr[0], 100000u) << "the loop kept running in 32-bit mode";
  }
}

TEST(HostCpu, LargeBatchMixingFaultsKeepsEveryResult) {
  // More cases than one child runs, every third one faulting, and two that
  // end their child outright (an exit_group system call).
  constexpr int kExitAt[] = {1000, 3001};
  std::vector<Case> cases;
  for (int i = 0; i < 5000; ++i) {
    if (i == kExitAt[0] || i == kExitAt[1]) {
      Case c = Make({0x0F, 0x05});
      c.in.gpr[0] = 231;  // exit_group
      c.in.gpr[7] = 3;
      cases.push_back(c);
    } else if (i % 3 == 0) {
      cases.push_back(Make({0x0F, 0x0B}));
    } else {
      Case c = Make({0x48, 0x01, 0xD8});  // add rax, rbx
      c.in.gpr[0] = static_cast<std::uint64_t>(i);
      c.in.gpr[3] = 1000000;
      cases.push_back(c);
    }
  }
  std::vector<Result> r;
  std::string err;
  ASSERT_TRUE(RunCases(cases, r, &err)) << err;
  for (int i = 0; i < 5000; ++i) {
    if (i == kExitAt[0] || i == kExitAt[1]) {
      ASSERT_EQ(r[i].outcome, Outcome::kCrashed) << i;
    } else if (i % 3 == 0) {
      ASSERT_EQ(r[i].outcome, Outcome::kFault) << i;
      ASSERT_EQ(r[i].vector, 6) << i;
    } else {
      ASSERT_EQ(r[i].outcome, Outcome::kDone) << i;
      ASSERT_EQ(r[i].out.gpr[0], static_cast<std::uint64_t>(i) + 1000000) << i;
    }
  }
}

TEST(HostCpu, VectorAndX87StateGoInAndComeBack) {
  // paddd xmm0, xmm1 from a loaded image.
  Case c = Make({0x66, 0x0F, 0xFE, 0xC1});
  c.fpu = true;
  DefaultFxsave(c.fxsave);
  for (int i = 0; i < 16; ++i) {
    c.fxsave[kFxXmm0 + i] = static_cast<std::uint8_t>(i);             // xmm0
    c.fxsave[kFxXmm0 + 16 + i] = static_cast<std::uint8_t>(0x10 * (i & 3));  // xmm1
  }
  Result r = RunOne(c);
  ASSERT_EQ(r.outcome, Outcome::kDone) << Describe(r, c.mode);
  std::uint32_t lanes[4], a[4], b[4];
  std::memcpy(lanes, r.fxsave + kFxXmm0, 16);
  std::memcpy(a, c.fxsave + kFxXmm0, 16);
  std::memcpy(b, c.fxsave + kFxXmm0 + 16, 16);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(lanes[i], a[i] + b[i]) << i;
  EXPECT_EQ(std::memcmp(r.fxsave + kFxXmm0 + 16, c.fxsave + kFxXmm0 + 16, 16), 0) << "xmm1 unchanged";

  // fld1 from the clean image: ST0 = 1.0 (significand 0x8000000000000000,
  // exponent 0x3FFF), one register in use, TOP = 7.
  r = RunOne(Make({0xD9, 0xE8}));
  ASSERT_EQ(r.outcome, Outcome::kDone);
  std::uint64_t mant;
  std::uint16_t exp, fsw;
  std::memcpy(&mant, r.fxsave + kFxSt0, 8);
  std::memcpy(&exp, r.fxsave + kFxSt0 + 8, 2);
  std::memcpy(&fsw, r.fxsave + 2, 2);
  EXPECT_EQ(mant, 0x8000000000000000ull);
  EXPECT_EQ(exp, 0x3FFF);
  EXPECT_EQ((fsw >> 11) & 7, 7);
  EXPECT_EQ(r.fxsave[4], 0x80) << "abridged tag: only physical register 7 in use";

  // A case after it starts from the clean image again.
  r = RunOne(Make({0x90}));
  std::uint8_t clean[kFxsaveSize];
  DefaultFxsave(clean);
  EXPECT_EQ(r.fxsave[4], 0);
  EXPECT_EQ(std::memcmp(r.fxsave + kFxXmm0, clean + kFxXmm0, 256), 0);
}

TEST(HostCpu, ThirtyTwoBitModeRunsWithItsOwnOperandWidths) {
  std::string why;
  if (!Supports32BitMode(&why)) GTEST_SKIP() << why;
  // push eax: 4 bytes; 40 is INC EAX, not a REX prefix.
  Case c = Make({0x50}, Mode::k32);
  c.in.gpr[0] = 0x89ABCDEF;
  Result r = RunOne(c);
  ASSERT_EQ(r.outcome, Outcome::kDone) << Describe(r, Mode::k32);
  EXPECT_EQ(r.out.gpr[4], kStack - 4);
  std::uint32_t pushed;
  std::memcpy(&pushed, r.window + (kStack - 4 - kWindowBase), 4);
  EXPECT_EQ(pushed, 0x89ABCDEFu);
  EXPECT_EQ(r.out.rip, kTestAddr + 1);

  c = Make({0x66, 0x50}, Mode::k32);  // push ax: 2 bytes
  r = RunOne(c);
  ASSERT_EQ(r.outcome, Outcome::kDone);
  EXPECT_EQ(r.out.gpr[4], kStack - 2);

  c = Make({0x40}, Mode::k32);  // inc eax
  c.in.gpr[0] = 0xFFFFFFFF;
  c.in.rflags = kFlagCF;
  r = RunOne(c);
  ASSERT_EQ(r.outcome, Outcome::kDone);
  EXPECT_EQ(r.out.gpr[0], 0u);
  EXPECT_EQ(r.out.rflags & (kFlagZF | kFlagCF), kFlagZF | kFlagCF);

  // Instructions that 64-bit mode lacks run, and faults come back too.
  c = Make({0x27}, Mode::k32);  // daa
  c.in.gpr[0] = 0x9A;
  r = RunOne(c);
  ASSERT_EQ(r.outcome, Outcome::kDone);
  EXPECT_EQ(r.out.gpr[0] & 0xFF, 0u);
  EXPECT_EQ(RunOne(Make({0x27})).vector, 6) << "daa is #UD in 64-bit mode";
  c = Make({0xF7, 0xF1}, Mode::k32);  // div ecx, ecx = 0
  r = RunOne(c);
  ASSERT_EQ(r.outcome, Outcome::kFault);
  EXPECT_EQ(r.vector, 0);
  EXPECT_EQ(r.out.rip, kTestAddr);
}

}  // namespace

// A #UD the host reports is checked against the encoding: the same bytes run
// with other operands. Each row hands the check a host result as the run
// that raised it would have said it.
TEST(HostCpu, UndefinedOpcodeReportsAreCheckedAgainstTheEncoding) {
  auto ud_at = [](std::uint64_t rip) {
    Result r;
    r.outcome = Outcome::kFault;
    r.vector = 6;
    r.out.rip = rip;
    return r;
  };
  struct Row {
    const char* what;
    std::vector<std::uint8_t> code;
    std::uint8_t steps;
    Result host;
    bool spurious;
  };
  Result gp = ud_at(kTestAddr);
  gp.vector = 13;
  const Row rows[] = {
      // cvtps2pd xmm15, [rbx]: SSE2, defined on every x86-64 processor.
      {"valid SSE load", {0x44, 0x0F, 0x5A, 0x3B}, 1, ud_at(kTestAddr), true},
      {"ud2", {0x0F, 0x0B}, 1, ud_at(kTestAddr), false},
      {"lock on a register operand", {0xF0, 0x01, 0xD8}, 1, ud_at(kTestAddr), false},
      {"the host said #GP, not #UD", {0x44, 0x0F, 0x5A, 0x3B}, 1, gp, false},
      // mov eax, [0] faults before the ud2 after it is reached: no answer.
      {"fault before the reported instruction", {0x8B, 0x04, 0x25, 0, 0, 0, 0, 0x0F, 0x0B}, 2,
       ud_at(kTestAddr + 7), false},
      // A valid second instruction reached and run: the report was spurious.
      {"valid second instruction", {0x90, 0x44, 0x0F, 0x5A, 0x3B}, 2, ud_at(kTestAddr + 1), true},
  };
  for (const Row& row : rows) {
    Case c;
    for (std::uint8_t b : row.code) c.code[c.length++] = b;
    c.steps = row.steps;
    c.in.gpr[4] = kStack;
    c.in.gpr[3] = kDataBase + 0xFFC;  // an operand across the data pages' boundary
    EXPECT_EQ(HostUdIsSpurious(c, row.host), row.spurious) << row.what;
  }
}
