// Faults delivered to the guest (records on the stack, the dispatcher),
// exception events, CONTEXT conversions, guest calls, user APC frames and
// the debug-event queue.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "cpu/x87_state.h"
#include "machine/tests/run_fixture.h"
#include "platform/win_constants.h"

namespace {

// Base for the offsets in this suite: code is poked here, so an expected address such as 1 or 10
// is a distance from this constant.
constexpr std::uint64_t kExceptionTestCode = TRunFixture::kCode;

// Bitness-neutral copy of a delivered record and its CONTEXT. `Count` is kept as the guest would
// read it, even past the four parameters stored here, so a wrong count still shows in a
// comparison.
struct TDelivered {
  std::uint32_t Code = 0;
  std::uint64_t Address = 0;
  std::uint32_t Count = 0;
  std::uint64_t Parameters[4] = {};
  std::uint64_t ContextRip = 0;
  std::uint64_t ContextRsp = 0;
};

// Reads the records the delivery left on the thread's stack.
TDelivered ReadDelivered(TRunFixture& f, TEmuThread* t, bool is64) {
  TDelivered d;
  // Works only while the thread stands at the dispatcher's first instruction: the stack pointer
  // then still points at what the delivery wrote, and one push by the dispatcher would shift every
  // offset below.
  const std::uint64_t sp = t->Cpu.Gpr[CPU_RSP];
  if (is64) {
    // In 64-bit mode nothing is passed by pointer: the CONTEXT sits at the stack pointer and the
    // record follows it. Inside the record the code is at 0, the address at 16, the parameter
    // count at 24 and, after 4 bytes of padding, the 8-byte parameters at 32.
    const std::uint64_t context = sp, record = sp + EMU_CONTEXT64_SIZE;
    d.Code = std::uint32_t(f.PeekLe(record, 4));
    d.Address = f.PeekLe(record + 16, 8);
    d.Count = std::uint32_t(f.PeekLe(record + 24, 4));
    for (unsigned i = 0; i < d.Count && i < 4; ++i) d.Parameters[i] = f.PeekLe(record + 32 + 8 * i, 8);
    d.ContextRip = f.PeekLe(context + EMU_CTX64_RIP, 8);
    d.ContextRsp = f.PeekLe(context + EMU_CTX64_RSP, 8);
  } else {
    // In 32-bit mode the stack starts with two pointers, to the record and to the CONTEXT, and the
    // record comes right after them, hence sp + 8. Its fields are 4 bytes wide: address at 12,
    // count at 16, parameters from 20.
    const std::uint64_t record = f.PeekLe(sp, 4), context = f.PeekLe(sp + 4, 4);
    EXPECT_EQ(record, sp + 8);
    d.Code = std::uint32_t(f.PeekLe(record, 4));
    d.Address = f.PeekLe(record + 12, 4);
    d.Count = std::uint32_t(f.PeekLe(record + 16, 4));
    for (unsigned i = 0; i < d.Count && i < 4; ++i) d.Parameters[i] = f.PeekLe(record + 20 + 4 * i, 4);
    d.ContextRip = f.PeekLe(context + EMU_CTX32_EIP, 4);
    d.ContextRsp = f.PeekLe(context + EMU_CTX32_ESP, 4);
  }
  return d;
}

// One row of the fault table. The two offsets are separate because the address in the record and
// the instruction pointer in the CONTEXT are separate fields, written in different places on the
// stack.
struct TFaultCase {
  const char* Name;
  bool Is64;
  std::vector<std::uint8_t> Code;
  NTSTATUS ExceptionCode;
  std::int64_t AddressOffset;  // from kExceptionTestCode
  std::uint32_t Count;
  std::uint64_t Parameters[3];
  std::uint64_t ContextRipOffset;
  // Last and defaulted, so that only the single-step row has to mention it.
  bool TrapFlag = false;
};

// Runs each snippet without exception tracing, so the fault goes straight to the guest's
// dispatcher, then checks the record, the CONTEXT, the live registers and the exact size of the
// frame.
TEST(Exceptions, FaultsReachTheDispatcherWithTheirRecords) {
  // Offsets follow the bytes. In the overflow row two 5-byte moves put the div at 10, where 5:0x11
  // divided by 1 gives a quotient too wide for 32 bits. int3 is reported at the breakpoint itself
  // (1, after the nop), while int 2d is reported after its two bytes (2). The single-step row has
  // the trap flag set before the first nop and is reported at 1, the next instruction. Access
  // violations carry two parameters: 0 for a read or 1 for a write, then the address touched.
  const TFaultCase cases[] = {
      {"int3 64", true, {0x90, 0xCC}, STATUS_BREAKPOINT, 1, 1, {0}, 1},
      {"int3 32", false, {0x90, 0xCC}, STATUS_BREAKPOINT, 1, 3, {0x11, 0x22, 0x33}, 1},
      {"int 2d 64", true, {0xCD, 0x2D, 0x90}, STATUS_BREAKPOINT, 2, 1, {0}, 2},
      {"div by zero 64", true, {0x31, 0xC9, 0xF7, 0xF1}, STATUS_INTEGER_DIVIDE_BY_ZERO, 2, 0, {}, 2},
      {"div overflow 64", true, {0xB9, 0x01, 0x00, 0x00, 0x00, 0xBA, 0x05, 0x00, 0x00, 0x00, 0xF7, 0xF1},
       STATUS_INTEGER_OVERFLOW, 10, 0, {}, 10},
      {"div by zero 32", false, {0x31, 0xC9, 0xF7, 0xF1}, STATUS_INTEGER_DIVIDE_BY_ZERO, 2, 0, {}, 2},
      {"read unmapped 32", false, {0xA1, 0x10, 0x00, 0x00, 0x00}, STATUS_ACCESS_VIOLATION, 0, 2, {0, 0x10}, 0},
      {"write unmapped 64", true, {0x89, 0x04, 0x25, 0x20, 0x00, 0x00, 0x00}, STATUS_ACCESS_VIOLATION, 0, 2,
       {1, 0x20}, 0},
      {"ud2 64", true, {0x0F, 0x0B}, STATUS_ILLEGAL_INSTRUCTION, 0, 0, {}, 0},
      {"lock nop 32", false, {0xF0, 0x90}, STATUS_INVALID_LOCK_SEQUENCE, 0, 0, {}, 0},
      {"cli 32", false, {0xFA}, STATUS_PRIVILEGED_INSTRUCTION, 0, 0, {}, 0},
      {"cli 64", true, {0xFA}, STATUS_PRIVILEGED_INSTRUCTION, 0, 0, {}, 0},
      {"hlt 64", true, {0xF4}, STATUS_PRIVILEGED_INSTRUCTION, 0, 0, {}, 0},
      {"mov cr0 32", false, {0x0F, 0x20, 0xC0}, STATUS_PRIVILEGED_INSTRUCTION, 0, 0, {}, 0},
      {"single step 32", false, {0x90, 0x90}, STATUS_SINGLE_STEP, 1, 0, {}, 1, true},
  };
  for (const auto& c : cases) {
    TRunFixture f(c.Is64);
    f.Poke(kExceptionTestCode, c.Code);
    TEmuThread* t = f.NewThread(kExceptionTestCode);
    // The 32-bit int3 row expects these three values back as its parameters, so they must differ
    // from each other. The overflow row overwrites ecx and edx but keeps eax as the low half of
    // its dividend.
    t->Cpu.Gpr[CPU_RAX] = 0x11;
    t->Cpu.Gpr[CPU_RCX] = 0x22;
    t->Cpu.Gpr[CPU_RDX] = 0x33;
    if (c.TrapFlag) t->Cpu.Rflags |= CPU_FLAG_TF;
    // None of the snippets touches the stack, so the CONTEXT must hold exactly this value, while
    // the live stack pointer ends up below the frame.
    const std::uint64_t sp = t->Cpu.Gpr[CPU_RSP];
    f.Drain();
    // Taken after the drain, so that the clock difference checked below covers only the run of the
    // snippet.
    const std::uint32_t clock = f.Machine->Clock;
    // An instruction is at least one byte long, so the code size bounds the instructions before
    // the fault; the extra three leave room for the delivery.
    f.Run(c.Code.size() + 3);
    // Fatal on purpose: if the thread is anywhere else, the stack does not hold the layout that
    // `ReadDelivered` decodes.
    ASSERT_EQ(t->Cpu.Rip, TRunFixture::kExceptionDispatcher) << c.Name;
    const TDelivered d = ReadDelivered(f, t, c.Is64);
    EXPECT_EQ(d.Code, std::uint32_t(c.ExceptionCode)) << c.Name;
    EXPECT_EQ(d.Address, kExceptionTestCode + c.AddressOffset) << c.Name;
    ASSERT_EQ(d.Count, c.Count) << c.Name;
    for (unsigned i = 0; i < c.Count; ++i) { EXPECT_EQ(d.Parameters[i], c.Parameters[i]) << c.Name << i; }
    EXPECT_EQ(d.ContextRip, kExceptionTestCode + c.ContextRipOffset) << c.Name;
    EXPECT_EQ(d.ContextRsp, sp) << c.Name;
    // The live trap flag must be off after the delivery. Left on, the dispatcher would trap after
    // its own first instruction and fault again.
    EXPECT_EQ(t->Cpu.Rflags & CPU_FLAG_TF, 0u) << c.Name;
    // 500 clocks per delivered exception besides the steps.
    EXPECT_GE(f.Machine->Clock - clock, 500u) << c.Name;
    if (c.Is64) {
      // A 64-bit thread must enter the dispatcher with the 64-bit user code selector and with GS
      // based at its TEB; the 32-bit branch checks FS for the same purpose.
      EXPECT_EQ(t->Cpu.Seg[CPU_SEG_CS].Selector, 0x33u);
      EXPECT_EQ(t->Cpu.Seg[CPU_SEG_GS].Base, t->TebAddress);
      // The record in a slot of whole 16-byte units below the old stack, the
      // CONTEXT directly below it and so on a 16-byte boundary.
      const std::uint64_t slot = (32 + 8 * c.Count + 15) & ~0xFULL;
      // With no parameters the slot is 32 bytes; with one, 32 + 8 = 40 rounds up to 48; with two
      // it is exactly 48. The old stack pointer is rounded down to 16 before the slot is taken
      // off.
      EXPECT_EQ(t->Cpu.Gpr[CPU_RSP] + EMU_CONTEXT64_SIZE + slot, sp & ~0xFULL) << c.Name;
      EXPECT_EQ(t->Cpu.Gpr[CPU_RSP] % 16, 0u) << c.Name;
    } else {
      EXPECT_EQ(t->Cpu.Seg[CPU_SEG_FS].Selector, 0x3Bu);
      EXPECT_EQ(t->Cpu.Seg[CPU_SEG_FS].Base, t->TebAddress);
      // The frame is 8 bytes of pointers, a 20-byte record header, 4 bytes per parameter and the
      // CONTEXT. With two parameters that is 36 bytes plus the CONTEXT, below the old stack
      // pointer rounded down to 4.
      EXPECT_EQ(t->Cpu.Gpr[CPU_RSP] + 8 + 20 + 4 * c.Count + EMU_CONTEXT32_SIZE, sp & ~3ULL)
          << c.Name;
    }
  }
}

// With exception tracing on, the run stops at the fault and hands it to the client, leaving the
// guest's stack and dispatcher unused. Running again without delivering simply continues from the
// current instruction pointer.
TEST(Exceptions, ExceptionEventsStopBeforeDeliveryAndResumeByHand) {
  TRunFixture f(true);
  f.Poke(kExceptionTestCode, {0x90, 0xCC, 0xFF, 0xC0, 0xEB, 0xFE});  // nop; int3; inc eax; jmp $
  TEmuThread* t = f.NewThread(kExceptionTestCode);
  t->Cpu.Gpr[CPU_RAX] = 0;
  f.Drain();
  TEmuMachineEvent e = f.Run(100, EMU_TRACE_EXCEPTION);
  ASSERT_EQ(e.Kind, EMU_EV_EXCEPTION);
  EXPECT_EQ(e.FaultInfo.FaultRip, kExceptionTestCode + 1);
  EXPECT_EQ(e.FaultInfo.Status, CPU_FAULT_BP);
  // The event names the int3 at 1, but the CPU already stands behind it at 2. That is why a plain
  // second run goes on with the next instruction instead of hitting the breakpoint again.
  EXPECT_EQ(t->Cpu.Rip, kExceptionTestCode + 2);
  EXPECT_EQ(t->Cpu.LastStatus, CPU_FAULT_BP);
  // The client lets the guest go on after the breakpoint.
  f.Run(10, EMU_TRACE_EXCEPTION);
  // The increment at 2 ran once, and the jump to itself at 4 holds the thread there, so the result
  // does not depend on how much of the budget is left.
  EXPECT_EQ(t->Cpu.Gpr[CPU_RAX], 1u);
  EXPECT_EQ(t->Cpu.Rip, kExceptionTestCode + 4);
}

TEST(Exceptions, DeclinedByADebuggerTheExceptionIsDeliveredOnce) {
  TRunFixture f(false);
  f.Poke(kExceptionTestCode, {0xCC, 0xEB, 0xFE});
  TEmuThread* t = f.NewThread(kExceptionTestCode);
  f.Drain();
  f.Run(10, EMU_TRACE_EXCEPTION);
  ASSERT_EQ(t->Cpu.LastStatus, CPU_FAULT_BP);
  // The last argument is the first-chance flag. With 1 the records are written, the thread moves
  // to the dispatcher and 0 comes back; the status passed is the one the stopped run left in
  // `LastStatus`.
  EXPECT_EQ(EmuDeliverException(&t->Cpu, CPU_FAULT_BP, 1), 0);
  EXPECT_EQ(t->Cpu.Rip, TRunFixture::kExceptionDispatcher);
  EXPECT_EQ(ReadDelivered(f, t, false).Code, std::uint32_t(STATUS_BREAKPOINT));
  // A second chance ends the process, with the exception's code as its
  // exit status (never 0, a success).
  EXPECT_EQ(EmuDeliverException(&t->Cpu, CPU_FAULT_BP, 0), 48);
  // The second chance does not enter the dispatcher again. It ends the thread and the process
  // together, and both carry the breakpoint code as their exit status.
  EXPECT_EQ(t->State, EMU_THREAD_ENDED);
  EXPECT_EQ(f.Process->TerminationKind, EMU_TERMINATION_EXCEPTION);
  EXPECT_EQ(t->ExitStatus, std::uint32_t(STATUS_BREAKPOINT));
  EXPECT_EQ(f.Process->ExitStatus, std::uint32_t(STATUS_BREAKPOINT));
}

// The fault comes while the stack cannot take the records (a broken
// handler chain that ran the stack out): the process ends, nothing loops.
TEST(Exceptions, AStackThatCannotTakeTheRecordsEndsTheProcess) {
  for (bool is64 : {false, true}) {
    TRunFixture f(is64);
    f.Poke(kExceptionTestCode, {0x0F, 0x0B});  // ud2
    // The dispatcher faults again at once.
    f.Poke(TRunFixture::kExceptionDispatcher, {0x0F, 0x0B});
    TEmuThread* t = f.NewThread(kExceptionTestCode);
    // Low and unmapped, so the very first write of the records fails and the poked dispatcher is
    // not reached.
    t->Cpu.Gpr[CPU_RSP] = 0x4000;  // unmapped
    f.Drain();
    TEmuMachineEvent e = f.Run(100000);
    EXPECT_EQ(e.Kind, EMU_EV_PROCESS_EXITED) << is64;
    EXPECT_EQ(e.ExitInfo.ExitCode, EMU_EXIT_UNDELIVERABLE);
    EXPECT_EQ(e.ExitInfo.TerminationKind, EMU_TERMINATION_EXCEPTION);
    // Far below the budget of 100000: the process ended at the failed delivery instead of faulting
    // over and over until the budget ran out. The next run finds nothing to execute and reports
    // idle.
    EXPECT_LT(f.LastUsed, 2000u);
    EXPECT_EQ(f.Run(1000).Kind, EMU_EV_IDLE);
  }
}

// Here the stack is good at first, so deliveries succeed and nest: each entry to the dispatcher
// faults at once and pushes another frame below the last. It must end with the same exit code as a
// stack that was bad from the start.
TEST(Exceptions, AFaultingDispatcherRunsTheStackOutAndEndsTheProcess) {
  TRunFixture f(true);
  f.Poke(kExceptionTestCode, {0x0F, 0x0B});
  f.Poke(TRunFixture::kExceptionDispatcher, {0x0F, 0x0B});
  f.NewThread(kExceptionTestCode);
  f.Drain();
  // Each nested delivery takes 1,232+ bytes of stack; when the stack runs
  // out the records cannot be written and the process ends.
  TEmuMachineEvent e = f.Run(1u << 22);
  EXPECT_EQ(e.Kind, EMU_EV_PROCESS_EXITED) << e.Kind;
  EXPECT_EQ(e.ExitInfo.ExitCode, EMU_EXIT_UNDELIVERABLE);
}

// ---------------------------------------------------------------------------
void FillRandom(TCpuContext* cpu, std::mt19937_64& rng, bool is64) {
  // A 32-bit CONTEXT has no room for upper halves, so they are kept zero there; random upper bits
  // could not come back from the round trip.
  for (auto& g : cpu->Gpr) g = is64 ? rng() : std::uint32_t(rng());
  cpu->Rip = is64 ? rng() : std::uint32_t(rng());
  // Only the arithmetic flags (CF, PF, AF, ZF, SF, OF) vary, on top of IF and the fixed bit 1.
  // System flags are left out because the load filters some of them, which the next tests check.
  cpu->Rflags = 0x202 | (rng() & 0x8D5);
  for (auto& x : cpu->Xmm) x.Q[0] = rng(), x.Q[1] = rng();
  cpu->Mxcsr = 0x1F80 | (rng() & 0x3F);
  cpu->Fcw = 0x37F;
  // Only the stack-top field, bits 11 to 13, is random, so the register order in the saved area
  // differs from round to round.
  cpu->Fsw = std::uint16_t((rng() & 7) << 11);
  // Covers normal values, both zeros, a very large number and a denormal double (3.0e-310). Each
  // converts to the 80-bit format and back without loss.
  double values[8] = {1.5, -2.25, 0.0, 1e300, -0.0, 3.0e-310, 42.0, 7.0};
  for (unsigned i = 0; i < 8; ++i) cpu->Fpr[i].Q[0] = CpuDoubleBits(values[i]);
  cpu->Ftw = 0;
  // Tags are derived from the contents, since an FXSAVE area stores just one in-use bit per
  // register and the rest must be rebuilt from the value. Register 6 is marked empty to cover that
  // case, so its contents are not compared later.
  for (unsigned i = 0; i < 8; ++i)
    CpuSetFpuTag(cpu, i, i == 6 ? CPU_FTAG_EMPTY : CpuGetFpuTag(cpu->Fpr[i].Q[0]));
  cpu->FpuIp = std::uint32_t(rng());
  cpu->FpuDp = std::uint32_t(rng());
  cpu->Fop = 0x123;
}

TEST(Contexts, SaveThenLoadRoundTripsEveryGroup) {
  // A fixed seed keeps the values the same on each run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (bool is64 : {false, true}) {
    for (int round = 0; round < 8; ++round) {
      TRunFixture f(is64);
      TEmuThread* t = f.NewThread(kExceptionTestCode);
      TCpuContext& a = t->Cpu;
      FillRandom(&a, rng, is64);
      // The 64-bit size is enough for both layouts. The 0xCC fill makes a field that the save
      // leaves unwritten load as garbage rather than as a plausible zero.
      std::vector<std::uint8_t> ctx(EMU_CONTEXT64_SIZE, 0xCC);
      // The groups wanted must be in the record before the save, because the record itself tells
      // the save what to fill. Both values ask for control, integer, segments, floating point and
      // debug; the 32-bit one adds the extended registers, which hold its XMM state.
      const std::uint32_t flags = is64 ? 0x10001F : 0x1003F;
      std::memcpy(ctx.data() + (is64 ? std::uint32_t(EMU_CTX64_FLAGS) : std::uint32_t(EMU_CTX32_FLAGS)), &flags, 4);
      EXPECT_EQ(EmuGetThreadContext(t, ctx.data()), 0);
      // Starts from the process template rather than from a copy of `a`, so a field the load skips
      // keeps the template's value and fails the comparison.
      TCpuContext b = f.Process->CpuTemplate;
      if (is64)
        EXPECT_EQ(EmuLoadContext64(&b, ctx.data()), EMU_CONTEXT64_SIZE);
      else
        EXPECT_EQ(EmuLoadContext32(&b, ctx.data()), EMU_CONTEXT32_SIZE);
      for (int r = 0; r < (is64 ? 16 : 8); ++r) { EXPECT_EQ(b.Gpr[r], a.Gpr[r]) << is64 << r; }
      EXPECT_EQ(b.Rip, a.Rip);
      EXPECT_EQ(b.Rflags, a.Rflags);
      for (int x = 0; x < (is64 ? 16 : 8); ++x) {
        EXPECT_EQ(b.Xmm[x].Q[0], a.Xmm[x].Q[0]) << x;
        EXPECT_EQ(b.Xmm[x].Q[1], a.Xmm[x].Q[1]) << x;
      }
      EXPECT_EQ(b.Mxcsr, a.Mxcsr & ~0x40u);
      EXPECT_EQ(b.Fsw, a.Fsw);
      EXPECT_EQ(b.Ftw, a.Ftw);
      for (unsigned i = 0; i < 8; ++i)
        if (i != 6) { EXPECT_EQ(b.Fpr[i].Q[0], a.Fpr[i].Q[0]) << i; }
      // The 64-bit load keeps the stored selector and forces privilege level 3, while the 32-bit
      // load gives 0x1B whatever was stored.
      EXPECT_EQ(b.Seg[CPU_SEG_CS].Selector, is64 ? (a.Seg[CPU_SEG_CS].Selector | 3) : 0x1B);
    }
  }
}

// Stores values that a guest must not get as they are and checks what the load makes of them. The
// record asks for control, segments and debug only.
TEST(Contexts, LoadRulesForSelectorsFlagsAndDebugRegisters) {
  for (bool is64 : {false, true}) {
    TRunFixture f(is64);
    TEmuThread* t = f.NewThread(kExceptionTestCode);
    std::vector<std::uint8_t> ctx(EMU_CONTEXT64_SIZE, 0);
    auto put = [&](std::uint32_t at, std::uint64_t v, unsigned width) {
      for (unsigned i = 0; i < width; ++i) ctx[at + i] = std::uint8_t(v >> (8 * i));
    };
    if (is64) {
      put(EMU_CTX64_FLAGS, 0x100015, 4);  // control, segments, debug
      put(EMU_CTX64_SEGCS, 0x10, 2);
      put(EMU_CTX64_SEGSS, 0x18, 2);
      put(EMU_CTX64_SEGGS, 0x2B, 2);
      put(EMU_CTX64_EFLAGS, 0xFFFFFFFF, 4);
      put(EMU_CTX64_DR0, 0x7FFFFFFFFFFFULL, 8);  // above the user space
      put(EMU_CTX64_DR0 + 8, 0x401000, 8);
      put(EMU_CTX64_DR7, 0x00010005, 8);        // L0, L1, R/W0 = write
    } else {
      put(EMU_CTX32_FLAGS, 0x10015, 4);
      put(EMU_CTX32_SEGCS, 0x10, 4);
      put(EMU_CTX32_SEGGS, 0x2B, 4);
      put(EMU_CTX32_SEGFS, 0x3B, 4);
      put(EMU_CTX32_EFLAGS, 0xFFFFFFFF, 4);
      put(EMU_CTX32_DR0, 0xFFFF0000, 4);
      put(EMU_CTX32_DR0 + 4, 0x401000, 4);
      put(EMU_CTX32_DR7, 0x00010005, 4);
    }
    ASSERT_EQ(EmuSetThreadContext(t, ctx.data()), 0);
    const TCpuContext& c = t->Cpu;
    // From all ones, the load drops IOPL, NT, RF, the reserved bits 3, 5 and 15, and everything
    // above bit 21. TF and IF stay set.
    EXPECT_EQ(c.Rflags, 0x3E0FD7u) << is64;
    // 0x10 becomes 0x13 in 64-bit mode because the two privilege bits are set; in the same way SS
    // goes from 0x18 to 0x1B below. The 32-bit CS does not depend on the stored 0x10.
    EXPECT_EQ(c.Seg[CPU_SEG_CS].Selector, is64 ? 0x13u : 0x1Bu);
    // The 32-bit record also stores 0x2B for GS, but the load leaves that selector 0.
    EXPECT_EQ(c.Seg[CPU_SEG_GS].Selector, is64 ? 0x2Bu : 0u);
    if (!is64) { EXPECT_EQ(c.Seg[CPU_SEG_FS].Selector, 0x3Bu); }
    if (is64) { EXPECT_EQ(c.Seg[CPU_SEG_SS].Selector, 0x1Bu); }
    // A breakpoint address outside the user space is replaced by 0 instead of failing the whole
    // load; the valid address in the next register is kept.
    EXPECT_EQ(c.Dr[0], 0u);
    EXPECT_EQ(c.Dr[1], 0x401000u);
    EXPECT_EQ(c.Dr[7], 0x00010405u);
    // The record holds 0 for DR6. The register still shows its fixed one bits, with no breakpoint
    // or single-step status set.
    EXPECT_EQ(c.Dr[6], 0xFFFF0FF0u);
    // Bit 1 is the data-breakpoint flag. Slot 0 sets it, being enabled with type write; slot 1 is
    // of the execution type.
    EXPECT_EQ(c.NoDirectWrite & 2, 2);
  }
}

// A register can keep the 80-bit image it was loaded from beside its double. Loading a CONTEXT
// must replace the double, rebuild the tag and forget that image together, or a later 80-bit store
// would bring back the old bytes.
TEST(Contexts, FloatingLoadRebuildsTagsAndDropsRawImages) {
  TRunFixture f(true);
  TEmuThread* t = f.NewThread(kExceptionTestCode);
  TCpuContext& c = t->Cpu;
  // Register 0 empty, register 1 loaded from memory as an 80-bit value.
  c.Ftw = 0xFFFF;
  c.FpuRawValid[1] = CPU_FRAW_M80REAL;
  // A recognisable stale image: if it outlived the load, the bytes compared at the end would be
  // 0x77.
  std::memset(c.FpuRaw[1].B, 0x77, 10);
  CpuSetFpuTag(&c, 1, CPU_FTAG_VALID);
  std::vector<std::uint8_t> ctx(EMU_CONTEXT64_SIZE, 0);
  const std::uint32_t flags = 0x100008;
  std::memcpy(ctx.data() + EMU_CTX64_FLAGS, &flags, 4);
  std::uint8_t* fx = ctx.data() + EMU_CTX64_FLTSAVE;
  fx[4] = 0x03;  // registers 0 and 1 in use
  // In the FXSAVE layout the registers start at offset 32 and lie 16 bytes apart, in stack order.
  // The status word stays zero, so the stack top is 0 and stack positions equal register numbers.
  CpuConvertDoubleToExtended(CpuDoubleBits(2.5), fx + 32);
  CpuConvertDoubleToExtended(CpuDoubleBits(0.0), fx + 48);
  fx[0] = 0x7F;
  fx[1] = 0x03;
  ASSERT_EQ(EmuSetThreadContext(t, ctx.data()), 0);
  // One in-use bit cannot tell these apart, so the load looks at the value: 2.5 is tagged valid,
  // 0.0 is tagged zero, and register 2, whose bit is clear, is empty.
  EXPECT_EQ(CpuFpuTagOf(&c, 0), CPU_FTAG_VALID);
  EXPECT_EQ(CpuFpuTagOf(&c, 1), CPU_FTAG_ZERO);
  EXPECT_EQ(CpuFpuTagOf(&c, 2), CPU_FTAG_EMPTY);
  EXPECT_EQ(c.FpuRawValid[1], CPU_FRAW_NONE);
  EXPECT_EQ(CpuBitsDouble(c.Fpr[0].Q[0]), 2.5);
  EXPECT_EQ(c.Fcw, 0x37Fu);
  // FSTP m80 of that register now stores the CONTEXT's value.
  std::uint8_t img[10];
  CpuFpuRegisterImage(&c, 1, img);
  std::uint8_t zero[10];
  CpuConvertDoubleToExtended(CpuDoubleBits(0.0), zero);
  EXPECT_EQ(std::memcmp(img, zero, 10), 0);
}

// A zeroed CONTEXT of the bitness with `flags` (the architecture flag
// added), for loading single fields.
std::vector<std::uint8_t> ContextWith(bool is64, std::uint32_t flags) {
  // Sized for the 64-bit record in both cases, so callers can use one buffer type for either
  // layout.
  std::vector<std::uint8_t> ctx(EMU_CONTEXT64_SIZE, 0);
  // Without the architecture flag the load ignores the record, and a test of a single field would
  // pass or fail for the wrong reason.
  flags |= is64 ? 0x100000u : 0x10000u;
  std::memcpy(ctx.data() + (is64 ? std::uint32_t(EMU_CTX64_FLAGS) : std::uint32_t(EMU_CTX32_FLAGS)), &flags, 4);
  return ctx;
}

// Writes little-endian, as the guest stores it. The field must lie inside the buffer; there is no
// bounds check here.
void PutLe(std::vector<std::uint8_t>& ctx, std::uint32_t at, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) ctx[at + i] = std::uint8_t(value >> (8 * i));
}

// The control word of a loaded FXSAVE area (64-bit FltSave, 32-bit
// ExtendedRegisters) always has the precision-exception mask (bit 6) and
// never the reserved bits 7 and 13-15.
TEST(Contexts, LoadedFxControlWordsForceBitSixAndDropReservedBits) {
  // 0xFFFF loses bits 7 and 13 to 15 and becomes 0x1F7F. 0x0280 loses bit 7 and gains bit 6, which
  // gives 0x0240.
  struct TCase {
    std::uint16_t Stored, Loaded;
  } cases[] = {{0x037F, 0x037F}, {0x033F, 0x037F}, {0x0000, 0x0040}, {0xFFFF, 0x1F7F}, {0x0280, 0x0240}};
  for (bool is64 : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(is64 ? "x64 " : "x86 ") + std::to_string(c.Stored));
      TRunFixture f(is64);
      TEmuThread* t = f.NewThread(kExceptionTestCode);
      // Floating point (64-bit) or extended registers (32-bit).
      std::vector<std::uint8_t> ctx = ContextWith(is64, is64 ? 0x08 : 0x20);
      PutLe(ctx, is64 ? std::uint32_t(EMU_CTX64_FLTSAVE) : std::uint32_t(EMU_CTX32_EXTENDED), c.Stored, 2);
      // A value that no row expects, so a load that skipped the control word would be noticed.
      t->Cpu.Fcw = 0x1234;
      ASSERT_EQ(EmuSetThreadContext(t, ctx.data()), 0);
      EXPECT_EQ(t->Cpu.Fcw, c.Loaded);
    }
  }
}

// DR7 as loaded: the global enables (G0-G3, GE), bit 11 and GD are cleared
// in both bitnesses and bit 10 set; the data-breakpoint flag follows the
// local enables only.
TEST(Contexts, LoadedDr7KeepsOnlyTheLocalEnables) {
  // In the last row all ones shrink to 0x0555 in the low half: L0 to L3, LE and bit 10. The upper
  // half, with the types and lengths, passes unchanged. In the third row 0x0302 keeps only LE
  // (0x100) and gains bit 10 (0x400), giving 0x0500.
  struct TCase {
    std::uint32_t Stored, Loaded;
    bool DataBreakpoint;
  } cases[] = {
      {0x00010007, 0x00010405, true},   // L0 and G0 with R/W0 = write, L1
      {0x00010002, 0x00010400, false},  // G0 alone: cleared, so no data breakpoint
      {0x000F0302, 0x000F0500, false},  // G0, LE, GE with R/W0 = read/write
      {0x00D00008, 0x00D00400, false},  // G1 alone with R/W1 = read/write
      {0xFFFFFFFF, 0xFFFF0555, true},
  };
  for (bool is64 : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(is64 ? "x64 " : "x86 ") + std::to_string(c.Stored));
      TRunFixture f(is64);
      TEmuThread* t = f.NewThread(kExceptionTestCode);
      std::vector<std::uint8_t> ctx = ContextWith(is64, 0x10);  // debug registers
      PutLe(ctx, is64 ? std::uint32_t(EMU_CTX64_DR7) : std::uint32_t(EMU_CTX32_DR7), c.Stored, 4);
      // Cleared first, so that the flag checked below can only come from this load.
      t->Cpu.NoDirectWrite = 0;
      ASSERT_EQ(EmuSetThreadContext(t, ctx.data()), 0);
      EXPECT_EQ(t->Cpu.Dr[7], c.Loaded);
      EXPECT_EQ((t->Cpu.NoDirectWrite & 2) != 0, c.DataBreakpoint);
    }
  }
}

// The group bits are all requested, but nothing says which layout the record has. Save must then
// write no byte and load must not move the instruction pointer, which the 0xAB fill would make
// obvious.
TEST(Contexts, RecordWithoutArchitectureFlagIsLeftAlone) {
  TRunFixture f(true);
  TEmuThread* t = f.NewThread(kExceptionTestCode);
  std::vector<std::uint8_t> ctx(EMU_CONTEXT64_SIZE, 0xAB);
  const std::uint32_t flags = 0x1F;
  std::memcpy(ctx.data() + EMU_CTX64_FLAGS, &flags, 4);
  const std::vector<std::uint8_t> before = ctx;
  EmuSaveContext64(&t->Cpu, ctx.data());
  EXPECT_EQ(ctx, before);
  const std::uint64_t rip = t->Cpu.Rip;
  EmuLoadContext64(&t->Cpu, ctx.data());
  EXPECT_EQ(t->Cpu.Rip, rip);
}

// ---------------------------------------------------------------------------
TEST(GuestCalls, PushedCallsLookLikeCallsFromTheCurrentInstruction) {
  for (bool is64 : {false, true}) {
    TRunFixture f(is64);
    // An odd offset, easy to recognise when it turns up on the stack as the return address.
    TEmuThread* t = f.NewThread(kExceptionTestCode + 0x123);
    TCpuContext& c = t->Cpu;
    c.Gpr[CPU_RAX] = 0xABCD;
    c.Gpr[CPU_RSP] -= 0x200;  // room for the 64-bit block above the stack pointer
    const std::uint64_t sp = c.Gpr[CPU_RSP];
    TEmuGuestCall call{};
    call.Target = kExceptionTestCode + 0x800;
    for (int i = 0; i < 6; ++i) call.Arguments[i] = 0x100 + i;
    ASSERT_EQ(EmuPushGuestCall(&c, &call, 6, EMU_GUEST_CALL_SAVE_RESULT), 0);
    EXPECT_EQ(c.Rip, kExceptionTestCode + 0x800);
    if (is64) {
      // The 64-bit stack pointer drops by the return address alone. The first four arguments go in
      // registers, and the saved result lies 15 slots above the new stack pointer, that is at sp +
      // 112, over the caller's old top; this is why the test lowered the stack first.
      EXPECT_EQ(c.Gpr[CPU_RSP], sp - 8);
      EXPECT_EQ(f.PeekLe(sp - 8, 8), kExceptionTestCode + 0x123);
      EXPECT_EQ(c.Gpr[CPU_RCX], 0x100u);
      EXPECT_EQ(c.Gpr[CPU_R9], 0x103u);
      EXPECT_EQ(f.PeekLe(sp - 8 + 15 * 8, 8), 0xABCDu);
    } else {
      // Everything lies below the old stack pointer in 32-bit mode: 4 bytes of return address, 6 *
      // 4 of arguments and 4 of saved eax make 32. The arguments fill sp - 28 to sp - 8, and eax
      // is at sp - 4.
      EXPECT_EQ(c.Gpr[CPU_RSP], sp - 32);
      EXPECT_EQ(f.PeekLe(sp - 32, 4), kExceptionTestCode + 0x123);
      for (int i = 0; i < 6; ++i) { EXPECT_EQ(f.PeekLe(sp - 28 + 4 * i, 4), 0x100u + i); }
      EXPECT_EQ(f.PeekLe(sp - 4, 4), 0xABCDu);
    }
    // A stack that cannot be written changes nothing.
    c.Gpr[CPU_RSP] = 0x4000;
    c.Rip = kExceptionTestCode;
    EXPECT_NE(EmuPushGuestCall(&c, &call, 2, 0), 0);
    EXPECT_EQ(c.Rip, kExceptionTestCode);
    EXPECT_EQ(c.Gpr[CPU_RSP], 0x4000u);
  }
}

// ---------------------------------------------------------------------------
TEST(UserApcs, DeliveryBuildsTheFrameAndEntersTheApcDispatcher) {
  // An APC slot holds the function, its context and two arguments. Delivery saves the interrupted
  // state in a CONTEXT on the stack, redirects the thread to the APC dispatcher and reports the
  // entry to the client.
  for (bool is64 : {false, true}) {
    TRunFixture f(is64);
    f.Poke(kExceptionTestCode, {0xEB, 0xFE});
    TEmuThread* t = f.NewThread(kExceptionTestCode);
    const std::uint64_t sp = t->Cpu.Gpr[CPU_RSP];
    t->Apcs[0] = {0, 1, 2, 3};  // an empty slot is skipped
    t->Apcs[1] = {kExceptionTestCode + 0x700, 0x11, 0x22, 0x33};
    t->ApcCount = 2;
    t->ApcNext = 0;
    t->ApcPending = 1;
    f.Drain();
    TEmuMachineEvent e = f.Run(5);
    ASSERT_EQ(e.Kind, EMU_EV_GUEST_ENTRY) << is64;
    EXPECT_EQ(e.GuestEntry.EntryKind, 1u);
    EXPECT_EQ(e.GuestEntry.ApcContext, 0x11u);
    EXPECT_EQ(e.GuestEntry.ApcFirstArgument, 0x22u);
    EXPECT_EQ(e.GuestEntry.ApcSecondArgument, 0x33u);
    // Both slots are used up, the empty one included, although only one APC was delivered.
    EXPECT_EQ(t->ApcCount, 0u);
    const std::uint64_t frame = t->Cpu.Gpr[CPU_RSP];
    EXPECT_EQ(t->Cpu.Rip, TRunFixture::kApcDispatcher);
    if (is64) {
      // The 0x28 bytes hold a five-slot return frame (instruction pointer first, stack pointer
      // fourth) that starts right after the CONTEXT. With sp = 0x1000, base is 0xFD0, the CONTEXT
      // starts at 0xB00 and the return frame ends at 0xFF8, below the old top.
      const std::uint64_t base = (sp - 0x28) & ~0xFULL;
      EXPECT_EQ(frame, base + 0x20 - 0x4F0);
      // The 64-bit dispatcher finds its arguments in the CONTEXT's home slots: the APC context in
      // the first and the function in the fourth.
      EXPECT_EQ(f.PeekLe(frame + EMU_CTX64_P1HOME, 8), 0x11u);
      EXPECT_EQ(f.PeekLe(frame + EMU_CTX64_P1HOME + 24, 8), kExceptionTestCode + 0x700);
      EXPECT_EQ(f.PeekLe(frame + EMU_CTX64_RIP, 8), kExceptionTestCode);
      EXPECT_EQ(f.PeekLe(frame + EMU_CTX64_RSP, 8), sp);
      EXPECT_EQ(f.PeekLe(frame + EMU_CONTEXT64_SIZE, 8), kExceptionTestCode);
      EXPECT_EQ(f.PeekLe(frame + EMU_CONTEXT64_SIZE + 24, 8), sp);
      EXPECT_EQ(t->InitialContext, frame);
    } else {
      // 732 is 16 bytes for the function, its context and the two arguments, plus the 716-byte
      // CONTEXT that follows them at frame + 16.
      EXPECT_EQ(frame, (sp & ~3ULL) - 732);
      EXPECT_EQ(f.PeekLe(frame, 4), kExceptionTestCode + 0x700);
      EXPECT_EQ(f.PeekLe(frame + 4, 4), 0x11u);
      // Control, integer, segments and debug are flagged; floating point and extended registers
      // are not.
      EXPECT_EQ(f.PeekLe(frame + 16 + EMU_CTX32_FLAGS, 4), 0x10017u);
      EXPECT_EQ(f.PeekLe(frame + 16 + EMU_CTX32_EIP, 4), kExceptionTestCode);
      EXPECT_EQ(f.PeekLe(frame + 16 + EMU_CTX32_EXTENDED, 1), 0x1Eu);
      EXPECT_EQ(t->InitialContext, frame + 16);
    }
  }
}

TEST(UserApcs, AFrameThatCannotBeWrittenEndsTheThread) {
  TRunFixture f(false);
  TEmuThread* t = f.NewThread(kExceptionTestCode);
  t->Cpu.Gpr[CPU_RSP] = 0x4000;
  t->Apcs[0] = {kExceptionTestCode, 0, 0, 0};
  t->ApcCount = 1;
  t->ApcPending = 1;
  f.Drain();
  f.Run(5);
  // Accepts the ended state or one after it. The client gets no exception to handle; the thread
  // simply cannot go on without its frame.
  EXPECT_GE(t->State, EMU_THREAD_ENDED);
}

// ---------------------------------------------------------------------------
TEST(DebugEvents, TheQueueHoldsSixteenAndSuspendsTheDebuggee) {
  TRunFixture f(false);
  TEmuThread* debuggee = f.NewThread(kExceptionTestCode);
  TEmuProcess* other = nullptr;
  ASSERT_EQ(f.Create(&other, "C:\\dir\\debugger.exe"), 0);
  TEmuThread* debugger = f.Thread(other);
  ASSERT_NE(debugger, nullptr);
  // The debugger is recorded as a thread, here one of a second process in the same machine.
  f.Process->Debugger = debugger;
  // Distinct load addresses show which event comes out first.
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(EmuQueueDebugEvent(debuggee, EMU_DBG_LOAD_DLL, 0x7C900000 + i), 0) << i;
  EXPECT_EQ(EmuQueueDebugEvent(debuggee, EMU_DBG_LOAD_DLL, 0), STATUS_INSUFFICIENT_RESOURCES);
  // Each queued event adds one suspension, and the refused seventeenth adds none.
  EXPECT_EQ(debuggee->SuspendCount, 16u);
  // Takes the oldest event, the one with the lowest base. The taker owns it and releases it with
  // `EmuFreeDebugEvent`.
  TEmuDebugEvent* e = EmuTakeDebugEvent(debugger);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Size, EMU_DEBUG_EVENT32_SIZE);
  std::uint32_t code, pid, tid, base;
  std::memcpy(&code, e->Record, 4);
  std::memcpy(&pid, e->Record + 4, 4);
  std::memcpy(&tid, e->Record + 8, 4);
  // The 32-bit record starts with code, process id and thread id, 12 bytes; the DLL data follows
  // with a file handle and then the base, hence 12 + 4.
  std::memcpy(&base, e->Record + 12 + 4, 4);
  EXPECT_EQ(code, EMU_DBG_LOAD_DLL);
  EXPECT_EQ(pid, f.Process->ProcessId);
  EXPECT_EQ(tid, debuggee->ThreadId);
  EXPECT_EQ(base, 0x7C900000u);
  EmuFreeDebugEvent(e);
  // Taking one event out of the full queue makes room for another.
  EXPECT_EQ(EmuQueueDebugEvent(debuggee, EMU_DBG_EXIT_THREAD, 0), 0);
}

// No exception tracing is asked for, yet the fault does not reach the guest's dispatcher: an
// attached debugger is served first, and the debuggee waits suspended at the faulting instruction.
TEST(DebugEvents, AFaultOfADebuggedProcessGoesToTheDebugger) {
  TRunFixture f(false);
  f.Poke(kExceptionTestCode, {0x0F, 0x0B});
  TEmuThread* debuggee = f.NewThread(kExceptionTestCode);
  TEmuProcess* other = nullptr;
  ASSERT_EQ(f.Create(&other, "C:\\dir\\debugger.exe"), 0);
  TEmuThread* debugger = f.Thread(other);
  debugger->ApcCount = 0;
  debugger->ApcPending = 0;
  debugger->Cpu.Rip = kExceptionTestCode + 0x100;
  f.Process->Debugger = debugger;
  debuggee->HasRun = 1;
  debugger->HasRun = 1;
  f.Drain();
  f.Run(3);
  ASSERT_GE(debugger->DebugEventCount, 1u);
  TEmuDebugEvent* e = EmuTakeDebugEvent(debugger);
  std::uint32_t code, exceptionCode, firstChance;
  std::memcpy(&code, e->Record, 4);
  std::memcpy(&exceptionCode, e->Record + 12, 4);
  // The exception record takes 80 bytes in 32-bit form (20 of header and 15 parameters of 4), and
  // the first-chance flag comes after it.
  std::memcpy(&firstChance, e->Record + 12 + 80, 4);
  EXPECT_EQ(code, EMU_DBG_EXCEPTION);
  EXPECT_EQ(exceptionCode, EMU_EXC_ILLEGAL_INSTRUCTION);
  EXPECT_EQ(firstChance, 1u);
  EXPECT_EQ(debuggee->Cpu.Rip, kExceptionTestCode);  // not delivered
  EXPECT_GE(debuggee->SuspendCount, 1u);
  EmuFreeDebugEvent(e);
}

// ---------------------------------------------------------------------------
TEST(InitialState, ProcessesStartWithSseOnAndTheFpuInitialised) {
  for (bool is64 : {false, true}) {
    TRunFixture f(is64);
    const TCpuContext& c = f.Process->CpuTemplate;
    // Bits 9 and 10 of CR4 tell the CPU that the system supports SSE state and SSE exceptions;
    // without bit 9 the xorps below would raise an invalid-opcode fault.
    EXPECT_EQ(c.Cr[4] & 0x600, 0x600u) << is64;
    // Two tag bits per register, all ones: each x87 register starts empty.
    EXPECT_EQ(c.Ftw, 0xFFFFu);
    EXPECT_EQ(c.Fsw, 0u);
    EXPECT_EQ(c.Mxcsr, 0x1F80u);
    EXPECT_EQ(c.OnStep, &EmuHandleCpuStep);
    // SSE code runs (no #UD): xorps xmm0, xmm0; jmp $
    f.Poke(kExceptionTestCode, {0x0F, 0x57, 0xC0, 0xEB, 0xFE});
    TEmuThread* t = f.NewThread(kExceptionTestCode);
    // Non-zero beforehand, so that the zero found afterwards proves the xorps ran.
    t->Cpu.Xmm[0].Q[0] = 5;
    f.Drain();
    f.Run(4);
    EXPECT_EQ(t->Cpu.Rip, kExceptionTestCode + 3) << is64;
    EXPECT_EQ(t->Cpu.Xmm[0].Q[0], 0u);
  }
}

}  // namespace
