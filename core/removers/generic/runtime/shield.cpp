#include "runtime/shield.h"

#include "platform/nt_file.h"

bool ControlResidentShield(uint32_t* cookie, bool pause) {
  static char16_t kDevice[] = u"\\Global??\\Tyk7Rs";
  UNICODE_STRING name{sizeof kDevice - 2, sizeof kDevice, kDevice};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS s = NtCreateFile(&h, FILE_READ_DATA | FILE_WRITE_DATA, &oa, &io, nullptr, 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN_IF, 0, nullptr, 0);
  if (s == STATUS_OBJECT_NAME_NOT_FOUND || s == STATUS_OBJECT_PATH_NOT_FOUND) return true;
  if (!NT_SUCCESS(s)) return false;
  if (pause) {
    s = NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &io, SHIELD_IOCTL_PAUSE, nullptr, 0,
                              cookie, sizeof *cookie);
  } else {
    s = NtDeviceIoControlFile(h, nullptr, nullptr, nullptr, &io, SHIELD_IOCTL_RESUME, cookie,
                              sizeof *cookie, nullptr, 0);
    *cookie = 0;
  }
  NtClose(h);
  return NT_SUCCESS(s);
}
