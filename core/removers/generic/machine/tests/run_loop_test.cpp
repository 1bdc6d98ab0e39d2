// The run loop: budgets, time slices, waits and time skips, system calls,
// interrupts, bulk string work under a budget, and determinism.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "machine/memory/section.h"
#include "machine/tests/run_fixture.h"
#include "platform/win_constants.h"

namespace {

constexpr std::uint64_t kRunLoopCode = TRunFixture::kCode;

TEST(RunLoop, BudgetIsExceededByOneStepAndReported) {
  for (bool is64 : {false, true}) {
    TRunFixture f(is64);
    TEmuThread* t = f.NewThread(kRunLoopCode);
    f.Poke(kRunLoopCode, {0xEB, 0xFE});  // jmp $
    f.Drain();
    const std::uint32_t clock = f.Machine->Clock;
    TEmuMachineEvent e = f.Run(100);
    EXPECT_EQ(e.Kind, EMU_EV_BUDGET) << is64;
    EXPECT_EQ(f.LastUsed, 101u);
    EXPECT_EQ(f.Machine->Clock - clock, 101u);
    EXPECT_EQ(e.Thread, t);
    EXPECT_EQ(e.Process, f.Process);
    EXPECT_EQ(t->Cpu.Rip, kRunLoopCode);
    // The next call goes on with the same thread.
    e = f.Run(10);
    EXPECT_EQ(e.Kind, EMU_EV_BUDGET);
    EXPECT_EQ(t->TimesScheduled, 1u);
  }
}

TEST(RunLoop, QueuedEventsComeOutOneByOneWithoutRunning) {
  TRunFixture f(false);
  f.NewThread(kRunLoopCode);
  f.Poke(kRunLoopCode, {0xEB, 0xFE});
  f.Drain();
  EmuQueueMachineEvent(f.Machine, EMU_EV_FILE_WRITTEN);
  EmuQueueMachineEvent(f.Machine, EMU_EV_PROC_ADDRESS);
  const std::uint32_t clock = f.Machine->Clock;
  EXPECT_EQ(f.Run(100).Kind, EMU_EV_FILE_WRITTEN);
  EXPECT_EQ(f.LastUsed, 0u);
  EXPECT_EQ(f.Run(100).Kind, EMU_EV_PROC_ADDRESS);
  EXPECT_EQ(f.LastUsed, 0u);
  EXPECT_EQ(f.Machine->Clock, clock);
}

// Thread A counts in EAX, thread B in ECX; both loop forever.
TEST(RunLoop, TwoThreadsShareTheProcessorBySlices) {
  TRunFixture f(false, 1000);
  f.Poke(kRunLoopCode, {0x40, 0xEB, 0xFD});         // inc eax; jmp -3
  f.Poke(kRunLoopCode + 0x10, {0x41, 0xEB, 0xFD});  // inc ecx; jmp -3
  TEmuThread* a = f.NewThread(kRunLoopCode);
  TEmuThread* b = f.NewThread(kRunLoopCode + 0x10);
  a->Cpu.Gpr[CPU_RAX] = 0;
  b->Cpu.Gpr[CPU_RCX] = 0;
  f.Drain();
  EXPECT_EQ(f.Run(10000).Kind, EMU_EV_BUDGET);
  // Each slice runs 1,001 steps, two of every three an increment.
  EXPECT_GE(a->Cpu.Gpr[CPU_RAX], 2000u);
  EXPECT_GE(b->Cpu.Gpr[CPU_RCX], 2000u);
  EXPECT_GE(a->TimesScheduled, 4u);
  EXPECT_GE(b->TimesScheduled, 4u);
}

TEST(RunLoop, FirstSliceRunsOneStepBeyondTheSliceLength) {
  TRunFixture f(false, 100);
  f.Poke(kRunLoopCode, {0x40, 0xEB, 0xFD});
  f.Poke(kRunLoopCode + 0x10, {0x41, 0xEB, 0xFD});
  TEmuThread* a = f.NewThread(kRunLoopCode);
  TEmuThread* b = f.NewThread(kRunLoopCode + 0x10);
  a->Cpu.InstructionCount = 0;
  f.Drain();
  f.Run(150);
  // A ran 101 steps (the slice test is above, not at, the slice end), then B.
  EXPECT_EQ(a->Cpu.InstructionCount, 101u);
  EXPECT_EQ(b->TimesScheduled, 1u);
}

TEST(RunLoop, OneLiveThreadIsNeverSwitchedAway) {
  TRunFixture f(false, 100);
  f.Poke(kRunLoopCode, {0x40, 0xEB, 0xFD});
  TEmuThread* a = f.NewThread(kRunLoopCode);
  f.Drain();
  f.Run(5000);
  EXPECT_EQ(a->TimesScheduled, 1u);
}

TEST(RunLoop, NullSelectorsAreClearedAtTheSliceEnd) {
  TRunFixture f(false, 100);
  // mov ax, 3; mov gs, ax; jmp $
  f.Poke(kRunLoopCode, {0x66, 0xB8, 0x03, 0x00, 0x8E, 0xE8, 0xEB, 0xFE});
  TEmuThread* a = f.NewThread(kRunLoopCode);
  f.Drain();
  f.Run(50);
  EXPECT_EQ(a->Cpu.Seg[CPU_SEG_GS].Selector, 3u);
  f.Run(200);
  EXPECT_EQ(a->Cpu.Seg[CPU_SEG_GS].Selector, 0u);
}

// A wait that no object ends: the scheduler skips the idle time to the
// deadline and the wait answers STATUS_TIMEOUT.
TEST(RunLoop, WaitWithTimeoutSkipsTimeToTheDeadline) {
  TRunFixture f(false);
  f.Poke(kRunLoopCode, {0xEB, 0xFE});
  TEmuThread* t = f.NewThread(kRunLoopCode);
  TEmuObjectHeader* event = nullptr;
  TEmuHandle handle = 0;
  ASSERT_EQ(EmuCreateEvent(f.Process, false, true, nullptr, &event, &handle), 0);
  ASSERT_TRUE(EmuSetWaitObjects(t, &event, 1, false));
  EmuBeginWait(t, 50 * 10000);  // 50 ms
  f.Drain();
  const std::uint32_t tick = f.Machine->TickCount;
  TEmuMachineEvent e = f.Run(10);
  EXPECT_EQ(e.Kind, EMU_EV_BUDGET);
  EXPECT_EQ(f.Machine->TickCount, tick + 50);
  EXPECT_EQ(t->State, EMU_THREAD_RUNNING);
  EXPECT_EQ(t->Cpu.Gpr[CPU_RAX], 0x102u);
  // The woken thread's counter starts from the skipped-to time.
  EXPECT_GE(t->Cpu.Tsc, (std::uint64_t(tick + 50) << 20) + f.Machine->TscBase);
}

TEST(RunLoop, EarliestDeadlineWakesFirst) {
  TRunFixture f(false);
  f.Poke(kRunLoopCode, {0xEB, 0xFE});
  TEmuObjectHeader* event = nullptr;
  TEmuHandle handle = 0;
  ASSERT_EQ(EmuCreateEvent(f.Process, false, true, nullptr, &event, &handle), 0);
  TEmuThread* late = f.NewThread(kRunLoopCode);
  TEmuThread* early = f.NewThread(kRunLoopCode);
  ASSERT_TRUE(EmuSetWaitObjects(late, &event, 1, false));
  EmuBeginWait(late, 900 * 10000);
  ASSERT_TRUE(EmuSetWaitObjects(early, &event, 1, false));
  EmuBeginWait(early, 300 * 10000);
  f.Drain();
  const std::uint32_t tick = f.Machine->TickCount;
  f.Run(10);
  EXPECT_EQ(f.Machine->TickCount, tick + 300);
  EXPECT_EQ(f.Machine->CurrentThread, early);
  EXPECT_EQ(late->State, EMU_THREAD_WAITING);
}

TEST(RunLoop, EveryThreadWaitingForeverEndsTheProcesses) {
  TRunFixture f(false);
  f.Poke(kRunLoopCode, {0xEB, 0xFE});
  TEmuThread* t = f.NewThread(kRunLoopCode);
  TEmuObjectHeader* event = nullptr;
  TEmuHandle handle = 0;
  ASSERT_EQ(EmuCreateEvent(f.Process, false, true, nullptr, &event, &handle), 0);
  ASSERT_TRUE(EmuSetWaitObjects(t, &event, 1, false));
  EmuBeginWait(t, ~0ULL);
  f.Drain();
  TEmuMachineEvent e = f.Run(1000);
  EXPECT_EQ(e.Kind, EMU_EV_PROCESS_EXITED);
  EXPECT_EQ(e.ExitInfo.TerminationKind, EMU_TERMINATION_IDLE);
  // Nothing is left: the next call is idle.
  EXPECT_EQ(f.Run(1000).Kind, EMU_EV_IDLE);
}

TEST(RunLoop, AWaitOnSeveralObjectsEndsWhenTheSchedulerSeesOneSignalled) {
  TRunFixture f(false);
  f.Poke(kRunLoopCode, {0xEB, 0xFE});
  TEmuThread* t = f.NewThread(kRunLoopCode);
  TEmuObjectHeader* events[2] = {};
  TEmuHandle handle = 0;
  for (auto& ev : events) ASSERT_EQ(EmuCreateEvent(f.Process, false, true, nullptr, &ev, &handle), 0);
  ASSERT_TRUE(EmuSetWaitObjects(t, events, 2, false));
  EmuBeginWait(t, ~0ULL);
  EmuSetEvent(reinterpret_cast<TEmuEvent*>(events[1]), true);
  f.Drain();
  EXPECT_EQ(f.Run(5).Kind, EMU_EV_BUDGET);
  EXPECT_EQ(t->Cpu.Gpr[CPU_RAX], 1u);
}

// ---------------------------------------------------------------------------
struct TSystemCallCase {
  const char* Name;
  bool Is64;
  std::vector<std::uint8_t> Code;
  std::uint64_t Eax;
  std::uint64_t ExpectRax;
  std::uint64_t ExpectRipOffset;  // from kRunLoopCode
  bool ExpectDispatcher;          // a fault was delivered instead
};

TEST(RunLoop, SystemCallsAndKernelInterrupts) {
  const TSystemCallCase cases[] = {
      {"int 2e invalid service", false, {0xCD, 0x2E}, 0x1FFF, std::uint32_t(STATUS_INVALID_SYSTEM_SERVICE), 2, false},
      {"int 2e table 3 limit 0", false, {0xCD, 0x2E}, 0x3000, std::uint32_t(STATUS_INVALID_SYSTEM_SERVICE), 2, false},
      {"int 2b", false, {0xCD, 0x2B}, 0, std::uint32_t(STATUS_NO_CALLBACK_ACTIVE), 2, false},
      {"int 2c 32-bit", false, {0xCD, 0x2C}, 0, std::uint32_t(STATUS_NO_EVENT_PAIR), 2, false},
      {"int 2c 64-bit", true, {0xCD, 0x2C}, 0, std::uint32_t(STATUS_ASSERTION_FAILURE), 2, false},
      {"syscall invalid", true, {0x0F, 0x05}, 0x7FF, std::uint32_t(STATUS_INVALID_SYSTEM_SERVICE), 2, false},
      {"int 21 is #GP", false, {0xCD, 0x21}, 0, 0, 0, true},
      {"int 2e in 64-bit is #GP", true, {0xCD, 0x2E}, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    TRunFixture f(c.Is64);
    f.Poke(kRunLoopCode, c.Code);
    f.Poke(kRunLoopCode + c.Code.size(), {0xEB, 0xFE});
    TEmuThread* t = f.NewThread(kRunLoopCode);
    t->Cpu.Gpr[CPU_RAX] = c.Eax;
    f.Drain();
    f.Run(5);
    if (c.ExpectDispatcher) {
      EXPECT_EQ(t->Cpu.Rip, TRunFixture::kExceptionDispatcher) << c.Name;
      continue;
    }
    EXPECT_EQ(t->Cpu.Gpr[CPU_RAX], c.ExpectRax) << c.Name;
    EXPECT_EQ(t->Cpu.Rip, kRunLoopCode + c.ExpectRipOffset) << c.Name;
    if (c.Name == std::string("syscall invalid")) {
      EXPECT_EQ(t->Cpu.Gpr[CPU_RCX], kRunLoopCode + 2) << c.Name;
    }
    if (c.Name == std::string("int 2e invalid service")) {
      EXPECT_EQ(t->Cpu.Gpr[CPU_RDX], kRunLoopCode + 2) << c.Name;
    }
  }
}

TEST(RunLoop, SyscallInA32BitGuestIsUndefinedAfterTheInstruction) {
  TRunFixture f(false);
  f.Poke(kRunLoopCode, {0x0F, 0x05, 0xEB, 0xFE});
  TEmuThread* t = f.NewThread(kRunLoopCode);
  t->Cpu.Msr[CPU_MSR_EFER].Value |= 1;  // SCE: the processor takes SYSCALL
  f.Drain();
  f.Run(5);
  ASSERT_EQ(t->Cpu.Rip, TRunFixture::kExceptionDispatcher);
  const std::uint64_t record = f.PeekLe(t->Cpu.Gpr[CPU_RSP], 4);
  EXPECT_EQ(f.PeekLe(record, 4), EMU_EXC_ILLEGAL_INSTRUCTION);
  EXPECT_EQ(f.PeekLe(record + 12, 4), kRunLoopCode + 2);
}

TEST(RunLoop, InvalidSysenterReturnsThroughTheReturnStub) {
  TRunFixture f(false);
  f.Process->KiFastSystemCallRet = kRunLoopCode + 0x40;
  f.Poke(kRunLoopCode + 0x40, {0xEB, 0xFE});
  f.Poke(kRunLoopCode, {0x0F, 0x34});
  TEmuThread* t = f.NewThread(kRunLoopCode);
  t->Cpu.Gpr[CPU_RAX] = 0x1FFF;
  const std::uint64_t edx = t->Cpu.Gpr[CPU_RSP] - 0x40;
  t->Cpu.Gpr[CPU_RDX] = edx;
  f.Drain();
  f.Run(3);
  EXPECT_EQ(t->Cpu.Gpr[CPU_RAX], std::uint32_t(STATUS_INVALID_SYSTEM_SERVICE));
  EXPECT_EQ(t->Cpu.Gpr[CPU_RSP], edx);
  EXPECT_EQ(t->Cpu.Rip, kRunLoopCode + 0x40);
  EXPECT_EQ(t->SystemCallCount, 1u);
  EXPECT_EQ(f.Machine->SyscallCount, 1u);
}

TEST(RunLoop, VirtualMachineProbesAreNotedAndStillFault) {
  struct TCase {
    const char* Name;
    std::vector<std::uint8_t> Code;
    std::uint64_t Eax, Edx;
    bool Probe;
  };
  const TCase cases[] = {
      {"in eax, dx backdoor", {0xED}, 0x564D5868, 0x5658, true},
      {"in eax, dx elsewhere", {0xED}, 0x564D5868, 0x5659, false},
      {"0f 3f 07 0b", {0x0F, 0x3F, 0x07, 0x0B}, 0, 0, true},
      {"0f 3f 07 0c", {0x0F, 0x3F, 0x07, 0x0C}, 0, 0, false},
  };
  for (const auto& c : cases) {
    TRunFixture f(false);
    f.Poke(kRunLoopCode, c.Code);
    TEmuThread* t = f.NewThread(kRunLoopCode);
    t->Cpu.Gpr[CPU_RAX] = c.Eax;
    t->Cpu.Gpr[CPU_RDX] = c.Edx;
    f.Drain();
    f.Run(3);
    EXPECT_EQ((f.Machine->Behaviour & EMU_BEHAVIOUR_VM_PROBE) != 0, c.Probe) << c.Name;
    EXPECT_EQ(t->Cpu.Rip, TRunFixture::kExceptionDispatcher) << c.Name;
  }
}

// ---------------------------------------------------------------------------
// REP MOVSB over 16 MB with a budget of 1,000: every iteration is charged,
// so the call comes back after a bounded amount of work.
TEST(RunLoop, BulkStringWorkIsChargedToTheBudget) {
  for (bool single : {true, false}) {
    TRunFixture f(true);
    std::uint64_t src = 0x20000000, dst = 0x30000000;
    ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &src, 16 << 20, 16 << 20, 0x3000, 0x04, 0), 0);
    ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &dst, 16 << 20, 16 << 20, 0x3000, 0x04, 0), 0);
    f.Poke(kRunLoopCode, {0xF3, 0xA4, 0xEB, 0xFE});  // rep movsb; jmp $
    TEmuThread* t = f.NewThread(kRunLoopCode);
    if (!single) t->Cpu.Options &= std::uint8_t(~CPU_OPT_REP_SINGLE);
    t->Cpu.Gpr[CPU_RSI] = src;
    t->Cpu.Gpr[CPU_RDI] = dst;
    t->Cpu.Gpr[CPU_RCX] = 16 << 20;
    f.Drain();
    TEmuMachineEvent e = f.Run(1000);
    EXPECT_EQ(e.Kind, EMU_EV_BUDGET) << single;
    const std::uint64_t done = (16u << 20) - t->Cpu.Gpr[CPU_RCX];
    EXPECT_GT(done, 0u);
    // One step's work at most beyond the budget.
    EXPECT_LE(f.LastUsed, 1000u + (1u << 20)) << single;
    EXPECT_GE(std::uint64_t(f.LastUsed), done) << single;
    if (single) { EXPECT_LE(done, 1001u); }
  }
}

// A thread switch never runs bytes a cached code page held before: the
// other thread's code is rewritten between two slices.
TEST(RunLoop, ThreadSwitchFetchesRewrittenCode) {
  TRunFixture f(false, 50);
  f.Poke(kRunLoopCode, {0xEB, 0xFE});                 // A: jmp $
  f.Poke(kRunLoopCode + 0x10, {0xEB, 0xFE});          // B: jmp $
  TEmuThread* a = f.NewThread(kRunLoopCode);
  TEmuThread* b = f.NewThread(kRunLoopCode + 0x10);
  f.Drain();
  f.Run(200);
  // Rewrite A's loop through the process's own accessor: inc eax; jmp -3.
  f.Poke(kRunLoopCode, {0x40, 0xEB, 0xFD});
  a->Cpu.Gpr[CPU_RAX] = 0;
  f.Run(400);
  EXPECT_GT(a->Cpu.Gpr[CPU_RAX], 0u);
  EXPECT_GT(b->TimesScheduled, 1u);
}

// ---------------------------------------------------------------------------
struct TRunSnapshot {
  std::vector<std::uint8_t> Kinds;
  std::uint32_t Clock = 0, Tick = 0;
  std::uint64_t Tsc[2] = {}, Rax[2] = {};
  std::vector<std::uint8_t> Memory;
};

TRunSnapshot RunTwoThreads() {
  TRunFixture f(false, 300);
  // A: inc eax; mov [0x10001000+eax*4 & 0xff], eax loop; B: int3 then loop.
  f.Poke(kRunLoopCode, {0x40, 0x89, 0x05, 0x00, 0x10, 0x00, 0x10, 0xEB, 0xF7});
  f.Poke(kRunLoopCode + 0x20, {0x41, 0xCC, 0xEB, 0xFC});
  TEmuThread* a = f.NewThread(kRunLoopCode);
  TEmuThread* b = f.NewThread(kRunLoopCode + 0x20);
  f.Drain();
  TRunSnapshot s;
  for (int i = 0; i < 6; ++i) s.Kinds.push_back(f.Run(700, EMU_TRACE_EXCEPTION).Kind);
  s.Clock = f.Machine->Clock;
  s.Tick = f.Machine->TickCount;
  s.Tsc[0] = a->Cpu.Tsc;
  s.Tsc[1] = b->Cpu.Tsc;
  s.Rax[0] = a->Cpu.Gpr[CPU_RAX];
  s.Rax[1] = b->Cpu.Gpr[CPU_RCX];
  s.Memory = f.Peek(kRunLoopCode + 0x1000, 16);
  return s;
}

TEST(RunLoop, SameMachineTwiceGivesTheSameRun) {
  const TRunSnapshot first = RunTwoThreads();
  const TRunSnapshot second = RunTwoThreads();
  EXPECT_EQ(first.Kinds, second.Kinds);
  EXPECT_EQ(first.Clock, second.Clock);
  EXPECT_EQ(first.Tick, second.Tick);
  EXPECT_EQ(first.Tsc[0], second.Tsc[0]);
  EXPECT_EQ(first.Tsc[1], second.Tsc[1]);
  EXPECT_EQ(first.Rax[0], second.Rax[0]);
  EXPECT_EQ(first.Rax[1], second.Rax[1]);
  EXPECT_EQ(first.Memory, second.Memory);
  EXPECT_NE(std::find(first.Kinds.begin(), first.Kinds.end(), EMU_EV_EXCEPTION), first.Kinds.end());
}

// ---------------------------------------------------------------------------
TEST(RunLoop, StepAndBranchEventsFollowTheTraceBits) {
  TRunFixture f(false);
  f.Poke(kRunLoopCode, {0x90, 0xEB, 0xFD});  // nop; jmp -3
  f.NewThread(kRunLoopCode);
  f.Drain();
  EXPECT_EQ(f.Run(100, EMU_TRACE_STEP).Kind, EMU_EV_STEP);
  EXPECT_EQ(f.LastUsed, 1u);
  EXPECT_EQ(f.Run(100, EMU_TRACE_BRANCH | EMU_TRACE_ALL_BRANCHES).Kind, EMU_EV_BRANCH);
  TEmuMachineEvent e = f.Run(100, EMU_TRACE_BRANCH | EMU_TRACE_ALL_BRANCHES);
  EXPECT_EQ(e.Kind, EMU_EV_BRANCH);
  EXPECT_EQ(e.TraceInfo.BranchSource, kRunLoopCode + 1);
  // A filter bit without a filter installed does not call through the slot.
  EXPECT_EQ(f.Run(100, EMU_TRACE_STEP | EMU_TRACE_STEP_FILTER).Kind, EMU_EV_STEP);
}

TEST(RunLoop, StepFilterThatDeclinesDiscardsTheEvents) {
  TRunFixture f(false);
  f.Poke(kRunLoopCode, {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0xEB, 0xFE});
  f.NewThread(kRunLoopCode);
  f.Drain();
  static int calls;
  calls = 0;
  f.Machine->StepFilter = [](TCpuContext*, TEmuMachineEvent*, TEmuTraceFlags*) -> std::uint32_t {
    return ++calls == 5 ? 1 : 0;
  };
  TEmuMachineEvent e = f.Run(1000, EMU_TRACE_STEP | EMU_TRACE_STEP_FILTER);
  EXPECT_EQ(e.Kind, EMU_EV_STEP);
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(f.Machine->EventHead, nullptr);
}

// A filter that lets the run go on is told the status the step goes on
// with: a plain step's, or a branch's.
TEST(RunLoop, FiltersSeeTheStatusTheStepGoesOnWith) {
  TRunFixture f(false);
  f.Poke(kRunLoopCode, {0x90, 0x90, 0xEB, 0xFC});  // nop; nop; jmp -4
  f.NewThread(kRunLoopCode);
  f.Drain();
  static std::vector<std::pair<int, int>> seen;  // event kind, status
  seen.clear();
  const TEmuEventFilter record = [](TCpuContext*, TEmuMachineEvent* e, TEmuTraceFlags*) -> std::uint32_t {
    seen.emplace_back(e->Kind, e->TraceInfo.Status);
    return seen.size() == 6 ? 1 : 0;
  };
  f.Machine->StepFilter = f.Machine->BranchFilter = record;
  const TEmuMachineEvent e =
      f.Run(1000, EMU_TRACE_STEP | EMU_TRACE_STEP_FILTER | EMU_TRACE_BRANCH_FILTER);
  EXPECT_EQ(e.Kind, EMU_EV_BRANCH);
  const std::vector<std::pair<int, int>> expected = {
      {EMU_EV_STEP, CPU_DONE},   {EMU_EV_STEP, CPU_DONE}, {EMU_EV_BRANCH, CPU_BRANCH},
      {EMU_EV_STEP, CPU_DONE},   {EMU_EV_STEP, CPU_DONE}, {EMU_EV_BRANCH, CPU_BRANCH}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(f.LastUsed, 6u);
}

// ---------------------------------------------------------------------------
// Steps of decoded blocks that the step callback lets go by without a call
// are charged exactly: a run stopped by budgets that fall in the middle of
// blocks, by slice ends, at system calls and faults, and reading the tick
// count in the middle of the steps, must leave every counter and register
// as the same run does with the callback called after every step (any
// trace bit turns the grant off; EMU_TRACE_PROC_ADDRESS changes nothing
// else here).
struct TQuietCase {
  const char* Name;
  bool Is64;
  std::vector<std::uint8_t> A, B;  // thread B only when not empty
  std::uint32_t TimeSlice;
  std::uint32_t StartClock;
};

struct TQuietStop {
  std::uint8_t Kind;
  std::uint32_t Used, Clock, Tick;
  std::uint64_t Rip[2], Gpr[2][4], Tsc[2];
  std::uint32_t Count[2], Scheduled[2];
  bool operator==(const TQuietStop&) const = default;
};

std::vector<TQuietStop> RunQuietCase(const TQuietCase& c, std::uint32_t traceFlags) {
  TRunFixture f(c.Is64, c.TimeSlice);
  f.Poke(kRunLoopCode, c.A);
  TEmuThread* t[2] = {f.NewThread(kRunLoopCode), nullptr};
  if (!c.B.empty()) {
    f.Poke(kRunLoopCode + 0x80, c.B);
    t[1] = f.NewThread(kRunLoopCode + 0x80);
  }
  f.Drain();
  f.Machine->Clock = c.StartClock;
  for (TEmuThread* x : t)
    if (x) x->SliceEnd = c.StartClock + c.TimeSlice;
  std::vector<TQuietStop> stops;
  for (int round = 0; round < 6; ++round) {
    for (std::uint32_t budget : {1u, 7u, 100u, 1013u, 4999u, 3u, 20011u}) {
      TQuietStop s{};
      s.Kind = f.Run(budget, traceFlags).Kind;
      s.Used = f.LastUsed;
      s.Clock = f.Machine->Clock;
      s.Tick = EmuGetTickCount(f.Machine);
      for (int i = 0; i < 2; ++i) {
        if (!t[i]) continue;
        const TCpuContext& cpu = t[i]->Cpu;
        s.Rip[i] = cpu.Rip;
        for (int r = 0; r < 4; ++r) s.Gpr[i][r] = cpu.Gpr[r];
        s.Tsc[i] = cpu.Tsc;
        s.Count[i] = cpu.InstructionCount;
        s.Scheduled[i] = t[i]->TimesScheduled;
      }
      stops.push_back(s);
    }
  }
  return stops;
}

TEST(RunLoop, StepsWithoutACallAreChargedAsStepByStep) {
  // inc eax; add ecx, eax; xor edx, ecx; jmp back
  const std::vector<std::uint8_t> plain = {0xFF, 0xC0, 0x01, 0xC1, 0x31, 0xCA, 0xEB, 0xF8};
  // inc ebx; add edx, ebx; jmp back
  const std::vector<std::uint8_t> other = {0xFF, 0xC3, 0x01, 0xDA, 0xEB, 0xFA};
  // inc ecx; mov eax, [0x7FFE0320] (the tick count); add ebx, eax; jmp back
  const std::vector<std::uint8_t> tick = {0xFF, 0xC1, 0x8B, 0x04, 0x25, 0x20, 0x03,
                                          0xFE, 0x7F, 0x01, 0xC3, 0xEB, 0xF3};
  // inc ecx; mov eax, 0x1FFF; int 2e (an invalid service); add ebx, eax; jmp back
  const std::vector<std::uint8_t> service = {0xFF, 0xC1, 0xB8, 0xFF, 0x1F, 0x00, 0x00,
                                             0xCD, 0x2E, 0x01, 0xC3, 0xEB, 0xF2};
  // inc ecx; cmp ecx, 3000; jne back; ud2 (delivered to the dispatcher's loop)
  const std::vector<std::uint8_t> fault = {0xFF, 0xC1, 0x81, 0xF9, 0xB8, 0x0B,
                                           0x00, 0x00, 0x75, 0xF6, 0x0F, 0x0B};
  const TQuietCase cases[] = {
      {"budgets in the middle of blocks, 32-bit", false, plain, {}, 65536, 0},
      {"budgets in the middle of blocks, 64-bit", true, plain, {}, 65536, 0},
      {"slice ends between two threads", false, plain, other, 97, 0},
      {"slice ends between two threads, 64-bit", true, plain, other, 1000, 0},
      {"one thread past its slice end", true, plain, {}, 500, 0},
      {"tick count read across a millisecond", false, tick, {}, 65536, 1000000 - 5000},
      {"tick count read across a millisecond, 64-bit", true, tick, {}, 300, 2000000 - 7000},
      {"system calls", false, service, {}, 65536, 0},
      {"a fault after a loop", true, fault, {}, 65536, 0},
      {"a clock about to wrap", false, plain, other, 4096, 0xFFFFFFFFu - 50000},
  };
  for (const TQuietCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::vector<TQuietStop> quiet = RunQuietCase(c, 0);
    const std::vector<TQuietStop> called = RunQuietCase(c, EMU_TRACE_PROC_ADDRESS);
    ASSERT_EQ(quiet.size(), called.size());
    for (std::size_t i = 0; i < quiet.size(); ++i) {
      EXPECT_EQ(quiet[i].Kind, called[i].Kind) << "stop " << i;
      EXPECT_EQ(quiet[i].Used, called[i].Used) << "stop " << i;
      EXPECT_EQ(quiet[i].Clock, called[i].Clock) << "stop " << i;
      EXPECT_TRUE(quiet[i] == called[i]) << "stop " << i;
    }
    // The runs did run: the tick loops saw the millisecond move.
    EXPECT_GT(quiet.back().Count[0], 10000u);
  }
}

// ---------------------------------------------------------------------------
// A thread's code page stays cached from one run to the next only while the
// page table still serves it as a fetch would. Between two runs the client
// rewrites the loop's second instruction, releases the page (and hands its
// frame to another page before taking the address again), takes execute or
// every access away, makes it a guard page, or maps a second, writable view
// of it and writes through that view. Decoded blocks of the loop were kept
// by a plain run before the change: both a plain run and single steps
// after it must run what the page table holds now, or fault where it
// forbids the fetch.
struct TKeptPageEnv {
  TRunFixture& F;
  std::uint64_t Page;     // where the loop runs
  std::uint64_t Other;    // a spare address for a page taking a freed frame
  std::uint64_t Writable; // the second view, once mapped
  TEmuSectionObject* Section;
};

struct TKeptPageCase {
  const char* Name;
  bool InView;  // the loop runs in a view of a page-file section
  bool Nx;      // EFER.NXE: fetches need execute rights
  void (*Change)(TKeptPageEnv&);
  std::uint32_t Step;  // what the second instruction adds to EBX after; 0: the fetch faults
};

// add eax, 1; add ebx, <k>; jmp back to the first.
std::vector<std::uint8_t> KeptPageLoop(std::uint8_t k) {
  return {0x83, 0xC0, 0x01, 0x83, 0xC3, k, 0xEB, 0xF8};
}

void SetProtection(TKeptPageEnv& env, std::uint32_t bits) {
  EmuSetPageFlags(&env.F.Process->PageTable, env.Page, 1, EMU_PAGE_PROTECTION, bits);
}

TEST(RunLoop, KeptCodePageFollowsWhatTheClientChangesBetweenRuns) {
  constexpr std::uint32_t kRwx = EMU_PAGE_READ | EMU_PAGE_WRITE | EMU_PAGE_EXECUTE;
  const TKeptPageCase cases[] = {
      {"unchanged", false, false, [](TKeptPageEnv&) {}, 1},
      {"rewritten", false, false, [](TKeptPageEnv& env) { env.F.Poke(env.Page + 5, {0x10}); }, 0x10},
      {"protected away and back", false, false,
       [](TKeptPageEnv& env) {
         SetProtection(env, EMU_PAGE_READ);
         SetProtection(env, kRwx);
       },
       1},
      {"released", false, false,
       [](TKeptPageEnv& env) { ASSERT_EQ(EmuFreeVirtualMemory(env.F.Process, env.Page, 0, 0x8000), 0); },
       0},
      {"released and taken again", false, false,
       [](TKeptPageEnv& env) {
         ASSERT_EQ(EmuFreeVirtualMemory(env.F.Process, env.Page, 0, 0x8000), 0);
         // The freed frame goes to another page, which holds the old loop.
         std::uint64_t other = env.Other, page = env.Page;
         ASSERT_EQ(EmuAllocateVirtualMemory(env.F.Process, &other, 0x1000, 0x1000, 0x3000, 0x40, 0), 0);
         env.F.Poke(other, KeptPageLoop(1));
         ASSERT_EQ(EmuAllocateVirtualMemory(env.F.Process, &page, 0x1000, 0x1000, 0x3000, 0x40, 0), 0);
         env.F.Poke(page, KeptPageLoop(0x10));
       },
       0x10},
      {"no access", false, false, [](TKeptPageEnv& env) { SetProtection(env, 0); }, 0},
      {"not executable", false, true,
       [](TKeptPageEnv& env) { SetProtection(env, EMU_PAGE_READ | EMU_PAGE_WRITE); }, 0},
      {"guard page", false, false, [](TKeptPageEnv& env) { SetProtection(env, kRwx | EMU_PAGE_GUARD); },
       0},
      {"written through a second view", true, false,
       [](TKeptPageEnv& env) {
         ASSERT_EQ(EmuMapViewOfSection(env.F.Process, env.Section, 0, 0x1000, 0, EMU_PAGE_READWRITE,
                                       &env.Writable, nullptr),
                   0);
         env.F.Poke(env.Writable + 5, {0x10});
       },
       0x10},
  };
  for (bool is64 : {false, true}) {
    for (const TKeptPageCase& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + (is64 ? " (64-bit)" : " (32-bit)"));
      TRunFixture f(is64);
      TKeptPageEnv env{f, 0x20000000, 0x21000000, 0, nullptr};
      if (c.InView) {
        TEmuHandle handle = 0;
        env.Page = 0;
        ASSERT_EQ(EmuCreateSection(f.Process, EMU_PAGE_FILE_HANDLE, EMU_PAGE_EXECUTE_READWRITE,
                                   0x1000, nullptr, &env.Section, &handle),
                  0);
        ASSERT_EQ(EmuMapViewOfSection(f.Process, env.Section, 0, 0x1000, 0,
                                      EMU_PAGE_EXECUTE_READWRITE, &env.Page, nullptr),
                  0);
      } else {
        ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &env.Page, 0x1000, 0x1000, 0x3000, 0x40, 0), 0);
      }
      f.Poke(env.Page, KeptPageLoop(1));
      TEmuThread* t = f.NewThread(env.Page);
      t->Cpu.Gpr[CPU_RAX] = t->Cpu.Gpr[CPU_RBX] = 0;
      if (c.Nx) t->Cpu.Msr[CPU_MSR_EFER].Value |= 0x800;
      f.Drain();
      // A plain run keeps the loop's blocks; it stops at the loop's start.
      f.Run(29);
      ASSERT_EQ(t->Cpu.Rip, env.Page);
      ASSERT_EQ(t->Cpu.Gpr[CPU_RBX], 10u);
      // The run left the page cached, with a version for its kept code
      // where the frame is the page's own (a section's frame has none: its
      // kept code is compared with the bytes before every use).
      ASSERT_EQ(t->Cpu.CodePageBase, env.Page);
      ASSERT_EQ(t->Cpu.CodePageVersion != nullptr, !c.InView);
      c.Change(env);
      if (::testing::Test::HasFatalFailure()) return;
      const std::uint64_t eax = t->Cpu.Gpr[CPU_RAX], ebx = t->Cpu.Gpr[CPU_RBX];
      if (c.Step == 0) {
        // The first fetch after the change faults: no instruction of the
        // loop runs, and the exception goes to the guest's dispatcher.
        f.Run(3, EMU_TRACE_STEP);
        EXPECT_EQ(t->Cpu.Rip, TRunFixture::kExceptionDispatcher);
        EXPECT_EQ(t->Cpu.Gpr[CPU_RAX], eax);
        continue;
      }
      // Single steps through one round of the loop, then a plain run of
      // ten rounds.
      for (int i = 0; i < 3; ++i) {
        const std::uint8_t kind = f.Run(100, EMU_TRACE_STEP).Kind;
        EXPECT_EQ(kind, i < 2 ? EMU_EV_STEP : EMU_EV_BRANCH) << i;
      }
      EXPECT_EQ(t->Cpu.Rip, env.Page);
      EXPECT_EQ(t->Cpu.Gpr[CPU_RBX] - ebx, c.Step);
      f.Run(29);
      EXPECT_EQ(t->Cpu.Rip, env.Page);
      EXPECT_EQ(t->Cpu.Gpr[CPU_RBX] - ebx, 11u * c.Step);
      EXPECT_EQ(t->Cpu.Gpr[CPU_RAX] - eax, 11u);
    }
  }
}

}  // namespace
