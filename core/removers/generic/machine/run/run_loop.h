// The machine's run loop: EmuRun drives the guest threads for the client,
// EmuPickNextThread schedules (and completes waits and skips idle time),
// EmuRunThread prepares a thread before its processor runs, and
// EmuHandleCpuStep, every guest processor's step callback, charges the
// clocks and turns each step's status into machine behaviour.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "machine/machine.h"
#include "machine/processes/process.h"

// Step answers besides the CPU's own statuses (end CpuRun).
inline constexpr std::uint8_t EMU_STEP_ANSWER_STOP = 48;
inline constexpr std::uint8_t EMU_STEP_ANSWER_BUDGET = 49;
inline constexpr std::uint8_t EMU_STEP_ANSWER_SWITCH = 50;

// Clocks and time-stamp ticks a delivered exception costs.
inline constexpr std::uint32_t EMU_EXCEPTION_CLOCKS = 500;
inline constexpr std::uint32_t EMU_EXCEPTION_TSC = 1000;
// Behaviour bit of a virtual-machine probe.
inline constexpr std::uint64_t EMU_BEHAVIOUR_VM_PROBE = 1ULL << 33;
// Process state flag: the process's creation was reported to its debugger.
inline constexpr std::uint32_t EMU_PSF_DEBUG_CREATION_REPORTED = 0x8000;
// Thread debug flag: the thread's creation was reported to the debugger.
inline constexpr std::uint8_t EMU_THREAD_DEBUG_REPORTED = 0x1;
// Termination kind of processes ended because no thread can run any more.
inline constexpr std::uint8_t EMU_TERMINATION_IDLE = 6;

// The API id of a system service (EAX of the system call) for 32-bit
// (INT 2E, SYSENTER) or 64-bit (SYSCALL) callers, from the catalogue's
// system-call tables; false when invalid.
bool EmuFindSystemService(bool is64, std::uint32_t eax, std::uint32_t* idOut);
// One system call or interrupt step (CPU_INT, CPU_SYSCALL, CPU_SYSENTER) as
// the run loop serves it: the service's handler through the dispatcher, or
// the invalid-service answer; the step's answer (0 or 8 go on). Other
// statuses come back unchanged.
std::uint8_t EmuSystemCall(TCpuContext* cpu, std::uint8_t status);

std::uint32_t EmuRun(TEmuMachine* machine, TEmuMachineEvent* eventOut, std::uint32_t traceFlags,
                     std::uint32_t budget);
std::uint8_t EmuRunThread(TEmuMachine* machine, TEmuThread* thread);
// What the start of a run call does to the thread it resumes, done by a
// step or branch filter that lets the run go on as the next call would
// have begun: the TEB's segment base put back, the cached code page
// checked against the page table. Quiet: the filter (with everything its
// client did since the step) changed nothing of the processor but its
// general registers, RIP excepted; where the machine's own part moves
// nothing either, the processor may then go on without looking again at
// what the next step depends on (TEmuMachine::StepNoise).
void EmuResumeInRun(TEmuThread* thread, bool quiet = false);

// The thread's TEB base in FS (32-bit) or GS (64-bit), whatever the guest
// loaded there, as every run of the thread begins.
void EmuPointAtTeb(TEmuThread* thread);
// The code page the thread's processor caches checked against the page
// table (kept only where it still serves so), at the frame pool's page
// generation `generation`.
void EmuRecheckCodePage(TEmuThread* thread, std::uint64_t generation);

// EmuResumeInRun's work on `thread` of `m`; answers whether the resume
// stayed quiet: asked so, and nothing moved.
inline bool EmuResumeThread(TEmuMachine* m, TEmuThread* thread, bool quiet) {
  TCpuContext* cpu = &thread->Cpu;
  // The guest may have loaded the TEB's segment register with a selector
  // of its own in the step: putting the base back moves the processor.
  // Where the base stands, a run call's start would change nothing: the
  // descriptor table names this thread's TEB since its run began, for no
  // other thread ran since.
  const int teb = (thread->Flags & EMU_THREAD_64BIT) ? CPU_SEG_GS : CPU_SEG_FS;
  if (cpu->Seg[teb].Base != thread->TebAddress) [[unlikely]] {
    quiet = false;
    EmuPointAtTeb(thread);
  }
  // The code page is checked again only where a page changed since it was
  // last checked (the step's own stores and the client's work count
  // alike): the processor caches a page only from a fetch, which finds it
  // as the page table stands. Otherwise it stands as a check would find
  // it; a version word a store since the fetch moved (made even, or given
  // a new odd value where the page stays watched) is seen by the
  // processor before its kept code runs, as after a store that no stop
  // followed. The data page the processor remembers is forgotten either
  // way (the client may have changed its protection). (Every process's
  // page table draws on the machine's pool.)
  const std::uint64_t generation = m->FramePool.PageGeneration;
  if (thread->CodeCheckGeneration == generation) [[likely]] {
    cpu->LastReadHost = nullptr;
    cpu->LastReadPageFlags = nullptr;
    return quiet;
  }
  EmuRecheckCodePage(thread, generation);
  return false;
}

// Whether the run could go on from a step of `thread` as a new run call
// would begin: nothing to clean up, the thread the current one, neither
// waiting nor suspended, and no APC owed at its next entry.
inline bool EmuGoesOnAsARunCallWould(const TEmuMachine* m, const TEmuThread* thread) {
  return !m->CleanupPending && thread == m->CurrentThread && thread->State < EMU_THREAD_WAITING &&
         !thread->SuspendCount && !thread->ApcPending;
}

// The trace bits under which a client's step hook stands for its filters
// (TEmuMachine::StepHook): steps traced, both filters on.
inline constexpr TEmuTraceFlags EMU_HOOKED_TRACE =
    EMU_TRACE_STEP | EMU_TRACE_STEP_FILTER | EMU_TRACE_BRANCH_FILTER;

// The machine's step callback of every guest processor.
std::uint8_t EmuHandleCpuStep(TCpuContext* cpu, std::uint8_t status);

// The out-of-line parts of a step's charge and of a hooked step's answer:
// the end of the thread's time slice (answers EMU_STEP_ANSWER_SWITCH where
// another thread is to run, else 0 with a new slice begun), and the record
// the hook stood for, queued ahead of what its work queued (the step
// answer that stops the run).
std::uint8_t EmuEndOfSlice(TCpuContext* cpu, TEmuMachine* machine, TEmuThread* thread);
std::uint8_t EmuKeepHookedStep(TCpuContext* cpu, std::uint8_t status);

// Charges a step's clocks: one, or one per iteration a repeated string
// instruction ran in it, so bulk work inside a single step is paid for and
// a huge REP count cannot keep the host in one run call, plus `quiet`, the
// steps the processor took without calling since the last call (each a
// plain step of one clock short of every limit). Answers 0 where the run
// goes on, else the step answer that ends it (the budget spent, or the
// thread's slice with another thread to run); `run` and `clock` are the
// counters after the charge.
inline std::uint8_t EmuChargeStep(TCpuContext* cpu, TEmuMachine* m, TEmuThread* thread, std::uint32_t quiet,
                                  std::uint32_t* run, std::uint32_t* clock) {
  std::uint32_t charge = 1;
  const std::uint32_t reps = cpu->RepCount - m->RepMark;
  if (reps != 0) [[unlikely]] {
    m->RepMark = cpu->RepCount;
    if (reps > 1) charge = reps;
  }
  charge += quiet;
  // Each counter is added, stored and tested on its own (the budget test
  // between the stores): the two adds written together become a vector add
  // and shuffles on every step.
  *run = m->RunCount + charge;
  m->RunCount = *run;
  if (*run > m->RunBudget) [[unlikely]] {
    m->Clock += charge;
    thread->QuietGrant = cpu->QuietSteps = 0;
    return EMU_STEP_ANSWER_BUDGET;
  }
  *clock = m->Clock + charge;
  m->Clock = *clock;
  if (*clock > thread->SliceEnd) [[unlikely]]
    return EmuEndOfSlice(cpu, m, thread);
  return 0;
}

// The step hook's answer `hook` for a plain step or branch (by `status`)
// taken to the processor, as the machine's step callback takes a filter's:
// go on (what the hook's work queued is discarded), resume the thread as
// EmuResumeInRun does and go on, or keep the step's record and stop.
inline std::uint8_t EmuAnswerHookedStep(TCpuContext* cpu, std::uint8_t status, std::uint32_t hook) {
  auto* m = static_cast<TEmuMachine*>(cpu->Machine);
  if (hook >= EMU_HOOK_RESUME) [[likely]] {
    if (m->EventHead) [[unlikely]]
      EmuDiscardMachineEvents(m);
    const bool quiet =
        EmuResumeThread(m, static_cast<TEmuThread*>(cpu->Thread), hook == EMU_HOOK_RESUME_QUIETLY);
    m->StepNoise = quiet ? 0 : EMU_HOOKED_TRACE;
    return status;
  }
  if (hook == EMU_HOOK_GO_ON) {
    if (m->EventHead) EmuDiscardMachineEvents(m);
    return status;
  }
  return EmuKeepHookedStep(cpu, status);
}

// The step callback a client installs as TEmuMachine::StepHook for its
// hook `Hook` (whose body the compiler then sees beside the charge and the
// answer): a plain step or branch with nothing queued is charged and put
// to the hook as the machine's own step callback would put it; any other
// step is the machine's. While the entry serves a thread the trace bits
// are on, so no steps are ever granted to it and there are none to pay for.
template <TEmuStepHook Hook>
std::uint8_t EmuStepHookEntry(TCpuContext* cpu, std::uint8_t status) {
  auto* m = static_cast<TEmuMachine*>(cpu->Machine);
  auto* thread = static_cast<TEmuThread*>(cpu->Thread);
  // Called by a step callback the client put in front of it (whose run's
  // trace bits the hook need not stand for), it is the machine's.
  if ((status == CPU_DONE || status == CPU_BRANCH) && !m->EventHead &&
      cpu->OnStep == thread->StepHookEntry) [[likely]] {
    std::uint32_t run;
    std::uint32_t clock;
    if (const std::uint8_t ended = EmuChargeStep(cpu, m, thread, 0, &run, &clock)) return ended;
    return EmuAnswerHookedStep(cpu, status, Hook(cpu, status == CPU_DONE ? EMU_EV_STEP : EMU_EV_BRANCH, status));
  }
  return EmuHandleCpuStep(cpu, status);
}

TEmuThread* EmuPickNextThread(TEmuMachine* machine, TEmuThread* previous);
std::uint32_t EmuDeliverUserApc(TEmuThread* thread);
