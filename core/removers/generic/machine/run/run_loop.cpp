// The run loop, the scheduler and the step callback of every guest CPU.
#include "machine/run/run_loop.h"

#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "machine/api_interface.h"
#include "machine/processes/exception.h"
#include "machine/memory/guest_blocks.h"
#include "machine/memory/guest_memory.h"
#include "machine/images/loader.h"
#include "machine/images/module.h"
#include "machine/objects/object.h"
#include "machine/memory/page_table.h"
#include "machine/objects/sync.h"
#include "machine/processes/thread.h"

#if defined(__GNUC__)
#define EMU_LIKELY(x) __builtin_expect(!!(x), 1)
#define EMU_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define EMU_NOINLINE __attribute__((noinline))
#else
#define EMU_LIKELY(x) (x)
#define EMU_UNLIKELY(x) (x)
#define EMU_NOINLINE
#endif

namespace {

// The trace bits under which a plain step or branch may reach a client's
// filter, whose work may move anything of the processor.
constexpr TEmuTraceFlags kStepNoiseBits = EMU_TRACE_STEP | EMU_TRACE_BRANCH |
                                          EMU_TRACE_BRANCH_LOW_KINDS | EMU_TRACE_STEP_FILTER |
                                          EMU_TRACE_BRANCH_FILTER;

TEmuThread* ThreadOfLinks(TEmuListEntry* l) {
  return reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(l) -
                                       offsetof(TEmuThread, MachineLinks));
}
TEmuProcess* ProcessOfLinks(TEmuListEntry* l) {
  return reinterpret_cast<TEmuProcess*>(reinterpret_cast<char*>(l) -
                                        offsetof(TEmuProcess, MachineLinks));
}

void Put32(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// ---- events -----------------------------------------------------------------

void FillAccessFields(const TCpuContext* cpu, TEmuTraceFlags flags, TEmuTraceInfo* info) {
  if (!(flags & (EMU_TRACE_READS | EMU_TRACE_WRITES | EMU_TRACE_PORT_IN | EMU_TRACE_PORT_OUT)))
    return;
  info->LogBits = cpu->LogBits;
  if (!cpu->LogBits) return;
  info->ReadAddress = cpu->ReadLogAddress;
  info->WriteAddress = cpu->WriteLogAddress;
  info->ReadSize = cpu->ReadLogSize;
  info->WriteSize = cpu->WriteLogSize;
  info->Port = cpu->PortLogNumber;
  info->PortSize = cpu->PortLogSize;
}

// The trace fields of a step's or a branch's record under the trace bits
// `f`: a branch's source and kind where transfers are traced, and the
// accesses.
inline void FillStepFields(const TCpuContext* cpu, TEmuTraceFlags f, TEmuMachineEventKind kind,
                           TEmuTraceInfo* info) {
  if (kind == EMU_EV_BRANCH && (f & (EMU_TRACE_ALL_BRANCHES | EMU_TRACE_TRANSFERS))) {
    info->BranchSource = cpu->BranchSource;
    info->BranchKind = cpu->BranchKind;
  }
  FillAccessFields(cpu, f, info);
}

// A record of the step's own: its process and thread, and the status the
// step goes on with.
inline void NameStep(const TCpuContext* cpu, TEmuMachineEvent* e, std::uint8_t status) {
  e->Process = static_cast<TEmuProcess*>(cpu->Process);
  e->Thread = static_cast<TEmuThread*>(cpu->Thread);
  e->TraceInfo.Status = status;
}

TEmuMachineEvent* QueueCpuEvent(TCpuContext* cpu, TEmuMachineEventKind kind) {
  auto* machine = static_cast<TEmuMachine*>(cpu->Machine);
  TEmuMachineEvent* e = EmuQueueMachineEvent(machine, kind);
  if (!e) return nullptr;
  e->Process = static_cast<TEmuProcess*>(cpu->Process);
  e->Thread = static_cast<TEmuThread*>(cpu->Thread);
  return e;
}

// A client filter decides, told the status the step goes on with if it lets
// the run go on; without one the event stops the run.
std::uint8_t Filtered(TCpuContext* cpu, TEmuMachine* m, TEmuMachineEvent* e, TEmuEventFilter f,
                      bool use, std::uint8_t status) {
  e->TraceInfo.Status = status;
  if (!use || !f) return EMU_STEP_ANSWER_STOP;
  if (f(cpu, e, &m->TraceFlags)) return EMU_STEP_ANSWER_STOP;
  EmuDiscardMachineEvents(m);
  return status;
}

// The event `e` queued ahead of every event queued since the queue was
// last empty (the filter's own work may have queued some).
EMU_FIELDWISE_COPY void QueueFirst(TEmuMachine* m, const TEmuMachineEvent& e) {
  TEmuMachineEvent* q = EmuQueueMachineEvent(m, e.Kind);
  if (!q) return;
  *q = e;
  q->Next = nullptr;
  if (m->EventHead == q) return;
  TEmuMachineEvent* before = m->EventHead;
  while (before->Next != q) before = before->Next;
  before->Next = nullptr;
  m->EventTail = before;
  q->Next = m->EventHead;
  m->EventHead = q;
}

// A step or branch event put to the client's filter while no event is
// queued, as Filtered would put it, but from a record of its own: the
// filter commonly lets the run go on, and a queued record would be cleared,
// linked and discarded at every step for nothing. Where the filter stops
// the run, the record is queued first, as it would have been.
inline std::uint8_t FilteredUnqueued(TCpuContext* cpu, TEmuMachine* m, TEmuMachineEvent* e,
                                     TEmuEventFilter f, std::uint8_t status) {
  NameStep(cpu, e, status);
  if (f(cpu, e, &m->TraceFlags)) {
    QueueFirst(m, *e);
    return EMU_STEP_ANSWER_STOP;
  }
  if (m->EventHead) EmuDiscardMachineEvents(m);
  return status;
}

EMU_NOINLINE std::uint8_t StepEvent(TCpuContext* cpu, TEmuMachine* m, std::uint8_t status) {
  if (!(m->TraceFlags & EMU_TRACE_STEP)) return status;
  if ((m->TraceFlags & EMU_TRACE_STEP_FILTER) && m->StepFilter && !m->EventHead) {
    TEmuMachineEvent e{};
    e.Kind = EMU_EV_STEP;
    FillAccessFields(cpu, m->TraceFlags, &e.TraceInfo);
    return FilteredUnqueued(cpu, m, &e, m->StepFilter, status);
  }
  TEmuMachineEvent* e = QueueCpuEvent(cpu, EMU_EV_STEP);
  if (!e) return EMU_STEP_ANSWER_STOP;
  FillAccessFields(cpu, m->TraceFlags, &e->TraceInfo);
  return Filtered(cpu, m, e, m->StepFilter, (m->TraceFlags & EMU_TRACE_STEP_FILTER) != 0, status);
}

// Whether the client's step hook stands for its filters now.
inline bool HookArmed(const TEmuMachine* m) {
  return m->StepHook && m->StepFilter && m->BranchFilter &&
         (m->TraceFlags & EMU_HOOKED_TRACE) == EMU_HOOKED_TRACE;
}

EMU_NOINLINE std::uint8_t BranchEvent(TCpuContext* cpu, TEmuMachine* m, std::uint8_t status) {
  const TEmuTraceFlags f = m->TraceFlags;
  const bool wanted = (f & (EMU_TRACE_STEP | EMU_TRACE_BRANCH)) ||
                      ((f & EMU_TRACE_BRANCH_LOW_KINDS) && cpu->BranchKind <= 17);
  if (!wanted) return status;
  const bool unqueued = (f & EMU_TRACE_BRANCH_FILTER) && m->BranchFilter && !m->EventHead;
  TEmuMachineEvent record{};
  TEmuMachineEvent* e = &record;
  if (unqueued)
    record.Kind = EMU_EV_BRANCH;
  else if (!(e = QueueCpuEvent(cpu, EMU_EV_BRANCH)))
    return EMU_STEP_ANSWER_STOP;
  FillStepFields(cpu, f, EMU_EV_BRANCH, &e->TraceInfo);
  if (unqueued) return FilteredUnqueued(cpu, m, e, m->BranchFilter, status);
  return Filtered(cpu, m, e, m->BranchFilter, (f & EMU_TRACE_BRANCH_FILTER) != 0, status);
}

// ---- exception delivery -------------------------------------------------------

std::uint8_t DeliverFault(TCpuContext* cpu, TEmuMachine* m, std::uint8_t status) {
  const std::uint64_t faultRip = cpu->Rip;
  cpu->LastStatus = status;
  if (status == CPU_FAULT_BP) {
    // INT 2D skips one more byte than INT 3.
    cpu->Rip += cpu->Length + ((cpu->Immediate & 0xFF) != 3 ? 1 : 0);
  } else if (status == CPU_FAULT_OF) {
    cpu->Rip += cpu->Length;
  }
  if (m->TraceFlags & EMU_TRACE_EXCEPTION) {
    if (TEmuMachineEvent* e = QueueCpuEvent(cpu, EMU_EV_EXCEPTION)) {
      e->FaultInfo.FaultRip = faultRip;
      e->FaultInfo.Cr2 = cpu->Cr[2];
      e->FaultInfo.Status = status;
    }
    return EMU_STEP_ANSWER_STOP;
  }
  cpu->Tsc += EMU_EXCEPTION_TSC;
  m->Clock += EMU_EXCEPTION_CLOCKS;
  m->RunCount += EMU_EXCEPTION_CLOCKS;
  auto* thread = static_cast<TEmuThread*>(cpu->Thread);
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  if (process && process->Debugger && thread) {
    EmuQueueDebugEvent(thread, EMU_DBG_EXCEPTION, 1);
    return EMU_STEP_ANSWER_SWITCH;
  }
  alignas(8) std::uint8_t record[EMU_EXCEPTION_RECORD64_MAX];
  const bool is64 = cpu->Mode == CPU_MODE_LONG;
  const std::uint32_t size = is64 ? EmuBuildExceptionRecord64(cpu, status, record)
                                  : EmuBuildExceptionRecord32(cpu, status, record);
  // A thread that is ending, a fault Windows makes no record for, or a stack
  // that cannot take the records (a broken dispatch: the fault came while
  // the previous one was being handled and the stack is gone) ends the
  // process, as Windows does; it never loops.
  if (!thread || thread->State >= EMU_THREAD_ENDED || size == 0) {
    EmuEndProcessOnException(cpu);
    return EMU_STEP_ANSWER_STOP;
  }
  const TCpuStatus st = EmuDeliverToGuest(cpu, record, size);
  if (st == EMU_STEP_ANSWER_SWITCH) return st;
  if (st != 0) {
    EmuEndProcessOnException(cpu);
    return EMU_STEP_ANSWER_STOP;
  }
  return 0;
}

// ---- system calls and interrupts ---------------------------------------------

void CountSystemCall(TCpuContext* cpu, TEmuMachine* m) {
  if (auto* t = static_cast<TEmuThread*>(cpu->Thread)) ++t->SystemCallCount;
  if (auto* p = static_cast<TEmuProcess*>(cpu->Process)) ++p->SystemCallCount;
  ++m->SyscallCount;
}

std::uint64_t ReturnStub(const TCpuContext* cpu) {
  const auto* p = static_cast<const TEmuProcess*>(cpu->Process);
  return p ? p->KiFastSystemCallRet : 0;
}

// Dispatches an API id through the machine's API; the answer is cleaned of
// statuses that would make the step table dispatch again. A machine made
// without an API stops at the call as at one nothing handles.
std::uint8_t Dispatch(TCpuContext* cpu, std::uint32_t id, std::uint64_t arguments) {
  auto* machine = static_cast<TEmuMachine*>(cpu->Machine);
  if (!machine->Api) {
    if (TEmuMachineEvent* e = EmuQueueMachineEvent(machine, EMU_EV_API_UNHANDLED)) {
      e->Process = static_cast<TEmuProcess*>(cpu->Process);
      e->Thread = static_cast<TEmuThread*>(cpu->Thread);
      e->CallInfo.ApiId = id;
    }
    return EMU_STEP_ANSWER_STOP;
  }
  std::uint8_t r = machine->Api->DispatchCall(cpu, id, arguments);
  if (r == CPU_INT || r == CPU_SYSCALL || r == CPU_SYSENTER) r = 0;
  return r;
}

std::uint8_t IntN(TCpuContext* cpu, TEmuMachine* m, bool* dispatched) {
  const unsigned vector = unsigned(cpu->Immediate & 0xFF);
  std::uint64_t* r = cpu->Gpr;
  if (vector == 3 || vector == 0x2D) return CPU_FAULT_BP;
  if (vector == 4) return CPU_FAULT_OF;
  if (cpu->Mode == CPU_MODE_LONG) {
    if (vector == 0x2C) {
      r[CPU_RAX] = std::uint32_t(STATUS_ASSERTION_FAILURE);
      cpu->Rip += cpu->Length;
      return 0;
    }
    return CPU_FAULT_GP;
  }
  switch (vector) {
    case 0x2A:
      r[CPU_RAX] = cpu->InstructionCount;
      r[CPU_RDX] = cpu->RepCount;
      cpu->Rip += cpu->Length;
      return 0;
    case 0x2B:
      r[CPU_RAX] = std::uint32_t(STATUS_NO_CALLBACK_ACTIVE);
      r[CPU_RCX] = 0;
      cpu->Rip += cpu->Length;
      return 0;
    case 0x2C:
      r[CPU_RAX] = std::uint32_t(STATUS_NO_EVENT_PAIR);
      r[CPU_RCX] = std::uint32_t(r[CPU_RSP]);
      cpu->Rip += cpu->Length;
      r[CPU_RDX] = std::uint32_t(cpu->Rip);
      return 0;
    case 0x2E: {
      CountSystemCall(cpu, m);
      std::uint32_t id = 0;
      if (EmuFindSystemService(false, std::uint32_t(r[CPU_RAX]), &id)) {
        *dispatched = true;
        return Dispatch(cpu, id, std::uint32_t(r[CPU_RDX]));
      }
      cpu->Rip += cpu->Length;
      r[CPU_RAX] = std::uint32_t(STATUS_INVALID_SYSTEM_SERVICE);
      r[CPU_RDX] = std::uint32_t(cpu->Rip);
      r[CPU_RCX] = std::uint32_t(r[CPU_RSP]);
      return 0;
    }
    default:
      return CPU_FAULT_GP;
  }
}

std::uint8_t Syscall(TCpuContext* cpu, TEmuMachine* m, bool* dispatched) {
  std::uint64_t* r = cpu->Gpr;
  if (cpu->Mode != CPU_MODE_LONG) {
    cpu->Rip += cpu->Length;
    return CPU_FAULT_UD;
  }
  CountSystemCall(cpu, m);
  std::uint32_t id = 0;
  if (EmuFindSystemService(true, std::uint32_t(r[CPU_RAX]), &id)) {
    r[CPU_RCX] = r[CPU_R10];
    *dispatched = true;
    return Dispatch(cpu, id, r[CPU_RSP] + 8);
  }
  cpu->Rip += cpu->Length;
  r[CPU_RCX] = cpu->Rip;
  r[CPU_RAX] = std::uint32_t(STATUS_INVALID_SYSTEM_SERVICE);
  return 0;
}

std::uint8_t Sysenter(TCpuContext* cpu, TEmuMachine* m, bool* dispatched) {
  std::uint64_t* r = cpu->Gpr;
  if (cpu->Mode == CPU_MODE_LONG) return CPU_FAULT_UD;
  const auto* p = static_cast<const TEmuProcess*>(cpu->Process);
  if (!p || cpu->Rip != p->KiFastSystemCall) CountSystemCall(cpu, m);
  const std::uint32_t edx = std::uint32_t(r[CPU_RDX]);
  std::uint32_t id = 0;
  if (EmuFindSystemService(false, std::uint32_t(r[CPU_RAX]), &id)) {
    *dispatched = true;
    const std::uint8_t answer = Dispatch(cpu, id, std::uint64_t(edx) + 8);
    if (answer != CPU_BRANCH && answer != EMU_STEP_ANSWER_STOP &&
        answer != EMU_STEP_ANSWER_SWITCH) {
      r[CPU_RSP] = edx;
      cpu->Rip = ReturnStub(cpu);
    }
    return answer;
  }
  r[CPU_RSP] = edx;
  cpu->Rip = ReturnStub(cpu);
  r[CPU_RDX] = cpu->Rip;
  r[CPU_RAX] = std::uint32_t(STATUS_INVALID_SYSTEM_SERVICE);
  return 0;
}

// The bytes at RIP (fewer when the code is not readable).
bool FetchAt(TCpuContext* cpu, std::uint64_t address, std::uint8_t* out, unsigned n) {
  const std::uint64_t linear = cpu->Seg[CPU_SEG_CS].Base + address;
  return cpu->AccessMemory(cpu, CPU_ACCESS_READ, linear, n, out, nullptr) == 0;
}

// #UD: an API stub's trap, or the virtual-machine probe 0F 3F 07 0B.
std::uint8_t InvalidOpcode(TCpuContext* cpu, TEmuMachine* m, bool* dispatched) {
  std::uint8_t b[6] = {};
  if (FetchAt(cpu, cpu->Rip, b, 6) || FetchAt(cpu, cpu->Rip, b, 2)) {
    if (b[0] == 0xF0 && b[1] == 0xBB) {
      const std::uint32_t id = std::uint32_t(b[2]) | (std::uint32_t(b[3]) << 8) |
                               (std::uint32_t(b[4]) << 16) | (std::uint32_t(b[5]) << 24);
      if (id >= API_LOWEST_STUB_ID) {
        std::memcpy(cpu->InstructionBytes, b, 6);
        cpu->Length = API_TRAP_LENGTH;
        // The frame form saved EBP (32-bit) or made 0x78 bytes of room
        // (64-bit) before its trap; the pass-through form (66 66 66 90)
        // traps with the caller's stack as it is.
        std::uint8_t form = 0;
        const bool frame = !FetchAt(cpu, cpu->Rip - 4, &form, 1) || form != 0x66;
        const std::uint64_t args =
            cpu->Gpr[CPU_RSP] + (cpu->StackSize == 8 ? (frame ? 0x80 : 8) : (frame ? 8 : 4));
        *dispatched = true;
        return Dispatch(cpu, id, args);
      }
    }
    if (b[0] == 0x0F && b[1] == 0x3F) {
      std::uint8_t tail[2] = {};
      if (FetchAt(cpu, cpu->Rip + 2, tail, 2) && tail[0] == 0x07 && tail[1] == 0x0B)
        m->Behaviour |= EMU_BEHAVIOUR_VM_PROBE;
    }
  }
  return CPU_FAULT_UD;
}

EMU_NOINLINE std::uint8_t SlowStep(TCpuContext* cpu, TEmuMachine* m, std::uint8_t status) {
  bool dispatched = false;
  // Each pass handles one status; a pass that dispatched a call never
  // dispatches again, so the table cannot loop.
  for (int pass = 0; pass < 4; ++pass) {
    if (status >= 53) return status;
    switch (status) {
      case CPU_BRANCH:
        return BranchEvent(cpu, m, status);
      case CPU_HLT:
        cpu->Rip += cpu->Length;
        return StepEvent(cpu, m, status);
      case CPU_INT:
        if (dispatched) return 0;
        status = IntN(cpu, m, &dispatched);
        continue;
      case CPU_SYSCALL:
        if (dispatched) return 0;
        status = Syscall(cpu, m, &dispatched);
        continue;
      case CPU_SYSENTER:
        if (dispatched) return 0;
        status = Sysenter(cpu, m, &dispatched);
        continue;
      case CPU_REP_STOP:
      case 48:
      case 49:
      case 50:
      case 51:
        return status;
      case 52:
        EmuQueueOutOfMemoryEvent(cpu);
        return EMU_STEP_ANSWER_STOP;
      case CPU_FAULT_UD:
        if (!dispatched) {
          status = InvalidOpcode(cpu, m, &dispatched);
          if (status != CPU_FAULT_UD) continue;
        }
        return DeliverFault(cpu, m, status);
      case CPU_FAULT_GP:
        if (cpu->InstructionBytes[0] == 0xED && (cpu->Gpr[CPU_RDX] & 0xFFFF) == 0x5658 &&
            std::uint32_t(cpu->Gpr[CPU_RAX]) == 0x564D5868)
          m->Behaviour |= EMU_BEHAVIOUR_VM_PROBE;
        return DeliverFault(cpu, m, status);
      case CPU_FAULT_PF:
        if (m->FramePool.Flags & EMU_POOL_RAN_DRY) {
          m->FramePool.Flags &= ~EMU_POOL_RAN_DRY;
          EmuQueueOutOfMemoryEvent(cpu);
          return EMU_STEP_ANSWER_STOP;
        }
        return DeliverFault(cpu, m, status);
      default:
        if (status >= CPU_FAULT && status < 48) return DeliverFault(cpu, m, status);
        return StepEvent(cpu, m, status);
    }
  }
  return status;
}

}  // namespace

void EmuPointAtTeb(TEmuThread* thread) {
  TCpuContext* cpu = &thread->Cpu;
  if (thread->Flags & EMU_THREAD_64BIT) {
    cpu->Seg[CPU_SEG_GS].Base = thread->TebAddress;
    cpu->Msr[CPU_MSR_GS_BASE].Value = thread->TebAddress;
  } else {
    cpu->Seg[CPU_SEG_FS].Base = thread->TebAddress;
    const TEmuProcess* process = thread->Process;
    if (process->GdtTebAddress && process->GdtTebAddress != thread->TebAddress)
      EmuWriteTebDescriptor(cpu);
  }
}

namespace {

// The code page this thread's processor has cached is kept only where the
// page table still serves it so (true): another thread's run or the client
// may have unmapped, re-protected, shared or rewritten it since. Otherwise
// the next fetch goes through the page table.
bool RecheckCachedPages(TCpuContext* cpu) {
  const bool serves = EmuCodePageStillServes(cpu);
  if (!serves) {
    cpu->CodePageBase = CPU_NO_CODE_PAGE;
    cpu->CodePage = nullptr;
  }
  cpu->LastReadHost = nullptr;
  cpu->LastReadPageFlags = nullptr;
  return serves;
}

}  // namespace

// ---------------------------------------------------------------------------
bool EmuFindSystemService(bool is64, std::uint32_t eax, std::uint32_t* idOut) {
  const std::uint32_t service = eax & 0xFFF;
  const TApiSyscallTable& table =
      is64 ? g_ApiSyscallTables64[(eax >> 12) & 1] : g_ApiSyscallTables32[(eax >> 12) & 3];
  if (service >= table.Limit) return false;
  for (std::uint32_t i = 0; i < table.Count; ++i)
    if (table.Entries[i].Service == service) {
      *idOut = table.Entries[i].ApiId;
      return true;
    }
  return false;
}

std::uint8_t EmuSystemCall(TCpuContext* cpu, std::uint8_t status) {
  auto* m = static_cast<TEmuMachine*>(cpu->Machine);
  bool dispatched = false;
  switch (status) {
    case CPU_INT: return IntN(cpu, m, &dispatched);
    case CPU_SYSCALL: return Syscall(cpu, m, &dispatched);
    case CPU_SYSENTER: return Sysenter(cpu, m, &dispatched);
    default: return status;
  }
}

namespace {

// Whether the machine serves the steps of `thread`'s processor: its step
// callback is the machine's own or the client's step hook entry the
// machine put there (a client may put one of its own in front, which may
// call the machine's in turn).
bool MachineServesSteps(const TEmuThread* thread) {
  const TCpuOnStepFn f = thread->Cpu.OnStep;
  return f == EmuHandleCpuStep || (thread->StepHookEntry && f == thread->StepHookEntry);
}

// The step callback of `thread`'s processor, where the machine serves its
// steps: the client's step hook entry while the hook stands for the
// filters and the run could go on as a new run call would begin, else the
// machine's own. None of that changes in a plain step, only in the steps
// the machine works on (system calls, exceptions), after each of which it
// is chosen again, and between run calls.
void ChooseStepCallback(TEmuMachine* m, TEmuThread* thread) {
  if (!MachineServesSteps(thread)) return;
  TCpuOnStepFn entry = HookArmed(m) && EmuGoesOnAsARunCallWould(m, thread) ? m->StepHook : nullptr;
  thread->StepHookEntry = entry;
  thread->Cpu.OnStep = entry ? entry : EmuHandleCpuStep;
}

// A traced step, as SlowStep would take it, without its way through the
// table for a plain step or branch; no steps are granted.
EMU_NOINLINE std::uint8_t TracedStep(TCpuContext* cpu, TEmuMachine* m, std::uint8_t status) {
  std::uint8_t answer;
  if (status == CPU_DONE)
    answer = StepEvent(cpu, m, status);
  else if (status == CPU_BRANCH)
    answer = BranchEvent(cpu, m, status);
  else
    answer = SlowStep(cpu, m, status);
  // The trace bits as the step's work left them (a filter may change
  // them), unless a filter resumed the thread quietly.
  m->StepNoise = m->StepQuietOnce ? 0 : m->TraceFlags & kStepNoiseBits;
  m->StepQuietOnce = 0;
  if (auto* thread = static_cast<TEmuThread*>(cpu->Thread)) ChooseStepCallback(m, thread);
  return answer;
}

}  // namespace

std::uint8_t EmuEndOfSlice(TCpuContext* cpu, TEmuMachine* m, TEmuThread* thread) {
  for (int s : {CPU_SEG_ES, CPU_SEG_DS, CPU_SEG_FS, CPU_SEG_GS})
    if (cpu->Seg[s].Selector < 4) cpu->Seg[s].Selector = 0;
  if (m->LiveThreads > 1) {
    thread->QuietGrant = cpu->QuietSteps = 0;
    return EMU_STEP_ANSWER_SWITCH;
  }
  thread->SliceEnd = m->TimeSlice + m->Clock;
  return 0;
}

std::uint8_t EmuHandleCpuStep(TCpuContext* cpu, std::uint8_t status) {
  auto* m = static_cast<TEmuMachine*>(cpu->Machine);
  auto* thread = static_cast<TEmuThread*>(cpu->Thread);
  std::uint32_t run = 0;
  std::uint32_t clock = 0;
  if (const std::uint8_t ended =
          EmuChargeStep(cpu, m, thread, thread->QuietGrant - cpu->QuietSteps, &run, &clock))
    return ended;
  // Plain steps and branches need nothing more without trace bits; the
  // steps until the budget or the slice runs out would be the same, so the
  // processor may take them without calling.
  if (EMU_LIKELY(status <= CPU_BRANCH && m->TraceFlags == 0)) {
    const std::uint32_t toBudget = m->RunBudget - run;
    const std::uint32_t sliceEnd = thread->SliceEnd;
    const std::uint32_t toSlice = clock <= sliceEnd ? sliceEnd - clock : 0;
    thread->QuietGrant = cpu->QuietSteps = toBudget < toSlice ? toBudget : toSlice;
    return status;
  }
  thread->QuietGrant = cpu->QuietSteps = 0;
  return TracedStep(cpu, m, status);
}

// ---------------------------------------------------------------------------
std::uint32_t EmuDeliverUserApc(TEmuThread* thread) {
  TEmuApc apc{};
  bool found = false;
  while (thread->ApcCount && !found) {
    apc = thread->Apcs[thread->ApcNext];
    thread->Apcs[thread->ApcNext] = TEmuApc{};
    thread->ApcNext = (thread->ApcNext + 1) % EMU_APC_SLOTS;
    --thread->ApcCount;
    found = apc.Routine != 0;
  }
  if (!found) return 0;
  TEmuProcess* process = thread->Process;
  TCpuContext* cpu = &thread->Cpu;
  auto* machine = process->Machine;
  std::uint64_t frame = 0;
  std::uint64_t initialContext = 0;
  if (cpu->Mode == CPU_MODE_LONG) {
    alignas(16) std::uint8_t block[0x4F0] = {};
    Put32(block + EMU_CTX64_FLAGS, 0x10001B);
    EmuSaveContext64(cpu, block);
    Put64(block + EMU_CTX64_P1HOME, apc.Context);
    Put64(block + EMU_CTX64_P1HOME + 8, apc.Argument1);
    Put64(block + EMU_CTX64_P1HOME + 16, apc.Argument2);
    Put64(block + EMU_CTX64_P1HOME + 24, apc.Routine);
    Put64(block + EMU_CONTEXT64_SIZE, cpu->Rip);
    Put64(block + EMU_CONTEXT64_SIZE + 24, cpu->Gpr[CPU_RSP]);
    const std::uint64_t base = (cpu->Gpr[CPU_RSP] - 0x28) & ~0xFULL;
    const std::uint8_t zeros[16] = {};
    frame = base + 0x20 - sizeof block;
    if (EmuWriteGuestMemory(cpu, base + 8, 16, zeros) != 0 ||
        EmuWriteGuestMemory(cpu, frame, sizeof block, block) != 0)
      return std::uint32_t(STATUS_ACCESS_VIOLATION);
    initialContext = frame;
  } else {
    std::uint8_t block[16 + EMU_CONTEXT32_SIZE] = {};
    Put32(block + 0, apc.Routine);
    Put32(block + 4, apc.Context);
    Put32(block + 8, apc.Argument1);
    Put32(block + 12, apc.Argument2);
    std::uint8_t* context = block + 16;
    Put32(context + EMU_CTX32_FLAGS, 0x10017);
    EmuSaveContext32(cpu, context);
    std::memset(context + EMU_CTX32_EXTENDED, 0x1E, EMU_CONTEXT32_SIZE - EMU_CTX32_EXTENDED);
    frame = ((cpu->Gpr[CPU_RSP] & 0xFFFFFFFFu) & ~3ULL) - sizeof block;
    if (EmuWriteGuestMemory(cpu, frame, sizeof block, block) != 0) return std::uint32_t(STATUS_ACCESS_VIOLATION);
    initialContext = frame + 16;
  }
  if (!thread->InitialContext) thread->InitialContext = initialContext;
  cpu->Gpr[CPU_RSP] = frame;
  cpu->Rip = process->KiUserApcDispatcher;
  cpu->Rflags |= CPU_FLAG_RESERVED1 | CPU_FLAG_IF;
  for (int s = 0; s < 7; ++s) cpu->Seg[s] = process->CpuTemplate.Seg[s];
  if (cpu->Mode == CPU_MODE_LONG) {
    cpu->Seg[CPU_SEG_GS].Base = thread->TebAddress;
    cpu->Msr[CPU_MSR_GS_BASE].Value = thread->TebAddress;
  } else {
    cpu->Seg[CPU_SEG_FS].Base = thread->TebAddress;
  }
  cpu->CodePageBase = CPU_NO_CODE_PAGE;
  if (TEmuMachineEvent* e = EmuQueueMachineEvent(machine, EMU_EV_GUEST_ENTRY)) {
    e->Process = process;
    e->Thread = thread;
    e->GuestEntry = {1, apc.Context, apc.Argument1, apc.Argument2};
  }
  return 0;
}

// ---------------------------------------------------------------------------
std::uint8_t EmuRunThread(TEmuMachine* machine, TEmuThread* thread) {
  TEmuProcess* process = thread->Process;
  TCpuContext* cpu = &thread->Cpu;
  if (!thread->HasRun) {
    if (!process->LoaderStarted) {
      if (process->Debugger && !(process->StateFlags & EMU_PSF_DEBUG_CREATION_REPORTED)) {
        process->StateFlags |= EMU_PSF_DEBUG_CREATION_REPORTED;
        EmuQueueDebugEvent(thread, EMU_DBG_CREATE_PROCESS, 0);
        EmuQueueDebugEvent(thread, EMU_DBG_LOAD_DLL, process->NtdllBase);
        return EMU_STEP_ANSWER_SWITCH;
      }
      // The main image's start-up (linking it starts the loader); a DLL
      // that cannot be found shows in the guest, which finds its imports
      // missing. A chain of imports the machine had no room to load ends
      // the process with that status before it runs a single instruction.
      const NTSTATUS startup = EmuRunImageStartup(process);
      process->LoaderStarted = 1;
      if (EmuLoadHadNoRoom(startup)) {
        EmuTerminateProcess(process, std::uint32_t(startup), EMU_TERM_PROCESS_EVENT);
        return EMU_STEP_ANSWER_STOP;
      }
    }
    if (process->Debugger && !(thread->DebugFlags & EMU_THREAD_DEBUG_REPORTED)) {
      thread->DebugFlags |= EMU_THREAD_DEBUG_REPORTED;
      EmuQueueDebugEvent(thread, EMU_DBG_CREATE_THREAD, 0);
      return EMU_STEP_ANSWER_SWITCH;
    }
    thread->HasRun = 1;
  }
  if (thread->ApcPending) {
    thread->ApcPending = 0;
    if (thread->ApcCount && EmuDeliverUserApc(thread) != 0) {
      EmuTerminateThread(thread, thread->ExitStatus,
                         EMU_TERM_THREAD_EVENT | EMU_TERM_PROCESS_EVENT);
      return EMU_STEP_ANSWER_STOP;
    }
  }
  EmuPointAtTeb(thread);
  const TEmuTraceFlags f = machine->TraceFlags;
  std::uint8_t options = cpu->Options & std::uint8_t(~(CPU_OPT_TRACE_BRANCHES | CPU_OPT_TRACE_TRANSFERS));
  if (f & EMU_TRACE_ALL_BRANCHES) options |= CPU_OPT_TRACE_BRANCHES;
  if (f & (EMU_TRACE_BRANCH_LOW_KINDS | EMU_TRACE_TRANSFERS)) options |= CPU_OPT_TRACE_TRANSFERS;
  cpu->Options = options;
  auto bit7 = [](std::uint8_t v, bool on) { return std::uint8_t(on ? (v | 0x80) : (v & 0x7F)); };
  cpu->LogRead = bit7(cpu->LogRead, f & EMU_TRACE_READS);
  cpu->LogWrite = bit7(cpu->LogWrite, f & EMU_TRACE_WRITES);
  cpu->LogPortIn = bit7(cpu->LogPortIn, f & EMU_TRACE_PORT_IN);
  cpu->LogPortOut = bit7(cpu->LogPortOut, f & EMU_TRACE_PORT_OUT);
  cpu->StopRepOnLog = bit7(cpu->StopRepOnLog, f & EMU_TRACE_STOP_REP_ON_LOG);
  machine->RepMark = cpu->RepCount;
  if (RecheckCachedPages(cpu)) cpu->KeepCodePage = 1;
  thread->CodeCheckGeneration = process->PageTable.Pool->PageGeneration;
  // Decoded code kept for every thread of the machine (without memory for
  // it, every instruction is decoded afresh). The step handler leaves the
  // processor alone on plain steps while no step or branch events are
  // wanted: the processor then skips its checks between the steps of a
  // block.
  cpu->CodeCache = EmuMachineCodeCache(machine);
  // No steps go by uncalled until the step callback says so.
  thread->QuietGrant = cpu->QuietSteps = 0;
  if (MachineServesSteps(thread)) {
    machine->StepNoise = f & kStepNoiseBits;
    machine->StepQuietOnce = 0;
    ChooseStepCallback(machine, thread);
    cpu->StepQuietWord = &machine->StepNoise;
    cpu->StepQuietMask = ~0u;
    cpu->StepIgnoresDecode = machine->StepFiltersIgnoreDecode;
  } else {
    cpu->StepQuietWord = nullptr;
  }
  return CpuRun(cpu);
}

// ---------------------------------------------------------------------------
namespace {

void Retire(TEmuMachine* machine, TEmuThread* thread) {
  thread->State = EMU_THREAD_RETIRED;
  if (machine->CurrentThread == thread) machine->CurrentThread = nullptr;
  if (!machine->TearingDown && thread->Object) EmuDereferenceObject(machine, thread->Object);
}

TEmuThread* SkipTime(TEmuMachine* machine, TEmuThread* chosen) {
  const std::uint32_t tick = chosen->WaitTick;
  if (tick == EMU_NO_DEADLINE) return nullptr;
  // A wait on objects times out; a delay (no objects) simply ends, and the
  // sleep calls answer success.
  EmuEndWait(chosen, chosen->WaitCount ? 0x102 : 0);
  if (tick > machine->TickCount) machine->TickCount = tick;
  chosen->Cpu.Tsc = (std::uint64_t(machine->TickCount) << 20) + machine->TscBase + machine->Clock;
  return chosen;
}

}  // namespace

TEmuThread* EmuPickNextThread(TEmuMachine* machine, TEmuThread* previous) {
  TEmuListEntry* head = &machine->Threads;
  TEmuListEntry* start = previous ? previous->MachineLinks.Next : head->Next;
  if (previous && previous->State == EMU_THREAD_ENDED) Retire(machine, previous);
  std::uint32_t count = 0;
  for (TEmuListEntry* l = head->Next; l != head; l = l->Next) ++count;
  TEmuThread* remembered = nullptr;
  TEmuListEntry* link = start;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (link == head) link = head->Next;
    if (link == head) break;
    TEmuThread* t = ThreadOfLinks(link);
    TEmuListEntry* next = link->Next;
    if (t->State == EMU_THREAD_ENDED) {
      if (t != previous || !machine->TearingDown) {
        t->State = EMU_THREAD_RETIRED;
        if (machine->CurrentThread == t) machine->CurrentThread = nullptr;
        if (!machine->TearingDown && t->Object) EmuDereferenceObject(machine, t->Object);
      }
      link = next;
      continue;
    }
    if (t->State == EMU_THREAD_RETIRED || t->SuspendCount) {
      link = next;
      continue;
    }
    if (t->State <= EMU_THREAD_READY) return t;
    if (t->State == EMU_THREAD_WAITING) {
      if (t->WaitDeadline != EMU_NO_DEADLINE && machine->Clock >= t->WaitDeadline) {
        // Timed out: the earliest millisecond deadline among the remembered
        // thread, this one and the waiting threads after it goes first.
        TEmuThread* chosen = t;
        if (remembered && remembered->WaitTick < chosen->WaitTick) chosen = remembered;
        TEmuListEntry* l2 = next;
        for (std::uint32_t j = i + 1; j < count; ++j) {
          if (l2 == head) l2 = head->Next;
          if (l2 == head) break;
          TEmuThread* u = ThreadOfLinks(l2);
          if (u->State == EMU_THREAD_WAITING && !u->SuspendCount && u->WaitTick < chosen->WaitTick)
            chosen = u;
          l2 = l2->Next;
        }
        if (chosen != t) {
          EmuListRemove(&chosen->MachineLinks);
          EmuListAppend(&t->MachineLinks, &chosen->MachineLinks);  // just before t
        }
        TEmuThread* picked = SkipTime(machine, chosen);
        if (picked) return picked;
        link = next;
        continue;
      }
      std::uint32_t index = 0;
      if (t->WaitCount > 1 && EmuWaitSatisfied(t, &index)) {
        EmuEndWait(t, EmuAcquireWaitObjects(t, index));
        return t;
      }
      if (!remembered || t->WaitTick < remembered->WaitTick) remembered = t;
    }
    link = next;
  }
  machine->CurrentThread = nullptr;
  if (!remembered || remembered->WaitTick == EMU_NO_DEADLINE) return nullptr;
  return SkipTime(machine, remembered);
}

// ---------------------------------------------------------------------------
std::uint32_t EmuRun(TEmuMachine* machine, TEmuMachineEvent* eventOut, std::uint32_t traceFlags,
                     std::uint32_t budget) {
  if (EmuTakeMachineEvent(machine, eventOut)) return 0;
  if (machine->CleanupPending) {
    machine->CleanupPending = 0;
    TEmuListEntry* head = &machine->Processes;
    for (TEmuListEntry* l = head->Next; l != head;) {
      TEmuListEntry* next = l->Next;
      TEmuProcess* p = ProcessOfLinks(l);
      if (p->Terminating && !(p->StateFlags & EMU_PSF_CLEANED_UP)) {
        EmuCleanupProcess(machine, p);
        if (!machine->TearingDown && p->Object) EmuDereferenceObject(machine, p->Object);
      }
      l = next;
    }
  }
  machine->TraceFlags = traceFlags;
  machine->RunCount = 0;
  machine->RunBudget = budget;
  TEmuThread* thread = machine->CurrentThread;
  std::uint8_t answer = EMU_STEP_ANSWER_STOP;
  // Passes that ran no instruction; a guest cannot make the loop spin
  // without using its budget.
  std::uint32_t idlePasses = 0;
  for (;;) {
    std::uint64_t carried = 0;
    const std::uint32_t before = machine->RunCount;
    if (thread && thread->State < EMU_THREAD_WAITING && thread->SuspendCount == 0) {
      answer = EmuRunThread(machine, thread);
      if (answer != EMU_STEP_ANSWER_SWITCH) break;
      if (thread->State == EMU_THREAD_RUNNING) thread->State = EMU_THREAD_READY;
    }
    if (thread) carried = thread->Cpu.Tsc;
    idlePasses = machine->RunCount == before ? idlePasses + 1 : 0;
    TEmuThread* next = EmuPickNextThread(machine, thread);
    if (!next || idlePasses > 4096) {
      bool ended = false;
      TEmuListEntry* head = &machine->Processes;
      if (!next) {
        for (TEmuListEntry* l = head->Next; l != head; l = l->Next) {
          TEmuProcess* p = ProcessOfLinks(l);
          if (p->Terminating) continue;
          p->TerminationKind = EMU_TERMINATION_IDLE;
          if (EmuTerminateProcess(p, 0, EMU_TERM_PROCESS_EVENT) == 0) ended = true;
        }
      }
      if (!ended) EmuQueueIdleEvent(machine);
      answer = EMU_STEP_ANSWER_STOP;
      break;
    }
    ++next->TimesScheduled;
    next->State = EMU_THREAD_RUNNING;
    next->Cpu.Options &= std::uint8_t(~CPU_OPT_RESUME);
    next->SliceEnd = machine->TimeSlice + machine->Clock;
    if (carried) next->Cpu.Tsc = carried;
    machine->CurrentThread = next;
    thread = next;
    if (machine->EventHead) break;
  }
  if (!EmuTakeMachineEvent(machine, eventOut)) {
    std::memset(static_cast<void*>(eventOut), 0, sizeof *eventOut);
    eventOut->Kind = answer == EMU_STEP_ANSWER_BUDGET ? EMU_EV_BUDGET : EMU_EV_IDLE;
    eventOut->Thread = machine->CurrentThread;
    eventOut->Process = machine->CurrentThread ? machine->CurrentThread->Process : nullptr;
  }
  return machine->RunCount;
}

void EmuRecheckCodePage(TEmuThread* thread, std::uint64_t generation) {
  RecheckCachedPages(&thread->Cpu);
  thread->CodeCheckGeneration = generation;
}

// A plain step or branch the client's step hook kept: the record StepEvent
// or BranchEvent would have handed to the filter, queued ahead of what the
// hook's work queued.
std::uint8_t EmuKeepHookedStep(TCpuContext* cpu, std::uint8_t status) {
  auto* m = static_cast<TEmuMachine*>(cpu->Machine);
  const TEmuMachineEventKind kind = status == CPU_DONE ? EMU_EV_STEP : EMU_EV_BRANCH;
  TEmuMachineEvent e{};
  e.Kind = kind;
  NameStep(cpu, &e, status);
  FillStepFields(cpu, m->TraceFlags, kind, &e.TraceInfo);
  QueueFirst(m, e);
  return EMU_STEP_ANSWER_STOP;
}

void EmuResumeInRun(TEmuThread* thread, bool quiet) {
  auto* m = static_cast<TEmuMachine*>(thread->Cpu.Machine);
  m->StepQuietOnce = EmuResumeThread(m, thread, quiet);
}
