// The Windows constants of the emulated machine, its API and their tests:
// Win32 error codes (what GetLastError returns), NTSTATUS values, the
// exception codes the machine raises in its guests, access rights and
// information classes. Each has its Windows name and value, and the test
// WinConstants.EveryValueIsTheOneOfTheWindowsHeaders compares both with the
// mingw-w64 headers; a value the code needs is added here, never as a local
// constant. It sits in the platform layer so that the machine, the API, the
// remover and every test reach it; the platform's own NT calls keep the
// statuses they answer with in nt_types.h, included here.
//
// The Win32 error codes, access rights and information classes carry API_
// before their Windows name, so they never meet a macro of a Windows header.
// The NTSTATUS values keep their own names, as in nt_types.h, and some of
// them (the exception codes) are macros of winnt.h too: a source that
// includes <windows.h> does not include this header.
#pragma once

#include <cstdint>

#include "platform/nt_types.h"

// Win32 error codes.
inline constexpr std::uint32_t API_ERROR_SUCCESS                           = 0;
inline constexpr std::uint32_t API_ERROR_INVALID_FUNCTION                  = 1;
inline constexpr std::uint32_t API_ERROR_FILE_NOT_FOUND                    = 2;
// The folder on the way to the file is missing. Code 2 above is for a last name that is missing
// from a folder that exists, so callers that create missing folders tell the two apart.
inline constexpr std::uint32_t API_ERROR_PATH_NOT_FOUND                    = 3;
inline constexpr std::uint32_t API_ERROR_ACCESS_DENIED                     = 5;
inline constexpr std::uint32_t API_ERROR_INVALID_HANDLE                    = 6;
// Win32 codes and NTSTATUS values are numbered separately: 8 is lack of memory here, while
// 0xC0000008 is an invalid handle. A status has to be translated, not cut down to its low bits.
inline constexpr std::uint32_t API_ERROR_NOT_ENOUGH_MEMORY                 = 8;
inline constexpr std::uint32_t API_ERROR_INVALID_ACCESS                    = 12;
inline constexpr std::uint32_t API_ERROR_INVALID_DATA                      = 13;
// The normal end of a FindNextFile loop, not a fault. Registry enumeration ends with
// API_ERROR_NO_MORE_ITEMS (259) instead, so the two are not interchangeable.
inline constexpr std::uint32_t API_ERROR_NO_MORE_FILES                     = 18;
inline constexpr std::uint32_t API_ERROR_BAD_LENGTH                        = 24;
inline constexpr std::uint32_t API_ERROR_GEN_FAILURE                       = 31;
inline constexpr std::uint32_t API_ERROR_SHARING_VIOLATION                 = 32;
// A synchronous ReadFile at the end of a disk file succeeds with zero bytes read. This code
// belongs to overlapped reads that start at or past the end.
inline constexpr std::uint32_t API_ERROR_HANDLE_EOF                        = 38;
// CreateFile with CREATE_NEW fails with this one, while CreateDirectory on an existing name gives
// API_ERROR_ALREADY_EXISTS (183).
inline constexpr std::uint32_t API_ERROR_FILE_EXISTS                       = 80;
inline constexpr std::uint32_t API_ERROR_INVALID_PARAMETER                 = 87;
inline constexpr std::uint32_t API_ERROR_BUFFER_OVERFLOW                   = 111;
inline constexpr std::uint32_t API_ERROR_SEM_TIMEOUT                       = 121;
// The usual answer when a caller first passes too small a buffer to learn the size it needs. The
// registry's value queries use API_ERROR_MORE_DATA (234) for the same step, and a caller's retry
// loop tests for the exact code.
inline constexpr std::uint32_t API_ERROR_INSUFFICIENT_BUFFER               = 122;
inline constexpr std::uint32_t API_ERROR_INVALID_NAME                      = 123;
inline constexpr std::uint32_t API_ERROR_INVALID_LEVEL                     = 124;
inline constexpr std::uint32_t API_ERROR_MOD_NOT_FOUND                     = 126;
inline constexpr std::uint32_t API_ERROR_PROC_NOT_FOUND                    = 127;
inline constexpr std::uint32_t API_ERROR_NEGATIVE_SEEK                     = 131;
inline constexpr std::uint32_t API_ERROR_NOT_LOCKED                        = 158;
inline constexpr std::uint32_t API_ERROR_BAD_PATHNAME                      = 161;
inline constexpr std::uint32_t API_ERROR_INVALID_ORDINAL                   = 182;
// Can be left behind by a call that succeeded: CreateMutex returns a valid handle to the existing
// object, and CreateFile with OPEN_ALWAYS or CREATE_ALWAYS opens the existing file. The code is
// then the only sign that nothing new was made.
inline constexpr std::uint32_t API_ERROR_ALREADY_EXISTS                    = 183;
// GetEnvironmentVariable returns 0 both for a missing variable and for one with an empty value;
// this code marks the missing one.
inline constexpr std::uint32_t API_ERROR_ENVVAR_NOT_FOUND                  = 203;
inline constexpr std::uint32_t API_ERROR_NO_DATA                           = 232;
inline constexpr std::uint32_t API_ERROR_MORE_DATA                         = 234;
// 259 is also the value of STILL_ACTIVE, the exit code reported for a running thread or process,
// and of STATUS_PENDING (0x103). Only the call it came from tells which is meant.
inline constexpr std::uint32_t API_ERROR_NO_MORE_ITEMS                     = 259;
// ReleaseMutex by a thread that does not hold the mutex; the Win32 side of
// STATUS_MUTANT_NOT_OWNED.
inline constexpr std::uint32_t API_ERROR_NOT_OWNER                         = 288;
inline constexpr std::uint32_t API_ERROR_PARTIAL_COPY                      = 299;
inline constexpr std::uint32_t API_ERROR_MR_MID_NOT_FOUND                  = 317;
// The Win32 translation of several memory statuses, among them STATUS_CONFLICTING_ADDRESSES,
// STATUS_NOT_MAPPED_VIEW and STATUS_FREE_VM_NOT_AT_BASE, so the exact cause cannot be recovered
// from it.
inline constexpr std::uint32_t API_ERROR_INVALID_ADDRESS                   = 487;
// What STATUS_ACCESS_VIOLATION translates to. It is a bad pointer, not a refused right, which is
// API_ERROR_ACCESS_DENIED (5), although that status also ends in 5.
inline constexpr std::uint32_t API_ERROR_NOACCESS                          = 998;
inline constexpr std::uint32_t API_ERROR_INVALID_FLAGS                     = 1004;
// OpenThreadToken gives this for a thread that is not impersonating; programs commonly take it as
// the cue to open the process token instead.
inline constexpr std::uint32_t API_ERROR_NO_TOKEN                          = 1008;
inline constexpr std::uint32_t API_ERROR_INVALID_SERVICE_CONTROL           = 1052;
inline constexpr std::uint32_t API_ERROR_SERVICE_ALREADY_RUNNING           = 1056;
inline constexpr std::uint32_t API_ERROR_SERVICE_DISABLED                  = 1058;
inline constexpr std::uint32_t API_ERROR_SERVICE_DOES_NOT_EXIST            = 1060;
inline constexpr std::uint32_t API_ERROR_SERVICE_NOT_ACTIVE                = 1062;
inline constexpr std::uint32_t API_ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr std::uint32_t API_ERROR_SERVICE_EXISTS                    = 1073;
// AdjustTokenPrivileges returns TRUE even when it could not grant every privilege asked for, so a
// caller learns of the shortfall only from this last error.
inline constexpr std::uint32_t API_ERROR_NOT_ALL_ASSIGNED                  = 1300;
inline constexpr std::uint32_t API_ERROR_PRIVILEGE_NOT_HELD                = 1314;
inline constexpr std::uint32_t API_ERROR_INVALID_SID                       = 1337;
inline constexpr std::uint32_t API_ERROR_INVALID_WINDOW_HANDLE             = 1400;
inline constexpr std::uint32_t API_ERROR_INVALID_MENU_HANDLE               = 1401;
inline constexpr std::uint32_t API_ERROR_INVALID_CURSOR_HANDLE             = 1402;
inline constexpr std::uint32_t API_ERROR_INVALID_MSGBOX_STYLE              = 1438;
inline constexpr std::uint32_t API_ERROR_INVALID_THREAD_ID                 = 1444;
inline constexpr std::uint32_t API_ERROR_NO_SYSTEM_RESOURCES               = 1450;
inline constexpr std::uint32_t API_ERROR_RESOURCE_DATA_NOT_FOUND           = 1812;
// A resource lookup goes by type, then name, then language. This is a failure at the first step,
// 1814 below at the second.
inline constexpr std::uint32_t API_ERROR_RESOURCE_TYPE_NOT_FOUND           = 1813;
inline constexpr std::uint32_t API_ERROR_RESOURCE_NAME_NOT_FOUND           = 1814;
// What KillTimer leaves for a timer that is not there.
inline constexpr std::uint32_t API_ERROR_SXS_KEY_NOT_FOUND                 = 14007;

// NTSTATUS values: success and information.
inline constexpr NTSTATUS STATUS_ABANDONED_WAIT_0         = MakeNtStatus(0x00000080u);
// An alertable wait ended because a user APC ran, not because the object was signalled. The value
// equals WAIT_IO_COMPLETION, and NT_SUCCESS holds for it.
inline constexpr NTSTATUS STATUS_USER_APC                 = MakeNtStatus(0x000000C0u);
inline constexpr NTSTATUS STATUS_ALERTED                  = MakeNtStatus(0x00000101u);
// The top two bits are the severity, and here they are 0, so NT_SUCCESS holds though some
// privileges were not changed. Code that must know has to compare with this value.
inline constexpr NTSTATUS STATUS_NOT_ALL_ASSIGNED         = MakeNtStatus(0x00000106u);
// Severity 1 (0x4...) is information and still passes NT_SUCCESS: the image is mapped, but away
// from its preferred base, so it needs relocating. Treating it as a failure would lose a valid
// view.
inline constexpr NTSTATUS STATUS_IMAGE_NOT_AT_BASE        = MakeNtStatus(0x40000003u);
// No other thread was ready to run. SwitchToThread turns this into FALSE, although the status
// itself passes NT_SUCCESS.
inline constexpr NTSTATUS STATUS_NO_YIELD_PERFORMED       = MakeNtStatus(0x40000024u);

// NTSTATUS values: warnings.
inline constexpr NTSTATUS STATUS_PARTIAL_COPY             = MakeNtStatus(0x8000000Du);

// NTSTATUS values: errors.
inline constexpr NTSTATUS STATUS_INVALID_CID              = MakeNtStatus(0xC000000Bu);
inline constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = MakeNtStatus(0xC0000016u);
inline constexpr NTSTATUS STATUS_CONFLICTING_ADDRESSES    = MakeNtStatus(0xC0000018u);
inline constexpr NTSTATUS STATUS_NOT_MAPPED_VIEW          = MakeNtStatus(0xC0000019u);
inline constexpr NTSTATUS STATUS_UNABLE_TO_FREE_VM        = MakeNtStatus(0xC000001Au);
inline constexpr NTSTATUS STATUS_UNABLE_TO_DELETE_SECTION = MakeNtStatus(0xC000001Bu);
inline constexpr NTSTATUS STATUS_INVALID_SYSTEM_SERVICE   = MakeNtStatus(0xC000001Cu);
inline constexpr NTSTATUS STATUS_INVALID_VIEW_SIZE        = MakeNtStatus(0xC000001Fu);
inline constexpr NTSTATUS STATUS_INVALID_FILE_FOR_SECTION = MakeNtStatus(0xC0000020u);
inline constexpr NTSTATUS STATUS_ALREADY_COMMITTED        = MakeNtStatus(0xC0000021u);
// Each argument may be valid alone; it is their combination that is refused.
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_MIX    = MakeNtStatus(0xC0000030u);
inline constexpr NTSTATUS STATUS_SECTION_TOO_BIG          = MakeNtStatus(0xC0000040u);
inline constexpr NTSTATUS STATUS_QUOTA_EXCEEDED           = MakeNtStatus(0xC0000044u);
inline constexpr NTSTATUS STATUS_INVALID_PAGE_PROTECTION  = MakeNtStatus(0xC0000045u);
inline constexpr NTSTATUS STATUS_MUTANT_NOT_OWNED         = MakeNtStatus(0xC0000046u);
inline constexpr NTSTATUS STATUS_SEMAPHORE_LIMIT_EXCEEDED = MakeNtStatus(0xC0000047u);
// A thread's suspend count stops at 127; one more suspend gets this status and leaves the count as
// it was.
inline constexpr NTSTATUS STATUS_SUSPEND_COUNT_EXCEEDED   = MakeNtStatus(0xC000004Au);
inline constexpr NTSTATUS STATUS_THREAD_IS_TERMINATING    = MakeNtStatus(0xC000004Bu);
inline constexpr NTSTATUS STATUS_SECTION_PROTECTION       = MakeNtStatus(0xC000004Eu);
inline constexpr NTSTATUS STATUS_PRIVILEGE_NOT_HELD       = MakeNtStatus(0xC0000061u);
inline constexpr NTSTATUS STATUS_INVALID_SID              = MakeNtStatus(0xC0000078u);
inline constexpr NTSTATUS STATUS_PROCEDURE_NOT_FOUND      = MakeNtStatus(0xC000007Au);
// Its low part, 0x7B, is 123, which among the Win32 codes above is API_ERROR_INVALID_NAME; the
// real translation is 193, a bad executable format.
inline constexpr NTSTATUS STATUS_INVALID_IMAGE_FORMAT     = MakeNtStatus(0xC000007Bu);
inline constexpr NTSTATUS STATUS_NO_TOKEN                 = MakeNtStatus(0xC000007Cu);
inline constexpr NTSTATUS STATUS_RESOURCE_DATA_NOT_FOUND  = MakeNtStatus(0xC0000089u);
inline constexpr NTSTATUS STATUS_RESOURCE_NAME_NOT_FOUND  = MakeNtStatus(0xC000008Bu);
inline constexpr NTSTATUS STATUS_FREE_VM_NOT_AT_BASE      = MakeNtStatus(0xC000009Fu);
inline constexpr NTSTATUS STATUS_CANT_TERMINATE_SELF      = MakeNtStatus(0xC00000DBu);
// The number is the argument's position counted from one, and the values run on without a gap:
// argument n is 0xC00000EF + n - 1, so the fifth is 0xC00000F3.
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_1      = MakeNtStatus(0xC00000EFu);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_2      = MakeNtStatus(0xC00000F0u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_3      = MakeNtStatus(0xC00000F1u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_4      = MakeNtStatus(0xC00000F2u);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_5      = MakeNtStatus(0xC00000F3u);
inline constexpr NTSTATUS STATUS_VARIABLE_NOT_FOUND       = MakeNtStatus(0xC0000100u);
inline constexpr NTSTATUS STATUS_FILE_CORRUPT_ERROR       = MakeNtStatus(0xC0000102u);
inline constexpr NTSTATUS STATUS_PROCESS_IS_TERMINATING   = MakeNtStatus(0xC000010Au);
inline constexpr NTSTATUS STATUS_INVALID_LDT_DESCRIPTOR   = MakeNtStatus(0xC000011Au);
inline constexpr NTSTATUS STATUS_MAPPED_FILE_SIZE_ZERO    = MakeNtStatus(0xC000011Eu);
inline constexpr NTSTATUS STATUS_INVALID_IMAGE_NOT_MZ     = MakeNtStatus(0xC000012Fu);
// The loader's three lookup failures differ in what is missing: this one the module, 0xC0000138 an
// export asked for by ordinal, 0xC0000139 an export asked for by name. They translate to 126, 182
// and 127.
inline constexpr NTSTATUS STATUS_DLL_NOT_FOUND            = MakeNtStatus(0xC0000135u);
inline constexpr NTSTATUS STATUS_ORDINAL_NOT_FOUND        = MakeNtStatus(0xC0000138u);
inline constexpr NTSTATUS STATUS_ENTRYPOINT_NOT_FOUND     = MakeNtStatus(0xC0000139u);
inline constexpr NTSTATUS STATUS_INVALID_ADDRESS          = MakeNtStatus(0xC0000141u);
inline constexpr NTSTATUS STATUS_DLL_INIT_FAILED          = MakeNtStatus(0xC0000142u);
inline constexpr NTSTATUS STATUS_NO_EVENT_PAIR            = MakeNtStatus(0xC000014Eu);
inline constexpr NTSTATUS STATUS_UNMAPPABLE_CHARACTER     = MakeNtStatus(0xC0000162u);
inline constexpr NTSTATUS STATUS_MUTANT_LIMIT_EXCEEDED    = MakeNtStatus(0xC0000191u);
inline constexpr NTSTATUS STATUS_INSUFF_SERVER_RESOURCES  = MakeNtStatus(0xC0000205u);
inline constexpr NTSTATUS STATUS_CONNECTION_DISCONNECTED  = MakeNtStatus(0xC000020Cu);
// A view's base and file offset must be multiples of the 64 KB allocation granularity, not just of
// a page: offset 0x1000 is refused, 0x10000 is accepted.
inline constexpr NTSTATUS STATUS_MAPPED_ALIGNMENT         = MakeNtStatus(0xC0000220u);
inline constexpr NTSTATUS STATUS_HANDLE_NOT_CLOSABLE      = MakeNtStatus(0xC0000235u);
inline constexpr NTSTATUS STATUS_HOST_UNREACHABLE         = MakeNtStatus(0xC000023Du);
inline constexpr NTSTATUS STATUS_PROTOCOL_UNREACHABLE     = MakeNtStatus(0xC000023Eu);
inline constexpr NTSTATUS STATUS_PORT_UNREACHABLE         = MakeNtStatus(0xC000023Fu);
// A file cannot be truncated while a mapping of it is in use.
inline constexpr NTSTATUS STATUS_USER_MAPPED_FILE         = MakeNtStatus(0xC0000243u);
inline constexpr NTSTATUS STATUS_NO_CALLBACK_ACTIVE       = MakeNtStatus(0xC0000258u);
inline constexpr NTSTATUS STATUS_PORT_NOT_SET             = MakeNtStatus(0xC0000353u);
inline constexpr NTSTATUS STATUS_DEBUGGER_INACTIVE        = MakeNtStatus(0xC0000354u);
inline constexpr NTSTATUS STATUS_ASSERTION_FAILURE        = MakeNtStatus(0xC0000420u);

// Exception codes: the statuses of the faults the machine delivers to its
// guests' exception handlers (winbase.h's EXCEPTION_* names are these).
inline constexpr NTSTATUS STATUS_GUARD_PAGE_VIOLATION     = MakeNtStatus(0x80000001u);
// Severity 2 (0x8...) is a warning, yet as a signed number it is negative, so NT_SUCCESS is false
// for it just as for the 0xC... errors.
inline constexpr NTSTATUS STATUS_DATATYPE_MISALIGNMENT    = MakeNtStatus(0x80000002u);
inline constexpr NTSTATUS STATUS_BREAKPOINT               = MakeNtStatus(0x80000003u);
inline constexpr NTSTATUS STATUS_SINGLE_STEP              = MakeNtStatus(0x80000004u);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION         = MakeNtStatus(0xC0000005u);
inline constexpr NTSTATUS STATUS_ILLEGAL_INSTRUCTION      = MakeNtStatus(0xC000001Du);
inline constexpr NTSTATUS STATUS_INVALID_LOCK_SEQUENCE    = MakeNtStatus(0xC000001Eu);
inline constexpr NTSTATUS STATUS_ARRAY_BOUNDS_EXCEEDED    = MakeNtStatus(0xC000008Cu);
// Floating-point faults reach a handler only when the program has unmasked them. With the default
// masks the division yields an infinity, unlike integer division by zero, which faults regardless.
inline constexpr NTSTATUS STATUS_FLOAT_DIVIDE_BY_ZERO     = MakeNtStatus(0xC000008Eu);
inline constexpr NTSTATUS STATUS_FLOAT_INEXACT_RESULT     = MakeNtStatus(0xC000008Fu);
inline constexpr NTSTATUS STATUS_FLOAT_INVALID_OPERATION  = MakeNtStatus(0xC0000090u);
inline constexpr NTSTATUS STATUS_FLOAT_OVERFLOW           = MakeNtStatus(0xC0000091u);
inline constexpr NTSTATUS STATUS_FLOAT_STACK_CHECK        = MakeNtStatus(0xC0000092u);
inline constexpr NTSTATUS STATUS_FLOAT_UNDERFLOW          = MakeNtStatus(0xC0000093u);
inline constexpr NTSTATUS STATUS_INTEGER_DIVIDE_BY_ZERO   = MakeNtStatus(0xC0000094u);
// On x86 this also covers a quotient too large for its register, such as -2147483648 / -1 in 32
// bits, which the processor signals with the same divide error as a zero divisor.
inline constexpr NTSTATUS STATUS_INTEGER_OVERFLOW         = MakeNtStatus(0xC0000095u);
inline constexpr NTSTATUS STATUS_PRIVILEGED_INSTRUCTION   = MakeNtStatus(0xC0000096u);
inline constexpr NTSTATUS STATUS_STACK_OVERFLOW           = MakeNtStatus(0xC00000FDu);
// This and the next are for SIMD floating-point instructions, where one instruction works on
// several values and can meet more than one condition.
inline constexpr NTSTATUS STATUS_FLOAT_MULTIPLE_FAULTS    = MakeNtStatus(0xC00002B4u);
inline constexpr NTSTATUS STATUS_FLOAT_MULTIPLE_TRAPS     = MakeNtStatus(0xC00002B5u);

// Access rights.
inline constexpr std::uint32_t API_FILE_READ_ATTRIBUTES      = 0x80;
inline constexpr std::uint32_t API_PROCESS_VM_OPERATION     = 0x8;
inline constexpr std::uint32_t API_PROCESS_VM_READ          = 0x10;
// WriteProcessMemory needs this together with API_PROCESS_VM_OPERATION: 0x20 | 0x8 = 0x28.
inline constexpr std::uint32_t API_PROCESS_VM_WRITE         = 0x20;
inline constexpr std::uint32_t API_PROCESS_QUERY_INFORMATION = 0x400;
inline constexpr std::uint32_t API_PROCESS_SET_INFORMATION   = 0x200;
// Thread rights have their own numbering: 0x20 on a process handle is API_PROCESS_VM_WRITE. A mask
// means nothing without the kind of object it is for.
inline constexpr std::uint32_t API_THREAD_SET_INFORMATION    = 0x20;
inline constexpr std::uint32_t API_THREAD_QUERY_INFORMATION  = 0x40;

// Information classes the handlers answer by name (the file classes are the
// platform's FILE_INFORMATION_CLASS, platform/nt_file.h).
inline constexpr std::uint32_t API_TokenPrivileges = 3;
// Classes are plain numbers, not bits to combine: 7 does not include class 3.
inline constexpr std::uint32_t API_TokenSource     = 7;
