// A machine's first process record and module table live in slots of the
// machine's block: each slot serves one record at a time, comes zeroed
// whatever the last record left in it, goes back when its record is
// freed, and a record beyond it comes from the heap. Machines without a
// block (the sanitizer build) take every record from the heap.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "api/api_dispatch.h"
#include "machine/images/module.h"
#include "machine/machine.h"
#include "machine/processes/process.h"

namespace {

TEmuMachine* NewSlotMachine() {
  TEmuMachineConfig config;
  EmuInitMachineConfig(&config, nullptr);
  config.Api = &g_ApiMachineInterface;
  return EmuAllocateMachine(&config);
}

bool SlotBytesZero(const void* p, std::size_t n) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  for (std::size_t i = 0; i < n; ++i)
    if (b[i]) return false;
  return true;
}

TEST(BlockSlots, OneRecordAtATimeZeroedAndGivenBack) {
  for (const TEmuBlockSlot slot : {EMU_SLOT_PROCESS, EMU_SLOT_MODULES}) {
    SCOPED_TRACE(int(slot));
    TEmuMachine* m = NewSlotMachine();
    ASSERT_NE(m, nullptr);
    void* first = EmuTakeBlockSlot(m, slot, 4096);
    if (!m->Block) {
      EXPECT_EQ(first, nullptr);
      EmuTearDownMachine(m);
      continue;
    }
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u);
    EXPECT_TRUE(SlotBytesZero(first, 4096));
    std::memset(first, 0xA5, 4096);
    // Taken: the next record comes from the heap.
    EXPECT_EQ(EmuTakeBlockSlot(m, slot, 16), nullptr);
    // A record that is not the slot's is left to its owner.
    int heapRecord = 0;
    EXPECT_FALSE(EmuGiveBackBlockSlot(m, &heapRecord));
    EXPECT_FALSE(EmuGiveBackBlockSlot(m, nullptr));
    EXPECT_TRUE(EmuGiveBackBlockSlot(m, first));
    EXPECT_FALSE(EmuGiveBackBlockSlot(m, first));  // not twice
    // Too large for the slot: never handed out.
    EXPECT_EQ(EmuTakeBlockSlot(m, slot, EMU_BLOCK_SLOT_BYTES + 1), nullptr);
    void* again = EmuTakeBlockSlot(m, slot, 4096);
    EXPECT_EQ(again, first);
    EXPECT_TRUE(SlotBytesZero(again, 4096));
    std::memset(again, 0x5A, 4096);
    // A later machine in the same block finds the slot free and zeroed.
    EmuTearDownMachine(m);
    m = NewSlotMachine();
    ASSERT_NE(m, nullptr);
    void* later = EmuTakeBlockSlot(m, slot, 4096);
    if (m->Block) {
      ASSERT_NE(later, nullptr);
      EXPECT_TRUE(SlotBytesZero(later, 4096));
      EXPECT_TRUE(EmuGiveBackBlockSlot(m, later));
    }
    EmuTearDownMachine(m);
  }
}

// The processes a machine makes: the first in the slot, a second beside it
// from the heap; freed in either order, the slot serves a third.
TEST(BlockSlots, ProcessesAndModuleTablesTakeTheSlotsInTurn) {
  TEmuMachine* m = NewSlotMachine();
  ASSERT_NE(m, nullptr);
  TEmuProcess* a = EmuCreateMemoryProcess(m, false);
  TEmuProcess* b = EmuCreateMemoryProcess(m, true);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(EmuFindOrAllocModule(a, "C:\\a.dll", nullptr), nullptr);
  ASSERT_NE(EmuFindOrAllocModule(b, "C:\\b.dll", nullptr), nullptr);
  EXPECT_NE(a->Modules, b->Modules);
  EXPECT_EQ(b->Is64Bit, 1);
  EmuDestroyMemoryProcess(a);
  TEmuProcess* c = EmuCreateMemoryProcess(m, false);
  ASSERT_NE(c, nullptr);
  if (m->Block) {
    EXPECT_EQ(static_cast<void*>(c), static_cast<void*>(a));
  }
  EXPECT_EQ(c->Modules, nullptr);
  EXPECT_EQ(c->ExitStatus, 259u);
  ASSERT_NE(EmuFindOrAllocModule(c, "C:\\c.dll", nullptr), nullptr);
  EXPECT_EQ(EmuFindModule(c, "C:\\a.dll", false), nullptr);
  EmuDestroyMemoryProcess(b);
  EmuDestroyMemoryProcess(c);
  EmuTearDownMachine(m);
}

}  // namespace
