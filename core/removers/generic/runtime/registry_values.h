// Registry values, service removal and privileges over the NT registry calls:
// string values under the machine or the current user's hive, removal of a
// service's keys in every control set (and optionally of its files), and
// the privileges needed to take ownership of and restore protected files.
#pragma once

#include <cstddef>
#include <string>

#include "platform/nt_types.h"
#include "runtime/result_codes.h"

// Hive selector of ReadRegistryString and WriteRegistryString: the machine
// ("\Registry\Machine\"), the current user ("\Registry\User\<SID>\"); any
// other value takes the key path as it is.
inline constexpr int REGISTRY_HIVE_MACHINE = 0;
inline constexpr int REGISTRY_HIVE_USER = 1;

// Service-removal mode: the low byte chooses what is matched, bit 0x100
// compares only file names (the text after the last '\'), bit 0x200 also
// deletes the files that ImagePath and Parameters\ServiceDll name.
inline constexpr ULONG SERVICE_MATCH_NAME = 1;
inline constexpr ULONG SERVICE_MATCH_IMAGE_PATH = 2;
inline constexpr ULONG SERVICE_MATCH_SERVICE_DLL = 3;
inline constexpr ULONG SERVICE_COMPARE_FILE_NAMES = 0x100;
inline constexpr ULONG SERVICE_DELETE_FILES = 0x200;

// Enables the take-ownership, restore and debug privileges of the process.
// The Linux host has no token privileges: nothing to enable, success.
NTSTATUS EnablePrivileges();

// Writes "\Registry\User\<SID>\" for the process's user into `buffer`
// (`capacity` characters with the terminating zero); writes nothing when the
// user is unknown (always on the Linux host, where, as at boot time, no user
// hive is loaded) or the buffer is too small. True when written.
bool GetUserRegistryRoot(char16_t* buffer, size_t capacity);

// The value's text as a new zero-terminated string (free() it), or null
// when the key or value cannot be read. Every byte of the data is kept: a
// value without a terminating zero keeps its last character, a value of an
// odd number of bytes keeps its last byte, and the text always ends in two
// zero characters (so a REG_MULTI_SZ list is closed). With `deleteAfterRead`
// the value is deleted once read (null when it could not be deleted).
char16_t* ReadRegistryString(int hive, const char16_t* keyPath, const char16_t* valueName,
                             bool deleteAfterRead);

// Whether the hive that holds a machine key can be read: opens its root key
// (\Registry\Machine\ and the key path's first name). A missing key in a
// readable hive is no failure of the registry; a hive that cannot be opened
// is, and *hiveFile then names the file it is loaded from
// ("\SystemRoot\System32\config\SOFTWARE") for telling the user which one.
// Keys of other hives are not checked (STATUS_SUCCESS).
NTSTATUS CheckRegistryHive(int hive, const char16_t* keyPath, std::u16string* hiveFile);

// Sets a REG_SZ value (the text and its terminating zero) on an existing key.
NTSTATUS WriteRegistryString(int hive, const char16_t* keyPath, const char16_t* valueName,
                             const char16_t* text);

// Turns a service's image path into a path the NT calls take:
// "%SystemRoot%" and "%WINDIR%" become "\SystemRoot", "System32\..." becomes
// "\SystemRoot\System32\...", a leading "\??\" is dropped, anything else is
// copied. False, with an empty output, when the result does not fit in
// `capacity` characters (a cut path would name another file).
bool ExpandServicePath(const char16_t* text, char16_t* out, size_t capacity);

// Removes a service from ControlSet000 to ControlSet009. Mode 1: `name` is
// the service key's name (a single key name; an empty name or one holding
// '\' matches nothing). Modes 2 and 3: every service whose ImagePath or
// ServiceDll (in Parameters, or in the service key itself) equals `name`.
// All the removals go in one commit of the hive (platform/
// registry_batch.h). 0 when a service was removed from at least one control
// set, RC_FILE_NOT_FOUND when none was, and the registry's failure (a
// negative result of its own) when the removals could not be written: then
// no service was removed.
TResultCode RemoveService(const char16_t* name, ULONG mode);

// Walks a Services key and removes the services that match (see the mode
// above) in one commit of the hive; `removed` (may be null) counts them.
// Returns the status that ended the walk (STATUS_NO_MORE_ENTRIES at its
// end), or the commit's failure (then nothing was removed and `removed` is
// 0).
NTSTATUS RemoveMatchingServices(const char16_t* servicesPath, const char16_t* wanted, ULONG mode,
                                ULONG* removed = nullptr);

// True when the REG_SZ or REG_EXPAND_SZ value equals `wanted` without
// regard to case (only the file names with SERVICE_COMPARE_FILE_NAMES).
bool MatchServiceValue(const char16_t* keyPath, const char16_t* valueName, const char16_t* wanted,
                       ULONG mode);

// Deletes the file that a service value names (ForceDeleteFile);
// STATUS_CANNOT_DELETE when it stays. A file that is not there, or that
// could only be scheduled for deletion at the next start, counts as deleted.
// The value's program is the text in quotes, or the longest part before a
// blank that names a file (arguments are not part of it). A shared system
// host (svchost.exe, lsass.exe, services.exe in System32 or SysWOW64) is
// never deleted: STATUS_ACCESS_DENIED.
NTSTATUS DeleteServiceFile(const char16_t* keyPath, const char16_t* valueName);
// Deletes the files of one service: its ImagePath, else (a shared host, or
// no ImagePath) its Parameters\ServiceDll.
NTSTATUS DeleteServiceFiles(const char16_t* servicesPath, const char16_t* serviceName);

// Removes one service key (`name` below the Services key `services`) with
// its subkeys. Where the registry takes each change at once (Windows) it
// first disables the service and names its Parameters\ServiceDll in the
// service key too, so that a removal cut short leaves a disabled service
// that still names its DLL for the next run to find; when the key cannot be
// removed those changes are put back.
NTSTATUS RemoveServiceKey(HANDLE services, const char16_t* name);

// Deletes the key `name` below `parent` with all its subkeys. `name` must be
// one key name (not empty, no '\'); trees deeper than 512 levels are refused.
NTSTATUS DeleteKeyTree(HANDLE parent, const char16_t* name);

// Gives the key `name` below `parent` and every key below it the owner and
// access list of `securityDescriptor`.
NTSTATUS ApplyKeySecurityTree(HANDLE parent, const char16_t* name, void* securityDescriptor);
