// Windows back end of the boot screen: the system's NtDisplayString, unless
// a test has taken the text with PlatformSetDisplaySink.
#include "platform/nt_console.h"

#include <mutex>
#include <utility>

#include "platform/host_names.h"
#include "platform/win/ntdll_imports.h"

namespace {

std::mutex& SinkLock() {
  static std::mutex lock;
  return lock;
}

TPlatformDisplaySink& Sink() {
  static TPlatformDisplaySink sink;
  return sink;
}

}  // namespace

NTSTATUS NtDisplayString(UNICODE_STRING* text) {
  if (!text || (!text->Buffer && text->Length != 0)) return STATUS_INVALID_PARAMETER;
  std::u16string shown = PlatformShownText(std::u16string_view(text->Buffer, text->Length / 2));
  {
    std::lock_guard<std::mutex> guard(SinkLock());
    if (Sink()) {
      Sink()(shown);
      return STATUS_SUCCESS;
    }
  }
  if (shown.empty()) return STATUS_SUCCESS;
  UNICODE_STRING s = *text;
  s.Buffer = shown.data();
  return ntdll::NtDisplayString(&s);
}

void PlatformSetDisplaySink(TPlatformDisplaySink sink) {
  std::lock_guard<std::mutex> guard(SinkLock());
  Sink() = std::move(sink);
}
