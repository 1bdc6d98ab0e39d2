// What the boot-time images need of the system where no C library starts
// them: the static constructors, the process parameters and the process end.
#pragma once

#include "platform/nt_types.h"
#include "platform/win/ntdll_imports.h"

// Runs the image's static constructors (in the order the C library would).
void NativeRunConstructors();
// The image path and command line of the process's own parameters (the
// strings point into the process parameters, which live as long as the
// process).
void NativeProcessParameters(void* peb, UNICODE_STRING* imagePath, UNICODE_STRING* commandLine);
// Runs the routines registered with atexit (static destructors among them),
// last first.
void NativeRunExitRoutines();
// Runs nothing more and ends the process with `status`.
[[noreturn]] void NativeTerminateProcess(NTSTATUS status);
