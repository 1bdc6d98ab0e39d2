// The guest printf engine under random formats, argument slots, strings,
// limits and output places, in 64-bit and 32-bit guests: nothing crashes,
// the engine writes nothing outside [output, output + limit), never touches
// the format and argument pages, and its result stays within its bounds.
//
// Guest layout of each process (48 KB at a 64 KB boundary): pages 0-3 hold
// the format and the strings (input bytes), page 4 the argument slots,
// pages 8-11 the output; page 12 on is not mapped, so outputs, strings and
// formats may run into a hole.
//
// Input: a mode byte (bit 0: the 32-bit guest, bit 1: wide), the text's
// length (16 bits), the format's offset in the text, the output's offset,
// the limit and the arguments' offset (16 bits each), then the text (format
// first, and the strings), then the argument slots: a kind byte each (bit 0:
// a 32-bit offset into the data pages follows; else bit 1: 8 bytes, or 4)
// and its value. Slots the input does not reach point into the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "api/api_dispatch.h"
#include "machine/memory/guest_format.h"
#include "machine/memory/guest_memory.h"
#include "machine/machine.h"
#include "machine/processes/process.h"
#include "machine/memory/virtual_memory.h"

#include "fuzz_input.h"

namespace {

constexpr std::uint64_t kDataPages = 0x4000;
constexpr std::uint64_t kArguments = 0x4000;
constexpr std::uint64_t kOutput = 0x8000;
constexpr std::uint64_t kCommitted = 0xC000;
constexpr std::uint8_t kCanary = 0xA5;

struct TGuest {
  TEmuProcess* Process = nullptr;
  TCpuContext Cpu{};
  std::uint64_t Base = 0;
};

struct TWorld {
  TEmuMachineConfig Config{};
  TEmuMachine* Machine = nullptr;
  TGuest Guests[2];

  TWorld() {
    EmuInitMachineConfig(&Config, nullptr);
    Config.Api = &g_ApiMachineInterface;
    Config.PageBudget = 256;
    Machine = EmuAllocateMachine(&Config);
    for (int i = 0; i < 2; ++i) {
      TGuest& g = Guests[i];
      g.Process = EmuCreateMemoryProcess(Machine, i == 0);
      EmuAttachCpu(&g.Cpu, g.Process, nullptr);
      g.Cpu.Mode = i == 0 ? CPU_MODE_LONG : CPU_MODE_PROT32;
      g.Cpu.StackSize = i == 0 ? 8 : 4;
      // Reservations start on 64 KB boundaries: the pages after the
      // committed 48 KB stay unreserved.
      std::uint64_t base = 0;
      if (EmuAllocateVirtualMemory(g.Process, &base, kCommitted, kCommitted, 0x3000 | 0x20000,
                                   0x04, 7))
        std::abort();
      g.Base = base;
    }
  }
};

void Store(TGuest& g, std::uint64_t address, const std::vector<std::uint8_t>& bytes) {
  EmuAccessGuestMemory(&g.Cpu, CPU_ACCESS_WRITE, address, bytes.size(),
                       const_cast<std::uint8_t*>(bytes.data()), nullptr);
}

std::vector<std::uint8_t> Load(TGuest& g, std::uint64_t address, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  EmuAccessGuestMemory(&g.Cpu, CPU_ACCESS_READ, address, size, out.data(), nullptr);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TWorld world;
  TFuzzInput in(data, size);
  const std::uint8_t mode = in.Byte();
  TGuest& g = world.Guests[mode & 1];
  const std::uint8_t wide = (mode >> 1) & 1;
  const std::uint64_t b = g.Base;
  auto u16 = [&in] { return std::uint32_t(in.Byte()) | (std::uint32_t(in.Byte()) << 8); };

  const std::uint32_t textLength = u16() % (kDataPages + 1);
  const std::uint64_t formatOffset = u16() % kDataPages;
  const std::uint64_t outputOffset = u16() % 0x1000;
  const std::uint32_t limit = u16() % 0x5000;
  const std::uint64_t argumentOffset = u16() % 0x1000;

  // The data pages' content (format and strings).
  std::vector<std::uint8_t> text(kDataPages, 0);
  for (std::size_t i = 0; i < textLength && !in.Empty(); ++i) text[i] = in.Byte();

  // Argument slots: addresses inside the data pages (strings) or raw
  // values; those past the input's end point into the text.
  std::vector<std::uint8_t> slots(0x1000, 0);
  for (std::size_t i = 0; i + 8 <= slots.size(); i += 8) {
    std::uint64_t v;
    if (in.Empty()) {
      v = b + (i * 8) % kDataPages;
    } else {
      const std::uint8_t k = in.Byte();
      if (k & 1)
        v = b + (in.U32() % (kCommitted + 0x100));
      else
        v = (k & 2) ? in.U64() : in.U32();
    }
    for (int j = 0; j < 8; ++j) slots[i + j] = std::uint8_t(v >> (8 * j));
  }

  Store(g, b, text);
  Store(g, b + kArguments, slots);
  Store(g, b + kOutput, std::vector<std::uint8_t>(kCommitted - kOutput, kCanary));

  const std::uint64_t output = b + kOutput + outputOffset;
  g.Cpu.LastStatus = 0xEE;
  const std::uint32_t count = EmuFormatGuestString(
      &g.Cpu, wide, output, limit, b + formatOffset, b + kArguments + argumentOffset);
  if (g.Cpu.LastStatus != 0 && count != 0) std::abort();
  if (count > EMU_FORMAT_MAX_CHARACTERS + 2) std::abort();

  // Nothing outside the output range changed.
  const std::vector<std::uint8_t> after = Load(g, b + kOutput, kCommitted - kOutput);
  for (std::size_t i = 0; i < after.size(); ++i) {
    const std::uint64_t at = b + kOutput + i;
    if ((at < output || at >= output + limit) && after[i] != kCanary) std::abort();
  }
  if (Load(g, b, kDataPages) != text || Load(g, b + kArguments, slots.size()) != slots)
    std::abort();
  return 0;
}
