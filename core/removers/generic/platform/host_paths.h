// Resolution of NT paths to host paths under the drive map (PURGIX_DRIVE_<L>
// variables, or a Wine prefix's dosdevices links).
#pragma once

#include <string>
#include <string_view>

#include "platform/nt_types.h"

// Resolves an NT path (\??\C:\..., \DosDevices\..., \Global??\..., \SystemRoot\...)
// to a host path inside its mapped drive folder. Every component is matched
// without regard to case; intermediate components must exist; the last one
// may be missing, and is then kept as given. The result never lies outside
// the mapped folder. Returns the status Windows would give for the path
// (STATUS_OBJECT_PATH_NOT_FOUND, STATUS_OBJECT_NAME_INVALID, ...).
NTSTATUS PlatformResolveHostPath(std::u16string_view ntPath, std::string* hostPath);
