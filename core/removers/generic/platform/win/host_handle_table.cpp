// Windows back end: handles are the system's own. The platform's objects
// (TPlatformObject) are a POSIX back end concept; none exist here.
#include "platform/host_handle_table.h"

HANDLE PlatformInsertHandle(std::unique_ptr<TPlatformObject>) { return nullptr; }

TPlatformObject* PlatformLookupHandle(HANDLE) { return nullptr; }

NTSTATUS PlatformCloseHandle(HANDLE handle) { return NtClose(handle); }
