// NT file calls of the POSIX back end: names, types and constants as NT has
// them. Handles share the table of platform/host_handle_table.h (NtClose).
//
// What the host cannot hold:
// - Read-only is the absence of the owner's write permission; setting or
//   clearing FILE_ATTRIBUTE_READONLY through FileBasicInformation changes that
//   permission (owner write on, or every write permission off). Folders never
//   report read-only and ignore it when set.
// - Hidden, system and archive are kept in the user extended attribute
//   "user.DOSATTRIB" as the text "0x<hex>". On a file system without user
//   extended attributes they read as clear; setting one of them there fails
//   with STATUS_NOT_SUPPORTED before anything else of the request is changed.
//   Other attribute bits (temporary, ...) are accepted and not kept.
// - Last write and last access times are the host's modification and access
//   times. The creation time reads as the change time and cannot be set (a
//   value for it is accepted and ignored, as is one for the change time).
// - Access lists and owners do not exist here: the security calls answer
//   STATUS_NOT_SUPPORTED, FILE_OPEN_BY_FILE_ID too; a file's number is its
//   inode (FileInternalInformation, FileIdInformation with the device as
//   its volume), and device controls on files answer
//   STATUS_INVALID_DEVICE_REQUEST. Nothing here changes host owners or
//   access lists.
// - Only regular files and folders can be opened; other host objects
//   (devices, pipes, sockets) answer STATUS_ACCESS_DENIED. Folder listings
//   show only regular files and folders whose names Windows could spell, so
//   a folder walk never follows a symbolic link.
// - Share modes are checked between the handles of this process. A handle
//   with write access that shares no writing also holds an advisory lock on
//   the file, which refuses (STATUS_SHARING_VIOLATION) such a handle in
//   another process.
// - A new file created with FILE_ATTRIBUTE_TEMPORARY is readable and
//   writable by its owner only; created so with FILE_DELETE_ON_CLOSE and no
//   sharing too, it has no name from the start (nothing to find, nothing
//   left behind by a killed process).
// - Deleting
//   (FileDispositionInformation, FILE_DELETE_ON_CLOSE, NtDeleteFile) takes
//   effect when the last handle of the file closes, as on Windows.
// - All I/O is synchronous: the calls return their final status, fill the
//   I/O status block and signal the event given to them.
#pragma once

#include "platform/host_handle_table.h"
#include "platform/nt_registry.h"  // shares ACCESS_MASK values such as DELETE
#include "platform/nt_types.h"

union LARGE_INTEGER {
  struct {
    ULONG LowPart;
    int32_t HighPart;
  } u;
  int64_t QuadPart;
};

struct LUID {
  ULONG LowPart;
  int32_t HighPart;
};

using PIO_APC_ROUTINE = void (*)(void* apcContext, IO_STATUS_BLOCK* ioStatus, ULONG reserved);

// Access rights.
inline constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
inline constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
inline constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
inline constexpr ACCESS_MASK FILE_ADD_FILE = 0x0002;
inline constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
inline constexpr ACCESS_MASK FILE_ADD_SUBDIRECTORY = 0x0004;
inline constexpr ACCESS_MASK FILE_READ_EA = 0x0008;
inline constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
inline constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
inline constexpr ACCESS_MASK FILE_TRAVERSE = 0x0020;
inline constexpr ACCESS_MASK FILE_DELETE_CHILD = 0x0040;
inline constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
inline constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
inline constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
inline constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
inline constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
inline constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
inline constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;
inline constexpr ACCESS_MASK FILE_GENERIC_READ = 0x00120089;
inline constexpr ACCESS_MASK FILE_GENERIC_WRITE = 0x00120116;
inline constexpr ACCESS_MASK FILE_GENERIC_EXECUTE = 0x001200A0;

// Share modes.
inline constexpr ULONG FILE_SHARE_READ = 0x1;
inline constexpr ULONG FILE_SHARE_WRITE = 0x2;
inline constexpr ULONG FILE_SHARE_DELETE = 0x4;

// Create dispositions, and what the I/O status block's Information says.
inline constexpr ULONG FILE_SUPERSEDE = 0;
inline constexpr ULONG FILE_OPEN = 1;
inline constexpr ULONG FILE_CREATE = 2;
inline constexpr ULONG FILE_OPEN_IF = 3;
inline constexpr ULONG FILE_OVERWRITE = 4;
inline constexpr ULONG FILE_OVERWRITE_IF = 5;
inline constexpr ULONG FILE_SUPERSEDED = 0;
inline constexpr ULONG FILE_OPENED = 1;
inline constexpr ULONG FILE_CREATED = 2;
inline constexpr ULONG FILE_OVERWRITTEN = 3;

// Create options.
inline constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr ULONG FILE_WRITE_THROUGH = 0x00000002;
inline constexpr ULONG FILE_SEQUENTIAL_ONLY = 0x00000004;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
inline constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
inline constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
inline constexpr ULONG FILE_RANDOM_ACCESS = 0x00000800;
inline constexpr ULONG FILE_DELETE_ON_CLOSE = 0x00001000;
inline constexpr ULONG FILE_OPEN_BY_FILE_ID = 0x00002000;
inline constexpr ULONG FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000;
inline constexpr ULONG FILE_OPEN_REPARSE_POINT = 0x00200000;

// File attributes.
inline constexpr ULONG FILE_ATTRIBUTE_READONLY = 0x0001;
inline constexpr ULONG FILE_ATTRIBUTE_HIDDEN = 0x0002;
inline constexpr ULONG FILE_ATTRIBUTE_SYSTEM = 0x0004;
inline constexpr ULONG FILE_ATTRIBUTE_DIRECTORY = 0x0010;
inline constexpr ULONG FILE_ATTRIBUTE_ARCHIVE = 0x0020;
inline constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x0080;
inline constexpr ULONG FILE_ATTRIBUTE_TEMPORARY = 0x0100;
inline constexpr ULONG FILE_ATTRIBUTE_REPARSE_POINT = 0x0400;

// Byte offsets with a meaning of their own.
inline constexpr int64_t FILE_WRITE_TO_END_OF_FILE = -1;
inline constexpr int64_t FILE_USE_FILE_POINTER_POSITION = -2;

enum FILE_INFORMATION_CLASS : ULONG {
  FileDirectoryInformation = 1,
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FileInternalInformation = 6,
  FileRenameInformation = 10,
  FileDispositionInformation = 13,
  FilePositionInformation = 14,
  FileEndOfFileInformation = 20,
  FileNetworkOpenInformation = 34,
  FileIdInformation = 59,
  // Not a Windows class: FILE_DIRECTORY_INFORMATION entries of which only
  // the name and, of the attributes, the folder bit (and a refused link's
  // reparse-point bit) are filled, the rest 0, for a walk that needs no
  // more: on a POSIX host each entry's times, size and kept DOS bits cost
  // calls of their own. The Windows back end reads each entry's reparse
  // tag with it (FileFullDirectoryInformation) and gives a junction,
  // symbolic link or mount point the reparse-point bit alone, as the POSIX
  // back end gives a refused link.
  FileDirectoryKindInformation = 0x7F01,
  // Not a Windows class: FILE_STANDARD_INFORMATION as the file was when
  // its handle was opened, for a reader that looks once at a file it has
  // just opened (on a POSIX host the open has looked already). A handle
  // open for writing gives it as the file is now. Windows gives
  // FileStandardInformation for it.
  FileStandardAtOpenInformation = 0x7F02,
  // Not a Windows class: what tells a file from another that a delete and
  // a new file, or another file system, gave the same volume and number
  // (FILE_IDENTITY_PROOF_INFORMATION). A POSIX host gives the birth time,
  // the inode's generation and the file system's id, where its file system
  // keeps them; Windows answers STATUS_INVALID_INFO_CLASS (there
  // FileIdInformation's volume serial and 128-bit id prove it alone).
  FileIdentityProofInformation = 0x7F03,
  // Not a Windows class: where the next stretch of data at or after an
  // offset lies, and where the hole after it begins
  // (FILE_DATA_RANGE_INFORMATION, its From filled in by the caller), so a
  // copy keeps the holes of a sparse file. Windows answers the whole rest
  // of the file as data.
  FileDataRangeInformation = 0x7F04,
};

// FILE_IDENTITY_PROOF_INFORMATION::Known bits.
inline constexpr ULONG FILE_PROOF_BIRTH_TIME = 0x1;
inline constexpr ULONG FILE_PROOF_GENERATION = 0x2;
inline constexpr ULONG FILE_PROOF_FILE_SYSTEM = 0x4;

struct FILE_IDENTITY_PROOF_INFORMATION {
  ULONG Known;          // which of the fields below hold (FILE_PROOF_*)
  int64_t BirthTime;    // 100 ns units since 1601, as FILETIME
  uint64_t Generation;  // the inode's generation number
  uint64_t FileSystem;  // the file system's id (statfs f_fsid)
};

struct FILE_DATA_RANGE_INFORMATION {
  int64_t From;    // in: where to look from
  int64_t DataAt;  // out: the first data byte at or after From (the file's size: none)
  int64_t HoleAt;  // out: the end of that data (a hole, or the file's size)
};

struct FILE_BASIC_INFORMATION {
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;
};

struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};

struct FILE_INTERNAL_INFORMATION {
  LARGE_INTEGER IndexNumber;
};

// Which file an open handle holds: its volume and its number there. On a
// POSIX host the volume is the file's device and the number its inode
// (little-endian in the first 8 bytes).
struct FILE_ID_INFORMATION {
  uint64_t VolumeSerialNumber;
  uint8_t FileId[16];
};

struct FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
};

struct FILE_END_OF_FILE_INFORMATION {
  LARGE_INTEGER EndOfFile;
};

struct FILE_DISPOSITION_INFORMATION {
  BOOLEAN DeleteFile;
};

// Moves the file to another name on the same drive. FileName is an NT path,
// or a name below RootDirectory (a folder handle). An existing file of that
// name is replaced only with ReplaceIfExists, and never while it is open or
// when it is a folder or read-only.
struct FILE_RENAME_INFORMATION {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;  // bytes
  WCHAR FileName[1];
};

// Entries of FileDirectoryInformation, chained by NextEntryOffset (0 ends).
struct FILE_DIRECTORY_INFORMATION {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;  // bytes
  WCHAR FileName[1];
};
inline constexpr ULONG FILE_DIRECTORY_INFORMATION_HEADER = 64;  // bytes before FileName

// Security information selectors.
inline constexpr ULONG OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr ULONG GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr ULONG DACL_SECURITY_INFORMATION = 0x4;
inline constexpr ULONG SACL_SECURITY_INFORMATION = 0x8;

enum EVENT_TYPE : ULONG {
  NotificationEvent = 0,
  SynchronizationEvent = 1,
};
inline constexpr ACCESS_MASK EVENT_ALL_ACCESS = 0x001F0003;

NTSTATUS NtCreateFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes,
                      IO_STATUS_BLOCK* ioStatus, LARGE_INTEGER* allocationSize,
                      ULONG fileAttributes, ULONG shareAccess, ULONG createDisposition,
                      ULONG createOptions, void* eaBuffer, ULONG eaLength);
NTSTATUS NtOpenFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes,
                    IO_STATUS_BLOCK* ioStatus, ULONG shareAccess, ULONG openOptions);
// A null byte offset (or FILE_USE_FILE_POINTER_POSITION) uses the handle's
// position, which needs a synchronous handle; the position then moves past
// the bytes transferred.
NTSTATUS NtReadFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, void* apcContext,
                    IO_STATUS_BLOCK* ioStatus, void* buffer, ULONG length,
                    LARGE_INTEGER* byteOffset, ULONG* key);
NTSTATUS NtWriteFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, void* apcContext,
                     IO_STATUS_BLOCK* ioStatus, const void* buffer, ULONG length,
                     LARGE_INTEGER* byteOffset, ULONG* key);
NTSTATUS NtQueryInformationFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus, void* info,
                                ULONG length, FILE_INFORMATION_CLASS infoClass);
NTSTATUS NtSetInformationFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus, void* info,
                              ULONG length, FILE_INFORMATION_CLASS infoClass);
// One FileDirectoryInformation entry per call with returnSingleEntry (else
// as many as fit); the name pattern ('*', '?', compared without regard to
// case) is taken on the first call and on a restart. STATUS_NO_SUCH_FILE
// when nothing matched at all, STATUS_NO_MORE_FILES at the end.
NTSTATUS NtQueryDirectoryFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine,
                              void* apcContext, IO_STATUS_BLOCK* ioStatus, void* info,
                              ULONG length, FILE_INFORMATION_CLASS infoClass,
                              BOOLEAN returnSingleEntry, UNICODE_STRING* fileName,
                              BOOLEAN restartScan);
NTSTATUS NtDeleteFile(OBJECT_ATTRIBUTES* attributes);
// Writes the file's data through to the disk (handle with write access).
NTSTATUS NtFlushBuffersFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus);
NTSTATUS NtDeviceIoControlFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine,
                               void* apcContext, IO_STATUS_BLOCK* ioStatus, ULONG controlCode,
                               void* inputBuffer, ULONG inputLength, void* outputBuffer,
                               ULONG outputLength);

enum FS_INFORMATION_CLASS : ULONG {
  FileFsFullSizeInformation = 7,
};

struct FILE_FS_FULL_SIZE_INFORMATION {
  LARGE_INTEGER TotalAllocationUnits;
  LARGE_INTEGER CallerAvailableAllocationUnits;
  LARGE_INTEGER ActualAvailableAllocationUnits;
  ULONG SectorsPerAllocationUnit;
  ULONG BytesPerSector;
};

// The size and free space of the volume a file or folder lies on
// (FileFsFullSizeInformation: on a POSIX host from statvfs, the caller's
// units those a user without the file system's reserve may use).
NTSTATUS NtQueryVolumeInformationFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus, void* info, ULONG length,
                                      FS_INFORMATION_CLASS infoClass);
NTSTATUS NtSetSecurityObject(HANDLE handle, ULONG securityInformation, void* securityDescriptor);
NTSTATUS NtQuerySecurityObject(HANDLE handle, ULONG securityInformation, void* securityDescriptor,
                               ULONG length, ULONG* lengthNeeded);

NTSTATUS NtAllocateLocallyUniqueId(LUID* luid);

// Whether the file open at `handle` belongs to the user the program runs
// as (on Linux its owner is the process's user). The Windows images, which
// run with the system's rights over files of any owner, answer true.
bool PlatformOwnedByRunUser(HANDLE handle);
NTSTATUS NtCreateEvent(HANDLE* eventHandle, ACCESS_MASK desiredAccess,
                       OBJECT_ATTRIBUTES* attributes, EVENT_TYPE eventType, BOOLEAN initialState);
NTSTATUS NtSetEvent(HANDLE eventHandle, int32_t* previousState);
NTSTATUS NtClearEvent(HANDLE eventHandle);
// Timeout in 100 ns units: negative relative, positive an absolute system
// time, null waits without end. Waiting on a file handle returns at once
// (its I/O is always complete).
NTSTATUS NtWaitForSingleObject(HANDLE handle, BOOLEAN alertable, LARGE_INTEGER* timeout);

// The Zw names are the same calls.
inline NTSTATUS ZwCreateFile(HANDLE* h, ACCESS_MASK a, OBJECT_ATTRIBUTES* oa, IO_STATUS_BLOCK* io,
                             LARGE_INTEGER* alloc, ULONG attrs, ULONG share, ULONG disp,
                             ULONG options, void* ea, ULONG eaLength) {
  return NtCreateFile(h, a, oa, io, alloc, attrs, share, disp, options, ea, eaLength);
}
inline NTSTATUS ZwOpenFile(HANDLE* h, ACCESS_MASK a, OBJECT_ATTRIBUTES* oa, IO_STATUS_BLOCK* io,
                           ULONG share, ULONG options) {
  return NtOpenFile(h, a, oa, io, share, options);
}
inline NTSTATUS ZwReadFile(HANDLE h, HANDLE e, PIO_APC_ROUTINE r, void* c, IO_STATUS_BLOCK* io,
                           void* b, ULONG n, LARGE_INTEGER* off, ULONG* key) {
  return NtReadFile(h, e, r, c, io, b, n, off, key);
}
inline NTSTATUS ZwWriteFile(HANDLE h, HANDLE e, PIO_APC_ROUTINE r, void* c, IO_STATUS_BLOCK* io,
                            const void* b, ULONG n, LARGE_INTEGER* off, ULONG* key) {
  return NtWriteFile(h, e, r, c, io, b, n, off, key);
}
inline NTSTATUS ZwQueryInformationFile(HANDLE h, IO_STATUS_BLOCK* io, void* info, ULONG n,
                                       FILE_INFORMATION_CLASS c) {
  return NtQueryInformationFile(h, io, info, n, c);
}
inline NTSTATUS ZwSetInformationFile(HANDLE h, IO_STATUS_BLOCK* io, void* info, ULONG n,
                                     FILE_INFORMATION_CLASS c) {
  return NtSetInformationFile(h, io, info, n, c);
}
inline NTSTATUS ZwClose(HANDLE h) { return NtClose(h); }
