// One run at a time per drive. Two copies of the program working over the
// same drive would repair the same files at once and undo each other's
// repairs, so a run holds a lock on every mapped drive for as long as it
// lasts: an empty file, readable by its owner only, in the drive's
// temporary folder (Windows\Temp or WINNT\Temp, else the drive's root),
// under an open-file-description lock of the kernel, which dies with the
// process however it ends. The file is removed when the run lets go of it;
// one left behind by a killed run is taken over by the next.
//
// A drive where no lock file can be made or locked (a read-only mount, a
// file system without locks) is run without one: nothing would keep a
// second run away, but refusing to scan such a drive would help nobody.
#pragma once

#include <string>
#include <vector>

// The lock file's name: an empty file named so that no scan takes it for a
// program.
inline constexpr const char* kPlatformRunLockName = "purgix-run.lock";

class TPlatformRunLock {
 public:
  TPlatformRunLock() = default;
  ~TPlatformRunLock() { Release(); }
  TPlatformRunLock(const TPlatformRunLock&) = delete;
  TPlatformRunLock& operator=(const TPlatformRunLock&) = delete;

  // Locks every mapped drive. False when another run holds one of them:
  // *busyDrive gets its letter and host folder ("C: (/mnt/windows)") and
  // nothing stays locked.
  bool Acquire(std::string* busyDrive);
  // Removes the lock files and lets go of the locks.
  void Release();

 private:
  struct THeld {
    int Folder = -1;  // the folder holding the lock file
    int File = -1;    // the locked lock file
  };
  std::vector<THeld> Held;
};
