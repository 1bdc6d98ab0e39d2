// Kernel objects of the machine: the common header every object record
// begins with, the per-type access table, creation charged to the machine's
// object budget, reference counting, names, tokens and privileges, client
// ids and the capture of guest counted strings.
#pragma once

#include <cstdint>
#include <string_view>

#include "cpu/cpu_context.h"
#include "machine/machine.h"
#include "platform/nt_types.h"
#include "platform/win_constants.h"

// Object type numbers: 1-31 the kernel types in kernel order, 32-34 the
// machine's own.
using TEmuObjectType = std::uint8_t;
enum : TEmuObjectType {
  EMU_OBJ_TYPE = 1,
  EMU_OBJ_DIRECTORY = 2,
  EMU_OBJ_SYMBOLIC_LINK = 3,
  EMU_OBJ_TOKEN = 4,
  EMU_OBJ_PROCESS = 5,
  EMU_OBJ_THREAD = 6,
  EMU_OBJ_JOB = 7,
  EMU_OBJ_DEBUG_OBJECT = 8,
  EMU_OBJ_EVENT = 9,
  EMU_OBJ_EVENT_PAIR = 10,
  EMU_OBJ_MUTANT = 11,
  EMU_OBJ_CALLBACK = 12,
  EMU_OBJ_SEMAPHORE = 13,
  EMU_OBJ_TIMER = 14,
  EMU_OBJ_PROFILE = 15,
  EMU_OBJ_KEYED_EVENT = 16,
  EMU_OBJ_WINDOW_STATION = 17,
  EMU_OBJ_DESKTOP = 18,
  EMU_OBJ_SECTION = 19,
  EMU_OBJ_KEY = 20,
  EMU_OBJ_PORT = 21,
  EMU_OBJ_WAITABLE_PORT = 22,
  EMU_OBJ_ADAPTER = 23,
  EMU_OBJ_CONTROLLER = 24,
  EMU_OBJ_DEVICE = 25,
  EMU_OBJ_DRIVER = 26,
  EMU_OBJ_IO_COMPLETION = 27,
  EMU_OBJ_FILE = 28,
  EMU_OBJ_WMI_GUID = 29,
  EMU_OBJ_FILTER_CONNECTION_PORT = 30,
  EMU_OBJ_FILTER_COMMUNICATION_PORT = 31,
  EMU_OBJ_FIND_FILE = 32,
  EMU_OBJ_SOCKET = 33,
  EMU_OBJ_TOOLHELP_SNAPSHOT = 34,
  EMU_OBJ_TYPE_COUNT = 35,
};

// Host copy of a guest UNICODE_STRING or STRING. Buffer holds Length bytes
// (allocated with room for a terminator, none written).
struct TEmuStringCapture {
  std::uint16_t Length;
  std::uint16_t MaximumLength;
  std::uint64_t GuestAddress;
  char16_t* Buffer;
};

struct TEmuObjectHeader;
using TEmuObjectDestroy = void (*)(TEmuMachine* machine, TEmuObjectHeader* object);

// TEmuObjectHeader::Flags.
enum : std::uint32_t { EMU_OBJ_PERMANENT = 0x10 };

struct TEmuObjectHeader {
  TEmuListEntry Links;  // next and previous in TEmuMachine::Objects
  TEmuMachine* Machine;
  std::uint32_t HostSize;
  std::uint32_t ExtraCharge;
  std::int32_t ReferenceCount;
  std::int32_t HandleCount;
  TEmuStringCapture Name;
  std::uint32_t Flags;
  TEmuObjectType Type;
  std::uint8_t State;  // 1 = signalled (or ended, for processes and threads)
  TEmuObjectDestroy Destroy;
  TEmuThread* FirstWaiter;
  TEmuThread* LastWaiter;
};

struct TEmuObjectTypeRow {
  std::uint32_t InvalidAttributes;
  std::uint32_t GenericRead;
  std::uint32_t GenericWrite;
  std::uint32_t GenericExecute;
  std::uint32_t GenericAll;
  std::uint32_t ValidAccess;
};

extern const TEmuObjectTypeRow EmuObjectTypeTable[EMU_OBJ_TYPE_COUNT];
extern const std::uint32_t EmuObjectTypeCharge[EMU_OBJ_TYPE_COUNT];

// OBJ_* attribute bits read here.
enum : std::uint32_t { EMU_OBJ_CASE_INSENSITIVE = 0x40 };

// Host copy of a guest OBJECT_ATTRIBUTES.
struct TEmuObjectAttributes {
  std::uint32_t Length;
  std::uint64_t RootDirectory;
  TEmuStringCapture ObjectName;
  std::uint32_t Attributes;
  std::uint64_t SecurityDescriptor;
  std::uint64_t SecurityQualityOfService;
};

// Access bits with a meaning of their own.
enum : std::uint32_t {
  EMU_ACCESS_DELETE = 0x10000,
  EMU_ACCESS_SYSTEM_SECURITY = 0x01000000,
  EMU_MAXIMUM_ALLOWED = 0x02000000,
  EMU_GENERIC_ALL = 0x10000000,
  EMU_GENERIC_EXECUTE = 0x20000000,
  EMU_GENERIC_WRITE = 0x40000000,
  EMU_GENERIC_READ = 0x80000000,
};

// Token: one state byte per privilege number (bit 0 held, bit 1 enabled).
inline constexpr std::uint32_t EMU_PRIVILEGE_COUNT = 39;
enum : std::uint8_t { EMU_PRIV_HELD = 1, EMU_PRIV_ENABLED = 2 };
enum : std::uint32_t { EMU_SE_SECURITY_PRIVILEGE = 8, EMU_SE_DEBUG_PRIVILEGE = 20 };

struct TEmuToken {
  TEmuObjectHeader Header;
  std::uint8_t Privileges[EMU_PRIVILEGE_COUNT];
};

// Objects.
TEmuObjectHeader* EmuCreateObject(TEmuMachine* machine, const TEmuStringCapture* name,
                                  TEmuObjectType type, std::uint32_t hostSize);
// Named objects. A name is kept as its part after the last backslash
// ("Global\X" and "Local\X" are both "X") in UTF-16, with a terminator that
// its length counts, and found again without regard to case by Unicode's
// simple upper-casing, among objects of one type. An empty name is no name;
// an 8-bit name widens one unit per byte.
TEmuObjectHeader* EmuCreateNamedObject(TEmuMachine* machine, std::u16string_view name,
                                       TEmuObjectType type, std::uint32_t hostSize);
TEmuObjectHeader* EmuCreateNamedObject(TEmuMachine* machine, const char* name, TEmuObjectType type,
                                       std::uint32_t hostSize);
// Looks a name up as above (EmuOpenObjectByName with OBJ_CASE_INSENSITIVE);
// STATUS_NO_MEMORY when its copy cannot be made.
NTSTATUS EmuOpenNamedObject(TEmuMachine* machine, std::u16string_view name, std::uint32_t* access,
                            TEmuObjectType type, TEmuObjectHeader** objectOut);

// An 8-bit object name widened to UTF-16, one unit per byte; a null name
// gives the empty view. Failed() when no memory was left for the copy.
class TEmuWideName {
 public:
  explicit TEmuWideName(const char* name);
  ~TEmuWideName();
  TEmuWideName(const TEmuWideName&) = delete;
  TEmuWideName& operator=(const TEmuWideName&) = delete;
  bool Failed() const { return NoMemory; }
  std::u16string_view View() const { return {Units, Count}; }

 private:
  char16_t* Units = nullptr;
  std::size_t Count = 0;
  bool NoMemory = false;
};
// Adds bytes to an object's extra charge within the object budget; false
// (nothing charged) when the budget cannot take them.
bool EmuChargeObject(TEmuObjectHeader* object, std::uint32_t bytes);
void EmuUnchargeObject(TEmuObjectHeader* object, std::uint32_t bytes);
NTSTATUS EmuOpenObjectByName(TEmuMachine* machine, const TEmuObjectAttributes* attributes,
                             std::uint32_t* access, TEmuObjectType type,
                             TEmuObjectHeader** objectOut);
bool EmuDereferenceObject(TEmuMachine* machine, TEmuObjectHeader* object);
void EmuDestroyObject(TEmuMachine* machine, TEmuObjectHeader* object);
inline void EmuReferenceObject(TEmuObjectHeader* object) { ++object->ReferenceCount; }
// Destroys every object still alive (machine teardown).
void EmuDestroyAllObjects(TEmuMachine* machine);

// Access.
std::uint32_t EmuMapGenericAccess(const TEmuObjectHeader* object, std::uint32_t access);
NTSTATUS EmuCheckDesiredAccess(TEmuThread* thread, const TEmuObjectHeader* object,
                               std::uint32_t* access);

// Tokens and privileges.
TEmuToken* EmuCreateToken(TEmuMachine* machine);
bool EmuHasPrivilege(TCpuContext* cpu, std::uint32_t privilege, std::uint8_t mask);

// Process and thread ids: multiples of 4; 0 when no id is left.
std::uint32_t EmuAllocateClientId(TEmuMachine* machine);
void EmuReleaseClientId(TEmuMachine* machine, std::uint32_t id);

// Priorities.
std::uint8_t EmuGetPriorityClass(std::uint32_t creationFlags);
std::uint8_t EmuGetBasePriority(std::uint8_t priorityClass);

// Copies a guest UNICODE_STRING/STRING; the caller frees capture->Buffer
// with EmuFreeStringCapture.
NTSTATUS EmuCaptureGuestCountedString(TCpuContext* cpu, std::uint64_t address,
                                      TEmuStringCapture* capture);
void EmuFreeStringCapture(TEmuStringCapture* capture);
