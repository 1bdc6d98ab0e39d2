// The loader over a machine with its initial content: the first process
// started from the start record (built-in program, ntdll, the routines the
// process records), its start-up (process heap, loader data, kernel32, the
// three guest loader lists), modules by name and slot, the dummy DLL, the
// on-demand stubs of dummy DLLs, forwarders into emulated DLLs, the start
// failures, and the stand-in process of the preset table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "loader_fixture.h"
#include "machine/run/run_loop.h"
#include "machine/memory/section.h"
#include "machine/files/vfs.h"
#include "support/pe_builder.h"

namespace {

class ProcessStart : public ::testing::TestWithParam<bool> {};

TEST_P(ProcessStart, BuiltInProgramMapsNtdllAndStartsItsLoader) {
  const bool is64 = GetParam();
  TLoaderMachine f(is64);
  f.CreateContent();
  ASSERT_EQ(f.Start("C:\\WINDOWS\\system32\\cmd.exe"), 0);
  ASSERT_NE(f.Process, nullptr);
  ASSERT_NE(f.Thread, nullptr);
  TEmuProcess* p = f.Process;
  TEmuModule* main = f.Slot(0);
  TEmuModule* ntdll = f.Slot(1);
  EXPECT_STREQ(main->FullPath, "C:\\WINDOWS\\system32\\cmd.exe");
  EXPECT_EQ(main->LoadCount, 0xFFFFu);
  EXPECT_EQ(p->MainModule, main);
  // ntdll lies where its image wants to be, and the process knows its routines.
  const TApiDllRow& ntRow = g_ApiDllRows[0];
  ASSERT_NE(ntdll->LoadCount, 0u);
  EXPECT_EQ(ntdll->Base, is64 ? ntRow.Base64 : ntRow.Base32);
  EXPECT_EQ(p->NtdllBase, ntdll->Base);
  if (is64) {
    EXPECT_EQ(p->KiUserApcDispatcher, ntdll->Base + 0x1000);
    EXPECT_EQ(p->KiUserExceptionDispatcher, ntdll->Base + 0x101F);
    EXPECT_EQ(p->LdrInitializeThunk, ntdll->Base + 0x1060);
    EXPECT_EQ(p->NtdllInternalRoutine, ntdll->Base + 0x8D24);
  } else {
    EXPECT_EQ(p->KiFastSystemCall, ntdll->Base + 0x1010);
    EXPECT_EQ(p->LdrInitializeThunk, ntdll->Base + 0x1068);
    EXPECT_EQ(p->NtdllInternalRoutine, ntdll->Base + 0x784C);
    // The system-call pair in the shared user page.
    EXPECT_EQ(f.Read(0x7FFE0300, 4), p->KiFastSystemCall);
    EXPECT_EQ(f.Read(0x7FFE0304, 4), p->KiFastSystemCallRet);
  }
  // The exported routines of the image really are there.
  std::int32_t index = -1;
  const TApiExport* ldrThunk = CatalogueRecord(1, "LdrInitializeThunk", &index);
  ASSERT_NE(ldrThunk, nullptr);
  EXPECT_EQ(ntdll->Base + (is64 ? ldrThunk->StubOffset64 : ldrThunk->StubOffset32), p->LdrInitializeThunk);
  // The PEB names the mapped image; the first thread starts at its entry
  // with the PEB as argument.
  EXPECT_EQ(f.Pointer(p->PebAddress + (is64 ? 0x10 : 0x08)), main->Base);
  EXPECT_EQ(f.Thread->StartAddress, main->EntryPoint);
  EXPECT_EQ(f.Thread->Argument, p->PebAddress);
  EXPECT_EQ(p->StartedByClient, 1);
  EXPECT_EQ(p->ParentProcessId, 500u);

  // The machine reported the mapped images, main image first.
  std::vector<std::string> mapped;
  for (TEmuMachineEvent* e = f.Machine->EventHead; e; e = e->Next)
    if (e->Kind == EMU_EV_IMAGE_MAPPED) {
      mapped.push_back(e->ImageInfo.Path);
      EXPECT_EQ(e->ImageInfo.OwnerProcess, p);
      if (e->ImageInfo.ModuleIndex == 0) {
        EXPECT_EQ(e->ImageInfo.Base, main->Base);
        EXPECT_EQ(e->ImageInfo.EntryPoint, main->EntryPoint);
        EXPECT_EQ(e->ImageInfo.ImageSize, main->ImageSize);
      }
    }
  ASSERT_EQ(mapped.size(), 2u);
  EXPECT_EQ(mapped[0], "C:\\WINDOWS\\system32\\cmd.exe");
  EXPECT_EQ(mapped[1], "C:\\WINDOWS\\system32\\ntdll.dll");

  // Nothing of the loader exists before the start-up.
  EXPECT_EQ(p->LoaderData, 0u);
  EXPECT_EQ(p->DefaultHeap, nullptr);
  ASSERT_EQ(EmuRunImageStartup(p), 0);
  EXPECT_EQ(p->LoaderStarted, 1);
  ASSERT_NE(p->DefaultHeap, nullptr);
  EXPECT_NE(p->LoaderReservation, 0u);
  EXPECT_NE(p->StaticServerData, 0u);
  TEmuModule* kernel32 = f.Slot(2);
  ASSERT_NE(kernel32->LoadCount, 0u);
  EXPECT_EQ(kernel32->LoadCount, 0xFFFFu);  // pinned
  EXPECT_EQ(kernel32->Base, p->Kernel32Base);
  EXPECT_EQ(p->ProcessStartRoutine, kernel32->Base + (is64 ? 0x95B0 : 0x10041));

  // The lists, walked from the PEB in guest memory.
  std::vector<std::string> loadOrder, memoryOrder, initOrder;
  for (std::uint64_t e : f.WalkList(TLoaderMachine::LOAD_ORDER)) loadOrder.push_back(f.EntryBaseName(e));
  for (std::uint64_t e : f.WalkList(TLoaderMachine::MEMORY_ORDER)) memoryOrder.push_back(f.EntryBaseName(e));
  for (std::uint64_t e : f.WalkList(TLoaderMachine::INIT_ORDER)) initOrder.push_back(f.EntryBaseName(e));
  ASSERT_GE(loadOrder.size(), 3u);
  EXPECT_EQ(loadOrder[0], "cmd.exe");
  EXPECT_EQ(loadOrder[1], "ntdll.dll");
  EXPECT_EQ(loadOrder[2], "kernel32.dll");
  EXPECT_EQ(memoryOrder, loadOrder);
  // The main image is in no initialisation order; kernel32 is second.
  ASSERT_GE(initOrder.size(), 2u);
  EXPECT_EQ(initOrder[0], "ntdll.dll");
  EXPECT_EQ(initOrder[1], "kernel32.dll");
  EXPECT_EQ(initOrder.size() + 1, loadOrder.size());
  // Each entry names its module: base, full path, and the load count the
  // loader gives modules that came before it started.
  for (std::uint64_t e : f.WalkList(TLoaderMachine::LOAD_ORDER)) {
    TEmuModule* m = EmuFindModule(p, f.EntryFullName(e).c_str(), false);
    ASSERT_NE(m, nullptr) << f.EntryFullName(e);
    EXPECT_EQ(m->LoaderEntry, e);
    EXPECT_EQ(f.EntryBase(e), m->Base);
    EXPECT_EQ(f.EntryLoadCount(e), 0xFFFFu);
  }
}

INSTANTIATE_TEST_SUITE_P(Bitness, ProcessStart, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "x64" : "x86"; });

// A started process with its loader running, for the module tests.
class StartedProcess : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    f = std::make_unique<TLoaderMachine>(GetParam());
    f->CreateContent();
    ASSERT_EQ(f->Start("C:\\WINDOWS\\system32\\cmd.exe"), 0);
    ASSERT_EQ(EmuRunImageStartup(f->Process), 0);
  }
  // Loads as the LoadLibrary handlers do: reading the export directory.
  NTSTATUS Load(const char* name, TEmuModule** out = nullptr, std::uint32_t flags = EMU_MOD_READ_EXPORTS) {
    TEmuModule* m = nullptr;
    bool resolved = false;
    const NTSTATUS st = EmuLoadModule(f->Cpu(), name, 0, flags, &m, &resolved);
    EXPECT_EQ(resolved, st == 0) << name;
    if (out) *out = m;
    return st;
  }
  std::unique_ptr<TLoaderMachine> f;
};

TEST_P(StartedProcess, ModulesByNameAndSlotWithTheirDependencies) {
  TEmuModule* shfolder = nullptr;
  ASSERT_EQ(Load("shfolder", &shfolder), 0);
  // The row shares shell32's records and image.
  EXPECT_EQ(shfolder->Slot, 48u);
  EXPECT_EQ(shfolder->ExportRecords, g_ApiDllRows[7].Exports);
  EXPECT_EQ(shfolder->Flags & (EMU_MOD_NO_BINDING | EMU_MOD_NO_ON_DEMAND), EMU_MOD_NO_BINDING | EMU_MOD_NO_ON_DEMAND);
  // Its dependencies came with it: user32, advapi32 (and through them gdi32).
  for (std::uint32_t slot : {3u, 4u, 5u}) EXPECT_NE(f->Slot(slot)->LoadCount, 0u) << slot;
  EXPECT_EQ(f->Slot(6)->LoadCount, 0u);  // ws2_32 is not among them

  // A second load of a loaded module counts, also in the guest's entry.
  TEmuModule* advapi = nullptr;
  ASSERT_EQ(Load("ADVAPI32.DLL", &advapi), 0);
  EXPECT_EQ(advapi->Slot, 3u);
  const std::uint32_t before = advapi->LoadCount;
  const std::uint32_t entryBefore = f->EntryLoadCount(advapi->LoaderEntry);
  ASSERT_EQ(Load("advapi32", &advapi), 0);
  EXPECT_EQ(advapi->LoadCount, before + 1);
  EXPECT_EQ(f->EntryLoadCount(advapi->LoaderEntry), entryBefore + 1);
  // DLLs loaded after start-up count 1 in their new entries.
  TEmuModule* version = nullptr;
  ASSERT_EQ(Load("version.dll", &version), 0);
  EXPECT_EQ(f->EntryLoadCount(version->LoaderEntry), 1u);

  // By slot.
  TEmuModule* bySlot = nullptr;
  ASSERT_EQ(EmuLoadModule(f->Cpu(), nullptr, 6, EMU_MOD_BY_SLOT, &bySlot, nullptr), 0);
  EXPECT_EQ(bySlot->Slot, 6u);
  EXPECT_STREQ(bySlot->BaseName, "ws2_32.dll");
  EXPECT_EQ(EmuLoadModule(f->Cpu(), nullptr, 0, EMU_MOD_BY_SLOT, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(EmuLoadModule(f->Cpu(), nullptr, 49, EMU_MOD_BY_SLOT, nullptr, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Load(""), STATUS_INVALID_PARAMETER);

  // Every loaded module is in the guest's lists exactly once.
  std::set<std::uint64_t> listed;
  for (std::uint64_t e : f->WalkList(TLoaderMachine::LOAD_ORDER)) EXPECT_TRUE(listed.insert(e).second);
  for (std::uint32_t slot = 0; slot < EMU_MODULE_SLOTS; ++slot) {
    TEmuModule* m = f->Slot(slot);
    if (m->LoadCount) {
      EXPECT_EQ(listed.count(m->LoaderEntry), 1u) << m->FullPath;
    }
  }
  EXPECT_EQ(f->WalkList(TLoaderMachine::MEMORY_ORDER).size(), listed.size());
  EXPECT_EQ(f->WalkList(TLoaderMachine::INIT_ORDER).size() + 1, listed.size());

  // GetModuleHandle's core: the PEB's image base without a name; a guest
  // that rewrites its loader entry is believed.
  TEmuModule* which = nullptr;
  EXPECT_EQ(EmuGetModuleBase(f->Cpu(), nullptr, &which), f->Slot(0)->Base);
  EXPECT_EQ(which, f->Slot(0));
  EXPECT_EQ(EmuGetModuleBase(f->Cpu(), "KERNEL32", nullptr), f->Slot(2)->Base);
  EXPECT_EQ(EmuGetModuleBase(f->Cpu(), "wininet.dll", nullptr), 0u);
  f->Write(version->LoaderEntry + (f->Is64 ? 0x30 : 0x18), 0x12340000, f->Width());
  EXPECT_EQ(EmuGetModuleBase(f->Cpu(), "version", nullptr), 0x12340000u);
}

TEST_P(StartedProcess, UnknownDllsBecomeDummiesWithStubsOfTheirOwn) {
  const bool is64 = GetParam();
  TEmuModule* mine = nullptr;
  ASSERT_EQ(Load("mylib", &mine), 0);
  EXPECT_STREQ(mine->FullPath, "C:\\WINDOWS\\system32\\mylib.dll");
  EXPECT_EQ(mine->Slot, 49u);
  EXPECT_TRUE(mine->Flags & EMU_MOD_DUMMY);
  // The file exists now, with the dummy image as its read-only content.
  TEmuFileInfo info{};
  ASSERT_EQ(EmuGetFileInfoByPath(f->Process, "C:\\WINDOWS\\system32\\mylib.dll", &info), 0);
  EXPECT_EQ(info.Size, BuiltinImageBytes("UNIDLL.dll", is64).size());
  EXPECT_TRUE(info.NodeFlags & EMU_VFS_READ_ONLY_CONTENT);
  // The dummy's own exports answer as the image has them.
  EXPECT_NE(EmuGetExportByName(f->Process, mine, "DllRegisterServer", nullptr), 0u);

  // Any other name: a stub of its own in the area after "zD", the same one
  // when asked again; the stub traps with the module's slot and the row's
  // index.
  const TEmuExportRow* zd = nullptr;
  ASSERT_TRUE(EmuFindExportRecord(mine, "zD", &zd));
  const std::uint64_t area = mine->Base + zd->Offset;
  const std::uint64_t a = EmuGetExportByName(f->Process, mine, "SomethingNew", nullptr);
  const std::uint64_t b = EmuGetExportByName(f->Process, mine, "SomethingElse", nullptr);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a, area);
  EXPECT_EQ(b, a + (is64 ? 32 : 24));
  EXPECT_EQ(EmuGetExportByName(f->Process, mine, "SomethingNew", nullptr), a);
  const std::uint32_t id = f->StubId(a);
  EXPECT_EQ(id >> 16, (49u - 128u) & 0xFFFF);
  const TEmuExportRow* row = nullptr;
  ASSERT_TRUE(EmuFindExportRecord(mine, "SomethingNew", &row));
  EXPECT_EQ(id & 0xFFFF, std::uint32_t(row - mine->Rows));
  EXPECT_EQ(row->Ordinal, 0x8000);
  EXPECT_EQ(row->Cost, 500u);
  // By ordinal: a row named after the module.
  TEmuModule* dotted = nullptr;
  ASSERT_EQ(Load("foo.bar.dll", &dotted), 0);
  const std::uint64_t byOrdinal = EmuGetExportByOrdinal(f->Process, dotted, 100, nullptr);
  ASSERT_NE(byOrdinal, 0u);
  ASSERT_TRUE(EmuFindExportRecord(dotted, "FOO_ORD100", &row));
  EXPECT_EQ(dotted->Base + row->Offset, byOrdinal);
  EXPECT_EQ(EmuGetExportByOrdinal(f->Process, dotted, 100, nullptr), byOrdinal);

  // Emulated DLLs make no stubs: an unknown name is not there.
  EXPECT_EQ(EmuGetExportByName(f->Process, f->Slot(2), "NoSuchExportAnywhere", nullptr), 0u);
  std::int32_t index = -1;
  const TApiExport* tick = CatalogueRecord(2, "GetTickCount", &index);
  ASSERT_NE(tick, nullptr);
  const std::uint64_t tickAt = EmuGetExportByName(f->Process, f->Slot(2), "GetTickCount", nullptr);
  EXPECT_EQ(tickAt, f->Slot(2)->Base + (is64 ? tick->StubOffset64 : tick->StubOffset32));
  EXPECT_EQ(f->StubId(tickAt), ApiMakeId(2, std::uint32_t(index)));

  // The area holds 0x6000 bytes of stubs; the one after the last answers 0.
  const std::uint32_t capacity = 0x6000 / (is64 ? 32 : 24);
  std::uint32_t made = 2;
  for (; made < capacity + 5; ++made)
    if (!EmuGetExportByName(f->Process, mine, ("Fill" + std::to_string(made)).c_str(), nullptr)) break;
  EXPECT_EQ(made, capacity);
  EXPECT_EQ(EmuGetExportByName(f->Process, mine, "SomethingNew", nullptr), a);  // old rows stay
}

TEST_P(StartedProcess, DummyNamesFollowTheirRules) {
  struct TCase {
    const char* Name;
    std::uint32_t Flags;
    NTSTATUS Expect;
    const char* Path;
  } cases[] = {
      {"SbieDll.dll", 0, STATUS_NO_SUCH_FILE, nullptr},
      {"API_LOG", 0, STATUS_NO_SUCH_FILE, nullptr},
      {"vmcheck", 0, STATUS_NO_SUCH_FILE, nullptr},
      // A full path is compared whole: only the bare names are refused.
      {"C:\\tools\\vmcheck.dll", EMU_MOD_READ_EXPORTS, 0, "C:\\tools\\vmcheck.dll"},
      {"C:\\tools\\dir_watch.dll", std::uint32_t(EMU_MOD_READ_EXPORTS) | EMU_LOAD_SKIP_BLOCKED_NAMES, 0,
       "C:\\tools\\dir_watch.dll"},
      {"odd.", EMU_MOD_READ_EXPORTS, 0, "C:\\WINDOWS\\system32\\odd"},
      {"C:/deep/er/x.ocx", EMU_MOD_READ_EXPORTS, 0, "C:\\deep\\er\\x.ocx"},
  };
  for (const TCase& c : cases) {
    TEmuModule* m = nullptr;
    EXPECT_EQ(Load(c.Name, &m, c.Flags), c.Expect) << c.Name;
    if (c.Path && m) {
      EXPECT_STREQ(m->FullPath, c.Path) << c.Name;
      EXPECT_TRUE(m->Flags & EMU_MOD_DUMMY) << c.Name;
    }
  }
  // A full path whose base name is found elsewhere on the search path is
  // not replaced by a dummy.
  EXPECT_EQ(Load("C:\\nowhere\\kernel32.dll"), STATUS_OBJECT_PATH_NOT_FOUND);
}

TEST_P(StartedProcess, ForwardersLoadTheirModule) {
  const bool is64 = GetParam();
  auto text = [&](const char* s) {
    std::uint64_t at = 0;
    EXPECT_EQ(EmuAllocateVirtualMemory(f->Process, &at, 0x1000, 0x1000, 0x3000, 0x04, 7), 0);
    std::vector<std::uint8_t> b(s, s + std::strlen(s) + 1);
    EmuAccessGuestMemory(&f->Process->MemoryAccessor, CPU_ACCESS_WRITE, at, b.size(), b.data(), nullptr);
    return at;
  };
  std::uint64_t out = 0;
  ASSERT_EQ(EmuResolveForwarder(f->Cpu(), text("NTDLL.RtlAllocateHeap"), &out), 0);
  const TApiExport* alloc = CatalogueRecord(1, "RtlAllocateHeap");
  ASSERT_NE(alloc, nullptr);
  EXPECT_EQ(out, f->Slot(1)->Base + (is64 ? alloc->StubOffset64 : alloc->StubOffset32));
  EXPECT_EQ(EmuResolveForwarder(f->Cpu(), text("KERNEL32.#0"), &out), STATUS_ORDINAL_NOT_FOUND);
  // Not loaded yet: the forwarder loads it.
  ASSERT_EQ(f->Slot(18)->LoadCount, 0u);
  ASSERT_EQ(EmuResolveForwarder(f->Cpu(), text("shlwapi.StrChrA"), &out), 0);
  EXPECT_NE(f->Slot(18)->LoadCount, 0u);
  EXPECT_EQ(EmuModuleAt(f->Process, out), f->Slot(18));
  // By ordinal in an emulated DLL.
  const TApiExport* strchr = CatalogueRecord(18, "StrChrA");
  const std::uint32_t ordinal = is64 ? strchr->Ordinal64 : strchr->Ordinal32;
  std::uint64_t byOrdinal = 0;
  ASSERT_EQ(EmuResolveForwarder(f->Cpu(), text(("shlwapi.#" + std::to_string(ordinal)).c_str()), &byOrdinal), 0);
  EXPECT_EQ(byOrdinal, out);
  EXPECT_EQ(EmuResolveForwarder(f->Cpu(), text("shlwapi.NoSuchName"), &out), STATUS_ENTRYPOINT_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Bitness, StartedProcess, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "x64" : "x86"; });

TEST(ProcessStartFailures, ResultCodes) {
  struct TCase {
    const char* What;
    bool Is64Machine;
    std::vector<std::uint8_t> Bytes;
    std::uint32_t Flags;
    TResultCode Expect;
  };
  std::vector<std::uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  std::vector<std::uint8_t> notPe = BuiltinImageBytes("program.exe", false);
  notPe[notPe[0x3C]] = 'X';  // no PE signature
  std::vector<std::uint8_t> dllNoEntry = BuiltinImageBytes("UNIDLL.dll", false);
  const std::size_t opt = std::size_t(dllNoEntry[0x3C]) + 24;
  for (int i = 0; i < 4; ++i) dllNoEntry[opt + 16 + i] = 0;
  const std::vector<TCase> cases = {
      {"text file", false, text, 0, RC_BAD_FORMAT},
      {"no PE signature", false, notPe, 0, RC_BAD_FORMAT},
      {"64-bit image in a 32-bit machine", false, BuiltinImageBytes("program.exe", true), 0, RC_BAD_FORMAT},
      {"DLL without entry, flag 2", false, dllNoEntry, 2, RC_BAD_FORMAT},
      {"32-bit program in a 32-bit machine", false, BuiltinImageBytes("program.exe", false), 0, 0},
      {"32-bit program in a 64-bit machine", true, BuiltinImageBytes("program.exe", false), 0, 0},
  };
  for (const TCase& c : cases) {
    TLoaderMachine f(c.Is64Machine);
    f.Machine->Flags |= c.Is64Machine ? EMU_MF_64BIT : EMU_MF_32BIT;
    ASSERT_TRUE(f.PutFile("C:\\samples\\s.exe", c.Bytes)) << c.What;
    EXPECT_EQ(f.Start("C:\\samples\\s.exe", c.Flags), c.Expect) << c.What;
    if (c.Expect == 0 && f.Process) {
      EXPECT_EQ(f.Process->Wow64, c.Is64Machine ? 1 : 0) << c.What;
      EXPECT_EQ(EmuRunImageStartup(f.Process), 0) << c.What;
      // A 32-bit process on a 64-bit machine loads the 32-bit system DLLs.
      EXPECT_STREQ(f.Slot(2)->FullPath, c.Is64Machine ? "C:\\WINDOWS\\SysWOW64\\kernel32.dll"
                                                      : "C:\\WINDOWS\\system32\\kernel32.dll")
          << c.What;
      EXPECT_EQ(f.Slot(2)->Base, g_ApiDllRows[1].Base32) << c.What;
    } else {
      EXPECT_EQ(f.Process, nullptr) << c.What;
    }
  }
  TLoaderMachine f(false);
  EXPECT_EQ(f.Start(nullptr), RC_INVALID_PARAMETER);
  EXPECT_EQ(f.Start("C:\\samples\\missing.exe"), RC_FILE_NOT_FOUND);
  EXPECT_EQ(f.Process, nullptr);
}

TEST(ProcessStartFailures, TheMachineTakesTheFirstImagesBitness) {
  for (bool is64 : {false, true}) {
    TLoaderMachine f(is64);
    ASSERT_TRUE(f.PutFile("C:\\samples\\s.exe", BuiltinImageBytes("program.exe", is64)));
    ASSERT_EQ(f.Start("C:\\samples\\s.exe"), 0);
    EXPECT_TRUE(f.Machine->Flags & (is64 ? EMU_MF_64BIT : EMU_MF_32BIT));
    EXPECT_TRUE(f.Machine->Flags & EMU_MF_CONTENT_CREATED);
    EXPECT_EQ(f.Process->Is64Bit, is64 ? 1 : 0);
    // Start flag 8: the first thread waits suspended.
    TLoaderMachine g(is64);
    ASSERT_TRUE(g.PutFile("C:\\samples\\s.exe", BuiltinImageBytes("program.exe", is64)));
    ASSERT_EQ(g.Start("C:\\samples\\s.exe", 8), 0);
    EXPECT_EQ(g.Thread->SuspendCount, 1);
  }
}

TEST(ProcessStartFailures, WaitingForAnotherProcessToBeReady) {
  TLoaderMachine f(false);
  f.CreateContent();
  ASSERT_EQ(f.Start("C:\\WINDOWS\\system32\\cmd.exe"), 0);
  TCpuContext caller = f.Process->CpuTemplate;
  caller.Rip = 0x401006;
  caller.Length = 6;
  // Its thread can run and its loader has not started: the call is issued again.
  EXPECT_FALSE(EmuCheckProcessReady(&caller, f.Process));
  EXPECT_EQ(caller.Rip, 0x401000u);
  // Held threads never start it: no waiting.
  f.Thread->SuspendCount = 1;
  EXPECT_TRUE(EmuCheckProcessReady(&caller, f.Process));
  f.Thread->SuspendCount = 0;
  ASSERT_EQ(EmuRunImageStartup(f.Process), 0);
  EXPECT_TRUE(EmuCheckProcessReady(&caller, f.Process));
  EXPECT_EQ(caller.Rip, 0x401000u);
}

TEST(PresetProcesses, OneStandInAnswersForEveryRow) {
  TLoaderMachine f(false);
  f.CreateContent();
  ASSERT_EQ(f.Start("C:\\WINDOWS\\system32\\cmd.exe"), 0);
  f.Machine->CurrentThread = f.Thread;
  const std::uint32_t before = f.Machine->ProcessRecords;
  // explorer.exe (row 63) by process id.
  std::uint64_t pid = 500, tid = 0;
  std::uint32_t access = 0x400;
  TEmuObjectHeader* object = nullptr;
  ASSERT_EQ(EmuLookupClientId(f.Machine, nullptr, &pid, &tid, &access, EMU_OBJ_PROCESS, &object, true), 0);
  TEmuProcess* stand = EmuProcessOfObject(object);
  ASSERT_NE(stand, nullptr);
  EXPECT_EQ(stand, f.Machine->PresetProcess);
  EXPECT_EQ(stand->ProcessId, 500u);
  EXPECT_EQ(f.Machine->PresetThread->ThreadId, 504u);
  EXPECT_TRUE(stand->StateFlags & EMU_PSF_PRESET);
  EXPECT_EQ(stand->DllHost, 1);
  EXPECT_STREQ(stand->Modules[0].FullPath, "C:\\WINDOWS\\explorer.exe");
  EXPECT_EQ(f.Machine->PresetRow, 63u);
  EXPECT_TRUE(f.Machine->PresetThread->Flags & EMU_THREAD_PRESET);
  EmuDereferenceObject(f.Machine, object);
  // services.exe (row 5) by thread id: the same stand-in, under its ids.
  pid = 0;
  tid = 40;
  ASSERT_EQ(EmuLookupClientId(f.Machine, nullptr, &pid, &tid, &access, EMU_OBJ_THREAD, &object, true), 0);
  EXPECT_EQ(object, f.Machine->PresetThread->Object);
  EXPECT_EQ(f.Machine->PresetThread->ThreadId, 40u);
  EXPECT_EQ(f.Machine->PresetRow, 5u);
  EmuDereferenceObject(f.Machine, object);
  EXPECT_EQ(f.Machine->ProcessRecords, before + 1);
  // Without the preset permission, or for an id of no row, nothing.
  pid = 36;
  tid = 0;
  EXPECT_EQ(EmuLookupClientId(f.Machine, nullptr, &pid, &tid, &access, EMU_OBJ_PROCESS, &object, false),
            STATUS_INVALID_CID);
  pid = 0x1238;
  EXPECT_EQ(EmuLookupClientId(f.Machine, nullptr, &pid, &tid, &access, EMU_OBJ_PROCESS, &object, true),
            STATUS_INVALID_CID);
}

}  // namespace

namespace {

// DLLs each importing the next (`links` of them, the last importing none),
// under C:\chain\ with the process's searches pointed there.
void PutChain(TLoaderMachine& f, int links, bool is64 = false) {
  for (int k = 0; k < links; ++k) {
    TPeBuilder b;
    if (is64) {
      b.Machine = 0x8664;
      b.Pe32Plus = true;
    }
    b.Characteristics = is64 ? 0x2022 : 0x2102;
    b.ImageBase = 0x10000000u + std::uint32_t(k) * 0x100000u;
    b.AddSection(".text", std::vector<std::uint8_t>(16, 0xC3));
    b.SetEntry(0);
    if (k + 1 < links) b.ImportDll = "chain" + std::to_string(k + 1) + ".dll";
    ASSERT_TRUE(f.PutFile(("C:\\chain\\chain" + std::to_string(k) + ".dll").c_str(), b.Build()));
  }
  if (!f.Process) return;
  f.Process->ApplicationDirectory[0] = 0;
  std::strcpy(f.Process->CurrentDirectory, "C:\\chain\\");
}

int LoadedLinks(TLoaderMachine& f, int links) {
  int loaded = 0;
  for (int k = 0; k < links; ++k)
    if (EmuFindModule(f.Process, ("chain" + std::to_string(k) + ".dll").c_str(), true)) ++loaded;
  return loaded;
}

// Within the nesting limit every link loads.
TEST(HostileImages, ImportChainsWithinTheNestingLimitLoadWhole) {
  TLoaderMachine f(false);
  f.CreateContent();
  ASSERT_EQ(f.Start("C:\\WINDOWS\\system32\\cmd.exe"), 0);
  ASSERT_EQ(EmuRunImageStartup(f.Process), 0);
  const int links = 8;
  PutChain(f, links);
  TEmuModule* first = nullptr;
  ASSERT_EQ(EmuLoadModule(f.Cpu(), "chain0.dll", 0, 0, &first, nullptr), 0);
  EXPECT_EQ(LoadedLinks(f, links), links);
  EXPECT_EQ(f.Process->LoadDepth, 0u);
}

// Deeper than the limit: the link too deep fails, and so does every link
// above it, up to the load that began the chain, with the status of the
// refusal; nothing is left loaded with import slots that were never bound,
// every view and slot is given back and the guest's lists stay whole.
TEST(HostileImages, ImportChainsDeeperThanTheNestingLimitFailTheLoad) {
  TLoaderMachine f(false);
  f.CreateContent();
  ASSERT_EQ(f.Start("C:\\WINDOWS\\system32\\cmd.exe"), 0);
  ASSERT_EQ(EmuRunImageStartup(f.Process), 0);
  const int links = 40;
  PutChain(f, links);
  const std::uint32_t modulesBefore = f.Process->ModuleCount;
  const std::vector<std::uint64_t> listedBefore = f.WalkList(TLoaderMachine::LOAD_ORDER);
  TEmuModule* first = nullptr;
  EXPECT_EQ(EmuLoadModule(f.Cpu(), "chain0.dll", 0, 0, &first, nullptr), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(f.Process->LoadDepth, 0u);
  EXPECT_EQ(LoadedLinks(f, links), 0);
  for (int k = 0; k < links; ++k)
    EXPECT_EQ(EmuFindSectionView(f.Process, 0x10000000u + std::uint32_t(k) * 0x100000u), nullptr) << k;
  EXPECT_EQ(f.Process->ModuleCount, modulesBefore);
  // The guest's list holds the modules still loaded (the emulated DLLs the
  // links stood on among them) and nothing else.
  std::size_t loaded = 0;
  for (std::uint32_t slot = 0; slot < f.Process->ModuleCount; ++slot)
    if (f.Process->Modules[slot].LoadCount && f.Process->Modules[slot].LoaderEntry) ++loaded;
  for (auto list : {TLoaderMachine::LOAD_ORDER, TLoaderMachine::MEMORY_ORDER, TLoaderMachine::INIT_ORDER}) {
    SCOPED_TRACE(int(list));
    const std::vector<std::uint64_t> listed = f.WalkList(list);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), 0u), 0);
    // The main image is in no initialisation order.
    EXPECT_EQ(listed.size(), loaded - (list == TLoaderMachine::INIT_ORDER ? 1 : 0));
  }
  EXPECT_GE(loaded, listedBefore.size());
}

// A program whose imports begin such a chain never runs: its process ends
// with the status at its first step.
TEST(HostileImages, AProgramOverADeepImportChainEndsBeforeItRuns) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "x64" : "x86");
    TLoaderMachine f(is64);
    f.CreateContent();
    TPeBuilder program;
    if (is64) {
      program.Machine = 0x8664;
      program.Pe32Plus = true;
      program.Characteristics = 0x0022;
    }
    program.AddSection(".text", std::vector<std::uint8_t>(16, 0xC3));
    program.SetEntry(0);
    program.ImportDll = "chain0.dll";
    ASSERT_TRUE(f.PutFile("C:\\chain\\program.exe", program.Build()));
    PutChain(f, 40, is64);
    ASSERT_EQ(f.Start("C:\\chain\\program.exe"), 0);
    TEmuMachineEvent e{};
    bool exited = false;
    for (int i = 0; i < 50 && !exited; ++i) {
      EmuRun(f.Machine, &e, 0, 1000000);
      if (e.Kind == EMU_EV_PROCESS_EXITED && e.Process == f.Process) exited = true;
      if (e.Kind == EMU_EV_IDLE || e.Kind == EMU_EV_BUDGET) break;
    }
    EXPECT_TRUE(exited);
    EXPECT_EQ(f.Process->ExitStatus, std::uint32_t(STATUS_INSUFFICIENT_RESOURCES));
    EXPECT_EQ(f.Thread->Cpu.InstructionCount, 0u) << "not one instruction ran";
  }
}

}  // namespace
