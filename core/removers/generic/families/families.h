// The callbacks and private state of the family removers that decide from
// fixed bytes of a file or of its entry code (Beast, Downadup, Slugin,
// PEPatch.X, Backdoor.Generic3.SVX, Gaelicum, Prepender, Luder, Mabezat),
// and of those that single-step the infected program (Parite, Kriz, Magistr),
// and of those whose virus is made to fault in the machine (Elkern,
// Vampiro, Hezhi).
// Their install routines are in family_installs.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "cpu/cpu_context.h"
#include "remover/framework/descriptor.h"
#include "runtime/result_codes.h"

class TRemover;
class TRemoverEx;
class TykBasFile;
class TykBasSeekableStream;

// A dropped file known by its size and 32 bytes at an offset.
struct TDropSignature {
  uint64_t Size;
  uint32_t Offset;
  const char* Signature;
};
// Whether the file has one form's size and that form's bytes.
bool MatchDropSignature(TykBasSeekableStream* file, const TDropSignature* forms, uint32_t count);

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
// ServiceDll (in Parameters, or in the service key itself) names `path`
// once expanded the way Windows expands them, all in one commit of the
// hive. 0 when every such service is gone (*removed, which may be null,
// counts them), else the failure: a service that could not be removed, or
// removals that could not be written (then none was, and *removed is 0).
TResultCode Downadup_RemoveServicesOf(const char16_t* path, uint32_t* removed);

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
inline constexpr uint32_t PEPATCHX_ADDRESS_COMPARED = 24;
// The address the patch downloads from is a setting, none built in: the
// program reads it at start-up (PURGIX_PEPATCHX_ADDRESS names a file
// holding it, on one line). Without it no patched program can be told.
inline constexpr const char* PEPATCHX_ADDRESS_VARIABLE = "PURGIX_PEPATCHX_ADDRESS";
inline constexpr uint32_t PEPATCHX_ADDRESS_MAX_BYTES = 4096;
inline constexpr const char16_t* PEPATCHX_NO_ADDRESS_MESSAGE =
    u"The PEPatch.X download address is not set (PURGIX_PEPATCHX_ADDRESS): patched programs and the patch "
    u"program are not looked for.";
// Takes the address from the setting's text: one line (LF or CR LF may end
// it), an "http://" address of at least 24 characters, no blank or control
// character. False, with what is wrong in *problem and the address held
// before kept, otherwise.
bool PEPatchX_SetDownloadAddress(const std::string& text, std::string* problem);
// No address: nothing is looked for (and the next install says so again).
void PEPatchX_ClearDownloadAddress();
// The PEPATCHX_TEXT_LENGTH bytes a patch carries: "ToFileA", a zero byte and
// the address's first 24 characters; null while no address is set.
const uint8_t* PEPatchX_DownloadText();
// Without an address: shows PEPATCHX_NO_ADDRESS_MESSAGE, once until it is
// cleared again, and marks the run as one that could not check what it was
// asked to (called by the install routine).
void PEPatchX_TellIfAddressUnset();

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

// ---------------------------------------------------------------- Gaelicum
// The body appended to the last section, its entry code naming the host's
// entry point.
struct TGaelicumDescriptor : TRemoverDescriptor {
  uint32_t HostEntry;         // virtual address
  uint32_t VirusEntry;        // virtual address (the entry point)
  uint32_t VirusEntryOffset;  // its file offset
};
extern const char* const GaelicumEntrySignature;
// The DOS-header word the virus marks its hosts with.
inline constexpr uint32_t GAELICUM_MARK_OFFSET = 50;

bool Gaelicum_OnEntryPoint(TRemoverEx* remover);
TResultCode Gaelicum_Clean(TRemoverEx* remover, TykBasFile* file);

// ---------------------------------------------------------------- Prepender
// The virus program with the host appended at a fixed offset, or carried as
// a resource of type "BIN" and name 103.
struct TPrependerDescriptor : TRemoverDescriptor {
  uint64_t HostOffset;
  uint64_t HostLength;  // 0: up to the end of the file
  uint32_t Variant;     // 65 to 70
  uint32_t DeleteCompanion;
};
inline constexpr uint32_t PREPENDER_DLL_FORMS = 6;
extern const TDropSignature PrependerDlls[PREPENDER_DLL_FORMS];
struct TPrependerVariant {
  uint32_t Address;       // guest address of the 32 bytes compared
  const char* Signature;
  uint32_t Variant;
  uint64_t HostOffset;    // 0: the "BIN" resource
  uint64_t DropperSize;   // resource forms: the size of the dropper itself
};
inline constexpr uint32_t PREPENDER_VARIANTS = 6;
extern const TPrependerVariant PrependerVariants[PREPENDER_VARIANTS];
inline constexpr uint32_t PREPENDER_RESOURCE_NAME = 103;
inline constexpr const char* PREPENDER_RESOURCE_TYPE = "BIN";
inline constexpr uint64_t PREPENDER_DESKTOP_INI_MAX = 10;

void Prepender_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor);
bool Prepender_OnEntryPoint(TRemoverEx* remover);
TResultCode Prepender_Clean(TRemoverEx* remover, TykBasFile* file);
// A DLL of one of the dropped forms' sizes whose signature matches.
bool Prepender_MatchBySize(TykBasSeekableStream* file);
// The host carried as the "BIN" resource: HostOffset and HostLength set
// when the resource's data lies in the file.
bool Prepender_FindBinResource(TRemoverEx* remover);
// Whether the text is what the virus keeps in its "_desktop.ini": the date
// it last ran, "YYYY-M-D" (month and day of one or two digits).
bool Prepender_IsDateMark(const uint8_t* bytes, size_t length);
// The companion's path: a blank put before the first ".exe" (any case) of
// the file-name part; empty when the name holds none.
std::u16string Prepender_CompanionPath(const char16_t* path);

// ---------------------------------------------------------------- Luder
// A 155-byte stub behind the first section's data (the file-header time
// stamp marked), or a copy of the worm known by its entry code.
struct TLuderDescriptor : TRemoverDescriptor {
  uint32_t HostEntry;     // relative address
  uint32_t EntryAddress;  // the stub's relative address, or the worm's entry
  uint64_t StubOffset;
  uint8_t WormCopy;
};
inline constexpr uint16_t LUDER_TIME_MARK = 1638;
inline constexpr uint32_t LUDER_STUB_READ = 160;
inline constexpr uint32_t LUDER_STUB_SIZE = 155;
inline constexpr uint32_t LUDER_STUB_HOST_AT = 150;
inline constexpr uint32_t LUDER_STUB_RET_AT = 154;
inline constexpr uint64_t LUDER_ARCHIVE_MEMBER_SIZE = 0x6C00;
// Where the worm's code is compared: behind the start-up code's first 38
// bytes.
inline constexpr uint32_t LUDER_CODE_AT = 38;
inline constexpr uint32_t LUDER_MOV_FORMS = 6;
extern const char* const LuderMovSignatures[LUDER_MOV_FORMS];
extern const char* const LuderStartupSignature;

void Luder_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor);
bool Luder_FilterArchiveMember(TRemoverEx* remover, const char16_t* name, uint64_t size);
bool Luder_OnEntryPoint(TRemoverEx* remover);
TResultCode Luder_Clean(TRemoverEx* remover, TykBasFile* file);

// ---------------------------------------------------------------- Mabezat
// The virus's code over the host's, the overwritten host bytes kept behind
// its 0x8000-byte block at the host's end.
inline constexpr uint32_t MABEZAT_HOST_BLOCK = 1768;
inline constexpr uint32_t MABEZAT_TAIL = 8;
inline constexpr uint32_t MABEZAT_BLOCK_SIZE = 0x8000;
inline constexpr uint32_t MABEZAT_HOST_SIZE_AT = 19;
inline constexpr uint32_t MABEZAT_BLOCK_SIZE_AT = 23;
inline constexpr uint32_t MABEZAT_DATA_TEXT_AT = 32;
inline constexpr uint64_t MABEZAT_AUTORUN_SIZE = 126;
inline constexpr uint64_t MABEZAT_DLL_SIZE = 0x8000;
inline constexpr uint32_t MABEZAT_DLL_SIGNATURE_AT = 4096;
struct TMabezatDescriptor : TRemoverDescriptor {
  uint8_t HostBlock[MABEZAT_HOST_BLOCK];
  uint8_t TailBytes[MABEZAT_TAIL];
  uint32_t LowAddress;
  uint32_t HostBlockOffset;
  uint32_t SecondAddress;
  uint32_t TailOffset;
  uint32_t HostSize;
  uint32_t BlockSize;
  uint32_t Valid;
};
extern const char* const MabezatAutorunSignature;
extern const char* const MabezatDllSignature;
extern const char* const MabezatDropperSignature;
extern const char* const MabezatDataSignature;

void Mabezat_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor);
// Whether a file is the virus's dropped DLL (its size and code).
bool Mabezat_IsDroppedDll(TykBasSeekableStream* file);
bool Mabezat_OnEntryPoint(TRemoverEx* remover);
bool Mabezat_OnStep(TRemoverEx* remover);
TResultCode Mabezat_Clean(TRemoverEx* remover, TykBasFile* file);

// ---------------------------------------------------------------- Parite
// A last section added, the entry point moved there; a decryptor loop
// ending in JNZ, then a call whose 76 bytes are the host's record: its image
// base and entry, and up to two 8-byte patches made in the host.
inline constexpr uint32_t PARITE_LOOP_ADDRESSES = 32;
inline constexpr uint32_t PARITE_RECORD_SIZE = 76;
inline constexpr uint32_t PARITE_RECORD_STEPS = 33;
inline constexpr uint32_t PARITE_RECORD_BASE = 8;
inline constexpr uint32_t PARITE_RECORD_ENTRY = 12;
inline constexpr uint32_t PARITE_RECORD_LOW = 16;
inline constexpr uint32_t PARITE_RECORD_HIGH = 20;
inline constexpr uint32_t PARITE_RECORD_ENCODED = 27;
inline constexpr uint32_t PARITE_RECORD_PATCH1 = 44;
inline constexpr uint32_t PARITE_RECORD_PATCH2 = 56;
inline constexpr uint32_t PARITE_PATCH_SIZE = 8;
struct TPariteDescriptor : TRemoverDescriptor {
  uint32_t LoopList[PARITE_LOOP_ADDRESSES];
  uint32_t LoopCount;
  // Where the next step's address is looked for first: the loop, once
  // listed, comes round in the order it was listed.
  uint32_t LoopNext;
  // Where the loop came round to the last time it left the listed order
  // (its top, once it is listed whole): looked for second.
  uint32_t LoopTop;
  uint32_t LoopExit;
  uint8_t HostRecord[PARITE_RECORD_SIZE];
};
extern const char* const PariteDllSignature;
extern const char* const PariteHostCallSignature;

void Parite_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor);
bool Parite_OnEntryPoint(TRemoverEx* remover);
bool Parite_RecordLoop(TRemoverEx* remover);
bool Parite_OnStepLoop(TRemoverEx* remover);
bool Parite_CheckHostRecord(TRemoverEx* remover);
// Decodes the record's entry (offset 12) with the heap of its patch bytes.
void Parite_DecodeRecord(uint8_t* record);
TResultCode Parite_Clean(TRemoverEx* remover, TykBasFile* file);

// ---------------------------------------------------------------- Kriz
// An encrypted body whose entry begins PUSHFD, PUSHAD; after its decryptor
// loop the host's address is stored into the PUSHAD frame. Infected DLLs
// carrying one of the authors' marker texts are deleted.
inline constexpr uint32_t KRIZ_VISITED = 64;
inline constexpr uint32_t KRIZ_HOST_CALL_STEPS = 17;
inline constexpr uint32_t KRIZ_THUNK_STEPS = 11;
inline constexpr uint32_t KRIZ_MARKER_STEPS = 0x100001;
inline constexpr uint64_t KRIZ_EXE_MIN_SIZE = 4096;
inline constexpr uint64_t KRIZ_DLL_MIN_SIZE = 0x50000;
inline constexpr uint32_t KRIZ_MARKER_WINDOW = 256;
inline constexpr uint32_t KRIZ_MARKER_FIRST = 160;
inline constexpr uint32_t KRIZ_MARKER_LAST = 208;
inline constexpr uint32_t KRIZ_MARKERS = 5;
inline constexpr uint32_t KRIZ_VARIANT_A = 65;
inline constexpr uint32_t KRIZ_VARIANT_B = 66;
struct TKrizDescriptor : TRemoverDescriptor {
  uint32_t Visited[KRIZ_VISITED];
  uint32_t StepCounter;
  uint32_t LoopAddress;
  uint32_t LastRecorded;
  uint32_t HostEntry;
  uint32_t LowAddress;
  uint32_t ThunkFlags;
  uint8_t SeenCall, SeenRet, SeenMovEax;
  uint32_t Variant;
  uint32_t EntryAddress;  // the virus's entry (the file's entry point)
  // A marker hit on a library of the running system (never deleted).
  uint8_t SystemLibrary;
};
// The authors' marker texts are a setting, none built in: the program
// reads them at start-up (PURGIX_KRIZ_MARKERS names a file holding them,
// one a line). Their lengths without the terminating zero:
inline constexpr uint32_t KrizMarkerLengths[KRIZ_MARKERS] = {18, 22, 21, 22, 22};
inline constexpr const char* KRIZ_MARKERS_VARIABLE = "PURGIX_KRIZ_MARKERS";
inline constexpr uint32_t KRIZ_MARKERS_MAX_BYTES = 4096;
inline constexpr const char16_t* KRIZ_NO_MARKERS_MESSAGE =
    u"The Kriz marker texts are not set (PURGIX_KRIZ_MARKERS): infected DLLs are not looked for.";
// Takes the five texts from the setting's text, one a line (LF or CR LF),
// in their order. False, with what is wrong in *problem and the texts held
// before kept, for another count of lines, a text of another length or a
// text holding a zero byte.
bool Kriz_SetAuthorMarkers(const std::string& text, std::string* problem);
// No texts: the DLL check is off (and the next install says so again).
void Kriz_ClearAuthorMarkers();
bool Kriz_AuthorMarkersSet();
// Shows KRIZ_NO_MARKERS_MESSAGE when no texts are set, once until they are
// cleared again (called by the install routine).
void Kriz_TellIfMarkersUnset();
inline constexpr const char16_t* KRIZ_KERNEL32_MESSAGE =
    u"The system library Kernel32.dll is infected.\nYou have to replace this file from original installation "
    u"media,\nreboot the PC and start Purgix again";

void Kriz_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor);
bool Kriz_OnEntryPoint(TRemoverEx* remover);
bool Kriz_OnDllEntryPoint(TRemoverEx* remover);
bool Kriz_FindAuthorMarker(TRemoverEx* remover);
bool Kriz_RecordLoop(TRemoverEx* remover);
bool Kriz_OnStepLoop(TRemoverEx* remover);
bool Kriz_SkipApiThunks(TRemoverEx* remover);
bool Kriz_FindHostCall(TRemoverEx* remover);
TResultCode Kriz_Clean(TRemoverEx* remover, TykBasFile* file);
// Whether 256 bytes hold a marker text (with its zero) at an offset from
// 160 to 208; never without the texts set.
bool Kriz_HasAuthorMarker(const uint8_t* window);
// Whether a path names a library in the running system's system folder.
bool Kriz_IsSystemLibrary(const char16_t* path);

// ---------------------------------------------------------------- Magistr
// A large body appended to a writable last section, the host's first 512
// bytes at the entry point overwritten and kept in the body (XOR-keyed in
// the second variant).
inline constexpr uint32_t MAGISTR_HOST_BYTES = 512;
inline constexpr uint32_t MAGISTR_MIN_RAW = 0x6000;
inline constexpr uint32_t MAGISTR_MAX_TAIL = 0x20000;
inline constexpr uint32_t MAGISTR_PATTERN_WINDOW = 128;
inline constexpr uint32_t MAGISTR_PATTERN_LAST = 111;
inline constexpr uint32_t MAGISTR_CAPTURE_STEPS = 0x100000;
inline constexpr uint32_t MAGISTR_HOST_AT_A = 21640;
inline constexpr uint32_t MAGISTR_HOST_AT_B = 25718;
inline constexpr uint32_t MAGISTR_KEY_AT = 6434;
inline constexpr uint32_t MAGISTR_KEY_FLAG_AT = 5066;
inline constexpr uint32_t MAGISTR_KEY_MASK_AT = 9346;
struct TMagistrDescriptor : TRemoverDescriptor {
  uint32_t VirusStart;
  uint32_t PatternAddress;
  uint32_t CaptureAt;
  uint32_t VirusEnd;
  uint8_t HostBytes[MAGISTR_HOST_BYTES];
  uint32_t FaultCount;
  uint32_t EntryOffset;  // file offset of the 512 bytes at the entry point
};
extern const char* const MagistrCallSignatures[2];
extern const char* const MagistrCaptureSignatureA;
extern const char* const MagistrCaptureSignatureB;

bool Magistr_OnEntryPoint(TRemoverEx* remover);
bool Magistr_OnStep(TRemoverEx* remover);
bool Magistr_CaptureHost(TRemoverEx* remover);
uint8_t Magistr_OnFault(TRemoverEx* remover);
TResultCode Magistr_Clean(TRemoverEx* remover, TykBasFile* file);

// ---------------------------------------------------------------- fault answers
// The answer of a family's OnFault that leaves the stopped thread where the
// family put it (a moved instruction pointer): no reply of the machine's
// but the go-on one.
inline constexpr uint8_t FAMILY_FAULT_GO_ON = 'I';

// ---------------------------------------------------------------- Elkern
// The virus at the entry point, its exception-frame set-up made to fault
// (FS cleared), its hand-over code then single-stepped to the host's entry.
struct TElkernDescriptor : TRemoverDescriptor {
  uint32_t ScanStart;         // start of the bytes searched for the hand-over code
  uint32_t HostEntry;         // virtual address
  uint32_t VirusEntry;        // virtual address
  uint32_t VirusEntryOffset;  // file offset of the entry point
  uint32_t SavedEbp;
  uint8_t EntryBytes[5];
  uint8_t HostBytes[5];
  uint8_t SeenCall, SeenPop, SeenNext;
  uint32_t FindSteps;
  uint32_t Variant;  // 'A', 'B' or 'C'
};
inline constexpr uint32_t ELKERN_SCAN_BYTES = 768;
inline constexpr uint32_t ELKERN_MAX_FIND_STEPS = 11;
inline constexpr uint32_t ELKERN_FAULT_FORMS = 4;
extern const char* const ElkernFaultSignatures[ELKERN_FAULT_FORMS];
extern const char* const ElkernHandOverA;

bool Elkern_OnEntryPoint(TRemoverEx* remover);
uint8_t Elkern_OnFault(TRemoverEx* remover);
bool Elkern_TraceDecryptor(TRemoverEx* remover);
bool Elkern_FindEntryA(TRemoverEx* remover);
bool Elkern_FindEntryB(TRemoverEx* remover);
bool Elkern_FindEntryC(TRemoverEx* remover);
TResultCode Elkern_Clean(TRemoverEx* remover, TykBasFile* file);

// ---------------------------------------------------------------- Vampiro
// The body at a file-alignment boundary of the writable last section, the
// host's first 5 entry bytes and its entry address kept in it.
struct TVampiroDescriptor : TRemoverDescriptor {
  uint32_t VirusStart;       // virtual address
  uint32_t VirusCut;         // VirusStart's offset in its section
  uint32_t HostEntryOffset;  // the host's entry address, then its file offset
  uint8_t HostEntryBytes[5];
  uint8_t Recorded;          // the entry data was read and placed
};
inline constexpr uint64_t VAMPIRO_MIN_FILE_SIZE = 8192;
inline constexpr uint32_t VAMPIRO_MIN_RAW_SIZE = 4096;
inline constexpr uint16_t VAMPIRO_VERSION_MARK = 16;
extern const char* const VampiroFaultSignature;

void Vampiro_CheckFile(TRemoverEx* remover, TRemoverDescriptor* descriptor);
bool Vampiro_OnEntryPoint(TRemoverEx* remover);
uint8_t Vampiro_OnFault(TRemoverEx* remover);
TResultCode Vampiro_Clean(TRemoverEx* remover, TykBasFile* file);

// ---------------------------------------------------------------- Hezhi
// The body appended to a large writable last section; it restores the
// host's first 512 bytes in its own process with WriteProcessMemory, which
// the remover captures instead of carrying out.
inline constexpr uint32_t HEZHI_HOST_BYTES = 512;
struct THezhiDescriptor : TRemoverDescriptor {
  TCpuSegment SavedFs;
  uint8_t EventHookArmed;
  uint8_t WriteHookArmed;
  uint8_t HostBytes[HEZHI_HOST_BYTES];
  uint32_t WriteLength;
  uint32_t WriteOffset;
  uint32_t WriteAddress;
  uint32_t NewEntry;   // the write's target when it is not the entry point, else 0
  uint32_t VirusPage;  // the first fault's address rounded down to 128
};
inline constexpr uint32_t HEZHI_MIN_LAST_SECTION = 0x3000;
inline constexpr uint32_t HEZHI_LAST_SECTION_FLAGS = 0xC0000040;
inline constexpr uint32_t HEZHI_RUN_STEP_LIMIT = 0x100000;
extern const char* const HezhiFaultSignature;

TResultCode Hezhi_InstallApiHooks(TRemoverEx* remover);
bool Hezhi_OnEntryPoint(TRemoverEx* remover);
uint8_t Hezhi_OnFault(TRemoverEx* remover);
uint8_t Hezhi_PassFault(TRemoverEx* remover);
TCpuStatus Hezhi_HookOpenEventA(TCpuContext* cpu, uint64_t* arguments);
TCpuStatus Hezhi_HookWriteProcessMemory(TCpuContext* cpu, uint64_t* arguments);
TResultCode Hezhi_Clean(TRemoverEx* remover, TykBasFile* file);
