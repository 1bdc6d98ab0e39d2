// NT registry calls. On Linux they are served from the mapped installation's
// hive files. Handles share the table of platform/host_handle_table.h (NtClose).
//
// Linux back end: \Registry\Machine\SYSTEM and \Registry\Machine\SOFTWARE
// are the hive files <SystemRoot>\System32\config\SYSTEM and SOFTWARE;
// SYSTEM\CurrentControlSet is the control set that SYSTEM\Select\Current
// names. Key and value names compare without regard to case; value types and
// data are kept exactly. Every change is committed to the hive file at once,
// or with the batch it was made in (platform/registry_batch.h, platform/
// registry_hive.h); a missing or malformed hive file is a
// missing key. Other roots (\Registry\User, ...) do not exist here, as at boot
// time. Access rights asked for are kept and checked per call; key security
// itself has no meaning on this host.
#pragma once

#include "platform/nt_types.h"

inline constexpr ULONG REG_NONE = 0;
inline constexpr ULONG REG_SZ = 1;
inline constexpr ULONG REG_EXPAND_SZ = 2;
inline constexpr ULONG REG_BINARY = 3;
inline constexpr ULONG REG_DWORD = 4;
inline constexpr ULONG REG_DWORD_BIG_ENDIAN = 5;
inline constexpr ULONG REG_LINK = 6;
inline constexpr ULONG REG_MULTI_SZ = 7;
inline constexpr ULONG REG_QWORD = 11;

inline constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
inline constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
inline constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr ACCESS_MASK KEY_READ = 0x20019;
inline constexpr ACCESS_MASK KEY_WRITE = 0x20006;
inline constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;
inline constexpr ACCESS_MASK DELETE = 0x00010000;

inline constexpr ULONG REG_OPTION_NON_VOLATILE = 0;
inline constexpr ULONG REG_OPTION_VOLATILE = 1;
inline constexpr ULONG REG_CREATED_NEW_KEY = 1;
inline constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

// Longest key name component and value name, in characters.
inline constexpr size_t REG_MAX_KEY_NAME = 255;
inline constexpr size_t REG_MAX_VALUE_NAME = 16383;
// Larger value data is stored by Windows in a chained form that the hive
// library cannot write; such values are refused rather than written in a
// form Windows would misread (STATUS_NOT_SUPPORTED).
inline constexpr size_t REG_MAX_CELL_DATA = 16344;

enum KEY_VALUE_INFORMATION_CLASS : ULONG {
  KeyValueBasicInformation = 0,
  KeyValueFullInformation = 1,
  KeyValuePartialInformation = 2,
};

enum KEY_INFORMATION_CLASS : ULONG {
  KeyBasicInformation = 0,
  KeyNodeInformation = 1,
  KeyFullInformation = 2,
};

// Result layouts written into the caller's buffer (host memory of our own
// process; no guest or file data is read through them).
struct KEY_VALUE_PARTIAL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataLength;
  uint8_t Data[1];
};

struct KEY_VALUE_BASIC_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};

struct KEY_VALUE_FULL_INFORMATION {
  ULONG TitleIndex;
  ULONG Type;
  ULONG DataOffset;
  ULONG DataLength;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};

struct KEY_BASIC_INFORMATION {
  int64_t LastWriteTime;
  ULONG TitleIndex;
  ULONG NameLength;  // bytes
  WCHAR Name[1];
};

NTSTATUS NtOpenKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes);
NTSTATUS NtCreateKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes,
                     ULONG titleIndex, UNICODE_STRING* keyClass, ULONG createOptions,
                     ULONG* disposition);
NTSTATUS NtQueryValueKey(HANDLE keyHandle, UNICODE_STRING* valueName,
                         KEY_VALUE_INFORMATION_CLASS infoClass, void* info, ULONG length,
                         ULONG* resultLength);
NTSTATUS NtSetValueKey(HANDLE keyHandle, UNICODE_STRING* valueName, ULONG titleIndex, ULONG type,
                       const void* data, ULONG dataSize);
NTSTATUS NtDeleteValueKey(HANDLE keyHandle, UNICODE_STRING* valueName);
NTSTATUS NtEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS infoClass,
                        void* info, ULONG length, ULONG* resultLength);
NTSTATUS NtEnumerateValueKey(HANDLE keyHandle, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass,
                             void* info, ULONG length, ULONG* resultLength);
NTSTATUS NtDeleteKey(HANDLE keyHandle);
NTSTATUS NtFlushKey(HANDLE keyHandle);
