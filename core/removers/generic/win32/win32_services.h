// Puts the Win32 program's own services in place of the boot-time program's
// stand-ins: the boot-run installation, the boot image check, the paging
// file to skip, the registry backup of the Agent repair and the Induc
// repair. Called once at start-up, before any run context is made.
#pragma once

void InstallWin32Services();
