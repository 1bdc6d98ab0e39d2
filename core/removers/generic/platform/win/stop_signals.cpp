// The boot-time image runs before any console exists and the Win32 program
// stops through its own menu: no stop signal ever arrives here.
#include "platform/stop_signals.h"

void PlatformCatchStopSignals() {}

bool PlatformStopSignalled() { return false; }

void PlatformPausePoint(const char*) {}
