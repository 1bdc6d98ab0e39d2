// Devices of the POSIX back end that are not files: opened by their NT
// device name (\Device\...), read through NtReadFile, cancelled with
// NtCancelIoFile, and waited on through the event given to the read.
#pragma once

#include <string>
#include <string_view>

#include "platform/host_handle_table.h"
#include "platform/nt_types.h"

class TPlatformDevice : public TPlatformObject {
 public:
  TPlatformDevice();
  ~TPlatformDevice() override;
  // The live device whose pending read was given `event`, or null.
  static TPlatformDevice* FindByPendingEvent(HANDLE event);

  // Either completes at once (status and count in ioStatus, the event set),
  // or answers STATUS_PENDING and completes later, when a wait finds the
  // device ready.
  virtual NTSTATUS Read(HANDLE event, IO_STATUS_BLOCK* ioStatus, void* buffer, uint32_t length) = 0;
  virtual NTSTATUS Cancel(IO_STATUS_BLOCK* ioStatus) = 0;

  // Waiting support for a pending read.
  virtual bool HasPendingRead(HANDLE event) const = 0;
  // Host descriptor to poll for the pending read, or -1.
  virtual int PollDescriptor() const = 0;
  // Completes the pending read when input is ready; true when it completed.
  virtual bool CompletePendingRead() = 0;
  // True when the pending read can never complete (input has ended).
  virtual bool AtEnd() const = 0;
};

struct OBJECT_ATTRIBUTES;
// True when the object name is a device path "\Device\<name>" (any letter
// case); gives the name after the prefix.
bool PlatformDeviceName(const OBJECT_ATTRIBUTES* attributes, std::u16string* name);

// Opens a device by the name after "\Device\"; STATUS_OBJECT_NAME_NOT_FOUND
// when no such device exists.
NTSTATUS PlatformOpenDevice(std::u16string_view deviceName, HANDLE* handle);
