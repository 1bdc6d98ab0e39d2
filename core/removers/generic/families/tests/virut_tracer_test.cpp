// The Virut remover's code walkers in a real machine: a probe remover
// stops the goat at its entry point and hands the stopped thread to each
// case, which writes its code into the image and runs the trial run or the
// static walker over it. What the trial run found, and that the thread,
// its stack, the traced range, the body and the exception-list head are as
// they were afterwards, are checked.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "families/family_api_lists.h"
#include "families/tests/family_tree_fixture.h"
#include "families/virut.h"
#include "machine/run/client.h"
#include "remover/framework/remover.h"
#include "support/family_infector.h"
#include "support/family_infector_virut.h"
#include "support/x86_emitter.h"

namespace {

using family_infector::TBytes;
using family_tree::Goat;
using x86_emitter::TX86Emitter;
namespace xr = x86_emitter;

std::function<void(TRemoverEx*)> gAtEntry;

void ProbeCheckFile(TRemoverEx*, TRemoverDescriptor* d) { d->Action = RM_ACTION_EMULATE; }
bool ProbeOnEntryPoint(TRemoverEx* r) {
  gAtEntry(r);
  return false;
}

struct VirutTracer : family_tree::TFixture {
  void SetUp() override {
    TVirutDescriptor d{};
    d.Size = sizeof d;
    d.Flags = RMF_SINGLE_STEP | RMF_NO_API_FILTER | RMF_MAP_IMAGE_REGIONS;
    d.CheckFile = ProbeCheckFile;
    d.OnEntryPoint = ProbeOnEntryPoint;
    ASSERT_EQ(remover.ResolveFamilyApis(VirutApis, VIRUT_API_COUNT), 0);
    ASSERT_EQ(remover.InstallDescriptor(&d), 0);
    goat = family_infector::VirutGoat(Goat("goat_x86.exe"));
    ASSERT_FALSE(goat.empty());
  }
  // Runs `body` with the goat stopped at its entry point.
  void AtEntry(const std::function<void(TRemoverEx*)>& body) {
    bool ran = false;
    gAtEntry = [&](TRemoverEx* r) {
      ran = true;
      body(r);
    };
    Put("probe.exe", goat);
    Scan("probe.exe");
    EXPECT_TRUE(ran);
  }
  TBytes goat;
};

TVirutDescriptor* State(TRemoverEx* r) { return static_cast<TVirutDescriptor*>(r->Descriptor); }

TBytes Read(TRemoverEx* r, uint32_t at, uint32_t n) {
  TBytes b(n);
  EXPECT_EQ(r->ReadGuestMemory(at, b.data(), n), n);
  return b;
}

// A trial's code in the image's last section, the body it may write into
// 0x400 bytes further on.
struct TTrialCase {
  const char* Name;
  std::function<void(TX86Emitter&, uint32_t body, uint32_t teb)> Code;
  bool LoopFound;
};

TEST_F(VirutTracer, TrialRunsFindDecryptorLoopsAndPutEverythingBack) {
  const std::vector<TTrialCase> cases = {
      {"a byte loop", [](TX86Emitter& e, uint32_t body, uint32_t) {
         e.MovImm(xr::ESI, body).MovImm(xr::ECX, 8);
         const auto top = e.Mark();
         e.XorByte(xr::ESI, 0, 0x5A).Inc(xr::ESI).Dec(xr::ECX).JccShort(xr::JNE, top);
       }, true},
      // Each dword written twice by the same instruction: found at the
      // second write.
      {"each dword written twice", [](TX86Emitter& e, uint32_t body, uint32_t) {
         e.MovImm(xr::EDI, body).MovImm(xr::EAX, 0x11223344);
         const auto top = e.Mark();
         e.MovStore(xr::EDI, 0, xr::EAX);
         e.Jmp(top);
       }, true},
      // Three different instructions: the third stops the trial.
      {"three writers", [](TX86Emitter& e, uint32_t body, uint32_t) {
         e.MovImm(xr::EDI, body).MovImm(xr::EAX, 1);
         const auto top = e.Mark();
         e.MovStore(xr::EDI, 0, xr::EAX).MovStore(xr::EDI, 4, xr::EAX).MovStore(xr::EDI, 8, xr::EAX).Jmp(top);
       }, false},
      {"a write outside the body", [](TX86Emitter& e, uint32_t body, uint32_t) {
         e.MovImm(xr::EDI, body + 0x1000).MovImm(xr::EAX, 1);
         const auto top = e.Mark();
         e.MovStore(xr::EDI, 0, xr::EAX).Jmp(top);
       }, false},
      // Its SEH frame through the exception-list head and one dword of its
      // own code: the trial goes on to the loop.
      {"SEH frame and one write into its range", [](TX86Emitter& e, uint32_t body, uint32_t) {
         e.PushImm32(0x12345678).PushFs0().MovFs0Esp();
         e.MovImm(xr::EAX, 0x90909090).MovImm(xr::EDX, e.Here() + 64).MovStore(xr::EDX, 0, xr::EAX);
         e.MovImm(xr::ESI, body).MovImm(xr::ECX, 8);
         const auto top = e.Mark();
         e.XorByte(xr::ESI, 0, 0x5A).Inc(xr::ESI).Dec(xr::ECX).JccShort(xr::JNE, top);
       }, true},
      {"a second write into its range", [](TX86Emitter& e, uint32_t body, uint32_t) {
         e.MovImm(xr::EAX, 0x90909090).MovImm(xr::EDX, e.Here() + 64).MovStore(xr::EDX, 0, xr::EAX);
         e.MovStore(xr::EDX, 4, xr::EAX);
         e.MovImm(xr::ESI, body).MovImm(xr::ECX, 8);
         const auto top = e.Mark();
         e.XorByte(xr::ESI, 0, 0x5A).Inc(xr::ESI).Dec(xr::ECX).JccShort(xr::JNE, top);
       }, false},
      // A dummy API call before the loop is stepped over (executed, its
      // CALL [0x10] would fault).
      {"a dummy API call", [](TX86Emitter& e, uint32_t body, uint32_t) {
         e.Nop();
         for (int i = 0; i < 8; ++i) e.PushImm32(i == 3 ? 0x100 : 0);
         e.CallAbsMem(0x10).AddImm(xr::ESP, 32);
         e.MovImm(xr::ESI, body).MovImm(xr::ECX, 8);
         const auto top = e.Mark();
         e.XorByte(xr::ESI, 0, 0x5A).Inc(xr::ESI).Dec(xr::ECX).JccShort(xr::JNE, top);
       }, true},
      // A loop that never writes: the 2,048 instructions end it.
      {"a loop without writes", [](TX86Emitter& e, uint32_t, uint32_t) {
         const auto top = e.Mark();
         e.Inc(xr::EAX).Jmp(top);
       }, false},
      // Leaving the range ends it.
      {"a jump out of the range", [](TX86Emitter& e, uint32_t body, uint32_t) {
         e.Jmp(body + 0x2000);
       }, false},
  };
  for (const TTrialCase& c : cases) {
    SCOPED_TRACE(c.Name);
    AtEntry([&](TRemoverEx* r) {
      const TImageSectionHeader& last = r->Sections[r->FileHeader->NumberOfSections - 1];
      const uint32_t code = r->ImageBase + last.VirtualAddress + 0x100;
      const uint32_t body = code + 0x400;
      TEmuThreadStatus status{};
      EmuGetThreadStatus(r->Thread, &status);
      const uint32_t teb = static_cast<uint32_t>(status.TebAddress);
      TX86Emitter e(code);
      c.Code(e, body, teb);
      ASSERT_TRUE(e.Resolved());
      ASSERT_EQ(r->WriteGuestMemory(code, e.Bytes().data(), static_cast<uint32_t>(e.Bytes().size())),
                e.Bytes().size());
      const uint32_t esp = static_cast<uint32_t>(r->Cpu->Gpr[CPU_RSP]);
      const TBytes range = Read(r, code, 0x100), bodyBytes = Read(r, body, 0x40), tebBytes = Read(r, teb, 4),
                   stack = Read(r, esp & ~0xFFFu, 0x1000);
      const uint64_t rip = r->Cpu->Rip, eax = r->Cpu->Gpr[CPU_RAX];
      const auto onStep = r->Cpu->OnStep;
      const auto writeData = r->Cpu->WriteData;
      const auto readData = r->Cpu->ReadData;
      void* const slot = EmuGetCpuSlot(r->Cpu, VIRUT_TRIAL_SLOT);
      EXPECT_EQ(Virut_TraceRun(r, code, code, code + 0x100, body, body + 0x40), c.LoopFound);
      EXPECT_EQ(Read(r, code, 0x100), range);
      EXPECT_EQ(Read(r, body, 0x40), bodyBytes);
      EXPECT_EQ(Read(r, teb, 4), tebBytes);
      EXPECT_EQ(Read(r, esp & ~0xFFFu, 0x1000), stack);
      EXPECT_EQ(r->Cpu->Rip, rip);
      EXPECT_EQ(r->Cpu->Gpr[CPU_RAX], eax);
      EXPECT_EQ(r->Cpu->OnStep, onStep);
      EXPECT_EQ(r->Cpu->WriteData, writeData);
      EXPECT_EQ(r->Cpu->ReadData, readData);
      EXPECT_EQ(EmuGetCpuSlot(r->Cpu, VIRUT_TRIAL_SLOT), slot);
    });
  }
}

// A trial over more than 4,096 bytes is refused without running.
TEST_F(VirutTracer, ATrialRangeOverFourKiBIsRefused) {
  AtEntry([&](TRemoverEx* r) {
    const uint32_t ip = static_cast<uint32_t>(r->Cpu->Rip);
    EXPECT_FALSE(Virut_TraceRun(r, ip, ip, ip + 4097, ip + 0x10000, ip + 0x10100));
    EXPECT_EQ(State(r)->TrialRuns, 0u);
  });
}

TEST_F(VirutTracer, TheStaticWalkerFollowsCallsPopsAndRegisterJumps) {
  AtEntry([&](TRemoverEx* r) {
    const TImageSectionHeader& last = r->Sections[r->FileHeader->NumberOfSections - 1];
    const uint32_t code = r->ImageBase + last.VirtualAddress + 0x100;
    TX86Emitter e(code);
    // CALL next; POP EAX; JMP EAX (to the POP's address): then JMP EAX
    // once more with EAX unknown.
    e.CallNext().Pop(xr::EAX).JmpReg(xr::EAX);
    ASSERT_TRUE(e.Resolved());
    ASSERT_EQ(r->WriteGuestMemory(code, e.Bytes().data(), static_cast<uint32_t>(e.Bytes().size())),
              e.Bytes().size());
    auto tracer = std::make_unique<TVirutTracer>();
    tracer->Init(code - 0x1000, code + 0x1000, code + 0x800, code + 0x900, code, 8);
    ASSERT_TRUE(tracer->Step(r->Cpu, code));
    EXPECT_EQ(tracer->Next, code + 5);
    EXPECT_EQ(tracer->StackDepth, 1u);
    ASSERT_TRUE(tracer->Step(r->Cpu, code + 5));
    EXPECT_EQ(tracer->Regs[0], code + 5);
    ASSERT_TRUE(tracer->Step(r->Cpu, code + 6));
    EXPECT_EQ(tracer->Next, code + 5);
    EXPECT_EQ(tracer->Target, code + 5);
    EXPECT_EQ(tracer->Regs[0], VIRUT_UNKNOWN);
    EXPECT_FALSE(tracer->Step(r->Cpu, code + 6)) << "JMP EAX with EAX unknown";
    EXPECT_TRUE(tracer->WasVisited(code + 5));
    EXPECT_FALSE(tracer->WasVisited(code + 1));
    // The step limit.
    tracer->Init(code - 0x1000, code + 0x1000, code + 0x800, code + 0x900, code, 1);
    EXPECT_TRUE(tracer->Step(r->Cpu, code));
    EXPECT_FALSE(tracer->Step(r->Cpu, code + 5));
    // Outside: below or above the host, or in the body (both ends).
    EXPECT_TRUE(tracer->IsOutside(code - 0x1001));
    EXPECT_TRUE(tracer->IsOutside(code + 0x1001));
    EXPECT_TRUE(tracer->IsOutside(code + 0x800));
    EXPECT_TRUE(tracer->IsOutside(code + 0x900));
    EXPECT_FALSE(tracer->IsOutside(code));
  });
}

// The walk into the body: a CALL, then PUSHAD answers true; a conditional
// branch before ends it.
TEST_F(VirutTracer, TheWalkToTheBodyEndsAtTheFirstConditionalBranch) {
  AtEntry([&](TRemoverEx* r) {
    const TImageSectionHeader& last = r->Sections[r->FileHeader->NumberOfSections - 1];
    const uint32_t code = r->ImageBase + last.VirtualAddress + 0x100;
    TVirutDescriptor* s = State(r);
    s->HostRangeStart = r->ImageBase + 0x1000;
    s->HostRangeEnd = code + 0x1000;
    s->BodyStart = code;
    s->BodyEnd = code + 0x800;
    auto walk = [&](const std::function<void(TX86Emitter&)>& emit) {
      TX86Emitter e(code);
      emit(e);
      EXPECT_TRUE(e.Resolved());
      EXPECT_EQ(r->WriteGuestMemory(code, e.Bytes().data(), static_cast<uint32_t>(e.Bytes().size())),
                e.Bytes().size());
      return Virut_TraceToBody(r, code);
    };
    EXPECT_TRUE(walk([](TX86Emitter& e) { e.Nop().CallNext().Pop(xr::EBP).Pushad(); }));
    EXPECT_FALSE(walk([](TX86Emitter& e) {
      auto skip = e.Label();
      e.Nop().CallNext().Pop(xr::EBP).JccShort(xr::JE, skip).Nop();
      e.Bind(skip);
      e.Pushad();
    }));
    // PUSHAD before any CALL does not count.
    EXPECT_FALSE(walk([](TX86Emitter& e) { e.Pushad().Nop().Ret(); }));
  });
}

}  // namespace

namespace {

// The API watch, stop by stop: each stop is an API stub (its id in the
// code bytes, as the machine's stubs hold it) with its arguments on the
// guest stack, or an RDTSC.
struct TWatchStop {
  TApiId Id;  // 0: RDTSC
  std::vector<uint32_t> Arguments;
};

struct TWatchCase {
  const char* Name;
  std::vector<TWatchStop> Stops;
  uint32_t State;
  bool Failed;
  bool Decrypted;  // the last stop's answer
  int32_t Status;
};

TEST_F(VirutTracer, TheApiWatchFollowsTheVirusCallsAndNothingElse) {
  AtEntry([&](TRemoverEx* r) {
    const TImageSectionHeader& last = r->Sections[r->FileHeader->NumberOfSections - 1];
    const uint32_t body = r->ImageBase + last.VirtualAddress;
    TVirutDescriptor* s = State(r);
    const uint32_t marker = body + 0x100, plain = body + 0x120, attributes = body + 0x140, dacl = body + 0x160;
    const uint8_t names[] = "VT_4\0\0\0\0\0\0\0\0\0\0\0\0Global\\x\0\0\0\0\0\0\0";
    ASSERT_EQ(r->WriteGuestMemory(marker, names, 32), 32u);
    const uint8_t sa[12] = {12, 0, 0, 0, uint8_t(dacl), uint8_t(dacl >> 8), uint8_t(dacl >> 16), uint8_t(dacl >> 24)};
    const uint8_t sd[20] = {1, 0, 4, 0};
    ASSERT_EQ(r->WriteGuestMemory(attributes, sa, sizeof sa), sizeof sa);
    ASSERT_EQ(r->WriteGuestMemory(dacl, sd, sizeof sd), sizeof sd);
    const TApiId event = r->FamilyApiId(VIRUT_API_CREATE_EVENT_A), mutex = r->FamilyApiId(VIRUT_API_CREATE_MUTEX_A),
                 affinity = r->FamilyApiId(VIRUT_API_SET_THREAD_AFFINITY_MASK),
                 tick = r->FamilyApiId(VIRUT_API_GET_TICK_COUNT), lock = r->FamilyApiId(VIRUT_API_LOCK_RESOURCE),
                 other = ApiIdByName("kernel32.dll", "GetVersion"), user32 = ApiIdByName("user32.dll", "MessageBoxA");
    ASSERT_NE(other, 0u);
    ASSERT_NE(user32, 0u);
    const TWatchStop ticks = {tick, {}};
    std::vector<TWatchStop> toState2 = {{event, {0, 0, 0, marker}}, {affinity, {0xFFFFFFFE, 1}}};
    std::vector<TWatchStop> toState3 = toState2;
    for (int i = 0; i < 10; ++i) toState3.push_back(ticks);
    toState3.push_back({0, {}});
    std::vector<TWatchStop> rerun = toState3;
    for (int i = 0; i < 10; ++i) rerun.push_back(ticks);
    rerun.push_back({lock, {0}});
    rerun.push_back({0, {}});
    std::vector<TWatchStop> fewTicks = toState3;
    for (int i = 0; i < 9; ++i) fewTicks.push_back(ticks);
    fewTicks.push_back({0, {}});

    const std::vector<TWatchCase> cases = {
        {"a marked event", {{event, {0, 0, 0, marker}}}, 1, false, false, 0},
        {"a marked mutex", {{mutex, {0, 0, marker}}}, 1, false, false, 0},
        {"a mutex with the null access list", {{mutex, {attributes, 0, plain}}}, 1, false, false, 0},
        {"the access list in the attributes' place", {{mutex, {dacl, 0, plain}}}, 1, false, false, 0},
        {"an unmarked event, tolerated once", {{event, {0, 0, 0, plain}}}, 0, false, false, 0},
        {"two other calls", {{other, {}}, {other, {}}}, 0, true, false, 0},
        {"a call outside kernel32", {{user32, {}}}, 0, true, false, 0},
        {"the affinity call", toState2, 2, false, false, 0},
        {"an affinity mask of 4", {{event, {0, 0, 0, marker}}, {affinity, {0xFFFFFFFE, 4}}}, 1, false, false, 0},
        {"an affinity call for another thread", {{event, {0, 0, 0, marker}}, {affinity, {0x44, 1}}, {affinity, {0x44, 1}}},
         1, true, false, 0},
        {"the first timing loop", toState3, 3, false, false, 0},
        {"nine ticks are not a loop", fewTicks, 3, false, false, 0},
        {"the second timing loop asks for a rerun", rerun, 3, false, true, FS_CANT_CLEAN},
        {"another call in the timing loops", {{event, {0, 0, 0, marker}}, {affinity, {0xFFFFFFFF, 0}}, {other, {}}}, 2,
         true, false, 0},
    };
    // Arguments well inside the stack.
    const uint64_t savedEsp = r->Cpu->Gpr[CPU_RSP];
    const uint32_t esp = static_cast<uint32_t>(savedEsp) - 0x200;
    r->Cpu->Gpr[CPU_RSP] = esp;
    for (const TWatchCase& c : cases) {
      SCOPED_TRACE(c.Name);
      s->ApiState = s->TickCalls = 0;
      s->OtherApiSeen[0] = s->OtherApiSeen[1] = s->ApiWatchFailed = 0;
      s->Status = 0;
      s->BodyStart = body;
      s->BodyEnd = body + 0x1000;
      r->RerunRequested = false;
      bool decrypted = false;
      for (const TWatchStop& stop : c.Stops) {
        std::memset(r->Code, 0x90, sizeof r->Code);
        if (stop.Id) {
          r->Code[0] = 0xF0;
          r->Code[1] = 0xBB;
          std::memcpy(r->Code + 2, &stop.Id, 4);
          for (size_t i = 0; i < stop.Arguments.size(); ++i)
            ASSERT_EQ(r->WriteGuestMemory(esp + 8 + 4 * static_cast<uint32_t>(i), &stop.Arguments[i], 4), 4u);
        } else {
          r->Code[0] = 0x0F;
          r->Code[1] = 0x31;
        }
        decrypted = Virut_WatchApiCalls(r);
      }
      EXPECT_EQ(s->ApiState, c.State);
      EXPECT_EQ(s->ApiWatchFailed != 0, c.Failed);
      EXPECT_EQ(decrypted, c.Decrypted);
      EXPECT_EQ(s->Status, c.Status);
      EXPECT_EQ(r->RerunRequested, c.Decrypted);
    }
    r->RerunRequested = false;
    r->Cpu->Gpr[CPU_RSP] = savedEsp;
  });
}

// The end-of-decryption forms: each as written, and with one byte
// changed; the form that answers RDTSC from a fixed value sets it.
TEST(VirutSignatures, EachFormMatchesItsCodeAndNothingElse) {
  for (const TVirutSignature& s : VirutSignatures) {
    SCOPED_TRACE(s.Pattern);
    TBytes code = family_infector::FromHex(s.Pattern);
    code.resize(32, 0x90);
    TVirutDescriptor state{};
    EXPECT_TRUE(Virut_MatchesEndOfDecryption(&state, code.data(), code.size()));
    // The third byte is fixed in every form.
    code[2] ^= 0x40;
    TVirutDescriptor other{};
    EXPECT_FALSE(Virut_MatchesEndOfDecryption(&other, code.data(), code.size()));
  }
  TBytes tsc = family_infector::FromHex("F3A4900F31908BC8900F31902BC19083F820900f86");
  tsc.resize(32, 0);
  TVirutDescriptor state{};
  ASSERT_TRUE(Virut_MatchesEndOfDecryption(&state, tsc.data(), tsc.size()));
  EXPECT_EQ(state.FakeTsc, VIRUT_FAKE_TSC);
  tsc[20] = 0x87;  // JA: the form without the fixed clock
  TVirutDescriptor plain{};
  ASSERT_TRUE(Virut_MatchesEndOfDecryption(&plain, tsc.data(), tsc.size()));
  EXPECT_EQ(plain.FakeTsc, 0u);
}

}  // namespace
