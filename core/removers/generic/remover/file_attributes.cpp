/*
 * Reads a file's basic information before a repair, clears read-only so the file can be changed,
 * and later writes the saved information back by path. Each open goes through OpenForAttributes,
 * which turns the path into NT form and shares the file fully with other users. No handle is kept
 * between save and restore, so both must be given the path anew.
 */
#include "remover/file_attributes.h"

#include <string>

#include "platform/handle_table.h"
#include "platform/nt_rtl.h"

bool ToNtPath(const char16_t* path, std::u16string* out) {
  if (!path || !*path) return false;
  const bool nt = (path[0] == u'\\' && ((path[1] >= u'A' && path[1] <= u'Z') ||
                                        (path[1] >= u'a' && path[1] <= u'z'))) ||
                  (path[0] == u'\\' && path[1] == u'?' && path[2] == u'?' && path[3] == u'\\');
  if (nt) {
    *out = path;
    return true;
  }
  UNICODE_STRING name{};
  if (!RtlDosPathNameToNtPathName_U(path, &name, nullptr, nullptr)) return false;
  out->assign(name.Buffer, name.Length / sizeof(char16_t));
  RtlFreeUnicodeString(&name);
  return true;
}

namespace {

NTSTATUS OpenForAttributes(const char16_t* path, ACCESS_MASK access, HANDLE* handle) {
  std::u16string nt;
  // UNICODE_STRING counts bytes in 16 bits, so a longer name would wrap to a wrong length in the
  // casts below.
  if (!ToNtPath(path, &nt) || nt.size() * sizeof(char16_t) > 0xFFFE) return STATUS_OBJECT_NAME_INVALID;
  UNICODE_STRING name{static_cast<USHORT>(nt.size() * sizeof(char16_t)),
                      static_cast<USHORT>(nt.size() * sizeof(char16_t)), nt.data()};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  return NtOpenFile(handle, access | SYNCHRONIZE, &oa, &io,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    FILE_SYNCHRONOUS_IO_NONALERT);
}

}  // namespace

std::unique_ptr<TSavedFileAttributes> SaveAndUnlockFileAttributes(const char16_t* path) {
  HANDLE handle = nullptr;
  if (OpenForAttributes(path, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, &handle) < 0) return nullptr;
  auto saved = std::make_unique<TSavedFileAttributes>();
  IO_STATUS_BLOCK io{};
  if (NtQueryInformationFile(handle, &io, &saved->Info, sizeof saved->Info, FileBasicInformation) < 0) {
    NtClose(handle);
    return nullptr;
  }
  if (saved->Info.FileAttributes & FILE_ATTRIBUTE_READONLY) {
    // Only this copy is altered; saved keeps the original attributes for the restore.
    FILE_BASIC_INFORMATION unlocked = saved->Info;
    unlocked.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    NtSetInformationFile(handle, &io, &unlocked, sizeof unlocked, FileBasicInformation);
  }
  NtClose(handle);
  return saved;
}

void RestoreSavedFileAttributes(const char16_t* path, const TSavedFileAttributes* saved) {
  if (!saved) return;
  HANDLE handle = nullptr;
  if (OpenForAttributes(path, FILE_WRITE_ATTRIBUTES, &handle) < 0) return;
  FILE_BASIC_INFORMATION info = saved->Info;
  // Windows takes 0 as "leave as it is"; keep the attribute set complete.
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  IO_STATUS_BLOCK io{};
  NtSetInformationFile(handle, &io, &info, sizeof info, FileBasicInformation);
  NtClose(handle);
}

bool PathExists(const char16_t* path) {
  HANDLE handle = nullptr;
  const NTSTATUS status = OpenForAttributes(path, FILE_READ_ATTRIBUTES, &handle);
  if (status >= 0) {
    NtClose(handle);
    return true;
  }
  // These failures mean that something is there but cannot be opened, so they count as present.
  return status == STATUS_SHARING_VIOLATION || status == STATUS_ACCESS_DENIED;
}
