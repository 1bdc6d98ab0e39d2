// Guest memory access: the processor callbacks, strings and the bulk
// routines, and the processor running on this memory against the CPU
// tests' plain page machine (stores into the running code page:
// code_page_stores_test.cpp; the processor's direct pages:
// direct_pages_test.cpp).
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
Bytes WideBytes(const std::u16string& s) {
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
      {"wide", 128, Cat(WideBytes(u"h\u20ACi"), {0, 0}), 10, Cat(WideBytes(u"h\u20ACi"), {0, 0, 0xCC, 0xCC}),
       6},
      {"wide cut", 128, WideBytes(u"abcdef"), 6, Cat(WideBytes(u"ab"), {0, 0}), 6},
      {"wide odd buffer", 128, WideBytes(u"abcdef"), 5, Cat(WideBytes(u"a"), {0, 0, 0xCC}), 4},
      {"narrow to wide", 16, Cat(Narrow("xy"), {0}), 8, Cat(WideBytes(u"xy"), {0, 0, 0xCC, 0xCC}), 4},
      {"wide to narrow stops at a zero low byte", 192, WideBytes(u"ab\u0100cd"), 8,
       Cat(Narrow("ab"), Cat({0}, Bytes(5, 0xCC))), 2},
      {"wide to narrow keeps low bytes", 192, WideBytes(u"\u4142\u0043\0"), 8,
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
  f.Poke(a + 0x100, WideBytes(u"h\u0100y\0"));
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

}  // namespace

// The CPU tests' page machine is built into their own binary only.
#include "cpu/tests/cpu_test_machine.cpp"
