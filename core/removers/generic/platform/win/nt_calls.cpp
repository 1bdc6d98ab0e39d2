// Windows back end of the NT calls: each forwards to the system's own call
// in ntdll. The platform layer's types have the system's layouts (checked
// below), so arguments pass through unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/nt_file.h"
#include "platform/nt_registry.h"
#include "platform/nt_rtl.h"
#include "platform/nt_wait.h"
#include "platform/win/drive_substitute.h"
#include "platform/win/ntdll_imports.h"
#include "platform/win/unfollowed_links.h"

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


namespace {

// The object attributes handed to the system: the caller's own, or a copy
// naming the folder a substituted drive stands for.
class TSystemAttributes {
 public:
  explicit TSystemAttributes(OBJECT_ATTRIBUTES* attributes) : Given(attributes) {
    if (!PlatformAnyDriveSubstituted() || !attributes || attributes->RootDirectory ||
        !attributes->ObjectName || !attributes->ObjectName->Buffer)
      return;
    const UNICODE_STRING* name = attributes->ObjectName;
    bool substituted = false;
    Status = PlatformSubstitutedName({name->Buffer, name->Length / 2u}, &Name, &substituted);
    if (substituted) {
      Counted.Length = Counted.MaximumLength = static_cast<USHORT>(Name.size() * 2);
      Counted.Buffer = Name.data();
      Copy = *attributes;
      Copy.ObjectName = &Counted;
      Given = &Copy;
    }
  }
  OBJECT_ATTRIBUTES* Get() const { return Given; }
  NTSTATUS Failure() const { return Status; }

 private:
  OBJECT_ATTRIBUTES* Given;
  OBJECT_ATTRIBUTES Copy{};
  UNICODE_STRING Counted{};
  std::u16string Name;
  NTSTATUS Status = STATUS_SUCCESS;
};

}  // namespace

NTSTATUS NtCreateFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes,
                      IO_STATUS_BLOCK* ioStatus, LARGE_INTEGER* allocationSize,
                      ULONG fileAttributes, ULONG shareAccess, ULONG createDisposition,
                      ULONG createOptions, void* eaBuffer, ULONG eaLength) {
  const TSystemAttributes system(attributes);
  if (system.Failure() != STATUS_SUCCESS) return system.Failure();
  return ntdll::NtCreateFile(fileHandle, desiredAccess, system.Get(), ioStatus, allocationSize,
                             fileAttributes, shareAccess, createDisposition, createOptions,
                             eaBuffer, eaLength);
}

NTSTATUS NtOpenFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes,
                    IO_STATUS_BLOCK* ioStatus, ULONG shareAccess, ULONG openOptions) {
  const TSystemAttributes system(attributes);
  if (system.Failure() != STATUS_SUCCESS) return system.Failure();
  return ntdll::NtOpenFile(fileHandle, desiredAccess, system.Get(), ioStatus, shareAccess,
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
  // The file as it is now serves for the file as it was opened.
  if (infoClass == FileStandardAtOpenInformation) infoClass = FileStandardInformation;
  return ntdll::NtQueryInformationFile(fileHandle, ioStatus, info, length, infoClass);
}

NTSTATUS NtSetInformationFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus, void* info,
                              ULONG length, FILE_INFORMATION_CLASS infoClass) {
  constexpr size_t kNameAt = offsetof(FILE_RENAME_INFORMATION, FileName);
  if (infoClass == FileRenameInformation && PlatformAnyDriveSubstituted() && info &&
      length >= kNameAt) {
    // A rename's target is a name too: it moves with its drive. The record
    // is read field by field from the caller's bytes and built anew.
    const auto* bytes = static_cast<const unsigned char*>(info);
    HANDLE root = nullptr;
    ULONG nameBytes = 0;
    std::memcpy(&root, bytes + offsetof(FILE_RENAME_INFORMATION, RootDirectory), sizeof root);
    std::memcpy(&nameBytes, bytes + offsetof(FILE_RENAME_INFORMATION, FileNameLength),
                sizeof nameBytes);
    if (!root && nameBytes % 2 == 0 && nameBytes <= length - kNameAt) {
      std::u16string given(nameBytes / 2, u'\0');
      std::memcpy(given.data(), bytes + kNameAt, nameBytes);
      std::u16string name;
      bool substituted = false;
      const NTSTATUS status = PlatformSubstitutedName(given, &name, &substituted);
      if (status != STATUS_SUCCESS) return status;
      if (substituted) {
        const ULONG newBytes = static_cast<ULONG>(name.size() * 2);
        std::vector<unsigned char> record(kNameAt + newBytes + 2, 0);
        std::memcpy(record.data(), bytes, kNameAt);
        std::memcpy(record.data() + offsetof(FILE_RENAME_INFORMATION, FileNameLength), &newBytes,
                    sizeof newBytes);
        std::memcpy(record.data() + kNameAt, name.data(), newBytes);
        return ntdll::NtSetInformationFile(fileHandle, ioStatus, record.data(),
                                           static_cast<ULONG>(record.size()), infoClass);
      }
    }
  }
  return ntdll::NtSetInformationFile(fileHandle, ioStatus, info, length, infoClass);
}

namespace {

NTSTATUS QuerySystemDirectory(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, void* apcContext,
                              IO_STATUS_BLOCK* ioStatus, void* info, ULONG length,
                              FILE_INFORMATION_CLASS infoClass, BOOLEAN returnSingleEntry,
                              UNICODE_STRING* fileName, BOOLEAN restartScan) {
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

}  // namespace

NTSTATUS NtQueryDirectoryFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine,
                              void* apcContext, IO_STATUS_BLOCK* ioStatus, void* info,
                              ULONG length, FILE_INFORMATION_CLASS infoClass,
                              BOOLEAN returnSingleEntry, UNICODE_STRING* fileName,
                              BOOLEAN restartScan) {
  if (infoClass != FileDirectoryKindInformation)
    return QuerySystemDirectory(fileHandle, event, apcRoutine, apcContext, ioStatus, info, length, infoClass,
                                returnSingleEntry, fileName, restartScan);
  // The walk's listing: the full record carries each reparse point's tag,
  // which tells a link (never to be followed) from a file that merely keeps
  // its data elsewhere. The query is completed here, since its records are
  // turned into the ones asked for before the caller sees them.
  std::vector<uint8_t> full(length);
  IO_STATUS_BLOCK fullIo{};
  NTSTATUS status = QuerySystemDirectory(fileHandle, event, nullptr, nullptr, &fullIo, full.data(), length,
                                         FileFullDirectoryInformation, returnSingleEntry, fileName,
                                         restartScan);
  if (status == STATUS_PENDING) {
    ntdll::NtWaitForSingleObject(event ? event : fileHandle, 0, nullptr);
    status = fullIo.Status;
  }
  size_t used = 0;
  if (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) {
    const size_t filled = fullIo.Information < length ? fullIo.Information : length;
    used = PlatformKindEntriesFromFull(full.data(), filled, static_cast<uint8_t*>(info), length);
  }
  ioStatus->Status = status;
  ioStatus->Information = used;
  return status;
}

NTSTATUS NtDeleteFile(OBJECT_ATTRIBUTES* attributes) {
  const TSystemAttributes system(attributes);
  if (system.Failure() != STATUS_SUCCESS) return system.Failure();
  return ntdll::NtDeleteFile(system.Get());
}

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

bool PlatformOwnedByRunUser(HANDLE) { return true; }
