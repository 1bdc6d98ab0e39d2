// Threads, thread messages and timers.
#include "machine/processes/thread.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "machine/run/api_trace.h"
#include "machine/processes/exception.h"
#include "machine/memory/guest_blocks.h"
#include "machine/memory/guest_memory.h"
#include "machine/memory/page_table.h"
#include "machine/objects/sync.h"
#include "machine/memory/virtual_memory.h"

namespace {

// Creates, ends and destroys guest threads, and keeps the message queue of each thread and the
// machine's timer list. A thread is a reference-counted object plus a separately allocated record.
// Creation links the record into the machine's and the process's lists, termination signals the
// object and frees guest resources, and the object's destroy hook unlinks and frees the record.
// Ending the last started thread also ends its process. Messages and timers are host allocations
// charged to the thread's object, so each removal has to give the charge back; due timers become
// messages in the target's queue.
TEmuMessage* MessageOf(TEmuListEntry* l) { return EmuListRecord<TEmuMessage, offsetof(TEmuMessage, Links)>(l); }
TEmuTimer* TimerOf(TEmuListEntry* l) { return EmuListRecord<TEmuTimer, offsetof(TEmuTimer, Links)>(l); }

// The step must be a power of two: 0x12345 rounded to 0x1000 gives 0x13000. Zero stays zero, so
// callers supply their own minimum.
std::uint64_t RoundUp(std::uint64_t v, std::uint64_t to) { return (v + to - 1) & ~(to - 1); }

// Dividing Clock by a million turns nanoseconds into milliseconds. The 32-bit result wraps, so
// times are compared by their difference.
std::uint32_t NowMs(const TEmuMachine* machine) {
  return machine->TickCount + machine->Clock / 1000000u;
}

// Each part goes back the way it was obtained: calloc for the wait array, aligned new for the
// record. A null wait array is fine, which the failure path of EmuCreateThread relies on.
void FreeThreadRecord(TEmuThread* thread) {
  std::free(thread->WaitObjects);
  ::operator delete(thread, std::align_val_t(alignof(TEmuThread)));
}

void FreeMessages(TEmuThread* thread) {
  while (!EmuListEmpty(&thread->Messages)) {
    TEmuListEntry* l = thread->Messages.Next;
    EmuListRemove(l);
    std::free(MessageOf(l));
  }
  // The charge for the whole queue is returned in one sum, so MessageCount must still hold the old
  // count here. A second call finds an empty list and a count of 0 and changes nothing.
  if (thread->Object) EmuUnchargeObject(thread->Object, thread->MessageCount * sizeof(TEmuMessage));
  thread->MessageCount = 0;
}

bool ProcessEnded(const TEmuProcess* process) {
  return process->Terminating || (process->Object && process->Object->State);
}

// Reads the stack sizes the image asks for; false when the headers cannot
// be read from the mapped image.
bool ImageStackSizes(TEmuProcess* process, std::uint64_t* reserve, std::uint64_t* commit) {
  if (!process->ImageBase) return false;
  TCpuContext* cpu = &process->MemoryAccessor;
  std::uint8_t b[4];
  // A result of 8 or more is taken as a failed read. Offset 0x3C of the MZ header holds the offset
  // of the PE header.
  if (EmuReadGuestMemory(cpu, process->ImageBase + 0x3C, 4, b) >= 8) return false;
  const std::uint32_t lfanew = b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t(b[3]) << 24;
  if (lfanew > 0x10000000) return false;
  // The optional header follows 4 signature bytes and 20 bytes of file header.
  const std::uint64_t opt = process->ImageBase + lfanew + 24;
  std::uint8_t s[16];
  // The stack reserve lies at 0x48 in both PE formats. The commit size follows it after 8 bytes in
  // a 64-bit image and after 4 in a 32-bit one, so 16 bytes cover both.
  if (EmuReadGuestMemory(cpu, opt + 0x48, 16, s) >= 8) return false;
  auto u64 = [&](int at) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(s[at + i]) << (8 * i);
    return v;
  };
  auto u32 = [&](int at) { return std::uint64_t(u64(at) & 0xFFFFFFFFu); };
  if (process->Is64Bit) {
    *reserve = u64(0);
    *commit = u64(8);
  } else {
    *reserve = u32(0);
    *commit = u32(4);
  }
  return true;
}

// Timers aimed at the thread and its queued messages go with it.
void RemoveTimersAndMessages(TEmuMachine* machine, TEmuThread* thread) {
  TEmuListEntry* l = machine->Timers.Next;
  while (l && l != &machine->Timers) {
    // The successor is read first because EmuRemoveTimer frees the entry.
    TEmuListEntry* next = l->Next;
    TEmuTimer* timer = TimerOf(l);
    if (timer->Target == thread) EmuRemoveTimer(machine, timer);
    l = next;
  }
  FreeMessages(thread);
}

}  // namespace

// Returns null for an object of another type, for one too small to hold the thread pointer, and
// for a thread whose record is already destroyed.
TEmuThread* EmuThreadOfObject(TEmuObjectHeader* object) {
  if (!object || object->Type != EMU_OBJ_THREAD || object->HostSize < sizeof(TEmuThreadObject))
    return nullptr;
  return reinterpret_cast<TEmuThreadObject*>(object)->Thread;
}

// ---------------------------------------------------------------------------
NTSTATUS EmuCreateThreadStack(TEmuProcess* process, TEmuThread* thread, std::uint32_t reserve32,
                              std::uint32_t commit32) {
  // With a thread, the stack is recorded in that thread; with null, it becomes the initial stack
  // of the process, kept for the first thread that takes it.
  std::uint64_t reserve = reserve32, commit = commit32;
  // One missing size is enough to consult the image. With a reserve of 0x100000 and a commit of 0,
  // a thread takes both sizes from readable headers; if they cannot be read, it keeps 0x100000 and
  // gets 0x2000.
  if (reserve == 0 || commit == 0) {
    if (reserve < 0x40000) reserve = 0x40000;
    if (commit < 0x2000) commit = 0x2000;
    std::uint64_t imageReserve = 0, imageCommit = 0;
    if (ImageStackSizes(process, &imageReserve, &imageCommit)) {
      if (thread) {
        reserve = imageReserve;
        commit = imageCommit;
      } else {
        // For the initial stack, the image can replace a size only with one that reaches the
        // minimum.
        if (imageReserve >= 0x40000) reserve = imageReserve;
        if (imageCommit >= 0x2000) commit = imageCommit;
      }
    }
  }
  // Sizes beyond 32 bits are refused before any arithmetic on them.
  if (reserve > 0xFFFF0000u || commit > 0xFFFF0000u) return STATUS_NO_MEMORY;
  // An image may ask for 0, which becomes one allocation unit here and one page below.
  reserve = reserve ? RoundUp(reserve, 0x10000) : 0x10000;
  commit = commit ? RoundUp(commit, 0x1000) : 0x1000;
  // A reserve of 0x10000 with a commit of 0x12000 grows to 0x100000, so the committed part fits
  // inside.
  if (reserve < commit) reserve = RoundUp(commit, 0x100000);
  std::uint64_t base = 0;
  NTSTATUS st = EmuAllocateVirtualMemory(process, &base, reserve, 0, EMU_MEM_RESERVE,
                                         EMU_PAGE_READWRITE, EMU_PURPOSE_STACK);
  if (st != 0) return st;
  // The stack grows downwards, so its upper end is committed. A base of 0x100000 with a reserve of
  // 0x40000 and a commit of 0x2000 gives a low of 0x13E000.
  std::uint64_t low = base + reserve - commit;
  st = EmuAllocateVirtualMemory(process, &low, 0, commit, EMU_MEM_COMMIT, EMU_PAGE_READWRITE, 0);
  if (st != 0) {
    EmuFreeVirtualMemory(process, base, 0, EMU_MEM_RELEASE);
    return st;
  }
  if (thread) {
    thread->StackReservationBase = base;
    thread->StackLimit = low;
    thread->StackReserveSize = std::uint32_t(reserve);
    thread->StackCommitSize = std::uint32_t(commit);
  } else {
    process->InitialStackBase = base;
    process->InitialStackLimit = low;
    process->InitialStackReserve = std::uint32_t(reserve);
    process->InitialStackCommit = std::uint32_t(commit);
  }
  // The page just below the committed part becomes the guard page, but only if more than 0x2000
  // reserved bytes lie below the limit.
  if (low - base > 0x2000) {
    const std::uint64_t guard = low - EMU_PAGE_SIZE;
    EmuSetPageFlags(&process->PageTable, guard, 1, EMU_PAGE_PROTECTION,
                    EMU_PAGE_COMMITTED | EMU_PAGE_GUARD | EMU_PAGE_READ | EMU_PAGE_WRITE);
  }
  return 0;
}

// ---------------------------------------------------------------------------
NTSTATUS EmuCreateThread(TEmuMachine* machine, const TEmuCreateThreadInfo* info,
                         TEmuThread** threadOut) {
  *threadOut = nullptr;
  TEmuProcess* process = info->Process;
  // Both refusals come before the first allocation, so there is nothing to undo.
  if (machine->LiveThreads >= machine->ThreadLimit) return STATUS_INSUFFICIENT_RESOURCES;
  if (ProcessEnded(process)) return STATUS_PROCESS_IS_TERMINATING;
  auto* object = reinterpret_cast<TEmuThreadObject*>(
      EmuCreateObject(machine, nullptr, EMU_OBJ_THREAD, sizeof(TEmuThreadObject)));
  if (!object) return STATUS_INSUFFICIENT_RESOURCES;
  void* memory = ::operator new(sizeof(TEmuThread), std::align_val_t(alignof(TEmuThread)),
                                std::nothrow);
  if (!memory) {
    EmuDestroyObject(machine, &object->Header);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The paths that free a half-built thread depend on the zeroed fields.
  std::memset(memory, 0, sizeof(TEmuThread));
  auto* t = static_cast<TEmuThread*>(memory);
  t->WaitObjects = static_cast<TEmuObjectHeader**>(
      std::calloc(EMU_MAXIMUM_WAIT_OBJECTS, sizeof(TEmuObjectHeader*)));
  if (!t->WaitObjects) {
    FreeThreadRecord(t);
    EmuDestroyObject(machine, &object->Header);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  object->Thread = t;
  // From here on the object's end runs through this hook, which does nothing while Thread is null.
  object->Header.Destroy = EmuDestroyThreadObject;
  // The C run time's generator starts every thread as srand(1) would.
  t->RandSeed = 1;
  EmuInitList(&t->Messages);
  EmuInitList(&t->MachineLinks);
  EmuInitList(&t->ProcessLinks);
  t->Object = &object->Header;
  t->Process = process;
  t->StartAddress = info->StartAddress;
  t->Argument = info->Argument;
  t->StackReserveSize = info->StackReserve;
  t->StackCommitSize = info->StackCommit;
  t->State = EMU_THREAD_READY;
  t->Flags = std::uint8_t((process->Kind & (EMU_PROCESS_NATIVE | EMU_PROCESS_DRIVER)) |
                          info->CreationFlags);
  t->SuspendCount = info->SuspendCount;
  // A mask of 0 means no wish of its own; either way the thread cannot get a processor that its
  // process lacks.
  t->AffinityMask = (info->AffinityMask ? info->AffinityMask : ~0ULL) & process->AffinityMask;
  // Has to be read before the thread is appended to the process's list below.
  t->FirstThread = EmuListEmpty(&process->Threads) ? 1 : 0;
  t->ThreadId = EmuAllocateClientId(machine);
  // 259 is the Windows exit code of a thread that is still active.
  t->ExitStatus = 259;
  t->WaitDeadline = t->WaitTick = EMU_NO_DEADLINE;

  // The processor starts from the process's template.
  std::memcpy(static_cast<void*>(&t->Cpu), &process->CpuTemplate, sizeof(TCpuContext));
  // Attaching comes after the copy, which would overwrite what it sets. The step hook is then
  // taken from the template once more.
  EmuAttachCpu(&t->Cpu, process, t);
  t->Cpu.OnStep = process->CpuTemplate.OnStep;
  process->CpuTemplate.Thread = t;
  const bool is64 = process->Is64Bit;
  if (is64) {
    t->Flags |= EMU_THREAD_64BIT;
    t->Cpu.Mode = CPU_MODE_LONG;
    t->Cpu.StackSize = 8;
  } else {
    t->Cpu.Mode = CPU_MODE_PROT32;
    t->Cpu.StackSize = 4;
    // A 32-bit thread on a 64-bit machine runs under WOW64.
    if (machine->Flags & EMU_MF_64BIT) t->Wow64 = 1;
  }

  // Stack: the process's initial stack goes to its first taker.
  if (process->InitialStackReserve) {
    t->StackReservationBase = process->InitialStackBase;
    t->StackLimit = process->InitialStackLimit;
    t->StackReserveSize = process->InitialStackReserve;
    t->StackCommitSize = process->InitialStackCommit;
    // Ownership of the stack has moved to the thread, which releases it when it ends. The zeros
    // make the next thread allocate its own.
    process->InitialStackBase = process->InitialStackLimit = 0;
    process->InitialStackReserve = process->InitialStackCommit = 0;
  } else {
    const NTSTATUS st = EmuCreateThreadStack(process, t, info->StackReserve, info->StackCommit);
    if (st != 0) {
      // The thread is in no list yet, so it is taken apart by hand. Clearing object->Thread first
      // keeps the destroy hook away from the record being freed.
      EmuReleaseClientId(machine, t->ThreadId);
      object->Thread = nullptr;
      FreeThreadRecord(t);
      EmuDestroyObject(machine, &object->Header);
      return st;
    }
  }

  EmuListAppend(&machine->Threads, &t->MachineLinks);
  ++machine->ThreadsCreated;
  EmuListAppend(&process->Threads, &t->ProcessLinks);
  // The thread holds a reference on its process until EmuDestroyThreadObject drops it.
  if (process->Object) EmuReferenceObject(process->Object);

  NTSTATUS st = 0;
  // A driver thread borrows the PEB address as its TEB, which is why EmuFreeThreadResources
  // compares the two before freeing.
  if (process->Kind & EMU_PROCESS_DRIVER)
    t->TebAddress = process->PebAddress;
  else
    st = EmuWriteTeb(t);
  if (st != 0) {
    // The thread is now linked and counted, so it is undone by dropping the object's reference and
    // not by hand as above.
    EmuDereferenceObject(machine, &object->Header);
    return st;
  }
  // 32-bit Windows code reaches its TEB through the FS segment.
  if (!is64) t->Cpu.Seg[CPU_SEG_FS].Base = t->TebAddress;

  // Start registers.
  const std::uint64_t top = t->StackReservationBase + t->StackReserveSize;
  const bool firstThread = t->FirstThread && !process->LoaderStarted;
  // Gpr follows the x86 register encoding: 0 is the accumulator, 1 the count, 2 the data and 3 the
  // base register, 4 the stack pointer, then 5 BP, 6 SI and 7 DI.
  std::uint64_t* r = t->Cpu.Gpr;
  t->Cpu.Rflags = 0x200;
  if (process->Kind & EMU_PROCESS_DRIVER) {
    t->Cpu.Rip = process->ProcessStartRoutine;
    r[4] = top - (is64 ? 8 : 4);
  } else if (process->Kind & EMU_PROCESS_NATIVE) {
    t->Cpu.Rip = t->StartAddress;
    if (is64) {
      // 0x28 bytes are the return address slot and the 32 bytes of home space that the x64 Windows
      // calling convention expects at function entry.
      r[4] = top - 0x28;
      static constexpr std::uint64_t k[16] = {0, 0, 0, 1, 0, 0, 4, 5, 8, 0xF0E0D0C0A0908070ULL,
                                              10, 11, 12, 13, 14, 15};
      // Index 4 is left out because it is the stack pointer set just above; the count register is
      // overwritten with the argument afterwards.
      for (int i = 0; i < 16; ++i)
        if (i != 4) r[i] = k[i];
      r[1] = t->Argument;
    } else {
      // Lays the stack out as after a call: with a top of 0x140000, ESP is 0x13FFF8, the return
      // address slot, and the argument lies at 0x13FFFC.
      r[4] = top - 8;
      std::uint8_t arg[4];
      for (int i = 0; i < 4; ++i) arg[i] = std::uint8_t(t->Argument >> (8 * i));
      EmuWriteProcessBlock(process, top - 4, arg, 4, false);
      r[1] = 2;
      r[2] = 3;
      r[0] = 0;
      r[3] = 1;
      r[5] = 0;
      r[6] = 4;
      r[7] = 5;
    }
  } else {
    std::uint64_t routine = firstThread ? process->ProcessStartRoutine : process->ThreadStartRoutine;
    // A process without a start routine gets one of two fixed addresses, so a first thread can
    // still be told from a later one.
    if (!routine) routine = firstThread ? 0x87654321u : 0x87654322u;
    t->Cpu.Rip = routine;
    if (is64) {
      // A top of 0x140000 gives 0x13FFD8, aligned down to 0x13FFD0, then 0x13FFA8. It ends in 8,
      // the alignment x64 code expects after a call has pushed its return address.
      r[4] = ((top - 0x28) & ~0xFULL) - 0x28;
      r[1] = t->StartAddress;
      r[2] = t->Argument;
    } else {
      r[4] = top - 4;
      // The start routine receives the thread's entry in EAX and its argument in EBX; the 64-bit
      // form uses RCX and RDX.
      r[0] = t->StartAddress;
      r[3] = t->Argument;
      if (firstThread) r[7] = t->Cpu.Rip;
    }
  }
  // A sum of 0 or less becomes 3: base 8 with increment -2 gives 6, base 1 with -2 gives 3.
  const int priority = int(process->BasePriority) + t->PriorityIncrement;
  t->Priority = std::uint8_t(priority > 0 ? priority : 3);

  // The first user APC starts the loader (or the entry of a process
  // without one).
  if (t->ApcCount < EMU_APC_SLOTS) {
    // The slots form a ring: ApcNext is the oldest entry, and the new one goes behind the ApcCount
    // entries already queued.
    TEmuApc& apc = t->Apcs[(t->ApcNext + t->ApcCount) % EMU_APC_SLOTS];
    apc.Routine = ((process->Kind & EMU_PROCESS_DRIVER) || (process->StateFlags & EMU_PSF_NO_KERNEL32))
                      ? process->EntryPoint
                      : process->LdrInitializeThunk;
    apc.Context = 0;
    apc.Argument1 = process->NtdllBase;
    apc.Argument2 = 0;
    ++t->ApcCount;
    t->ApcPending = 1;
  }

  // The process counts as running from its first started thread. EmuTerminateThread lowers the
  // count again when the last one ends.
  if (++process->StartedThreads == 1 && !process->LoaderStarted) ++machine->RunningProcesses;
  ++machine->LiveThreads;

  // The events for the process and its images were queued before it had a thread, so the first
  // thread is entered into them now. It gets no creation event of its own.
  if (t->FirstThread) {
    for (TEmuMachineEvent* e = machine->EventHead; e; e = e->Next) {
      if (e->Kind == EMU_EV_PROCESS_CREATED && e->ProcessCreated.NewProcess == process) {
        e->ProcessCreated.FirstThread = t;
        if (!e->Thread) e->Thread = t;
      } else if (e->Kind == EMU_EV_IMAGE_MAPPED && e->Process == process) {
        e->Thread = t;
      }
    }
  } else if (TEmuMachineEvent* e = EmuQueueMachineEvent(machine, EMU_EV_THREAD_CREATED)) {
    // Without a named actor, the event is attributed to the new thread and its process.
    e->Process = info->ActingProcess ? info->ActingProcess : process;
    e->Thread = info->ActingThread ? info->ActingThread : t;
    e->ThreadCreated.OwnerProcess = process;
    e->ThreadCreated.NewThread = t;
  }
  *threadOut = t;
  return 0;
}

namespace {

// An ending debugger thread leaves its debuggees, which end with it unless
// it asked to detach (debug flag 4), as on Windows.
void EndDebuggees(TEmuMachine* machine, TEmuThread* thread) {
  EmuDiscardDebugEvents(thread);
  if (machine->TearingDown) return;
  for (TEmuProcess* p : EmuListRange<TEmuProcess, offsetof(TEmuProcess, MachineLinks)>(&machine->Processes)) {
    if (p->Debugger != thread) continue;
    // Cleared before the process is terminated, so that its end queues no debug event for a
    // debugger that is itself ending.
    p->Debugger = nullptr;
    if (!(thread->DebugFlags & EMU_THREAD_DEBUG_DETACH_ON_EXIT))
      EmuTerminateProcess(p, std::uint32_t(STATUS_DEBUGGER_INACTIVE), EMU_TERM_PROCESS_EVENT);
  }
}

}  // namespace

// ---------------------------------------------------------------------------
NTSTATUS EmuTerminateThread(TEmuThread* thread, std::uint32_t exitStatus, std::uint32_t flags) {
  // Ending a thread twice is harmless: the second call returns 0 and changes no count or status.
  if (thread->State >= EMU_THREAD_ENDED || (thread->Object && thread->Object->State)) return 0;
  TEmuProcess* process = thread->Process;
  TEmuMachine* machine = process->Machine;
  // The wait is ended and the mutants are abandoned while the record is still intact, so no waiter
  // queue or mutant refers to an ended thread.
  if (thread->State == EMU_THREAD_WAITING || thread->WaitCount) EmuEndWait(thread, 0);
  EmuAbandonMutants(thread);
  EmuFreeThreadResources(machine, thread);
  // The state is set before the waiters are released below, so they find the object signalled.
  if (thread->Object) thread->Object->State = 1;
  thread->ExitStatus = exitStatus;
  thread->State = EMU_THREAD_ENDED;
  if (machine->LiveThreads) --machine->LiveThreads;
  if (thread->Object) EmuReleaseAllWaiters(thread->Object, 0);
  if (machine->PresetThread == thread) machine->PresetThread = nullptr;

  if (process->StartedThreads) --process->StartedThreads;
  // The last started thread takes the process with it, and its exit status becomes that of the
  // process.
  if (process->StartedThreads == 0) {
    if (process->Object) process->Object->State = 1;
    process->ExitStatus = exitStatus;
    process->Terminating = 1;
    if (machine->RunningProcesses) --machine->RunningProcesses;
    machine->CleanupPending = 1;
    if (process->Object) EmuReleaseAllWaiters(process->Object, 0);
    if (machine->PresetProcess == process) {
      if (process->ProcessId < 500 &&
          (thread->TerminationKind == 1 || thread->TerminationKind == 2)) {
        // Read before bit 63 is set. The first such end only sets that bit; a later one finds bit
        // 62 or 63 present, copies the bits to Behaviour and queues the event.
        const bool already = machine->Behaviour2 & (3ULL << 62);
        machine->Behaviour2 |= 1ULL << 63;
        if (already) {
          machine->Behaviour |= machine->Behaviour2 | (1ULL << 63);
          EmuQueueMachineEvent(machine, EMU_EV_SUSPICIOUS);
        }
      }
      machine->PresetProcess = nullptr;
      machine->PresetRow = 0;
    }
    // Its debugger hears of the end, and the process leaves it.
    if (process->Debugger) {
      EmuQueueDebugEvent(thread, EMU_DBG_EXIT_PROCESS, 0);
      process->Debugger = nullptr;
    }
    if (machine->TraceFlags & EMU_TRACE_API) EmuReportProcessApiTrace(process);
    if (flags & EMU_TERM_PROCESS_EVENT) {
      if (TEmuMachineEvent* e = EmuQueueMachineEvent(machine, EMU_EV_PROCESS_EXITED)) {
        e->Process = process;
        e->Thread = thread;
        e->ExitInfo = {process, thread, process->ApiCallCount, process->SystemCallCount,
                       exitStatus, thread->TerminationKind, process->LoaderStarted};
      }
    }
  } else {
    // A process with termination kind 4 reports no single thread exits.
    if ((flags & EMU_TERM_THREAD_EVENT) && process->TerminationKind != 4) {
      if (TEmuMachineEvent* e = EmuQueueMachineEvent(machine, EMU_EV_THREAD_EXITED)) {
        e->Process = process;
        e->Thread = thread;
        e->ExitInfo = {process, thread, 0, thread->SystemCallCount, exitStatus,
                       thread->TerminationKind, thread->HasRun};
      }
    }
    if (process->Debugger) EmuQueueDebugEvent(thread, EMU_DBG_EXIT_THREAD, 0);
  }
  // Comes last because it can terminate further processes. Should that lead back to this thread,
  // its ENDED state stops the call at the top.
  EndDebuggees(machine, thread);
  return 0;
}

void EmuFreeThreadResources(TEmuMachine* machine, TEmuThread* thread) {
  // Termination and destruction both come here; the flag keeps the guest blocks from being freed
  // twice.
  if (thread->ResourcesFreed) return;
  thread->ResourcesFreed = 1;
  TEmuProcess* process = thread->Process;
  // During teardown the guest memory is left alone, but timers and messages are host memory and
  // are released in either case.
  if (!machine->TearingDown && process) {
    if (thread->HeapBlock) EmuFreeHeap(process, nullptr, thread->HeapBlock);
    thread->HeapBlock = 0;
    if (thread->ErrnoBlock) EmuFreeHeap(process, nullptr, thread->ErrnoBlock);
    thread->ErrnoBlock = 0;
    if (thread->StackReservationBase)
      EmuFreeVirtualMemory(process, thread->StackReservationBase, 0, EMU_MEM_RELEASE);
    if (thread->TebAddress && thread->TebAddress != process->PebAddress)
      EmuFreeVirtualMemory(process, thread->TebAddress, 0, EMU_MEM_RELEASE);
  }
  RemoveTimersAndMessages(machine, thread);
}

// Also handles a thread that was never terminated, so it repeats the steps of EmuTerminateThread
// that may still be due.
void EmuDestroyThreadObject(TEmuMachine* machine, TEmuObjectHeader* object) {
  auto* o = reinterpret_cast<TEmuThreadObject*>(object);
  TEmuThread* thread = o->Thread;
  if (!thread) return;
  // Never leave the thread in a waiter queue or as a mutant's owner.
  if (thread->WaitCount) EmuEndWait(thread, 0);
  EmuAbandonMutants(thread);
  EmuFreeThreadResources(machine, thread);
  // Messages or timers that came after the thread ended go now.
  RemoveTimersAndMessages(machine, thread);
  if (thread->ThreadId < 1024) EmuReleaseClientId(machine, thread->ThreadId);
  EmuDiscardDebugEvents(thread);
  for (TEmuProcess* p : EmuListRange<TEmuProcess, offsetof(TEmuProcess, MachineLinks)>(&machine->Processes)) {
    // The record is about to be freed, so the pointers that processes and the machine hold to it
    // are cleared here and below.
    if (p->Debugger == thread) p->Debugger = nullptr;
  }
  EmuListRemove(&thread->MachineLinks);
  if (machine->ThreadsCreated) --machine->ThreadsCreated;
  if (machine->CurrentThread == thread) machine->CurrentThread = nullptr;
  if (machine->PresetThread == thread) machine->PresetThread = nullptr;
  if (!machine->TearingDown && thread->Process) {
    TEmuProcess* process = thread->Process;
    EmuListRemove(&thread->ProcessLinks);
    if (process->CpuTemplate.Thread == thread) process->CpuTemplate.Thread = nullptr;
    // Gives back the reference taken in EmuCreateThread. The process may end with it, so it must
    // not be touched afterwards.
    if (process->Object) EmuDereferenceObject(machine, process->Object);
  }
  o->Thread = nullptr;
  FreeThreadRecord(thread);
}

// ---------------------------------------------------------------------------
NTSTATUS EmuPostThreadMessage(TEmuThread* thread, std::uint64_t window, std::uint32_t message,
                              std::uint64_t wParam, std::uint64_t lParam) {
  // The count is checked first, then the charge is taken, then memory is allocated; a failed
  // allocation returns the charge, so a refused message leaves the queue and budget unchanged.
  if (thread->MessageCount >= EMU_MAX_THREAD_MESSAGES) return STATUS_QUOTA_EXCEEDED;
  // Each queued message is charged to the machine's object budget.
  if (!thread->Object || !EmuChargeObject(thread->Object, sizeof(TEmuMessage)))
    return STATUS_INSUFFICIENT_RESOURCES;
  auto* m = static_cast<TEmuMessage*>(std::calloc(1, sizeof(TEmuMessage)));
  if (!m) {
    EmuUnchargeObject(thread->Object, sizeof(TEmuMessage));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m->Window = window;
  m->WParam = wParam;
  m->LParam = lParam;
  m->Message = message;
  m->Time = NowMs(thread->Process->Machine);
  EmuListAppend(&thread->Messages, &m->Links);
  ++thread->MessageCount;
  return 0;
}

// Takes the oldest message. The caller gets a copy, and the queued record is freed.
bool EmuTakeThreadMessage(TEmuThread* thread, TEmuMessage* out) {
  if (EmuListEmpty(&thread->Messages)) return false;
  TEmuListEntry* l = thread->Messages.Next;
  EmuListRemove(l);
  TEmuMessage* m = MessageOf(l);
  *out = *m;
  // The copied links still point at neighbours in the queue, so they are cleared.
  out->Links = {};
  std::free(m);
  --thread->MessageCount;
  EmuUnchargeObject(thread->Object, sizeof(TEmuMessage));
  return true;
}

// A range of 0 to 0 matches any message; otherwise both ends are included. The result is the
// oldest match and stays in the queue, owned by it, until it is taken or dropped.
TEmuMessage* EmuFindThreadMessage(TEmuThread* thread, std::uint32_t first, std::uint32_t last) {
  const bool any = first == 0 && last == 0;
  for (TEmuListEntry* l = thread->Messages.Next; l != &thread->Messages; l = l->Next) {
    TEmuMessage* m = MessageOf(l);
    if (any || (m->Message >= first && m->Message <= last)) return m;
  }
  return nullptr;
}

// The message must be queued on this very thread, because the count and the charge are taken from
// it.
void EmuDropThreadMessage(TEmuThread* thread, TEmuMessage* message) {
  EmuListRemove(&message->Links);
  std::free(message);
  --thread->MessageCount;
  EmuUnchargeObject(thread->Object, sizeof(TEmuMessage));
}

NTSTATUS EmuAddTimer(TEmuMachine* machine, TEmuThread* target, std::uint64_t procedure,
                     std::uint64_t window, std::uint64_t id, std::uint32_t period,
                     std::uint32_t guestId, TEmuTimer** timerOut) {
  if (timerOut) *timerOut = nullptr;
  if (machine->TimerCount >= EMU_MAX_TIMERS) return STATUS_QUOTA_EXCEEDED;
  // The timer is charged to its target thread, and EmuRemoveTimer returns the charge to the same
  // object.
  if (!target->Object || !EmuChargeObject(target->Object, sizeof(TEmuTimer)))
    return STATUS_INSUFFICIENT_RESOURCES;
  auto* timer = static_cast<TEmuTimer*>(std::calloc(1, sizeof(TEmuTimer)));
  if (!timer) {
    EmuUnchargeObject(target->Object, sizeof(TEmuTimer));
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  timer->Target = target;
  timer->Procedure = procedure;
  timer->Window = window;
  timer->Id = id;
  // A period of 0 becomes 1 ms; EmuPostDueTimerMessages divides by it.
  timer->Period = period ? period : 1;
  // The first period runs from the moment of creation.
  timer->LastFired = NowMs(machine);
  timer->GuestId = guestId;
  EmuListAppend(&machine->Timers, &timer->Links);
  ++machine->TimerCount;
  if (timerOut) *timerOut = timer;
  return 0;
}

void EmuRemoveTimer(TEmuMachine* machine, TEmuTimer* timer) {
  EmuListRemove(&timer->Links);
  if (machine->TimerCount) --machine->TimerCount;
  // Reads the target, so a thread's timers must be removed before its record is freed, as
  // RemoveTimersAndMessages does.
  if (timer->Target && timer->Target->Object) EmuUnchargeObject(timer->Target->Object, sizeof(TEmuTimer));
  std::free(timer);
}

void EmuPostDueTimerMessages(TEmuMachine* machine) {
  const std::uint32_t now = NowMs(machine);
  std::uint32_t left = machine->TimerCount;
  for (TEmuListEntry* l = machine->Timers.Next; l != &machine->Timers && left; l = l->Next, --left) {
    TEmuTimer* timer = TimerOf(l);
    // Periods that elapsed: every k >= 1 with last + k * period < now. They
    // are counted in one step; at most what the queue can take is posted,
    // and the timer moves past all of them. The last firing never lies
    // ahead of now, so the distance is taken modulo 2^32: a sleep of weeks
    // fires the timer like a short one.
    const std::uint32_t since = now - timer->LastFired;
    if (since == 0) continue;
    // With a last firing at 1000, a period of 10 and now at 1030, since is 30 and due is 29 / 10 =
    // 2. The timer moves to 1020, and the period ending exactly at 1030 counts from the next
    // millisecond on.
    const std::uint32_t due = (since - 1) / timer->Period;
    if (due == 0) continue;
    TEmuThread* target = timer->Target;
    const std::uint32_t room = target->MessageCount < EMU_MAX_THREAD_MESSAGES
                                   ? EMU_MAX_THREAD_MESSAGES - target->MessageCount
                                   : 0;
    const std::uint32_t post = due < room ? due : room;
    // A post can still fail for lack of budget, which ends the loop early.
    for (std::uint32_t i = 0; i < post; ++i)
      if (EmuPostThreadMessage(target, timer->Window, EMU_WM_TIMER, timer->Id, timer->Procedure) != 0)
        break;
    // Advances by the periods elapsed and not by the messages posted, so firings that found no
    // room are dropped, while the timer keeps its rhythm.
    timer->LastFired += due * timer->Period;
  }
}
