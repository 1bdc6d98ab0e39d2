#include "platform/run_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "platform/host_paths.h"
#include "platform/posix_file.h"
#include "platform/state_folder.h"

namespace {

constexpr const char* kRegistryLock = "runs.lock";
constexpr std::string_view kRunPrefix = "run-";
constexpr std::string_view kRunSuffix = ".lock";
// A run's file names at most the 26 drives; anything longer is not one.
constexpr size_t kMaxRecord = 64 * 1024;

// A drive as a run registers it: its folder's identity, those of the
// folders above it (to the host's root), and its name for messages.
struct TDrive {
  char Letter = 0;
  std::vector<TPlatformFolderId> Chain;  // the folder first
  std::string Folder;
};

std::vector<TDrive> MappedDrives() {
  std::vector<TDrive> drives;
  for (char16_t letter = u'A'; letter <= u'Z'; ++letter) {
    std::string root;
    if (PlatformDriveRoot(letter, &root) != STATUS_SUCCESS) continue;
    const int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    TDrive d;
    d.Letter = static_cast<char>(letter);
    d.Chain = PlatformFolderAncestry(fd);
    d.Folder = root;
    close(fd);
    if (!d.Chain.empty()) drives.push_back(std::move(d));
  }
  return drives;
}

// One line a drive: "<letter> <dev>:<ino>,<dev>:<ino>,... <folder>".
std::string Record(const std::vector<TDrive>& drives) {
  std::string text;
  for (const TDrive& d : drives) {
    text += d.Letter;
    char sep = ' ';
    for (const TPlatformFolderId& id : d.Chain) {
      text += sep;
      text += std::to_string(id.Device) + ":" + std::to_string(id.Inode);
      sep = ',';
    }
    text += ' ';
    for (char c : d.Folder) text += c == '\n' ? '?' : c;
    text += '\n';
  }
  return text;
}

bool ParseNumber(std::string_view* s, unsigned long long* out) {
  size_t i = 0;
  unsigned long long v = 0;
  while (i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9' && i < 20) v = v * 10 + static_cast<unsigned>((*s)[i++] - '0');
  if (i == 0) return false;
  *out = v;
  s->remove_prefix(i);
  return true;
}

std::vector<TDrive> ParseRecord(std::string_view text) {
  std::vector<TDrive> drives;
  while (!text.empty() && drives.size() < 26) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.size() < 3 || line[1] != ' ') continue;
    TDrive d;
    d.Letter = line[0];
    line.remove_prefix(2);
    for (;;) {
      TPlatformFolderId id;
      if (!ParseNumber(&line, &id.Device) || line.empty() || line[0] != ':') break;
      line.remove_prefix(1);
      if (!ParseNumber(&line, &id.Inode)) break;
      d.Chain.push_back(id);
      if (line.empty() || line[0] != ',') break;
      line.remove_prefix(1);
    }
    if (!line.empty() && line[0] == ' ') d.Folder = line.substr(1);
    if (!d.Chain.empty()) drives.push_back(std::move(d));
  }
  return drives;
}

std::string Named(const TDrive& d) { return std::string(1, d.Letter) + ": (" + d.Folder + ")"; }

// Where a live run's drives meet ours: "D: (/x/sub), inside C: (/x) of
// this run"; empty when they do not.
std::string Overlap(const std::vector<TDrive>& ours, const std::vector<TDrive>& theirs) {
  for (const TDrive& a : ours) {
    for (const TDrive& b : theirs) {
      if (a.Chain.front() == b.Chain.front()) return Named(b) + ", the folder of this run's " + Named(a);
      if (PlatformChainHolds(a.Chain, b.Chain.front())) return Named(b) + ", which holds this run's " + Named(a);
      if (PlatformChainHolds(b.Chain, a.Chain.front())) return Named(b) + ", inside this run's " + Named(a);
    }
  }
  return {};
}

bool LockFile(int fd, bool wait) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0;
}

bool IsRunFileName(std::string_view name) {
  return name.size() > kRunPrefix.size() + kRunSuffix.size() && name.substr(0, kRunPrefix.size()) == kRunPrefix &&
         name.substr(name.size() - kRunSuffix.size()) == kRunSuffix;
}

// The contents of a file, at most kMaxRecord bytes.
std::string ReadAll(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; text.size() < kMaxRecord && (n = pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;)
    text.append(buf, static_cast<size_t>(n));
  return text;
}

}  // namespace

TPlatformRunLock::TResult TPlatformRunLock::Acquire(std::string* why) {
  Release();
  std::string problem;
  const int folder = PlatformStateFolderFd(&problem);
  if (folder < 0) {
    if (why) *why = problem;
    return NO_STATE_FOLDER;
  }
  const auto fail = [&](const std::string& text) {
    if (why) *why = text;
    close(folder);
    return NO_STATE_FOLDER;
  };
  // Registration, one run at a time: held only for as long as it takes to
  // look at the live runs and add this one.
  const int registry = openat(folder, kRegistryLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (registry < 0 || !LockFile(registry, true)) {
    if (registry >= 0) close(registry);
    return fail(PlatformStateFolderName() + "/" + kRegistryLock + ": " + std::strerror(errno) + ".");
  }
  const std::vector<TDrive> ours = MappedDrives();
  std::string busy;
  const int list = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = list >= 0 ? fdopendir(list) : nullptr;
  if (!dir && list >= 0) close(list);
  while (dir && busy.empty()) {
    const dirent* e = readdir(dir);
    if (!e) break;
    if (!IsRunFileName(e->d_name)) continue;
    const int fd = openat(folder, e->d_name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      if (LockFile(fd, false)) {
        // Its run ended without removing it.
        unlinkat(folder, e->d_name, 0);
      } else {
        busy = Overlap(ours, ParseRecord(ReadAll(fd)));
      }
    }
    close(fd);
  }
  if (dir) closedir(dir);
  if (!busy.empty()) {
    close(registry);
    close(folder);
    if (why) *why = busy;
    return BUSY;
  }
  // This run's own file, named so no other live run's can be taken for it.
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::string name = std::string(kRunPrefix) + std::to_string(getpid()) + "-" +
                           std::to_string(static_cast<unsigned long long>(now.tv_nsec)) + std::string(kRunSuffix);
  const int file = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  const std::string record = Record(ours);
  bool written = file >= 0 && LockFile(file, false);
  written = written && pwrite(file, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size());
  close(registry);
  if (!written) {
    const int error = errno;
    if (file >= 0) {
      unlinkat(folder, name.c_str(), 0);
      close(file);
    }
    return fail(PlatformStateFolderName() + "/" + name + ": " + std::strerror(error) + ".");
  }
  Folder = folder;
  File = file;
  Name = name;
  return HELD;
}

void TPlatformRunLock::Release() {
  if (File >= 0) {
    // Removed while still locked: a run looking at it meanwhile sees it live.
    unlinkat(Folder, Name.c_str(), 0);
    close(File);
  }
  if (Folder >= 0) close(Folder);
  Folder = File = -1;
  Name.clear();
}
