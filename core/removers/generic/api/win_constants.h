// Windows constants the emulated API answers with and its tests expect:
// Win32 error codes (what GetLastError returns), the NTSTATUS values the
// platform layer does not already name, and access rights. The names are
// Windows' own with API_ before them, so they never collide with a
// definition from a Windows header in the Win32 build.
#pragma once

#include <cstdint>

#include "platform/nt_types.h"

// Win32 error codes.
inline constexpr std::uint32_t API_ERROR_SUCCESS                           = 0;
// Emulated code compares these results with numbers built into it, so each value has to stay equal
// to the Windows one; the API_ prefix alters the name alone.
inline constexpr std::uint32_t API_ERROR_INVALID_FUNCTION                  = 1;
inline constexpr std::uint32_t API_ERROR_FILE_NOT_FOUND                    = 2;
// The two "not found" codes differ in what is missing: 2 is for the last component of a path, 3
// for a directory on the way to it. Programs branch on the difference, for example to create the
// directory first.
inline constexpr std::uint32_t API_ERROR_PATH_NOT_FOUND                    = 3;
inline constexpr std::uint32_t API_ERROR_ACCESS_DENIED                     = 5;
inline constexpr std::uint32_t API_ERROR_INVALID_HANDLE                    = 6;
inline constexpr std::uint32_t API_ERROR_NOT_ENOUGH_MEMORY                 = 8;
inline constexpr std::uint32_t API_ERROR_INVALID_ACCESS                    = 12;
inline constexpr std::uint32_t API_ERROR_INVALID_DATA                      = 13;
// The normal end of a file search, not a failure. Enumerations of other things, such as registry
// keys, end with API_ERROR_NO_MORE_ITEMS (259) instead, so the two can't be swapped.
inline constexpr std::uint32_t API_ERROR_NO_MORE_FILES                     = 18;
inline constexpr std::uint32_t API_ERROR_BAD_LENGTH                        = 24;
inline constexpr std::uint32_t API_ERROR_GEN_FAILURE                       = 31;
inline constexpr std::uint32_t API_ERROR_SHARING_VIOLATION                 = 32;
inline constexpr std::uint32_t API_ERROR_HANDLE_EOF                        = 38;
// Creating a file that must be new fails with 80. Code 183, API_ERROR_ALREADY_EXISTS, is also left
// behind by calls that succeed, such as opening a named mutex that already existed.
inline constexpr std::uint32_t API_ERROR_FILE_EXISTS                       = 80;
inline constexpr std::uint32_t API_ERROR_INVALID_PARAMETER                 = 87;
inline constexpr std::uint32_t API_ERROR_BUFFER_OVERFLOW                   = 111;
inline constexpr std::uint32_t API_ERROR_SEM_TIMEOUT                       = 121;
// Three codes report a short buffer: 111, 122 and 234. Which one applies depends on the API, and
// callers that retry with a larger buffer test for that exact one.
inline constexpr std::uint32_t API_ERROR_INSUFFICIENT_BUFFER               = 122;
inline constexpr std::uint32_t API_ERROR_INVALID_NAME                      = 123;
inline constexpr std::uint32_t API_ERROR_INVALID_LEVEL                     = 124;
inline constexpr std::uint32_t API_ERROR_MOD_NOT_FOUND                     = 126;
// 126 means the module itself could not be found; 127 means the module is there but lacks the
// requested export.
inline constexpr std::uint32_t API_ERROR_PROC_NOT_FOUND                    = 127;
inline constexpr std::uint32_t API_ERROR_NEGATIVE_SEEK                     = 131;
inline constexpr std::uint32_t API_ERROR_NOT_LOCKED                        = 158;
inline constexpr std::uint32_t API_ERROR_BAD_PATHNAME                      = 161;
inline constexpr std::uint32_t API_ERROR_INVALID_ORDINAL                   = 182;
inline constexpr std::uint32_t API_ERROR_ALREADY_EXISTS                    = 183;
inline constexpr std::uint32_t API_ERROR_ENVVAR_NOT_FOUND                  = 203;
inline constexpr std::uint32_t API_ERROR_NO_DATA                           = 232;
inline constexpr std::uint32_t API_ERROR_MORE_DATA                         = 234;
// 259 is also the value of STILL_ACTIVE, the exit code reported for a running thread or process,
// so the bare number has to be read in context.
inline constexpr std::uint32_t API_ERROR_NO_MORE_ITEMS                     = 259;
inline constexpr std::uint32_t API_ERROR_NOT_OWNER                         = 288;
inline constexpr std::uint32_t API_ERROR_PARTIAL_COPY                      = 299;
inline constexpr std::uint32_t API_ERROR_MR_MID_NOT_FOUND                  = 317;
inline constexpr std::uint32_t API_ERROR_INVALID_ADDRESS                   = 487;
// Stands for a bad memory access, unlike API_ERROR_ACCESS_DENIED (5), which is a refused
// permission.
inline constexpr std::uint32_t API_ERROR_NOACCESS                          = 998;
inline constexpr std::uint32_t API_ERROR_INVALID_FLAGS                     = 1004;
inline constexpr std::uint32_t API_ERROR_NO_TOKEN                          = 1008;
inline constexpr std::uint32_t API_ERROR_INVALID_SERVICE_CONTROL           = 1052;
inline constexpr std::uint32_t API_ERROR_SERVICE_ALREADY_RUNNING           = 1056;
inline constexpr std::uint32_t API_ERROR_SERVICE_DISABLED                  = 1058;
inline constexpr std::uint32_t API_ERROR_SERVICE_DOES_NOT_EXIST            = 1060;
inline constexpr std::uint32_t API_ERROR_SERVICE_NOT_ACTIVE                = 1062;
inline constexpr std::uint32_t API_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr std::uint32_t API_ERROR_SERVICE_EXISTS                    = 1073;
// AdjustTokenPrivileges leaves this code while still returning success, so a caller learns of the
// partial result from the last error alone.
inline constexpr std::uint32_t API_ERROR_NOT_ALL_ASSIGNED                  = 1300;
inline constexpr std::uint32_t API_ERROR_PRIVILEGE_NOT_HELD                = 1314;
inline constexpr std::uint32_t API_ERROR_INVALID_SID                       = 1337;
// Window, menu and cursor handles each have a code of their own, apart from the general
// API_ERROR_INVALID_HANDLE (6).
inline constexpr std::uint32_t API_ERROR_INVALID_WINDOW_HANDLE             = 1400;
inline constexpr std::uint32_t API_ERROR_INVALID_MENU_HANDLE               = 1401;
inline constexpr std::uint32_t API_ERROR_INVALID_CURSOR_HANDLE             = 1402;
inline constexpr std::uint32_t API_ERROR_INVALID_MSGBOX_STYLE              = 1438;
inline constexpr std::uint32_t API_ERROR_INVALID_THREAD_ID                 = 1444;
inline constexpr std::uint32_t API_ERROR_NO_SYSTEM_RESOURCES               = 1450;
inline constexpr std::uint32_t API_ERROR_RESOURCE_DATA_NOT_FOUND           = 1812;
// The resource codes follow the lookup order: 1812 when the module has no resources, 1813 when the
// type is missing, 1814 when the type exists but the name does not.
inline constexpr std::uint32_t API_ERROR_RESOURCE_TYPE_NOT_FOUND           = 1813;
inline constexpr std::uint32_t API_ERROR_RESOURCE_NAME_NOT_FOUND           = 1814;
// What KillTimer leaves for a timer that is not there.
inline constexpr std::uint32_t API_ERROR_SXS_KEY_NOT_FOUND                 = 14007;

// NTSTATUS values not named by platform/nt_types.h.
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = MakeNtStatus(0xC0000016u);
// The top two bits of an NTSTATUS give its severity, and 0xC at the front means error. Such a
// value is above the signed 32-bit maximum, hence the conversion through MakeNtStatus.
inline constexpr NTSTATUS STATUS_VARIABLE_NOT_FOUND       = MakeNtStatus(0xC0000100u);
inline constexpr NTSTATUS STATUS_INVALID_LDT_DESCRIPTOR   = MakeNtStatus(0xC000011Au);
inline constexpr NTSTATUS STATUS_INSUFF_SERVER_RESOURCES  = MakeNtStatus(0xC0000205u);

// Process access rights.
inline constexpr std::uint32_t API_PROCESS_VM_OPERATION     = 0x8;
// Each right is a single bit, so rights combine with OR and are tested with AND: operation, read
// and write together are 0x8 | 0x10 | 0x20 = 0x38.
inline constexpr std::uint32_t API_PROCESS_VM_READ          = 0x10;
inline constexpr std::uint32_t API_PROCESS_VM_WRITE         = 0x20;
inline constexpr std::uint32_t API_PROCESS_QUERY_INFORMATION = 0x400;
