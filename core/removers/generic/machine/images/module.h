// Modules of a process: the module records and their slots (slot 0 the
// main image, slots 1 to 48 the emulated system DLLs in the order of the
// DLL table, then other DLLs in load order), mapping a module's file as an
// image view, export rows read from a mapped DLL's export directory and
// found by sorted name or ordinal, forwarders followed a bounded number of
// times, and import binding.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "platform/win_constants.h"
#include "machine/memory/section.h"

struct TEmuProcess;

inline constexpr std::uint32_t EMU_MODULE_SLOTS = 73;
inline constexpr std::uint32_t EMU_EMULATED_DLLS = 48;
inline constexpr std::uint32_t EMU_MODULE_PATH = 276;
// Export rows one module holds at most: the directory reader's limit on
// functions (10,000) plus room for rows made by name.
inline constexpr std::uint32_t EMU_MAX_EXPORT_ROWS = 0x4000;
// Module loads nested inside one another at most (a DLL whose imports load
// DLLs whose imports load DLLs ...); deeper loads fail, so a hostile chain
// of images cannot exhaust the host's stack.
inline constexpr std::uint32_t EMU_MAX_LOAD_DEPTH = 24;
// A load that failed because the machine had no room for it (the nesting
// limit, module records, memory), not because of what the images hold.
inline bool EmuLoadHadNoRoom(NTSTATUS status) {
  return status == STATUS_INSUFFICIENT_RESOURCES || status == STATUS_NO_MEMORY;
}
// Forwarders followed for one lookup before it is given up.
inline constexpr std::uint32_t EMU_MAX_FORWARDER_HOPS = 16;

// Export row flags.
enum : std::uint8_t {
  EMU_ROW_FORWARDER = 0x04,
  EMU_ROW_INTERNAL = 0x08,
  EMU_ROW_NAMELESS = 0x10,
  EMU_ROW_OWNED_NAME = 0x20,
};

// Module flags.
enum : std::uint32_t {
  EMU_MOD_READ_EXPORTS = 0x1,
  EMU_MOD_SYSTEM_FILE = 0x2,
  EMU_MOD_NO_BINDING = 0x4,
  EMU_MOD_NO_ON_DEMAND = 0x8,
  EMU_MOD_DLL_SAMPLE = 0x10,
  EMU_MOD_64BIT = 0x20,
  EMU_MOD_DATA_FILE = 0x40,
  EMU_MOD_PINNED = 0x80,
  EMU_MOD_DUMMY = 0x100,
  EMU_MOD_NO_ENTRY_CALL = 0x200,
  EMU_MOD_BY_SLOT = 0x400,
  EMU_MOD_DLL = 0x10000,
  EMU_MOD_IMPORTS_BOUND = 0x20000,
  EMU_MOD_VIEW_MAPPED = 0x40000,
  EMU_MOD_NODE_TOUCHED = 0x80000,
};

struct TEmuExportRow {
  const char* Name;        // 8-bit; owned with EMU_ROW_OWNED_NAME; "" when nameless
  std::uint32_t Offset;    // from the module base
  std::uint32_t Cost;
  std::uint16_t Ordinal;   // 0x8000 for rows made by name
  std::uint8_t Flags;
};

struct TEmuModule {
  const char* BaseName;  // inside FullPath
  // The emulated DLL's export records (from the API catalogue), or none.
  const void* ExportRecords;
  // Rows read from the export directory or made on demand.
  TEmuExportRow* Rows;
  std::uint32_t RowCount;
  std::uint32_t RowCapacity;
  // Row indices sorted by name (then by index) and by ordinal, for lookups
  // in logarithmic time; rebuilt when rows are added.
  std::uint32_t* ByName;
  std::uint32_t* ByOrdinal;
  std::uint32_t IndexedRows;
  std::uint32_t ExportRecordCount;
  std::uint64_t StubStart;
  std::uint64_t StubNext;
  std::uint64_t StubEnd;
  std::uint64_t Base;
  std::uint64_t EntryPoint;
  std::uint64_t FirstSection;
  std::uint64_t LoaderEntry;
  std::uint32_t ImageSize;
  std::uint32_t LoadCount;
  std::uint32_t Flags;
  std::uint32_t Slot;
  char FullPath[EMU_MODULE_PATH];
  // Where a lookup in the emulated DLL's records puts the row it found.
  TEmuExportRow Found;
};

// Load flags of EmuLoadModule beyond the module flags they become.
enum : std::uint32_t {
  EMU_LOAD_SKIP_BLOCKED_NAMES = 0x80,  // with pinning: no refusal of tool DLL names
  EMU_LOAD_KERNEL32 = 0x8C,
  EMU_LOAD_DLL_SAMPLE = 0x99,
  EMU_LOAD_IMPORT = 0x281,
  EMU_LOAD_DEPENDENCY = 0x600,
  EMU_LOAD_NTDLL = 0x88C,
};

// Size of the on-demand stub area that follows a module's "zD" export.
inline constexpr std::uint32_t EMU_STUB_AREA_SIZE = 0x6000;
inline constexpr std::uint32_t EMU_STUB_SIZE_32 = 24;
inline constexpr std::uint32_t EMU_STUB_SIZE_64 = 32;
inline constexpr std::uint64_t EMU_STUB_AREA_FULL = ~0ULL;

// The 48 emulated DLLs in slot order (slot = row + 1).
extern const char* const EmuEmulatedDllNames[EMU_EMULATED_DLLS];

TEmuModule* EmuFindModule(TEmuProcess* process, const char* name, bool byBaseName);
TEmuModule* EmuFindOrAllocModule(TEmuProcess* process, const char* path, bool* alreadyLoaded);
TEmuModule* EmuModuleAt(TEmuProcess* process, std::uint64_t address);
void EmuReleaseModule(TEmuProcess* process, TEmuModule* module, bool keepSlot);
// Every module record of a process goes (process teardown).
void EmuReleaseAllModules(TEmuProcess* process);

// Rows.
TEmuExportRow* EmuNewExportRow(TEmuModule* module);
NTSTATUS EmuReadExportDirectory(TCpuContext* cpu, TEmuModule* module, std::uint32_t directoryRva,
                                std::uint32_t directorySize);
bool EmuFindExportRecord(TEmuModule* module, const char* name, const TEmuExportRow** rowOut);
// A name an emulated DLL's records do not list, asked of the export-address
// calls (GetProcAddress, LdrGetProcedureAddress): the same on-demand stub
// for the same name, in an area the first such name makes past the image.
// Import binding makes no such stubs (an unknown import of an emulated DLL
// stays 0). 0 for other modules or when no stub can be made.
std::uint64_t EmuGetEmulatedDllStub(TEmuProcess* process, TEmuModule* module, const char* name,
                                    std::uint8_t* flagsOut);
// base + offset of the export, or 0; *flagsOut gets the row's flags.
std::uint64_t EmuGetExportByName(TEmuProcess* process, TEmuModule* module, const char* name,
                                 std::uint8_t* flagsOut);
std::uint64_t EmuGetExportByOrdinal(TEmuProcess* process, TEmuModule* module, std::uint32_t ordinal,
                                    std::uint8_t* flagsOut);
// Follows the forwarder text at `textAddress` ("DLL.name" or "DLL.#n")
// through loaded modules, at most EMU_MAX_FORWARDER_HOPS forwarders deep.
NTSTATUS EmuResolveForwarder(TCpuContext* cpu, std::uint64_t textAddress, std::uint64_t* addressOut);

// The stub area of a module ("zD"), or 0.
std::uint64_t EmuFindStubArea(TEmuModule* module);
// Writes the trapping stub of export `exportIndex` into the module's stub
// area: its address, 0 when the guest write fails, EMU_STUB_AREA_FULL when
// the area is full.
std::uint64_t EmuWriteApiStub(TEmuProcess* process, TEmuModule* module, std::uint32_t exportIndex,
                              std::uint32_t argumentCount);

// Loading. `slot` is used with EMU_MOD_BY_SLOT in `loadFlags`, `name`
// otherwise. *resolvedOut is true when a module was answered.
NTSTATUS EmuLoadModule(TCpuContext* cpu, const char* name, std::uint32_t slot,
                       std::uint32_t loadFlags, TEmuModule** moduleOut, bool* resolvedOut);
NTSTATUS EmuLoadDependencies(TCpuContext* cpu, std::uint32_t moduleFlags, std::uint32_t slot);
// Writes the universal dummy DLL under the name's path (or the system
// folder); STATUS_NO_SUCH_FILE for names of analysis tools.
NTSTATUS EmuCreateDummyDll(TCpuContext* cpu, const char* name, std::uint32_t loadFlags);
NTSTATUS EmuMapMainImage(TCpuContext* cpu, const char* path, std::uint32_t loadFlags,
                         TEmuModule** moduleOut);
// The core of GetModuleHandle: the base of a loaded module (the main image
// without a name), or 0.
std::uint64_t EmuGetModuleBase(TCpuContext* cpu, const char* name, TEmuModule** moduleOut);

// Queues EMU_EV_IMAGE_MAPPED for a module.
void EmuQueueImageMappedEvent(TCpuContext* cpu, TEmuModule* module);
// Queues EMU_EV_IMAGE_MAPPED or EMU_EV_IMAGE_UNMAPPED (`kind`) for a view of
// a whole image in `process`, made or removed by the calling thread: the
// view's base and size, and the module record's entry, index and flags when
// there is one (its path only for a mapping).
void EmuQueueModuleEvent(TCpuContext* cpu, TEmuProcess* process, const TEmuModule* module,
                         const TEmuViewReport& view, TEmuMachineEventKind kind);

// Mapping and linking.
NTSTATUS EmuMapModuleImage(TCpuContext* cpu, TEmuModule* module, std::uint32_t loadFlags);
NTSTATUS EmuLinkImage(TCpuContext* cpu, TEmuModule* module, std::uint64_t base);
std::uint8_t EmuBindImportDescriptor(TCpuContext* cpu, TEmuModule* importing, TEmuModule* exporting,
                                     std::uint64_t nameTable, std::uint64_t addressTable);
