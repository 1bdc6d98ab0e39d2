#include "host_cpu_ldt.h"

#include <asm/ldt.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

namespace host_cpu {

bool InstallLdtEntry(unsigned index, const LdtEntry& e, std::string* error) {
  user_desc d{};
  d.entry_number = index;
  d.base_addr = e.base;
  d.limit = e.limit;
  d.seg_32bit = e.seg_32bit;
  d.contents = e.contents;
  d.read_exec_only = e.read_exec_only;
  d.limit_in_pages = e.limit_in_pages;
  d.seg_not_present = e.seg_not_present;
  d.useable = e.useable;
  d.lm = e.lm;
  // Function 0x11: write an entry with the current (not legacy) format.
  if (syscall(SYS_modify_ldt, 0x11, &d, sizeof(d)) != 0) {
    if (error) *error = std::string("modify_ldt: ") + std::strerror(errno);
    return false;
  }
  return true;
}

std::vector<std::uint8_t> ReadLdt() {
  std::vector<std::uint8_t> buf(LDT_ENTRIES * LDT_ENTRY_SIZE);
  const long n = syscall(SYS_modify_ldt, 0, buf.data(), buf.size());
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  // Trailing unused entries read as zero; keep the table to its last entry.
  while (buf.size() >= 8 && std::all_of(buf.end() - 8, buf.end(), [](std::uint8_t b) { return b == 0; }))
    buf.resize(buf.size() - 8);
  return buf;
}

}  // namespace host_cpu
