/*
 * Keeps a mutex-guarded list of device objects, maintained by the base constructor and destructor,
 * so that a device can be found from the event given to its pending read. It also splits device
 * names from their prefix.
 */
#include "platform/nt_device.h"

#include "platform/host_names.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

std::mutex& DevicesLock() {
  static std::mutex lock;
  return lock;
}
std::vector<TPlatformDevice*>& Devices() {
  static std::vector<TPlatformDevice*> devices;
  return devices;
}

}  // namespace

TPlatformDevice::TPlatformDevice() {
  std::lock_guard<std::mutex> guard(DevicesLock());
  Devices().push_back(this);
}

TPlatformDevice::~TPlatformDevice() {
  std::lock_guard<std::mutex> guard(DevicesLock());
  auto& devices = Devices();
  devices.erase(std::remove(devices.begin(), devices.end(), this), devices.end());
}

// HasPendingRead runs with the list locked, so an implementation must not create or destroy a
// device there: the mutex is not recursive.
TPlatformDevice* TPlatformDevice::FindByPendingEvent(HANDLE event) {
  std::lock_guard<std::mutex> guard(DevicesLock());
  for (TPlatformDevice* device : Devices()) {
    if (device->HasPendingRead(event)) return device;
  }
  return nullptr;
}

bool PlatformDeviceName(const OBJECT_ATTRIBUTES* attributes, std::u16string* name) {
  if (!attributes || !attributes->ObjectName || !attributes->ObjectName->Buffer ||
      attributes->RootDirectory)
    return false;
  std::u16string_view path(attributes->ObjectName->Buffer, attributes->ObjectName->Length / 2);
  static constexpr std::u16string_view kPrefix = u"\\Device\\";
  if (path.size() <= kPrefix.size() || !PlatformEqualNoCase(path.substr(0, kPrefix.size()), kPrefix))
    return false;
  name->assign(path.substr(kPrefix.size()));
  return true;
}
