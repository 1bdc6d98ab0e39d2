// A call fixture with the programs and files the process tests start
// (small programs of the fixture's bitness under several names, command
// files, files that are no image), room for more processes and threads,
// and calls that run on past the events they queue.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/tests/api_call_fixture.h"
#include "api/tests/api_scratch.h"
#include "machine/files/content_store.h"
#include "machine/objects/handle_table.h"
#include "machine/machine.h"
#include "machine/objects/object.h"
#include "machine/tests/loader_fixture.h"
#include "support/pe_builder.h"

// A small program of the fixture's bitness.
inline std::vector<std::uint8_t> Program(bool is64) {
  TPeBuilder pe;
  if (is64) {
    pe.Machine = 0x8664;
    pe.Pe32Plus = true;
    pe.Characteristics = 0x0022;
  }
  pe.Subsystem = 3;
  pe.AddSection(".text", std::vector<std::uint8_t>(0x200, 0xC3));
  return pe.Build();
}

inline std::vector<std::uint8_t> Text(std::size_t size) {
  std::vector<std::uint8_t> t(size, 'x');
  return t;
}

// The fixture with the files the tests start, and room for more processes.
struct TSpawnFixture {
  explicit TSpawnFixture(bool is64) : F(is64), S(F) {
    const std::vector<std::uint8_t> program = Program(is64);
    const std::pair<const char*, std::vector<std::uint8_t>> files[] = {
        {"C:\\Program Files\\App Dir\\my app.exe", program},
        {"C:\\Tools\\kid.exe", program},
        {"C:\\WINDOWS\\system32\\sysapp.exe", program},
        {"C:\\WINDOWS\\system32\\avsys.exe", program},
        {"C:\\WINDOWS\\explorer.exe", program},
        {"C:\\Tools\\run.bat", Text(20)},
        {"C:\\Tools\\big.cmd", Text(300)},
        {"C:\\Tools\\tiny.exe", Text(200)},
        {"C:\\Tools\\notes.txt", Text(300)},
    };
    for (const auto& [path, bytes] : files)
      EXPECT_EQ(EmuCreateVfsFileCopy(F.Machine(), path, bytes.data(), std::uint32_t(bytes.size()), 0),
                0)
          << path;
    F.Machine()->ProcessLimit = 8;
    // The privilege rule asks the machine's current thread.
    F.Machine()->CurrentThread = F.Thread;
    F.Machine()->ThreadLimit = 16;
    F.Events();
  }

  // A STARTUPINFO whose cb and a marker are set, and a PROCESS_INFORMATION
  // filled with 0xCC.
  std::uint64_t StartupInfo() {
    std::vector<std::uint8_t> si(104, 0);
    si[0] = F.Is64 ? 104 : 68;
    si[F.Is64 ? 100 : 64] = 0x5A;
    return S.Bytes(si);
  }
  std::uint64_t ProcessInformation() { return S.Bytes(std::vector<std::uint8_t>(24, 0xCC)); }

  // Calls `name` and lets the thread run on past the events the call queued.
  TApiCallResult Call(const std::string& name, const std::vector<std::uint64_t>& args) {
    Kinds.clear();
    TApiCallResult r = F.Call(name, args);
    for (int i = 0; i < 4 && !r.Returned && r.Stop == EMU_STEP_STOP; ++i) {
      for (const TEmuMachineEvent& e : F.Events()) Kinds += char(e.Kind);
      r = F.Resume(r);
    }
    for (const TEmuMachineEvent& e : F.Events()) Kinds += char(e.Kind);
    return r;
  }

  // CreateProcessA(name, line, 0, 0, FALSE, flags, 0, 0, si, pi).
  TApiCallResult CreateA(const char* name, const char* line, std::uint32_t flags = 0) {
    Pi = ProcessInformation();
    return Call("kernel32!CreateProcessA", {name ? S.Ansi(name) : 0, line ? S.Ansi(line) : 0, 0, 0, 0,
                                            flags, 0, 0, StartupInfo(), Pi});
  }

  std::uint64_t PiField(unsigned index) {
    const unsigned p = F.PointerSize();
    return index < 2 ? F.PeekLe(Pi + index * p, p) : F.PeekLe(Pi + 2 * p + 4 * (index - 2), 4);
  }

  // The process a handle of the caller names.
  TEmuProcess* ProcessOf(std::uint64_t handle) {
    const TEmuHandleEntry* e = EmuGetHandleEntry(F.Process, TEmuHandle(handle));
    return e ? EmuProcessOfObject(e->Object) : nullptr;
  }
  TEmuThread* ThreadOf(std::uint64_t handle) {
    const TEmuHandleEntry* e = EmuGetHandleEntry(F.Process, TEmuHandle(handle));
    return e ? EmuThreadOfObject(e->Object) : nullptr;
  }

  std::uint32_t Processes() {
    std::uint32_t n = 0;
    for (TEmuListEntry* l = F.Machine()->Processes.Next; l != &F.Machine()->Processes; l = l->Next) ++n;
    return n;
  }

  TApiCallFixture F;
  TScratch S;
  std::uint64_t Pi = 0;
  std::string Kinds;
};

// The machine's initial content with the built-in DLL images: processes made
// from then on have their image and ntdll mapped. The fixture's program is
// placed where the fixture's own processes find their image.
inline void CreateMachineContent(TApiCallFixture& f) {
  TEmuMachine* m = f.Machine();
  m->BuiltinImages = LoaderTestImages;
  EmuCreateMachineContent(m);
  const std::vector<std::uint8_t> program = Program(f.Is64);
  EmuCreateVfsFileCopy(m, "C:\\dir\\sample.exe", program.data(), std::uint32_t(program.size()), 0);
}

// Content as above, and a new process of it (with a thread) as the
// fixture's own: calls, scratch memory and the current thread are its.
inline void UseContentProcess(TApiCallFixture& f) {
  CreateMachineContent(f);
  TEmuProcess* p = f.NewProcess();
  TEmuThread* t = p ? f.NewThread(p) : nullptr;
  if (!t) return;
  f.Process = p;
  f.Thread = t;
  f.Cpu = &t->Cpu;
  f.Machine()->CurrentThread = t;
}
