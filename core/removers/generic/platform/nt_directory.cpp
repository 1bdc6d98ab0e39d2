// NtQueryDirectoryFile: a sorted snapshot of the folder taken on the first
// call (and on a restart), handed out entry by entry.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/host_names.h"
#include "platform/posix_file.h"
#include "platform/posix_status.h"

namespace {

// True when the link `name` in the folder `dirFd` leads out of the drive
// whose folder is `root`, or nowhere (a dangling link, a loop).
bool LeadsOutOfDrive(int dirFd, const std::string& name, const std::string& root) {
  const std::string at = PlatformFdPath(dirFd) + "/" + name;
  char* real = realpath(at.c_str(), nullptr);
  if (!real) return true;
  const std::string target = real;
  std::free(real);
  if (root == "/") return false;
  return !(target == root ||
           (target.size() > root.size() && target.compare(0, root.size(), root) == 0 && target[root.size()] == '/'));
}

mode_t KindOfType(unsigned char type) {
  switch (type) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    default: return 0;
  }
}

// Reads the folder's entries from its own descriptor (from the start, as a
// listing that is begun again must), a buffer of them per call.
class TFolderReader {
 public:
  explicit TFolderReader(int fd) : Fd(fd) {}
  bool Start() { return lseek(Fd, 0, SEEK_SET) == 0; }
  // The next entry; false at the end, or on an error (Error then holds it).
  bool Next(std::string_view* name, unsigned char* type) {
    if (At >= Filled) {
      const ssize_t n = getdents64(Fd, Buffer, sizeof Buffer);
      if (n <= 0) {
        Error = n < 0 ? errno : 0;
        return false;
      }
      Filled = static_cast<size_t>(n);
      At = 0;
    }
    // Each record: inode (8), offset (8), record length (2), type (1), name.
    constexpr size_t kName = 19;
    uint16_t length = 0;
    std::memcpy(&length, Buffer + At + 16, sizeof length);
    if (length <= kName || length > Filled - At) {
      Error = EIO;
      return false;
    }
    *type = static_cast<unsigned char>(Buffer[At + 18]);
    const char* text = Buffer + At + kName;
    *name = std::string_view(text, strnlen(text, length - kName));
    At += length;
    return true;
  }
  int Error = 0;

 private:
  int Fd;
  size_t At = 0;
  size_t Filled = 0;
  alignas(8) char Buffer[16384];
};

NTSTATUS Snapshot(TPlatformFile* dir) {
  dir->Entries.clear();
  dir->NextEntry = 0;
  // A folder opened for its attributes alone is listed through a descriptor
  // of its own.
  const bool own = dir->PathOnly;
  const int fd = own ? openat(dir->Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : dir->Fd;
  if (fd < 0) return PlatformStatusFromErrno(errno);
  auto reader = std::make_unique<TFolderReader>(fd);
  // A descriptor listed before is taken back to its start; a fresh one is
  // there already.
  if (!own && dir->SearchStarted && !reader->Start()) {
    NTSTATUS s = PlatformStatusFromErrno(errno);
    if (own) close(fd);
    return s;
  }
  std::vector<TDirectoryEntry> named;
  bool matchesDot = PlatformMatchPattern(dir->SearchPattern, u".");
  bool matchesDotDot = PlatformMatchPattern(dir->SearchPattern, u"..");
  std::string_view host;
  unsigned char type = DT_UNKNOWN;
  while (reader->Next(&host, &type)) {
    if (host == "." || host == "..") continue;
    TDirectoryEntry entry;
    // Every entry is shown under its Windows form (names Windows tools cannot
    // spell included), so nothing can hide from a walk; devices and pipes are
    // listed too (their opens are refused). A walk never follows a link: one
    // that stays inside the drive is left out (what it leads to is walked
    // where it lies), one that leads out of the drive is listed as a reparse
    // point, so the walk meets it, cannot open it, and says so.
    entry.Name = PlatformHostToWindowsName(host);
    if (!PlatformMatchPattern(dir->SearchPattern, entry.Name)) continue;
    entry.Host = host;
    entry.Kind = KindOfType(type);
    if (entry.Kind == 0) {
      struct stat st;
      if (fstatat(fd, entry.Host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      entry.Kind = st.st_mode & S_IFMT;
    }
    const bool link = S_ISLNK(entry.Kind);
    entry.Folder = S_ISDIR(entry.Kind);
    if (link) {
      if (!LeadsOutOfDrive(fd, entry.Host, dir->Path.Root)) continue;
      entry.RefusedLink = true;
    }
    named.push_back(std::move(entry));
  }
  const int error = reader->Error;
  if (own) close(fd);
  if (error != 0) return PlatformStatusFromErrno(error);
  // The entries stay where they are; their places are sorted.
  std::vector<uint32_t> order(named.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&named](uint32_t x, uint32_t y) {
    const TDirectoryEntry& a = named[x];
    const TDirectoryEntry& b = named[y];
    int c = PlatformCompareNoCase(a.Name, b.Name);
    return c != 0 ? c < 0 : a.Host < b.Host;
  });
  dir->Entries.reserve(named.size() + 2);
  // Folders other than a drive's root list themselves and their parent first.
  if (!dir->Path.IsRoot()) {
    if (matchesDot) dir->Entries.push_back({u".", ".", false, true, S_IFDIR});
    if (matchesDotDot) dir->Entries.push_back({u"..", "..", false, true, S_IFDIR});
  }
  for (uint32_t i : order) dir->Entries.push_back(std::move(named[i]));
  return STATUS_SUCCESS;
}

template <class T>
void Put(uint8_t* base, size_t offset, T value) {
  std::memcpy(base + offset, &value, sizeof value);
}

// Writes one entry at `out` (room bytes); returns the bytes used, or 0 when
// not even the fixed part fits. `truncated` tells whether the name was cut.
size_t WriteEntry(uint8_t* out, size_t room, const TDirectoryEntry& e, const struct stat& st,
                  ULONG dosBits, bool* truncated) {
  const bool link = e.RefusedLink;
  constexpr size_t kHeader = FILE_DIRECTORY_INFORMATION_HEADER;
  if (room < kHeader) return 0;
  size_t nameBytes = e.Name.size() * 2;
  size_t fit = std::min(nameBytes, (room - kHeader) & ~static_cast<size_t>(1));
  *truncated = fit < nameBytes;
  bool dir = S_ISDIR(st.st_mode);
  Put<ULONG>(out, offsetof(FILE_DIRECTORY_INFORMATION, NextEntryOffset), 0);
  Put<ULONG>(out, offsetof(FILE_DIRECTORY_INFORMATION, FileIndex), 0);
  Put<int64_t>(out, offsetof(FILE_DIRECTORY_INFORMATION, CreationTime), PlatformFiletimeFromTimespec(st.st_ctim));
  Put<int64_t>(out, offsetof(FILE_DIRECTORY_INFORMATION, LastAccessTime), PlatformFiletimeFromTimespec(st.st_atim));
  Put<int64_t>(out, offsetof(FILE_DIRECTORY_INFORMATION, LastWriteTime), PlatformFiletimeFromTimespec(st.st_mtim));
  Put<int64_t>(out, offsetof(FILE_DIRECTORY_INFORMATION, ChangeTime), PlatformFiletimeFromTimespec(st.st_ctim));
  Put<int64_t>(out, offsetof(FILE_DIRECTORY_INFORMATION, EndOfFile),
               dir || link ? 0 : static_cast<int64_t>(st.st_size));
  Put<int64_t>(out, offsetof(FILE_DIRECTORY_INFORMATION, AllocationSize),
               dir || link ? 0 : static_cast<int64_t>(st.st_blocks) * 512);
  Put<ULONG>(out, offsetof(FILE_DIRECTORY_INFORMATION, FileAttributes),
             link ? FILE_ATTRIBUTE_REPARSE_POINT : PlatformAttributesOf(st, dosBits));
  Put<ULONG>(out, offsetof(FILE_DIRECTORY_INFORMATION, FileNameLength), static_cast<ULONG>(fit));
  std::memcpy(out + kHeader, e.Name.data(), fit);
  return kHeader + fit;
}

// The same for FileDirectoryKindInformation: the name and the kind alone.
size_t WriteKindEntry(uint8_t* out, size_t room, const TDirectoryEntry& e, bool* truncated) {
  constexpr size_t kHeader = FILE_DIRECTORY_INFORMATION_HEADER;
  if (room < kHeader) return 0;
  size_t nameBytes = e.Name.size() * 2;
  size_t fit = std::min(nameBytes, (room - kHeader) & ~static_cast<size_t>(1));
  *truncated = fit < nameBytes;
  std::memset(out, 0, kHeader);
  Put<ULONG>(out, offsetof(FILE_DIRECTORY_INFORMATION, FileAttributes),
             e.RefusedLink ? FILE_ATTRIBUTE_REPARSE_POINT
                           : e.Folder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL);
  Put<ULONG>(out, offsetof(FILE_DIRECTORY_INFORMATION, FileNameLength), static_cast<ULONG>(fit));
  std::memcpy(out + kHeader, e.Name.data(), fit);
  return kHeader + fit;
}

}  // namespace

NTSTATUS NtQueryDirectoryFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE, void*,
                              IO_STATUS_BLOCK* ioStatus, void* info, ULONG length,
                              FILE_INFORMATION_CLASS infoClass, BOOLEAN returnSingleEntry,
                              UNICODE_STRING* fileName, BOOLEAN restartScan) {
  auto finish = [&](NTSTATUS s, uint64_t n) {
    PlatformCompleteIo(ioStatus, s, n);
    if (event) PlatformSignalEvent(event);
    return s;
  };
  TPlatformObject* object = PlatformLookupHandle(fileHandle);
  if (!object) return STATUS_INVALID_HANDLE;
  auto* dir = dynamic_cast<TPlatformFile*>(object);
  if (!dir) return STATUS_OBJECT_TYPE_MISMATCH;
  if (!dir->IsDirectory) return finish(STATUS_INVALID_PARAMETER, 0);
  if (!(dir->Granted & FILE_LIST_DIRECTORY)) return finish(STATUS_ACCESS_DENIED, 0);
  if (infoClass != FileDirectoryInformation && infoClass != FileDirectoryKindInformation)
    return finish(STATUS_INVALID_INFO_CLASS, 0);
  const bool kindOnly = infoClass == FileDirectoryKindInformation;
  if (!info || length < FILE_DIRECTORY_INFORMATION_HEADER) return finish(STATUS_INFO_LENGTH_MISMATCH, 0);

  bool first = !dir->SearchStarted;
  if (first || restartScan) {
    if (fileName && fileName->Length) {
      if ((fileName->Length & 1) || !fileName->Buffer) return finish(STATUS_OBJECT_NAME_INVALID, 0);
      dir->SearchPattern.assign(fileName->Buffer, fileName->Length / 2);
    } else if (first) {
      dir->SearchPattern = u"*";
    }
    NTSTATUS s = Snapshot(dir);
    if (s != STATUS_SUCCESS) return finish(s, 0);
    dir->SearchStarted = true;
    // A whole folder listed is usually a folder walked: its entries are
    // opened next.
    if (dir->SearchPattern == u"*") PlatformKeepListedFolder(*dir);
    if (dir->Entries.empty()) return finish(STATUS_NO_SUCH_FILE, 0);
  }

  auto* out = static_cast<uint8_t*>(info);
  size_t used = 0;
  size_t lastEntry = 0;
  bool any = false;
  // Attributes are read through the open folder, whatever its host path's length.
  std::string folder;
  while (dir->NextEntry < dir->Entries.size()) {
    const TDirectoryEntry& e = dir->Entries[dir->NextEntry];
    struct stat st {};
    ULONG dosBits = 0;
    if (kindOnly) {
      // What the listing said: an entry gone meanwhile is found out by
      // whoever opens it.
      st.st_mode = e.Folder ? S_IFDIR : S_IFREG;
    } else {
      if (fstatat(dir->Fd, e.Host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          S_ISLNK(st.st_mode) != e.RefusedLink) {
        ++dir->NextEntry;  // gone or replaced since the snapshot
        continue;
      }
      // A refused link is never opened: only a real entry is noted for the
      // open that follows.
      if (!e.RefusedLink) {
        PlatformNoteListedEntry(dir->Device, dir->Inode, e.Host, st);
        if (folder.empty()) folder = PlatformFdPath(dir->Fd);
        dosBits = PlatformReadDosBitsAt(folder + "/" + e.Host);
      }
    }
    size_t start = any ? (used + 7) & ~static_cast<size_t>(7) : 0;
    if (start >= length) break;
    bool truncated = false;
    size_t n = kindOnly ? WriteKindEntry(out + start, length - start, e, &truncated)
                        : WriteEntry(out + start, length - start, e, st, dosBits, &truncated);
    if (n == 0 || (truncated && any)) break;  // the next call takes it
    if (any) Put<ULONG>(out, lastEntry + offsetof(FILE_DIRECTORY_INFORMATION, NextEntryOffset),
                        static_cast<ULONG>(start - lastEntry));
    lastEntry = start;
    used = start + n;
    any = true;
    ++dir->NextEntry;
    if (truncated) return finish(STATUS_BUFFER_OVERFLOW, used);
    if (returnSingleEntry) break;
  }
  if (!any) return finish(STATUS_NO_MORE_FILES, 0);
  return finish(STATUS_SUCCESS, used);
}

bool PlatformRefusedLinkTarget(std::u16string_view ntPath, std::string* target) {
  const size_t cut = ntPath.rfind(u'\\');
  if (cut == std::u16string_view::npos || cut + 1 >= ntPath.size()) return false;
  THostPath parent;
  std::string name;
  if (PlatformResolveHostPathEx(ntPath.substr(0, cut + 1), &parent) != STATUS_SUCCESS || !parent.Exists ||
      !PlatformWindowsToHostName(ntPath.substr(cut + 1), &name))
    return false;
  const int dirFd = PlatformOpenBeneath(parent, O_PATH | O_DIRECTORY, 0);
  if (dirFd < 0) return false;
  bool refused = false;
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    // Spelt in another case than on the host: the first match in byte order,
    // as a path is resolved.
    const int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR* d = listFd >= 0 ? fdopendir(listFd) : nullptr) {
      std::string best;
      while (dirent* e = readdir(d)) {
        const std::string_view host = e->d_name;
        if (host == "." || host == ".." ||
            !PlatformEqualNoCase(PlatformHostToWindowsName(host), ntPath.substr(cut + 1)))
          continue;
        if (best.empty() || host < best) best = host;
      }
      closedir(d);
      if (!best.empty()) name = best;
    } else if (listFd >= 0) {
      close(listFd);
    }
  }
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) &&
      LeadsOutOfDrive(dirFd, name, parent.Root)) {
    std::string text(4096, '\0');
    const ssize_t n = readlinkat(dirFd, name.c_str(), text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    *target = std::move(text);
    refused = true;
  }
  close(dirFd);
  return refused;
}
