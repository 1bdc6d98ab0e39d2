/*
 * Renames the replacement file over the target through the native API. Both paths are first turned
 * into NT form, then the replacement is opened and given the target's name, with leave to replace
 * an existing file. The target itself is not opened here, and native failures come back as mapped
 * Win32 errors.
 */
#include "remover/file_replace.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/handle_table.h"
#include "platform/nt_file.h"
#include "platform/nt_rtl.h"
#include "runtime/file_security.h"

namespace {

bool ToNtPath(const char16_t* path, std::u16string* out) {
  UNICODE_STRING name{};
  if (!path || !*path || !MakeNtPath(&name, path, true)) return false;
  out->assign(name.Buffer, name.Length / sizeof(char16_t));
  RtlFreeUnicodeString(&name);
  return true;
}

TResultCode FromStatus(NTSTATUS status) { return MapWin32Error(RtlNtStatusToDosError(status)); }

}  // namespace

TResultCode ReplaceFileWith(const char16_t* target, const char16_t* replacement) {
  std::u16string targetNt, replacementNt;
  if (!ToNtPath(target, &targetNt) || !ToNtPath(replacement, &replacementNt)) return RC_INVALID_NAME;
  // A counted string holds at most 32,766 units; a longer name would be cut
  // into another file's name.
  if (targetNt.size() > 32766 || replacementNt.size() > 32766) return RC_INVALID_NAME;
  const size_t nameBytes = targetNt.size() * sizeof(char16_t);

  UNICODE_STRING from;
  RtlInitUnicodeString(&from, replacementNt.c_str());
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &from, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE file = nullptr;
  // The rename needs DELETE access to the replacement. With a share mode of 0, a replacement still
  // open elsewhere for reading or writing is refused, so the caller must close it first.
  NTSTATUS status = NtOpenFile(&file, DELETE | SYNCHRONIZE, &oa, &io, 0,
                               FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE);
  if (!NT_SUCCESS(status)) return FromStatus(status);

  // The rename record: the fixed part, then the new name in place of FileName.
  std::vector<uint8_t> buffer(offsetof(FILE_RENAME_INFORMATION, FileName) + nameBytes);
  auto* rename = new (buffer.data()) FILE_RENAME_INFORMATION{};
  rename->ReplaceIfExists = 1;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<ULONG>(nameBytes);
  std::memcpy(buffer.data() + offsetof(FILE_RENAME_INFORMATION, FileName), targetNt.data(), nameBytes);
  status = NtSetInformationFile(file, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                                FileRenameInformation);
  NtClose(file);
  return NT_SUCCESS(status) ? 0 : FromStatus(status);
}
