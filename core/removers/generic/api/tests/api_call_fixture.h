// Calls emulated exports by name the way a guest does: a machine with one
// process (TEB, stack, handle table, default heap) and thread, the export's
// real stub bytes from the built-in image copied into guest code, the
// arguments laid out by the calling convention (32-bit stack, or RCX, RDX,
// R8, R9 and the stack above the home area), a return address on an INT3,
// and the thread's processor run until the call returns. Every trap of the
// stub goes to EmuDispatchApiCall; a chunked call traps again and again
// until it is done.
//
//   TApiCallFixture f(/*is64=*/false);
//   TApiCallResult r = f.Call("kernel32!VirtualProtect", {base, 0x1000, 4, old});
//   EXPECT_TRUE(r.Returned); EXPECT_EQ(r.Rax, 1u); EXPECT_EQ(r.LastError, 0u);
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/api_catalogue.h"
#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/tests/api_test_support.h"
#include "machine/memory/guest_memory.h"
#include "machine/memory/heap.h"
#include "machine/machine.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"
#include "machine/tests/process_fixture.h"
#include "machine/processes/thread.h"
#include "machine/memory/virtual_memory.h"

// The bitness a table-driven test is running, for its failure messages.
inline std::string CallMode(bool is64) { return is64 ? " 64-bit" : " 32-bit"; }
// A C function's int result: the low half of the result register, signed.
inline std::int32_t IntResult(std::uint64_t rax) { return std::int32_t(std::uint32_t(rax)); }
// CreateProcess's creation flag that starts the first thread suspended.
inline constexpr std::uint32_t kCreateSuspended = 0x4;

struct TApiCallResult {
  bool Returned = false;        // the call came back to its return address
  TCpuStatus Stop = CPU_DONE;   // otherwise: what stopped it (a handler result or fault)
  std::uint64_t Rax = 0;        // the result register (32-bit guests: its low half)
  std::uint32_t LastError = 0;  // the TEB's LastErrorValue after the call
  std::uint32_t LastStatus = 0; // the TEB's LastStatusValue after the call
  bool Carry = false;           // the carry flag after the call
  std::uint64_t StackPointer = 0;
  std::uint64_t StackBefore = 0;  // the stack pointer before the arguments went on
  std::uint32_t Traps = 0;        // dispatched traps of the stub (pieces of a chunked call)
};

class TApiCallFixture {
 public:
  // Sentinels the TEB's error fields hold before each call.
  static constexpr std::uint32_t kErrorBefore = 0x5A5A5A5A;
  static constexpr std::uint32_t kStatusBefore = 0x6B6B6B6B;
  static constexpr std::uint64_t kRaxBefore = 0xA5A5A5A5;

  explicit TApiCallFixture(bool is64) : Is64(is64) {
    Process = NewProcess();
    Thread = NewThread(Process);
    Cpu = &Thread->Cpu;
  }
  TApiCallFixture(const TApiCallFixture&) = delete;
  TApiCallFixture& operator=(const TApiCallFixture&) = delete;

  TEmuMachine* Machine() { return Machines.Machine; }

  // A process of the fixture's bitness with a default heap.
  TEmuProcess* NewProcess() {
    TEmuProcess* p = nullptr;
    Machines.Spec.Is64 = Is64;
    EXPECT_EQ(Machines.Create(&p), 0);
    if (!p) return nullptr;
    if (!p->DefaultHeap) {
      EXPECT_NE(EmuCreateHeap(p, 0x100000, 0x10000, EMU_HEAP_GROWABLE), nullptr);
    }
    return p;
  }

  // A thread of `process` whose processor runs guest code of the process.
  TEmuThread* NewThread(TEmuProcess* process) {
    TEmuThread* t = Machines.Thread(process);
    EXPECT_NE(t, nullptr);
    if (!t) return nullptr;
    TCpuContext* c = &t->Cpu;
    EmuAttachCpu(c, process, t);
    c->OnStep = &TApiCallFixture::OnStep;
    c->HostSlot5 = this;
    c->Options = CPU_OPT_FAST_FETCH;
    if (Is64) {
      c->Mode = CPU_MODE_LONG;
      c->StackSize = 8;
      for (int s = 0; s < 6; ++s) c->Seg[s] = {0, ~0ULL, 0xF3, 0x20, 0x2B};
      c->Seg[CPU_SEG_CS] = {0, ~0ULL, 0xFA, 0x20, 0x33};
    } else {
      c->Mode = CPU_MODE_PROT32;
      c->StackSize = 4;
      for (int s = 0; s < 6; ++s) c->Seg[s] = {0, 0xFFFFFFFF, 0xF3, 0xC0, 0x23};
      c->Seg[CPU_SEG_CS] = {0, 0xFFFFFFFF, 0xFB, 0xC0, 0x1B};
      c->Seg[CPU_SEG_FS] = {t->TebAddress, 0xFFF, 0xF3, 0x40, 0x3B};
    }
    c->Cr[0] = 0x80010031;
    Stacks[t] = Allocate(process, 0x40000) + 0x40000 - 0x100;
    CodePage(process);
    return t;
  }

  // Committed private memory of a process (the fixture's when null).
  std::uint64_t Allocate(TEmuProcess* process, std::uint64_t size, std::uint32_t protection = 0x04,
                         std::uint64_t at = 0) {
    std::uint64_t base = at;
    if (EmuAllocateVirtualMemory(process, &base, size, size, 0x3000 | 0x20000, protection, 7) != 0)
      return 0;
    return base;
  }
  std::uint64_t Allocate(std::uint64_t size, std::uint32_t protection = 0x04, std::uint64_t at = 0) {
    return Allocate(Process, size, protection, at);
  }

  // Guest memory through the process's outside accessor (no protection).
  void Poke(std::uint64_t address, const std::vector<std::uint8_t>& bytes, TEmuProcess* p = nullptr) {
    if (bytes.empty()) return;
    std::uint64_t done = 0;
    EmuAccessGuestMemory(&(p ? p : Process)->MemoryAccessor, CPU_ACCESS_WRITE, address,
                         bytes.size(), const_cast<std::uint8_t*>(bytes.data()), &done);
  }
  void PokeLe(std::uint64_t address, std::uint64_t value, unsigned width, TEmuProcess* p = nullptr) {
    std::vector<std::uint8_t> b(width);
    for (unsigned i = 0; i < width; ++i) b[i] = std::uint8_t(value >> (8 * i));
    Poke(address, b, p);
  }
  std::vector<std::uint8_t> Peek(std::uint64_t address, std::size_t size, TEmuProcess* p = nullptr) {
    std::vector<std::uint8_t> out(size);
    EmuAccessGuestMemory(&(p ? p : Process)->MemoryAccessor, CPU_ACCESS_READ, address, size,
                         out.data(), nullptr);
    return out;
  }
  std::uint64_t PeekLe(std::uint64_t address, unsigned width, TEmuProcess* p = nullptr) {
    std::vector<std::uint8_t> b = Peek(address, width, p);
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= std::uint64_t(b[i]) << (8 * i);
    return v;
  }
  unsigned PointerSize() const { return Is64 ? 8 : 4; }

  // The export's API id ("dll!name").
  static TApiId IdOf(const std::string& qualified, const TApiExport** recordOut = nullptr) {
    const std::size_t bang = qualified.find('!');
    const std::string dll = qualified.substr(0, bang) + ".dll";
    const std::string name = qualified.substr(bang + 1);
    const TApiDllRow* row = ApiFindDllRow(dll.c_str());
    if (!row) return 0;
    const std::int32_t i = ApiFindExportIndex(row, name.c_str());
    if (i < 0) return 0;
    if (recordOut) *recordOut = &row->Exports[i];
    return ApiMakeId(static_cast<std::uint32_t>(row - g_ApiDllRows) + 1, std::uint32_t(i));
  }

  // Calls the export on the fixture's thread (or `thread`).
  TApiCallResult Call(const std::string& qualified, const std::vector<std::uint64_t>& args,
                      TEmuThread* thread = nullptr, std::uint64_t steps = 100000) {
    TApiCallResult r;
    TEmuThread* t = thread ? thread : Thread;
    TCpuContext* c = &t->Cpu;
    const TApiExport* record = nullptr;
    const TApiId id = IdOf(qualified, &record);
    EXPECT_NE(id, 0u) << qualified;
    if (!id) return r;
    const std::uint64_t stub = StubFor(t->Process, qualified, id, record);
    EXPECT_NE(stub, 0u) << qualified;
    if (!stub) return r;
    const std::uint64_t top = Stacks[t];
    SetLastErrorFields(t, kErrorBefore, kStatusBefore);
    for (unsigned i = 0; i < 16; ++i) c->Gpr[i] = 0x1000 + i * 0x10;
    c->Gpr[CPU_RAX] = kRaxBefore;
    c->Rflags = 0x202;
    const std::uint64_t ret = ReturnSite(t->Process);
    if (Is64) {
      static constexpr std::uint8_t kRegs[4] = {CPU_RCX, CPU_RDX, CPU_R8, CPU_R9};
      for (std::size_t i = 0; i < args.size() && i < 4; ++i) c->Gpr[kRegs[i]] = args[i];
      const std::size_t slots = args.size() < 4 ? 4 : args.size();
      const std::uint64_t area = (top - 8 * slots) & ~0xFULL;
      for (std::size_t i = 4; i < args.size(); ++i) PokeLe(area + 8 * i, args[i], 8, t->Process);
      c->Gpr[CPU_RSP] = area - 8;
      PokeLe(area - 8, ret, 8, t->Process);
      r.StackBefore = area;
    } else {
      std::size_t inRegisters = 0;
      const std::uint8_t convention = record->Convention & API_CONV_REGISTERS;
      if (convention == 2 || convention == 3) {
        inRegisters = convention == 2 ? 1 : 2;
        if (args.size() > 0) c->Gpr[CPU_RCX] = std::uint32_t(args[0]);
        if (args.size() > 1 && inRegisters == 2) c->Gpr[CPU_RDX] = std::uint32_t(args[1]);
      }
      std::uint64_t sp = top;
      for (std::size_t i = args.size(); i-- > inRegisters;) {
        sp -= 4;
        PokeLe(sp, std::uint32_t(args[i]), 4, t->Process);
      }
      r.StackBefore = (convention == 1) ? sp : top;
      sp -= 4;
      PokeLe(sp, ret, 4, t->Process);
      c->Gpr[CPU_RSP] = sp;
    }
    c->Rip = stub;
    return Run(t, r, steps);
  }

  // Runs the thread on from where a stopped call left it (after a switch).
  TApiCallResult Resume(TApiCallResult r, TEmuThread* thread = nullptr,
                        std::uint64_t steps = 100000) {
    r.Stop = CPU_DONE;
    return Run(thread ? thread : Thread, r, steps);
  }

  void SetLastErrorFields(TEmuThread* t, std::uint32_t error, std::uint32_t status) {
    PokeLe(t->TebAddress + (Is64 ? API_TEB_LAST_ERROR_64 : API_TEB_LAST_ERROR_32), error, 4,
           t->Process);
    PokeLe(t->TebAddress + (Is64 ? API_TEB_LAST_STATUS_64 : API_TEB_LAST_STATUS_32), status, 4,
           t->Process);
  }

  std::vector<TEmuMachineEvent> Events() {
    std::vector<TEmuMachineEvent> out;
    TEmuMachineEvent e;
    while (EmuTakeMachineEvent(Machine(), &e)) out.push_back(e);
    return out;
  }

  bool Is64;
  TProcessFixture Machines{Is64};
  TEmuProcess* Process = nullptr;
  TEmuThread* Thread = nullptr;
  TCpuContext* Cpu = nullptr;

 private:
  TApiCallResult Run(TEmuThread* t, TApiCallResult r, std::uint64_t steps) {
    TCpuContext* c = &t->Cpu;
    StepsLeft = steps;
    Traps = 0;
    Stop = CPU_DONE;
    CpuRun(c);
    const std::uint64_t ret = ReturnSite(t->Process);
    r.Returned = Stop == CPU_FAULT_BP && (c->Rip == ret || c->Rip == ret + 1);
    r.Stop = r.Returned ? TCpuStatus(CPU_DONE) : Stop;
    r.Rax = Is64 ? c->Gpr[CPU_RAX] : (c->Gpr[CPU_RAX] & 0xFFFFFFFF);
    r.LastError = std::uint32_t(
        PeekLe(t->TebAddress + (Is64 ? API_TEB_LAST_ERROR_64 : API_TEB_LAST_ERROR_32), 4, t->Process));
    r.LastStatus = std::uint32_t(PeekLe(
        t->TebAddress + (Is64 ? API_TEB_LAST_STATUS_64 : API_TEB_LAST_STATUS_32), 4, t->Process));
    r.Carry = (c->Rflags & CPU_FLAG_CF) != 0;
    r.StackPointer = c->Gpr[CPU_RSP];
    r.Traps += Traps;
    return r;
  }

  // The stub hook: a #UD on LOCK MOV EBX, imm32 goes to the dispatcher;
  // INT3 at the return site ends the call; anything else stops and is kept.
  static std::uint8_t OnStep(TCpuContext* cpu, TCpuStatus status) {
    auto* self = static_cast<TApiCallFixture*>(cpu->HostSlot5);
    if (--self->StepsLeft == 0) {
      self->Stop = CPU_STEP_BUDGET;
      return CPU_STEP_BUDGET;
    }
    if (status <= CPU_BRANCH) return 0;
    if (status == CPU_FAULT_UD) {
      std::uint8_t trap[6] = {};
      cpu->AccessMemory(cpu, CPU_ACCESS_READ, cpu->Rip, 6, trap, nullptr);
      if (trap[0] == 0xF0 && trap[1] == 0xBB) {
        std::memcpy(cpu->InstructionBytes, trap, 6);
        cpu->Length = 6;
        const TApiId id = trap[2] | trap[3] << 8 | trap[4] << 16 | std::uint32_t(trap[5]) << 24;
        ++self->Traps;
        const std::uint64_t sp = cpu->Gpr[CPU_RSP];
        std::uint8_t before = 0;
        cpu->AccessMemory(cpu, CPU_ACCESS_READ, cpu->Rip - 4, 1, &before, nullptr);
        // The frame form saved EBP (32-bit) or made 0x78 bytes of room
        // (64-bit) before the trap; the pass-through form (66 66 66 90)
        // saved nothing.
        const bool frame = before != 0x66;
        const std::uint64_t arguments =
            cpu->Mode == CPU_MODE_LONG ? (frame ? sp + 0x80 : sp + 8) : (frame ? sp + 8 : sp + 4);
        const std::uint8_t result = EmuDispatchApiCall(cpu, id, arguments);
        if (result == CPU_DONE) return 0;
        self->Stop = result;
        return CPU_STEP_STOP;
      }
    }
    // The system-call stubs of ntdll's Nt exports: served as the run loop
    // serves them.
    if (status == CPU_SYSCALL || status == CPU_SYSENTER) {
      ++self->Traps;
      const std::uint8_t result = EmuSystemCall(cpu, status);
      if (result == CPU_DONE || result == CPU_BRANCH) return 0;
      self->Stop = result;
      return CPU_STEP_STOP;
    }
    self->Stop = status;
    return CPU_STEP_STOP;
  }

  // Code of a process: one page holding the return site, the fast system
  // call pair the 32-bit system-call stubs reach through the shared user
  // page, and the stubs.
  std::uint64_t CodePage(TEmuProcess* p) {
    auto it = Code.find(p);
    if (it != Code.end()) return it->second;
    const std::uint64_t page = Allocate(p, 0x10000, 0x40);
    Poke(page, {0xCC}, p);
    if (!Is64) {
      // KiFastSystemCall (MOV EDX, ESP; SYSENTER; NOPs) and
      // KiFastSystemCallRet.
      Poke(page + 0x10, {0x8B, 0xD4, 0x0F, 0x34, 0x90, 0x90, 0x90, 0x90}, p);
      Poke(page + 0x18, {0xC3}, p);
      p->KiFastSystemCall = page + 0x10;
      p->KiFastSystemCallRet = page + 0x18;
      PokeLe(0x7FFE0300, page + 0x10, 4, p);
      PokeLe(0x7FFE0304, page + 0x18, 4, p);
    }
    Code[p] = page;
    NextStub[p] = 0x40;
    return page;
  }
  std::uint64_t ReturnSite(TEmuProcess* p) { return CodePage(p); }

  // The export's stub bytes from the built-in image, copied once per
  // process.
  std::uint64_t StubFor(TEmuProcess* p, const std::string& qualified, TApiId id,
                        const TApiExport* record) {
    const auto key = std::make_pair(p, id);
    auto it = Stubs.find(key);
    if (it != Stubs.end()) return it->second;
    const std::string dll = qualified.substr(0, qualified.find('!')) + ".dll";
    const TApiDllRow* row = ApiFindDllRow(dll.c_str());
    const TApiBuiltinImage* image = ApiFindBuiltinImage(row->ImageName, Is64 ? 64 : 32);
    if (!image) return 0;
    TApiPeView pe(std::vector<std::uint8_t>(image->Data, image->Data + image->Size));
    const std::vector<std::uint8_t> bytes =
        pe.At(Is64 ? record->StubOffset64 : record->StubOffset32, 32);
    const std::uint64_t page = CodePage(p);
    const std::uint64_t at = page + NextStub[p];
    NextStub[p] += 0x40;
    Poke(at, bytes, p);
    Stubs[key] = at;
    return at;
  }

  std::map<TEmuThread*, std::uint64_t> Stacks;
  std::map<TEmuProcess*, std::uint64_t> Code;
  std::map<TEmuProcess*, std::uint64_t> NextStub;
  std::map<std::pair<TEmuProcess*, TApiId>, std::uint64_t> Stubs;
  std::uint64_t StepsLeft = 0;
  std::uint32_t Traps = 0;
  TCpuStatus Stop = CPU_DONE;
};
