// The exception and thread-control handlers of ntdll, called with the
// argument arrays the dispatcher would pass, on threads of a running
// machine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/api_dispatch.h"
#include "api/handlers/handlers_ntdll_exception.h"
#include "api/handlers/handlers_process.h"
#include "machine/tests/run_fixture.h"
#include "platform/win_constants.h"

namespace {

constexpr std::uint64_t kCode = TRunFixture::kCode;
// Records and contexts are poked here, 0x2000 bytes above the address the threads start at, so the
// two never overlap.
constexpr std::uint64_t kData = kCode + 0x2000;

// Writes the low width bytes of v, lowest first: 0x10003 with width 4 becomes 03 00 01 00. There
// is no bounds check, so b must already hold at + width bytes.
void PutLe(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
}

// An EXCEPTION_RECORD in the guest layout.
std::vector<std::uint8_t> Record(bool is64, std::uint32_t code, std::uint64_t address,
                                 std::uint32_t count) {
  // The buffer has room for 15 parameters whatever count says: 152 bytes in the 64-bit layout, 80
  // in the 32-bit one.
  std::vector<std::uint8_t> r(is64 ? 32 + 8 * 15 : 20 + 4 * 15, 0);
  PutLe(r, 0, code, 4);
  // The address follows two 4-byte fields and a pointer-wide one, hence offset 16 with 8-byte
  // pointers and 12 with 4-byte ones.
  PutLe(r, is64 ? 16 : 12, address, is64 ? 8 : 4);
  PutLe(r, is64 ? 24 : 16, count, 4);
  // The count field keeps the caller's number, but at most 15 parameters are written, so a count
  // of 16 stays inside the buffer. Parameter i holds 0xA0 + i, which lets a test tell which one it
  // reads back.
  for (std::uint32_t i = 0; i < count && i < 15; ++i)
    PutLe(r, (is64 ? 32 : 20) + (is64 ? 8 : 4) * i, 0xA0 + i, is64 ? 8 : 4);
  return r;
}

struct TRaiseCase {
  const char* Name;
  std::uint32_t Code;
  std::uint32_t Count;
  std::uint64_t FirstChance;
  // Compared only in rows whose ExpectCode is 0; in the other rows the value is not looked at.
  std::uint32_t ExpectRax;   // when nothing is raised
  std::uint32_t ExpectCode;  // delivered code (0: none)
};

// Each row runs in both bitnesses on a fresh machine. A refused record leaves the thread where it
// was with a status in RAX; an accepted one moves it to the exception dispatcher with the record
// on its stack.
TEST(NtRaiseException, RaisesTheRecordOrRefusesIt) {
  const TRaiseCase cases[] = {
      {"c++ exception", 0xE06D7363, 3, 1, 0, 0xE06D7363},
      {"bit 28 cleared", 0x10000001, 0, 1, 0, 0x00000001},
      {"16 parameters", 0xE0000001, 16, 1, 0xC000000D, 0},
  };
  for (bool is64 : {false, true}) {
    for (const auto& c : cases) {
      TRunFixture f(is64);
      TEmuThread* t = f.NewThread(kCode);
      // A value no row expects, so a refusal passes only if the handler itself wrote the status.
      t->Cpu.Gpr[CPU_RAX] = 0x55;
      f.Poke(kData, Record(is64, c.Code, 0x401000, c.Count));
      // Record pointer, context pointer and first-chance flag. The context pointer is 0 throughout
      // this test.
      std::uint64_t args[3] = {kData, 0, c.FirstChance};
      const TCpuStatus r = Api_NtRaiseException(&t->Cpu, args);
      // An ExpectCode of 0 marks the refusal rows. They end here, because no record was delivered
      // that the reads below could look at.
      if (!c.ExpectCode) {
        EXPECT_EQ(r, CPU_DONE) << c.Name;
        EXPECT_EQ(t->Cpu.Gpr[CPU_RAX], c.ExpectRax) << c.Name;
        EXPECT_EQ(t->Cpu.Rip, kCode) << c.Name;
        continue;
      }
      EXPECT_EQ(r, CPU_BRANCH) << c.Name << is64;
      // The reads below rely on the stack layout at the dispatcher's entry, so the test stops if
      // the thread is not there.
      ASSERT_EQ(t->Cpu.Rip, TRunFixture::kExceptionDispatcher) << c.Name;
      const std::uint64_t sp = t->Cpu.Gpr[CPU_RSP];
      // In 64-bit the CONTEXT lies at RSP itself and the record follows it. In 32-bit the stack
      // top holds two pointers, the record's first and the context's at +4.
      const std::uint64_t record = is64 ? sp + EMU_CONTEXT64_SIZE : f.PeekLe(sp, 4);
      EXPECT_EQ(f.PeekLe(record, 4), c.ExpectCode) << c.Name;
      EXPECT_EQ(f.PeekLe(record + (is64 ? 24 : 16), 4), c.Count) << c.Name;
      if (c.Count) { EXPECT_EQ(f.PeekLe(record + (is64 ? 32 : 20), is64 ? 8 : 4), 0xA0u) << c.Name; }
    }
  }
}

// Whatever the record's length and wherever the stack pointer was, the
// CONTEXT the dispatcher is handed must be one that NtContinue /
// RtlRestoreContext accept: a 64-bit one on a 16-byte boundary, with the
// record directly above it. A record with an odd number of 8-byte
// parameters (a breakpoint has one, a C++ exception three) once left it on
// an 8-byte boundary and the handled exception could not be continued.
TEST(NtRaiseException, TheDeliveredContextCanBeContinuedWhateverTheRecordLength) {
  struct TCase {
    std::uint32_t Count;
    std::uint64_t StackSkew;  // bytes below the thread's aligned stack pointer
  };
  // A 64-bit record takes 32 + 8 * Count bytes: 48 for two parameters, a multiple of 16, but 40
  // for one and 56 for three. The skews of 8 and 4 add starting points that are off the 16-byte
  // boundary themselves.
  const TCase cases[] = {{0, 0}, {1, 0}, {1, 8}, {2, 0}, {3, 8}, {3, 4}, {15, 0}, {15, 8}};
  for (bool is64 : {true, false}) {
    for (const TCase& c : cases) {
      const std::string name = std::string(is64 ? "64-bit, " : "32-bit, ") + std::to_string(c.Count) +
                               " parameters, skew " + std::to_string(c.StackSkew);
      TRunFixture f(is64);
      TEmuThread* t = f.NewThread(kCode);
      // Clearing the low four bits first makes the skew exact: 0 leaves the pointer on a 16-byte
      // boundary, 4 makes it end in 0xC.
      t->Cpu.Gpr[CPU_RSP] = (t->Cpu.Gpr[CPU_RSP] & ~0xFULL) - c.StackSkew;
      // Kept because the raise moves RSP; the checks below compare with this value.
      const std::uint64_t before = t->Cpu.Gpr[CPU_RSP];
      f.Poke(kData, Record(is64, 0xE06D7363, 0x401000, c.Count));
      std::uint64_t raise[3] = {kData, 0, 1};
      ASSERT_EQ(Api_NtRaiseException(&t->Cpu, raise), CPU_BRANCH) << name;
      ASSERT_EQ(t->Cpu.Rip, TRunFixture::kExceptionDispatcher) << name;
      const std::uint64_t sp = t->Cpu.Gpr[CPU_RSP];
      const std::uint64_t context = is64 ? sp : f.PeekLe(sp + 4, 4);
      const std::uint64_t record = is64 ? sp + EMU_CONTEXT64_SIZE : f.PeekLe(sp, 4);
      EXPECT_EQ(context % (is64 ? 16 : 4), 0u) << name;
      EXPECT_EQ(f.PeekLe(record, 4), 0xE06D7363u) << name;
      EXPECT_EQ(f.PeekLe(record + (is64 ? 24 : 16), 4), c.Count) << name;
      // The records stay below the interrupted code's stack.
      const std::uint64_t recordEnd = record + (is64 ? 32 + 8 * c.Count : 20 + 4 * c.Count);
      // The block measured against the old stack pointer differs: the record's end in 64-bit, the
      // context's end in 32-bit.
      EXPECT_LE(is64 ? recordEnd : context + EMU_CONTEXT32_SIZE, before) << name;
      // The context must save the exact pointer, skew included, and not the value rounded down for
      // alignment; otherwise the continued code would resume on a shifted stack.
      EXPECT_EQ(f.PeekLe(context + (is64 ? EMU_CTX64_RSP : EMU_CTX32_ESP), is64 ? 8 : 4), before) << name;
      // A handler moves the instruction pointer on; the dispatcher continues.
      f.Poke(context + (is64 ? EMU_CTX64_RIP : EMU_CTX32_EIP),
             is64 ? std::vector<std::uint8_t>{0x40, 0x10, 0x40, 0, 0, 0, 0, 0}
                  : std::vector<std::uint8_t>{0x40, 0x10, 0x40, 0});
      std::uint64_t restore[2] = {context, 0};
      // Both ways back are covered, RtlRestoreContext in the 64-bit runs and NtContinue in the
      // 32-bit ones.
      const TCpuStatus r = is64 ? Api_RtlRestoreContext(&t->Cpu, restore) : Api_NtContinue(&t->Cpu, restore);
      // CPU_DONE would mean that the context was refused, with the reason in RAX, so the message
      // prints that register.
      EXPECT_NE(r, CPU_DONE) << name << " status " << std::hex << t->Cpu.Gpr[CPU_RAX];
      // The bytes 40 10 40 00 poked into the context, read lowest first.
      EXPECT_EQ(t->Cpu.Rip, 0x401040u) << name;
      EXPECT_EQ(t->Cpu.Gpr[CPU_RSP], before) << name;
    }
  }
}

// The unreadable record only yields a status, so the same thread can go on to the second part.
// There the first-chance flag is 0, and the exception ends the thread and the process instead of
// reaching the dispatcher.
TEST(NtRaiseException, UnreadableRecordAndSecondChance) {
  TRunFixture f(false);
  TEmuThread* t = f.NewThread(kCode);
  std::uint64_t bad[3] = {0x5000, 0, 1};
  EXPECT_EQ(Api_NtRaiseException(&t->Cpu, bad), CPU_DONE);
  EXPECT_EQ(t->Cpu.Gpr[CPU_RAX], std::uint32_t(STATUS_ACCESS_VIOLATION));
  f.Poke(kData, Record(false, 0xC0000005, 0x401000, 0));
  std::uint64_t second[3] = {kData, 0, 0};
  EXPECT_EQ(Api_NtRaiseException(&t->Cpu, second), 48);
  EXPECT_EQ(t->State, EMU_THREAD_ENDED);
  EXPECT_EQ(f.Process->TerminationKind, EMU_TERMINATION_EXCEPTION);
}

// Unlike NtRaiseException, which answers 0xC000000D to 16 parameters, this call delivers the
// exception.
TEST(RtlRaiseException, SixteenParametersDeliverFifteenAndKeepTheCount) {
  TRunFixture f(true);
  TEmuThread* t = f.NewThread(kCode);
  f.Poke(kData, Record(true, 0xE0000001, 0x401000, 16));
  std::uint64_t args[1] = {kData};
  EXPECT_EQ(Api_RtlRaiseException(&t->Cpu, args), CPU_BRANCH);
  const std::uint64_t record = t->Cpu.Gpr[CPU_RSP] + EMU_CONTEXT64_SIZE;
  EXPECT_EQ(f.PeekLe(record + 24, 4), 16u);
  // The last parameter that fits has index 14 and holds 0xAE.
  EXPECT_EQ(f.PeekLe(record + 32 + 8 * 14, 8), 0xA0u + 14);
  // The record ends at the old stack rounded down: 15 parameters long.
  EXPECT_EQ(record + 32 + 8 * 15, (t->Cpu.Gpr[CPU_RSP] + EMU_CONTEXT64_SIZE + 32 + 8 * 15));
}

// ---------------------------------------------------------------------------
TEST(NtContinue, LoadsTheContextAndAnswersByItsGroups) {
  for (bool is64 : {false, true}) {
    TRunFixture f(is64);
    TEmuThread* t = f.NewThread(kCode);
    // One buffer of the 64-bit size serves both runs; the offsets chosen below select the layout.
    std::vector<std::uint8_t> ctx(EMU_CONTEXT64_SIZE, 0);
    const std::uint32_t flagsAt = is64 ? EMU_CTX64_FLAGS : EMU_CTX32_FLAGS;
    // The low bits name the register groups to load, 1 for control and 2 for integer; the higher
    // bit names the architecture.
    PutLe(ctx, flagsAt, is64 ? 0x100003 : 0x10003, 4);  // control and integer
    PutLe(ctx, is64 ? EMU_CTX64_RIP : EMU_CTX32_EIP, kCode + 0x40, is64 ? 8 : 4);
    PutLe(ctx, is64 ? EMU_CTX64_RSP : EMU_CTX32_ESP, 0x12340, is64 ? 8 : 4);
    PutLe(ctx, is64 ? EMU_CTX64_RAX : EMU_CTX32_EAX, 0x77, is64 ? 8 : 4);
    f.Poke(kData, ctx);
    std::uint64_t args[2] = {kData, 0};
    EXPECT_EQ(Api_NtContinue(&t->Cpu, args), CPU_BRANCH | 0x80) << is64;
    EXPECT_EQ(t->Cpu.Rip, kCode + 0x40);
    EXPECT_EQ(t->Cpu.Gpr[CPU_RSP], 0x12340u);
    EXPECT_EQ(t->Cpu.Gpr[CPU_RAX], 0x77u);
    // Control only: a branch; neither group: done.
    PutLe(ctx, flagsAt, is64 ? 0x100001 : 0x10001, 4);
    // ctx is the test's own copy, so a changed flag reaches the guest only by poking it again.
    f.Poke(kData, ctx);
    EXPECT_EQ(Api_NtContinue(&t->Cpu, args), CPU_BRANCH);
    PutLe(ctx, flagsAt, is64 ? 0x100004 : 0x10004, 4);
    f.Poke(kData, ctx);
    EXPECT_EQ(Api_NtContinue(&t->Cpu, args), CPU_DONE);
  }
}

// Runs in 64-bit, where a CONTEXT needs a 16-byte boundary and kData + 8 misses it. Both refusals
// must leave the instruction pointer alone.
TEST(NtContinue, MisalignedOrUnreadableContexts) {
  TRunFixture f(true);
  TEmuThread* t = f.NewThread(kCode);
  std::uint64_t misaligned[2] = {kData + 8, 0};
  EXPECT_EQ(Api_NtContinue(&t->Cpu, misaligned), CPU_DONE);
  EXPECT_EQ(t->Cpu.Gpr[CPU_RAX], std::uint32_t(STATUS_DATATYPE_MISALIGNMENT));
  std::uint64_t unreadable[2] = {0x5000, 0};
  EXPECT_EQ(Api_NtContinue(&t->Cpu, unreadable), CPU_DONE);
  EXPECT_EQ(t->Cpu.Gpr[CPU_RAX], std::uint32_t(STATUS_ACCESS_VIOLATION));
  EXPECT_EQ(t->Cpu.Rip, kCode);
}

TEST(NtContinue, TheFirstContinueFromTheInitialContextIsTheEntry) {
  TRunFixture f(false);
  TEmuThread* t = f.NewThread(kCode);
  std::vector<std::uint8_t> ctx(EMU_CONTEXT32_SIZE, 0);
  PutLe(ctx, EMU_CTX32_FLAGS, 0x10001, 4);
  PutLe(ctx, EMU_CTX32_EIP, kCode + 0x80, 4);
  f.Poke(kData, ctx);
  t->InitialContext = kData;
  // Empties the event queue, so the event taken after the call is the one the call produced.
  f.Drain();
  std::uint64_t args[2] = {kData, 1};
  // The flags ask for control only, which elsewhere answers CPU_BRANCH. The answer differs here
  // because the context's address equals the thread's InitialContext.
  EXPECT_EQ(Api_NtContinue(&t->Cpu, args), 48 | 0x80);
  TEmuMachineEvent e{};
  ASSERT_TRUE(EmuTakeMachineEvent(f.Machine, &e));
  EXPECT_EQ(e.Kind, EMU_EV_GUEST_ENTRY);
  EXPECT_EQ(e.GuestEntry.EntryKind, 2u);
  EXPECT_EQ(t->Cpu.Rip, kCode + 0x80);
  // Only once.
  EXPECT_EQ(Api_NtContinue(&t->Cpu, args), CPU_BRANCH);
  // Pending APCs make the thread yield so they are delivered.
  t->Apcs[0] = {kCode, 0, 0, 0};
  t->ApcCount = 1;
  // The arguments are those of the call before; only the queued APC changes the answer from
  // CPU_BRANCH to 50.
  EXPECT_EQ(Api_NtContinue(&t->Cpu, args), 50);
  EXPECT_EQ(t->ApcPending, 1);
}

// ---------------------------------------------------------------------------
TEST(NtTerminateThread, EndsTheCallerOrAnotherThread) {
  TRunFixture f(false);
  TEmuThread* a = f.NewThread(kCode);
  std::uint64_t self[2] = {0, 7};
  // Handle 0 in a single-threaded process cannot end the caller.
  EXPECT_EQ(Api_NtTerminateThread(&a->Cpu, self), CPU_DONE);
  EXPECT_EQ(a->Cpu.Gpr[CPU_RAX], std::uint32_t(STATUS_CANT_TERMINATE_SELF));
  EXPECT_LT(a->State, EMU_THREAD_ENDED);
  // Created only after the refusal above, which needs the caller to be the process's sole thread.
  TEmuThread* b = f.NewThread(kCode);
  TEmuHandle hb = 0;
  ASSERT_EQ(EmuCreateHandle(f.Process, b->Object, 0x1F03FF, 0, b->ThreadId, &hb), 0);
  EmuReferenceObject(b->Object);
  std::uint64_t other[2] = {hb, 9};
  f.Drain();
  EXPECT_EQ(Api_NtTerminateThread(&a->Cpu, other), CPU_DONE);
  EXPECT_EQ(b->State, EMU_THREAD_ENDED);
  EXPECT_EQ(b->ExitStatus, 9u);
  EXPECT_EQ(b->TerminationKind, 1);
  // Already ended: success at once.
  EXPECT_EQ(Api_NtTerminateThread(&a->Cpu, other), CPU_DONE);
  EXPECT_EQ(a->Cpu.Gpr[CPU_RAX], 0u);
  // The last thread ending itself ends the process with its status.
  std::uint64_t me[2] = {0xFFFFFFFE, 3};
  // 0xFFFFFFFE is the calling thread's pseudo handle. The other thread has already ended, so the
  // caller is the last one and its status 3 becomes the process's.
  EXPECT_EQ(Api_NtTerminateThread(&a->Cpu, me), 48);
  EXPECT_EQ(f.Process->ExitStatus, 3u);
  EXPECT_EQ(f.Process->TerminationKind, 1);
  bool exited = false;
  TEmuMachineEvent e{};
  // Reads the whole queue, since the exit event need not be the first one in it.
  while (EmuTakeMachineEvent(f.Machine, &e)) {
    if (e.Kind == EMU_EV_PROCESS_EXITED) exited = e.ExitInfo.ExitCode == 3;
  }
  EXPECT_TRUE(exited);
}

TEST(NtTerminateProcess, EndsTheCallingProcessOnce) {
  TRunFixture f(true);
  TEmuThread* a = f.NewThread(kCode);
  // A second thread shows that the process ends while another of its threads has not ended itself.
  f.NewThread(kCode);
  // The pseudo handle of the calling process comes without its upper 32 bits, and the 64-bit call
  // must still recognise it.
  std::uint64_t args[2] = {0xFFFFFFFF, 0x42};
  f.Drain();
  EXPECT_EQ(Api_NtTerminateProcess(&a->Cpu, args), 48);
  EXPECT_EQ(a->Cpu.Gpr[CPU_RAX], 0u);
  // This value tells the ways of ending apart: 2 for this call, 1 when the last thread ends
  // itself.
  EXPECT_EQ(f.Process->TerminationKind, 2);
  EXPECT_EQ(a->State, EMU_THREAD_ENDED);
  TEmuMachineEvent e{};
  ASSERT_TRUE(EmuTakeMachineEvent(f.Machine, &e));
  EXPECT_EQ(e.Kind, EMU_EV_PROCESS_EXITED);
  EXPECT_EQ(e.ExitInfo.ExitCode, 0x42u);
  EXPECT_EQ(e.ExitInfo.TerminationKind, 2);
  EXPECT_FALSE(EmuTakeMachineEvent(f.Machine, &e));  // no thread-exited events
  EXPECT_EQ(Api_NtTerminateProcess(&a->Cpu, args), CPU_DONE);
  EXPECT_EQ(a->Cpu.Gpr[CPU_RAX], std::uint32_t(STATUS_PROCESS_IS_TERMINATING));
}

// No handle 0x1234 was created here, so the call must fail before it touches the thread.
TEST(NtTerminateProcess, ABadHandleEndsNothing) {
  TRunFixture f(false);
  TEmuThread* a = f.NewThread(kCode);
  std::uint64_t args[2] = {0x1234, 1};
  EXPECT_EQ(Api_NtTerminateProcess(&a->Cpu, args), CPU_DONE);
  EXPECT_EQ(a->Cpu.Gpr[CPU_RAX], std::uint32_t(STATUS_INVALID_HANDLE));
  EXPECT_LT(a->State, EMU_THREAD_ENDED);
}

// ---------------------------------------------------------------------------
struct TInfoCase {
  const char* Name;
  std::uint32_t Class;
  // Signed, so that a row can hold a negative base priority.
  std::int64_t Value;
  // Passed to the call as it is, whatever the real size of the buffer, so that rows can give a
  // wrong length.
  std::uint32_t Length;
  std::uint32_t ExpectStatus;
};

// The rows sit at the edges of what is accepted: priority 10 passes while 0 and 32 fail, and base
// priority 2 passes while 3 fails. Every row returns CPU_DONE, so only the status in RAX tells
// them apart.
TEST(NtSetInformationThread, ClassesLengthsAndValues) {
  const TInfoCase cases[] = {
      {"class above 18", 19, 0, 4, 0xC0000003},
      {"priority 10", 2, 10, 4, 0},
      {"priority 0", 2, 0, 4, 0xC000000D},
      {"priority 32", 2, 32, 4, 0xC000000D},
      {"priority wrong length", 2, 10, 8, 0xC0000004},
      {"base priority 2", 3, 2, 4, 0},
      {"base priority -16", 3, -16, 4, 0},
      {"base priority 3", 3, 3, 4, 0xC000000D},
      {"start address", 9, 0x401234, 4, 0},
      {"start address wrong length", 9, 0x401234, 8, 0xC0000004},
      {"hide from debugger", 17, 0, 0, 0},
  };
  for (const auto& c : cases) {
    TRunFixture f(false);
    TEmuThread* t = f.NewThread(kCode);
    // Eight bytes, so even the rows with length 8 point at written memory and fail for their
    // length alone. The value -16 starts with F0 FF FF FF, which is also -16 when read as four
    // bytes.
    std::vector<std::uint8_t> value(8, 0);
    PutLe(value, 0, std::uint64_t(c.Value), 8);
    f.Poke(kData, value);
    std::uint64_t args[4] = {0xFFFFFFFE, c.Class, kData, c.Length};
    f.Machine->CurrentThread = t;
    EXPECT_EQ(Api_NtSetInformationThread(&t->Cpu, args), CPU_DONE) << c.Name;
    EXPECT_EQ(t->Cpu.Gpr[CPU_RAX], c.ExpectStatus) << c.Name;
    // A thread field is compared only after a success.
    if (c.ExpectStatus == 0 && c.Class == 2) { EXPECT_EQ(t->Priority, c.Value) << c.Name; }
    if (c.ExpectStatus == 0 && c.Class == 9) {
      EXPECT_EQ(t->StartAddress, std::uint64_t(c.Value));
    }
    if (c.ExpectStatus == 0 && c.Class == 3) {
      // The cast reads the low byte as signed, so a stored 0xF0 compares equal to -16.
      EXPECT_EQ(std::int8_t(t->PriorityIncrement), c.Value) << c.Name;
    }
  }
}

}  // namespace
