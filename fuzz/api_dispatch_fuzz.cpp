// The API dispatcher under guest-chosen ids, registers, stacks and trap
// bytes: a forged id never reaches past a table, unreadable arguments end in
// a fault or a status, the instruction pointer stays on the trap, moves
// past it, goes on in other guest code the handler chose (RaiseException's
// body, an unwind, a loaded CONTEXT, a window procedure called to return to
// the stub) or enters the process's exception dispatcher (a raise delivered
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
//
// An input that begins with 'F' is a run of file calls instead: NT, kernel32
// and old file exports with arguments drawn from live file handles, guest
// names and records the input fills (offsets, OVERLAPPED records,
// information classes and lengths) and hostile values; no file may grow
// past its volume's quota and no call may touch host memory outside the
// machine's buffers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/api_catalogue.h"
#include "api/api_dispatch.h"
#include "api/tests/api_test_support.h"
#include "machine/files/file_object.h"
#include "machine/memory/guest_memory.h"
#include "machine/processes/process.h"
#include "machine/objects/sync.h"
#include "machine/files/vfs.h"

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
// The inputs one pair of guests serves.
constexpr unsigned kGuestInputs = 64;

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
  return index < row.ExportCount ? row.Exports[index].Name() : "";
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

// A handler that calls a guest procedure (a window procedure) pushes the
// stub's address as the procedure's return address.
bool CallsBackToTrap(const TCpuContext* cpu) {
  const unsigned width = cpu->Mode == CPU_MODE_LONG ? 8 : 4;
  std::uint8_t word[8] = {};
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  if (EmuReadGuestMemory(&process->MemoryAccessor, cpu->Gpr[CPU_RSP], width, word) != 0) return false;
  std::uint64_t back = 0;
  for (unsigned b = 0; b < width; ++b) back |= std::uint64_t(word[b]) << (8 * b);
  return back == kTrapAt || back == kTrapAt + cpu->Length;
}

bool CallerEnded(const TCpuContext* cpu) {
  const auto* thread = static_cast<const TEmuThread*>(cpu->Thread);
  if (thread == nullptr) return false;
  return thread->State >= EMU_THREAD_ENDED || (thread->Process && thread->Process->Terminating);
}

// ---- File calls.
const char* const kFileExports[] = {
    "ntdll.dll!NtCreateFile",          "ntdll.dll!NtOpenFile",
    "ntdll.dll!NtReadFile",            "ntdll.dll!NtWriteFile",
    "ntdll.dll!NtQueryInformationFile", "ntdll.dll!NtSetInformationFile",
    "ntdll.dll!NtClose",               "kernel32.dll!CreateFileA",
    "kernel32.dll!CreateFileW",        "kernel32.dll!ReadFile",
    "kernel32.dll!WriteFile",          "kernel32.dll!SetFilePointer",
    "kernel32.dll!SetFilePointerEx",   "kernel32.dll!SetEndOfFile",
    "kernel32.dll!GetFileSize",        "kernel32.dll!GetFileSizeEx",
    "kernel32.dll!GetFileTime",        "kernel32.dll!SetFileTime",
    "kernel32.dll!GetFileInformationByHandle", "kernel32.dll!GetFileType",
    "kernel32.dll!CancelIo",           "kernel32.dll!GetOverlappedResult",
    "kernel32.dll!CloseHandle",        "kernel32.dll!_lopen",
    "kernel32.dll!_lcreat",            "kernel32.dll!_lread",
    "kernel32.dll!_lwrite",            "kernel32.dll!_llseek",
    "kernel32.dll!_lclose",            "kernel32.dll!OpenFile",
};
constexpr unsigned kFileExportCount = sizeof kFileExports / sizeof kFileExports[0];
const char* const kNames[] = {"C:\\f0", "C:\\f1.bin", "\\??\\C:\\f2", "\\\\.\\PhysicalDrive0",
                              "C:\\",    "C:\\d\\f3", "CONOUT$",          "C:\\f1.bin:s"};
constexpr unsigned kNameCount = sizeof kNames / sizeof kNames[0];
// A volume small enough that filling it costs little.
constexpr std::uint64_t kFuzzQuota = 1 << 20;
constexpr std::uint32_t kDataSize = 128;

TApiId FileExportId(unsigned index) {
  static TApiId ids[kFileExportCount] = {};
  if (!ids[index]) {
    const char* qualified = kFileExports[index];
    const char* bang = std::strchr(qualified, '!');
    const std::string dll(qualified, bang);
    const TApiDllRow* row = ApiFindDllRow(dll.c_str());
    const std::int32_t i = row ? ApiFindExportIndex(row, bang + 1) : -1;
    if (i < 0) std::abort();  // the list names exports that exist
    ids[index] = ApiMakeId(std::uint32_t(row - g_ApiDllRows) + 1, std::uint32_t(i));
  }
  return ids[index];
}

// Guest memory of one guest the file calls draw on: the names (8-bit and
// UTF-16), an OBJECT_ATTRIBUTES per name, and a data area the input fills.
struct TFileGuestMemory {
  std::uint64_t Narrow[kNameCount];
  std::uint64_t Wide[kNameCount];
  std::uint64_t Attributes[kNameCount];
  std::uint64_t Data;
};

void Put(TApiGuest* g, std::uint64_t at, std::uint64_t value, unsigned width) {
  std::vector<std::uint8_t> b(width);
  for (unsigned i = 0; i < width; ++i) b[i] = std::uint8_t(value >> (8 * i));
  g->Fixture.Poke(at, b);
}

const TFileGuestMemory& FileMemory(TApiGuest* g, bool is64) {
  static TFileGuestMemory memory[2];
  static bool made[2] = {};
  TFileGuestMemory& m = memory[is64];
  if (made[is64]) return m;
  made[is64] = true;
  TEmuMachine* machine = g->Fixture.Machine;
  for (int d = 2; d < 4; ++d)
    if (machine->Drives[d]) machine->Drives[d]->Quota = kFuzzQuota;
  EmuCreateDirectory(g->Fixture.Process, "C:\\d");
  const std::uint64_t base = g->Fixture.Allocate(0x10000);
  std::uint64_t at = base;
  const unsigned p = is64 ? 8 : 4;
  for (unsigned n = 0; n < kNameCount; ++n) {
    const std::size_t length = std::strlen(kNames[n]);
    std::vector<std::uint8_t> narrow(kNames[n], kNames[n] + length + 1), wide;
    for (std::size_t i = 0; i <= length; ++i) wide.insert(wide.end(), {std::uint8_t(kNames[n][i]), 0});
    m.Narrow[n] = at;
    g->Fixture.Poke(at, narrow);
    at += 0x100;
    m.Wide[n] = at;
    g->Fixture.Poke(at, wide);
    at += 0x200;
    const std::uint64_t counted = at;
    Put(g, counted, 2 * length, 2);
    Put(g, counted + 2, 2 * length + 2, 2);
    Put(g, counted + p, m.Wide[n], p);
    m.Attributes[n] = counted + 2 * p;
    Put(g, m.Attributes[n], is64 ? 48 : 24, 4);
    Put(g, m.Attributes[n] + 2 * p, counted, p);
    at += 0x100;
  }
  m.Data = at;
  return m;
}

// One argument from the input: a value of a kind file calls meet.
std::uint64_t FileArgument(TInput& in, TApiGuest* g, const TFileGuestMemory& m) {
  const std::uint32_t base = g->Fixture.Process->HandleTable.Base;
  switch (in.Byte() % 10) {
    case 0: return 0;
    case 1: return in.U64();
    case 2: return m.Data + in.Byte() % kDataSize;
    case 3: return base + 4u * (in.Byte() % 16);  // the first handles of the table
    case 4: return m.Narrow[in.Byte() % kNameCount];
    case 5: return m.Wide[in.Byte() % kNameCount];
    case 6: return m.Attributes[in.Byte() % kNameCount];
    case 7: {
      static constexpr std::uint64_t kSpecial[] = {~0ULL, ~0ULL - 1, 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFF5,
                                                   3, 7, 11, 0x80000000, 0x7FFFFFFFFFFFFFFF};
      return kSpecial[in.Byte() % (sizeof kSpecial / sizeof kSpecial[0])];
    }
    case 8: return in.Byte();
    default: return 0x10 + in.Byte();  // an address no guest memory holds
  }
}

// Closes the file handles a run of calls left and deletes what it made, so
// the next input starts from the same file system.
void ForgetFiles(TApiGuest* g) {
  TEmuProcess* process = g->Fixture.Process;
  const TEmuHandleTable& table = process->HandleTable;
  const std::uint32_t entries = table.BlockCount * EMU_HANDLE_BLOCK_ENTRIES;
  for (std::uint32_t i = 0; i < entries; ++i) {
    const TEmuHandle h = table.Base + 4 * i;
    TEmuHandleEntry* e = EmuGetHandleEntry(process, h);
    if (e && e->Object && e->Object->Type == EMU_OBJ_FILE) EmuCloseHandle(process, h);
  }
  for (const char* name : {"C:\\f0", "C:\\f1.bin", "C:\\f2", "C:\\d\\f3"}) EmuDeleteFile(process, name);
}

void FileCalls(TInput& in) {
  static TApiGuest* guests[2] = {new TApiGuest(false, nullptr), new TApiGuest(true, nullptr)};
  while (!in.Empty()) {
    const bool is64 = in.Byte() & 1;
    TApiGuest* g = guests[is64];
    const TFileGuestMemory& m = FileMemory(g, is64);
    TCpuContext* cpu = g->Cpu;
    // The data area takes the input's bytes: offsets, OVERLAPPED records,
    // information records and buffers.
    std::vector<std::uint8_t> data(kDataSize);
    for (std::uint8_t& b : data) b = in.Byte();
    g->Fixture.Poke(m.Data, data);
    const unsigned which = in.Byte() % kFileExportCount;
    std::uint64_t arguments[11];
    for (std::uint64_t& a : arguments) a = FileArgument(in, g, m);
    if (!is64)
      for (std::uint64_t& a : arguments) a &= 0xFFFFFFFFu;
    // The arguments as the stub leaves them: registers and the stack above
    // the home area (64-bit), or the stack (32-bit).
    const std::uint64_t stack = g->StackTop - 0x100;
    if (is64) {
      cpu->Gpr[CPU_RCX] = arguments[0];
      cpu->Gpr[CPU_RDX] = arguments[1];
      cpu->Gpr[CPU_R8] = arguments[2];
      cpu->Gpr[CPU_R9] = arguments[3];
      for (unsigned i = 4; i < 11; ++i) Put(g, stack + 32 + 8 * (i - 4), arguments[i], 8);
    } else {
      for (unsigned i = 0; i < 11; ++i) Put(g, stack + 4 * i, arguments[i], 4);
    }
    cpu->Gpr[CPU_RSP] = stack - (is64 ? 0x80 : 8);
    cpu->InstructionBytes[0] = 0xF0;
    cpu->InstructionBytes[1] = 0xBB;
    cpu->Length = API_TRAP_LENGTH;
    cpu->Rip = 0x40000;
    // The file calls never branch: they complete, fault or stop on the trap.
    EmuDispatchApiCall(cpu, FileExportId(which), stack);
    if (cpu->Rip != 0x40000 && cpu->Rip != 0x40000u + cpu->Length) std::abort();
    // No file holds more than its volume may charge.
    for (int d = 2; d < 4; ++d) {
      const TEmuVfsVolume* v = g->Fixture.Machine->Drives[d];
      if (v && v->UsedBytes > v->Quota) std::abort();
    }
    EmuDiscardMachineEvents(g->Fixture.Machine);
  }
  for (TApiGuest* g : guests) {
    ForgetFiles(g);
    EmuDiscardMachineEvents(g->Fixture.Machine);
    g->Guest.Thread.ApcCount = 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && data[0] == 'F') {
    TInput files(data + 1, size - 1);
    FileCalls(files);
    return 0;
  }
  // What the calls make (handles, objects, heaps, files, registry values,
  // threads, windows) stays in their guest; kept for a whole run it fills
  // each guest up to the machine's limits (hundreds of megabytes), so the
  // guests are made afresh every kGuestInputs inputs (making them for every
  // input cut the run's pace several times over).
  static std::unique_ptr<TApiGuest> live[2];
  static unsigned inputs = 0;
  if (inputs++ % kGuestInputs == 0) {
    live[0] = std::make_unique<TApiGuest>(false, nullptr);
    live[1] = std::make_unique<TApiGuest>(true, nullptr);
  }
  TApiGuest* guests[2] = {live[0].get(), live[1].get()};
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
    // A raise goes on in guest code that exists (the process's dispatcher,
    // ntdll's body of the raise), never at address 0; one with nowhere to go
    // leaves the thread where it was.
    if (IsRaise(name) && r == CPU_BRANCH && cpu->Rip == 0) std::abort();
    if (IsRaise(name) && !process->KiUserExceptionDispatcher && machine->EventHead &&
        machine->EventHead->Kind == EMU_EV_API_UNHANDLED && !onTrap)
      std::abort();
    // Otherwise only a handler that moved RIP itself, loaded a CONTEXT or
    // called a guest procedure (which returns to the stub) leaves the trap.
    if (r != CPU_BRANCH && !LoadsContext(name) && !onTrap && !CallsBackToTrap(cpu)) std::abort();
    // A stop after the call completed tells the run why: an event, or the
    // caller's own thread or process has ended (a second end queues nothing).
    if (r == CPU_STEP_STOP && cpu->Rip != kTrapAt && machine->EventHead == nullptr &&
        !CallerEnded(cpu))
      std::abort();
    EmuDiscardMachineEvents(machine);
  }
  return 0;
}
