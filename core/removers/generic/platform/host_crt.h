// Which C-library names the host's own C library already owns.
//
// On Linux nothing of the runtime clashes with the C library, so the runtime
// defines _errno, _set_errno, _stricmp and _strnicmp itself and keeps its
// errno apart from the host's.
//
// On Windows these are the system's own routines: msvcrt's in the Win32
// program and the test programs (which use the compiler's run-time library),
// ntdll's exports and the platform's native start-up library in the
// boot-time images. The runtime then declares none of them and uses the
// system's, which come in through the headers below. The errno numbers are
// the same; the system's compares differ from the runtime's own only for
// bytes above 0x7F (they compare those as signed characters).
#pragma once

#if defined(_WIN32)
#define PLATFORM_HOST_OWNS_CRT_NAMES 1
#include <cerrno>
#include <cstdlib>
#include <cstring>
#else
#define PLATFORM_HOST_OWNS_CRT_NAMES 0
#endif
