// NT status values the machine answers its guests with, beyond the ones the
// host-side NT surface already names.
#pragma once

#include "platform/nt_types.h"


// Guests compare against these exact numbers, so they must stay the values Windows uses. Each
// begins with hexadecimal C, which sets both severity bits and makes it an error rather than a
// warning or a success.
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = MakeNtStatus(0xC0000005u);
inline constexpr NTSTATUS STATUS_CONFLICTING_ADDRESSES = MakeNtStatus(0xC0000018u);
inline constexpr NTSTATUS STATUS_UNABLE_TO_FREE_VM = MakeNtStatus(0xC000001Au);
inline constexpr NTSTATUS STATUS_UNABLE_TO_DELETE_SECTION = MakeNtStatus(0xC000001Bu);
inline constexpr NTSTATUS STATUS_INVALID_VIEW_SIZE = MakeNtStatus(0xC000001Fu);
inline constexpr NTSTATUS STATUS_ALREADY_COMMITTED = MakeNtStatus(0xC0000021u);
inline constexpr NTSTATUS STATUS_INVALID_PAGE_PROTECTION = MakeNtStatus(0xC0000045u);
inline constexpr NTSTATUS STATUS_FREE_VM_NOT_AT_BASE = MakeNtStatus(0xC000009Fu);
inline constexpr NTSTATUS STATUS_PROCESS_IS_TERMINATING = MakeNtStatus(0xC000010Au);
inline constexpr NTSTATUS STATUS_INVALID_ADDRESS = MakeNtStatus(0xC0000141u);
// The number in the name tells the guest which argument was refused, counted from one, so it fits
// only calls whose fourth argument is at fault.
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER_4 = MakeNtStatus(0xC00000F2u);
inline constexpr NTSTATUS STATUS_INVALID_IMAGE_FORMAT = MakeNtStatus(0xC000007Bu);
inline constexpr NTSTATUS STATUS_INVALID_IMAGE_NOT_MZ = MakeNtStatus(0xC000012Fu);
