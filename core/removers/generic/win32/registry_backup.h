// The Win32 program's additions to the shared repairs: the backup of the
// registry key the Agent repair changes, saved with the system's reg.exe,
// and the paging file the scan must not try to open.
#pragma once

#include <cstdint>

#include <string>

class TRemoverEx;

namespace win32 {

// The export waits this long at most for reg.exe (a small key takes well
// under a second; the bound only keeps a stuck export from hanging the run).
inline constexpr uint32_t REG_EXPORT_TIMEOUT_MS = 60000;

// Saves HKEY_LOCAL_MACHINE\<keyPath> into `backupPath` with the system
// folder's reg.exe (never one found elsewhere), hidden. 0 only when reg.exe
// ended with exit code 0 and left the file; else ERROR_CAN_NOT_COMPLETE,
// ERROR_TIMEOUT or the error that stopped it. An older file of that name is
// removed first, so it cannot pass for the backup.
uint32_t ExportMachineKey(const char* keyPath, const char* backupPath);

// The paging file to skip: from "ExistingPageFiles", else "PagingFiles", of
// the Memory Management key (NT), or the Windows folder's WIN386.SWP
// (Windows 9x). Empty when there is none.
std::string ReadPagingFileSkipPath();

// The run-context side (win32_services.cpp): the task and log lines around
// the export of the Drivers32 key, and SkipFiles filled from the path above.
uint32_t Agent_ExportRegistryKey(const char* backupPath, TRemoverEx* remover);
void ReadPagingFiles(TRemoverEx* remover);

}  // namespace win32
