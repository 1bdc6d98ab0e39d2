// The 32-bit ntdll's RtlUnwind run on the emulator's CPU alone over chains
// of registrations whose handlers are real code of the 32-bit cross
// compiler (tests/data/exception_handlers.c): which handlers are called,
// with which flags, where the chain head ends, and what a broken chain
// raises.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/builtin_guest.h"

namespace {

constexpr std::uint32_t kReturnValue = 0x77;
constexpr std::uint32_t kChainEnd = 0xFFFFFFFF;

class TUnwindGuest : public TBuiltinGuest {
 public:
  TUnwindGuest() : TBuiltinGuest(false) {}

  // A registration of the test handlers' layout at `at`.
  void Register(std::uint64_t at, std::uint64_t next, const char* handler, std::uint32_t disposition,
                std::uint32_t writeDispatcherContext = 0) {
    G.Fixture.Poke(at, std::vector<std::uint8_t>(36, 0));
    Put32(at + 0, static_cast<std::uint32_t>(next));
    Put32(at + 4, static_cast<std::uint32_t>(Routine(handler)));
    Put32(at + 8, disposition);
    Put32(at + 32, writeDispatcherContext);
  }
  std::uint32_t Calls(std::uint64_t frame) { return Get32(frame + 12); }
  std::uint32_t Flags(std::uint64_t frame) { return Get32(frame + 28); }
  std::uint32_t SeenRecord(std::uint64_t frame) { return Get32(frame + 16); }
  std::uint32_t SeenContext(std::uint64_t frame) { return Get32(frame + 20); }

  // RtlUnwind(target, 0, record, 0x77) called from a return address that
  // is a trapping stub; answers the export the run reached.
  std::string Unwind(std::uint64_t target, std::uint64_t record) {
    Top = StackTop() - 0x2000;
    std::uint64_t sp = Top;
    for (std::uint32_t v : {kReturnValue, std::uint32_t(record), 0u, std::uint32_t(target)}) Put32(sp -= 4, v);
    Put32(sp -= 4, static_cast<std::uint32_t>(Sentinel));
    return RunFrom(Export("RtlUnwind"), sp);
  }

  std::uint64_t Top = 0;
};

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
    TUnwindGuest g;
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
    const std::string reached = g.Unwind(target, c.OwnRecord ? 0 : record);
    ASSERT_EQ(reached, c.Reached[0] ? c.Reached : g.SentinelName());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(g.Calls(frames[i]), c.CallsWanted[i]) << "frame " << i;
      if (!c.CallsWanted[i]) continue;
      EXPECT_EQ(g.Flags(frames[i]), c.FlagsWanted) << "frame " << i;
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

}  // namespace
