// The record through which a family remover plugs into the scan driver: a
// fixed header (flags, limits, the state of the file under test and thirteen
// callback slots) followed by the family's private state.
#pragma once

#include <cstdint>

#include "runtime/result_codes.h"

class TRemoverEx;
class TykBasSeekableStream;
class TykBasFile;

// TRemoverFlags
inline constexpr uint32_t RMF_SINGLE_STEP = 0x1;
inline constexpr uint32_t RMF_NO_API_FILTER = 0x2;
inline constexpr uint32_t RMF_MAP_IMAGE_REGIONS = 0x4;
inline constexpr uint32_t RMF_CONTINUE_ON_THREAD_EVENTS = 0x8;
// The family's step callbacks read the stop from Code, Regs and guest
// memory only, never the processor's decode fields, and change nothing of
// the processor but its general registers (RIP among them) and nothing of
// the machine's threads and processes: a step they let go on spares the
// processor its own look at what the next step depends on, and the
// remover its look at whether the thread could still go on.
inline constexpr uint32_t RMF_STEP_LEAVES_PROCESSOR = 0x10;
inline constexpr uint32_t RMF_SCAN_ARCHIVES = 0x10000;
inline constexpr uint32_t RMF_KEEP_TLS_CALLBACKS = 0x20000;
inline constexpr uint32_t RMF_DEFAULT_TARGET_WINDIR = 0x40000;
inline constexpr uint32_t RMF_REMOVE_SERVICE_OF_FILE = 0x80000;

inline constexpr uint32_t RM_DEFAULT_STEP_LIMIT = 0x800000;

// Positive answers of the callbacks.
inline constexpr TResultCode RM_VIRUS_ACTIVE = 0x100001;
inline constexpr TResultCode RM_DELETE_FILE = 0x100002;
inline constexpr TResultCode RM_RESCAN_FILE = 0x100003;
inline constexpr TResultCode RM_BOOT_RUN_NEEDED = 0x100004;

enum TRemoverAction : uint32_t {
  RM_ACTION_NONE = 0,
  RM_ACTION_EMULATE = 1,
  RM_ACTION_CLEAN = 2,
  RM_ACTION_DELETE = 3,
};

enum TFileStatus : int32_t {
  FS_NONE = -1,
  FS_OK = 0,
  FS_SCANNING = 1,
  FS_CANT_OPEN = 2,
  FS_CORRUPT = 3,
  FS_INFECTED = 4,
  FS_INFECTED_CANT_CLEAN = 5,
  FS_CANT_CLEAN = 6,
  FS_CLEANED = 7,
  FS_REPEATING = 8,
  FS_SUCCEEDED = 9,
  FS_FAILED = 10,
  FS_RENAMED = 11,
  FS_DELETED = 12,
  FS_COPIED = 13,
  FS_NOT_FOUND = 14,
};

inline constexpr int FILE_STATUS_COUNT = 15;
// 15 words followed by a null entry.
extern const char16_t* const FileStatusWords[FILE_STATUS_COUNT + 1];
// The word of a status, or null for a value outside the table.
const char16_t* FileStatusWord(int32_t status);

struct TRemoverDescriptor;

using TRemoverCheckSystem = TResultCode (*)(TRemoverEx* remover);
using TRemoverNotify = TResultCode (*)(TRemoverEx* remover);
using TRemoverCheckFile = void (*)(TRemoverEx* remover, TRemoverDescriptor* descriptor);
using TRemoverFilterMember = bool (*)(TRemoverEx* remover, const char16_t* name, uint64_t size);
using TRemoverGoOn = bool (*)(TRemoverEx* remover);
using TRemoverOnFault = uint8_t (*)(TRemoverEx* remover);
using TRemoverClean = TResultCode (*)(TRemoverEx* remover, TykBasFile* file);
using TRemoverGetBootScript = const char* (*)();

// Header of every descriptor. Families put their private state after it by
// deriving a plain record from it (struct TXxxDescriptor : TRemoverDescriptor).
struct TRemoverDescriptor {
  uint32_t Size = {};       // bytes of the whole record, header and private state
  uint32_t Flags = {};      // RMF_*
  uint32_t StepCount = {};  // stops of the emulation's second phase
  uint32_t StepLimit = {};  // 0 at installation becomes RM_DEFAULT_STEP_LIMIT
  uint32_t LastEvent = {};  // kind of the last machine event of the second phase
  TykBasSeekableStream* File = {};
  int32_t Status = {};      // TFileStatus
  uint32_t Action = {};     // TRemoverAction

  TRemoverCheckSystem CheckSystem = {};
  TRemoverNotify SelectTracedApis = {};
  TRemoverNotify InstallApiHooks = {};
  TRemoverCheckFile CheckFile = {};
  TRemoverFilterMember FilterArchiveMember = {};
  TRemoverGoOn OnEntryPoint = {};
  TRemoverGoOn OnStep = {};
  TRemoverGoOn OnBreakpoint = {};
  TRemoverOnFault OnFault = {};
  TRemoverGoOn OnHalt = {};
  TRemoverNotify OnEmulationEnd = {};
  TRemoverClean Clean = {};
  TRemoverGetBootScript GetBootScript = {};
};

// Helpers that stand in callback slots.
TResultCode ReturnSuccess(TRemoverEx* remover);
// The shared CheckFile of the families that emulate every 32-bit executable.
void CheckFileEmulateExe(TRemoverEx* remover, TRemoverDescriptor* descriptor);
