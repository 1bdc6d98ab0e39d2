// The machine's own registry: keys and values held in memory, the root keys
// behind the predefined handles, path lookup and the key and value
// operations the registry APIs use. Names are 8-bit text compared with only
// ASCII a-z folded; value data are bytes. Nothing here reads or writes a
// host hive.
#pragma once

#include <cstdint>

#include "machine/objects/handle_table.h"
#include "machine/machine.h"
#include "machine/objects/object.h"
#include "platform/nt_types.h"
#include "platform/win_constants.h"

struct TEmuProcess;
struct TEmuRegKey;
struct TEmuRegHive;

// Item kinds and flags.
enum : std::uint32_t { EMU_REG_SUBKEY = 1, EMU_REG_VALUE = 2 };
enum : std::uint32_t {
  EMU_REG_NAME_BORROWED = 0x10,
  EMU_REG_DATA_BORROWED = 0x20,
};
// Key flags.
enum : std::uint32_t {
  EMU_REGKEY_ROOT = 0x2,
  EMU_REGKEY_DELETE_PENDING = 0x4,
  EMU_REGKEY_INITIAL_MARK = 0x8,
  EMU_REGKEY_NAME_BORROWED = 0x10,
};

// Value types.
enum : std::uint32_t {
  EMU_REG_SZ = 1,
  EMU_REG_EXPAND_SZ = 2,
  EMU_REG_BINARY = 3,
  EMU_REG_DWORD = 4,
  EMU_REG_MULTI_SZ = 7,
};

// Key access bits.
enum : std::uint32_t {
  EMU_KEY_QUERY_VALUE = 0x1,
  EMU_KEY_SET_VALUE = 0x2,
  EMU_KEY_ENUMERATE_SUB_KEYS = 0x8,
  EMU_KEY_READ = 0x20019,
  EMU_KEY_WRITE = 0x20006,
  EMU_KEY_ALL_ACCESS = 0xF003F,
};

// Predefined root handles (as the low half of a 64-bit handle value).
enum : std::uint32_t {
  EMU_HKEY_CLASSES_ROOT = 0x80000000u,
  EMU_HKEY_CURRENT_USER = 0x80000001u,
  EMU_HKEY_LOCAL_MACHINE = 0x80000002u,
  EMU_HKEY_USERS = 0x80000003u,
  EMU_HKEY_CURRENT_CONFIG = 0x80000005u,
};

// The root keys in creation order.
enum : std::uint32_t {
  EMU_REGROOT_REGISTRY,
  EMU_REGROOT_MACHINE,
  EMU_REGROOT_SOFTWARE,
  EMU_REGROOT_CLASSES,
  EMU_REGROOT_USER,
  EMU_REGROOT_CURRENT_USER,
  EMU_REGROOT_SYSTEM,
  EMU_REGROOT_CURRENT_CONTROL_SET,
  EMU_REGROOT_HARDWARE_PROFILES,
  EMU_REGROOT_CURRENT_CONFIG,
  EMU_REGROOT_COUNT,
};

inline constexpr std::uint32_t EMU_REG_ITEM_LIMIT = 4096;
// Host bytes the registry may hold for item records, copied names and data
// buffers; a guest that spends them gets STATUS_INSUFFICIENT_RESOURCES.
inline constexpr std::uint64_t EMU_REG_BYTE_BUDGET = 0x400000;  // 4 MiB
inline constexpr std::uint32_t EMU_REG_INLINE_DATA = 32;

struct TEmuRegItem {
  TEmuRegKey* Owner;
  TEmuRegItem* Previous;
  TEmuRegItem* Next;
  std::uint32_t Kind;
  std::uint32_t Flags;
  std::uint32_t NameLength;
  const char* Name;
  TEmuRegKey* Key;
  std::uint32_t TitleIndex;
  std::uint32_t Type;
  std::uint32_t DataLength;
  std::uint32_t DataCapacity;
  std::uint8_t* Data;
  std::uint8_t InlineData[EMU_REG_INLINE_DATA];
};

struct TEmuRegKey {
  TEmuRegHive* Hive;
  TEmuRegKey* Parent;
  TEmuRegItem* First;
  TEmuRegItem* Last;
  TEmuRegItem* OwningItem;
  std::uint64_t LastWriteTime;
  std::int32_t OpenCount;
  std::uint32_t CreateOptions;
  std::uint32_t Flags;
};

struct TEmuRegHive {
  TEmuMachine* Machine;
  TEmuRegKey* NativeRoot;
  TEmuRegKey* Roots[EMU_REGROOT_COUNT];
  std::uint32_t KeyCount;
  std::uint32_t ItemCount;
  std::uint32_t ItemLimit;
  std::uint64_t BytesUsed;
  std::uint64_t ByteBudget;
};

struct TEmuRegKeyInfo {
  std::uint32_t NameLength;
  const char* Name;
  std::uint32_t ClassLength;
  const std::uint8_t* Class;
  std::uint32_t TitleIndex;
  std::uint32_t SubkeyCount;
  std::uint32_t LongestSubkeyName;
  std::uint32_t LongestSubkeyClass;
  std::uint32_t ValueCount;
  std::uint32_t LongestValueName;
  std::uint32_t LongestValueData;
  std::uint64_t LastWriteTime;
};

struct TEmuRegValueInfo {
  std::uint32_t NameLength;
  const char* Name;
  std::uint32_t TitleIndex;
  std::uint32_t Type;
  std::uint32_t DataLength;
  const std::uint8_t* Data;
};

struct TEmuKeyObject {
  TEmuObjectHeader Header;
  TEmuRegKey* Key;
};

// Records.
TEmuRegItem* EmuNewRegItem(std::uint32_t kind, const char* name, std::uint32_t length,
                           std::uint32_t flags);
void EmuAppendRegItem(TEmuRegKey* key, TEmuRegItem* item);
void EmuDeleteRegItem(TEmuRegItem* item);
bool EmuSetRegItemData(TEmuRegItem* item, const void* data, std::uint32_t length);
TEmuRegKey* EmuNewRegKey(TEmuRegKey* parent, TEmuRegItem* item);
void EmuFreeRegKey(TEmuRegKey* key);
TEmuRegItem* EmuFindRegItem(const TEmuRegKey* key, std::uint32_t kind, const char* name,
                            std::uint32_t length);
void EmuTouchRegKey(TEmuMachine* machine, TEmuRegKey* key);
void EmuGetRegKeyInfo(const TEmuRegKey* key, TEmuRegKeyInfo* info);
// `length` -1: the name is zero-terminated. Null without memory.
TEmuRegKey* EmuAddRegKey(TEmuRegKey* key, const char* name, std::int32_t length,
                         std::uint32_t flags);
TEmuRegKey* EmuFindRegistryKey(TEmuRegKey* start, const char* path, std::uint32_t length,
                               TEmuRegKey** parentOut, const char** lastOut,
                               std::uint32_t* lastLengthOut);
// Names compare with ASCII a-z folded to upper case only.
bool EmuRegNamesEqual(const char* a, std::uint32_t aLength, const char* b, std::uint32_t bLength);

// The registry of a machine.
bool EmuInitRegistry(TEmuMachine* machine);
void EmuFreeRegistry(TEmuMachine* machine);
// A root key by its index, or null (no registry).
TEmuRegKey* EmuGetRegistryRoot(TEmuMachine* machine, std::uint32_t root);

// Operations. Root arguments are 64-bit handle values: a predefined handle,
// 0 for the native root where allowed, or a key handle of the process.
NTSTATUS EmuCreateRegistryKey(TEmuProcess* process, std::uint64_t root, const char* path,
                              std::uint32_t pathLength, std::uint32_t access,
                              std::uint32_t titleIndex, const void* keyClass,
                              std::uint32_t classLength, std::uint32_t createOptions,
                              std::uint32_t* dispositionOut, TEmuHandle* handleOut);
NTSTATUS EmuCreateRegistryKeyPath(TEmuProcess* process, std::uint64_t root, const char* path,
                                  std::uint32_t pathLength, std::uint32_t access,
                                  std::uint32_t titleIndex, const void* keyClass,
                                  std::uint32_t classLength, std::uint32_t createOptions,
                                  std::uint32_t* dispositionOut, TEmuHandle* handleOut);
NTSTATUS EmuOpenRegistryKey(TEmuProcess* process, std::uint64_t root, const char* path,
                            std::uint32_t pathLength, std::uint32_t access, TEmuHandle* handleOut);
// A new handle to the very key a root argument names (a predefined key or a
// key handle; the native root has no handle): what the Win32 calls open for
// an empty subkey. STATUS_OBJECT_NAME_NOT_FOUND without a registry.
NTSTATUS EmuReopenRegistryKey(TEmuProcess* process, std::uint64_t root, std::uint32_t access,
                              TEmuHandle* handleOut);
NTSTATUS EmuQueryRegistryKeyInfo(TEmuProcess* process, std::uint64_t root, TEmuRegKeyInfo* info);
NTSTATUS EmuMarkRegistryKeyDeleted(TEmuProcess* process, TEmuHandle handle);
NTSTATUS EmuDeleteRegistryKey(TEmuProcess* process, std::uint64_t root, const char* path,
                              std::uint32_t pathLength);
NTSTATUS EmuSetRegistryValue(TEmuProcess* process, std::uint64_t handle, const char* name,
                             std::uint32_t nameLength, std::uint32_t titleIndex, std::uint32_t type,
                             const void* data, std::uint32_t dataLength);
NTSTATUS EmuQueryRegistryValue(TEmuProcess* process, std::uint64_t handle, const char* name,
                               std::uint32_t nameLength, TEmuRegValueInfo* info);
// The index-th value of a key (values only, in item order); a handle needs
// KEY_QUERY_VALUE. STATUS_NO_MORE_ENTRIES past the last one.
NTSTATUS EmuEnumerateRegistryValue(TEmuProcess* process, std::uint64_t handle, std::uint32_t index,
                                   TEmuRegValueInfo* info);
NTSTATUS EmuDeleteRegistryValue(TEmuProcess* process, std::uint64_t handle, const char* name,
                                std::uint32_t nameLength);
NTSTATUS EmuEnumerateRegistryKey(TEmuProcess* process, std::uint64_t root, std::uint32_t index,
                                 TEmuRegKeyInfo* info);
NTSTATUS EmuDeleteRegKeyRecord(TEmuRegKey* key);
void EmuDestroyKeyObject(TEmuMachine* machine, TEmuObjectHeader* keyObject);
