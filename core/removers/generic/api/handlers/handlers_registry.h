// Handlers of the registry calls (the native key and value calls of ntdll,
// the Reg* calls of advapi32 and their kernel32 copies) and the pieces the
// shell's value calls share with them. The machine's registry keeps names,
// classes and string data as 8-bit text: UTF-16 from the guest is narrowed
// to one byte per character (a text with a character beyond 8 bits cannot
// be kept: a store of it is refused, a lookup finds nothing), and stored
// text is widened again for a UTF-16 reader.
#pragma once

#include <cstdint>
#include <string>

#include "cpu/cpu_context.h"
#include "machine/objects/handle_table.h"
#include "platform/nt_types.h"
#include "platform/win_constants.h"

// Longest texts the Win32 calls take, in characters.
inline constexpr std::uint32_t API_REG_SUBKEY_LIMIT = 32767;
inline constexpr std::uint32_t API_REG_CLASS_LIMIT = 255;
inline constexpr std::uint32_t API_REG_VALUE_NAME_LIMIT = 8191;
// Most value data a call stores, in bytes as the registry keeps them.
inline constexpr std::uint32_t API_REG_DATA_LIMIT = 32768;

// A guest text as the registry keeps it.
struct TApiRegText {
  std::string Text;         // 8-bit
  bool TooLong = false;     // longer than the limit it was read with
  bool Unmappable = false;  // a UTF-16 character beyond 8 bits
  bool Usable() const { return !TooLong && !Unmappable; }
};

// Reads the zero-terminated guest text at `address` (0: the empty text) of
// at most `limit` characters: 8-bit for EMU_STR_NARROW, UTF-16 narrowed for
// EMU_STR_WIDE_TO_NARROW. A fault is passed up (LastStatus set).
TCpuStatus ApiReadRegText(TCpuContext* cpu, std::uint64_t address, std::uint8_t mode,
                          std::uint32_t limit, TApiRegText* text);
// What a text that cannot be kept answers: a store is refused
// (STATUS_BUFFER_OVERFLOW, STATUS_UNMAPPABLE_CHARACTER), a lookup finds
// nothing (STATUS_OBJECT_NAME_NOT_FOUND).
NTSTATUS ApiRegTextRefusal(const TApiRegText& text, bool store);

// Opens the key `path` names below `root` (a key argument as the guest
// meant it) with `access`; with `create`, creates it and every missing level
// on the way. An empty path opens `root` itself again (disposition 2).
// `keyClass` (may be null) becomes the class of a created key.
NTSTATUS ApiRegOpenSubkey(TCpuContext* cpu, std::uint64_t root, const std::string& path,
                          std::uint32_t access, bool create, const std::string* keyClass,
                          std::uint32_t options, std::uint32_t* disposition, TEmuHandle* handle);

// The Win32 answer of a registry status: RAX = its Win32 error; a status
// with the top bit set is first recorded as the thread's last status.
TCpuStatus ApiRegAnswer(TCpuContext* cpu, NTSTATUS status);

// The value cores of RegSetValueEx and RegQueryValueEx, also called by the
// shell's SHSetValue and SHGetValue with arguments {hKey, lpValueName,
// Reserved, dwType, lpData, cbData} and {hKey, lpValueName, lpReserved,
// lpType, lpData, lpcbData}. `mode`: EMU_STR_NARROW (A) or
// EMU_STR_WIDE_TO_NARROW (W). RAX = a Win32 error.
TCpuStatus ApiRegSetValueEx(TCpuContext* cpu, const std::uint64_t* arguments, std::uint8_t mode);
TCpuStatus ApiRegQueryValueEx(TCpuContext* cpu, const std::uint64_t* arguments, std::uint8_t mode);

TCpuStatus Api_NtCreateKey(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtOpenKey(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtQueryKey(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtEnumerateKey(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtDeleteKey(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtFlushKey(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtSetValueKey(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtQueryValueKey(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtEnumerateValueKey(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_NtDeleteValueKey(TCpuContext* cpu, std::uint64_t* arguments);

TCpuStatus Api_RegCreateKeyA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegCreateKeyW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegCreateKeyExA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegCreateKeyExW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegOpenKeyA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegOpenKeyW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegOpenKeyExA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegOpenKeyExW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegOpenCurrentUser(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegQueryInfoKeyA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegQueryInfoKeyW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegDeleteKeyA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegDeleteKeyW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegSetValueExA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegSetValueExW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegQueryValueExA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegQueryValueExW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegQueryValueA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegQueryValueW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegDeleteValueA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegDeleteValueW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegEnumKeyA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegEnumKeyW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegEnumKeyExA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegEnumKeyExW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegEnumValueA(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegEnumValueW(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegFlushKey(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegCloseKey(TCpuContext* cpu, std::uint64_t* arguments);
TCpuStatus Api_RegNotifyChangeKeyValue(TCpuContext* cpu, std::uint64_t* arguments);
