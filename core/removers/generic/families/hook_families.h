// The callbacks and private state of the family removers that run the
// infected program with some of its API calls hooked or overridden and read
// the host's bytes from what the virus does through them (Sality and
// Tanatos, Alman). Their install routines are in family_installs.cpp.
#pragma once

#include <cstdint>

#include "api/api_catalogue.h"
#include "cpu/cpu_context.h"
#include "families/families.h"
#include "families/family_api_lists.h"
#include "remover/framework/descriptor.h"
#include "runtime/result_codes.h"

class TRemoverEx;
class TykBasFile;
class TykBasSeekableStream;

// The file check of a family that deletes its dropped drivers and DLLs by
// size and signature and runs every executable.
struct TDropForms {
  const TDropSignature* Drivers;
  uint32_t DriverCount;
  const TDropSignature* Dlls;
  uint32_t DllCount;
};
void CheckDroppedOrEmulate(TRemoverEx* remover, TRemoverDescriptor* descriptor, const TDropForms& forms);

// ---------------------------------------------------------------- Sality and Tanatos
// An encrypted body appended to a writable and executable last section; a
// call in the entry section (or the entry code) overwritten so that control
// reaches it. The decryptor puts the host's code back in memory before it
// hands over; the remover compares that code with what the file holds.
inline constexpr uint32_t SALITY_SAVED_BYTES = 1024;
inline constexpr uint32_t SALITY_MIN_LAST_SECTION = 0x4000;
inline constexpr uint32_t SALITY_LAST_SECTION_FLAGS = 0xE0000000;
inline constexpr uint32_t SALITY_OUTSIDE_STEPS = 0x40000;
inline constexpr uint32_t SALITY_ZERO_FILL = 0xE000;
inline constexpr uint32_t SALITY_SCAN_CHUNK = 4096;
struct TSalityDescriptor : TRemoverDescriptor {
  TApiHandlerEntry Saved[SALITY_API_COUNT];
  uint32_t VirusStart;
  uint32_t CodeStart;
  uint32_t VirusEnd;
  uint32_t LowestCode;
  uint32_t LowestCodeOffset;
  uint8_t SavedBytes[SALITY_SAVED_BYTES];
  uint8_t ReadBackBytes[SALITY_SAVED_BYTES];
  uint32_t SavedCodeAddress;
  uint32_t SavedCodeOffset;
  uint8_t FailLoadLibrary;
  uint8_t DecryptorSeen;
};
inline constexpr uint32_t SALITY_DRIVER_FORMS = 7;
extern const TDropSignature SalityDrivers[SALITY_DRIVER_FORMS];
inline constexpr uint32_t SALITY_DLL_FORMS = 2;
extern const TDropSignature SalityDlls[SALITY_DLL_FORMS];
// The decryptor forms, by their first two code bytes.
extern const char* const SalityLoaderSignature;  // B8 00: LoadLibraryA calls fail from then on
inline constexpr uint32_t SALITY_CALL_FORMS = 4;
extern const char* const SalityCallSignatures[SALITY_CALL_FORMS];  // E8 00
inline constexpr uint32_t SALITY_COPY_FORMS = 2;
extern const char* const SalityCopySignatures[SALITY_COPY_FORMS];  // F3 A4

void Sality_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor);
TResultCode Sality_InstallApiHooks(TRemoverEx* remover);
bool Sality_OnEntryPoint(TRemoverEx* remover);
bool Sality_OnStep(TRemoverEx* remover);
uint8_t Sality_OnFault(TRemoverEx* remover);
TResultCode Sality_Clean(TRemoverEx* remover, TykBasFile* file);
// The address of a CALL in the section whose target lies in the virus's
// code and begins with PUSHAD, or 0.
uint32_t Sality_FindCallToBody(TRemoverEx* remover, uint32_t sectionIndex);
TCpuStatus Sality_HookLoadLibraryA(TCpuContext* cpu, uint64_t* arguments);
TCpuStatus Sality_HookGetModuleFileNameA(TCpuContext* cpu, uint64_t* arguments);
TCpuStatus Sality_HookCreateMutexA(TCpuContext* cpu, uint64_t* arguments);

// ---------------------------------------------------------------- Alman
// A section added (variant 65) or the last one extended (variant 66); the
// host's entry code overwritten and kept in the body, which copies it back
// with REP MOVSB once it has tried to drop its DLL. Run with only the APIs
// of its drop allowed; the drop is refused, and then the copy is stepped to.
inline constexpr uint32_t ALMAN_HOST_BYTES = 2048;
inline constexpr uint32_t ALMAN_VARIANT_A = 65;
inline constexpr uint32_t ALMAN_VARIANT_B = 66;
inline constexpr uint32_t ALMAN_PATH_CHARS = 260;
struct TAlmanDescriptor : TRemoverDescriptor {
  TApiHandlerEntry SavedVirtualAlloc;
  TApiHandlerEntry SavedCreateFileA;
  uint8_t HostBytes[ALMAN_HOST_BYTES];
  uint32_t RestoreAddress;
  uint32_t RestoreOffset;
  uint32_t RestoreLength;
  uint32_t Variant;
  uint32_t HostEntry;
  uint32_t LastSectionStart;
  uint32_t BodyStart;
};
extern const char* const AlmanAllocSignatureA;
extern const char* const AlmanAllocSignatureB;

void Alman_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor);
TResultCode Alman_SelectTracedApis(TRemoverEx* remover);
TResultCode Alman_InstallApiHooks(TRemoverEx* remover);
bool Alman_OnEntryPoint(TRemoverEx* remover);
bool Alman_OnStep(TRemoverEx* remover);
bool Alman_OnHalt(TRemoverEx* remover);
TResultCode Alman_Clean(TRemoverEx* remover, TykBasFile* file);
bool Alman_IsDroppedDriver(TykBasSeekableStream* file);
bool Alman_IsDroppedDll(TykBasSeekableStream* file);
TCpuStatus Alman_HookVirtualAlloc(TCpuContext* cpu, uint64_t* arguments);
TCpuStatus Alman_HookCreateFileA(TCpuContext* cpu, uint64_t* arguments);
// Whether a path is the DLL the virus drops into the Windows folder.
bool Alman_IsDropPath(const char* path);
