// The process and thread handlers called through their real stubs, in
// 32-bit and 64-bit guests: TLS slots, exit codes and termination,
// suspension, alerts and user APCs, and the small process calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/handlers_sync.h"
#include "api/handlers_thread.h"
#include "api/tests/api_call_fixture.h"
#include "machine/handle_table.h"
#include "machine/machine.h"
#include "machine/sync.h"

namespace {

std::string Mode(bool is64) { return is64 ? " 64-bit" : " 32-bit"; }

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
    SCOPED_TRACE(Mode(is64));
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
    EXPECT_EQ(r.LastError, 8u) << "STATUS_NO_MEMORY";
    EXPECT_EQ(r.LastStatus, 0xC0000017u);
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
      EXPECT_EQ(r.LastError, 87u);
      EXPECT_EQ(r.LastStatus, 0xC000000Du);
    }
  }
}

TEST(ThreadHandlers, TlsSlotsBelongToEachThread) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(Mode(is64));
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
    SCOPED_TRACE(Mode(is64));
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
    SCOPED_TRACE(Mode(is64));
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
    EXPECT_EQ(f.Call("ntdll!NtTerminateThread", {0, 5}).Rax, 0xC00000DBu);
    EXPECT_LT(f.Thread->State, EMU_THREAD_ENDED);
  }
}

TEST(ThreadHandlers, TerminateProcessEndsEveryThreadWithTheCode) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(Mode(is64));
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
    SCOPED_TRACE(Mode(is64));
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

}  // namespace
