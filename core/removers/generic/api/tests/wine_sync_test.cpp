// The handle and synchronisation handlers against Wine: data/sync_probe.c
// makes its calls through kernel32 under Wine at build time and prints one
// line per step ("name ret err"); the same calls run here through the
// emulated exports of a 64-bit guest, and the lines must agree except where
// the emulated Windows answers otherwise on purpose (listed below with the
// reason and the emulated answer, which is checked as well).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "machine/machine.h"
#include "machine/processes/thread.h"

namespace {

constexpr std::uint64_t kBad = 0x1234;
constexpr std::uint64_t kSelf = ~0ULL;
constexpr std::uint64_t kInfinite = 0xFFFFFFFF;

struct TDeliberate {
  const char* Emulated;
  const char* Reason;
};

const std::map<std::string, TDeliberate> kWineSyncDeliberate = {
    {"create_mutex_event_name",
     {"1 0", "names are kept per object type: an event and a mutex may share one"}},
    {"open_mutex_event_name",
     {"1 0", "names are kept per object type: it opens the mutex the step before made"}},
    {"open_semaphore_event_name", {"0 2", "names are kept per object type: no semaphore has it"}},
    {"create_event_semaphore_name", {"1 0", "names are kept per object type"}},
    {"open_event", {"1 0", "names are compared without regard to case"}},
    {"release_semaphore_negative", {"0 31", "a negative count is refused as unsuccessful"}},
    {"set_event_bad", {"0 0", "SetEvent and ResetEvent fail without setting the last error"}},
    {"set_event_on_mutex", {"0 0", "SetEvent and ResetEvent fail without setting the last error"}},
    {"set_event_without_right",
     {"0 0", "SetEvent and ResetEvent fail without setting the last error"}},
};

class TSide {
 public:
  TSide() : F(true) {
    F.Thread->ApcCount = F.Thread->ApcPending = 0;
    Other = F.NewThread(F.Process);
    F.Process->StartedThreads += 2;
    Scratch = F.Allocate(0x10000);
    // The process's first call from outside the system DLLs is judged for
    // suspicion (a failed CloseHandle would be); the probe's own start-up
    // made that call long before its first step.
    F.Call("kernel32!CreateEventA", {0, 0, 0, 0});
  }

  std::uint64_t Ansi(const std::string& s) {
    const std::uint64_t at = Scratch + Used;
    std::vector<std::uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    F.Poke(at, b);
    Used += (b.size() + 15) & ~std::size_t(15);
    return at;
  }
  std::uint64_t Cell() {
    const std::uint64_t at = Scratch + Used;
    Used += 16;
    return at;
  }

  // A call as the probe makes it: the last error cleared first.
  TApiCallResult Call(const std::string& name, const std::vector<std::uint64_t>& args,
                      TEmuThread* thread = nullptr) {
    TApiCallResult r = F.Call(name, args, thread);
    EXPECT_TRUE(r.Returned) << name;
    if (r.LastError == TApiCallFixture::kErrorBefore) r.LastError = 0;
    return r;
  }
  void Step(const std::string& step, const std::string& name,
            const std::vector<std::uint64_t>& args, bool handle = false,
            TEmuThread* thread = nullptr) {
    TApiCallResult r = Call(name, args, thread);
    Last = r.Rax;
    Line(step, handle ? (r.Rax != 0) : r.Rax, r.LastError);
  }
  void Line(const std::string& step, std::uint64_t ret, std::uint32_t err) {
    Lines[step] = std::to_string(ret) + " " + std::to_string(err);
    Order.push_back(step);
  }

  TApiCallFixture F;
  TEmuThread* Other = nullptr;
  std::uint64_t Scratch = 0;
  std::size_t Used = 0;
  std::uint64_t Last = 0;
  std::map<std::string, std::string> Lines;
  std::vector<std::string> Order;
};

// The emulated side of every step, in the probe's order.
void RunEmulated(TSide& s) {
  TApiCallFixture& f = s.F;
  s.Step("close_bad", "kernel32!CloseHandle", {kBad});
  s.Step("create_event", "kernel32!CreateEventA", {0, 1, 0, s.Ansi("ProbeEv")}, true);
  const std::uint64_t event = s.Last;
  s.Step("create_event_again", "kernel32!CreateEventA", {0, 1, 0, s.Ansi("ProbeEv")}, true);
  s.Step("create_mutex_event_name", "kernel32!CreateMutexA", {0, 0, s.Ansi("ProbeEv")}, true);
  s.Step("open_mutex_event_name", "kernel32!OpenMutexA", {0x100000, 0, s.Ansi("ProbeEv")}, true);
  s.Step("open_semaphore_event_name", "kernel32!OpenSemaphoreA", {0x100000, 0, s.Ansi("ProbeEv")},
         true);
  s.Step("open_event_missing", "kernel32!OpenEventA", {0x1F0003, 0, s.Ansi("ProbeMissing")}, true);
  s.Step("open_event", "kernel32!OpenEventA", {0x100000, 0, s.Ansi("probeev")}, true);
  s.Step("set_event_bad", "kernel32!SetEvent", {kBad});

  s.Step("create_mutex_owned", "kernel32!CreateMutexA", {0, 1, 0}, true);
  const std::uint64_t mutex = s.Last;
  s.Step("set_event_on_mutex", "kernel32!SetEvent", {mutex});
  s.Step("release_mutex_not_owner", "kernel32!ReleaseMutex", {mutex}, false, s.Other);
  s.Step("release_mutex", "kernel32!ReleaseMutex", {mutex});
  s.Step("release_mutex_again", "kernel32!ReleaseMutex", {mutex});
  s.Step("release_mutex_event", "kernel32!ReleaseMutex", {event});
  s.Step("release_mutex_bad", "kernel32!ReleaseMutex", {kBad});
  s.Call("kernel32!WaitForSingleObject", {mutex, kInfinite}, s.Other);
  EmuTerminateThread(s.Other, 0, 0);
  s.Step("wait_abandoned", "kernel32!WaitForSingleObject", {mutex, 0});
  s.Step("wait_owned_again", "kernel32!WaitForSingleObject", {mutex, 0});

  s.Step("create_semaphore_above_max", "kernel32!CreateSemaphoreA", {0, 3, 2, 0}, true);
  s.Step("create_semaphore_max_zero", "kernel32!CreateSemaphoreA", {0, 0, 0, 0}, true);
  s.Step("create_semaphore_negative", "kernel32!CreateSemaphoreA", {0, 0xFFFFFFFF, 2, 0}, true);
  s.Step("create_semaphore", "kernel32!CreateSemaphoreA", {0, 1, 2, s.Ansi("ProbeSem")}, true);
  const std::uint64_t sem = s.Last;
  const std::uint64_t previous = s.Cell();
  s.Step("release_semaphore_over", "kernel32!ReleaseSemaphore", {sem, 2, previous});
  s.Step("release_semaphore", "kernel32!ReleaseSemaphore", {sem, 1, previous});
  s.Line("release_semaphore_previous", f.PeekLe(previous, 4), 0);
  s.Step("release_semaphore_zero", "kernel32!ReleaseSemaphore", {sem, 0, previous});
  s.Step("release_semaphore_negative", "kernel32!ReleaseSemaphore", {sem, 0xFFFFFFFF, previous});
  s.Step("release_semaphore_event", "kernel32!ReleaseSemaphore", {event, 1, 0});
  s.Step("release_semaphore_bad", "kernel32!ReleaseSemaphore", {kBad, 1, 0});
  s.Step("create_event_semaphore_name", "kernel32!CreateEventA", {0, 1, 0, s.Ansi("ProbeSem")},
         true);

  const std::uint64_t out = s.Cell();
  const std::uint64_t h = s.Cell();
  s.Step("duplicate_bad_source", "kernel32!DuplicateHandle", {kSelf, kBad, kSelf, out, 0, 0, 2});
  s.Step("duplicate_bad_source_process", "kernel32!DuplicateHandle",
         {event, event, kSelf, out, 0, 0, 2});
  s.Step("duplicate_bad_target_process", "kernel32!DuplicateHandle",
         {kSelf, event, kBad, out, 0, 0, 2});
  s.Step("duplicate_synchronize", "kernel32!DuplicateHandle",
         {kSelf, event, kSelf, out, 0x100000, 0, 0});
  const std::uint64_t narrow = f.PeekLe(out, 8);
  s.Step("set_event_without_right", "kernel32!SetEvent", {narrow});
  s.Step("wait_without_right_ok", "kernel32!WaitForSingleObject", {narrow, 0});
  s.Step("duplicate_close_source", "kernel32!DuplicateHandle", {kSelf, narrow, kSelf, h, 0, 0, 3});
  const std::uint64_t copy = f.PeekLe(h, 8);
  s.Step("wait_on_duplicate", "kernel32!WaitForSingleObject", {copy, 0});
  s.Step("close_duplicate", "kernel32!CloseHandle", {copy});
  s.Step("close_duplicate_again", "kernel32!CloseHandle", {copy});

  s.Step("wait_bad", "kernel32!WaitForSingleObject", {kBad, 0});
  const std::uint64_t many = f.Allocate(0x1000);
  for (unsigned i = 0; i < 65; ++i) f.PokeLe(many + 8 * i, event, 8);
  s.Step("wait_65", "kernel32!WaitForMultipleObjects", {65, many, 0, 0});
  s.Step("wait_0", "kernel32!WaitForMultipleObjects", {0, many, 0, 0});
  f.PokeLe(many + 8, kBad, 8);
  s.Step("wait_any_bad_second", "kernel32!WaitForMultipleObjects", {2, many, 0, 0});
  s.Step("wait_timeout", "kernel32!WaitForSingleObject", {event, 0});
}

TEST(SyncHandlersWine, AnswersAsWineDoesSaveTheDeliberateDifferences) {
  std::ifstream in(PURGIX_API_WINE_SYNC_PROBE);
  if (!in) GTEST_SKIP() << "no Wine probe output (mingw-w64 or Wine missing at build time)";
  std::map<std::string, std::string> wine;
  std::vector<std::string> wineOrder;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    wine[line.substr(0, space)] = line.substr(space + 1);
    wineOrder.push_back(line.substr(0, space));
  }
  TSide emulated;
  RunEmulated(emulated);
  EXPECT_EQ(emulated.Order, wineOrder) << "the two sides run the same steps";
  unsigned compared = 0;
  for (const auto& [step, answer] : emulated.Lines) {
    SCOPED_TRACE(step);
    auto w = wine.find(step);
    ASSERT_NE(w, wine.end());
    auto d = kWineSyncDeliberate.find(step);
    if (d != kWineSyncDeliberate.end()) {
      EXPECT_NE(w->second, answer) << "no longer a difference: " << d->second.Reason;
      EXPECT_EQ(answer, d->second.Emulated) << d->second.Reason;
      continue;
    }
    EXPECT_EQ(answer, w->second);
    ++compared;
  }
  EXPECT_GE(compared, 35u);
}

}  // namespace
