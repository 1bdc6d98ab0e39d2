// File information classes, and the calls that have no meaning on this host.
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/posix_file.h"
#include "platform/posix_status.h"

namespace {

// Answers queries and changes on open files by translating NT information classes into calls on
// the host descriptor behind the handle. The file and volume calls share one path: resolve the
// handle to a file object, check the buffer, its length and, where the class needs it, the granted
// rights, do the host work, then finish through Done so the I/O status block matches the returned
// status. Structures are built or read in local copies and moved with memcpy, so a failed query
// leaves the caller's buffer untouched. Device controls and security calls only check the handle
// before they refuse. Descriptors marked PathOnly cannot do every operation, so several steps go
// through the descriptor's path instead.
TPlatformFile* LookupFile(HANDLE h, NTSTATUS* status) {
  TPlatformObject* object = PlatformLookupHandle(h);
  if (!object) {
    *status = STATUS_INVALID_HANDLE;
    return nullptr;
  }
  // The handle table also holds objects that are not files, so the cast separates a live handle of
  // the wrong type from a handle that names nothing. Callers test the returned pointer and pass
  // the status on.
  auto* file = dynamic_cast<TPlatformFile*>(object);
  *status = file ? STATUS_SUCCESS : STATUS_OBJECT_TYPE_MISMATCH;
  return file;
}

// Fills the status block and returns the same status, so a caller can end with a single return.
// Information is forced to 0 for anything but STATUS_SUCCESS, so a failed call never reports
// transferred bytes.
NTSTATUS Done(IO_STATUS_BLOCK* io, NTSTATUS s, uint64_t information) {
  PlatformCompleteIo(io, s, s == STATUS_SUCCESS ? information : 0);
  return s;
}

// What else than its device and inode proves which file a handle holds:
// its birth time, its inode's generation and its file system's id, each
// where the host's file system keeps it.
NTSTATUS IdentityProof(const TPlatformFile& file, FILE_IDENTITY_PROOF_INFORMATION* out) {
  struct stat st;
  if (fstat(file.Fd, &st) != 0) return PlatformStatusFromErrno(errno);
  struct statx sx {};
  // An empty name with AT_EMPTY_PATH asks about the descriptor itself. Success alone proves
  // nothing, since statx may succeed without a birth time; the returned mask says whether the
  // field was filled.
  if (statx(file.Fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) == 0 &&
      (sx.stx_mask & STATX_BTIME)) {
    struct timespec birth {};
    birth.tv_sec = static_cast<time_t>(sx.stx_btime.tv_sec);
    birth.tv_nsec = static_cast<long>(sx.stx_btime.tv_nsec);
    out->BirthTime = PlatformFiletimeFromTimespec(birth);
    out->Known |= FILE_PROOF_BIRTH_TIME;
  }
  // The generation takes a descriptor that can do I/O: a handle opened for
  // its attributes alone is opened again through its own descriptor (the
  // same inode, whatever its name leads to now).
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
    int fd = file.Fd;
    if (file.PathOnly)
      fd = open(PlatformFdPath(file.Fd).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat again;
    long generation = 0;  // the kernel stores an int into it
    // A reopened descriptor counts only if device and inode match the first fstat, so a generation
    // number is never taken from another file. A failed open gives fd -1 and simply leaves the
    // generation unknown.
    if (fd >= 0 && fstat(fd, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino &&
        ioctl(fd, FS_IOC_GETVERSION, &generation) == 0) {
      out->Generation = static_cast<uint32_t>(generation);
      out->Known |= FILE_PROOF_GENERATION;
    }
    // Closes only a descriptor opened here; the handle's own one must stay open for its later
    // calls.
    if (fd >= 0 && fd != file.Fd) close(fd);
  }
  struct statfs sf;
  if (fstatfs(file.Fd, &sf) == 0) {
    uint32_t words[2];
    static_assert(sizeof sf.f_fsid == sizeof words);
    std::memcpy(words, &sf.f_fsid, sizeof words);
    // Joins the two 32-bit halves with the second one on top: words 0x11223344 and 0x55667788 give
    // 0x5566778811223344. An id of 0 is treated as not kept by the file system, so two such
    // systems are not taken for the same one.
    const uint64_t id = (static_cast<uint64_t>(words[1]) << 32) | words[0];
    if (id != 0) {
      out->FileSystem = id;
      out->Known |= FILE_PROOF_FILE_SYSTEM;
    }
  }
  return STATUS_SUCCESS;
}

// Returns false when the folder cannot be read, with *empty not to be relied on; the answer is in
// *empty only when the result is true.
bool DirectoryIsEmpty(int fd, bool* empty) {
  // Opening "." gives a separate open file description with its own listing position. A plain dup
  // would share the position with the handle and disturb a folder listing in progress on it.
  int dup = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return false;
  DIR* d = fdopendir(dup);
  if (!d) {
    // fdopendir takes over the descriptor only on success, so it is closed by hand here and by
    // closedir below.
    close(dup);
    return false;
  }
  *empty = true;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      *empty = false;
      break;
    }
  }
  closedir(d);
  return true;
}

// A FILETIME to a timespec for utimensat: 0 and -1 leave the time alone.
struct timespec TimeFromFiletime(int64_t ft) {
  struct timespec ts{};
  if (ft == 0 || ft == -1 || ft == -2) {  // keep (-1 and -2 also say "stop/resume updating")
    ts.tv_nsec = UTIME_OMIT;
    return ts;
  }
  // Moves the epoch from 1601 to 1970, still in 100 ns units.
  int64_t units = ft - 11644473600LL * 10000000LL;
  int64_t sec = units / 10000000LL;
  int64_t rem = units % 10000000LL;
  // Division truncates toward zero, so times before 1970 leave a negative remainder, which tv_nsec
  // may not hold. One unit before 1970 gives sec 0 and rem -1, corrected to sec -1 and rem
  // 9999999, that is 999999900 ns.
  if (rem < 0) {
    rem += 10000000LL;
    --sec;
  }
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 100);
  return ts;
}

// Applies the request in the order DOS bits, permission, times, and stops at the first failure;
// steps already done are not undone.
NTSTATUS SetBasic(TPlatformFile* file, const FILE_BASIC_INFORMATION& info) {
  if (!(file->Granted & FILE_WRITE_ATTRIBUTES)) return STATUS_ACCESS_DENIED;
  struct stat st;
  if (fstat(file->Fd, &st) != 0) return PlatformStatusFromErrno(errno);
  ULONG attrs = info.FileAttributes;
  // Attributes of 0 mean "leave them alone". To clear them all a caller passes
  // FILE_ATTRIBUTE_NORMAL: 0x80 masks to wanted 0, and without the read-only bit the owner gets
  // write permission back.
  if (attrs != 0) {
    constexpr ULONG kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
    ULONG wanted = attrs & kKept;
    if (wanted != PlatformReadDosBits(file->Fd, file->PathOnly)) {
      NTSTATUS s = PlatformWriteDosBits(file->Fd, file->PathOnly, wanted);
      if (s != STATUS_SUCCESS) return s;
    }
    if (S_ISREG(st.st_mode)) {
      mode_t mode = st.st_mode & 07777;
      // Setting and clearing are not exact opposites: 0666 becomes 0444 when set read-only, and
      // 0644 when cleared again, because only the owner's write bit returns.
      mode_t next = (attrs & FILE_ATTRIBUTE_READONLY) ? (mode & ~(S_IWUSR | S_IWGRP | S_IWOTH))
                                                      : (mode | S_IWUSR);
      if (next != mode) {
        // fchmod and futimens do not work on a path-only descriptor, so such a handle is changed
        // through the path that leads to its descriptor, which still reaches the same inode after
        // a rename.
        int r = file->PathOnly ? chmod(PlatformFdPath(file->Fd).c_str(), next)
                               : fchmod(file->Fd, next);
        if (r != 0) return PlatformStatusFromErrno(errno);
      }
    }
  }
  struct timespec times[2] = {TimeFromFiletime(info.LastAccessTime.QuadPart),
                              TimeFromFiletime(info.LastWriteTime.QuadPart)};
  if (times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT) {
    int r = file->PathOnly ? utimensat(AT_FDCWD, PlatformFdPath(file->Fd).c_str(), times, 0)
                           : futimens(file->Fd, times);
    if (r != 0) return PlatformStatusFromErrno(errno);
  }
  return STATUS_SUCCESS;
}

}  // namespace

// A buffer longer than the structure is accepted and a shorter one refused; on success Information
// is the structure's size. Rights are checked only by the classes that name them below.
NTSTATUS NtQueryInformationFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus, void* info,
                                ULONG length, FILE_INFORMATION_CLASS infoClass) {
  NTSTATUS s;
  TPlatformFile* file = LookupFile(fileHandle, &s);
  if (!file) return Done(ioStatus, s, 0);
  if (!info) return Done(ioStatus, STATUS_INVALID_PARAMETER, 0);
  struct stat st;
  switch (infoClass) {
    case FileBasicInformation: {
      if (length < sizeof(FILE_BASIC_INFORMATION)) return Done(ioStatus, STATUS_INFO_LENGTH_MISMATCH, 0);
      if (!(file->Granted & FILE_READ_ATTRIBUTES)) return Done(ioStatus, STATUS_ACCESS_DENIED, 0);
      if (fstat(file->Fd, &st) != 0) return Done(ioStatus, PlatformStatusFromErrno(errno), 0);
      FILE_BASIC_INFORMATION out{};
      // The change time stands in for the creation time, so CreationTime moves whenever the inode
      // changes and cannot serve as an identity.
      out.CreationTime.QuadPart = PlatformFiletimeFromTimespec(st.st_ctim);
      out.LastAccessTime.QuadPart = PlatformFiletimeFromTimespec(st.st_atim);
      out.LastWriteTime.QuadPart = PlatformFiletimeFromTimespec(st.st_mtim);
      out.ChangeTime.QuadPart = PlatformFiletimeFromTimespec(st.st_ctim);
      out.FileAttributes = PlatformAttributesOf(st, PlatformReadDosBits(file->Fd, file->PathOnly));
      std::memcpy(info, &out, sizeof out);
      return Done(ioStatus, STATUS_SUCCESS, sizeof out);
    }
    case FileStandardInformation:
    case FileStandardAtOpenInformation: {
      if (length < sizeof(FILE_STANDARD_INFORMATION)) return Done(ioStatus, STATUS_INFO_LENGTH_MISMATCH, 0);
      // The saved stat is used only if one was taken at open and the handle cannot write or
      // append, since its own writes would make the saved size stale. Otherwise the fstat in the
      // next branch runs.
      if (infoClass == FileStandardAtOpenInformation && file->HaveOpenedStat &&
          !(file->Granted & (FILE_WRITE_DATA | FILE_APPEND_DATA))) {
        st = file->OpenedStat;
      } else if (fstat(file->Fd, &st) != 0) {
        return Done(ioStatus, PlatformStatusFromErrno(errno), 0);
      }
      FILE_STANDARD_INFORMATION out{};
      bool dir = S_ISDIR(st.st_mode);
      // st_blocks counts 512-byte units whatever the file system's block size. A sparse file of
      // 1048576 bytes with 8 blocks reports 4096 allocated and the full size as EndOfFile.
      out.AllocationSize.QuadPart = dir ? 0 : static_cast<int64_t>(st.st_blocks) * 512;
      out.EndOfFile.QuadPart = dir ? 0 : st.st_size;
      out.NumberOfLinks = static_cast<ULONG>(st.st_nlink);
      // Read from the live state even when the sizes come from the saved stat.
      out.DeletePending = PlatformIsDeletePending(file);
      out.Directory = dir;
      std::memcpy(info, &out, sizeof out);
      return Done(ioStatus, STATUS_SUCCESS, sizeof out);
    }
    case FilePositionInformation: {
      if (length < sizeof(FILE_POSITION_INFORMATION)) return Done(ioStatus, STATUS_INFO_LENGTH_MISMATCH, 0);
      FILE_POSITION_INFORMATION out{};
      out.CurrentByteOffset.QuadPart = file->Position;
      std::memcpy(info, &out, sizeof out);
      return Done(ioStatus, STATUS_SUCCESS, sizeof out);
    }
    case FileInternalInformation: {
      if (length < sizeof(FILE_INTERNAL_INFORMATION)) return Done(ioStatus, STATUS_INFO_LENGTH_MISMATCH, 0);
      if (fstat(file->Fd, &st) != 0) return Done(ioStatus, PlatformStatusFromErrno(errno), 0);
      FILE_INTERNAL_INFORMATION out{};
      out.IndexNumber.QuadPart = static_cast<int64_t>(st.st_ino);
      std::memcpy(info, &out, sizeof out);
      return Done(ioStatus, STATUS_SUCCESS, sizeof out);
    }
    case FileIdInformation: {
      if (length < sizeof(FILE_ID_INFORMATION)) return Done(ioStatus, STATUS_INFO_LENGTH_MISMATCH, 0);
      if (fstat(file->Fd, &st) != 0) return Done(ioStatus, PlatformStatusFromErrno(errno), 0);
      FILE_ID_INFORMATION out{};
      out.VolumeSerialNumber = static_cast<uint64_t>(st.st_dev);
      // Stores the inode lowest byte first, independent of the host's byte order: inode 0x1234
      // gives bytes 0x34, 0x12 and then zeros. The upper 8 bytes stay 0.
      for (int i = 0; i < 8; ++i) out.FileId[i] = static_cast<uint8_t>(static_cast<uint64_t>(st.st_ino) >> (8 * i));
      std::memcpy(info, &out, sizeof out);
      return Done(ioStatus, STATUS_SUCCESS, sizeof out);
    }
    case FileIdentityProofInformation: {
      if (length < sizeof(FILE_IDENTITY_PROOF_INFORMATION)) return Done(ioStatus, STATUS_INFO_LENGTH_MISMATCH, 0);
      FILE_IDENTITY_PROOF_INFORMATION out{};
      const NTSTATUS q = IdentityProof(*file, &out);
      if (q != STATUS_SUCCESS) return Done(ioStatus, q, 0);
      std::memcpy(info, &out, sizeof out);
      return Done(ioStatus, STATUS_SUCCESS, sizeof out);
    }
    case FileDataRangeInformation: {
      if (length < sizeof(FILE_DATA_RANGE_INFORMATION)) return Done(ioStatus, STATUS_INFO_LENGTH_MISMATCH, 0);
      FILE_DATA_RANGE_INFORMATION io{};
      // The structure is both input and output: From is read before anything is overwritten and
      // goes back unchanged.
      std::memcpy(&io, info, sizeof io);
      if (io.From < 0) return Done(ioStatus, STATUS_INVALID_PARAMETER, 0);
      if (file->PathOnly || file->IsDirectory) return Done(ioStatus, STATUS_ACCESS_DENIED, 0);
      if (fstat(file->Fd, &st) != 0) return Done(ioStatus, PlatformStatusFromErrno(errno), 0);
      const int64_t size = st.st_size;
      // Both results equal to the size tell the caller that no data is left, which is also how an
      // empty file answers.
      if (io.From >= size) {
        io.DataAt = io.HoleAt = size;
      } else {
        // lseek moves the descriptor's offset, which no call here uses
        // (every read and write names its own).
        const off_t data = lseek(file->Fd, static_cast<off_t>(io.From), SEEK_DATA);
        // ENXIO means there is no data at or after From; other errors are treated as a lack of
        // support for the query.
        if (data < 0 && errno == ENXIO) {
          io.DataAt = io.HoleAt = size;  // only a hole up to the end
        } else if (data < 0) {
          // A file system that cannot tell: all of it is data.
          io.DataAt = io.From;
          io.HoleAt = size;
        } else {
          const off_t hole = lseek(file->Fd, data, SEEK_HOLE);
          io.DataAt = std::min<int64_t>(data, size);
          // The file may change size between fstat and lseek, so both results are held to the size
          // read above, and HoleAt never falls before DataAt. In a 100000-byte file with a hole
          // from 4096 to 65536, From 4096 gives DataAt 65536 and HoleAt 100000.
          io.HoleAt = hole < 0 ? size : std::min<int64_t>(std::max<int64_t>(hole, io.DataAt), size);
        }
      }
      std::memcpy(info, &io, sizeof io);
      return Done(ioStatus, STATUS_SUCCESS, sizeof io);
    }
    default:
      return Done(ioStatus, STATUS_INVALID_INFO_CLASS, 0);
  }
}

NTSTATUS NtQueryVolumeInformationFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus, void* info, ULONG length,
                                      FS_INFORMATION_CLASS infoClass) {
  NTSTATUS s;
  TPlatformFile* file = LookupFile(fileHandle, &s);
  if (!file) return Done(ioStatus, s, 0);
  if (!info) return Done(ioStatus, STATUS_INVALID_PARAMETER, 0);
  if (infoClass != FileFsFullSizeInformation) return Done(ioStatus, STATUS_INVALID_INFO_CLASS, 0);
  if (length < sizeof(FILE_FS_FULL_SIZE_INFORMATION)) return Done(ioStatus, STATUS_INFO_LENGTH_MISMATCH, 0);
  struct statvfs v;
  if (fstatvfs(file->Fd, &v) != 0) return Done(ioStatus, PlatformStatusFromErrno(errno), 0);
  // One unit a file system block; counts past what a signed 64-bit number
  // holds are clamped (no host has such a volume).
  const auto clamp = [](unsigned long long n) {
    return static_cast<int64_t>(std::min<unsigned long long>(n, 0x7FFFFFFFFFFFFFFFull));
  };
  // statvfs counts blocks in units of f_frsize; f_bsize is used only where that is reported as 0.
  const unsigned long long unit = v.f_frsize ? v.f_frsize : v.f_bsize;
  FILE_FS_FULL_SIZE_INFORMATION out{};
  out.TotalAllocationUnits.QuadPart = clamp(v.f_blocks);
  out.CallerAvailableAllocationUnits.QuadPart = clamp(v.f_bavail);
  out.ActualAvailableAllocationUnits.QuadPart = clamp(v.f_bfree);
  out.BytesPerSector = 512;
  // A 4096-byte unit gives 8 sectors of 512. The minimum of 1 keeps the product from becoming 0
  // for a unit smaller than a sector.
  out.SectorsPerAllocationUnit = static_cast<ULONG>(std::max<unsigned long long>(unit / 512, 1));
  std::memcpy(info, &out, sizeof out);
  return Done(ioStatus, STATUS_SUCCESS, sizeof out);
}

// Successful changes report Information 0, as nothing is written to the caller's buffer.
NTSTATUS NtSetInformationFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus, void* info,
                              ULONG length, FILE_INFORMATION_CLASS infoClass) {
  NTSTATUS s;
  TPlatformFile* file = LookupFile(fileHandle, &s);
  if (!file) return Done(ioStatus, s, 0);
  if (!info) return Done(ioStatus, STATUS_INVALID_PARAMETER, 0);
  switch (infoClass) {
    case FileBasicInformation: {
      if (length < sizeof(FILE_BASIC_INFORMATION)) return Done(ioStatus, STATUS_INFO_LENGTH_MISMATCH, 0);
      FILE_BASIC_INFORMATION in;
      std::memcpy(&in, info, sizeof in);
      return Done(ioStatus, SetBasic(file, in), 0);
    }
    case FilePositionInformation: {
      if (length < sizeof(FILE_POSITION_INFORMATION)) return Done(ioStatus, STATUS_INFO_LENGTH_MISMATCH, 0);
      FILE_POSITION_INFORMATION in;
      std::memcpy(&in, info, sizeof in);
      // Refuses the negative special offsets too, so the stored position is a real offset. One
      // past the end of the file is accepted.
      if (in.CurrentByteOffset.QuadPart < 0) return Done(ioStatus, STATUS_INVALID_PARAMETER, 0);
      file->Position = in.CurrentByteOffset.QuadPart;
      return Done(ioStatus, STATUS_SUCCESS, 0);
    }
    case FileEndOfFileInformation: {
      if (length < sizeof(FILE_END_OF_FILE_INFORMATION)) return Done(ioStatus, STATUS_INFO_LENGTH_MISMATCH, 0);
      FILE_END_OF_FILE_INFORMATION in;
      std::memcpy(&in, info, sizeof in);
      if (file->IsDirectory || in.EndOfFile.QuadPart < 0) return Done(ioStatus, STATUS_INVALID_PARAMETER, 0);
      // Append access alone is not enough, because this can cut existing data. ftruncate also
      // lengthens a file, and the handle's position is left where it was, even past a new end.
      if (!(file->Granted & FILE_WRITE_DATA)) return Done(ioStatus, STATUS_ACCESS_DENIED, 0);
      if (ftruncate(file->Fd, static_cast<off_t>(in.EndOfFile.QuadPart)) != 0)
        return Done(ioStatus, PlatformStatusFromErrno(errno), 0);
      return Done(ioStatus, STATUS_SUCCESS, 0);
    }
    case FileDispositionInformation: {
      if (length < sizeof(FILE_DISPOSITION_INFORMATION)) return Done(ioStatus, STATUS_INFO_LENGTH_MISMATCH, 0);
      FILE_DISPOSITION_INFORMATION in;
      std::memcpy(&in, info, sizeof in);
      if (!(file->Granted & DELETE)) return Done(ioStatus, STATUS_ACCESS_DENIED, 0);
      // These checks apply only when marking for deletion; withdrawing the mark needs nothing
      // beyond the DELETE right.
      if (in.DeleteFile) {
        struct stat st;
        if (fstat(file->Fd, &st) != 0) return Done(ioStatus, PlatformStatusFromErrno(errno), 0);
        if (file->Path.IsRoot()) return Done(ioStatus, STATUS_CANNOT_DELETE, 0);
        // A missing owner write bit is how read-only is kept here, and a read-only file must not
        // be deleted. Folders pass, as they have no read-only state.
        if (S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR)) return Done(ioStatus, STATUS_CANNOT_DELETE, 0);
        if (S_ISDIR(st.st_mode)) {
          bool empty = false;
          if (!DirectoryIsEmpty(file->Fd, &empty)) return Done(ioStatus, PlatformStatusFromErrno(errno), 0);
          if (!empty) return Done(ioStatus, STATUS_DIRECTORY_NOT_EMPTY, 0);
        }
      }
      PlatformSetDeletePending(file, in.DeleteFile != 0);
      return Done(ioStatus, STATUS_SUCCESS, 0);
    }
    case FileRenameInformation: {
      // The fixed part is measured to FileName, not with sizeof, which includes one character and
      // padding. With an 8-byte HANDLE the name starts at 20 while sizeof is 24, so a valid
      // one-character name needs only 22 bytes.
      constexpr size_t kNameAt = offsetof(FILE_RENAME_INFORMATION, FileName);
      if (length < kNameAt) return Done(ioStatus, STATUS_INFO_LENGTH_MISMATCH, 0);
      FILE_RENAME_INFORMATION in;
      std::memcpy(&in, info, kNameAt);
      // FileNameLength is in bytes, so it must be even. The subtraction cannot wrap because length
      // was checked above: with 30 bytes and a name at 20, at most 10 bytes, or 5 characters, are
      // accepted. Refusing 0 also makes target[0] below a real character.
      if ((in.FileNameLength & 1) || in.FileNameLength == 0 || in.FileNameLength > length - kNameAt)
        return Done(ioStatus, STATUS_INVALID_PARAMETER, 0);
      std::u16string target(in.FileNameLength / 2, u'\0');
      std::memcpy(target.data(), static_cast<const uint8_t*>(info) + kNameAt, in.FileNameLength);
      if (in.RootDirectory) {
        auto* dir = PlatformLookupHandleAs<TPlatformFile>(in.RootDirectory);
        if (!dir) return Done(ioStatus, STATUS_INVALID_HANDLE, 0);
        // A name below a folder must be relative; a leading backslash would make it a full path.
        if (!dir->IsDirectory || target[0] == u'\\') return Done(ioStatus, STATUS_OBJECT_PATH_SYNTAX_BAD, 0);
        std::u16string base = dir->NtPath;
        if (base.empty() || base.back() != u'\\') base += u'\\';
        target = base + target;
      }
      return Done(ioStatus, PlatformRenameFile(file, target, in.ReplaceIfExists != 0), 0);
    }
    default:
      return Done(ioStatus, STATUS_INVALID_INFO_CLASS, 0);
  }
}

NTSTATUS NtDeviceIoControlFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE, void*,
                               IO_STATUS_BLOCK* ioStatus, ULONG, void*, ULONG, void*, ULONG) {
  // Only files and folders can be opened here, and they take no device
  // controls.
  NTSTATUS s = PlatformLookupHandle(fileHandle) ? STATUS_INVALID_DEVICE_REQUEST : STATUS_INVALID_HANDLE;
  PlatformCompleteIo(ioStatus, s, 0);
  // The request counts as completed even though it is refused, so a caller waiting on the event
  // wakes. With an invalid handle no request was started and the event stays as it was.
  if (event && s != STATUS_INVALID_HANDLE) PlatformSignalEvent(event);
  return s;
}

NTSTATUS NtSetSecurityObject(HANDLE handle, ULONG, void*) {
  return PlatformLookupHandle(handle) ? STATUS_NOT_SUPPORTED : STATUS_INVALID_HANDLE;
}

NTSTATUS NtQuerySecurityObject(HANDLE handle, ULONG, void*, ULONG, ULONG* lengthNeeded) {
  // Cleared before the handle is checked, so a caller probing for the size reads 0 on every
  // outcome.
  if (lengthNeeded) *lengthNeeded = 0;
  return PlatformLookupHandle(handle) ? STATUS_NOT_SUPPORTED : STATUS_INVALID_HANDLE;
}

bool PlatformOwnedByRunUser(HANDLE handle) {
  NTSTATUS s;
  TPlatformFile* file = LookupFile(handle, &s);
  struct stat st;
  // A bad handle, an object that is not a file and a failed fstat all answer false. The comparison
  // uses the effective user, so root gets no special answer for files of other owners.
  return file && fstat(file->Fd, &st) == 0 && st.st_uid == geteuid();
}
