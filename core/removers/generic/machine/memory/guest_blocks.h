// The structures a guest program reads about its own process and threads:
// the shared user page, PEB, process parameters, environment block, loader
// data head, static server data, TEB and the descriptor table, laid out as
// a 32-bit Windows XP SP2 or a 64-bit Windows Server 2003 process has them.
// Every block is built in host memory field by field and written through
// the checked guest-memory routines.
#pragma once

#include <cstdint>
#include <vector>

#include "cpu/cpu_context.h"
#include "platform/nt_types.h"

struct TEmuProcess;
struct TEmuThread;

// Region purposes of the process and thread blocks.
enum : std::uint32_t {
  EMU_PURPOSE_RESERVED = 1,
  EMU_PURPOSE_TEB = 2,
  EMU_PURPOSE_STACK = 3,
  EMU_PURPOSE_ENVIRONMENT = 8,
  EMU_PURPOSE_PROCESS_PARAMETERS = 9,
  EMU_PURPOSE_PEB = 10,
  EMU_PURPOSE_READ_ONLY_SHARED = 12,
};

inline constexpr std::uint32_t EMU_SHARED_USER_PAGE_BYTES = 940;
inline constexpr std::uint32_t EMU_PROCESS_PARAMETERS_SIZE = 4096;
// The default environment block of a machine named "QORVA".
inline constexpr std::uint32_t EMU_DEFAULT_ENVIRONMENT_BYTES = 1746;
inline constexpr std::uint64_t EMU_READ_ONLY_SHARED_32 = 0x7F6F0000;
inline constexpr std::uint64_t EMU_READ_ONLY_SHARED_64 = 0x7EFE0000;
inline constexpr std::uint64_t EMU_GDT_BASE_32 = 0x8003F000;
inline constexpr std::uint64_t EMU_GDT_BASE_64 = 0xFFFFFADFC8A73B00ULL;
inline constexpr std::uint64_t EMU_IDT_BASE_32 = 0x8003F400;
inline constexpr std::uint64_t EMU_IDT_BASE_64 = 0xFFFFFADFC8A73B70ULL;
inline constexpr std::uint64_t EMU_FIRST_TEB_32 = 0x7FFDE000;
// Selector (without its privilege bits) of the TEB of a 32-bit process on
// a 64-bit machine; other 32-bit processes use 0x38.
inline constexpr std::uint16_t EMU_WOW64_TEB_SELECTOR = 0x50;
inline constexpr std::uint32_t EMU_SHARED_USER_COOKIE = 0x5C3A9E17;
// Longest image path and current directory the parameters take (characters).
inline constexpr std::uint32_t EMU_MAX_PARAMETER_PATH = 259;

// Offsets of the fields the machine writes, per bitness (index 0 32-bit,
// 1 64-bit). Tests read them back through guest memory.
struct TEmuBlockLayout {
  // PEB
  std::uint32_t PebBeingDebugged, PebMutant, PebImageBaseAddress, PebLdr, PebProcessParameters,
      PebProcessHeap, PebReadOnlySharedMemoryBase, PebReadOnlySharedMemoryHeap,
      PebReadOnlyStaticServerData, PebHeapSegmentReserve, PebHeapSegmentCommit,
      PebHeapDeCommitTotalFreeThreshold, PebHeapDeCommitFreeBlockThreshold, PebNumberOfHeaps,
      PebMaximumNumberOfHeaps, PebOSMajorVersion, PebOSMinorVersion, PebOSBuildNumber,
      PebOSCSDVersion, PebOSPlatformId, PebImageSubsystem, PebImageSubsystemMajorVersion,
      PebImageSubsystemMinorVersion;
  // RTL_USER_PROCESS_PARAMETERS
  std::uint32_t ParamsMaximumLength, ParamsLength, ParamsFlags, ParamsConsoleHandle,
      ParamsStandardInput, ParamsStandardOutput, ParamsStandardError, ParamsCurrentDirectory,
      ParamsDllPath, ParamsImagePathName, ParamsCommandLine, ParamsEnvironment,
      ParamsWindowTitle, ParamsDesktopInfo, ParamsShellInfo, ParamsStrings;
  // TEB
  std::uint32_t TebStackBase, TebStackLimit, TebVersion, TebSelf, TebClientId, TebPeb,
      TebLastErrorValue, TebCurrentLocale, TebDeallocationStack;
  // PEB_LDR_DATA
  std::uint32_t LdrLength, LdrInitialized, LdrInLoadOrder, LdrInMemoryOrder,
      LdrInInitializationOrder, LdrEntryInProgress;
  std::uint32_t PointerSize, CountedStringSize, TebSize;
};
extern const TEmuBlockLayout EmuBlockLayout[2];

// One row of the default environment.
struct TEmuEnvironmentRow {
  const char* Name;
  const char* Value;
};
extern const TEmuEnvironmentRow EmuDefaultEnvironment[28];

// Writes host bytes into guest memory through the process's accessor;
// `force` also writes read-only pages (the machine's own blocks).
NTSTATUS EmuWriteProcessBlock(TEmuProcess* process, std::uint64_t address, const void* data,
                              std::uint64_t size, bool force);

// The 940-byte shared user page image for the process's bitness.
std::vector<std::uint8_t> EmuBuildSharedUserPage(const TEmuProcess* process);
// Reserves the shared user page and writes its image (STATUS_ACCESS_DENIED
// when the write fails).
NTSTATUS EmuSetupSharedUserPage(TEmuProcess* process);

// Strings and string length (characters) a parent's environment is
// measured over, and the piece size it is copied in.
inline constexpr std::uint32_t EMU_ENVIRONMENT_MAX_STRINGS = 256;
inline constexpr std::uint32_t EMU_ENVIRONMENT_MAX_STRING = 2049;
inline constexpr std::uint32_t EMU_ENVIRONMENT_PIECE = 2050;

// Copies the environment block at `parentAddress` in the parent into a new
// block of the process (widening an 8-bit block): `size` bytes, or measured
// when 0. The copy always ends with an empty string, whatever the parent's
// block held. STATUS_INSUFFICIENT_RESOURCES or STATUS_ACCESS_DENIED.
NTSTATUS EmuCopyParentEnvironment(TEmuProcess* process, TEmuProcess* parent,
                                  std::uint64_t parentAddress, std::uint32_t size, bool unicode);

// The default environment block (UTF-16; 1,746 bytes for a computer named
// "QORVA"), naming the computer `computerName`.
std::vector<std::uint8_t> EmuBuildDefaultEnvironment(const char* computerName = "QORVA");
// Allocates 4 KB and writes the default environment.
NTSTATUS EmuSetupDefaultEnvironment(TEmuProcess* process);

// Appends one counted-string header at `*cursor` and its UTF-16 text with
// terminator at `destination`; returns the bytes of text appended.
std::uint32_t EmuPutParameterString(std::uint8_t** cursor, std::uint8_t* destination,
                                    std::uint64_t guestAddress, bool is64Bit, const char* text,
                                    std::uint32_t characters);
// Builds the process parameters (allocating the 4 KB guest block and
// recording the command-line addresses); empty when the allocation fails.
// Strings that would not fit are cut: the image path and current directory
// to EMU_MAX_PARAMETER_PATH characters, the command line to what is left.
std::vector<std::uint8_t> EmuBuildProcessParameters(TEmuProcess* process, const char* imagePath,
                                                    const char* commandLine);
// Builds and writes the parameters (STATUS_INSUFFICIENT_RESOURCES or
// STATUS_ACCESS_DENIED).
NTSTATUS EmuSetupProcessParameters(TEmuProcess* process);

NTSTATUS EmuWritePeb(TEmuProcess* process);
NTSTATUS EmuWriteTeb(TEmuThread* thread);
std::vector<std::uint8_t> EmuBuildLoaderData(const TEmuProcess* process, std::uint64_t address);
// Allocates and writes the loader data head from the process heap (or a
// page of its own when the process has no heap yet).
NTSTATUS EmuSetupLoaderData(TEmuProcess* process);
NTSTATUS EmuSetupStaticServerData(TEmuProcess* process);

// The descriptor table image (80 bytes 32-bit, 104 bytes 64-bit).
std::vector<std::uint8_t> EmuBuildGdtImage(bool is64Bit);
// Encodes one 8-byte segment descriptor.
void EmuEncodeDescriptor(std::uint8_t* out, std::uint32_t base, std::uint32_t limit,
                         std::uint8_t access, std::uint8_t flags);
// Maps the descriptor table pages and writes the image at the GDTR base.
NTSTATUS EmuSetupDescriptorTable(TEmuProcess* process);
TCpuStatus EmuWriteTebDescriptor(TCpuContext* threadCpu);
