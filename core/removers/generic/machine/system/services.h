// The machine's service database: service records built from the registry
// at creation, services the guest creates (mirrored into the registry), the
// names reported as installed security services, and the service handles
// that live in guest memory as small tagged blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu/cpu_context.h"
#include "machine/machine.h"
#include "platform/nt_types.h"

// A call the service handlers made into the service's own code (its main
// routine, its control handler) that returns into the handler's trap: the
// thread, the trapping instruction and the stack pointer at the trap, by
// which the handler knows the return when it traps again.
struct TEmuServiceGuestCall {
  std::uint32_t ThreadId;
  std::uint64_t Site;
  std::uint64_t StackPointer;
};
inline constexpr std::uint32_t EMU_SERVICE_GUEST_CALL_DEPTH = 8;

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
  std::uint8_t Flags[3];  // EMU_SERVICE_FLAG_* indices
  // The guest calls not yet returned from, innermost last.
  std::uint32_t GuestCallCount;
  TEmuServiceGuestCall GuestCalls[EMU_SERVICE_GUEST_CALL_DEPTH];
};

// TEmuService::Flags: the dispatcher has run in the service's process; the
// record was made for (or found by) a name of the installed-services table;
// the registered control handler takes the extended form.
enum : unsigned { EMU_SERVICE_FLAG_DISPATCHER = 0, EMU_SERVICE_FLAG_PRESET = 1, EMU_SERVICE_FLAG_HANDLER_EX = 2 };

inline TEmuService* EmuServiceFromLinks(TEmuListEntry* link) {
  return EmuListRecord<TEmuService, offsetof(TEmuService, Links)>(link);
}

enum : std::uint32_t {
  EMU_SERVICE_STOPPED = 1,
  EMU_SERVICE_START_PENDING = 2,
  EMU_SERVICE_STOP_PENDING = 3,
  EMU_SERVICE_RUNNING = 4,
  EMU_SERVICE_PAUSED = 7,
};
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
// The record with `id`, the manager's included; null when none has it.
TEmuService* EmuFindServiceById(TEmuMachine* machine, std::uint32_t id);
// Gives the record a new display name and image path (normalised) in place
// of its old ones: a new record takes the old one's place in the list with
// every other field as it was; the old record is freed. Null (the old
// record unchanged) without memory or for an overlong text.
TEmuService* EmuReplaceServiceStrings(TEmuService* service, const char* displayName,
                                      const char* imagePath);
bool EmuIsPresetServiceName(const char* name);
std::uint64_t EmuCreateServiceHandle(TCpuContext* cpu, TEmuService* service, std::uint32_t access);
NTSTATUS EmuCloseServiceHandle(TCpuContext* cpu, std::uint64_t address);
std::uint32_t EmuWriteEnumServiceStatus(TCpuContext* cpu, const TEmuService* service,
                                        std::uint8_t* recordImage, std::uint8_t* stringImage,
                                        std::uint64_t stringAddress, std::uint32_t widthAndForm);
// Normalises a service image path into `out` (EMU_SERVICE_PATH_MAX + 1
// bytes, cut there); answers the length the whole normalised path has, so a
// caller can refuse one that did not fit.
std::size_t EmuNormalizeServiceImagePath(const char* path, char* out);
