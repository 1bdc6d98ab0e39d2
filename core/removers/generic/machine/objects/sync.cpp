// Events, mutants, semaphores and waits.
#include "machine/objects/sync.h"

#include <cstdlib>
#include <cstring>

#include "machine/processes/process.h"

namespace {

TEmuMachine* MachineOf(TEmuProcess* process) { return process->Machine; }

// CreateNew asks this before it makes the object, so a full table costs no object creation that
// would have to be undone.
bool HandleTableFull(TEmuProcess* process) {
  return process->HandleTable.InUse >= process->HandleTable.Limit;
}

// Creating step 1: an object of that name and type exists. Answers
// STATUS_OBJECT_NAME_EXISTS with a handle, or a failure; 0 when none exists.
NTSTATUS OpenExisting(TEmuProcess* process, std::u16string_view name, TEmuObjectType type,
                      TEmuObjectHeader** objectOut, TEmuHandle* handleOut, bool* found) {
  *found = false;
  // An unnamed object can never match an existing one. With found false and status 0, the caller
  // goes on to create.
  if (name.empty()) return 0;
  // The create calls take no access argument, so the lookup is asked for the maximum. The handle
  // below then gets whatever value the lookup leaves in this variable.
  std::uint32_t access = EMU_MAXIMUM_ALLOWED;
  TEmuObjectHeader* object = nullptr;
  const NTSTATUS looked = EmuOpenNamedObject(MachineOf(process), name, &access, type, &object);
  if (looked == STATUS_NO_MEMORY) return looked;
  // Only running out of memory stops the creation. Every other lookup failure counts as "no such
  // object", and found stays false.
  if (looked != 0) return 0;
  *found = true;
  TEmuHandle handle = 0;
  const NTSTATUS st = EmuCreateHandle(process, object, access, 0, 0, &handle);
  if (st != 0) {
    // The reference from the lookup is given back only on this failure path. On success it is kept
    // along with the new handle.
    EmuDereferenceObject(MachineOf(process), object);
    return st;
  }
  if (objectOut) *objectOut = object;
  *handleOut = handle;
  // This status is not 0 although a handle was delivered, so callers must return it as it stands
  // and must not go on to initialise the object. The existing object keeps its state, and the
  // initial values passed by the caller are ignored.
  return STATUS_OBJECT_NAME_EXISTS;
}

// Makes the object and its first handle together, or leaves neither. The type-specific fields are
// still unset on return and are filled in by the caller. Unlike in OpenExisting, objectOut must
// not be null here.
NTSTATUS CreateNew(TEmuProcess* process, std::u16string_view name, TEmuObjectType type,
                   std::uint32_t size, TEmuObjectDestroy destroy, std::uint32_t access,
                   TEmuObjectHeader** objectOut, TEmuHandle* handleOut) {
  if (HandleTableFull(process)) return STATUS_INSUFFICIENT_RESOURCES;
  TEmuObjectHeader* object = EmuCreateNamedObject(MachineOf(process), name, type, size);
  if (!object) return STATUS_NO_MEMORY;
  // Set before the handle is made, so the callback is already in place if the failure path below
  // drops the object.
  object->Destroy = destroy;
  TEmuHandle handle = 0;
  const NTSTATUS st = EmuCreateHandle(process, object, access, 0, 0, &handle);
  if (st != 0) {
    EmuDereferenceObject(MachineOf(process), object);
    return st;
  }
  *objectOut = object;
  *handleOut = handle;
  return 0;
}

NTSTATUS OpenByName(TEmuProcess* process, std::uint32_t access, std::u16string_view name,
                    TEmuObjectType type, TEmuHandle* handleOut) {
  *handleOut = 0;
  // Opening needs a name, whereas creating with an empty name simply makes an unnamed object.
  if (name.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  TEmuObjectHeader* object = nullptr;
  // The access goes in by address and the same variable is then used for the handle, so any change
  // the lookup makes to it carries over to the handle.
  const NTSTATUS st = EmuOpenNamedObject(MachineOf(process), name, &access, type, &object);
  if (st != 0) return st;
  const NTSTATUS hs = EmuCreateHandle(process, object, access, 0, 0, handleOut);
  if (hs != 0) {
    EmuDereferenceObject(MachineOf(process), object);
    *handleOut = 0;
  }
  return hs;
}

// Owned-mutant list of a thread.
void AppendOwned(TEmuThread* thread, TEmuMutant* m) {
  // The mutant must not be on any thread's list at this point, because its owner and both links
  // are overwritten without being read.
  m->Owner = thread;
  m->NextOwned = nullptr;
  m->PrevOwned = thread->LastOwnedMutant;
  if (thread->LastOwnedMutant)
    thread->LastOwnedMutant->NextOwned = m;
  else
    thread->FirstOwnedMutant = m;
  thread->LastOwnedMutant = m;
  ++thread->OwnedMutantCount;
}

void RemoveOwned(TEmuMutant* m) {
  TEmuThread* t = m->Owner;
  // A mutant without an owner is on no list, so the call does nothing.
  if (!t) return;
  if (m->PrevOwned)
    m->PrevOwned->NextOwned = m->NextOwned;
  else
    t->FirstOwnedMutant = m->NextOwned;
  if (m->NextOwned)
    m->NextOwned->PrevOwned = m->PrevOwned;
  else
    t->LastOwnedMutant = m->PrevOwned;
  if (t->OwnedMutantCount) --t->OwnedMutantCount;
  // Owner and list membership change together: a non-null Owner means the mutant is linked in that
  // thread's list.
  m->Owner = nullptr;
  m->PrevOwned = m->NextOwned = nullptr;
}

// Waiter queue of one object.
void Enqueue(TEmuObjectHeader* object, TEmuThread* thread) {
  // Waiters join at the tail and are served from the head, so the longest queued thread goes
  // first. WaitedObject is not set here, but Dequeue depends on it, so it must already name this
  // object.
  thread->NextWaiter = nullptr;
  thread->PrevWaiter = object->LastWaiter;
  if (object->LastWaiter)
    object->LastWaiter->NextWaiter = thread;
  else
    object->FirstWaiter = thread;
  object->LastWaiter = thread;
  // The flag is needed because a sole waiter has two null links, just like a thread that is in no
  // queue.
  thread->Queued = 1;
}

void Dequeue(TEmuThread* thread) {
  // Makes a second call harmless. Callers here dequeue a waiter and then call EmuEndWait, which
  // dequeues again.
  if (!thread->Queued) return;
  // WaitedObject must still be set here, since the head and tail pointers live in the object. It
  // is left set afterwards, which EmuReattachWaiter relies on.
  TEmuObjectHeader* object = thread->WaitedObject;
  if (thread->PrevWaiter)
    thread->PrevWaiter->NextWaiter = thread->NextWaiter;
  else
    object->FirstWaiter = thread->NextWaiter;
  if (thread->NextWaiter)
    thread->NextWaiter->PrevWaiter = thread->PrevWaiter;
  else
    object->LastWaiter = thread->PrevWaiter;
  thread->PrevWaiter = thread->NextWaiter = nullptr;
  thread->Queued = 0;
}

// A released or abandoned mutant goes to its first single waiter at once.
void HandMutantToWaiter(TEmuMutant* m, std::uint32_t result) {
  TEmuThread* waiter = m->Header.FirstWaiter;
  if (!waiter) return;
  Dequeue(waiter);
  // Ownership passes straight to the waiter: the mutant goes to unsignalled with one recursion
  // level, so no other thread can take it in between.
  m->Header.State = 0;
  m->RecursionCount = 1;
  m->Abandoned = 0;
  AppendOwned(waiter, m);
  // Comes last because ending the wait drops the waiter's reference to the mutant, which is not
  // touched after that.
  EmuEndWait(waiter, result);
}

bool Signalled(TEmuThread* thread, TEmuObjectHeader* o) {
  if (o->Type == EMU_OBJ_MUTANT) {
    auto* m = reinterpret_cast<TEmuMutant*>(o);
    // A mutant also counts as signalled for the thread that already owns it, as long as another
    // recursion level is free. For other threads only State matters.
    return o->State || (m->Owner == thread && m->RecursionCount < EMU_MUTANT_RECURSION_LIMIT);
  }
  return o->State != 0;
}

}  // namespace

// Destroy callback for events and semaphores, which have no list to leave as an owned mutant has.
void EmuNullCallback(TEmuMachine*, TEmuObjectHeader*) {}

// ---------------------------------------------------------------------------
NTSTATUS EmuCreateEvent(TEmuProcess* process, bool initialState, bool manualReset,
                        std::u16string_view name, TEmuObjectHeader** objectOut,
                        TEmuHandle* handleOut) {
  if (objectOut) *objectOut = nullptr;
  *handleOut = 0;
  bool found = false;
  NTSTATUS st = OpenExisting(process, name, EMU_OBJ_EVENT, objectOut, handleOut, &found);
  // Either an existing object was opened or the lookup failed. Both end here, so the initial and
  // manual-reset settings apply only to a new event.
  if (found || st != 0) return st;
  TEmuObjectHeader* object = nullptr;
  st = CreateNew(process, name, EMU_OBJ_EVENT, sizeof(TEmuEvent), EmuNullCallback,
                 EMU_EVENT_ALL_ACCESS, &object, handleOut);
  if (st != 0) return st;
  auto* e = reinterpret_cast<TEmuEvent*>(object);
  e->Header.State = initialState ? 1 : 0;
  e->ManualReset = manualReset ? 1 : 0;
  if (objectOut) *objectOut = object;
  return 0;
}

NTSTATUS EmuOpenEvent(TEmuProcess* process, std::uint32_t access, std::u16string_view name,
                      TEmuHandle* handleOut) {
  return OpenByName(process, access, name, EMU_OBJ_EVENT, handleOut);
}

NTSTATUS EmuCreateMutant(TEmuThread* thread, bool initialOwner, std::u16string_view name,
                         TEmuHandle* handleOut) {
  *handleOut = 0;
  TEmuProcess* process = thread->Process;
  bool found = false;
  NTSTATUS st = OpenExisting(process, name, EMU_OBJ_MUTANT, nullptr, handleOut, &found);
  if (found || st != 0) return st;
  TEmuObjectHeader* object = nullptr;
  st = CreateNew(process, name, EMU_OBJ_MUTANT, sizeof(TEmuMutant), EmuDestroyMutant,
                 EMU_MUTANT_ALL_ACCESS, &object, handleOut);
  if (st != 0) return st;
  auto* m = reinterpret_cast<TEmuMutant*>(object);
  // An initially owned mutant starts unsignalled at recursion level 1 and on the creator's list,
  // the same state a successful wait would leave. When the name already existed this point is not
  // reached, so the caller does not become owner.
  if (initialOwner) {
    m->Header.State = 0;
    m->RecursionCount = 1;
    AppendOwned(thread, m);
  } else {
    m->Header.State = 1;
  }
  return 0;
}

NTSTATUS EmuOpenMutant(TEmuThread* thread, std::uint32_t access, std::u16string_view name,
                       TEmuHandle* handleOut) {
  return OpenByName(thread->Process, access, name, EMU_OBJ_MUTANT, handleOut);
}

NTSTATUS EmuCreateSemaphore(TEmuProcess* process, std::int32_t initialCount,
                            std::int32_t maximumCount, std::u16string_view name,
                            TEmuHandle* handleOut) {
  *handleOut = 0;
  bool found = false;
  NTSTATUS st = OpenExisting(process, name, EMU_OBJ_SEMAPHORE, nullptr, handleOut, &found);
  if (found || st != 0) return st;
  TEmuObjectHeader* object = nullptr;
  st = CreateNew(process, name, EMU_OBJ_SEMAPHORE, sizeof(TEmuSemaphore), EmuNullCallback,
                 EMU_SEMAPHORE_ALL_ACCESS, &object, handleOut);
  if (st != 0) return st;
  auto* s = reinterpret_cast<TEmuSemaphore*>(object);
  s->Count = initialCount;
  s->Maximum = maximumCount;
  // State mirrors whether any count is left, so the generic wait test need not know about
  // semaphores. EmuTryAcquireObject clears it when the count reaches 0.
  s->Header.State = initialCount != 0 ? 1 : 0;
  return 0;
}

NTSTATUS EmuOpenSemaphore(TEmuProcess* process, std::uint32_t access, std::u16string_view name,
                          TEmuHandle* handleOut) {
  return OpenByName(process, access, name, EMU_OBJ_SEMAPHORE, handleOut);
}

// 8-bit names: widened one unit per byte.
NTSTATUS EmuCreateEvent(TEmuProcess* process, bool initialState, bool manualReset,
                        const char* name, TEmuObjectHeader** objectOut, TEmuHandle* handleOut) {
  // The view points into this object's buffer, so it has to live until the call below returns. A
  // null name becomes an empty view and so gives an unnamed event.
  const TEmuWideName wide(name);
  if (wide.Failed()) return STATUS_NO_MEMORY;
  return EmuCreateEvent(process, initialState, manualReset, wide.View(), objectOut, handleOut);
}

NTSTATUS EmuOpenEvent(TEmuProcess* process, std::uint32_t access, const char* name,
                      TEmuHandle* handleOut) {
  // A null name widens to the empty view, which OpenByName answers with
  // STATUS_OBJECT_NAME_NOT_FOUND.
  const TEmuWideName wide(name);
  if (wide.Failed()) return STATUS_NO_MEMORY;
  return EmuOpenEvent(process, access, wide.View(), handleOut);
}

NTSTATUS EmuCreateMutant(TEmuThread* thread, bool initialOwner, const char* name,
                         TEmuHandle* handleOut) {
  const TEmuWideName wide(name);
  if (wide.Failed()) return STATUS_NO_MEMORY;
  return EmuCreateMutant(thread, initialOwner, wide.View(), handleOut);
}

NTSTATUS EmuOpenMutant(TEmuThread* thread, std::uint32_t access, const char* name,
                       TEmuHandle* handleOut) {
  const TEmuWideName wide(name);
  if (wide.Failed()) return STATUS_NO_MEMORY;
  return EmuOpenMutant(thread, access, wide.View(), handleOut);
}

NTSTATUS EmuCreateSemaphore(TEmuProcess* process, std::int32_t initialCount,
                            std::int32_t maximumCount, const char* name, TEmuHandle* handleOut) {
  const TEmuWideName wide(name);
  if (wide.Failed()) return STATUS_NO_MEMORY;
  return EmuCreateSemaphore(process, initialCount, maximumCount, wide.View(), handleOut);
}

NTSTATUS EmuOpenSemaphore(TEmuProcess* process, std::uint32_t access, const char* name,
                          TEmuHandle* handleOut) {
  const TEmuWideName wide(name);
  if (wide.Failed()) return STATUS_NO_MEMORY;
  return EmuOpenSemaphore(process, access, wide.View(), handleOut);
}

// ---------------------------------------------------------------------------
void EmuSetEvent(TEmuEvent* event, bool newState) {
  const bool was = event->Header.State != 0;
  event->Header.State = newState ? 1 : 0;
  // Only the change from unsignalled to signalled wakes anyone. Setting an event that is already
  // set, or resetting it, ends here.
  if (was || !newState) return;
  if (!event->ManualReset) {
    TEmuThread* waiter = event->Header.FirstWaiter;
    // With nobody queued the event stays signalled, and the next thread to acquire it consumes the
    // signal.
    if (!waiter) return;
    Dequeue(waiter);
    // The one waiter has used up the signal. The reset comes before EmuEndWait, which drops that
    // thread's reference to the event.
    event->Header.State = 0;
    EmuEndWait(waiter, 0);
    return;
  }
  EmuReleaseAllWaiters(&event->Header, 0);
}

NTSTATUS EmuSetEventByHandle(TEmuProcess* process, TEmuHandle handle, bool newState) {
  TEmuObjectHeader* object = nullptr;
  // This first lookup asks for no access right, so a bad handle or a wrong type is reported ahead
  // of a missing modify right.
  NTSTATUS st = EmuLookupHandle(process, handle, EMU_OBJ_EVENT, 0, &object);
  if (st != 0) return st;
  st = EmuLookupHandle(process, handle, EMU_OBJ_EVENT, EMU_EVENT_MODIFY_STATE, &object);
  if (st != 0) return st;
  EmuSetEvent(reinterpret_cast<TEmuEvent*>(object), newState);
  return 0;
}

NTSTATUS EmuReleaseMutant(TEmuThread* thread, TEmuHandle handle) {
  TEmuObjectHeader* object = nullptr;
  const NTSTATUS st = EmuLookupHandle(thread->Process, handle, EMU_OBJ_MUTANT, 0, &object);
  if (st != 0) return st;
  auto* m = reinterpret_cast<TEmuMutant*>(object);
  // Only the owning thread may release. An unowned mutant has a null Owner and is refused by the
  // same test.
  if (m->Owner != thread) return STATUS_MUTANT_NOT_OWNED;
  if (m->RecursionCount) --m->RecursionCount;
  // Each acquire needs its own release: a mutant taken three times goes 3, 2, 1 and is freed only
  // by the third call.
  if (m->RecursionCount > 0) return 0;
  RemoveOwned(m);
  // Stays signalled when nobody is queued. Otherwise HandMutantToWaiter clears it again at once
  // for the new owner.
  m->Header.State = 1;
  HandMutantToWaiter(m, 0);
  return 0;
}

void EmuAbandonMutants(TEmuThread* thread) {
  auto* machine = static_cast<TEmuMachine*>(thread->Cpu.Machine);
  // Each pass removes one mutant from the list, so the loop ends.
  while (TEmuMutant* m = thread->FirstOwnedMutant) {
    RemoveOwned(m);
    // During teardown the mutants are only unlinked; no waiter is woken and no state is changed.
    if (machine && machine->TearingDown) continue;
    m->Header.State = 1;
    m->Abandoned = 1;
    m->RecursionCount = 0;
    // A queued waiter gets 128 as its wait result and the Abandoned mark is cleared. Without one
    // the mark stays, and the next acquire reports it.
    if (m->Header.FirstWaiter) HandMutantToWaiter(m, 128);
  }
}

void EmuDestroyMutant(TEmuMachine*, TEmuObjectHeader* object) {
  auto* m = reinterpret_cast<TEmuMutant*>(object);
  // Takes the mutant off its owner's list, so the thread keeps no pointer to a destroyed object.
  if (m->Owner) RemoveOwned(m);
  m->Header.State = 1;
}

// ---------------------------------------------------------------------------
NTSTATUS EmuTryAcquireObject(TEmuThread* thread, TEmuObjectHeader* object) {
  switch (object->Type) {
    case EMU_OBJ_EVENT: {
      if (!object->State) return STATUS_UNSUCCESSFUL;
      // An auto-reset event lets one acquirer through per signal; a manual-reset event stays set.
      if (!reinterpret_cast<TEmuEvent*>(object)->ManualReset) object->State = 0;
      return 0;
    }
    case EMU_OBJ_MUTANT: {
      auto* m = reinterpret_cast<TEmuMutant*>(object);
      if (!object->State) {
        // Unsignalled means owned, so only the owner can get further, and it goes one recursion
        // level deeper.
        if (m->Owner != thread) return STATUS_UNSUCCESSFUL;
        if (m->RecursionCount >= EMU_MUTANT_RECURSION_LIMIT) return STATUS_MUTANT_LIMIT_EXCEEDED;
        ++m->RecursionCount;
        return 0;
      }
      object->State = 0;
      m->RecursionCount = 1;
      AppendOwned(thread, m);
      if (m->Abandoned) {
        m->Abandoned = 0;
        return STATUS_ABANDONED_WAIT_0;
      }
      return 0;
    }
    case EMU_OBJ_SEMAPHORE: {
      auto* s = reinterpret_cast<TEmuSemaphore*>(object);
      if (!object->State || s->Count <= 0) return STATUS_UNSUCCESSFUL;
      // With a count of 2 the first acquire leaves 1 and State set; the second leaves 0 and clears
      // State.
      if (--s->Count == 0) object->State = 0;
      return 0;
    }
    default:
      // Signals of the other types are not used up by a wait, so State is only read.
      return object->State ? 0 : STATUS_UNSUCCESSFUL;
  }
}

// Second half of a wait: EmuWaitSatisfied picks the index and changes nothing, then this call
// consumes the signals and returns the wait result. The objects must still be signalled, since a
// failed acquire is not reported.
std::uint32_t EmuAcquireWaitObjects(TEmuThread* thread, std::uint32_t index) {
  // A mutant whose owner ended is reported as abandoned to whoever takes it
  // next, by any kind of wait, so the guest learns its data may be
  // inconsistent.
  if (thread->WaitCount == 1 || !thread->WaitAll) {
    if (index >= thread->WaitCount) return index;
    const NTSTATUS st = EmuTryAcquireObject(thread, thread->WaitObjects[index]);
    // The index is kept in the abandoned result: object 2 gives 2 normally and 0x80 + 2 = 130 when
    // it was an abandoned mutant.
    return st == STATUS_ABANDONED_WAIT_0 ? std::uint32_t(STATUS_ABANDONED_WAIT_0) + index : index;
  }
  // A wait for all has no single index to report, so the result is 0, or the plain abandoned
  // status if at least one of the mutants was abandoned.
  std::uint32_t result = 0;
  for (std::uint32_t i = 0; i < thread->WaitCount; ++i) {
    TEmuObjectHeader* o = thread->WaitObjects[i];
    if (o->Type == EMU_OBJ_MUTANT) {
      auto* m = reinterpret_cast<TEmuMutant*>(o);
      if (o->State) {
        o->State = 0;
        m->RecursionCount = 1;
        if (m->Abandoned) result = std::uint32_t(STATUS_ABANDONED_WAIT_0);
        m->Abandoned = 0;
        AppendOwned(thread, m);
      } else if (m->Owner == thread && m->RecursionCount < EMU_MUTANT_RECURSION_LIMIT) {
        ++m->RecursionCount;
      }
    } else if (o->Type == EMU_OBJ_EVENT || o->Type == EMU_OBJ_SEMAPHORE) {
      EmuTryAcquireObject(thread, o);
    }
  }
  return result;
}

bool EmuWaitSatisfied(TEmuThread* thread, std::uint32_t* index) {
  // A wait on no objects can never be satisfied; it has to end in another way, such as its
  // deadline.
  if (thread->WaitCount == 0) return false;
  // All objects must be signalled at the same moment, and nothing is taken until they are. A
  // wait-all on one object uses the search below, with the same outcome.
  if (thread->WaitAll && thread->WaitCount > 1) {
    for (std::uint32_t i = 0; i < thread->WaitCount; ++i)
      if (!Signalled(thread, thread->WaitObjects[i])) return false;
    if (index) *index = 0;
    return true;
  }
  // The lowest signalled index wins, so the order of the objects sets their priority.
  for (std::uint32_t i = 0; i < thread->WaitCount; ++i)
    if (Signalled(thread, thread->WaitObjects[i])) {
      if (index) *index = i;
      return true;
    }
  return false;
}

// ---------------------------------------------------------------------------
bool EmuSetWaitObjects(TEmuThread* thread, TEmuObjectHeader* const* objects, std::uint32_t count,
                       bool waitAll) {
  if (count == 0 || count > EMU_MAXIMUM_WAIT_OBJECTS) return false;
  if (!thread->WaitObjects) {
    // Allocated once at full size and reused by later waits, so a larger count never needs it to
    // grow.
    thread->WaitObjects = static_cast<TEmuObjectHeader**>(
        std::calloc(EMU_MAXIMUM_WAIT_OBJECTS, sizeof(TEmuObjectHeader*)));
    if (!thread->WaitObjects) return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) thread->WaitObjects[i] = objects[i];
  thread->WaitCount = count;
  thread->WaitAll = waitAll ? 1 : 0;
  return true;
}

void EmuBeginWait(TEmuThread* thread, std::uint64_t timeout) {
  auto* machine = static_cast<TEmuMachine*>(thread->Cpu.Machine);
  // Only a wait on one object joins that object's queue and can be woken directly by a signal.
  // Waits on several objects have a null WaitedObject and depend on EmuWaitSatisfied being asked.
  if (thread->WaitCount == 1) {
    TEmuObjectHeader* o = thread->WaitObjects[0];
    // Each awaited object is held by one reference until EmuEndWait, so closing its handles cannot
    // destroy it during the wait.
    EmuReferenceObject(o);
    thread->WaitedObject = o;
    Enqueue(o, thread);
  } else {
    thread->WaitedObject = nullptr;
    for (std::uint32_t i = 0; i < thread->WaitCount; ++i) EmuReferenceObject(thread->WaitObjects[i]);
  }
  // All bits set means wait forever.
  if (timeout == ~0ULL) {
    thread->WaitDeadline = EMU_NO_DEADLINE;
    thread->WaitTick = EMU_NO_DEADLINE;
  } else {
    // Two deadlines are kept, one per machine counter. A timeout of 10000000 adds 152 to Clock
    // (divided by 65536, rounded down) and 1000 to TickCount.
    const std::uint64_t clock = std::uint64_t(machine->Clock) + (timeout >> 16);
    // The sum is made in 64 bits so it cannot wrap into an early deadline. One too large for the
    // 32-bit field becomes no deadline.
    thread->WaitDeadline = clock >= EMU_NO_DEADLINE ? EMU_NO_DEADLINE : std::uint32_t(clock);
    const std::uint64_t tick = std::uint64_t(machine->TickCount) + timeout / 10000;
    thread->WaitTick = tick >= EMU_NO_DEADLINE ? EMU_NO_DEADLINE : std::uint32_t(tick);
  }
  // Holds the place of the result until EmuEndWait writes the real one to the same register.
  thread->Cpu.Gpr[0] = 259;
  thread->State = EMU_THREAD_WAITING;
}

void EmuEndWait(TEmuThread* thread, std::uint32_t result) {
  auto* machine = static_cast<TEmuMachine*>(thread->Cpu.Machine);
  // Must come before WaitedObject is cleared, because Dequeue finds the queue through it.
  Dequeue(thread);
  // The references go in one pass over a copy of the count, so an object
  // destroyed by its last reference is never visited again.
  const std::uint32_t count = thread->WaitCount;
  thread->WaitCount = 0;
  thread->WaitedObject = nullptr;
  // At teardown the references are not dropped one by one.
  if (machine && !machine->TearingDown)
    for (std::uint32_t i = 0; i < count; ++i) {
      TEmuObjectHeader* o = thread->WaitObjects[i];
      thread->WaitObjects[i] = nullptr;
      EmuDereferenceObject(machine, o);
    }
  thread->State = EMU_THREAD_READY;
  thread->Alertable = 0;
  thread->Cpu.Gpr[0] = result;
}

void EmuDetachWaiter(TEmuThread* thread) {
  // Takes a suspended thread out of the queue so a signal cannot be handed to it. It stays in the
  // waiting state and keeps WaitedObject and its reference, which EmuReattachWaiter needs.
  if (thread->State == EMU_THREAD_WAITING && thread->WaitedObject) Dequeue(thread);
}

void EmuReattachWaiter(TEmuThread* thread) {
  if (thread->State != EMU_THREAD_WAITING || !thread->WaitedObject || thread->Queued) return;
  TEmuObjectHeader* o = thread->WaitedObject;
  auto* machine = static_cast<TEmuMachine*>(thread->Cpu.Machine);
  if (!o->State) {
    // The thread rejoins at the tail, so it loses its earlier place to threads that queued
    // meanwhile.
    Enqueue(o, thread);
    return;
  }
  if (thread->WaitDeadline != EMU_NO_DEADLINE && machine->Clock >= thread->WaitDeadline) {
    // The deadline passed while suspended: the scheduler times the wait out.
    return;
  }
  // The object was signalled while the thread was out of the queue, so it is taken now and the
  // wait ends with that status, which tells the guest of an abandoned mutant.
  const NTSTATUS st = EmuTryAcquireObject(thread, o);
  EmuEndWait(thread, std::uint32_t(st));
}

// Gives every queued thread the same result and leaves the object's State alone. Threads waiting
// on several objects are not in this queue.
void EmuReleaseAllWaiters(TEmuObjectHeader* object, std::uint32_t result) {
  // Each pass takes the first waiter off the queue, so the loop ends.
  while (TEmuThread* waiter = object->FirstWaiter) {
    Dequeue(waiter);
    EmuEndWait(waiter, result);
  }
}

// Cuts the links between an object and its queued threads without waking them. With WaitedObject
// null, a later detach or reattach leaves the object alone.
void EmuForgetWaiters(TEmuObjectHeader* object) {
  while (TEmuThread* waiter = object->FirstWaiter) {
    Dequeue(waiter);
    waiter->WaitedObject = nullptr;
  }
}
