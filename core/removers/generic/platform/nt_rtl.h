// Counted strings, DOS-to-NT path conversion and status translation of the
// NT runtime library.
//
// Path conversion on this host: the current drive is C: and the current
// directory of every drive is its root, so "x" and "\x" become \??\C:\x and
// the drive-relative "D:x" becomes \??\D:\x.
#pragma once

#include "platform/nt_types.h"

// Points the string at a zero-terminated text (not copied); null gives an
// empty string with a null buffer. Texts longer than 32,766 units are cut.
void RtlInitUnicodeString(UNICODE_STRING* target, PCWSTR source);
// Widens an 8-bit text (each byte taken as its Latin-1 character) into a new
// zero-terminated buffer; false when it is too long or memory runs out.
BOOLEAN RtlCreateUnicodeStringFromAsciiz(UNICODE_STRING* target, const char* source);
// Frees a buffer made by RtlCreateUnicodeStringFromAsciiz or
// RtlDosPathNameToNtPathName_U and clears the string.
void RtlFreeUnicodeString(UNICODE_STRING* string);

// Converts a DOS path to an NT path in a new buffer (free it with
// RtlFreeUnicodeString): '/' becomes '\', separators are merged, "." and ".."
// are resolved (never above the drive's root), a single trailing '.' of a
// component and the trailing dots and blanks of the last component are
// dropped. "\\?\x" becomes "\??\x" unchanged, "\\.\x" becomes "\??\x",
// "\\server\share" becomes "\??\UNC\server\share", and a path already
// starting with "\??\" is kept. `filePart` (may be null) receives the start
// of the last component in the new buffer, or null when the path ends in a
// separator. False for a null or empty path or a result too long for a
// counted string.
BOOLEAN RtlDosPathNameToNtPathName_U(PCWSTR dosName, UNICODE_STRING* ntName, PWSTR* filePart,
                                     void* reserved);

// The Win32 error for a status (317, ERROR_MR_MID_NOT_FOUND, when none fits).
ULONG RtlNtStatusToDosError(NTSTATUS status);
