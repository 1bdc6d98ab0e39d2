// The boot-time image runs before any console exists and the Win32 program
// stops through its own menu: no stop signal ever arrives here.
//
// The pause point cannot stop the process the way a signal does, so it
// tells the test that started it where it stands through a marker file in
// the program's own state folder ("paused.<point>") and waits until the
// test removes it. Nothing on a scanned drive can make or remove that file:
// the state folder is the one that only SYSTEM and Administrators may write.
#include "platform/stop_signals.h"

#include <cstdint>
#include <string>

#include "platform/nt_file.h"
#include "platform/nt_wait.h"
#include "platform/state_folder.h"
#include "platform/win/ntdll_imports.h"

namespace {

// How often the marker is looked at, and how long a pause lasts at most
// when nobody removes it (a test that died must not leave a run hanging).
constexpr int64_t kPollInterval100ns = 50LL * 10000;
constexpr int kMaxPolls = 120 * 1000 / 50;

// Whether the process's environment names `point` in PURGIX_TEST_PAUSE.
// The value is read into a fixed buffer: a longer one names no point.
bool PauseWanted(const char* point) {
  static const char16_t kName[] = u"PURGIX_TEST_PAUSE";
  UNICODE_STRING name{static_cast<USHORT>((sizeof kName) - 2), static_cast<USHORT>(sizeof kName),
                      const_cast<char16_t*>(kName)};
  char16_t buffer[64];
  UNICODE_STRING value{0, static_cast<USHORT>(sizeof buffer), buffer};
  if (!NT_SUCCESS(ntdll::RtlQueryEnvironmentVariable_U(nullptr, &name, &value))) return false;
  const size_t length = value.Length / 2;
  if (length > sizeof buffer / 2) return false;
  size_t i = 0;
  for (; i < length && point[i]; ++i)
    if (buffer[i] != static_cast<unsigned char>(point[i])) return false;
  return i == length && !point[i];
}

struct TCountedName {
  std::u16string Text;
  UNICODE_STRING Counted{};
  OBJECT_ATTRIBUTES Attributes{};
  explicit TCountedName(std::u16string text) : Text(std::move(text)) {
    Counted = {static_cast<USHORT>(Text.size() * 2), static_cast<USHORT>(Text.size() * 2), Text.data()};
    InitializeObjectAttributes(&Attributes, &Counted, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  }
};

}  // namespace

void PlatformCatchStopSignals() {}

bool PlatformStopSignalled() { return false; }

void PlatformPausePoint(const char* point) {
  if (!point || !PauseWanted(point)) return;
  std::u16string folder;
  if (!NT_SUCCESS(PlatformStateFolder(&folder))) return;
  std::u16string marker = folder + u"paused.";
  for (const char* c = point; *c; ++c) marker += static_cast<char16_t>(static_cast<unsigned char>(*c));
  TCountedName name(marker);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  // Made anew (one left by an earlier run is taken over); never through a
  // link or reparse point.
  if (!NT_SUCCESS(NtCreateFile(&h, FILE_WRITE_ATTRIBUTES | SYNCHRONIZE, &name.Attributes, &io, nullptr,
                               FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               FILE_OVERWRITE_IF,
                               FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT,
                               nullptr, 0)))
    return;
  NtClose(h);
  for (int poll = 0; poll < kMaxPolls; ++poll) {
    int64_t interval = -kPollInterval100ns;  // relative
    NtDelayExecution(0, &interval);
    HANDLE look = nullptr;
    const NTSTATUS s = NtOpenFile(&look, FILE_READ_ATTRIBUTES | SYNCHRONIZE, &name.Attributes, &io,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT);
    if (!NT_SUCCESS(s)) return;
    NtClose(look);
  }
}
