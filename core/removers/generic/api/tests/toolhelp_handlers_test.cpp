// Toolhelp snapshots called through the real stubs, in 32-bit and 64-bit
// guests: the process, thread, module and heap lists with their record
// sizes and ends, the target rules of module and heap snapshots (preset
// processes, the idle and System processes, the privilege of csrss.exe), the
// handle's attributes, and the machine's object budget.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "api/tests/spawn_fixture.h"
#include "platform/win_constants.h"
#include "machine/objects/handle_table.h"
#include "machine/images/module.h"
#include "machine/objects/object.h"

namespace {


// These values are the TH32CS_* bits of the Win32 API, so they can be or-ed to put several lists
// into one snapshot.
constexpr std::uint32_t kSnapHeapList = 0x1, kSnapProcess = 0x2, kSnapThread = 0x4, kSnapModule = 0x8;

// CreateToolhelp32Snapshot fails with INVALID_HANDLE_VALUE, not with 0, and its width follows the
// guest: all 64 bits set in a 64-bit guest, but only the low 32 in a 32-bit one. Comparing with
// one fixed constant would miss failures in one of the two modes.
std::uint64_t Invalid(const TApiCallFixture& f) { return f.Is64 ? ~0ULL : 0xFFFFFFFFu; }

// One PROCESSENTRY32 reduced to the fields the tests compare. Name is 8-bit text whichever walker
// filled it, so the A and W runs share the same expectations.
struct TProcessRecord {
  std::uint32_t Id, Threads, Parent, Priority;
  std::string Name;
};

// Walks a snapshot's processes with the 8-bit or UTF-16 walker.
std::vector<TProcessRecord> Processes(TApiCallFixture& f, TScratch& s, std::uint64_t snapshot, bool wide) {
  // The layout depends on both bitness and walker. The name field holds 260 characters and starts
  // at 36 (32-bit) or 44 (64-bit): 36 + 260 = 296 and 36 + 520 = 556, while 44 + 260 = 304 and 44
  // + 520 = 564, which 8-byte alignment rounds up to 568.
  const bool is64 = f.Is64;
  const std::uint32_t size = is64 ? (wide ? 568 : 304) : (wide ? 556 : 296);
  const std::uint64_t entry = s.Take(size + 16);
  std::vector<TProcessRecord> out;
  const char* first = wide ? "kernel32!Process32FirstW" : "kernel32!Process32First";
  const char* next = wide ? "kernel32!Process32NextW" : "kernel32!Process32Next";
  // The bound only stops a walker that never reports its end; it must stay above the longest list
  // expected here, 66 processes. Starting with the First call rewinds the snapshot, so the same
  // handle can be walked again.
  for (int i = 0; i < 200; ++i) {
    // The caller must state the record size before each call, since a wrong dwSize is refused with
    // an error instead of a record.
    f.PokeLe(entry, size, 4);
    const TApiCallResult r = f.Call(i ? next : first, {snapshot, entry});
    if (r.Rax != 1) {
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, API_ERROR_NO_MORE_FILES) << "the end of the list";
      break;
    }
    // Offset of th32ModuleID, the field behind the pointer-sized heap id. That id sits at 12 in a
    // 32-bit record but is aligned to 16 in a 64-bit one, which moves everything after it: the
    // thread count is at 20 or 28, the parent at 24 or 32, the priority at 28 or 36.
    const unsigned after = is64 ? 24 : 16;
    TProcessRecord p{std::uint32_t(f.PeekLe(entry + 8, 4)), std::uint32_t(f.PeekLe(entry + after + 4, 4)),
                     std::uint32_t(f.PeekLe(entry + after + 8, 4)), std::uint32_t(f.PeekLe(entry + after + 12, 4)),
                     ""};
    const std::uint64_t name = entry + (is64 ? 44 : 36);
    for (unsigned k = 0;; ++k) {
      const std::uint64_t c = f.PeekLe(name + (wide ? 2 : 1) * k, wide ? 2 : 1);
      if (!c) break;
      // Narrowing drops the upper byte of a UTF-16 unit, which loses nothing for the ASCII names
      // compared here.
      p.Name.push_back(char(c));
    }
    EXPECT_EQ(f.PeekLe(entry, 4), size) << "dwSize stays";
    out.push_back(p);
  }
  return out;
}

// Returns the raw result, INVALID_HANDLE_VALUE included, so callers compare it with Invalid. It
// expects the call to return to the guest; a call that is meant to stop the machine has to be made
// directly.
std::uint64_t Snapshot(TApiCallFixture& f, std::uint32_t flags, std::uint32_t id = 0) {
  const TApiCallResult r = f.Call("kernel32!CreateToolhelp32Snapshot", {flags, id});
  EXPECT_TRUE(r.Returned);
  return r.Rax;
}

TEST(ToolhelpHandlers, ProcessListShowsSystemProcessPresetsAndTheSample) {
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::string(wide ? "W" : "A") + CallMode(is64));
      TSpawnFixture s(is64);
      TApiCallFixture& f = s.F;
      const std::uint64_t snapshot = Snapshot(f, kSnapProcess);
      ASSERT_NE(snapshot, Invalid(f));
      std::vector<TProcessRecord> list = Processes(f, s.S, snapshot, wide);
      // Rows 0 to 63 are the preset processes and row 64 is the sample itself, so adding or
      // removing a preset shifts the indexes used below.
      ASSERT_EQ(list.size(), 65u);
      EXPECT_EQ(list[0].Name, "[System Process]");
      EXPECT_EQ(list[0].Id, 0u);
      EXPECT_EQ(list[0].Threads, 1u);
      EXPECT_EQ(list[1].Name, "System");
      EXPECT_EQ(list[3].Name, "csrss.exe");
      EXPECT_EQ(list[3].Id, 20u);
      EXPECT_EQ(list[3].Parent, 12u);
      EXPECT_EQ(list[3].Priority, 8u);
      EXPECT_EQ(list[63].Name, "explorer.exe");
      EXPECT_EQ(list[63].Parent, 0xFFFFFFFFu);
      EXPECT_EQ(list[64].Name, "sample.exe");
      EXPECT_EQ(list[64].Id, f.Process->ProcessId);
      // 500 is the id of explorer.exe, so the sample looks as if it was started from the desktop.
      EXPECT_EQ(list[64].Parent, 500u);
      // The list is frozen: a new child shows only in a new snapshot.
      ASSERT_EQ(s.CreateA("C:\\Tools\\kid.exe", nullptr).Rax, 1u);
      EXPECT_EQ(Processes(f, s.S, snapshot, wide).size(), 65u);
      // A preset process ended through its stand-in is gone from the next
      // snapshot.
      TApiCallResult r = s.Call("kernel32!OpenProcess", {0x1F0FFF, 0, 44});
      ASSERT_NE(r.Rax, 0u);
      const std::uint64_t lsass = r.Rax;
      list = Processes(f, s.S, Snapshot(f, kSnapProcess), wide);
      // 65 rows plus the new child make 66. Opening id 44 must not add a second lsass.exe row,
      // which would give 67.
      ASSERT_EQ(list.size(), 66u) << "the stand-in is listed as its row";
      EXPECT_EQ(list[6].Name, "lsass.exe");
      EXPECT_EQ(list[65].Name, "kid.exe");
      ASSERT_EQ(s.Call("kernel32!TerminateProcess", {lsass, 0}).Rax, 1u);
      list = Processes(f, s.S, Snapshot(f, kSnapProcess), wide);
      // Only lsass.exe has gone: 66 - 1 = 65, with kid.exe still counted.
      ASSERT_EQ(list.size(), 65u);
      for (const TProcessRecord& p : list) EXPECT_NE(p.Name, "lsass.exe");
    }
  }
}

TEST(ToolhelpHandlers, RecordSizesAndHandles) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    UseContentProcess(f);
    TScratch s(f);
    // The process id defaults to 0, which stands for the calling process in the module and heap
    // lists. All four lists go into one snapshot so that every walker in the table below can use
    // the same handle.
    const std::uint64_t snapshot = Snapshot(f, kSnapProcess | kSnapThread | kSnapModule | kSnapHeapList);
    ASSERT_NE(snapshot, Invalid(f));
    const std::uint64_t entry = s.Take(1200);
    // Each accepted size is paired with a refused one. For threads, 32 fails as well as 27, so a
    // larger buffer is not enough there: the size has to be exactly 28. The heap rows swap the two
    // bitnesses' sizes, 16 and 32, to show that the guest's own layout counts. Error 24 is
    // ERROR_BAD_LENGTH; the 0 in the succeeding rows is not compared.
    struct Case {
      const char* Name;
      std::uint32_t Size;
      std::uint32_t Rax, Error;
    } cases[] = {
        {"kernel32!Process32First", is64 ? 303u : 295u, 0, 24},
        {"kernel32!Process32First", is64 ? 304u : 296u, 1, 0},
        {"kernel32!Process32FirstW", is64 ? 567u : 555u, 0, 24},
        {"kernel32!Process32FirstW", is64 ? 568u : 556u, 1, 0},
        {"kernel32!Thread32First", 32, 0, 24},
        {"kernel32!Thread32First", 27, 0, 24},
        {"kernel32!Thread32First", 28, 1, 0},
        {"kernel32!Module32First", is64 ? 567u : 547u, 0, 24},
        {"kernel32!Module32First", is64 ? 568u : 548u, 1, 0},
        {"kernel32!Module32FirstW", is64 ? 1079u : 1063u, 0, 24},
        {"kernel32!Module32FirstW", is64 ? 1080u : 1064u, 1, 0},
        {"kernel32!Heap32ListFirst", is64 ? 16u : 32u, 0, 24},
        {"kernel32!Heap32ListFirst", is64 ? 32u : 16u, 1, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.Name) + " " + std::to_string(c.Size));
      // Clearing removes what an earlier row wrote. Without it, the process id stored at offset 8
      // by the accepted Module32First would still be there when the refused Module32FirstW is
      // checked. 1200 bytes cover the largest record, 1080.
      f.Poke(entry, std::vector<std::uint8_t>(1200, 0));
      f.PokeLe(entry, c.Size, 4);
      const TApiCallResult r = f.Call(c.Name, {snapshot, entry});
      EXPECT_EQ(r.Rax, c.Rax);
      if (c.Rax == 0) {
        EXPECT_EQ(r.LastError, c.Error);
        EXPECT_EQ(f.PeekLe(entry + 8, 4), 0u) << "nothing written";
      }
    }
    // Handles that name no snapshot.
    const std::uint64_t event = f.Call("kernel32!CreateEventA", {0, 0, 0, 0}).Rax;
    // The size is made valid again so that the handle is the only thing wrong with the next two
    // calls: first a live handle to another kind of object, then a number that is no open handle.
    f.PokeLe(entry, is64 ? 304 : 296, 4);
    TApiCallResult r = f.Call("kernel32!Process32First", {event, entry});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    r = f.Call("kernel32!Process32First", {0x1230, entry});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
    // The snapshot handle: its rights, inheritable on request (never
    // protected from closing), and closed like any handle.
    const TEmuHandleEntry* e = EmuGetHandleEntry(f.Process, TEmuHandle(snapshot));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Access, 0xF0007u);
    EXPECT_EQ(e->Attributes, 0u);
    // The top bit is TH32CS_INHERIT: it asks for an inheritable handle and selects no list.
    const std::uint64_t inherited = Snapshot(f, 0x80000000u | kSnapThread);
    e = EmuGetHandleEntry(f.Process, TEmuHandle(inherited));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Attributes, std::uint32_t(EMU_HANDLE_INHERIT));
    // Counted after the second snapshot exists, so closing its only handle must lower the count by
    // exactly one; the first snapshot stays open.
    const std::uint32_t objects = f.Machine()->ObjectCount;
    EXPECT_EQ(f.Call("kernel32!CloseHandle", {inherited}).Rax, 1u);
    EXPECT_EQ(f.Machine()->ObjectCount, objects - 1) << "the snapshot went with its handle";
  }
}

TEST(ToolhelpHandlers, ThreadListHoldsEveryThread) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TSpawnFixture s(is64);
    TApiCallFixture& f = s.F;
    ASSERT_EQ(s.CreateA("C:\\Tools\\kid.exe", nullptr).Rax, 1u);
    TEmuThread* kid = s.ThreadOf(s.PiField(1));
    // Thread lists ignore the process named.
    const std::uint64_t snapshot = Snapshot(f, kSnapThread, 12345);
    ASSERT_NE(snapshot, Invalid(f));
    // THREADENTRY32 holds only 32-bit fields, so 28 bytes and the offsets below serve both
    // bitnesses.
    const std::uint64_t entry = s.S.Take(28);
    std::vector<std::vector<std::uint32_t>> threads;
    for (int i = 0; i < 200; ++i) {
      f.PokeLe(entry, 28, 4);
      const TApiCallResult r = f.Call(i ? "kernel32!Thread32Next" : "kernel32!Thread32First", {snapshot, entry});
      if (r.Rax != 1) {
        EXPECT_EQ(r.LastError, API_ERROR_NO_MORE_FILES);
        break;
      }
      // Kept in this order: thread id, owning process id, base priority, priority delta.
      threads.push_back({std::uint32_t(f.PeekLe(entry + 8, 4)), std::uint32_t(f.PeekLe(entry + 12, 4)),
                         std::uint32_t(f.PeekLe(entry + 16, 4)), std::uint32_t(f.PeekLe(entry + 20, 4))});
    }
    // 64 records of preset processes come first, then the sample's thread at 64 and the child's at
    // 65.
    ASSERT_EQ(threads.size(), 66u);
    EXPECT_EQ(threads[0], (std::vector<std::uint32_t>{0, 0, 0, 0}));
    // Thread 40 belongs to process 36, which is services.exe.
    EXPECT_EQ(threads[5], (std::vector<std::uint32_t>{40, 36, 8, 0}));
    EXPECT_EQ(threads[64], (std::vector<std::uint32_t>{f.Thread->ThreadId, f.Process->ProcessId,
                                                       f.Thread->Priority, 0}));
    EXPECT_EQ(threads[65], (std::vector<std::uint32_t>{kid->ThreadId, kid->Process->ProcessId, kid->Priority, 0}));
  }
}

// One MODULEENTRY32 in host form. Usage is the global load count; Modules checks that the
// per-process count equals it, so only one is kept. Base and Handle are separate fields of the
// guest record, kept apart so a test can check that both hold the load address.
struct TModuleRecord {
  std::uint32_t Process, Usage;
  std::uint64_t Base, Handle;
  std::uint32_t Size;
  std::string Name, Path;
};

std::vector<TModuleRecord> Modules(TApiCallFixture& f, TScratch& s, std::uint64_t snapshot, bool wide) {
  const bool is64 = f.Is64;
  const std::uint32_t size = is64 ? (wide ? 1080 : 568) : (wide ? 1064 : 548);
  // at is the offset of the base address: 20 in a 32-bit record, 24 in a 64-bit one because the
  // pointer is aligned. Size, handle and name follow at one, two and three pointers further, so
  // the name starts at 20 + 12 = 32 or 24 + 24 = 48. The path comes 256 characters later: with the
  // wide 64-bit walker at 48 + 512 = 560, and 260 more characters end the record at 1080.
  const unsigned p = f.PointerSize(), unit = wide ? 2 : 1, at = is64 ? 24 : 20;
  const std::uint64_t entry = s.Take(size);
  std::vector<TModuleRecord> out;
  auto text = [&](std::uint64_t from) {
    std::string t;
    for (unsigned k = 0;; ++k) {
      const std::uint64_t c = f.PeekLe(from + unit * k, unit);
      if (!c) break;
      t.push_back(char(c));
    }
    return t;
  };
  for (int i = 0; i < 100; ++i) {
    f.PokeLe(entry, size, 4);
    const char* name = wide ? (i ? "kernel32!Module32NextW" : "kernel32!Module32FirstW")
                            : (i ? "kernel32!Module32Next" : "kernel32!Module32First");
    const TApiCallResult r = f.Call(name, {snapshot, entry});
    if (r.Rax != 1) {
      EXPECT_EQ(r.LastError, API_ERROR_NO_MORE_FILES);
      break;
    }
    EXPECT_EQ(f.PeekLe(entry + 4, 4), 1u);
    EXPECT_EQ(f.PeekLe(entry + 12, 4), f.PeekLe(entry + 16, 4));
    out.push_back({std::uint32_t(f.PeekLe(entry + 8, 4)), std::uint32_t(f.PeekLe(entry + 12, 4)),
                   f.PeekLe(entry + at, p), f.PeekLe(entry + at + 2 * p, p),
                   std::uint32_t(f.PeekLe(entry + at + p, 4)), text(entry + at + 3 * p),
                   text(entry + at + 3 * p + 256 * unit)});
  }
  return out;
}

// Both bitnesses list their own modules (a 64-bit guest too) and heaps.
TEST(ToolhelpHandlers, OwnModulesAndHeapsInBothBitnesses) {
  for (bool is64 : {false, true}) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::string(wide ? "W" : "A") + CallMode(is64));
      TApiCallFixture f(is64);
      UseContentProcess(f);
      TScratch s(f);
      ASSERT_NE(f.Process->Modules, nullptr);
      const std::uint64_t snapshot = Snapshot(f, kSnapModule | kSnapHeapList, f.Process->ProcessId);
      ASSERT_NE(snapshot, Invalid(f));
      const std::vector<TModuleRecord> list = Modules(f, s, snapshot, wide);
      std::vector<const TEmuModule*> loaded;
      // Table entries whose load count is zero are left out, as the snapshot must not list them.
      // The rest keep their table order, since the records are compared index by index.
      for (std::uint32_t i = 0; i < f.Process->ModuleCount; ++i)
        if (f.Process->Modules[i].LoadCount) loaded.push_back(&f.Process->Modules[i]);
      ASSERT_EQ(list.size(), loaded.size());
      ASSERT_FALSE(list.empty());
      for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].Process, f.Process->ProcessId);
        EXPECT_EQ(list[i].Base, loaded[i]->Base);
        EXPECT_EQ(list[i].Handle, loaded[i]->Base);
        EXPECT_EQ(list[i].Size, loaded[i]->ImageSize);
        EXPECT_EQ(list[i].Name, loaded[i]->BaseName);
        EXPECT_EQ(list[i].Path, loaded[i]->FullPath);
      }
      EXPECT_EQ(list[0].Usage, 0xFFFFu);
      // The heaps, with their handles.
      const unsigned p = f.PointerSize();
      const std::uint64_t entry = s.Take(32);
      std::vector<std::uint64_t> heaps;
      for (int i = 0; i < 20; ++i) {
        // dwSize is pointer-sized in HEAPLIST32, unlike in the other records, so all p bytes are
        // written. The whole record is four pointers long, 16 or 32 bytes.
        f.PokeLe(entry, 4 * p, p);
        const TApiCallResult r = f.Call(i ? "kernel32!Heap32ListNext" : "kernel32!Heap32ListFirst", {snapshot, entry});
        if (r.Rax != 1) {
          EXPECT_EQ(r.LastError, API_ERROR_NO_MORE_FILES);
          break;
        }
        EXPECT_EQ(f.PeekLe(entry + p, 4), f.Process->ProcessId);
        EXPECT_EQ(f.PeekLe(entry + 3 * p, 4), 2u);
        heaps.push_back(f.PeekLe(entry + 2 * p, p));
      }
      ASSERT_EQ(heaps.size(), f.Process->HeapCount);
      EXPECT_EQ(heaps[0], f.Process->Heaps[0]->Handle);
    }
  }
}

TEST(ToolhelpHandlers, ModuleTargetsPresetRowsAndTheirRules) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TSpawnFixture s(is64);
    CreateMachineContent(s.F);
    TApiCallFixture& f = s.F;
    // A preset process (services.exe, id 36 with its low bits) through the
    // caller: its made-up image first, at most six records.
    std::uint64_t snapshot = Snapshot(f, kSnapModule, 39);
    ASSERT_NE(snapshot, Invalid(f));
    std::vector<TModuleRecord> list = Modules(f, s.S, snapshot, false);
    ASSERT_FALSE(list.empty());
    EXPECT_LE(list.size(), 6u);
    EXPECT_EQ(list[0].Base, 0x400000u);
    EXPECT_EQ(list[0].Size, 0x3000u);
    EXPECT_EQ(list[0].Usage, 0xFFFFu);
    EXPECT_EQ(list[0].Name, "services.exe");
    EXPECT_EQ(list[0].Path, "C:\\WINDOWS\\system32\\services.exe");
    EXPECT_EQ(Modules(f, s.S, Snapshot(f, kSnapModule, 500), false)[0].Path, "C:\\WINDOWS\\explorer.exe");
    // The idle process is asked for as id 1, which drops to 0 once the low bits are ignored; a
    // plain 0 would mean the caller itself. The System process gives a different error for each
    // list: 8 (not enough memory) for modules, 6 (invalid handle) for heaps. 5 is access denied
    // and 87 an invalid parameter.
    struct Case {
      const char* Name;
      std::uint32_t Flags, Id, Error;
    } cases[] = {
        {"the idle process, modules", kSnapModule, 0 + 1, 8},
        {"the System process, modules", kSnapModule, 4, 8},
        {"the System process, heaps", kSnapHeapList, 4, 6},
        {"csrss.exe without the debug privilege", kSnapModule, 20, 5},
        {"an id no process has", kSnapModule, 0x7000, 87 + 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      const TApiCallResult r = f.Call("kernel32!CreateToolhelp32Snapshot", {c.Flags, c.Id});
      EXPECT_EQ(r.Rax, Invalid(f));
      EXPECT_EQ(r.LastError, c.Error);
    }
    // Index 20 is SeDebugPrivilege's number and has nothing to do with csrss.exe's process id,
    // also 20. Only the enabled bit is added, and the same request that failed with error 5 above
    // must now succeed.
    f.Process->Token->Privileges[20] |= EMU_PRIV_ENABLED;
    snapshot = Snapshot(f, kSnapModule, 20);
    ASSERT_NE(snapshot, Invalid(f));
    EXPECT_EQ(Modules(f, s.S, snapshot, true)[0].Name, "csrss.exe");
    // A real child: its own modules, named for its id.
    ASSERT_EQ(s.CreateA("C:\\Tools\\kid.exe", nullptr).Rax, 1u);
    TEmuProcess* kid = s.ProcessOf(s.PiField(0));
    snapshot = Snapshot(f, kSnapModule, kid->ProcessId);
    ASSERT_NE(snapshot, Invalid(f));
    list = Modules(f, s.S, snapshot, false);
    ASSERT_FALSE(list.empty());
    // The records carry the id of the process the snapshot was taken of, not that of the caller.
    EXPECT_EQ(list[0].Process, kid->ProcessId);
    EXPECT_EQ(list[0].Name, "kid.exe");
  }
}

// Every snapshot's lists are charged to the machine's object budget: a
// guest cannot hold host memory beyond it.
TEST(ToolhelpHandlers, SnapshotsAreChargedToTheObjectBudget) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    TEmuMachine* m = f.Machine();
    // Baseline for the whole test: the charge has to come back to this value after a normal close
    // and again after the failed call.
    const std::uint32_t before = m->ObjectBytes;
    const std::uint64_t snapshot = Snapshot(f, kSnapProcess | kSnapThread);
    ASSERT_NE(snapshot, Invalid(f));
    // At least 168 + 65 * 276 = 18108 bytes. It is a lower bound because this snapshot holds a
    // thread list too.
    EXPECT_GE(m->ObjectBytes - before, 168u + 65 * 276u) << "the record and its process list";
    EXPECT_EQ(f.Call("kernel32!CloseHandle", {snapshot}).Rax, 1u);
    EXPECT_EQ(m->ObjectBytes, before);
    // Leaves 4000 bytes free, well below the 65 * 276 = 17940 that the process list alone needs,
    // so the next snapshot cannot fit.
    m->ObjectBudget = m->ObjectBytes + 4000;
    // Empties the event queue, so that the single event counted below can only come from the
    // failing call.
    f.Events();
    // Called directly because Snapshot expects the call to return. Here the machine stops instead
    // and reports running out of memory to the host, not an error code to the guest.
    const TApiCallResult r = f.Call("kernel32!CreateToolhelp32Snapshot", {kSnapProcess, 0});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Stop, EMU_STEP_STOP);
    const std::vector<TEmuMachineEvent> events = f.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Kind, EMU_EV_OUT_OF_MEMORY);
    // RAX already holds the failure value although the call did not return; the mask lets one
    // comparison serve both bitnesses.
    EXPECT_EQ(f.Cpu->Gpr[CPU_RAX] & 0xFFFFFFFF, 0xFFFFFFFFu);
    EXPECT_EQ(m->ObjectBytes, before) << "nothing stays charged";
  }
}

}  // namespace
