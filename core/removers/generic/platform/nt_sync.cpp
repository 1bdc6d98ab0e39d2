// Events, waits and locally unique identifiers.
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/nt_device.h"
#include "platform/nt_wait.h"
#include "platform/posix_file.h"

namespace {

// Lock guards Signaled, and waiters sleep on Changed. Set, clear and wait all take Lock before
// they touch the flag, so a set cannot slip between a waiter's test and its sleep.
class TPlatformEvent : public TPlatformObject {
 public:
  std::mutex Lock;
  std::condition_variable Changed;
  bool Signaled = false;
  // True for SynchronizationEvent: a satisfied wait clears the flag. Otherwise the event stays set
  // until NtClearEvent.
  bool AutoReset = false;
};

int64_t NowAsFiletime() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return PlatformFiletimeFromTimespec(ts);
}

}  // namespace

void PlatformSignalEvent(HANDLE event) { NtSetEvent(event, nullptr); }

// *eventHandle is null on every failure after the first check, so a caller never sees a stale
// handle.
NTSTATUS NtCreateEvent(HANDLE* eventHandle, ACCESS_MASK, OBJECT_ATTRIBUTES* attributes,
                       EVENT_TYPE eventType, BOOLEAN initialState) {
  if (!eventHandle) return STATUS_INVALID_PARAMETER;
  *eventHandle = nullptr;
  // Named events would be shared objects between processes; nothing here
  // needs them.
  if (attributes && attributes->ObjectName && attributes->ObjectName->Length)
    return STATUS_NOT_SUPPORTED;
  if (eventType != NotificationEvent && eventType != SynchronizationEvent)
    return STATUS_INVALID_PARAMETER;
  auto event = std::make_unique<TPlatformEvent>();
  event->Signaled = initialState != 0;
  event->AutoReset = eventType == SynchronizationEvent;
  HANDLE h = PlatformInsertHandle(std::move(event));
  if (!h) return STATUS_INSUFFICIENT_RESOURCES;
  *eventHandle = h;
  return STATUS_SUCCESS;
}

// A handle of another kind gives STATUS_OBJECT_TYPE_MISMATCH, an unknown one
// STATUS_INVALID_HANDLE.
NTSTATUS NtSetEvent(HANDLE eventHandle, int32_t* previousState) {
  TPlatformObject* object = PlatformLookupHandle(eventHandle);
  if (!object) return STATUS_INVALID_HANDLE;
  auto* event = dynamic_cast<TPlatformEvent*>(object);
  if (!event) return STATUS_OBJECT_TYPE_MISMATCH;
  std::lock_guard<std::mutex> guard(event->Lock);
  if (previousState) *previousState = event->Signaled;
  event->Signaled = true;
  // Wakes all waiters even for an auto-reset event: the first to retake Lock clears Signaled, and
  // the rest find their test false and sleep on.
  event->Changed.notify_all();
  return STATUS_SUCCESS;
}

NTSTATUS NtClearEvent(HANDLE eventHandle) {
  TPlatformObject* object = PlatformLookupHandle(eventHandle);
  if (!object) return STATUS_INVALID_HANDLE;
  auto* event = dynamic_cast<TPlatformEvent*>(object);
  if (!event) return STATUS_OBJECT_TYPE_MISMATCH;
  std::lock_guard<std::mutex> guard(event->Lock);
  event->Signaled = false;
  return STATUS_SUCCESS;
}

// A null timeout waits without end, a negative one is relative and any other is an absolute
// FILETIME.
NTSTATUS NtWaitForSingleObject(HANDLE handle, BOOLEAN, LARGE_INTEGER* timeout) {
  TPlatformObject* object = PlatformLookupHandle(handle);
  if (!object) return STATUS_INVALID_HANDLE;
  if (dynamic_cast<TPlatformFile*>(object)) return STATUS_SUCCESS;  // I/O is always complete
  // An event handed to a pending device read is signalled by the device
  // wait, which also polls the device.
  if (TPlatformDevice::FindByPendingEvent(handle))
    return NtWaitForMultipleObjects(1, &handle, WaitAny, false, timeout ? &timeout->QuadPart : nullptr);
  auto* event = dynamic_cast<TPlatformEvent*>(object);
  if (!event) return STATUS_OBJECT_TYPE_MISMATCH;
  std::unique_lock<std::mutex> lock(event->Lock);
  if (!timeout) {
    event->Changed.wait(lock, [&] { return event->Signaled; });
  } else {
    // Both forms become 100 ns units from now: -10000000 gives 10000000, one second.
    int64_t relative = timeout->QuadPart < 0 ? -timeout->QuadPart : timeout->QuadPart - NowAsFiletime();
    // An absolute time already past becomes a zero wait, which still tests the flag once.
    if (relative < 0) relative = 0;
    // The cap keeps wait_for's deadline sum within 64-bit nanoseconds.
    if (relative > (int64_t{1} << 50)) relative = int64_t{1} << 50;  // about three years
    auto wait = std::chrono::microseconds(relative / 10);
    if (!event->Changed.wait_for(lock, wait, [&] { return event->Signaled; })) return STATUS_TIMEOUT;
  }
  // Lock is still held here, so one set releases only one waiter of an auto-reset event.
  if (event->AutoReset) event->Signaled = false;
  return STATUS_SUCCESS;
}

NTSTATUS NtAllocateLocallyUniqueId(LUID* luid) {
  if (!luid) return STATUS_INVALID_PARAMETER;
  // Starts from the clock and the process id, so that two runs side by side
  // seldom hand out the same values; then counts up.
  static std::atomic<uint64_t> next{[] {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<uint64_t>(ts.tv_sec) << 20) ^ static_cast<uint64_t>(ts.tv_nsec) ^
           (static_cast<uint64_t>(getpid()) << 40) ^ 0x1000;
  }()};
  // fetch_add hands each thread its own value; the 64 bits are then split into low and high
  // halves.
  uint64_t v = next.fetch_add(1);
  luid->LowPart = static_cast<ULONG>(v);
  luid->HighPart = static_cast<int32_t>(v >> 32);
  return STATUS_SUCCESS;
}
