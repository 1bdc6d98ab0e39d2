#include "platform/state_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/host_names.h"
#include "platform/host_paths.h"
#include "platform/posix_file.h"

namespace {

// Where the folder is by the environment; empty (with *problem) when no
// place can be named.
std::string ChosenFolder(std::string* problem) {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && *state == '/') return std::string(state) + "/purgix";
  if (geteuid() == 0) return "/var/lib/purgix";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.local/state/purgix";
  *problem = "no folder can be named for the program's repair journals and run lock: set XDG_STATE_HOME "
             "(or HOME) to an absolute path.";
  return {};
}

// Makes the folder and the folders above it that are missing: those above
// for their owner alone too (only the last one is checked, but nothing made
// here needs to be open to others).
bool MakeFolders(const std::string& folder) {
  struct stat st;
  if (lstat(folder.c_str(), &st) == 0) return true;
  for (size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = slash == std::string::npos ? folder : folder.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// Why a folder whose chain of folders up to the host's root is `chain`
// cannot hold the state: it lies on a mapped drive, or (`self` given) a
// drive lies inside it. Empty when neither.
std::string DriveProblem(const std::vector<TPlatformFolderId>& chain, const struct stat* self,
                         const std::string& folder) {
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    std::string root;
    if (PlatformDriveRoot(letter, &root) != STATUS_SUCCESS) continue;
    const int rootFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) continue;
    struct stat rs;
    const bool known = fstat(rootFd, &rs) == 0;
    const std::vector<TPlatformFolderId> rootChain =
        known && self ? PlatformFolderAncestry(rootFd) : std::vector<TPlatformFolderId>();
    close(rootFd);
    if (!known) continue;
    const char drive[] = {static_cast<char>(letter), ':', 0};
    if (PlatformChainHolds(chain, PlatformFolderIdOf(rs)))
      return folder + " lies on drive " + drive + " (" + root +
             "), where the drive's users could reach it: set XDG_STATE_HOME to a folder outside every drive.";
    if (self && PlatformChainHolds(rootChain, PlatformFolderIdOf(*self)))
      return "drive " + std::string(drive) + " (" + root + ") lies inside " + folder +
             ": map a folder outside it, or set XDG_STATE_HOME elsewhere.";
  }
  return {};
}

// Why the folder cannot be made where it is named, looked at before
// anything of it is made: the nearest folder of its path that exists lies
// on a mapped drive. Empty when it does not.
std::string PlaceProblem(const std::string& folder) {
  std::string existing = folder;
  int fd = -1;
  while (fd < 0) {
    fd = open(existing.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || existing.size() <= 1) break;
    const size_t slash = existing.find_last_of('/');
    existing = slash == 0 || slash == std::string::npos ? std::string("/") : existing.substr(0, slash);
  }
  if (fd < 0) return {};  // nothing of it exists to be on a drive: the checks after making it decide
  const std::string problem = DriveProblem(PlatformFolderAncestry(fd), nullptr, folder);
  close(fd);
  return problem;
}

// Why the folder open at `fd` cannot serve, or empty.
std::string Unusable(int fd, const std::string& folder) {
  struct stat st;
  if (fstat(fd, &st) != 0) return folder + ": " + std::strerror(errno) + ".";
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder.";
  if (st.st_uid != geteuid())
    return folder + " belongs to another user (uid " + std::to_string(st.st_uid) +
           "): only a folder of the user the program runs as can hold its repair journals.";
  if (st.st_mode & 077)
    return folder + " can be read or written by other users (mode " + std::to_string((st.st_mode >> 6) & 7) +
           std::to_string((st.st_mode >> 3) & 7) + std::to_string(st.st_mode & 7) +
           "): make it the owner's alone (chmod 700) or remove it.";
  // Outside every drive, and holding none: a drive's users must not reach
  // it, and a scan must not walk into it.
  return DriveProblem(PlatformFolderAncestry(fd), &st, folder);
}

struct TKept {
  std::string Folder;  // as chosen, before it was resolved
  std::string Canonical;
  int Fd = -1;
};

std::mutex gLock;
TKept gKept;

}  // namespace

std::vector<TPlatformFolderId> PlatformFolderAncestry(int fd) {
  std::vector<TPlatformFolderId> chain;
  int at = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  while (at >= 0 && chain.size() < 4096) {
    struct stat st;
    if (fstat(at, &st) != 0) break;
    const TPlatformFolderId id = PlatformFolderIdOf(st);
    if (!chain.empty() && chain.back() == id) break;  // "/" is its own parent
    chain.push_back(id);
    const int up = openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(at);
    at = up;
  }
  if (at >= 0) close(at);
  return chain;
}

bool PlatformChainHolds(const std::vector<TPlatformFolderId>& chain, const TPlatformFolderId& id) {
  for (const TPlatformFolderId& c : chain)
    if (c == id) return true;
  return false;
}

namespace {

std::u16string Wide(const std::string& host) {
  std::u16string out;
  if (PlatformUtf8ToUtf16(host, &out)) return out;
  // Bytes that are no UTF-8: each shown as the replacement character.
  out.clear();
  for (unsigned char c : host) out += c < 0x80 ? static_cast<char16_t>(c) : u'\uFFFD';
  return out;
}

}  // namespace

namespace {

constexpr long kFuseMagic = 0x65735546;

// A folder below `at` named `name`, never through a link and never on a
// FUSE file system; -1 when there is none such.
int OpenFolderBelow(int at, const char* name) {
  const int fd = openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct statfs sf;
  if (fd >= 0 && (fstatfs(fd, &sf) != 0 || sf.f_type == kFuseMagic)) {
    close(fd);
    return -1;
  }
  return fd;
}

// A journal's name as runs make them: "pgx" + 16 hex digits + ".pgxj" or
// ".pgxc" (a journal not yet armed left its file untouched).
bool IsArmedJournalName(const char* name) {
  const size_t n = std::strlen(name);
  if (n != 3 + 16 + 5 || std::strncmp(name, "pgx", 3) != 0) return false;
  for (size_t i = 3; i < 19; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return std::strcmp(name + 19, ".pgxj") == 0 || std::strcmp(name + 19, ".pgxc") == 0;
}

// Adds the journals a state folder open at `fd` (O_PATH) holds, unless it
// is this run's own.
void ListJournals(int fd, const std::string& host, const struct stat& own, size_t limit,
                  std::vector<std::u16string>* out) {
  struct stat st;
  if (fstat(fd, &st) != 0 || (st.st_dev == own.st_dev && st.st_ino == own.st_ino)) return;
  const int list = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = list >= 0 ? fdopendir(list) : nullptr;
  if (!dir) {
    if (list >= 0) close(list);
    return;
  }
  for (size_t seen = 0; out->size() < limit && seen < 4096; ++seen) {
    const dirent* e = readdir(dir);
    if (!e) break;
    if (IsArmedJournalName(e->d_name)) out->push_back(Wide(host + "/" + e->d_name));
  }
  closedir(dir);
}

}  // namespace

std::vector<std::u16string> PlatformOtherUsersJournals(size_t limit) {
  std::vector<std::u16string> found;
  std::string problem;
  const int ownFd = PlatformStateFolderFd(&problem);
  struct stat own {};
  if (ownFd >= 0) {
    fstat(ownFd, &own);
    close(ownFd);
  }
  if (geteuid() != 0) {
    const int fd = open("/var/lib/purgix", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      ListJournals(fd, "/var/lib/purgix", own, limit, &found);
      close(fd);
    }
    return found;
  }
  setpwent();
  for (size_t users = 0; users < 65536 && found.size() < limit; ++users) {
    const passwd* pw = getpwent();
    if (!pw) break;
    if (!pw->pw_dir || pw->pw_dir[0] != '/' || pw->pw_uid == 0) continue;
    const std::string home = pw->pw_dir;
    // The home as the user database names it (it may lie behind a link of
    // the system's), and nothing below it through a link.
    int fd = open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    struct statfs sf;
    if (fd >= 0 && (fstatfs(fd, &sf) != 0 || sf.f_type == kFuseMagic)) {
      close(fd);
      fd = -1;
    }
    for (const char* part : {".local", "state", "purgix"}) {
      if (fd < 0) break;
      const int next = OpenFolderBelow(fd, part);
      close(fd);
      fd = next;
    }
    if (fd < 0) continue;
    ListJournals(fd, home + "/.local/state/purgix", own, limit, &found);
    close(fd);
  }
  endpwent();
  return found;
}

std::u16string PlatformStateFileHostName(std::u16string_view fileName) {
  return Wide(PlatformStateFolderName() + "/") + std::u16string(fileName);
}

std::u16string PlatformHostFolderName(std::u16string_view ntFolder) {
  std::string host;
  if (PlatformResolveHostPath(ntFolder, &host) != STATUS_SUCCESS) return {};
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  return Wide(host);
}

std::string PlatformStateFolderName() {
  std::string problem;
  return ChosenFolder(&problem);
}

NTSTATUS PlatformStateFolder(std::u16string* ntPath, std::string* problem) {
  std::string why;
  const std::string folder = ChosenFolder(&why);
  std::lock_guard<std::mutex> guard(gLock);
  if (folder.empty() || gKept.Folder != folder) {
    if (gKept.Fd >= 0) close(gKept.Fd);
    gKept = TKept();
    PlatformInstallStateRoot(-1, {});
  }
  if (!folder.empty() && gKept.Fd < 0) {
    // Its place is checked before anything of it is made: a folder chain
    // made on a drive would be a write on it (and the drive's users'
    // to take).
    why = PlaceProblem(folder);
    if (!why.empty()) {
      // Refused as it is: nothing made.
    } else if (!MakeFolders(folder)) {
      why = folder + " cannot be made: " + std::strerror(errno) + ".";
    } else {
      // Never through a link in its last part: a link is no folder of ours.
      const int fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      char* real = fd >= 0 ? realpath(PlatformFdPath(fd).c_str(), nullptr) : nullptr;
      if (fd < 0) {
        why = folder + (errno == ENOTDIR || errno == ELOOP ? " is not a folder (a link, or a file)."
                                                          : ": " + std::string(std::strerror(errno)) + ".");
      } else if (!real) {
        why = folder + ": " + std::strerror(errno) + ".";
        close(fd);
      } else {
        gKept.Folder = folder;
        gKept.Canonical = real;
        gKept.Fd = fd;
      }
      std::free(real);
    }
  }
  if (gKept.Fd >= 0) {
    // Checked at every use: the owner, the mode and the drives may have
    // changed since the last.
    why = Unusable(gKept.Fd, folder);
    PlatformInstallStateRoot(why.empty() ? gKept.Fd : -1, gKept.Canonical);
  }
  if (!why.empty()) {
    if (problem) *problem = why;
    return STATUS_ACCESS_DENIED;
  }
  if (ntPath) *ntPath = std::u16string(kPlatformStateNtPrefix);
  return STATUS_SUCCESS;
}

int PlatformStateFolderFd(std::string* problem) {
  if (PlatformStateFolder(nullptr, problem) != STATUS_SUCCESS) return -1;
  std::lock_guard<std::mutex> guard(gLock);
  return gKept.Fd >= 0 ? fcntl(gKept.Fd, F_DUPFD_CLOEXEC, 0) : -1;
}
