// Windows back end of PlatformWriteNewFile (platform/new_file.h): the file
// is written under a temporary name beside its own, flushed, and renamed
// without replacing anything. A kill before the rename leaves the temporary
// file, never a part of the file under its name.
#include "platform/new_file.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host_handle_table.h"
#include "platform/nt_file.h"

namespace {

HANDLE CreateScratch(const std::u16string& finalName, std::u16string* scratch) {
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::u16string number;
    for (unsigned n = ++counter; n || number.empty(); n /= 10) number.insert(number.begin(), static_cast<char16_t>(u'0' + n % 10));
    *scratch = finalName + u".purgix-" + number + u".tmp";
    if (scratch->size() * 2 > 0xFFFE) return nullptr;
    UNICODE_STRING name{static_cast<USHORT>(scratch->size() * 2), static_cast<USHORT>(scratch->size() * 2),
                        scratch->data()};
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS s = NtCreateFile(&h, GENERIC_WRITE | DELETE | SYNCHRONIZE, &oa, &io, nullptr,
                                    FILE_ATTRIBUTE_NORMAL, 0, FILE_CREATE,
                                    FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    if (NT_SUCCESS(s)) return h;
    if (s != STATUS_OBJECT_NAME_COLLISION) return nullptr;
  }
  return nullptr;
}

}  // namespace

NTSTATUS PlatformWriteNewFile(const UNICODE_STRING* ntPath, const void* data, size_t size) {
  if (!ntPath || (ntPath->Length & 1) || !ntPath->Length || (size && !data)) return STATUS_INVALID_PARAMETER;
  const std::u16string finalName(ntPath->Buffer, ntPath->Length / 2);
  std::u16string scratch;
  HANDLE file = CreateScratch(finalName, &scratch);
  if (!file) return STATUS_OBJECT_NAME_COLLISION;
  NTSTATUS status = STATUS_SUCCESS;
  IO_STATUS_BLOCK io{};
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t left = size; NT_SUCCESS(status) && left > 0;) {
    const ULONG piece = left > 0x100000 ? 0x100000 : static_cast<ULONG>(left);
    status = NtWriteFile(file, nullptr, nullptr, nullptr, &io, p, piece, nullptr, nullptr);
    if (NT_SUCCESS(status) && io.Information != piece) status = STATUS_DISK_FULL;
    p += piece;
    left -= piece;
  }
  if (NT_SUCCESS(status)) status = NtFlushBuffersFile(file, &io);
  if (NT_SUCCESS(status)) {
    std::vector<uint8_t> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + finalName.size() * 2);
    FILE_RENAME_INFORMATION info{};
    info.ReplaceIfExists = 0;
    info.RootDirectory = nullptr;
    info.FileNameLength = static_cast<ULONG>(finalName.size() * 2);
    std::memcpy(buffer.data(), &info, offsetof(FILE_RENAME_INFORMATION, FileName));
    std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFORMATION, FileName), finalName.data(), finalName.size() * 2);
    status = NtSetInformationFile(file, &io, buffer.data(), static_cast<ULONG>(buffer.size()), FileRenameInformation);
  }
  if (!NT_SUCCESS(status)) {
    FILE_DISPOSITION_INFORMATION gone{1};
    NtSetInformationFile(file, &io, &gone, sizeof gone, FileDispositionInformation);
  }
  NtClose(file);
  return status;
}

void PlatformRemoveLeftScratchFiles() {}
