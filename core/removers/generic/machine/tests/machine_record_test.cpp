// Machine record: configuration defaults, creation and teardown, the event
// queue and the time model.
#include <gtest/gtest.h>

#include <cstring>

#include "api/api_dispatch.h"
#include "machine/machine.h"
#include "machine/processes/process.h"
#include "machine/tests/machine_fixture.h"

namespace {

// The record is filled with 0xAB bytes before EmuInitMachineConfig runs, so a field the
// initialiser leaves unwritten shows up as garbage and can't pass for zero or null. The defaults
// checked here are the base for other expectations: the start tick 116061 and both FILETIME values
// come back in the time tests.
TEST(MachineConfig, DefaultsAndContent) {
  TEmuMachineConfig c;
  std::memset(&c, 0xAB, sizeof(c));
  auto* stream = reinterpret_cast<TykBasStream*>(&c);  // only stored
  ASSERT_TRUE(EmuInitMachineConfig(&c, stream));
  c.Api = &g_ApiMachineInterface;
  EXPECT_EQ(c.TscBase, 0x24D9F5A63ULL);
  EXPECT_EQ(c.FileTimeBase, 0x01C915933A787B40ULL);
  EXPECT_EQ(c.FrozenFileTime, 0x01C86E32F07BBB40ULL);
  EXPECT_EQ(c.Flags, 0u);
  EXPECT_EQ(c.StartTick, 116061u);
  EXPECT_EQ(c.TimeSlice, 65536u);
  EXPECT_EQ(c.ObjectBudget, 0x100000u);
  EXPECT_EQ(c.HandleLimit, 64u);
  EXPECT_EQ(c.FirstHandle, 196u);
  EXPECT_EQ(c.PageBudget, 512u);
  EXPECT_EQ(c.ThreadLimit, 8u);
  EXPECT_EQ(c.ProcessLimit, 2u);
  EXPECT_EQ(c.IdSeedLow, 231u);
  EXPECT_EQ(c.IdSeedFactor, 0x3A575201u);
  EXPECT_STREQ(c.ComputerName, "QORVA");
  EXPECT_EQ(c.Client, nullptr);
  EXPECT_EQ(c.Sample.Content, stream);
  EXPECT_EQ(c.Sample.Flags, 0u);
  EXPECT_EQ(c.Start.ImagePath, nullptr);
}

// Changes some defaults, then reads the machine's own fields to see that it took over the changed
// values and the untouched ones alike. The page budget has to arrive twice, in the machine and as
// the limit of its frame pool.
TEST(MachineRecord, CopiesConfigurationAndStartsEmpty) {
  TEmuMachineConfig c;
  EmuInitMachineConfig(&c, nullptr);
  c.Api = &g_ApiMachineInterface;
  c.Flags = EMU_MF_64BIT | EMU_MF_NO_NETWORK;
  c.PageBudget = 6144;
  c.ThreadLimit = 80;
  // A null computer name is accepted: the machine then carries the default name, as the check
  // below shows.
  c.ComputerName = nullptr;
  int client = 0;
  c.Client = &client;
  TEmuMachine* m = EmuAllocateMachine(&c);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Flags, EMU_MF_64BIT | EMU_MF_NO_NETWORK);
  EXPECT_EQ(m->TickCount, 116061u);
  EXPECT_EQ(m->PageBudget, 6144u);
  EXPECT_EQ(m->ThreadLimit, 80u);
  EXPECT_EQ(m->IdSeedFactor, 0x3A575201u);
  EXPECT_STREQ(m->ComputerName, "QORVA");
  EXPECT_EQ(m->Client, &client);
  EXPECT_EQ(m->Clock, 0u);
  EXPECT_TRUE(EmuListEmpty(&m->Threads));
  EXPECT_TRUE(EmuListEmpty(&m->Processes));
  EXPECT_TRUE(EmuListEmpty(&m->Objects));
  // The first two 64-bit words have all their bits set and the next two have none, so 128 of the
  // 256 bits start set. NextFallbackId starts at 256, just past the bits of these four words.
  EXPECT_EQ(m->IdBitmap[0], ~0ULL);
  EXPECT_EQ(m->IdBitmap[1], ~0ULL);
  EXPECT_EQ(m->IdBitmap[2], 0u);
  EXPECT_EQ(m->IdBitmap[3], 0u);
  EXPECT_EQ(m->NextFallbackId, 256u);
  EXPECT_EQ(m->AffinityMask, 1u);
  EXPECT_EQ(m->FramePool.Limit, 6144u);
  EXPECT_EQ(m->FramePool.Capacity, 256u);
  EXPECT_EQ(m->FramePool.InUse, 0u);
  EXPECT_EQ(m->EventHead, nullptr);
  EmuTearDownMachine(m);
}

// Events come out first in, first out, and a taken record is used again for a later event.
TEST(MachineEvents, HandedOutInQueueOrderAndRecycled) {
  TMachineFixture f;
  TEmuMachine* m = f.Machine;
  TEmuMachineEvent* first = EmuQueueMachineEvent(m, EMU_EV_IMAGE_MAPPED);
  ASSERT_NE(first, nullptr);
  // The returned pointer is the queued record itself, so a payload written after queueing still
  // reaches whoever takes the event.
  first->ImageInfo.Base = 0x400000;
  TEmuMachineEvent* second = EmuQueueMachineEvent(m, EMU_EV_THREAD_CREATED);
  ASSERT_NE(second, nullptr);

  TEmuMachineEvent out;
  // Filling the output with 0xCC makes the check on Next meaningful: the null found there must
  // have been written by the take.
  std::memset(&out, 0xCC, sizeof(out));
  ASSERT_TRUE(EmuTakeMachineEvent(m, &out));
  EXPECT_EQ(out.Kind, EMU_EV_IMAGE_MAPPED);
  EXPECT_EQ(out.ImageInfo.Base, 0x400000u);
  EXPECT_EQ(out.Next, nullptr);
  ASSERT_TRUE(EmuTakeMachineEvent(m, &out));
  EXPECT_EQ(out.Kind, EMU_EV_THREAD_CREATED);
  EXPECT_FALSE(EmuTakeMachineEvent(m, &out));
  // The tail has to be cleared with the last event, or it would still point at a record that has
  // left the queue.
  EXPECT_EQ(m->EventTail, nullptr);

  // A single-stepping client allocates nothing after warm-up.
  const std::uint32_t records = m->EventCount;
  // EventCount counts records that exist, not events waiting: it is read while the queue is empty,
  // after two events were queued at once. A thousand rounds of one queue and one take must
  // therefore leave it unchanged.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_NE(EmuQueueMachineEvent(m, EMU_EV_STEP), nullptr);
    ASSERT_TRUE(EmuTakeMachineEvent(m, &out));
  }
  EXPECT_EQ(m->EventCount, records);
}

TEST(MachineEvents, DiscardDropsEveryQueuedEvent) {
  TMachineFixture f;
  TEmuMachine* m = f.Machine;
  EmuQueueMachineEvent(m, EMU_EV_STEP);
  EmuQueueMachineEvent(m, EMU_EV_BRANCH);
  EmuQueueIdleEvent(m);
  EmuDiscardMachineEvents(m);
  TEmuMachineEvent out;
  EXPECT_FALSE(EmuTakeMachineEvent(m, &out));
  // The records went to the free list and are reused.
  const std::uint32_t records = m->EventCount;
  EmuQueueMachineEvent(m, EMU_EV_EXCEPTION);
  EXPECT_EQ(m->EventCount, records);
  ASSERT_TRUE(EmuTakeMachineEvent(m, &out));
  EXPECT_EQ(out.Kind, EMU_EV_EXCEPTION);
}

// Tries 100 events more than the queue may hold and counts the non-null results, so each surplus
// call has to report the drop by returning null.
TEST(MachineEvents, QueueIsBoundedAndProducersSurviveDrops) {
  TMachineFixture f;
  TEmuMachine* m = f.Machine;
  std::uint32_t queued = 0;
  for (std::uint32_t i = 0; i < EMU_MAX_QUEUED_EVENTS + 100; ++i)
    if (EmuQueueMachineEvent(m, EMU_EV_STEP)) ++queued;
  EXPECT_EQ(queued, EMU_MAX_QUEUED_EVENTS);
  // Producers that fill payloads cope with a dropped record.
  TCpuContext& cpu = *f.Accessor();
  // With the queue full, this producer passes the null on to its caller. The out-of-memory
  // producer after it has no result to check, so the test only requires that it returns.
  EXPECT_EQ(EmuQueueSuspiciousEvent(&cpu), nullptr);
  EmuQueueOutOfMemoryEvent(&cpu);
  TEmuMachineEvent out;
  // Taking one event makes room for exactly the one that is queued next.
  ASSERT_TRUE(EmuTakeMachineEvent(m, &out));
  EXPECT_NE(EmuQueueSuspiciousEvent(&cpu), nullptr);
}

TEST(MachineEvents, CpuEventsNameTheProcessAndBehaviour) {
  TMachineFixture f;
  TEmuMachine* m = f.Machine;
  // Bits 60 and 62 sit in two separate words. The event must carry both, joined with OR into a
  // single value.
  m->Behaviour = 1ULL << 60;
  m->Behaviour2 = 1ULL << 62;
  TEmuMachineEvent* e = EmuQueueSuspiciousEvent(f.Accessor());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Kind, EMU_EV_SUSPICIOUS);
  EXPECT_EQ(e->Process, f.Process);
  EXPECT_EQ(e->SuspiciousInfo.BehaviourBits, (1ULL << 60) | (1ULL << 62));
  EmuDiscardMachineEvents(m);

  // GetProcAddress events only while asked for.
  EmuQueueProcAddressEvent(f.Accessor());
  TEmuMachineEvent out;
  EXPECT_FALSE(EmuTakeMachineEvent(m, &out));
  m->TraceFlags = EMU_TRACE_PROC_ADDRESS;
  EmuQueueProcAddressEvent(f.Accessor());
  ASSERT_TRUE(EmuTakeMachineEvent(m, &out));
  EXPECT_EQ(out.Kind, EMU_EV_PROC_ADDRESS);
}

TEST(MachineTime, TickCountAndSystemTime) {
  TMachineFixture f;
  TEmuMachine* m = f.Machine;
  // The clock counts instructions, a million to the millisecond, and the division rounds down:
  // 3,500,000 gives 3, and 116061 + 3 = 116064.
  m->Clock = 3500000;
  EXPECT_EQ(EmuGetTickCount(m), 116064u);
  // Until the initial files exist, time stands at the frozen FILETIME.
  EXPECT_EQ(EmuGetSystemTime(m), 0x01C86E32F07BBB40ULL);
  m->Flags |= EMU_MF_TIME_MOVES;
  m->Clock = 0;
  const std::uint64_t t0 = EmuGetSystemTime(m);
  // FILETIME counts units of 100 ns, so a millisecond is 10,000 of them. With the clock at 0,
  // moving time is the base plus the start tick converted to those units.
  EXPECT_EQ(t0, 0x01C915933A787B40ULL + 116061ULL * 10000);
  m->Clock = 1000000;  // one million instructions: 1 ms
  EXPECT_EQ(EmuGetSystemTime(m) - t0, 10000u);
  // The clock's full range divides without overflow.
  m->Clock = 0xFFFFFFFFu;
  // 4,294,967,295 divided by 1,000,000 is 4,294, rounded down.
  EXPECT_EQ(EmuGetTickCount(m), 116061u + 4294u);
}

TEST(MachineTeardown, FreesProcessesWithTheirMemory) {
  // Teardown with live address spaces leaves nothing allocated (the leak
  // checker of the sanitizer build watches this test).
  TEmuMachineConfig c;
  EmuInitMachineConfig(&c, nullptr);
  c.Api = &g_ApiMachineInterface;
  c.PageBudget = 1024;
  TEmuMachine* m = EmuAllocateMachine(&c);
  for (int i = 0; i < 2; ++i) {
    // The first process is 64-bit and the second 32-bit, so teardown is run over both kinds. Two
    // is also the default process limit.
    TEmuProcess* p = EmuCreateMemoryProcess(m, i == 0);
    ASSERT_NE(p, nullptr);
    std::uint64_t base = 0;
    ASSERT_EQ(EmuAllocateVirtualMemory(p, &base, 0x200000, 0x200000, 0x3000, 0x04, 7), 0);
    // Writing to half of the range makes each process hold real page contents as well as
    // reservations, so teardown has frames to give back.
    ASSERT_EQ(EmuFillGuestMemory(&p->MemoryAccessor, base, 0x100000, 0x5A), CPU_DONE);
    ASSERT_NE(EmuCreateHeap(p, 0, 0, 0), nullptr);
    ASSERT_NE(EmuAllocateHeap(p, nullptr, 100, 0), 0u);
  }
  EXPECT_NE(m->FramePool.Chunks, nullptr);
  // One event is left in the queue on purpose, so teardown also meets a record that nobody took.
  EmuQueueMachineEvent(m, EMU_EV_STEP);
  EXPECT_EQ(m->ProcessRecords, 2u);
  EmuTearDownMachine(m);
}

}  // namespace
