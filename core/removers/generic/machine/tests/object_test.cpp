// Kernel objects and handle tables: budget, references, names, access
// checks, client ids, handle values and their rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "machine/objects/handle_table.h"
#include "machine/objects/object.h"
#include "machine/processes/process.h"
#include "machine_fixture.h"

namespace {

// Exercises the object manager through its public calls, each test on its own machine fixture.
// Most tests make an object with one creation reference, hand that reference to a handle or drop
// it, then compare counts, status codes and granted access bits with fixed numbers. The objects'
// reference count, the handle table slots and the machine's object totals are the shared state
// these tests watch. Later tests turn to tokens, client ids, priorities and strings captured from
// guest memory, which in turn supply object names.
TEmuObjectHeader* NewEvent(TEmuMachine* m, const char* name = nullptr) {
  return EmuCreateNamedObject(m, name, EMU_OBJ_EVENT, sizeof(TEmuObjectHeader) + 16);
}

// With the zero added, the terminator becomes part of the counted name: "abc" gives four units, or
// 8 bytes. Stored object names count their zero in the same way, so a lookup without it would
// differ in length. The cast widens plain ASCII correctly and does no decoding.
std::vector<char16_t> Wide(const char* text, bool withZero = true) {
  std::vector<char16_t> w;
  for (const char* p = text; *p; ++p) w.push_back(char16_t(*p));
  if (withZero) w.push_back(0);
  return w;
}

// Lengths are in bytes, so the unit count is doubled. Buffer points into the caller's vector,
// which must therefore outlive the returned structure and must not be resized meanwhile.
TEmuObjectAttributes Attributes(std::vector<char16_t>& name, std::uint32_t flags) {
  TEmuObjectAttributes a{};
  a.ObjectName.Length = std::uint16_t(name.size() * 2);
  a.ObjectName.MaximumLength = a.ObjectName.Length;
  a.ObjectName.Buffer = name.data();
  a.Attributes = flags;
  return a;
}

TEST(HandleTable, ValuesCountDownFromTheTopOfTheFirstBlockAndAreReused) {
  TMachineFixture f;
  TEmuObjectHeader* e = NewEvent(f.Machine);
  std::vector<TEmuHandle> handles;
  for (int i = 0; i < 3; ++i) {
    TEmuHandle h = 0;
    ASSERT_EQ(EmuCreateHandle(f.Process, e, 1, 0, 0, &h), 0);
    // Creating a handle takes over a reference the caller already holds instead of adding one.
    // This call supplies the reference for the next handle; after three rounds the count is 4 for
    // three handles, and the spare one backs the handle made after the close.
    EmuReferenceObject(e);
    handles.push_back(h);
  }
  // Index 63 comes first: 196 + 4 x 63 = 448, then one step of 4 down for each new handle.
  EXPECT_EQ(handles, (std::vector<TEmuHandle>{448, 444, 440}));
  // The low two bits are ignored; values below the base are invalid.
  for (TEmuHandle v : {448u, 449u, 450u, 451u}) EXPECT_EQ(EmuGetHandleEntry(f.Process, v)->Object, e);
  // 192 is one step below base 196 and 452 one step above index 63, so both ends of the block are
  // checked.
  EXPECT_EQ(EmuGetHandleEntry(f.Process, 192), nullptr);
  EXPECT_EQ(EmuGetHandleEntry(f.Process, 452), nullptr);
  EXPECT_EQ(EmuCloseHandle(f.Process, 448), 0);
  EXPECT_EQ(EmuCloseHandle(f.Process, 448), STATUS_INVALID_HANDLE);
  TEmuHandle again = 0;
  ASSERT_EQ(EmuCreateHandle(f.Process, e, 1, 0, 0, &again), 0);
  // The slot just freed is handed out again before the untouched one at 436.
  EXPECT_EQ(again, 448u);
}

// The configured first value loses bits 0-1 and 30-31: every handle value
// is base + 4 x index, and nothing below the base is a handle.
TEST(HandleTable, TheFirstValueIsMaskedIntoTheBase) {
  // The base is First & 0x3FFFFFFC: 0xC0000007 loses its two top bits and its two low bits and
  // leaves 4, while 3 leaves 0.
  struct TCase {
    std::uint32_t First, Base;
  } cases[] = {
      {196, 196}, {0x41, 0x40}, {0xC0000007, 0x4}, {0xFFFFFFFF, 0x3FFFFFFC}, {0x80000102, 0x100}, {3, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.First);
    TMachineFixture f;
    EmuInitHandleTable(f.Process, 64, c.First);
    EXPECT_EQ(f.Process->HandleTable.Base, c.Base);
    TEmuObjectHeader* e = NewEvent(f.Machine);
    TEmuHandle first = 0, second = 0;
    ASSERT_EQ(EmuCreateHandle(f.Process, e, 1, 0, 0, &first), 0);
    EmuReferenceObject(e);
    ASSERT_EQ(EmuCreateHandle(f.Process, e, 1, 0, 0, &second), 0);
    // The mask applies to the base alone, not to the sum: base 0x3FFFFFFC gives a first handle of
    // 0x400000F8.
    EXPECT_EQ(first, c.Base + 4 * 63);
    EXPECT_EQ(second, c.Base + 4 * 62);
    ASSERT_NE(EmuGetHandleEntry(f.Process, first | 3), nullptr);
    EXPECT_EQ(EmuGetHandleEntry(f.Process, first | 3)->Object, e);
    // With base 0 there is no value below it, and the subtraction would wrap round to 0xFFFFFFFC.
    if (c.Base) {
      EXPECT_EQ(EmuGetHandleEntry(f.Process, c.Base - 4), nullptr);
    }
    EXPECT_EQ(EmuCloseHandle(f.Process, first), 0);
    EXPECT_EQ(EmuCloseHandle(f.Process, second), 0);
  }
}

TEST(HandleTable, LimitHoldsAcrossBlocksAndIsCappedAt4096) {
  struct Case {
    std::uint32_t Limit;
    std::uint32_t Expected;
  };
  for (const Case c : {Case{64, 64}, Case{200, 200}, Case{10, 10}, Case{100000, 4096}}) {
    TMachineFixture f;
    // A budget of 16 MB leaves plenty of room, so that the refusal ending the loop below comes
    // from the handle limit and not from object memory.
    f.Machine->ObjectBudget = 0x1000000;
    EmuInitHandleTable(f.Process, c.Limit, 196);
    TEmuObjectHeader* e = NewEvent(f.Machine);
    std::set<TEmuHandle> seen;
    std::uint32_t made = 0;
    // The loop ends at the first refusal, so the number of handles made is itself the measured
    // limit.
    for (;;) {
      TEmuHandle h = 0;
      NTSTATUS s = EmuCreateHandle(f.Process, e, 1, 0, 0, &h);
      if (s != 0) {
        EXPECT_EQ(s, STATUS_INSUFFICIENT_RESOURCES);
        break;
      }
      // Reached after a success only: a refused create has used up no reference, so none is
      // replaced.
      EmuReferenceObject(e);
      EXPECT_TRUE(seen.insert(h).second) << h;
      EXPECT_EQ(EmuGetHandleEntry(f.Process, h)->Object, e);
      ++made;
    }
    EXPECT_EQ(made, c.Expected) << c.Limit;
    // The handle count equals the open handles exactly, whereas the reference count is one higher
    // because of the spare reference.
    EXPECT_EQ(e->HandleCount, std::int32_t(made));
  }
}

TEST(HandleTable, ProtectedHandlesStayOpenAndDuplicatesFollowTheRules) {
  TMachineFixture f;
  TEmuObjectHeader* e = NewEvent(f.Machine);
  TEmuHandle protectedHandle = 0, dup = 0, closable = 0;
  ASSERT_EQ(EmuCreateHandle(f.Process, e, 0x1F0003, EMU_HANDLE_PROTECT_FROM_CLOSE, 7, &protectedHandle), 0);
  EXPECT_EQ(EmuCloseHandle(f.Process, protectedHandle), STATUS_HANDLE_NOT_CLOSABLE);
  // Close-source leaves a protected source open; the copy takes its access
  // and extra value with DUPLICATE_SAME_ACCESS and its attributes joined.
  ASSERT_EQ(EmuDuplicateHandle(f.Process, protectedHandle, f.Process, &dup, 0, EMU_HANDLE_INHERIT,
                               EMU_DUPLICATE_SAME_ACCESS | EMU_DUPLICATE_CLOSE_SOURCE),
            0);
  EXPECT_NE(EmuGetHandleEntry(f.Process, protectedHandle), nullptr);
  const TEmuHandleEntry* d = EmuGetHandleEntry(f.Process, dup);
  EXPECT_EQ(d->Access, 0x1F0003u);
  EXPECT_EQ(d->ClientId, 7u);
  // The attributes are the union of the source's and the requested ones, so the copy of a
  // protected handle is protected as well.
  EXPECT_EQ(d->Attributes, EMU_HANDLE_INHERIT | EMU_HANDLE_PROTECT_FROM_CLOSE);
  // Without SAME_ACCESS the desired access is cut to the valid mask,
  // generic bits unmapped.
  TEmuHandleEntry* p = EmuGetHandleEntry(f.Process, protectedHandle);
  // Clearing the attributes in the entry itself lifts the protection; otherwise the next duplicate
  // would leave its source open again, as the first one did.
  p->Attributes = 0;
  ASSERT_EQ(EmuDuplicateHandle(f.Process, protectedHandle, f.Process, &closable, 0x80000001u | 0x400000u,
                               EMU_HANDLE_INHERIT, EMU_DUPLICATE_CLOSE_SOURCE),
            0);
  // Of 0x80400001 just bit 0 remains. Opening by name would turn the generic read bit into
  // 0x20001, but duplication drops it.
  EXPECT_EQ(EmuGetHandleEntry(f.Process, closable)->Access, 0x1u);
  EXPECT_EQ(EmuGetHandleEntry(f.Process, protectedHandle), nullptr);
  EXPECT_EQ(EmuCloseHandle(f.Process, closable), 0);
  EXPECT_EQ(EmuDuplicateHandle(f.Process, 0x1234, f.Process, &dup, 0, 0, 0), STATUS_INVALID_HANDLE);
  // The pseudo handle of a process without an object resolves to nothing.
  EXPECT_EQ(EmuDuplicateHandle(f.Process, EMU_CURRENT_PROCESS, f.Process, &dup, 0, 0, 0), STATUS_INVALID_HANDLE);
  TEmuObjectHeader* self = EmuCreateObject(f.Machine, nullptr, EMU_OBJ_PROCESS, sizeof(TEmuObjectHeader));
  // A plain assignment adds no reference, so the process now relies on the one from creation. From
  // here on the pseudo handle resolves to this object.
  f.Process->Object = self;
  ASSERT_EQ(EmuDuplicateHandle(f.Process, EMU_CURRENT_PROCESS, f.Process, &dup, 0, 0, EMU_DUPLICATE_SAME_ACCESS), 0);
  // A pseudo handle has no table entry to copy access from, so same-access yields the full process
  // mask.
  EXPECT_EQ(EmuGetHandleEntry(f.Process, dup)->Access, 0x1F0FFFu);
  // One reference from creation and one taken by the duplicate.
  EXPECT_EQ(self->ReferenceCount, 2);
}

TEST(HandleTable, ReferencesFollowHandlesAcrossCloseInheritanceAndProcessEnd) {
  TMachineFixture f;
  // Later counts are compared with this starting value, so objects the fixture itself may hold
  // don't disturb them.
  const std::uint32_t baseCount = f.Machine->ObjectCount;
  TEmuObjectHeader* inherited = NewEvent(f.Machine);
  TEmuObjectHeader* kept = NewEvent(f.Machine);
  TEmuHandle hi = 0, hk = 0, hk2 = 0;
  ASSERT_EQ(EmuCreateHandle(f.Process, inherited, 1, EMU_HANDLE_INHERIT, 0, &hi), 0);
  ASSERT_EQ(EmuCreateHandle(f.Process, kept, 1, 0, 0, &hk), 0);
  ASSERT_EQ(EmuDuplicateHandle(f.Process, hk, f.Process, &hk2, 0, 0, EMU_DUPLICATE_SAME_ACCESS), 0);
  // The first handle took over the creation reference and the duplicate added its own, which makes
  // one per handle.
  EXPECT_EQ(kept->ReferenceCount, 2);

  TEmuProcess* child = EmuCreateMemoryProcess(f.Machine, true);
  ASSERT_EQ(EmuInheritHandles(child, f.Process), 0);
  EXPECT_EQ(child->HandleTable.InUse, 1u);
  // An inherited handle keeps its numeric value in the child, since the child's program may
  // already know it by that number.
  ASSERT_NE(EmuGetHandleEntry(child, hi), nullptr);
  EXPECT_EQ(EmuGetHandleEntry(child, hi)->Object, inherited);
  EXPECT_EQ(EmuGetHandleEntry(child, hk), nullptr);
  EXPECT_EQ(inherited->ReferenceCount, 2);
  EXPECT_EQ(inherited->HandleCount, 2);
  // The child's free list starts at its highest free index.
  TEmuHandle next = 0;
  ASSERT_EQ(EmuCreateHandle(child, kept, 1, 0, 0, &next), 0);
  EmuReferenceObject(kept);
  // The inherited handle sits at 448, so the child hands out 444. The parent uses 444 for another
  // handle, which shows that the two tables number independently.
  EXPECT_EQ(next, hi == 448 ? 444u : 448u);

  EXPECT_EQ(EmuCloseHandle(f.Process, hk), 0);
  // Closing this handle leaves the kept object with two references, the parent's duplicate and the
  // child's handle, so both objects stay.
  EXPECT_EQ(f.Machine->ObjectCount, baseCount + 2);
  EmuCloseAllHandles(f.Process);  // the parent ends
  EXPECT_EQ(f.Machine->ObjectCount, baseCount + 2);
  EXPECT_EQ(inherited->ReferenceCount, 1);
  EmuDestroyMemoryProcess(child);  // the child ends: the last references go
  EXPECT_EQ(f.Machine->ObjectCount, baseCount);
  EXPECT_EQ(f.Machine->ObjectBytes, 0u);
}

TEST(Objects, BudgetTakesAnObjectThatReachesItExactlyAndNotOneByteMore) {
  TMachineFixture f;
  // An event here takes 104 bytes, so three fill the budget of 312 exactly and the fourth is
  // refused.
  f.Machine->ObjectBudget = 104 * 3;
  EXPECT_NE(NewEvent(f.Machine), nullptr);
  EXPECT_NE(NewEvent(f.Machine), nullptr);
  EXPECT_NE(NewEvent(f.Machine), nullptr);
  EXPECT_EQ(f.Machine->ObjectBytes, 312u);
  EXPECT_EQ(NewEvent(f.Machine), nullptr);
  EXPECT_EQ(f.Machine->ObjectCount, 3u);
  // A name's host copy counts too.
  TMachineFixture g;
  // A name is charged its length with the zero plus 2 more bytes: "abc" costs 8 + 2 = 10 and just
  // fits, "abcd" costs 10 + 2 = 12 and doesn't.
  g.Machine->ObjectBudget = 104 + 10;
  EXPECT_EQ(NewEvent(g.Machine, "abcd"), nullptr);  // 104 + 12 bytes of name
  EXPECT_NE(NewEvent(g.Machine, "abc"), nullptr);   // 104 + 10
  EXPECT_LE(g.Machine->ObjectBytes, g.Machine->ObjectBudget);
  // The refused object comes first and must leave no trace: neither the current total nor the peak
  // may contain its bytes.
  EXPECT_EQ(g.Machine->ObjectBytesPeak, g.Machine->ObjectBytes);
}

TEST(Objects, PermanentObjectSurvivesItsLastClose) {
  TMachineFixture f;
  TEmuObjectHeader* e = NewEvent(f.Machine);
  e->Flags |= EMU_OBJ_PERMANENT;
  TEmuHandle h = 0;
  ASSERT_EQ(EmuCreateHandle(f.Process, e, 1, 0, 0, &h), 0);
  EXPECT_EQ(EmuCloseHandle(f.Process, h), 0);
  EXPECT_EQ(f.Machine->ObjectCount, 1u);
  // Reading the header after the last close is valid just because the permanent flag kept the
  // object; an ordinary one would be gone.
  EXPECT_EQ(e->ReferenceCount, 0);
}

TEST(Objects, DestroyRoutineRunsOnceAtTheLastReference) {
  TMachineFixture f;
  // A static can be used by the lambda without a capture. It keeps its value when the test is
  // repeated in one process, hence the reset below.
  static int destroyed;
  destroyed = 0;
  TEmuObjectHeader* e = NewEvent(f.Machine);
  e->Destroy = [](TEmuMachine*, TEmuObjectHeader*) { ++destroyed; };
  EmuReferenceObject(e);
  // The result tells whether the object was destroyed: the count goes 2 to 1 here and 1 to 0 at
  // the next call, after which the pointer must not be used.
  EXPECT_FALSE(EmuDereferenceObject(f.Machine, e));
  EXPECT_EQ(destroyed, 0);
  EXPECT_TRUE(EmuDereferenceObject(f.Machine, e));
  EXPECT_EQ(destroyed, 1);
}

TEST(Objects, NamesAreFoundByTypeLengthAndCase) {
  TMachineFixture f;
  TEmuObjectHeader* e = NewEvent(f.Machine, "\\BaseNamedObjects\\abc");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name.Length, 8);  // "abc" and its zero
  // A second event that differs in case alone. The case-insensitive lookup may match either one,
  // so the loop checks the type found and not which object it is.
  NewEvent(f.Machine, "ABC");
  struct Case {
    const char* Name;
    std::uint32_t Flags;
    TEmuObjectType Type;
    std::uint32_t Access;
    NTSTATUS Status;
    std::uint32_t Granted;
  };
  // Rights outside 0x1F0003, such as 0x4, are refused, and so is a request for no access at all.
  // "ab" fails although it is a prefix of "abc", because the lengths must match too.
  const Case cases[] = {
      {"abc", 0, EMU_OBJ_EVENT, 0x1, 0, 0x1},
      {"aBc", 0, EMU_OBJ_EVENT, 0x1, STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {"aBc", EMU_OBJ_CASE_INSENSITIVE, EMU_OBJ_EVENT, 0x1, 0, 0x1},
      {"abc", 0, EMU_OBJ_MUTANT, 0x1, STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {"ab", 0, EMU_OBJ_EVENT, 0x1, STATUS_OBJECT_NAME_NOT_FOUND, 0},
      {"abc", 0x100, EMU_OBJ_EVENT, 0x1, STATUS_INVALID_PARAMETER, 0},
      {"abc", 0, EMU_OBJ_EVENT, EMU_MAXIMUM_ALLOWED, 0, 0x1F0003},
      {"abc", 0, EMU_OBJ_EVENT, EMU_GENERIC_READ, 0, 0x20001},
      {"abc", 0, EMU_OBJ_EVENT, EMU_GENERIC_ALL, 0, 0x1F0003},
      {"abc", 0, EMU_OBJ_EVENT, 0, STATUS_ACCESS_DENIED, 0},
      {"abc", 0, EMU_OBJ_EVENT, 0x4, STATUS_ACCESS_DENIED, 0},
  };
  for (const Case& c : cases) {
    std::vector<char16_t> name = Wide(c.Name);
    TEmuObjectAttributes a = Attributes(name, c.Flags);
    // The open call overwrites this with the granted access, so it works on a copy of the case's
    // value.
    std::uint32_t access = c.Access;
    TEmuObjectHeader* found = nullptr;
    EXPECT_EQ(EmuOpenObjectByName(f.Machine, &a, &access, c.Type, &found), c.Status) << c.Name;
    if (c.Status == 0) {
      EXPECT_EQ(access, c.Granted) << c.Name << " " << c.Access;
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->Type, EMU_OBJ_EVENT);
      // A successful open returns a reference that belongs to the caller.
      EmuDereferenceObject(f.Machine, found);
    }
  }
}

TEST(Objects, SystemSecurityAccessNeedsTheEnabledPrivilege) {
  TMachineFixture f;
  NewEvent(f.Machine, "ev");
  TEmuToken* token = EmuCreateToken(f.Machine);
  f.Process->Token = token;
  TEmuThread thread{};
  thread.Process = f.Process;
  // The privilege check finds its token through the current thread: the thread's impersonation
  // token if there is one, otherwise the token of its process.
  f.Machine->CurrentThread = &thread;
  std::vector<char16_t> name = Wide("ev");
  TEmuObjectAttributes a = Attributes(name, 0);
  auto open = [&](std::uint32_t access) {
    TEmuObjectHeader* o = nullptr;
    NTSTATUS s = EmuOpenObjectByName(f.Machine, &a, &access, EMU_OBJ_EVENT, &o);
    if (o) EmuDereferenceObject(f.Machine, o);
    return s;
  };
  EXPECT_EQ(open(EMU_ACCESS_SYSTEM_SECURITY | 1), STATUS_PRIVILEGE_NOT_HELD);
  // A new token holds this privilege but has it disabled, which is why the first open fails;
  // holding it isn't enough.
  token->Privileges[EMU_SE_SECURITY_PRIVILEGE] |= EMU_PRIV_ENABLED;
  EXPECT_EQ(open(EMU_ACCESS_SYSTEM_SECURITY | 1), 0);
  // An impersonation token takes precedence over the process's.
  TEmuToken* other = EmuCreateToken(f.Machine);
  thread.ImpersonationToken = other;
  EXPECT_EQ(open(EMU_ACCESS_SYSTEM_SECURITY | 1), STATUS_PRIVILEGE_NOT_HELD);
  f.Machine->Flags |= EMU_MF_NO_SECURITY_PRIVILEGE_TEST;
  EXPECT_EQ(open(EMU_ACCESS_SYSTEM_SECURITY | 1), 0);
  // The thread is a local destroyed before the fixture, so the machine must not keep a pointer to
  // it during teardown.
  f.Machine->CurrentThread = nullptr;
}

TEST(Objects, TokensHoldTheAdministratorsPrivileges) {
  TMachineFixture f;
  TEmuThread thread{};
  thread.Process = f.Process;
  EmuAttachCpu(&thread.Cpu, f.Process, &thread);
  // Without a token the check passes. With the token assigned below, the same privilege 20 is held
  // but not enabled.
  EXPECT_TRUE(EmuHasPrivilege(&thread.Cpu, 20, EMU_PRIV_ENABLED));  // no token at all
  f.Process->Token = EmuCreateToken(f.Machine);
  struct Case {
    std::uint32_t Privilege;
    bool Held, Enabled;
  };
  for (const Case c : {Case{5, true, false}, Case{8, true, false}, Case{10, true, true}, Case{20, true, false},
                       Case{23, true, true}, Case{30, true, true}, Case{2, false, false},
                       Case{38, false, false}, Case{39, false, false}}) {
    EXPECT_EQ(EmuHasPrivilege(&thread.Cpu, c.Privilege, EMU_PRIV_HELD), c.Held) << c.Privilege;
    EXPECT_EQ(EmuHasPrivilege(&thread.Cpu, c.Privilege, EMU_PRIV_ENABLED), c.Enabled) << c.Privilege;
  }
}

TEST(ClientIds, NeverCollideAfterTheScanWrapsOrTheSequenceGrows) {
  TMachineFixture f;
  std::set<std::uint32_t> live;
  for (int i = 0; i < 3000; ++i) {
    // Moving the clock before each call varies the allocator's input, and ids have to stay
    // distinct regardless.
    f.Machine->Clock = std::uint32_t(i * 7919);
    const std::uint32_t id = EmuAllocateClientId(f.Machine);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(id % 4, 0u);
    EXPECT_TRUE(live.insert(id).second) << "id " << id << " handed out twice at " << i;
    // Multiples of 4 strictly between 512 and 1024 number 127, so most of the 3000 ids must come
    // from the sequence beyond.
    if (id < 1024) {
      EXPECT_GT(id, 512u);
    }
  }
  // Released bitmap ids come back; sequential ids are never reused.
  std::uint32_t small = 0;
  // The set is sorted, so the last match is the highest bitmap id in use.
  for (std::uint32_t id : live)
    if (id < 1024) small = id;
  ASSERT_NE(small, 0u);
  EmuReleaseClientId(f.Machine, small);
  bool back = false;
  // The freed id need not return at once, so up to 64 calls are allowed. It is still in the live
  // set, which is why a hit skips the insert.
  for (int i = 0; i < 64 && !back; ++i) {
    f.Machine->Clock = std::uint32_t(i);
    const std::uint32_t id = EmuAllocateClientId(f.Machine);
    back = id == small;
    if (!back) {
      EXPECT_TRUE(live.insert(id).second) << id;
    }
  }
  EXPECT_TRUE(back);
}

TEST(ClientIds, FullBitmapGivesSequentialIdsFrom1024) {
  TMachineFixture f;
  // Setting all bits marks the small ids as taken and forces the sequence from the first call.
  for (auto& w : f.Machine->IdBitmap) w = ~0ULL;
  EXPECT_EQ(EmuAllocateClientId(f.Machine), 1024u);
  EXPECT_EQ(EmuAllocateClientId(f.Machine), 1028u);
}

TEST(Priorities, ClassesAndBasePriorities) {
  struct Case {
    std::uint32_t Flags;
    std::uint8_t Class, Base;
  };
  // Class numbers don't follow priority: class 5 has base 6, between class 1 at 4 and class 2 at
  // 8. With both 0x40 and 0x100 set, class 1 wins; no flag gives class 0 and base 0.
  for (const Case c : {Case{0x40, 1, 4}, Case{0x4000, 5, 6}, Case{0x20, 2, 8}, Case{0x8000, 6, 10},
                       Case{0x80, 3, 13}, Case{0x100, 4, 24}, Case{0, 0, 0}, Case{0x40 | 0x100, 1, 4}}) {
    EXPECT_EQ(EmuGetPriorityClass(c.Flags), c.Class) << c.Flags;
    EXPECT_EQ(EmuGetBasePriority(EmuGetPriorityClass(c.Flags)), c.Base) << c.Flags;
  }
}

TEST(CountedStrings, BothLayoutsFaultsAndEmptyStrings) {
  for (bool wide : {true, false}) {
    TMachineFixture f(wide);
    const std::uint64_t page = f.Allocate(0x1000);
    ASSERT_NE(page, 0u);
    // Writes a string header byte by byte in little-endian order: two 16-bit lengths, then the
    // pointer at offset 8 in the 16-byte layout or at offset 4 in the 8-byte one. The gap in the
    // wide layout stays zero.
    auto put = [&](std::uint64_t at, std::uint16_t length, std::uint16_t max, std::uint64_t buffer) {
      std::vector<std::uint8_t> h(wide ? 16 : 8, 0);
      h[0] = std::uint8_t(length);
      h[1] = std::uint8_t(length >> 8);
      h[2] = std::uint8_t(max);
      h[3] = std::uint8_t(max >> 8);
      for (unsigned i = 0; i < (wide ? 8u : 4u); ++i) h[(wide ? 8 : 4) + i] = std::uint8_t(buffer >> (8 * i));
      f.Poke(at, h);
    };
    f.Poke(page + 0x100, {'h', 0, 'i', 0});
    put(page, 4, 2, page + 0x100);  // a maximum below the length is kept as given
    TEmuStringCapture c{};
    ASSERT_EQ(EmuCaptureGuestCountedString(f.Accessor(), page, &c), 0);
    EXPECT_EQ(c.Length, 4);
    EXPECT_EQ(c.MaximumLength, 2);
    EXPECT_EQ(c.GuestAddress, page + 0x100);
    EXPECT_EQ(c.Buffer[0], u'h');
    EXPECT_EQ(c.Buffer[1], u'i');
    EmuFreeStringCapture(&c);
    // A null buffer is an error when the length isn't zero; with length 0 the capture succeeds and
    // yields no buffer.
    put(page, 4, 4, 0);
    EXPECT_EQ(EmuCaptureGuestCountedString(f.Accessor(), page, &c), STATUS_INVALID_PARAMETER);
    put(page, 0, 0, 0);
    EXPECT_EQ(EmuCaptureGuestCountedString(f.Accessor(), page, &c), 0);
    EXPECT_EQ(c.Buffer, nullptr);
    // The string would end at offset 0x1080, 0x80 bytes past the page.
    put(page, 0x100, 0x100, page + 0xF80);  // runs off the committed page
    EXPECT_EQ(EmuCaptureGuestCountedString(f.Accessor(), page, &c), STATUS_ACCESS_VIOLATION);
    // A failed capture leaves no buffer behind, so there is nothing to free before the structure
    // is used again.
    EXPECT_EQ(c.Buffer, nullptr);
    // Here the header itself can't be read, a fault that comes before any look at the string.
    EXPECT_EQ(EmuCaptureGuestCountedString(f.Accessor(), 0x1000, &c), STATUS_ACCESS_VIOLATION);
    // A captured name whose maximum is below its length still names an
    // object safely.
    put(page, 4, 2, page + 0x100);
    ASSERT_EQ(EmuCaptureGuestCountedString(f.Accessor(), page, &c), 0);
    TEmuObjectHeader* o = EmuCreateObject(f.Machine, &c, EMU_OBJ_EVENT, sizeof(TEmuObjectHeader));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->Name.Length, 4);
    // The object's name gets a maximum that covers its length, although the capture said 2 for 4
    // bytes.
    EXPECT_GE(o->Name.MaximumLength, 4);
    EmuFreeStringCapture(&c);
  }
}

}  // namespace
