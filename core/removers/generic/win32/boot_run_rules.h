// The rules of the boot-run installation that need no Windows calls: which
// boot image fits the processor, the program's name in BootExecute, and the
// merge of that name into the REG_MULTI_SZ list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The boot image resource for a processor architecture (the wProcessorArchitecture
// of SYSTEM_INFO): x86 (0) -> 110, AMD64 (9) -> 111, anything else 0 (none).
uint16_t NativeImageResourceIdFor(uint16_t processorArchitecture);

// A resource this small cannot be a boot image (the Windows 9x placeholder).
inline constexpr uint32_t BOOT_IMAGE_MIN_BYTES = 256;

// Whether a short name may become a file name in the system folder: not
// empty, and no folder separator, drive colon or wildcard, and not "." or
// ".." (the name comes from the remover row or from the "bootscript" option
// and must not move the files out of the system folder).
bool IsPlainShortName(std::string_view shortName);

// The BootExecute entry for a program path: its text after the last '\'.
std::string_view BootExecuteEntryOf(std::string_view programPath);

// Merges `entry` into REG_MULTI_SZ data of `size` bytes (8-bit text). The walk
// never reads past `size` (a list without its closing zeros still ends
// there); empty strings are dropped and every other entry is kept in its
// order. When an entry equals `entry` without regard to ASCII case nothing is
// to be written: false. Otherwise *out holds the kept entries, `entry`
// appended last, each zero-terminated, and the closing zero: true.
bool MergeBootExecuteEntry(const uint8_t* data, size_t size, std::string_view entry, std::string* out);
