#include "platform/run_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host_paths.h"

namespace {

enum class TLockResult { Held, Busy, Unusable };

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens a drive folder (relative to its root, never through a link).
int OpenFolder(const THostPath& path) { return PlatformOpenBeneath(path, O_PATH | O_DIRECTORY | O_CLOEXEC, 0); }

// Makes or opens the lock file in `folder` and locks it. A file some other
// run removed between our open and our lock is not the lock any more: the
// name is opened again.
TLockResult LockIn(int folder, int* file) {
  for (int tries = 0; tries < 8; ++tries) {
    // No link is followed and nothing but a plain file is taken: the name
    // lies on a disk whose content nobody vouches for.
    const int fd = openat(folder, kPlatformRunLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          0600);
    if (fd < 0) return TLockResult::Unusable;
    struct stat own;
    if (fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) {
      close(fd);
      return TLockResult::Unusable;
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
      const int error = errno;
      close(fd);
      return error == EAGAIN || error == EACCES ? TLockResult::Busy : TLockResult::Unusable;
    }
    struct stat named;
    if (fstatat(folder, kPlatformRunLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(own, named)) {
      *file = fd;
      return TLockResult::Held;
    }
    close(fd);
  }
  return TLockResult::Unusable;
}

}  // namespace

bool TPlatformRunLock::Acquire(std::string* busyDrive) {
  Release();
  std::vector<struct stat> folders;
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    std::string root;
    if (PlatformDriveRoot(letter, &root) != STATUS_SUCCESS) continue;
    const char16_t prefix[] = {u'\\', u'?', u'?', u'\\', letter, u':', u'\\', 0};
    // The drive's temporary folder where it has one, else its root.
    std::vector<THostPath> candidates;
    for (const char16_t* temp : {u"Windows\\Temp", u"WINNT\\Temp"}) {
      THostPath path;
      if (PlatformResolveHostPathEx(std::u16string(prefix) + temp, &path) == STATUS_SUCCESS && path.Exists)
        candidates.push_back(path);
    }
    THostPath top;
    top.Root = root;
    top.Exists = true;
    candidates.push_back(top);

    for (const THostPath& candidate : candidates) {
      const int folder = OpenFolder(candidate);
      if (folder < 0) continue;
      struct stat st;
      bool known = false;
      if (fstat(folder, &st) == 0) {
        // Two letters for one folder: one lock.
        for (const struct stat& seen : folders) known = known || SameFile(seen, st);
      }
      if (known) {
        close(folder);
        break;
      }
      int file = -1;
      const TLockResult result = LockIn(folder, &file);
      if (result == TLockResult::Held) {
        Held.push_back({folder, file});
        folders.push_back(st);
        break;
      }
      close(folder);
      if (result == TLockResult::Busy) {
        Release();
        const char name[] = {static_cast<char>(letter), ':', 0};
        if (busyDrive) *busyDrive = std::string(name) + " (" + root + ")";
        return false;
      }
    }
  }
  return true;
}

void TPlatformRunLock::Release() {
  for (const THeld& held : Held) {
    // Removed while still locked, and only when the name is still this
    // file: a run that opened it meanwhile finds its lock gone with the
    // name and makes a new file.
    struct stat own, named;
    if (fstat(held.File, &own) == 0 && fstatat(held.Folder, kPlatformRunLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameFile(own, named))
      unlinkat(held.Folder, kPlatformRunLockName, 0);
    close(held.File);
    close(held.Folder);
  }
  Held.clear();
}
