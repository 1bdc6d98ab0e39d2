// A machine with one process whose threads run guest code written into its
// memory, driven through EmuRun.
#pragma once

#include <cstdint>
#include <vector>

#include "machine/processes/exception.h"
#include "machine/run/run_loop.h"
#include "machine/tests/process_fixture.h"
#include "machine/memory/virtual_memory.h"

class TRunFixture : public TProcessFixture {
 public:
  static constexpr std::uint64_t kCode = 0x10000000;
  // The user exception and APC dispatchers: each a `jmp $`.
  static constexpr std::uint64_t kExceptionDispatcher = kCode + 0xF00;
  static constexpr std::uint64_t kApcDispatcher = kCode + 0xF10;

  // `onMachine64`: a 32-bit process on a 64-bit machine.
  explicit TRunFixture(bool is64, std::uint32_t timeSlice = 65536, bool onMachine64 = false)
      : TProcessFixture(is64) {
    if (onMachine64) Machine->Flags = (Machine->Flags & ~EMU_MF_32BIT) | EMU_MF_64BIT;
    Machine->TimeSlice = timeSlice;
    EXPECT_EQ(Create(&Process), 0);
    std::uint64_t base = kCode;
    EXPECT_EQ(EmuAllocateVirtualMemory(Process, &base, 0x10000, 0x10000, 0x3000, 0x40, 0), 0);
    Process->KiUserExceptionDispatcher = kExceptionDispatcher;
    Process->KiUserApcDispatcher = kApcDispatcher;
    Poke(kExceptionDispatcher, {0xEB, 0xFE});
    Poke(kApcDispatcher, {0xEB, 0xFE});
  }

  // A thread that starts at `rip` with no start-up APC.
  TEmuThread* NewThread(std::uint64_t rip) {
    TEmuThread* t = Thread(Process);
    EXPECT_NE(t, nullptr);
    if (!t) return nullptr;
    t->ApcCount = 0;
    t->ApcPending = 0;
    t->Cpu.Rip = rip;
    return t;
  }

  void Poke(std::uint64_t address, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(EmuAccessGuestMemory(&Process->MemoryAccessor, CPU_ACCESS_WRITE, address,
                                   bytes.size(), const_cast<std::uint8_t*>(bytes.data()), nullptr),
              0);
  }
  std::vector<std::uint8_t> Peek(std::uint64_t address, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    EmuAccessGuestMemory(&Process->MemoryAccessor, CPU_ACCESS_READ, address, size, out.data(),
                         nullptr);
    return out;
  }
  std::uint64_t PeekLe(std::uint64_t address, unsigned width) { return Read(Process, address, width); }

  // Hands out every event queued before the guest runs.
  void Drain() {
    TEmuMachineEvent e{};
    while (EmuTakeMachineEvent(Machine, &e)) {
    }
  }

  TEmuMachineEvent Run(std::uint32_t budget, std::uint32_t traceFlags = 0) {
    TEmuMachineEvent e{};
    LastUsed = EmuRun(Machine, &e, traceFlags, budget);
    return e;
  }

  TEmuProcess* Process = nullptr;
  std::uint32_t LastUsed = 0;
};
