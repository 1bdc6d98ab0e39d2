// The Win32/Agent repair: the "aux" entries of the multimedia driver list
// pointed back at known drivers, foreign driver files quarantined (a copy in
// the working folder, deletion at the next restart), and the log and the
// quarantine copy packed into a tar archive.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/result_codes.h"

class TRemoverEx;

inline constexpr const char16_t* AGENT_WORK_FOLDER = u"C:\\TykTemp";
inline constexpr const char16_t* AGENT_DRIVERS32_KEY =
    u"Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32";
inline constexpr uint32_t AGENT_QUARANTINE_NAMES = 1000;
inline constexpr uint32_t AGENT_PACK_DELETE = 1;

// The registry backup before and after the checks: saves the Drivers32 key
// into the .reg file `backupPath`, 0 when the file holds it. The Win32
// program puts its own in place (null: none, as in the boot-time program,
// where the repair runs without backups); with one in place, the repair
// changes nothing unless the first backup was saved. Returns the previous.
using TAgentRegistryBackup = TResultCode (*)(TRemoverEx* remover, const char16_t* backupPath);
TAgentRegistryBackup SetAgentRegistryBackup(TAgentRegistryBackup backup);

// The special routine (always 0), and its form in the special-routine table.
TResultCode Agent_Run(TRemoverEx* remover);
TResultCode Agent_Routine(TRemoverEx* remover, char16_t** argv, int argc);

// What became of one value of the driver list.
enum TAgentValueOutcome : int {
  AGENT_VALUE_OK = 0,         // missing, empty or a known driver
  AGENT_VALUE_CLEANED = 1,    // pointed back, its file quarantined where it could be
  AGENT_VALUE_FOUND = 2,      // foreign, left as it is (-noheal)
  AGENT_VALUE_UNCHANGED = 3,  // foreign, and the registry could not be changed
  AGENT_VALUE_OUTCOMES = 4,
};

// `pattern` holds one "%04u", replaced by the quarantine number 0 to 999.
// The value's outcome (AGENT_VALUE_CLEANED is 1).
int Agent_VerifyDrivers32Value(TRemoverEx* remover, const char16_t* keyPath, const char16_t* valueName,
                               const char16_t* pattern, std::u16string* firstQuarantineName);
// Agent_QuarantineFile's answer when the copy was made but the original
// could not be scheduled for deletion (the registry could not be changed):
// the copy is gone again.
inline constexpr int AGENT_NOT_SCHEDULED = -1;
// 0, the run time's error number, or AGENT_NOT_SCHEDULED. The original is
// scheduled for deletion at the next restart only once its copy is
// complete.
int Agent_QuarantineFile(const char16_t* path, const char16_t* pattern, std::u16string* firstQuarantineName);
// Packs the files into a new archive (never over an existing one), which
// appears under its name only once it is whole and on the disk; with
// AGENT_PACK_DELETE the files are deleted once it is. 0 or an error (then
// every file stays).
TResultCode Agent_PackQuarantine(const char16_t* archivePath, uint32_t flags,
                                 const std::u16string* paths, size_t count);
// Appends one file (header and data) to the archive being made.
class TykBasMemoryStream;
TResultCode Agent_AddTarEntry(TykBasMemoryStream* archive, const char16_t* path);
// The archive name of this run: "zqagent_files.tar" in the folder, or, when
// an earlier run's archive is there, the first free "zqagent_files_N.tar".
std::u16string Agent_ArchiveName(const char16_t* folder);
