#include "runtime/rt_errno.h"

#if !PLATFORM_HOST_OWNS_CRT_NAMES
namespace {
// One per thread, like the C library's: the boot-time program has a single
// thread, but tests and the Win32 program's worker must not see each
// other's numbers.
thread_local int RuntimeErrno = 0;
}  // namespace

extern "C" int* _errno() { return &RuntimeErrno; }

extern "C" int _set_errno(int value) {
  RuntimeErrno = value;
  return 0;
}
#endif

int SetErrnoFromStatus(NTSTATUS status) {
  int number;
  switch (static_cast<uint32_t>(status)) {
    case 0x00000000u: number = 0; break;
    case 0xC0000008u:  // STATUS_INVALID_HANDLE
    case 0xC0000024u:  // STATUS_OBJECT_TYPE_MISMATCH
      number = RT_EBADF;
      break;
    case 0xC0000017u:  // STATUS_NO_MEMORY
    case 0xC000009Au:  // STATUS_INSUFFICIENT_RESOURCES
      number = RT_ENOMEM;
      break;
    case 0xC0000022u: number = RT_EACCES; break;  // STATUS_ACCESS_DENIED
    case 0xC0000034u:  // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC000003Au:  // STATUS_OBJECT_PATH_NOT_FOUND
    // A search that matched no name (as the C library's find routines say
    // of it): a named target that is not there does not exist, on every
    // host, whatever the file system's search answered.
    case 0xC000000Fu:  // STATUS_NO_SUCH_FILE
    case 0x80000006u:  // STATUS_NO_MORE_FILES
      number = RT_ENOENT;
      break;
    case 0xC0000035u: number = RT_EEXIST; break;  // STATUS_OBJECT_NAME_COLLISION
    case 0xC00000D4u: number = RT_EXDEV; break;   // STATUS_NOT_SAME_DEVICE
    default: number = RT_EINVAL; break;
  }
  *_errno() = number;
  return number == 0 ? 0 : -1;
}
