// The handle, event, wait and delay handlers called through their real
// stubs, in 32-bit and 64-bit guests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/handlers/handlers_sync.h"
#include "api/tests/api_call_fixture.h"
#include "platform/win_constants.h"
#include "machine/machine.h"
#include "machine/objects/sync.h"

namespace {


// Writes a handle array (the guest's pointer size) and answers its address.
std::uint64_t HandleArray(TApiCallFixture& f, const std::vector<std::uint64_t>& handles) {
  const std::uint64_t at = f.Allocate(0x1000);
  for (std::size_t i = 0; i < handles.size(); ++i)
    f.PokeLe(at + i * f.PointerSize(), handles[i], f.PointerSize());
  return at;
}

TEST(SyncHandlers, EventsSignalAndWaitWithoutBlocking) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    // Auto-reset event created signalled: one wait takes it, the next times out.
    TApiCallResult r = f.Call("kernel32!CreateEventA", {0, 0, 1, 0});
    ASSERT_TRUE(r.Returned);
    const std::uint64_t autoEvent = r.Rax;
    ASSERT_NE(autoEvent, 0u);
    EXPECT_EQ(r.LastError, 0u);
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {autoEvent, 0}).Rax, 0u);
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {autoEvent, 0}).Rax, 258u);
    // Manual reset stays signalled until reset.
    const std::uint64_t manual = f.Call("kernel32!CreateEventW", {0, 1, 0, 0}).Rax;
    ASSERT_NE(manual, 0u);
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {manual, 0}).Rax, 258u);
    EXPECT_EQ(f.Call("kernel32!SetEvent", {manual}).Rax, 1u);
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {manual, 0}).Rax, 0u);
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {manual, 0}).Rax, 0u);
    EXPECT_EQ(f.Call("kernel32!ResetEvent", {manual}).Rax, 1u);
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {manual, 0}).Rax, 258u);
    // Wait any answers the index of the first signalled object.
    EXPECT_EQ(f.Call("kernel32!SetEvent", {autoEvent}).Rax, 1u);
    std::uint64_t array = HandleArray(f, {manual, autoEvent});
    EXPECT_EQ(f.Call("kernel32!WaitForMultipleObjects", {2, array, 0, 0}).Rax, 1u);
    // Wait all needs both; then takes both at once.
    EXPECT_EQ(f.Call("kernel32!SetEvent", {autoEvent}).Rax, 1u);
    EXPECT_EQ(f.Call("kernel32!WaitForMultipleObjects", {2, array, 1, 0}).Rax, 258u);
    EXPECT_EQ(f.Call("kernel32!SetEvent", {manual}).Rax, 1u);
    EXPECT_EQ(f.Call("kernel32!WaitForMultipleObjects", {2, array, 1, 0}).Rax, 0u);
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {autoEvent, 0}).Rax, 258u)
        << "the auto-reset event was taken by the wait-all";
    // A named event opened twice is one event; the second create says so.
    const std::uint64_t name = f.Allocate(0x1000);
    f.Poke(name, {'G', 'o', 0});
    const std::uint64_t n1 = f.Call("kernel32!CreateEventA", {0, 1, 0, name}).Rax;
    r = f.Call("kernel32!CreateEventA", {0, 1, 0, name});
    ASSERT_NE(r.Rax, 0u);
    EXPECT_NE(r.Rax, n1);
    EXPECT_EQ(r.LastError, API_ERROR_ALREADY_EXISTS);
    EXPECT_EQ(f.Call("kernel32!SetEvent", {n1}).Rax, 1u);
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {r.Rax, 0}).Rax, 0u);
  }
}

TEST(SyncHandlers, HandleAndArgumentFailures) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t event = f.Call("kernel32!CreateEventA", {0, 1, 1, 0}).Rax;
    ASSERT_NE(event, 0u);
    TApiCallResult r = f.Call("kernel32!CloseHandle", {event});
    EXPECT_EQ(r.Rax, 1u);
    struct Case {
      const char* Name;
      const char* Export;
      std::vector<std::uint64_t> Args;
      std::uint64_t Rax;
      std::uint32_t LastError;
    } cases[] = {
        {"close twice", "kernel32!CloseHandle", {event}, 0, 6},
        {"wait on a closed handle", "kernel32!WaitForSingleObject", {event, 0}, 0xFFFFFFFF, 6},
        {"wait on 65 handles", "kernel32!WaitForMultipleObjects", {65, 0, 0, 0}, 0xFFFFFFFF, 87},
        {"wait on no handle", "kernel32!WaitForMultipleObjects", {0, 0, 0, 0}, 0xFFFFFFFF, 87},
        {"unreadable handle array", "kernel32!WaitForMultipleObjects", {2, 0x10, 0, 0}, 0xFFFFFFFF, 998},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      r = f.Call(c.Export, c.Args);
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Rax);
      EXPECT_EQ(r.LastError, c.LastError);
    }
    EXPECT_EQ(f.Call("kernel32!SetEvent", {event}).Rax, 0u);
    EXPECT_EQ(f.Call("ntdll!NtClose", {event}).Rax, std::uint32_t(STATUS_INVALID_HANDLE));
    // A protected handle stays open.
    const std::uint64_t kept = f.Call("kernel32!CreateEventA", {0, 1, 1, 0}).Rax;
    EmuGetHandleEntry(f.Process, TEmuHandle(kept))->Attributes |= EMU_HANDLE_PROTECT_FROM_CLOSE;
    EXPECT_EQ(f.Call("ntdll!NtClose", {kept}).Rax, std::uint32_t(STATUS_HANDLE_NOT_CLOSABLE));
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {kept, 0}).Rax, 0u);
  }
}

TEST(SyncHandlers, SleepAloneSkipsTheClockAhead) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuMachine* m = f.Machine();
    m->LiveThreads = 1;
    const std::uint32_t before = EmuGetTickCount(m);
    TApiCallResult r = f.Call("kernel32!Sleep", {5000});
    EXPECT_TRUE(r.Returned) << "nothing else runs, so nothing waits";
    EXPECT_EQ(EmuGetTickCount(m), before + 5000);
    EXPECT_TRUE(f.Call("kernel32!SleepEx", {0xFFFFFFFF, 0}).Returned);
    EXPECT_EQ(EmuGetTickCount(m), before + 15000) << "infinite counts as ten seconds";
  }
}

// A wait that cannot be satisfied parks the thread with the deadline of
// the guest's timeout, on one object or on several alike.
TEST(SyncHandlers, PendingWaitsKeepTheGuestTimeout) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    for (unsigned count : {1u, 2u}) {
      SCOPED_TRACE(count);
      TApiCallFixture f(is64);
      TEmuMachine* m = f.Machine();
      const std::uint64_t a = f.Call("kernel32!CreateEventA", {0, 1, 0, 0}).Rax;
      const std::uint64_t b = f.Call("kernel32!CreateEventA", {0, 1, 0, 0}).Rax;
      const std::uint64_t array = HandleArray(f, {a, b});
      const std::uint32_t tick = m->TickCount;
      TApiCallResult r = f.Call("kernel32!WaitForMultipleObjects", {count, array, 1, 3000});
      EXPECT_FALSE(r.Returned);
      EXPECT_EQ(r.Stop, EMU_STEP_SWITCH);
      EXPECT_EQ(f.Thread->State, EMU_THREAD_WAITING);
      EXPECT_EQ(f.Thread->WaitCount, count);
      EXPECT_EQ(f.Thread->WaitTick, tick + 3000u);
      // An infinite wait has no deadline.
      EmuEndWait(f.Thread, 258);
      r = f.Call("kernel32!WaitForMultipleObjects", {count, array, 0, 0xFFFFFFFF});
      EXPECT_EQ(r.Stop, EMU_STEP_SWITCH);
      EXPECT_EQ(f.Thread->WaitTick, EMU_NO_DEADLINE);
      EXPECT_EQ(f.Thread->WaitDeadline, EMU_NO_DEADLINE);
      EmuEndWait(f.Thread, 258);
    }
  }
}

// A second thread parked on an event wakes with result 0 when the first
// thread sets it; an auto-reset event then stays unsignalled.
TEST(SyncHandlers, SetEventWakesTheWaitingThread) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    for (unsigned manual : {0u, 1u}) {
      SCOPED_TRACE(manual ? "manual reset" : "auto reset");
      TApiCallFixture f(is64);
      TEmuThread* other = f.NewThread(f.Process);
      ASSERT_NE(other, nullptr);
      const std::uint64_t event = f.Call("kernel32!CreateEventA", {0, manual, 0, 0}).Rax;
      TApiCallResult r = f.Call("kernel32!WaitForSingleObject", {event, 0xFFFFFFFF}, other);
      ASSERT_EQ(r.Stop, EMU_STEP_SWITCH);
      ASSERT_EQ(other->State, EMU_THREAD_WAITING);
      EXPECT_EQ(f.Call("kernel32!SetEvent", {event}).Rax, 1u);
      EXPECT_EQ(other->State, EMU_THREAD_READY);
      EXPECT_EQ(other->Cpu.Gpr[CPU_RAX] & 0xFFFFFFFF, 0u);
      EXPECT_EQ(other->WaitCount, 0u);
      // The waiter comes back from the call with the wait's result.
      r = f.Resume(r, other);
      EXPECT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(f.Call("kernel32!WaitForSingleObject", {event, 0}).Rax, manual ? 0u : 258u);
    }
  }
}

// An alertable wait with a user APC queued answers STATUS_USER_APC and
// asks for the delivery instead of waiting; a plain wait ignores it.
TEST(SyncHandlers, AlertableWaitsTakeQueuedApcs) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t event = f.Call("kernel32!CreateEventA", {0, 1, 0, 0}).Rax;
    f.Thread->ApcCount = 1;
    TApiCallResult r = f.Call("kernel32!WaitForSingleObjectEx", {event, 1000, 1});
    EXPECT_EQ(r.Stop, EMU_STEP_SWITCH);
    EXPECT_EQ(f.Cpu->Gpr[CPU_RAX] & 0xFFFFFFFF, 0xC0u);
    EXPECT_EQ(f.Thread->ApcPending, 1u);
    EXPECT_NE(f.Thread->State, EMU_THREAD_WAITING);
    f.Thread->ApcPending = 0;
    EXPECT_EQ(f.Call("kernel32!WaitForSingleObjectEx", {event, 0, 0}).Rax, 258u);
    EXPECT_EQ(f.Thread->ApcPending, 0u);
    f.Machine()->LiveThreads = 1;
    r = f.Call("kernel32!SleepEx", {100, 1});
    EXPECT_EQ(r.Stop, EMU_STEP_SWITCH);
    EXPECT_EQ(f.Cpu->Gpr[CPU_RAX] & 0xFFFFFFFF, 0xC0u);
    f.Thread->ApcCount = 0;
    f.Thread->ApcPending = 0;
  }
}

struct TSection {
  std::int32_t LockCount, RecursionCount;
  std::uint64_t Owner, Semaphore;
};

TSection ReadSection(TApiCallFixture& f, std::uint64_t at) {
  if (f.Is64)
    return {std::int32_t(f.PeekLe(at + 8, 4)), std::int32_t(f.PeekLe(at + 12, 4)),
            f.PeekLe(at + 16, 8), f.PeekLe(at + 24, 8)};
  return {std::int32_t(f.PeekLe(at + 4, 4)), std::int32_t(f.PeekLe(at + 8, 4)),
          f.PeekLe(at + 12, 4), f.PeekLe(at + 16, 4)};
}

// Two threads on one critical section: the second blocks until the first
// leaves, then owns it once; try-enter never blocks.
TEST(SyncHandlers, CriticalSectionHandsOverToTheWaiter) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuThread* other = f.NewThread(f.Process);
    ASSERT_NE(other, nullptr);
    const std::uint64_t cs = f.Allocate(0x1000);
    f.Poke(cs, std::vector<std::uint8_t>(48, 0xEE));
    EXPECT_TRUE(f.Call("ntdll!RtlInitializeCriticalSectionAndSpinCount", {cs, 4000}).Returned);
    EXPECT_EQ(f.PeekLe(cs, f.PointerSize()), 0u) << "no debug information";
    TSection s = ReadSection(f, cs);
    EXPECT_EQ(s.LockCount, -1);
    EXPECT_EQ(s.Owner, 0u);
    // The owner enters twice (recursion), the other thread's try fails.
    EXPECT_TRUE(f.Call("ntdll!RtlEnterCriticalSection", {cs}).Returned);
    EXPECT_TRUE(f.Call("ntdll!RtlEnterCriticalSection", {cs}).Returned);
    s = ReadSection(f, cs);
    EXPECT_EQ(s.Owner, f.Thread->ThreadId);
    EXPECT_EQ(s.RecursionCount, 2);
    EXPECT_EQ(f.Call("ntdll!RtlTryEnterCriticalSection", {cs}, other).Rax, 0u);
    // The other thread blocks.
    TApiCallResult r = f.Call("ntdll!RtlEnterCriticalSection", {cs}, other);
    ASSERT_EQ(r.Stop, EMU_STEP_SWITCH);
    EXPECT_EQ(other->State, EMU_THREAD_WAITING);
    s = ReadSection(f, cs);
    EXPECT_NE(s.Semaphore, 0u);
    EXPECT_EQ(s.LockCount, 2) << "two entries of the owner and one waiter";
    // One leave keeps it; the last hands it over.
    EXPECT_TRUE(f.Call("ntdll!RtlLeaveCriticalSection", {cs}).Returned);
    EXPECT_EQ(other->State, EMU_THREAD_WAITING);
    EXPECT_TRUE(f.Call("ntdll!RtlLeaveCriticalSection", {cs}).Returned);
    EXPECT_EQ(other->State, EMU_THREAD_READY);
    s = ReadSection(f, cs);
    EXPECT_EQ(s.Owner, other->ThreadId);
    EXPECT_EQ(s.RecursionCount, 1);
    r = f.Resume(r, other);
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(f.Call("ntdll!RtlTryEnterCriticalSection", {cs}).Rax, 0u);
    EXPECT_TRUE(f.Call("ntdll!RtlLeaveCriticalSection", {cs}, other).Returned);
    EXPECT_EQ(f.Call("ntdll!RtlTryEnterCriticalSection", {cs}).Rax, 1u);
    // Delete closes the event and clears the record.
    const std::uint64_t semaphore = ReadSection(f, cs).Semaphore;
    EXPECT_TRUE(f.Call("ntdll!RtlDeleteCriticalSection", {cs}).Returned);
    EXPECT_EQ(f.Peek(cs, is64 ? 40 : 24), std::vector<std::uint8_t>(is64 ? 40 : 24, 0));
    EXPECT_EQ(EmuGetHandleEntry(f.Process, TEmuHandle(semaphore)), nullptr);
  }
}

// With the handle table full no event can be made: the contended enter
// answers a failure at once, leaves the record alone and never waits or
// comes back to try again.
TEST(SyncHandlers, ContendedEnterWithoutAnEventFailsAtOnce) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuThread* other = f.NewThread(f.Process);
    const std::uint64_t cs = f.Allocate(0x1000);
    EXPECT_TRUE(f.Call("ntdll!RtlInitializeCriticalSection", {cs}).Returned);
    EXPECT_TRUE(f.Call("ntdll!RtlEnterCriticalSection", {cs}).Returned);
    const std::vector<std::uint8_t> before = f.Peek(cs, is64 ? 40 : 24);
    f.Process->HandleTable.Limit = f.Process->HandleTable.InUse;
    TApiCallResult r = f.Call("ntdll!RtlEnterCriticalSection", {cs}, other, 1000);
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(r.Traps, 1u);
    EXPECT_EQ(r.Rax & 0xFFFFFFFF, std::uint32_t(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_NE(other->State, EMU_THREAD_WAITING);
    EXPECT_EQ(f.Peek(cs, is64 ? 40 : 24), before);
  }
}

}  // namespace
