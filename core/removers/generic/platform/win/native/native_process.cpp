#include "platform/win/native/native_process.h"

#include <cstddef>
#include <cstring>

// The constructor list the linker builds: a count (or -1) first, the
// constructors, then a null.
using TConstructor = void (*)();
extern "C" TConstructor __CTOR_LIST__[];

void NativeRunConstructors() {
  // As the C library does: find the end, then run from the last to the first.
  size_t count = 0;
  while (__CTOR_LIST__[count + 1]) ++count;
  for (size_t i = count; i >= 1; --i) __CTOR_LIST__[i]();
}

void NativeProcessParameters(void* peb, UNICODE_STRING* imagePath, UNICODE_STRING* commandLine) {
  // Offsets of the system's process environment block and process
  // parameters: ProcessParameters, then ImagePathName and CommandLine.
  constexpr size_t kParameters = sizeof(void*) == 8 ? 0x20 : 0x10;
  constexpr size_t kImagePath = sizeof(void*) == 8 ? 0x60 : 0x38;
  constexpr size_t kCommandLine = sizeof(void*) == 8 ? 0x70 : 0x40;
  *imagePath = UNICODE_STRING{};
  *commandLine = UNICODE_STRING{};
  if (!peb) return;
  const char* parameters;
  std::memcpy(&parameters, static_cast<const char*>(peb) + kParameters, sizeof parameters);
  if (!parameters) return;
  std::memcpy(imagePath, parameters + kImagePath, sizeof *imagePath);
  std::memcpy(commandLine, parameters + kCommandLine, sizeof *commandLine);
}

void NativeTerminateProcess(NTSTATUS status) {
  for (;;) ntdll::NtTerminateProcess(NtCurrentProcessHandle(), status);
}
