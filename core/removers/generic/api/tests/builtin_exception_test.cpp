// The built-in exception code of the 32-bit ntdll image run on the
// emulator's CPU alone: KiUserExceptionDispatcher, the dispatch routine with
// vectored and frame-based handlers, and the vectored-handler list. The
// handlers are real code of the 32-bit cross compiler (tests/data). A run
// ends at the first trapping stub; the test reads which export was reached
// and the arguments it was called with.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/tests/api_test_support.h"

namespace {

constexpr std::uint32_t kRecordCode = 0xC0000005;

struct THandlerCode {
  std::vector<std::uint8_t> Bytes;
  std::map<std::string, std::uint32_t> Offsets;  // undecorated name -> offset
  bool Loaded = false;
};

const THandlerCode& Handlers() {
  static THandlerCode code = [] {
    THandlerCode c;
#ifdef PURGIX_API_HANDLERS_DIR
    std::string dir = PURGIX_API_HANDLERS_DIR;
    c.Bytes = ApiReadFile(dir + "/exception_handlers32.bin");
    std::ifstream nm(dir + "/exception_handlers32.txt");
    std::string line;
    while (std::getline(nm, line)) {
      std::istringstream in(line);
      std::string value, kind, name;
      if (!(in >> value >> kind >> name) || kind != "T") continue;
      name = name.substr(1, name.find('@') == std::string::npos ? std::string::npos : name.find('@') - 1);
      c.Offsets[name] = static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
    }
    c.Loaded = !c.Bytes.empty() && c.Offsets.size() >= 5;
#endif
    return c;
  }();
  return code;
}

// A 32-bit thread over the mapped ntdll image with a TEB, the compiled
// handlers in guest memory, and a step hook that stops at the first stub.
class TExceptionGuest {
 public:
  TExceptionGuest() : G(false, "ntdll.dll") {
    G.Cpu->OnStep = &TExceptionGuest::OnStep;
    G.Cpu->HostSlot5 = this;
    Teb = G.Fixture.Allocate(0x1000);
    // Limits inside the stack's allocation, so that frames just outside
    // them still lie in readable memory.
    StackBase = G.StackTop;
    StackLimit = StackBase - 0x8000;
    G.Cpu->Seg[CPU_SEG_FS].Base = Teb;
    Put32(Teb + 0x00, 0xFFFFFFFF);
    Put32(Teb + 0x04, static_cast<std::uint32_t>(StackBase));
    Put32(Teb + 0x08, static_cast<std::uint32_t>(StackLimit));
    Put32(Teb + 0x18, static_cast<std::uint32_t>(Teb));
    Code = G.Fixture.Allocate(0x1000, 0x40);
    G.Fixture.Poke(Code, Handlers().Bytes);
    Sentinel = G.StubAddress("ntdll.dll", "NtYieldExecution");
  }

  std::uint64_t StackTop() const { return G.StackTop; }
  std::uint64_t Handler(const char* name) const { return Code + Handlers().Offsets.at(name); }
  std::uint64_t Export(const char* name) { return G.StubAddress("ntdll.dll", name); }

  void Put32(std::uint64_t at, std::uint32_t v) {
    G.Fixture.Poke(at, {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
  }
  std::uint32_t Get32(std::uint64_t at) { return static_cast<std::uint32_t>(G.Fixture.PeekLe(at, 4)); }

  // Runs from `rip` with ESP = `esp` until a stub traps; answers the export
  // reached ("" when the run stopped otherwise).
  std::string RunFrom(std::uint64_t rip, std::uint64_t esp) {
    G.Cpu->Rip = rip;
    G.Cpu->Gpr[CPU_RSP] = esp;
    Reached.clear();
    G.Run(200000);
    return Reached;
  }
  // The n-th 32-bit argument of the stub reached (the stub's frame: saved
  // EBP, return address, then the arguments).
  std::uint32_t Argument(unsigned n) { return Get32(TrapEsp + 8 + 4 * n); }

  // Calls a guest routine with stdcall arguments; answers EAX.
  std::uint32_t Call(std::uint64_t routine, std::vector<std::uint32_t> args) {
    std::uint64_t sp = G.StackTop - 0x2000;
    for (std::size_t i = args.size(); i-- > 0;) Put32(sp -= 4, args[i]);
    Put32(sp -= 4, static_cast<std::uint32_t>(Sentinel));
    EXPECT_EQ(RunFrom(routine, sp), "NtYieldExecution");
    // The sentinel stub has pushed EBP.
    EXPECT_EQ(TrapEsp + 4, G.StackTop - 0x2000) << "callee-cleaned arguments";
    return static_cast<std::uint32_t>(G.Cpu->Gpr[CPU_RAX]);
  }

  // The delivery frame the machine builds: CONTEXT, then the record below
  // it, then the two pointers; answers ESP.
  std::uint64_t BuildDelivery(std::uint32_t flags = 0) {
    Context = G.StackTop - 0x1000;
    Record = Context - 80;
    std::vector<std::uint8_t> zero(716 + 80, 0);
    G.Fixture.Poke(Record, zero);
    Put32(Context, 0x1003F);
    Put32(Record + 0, kRecordCode);
    Put32(Record + 4, flags);
    Put32(Record + 16, 15);
    std::uint64_t sp = Record - 8;
    Put32(sp, static_cast<std::uint32_t>(Record));
    Put32(sp + 4, static_cast<std::uint32_t>(Context));
    return sp;
  }

  // A registration record (the handlers' layout) at `at`.
  void Register(std::uint64_t at, std::uint64_t next, const char* handler, std::uint32_t disposition,
                std::uint32_t writeDispatcherContext = 0) {
    std::vector<std::uint8_t> zero(36, 0);
    G.Fixture.Poke(at, zero);
    Put32(at + 0, static_cast<std::uint32_t>(next));
    Put32(at + 4, static_cast<std::uint32_t>(Handler(handler)));
    Put32(at + 8, disposition);
    Put32(at + 32, writeDispatcherContext);
  }
  std::uint32_t Calls(std::uint64_t frame) { return Get32(frame + 12); }

  std::string Dispatch(std::uint32_t flags = 0) {
    std::uint64_t sp = BuildDelivery(flags);
    return RunFrom(G.ImageBase + 0x1040, sp);
  }
  std::vector<std::uint32_t> VectoredLog() {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < Get32(Record + 20); ++i) out.push_back(Get32(Record + 24 + 4 * i));
    return out;
  }

  static std::uint8_t OnStep(TCpuContext* cpu, TCpuStatus status) {
    auto* self = static_cast<TExceptionGuest*>(cpu->HostSlot5);
    if (--self->G.StepsLeft == 0) return CPU_STEP_BUDGET;
    if (status <= CPU_BRANCH) return 0;
    if (status == CPU_FAULT_UD) {
      std::uint8_t trap[6] = {};
      cpu->AccessMemory(cpu, CPU_ACCESS_READ, cpu->Rip, 6, trap, nullptr);
      if (trap[0] == 0xF0 && trap[1] == 0xBB) {
        std::uint32_t index = trap[2] | trap[3] << 8;
        const TApiDllRow* row = ApiFindDllRow("ntdll.dll");
        if (index < row->ExportCount) self->Reached = row->Exports[index].Name;
        self->TrapEsp = cpu->Gpr[CPU_RSP];
      }
    }
    self->Status = status;
    return CPU_STEP_STOP;
  }

  TApiGuest G;
  std::uint64_t Teb = 0, StackBase = 0, StackLimit = 0, Code = 0, Sentinel = 0;
  std::uint64_t Record = 0, Context = 0, TrapEsp = 0;
  std::string Reached;
  TCpuStatus Status = 0;
};

#define NEED_HANDLERS()                                                          \
  if (!Handlers().Loaded) GTEST_SKIP() << "the 32-bit cross compiler's handlers were not built"

TEST(BuiltinException32, UnhandledEndsInZwRaiseExceptionWithRecordAndContext) {
  NEED_HANDLERS();
  TExceptionGuest g;
  ASSERT_EQ(g.Dispatch(), "ZwRaiseException");
  EXPECT_EQ(g.Argument(0), g.Record);
  EXPECT_EQ(g.Argument(1), g.Context);
  EXPECT_EQ(g.Argument(2), 0u);
  EXPECT_EQ(g.Get32(g.Record + 4), 0u) << "no flag for a chain that simply ends";
}

TEST(BuiltinException32, VectoredHandlersRunFirstInListOrderUntilOneContinues) {
  NEED_HANDLERS();
  TExceptionGuest g;
  std::uint64_t add = g.Export("RtlAddVectoredExceptionHandler");
  std::uint32_t a = static_cast<std::uint32_t>(g.Handler("VectoredSearchA"));
  std::uint32_t b = static_cast<std::uint32_t>(g.Handler("VectoredSearchB"));
  std::uint32_t c = static_cast<std::uint32_t>(g.Handler("VectoredContinue"));
  EXPECT_EQ(g.Call(add, {0, a}), a) << "the handle is the handler";
  EXPECT_EQ(g.Call(add, {0, c}), c);
  EXPECT_EQ(g.Call(add, {1, b}), b) << "first: goes to the front";
  EXPECT_EQ(g.Call(add, {0, 0}), 0u) << "no handler, no registration";
  // A frame handler that must not be reached.
  std::uint64_t frame = g.StackTop() - 0x3000;
  g.Register(frame, 0xFFFFFFFF, "FrameHandler", 0);
  g.Put32(g.Teb, static_cast<std::uint32_t>(frame));
  ASSERT_EQ(g.Dispatch(), "ZwContinue");
  EXPECT_EQ(g.Argument(0), g.Context);
  EXPECT_EQ(g.Argument(1), 0u);
  // Each id carries 0x100: the pair's context pointer was not null.
  EXPECT_EQ(g.VectoredLog(), (std::vector<std::uint32_t>{0x10B, 0x10A, 0x10C}));
  EXPECT_EQ(g.Calls(frame), 0u);
}

TEST(BuiltinException32, RemovedVectoredHandlersAreNotCalledAndTheListHasRoomFor64) {
  NEED_HANDLERS();
  TExceptionGuest g;
  std::uint64_t add = g.Export("RtlAddVectoredExceptionHandler");
  std::uint64_t remove = g.Export("RtlRemoveVectoredExceptionHandler");
  std::uint32_t a = static_cast<std::uint32_t>(g.Handler("VectoredSearchA"));
  std::uint32_t b = static_cast<std::uint32_t>(g.Handler("VectoredSearchB"));
  g.Call(add, {0, a});
  g.Call(add, {0, b});
  g.Call(add, {0, a});
  EXPECT_EQ(g.Call(remove, {a}), 1u);
  EXPECT_EQ(g.Call(remove, {0x1234}), 0u);
  ASSERT_EQ(g.Dispatch(), "ZwRaiseException");
  EXPECT_EQ(g.VectoredLog(), (std::vector<std::uint32_t>{0x10B, 0x10A})) << "the later copy of A stays";
  EXPECT_EQ(g.Call(remove, {a}), 1u);
  EXPECT_EQ(g.Call(remove, {a}), 0u);
  EXPECT_EQ(g.Call(remove, {b}), 1u);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(g.Call(add, {0, b}), b) << i;
  EXPECT_EQ(g.Call(add, {1, a}), 0u) << "full";
  EXPECT_EQ(g.Call(remove, {b}), 1u);
  EXPECT_EQ(g.Call(add, {1, a}), a);
}

// The registration chain: each case lists the handlers from FS:[0] on.
struct TChainCase {
  const char* Name;
  std::vector<std::pair<const char*, std::uint32_t>> Frames;  // handler, disposition
  std::uint32_t RecordFlags;
  const char* Reached;
  std::vector<std::uint32_t> CallsWanted;
  std::uint32_t RaisedCode;  // RtlRaiseException's record code, when reached
};

TEST(BuiltinException32, RegistrationChainDispositions) {
  NEED_HANDLERS();
  const TChainCase cases[] = {
      {"search then continue", {{"FrameHandler", 1}, {"FrameHandler", 0}}, 0, "ZwContinue", {1, 1}, 0},
      {"all search", {{"FrameHandler", 1}, {"FrameHandler", 1}}, 0, "ZwRaiseException", {1, 1}, 0},
      {"callee-cleaned handler", {{"FrameHandlerStdcall", 1}, {"FrameHandler", 0}}, 0, "ZwContinue",
       {1, 1}, 0},
      {"continue a non-continuable record", {{"FrameHandler", 0}, {"FrameHandler", 0}}, 1,
       "RtlRaiseException", {1, 0}, 0xC0000025},
      {"invalid disposition", {{"FrameHandler", 3}, {"FrameHandler", 0}}, 0, "RtlRaiseException", {1, 0},
       0xC0000026},
      {"negative disposition", {{"FrameHandler", 0xFFFFFFFF}}, 0, "RtlRaiseException", {1}, 0xC0000026},
  };
  for (const TChainCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TExceptionGuest g;
    std::vector<std::uint64_t> frames;
    for (std::size_t i = 0; i < c.Frames.size(); ++i) frames.push_back(g.StackTop() - 0x3000 + 0x100 * i);
    for (std::size_t i = 0; i < frames.size(); ++i)
      g.Register(frames[i], i + 1 < frames.size() ? frames[i + 1] : 0xFFFFFFFF, c.Frames[i].first,
                 c.Frames[i].second);
    g.Put32(g.Teb, static_cast<std::uint32_t>(frames[0]));
    ASSERT_EQ(g.Dispatch(c.RecordFlags), c.Reached);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(g.Calls(frames[i]), c.CallsWanted[i]) << "frame " << i;
      if (!c.CallsWanted[i]) continue;
      EXPECT_EQ(g.Get32(frames[i] + 16), g.Record);
      EXPECT_EQ(g.Get32(frames[i] + 20), g.Context);
      std::uint32_t dc = g.Get32(frames[i] + 24);
      EXPECT_TRUE(dc > g.StackLimit && dc < g.StackBase) << "dispatcher context on the stack";
    }
    if (std::string(c.Reached) == "ZwContinue") {
      EXPECT_EQ(g.Argument(0), g.Context);
      EXPECT_EQ(g.Argument(1), 0u);
    } else if (std::string(c.Reached) == "ZwRaiseException") {
      EXPECT_EQ(g.Argument(0), g.Record);
      EXPECT_EQ(g.Argument(1), g.Context);
    } else {
      std::uint32_t raised = g.Argument(0);
      EXPECT_EQ(g.Get32(raised + 0), c.RaisedCode);
      EXPECT_EQ(g.Get32(raised + 4), 1u) << "non-continuable";
      EXPECT_EQ(g.Get32(raised + 8), g.Record) << "the original record nested";
      EXPECT_EQ(g.Get32(raised + 16), 0u);
    }
    EXPECT_EQ(g.Get32(g.Teb), frames[0]) << "the chain head is restored";
  }
}

TEST(BuiltinException32, RegistrationOutsideTheStackLimitsEndsTheWalk) {
  NEED_HANDLERS();
  struct {
    const char* Name;
    std::int64_t FromBase;  // second frame's address relative to StackBase
    bool Valid;
  } cases[] = {
      {"last 8 bytes of the stack", -8, true},
      {"straddles the stack base", -4, false},
      {"above the stack", 0x40, false},
      {"below the stack limit", -0x8000 - 0x40, false},
      {"at the stack limit", -0x8000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TExceptionGuest g;
    std::uint64_t first = g.StackTop() - 0x3000;
    std::uint64_t second = g.StackBase + c.FromBase;
    g.Register(second, 0xFFFFFFFF, "FrameHandler", 0);
    g.Register(first, second, "FrameHandler", 1);
    g.Put32(g.Teb, static_cast<std::uint32_t>(first));
    if (c.Valid) {
      ASSERT_EQ(g.Dispatch(), "ZwContinue");
      EXPECT_EQ(g.Calls(second), 1u);
    } else {
      ASSERT_EQ(g.Dispatch(), "ZwRaiseException");
      EXPECT_EQ(g.Get32(g.Record + 4) & 8, 8u) << "stack invalid";
      EXPECT_EQ(g.Calls(second), 0u);
    }
    EXPECT_EQ(g.Calls(first), 1u);
  }
}

TEST(BuiltinException32, NestedDispositionFlagsTheRecordUntilTheNestedFrameIsPassed) {
  NEED_HANDLERS();
  TExceptionGuest g;
  std::uint64_t f1 = g.StackTop() - 0x3000, f2 = f1 + 0x100, f3 = f1 + 0x200;
  g.Register(f1, f2, "FrameHandler", 2, static_cast<std::uint32_t>(f2));
  g.Register(f2, f3, "FrameHandler", 1);
  g.Register(f3, 0xFFFFFFFF, "FrameHandler", 0);
  g.Put32(g.Teb, static_cast<std::uint32_t>(f1));
  ASSERT_EQ(g.Dispatch(), "ZwContinue");
  EXPECT_EQ(g.Get32(f1 + 28) & 0x10, 0u);
  EXPECT_EQ(g.Get32(f2 + 28) & 0x10, 0x10u) << "nested call while below the nested frame";
  EXPECT_EQ(g.Get32(f3 + 28) & 0x10, 0u) << "cleared once the nested frame is passed";
}

TEST(BuiltinException32, HandlersRunUnderTheDispatchersOwnFrame) {
  NEED_HANDLERS();
  // While a handler runs, FS:[0] names a frame of the dispatcher whose
  // handler answers "nested" for the frame being run: run that handler the
  // way a second dispatch would.
  TExceptionGuest g;
  std::uint64_t frame = g.StackTop() - 0x3000;
  g.Register(frame, 0xFFFFFFFF, "FrameHandler", 1);
  g.Put32(g.Teb, static_cast<std::uint32_t>(frame));
  // Stop inside the handler: its first instruction.
  std::uint64_t entry = g.Handler("FrameHandler");
  std::vector<std::uint8_t> original = g.G.Fixture.Peek(entry, 1);
  g.G.Fixture.Poke(entry, {0xF4});  // HLT: privileged, stops the run
  g.Dispatch();
  ASSERT_EQ(g.G.Cpu->Rip, entry);
  std::uint32_t own = g.Get32(g.Teb);
  ASSERT_NE(own, frame);
  EXPECT_EQ(g.Get32(own), frame) << "linked in front of the chain";
  std::uint64_t nestedHandler = g.Get32(own + 4);
  // A second exception record and a dispatcher context to fill.
  std::uint64_t rec = g.StackTop() - 0x5000, dc = rec + 0x40;
  g.Put32(rec + 4, 0);
  g.Put32(dc, 0);
  std::uint64_t sp = g.StackTop() - 0x6000;
  g.Put32(sp, static_cast<std::uint32_t>(g.Sentinel));
  g.Put32(sp + 4, static_cast<std::uint32_t>(rec));
  g.Put32(sp + 8, own);
  g.Put32(sp + 12, 0);
  g.Put32(sp + 16, static_cast<std::uint32_t>(dc));
  ASSERT_EQ(g.RunFrom(nestedHandler, sp), "NtYieldExecution");
  EXPECT_EQ(g.G.Cpu->Gpr[CPU_RAX] & 0xFFFFFFFF, 2u);
  EXPECT_EQ(g.Get32(dc), frame);
  // While unwinding it only searches on.
  g.Put32(rec + 4, 2);
  g.Put32(dc, 0);
  g.Put32(sp, static_cast<std::uint32_t>(g.Sentinel));  // the stub's push overwrote it
  ASSERT_EQ(g.RunFrom(nestedHandler, sp), "NtYieldExecution");
  EXPECT_EQ(g.G.Cpu->Gpr[CPU_RAX] & 0xFFFFFFFF, 1u);
  EXPECT_EQ(g.Get32(dc), 0u);
  g.G.Fixture.Poke(entry, original);
}

}  // namespace
