// Reading and running boot scripts (the text helpers are in boot_script_text.h).
#pragma once

#include <string>

// Reads the boot script that pairs with `path` (its extension replaced by
// "lst"): false when it cannot be opened, cannot be read whole or is larger
// than BOOT_SCRIPT_MAX_BYTES. With `separate`, the text becomes a list of
// zero-terminated lines closed by an empty one (SeparateScriptLines).
bool ReadBootScriptFile(const char16_t* path, bool separate, std::string* text);

// Reads the script beside the program (BootScriptBesideProgram), lines
// separated: false when the program path names no file in a folder, or as
// ReadBootScriptFile.
bool ReadProgramBootScript(const char16_t* programPath, std::string* text);
