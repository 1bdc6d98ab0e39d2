// The API dispatcher under guest-chosen ids, registers, stacks and trap
// bytes: a forged id never reaches past a table, unreadable arguments end in
// a fault or a status, the instruction pointer either stays on the trap
// or moves past it, and a stop always has a reason the run can report.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "api/api_catalogue.h"
#include "api/api_dispatch.h"
#include "api/tests/api_test_support.h"
#include "machine/process.h"

#include "fuzz_input.h"

namespace {

using TInput = TFuzzInput;

TApiId Id(TInput& in) {
  switch (in.Byte() & 3) {
    case 0: return in.U32();
    case 1: {  // a real row, any export index
      std::uint32_t row = 1 + in.Byte() % API_DLL_ROW_COUNT;
      return ApiMakeId(row, in.U32() & 0xFFFF);
    }
    default: {  // a real record
      std::uint32_t row = 1 + in.Byte() % API_DLL_ROW_COUNT;
      return ApiMakeId(row, in.U32() % g_ApiDllRows[row - 1].ExportCount);
    }
  }
}

bool CallerEnded(const TCpuContext* cpu) {
  const auto* thread = static_cast<const TEmuThread*>(cpu->Thread);
  if (thread == nullptr) return false;
  return thread->State >= EMU_THREAD_ENDED || (thread->Process && thread->Process->Terminating);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TApiGuest* guests[2] = {new TApiGuest(false, nullptr), new TApiGuest(true, nullptr)};
  TInput in(data, size);
  while (!in.Empty()) {
    TApiGuest* g = guests[in.Byte() & 1];
    TCpuContext* cpu = g->Cpu;
    for (int r = 0; r < 16; ++r) cpu->Gpr[r] = (in.Byte() & 1) ? in.U64() : 0;
    cpu->Gpr[CPU_RSP] = (in.Byte() & 1) ? in.U64() : g->StackTop - (in.Byte() & 0xF8);
    bool stub = in.Byte() & 1;
    cpu->InstructionBytes[0] = stub ? 0xF0 : 0x0F;
    cpu->InstructionBytes[1] = stub ? 0xBB : 0x05;
    cpu->Length = stub ? API_TRAP_LENGTH : 2;
    cpu->Rip = 0x40000;
    auto* machine = g->Fixture.Machine;
    if (in.Byte() & 1)
      machine->Flags |= EMU_MF_API_FILTER;
    else
      machine->Flags &= ~EMU_MF_API_FILTER;
    std::uint64_t args = (in.Byte() & 1) ? in.U64() : cpu->Gpr[CPU_RSP] + 8;
    TCpuStatus r = EmuDispatchApiCall(cpu, Id(in), args);
    if (cpu->Rip != 0x40000 && cpu->Rip != 0x40000u + cpu->Length) std::abort();
    // A stop after the call completed tells the run why: an event, or the
    // caller's own thread or process has ended (a second end queues nothing).
    if (r == CPU_STEP_STOP && cpu->Rip != 0x40000 && machine->EventHead == nullptr &&
        !CallerEnded(cpu))
      std::abort();
    EmuDiscardMachineEvents(machine);
  }
  return 0;
}
