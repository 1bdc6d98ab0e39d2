// Random bytes run as the code of a sample in a fresh machine: the input's
// first byte picks the bitness and whether exceptions stop the run as
// events (answered with delivery to the guest), the rest becomes the code
// at the entry point of a one-section program. Small budgets and a small
// page budget keep every run short; teardown gives everything back.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/api_dispatch.h"
#include "machine/run/client.h"
#include "machine/run/run_loop.h"
#include "support/pe_builder.h"

namespace {

// Run calls per input and instruction clocks per call.
constexpr int kRunCalls = 48;
constexpr std::uint32_t kBudget = 20000;
constexpr std::size_t kMaxCode = 0x2000;

std::vector<std::uint8_t> MakeProgram(bool is64Bit, const std::uint8_t* code, std::size_t size) {
  TPeBuilder b;
  b.Machine = is64Bit ? 0x8664 : 0x14C;
  b.Pe32Plus = is64Bit;
  b.Characteristics = is64Bit ? 0x0022 : 0x0102;
  b.Subsystem = 3;
  b.ImageBase = is64Bit ? 0x140000000ULL : 0x400000;
  b.AddSection(".text", std::vector<std::uint8_t>(code, code + size), 0x2000, 0xE0000020);
  return b.Build();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size - 1 > kMaxCode) return 0;
  const bool is64Bit = (data[0] & 1) != 0;
  const std::uint32_t trace = (data[0] & 2) ? EMU_TRACE_EXCEPTION : 0;
  const std::vector<std::uint8_t> program = MakeProgram(is64Bit, data + 1, size - 1);

  EmuStartup();
  TEmuMachineConfig config;
  EmuInitMachineConfig(&config, nullptr);
  config.Api = &g_ApiMachineInterface;
  config.PageBudget = 1024;
  config.Sample.Buffer = program.data();
  config.Sample.BufferLength = std::uint32_t(program.size());
  TEmuMachine* machine = nullptr;
  if (EmuCreateMachine(&machine, &config) < 0) return 0;
  for (int i = 0; i < kRunCalls; ++i) {
    TEmuMachineEvent event{};
    EmuRun(machine, &event, trace, kBudget);
    if (event.Kind == EMU_EV_EXCEPTION) {
      EmuContinueAfterEvent(machine, EMU_REPLY_DELIVER);
      continue;
    }
    if (event.Kind == EMU_EV_IDLE || event.Kind == EMU_EV_PROCESS_EXITED) break;
    // A stop at an export without handler: the thread is ended, so the
    // run goes on with whatever else the guest started.
    if (event.Kind == EMU_EV_API_UNHANDLED || event.Kind == EMU_EV_INPUT_WAIT)
      EmuContinueAfterEvent(machine, EMU_REPLY_END_THREAD);
  }
  EmuDestroyMachine(machine);
  return 0;
}
