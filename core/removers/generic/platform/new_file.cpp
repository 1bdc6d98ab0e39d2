/*
 * Creates a file in one of two ways, both of which give the final name only to bytes already
 * written and fsynced. PlatformWriteNewFile resolves the path, opens the parent folder and first
 * tries a nameless file there; WriteNamed runs only when the open reports that such files are not
 * supported. Both ways work relative to that one folder descriptor, and WriteAll reports failure
 * through errno, which its callers read at once.
 */
#include "platform/new_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "platform/host_paths.h"
#include "platform/posix_file.h"
#include "platform/posix_status.h"
#include "platform/scratch_records.h"

namespace {

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, and the callers turn errno into their status, so one is
      // supplied here.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Flushes the folder itself, since fsync on a file need not save its name. Failures are ignored
// because the file already stands under its final name by then.
void FlushFolder(int folder) {
  const int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// Removes `name` only while it is the file made here.
void RemoveIfOurs(int folder, const std::string& name, const struct stat& made) {
  struct stat there;
  if (fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == made.st_dev &&
      there.st_ino == made.st_ino)
    unlinkat(folder, name.c_str(), 0);
}

NTSTATUS WriteNameless(int folder, const std::string& name, int fd, const void* data, size_t size) {
  if (!WriteAll(fd, data, size) || fsync(fd) != 0) return PlatformStatusFromErrno(errno);
  // The empty-path link can be refused for want of privilege, so EPERM and ENOENT lead to a second
  // try through the descriptor's path. Neither call replaces an existing name: EEXIST becomes the
  // collision status.
  if (linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) != 0 &&
      ((errno != EPERM && errno != ENOENT) ||
       linkat(AT_FDCWD, PlatformFdPath(fd).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0))
    return errno == EEXIST ? STATUS_OBJECT_NAME_COLLISION : PlatformStatusFromErrno(errno);
  FlushFolder(folder);
  return STATUS_SUCCESS;
}

NTSTATUS WriteNamed(int folder, const std::string& name, const void* data, size_t size) {
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
    temp = name + ".purgix-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    // O_EXCL makes a taken name fail with EEXIST, and the next round then tries the next counter
    // value; any other error ends the search at once.
    fd = openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return PlatformStatusFromErrno(errno);
  }
  if (fd < 0) return STATUS_OBJECT_NAME_COLLISION;
  struct stat made;
  NTSTATUS status = STATUS_SUCCESS;
  if (fstat(fd, &made) != 0) {
    status = PlatformStatusFromErrno(errno);
    close(fd);
    unlinkat(folder, temp.c_str(), 0);
    return status;
  }
  TScratchRecord record;
  // Recorded before any data is written, so that a kill during the write is already covered.
  record.Keep(folder, temp, made);
  if (!WriteAll(fd, data, size) || fsync(fd) != 0) status = PlatformStatusFromErrno(errno);
  close(fd);
  if (NT_SUCCESS(status) && renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system without the no-replace rename: the name is looked at
    // first.
    struct stat there;
    if (errno == EEXIST || (errno == EINVAL && fstatat(folder, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0))
      status = STATUS_OBJECT_NAME_COLLISION;
    else if (errno != EINVAL || renameat(folder, temp.c_str(), folder, name.c_str()) != 0)
      status = PlatformStatusFromErrno(errno);
  }
  if (!NT_SUCCESS(status)) {
    RemoveIfOurs(folder, temp, made);
    return status;
  }
  FlushFolder(folder);
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS PlatformWriteNewFile(const UNICODE_STRING* ntPath, const void* data, size_t size) {
  if (!ntPath || (ntPath->Length & 1) || (size && !data)) return STATUS_INVALID_PARAMETER;
  THostPath path;
  NTSTATUS status =
      PlatformResolveHostPathEx(std::u16string_view(ntPath->Buffer, ntPath->Length / 2), &path);
  if (status != STATUS_SUCCESS) return status;
  if (path.Exists) return STATUS_OBJECT_NAME_COLLISION;
  if (path.IsRoot()) return STATUS_ACCESS_DENIED;
  std::string name;
  const int folder = PlatformOpenParentBeneath(path, &name);
  if (folder < 0) return PlatformStatusFromErrno(errno);
  const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) {
    status = WriteNameless(folder, name, fd, data, size);
    // Until it is linked the file has no name, so this close alone discards it after a failed
    // write.
    close(fd);
  } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
    status = WriteNamed(folder, name, data, size);
  } else {
    status = PlatformStatusFromErrno(errno);
  }
  close(folder);
  // Folders kept by descriptor must not outlive a change of the tree.
  PlatformForgetKeptFolder();
  return status;
}

void PlatformRemoveLeftScratchFiles() { ScratchRemoveLeftFiles(); }
