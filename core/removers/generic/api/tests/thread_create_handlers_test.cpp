// Thread creation called through the real stubs, in 32-bit and 64-bit
// guests: CreateThread, CreateRemoteThread, RtlCreateUserThread and
// GenerateConsoleCtrlEvent, with the machine's thread limit and a handle
// table that cannot take the new handle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "platform/win_constants.h"
#include "machine/objects/handle_table.h"
#include "machine/machine.h"

namespace {


std::uint32_t ThreadsOf(TEmuProcess* p) {
  std::uint32_t n = 0;
  for (TEmuListEntry* l = p->Threads.Next; l != &p->Threads; l = l->Next) ++n;
  return n;
}

TEmuThread* LastThreadOf(TEmuProcess* p) {
  return reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(p->Threads.Prev) -
                                       offsetof(TEmuThread, ProcessLinks));
}

std::string EventKinds(TApiCallFixture& f) {
  std::string s;
  for (const TEmuMachineEvent& e : f.Events()) s += char(e.Kind);
  return s;
}

// A call that queued an event stops there first; the client then lets the
// thread run on, and the call returns.
TApiCallResult CallPastEvents(TApiCallFixture& f, const std::string& name,
                              const std::vector<std::uint64_t>& args, std::string* kinds) {
  TApiCallResult r = f.Call(name, args);
  if (!r.Returned && r.Stop == EMU_STEP_STOP) {
    *kinds = EventKinds(f);
    r = f.Resume(r);
  }
  return r;
}

TEST(ThreadCreateHandlers, CreateThreadGivesAFullAccessHandleAndReportsTheThread) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    f.Events();
    const std::uint64_t idOut = f.Allocate(0x1000);
    const std::uint32_t before = ThreadsOf(f.Process);
    std::string kinds;
    const TApiCallResult r =
        CallPastEvents(f, "kernel32!CreateThread", {0, 0, 0x401000, 0x77, 0, idOut}, &kinds);
    ASSERT_TRUE(r.Returned);
    ASSERT_NE(r.Rax, 0u);
    EXPECT_EQ(kinds, std::string(1, char(EMU_EV_THREAD_CREATED)));
    ASSERT_EQ(ThreadsOf(f.Process), before + 1);
    TEmuThread* t = LastThreadOf(f.Process);
    EXPECT_EQ(t->StartAddress, 0x401000u);
    EXPECT_EQ(t->Argument, 0x77u);
    EXPECT_EQ(t->SuspendCount, 0u);
    EXPECT_EQ(f.PeekLe(idOut, 4), t->ThreadId);
    const TEmuHandleEntry* e = EmuGetHandleEntry(f.Process, TEmuHandle(r.Rax));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Object, t->Object);
    EXPECT_EQ(e->Access, 0x1F03FFu);
    EXPECT_EQ(e->ClientId, t->ThreadId);
    EXPECT_EQ(t->Object->ReferenceCount, 2) << "the machine's and the handle's";
    // The handle works with the thread calls; closing it leaves the thread.
    const std::uint64_t code = f.Allocate(0x1000);
    EXPECT_EQ(f.Call("kernel32!GetExitCodeThread", {r.Rax, code}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(code, 4), 259u);
    EXPECT_EQ(f.Call("kernel32!CloseHandle", {r.Rax}).Rax, 1u);
    EXPECT_EQ(t->Object->ReferenceCount, 1);
    // No thread id asked for: none written.
    EXPECT_NE(CallPastEvents(f, "kernel32!CreateThread", {0, 0, 0x401000, 0, 0, 0}, &kinds).Rax, 0u);
  }
}

TEST(ThreadCreateHandlers, CreationFlagsAndStackSizes) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    struct Case {
      std::uint32_t Flags;
      std::uint64_t Stack;
      std::uint8_t Suspended;
      bool Reserve;  // the size is the reservation
    } cases[] = {{0x10004, 0x200000, 1, true}, {0x4, 0x3000, 1, false}, {0x10000, 0x80000, 0, true}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Flags);
      std::string kinds;
      const TApiCallResult r =
          CallPastEvents(f, "kernel32!CreateThread", {0, c.Stack, 0x401000, 0, c.Flags, 0}, &kinds);
      ASSERT_NE(r.Rax, 0u);
      TEmuThread* t = LastThreadOf(f.Process);
      EXPECT_EQ(t->SuspendCount, c.Suspended);
      if (c.Reserve) {
        EXPECT_EQ(t->StackReserveSize, c.Stack);
      } else {
        EXPECT_GE(t->StackReservationBase + t->StackReserveSize - t->StackLimit, c.Stack)
            << "the size is committed";
      }
      EXPECT_EQ(t->Flags & ~(EMU_THREAD_64BIT), 0u) << "creation flags are not thread flags";
    }
  }
}

TEST(ThreadCreateHandlers, RemoteThreadsNeedTheRightsAndAStartedTarget) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuProcess* other = f.NewProcess();
    ASSERT_NE(other, nullptr);
    ASSERT_NE(f.NewThread(other), nullptr);
    TEmuHandle weak = 0, strong = 0;
    ASSERT_EQ(EmuCreateHandle(f.Process, other->Object, 0x2, 0, other->ProcessId, &weak), 0);
    ASSERT_EQ(EmuCreateHandle(f.Process, other->Object, 0x2A, 0, other->ProcessId, &strong), 0);
    TApiCallResult r = f.Call("kernel32!CreateRemoteThread", {weak, 0, 0, 0x401000, 0, 0, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    r = f.Call("kernel32!CreateRemoteThread", {0x7000, 0, 0, 0x401000, 0, 0, 0});
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    // The target has a runnable thread and has not started: the call waits.
    const std::uint32_t before = ThreadsOf(other);
    other->LoaderStarted = 0;
    r = f.Call("kernel32!CreateRemoteThread", {strong, 0, 0, 0x401000, 0x99, 0, 0});
    EXPECT_EQ(r.Stop, EMU_STEP_SWITCH);
    EXPECT_EQ(ThreadsOf(other), before);
    EXPECT_EQ(r.Traps, 1u);
    // Once it has started, the same call is issued again and succeeds.
    other->LoaderStarted = 1;
    r = f.Resume(r);
    if (!r.Returned && r.Stop == EMU_STEP_STOP) r = f.Resume(r);
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Traps, 2u);
    EXPECT_NE(r.Rax, 0u);
    ASSERT_EQ(ThreadsOf(other), before + 1);
    EXPECT_EQ(LastThreadOf(other)->Argument, 0x99u);
  }
}

TEST(ThreadCreateHandlers, RtlCreateUserThreadWritesHandleAndClientIdWhenAsked) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    const unsigned p = f.PointerSize();
    std::string kinds;
    // Nothing asked back: the thread is still made.
    const std::uint32_t before = ThreadsOf(f.Process);
    TApiCallResult r = CallPastEvents(
        f, "ntdll!RtlCreateUserThread", {~0ULL, 0, 0, 0, 0, 0, 0x401000, 5, 0, 0}, &kinds);
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(ThreadsOf(f.Process), before + 1);
    const std::uint64_t out = f.Allocate(0x1000);
    r = CallPastEvents(f, "ntdll!RtlCreateUserThread",
                       {~0ULL, 0, 1, 0, 0x100000, 0x2000, 0x401000, 6, out, out + 0x10}, &kinds);
    EXPECT_EQ(r.Rax, 0u);
    TEmuThread* t = LastThreadOf(f.Process);
    EXPECT_EQ(t->SuspendCount, 1u);
    EXPECT_EQ(t->StackReserveSize, 0x100000u);
    const TEmuHandleEntry* e = EmuGetHandleEntry(f.Process, TEmuHandle(f.PeekLe(out, p)));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Object, t->Object);
    EXPECT_EQ(f.PeekLe(out + 0x10, p), f.Process->ProcessId);
    EXPECT_EQ(f.PeekLe(out + 0x10 + p, p), t->ThreadId);
    // Unwritable out-parameters: nothing is made.
    r = f.Call("ntdll!RtlCreateUserThread", {~0ULL, 0, 0, 0, 0, 0, 0x401000, 5, 0x10, 0});
    EXPECT_EQ(r.Rax, std::uint32_t(STATUS_ACCESS_VIOLATION));
    EXPECT_EQ(ThreadsOf(f.Process), before + 2);
    r = f.Call("kernel32!CreateThread", {0, 0, 0x401000, 0, 0, 0x10});
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
    EXPECT_EQ(ThreadsOf(f.Process), before + 2);
  }
}

TEST(ThreadCreateHandlers, TheThreadLimitStopsTheRunOutOfMemory) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    f.Events();
    f.Machine()->ThreadLimit = f.Machine()->LiveThreads;
    const std::uint32_t before = ThreadsOf(f.Process);
    TApiCallResult r = f.Call("kernel32!CreateThread", {0, 0, 0x401000, 0, 0, 0});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Stop, EMU_STEP_STOP);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NO_SYSTEM_RESOURCES);
    EXPECT_EQ(EventKinds(f), std::string(1, char(EMU_EV_OUT_OF_MEMORY)));
    EXPECT_EQ(ThreadsOf(f.Process), before);
    r = f.Call("ntdll!RtlCreateUserThread", {~0ULL, 0, 0, 0, 0, 0, 0x401000, 5, 0, 0});
    EXPECT_EQ(r.Rax, std::uint32_t(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(EventKinds(f), std::string(1, char(EMU_EV_OUT_OF_MEMORY)));
  }
}

// The handle cannot be made after the thread was: the thread goes again,
// and its creation event with it, while an event the client has not taken
// yet stays queued.
TEST(ThreadCreateHandlers, AFailedHandleLeavesNoThreadAndNoThreadEvent) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    f.Events();
    ASSERT_NE(EmuQueueMachineEvent(f.Machine(), EMU_EV_IDLE), nullptr);
    TEmuHandleTable& table = f.Process->HandleTable;
    const std::int32_t freeHead = table.FreeHead;
    const std::uint32_t blocks = table.BlockCount;
    // No free entry and no room for another block.
    table.FreeHead = -1;
    table.BlockCount = EMU_HANDLE_MAX_BLOCKS;
    const std::uint32_t before = ThreadsOf(f.Process);
    const std::uint32_t live = f.Machine()->LiveThreads;
    const TApiCallResult r = f.Call("kernel32!CreateThread", {0, 0, 0x401000, 0, 0, 0});
    table.FreeHead = freeHead;
    table.BlockCount = blocks;
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NO_SYSTEM_RESOURCES);
    EXPECT_EQ(ThreadsOf(f.Process), before);
    EXPECT_EQ(f.Machine()->LiveThreads, live);
    const std::string kinds = EventKinds(f);
    EXPECT_EQ(kinds.find(char(EMU_EV_THREAD_CREATED)), std::string::npos) << kinds;
    const std::string kept{char(EMU_EV_IDLE), char(EMU_EV_OUT_OF_MEMORY)};
    EXPECT_EQ(kinds.substr(0, 2), kept);
  }
}

TEST(ThreadCreateHandlers, ConsoleControlEventsStartAThreadAndCloseItsHandle) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    f.Process->ConsoleProcess = 1;
    f.Process->CtrlRoutine = 0x401000;
    const std::uint32_t handles = f.Process->HandleTable.InUse;
    const std::uint32_t before = ThreadsOf(f.Process);
    std::string kinds;
    TApiCallResult r = CallPastEvents(f, "kernel32!GenerateConsoleCtrlEvent", {0, 0}, &kinds);
    ASSERT_TRUE(r.Returned);
    EXPECT_NE(r.Rax, 0u);
    EXPECT_EQ(f.Process->HandleTable.InUse, handles) << "no new handle";
    ASSERT_EQ(ThreadsOf(f.Process), before + 1);
    TEmuThread* t = LastThreadOf(f.Process);
    EXPECT_EQ(t->StartAddress, 0x401000u);
    EXPECT_EQ(t->Argument, 0u);
    EXPECT_EQ(t->Object->ReferenceCount, 1) << "the handle's reference went with it";
    r = CallPastEvents(f, "kernel32!GenerateConsoleCtrlEvent", {1, 0}, &kinds);
    EXPECT_EQ(LastThreadOf(f.Process)->Argument, 1u);
    struct Case {
      std::uint64_t Event, Group;
      std::uint8_t Console;
      std::uint32_t Error;
    } cases[] = {{2, 0, 1, 87}, {0, 4, 1, 6}, {0, 0, 0, 6}};
    for (const Case& c : cases) {
      f.Process->ConsoleProcess = c.Console;
      r = f.Call("kernel32!GenerateConsoleCtrlEvent", {c.Event, c.Group});
      EXPECT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, c.Error);
    }
    EXPECT_EQ(ThreadsOf(f.Process), before + 2);
  }
}

// A remote thread's handle outlives the target process: the calls on it
// answer from the ended thread, and closing it releases the record.
TEST(ThreadCreateHandlers, ARemoteThreadHandleOutlivesItsProcess) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuProcess* other = f.NewProcess();
    ASSERT_NE(other, nullptr);
    ASSERT_NE(f.NewThread(other), nullptr);
    other->LoaderStarted = 1;
    TEmuHandle h = 0;
    ASSERT_EQ(EmuCreateHandle(f.Process, other->Object, 0x2B, 0, other->ProcessId, &h), 0);
    std::string kinds;
    const std::uint64_t thread =
        CallPastEvents(f, "kernel32!CreateRemoteThread", {h, 0, 0, 0x401000, 0, 0, 0}, &kinds).Rax;
    ASSERT_NE(thread, 0u);
    TApiCallResult r = CallPastEvents(f, "kernel32!TerminateProcess", {h, 9}, &kinds);
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_NE(kinds.find(char(EMU_EV_PROCESS_EXITED)), std::string::npos) << kinds;
    const std::uint64_t out = f.Allocate(0x1000);
    EXPECT_EQ(f.Call("kernel32!GetExitCodeThread", {thread, out}).Rax, 1u);
    EXPECT_EQ(f.PeekLe(out, 4), 9u);
    r = f.Call("kernel32!SuspendThread", {thread});
    EXPECT_EQ(r.Rax, 0xFFFFFFFFu);
    EXPECT_EQ(r.LastStatus, std::uint32_t(STATUS_THREAD_IS_TERMINATING));
    EXPECT_EQ(f.Call("kernel32!QueueUserAPC", {0x401000, thread, 0}).Rax, 0u);
    EXPECT_EQ(f.Call("ntdll!NtAlertThread", {thread}).Rax, 0u);
    // No new thread in an ended process.
    r = f.Call("kernel32!CreateRemoteThread", {h, 0, 0, 0x401000, 0, 0, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastStatus, std::uint32_t(STATUS_PROCESS_IS_TERMINATING));
    EXPECT_EQ(f.Call("kernel32!CloseHandle", {thread}).Rax, 1u);
  }
}

// APCs and alerts aimed at a thread in the middle of a long fill neither
// wake it nor touch its pending operation: the fill ends as its own call.
TEST(ThreadCreateHandlers, ApcsAndAlertsLeaveAPendingFillToItsCall) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuThread* other = f.NewThread(f.Process);
    ASSERT_NE(other, nullptr);
    const std::uint64_t buffer = f.Allocate(0x30000);
    // Stopped after the stub's first piece (its prologue is 4 or 2 steps).
    TApiCallResult r =
        f.Call("kernel32!RtlFillMemory", {buffer, 150000, 0x11}, nullptr, is64 ? 4 : 6);
    ASSERT_FALSE(r.Returned);
    ASSERT_NE(f.Thread->PendingCopy.Remaining, 0u);
    const std::uint8_t pendingBefore = f.Thread->ApcPending;
    const TEmuPendingCopy before = f.Thread->PendingCopy;
    TEmuHandle h = 0;
    ASSERT_EQ(EmuCreateHandle(f.Process, f.Thread->Object, 0x1F03FF, 0, f.Thread->ThreadId, &h), 0);
    const std::uint32_t apcs = f.Thread->ApcCount;
    EXPECT_EQ(f.Call("ntdll!NtQueueApcThread", {h, 0x401000, 1, 2, 3}, other).Rax, 0u);
    EXPECT_EQ(f.Call("ntdll!NtAlertThread", {h}, other).Rax, 0u);
    EXPECT_EQ(f.Thread->ApcCount, apcs + 1);
    EXPECT_EQ(f.Thread->ApcPending, pendingBefore) << "a running thread is not made to take it";
    EXPECT_EQ(f.Thread->PendingCopy.Remaining, before.Remaining);
    EXPECT_EQ(f.Thread->PendingCopy.Target, before.Target);
    r = f.Resume(r);
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(f.Thread->PendingCopy.Remaining, 0u);
    EXPECT_EQ(f.PeekLe(buffer + 149999, 1), 0x11u);
    EXPECT_EQ(f.PeekLe(buffer + 150000, 1), 0u);
  }
}

}  // namespace

