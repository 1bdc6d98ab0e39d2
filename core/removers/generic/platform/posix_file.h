// File objects of the POSIX back end (internal to platform/).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/host_handle_table.h"
#include "platform/host_paths.h"
#include "platform/nt_file.h"

struct TDirectoryEntry {
  std::u16string Name;  // as Windows sees it
  std::string Host;     // host spelling
  bool RefusedLink = false;  // a link out of the drive, listed as a reparse point
  bool Folder = false;       // what the listing said of it
  mode_t Kind = 0;           // its type bits (S_IFREG, S_IFDIR, ...) as listed
};

class TPlatformFile : public TPlatformObject {
 public:
  ~TPlatformFile() override;

  int Fd = -1;
  bool PathOnly = false;  // Fd is an O_PATH descriptor (no data access was needed)
  bool NonBlocking = false;  // Fd still has the open's O_NONBLOCK (a file opened to read)
  // What the open saw of the file it opened.
  bool HaveOpenedStat = false;
  struct stat OpenedStat {};
  THostPath Path;         // where the file was opened
  std::u16string NtPath;  // the name it was opened by
  dev_t Device = 0;
  ino_t Inode = 0;
  bool IsDirectory = false;
  ACCESS_MASK Granted = 0;  // generic rights mapped
  ULONG Share = 0;
  ULONG Options = 0;
  int64_t Position = 0;

  // Directory search state.
  bool SearchStarted = false;
  std::u16string SearchPattern;
  std::vector<TDirectoryEntry> Entries;
  size_t NextEntry = 0;

  bool Synchronous() const {
    return (Options & (FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT)) != 0;
  }
};

// Host file facts as Windows reports them.
int64_t PlatformFiletimeFromTimespec(const struct timespec& ts);
ULONG PlatformAttributesOf(const struct stat& st, ULONG dosBits);
// Hidden, system and archive bits kept for an open descriptor (path-only
// descriptors included) or a host path; 0 when none are kept.
ULONG PlatformReadDosBits(int fd, bool pathOnly);
ULONG PlatformReadDosBitsAt(const std::string& hostPath);
NTSTATUS PlatformWriteDosBits(int fd, bool pathOnly, ULONG bits);
// The "/proc/self/fd/N" name of a descriptor, for calls that take a path.
std::string PlatformFdPath(int fd);

// The entry a folder listing handed out last on this thread and what the
// listing saw of it (never a link): the open of that entry that usually
// follows takes it instead of looking again, and is held to it all the same.
void PlatformNoteListedEntry(dev_t folderDevice, ino_t folderInode, const std::string& host,
                             const struct stat& st);
bool PlatformListedEntry(dev_t folderDevice, ino_t folderInode, const std::string& host, struct stat* st);

// Keeps a folder just listed in full (its entries as the listing saw them)
// for the opens of its entries that follow, as PlatformResolveForOpen does
// with the folders it resolves through.
void PlatformKeepListedFolder(const TPlatformFile& folder);

// Marks or unmarks the file behind an open handle for deletion when its last
// handle closes.
void PlatformSetDeletePending(TPlatformFile* file, bool pending);
bool PlatformIsDeletePending(const TPlatformFile* file);

// Renames an open file to the NT path `target` (see FILE_RENAME_INFORMATION).
NTSTATUS PlatformRenameFile(TPlatformFile* file, const std::u16string& target, bool replace);

inline void PlatformCompleteIo(IO_STATUS_BLOCK* io, NTSTATUS status, uint64_t information) {
  if (io) {
    io->Status = status;
    io->Information = information;
  }
}
// Signals the event handed to an I/O call (null is ignored).
void PlatformSignalEvent(HANDLE event);

// Makes the host folder open at `fd` (canonically named `canonical`) the one
// paths under kPlatformStateNtPrefix name (a duplicate of the descriptor is
// kept); a negative fd forgets it.
void PlatformInstallStateRoot(int fd, const std::string& canonical);

// A host folder's identity: its device and inode numbers.
struct TPlatformFolderId {
  unsigned long long Device = 0, Inode = 0;
  bool operator==(const TPlatformFolderId&) const = default;
};
inline TPlatformFolderId PlatformFolderIdOf(const struct stat& st) {
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

// The folder open at `fd` and every folder above it, up to the host's root
// (the folder first); found through "..", not through names, so a link or
// a rename on the way cannot change the answer.
std::vector<TPlatformFolderId> PlatformFolderAncestry(int fd);
bool PlatformChainHolds(const std::vector<TPlatformFolderId>& chain, const TPlatformFolderId& id);

// A descriptor (O_PATH) of the state folder, checked as PlatformStateFolder
// checks it; -1 with *problem set when it cannot be used. The caller closes it.
int PlatformStateFolderFd(std::string* problem);
