// The built-in exception code of the 32-bit ntdll image run on the
// emulator's CPU alone: KiUserExceptionDispatcher, the dispatch routine with
// vectored and frame-based handlers, the vectored-handler list and RtlUnwind. The
// handlers are real code of the 32-bit cross compiler (tests/data). A run
// ends at the first trapping stub; the test reads which export was reached
// and the arguments it was called with.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/builtin_guest.h"
#include "platform/win_constants.h"

namespace {

constexpr std::uint32_t kRecordCode = 0xC0000005;

// The delivery frame the machine builds, and the dispatcher run over it.
class TExceptionGuest : public TBuiltinGuest {
 public:
  explicit TExceptionGuest(bool is64 = false) : TBuiltinGuest(is64) {}

  std::uint64_t Handler(const char* name) const { return Routine(name); }

  // 32-bit: the CONTEXT, the record below it, the two pointers below that.
  // 64-bit: the CONTEXT at the stack pointer, the record 0x4D0 above it.
  // Answers the stack pointer.
  std::uint64_t BuildDelivery(std::uint32_t flags = 0) {
    std::vector<std::uint8_t> zero(1232 + 0x100, 0);
    if (Is64) {
      Context = (G.StackTop - 0x1800) & ~0xFULL;
      Record = Context + 0x4D0;
      G.Fixture.Poke(Context, zero);
      Put32(Context + 0x30, 0x10001F);
      Put32(Record + 0, kRecordCode);
      Put32(Record + 4, flags);
      Put32(Record + 24, 15);
      return Context;
    }
    Context = G.StackTop - 0x1000;
    Record = Context - 80;
    G.Fixture.Poke(Record, std::vector<std::uint8_t>(716 + 80, 0));
    Put32(Context, 0x1003F);
    Put32(Record + 0, kRecordCode);
    Put32(Record + 4, flags);
    Put32(Record + 16, 15);
    std::uint64_t sp = Record - 8;
    Put32(sp, static_cast<std::uint32_t>(Record));
    Put32(sp + 4, static_cast<std::uint32_t>(Context));
    return sp;
  }

  // A registration record (the test handlers' layout) at `at`.
  void Register(std::uint64_t at, std::uint64_t next, const char* handler, std::uint32_t disposition,
                std::uint32_t writeDispatcherContext = 0) {
    G.Fixture.Poke(at, std::vector<std::uint8_t>(36, 0));
    Put32(at + 0, static_cast<std::uint32_t>(next));
    Put32(at + 4, static_cast<std::uint32_t>(Handler(handler)));
    Put32(at + 8, disposition);
    Put32(at + 32, writeDispatcherContext);
  }
  std::uint32_t Calls(std::uint64_t frame) { return Get32(frame + 12); }
  std::uint32_t SeenRecord(std::uint64_t frame) { return Get32(frame + 16); }
  std::uint32_t SeenContext(std::uint64_t frame) { return Get32(frame + 20); }
  std::uint32_t SeenFlags(std::uint64_t frame) { return Get32(frame + 28); }

  // 32-bit RtlUnwind(target, 0, record, value) called from a return address
  // that is a trapping stub; answers the export the run reached. `Top` is
  // the stack pointer above the arguments.
  std::string Unwind(std::uint64_t target, std::uint64_t record, std::uint32_t value) {
    Top = StackTop() - 0x2000;
    std::uint64_t sp = Top;
    for (std::uint32_t v : {value, std::uint32_t(record), 0u, std::uint32_t(target)}) Put32(sp -= 4, v);
    Put32(sp -= 4, static_cast<std::uint32_t>(Sentinel));
    return RunFrom(Export("RtlUnwind"), sp);
  }
  std::uint64_t Top = 0;

  std::string Dispatch(std::uint32_t flags = 0) {
    std::uint64_t sp = BuildDelivery(flags);
    return RunFrom(G.ImageBase + (Is64 ? 0x101F : 0x1040), sp);
  }
  // The vectored handlers' log in the record's parameters.
  std::vector<std::uint64_t> VectoredLog() {
    std::uint64_t log = Record + (Is64 ? 32 : 20);
    std::vector<std::uint64_t> out;
    for (std::uint64_t i = 0; i < GetPtr(log); ++i) out.push_back(GetPtr(log + PointerSize() * (1 + i)));
    return out;
  }

  std::uint64_t Record = 0, Context = 0;
};

#define NEED_HANDLERS() NEED_TEST_CODE(false)

// Both bitnesses: what a handled dispatch ends in.
const char* HandledEnd(bool is64) { return is64 ? "RtlRestoreContext" : "ZwContinue"; }

TEST(BuiltinException, UnhandledEndsInZwRaiseExceptionWithRecordAndContext) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    if (!BuiltinTestCode(is64).Loaded) continue;
    TExceptionGuest g(is64);
    ASSERT_EQ(g.Dispatch(), "ZwRaiseException");
    EXPECT_EQ(g.Argument(0), g.Record);
    EXPECT_EQ(g.Argument(1), g.Context);
    EXPECT_EQ(g.Argument(2), 0u);
    EXPECT_EQ(g.Get32(g.Record + 4), 0u) << "no flag for a chain that simply ends";
  }
}

TEST(BuiltinException, VectoredHandlersRunFirstInListOrderUntilOneContinues) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    if (!BuiltinTestCode(is64).Loaded) continue;
    TExceptionGuest g(is64);
    std::uint64_t add = g.Export("RtlAddVectoredExceptionHandler");
    std::uint64_t a = g.Handler("VectoredSearchA");
    std::uint64_t b = g.Handler("VectoredSearchB");
    std::uint64_t c = g.Handler("VectoredContinue");
    EXPECT_EQ(g.Call(add, {0, a}), a) << "the handle is the handler";
    EXPECT_EQ(g.Call(add, {0, c}), c);
    EXPECT_EQ(g.Call(add, {1, b}), b) << "first: goes to the front";
    EXPECT_EQ(g.Call(add, {0, 0}), 0u) << "no handler, no registration";
    // 32-bit: a frame handler that must not be reached.
    std::uint64_t frame = g.StackTop() - 0x3000;
    if (!is64) {
      g.Register(frame, 0xFFFFFFFF, "FrameHandler", 0);
      g.Put32(g.Teb, static_cast<std::uint32_t>(frame));
    }
    ASSERT_EQ(g.Dispatch(), HandledEnd(is64));
    EXPECT_EQ(g.Argument(0), g.Context);
    EXPECT_EQ(g.Argument(1), 0u);
    // Each id carries 0x100: the pair's context pointer was not null.
    EXPECT_EQ(g.VectoredLog(), (std::vector<std::uint64_t>{0x10B, 0x10A, 0x10C}));
    if (!is64) {
      EXPECT_EQ(g.Calls(frame), 0u);
    }
  }
}

TEST(BuiltinException, RemovedVectoredHandlersAreNotCalledAndTheListHasRoomFor64) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    if (!BuiltinTestCode(is64).Loaded) continue;
    TExceptionGuest g(is64);
    std::uint64_t add = g.Export("RtlAddVectoredExceptionHandler");
    std::uint64_t remove = g.Export("RtlRemoveVectoredExceptionHandler");
    std::uint64_t a = g.Handler("VectoredSearchA");
    std::uint64_t b = g.Handler("VectoredSearchB");
    g.Call(add, {0, a});
    g.Call(add, {0, b});
    g.Call(add, {0, a});
    EXPECT_EQ(g.Call(remove, {a}), 1u);
    EXPECT_EQ(g.Call(remove, {0x1234}), 0u);
    ASSERT_EQ(g.Dispatch(), "ZwRaiseException");
    EXPECT_EQ(g.VectoredLog(), (std::vector<std::uint64_t>{0x10B, 0x10A})) << "the later copy of A stays";
    EXPECT_EQ(g.Call(remove, {a}), 1u);
    EXPECT_EQ(g.Call(remove, {a}), 0u);
    EXPECT_EQ(g.Call(remove, {b}), 1u);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(g.Call(add, {0, b}), b) << i;
    EXPECT_EQ(g.Call(add, {1, a}), 0u) << "full";
    EXPECT_EQ(g.Call(remove, {b}), 1u);
    EXPECT_EQ(g.Call(add, {1, a}), a);
  }
}

TEST(BuiltinException64, AFailedRaiseBecomesANonContinuableExceptionWithItsStatus) {
  NEED_TEST_CODE(true);
  TExceptionGuest g(true);
  ASSERT_EQ(g.Dispatch(), "ZwRaiseException");
  // ZwRaiseException comes back with a failure: step over the trap and let
  // the stub return it.
  g.G.Cpu->Rip += 6;
  g.G.Cpu->Gpr[CPU_RAX] = 0xC000000D;
  g.Reached.clear();
  g.G.Run(100000);
  ASSERT_EQ(g.Reached, "RtlRaiseException");
  std::uint64_t raised = g.Argument(0);
  EXPECT_EQ(g.Get32(raised + 0), std::uint32_t(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(g.Get32(raised + 4), 1u) << "non-continuable";
  EXPECT_EQ(g.Get32(raised + 24), 0u) << "no parameters";
  EXPECT_EQ(raised % 8, 0u);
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
      std::uint64_t raised = g.Argument(0);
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
  ASSERT_EQ(g.RunFrom(nestedHandler, sp), "ZwYieldExecution");
  EXPECT_EQ(g.G.Cpu->Gpr[CPU_RAX] & 0xFFFFFFFF, 2u);
  EXPECT_EQ(g.Get32(dc), frame);
  // While unwinding it only searches on.
  g.Put32(rec + 4, 2);
  g.Put32(dc, 0);
  g.Put32(sp, static_cast<std::uint32_t>(g.Sentinel));  // the stub's push overwrote it
  ASSERT_EQ(g.RunFrom(nestedHandler, sp), "ZwYieldExecution");
  EXPECT_EQ(g.G.Cpu->Gpr[CPU_RAX] & 0xFFFFFFFF, 1u);
  EXPECT_EQ(g.Get32(dc), 0u);
  g.G.Fixture.Poke(entry, original);
}

}  // namespace

namespace {

// z4, the guest body of the 32-bit RaiseException.
TEST(BuiltinException32, RaiseExceptionBodyBuildsTheRecord) {
  NEED_HANDLERS();
  const struct {
    const char* Name;
    std::uint32_t Flags, Count;
    bool Arguments;
    std::uint32_t WantFlags, WantCount;
  } cases[] = {
      {"three arguments", 0, 3, true, 0, 3},
      {"non-continuable, other flag bits dropped, at most 15", 0x7, 20, true, 1, 15},
      {"no arguments pointer: no parameters", 0, 5, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TExceptionGuest g;
    std::uint64_t args = g.StackTop() - 0x4000;
    for (std::uint32_t i = 0; i < 20; ++i) g.Put32(args + 4 * i, 0x100 + i);
    std::uint64_t top = g.StackTop() - 0x2000, sp = top;
    for (std::uint32_t v : {static_cast<std::uint32_t>(c.Arguments ? args : 0), c.Count, c.Flags, 0xE06D7363u})
      g.Put32(sp -= 4, v);
    g.Put32(sp -= 4, 0x401234);  // the caller's return address
    ASSERT_EQ(g.RunFrom(g.Export("z4"), sp), "RtlRaiseException");
    std::uint64_t record = g.Argument(0);
    EXPECT_EQ(g.Get32(record + 0), 0xE06D7363u);
    EXPECT_EQ(g.Get32(record + 4), c.WantFlags);
    EXPECT_EQ(g.Get32(record + 8), 0u);
    EXPECT_EQ(g.Get32(record + 12), 0x401234u);
    EXPECT_EQ(g.Get32(record + 16), c.WantCount);
    for (std::uint32_t i = 0; i < c.WantCount; ++i) EXPECT_EQ(g.Get32(record + 20 + 4 * i), 0x100 + i);
    // Returning from RtlRaiseException returns to the caller with its
    // arguments removed.
    g.G.Cpu->Rip += 6;
    g.G.Run(1000);
    EXPECT_EQ(g.G.Cpu->Rip, 0x401234u);
    EXPECT_EQ(g.G.Cpu->Gpr[CPU_RSP], top);
  }
}

// ---------------------------------------------------------------------------
// RtlUnwind over chains of registrations: which handlers are called, with
// which flags, where the chain head ends, and what a broken chain raises.

constexpr std::uint32_t kReturnValue = 0x77;
constexpr std::uint32_t kChainEnd = 0xFFFFFFFF;

struct TUnwindCase {
  const char* Name;
  std::vector<std::pair<const char*, std::uint32_t>> Frames;  // handler, disposition
  int Target;                  // frame index, -1: chain end, -2: none (exit unwind), -3: below the first
  bool OwnRecord;              // the caller passes no record
  int OutsideStack;            // index of a frame placed below the stack limit (-1: none)
  std::uint32_t CollidedTo;    // frame index a handler names as collided (0: none)
  const char* Reached;         // "" returned to the caller
  std::vector<std::uint32_t> CallsWanted;
  std::uint32_t FlagsWanted;   // of the handlers called
  std::uint32_t RaisedCode;    // RtlRaiseException's record code, when reached
  int HeadAfter;               // frame index of FS:[0] afterwards, -1 chain end
};

TEST(BuiltinUnwind32, WalksTheChainToItsTarget) {
  NEED_TEST_CODE(false);
  const TUnwindCase cases[] = {
      {"to the third of three", {{"FrameHandler", 1}, {"FrameHandler", 1}, {"FrameHandler", 1}}, 2, false, -1, 0,
       "", {1, 1, 0}, 2, 0, 2},
      {"the target at the head", {{"FrameHandler", 1}, {"FrameHandler", 1}}, 0, false, -1, 0, "", {0, 0}, 0, 0, 0},
      {"without a record of the caller", {{"FrameHandler", 1}, {"FrameHandler", 1}}, 1, true, -1, 0, "", {1, 0},
       2, 0, 1},
      {"a callee-cleaned handler", {{"FrameHandlerStdcall", 1}, {"FrameHandler", 1}}, 1, false, -1, 0, "",
       {1, 0}, 2, 0, 1},
      {"to the end of the chain", {{"FrameHandler", 1}, {"FrameHandler", 1}}, -1, false, -1, 0, "", {1, 1}, 2, 0,
       -1},
      {"exit unwind: no target", {{"FrameHandler", 1}, {"FrameHandler", 1}}, -2, false, -1, 0,
       "ZwRaiseException", {1, 1}, 6, 0, -1},
      {"a target below the first frame", {{"FrameHandler", 1}}, -3, false, -1, 0, "RtlRaiseException", {0}, 0,
       0xC0000029, 0},
      {"a frame below the stack limit", {{"FrameHandler", 1}, {"FrameHandler", 1}, {"FrameHandler", 1}}, 2, false, 1,
       0, "RtlRaiseException", {1, 0, 0}, 2, 0xC0000028, 1},
      {"a handler that answers continue", {{"FrameHandler", 0}, {"FrameHandler", 1}}, 1, false, -1, 0,
       "RtlRaiseException", {1, 0}, 2, 0xC0000026, 0},
      {"a collided unwind skips to the frame it names",
       {{"FrameHandler", 3}, {"FrameHandler", 1}, {"FrameHandler", 1}}, 2, false, -1, 1, "", {1, 0, 0}, 2, 0, 2},
  };
  for (const TUnwindCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TExceptionGuest g;
    std::vector<std::uint64_t> frames;
    for (std::size_t i = 0; i < c.Frames.size(); ++i)
      frames.push_back(int(i) == c.OutsideStack ? g.StackLimit - 0x40 : g.StackTop() - 0x3000 + 0x100 * i);
    for (std::size_t i = 0; i < frames.size(); ++i)
      g.Register(frames[i], i + 1 < frames.size() ? frames[i + 1] : kChainEnd, c.Frames[i].first,
                 c.Frames[i].second, i == 0 && c.CollidedTo ? std::uint32_t(frames[c.CollidedTo]) : 0);
    g.Put32(g.Teb, static_cast<std::uint32_t>(frames[0]));
    const std::uint64_t record = g.StackTop() - 0x3800;
    g.G.Fixture.Poke(record, std::vector<std::uint8_t>(20, 0));
    g.Put32(record, 0xE0000001);
    std::uint64_t target = c.Target >= 0 ? frames[c.Target] : c.Target == -1 ? kChainEnd : c.Target == -2 ? 0
                                                                                          : frames[0] - 0x100;
    const std::string reached = g.Unwind(target, c.OwnRecord ? 0 : record, kReturnValue);
    ASSERT_EQ(reached, c.Reached[0] ? c.Reached : g.SentinelName());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(g.Calls(frames[i]), c.CallsWanted[i]) << "frame " << i;
      if (!c.CallsWanted[i]) continue;
      EXPECT_EQ(g.SeenFlags(frames[i]), c.FlagsWanted) << "frame " << i;
      if (c.OwnRecord) {
        // STATUS_UNWIND with the return address as the exception address.
        EXPECT_EQ(g.Get32(g.SeenRecord(frames[i])), 0xC0000027u);
        EXPECT_EQ(g.Get32(g.SeenRecord(frames[i]) + 12), g.Sentinel);
      } else {
        EXPECT_EQ(g.SeenRecord(frames[i]), record);
      }
      // The CONTEXT names the return to the caller with the return value.
      const std::uint32_t context = g.SeenContext(frames[i]);
      EXPECT_EQ(g.Get32(context + 0xB8), g.Sentinel);
      EXPECT_EQ(g.Get32(context + 0xB0), kReturnValue);
      EXPECT_EQ(g.Get32(context + 0xC4), g.Top);
    }
    const std::uint32_t head = g.Get32(g.Teb);
    EXPECT_EQ(head, c.HeadAfter < 0 ? kChainEnd : std::uint32_t(frames[c.HeadAfter]));
    if (!c.Reached[0]) {
      EXPECT_EQ(g.G.Cpu->Gpr[CPU_RAX] & 0xFFFFFFFF, kReturnValue);
      EXPECT_EQ(g.TrapSp + 4, g.Top) << "the four arguments removed";
    } else if (std::string(c.Reached) == "RtlRaiseException") {
      const std::uint64_t raised = g.Argument(0);
      EXPECT_EQ(g.Get32(raised), c.RaisedCode);
      EXPECT_EQ(g.Get32(raised + 4), 1u) << "non-continuable";
      EXPECT_EQ(g.Get32(raised + 8), record) << "the unwind's record nested";
    } else {
      // The end of the chain without the target: the record once more, not
      // first chance.
      EXPECT_EQ(g.Argument(0), record);
      EXPECT_EQ(g.Get32(record + 4), 6u) << "unwinding, exit unwind";
      EXPECT_EQ(g.Argument(2), 0u);
    }
  }
}


// ---------------------------------------------------------------------------
// z5, the body of _except_handler3, over a frame of the C compilers' layout
// whose filters, termination handlers and handler are small funclets of the
// test: each records that it ran (and in which order); a filter answers a
// set value; the handler is an INT3 where the run stops.

struct TEh3Frame {
  std::uint64_t Ebp;        // the frame's EBP; the registration 16 bytes below
  std::uint64_t Scope;      // scope table
  std::uint64_t Data;       // counters: +0 order, +4.. each funclet's order
  std::uint64_t Handler;    // level 0's handler (INT3)
  std::uint64_t Registration() const { return Ebp - 16; }
};

// Levels: 0 filtered (filter answers `filter0`), 1 inside it: a termination
// level (`finally1`) or filtered (answers `filter1`).
TEh3Frame BuildEh3Frame(TExceptionGuest& g, std::uint32_t filter0, bool finally1, std::uint32_t filter1,
                        std::int32_t tryLevel) {
  TEh3Frame f{};
  const std::uint64_t code = g.G.Fixture.Allocate(0x1000, 0x40);
  f.Data = g.G.Fixture.Allocate(0x1000);
  f.Scope = f.Data + 0x100;
  f.Ebp = g.StackTop() - 0x3000;
  const auto d = [&](unsigned at) { return std::uint32_t(f.Data + at); };
  // A funclet: order slot = ++order; [for a filter: pointers seen, answer].
  auto funclet = [&](std::uint64_t at, unsigned slot, bool filter, std::uint32_t answer) {
    std::vector<std::uint8_t> b = {0xA1};  // mov eax, [order]
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(d(0) >> (8 * i)));
    b.push_back(0x40);  // inc eax
    for (unsigned target : {0u, slot}) {
      b.push_back(0xA3);  // mov [target], eax
      for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(d(target) >> (8 * i)));
    }
    if (filter) {
      for (std::uint8_t x : {0x8B, 0x45, 0xEC}) b.push_back(x);  // mov eax, [ebp-0x14]
      b.push_back(0xA3);
      for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(d(slot + 0x40) >> (8 * i)));
      b.push_back(0xB8);  // mov eax, answer
      for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(answer >> (8 * i)));
    }
    b.push_back(0xC3);
    g.G.Fixture.Poke(at, b);
  };
  funclet(code + 0x00, 4, true, filter0);
  funclet(code + 0x40, 8, !finally1, filter1);
  f.Handler = code + 0x80;
  g.G.Fixture.Poke(f.Handler, {0xCC});
  const std::uint32_t table[6] = {0xFFFFFFFF, std::uint32_t(code), std::uint32_t(f.Handler),
                                  0, finally1 ? 0u : std::uint32_t(code + 0x40), std::uint32_t(code + 0x40)};
  for (unsigned i = 0; i < 6; ++i) g.Put32(f.Scope + 4 * i, table[i]);
  const std::uint64_t r = f.Registration();
  g.Put32(r, 0xFFFFFFFF);
  g.Put32(r + 4, static_cast<std::uint32_t>(g.Export("z5")));
  g.Put32(r + 8, static_cast<std::uint32_t>(f.Scope));
  g.Put32(r + 12, static_cast<std::uint32_t>(tryLevel));
  return f;
}

TEST(BuiltinException32, ExceptHandler3WalksTheScopeTable) {
  NEED_HANDLERS();
  struct TCase {
    const char* Name;
    std::uint32_t Filter0;
    bool Finally1;
    std::uint32_t Filter1;
    std::int32_t TryLevel;
    std::uint32_t RecordFlags;
    std::uint32_t Answer;   // the disposition; 99: the handler is entered
    std::uint32_t Order0;   // order in which level 0's funclet ran (0: not)
    std::uint32_t Order1;   // likewise level 1's
    std::int32_t LevelAfter;
  };
  const TCase cases[] = {
      {"continue execution", 0xFFFFFFFF, false, 0, 0, 0, 0, 1, 0, 0},
      {"search outwards, then search on", 0, false, 0, 1, 0, 1, 2, 1, 1},
      {"no level", 1, false, 1, -1, 0, 1, 0, 0, -1},
      {"the inner filter continues", 1, false, 0xFFFFFFFF, 1, 0, 0, 0, 1, 1},
      {"unwinding runs the termination levels", 1, true, 0, 1, 2, 1, 0, 1, -1},
      {"exit unwind likewise", 1, true, 0, 1, 4, 1, 0, 1, -1},
      {"the outer filter takes it: termination level, then handler", 1, true, 0, 1, 0, 99, 1, 2, -1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TExceptionGuest g;
    TEh3Frame f = BuildEh3Frame(g, c.Filter0, c.Finally1, c.Filter1, c.TryLevel);
    // A frame of the test's above this one: the global unwind must reach it.
    const std::uint64_t above = g.StackTop() - 0x3400;
    g.Register(above, f.Registration(), "FrameHandler", 1);
    g.Put32(g.Teb, static_cast<std::uint32_t>(above));
    const std::uint64_t record = g.StackTop() - 0x3800;
    const std::uint64_t context = record + 0x100;
    g.G.Fixture.Poke(record, std::vector<std::uint8_t>(20, 0));
    g.Put32(record, 0xE0000003);
    g.Put32(record + 4, c.RecordFlags);
    std::uint64_t sp = g.StackTop() - 0x2000;
    for (std::uint64_t v : {std::uint64_t(0), context, f.Registration(), record}) g.Put32(sp -= 4, std::uint32_t(v));
    g.Put32(sp -= 4, static_cast<std::uint32_t>(g.Sentinel));
    const std::string reached = g.RunFrom(g.Export("z5"), sp);
    if (c.Answer == 99) {
      EXPECT_EQ(g.Status, CPU_FAULT_BP);
      EXPECT_TRUE(g.G.Cpu->Rip == f.Handler || g.G.Cpu->Rip == f.Handler + 1) << "the handler entered";
      EXPECT_EQ(g.G.Cpu->Gpr[CPU_RBP] & 0xFFFFFFFF, f.Ebp) << "with the frame's EBP";
      EXPECT_EQ(g.Calls(above), 1u) << "the frame above unwound";
      EXPECT_EQ(g.SeenFlags(above), 2u);
      EXPECT_EQ(g.Get32(g.Teb), f.Registration()) << "the chain head is the frame";
    } else {
      ASSERT_EQ(reached, g.SentinelName());
      EXPECT_EQ(g.G.Cpu->Gpr[CPU_RAX] & 0xFFFFFFFF, c.Answer);
      EXPECT_EQ(g.TrapSp + 4, sp + 4) << "cdecl: the caller removes the arguments";
      EXPECT_EQ(g.Calls(above), 0u);
    }
    EXPECT_EQ(g.Get32(f.Data + 4), c.Order0);
    EXPECT_EQ(g.Get32(f.Data + 8), c.Order1);
    EXPECT_EQ(std::int32_t(g.Get32(f.Registration() + 12)), c.LevelAfter);
    // A filter finds the exception pointers {record, context} at EBP-0x14.
    for (unsigned slot : {4u, 8u}) {
      const std::uint32_t pointers = g.Get32(f.Data + slot + 0x40);
      if (!pointers) continue;
      EXPECT_EQ(g.Get32(pointers), record);
      EXPECT_EQ(g.Get32(pointers + 4), context);
    }
  }
}

}  // namespace
