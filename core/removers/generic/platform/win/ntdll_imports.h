// The system's own NT calls, as exported by ntdll, declared under names of
// their own (namespace ntdll) so they never meet the platform layer's
// declarations of the same calls. Each is bound to the export's link name:
// on x86 the stdcall name "_Name@bytes" (4 bytes per argument: every
// argument of these calls is 32 bits wide there), on x64 the plain name.
#pragma once

#include "platform/nt_file.h"
#include "platform/nt_registry.h"
#include "platform/nt_wait.h"

#if defined(_WIN64)
// The byte count is dropped here, so a wrong args value goes unnoticed in x64 builds and shows up
// only when x86 is linked.
#define PURGIX_NTDLL(name, args) __asm__(#name)
#define PURGIX_NTAPI
#else
// The pieces join into one literal: PURGIX_NTDLL(NtClose, 4) gives "_NtClose@4". The label is
// taken as written, so the leading underscore has to be spelled out here.
#define PURGIX_NTDLL(name, args) __asm__("_" #name "@" #args)
// With stdcall the callee pops its arguments, so a parameter list that disagrees with the export
// leaves the stack unbalanced after the call.
#define PURGIX_NTAPI __attribute__((stdcall))
#endif

namespace ntdll {

// A counted 8-bit string, as the loader's calls take export names.
struct ANSI_STRING {
  // Counted in bytes, without any terminating zero.
  USHORT Length;
  // Size of the whole buffer in bytes, at least Length.
  USHORT MaximumLength;
  char* Buffer;
};

// Eleven arguments of 4 bytes give the 44. Adding or removing a parameter means changing this
// number as well, or the x86 name no longer matches an export.
NTSTATUS PURGIX_NTAPI NtCreateFile(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*,
                                   LARGE_INTEGER*, ULONG, ULONG, ULONG, ULONG, void*, ULONG)
    PURGIX_NTDLL(NtCreateFile, 44);
NTSTATUS PURGIX_NTAPI NtOpenFile(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, ULONG,
                                 ULONG) PURGIX_NTDLL(NtOpenFile, 24);
NTSTATUS PURGIX_NTAPI NtReadFile(HANDLE, HANDLE, PIO_APC_ROUTINE, void*, IO_STATUS_BLOCK*, void*,
                                 ULONG, LARGE_INTEGER*, ULONG*) PURGIX_NTDLL(NtReadFile, 36);
NTSTATUS PURGIX_NTAPI NtWriteFile(HANDLE, HANDLE, PIO_APC_ROUTINE, void*, IO_STATUS_BLOCK*,
                                  const void*, ULONG, LARGE_INTEGER*, ULONG*)
    PURGIX_NTDLL(NtWriteFile, 36);
NTSTATUS PURGIX_NTAPI NtQueryInformationFile(HANDLE, IO_STATUS_BLOCK*, void*, ULONG,
                                             FILE_INFORMATION_CLASS)
    PURGIX_NTDLL(NtQueryInformationFile, 20);
NTSTATUS PURGIX_NTAPI NtQueryVolumeInformationFile(HANDLE, IO_STATUS_BLOCK*, void*, ULONG,
                                                   FS_INFORMATION_CLASS)
    PURGIX_NTDLL(NtQueryVolumeInformationFile, 20);
NTSTATUS PURGIX_NTAPI NtSetInformationFile(HANDLE, IO_STATUS_BLOCK*, void*, ULONG,
                                           FILE_INFORMATION_CLASS)
    PURGIX_NTDLL(NtSetInformationFile, 20);
// The two BOOLEANs are one byte wide but each still fills a 4-byte stack slot, so eleven arguments
// make 44.
NTSTATUS PURGIX_NTAPI NtQueryDirectoryFile(HANDLE, HANDLE, PIO_APC_ROUTINE, void*,
                                           IO_STATUS_BLOCK*, void*, ULONG, FILE_INFORMATION_CLASS,
                                           BOOLEAN, UNICODE_STRING*, BOOLEAN)
    PURGIX_NTDLL(NtQueryDirectoryFile, 44);
NTSTATUS PURGIX_NTAPI NtDeleteFile(OBJECT_ATTRIBUTES*) PURGIX_NTDLL(NtDeleteFile, 4);
NTSTATUS PURGIX_NTAPI NtFlushBuffersFile(HANDLE, IO_STATUS_BLOCK*) PURGIX_NTDLL(NtFlushBuffersFile, 8);
NTSTATUS PURGIX_NTAPI NtDeviceIoControlFile(HANDLE, HANDLE, PIO_APC_ROUTINE, void*,
                                            IO_STATUS_BLOCK*, ULONG, void*, ULONG, void*, ULONG)
    PURGIX_NTDLL(NtDeviceIoControlFile, 40);
NTSTATUS PURGIX_NTAPI NtSetSecurityObject(HANDLE, ULONG, void*)
    PURGIX_NTDLL(NtSetSecurityObject, 12);
// The last argument receives the size needed when the buffer is too small, which lets a caller
// grow the buffer and ask again.
NTSTATUS PURGIX_NTAPI NtQuerySecurityObject(HANDLE, ULONG, void*, ULONG, ULONG*)
    PURGIX_NTDLL(NtQuerySecurityObject, 20);
NTSTATUS PURGIX_NTAPI NtAllocateLocallyUniqueId(LUID*) PURGIX_NTDLL(NtAllocateLocallyUniqueId, 4);
NTSTATUS PURGIX_NTAPI NtCreateEvent(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, EVENT_TYPE, BOOLEAN)
    PURGIX_NTDLL(NtCreateEvent, 20);
NTSTATUS PURGIX_NTAPI NtSetEvent(HANDLE, int32_t*) PURGIX_NTDLL(NtSetEvent, 8);
NTSTATUS PURGIX_NTAPI NtClearEvent(HANDLE) PURGIX_NTDLL(NtClearEvent, 4);
// The timeout is in units of 100 ns: negative is relative to now, positive an absolute time, and a
// null pointer waits without limit.
NTSTATUS PURGIX_NTAPI NtWaitForSingleObject(HANDLE, BOOLEAN, LARGE_INTEGER*)
    PURGIX_NTDLL(NtWaitForSingleObject, 12);
// The timeout is declared as int64_t* here and as LARGE_INTEGER* above. Both point to the same
// 8-byte value, and a pointer counts 4 bytes on x86 either way.
NTSTATUS PURGIX_NTAPI NtWaitForMultipleObjects(ULONG, HANDLE*, WAIT_TYPE, BOOLEAN, int64_t*)
    PURGIX_NTDLL(NtWaitForMultipleObjects, 20);
// Takes the same signed 100 ns units: -500000 sleeps 50 ms from now, the interval the pause point
// polls with.
NTSTATUS PURGIX_NTAPI NtDelayExecution(BOOLEAN, int64_t*) PURGIX_NTDLL(NtDelayExecution, 8);
NTSTATUS PURGIX_NTAPI NtCancelIoFile(HANDLE, IO_STATUS_BLOCK*) PURGIX_NTDLL(NtCancelIoFile, 8);
NTSTATUS PURGIX_NTAPI NtClose(HANDLE) PURGIX_NTDLL(NtClose, 4);
NTSTATUS PURGIX_NTAPI NtQueryObject(HANDLE, ULONG, void*, ULONG, ULONG*) PURGIX_NTDLL(NtQueryObject, 20);
// The platform's own NtDisplayString ends in this call and must qualify it with ntdll::, since the
// bare name would call itself.
NTSTATUS PURGIX_NTAPI NtDisplayString(UNICODE_STRING*) PURGIX_NTDLL(NtDisplayString, 4);
NTSTATUS PURGIX_NTAPI NtTerminateProcess(HANDLE, NTSTATUS) PURGIX_NTDLL(NtTerminateProcess, 8);

NTSTATUS PURGIX_NTAPI NtOpenKey(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*)
    PURGIX_NTDLL(NtOpenKey, 12);
NTSTATUS PURGIX_NTAPI NtCreateKey(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, ULONG, UNICODE_STRING*,
                                  ULONG, ULONG*) PURGIX_NTDLL(NtCreateKey, 28);
NTSTATUS PURGIX_NTAPI NtQueryValueKey(HANDLE, UNICODE_STRING*, KEY_VALUE_INFORMATION_CLASS, void*,
                                      ULONG, ULONG*) PURGIX_NTDLL(NtQueryValueKey, 24);
NTSTATUS PURGIX_NTAPI NtSetValueKey(HANDLE, UNICODE_STRING*, ULONG, ULONG, const void*, ULONG)
    PURGIX_NTDLL(NtSetValueKey, 24);
NTSTATUS PURGIX_NTAPI NtDeleteValueKey(HANDLE, UNICODE_STRING*) PURGIX_NTDLL(NtDeleteValueKey, 8);
// The index starts at 0 and counts the subkeys present at the moment of the call, so deleting one
// while enumerating shifts those after it.
NTSTATUS PURGIX_NTAPI NtEnumerateKey(HANDLE, ULONG, KEY_INFORMATION_CLASS, void*, ULONG, ULONG*)
    PURGIX_NTDLL(NtEnumerateKey, 24);
NTSTATUS PURGIX_NTAPI NtEnumerateValueKey(HANDLE, ULONG, KEY_VALUE_INFORMATION_CLASS, void*, ULONG,
                                          ULONG*) PURGIX_NTDLL(NtEnumerateValueKey, 24);
NTSTATUS PURGIX_NTAPI NtDeleteKey(HANDLE) PURGIX_NTDLL(NtDeleteKey, 4);
NTSTATUS PURGIX_NTAPI NtFlushKey(HANDLE) PURGIX_NTDLL(NtFlushKey, 4);

// Copies no text: the result points at the caller's string, which must outlive it and must not go
// to RtlFreeUnicodeString.
void PURGIX_NTAPI RtlInitUnicodeString(UNICODE_STRING*, PCWSTR)
    PURGIX_NTDLL(RtlInitUnicodeString, 8);
// Returns a BOOLEAN, where 0 means failure. NT_SUCCESS would read that 0 as success, so test the
// value itself. On success the new buffer is released with RtlFreeUnicodeString.
BOOLEAN PURGIX_NTAPI RtlCreateUnicodeStringFromAsciiz(UNICODE_STRING*, const char*)
    PURGIX_NTDLL(RtlCreateUnicodeStringFromAsciiz, 8);
void PURGIX_NTAPI RtlFreeUnicodeString(UNICODE_STRING*) PURGIX_NTDLL(RtlFreeUnicodeString, 4);
// Also a BOOLEAN, not a status. The NT path it makes is allocated and is the caller's to release
// with RtlFreeUnicodeString; the optional PWSTR* result points into that same buffer.
BOOLEAN PURGIX_NTAPI RtlDosPathNameToNtPathName_U(PCWSTR, UNICODE_STRING*, PWSTR*, void*)
    PURGIX_NTDLL(RtlDosPathNameToNtPathName_U, 16);
ULONG PURGIX_NTAPI RtlNtStatusToDosError(NTSTATUS) PURGIX_NTDLL(RtlNtStatusToDosError, 4);
// A variable of an environment block (null: the process's own), copied into
// the caller's counted buffer.
NTSTATUS PURGIX_NTAPI RtlQueryEnvironmentVariable_U(PWSTR environment, UNICODE_STRING* name, UNICODE_STRING* value)
    PURGIX_NTDLL(RtlQueryEnvironmentVariable_U, 12);

// The loader: a module already loaded, by name, and an export of it.
NTSTATUS PURGIX_NTAPI LdrGetDllHandle(PWSTR, ULONG*, UNICODE_STRING*, void**) PURGIX_NTDLL(LdrGetDllHandle, 16);
// The export is chosen by name or, when the name is null, by the ordinal in the third argument.
NTSTATUS PURGIX_NTAPI LdrGetProcedureAddress(void*, ANSI_STRING*, ULONG, void**)
    PURGIX_NTDLL(LdrGetProcedureAddress, 16);

// Process heap of the boot-time images (no C library there).
void* PURGIX_NTAPI RtlAllocateHeap(void* heap, ULONG flags, size_t size)
    PURGIX_NTDLL(RtlAllocateHeap, 12);
// size_t is 4 bytes on x86, which keeps the count at 16. On failure the result is null and the old
// block stays valid, so keep the old pointer until the result is checked.
void* PURGIX_NTAPI RtlReAllocateHeap(void* heap, ULONG flags, void* block, size_t size)
    PURGIX_NTDLL(RtlReAllocateHeap, 16);
BOOLEAN PURGIX_NTAPI RtlFreeHeap(void* heap, ULONG flags, void* block)
    PURGIX_NTDLL(RtlFreeHeap, 12);
// Failure is reported as the largest size_t value, not as 0.
size_t PURGIX_NTAPI RtlSizeHeap(void* heap, ULONG flags, void* block)
    PURGIX_NTDLL(RtlSizeHeap, 12);
NTSTATUS PURGIX_NTAPI NtOpenProcessToken(HANDLE, ACCESS_MASK, HANDLE*) PURGIX_NTDLL(NtOpenProcessToken, 12);
// For the token's user the result begins with a pointer into the caller's own buffer, so the
// buffer must not be moved or copied before that pointer is turned into an offset, as TokenUser()
// in state_folder.cpp does.
NTSTATUS PURGIX_NTAPI NtQueryInformationToken(HANDLE, ULONG, void*, ULONG, ULONG*)
    PURGIX_NTDLL(NtQueryInformationToken, 20);

}  // namespace ntdll

// The calling process, as the NT calls take it.
inline HANDLE NtCurrentProcessHandle() { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)); }
