// The guest printf engine behind the emulated sprintf, wsprintf, _snprintf,
// fprintf and DbgPrint families: the format, the arguments and the strings
// all lie in guest memory and the text goes to a guest buffer. Everything is
// read and written through the calling thread's ReadData and WriteData
// callbacks, so page protection applies and a bad guest pointer ends the call
// with the fault the processor would have taken.
//
// The engine is self-contained: no guest width, precision or conversion
// ever reaches a host printf. Every conversion yields at most
// EMU_FORMAT_MAX_CONVERTED characters, guest memory is touched in chunks that
// never cross a page, and one call stops after EMU_FORMAT_MAX_CHARACTERS
// characters or EMU_FORMAT_MAX_GUEST_READ guest bytes read, so a hostile
// format costs bounded host work.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"

// Characters one conversion (number, character, pointer) yields at most;
// padding asked beyond it is shortened, the digits are always kept.
inline constexpr std::uint32_t EMU_FORMAT_MAX_CONVERTED = 256;
// Characters one call produces (counted, whether or not they found room)
// and guest bytes it reads (format and strings together) before it stops as
// if the format had ended. Far beyond any real use (the callers' buffers
// hold at most 32 KB), they bound the host work of a hostile format such as
// millions of %s of long or of empty strings.
inline constexpr std::uint32_t EMU_FORMAT_MAX_CHARACTERS = 1u << 24;
inline constexpr std::uint64_t EMU_FORMAT_MAX_GUEST_READ = 1ull << 26;

// Formats into the guest buffer at `output`, writing at most `limit` bytes
// (the text and its 0 unit; the terminator only when room is left for it).
// `wide` non-zero: format, plain %s strings and output use 16-bit units.
// `arguments` is the guest address of the first variable argument, in slots
// of the guest's stack width. Returns the number of characters produced,
// also those cut by the limit, without the terminator; on a guest fault 0,
// with the fault's status in cpu->LastStatus (0 on success).
std::uint32_t EmuFormatGuestString(TCpuContext* cpu, std::uint8_t wide, std::uint64_t output,
                                   std::uint32_t limit, std::uint64_t format,
                                   std::uint64_t arguments);

// Reads the argument slot at *arguments (8 bytes in long mode, else 4,
// zero-extended) and advances *arguments by the stack width. On a fault:
// returns 0, leaves the status in cpu->LastStatus and *arguments unchanged.
std::uint64_t EmuTakeGuestArgument(TCpuContext* cpu, std::uint64_t* arguments);
