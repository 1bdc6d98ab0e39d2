// The processor's direct pages on guest memory: every change of a page the
// processor reads and writes itself is seen as without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "cpu/tests/cpu_test_machine.h"
#include "machine/memory/guest_memory.h"
#include "machine/memory/section_pages.h"
#include "machine/tests/machine_fixture.h"
#include "runtime/stream.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// The processor's direct pages: a page the data callbacks served on their
// fast path is read and written by the processor itself afterwards, until
// anything about the page changes. Each case runs a guest that touches a
// data page (filling its slot), changes the page from outside, and touches
// it again; the same run with the slots emptied before the second half
// (every access through the callbacks) must end the same way.

constexpr std::uint64_t kDirectCode = 0x10000;
constexpr std::uint64_t kDirectData = 0x20000;

struct TDirectRun {
  TCpuStatus Status = 0;
  std::uint64_t Rip = 0, Cr2 = 0;
  std::uint32_t ErrorCode = 0, DataState = 0, CodeState = 0;
  std::uint64_t Gpr[16] = {};
  Bytes Data, Code;

  bool operator==(const TDirectRun& o) const {
    return Status == o.Status && Rip == o.Rip && Cr2 == o.Cr2 && ErrorCode == o.ErrorCode &&
           DataState == o.DataState && CodeState == o.CodeState &&
           std::memcmp(Gpr, o.Gpr, sizeof Gpr) == 0 && Data == o.Data && Code == o.Code;
  }
};

struct TDirectCase {
  const char* Name;
  void (*Change)(TMachineFixture& f);  // between the halves
  TCpuStatus Status;   // how the second half ends
  Bytes SecondHalf;    // the guest's second half; the first fills the slot
};

// First half: write, read and write the data page (the first write faults
// the page in, the read and second write take the fast path and leave the
// page to the processor).
const Bytes kFirstHalf = {
    0xC7, 0x04, 0x25, 0x10, 0x00, 0x02, 0x00, 0x44, 0x33, 0x22, 0x11,  // mov dword [0x20010], 0x11223344
    0x8B, 0x04, 0x25, 0x10, 0x00, 0x02, 0x00,                          // mov eax, [0x20010]
    0xC7, 0x04, 0x25, 0x20, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00,  // mov dword [0x20020], 1
};
constexpr std::uint64_t kFirstHalfSteps = 3;

// Second half, by default: read, write, read-modify-write, stop.
const Bytes kReadWriteRmw = {
    0x8B, 0x0C, 0x25, 0x10, 0x00, 0x02, 0x00,                          // mov ecx, [0x20010]
    0xC7, 0x04, 0x25, 0x14, 0x00, 0x02, 0x00, 0x88, 0x77, 0x66, 0x55,  // mov dword [0x20014], 0x55667788
    0x01, 0x0C, 0x25, 0x18, 0x00, 0x02, 0x00,                          // add [0x20018], ecx
    0xEB, 0xFE,                                                        // jmp $
};

// Second half: write a byte into the data page, run code there that stores
// into its own next instruction, and run that instruction.
const Bytes kRunTheDataPage = {
    0xC6, 0x04, 0x25, 0x80, 0x01, 0x02, 0x00, 0xB0,  // mov byte [0x20180], 0xB0
    0x48, 0xC7, 0xC0, 0x00, 0x01, 0x02, 0x00,        // mov rax, 0x20100
    0xFF, 0xE0,                                      // jmp rax
};

std::uint32_t PageState(TMachineFixture& f, std::uint64_t address) {
  const TEmuPageEntry* e = EmuFindPageEntry(&f.Process->PageTable, address);
  return e ? e->State : 0;
}

void SetProtection(TMachineFixture& f, std::uint32_t bits) {
  EmuSetPageFlags(&f.Process->PageTable, kDirectData, 1, EMU_PAGE_PROTECTION, bits);
}

TDirectRun RunDirectCase(const TDirectCase& c, bool forget) {
  TMachineFixture f;
  std::uint64_t code = kDirectCode, data = kDirectData;
  EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &code, 0x1000, 0x1000, 0x3000, 0x40, 7), 0);
  EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &data, 0x1000, 0x1000, 0x3000, 0x40, 7), 0);
  Bytes program = kFirstHalf;
  program.insert(program.end(), c.SecondHalf.begin(), c.SecondHalf.end());
  f.Poke(kDirectCode, program);
  // The code kRunTheDataPage runs on the data page: it rewrites the
  // immediate of its next instruction.
  f.Poke(kDirectData + 0x100, {0xC6, 0x05, 0x01, 0x00, 0x00, 0x00, 0x09,  // mov byte [rip+1], 9
                               0xB0, 0x07,                                // mov al, 7 (becomes 9)
                               0xEB, 0xFE});                              // jmp $
  TGuestThread t(f.Process, true);
  t.Thread.Cpu.Rip = kDirectCode;
  t.Run(kFirstHalfSteps);
  const TCpuDirectPage& slot = *CpuDirectSlot(&t.Thread.Cpu, kDirectData);
  EXPECT_EQ(slot.ReadTag, kDirectData | 1) << "the first half leaves the page to the processor";
  EXPECT_EQ(slot.WriteTag, kDirectData | 1);
  if (c.Change) c.Change(f);
  if (forget) CpuForgetDirectPages(&t.Thread.Cpu);
  t.Run(20);
  TDirectRun r;
  r.Status = t.Thread.Cpu.LastStatus;
  r.Rip = t.Thread.Cpu.Rip;
  r.Cr2 = t.Thread.Cpu.Cr[2];
  r.ErrorCode = t.Thread.Cpu.ErrorCode;
  r.DataState = PageState(f, kDirectData);
  r.CodeState = PageState(f, kDirectCode);
  std::memcpy(r.Gpr, t.Thread.Cpu.Gpr, sizeof r.Gpr);
  r.Data = f.Peek(kDirectData, 0x200);
  r.Code = f.Peek(kDirectCode, 0x100);
  return r;
}

TEST(CpuDirectPages, EveryChangeOfThePageIsSeenAsWithoutThem) {
  const TDirectCase cases[] = {
      {"no change", nullptr, CPU_BRANCH, kReadWriteRmw},
      {"made read-only", [](TMachineFixture& f) { SetProtection(f, EMU_PAGE_READ); },
       CPU_FAULT_PF, kReadWriteRmw},
      {"made inaccessible", [](TMachineFixture& f) { SetProtection(f, 0); }, CPU_FAULT_PF,
       kReadWriteRmw},
      {"made a guard page",
       [](TMachineFixture& f) {
         EmuSetPageFlags(&f.Process->PageTable, kDirectData, 1, 0, EMU_PAGE_GUARD);
       },
       CPU_FAULT_GUARD, kReadWriteRmw},
      {"made copy-on-write",
       [](TMachineFixture& f) {
         SetProtection(f, EMU_PAGE_READ | EMU_PAGE_WRITE | EMU_PAGE_COPY_ON_WRITE);
       },
       CPU_BRANCH, kReadWriteRmw},
      {"decommitted",
       [](TMachineFixture& f) {
         EXPECT_EQ(EmuFreeVirtualMemory(f.Process, kDirectData, 0x1000, 0x4000), 0);
       },
       CPU_FAULT_PF, kReadWriteRmw},
      {"released and allocated again",
       [](TMachineFixture& f) {
         std::uint64_t at = kDirectData;
         EXPECT_EQ(EmuFreeVirtualMemory(f.Process, kDirectData, 0, 0x8000), 0);
         EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &at, 0x1000, 0x1000, 0x3000, 0x04, 7), 0);
       },
       CPU_BRANCH, kReadWriteRmw},
      {"accessed and dirty bits cleared",
       [](TMachineFixture& f) {
         EmuSetPageFlags(&f.Process->PageTable, kDirectData, 1,
                         EMU_PAGE_ACCESSED | EMU_PAGE_DIRTY, 0);
       },
       CPU_BRANCH, kReadWriteRmw},
      {"written from outside",
       [](TMachineFixture& f) { f.Poke(kDirectData + 0x10, {0xEF, 0xBE, 0xAD, 0xDE}); },
       CPU_BRANCH, kReadWriteRmw},
      {"code run from it, rewriting itself", nullptr, CPU_BRANCH, kRunTheDataPage},
  };
  for (const TDirectCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TDirectRun cached = RunDirectCase(c, false);
    const TDirectRun uncached = RunDirectCase(c, true);
    EXPECT_EQ(cached.Status, c.Status);
    EXPECT_TRUE(cached == uncached) << "status " << int(cached.Status) << " / "
                                    << int(uncached.Status) << ", rip " << std::hex
                                    << cached.Rip << " / " << uncached.Rip << ", state "
                                    << cached.DataState << " / " << uncached.DataState;
  }
}

// Counting hooks in front of the machine's data callbacks, as a family's
// write watch puts them.
struct THookCounts {
  static inline int Reads = 0, Writes = 0;
  static TCpuStatus Read(TCpuContext* cpu, std::uint64_t a, std::uint64_t n, void* out) {
    ++Reads;
    return EmuReadGuestMemory(cpu, a, n, out);
  }
  static TCpuStatus Write(TCpuContext* cpu, std::uint64_t a, std::uint64_t n, const void* in) {
    ++Writes;
    return EmuWriteGuestMemory(cpu, a, n, in);
  }
};

TEST(CpuDirectPages, HooksInFrontOfTheCallbacksSeeEveryAccess) {
  int counts[2][2] = {};
  for (int forget = 0; forget < 2; ++forget) {
    TMachineFixture f;
    std::uint64_t code = kDirectCode, data = kDirectData;
    ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &code, 0x1000, 0x1000, 0x3000, 0x40, 7), 0);
    ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &data, 0x1000, 0x1000, 0x3000, 0x40, 7), 0);
    Bytes program = kFirstHalf;
    program.insert(program.end(), kReadWriteRmw.begin(), kReadWriteRmw.end());
    f.Poke(kDirectCode, program);
    TGuestThread t(f.Process, true);
    t.Thread.Cpu.Rip = kDirectCode;
    t.Run(kFirstHalfSteps);
    ASSERT_EQ(CpuDirectSlot(&t.Thread.Cpu, kDirectData)->WriteTag, kDirectData | 1);
    if (forget) CpuForgetDirectPages(&t.Thread.Cpu);
    THookCounts::Reads = THookCounts::Writes = 0;
    t.Thread.Cpu.ReadData = THookCounts::Read;
    t.Thread.Cpu.WriteData = THookCounts::Write;
    t.Run(4);
    counts[forget][0] = THookCounts::Reads;
    counts[forget][1] = THookCounts::Writes;
  }
  EXPECT_GE(counts[0][0], 2);
  EXPECT_GE(counts[0][1], 1);
  EXPECT_EQ(counts[0][0], counts[1][0]);
  EXPECT_EQ(counts[0][1], counts[1][1]);
}

// The step callback of the test below: it puts the hooks in place in the
// middle of a run, after the slots were filled.
struct TSwapHooks {
  static inline int Steps = 0;
  static inline bool Forget = false;
  static std::uint8_t OnStep(TCpuContext* cpu, TCpuStatus) {
    if (++Steps == 100) {
      cpu->ReadData = THookCounts::Read;
      cpu->WriteData = THookCounts::Write;
      if (Forget) CpuForgetDirectPages(cpu);
    }
    return Steps == 160 ? CPU_STEP_BUDGET : 0;
  }
};

TEST(CpuDirectPages, HooksPutInPlaceByTheStepCallbackSeeEveryAccess) {
  // A loop run from decoded blocks; the step callback puts the hooks in
  // place in the middle of a block.
  const Bytes loop = {
      0x8B, 0x0C, 0x25, 0x10, 0x00, 0x02, 0x00,  // mov ecx, [0x20010]
      0x01, 0x0C, 0x25, 0x14, 0x00, 0x02, 0x00,  // add [0x20014], ecx
      0x89, 0x0C, 0x25, 0x18, 0x00, 0x02, 0x00,  // mov [0x20018], ecx
      0xEB, 0xE9,                                // jmp back
  };
  int counts[2][2] = {};
  for (int forget = 0; forget < 2; ++forget) {
    TMachineFixture f;
    std::uint64_t code = kDirectCode, data = kDirectData;
    ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &code, 0x1000, 0x1000, 0x3000, 0x40, 7), 0);
    ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &data, 0x1000, 0x1000, 0x3000, 0x40, 7), 0);
    f.Poke(kDirectCode, loop);
    TGuestThread t(f.Process, true);
    t.Thread.Cpu.Rip = kDirectCode;
    t.Thread.Cpu.OnStep = TSwapHooks::OnStep;
    TCpuCodeCache* cache = CpuCreateCodeCache();
    ASSERT_NE(cache, nullptr);
    t.Thread.Cpu.CodeCache = cache;
    TSwapHooks::Steps = 0;
    TSwapHooks::Forget = forget != 0;
    THookCounts::Reads = THookCounts::Writes = 0;
    CpuRun(&t.Thread.Cpu);
    CpuDestroyCodeCache(cache);
    counts[forget][0] = THookCounts::Reads;
    counts[forget][1] = THookCounts::Writes;
  }
  // 60 steps after the swap: 15 rounds of two reads and one plain write.
  EXPECT_GE(counts[0][0], 30);
  EXPECT_GE(counts[0][1], 15);
  EXPECT_EQ(counts[0][0], counts[1][0]);
  EXPECT_EQ(counts[0][1], counts[1][1]);
}

TEST(CpuDirectPages, SelfModifyingCodeSeesItsOwnStore) {
  // The direct write slot of the data page goes when code is fetched from
  // the page: the code's store into its next instruction changes it.
  const TDirectCase c{"run", nullptr, CPU_BRANCH, kRunTheDataPage};
  const TDirectRun r = RunDirectCase(c, false);
  EXPECT_EQ(r.Gpr[CPU_RAX] & 0xFF, 9u);
  EXPECT_EQ(r.Rip, kDirectData + 0x109);
}

TEST(CpuDirectPages, AttachingAndTakingTheAddressSpaceApartEmptyTheSlots) {
  TMachineFixture f;
  const std::uint64_t a = f.Allocate(0x1000);
  std::uint32_t v = 0;
  TCpuContext* accessor = f.Accessor();
  ASSERT_EQ(EmuWriteGuestMemory(accessor, a, 4, &v), CPU_DONE);
  ASSERT_EQ(EmuReadGuestMemory(accessor, a, 4, &v), CPU_DONE);
  EXPECT_EQ(CpuDirectSlot(accessor, a)->ReadTag, a | 1);
  EmuAttachCpu(accessor, f.Process, nullptr);
  EXPECT_EQ(CpuDirectSlot(accessor, a)->ReadTag, 0u);
  ASSERT_EQ(EmuReadGuestMemory(accessor, a, 4, &v), CPU_DONE);
  EXPECT_EQ(CpuDirectSlot(accessor, a)->ReadTag, a | 1);
  EmuCleanUpAddressSpace(f.Process);
  for (const TCpuDirectPage& d : accessor->DirectPages) {
    EXPECT_EQ(d.ReadTag, 0u);
    EXPECT_EQ(d.WriteTag, 0u);
  }
}

TEST(CpuDirectPages, SpecialAndSharedPagesAreNeverDirect) {
  // Pages that need the callbacks on every access (guard, copy-on-write)
  // get no slot, or no write slot.
  TMachineFixture f;
  const std::uint64_t guard = f.Allocate(0x1000, 0x104);  // read-write, guard
  const std::uint64_t copy = f.Allocate(0x1000, 0x08);    // write-copy
  TCpuContext* cpu = f.Accessor();
  std::uint32_t v = 0;
  EXPECT_EQ(EmuReadGuestMemory(cpu, guard, 4, &v), CPU_FAULT_GUARD);
  EXPECT_EQ(CpuDirectSlot(cpu, guard)->ReadTag, 0u);
  ASSERT_EQ(EmuReadGuestMemory(cpu, copy, 4, &v), CPU_DONE);
  ASSERT_EQ(EmuReadGuestMemory(cpu, copy, 4, &v), CPU_DONE);
  EXPECT_EQ(CpuDirectSlot(cpu, copy)->WriteTag, 0u);
}

}  // namespace
