#include "platform/nt_console.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace {

std::mutex& SinkMutex() {
  static std::mutex m;
  return m;
}

TPlatformDisplaySink& Sink() {
  static TPlatformDisplaySink sink;
  return sink;
}

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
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
  std::u16string_view view(text->Buffer, text->Length / 2u);
  if (view.empty()) return STATUS_SUCCESS;
  TPlatformDisplaySink sink;
  {
    std::lock_guard<std::mutex> lock(SinkMutex());
    sink = Sink();
  }
  if (sink) {
    sink(view);
    return STATUS_SUCCESS;
  }
  std::string bytes = ToUtf8(view);
  return WriteAll(STDOUT_FILENO, bytes.data(), bytes.size()) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

void PlatformSetDisplaySink(TPlatformDisplaySink sink) {
  std::lock_guard<std::mutex> lock(SinkMutex());
  Sink() = std::move(sink);
}
