// The descriptor tables as guest code sees them: SGDT, LAR, LSL and segment
// loads run by the emulated processor against the table of its process, in
// 32-bit, 64-bit and 32-bit-on-64-bit processes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "machine/processes/exception.h"
#include "machine/memory/guest_blocks.h"
#include "machine/tests/run_fixture.h"

namespace {

constexpr std::uint64_t kDescriptorTableCode = TRunFixture::kCode;

void Le32(std::vector<std::uint8_t>* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(std::uint8_t(v >> (8 * i)));
}

std::uint32_t DescriptorBase(std::uint64_t d) {
  return std::uint32_t(((d >> 16) & 0xFFFFFF) | ((d >> 56) << 24));
}

// 32-bit code: SGDT, the FS selector, FS reloaded from the table and the
// TEB's self pointer read through it, LAR and LSL of selector 0x23; results
// stored from `data` on, then `jmp $`.
std::vector<std::uint8_t> Code32(std::uint32_t data) {
  std::vector<std::uint8_t> c;
  auto op = [&](std::initializer_list<std::uint8_t> b) { c.insert(c.end(), b); };
  op({0x0F, 0x01, 0x05}), Le32(&c, data);      // sgdt [data]
  op({0x31, 0xC0, 0x8C, 0xE0});                 // xor eax, eax; mov eax, fs
  op({0xA3}), Le32(&c, data + 8);               // mov [data+8], eax
  op({0x8E, 0xE0});                             // mov fs, eax
  op({0x64, 0xA1, 0x18, 0, 0, 0});              // mov eax, fs:[0x18]
  op({0xA3}), Le32(&c, data + 12);              // mov [data+12], eax
  op({0xB9, 0x23, 0, 0, 0});                    // mov ecx, 0x23
  op({0x0F, 0x02, 0xC1, 0xA3}), Le32(&c, data + 16);  // lar eax, ecx; mov [data+16], eax
  op({0x0F, 0x03, 0xC1, 0xA3}), Le32(&c, data + 20);  // lsl eax, ecx; mov [data+20], eax
  op({0xEB, 0xFE});
  return c;
}

struct TProcessKind {
  const char* Name;
  bool OnMachine64;
  std::uint16_t FsSelector;
  std::uint32_t FsLimit;
};

// Two threads run the same code in turn, so the second finds the TEB
// descriptor written for the first and the scheduler must rewrite it.
TEST(DescriptorTables, ThirtyTwoBitGuestsReloadTheirOwnTeb) {
  const TProcessKind kinds[] = {
      {"32-bit machine", false, 0x3B, 0xFFF},
      {"32-bit process on a 64-bit machine", true, 0x53, 0x3C00},
  };
  for (const TProcessKind& k : kinds) {
    SCOPED_TRACE(k.Name);
    TRunFixture f(false, 4096, k.OnMachine64);
    ASSERT_EQ(f.Process->Wow64, k.OnMachine64 ? 1 : 0);
    TEmuThread* threads[2];
    for (int i = 0; i < 2; ++i) {
      const std::uint64_t code = kDescriptorTableCode + 0x100 * i;
      f.Poke(code, Code32(std::uint32_t(kDescriptorTableCode + 0x800 + 0x40 * i)));
      threads[i] = f.NewThread(code);
      ASSERT_NE(threads[i], nullptr);
    }
    ASSERT_NE(threads[0]->TebAddress, threads[1]->TebAddress);
    f.Drain();
    f.Run(40000);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const TEmuThread* t = threads[i];
      const std::uint64_t data = kDescriptorTableCode + 0x800 + 0x40 * i;
      EXPECT_EQ(t->Cpu.Rip, kDescriptorTableCode + 0x100 * i + Code32(0).size() - 2);
      EXPECT_EQ(f.PeekLe(data, 2), 0x3FFu);
      EXPECT_EQ(f.PeekLe(data + 2, 4), EMU_GDT_BASE_32);
      EXPECT_EQ(f.PeekLe(data + 8, 4), k.FsSelector);
      EXPECT_EQ(f.PeekLe(data + 12, 4), t->TebAddress);
      EXPECT_EQ(t->Cpu.Seg[CPU_SEG_FS].Base, t->TebAddress);
      EXPECT_EQ(t->Cpu.Seg[CPU_SEG_FS].Limit, k.FsLimit);
      // Flat 32-bit user data, readable by the guest's own privilege.
      EXPECT_EQ(f.PeekLe(data + 16, 4) & 0x00F0FF00u, 0x00C0F300u);
      EXPECT_EQ(f.PeekLe(data + 20, 4), 0xFFFFFFFFu);
    }
    // The table holds the TEB of the thread that ran last.
    TEmuThread* last = threads[f.Process->GdtTebAddress == threads[1]->TebAddress ? 1 : 0];
    EXPECT_EQ(f.Process->GdtTebAddress, last->TebAddress);
    std::uint8_t d[8] = {};
    ASSERT_EQ(last->Cpu.AccessMemory(&last->Cpu, CPU_ACCESS_READ, EMU_GDT_BASE_32 + (k.FsSelector & ~7u),
                                     8, d, nullptr),
              0);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t(d[i]) << (8 * i);
    EXPECT_EQ(DescriptorBase(v), last->TebAddress);
  }
}

// What the host processor answers for LAR and LSL of its own flat user data
// selector 0x2B (the same descriptor on 64-bit systems); without an x86-64
// host, the values that descriptor has. The 32-bit code selector 0x23 has
// no such oracle: hosts without 32-bit support leave it unusable.
void HostDataLarLsl(std::uint32_t* lar, std::uint32_t* lsl) {
#if defined(__x86_64__)
  std::uint32_t a = 0, l = 0;
  __asm__ volatile("lar %2, %0\n\tlsl %2, %1" : "=&r"(a), "=&r"(l) : "r"(0x2Bu) : "cc");
  *lar = a & 0x00F0FF00u;
  *lsl = l;
#else
  *lar = 0x00C0F300u;
  *lsl = 0xFFFFFFFFu;
#endif
}

TEST(DescriptorTables, SixtyFourBitGuestsFindTheTableInTheHighHalf) {
  TRunFixture f(true);
  const std::uint32_t data = std::uint32_t(kDescriptorTableCode + 0x800);
  std::vector<std::uint8_t> c;
  auto op = [&](std::initializer_list<std::uint8_t> b) { c.insert(c.end(), b); };
  op({0x0F, 0x01, 0x04, 0x25}), Le32(&c, data);  // sgdt [data]
  for (std::uint32_t i = 0; i < 2; ++i) {
    op({0xB9, std::uint8_t(i ? 0x23 : 0x2B), 0, 0, 0});               // mov ecx, selector
    op({0x0F, 0x02, 0xC1, 0x89, 0x04, 0x25}), Le32(&c, data + 16 + 8 * i);  // lar eax, ecx; store
    op({0x0F, 0x03, 0xC1, 0x89, 0x04, 0x25}), Le32(&c, data + 20 + 8 * i);  // lsl eax, ecx; store
  }
  op({0xB8, 0x2B, 0, 0, 0, 0x8E, 0xD8});  // mov eax, 0x2B; mov ds, eax: a load from the table
  op({0xEB, 0xFE});
  f.Poke(kDescriptorTableCode, c);
  TEmuThread* t = f.NewThread(kDescriptorTableCode);
  ASSERT_NE(t, nullptr);
  f.Drain();
  f.Run(200);
  EXPECT_EQ(t->Cpu.Rip, kDescriptorTableCode + c.size() - 2);
  EXPECT_EQ(f.PeekLe(data, 2), 0x6Fu);
  EXPECT_EQ(f.PeekLe(data + 2, 8), EMU_GDT_BASE_64);
  for (std::uint32_t i = 0; i < 2; ++i) {
    const std::uint32_t selector = i ? 0x23 : 0x2B;
    SCOPED_TRACE(selector);
    std::uint32_t lar = 0x00C0FB00u, lsl = 0xFFFFFFFFu;  // 32-bit user code
    if (selector == 0x2B) HostDataLarLsl(&lar, &lsl);
    EXPECT_EQ(f.PeekLe(data + 16 + 8 * i, 4) & 0x00F0FF00u, lar);
    EXPECT_EQ(f.PeekLe(data + 20 + 8 * i, 4), lsl);
  }
  EXPECT_EQ(t->Cpu.Seg[CPU_SEG_DS].Selector, 0x2B);
  // The guest's own reads of the table are refused: the pages are the
  // system's, as its SGDT base says.
  EXPECT_EQ(EmuGetPageFlags(&f.Process->PageTable, EMU_GDT_BASE_64) & EMU_PAGE_ACCESS, 0u);
}

TEST(DescriptorTables, SixtyFourBitGuestReadingTheTableDirectlyFaults) {
  TRunFixture f(true);
  std::vector<std::uint8_t> c = {0x48, 0xA1};  // mov rax, [moffs64]
  for (int i = 0; i < 8; ++i) c.push_back(std::uint8_t(EMU_GDT_BASE_64 >> (8 * i)));
  c.insert(c.end(), {0xEB, 0xFE});
  f.Poke(kDescriptorTableCode, c);
  TEmuThread* t = f.NewThread(kDescriptorTableCode);
  ASSERT_NE(t, nullptr);
  f.Drain();
  f.Run(20);
  ASSERT_EQ(t->Cpu.Rip, TRunFixture::kExceptionDispatcher);
  // The record above the CONTEXT the dispatcher gets: an access violation
  // reading that address.
  const std::uint64_t record = t->Cpu.Gpr[CPU_RSP] + EMU_CONTEXT64_SIZE;
  EXPECT_EQ(f.PeekLe(record, 4), EMU_EXC_ACCESS_VIOLATION);
  EXPECT_EQ(f.PeekLe(record + 0x20, 8), 0u);
  EXPECT_EQ(f.PeekLe(record + 0x28, 8), EMU_GDT_BASE_64);
}

}  // namespace
