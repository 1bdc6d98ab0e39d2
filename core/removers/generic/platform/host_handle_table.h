// The host's handle table: one for every object the POSIX back end hands
// out (files, directories, registry keys, events), so NtClose serves them
// all. (The emulated processes' handle tables, of guest handles, are the
// machine's: machine/objects/handle_table.h.)
#pragma once

#include <memory>

#include "platform/nt_types.h"

class TPlatformObject {
 public:
  virtual ~TPlatformObject() = default;
};

// Takes ownership; returns a non-null handle, or null when the table is full.
HANDLE PlatformInsertHandle(std::unique_ptr<TPlatformObject> object);
// The object behind a handle, or null when the handle is not open.
TPlatformObject* PlatformLookupHandle(HANDLE handle);
// Typed lookup: null when the handle is not open or names another kind of object.
template <class T>
T* PlatformLookupHandleAs(HANDLE handle) {
  return dynamic_cast<T*>(PlatformLookupHandle(handle));
}
// Destroys the object; STATUS_INVALID_HANDLE when the handle is not open.
NTSTATUS PlatformCloseHandle(HANDLE handle);

NTSTATUS NtClose(HANDLE handle);
