// Per-process handle tables: guest handle values mapped to objects with the
// access granted. A handle value is base + 4 x index; entries come in blocks
// of 64, the first block inside the process record.
#pragma once

#include <cstdint>

#include "machine/objects/object.h"

struct TEmuProcess;

using TEmuHandle = std::uint32_t;
inline constexpr TEmuHandle EMU_CURRENT_PROCESS = 0xFFFFFFFFu;
inline constexpr TEmuHandle EMU_CURRENT_THREAD = 0xFFFFFFFEu;

// Handle attribute bits.
enum : std::uint32_t {
  EMU_HANDLE_PROTECT_FROM_CLOSE = 1,
  EMU_HANDLE_INHERIT = 2,
  EMU_HANDLE_AUDIT_ON_CLOSE = 4,
};

// NtDuplicateObject options.
enum : std::uint32_t {
  EMU_DUPLICATE_CLOSE_SOURCE = 1,
  EMU_DUPLICATE_SAME_ACCESS = 2,
  EMU_DUPLICATE_SAME_ATTRIBUTES = 4,
};

inline constexpr std::uint32_t EMU_HANDLE_BLOCK_ENTRIES = 64;
inline constexpr std::uint32_t EMU_HANDLE_MAX_BLOCKS = 64;
inline constexpr std::uint32_t EMU_HANDLE_MAX_LIMIT = 4096;

struct TEmuHandleEntry {
  TEmuObjectHeader* Object;  // null: free
  std::uint32_t Access;
  std::uint32_t Attributes;
  std::uint32_t ClientId;  // the creator's extra value
  std::int32_t NextFree;
};

struct TEmuHandleTable {
  std::uint32_t InUse;
  std::uint32_t Limit;
  std::uint32_t Base;
  std::uint32_t BlockCount;
  std::int32_t FreeHead;
  TEmuHandleEntry* Blocks[EMU_HANDLE_MAX_BLOCKS];
  TEmuHandleEntry InlineBlock[EMU_HANDLE_BLOCK_ENTRIES];
};

void EmuInitHandleTable(TEmuProcess* process, std::uint32_t limit, std::uint32_t firstHandle);
// Gives back the table's allocated blocks (after EmuCloseAllHandles).
void EmuFreeHandleTable(TEmuProcess* process);
NTSTATUS EmuCreateHandle(TEmuProcess* process, TEmuObjectHeader* object, std::uint32_t access,
                         std::uint32_t attributes, std::uint32_t extra, TEmuHandle* handleOut);
NTSTATUS EmuCloseHandle(TEmuProcess* process, TEmuHandle handle);
NTSTATUS EmuDuplicateHandle(TEmuProcess* sourceProcess, TEmuHandle sourceHandle,
                            TEmuProcess* targetProcess, TEmuHandle* handleOut,
                            std::uint32_t desiredAccess, std::uint32_t attributes,
                            std::uint32_t options);
NTSTATUS EmuInheritHandles(TEmuProcess* process, TEmuProcess* parent);
void EmuCloseAllHandles(TEmuProcess* process);

// The entry a handle value names, or null (the resolution rule every caller
// applies; pseudo handles are not resolved here).
TEmuHandleEntry* EmuGetHandleEntry(TEmuProcess* process, TEmuHandle handle);
// Resolves a handle to an object of `type` (0: any) whose granted access
// has every bit of `access`: STATUS_INVALID_HANDLE,
// STATUS_OBJECT_TYPE_MISMATCH, STATUS_ACCESS_DENIED. No reference is added.
NTSTATUS EmuLookupHandle(TEmuProcess* process, TEmuHandle handle, TEmuObjectType type,
                         std::uint32_t access, TEmuObjectHeader** objectOut);
