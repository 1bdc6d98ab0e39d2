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

// `pattern` holds one "%04u", replaced by the quarantine number 0 to 999.
// 1 when the value was cleaned, else 0.
int Agent_VerifyDrivers32Value(TRemoverEx* remover, const char16_t* keyPath, const char16_t* valueName,
                               const char16_t* pattern, std::u16string* firstQuarantineName);
// 0, or the run time's error number. The original is scheduled for deletion
// at the next restart only once its copy is complete.
int Agent_QuarantineFile(const char16_t* path, const char16_t* pattern, std::u16string* firstQuarantineName);
// Packs the files into a new archive (never over an existing one); with
// AGENT_PACK_DELETE each file is deleted once packed. 0 or an error.
TResultCode Agent_PackQuarantine(const char16_t* archivePath, uint32_t flags,
                                 const std::u16string* paths, size_t count);
// Appends one file (header and data) to the open archive.
TResultCode Agent_AddTarEntry(int archive, const char16_t* path);
// The archive name of this run: "zqagent_files.tar" in the folder, or, when
// an earlier run's archive is there, the first free "zqagent_files_N.tar".
std::u16string Agent_ArchiveName(const char16_t* folder);
