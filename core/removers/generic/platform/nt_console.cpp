/*
 * Passes text through PlatformShownText, then hands it to the installed sink or, with none set,
 * writes it to standard output as UTF-8. The sink is shared by all threads and guarded by one
 * mutex.
 */
#include "platform/nt_console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/host_names.h"

namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

TPlatformDisplaySink& Sink() {
  static TPlatformDisplaySink sink;
  return sink;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

NTSTATUS NtDisplayString(UNICODE_STRING* text) {
  if (text == nullptr || (text->Buffer == nullptr && text->Length != 0))
    return STATUS_INVALID_PARAMETER;
  // Length counts bytes, so a Length of 1 holds no whole character and shows nothing.
  if (text->Length / 2u == 0) return STATUS_SUCCESS;
  const std::u16string shown = PlatformShownText(std::u16string_view(text->Buffer, text->Length / 2u));
  const std::u16string_view view(shown);
  TPlatformDisplaySink sink;
  {
    // Copied under the lock but called after its release, so a sink may itself call
    // PlatformSetDisplaySink without deadlock.
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = Sink();
  }
  if (sink) {
    sink(view);
    return STATUS_SUCCESS;
  }
  std::string bytes = PlatformUtf16ToUtf8Replacing(view);
  return WriteAll(STDOUT_FILENO, bytes.data(), bytes.size()) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void PlatformSetDisplaySink(TPlatformDisplaySink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}
