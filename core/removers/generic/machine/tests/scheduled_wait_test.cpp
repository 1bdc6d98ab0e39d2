// Waits as the machine's own scheduler completes them: guest threads run
// under EmuRun while others wait; a signal comes between two runs (what the
// signalling thread's call does), and the next run must hand the waiter its
// objects with the right result, or time the wait out.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "machine/objects/sync.h"
#include "machine/tests/run_fixture.h"

namespace {

constexpr std::uint64_t kScheduledWaitCode = TRunFixture::kCode;

struct TWaitWorld {
  TRunFixture* F;
  TEmuThread* Waiter;
  TEmuThread* Second;  // a second waiter, or the owner of a mutant
  std::vector<TEmuObjectHeader*> Objects;

  TEmuObjectHeader* Object(TEmuHandle h) {
    TEmuObjectHeader* o = nullptr;
    EmuLookupHandle(F->Process, h, 0, 0, &o);
    return o;
  }
  TEmuObjectHeader* Event(bool signalled, bool manual) {
    TEmuObjectHeader* o = nullptr;
    TEmuHandle h = 0;
    EXPECT_EQ(EmuCreateEvent(F->Process, signalled, manual, nullptr, &o, &h), 0);
    Objects.push_back(o);
    return o;
  }
  TEmuObjectHeader* Semaphore(std::int32_t count, std::int32_t maximum) {
    TEmuHandle h = 0;
    EXPECT_EQ(EmuCreateSemaphore(F->Process, count, maximum, nullptr, &h), 0);
    Objects.push_back(Object(h));
    return Objects.back();
  }
  TEmuObjectHeader* Mutant(TEmuThread* owner) {
    TEmuHandle h = 0;
    EXPECT_EQ(EmuCreateMutant(owner ? owner : Waiter, owner != nullptr, nullptr, &h), 0);
    Objects.push_back(Object(h));
    return Objects.back();
  }
  void Wait(TEmuThread* t, std::vector<TEmuObjectHeader*> objects, bool all, std::uint64_t timeout) {
    ASSERT_TRUE(EmuSetWaitObjects(t, objects.data(), std::uint32_t(objects.size()), all));
    EmuBeginWait(t, timeout);
  }
};

TEmuEvent* AsEvent(TEmuObjectHeader* o) { return reinterpret_cast<TEmuEvent*>(o); }
TEmuSemaphore* AsSemaphore(TEmuObjectHeader* o) { return reinterpret_cast<TEmuSemaphore*>(o); }
TEmuMutant* AsMutant(TEmuObjectHeader* o) { return reinterpret_cast<TEmuMutant*>(o); }

constexpr std::uint64_t kForever = ~0ULL;

struct TScheduledWaitCase {
  const char* Name;
  std::function<void(TWaitWorld&)> Setup;   // objects and the waits
  std::function<void(TWaitWorld&)> Signal;  // between the runs; null: none
  std::uint64_t Result;                     // the waiter's result register
  std::function<void(TWaitWorld&)> Check;   // object and second-thread state
};

TEST(ScheduledWaits, EveryKindAndForm) {
  const TScheduledWaitCase cases[] = {
      {"one, synchronisation event set by another thread",
       [](TWaitWorld& w) { w.Wait(w.Waiter, {w.Event(false, false)}, false, kForever); },
       [](TWaitWorld& w) { EmuSetEvent(AsEvent(w.Objects[0]), true); }, 0,
       [](TWaitWorld& w) { EXPECT_EQ(w.Objects[0]->State, 0) << "taken by the one waiter"; }},
      {"one, notification event wakes every waiter",
       [](TWaitWorld& w) {
         TEmuObjectHeader* e = w.Event(false, true);
         w.Wait(w.Waiter, {e}, false, kForever);
         w.Wait(w.Second, {e}, false, kForever);
       },
       [](TWaitWorld& w) { EmuSetEvent(AsEvent(w.Objects[0]), true); }, 0,
       [](TWaitWorld& w) {
         EXPECT_EQ(w.Objects[0]->State, 1);
         EXPECT_NE(w.Second->State, EMU_THREAD_WAITING);
         EXPECT_EQ(w.Second->Cpu.Gpr[CPU_RAX], 0u);
       }},
      {"any: the index of the object signalled later",
       [](TWaitWorld& w) {
         w.Wait(w.Waiter, {w.Semaphore(0, 2), w.Event(false, false), w.Event(false, true)}, false,
                kForever);
       },
       [](TWaitWorld& w) { AsEvent(w.Objects[1])->Header.State = 1; }, 1,
       [](TWaitWorld& w) {
         EXPECT_EQ(w.Objects[1]->State, 0) << "the synchronisation event was taken";
         EXPECT_EQ(AsSemaphore(w.Objects[0])->Count, 0);
       }},
      {"all: ready only when the last object is signalled, then takes every one",
       [](TWaitWorld& w) {
         w.Wait(w.Waiter, {w.Event(true, false), w.Semaphore(2, 2), w.Mutant(nullptr), w.Event(false, true)},
                true, kForever);
       },
       [](TWaitWorld& w) { AsEvent(w.Objects[3])->Header.State = 1; }, 0,
       [](TWaitWorld& w) {
         EXPECT_EQ(w.Objects[0]->State, 0);
         EXPECT_EQ(AsSemaphore(w.Objects[1])->Count, 1) << "one count of the full semaphore";
         EXPECT_EQ(AsMutant(w.Objects[2])->Owner, w.Waiter);
         EXPECT_EQ(w.Objects[3]->State, 1) << "a notification event stays set";
       }},
      {"all: an empty semaphore holds the wait however long the others are set",
       [](TWaitWorld& w) {
         w.Wait(w.Waiter, {w.Semaphore(0, 1), w.Event(true, true)}, true, 40 * 10000);
       },
       nullptr, 0x102,
       [](TWaitWorld& w) {
         EXPECT_EQ(w.Objects[1]->State, 1) << "nothing taken by a timed-out wait";
       }},
      {"timeout 0 on an unsignalled object ends at the next pick",
       [](TWaitWorld& w) { w.Wait(w.Waiter, {w.Event(false, false), w.Semaphore(0, 3)}, false, 0); },
       nullptr, 0x102, nullptr},
      {"abandoned mutant: its owner ends and the waiter gets it with 128",
       [](TWaitWorld& w) { w.Wait(w.Waiter, {w.Mutant(w.Second)}, false, kForever); },
       [](TWaitWorld& w) { EmuTerminateThread(w.Second, 0, 0); }, 0x80,
       [](TWaitWorld& w) {
         EXPECT_EQ(AsMutant(w.Objects[0])->Owner, w.Waiter);
         EXPECT_EQ(AsMutant(w.Objects[0])->Abandoned, 0);
       }},
      {"a thread that ends releases its waiters",
       [](TWaitWorld& w) { w.Wait(w.Waiter, {w.Second->Object}, false, kForever); },
       [](TWaitWorld& w) { EmuTerminateThread(w.Second, 7, 0); }, 0, nullptr},
      {"any: a thread's end and an event, the thread first",
       [](TWaitWorld& w) { w.Wait(w.Waiter, {w.Event(false, false), w.Second->Object}, false, kForever); },
       [](TWaitWorld& w) { EmuTerminateThread(w.Second, 7, 0); }, 1, nullptr},
  };
  for (const TScheduledWaitCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRunFixture f(false, 256);
    f.Poke(kScheduledWaitCode, {0xEB, 0xFE});  // jmp $
    TWaitWorld w{&f, nullptr, nullptr, {}};
    TEmuThread* runner = f.NewThread(kScheduledWaitCode);  // keeps the machine busy
    w.Waiter = f.NewThread(kScheduledWaitCode);
    w.Second = f.NewThread(kScheduledWaitCode);
    ASSERT_TRUE(runner && w.Waiter && w.Second);
    c.Setup(w);
    f.Drain();
    if (c.Signal) {
      f.Run(3000);
      ASSERT_EQ(w.Waiter->State, EMU_THREAD_WAITING) << "ended before its signal";
      c.Signal(w);
    }
    f.Run(3000);
    EXPECT_NE(w.Waiter->State, EMU_THREAD_WAITING);
    EXPECT_EQ(w.Waiter->Cpu.Gpr[CPU_RAX], c.Result);
    EXPECT_EQ(w.Waiter->WaitCount, 0u);
    if (c.Check) c.Check(w);
  }
}

// A wait-any that no signal ends while another thread keeps running: the
// scheduler ends it at its clock deadline (fast time: timeout >> 16 clocks)
// and the tick count then shows the whole timeout gone, so a guest timing
// the wait with GetTickCount never sees it end early.
TEST(ScheduledWaits, DeadlineWhileAnotherThreadRuns) {
  TRunFixture f(false, 256);
  f.Poke(kScheduledWaitCode, {0xEB, 0xFE});
  TEmuThread* runner = f.NewThread(kScheduledWaitCode);
  TEmuThread* waiter = f.NewThread(kScheduledWaitCode);
  ASSERT_TRUE(runner && waiter);
  TWaitWorld w{&f, waiter, nullptr, {}};
  w.Wait(waiter, {w.Event(false, false), w.Event(false, true)}, false, 1000 * 10000);  // 1 s
  f.Drain();
  const std::uint32_t tick = EmuGetTickCount(f.Machine);
  f.Run(100);
  EXPECT_EQ(waiter->State, EMU_THREAD_WAITING) << "100 clocks are short of the deadline";
  const std::uint64_t deadline = waiter->WaitDeadline;
  f.Run(std::uint32_t(deadline) + 1000);
  EXPECT_NE(waiter->State, EMU_THREAD_WAITING);
  EXPECT_EQ(waiter->Cpu.Gpr[CPU_RAX], 0x102u);
  EXPECT_GE(f.Machine->Clock, deadline);
  EXPECT_EQ(EmuGetTickCount(f.Machine) - tick, 1000u + std::uint32_t(f.Machine->Clock / 1000000));
}

}  // namespace
