// One run at a time over any folder. Two copies of the program working over
// the same files would repair them at once and undo each other's repairs,
// so a run registers the folders its drives map to for as long as it lasts,
// and a run whose drives overlap a live run's (the same folder, or one
// holding the other, however each is named or mounted) is refused.
//
// The registration lives in the program's state folder (state_folder.h),
// never on a drive: a drive's users could otherwise plant a lock that keeps
// every run away (malware stopping its own removal), or remove a live one.
// Each live run keeps a file "run-<pid>-<n>.lock" there under an
// open-file-description lock of the kernel, which dies with the process
// however it ends; the file names the run's drives (each folder's identity
// and the identities of the folders above it). A run checks the live files
// and adds its own under "runs.lock", so two runs starting together see
// each other. A file whose lock is gone (a killed run) is removed.
//
// On Windows every run sees the machine's own drives: one run at a time,
// through a file of the state folder that the run holds open unshared.
#pragma once

#include <string>

class TPlatformRunLock {
 public:
  enum TResult { HELD, BUSY, NO_STATE_FOLDER };

  TPlatformRunLock() = default;
  ~TPlatformRunLock() { Release(); }
  TPlatformRunLock(const TPlatformRunLock&) = delete;
  TPlatformRunLock& operator=(const TPlatformRunLock&) = delete;

  // Registers the run. BUSY: another live run works over one of its drives
  // or a folder overlapping one, and *why names both ("D: (/x/sub), inside
  // C: (/x) of this run"); NO_STATE_FOLDER: the state folder cannot be used,
  // *why says why. Nothing stays held unless HELD.
  TResult Acquire(std::string* why);
  void Release();

 private:
#ifdef _WIN32
  void* Held = nullptr;
#else
  int Folder = -1;  // the state folder
  int File = -1;    // this run's locked file
  std::string Name;
#endif
};
