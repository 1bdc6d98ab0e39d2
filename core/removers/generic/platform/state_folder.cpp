#include "platform/state_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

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
  const std::vector<TPlatformFolderId> chain = PlatformFolderAncestry(fd);
  const TPlatformFolderId self = PlatformFolderIdOf(st);
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    std::string root;
    if (PlatformDriveRoot(letter, &root) != STATUS_SUCCESS) continue;
    const int rootFd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) continue;
    struct stat rs;
    const bool known = fstat(rootFd, &rs) == 0;
    const std::vector<TPlatformFolderId> rootChain =
        known ? PlatformFolderAncestry(rootFd) : std::vector<TPlatformFolderId>();
    close(rootFd);
    if (!known) continue;
    const char drive[] = {static_cast<char>(letter), ':', 0};
    if (PlatformChainHolds(chain, PlatformFolderIdOf(rs)))
      return folder + " lies on drive " + drive + " (" + root +
             "), where the drive's users could reach it: set XDG_STATE_HOME to a folder outside every drive.";
    if (PlatformChainHolds(rootChain, self))
      return "drive " + std::string(drive) + " (" + root + ") lies inside " + folder +
             ": map a folder outside it, or set XDG_STATE_HOME elsewhere.";
  }
  return {};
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
    if (!MakeFolders(folder)) {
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
