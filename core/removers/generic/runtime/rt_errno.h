// The runtime's own errno, kept apart from the host C library's errno.
//
// The low-level file routines report failures the C way (-1 and an errno
// number). Their numbers are the runtime's own and live in a variable of our
// own, so nothing the host library does can change them and nothing we set
// leaks into the host's errno.
#pragma once

#include "platform/host_crt.h"
#include "platform/nt_types.h"

#if !PLATFORM_HOST_OWNS_CRT_NAMES
extern "C" {
// Address of the calling thread's errno.
int* _errno();
// Sets errno; always returns 0.
int _set_errno(int value);
}
#endif

// errno numbers the runtime uses.
inline constexpr int RT_ENOENT = 2;
inline constexpr int RT_EBADF = 9;
inline constexpr int RT_ENOMEM = 12;
inline constexpr int RT_EACCES = 13;
inline constexpr int RT_EEXIST = 17;
inline constexpr int RT_EXDEV = 18;
inline constexpr int RT_EINVAL = 22;

// Turns an NT status into errno: STATUS_SUCCESS sets 0 and returns 0; any
// other status sets its errno number and returns -1.
int SetErrnoFromStatus(NTSTATUS status);
