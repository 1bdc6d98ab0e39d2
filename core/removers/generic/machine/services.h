// The machine's service database: service records built from the registry
// at creation, services the guest creates (mirrored into the registry), the
// names reported as installed security services, and the service handles
// that live in guest memory as small tagged blocks.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "machine/machine.h"
#include "platform/nt_types.h"

struct TEmuService {
  TEmuListEntry Links;  // next, previous in TEmuMachine::Services
  const char* Name;
  const char* DisplayName;
  const char* ImagePath;
  std::uint64_t ControlHandler;
  std::uint64_t HandlerContext;
  std::uint32_t ControlsAccepted;
  std::uint32_t ErrorControl;
  std::uint32_t Type;
  std::uint32_t StartType;
  std::uint32_t CurrentState;
  std::uint32_t Id;
  std::uint32_t Deleted;
  std::uint32_t OpenCount;
  std::uint8_t Flags[3];
};

enum : std::uint32_t { EMU_SERVICE_RUNNING = 4, EMU_SERVICE_STOPPED = 1 };
inline constexpr std::uint32_t EMU_SERVICE_MANAGER_ID = 1;
// Service records a machine holds besides the manager's.
inline constexpr std::uint32_t EMU_SERVICE_LIMIT = 256;
// Longest service and display name.
inline constexpr std::uint32_t EMU_SERVICE_NAME_MAX = 256;
inline constexpr std::uint32_t EMU_SERVICE_PATH_MAX = 259;
inline constexpr std::uint32_t EMU_SERVICE_BLOCK_SIZE = 28;
// EmuWriteEnumServiceStatus width argument: bit 31 the process form.
inline constexpr std::uint32_t EMU_ENUM_SERVICE_PROCESS_FORM = 0x80000000u;

// Names of the installed-services table, ending with null.
extern const char* const EmuPresetServiceNames[];

void EmuBuildServiceList(TEmuMachine* machine);
void EmuFreeServices(TEmuMachine* machine);
// Null without memory, at the service limit, for an overlong name, or when
// the registry mirror asked for cannot be written (the list is unchanged).
TEmuService* EmuCreateService(TEmuMachine* machine, const char* name, const char* displayName,
                              const char* imagePath, std::uint32_t controlsAccepted,
                              std::uint32_t type, std::uint32_t startType,
                              std::uint32_t currentState, std::uint32_t errorControl,
                              bool writeKey);
// Writes (or rewrites) the service's key and its five values; 0 also on a
// machine without registry.
NTSTATUS EmuWriteServiceKey(TEmuMachine* machine, const TEmuService* service);
NTSTATUS EmuDeleteServiceKey(TEmuMachine* machine, const TEmuService* service);
TEmuService* EmuFindService(TCpuContext* cpu, const char* name);
bool EmuIsPresetServiceName(const char* name);
std::uint64_t EmuCreateServiceHandle(TCpuContext* cpu, TEmuService* service, std::uint32_t access);
NTSTATUS EmuCloseServiceHandle(TCpuContext* cpu, std::uint64_t address);
std::uint32_t EmuWriteEnumServiceStatus(TCpuContext* cpu, const TEmuService* service,
                                        std::uint8_t* recordImage, std::uint8_t* stringImage,
                                        std::uint64_t stringAddress, std::uint32_t widthAndForm);
// Normalises a service image path into `out` (EMU_SERVICE_PATH_MAX + 1
// bytes).
void EmuNormalizeServiceImagePath(const char* path, char* out);
