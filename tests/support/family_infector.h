// A test infector for the families that decide from fixed bytes: it writes
// exactly the infection layouts their checks and repairs expect over goat
// programs (built by the mingw-w64 compilers) or over small documents built
// here. No real malware: every byte written is a pattern the checks look for,
// or filler.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_bytes.h"
#include "pe_patcher.h"

namespace family_infector {

using TBytes = std::vector<uint8_t>;

// Bytes from hex text ("-" half-bytes become 0; "??" markers are dropped).
TBytes FromHex(const std::string& hex);

// ---- Slugin: the entry code replaced by the virus's, the overwritten host
// bytes kept further on, and the 128-byte trailer at the end. A program gets
// the virus body (94,691 bytes starting with "MZ") appended, the kept bytes
// inside it; a DLL gets the kept bytes right after the host.
inline constexpr uint32_t kSluginKeptBytes = 0x200;
bool InfectSlugin(const TBytes& goat, bool isDll, TBytes* infected);
// The virus's own DLL: a DLL padded to exactly 0x1B000 bytes with its text
// at offset 86,384.
bool BuildSluginDll(const TBytes& goatDll, TBytes* dll);

// ---- PEPatch.X: a last section of 510 raw bytes with characteristics
// 0xE00000E0 holding the host's entry address at its start and the download
// text at +96; the entry point moved there. An infected file can be patched
// again (its 510 bytes are padded to the next file boundary first).
bool InfectPEPatchX(const TBytes& goat, TBytes* infected);
// The patch program: SizeOfImage 0x10000, entry point 340, with or without
// the download text.
TBytes BuildPEPatchXPatch(bool withText);

// ---- Downadup: the worm's 64 bytes at offset 1,024 of a DLL or driver.
bool InfectDownadup(const TBytes& goat, bool isDriver, int dllForm, TBytes* infected);

// ---- Backdoor.Generic3.SVX: the backdoor's entry code at the entry point.
bool InfectBDG3SVX(const TBytes& goatDll, TBytes* infected);

// ---- Beast: an OLE compound document (header, FAT, directory, one stream
// in regular sectors) with a zero-filled stream, and the same document with
// the virus's two blocks written into that stream.
TBytes BuildCompoundDocument(uint32_t streamBytes = 24 * 1024);
// Offsets inside the document where the blocks go (both in the stream); a
// second pair fits a stream of 48 KiB at the second offsets.
inline constexpr uint32_t kBeastBlock1At = 0x600 + 100;
inline constexpr uint32_t kBeastBlock2At = 0x600 + 1000;
inline constexpr uint32_t kBeastSecondBlock1At = 0x600 + 22000;
inline constexpr uint32_t kBeastSecondBlock2At = 0x600 + 23000;
bool InfectBeast(const TBytes& document, bool block1, bool block2, TBytes* infected,
                 uint32_t block1At = kBeastBlock1At, uint32_t block2At = kBeastBlock2At);

}  // namespace family_infector
