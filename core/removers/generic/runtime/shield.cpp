#include "runtime/shield.h"

#include "platform/nt_file.h"

// Both programs, the boot-time one and the Win32 one, reach the shield
// through this one NT route, by choice. The Win32 program could instead
// open "\\.\Global\Tyk7Rs" with CreateFileA and, when that fails, the
// plain name "Tyk7Rs"; it does not, because the plain name is a relative
// file name: where the device is missing, it would open a file of that name
// in the current folder (one anybody may put there) and send the control
// codes to that file, or count the pause as done. The NT name reaches only
// the object manager's global device names: a missing device is a missing
// name (success, no shield to control), never somebody's file.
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
