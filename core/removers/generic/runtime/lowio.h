// The C runtime's low-level file and directory routines over the NT file
// calls. A descriptor is an NT file handle used as an integer. Failures set
// the runtime's own errno (runtime/rt_errno.h) and return -1.
//
// These are C++ functions on UTF-16 paths, so they never clash with the host
// C library's symbols.
#pragma once

#include <cstdint>

#include "platform/nt_types.h"

// Flag values of the C runtime, translated by OpenFileHandle (never passed
// through to the host).
inline constexpr int RT_O_RDONLY = 0x0000;
inline constexpr int RT_O_WRONLY = 0x0001;
inline constexpr int RT_O_RDWR = 0x0002;
inline constexpr int RT_O_TEMPORARY = 0x0040;
inline constexpr int RT_O_CREAT = 0x0100;
inline constexpr int RT_O_TRUNC = 0x0200;
inline constexpr int RT_O_EXCL = 0x0400;
inline constexpr int RT_O_SHORT_LIVED = 0x1000;
inline constexpr int RT_S_IWRITE = 0x0080;
inline constexpr int RT_S_IREAD = 0x0100;

// The 56-byte record of _fstat64.
struct TStat64 {
  uint32_t Dev;
  uint16_t Ino;
  uint16_t Mode;
  int16_t Nlink;
  int16_t Uid;
  int16_t Gid;
  uint32_t Rdev;
  int64_t Size;
  int64_t Atime;  // seconds since 1970
  int64_t Mtime;
  int64_t Ctime;
};
static_assert(sizeof(TStat64) == 56, "the _fstat64 record is 56 bytes");

// What _wfindfirst and _wfindnext give back.
struct TFindData {
  uint32_t Attrib;     // read-only, hidden, system, directory, archive (mask 0x37)
  int64_t TimeCreate;  // FILETIME values
  int64_t TimeAccess;
  int64_t TimeWrite;
  int64_t Size;        // end of file
  char16_t Name[260];  // at most 259 characters and a zero
};

int _wopen(const char16_t* path, int flags, int mode);
int OpenFileHandle(const UNICODE_STRING* ntPath, int flags, int mode);
int32_t _tell(int fd);
int32_t _lseek(int fd, int32_t offset, int origin);
int _read(int fd, void* buffer, uint32_t count);
int _write(int fd, const void* buffer, uint32_t count);
int _fstat64(int fd, TStat64* record);
int _close(int fd);
int _wmkdir(const char16_t* path);

// Directory search. The record is opaque to callers.
struct TDirectorySearch;
inline constexpr uint32_t DIRECTORY_SEARCH_MAGIC = 0x32145648;
inline constexpr uint32_t DIRECTORY_SEARCH_BUFFER = 4168;

// Opens the folder of a pattern ("C:\dir\*.exe": folder "C:\dir\", name
// pattern "*.exe"); `wide` tells whether the pattern is UTF-16 or 8-bit.
// Null when the pattern has no folder or no name part, or the folder cannot
// be opened (errno set).
TDirectorySearch* OpenDirectorySearch(const void* pattern, bool wide);
// Reads the next matching entry into the record; the first call restarts the
// scan. Returns the NT status.
NTSTATUS QueryDirectoryEntry(TDirectorySearch* search);
void CloseDirectorySearch(TDirectorySearch* search);

intptr_t _wfindfirst(const char16_t* pattern, TFindData* data);
// _wfindfirst for a walk that needs each entry's name and whether it is a
// folder, nothing more: the search (and _wfindnext on it) leaves the other
// attributes, the times and the size 0 where the host would have to look
// each entry up for them, and an entry gone since the folder was read may
// still be named. A link the walk must not follow comes with the
// reparse-point bit (0x400) alone, never as a folder.
intptr_t FindFirstNameAndKind(const char16_t* pattern, TFindData* data);
int _wfindnext(intptr_t handle, TFindData* data);
int _findclose(intptr_t handle);
