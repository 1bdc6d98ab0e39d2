// A machine with one bare process for memory tests, and a guest thread
// whose processor runs on that process's memory.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "api/api_dispatch.h"
#include "cpu/cpu_context.h"
#include "machine/memory/guest_memory.h"
#include "machine/machine.h"
#include "machine/processes/process.h"

class TMachineFixture {
 public:
  explicit TMachineFixture(bool is64Bit = true, std::uint32_t pageBudget = 512) {
    EmuInitMachineConfig(&Config, nullptr);
    Config.Api = &g_ApiMachineInterface;
    Config.PageBudget = pageBudget;
    Machine = EmuAllocateMachine(&Config);
    Process = EmuCreateMemoryProcess(Machine, is64Bit);
  }
  ~TMachineFixture() { EmuTearDownMachine(Machine); }
  TMachineFixture(const TMachineFixture&) = delete;
  TMachineFixture& operator=(const TMachineFixture&) = delete;

  TCpuContext* Accessor() { return &Process->MemoryAccessor; }

  // Reserves and commits `size` bytes anywhere; 0 on failure.
  std::uint64_t Allocate(std::uint64_t size, std::uint32_t protection = 0x04,
                         std::uint64_t at = 0) {
    std::uint64_t base = at;
    if (EmuAllocateVirtualMemory(Process, &base, size, size, 0x3000 | 0x20000, protection, 7) != 0)
      return 0;
    return base;
  }

  void Poke(std::uint64_t address, const std::vector<std::uint8_t>& bytes) {
    std::uint64_t done = 0;
    EmuAccessGuestMemory(Accessor(), CPU_ACCESS_WRITE, address, bytes.size(),
                         const_cast<std::uint8_t*>(bytes.data()), &done);
  }
  std::vector<std::uint8_t> Peek(std::uint64_t address, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    EmuAccessGuestMemory(Accessor(), CPU_ACCESS_READ, address, size, out.data(), nullptr);
    return out;
  }
  std::uint64_t PeekLe(std::uint64_t address, unsigned width) {
    std::vector<std::uint8_t> b = Peek(address, width);
    std::uint64_t v = 0;
    for (unsigned i = 0; i < width; ++i) v |= std::uint64_t(b[i]) << (8 * i);
    return v;
  }

  TEmuMachineConfig Config{};
  TEmuMachine* Machine = nullptr;
  TEmuProcess* Process = nullptr;
};

// A guest thread of the fixture's process: its processor is reset to flat
// 64-bit or 32-bit protected mode and counts steps up to a limit.
struct TGuestThread {
  TEmuThread Thread{};
  std::uint64_t StepsLeft = 0;

  TGuestThread(TEmuProcess* process, bool longMode) {
    Thread.Process = process;
    // Empty lists, as a created thread has them: ending the thread (a guest
    // may call the exports that do) walks them.
    EmuInitList(&Thread.Messages);
    EmuInitList(&Thread.MachineLinks);
    EmuInitList(&Thread.ProcessLinks);
    CpuReset(&Thread.Cpu);
    EmuAttachCpu(&Thread.Cpu, process, &Thread);
    Thread.Cpu.OnStep = &TGuestThread::OnStep;
    Thread.Cpu.HostSlot5 = this;
    Thread.Cpu.Options = CPU_OPT_FAST_FETCH;
    if (longMode) {
      Thread.Cpu.Mode = CPU_MODE_LONG;
      Thread.Cpu.StackSize = 8;
      for (int s = 0; s < 6; ++s) Thread.Cpu.Seg[s] = {0, ~0ULL, 0xF3, 0x20, 0x2B};
      Thread.Cpu.Seg[CPU_SEG_CS] = {0, ~0ULL, 0xFA, 0x20, 0x33};
    } else {
      Thread.Cpu.Mode = CPU_MODE_PROT32;
      Thread.Cpu.StackSize = 4;
      for (int s = 0; s < 6; ++s) Thread.Cpu.Seg[s] = {0, 0xFFFFFFFF, 0xF3, 0xC0, 0x23};
      Thread.Cpu.Seg[CPU_SEG_CS] = {0, 0xFFFFFFFF, 0xFB, 0xC0, 0x1B};
    }
    Thread.Cpu.Cr[0] = 0x80010031;
  }
  // The list of objects a wait made, as the machine frees a thread's.
  ~TGuestThread() { std::free(Thread.WaitObjects); }
  TGuestThread(const TGuestThread&) = delete;
  TGuestThread& operator=(const TGuestThread&) = delete;

  static std::uint8_t OnStep(TCpuContext* cpu, TCpuStatus status) {
    auto* self = static_cast<TGuestThread*>(cpu->HostSlot5);
    if (status > CPU_BRANCH) return CPU_STEP_STOP;
    return --self->StepsLeft == 0 ? CPU_STEP_BUDGET : 0;
  }

  // Runs until `steps` steps are done or a status beyond a branch comes.
  std::uint8_t Run(std::uint64_t steps) {
    StepsLeft = steps;
    return CpuRun(&Thread.Cpu);
  }
};
