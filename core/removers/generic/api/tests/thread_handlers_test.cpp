// The process and thread handlers called through their real stubs, in
// 32-bit and 64-bit guests: TLS slots, exit codes and termination,
// suspension, alerts and user APCs, and the small process calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/handlers/handlers_sync.h"
#include "api/handlers/handlers_thread.h"
#include "api/tests/api_call_fixture.h"
#include "platform/win_constants.h"
#include "machine/objects/handle_table.h"
#include "machine/machine.h"
#include "machine/objects/sync.h"

namespace {


constexpr std::uint32_t kStillActive = 259;

// A handle of the fixture's process to `thread` with `access`.
std::uint64_t ThreadHandle(TApiCallFixture& f, TEmuThread* thread, std::uint32_t access) {
  TEmuHandle h = 0;
  EXPECT_EQ(EmuCreateHandle(f.Process, thread->Object, access, 0, thread->ThreadId, &h), 0);
  return h;
}

std::uint64_t TlsSlotAddress(TApiCallFixture& f, TEmuThread* t, std::uint32_t i) {
  return t->TebAddress + (f.Is64 ? 0x1480 + 8 * i : 0xE10 + 4 * i);
}

// ---------------------------------------------------------------------------
TEST(ThreadHandlers, TlsSlotsAreAllocatedLowestFirstAndLiveInTheTeb) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    // A slot holds garbage before: allocation clears it.
    f.PokeLe(TlsSlotAddress(f, f.Thread, 0), 0xDEAD, f.PointerSize());
    for (std::uint32_t i = 0; i < 64; ++i) {
      const TApiCallResult r = f.Call(i % 2 ? "kernel32!FlsAlloc" : "kernel32!TlsAlloc", {0});
      ASSERT_TRUE(r.Returned);
      ASSERT_EQ(r.Rax, i);
    }
    EXPECT_EQ(f.PeekLe(TlsSlotAddress(f, f.Thread, 0), f.PointerSize()), 0u);
    TApiCallResult r = f.Call("kernel32!TlsAlloc", {});
    EXPECT_EQ(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastError, API_ERROR_NOT_ENOUGH_MEMORY) << "STATUS_NO_MEMORY";
    EXPECT_EQ(r.LastStatus, std::uint32_t(STATUS_NO_MEMORY));
    // A freed slot is the next one given.
    EXPECT_EQ(f.Call("kernel32!TlsFree", {40}).Rax, 1u);
    EXPECT_EQ(f.Call("kernel32!TlsAlloc", {}).Rax, 40u);
    // A value set is the value read back, at the TEB's slot; a read clears
    // the last error.
    const std::uint64_t value = is64 ? 0x1122334455667788ULL : 0x55667788u;
    EXPECT_EQ(f.Call("kernel32!TlsSetValue", {40, value}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(TlsSlotAddress(f, f.Thread, 40), f.PointerSize()), value);
    r = f.Call("kernel32!TlsGetValue", {40});
    EXPECT_EQ(r.Rax, value);
    EXPECT_EQ(r.LastError, 0u);
    EXPECT_EQ(f.Call("kernel32!FlsGetValue", {40}).Rax, value) << "FLS shares the TLS slots";
    // A slot never allocated may be freed (Windows XP's answer too).
    EXPECT_EQ(f.Call("kernel32!TlsFree", {40}).Rax, 1u);
    EXPECT_EQ(f.Call("kernel32!TlsFree", {40}).Rax, 1u);
    // Indexes beyond the slots.
    struct Case {
      const char* Export;
      std::vector<std::uint64_t> Args;
    } bad[] = {{"kernel32!TlsGetValue", {64}},
               {"kernel32!TlsSetValue", {64, 1}},
               {"kernel32!TlsFree", {64}},
               {"kernel32!FlsGetValue", {0xFFFFFFFF}}};
    for (const Case& c : bad) {
      SCOPED_TRACE(c.Export);
      r = f.Call(c.Export, c.Args);
      EXPECT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
      EXPECT_EQ(r.LastStatus, std::uint32_t(STATUS_INVALID_PARAMETER));
    }
  }
}

TEST(ThreadHandlers, TlsSlotsBelongToEachThread) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuThread* second = f.NewThread(f.Process);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(f.Call("kernel32!TlsAlloc", {}).Rax, 0u);
    EXPECT_EQ(f.Call("kernel32!TlsAlloc", {}).Rax, 1u);
    EXPECT_EQ(f.Call("kernel32!TlsSetValue", {1, 0x1111}).Rax, 1u);
    // The second thread's mask is its own; its slot 1 is another TEB's.
    EXPECT_EQ(f.Call("kernel32!TlsAlloc", {}, second).Rax, 0u);
    EXPECT_EQ(f.Call("kernel32!TlsSetValue", {1, 0x2222}, second).Rax, 1u);
    EXPECT_EQ(f.Call("kernel32!TlsGetValue", {1}).Rax, 0x1111u);
    EXPECT_EQ(f.Call("kernel32!TlsGetValue", {1}, second).Rax, 0x2222u);
  }
}

// ---------------------------------------------------------------------------
TEST(ThreadHandlers, ExitCodesAreStillActiveThenTheCodeTheThreadEndedWith) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuThread* second = f.NewThread(f.Process);
    ASSERT_NE(second, nullptr);
    const std::uint64_t out = f.Allocate(0x1000);
    const std::uint64_t h = ThreadHandle(f, second, 0x1F03FF);
    TApiCallResult r = f.Call("kernel32!GetExitCodeThread", {h, out});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(f.PeekLe(out, 4), kStillActive);
    EXPECT_EQ(f.Call("kernel32!GetExitCodeThread", {~0ULL - 1, out + 4}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(out + 4, 4), kStillActive);
    EXPECT_EQ(f.Call("kernel32!GetExitCodeProcess", {~0ULL, out + 8}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(out + 8, 4), kStillActive);
    // Ending the second thread through its handle: its code is kept, the
    // process runs on.
    r = f.Call("kernel32!TerminateThread", {h, 0x4D2});
    EXPECT_EQ(r.Stop, EMU_STEP_STOP) << "the thread-exited event goes to the client first";
    r = f.Resume(r);
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(f.Call("kernel32!GetExitCodeThread", {h, out}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(out, 4), 0x4D2u);
    EXPECT_EQ(f.Call("kernel32!GetExitCodeProcess", {~0ULL, out + 8}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(out + 8, 4), kStillActive);
    // A second end of an ended thread succeeds and changes nothing.
    EXPECT_EQ(f.Call("kernel32!TerminateThread", {h, 7}).Rax, 1u);
    EXPECT_EQ(f.Call("kernel32!GetExitCodeThread", {h, out}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(out, 4), 0x4D2u);
  }
}

TEST(ThreadHandlers, ExitCodeAndTerminateFailures) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuThread* second = f.NewThread(f.Process);
    ASSERT_NE(second, nullptr);
    const std::uint64_t out = f.Allocate(0x1000);
    const std::uint64_t noQuery = ThreadHandle(f, second, 0x1);
    const std::uint64_t noTerminate = ThreadHandle(f, second, 0x40);
    const std::uint64_t event = f.Call("kernel32!CreateEventA", {0, 1, 0, 0}).Rax;
    struct Case {
      const char* Name;
      const char* Export;
      std::vector<std::uint64_t> Args;
      std::uint32_t Error;
    } cases[] = {
        {"unknown handle", "kernel32!GetExitCodeThread", {0x7000, out}, 6},
        {"handle without query access", "kernel32!GetExitCodeThread", {noQuery, out}, 5},
        {"event as a thread", "kernel32!GetExitCodeThread", {event, out}, 6},
        {"event as a process", "kernel32!GetExitCodeProcess", {event, out}, 6},
        {"handle 0 to TerminateProcess", "kernel32!TerminateProcess", {0, 1}, 6},
        {"handle 0 to TerminateThread", "kernel32!TerminateThread", {0, 1}, 6},
        {"handle without terminate access", "kernel32!TerminateThread", {noTerminate, 1}, 5},
        {"thread handle to TerminateProcess", "kernel32!TerminateProcess", {noTerminate, 1}, 6},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      const TApiCallResult r = f.Call(c.Export, c.Args);
      EXPECT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, c.Error);
      // (The 64-bit stub's epilogue recomputes the flags.)
      if (!is64) {
        EXPECT_TRUE(r.Carry);
      }
    }
    EXPECT_EQ(second->State < EMU_THREAD_ENDED, true) << "no failure ended the thread";
    EXPECT_EQ(f.Process->Terminating, 0u);
    // An unwritable result pointer surfaces at the call.
    const TApiCallResult r = f.Call("kernel32!GetExitCodeProcess", {~0ULL, 0x10});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
    // NtTerminateThread(0) of the only live thread fails and ends nothing.
    f.Call("kernel32!TerminateThread", {ThreadHandle(f, second, 1), 0});
    EXPECT_GE(second->State, EMU_THREAD_ENDED);
    EXPECT_EQ(f.Call("ntdll!NtTerminateThread", {0, 5}).Rax, std::uint32_t(STATUS_CANT_TERMINATE_SELF));
    EXPECT_LT(f.Thread->State, EMU_THREAD_ENDED);
  }
}

TEST(ThreadHandlers, TerminateProcessEndsEveryThreadWithTheCode) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuThread* second = f.NewThread(f.Process);
    ASSERT_NE(second, nullptr);
    f.Events();
    const TApiCallResult r = f.Call("kernel32!TerminateProcess", {~0ULL, 0x2A + 3});
    EXPECT_FALSE(r.Returned) << "the caller never runs on";
    EXPECT_EQ(r.Stop, EMU_STEP_STOP);
    EXPECT_EQ(f.Process->ExitStatus, 0x2Du);
    EXPECT_EQ(f.Process->TerminationKind, 2u);
    EXPECT_GE(f.Thread->State, EMU_THREAD_ENDED);
    EXPECT_GE(second->State, EMU_THREAD_ENDED);
    EXPECT_EQ(second->ExitStatus, 0x2Du);
    EXPECT_TRUE(f.Machine()->StopRequested);
    bool exited = false;
    for (const TEmuMachineEvent& e : f.Events()) exited |= e.Kind == EMU_EV_PROCESS_EXITED;
    EXPECT_TRUE(exited);
  }
}

// The loader's shutdown calls set how the thread and process ended.
TEST(ThreadHandlers, ShutdownCallsSetTheTerminationKinds) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    {
      TApiCallFixture f(is64);
      TEmuThread* second = f.NewThread(f.Process);
      ASSERT_NE(second, nullptr);
      // Two live threads: only the thread's kind rises to "exit thread".
      EXPECT_TRUE(f.Call("ntdll!LdrShutdownThread", {}).Returned);
      EXPECT_EQ(f.Thread->TerminationKind, 3u);
      EXPECT_EQ(f.Process->TerminationKind, 0u);
      // The last live thread takes the process with it.
      EXPECT_TRUE(f.Call("ntdll!LdrShutdownThread", {}, second).Returned);
      EXPECT_EQ(f.Process->TerminationKind, 0u) << "two threads still live";
    }
    {
      TApiCallFixture f(is64);
      EXPECT_TRUE(f.Call("ntdll!LdrShutdownThread", {}).Returned);
      EXPECT_EQ(f.Process->TerminationKind, 3u);
      // Process shutdown raises both to "exit process".
      const TApiCallResult r = f.Call("ntdll!LdrShutdownProcess", {});
      EXPECT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, TApiCallFixture::kRaxBefore) << "RAX is left alone";
      EXPECT_EQ(f.Thread->TerminationKind, 4u);
      EXPECT_EQ(f.Process->TerminationKind, 4u);
    }
    {
      // A thread that asked whether it is the last one ends as a thread exit.
      TApiCallFixture f(is64);
      f.Thread->AskedLastThread = 1;
      EXPECT_TRUE(f.Call("ntdll!LdrShutdownProcess", {}).Returned);
      EXPECT_EQ(f.Thread->TerminationKind, 3u);
      EXPECT_EQ(f.Process->TerminationKind, 3u);
    }
  }
}

// ---------------------------------------------------------------------------
// Suspension, alerts and user APCs.

// An auto-reset event of the fixture's process, not signalled.
TEmuObjectHeader* NewEvent(TApiCallFixture& f, TEmuHandle* handle) {
  TEmuObjectHeader* event = nullptr;
  EXPECT_EQ(EmuCreateEvent(f.Process, false, false, nullptr, &event, handle), 0);
  return event;
}

// Puts `t` into a wait on one object without deadline, as the wait
// handlers do; `alertable` as an alertable wait marks it.
void WaitOn(TEmuThread* t, TEmuObjectHeader* object, bool alertable) {
  ASSERT_TRUE(EmuSetWaitObjects(t, &object, 1, false));
  EmuBeginWait(t, ~0ULL);
  ApiMarkWaitAlertable(t, alertable);
}

TEST(ThreadHandlers, SuspendCountsStopAt127AndResumeCountsDown) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuThread* second = f.NewThread(f.Process);
    ASSERT_NE(second, nullptr);
    const std::uint64_t h = ThreadHandle(f, second, 0x2);
    const std::uint64_t out = f.Allocate(0x1000);
    for (std::uint32_t i = 0; i < 127; ++i) {
      f.PokeLe(out, 0xEEEE, 4);
      ASSERT_EQ(f.Call("ntdll!NtSuspendThread", {h, out}).Rax, 0u) << i;
      ASSERT_EQ(f.PeekLe(out, 4), i);
    }
    // The 128th fails and changes nothing.
    EXPECT_EQ(f.Call("ntdll!NtSuspendThread", {h, out}).Rax, std::uint32_t(STATUS_SUSPEND_COUNT_EXCEEDED));
    EXPECT_EQ(second->SuspendCount, 127u);
    TApiCallResult r = f.Call("kernel32!SuspendThread", {h});
    EXPECT_EQ(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastStatus, std::uint32_t(STATUS_SUSPEND_COUNT_EXCEEDED));
    // Resume answers the count before.
    EXPECT_EQ(f.Call("kernel32!ResumeThread", {h}).Rax, 127u);
    EXPECT_EQ(f.Call("ntdll!NtResumeThread", {h, out}).Rax, 0u);
    EXPECT_EQ(f.PeekLe(out, 4), 126u);
    second->SuspendCount = 1;
    EXPECT_EQ(f.Call("kernel32!ResumeThread", {h}).Rax, 1u);
    EXPECT_EQ(f.Call("kernel32!ResumeThread", {h}).Rax, 0u) << "count 0 stays 0";
    EXPECT_EQ(second->SuspendCount, 0u);
    // Failures: an unwritable previous count after the change, missing
    // access, an ended thread.
    EXPECT_EQ(f.Call("ntdll!NtSuspendThread", {h, 0x10}).Rax, std::uint32_t(STATUS_ACCESS_VIOLATION));
    EXPECT_EQ(second->SuspendCount, 1u);
    const std::uint64_t queryOnly = ThreadHandle(f, second, 0x40);
    EXPECT_EQ(f.Call("ntdll!NtResumeThread", {queryOnly, 0}).Rax, std::uint32_t(STATUS_ACCESS_DENIED));
    r = f.Call("kernel32!ResumeThread", {queryOnly});
    EXPECT_EQ(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    f.Call("kernel32!TerminateThread", {ThreadHandle(f, second, 1), 0});
    EXPECT_EQ(f.Call("ntdll!NtSuspendThread", {h, 0}).Rax, std::uint32_t(STATUS_THREAD_IS_TERMINATING));
    EXPECT_EQ(f.Call("ntdll!NtResumeThread", {h, 0}).Rax, std::uint32_t(STATUS_THREAD_IS_TERMINATING));
  }
}

TEST(ThreadHandlers, AThreadThatSuspendsItselfStopsAtOnce) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TApiCallResult r = f.Call("kernel32!SuspendThread", {~0ULL - 1});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Stop, EMU_STEP_SWITCH);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(f.Thread->SuspendCount, 1u);
    // Someone else resumes it; it returns from its call.
    r = f.Resume(r);
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
  }
}

TEST(ThreadHandlers, ASuspendedWaiterIsNotWokenUntilResumed) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuThread* second = f.NewThread(f.Process);
    ASSERT_NE(second, nullptr);
    TEmuHandle eventHandle = 0;
    TEmuObjectHeader* event = NewEvent(f, &eventHandle);
    WaitOn(second, event, false);
    const std::uint64_t h = ThreadHandle(f, second, 0x2);
    EXPECT_EQ(f.Call("kernel32!SuspendThread", {h}).Rax, 0u);
    // Signalled while suspended: the event stays set, the thread waits.
    EXPECT_EQ(f.Call("kernel32!SetEvent", {eventHandle}).Rax, 1u);
    EXPECT_EQ(second->State, EMU_THREAD_WAITING);
    EXPECT_EQ(event->State, 1u);
    // Resumed: it takes the event and leaves its wait.
    EXPECT_EQ(f.Call("kernel32!ResumeThread", {h}).Rax, 1u);
    EXPECT_EQ(second->State, EMU_THREAD_READY);
    EXPECT_EQ(second->Cpu.Gpr[CPU_RAX] & 0xFFFFFFFF, 0u);
    EXPECT_EQ(event->State, 0u) << "the auto-reset event was taken";
  }
}

TEST(ThreadHandlers, ProcessSuspensionCountsEveryLiveThread) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuProcess* other = f.NewProcess();
    ASSERT_NE(other, nullptr);
    TEmuThread* a = f.NewThread(other);
    TEmuThread* b = f.NewThread(other);
    ASSERT_TRUE(a && b);
    b->SuspendCount = 127;
    TEmuHandle h = 0, weak = 0;
    ASSERT_EQ(EmuCreateHandle(f.Process, other->Object, 0x800, 0, other->ProcessId, &h), 0);
    ASSERT_EQ(EmuCreateHandle(f.Process, other->Object, 0x400, 0, other->ProcessId, &weak), 0);
    EXPECT_EQ(f.Call("ntdll!NtSuspendProcess", {h}).Rax, 0u);
    EXPECT_EQ(a->SuspendCount, 1u);
    EXPECT_EQ(b->SuspendCount, 127u) << "a thread at the limit is left as it is";
    EXPECT_EQ(f.Call("ntdll!NtResumeProcess", {h}).Rax, 0u);
    EXPECT_EQ(a->SuspendCount, 0u);
    EXPECT_EQ(b->SuspendCount, 126u);
    EXPECT_EQ(f.Call("ntdll!NtSuspendProcess", {weak}).Rax, std::uint32_t(STATUS_ACCESS_DENIED));
    EXPECT_EQ(a->SuspendCount, 0u);
    // A process without live threads is ending.
    f.Call("kernel32!TerminateThread", {ThreadHandle(f, a, 1), 0});
    b->SuspendCount = 0;
    f.Call("kernel32!TerminateThread", {ThreadHandle(f, b, 1), 0});
    EXPECT_EQ(f.Call("ntdll!NtResumeProcess", {h}).Rax, std::uint32_t(STATUS_PROCESS_IS_TERMINATING));
  }
}

TEST(ThreadHandlers, AlertsEndAlertableWaitsOrStayPending) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuThread* second = f.NewThread(f.Process);
    ASSERT_NE(second, nullptr);
    const std::uint64_t h = ThreadHandle(f, second, 0x4);
    TEmuHandle eventHandle = 0;
    TEmuObjectHeader* event = NewEvent(f, &eventHandle);
    // A plain wait is not ended: the alert waits for the thread.
    WaitOn(second, event, false);
    EXPECT_EQ(f.Call("ntdll!NtAlertThread", {h}).Rax, 0u);
    EXPECT_EQ(second->State, EMU_THREAD_WAITING);
    EXPECT_EQ(second->Alerted, 1u);
    EmuEndWait(second, 0x102);
    // NtTestAlert takes a pending alert once.
    EXPECT_EQ(f.Call("ntdll!NtTestAlert", {}, second).Rax, 0x101u);
    EXPECT_EQ(f.Call("ntdll!NtTestAlert", {}, second).Rax, 0u);
    // An alertable wait ends with STATUS_ALERTED and no alert stays pending.
    WaitOn(second, event, true);
    EXPECT_EQ(f.Call("ntdll!NtAlertThread", {h}).Rax, 0u);
    EXPECT_EQ(second->State, EMU_THREAD_READY);
    EXPECT_EQ(second->Cpu.Gpr[CPU_RAX] & 0xFFFFFFFF, 0x101u);
    EXPECT_EQ(second->Alerted, 0u);
    EXPECT_EQ(second->Alertable, 0u);
    EXPECT_EQ(event->FirstWaiter, nullptr) << "the wait left the event's queue";
    // Alert-and-resume needs both access bits, then resumes.
    second->SuspendCount = 2;
    EXPECT_EQ(f.Call("ntdll!NtAlertResumeThread", {h, 0}).Rax, std::uint32_t(STATUS_ACCESS_DENIED));
    const std::uint64_t both = ThreadHandle(f, second, 0x6);
    const std::uint64_t out = f.Allocate(0x1000);
    EXPECT_EQ(f.Call("ntdll!NtAlertResumeThread", {both, out}).Rax, 0u);
    EXPECT_EQ(f.PeekLe(out, 4), 2u);
    EXPECT_EQ(second->SuspendCount, 1u);
    EXPECT_EQ(second->Alerted, 1u);
  }
}

TEST(ThreadHandlers, UserApcsQueueFourAndWakeOnlyAlertableWaits) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuThread* second = f.NewThread(f.Process);
    ASSERT_NE(second, nullptr);
    f.Process->ApcDispatchRoutine = 0x7C8AAAA0;
    // (A new thread's ring holds the loader's start-up APC: emptied here.)
    second->ApcCount = 0;
    const std::uint64_t h = ThreadHandle(f, second, 0x10);
    TEmuHandle eventHandle = 0;
    TEmuObjectHeader* event = NewEvent(f, &eventHandle);
    WaitOn(second, event, false);
    EXPECT_EQ(f.Call("ntdll!NtQueueApcThread", {h, 0x401000, 1, 2, 3}).Rax, 0u);
    EXPECT_EQ(second->State, EMU_THREAD_WAITING) << "a plain wait is not ended";
    TApiCallResult r = f.Call("kernel32!QueueUserAPC", {0x402000, h, 0x55});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(second->ApcCount, 2u);
    const TEmuApc& user = second->Apcs[(second->ApcNext + 1) % EMU_APC_SLOTS];
    EXPECT_EQ(user.Routine, 0x7C8AAAA0u) << "through kernel32's APC routine";
    EXPECT_EQ(user.Context, 0x402000u);
    EXPECT_EQ(user.Argument1, 0x55u);
    EXPECT_EQ(user.Argument2, 0u);
    // An alertable waiter is woken with STATUS_USER_APC and delivery asked.
    EmuEndWait(second, 0x102);
    WaitOn(second, event, true);
    EXPECT_EQ(f.Call("ntdll!NtQueueApcThread", {h, 0x401000, 4, 5, 6}).Rax, 0u);
    EXPECT_EQ(second->State, EMU_THREAD_READY);
    EXPECT_EQ(second->Cpu.Gpr[CPU_RAX] & 0xFFFFFFFF, 0xC0u);
    EXPECT_EQ(second->ApcPending, 1u);
    EXPECT_EQ(event->FirstWaiter, nullptr);
    // The ring holds four; the fifth is refused, as is any after the end.
    EXPECT_EQ(f.Call("ntdll!NtQueueApcThread", {h, 0x401000, 7, 8, 9}).Rax, 0u);
    EXPECT_EQ(f.Call("ntdll!NtQueueApcThread", {h, 0x401000, 0, 0, 0}).Rax, std::uint32_t(STATUS_UNSUCCESSFUL));
    r = f.Call("kernel32!QueueUserAPC", {0x402000, h, 0x55});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, TApiCallFixture::kErrorBefore) << "no last error";
    EXPECT_EQ(f.Call("ntdll!NtQueueApcThread", {ThreadHandle(f, second, 0x2), 1, 0, 0, 0}).Rax,
              0xC0000022u);
    f.Call("kernel32!TerminateThread", {ThreadHandle(f, second, 1), 0});
    second->ApcCount = 0;
    EXPECT_EQ(f.Call("ntdll!NtQueueApcThread", {h, 0x401000, 0, 0, 0}).Rax, std::uint32_t(STATUS_UNSUCCESSFUL));
    EXPECT_EQ(f.Call("kernel32!QueueUserAPC", {0x402000, h, 0x55}).Rax, 0u);
  }
}

TEST(ThreadHandlers, TestAlertDeliversQueuedApcs) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    EXPECT_EQ(f.Call("ntdll!NtQueueApcThread", {~0ULL - 1, 0x401000, 1, 2, 3}).Rax, 0u);
    const TApiCallResult r = f.Call("ntdll!NtTestAlert", {});
    EXPECT_EQ(r.Stop, EMU_STEP_SWITCH) << "the machine delivers the APC when the thread runs";
    EXPECT_EQ(f.Thread->ApcPending, 1u);
  }
}

// ---------------------------------------------------------------------------
TEST(ThreadHandlers, SmallProcessCalls) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t out = f.Allocate(0x1000);
    EXPECT_EQ(f.Call("kernel32!GetProcessVersion", {1234}).Rax, 0x40000u);
    EXPECT_EQ(f.Call("kernel32!GetProcessId", {~0ULL}).Rax, f.Process->ProcessId);
    // Session 0 for any process id.
    f.PokeLe(out, 0xFFFF, 4);
    EXPECT_EQ(f.Call("kernel32!ProcessIdToSessionId", {99999, out}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(out, 4), 0u);
    TApiCallResult r = f.Call("kernel32!ProcessIdToSessionId", {4, 0x10});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    // Job sets: flags 0 and at least two jobs.
    struct JobCase {
      std::uint64_t Count, Flags;
      std::uint64_t Rax;
    } jobs[] = {{2, 0, 1}, {1, 0, 0}, {0, 0, 0}, {2, 1, 0}, {0x15555556, 0, is64 ? 0u : 1u}};
    for (const JobCase& c : jobs) {
      SCOPED_TRACE(c.Count);
      r = f.Call("kernel32!CreateJobSet", {c.Count, out, c.Flags});
      EXPECT_EQ(r.Rax, c.Rax);
      if (!c.Rax) {
        EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
      }
    }
    // No debugger: nothing listens.
    f.PokeLe(out, 0xFFFF, 4);
    EXPECT_EQ(f.Call("kernel32!CheckRemoteDebuggerPresent", {~0ULL, out}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(out, 4), 0u);
    EXPECT_EQ(f.Call("kernel32!OutputDebugStringA", {out}).Rax, 1u);
    EXPECT_EQ(f.Call("kernel32!OutputDebugStringW", {out}).Rax, 1u);
    EXPECT_EQ(f.Call("kernel32!CheckRemoteDebuggerPresent", {0, out}).LastError, API_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(f.Call("kernel32!CheckRemoteDebuggerPresent", {~0ULL, 0}).LastError, API_ERROR_INVALID_PARAMETER);
    f.Process->DebugPort = 0x230;
    EXPECT_EQ(f.Call("kernel32!CheckRemoteDebuggerPresent", {~0ULL, out}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(out, 4), 1u);
    EXPECT_EQ(f.Call("kernel32!OutputDebugStringA", {out}).Rax, 0x12ED84u);
    // Start-up information: the creator's copy, or a zero record with cb.
    const unsigned size = is64 ? 104 : 68;
    f.Poke(out, std::vector<std::uint8_t>(0x200, 0xCC));
    EXPECT_TRUE(f.Call("kernel32!GetStartupInfoA", {out}).Returned);
    std::vector<std::uint8_t> want(size, 0);
    want[0] = std::uint8_t(size);
    EXPECT_EQ(f.Peek(out, size), want);
    EXPECT_EQ(f.PeekLe(out + size, 1), 0xCCu) << "no byte beyond the record";
    f.Process->HasStartupInfo = 1;
    for (unsigned i = 0; i < size; ++i) f.Process->StartupInfo[i] = std::uint8_t(i + 1);
    EXPECT_TRUE(f.Call("kernel32!GetStartupInfoW", {out}).Returned);
    EXPECT_EQ(f.PeekLe(out + size - 1, 1), size);
    EXPECT_EQ(f.Call("kernel32!GetStartupInfoA", {0x10}).Stop, CPU_FAULT_PF);
  }
}

TEST(ThreadHandlers, DeleteFiberFreesOnlyABlockStartingThere) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const std::uint64_t heap = f.Process->DefaultHeap->Handle;
    const std::uint64_t block = f.Call("ntdll!RtlAllocateHeap", {heap, 0, 0x200}).Rax;
    ASSERT_NE(block, 0u);
    TApiCallResult r = f.Call("kernel32!DeleteFiber", {block + 8});
    EXPECT_EQ(r.Rax, TApiCallFixture::kRaxBefore);
    EXPECT_EQ(f.Call("ntdll!RtlSizeHeap", {heap, 0, block}).Rax, 0x200u);
    EXPECT_TRUE(f.Call("kernel32!DeleteFiber", {block}).Returned);
    EXPECT_NE(f.Call("ntdll!RtlSizeHeap", {heap, 0, block}).Rax, 0x200u);
  }
}

// The wait handlers mark an alertable wait themselves: an APC queued while
// the thread waits in the handler ends an alertable wait with
// STATUS_USER_APC and leaves a plain one alone, and a plain Sleep never
// inherits the mark of an earlier alertable sleep that did not have to wait.
TEST(ThreadHandlers, ApcsEndOnlyTheWaitsTheHandlersMarkedAlertable) {
  struct WaitCase {
    const char* Name;
    bool SleepExFirst;      // an earlier alertable sleep left its mark
    const char* Export;
    bool WaitsOnEvent;      // the first argument is the event handle
    std::uint64_t Alertable;
    bool Woken;
  } cases[] = {
      {"alertable object wait", false, "kernel32!WaitForSingleObjectEx", true, 1, true},
      {"plain object wait", false, "kernel32!WaitForSingleObjectEx", true, 0, false},
      {"alertable sleep", false, "kernel32!SleepEx", false, 1, true},
      {"plain sleep after an alertable one", true, "kernel32!Sleep", false, 0, false},
  };
  for (bool is64 : {false, true}) {
    for (const WaitCase& c : cases) {
      SCOPED_TRACE(std::string(CallMode(is64)) + ": " + c.Name);
      TApiCallFixture f(is64);
      TEmuThread* second = f.NewThread(f.Process);
      ASSERT_NE(second, nullptr);
      f.Process->ApcDispatchRoutine = 0x7C8AAAA0;
      second->ApcCount = 0;
      const std::uint64_t h = ThreadHandle(f, second, 0x10);
      TEmuHandle eventHandle = 0;
      NewEvent(f, &eventHandle);
      // (An alertable SleepEx that returned at once, with no other thread
      // alive, leaves its mark behind.)
      if (c.SleepExFirst) ApiMarkWaitAlertable(second, true);
      std::vector<std::uint64_t> args;
      if (c.WaitsOnEvent) args = {eventHandle, 0xFFFFFFFF, c.Alertable};
      else if (std::string(c.Export) == "kernel32!Sleep") args = {0xFFFFFFFF};
      else args = {0xFFFFFFFF, c.Alertable};
      TApiCallResult waiting = f.Call(c.Export, args, second);
      ASSERT_FALSE(waiting.Returned);
      ASSERT_EQ(second->State, EMU_THREAD_WAITING);
      EXPECT_EQ(f.Call("kernel32!QueueUserAPC", {0x402000, h, 0x55}).Rax, 1u);
      if (c.Woken) {
        EXPECT_EQ(second->State, EMU_THREAD_READY);
        EXPECT_EQ(second->Cpu.Gpr[CPU_RAX] & 0xFFFFFFFF, 0xC0u);
        EXPECT_EQ(second->ApcPending, 1u);
      } else {
        EXPECT_EQ(second->State, EMU_THREAD_WAITING);
      }
    }
  }
}

}  // namespace
