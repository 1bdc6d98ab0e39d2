// The keyboard class device of the POSIX back end: \Device\KeyboardClass0
// reads the process's standard input (raw mode on a terminal, restored on
// every way out) and delivers KEYBOARD_INPUT_DATA records as a keyboard
// would: Shift and Ctrl around the keys that need them, make then break.
#pragma once

#include <cstdint>

// Reads keyboard input from `fd` instead of standard input (tests use a
// pipe); -1 means no keyboard at all. Takes effect for the next open.
void PlatformSetKeyboardInput(int fd);

// Gives the terminal its settings back when raw mode is on. Safe in a
// signal handler (one atomic exchange and tcsetattr).
void PlatformRestoreTerminal();
