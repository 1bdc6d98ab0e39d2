/*
 * Keeps a record in the state folder for a scratch file, so that a later process can remove the
 * file if its owner dies first. Keep writes the record and holds it open under a kernel lock, and
 * Forget deletes the record and lets the lock go. ScratchRemoveLeftFiles goes through the records
 * and takes a lock it can get as proof that the owner is gone. It then deletes the file a record
 * identifies, followed by the record itself. Device and inode numbers guard that deletion, since a
 * path may lead to something else by then.
 */
#include "platform/scratch_records.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

#include "platform/posix_file.h"

namespace {

constexpr std::string_view kPrefix = "scratch-";
constexpr std::string_view kUnfinished = ".new";
constexpr std::string_view kFirstLine = "purgix scratch record 1";
// A record is a few short lines and two host paths.
constexpr size_t kMaxRecord = 16384;

// Locks the whole file without waiting. The lock belongs to the open file description, not the
// process, so a second open of the same record conflicts even within one process, and the sweep
// passes over records its own process still holds.
bool LockRecord(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Host names may hold any byte but '/' and zero; the record keeps them as
// hexadecimal so that no name can break its lines.
std::string Hex(std::string_view text) {
  // Bytes are taken as unsigned, since a negative char would index before the table. '/' (0x2f)
  // becomes "2f".
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Accepts just the lower-case digits Hex writes. On false, *out may hold a partial result.
bool FromHex(std::string_view hex, std::string* out) {
  if (hex.size() % 2 != 0) return false;
  out->clear();
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

bool ParseNumber(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161 a final 5 passes
    // and gives UINT64_MAX, while a final 6 lowers the limit to 1844674407370955160 and is
    // refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

struct TRecord {
  std::string Folder;  // canonical host path of the folder
  uint64_t FolderDevice = 0, FolderInode = 0;
  std::string Name;    // the file's name in that folder
  uint64_t FileDevice = 0, FileInode = 0;
};

// The final newline matters: Parse wants all five lines ended and nothing after them, so a cut-off
// record is refused.
std::string Format(const TRecord& r) {
  return std::string(kFirstLine) + "\nfolder " + Hex(r.Folder) + "\nfolder-id " + std::to_string(r.FolderDevice) +
         " " + std::to_string(r.FolderInode) + "\nname " + Hex(r.Name) + "\nfile-id " +
         std::to_string(r.FileDevice) + " " + std::to_string(r.FileInode) + "\n";
}

// The lines, in order, each "key value" (or "key a b" for identities).
bool Parse(std::string_view text, TRecord* r) {
  std::string_view lines[5];
  for (std::string_view& line : lines) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return false;
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
  }
  if (!text.empty() || lines[0] != kFirstLine) return false;
  auto field = [](std::string_view line, std::string_view key, std::string_view* value) {
    // The blank after the key is part of the match, so "folder" does not accept a "folder-id"
    // line. The size test comes first to keep line[key.size()] in range.
    if (line.size() <= key.size() || line.substr(0, key.size()) != key || line[key.size()] != ' ') return false;
    *value = line.substr(key.size() + 1);
    return true;
  };
  auto pair = [&](std::string_view line, std::string_view key, uint64_t* a, uint64_t* b) {
    std::string_view value;
    if (!field(line, key, &value)) return false;
    const size_t blank = value.find(' ');
    return blank != std::string_view::npos && ParseNumber(value.substr(0, blank), a) &&
           ParseNumber(value.substr(blank + 1), b);
  };
  std::string_view folder, name;
  // The name must be a single path component, so the later unlinkat cannot be led out of the
  // recorded folder. On false, *r may be partly filled.
  return field(lines[1], "folder", &folder) && FromHex(folder, &r->Folder) && !r->Folder.empty() &&
         r->Folder[0] == '/' && pair(lines[2], "folder-id", &r->FolderDevice, &r->FolderInode) &&
         field(lines[3], "name", &name) && FromHex(name, &r->Name) && !r->Name.empty() &&
         r->Name.find('/') == std::string::npos && r->Name != "." && r->Name != ".." &&
         pair(lines[4], "file-id", &r->FileDevice, &r->FileInode);
}

bool WriteAll(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    // pwrite may store less than asked, so each round continues at the offset reached.
    const ssize_t n = pwrite(fd, text.data() + at, text.size() - at, static_cast<off_t>(at));
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

void FlushFolder(int folderFd) {
  // fsync refuses an O_PATH descriptor, so the folder is opened again for reading.
  const int fd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// Removes the recorded file when its name in its folder still holds it.
void RemoveRecordedFile(const TRecord& r) {
  const int folder = open(r.Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  struct stat st;
  // The order matters: st first describes the folder, and fstatat then overwrites it with the
  // file's data. A folder or file replaced under the same name has another identity and is left
  // alone.
  if (fstat(folder, &st) == 0 && st.st_dev == r.FolderDevice && st.st_ino == r.FolderInode &&
      fstatat(folder, r.Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_dev == r.FileDevice && st.st_ino == r.FileInode && unlinkat(folder, r.Name.c_str(), 0) == 0)
    (void)fsync(folder);
  close(folder);
}

std::atomic<unsigned> gCounter{0};

}  // namespace

bool TScratchRecord::Keep(int folderFd, const std::string& name, const struct stat& file) {
  Forget();
  std::string problem;
  StateFd = PlatformStateFolderFd(&problem);
  if (StateFd < 0) return false;
  struct stat folder;
  char target[4096];
  const ssize_t length = readlink(PlatformFdPath(folderFd).c_str(), target, sizeof target);
  // readlink cuts a long path without an error, so a result that fills the buffer counts as too
  // long.
  if (fstat(folderFd, &folder) != 0 || length <= 0 || static_cast<size_t>(length) >= sizeof target ||
      target[0] != '/') {
    Forget();
    return false;
  }
  TRecord record;
  record.Folder.assign(target, static_cast<size_t>(length));
  record.FolderDevice = folder.st_dev;
  record.FolderInode = folder.st_ino;
  record.Name = name;
  record.FileDevice = file.st_dev;
  record.FileInode = file.st_ino;

  // Written whole under a name no later run looks at, then renamed: a run
  // never reads half a record.
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  Name = std::string(kPrefix) + std::to_string(getpid()) + "-" + std::to_string(++gCounter) + "-" +
         std::to_string(static_cast<unsigned long long>(now.tv_nsec));
  const std::string unfinished = Name + std::string(kUnfinished);
  Fd = openat(StateFd, unfinished.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  // The lock comes before the contents and stays with the file through the rename; fsync precedes
  // the rename so the final name stands for stored data. If a sweep gets at the new file before it
  // is locked, the lock or the rename fails and Keep returns false.
  const bool kept = Fd >= 0 && LockRecord(Fd) && WriteAll(Fd, Format(record)) && fsync(Fd) == 0 &&
                    renameat(StateFd, unfinished.c_str(), StateFd, Name.c_str()) == 0;
  if (!kept) {
    // A failed open may mean the name belongs to another file, so it is unlinked only when this
    // call created it.
    if (Fd >= 0) unlinkat(StateFd, unfinished.c_str(), 0);
    Name.clear();
    Forget();
    return false;
  }
  FlushFolder(StateFd);
  return true;
}

void TScratchRecord::Forget() {
  // Unlinked before the descriptor closes, so no sweep finds the record unlocked. The scratch file
  // itself is not touched.
  if (StateFd >= 0 && Fd >= 0 && !Name.empty()) unlinkat(StateFd, Name.c_str(), 0);
  if (Fd >= 0) close(Fd);
  if (StateFd >= 0) close(StateFd);
  Fd = StateFd = -1;
  Name.clear();
}

void ScratchRemoveLeftFiles() {
  // Once per process (a forked child is a process of its own).
  static std::mutex lock;
  static pid_t done = 0;
  std::lock_guard<std::mutex> guard(lock);
  if (done == getpid()) return;
  std::string problem;
  const int state = PlatformStateFolderFd(&problem);
  if (state < 0) return;
  // Set only once the state folder is open, so a failed attempt is repeated at the next call.
  done = getpid();
  const int list = openat(state, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = list >= 0 ? fdopendir(list) : nullptr;
  if (!dir && list >= 0) close(list);
  while (dir) {
    const dirent* e = readdir(dir);
    if (!e) break;
    const std::string_view entry = e->d_name;
    if (entry.substr(0, kPrefix.size()) != kPrefix) continue;
    const std::string name(entry);
    // A write lock needs a writable descriptor, and O_NONBLOCK keeps special files from stalling
    // the open.
    const int fd = openat(state, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // A record still locked belongs to a run that is alive.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !LockRecord(fd)) {
      close(fd);
      continue;
    }
    const bool finished = entry.size() < kUnfinished.size() ||
                          entry.substr(entry.size() - kUnfinished.size()) != kUnfinished;
    TRecord record;
    std::string text(kMaxRecord, '\0');
    const ssize_t got = finished ? pread(fd, text.data(), text.size(), 0) : -1;
    // A read that fills the buffer may have been cut short, so its record is not used.
    if (got > 0 && static_cast<size_t>(got) < text.size()) {
      text.resize(static_cast<size_t>(got));
      if (Parse(text, &record)) RemoveRecordedFile(record);
    }
    // The record goes even if it was unfinished or unreadable, or its file was not removed, so
    // each gets one attempt.
    unlinkat(state, name.c_str(), 0);
    close(fd);
  }
  if (dir) closedir(dir);
  close(state);
}
