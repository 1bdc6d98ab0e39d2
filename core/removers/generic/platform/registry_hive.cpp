#include "platform/registry_hive.h"

#include "platform/host_names.h"
#include "platform/host_paths.h"
#include "platform/nt_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

namespace {

std::mutex gLock;
TRegistryHiveLocator gLocator;
// Open hives by canonical host path. Entries die with their last key handle,
// so a hive is read afresh once nothing holds it.
std::map<std::string, std::weak_ptr<TRegistryHive>> gHives;

NTSTATUS DefaultLocator(std::u16string_view hiveName, std::string* hostPath) {
  std::u16string ntPath = u"\\SystemRoot\\System32\\config\\";
  ntPath += hiveName;
  return PlatformResolveHostPath(ntPath, hostPath);
}

NTSTATUS StatusFromErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return STATUS_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return STATUS_DISK_FULL;
    case ENOMEM:
      return STATUS_NO_MEMORY;
    default:
      return STATUS_REGISTRY_IO_FAILED;
  }
}

// The base block's length of the bins must be whole pages that the file
// holds: the hive library trusts it when it grows the hive, and a hive that
// claims more than the file has is not one to write to.
bool BaseBlockFits(const std::string& path, uint64_t fileSize, bool* dirty) {
  uint8_t header[0x30];
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = pread(fd, header, sizeof header, 0);
  close(fd);
  if (got != static_cast<ssize_t>(sizeof header) || std::memcmp(header, "regf", 4) != 0) return false;
  auto get32 = [&](size_t at) {
    return static_cast<uint32_t>(header[at]) | static_cast<uint32_t>(header[at + 1]) << 8 |
           static_cast<uint32_t>(header[at + 2]) << 16 | static_cast<uint32_t>(header[at + 3]) << 24;
  };
  const uint32_t bins = get32(0x28);
  *dirty = get32(0x04) != get32(0x08);
  return bins != 0 && bins % 0x1000 == 0 && uint64_t{bins} + 0x1000 <= fileSize;
}

}  // namespace

std::mutex& RegistryLock() { return gLock; }

void RegistrySetHiveLocator(TRegistryHiveLocator locator) {
  std::lock_guard<std::mutex> guard(gLock);
  gLocator = std::move(locator);
}

NTSTATUS RegistryLocateHive(std::u16string_view hiveName, std::string* hostPath) {
  TRegistryHiveLocator locator;
  {
    std::lock_guard<std::mutex> guard(gLock);
    locator = gLocator;
  }
  return locator ? locator(hiveName, hostPath) : DefaultLocator(hiveName, hostPath);
}

NTSTATUS TRegistryHive::Open(const std::string& hostPath, bool isSystemHive,
                             std::shared_ptr<TRegistryHive>* out) {
  char resolved[PATH_MAX];
  struct stat st;
  if (!realpath(hostPath.c_str(), resolved) || stat(resolved, &st) != 0 || !S_ISREG(st.st_mode))
    return STATUS_OBJECT_NAME_NOT_FOUND;
  const std::string key = resolved;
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
  if (!BaseBlockFits(key, static_cast<uint64_t>(st.st_size), &dirty)) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Write mode reads the whole file into memory, so later changes never
  // depend on the file staying as it was.
  hive_h* h = hivex_open(key.c_str(), HIVEX_OPEN_WRITE);
  if (!h) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::shared_ptr<TRegistryHive> hive(new TRegistryHive(key, isSystemHive, h));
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
  Hive = hivex_open(HostPath.c_str(), HIVEX_OPEN_WRITE);
}

NTSTATUS TRegistryHive::Commit() {
  Invalidate();
  if (!Hive) return STATUS_REGISTRY_IO_FAILED;
  if (Dirty) {
    Reload();
    return STATUS_REGISTRY_IO_FAILED;
  }
  const size_t slash = HostPath.rfind('/');
  const std::string dir = slash == 0 ? "/" : HostPath.substr(0, slash);
  std::string temp = HostPath + ".purgix-XXXXXX";
  NTSTATUS status = STATUS_SUCCESS;
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    status = StatusFromErrno(errno);
    Reload();
    return status;
  }
  // The new file keeps the hive's permission bits.
  struct stat st;
  if (stat(HostPath.c_str(), &st) == 0) (void)fchmod(fd, st.st_mode & 07777);
  if (hivex_commit(Hive, temp.c_str(), 0) != 0) {
    status = StatusFromErrno(errno);
  } else if (fsync(fd) != 0) {
    status = StatusFromErrno(errno);
  }
  if (close(fd) != 0 && NT_SUCCESS(status)) status = StatusFromErrno(errno);
  if (NT_SUCCESS(status) && rename(temp.c_str(), HostPath.c_str()) != 0)
    status = StatusFromErrno(errno);
  if (!NT_SUCCESS(status)) {
    unlink(temp.c_str());
    Reload();
    return status;
  }
  int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    (void)fsync(dirFd);
    close(dirFd);
  }
  return STATUS_SUCCESS;
}
