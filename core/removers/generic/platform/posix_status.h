// The one mapping of host errno values to NT status values used by the
// POSIX back end.
#pragma once

#include "platform/nt_types.h"

NTSTATUS PlatformStatusFromErrno(int err);
