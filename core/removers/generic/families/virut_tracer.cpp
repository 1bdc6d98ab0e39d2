// The two code walkers of the Virut remover. The trial run executes guest
// code for a short while in the stopped thread's own processor, with its
// memory callbacks replaced so that nothing but its stack page, its
// exception-list head and one dword of the traced code is really written,
// and says whether the code writes into the virus body like a decryptor
// loop; everything it touched is put back afterwards. The static walker
// decodes instructions with the disassembler and follows calls, jumps,
// returns, pushes and pops of registers without executing anything.
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "families/virut.h"
#include "machine/run/client.h"
#include "machine/machine.h"
#include "machine/run/run_loop.h"
#include "platform/le_bytes.h"
#include "remover/framework/remover.h"

namespace {

// The cast is unchecked, so the remover must be running with the Virut descriptor when any
// function here is called.
TVirutDescriptor* State(TRemoverEx* remover) { return static_cast<TVirutDescriptor*>(remover->Descriptor); }

// The callbacks are handed only the processor context, so they find the record of the run in this
// slot. Virut_TraceRun fills it before it installs them.
TVirutTrial* TrialOf(TCpuContext* cpu) { return static_cast<TVirutTrial*>(EmuGetCpuSlot(cpu, VIRUT_TRIAL_SLOT)); }

// RangeEnd itself is excluded: an instruction pointer there is already past the traced code.
bool InRange(uint32_t ip, const TVirutTrial* t) { return ip >= t->RangeStart && ip < t->RangeEnd; }

// Whether [address, address + size] lies inside [start, end], both ends
// included.
bool WithinBoth(uint64_t address, uint64_t size, uint64_t start, uint64_t end) {
  // The sum is made in 64 bits so that it cannot wrap: a 4-byte store at 0xFFFFFFFE ends at
  // 0x100000002, which is above every 32-bit end.
  return address >= start && address + size <= end;
}

// Answered by a callback that finds no record, since without one it has no saved callback to
// forward to.
constexpr TCpuStatus kNoRecord = CPU_FAULT_GP;
// The write hook returns this too, in place of a memory status, for a store that ends the trial.
constexpr uint8_t kStop = CPU_STEP_STOP;
// A step status above this is neither a completed instruction, a branch
// nor an interrupted string loop.
constexpr TCpuStatus kLastPlainStatus = 10;
constexpr uint32_t kTrialTraceFlags = EMU_TRACE_EXCEPTION;
constexpr uint32_t kChunk = 4096;
// A call or jump with its displacement takes five bytes, so one starting in the last four bytes of
// a chunk is read with the next chunk.
constexpr uint32_t kChunkOverlap = 4;

// Trial runs of this thread of the host program: one at a time, never one
// inside another.
thread_local bool TrialRunning = false;

}  // namespace

// Reads go through the installed callback, which during a trial is Virut_TraceReadHook. A failed
// read counts as no match, so the instruction is then left to run normally.
bool Virut_IsJunkApiCall(TCpuContext* cpu) {
  if (!cpu || !cpu->ReadData) return false;
  uint8_t code[2];
  if (cpu->ReadData(cpu, cpu->Seg[CPU_SEG_CS].Base + static_cast<uint32_t>(cpu->Rip), 2, code) != CPU_DONE)
    return false;
  if (code[0] != 0xFF || code[1] != 0x15) return false;
  uint8_t stack[32];
  if (cpu->ReadData(cpu, cpu->Seg[CPU_SEG_SS].Base + static_cast<uint32_t>(cpu->Gpr[CPU_RSP]), sizeof stack,
                    stack) != CPU_DONE)
    return false;
  for (uint32_t i = 0; i < 8; ++i) {
    const uint32_t value = LoadLe32(stack + 4 * i);
    // Clearing the lowest set bit must leave nothing: 0 and 0x40 pass, while 0x41 & 0x40 leaves
    // 0x40 and fails.
    if (value & (value - 1)) return false;
  }
  return true;
}

// Lets the run go on only while the status is plain and Rip stays in the traced range. The
// callback that was installed before the trial still does its work in between, and its answer is
// passed on.
uint8_t Virut_TraceStepHook(TCpuContext* cpu, TCpuStatus status) {
  TVirutTrial* trial = TrialOf(cpu);
  if (!trial) return kNoRecord;
  if (status > kLastPlainStatus) return kStop;
  if (!InRange(static_cast<uint32_t>(cpu->Rip), trial)) return kStop;
  const uint8_t answer = trial->SavedOnStep ? trial->SavedOnStep(cpu, status) : uint8_t{CPU_DONE};
  // The trial is this thread's alone: no other thread runs in its place.
  if (answer == EMU_STEP_ANSWER_SWITCH) return kStop;
  // Tested again because the saved callback gets the context and may have moved Rip.
  if (!InRange(static_cast<uint32_t>(cpu->Rip), trial)) return kStop;
  // FF 15 with its 32-bit address is six bytes long. Only Rip moves on, so the API is not entered
  // and the eight dwords stay on the stack.
  if (Virut_IsJunkApiCall(cpu)) cpu->Rip = static_cast<uint32_t>(cpu->Rip + 6);
  return answer;
}

// Traced code reads real memory. A body store that the write hook dropped is therefore not seen by
// later reads, which still get the old bytes.
TCpuStatus Virut_TraceReadHook(TCpuContext* cpu, uint64_t address, uint64_t size, void* buffer) {
  TVirutTrial* trial = TrialOf(cpu);
  if (!trial) return kNoRecord;
  const TCpuStatus st = trial->SavedReadData(cpu, address, size, buffer);
  // A read-modify-write then stores through WriteData, and so through the
  // write hook, rather than straight into the page it read.
  cpu->NoDirectWrite |= 1;
  return st;
}

// Sorts each store into one of three kinds: really made, dropped but remembered by the address of
// its instruction, or ending the run. A loop storing from 0x401020 sets FirstWriter on its first
// pass and LoopFound on its second. Two different writers are remembered; a third one ends the run
// with nothing found.
TCpuStatus Virut_TraceWriteHook(TCpuContext* cpu, uint64_t address, uint64_t size, const void* buffer) {
  TVirutTrial* trial = TrialOf(cpu);
  if (!trial) return kNoRecord;
  if (WithinBoth(address, size, trial->StackPageStart, trial->StackPageEnd) ||
      (size == 4 && address == trial->ExceptionListAddress))
    return trial->SavedWriteData(cpu, address, size, buffer);
  // Only the first dword stored into the range is really written. If the range lies inside the
  // body, that store is not counted as a writer, so a loop storing there needs three passes
  // instead of two to be found.
  if (size == 4 && !trial->RangeWriteUsed && WithinBoth(address, size, trial->RangeStart, trial->RangeEnd)) {
    trial->RangeWriteUsed = 1;
    return trial->SavedWriteData(cpu, address, size, buffer);
  }
  // A store that is neither allowed above nor wholly inside the body cannot be made or ignored, so
  // the trial ends.
  if (!WithinBoth(address, size, trial->BodyStart, trial->BodyEnd)) return kStop;
  const uint32_t writer = static_cast<uint32_t>(cpu->Rip);
  // Zero marks an unused writer field, hence the tests for non-zero before each comparison.
  if ((trial->FirstWriter && writer == trial->FirstWriter) || (trial->SecondWriter && writer == trial->SecondWriter)) {
    trial->LoopFound = 1;
    return kStop;
  }
  if (!trial->FirstWriter) {
    trial->FirstWriter = writer;
  } else if (!trial->SecondWriter) {
    trial->SecondWriter = writer;
  } else {
    return kStop;
  }
  // Dropped: the body stays as it is.
  return CPU_DONE;
}

namespace {

// Everything a trial run may change, and its putting back: the processor
// context (callbacks and slot included), the stack page, the traced range
// and the exception-list head. Restored on every way out.
class TTrialScope {
 public:
  // Must be built before the callbacks and the slot are replaced, because the context copied here
  // is what the destructor puts back.
  TTrialScope(TRemoverEx* remover, uint32_t rangeStart, uint32_t rangeLength, uint32_t stackPage, uint32_t teb)
      : Remover(remover),
        Cpu(remover->Cpu),
        RangeStart(rangeStart),
        StackPage(stackPage),
        Teb(teb),
        SavedCpu(std::make_unique<TCpuContext>()),
        Range(rangeLength),
        Stack(VIRUT_TRACE_WINDOW) {
    std::memcpy(static_cast<void*>(SavedCpu.get()), static_cast<const void*>(Cpu), sizeof(TCpuContext));
    // The counts remember how much could be read, as a span may be only partly readable. The
    // destructor writes back no more than that.
    StackCount = remover->ReadGuestMemory(StackPage, Stack.data(), VIRUT_TRACE_WINDOW);
    RangeCount = Virut_ReadGuestSpan(remover, RangeStart, Range.data(), rangeLength);
    TebCount = Teb ? remover->ReadGuestMemory(Teb, TebBytes, 4) : 0;
    TrialRunning = true;
  }
  // Guest memory goes back first, then the whole context, which also removes the trial's callbacks
  // and the pointer to its record.
  ~TTrialScope() {
    if (TebCount == 4) Remover->WriteGuestMemory(Teb, TebBytes, 4);
    if (RangeCount) Remover->WriteGuestMemory(RangeStart, Range.data(), RangeCount);
    if (StackCount) Remover->WriteGuestMemory(StackPage, Stack.data(), StackCount);
    std::memcpy(static_cast<void*>(Cpu), static_cast<const void*>(SavedCpu.get()), sizeof(TCpuContext));
    TrialRunning = false;
  }
  TTrialScope(const TTrialScope&) = delete;
  TTrialScope& operator=(const TTrialScope&) = delete;

 private:
  TRemoverEx* Remover;
  TCpuContext* Cpu;
  uint32_t RangeStart;
  uint32_t StackPage;
  uint32_t Teb;
  std::unique_ptr<TCpuContext> SavedCpu;
  std::vector<uint8_t> Range;
  std::vector<uint8_t> Stack;
  uint8_t TebBytes[4] = {};
  uint32_t StackCount = 0;
  uint32_t RangeCount = 0;
  uint32_t TebCount = 0;
};

// The scope saves and restores the context with memcpy, which is valid only for a trivially
// copyable type.
static_assert(std::is_trivially_copyable_v<TCpuContext>);

}  // namespace

bool Virut_TraceRun(TRemoverEx* remover, uint32_t start, uint32_t rangeStart, uint32_t rangeEnd, uint32_t bodyStart,
                    uint32_t bodyEnd) {
  if (!remover || !remover->Cpu || !remover->Session || !remover->Thread || TrialRunning) return false;
  // The first test also keeps the unsigned subtraction from wrapping when the end lies below the
  // start.
  if (rangeEnd <= rangeStart || rangeEnd - rangeStart > VIRUT_TRACE_WINDOW) return false;
  // A stop still waiting for the event loop would be taken by the trial's
  // run call instead.
  if (remover->Session->EventHead) return false;
  TVirutDescriptor* state = State(remover);
  if (state->TrialRuns >= VIRUT_MAX_TRIAL_RUNS) return false;
  // Counted before the remaining checks, so an attempt refused below uses up one of the file's
  // trials as well.
  ++state->TrialRuns;
  TCpuContext* cpu = remover->Cpu;
  if (!cpu->ReadData || !cpu->WriteData || !cpu->OnStep) return false;
  TEmuThreadStatus status{};
  EmuGetThreadStatus(remover->Thread, &status);
  // A 32-bit thread's exception-list head is the first dword of its TEB. An address without room
  // for that dword below 4 GB becomes 0, and the scope then saves nothing for it.
  const uint32_t teb = status.TebAddress <= UINT32_MAX - 4 ? static_cast<uint32_t>(status.TebAddress) : 0;
  // With a stack pointer of 0x0012FF7C the page is 0x0012F000 to 0x00130000. Pushes that cross
  // below it are no longer stack stores to the write hook.
  const uint32_t stackPage = static_cast<uint32_t>(cpu->Gpr[CPU_RSP]) & ~uint32_t{0xFFF};

  // Declared outside the scope's block so that LoopFound can still be read once the guest has been
  // restored.
  TVirutTrial trial{};
  trial.SavedWriteData = cpu->WriteData;
  trial.SavedReadData = cpu->ReadData;
  trial.SavedOnStep = cpu->OnStep;
  trial.RangeStart = rangeStart;
  trial.RangeEnd = rangeEnd;
  trial.StackPageStart = stackPage;
  trial.StackPageEnd = stackPage + VIRUT_TRACE_WINDOW;
  trial.ExceptionListAddress = teb;
  trial.ExceptionListEnd = teb + 4;
  // Rounded down to 16 bytes, so 0x40500B becomes 0x405000 and stores just before the body's start
  // count as body stores.
  trial.BodyStart = bodyStart & ~uint32_t{15};
  trial.BodyEnd = bodyEnd;
  {
    TTrialScope scope(remover, rangeStart, rangeEnd - rangeStart, stackPage, teb);
    EmuSetCpuSlot(cpu, VIRUT_TRIAL_SLOT, &trial);
    cpu->ReadData = Virut_TraceReadHook;
    cpu->WriteData = Virut_TraceWriteHook;
    cpu->OnStep = Virut_TraceStepHook;
    cpu->Rip = start;
    TEmuMachineEvent event{};
    // The event and the result are not looked at, since the record alone carries the answer. The
    // budget ends loops that never store into the body.
    EmuRun(remover->Session, &event, kTrialTraceFlags, VIRUT_TRIAL_BUDGET);
  }
  return trial.LoopFound != 0;
}

// ---------------------------------------------------------------- static walker

void TVirutTracer::Init(uint32_t hostStart, uint32_t hostEnd, uint32_t bodyStart, uint32_t bodyEnd, uint32_t start,
                        uint32_t stepLimit) {
  HostStart = hostStart;
  HostEnd = hostEnd;
  BodyStart = bodyStart;
  BodyEnd = bodyEnd;
  Start = start;
  // Visited has VIRUT_TRACER_STEPS entries and Step checks only StepLimit, so this cap keeps its
  // writes inside the array.
  StepLimit = stepLimit < VIRUT_TRACER_STEPS ? stepLimit : VIRUT_TRACER_STEPS;
  std::memset(&Instruction, 0, sizeof Instruction);
  // A register is known only after a pop of a known value; until then a jump through it ends the
  // walk.
  for (uint32_t& r : Regs) r = VIRUT_UNKNOWN;
  Current = start;
  Next = Target = 0;
  StackDepth = 0;
  VisitedCount = 0;
}

// True for an address beyond the host range or inside the body. Both ranges include their end
// address here.
bool TVirutTracer::IsOutside(uint32_t address) const {
  return address < HostStart || address > HostEnd || (address >= BodyStart && address <= BodyEnd);
}

bool TVirutTracer::WasVisited(uint32_t address) const {
  for (uint32_t i = 0; i < VisitedCount; ++i)
    if (Visited[i] == address) return true;
  return false;
}

// Decodes one instruction and sets Next, where the walk goes on, and Target, where a branch leads.
// They are equal for straight code and for jumps that are followed, and differ for a conditional
// jump with a non-zero displacement. False means that the walk cannot go on: the limit, the
// decoder, the small stack or an unknown register stopped it.
bool TVirutTracer::Step(TCpuContext* cpu, uint32_t address) {
  if (VisitedCount >= StepLimit) return false;
  Visited[VisitedCount++] = address;
  Instruction.FetchAddress = address;
  Instruction.InstructionAddress = address;
  Instruction.LookupSymbol = nullptr;
  Instruction.AfterFormat = nullptr;
  Instruction.Mode = DIS_MODE_32;
  Instruction.PrefixText[0] = Instruction.OperandText[0] = Instruction.Text[0] = 0;
  Current = address;
  if (DisDecode(cpu, &Instruction) != DIS_STATUS_OK) return false;
  Next = Current + Instruction.Length;
  const uint32_t immediate = static_cast<uint32_t>(Instruction.Immediate);
  const uint8_t op = Instruction.Bytes[0];
  Target = Next;
  if (op == 0x0F) {
    // Of the two-byte opcodes only the near conditional jumps, 0F 80 to 0F 8F, are accepted.
    if (Instruction.Bytes[1] < 0x80 || Instruction.Bytes[1] > 0x8F) return false;
    Target = Next + immediate;
  } else if (op >= 0x70 && op <= 0x7F) {
    Target = Next + immediate;
  } else if (op >= 0x50 && op <= 0x57) {
    if (StackDepth == VIRUT_TRACER_STACK) return false;
    // The low three opcode bits are the register number, so 55 pushes Regs[5]. An unknown value is
    // pushed as unknown.
    Stack[StackDepth++] = Regs[op & 7];
  } else if (op >= 0x58 && op <= 0x5F) {
    if (StackDepth == 0) return false;
    Regs[op & 7] = Stack[--StackDepth];
  } else if (op == 0xC3) {
    if (StackDepth == 0) return false;
    Next = Target = Stack[--StackDepth];
  } else if (op == 0xE8 || op == 0xE9 || op == 0xEB) {
    if (op == 0xE8) {
      if (StackDepth == VIRUT_TRACER_STACK) return false;
      // The return address makes the call-and-pop idiom work: a call at 0x405000 pushes 0x405005,
      // and a later 5D pops that into Regs[5].
      Stack[StackDepth++] = Current + 5;
    }
    // The 32-bit sum wraps for backward branches: E8 at 0x405000 with 0xFFFFFFF0 leads to
    // 0x404FF5.
    Next = Target = Current + Instruction.Length + immediate;
  } else if (op == 0xFF) {
    const uint8_t modrm = Instruction.Bytes[1];
    // FF E0 to FF E7 are jumps through a register. Other FF forms, such as a call through memory,
    // are stepped over as straight code.
    if (modrm >= 0xE0 && modrm <= 0xE7) {
      uint32_t& reg = Regs[modrm & 7];
      if (reg == VIRUT_UNKNOWN) return false;
      Next = Target = reg;
      reg = VIRUT_UNKNOWN;
    }
  }
  return true;
}

// Follows the code from the address and answers true once it has passed a near call and later a
// PUSHAD (60), within 64 instructions. Nothing is executed, so guest state needs no restoring.
bool Virut_TraceToBody(TRemoverEx* remover, uint32_t address) {
  if (!remover || !remover->Cpu) return false;
  const TVirutDescriptor* state = State(remover);
  // Kept on the heap because Visited alone takes 16 KB.
  auto tracer = std::make_unique<TVirutTracer>();
  tracer->Init(state->HostRangeStart, state->HostRangeEnd, state->BodyStart, state->BodyEnd, address,
               VIRUT_WALK_STEPS);
  bool seenCall = false;
  for (uint32_t round = 0; round < VIRUT_WALK_STEPS; ++round) {
    if (!tracer->Step(remover->Cpu, address)) return false;
    address = tracer->Next;
    // Gives up at a conditional jump, whose outcome is unknown here, at a step into host code
    // outside the body, and at a repeated address, which would be a loop.
    if (tracer->Next != tracer->Target || !tracer->IsOutside(tracer->Next) || tracer->WasVisited(tracer->Next))
      return false;
    const uint8_t op = tracer->Instruction.Bytes[0];
    if (op == 0xE8 && !seenCall) {
      seenCall = true;
    } else if (op == 0x60 && seenCall) {
      return true;
    }
  }
  return false;
}

// Looks at every byte position for E8 or E9 without decoding instructions, so chance matches are
// expected and the walkers have to confirm each one. Returns the address of the first confirmed
// call or jump, or 0.
uint32_t Virut_FindJumpIntoBody(TRemoverEx* remover, uint32_t start) {
  if (!remover) return 0;
  TVirutDescriptor* state = State(remover);
  const uint32_t end = state->EntrySectionEnd;
  std::vector<uint8_t> chunk(kChunk);
  for (uint32_t at = start; at < end;) {
    const uint32_t want = end - at < kChunk ? end - at : kChunk;
    const uint32_t got = Virut_ReadGuestSpan(remover, at, chunk.data(), want);
    if (got <= kChunkOverlap) break;
    // Every position that leaves 4 bytes after it.
    for (uint32_t i = 0; i + kChunkOverlap < got; ++i) {
      if (chunk[i] != 0xE8 && chunk[i] != 0xE9) continue;
      const uint32_t displacement = LoadLe32(chunk.data() + i + 1);
      if (displacement == 0) continue;
      const uint32_t position = at + i;
      const uint32_t target = position + displacement + 5;
      // Only forward targets count, and a sum that wrapped is dropped too. From 0x401000 a
      // displacement of 0x3FFB gives 0x405000.
      if (target <= position) continue;
      // A target within the entry section is tried over the whole traced part, as the decryptor
      // may jump about in it.
      if (target >= state->TraceStart && target <= end &&
          Virut_TraceRun(remover, target, state->TraceStart, end, state->BodyStart, state->BodyEnd))
        return position;
      // A target in the body gets a 256-byte window. The static walk comes second, runs only if
      // the trial finds nothing, and does not count against the trial limit.
      if (target >= state->BodyStart && target < state->BodyEnd && uint64_t{target} + VIRUT_TRIAL_SPAN <= UINT32_MAX &&
          (Virut_TraceRun(remover, target, target, target + VIRUT_TRIAL_SPAN, state->BodyStart, state->BodyEnd) ||
           Virut_TraceToBody(remover, target)))
        return position;
    }
    if (got < want) break;
    // After 4096 bytes, positions 0 to 4091 have been tested and the next chunk starts at 4092. At
    // the section's end four bytes remain, and the length test above ends the loop.
    at += got - kChunkOverlap;
  }
  return 0;
}
