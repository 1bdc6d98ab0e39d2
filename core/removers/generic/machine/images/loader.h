// The process loader: the guest's loader records (one LDR_DATA_TABLE_ENTRY
// per module, linked into the three lists of the loader data), starting a
// process's loader at the first link of its main image (process heap,
// loader data, kernel32, static server data), the start-up processing the
// run loop asks for when a process's first thread first runs, TLS callback
// lists of mapped images, and mapping a new process's image and ntdll.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "platform/win_constants.h"
#include "machine/machine.h"

// The machine's initial content (files, registry) has been created.
inline constexpr std::uint32_t EMU_MF_CONTENT_CREATED = EMU_MF_TIME_MOVES;

struct TEmuProcess;
struct TEmuModule;

// Offsets of LDR_DATA_TABLE_ENTRY fields, 32-bit / 64-bit.
struct TEmuLoaderEntryLayout {
  std::uint32_t InMemoryOrderLinks;
  std::uint32_t InInitializationOrderLinks;
  std::uint32_t DllBase;
  std::uint32_t EntryPoint;
  std::uint32_t SizeOfImage;
  std::uint32_t FullDllName;
  std::uint32_t BaseDllName;
  std::uint32_t Flags;
  std::uint32_t LoadCount;
  std::uint32_t TlsIndex;
  std::uint32_t HashLinks;
  std::uint32_t Text;  // the full path in UTF-16
  // List heads in the loader data.
  std::uint32_t LoadOrderHead;
  std::uint32_t MemoryOrderHead;
  std::uint32_t InitializationOrderHead;
};
extern const TEmuLoaderEntryLayout EmuLoaderEntryLayout[2];

// Loader-entry flag bits.
enum : std::uint32_t { EMU_LDRF_NO_ENTRY_CALL = 2, EMU_LDRF_IMAGE_DLL = 4 };

NTSTATUS EmuBuildLoaderEntry(TCpuContext* cpu, TEmuModule* module, std::uint32_t loaderFlags);
// Takes a module's loader entry out of the guest's three lists and frees
// it (a load that failed after its entry was made).
void EmuRemoveLoaderEntry(TCpuContext* cpu, TEmuModule* module);
// Appends `entry` (the address of its links) at the end of the guest list
// whose head is at `head`; false when a read or write faults.
bool EmuAppendGuestListEntry32(TCpuContext* cpu, std::uint64_t head, std::uint64_t entry);
bool EmuAppendGuestListEntry64(TCpuContext* cpu, std::uint64_t head, std::uint64_t entry);

NTSTATUS EmuStartProcessLoader(TEmuProcess* process);

// The start-up processing of a process's main image, run once when its
// first thread is first prepared: the main image is linked (which starts
// the loader: heap, loader data, kernel32) and the loader counts as started.
NTSTATUS EmuRunImageStartup(TEmuProcess* process);

// Step of process building that maps the image (into slot 0) and ntdll and
// records the ntdll routines of the process.
NTSTATUS EmuMapProcessImages(TEmuProcess* process, std::uint32_t mappingFlags);

// Reads the PE headers (the 264-byte copy) of a file of the machine's file
// system; *nodeFlagsOut gets the file node's flags.
NTSTATUS EmuReadImageHeadersByPath(TEmuMachine* machine, const char* path,
                                   std::uint8_t headers[264], std::uint32_t* nodeFlagsOut);

// The address of `address` in a DLL loaded as a data file (its file bytes
// lying flat at `base`), or 0.
std::uint64_t EmuTranslateDataFileRva(TCpuContext* cpu, std::uint64_t base, std::uint64_t address);
// True when the target's loader has started, or when none of its threads
// can run; otherwise the caller's instruction is set to be issued again.
bool EmuCheckProcessReady(TCpuContext* cpu, TEmuProcess* target);

// TLS callbacks of a mapped image: at most `capacity` addresses of the
// null-ended callback array its TLS directory names. Returns the number
// found; a directory or array outside the image, or a fault, ends the list.
inline constexpr std::uint32_t EMU_MAX_TLS_CALLBACKS = 64;
std::uint32_t EmuReadTlsCallbacks(TCpuContext* cpu, const TEmuModule* module,
                                  std::uint64_t* callbacks, std::uint32_t capacity);
