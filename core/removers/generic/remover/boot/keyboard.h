// The boot console's keyboard: every keyboard class device, read raw,
// queued and translated into characters.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/nt_types.h"

// How long keyboard 0 is waited for. At boot it is often not there yet: it
// is tried up to FIRST_KEYBOARD_TRIES times, FIRST_KEYBOARD_RETRY_MS apart,
// whatever made the open fail. From a command line (the Linux program,
// whose keyboard is its standard input) a keyboard that does not exist will
// not appear by waiting: only other failures are tried again.
enum TFirstKeyboardWait { KEYBOARD_WAIT_AT_BOOT, KEYBOARD_WAIT_UNLESS_MISSING };
inline constexpr int FIRST_KEYBOARD_TRIES = 20;
inline constexpr int64_t FIRST_KEYBOARD_RETRY_MS = 500;

// Opens the keyboards on the first call (nested calls only count); always
// succeeds, also when no keyboard exists.
bool OpenKeyboards(TFirstKeyboardWait wait = KEYBOARD_WAIT_AT_BOOT);
// Opens keyboard 0 with `open` as `wait` says, calling `pause` between two
// tries; the status of the last try.
NTSTATUS OpenFirstKeyboard(TFirstKeyboardWait wait, const std::function<NTSTATUS(HANDLE*)>& open,
                           const std::function<void()>& pause, HANDLE* device);
// Closes them on the last call.
void CloseKeyboards();
// True when a translated key is waiting; consumes nothing.
bool KeyboardHit();
// The next character, waiting for one; 255 when no keyboard is open or no
// more input can ever come.
uint8_t ReadKey();
// True when no key can ever come: no keyboard is open, or the input of every
// keyboard has ended and nothing is left to read.
bool KeyboardInputEnded();
