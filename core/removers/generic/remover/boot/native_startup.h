// The boot-time program's outer frame: process entry, main routine, the
// closing countdown and the removal of its own BootExecute entry.
#pragma once

#include <cstdint>

#include "platform/nt_process.h"
#include "platform/nt_types.h"

struct TRemoverTableRow;

using TExitFunction = void (*)();
using TInitializer = void (*)();

// Exit list: at most 32 routines, run last-first.
int RegisterExitFunction(TExitFunction routine);
void RunExitFunctions();
// Empties the exit list and runs the start-up table.
void StartRuntime();

// Process entry: always 0, whatever the run did.
int NativeStartup(TNativePeb* peb);
// 3 when the run may not go on (no administrator rights declined, shield
// could not be paused), else the result of RunBootTimeScan.
int NativeMain(int argc, char16_t** argv);
int RunBootTimeScan(const TRemoverTableRow* row, char16_t** argv, int argc);
// Where the run happens. Off (the default): at boot, in the boot-time
// image, which Windows always goes on booting after: keyboard 0 is waited
// for (it may appear late), and a run whose work routine answered 0 ends
// with the 30-second countdown, which only a key cuts short. On (the Linux
// program, whose keyboard is its standard input): a keyboard that does not
// exist is not waited for, and only a run of the boot script beside the
// program counts down, while a keyboard can still deliver a key and no stop
// was asked for; a run of command-line targets ends after its closing line.
void SetCommandLineFrame(bool on);
// Drops the program's file name from Session Manager\BootExecute.
NTSTATUS RemoveBootExecuteEntry(const char16_t* programPath);

