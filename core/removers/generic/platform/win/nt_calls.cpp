// Windows back end of the NT calls: each forwards to the system's own call
// in ntdll. The platform layer's types have the system's layouts (checked
// below), so arguments pass through unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/nt_file.h"
#include "platform/nt_registry.h"
#include "platform/nt_rtl.h"
#include "platform/nt_wait.h"
#include "platform/win/drive_bounds.h"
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
// naming the folder a substituted drive stands for, or the Windows folder's
// own path for \SystemRoot (which Wine cannot open).
class TSystemAttributes {
 public:
  explicit TSystemAttributes(OBJECT_ATTRIBUTES* attributes) : Given(attributes) {
    if (!attributes || attributes->RootDirectory || !attributes->ObjectName || !attributes->ObjectName->Buffer)
      return;
    const UNICODE_STRING* name = attributes->ObjectName;
    bool changed = false;
    Status = PlatformSystemName({name->Buffer, name->Length / 2u}, &Name, &changed);
    if (changed) {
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

constexpr ULONG kObjectNameInformation = 1;
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The final names of the drive roots looked up so far, by the name the
// system was given for the root: a root stays where it is for a run.
std::mutex gRootsLock;
std::vector<std::pair<std::u16string, std::u16string>> gRootFinalNames;

// The final name of a drive's root, opened by the name given (the system's
// own, after any substitution).
bool RootFinalName(const std::u16string& systemRoot, std::u16string* finalName) {
  {
    std::lock_guard<std::mutex> guard(gRootsLock);
    for (const auto& [given, known] : gRootFinalNames) {
      if (given == systemRoot) {
        *finalName = known;
        return true;
      }
    }
  }
  if (systemRoot.size() > 0x7FFE / 2) return false;
  std::u16string copy = systemRoot;
  UNICODE_STRING counted{static_cast<USHORT>(copy.size() * 2), static_cast<USHORT>(copy.size() * 2), copy.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  if (!NT_SUCCESS(ntdll::NtOpenFile(&handle, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &attributes, &io, kShareAll,
                                    FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT)))
    return false;
  const bool named = PlatformHandleFinalName(handle, finalName);
  ntdll::NtClose(handle);
  if (!named || finalName->empty()) return false;
  std::lock_guard<std::mutex> guard(gRootsLock);
  gRootFinalNames.emplace_back(systemRoot, *finalName);
  return true;
}

// What an open must stay within.
enum class TBound {
  None,     // not a name on a drive (a device, a pipe, a share): not checked
  Known,    // the final name of the drive's root, or of the folder handle
  Unknown,  // on a drive, but where that drive is cannot be told: refused
};

bool IsSystemRootName(std::u16string_view name) {
  constexpr std::u16string_view kSystemRoot = u"\\SystemRoot";
  if (name.size() < kSystemRoot.size()) return false;
  for (size_t i = 0; i < kSystemRoot.size(); ++i) {
    const char16_t a = name[i] >= u'a' && name[i] <= u'z' ? static_cast<char16_t>(name[i] - 32) : name[i];
    const char16_t b = kSystemRoot[i] >= u'a' && kSystemRoot[i] <= u'z' ? static_cast<char16_t>(kSystemRoot[i] - 32)
                                                                        : kSystemRoot[i];
    if (a != b) return false;
  }
  return name.size() == kSystemRoot.size() || name[kSystemRoot.size()] == u'\\';
}

// `name` as the caller gave it, `systemName` as the system is given it.
TBound BoundOf(HANDLE rootDirectory, std::u16string_view name, std::u16string_view systemName,
               std::u16string* bound) {
  if (rootDirectory) {
    // Beneath the folder handle: a name opened relative to a folder stays
    // in that folder.
    return PlatformHandleFinalName(rootDirectory, bound) && !bound->empty() ? TBound::Known : TBound::Unknown;
  }
  std::u16string root = PlatformDriveRootOf(name);
  if (root.empty() && IsSystemRootName(name)) {
    root = PlatformDriveRootOf(PlatformWindowsFolder());
    if (root.empty()) root = u"\\??\\C:\\";
  }
  if (root.empty()) return TBound::None;
  // A name moved to a substituted drive's folder stays in that folder; one
  // passed on as it is (the state folder's, a drive not substituted) stays
  // on the drive itself.
  std::u16string substituted;
  bool changed = false;
  if (PlatformSystemName(root, &substituted, &changed) == STATUS_SUCCESS && changed &&
      PlatformNameWithin(systemName, substituted))
    root = std::move(substituted);
  return RootFinalName(root, bound) ? TBound::Known : TBound::Unknown;
}

std::u16string_view NameOf(const OBJECT_ATTRIBUTES* attributes) {
  if (!attributes || !attributes->ObjectName || !attributes->ObjectName->Buffer) return {};
  return {attributes->ObjectName->Buffer, attributes->ObjectName->Length / 2u};
}

TBound BoundOf(const OBJECT_ATTRIBUTES* attributes, const OBJECT_ATTRIBUTES* system, std::u16string* bound) {
  if (!attributes) return TBound::None;
  return BoundOf(attributes->RootDirectory, NameOf(attributes), NameOf(system), bound);
}

bool HandleWithin(HANDLE handle, const std::u16string& bound) {
  std::u16string finalName;
  return PlatformHandleFinalName(handle, &finalName) && PlatformNameWithin(finalName, bound);
}

// Looks, before an open that changes what it opens (creates, truncates,
// deletes on close), at what the name leads to: the file when it is there,
// else its folder. False when either lies off its bound.
bool ProbeWithin(OBJECT_ATTRIBUTES* system, const std::u16string& bound) {
  IO_STATUS_BLOCK io{};
  HANDLE probe = nullptr;
  NTSTATUS status = ntdll::NtOpenFile(&probe, FILE_READ_ATTRIBUTES | SYNCHRONIZE, system, &io, kShareAll,
                                      FILE_SYNCHRONOUS_IO_NONALERT);
  if (NT_SUCCESS(status)) {
    const bool within = HandleWithin(probe, bound);
    ntdll::NtClose(probe);
    return within;
  }
  if (status != STATUS_OBJECT_NAME_NOT_FOUND || !system->ObjectName || !system->ObjectName->Buffer) return true;
  // Not there yet: the folder it would be made in.
  std::u16string_view name{system->ObjectName->Buffer, system->ObjectName->Length / 2u};
  while (!name.empty() && name.back() == u'\\') name.remove_suffix(1);
  const size_t cut = name.rfind(u'\\');
  if (cut == std::u16string_view::npos) return true;  // directly in the folder handle
  std::u16string folder(name.substr(0, cut + 1));
  UNICODE_STRING counted{static_cast<USHORT>(folder.size() * 2), static_cast<USHORT>(folder.size() * 2),
                         folder.data()};
  OBJECT_ATTRIBUTES parent = *system;
  parent.ObjectName = &counted;
  io = IO_STATUS_BLOCK{};
  status = ntdll::NtOpenFile(&probe, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &parent, &io, kShareAll,
                             FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
  if (!NT_SUCCESS(status)) return true;  // the open itself fails then
  const bool within = HandleWithin(probe, bound);
  ntdll::NtClose(probe);
  return within;
}

// Opens through `open` (the system's NtCreateFile or NtOpenFile with the
// caller's arguments, given the attributes to pass) and keeps the handle
// only when the file it gave lies on the drive (or beneath the folder
// handle) its name named.
template <class TOpen>
NTSTATUS OpenWithinDrive(HANDLE* fileHandle, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* ioStatus,
                         ULONG createDisposition, ULONG options, TOpen open) {
  const TSystemAttributes system(attributes);
  if (system.Failure() != STATUS_SUCCESS) return system.Failure();
  std::u16string bound;
  const TBound kind = BoundOf(attributes, system.Get(), &bound);
  if (kind == TBound::None) return open(system.Get());
  if (kind == TBound::Unknown) return PlatformLeftDriveStatus;
  if ((createDisposition != FILE_OPEN || (options & FILE_DELETE_ON_CLOSE)) && !ProbeWithin(system.Get(), bound))
    return PlatformLeftDriveStatus;
  const NTSTATUS status = open(system.Get());
  if (!NT_SUCCESS(status) || !fileHandle || !*fileHandle) return status;
  if (HandleWithin(*fileHandle, bound)) return status;
  if (ioStatus && ioStatus->Information == FILE_CREATED) {
    // Made by this open, off the drive (its folder changed since the
    // probe): not left there.
    FILE_DISPOSITION_INFORMATION remove{};
    remove.DeleteFile = 1;
    IO_STATUS_BLOCK io{};
    ntdll::NtSetInformationFile(*fileHandle, &io, &remove, sizeof remove, FileDispositionInformation);
  }
  ntdll::NtClose(*fileHandle);
  *fileHandle = nullptr;
  if (ioStatus) {
    ioStatus->Status = PlatformLeftDriveStatus;
    ioStatus->Information = 0;
  }
  return PlatformLeftDriveStatus;
}

}  // namespace

bool PlatformHandleFinalName(HANDLE handle, std::u16string* name) {
  // An OBJECT_NAME_INFORMATION: a counted string, its text after it.
  std::vector<uint8_t> buffer(1024);
  for (int attempt = 0; attempt < 2; ++attempt) {
    ULONG needed = 0;
    const NTSTATUS status =
        ntdll::NtQueryObject(handle, kObjectNameInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (attempt == 0 && (status == STATUS_INFO_LENGTH_MISMATCH || status == STATUS_BUFFER_OVERFLOW ||
                         status == STATUS_BUFFER_TOO_SMALL)) {
      // Room for the longest counted name there is.
      buffer.assign(sizeof(UNICODE_STRING) + 0x10000 + 16, 0);
      continue;
    }
    if (!NT_SUCCESS(status)) return false;
    USHORT length = 0;
    const char16_t* text = nullptr;
    std::memcpy(&length, buffer.data() + offsetof(UNICODE_STRING, Length), sizeof length);
    std::memcpy(&text, buffer.data() + offsetof(UNICODE_STRING, Buffer), sizeof text);
    const uintptr_t from = reinterpret_cast<uintptr_t>(buffer.data());
    const uintptr_t at = reinterpret_cast<uintptr_t>(text);
    if (length % 2 != 0 || (length != 0 && (at < from || at - from > buffer.size() || length > buffer.size() - (at - from))))
      return false;
    name->resize(length / 2u);
    if (length) std::memcpy(name->data(), buffer.data() + (at - from), length);
    return true;
  }
  return false;
}

NTSTATUS NtCreateFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes,
                      IO_STATUS_BLOCK* ioStatus, LARGE_INTEGER* allocationSize,
                      ULONG fileAttributes, ULONG shareAccess, ULONG createDisposition,
                      ULONG createOptions, void* eaBuffer, ULONG eaLength) {
  return OpenWithinDrive(fileHandle, attributes, ioStatus, createDisposition, createOptions,
                         [&](OBJECT_ATTRIBUTES* system) {
                           return ntdll::NtCreateFile(fileHandle, desiredAccess, system, ioStatus, allocationSize,
                                                      fileAttributes, shareAccess, createDisposition,
                                                      createOptions, eaBuffer, eaLength);
                         });
}

NTSTATUS NtOpenFile(HANDLE* fileHandle, ACCESS_MASK desiredAccess, OBJECT_ATTRIBUTES* attributes,
                    IO_STATUS_BLOCK* ioStatus, ULONG shareAccess, ULONG openOptions) {
  return OpenWithinDrive(fileHandle, attributes, ioStatus, FILE_OPEN, openOptions,
                         [&](OBJECT_ATTRIBUTES* system) {
                           return ntdll::NtOpenFile(fileHandle, desiredAccess, system, ioStatus, shareAccess,
                                                    openOptions);
                         });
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
  // The volume serial and the 128-bit id of FileIdInformation prove a
  // file here; nothing more is asked of the system.
  if (infoClass == FileIdentityProofInformation) return STATUS_INVALID_INFO_CLASS;
  if (infoClass == FileDataRangeInformation) {
    // Every byte from the offset on counts as data: a copy simply copies.
    if (!info || length < sizeof(FILE_DATA_RANGE_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    FILE_DATA_RANGE_INFORMATION range;
    std::memcpy(&range, info, sizeof range);
    FILE_STANDARD_INFORMATION standard{};
    const NTSTATUS s =
        ntdll::NtQueryInformationFile(fileHandle, ioStatus, &standard, sizeof standard, FileStandardInformation);
    if (!NT_SUCCESS(s)) return s;
    if (range.From < 0) return STATUS_INVALID_PARAMETER;
    const int64_t size = standard.EndOfFile.QuadPart;
    range.DataAt = range.From < size ? range.From : size;
    range.HoleAt = size;
    std::memcpy(info, &range, sizeof range);
    if (ioStatus) ioStatus->Information = sizeof range;
    return STATUS_SUCCESS;
  }
  return ntdll::NtQueryInformationFile(fileHandle, ioStatus, info, length, infoClass);
}

NTSTATUS NtQueryVolumeInformationFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus, void* info, ULONG length,
                                      FS_INFORMATION_CLASS infoClass) {
  return ntdll::NtQueryVolumeInformationFile(fileHandle, ioStatus, info, length, infoClass);
}

NTSTATUS NtSetInformationFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus, void* info,
                              ULONG length, FILE_INFORMATION_CLASS infoClass) {
  constexpr size_t kNameAt = offsetof(FILE_RENAME_INFORMATION, FileName);
  if (infoClass == FileRenameInformation && info && length >= kNameAt) {
    // A rename's target is a name too: it moves with its drive, and the
    // folder it names must lie on that drive (or beneath the folder handle
    // given), or the file would leave it. The record is read field by field
    // from the caller's bytes and built anew.
    const auto* bytes = static_cast<const unsigned char*>(info);
    HANDLE root = nullptr;
    ULONG nameBytes = 0;
    std::memcpy(&root, bytes + offsetof(FILE_RENAME_INFORMATION, RootDirectory), sizeof root);
    std::memcpy(&nameBytes, bytes + offsetof(FILE_RENAME_INFORMATION, FileNameLength),
                sizeof nameBytes);
    if (nameBytes % 2 == 0 && nameBytes <= length - kNameAt) {
      std::u16string given(nameBytes / 2, u'\0');
      std::memcpy(given.data(), bytes + kNameAt, nameBytes);
      std::u16string name;
      bool changed = false;
      if (!root) {
        const NTSTATUS status = PlatformSystemName(given, &name, &changed);
        if (status != STATUS_SUCCESS) return status;
      }
      std::u16string bound;
      const TBound kind = BoundOf(root, given, changed ? name : given, &bound);
      if (kind == TBound::Unknown) return PlatformLeftDriveStatus;
      if (kind == TBound::Known) {
        const std::u16string& target = changed ? name : given;
        UNICODE_STRING counted{static_cast<USHORT>(target.size() * 2), static_cast<USHORT>(target.size() * 2),
                               const_cast<char16_t*>(target.data())};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &counted, OBJ_CASE_INSENSITIVE, root, nullptr);
        if (target.size() > 0x7FFE / 2 || !ProbeWithin(&attributes, bound)) return PlatformLeftDriveStatus;
      }
      if (changed) {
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
  std::u16string bound;
  const TBound kind = BoundOf(attributes, system.Get(), &bound);
  if (kind == TBound::Unknown || (kind == TBound::Known && !ProbeWithin(system.Get(), bound)))
    return PlatformLeftDriveStatus;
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
