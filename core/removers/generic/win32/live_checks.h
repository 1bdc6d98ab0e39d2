// The families' checks of the running system, over TLiveSystem. Each answers
// 0 (nothing active: scan), RM_VIRUS_ACTIVE (the virus runs or a dropped
// file stays: no scan, boot-run question) or a Win32 error code.
#pragma once

#include <cstdint>
#include <string>

#include "remover/framework/descriptor.h"
#include "win32/live_system.h"

class TykBasSeekableStream;

namespace live {

// Process helpers.
// The file-name part of a path (after the last '\').
std::string FileNamePart(const std::string& path);

// What the process finder looks for, and the id it found (0: none).
enum : int { PM_BY_IMAGE_NAME = 1, PM_BY_ENTRY_CODE = 2, PM_BY_JUMP_TARGET = 3 };
struct TProcessMatch {
  uint32_t ProcessId = 0;        // the first process that matched
  std::string ImageName;         // PM_BY_IMAGE_NAME: the file name (any case)
  uint64_t CodeAddress = 0;      // PM_BY_JUMP_TARGET: where every process is inspected
  const char* Signature = "";    // PM_BY_ENTRY_CODE, PM_BY_JUMP_TARGET: hex signature
};
// Whether one process matches: by the file-name part of its image path; by
// the 80 bytes at the entry point of its executable (not DLL) image; by a
// call or jump (E8/E9) at the code address into 80 bytes that match.
bool MatchProcess(TLiveSystem& system, int mode, const TProcessMatch& match, const TLiveProcess& process);
// Walks the running processes until the first match (its id goes into
// `match`): 0 after the walk, ERROR_NOT_SUPPORTED (50) when the system
// cannot list its processes.
uint32_t FindProcess(TLiveSystem& system, TProcessMatch& match, int mode);
// The id of the first process whose image file name equals the file-name
// part of `pathOrName` (any case); 0 when none.
uint32_t FindProcessByName(TLiveSystem& system, const std::string& pathOrName);
// The first process whose 80 bytes at its entry point (of an executable,
// not a DLL, image) match the signature; 0 when none.
uint32_t FindProcessByEntryCode(TLiveSystem& system, const char* signature);
// The first process whose code at `address` is a call or jump (E8/E9) into
// 80 bytes that match the signature; 0 when none.
uint32_t FindProcessByJumpTarget(TLiveSystem& system, uint64_t address, const char* signature);
// Ends the processes `pathOrName` names with exit code 3: given a full path,
// only processes whose image is that very file (any case), so a program
// that merely shares the file name is left alone; given a bare name, those
// whose image has that file name. 0 when none runs or each was ended, else
// the Win32 error.
uint32_t KillProcessByName(TLiveSystem& system, const std::string& pathOrName);

// Dropped-file tests of the checks.
bool IsPariteDll(TykBasSeekableStream* file);
bool IsSluginDll(TykBasSeekableStream* file);
// Kriz's copy of Kernel32.dll: a DLL whose export CopyFileA begins with the
// virus's code.
bool IsKrizedDll(TykBasSeekableStream* file);
// Slugin's local file: an empty one (its content, none, is what the virus
// leaves; only its name matters to Explorer).
bool IsEmptyFile(TykBasSeekableStream* file);
bool IsSalityDll(TykBasSeekableStream* file);
bool PEPatchX_IsPatchedFile(TykBasSeekableStream* file);

TResultCode Parite_CheckSystem(TLiveSystem& system);
TResultCode Sality_CheckSystem(TLiveSystem& system);
TResultCode Vampiro_CheckSystem(TLiveSystem& system);
TResultCode Kriz_CheckSystem(TLiveSystem& system);
TResultCode BDG3SVX_CheckSystem(TLiveSystem& system);
TResultCode Luder_CheckSystem(TLiveSystem& system);
TResultCode Virut_CheckSystem(TLiveSystem& system);
TResultCode PEPatchX_CheckSystem(TLiveSystem& system);
TResultCode Hezhi_CheckSystem(TLiveSystem& system);
TResultCode Alman_CheckSystem(TLiveSystem& system);
TResultCode Prepender_CheckSystem(TLiveSystem& system);
// Empties the start-up values that name the file; false when one of them
// could not be changed.
bool Prepender_ClearLoadValue(TLiveSystem& system, const std::string& path);
bool Prepender_DeleteIfInfected(TLiveSystem& system, const std::string& path);
TResultCode Mabezat_CheckSystem(TLiveSystem& system);
bool Mabezat_DeleteIfInfected(TLiveSystem& system, const std::string& path);
TResultCode Gaelicum_CheckSystem(TLiveSystem& system);
TResultCode Slugin_CheckSystem(TLiveSystem& system);
TResultCode Downadup_CheckSystem(TLiveSystem& system);

}  // namespace live
