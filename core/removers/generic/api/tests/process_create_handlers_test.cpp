// Process creation and opening called through the real stubs, in 32-bit
// and 64-bit guests: CreateProcess and its relatives finding images in the
// machine's file system (quoted and unquoted names with blanks, ".exe"
// added, command files, files that are no image), the child and handles
// they give, debugged and suspended children, a child that cannot get its
// first thread, WinExec and LoadModule, and the open calls by id with the
// preset processes, the privilege rule and the access granted.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "api/tests/spawn_fixture.h"
#include "platform/win_constants.h"
#include "machine/run/api_trace.h"
#include "machine/files/content_store.h"
#include "machine/objects/handle_table.h"
#include "machine/machine.h"
#include "machine/objects/object.h"
#include "support/pe_builder.h"

namespace {


constexpr std::uint32_t kDebugProcess = 0x1;
constexpr std::uint32_t kDebugOnlyThisProcess = 0x2;

TEST(ProcessCreateHandlers, CreateProcessMakesTheChildAndGivesBothHandles) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TSpawnFixture s(is64);
    const std::uint64_t si = s.StartupInfo();
    s.Pi = s.ProcessInformation();
    const std::string line = "\"C:\\Program Files\\App Dir\\my app.exe\" -x 1";
    const TApiCallResult r = s.Call("kernel32!CreateProcessW",
                                    {0, s.S.Wide(line), 0, 0, 0, 0, 0, 0, si, s.Pi});
    ASSERT_TRUE(r.Returned);
    ASSERT_EQ(r.Rax, 1u);
    EXPECT_EQ(s.Kinds, std::string(1, char(EMU_EV_PROCESS_CREATED)));
    TEmuProcess* child = s.ProcessOf(s.PiField(0));
    TEmuThread* thread = s.ThreadOf(s.PiField(1));
    ASSERT_NE(child, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->Process, child);
    EXPECT_EQ(s.PiField(2), child->ProcessId);
    EXPECT_EQ(s.PiField(3), thread->ThreadId);
    EXPECT_STREQ(child->ImagePath, "C:\\Program Files\\App Dir\\my app.exe");
    EXPECT_STREQ(child->CommandLine, line.c_str());
    EXPECT_EQ(child->ParentProcessId, s.F.Process->ProcessId);
    EXPECT_EQ(child->Parent, s.F.Process);
    EXPECT_EQ(child->PriorityClass, 2u);
    EXPECT_EQ(child->DebugPort, 0u);
    EXPECT_EQ(thread->SuspendCount, 0u);
    EXPECT_EQ(thread->FirstThread, 1u);
    EXPECT_EQ(thread->StartAddress, child->EntryPoint);
    EXPECT_EQ(thread->Argument, child->PebAddress);
    // The handles: every right, and the ids they were made for.
    const TEmuHandleEntry* pe = EmuGetHandleEntry(s.F.Process, TEmuHandle(s.PiField(0)));
    const TEmuHandleEntry* te = EmuGetHandleEntry(s.F.Process, TEmuHandle(s.PiField(1)));
    EXPECT_EQ(pe->Access, 0x1F0FFFu);
    EXPECT_EQ(pe->ClientId, child->ProcessId);
    EXPECT_EQ(te->Access, 0x1F03FFu);
    EXPECT_EQ(te->ClientId, thread->ThreadId);
    // The child keeps its creator's STARTUPINFO.
    ASSERT_EQ(child->HasStartupInfo, 1u);
    EXPECT_EQ(child->StartupInfo[0], is64 ? 104u : 68u);
    EXPECT_EQ(child->StartupInfo[is64 ? 100 : 64], 0x5Au);
    // The child runs under the caller's rules: the process handle waits for
    // it and reads its exit code.
    const std::uint64_t code = s.S.Cell();
    EXPECT_EQ(s.Call("kernel32!GetExitCodeProcess", {s.PiField(0), code}).Rax, 1u);
    EXPECT_EQ(s.F.PeekLe(code, 4), 259u);
  }
}

TEST(ProcessCreateHandlers, ImageNamesAreFoundAsWindowsFindsThem) {
  struct Case {
    const char* Name;
    const char* Application;
    const char* Line;
    std::uint32_t Answer;
    std::uint32_t Error;
    const char* Image;  // the child's image, or null: no child
    const char* CommandLine;
  } cases[] = {
      {"quoted name with blanks", nullptr, "\"C:\\Program Files\\App Dir\\my app.exe\" -x", 1, 0,
       "C:\\Program Files\\App Dir\\my app.exe", "\"C:\\Program Files\\App Dir\\my app.exe\" -x"},
      {"unquoted name with blanks", nullptr, "C:\\Program Files\\App Dir\\my app.exe -x", 1, 0,
       "C:\\Program Files\\App Dir\\my app.exe", "C:\\Program Files\\App Dir\\my app.exe -x"},
      {"application name without extension", "C:\\Tools\\kid", nullptr, 1, 0, "C:\\Tools\\kid.exe",
       "C:\\Tools\\kid"},
      {"application name and command line", "C:\\Tools\\kid.exe", "other words", 1, 0,
       "C:\\Tools\\kid.exe", "other words"},
      {"leading blanks before a quote", nullptr, "  \"C:\\Tools\\kid.exe\"", 1, 0, "C:\\Tools\\kid.exe",
       "  \"C:\\Tools\\kid.exe\""},
      {"a bare name in the system folder", nullptr, "sysapp arg", 1, 0,
       "C:\\WINDOWS\\system32\\sysapp.exe", "sysapp arg"},
      {"a small command file", nullptr, "C:\\Tools\\run.bat", 1, 0, nullptr, nullptr},
      {"a command file that is no image", nullptr, "C:\\Tools\\big.cmd arg", 1, 193, nullptr, nullptr},
      {"a missing command file", nullptr, "C:\\Tools\\missing.bat", 0, 2, nullptr, nullptr},
      {"a missing program", nullptr, "C:\\Tools\\missing.exe", 0, 2, nullptr, nullptr},
      {"a 200-byte program", nullptr, "C:\\Tools\\tiny.exe", 0, 0, nullptr, nullptr},
      {"a text file", nullptr, "C:\\Tools\\notes.txt", 0, 193, nullptr, nullptr},
  };
  for (bool is64 : {false, true}) {
    TSpawnFixture s(is64);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name + CallMode(is64));
      const std::uint32_t before = s.Processes();
      const std::uint32_t handles = s.F.Process->HandleTable.InUse;
      const TApiCallResult r = s.CreateA(c.Application, c.Line);
      ASSERT_TRUE(r.Returned);
      EXPECT_EQ(r.Rax, c.Answer);
      EXPECT_EQ(r.LastError, c.Answer ? (c.Image ? TApiCallFixture::kErrorBefore : c.Error) : c.Error);
      if (!c.Image) {
        EXPECT_EQ(s.Processes(), before);
        EXPECT_EQ(s.F.Process->HandleTable.InUse, handles);
        EXPECT_EQ(s.Kinds.find(char(EMU_EV_PROCESS_CREATED)), std::string::npos);
        // A command file "started" without a process hands out no handles:
        // the record is all zero. A failure leaves it alone.
        for (unsigned i = 0; i < 4; ++i) {
          const std::uint64_t untouched = i < 2 && is64 ? 0xCCCCCCCCCCCCCCCCull : 0xCCCCCCCCull;
          EXPECT_EQ(s.PiField(i), c.Answer ? 0u : untouched);
        }
        continue;
      }
      TEmuProcess* child = s.ProcessOf(s.PiField(0));
      ASSERT_NE(child, nullptr);
      EXPECT_STREQ(child->ImagePath, c.Image);
      EXPECT_STREQ(child->CommandLine, c.CommandLine);
      // Ended at once, so the next case has room.
      EXPECT_EQ(s.Call("kernel32!TerminateProcess", {s.PiField(0), 7}).Rax, 1u);
      s.Call("kernel32!CloseHandle", {s.PiField(0)});
      s.Call("kernel32!CloseHandle", {s.PiField(1)});
    }
  }
}

TEST(ProcessCreateHandlers, BadArgumentsFailBeforeAnythingIsMade) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TSpawnFixture s(is64);
    const std::uint32_t before = s.Processes();
    const std::uint64_t name = s.S.Ansi("C:\\Tools\\kid.exe");
    // Neither a name nor a command line; no PROCESS_INFORMATION.
    TApiCallResult r = s.Call("kernel32!CreateProcessA", {0, 0, 0, 0, 0, 0, 0, 0, s.StartupInfo(), s.ProcessInformation()});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    r = s.Call("kernel32!CreateProcessA", {name, 0, 0, 0, 0, 0, 0, 0, s.StartupInfo(), 0});
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    // No STARTUPINFO: a fault at address 0; an unwritable
    // PROCESS_INFORMATION: a fault before anything is made.
    r = s.Call("kernel32!CreateProcessA", {name, 0, 0, 0, 0, 0, 0, 0, 0, s.ProcessInformation()});
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
    EXPECT_EQ(s.F.Cpu->Cr[2], 0u);
    r = s.Call("kernel32!CreateProcessA", {name, 0, 0, 0, 0, 0, 0, 0, s.StartupInfo(), 0x10});
    EXPECT_EQ(r.Stop, CPU_FAULT_PF);
    EXPECT_EQ(s.F.Cpu->Cr[2], 0x10u);
    // An unquoted name that never fits a path.
    r = s.CreateA(nullptr, ("C:\\" + std::string(300, 'a')).c_str());
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_BAD_PATHNAME) << "STATUS_OBJECT_PATH_INVALID";
    EXPECT_EQ(s.Processes(), before);
    // The machine's thread limit: out of memory, and the run stops.
    s.F.Machine()->ThreadLimit = s.F.Machine()->LiveThreads;
    r = s.F.Call("kernel32!CreateProcessA", {name, 0, 0, 0, 0, 0, 0, 0, s.StartupInfo(), s.ProcessInformation()});
    EXPECT_EQ(r.Stop, EMU_STEP_STOP);
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_NO_SYSTEM_RESOURCES);
    EXPECT_EQ(s.Processes(), before);
  }
}

TEST(ProcessCreateHandlers, SuspendedAndDebuggedChildren) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TSpawnFixture s(is64);
    TApiCallResult r = s.CreateA("C:\\Tools\\kid.exe", nullptr, kCreateSuspended | kDebugProcess);
    ASSERT_EQ(r.Rax, 1u);
    TEmuProcess* child = s.ProcessOf(s.PiField(0));
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(s.ThreadOf(s.PiField(1))->SuspendCount, 1u);
    EXPECT_EQ(child->DebugPort, 0x230u);
    EXPECT_EQ(child->Debugger, s.F.Thread);
    EXPECT_EQ(child->DebugChildren, 1u);
    EXPECT_EQ(s.F.PeekLe(child->PebAddress + 2, 1, child), 1u) << "PEB BeingDebugged";
    // The debug classes of the child, asked through its handle.
    const std::uint64_t out = s.S.Cell(), length = s.S.Cell();
    r = s.Call("ntdll!NtQueryInformationProcess", {s.PiField(0), 7, out, s.F.PointerSize(), length});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(s.F.PeekLe(out, s.F.PointerSize()), is64 ? ~0ULL : 0xFFFFFFFFu);
    r = s.Call("ntdll!NtQueryInformationProcess", {s.PiField(0), 31, out, 4, length});
    EXPECT_EQ(s.F.PeekLe(out, 4), 0u) << "debugged";
    // Only this process: its own children are not debugged with it.
    r = s.CreateA("C:\\Tools\\kid.exe", nullptr, kDebugOnlyThisProcess);
    TEmuProcess* second = s.ProcessOf(s.PiField(0));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->DebugPort, 0x230u);
    EXPECT_EQ(second->DebugChildren, 0u);
    // A thread debugs two processes at most.
    r = s.CreateA("C:\\Tools\\kid.exe", nullptr, kDebugProcess);
    ASSERT_EQ(r.Rax, 1u);
    TEmuProcess* third = s.ProcessOf(s.PiField(0));
    EXPECT_EQ(third->DebugPort, 0u);
    EXPECT_EQ(third->Debugger, nullptr);
    EXPECT_EQ(s.F.PeekLe(third->PebAddress + 2, 1, third), 0u);
  }
}

// The child is made, then its first thread cannot be, or the caller cannot
// take the thread's handle: nothing of the child stays (no process, no
// handle, no event), while an event the client has not taken stays queued.
TEST(ProcessCreateHandlers, AChildWithoutItsFirstThreadLeavesNothingBehind) {
  for (bool is64 : {false, true}) {
    for (bool handleFails : {false, true}) {
      SCOPED_TRACE(CallMode(is64) + (handleFails ? ", the thread's handle fails" : ", the thread fails"));
      TSpawnFixture s(is64);
      const std::uint64_t name = s.S.Ansi("C:\\Tools\\kid.exe");
      const std::uint64_t si = s.StartupInfo(), pi = s.ProcessInformation();
      TEmuMachine* m = s.F.Machine();
      std::vector<TEmuHandle> filler;
      if (handleFails) {
        // One free entry: the process handle takes it.
        TEmuHandleTable& table = s.F.Process->HandleTable;
        while (table.InUse + 1 < table.Limit) {
          TEmuHandle h = 0;
          ASSERT_EQ(EmuCreateHandle(s.F.Process, s.F.Process->Object, 0x400, 0, 0, &h), 0);
          EmuReferenceObject(s.F.Process->Object);
          filler.push_back(h);
        }
      } else {
        // Object memory for the process and its token, not for a thread.
        m->ObjectBudget = m->ObjectBytes + 22408 + 136 + 64;
      }
      ASSERT_NE(EmuQueueMachineEvent(m, EMU_EV_IDLE), nullptr);
      const std::uint32_t before = s.Processes();
      const std::uint32_t handles = s.F.Process->HandleTable.InUse;
      const std::uint32_t objects = m->ObjectCount;
      const std::uint32_t running = m->RunningProcesses;
      const TApiCallResult r = s.F.Call("kernel32!CreateProcessA", {name, 0, 0, 0, 0, 0, 0, 0, si, pi});
      EXPECT_EQ(r.Stop, EMU_STEP_STOP) << "out of memory";
      EXPECT_EQ(r.Rax, 0u);
      EXPECT_EQ(r.LastError, API_ERROR_NO_SYSTEM_RESOURCES);
      EXPECT_EQ(s.Processes(), before);
      EXPECT_EQ(s.F.Process->HandleTable.InUse, handles);
      EXPECT_EQ(m->ObjectCount, objects);
      EXPECT_EQ(m->RunningProcesses, running);
      std::string kinds;
      for (const TEmuMachineEvent& e : s.F.Events()) kinds += char(e.Kind);
      EXPECT_EQ(kinds, std::string({char(EMU_EV_IDLE), char(EMU_EV_OUT_OF_MEMORY)}));
      for (TEmuHandle h : filler) EmuCloseHandle(s.F.Process, h);
    }
  }
}

TEST(ProcessCreateHandlers, WinExecAndLoadModuleAnswerWhetherTheProgramStarted) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TSpawnFixture s(is64);
    const std::uint32_t handles = s.F.Process->HandleTable.InUse;
    TApiCallResult r = s.Call("kernel32!WinExec", {s.S.Ansi("C:\\Tools\\kid.exe /w"), 0});
    EXPECT_EQ(r.Rax, 42u);
    EXPECT_EQ(s.Kinds, std::string(1, char(EMU_EV_PROCESS_CREATED)));
    EXPECT_EQ(s.F.Process->HandleTable.InUse, handles) << "both handles closed";
    r = s.Call("kernel32!WinExec", {s.S.Ansi("C:\\Tools\\missing.exe"), 0});
    EXPECT_EQ(r.Rax, 2u);
    EXPECT_EQ(r.LastError, API_ERROR_FILE_NOT_FOUND);
    // With the API trace on: the call's code, no application name, the
    // command line's hash.
    s.F.Machine()->TraceFlags = EMU_TRACE_API;
    const std::uint32_t traced = s.F.Process->TraceCount;
    const std::string line = "C:\\Tools\\missing.exe /t";
    s.Call("kernel32!WinExec", {s.S.Ansi(line), 0});
    s.F.Machine()->TraceFlags = 0;
    ASSERT_EQ(s.F.Process->TraceCount, traced + 3);
    EXPECT_EQ(s.F.Process->TraceEntries[traced], 4991u);
    EXPECT_EQ(s.F.Process->TraceEntries[traced + 1], 0u);
    EXPECT_EQ(s.F.Process->TraceEntries[traced + 2],
              std::uint16_t(EmuApiTraceHash(line.data(), line.size())));
    // LoadModule: the name, then the command tail after its length byte.
    const unsigned p = s.F.PointerSize();
    const std::uint64_t tail = s.S.Ansi(std::string("\x05") + " -abc");
    const std::uint64_t block = s.S.Take(4 * p);
    s.F.PokeLe(block, 0, p);
    s.F.PokeLe(block + p, tail, p);
    const std::uint32_t before = s.Processes();
    r = s.Call("kernel32!LoadModule", {s.S.Ansi("C:\\Tools\\kid.exe"), block});
    EXPECT_EQ(r.Rax, 42u);
    ASSERT_EQ(s.Processes(), before + 1);
    TEmuProcess* child = reinterpret_cast<TEmuProcess*>(reinterpret_cast<char*>(s.F.Machine()->Processes.Prev) -
                                                        offsetof(TEmuProcess, MachineLinks));
    EXPECT_STREQ(child->CommandLine, "C:\\Tools\\kid.exe -abc");
    EXPECT_EQ(s.F.Process->HandleTable.InUse, handles);
    // CreateProcessInternalA: a token handle in front, another at the end.
    const std::uint64_t pi = s.ProcessInformation();
    r = s.Call("kernel32!CreateProcessInternalA",
               {0x1234, s.S.Ansi("C:\\Tools\\kid.exe"), 0, 0, 0, 0, 0, 0, 0, s.StartupInfo(), pi, 0});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_NE(s.F.PeekLe(pi + 2 * p, 4), 0xCCCCCCCCu);
    const std::uint64_t piW = s.ProcessInformation();
    r = s.Call("kernel32!CreateProcessInternalW",
               {0, 0, s.S.Wide("C:\\Tools\\kid.exe -w"), 0, 0, 0, 0, 0, 0, s.StartupInfo(), piW, 0});
    EXPECT_EQ(r.Rax, 1u);
    TEmuProcess* wide = s.ProcessOf(s.F.PeekLe(piW, p));
    ASSERT_NE(wide, nullptr);
    EXPECT_STREQ(wide->CommandLine, "C:\\Tools\\kid.exe -w");
  }
}

// ---------------------------------------------------------------------------
// Opening by id.

std::uint32_t OpenProcess(TSpawnFixture& s, std::uint32_t access, std::uint32_t id,
                          TApiCallResult* result = nullptr) {
  const TApiCallResult r = s.Call("kernel32!OpenProcess", {access, 0, id});
  if (result) *result = r;
  return std::uint32_t(r.Rax);
}

TEST(ProcessOpenHandlers, PresetProcessesBecomeOneStandInProcess) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TSpawnFixture s(is64);
    TEmuMachine* m = s.F.Machine();
    const std::uint32_t before = s.Processes();
    const std::uint32_t first = OpenProcess(s, 0x1F0FFF, 36);
    ASSERT_NE(first, 0u);
    ASSERT_NE(m->PresetProcess, nullptr);
    EXPECT_EQ(s.Processes(), before + 1);
    EXPECT_EQ(m->PresetProcess->ProcessId, 36u);
    EXPECT_EQ(s.ProcessOf(first), m->PresetProcess);
    EXPECT_EQ(EmuGetHandleEntry(s.F.Process, first)->ClientId, 36u);
    // Another preset id: the same process, now under that id.
    const std::uint32_t second = OpenProcess(s, 0x400, 46);  // 44 with its low bits
    ASSERT_NE(second, 0u);
    EXPECT_EQ(s.ProcessOf(second), m->PresetProcess);
    EXPECT_EQ(m->PresetProcess->ProcessId, 44u);
    EXPECT_EQ(s.Processes(), before + 1);
    // The System process (id 6 is 4) shows no PEB.
    const std::uint32_t system = OpenProcess(s, 0x400, 6);
    ASSERT_NE(system, 0u);
    EXPECT_EQ(EmuGetHandleEntry(s.F.Process, system)->ClientId, 4u);
    const unsigned p = s.F.PointerSize();
    const std::uint64_t info = s.S.Take(6 * p);
    TApiCallResult r = s.Call("ntdll!NtQueryInformationProcess", {system, 0, info, 6 * p, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(s.F.PeekLe(info + p, p), 0u);
    r = s.Call("ntdll!NtQueryInformationProcess", {second, 0, info, 6 * p, 0});
    EXPECT_NE(s.F.PeekLe(info + p, p), 0u);
    // A preset thread id: the stand-in's thread, under that id.
    r = s.Call("kernel32!OpenThread", {0x40, 0, 48});
    ASSERT_NE(r.Rax, 0u);
    EXPECT_EQ(s.ThreadOf(r.Rax), m->PresetThread);
    EXPECT_EQ(m->PresetThread->ThreadId, 48u);
    EXPECT_EQ(s.Processes(), before + 1);
    // Ended through a handle, it ends under the id that handle was opened
    // for; the next open makes a new stand-in.
    TEmuProcess* standIn = m->PresetProcess;
    r = s.Call("kernel32!TerminateProcess", {first, 5});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(standIn->ProcessId, 36u);
    EXPECT_EQ(standIn->ExitStatus, 5u);
    EXPECT_EQ(m->PresetProcess, nullptr);
    const std::uint32_t again = OpenProcess(s, 0x400, 52);
    ASSERT_NE(again, 0u);
    ASSERT_NE(m->PresetProcess, nullptr);
    EXPECT_NE(m->PresetProcess, standIn);
    EXPECT_EQ(m->PresetProcess->ProcessId, 52u);
  }
}

TEST(ProcessOpenHandlers, IdsRightsAndThePrivilegeRule) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TSpawnFixture s(is64);
    TApiCallResult r;
    // Ids no process has, and id 0.
    EXPECT_EQ(OpenProcess(s, 0x400, 0, &r), 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenProcess(s, 0x400, 0x7FFFFFF0, &r), 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
    // The subsystem server needs the debug privilege enabled.
    EXPECT_EQ(OpenProcess(s, 0x400, 20, &r), 0u);
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    s.F.Process->Token->Privileges[20] |= EMU_PRIV_ENABLED;
    EXPECT_NE(OpenProcess(s, 0x400, 20, &r), 0u);
    // A real process: the access as asked (generic rights mapped), the
    // inherit flag, and nothing without any right.
    const std::uint32_t self = s.F.Process->ProcessId;
    std::uint32_t h = OpenProcess(s, 0x80000000u, self);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(EmuGetHandleEntry(s.F.Process, h)->Access, 0x20410u);
    EXPECT_EQ(EmuGetHandleEntry(s.F.Process, h)->Attributes, 0u);
    r = s.Call("kernel32!OpenProcess", {0x400, 1, self});
    EXPECT_EQ(EmuGetHandleEntry(s.F.Process, std::uint32_t(r.Rax))->Attributes, 2u);
    EXPECT_EQ(OpenProcess(s, 0, self, &r), 0u);
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    // Opened without PROCESS_VM_WRITE (and PROCESS_CREATE_THREAD): read,
    // but never written or given threads.
    const std::uint32_t reader = OpenProcess(s, 0x10 | 0x400, self);
    const std::uint64_t cell = s.S.Cell(0x11223344), copy = s.S.Cell();
    r = s.Call("kernel32!ReadProcessMemory", {reader, cell, copy, 4, 0});
    EXPECT_EQ(r.Rax, 1u);
    EXPECT_EQ(s.F.PeekLe(copy, 4), 0x11223344u);
    r = s.Call("kernel32!WriteProcessMemory", {reader, cell, s.S.Cell(7), 4, 0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    EXPECT_EQ(s.F.PeekLe(cell, 4), 0x11223344u);
    r = s.Call("kernel32!CreateRemoteThread", {reader, 0, 0, 0x401000, 0, 0, 0});
    EXPECT_EQ(r.LastError, API_ERROR_ACCESS_DENIED);
    // Threads by id.
    const std::uint32_t tid = s.F.Thread->ThreadId;
    r = s.Call("kernel32!OpenThread", {0x40, 0, tid});
    ASSERT_NE(r.Rax, 0u);
    EXPECT_EQ(s.ThreadOf(r.Rax), s.F.Thread);
    EXPECT_EQ(EmuGetHandleEntry(s.F.Process, std::uint32_t(r.Rax))->ClientId, tid);
    r = s.Call("kernel32!OpenThread", {0x40, 0, 0x7FFFFFF0});
    EXPECT_EQ(r.Rax, 0u);
    EXPECT_EQ(r.LastError, API_ERROR_INVALID_PARAMETER);
  }
}

TEST(ProcessOpenHandlers, NtOpenChecksItsArgumentsAndWritesTheHandle) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(CallMode(is64));
    TSpawnFixture s(is64);
    const unsigned p = s.F.PointerSize();
    auto attributes = [&](std::uint32_t length, std::uint32_t flags = 0) {
      const std::uint64_t oa = s.S.Take(6 * p);
      s.F.PokeLe(oa, length, 4);
      s.F.PokeLe(oa + 3 * p, flags, 4);
      return oa;
    };
    auto clientId = [&](std::uint64_t pid, std::uint64_t tid) {
      const std::uint64_t cid = s.S.Take(2 * p);
      s.F.PokeLe(cid, pid, p);
      s.F.PokeLe(cid + p, tid, p);
      return cid;
    };
    const std::uint32_t size = 6 * p;
    const std::uint32_t pid = s.F.Process->ProcessId, tid = s.F.Thread->ThreadId;
    struct Case {
      const char* Name;
      const char* Export;
      std::uint64_t Out, Attributes, ClientId;
      std::uint32_t Status;
    } cases[] = {
        {"process", "ntdll!NtOpenProcess", s.S.Cell(), attributes(size), clientId(pid, 0), 0},
        {"process by its thread", "ntdll!NtOpenProcess", s.S.Cell(), attributes(size), clientId(pid, tid), 0},
        {"misaligned client id", "ntdll!NtOpenProcess", s.S.Cell(), attributes(size), clientId(pid, 0) + 2,
         0x80000002},
        {"attributes length 0", "ntdll!NtOpenProcess", s.S.Cell(), attributes(0), clientId(pid, 0), 0xC000000D},
        {"no client id", "ntdll!NtOpenProcess", s.S.Cell(), attributes(size), 0, 0xC0000030},
        {"client id 0, 0", "ntdll!NtOpenProcess", s.S.Cell(), attributes(size), clientId(0, 0), 0xC000000D},
        {"no attributes", "ntdll!NtOpenProcess", s.S.Cell(), 0, clientId(pid, 0), 0xC0000005},
        {"an invalid attribute", "ntdll!NtOpenProcess", s.S.Cell(), attributes(size, 0x10), clientId(pid, 0),
         0xC000000D},
        {"unwritable handle", "ntdll!NtOpenProcess", 0x10, attributes(size), clientId(pid, 0), 0xC0000005},
        {"thread", "ntdll!NtOpenThread", s.S.Cell(), attributes(size), clientId(0, tid), 0},
        {"thread of another process", "ntdll!NtOpenThread", s.S.Cell(), attributes(size), clientId(pid + 4, tid),
         0xC000000B},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      const std::uint32_t handles = s.F.Process->HandleTable.InUse;
      const bool thread = std::string(c.Export) == "ntdll!NtOpenThread";
      const TApiCallResult r = s.Call(c.Export, {c.Out, thread ? 0x40u : 0x400u, c.Attributes, c.ClientId});
      EXPECT_EQ(r.Rax, c.Status);
      if (c.Status != 0) {
        EXPECT_EQ(s.F.Process->HandleTable.InUse, handles) << "no handle left behind";
        continue;
      }
      const std::uint64_t handle = s.F.PeekLe(c.Out, p);
      const TEmuHandleEntry* e = EmuGetHandleEntry(s.F.Process, TEmuHandle(handle));
      ASSERT_NE(e, nullptr);
      if (thread)
        EXPECT_EQ(EmuThreadOfObject(e->Object), s.F.Thread);
      else
        EXPECT_EQ(EmuProcessOfObject(e->Object), s.F.Process);
    }
  }
}

}  // namespace
