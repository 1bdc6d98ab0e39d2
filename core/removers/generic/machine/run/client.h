// The door through which the rest of the program uses an emulated machine:
// the engine gate, creating a machine that already holds the file under test
// and its first process, narrowing or replacing the emulated API, answering
// stop events, reading and writing guest memory and registers, and
// destroying the machine.
//
// Calling order: EmuStartup once per program run; per emulation
// EmuInitMachineConfig, the client's changes to the configuration,
// EmuCreateMachine, optionally the filter and override calls, then EmuRun
// again and again (EmuContinueAfterEvent after a stop that needs an answer)
// with the accessors between run calls, and finally EmuDestroyMachine.
#pragma once

#include <cstdint>

#include "api/api_catalogue.h"
#include "cpu/cpu_context.h"
#include "machine/api_interface.h"
#include "machine/machine.h"
#include "runtime/result_codes.h"

struct TEmuProcess;
struct TEmuThread;

// TEmuSampleFile::Flags.
enum : std::uint32_t {
  EMU_SF_HEADERS_REQUIRED = 0x1,
  EMU_SF_PATH_FROM_HOST = 0x2,
  EMU_SF_FORCE_EXE = 0x4,
  EMU_SF_FORCE_DLL = 0x8,
  EMU_SF_KIND_EXTENSION = 0x10,
  EMU_SF_KEEP_GUEST_PATH = 0x20,
  EMU_SF_KEEP_HEADERS = 0x40,
  EMU_SF_PATH_ALLOCATED = 0x80,
  EMU_SF_OWNS_CONTENT = 0x100,
  EMU_SF_SHARED_CONTENT = 0x200,
  EMU_SF_REDIRECT_WOW64 = 0x400,
  EMU_SF_DRIVER = 0x800,
};

// TEmuStartRecord::Flags.
enum : std::uint32_t {
  EMU_START_SAMPLE_PLACED = 0x1,
  EMU_START_THREAD_FLAG = 0x8,
  EMU_START_DRIVER = 0x800,
};

// Replies to a stop (EmuContinueAfterEvent).
using TEmuEventReply = std::uint8_t;
enum : TEmuEventReply {
  EMU_REPLY_IDLE = '0',
  EMU_REPLY_DELIVER = '9',
  EMU_REPLY_END_PROCESS = ';',
  EMU_REPLY_END_THREAD = '=',
  EMU_REPLY_HANDLED = 'H',
  EMU_REPLY_BLOCK = 'J',
};

// Exit codes of the replies that end a process or thread.
inline constexpr std::uint32_t EMU_EXIT_REPLY_UNDELIVERABLE = 0xBCDEF012;
inline constexpr std::uint32_t EMU_EXIT_CLIENT_PROCESS = 0xABCDEF01;
inline constexpr std::uint32_t EMU_EXIT_CLIENT_THREAD = 0x9ABCDEF0;

// Where a sample without a path of its own is placed.
inline constexpr const char* EMU_DEFAULT_SAMPLE_PATH = "C:\\WINDOWS\\Temp\\mwsmpl.exe";
// The first process's image when nothing else names one.
inline constexpr const char* EMU_DEFAULT_PARENT_IMAGE = "C:\\Windows\\Explorer.exe";

struct TEmuThreadStatus {
  std::uint64_t TebAddress;
  std::uint32_t ThreadId;
  std::uint32_t SystemCallCount;
  std::uint8_t Flags;  // bit 0 ended, bit 1 64-bit mode
  std::uint8_t State;  // scheduling state; 3 without a thread
};

// The content of the initial files: the built-in images by the names the
// initial file rows use ("stub_program", "stub_driver", "UNIDLL" or a DLL
// file name). A machine created without a lookup of its own uses this one.
bool EmuBuiltinImageLookup(const char* name, bool is64Bit, const void** data, std::uint32_t* length);

// The engine gate: its previous state (0 the first time); 2 afterwards.
std::uint8_t EmuStartup();
// The gate's state (2 once EmuStartup has run).
std::uint8_t EmuEngineGate();

// Creates a machine in *slot (or adds a sample and process to the machine
// already there). On failure a machine made here is torn down and the slot
// keeps what it held.
TResultCode EmuCreateMachine(TEmuMachine** slot, TEmuMachineConfig* config);
void EmuDestroyMachine(TEmuMachine* machine);

// Steps of creation.
TResultCode EmuPlaceSample(TEmuMachine* machine, TEmuSampleFile* sample);
NTSTATUS EmuOpenSampleContent(TEmuSampleFile* sample);
NTSTATUS EmuMakeSampleGuestPath(TEmuSampleFile* sample);
// Releases what the machine owns of a sample once creation is over.
void EmuReleaseSample(TEmuSampleFile* sample);

// API filter, allowed list and overrides.
bool EmuSetApiFilter(TEmuMachine* machine, bool on);
bool EmuAddAllowedApis(TEmuMachine* machine, const std::uint32_t* ids);
bool EmuAddApiOverrides(TEmuMachine* machine, const TApiOverride* table,
                        TApiHandlerEntry* replaced);
TCpuStatus EmuInvokeApiHandler(const TApiHandlerEntry* entry, TCpuContext* cpu,
                               std::uint64_t* arguments);

// Answers the last stop; false when the machine is stopped.
bool EmuContinueAfterEvent(TEmuMachine* machine, TEmuEventReply reply);

// Accessors.
TCpuContext* EmuGetThreadCpu(TEmuThread* thread);
void* EmuGetClientContext(TCpuContext* cpu);
void EmuSetCpuSlot(TCpuContext* cpu, unsigned index, void* value);
void* EmuGetCpuSlot(TCpuContext* cpu, unsigned index);
std::uint64_t* EmuGetCpuRegisters(TCpuContext* cpu);
std::uint64_t* EmuGetThreadRegisters(TEmuThread* thread);
TEmuThreadStatus* EmuGetThreadStatus(TEmuThread* thread, TEmuThreadStatus* status);

// Guest memory of a process. Modes 64, 128 and 192 read a zero-terminated
// string (8-bit, 16-bit) into `size` buffer bytes; any other mode reads raw
// bytes without protection checks.
bool EmuReadProcessMemory(TEmuProcess* process, std::uint64_t address, void* buffer,
                          std::uint32_t size, std::uint32_t* countOut, std::uint8_t mode);
bool EmuWriteProcessMemory(TEmuProcess* process, std::uint64_t address, const void* buffer,
                           std::uint32_t size, std::uint32_t* countOut);
std::uint64_t EmuAllocateProcessMemory(TEmuProcess* process, std::uint64_t address,
                                       std::uint64_t size, std::uint32_t allocationType,
                                       std::uint32_t protection);
