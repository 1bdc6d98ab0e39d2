// Boot script text: the template writer and the line/key reader. The section
// runners that act on a script live with the work routine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result_codes.h"

inline constexpr size_t BOOT_SCRIPT_MAX_BYTES = 100000;
inline constexpr size_t SCRIPT_VALUE_CHARS = 260;  // 259 characters and a zero

inline constexpr const char* DEFAULT_BOOT_SCRIPT_TEMPLATE =
    "[ScanFiles]\nVirusName=%VirusName%\nLogFile=%LogFile%\n%BootList%\n";

// Expands "%VirusName%", "%RemoverName%", "%LogFile%" and "%BootList%" (every
// boot-list target followed by CR LF) in an 8-bit template; line ends become
// CR LF. Wide values are written as their low bytes. Values that would change
// the script's structure are refused: a value holding CR or LF, or a target
// starting with '[' or ';' or holding '=' (it would read as a section, a
// comment or a key), makes the expansion fail (returns false).
bool ExpandBootScriptTemplate(std::string_view templ, const std::vector<std::u16string>& bootList,
                              std::u16string_view virusName, std::u16string_view logName,
                              std::u16string_view removerName, std::string* script);

// The script path that pairs with a path: the extension of its last
// component becomes ".lst", or ".lst" is appended when it has none (a '.' in
// a folder name is not an extension).
std::u16string BootScriptPathFor(std::u16string_view programPath);

// The script that lies beside the program: BootScriptPathFor of the program's
// own path, but only when that path names a file in a folder — a full drive
// path ("L:\...") or an NT path ("\??\...", "\SystemRoot\..."). A bare or
// relative name, a rooted path without a drive or a path ending in a
// separator names no such file: false, so no script is looked for (a
// relative "lst" would otherwise be read from the scanned disk).
bool BootScriptBesideProgram(std::u16string_view programPath, std::u16string* scriptPath);

// Turns every run of CR and LF into one zero byte and ends the text with two
// zero bytes: a list of zero-terminated lines closed by an empty one.
void SeparateScriptLines(std::string* text);

// The section a line names ("[ScanFiles]" ... "[RegSetValue]", whole line,
// any letter case), or kSectionNone.
enum TScriptSection : int {
  kSectionNone = -1,
  kSectionScanFiles,
  kSectionCopyFile,
  kSectionFullAccess,
  kSectionDeleteFile,
  kSectionDeleteService,
  kSectionRegSetValue,
};
TScriptSection ScriptSectionOf(std::string_view line);

// One requested key: type 1 reads a decimal integer into *Integer, type 2 a
// string (at most 259 characters, widened) into Text.
struct TScriptKey {
  const char* Key;
  int Type;
  int32_t* Integer;
  char16_t* Text;  // SCRIPT_VALUE_CHARS characters
};

// Reads the keys of a section from `lines` (separated lines starting right
// after the section header) up to the next line that starts with '['. Keys
// are tried in order on each line; the first that matches completely and is
// not followed by a letter or digit takes the value. Missing keys leave their
// outputs empty (0 / ""). RC_INVALID_PARAMETER for an unknown type.
TResultCode GetScriptKeys(const char* lines, TScriptKey* keys, size_t keyCount);

// Steps from one separated line to the next; null after the last line.
const char* NextScriptLine(const char* line);
