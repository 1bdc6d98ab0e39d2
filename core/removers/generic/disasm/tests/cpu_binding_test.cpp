// DisDecode on a processor context: bytes come through the context's
// AccessMemory and ReadCode callbacks, registers, flags, mode and segment
// bases from the context itself, and the callbacks receive the context.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "cpu/cpu_context.h"
#include "disasm/tests/dis_test_source.h"

// Counts the allocations made while g_counting is set (the far-branch
// naming path must not allocate). The replaced operators pair malloc with
// free; the compiler cannot see that through its inlining of them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local bool g_counting = false;
thread_local std::size_t g_allocations = 0;
// The Windows C library has no aligned_alloc; its aligned blocks need their
// own free.
void* AlignedAlloc(std::size_t align, std::size_t n) {
#ifdef _WIN32
  return _aligned_malloc(n, align);
#else
  return std::aligned_alloc(align, (n + align - 1) / align * align);
#endif
}
void AlignedFree(void* p) {
#ifdef _WIN32
  _aligned_free(p);
#else
  std::free(p);
#endif
}
void* Allocate(std::size_t n, std::size_t align) {
  if (g_counting) ++g_allocations;
  void* p = align > alignof(std::max_align_t) ? AlignedAlloc(align, n ? n : 1) : std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
// Aligned blocks come from AlignedAlloc only when the alignment asked for
// is larger than malloc's own.
void FreeAligned(void* p, std::align_val_t a) {
  if (std::size_t(a) > alignof(std::max_align_t)) AlignedFree(p);
  else std::free(p);
}
}  // namespace
void* operator new(std::size_t n) { return Allocate(n, 0); }
void* operator new[](std::size_t n) { return Allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return Allocate(n, std::size_t(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return Allocate(n, std::size_t(a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t a) noexcept { FreeAligned(p, a); }
void operator delete[](void* p, std::align_val_t a) noexcept { FreeAligned(p, a); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { FreeAligned(p, a); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { FreeAligned(p, a); }

namespace {

struct TGuest {
  TCpuContext Cpu;
  std::vector<uint8_t> Memory = std::vector<uint8_t>(0x3000);  // linear 0 .. 0x2FFF
  std::vector<uint8_t> Kinds;
};
TGuest* gGuest;

TCpuStatus Access(TCpuContext*, uint8_t kind, uint64_t address, uint64_t count, void* buffer, uint64_t* done) {
  gGuest->Kinds.push_back(kind);
  uint64_t n = 0;
  if (address < gGuest->Memory.size()) n = std::min<uint64_t>(count, gGuest->Memory.size() - address);
  std::memcpy(buffer, gGuest->Memory.data() + address, n);
  if (done) *done = n;
  return 0;
}
TCpuStatus ReadCode(TCpuContext*, uint64_t address, uint64_t count, void* buffer) {
  if (address > gGuest->Memory.size() || gGuest->Memory.size() - address < count) return CPU_FAULT_PF;
  std::memcpy(buffer, gGuest->Memory.data() + address, count);
  return 0;
}

class DisCpuBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&g_.Cpu, 0, sizeof g_.Cpu);
    g_.Cpu.AccessMemory = Access;
    g_.Cpu.ReadCode = ReadCode;
    g_.Cpu.Mode = CPU_MODE_PROT32;
    g_.Cpu.Rflags = 0x2 | CPU_FLAG_ZF;
    gGuest = &g_;
  }
  void Put(uint64_t address, const char* hex) {
    std::vector<uint8_t> b = DisHex(hex);
    std::memcpy(g_.Memory.data() + address, b.data(), b.size());
  }
  TGuest g_;
};

TEST_F(DisCpuBinding, ReadsBytesRegistersFlagsAndSegmentsFromTheContext) {
  Put(0x1000, "64 8B 44 8B 08");  // MOV EAX, FS:[EBX+ECX*4+08]
  Put(0x2010, "78 56 34 12");
  g_.Cpu.Gpr[CPU_RBX] = 0x800;
  g_.Cpu.Gpr[CPU_RCX] = 0x2;
  g_.Cpu.Seg[CPU_SEG_FS].Base = 0x1800;
  TDisInstruction ins = DisFreshRecord(0x1000, DIS_MODE_32);
  ASSERT_EQ(DisDecode(&g_.Cpu, &ins), 0);
  EXPECT_STREQ(ins.Text, "MOV     EAX, [EBX+ECX*4+08]");
  EXPECT_STREQ(ins.PrefixText, "FS: ");
  EXPECT_EQ(ins.EffectiveAddress, 0x810u);
  EXPECT_STREQ(ins.DumpText, "[00000810]=12345678");
  // Every instruction byte was fetched, the dump was read.
  EXPECT_EQ(std::count(g_.Kinds.begin(), g_.Kinds.end(), CPU_ACCESS_FETCH), 5);
  EXPECT_EQ(std::count(g_.Kinds.begin(), g_.Kinds.end(), CPU_ACCESS_READ), 1);

  Put(0x1000, "74 FE");  // JE to itself, taken under the context's ZF
  ins = DisFreshRecord(0x1000, DIS_MODE_32);
  ASSERT_EQ(DisDecode(&g_.Cpu, &ins), 0);
  EXPECT_STREQ(ins.Text, "JE      00001000 ;1");
}

TEST_F(DisCpuBinding, CallbacksReceiveTheContextAndThunksAreReadThroughReadCode) {
  Put(0x1000, "E8 0B 00 00 00");
  Put(0x1010, "FF 25 00 20 00 00");
  static TCpuContext* seenLookup;
  static TCpuContext* seenAfter;
  seenLookup = seenAfter = nullptr;
  TDisInstruction ins = DisFreshRecord(0x1000, DIS_MODE_32);
  ins.LookupSymbol = [](TCpuContext* cpu, uint32_t, uint64_t address, uint32_t, char* text, uint32_t) -> uint8_t {
    seenLookup = cpu;
    if (address != 0x2000) return 0;
    std::strcpy(text, "ntdll.RtlExitUserThread");
    return 1;
  };
  ins.AfterFormat = [](TCpuContext* cpu, TDisInstruction*) { seenAfter = cpu; };
  ASSERT_EQ(DisDecode(&g_.Cpu, &ins), 0);
  EXPECT_STREQ(ins.Text, "CALL    ntdll.RtlExitUserThread ;1");
  EXPECT_EQ(seenLookup, &g_.Cpu);
  EXPECT_EQ(seenAfter, &g_.Cpu);
}

TEST_F(DisCpuBinding, FetchFaultsAndCallbackStatusesPassThrough) {
  TDisInstruction ins = DisFreshRecord(0x2FFF, DIS_MODE_32);
  Put(0x2FFF, "8B");  // the ModRM byte lies past the mapped memory
  EXPECT_EQ(DisDecode(&g_.Cpu, &ins), CPU_FAULT_PF);
  g_.Cpu.AccessMemory = [](TCpuContext*, uint8_t, uint64_t, uint64_t, void*, uint64_t* done) -> TCpuStatus {
    if (done) *done = 0;
    return CPU_FAULT_GUARD;
  };
  ins = DisFreshRecord(0x1000, DIS_MODE_32);
  EXPECT_EQ(DisDecode(&g_.Cpu, &ins), CPU_FAULT_GUARD);
}

TEST_F(DisCpuBinding, RipRelativeFollowsTheContextsOwnMode) {
  Put(0x1000, "8B 05 00 01 00 00");
  TDisInstruction ins = DisFreshRecord(0x1000, DIS_MODE_32);
  ASSERT_EQ(DisDecode(&g_.Cpu, &ins), 0);
  EXPECT_EQ(ins.EffectiveAddress, 0x100u);  // absolute outside long mode
  g_.Cpu.Mode = CPU_MODE_LONG;
  ins = DisFreshRecord(0x1000, DIS_MODE_32);
  ASSERT_EQ(DisDecode(&g_.Cpu, &ins), 0);
  EXPECT_EQ(ins.EffectiveAddress, 0x1106u);  // next instruction + displacement in a 64-bit context
}

TEST_F(DisCpuBinding, FarPointersAreNamedThroughTheSelectorsDescriptor) {
  // GDT at 0x2800: entry 1 (selector 0x08) a 32-bit code segment based at 0x100000.
  Put(0x2808, "FF FF 00 00 10 9B CF 00");
  g_.Cpu.Gdtr.Base = 0x2800;
  g_.Cpu.Gdtr.Limit = 0x17;
  g_.Cpu.Seg[CPU_SEG_FLAT].Access = 0x93;  // present, as after a reset
  g_.Cpu.Seg[CPU_SEG_FLAT].Limit = ~0ULL;
  g_.Cpu.ErrorCode = 0x1234;
  g_.Cpu.Cr[2] = 0x5678;
  auto lookup = [](TCpuContext*, uint32_t, uint64_t address, uint32_t, char* text, uint32_t) -> uint8_t {
    if (address != 0x101000) return 0;
    std::strcpy(text, "far.target");
    return 1;
  };
  Put(0x1000, "9A 00 10 00 00 08 00");  // CALL 0008:00001000
  TDisInstruction ins = DisFreshRecord(0x1000, DIS_MODE_32);
  ins.LookupSymbol = lookup;
  g_.Kinds.reserve(64);  // the test's own access record must not allocate below
  g_allocations = 0;
  g_counting = true;
  const uint8_t status = DisDecode(&g_.Cpu, &ins);
  g_counting = false;
  ASSERT_EQ(status, 0);
  EXPECT_STREQ(ins.Text, "CALL    far.target");
  EXPECT_EQ(g_allocations, 0u) << "naming a far branch allocates nothing";

  Put(0x1000, "EA 00 10 00 00 00 00");  // JMP 0000:00001000: a null selector is refused
  ins = DisFreshRecord(0x1000, DIS_MODE_32);
  ins.LookupSymbol = lookup;
  ASSERT_EQ(DisDecode(&g_.Cpu, &ins), 0);
  EXPECT_STREQ(ins.Text, "JMP     0000:00001000");
  Put(0x1000, "9A 00 10 00 00 40 00");  // selector past the table limit
  ins = DisFreshRecord(0x1000, DIS_MODE_32);
  ins.LookupSymbol = lookup;
  ASSERT_EQ(DisDecode(&g_.Cpu, &ins), 0);
  EXPECT_STREQ(ins.Text, "CALL    0040:00001000");
  EXPECT_EQ(g_.Cpu.ErrorCode, 0x1234u) << "reading a descriptor leaves the thread's fault fields alone";
  EXPECT_EQ(g_.Cpu.Cr[2], 0x5678u);
  EXPECT_EQ(g_.Cpu.LogBits, 0u) << "nor records an access of its own";
}

}  // namespace
