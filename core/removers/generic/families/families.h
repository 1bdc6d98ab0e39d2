// The callbacks and private state of the family removers that decide from
// fixed bytes of a file or of its entry code: Beast, Downadup, Slugin,
// PEPatch.X and Backdoor.Generic3.SVX. Their install routines are in
// family_installs.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "remover/descriptor.h"
#include "runtime/result_codes.h"

class TRemover;
class TRemoverEx;
class TykBasFile;

// ---------------------------------------------------------------- Beast
// Two blocks hidden in an OLE compound document.
struct TBeastDescriptor : TRemoverDescriptor {
  uint64_t Block1Offset;
  uint64_t Block1Length;
  uint64_t Block2Offset;
  uint64_t Block2Length;
};
inline constexpr uint64_t BEAST_BLOCK1_LENGTH = 36;
inline constexpr uint64_t BEAST_BLOCK2_LENGTH = 20496;
extern const char* const BeastBlock1Signature;
extern const char* const BeastBlock2Signature;

void Beast_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor);
bool Beast_MatchBody(TRemover* remover, const uint8_t* bytes, uint64_t offset);
TResultCode Beast_Clean(TRemoverEx* remover, TykBasFile* file);

// ---------------------------------------------------------------- Downadup
// The worm's DLLs and drivers, known by 64 bytes at offset 1,024.
inline constexpr uint32_t DOWNADUP_SIGNATURE_OFFSET = 1024;
extern const char* const DownadupDriverSignature;
extern const char* const DownadupDllSignatures[2];

void Downadup_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor);
TResultCode Downadup_Clean(TRemoverEx* remover, TykBasFile* file);
// Removes, from every control set, the services whose ImagePath or
// Parameters\ServiceDll names `path` once both are expanded the way
// Windows expands them. The number of service keys removed.
uint32_t Downadup_RemoveServicesOf(const char16_t* path);

// ---------------------------------------------------------------- Slugin
struct TSluginDescriptor : TRemoverDescriptor {
  uint8_t Trailer[128];
  uint64_t TruncateAt;
  uint32_t DestOffset;
  uint32_t SourceOffset;
  uint32_t CopyLength;
};
inline constexpr uint64_t SLUGIN_DLL_SIZE = 0x1B000;
inline constexpr uint64_t SLUGIN_DLL_TEXT_OFFSET = 86384;
inline constexpr uint64_t SLUGIN_BODY_SIZE = 94691;
inline constexpr uint32_t SLUGIN_MAX_COPY = 4096;
extern const char* const SluginDllSignature;
extern const char* const SluginEntrySignature;

void Slugin_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor);
TResultCode Slugin_Clean(TRemoverEx* remover, TykBasFile* file);

// ---------------------------------------------------------------- PEPatch.X
struct TPEPatchXDescriptor : TRemoverDescriptor {
  uint32_t HostEntry;
};
inline constexpr uint32_t PEPATCHX_SECTION_RAW_SIZE = 510;
inline constexpr uint32_t PEPATCHX_SECTION_CHARACTERISTICS = 0xE00000E0;
inline constexpr uint32_t PEPATCHX_PATCH_IMAGE_SIZE = 0x10000;
inline constexpr uint32_t PEPATCHX_PATCH_ENTRY = 340;
inline constexpr uint32_t PEPATCHX_TEXT_OFFSET = 96;
// "ToFileA", a zero byte and the first 24 characters of the download address.
inline constexpr uint32_t PEPATCHX_TEXT_LENGTH = 32;
extern const uint8_t PEPatchXDownloadText[PEPATCHX_TEXT_LENGTH];

void PEPatchX_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor);
bool PEPatchX_OnEntryPoint(TRemoverEx* remover);
TResultCode PEPatchX_Clean(TRemoverEx* remover, TykBasFile* file);

// ---------------------------------------------------------------- Backdoor.Generic3.SVX
struct TBDG3SVXDescriptor : TRemoverDescriptor {
  uint8_t RegistryCleared;
};
extern const char* const BDG3SVXEntrySignature;
inline constexpr const char16_t* BDG3SVX_WINDOWS_KEY =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Windows";

void BDG3SVX_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor);
bool BDG3SVX_OnEntryPoint(TRemoverEx* remover);
TResultCode BDG3SVX_Clean(TRemoverEx* remover, TykBasFile* file);
const char* BDG3SVX_GetBootScript();
// The AppInit_DLLs text without the entries that name `dllPath` (a full
// path, or a bare name for a DLL in the system folder); the separators of
// the entries kept are kept. *removed says whether any entry went.
std::u16string BDG3SVX_WithoutDll(const char16_t* value, const char16_t* dllPath, bool* removed);
