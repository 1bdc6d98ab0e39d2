#include "platform/registry_hive.h"

#include "platform/nt_registry.h"

#include <dirent.h>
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

// Finds `name` in the folder `dir` without regard to ASCII case; an exact
// match wins.
bool FindEntryNoCase(const std::string& dir, const std::string& name, std::string* found) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool ok = false;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, name.c_str()) == 0) {
      *found = e->d_name;
      ok = true;
      break;
    }
    if (!ok && strcasecmp(e->d_name, name.c_str()) == 0) {
      *found = e->d_name;
      ok = true;
    }
  }
  closedir(d);
  return ok;
}

NTSTATUS DefaultLocator(std::u16string_view hiveName, std::string* hostPath) {
  const char* drive = getenv("PURGIX_DRIVE_C");
  if (!drive || !*drive) return STATUS_OBJECT_PATH_NOT_FOUND;
  std::string name;
  if (!RegistryToUtf8(hiveName, &name)) return STATUS_OBJECT_NAME_INVALID;
  std::string path = drive, part;
  if (!FindEntryNoCase(path, "Windows", &part) && !FindEntryNoCase(path, "WINNT", &part))
    return STATUS_OBJECT_PATH_NOT_FOUND;
  path += "/" + part;
  for (const char* step : {"System32", "config"}) {
    if (!FindEntryNoCase(path, step, &part)) return STATUS_OBJECT_PATH_NOT_FOUND;
    path += "/" + part;
  }
  *hostPath = path + "/" + (FindEntryNoCase(path, name, &part) ? part : name);
  return STATUS_SUCCESS;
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

char16_t RegistryUpcase(char16_t c) {
  if (c < 0x80) return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A: upper and lower case alternate in pairs, with the
    // pairing shifted by one in 0x139-0x148 and 0x179-0x17E.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E))
      return (c & 1) ? c : static_cast<char16_t>(c - 1);
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return (c & 1) ? static_cast<char16_t>(c - 1) : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

bool RegistryNamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (RegistryUpcase(a[i]) != RegistryUpcase(b[i])) return false;
  return true;
}

bool RegistryToUtf8(std::u16string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

bool RegistryFromUtf8(std::string_view in, std::u16string* out) {
  out->clear();
  size_t i = 0;
  while (i < in.size()) {
    const uint8_t b = static_cast<uint8_t>(in[i]);
    uint32_t cp;
    size_t n;
    if (b < 0x80) {
      cp = b, n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F, n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F, n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07, n = 4;
    } else {
      return false;
    }
    if (in.size() - i < n) return false;
    for (size_t k = 1; k < n; ++k) {
      const uint8_t c = static_cast<uint8_t>(in[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += n;
  }
  return true;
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
  // Write mode reads the whole file into memory, so later changes never
  // depend on the file staying as it was.
  hive_h* h = hivex_open(key.c_str(), HIVEX_OPEN_WRITE);
  if (!h) return STATUS_OBJECT_NAME_NOT_FOUND;
  std::shared_ptr<TRegistryHive> hive(new TRegistryHive(key, isSystemHive, h));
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
      if (RegistryFromUtf8(name, &wide)) {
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
    if (c.Decoded && RegistryNamesEqual(c.Name, name)) return &c;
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
