// kernel32's built-in start routines on the emulator's CPU alone: the
// process and thread start routines of both bitnesses (what they record,
// call and pass to ExitThread), the 32-bit frame handler they install, and
// the APC dispatch routine of QueueUserAPC, and ExitThread and ExitProcess.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/builtin_guest.h"
#include "platform/win_constants.h"

namespace {

constexpr std::uint32_t kProcessStart32 = 0x10041, kThreadStart32 = 0x6B49, kApc32 = 0x6AD9, kCtrl32 = 0x6A02;
constexpr std::uint32_t kProcessStart64 = 0x95B0, kThreadStart64 = 0x9630, kApc64 = 0x9450, kCtrl64 = 0x9240;

class TKernel32Guest : public TBuiltinGuest {
 public:
  explicit TKernel32Guest(bool is64) : TBuiltinGuest(is64, "kernel32.dll") {
    // Small routines of the tests' own: an entry point answering 0x1234 and
    // a start routine answering its argument + 1, in the guest's convention.
    Entry = Code + 0xE00;
    G.Fixture.Poke(Entry, {0xB8, 0x34, 0x12, 0x00, 0x00, 0xC3});  // mov eax, 0x1234; ret
    Plus1 = Code + 0xE10;
    if (is64) {
      G.Fixture.Poke(Plus1, {0x8D, 0x41, 0x01, 0xC3});  // lea eax, [rcx+1]; ret
    } else {
      G.Fixture.Poke(Plus1, {0x8B, 0x44, 0x24, 0x04, 0x40, 0xC2, 0x04, 0x00});  // mov eax, [esp+4]; inc eax; ret 4
    }
    Halt = Code + 0xF00;
    G.Fixture.Poke(Halt, {0xF4});
  }

  // Lets the export reached return `rax` to its caller and runs on.
  std::string ReturnFromStub(std::uint64_t rax) {
    G.Cpu->Rip += 6;  // past the trap: the stub's own return follows
    G.Cpu->Gpr[CPU_RAX] = rax;
    Reached.clear();
    G.Run(100000);
    return Reached;
  }

  // A thread's first instruction: the start routine with the registers
  // the machine gives a new thread.
  std::string Start(std::uint32_t offset, std::uint64_t start, std::uint64_t argument) {
    std::uint64_t sp;
    if (Is64) {
      G.Cpu->Gpr[CPU_RCX] = start;
      G.Cpu->Gpr[CPU_RDX] = argument;
      sp = ((G.StackTop - 0x28) & ~0xFULL) - 0x28;
    } else {
      G.Cpu->Gpr[CPU_RAX] = start;
      G.Cpu->Gpr[CPU_RBX] = argument;
      sp = G.StackTop - 4;
    }
    return RunFrom(G.ImageBase + offset, sp);
  }

  // ExitThread's question whether the thread is the last one: checked, then
  // answered `last`; answers the export reached next.
  std::string AnswerAmILast(bool last) {
    EXPECT_EQ(Argument(0) & 0xFFFFFFFF, 0xFFFFFFFEu) << "the current thread";
    EXPECT_EQ(Argument(1), 12u) << "ThreadAmILastThread";
    EXPECT_EQ(Argument(3), 4u);
    if (!Is64) {
      EXPECT_EQ(Argument(4), 0u) << "no ReturnLength";
    }
    Put32(Argument(2), last ? 1 : 0);
    return ReturnFromStub(0);
  }

  std::uint64_t Entry = 0, Plus1 = 0, Halt = 0;
};

TEST(BuiltinKernel32, ProcessStartRecordsTheEntryCallsItAndExitsTheThreadWithItsResult) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    if (!BuiltinTestCode(is64).Loaded) continue;
    TKernel32Guest g(is64);
    ASSERT_EQ(g.Start(is64 ? kProcessStart64 : kProcessStart32, g.Entry, 0), "NtSetInformationThread");
    EXPECT_EQ(g.ReachedDll, "ntdll.dll");
    EXPECT_EQ(g.Argument(0) & 0xFFFFFFFF, 0xFFFFFFFEu) << "the current thread";
    EXPECT_EQ(g.Argument(1), 9u) << "the Win32 start address class";
    EXPECT_EQ(g.GetPtr(g.Argument(2)), g.Entry);
    EXPECT_EQ(g.Argument(3), g.PointerSize());
    if (!is64) {
      // The frame handler is in place: FS:[0] names a registration on the
      // stack whose handler lies in the routine.
      std::uint32_t reg = g.Get32(g.Teb);
      EXPECT_EQ(g.Get32(reg), 0xFFFFFFFFu);
      EXPECT_EQ(g.Get32(reg + 4), g.G.ImageBase + kProcessStart32 + 0x80);
    }
    // ExitThread(result) of a thread that is not the last: the loader's
    // thread shutdown, then the end.
    ASSERT_EQ(g.ReturnFromStub(0), "NtQueryInformationThread");
    ASSERT_EQ(g.AnswerAmILast(false), "LdrShutdownThread");
    ASSERT_EQ(g.ReturnFromStub(0), "NtTerminateThread");
    EXPECT_EQ(g.Argument(0), 0u);
    EXPECT_EQ(g.Argument(1) & 0xFFFFFFFF, 0x1234u);
  }
}

TEST(BuiltinKernel32, ThreadStartCallsTheRoutineWithItsArgumentAndExitsWithTheResult) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    if (!BuiltinTestCode(is64).Loaded) continue;
    TKernel32Guest g(is64);
    ASSERT_EQ(g.Start(is64 ? kThreadStart64 : kThreadStart32, g.Plus1, 41), "NtQueryInformationThread");
    ASSERT_EQ(g.AnswerAmILast(false), "LdrShutdownThread");
    ASSERT_EQ(g.ReturnFromStub(0), "NtTerminateThread");
    EXPECT_EQ(g.Argument(1) & 0xFFFFFFFF, 42u);
    if (!is64) {
      std::uint32_t reg = g.Get32(g.Teb);
      EXPECT_EQ(g.Get32(reg), 0xFFFFFFFFu);
      EXPECT_EQ(g.Get32(reg + 4), g.G.ImageBase + kThreadStart32 + 0x40);
    }
  }
}

// The 32-bit frame handler of both start routines, called the way the
// exception dispatch calls it, and the built-in UnhandledExceptionFilter it
// asks: the top-level filter's answer unless it searches on, the process
// ended otherwise, the search going on under a debugger.
TEST(BuiltinKernel32, StartRoutineFrameHandlerAsksTheUnhandledExceptionFilter) {
  NEED_TEST_CODE(false);
  struct {
    const char* Name;
    std::uint32_t Routine, HandlerOffset;
    std::uint32_t ExitFrom, ExitTo;  // where ExitProcess's return address must lie
  } routines[] = {
      {"process start", kProcessStart32, 0x80, kProcessStart32 + 0x80, kProcessStart32 + 0x1BE},
      {"thread start", kThreadStart32, 0x40, 0x6B8A, 0x6BC7},
  };
  const struct {
    const char* Name;
    std::uint32_t Flags;
    bool Debugged, Filter;
    std::int64_t Answer;        // the filter's answer; 99: the filter must not be asked
    std::uint32_t Disposition;  // 0xFFFF: the process ends
  } cases[] = {
      {"the filter continues execution", 0, false, true, -1, 0},
      {"the filter searches on: the process ends", 0, false, true, 0, 0xFFFF},
      {"the filter executes the handler: the process ends", 0, false, true, 1, 0xFFFF},
      {"no filter: the process ends", 0, false, false, 99, 0xFFFF},
      {"under a debugger the search goes on", 0, true, true, 99, 1},
      {"unwinding", 2, false, true, 99, 1},
      {"exit unwind", 4, false, true, 99, 1},
  };
  for (const auto& r : routines) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(r.Name) + ": " + c.Name);
      TKernel32Guest g(false);
      const std::uint64_t peb = g.G.Fixture.Allocate(0x1000);
      g.Put32(g.Teb + 0x30, static_cast<std::uint32_t>(peb));
      g.G.Fixture.Poke(peb + 2, {std::uint8_t(c.Debugged)});
      // A trapping export stands for the program's filter.
      const std::uint64_t filter = g.Export("GetTickCount");
      if (c.Filter) {
        EXPECT_EQ(g.Call(g.Export("SetUnhandledExceptionFilter"), {filter}), 0u) << "no filter before";
      }
      std::uint64_t handler = g.G.ImageBase + r.Routine + r.HandlerOffset;
      std::uint64_t record = g.StackTop() - 0x3000, context = record + 0x100, frame = record + 0x80;
      g.Put32(record, 0xC0000094);
      g.Put32(record + 4, c.Flags);
      std::uint64_t sp = g.StackTop() - 0x2000;
      for (std::uint64_t v : {g.Halt, record, frame, context, record + 0x40}) {
        g.Put32(sp, static_cast<std::uint32_t>(v));
        sp += 4;
      }
      std::string reached = g.RunFrom(handler, g.StackTop() - 0x2000);
      if (c.Answer != 99) {
        ASSERT_EQ(reached, "GetTickCount");
        std::uint64_t pointers = g.Argument(0);
        EXPECT_EQ(g.Get32(pointers), record);
        EXPECT_EQ(g.Get32(pointers + 4), context);
        reached = g.ReturnFromStub(static_cast<std::uint64_t>(c.Answer));
      }
      if (c.Disposition == 0xFFFF) {
        // ExitProcess: the loader's process shutdown finds ExitProcess's
        // return address at [esp+8], inside the range it looks for.
        ASSERT_EQ(reached, "LdrShutdownProcess");
        std::uint64_t from = g.Get32(g.TrapSp + 8) - g.G.ImageBase;
        EXPECT_GE(from, r.ExitFrom);
        EXPECT_LE(from, r.ExitTo);
        ASSERT_EQ(g.ReturnFromStub(0), "NtTerminateProcess");
        EXPECT_EQ(g.Argument(0), 0xFFFFFFFFu);
        EXPECT_EQ(g.Argument(1), std::uint32_t(STATUS_INTEGER_DIVIDE_BY_ZERO)) << "the exception code";
        continue;
      }
      EXPECT_EQ(reached, "");
      EXPECT_EQ(g.G.Cpu->Rip, g.Halt);
      EXPECT_EQ(g.G.Cpu->Gpr[CPU_RAX] & 0xFFFFFFFF, c.Disposition);
      EXPECT_EQ(g.G.Cpu->Gpr[CPU_RSP], g.StackTop() - 0x2000 + 4) << "a cdecl handler";
    }
  }
}

TEST(BuiltinKernel32, ApcRoutineCallsTheUsersRoutineWithItsData) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    if (!BuiltinTestCode(is64).Loaded) continue;
    TKernel32Guest g(is64);
    std::uint64_t sp = (g.StackTop() - 0x2000) & ~0xFULL;
    if (is64) {
      sp -= 8;
      g.PutPtr(sp, g.Halt);
      g.G.Cpu->Gpr[CPU_RCX] = g.Plus1;
      g.G.Cpu->Gpr[CPU_RDX] = 99;
      g.G.Cpu->Gpr[CPU_R8] = 0;
    } else {
      std::uint32_t frame[4] = {static_cast<std::uint32_t>(g.Halt), static_cast<std::uint32_t>(g.Plus1), 99, 0};
      for (int i = 0; i < 4; ++i) g.Put32(sp + 4 * i, frame[i]);
    }
    g.RunFrom(g.G.ImageBase + (is64 ? kApc64 : kApc32), sp);
    ASSERT_EQ(g.G.Cpu->Rip, g.Halt);
    EXPECT_EQ(g.G.Cpu->Gpr[CPU_RAX] & 0xFFFFFFFF, 100u);
    EXPECT_EQ(g.G.Cpu->Gpr[CPU_RSP], sp + (is64 ? 8 : 16)) << "three arguments removed";
  }
}

// ExitThread of the last thread ends the process with ExitProcess(code),
// without the thread shutdown; a thread that became the last one after it
// asked is refused by NtTerminateThread(0, code) and goes on to ExitProcess
// with the same code.
TEST(BuiltinKernel32, ExitThreadOfTheLastThreadEndsTheProcess) {
  for (bool is64 : {false, true}) {
    for (bool askedLast : {true, false}) {
      SCOPED_TRACE(std::string(is64 ? "64-bit" : "32-bit") + (askedLast ? ", last" : ", became last"));
      if (!BuiltinTestCode(is64).Loaded) continue;
      TKernel32Guest g(is64);
      std::uint64_t sp = g.StackTop() - 0x100;
      if (is64) {
        g.G.Cpu->Gpr[CPU_RCX] = 0x2A;
        sp = (sp & ~0xFULL) - 8;
      } else {
        sp -= 8;
        g.Put32(sp + 4, 0x2A);
      }
      g.Put32(sp, static_cast<std::uint32_t>(g.Halt));
      ASSERT_EQ(g.RunFrom(g.Export("ExitThread"), sp), "NtQueryInformationThread");
      if (!askedLast) {
        ASSERT_EQ(g.AnswerAmILast(false), "LdrShutdownThread");
        ASSERT_EQ(g.ReturnFromStub(0), "NtTerminateThread");
        EXPECT_EQ(g.Argument(0), 0u) << "the calling thread unless it is the last";
        EXPECT_EQ(g.Argument(1) & 0xFFFFFFFF, 0x2Au);
        ASSERT_EQ(g.ReturnFromStub(0xC00000DB), "LdrShutdownProcess");
      } else {
        ASSERT_EQ(g.AnswerAmILast(true), "LdrShutdownProcess");
      }
      ASSERT_EQ(g.ReturnFromStub(0), "NtTerminateProcess");
      EXPECT_EQ(g.Argument(0) & 0xFFFFFFFF, 0xFFFFFFFFu) << "the calling process";
      EXPECT_EQ(g.Argument(1) & 0xFFFFFFFF, 0x2Au);
    }
  }
}

// The console control handlers SetConsoleCtrlHandler keeps (two) and
// CtrlRoutine, the start routine of the thread that delivers a console
// event: the later handler first, until one answers non-zero; none does:
// ExitProcess(STATUS_CONTROL_C_EXIT). Ctrl-C while ignored answers 0 at
// once. Trapping exports stand for the program's handlers.
TEST(BuiltinKernel32, ConsoleControlHandlersAnswerCtrlRoutineTheLaterOneFirst) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    if (!BuiltinTestCode(is64).Loaded) continue;
    TKernel32Guest g(is64);
    const std::uint64_t first = g.Export("GetTickCount"), second = g.Export("GetVersion");
    const std::uint64_t set = g.Export("SetConsoleCtrlHandler");
    const unsigned errorAt = is64 ? 0x68 : 0x34;
    EXPECT_EQ(g.Call(set, {first, 1}), 1u);
    EXPECT_EQ(g.Call(set, {second, 1}), 1u);
    EXPECT_EQ(g.Call(set, {g.Export("GetVersionExA"), 1}), 0u) << "two handlers at most";
    EXPECT_EQ(g.Get32(g.Teb + errorAt), 8u);
    // One event delivered: each handler asked, the later first.
    auto deliver = [&](std::uint32_t event) {
      std::uint64_t sp = (g.StackTop() - 0x2000) & ~0xFULL;
      if (is64) {
        sp -= 8;
        g.G.Cpu->Gpr[CPU_RCX] = event;
      } else {
        g.Put32(sp + 4, event);
      }
      g.PutPtr(sp, g.Halt);
      return g.RunFrom(g.G.ImageBase + (is64 ? kCtrl64 : kCtrl32), sp);
    };
    ASSERT_EQ(deliver(1), "GetVersion");
    EXPECT_EQ(g.Argument(0) & 0xFFFFFFFF, 1u) << "the event";
    ASSERT_EQ(g.ReturnFromStub(1), "") << "answered";
    EXPECT_EQ(g.G.Cpu->Rip, g.Halt);
    EXPECT_EQ(g.G.Cpu->Gpr[CPU_RAX] & 0xFFFFFFFF, 0u);
    ASSERT_EQ(deliver(0), "GetVersion");
    ASSERT_EQ(g.ReturnFromStub(0), "GetTickCount");
    ASSERT_EQ(g.ReturnFromStub(0), "LdrShutdownProcess") << "nobody answered: the process ends";
    ASSERT_EQ(g.ReturnFromStub(0), "NtTerminateProcess");
    EXPECT_EQ(g.Argument(1) & 0xFFFFFFFF, 0xC000013Au);
    // Ctrl-C ignored: CtrlRoutine answers at once; Ctrl-Break still goes on.
    EXPECT_EQ(g.Call(set, {0, 1}), 1u);
    EXPECT_EQ(deliver(0), "");
    EXPECT_EQ(g.G.Cpu->Rip, g.Halt);
    EXPECT_EQ(deliver(1), "GetVersion");
    // Removing: a handler that is there, then one that is not.
    EXPECT_EQ(g.Call(set, {second, 0}), 1u);
    EXPECT_EQ(g.Call(set, {second, 0}), 0u);
    EXPECT_EQ(g.Get32(g.Teb + errorAt), API_ERROR_INVALID_PARAMETER);
  }
}

// The enumerators without a callback fail with ERROR_INVALID_PARAMETER;
// EnumSystemGeoID knows the nations' class only.
TEST(BuiltinKernel32, EnumeratorsRefuseAMissingCallback) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    if (!BuiltinTestCode(is64).Loaded) continue;
    TKernel32Guest g(is64);
    const unsigned errorAt = is64 ? 0x68 : 0x34;
    const struct {
      const char* Name;
      unsigned Arguments;
    } enumerators[] = {{"EnumSystemLocalesA", 2}, {"EnumCalendarInfoW", 4}, {"EnumDateFormatsExA", 3},
                       {"EnumUILanguagesW", 3}};
    for (const auto& e : enumerators) {
      SCOPED_TRACE(e.Name);
      g.Put32(g.Teb + errorAt, 0);
      EXPECT_EQ(g.Call(g.Export(e.Name), std::vector<std::uint64_t>(e.Arguments, 0)), 0u);
      EXPECT_EQ(g.Get32(g.Teb + errorAt), API_ERROR_INVALID_PARAMETER);
    }
    EXPECT_EQ(g.Call(g.Export("EnumSystemGeoID"), {15, 0, g.Export("GetVersion")}), 0u);
    EXPECT_EQ(g.Get32(g.Teb + errorAt), 1004u) << "ERROR_INVALID_FLAGS";
    ASSERT_EQ(g.RunFrom(g.Export("EnumSystemGeoID"), [&] {
                std::uint64_t sp = (g.StackTop() - 0x2000) & ~0xFULL;
                if (is64) {
                  sp -= 8;
                  g.G.Cpu->Gpr[CPU_RCX] = 16;
                  g.G.Cpu->Gpr[CPU_RDX] = 0;
                  g.G.Cpu->Gpr[CPU_R8] = g.Export("GetVersion");
                } else {
                  g.Put32(sp + 4, 16);
                  g.Put32(sp + 8, 0);
                  g.Put32(sp + 12, static_cast<std::uint32_t>(g.Export("GetVersion")));
                }
                g.PutPtr(sp, g.Halt);
                return sp;
              }()),
              "GetVersion");
    EXPECT_EQ(g.Argument(0) & 0xFFFFFFFF, 244u) << "the United States' geo id";
  }
}

}  // namespace
