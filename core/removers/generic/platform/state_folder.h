// The program's own folder, for what has to outlive a run that is cut
// short: repair journals, the scratch copies of repairs, the run lock and
// the records of registry hive copies under way.
//
// The drives a run scans belong to a machine that may be infected: its users
// (and the malware running as them) can write into its temporary and user
// folders, while the program runs with more rights than they have (root on
// Linux, SYSTEM at boot). Anything that chooses what a run writes or deletes
// is therefore kept where only the program's own rights can write, and never
// looked for on a drive:
// - Linux: $XDG_STATE_HOME/purgix when XDG_STATE_HOME is an absolute path,
//   else /var/lib/purgix for root and $HOME/.local/state/purgix for other
//   users. It is made (mode 0700) when missing, and used only when it is a
//   folder, not a link, owned by the user the program runs as, with no
//   access for group or others, and neither inside a mapped drive nor
//   holding one.
// - Windows: the "Purgix" folder of the Windows folder, made with an access
//   list that lets SYSTEM and Administrators alone write into it, and used
//   only while its owner is one of them and its access list lets nobody
//   else write, create, delete or change its access.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/nt_types.h"

// The NT form of paths in the state folder on Linux (the Windows build names
// it by its real path).
inline constexpr std::u16string_view kPlatformStateNtPrefix = u"\\PurgixState\\";

// The state folder's NT path, with its final separator. Anything but
// STATUS_SUCCESS: it cannot be used, and *problem (when given) says why in a
// sentence that names the folder.
NTSTATUS PlatformStateFolder(std::u16string* ntPath, std::string* problem = nullptr);

// Where the state folder is, as its host names it (for messages); empty when
// no place for it can be named.
std::string PlatformStateFolderName();

// A file of the state folder as its host names it (for messages: what a
// user deletes to let a journal go).
std::u16string PlatformStateFileHostName(std::u16string_view fileName);

// The host's name of a drive's folder given by its NT form ("\??\C:\",
// "\SystemRoot\"), for messages; empty when this run cannot name it.
std::u16string PlatformHostFolderName(std::u16string_view ntFolder);

// Journals of interrupted repairs that runs of other users left in their
// own state folders, as host file names (at most `limit`), for a run to
// report: root looks into each user's $HOME/.local/state/purgix, a user
// into /var/lib/purgix where it may read it (as a rule it may not). Only
// names are read there; nothing in another user's folder is opened,
// trusted or acted on, and a folder on a FUSE file system (which its user
// could make hang) is not looked into. Windows has one state folder for
// the machine: none.
std::vector<std::u16string> PlatformOtherUsersJournals(size_t limit);
