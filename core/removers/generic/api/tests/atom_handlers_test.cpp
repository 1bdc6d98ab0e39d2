// The atom handlers through their stubs: the process's table and the
// machine's global one, names and integer atoms, references, names read
// back, and the table's limits.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>

#include "api/tests/api_call_fixture.h"
#include "api/tests/text_arena.h"
#include "platform/win_constants.h"

namespace {


struct TForms {
  const char* Add;
  const char* Find;
  const char* Name;
  const char* Delete;
};
constexpr TForms kLocal[2] = {
    {"kernel32!AddAtomA", "kernel32!FindAtomA", "kernel32!GetAtomNameA", "kernel32!DeleteAtom"},
    {"kernel32!AddAtomW", "kernel32!FindAtomW", "kernel32!GetAtomNameW", "kernel32!DeleteAtom"}};
constexpr TForms kGlobal[2] = {
    {"kernel32!GlobalAddAtomA", "kernel32!GlobalFindAtomA", "kernel32!GlobalGetAtomNameA",
     "kernel32!GlobalDeleteAtom"},
    {"kernel32!GlobalAddAtomW", "kernel32!GlobalFindAtomW", "kernel32!GlobalGetAtomNameW",
     "kernel32!GlobalDeleteAtom"}};

TEST(AtomHandlers, AddFindNameAndDelete) {
  for (bool is64 : {false, true}) {
    for (bool global : {false, true}) {
      for (bool wide : {false, true}) {
        SCOPED_TRACE(std::string(global ? "global" : "local") + (wide ? " W" : " A") + CallMode(is64));
        const TForms& k = (global ? kGlobal : kLocal)[wide];
        TApiCallFixture f(is64);
        TTextArena t(f);
        const std::uint64_t first = f.Call(k.Add, {t.Text(wide, "Purgix.Test")}).Rax;
        EXPECT_GE(first, 0xC000u);
        EXPECT_LE(first, 0xFFFFu);
        // The same name in another case is the same atom, one more reference.
        EXPECT_EQ(f.Call(k.Add, {t.Text(wide, "PURGIX.test")}).Rax, first);
        const std::uint64_t second = f.Call(k.Add, {t.Text(wide, "other")}).Rax;
        EXPECT_NE(second, first);
        EXPECT_EQ(f.Call(k.Find, {t.Text(wide, "purgix.TEST")}).Rax, first);
        EXPECT_EQ(f.Call(k.Find, {t.Text(wide, "missing")}).Rax, 0u);
        // "#" and digits, and small values, are integer atoms.
        EXPECT_EQ(f.Call(k.Add, {t.Text(wide, "#100")}).Rax, 100u);
        EXPECT_EQ(f.Call(k.Add, {t.Text(wide, "#100")}).Rax, 100u);
        EXPECT_EQ(f.Call(k.Add, {77}).Rax, 77u);
        EXPECT_EQ(f.Call(k.Find, {t.Text(wide, "#5")}).Rax, 5u) << "below 0xC000: the value itself";
        EXPECT_EQ(f.Call(k.Add, {0}).Rax, 0u);
        // Names read back; the W forms count characters.
        std::uint64_t buffer = t.Buffer(64);
        TApiCallResult r = f.Call(k.Name, {first, buffer, 32});
        EXPECT_EQ(r.Rax, 11u);
        EXPECT_EQ(t.ReadString(wide, buffer), "Purgix.Test") << "the first spelling stays";
        buffer = t.Buffer(64);
        EXPECT_EQ(f.Call(k.Name, {100, buffer, 32}).Rax, 4u);
        EXPECT_EQ(t.ReadString(wide, buffer), "#100");
        // A short buffer: cut, without a terminator.
        buffer = t.Buffer(64);
        EXPECT_EQ(f.Call(k.Name, {first, buffer, 4}).Rax, 3u);
        EXPECT_EQ(t.ReadString(wide, buffer, 4), "Purg");
        EXPECT_EQ(f.PeekLe(buffer + 4 * (wide ? 2 : 1), 1), 0xCCu);
        for (std::uint64_t bad : {std::uint64_t(0), std::uint64_t(0xC999)})
          EXPECT_EQ(f.Call(k.Name, {bad, buffer, 32}).Rax, 0u);
        EXPECT_EQ(f.Call(k.Name, {first, 0, 32}).Rax, 0u);
        EXPECT_EQ(f.Call(k.Name, {first, buffer, 0}).Rax, 0u);
        // Two references: the first delete keeps the atom.
        EXPECT_EQ(f.Call(k.Delete, {first}).Rax, 0u);
        EXPECT_EQ(f.Call(k.Find, {t.Text(wide, "Purgix.Test")}).Rax, first);
        EXPECT_EQ(f.Call(k.Delete, {first}).Rax, 0u);
        EXPECT_EQ(f.Call(k.Find, {t.Text(wide, "Purgix.Test")}).Rax, 0u);
        EXPECT_EQ(f.Call(k.Delete, {first}).Rax, 0u) << "deleting a gone atom answers 0 too";
        // A name the guest cannot read is its fault.
        r = f.Call(k.Add, {t.AtEndOfRegion({})});
        EXPECT_EQ(r.Stop, CPU_FAULT_PF);
      }
    }
  }
}

// The process's table is its own; the global table is the machine's.
TEST(AtomHandlers, LocalTablesBelongToTheirProcess) {
  TApiCallFixture f(false);
  TTextArena t(f);
  TEmuProcess* other = f.NewProcess();
  TEmuThread* otherThread = f.NewThread(other);
  const std::uint64_t name = t.Narrow("shared");
  const std::uint64_t local = f.Call("kernel32!AddAtomA", {name}).Rax;
  const std::uint64_t global = f.Call("kernel32!GlobalAddAtomA", {name}).Rax;
  ASSERT_NE(local, 0u);
  ASSERT_NE(global, 0u);
  const std::uint64_t there = f.Allocate(other, 0x1000);
  f.Poke(there, {'s', 'h', 'a', 'r', 'e', 'd', 0}, other);
  EXPECT_EQ(f.Call("kernel32!FindAtomA", {there}, otherThread).Rax, 0u);
  EXPECT_EQ(f.Call("kernel32!GlobalFindAtomA", {there}, otherThread).Rax, global);
}

// A new atom never takes the value of a live one, whatever was deleted
// before it; the table holds at most 16,383 atoms.
TEST(AtomHandlers, ValuesStayUniqueUpToTheLimit) {
  TApiCallFixture f(false);
  TTextArena t(f, 0x40000);
  const std::uint64_t name = t.Buffer(16);
  auto add = [&](unsigned i) {
    const std::string s = "a" + std::to_string(i);
    std::vector<std::uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    f.Poke(name, b);
    return f.Call("kernel32!AddAtomA", {name});
  };
  std::set<std::uint64_t> live;
  for (unsigned i = 0; i < 4; ++i) live.insert(add(i).Rax);
  // Delete the first: the next value from the count would be a live one's.
  f.Poke(name, {'a', '0', 0});
  const std::uint64_t gone = f.Call("kernel32!FindAtomA", {name}).Rax;
  EXPECT_EQ(f.Call("kernel32!DeleteAtom", {gone}).Rax, 0u);
  live.erase(gone);
  for (unsigned i = 4; i < 16384; ++i) {
    const std::uint64_t v = add(i).Rax;
    ASSERT_NE(v, 0u) << i;
    ASSERT_TRUE(live.insert(v).second) << "value " << v << " given twice";
    ASSERT_GE(v, 0xC000u);
  }
  EXPECT_EQ(live.size(), 16383u);
  TApiCallResult r = add(99999);
  EXPECT_EQ(r.Rax, 0u) << "a full table";
  EXPECT_EQ(r.LastError, API_ERROR_NOT_ENOUGH_MEMORY);
  // Existing names still take references.
  f.Poke(name, {'a', '7', 0});
  EXPECT_NE(f.Call("kernel32!AddAtomA", {name}).Rax, 0u);
}

}  // namespace
