// A test infector for the families that decide from fixed bytes: it writes
// exactly the infection layouts their checks and repairs expect over goat
// programs (built by the mingw-w64 compilers) or over small documents built
// here. No real malware: every byte written is a pattern the checks look for,
// or filler.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "families/families.h"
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
// text at +96 ("ToFileA", a zero byte, the address's first 24 characters);
// the entry point moved there. An infected file can be patched again (its
// 510 bytes are padded to the next file boundary first).
bool InfectPEPatchX(const TBytes& goat, TBytes* infected);
// The patch program: SizeOfImage 0x10000, entry point 340, with or without
// the download text.
TBytes BuildPEPatchXPatch(bool withText);
// The download address the test patches carry (no virus's: the tests' own),
// given to the remover through its setting only by the tests.
inline constexpr const char* kPEPatchXTestAddress = "http://goat-patch.test/downloads/payload.exe";
// The address set in the family for a test's lifetime, cleared at its end
// (inline: only the binaries that use it link the families).
struct TPEPatchXAddressGiven {
  TPEPatchXAddressGiven() {
    std::string problem;
    if (!PEPatchX_SetDownloadAddress(kPEPatchXTestAddress, &problem)) std::abort();
  }
  ~TPEPatchXAddressGiven() { PEPatchX_ClearDownloadAddress(); }
  TPEPatchXAddressGiven(const TPEPatchXAddressGiven&) = delete;
  TPEPatchXAddressGiven& operator=(const TPEPatchXAddressGiven&) = delete;
};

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

// A small program built here (no goat): two sections, zero slack of 0x100
// bytes behind the 0x700 bytes of its code, the entry 0x100 bytes into the
// code. Every infection below fits it; the fuzz targets use it to keep
// their files small.
TBytes BuildSmallHost();
// The small program with an import section (kernel32's GetModuleHandleA and
// GetProcAddress) before its data section, for the infections whose body
// finds its APIs through the host's imports.
TBytes BuildSmallHostWithImports();
// The index of the section whose raw data holds the entry point; UINT32_MAX
// when none does.
uint32_t CodeSectionIndex(const pe_patcher::TPePatcher& p);
// The same program importing the given kernel32 names (its headers at
// `lfanew` when not 0).
TBytes BuildSmallHostImporting(const std::vector<const char*>& names, int32_t lfanew = 0);

// ---- Gaelicum: the body appended to the last section (which the virus
// makes executable), the entry point moved to it; its first instruction
// loads the host's entry (a relative address) into ECX. The DOS-header word
// at 50 is the virus's mark.
inline constexpr uint32_t kGaelicumBody = 0x400;
inline constexpr uint16_t kGaelicumMark = 0x4C47;
bool InfectGaelicum(const TBytes& goat, TBytes* infected);

// ---- Prepender: the virus program (variant 65 to 70: its code at the
// variant's guest address) with the host behind it at the variant's file
// offset, or, for variants 67 and 69, carried as the resource of type "BIN"
// and name 103. The dropper is the resource form without the resource,
// padded to its size.
TBytes BuildPrependerCarrier(uint32_t variant, const TBytes& host);
TBytes BuildPrependerDropper(uint32_t variant);
// A DLL of the dropped form `form` (0 to 5): the size and the 32 bytes at
// the offset of that row.
TBytes BuildPrependerDll(int form);

// ---- Luder: a program patched with the 155-byte stub behind the first
// section's data (there must be room in its slack), the entry point moved
// to the stub, the time stamp's low word 1,638 (its high word as given).
bool InfectLuder(const TBytes& goat, TBytes* infected, uint16_t stampHigh = 0);
// A copy of the worm: B8 at the entry and the form's code 38 bytes on
// (forms 0 to 5), or a compiler's start-up code with the call to GetVersion
// there (form 6); 0x6C00 bytes, the size of its copies in archives.
inline constexpr uint32_t kLuderWormSize = 0x6C00;
TBytes BuildLuderWorm(int form, uint32_t size = kLuderWormSize);

// ---- Mabezat: the virus's block (1,768 bytes, its data block first) over
// the host's code at the start of the code section, MOV EBX / JMP EBX at
// the entry point, and behind the host the virus's 0x8000 bytes, the
// 1,768 host bytes it overwrote and the 8 entry bytes. The entry point
// must lie behind the start of its section.
inline constexpr uint32_t kMabezatBlock = 1768;
bool InfectMabezat(const TBytes& goat, TBytes* infected, uint32_t blockSize = 0x8000);
// The virus's DLL (0x8000 bytes), its dropper and its autorun file.
TBytes BuildMabezatDll(const TBytes& goatDll);
TBytes BuildMabezatDropper();
TBytes MabezatAutorun();

// ---- Elkern: the body placed at the start of the cave goat's last section
// (zero-filled, executable), its exception-frame set-up (through FS) one of
// the forms the remover knows, then its hand-over code. Variant 'A': the
// entry point moved to the body, which begins with a CALL; variant 'B': a
// jump to the body over the host's first 5 entry bytes, which the body puts
// back in memory (the host's code section is made writable for it; without
// `restores` it does not, as a damaged copy). The goat for 'B' is the cave
// goat with that section writable (ElkernGoat). Variant 'C': the entry
// point moved to the body, which begins with a CALL to the next
// instruction; its hand-over code lies 576 bytes on and returns to the host
// with PUSH EBP; RET.
// With `cave` false the goat is the normalised goat with its last section
// executable, and the body is appended to that section instead (the repair
// then zero-fills it there: the section stays longer).
TBytes ElkernGoat(const TBytes& goat, char variant, bool cave = true);
bool InfectElkern(const TBytes& elkernGoat, char variant, TBytes* infected, bool restores = true,
                  bool append = false);
inline constexpr uint32_t kElkernBody = 0x400;
// ---- Vampiro: the body appended at the writable last section's file
// boundary, a jump to it over the host's first 5 entry bytes, the
// MajorImageVersion raised by 16. The body keeps the host's entry address
// and bytes at +0x100 and +0x108 from its base (which it holds in EBP).
inline constexpr uint32_t kVampiroBody = 0x1200;
inline constexpr uint32_t kVampiroBytesAt = 0x100;
inline constexpr uint32_t kVampiroEntryAt = 0x108;
inline constexpr uint32_t kVampiroFaultAt = 16;
bool InfectVampiro(const TBytes& goat, TBytes* infected);
// ---- Hezhi: the body appended to the last section (0x3200 bytes, so the
// section is over 0x3000), the host's first 512 entry bytes kept in it and
// overwritten in the host. The body sets up its exception frame through
// FS:[0] and jumps to 0xFFFFFFFF; its handler resumes it, and it finds
// OpenEventA and WriteProcessMemory through the host's imports of
// GetModuleHandleA and GetProcAddress, opens "DELPHI" and writes the kept
// bytes back to the host's entry. The goat must import both (the mingw
// goats do) and have a last section with characteristics 0xC0000040.
struct THezhiForm {
  bool MoveEntry = true;           // false: a jump to the body at the host's entry
  uint32_t WriteSize = 512;
  bool BytesWrittenPointer = false;
  const char* EventName = "DELPHI";
  bool HandlerReturns = true;      // false: the handler loops for ever
};
inline constexpr uint32_t kHezhiBody = 0x3200;
bool InfectHezhi(const TBytes& goat, TBytes* infected, const THezhiForm& form = {});
// The relative address of the import address table slot of an export the
// image imports by name from a DLL (any letter case), or 0.
uint32_t ImportSlotRva(const TBytes& image, const std::string& dll, const std::string& name);

}  // namespace family_infector

namespace family_infector {

// ---- Parite: a last section added (the entry point moved there) with a
// byte-XOR decryptor loop closed by JNZ; behind it the decrypted call whose
// 76 bytes are the host's record, the call leading to a PUSH EBP; MOV EBP,
// ESP; SUB ESP prologue. Two 8-byte patches are made in the host's code
// (their originals kept in the record); `encodeEntry` stores the host's
// entry encoded (record byte 27 = 8).
struct TPariteOptions {
  bool EncodeEntry = false;
  std::optional<uint32_t> HostRva;  // the entry kept (before encoding); none: the goat's
  bool Patches = true;
  // Overrides of record fields once the record is built (offset, value).
  std::vector<std::pair<uint32_t, uint32_t>> Record32;
  // The routine the call leads to does not have the prologue.
  bool NoPrologue = false;
  // The loop's last instruction is a JMP back, not JNZ: it never ends.
  bool EndlessLoop = false;
  // Where the decryptor's JNZ stands. Last: XOR; INC; DEC; JNZ back to the
  // XOR. First: a JNZ at the loop's top over two bytes that run on every
  // other pass, the loop closed by LOOP. Both: a JNZ at the top over two
  // bytes and the closing JNZ at the bottom.
  enum class TLoop { JnzLast, JnzFirst, JnzFirstAndLast };
  TLoop Loop = TLoop::JnzLast;
};
bool InfectParite(const TBytes& goat, TBytes* infected, const TPariteOptions& options = {});
// The entry, decoded as the virus encodes it: XOR with the four dwords of
// the 16 patch bytes (48, 60, 49, 61, ... 55, 67) pushed one by one onto a
// max-heap (std::push_heap).
uint32_t PariteEncodeEntry(const TBytes& record, uint32_t entry);
// A dropped DLL: its entry code the virus's.
bool InfectPariteDll(const TBytes& goatDll, TBytes* infected);

// ---- Kriz: a body whose entry is PUSHFD, PUSHAD, a byte-XOR loop that
// decrypts what follows it, then MOV EBP, host; CALL (a RET); MOV EAX, EBP;
// MOV [ESP+24h], EAX; JMP (then POPAD; POPFD; RET to the host). Written at
// the start of a cave goat's zero section, or appended to the last section.
struct TKrizOptions {
  bool Cave = false;  // written at the start of the last section (a cave goat's)
  // Host entry handed over (relative address); none: the goat's.
  std::optional<uint32_t> HostRva;
  bool VariantB = false;
  bool EndlessLoop = false;
  // A NOP before PUSHFD, PUSHAD (the two then at code bytes 1 and 2).
  bool LeadingNop = false;
};
bool InfectKriz(const TBytes& goat, TBytes* infected, const TKrizOptions& options = {});
// Marker texts of the lengths the remover compares (no virus's: the tests'
// own), written into the test DLLs and given to the remover through its
// setting: KrizTestMarkerSetting() is the setting's text, one a line.
inline constexpr const char* kKrizTestMarkers[5] = {"goat-test marker 1", "goat-test marker two 2",
                                                    "goat-test marker III3", "goat-test marker four4",
                                                    "goat-test marker five5"};
std::string KrizTestMarkerSetting();
// A DLL of `size` bytes (at least the goat's) whose entry code CALLs a RET,
// with marker text `marker` (-1: none) at `markerAt` bytes from the entry.
bool InfectKrizDll(const TBytes& goatDll, uint32_t size, int marker, uint32_t markerAt, TBytes* infected);

// ---- Magistr: the body appended to the writable last section, a JMP to it
// over the host's first 512 bytes at the entry point; in the body a CALL
// with the variant's displacement, behind it the variant's code, and the
// host's 512 bytes at the variant's distance (XOR-keyed in the second, the
// key a MOV EDX, imm32 there, masked unless its flag byte is 1).
struct TMagistrOptions {
  int Variant = 1;
  uint32_t CallAt = 3;       // position of the CALL in the body's first 128 bytes
  bool KeyFlag = false;      // variant 2: the flag byte is 1 (key unmasked)
  bool NoKeyInstruction = false;
  uint32_t Key = 0x5A17C3E9;
  uint32_t Mask = 0x0F0F1234;
  // Filler bytes behind the body (its start then lies further from the
  // section's end).
  uint32_t Tail = 0;
};
bool InfectMagistr(const TBytes& goat, TBytes* infected, const TMagistrOptions& options = {});

}  // namespace family_infector
