// Pausing and resuming an anti-virus resident shield through its driver's
// device. A machine without that driver counts as paused.
#pragma once

#include <cstdint>

inline constexpr uint32_t SHIELD_IOCTL_PAUSE = 0x5349A00C;   // output: the 4-byte cookie
inline constexpr uint32_t SHIELD_IOCTL_RESUME = 0x5349A010;  // input: the 4-byte cookie

// Pause (pause true) stores the driver's cookie; resume hands it back and
// sets it to 0. True on success, and when there is no such device.
bool ControlResidentShield(uint32_t* cookie, bool pause);
