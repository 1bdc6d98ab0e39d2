// Real compiled code: the functions of guest_sse_code.cpp (built by the host
// compiler with -O2 -msse2 -mssse3) run natively and in the emulator, in
// 64-bit mode, over the same inputs; outputs and return values must be the
// same. The emulator sees a flat memory that is the test process's own: the
// program's loaded segments to read (code and constants) and the buffers of
// the call to read and write; anything else faults. The rows the compiled
// code used are recorded, so the test also shows that the code exercised
// the SIMD rows it was written for.
#include <gtest/gtest.h>

#include <link.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "cpu/cpu_context.h"
#include "cpu/cpu_simd.h"
#include "cpu/tests/cpu_test_machine.h"
#include "cpu/tests/guest_sse_code.h"
#include "support/file_bytes.h"

namespace {

// The function's final RET jumps here, the fetch faults in ReadCode, and RunInEmulator takes
// exactly that page fault as a normal return. It must stay outside every entry of TGuest::Ranges.
constexpr std::uint64_t kReturn = 0x1000;  // a return address nothing maps

// Base is a guest address and a host address at once, since the callbacks copy straight from and
// to the address they are given.
struct TRange {
  std::uint64_t Base, Size;
  bool Writable;
  // ReadData hands out a pointer to this word, so Ranges must not grow or be cleared while the
  // processor runs.
  std::uint32_t State;  // page-state word: 0x2 when writable
};

// One guest serves all calls of the first test. RunInEmulator rebuilds Ranges and resets Cpu and
// Steps for each call, but leaves Rows alone, so the rows add up over the whole test.
struct TGuest {
  TCpuContext Cpu{};
  std::vector<TRange> Ranges;
  std::vector<std::uint8_t> Stack = std::vector<std::uint8_t>(64 * 1024);
  std::set<unsigned> Rows;  // opcode rows executed; 0x38xx, 0x3Axx for the escapes
  std::uint64_t Steps = 0;

  // The access must lie inside a single range. The test is written as a subtraction so that a + n
  // cannot wrap: with Base 0x5000 and Size 0x1000, 8 bytes at 0x5FFC fail because 0xFFC is above
  // 0xFF8. The first range that holds the access decides whether it may be written; later ones are
  // not tried.
  TRange* Find(std::uint64_t a, std::uint64_t n, bool write) {
    for (TRange& r : Ranges)
      if (a >= r.Base && n <= r.Size && a - r.Base <= r.Size - n) return (!write || r.Writable) ? &r : nullptr;
    return nullptr;
  }
};

// Valid only after RunInEmulator has put the guest into slot 4, which it does before CpuRun can
// reach a callback.
TGuest* Self(TCpuContext* cpu) { return static_cast<TGuest*>(cpu->HostSlot[4]); }

// The callers' codes follow the x86 page-fault format: bit 2 for user mode, bit 1 for a write, bit
// 4 for an instruction fetch. So 0x4 is a read, 0x6 a write and 0x14 a fetch, all with the present
// bit clear.
TCpuStatus Fault(TCpuContext* cpu, std::uint64_t a, std::uint32_t code) {
  cpu->Cr[2] = a;
  cpu->ErrorCode = code;
  return CPU_FAULT_PF;
}

// Serves the bytes and then offers the page they end in for the fast fetch that CPU_OPT_FAST_FETCH
// asks for. The page of the last byte is taken because execution goes on there: 4 bytes at 0x2FFE
// end at 0x3001, so page 0x3000 is offered.
TCpuStatus ReadCode(TCpuContext* cpu, std::uint64_t a, std::uint64_t n, void* out) {
  TGuest* g = Self(cpu);
  if (!g->Find(a, n, false)) return Fault(cpu, a, 0x14);
  std::memcpy(out, reinterpret_cast<const void*>(a), n);
  const std::uint64_t page = (a + n - 1) & ~0xFFFull;
  // The whole page must be readable, not just the bytes asked for, because fetches from an offered
  // page need not come back through this check.
  if (g->Find(page, 4096, false)) {
    cpu->CodePageBase = page;
    cpu->CodePage = reinterpret_cast<std::uint8_t*>(page);
  } else {
    // Withdraws a page offered by an earlier read, which would otherwise still be set.
    cpu->CodePageBase = CPU_NO_CODE_PAGE;
  }
  return CPU_DONE;
}

// Besides the bytes, a successful read leaves the host address and the state word of its range in
// the context. On a fault these fields are left as they were.
TCpuStatus ReadData(TCpuContext* cpu, std::uint64_t a, std::uint64_t n, void* out) {
  TRange* r = Self(cpu)->Find(a, n, false);
  if (!r) return Fault(cpu, a, 0x4);
  std::memcpy(out, reinterpret_cast<const void*>(a), n);
  cpu->LastReadHost = reinterpret_cast<std::uint8_t*>(a);
  cpu->LastReadPageFlags = &r->State;
  // Set when the access runs over a page end: 8 bytes at offset 0xFF8 reach exactly 0x1000 and
  // give 0, at 0xFFC they reach 0x1004 and give 1.
  cpu->NoDirectWrite = ((a & 0xFFF) + n > 0x1000) ? 1 : 0;
  return CPU_DONE;
}

// The range is checked before anything is copied, so a faulting write leaves memory untouched.
TCpuStatus WriteData(TCpuContext* cpu, std::uint64_t a, std::uint64_t n, const void* in) {
  if (!Self(cpu)->Find(a, n, true)) return Fault(cpu, a, 0x6);
  std::memcpy(reinterpret_cast<void*>(a), in, n);
  return CPU_DONE;
}

// All or nothing: done, which may be null, ends as n on success and 0 on a fault. Every kind
// except CPU_ACCESS_WRITE is served as a read, and a fetch differs only in its error code.
TCpuStatus AccessMemory(TCpuContext* cpu, std::uint8_t kind, std::uint64_t a, std::uint64_t n, void* buf,
                        std::uint64_t* done) {
  if (done) *done = 0;
  if (kind == CPU_ACCESS_WRITE) {
    const TCpuStatus st = WriteData(cpu, a, n, buf);
    // Relies on CPU_DONE being zero.
    if (!st && done) *done = n;
    return st;
  }
  if (!Self(cpu)->Find(a, n, false)) return Fault(cpu, a, kind == CPU_ACCESS_FETCH ? 0x14 : 0x4);
  std::memcpy(buf, reinterpret_cast<const void*>(a), n);
  if (done) *done = n;
  return CPU_DONE;
}

// Ends the run at the first status above CPU_BRANCH, which includes the page fault at kReturn, or
// once the step limit is passed, so that a wrongly emulated loop cannot hang the test.
std::uint8_t OnStep(TCpuContext* cpu, TCpuStatus status) {
  TGuest* g = Self(cpu);
  unsigned row = cpu->OpcodeIndex;
  // The two escape rows share one index each, so the opcode byte after the escape is added. For 66
  // 0F 38 00, with one prefix, byte 1 + 2 is 00 and the row becomes 0x3800.
  if (row == 0x138 || row == 0x13A) row = (row == 0x138 ? 0x3800 : 0x3A00) | cpu->InstructionBytes[cpu->PrefixCount + 2];
  // Only steps that completed, with or without a branch, count as reached; an instruction that
  // faulted does not show that its row works.
  if (status < CPU_BRANCH + 1) g->Rows.insert(row);
  if (status > CPU_BRANCH || ++g->Steps > 5'000'000) return CPU_STEP_STOP;
  return 0;
}

TCpuStatus NoPorts(TCpuContext*, std::uint8_t, std::uint16_t, std::uint8_t, void*) { return CPU_FAULT_GP; }

// The program's own loaded segments (the compiled functions and their
// constants), readable; rounded out to whole pages, as they are mapped.
int AddProgramSegments(dl_phdr_info* info, std::size_t, void* data) {
  auto* g = static_cast<TGuest*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uint64_t start = (info->dlpi_addr + ph.p_vaddr) & ~0xFFFull;
    // Uses the size in memory, not in the file, so zero-filled data is included. A segment at
    // 0x1234 of size 0x2000 ends at 0x3234 and gives the range 0x1000 to 0x4000.
    const std::uint64_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + 0xFFF) & ~0xFFFull;
    // Read-only whatever the segment's own flags say, so a guest store into the program's globals
    // faults instead of changing the running test.
    g->Ranges.push_back({start, end - start, false, 0});
  }
  // A nonzero result ends dl_iterate_phdr, so shared libraries get no range, and a guest function
  // that calls into one stops with a fetch fault.
  return 1;  // the first object is the program itself
}

// One call of `fn` in the emulator: integer arguments in RDI, RSI, RDX,
// RCX, floating-point ones in XMM0 up; `buffers` may be read and written.
struct TCall {
  // In parameter order and at most six, the length of kArgRegs; nothing checks this.
  std::vector<std::uint64_t> Ints;
  // Counted apart from Ints, as the System V calling convention does: the double k of GuestScale
  // is its fourth parameter but goes into XMM0.
  std::vector<double> Doubles;
  std::vector<std::pair<void*, std::size_t>> Buffers;
};

// Rax and Xmm0 are filled in every case but mean a result only when Returned is true; Why is set
// only when it is false.
struct TOutcome {
  std::uint64_t Rax = 0;
  TCpuVec128 Xmm0{};
  bool Returned = false;
  std::string Why;
};

// Builds the memory map and a fresh processor state, runs until OnStep stops it, and judges the
// return by the fault it ended with. The guest writes directly into the caller's buffers, so these
// must outlive the call, and their contents are the output to compare.
TOutcome RunInEmulator(TGuest& g, const void* fn, const TCall& call) {
  // The ranges of the previous call point at vectors that may have been freed since.
  g.Ranges.clear();
  dl_iterate_phdr(AddProgramSegments, &g);
  for (const auto& [p, n] : call.Buffers) g.Ranges.push_back({reinterpret_cast<std::uint64_t>(p), n, true, 0x2});
  g.Ranges.push_back({reinterpret_cast<std::uint64_t>(g.Stack.data()), g.Stack.size(), true, 0x2});
  TCpuContext& cpu = g.Cpu;
  CpuReset(&cpu);
  cpu.ReadCode = ReadCode;
  cpu.ReadData = ReadData;
  cpu.WriteData = WriteData;
  cpu.AccessMemory = AccessMemory;
  cpu.OnStep = OnStep;
  cpu.AccessPort = NoPorts;
  cpu.HostSlot[4] = &g;
  cpu.Mode = CPU_MODE_LONG;
  cpu.StackSize = 8;
  cpu.Options = CPU_OPT_FAST_FETCH;
  // EM and TS are clear in this value; with either set, SSE instructions would raise #UD or #NM
  // instead of running.
  cpu.Cr[0] = 0x80050033;
  // Without OSFXSR the SSE instructions raise #UD; OSXMMEXCPT makes an unmasked SIMD exception
  // arrive as #XM.
  cpu.Cr[4] |= CPU_CR4_OSFXSR | CPU_CR4_OSXMMEXCPT;
  // Flat segments at privilege level 3, which agrees with the user bit in the error codes of the
  // memory callbacks. CS is then replaced by a code segment.
  for (int s = 0; s < 6; ++s) cpu.Seg[s] = {0, ~0ull, 0xF3, 0x20, 0x2B};
  cpu.Seg[CPU_SEG_CS] = {0, ~0ull, 0xFA, 0x20, 0x33};
  // The System V order of the integer argument registers.
  static constexpr int kArgRegs[] = {CPU_RDI, CPU_RSI, CPU_RDX, CPU_RCX, CPU_R8, CPU_R9};
  for (std::size_t i = 0; i < call.Ints.size(); ++i) cpu.Gpr[kArgRegs[i]] = call.Ints[i];
  for (std::size_t i = 0; i < call.Doubles.size(); ++i) cpu.Xmm[i].Dbl[0] = call.Doubles[i];
  // The return address on a 16-byte aligned stack, as a call leaves it.
  std::uint64_t sp = (reinterpret_cast<std::uint64_t>(g.Stack.data()) + g.Stack.size() - 256) & ~15ull;
  // On entry RSP must be 8 below a 16-byte boundary. Compiled code counts on this when it uses
  // aligned moves on its stack frame, and would fault with any other value.
  sp -= 8;
  std::memcpy(reinterpret_cast<void*>(sp), &kReturn, 8);
  cpu.Gpr[CPU_RSP] = sp;
  cpu.Rip = reinterpret_cast<std::uint64_t>(fn);
  g.Steps = 0;
  CpuRun(&cpu);
  TOutcome o;
  o.Rax = cpu.Gpr[CPU_RAX];
  o.Xmm0 = cpu.Xmm[0];
  // All three conditions are needed: a stray data access to 0x1000 would give the same status and
  // CR2, but with RIP still inside the function.
  o.Returned = cpu.LastStatus == CPU_FAULT_PF && cpu.Cr[2] == kReturn && cpu.Rip == kReturn;
  if (!o.Returned) {
    char b[160];
    std::snprintf(b, sizeof(b), "stopped with status %#x at rip %#llx (cr2 %#llx) after %llu steps", cpu.LastStatus,
                  static_cast<unsigned long long>(cpu.Rip), static_cast<unsigned long long>(cpu.Cr[2]),
                  static_cast<unsigned long long>(g.Steps));
    o.Why = b;
  }
  return o;
}

// One draw per byte from the shared generator. The seeds are fixed, so each run sees the same
// data, and an added or removed draw changes everything after it.
std::vector<std::uint8_t> RandomBytes(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

std::vector<double> RandomDoubles(std::mt19937_64& rng, std::size_t n) {
  std::vector<double> v(n);
  // Gives values from about -27027 to 27027, mostly with a fraction, so rounding and truncating
  // conversions differ while the results still fit a 32-bit integer.
  for (auto& d : v) d = (static_cast<double>(rng() % 2000001) - 1000000.0) / 37.0;
  return v;
}

// Each block runs the native function first, then the emulated one on the same input with a
// separate output, and compares the two. A round makes 11 calls, so six rounds make 66.
TEST(CpuCompiledSse, CompiledFunctionsGiveTheNativeResults) {
  TGuest g;
  std::mt19937_64 rng(0xC0DE5E);
  int calls = 0;
  for (int round = 0; round < 6; ++round) {
    // From 1 to 300, so an empty input is not tried.
    const std::size_t n = 1 + rng() % 300;  // odd sizes reach the scalar tails
    const std::size_t off = rng() % 16;     // and misaligned buffers
    SCOPED_TRACE("round " + std::to_string(round) + ", n " + std::to_string(n) + ", offset " + std::to_string(off));

    {  // GuestCopy
      // The extra 32 bytes hold the offsets, at most 15 for the output. They also stay zero in
      // both outputs, so comparing whole vectors reveals a store outside the requested part.
      std::vector<std::uint8_t> src = RandomBytes(rng, n + 32), a(n + 32), b(n + 32);
      GuestCopy(a.data() + off, src.data() + 1, n);
      const TOutcome o = RunInEmulator(g, reinterpret_cast<const void*>(&GuestCopy),
                                       {{std::uint64_t(b.data() + off), std::uint64_t(src.data() + 1), n}, {},
                                        {{b.data(), b.size()}, {src.data(), src.size()}}});
      // Fatal, since the outputs of a call that did not return say nothing; the comparisons after
      // it are not, so one mismatch does not hide others.
      ASSERT_TRUE(o.Returned) << "GuestCopy: " << o.Why;
      EXPECT_EQ(a, b) << "GuestCopy";
      ++calls;
    }
    {  // GuestSum
      std::vector<int> v(n + 4);
      for (int& x : v) x = static_cast<int>(rng());
      const int want = GuestSum(v.data() + 1, n);
      const TOutcome o = RunInEmulator(g, reinterpret_cast<const void*>(&GuestSum),
                                       {{std::uint64_t(v.data() + 1), n}, {}, {{v.data(), v.size() * 4}}});
      ASSERT_TRUE(o.Returned) << "GuestSum: " << o.Why;
      // An int result defines only EAX, so the upper half of RAX must be left out of the
      // comparison.
      EXPECT_EQ(static_cast<int>(o.Rax), want) << "GuestSum";
      ++calls;
    }
    {  // GuestFindByte: found and not found
      std::vector<std::uint8_t> v = RandomBytes(rng, n + 16);
      for (int pass = 0; pass < 2; ++pass) {
        // The first pass takes a random byte that may or may not occur; the second takes one from
        // the searched part, so there is a match to find.
        const std::uint8_t c = pass ? v[off + (rng() % n)] : static_cast<std::uint8_t>(rng());
        const long want = GuestFindByte(v.data() + off, n, c);
        const TOutcome o = RunInEmulator(g, reinterpret_cast<const void*>(&GuestFindByte),
                                         {{std::uint64_t(v.data() + off), n, c}, {}, {{v.data(), v.size()}}});
        ASSERT_TRUE(o.Returned) << "GuestFindByte: " << o.Why;
        EXPECT_EQ(static_cast<long>(o.Rax), want) << "GuestFindByte";
        ++calls;
      }
    }
    {  // GuestReverseBlocks, GuestUpper, GuestMix
      // Always covers more than n bytes: n = 40 gives 3 blocks, 48 bytes, in buffers of 64. The
      // spare 16 bytes hold the offset.
      const std::size_t blocks = 1 + n / 16;
      std::vector<std::uint8_t> src = RandomBytes(rng, blocks * 16 + 16), src2 = RandomBytes(rng, blocks * 16 + 16);
      std::vector<std::uint8_t> a(blocks * 16 + 16), b(blocks * 16 + 16);
      GuestReverseBlocks(a.data(), src.data() + off, blocks);
      TOutcome o = RunInEmulator(g, reinterpret_cast<const void*>(&GuestReverseBlocks),
                                 {{std::uint64_t(b.data()), std::uint64_t(src.data() + off), blocks}, {},
                                  {{b.data(), b.size()}, {src.data(), src.size()}}});
      ASSERT_TRUE(o.Returned) << "GuestReverseBlocks: " << o.Why;
      EXPECT_EQ(a, b) << "GuestReverseBlocks";

      // GuestUpper works in place, so the native and the emulated call each need their own copy of
      // the same text.
      std::vector<std::uint8_t> text = src, text2 = src;
      // Here i is a multiple of 3, so i % 30 runs 0, 3, up to 27: lower-case letters from 'a' to
      // 'y', and for 27 the byte 0x7C, just past 'z'. The bytes between stay random.
      for (std::size_t i = 0; i < text.size(); i += 3) text[i] = text2[i] = static_cast<std::uint8_t>('a' + i % 30);
      GuestUpper(text.data() + off, n);
      o = RunInEmulator(g, reinterpret_cast<const void*>(&GuestUpper),
                        {{std::uint64_t(text2.data() + off), n}, {}, {{text2.data(), text2.size()}}});
      ASSERT_TRUE(o.Returned) << "GuestUpper: " << o.Why;
      EXPECT_EQ(text, text2) << "GuestUpper";

      // The reversal check above does not stop the test, so without clearing, a difference it
      // found would show up again as one of GuestMix.
      std::fill(a.begin(), a.end(), 0);
      std::fill(b.begin(), b.end(), 0);
      GuestMix(a.data(), src.data(), src2.data() + off, blocks);
      o = RunInEmulator(g, reinterpret_cast<const void*>(&GuestMix),
                        {{std::uint64_t(b.data()), std::uint64_t(src.data()), std::uint64_t(src2.data() + off), blocks},
                         {},
                         {{b.data(), b.size()}, {src.data(), src.size()}, {src2.data(), src2.size()}}});
      ASSERT_TRUE(o.Returned) << "GuestMix: " << o.Why;
      EXPECT_EQ(a, b) << "GuestMix";
      calls += 3;
    }
    {  // Doubles: GuestDot, GuestScale, GuestConvert
      std::vector<double> x = RandomDoubles(rng, n + 2), y = RandomDoubles(rng, n + 2);
      const double dot = GuestDot(x.data(), y.data() + 1, n);
      TOutcome o = RunInEmulator(g, reinterpret_cast<const void*>(&GuestDot),
                                 {{std::uint64_t(x.data()), std::uint64_t(y.data() + 1), n}, {},
                                  {{x.data(), x.size() * 8}, {y.data(), y.size() * 8}}});
      ASSERT_TRUE(o.Returned) << "GuestDot: " << o.Why;
      // Compared bit for bit, without a tolerance: the same instructions in the same order must
      // round alike, and a zero of the wrong sign must count as a difference.
      EXPECT_EQ(std::memcmp(&o.Xmm0.Dbl[0], &dot, 8), 0) << "GuestDot " << o.Xmm0.Dbl[0] << " " << dot;

      std::vector<double> a(n + 2), b(n + 2);
      const double k = static_cast<double>(rng() % 1000) / 7.0;
      // Output starts at element 1, so the zeros in the first and last elements also check for
      // stores outside the n results.
      GuestScale(a.data() + 1, x.data(), n, k);
      o = RunInEmulator(g, reinterpret_cast<const void*>(&GuestScale),
                        {{std::uint64_t(b.data() + 1), std::uint64_t(x.data()), n}, {k},
                         {{b.data(), b.size() * 8}, {x.data(), x.size() * 8}}});
      ASSERT_TRUE(o.Returned) << "GuestScale: " << o.Why;
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 8), 0) << "GuestScale";

      std::fill(a.begin(), a.end(), 0);
      std::fill(b.begin(), b.end(), 0);
      const long conv = GuestConvert(x.data(), a.data(), n);
      o = RunInEmulator(g, reinterpret_cast<const void*>(&GuestConvert),
                        {{std::uint64_t(x.data()), std::uint64_t(b.data()), n}, {},
                         {{b.data(), b.size() * 8}, {x.data(), x.size() * 8}}});
      ASSERT_TRUE(o.Returned) << "GuestConvert: " << o.Why;
      EXPECT_EQ(static_cast<long>(o.Rax), conv) << "GuestConvert";
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 8), 0) << "GuestConvert";
      calls += 3;
    }
    {  // Singles: GuestFloats
      std::vector<float> f(n + 1);
      for (float& v : f) v = static_cast<float>(static_cast<int>(rng() % 20001) - 10000) / 13.0f;
      std::vector<double> a(n + 1), b(n + 1);
      const float want = GuestFloats(f.data(), n, a.data());
      const TOutcome o = RunInEmulator(g, reinterpret_cast<const void*>(&GuestFloats),
                                       {{std::uint64_t(f.data()), n, std::uint64_t(b.data())}, {},
                                        {{f.data(), f.size() * 4}, {b.data(), b.size() * 8}}});
      ASSERT_TRUE(o.Returned) << "GuestFloats: " << o.Why;
      // Only the low four bytes of XMM0 hold a float result; the other lanes are not defined by
      // the calling convention.
      EXPECT_EQ(std::memcmp(&o.Xmm0.F[0], &want, 4), 0) << "GuestFloats " << o.Xmm0.F[0] << " " << want;
      EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * 8), 0) << "GuestFloats";
      ++calls;
    }
  }
  // The rows the compiled code was written to use.
  const struct {
    // Numbered as OnStep records them: 0x1xx for 0F xx, 0x38xx and 0x3Axx for the longer escapes.
    // The mandatory prefix is not part of the row, so one entry can stand for several
    // instructions, and any of them satisfies it.
    unsigned row;
    const char* name;
  } expected[] = {
      {0x16F, "MOVDQA/MOVDQU load or MOVQ"}, {0x174, "PCMPEQB"},   {0x1D7, "PMOVMSKB"},   {0x3800, "PSHUFB"},
      {0x3802, "PHADDD"},                   {0x381D, "PABSW"},     {0x3808, "PSIGNB"},    {0x3A0F, "PALIGNR"},
      {0x1DC, "PADDUSB"},                   {0x1E8, "PSUBSB"},     {0x160, "PUNPCKLBW"},  {0x168, "PUNPCKHBW"},
      {0x167, "PACKUSWB"},                  {0x1D5, "PMULLW"},     {0x171, "PSRAW imm"},  {0x1F5, "PMADDWD"},
      {0x1F6, "PSADBW"},                    {0x170, "PSHUFD/PSHUFLW"}, {0x1E0, "PAVGB"}, {0x173, "PSRLDQ"},
      {0x1EE, "PMAXSW"},                    {0x165, "PCMPGTW"},    {0x1F4, "PMULUDQ"},    {0x1E5, "PMULHW"},
      {0x1D4, "PADDQ"},                     {0x1FE, "PADDD"},      {0x159, "MULSD/MULPD"}, {0x158, "ADDSD/ADDPD"},
      {0x12C, "CVTTSD2SI"},                 {0x12D, "CVTSD2SI"},   {0x12A, "CVTSI2SD"},   {0x151, "SQRTSS"},
      {0x15E, "DIVSS"},                     {0x15A, "CVTSS2SD"},   {0x110, "MOVSD/MOVSS/MOVUPS"},
  };
  // Collects every missing name first, so a single failure lists them all.
  std::string missing;
  for (const auto& e : expected)
    if (!g.Rows.count(e.row)) missing += std::string(" ") + e.name;
  EXPECT_TRUE(missing.empty()) << "rows the compiled code did not reach:" << missing;
  // Used only for the printed summary; the row ranges keep out ordinary two-byte opcodes such as
  // 0x184, a conditional jump.
  unsigned simd = 0;
  for (unsigned r : g.Rows)
    if (r >= 0x3800 || (r >= 0x110 && r <= 0x117) || (r >= 0x128 && r <= 0x12F) || (r >= 0x150 && r <= 0x17F) ||
        (r >= 0x1C2 && r <= 0x1C6) || r >= 0x1D0)
      ++simd;
  std::printf("compiled SSE2/SSSE3 code (64-bit): %d calls matched the native results; %u distinct SIMD rows used\n",
              calls, simd);
}


// The same source built as 32-bit code by the mingw-w64 i686 compiler
// (guest32.cmake): the functions that return integers or nothing (a double
// or float result would come back in the x87 register stack) run in 32-bit
// protected mode with their arguments on the stack, and their results must
// equal the native 64-bit results of the same source.
TEST(CpuCompiledSse, ThirtyTwoBitBuildGivesTheNativeResults) {
#ifndef PURGIX_CPU_GUEST32_DIR
  GTEST_SKIP() << "the mingw-w64 i686 compiler was not found at configure time";
#else
  const std::string dir = PURGIX_CPU_GUEST32_DIR;
  const std::vector<std::uint8_t> image = ReadFileBytes(dir + "/guest32.bin");
  ASSERT_FALSE(image.empty()) << dir;
  std::ifstream syms(dir + "/guest32.syms");
  std::map<std::string, std::uint32_t> fn;
  for (std::string line; std::getline(syms, line);) {
    std::istringstream in(line);
    std::string addr, kind, name;
    // Expects address, kind and name, as in "10001040 T _GuestCopy", with the address in
    // hexadecimal. Lines with fewer than three fields, such as symbols without an address, are
    // skipped.
    if (in >> addr >> kind >> name) fn[name] = static_cast<std::uint32_t>(std::stoul(addr, nullptr, 16));
  }
  constexpr std::uint32_t kImage = 0x10001000;  // .text at image base + 0x1000
  constexpr std::uint32_t kBuffers = 0x20000000, kStackTop = 0x30010000, kRet = 0x1000;
  // The leading underscore is how the 32-bit Windows C convention decorates names.
  for (const char* name : {"_GuestCopy", "_GuestSum", "_GuestFindByte", "_GuestReverseBlocks", "_GuestUpper",
                           "_GuestMix", "_GuestScale", "_GuestConvert"}) {
    // Checked before the lookups below, because fn[name] would quietly add a missing name with
    // address 0.
    ASSERT_TRUE(fn.count(name)) << name;
    ASSERT_GE(fn[name], kImage);
    ASSERT_LT(fn[name], kImage + image.size());
  }
  TTestMachine m(CPU_MODE_PROT32);
  m.Cpu.Cr[0] = 0x80050033;
  m.Cpu.Cr[4] |= CPU_CR4_OSFXSR | CPU_CR4_OSXMMEXCPT;
  m.Map(kImage, (image.size() + 0xFFF) & ~std::size_t(0xFFF), TM_R | TM_X);
  m.Poke(kImage, image.data(), image.size());
  // Room for the three areas a, b and c of 0x4000 bytes each; the largest contents, 300 doubles,
  // take 2400 bytes.
  m.Map(kBuffers, 0x10000, TM_R | TM_W);
  m.Map(kStackTop - 0x10000, 0x10000, TM_R | TM_W);
  // Calls fn(args...) (32-bit words, a double as two) with the cdecl rules.
  auto call = [&](const char* name, const std::vector<std::uint32_t>& words) -> std::uint32_t {
    // Places the first argument on a 16-byte boundary with the return address just below it. For
    // the five words of GuestScale, 0x30010000 - 64 - 20 is 0x3000FFAC, which aligns down to
    // 0x3000FFA0, and the return address goes to 0x3000FF9C.
    std::uint32_t sp = kStackTop - 64 - 4 * std::uint32_t(words.size());
    sp &= ~15u;
    m.Poke(sp - 4, &kRet, 4);
    for (std::size_t i = 0; i < words.size(); ++i) m.Poke(sp + 4 * std::uint32_t(i), &words[i], 4);
    m.Cpu.Gpr[CPU_RSP] = sp - 4;
    m.Cpu.Rip = fn[name];
    m.Statuses.clear();
    m.Steps = 0;
    m.Run(2'000'000);
    // These have to be EXPECT checks: the ASSERT forms return without a value and do not compile
    // in a lambda that returns one.
    EXPECT_EQ(m.LastStatus(), CPU_FAULT_PF) << name;
    EXPECT_EQ(m.Cpu.Rip, kRet) << name << " did not return";
    return static_cast<std::uint32_t>(m.Cpu.Gpr[CPU_RAX]);
  };
  std::mt19937_64 rng(0xC0DE32);
  int calls = 0;
  for (int round = 0; round < 4; ++round) {
    const std::uint32_t n = 1 + std::uint32_t(rng() % 300), off = std::uint32_t(rng() % 16);
    SCOPED_TRACE("round " + std::to_string(round) + ", n " + std::to_string(n));
    const std::uint32_t a = kBuffers, b = kBuffers + 0x4000, c = kBuffers + 0x8000;
    {  // bytes
      std::vector<std::uint8_t> src = RandomBytes(rng, n + 32), src2 = RandomBytes(rng, n + 32), out(n + 32);
      m.Poke(a, src.data(), src.size());
      m.Poke(b, src2.data(), src2.size());
      // Clears what the previous round left in the output area, so the bytes around the copy match
      // the zeros in the native vector.
      std::vector<std::uint8_t> zero(0x4000);
      m.Poke(c, zero.data(), zero.size());
      GuestCopy(out.data() + off, src.data() + 1, n);
      call("_GuestCopy", {c + off, a + 1, n});
      std::vector<std::uint8_t> got(out.size());
      m.Peek(c, got.data(), got.size());
      EXPECT_EQ(got, out) << "GuestCopy";
      const std::uint8_t needle = src[off + rng() % n];
      // The native long has 64 bits and the guest's 32, so the result is read as signed to let a
      // negative value compare equal.
      EXPECT_EQ(static_cast<std::int32_t>(call("_GuestFindByte", {a + off, n, needle})),
                GuestFindByte(src.data() + off, n, needle)) << "GuestFindByte";
      const std::uint32_t blocks = 1 + n / 16;
      std::vector<std::uint8_t> big = RandomBytes(rng, blocks * 16 + 16), big2 = RandomBytes(rng, blocks * 16 + 16);
      std::vector<std::uint8_t> want(blocks * 16), have(blocks * 16);
      m.Poke(a, big.data(), big.size());
      m.Poke(b, big2.data(), big2.size());
      GuestReverseBlocks(want.data(), big.data() + off, blocks);
      call("_GuestReverseBlocks", {c, a + off, blocks});
      m.Peek(c, have.data(), have.size());
      EXPECT_EQ(have, want) << "GuestReverseBlocks";
      GuestMix(want.data(), big.data(), big2.data() + off, blocks);
      call("_GuestMix", {c, a, b + off, blocks});
      m.Peek(c, have.data(), have.size());
      EXPECT_EQ(have, want) << "GuestMix";
      // Comes last because it overwrites both big and the guest's copy at a, which the calls
      // before it read.
      GuestUpper(big.data(), blocks * 16);
      call("_GuestUpper", {a, blocks * 16});
      m.Peek(a, have.data(), have.size());
      EXPECT_TRUE(std::equal(have.begin(), have.end(), big.begin())) << "GuestUpper";
      calls += 6;
    }
    {  // integers and doubles
      std::vector<std::int32_t> v(n);
      for (auto& x : v) x = static_cast<std::int32_t>(rng());
      m.Poke(a, v.data(), v.size() * 4);
      EXPECT_EQ(static_cast<std::int32_t>(call("_GuestSum", {a, n})), GuestSum(v.data(), n)) << "GuestSum";
      std::vector<double> x = RandomDoubles(rng, n), want(n), have(n);
      m.Poke(a, x.data(), x.size() * 8);
      const double k = static_cast<double>(rng() % 1000) / 7.0;
      // On the 32-bit stack a double takes two words, the low one first, which is the order memcpy
      // gives on a little-endian host.
      std::uint32_t kw[2];
      std::memcpy(kw, &k, 8);
      GuestScale(want.data(), x.data(), n, k);
      call("_GuestScale", {b, a, n, kw[0], kw[1]});
      m.Peek(b, have.data(), have.size() * 8);
      EXPECT_EQ(std::memcmp(have.data(), want.data(), n * 8), 0) << "GuestScale";
      const long conv = GuestConvert(x.data(), want.data(), n);
      // Only the low 32 bits are compared, since long is 32 bits wide in the guest's build.
      EXPECT_EQ(call("_GuestConvert", {a, b, n}), static_cast<std::uint32_t>(conv)) << "GuestConvert";
      m.Peek(b, have.data(), have.size() * 8);
      EXPECT_EQ(std::memcmp(have.data(), want.data(), n * 8), 0) << "GuestConvert";
      calls += 3;
    }
  }
  std::printf("compiled SSE2/SSSE3 code (32-bit build, 32-bit mode): %d calls matched the native results\n", calls);
#endif
}

}  // namespace
