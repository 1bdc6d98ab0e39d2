// The links a scan on Windows does not follow: junctions, symbolic links and
// mount points (reparse points whose tag says the entry stands for another
// name), and, under Wine, the host folders Wine lists as reparse points (its
// links to the user's home folders, with no tag) and the drive that is the
// host's root (Wine's Z:).
//
// The walk's folder listing (FileDirectoryKindInformation) marks such an
// entry with the reparse-point bit alone, so the walk never enters or opens
// it; PlatformUnfollowedLink answers for a path named directly, and gives
// the reason the walk puts on the entry's line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/nt_file.h"

// The folder query's class of full records (FILE_FULL_DIR_INFORMATION),
// whose EaSize field holds a reparse point's tag.
inline constexpr auto FileFullDirectoryInformation = static_cast<FILE_INFORMATION_CLASS>(2);

// True for the attributes and reparse tag of a directory entry that stands
// for another name: a reparse point whose tag has the name-surrogate bit
// (junctions and mount points, symbolic links), or one with no tag at all
// (how Wine lists a host link to a folder). A reparse point of another kind
// (a compressed or cloud file, a deduplicated one) holds its own data.
bool PlatformIsLinkEntry(uint32_t attributes, uint32_t reparseTag);

// Turns a buffer of FILE_FULL_DIR_INFORMATION records (as the system filled
// `filled` bytes of it) into FILE_DIRECTORY_INFORMATION records in `out`
// (`room` bytes), chained the same way: a link entry gets the
// reparse-point bit alone, any other entry loses that bit. A record that
// does not lie whole within `filled` ends the conversion. Returns the bytes
// written (0 when no record fits).
size_t PlatformKindEntriesFromFull(const uint8_t* full, size_t filled, uint8_t* out, size_t room);

// The unfollowed-link query of the Windows programs (see
// SetUnfollowedLinkQuery): for a path "X:\...", true with the reason when
// its folder lists it as a link ("a link, not followed"), when the file it
// leads to lies off its drive (a link its folder lists as a plain file, as
// Wine lists its host links to files: the same reason), or when it is the
// root of the drive Wine maps to the host's root folder. False for any other
// path, and for one that cannot be looked up.
bool PlatformUnfollowedLink(const char16_t* path, std::u16string* reason);

// The links PlatformUnfollowedLink has answered for in this process (each
// a row of its own), and the line that says, once the run is over, that
// what they lead to was not scanned and how to scan it (giving the folder a
// link leads to, named as the system shows it, as a target); empty when the
// run met none.
int PlatformUnfollowedLinksMet();
std::u16string PlatformUnfollowedLinksNote();

// The host path Wine gives a Windows path (its kernel32 export
// wine_get_unix_file_name, looked up in the loaded kernel32.dll); empty
// outside Wine or when Wine gives none.
std::string PlatformWineHostPath(const char16_t* path);
