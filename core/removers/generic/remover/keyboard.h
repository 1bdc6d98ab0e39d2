// The boot console's keyboard: every keyboard class device, read raw,
// queued and translated into characters.
#pragma once

#include <cstdint>

// Opens the keyboards on the first call (nested calls only count); always
// succeeds, also when no keyboard exists.
bool OpenKeyboards();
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
