// The rules of the Win32 program's repairs that need no Windows calls: the
// paging file the scan skips, the registry export command, and the test of
// a Delphi SysConst unit for the Induc source line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The paging file to skip, from the text of "ExistingPageFiles" or
// "PagingFiles" (up to its first zero): a leading NT prefix "\??\" is
// dropped, and the name ends at the first blank, control character or byte
// above 127 (a "PagingFiles" entry carries its sizes after the path).
std::string PagingFileSkipPath(std::string_view text);

// The command line that exports HKEY_LOCAL_MACHINE\<keyPath> into
// `backupPath` with the system's reg.exe, named by its full path in
// `systemDir`; " /Y" (overwrite without asking) on Windows 6.0 and later.
// False when a part holds a double quote or control character, which would
// change what the command does.
bool RegExportCommandLine(std::string_view systemDir, std::string_view keyPath,
                          std::string_view backupPath, uint32_t majorVersion, std::string* command);

// The source line the Induc virus adds to SysConst (52 characters).
inline constexpr std::string_view INDUC_LINE = "b:=CreateProcess(nil,pchar(e+$\"$+d+$pas\"$),0,0,false";
static_assert(INDUC_LINE.size() == 52);
// Only units of 4,001 to 99,999 bytes are looked at.
inline constexpr uint32_t INDUC_UNIT_MIN_BYTES = 4001;
inline constexpr uint32_t INDUC_UNIT_MAX_BYTES = 99999;

// Whether the unit's bytes hold the line: a lower-case 'b' followed by the
// rest of the line in any letter case, starting at most 53 bytes before the
// end. Sizes outside the range above never match.
bool HoldsInducLine(const uint8_t* data, size_t size);
