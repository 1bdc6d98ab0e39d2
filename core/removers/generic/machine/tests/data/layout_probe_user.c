/* Offsets of the process and thread structures as the mingw-w64 headers
   declare them. Compiled (not run) for each bitness; the test finds the
   array in the object file by its two marker words. */
#include <stddef.h>
#include <windows.h>
#include <winternl.h>

const unsigned int layout_probe_user[] = {
    0x4C61796Fu, 0x75745072u, 13,
    offsetof(PEB, BeingDebugged),
    offsetof(PEB, Ldr),
    offsetof(PEB, ProcessParameters),
    offsetof(RTL_USER_PROCESS_PARAMETERS, ImagePathName),
    offsetof(RTL_USER_PROCESS_PARAMETERS, CommandLine),
    offsetof(PEB_LDR_DATA, InMemoryOrderModuleList),
    offsetof(TEB, ProcessEnvironmentBlock),
    offsetof(NT_TIB, StackBase),
    offsetof(NT_TIB, StackLimit),
    offsetof(NT_TIB, Version),
    offsetof(NT_TIB, Self),
    offsetof(UNICODE_STRING, Length),
    offsetof(UNICODE_STRING, Buffer),
};
