// A step filter that lets the run go on from inside it (EmuResumeInRun)
// must leave the guest exactly where a stop after every step leaves it,
// also where the filter's own work changed the page the processor runs
// from: its frame replaced, its access taken away, its bytes rewritten.
// The same holds where the filter resumes quietly, promising to leave the
// processor alone and to read no decode field: the processor then skips
// its own look at what the next step depends on, so the machine must not
// let a quiet resume through where its own part moved anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "machine/memory/page_table.h"
#include "machine/memory/virtual_memory.h"
#include "machine/run/client.h"
#include "machine/tests/run_fixture.h"

namespace {

constexpr std::uint64_t kLoop = TRunFixture::kCode;
// inc eax; inc ecx; jmp -4, and what replaces it: inc edx; inc edx; jmp -4.
const std::vector<std::uint8_t> kFirstCode = {0x40, 0x41, 0xEB, 0xFC};
const std::vector<std::uint8_t> kSecondCode = {0x42, 0x42, 0xEB, 0xFC};
// push ds; pop fs; inc eax; jmp -6: the TEB's segment register loaded with
// a flat selector at every pass, which each run call's start undoes.
const std::vector<std::uint8_t> kFsCode = {0x1E, 0x0F, 0xA1, 0x40, 0xEB, 0xFA};
constexpr int kActAt = 21;   // the filter call that changes the page
constexpr int kLastStep = 60;
constexpr std::uint32_t kTrace = EMU_TRACE_STEP | EMU_TRACE_BRANCH | EMU_TRACE_EXCEPTION |
                                 EMU_TRACE_STEP_FILTER | EMU_TRACE_BRANCH_FILTER;

using TAct = void (*)(TRunFixture&);
using TLine = std::array<std::uint64_t, 8>;

struct TResumeCase {
  const char* Name;
  TAct Act;
  const std::vector<std::uint8_t>* Code = &kFirstCode;
};

// How the filter lets the run go on: by a stop after every step, from
// inside the run, or from inside the run quietly; the last two also
// through the step hook that stands for the filter.
enum class TResume { ByCall, InRun, Quietly, Hooked, HookedQuietly };

bool IsQuiet(TResume how) { return how == TResume::Quietly || how == TResume::HookedQuietly; }

// The filter's state for one run.
struct TFilterRun {
  TRunFixture* Fixture = nullptr;
  TAct Act = nullptr;
  TResume How = TResume::ByCall;
  int Calls = 0;
  std::vector<TLine> Log;
};
TFilterRun* gRun = nullptr;

// Logs the stop and answers: 1 stops, 0 goes on (the filter resumed the
// thread), else the hook's resume answer.
std::uint32_t TakeStop(TCpuContext* cpu, TEmuMachineEventKind kind, std::uint8_t status) {
  TFilterRun& r = *gRun;
  ++r.Calls;
  const auto* m = static_cast<const TEmuMachine*>(cpu->Machine);
  r.Log.push_back({kind, status, cpu->Rip, std::uint32_t(cpu->Gpr[CPU_RAX]),
                   std::uint32_t(cpu->Gpr[CPU_RCX]), std::uint32_t(cpu->Gpr[CPU_RDX]), m->Clock,
                   cpu->Seg[CPU_SEG_FS].Base});
  if (r.Calls == kActAt) r.Act(*r.Fixture);
  if (r.How == TResume::ByCall || r.Calls >= kLastStep) return EMU_HOOK_STOP;
  if (r.How == TResume::Hooked || r.How == TResume::HookedQuietly)
    return IsQuiet(r.How) ? EMU_HOOK_RESUME_QUIETLY : EMU_HOOK_RESUME;
  EmuResumeInRun(static_cast<TEmuThread*>(cpu->Thread), IsQuiet(r.How));
  return EMU_HOOK_GO_ON;
}

std::uint32_t Filter(TCpuContext* cpu, TEmuMachineEvent* e, TEmuTraceFlags*) {
  // A hooked run's filter is never handed a step while nothing is queued.
  if (gRun->How == TResume::Hooked || gRun->How == TResume::HookedQuietly) ADD_FAILURE();
  return TakeStop(cpu, e->Kind, e->TraceInfo.Status);
}

// The run's filter calls and the events its run calls ended with.
struct TOutcome {
  std::vector<TLine> Log;
  std::vector<int> Events;
  std::uint64_t Rip = 0;
  // The decode fields of the last step, as the run left them.
  std::uint8_t Length = 0;
  std::array<std::uint8_t, 16> Bytes{};
};

TOutcome RunCase(const TResumeCase& c, TResume how) {
  TRunFixture f(false);
  f.Poke(kLoop, *c.Code);
  TEmuThread* t = f.NewThread(kLoop);
  f.Drain();
  TFilterRun run;
  run.Fixture = &f;
  run.Act = c.Act;
  run.How = how;
  gRun = &run;
  f.Machine->StepFilter = f.Machine->BranchFilter = Filter;
  if (how == TResume::Hooked || how == TResume::HookedQuietly) f.Machine->StepHook = EmuStepHookEntry<TakeStop>;
  // The filter reads none of them (the log holds none).
  f.Machine->StepFiltersIgnoreDecode = IsQuiet(how);
  TOutcome out;
  for (int call = 0; call < 4 * kLastStep && run.Calls < kLastStep; ++call) {
    const TEmuMachineEvent e = f.Run(1000, kTrace);
    out.Events.push_back(e.Kind);
    if (e.Kind != EMU_EV_STEP && e.Kind != EMU_EV_BRANCH) break;
  }
  gRun = nullptr;
  out.Log = run.Log;
  out.Rip = t->Cpu.Rip;
  out.Length = t->Cpu.Length;
  std::copy(std::begin(t->Cpu.InstructionBytes), std::end(t->Cpu.InstructionBytes), out.Bytes.begin());
  return out;
}

void Rewrite(TRunFixture& f) {
  std::uint32_t count = 0;
  EXPECT_TRUE(EmuWriteProcessMemory(f.Process, kLoop, kSecondCode.data(), std::uint32_t(kSecondCode.size()),
                                    &count));
}

// The page decommitted and committed again, with the other code written
// into it: a frame another page had (its own old frame, with the old code
// under its old version, stays free).
void NewFrame(TRunFixture& f) {
  f.Poke(kLoop + 0x3000, {0x43, 0x43, 0x43, 0x43});
  EXPECT_EQ(EmuFreeVirtualMemory(f.Process, kLoop, 0x1000, 0x4000), 0);
  EXPECT_EQ(EmuFreeVirtualMemory(f.Process, kLoop + 0x3000, 0x1000, 0x4000), 0);
  std::uint64_t base = kLoop;
  EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &base, 0, 0x1000, 0x1000, 0x40, 0), 0);
  f.Poke(kLoop, kSecondCode);
}

void NoAccess(TRunFixture& f) {
  EmuSetPageFlags(&f.Process->PageTable, kLoop, 1, EMU_PAGE_ACCESS, 0);
}

void Nothing(TRunFixture&) {}

const TResumeCase kCases[] = {
    {"nothing", Nothing},
    {"bytes rewritten", Rewrite},
    {"new frame", NewFrame},
    {"no access", NoAccess},
    {"segment register loaded", Nothing, &kFsCode},
    {"segment register loaded, bytes rewritten", Rewrite, &kFsCode},
};

TEST(StepResume, InRunStepsMatchAStopAfterEveryStep) {
  for (const TResumeCase& c : kCases) {
    const TOutcome byCall = RunCase(c, TResume::ByCall);
    ASSERT_GE(byCall.Log.size(), std::size_t(kActAt)) << c.Name;
    for (const TResume how :
         {TResume::InRun, TResume::Quietly, TResume::Hooked, TResume::HookedQuietly}) {
      SCOPED_TRACE(std::string(c.Name) + ", way " + std::to_string(int(how)));
      const TOutcome inRun = RunCase(c, how);
      EXPECT_EQ(inRun.Log, byCall.Log);
      EXPECT_EQ(inRun.Rip, byCall.Rip);
      EXPECT_EQ(inRun.Length, byCall.Length);
      EXPECT_EQ(inRun.Bytes, byCall.Bytes);
      // One run call in the run, one per filter call without it; both end
      // on the same event.
      ASSERT_FALSE(inRun.Events.empty());
      EXPECT_EQ(inRun.Events.back(), byCall.Events.back());
    }
  }
}

// What the cases stand for: the new code runs after a rewrite or a new
// frame, and a page without access faults.
TEST(StepResume, ThePageChangesShowInTheGuest) {
  const TOutcome rewritten = RunCase(kCases[1], TResume::InRun);
  ASSERT_FALSE(rewritten.Log.empty());
  EXPECT_GT(rewritten.Log.back()[5], 0u);  // EDX counted
  const TOutcome replaced = RunCase(kCases[2], TResume::InRun);
  ASSERT_FALSE(replaced.Log.empty());
  EXPECT_GT(replaced.Log.back()[5], 0u);
  const TOutcome noAccess = RunCase(kCases[3], TResume::InRun);
  ASSERT_FALSE(noAccess.Events.empty());
  EXPECT_EQ(noAccess.Events.back(), EMU_EV_EXCEPTION);
}

}  // namespace

// A filter's own work may queue events. Where it keeps the step's event,
// that event comes out first, then the others in their order; where it
// lets the run go on, they are discarded with it. The step hook that
// stands for the filters does the same, and the record it keeps is the
// one the filter would have kept (a branch's with its source and kind).
namespace {

bool sKeep;
int sCalls;

std::uint32_t QueueingStop(TCpuContext* cpu) {
  auto* m = static_cast<TEmuMachine*>(cpu->Machine);
  EmuQueueMachineEvent(m, EMU_EV_FILE_WRITTEN);
  EmuQueueMachineEvent(m, EMU_EV_PROC_ADDRESS);
  return (++sCalls == 3 && sKeep) ? 1 : 0;
}

std::uint32_t QueueingHook(TCpuContext* cpu, TEmuMachineEventKind, std::uint8_t) { return QueueingStop(cpu); }

}  // namespace

TEST(StepResume, AKeptStepEventComesOutAheadOfWhatTheFilterQueued) {
  constexpr std::uint32_t kTraceAll =
      EMU_TRACE_STEP | EMU_TRACE_STEP_FILTER | EMU_TRACE_BRANCH_FILTER | EMU_TRACE_ALL_BRANCHES;
  // nop; nop; jmp +0; nop; jmp $: the third stop is a branch.
  const std::vector<std::uint8_t> code = {0x90, 0x90, 0xEB, 0x00, 0x90, 0xEB, 0xFE};
  TEmuMachineEvent filtered{};
  for (const bool hooked : {false, true}) {
    for (const bool keep : {true, false}) {
      SCOPED_TRACE(std::string(hooked ? "hooked, " : "filtered, ") + (keep ? "kept" : "let go"));
      TRunFixture f(false);
      f.Poke(kLoop, code);
      f.NewThread(kLoop);
      f.Drain();
      sKeep = keep;
      sCalls = 0;
      f.Machine->StepFilter = f.Machine->BranchFilter =
          [](TCpuContext* cpu, TEmuMachineEvent*, TEmuTraceFlags*) -> std::uint32_t {
        return QueueingStop(cpu);
      };
      if (hooked)
        f.Machine->StepHook = EmuStepHookEntry<QueueingHook>;
      const TEmuMachineEvent first = f.Run(5, kTraceAll);
      if (keep) {
        EXPECT_EQ(first.Kind, EMU_EV_BRANCH);
        EXPECT_EQ(first.TraceInfo.Status, CPU_BRANCH);
        EXPECT_EQ(first.TraceInfo.BranchSource, kLoop + 2);
        EXPECT_EQ(first.Thread, f.Machine->CurrentThread);
        EXPECT_EQ(first.Process, f.Process);
        EXPECT_EQ(f.Run(4).Kind, EMU_EV_FILE_WRITTEN);
        EXPECT_EQ(f.Run(4).Kind, EMU_EV_PROC_ADDRESS);
        EXPECT_EQ(f.Machine->EventHead, nullptr);
        TEmuMachineEvent& seen = filtered;
        if (!hooked) {
          seen = first;
        } else {
          EXPECT_EQ(first.TraceInfo.BranchKind, seen.TraceInfo.BranchKind);
          EXPECT_EQ(first.TraceInfo.LogBits, seen.TraceInfo.LogBits);
        }
      } else {
        // Every step let go, its queued events with it: the budget ends the run.
        EXPECT_EQ(first.Kind, EMU_EV_BUDGET);
        EXPECT_EQ(f.Machine->EventHead, nullptr);
      }
    }
  }
}

// A client may put a step callback of its own in front of the machine's
// for a run, calling the one it replaced in turn. While it stands there,
// the steps are served as the machine's own serves them (put to the
// filters, whatever the hook would stand for) and it keeps its place; once
// it is taken away, the hook serves the steps again, and only under trace
// bits it stands for.
namespace {

int sHookCalls;
int sFilterCalls;
int sFrontCalls;
TCpuOnStepFn sBehind;

std::uint32_t CountingHook(TCpuContext*, TEmuMachineEventKind, std::uint8_t) {
  ++sHookCalls;
  return EMU_HOOK_GO_ON;
}

std::uint32_t CountingFilter(TCpuContext*, TEmuMachineEvent*, TEmuTraceFlags*) {
  ++sFilterCalls;
  return 0;
}

std::uint8_t InFront(TCpuContext* cpu, std::uint8_t status) {
  ++sFrontCalls;
  return sBehind(cpu, status);
}

}  // namespace

TEST(StepResume, AStepCallbackPutInFrontOfTheHookKeepsItsPlace) {
  TRunFixture f(false);
  f.Poke(kLoop, kFirstCode);
  TEmuThread* t = f.NewThread(kLoop);
  f.Drain();
  f.Machine->StepFilter = f.Machine->BranchFilter = CountingFilter;
  f.Machine->StepHook = EmuStepHookEntry<CountingHook>;
  const auto run = [&](std::uint32_t trace) {
    sHookCalls = sFilterCalls = sFrontCalls = 0;
    return f.Run(30, trace).Kind;
  };
  // Every step let go: the budget ends each run.
  EXPECT_EQ(run(kTrace), EMU_EV_BUDGET);
  EXPECT_GE(sHookCalls, 29);
  EXPECT_EQ(sFilterCalls, 0);
  ASSERT_EQ(t->Cpu.OnStep, f.Machine->StepHook);

  sBehind = t->Cpu.OnStep;
  t->Cpu.OnStep = InFront;
  EXPECT_EQ(run(kTrace), EMU_EV_BUDGET);
  EXPECT_EQ(t->Cpu.OnStep, InFront);
  EXPECT_GE(sFrontCalls, 29);
  EXPECT_EQ(sHookCalls, 0);
  // All but the step past the budget reach the filters.
  EXPECT_EQ(sFilterCalls, sFrontCalls - 1);

  t->Cpu.OnStep = sBehind;
  EXPECT_EQ(run(kTrace), EMU_EV_BUDGET);
  EXPECT_GE(sHookCalls, 29);
  EXPECT_EQ(sFilterCalls, 0);

  // Steps traced without the filters stop the run at once, through the
  // machine's own callback again.
  const TEmuMachineEventKind unfiltered = run(EMU_TRACE_STEP | EMU_TRACE_BRANCH);
  EXPECT_TRUE(unfiltered == EMU_EV_STEP || unfiltered == EMU_EV_BRANCH) << int(unfiltered);
  EXPECT_EQ(sHookCalls, 0);
  EXPECT_EQ(sFilterCalls, 0);
  EXPECT_EQ(t->Cpu.OnStep, &EmuHandleCpuStep);
}

// The hook serves a step only where the run could go on from it as a new
// run call would begin it, and the machine decides that again after every
// step it works on. Here the hook's own work leaves processes to clean up
// (its client would look at that itself); the machine sees it after the
// next step it works on (a fault it delivers to the guest), and from then
// on the filters are handed the steps, until a run call begins the thread
// again.
namespace {

std::string sWho;
bool sLeaveCleanup;

std::uint32_t NotingHook(TCpuContext* cpu, TEmuMachineEventKind, std::uint8_t) {
  sWho += 'h';
  if (sLeaveCleanup) static_cast<TEmuMachine*>(cpu->Machine)->CleanupPending = 1;
  sLeaveCleanup = false;
  return EMU_HOOK_GO_ON;
}

std::uint32_t NotingFilter(TCpuContext*, TEmuMachineEvent*, TEmuTraceFlags*) {
  sWho += 'f';
  return 0;
}

}  // namespace

TEST(StepResume, AStepTheMachineWorksOnDecidesWhetherTheHookServesTheNext) {
  // Faults are delivered to the guest, not stopped at.
  constexpr std::uint32_t kTraceSteps =
      EMU_TRACE_STEP | EMU_TRACE_BRANCH | EMU_TRACE_STEP_FILTER | EMU_TRACE_BRANCH_FILTER;
  TRunFixture f(false);
  // inc eax; inc eax; hlt (a fault in user mode: on to the exception
  // dispatcher, a jmp $).
  f.Poke(kLoop, {0x40, 0x40, 0xF4});
  f.NewThread(kLoop);
  f.Drain();
  f.Machine->StepFilter = f.Machine->BranchFilter = NotingFilter;
  f.Machine->StepHook = EmuStepHookEntry<NotingHook>;
  sWho.clear();
  sLeaveCleanup = true;
  // The delivery costs EMU_EXCEPTION_CLOCKS.
  EXPECT_EQ(f.Run(EMU_EXCEPTION_CLOCKS + 10, kTraceSteps).Kind, EMU_EV_BUDGET);
  EXPECT_EQ(sWho, "hh" + std::string(7, 'f'));
  // The run call's start cleans up.
  sWho.clear();
  EXPECT_EQ(f.Run(5, kTraceSteps).Kind, EMU_EV_BUDGET);
  EXPECT_EQ(sWho, "hhhhh");
}
