/*
 * Waits on several handles by polling in short slices, and also serves delays and I/O
 * cancellation. Each pass asks devices with a pending read to complete it and probes other handles
 * through NtWaitForSingleObject with a zero timeout. That function hands events of pending reads
 * back here, so the two call each other but split the handles between them.
 */
#include "platform/nt_wait.h"

#include <poll.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/nt_device.h"
#include "platform/nt_file.h"

namespace {

constexpr int POLL_SLICE_MS = 50;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

NTSTATUS NtWaitForMultipleObjects(ULONG count, HANDLE* handles, WAIT_TYPE waitType, BOOLEAN,
                                  int64_t* timeout) {
  if (count == 0 || !handles || waitType != WaitAny) return STATUS_INVALID_PARAMETER;
  // Converts 100 ns units to milliseconds: -500000 becomes 50. Zero or a positive value puts the
  // deadline at now, which allows a single pass.
  const int64_t deadline =
      timeout ? NowMs() + (*timeout < 0 ? -*timeout / 10000 : 0) : INT64_MAX;
  for (;;) {
    std::vector<pollfd> fds;
    bool anyLive = false;
    for (ULONG i = 0; i < count; ++i) {
      if (TPlatformDevice* device = TPlatformDevice::FindByPendingEvent(handles[i])) {
        // Handles are tried in order, so the lowest ready index wins.
        if (device->CompletePendingRead()) return static_cast<NTSTATUS>(i);
        if (device->AtEnd()) continue;
        anyLive = true;
        if (int fd = device->PollDescriptor(); fd >= 0) fds.push_back({fd, POLLIN, 0});
        continue;
      }
      LARGE_INTEGER zero;
      zero.QuadPart = 0;
      // Success also consumes an auto-reset event, so it must be reported at once.
      NTSTATUS s = NtWaitForSingleObject(handles[i], 0, &zero);
      if (s == STATUS_SUCCESS) return static_cast<NTSTATUS>(i);
      // STATUS_TIMEOUT passes this test and only means not yet set.
      if (!NT_SUCCESS(s)) return s;
      anyLive = true;  // an ordinary event that may still be set
    }
    // Every waited-on read belongs to an input that has ended: nothing can
    // ever be signalled.
    if (!anyLive) return STATUS_PIPE_BROKEN_INPUT;
    int64_t now = NowMs();
    if (now >= deadline) return STATUS_TIMEOUT_WAIT;
    // Between 1 and 50 ms. Events cannot wake poll, so the slice limits how late a set event is
    // noticed.
    int slice = static_cast<int>(std::min<int64_t>(POLL_SLICE_MS, deadline - now));
    if (fds.empty()) {
      timespec ts{0, static_cast<long>(slice) * 1000000L};
      nanosleep(&ts, nullptr);
    } else if (poll(fds.data(), fds.size(), slice) < 0 && errno != EINTR) {
      return STATUS_UNSUCCESSFUL;
    }
  }
}

NTSTATUS NtDelayExecution(BOOLEAN, int64_t* interval) {
  if (!interval) return STATUS_INVALID_PARAMETER;
  // Absolute times are not used by this program; treat them as no wait.
  int64_t units = *interval < 0 ? -*interval : 0;
  // Splits -15000000 into 1 s and 500000000 ns.
  timespec ts{static_cast<time_t>(units / 10000000), static_cast<long>((units % 10000000) * 100)};
  // An interrupted nanosleep writes the remaining time back to ts, so the loop resumes rather than
  // restarts.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
  return STATUS_SUCCESS;
}

NTSTATUS NtCancelIoFile(HANDLE fileHandle, IO_STATUS_BLOCK* ioStatus) {
  if (auto* device = PlatformLookupHandleAs<TPlatformDevice>(fileHandle)) return device->Cancel(ioStatus);
  if (!PlatformLookupHandle(fileHandle)) return STATUS_INVALID_HANDLE;
  // File I/O here always completes at once: nothing is outstanding.
  if (ioStatus) {
    ioStatus->Status = STATUS_SUCCESS;
    ioStatus->Information = 0;
  }
  return STATUS_SUCCESS;
}
