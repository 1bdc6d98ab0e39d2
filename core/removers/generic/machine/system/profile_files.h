// Profile (INI) files: each file is a file-system node that gives the file
// its identity, while its sections and entries live in the registry under
// HKEY_LOCAL_MACHINE\INI$<node id>. The file's own bytes are never parsed
// or written.
#pragma once

#include <cstdint>

#include "platform/nt_types.h"

struct TEmuProcess;

// A missing entry name deletes the whole section; a missing text (or data)
// deletes the entry.
NTSTATUS EmuWriteIniString(TEmuProcess* process, const char* fileName, const char* section,
                           const char* entry, const char* text);
NTSTATUS EmuWriteIniStruct(TEmuProcess* process, const char* fileName, const char* section,
                           const char* entry, const void* data, std::uint32_t length);
// The data pointer refers to the registry's storage and stays valid until
// the entry changes.
NTSTATUS EmuReadIniValue(TEmuProcess* process, const char* fileName, const char* section,
                         const char* entry, const std::uint8_t** dataOut, std::uint32_t* lengthOut);
// The registry key name of a node: "INI$" and eight upper-case hex digits.
void EmuProfileKeyName(std::uint64_t uniqueId, char out[13]);
