// File security and deletion helpers over the NT file calls: NT path making,
// access repair, attribute save and restore, deletion by every means, and
// deletion at the next restart.
#pragma once

#include "platform/nt_file.h"
#include "platform/nt_types.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

// Fills `out` with a new buffer (free it with RtlFreeUnicodeString) holding
// the NT path of `path`: a path that starts with '\' and an ASCII letter, or
// with "\??\", is copied as it is; any other is converted as a DOS path. With
// `wide` false the path is 8-bit text, widened first. False when the path
// cannot be converted (out is then empty).
bool MakeNtPath(UNICODE_STRING* out, const void* path, bool wide);
// The NT path rule: '\' followed by an ASCII letter, or "\??\".
bool IsNtPath(const char16_t* path);

// Makes the process token's user the owner (handle opened with WRITE_OWNER).
// This host has no tokens or owners: STATUS_NOT_SUPPORTED (STATUS_INVALID_HANDLE
// for a handle that is not open).
NTSTATUS TakeOwnership(HANDLE handle);
// Replaces the access list by one entry allowing Everyone `mask` (generic
// rights mapped to file rights). Handle opened with WRITE_DAC.
NTSTATUS SetEveryoneAccess(HANDLE handle, ACCESS_MASK mask);

// Opens the file an act is on, for `access` (shared with everyone, with
// `options`). Every helper below that works on a file takes one: a path's
// (PathOpener) finds the file by its name each time; an act on a file a
// scan judged passes one that opens that file in the folder it was judged
// in and answers STATUS_FILE_DELETED when the name leads elsewhere by now.
using TFileOpener = std::function<NTSTATUS(ACCESS_MASK access, ULONG options, HANDLE* handle)>;
TFileOpener PathOpener(const char16_t* path);

// The *With forms below act through an opener, the others on a path.
FILE_BASIC_INFORMATION* UnlockFileAttributesWith(const TFileOpener& open);
void RestoreFileAttributesWith(const TFileOpener& open, FILE_BASIC_INFORMATION* saved);
bool IsDaclReadableWith(const TFileOpener& open);
NTSTATUS GrantFileAccessWith(const TFileOpener& open, ACCESS_MASK mask);

// Deletes the file the opener opens, by its handle: access granted when
// the open is refused, read-only cleared when the deletion is. 0 when it
// is gone or marked for deletion (it goes when the last handle of it, one
// the caller holds, closes; or the opener finds it gone, or the name leading
// to another file); otherwise `schedule` (may be empty) is asked to have it deleted at
// the next start (STATUS_DELETE_SCHEDULED when it did), else the failure.
// A folder gives STATUS_FILE_IS_A_DIRECTORY and is left as it was.
NTSTATUS DeleteFileWith(const TFileOpener& open, const std::function<bool()>& schedule);

// Reads the file's basic information into a new block (the caller passes it
// to RestoreFileAttributes) and clears read-only so the file can be changed.
// Null when the attributes cannot be read.
FILE_BASIC_INFORMATION* UnlockFileAttributes(const char16_t* path);
// Writes the saved attributes and times back and frees the block; nothing
// for null.
void RestoreFileAttributes(const char16_t* path, FILE_BASIC_INFORMATION* saved);

// False only when the file's access list is a single Everyone entry that
// does not allow reading; true in every other case, failures included.
bool IsDaclReadable(const char16_t* path);
// Lets Everyone have `mask` on the file; when the mask allows writing or
// deleting, also clears read-only (and the other attributes). Returns the
// first failure: of the access list (a volume without access lists, such as
// every folder on this host, has nothing to grant and does not count), of
// the attribute change, or of an open.
NTSTATUS GrantFileAccess(const char16_t* path, ACCESS_MASK mask);

// Writes "\SystemRoot" (and its terminator) into a buffer of at least 12
// characters.
void GetWindowsFolder(char16_t* buffer);
// True unless the path names nothing (not found): also when what is there is
// locked or refused, or when the path cannot be told at all.
bool IsFilePresent(const char16_t* path);
// Whether the folder of `path` lists a file spelled exactly as the path's
// last component (false also when the folder cannot be read).
bool IsListedAsSpelled(const char16_t* path);
// Whether the file `path` named is still there, `listedAsSpelled` taken
// before it was changed: a name its folder listed in that very spelling must
// still be listed so (on a case-sensitive host another file whose name
// differs only in case may lie beside it, and a look-up without regard to
// case finds that one); any other name is asked as IsFilePresent asks.
bool IsFileStillPresent(const char16_t* path, bool listedAsSpelled);

// Adds the file to PendingFileRenameOperations under the Session Manager key
// so Windows deletes it when it next starts. An existing value keeps all its
// pairs; a file the list already deletes last (a run killed after it
// scheduled the file, and run again) is not added twice, and nothing is
// written. True when the file is scheduled, *added (may be null) whether
// this call added it.
bool ScheduleDeleteOnReboot(const char16_t* path, bool* added = nullptr);
// The value data with one "delete this file" pair appended: `existing` is the
// old REG_MULTI_SZ data (empty for none), `ntPath` the file's NT path.
// False (and nothing changed) when the old data is not a list of whole pairs.
// With `alreadyListed`, a file whose last pair in the list (as source or
// target, without regard to case) deletes it is not appended again: *out is
// the old data as it was, and *alreadyListed true.
bool AppendPendingDelete(const uint8_t* existing, size_t existingSize, std::u16string_view ntPath,
                         std::vector<uint8_t>* out, bool* alreadyListed = nullptr);

// The status ForceDeleteFile gives when the file could not be deleted now but
// is scheduled for deletion at the next start (not negative: the file is
// taken care of, its content is left intact until then).
inline constexpr NTSTATUS STATUS_DELETE_SCHEDULED = STATUS_PENDING;

// Deletes a file by every means available: access granted, then NtDeleteFile,
// then deletion by file id; a file that still cannot be deleted is scheduled
// for deletion at the next start (STATUS_DELETE_SCHEDULED). 0 when the file
// was not there or is gone; a negative status when it is still there, its
// content intact. Only regular files are deleted or scheduled: a folder or a
// drive root gives STATUS_FILE_IS_A_DIRECTORY and is left as it was, and a
// path whose kind cannot be told (refused even after access was granted)
// gives the refusal.
NTSTATUS ForceDeleteFile(const char16_t* path);
// Deletion through the file's id (relative to a handle of its volume).
NTSTATUS DeleteFileById(const UNICODE_STRING* ntPath);
// Writes two zero bytes over the start of the file opened by its id. Never
// used as a way of "deleting": it destroys the file's content.
NTSTATUS ZeroFileStart(const UNICODE_STRING* ntPath);

// Security descriptor helpers (self-relative layout, written byte by byte).
// Lets the attribute rights (FILE_WRITE_ATTRIBUTES, FILE_WRITE_EA) through a
// descriptor's access list in place: added to every allowing entry, taken
// from every denying one. False when the descriptor has no access list or is
// malformed (then nothing is changed).
bool AllowAttributeWrites(uint8_t* descriptor, size_t size);
// A descriptor whose access list is one entry allowing Everyone `mask`.
std::vector<uint8_t> BuildEveryoneDescriptor(ACCESS_MASK mask);
// True for the one locked-down case: the descriptor's access list holds
// exactly one entry, allowing Everyone, whose mask lacks one of READ_CONTROL,
// FILE_READ_ATTRIBUTES, FILE_READ_EA and FILE_READ_DATA. Malformed
// descriptors answer false.
bool IsLockedDownDescriptor(const uint8_t* descriptor, size_t size);

// A file's access list, owner, attributes and times as found, so that what
// was changed to be able to act on it can be put back when the act fails.
struct TFileAccessState {
  std::vector<uint8_t> Dacl;   // self-relative descriptor; empty when none could be read
  std::vector<uint8_t> Owner;  // the same for the owner
  bool HaveBasic = false;
  FILE_BASIC_INFORMATION Basic{};
};
// Reads what can be read of it (the rest stays empty).
void SaveFileAccess(const char16_t* path, TFileAccessState* state);
void SaveFileAccessWith(const TFileOpener& open, TFileAccessState* state);
// Writes back the attributes and times, then the owner and the access list
// (each only when it was read).
void RestoreFileAccess(const char16_t* path, const TFileAccessState& state);
void RestoreFileAccessWith(const TFileOpener& open, const TFileAccessState& state);
// ForceDeleteFile with the file's access, attributes and times put back as
// found when it is still there afterwards (a failure, or a deletion left
// for the next start).
NTSTATUS DeleteFileKeepingAccess(const char16_t* path);
