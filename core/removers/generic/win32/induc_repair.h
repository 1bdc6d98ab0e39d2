// Repair of Delphi 4.0 to 7.0 installations whose SysConst unit carries the
// Induc virus: the unit is restored from the backup the virus leaves, or
// rebuilt from the installation's own source with its own compiler, and
// then protected against writing.
#pragma once

#include <cstdint>

#include <string>

#include "runtime/result_codes.h"

class TRemoverEx;

namespace win32 {

// The compiler is waited for this long at most (it is ended after that and
// the unit is not replaced).
inline constexpr uint32_t INDUC_COMPILE_TIMEOUT_MS = 5000;

// Task statuses of the repair (the values of the result list's statuses).
inline constexpr int INDUC_OK = 0;
inline constexpr int INDUC_INFECTED = 4;
inline constexpr int INDUC_CANT_CLEAN = 6;
inline constexpr int INDUC_CLEANED = 7;
inline constexpr int INDUC_FAILED = 10;
inline constexpr int INDUC_NOT_FOUND = 14;

// The root folder of the installed Delphi `version`.0 ("RootDir" of its
// key, without a trailing '\\'); false when it is not installed.
bool ReadDelphiRoot(unsigned version, std::string* root);
// Tests and repairs the installation's unit: OK (clean), CLEANED (repaired
// and tested clean again) or CANT_CLEAN, with *why (when given) saying in a
// few words what stopped the repair.
int Induc_RepairInstallation(const char* root, std::u16string* why = nullptr);
// INFECTED when the unit holds the virus's source line, else 0 (also for a
// unit that cannot be read or is outside 4,001 to 99,999 bytes).
int Induc_IsSysConstInfected(const char* path);
// Rebuilds Lib\\SysConst.dcu from Source\\Rtl\\Sys\\SysConst.pas with
// Bin\\Dcc32.exe in a folder of its own; the unit is replaced (in one move)
// only by a built unit that is there and clean. 0, ERROR_FILE_NOT_FOUND
// without the source, ERROR_CAN_NOT_COMPLETE when the compiler failed (or
// built nothing), ERROR_INVALID_DATA when the unit it built holds the
// virus's line too, or the error that stopped it.
uint32_t Induc_RebuildSysConst(const char* root);

// The special routine (win32_services.cpp): for Delphi 4.0 to 7.0 a row
// "Verifying installation of Delphi N.0 ...", its repair, and a row for the
// protection of a repaired installation. Always 0.
TResultCode Induc_Run(TRemoverEx* remover, char16_t** argv, int argc);
// Read and execute for Everyone only on the repaired unit and its folder
// (win32_services.cpp, over the platform layer): OK or FAILED.
int Induc_ProtectInstallation(const char* root);

}  // namespace win32
