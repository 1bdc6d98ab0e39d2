// Local descriptor table entries for the host runner (support/host_cpu.h).
//
// Entries installed here belong to the test process; the runner's children
// inherit them when they are forked, so cases can load LDT selectors, probe
// them with LAR/LSL/VERR/VERW and transfer control through them. ReadLdt
// returns the descriptors exactly as the kernel stored them, which is what an
// emulator must be given to see the same table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host_cpu {

struct LdtEntry {
  std::uint32_t base = 0;
  std::uint32_t limit = 0;
  bool seg_32bit = true;
  std::uint8_t contents = 0;  // 0 data, 1 expand-down data, 2 code
  bool read_exec_only = false;
  bool limit_in_pages = false;
  bool seg_not_present = false;
  bool useable = false;
  bool lm = false;  // 64-bit code
};

// Writes entry `index` of this process's LDT (selector index * 8 + 7 at
// CPL 3). False, with *error set, when the kernel refuses.
bool InstallLdtEntry(unsigned index, const LdtEntry& entry, std::string* error);

// The raw LDT, 8 bytes per entry (empty when the process has none).
std::vector<std::uint8_t> ReadLdt();

// Selector of LDT entry `index` with the given RPL.
inline constexpr std::uint16_t LdtSelector(unsigned index, unsigned rpl = 3) {
  return static_cast<std::uint16_t>(index * 8 + 4 + rpl);
}

}  // namespace host_cpu
