// Basic types and status values of the NT native API surface that the
// remover is written against. On Linux our POSIX back end serves these calls;
// on Windows they will forward to the system. Only what our code uses is
// declared here, with the NT names and values.
#pragma once

#include <cstddef>
#include <cstdint>

using NTSTATUS = int32_t;
using HANDLE = void*;
using ACCESS_MASK = uint32_t;
using ULONG = uint32_t;
using USHORT = uint16_t;
using BOOLEAN = uint8_t;
using WCHAR = char16_t;
using PWSTR = char16_t*;
using PCWSTR = const char16_t*;

// Tests the sign bit, so success and informational codes (0x0, 0x4) pass, while warnings (0x8) and
// errors (0xC) fail.
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }
// Codes from 0x80000000 up do not fit a signed 32-bit value; the cast keeps their bits and makes
// them negative, which NT_SUCCESS relies on.
constexpr NTSTATUS MakeNtStatus(uint32_t raw) { return static_cast<NTSTATUS>(raw); }

// Counted strings: Length and MaximumLength are in bytes.
struct UNICODE_STRING {
  // Leaves out the terminating zero: u"abc" has Length 6 and, with its terminator, MaximumLength
  // 8. Halve it to get a count of characters.
  USHORT Length;
  USHORT MaximumLength;
  // May point at borrowed text (RtlInitUnicodeString) or at a malloc buffer made by the other Rtl
  // calls; only the latter may go to RtlFreeUnicodeString. Use Length for the end, as a counted
  // string need not be zero-terminated.
  PWSTR Buffer;
};

// The 8-bit counterpart, where a byte count is also a count of char units.
struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  char* Buffer;
};

// Names the object a call opens or creates. It holds only pointers, so the name and its buffer
// must outlive the call that reads them.
struct OBJECT_ATTRIBUTES {
  ULONG Length;
  // When set, ObjectName is taken relative to this open object; when null, the name must be a full
  // NT path.
  HANDLE RootDirectory;
  UNICODE_STRING* ObjectName;
  ULONG Attributes;
  void* SecurityDescriptor;
  void* SecurityQualityOfService;
};

inline constexpr ULONG OBJ_CASE_INSENSITIVE = 0x40;

// Sets every field, so a structure left uninitialised on the stack can be passed here. The name is
// stored by pointer, not copied.
inline void InitializeObjectAttributes(OBJECT_ATTRIBUTES* oa, UNICODE_STRING* name,
                                       ULONG attributes, HANDLE root, void* sd) {
  oa->Length = sizeof(OBJECT_ATTRIBUTES);
  oa->RootDirectory = root;
  oa->ObjectName = name;
  oa->Attributes = attributes;
  oa->SecurityDescriptor = sd;
  oa->SecurityQualityOfService = nullptr;
}

// Carries the result of an I/O call: Information holds a count or code whose meaning depends on
// the call, often the bytes transferred.
struct IO_STATUS_BLOCK {
  NTSTATUS Status;
  uintptr_t Information;  // pointer-sized, as the system lays it out
};

// Calendar time: FILETIME is a count of 100-ns units since 1601-01-01.
struct SYSTEMTIME {
  USHORT wYear;
  // Months run from 1 to 12, while wDayOfWeek counts from 0 for Sunday.
  USHORT wMonth;
  USHORT wDayOfWeek;
  USHORT wDay;
  USHORT wHour;
  USHORT wMinute;
  USHORT wSecond;
  USHORT wMilliseconds;
};

// Status values (a subset; add where a caller needs one).
inline constexpr NTSTATUS STATUS_SUCCESS                 = 0;
// Passes NT_SUCCESS although the operation has not finished, so callers that can get it must
// compare for it before using any result.
inline constexpr NTSTATUS STATUS_PENDING                 = MakeNtStatus(0x00000103u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_EXISTS      = MakeNtStatus(0x40000000u);
// A warning: part of the data was returned, yet NT_SUCCESS is false. STATUS_BUFFER_TOO_SMALL is
// the error for a buffer that cannot hold even the fixed part.
inline constexpr NTSTATUS STATUS_BUFFER_OVERFLOW         = MakeNtStatus(0x80000005u);
// This and STATUS_NO_MORE_ENTRIES mark the normal end of an enumeration but fail NT_SUCCESS, so a
// loop has to tell them from real errors.
inline constexpr NTSTATUS STATUS_NO_MORE_FILES           = MakeNtStatus(0x80000006u);
inline constexpr NTSTATUS STATUS_NO_MORE_ENTRIES         = MakeNtStatus(0x8000001Au);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL            = MakeNtStatus(0xC0000001u);
inline constexpr NTSTATUS STATUS_NOT_IMPLEMENTED         = MakeNtStatus(0xC0000002u);
inline constexpr NTSTATUS STATUS_INVALID_INFO_CLASS      = MakeNtStatus(0xC0000003u);
inline constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH    = MakeNtStatus(0xC0000004u);
inline constexpr NTSTATUS STATUS_INVALID_HANDLE          = MakeNtStatus(0xC0000008u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER       = MakeNtStatus(0xC000000Du);
inline constexpr NTSTATUS STATUS_NO_SUCH_DEVICE          = MakeNtStatus(0xC000000Eu);
inline constexpr NTSTATUS STATUS_NO_SUCH_FILE            = MakeNtStatus(0xC000000Fu);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST  = MakeNtStatus(0xC0000010u);
inline constexpr NTSTATUS STATUS_END_OF_FILE             = MakeNtStatus(0xC0000011u);
inline constexpr NTSTATUS STATUS_NO_MEMORY               = MakeNtStatus(0xC0000017u);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED           = MakeNtStatus(0xC0000022u);
inline constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL        = MakeNtStatus(0xC0000023u);
inline constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH    = MakeNtStatus(0xC0000024u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID     = MakeNtStatus(0xC0000033u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND   = MakeNtStatus(0xC0000034u);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION   = MakeNtStatus(0xC0000035u);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_INVALID     = MakeNtStatus(0xC0000039u);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND   = MakeNtStatus(0xC000003Au);
inline constexpr NTSTATUS STATUS_OBJECT_PATH_SYNTAX_BAD  = MakeNtStatus(0xC000003Bu);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION       = MakeNtStatus(0xC0000043u);
inline constexpr NTSTATUS STATUS_DELETE_PENDING          = MakeNtStatus(0xC0000056u);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES  = MakeNtStatus(0xC000009Au);
inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY     = MakeNtStatus(0xC00000BAu);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED           = MakeNtStatus(0xC00000BBu);
inline constexpr NTSTATUS STATUS_DISK_FULL               = MakeNtStatus(0xC000007Fu);
inline constexpr NTSTATUS STATUS_NOT_SAME_DEVICE         = MakeNtStatus(0xC00000D4u);
inline constexpr NTSTATUS STATUS_DIRECTORY_NOT_EMPTY     = MakeNtStatus(0xC0000101u);
// Shares its low bits with STATUS_PENDING (0x103); only the severity bits differ, so compare whole
// values.
inline constexpr NTSTATUS STATUS_NOT_A_DIRECTORY         = MakeNtStatus(0xC0000103u);
inline constexpr NTSTATUS STATUS_CANNOT_DELETE           = MakeNtStatus(0xC0000121u);
inline constexpr NTSTATUS STATUS_NAME_TOO_LONG           = MakeNtStatus(0xC0000106u);
// Has warning severity, unlike its neighbours, but is still negative and so fails NT_SUCCESS.
inline constexpr NTSTATUS STATUS_STOPPED_ON_SYMLINK      = MakeNtStatus(0x8000002Du);
inline constexpr NTSTATUS STATUS_REPARSE_POINT_NOT_RESOLVED = MakeNtStatus(0xC0000280u);
inline constexpr NTSTATUS STATUS_TOO_MANY_LINKS          = MakeNtStatus(0xC0000265u);
// Not negative, so a timed-out wait passes NT_SUCCESS; test for it by value.
inline constexpr NTSTATUS STATUS_TIMEOUT                 = MakeNtStatus(0x00000102u);
inline constexpr NTSTATUS STATUS_MEDIA_WRITE_PROTECTED   = MakeNtStatus(0xC00000A2u);
inline constexpr NTSTATUS STATUS_IO_DEVICE_ERROR         = MakeNtStatus(0xC0000185u);
inline constexpr NTSTATUS STATUS_FILE_DELETED            = MakeNtStatus(0xC0000123u);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE    = MakeNtStatus(0xC0000184u);
inline constexpr NTSTATUS STATUS_REGISTRY_CORRUPT        = MakeNtStatus(0xC000014Cu);
inline constexpr NTSTATUS STATUS_REGISTRY_IO_FAILED      = MakeNtStatus(0xC000014Du);
inline constexpr NTSTATUS STATUS_KEY_DELETED             = MakeNtStatus(0xC000017Cu);
