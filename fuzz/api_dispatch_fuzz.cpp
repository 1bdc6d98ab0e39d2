// The API dispatcher under guest-chosen ids, registers, stacks and trap
// bytes: a forged id never reaches past a table, unreadable arguments end in
// a fault or a status, the instruction pointer stays on the trap, moves
// past it or enters the process's exception dispatcher (a raise delivered
// to the guest), and a stop always has a reason the run can report.
//
// Input: calls one after another until the input ends. The plain form of a
// call: guest byte (bit 0: the 64-bit guest), 16 registers (a byte, then 8
// bytes when its bit 0 is set, else 0), the stack pointer, stub or system
// call, filter, argument pointer and id. An input whose first byte is 0xA5
// uses the rich form for all its calls, which reaches further into each
// handler: the guest byte also says whether the process has an exception
// dispatcher (bit 1); each register is a kind byte (0: zero, 1: 8 bytes,
// 2: a pointer into the guest's stack, 3: a 16-bit value) with its value;
// the argument pointer defaults to where a stub finds the arguments; and a
// count of stack words and the words (the same kinds) come before the id,
// written where the call's stack arguments lie.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "api/api_catalogue.h"
#include "api/api_dispatch.h"
#include "api/tests/api_test_support.h"
#include "machine/guest_memory.h"
#include "machine/process.h"
#include "machine/sync.h"

#include "fuzz_input.h"

namespace {

using TInput = TFuzzInput;

constexpr std::uint8_t kRichForm = 0xA5;
constexpr std::uint64_t kTrapAt = 0x40000;
// Where a raise delivered to the guest continues (the process's exception
// dispatcher when the call gives it one).
constexpr std::uint64_t kDispatcher = 0x50000;
// What a wait that timed out answers.
constexpr std::uint32_t kWaitTimeout = 0x102;
// The stack words the rich form may write.
constexpr unsigned kStackWords = 24;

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

// A register or stack word of the rich form.
std::uint64_t RichValue(TInput& in, const TApiGuest* g) {
  switch (in.Byte() & 3) {
    case 0: return 0;
    case 1: return in.U64();
    case 2: {
      const std::uint32_t below = in.Byte() | (std::uint32_t(in.Byte()) << 8);
      return g->StackTop - 0x100 - (below & 0x7FF8);
    }
    default: return in.Byte() | (std::uint32_t(in.Byte()) << 8);
  }
}

// The name of the export a valid id names ("" for a forged one).
const char* ExportName(TApiId id) {
  const std::uint32_t module = ApiIdModule(id);
  if (module < 1 || module > API_DLL_ROW_COUNT) return "";
  const TApiDllRow& row = g_ApiDllRows[module - 1];
  const std::uint32_t index = id & 0xFFFF;
  return index < row.ExportCount ? row.Exports[index].Name : "";
}

bool IsRaise(const char* name) { return std::strstr(name, "RaiseException") != nullptr; }

// Calls that load a guest CONTEXT into the calling thread: its instruction
// pointer is then the CONTEXT's, whatever they answer.
bool LoadsContext(const char* name) {
  for (const char* n : {"NtContinue", "ZwContinue", "RtlRestoreContext", "NtRaiseException", "ZwRaiseException",
                        "NtSetContextThread", "ZwSetContextThread", "SetThreadContext"})
    if (std::strcmp(name, n) == 0) return true;
  return false;
}

bool CallerEnded(const TCpuContext* cpu) {
  const auto* thread = static_cast<const TEmuThread*>(cpu->Thread);
  if (thread == nullptr) return false;
  return thread->State >= EMU_THREAD_ENDED || (thread->Process && thread->Process->Terminating);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TApiGuest* guests[2] = {new TApiGuest(false, nullptr), new TApiGuest(true, nullptr)};
  const bool rich = size > 0 && data[0] == kRichForm;
  TInput in(rich ? data + 1 : data, rich ? size - 1 : size);
  while (!in.Empty()) {
    const std::uint8_t guest = in.Byte();
    TApiGuest* g = guests[guest & 1];
    TCpuContext* cpu = g->Cpu;
    auto* process = static_cast<TEmuProcess*>(cpu->Process);
    process->KiUserExceptionDispatcher = (rich && (guest & 2)) ? kDispatcher : 0;
    // A thread calls only while it runs: a wait or suspension an earlier
    // call began has ended by now, as the scheduler would end it (a
    // waiting thread never makes a call).
    if (auto* thread = static_cast<TEmuThread*>(cpu->Thread)) {
      if (thread->State == EMU_THREAD_WAITING) EmuEndWait(thread, kWaitTimeout);
      thread->SuspendCount = 0;
    }
    for (int r = 0; r < 16; ++r)
      cpu->Gpr[r] = rich ? RichValue(in, g) : ((in.Byte() & 1) ? in.U64() : 0);
    cpu->Gpr[CPU_RSP] = (in.Byte() & 1) ? in.U64() : g->StackTop - (in.Byte() & 0xF8);
    bool stub = in.Byte() & 1;
    cpu->InstructionBytes[0] = stub ? 0xF0 : 0x0F;
    cpu->InstructionBytes[1] = stub ? 0xBB : 0x05;
    cpu->Length = stub ? API_TRAP_LENGTH : 2;
    cpu->Rip = kTrapAt;
    auto* machine = g->Fixture.Machine;
    if (in.Byte() & 1)
      machine->Flags |= EMU_MF_API_FILTER;
    else
      machine->Flags &= ~EMU_MF_API_FILTER;
    const bool is64 = cpu->Mode == CPU_MODE_LONG;
    const std::uint64_t natural = cpu->Gpr[CPU_RSP] + (rich && is64 ? 0x80 : 8);
    std::uint64_t args = (in.Byte() & 1) ? in.U64() : natural;
    if (rich) {
      // The stack arguments: at the argument pointer for 32-bit callers,
      // above the register home area for 64-bit ones.
      const unsigned width = is64 ? 8 : 4;
      const unsigned words = in.Byte() % (kStackWords + 1);
      std::uint8_t block[kStackWords * 8];
      for (unsigned i = 0; i < words; ++i) {
        const std::uint64_t v = RichValue(in, g);
        for (unsigned b = 0; b < width; ++b) block[i * width + b] = std::uint8_t(v >> (8 * b));
      }
      if (words)
        EmuWriteGuestMemory(&process->MemoryAccessor, args + (is64 ? 32 : 0), std::uint64_t(words) * width,
                            block);
    }
    const TApiId id = Id(in);
    const char* name = ExportName(id);
    TCpuStatus r = EmuDispatchApiCall(cpu, id, args);
    const bool onTrap = cpu->Rip == kTrapAt || cpu->Rip == kTrapAt + cpu->Length;
    // A raise delivered to the guest goes to the process's dispatcher, and
    // only when it has one; one with nowhere to go leaves the thread where
    // it was.
    if (IsRaise(name) && r == CPU_BRANCH && (!process->KiUserExceptionDispatcher || cpu->Rip != kDispatcher))
      std::abort();
    if (IsRaise(name) && !process->KiUserExceptionDispatcher && machine->EventHead &&
        machine->EventHead->Kind == EMU_EV_API_UNHANDLED && !onTrap)
      std::abort();
    // Otherwise only a handler that moved RIP itself, or loaded a CONTEXT,
    // leaves the trap.
    if (r != CPU_BRANCH && !LoadsContext(name) && !onTrap) std::abort();
    // A stop after the call completed tells the run why: an event, or the
    // caller's own thread or process has ended (a second end queues nothing).
    if (r == CPU_STEP_STOP && cpu->Rip != kTrapAt && machine->EventHead == nullptr &&
        !CallerEnded(cpu))
      std::abort();
    EmuDiscardMachineEvents(machine);
  }
  return 0;
}
