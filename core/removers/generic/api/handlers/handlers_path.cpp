// Handlers of the kernel32 exports that work on names rather than open
// handles: folders, the current folder, full, long and short path names,
// the path search, the temporary folder and temporary file names, file
// attributes, and the fixed system and Windows folders.
//
// Each A/W pair shares one core on 8-bit text: the A form reads its names
// as they stand, the W form keeps the low byte of each UTF-16 unit and
// widens what it writes back by zero-extending each byte. String answers
// follow one convention: a buffer with room for the answer and its
// terminator receives both and the result is the answer's length; a smaller
// buffer receives nothing and the result is the length plus one.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/api_status.h"
#include "api/handlers/handlers_path.h"
#include "platform/win_constants.h"
#include "machine/files/file_object.h"
#include "machine/memory/guest_memory.h"
#include "machine/processes/process.h"
#include "machine/files/vfs.h"
#include "platform/le_bytes.h"

namespace {

constexpr std::uint32_t kNameBytes = EMU_MAX_PATH;
constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;
// A volume root without a node of its own: directory, hidden, system.
constexpr std::uint32_t kRootAttributes = 0x16;
constexpr const char kSystemDirectory[] = "C:\\WINDOWS\\system32";
constexpr const char kWindowsDirectory[] = "C:\\WINDOWS";
constexpr const char kDefaultTempDirectory[] = "C:\\WINDOWS\\Temp\\";
// The read window of GetLongPathNameA (519 characters and the terminator);
// the W form reads 259 characters.
constexpr std::uint32_t kLongPathBytesA = 520;
constexpr std::uint32_t kLongPathCharsW = 260;
// GetTempFileName reads its folder in a window of 507 bytes; the name it
// builds must fit in MAX_PATH characters with its terminator, so a folder of
// more than MAX_PATH - 14 characters is refused (a backslash, three prefix
// characters, four hexadecimal digits, ".tmp").
constexpr std::uint32_t kTempFolderBytes = 507;
constexpr std::uint32_t kTempFolderLimit = EMU_MAX_PATH - 14;
constexpr std::uint32_t kTempPrefixBytes = 4;
// GetTempFileName's file: GENERIC_READ, no sharing, a new file.
constexpr std::uint32_t kGenericRead = 0x80000000u;

TEmuProcess* Process(TCpuContext* cpu) { return ApiCallerProcess(cpu); }

// A path argument read as 8-bit text into `name` (kNameBytes); false with
// *status set when it cannot be read.
bool ReadPath(TCpuContext* cpu, std::uint8_t mode, std::uint64_t address, char* name,
              TCpuStatus* status, std::uint32_t* length = nullptr) {
  *status = ApiReadNarrowString(cpu, mode, address, name, kNameBytes, length);
  return *status == CPU_DONE;
}

// The answer of a string call under the buffer convention (`capacity` in
// characters).
TCpuStatus AnswerText(TCpuContext* cpu, std::uint8_t mode, std::uint64_t buffer,
                      std::uint32_t capacity, const char* text, std::uint32_t length) {
  if (std::uint64_t(capacity) < std::uint64_t(length) + 1) return ApiAnswerValue(cpu, length + 1);
  if (TCpuStatus st = ApiWriteNarrowString(cpu, mode, buffer, text, length + 1); st != CPU_DONE)
    return st;
  return ApiAnswerValue(cpu, length);
}

// The offset of the file part of a canonical path: after its last
// backslash (its end when it ends in one), or 0 without one.
std::uint32_t FilePartOffset(const char* path, std::uint32_t length) {
  for (std::uint32_t i = length; i > 0; --i)
    if (path[i - 1] == '\\') return i;
  return 0;
}

// The file part's guest address inside the caller's buffer.
TCpuStatus WriteFilePart(TCpuContext* cpu, std::uint8_t mode, std::uint64_t filePart,
                         std::uint64_t buffer, std::uint32_t offset) {
  if (!filePart) return CPU_DONE;
  const std::uint64_t unit = mode == EMU_STR_NARROW ? 1 : 2;
  const TCpuStatus st = ApiWritePointer(cpu, filePart, buffer + unit * offset);
  if (st != CPU_DONE) cpu->LastStatus = st;
  return st;
}

// ---------------------------------------------------------------------------
// Folders.

// A folder made or removed: a null name is a missing path.
TCpuStatus FolderOperation(TCpuContext* cpu, std::uint64_t nameAddress, std::uint8_t mode,
                           NTSTATUS (*operation)(TEmuProcess*, const char*)) {
  nameAddress = ApiPointerArgument(cpu, nameAddress);
  if (!nameAddress) return ApiFailWin32Error(cpu, API_ERROR_PATH_NOT_FOUND);
  char name[kNameBytes];
  TCpuStatus st;
  if (!ReadPath(cpu, mode, nameAddress, name, &st)) return st;
  const NTSTATUS status = operation(Process(cpu), name);
  if (status < 0) return ApiFailWin32OrOutOfMemory(cpu, status);
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus ApiCreateDirectory(TCpuContext* cpu, std::uint64_t nameAddress, std::uint8_t mode) {
  return FolderOperation(cpu, nameAddress, mode, EmuCreateDirectory);
}
TCpuStatus ApiRemoveDirectory(TCpuContext* cpu, std::uint64_t nameAddress, std::uint8_t mode) {
  return FolderOperation(cpu, nameAddress, mode, EmuRemoveDirectory);
}

TCpuStatus ApiGetCurrentDirectory(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  const TEmuProcess* p = Process(cpu);
  const char* current = p->CurrentDirectory;
  const auto length = std::uint32_t(strnlen(current, sizeof p->CurrentDirectory - 1));
  return AnswerText(cpu, mode, ApiPointerArgument(cpu, a[1]), std::uint32_t(a[0]), current, length);
}

TCpuStatus ApiSetCurrentDirectory(TCpuContext* cpu, std::uint64_t nameAddress, std::uint8_t mode) {
  nameAddress = ApiPointerArgument(cpu, nameAddress);
  if (!nameAddress) return ApiFailWin32Error(cpu, API_ERROR_INVALID_PARAMETER);
  char name[kNameBytes];
  std::uint32_t length = 0;
  TCpuStatus st;
  if (!ReadPath(cpu, mode, nameAddress, name, &st, &length)) return st;
  if (length == 0) return ApiFailWin32Error(cpu, API_ERROR_INVALID_NAME);
  const NTSTATUS status = EmuSetCurrentDirectory(Process(cpu), name);
  if (status == STATUS_INSUFFICIENT_RESOURCES) return TCpuStatus(API_RESULT_OUT_OF_MEMORY);
  if (status < 0) return ApiFailWin32OrOutOfMemory(cpu, status);
  return ApiAnswerValue(cpu, 1);
}

// ---------------------------------------------------------------------------
// Path names.

TCpuStatus ApiGetFullPathName(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  const std::uint64_t nameAddress = ApiPointerArgument(cpu, a[0]);
  const auto capacity = std::uint32_t(a[1]);
  const std::uint64_t buffer = ApiPointerArgument(cpu, a[2]);
  const std::uint64_t filePart = ApiPointerArgument(cpu, a[3]);
  if (!nameAddress) return ApiAnswerValue(cpu, 0);
  char name[kNameBytes];
  TCpuStatus st;
  if (!ReadPath(cpu, mode, nameAddress, name, &st)) return st;
  // The file is not looked up: any name has a full path.
  char full[kNameBytes];
  if (!EmuNormalizeGuestPath(Process(cpu), name, 0, full, sizeof full))
    return ApiFailWin32OrOutOfMemory(cpu, STATUS_OBJECT_PATH_INVALID);
  const auto length = std::uint32_t(strnlen(full, sizeof full));
  st = AnswerText(cpu, mode, buffer, capacity, full, length);
  if (st != CPU_DONE || cpu->Gpr[CPU_RAX] != length) return st;
  return WriteFilePart(cpu, mode, filePart, buffer, FilePartOffset(full, length));
}

// GetLongPathName and GetShortPathName: the name comes back as it was given,
// neither normalised nor looked up.
TCpuStatus LongPathNameA(TCpuContext* cpu, const std::uint64_t* a) {
  const std::uint64_t source = ApiPointerArgument(cpu, a[0]);
  char path[kLongPathBytesA];
  std::uint32_t length = 0;
  if (TCpuStatus st = ApiReadNarrowString(cpu, EMU_STR_NARROW, source, path, sizeof path, &length);
      st != CPU_DONE)
    return st;
  return AnswerText(cpu, EMU_STR_NARROW, ApiPointerArgument(cpu, a[1]), std::uint32_t(a[2]), path,
                    length);
}

TCpuStatus LongPathNameW(TCpuContext* cpu, const std::uint64_t* a) {
  const std::uint64_t source = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t buffer = ApiPointerArgument(cpu, a[1]);
  const auto capacity = std::uint32_t(a[2]);
  // UTF-16 kept as it stands: the answer is the caller's own text.
  std::uint8_t path[2 * kLongPathCharsW];
  std::uint32_t bytes = 0;
  std::memset(path, 0, sizeof path);
  TCpuStatus st = EmuReadGuestString(cpu, EMU_STR_WIDE, source, sizeof path, path, &bytes);
  if (st != CPU_DONE) {
    cpu->LastStatus = st;
    return st;
  }
  std::uint32_t length = 0;
  while (length < kLongPathCharsW - 1 && (path[2 * length] | path[2 * length + 1])) ++length;
  if (std::uint64_t(capacity) < std::uint64_t(length) + 1) return ApiAnswerValue(cpu, length + 1);
  st = EmuWriteGuestMemory(cpu, buffer, 2ULL * (length + 1), path);
  if (st != CPU_DONE) {
    cpu->LastStatus = st;
    return st;
  }
  return ApiAnswerValue(cpu, length);
}

TCpuStatus ApiSearchPath(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  const std::uint64_t listAddress = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t nameAddress = ApiPointerArgument(cpu, a[1]);
  const std::uint64_t extensionAddress = ApiPointerArgument(cpu, a[2]);
  const auto capacity = std::uint32_t(a[3]);
  const std::uint64_t buffer = ApiPointerArgument(cpu, a[4]);
  const std::uint64_t filePart = ApiPointerArgument(cpu, a[5]);
  if (!nameAddress) return ApiFailWin32Error(cpu, API_ERROR_INVALID_PARAMETER);
  char list[kNameBytes], name[kNameBytes], extension[kNameBytes];
  TCpuStatus st;
  if (listAddress && !ReadPath(cpu, mode, listAddress, list, &st)) return st;
  if (!ReadPath(cpu, mode, nameAddress, name, &st)) return st;
  if (extensionAddress && !ReadPath(cpu, mode, extensionAddress, extension, &st)) return st;
  char found[kNameBytes];
  std::uint32_t length = 0, offset = 0;
  const NTSTATUS status =
      EmuSearchPath(Process(cpu), listAddress ? list : nullptr, name,
                    extensionAddress ? extension : nullptr, found, sizeof found, &length, &offset);
  if (status < 0) return ApiFailWin32OrOutOfMemory(cpu, status);
  st = AnswerText(cpu, mode, buffer, capacity, found, length);
  if (st != CPU_DONE || cpu->Gpr[CPU_RAX] != length) return st;
  return WriteFilePart(cpu, mode, filePart, buffer, offset);
}

// ---------------------------------------------------------------------------
// Temporary files.

TCpuStatus ApiGetTempPath(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  const TEmuProcess* p = Process(cpu);
  const char* temp = p->TempDirectory ? p->TempDirectory : kDefaultTempDirectory;
  const auto length = std::uint32_t(strnlen(temp, kNameBytes - 1));
  const TCpuStatus st = AnswerText(cpu, mode, ApiPointerArgument(cpu, a[1]), std::uint32_t(a[0]),
                                   temp, length);
  // A buffer the guest cannot write is reported, not raised.
  if (st != CPU_DONE) return ApiFailWin32OrOutOfMemory(cpu, STATUS_ACCESS_VIOLATION);
  return st;
}

// Creates the empty file `path` the way a new file of CreateFile is made and
// closes it again at once; STATUS_OBJECT_NAME_COLLISION when the name is
// taken.
NTSTATUS CreateEmptyFile(TEmuProcess* process, const char* path) {
  TEmuHandle handle = 0;
  const NTSTATUS status =
      EmuCreateFile(process, path, kGenericRead, 0, EMU_CREATE_NEW, 0, &handle, nullptr);
  if (status < 0) return status;
  EmuCloseHandle(process, handle);
  return 0;
}

TCpuStatus ApiGetTempFileName(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  const std::uint64_t folderAddress = ApiPointerArgument(cpu, a[0]);
  const std::uint64_t prefixAddress = ApiPointerArgument(cpu, a[1]);
  const auto unique = std::uint32_t(a[2]);
  const std::uint64_t out = ApiPointerArgument(cpu, a[3]);
  char folder[kTempFolderBytes];
  std::uint32_t folderLength = 0;
  if (!folderAddress ||
      ApiReadNarrowString(cpu, mode, folderAddress, folder, sizeof folder, &folderLength) != CPU_DONE ||
      folderLength == 0)
    return ApiFailWin32OrOutOfMemory(cpu, STATUS_ACCESS_VIOLATION);
  if (folderLength > kTempFolderLimit) return ApiFailWin32Error(cpu, API_ERROR_BUFFER_OVERFLOW);
  char prefix[kTempPrefixBytes] = {};
  std::uint32_t prefixLength = 0;
  if (prefixAddress &&
      ApiReadNarrowString(cpu, mode, prefixAddress, prefix, sizeof prefix, &prefixLength) != CPU_DONE)
    return ApiFailWin32OrOutOfMemory(cpu, STATUS_ACCESS_VIOLATION);
  // folder, backslash, prefix, at most four digits, ".tmp": within MAX_PATH.
  char path[EMU_MAX_PATH];
  std::memcpy(path, folder, folderLength);
  std::uint32_t stem = folderLength;
  if (path[stem - 1] != '\\') path[stem++] = '\\';
  std::memcpy(path + stem, prefix, prefixLength);
  stem += prefixLength;
  auto build = [&](std::uint32_t number) {
    return stem + std::uint32_t(std::snprintf(path + stem, sizeof path - stem, "%X.tmp", number & 0xFFFF));
  };
  std::uint32_t length = 0;
  std::uint32_t result = unique;
  if (unique != 0) {
    length = build(unique);
  } else {
    // Numbers run from 1 to 0xFFFF: the answer 0 would read as a failure
    // while the file was made.
    auto following = [](std::uint32_t n) { return (n & 0xFFFF) == 0xFFFF ? 1 : (n & 0xFFFF) + 1; };
    TEmuProcess* p = Process(cpu);
    const std::uint32_t clock = p->Machine->Clock & 0xFFFF;
    const std::uint32_t start = clock ? clock : following(clock);
    std::uint32_t number = start;
    NTSTATUS status;
    for (;;) {
      length = build(number);
      status = CreateEmptyFile(p, path);
      if (status != STATUS_OBJECT_NAME_COLLISION) break;
      number = following(number);
      if (number == start) {
        status = STATUS_UNSUCCESSFUL;
        break;
      }
    }
    if (status < 0) return ApiFailWin32OrOutOfMemory(cpu, status);
    result = number;
  }
  if (ApiWriteNarrowString(cpu, mode, out, path, length + 1) != CPU_DONE)
    return ApiFailWin32OrOutOfMemory(cpu, STATUS_ACCESS_VIOLATION);
  return ApiAnswerValue(cpu, result);
}

// ---------------------------------------------------------------------------
// Attributes.

TCpuStatus ApiGetFileAttributes(TCpuContext* cpu, std::uint64_t nameAddress, std::uint8_t mode) {
  nameAddress = ApiPointerArgument(cpu, nameAddress);
  if (!nameAddress) return ApiFailWin32Error(cpu, API_ERROR_PATH_NOT_FOUND, kInvalidFileAttributes);
  char name[kNameBytes];
  TCpuStatus st;
  if (!ReadPath(cpu, mode, nameAddress, name, &st)) return st;
  char canon[kNameBytes];
  if (!EmuNormalizeGuestPath(Process(cpu), name,
                             EMU_PATH_NO_TRAILING_SEPARATOR | EMU_PATH_REDIRECT_WOW64, canon,
                             sizeof canon))
    return ApiFailWin32OrOutOfMemory(cpu, STATUS_OBJECT_PATH_INVALID, kInvalidFileAttributes);
  TEmuVfsDirectory* directory = nullptr;
  TEmuVfsNode* node = nullptr;
  const char* last = EmuResolveVfsPath(Process(cpu)->Machine, canon, &directory, &node, nullptr);
  if (!last) return ApiFailWin32OrOutOfMemory(cpu, STATUS_OBJECT_PATH_NOT_FOUND, kInvalidFileAttributes);
  if (node) return ApiAnswerValue(cpu, node->Attributes);
  if (!last[0]) return ApiAnswerValue(cpu, directory->Owner ? directory->Owner->Attributes : kRootAttributes);
  return ApiFailWin32OrOutOfMemory(cpu, STATUS_OBJECT_NAME_NOT_FOUND, kInvalidFileAttributes);
}

TCpuStatus ApiGetFileAttributesEx(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  const std::uint64_t nameAddress = ApiPointerArgument(cpu, a[0]);
  const auto level = std::uint32_t(a[1]);
  const std::uint64_t out = ApiPointerArgument(cpu, a[2]);
  if (level != 0) return ApiFailWin32Error(cpu, API_ERROR_INVALID_PARAMETER);
  if (!nameAddress || !out) return ApiFailWin32Error(cpu, API_ERROR_PATH_NOT_FOUND);
  char name[kNameBytes];
  TCpuStatus st;
  if (!ReadPath(cpu, mode, nameAddress, name, &st)) return st;
  TEmuFileInfo info{};
  const NTSTATUS status = EmuGetFileInfoByPath(Process(cpu), name, &info);
  if (status < 0) return ApiFailWin32OrOutOfMemory(cpu, status);
  std::uint8_t record[API_FILE_ATTRIBUTE_DATA_SIZE];
  ApiPutFileAttributeData(record, info);
  st = EmuWriteGuestMemory(cpu, out, sizeof record, record);
  if (st != CPU_DONE) {
    cpu->LastStatus = st;
    return st;
  }
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus ApiSetFileAttributes(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  const std::uint64_t nameAddress = ApiPointerArgument(cpu, a[0]);
  if (!nameAddress) return ApiFailWin32Error(cpu, API_ERROR_PATH_NOT_FOUND);
  char name[kNameBytes];
  TCpuStatus st;
  if (!ReadPath(cpu, mode, nameAddress, name, &st)) return st;
  const NTSTATUS status = EmuSetFileAttributes(Process(cpu), name, std::uint32_t(a[1]));
  if (status < 0) return ApiFailWin32OrOutOfMemory(cpu, status);
  return ApiAnswerValue(cpu, 1);
}

// The fixed folders (lpBuffer, uSize).
TCpuStatus FixedFolder(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode,
                       const char* folder, std::uint32_t length) {
  return AnswerText(cpu, mode, ApiPointerArgument(cpu, a[0]), std::uint32_t(a[1]), folder, length);
}

}  // namespace

void ApiPutFileAttributeData(std::uint8_t* record, const TEmuFileInfo& info) {
  StoreLe(record + 0, info.Attributes, 4);
  StoreLe(record + 4, info.CreationTime, 8);
  StoreLe(record + 12, info.LastAccessTime, 8);
  StoreLe(record + 20, info.LastWriteTime, 8);
  StoreLe(record + 28, info.Size >> 32, 4);
  StoreLe(record + 32, info.Size & 0xFFFFFFFFu, 4);
}

TCpuStatus Api_CreateDirectoryA(TCpuContext* cpu, std::uint64_t* a) { return ApiCreateDirectory(cpu, a[0], EMU_STR_NARROW); }
TCpuStatus Api_CreateDirectoryW(TCpuContext* cpu, std::uint64_t* a) { return ApiCreateDirectory(cpu, a[0], EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_CreateDirectoryExA(TCpuContext* cpu, std::uint64_t* a) { return ApiCreateDirectory(cpu, a[1], EMU_STR_NARROW); }
TCpuStatus Api_CreateDirectoryExW(TCpuContext* cpu, std::uint64_t* a) { return ApiCreateDirectory(cpu, a[1], EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_RemoveDirectoryA(TCpuContext* cpu, std::uint64_t* a) { return ApiRemoveDirectory(cpu, a[0], EMU_STR_NARROW); }
TCpuStatus Api_RemoveDirectoryW(TCpuContext* cpu, std::uint64_t* a) { return ApiRemoveDirectory(cpu, a[0], EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_GetCurrentDirectoryA(TCpuContext* cpu, std::uint64_t* a) { return ApiGetCurrentDirectory(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_GetCurrentDirectoryW(TCpuContext* cpu, std::uint64_t* a) { return ApiGetCurrentDirectory(cpu, a, EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_SetCurrentDirectoryA(TCpuContext* cpu, std::uint64_t* a) { return ApiSetCurrentDirectory(cpu, a[0], EMU_STR_NARROW); }
TCpuStatus Api_SetCurrentDirectoryW(TCpuContext* cpu, std::uint64_t* a) { return ApiSetCurrentDirectory(cpu, a[0], EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_GetFullPathNameA(TCpuContext* cpu, std::uint64_t* a) { return ApiGetFullPathName(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_GetFullPathNameW(TCpuContext* cpu, std::uint64_t* a) { return ApiGetFullPathName(cpu, a, EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_GetLongPathNameA(TCpuContext* cpu, std::uint64_t* a) { return LongPathNameA(cpu, a); }
TCpuStatus Api_GetLongPathNameW(TCpuContext* cpu, std::uint64_t* a) { return LongPathNameW(cpu, a); }
TCpuStatus Api_SearchPathA(TCpuContext* cpu, std::uint64_t* a) { return ApiSearchPath(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_SearchPathW(TCpuContext* cpu, std::uint64_t* a) { return ApiSearchPath(cpu, a, EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_GetTempPathA(TCpuContext* cpu, std::uint64_t* a) { return ApiGetTempPath(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_GetTempPathW(TCpuContext* cpu, std::uint64_t* a) { return ApiGetTempPath(cpu, a, EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_GetTempFileNameA(TCpuContext* cpu, std::uint64_t* a) { return ApiGetTempFileName(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_GetTempFileNameW(TCpuContext* cpu, std::uint64_t* a) { return ApiGetTempFileName(cpu, a, EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_GetFileAttributesA(TCpuContext* cpu, std::uint64_t* a) { return ApiGetFileAttributes(cpu, a[0], EMU_STR_NARROW); }
TCpuStatus Api_GetFileAttributesW(TCpuContext* cpu, std::uint64_t* a) { return ApiGetFileAttributes(cpu, a[0], EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_GetFileAttributesExA(TCpuContext* cpu, std::uint64_t* a) { return ApiGetFileAttributesEx(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_GetFileAttributesExW(TCpuContext* cpu, std::uint64_t* a) { return ApiGetFileAttributesEx(cpu, a, EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_SetFileAttributesA(TCpuContext* cpu, std::uint64_t* a) { return ApiSetFileAttributes(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_SetFileAttributesW(TCpuContext* cpu, std::uint64_t* a) { return ApiSetFileAttributes(cpu, a, EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_GetSystemDirectoryA(TCpuContext* cpu, std::uint64_t* a) { return FixedFolder(cpu, a, EMU_STR_NARROW, kSystemDirectory, sizeof kSystemDirectory - 1); }
TCpuStatus Api_GetSystemDirectoryW(TCpuContext* cpu, std::uint64_t* a) { return FixedFolder(cpu, a, EMU_STR_WIDE_TO_NARROW, kSystemDirectory, sizeof kSystemDirectory - 1); }
TCpuStatus Api_GetWindowsDirectoryA(TCpuContext* cpu, std::uint64_t* a) { return FixedFolder(cpu, a, EMU_STR_NARROW, kWindowsDirectory, sizeof kWindowsDirectory - 1); }
TCpuStatus Api_GetWindowsDirectoryW(TCpuContext* cpu, std::uint64_t* a) { return FixedFolder(cpu, a, EMU_STR_WIDE_TO_NARROW, kWindowsDirectory, sizeof kWindowsDirectory - 1); }
