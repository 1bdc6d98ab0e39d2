// The registry helpers for the services probe, in a file of their own: they
// are declared with the Windows headers, which the probe's other headers
// cannot sit beside.
#include <cstdint>
#include <string>

#include "win32/system_helpers.h"

bool ReadRegistryStringProbe(int root, const char* keyPath, const char* valueName, bool deleteAfterRead,
                             std::string* text) {
  return ReadRegistryStringWin32(root, keyPath, valueName, deleteAfterRead, text);
}

uint32_t WriteRegistryStringProbe(int root, const char* keyPath, const char* text, const char* valueName) {
  return WriteRegistryStringWin32(root, keyPath, text, valueName);
}
