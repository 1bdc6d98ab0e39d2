// The thread message and timer handlers of user32 called through their
// real stubs, in 32-bit and 64-bit guests: timers that post WM_TIMER by
// the machine's clock, the message queue behind PeekMessage, GetMessage and
// PostThreadMessage, DispatchMessage running a timer procedure (guest code
// that records its arguments), and the message waits.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/handlers/handlers_window.h"
#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "api/tests/guest_procedure.h"
#include "platform/win_constants.h"
#include "machine/machine.h"
#include "machine/processes/thread.h"

namespace {


// A MSG as the guest's width lays it out.
struct TMsg {
  std::uint64_t Window, Message, WParam, LParam, Time;
};

TMsg ReadMsg(TApiCallFixture& f, std::uint64_t at) {
  if (f.Is64)
    return {f.PeekLe(at, 8), f.PeekLe(at + 8, 4), f.PeekLe(at + 16, 8), f.PeekLe(at + 24, 8),
            f.PeekLe(at + 32, 4)};
  return {f.PeekLe(at, 4), f.PeekLe(at + 4, 4), f.PeekLe(at + 8, 4), f.PeekLe(at + 12, 4),
          f.PeekLe(at + 16, 4)};
}

std::uint64_t WriteMsg(TApiCallFixture& f, TScratch& s, const TMsg& m) {
  const std::uint64_t at = s.Take(48);
  if (f.Is64) {
    f.PokeLe(at, m.Window, 8);
    f.PokeLe(at + 8, m.Message, 4);
    f.PokeLe(at + 16, m.WParam, 8);
    f.PokeLe(at + 24, m.LParam, 8);
  } else {
    f.PokeLe(at, m.Window, 4);
    f.PokeLe(at + 4, m.Message, 4);
    f.PokeLe(at + 8, m.WParam, 4);
    f.PokeLe(at + 12, m.LParam, 4);
  }
  return at;
}

TEST(TimerHandlers, SetAndKillThreadTimers) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuMachine* m = f.Machine();
    m->TickCount = 5000;
    const std::uint32_t now = EmuGetTickCount(m);
    // Ids: the tick plus a serial that grows by 2.
    TApiCallResult r = f.Call("user32!SetTimer", {0, 7, 1000, 0x401000});
    ASSERT_TRUE(r.Returned);
    const std::uint64_t first = r.Rax;
    EXPECT_GE(first, now);
    const std::uint64_t second = f.Call("user32!SetTimer", {0, 7, 99, 0}).Rax;
    EXPECT_EQ(second - first, 2u) << "same tick, next serial";
    // The periods: a fiftieth of what was asked, plus one.
    std::vector<std::uint32_t> periods;
    for (TEmuListEntry* l = m->Timers.Next; l != &m->Timers; l = l->Next)
      periods.push_back(reinterpret_cast<TEmuTimer*>(l)->Period);
    EXPECT_EQ(periods, (std::vector<std::uint32_t>{21, 2}));
    // Window timers do not exist.
    r = f.Call("user32!SetTimer", {0xE060, 1, 10, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(f.Call("user32!KillTimer", {0xE060, first}).LastError, API_ERROR_INVALID_PARAMETER);
    // Killing: once, then the id is unknown.
    EXPECT_EQ(f.Call("user32!KillTimer", {0, first}).Rax, 1u);
    r = f.Call("user32!KillTimer", {0, first});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_SXS_KEY_NOT_FOUND);
    // A hundred timers at most in the machine.
    for (unsigned i = 1; i < EMU_MAX_TIMERS; ++i) ASSERT_NE(f.Call("user32!SetTimer", {0, 0, 10, 0}).Rax, 0u);
    r = f.Call("user32!SetTimer", {0, 0, 10, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NOT_ENOUGH_MEMORY);
  }
}

// SetTimer(NULL, 0, 1000, proc) and a period (21 ms) past: GetMessage
// answers a WM_TIMER naming the timer and its procedure, and DispatchMessage
// of it runs the procedure with the id and the current time.
TEST(TimerHandlers, DueTimersPostWmTimerAndDispatchRunsTheProcedure) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    TRecordingProcedure proc(f);
    TEmuMachine* m = f.Machine();
    m->TickCount = 1000;
    const std::uint64_t id = f.Call("user32!SetTimer", {0, 0, 1000, proc.Code}).Rax;
    ASSERT_NE(id, 0u);
    f.Events();  // the process's creation
    const std::uint64_t msg = s.Take(48);
    // Not due yet: the queue is empty and the run stops for input.
    TApiCallResult r = f.Call("user32!PeekMessageA", {msg, 0, 0, 0, 1});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    std::vector<TEmuMachineEvent> ev = f.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].Kind, EMU_EV_INPUT_WAIT);
    m->TickCount += 22;  // one whole period (21 ms) has passed
    r = f.Call("user32!GetMessageA", {msg, 0, 0, 0});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 1u);
    const TMsg got = ReadMsg(f, msg);
    EXPECT_EQ(got.Window, 0u);
    EXPECT_EQ(got.Message, API_WM_TIMER);
    EXPECT_EQ(got.WParam, id);
    EXPECT_EQ(got.LParam, proc.Code);
    EXPECT_EQ(got.Time, EmuGetTickCount(m));
    // Dispatching runs the procedure, which answers for DispatchMessage.
    r = f.Call("user32!DispatchMessageA", {msg});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.StackPointer, r.StackBefore);
    ASSERT_EQ(proc.Calls(), 1u);
    EXPECT_EQ(proc.Argument(0), 0u);
    EXPECT_EQ(proc.Argument(1), API_WM_TIMER);
    EXPECT_EQ(proc.Argument(2), id);
    EXPECT_EQ(proc.Argument(3), EmuGetTickCount(m));
    // A WM_TIMER whose procedure is not the timer's, one of no timer, and
    // other messages run nothing and answer 0.
    for (const TMsg& other : {TMsg{0, API_WM_TIMER, id, proc.Code + 1, 0},
                              TMsg{0, API_WM_TIMER, id + 100, proc.Code, 0},
                              TMsg{0xE060, 0x400, id, proc.Code, 0}}) {
      r = f.Call("user32!DispatchMessageW", {WriteMsg(f, s, other)});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0u);
    }
    EXPECT_EQ(proc.Calls(), 1u);
    EXPECT_FALSE(f.Call("user32!DispatchMessageA", {0x10}).Returned);
  }
}

// A sleep of weeks with a 1 ms timer: the periods are counted in one step,
// the queue takes what it can hold, and the timer catches up.
TEST(TimerHandlers, ALongSleepWithAOneMillisecondTimerFillsTheQueueOnce) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    TEmuMachine* m = f.Machine();
    const std::uint64_t id = f.Call("user32!SetTimer", {0, 0, 1, 0}).Rax;
    ASSERT_NE(id, 0u);
    const auto* timer = reinterpret_cast<TEmuTimer*>(m->Timers.Next);
    ASSERT_EQ(timer->Period, 1u);
    ASSERT_TRUE(f.Call("kernel32!Sleep", {0xFFFFFFF0}).Returned);
    const std::uint64_t msg = s.Take(48);
    ASSERT_TRUE(f.Call("user32!PeekMessageA", {msg, 0, 0, 0, 0}).Returned);
    EXPECT_EQ(f.Thread->MessageCount, EMU_MAX_THREAD_MESSAGES);
    EXPECT_EQ(EmuGetTickCount(m) - timer->LastFired, 1u) << "the timer caught up";
    EXPECT_EQ(ReadMsg(f, msg).WParam, id);
  }
}

TEST(MessageQueueHandlers, PeekAndGetTakeTheOldestMessageInTheFilter) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    f.Events();  // the process's creation
    const std::uint64_t self = f.Thread->ThreadId;
    for (std::uint64_t n : {0x400, 0x401, 0x402})
      ASSERT_EQ(f.Call("user32!PostThreadMessageA", {self, n, n + 1, n + 2}).Rax, 1u);
    const std::uint64_t msg = s.Bytes(std::vector<std::uint8_t>(56, 0xCD));
    // PM_NOREMOVE in a range leaves it queued.
    TApiCallResult r = f.Call("user32!PeekMessageW", {msg, 0, 0x401, 0x402, 0});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 1u);
    TMsg got = ReadMsg(f, msg);
    EXPECT_EQ(got.Message, 0x401u);
    EXPECT_EQ(got.WParam, 0x402u);
    EXPECT_EQ(got.LParam, 0x403u);
    // The record is written whole (padding and point zero) and no further.
    const unsigned size = is64 ? 48 : 28;
    std::vector<std::uint8_t> bytes = f.Peek(msg, 56);
    for (unsigned i = is64 ? 36 : 20; i < size; ++i) EXPECT_EQ(bytes[i], 0) << i;
    for (unsigned i = 12; is64 && i < 16; ++i) EXPECT_EQ(bytes[i], 0) << i;
    for (unsigned i = size; i < 56; ++i) EXPECT_EQ(bytes[i], 0xCD) << i;
    EXPECT_EQ(f.Thread->MessageCount, 3u);
    // PM_REMOVE takes it; the filter 0, 0 takes any number.
    EXPECT_EQ(f.Call("user32!PeekMessageA", {msg, 0, 0x401, 0x402, 1}).Rax, 1u);
    EXPECT_EQ(ReadMsg(f, msg).Message, 0x401u);
    EXPECT_EQ(f.Call("user32!GetMessageW", {msg, 0, 0, 0}).Rax, 1u);
    EXPECT_EQ(ReadMsg(f, msg).Message, 0x400u);
    // Nothing in a range: the run stops for input with FALSE.
    r = f.Call("user32!GetMessageA", {msg, 0, 0x500, 0x5FF});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    ASSERT_EQ(f.Events().size(), 1u);
    // An MSG that cannot be written faults and keeps the message queued.
    EXPECT_FALSE(f.Call("user32!GetMessageA", {0x10, 0, 0, 0}).Returned);
    EXPECT_EQ(f.Thread->MessageCount, 1u);
    // WM_QUIT ends a message loop: GetMessage answers FALSE for it, and
    // PeekMessage TRUE.
    ASSERT_EQ(f.Call("user32!PostThreadMessageA", {self, API_WM_QUIT, 5, 0}).Rax, 1u);
    EXPECT_EQ(f.Call("user32!PeekMessageA", {msg, 0, API_WM_QUIT, API_WM_QUIT, 0}).Rax, 1u);
    r = f.Call("user32!GetMessageA", {msg, 0, API_WM_QUIT, API_WM_QUIT});
    ASSERT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(ReadMsg(f, msg).WParam, 5u);
    EXPECT_EQ(f.Thread->MessageCount, 1u);
    // WaitMessage answers TRUE and waits for input.
    r = f.Call("user32!WaitMessage", {});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Rax, 1u);
  }
}

TEST(MessageQueueHandlers, PostThreadMessageKeepsWideParametersAndRunsTheReceiverNext) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    const std::uint64_t self = f.Thread->ThreadId;
    // 64-bit guests' wParam and lParam stay whole.
    const std::uint64_t wide1 = is64 ? 0x1122334455667788ULL : 0x55667788;
    const std::uint64_t wide2 = is64 ? 0x99AABBCCDDEEFF00ULL : 0xDDEEFF00;
    ASSERT_EQ(f.Call("user32!PostThreadMessageW", {self, 0x8001, wide1, wide2}).Rax, 1u);
    const std::uint64_t msg = s.Take(48);
    ASSERT_EQ(f.Call("user32!GetMessageA", {msg, 0, 0, 0}).Rax, 1u);
    const TMsg got = ReadMsg(f, msg);
    EXPECT_EQ(got.Message, 0x8001u);
    EXPECT_EQ(got.WParam, wide1);
    EXPECT_EQ(got.LParam, wide2);
    EXPECT_EQ(got.Window, 0u);
    // A thread id with a low bit set, and one no thread has.
    for (std::uint64_t bad : {self | 1, self + 0x400}) {
      TApiCallResult r = f.Call("user32!PostThreadMessageA", {bad, 0x400, 0, 0});
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, API_ERROR_INVALID_THREAD_ID);
    }
    // Another thread: TRUE, and it moves to run right after the caller.
    TEmuThread* second = f.NewThread(f.Process);
    TEmuThread* third = f.NewThread(f.Process);
    ASSERT_NE(third, nullptr);
    ASSERT_EQ(f.Thread->MachineLinks.Next, &second->MachineLinks);
    TApiCallResult r = f.Call("user32!PostThreadMessageA", {third->ThreadId, 0x400, 1, 2});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Stop, EMU_STEP_SWITCH);
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(third->MessageCount, 1u);
    EXPECT_EQ(f.Thread->MachineLinks.Next, &third->MachineLinks);
    EXPECT_EQ(third->MachineLinks.Next, &second->MachineLinks);
  }
}

TEST(MessageQueueHandlers, MsgWaitWaitsOnTheObjectsAlone) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TScratch s(f);
    const std::uint64_t set = f.Call("kernel32!CreateEventA", {0, 1, 1, 0}).Rax;
    const std::uint64_t unset = f.Call("kernel32!CreateEventA", {0, 1, 0, 0}).Rax;
    const unsigned p = f.PointerSize();
    const std::uint64_t array = s.Take(4 * p);
    f.PokeLe(array, unset, p);
    f.PokeLe(array + p, set, p);
    f.PokeLe(array + 2 * p, 0x7777, p);
    struct Case {
      const char* Name;
      const char* Api;
      std::vector<std::uint64_t> Args;
      std::uint64_t Answer;
      std::uint32_t Error;
    } cases[] = {
        {"no objects", "user32!MsgWaitForMultipleObjects", {0, array, 0, 0, 0xFF}, 0xFFFFFFFF,
         TApiCallFixture::kErrorBefore},
        {"65 objects", "user32!MsgWaitForMultipleObjects", {65, array, 0, 0, 0xFF}, 0xFFFFFFFF,
         TApiCallFixture::kErrorBefore},
        {"any of two", "user32!MsgWaitForMultipleObjects", {2, array, 0, 0, 0xFF}, 1,
         TApiCallFixture::kErrorBefore},
        {"all of two, no time", "user32!MsgWaitForMultipleObjectsEx", {2, array, 0, 0xFF, 1}, 258,
         TApiCallFixture::kErrorBefore},
        {"a handle that is none", "user32!MsgWaitForMultipleObjects", {3, array, 1, 0, 0xFF},
         0xFFFFFFFF, 6},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      TApiCallResult r = f.Call(c.Api, c.Args);
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Answer);
      EXPECT_EQ(r.LastError, c.Error);
    }
    EXPECT_FALSE(f.Call("user32!MsgWaitForMultipleObjects", {2, 0x10, 0, 0, 0xFF}).Returned);
  }
}

}  // namespace
