// One run at a time on Windows, where every run works on the machine's own
// drives: a file of the state folder held open unshared for as long as the
// run lasts, deleted when its handle closes (also when the process dies).
#include "platform/run_lock.h"

#include "platform/nt_file.h"
#include "platform/nt_rtl.h"
#include "platform/state_folder.h"

TPlatformRunLock::TResult TPlatformRunLock::Acquire(std::string* why) {
  Release();
  std::u16string folder;
  std::string problem;
  if (PlatformStateFolder(&folder, &problem) != STATUS_SUCCESS) {
    if (why) *why = problem;
    return NO_STATE_FOLDER;
  }
  std::u16string path = folder + u"run.lock";
  UNICODE_STRING counted{static_cast<USHORT>(path.size() * 2), static_cast<USHORT>(path.size() * 2), path.data()};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &counted, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS s = NtCreateFile(&h, GENERIC_WRITE | DELETE | SYNCHRONIZE, &oa, &io, nullptr,
                                  FILE_ATTRIBUTE_TEMPORARY, 0, FILE_OPEN_IF,
                                  FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE | FILE_SYNCHRONOUS_IO_NONALERT,
                                  nullptr, 0);
  if (s == STATUS_SHARING_VIOLATION || s == STATUS_ACCESS_DENIED) {
    if (why) *why = "the drives of this Windows";
    return BUSY;
  }
  if (!NT_SUCCESS(s)) {
    if (why) *why = PlatformStateFolderName() + "\\run.lock cannot be made.";
    return NO_STATE_FOLDER;
  }
  Held = h;
  return HELD;
}

void TPlatformRunLock::Release() {
  if (Held) NtClose(Held);
  Held = nullptr;
}
