// The disassembler over arbitrary bytes: DisDecodeFrom must end on any
// input without reading outside its source, and on success report a length
// of 1 to 15 whose bytes are the ones it was given; every text it writes
// must be terminated inside its buffer, even when every address is named by
// a symbol of the longest length the lookup may give.
//
// Input: byte 0 picks the mode (16, 32 or 64-bit) and the options; the rest
// is guest code at 0x1000, decoded instruction after instruction. Registers
// and the address shown are taken from the bytes as well, so effective
// addresses and branch targets wrap in every way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "disasm/disasm.h"
#include "disasm/tests/dis_test_source.h"

namespace {

// Names every address with the longest name the caller's buffer takes.
uint8_t LongestSymbol(TCpuContext*, uint32_t, uint64_t address, uint32_t, char* text,
                      uint32_t capacity) {
  if (capacity == 0) return 0;
  for (uint32_t i = 0; i + 1 < capacity; ++i)
    text[i] = static_cast<char>('A' + (address + i) % 26);
  text[capacity - 1] = '\0';
  return 1;
}

void CheckTerminated(const char* text, size_t size) {
  if (!std::memchr(text, '\0', size)) std::abort();
}

uint64_t Load64(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n && i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 4096) return 0;
  static const uint8_t kModes[3] = {DIS_MODE_16, DIS_MODE_32, DIS_MODE_64};
  const uint8_t selector = data[0];
  const uint8_t mode = kModes[(selector & 0x7F) % 3];
  const uint8_t* code = data + 1;
  const size_t length = size - 1;

  TTestSource source(std::vector<uint8_t>(code, code + length), mode);
  // Register values from the code bytes themselves (any value will do).
  for (unsigned r = 0; r < 16; ++r) {
    const size_t at = (r * 5) % length;
    source.Regs[r] = Load64(code + at, length - at);
  }
  source.Flags = 0x2 | (source.Regs[3] & 0xCD5);
  for (unsigned s = 0; s < 7; ++s) source.SegBases[s] = (source.Regs[s + 8] & 0xFFFFF000ull);
  source.DescriptorOk = (selector & 0x08) != 0;
  source.DescriptorBase = source.Regs[15];

  size_t offset = 0;
  for (int n = 0; n < 256 && offset < length; ++n) {
    TDisInstruction ins;
    std::memset(&ins, 0xA5, sizeof ins);  // every output is written on every call
    ins.FetchAddress = source.Base + offset;
    ins.InstructionAddress = (selector & 0x10) ? source.Regs[7] + offset : ins.FetchAddress;
    ins.LookupSymbol = (selector & 0x20) ? LongestSymbol : nullptr;
    ins.AfterFormat = nullptr;
    ins.UserValue = 0;
    ins.Options = static_cast<uint8_t>(((selector & 0x20) ? DIS_OPT_SYMBOL : 0) |
                                       ((selector & 0x40) ? DIS_OPT_LOWER : 0));
    ins.Mode = mode;
    const uint8_t status = DisDecodeFrom(source, ins);

    CheckTerminated(ins.PrefixText, sizeof ins.PrefixText);
    CheckTerminated(ins.OperandText, sizeof ins.OperandText);
    CheckTerminated(ins.Text, sizeof ins.Text);
    CheckTerminated(ins.DumpText, sizeof ins.DumpText);
    if (status == DIS_STATUS_OK) {
      if (ins.Length < 1 || ins.Length > DIS_MAX_LENGTH) std::abort();
      if (offset + ins.Length > length) std::abort();  // decoded bytes it could not have read
      if (std::memcmp(ins.Bytes, code + offset, ins.Length) != 0) std::abort();
      offset += ins.Length;
    } else {
      if (status != DIS_FAULT_GP && status != DIS_FAULT_PF) std::abort();
      ++offset;
    }
  }
  return 0;
}
