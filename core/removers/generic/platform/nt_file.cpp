// NtCreateFile and friends over POSIX descriptors.
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/nt_device.h"
#include "platform/host_names.h"
#include "platform/posix_file.h"
#include "platform/posix_status.h"

namespace {

constexpr const char* kDosAttributeName = "user.DOSATTRIB";
constexpr ULONG kKeptDosBits = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
constexpr ACCESS_MASK kReadData = FILE_READ_DATA | FILE_EXECUTE;
constexpr ACCESS_MASK kWriteData = FILE_WRITE_DATA | FILE_APPEND_DATA;

// Every open file of this process by host identity: share modes are checked
// against these, and a pending deletion happens when the last one closes.
struct TOpenNode {
  std::vector<TPlatformFile*> Opens;
  bool DeletePending = false;
};

struct TShareTable {
  std::mutex Lock;
  std::map<std::pair<dev_t, ino_t>, TOpenNode> Nodes;
};

TShareTable& Shares() {
  static TShareTable table;
  return table;
}

bool TakesPartInSharing(ACCESS_MASK granted) {
  return (granted & (kReadData | kWriteData | DELETE)) != 0;
}

bool ConflictsWith(const TPlatformFile& open, ACCESS_MASK access, ULONG share) {
  if (!TakesPartInSharing(open.Granted) || !TakesPartInSharing(access)) return false;
  if ((access & kReadData) && !(open.Share & FILE_SHARE_READ)) return true;
  if ((access & kWriteData) && !(open.Share & FILE_SHARE_WRITE)) return true;
  if ((access & DELETE) && !(open.Share & FILE_SHARE_DELETE)) return true;
  if ((open.Granted & kReadData) && !(share & FILE_SHARE_READ)) return true;
  if ((open.Granted & kWriteData) && !(share & FILE_SHARE_WRITE)) return true;
  if ((open.Granted & DELETE) && !(share & FILE_SHARE_DELETE)) return true;
  return false;
}

// Enters a new open into the table after the share check.
NTSTATUS RegisterOpen(TPlatformFile* file) {
  TShareTable& t = Shares();
  std::lock_guard<std::mutex> guard(t.Lock);
  auto it = t.Nodes.find({file->Device, file->Inode});
  if (it != t.Nodes.end()) {
    if (it->second.DeletePending) return STATUS_DELETE_PENDING;
    for (const TPlatformFile* other : it->second.Opens)
      if (ConflictsWith(*other, file->Granted, file->Share)) return STATUS_SHARING_VIOLATION;
  }
  t.Nodes[{file->Device, file->Inode}].Opens.push_back(file);
  return STATUS_SUCCESS;
}

// A file opened for writing that shares no writing is held against the
// writers of other processes that ask the same (an advisory lock of the open
// file description, released when it closes): two runs never write one file
// at once. A file system without locks does not refuse the open.
NTSTATUS HoldAgainstOtherWriters(TPlatformFile* file) {
  if (file->IsDirectory || file->PathOnly || file->Fd < 0) return STATUS_SUCCESS;
  if (!(file->Granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) || (file->Share & FILE_SHARE_WRITE))
    return STATUS_SUCCESS;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(file->Fd, F_OFD_SETLK, &lock) == 0) return STATUS_SUCCESS;
  return errno == EAGAIN || errno == EACCES ? STATUS_SHARING_VIOLATION : STATUS_SUCCESS;
}

// Removes the host entry of a file whose deletion was pending, unless the
// name meanwhile names another file.
NTSTATUS RemoveHostEntry(const THostPath& path, dev_t device, ino_t inode, bool directory) {
  PlatformForgetKeptFolder();
  std::string name;
  int parent = PlatformOpenParentBeneath(path, &name);
  if (parent < 0) return PlatformStatusFromErrno(errno);
  struct stat st;
  NTSTATUS s = STATUS_SUCCESS;
  if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == device &&
      st.st_ino == inode) {
    if (unlinkat(parent, name.c_str(), directory ? AT_REMOVEDIR : 0) != 0)
      s = PlatformStatusFromErrno(errno);
  }
  close(parent);
  return s;
}

ACCESS_MASK MapGenericAccess(ACCESS_MASK access) {
  ACCESS_MASK r = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL |
                             MAXIMUM_ALLOWED);
  if (access & GENERIC_READ) r |= FILE_GENERIC_READ;
  if (access & GENERIC_WRITE) r |= FILE_GENERIC_WRITE;
  if (access & GENERIC_EXECUTE) r |= FILE_GENERIC_EXECUTE;
  if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) r |= FILE_ALL_ACCESS;
  return r;
}

bool IsReadOnly(const struct stat& st) { return S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR); }

// The NT path an OBJECT_ATTRIBUTES names, relative names joined to their
// folder handle's path.
NTSTATUS ObjectPath(OBJECT_ATTRIBUTES* attributes, std::u16string* out) {
  if (!attributes || !attributes->ObjectName) return STATUS_INVALID_PARAMETER;
  const UNICODE_STRING* name = attributes->ObjectName;
  if ((name->Length & 1) || (name->Length && !name->Buffer)) return STATUS_OBJECT_NAME_INVALID;
  std::u16string text(name->Buffer ? name->Buffer : u"", name->Length / 2);
  if (attributes->RootDirectory) {
    auto* dir = PlatformLookupHandleAs<TPlatformFile>(attributes->RootDirectory);
    if (!dir) return STATUS_INVALID_HANDLE;
    if (!dir->IsDirectory) return STATUS_OBJECT_PATH_SYNTAX_BAD;
    if (!text.empty() && text[0] == u'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    std::u16string base = dir->NtPath;
    if (!text.empty() && (base.empty() || base.back() != u'\\')) base += u'\\';
    text = base + text;
  }
  *out = std::move(text);
  return STATUS_SUCCESS;
}

struct TCreateRequest {
  ACCESS_MASK Access;
  ULONG Attributes;
  ULONG Share;
  ULONG Disposition;
  ULONG Options;
};

int HostOpenFlags(ACCESS_MASK access, bool writeNeeded) {
  bool read = (access & kReadData) != 0;
  bool write = (access & kWriteData) != 0 || writeNeeded;
  if (read && write) return O_RDWR;
  if (write) return O_WRONLY;
  return O_RDONLY;
}

// The checks an existing file's type and mode settle before any open.
NTSTATUS CheckExisting(const TCreateRequest& req, mode_t mode, bool overwrite) {
  const bool dir = S_ISDIR(mode);
  const bool readOnly = S_ISREG(mode) && !(mode & S_IWUSR);
  if (req.Disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
  if (!dir && !S_ISREG(mode)) return STATUS_ACCESS_DENIED;
  if (dir && (req.Options & FILE_NON_DIRECTORY_FILE)) return STATUS_FILE_IS_A_DIRECTORY;
  if (!dir && (req.Options & FILE_DIRECTORY_FILE)) return STATUS_NOT_A_DIRECTORY;
  if (dir && overwrite) return STATUS_FILE_IS_A_DIRECTORY;
  if (readOnly && ((req.Access & kWriteData) || overwrite)) return STATUS_ACCESS_DENIED;
  if (readOnly && (req.Options & FILE_DELETE_ON_CLOSE)) return STATUS_CANNOT_DELETE;
  return STATUS_SUCCESS;
}

// Opens a symbolic link itself (FILE_OPEN_REPARSE_POINT found one in the
// last component): only to look at it or delete it, never its data.
NTSTATUS OpenLinkItself(const THostPath& path, const TCreateRequest& req, const struct stat& seen,
                        TPlatformFile* file) {
  if (req.Disposition != FILE_OPEN && req.Disposition != FILE_OPEN_IF) return STATUS_OBJECT_NAME_COLLISION;
  if (req.Options & FILE_DIRECTORY_FILE) return STATUS_NOT_A_DIRECTORY;
  if (req.Access & (kReadData | kWriteData)) return STATUS_ACCESS_DENIED;
  const int fd = PlatformOpenBeneath(path, O_PATH | O_NOFOLLOW, 0);
  if (fd < 0) return errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : PlatformStatusFromErrno(errno);
  struct stat now;
  if (fstat(fd, &now) != 0 || now.st_dev != seen.st_dev || now.st_ino != seen.st_ino || !S_ISLNK(now.st_mode)) {
    close(fd);
    return STATUS_SHARING_VIOLATION;  // replaced since it was looked at
  }
  file->Fd = fd;
  file->PathOnly = true;
  file->HaveOpenedStat = true;
  file->OpenedStat = now;
  file->Device = now.st_dev;
  file->Inode = now.st_ino;
  file->IsDirectory = false;
  return STATUS_SUCCESS;
}

// Opens an existing file once: the resolution has already seen what the
// last component is (never a link), so the checks come first and the one
// open is then held to be that same file.
NTSTATUS OpenExisting(const THostPath& path, const TCreateRequest& req, TPlatformFile* file,
                      bool* truncate) {
  bool overwrite = req.Disposition == FILE_SUPERSEDE || req.Disposition == FILE_OVERWRITE ||
                   req.Disposition == FILE_OVERWRITE_IF;
  struct stat seen {};
  if (path.KindOnly) {
    // Its folder's listing gave its kind alone: what it may be opened for
    // is settled on the file opened, below.
    seen.st_mode = (path.Mode & S_IFMT) | S_IWUSR;
  } else if (path.Known) {
    seen.st_mode = path.Mode;
    seen.st_dev = path.Device;
    seen.st_ino = path.Inode;
  } else {
    // The drive's folder itself: nothing was matched for it.
    int probe = PlatformOpenBeneath(path, O_PATH, 0);
    if (probe < 0) return errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : PlatformStatusFromErrno(errno);
    int r = fstat(probe, &seen);
    int saved = errno;
    close(probe);
    if (r != 0) return PlatformStatusFromErrno(saved);
  }
  if (S_ISLNK(seen.st_mode)) return OpenLinkItself(path, req, seen, file);
  const bool dir = S_ISDIR(seen.st_mode);
  NTSTATUS s = CheckExisting(req, seen.st_mode, overwrite);
  if (s != STATUS_SUCCESS) return s;

  int fd;
  if (dir) {
    fd = PlatformOpenBeneath(path, O_RDONLY | O_DIRECTORY, 0);
  } else {
    // O_NONBLOCK keeps a pipe put in the file's place meanwhile from
    // blocking the open; it is taken off again below.
    fd = PlatformOpenBeneath(path, HostOpenFlags(req.Access, overwrite) | O_NONBLOCK | O_NOCTTY, 0);
  }
  bool pathOnly = false;
  if (fd < 0 && errno == EACCES && !(req.Access & (kReadData | kWriteData)) && !overwrite) {
    fd = PlatformOpenBeneath(path, O_PATH, 0);  // attribute or delete access only: a path descriptor serves
    pathOnly = true;
  }
  if (fd < 0) return errno == ENOENT ? STATUS_OBJECT_NAME_NOT_FOUND : PlatformStatusFromErrno(errno);
  struct stat now;
  if (fstat(fd, &now) != 0 || (!path.KindOnly && (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino)) ||
      (now.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
    close(fd);
    return STATUS_SHARING_VIOLATION;  // replaced since it was looked at
  }
  // The checks stand on the file as opened (its mode may have changed
  // since it was looked at).
  s = CheckExisting(req, now.st_mode, overwrite);
  if (s != STATUS_SUCCESS) {
    close(fd);
    return s;
  }
  if (!pathOnly && !dir && ((req.Access & kWriteData) || overwrite)) {
    // None of the other status flags was asked for: clearing them all
    // takes O_NONBLOCK off in one call. A regular file read ignores it (a
    // read that says otherwise takes it off then, see NtReadFile), so an
    // open for reading keeps it.
    fcntl(fd, F_SETFL, 0);
    file->NonBlocking = false;
  } else {
    file->NonBlocking = !pathOnly && !dir;
  }
  file->Fd = fd;
  file->PathOnly = pathOnly;
  file->HaveOpenedStat = true;
  file->OpenedStat = now;
  file->Device = now.st_dev;
  file->Inode = now.st_ino;
  file->IsDirectory = dir;
  *truncate = overwrite;
  return STATUS_SUCCESS;
}

NTSTATUS CreateNew(const THostPath& path, const TCreateRequest& req, TPlatformFile* file) {
  std::string name;
  int parent = PlatformOpenParentBeneath(path, &name);
  if (parent < 0) {
    if (errno == EBUSY) return STATUS_ACCESS_DENIED;  // the drive folder itself
    return errno == ENOENT || errno == ENOTDIR ? STATUS_OBJECT_PATH_NOT_FOUND
                                               : PlatformStatusFromErrno(errno);
  }
  int fd;
  bool dir = (req.Options & FILE_DIRECTORY_FILE) != 0;
  if (dir) {
    if (mkdirat(parent, name.c_str(), 0777) != 0) {
      NTSTATUS s = PlatformStatusFromErrno(errno);
      close(parent);
      return s;
    }
    fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } else {
    // A short-lived file of the program's own is readable by its owner
    // only; one that nobody may share and that goes when closed has no
    // name at all, so that not even a killed process leaves it behind.
    const bool shortLived = (req.Attributes & FILE_ATTRIBUTE_TEMPORARY) != 0;
    const mode_t mode = shortLived ? 0600 : 0666;
    const bool nameless = shortLived && (req.Options & FILE_DELETE_ON_CLOSE) && req.Share == 0;
    fd = nameless ? openat(parent, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode) : -1;
    if (fd < 0) {
      // A file system without unnamed files: named, and the name removed at
      // once.
      fd = openat(parent, name.c_str(),
                  HostOpenFlags(req.Access, false) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0 && nameless) unlinkat(parent, name.c_str(), 0);
    }
  }
  int err = errno;
  close(parent);
  if (fd < 0) return PlatformStatusFromErrno(err);
  struct stat st;
  fstat(fd, &st);
  if (!dir && (req.Attributes & FILE_ATTRIBUTE_READONLY))
    fchmod(fd, st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) & 07777);
  if (req.Attributes & kKeptDosBits) PlatformWriteDosBits(fd, false, req.Attributes & kKeptDosBits);
  file->Fd = fd;
  file->Device = st.st_dev;
  file->Inode = st.st_ino;
  file->IsDirectory = dir;
  return STATUS_SUCCESS;
}

}  // namespace

TPlatformFile::~TPlatformFile() {
  bool remove = false;
  {
    TShareTable& t = Shares();
    std::lock_guard<std::mutex> guard(t.Lock);
    auto it = t.Nodes.find({Device, Inode});
    if (it != t.Nodes.end()) {
      TOpenNode& node = it->second;
      node.Opens.erase(std::remove(node.Opens.begin(), node.Opens.end(), this), node.Opens.end());
      if (Options & FILE_DELETE_ON_CLOSE) node.DeletePending = true;
      if (node.Opens.empty()) {
        remove = node.DeletePending;
        t.Nodes.erase(it);
      }
    }
  }
  if (Fd >= 0) close(Fd);
  if (remove) RemoveHostEntry(Path, Device, Inode, IsDirectory);
}

namespace {

// Flushes the folder `dirFd` (a path-only descriptor) names: a rename is on
// the disk only once the folders that name the file are, and the repair
// journal's states are renames a power cut must not take back.
void FlushFolder(int dirFd) {
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

NTSTATUS PlatformRenameFile(TPlatformFile* file, const std::u16string& target, bool replace) {
  if (!(file->Granted & DELETE)) return STATUS_ACCESS_DENIED;
  if (file->Path.IsRoot()) return STATUS_ACCESS_DENIED;
  THostPath to;
  NTSTATUS s = PlatformResolveHostPathEx(target, &to);
  if (s != STATUS_SUCCESS) return s;
  if (to.Root != file->Path.Root) return STATUS_NOT_SAME_DEVICE;
  if (to.IsRoot()) return STATUS_ACCESS_DENIED;
  // The name as the caller spelt it, for a new name or a change of case.
  std::u16string_view given = target;
  size_t slash = given.rfind(u'\\');
  std::string spelt;
  if (slash != std::u16string_view::npos) given = given.substr(slash + 1);
  if (given.empty() || !PlatformWindowsToHostName(given, &spelt)) return STATUS_OBJECT_NAME_INVALID;

  std::string fromName, toName;
  int fromDir = PlatformOpenParentBeneath(file->Path, &fromName);
  if (fromDir < 0) return PlatformStatusFromErrno(errno);
  int toDir = PlatformOpenParentBeneath(to, &toName);
  if (toDir < 0) {
    s = PlatformStatusFromErrno(errno);
    close(fromDir);
    return s;
  }
  struct stat self, other;
  s = STATUS_SUCCESS;
  if (fstatat(fromDir, fromName.c_str(), &self, AT_SYMLINK_NOFOLLOW) != 0 || self.st_dev != file->Device ||
      self.st_ino != file->Inode) {
    s = STATUS_FILE_DELETED;  // the name no longer leads to this file
  } else if (to.Exists && fstatat(toDir, toName.c_str(), &other, AT_SYMLINK_NOFOLLOW) == 0) {
    if (other.st_dev == file->Device && other.st_ino == file->Inode) {
      toName = spelt;  // the same file: only the spelling changes
    } else if (!replace) {
      s = STATUS_OBJECT_NAME_COLLISION;
    } else if (S_ISDIR(other.st_mode) || IsReadOnly(other)) {
      s = STATUS_ACCESS_DENIED;
    } else {
      TShareTable& t = Shares();
      std::lock_guard<std::mutex> guard(t.Lock);
      if (t.Nodes.count({other.st_dev, other.st_ino})) s = STATUS_ACCESS_DENIED;  // open here
    }
  } else {
    toName = spelt;
  }
  if (s == STATUS_SUCCESS) {
    int r = renameat2(fromDir, fromName.c_str(), toDir, toName.c_str(),
                      to.Exists && replace ? 0 : RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS) && !(to.Exists && replace))
      r = renameat(fromDir, fromName.c_str(), toDir, toName.c_str());
    if (r != 0) s = errno == EEXIST ? STATUS_OBJECT_NAME_COLLISION : PlatformStatusFromErrno(errno);
  }
  if (s == STATUS_SUCCESS) {
    FlushFolder(toDir);
    struct stat a, b;
    if (fstat(fromDir, &a) != 0 || fstat(toDir, &b) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino)
      FlushFolder(fromDir);
  }
  close(fromDir);
  close(toDir);
  if (s != STATUS_SUCCESS) return s;
  PlatformForgetKeptFolder();
  // Every handle of the file now names it by its new path.
  size_t cut = to.Relative.rfind('/');
  to.Relative = (cut == std::string::npos ? std::string() : to.Relative.substr(0, cut + 1)) + toName;
  to.Exists = true;
  TShareTable& t = Shares();
  std::lock_guard<std::mutex> guard(t.Lock);
  auto it = t.Nodes.find({file->Device, file->Inode});
  if (it != t.Nodes.end()) {
    for (TPlatformFile* open : it->second.Opens) {
      open->Path = to;
      open->NtPath = target;
    }
  }
  return STATUS_SUCCESS;
}

void PlatformSetDeletePending(TPlatformFile* file, bool pending) {
  TShareTable& t = Shares();
  std::lock_guard<std::mutex> guard(t.Lock);
  auto it = t.Nodes.find({file->Device, file->Inode});
  if (it != t.Nodes.end()) it->second.DeletePending = pending;
}

bool PlatformIsDeletePending(const TPlatformFile* file) {
  TShareTable& t = Shares();
  std::lock_guard<std::mutex> guard(t.Lock);
  auto it = t.Nodes.find({file->Device, file->Inode});
  return it != t.Nodes.end() && it->second.DeletePending;
}

int64_t PlatformFiletimeFromTimespec(const struct timespec& ts) {
  return (static_cast<int64_t>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
}

ULONG PlatformAttributesOf(const struct stat& st, ULONG dosBits) {
  ULONG a = dosBits & kKeptDosBits;
  if (S_ISDIR(st.st_mode)) a |= FILE_ATTRIBUTE_DIRECTORY;
  if (S_ISLNK(st.st_mode)) a |= FILE_ATTRIBUTE_REPARSE_POINT;  // a link opened as itself
  if (IsReadOnly(st)) a |= FILE_ATTRIBUTE_READONLY;
  return a ? a : FILE_ATTRIBUTE_NORMAL;
}

std::string PlatformFdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

namespace {
ULONG ParseDosBits(const char* buf, ssize_t n) {
  if (n <= 0) return 0;
  std::string text(buf, static_cast<size_t>(n));
  unsigned long v = std::strtoul(text.c_str(), nullptr, 0);
  return static_cast<ULONG>(v) & kKeptDosBits;
}
}  // namespace

ULONG PlatformReadDosBits(int fd, bool pathOnly) {
  char buf[32];
  ssize_t n = pathOnly ? getxattr(PlatformFdPath(fd).c_str(), kDosAttributeName, buf, sizeof buf - 1)
                       : fgetxattr(fd, kDosAttributeName, buf, sizeof buf - 1);
  return ParseDosBits(buf, n);
}

ULONG PlatformReadDosBitsAt(const std::string& hostPath) {
  char buf[32];
  return ParseDosBits(buf, lgetxattr(hostPath.c_str(), kDosAttributeName, buf, sizeof buf - 1));
}

NTSTATUS PlatformWriteDosBits(int fd, bool pathOnly, ULONG bits) {
  bits &= kKeptDosBits;
  std::string procPath = pathOnly ? PlatformFdPath(fd) : std::string();
  int r;
  if (bits == 0) {
    r = pathOnly ? removexattr(procPath.c_str(), kDosAttributeName)
                 : fremovexattr(fd, kDosAttributeName);
    if (r != 0 && (errno == ENODATA || errno == ENOTSUP)) r = 0;
  } else {
    char text[16];
    int len = std::snprintf(text, sizeof text, "0x%x", bits);
    r = pathOnly ? setxattr(procPath.c_str(), kDosAttributeName, text, static_cast<size_t>(len), 0)
                 : fsetxattr(fd, kDosAttributeName, text, static_cast<size_t>(len), 0);
  }
  return r == 0 ? STATUS_SUCCESS : PlatformStatusFromErrno(errno);
}

NTSTATUS NtCreateFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes,
                      IO_STATUS_BLOCK* ioStatus, LARGE_INTEGER*, ULONG fileAttributes,
                      ULONG shareAccess, ULONG createDisposition, ULONG createOptions, void*,
                      ULONG) {
  if (!fileHandle) return STATUS_INVALID_PARAMETER;
  *fileHandle = nullptr;
  if (std::u16string device; PlatformDeviceName(attributes, &device)) {
    NTSTATUS opened = PlatformOpenDevice(device, fileHandle);
    if (ioStatus) ioStatus->Status = opened;
    return opened;
  }
  TCreateRequest req{MapGenericAccess(desiredAccess), fileAttributes, shareAccess & 7,
                     createDisposition, createOptions};
  NTSTATUS s = STATUS_SUCCESS;
  if (createDisposition > FILE_OVERWRITE_IF) s = STATUS_INVALID_PARAMETER;
  else if ((createOptions & FILE_DIRECTORY_FILE) && (createOptions & FILE_NON_DIRECTORY_FILE))
    s = STATUS_INVALID_PARAMETER;
  else if ((createOptions & FILE_DIRECTORY_FILE) && createDisposition != FILE_CREATE &&
           createDisposition != FILE_OPEN && createDisposition != FILE_OPEN_IF)
    s = STATUS_INVALID_PARAMETER;
  else if ((createOptions & FILE_DELETE_ON_CLOSE) && !(req.Access & DELETE))
    s = STATUS_INVALID_PARAMETER;
  else if (createOptions & FILE_OPEN_BY_FILE_ID)
    s = STATUS_NOT_SUPPORTED;
  std::u16string ntPath;
  if (s == STATUS_SUCCESS) s = ObjectPath(attributes, &ntPath);
  // FILE_OPEN_REPARSE_POINT opens a link as itself: deleting it deletes
  // the link, never the file it leads to.
  const bool linkItself = (createOptions & FILE_OPEN_REPARSE_POINT) != 0;
  // One name relative to a folder handle is found in the folder the handle
  // holds, by its descriptor, whatever the folder's path names by now; a
  // link there is opened as itself or not at all.
  const TPlatformFile* folder = nullptr;
  if (s == STATUS_SUCCESS && attributes->RootDirectory) {
    folder = PlatformLookupHandleAs<TPlatformFile>(attributes->RootDirectory);
    const UNICODE_STRING* name = attributes->ObjectName;
    const std::u16string_view given(name->Buffer ? name->Buffer : u"", name->Length / 2);
    if (!folder || folder->Fd < 0 || given.empty() || given.find(u'\\') != std::u16string_view::npos) folder = nullptr;
  }
  const auto resolve = [&](THostPath* out) {
    if (folder) {
      const UNICODE_STRING* name = attributes->ObjectName;
      const NTSTATUS r = PlatformResolveInFolder(folder->Fd, folder->Path,
                                                 std::u16string_view(name->Buffer, name->Length / 2), out);
      if (r == STATUS_SUCCESS && out->Exists && S_ISLNK(out->Mode) && !linkItself) return STATUS_ACCESS_DENIED;
      return r;
    }
    return linkItself ? PlatformResolveLinkItself(ntPath, out) : PlatformResolveForOpen(ntPath, out);
  };
  THostPath path;
  if (s == STATUS_SUCCESS) s = resolve(&path);
  if (s != STATUS_SUCCESS) {
    PlatformCompleteIo(ioStatus, s, 0);
    return s;
  }

  auto file = std::make_unique<TPlatformFile>();
  file->Granted = req.Access;
  file->Share = req.Share;
  file->Options = createOptions;
  bool truncate = false;
  ULONG information = FILE_OPENED;
  file->Path = std::move(path);
  THostPath& opened = file->Path;
  if (opened.Exists) {
    s = OpenExisting(opened, req, file.get(), &truncate);
    if (s != STATUS_SUCCESS && opened.FromKeptFolder) {
      // Found through a folder kept from an earlier open or listing, which
      // the tree may have moved away from since: the answer is the full
      // resolution's.
      PlatformForgetKeptFolder();
      opened = THostPath();
      s = resolve(&opened);
      if (s != STATUS_SUCCESS) {
        PlatformCompleteIo(ioStatus, s, 0);
        return s;
      }
      if (opened.Exists) s = OpenExisting(opened, req, file.get(), &truncate);
    }
    if (opened.Exists && s == STATUS_OBJECT_NAME_NOT_FOUND) opened.Exists = false;  // vanished meanwhile
  }
  if (!opened.Exists) {
    if (createDisposition == FILE_OPEN || createDisposition == FILE_OVERWRITE) {
      s = STATUS_OBJECT_NAME_NOT_FOUND;
    } else {
      s = CreateNew(opened, req, file.get());
      information = FILE_CREATED;
      // Folders kept by descriptor must not outlive a change of the tree.
      PlatformForgetKeptFolder();
    }
  }
  if (s == STATUS_SUCCESS) s = HoldAgainstOtherWriters(file.get());
  if (s == STATUS_SUCCESS) {
    s = RegisterOpen(file.get());
    if (s != STATUS_SUCCESS) {
      // Not in the table: the destructor must not touch another open's node.
      close(file->Fd);
      file->Fd = -1;
      file->Device = 0;
      file->Inode = 0;
      file->Options &= ~FILE_DELETE_ON_CLOSE;
    }
  }
  if (s == STATUS_SUCCESS && truncate) {
    if (ftruncate(file->Fd, 0) != 0) s = PlatformStatusFromErrno(errno);
    information = createDisposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
  }
  if (s != STATUS_SUCCESS) {
    PlatformCompleteIo(ioStatus, s, 0);
    return s;
  }
  file->NtPath = std::move(ntPath);
  HANDLE h = PlatformInsertHandle(std::move(file));
  if (!h) {
    PlatformCompleteIo(ioStatus, STATUS_INSUFFICIENT_RESOURCES, 0);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *fileHandle = h;
  PlatformCompleteIo(ioStatus, STATUS_SUCCESS, information);
  return STATUS_SUCCESS;
}

NTSTATUS NtOpenFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes,
                    IO_STATUS_BLOCK* ioStatus, ULONG shareAccess, ULONG openOptions) {
  return NtCreateFile(fileHandle, desiredAccess, attributes, ioStatus, nullptr, 0, shareAccess,
                      FILE_OPEN, openOptions, nullptr, 0);
}

namespace {

// Looks up a file handle for I/O: the right kind of object, a regular file,
// and the start offset the call works at.
NTSTATUS PrepareIo(HANDLE h, LARGE_INTEGER* byteOffset, bool write, TPlatformFile** out,
                   int64_t* offset) {
  TPlatformObject* object = PlatformLookupHandle(h);
  if (!object) return STATUS_INVALID_HANDLE;
  auto* file = dynamic_cast<TPlatformFile*>(object);
  if (!file) return STATUS_OBJECT_TYPE_MISMATCH;
  if (file->IsDirectory) return STATUS_INVALID_DEVICE_REQUEST;
  if (write ? !(file->Granted & kWriteData) : !(file->Granted & FILE_READ_DATA))
    return STATUS_ACCESS_DENIED;
  int64_t at;
  bool usePosition = !byteOffset || byteOffset->QuadPart == FILE_USE_FILE_POINTER_POSITION;
  if (usePosition) {
    if (!file->Synchronous()) return STATUS_INVALID_PARAMETER;
    at = file->Position;
  } else {
    at = byteOffset->QuadPart;
  }
  bool append = write && (!(file->Granted & FILE_WRITE_DATA) ||
                          (!usePosition && at == FILE_WRITE_TO_END_OF_FILE));
  if (append) {
    struct stat st;
    if (fstat(file->Fd, &st) != 0) return PlatformStatusFromErrno(errno);
    at = st.st_size;
  }
  if (at < 0) return STATUS_INVALID_PARAMETER;
  *out = file;
  *offset = at;
  return STATUS_SUCCESS;
}

NTSTATUS FinishIo(IO_STATUS_BLOCK* io, HANDLE event, NTSTATUS s, uint64_t n) {
  PlatformCompleteIo(io, s, n);
  if (event) PlatformSignalEvent(event);
  return s;
}

}  // namespace

NTSTATUS NtReadFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE, void*,
                    IO_STATUS_BLOCK* ioStatus, void* buffer, ULONG length,
                    LARGE_INTEGER* byteOffset, ULONG*) {
  if (auto* device = PlatformLookupHandleAs<TPlatformDevice>(fileHandle))
    return device->Read(event, ioStatus, buffer, length);
  TPlatformFile* file;
  int64_t at;
  NTSTATUS s = PrepareIo(fileHandle, byteOffset, false, &file, &at);
  if (s != STATUS_SUCCESS) return FinishIo(ioStatus, event, s, 0);
  if (length && !buffer) return FinishIo(ioStatus, event, STATUS_INVALID_PARAMETER, 0);
  size_t done = 0;
  while (done < length) {
    if (at > INT64_MAX - static_cast<int64_t>(done)) break;
    ssize_t n = pread(file->Fd, static_cast<char*>(buffer) + done, length - done,
                      static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && file->NonBlocking) {
        // A file system that heeds the open's O_NONBLOCK for a regular
        // file: the read waits as any other.
        file->NonBlocking = false;
        if (fcntl(file->Fd, F_SETFL, 0) == 0) continue;
      }
      if (done == 0) return FinishIo(ioStatus, event, PlatformStatusFromErrno(errno), 0);
      break;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (length > 0 && done == 0) return FinishIo(ioStatus, event, STATUS_END_OF_FILE, 0);
  if (file->Synchronous()) file->Position = at + static_cast<int64_t>(done);
  return FinishIo(ioStatus, event, STATUS_SUCCESS, done);
}

NTSTATUS NtWriteFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE, void*,
                     IO_STATUS_BLOCK* ioStatus, const void* buffer, ULONG length,
                     LARGE_INTEGER* byteOffset, ULONG*) {
  TPlatformFile* file;
  int64_t at;
  NTSTATUS s = PrepareIo(fileHandle, byteOffset, true, &file, &at);
  if (s != STATUS_SUCCESS) return FinishIo(ioStatus, event, s, 0);
  if (length && !buffer) return FinishIo(ioStatus, event, STATUS_INVALID_PARAMETER, 0);
  if (at > INT64_MAX - static_cast<int64_t>(length))
    return FinishIo(ioStatus, event, STATUS_INVALID_PARAMETER, 0);
  size_t done = 0;
  s = STATUS_SUCCESS;
  while (done < length) {
    ssize_t n = pwrite(file->Fd, static_cast<const char*>(buffer) + done, length - done,
                       static_cast<off_t>(at + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      s = PlatformStatusFromErrno(errno);
      break;
    }
    if (n == 0) {
      s = STATUS_DISK_FULL;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done > 0 || s == STATUS_SUCCESS) {
    if (file->Synchronous()) file->Position = at + static_cast<int64_t>(done);
  }
  return FinishIo(ioStatus, event, s, done);
}

NTSTATUS NtFlushBuffersFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus) {
  TPlatformObject* object = PlatformLookupHandle(fileHandle);
  auto* file = dynamic_cast<TPlatformFile*>(object);
  NTSTATUS s = STATUS_SUCCESS;
  if (!object) {
    s = STATUS_INVALID_HANDLE;
  } else if (!file) {
    s = STATUS_INVALID_DEVICE_REQUEST;
  } else if (file->IsDirectory) {
    // A folder's entries (a name just made, renamed or removed) are made
    // durable by flushing the folder itself.
    if (file->PathOnly || fsync(file->Fd) != 0) s = file->PathOnly ? STATUS_ACCESS_DENIED : PlatformStatusFromErrno(errno);
  } else if (!(file->Granted & (FILE_WRITE_DATA | FILE_APPEND_DATA))) {
    s = STATUS_ACCESS_DENIED;
  } else if (fsync(file->Fd) != 0) {
    s = PlatformStatusFromErrno(errno);
  }
  if (ioStatus) {
    ioStatus->Status = s;
    ioStatus->Information = 0;
  }
  return s;
}

NTSTATUS NtDeleteFile(OBJECT_ATTRIBUTES* attributes) {
  HANDLE h;
  IO_STATUS_BLOCK io;
  NTSTATUS s = NtOpenFile(&h, DELETE, attributes, &io,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          FILE_OPEN_REPARSE_POINT);
  if (!NT_SUCCESS(s)) return s;
  FILE_DISPOSITION_INFORMATION info{true};
  s = NtSetInformationFile(h, &io, &info, sizeof info, FileDispositionInformation);
  if (NT_SUCCESS(s)) {
    // With no other handle open the entry goes now, so that a host refusal
    // (a folder without write permission, say) is reported instead of being
    // lost at close time. Otherwise it goes with the last handle, as on
    // Windows.
    auto* file = PlatformLookupHandleAs<TPlatformFile>(h);
    TShareTable& t = Shares();
    bool alone = false;
    if (file) {
      std::lock_guard<std::mutex> guard(t.Lock);
      auto it = t.Nodes.find({file->Device, file->Inode});
      alone = it != t.Nodes.end() && it->second.Opens.size() == 1;
      if (alone) it->second.DeletePending = false;
    }
    if (alone) s = RemoveHostEntry(file->Path, file->Device, file->Inode, file->IsDirectory);
  }
  NtClose(h);
  return s;
}
