// Guest memory access: the processor callbacks, strings and the bulk
// routines, and the processor running on this memory against the CPU
// tests' plain page machine.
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
// Callbacks.

TEST(GuestMemoryCallbacks, ReadAcrossPagesAndHints) {
  TMachineFixture f;
  const std::uint64_t a = f.Allocate(0x2000);
  f.Poke(a + 0xFFE, {1, 2, 3, 4});
  TCpuContext* cpu = f.Accessor();
  cpu->NoDirectWrite = 2;  // a write breakpoint is armed: bit 1 stays
  std::uint32_t v = 0;
  ASSERT_EQ(EmuReadGuestMemory(cpu, a + 0xFFE, 4, &v), CPU_DONE);
  EXPECT_EQ(v, 0x04030201u);
  EXPECT_EQ(cpu->NoDirectWrite, 3);
  EXPECT_EQ(*cpu->LastReadHost, 1);
  EXPECT_EQ(cpu->LastReadPageFlags, &EmuFindPageEntry(&f.Process->PageTable, a)->State);
  ASSERT_EQ(EmuReadGuestMemory(cpu, a + 0x10, 4, &v), CPU_DONE);
  EXPECT_EQ(cpu->NoDirectWrite, 2);
  EXPECT_EQ(cpu->LastReadPageFlags, &EmuFindPageEntry(&f.Process->PageTable, a)->State);
}

struct TAccessCase {
  const char* Name;
  std::uint32_t Protection;  // of the second page; 0 = reserved only
  bool Write;
  TCpuStatus Status;
  std::uint32_t ErrorCode;
  bool ReadForWrite = false;  // the read of a read-modify-write
};

TEST(GuestMemoryCallbacks, FaultsAtThePageThatRefuses) {
  const TAccessCase cases[] = {
      {"read, reserved page", 0, false, CPU_FAULT_PF, 1},
      {"read, no access", 0x01, false, CPU_FAULT_PF, 1},
      {"read, execute only", 0x10, false, CPU_DONE, 0},
      {"write, reserved page", 0, true, CPU_FAULT_PF, 3},
      {"write, read-only", 0x02, true, CPU_FAULT_PF, 2},
      {"write, execute-read", 0x20, true, CPU_FAULT_PF, 2},
      {"write, write-copy", 0x08, true, CPU_DONE, 0},
      {"write, read-write", 0x04, true, CPU_DONE, 0},
      // The read of a read-modify-write fails as the write would; a page it
      // may read but not write is refused by the store that follows.
      {"read for a write, reserved page", 0, false, CPU_FAULT_PF, 3, true},
      {"read for a write, no access", 0x01, false, CPU_FAULT_PF, 2, true},
      {"read for a write, read-only", 0x02, false, CPU_DONE, 0, true},
  };
  for (const TAccessCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMachineFixture f;
    std::uint64_t a = 0x500000;
    ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &a, 0x10000, 0x1000, 0x3000, 0x04, 7), 0);
    if (c.Protection) {
      std::uint64_t b = a + 0x1000;
      ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &b, 0, 0x1000, 0x1000, c.Protection, 7), 0);
    }
    std::uint8_t buf[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    TCpuContext* cpu = f.Accessor();
    cpu->ReadForWrite = c.ReadForWrite;
    const TCpuStatus st = c.Write ? EmuWriteGuestMemory(cpu, a + 0xFFC, 8, buf)
                                  : EmuReadGuestMemory(cpu, a + 0xFFC, 8, buf);
    EXPECT_EQ(st, c.Status);
    if (st) {
      EXPECT_EQ(cpu->ErrorCode, c.ErrorCode);
      EXPECT_EQ(cpu->Cr[2], a + 0x1000);
      // Bytes before the failing page are already moved.
      if (c.Write) {
        EXPECT_EQ(f.Peek(a + 0xFFC, 4), Bytes(4, 9));
      }
    }
  }
}

TEST(GuestMemoryCallbacks, FetchHonoursNoExecute) {
  TMachineFixture f;
  const std::uint64_t rw = f.Allocate(0x1000, 0x04);
  const std::uint64_t none = f.Allocate(0x1000, 0x01);
  TCpuContext* cpu = f.Accessor();
  std::uint8_t b[4];
  EXPECT_EQ(EmuReadGuestCode(cpu, rw, 4, b), CPU_DONE);
  EXPECT_EQ(cpu->CodePageBase, rw);
  EXPECT_EQ(EmuReadGuestCode(cpu, none, 4, b), CPU_FAULT_PF);
  EXPECT_EQ(cpu->ErrorCode, 1u);
  cpu->Msr[CPU_MSR_EFER].Value |= 0x800;
  cpu->CodePageBase = CPU_NO_CODE_PAGE;
  EXPECT_EQ(EmuReadGuestCode(cpu, rw, 4, b), CPU_FAULT_PF);
  EXPECT_EQ(cpu->Cr[2], rw);
  EXPECT_EQ(cpu->CodePageBase, CPU_NO_CODE_PAGE);
  const std::uint64_t x = f.Allocate(0x1000, 0x10);
  EXPECT_EQ(EmuReadGuestCode(cpu, x, 4, b), CPU_DONE);
}

TEST(GuestMemoryCallbacks, AccessMemoryNeedsOnlyAPage) {
  TMachineFixture f;
  const std::uint64_t a = f.Allocate(0x1000, 0x01);  // no access at all
  TCpuContext* cpu = f.Accessor();
  cpu->Cr[2] = 0x1234;
  cpu->ErrorCode = 77;
  std::uint64_t count = 0;
  Bytes in = {5, 6, 7};
  EXPECT_EQ(EmuAccessGuestMemory(cpu, CPU_ACCESS_WRITE, a, 3, in.data(), &count), CPU_DONE);
  EXPECT_EQ(count, 3u);
  Bytes out(3);
  EXPECT_EQ(EmuAccessGuestMemory(cpu, CPU_ACCESS_READ, a, 3, out.data(), &count), CPU_DONE);
  EXPECT_EQ(out, in);
  // A missing page: a fault without CR2 or ErrorCode, the count so far.
  Bytes big(0x1010);
  EXPECT_EQ(EmuAccessGuestMemory(cpu, CPU_ACCESS_READ, a + 8, big.size(), big.data(), &count),
            CPU_FAULT_PF);
  EXPECT_EQ(count, 0xFF8u);
  EXPECT_EQ(cpu->Cr[2], 0x1234u);
  EXPECT_EQ(cpu->ErrorCode, 77u);
}

// Instructions whose read stands for a write fault as writes on this memory,
// with the address, while a plain read of the same page faults as a read.
// ENTER's probe of its new stack top goes through the quiet accessor, which
// names no address itself.
TEST(GuestMemoryCallbacks, ReadsForAWriteFaultAsWrites) {
  struct TCase {
    const char* Name;
    Bytes Code;  // operand at [RDI], 64-bit code
    std::uint32_t ErrorCode;
    std::int64_t Below;  // CR2 relative to RSP, or 0: CR2 is RDI
  };
  const TCase cases[] = {
      {"add [rdi], esi", {0x01, 0x37}, 3, 0},
      {"lock inc dword [rdi]", {0xF0, 0xFF, 0x07}, 3, 0},
      {"xchg [rdi], esi", {0x87, 0x37}, 3, 0},
      {"bts [rdi], esi", {0x0F, 0xAB, 0x37}, 3, 0},
      {"cmpxchg8b [rdi]", {0x0F, 0xC7, 0x0F}, 3, 0},
      {"cmp [rdi], esi (a read)", {0x39, 0x37}, 1, 0},
      // The new stack top lies 0x28 below RSP, below the allocation.
      {"enter 0x20, 0 (probe)", {0xC8, 0x20, 0x00, 0x00}, 3, -0x28},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMachineFixture f;
    // One committed page, then reserved ones; nothing below it.
    std::uint64_t a = 0x600000;
    ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &a, 0x10000, 0x1000, 0x3000, 0x04, 7), 0);
    const std::uint64_t code = f.Allocate(0x1000, 0x40);
    f.Poke(code, c.Code);
    TGuestThread t(f.Process, true);
    t.Thread.Cpu.Rip = code;
    t.Thread.Cpu.Gpr[CPU_RDI] = a + 0x1010;  // a reserved page
    t.Thread.Cpu.Gpr[CPU_RSI] = 0;
    const std::uint64_t rsp = a + 0x10;
    t.Thread.Cpu.Gpr[CPU_RSP] = rsp;
    t.Thread.Cpu.Cr[2] = 0x1234;
    t.Run(1);
    EXPECT_EQ(t.Thread.Cpu.LastStatus, CPU_FAULT_PF);
    EXPECT_EQ(t.Thread.Cpu.ErrorCode, c.ErrorCode);
    const std::uint64_t cr2 = c.Below ? rsp + c.Below : a + 0x1010;
    EXPECT_EQ(t.Thread.Cpu.Cr[2], cr2);
    EXPECT_EQ(t.Thread.Cpu.Rip, code);
    EXPECT_EQ(t.Thread.Cpu.Gpr[CPU_RSP], rsp);
    EXPECT_EQ(t.Thread.Cpu.ReadForWrite, 0) << "the flag lasts one read";
  }
}

TEST(GuestMemoryCallbacks, PortsAreRefused) {
  TMachineFixture f;
  TGuestThread t(f.Process, true);
  const std::uint64_t code = f.Allocate(0x1000, 0x40);
  f.Poke(code, {0xE4, 0x60});  // in al, 0x60
  t.Thread.Cpu.Rip = code;
  t.Thread.Cpu.Rflags = 0x3202;  // IOPL 3: the port callback decides
  t.Run(10);
  EXPECT_EQ(t.Thread.Cpu.LastStatus, CPU_FAULT_GP);
  EXPECT_EQ(t.Thread.Cpu.Rip, code);
}

// ---------------------------------------------------------------------------
// Strings.

struct TStringCase {
  const char* Name;
  std::uint8_t Mode;
  Bytes Guest;
  std::uint32_t BufferBytes;
  Bytes Expected;  // the whole buffer afterwards (0xCC where untouched)
  std::uint32_t Count;
};

Bytes Narrow(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Wide(const std::u16string& s) {
  Bytes out;
  for (char16_t c : s) {
    out.push_back(std::uint8_t(c));
    out.push_back(std::uint8_t(c >> 8));
  }
  return out;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(GuestStrings, ReadByMode) {
  const TStringCase cases[] = {
      {"narrow cut", 64, Narrow("ABCDEFGHIJ"), 8, Cat(Narrow("ABCDEFG"), {0}), 8},
      {"narrow short", 64, Cat(Narrow("AB"), {0}), 8, Cat(Cat(Narrow("AB"), {0}), Bytes(5, 0xCC)), 2},
      {"narrow exact fit", 64, Cat(Narrow("ABC"), {0}), 4, Cat(Narrow("ABC"), {0}), 3},
      {"wide", 128, Cat(Wide(u"h\u20ACi"), {0, 0}), 10, Cat(Wide(u"h\u20ACi"), {0, 0, 0xCC, 0xCC}),
       6},
      {"wide cut", 128, Wide(u"abcdef"), 6, Cat(Wide(u"ab"), {0, 0}), 6},
      {"wide odd buffer", 128, Wide(u"abcdef"), 5, Cat(Wide(u"a"), {0, 0, 0xCC}), 4},
      {"narrow to wide", 16, Cat(Narrow("xy"), {0}), 8, Cat(Wide(u"xy"), {0, 0, 0xCC, 0xCC}), 4},
      {"wide to narrow stops at a zero low byte", 192, Wide(u"ab\u0100cd"), 8,
       Cat(Narrow("ab"), Cat({0}, Bytes(5, 0xCC))), 2},
      {"wide to narrow keeps low bytes", 192, Wide(u"\u4142\u0043\0"), 8,
       Cat(Narrow("BC"), Cat({0}, Bytes(5, 0xCC))), 2},
      {"empty buffer", 64, Narrow("abc"), 0, {}, 0},
  };
  for (const TStringCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TMachineFixture f;
    const std::uint64_t a = f.Allocate(0x1000);
    f.Poke(a, c.Guest);
    Bytes buf(c.BufferBytes, 0xCC);
    std::uint32_t count = 12345;
    EXPECT_EQ(EmuReadGuestString(f.Accessor(), c.Mode, a, c.BufferBytes, buf.data(), &count),
              CPU_DONE);
    EXPECT_EQ(buf, c.Expected);
    EXPECT_EQ(count, c.Count);
  }
}

TEST(GuestStrings, UnreadablePageEndsTheCopyTerminated) {
  TMachineFixture f;
  std::uint64_t a = 0x600000;
  ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &a, 0x10000, 0x1000, 0x3000, 0x04, 7), 0);
  f.Poke(a + 0xFFD, Narrow("xyz"));  // runs into the reserved page
  Bytes buf(16, 0xCC);
  std::uint32_t count = 0;
  EXPECT_EQ(EmuReadGuestString(f.Accessor(), 64, a + 0xFFD, 16, buf.data(), &count), CPU_FAULT_PF);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 5), Cat(Narrow("xyz"), {0, 0xCC}));
  EXPECT_EQ(f.Accessor()->Cr[2], a + 0x1000);
  EXPECT_EQ(f.Accessor()->ErrorCode, 1u);

  // A UTF-16 unit split over the pages.
  f.Poke(a + 0xFFF, {'q'});
  Bytes wbuf(8, 0xCC);
  EXPECT_EQ(EmuReadGuestString(f.Accessor(), 128, a + 0xFFF, 8, wbuf.data(), &count), CPU_FAULT_PF);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(Bytes(wbuf.begin(), wbuf.begin() + 3), (Bytes{0, 0, 0xCC}));
}

TEST(GuestStrings, Length) {
  TMachineFixture f;
  std::uint64_t a = 0x600000;
  ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &a, 0x10000, 0x1000, 0x3000, 0x04, 7), 0);
  f.Poke(a, Cat(Narrow("hello"), {0}));
  f.Poke(a + 0x100, Wide(u"h\u0100y\0"));
  std::uint32_t n = 0;
  EXPECT_EQ(EmuGetGuestStringLength(f.Accessor(), 64, a, 100, &n), CPU_DONE);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(EmuGetGuestStringLength(f.Accessor(), 64, a, 3, &n), CPU_DONE);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(EmuGetGuestStringLength(f.Accessor(), 128, a + 0x100, 100, &n), CPU_DONE);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(EmuGetGuestStringLength(f.Accessor(), 192, a + 0x100, 100, &n), CPU_DONE);
  EXPECT_EQ(n, 3u);
  f.Poke(a + 0xFFE, {'a', 'b'});
  EXPECT_EQ(EmuGetGuestStringLength(f.Accessor(), 64, a + 0xFFE, 100, &n), CPU_FAULT_PF);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(f.Accessor()->Cr[2], a + 0x1000);
}

// ---------------------------------------------------------------------------
// Bulk routines.

TEST(GuestBulk, MoveOverlappingAcrossPages) {
  for (std::int64_t shift : {1, -1, 4095, -4097}) {
    SCOPED_TRACE(shift);
    TMachineFixture f;
    const std::uint64_t a = f.Allocate(0x5000);
    Bytes data(0x5000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 13 + (i >> 8));
    f.Poke(a, data);
    const std::uint64_t src = a + 0x1800;
    const std::uint64_t dst = src + shift;
    ASSERT_EQ(EmuMoveGuestMemory(f.Accessor(), dst, src, 8192), CPU_DONE);
    Bytes expected = data;
    std::memmove(expected.data() + (dst - a), data.data() + (src - a), 8192);
    EXPECT_EQ(f.Peek(a, 0x5000), expected);
  }
}

TEST(GuestBulk, CopyReportsTheSideThatFaulted) {
  TMachineFixture f;
  std::uint64_t a = 0x700000;
  ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &a, 0x10000, 0x3000, 0x3000, 0x04, 7), 0);
  std::uint64_t ro = a + 0x2000;
  ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &ro, 0, 0x1000, 0x1000, 0x02, 7), 0);
  TCpuContext* cpu = f.Accessor();
  // Source runs into the reserved page at +0x3000.
  EXPECT_EQ(EmuCopyGuestMemory(cpu, a, a + 0x2800, 0x1000), CPU_FAULT_PF);
  EXPECT_EQ(cpu->ErrorCode, 1u);
  EXPECT_EQ(cpu->Cr[2], a + 0x3000);
  // Destination is read-only.
  EXPECT_EQ(EmuCopyGuestMemory(cpu, a + 0x1800, a, 0x1000), CPU_FAULT_PF);
  EXPECT_EQ(cpu->ErrorCode, 2u);
  EXPECT_EQ(cpu->Cr[2], a + 0x2000);
  // Destination missing.
  EXPECT_EQ(EmuCopyGuestMemory(cpu, a + 0x3000, a, 16), CPU_FAULT_PF);
  EXPECT_EQ(cpu->ErrorCode, 3u);
}

TEST(GuestBulk, FillFindCompare) {
  TMachineFixture f;
  const std::uint64_t a = f.Allocate(0x3000);
  TCpuContext* cpu = f.Accessor();
  ASSERT_EQ(EmuFillGuestMemory(cpu, a + 0x10, 0x2000, 0xAB), CPU_DONE);
  EXPECT_EQ(f.Peek(a + 0xF, 3), (Bytes{0, 0xAB, 0xAB}));
  EXPECT_EQ(f.Peek(a + 0x200F, 2), (Bytes{0xAB, 0}));
  std::uint64_t hit = 1;
  ASSERT_EQ(EmuFindGuestByte(cpu, a + 0x10, 0x2800, 0, &hit), CPU_DONE);
  EXPECT_EQ(hit, a + 0x2010);
  ASSERT_EQ(EmuFindGuestByte(cpu, a + 0x10, 0x2000, 0, &hit), CPU_DONE);
  EXPECT_EQ(hit, 0u);
  EXPECT_EQ(EmuFindGuestByte(cpu, a + 0x2FF0, 0x100, 0x77, &hit), CPU_FAULT_PF);
  int cmp = 9;
  ASSERT_EQ(EmuCompareGuestMemory(cpu, a + 0x10, a + 0x1010, 0x1000, &cmp), CPU_DONE);
  EXPECT_EQ(cmp, 0);
  f.Poke(a + 0x1FFF, {0xAC});
  ASSERT_EQ(EmuCompareGuestMemory(cpu, a + 0x10, a + 0x1010, 0x1000, &cmp), CPU_DONE);
  EXPECT_EQ(cmp, -1);  // 0xAC in the second range: the first is smaller
  ASSERT_EQ(EmuCompareGuestMemory(cpu, a + 0x1010, a + 0x10, 0x1000, &cmp), CPU_DONE);
  EXPECT_EQ(cmp, 1);
  // Fill of a read-only page faults at its first byte.
  const std::uint64_t ro = f.Allocate(0x1000, 0x02);
  EXPECT_EQ(EmuFillGuestMemory(cpu, ro, 5, 1), CPU_FAULT_PF);
  EXPECT_EQ(cpu->ErrorCode, 2u);
}

TEST(GuestBulk, StreamTransfer) {
  TMachineFixture f;
  const std::uint64_t a = f.Allocate(0x3000);
  Bytes data(0x1800);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i ^ 0x5A);
  f.Poke(a + 0x800, data);
  TykBasMemoryStream s;
  EXPECT_EQ(EmuStreamGuestMemory(f.Accessor(), EMU_STREAM_TO_STREAM, a + 0x800, 0x1800, &s, 4), 0);
  Bytes back(0x1800);
  std::uint32_t got = 0;
  ASSERT_EQ(s.ReadAt(4, back.data(), 0x1800, &got, nullptr), 0);
  EXPECT_EQ(back, data);
  // Reading from the stream: a short read zeroes the rest of the range.
  EXPECT_EQ(EmuFillGuestMemory(f.Accessor(), a, 0x3000, 0xFF), CPU_DONE);
  EXPECT_EQ(EmuStreamGuestMemory(f.Accessor(), EMU_STREAM_FROM_STREAM, a, 0x2000, &s, 0x1000), 0);
  Bytes expected(0x2000, 0);
  std::memcpy(expected.data(), data.data() + 0x1000 - 4, 0x804);
  EXPECT_EQ(f.Peek(a, 0x2000), expected);
  EXPECT_EQ(f.Peek(a + 0x2000, 1)[0], 0xFF);
  EXPECT_EQ(EmuStreamGuestMemory(f.Accessor(), EMU_STREAM_FROM_STREAM, a + 0x2F00, 0x200, &s, 0),
            STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(f.Accessor()->Cr[2], a + 0x3000);
  EXPECT_EQ(EmuStreamGuestMemory(f.Accessor(), EMU_STREAM_TO_STREAM, a, 8, &s, INT64_MAX - 2),
            STATUS_INVALID_PARAMETER);
}

TEST(GuestBulk, CrossProcessCopy) {
  TMachineFixture f;
  TEmuProcess* other = EmuCreateMemoryProcess(f.Machine, false);
  ASSERT_NE(other, nullptr);
  const std::uint64_t a = f.Allocate(0x2000);
  std::uint64_t b = 0;
  ASSERT_EQ(EmuAllocateVirtualMemory(other, &b, 0x1800, 0x1800, 0x3000, 0x02, 7), 0);
  f.Poke(a, Bytes(0x2000, 0x31));
  std::uint64_t count = 0;
  // No write right is needed on the target; it stops where the target ends.
  EXPECT_EQ(EmuCopyProcessMemory(&other->MemoryAccessor, f.Accessor(), b + 0x10, a, 0x2000, &count),
            CPU_FAULT_PF);
  EXPECT_EQ(count, 0x1FF0u);
  std::uint8_t byte = 0;
  EXPECT_EQ(EmuAccessGuestMemory(&other->MemoryAccessor, CPU_ACCESS_READ, b + 0x1FFF, 1, &byte,
                                 nullptr),
            CPU_DONE);
  EXPECT_EQ(byte, 0x31);
  EmuDestroyMemoryProcess(other);
}

TEST(GuestBulk, ProbeRange) {
  TMachineFixture f;
  const std::uint64_t a = f.Allocate(0x3000, 0x04);
  EXPECT_EQ(EmuProbeGuestRange(f.Process, a, 0x3000, 0x3), 0);
  EXPECT_EQ(f.Machine->FramePool.InUse, 3u);  // faulted in on the way
  EXPECT_EQ(EmuProbeGuestRange(f.Process, a, 0x3000, 0x4), std::int32_t(0x80000001u));
  EXPECT_EQ(EmuProbeGuestRange(f.Process, a + 0x2000, 0x1001, 0x1), std::int32_t(0x80000001u));
  EXPECT_EQ(EmuProbeGuestRange(f.Process, a, 0, 0x7), 0);
  // Out of frames: -1.
  TMachineFixture g(true, 1);
  const std::uint64_t big = g.Allocate(0x101000);
  EXPECT_EQ(EmuProbeGuestRange(g.Process, big, 0x101000, 0x1), -1);
}

TEST(GuestBulk, HugeRangesCostThePagesTheyTouch) {
  // A terabyte reserved and never committed, then committed in part.
  TMachineFixture f;
  std::uint64_t a = 0;
  ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &a, 1ULL << 40, 0, 0x2000, 0x04, 7), 0);
  std::uint64_t c = a + 0x10000;
  ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &c, 0, 0x4000, 0x1000, 0x04, 7), 0);
  TCpuContext* cpu = f.Accessor();
  const auto start = std::chrono::steady_clock::now();
  f.Machine->RunCount = 0;
  EXPECT_EQ(EmuCopyGuestMemory(cpu, a + (1ULL << 39), c, (1ULL << 39) - 0x10000), CPU_FAULT_PF);
  EXPECT_EQ(EmuCopyGuestMemory(cpu, c, c + 0x2000, 1ULL << 39), CPU_FAULT_PF);
  EXPECT_EQ(cpu->Cr[2], c + 0x4000);
  EXPECT_EQ(EmuProbeGuestRange(f.Process, a, 1ULL << 40, 0x1), std::int32_t(0x80000001u));
  int cmp;
  EXPECT_EQ(EmuCompareGuestMemory(cpu, c, c, 1ULL << 40, &cmp), CPU_FAULT_PF);
  // Release and decommit walk only the tables that exist.
  EXPECT_EQ(EmuFreeVirtualMemory(f.Process, a, 1ULL << 40, 0x4000), 0);
  EXPECT_EQ(EmuFreeVirtualMemory(f.Process, a, 0, 0x8000), 0);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 5.0);  // only a guard against a walk over every page
  // Every bulk call was charged by its pages.
  EXPECT_GE(f.Machine->BulkPagesTouched, 4u);
  EXPECT_EQ(f.Machine->RunCount, std::uint32_t(f.Machine->BulkPagesTouched * EMU_BULK_PAGE_COST));
}

// ---------------------------------------------------------------------------
// The processor on this memory, against the CPU tests' page machine.

struct TProgram {
  const char* Name;
  bool LongMode;
  Bytes Code;
  std::uint64_t Steps;
};

constexpr std::uint64_t kGuestMemoryCode = 0x10000;
constexpr std::uint64_t kData = 0x20000;
constexpr std::uint64_t kDataSize = 0x8000;

TEST(CpuOnMachineMemory, SameResultsAsThePlainPageMachine) {
  const TProgram programs[] = {
      {"integer loop",
       true,
       {0xBE, 0x00, 0x00, 0x02, 0x00, 0xBF, 0x00, 0x40, 0x02, 0x00, 0x31, 0xC9, 0x8B, 0x04, 0x8E,
        0x01, 0xD8, 0x31, 0xC3, 0x89, 0x04, 0x8F, 0x83, 0xC1, 0x01, 0x81, 0xE1, 0xFF, 0x03, 0x00,
        0x00, 0x75, 0xEB, 0xEB, 0xE9},
       30000},
      {"strings, page-crossing operands, stack and self-modifying code",
       true,
       {0xBE, 0x00, 0x00, 0x02, 0x00,              // mov esi, 0x20000
        0xBF, 0x00, 0x20, 0x02, 0x00,              // mov edi, 0x22000
        0xB9, 0x00, 0x18, 0x00, 0x00,              // mov ecx, 0x1800
        0xF3, 0xA4,                                // rep movsb
        0xBF, 0xFD, 0x0F, 0x02, 0x00,              // mov edi, 0x20FFD
        0xB8, 0x44, 0x33, 0x22, 0x11,              // mov eax, 0x11223344
        0x01, 0x07,                                // add [rdi], eax (crosses a page)
        0x01, 0x07,                                // add [rdi], eax
        0x48, 0xC7, 0xC4, 0x04, 0x50, 0x02, 0x00,  // mov rsp, 0x25004
        0x50,                                      // push rax (crosses a page)
        0x5B,                                      // pop rbx
        0xC6, 0x05, 0x05, 0x00, 0x00, 0x00, 0xB0,  // mov byte [rip+5], 0xB0
        0xB8, 0x01, 0x00, 0x00, 0x00,              // mov eax, 1
        0xB1, 0x07,                                // mov cl, 7 (becomes mov al, 7)
        0xBF, 0x00, 0x60, 0x02, 0x00,              // mov edi, 0x26000
        0xB9, 0x10, 0x04, 0x00, 0x00,              // mov ecx, 0x410
        0xF3, 0xAB,                                // rep stosd
        0xFD,                                      // std
        0xBE, 0xFF, 0x6F, 0x02, 0x00,              // mov esi, 0x26FFF
        0xBF, 0x10, 0x70, 0x02, 0x00,              // mov edi, 0x27010
        0xB9, 0x00, 0x20, 0x00, 0x00,              // mov ecx, 0x2000
        0xF3, 0xA4,                                // rep movsb (backward)
        0xFC,                                      // cld
        0xEB, 0xFE},                               // jmp $
       200},
      {"32-bit loop with a byte table",
       false,
       {0xBE, 0x00, 0x00, 0x02, 0x00,  // mov esi, 0x20000
        0x31, 0xC9,                    // xor ecx, ecx
        0x0F, 0xB6, 0x04, 0x0E,        // movzx eax, byte [esi+ecx]
        0x00, 0x84, 0x0E, 0x00, 0x10, 0x00, 0x00,  // add [esi+ecx+0x1000], al
        0xD1, 0xC3,                    // rol ebx, 1
        0x31, 0xC3,                    // xor ebx, eax
        0x41,                          // inc ecx
        0x81, 0xF9, 0x00, 0x30, 0x00, 0x00,  // cmp ecx, 0x3000
        0x75, 0xE8,                    // jne
        0x31, 0xC9,                    // xor ecx, ecx
        0xEB, 0xE4},                   // jmp back
       40000},
  };
  Bytes data(kDataSize);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 131 + (i >> 9));

  for (const TProgram& p : programs) {
    SCOPED_TRACE(p.Name);
    // Reference: the CPU tests' machine.
    TTestMachine ref(p.LongMode ? CPU_MODE_LONG : CPU_MODE_PROT32, false);
    ref.Map(kGuestMemoryCode, 0x1000, TM_RWX);
    ref.Map(kData, kDataSize, TM_R | TM_W);
    ref.Poke(kGuestMemoryCode, p.Code.data(), p.Code.size());
    ref.Poke(kData, data.data(), data.size());
    ref.Cpu.Rip = kGuestMemoryCode;
    ref.Cpu.Gpr[CPU_RSP] = kData + kDataSize - 0x100;
    ref.Cpu.Options |= CPU_OPT_FAST_FETCH;

    // The machine: the same processor state over machine memory.
    TMachineFixture f(p.LongMode);
    std::uint64_t code = kGuestMemoryCode, dataAt = kData;
    ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &code, 0x1000, 0x1000, 0x3001, 0x40, 7), 0);
    ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &dataAt, kDataSize, kDataSize, 0x3000, 0x04, 7),
              0);
    f.Poke(kGuestMemoryCode, p.Code);
    f.Poke(kData, data);
    TGuestThread t(f.Process, p.LongMode);
    t.Thread.Cpu = ref.Cpu;
    EmuAttachCpu(&t.Thread.Cpu, f.Process, &t.Thread);
    t.Thread.Cpu.OnStep = &TGuestThread::OnStep;
    t.Thread.Cpu.HostSlot5 = &t;

    ref.Run(std::uint32_t(p.Steps));
    t.Run(p.Steps);
    EXPECT_LE(t.Thread.Cpu.LastStatus, CPU_BRANCH);
    EXPECT_EQ(t.Thread.Cpu.Rip, ref.Cpu.Rip);
    EXPECT_EQ(t.Thread.Cpu.Rflags, ref.Cpu.Rflags);
    for (int r = 0; r < 16; ++r) EXPECT_EQ(t.Thread.Cpu.Gpr[r], ref.Cpu.Gpr[r]) << "register " << r;
    Bytes refMem(kDataSize), refCode(0x1000);
    ref.Peek(kData, refMem.data(), refMem.size());
    ref.Peek(kGuestMemoryCode, refCode.data(), refCode.size());
    EXPECT_EQ(f.Peek(kData, kDataSize), refMem);
    EXPECT_EQ(f.Peek(kGuestMemoryCode, 0x1000), refCode);
  }
}

TEST(CpuOnMachineMemory, SelfModifyingCodeOnASharedImagePage) {
  // The code page is a copy-on-write page of a section shared by two views:
  // the write splits it, and the processor runs the new bytes, not the
  // cached old frame.
  const TEmuImageSection sec{0, 0x1000, 0, 0, 0xE0000020, 0};
  TEmuImageDescriptor image{512, 0x1000, 1, &sec};
  TEmuSectionObject section{};
  section.Kind = EMU_SECTION_IMAGE;
  section.Image = &image;
  section.LoadImagePage = [](TEmuSectionObject*, const TEmuImageSection*, std::uint64_t,
                             std::uint8_t* page) {
    const std::uint8_t code[] = {0xC6, 0x05, 0x05, 0x00, 0x00, 0x00, 0xB0,  // mov byte [rip+5], 0xB0
                                 0xB8, 0x01, 0x00, 0x00, 0x00,              // mov eax, 1
                                 0xB1, 0x07,                                // mov cl, 7
                                 0xEB, 0xFE};
    std::memset(page, 0xCC, 0x1000);
    std::memcpy(page, code, sizeof(code));
    return true;
  };
  ASSERT_EQ(EmuAllocSectionPages(&section, 0x1000), 0);
  TMachineFixture f;
  TEmuSectionView a{nullptr, nullptr, &section, 0x400000, 0x1000, 0x401000, 0, 0x80, 0};
  TEmuSectionView b{nullptr, nullptr, &section, 0x500000, 0x1000, 0x501000, 0, 0x80, 0};
  ASSERT_EQ(EmuMapImageViewPages(f.Process, &a), 0);
  ASSERT_EQ(EmuMapImageViewPages(f.Process, &b), 0);
  TGuestThread t(f.Process, true);
  t.Thread.Cpu.Rip = 0x400000;
  t.Thread.Cpu.Gpr[CPU_RCX] = 0;
  t.Run(6);
  EXPECT_EQ(t.Thread.Cpu.Gpr[CPU_RAX] & 0xFF, 7u);
  EXPECT_EQ(t.Thread.Cpu.Gpr[CPU_RCX], 0u);
  EXPECT_EQ(f.Peek(0x50000C, 1)[0], 0xB1);  // the other view keeps the image's bytes
  EXPECT_EQ(f.Peek(0x40000C, 1)[0], 0xB0);
  EmuUnmapPages(&f.Process->PageTable, 0x400000, 1);
  EmuUnmapPages(&f.Process->PageTable, 0x500000, 1);
  EmuFreeSectionPages(&f.Machine->FramePool, &section);
}

// ---------------------------------------------------------------------------
// Stores into the page the processor runs from: a decryptor's loop writes
// its own page (its next instruction, its own bytes, an earlier one of the
// loop, code it calls later, bytes no code runs from, across into the next
// page), also on an image page shared copy-on-write with a second view and
// with a write breakpoint armed. The same run with no code cache, where
// every instruction is decoded afresh and nothing runs from kept blocks,
// is the oracle: the kept code's runs (a step callback called after every
// step, one that promises to read no decode field and to leave the
// processor alone, one that lets steps go by) must end with the same
// registers, clocks, status and memory.

constexpr std::uint64_t kSmcCode = 0x30000;  // two pages of code
constexpr std::uint64_t kSmcImage = 0x400000;
constexpr std::uint64_t kSmcOtherView = 0x500000;

// How the code page is mapped, and what else is armed.
enum class TSmcPage { kPrivate, kSharedImage, kWriteBreakpointHit, kWriteBreakpointElsewhere };

struct TSmcStoreCase {
  const char* Name;
  bool LongMode;
  TSmcPage Page;
  Bytes Code;         // at the code page's start
  Bytes Far;          // at its offset 0xFF0 (on into the next page)
  std::uint32_t Steps;
};

// How the kept code is run (the oracle has no code cache).
enum class TSmcRunKind { kOracle, kCalledEveryStep, kHooked, kGranted };

struct TSmcRunResult {
  TCpuStatus Status = 0;
  std::uint64_t Rip = 0, Rflags = 0, Tsc = 0, Dr6 = 0;
  std::uint32_t Count = 0;
  std::uint64_t Gpr[16] = {};
  Bytes Code, Other;
  bool operator==(const TSmcRunResult& o) const {
    return Status == o.Status && Rip == o.Rip && Rflags == o.Rflags && Tsc == o.Tsc &&
           Dr6 == o.Dr6 && Count == o.Count && std::memcmp(Gpr, o.Gpr, sizeof Gpr) == 0 &&
           Code == o.Code && Other == o.Other;
  }
};

// The step callback: stops after the case's steps or at a status beyond a
// branch; with Grant, lets up to 7 steps go by after each call.
struct TSmcStepper {
  std::uint32_t Limit = 0;
  bool Grant = false;
  static std::uint8_t OnStep(TCpuContext* cpu, TCpuStatus status) {
    auto* self = static_cast<TSmcStepper*>(cpu->HostSlot5);
    if (status > CPU_BRANCH || cpu->InstructionCount >= self->Limit) return CPU_STEP_STOP;
    if (self->Grant) cpu->QuietSteps = std::min(7u, self->Limit - cpu->InstructionCount - 1);
    return 0;
  }
};

TSmcRunResult RunSmcStoreCase(const TSmcStoreCase& c, TSmcRunKind kind) {
  TSmcRunResult r;
  TMachineFixture f(c.LongMode);
  TEmuImageSection sec{0, 0x1000, 0, 0, 0xE0000020, 0};
  TEmuImageDescriptor image{512, 0x1000, 1, &sec};
  TEmuSectionObject section{};
  // The views live as long as their pages are mapped.
  TEmuSectionView a{nullptr, nullptr, &section, kSmcImage, 0x1000, kSmcImage + 0x1000, 0, 0x80, 0};
  TEmuSectionView b{nullptr, nullptr, &section, kSmcOtherView, 0x1000, kSmcOtherView + 0x1000,
                    0, 0x80, 0};
  const bool shared = c.Page == TSmcPage::kSharedImage;
  std::uint64_t code = shared ? kSmcImage : kSmcCode;
  static Bytes imageBytes;
  imageBytes.assign(0x1000, 0x90);
  std::copy(c.Code.begin(), c.Code.end(), imageBytes.begin());
  if (shared) {
    // One page of an image section, mapped twice: the code's first store
    // takes it a copy of its own; the other view keeps the section's bytes.
    section.Kind = EMU_SECTION_IMAGE;
    section.Image = &image;
    section.LoadImagePage = [](TEmuSectionObject*, const TEmuImageSection*, std::uint64_t,
                               std::uint8_t* page) {
      std::memcpy(page, imageBytes.data(), 0x1000);
      return true;
    };
    EXPECT_EQ(EmuAllocSectionPages(&section, 0x1000), 0);
    EXPECT_EQ(EmuMapImageViewPages(f.Process, &a), 0);
    EXPECT_EQ(EmuMapImageViewPages(f.Process, &b), 0);
  } else {
    EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &code, 0x2000, 0x2000, 0x3000, 0x40, 7), 0);
    f.Poke(code, imageBytes);
    if (!c.Far.empty()) f.Poke(code + 0xFF0, c.Far);
  }
  std::uint64_t stack = 0x60000;
  EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &stack, 0x1000, 0x1000, 0x3000, 0x04, 7), 0);
  TGuestThread t(f.Process, c.LongMode);
  TCpuContext& cpu = t.Thread.Cpu;
  cpu.Rip = code;
  cpu.Gpr[CPU_RSP] = stack + 0x800;
  if (c.Page == TSmcPage::kWriteBreakpointHit || c.Page == TSmcPage::kWriteBreakpointElsewhere) {
    // A one-byte write breakpoint on the code page's byte 0x40 (which the
    // cases store into), or on the stack page.
    cpu.Dr[0] = c.Page == TSmcPage::kWriteBreakpointHit ? code + 0x40 : stack;
    cpu.Dr[7] = 0x1 | (0x1 << 16);
  }
  TSmcStepper stepper{c.Steps, kind == TSmcRunKind::kGranted};
  cpu.OnStep = TSmcStepper::OnStep;
  cpu.HostSlot5 = &stepper;
  static constexpr std::uint32_t kQuiet = 0;
  if (kind == TSmcRunKind::kHooked) {
    cpu.StepQuietWord = &kQuiet;
    cpu.StepQuietMask = ~0u;
    cpu.StepIgnoresDecode = 1;
  }
  TCpuCodeCache* cache = kind == TSmcRunKind::kOracle ? nullptr : CpuCreateCodeCache();
  cpu.CodeCache = cache;
  CpuRun(&cpu);
  CpuDestroyCodeCache(cache);
  r.Status = cpu.LastStatus;
  r.Rip = cpu.Rip;
  r.Rflags = cpu.Rflags;
  r.Tsc = cpu.Tsc;
  r.Dr6 = cpu.Dr[6];
  r.Count = cpu.InstructionCount;
  std::memcpy(r.Gpr, cpu.Gpr, sizeof r.Gpr);
  r.Code = f.Peek(code, 0x2000 - (shared ? 0x1000 : 0));
  if (shared) {
    r.Other = f.Peek(kSmcOtherView, 0x1000);
    EXPECT_EQ(r.Other, imageBytes) << "the other view of the image page changed";
    EmuUnmapPages(&f.Process->PageTable, kSmcImage, 1);
    EmuUnmapPages(&f.Process->PageTable, kSmcOtherView, 1);
    EmuFreeSectionPages(&f.Machine->FramePool, &section);
  }
  return r;
}

TEST(CpuOnMachineMemory, StoresIntoTheRunningCodePageAsWithoutKeptCode) {
  // ECX counts the passes of each loop; EAX and EBX sum what the code
  // computes, so a pass run from stale bytes shows.
  const Bytes nextInstruction = {
      0xB9, 0x40, 0x00, 0x00, 0x00,              // mov ecx, 64
      0x80, 0x35, 0x02, 0x00, 0x00, 0x00, 0x03,  // L: xor byte [rip+2], 3 (the add's immediate)
      0x83, 0xC0, 0x01,                          // add eax, 1 (2, 1 by turns)
      0x01, 0xC3,                                // add ebx, eax
      0xFF, 0xC9, 0x75, 0xF0,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  const Bytes movedIntoNext = {
      0xB9, 0x40, 0x00, 0x00, 0x00,              // mov ecx, 64
      0x88, 0x0D, 0x02, 0x00, 0x00, 0x00,        // L: mov [rip+2], cl (the add's immediate)
      0x83, 0xC3, 0x00,                          // add ebx, cl's value
      0xFF, 0xC9, 0x75, 0xF3,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  const Bytes ownBytes = {
      0xB9, 0x40, 0x00, 0x00, 0x00,              // mov ecx, 64
      0x80, 0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0x01,  // L: add byte [rip-1], 1 (its own immediate)
      0x01, 0xC3,                                // add ebx, eax
      0x83, 0xC0, 0x01,                          // add eax, 1
      0xFF, 0xC9, 0x75, 0xF0,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  const Bytes earlierInstruction = {
      0xB9, 0x40, 0x00, 0x00, 0x00,              // mov ecx, 64
      0x83, 0xC0, 0x01,                          // L: add eax, 1 (counts up)
      0x01, 0xC3,                                // add ebx, eax
      0xFE, 0x05, 0xF7, 0xFF, 0xFF, 0xFF,        // inc byte [rip-9] (the add's immediate)
      0xFF, 0xC9, 0x75, 0xF1,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  // Decrypts the page's bytes from 0x40 on, never its own, with a byte
  // xor, a dword add and a byte move: the loop's blocks go on.
  const Bytes elsewhere = {
      0x48, 0x8D, 0x35, 0x39, 0x00, 0x00, 0x00,  // lea rsi, [rip+0x39] (byte 0x40)
      0xB9, 0x80, 0x00, 0x00, 0x00,              // mov ecx, 128
      0x80, 0x36, 0x5A,                          // L: xor byte [rsi], 0x5A
      0x01, 0x46, 0x10,                          // add [rsi+0x10], eax
      0x88, 0x4E, 0x20,                          // mov [rsi+0x20], cl
      0x48, 0xFF, 0xC6,                          // inc rsi
      0x01, 0xF3,                                // add ebx, esi
      0xFF, 0xC0,                                // inc eax
      0xFF, 0xC9, 0x75, 0xEC,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  // The loop calls code at byte 0x40 (mov eax, imm32; ret) whose immediate
  // it then rewrites: the called block, kept from the pass before, is stale.
  Bytes calledLater = {
      0xB9, 0x40, 0x00, 0x00, 0x00,              // mov ecx, 64
      0xE8, 0x36, 0x00, 0x00, 0x00,              // L: call 0x40
      0x01, 0xC3,                                // add ebx, eax
      0xFE, 0x05, 0x2F, 0x00, 0x00, 0x00,        // inc byte [rip+0x2F] (byte 0x41)
      0xFF, 0xC9, 0x75, 0xEF,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  calledLater.resize(0x40, 0x90);
  calledLater.insert(calledLater.end(), {0xB8, 0x05, 0x00, 0x00, 0x00, 0xC3});
  // The direct stores of other kinds, elsewhere on the page: moves of a
  // register and an immediate, SETcc, a shift and a NOT of memory, an x87
  // store.
  const Bytes storeKinds = {
      0xDB, 0xE3,                                // fninit
      0x48, 0x8D, 0x35, 0x77, 0x00, 0x00, 0x00,  // lea rsi, [rip+0x77] (byte 0x80)
      0xB9, 0x20, 0x00, 0x00, 0x00,              // mov ecx, 32
      0x89, 0x06,                                // L: mov [rsi], eax
      0xC6, 0x46, 0x04, 0x77,                    // mov byte [rsi+4], 0x77
      0x0F, 0x95, 0x46, 0x05,                    // setnz byte [rsi+5]
      0xD1, 0x66, 0x08,                          // shl dword [rsi+8], 1
      0xF7, 0x56, 0x0C,                          // not dword [rsi+12]
      0xD9, 0xE8,                                // fld1
      0xDD, 0x5E, 0x18,                          // fstp qword [rsi+24]
      0x48, 0x83, 0xC6, 0x20,                    // add rsi, 32
      0xFF, 0xC0,                                // inc eax
      0xFF, 0xC9, 0x75, 0xE1,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  // The loop calls code at byte 0x40 (mov eax, 5; jmp +0; inc eax; ret)
  // and flips bits of that block's first byte (mov eax / mov edx) or of
  // its last (jmp +0 / jmp +1, over the inc).
  const auto callAndFlip = [](std::uint8_t disp, std::uint8_t bits) {
    Bytes b = {0xB9, 0x40, 0x00, 0x00, 0x00,        // mov ecx, 64
               0xE8, 0x36, 0x00, 0x00, 0x00,        // L: call 0x40
               0x01, 0xC3,                          // add ebx, eax
               0x80, 0x35, disp, 0x00, 0x00, 0x00, bits,  // xor byte [rip+disp], bits
               0xFF, 0xC9, 0x75, 0xEE,              // dec ecx; jnz L
               0xEB, 0xFE};                         // jmp $
    b.resize(0x40, 0x90);
    b.insert(b.end(), {0xB8, 0x05, 0x00, 0x00, 0x00, 0xEB, 0x00, 0x40, 0xC3});
    return b;
  };
  const Bytes calledFirstByte = callAndFlip(0x2D, 0x02);
  const Bytes calledLastByte = callAndFlip(0x33, 0x01);
  // The same in 32-bit code, with absolute addresses.
  Bytes calledLater32 = {
      0xB9, 0x40, 0x00, 0x00, 0x00,              // mov ecx, 64
      0xE8, 0x36, 0x00, 0x00, 0x00,              // L: call 0x40
      0x01, 0xC3,                                // add ebx, eax
      0xFE, 0x05, 0x41, 0x00, 0x03, 0x00,        // inc byte [0x30041]
      0x49, 0x75, 0xF0,                          // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  calledLater32.resize(0x40, 0x90);
  calledLater32.insert(calledLater32.end(), {0xB8, 0x05, 0x00, 0x00, 0x00, 0xC3});
  // A word store across into the next page, into code the loop calls
  // there (mov al, imm8 at 0xFFF with its immediate at 0x1000; ret).
  const Bytes acrossPages = {
      0xB9, 0x40, 0x00, 0x00, 0x00,              // mov ecx, 64
      0xBA, 0xB0, 0x00, 0x00, 0x00,              // mov edx, 0xB0 (dl: the opcode)
      0x66, 0x89, 0x15, 0xEE, 0x0F, 0x00, 0x00,  // L: mov [rip+0xFEE], dx (bytes 0xFFF, 0x1000)
      0xE8, 0xE9, 0x0F, 0x00, 0x00,              // call 0xFFF
      0x01, 0xC3,                                // add ebx, eax
      0xFE, 0xC6,                                // inc dh
      0xFF, 0xC9, 0x75, 0xEC,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  const Bytes acrossPagesFar = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                                0x90, 0x90, 0x90, 0x90, 0x90, 0xB0, 0x00, 0xC3};
  const TSmcStoreCase cases[] = {
      {"the next instruction of the running block", true, TSmcPage::kPrivate, nextInstruction, {}, 400},
      {"the next instruction, by a move", true, TSmcPage::kPrivate, movedIntoNext, {}, 200},
      {"the store's own instruction", true, TSmcPage::kPrivate, ownBytes, {}, 400},
      {"an earlier instruction of the loop", true, TSmcPage::kPrivate, earlierInstruction, {}, 400},
      {"elsewhere on the page", true, TSmcPage::kPrivate, elsewhere, {}, 1500},
      {"code called after the store", true, TSmcPage::kPrivate, calledLater, {}, 500},
      {"code called after the store, 32-bit", false, TSmcPage::kPrivate, calledLater32, {}, 500},
      {"the first byte of a block called later", true, TSmcPage::kPrivate, calledFirstByte, {}, 600},
      {"the last byte of a block called later", true, TSmcPage::kPrivate, calledLastByte, {}, 600},
      {"across into the next page", true, TSmcPage::kPrivate, acrossPages, acrossPagesFar, 600},
      {"other kinds of store, elsewhere on the page", true, TSmcPage::kPrivate, storeKinds, {}, 400},
      {"an image page shared with a second view", true, TSmcPage::kSharedImage, elsewhere, {}, 1500},
      {"an image page shared with a second view, the next instruction", true,
       TSmcPage::kSharedImage, nextInstruction, {}, 400},
      {"an image page shared with a second view, the called code", true, TSmcPage::kSharedImage,
       calledLater, {}, 500},
      {"a write breakpoint on the stored byte", true, TSmcPage::kWriteBreakpointHit, elsewhere, {},
       1500},
      {"a write breakpoint elsewhere", true, TSmcPage::kWriteBreakpointElsewhere, calledLater, {},
       500},
  };
  const struct {
    const char* Name;
    TSmcRunKind Kind;
  } kinds[] = {{"called after every step", TSmcRunKind::kCalledEveryStep},
               {"hooked", TSmcRunKind::kHooked},
               {"steps let go by", TSmcRunKind::kGranted}};
  for (const TSmcStoreCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TSmcRunResult oracle = RunSmcStoreCase(c, TSmcRunKind::kOracle);
    if (c.Page == TSmcPage::kWriteBreakpointHit)
      EXPECT_EQ(oracle.Status, CPU_FAULT_DB);
    else
      EXPECT_EQ(oracle.Count, c.Steps) << "the oracle's run ends early, status " << int(oracle.Status);
    for (const auto& k : kinds) {
      const TSmcRunResult kept = RunSmcStoreCase(c, k.Kind);
      EXPECT_TRUE(kept == oracle) << k.Name << ": status " << int(kept.Status) << " / "
                                  << int(oracle.Status) << ", rip " << std::hex << kept.Rip
                                  << " / " << oracle.Rip << ", eax " << kept.Gpr[CPU_RAX] << " / "
                                  << oracle.Gpr[CPU_RAX] << ", ebx " << kept.Gpr[CPU_RBX] << " / "
                                  << oracle.Gpr[CPU_RBX] << std::dec << ", steps " << kept.Count
                                  << " / " << oracle.Count << ", clocks " << kept.Tsc << " / "
                                  << oracle.Tsc;
    }
  }
}

// A processor keeps the direct page of a code page across runs. Where the
// page is given new memory since (decommitted and committed again, with
// another frame) and comes back to the same state word, a store through
// that direct page must version the new frame, not the old one: else the
// code kept from the new bytes runs on after they changed. The store comes
// from code kept on another page, so that no store of the page's own code
// offers its direct page afresh first.
TSmcRunResult RunAfterNewMemory(bool kept, bool* oldWordMoved) {
  TSmcRunResult r;
  TMachineFixture f(true);
  std::uint64_t called = kSmcCode;  // then the caller's page, then a spare one
  EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &called, 0x3000, 0x3000, 0x3000, 0x40, 7), 0);
  const std::uint64_t caller = called + 0x1000, spare = called + 0x2000;
  std::uint64_t stack = 0x60000;
  EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &stack, 0x1000, 0x1000, 0x3000, 0x04, 7), 0);
  const Bytes function = {0xB8, 0x05, 0x00, 0x00, 0x00, 0xC3};  // mov eax, 5; ret
  const Bytes loop = {
      0xB9, 0x10, 0x00, 0x00, 0x00,              // mov ecx, 16
      0xE8, 0xF6, 0xEF, 0xFF, 0xFF,              // L: call the function
      0x01, 0xC3,                                // add ebx, eax
      0x80, 0x35, 0xEE, 0xEF, 0xFF, 0xFF, 0x03,  // xor byte [its immediate], 3 (5, 6 by turns)
      0xFF, 0xC9, 0x75, 0xEE,                    // dec ecx; jnz L
      0xEB, 0xFE};                               // jmp $
  f.Poke(called, function);
  f.Poke(caller, loop);
  f.Poke(spare, {0xCC});
  TGuestThread t(f.Process, true);
  TCpuContext& cpu = t.Thread.Cpu;
  cpu.Gpr[CPU_RSP] = stack + 0x800;
  TSmcStepper stepper{0, false};
  cpu.OnStep = TSmcStepper::OnStep;
  cpu.HostSlot5 = &stepper;
  TCpuCodeCache* cache = kept ? CpuCreateCodeCache() : nullptr;
  cpu.CodeCache = cache;
  const auto run = [&] {
    cpu.Rip = caller;
    cpu.Gpr[CPU_RAX] = cpu.Gpr[CPU_RBX] = 0;
    stepper.Limit = cpu.InstructionCount + 1 + 16 * 7;
    CpuRun(&cpu);
  };
  run();
  // The called page's frame goes; the spare page's, freed after it and so
  // handed out first, becomes its new memory, with the function again.
  EXPECT_EQ(EmuFreeVirtualMemory(f.Process, called, 0x1000, 0x4000), 0);
  EXPECT_EQ(EmuFreeVirtualMemory(f.Process, spare, 0x1000, 0x4000), 0);
  std::uint64_t again = called;
  EXPECT_EQ(EmuAllocateVirtualMemory(f.Process, &again, 0, 0x1000, 0x1000, 0x40, 0), 0);
  f.Poke(called, function);
  // The version word the direct page named for the old memory: a store
  // into the new memory must leave it alone.
  const std::uint64_t* oldWord = CpuDirectSlot(&cpu, called)->CodeVersion;
  const std::uint64_t oldValue = oldWord ? *oldWord : 0;
  run();
  *oldWordMoved = oldWord && *oldWord != oldValue;
  CpuDestroyCodeCache(cache);
  r.Status = cpu.LastStatus;
  r.Rip = cpu.Rip;
  r.Rflags = cpu.Rflags;
  r.Tsc = cpu.Tsc;
  r.Count = cpu.InstructionCount;
  std::memcpy(r.Gpr, cpu.Gpr, sizeof r.Gpr);
  r.Code = f.Peek(called, 0x2000);
  return r;
}

TEST(CpuOnMachineMemory, AStoreAfterThePageGotNewMemoryVersionsTheNewMemory) {
  bool moved = false;
  const TSmcRunResult oracle = RunAfterNewMemory(false, &moved);
  const TSmcRunResult kept = RunAfterNewMemory(true, &moved);
  EXPECT_FALSE(moved) << "a store into the page's new memory versioned its old frame";
  EXPECT_EQ(oracle.Gpr[CPU_RCX], 0u);
  EXPECT_EQ(oracle.Gpr[CPU_RBX], 8u * (5 + 6));
  EXPECT_TRUE(kept == oracle) << std::hex << "ebx " << kept.Gpr[CPU_RBX] << " / "
                              << oracle.Gpr[CPU_RBX] << std::dec << ", steps " << kept.Count << " / "
                              << oracle.Count;
}

TEST(CpuOnMachineMemory, PushesGrowTheStackThroughGuardPages) {
  // A 32-bit thread pushes until its stack cannot grow: every guard page on
  // the way is taken silently, the last one ends the push with a stack
  // overflow and leaves ESP where the faulting push found it.
  TMachineFixture f(false);
  TGuestThread t(f.Process, false);
  std::uint64_t stack = 0x300000, teb = 0x7FFDE000, code = 0x10000;
  ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &stack, 0x10000, 0, 0x2000, 0x04, 2), 0);
  ASSERT_EQ(EmuCommitPages(f.Process, 0x30E000, 0x2000, 0x3), 0);
  ASSERT_EQ(EmuCommitPages(f.Process, 0x30D000, 0x1000, 0x200003), 0);
  ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &teb, 0x1000, 0x1000, 0x3001, 0x04, 1), 0);
  ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &code, 0x1000, 0x1000, 0x3000, 0x20, 7), 0);
  f.Poke(code, {0x50, 0xEB, 0xFD});  // push eax; jmp back
  t.Thread.TebAddress = teb;
  t.Thread.StackReservationBase = 0x300000;
  t.Thread.StackLimit = 0x30E000;
  t.Thread.Cpu.Rip = code;
  t.Thread.Cpu.Gpr[CPU_RSP] = 0x310000;
  t.Thread.Cpu.Gpr[CPU_RAX] = 0xA5A5A5A5;
  t.Run(100000);
  EXPECT_EQ(t.Thread.Cpu.LastStatus, CPU_FAULT_STACK);
  EXPECT_EQ(t.Thread.Cpu.Gpr[CPU_RSP], 0x303000u);
  EXPECT_EQ(t.Thread.Cpu.Rip, code);
  EXPECT_EQ(t.Thread.StackLimit, 0x302000u);
  EXPECT_EQ(f.PeekLe(teb + 8, 4), 0x302000u);
  EXPECT_EQ(f.PeekLe(0x303000, 4), 0xA5A5A5A5u);
  EXPECT_EQ(f.PeekLe(0x30FFFC, 4), 0xA5A5A5A5u);
}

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

// The CPU tests' page machine is built into their own binary only.
#include "cpu/tests/cpu_test_machine.cpp"
