#include "platform/registry_hive.h"

#include "platform/le_bytes.h"
#include "platform/host_names.h"
#include "platform/host_paths.h"
#include "platform/nt_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "platform/posix_file.h"
#include "platform/posix_status.h"
#include "platform/scratch_records.h"

namespace {

std::mutex gLock;
// The open batch (platform/registry_batch.h): how deep, whether a change of
// it was lost, and the hives it changed in the order of their first change.
struct TBatch {
  unsigned Depth = 0;
  bool Lost = false;
  std::vector<std::shared_ptr<TRegistryHive>> Hives;
};
TBatch gBatch;
// Open hives by canonical host path. Entries die with their last key handle,
// so a hive is read afresh once nothing holds it.
std::map<std::string, std::weak_ptr<TRegistryHive>> gHives;


// Registry calls answer in registry terms: refusals (a read-only medium
// included), a full disk and a lack of memory as the platform maps them,
// every other host failure as a failed registry write.
NTSTATUS StatusFromErrno(int err) {
  if (err == EROFS) return STATUS_ACCESS_DENIED;
  const NTSTATUS s = PlatformStatusFromErrno(err);
  return s == STATUS_ACCESS_DENIED || s == STATUS_DISK_FULL || s == STATUS_NO_MEMORY ? s : STATUS_REGISTRY_IO_FAILED;
}

// The base block's length of the bins must be whole pages that the file
// holds: the hive library trusts it when it grows the hive, and a hive that
// claims more than the file has is not one to write to.
bool BaseBlockFits(int fd, uint64_t fileSize, bool* dirty) {
  uint8_t header[0x30];
  const ssize_t got = pread(fd, header, sizeof header, 0);
  if (got != static_cast<ssize_t>(sizeof header) || std::memcmp(header, "regf", 4) != 0) return false;
  const uint32_t bins = LoadLe32(header + 0x28);
  *dirty = LoadLe32(header + 0x04) != LoadLe32(header + 0x08);
  return bins != 0 && bins % 0x1000 == 0 && uint64_t{bins} + 0x1000 <= fileSize;
}

class TFd {
 public:
  explicit TFd(int fd = -1) : Fd(fd) {}
  ~TFd() {
    if (Fd >= 0) close(Fd);
  }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Fd;
};

// Opens the hive's folder through the drive's confined opens and the hive
// file in it (never through a link): the file's descriptor, or -1.
int OpenHiveFile(const std::string& root, const std::string& relative, TFd* folder, std::string* name) {
  THostPath path;
  path.Root = root;
  path.Relative = relative;
  path.Exists = true;
  folder->Fd = PlatformOpenParentBeneath(path, name);
  if (folder->Fd < 0) return -1;
  return openat(folder->Fd, name->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

// Gives `to` the owner, permission bits and extended attributes of `from`.
bool CopyFileIdentity(int from, int to, const struct stat& st) {
  if (fchown(to, st.st_uid, st.st_gid) != 0) return false;
  if (fchmod(to, st.st_mode & 07777) != 0) return false;
  const ssize_t listSize = flistxattr(from, nullptr, 0);
  if (listSize <= 0) return listSize == 0 || errno == ENOTSUP;
  std::vector<char> names(static_cast<size_t>(listSize));
  const ssize_t got = flistxattr(from, names.data(), names.size());
  if (got < 0) return false;
  for (size_t at = 0; at < static_cast<size_t>(got);) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    // The user's attributes (the DOS attributes among them) must come along;
    // labels the system sets on its own (security.*, ...) are best effort.
    const bool required = std::strncmp(name, "user.", 5) == 0;
    const ssize_t size = fgetxattr(from, name, nullptr, 0);
    std::vector<char> value(size > 0 ? static_cast<size_t>(size) + 1 : 1);
    const ssize_t n = size < 0 ? -1 : fgetxattr(from, name, value.data(), value.size());
    if ((n < 0 || fsetxattr(to, name, value.data(), static_cast<size_t>(n), 0) != 0) && required) return false;
  }
  return true;
}

}  // namespace

std::mutex& RegistryLock() { return gLock; }

NTSTATUS RegistryLocateHive(std::u16string_view hiveName, std::string* hostPath) {
  THostPath path;
  NTSTATUS s = RegistryLocateHivePath(hiveName, &path);
  if (NT_SUCCESS(s)) *hostPath = path.Full();
  return s;
}

NTSTATUS RegistryLocateHivePath(std::u16string_view hiveName, THostPath* path) {
  std::u16string ntPath = u"\\SystemRoot\\System32\\config\\";
  ntPath += hiveName;
  return PlatformResolveHostPathEx(ntPath, path);
}

NTSTATUS TRegistryHive::Open(const THostPath& path, bool isSystemHive, std::shared_ptr<TRegistryHive>* out) {
  if (path.IsRoot()) return STATUS_OBJECT_NAME_NOT_FOUND;
  TFd folder;
  std::string name;
  TFd file(OpenHiveFile(path.Root, path.Relative, &folder, &name));
  struct stat st;
  if (file.Fd < 0 || fstat(file.Fd, &st) != 0 || !S_ISREG(st.st_mode)) return STATUS_OBJECT_NAME_NOT_FOUND;
  // One hive per file, whatever path led to it.
  const std::string key = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  for (auto it = gHives.begin(); it != gHives.end();) {
    it = it->second.expired() ? gHives.erase(it) : std::next(it);
  }
  if (auto it = gHives.find(key); it != gHives.end()) {
    if (std::shared_ptr<TRegistryHive> open = it->second.lock()) {
      *out = std::move(open);
      return STATUS_SUCCESS;
    }
  }
  bool dirty = false;
  if (!BaseBlockFits(file.Fd, static_cast<uint64_t>(st.st_size), &dirty)) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Write mode reads the whole file into memory, so later changes never
  // depend on the file staying as it was. The file is read through the
  // descriptor opened above.
  hive_h* h = hivex_open(PlatformFdPath(file.Fd).c_str(), HIVEX_OPEN_WRITE);
  if (!h) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::shared_ptr<TRegistryHive> hive(new TRegistryHive(path.Root, path.Relative, isSystemHive, h));
  hive->Dirty = dirty;
  gHives[key] = hive;
  *out = std::move(hive);
  return STATUS_SUCCESS;
}

TRegistryHive::~TRegistryHive() {
  if (Hive) hivex_close(Hive);
}

void TRegistryHive::Invalidate() {
  ++Gen;
  ChildCache.clear();
}

const std::vector<TRegistryChild>* TRegistryHive::Children(hive_node_h node) {
  if (!Hive) return nullptr;
  if (auto it = ChildCache.find(node); it != ChildCache.end()) return &it->second;
  hive_node_h* nodes = hivex_node_children(Hive, node);
  if (!nodes) return nullptr;
  std::vector<TRegistryChild> children;
  for (hive_node_h* p = nodes; *p; ++p) {
    TRegistryChild child{u"\uFFFD", *p, false};
    if (char* name = hivex_node_name(Hive, *p)) {
      std::u16string wide;
      if (PlatformUtf8ToUtf16(name, &wide)) {
        child.Name = std::move(wide);
        child.Decoded = true;
      }
      free(name);
    }
    children.push_back(std::move(child));
  }
  free(nodes);
  return &(ChildCache[node] = std::move(children));
}

const TRegistryChild* TRegistryHive::FindChild(hive_node_h node, std::u16string_view name) {
  const std::vector<TRegistryChild>* children = Children(node);
  if (!children) return nullptr;
  for (const TRegistryChild& c : *children)
    if (c.Decoded && PlatformEqualNoCase(c.Name, name)) return &c;
  return nullptr;
}

void TRegistryHive::Reload() {
  Invalidate();
  if (Hive) hivex_close(Hive);
  Hive = nullptr;
  if (InBatch) gBatch.Lost = true;
  TFd folder;
  std::string name;
  TFd file(OpenHiveFile(Root, Relative, &folder, &name));
  if (file.Fd >= 0) Hive = hivex_open(PlatformFdPath(file.Fd).c_str(), HIVEX_OPEN_WRITE);
}

NTSTATUS TRegistryHive::Commit() {
  Invalidate();
  if (!Hive) return STATUS_REGISTRY_IO_FAILED;
  if (Dirty) {
    Reload();
    return STATUS_REGISTRY_IO_FAILED;
  }
  if (gBatch.Depth == 0) return Write();
  if (!InBatch) {
    InBatch = true;
    gBatch.Hives.push_back(shared_from_this());
  }
  return STATUS_SUCCESS;
}

NTSTATUS TRegistryHive::Write() {
  auto fail = [this](NTSTATUS status) {
    Reload();
    return status;
  };
  if (!Hive) return STATUS_REGISTRY_IO_FAILED;
  ScratchRemoveLeftFiles();
  TFd folder;
  std::string name;
  TFd old(OpenHiveFile(Root, Relative, &folder, &name));
  struct stat st;
  if (old.Fd < 0 || fstat(old.Fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(STATUS_REGISTRY_IO_FAILED);

  // The new hive, made in the folder opened above: without a name while it
  // is written where the host can; elsewhere under its name, recorded at
  // once.
  static unsigned counter = 0;
  auto nextName = [&] { return name + ".purgix-" + std::to_string(getpid()) + "-" + std::to_string(++counter); };
  TScratchRecord record;
  std::string temp;
  TFd out(openat(folder.Fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  const bool nameless = out.Fd >= 0;
  if (!nameless && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return fail(StatusFromErrno(errno));
  for (int attempt = 0; attempt < 64 && out.Fd < 0; ++attempt) {
    temp = nextName();
    out.Fd = openat(folder.Fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out.Fd < 0 && errno != EEXIST) return fail(StatusFromErrno(errno));
  }
  if (out.Fd < 0) return fail(STATUS_REGISTRY_IO_FAILED);
  struct stat made;
  if (fstat(out.Fd, &made) != 0) {
    if (!nameless) unlinkat(folder.Fd, temp.c_str(), 0);
    return fail(STATUS_REGISTRY_IO_FAILED);
  }
  if (!nameless) record.Keep(folder.Fd, temp, made);

  NTSTATUS status = STATUS_SUCCESS;
  if (hivex_commit(Hive, PlatformFdPath(out.Fd).c_str(), 0) != 0) {
    status = StatusFromErrno(errno);
  } else if (!CopyFileIdentity(old.Fd, out.Fd, st)) {
    // A hive that would change hands or lose attributes is not replaced.
    status = STATUS_ACCESS_DENIED;
  } else if (fsync(out.Fd) != 0) {
    status = StatusFromErrno(errno);
  }
  // The nameless file gets its name, recorded before it has it.
  for (int attempt = 0; nameless && NT_SUCCESS(status) && temp.empty(); ++attempt) {
    std::string candidate = nextName();
    struct stat there;
    if (fstatat(folder.Fd, candidate.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
      if (attempt >= 64) status = STATUS_REGISTRY_IO_FAILED;
      continue;
    }
    record.Keep(folder.Fd, candidate, made);
    if (linkat(out.Fd, "", folder.Fd, candidate.c_str(), AT_EMPTY_PATH) == 0 ||
        ((errno == EPERM || errno == ENOENT) &&
         linkat(AT_FDCWD, PlatformFdPath(out.Fd).c_str(), folder.Fd, candidate.c_str(), AT_SYMLINK_FOLLOW) == 0)) {
      temp = std::move(candidate);
    } else if (errno != EEXIST || attempt >= 64) {
      status = StatusFromErrno(errno);
    }
  }
  if (NT_SUCCESS(status) && renameat(folder.Fd, temp.c_str(), folder.Fd, name.c_str()) != 0)
    status = StatusFromErrno(errno);
  if (!NT_SUCCESS(status)) {
    // Only the file made here goes, never one that took its name since.
    struct stat there;
    if (!temp.empty() && fstatat(folder.Fd, temp.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        there.st_dev == made.st_dev && there.st_ino == made.st_ino)
      unlinkat(folder.Fd, temp.c_str(), 0);
    return fail(status);
  }
  TFd sync(openat(folder.Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (sync.Fd >= 0) (void)fsync(sync.Fd);
  return STATUS_SUCCESS;
}

void PlatformBeginRegistryBatch() {
  std::lock_guard<std::mutex> guard(gLock);
  ++gBatch.Depth;
}

NTSTATUS PlatformEndRegistryBatch(bool commit) {
  std::lock_guard<std::mutex> guard(gLock);
  if (gBatch.Depth == 0) return STATUS_INVALID_PARAMETER;
  if (!commit) gBatch.Lost = true;
  if (--gBatch.Depth > 0) return STATUS_SUCCESS;
  std::vector<std::shared_ptr<TRegistryHive>> hives = std::move(gBatch.Hives);
  const bool lost = gBatch.Lost;
  gBatch = TBatch();
  NTSTATUS status = lost && !hives.empty() ? STATUS_REGISTRY_IO_FAILED : STATUS_SUCCESS;
  for (const std::shared_ptr<TRegistryHive>& hive : hives) {
    hive->InBatch = false;
    if (!NT_SUCCESS(status)) {
      hive->Reload();
      continue;
    }
    status = hive->Write();
  }
  // A batch that only read, or that dropped its changes on purpose, fails
  // only when it was asked to commit changes that were lost.
  return commit ? status : STATUS_SUCCESS;
}
