// Events, mutants, semaphores and waits, driven through the wait routines.
#include <gtest/gtest.h>

#include <functional>

#include "process_fixture.h"

namespace {

class Waits : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(f.Create(&P), 0);
    for (auto*& t : T) {
      t = f.Thread(P);
      ASSERT_NE(t, nullptr);
    }
  }
  TEmuObjectHeader* Object(TEmuHandle h) {
    TEmuObjectHeader* o = nullptr;
    EmuLookupHandle(P, h, 0, 0, &o);
    return o;
  }
  // Starts a wait of `thread` on the objects.
  void Wait(TEmuThread* thread, std::vector<TEmuObjectHeader*> objects, bool all = false,
            std::uint64_t timeout = ~0ULL) {
    ASSERT_TRUE(EmuSetWaitObjects(thread, objects.data(), std::uint32_t(objects.size()), all));
    EmuBeginWait(thread, timeout);
  }
  static std::uint64_t Result(TEmuThread* t) { return t->Cpu.Gpr[0]; }

  TProcessFixture f{false};
  TEmuProcess* P = nullptr;
  TEmuThread* T[4] = {};
};

// EmuTryAcquireObject for every object kind, signalled or not.
TEST_F(Waits, TakingEachKindOfObject) {
  TEmuHandle h;
  TEmuObjectHeader* o;
  struct Row {
    const char* Name;
    std::function<TEmuObjectHeader*()> Make;
    NTSTATUS First, Second;
    std::uint8_t StateAfter;
  };
  const Row rows[] = {
      {"synchronisation event set",
       [&] { EmuCreateEvent(P, true, false, nullptr, &o, &h); return o; }, 0, STATUS_UNSUCCESSFUL, 0},
      {"notification event set",
       [&] { EmuCreateEvent(P, true, true, nullptr, &o, &h); return o; }, 0, 0, 1},
      {"event clear",
       [&] { EmuCreateEvent(P, false, true, nullptr, &o, &h); return o; }, STATUS_UNSUCCESSFUL,
       STATUS_UNSUCCESSFUL, 0},
      {"free mutant (recursion)",
       [&] { EmuCreateMutant(T[0], false, nullptr, &h); return Object(h); }, 0, 0, 0},
      {"mutant of another thread",
       [&] { EmuCreateMutant(T[1], true, nullptr, &h); return Object(h); }, STATUS_UNSUCCESSFUL,
       STATUS_UNSUCCESSFUL, 0},
      {"semaphore 1 of 5",
       [&] { EmuCreateSemaphore(P, 1, 5, nullptr, &h); return Object(h); }, 0, STATUS_UNSUCCESSFUL, 0},
      {"semaphore 0 of 5",
       [&] { EmuCreateSemaphore(P, 0, 5, nullptr, &h); return Object(h); }, STATUS_UNSUCCESSFUL,
       STATUS_UNSUCCESSFUL, 0},
      {"running thread", [&] { return T[2]->Object; }, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, 0},
      {"running process", [&] { return P->Object; }, STATUS_UNSUCCESSFUL, STATUS_UNSUCCESSFUL, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TEmuObjectHeader* object = r.Make();
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(EmuTryAcquireObject(T[0], object), r.First);
    EXPECT_EQ(EmuTryAcquireObject(T[0], object), r.Second);
    EXPECT_EQ(object->State, r.StateAfter);
  }
  // Ended threads are signalled.
  EmuTerminateThread(T[3], 7, 0);
  EXPECT_EQ(EmuTryAcquireObject(T[0], T[3]->Object), 0);
}

TEST_F(Waits, MutantRecursionAndItsLimit) {
  TEmuHandle h;
  ASSERT_EQ(EmuCreateMutant(T[0], true, nullptr, &h), 0);
  auto* m = reinterpret_cast<TEmuMutant*>(Object(h));
  EXPECT_EQ(EmuTryAcquireObject(T[0], &m->Header), 0);
  EXPECT_EQ(m->RecursionCount, 2u);
  // Released twice before a waiter gets it.
  Wait(T[1], {&m->Header});
  EXPECT_EQ(EmuReleaseMutant(T[0], h), 0);
  EXPECT_EQ(T[1]->State, EMU_THREAD_WAITING);
  EXPECT_EQ(EmuReleaseMutant(T[0], h), 0);
  EXPECT_EQ(T[1]->State, EMU_THREAD_READY);
  EXPECT_EQ(Result(T[1]), 0u);
  EXPECT_EQ(m->Owner, T[1]);
  EXPECT_EQ(T[0]->OwnedMutantCount, 0u);
  EXPECT_EQ(EmuReleaseMutant(T[0], h), STATUS_MUTANT_NOT_OWNED);
  m->RecursionCount = EMU_MUTANT_RECURSION_LIMIT;
  EXPECT_EQ(EmuTryAcquireObject(T[1], &m->Header), STATUS_MUTANT_LIMIT_EXCEEDED);
}

TEST_F(Waits, AbandonedMutantGoesToTheWaiterWith128AndThenToTheNextTaker) {
  TEmuHandle h;
  ASSERT_EQ(EmuCreateMutant(T[0], true, nullptr, &h), 0);
  auto* m = reinterpret_cast<TEmuMutant*>(Object(h));
  Wait(T[1], {&m->Header});
  EmuTerminateThread(T[0], 0, 0);
  EXPECT_EQ(Result(T[1]), 128u);
  EXPECT_EQ(m->Owner, T[1]);
  EXPECT_EQ(m->Abandoned, 0);
  // Without a waiter the next taker sees the abandonment.
  EmuTerminateThread(T[1], 0, 0);
  EXPECT_EQ(m->Abandoned, 1);
  EXPECT_EQ(EmuTryAcquireObject(T[2], &m->Header), STATUS_ABANDONED_WAIT_0);
  EXPECT_EQ(EmuTryAcquireObject(T[3], &m->Header), STATUS_UNSUCCESSFUL);
}

TEST_F(Waits, SynchronisationEventWakesOneNotificationEventWakesAll) {
  TEmuObjectHeader* sync;
  TEmuObjectHeader* note;
  TEmuHandle hs, hn;
  ASSERT_EQ(EmuCreateEvent(P, false, false, nullptr, &sync, &hs), 0);
  ASSERT_EQ(EmuCreateEvent(P, false, true, nullptr, &note, &hn), 0);
  Wait(T[0], {sync});
  Wait(T[1], {sync});
  EXPECT_EQ(EmuSetEventByHandle(P, hs, true), 0);
  EXPECT_EQ(T[0]->State, EMU_THREAD_READY);
  EXPECT_EQ(T[1]->State, EMU_THREAD_WAITING);
  EXPECT_EQ(sync->State, 0);
  EXPECT_EQ(sync->FirstWaiter, T[1]);
  EmuEndWait(T[1], 0x102);

  for (auto* t : {T[0], T[1], T[2]}) Wait(t, {note});
  const std::int32_t refs = note->ReferenceCount;
  EXPECT_EQ(EmuSetEventByHandle(P, hn, true), 0);
  for (auto* t : {T[0], T[1], T[2]}) {
    EXPECT_EQ(t->State, EMU_THREAD_READY);
    EXPECT_EQ(Result(t), 0u);
  }
  EXPECT_EQ(note->State, 1);
  EXPECT_EQ(note->FirstWaiter, nullptr);
  EXPECT_EQ(note->ReferenceCount, refs - 3);  // each wait's reference went back
  // Errors of the handle step.
  EXPECT_EQ(EmuSetEventByHandle(P, 0x1234, true), STATUS_INVALID_HANDLE);
  TEmuHandle sem;
  ASSERT_EQ(EmuCreateSemaphore(P, 1, 1, nullptr, &sem), 0);
  EXPECT_EQ(EmuSetEventByHandle(P, sem, true), STATUS_OBJECT_TYPE_MISMATCH);
}

TEST_F(Waits, SemaphoreCountsAtTheirLimits) {
  TEmuHandle h;
  ASSERT_EQ(EmuCreateSemaphore(P, 2, 2, nullptr, &h), 0);
  auto* s = reinterpret_cast<TEmuSemaphore*>(Object(h));
  EXPECT_EQ(EmuTryAcquireObject(T[0], &s->Header), 0);
  EXPECT_EQ(EmuTryAcquireObject(T[1], &s->Header), 0);
  EXPECT_EQ(s->Count, 0);
  EXPECT_EQ(s->Header.State, 0);
  EXPECT_EQ(EmuTryAcquireObject(T[2], &s->Header), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(s->Count, 0);
}

TEST_F(Waits, WaitAnyAndWaitAll) {
  TEmuObjectHeader *a, *b;
  TEmuHandle ha, hb, hm;
  ASSERT_EQ(EmuCreateEvent(P, false, false, nullptr, &a, &ha), 0);
  ASSERT_EQ(EmuCreateEvent(P, true, false, nullptr, &b, &hb), 0);
  ASSERT_EQ(EmuCreateMutant(T[0], true, nullptr, &hm), 0);
  TEmuObjectHeader* m = Object(hm);
  std::uint32_t index = 99;

  // Wait-any: the signalled one is taken by its index; nothing is queued.
  Wait(T[1], {a, b}, false);
  EXPECT_EQ(a->FirstWaiter, nullptr);
  ASSERT_TRUE(EmuWaitSatisfied(T[1], &index));
  EXPECT_EQ(index, 1u);
  EmuAcquireWaitObjects(T[1], index);
  EmuEndWait(T[1], index);
  EXPECT_EQ(b->State, 0);
  EXPECT_EQ(Result(T[1]), 1u);

  // Wait-all: not satisfied until every object is; the owner's own mutant counts.
  Wait(T[0], {a, m}, true);
  EXPECT_FALSE(EmuWaitSatisfied(T[0], &index));
  EmuSetEvent(reinterpret_cast<TEmuEvent*>(a), true);
  ASSERT_TRUE(EmuWaitSatisfied(T[0], &index));
  EmuAcquireWaitObjects(T[0], 0);
  EmuEndWait(T[0], 0);
  EXPECT_EQ(a->State, 0);
  EXPECT_EQ(reinterpret_cast<TEmuMutant*>(m)->RecursionCount, 2u);
}

TEST_F(Waits, DeadlinesOfTimeouts) {
  TEmuObjectHeader* e;
  TEmuHandle h;
  ASSERT_EQ(EmuCreateEvent(P, false, false, nullptr, &e, &h), 0);
  f.Machine->Clock = 1000;
  f.Machine->TickCount = 5000;
  struct Row {
    std::uint64_t Timeout;
    std::uint32_t Deadline, Tick;
  } rows[] = {
      {10000000, 1000 + 152, 5000 + 1000},  // one second
      {0, 1000, 5000},
      {~0ULL, EMU_NO_DEADLINE, EMU_NO_DEADLINE},
      {~0ULL - 1, EMU_NO_DEADLINE, EMU_NO_DEADLINE},  // the sums run past 32 bits
  };
  for (const Row& r : rows) {
    Wait(T[0], {e}, false, r.Timeout);
    EXPECT_EQ(T[0]->WaitDeadline, r.Deadline);
    EXPECT_EQ(T[0]->WaitTick, r.Tick);
    EXPECT_EQ(Result(T[0]), 259u);
    EmuEndWait(T[0], 0x102);
    EXPECT_EQ(Result(T[0]), 0x102u);
  }
}

TEST_F(Waits, SuspendedWaiterIsNeverHandedTheObject) {
  TEmuObjectHeader* e;
  TEmuHandle h;
  ASSERT_EQ(EmuCreateEvent(P, false, false, nullptr, &e, &h), 0);
  Wait(T[0], {e});
  Wait(T[1], {e});
  EmuDetachWaiter(T[0]);
  EmuSetEvent(reinterpret_cast<TEmuEvent*>(e), true);
  EXPECT_EQ(T[0]->State, EMU_THREAD_WAITING);
  EXPECT_EQ(T[1]->State, EMU_THREAD_READY);
  // Resumed with the event signalled again: it takes it at once.
  EmuSetEvent(reinterpret_cast<TEmuEvent*>(e), true);
  EmuReattachWaiter(T[0]);
  EXPECT_EQ(T[0]->State, EMU_THREAD_READY);
  EXPECT_EQ(e->State, 0);
  // Resumed with it clear: queued again.
  Wait(T[2], {e});
  EmuDetachWaiter(T[2]);
  EmuReattachWaiter(T[2]);
  EXPECT_EQ(e->FirstWaiter, T[2]);
}

TEST_F(Waits, NamesAcrossProcessesAndTypes) {
  TEmuHandle h1, h2, h3;
  ASSERT_EQ(EmuCreateMutant(T[0], true, "Global\\M", &h1), 0);
  // A second process creating "M" gets the same mutant, still owned by T[0].
  TEmuProcess* q = nullptr;
  ASSERT_EQ(f.Create(&q, "C:\\other.exe"), 0);
  TEmuThread* u = f.Thread(q);
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(EmuCreateMutant(u, true, "M", &h2), STATUS_OBJECT_NAME_EXISTS);
  TEmuObjectHeader *a = nullptr, *b = nullptr;
  EmuLookupHandle(P, h1, 0, 0, &a);
  EmuLookupHandle(q, h2, 0, 0, &b);
  EXPECT_EQ(a, b);
  EXPECT_EQ(reinterpret_cast<TEmuMutant*>(a)->Owner, T[0]);
  // An event may share the name; opening is case-insensitive and by type.
  TEmuObjectHeader* e;
  EXPECT_EQ(EmuCreateEvent(P, false, false, "Local\\M", &e, &h3), 0);
  EXPECT_NE(e, a);
  TEmuHandle opened;
  EXPECT_EQ(EmuOpenEvent(q, EMU_EVENT_MODIFY_STATE, "m", &opened), 0);
  EXPECT_EQ(EmuSetEventByHandle(q, opened, true), 0);
  EXPECT_EQ(e->State, 1);
  EXPECT_EQ(EmuOpenSemaphore(q, 0x1F0003, "m", &opened), STATUS_OBJECT_NAME_NOT_FOUND);
  // A handle with only SYNCHRONIZE cannot set the event.
  EXPECT_EQ(EmuOpenEvent(q, 0x100000, "M", &opened), 0);
  EXPECT_EQ(EmuSetEventByHandle(q, opened, false), STATUS_ACCESS_DENIED);
}

// Waiting on a thread or a process completes when it ends, also when the
// process is ended before any of its threads ran.
TEST_F(Waits, WaitsOnThreadsAndProcessesComplete) {
  Wait(T[0], {T[1]->Object});
  EmuTerminateThread(T[1], 5, 0);
  EXPECT_EQ(T[0]->State, EMU_THREAD_READY);
  EXPECT_EQ(Result(T[0]), 0u);
  EXPECT_EQ(T[1]->ExitStatus, 5u);

  TEmuProcess* q = nullptr;
  ASSERT_EQ(f.Create(&q, "C:\\idle.exe"), 0);  // no thread yet
  Wait(T[2], {q->Object});
  EXPECT_EQ(EmuTerminateProcess(q, 9, 0), 0);
  EXPECT_EQ(T[2]->State, EMU_THREAD_READY);
  EXPECT_EQ(q->Object->State, 1);
  EXPECT_EQ(EmuTerminateProcess(q, 9, 0), STATUS_PROCESS_IS_TERMINATING);
}

TEST_F(Waits, EndingTheLastThreadEndsTheProcessAndReleasesItsWaiters) {
  TEmuProcess* q = nullptr;
  ASSERT_EQ(f.Create(&q, "C:\\child.exe"), 0);
  TEmuThread* only = f.Thread(q);
  ASSERT_NE(only, nullptr);
  Wait(T[0], {q->Object});
  EmuTerminateThread(only, 42, EMU_TERM_PROCESS_EVENT);
  EXPECT_EQ(q->ExitStatus, 42u);
  EXPECT_EQ(q->Object->State, 1);
  EXPECT_EQ(T[0]->State, EMU_THREAD_READY);
  TEmuMachineEvent e{};
  bool exited = false;
  while (EmuTakeMachineEvent(f.Machine, &e))
    if (e.Kind == EMU_EV_PROCESS_EXITED && e.ExitInfo.ExitedProcess == q) exited = e.ExitInfo.ExitCode == 42;
  EXPECT_TRUE(exited);
}

// No wait, owned-mutant list or queue keeps a pointer to a freed object.
TEST_F(Waits, NothingPointsAtFreedObjects) {
  TEmuHandle hm, he;
  ASSERT_EQ(EmuCreateMutant(T[0], true, nullptr, &hm), 0);
  TEmuObjectHeader* m = Object(hm);
  // The wait holds a reference: closing the handle leaves the mutant alive.
  Wait(T[1], {m});
  EXPECT_EQ(EmuCloseHandle(P, hm), 0);
  EXPECT_EQ(m->FirstWaiter, T[1]);
  // The wait held the last reference: ending it frees the mutant, which
  // leaves its owner's list.
  EmuEndWait(T[1], 0x102);
  EXPECT_EQ(T[0]->FirstOwnedMutant, nullptr);
  EXPECT_EQ(T[0]->OwnedMutantCount, 0u);
  EmuTerminateThread(T[0], 0, 0);  // abandoning touches nothing freed (ASan)

  TEmuObjectHeader* e;
  ASSERT_EQ(EmuCreateEvent(P, false, true, nullptr, &e, &he), 0);
  Wait(T[2], {e});
  EXPECT_EQ(EmuCloseHandle(P, he), 0);
  // The waiting thread's object goes away with the wait still on: the wait
  // ends and the event, whose last reference it held, is freed.
  const std::uint32_t objects = f.Machine->ObjectCount;
  EmuTerminateThread(T[2], 0, 0);
  EXPECT_EQ(f.Machine->ObjectCount, objects - 1);
  // A waiter still queued at teardown is forgotten by the object.
  TEmuObjectHeader* e2;
  TEmuHandle h2;
  ASSERT_EQ(EmuCreateEvent(P, false, true, nullptr, &e2, &h2), 0);
  Wait(T[3], {e2});
}

}  // namespace
