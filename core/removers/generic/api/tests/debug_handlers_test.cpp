// The debugging API through the real stubs, in 32-bit and 64-bit guests:
// attaching to a child (its events, the break-in thread at ntdll's routine,
// the refusals), waiting for events with and without a time-out, continuing
// them (only the debugger may), handing a declined exception back, and the
// ends of debuggee and debugger.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "api/tests/spawn_fixture.h"
#include "platform/win_constants.h"
#include "machine/processes/exception.h"
#include "machine/images/module.h"
#include "machine/run/run_loop.h"
#include "machine/objects/sync.h"

namespace {


constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

// A fixture whose machine has its content, with a started child that runs.
struct TDebugFixture {
  explicit TDebugFixture(bool is64) : S(is64) {
    CreateMachineContent(S.F);
    EXPECT_EQ(S.CreateA("C:\\Tools\\kid.exe", nullptr).Rax, 1u);
    Kid = S.ProcessOf(S.PiField(0));
    KidThread = S.ThreadOf(S.PiField(1));
    Record = S.S.Take(256);
  }
  TApiCallFixture& F() { return S.F; }

  // WaitForDebugEvent(record, ms), run to its return when it gives way.
  TApiCallResult Wait(std::uint32_t ms) {
    TApiCallResult r = F().Call("kernel32!WaitForDebugEvent", {Record, ms});
    if (!r.Returned && r.Stop == EMU_STEP_ANSWER_SWITCH && F().Thread->State != EMU_THREAD_WAITING)
      r = F().Resume(r);
    return r;
  }
  std::uint32_t Code() { return std::uint32_t(F().PeekLe(Record, 4)); }
  // Attaches to the child and takes the events that brings.
  void AttachAndTakeEvents() {
    F().Resume(F().Call("kernel32!DebugActiveProcess", {Kid->ProcessId}));
    while (Wait(0).Rax == 1) {
    }
  }
  std::uint32_t LiveKidThreads() {
    std::uint32_t n = 0;
    for (TEmuListEntry* l = Kid->Threads.Next; l != &Kid->Threads; l = l->Next) {
      auto* t = reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(l) - offsetof(TEmuThread, ProcessLinks));
      if (t->State < EMU_THREAD_ENDED) ++n;
    }
    return n;
  }

  TSpawnFixture S;
  TEmuProcess* Kid = nullptr;
  TEmuThread* KidThread = nullptr;
  std::uint64_t Record = 0;
};

TEST(DebugHandlers, AttachQueuesTheDebuggeesEventsAndBreaksIn) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TDebugFixture d(is64);
    TApiCallFixture& f = d.F();
    ASSERT_NE(d.Kid, nullptr);
    TApiCallResult r = f.Call("kernel32!DebugActiveProcess", {d.Kid->ProcessId});
    EXPECT_FALSE(r.Returned) << "the debugger gives way to the debuggee";
    EXPECT_EQ(r.Stop, EMU_STEP_ANSWER_SWITCH);
    EXPECT_EQ(f.Cpu->Gpr[CPU_RAX] & 0xFFFFFFFF, 1u);
    r = f.Resume(r);
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(d.Kid->Debugger, f.Thread);
    EXPECT_EQ(d.Kid->DebugPort, 0x230u);
    EXPECT_EQ(f.PeekLe(d.Kid->PebAddress + 2, 1, d.Kid), 1u) << "PEB BeingDebugged";
    // The break-in thread starts at ntdll's routine, whose code is there.
    ASSERT_EQ(d.LiveKidThreads(), 2u);
    TEmuThread* breakin = nullptr;
    for (TEmuListEntry* l = d.Kid->Threads.Next; l != &d.Kid->Threads; l = l->Next) {
      auto* t = reinterpret_cast<TEmuThread*>(reinterpret_cast<char*>(l) - offsetof(TEmuThread, ProcessLinks));
      if (t != d.KidThread) breakin = t;
    }
    ASSERT_NE(breakin, nullptr);
    TEmuModule* ntdll = EmuFindModule(d.Kid, "ntdll.dll", true);
    ASSERT_NE(ntdll, nullptr);
    std::uint8_t flags = 0;
    EXPECT_EQ(breakin->StartAddress, EmuGetExportByName(d.Kid, ntdll, "DbgUiRemoteBreakin", &flags));
    const std::vector<std::uint8_t> code = f.Peek(breakin->StartAddress, 4, d.Kid);
    EXPECT_EQ(code, is64 ? (std::vector<std::uint8_t>{0x48, 0x83, 0xEC, 0x28})
                         : (std::vector<std::uint8_t>{0x64, 0xA1, 0x30, 0x00}));
    EXPECT_EQ(breakin->SuspendCount, 0u) << "it runs";
    EXPECT_GT(d.KidThread->SuspendCount, 0u) << "the debuggee's own thread waits for the debugger";
    // The events: the process with its first thread, then its DLLs.
    r = d.Wait(0);
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(d.Code(), 3u);
    EXPECT_EQ(f.PeekLe(d.Record + 4, 4), d.Kid->ProcessId);
    EXPECT_EQ(f.PeekLe(d.Record + 8, 4), d.KidThread->ThreadId);
    r = d.Wait(0);
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(d.Code(), 6u);
    EXPECT_EQ(f.PeekLe(d.Record + (is64 ? 24 : 16), f.PointerSize()), ntdll->Base);
    // Nothing more: FALSE with ERROR_SEM_TIMEOUT.
    r = d.Wait(0);
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_SEM_TIMEOUT);
    // Attaching again, to oneself, or to no process.
    r = f.Call("kernel32!DebugActiveProcess", {d.Kid->ProcessId});
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, TApiCallFixture::kErrorBefore) << "refused silently";
    r = f.Call("kernel32!DebugActiveProcess", {f.Process->ProcessId});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    r = f.Call("kernel32!DebugActiveProcess", {0x7000});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
  }
}

TEST(DebugHandlers, WaitsEndWithAnEventOrTheirTime) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TDebugFixture d(is64);
    TApiCallFixture& f = d.F();
    // No debuggee: nothing to wait for.
    TApiCallResult r = d.Wait(kInfinite);
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    d.AttachAndTakeEvents();
    // A finite wait: the thread waits, and when its time is up the call,
    // issued again, answers FALSE with ERROR_SEM_TIMEOUT.
    r = f.Call("kernel32!WaitForDebugEvent", {d.Record, 50});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(f.Thread->State, EMU_THREAD_WAITING);
    EmuEndWait(f.Thread, 0);
    r = f.Resume(r);
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_SEM_TIMEOUT);
    // An infinite wait ends when an event comes.
    r = f.Call("kernel32!WaitForDebugEvent", {d.Record, kInfinite});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(f.Thread->State, EMU_THREAD_WAITING);
    ASSERT_EQ(EmuQueueDebugEvent(d.KidThread, EMU_DBG_UNLOAD_DLL, 0x10000000), 0);
    EXPECT_NE(f.Thread->State, EMU_THREAD_WAITING);
    r = f.Resume(r);
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(d.Code(), 7u);
    // An unwritable record: the guest's fault, and the event stays queued.
    ASSERT_EQ(EmuQueueDebugEvent(d.KidThread, EMU_DBG_UNLOAD_DLL, 0x20000000), 0);
    EXPECT_EQ(f.Call("kernel32!WaitForDebugEvent", {0x10, 0}).Stop, CPU_FAULT_PF);
    EXPECT_EQ(d.Wait(0).Rax, 1u);
    EXPECT_EQ(d.Code(), 7u);
  }
}

TEST(DebugHandlers, OnlyTheDebuggerContinuesAndADeclinedExceptionGoesBack) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TDebugFixture d(is64);
    TApiCallFixture& f = d.F();
    d.AttachAndTakeEvents();
    const std::uint32_t pid = d.Kid->ProcessId, tid = d.KidThread->ThreadId;
    const std::uint8_t held = d.KidThread->SuspendCount;
    ASSERT_GE(held, 2u);
    // Wrong ids, and another thread than the debugger.
    EXPECT_EQ(f.Call("kernel32!ContinueDebugEvent", {pid, tid + 4, 0x10002}).Rax, 0u);
    EXPECT_EQ(f.Call("kernel32!ContinueDebugEvent", {0x7000, tid, 0x10002}).Rax, 0u);
    TEmuThread* other = f.NewThread(f.Process);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(f.Call("kernel32!ContinueDebugEvent", {pid, tid, 0x10002}, other).Rax, 0u);
    EXPECT_EQ(d.KidThread->SuspendCount, held);
    TApiCallResult r = f.Call("kernel32!ContinueDebugEvent", {pid, tid, 0x10002});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(r.LastError, TApiCallFixture::kErrorBefore);
    EXPECT_EQ(d.KidThread->SuspendCount, held - 1);
    // An exception: continued as handled, the thread goes on where it was;
    // declined, it is delivered into the thread.
    for (std::uint32_t how : {0x10002u, 0x80010001u}) {
      SCOPED_TRACE(how);
      const std::uint64_t rip = d.KidThread->Cpu.Rip;
      d.KidThread->Cpu.LastStatus = CPU_FAULT_DE;
      ASSERT_EQ(EmuQueueDebugEvent(d.KidThread, EMU_DBG_EXCEPTION, 1), 0);
      r = d.Wait(0);
      ASSERT_EQ(r.Rax, 1u);
      EXPECT_EQ(d.Code(), 1u);
      EXPECT_EQ(f.PeekLe(d.Record + (is64 ? 16 : 12), 4), std::uint32_t(STATUS_INTEGER_DIVIDE_BY_ZERO)) << "integer divide by zero";
      EXPECT_EQ(f.Thread->DebugExceptionHeld, 1u);
      EXPECT_EQ(f.Call("kernel32!ContinueDebugEvent", {pid, tid, how}).Rax, 1u);
      EXPECT_EQ(f.Thread->DebugExceptionHeld, 0u);
      if (how == 0x10002u)
        EXPECT_EQ(d.KidThread->Cpu.Rip, rip);
      else
        EXPECT_EQ(d.KidThread->Cpu.Rip, d.Kid->KiUserExceptionDispatcher);
    }
  }
}

TEST(DebugHandlers, EndsOfDebuggeeAndDebugger) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TDebugFixture d(is64);
    TApiCallFixture& f = d.F();
    // The debuggee ends: its threads' and its own end reach the debugger.
    d.AttachAndTakeEvents();
    ASSERT_EQ(d.S.Call("kernel32!TerminateProcess", {d.S.PiField(0), 7}).Rax, 1u);
    std::vector<std::uint32_t> codes;
    while (d.Wait(0).Rax == 1) codes.push_back(d.Code());
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), 5u);
    EXPECT_EQ(f.PeekLe(d.Record + (is64 ? 16 : 12), 4), 7u) << "the exit code";
    EXPECT_EQ(d.Kid->Debugger, nullptr);
    // A debugger thread that ends takes its debuggee with it.
    ASSERT_EQ(d.S.CreateA("C:\\Tools\\kid.exe", nullptr).Rax, 1u);
    TEmuProcess* second = d.S.ProcessOf(d.S.PiField(0));
    TEmuThread* debugger = f.NewThread(f.Process);
    ASSERT_NE(debugger, nullptr);
    f.Resume(f.Call("kernel32!DebugActiveProcess", {second->ProcessId}, debugger), debugger);
    ASSERT_EQ(second->Debugger, debugger);
    EmuTerminateThread(debugger, 0, EMU_TERM_THREAD_EVENT);
    EXPECT_EQ(second->Debugger, nullptr);
    EXPECT_TRUE(second->Terminating);
    EXPECT_EQ(second->ExitStatus, std::uint32_t(STATUS_DEBUGGER_INACTIVE));
  }
}

}  // namespace
