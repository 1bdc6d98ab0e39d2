// Windows back end: devices (the keyboard class devices, the resident
// shield) are the system's own, opened through NtCreateFile. No device is
// one of the platform's objects, so a lookup never finds one.
#include "platform/nt_device.h"

TPlatformDevice::TPlatformDevice() = default;
TPlatformDevice::~TPlatformDevice() = default;

TPlatformDevice* TPlatformDevice::FindByPendingEvent(HANDLE) { return nullptr; }
