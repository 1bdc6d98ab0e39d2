// The Win32 program's calls into the remover framework, kept in a file of
// their own: the framework's NT types and the Windows headers do not meet.
#pragma once

#include <string>

struct TRemoverTableRow;

// Enables the process's privileges, starts the emulation engine once and
// puts the Win32 program's own services (boot run, boot image, paging file,
// registry backup, Induc repair) in place of the boot-time stand-ins.
void PrepareProcess();

// The work routine of one run, as the worker thread runs it: builds the
// remover, pauses the resident shield around the run and resumes it. The
// run's result; *runFailed tells whether it ended early on an error (a
// remover that cannot be built, a fault of the run), *notScanned why its
// targets were not scanned (empty when they were).
// scriptOrSpecialRun is called when the run turns out to be a boot script's
// or a special repair's (the dialog drops its menu: the list commands do not
// serve those runs).
int RunRemoverWork(const TRemoverTableRow* row, char16_t** argv, int argc, void (*scriptOrSpecialRun)(),
                   bool* runFailed, std::u16string* notScanned);

// The line that says, once the run is over, that what the links the walk
// did not follow lead to was not scanned, and how to scan it; empty when
// the run met none.
std::u16string UnfollowedLinksNote();
