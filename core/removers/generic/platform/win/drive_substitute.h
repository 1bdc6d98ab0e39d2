// Drive letters substituted inside this process, as subst does for a whole
// system: an NT path on a substituted drive (\??\L:\..., \DosDevices\L:\...,
// \Global??\L:\..., and \SystemRoot\... as C:\Windows\...) is passed to the
// system's file calls with the drive replaced by the folder it stands for.
// Only names given without a root folder handle are changed; the calls that
// take names are NtCreateFile, NtOpenFile, NtDeleteFile and the rename of
// NtSetInformationFile.
//
// While other drives are hidden, a name on a drive that is not substituted
// is refused as Windows refuses a drive that does not exist
// (STATUS_OBJECT_PATH_NOT_FOUND), so the process sees only the drives it
// was given.
//
// Nothing outside the process sets a substitution: the program that wants
// one (a test giving the file layer a drive of its own) sets it through
// these calls. With none set the calls pass names on untouched.
#pragma once

#include <string>
#include <string_view>

#include "platform/nt_types.h"

// Substitutes drive `letter` (A..Z, either case) by the folder `ntFolder`
// (an NT path such as \??\C:\Users\me\Temp\drive, without a trailing '\').
// An empty folder ends the substitution. False for a letter outside A..Z, a
// folder that is not an NT path, or one too long for a counted name.
bool PlatformSubstituteDrive(char16_t letter, std::u16string_view ntFolder);

// Ends every substitution, and shows the other drives again.
void PlatformClearDriveSubstitutes();

// Hides (or shows again) the drives that are not substituted.
void PlatformHideOtherDrives(bool hide);

// Names under the folder `ntFolder` (an NT path, without a trailing '\')
// are the system's own and pass on untouched whatever is substituted or
// hidden: the program's state folder lies there. Empty forgets it.
void PlatformKeepUnsubstituted(std::u16string_view ntFolder);

// True while at least one drive is substituted.
bool PlatformAnyDriveSubstituted();

// The name `name` stands for under the substitutions: STATUS_SUCCESS with
// `*substituted` true and the new name in `out` when it lies on a
// substituted drive, or with `*substituted` false when it is passed on as it
// is; STATUS_OBJECT_PATH_NOT_FOUND for a hidden drive;
// STATUS_OBJECT_NAME_INVALID when the new name is too long for a counted
// string.
NTSTATUS PlatformSubstitutedName(std::u16string_view name, std::u16string* out, bool* substituted);

// The Windows folder as an NT path on its drive ("\??\C:\Windows", no final
// separator), as the kernel tells every process (KUSER_SHARED_DATA's
// NtSystemRoot); empty when that is not a drive path. Wine cannot open
// \SystemRoot, so names built from it are passed to the system as this.
std::u16string PlatformWindowsFolder();

// The name the system's file calls are given for `name`: the substituted
// name (PlatformSubstitutedName), or, on a drive not substituted,
// \SystemRoot\... as the Windows folder's own path. STATUS_SUCCESS with
// `*changed` false when the name passes on as it is.
NTSTATUS PlatformSystemName(std::u16string_view name, std::u16string* out, bool* changed);
