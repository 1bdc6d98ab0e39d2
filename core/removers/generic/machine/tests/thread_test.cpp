// Threads, processes, thread messages and timers.
#include <gtest/gtest.h>

#include <chrono>

#include "machine/memory/guest_blocks.h"
#include "process_fixture.h"

namespace {

TEST(Threads, LimitOfLiveThreads) {
  TProcessFixture f(false, 8);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  TEmuThread* threads[8];
  for (auto*& t : threads) {
    t = f.Thread(p);
    ASSERT_NE(t, nullptr) << f.LastStatus;
  }
  EXPECT_EQ(f.Thread(p), nullptr);
  EXPECT_EQ(f.LastStatus, STATUS_INSUFFICIENT_RESOURCES);
  EmuTerminateThread(threads[3], 0, 0);
  EXPECT_NE(f.Thread(p), nullptr);
}

TEST(Threads, ProcessThatEndedTakesNoThread) {
  TProcessFixture f(false);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  EmuTerminateProcess(p, 1, 0);
  EXPECT_EQ(f.Thread(p), nullptr);
  EXPECT_EQ(f.LastStatus, STATUS_PROCESS_IS_TERMINATING);
}

TEST(Threads, StartRegistersOfWin32Threads) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "x64" : "x86");
    TProcessFixture f(is64);
    TEmuProcess* p = nullptr;
    ASSERT_EQ(f.Create(&p), 0);
    TEmuThread* first = f.Thread(p, 0x401000, 0x5000);
    TEmuThread* second = f.Thread(p, 0x402000, 0x6000);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->Cpu.Rip, p->ProcessStartRoutine);
    EXPECT_EQ(second->Cpu.Rip, p->ThreadStartRoutine);
    EXPECT_EQ(first->Cpu.Rflags, 0x200u);
    const std::uint64_t top = second->StackReservationBase + second->StackReserveSize;
    if (is64) {
      EXPECT_EQ(second->Cpu.Gpr[1], 0x402000u);
      EXPECT_EQ(second->Cpu.Gpr[2], 0x6000u);
      EXPECT_EQ(second->Cpu.Gpr[4], ((top - 0x28) & ~0xFULL) - 0x28);
    } else {
      EXPECT_EQ(second->Cpu.Gpr[0], 0x402000u);
      EXPECT_EQ(second->Cpu.Gpr[3], 0x6000u);
      EXPECT_EQ(second->Cpu.Gpr[4], top - 4);
      EXPECT_EQ(first->Cpu.Gpr[7], first->Cpu.Rip);
    }
    // The first thread took over the initial stack; the second got its own.
    EXPECT_EQ(p->InitialStackReserve, 0u);
    EXPECT_NE(first->StackReservationBase, second->StackReservationBase);
    EXPECT_TRUE(first->FirstThread);
    EXPECT_FALSE(second->FirstThread);
    EXPECT_EQ(first->ApcCount, 1u);
    EXPECT_TRUE(first->ApcPending);
    EXPECT_EQ(first->Priority, p->BasePriority);
  }
}

TEST(Threads, NativeThreadsStartAtTheirAddress) {
  TProcessFixture f(false);
  f.Spec.Subsystem = 1;
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  EXPECT_TRUE(p->Kind & EMU_PROCESS_NATIVE);
  TEmuThread* t = f.Thread(p, 0x401234, 0xABCDEF01);
  ASSERT_NE(t, nullptr);
  const std::uint64_t top = t->StackReservationBase + t->StackReserveSize;
  EXPECT_EQ(t->Cpu.Rip, 0x401234u);
  EXPECT_EQ(t->Cpu.Gpr[4], top - 8);
  EXPECT_EQ(f.Read(p, top - 4, 4), 0xABCDEF01u);
  EXPECT_EQ(t->Cpu.Gpr[1], 2u);
  EXPECT_EQ(t->Cpu.Gpr[6], 4u);
  EXPECT_TRUE(t->Flags & EMU_THREAD_NATIVE);
}

// The image's stack sizes: a tiny reserve still gives the first thread
// 256 KB; a later thread takes the image's values rounded to 64 KB.
TEST(Threads, StackSizesFromTheImage) {
  TProcessFixture f(false);
  f.Spec.StackReserve = 0x1000;
  f.Spec.StackCommit = 0x1000;
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  // Put the headers where the image would be mapped.
  std::uint64_t base = p->ImageBase;
  ASSERT_EQ(EmuAllocateVirtualMemory(p, &base, 0x1000, 0x1000, EMU_MEM_RESERVE | EMU_MEM_COMMIT,
                                     EMU_PAGE_READWRITE, 0),
            0);
  std::vector<std::uint8_t> page(0x200, 0);
  page[0] = 'M';
  page[1] = 'Z';
  page[0x3C] = 0x80;
  std::copy(f.Headers.begin(), f.Headers.end(), page.begin() + 0x80);
  ASSERT_EQ(EmuWriteProcessBlock(p, base, page.data(), page.size(), false), 0);
  ASSERT_EQ(EmuFreeVirtualMemory(p, p->InitialStackBase, 0, EMU_MEM_RELEASE), 0);
  ASSERT_EQ(EmuCreateThreadStack(p, nullptr, 0, 0), 0);
  EXPECT_EQ(p->InitialStackReserve, 0x40000u);
  EXPECT_EQ(p->InitialStackCommit, 0x2000u);
  TEmuThread* first = f.Thread(p);
  TEmuThread* second = f.Thread(p);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->StackReserveSize, 0x40000u);
  EXPECT_EQ(second->StackReserveSize, 0x10000u);
  EXPECT_EQ(second->StackCommitSize, 0x1000u);
  // A guard page sits below the committed part of a large enough stack.
  EXPECT_TRUE(EmuGetPageFlags(&p->PageTable, first->StackLimit - 0x1000) & EMU_PAGE_GUARD);
  EXPECT_EQ(first->StackLimit, first->StackReservationBase + 0x40000 - 0x2000);
}

TEST(Threads, EndingReleasesStackAndTeb) {
  TProcessFixture f(true);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  f.Thread(p);
  TEmuThread* t = f.Thread(p);
  ASSERT_NE(t, nullptr);
  const std::uint64_t stack = t->StackReservationBase, teb = t->TebAddress;
  const std::uint32_t live = f.Machine->LiveThreads;
  EmuTerminateThread(t, 3, EMU_TERM_THREAD_EVENT);
  EXPECT_EQ(f.Machine->LiveThreads, live - 1);
  EXPECT_EQ(EmuFindRegion(p, stack), nullptr);
  EXPECT_EQ(EmuFindRegion(p, teb), nullptr);
  EXPECT_EQ(t->Object->State, 1);
  EXPECT_EQ(p->Object->State, 0);  // another thread still runs
  EXPECT_EQ(EmuTerminateThread(t, 4, 0), 0);
  EXPECT_EQ(t->ExitStatus, 3u);
}

TEST(Messages, QueueLimitAndCharge) {
  TProcessFixture f(false);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  TEmuThread* t = f.Thread(p);
  const std::uint32_t bytes = f.Machine->ObjectBytes;
  for (std::uint32_t i = 0; i < 100; ++i) ASSERT_EQ(EmuPostThreadMessage(t, 0, 0x400 + i, i, 0), 0);
  EXPECT_EQ(EmuPostThreadMessage(t, 0, 0x500, 0, 0), STATUS_QUOTA_EXCEEDED);
  EXPECT_EQ(f.Machine->ObjectBytes, bytes + 100 * sizeof(TEmuMessage));
  TEmuMessage m{};
  ASSERT_TRUE(EmuTakeThreadMessage(t, &m));
  EXPECT_EQ(m.Message, 0x400u);
  EXPECT_EQ(EmuPostThreadMessage(t, 0, 0x500, 0, 0), 0);
  // A thread that ends gives its queue and its charge back.
  EmuTerminateThread(t, 0, 0);
  EXPECT_EQ(t->MessageCount, 0u);
  EXPECT_EQ(f.Machine->ObjectBytes, bytes);
}

TEST(Messages, QueueingStopsAtTheObjectBudget) {
  TProcessFixture f(false);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  TEmuThread* t = f.Thread(p);
  f.Machine->ObjectBudget = f.Machine->ObjectBytes + 3 * sizeof(TEmuMessage);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(EmuPostThreadMessage(t, 0, 1, 0, 0), 0);
  EXPECT_EQ(EmuPostThreadMessage(t, 0, 1, 0, 0), STATUS_INSUFFICIENT_RESOURCES);
}

TEST(Timers, LatePeriodsPostOneMessageEach) {
  TProcessFixture f(false);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  TEmuThread* t = f.Thread(p);
  TEmuTimer* timer = nullptr;
  f.Machine->TickCount = 1000;
  ASSERT_EQ(EmuAddTimer(f.Machine, t, 0x401500, 0x10010, 7, 10, 7, &timer), 0);
  f.Machine->TickCount = 1035;
  EmuPostDueTimerMessages(f.Machine);
  EXPECT_EQ(t->MessageCount, 3u);
  EXPECT_EQ(timer->LastFired, 1030u);
  TEmuMessage m{};
  ASSERT_TRUE(EmuTakeThreadMessage(t, &m));
  EXPECT_EQ(m.Message, EMU_WM_TIMER);
  EXPECT_EQ(m.Window, 0x10010u);
  EXPECT_EQ(m.WParam, 7u);
  EXPECT_EQ(m.LParam, 0x401500u);
  // Exactly one period later is not yet due.
  f.Machine->TickCount = 1040;
  EmuPostDueTimerMessages(f.Machine);
  EXPECT_EQ(t->MessageCount, 2u);
}

// A 1 ms timer after a sleep of days: the elapsed periods are counted in one
// step, only what the queue can take is posted, and the timer catches up.
TEST(Timers, HugeGapsCostBoundedWork) {
  TProcessFixture f(false);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  TEmuThread* t = f.Thread(p);
  f.Machine->TickCount = 0;
  std::vector<TEmuTimer*> timers;
  for (std::uint32_t i = 0; i < EMU_MAX_TIMERS; ++i) {
    TEmuTimer* timer = nullptr;
    ASSERT_EQ(EmuAddTimer(f.Machine, t, 0, 0, i, 1, i, &timer), 0);
    timers.push_back(timer);
  }
  EXPECT_EQ(EmuAddTimer(f.Machine, t, 0, 0, 999, 1, 999, nullptr), STATUS_QUOTA_EXCEEDED);
  f.Machine->TickCount = 0x7FFFFFF0;
  const auto start = std::chrono::steady_clock::now();
  EmuPostDueTimerMessages(f.Machine);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(t->MessageCount, EMU_MAX_THREAD_MESSAGES);
  for (TEmuTimer* timer : timers) EXPECT_EQ(timer->LastFired, 0x7FFFFFEFu);
  // Ending the thread removes its timers.
  EmuTerminateThread(t, 0, 0);
  EXPECT_EQ(f.Machine->TimerCount, 0u);
}

// A gap beyond 2^31 ms (a sleep of weeks) is a gap like any other: the
// timer fires and catches up.
TEST(Timers, GapsBeyondHalfTheTickRangeStillFire) {
  TProcessFixture f(false);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  TEmuThread* t = f.Thread(p);
  f.Machine->TickCount = 100;
  TEmuTimer* timer = nullptr;
  ASSERT_EQ(EmuAddTimer(f.Machine, t, 0, 0, 1, 10, 1, &timer), 0);
  f.Machine->TickCount = 100 + 0xF0000000u;
  EmuPostDueTimerMessages(f.Machine);
  EXPECT_EQ(t->MessageCount, EMU_MAX_THREAD_MESSAGES);
  EXPECT_EQ(timer->LastFired, 100 + (0xF0000000u - 1) / 10 * 10);
}

TEST(Processes, ProcessLimitAndImageChecks) {
  TProcessFixture f(false);
  TEmuProcess *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(f.Create(&a), 0);
  ASSERT_EQ(f.Create(&b), 0);
  ASSERT_NE(f.Thread(a), nullptr);
  ASSERT_NE(f.Thread(b), nullptr);
  EXPECT_EQ(f.Create(&c), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(c, nullptr);

  TProcessFixture g(false);
  struct Row {
    const char* Name;
    std::uint16_t Subsystem, Characteristics;
    bool Is64;
    NTSTATUS Want;
  } rows[] = {
      {"GUI", 2, 0x102, false, 0},
      {"console", 3, 0x102, false, 0},
      {"unknown subsystem", 9, 0x102, false, STATUS_INVALID_IMAGE_FORMAT},
      {"DLL", 2, 0x2102, false, STATUS_INVALID_IMAGE_FORMAT},
      {"64-bit image in a 32-bit machine", 2, 0x22, true, STATUS_INVALID_IMAGE_FORMAT},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    g.Spec.Subsystem = r.Subsystem;
    g.Spec.Characteristics = r.Characteristics;
    g.Spec.Is64 = r.Is64;
    TEmuProcess* p = nullptr;
    const std::uint32_t objects = g.Machine->ObjectCount;
    const NTSTATUS st = g.Create(&p);
    EXPECT_EQ(st, r.Want);
    if (st != 0) {
      EXPECT_EQ(g.Machine->ObjectCount, objects);  // nothing half-made stays
    }
    if (p) EmuTerminateProcess(p, 0, 0);
  }
}

TEST(Processes, AddressSpaceLimits) {
  struct Row {
    const char* Name;
    bool Is64Machine, Is64Image, LargeAware;
    std::uint32_t MachineFlags;
    std::uint64_t Top;
  } rows[] = {
      {"64-bit", true, true, true, 0, 0x7FFFFFF0000ULL},
      {"32-bit", false, false, false, 0, 0x7FFF0000},
      {"32-bit large-address-aware on 64", true, false, true, 0, 0xFFFF0000},
      {"32-bit large user space", false, false, true, EMU_MF_LARGE_USER_SPACE, 0xBFFF0000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TProcessFixture f(r.Is64Machine);
    f.Machine->Flags |= r.MachineFlags;
    f.Spec.Is64 = r.Is64Image;
    f.Spec.Characteristics = std::uint16_t(0x102 | (r.LargeAware ? 0x20 : 0));
    TEmuProcess* p = nullptr;
    ASSERT_EQ(f.Create(&p), 0);
    EXPECT_EQ(p->UserTop, r.Top);
    EXPECT_EQ(p->HighestUserAddress, r.Top - 1);
    EXPECT_EQ(p->Wow64, r.Is64Machine && !r.Is64Image);
  }
}

TEST(Processes, ClientIdsAndPresetRows) {
  TProcessFixture f(false);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  TEmuThread* t = f.Thread(p);
  f.Machine->CurrentThread = t;
  std::uint64_t pid = p->ProcessId | 3, tid = 0;
  std::uint32_t access = EMU_PROCESS_ALL_ACCESS;
  TEmuObjectHeader* o = nullptr;
  ASSERT_EQ(EmuLookupClientId(f.Machine, nullptr, &pid, &tid, &access, EMU_OBJ_PROCESS, &o, false), 0);
  EXPECT_EQ(o, p->Object);
  EXPECT_EQ(pid, p->ProcessId);  // bits 0-1 cleared in the caller's record
  EmuDereferenceObject(f.Machine, o);
  pid = 0;
  tid = t->ThreadId;
  access = 0x1F03FF;
  ASSERT_EQ(EmuLookupClientId(f.Machine, nullptr, &pid, &tid, &access, EMU_OBJ_THREAD, &o, false), 0);
  EXPECT_EQ(o, t->Object);
  EmuDereferenceObject(f.Machine, o);
  pid = p->ProcessId + 400;
  EXPECT_EQ(EmuLookupClientId(f.Machine, nullptr, &pid, &tid, &access, EMU_OBJ_THREAD, &o, false),
            STATUS_INVALID_CID);
  pid = 20;
  tid = 0;
  access = 0x400;
  EXPECT_EQ(EmuLookupClientId(f.Machine, nullptr, &pid, &tid, &access, EMU_OBJ_PROCESS, &o, true),
            STATUS_ACCESS_DENIED);

  // The preset table: ids 8r - 4 and 8r.
  for (std::uint32_t r = 1; r < EMU_PRESET_ROWS; ++r) {
    EXPECT_EQ(EmuPresetProcessTable[r].ProcessId, 8 * r - 4);
    EXPECT_EQ(EmuPresetProcessTable[r].ThreadId, 8 * r);
  }
  EXPECT_STREQ(EmuPresetProcessTable[63].Name, "explorer.exe");
  std::uint32_t row = 0;
  f.Machine->IdBitmap[0] = f.Machine->IdBitmap[1] = f.Machine->IdBitmap[2] = f.Machine->IdBitmap[3] = ~0ULL;
  EXPECT_EQ(EmuFindPresetProcess(f.Machine, 502, 0, &row), 0);
  EXPECT_EQ(row, 63u);
  EXPECT_EQ(EmuFindPresetProcess(f.Machine, 0, 56, &row), 0);
  EXPECT_EQ(row, 7u);
  EXPECT_EQ(EmuFindPresetProcess(f.Machine, 36, 56, &row), STATUS_INVALID_CID);
  EXPECT_EQ(EmuFindPresetProcess(f.Machine, 508, 0, &row), STATUS_INVALID_CID);
}

// A child gets a copy of its parent's environment, widened when 8-bit, and
// always ended by an empty string, however the parent's block looks.
TEST(Processes, EnvironmentFromTheParent) {
  struct Row {
    const char* Name;
    std::vector<std::uint8_t> Block;  // in the parent
    bool Unicode;
    std::uint32_t Size;
    std::u16string Want;
  };
  auto wide = [](const std::u16string& s) {
    std::vector<std::uint8_t> b;
    for (char16_t c : s) {
      b.push_back(std::uint8_t(c));
      b.push_back(std::uint8_t(c >> 8));
    }
    return b;
  };
  const std::u16string two = std::u16string(u"A=1") + u'\0' + u"BB=22" + u'\0' + u'\0';
  const std::string narrow = std::string("X=y") + '\0' + '\0';
  const Row rows[] = {
      {"UTF-16, measured", wide(two), true, 0, two},
      {"UTF-16, size given", wide(two), true, std::uint32_t(2 * two.size()), two},
      {"8-bit widened", std::vector<std::uint8_t>(narrow.begin(), narrow.end()), false, 0,
       std::u16string(u"X=y") + u'\0' + u'\0'},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.Name);
    TProcessFixture f(false);
    TEmuProcess* parent = nullptr;
    ASSERT_EQ(f.Create(&parent), 0);
    std::uint64_t env = 0;
    ASSERT_EQ(EmuAllocateVirtualMemory(parent, &env, 0x1000, 0x1000, EMU_MEM_RESERVE | EMU_MEM_COMMIT,
                                       EMU_PAGE_READWRITE, 0),
              0);
    ASSERT_EQ(EmuWriteProcessBlock(parent, env, r.Block.data(), r.Block.size(), false), 0);
    f.Headers = BuildImageHeaders(f.Spec);
    TEmuCreateProcessInfo info{};
    info.ImagePath = "C:\\child.exe";
    info.ImageHeaders = f.Headers.data();
    info.Parent = parent;
    info.EnvironmentAddress = env;
    info.EnvironmentSize = r.Size;
    info.UnicodeEnvironment = r.Unicode;
    TEmuProcess* child = nullptr;
    TEmuHandle handle = 0;
    ASSERT_EQ(EmuCreateProcess(f.Machine, &info, &child, &handle), 0);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(f.ReadWide(child, child->EnvironmentBlock, std::uint32_t(2 * r.Want.size())), r.Want);
    EXPECT_EQ(f.Read(child, child->ProcessParameters + 0x48, 4), child->EnvironmentBlock);
  }
  // A block without an ending that runs to the end of its memory: the copy
  // stops there and is terminated.
  TProcessFixture f(false);
  TEmuProcess* parent = nullptr;
  ASSERT_EQ(f.Create(&parent), 0);
  std::uint64_t env = 0;
  ASSERT_EQ(EmuAllocateVirtualMemory(parent, &env, 0x2000, 0x2000, EMU_MEM_RESERVE | EMU_MEM_COMMIT,
                                     EMU_PAGE_READWRITE, 0),
            0);
  std::vector<std::uint8_t> junk(0x2000, 'a');
  ASSERT_EQ(EmuWriteProcessBlock(parent, env, junk.data(), junk.size(), false), 0);
  f.Headers = BuildImageHeaders(f.Spec);
  TEmuCreateProcessInfo info{};
  info.ImagePath = "C:\\child.exe";
  info.ImageHeaders = f.Headers.data();
  info.Parent = parent;
  info.EnvironmentAddress = env;
  TEmuProcess* child = nullptr;
  ASSERT_EQ(EmuCreateProcess(f.Machine, &info, &child, nullptr), 0);
  const std::uint32_t size = child->EnvironmentSize;
  EXPECT_LE(size, 2u * 0x2000);
  EXPECT_EQ(f.Read(child, child->EnvironmentBlock + size, 4), 0u);
  EXPECT_EQ(f.Read(child, child->EnvironmentBlock + size - 2, 2), std::uint64_t('a'));
}

TEST(Processes, DestroyedWithTheLastReference) {
  TProcessFixture f(true);
  TEmuProcess* p = nullptr;
  ASSERT_EQ(f.Create(&p), 0);
  TEmuThread* t = f.Thread(p);
  ASSERT_NE(t, nullptr);
  const std::uint32_t records = f.Machine->ProcessRecords;
  const std::uint32_t bytes0 = f.Machine->ObjectBytes;
  EmuTerminateThread(t, 0, 0);
  // The thread's creation reference goes (the scheduler retires it), then
  // the process's own.
  EXPECT_EQ(t->Object->ReferenceCount, 1);
  EXPECT_EQ(p->Object->ReferenceCount, 2);
  EmuDereferenceObject(f.Machine, t->Object);
  EXPECT_EQ(f.Machine->ProcessRecords, records);
  EXPECT_EQ(p->Object->ReferenceCount, 1);
  EXPECT_TRUE(EmuDereferenceObject(f.Machine, p->Object));
  EXPECT_EQ(f.Machine->ProcessRecords, records - 1);
  EXPECT_LT(f.Machine->ObjectBytes, bytes0 - 22408 - 4736 + 1);
}

}  // namespace
