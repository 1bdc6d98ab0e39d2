// The client's replies to an exception event, each on a thread stopped at
// its faulting instruction beside a second thread of the same process.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "machine/run/client.h"
#include "machine/tests/run_fixture.h"

namespace {

// Each test builds a TStopped, which starts two threads in a 32-bit process and runs until the
// read of address 0 in the first one raises an exception event. The test then passes one reply to
// EmuContinueAfterEvent and compares thread states, counters and queued exit events with what it
// saw before. Exits() empties the machine's event queue, so a second call sees only what was
// queued after the first.
constexpr std::uint64_t kClientReplyCode = TRunFixture::kCode;

struct TStopped {
  TRunFixture F{false};
  TEmuThread* Faulting = nullptr;
  TEmuThread* Other = nullptr;
  TEmuMachineEvent Event{};

  TStopped() {
    F.Poke(kClientReplyCode, {0xA1, 0x00, 0x00, 0x00, 0x00, 0xEB, 0xFE});  // mov eax, [0]; jmp $
    F.Poke(kClientReplyCode + 0x20, {0x41, 0xEB, 0xFD});                     // inc ecx; jmp back
    Faulting = F.NewThread(kClientReplyCode);
    // This thread loops without faulting, so its state and its ECX show whether a reply reached
    // beyond the stopped thread.
    Other = F.NewThread(kClientReplyCode + 0x20);
    F.Drain();
    Event = F.Run(1000, EMU_TRACE_EXCEPTION);
  }

  // The exit events queued since the reply, as (kind, exit code) pairs.
  std::vector<std::pair<TEmuMachineEventKind, std::uint32_t>> Exits() {
    std::vector<std::pair<TEmuMachineEventKind, std::uint32_t>> out;
    TEmuMachineEvent e{};
    // Events of other kinds are taken and discarded here too.
    while (EmuTakeMachineEvent(F.Machine, &e))
      if (e.Kind == EMU_EV_PROCESS_EXITED || e.Kind == EMU_EV_THREAD_EXITED)
        out.push_back({e.Kind, e.ExitInfo.ExitCode});
    return out;
  }
};

using TExits = std::vector<std::pair<TEmuMachineEventKind, std::uint32_t>>;

TEST(ClientReplies, HandledTakesBackTheClockOfTheFaultingInstruction) {
  TStopped s;
  ASSERT_EQ(s.Event.Kind, EMU_EV_EXCEPTION);
  ASSERT_EQ(s.Event.Thread, s.Faulting);
  ASSERT_EQ(s.Faulting->Cpu.Rip, kClientReplyCode);
  // The counters are copied before the reply because the reply itself changes them.
  const std::uint64_t tsc = s.Faulting->Cpu.Tsc;
  const std::uint32_t count = s.Faulting->Cpu.InstructionCount;
  const std::uint64_t clock = s.F.Machine->Clock, runs = s.F.Machine->RunCount;
  EXPECT_TRUE(EmuContinueAfterEvent(s.F.Machine, EMU_REPLY_HANDLED));
  // The faulting instruction was counted although it did not complete, so one is taken off each of
  // the four counters, two of the thread and two of the machine.
  EXPECT_EQ(s.Faulting->Cpu.Tsc, tsc - 1);
  EXPECT_EQ(s.Faulting->Cpu.InstructionCount, count - 1);
  EXPECT_EQ(s.F.Machine->Clock, clock - 1);
  EXPECT_EQ(s.F.Machine->RunCount, runs - 1);
  EXPECT_EQ(s.Faulting->Cpu.Rip, kClientReplyCode) << "nothing else moves";
  EXPECT_LT(s.Faulting->State, EMU_THREAD_ENDED);
  EXPECT_TRUE(s.Exits().empty());
}

TEST(ClientReplies, EndProcessEndsEveryThreadOnce) {
  TStopped s;
  ASSERT_EQ(s.Event.Kind, EMU_EV_EXCEPTION);
  EXPECT_TRUE(EmuContinueAfterEvent(s.F.Machine, EMU_REPLY_END_PROCESS));
  EXPECT_TRUE(s.F.Process->Terminating);
  EXPECT_EQ(s.Faulting->State, EMU_THREAD_ENDED);
  EXPECT_EQ(s.Other->State, EMU_THREAD_ENDED);
  EXPECT_EQ(s.Faulting->ExitStatus, EMU_EXIT_CLIENT_PROCESS);
  EXPECT_EQ(s.Other->ExitStatus, EMU_EXIT_CLIENT_PROCESS);
  const TExits exits = s.Exits();
  const std::pair<TEmuMachineEventKind, std::uint32_t> processExit{EMU_EV_PROCESS_EXITED,
                                                                   EMU_EXIT_CLIENT_PROCESS};
  // The list is searched, not compared whole, because thread exits may stand beside the process
  // exit.
  EXPECT_NE(std::find(exits.begin(), exits.end(), processExit), exits.end());
  // A second end of the same process changes nothing and reports nothing.
  EXPECT_TRUE(EmuContinueAfterEvent(s.F.Machine, EMU_REPLY_END_PROCESS));
  EXPECT_TRUE(s.Exits().empty());
  EXPECT_EQ(s.Faulting->ExitStatus, EMU_EXIT_CLIENT_PROCESS);
}

TEST(ClientReplies, EndThreadEndsOnlyTheStoppedThread) {
  TStopped s;
  ASSERT_EQ(s.Event.Kind, EMU_EV_EXCEPTION);
  EXPECT_TRUE(EmuContinueAfterEvent(s.F.Machine, EMU_REPLY_END_THREAD));
  EXPECT_EQ(s.Faulting->State, EMU_THREAD_ENDED);
  EXPECT_EQ(s.Faulting->ExitStatus, EMU_EXIT_CLIENT_THREAD);
  // The comparison relies on the order of the state values: a thread that can still go on is below
  // EMU_THREAD_ENDED.
  EXPECT_LT(s.Other->State, EMU_THREAD_ENDED);
  EXPECT_FALSE(s.F.Process->Terminating);
  const TExits exits = s.Exits();
  // Exact equality also rules out a process exit, as the other thread is still alive.
  EXPECT_EQ(exits, (TExits{{EMU_EV_THREAD_EXITED, EMU_EXIT_CLIENT_THREAD}}));
  EXPECT_TRUE(EmuContinueAfterEvent(s.F.Machine, EMU_REPLY_END_THREAD));
  EXPECT_TRUE(s.Exits().empty()) << "an ended thread is not ended again";
}

TEST(ClientReplies, BlockLeavesTheThreadWaitingForEver) {
  TStopped s;
  ASSERT_EQ(s.Event.Kind, EMU_EV_EXCEPTION);
  EXPECT_TRUE(EmuContinueAfterEvent(s.F.Machine, EMU_REPLY_BLOCK));
  EXPECT_EQ(s.Faulting->State, EMU_THREAD_WAITING);
  // Both counts are taken after the reply, so any later change comes from the run below.
  const std::uint32_t before = s.Faulting->Cpu.InstructionCount;
  const std::uint64_t counted = s.Other->Cpu.Gpr[CPU_RCX];
  // The run goes on in the other thread only; the blocked one never runs
  // (it would fault again at once).
  EXPECT_EQ(s.F.Run(5000, EMU_TRACE_EXCEPTION).Kind, EMU_EV_BUDGET);
  EXPECT_EQ(s.Faulting->Cpu.InstructionCount, before);
  EXPECT_EQ(s.Faulting->Cpu.Rip, kClientReplyCode);
  // Progress here shows that the budget was spent in the looping thread and that the run was not
  // simply idle.
  EXPECT_GT(s.Other->Cpu.Gpr[CPU_RCX], counted);
  EXPECT_FALSE(s.F.Process->Terminating);
}

}  // namespace
