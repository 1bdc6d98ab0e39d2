// A minimal writer of registry hive files ("regf"): an empty hive holding
// only its root key (with one security cell), written field by field. Tests
// fill it through the NT registry calls and read it back with hivex's tools.
#pragma once

#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <vector>

#include "file_bytes.h"

class TDriveMapGuard;

namespace hive_writer {

// The bytes of an empty hive: a 4 KiB base block and one 4 KiB bin holding
// the root key node named `rootName` (ASCII), its security cell and one free
// cell covering the rest of the bin.
std::vector<uint8_t> BuildEmptyHive(const std::string& rootName = "ROOT");

// The base block checksum: XOR of the first 127 little-endian words, with
// 0 and 0xFFFFFFFF replaced as the format asks.
uint32_t HeaderChecksum(const uint8_t* baseBlock);

// Writes BuildEmptyHive(rootName) to `path`; false when the file cannot be
// written.
bool WriteEmptyHive(const std::string& path, const std::string& rootName = "ROOT");

// A Windows installation in a fresh temporary folder: drive C holds
// Windows\System32\config with empty SYSTEM and SOFTWARE hives, and the
// drive map is PURGIX_DRIVE_C alone, pointing at it, until the tree is
// destroyed (the old variables are put back and the folder removed).
class THiveTree {
 public:
  THiveTree();
  ~THiveTree();
  THiveTree(const THiveTree&) = delete;
  THiveTree& operator=(const THiveTree&) = delete;

  std::string Drive;      // the folder mapped as C:
  std::string ConfigDir;  // <Drive>/Windows/System32/config
  std::string SystemHive;
  std::string SoftwareHive;

 private:
  std::unique_ptr<TDriveMapGuard> DriveMap;
};

using ::ReadFileBytes;
using ::WriteFileBytes;

struct TToolResult {
  int ExitCode = -1;  // -1 when the program did not end normally
  bool TimedOut = false;
  bool Killed = false;  // ended by SIGKILL, not by the time-out
  std::string Output;  // standard output and standard error
};

// Runs a program (hivexget, hivexsh, ...) with `input` on its standard input,
// killing it after `timeoutSeconds`.
// With `onStop`, each time the program stops itself (SIGSTOP, at a pause
// point it was asked for) `onStop` runs, then the program is let go on.
TToolResult RunTool(const std::vector<std::string>& argv, const std::string& input = "",
                    int timeoutSeconds = 30, const std::function<void()>& onStop = {});

}  // namespace hive_writer
