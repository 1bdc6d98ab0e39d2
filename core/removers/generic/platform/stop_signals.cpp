#include "platform/stop_signals.h"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/keyboard_device.h"

namespace {

// Read and written from the handler: a lock-free atomic, nothing else.
std::atomic<int> StopSignals{0};
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnStopSignal(int sig) {
  if (StopSignals.fetch_add(1) == 0) return;
  // Asked twice: the user does not want to wait for the file in hand. The
  // terminal gets its settings back, then the signal ends the process the
  // way it would have without this handler (it is delivered on return).
  PlatformRestoreTerminal();
  signal(sig, SIG_DFL);
  raise(sig);
}

}  // namespace

void PlatformCatchStopSignals() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  for (int sig : kStopSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0) continue;
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnStopSignal;
    // The three are held off while one is handled; interrupted calls go on.
    sigemptyset(&sa.sa_mask);
    for (int other : kStopSignals) sigaddset(&sa.sa_mask, other);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
  }
}

bool PlatformStopSignalled() { return StopSignals.load() != 0; }

void PlatformPausePoint(const char* point) {
  const char* wanted = std::getenv("PURGIX_TEST_PAUSE");
  if (wanted && point && std::strcmp(wanted, point) == 0) raise(SIGSTOP);
}
