// The loader start-up code of the built-in ntdll images, both bitnesses, on
// the emulator's CPU alone: the thread's first APC (KiUserApcDispatcher ->
// LdrInitializeThunk -> the loader start-up -> ZwContinue) over a hand-built
// PEB, loader list and small images whose entry points and TLS callbacks
// are one routine of the cross compilers that logs its calls; and z3, which
// runs the entry of a DLL loaded later without disturbing the thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/builtin_guest.h"
#include "platform/win_constants.h"

namespace {

struct TCall {
  std::uint64_t Module, Reason, Reserved;
  bool operator==(const TCall&) const = default;
};

std::ostream& operator<<(std::ostream& out, const TCall& c) {
  return out << std::hex << "{0x" << c.Module << ", " << c.Reason << ", 0x" << c.Reserved << "}";
}

// A process's loader view: PEB, loader data with its initialisation-order
// list, images and their loader entries.
class TLoaderGuest : public TBuiltinGuest {
 public:
  explicit TLoaderGuest(bool is64) : TBuiltinGuest(is64) {
    Peb = G.Fixture.Allocate(0x1000);
    Ldr = G.Fixture.Allocate(0x1000);
    Log = G.Fixture.Allocate(0x1000);
    Entries = G.Fixture.Allocate(0x1000);
    PutPtr(Teb + (is64 ? 0x60 : 0x30), Peb);
    PutPtr(Peb + (is64 ? 0x18 : 0x0C), Ldr);
    Head = Ldr + (is64 ? 0x30 : 0x1C);
    PutPtr(Head, Head);
    PutPtr(Head + PointerSize(), Head);
  }

  // An image at a fresh base: headers with 16 data directories, a TLS
  // directory when it has callbacks, the log's address at 0x7F0 and a copy
  // of the logging routine at 0x1000 (its entry when `entryInHeader`).
  std::uint64_t Image(unsigned tlsCallbacks, bool entryInHeader = false) {
    std::uint64_t base = G.Fixture.Allocate(0x2000, 0x40);
    std::uint64_t pe = base + 0x80;
    Put32(base + 0x3C, 0x80);
    Put32(pe, 0x4550);
    G.Fixture.Poke(base + 0x1000, BuiltinTestCode(Is64).Bytes);
    if (entryInHeader) Put32(pe + 0x28, 0x1000 + BuiltinTestCode(Is64).Offsets.at("LoggingEntry"));
    Put32(pe + (Is64 ? 0x84 : 0x74), 16);
    if (tlsCallbacks) {
      Put32(pe + (Is64 ? 0xD0 : 0xC0), 0x400);
      PutPtr(base + 0x400 + 3 * PointerSize(), base + 0x500);
      for (unsigned i = 0; i < tlsCallbacks; ++i) PutPtr(base + 0x500 + PointerSize() * i, Logger());
    }
    PutPtr(base + 0x7F0, Log);
    return base;
  }
  std::uint64_t Logger() const { return Routine("LoggingEntry"); }

  // A loader entry appended to the initialisation-order list.
  std::uint64_t Entry(std::uint64_t base, std::uint64_t entryPoint, std::uint32_t flags) {
    std::uint64_t e = Entries + EntryCount++ * 0x100;
    std::uint64_t links = e + (Is64 ? 0x20 : 0x10);
    PutPtr(e + (Is64 ? 0x30 : 0x18), base);
    PutPtr(e + (Is64 ? 0x38 : 0x1C), entryPoint);
    Put32(e + (Is64 ? 0x68 : 0x34), flags);
    std::uint64_t last = GetPtr(Head + PointerSize());
    PutPtr(links, Head);
    PutPtr(links + PointerSize(), last);
    PutPtr(last, links);
    PutPtr(Head + PointerSize(), links);
    return e;
  }
  std::uint32_t Flags(std::uint64_t entry) { return Get32(entry + (Is64 ? 0x68 : 0x34)); }

  std::vector<TCall> TakeLog() {
    std::vector<TCall> out;
    for (std::uint64_t i = 0; i < GetPtr(Log); ++i)
      out.push_back({GetPtr(Log + PointerSize() * (1 + 3 * i)), GetPtr(Log + PointerSize() * (2 + 3 * i)),
                     GetPtr(Log + PointerSize() * (3 + 3 * i))});
    PutPtr(Log, 0);
    return out;
  }

  // The first user APC of a thread, as the machine delivers it: answers the
  // export reached; Context is the CONTEXT's address.
  std::string RunFirstApc() {
    std::uint64_t routine = G.ImageBase + (Is64 ? 0x1060 : 0x1068);
    std::uint64_t sp;
    if (Is64) {
      Context = (G.StackTop - 0x1000) & ~0xFULL;
      G.Fixture.Poke(Context, std::vector<std::uint8_t>(0x4F0, 0));
      PutPtr(Context + 0x08, G.ImageBase);
      PutPtr(Context + 0x18, routine);
      Put32(Context + 0x30, 0x10001B);
      sp = Context;
    } else {
      Context = G.StackTop - 0x1000;
      G.Fixture.Poke(Context - 16, std::vector<std::uint8_t>(732, 0));
      Put32(Context - 16, static_cast<std::uint32_t>(routine));
      Put32(Context - 8, static_cast<std::uint32_t>(G.ImageBase));
      Put32(Context, 0x10017);
      sp = Context - 16;
    }
    return RunFrom(G.ImageBase + (Is64 ? 0x1000 : 0x1031), sp);
  }

  std::uint64_t Peb = 0, Ldr = 0, Log = 0, Entries = 0, Head = 0, Context = 0;
  unsigned EntryCount = 0;
};

TEST(BuiltinLoader, FirstThreadAttachesEveryDllThenLaterThreadsAttachThemselves) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    if (!BuiltinTestCode(is64).Loaded) continue;
    TLoaderGuest g(is64);
    std::uint64_t main = g.Image(2);
    g.PutPtr(g.Peb + (is64 ? 0x10 : 0x08), main);
    std::uint64_t d1 = g.Image(0), d2 = g.Image(1), d3 = g.Image(0), d4 = g.Image(0), d5 = g.Image(0);
    std::uint64_t e1 = g.Entry(d1, g.Logger(), 4);
    std::uint64_t e2 = g.Entry(d2, g.Logger(), 4);
    std::uint64_t e3 = g.Entry(d3, g.Logger(), 4 | 2);  // a DLL an image imports
    g.Entry(d4, 0, 4);                                  // no entry point (an emulated DLL)
    std::uint64_t e5 = g.Entry(d5, g.Logger(), 4 | 0x40000);  // no thread calls

    ASSERT_EQ(g.RunFirstApc(), "ZwContinue");
    EXPECT_EQ(g.Argument(0), g.Context);
    EXPECT_EQ(g.Argument(1) & 0xFF, 1u) << "test alert";
    const std::uint64_t c = g.Context;
    EXPECT_EQ(g.TakeLog(), (std::vector<TCall>{{d1, 1, c}, {d2, 1, c}, {d2, 1, c}, {d3, 1, c}, {d5, 1, c},
                                               {main, 1, c}, {main, 1, c}}))
        << "DLLs in initialisation order (TLS callbacks before the entry), then the image's callbacks";
    EXPECT_EQ(g.Flags(e1) & 0x80000, 0x80000u);
    EXPECT_EQ(g.Flags(e2) & 0x80000, 0x80000u);
    EXPECT_EQ(g.Flags(e3) & 0x80000, 0x80000u);
    EXPECT_EQ(g.Flags(e5) & 0x80000, 0x80000u);

    // A second thread of the same process.
    ASSERT_EQ(g.RunFirstApc(), "ZwContinue");
    const std::uint64_t c2 = g.Context;
    EXPECT_EQ(g.TakeLog(), (std::vector<TCall>{{d1, 2, c2}, {d2, 2, c2}, {d2, 2, c2}, {d3, 2, c2},
                                               {main, 2, c2}, {main, 2, c2}}));
  }
}

// A DLL whose entry answers FALSE to the process attach ends the process
// start with STATUS_DLL_INIT_FAILED: the DLLs after it are not attached, nor
// the image's callbacks run. An entry that is not there answers nothing.
TEST(BuiltinLoader, AnEntryAnsweringFalseEndsTheProcessStart) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    if (!BuiltinTestCode(is64).Loaded) continue;
    TLoaderGuest g(is64);
    std::uint64_t main = g.Image(1);
    g.PutPtr(g.Peb + (is64 ? 0x10 : 0x08), main);
    std::uint64_t d1 = g.Image(0), d2 = g.Image(0), d3 = g.Image(0), d4 = g.Image(0);
    g.Entry(d1, g.Logger(), 4 | 2);
    g.Entry(d2, 0, 4 | 2);
    g.Entry(d3, g.Routine("RefusingEntry"), 4 | 2);
    g.Entry(d4, g.Logger(), 4 | 2);
    ASSERT_EQ(g.RunFirstApc(), "ZwTerminateProcess");
    EXPECT_EQ(g.Argument(0), is64 ? ~0ULL : 0xFFFFFFFFu);
    EXPECT_EQ(g.Argument(1) & 0xFFFFFFFF, std::uint32_t(STATUS_DLL_INIT_FAILED));
    EXPECT_EQ(g.TakeLog(), (std::vector<TCall>{{d1, 1, g.Context}, {d3, 1, g.Context}}));
  }
}

TEST(BuiltinLoader, NoLoaderDataStillRunsTheImagesCallbacks) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    if (!BuiltinTestCode(is64).Loaded) continue;
    TLoaderGuest g(is64);
    std::uint64_t main = g.Image(1);
    g.PutPtr(g.Peb + (is64 ? 0x10 : 0x08), main);
    g.PutPtr(g.Peb + (is64 ? 0x18 : 0x0C), 0);
    ASSERT_EQ(g.RunFirstApc(), "ZwContinue");
    EXPECT_EQ(g.TakeLog(), (std::vector<TCall>{{main, 1, g.Context}}));
  }
}

// z3: a DLL loaded while the process runs, its base on the stack; every
// register and the flags come back unchanged, and its entry runs once.
TEST(BuiltinLoader, LateDllEntryRunsOnceAndKeepsTheThreadsRegisters) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "64-bit" : "32-bit");
    if (!BuiltinTestCode(is64).Loaded) continue;
    TLoaderGuest g(is64);
    std::uint64_t listed = g.Image(1);
    std::uint64_t entry = g.Entry(listed, g.Logger(), 4);
    std::uint64_t unlisted = g.Image(0, true);
    std::uint64_t skipped = g.Image(0);
    g.Entry(skipped, g.Logger(), 4 | 2);
    std::uint64_t halt = g.Code + 0xF00;
    g.G.Fixture.Poke(halt, {0xF4});
    struct {
      const char* Name;
      std::uint64_t Base;
      std::vector<TCall> Wanted;
    } cases[] = {
        {"listed DLL: TLS callback, then the entry", listed, {{listed, 1, 0}, {listed, 1, 0}}},
        {"listed DLL again: nothing", listed, {}},
        {"DLL without a loader entry: the header's entry", unlisted, {{unlisted, 1, 0}}},
        {"entry not to be called", skipped, {}},
        {"no module", 0, {}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Name);
      TCpuContext* cpu = g.G.Cpu;
      std::uint64_t values[16];
      for (int r = 0; r < 16; ++r) values[r] = is64 ? 0x0101010101010101ULL * (r + 1) : 0x01010101u * (r + 1);
      for (int r = 0; r < (is64 ? 16 : 8); ++r)
        if (r != CPU_RSP) cpu->Gpr[r] = values[r];
      cpu->Rflags = 0x2C3;  // CF, ZF, SF and bit 1
      // Back at a HLT: no stub code runs after the routine. The base lies
      // above the return address, and the routine removes it.
      std::uint64_t sp = g.StackTop() - 0x2008;
      g.PutPtr(sp, halt);
      g.PutPtr(sp + g.PointerSize(), c.Base);
      g.RunFrom(g.G.ImageBase + (is64 ? 0x8D24 : 0x784C), sp);
      ASSERT_EQ(cpu->Rip, halt);
      EXPECT_EQ(cpu->Gpr[CPU_RSP], sp + 2 * g.PointerSize());
      EXPECT_EQ(g.TakeLog(), c.Wanted);
      for (int r = 0; r < (is64 ? 16 : 8); ++r) {
        if (r != CPU_RSP) {
          EXPECT_EQ(cpu->Gpr[r], values[r]) << "register " << r;
        }
      }
      EXPECT_EQ(cpu->Rflags & 0x8D5, 0x2C3u & 0x8D5) << "arithmetic flags";
    }
    EXPECT_EQ(g.Flags(entry) & 0x80000, 0x80000u);
  }
}

}  // namespace
