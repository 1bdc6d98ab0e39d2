// ntdll's file calls: NtCreateFile, NtOpenFile, NtReadFile, NtWriteFile and
// the file-information classes a program asks for or sets through
// NtQueryInformationFile and NtSetInformationFile (each also as its Zw
// alias). They answer an NTSTATUS and never touch the last error; guest
// faults on their arguments become STATUS_ACCESS_VIOLATION.
#include <cstring>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/handlers/handlers_file.h"
#include "api/handlers/handlers_sync.h"
#include "api/handlers/handlers_thread.h"
#include "machine/files/file_object.h"
#include "machine/memory/guest_memory.h"
#include "machine/processes/process.h"
#include "platform/nt_file.h"
#include "machine/objects/sync.h"
#include "platform/le_bytes.h"
#include "runtime/crt.h"

namespace {

// The global root every name is looked up from, put in front of a name
// that still fits.
constexpr char kGlobalRoot[] = "\\\\?\\GlobalRoot";
constexpr std::uint32_t kGlobalRootLength = sizeof kGlobalRoot - 1;
constexpr char kDosDevices[] = "\\DosDevices\\";

// NtCreateFile's dispositions as the machine's (Win32) ones.
constexpr std::uint32_t kDispositions[6] = {EMU_CREATE_ALWAYS, EMU_OPEN_EXISTING, EMU_CREATE_NEW,
                                            EMU_OPEN_ALWAYS,   EMU_TRUNCATE_EXISTING,
                                            EMU_CREATE_ALWAYS};

constexpr std::uint32_t kFileOpened = 1;
constexpr std::uint32_t kFileAttributeNormal = 0x80;
constexpr std::uint64_t kPage = 4096;

TEmuProcess* Caller(TCpuContext* cpu) { return ApiCallerProcess(cpu); }
unsigned HandleWidth(TCpuContext* cpu) { return Caller(cpu)->Is64Bit ? 8 : 4; }


// The object name of a create or open as a path of the machine: "\DosDevices\"
// becomes "\GLOBAL??\", and the global root goes in front of a name that
// still fits in 260 characters with it.
NTSTATUS FilePath(TCpuContext* cpu, std::uint64_t attributes, char (&path)[API_NAME_LIMIT + 2]) {
  char name[API_NAME_LIMIT + 2];
  bool named = false;
  const NTSTATUS st = ApiReadObjectName(cpu, attributes, true, name, &named);
  if (st != 0) return st;
  if (!named) return STATUS_ACCESS_VIOLATION;
  const char* text = name;
  std::size_t length = std::strlen(name);
  char rewritten[API_NAME_LIMIT + 2];
  if (length >= sizeof kDosDevices - 1 && _strnicmp(name, kDosDevices, sizeof kDosDevices - 1) == 0) {
    std::memcpy(rewritten, "\\GLOBAL??", 9);
    std::memcpy(rewritten + 9, name + 11, length - 11 + 1);
    text = rewritten;
    length -= 2;
  }
  if (length + kGlobalRootLength <= API_NAME_LIMIT) {
    std::memcpy(path, kGlobalRoot, kGlobalRootLength);
    std::memcpy(path + kGlobalRootLength, text, length + 1);
  } else {
    std::memcpy(path, text, length + 1);
  }
  return 0;
}

// The first steps of a create or open (arguments 0 FileHandle, 2
// ObjectAttributes): the handle variable must be writable before anything
// is opened, and the name becomes a path.
NTSTATUS OpenRequest(TCpuContext* cpu, const std::uint64_t* arguments, char (&path)[API_NAME_LIMIT + 2]) {
  if (EmuProbeGuestRange(Caller(cpu), ApiPointerArgument(cpu, arguments[0]), HandleWidth(cpu), 2) < 0)
    return STATUS_ACCESS_VIOLATION;
  return FilePath(cpu, arguments[2], path);
}

// The end of a create or open: the handle into the guest's variable (one
// that cannot be written is closed again) and the I/O status block
// (argument 3).
TCpuStatus FinishOpen(TCpuContext* cpu, const std::uint64_t* arguments, NTSTATUS status,
                      TEmuHandle handle, std::uint32_t information) {
  if (status < 0) return ApiAnswerStatus(cpu, std::uint32_t(status));
  const std::uint64_t statusBlock = ApiPointerArgument(cpu, arguments[3]);
  if (ApiWritePointer(cpu, ApiPointerArgument(cpu, arguments[0]), handle) != CPU_DONE) {
    EmuCloseHandle(Caller(cpu), handle);
    return ApiAnswerStatus(cpu, std::uint32_t(STATUS_ACCESS_VIOLATION));
  }
  ApiWriteIoStatusBlock(cpu, statusBlock, status, information);
  return ApiAnswerStatus(cpu, std::uint32_t(status));
}

// NtReadFile and NtWriteFile: arguments 0 FileHandle, 1 Event, 2 ApcRoutine,
// 3 ApcContext, 4 IoStatusBlock, 5 Buffer, 6 Length, 7 ByteOffset.
TCpuStatus Transfer(TCpuContext* cpu, const std::uint64_t* arguments, bool write) {
  const std::uint64_t statusBlock = ApiPointerArgument(cpu, arguments[4]);
  const std::uint64_t byteOffset = ApiPointerArgument(cpu, arguments[7]);
  NTSTATUS status = 0;
  std::uint64_t offset = EMU_FILE_USE_POSITION;
  if (byteOffset) {
    std::uint8_t b[8];
    if (EmuReadGuestMemory(cpu, byteOffset, 8, b) != CPU_DONE)
      status = STATUS_ACCESS_VIOLATION;
    else if (!ApiFileOffset(std::int64_t(LoadLe(b, 8)), write, &offset))
      status = STATUS_INVALID_PARAMETER;
  }
  std::uint32_t moved = 0;
  if (status == 0) {
    TEmuHandle handle = 0;
    const std::uint64_t buffer = ApiPointerArgument(cpu, arguments[5]);
    const auto length = std::uint32_t(arguments[6]);
    if (!ApiFileHandleValue(cpu, arguments[0], &handle))
      status = STATUS_INVALID_HANDLE;
    else if (write)
      status = EmuWriteFile(cpu, handle, offset, nullptr, buffer, length, &moved);
    else
      status = EmuReadFile(cpu, handle, offset, nullptr, buffer, length, &moved);
  }
  // Whatever the outcome, the caller hears of it as an asynchronous caller
  // would: status block, event and APC.
  ApiWriteIoStatusBlock(cpu, statusBlock, status, moved);
  TEmuHandle event = 0;
  if (arguments[1] && ApiFileHandleValue(cpu, arguments[1], &event))
    EmuSetEventByHandle(Caller(cpu), event, true);
  const std::uint64_t apcRoutine = ApiPointerArgument(cpu, arguments[2]);
  if (apcRoutine && ApiCallerThread(cpu))
    ApiQueueUserApc(ApiCallerThread(cpu),
                    TEmuApc{apcRoutine, ApiPointerArgument(cpu, arguments[3]), statusBlock, 0});
  return ApiAnswerStatus(cpu, std::uint32_t(status));
}

// The FILETIMEs, sizes and attributes of a node as the information
// records show them.
std::uint64_t AllocationOf(const TEmuVfsNode* node) {
  const std::uint64_t rounded = node->Size > UINT64_MAX - (kPage - 1) ? node->Size
                                                                       : (node->Size + kPage - 1) & ~(kPage - 1);
  return node->AllocatedBytes > rounded ? node->AllocatedBytes : rounded;
}
std::uint32_t AttributesOf(const TEmuVfsNode* node) {
  const std::uint32_t a = node->Attributes & ~EMU_FILE_ATTRIBUTE_PENDING_DELETE;
  return a ? a : kFileAttributeNormal;
}
void PutTimes(std::uint8_t* r, const TEmuVfsNode* node) {
  StoreLe(r, node->CreationTime, 8);
  StoreLe(r + 8, node->LastAccessTime, 8);
  StoreLe(r + 16, node->LastWriteTime, 8);
  StoreLe(r + 24, node->LastWriteTime, 8);  // change time
}

// The classes served: the access a query or set needs and its record's size.
struct TInfoClass {
  std::uint32_t Class;
  std::uint32_t Access;
  std::uint32_t Size;
};
constexpr TInfoClass kQueryClasses[] = {
    {FileBasicInformation, API_FILE_READ_ATTRIBUTES, 40},
    {FileStandardInformation, 0, 24},
    {FileInternalInformation, 0, 8},
    {FilePositionInformation, 0, 8},
    {FileNetworkOpenInformation, API_FILE_READ_ATTRIBUTES, 56},
};
constexpr TInfoClass kSetClasses[] = {
    {FileBasicInformation, EMU_FILE_WRITE_ATTRIBUTES, 40},
    {FileDispositionInformation, EMU_ACCESS_DELETE, 1},
    {FilePositionInformation, 0, 8},
    {FileEndOfFileInformation, EMU_FILE_WRITE_DATA, 8},
};

// What both information calls check first (arguments 0 FileHandle,
// 3 Length, 4 FileInformationClass): a class the machine keeps (others are
// STATUS_INVALID_INFO_CLASS), a length that holds its record, and a file
// handle with the class's access.
template <std::size_t N>
NTSTATUS InfoRequest(TCpuContext* cpu, const std::uint64_t* arguments, const TInfoClass (&classes)[N],
                     const TInfoClass** row, TEmuFileObject** file) {
  *row = nullptr;
  for (const TInfoClass& c : classes)
    if (c.Class == std::uint32_t(arguments[4])) *row = &c;
  if (!*row) return STATUS_INVALID_INFO_CLASS;
  if (std::uint32_t(arguments[3]) < (*row)->Size) return STATUS_INFO_LENGTH_MISMATCH;
  return ApiLookupFile(cpu, arguments[0], (*row)->Access, file);
}

// FileBasicInformation set: times that are neither 0 nor -1 are stored,
// non-zero attributes replace the file's. Answers the machine's status
// (0x20000000 after a suspicious time).
NTSTATUS SetBasic(TCpuContext* cpu, TEmuHandle handle, const std::uint8_t* r) {
  std::uint64_t times[3];
  const std::uint64_t* given[3] = {};
  for (unsigned i = 0; i < 3; ++i) {
    times[i] = LoadLe(r + 8 * i, 8);
    if (times[i] != 0 && times[i] != ~0ULL) given[i] = &times[i];
  }
  const NTSTATUS st = EmuSetFileTime(Caller(cpu), handle, given[0], given[1], given[2]);
  if (st < 0) return st;
  const std::uint32_t attributes = LoadLe32(r + 32);
  if (attributes) {
    const NTSTATUS a = EmuSetFileAttributesByHandle(Caller(cpu), handle, attributes & ~kFileAttributeNormal);
    if (a < 0) return a;
  }
  return st;
}

}  // namespace

TCpuStatus Api_NtCreateFile(TCpuContext* cpu, std::uint64_t* arguments) {
  char path[API_NAME_LIMIT + 2];
  const NTSTATUS named = OpenRequest(cpu, arguments, path);
  if (named != 0) return ApiAnswerStatus(cpu, std::uint32_t(named));
  const auto disposition = std::uint32_t(arguments[7]);
  if (disposition >= sizeof kDispositions / sizeof kDispositions[0])
    return ApiAnswerStatus(cpu, std::uint32_t(STATUS_INVALID_PARAMETER));
  TEmuHandle handle = 0;
  std::uint32_t information = 0;
  const NTSTATUS st = EmuCreateFile(Caller(cpu), path, std::uint32_t(arguments[1]),
                                    std::uint32_t(arguments[6]), kDispositions[disposition],
                                    std::uint32_t(arguments[5]), &handle, &information);
  return FinishOpen(cpu, arguments, st, handle, information);
}

TCpuStatus Api_NtOpenFile(TCpuContext* cpu, std::uint64_t* arguments) {
  char path[API_NAME_LIMIT + 2];
  const NTSTATUS named = OpenRequest(cpu, arguments, path);
  if (named != 0) return ApiAnswerStatus(cpu, std::uint32_t(named));
  TEmuHandle handle = 0;
  const NTSTATUS st = EmuCreateFile(Caller(cpu), path, std::uint32_t(arguments[1]),
                                    std::uint32_t(arguments[4]), EMU_OPEN_EXISTING, 0, &handle, nullptr);
  return FinishOpen(cpu, arguments, st, handle, kFileOpened);
}

TCpuStatus Api_NtReadFile(TCpuContext* cpu, std::uint64_t* arguments) {
  return Transfer(cpu, arguments, false);
}
TCpuStatus Api_NtWriteFile(TCpuContext* cpu, std::uint64_t* arguments) {
  return Transfer(cpu, arguments, true);
}

// Arguments of both information calls: 0 FileHandle, 1 IoStatusBlock,
// 2 FileInformation, 3 Length, 4 FileInformationClass.
TCpuStatus Api_NtQueryInformationFile(TCpuContext* cpu, std::uint64_t* arguments) {
  const TInfoClass* row = nullptr;
  TEmuFileObject* file = nullptr;
  const NTSTATUS st = InfoRequest(cpu, arguments, kQueryClasses, &row, &file);
  if (st != 0) return ApiAnswerStatus(cpu, std::uint32_t(st));
  const std::uint32_t size = row->Size;
  const TEmuVfsNode* node = file->Node;
  std::uint8_t r[56] = {};
  switch (row->Class) {
    case FileBasicInformation:
      PutTimes(r, node);
      StoreLe(r + 32, AttributesOf(node), 4);
      break;
    case FileStandardInformation:
      StoreLe(r, AllocationOf(node), 8);
      StoreLe(r + 8, node->Size, 8);
      StoreLe(r + 16, 1, 4);
      r[20] = (node->Attributes & EMU_FILE_ATTRIBUTE_PENDING_DELETE) ? 1 : 0;
      r[21] = node->Type == EMU_VFS_FOLDER ? 1 : 0;
      break;
    case FileInternalInformation:
      StoreLe(r, node->UniqueId, 8);
      break;
    case FilePositionInformation:
      StoreLe(r, file->Position, 8);
      break;
    default:  // FileNetworkOpenInformation
      PutTimes(r, node);
      StoreLe(r + 32, AllocationOf(node), 8);
      StoreLe(r + 40, node->Size, 8);
      StoreLe(r + 48, AttributesOf(node), 4);
      break;
  }
  if (EmuWriteGuestMemory(cpu, ApiPointerArgument(cpu, arguments[2]), size, r) != CPU_DONE)
    return ApiAnswerStatus(cpu, std::uint32_t(STATUS_ACCESS_VIOLATION));
  ApiWriteIoStatusBlock(cpu, ApiPointerArgument(cpu, arguments[1]), 0, size);
  return ApiAnswerStatus(cpu, 0);
}

TCpuStatus Api_NtSetInformationFile(TCpuContext* cpu, std::uint64_t* arguments) {
  const TInfoClass* row = nullptr;
  TEmuFileObject* file = nullptr;
  NTSTATUS st = InfoRequest(cpu, arguments, kSetClasses, &row, &file);
  if (st != 0) return ApiAnswerStatus(cpu, std::uint32_t(st));
  const std::uint32_t size = row->Size;
  std::uint8_t r[40] = {};
  if (EmuReadGuestMemory(cpu, ApiPointerArgument(cpu, arguments[2]), size, r) != CPU_DONE)
    return ApiAnswerStatus(cpu, std::uint32_t(STATUS_ACCESS_VIOLATION));
  TEmuHandle handle = 0;
  ApiFileHandleValue(cpu, arguments[0], &handle);
  const auto value = std::int64_t(LoadLe(r, 8));
  switch (row->Class) {
    case FileBasicInformation:
      st = SetBasic(cpu, handle, r);
      break;
    case FileDispositionInformation:
      st = EmuSetFileDisposition(Caller(cpu), handle, r[0] != 0);
      break;
    case FilePositionInformation:
      if (value < 0) {
        st = STATUS_INVALID_PARAMETER;
      } else {
        file->Position = std::uint64_t(value);
      }
      break;
    default:  // FileEndOfFileInformation
      st = value < 0 ? STATUS_INVALID_PARAMETER : EmuSetFileSize(Caller(cpu), handle, std::uint64_t(value));
      break;
  }
  if (st < 0) return ApiAnswerStatus(cpu, std::uint32_t(st));
  ApiWriteIoStatusBlock(cpu, ApiPointerArgument(cpu, arguments[1]), 0, 0);
  cpu->Gpr[CPU_RAX] = 0;
  // A time copied from the initial content raised a suspicious event.
  return (std::uint32_t(st) & 0x20000000u) ? TCpuStatus(EMU_STEP_STOP) : TCpuStatus(CPU_DONE);
}
