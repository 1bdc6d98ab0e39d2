// A new file that appears under its name only once it is whole and on the
// disk, for files of the program's own on a drive (the Agent repair's
// archive): a kill leaves the file whole or not there at all.
//
// Linux: the file is written without a name (O_TMPFILE), flushed, and then
// linked under its name. On a file system that cannot make files without a
// name it is written under a temporary name beside it, recorded in the
// state folder (platform/scratch_records.h) so that a later run removes it
// if a kill leaves it, flushed, and renamed. Windows: written under a
// temporary name beside it, flushed, and renamed.
#pragma once

#include <cstddef>

#include "platform/nt_types.h"

// Writes `size` bytes as the new file `ntPath`. An existing file of that
// name is never replaced (STATUS_OBJECT_NAME_COLLISION); on any failure
// nothing is left under either name.
NTSTATUS PlatformWriteNewFile(const UNICODE_STRING* ntPath, const void* data, size_t size);

// Removes the files of the program's own that runs killed before they named
// or removed them left on a drive (new hives, new files written as above),
// each only while its name still holds the very file its run recorded; done
// once per process, and also before the first hive is written. For runs
// that may change the drives (never -noheal). Nothing to do on Windows,
// where no such records are kept.
void PlatformRemoveLeftScratchFiles();
