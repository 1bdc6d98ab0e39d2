// The families' checks of the running system, over TLiveSystem. Each answers
// 0 (nothing active: scan), RM_VIRUS_ACTIVE (the virus runs or a dropped
// file stays: no scan, boot-run question) or a Win32 error code.
#pragma once

#include <cstdint>
#include <string>

#include "remover/descriptor.h"
#include "win32/live_system.h"

class TykBasSeekableStream;

namespace live {

// Process helpers.
// The file-name part of a path (after the last '\').
std::string FileNamePart(const std::string& path);
// The id of the first process whose image file name equals the file-name
// part of `pathOrName` (any case); 0 when none.
uint32_t FindProcessByName(TLiveSystem& system, const std::string& pathOrName);
// The first process whose 80 bytes at its entry point (of an executable,
// not a DLL, image) match the signature; 0 when none.
uint32_t FindProcessByEntryCode(TLiveSystem& system, const char* signature);
// The first process whose code at `address` is a call or jump (E8/E9) into
// 80 bytes that match the signature; 0 when none.
uint32_t FindProcessByJumpTarget(TLiveSystem& system, uint64_t address, const char* signature);
// Ends every process whose image is exactly `path` (full path, any case)
// with exit code 3: 0 when none runs or each was ended, else the Win32 error.
uint32_t KillProcessByPath(TLiveSystem& system, const std::string& path);

// Dropped-file tests of the checks.
bool IsPariteDll(TykBasSeekableStream* file);
bool IsSluginDll(TykBasSeekableStream* file);
bool IsSalityDll(TykBasSeekableStream* file);
bool PEPatchX_IsPatchedFile(TykBasSeekableStream* file);

TResultCode Parite_Check(TLiveSystem& system);
TResultCode Sality_Check(TLiveSystem& system);
TResultCode Vampiro_Check(TLiveSystem& system);
TResultCode Kriz_Check(TLiveSystem& system);
TResultCode BDG3SVX_Check(TLiveSystem& system);
TResultCode Luder_Check(TLiveSystem& system);
TResultCode Virut_Check(TLiveSystem& system);
TResultCode PEPatchX_Check(TLiveSystem& system);
TResultCode Hezhi_Check(TLiveSystem& system);
TResultCode Alman_Check(TLiveSystem& system);
TResultCode Prepender_Check(TLiveSystem& system);
void Prepender_ClearLoadValue(TLiveSystem& system, const std::string& path);
bool Prepender_DeleteIfInfected(TLiveSystem& system, const std::string& path);
TResultCode Mabezat_Check(TLiveSystem& system);
bool Mabezat_DeleteIfInfected(TLiveSystem& system, const std::string& path);
TResultCode Gaelicum_Check(TLiveSystem& system);
TResultCode Slugin_Check(TLiveSystem& system);
TResultCode Downadup_Check(TLiveSystem& system);

}  // namespace live
