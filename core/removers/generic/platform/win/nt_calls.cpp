// Windows back end of the NT calls: each forwards to the system's own call
// in ntdll. The platform layer's types have the system's layouts (checked
// below), so arguments pass through unchanged.
#include <cstddef>

#include "platform/nt_file.h"
#include "platform/nt_registry.h"
#include "platform/nt_rtl.h"
#include "platform/nt_wait.h"
#include "platform/win/ntdll_imports.h"

static_assert(sizeof(void*) == 8 ? sizeof(IO_STATUS_BLOCK) == 16 : sizeof(IO_STATUS_BLOCK) == 8);
static_assert(offsetof(IO_STATUS_BLOCK, Information) == sizeof(void*));
static_assert(sizeof(void*) == 8 ? sizeof(OBJECT_ATTRIBUTES) == 48 : sizeof(OBJECT_ATTRIBUTES) == 24);
static_assert(offsetof(UNICODE_STRING, Buffer) == sizeof(void*));
static_assert(offsetof(FILE_DIRECTORY_INFORMATION, FileName) == FILE_DIRECTORY_INFORMATION_HEADER);
static_assert(offsetof(FILE_BASIC_INFORMATION, FileAttributes) == 32);
static_assert(offsetof(FILE_STANDARD_INFORMATION, NumberOfLinks) == 16);
static_assert(offsetof(FILE_RENAME_INFORMATION, FileName) == 2 * sizeof(void*) + 4);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);
static_assert(offsetof(KEY_BASIC_INFORMATION, Name) == 16);

NTSTATUS NtCreateFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes,
                      IO_STATUS_BLOCK* ioStatus, LARGE_INTEGER* allocationSize,
                      ULONG fileAttributes, ULONG shareAccess, ULONG createDisposition,
                      ULONG createOptions, void* eaBuffer, ULONG eaLength) {
  return ntdll::NtCreateFile(fileHandle, desiredAccess, attributes, ioStatus, allocationSize,
                             fileAttributes, shareAccess, createDisposition, createOptions,
                             eaBuffer, eaLength);
}

NTSTATUS NtOpenFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes,
                    IO_STATUS_BLOCK* ioStatus, ULONG shareAccess, ULONG openOptions) {
  return ntdll::NtOpenFile(fileHandle, desiredAccess, attributes, ioStatus, shareAccess,
                           openOptions);
}

NTSTATUS NtReadFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, void* apcContext,
                    IO_STATUS_BLOCK* ioStatus, void* buffer, ULONG length,
                    LARGE_INTEGER* byteOffset, ULONG* key) {
  return ntdll::NtReadFile(fileHandle, event, apcRoutine, apcContext, ioStatus, buffer, length,
                           byteOffset, key);
}

NTSTATUS NtWriteFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, void* apcContext,
                     IO_STATUS_BLOCK* ioStatus, const void* buffer, ULONG length,
                     LARGE_INTEGER* byteOffset, ULONG* key) {
  return ntdll::NtWriteFile(fileHandle, event, apcRoutine, apcContext, ioStatus, buffer, length,
                            byteOffset, key);
}

NTSTATUS NtQueryInformationFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus, void* info,
                                ULONG length, FILE_INFORMATION_CLASS infoClass) {
  return ntdll::NtQueryInformationFile(fileHandle, ioStatus, info, length, infoClass);
}

NTSTATUS NtSetInformationFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus, void* info,
                              ULONG length, FILE_INFORMATION_CLASS infoClass) {
  return ntdll::NtSetInformationFile(fileHandle, ioStatus, info, length, infoClass);
}

NTSTATUS NtQueryDirectoryFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine,
                              void* apcContext, IO_STATUS_BLOCK* ioStatus, void* info,
                              ULONG length, FILE_INFORMATION_CLASS infoClass,
                              BOOLEAN returnSingleEntry, UNICODE_STRING* fileName,
                              BOOLEAN restartScan) {
  NTSTATUS status = ntdll::NtQueryDirectoryFile(fileHandle, event, apcRoutine, apcContext,
                                                ioStatus, info, length, infoClass,
                                                returnSingleEntry, fileName, restartScan);
  if (status == STATUS_NOT_IMPLEMENTED && event && !apcRoutine) {
    // Some systems (Wine) take no completion event with a folder query. The
    // query is made without it; once it has completed the event is
    // signalled, so a caller waiting on it sees what Windows would show.
    status = ntdll::NtQueryDirectoryFile(fileHandle, nullptr, nullptr, nullptr, ioStatus, info,
                                         length, infoClass, returnSingleEntry, fileName,
                                         restartScan);
    if (status == STATUS_PENDING) {
      ntdll::NtWaitForSingleObject(fileHandle, 0, nullptr);
      status = ioStatus->Status;
    }
    ntdll::NtSetEvent(event, nullptr);
  }
  return status;
}

NTSTATUS NtDeleteFile(OBJECT_ATTRIBUTES* attributes) { return ntdll::NtDeleteFile(attributes); }

NTSTATUS NtFlushBuffersFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus) {
  return ntdll::NtFlushBuffersFile(fileHandle, ioStatus);
}

NTSTATUS NtDeviceIoControlFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine,
                               void* apcContext, IO_STATUS_BLOCK* ioStatus, ULONG controlCode,
                               void* inputBuffer, ULONG inputLength, void* outputBuffer,
                               ULONG outputLength) {
  return ntdll::NtDeviceIoControlFile(fileHandle, event, apcRoutine, apcContext, ioStatus,
                                      controlCode, inputBuffer, inputLength, outputBuffer,
                                      outputLength);
}

NTSTATUS NtSetSecurityObject(HANDLE handle, ULONG securityInformation, void* securityDescriptor) {
  return ntdll::NtSetSecurityObject(handle, securityInformation, securityDescriptor);
}

NTSTATUS NtQuerySecurityObject(HANDLE handle, ULONG securityInformation, void* securityDescriptor,
                               ULONG length, ULONG* lengthNeeded) {
  return ntdll::NtQuerySecurityObject(handle, securityInformation, securityDescriptor, length,
                                      lengthNeeded);
}

NTSTATUS NtAllocateLocallyUniqueId(LUID* luid) { return ntdll::NtAllocateLocallyUniqueId(luid); }

NTSTATUS NtCreateEvent(HANDLE* eventHandle, ACCESS_MASK desiredAccess,
                       OBJECT_ATTRIBUTES* attributes, EVENT_TYPE eventType, BOOLEAN initialState) {
  return ntdll::NtCreateEvent(eventHandle, desiredAccess, attributes, eventType, initialState);
}

NTSTATUS NtSetEvent(HANDLE eventHandle, int32_t* previousState) {
  return ntdll::NtSetEvent(eventHandle, previousState);
}

NTSTATUS NtClearEvent(HANDLE eventHandle) { return ntdll::NtClearEvent(eventHandle); }

NTSTATUS NtWaitForSingleObject(HANDLE handle, BOOLEAN alertable, LARGE_INTEGER* timeout) {
  return ntdll::NtWaitForSingleObject(handle, alertable, timeout);
}

NTSTATUS NtWaitForMultipleObjects(ULONG count, HANDLE* handles, WAIT_TYPE waitType,
                                  BOOLEAN alertable, int64_t* timeout) {
  return ntdll::NtWaitForMultipleObjects(count, handles, waitType, alertable, timeout);
}

NTSTATUS NtDelayExecution(BOOLEAN alertable, int64_t* interval) {
  return ntdll::NtDelayExecution(alertable, interval);
}

NTSTATUS NtCancelIoFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus) {
  return ntdll::NtCancelIoFile(fileHandle, ioStatus);
}

NTSTATUS NtClose(HANDLE handle) { return ntdll::NtClose(handle); }

NTSTATUS NtOpenKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes) {
  return ntdll::NtOpenKey(keyHandle, desiredAccess, attributes);
}

NTSTATUS NtCreateKey(HANDLE* keyHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes,
                     ULONG titleIndex, UNICODE_STRING* keyClass, ULONG createOptions,
                     ULONG* disposition) {
  return ntdll::NtCreateKey(keyHandle, desiredAccess, attributes, titleIndex, keyClass,
                            createOptions, disposition);
}

NTSTATUS NtQueryValueKey(HANDLE keyHandle, UNICODE_STRING* valueName,
                         KEY_VALUE_INFORMATION_CLASS infoClass, void* info, ULONG length,
                         ULONG* resultLength) {
  return ntdll::NtQueryValueKey(keyHandle, valueName, infoClass, info, length, resultLength);
}

NTSTATUS NtSetValueKey(HANDLE keyHandle, UNICODE_STRING* valueName, ULONG titleIndex, ULONG type,
                       const void* data, ULONG dataSize) {
  return ntdll::NtSetValueKey(keyHandle, valueName, titleIndex, type, data, dataSize);
}

NTSTATUS NtDeleteValueKey(HANDLE keyHandle, UNICODE_STRING* valueName) {
  return ntdll::NtDeleteValueKey(keyHandle, valueName);
}

NTSTATUS NtEnumerateKey(HANDLE keyHandle, ULONG index, KEY_INFORMATION_CLASS infoClass,
                        void* info, ULONG length, ULONG* resultLength) {
  return ntdll::NtEnumerateKey(keyHandle, index, infoClass, info, length, resultLength);
}

NTSTATUS NtEnumerateValueKey(HANDLE keyHandle, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass,
                             void* info, ULONG length, ULONG* resultLength) {
  return ntdll::NtEnumerateValueKey(keyHandle, index, infoClass, info, length, resultLength);
}

NTSTATUS NtDeleteKey(HANDLE keyHandle) { return ntdll::NtDeleteKey(keyHandle); }

NTSTATUS NtFlushKey(HANDLE keyHandle) { return ntdll::NtFlushKey(keyHandle); }

void RtlInitUnicodeString(UNICODE_STRING* target, PCWSTR source) {
  ntdll::RtlInitUnicodeString(target, source);
}

BOOLEAN RtlCreateUnicodeStringFromAsciiz(UNICODE_STRING* target, const char* source) {
  return ntdll::RtlCreateUnicodeStringFromAsciiz(target, source);
}

void RtlFreeUnicodeString(UNICODE_STRING* string) { ntdll::RtlFreeUnicodeString(string); }

BOOLEAN RtlDosPathNameToNtPathName_U(PCWSTR dosName, UNICODE_STRING* ntName, PWSTR* filePart,
                                     void* reserved) {
  return ntdll::RtlDosPathNameToNtPathName_U(dosName, ntName, filePart, reserved);
}

ULONG RtlNtStatusToDosError(NTSTATUS status) { return ntdll::RtlNtStatusToDosError(status); }
