// Process status (psapi) called through the real stubs, in 32-bit and 64-bit
// guests: the process ids with a short array, the modules of a process and
// their names with every buffer size around the name's, the names of an
// opened preset process, the handles and targets refused, and a target
// still starting (asked again later) or held suspended (answered at once).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "api/tests/spawn_fixture.h"
#include "platform/win_constants.h"
#include "machine/images/module.h"
#include "machine/processes/process.h"
#include "machine/run/run_loop.h"

namespace {

// The rights psapi needs of a process it reads.
constexpr std::uint32_t kQueryAndRead = API_PROCESS_QUERY_INFORMATION | API_PROCESS_VM_READ;

std::vector<std::uint32_t> Ids(TApiCallFixture& f, TScratch& s, std::uint32_t bytes, std::uint32_t* returned) {
  const std::uint64_t array = s.Take(bytes + 16), count = s.Cell(0xEEEE);
  f.Poke(array, std::vector<std::uint8_t>(bytes + 16, 0xEE));
  const TApiCallResult r = f.Call("psapi!EnumProcesses", {array, bytes, count});
  EXPECT_EQ(r.Rax, 1u);
  *returned = std::uint32_t(f.PeekLe(count, 4));
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < *returned / 4; ++i) out.push_back(std::uint32_t(f.PeekLe(array + 4 * i, 4)));
  EXPECT_EQ(f.PeekLe(array + *returned, 4), 0xEEEEEEEEu) << "nothing past the ids";
  return out;
}

TEST(PsapiHandlers, ProcessIdsInListOrder) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TSpawnFixture s(is64);
    TApiCallFixture& f = s.F;
    std::uint32_t returned = 0;
    EXPECT_EQ(Ids(f, s.S, 16, &returned), (std::vector<std::uint32_t>{0, 4, 12, 20}));
    EXPECT_EQ(returned, 16u);
    EXPECT_EQ(Ids(f, s.S, 7, &returned).size(), 1u) << "whole ids only";
    EXPECT_TRUE(Ids(f, s.S, 0, &returned).empty());
    EXPECT_EQ(returned, 0u);
    std::vector<std::uint32_t> all = Ids(f, s.S, 4096, &returned);
    ASSERT_EQ(all.size(), 65u);
    EXPECT_EQ(all[63], 500u);
    EXPECT_EQ(all[64], f.Process->ProcessId);
    // An opened preset process is listed once, under its row's id.
    ASSERT_NE(s.Call("kernel32!OpenProcess", {kQueryAndRead, 0, 52}).Rax, 0u);
    all = Ids(f, s.S, 4096, &returned);
    EXPECT_EQ(all.size(), 65u);
    EXPECT_EQ(all[7], 52u);
    // Unwritable arrays are the guest's fault at the call.
    EXPECT_EQ(f.Call("psapi!EnumProcesses", {0x10, 16, s.S.Cell()}).Stop, CPU_FAULT_PF);
    EXPECT_EQ(f.Call("psapi!EnumProcesses", {s.S.Take(16), 16, 0x10}).Stop, CPU_FAULT_PF);
  }
}

TEST(PsapiHandlers, ModulesAndTheirNames) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TApiCallFixture f(is64);
    UseContentProcess(f);
    TScratch s(f);
    const unsigned p = f.PointerSize();
    const std::uint64_t self = is64 ? ~0ULL : 0xFFFFFFFFu;
    std::vector<const TEmuModule*> loaded;
    for (std::uint32_t i = 0; i < f.Process->ModuleCount; ++i)
      if (f.Process->Modules[i].LoadCount) loaded.push_back(&f.Process->Modules[i]);
    ASSERT_GE(loaded.size(), 2u);
    // The bases in slot order, as many as fit; the bytes all would take.
    for (std::uint32_t room : {0u, 1u, 64u}) {
      SCOPED_TRACE(room);
      const std::uint64_t array = s.Bytes(std::vector<std::uint8_t>(64 * 8 + 8, 0xEE)), needed = s.Cell(0xEEEE);
      const TApiCallResult r = f.Call("psapi!EnumProcessModules", {self, array, room * p, needed});
      EXPECT_EQ(r.Rax, 1u);
      EXPECT_EQ(f.PeekLe(needed, 4), loaded.size() * p);
      for (std::uint32_t i = 0; i < loaded.size() && i < room; ++i) EXPECT_EQ(f.PeekLe(array + p * i, p), loaded[i]->Base);
      const std::uint32_t written = room < loaded.size() ? room : std::uint32_t(loaded.size());
      EXPECT_EQ(f.PeekLe(array + p * written, 1), 0xEEu);
    }
    // Names with every buffer size around the name's.
    const std::string base = loaded[0]->BaseName, path = loaded[0]->FullPath;
    struct Case {
      const char* Export;
      std::uint64_t Module;
      std::string Name;
    } cases[] = {
        {"psapi!GetModuleBaseNameA", 0, base},
        {"psapi!GetModuleBaseNameW", loaded[0]->Base, base},
        {"psapi!GetModuleFileNameExA", 0, path},
        {"psapi!GetModuleFileNameExW", loaded[1]->Base, loaded[1]->FullPath},
        {"psapi!GetModuleBaseNameA", loaded[1]->Base, "ntdll.dll"},
    };
    for (const Case& c : cases) {
      const bool wide = std::string(c.Export).back() == 'W';
      const unsigned unit = wide ? 2 : 1;
      const std::uint32_t n = std::uint32_t(c.Name.size());
      for (std::uint32_t size : {0u, 1u, 5u, n, n + 1, n + 40}) {
        SCOPED_TRACE(std::string(c.Export) + " " + std::to_string(size));
        const std::uint64_t buffer = s.Bytes(std::vector<std::uint8_t>(2 * (n + 48), 0xEE));
        const TApiCallResult r = f.Call(c.Export, {self, c.Module, buffer, size});
        const std::uint32_t h = size < n + 1 ? size : n + 1;
        if (h == 0) {
          EXPECT_EQ(r.Rax, 0u);
          EXPECT_EQ(f.PeekLe(buffer, 1), 0xEEu);
          continue;
        }
        EXPECT_EQ(r.Rax, h - 1);
        std::string got;
        for (std::uint32_t k = 0; k + 1 < h; ++k) got.push_back(char(f.PeekLe(buffer + unit * k, unit)));
        EXPECT_EQ(got, c.Name.substr(0, h - 1));
        EXPECT_EQ(f.PeekLe(buffer + unit * (h - 1), unit), 0u) << "terminated";
        EXPECT_EQ(f.PeekLe(buffer + unit * h, 1), 0xEEu) << "nothing past the terminator";
      }
    }
    // A base no loaded module has.
    const TApiCallResult r = f.Call("psapi!GetModuleBaseNameA", {self, 0x12340000, s.Take(64), 64});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_HANDLE);
  }
}

TEST(PsapiHandlers, PresetProcessesAndRefusedTargets) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TSpawnFixture s(is64);
    CreateMachineContent(s.F);
    TApiCallFixture& f = s.F;
    auto open = [&](std::uint32_t access, std::uint32_t id) { return s.Call("kernel32!OpenProcess", {access, 0, id}).Rax; };
    auto name = [&](const char* exportName, std::uint64_t handle, std::uint32_t size, TApiCallResult* result) {
      const std::uint64_t buffer = s.S.Take(600);
      *result = f.Call(exportName, {handle, 0, buffer, size});
      std::string t;
      for (std::uint64_t a = buffer; f.PeekLe(a, 1); ++a) t.push_back(char(f.PeekLe(a, 1)));
      return t;
    };
    TApiCallResult r;
    const std::uint64_t services = open(kQueryAndRead, 36);
    ASSERT_NE(services, 0u);
    // The stand-in has started (in a run, the scheduler would have run it).
    f.Machine()->PresetProcess->LoaderStarted = 1;
    EXPECT_EQ(name("psapi!GetModuleFileNameExA", services, 260, &r), "C:\\WINDOWS\\system32\\services.exe");
    EXPECT_EQ(r.Rax, 32u);
    EXPECT_EQ(name("psapi!GetModuleBaseNameA", services, 260, &r), "services.exe");
    EXPECT_EQ(name("psapi!GetModuleFileNameExA", services, 5, &r), "C:\\W");
    EXPECT_EQ(r.Rax, 4u);
    const std::uint64_t shell = open(kQueryAndRead, 500);
    EXPECT_EQ(name("psapi!GetModuleFileNameExA", shell, 260, &r), "C:\\WINDOWS\\explorer.exe");
    // The System process has no modules to read; a handle without the
    // read right, a closed one and one of another type are refused.
    struct Case {
      const char* Name;
      std::uint64_t Handle;
      std::uint32_t Error;
    } cases[] = {
        {"System", open(kQueryAndRead, EMU_SYSTEM_PROCESS_ID), API_ERROR_PARTIAL_COPY},
        {"no read right", open(API_PROCESS_QUERY_INFORMATION, 36), API_ERROR_ACCESS_DENIED},
        {"no such handle", 0x1230, API_ERROR_INVALID_HANDLE},
        {"an event", f.Call("kernel32!CreateEventA", {0, 0, 0, 0}).Rax, API_ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      for (const char* e : {"psapi!GetModuleBaseNameW", "psapi!GetModuleFileNameExA"}) {
        name(e, c.Handle, 64, &r);
        EXPECT_EQ(r.Rax, 0u);
        EXPECT_EQ(r.LastError, c.Error);
      }
      r = f.Call("psapi!EnumProcessModules", {c.Handle, s.S.Take(64), 64, s.S.Cell()});
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, c.Error);
    }
    // An ended process.
    ASSERT_EQ(s.CreateA("C:\\Tools\\kid.exe", nullptr).Rax, 1u);
    const std::uint64_t kid = s.PiField(0);
    ASSERT_EQ(s.Call("kernel32!TerminateProcess", {kid, 3}).Rax, 1u);
    name("psapi!GetModuleBaseNameA", kid, 64, &r);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED) << "STATUS_PROCESS_IS_TERMINATING";
  }
}

// A target that has not started: the call gives way and is asked again;
// one whose threads are all suspended answers at once (no livelock).
TEST(PsapiHandlers, ATargetStillStartingIsAskedAgainButASuspendedOneIsNot) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TSpawnFixture s(is64);
    CreateMachineContent(s.F);
    TApiCallFixture& f = s.F;
    ASSERT_EQ(s.CreateA("C:\\Tools\\kid.exe", nullptr).Rax, 1u);
    const std::uint64_t running = s.PiField(0);
    const std::uint64_t buffer = s.S.Take(64);
    TApiCallResult r = f.Call("psapi!GetModuleBaseNameA", {running, 0, buffer, 64});
    EXPECT_FALSE(r.Returned);
    EXPECT_EQ(r.Stop, EMU_STEP_ANSWER_SWITCH);
    std::uint8_t trap[2] = {};
    f.Cpu->AccessMemory(f.Cpu, CPU_ACCESS_READ, f.Cpu->Rip, 2, trap, nullptr);
    EXPECT_EQ(trap[0], 0xF0) << "the call comes again";
    EXPECT_EQ(trap[1], 0xBB);
    // Once the target's loader has started, the same call answers.
    s.ProcessOf(running)->LoaderStarted = 1;
    r = f.Resume(r);
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 7u);
    ASSERT_EQ(s.CreateA("C:\\Tools\\kid.exe", nullptr, kCreateSuspended).Rax, 1u);
    r = f.Call("psapi!GetModuleBaseNameA", {s.PiField(0), 0, buffer, 64});
    EXPECT_TRUE(r.Returned);
    EXPECT_EQ(r.Rax, 7u);
  }
}

}  // namespace
