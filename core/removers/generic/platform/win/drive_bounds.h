// A file the Windows builds open on a drive must lie on that drive once the
// system has followed every link on the way: under Wine a symbolic link in
// the prefix may lead to any host file (its final name then shows Wine's
// drive for the host's root, \??\Z:\...), and on Windows a symbolic link
// may lead to another volume. Every open of a drive's name, and every open
// relative to a folder handle, is checked on the handle it gave (the
// handle's final name, NtQueryObject's ObjectNameInformation), so a read, a
// repair, a delete or a rename never reaches a file off the drive whatever
// path led to it. A refused open answers PlatformLeftDriveStatus.
#pragma once

#include <string>
#include <string_view>

#include "platform/nt_file.h"

// The status of an open refused because the file lies off its drive: no
// status a caller could take for "absent" or for "access denied" (which
// would make a caller try to grant itself access to the file).
inline constexpr NTSTATUS PlatformLeftDriveStatus = STATUS_REPARSE_POINT_NOT_RESOLVED;

// The root of the drive an NT name lies on, "\??\L:\" (the letter in upper
// case), for \??\L:..., \DosDevices\L:... and \Global??\L:...; empty for any
// other name (a device, a pipe, a share, a relative name).
std::u16string PlatformDriveRootOf(std::u16string_view ntName);

// True when `finalName` is `boundName` or lies beneath it (letter case
// ignored; `boundName` with or without its final separator).
bool PlatformNameWithin(std::u16string_view finalName, std::u16string_view boundName);

// The name the system gives an open handle: where the file is, once every
// link on the way was followed ("\??\Z:\..." under Wine, "\Device\...\..."
// on Windows). False when it tells none.
bool PlatformHandleFinalName(HANDLE handle, std::u16string* name);
