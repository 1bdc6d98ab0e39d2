#include "platform/host_paths.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/host_names.h"
#include "platform/posix_file.h"
#include "platform/posix_status.h"
#include "platform/state_folder.h"

extern char** environ;

namespace {

constexpr int kMaxLinks = 40;

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && PlatformEqualNoCase(s.substr(0, prefix.size()), prefix);
}

// The host folder a drive letter names, before any check; empty when unmapped.
std::string DriveFolder(char16_t letter, bool* fromWinePrefix) {
  *fromWinePrefix = false;
  char upper = static_cast<char>(PlatformUpcaseChar(letter));
  std::string name = std::string("PURGIX_DRIVE_") + upper;
  const char* value = std::getenv(name.c_str());
  // A folder given relative to wherever the program was started is no
  // drive (PlatformDriveMapProblems names it).
  if (value && *value) return value[0] == '/' ? value : std::string();
  const char* prefix = std::getenv("WINEPREFIX");
  // The same rule as for the variables: a relative prefix is no drive map.
  if (prefix && *prefix == '/') {
    char lower = static_cast<char>(upper - 'A' + 'a');
    *fromWinePrefix = true;
    return std::string(prefix) + "/dosdevices/" + lower + ":";
  }
  return {};
}

std::string JoinHost(const std::string& root, const std::vector<std::string>& parts, size_t count) {
  std::string r = root;
  for (size_t i = 0; i < count; ++i) {
    if (r.empty() || r.back() != '/') r += '/';
    r += parts[i];
  }
  return r;
}

struct TPending {
  std::string Host;      // host spelling to try exactly
  std::u16string Name;   // Windows spelling for the case-insensitive match (may be empty)
  bool FromLink = false;
};

// Finds the entry of the folder `dirFd` that `want` names: exact spelling
// first, then the first case-insensitive match in byte order of the host
// names. Everything goes relative to the folder's descriptor, so the depth of
// a tree is not limited by the length of its host paths.
NTSTATUS MatchEntry(int dirFd, const TPending& want, std::string* hostName,
                    struct stat* exactStat = nullptr, bool* haveStat = nullptr) {
  struct stat st;
  if (haveStat) *haveStat = false;
  if (!want.Host.empty()) {
    if (fstatat(dirFd, want.Host.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      *hostName = want.Host;
      if (exactStat) *exactStat = st;
      if (haveStat) *haveStat = true;
      return STATUS_SUCCESS;
    }
    if (errno == ENOTDIR) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (errno != ENOENT && errno != ENAMETOOLONG) return PlatformStatusFromErrno(errno);
  }
  if (want.Name.empty()) return STATUS_OBJECT_NAME_NOT_FOUND;
  int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return errno == ENOENT || errno == ENOTDIR ? STATUS_OBJECT_PATH_NOT_FOUND
                                                             : PlatformStatusFromErrno(errno);
  DIR* d = fdopendir(listFd);
  if (!d) {
    NTSTATUS s = PlatformStatusFromErrno(errno);
    close(listFd);
    return s;
  }
  bool found = false;
  std::string best;
  std::u16string wide;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    wide = PlatformHostToWindowsName(n);
    if (!PlatformEqualNoCase(wide, want.Name)) continue;
    if (!found || n < best) best = n;
    found = true;
  }
  closedir(d);
  if (!found) return STATUS_OBJECT_NAME_NOT_FOUND;
  *hostName = std::move(best);
  return STATUS_SUCCESS;
}

// The open folders of a resolution below the drive's folder, whose
// descriptor is borrowed (the drive's own, kept for the run).
class TFolderChain {
 public:
  explicit TFolderChain(int rootFd) : RootFd(rootFd) {}
  TFolderChain(const TFolderChain&) = delete;
  TFolderChain& operator=(const TFolderChain&) = delete;
  ~TFolderChain() {
    for (int fd : Fds) close(fd);
  }
  int Top() const { return Fds.empty() ? RootFd : Fds.back(); }
  // Enters the folder `name` of the current one, never through a link.
  NTSTATUS Enter(const std::string& name) {
    int fd = openat(Top(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return PlatformStatusFromErrno(errno);
    Fds.push_back(fd);
    return STATUS_SUCCESS;
  }
  void Leave() {
    if (Fds.empty()) return;
    close(Fds.back());
    Fds.pop_back();
  }
  void BackToRoot() {
    while (!Fds.empty()) Leave();
  }
  // Hands the current folder's descriptor to the caller; -1 for the drive's
  // folder, which stays borrowed.
  int TakeTop() {
    if (Fds.empty()) return -1;
    int fd = Fds.back();
    Fds.pop_back();
    return fd;
  }

 private:
  int RootFd;
  std::vector<int> Fds;
};

// A drive letter's folder as this run found it: the setting it came from,
// its canonical name and a descriptor every open below it starts from.
struct TDriveRoot {
  std::string Setting;
  bool FromWinePrefix = false;
  std::string Canonical;
  int Fd = -1;
  dev_t Device = 0;
  ino_t Inode = 0;
  TDriveRoot() = default;
  TDriveRoot(const TDriveRoot&) = delete;
  TDriveRoot& operator=(const TDriveRoot&) = delete;
  ~TDriveRoot() {
    if (Fd >= 0) close(Fd);
  }
};
using TDriveRootRef = std::shared_ptr<const TDriveRoot>;

std::mutex gDriveLock;
TDriveRootRef gDriveRoots[26];
// The program's state folder (state_folder.h), which paths under
// kPlatformStateNtPrefix name: resolved like a drive of its own, under a
// letter no drive has.
TDriveRootRef gStateRoot;
constexpr char16_t kStateLetter = u'$';
// Set once a run took its drives (PlatformPinDrives); the letters whose
// folder was found moved since, one bit each.
bool gDrivesPinned = false;
uint32_t gMovedDrives = 0;

TDriveRootRef StateRoot() {
  std::lock_guard<std::mutex> guard(gDriveLock);
  return gStateRoot;
}

// Whether the letter's setting still names the folder `kept` was resolved
// from, by DriveFolder's rules, without building the folder's name (this
// is asked before every open).
bool SettingUnchanged(char16_t letter, const TDriveRoot& kept) {
  char name[] = "PURGIX_DRIVE_?";
  name[sizeof name - 2] = static_cast<char>(PlatformUpcaseChar(letter));
  const char* value = std::getenv(name);
  if (value && *value) return !kept.FromWinePrefix && value[0] == '/' && kept.Setting == value;
  const char* prefix = std::getenv("WINEPREFIX");
  if (!prefix || *prefix != '/' || !kept.FromWinePrefix) return false;
  const std::string_view setting = kept.Setting;
  const std::string_view wine = prefix;
  const char tail[] = {'/', 'd', 'o', 's', 'd', 'e', 'v', 'i', 'c', 'e', 's', '/',
                       static_cast<char>(PlatformUpcaseChar(letter) - 'A' + 'a'), ':'};
  return setting.size() == wine.size() + sizeof tail && setting.substr(0, wine.size()) == wine &&
         setting.substr(wine.size()) == std::string_view(tail, sizeof tail);
}

// The folder a drive letter maps to, resolved once for each setting of the
// letter; null when the letter names no usable folder. With `recheck`, a
// kept folder is first checked to be still what the setting names (one
// stat), so a drive folder removed and made again, or a setting that is a
// link turned elsewhere, is resolved anew.
TDriveRootRef KeptDriveRoot(char16_t letter, bool recheck) {
  if (letter == kStateLetter) return StateRoot();
  if (!IsAsciiLetter(letter)) return nullptr;
  const size_t slot = static_cast<size_t>(PlatformUpcaseChar(letter) - u'A');
  TDriveRootRef known;
  bool pinned;
  {
    std::lock_guard<std::mutex> guard(gDriveLock);
    known = gDriveRoots[slot];
    pinned = gDrivesPinned;
  }
  if (pinned) {
    // The drives of a run are the folders it started with: a setting whose
    // folder was renamed, replaced or turned elsewhere since leads nowhere
    // for the rest of the run, never to a new root.
    if (!known) return nullptr;
    struct stat st;
    if (!recheck ||
        (stat(known->Setting.c_str(), &st) == 0 && st.st_dev == known->Device && st.st_ino == known->Inode))
      return known;
    std::lock_guard<std::mutex> guard(gDriveLock);
    gMovedDrives |= 1u << slot;
    return nullptr;
  }
  if (known && SettingUnchanged(letter, *known)) {
    struct stat st;
    if (!recheck ||
        (stat(known->Setting.c_str(), &st) == 0 && st.st_dev == known->Device && st.st_ino == known->Inode))
      return known;
  }
  bool fromWinePrefix;
  std::string folder = DriveFolder(letter, &fromWinePrefix);
  if (folder.empty()) return nullptr;
  const size_t index = static_cast<size_t>(PlatformUpcaseChar(letter) - u'A');
  {
    std::lock_guard<std::mutex> guard(gDriveLock);
    const TDriveRootRef& kept = gDriveRoots[index];
    if (kept && kept->Setting == folder && kept->FromWinePrefix == fromWinePrefix) {
      struct stat st;
      if (!recheck || (stat(folder.c_str(), &st) == 0 && st.st_dev == kept->Device && st.st_ino == kept->Inode))
        return kept;
    }
  }
  char* real = realpath(folder.c_str(), nullptr);
  if (!real) return nullptr;
  auto root = std::make_shared<TDriveRoot>();
  root->Canonical = real;
  std::free(real);
  // A Wine prefix links one letter (z:) to the host's root: that is the
  // host, not a Windows drive, and a scan of every drive must not walk it.
  if (fromWinePrefix && root->Canonical == "/") return nullptr;
  root->Fd = open(root->Canonical.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root->Fd < 0) return nullptr;
  struct stat st;
  if (fstat(root->Fd, &st) != 0) return nullptr;
  root->Device = st.st_dev;
  root->Inode = st.st_ino;
  root->Setting = std::move(folder);
  root->FromWinePrefix = fromWinePrefix;
  std::lock_guard<std::mutex> guard(gDriveLock);
  gDriveRoots[index] = root;
  return root;
}

// The kept drive whose canonical folder is `canonical`, if any.
TDriveRootRef KeptDriveRootNamed(const std::string& canonical) {
  std::lock_guard<std::mutex> guard(gDriveLock);
  if (gStateRoot && gStateRoot->Canonical == canonical) return gStateRoot;
  for (const TDriveRootRef& root : gDriveRoots)
    if (root && root->Canonical == canonical) return root;
  return nullptr;
}

struct TParsed {
  char16_t Letter = 0;
  bool SystemRoot = false;
  bool TrailingSeparator = false;
  // Views into the path parsed, which outlives its parse.
  std::vector<std::u16string_view> Components;
};

NTSTATUS SplitComponents(std::u16string_view rest, TParsed* out) {
  size_t start = 0;
  while (start < rest.size()) {
    size_t end = rest.find(u'\\', start);
    if (end == std::u16string_view::npos) end = rest.size();
    std::u16string_view part = rest.substr(start, end - start);
    if (part.empty()) return STATUS_OBJECT_NAME_INVALID;  // "\\" inside the path
    if (part != u"." && part != u".." && !PlatformIsWindowsName(part))
      return STATUS_OBJECT_NAME_INVALID;
    out->Components.emplace_back(part);
    if (end == rest.size()) break;
    start = end + 1;
    if (start == rest.size()) out->TrailingSeparator = true;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ParseNtPath(std::u16string_view path, TParsed* out) {
  if (path.size() > 32767) return STATUS_OBJECT_NAME_INVALID;
  static constexpr std::u16string_view kDosPrefixes[] = {u"\\??\\", u"\\DosDevices\\",
                                                         u"\\Global??\\"};
  for (std::u16string_view prefix : kDosPrefixes) {
    if (!StartsWithNoCase(path, prefix)) continue;
    std::u16string_view rest = path.substr(prefix.size());
    if (rest.size() >= 2 && IsAsciiLetter(rest[0]) && rest[1] == u':' &&
        (rest.size() == 2 || rest[2] == u'\\')) {
      out->Letter = PlatformUpcaseChar(rest[0]);
      return rest.size() > 3 ? SplitComponents(rest.substr(3), out) : STATUS_SUCCESS;
    }
    // A device name that is not a drive letter: no such device here.
    return rest.find(u'\\') == std::u16string_view::npos ? STATUS_OBJECT_NAME_NOT_FOUND
                                                         : STATUS_OBJECT_PATH_NOT_FOUND;
  }
  static constexpr std::u16string_view kState = kPlatformStateNtPrefix;
  if (StartsWithNoCase(path, kState.substr(0, kState.size() - 1)) &&
      (path.size() == kState.size() - 1 || path[kState.size() - 1] == u'\\')) {
    out->Letter = kStateLetter;
    return path.size() > kState.size() ? SplitComponents(path.substr(kState.size()), out) : STATUS_SUCCESS;
  }
  static constexpr std::u16string_view kSystemRoot = u"\\SystemRoot";
  if (StartsWithNoCase(path, kSystemRoot) &&
      (path.size() == kSystemRoot.size() || path[kSystemRoot.size()] == u'\\')) {
    out->Letter = u'C';
    out->SystemRoot = true;
    return path.size() > kSystemRoot.size() + 1
               ? SplitComponents(path.substr(kSystemRoot.size() + 1), out)
               : STATUS_SUCCESS;
  }
  // Other object directories (\Device, \Registry, ...) hold no files here.
  if (!path.empty() && path[0] == u'\\') return STATUS_OBJECT_PATH_NOT_FOUND;
  return STATUS_OBJECT_PATH_SYNTAX_BAD;
}

// The Windows folder of the system drive: "Windows", else "WINNT", matched
// without regard to case; "Windows" when neither exists.
std::u16string WindowsFolderName(int rootFd) {
  for (std::u16string_view name : {std::u16string_view(u"Windows"), std::u16string_view(u"WINNT")}) {
    TPending want;
    PlatformUtf16ToUtf8(name, &want.Host);
    want.Name = name;
    std::string host;
    struct stat st;
    if (MatchEntry(rootFd, want, &host) == STATUS_SUCCESS && fstatat(rootFd, host.c_str(), &st, 0) == 0 &&
        S_ISDIR(st.st_mode))
      return std::u16string(name);
  }
  return u"Windows";
}

// A folder a recent resolution or listing went through, and how the path
// to it was spelt: a later path in the same folder, spelt the same, needs
// only its last component matched. A folder kept from its own listing also
// holds what the listing saw of each entry (its host name and kind), so an
// entry just listed is not looked at again before it is opened: the open
// is held to that kind, and resolves in full when it differs.
struct TKeptFolder {
  TDriveRootRef Root;
  int Fd = -1;  // -1: the drive's folder itself
  dev_t Device = 0;
  ino_t Inode = 0;
  std::string Relative;
  char16_t Letter = 0;
  bool SystemRoot = false;
  std::vector<std::u16string> Components;
  bool HasListing = false;
  std::vector<std::pair<std::string, mode_t>> Listed;
  std::vector<uint32_t> ByHost;  // places in Listed, in byte order of the host names
  // The NT path of the folder as it was spelt, with its final '\'.
  std::u16string NtPrefix;
  TKeptFolder() = default;
  TKeptFolder(const TKeptFolder&) = delete;
  TKeptFolder& operator=(const TKeptFolder&) = delete;
  ~TKeptFolder() { Forget(); }
  void Forget() {
    if (Fd >= 0) close(Fd);
    Fd = -1;
    Root.reset();
    Components.clear();
    HasListing = false;
    Listed.clear();
    ByHost.clear();
    NtPrefix.clear();
  }
  int FolderFd() const { return Fd >= 0 ? Fd : Root->Fd; }
  bool IsFolder(const TDriveRootRef& root, char16_t letter, bool systemRoot,
                const std::vector<std::u16string_view>& components, size_t count) const {
    if (!Root || Root != root || Letter != letter || SystemRoot != systemRoot) return false;
    if (count != Components.size()) return false;
    for (size_t i = 0; i < count; ++i)
      if (components[i] != Components[i]) return false;
    return true;
  }
  bool Holds(const TDriveRootRef& root, const TParsed& parsed) const {
    return !parsed.Components.empty() &&
           IsFolder(root, parsed.Letter, parsed.SystemRoot, parsed.Components, parsed.Components.size() - 1);
  }
  // The kind the folder's listing gave `host`; 0 when it did not list it.
  mode_t ListedKind(const std::string& host) const {
    auto it = std::lower_bound(ByHost.begin(), ByHost.end(), host,
                               [this](uint32_t i, const std::string& h) { return Listed[i].first < h; });
    return it != ByHost.end() && Listed[*it].first == host ? Listed[*it].second : 0;
  }
};

// A walk goes down and comes back up: the folders of the current branch are
// kept, most recent first.
constexpr size_t kKeptFolders = 8;
thread_local std::vector<std::unique_ptr<TKeptFolder>> tKeptFolders;

// The kept folder `parsed` lies in, moved to the front; null when none.
TKeptFolder* FindKeptFolder(const TDriveRootRef& root, const TParsed& parsed) {
  for (size_t i = 0; i < tKeptFolders.size(); ++i) {
    if (!tKeptFolders[i]->Holds(root, parsed)) continue;
    std::rotate(tKeptFolders.begin(), tKeptFolders.begin() + static_cast<std::ptrdiff_t>(i),
                tKeptFolders.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return tKeptFolders.front().get();
  }
  return nullptr;
}

// A slot for a folder to keep, at the front: the one that keeps the same
// folder already, else an unused one, else the least recent.
TKeptFolder& KeepFolderSlot(const TDriveRootRef& root, char16_t letter, bool systemRoot,
                            const std::vector<std::u16string_view>& components, size_t count) {
  size_t slot = tKeptFolders.size();
  for (size_t i = 0; i < tKeptFolders.size() && slot == tKeptFolders.size(); ++i)
    if (tKeptFolders[i]->IsFolder(root, letter, systemRoot, components, count)) slot = i;
  if (slot == tKeptFolders.size()) {
    if (tKeptFolders.size() < kKeptFolders) tKeptFolders.push_back(std::make_unique<TKeptFolder>());
    slot = tKeptFolders.size() - 1;
  }
  std::rotate(tKeptFolders.begin(), tKeptFolders.begin() + static_cast<std::ptrdiff_t>(slot),
              tKeptFolders.begin() + static_cast<std::ptrdiff_t>(slot) + 1);
  TKeptFolder& kept = *tKeptFolders.front();
  kept.Forget();
  return kept;
}

// True when the path's spelling alone decides which folders it passes
// through ("." and ".." step around).
bool PlainComponents(const TParsed& parsed) {
  for (std::u16string_view c : parsed.Components)
    if (c == u"." || c == u"..") return false;
  return !parsed.Components.empty();
}

void NoteLast(const struct stat& st, THostPath* out) {
  out->Known = true;
  out->Mode = st.st_mode;
  out->Device = st.st_dev;
  out->Inode = st.st_ino;
}

NTSTATUS Walk(const TDriveRootRef& root, std::u16string_view ntPath, const TParsed& parsed, THostPath* out,
              bool keepFolder, bool followLast = true) {
  TFolderChain folders(root->Fd);
  // Pending components, the next one last.
  std::vector<TPending> pending;
  for (auto it = parsed.Components.rbegin(); it != parsed.Components.rend(); ++it) {
    TPending p;
    // A name no host name maps to is only ever matched (it cannot be made).
    if (*it != u"." && *it != u".." && !PlatformWindowsToHostName(*it, &p.Host)) p.Host.clear();
    if (*it == u"." || *it == u"..") PlatformUtf16ToUtf8(*it, &p.Host);
    p.Name = *it;
    pending.push_back(std::move(p));
  }
  if (parsed.SystemRoot) {
    TPending p;
    p.Name = WindowsFolderName(folders.Top());
    PlatformUtf16ToUtf8(p.Name, &p.Host);
    pending.push_back(std::move(p));
  }

  std::vector<std::string> cur;
  int links = 0;
  bool exists = true;
  bool lastIsDir = true;
  struct stat lastStat {};
  bool haveLastStat = false;
  // The folder last entered (valid while the walk only goes down).
  dev_t topDevice = root->Device;
  ino_t topInode = root->Inode;
  while (!pending.empty()) {
    TPending item = std::move(pending.back());
    pending.pop_back();
    if (item.Host == ".") continue;
    if (item.Host == "..") {
      if (cur.empty()) return item.FromLink ? STATUS_ACCESS_DENIED : STATUS_OBJECT_NAME_INVALID;
      cur.pop_back();
      folders.Leave();
      continue;
    }
    std::string host;
    struct stat st;
    bool haveStat = false;
    NTSTATUS s = MatchEntry(folders.Top(), item, &host, &st, &haveStat);
    bool isLast = pending.empty();
    if (s == STATUS_OBJECT_NAME_NOT_FOUND) {
      if (!isLast) return STATUS_OBJECT_PATH_NOT_FOUND;
      if (item.Host.empty()) return STATUS_OBJECT_NAME_INVALID;
      cur.push_back(item.Host);
      exists = false;
      break;
    }
    if (s != STATUS_SUCCESS) return s;
    if (!haveStat && fstatat(folders.Top(), host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return PlatformStatusFromErrno(errno);
    if (S_ISLNK(st.st_mode) && !followLast && isLast) {
      // The link itself is what is asked for.
      lastIsDir = false;
      lastStat = st;
      haveLastStat = true;
      cur.push_back(std::move(host));
      keepFolder = false;
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return STATUS_REPARSE_POINT_NOT_RESOLVED;
      std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
      ssize_t n = readlinkat(folders.Top(), host.c_str(), buf.data(), buf.size());
      if (n < 0) return PlatformStatusFromErrno(errno);
      if (static_cast<size_t>(n) >= buf.size()) return STATUS_REPARSE_POINT_NOT_RESOLVED;
      std::string target(buf.data(), static_cast<size_t>(n));
      if (target.empty()) return STATUS_REPARSE_POINT_NOT_RESOLVED;
      if (target[0] == '/') {
        const std::string& rootName = root->Canonical;
        if (rootName != "/") {
          if (target.compare(0, rootName.size(), rootName) != 0 ||
              (target.size() > rootName.size() && target[rootName.size()] != '/'))
            return STATUS_ACCESS_DENIED;
          target.erase(0, rootName.size());
        }
        cur.clear();
        folders.BackToRoot();
      }
      std::vector<TPending> parts;
      size_t start = 0;
      while (start <= target.size()) {
        size_t end = target.find('/', start);
        if (end == std::string::npos) end = target.size();
        if (end > start) {
          TPending p;
          p.Host = target.substr(start, end - start);
          p.Name = PlatformHostToWindowsName(p.Host);
          p.FromLink = true;
          parts.push_back(std::move(p));
        }
        start = end + 1;
      }
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(std::move(*it));
      continue;
    }
    lastIsDir = S_ISDIR(st.st_mode);
    if (!isLast && !lastIsDir) return STATUS_OBJECT_PATH_NOT_FOUND;
    if (!pending.empty()) {
      s = folders.Enter(host);
      if (s != STATUS_SUCCESS) return s;
      topDevice = st.st_dev;
      topInode = st.st_ino;
    } else {
      lastStat = st;
      haveLastStat = true;
    }
    cur.push_back(std::move(host));
  }
  if (exists && parsed.TrailingSeparator && !lastIsDir) return STATUS_OBJECT_NAME_INVALID;
  out->Root = root->Canonical;
  out->Relative = cur.empty() ? std::string() : JoinHost(std::string(), cur, cur.size()).substr(1);
  out->Exists = exists;
  if (exists && haveLastStat) NoteLast(lastStat, out);
  // The folder the last component was found in is kept for the next
  // resolution when the path's own spelling led there (no link, no "..").
  if (keepFolder && links == 0 && !cur.empty() && PlainComponents(parsed) &&
      cur.size() == parsed.Components.size() + (parsed.SystemRoot ? 1 : 0)) {
    TKeptFolder& kept = KeepFolderSlot(root, parsed.Letter, parsed.SystemRoot, parsed.Components,
                                       parsed.Components.size() - 1);
    kept.Root = root;
    kept.Fd = folders.TakeTop();
    kept.Device = topDevice;
    kept.Inode = topInode;
    kept.Relative = JoinHost(std::string(), cur, cur.size() - 1);
    if (!kept.Relative.empty()) kept.Relative.erase(0, 1);
    kept.Letter = parsed.Letter;
    kept.SystemRoot = parsed.SystemRoot;
    kept.Components.assign(parsed.Components.begin(), parsed.Components.end() - 1);
    // A path that ends in a separator names its last folder twice over:
    // only the parsed form finds this one.
    if (!parsed.TrailingSeparator) kept.NtPrefix.assign(ntPath.substr(0, ntPath.rfind(u'\\') + 1));
  }
  return STATUS_SUCCESS;
}

// Resolves the path's last component in the kept folder; false when the
// path does not lie in it, or when what is found there (a link, nothing)
// needs the full resolution's handling.
bool ResolveInFolder(const TDriveRootRef& root, const TKeptFolder& kept, std::u16string_view last,
                     bool trailingSeparator, THostPath* out, NTSTATUS* status) {
  TPending item;
  if (!PlatformWindowsToHostName(last, &item.Host)) item.Host.clear();
  item.Name = last;
  std::string host;
  struct stat st;
  bool haveStat = false;
  if (const mode_t kind = item.Host.empty() || !kept.HasListing ? 0 : kept.ListedKind(item.Host);
      S_ISREG(kind) || S_ISDIR(kind)) {
    // Listed so, spelt so: the open that follows is held to that kind.
    if (trailingSeparator && !S_ISDIR(kind)) {
      *status = STATUS_OBJECT_NAME_INVALID;
      return true;
    }
    out->Root = root->Canonical;
    out->Relative = kept.Relative.empty() ? item.Host : kept.Relative + "/" + item.Host;
    out->Exists = true;
    out->FromKeptFolder = true;
    out->KindOnly = true;
    out->Mode = kind;
    *status = STATUS_SUCCESS;
    return true;
  }
  if (!item.Host.empty() && PlatformListedEntry(kept.Device, kept.Inode, item.Host, &st)) {
    host = item.Host;  // just listed: spelt so, and seen
    haveStat = true;
  } else if (MatchEntry(kept.FolderFd(), item, &host, &st, &haveStat) != STATUS_SUCCESS) {
    return false;
  }
  if (!haveStat && fstatat(kept.FolderFd(), host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISLNK(st.st_mode)) return false;
  if (trailingSeparator && !S_ISDIR(st.st_mode)) {
    *status = STATUS_OBJECT_NAME_INVALID;
    return true;
  }
  out->Root = root->Canonical;
  out->Relative = kept.Relative.empty() ? host : kept.Relative + "/" + host;
  out->Exists = true;
  out->FromKeptFolder = true;
  NoteLast(st, out);
  *status = STATUS_SUCCESS;
  return true;
}

bool ResolveInKeptFolder(const TDriveRootRef& root, const TParsed& parsed, THostPath* out, NTSTATUS* status) {
  if (!PlainComponents(parsed)) return false;
  const TKeptFolder* found = FindKeptFolder(root, parsed);
  if (!found) return false;
  return ResolveInFolder(root, *found, parsed.Components.back(), parsed.TrailingSeparator, out, status);
}

// The same for a path spelt exactly as a kept folder's path followed by one
// plain name, found without taking the path apart.
bool ResolveSpeltInKeptFolder(std::u16string_view ntPath, THostPath* out, NTSTATUS* status) {
  for (size_t i = 0; i < tKeptFolders.size(); ++i) {
    const TKeptFolder& kept = *tKeptFolders[i];
    const std::u16string_view prefix = kept.NtPrefix;
    if (!kept.Root || prefix.empty() || ntPath.size() <= prefix.size() || ntPath.substr(0, prefix.size()) != prefix)
      continue;
    const std::u16string_view last = ntPath.substr(prefix.size());
    if (last.find(u'\\') != std::u16string_view::npos) continue;  // deeper: another kept folder may hold it
    if (last == u"." || last == u".." || !PlatformIsWindowsName(last)) return false;
    // The drive's setting still names the folder kept.
    if (KeptDriveRoot(kept.Letter, false) != kept.Root) return false;
    std::rotate(tKeptFolders.begin(), tKeptFolders.begin() + static_cast<std::ptrdiff_t>(i),
                tKeptFolders.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    const TKeptFolder& front = *tKeptFolders.front();
    return ResolveInFolder(front.Root, front, last, false, out, status);
  }
  return false;
}

}  // namespace

void PlatformPinDrives() {
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) KeptDriveRoot(letter, true);
  std::lock_guard<std::mutex> guard(gDriveLock);
  gDrivesPinned = true;
  gMovedDrives = 0;
}

bool PlatformDriveMoved(char16_t letter, std::string* folder) {
  if (!IsAsciiLetter(letter)) return false;
  const size_t slot = static_cast<size_t>(PlatformUpcaseChar(letter) - u'A');
  std::lock_guard<std::mutex> guard(gDriveLock);
  if (!(gMovedDrives & (1u << slot)) || !gDriveRoots[slot]) return false;
  if (folder) *folder = gDriveRoots[slot]->Setting;
  return true;
}

NTSTATUS PlatformDriveRoot(char16_t letter, std::string* root) {
  if (!IsAsciiLetter(letter)) return STATUS_OBJECT_PATH_NOT_FOUND;
  bool fromWinePrefix;
  std::string folder = DriveFolder(letter, &fromWinePrefix);
  if (folder.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
  char* real = realpath(folder.c_str(), nullptr);
  if (!real) return STATUS_OBJECT_PATH_NOT_FOUND;
  std::string canonical = real;
  std::free(real);
  // A Wine prefix links one letter (z:) to the host's root: that is the
  // host, not a Windows drive, and a scan of every drive must not walk it.
  if (fromWinePrefix && canonical == "/") return STATUS_OBJECT_PATH_NOT_FOUND;
  struct stat st;
  if (stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return STATUS_OBJECT_PATH_NOT_FOUND;
  *root = std::move(canonical);
  return STATUS_SUCCESS;
}

NTSTATUS PlatformResolveHostPathEx(std::u16string_view ntPath, THostPath* out) {
  TParsed parsed;
  NTSTATUS s = ParseNtPath(ntPath, &parsed);
  if (s != STATUS_SUCCESS) return s;
  TDriveRootRef root = KeptDriveRoot(parsed.Letter, true);
  if (!root) return STATUS_OBJECT_PATH_NOT_FOUND;
  return Walk(root, ntPath, parsed, out, false);
}

NTSTATUS PlatformResolveLinkItself(std::u16string_view ntPath, THostPath* out) {
  TParsed parsed;
  NTSTATUS s = ParseNtPath(ntPath, &parsed);
  if (s != STATUS_SUCCESS) return s;
  TDriveRootRef root = KeptDriveRoot(parsed.Letter, true);
  if (!root) return STATUS_OBJECT_PATH_NOT_FOUND;
  return Walk(root, ntPath, parsed, out, false, false);
}

NTSTATUS PlatformResolveForOpen(std::u16string_view ntPath, THostPath* out) {
  NTSTATUS s;
  if (ntPath.size() <= 32767 && ResolveSpeltInKeptFolder(ntPath, out, &s)) return s;
  TParsed parsed;
  s = ParseNtPath(ntPath, &parsed);
  if (s != STATUS_SUCCESS) return s;
  // A path in the kept folder needs no look at the drive's folder: the
  // open that follows is held to what was found, and resolves in full when
  // it differs.
  if (TDriveRootRef root = KeptDriveRoot(parsed.Letter, false); root && ResolveInKeptFolder(root, parsed, out, &s))
    return s;
  TDriveRootRef root = KeptDriveRoot(parsed.Letter, true);
  if (!root) return STATUS_OBJECT_PATH_NOT_FOUND;
  return Walk(root, ntPath, parsed, out, true);
}

void PlatformInstallStateRoot(int fd, const std::string& canonical) {
  TDriveRootRef root;
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0) {
    if (TDriveRootRef kept = StateRoot();
        kept && kept->Canonical == canonical && kept->Device == st.st_dev && kept->Inode == st.st_ino)
      return;
    auto made = std::make_shared<TDriveRoot>();
    made->Fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    made->Canonical = canonical;
    made->Setting = canonical;
    made->Device = st.st_dev;
    made->Inode = st.st_ino;
    if (made->Fd >= 0) root = std::move(made);
  }
  PlatformForgetKeptFolder();
  std::lock_guard<std::mutex> guard(gDriveLock);
  gStateRoot = std::move(root);
}

void PlatformForgetKeptFolder() {
  for (const std::unique_ptr<TKeptFolder>& kept : tKeptFolders) kept->Forget();
}

void PlatformKeepListedFolder(const TPlatformFile& folder) {
  if (folder.Fd < 0 || !folder.IsDirectory) return;
  TParsed parsed;
  if (ParseNtPath(folder.NtPath, &parsed) != STATUS_SUCCESS) return;
  for (std::u16string_view c : parsed.Components)
    if (c == u"." || c == u"..") return;
  TDriveRootRef root = KeptDriveRoot(parsed.Letter, false);
  if (!root || root->Canonical != folder.Path.Root) return;
  const int fd = fcntl(folder.Fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  TKeptFolder& kept =
      KeepFolderSlot(root, parsed.Letter, parsed.SystemRoot, parsed.Components, parsed.Components.size());
  kept.Root = root;
  kept.Fd = fd;
  kept.Device = folder.Device;
  kept.Inode = folder.Inode;
  kept.Relative = folder.Path.Relative;
  kept.Letter = parsed.Letter;
  kept.SystemRoot = parsed.SystemRoot;
  kept.Components.assign(parsed.Components.begin(), parsed.Components.end());
  kept.HasListing = true;
  kept.NtPrefix = folder.NtPath;
  if (kept.NtPrefix.empty() || kept.NtPrefix.back() != u'\\') kept.NtPrefix += u'\\';
  kept.Listed.reserve(folder.Entries.size());
  for (const TDirectoryEntry& e : folder.Entries) {
    // Links are left to the full resolution, which knows where they lead.
    if (e.RefusedLink || e.Host == "." || e.Host == "..") continue;
    kept.Listed.emplace_back(e.Host, e.Kind);
  }
  kept.ByHost.resize(kept.Listed.size());
  for (uint32_t i = 0; i < kept.ByHost.size(); ++i) kept.ByHost[i] = i;
  const auto& listed = kept.Listed;
  std::sort(kept.ByHost.begin(), kept.ByHost.end(),
            [&listed](uint32_t a, uint32_t b) { return listed[a].first < listed[b].first; });
  // Two host names cannot be equal; should a listing repeat one all the
  // same, the name is left to the full resolution.
  for (size_t i = 1; i < kept.ByHost.size(); ++i) {
    auto& a = kept.Listed[kept.ByHost[i - 1]];
    auto& b = kept.Listed[kept.ByHost[i]];
    if (a.first == b.first) a.second = b.second = 0;
  }
}

namespace {
struct TListed {
  bool Valid = false;
  dev_t FolderDevice = 0;
  ino_t FolderInode = 0;
  std::string Host;
  struct stat Stat {};
};
thread_local TListed tListed;
}  // namespace

void PlatformNoteListedEntry(dev_t folderDevice, ino_t folderInode, const std::string& host,
                             const struct stat& st) {
  TListed& l = tListed;
  l.Valid = !S_ISLNK(st.st_mode);
  l.FolderDevice = folderDevice;
  l.FolderInode = folderInode;
  l.Host = host;
  l.Stat = st;
}

bool PlatformListedEntry(dev_t folderDevice, ino_t folderInode, const std::string& host, struct stat* st) {
  const TListed& l = tListed;
  if (!l.Valid || l.FolderDevice != folderDevice || l.FolderInode != folderInode || l.Host != host) return false;
  *st = l.Stat;
  return true;
}

NTSTATUS PlatformResolveHostPath(std::u16string_view ntPath, std::string* hostPath) {
  THostPath path;
  NTSTATUS s = PlatformResolveHostPathEx(ntPath, &path);
  if (s == STATUS_SUCCESS) *hostPath = path.Full();
  return s;
}

bool PlatformHasDriveMap() {
  std::string root;
  for (char16_t c = u'A'; c <= u'Z'; ++c)
    if (PlatformDriveRoot(c, &root) == STATUS_SUCCESS) return true;
  return false;
}

std::string PlatformDriveMapProblems() {
  std::string problems;
  // A variable that looks like a drive setting but names no drive letter
  // (PURGIX_DRIVE_c, PURGIX_DRIVE_CD) would be ignored, and the drive the
  // user meant left unscanned in silence.
  static constexpr std::string_view kDrivePrefix = "PURGIX_DRIVE_";
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view setting = *entry;
    if (setting.substr(0, kDrivePrefix.size()) != kDrivePrefix) continue;
    const size_t equals = setting.find('=');
    const std::string_view suffix = setting.substr(kDrivePrefix.size(), equals - kDrivePrefix.size());
    if (suffix.size() == 1 && suffix[0] >= 'A' && suffix[0] <= 'Z') continue;
    const bool lowerLetter = suffix.size() == 1 && suffix[0] >= 'a' && suffix[0] <= 'z';
    const std::string meant =
        lowerLetter ? std::string(kDrivePrefix) + static_cast<char>(suffix[0] - 'a' + 'A') : "PURGIX_DRIVE_<letter>";
    problems += std::string(setting) + " names no drive: a drive's variable is " + meant +
                ", with one upper-case letter.\n";
  }
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    const std::string name = std::string("PURGIX_DRIVE_") + letter;
    const char* value = std::getenv(name.c_str());
    if (!value || !*value) continue;
    const std::string setting = name + "=" + value;
    struct stat st;
    if (value[0] != '/') {
      problems += setting + " is not an absolute path: name the drive's folder from the root (for example " +
                  name + "=/mnt/windows).\n";
    } else if (stat(value, &st) != 0) {
      problems += setting + ": " + std::strerror(errno) + ".\n";
    } else if (!S_ISDIR(st.st_mode)) {
      problems += setting + ": not a folder.\n";
    }
  }
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix && *prefix && *prefix != '/') {
    problems += std::string("WINEPREFIX=") + prefix +
                " is not an absolute path: name the prefix from the root (for example WINEPREFIX=$HOME/.wine).\n";
  }
  if (problems.empty() && !PlatformHasDriveMap() && prefix && *prefix) {
    struct stat st;
    const std::string dosdevices = std::string(prefix) + "/dosdevices";
    if (stat(dosdevices.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      problems += std::string("WINEPREFIX=") + prefix + " has no dosdevices folder: it is not a Wine prefix.\n";
  }
  return problems;
}

std::string PlatformHostRootLinkLetters() {
  std::string letters;
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    bool fromWinePrefix = false;
    const std::string folder = DriveFolder(static_cast<char16_t>(letter), &fromWinePrefix);
    if (!fromWinePrefix) continue;
    char* real = realpath(folder.c_str(), nullptr);
    if (real && std::string_view(real) == "/") letters += letter;
    std::free(real);
  }
  return letters;
}

std::string PlatformUnmappedDriveReason(char16_t letter) {
  std::string root;
  if (PlatformDriveRoot(letter, &root) == STATUS_SUCCESS) return {};
  if (!IsAsciiLetter(letter)) return "it is no drive letter.";
  const char upper = static_cast<char>(PlatformUpcaseChar(letter));
  const std::string variable = std::string("PURGIX_DRIVE_") + upper;
  bool fromWinePrefix = false;
  const std::string folder = DriveFolder(letter, &fromWinePrefix);
  if (folder.empty())
    return std::string("drive ") + upper + ": is not mapped (set " + variable + "=<folder>).";
  char* real = realpath(folder.c_str(), nullptr);
  const std::string canonical = real ? real : "";
  std::free(real);
  if (fromWinePrefix && canonical == "/")
    return std::string("drive ") + upper +
           ": is the Wine prefix's link to the host's root folder (/), the whole host and no Windows drive, "
           "so it is not scanned. Map each folder to scan as a drive of its own (for example "
           "PURGIX_DRIVE_D=$HOME/Downloads, then D:\\).";
  return std::string("drive ") + upper + ": is mapped to " + folder + ", which is no folder here" +
         (fromWinePrefix ? " (a dosdevices link of WINEPREFIX)." : ".");
}

std::string PlatformNoDriveMapMessage() {
  return "No Windows drive is mapped to a host folder.\n"
         "Set PURGIX_DRIVE_<letter>=<folder> for each drive (for example "
         "PURGIX_DRIVE_C=/mnt/windows),\n"
         "or set WINEPREFIX to a Wine prefix whose dosdevices links map the drives.\n";
}

namespace {

// Opens `rel` below the folder `dirFd` without leaving it and without
// following any link (openat2; openat with O_NOFOLLOW where it is missing).
int OpenBeneathFolder(int dirFd, const char* rel, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // Kernels before 5.6 lack openat2, and some sandboxes refuse it with
  // EPERM; those get openat with O_NOFOLLOW, which still refuses a link in
  // the last component. A real EPERM comes back from openat as well.
  static std::atomic<bool> noOpenat2{false};
  if (!noOpenat2.load(std::memory_order_relaxed)) {
    int fd = static_cast<int>(syscall(SYS_openat2, dirFd, rel, &how, sizeof how));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    if (errno == ENOSYS) noOpenat2.store(true, std::memory_order_relaxed);
  }
  return openat(dirFd, rel, flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Relative paths are opened in pieces of at most this many bytes, each from
// the folder the previous piece reached, so no host call sees a path longer
// than the host allows however deep the tree is.
constexpr size_t kPieceBytes = 2048;

}  // namespace

THostFolder::~THostFolder() {
  if (Fd >= 0) close(Fd);
}

NTSTATUS PlatformResolveInFolder(int dirFd, const THostPath& folder, std::u16string_view name, THostPath* out) {
  if (dirFd < 0) return STATUS_INVALID_HANDLE;
  if (name.empty() || name == u"." || name == u".." || name.find(u'\\') != std::u16string_view::npos ||
      name.find(u'/') != std::u16string_view::npos)
    return STATUS_OBJECT_NAME_INVALID;
  TPending want;
  if (!PlatformWindowsToHostName(name, &want.Host)) want.Host.clear();
  want.Name = name;
  std::string host;
  struct stat st;
  bool haveStat = false;
  NTSTATUS s = MatchEntry(dirFd, want, &host, &st, &haveStat);
  THostPath result;
  result.Root = folder.Root;
  if (s == STATUS_OBJECT_NAME_NOT_FOUND) {
    if (want.Host.empty()) return STATUS_OBJECT_NAME_INVALID;
    host = want.Host;
  } else if (s != STATUS_SUCCESS) {
    return s;
  } else {
    if (!haveStat && fstatat(dirFd, host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PlatformStatusFromErrno(errno);
    result.Exists = true;
    NoteLast(st, &result);
  }
  const int base = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (base < 0) return PlatformStatusFromErrno(errno);
  auto held = std::make_shared<const THostFolder>(base);
  result.Base = std::move(held);
  result.Relative = std::move(host);
  *out = std::move(result);
  return STATUS_SUCCESS;
}

int PlatformOpenBeneath(const THostPath& path, int flags, mode_t mode) {
  std::string_view rel = path.Relative.empty() ? std::string_view(".") : std::string_view(path.Relative);
  if (path.Base) {
    // Relative to the folder a handle holds: never from a name of it.
    const std::string whole(rel);
    return OpenBeneathFolder(path.Base->Fd, whole.c_str(), flags, mode);
  }
  // From the drive's kept descriptor (in one call when the path is short
  // enough, as nearly every path is); only a folder no drive keeps is
  // opened by its name.
  const TDriveRootRef root = KeptDriveRootNamed(path.Root);
  if (root && rel.size() <= kPieceBytes) {
    const std::string whole(rel);
    return OpenBeneathFolder(root->Fd, whole.c_str(), flags, mode);
  }
  int dirFd = root ? fcntl(root->Fd, F_DUPFD_CLOEXEC, 0) : open(path.Root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return -1;
  while (rel.size() > kPieceBytes) {
    size_t cut = rel.rfind('/', kPieceBytes);
    if (cut == std::string_view::npos || cut == 0) {
      close(dirFd);
      errno = ENAMETOOLONG;
      return -1;
    }
    const std::string piece(rel.substr(0, cut));
    int next = OpenBeneathFolder(dirFd, piece.c_str(), O_PATH | O_DIRECTORY, 0);
    int saved = errno;
    close(dirFd);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    dirFd = next;
    rel.remove_prefix(cut + 1);
  }
  const std::string last(rel);
  int fd = OpenBeneathFolder(dirFd, last.c_str(), flags, mode);
  int saved = errno;
  close(dirFd);
  errno = saved;
  return fd;
}

int PlatformOpenParentBeneath(const THostPath& path, std::string* lastName) {
  if (path.IsRoot() || path.Relative.empty()) {
    errno = EBUSY;
    return -1;
  }
  size_t slash = path.Relative.rfind('/');
  THostPath parent;
  parent.Root = path.Root;
  parent.Base = path.Base;
  parent.Exists = true;
  if (slash == std::string::npos) {
    *lastName = path.Relative;
  } else {
    parent.Relative = path.Relative.substr(0, slash);
    *lastName = path.Relative.substr(slash + 1);
  }
  return PlatformOpenBeneath(parent, O_PATH | O_DIRECTORY, 0);
}
