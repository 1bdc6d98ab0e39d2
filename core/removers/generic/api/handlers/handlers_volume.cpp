// Handlers of the kernel32 exports that describe the machine's drives:
// volume information, free space, drive types and the drive list. The
// drives are A:, C: and D:; C: is the fixed disk, A: and D: are removable.
// Most answers are fixed; free space comes from the quota of the volume
// that holds the folder asked about.
#include <cstdint>
#include <cstring>

#include "api/api_frame.h"
#include "api/api_status.h"
#include "platform/win_constants.h"
#include "machine/memory/guest_memory.h"
#include "machine/processes/process.h"
#include "machine/files/vfs.h"

namespace {

constexpr char kVolumeName[] = "System";
constexpr char kFileSystemName[] = "NTFS";
constexpr std::uint32_t kSerialNumber = 0x8477B570u;
constexpr std::uint32_t kMaximumComponentLength = 255;
constexpr std::uint32_t kFileSystemFlags = 0x700FF;
constexpr std::uint32_t kSectorsPerCluster = 8;
constexpr std::uint32_t kBytesPerSector = 512;
constexpr std::uint64_t kClusterBytes = std::uint64_t(kSectorsPerCluster) * kBytesPerSector;
// The roots with their terminators and the list's own terminator.
constexpr char kDriveStrings[] = "A:\\\0C:\\\0D:\\\0";
constexpr std::uint32_t kDriveStringsLength = sizeof kDriveStrings - 1;  // without the last zero
// Bits of A:, C: and D:.
constexpr std::uint32_t kLogicalDrives = 0x1 | 0x4 | 0x8;
constexpr std::uint32_t kDriveNoRootDir = 1;
constexpr std::uint32_t kDriveRemovable = 2;
constexpr std::uint32_t kDriveFixed = 3;
// GetDriveType reads this much of its root.
constexpr std::uint32_t kDriveRootBytes = 16;

// Writes `value` where the guest gave a pointer.
TCpuStatus WriteOptional(TCpuContext* cpu, std::uint64_t address, std::uint64_t value,
                         unsigned width) {
  return address ? ApiWriteGuestValue(cpu, address, value, width) : TCpuStatus(CPU_DONE);
}

TCpuStatus ApiGetVolumeInformation(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  // The root is not read: every root, existing or not, has the same answer.
  const std::uint64_t nameBuffer = ApiPointerArgument(cpu, a[1]);
  const auto nameSize = std::uint32_t(a[2]);
  const std::uint64_t fsBuffer = ApiPointerArgument(cpu, a[6]);
  const auto fsSize = std::uint32_t(a[7]);
  if (nameBuffer) {
    if (nameSize < sizeof kVolumeName) return ApiFailWin32(cpu, std::uint32_t(STATUS_MORE_PROCESSING_REQUIRED));
    if (TCpuStatus st = ApiWriteNarrowString(cpu, mode, nameBuffer, kVolumeName, sizeof kVolumeName);
        st != CPU_DONE)
      return st;
  }
  if (TCpuStatus st = WriteOptional(cpu, ApiPointerArgument(cpu, a[3]), kSerialNumber, 4); st != CPU_DONE)
    return st;
  if (TCpuStatus st = WriteOptional(cpu, ApiPointerArgument(cpu, a[4]), kMaximumComponentLength, 4);
      st != CPU_DONE)
    return st;
  if (TCpuStatus st = WriteOptional(cpu, ApiPointerArgument(cpu, a[5]), kFileSystemFlags, 4); st != CPU_DONE)
    return st;
  if (fsBuffer) {
    if (fsSize < sizeof kFileSystemName) return ApiFailWin32(cpu, std::uint32_t(STATUS_INFO_LENGTH_MISMATCH));
    if (TCpuStatus st = ApiWriteNarrowString(cpu, mode, fsBuffer, kFileSystemName, sizeof kFileSystemName);
        st != CPU_DONE)
      return st;
  }
  return ApiAnswerValue(cpu, 1);
}

// The volume of an existing folder named by the root argument (a null root
// is the root of the current drive). Answers CPU_DONE with *volume set, or
// with the Win32 failure already given (*volume null), or a read fault.
TCpuStatus VolumeOfRoot(TCpuContext* cpu, std::uint64_t rootAddress, std::uint8_t mode,
                        TEmuVfsVolume** volume) {
  *volume = nullptr;
  char root[EMU_MAX_PATH] = "\\";
  if (rootAddress)
    if (TCpuStatus st = ApiReadNarrowString(cpu, mode, rootAddress, root, sizeof root); st != CPU_DONE)
      return st;
  TEmuProcess* process = ApiCallerProcess(cpu);
  char canon[EMU_MAX_PATH];
  if (!EmuNormalizeGuestPath(process, root, EMU_PATH_TRAILING_SEPARATOR, canon, sizeof canon))
    return ApiFailWin32(cpu, std::uint32_t(STATUS_OBJECT_PATH_INVALID));
  TEmuVfsDirectory* directory = nullptr;
  TEmuVfsNode* node = nullptr;
  if (!EmuResolveVfsPath(process->Machine, canon, &directory, &node, nullptr) || !directory->Volume)
    return ApiFailWin32(cpu, std::uint32_t(STATUS_OBJECT_PATH_NOT_FOUND));
  *volume = directory->Volume;
  return CPU_DONE;
}

// Free bytes of a volume: never below zero, whatever the bytes in use.
std::uint64_t FreeBytes(const TEmuVfsVolume* volume) {
  return volume->UsedBytes < volume->Quota ? volume->Quota - volume->UsedBytes : 0;
}

TCpuStatus ApiGetDiskFreeSpace(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  TEmuVfsVolume* volume = nullptr;
  TCpuStatus st = VolumeOfRoot(cpu, ApiPointerArgument(cpu, a[0]), mode, &volume);
  if (st != CPU_DONE || !volume) return st;
  const std::uint64_t values[4] = {kSectorsPerCluster, kBytesPerSector, FreeBytes(volume) / kClusterBytes,
                                   volume->Quota / kClusterBytes};
  for (unsigned i = 0; i < 4; ++i) {
    const std::uint64_t v = values[i] > 0xFFFFFFFFu ? 0xFFFFFFFFu : values[i];
    if ((st = WriteOptional(cpu, ApiPointerArgument(cpu, a[1 + i]), v, 4)) != CPU_DONE) return st;
  }
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus ApiGetDiskFreeSpaceEx(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  TEmuVfsVolume* volume = nullptr;
  TCpuStatus st = VolumeOfRoot(cpu, ApiPointerArgument(cpu, a[0]), mode, &volume);
  if (st != CPU_DONE || !volume) return st;
  const std::uint64_t free = FreeBytes(volume);
  const std::uint64_t values[3] = {free, volume->Quota, free};
  for (unsigned i = 0; i < 3; ++i)
    if ((st = WriteOptional(cpu, ApiPointerArgument(cpu, a[1 + i]), values[i], 8)) != CPU_DONE) return st;
  return ApiAnswerValue(cpu, 1);
}

TCpuStatus ApiGetDriveType(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  const std::uint64_t rootAddress = ApiPointerArgument(cpu, a[0]);
  TEmuProcess* process = ApiCallerProcess(cpu);
  char root[kDriveRootBytes] = {};
  if (rootAddress) {
    if (TCpuStatus st = ApiReadNarrowString(cpu, mode, rootAddress, root, sizeof root); st != CPU_DONE)
      return st;
  } else {
    std::memcpy(root, process->CurrentDirectory, 3);
  }
  const char letter = char(root[0] & ~0x20);
  if (letter < 'A' || letter > 'Z' || root[1] != ':' || root[2] != '\\' || root[3] != 0)
    return ApiAnswerValue(cpu, kDriveNoRootDir);
  if (letter == 'A' || letter == 'D') return ApiAnswerValue(cpu, kDriveRemovable);
  if (letter == 'C') return ApiAnswerValue(cpu, kDriveFixed);
  return ApiAnswerValue(cpu, EmuCheckDirectoryExists(process, root) == 0 ? kDriveFixed : kDriveNoRootDir);
}

// The roots, each with its terminator, and an empty string that ends the
// list; the result is the length without that last terminator, or the size
// needed when the buffer is short.
TCpuStatus ApiGetLogicalDriveStrings(TCpuContext* cpu, const std::uint64_t* a, std::uint8_t mode) {
  const auto capacity = std::uint32_t(a[0]);
  if (capacity < sizeof kDriveStrings) return ApiAnswerValue(cpu, sizeof kDriveStrings);
  if (TCpuStatus st = ApiWriteNarrowString(cpu, mode, ApiPointerArgument(cpu, a[1]), kDriveStrings,
                                           sizeof kDriveStrings);
      st != CPU_DONE)
    return st;
  return ApiAnswerValue(cpu, kDriveStringsLength);
}

}  // namespace

TCpuStatus Api_GetVolumeInformationA(TCpuContext* cpu, std::uint64_t* a) { return ApiGetVolumeInformation(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_GetVolumeInformationW(TCpuContext* cpu, std::uint64_t* a) { return ApiGetVolumeInformation(cpu, a, EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_GetDiskFreeSpaceA(TCpuContext* cpu, std::uint64_t* a) { return ApiGetDiskFreeSpace(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_GetDiskFreeSpaceW(TCpuContext* cpu, std::uint64_t* a) { return ApiGetDiskFreeSpace(cpu, a, EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_GetDiskFreeSpaceExA(TCpuContext* cpu, std::uint64_t* a) { return ApiGetDiskFreeSpaceEx(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_GetDiskFreeSpaceExW(TCpuContext* cpu, std::uint64_t* a) { return ApiGetDiskFreeSpaceEx(cpu, a, EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_GetDriveTypeA(TCpuContext* cpu, std::uint64_t* a) { return ApiGetDriveType(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_GetDriveTypeW(TCpuContext* cpu, std::uint64_t* a) { return ApiGetDriveType(cpu, a, EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_GetLogicalDriveStringsA(TCpuContext* cpu, std::uint64_t* a) { return ApiGetLogicalDriveStrings(cpu, a, EMU_STR_NARROW); }
TCpuStatus Api_GetLogicalDriveStringsW(TCpuContext* cpu, std::uint64_t* a) { return ApiGetLogicalDriveStrings(cpu, a, EMU_STR_WIDE_TO_NARROW); }
TCpuStatus Api_GetLogicalDrives(TCpuContext* cpu, std::uint64_t*) { return ApiAnswerValue(cpu, kLogicalDrives); }
