// The exception exports that continue in guest code of ntdll, the 64-bit
// RaiseException, and heaps that generate exceptions, called with the
// argument arrays the dispatcher passes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/api_dispatch.h"
#include "api/handlers/handlers_exception.h"
#include "api/handlers/handlers_heap.h"
#include "api/tests/api_call_fixture.h"
#include "machine/processes/exception.h"
#include "machine/memory/heap.h"
#include "machine/images/loader.h"
#include "machine/images/module.h"
#include "machine/tests/loader_fixture.h"
#include "machine/tests/run_fixture.h"
#include "machine/memory/virtual_memory.h"
#include "platform/win_constants.h"

namespace {

using THandler = TCpuStatus (*)(TCpuContext*, std::uint64_t*);

// A started process (ntdll and kernel32 mapped by the loader) whose thread
// stands just after the trap of a stub written into its memory.
class TStartedProcess {
 public:
  // Start creates the thread whose registers Cpu points at, so the pointer can be taken only after
  // it. The setup checks use EXPECT because gtest's ASSERT macros return from the enclosing
  // function, which a constructor does not allow.
  explicit TStartedProcess(bool is64) : Is64(is64), M(is64) {
    M.CreateContent();
    EXPECT_EQ(M.Start("C:\\WINDOWS\\system32\\cmd.exe"), 0);
    Cpu = &M.Thread->Cpu;
    EmuAttachCpu(Cpu, M.Process, M.Thread);
    // The tests call the handlers directly, so mode and stack width are set here to match the
    // image. A wrong pair would make a 32-bit case run with 8-byte stack slots, or the reverse.
    Cpu->Mode = is64 ? CPU_MODE_LONG : CPU_MODE_PROT32;
    Cpu->StackSize = is64 ? 8 : 4;
    // Page goes in as 0 and comes back as the base of a 64 KB block. It holds both the stub, at
    // +0x100, and the test's stack, at +0x800, so the two must not grow into each other.
    EXPECT_EQ(EmuAllocateVirtualMemory(M.Process, &Page, 0x10000, 0x10000, 0x3000, 0x40, 7), 0);
  }

  // Puts the stub bytes before the thread's instruction pointer, as the
  // dispatcher leaves it: just after the trapping instruction.
  void AfterTrap(const std::vector<std::uint8_t>& prologue) {
    std::vector<std::uint8_t> code = prologue;
    for (std::uint8_t b : {0xF0, 0xBB, 0x11, 0x22, 0x33, 0x44}) code.push_back(b);
    for (std::size_t i = 0; i < code.size(); ++i) M.Write(Page + 0x100 + i, code[i], 1);
    // Length covers the six trap bytes alone, so Rip - Length is the end of the prologue. With a
    // six-byte prologue the stub starts at Page + 0x100, the trap at Page + 0x106, and Rip is Page
    // + 0x10C.
    Cpu->Rip = Page + 0x100 + code.size();
    Cpu->Length = 6;
  }

  // The address of an ntdll export's code, from the loader's own record.
  std::uint64_t NtdllExport(const char* name) {
    TEmuModule* ntdll = EmuFindModule(M.Process, "ntdll.dll", true);
    // A missing module gives 0, which fails the comparison with the thread's Rip instead of
    // dereferencing null.
    if (!ntdll) return 0;
    std::uint8_t flags = 0;
    return EmuGetExportByName(M.Process, ntdll, name, &flags);
  }

  bool Is64;
  // Owns the process and the thread; Cpu points into it and is valid only as long as this member
  // lives.
  TLoaderMachine M;
  TCpuContext* Cpu = nullptr;
  std::uint64_t Page = 0;
};

// The three prologues have the same length, so the trap and Rip land at the same addresses
// whichever form is written. kPassThrough leaves the stack alone, while the two frame forms stand
// for stubs that have already changed it when the trap is reached.
const std::vector<std::uint8_t> kPassThrough = {0x8B, 0xFF, 0x66, 0x66, 0x66, 0x90};
const std::vector<std::uint8_t> kFrame32 = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x90};
const std::vector<std::uint8_t> kFrame64 = {0x48, 0x83, 0xEC, 0x78, 0x48, 0x90};

struct TRedirectCase {
  const char* Name;
  THandler Handler;
  const char* Target;  // ntdll export the call continues in
  bool In64;           // the target exists in 64-bit images (64-bit RaiseException: its own test)
};

// Targets whose names start with z are checked against the catalogue only; the others are also
// looked up through the loader. The two rows with In64 false differ in 64-bit runs:
// _except_handler3 is expected to be reported, and RaiseException is skipped there.
const TRedirectCase kRedirects[] = {
    {"_except_handler3", Api__except_handler3, "z5", false},
    {"RtlUnwind", Api_RtlUnwind, "RtlUnwind", true},
    {"AddVectoredExceptionHandler", Api_AddVectoredExceptionHandler, "RtlAddVectoredExceptionHandler", true},
    {"RemoveVectoredExceptionHandler", Api_RemoveVectoredExceptionHandler,
     "RtlRemoveVectoredExceptionHandler", true},
    {"DebugBreak", Api_DebugBreak, "DbgBreakPoint", true},
    {"RaiseException (32-bit)", Api_RaiseException, "z4", false},
};

// The ntdll export's stub offset of the catalogue for the bitness (0: none).
std::uint32_t CatalogueOffset(const char* name, bool is64) {
  // Row 0 of the table has to be ntdll's, since the names passed in are looked up in this row and
  // no other.
  const TApiDllRow* row = &g_ApiDllRows[0];
  const std::int32_t i = ApiFindExportIndex(row, name);
  if (i < 0) return 0;
  const TApiExport& e = row->Exports[i];
  // An ordinal of 0 marks an export that the bitness lacks, even when the catalogue has a record
  // for the name, so the offset is not used in that case.
  if ((is64 ? e.Ordinal64 : e.Ordinal32) == 0) return 0;
  return is64 ? e.StubOffset64 : e.StubOffset32;
}

TEST(RedirectingExceptionHandlers, ContinueInNtdllWithTheCallersStack) {
  for (bool is64 : {false, true}) {
    for (const TRedirectCase& c : kRedirects) {
      if (is64 && c.Handler == Api_RaiseException) continue;  // raises itself (below)
      const std::string name = std::string(c.Name) + (is64 ? " x64" : " x86");
      TStartedProcess p(is64);
      ASSERT_NE(p.M.Process->NtdllBase, 0u);
      const std::uint64_t sp = p.Page + 0x800;
      for (bool pass : {true, false}) {
        // One process serves both stub forms, so the stub, RSP, RBP, RAX and the word at sp are
        // written again before each call. Otherwise the second pass would start from the registers
        // the first one left.
        p.AfterTrap(pass ? kPassThrough : (is64 ? kFrame64 : kFrame32));
        p.Cpu->Gpr[CPU_RSP] = sp;
        p.Cpu->Gpr[CPU_RBP] = 0x1234;
        p.Cpu->Gpr[CPU_RAX] = 0xA5A5;
        p.M.Write(sp, 0x00C0FFEE, 4);  // what the frame form saved as EBP
        std::uint64_t args[4] = {1, 2, 3, 4};
        const std::uint64_t rip = p.Cpu->Rip;
        const TCpuStatus r = c.Handler(p.Cpu, args);
        // Only the 64-bit _except_handler3 rows get here. The unchanged Rip and RSP show that the
        // frame is not undone for a call that ends up reported.
        if (!c.In64 && is64) {
          // The target has no code in 64-bit images: reported, never a jump.
          EXPECT_EQ(r, API_RESULT_UNHANDLED) << name;
          EXPECT_EQ(p.Cpu->Rip, rip) << name;
          EXPECT_EQ(p.Cpu->Gpr[CPU_RSP], sp) << name;
          continue;
        }
        ASSERT_EQ(r, CPU_DONE) << name;
        const std::uint64_t target = p.M.Process->NtdllBase + CatalogueOffset(c.Target, is64);
        // An offset of 0 would make the expected target equal the base of ntdll, and the
        // comparison of Rip could then agree on a meaningless address.
        EXPECT_NE(CatalogueOffset(c.Target, is64), 0u) << name;
        EXPECT_EQ(p.Cpu->Rip, target) << name;
        // A second source for the same address: the catalogue's offset and the export table of the
        // mapped image must agree, or the handler would jump into the wrong code.
        if (c.Target[0] != 'z') {
          EXPECT_EQ(p.Cpu->Rip, p.NtdllExport(c.Target)) << name << ": the loader's address of the export";
        }
        // RAX keeps its value because the call has not returned yet; the answer is left to the
        // guest code it continues in.
        EXPECT_EQ(p.Cpu->Gpr[CPU_RAX], 0xA5A5u) << name;
        // The stack as the caller left it: the frame form's own frame undone.
        if (pass) {
          EXPECT_EQ(p.Cpu->Gpr[CPU_RSP], sp) << name;
          EXPECT_EQ(p.Cpu->Gpr[CPU_RBP], 0x1234u) << name;
        } else if (is64) {
          // Undoing the 64-bit frame adds 0x78 to RSP: from Page + 0x800 it goes to Page + 0x878.
          // RBP is not compared for this form.
          EXPECT_EQ(p.Cpu->Gpr[CPU_RSP], sp + 0x78) << name;
        } else {
          // Undoing the 32-bit frame takes the saved word off the stack: EBP becomes the
          // 0x00C0FFEE written at sp, and ESP moves up by its 4 bytes.
          EXPECT_EQ(p.Cpu->Gpr[CPU_RSP], sp + 4) << name;
          EXPECT_EQ(p.Cpu->Gpr[CPU_RBP], 0x00C0FFEEu) << name;
        }
      }
    }
  }
}

TEST(RedirectingExceptionHandlers, AProcessWithoutNtdllReportsTheCall) {
  TApiCallFixture f(false);
  ASSERT_EQ(f.Process->NtdllBase, 0u);
  // Goes through kernel32's stub rather than calling the handler, so the check covers the stop of
  // the run and the queued event as well as the handler's own answer.
  const TApiCallResult r = f.Call("kernel32!RtlUnwind", {0, 0, 0, 0});
  EXPECT_FALSE(r.Returned);
  EXPECT_EQ(r.Stop, EMU_STEP_STOP);
  bool reported = false;
  for (const TEmuMachineEvent& e : f.Events())
    if (e.Kind == EMU_EV_API_UNHANDLED && e.CallInfo.ExportName &&
        std::string(e.CallInfo.ExportName) == "RtlUnwind")
      reported = true;
  EXPECT_TRUE(reported);
}

// Raising has nowhere to deliver to without ntdll's dispatcher: every form
// reports the call, in both bitnesses, and none continues at address 0.
TEST(RedirectingExceptionHandlers, AProcessWithoutNtdllReportsARaise) {
  for (bool is64 : {false, true}) {
    TApiCallFixture f(is64);
    ASSERT_EQ(f.Process->NtdllBase, 0u);
    ASSERT_EQ(f.Process->KiUserExceptionDispatcher, 0u);
    const std::uint64_t record = f.Allocate(0x1000);
    f.PokeLe(record, 0xE0000001, 4);
    // A CONTEXT for NtRaiseException that would move the thread elsewhere.
    const std::uint64_t context = f.Allocate(0x1000);
    // The flags select the control registers, so if this CONTEXT were loaded the thread would move
    // to 0x12345678. That makes the address a marker which the checks below can look for.
    f.PokeLe(context + (is64 ? EMU_CTX64_FLAGS : EMU_CTX32_FLAGS), is64 ? 0x100003 : 0x10003, 4);
    f.PokeLe(context + (is64 ? EMU_CTX64_RIP : EMU_CTX32_EIP), 0x12345678, is64 ? 8 : 4);
    struct TCase {
      const char* Api;
      const char* Export;
      std::vector<std::uint64_t> Arguments;
      bool In32;  // 32-bit ntdll raises in guest code of its own image
    } cases[] = {
        {"kernel32!RaiseException", "RaiseException", {0xE0000001, 0, 0, 0}, true},
        {"ntdll!RtlRaiseException", "RtlRaiseException", {record}, false},
        {"ntdll!NtRaiseException", "NtRaiseException", {record, 0, 1}, true},
        {"ntdll!NtRaiseException", "NtRaiseException", {record, context, 1}, true},
    };
    for (const TCase& c : cases) {
      if (!is64 && !c.In32) continue;
      SCOPED_TRACE(std::string(c.Api) + (is64 ? " x64" : " x86"));
      // Reading the events empties the queue. Without this, a report left by the previous case,
      // which for NtRaiseException has the same export name, could satisfy the search below.
      f.Events();  // drop what earlier calls queued
      const TApiCallResult r = f.Call(c.Api, c.Arguments);
      EXPECT_FALSE(r.Returned);
      EXPECT_EQ(r.Stop, EMU_STEP_STOP);
      EXPECT_NE(f.Cpu->Rip, 0u) << "never a jump to address 0";
      EXPECT_NE(f.Cpu->Rip, 0x12345678u) << "the thread keeps its state: no CONTEXT was loaded";
      bool reported = false;
      for (const TEmuMachineEvent& e : f.Events())
        reported |= e.Kind == EMU_EV_API_UNHANDLED && e.CallInfo.ExportName &&
                    std::string(e.CallInfo.ExportName) == c.Export;
      EXPECT_TRUE(reported);
    }
  }
}

TEST(RedirectingExceptionHandlers, SixtyFourBitGuestsNeverReachExceptHandler3) {
  TApiCallFixture f(true);
  for (const char* name : {"msvcrt!_except_handler3", "kernel32!z:"}) {
    // The catalogue keeps a record for the name, so IdOf finds it, but with a 64-bit ordinal of 0.
    // CatalogueOffset relies on the same convention when it answers 0 for such an export.
    const TApiExport* record = nullptr;
    ASSERT_NE(TApiCallFixture::IdOf(name, &record), 0u) << name;
    EXPECT_EQ(record->Ordinal64, 0u) << name << " has no 64-bit export";
  }
}

// ---------------------------------------------------------------------------
// The 64-bit RaiseException raises its own record.

constexpr std::uint64_t kCode = TRunFixture::kCode;
// Two 4 KB pages above the code, so the parameter words written here stay clear of the address
// used as Rip.
constexpr std::uint64_t kData = kCode + 0x2000;

struct TRaised {
  std::uint32_t Code, Flags, Count;
  std::uint64_t Address;
  std::vector<std::uint64_t> Parameters;
};

TRaised DeliveredRecord(TRunFixture& f, TEmuThread* t) {
  // The 64-bit delivery leaves the CONTEXT at RSP and the exception record directly above it.
  // Within the record the code is at 0, the flags at 4, the address at 16, the count at 24 and the
  // parameters from 32; the link to a nested record at 8 is not read.
  const std::uint64_t record = t->Cpu.Gpr[CPU_RSP] + EMU_CONTEXT64_SIZE;
  TRaised r;
  r.Code = std::uint32_t(f.PeekLe(record, 4));
  r.Flags = std::uint32_t(f.PeekLe(record + 4, 4));
  r.Address = f.PeekLe(record + 16, 8);
  r.Count = std::uint32_t(f.PeekLe(record + 24, 4));
  // The bound of 15 is the number of parameter slots in a record, so a wrong count shows up in the
  // comparison of Count and does not make the loop read beyond the record.
  for (std::uint32_t i = 0; i < r.Count && i < 15; ++i) r.Parameters.push_back(f.PeekLe(record + 32 + 8 * i, 8));
  return r;
}

TEST(RaiseException64, BuildsTheRecordFromItsArguments) {
  struct TCase {
    const char* Name;
    std::uint32_t Count;
    std::uint64_t Arguments;  // 0: none, 1: kData, 2: unmapped
    std::uint32_t ExpectCount;
    bool ExpectFault;
  };
  // A null argument pointer turns a count of 5 into 0, and a count of 20 is cut to 15. An
  // unreadable pointer keeps its count of 2 but delivers zeros, with the failure left in
  // LastStatus.
  const TCase cases[] = {
      {"no parameters", 0, 1, 0, false},
      {"three", 3, 1, 3, false},
      {"fifteen", 15, 1, 15, false},
      {"twenty: fifteen delivered", 20, 1, 15, false},
      {"a count without arguments", 5, 0, 0, false},
      {"unreadable arguments", 2, 2, 2, true},
  };
  for (const TCase& c : cases) {
    TRunFixture f(true);
    TEmuThread* t = f.NewThread(kCode);
    // Twenty readable words, one for each parameter of the largest case. The cut to fifteen is
    // then due to the record's limit and not to memory running out.
    std::vector<std::uint8_t> words(8 * 20);
    for (unsigned i = 0; i < 20; ++i) words[8 * i] = std::uint8_t(0x40 + i);
    f.Poke(kData, words);
    t->Cpu.Rip = kCode + 0x123;
    // Cleared first, because a nonzero status after the call is what tells the unreadable case
    // from the rest.
    t->Cpu.LastStatus = 0;
    const std::uint64_t arguments = c.Arguments == 0 ? 0 : c.Arguments == 1 ? kData : 0x5000;
    // The code is built with bit 28 set: 0xE0000042 | 0x10000000 is 0xF0000042, and the record
    // must carry that value unchanged.
    std::uint64_t a[4] = {0xE0000042 | 0x10000000, 1, c.Count, arguments};
    ASSERT_EQ(Api_RaiseException(&t->Cpu, a), CPU_BRANCH) << c.Name;
    ASSERT_EQ(t->Cpu.Rip, TRunFixture::kExceptionDispatcher) << c.Name;
    const TRaised r = DeliveredRecord(f, t);
    EXPECT_EQ(r.Code, 0xF0000042u) << c.Name << ": bit 28 stays as given";
    EXPECT_EQ(r.Flags, 1u) << c.Name;
    EXPECT_EQ(r.Address, kCode + 0x123) << c.Name << ": just after the stub's trap";
    EXPECT_EQ(r.Count, c.ExpectCount) << c.Name;
    for (std::uint32_t i = 0; i < r.Parameters.size(); ++i)
      EXPECT_EQ(r.Parameters[i], c.ExpectFault ? 0u : 0x40u + i) << c.Name << " parameter " << i;
    EXPECT_EQ(t->Cpu.LastStatus != 0, c.ExpectFault) << c.Name;
    // The CONTEXT handed to the dispatcher continues after the trap.
    EXPECT_EQ(f.PeekLe(t->Cpu.Gpr[CPU_RSP] + EMU_CTX64_RIP, 8), kCode + 0x123) << c.Name;
  }
}

TEST(RaiseException64, DebuggerFirstAndEndedThreads) {
  {
    TRunFixture f(true);
    TEmuThread* t = f.NewThread(kCode);
    TEmuThread* debugger = f.NewThread(kCode);
    // With a debugger attached the raise becomes a debug event for it. The handler still answers
    // CPU_BRANCH, so the return value alone does not tell this path from a delivery to the guest;
    // Rip and the event count do.
    f.Process->Debugger = debugger;
    std::uint64_t a[4] = {0xE0000001, 0, 0, 0};
    EXPECT_EQ(Api_RaiseException(&t->Cpu, a), CPU_BRANCH);
    EXPECT_NE(t->Cpu.Rip, TRunFixture::kExceptionDispatcher) << "nothing on the guest's stack";
    EXPECT_EQ(debugger->DebugEventCount, 1u);
    f.Process->Debugger = nullptr;
  }
  {
    TRunFixture f(true);
    TEmuThread* t = f.NewThread(kCode);
    t->State = EMU_THREAD_ENDED;
    std::uint64_t a[4] = {0xE0000001, 0, 0, 0};
    // An ended thread cannot take an exception, so the answer is a stop of the run and not a
    // branch to the dispatcher.
    EXPECT_EQ(Api_RaiseException(&t->Cpu, a), EMU_STEP_STOP);
    t->State = EMU_THREAD_READY;
  }
}

// ---------------------------------------------------------------------------
// Heaps that generate exceptions.

TEST(HeapGenerateExceptions, AFailedAllocationRaisesNoMemory) {
  struct TCase {
    const char* Name;
    bool HeapOption;       // created with HEAP_GENERATE_EXCEPTIONS
    std::uint32_t Flags;   // of the call
    bool Realloc;
    bool UnknownHeap;
    bool ExpectRaise;
  };
  // Either source of the option is enough for a raise: the flag 4 in the call or the same option
  // given when the heap was made. An unknown heap returns 0 even with the flag, as no heap was
  // found to fail the request.
  const TCase cases[] = {
      {"HeapAlloc, flag of the call", false, 4, false, false, true},
      {"HeapAlloc, option of the heap", true, 0, false, false, true},
      {"HeapAlloc, neither", false, 0, false, false, false},
      {"HeapAlloc, unknown heap", false, 4, false, true, false},
      {"HeapReAlloc, flag of the call", false, 4, true, false, true},
      {"HeapReAlloc, option of the heap", true, 0, true, false, true},
      {"HeapReAlloc, neither", false, 0, true, false, false},
  };
  for (bool is64 : {false, true}) {
    for (const TCase& c : cases) {
      const std::string name = std::string(c.Name) + (is64 ? " x64" : " x86");
      TRunFixture f(is64);
      TEmuThread* t = f.NewThread(kCode);
      TEmuHeap* heap = EmuCreateHeap(f.Process, 0, 0x10000, c.HeapOption ? 4 : 0);
      ASSERT_NE(heap, nullptr);
      const std::uint64_t block = EmuAllocateHeap(f.Process, heap, 0x20, 0);
      ASSERT_NE(block, 0u);
      t->Cpu.Rip = kCode + 0x40;
      // A stale value, so that the 0 expected in the quiet cases must have been written by the
      // handler.
      t->Cpu.Gpr[CPU_RAX] = 0x5555;
      const std::uint64_t handle = c.UnknownHeap ? 0x7770000 : heap->Handle;
      // The third slot is the size for an allocation but the block for a reallocation, whose size
      // is in the fourth. 0xFFFFFF00 bytes is far beyond what the 0x10000-byte heap can give, so
      // both calls fail.
      std::uint64_t a[4] = {handle, c.Flags, c.Realloc ? block : 0xFFFFFF00, 0xFFFFFF00};
      const TCpuStatus r = c.Realloc ? Api_RtlReAllocateHeap(&t->Cpu, a) : Api_RtlAllocateHeap(&t->Cpu, a);
      if (!c.ExpectRaise) {
        EXPECT_EQ(r, CPU_DONE) << name;
        EXPECT_EQ(t->Cpu.Gpr[CPU_RAX], 0u) << name;
        EXPECT_EQ(t->Cpu.Rip, kCode + 0x40) << name;
        continue;
      }
      EXPECT_EQ(r, CPU_BRANCH) << name;
      ASSERT_EQ(t->Cpu.Rip, TRunFixture::kExceptionDispatcher) << name;
      const std::uint64_t sp = t->Cpu.Gpr[CPU_RSP];
      // A 64-bit delivery is found by position, the record above the CONTEXT at RSP. A 32-bit one
      // starts with two 4-byte pointers on the stack, first to the record and then to the CONTEXT.
      const std::uint64_t record = is64 ? sp + EMU_CONTEXT64_SIZE : f.PeekLe(sp, 4);
      const std::uint64_t context = is64 ? sp : f.PeekLe(sp + 4, 4);
      EXPECT_EQ(f.PeekLe(record, 4), std::uint32_t(STATUS_NO_MEMORY)) << name;
      EXPECT_EQ(f.PeekLe(record + 4, 4), 0u) << name << ": continuable";
      EXPECT_EQ(f.PeekLe(record + (is64 ? 24 : 16), 4), 0u) << name << ": no parameters";
      EXPECT_EQ(f.PeekLe(record + (is64 ? 16 : 12), is64 ? 8 : 4), kCode + 0x40) << name;
      // A handler that continues execution returns the failure's answer.
      EXPECT_EQ(f.PeekLe(context + (is64 ? EMU_CTX64_RAX : EMU_CTX32_EAX), is64 ? 8 : 4), 0u) << name;
      if (c.Realloc) {
        // A failed reallocation must leave the old block allocated at its first size, 0x20. This
        // call overwrites RAX, so it comes after the checks of the raise.
        std::uint64_t size[3] = {heap->Handle, 0, block};
        Api_RtlSizeHeap(&t->Cpu, size);
        EXPECT_EQ(t->Cpu.Gpr[CPU_RAX], 0x20u) << name << ": the block stays";
      }
    }
  }
}


// ---------------------------------------------------------------------------
// Faults while writing results: the NT forms answer STATUS_ACCESS_VIOLATION,
// the Win32 forms and the raises let the fault surface at the call; nothing
// answers with a stale register or half a delivery.

TEST(ResultWriteFaults, ContextCallsAnswerTheirFormsError) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    TApiCallFixture f(is64);
    const std::uint64_t readOnly = f.Allocate(0x1000, 0x02);
    const std::uint64_t self = 0xFFFFFFFFFFFFFFFEull;
    struct TCase {
      const char* Api;
      std::uint64_t Context;
      bool Faults;  // else returns STATUS_ACCESS_VIOLATION
    } cases[] = {
        {"ntdll!NtGetContextThread", readOnly, false},
        {"ntdll!NtGetContextThread", 0x10, false},
        {"ntdll!NtSetContextThread", 0x10, false},
        {"kernel32!GetThreadContext", readOnly, true},
        {"kernel32!SetThreadContext", 0x10, true},
    };
    for (const TCase& c : cases) {
      SCOPED_TRACE(c.Api);
      const TApiCallResult r = f.Call(c.Api, {self, c.Context});
      if (c.Faults) {
        EXPECT_FALSE(r.Returned);
        EXPECT_EQ(r.Stop, CPU_FAULT_PF);
      } else {
        ASSERT_TRUE(r.Returned);
        EXPECT_EQ(r.Rax, std::uint32_t(STATUS_ACCESS_VIOLATION));
      }
    }
  }
}

TEST(ResultWriteFaults, ARaiseOntoAStackThatRefusesTheRecordsFaults) {
  for (bool is64 : {false, true}) {
    for (bool heap : {false, true}) {
      SCOPED_TRACE(std::string(heap ? "HeapAlloc" : "RaiseException") + (is64 ? " x64" : " x86"));
      if (!heap && !is64) continue;  // the 32-bit RaiseException raises in guest code
      TRunFixture f(is64);
      TEmuThread* t = f.NewThread(kCode);
      t->Cpu.Rip = kCode + 0x40;
      // A read-only stack: the records cannot go on it.
      std::uint64_t stack = 0x30000000;
      ASSERT_EQ(EmuAllocateVirtualMemory(f.Process, &stack, 0x10000, 0x10000, 0x3000, 0x02, 0), 0);
      // The middle of the block leaves 0x8000 bytes below the stack pointer, so the delivery meets
      // the page protection and does not run off the allocation.
      t->Cpu.Gpr[CPU_RSP] = stack + 0x8000;
      TCpuStatus r;
      if (heap) {
        // The heap carries the option itself, so the call below raises with flags of 0.
        TEmuHeap* h = EmuCreateHeap(f.Process, 0, 0x10000, 4);
        ASSERT_NE(h, nullptr);
        std::uint64_t a[3] = {h->Handle, 0, 0xFFFFFF00};
        r = Api_RtlAllocateHeap(&t->Cpu, a);
      } else {
        std::uint64_t a[4] = {0xE0000001, 0, 0, 0};
        r = Api_RaiseException(&t->Cpu, a);
      }
      // Accepts the whole range of fault codes, from CPU_FAULT up to but not including
      // CPU_STEP_STOP, without fixing which fault the write gives. CPU_BRANCH would mean that a
      // delivery was claimed.
      EXPECT_GE(r, CPU_FAULT);
      EXPECT_LT(r, CPU_STEP_STOP);
      EXPECT_NE(t->Cpu.Rip, TRunFixture::kExceptionDispatcher);
    }
  }
}

}  // namespace
