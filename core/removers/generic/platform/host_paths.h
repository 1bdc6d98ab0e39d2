// Resolution of NT paths to host paths under the drive map (PURGIX_DRIVE_<L>
// variables, or a Wine prefix's dosdevices links).
//
// Drive map. A drive letter L maps to the host folder named by the variable
// PURGIX_DRIVE_<L> (upper-case letter). Letters without such a variable fall
// back to $WINEPREFIX/dosdevices/<l>: when WINEPREFIX is an absolute path, except a link
// to the host's root (Wine's z:), which is the host and no Windows drive. A
// mapped folder is taken through realpath once for each setting (kept for
// the run, with a descriptor of the folder the opens start from); a letter
// without a usable folder is an unknown device (STATUS_OBJECT_PATH_NOT_FOUND).
//
// Names. Every component is matched without regard to case: an entry spelt
// exactly as asked wins, else the case-insensitive matches are considered and
// the first in byte order of the host names is taken, so the answer is the
// same on every run. Host names that Windows tools cannot spell (holding
// \ : * ? " < > |, a control character, or bytes that are not UTF-8) are
// matched and listed under their Windows form (PlatformHostToWindowsName),
// which leads back to them, so nothing on a drive is out of a walk's sight.
//
// Containment. "." is skipped and ".." steps back one component; ".." above
// the drive's folder is refused (STATUS_OBJECT_NAME_INVALID). Symbolic links
// are followed only while they stay inside the drive's folder; a link leading
// outside is refused (STATUS_ACCESS_DENIED) and more than 40 links in one
// resolution end it (STATUS_REPARSE_POINT_NOT_RESOLVED, what Windows gives
// for a link loop). The resolved path holds no symbolic link, and opens made
// with PlatformOpenBeneath refuse any link that appears in it afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/nt_types.h"

// Resolves an NT path (\??\C:\..., \DosDevices\..., \Global??\..., \SystemRoot\...)
// to a host path inside its mapped drive folder. Every component is matched
// without regard to case; intermediate components must exist; the last one
// may be missing, and is then kept as given. The result never lies outside
// the mapped folder. Returns the status Windows would give for the path
// (STATUS_OBJECT_PATH_NOT_FOUND, STATUS_OBJECT_NAME_INVALID, ...).
NTSTATUS PlatformResolveHostPath(std::u16string_view ntPath, std::string* hostPath);

// A folder held open by descriptor (closed with the last reference): the
// folder a relative open started from, which its file keeps so that what
// is later done by name (a deletion at the last close, a rename) happens in
// that very folder, whatever its path names by then.
struct THostFolder {
  int Fd = -1;
  explicit THostFolder(int fd) : Fd(fd) {}
  THostFolder(const THostFolder&) = delete;
  THostFolder& operator=(const THostFolder&) = delete;
  ~THostFolder();
};

struct THostPath {
  std::string Root;      // the drive's folder, canonical, no trailing '/'
  std::string Relative;  // below Root (below Base when set), components joined by '/'; empty for the root
  // Set for a file opened relative to a folder handle: Relative is its
  // name in this folder, and every open by name starts from it.
  std::shared_ptr<const THostFolder> Base;
  bool Exists = false;   // false when the last component is missing
  // What the resolution saw of the last component when it exists (lstat;
  // never a link): an open checks the file it gets against it.
  bool Known = false;
  mode_t Mode = 0;
  dev_t Device = 0;
  ino_t Inode = 0;
  // Resolved through a folder kept from an earlier resolution: a mismatch
  // at open time means the tree changed since, and a full resolution is due.
  bool FromKeptFolder = false;
  // Only the kind of the last component is known (Mode's type bits, from
  // its folder's listing), not which file it is: the open takes the file's
  // identity from what it opened, and holds it to that kind.
  bool KindOnly = false;
  bool IsRoot() const { return Relative.empty() && !Base; }
  std::string Full() const {
    if (Relative.empty()) return Root;
    return Root == "/" ? "/" + Relative : Root + "/" + Relative;
  }
};

// As PlatformResolveHostPath, keeping the drive folder and the part below it
// apart (for opens relative to the folder).
NTSTATUS PlatformResolveHostPathEx(std::u16string_view ntPath, THostPath* out);

// The canonical host folder of a drive letter; STATUS_OBJECT_PATH_NOT_FOUND
// when the letter is not mapped.
NTSTATUS PlatformDriveRoot(char16_t letter, std::string* root);

// Takes every mapped drive's folder for the rest of the run (a descriptor
// each, opened now): from here on a letter whose setting no longer names
// that folder (renamed, replaced, a link turned elsewhere) resolves nothing
// instead of a new root, and PlatformDriveMoved says so; a letter not
// mapped now stays unmapped.
void PlatformPinDrives();
// Whether the run found the drive's folder moved since it was pinned;
// `folder` gets the setting that no longer names it.
bool PlatformDriveMoved(char16_t letter, std::string* folder);
// True when at least one drive letter is mapped.
bool PlatformHasDriveMap();
// Names each drive setting that cannot serve, one line each: a
// PURGIX_DRIVE_<L> that is not an absolute path, names nothing or names
// something other than a folder, a PURGIX_DRIVE_ variable whose name holds
// no upper-case drive letter (PURGIX_DRIVE_c), a relative WINEPREFIX (like
// a relative drive folder, refused rather than taken from wherever the
// program was started), and (when no drive is mapped at all) a WINEPREFIX
// without a dosdevices folder. Empty when there is none.
std::string PlatformDriveMapProblems();
// True when the last component of `ntPath` is a link that leads out of its
// drive (or nowhere): a walk lists it as a reparse point and never follows
// it. `target` gets the link's text.
bool PlatformRefusedLinkTarget(std::u16string_view ntPath, std::string* target);
// Why a drive letter has no usable folder (not mapped, mapped to nothing, or
// Wine's link to the host's root), as a sentence; empty when it is mapped.
std::string PlatformUnmappedDriveReason(char16_t letter);
// The letters whose Wine prefix link leads to the host's root folder (Wine's
// z:), which are left unmapped.
std::string PlatformHostRootLinkLetters();
// The message for a run without any drive map (the caller prints it and ends
// with a non-zero exit code).
std::string PlatformNoDriveMapMessage();

// As PlatformResolveHostPathEx for an open that follows at once: the folders
// that held the last component of recent resolutions, and the folders
// recently listed, are kept (by descriptor, per thread), and a path in one
// of them, spelt the same, is resolved within it instead of from the
// drive's folder down. The open
// checks the file it gets against what the resolution saw (Known, Device,
// Inode), and resolves again in full when FromKeptFolder and they differ.
NTSTATUS PlatformResolveForOpen(std::u16string_view ntPath, THostPath* out);
// As PlatformResolveForOpen, except that a symbolic link in the last
// component is not followed: the result names the link itself (Mode has
// S_IFLNK), as an open with FILE_OPEN_REPARSE_POINT asks.
NTSTATUS PlatformResolveLinkItself(std::u16string_view ntPath, THostPath* out);
// Resolves one name in the folder open at `dirFd` (the handle of a relative
// open), matched without regard to case like every component, and never
// through a link: a link found there is named itself (Mode has S_IFLNK).
// `folder` is where the folder was opened (its drive's Root is kept). The
// result's opens start from a duplicate of `dirFd` (Base), not from the
// drive's folder, so a rename or a link put on the folder's path since it
// was opened changes nothing. STATUS_OBJECT_NAME_INVALID for ".", ".." or a
// name holding a separator.
NTSTATUS PlatformResolveInFolder(int dirFd, const THostPath& folder, std::u16string_view name, THostPath* out);
// Forgets the kept folders (after a change to the tree made here, or when
// an open found one stale).
void PlatformForgetKeptFolder();

// Opens a resolved path relative to its drive folder with openat2's
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS (openat with O_NOFOLLOW where the
// kernel lacks openat2), so a link swapped into the path after resolution
// makes the open fail instead of leaving the folder. Returns the descriptor,
// or -1 with errno set.
int PlatformOpenBeneath(const THostPath& path, int flags, mode_t mode);
// Opens the folder that holds the path's last component (O_PATH) the same
// way, and gives the last component's host name. For the drive folder itself
// it fails with EBUSY.
int PlatformOpenParentBeneath(const THostPath& path, std::string* lastName);
