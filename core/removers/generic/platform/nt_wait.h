// Waits and delays of the NT surface that the file layer does not serve.
#pragma once

#include "platform/nt_types.h"

enum WAIT_TYPE : ULONG { WaitAll = 0, WaitAny = 1 };

// Waits for any (WaitAny) of the events; an event a pending device read was
// given is signalled when the device completes that read. Answers the index
// of the signalled object, STATUS_TIMEOUT, or STATUS_PIPE_BROKEN when every
// waited-on device read can never complete (its input has ended), so no wait
// on a closed input lasts forever. Timeout in 100 ns units: negative
// relative, null without end.
NTSTATUS NtWaitForMultipleObjects(ULONG count, HANDLE* handles, WAIT_TYPE waitType,
                                  BOOLEAN alertable, int64_t* timeout);
// Sleeps for a relative (negative, 100 ns units) interval.
NTSTATUS NtDelayExecution(BOOLEAN alertable, int64_t* interval);
NTSTATUS NtCancelIoFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus);

inline constexpr NTSTATUS STATUS_TIMEOUT_WAIT = 0x00000102;
inline constexpr NTSTATUS STATUS_PIPE_BROKEN_INPUT = static_cast<NTSTATUS>(0xC000014Bu);
