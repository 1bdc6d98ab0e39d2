// The scan driver's side of emulation: the guest-memory routines the family
// helpers read through, the run of the file under test in a fresh emulated
// machine, and the event loop that takes the sample to its entry point and
// hands each later stop to the family's callbacks.
#include <cstring>

#include "api/api_dispatch.h"
#include "remover/scan/emulation_bridge.h"
#include "remover/framework/remover.h"
#include "runtime/stream.h"
#include "machine/run/client.h"
#include "machine/run/run_loop.h"

namespace {

uint32_t NoRead(TEmuProcess*, uint32_t, void*, uint32_t) { return 0; }
uint32_t NoWrite(TEmuProcess*, uint32_t, const void*, uint32_t) { return 0; }

uint32_t MachineRead(TEmuProcess* process, uint32_t address, void* buffer, uint32_t length) {
  uint32_t count = 0;
  if (!process || !EmuReadProcessMemory(process, address, buffer, length, &count, 0)) return 0;
  return count;
}

uint32_t MachineWrite(TEmuProcess* process, uint32_t address, const void* buffer, uint32_t length) {
  uint32_t count = 0;
  if (!process || !EmuWriteProcessMemory(process, address, buffer, length, &count)) return 0;
  return count;
}

TGuestMemoryAccess Access{MachineRead, MachineWrite};

// Trace flags of the two phases: step, branch and exception events, or
// exception events only.
constexpr uint32_t kTraceSteps = EMU_TRACE_STEP | EMU_TRACE_BRANCH | EMU_TRACE_EXCEPTION;
constexpr uint32_t kTraceExceptions = EMU_TRACE_EXCEPTION;
// Instruction budget of each run call on the way to the entry point, and
// the stops other than the entry that the way may take.
constexpr uint32_t kFirstPhaseBudget = 100;
constexpr uint32_t kFirstPhaseStops = 8192;
constexpr uint64_t kSecondPhaseClockFloor = 1ULL << 26;
// Step limits up to which single-stepped stops are taken inside the run:
// its clock count and budget then stay far from wrapping.
constexpr uint32_t kInRunStepLimit = 1U << 30;
// Machine settings of an emulation run.
constexpr uint32_t kPageBudget = 6144;
constexpr uint32_t kThreadLimit = 80;

}  // namespace

namespace {

// The code at `ip` straight from the page the processor has just fetched
// from, when all of it lies there: that page holds the frame's live bytes
// while nothing but a plain step ran since the fetch. False: read it from
// the process instead.
inline bool CopyCodeFromFetchedPage(const TCpuContext* fetching, uint64_t ip, uint8_t* code, size_t size) {
  if (!fetching || !fetching->CodePage || (ip & ~uint64_t{0xFFF}) != fetching->CodePageBase ||
      (ip & 0xFFF) > 0x1000 - size)
    return false;
  std::memcpy(code, fetching->CodePage + (ip & 0xFFF), size);
  return true;
}

}  // namespace

TGuestMemoryAccess SetGuestMemoryAccess(TGuestMemoryAccess access) {
  TGuestMemoryAccess previous = Access;
  Access.Read = access.Read ? access.Read : NoRead;
  Access.Write = access.Write ? access.Write : NoWrite;
  return previous;
}

uint32_t GuestRead(TEmuProcess* process, uint32_t address, void* buffer, uint32_t length) {
  return Access.Read(process, address, buffer, length);
}

uint32_t GuestWrite(TEmuProcess* process, uint32_t address, const void* buffer, uint32_t length) {
  return Access.Write(process, address, buffer, length);
}

TResultCode TRemover::EmulateFile() {
  RerunRequested = true;
  RunCount = 0;
  TResultCode r = 0;
  while (RerunRequested) {
    r = RC_NOT_EMULATED;
    if (OptionalHeader && OptionalHeader->SizeOfImage != 0) {
      TEmuMachineConfig config;
      EmuInitMachineConfig(&config, File);
      config.Api = &g_ApiMachineInterface;
      config.PageBudget = kPageBudget;
      config.ThreadLimit = kThreadLimit;
      config.Client = this;
      config.Sample.HostPath = nullptr;
      config.Start.CommandLine = 0;
      r = EmuCreateMachine(&Session, &config);
      if (r == RC_BAD_FORMAT) NoteImageRefusal(config.Start.ImageRefusal);
      if (r >= 0) {
        if (Descriptor) Descriptor->StepCount = 0;
        EntryReached = false;
        Regs = nullptr;
        Cpu = nullptr;
        if (EntryPoint == 0) r = RC_NOT_EMULATED;
      }
    }
    RerunRequested = false;
    if (r >= 0) r = RunEmulation();
    if (Session) {
      EmuDestroyMachine(Session);
      Process = nullptr;
      Thread = nullptr;
      Session = nullptr;
      Regs = nullptr;
      Cpu = nullptr;
    }
    ++RunCount;
  }
  return r;
}

void TRemover::NoteImageRefusal(NTSTATUS status) {
  // A file whose headers describe no image was never emulated and needs no
  // word; an image refused for its size or layout is a program Windows may
  // well run, so the log says why it was judged without its emulation.
  const char16_t* reason = nullptr;
  switch (status) {
    case STATUS_SECTION_TOO_BIG:
    case STATUS_NO_MEMORY:
    case STATUS_CONFLICTING_ADDRESSES:
    case STATUS_INVALID_VIEW_SIZE:
      reason = u"its image does not fit the emulated process's address space";
      break;
    case STATUS_MAPPED_ALIGNMENT:
      reason = u"its sections are not placed as an image's must be";
      break;
    default:
      return;
  }
  Self()->LogPrintf(u"%s\tnot emulated: %s (status 0x%08X)\n", Path, reason, static_cast<unsigned>(status));
}

uint32_t TRemover::ReadCodeAtStop() { return ReadCodeAtStop(nullptr); }

uint32_t TRemover::ReadCodeAtStop(const TCpuContext* fetching) {
  if (!Process || !Regs) {
    std::memset(Code, 0, sizeof Code);
    return 0;
  }
  // The whole instruction pointer: a 64-bit image lies above 4 GB.
  const uint64_t ip = Regs[16];
  // The page the processor fetches from holds the frame's live bytes, as
  // the read below would find them, while nothing but a plain step ran
  // since its fetch: only the machine's own work (API calls, exceptions)
  // maps or unmaps pages, and a store that gives the page a new frame
  // drops it from the processor.
  if (CopyCodeFromFetchedPage(fetching, ip, Code, sizeof Code)) return sizeof Code;
  std::memset(Code, 0, sizeof Code);
  uint32_t count = 0;
  if (EmuReadProcessMemory(Process, ip, Code, sizeof Code, &count, 0)) return count;
  // Code near the end of its region: what lies before the next page.
  const uint32_t toPageEnd = 0x1000 - static_cast<uint32_t>(ip & 0xFFF);
  if (toPageEnd >= sizeof Code) return 0;
  count = 0;
  if (!EmuReadProcessMemory(Process, ip, Code, toPageEnd, &count, 0)) return 0;
  return count;
}

void TRemover::DisarmTlsCallbacks() {
  if (!OptionalHeader || OptionalHeader->NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_TLS) return;
  const uint32_t rva = OptionalHeader->DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS].VirtualAddress;
  if (rva == 0 || !Process) return;
  // The callback list pointer is the fourth field: a u32 at 12 in a 32-bit
  // image, a u64 at 24 in a 64-bit one.
  const bool wide = OptionalHeader->IsPe32Plus();
  const uint32_t size = wide ? 40 : 24;
  const uint32_t field = wide ? 24 : 12;
  const uint32_t width = wide ? 8 : 4;
  const uint64_t at = OptionalHeader->ImageBase + rva;
  uint8_t directory[40] = {};
  uint32_t count = 0;
  if (!EmuReadProcessMemory(Process, at, directory, size, &count, 0) || count != size) return;
  bool armed = false;
  for (uint32_t i = 0; i < width; ++i) armed |= directory[field + i] != 0;
  if (!armed) return;
  std::memset(directory + field, 0, width);
  EmuWriteProcessMemory(Process, at, directory, size, &count);
}

EMU_FIELDWISE_COPY void TRemover::TakeStoppedThread(const TEmuMachineEvent& event) {
  Thread = event.Thread;
  if (Thread) {
    Regs = EmuGetThreadRegisters(Thread);
    Cpu = EmuGetThreadCpu(Thread);
  } else {
    Regs = nullptr;
    Cpu = nullptr;
  }
}

EMU_FIELDWISE_COPY bool TRemover::CountStop(const TEmuMachineEvent& event) {
  TRemoverDescriptor* d = Descriptor;
  if (++d->StepCount > d->StepLimit) return false;
  d->LastEvent = event.Kind;
  Process = event.Process;
  TakeStoppedThread(event);
  return true;
}

bool TRemover::StepStopGoesOn(const TCpuContext* fetching) {
  TRemoverDescriptor* d = Descriptor;
  if (ReadCodeAtStop(fetching) == 0) return false;
  if (static_cast<uint32_t>(Regs[16]) == EntryPoint && !EntryReached) {
    const bool goOn = d->OnEntryPoint ? d->OnEntryPoint(Self()) : true;
    EntryReached = true;
    return goOn;
  }
  if (EntryReached && d->OnStep) return d->OnStep(Self());
  return true;
}

// A stop taken here is one the loop of RunEmulation would have taken after
// its run call: a plain step's stop (the step went on or branched), alone
// (the machine hands it over unqueued while nothing else is queued, or as
// the only queued event). The run then goes on as the next call would have
// begun, where that call would simply resume the thread after the family's
// callback: no event queued since, no ended process left to clean up at
// the call's start, and the thread still the current one, neither waiting
// nor suspended, with no APC owed at its next entry. Any other stop ends
// the run, for the loop.
//
// It does what CountStop and StepStopGoesOn do for such a stop, without
// their calls: the entry point was reached before any stop is taken here,
// and the stopped thread's registers are its processor's.
uint32_t TRemover::TakeStepInRun(TCpuContext* cpu, TEmuMachineEvent* event, uint32_t*) {
  auto* machine = static_cast<TEmuMachine*>(cpu->Machine);
  auto* self = static_cast<TRemover*>(machine->Client);
  // Null: the event is handed over unqueued; else it must be the only one.
  TEmuMachineEvent* const head = machine->EventHead;
  if (!self || (head && head != event) || event->Next) return 1;
  const uint32_t answer = self->TakeStepInRun(cpu, head, event->Kind, event->TraceInfo.Status, false);
  if (answer < EMU_HOOK_RESUME) return answer;
  EmuResumeInRun(event->Thread, answer == EMU_HOOK_RESUME_QUIETLY);
  return 0;
}

// Inlined into the machine's hook entry, which takes its answer to the
// processor in the same frame.
inline __attribute__((always_inline)) uint32_t TRemover::TakeHookedStepInRun(TCpuContext* cpu, uint8_t kind,
                                                                             uint8_t status) {
  auto* self = static_cast<TRemover*>(static_cast<TEmuMachine*>(cpu->Machine)->Client);
  if (!self) return 1;
  return self->TakeStepInRun(cpu, nullptr, kind, status, true);
}

// The stop's process and thread are the stepping processor's: the machine
// names them so in a step's record. Answers as the machine's step hook
// does: the run goes on only with the thread resumed.
inline __attribute__((always_inline)) uint32_t TRemover::TakeStepInRun(TCpuContext* cpu, const TEmuMachineEvent* event,
                                                                       uint8_t kind, uint8_t status, bool hooked) {
  if (!EntryReached || (status != CPU_DONE && status != CPU_BRANCH)) return 1;
  TRemoverDescriptor* const d = Descriptor;
  if (!d) return 1;
  // From here on the stop is taken here: where the run ends at it, the
  // run loop reads what became of it (StopPastLimit, StopGoesOn; both
  // cleared at every run call's start).
  if (++d->StepCount > d->StepLimit) {
    StopTaken = StopPastLimit = true;
    return 1;
  }
  d->LastEvent = kind;
  auto* const process = static_cast<TEmuProcess*>(cpu->Process);
  auto* const thread = static_cast<TEmuThread*>(cpu->Thread);
  uint64_t* const regs = thread ? thread->Cpu.Gpr : nullptr;
  Process = process;
  Thread = thread;
  Regs = regs;
  Cpu = thread ? &thread->Cpu : nullptr;
  // The code at the stop, as ReadCodeAtStop reads it: commonly all of it
  // on the page the processor has just fetched from (a hooked step is a
  // plain one, after which its code page is as the step found it).
  const TCpuContext* const fetching = hooked || cpu->LastStatus <= CPU_BRANCH ? cpu : nullptr;
  const uint64_t ip = regs ? regs[16] : 0;
  if (!regs || !process || !CopyCodeFromFetchedPage(fetching, ip, Code, sizeof Code)) {
    if (ReadCodeAtStop(fetching) == 0) return StopHere(false);
  }
  if (d->OnStep && !d->OnStep(static_cast<TRemoverEx*>(this))) return StopHere(false);
  // Past the callback, what it cannot have moved is read again where it
  // lives rather than kept across the call.
  return GoOnInRun(cpu, event, ip, hooked);
}

inline __attribute__((always_inline)) uint32_t TRemover::GoOnInRun(TCpuContext* cpu, const TEmuMachineEvent* event,
                                                                   uint64_t ip, bool hooked) {
  const TRemoverDescriptor* const d = Descriptor;
  auto* const machine = static_cast<TEmuMachine*>(cpu->Machine);
  // The family's callback may have changed any of these.
  if (RerunRequested || !(d->Flags & RMF_SINGLE_STEP) || d->StepLimit > kInRunStepLimit ||
      machine->RunCount > RunClockRoom)
    return StopHere(true);
  // Nothing queued since the stop, behind it or instead of it.
  if (machine->EventHead != event || (event && event->Next)) return StopHere(true);
  // The thread goes on as a new run call would begin it. The machine hands
  // a step to its hook only so, and a family that keeps its promise
  // changed none of it since.
  if (!(hooked && (d->Flags & RMF_STEP_LEAVES_PROCESSOR))) {
    const auto* thread = static_cast<const TEmuThread*>(cpu->Thread);
    if (!thread || !EmuGoesOnAsARunCallWould(machine, thread)) return StopHere(true);
  }
  // The next step gets the budget of a run call of its own, and the thread
  // what such a call's start does to it. A family that keeps its promise
  // moved nothing but general registers; one that moved RIP sends the
  // processor to look again.
  machine->RunBudget = machine->RunCount + d->StepLimit;
  return (d->Flags & RMF_STEP_LEAVES_PROCESSOR) && Regs[16] == ip ? EMU_HOOK_RESUME_QUIETLY : EMU_HOOK_RESUME;
}

EMU_FIELDWISE_COPY TResultCode TRemover::RunEmulation() {
  TRemoverDescriptor* d = Descriptor;
  TEmuMachineEvent event{};

  // To the entry point.
  uint32_t otherStops = 0;
  while (!EntryReached) {
    EmuRun(Session, &event, kTraceSteps, kFirstPhaseBudget);
    Thread = event.Thread;
    switch (event.Kind) {
      case EMU_EV_STEP:
      case EMU_EV_BRANCH:
      case EMU_EV_GUEST_ENTRY:
        if (Thread) {
          Regs = EmuGetThreadRegisters(Thread);
          Cpu = EmuGetThreadCpu(Thread);
          if (static_cast<uint32_t>(Regs[16]) == EntryPoint) {
            EntryReached = true;
            break;
          }
        }
        if (otherStops > kFirstPhaseStops) return RC_OPERATION_ABORTED;
        ++otherStops;
        break;
      case EMU_EV_PROCESS_CREATED:
        if (Process) return RC_OPERATION_ABORTED;
        Process = event.Process;
        if (d && (d->Flags & RMF_MAP_IMAGE_REGIONS)) MapImageRegions();
        if (!d || !(d->Flags & RMF_KEEP_TLS_CALLBACKS)) DisarmTlsCallbacks();
        break;
      case EMU_EV_PROCESS_EXITED:
        return 0;
      case EMU_EV_THREAD_CREATED:
      case EMU_EV_IMAGE_MAPPED:
        break;
      default:
        return RC_OPERATION_ABORTED;
    }
  }
  // The process of the stopped thread, when the creation event named none.
  if (!Process && event.Process) Process = event.Process;

  if (d && d->SelectTracedApis) d->SelectTracedApis(Self());
  if (!d || !(d->Flags & RMF_NO_API_FILTER)) EmuSetApiFilter(Session, true);
  if (d && d->InstallApiHooks) d->InstallApiHooks(Self());
  bool goOn = true;
  if (d && d->OnEntryPoint) {
    if (ReadCodeAtStop() == 0) return RC_OPERATION_ABORTED;
    goOn = d->OnEntryPoint(Self());
    if (!goOn) {
      if (d->OnEmulationEnd) d->OnEmulationEnd(Self());
      return 0;
    }
  }
  if (!d) return 0;

  // Every later stop goes to the family. The run calls of this phase may
  // use twice the step limit in clocks altogether (and never less than a
  // floor that single-stepping families stay far below): events that keep
  // coming just before each call's budget ends cannot stretch the run
  // without end.
  ClockLimit =
      2ULL * d->StepLimit > kSecondPhaseClockFloor ? 2ULL * d->StepLimit : kSecondPhaseClockFloor;
  ClocksUsed = 0;
  Session->StepFilter = Session->BranchFilter = TakeStepInRun;
  Session->StepHook = EmuStepHookEntry<TakeHookedStepInRun>;
  while (!RerunRequested && goOn) {
    // Read at every run call: a family may turn single-stepping on or off
    // from its callbacks.
    uint32_t trace = kTraceExceptions;
    if (d->Flags & RMF_SINGLE_STEP) {
      trace = kTraceSteps;
      if (StepsInRun && d->StepLimit <= kInRunStepLimit)
        trace |= EMU_TRACE_STEP_FILTER | EMU_TRACE_BRANCH_FILTER;
    }
    Session->StepFiltersIgnoreDecode = (d->Flags & RMF_STEP_LEAVES_PROCESSOR) != 0;
    StopTaken = StopPastLimit = false;
    RunClockRoom = ClockLimit - ClocksUsed;
    ClocksUsed += EmuRun(Session, &event, trace, d->StepLimit);
    if (StopTaken) {
      if (StopPastLimit) break;
      goOn = StopGoesOn;
    } else {
      if (!CountStop(event)) break;
      switch (event.Kind) {
        case EMU_EV_IDLE:
          goOn = d->OnHalt ? d->OnHalt(Self()) : false;
          break;
        case EMU_EV_STEP:
        case EMU_EV_BRANCH:
          goOn = StepStopGoesOn(nullptr);
          break;
        case EMU_EV_EXCEPTION:
          goOn = false;
          ReadCodeAtStop();
          switch (event.FaultInfo.Status) {
            case CPU_FAULT_BP:
              if (d->OnBreakpoint) {
                goOn = d->OnBreakpoint(Self());
                if (goOn) EmuContinueAfterEvent(Session, EMU_REPLY_HANDLED);
              }
              break;
            case CPU_FAULT_OF:
            case CPU_FAULT_GP:
            case CPU_FAULT_PF:
              if (d->OnFault) {
                EmuContinueAfterEvent(Session, d->OnFault(Self()));
                goOn = true;
              }
              break;
            default:
              break;
          }
          break;
        case EMU_EV_THREAD_CREATED:
        case EMU_EV_GUEST_ENTRY:
          goOn = (d->Flags & RMF_CONTINUE_ON_THREAD_EVENTS) != 0;
          break;
        case EMU_EV_IMAGE_MAPPED:
        case EMU_EV_IMAGE_UNMAPPED:
        case EMU_EV_PROC_ADDRESS:
        case EMU_EV_FILE_WRITTEN:
        case EMU_EV_SUSPICIOUS:
        case EMU_EV_API_TRACE:
          break;
        default:
          goOn = false;
          break;
      }
    }
    if (ClocksUsed > ClockLimit) break;
  }
  if (d->OnEmulationEnd) d->OnEmulationEnd(Self());
  return 0;
}
