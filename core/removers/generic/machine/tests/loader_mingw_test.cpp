// A mingw-built program that imports kernel32, user32, the C run-time and
// a DLL of its own, started as the machine's first process from its file
// system: module slots, the three guest loader lists walked from the PEB,
// import address tables bound to the own DLL's exports (objdump's report as
// oracle) and to the emulated DLLs' trapping stubs, a missing DLL replaced
// by the dummy, TLS callbacks (a second reader of the file as oracle), and a
// DLL loaded after start-up whose entry is run through ntdll.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "loader_fixture.h"
#include "loader_oracle.h"

namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return s;
}

std::uint32_t FileLe(const std::vector<std::uint8_t>& b, std::size_t at, unsigned width) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < width && at + i < b.size(); ++i) v |= std::uint32_t(b[at + i]) << (8 * i);
  return v;
}
std::uint64_t FileLe64(const std::vector<std::uint8_t>& b, std::size_t at) {
  return FileLe(b, at, 4) | (std::uint64_t(FileLe(b, at + 4, 4)) << 32);
}

// TLS callbacks read straight from the file: the TLS directory, its array of
// callback addresses (at the image's preferred base), made relative.
std::vector<std::uint64_t> TlsCallbacksFromFile(const std::vector<std::uint8_t>& b) {
  const std::size_t nt = FileLe(b, 0x3C, 4);
  const bool is64 = FileLe(b, nt + 24, 2) == 0x20B;
  const std::size_t opt = nt + 24;
  const std::uint64_t imageBase = is64 ? FileLe64(b, opt + 24) : FileLe(b, opt + 28, 4);
  const std::size_t sections = opt + FileLe(b, nt + 20, 2);
  const unsigned count = FileLe(b, nt + 6, 2);
  auto toFile = [&](std::uint64_t rva) -> std::size_t {
    for (unsigned i = 0; i < count; ++i) {
      const std::size_t s = sections + 40 * i;
      const std::uint32_t va = FileLe(b, s + 12, 4), raw = FileLe(b, s + 16, 4), ptr = FileLe(b, s + 20, 4);
      if (rva >= va && rva < va + raw) return std::size_t(ptr + (rva - va));
    }
    return 0;
  };
  const std::uint32_t tlsRva = FileLe(b, opt + (is64 ? 112 : 96) + 9 * 8, 4);
  std::vector<std::uint64_t> out;
  if (!tlsRva) return out;
  const std::size_t dir = toFile(tlsRva);
  const std::uint64_t array = is64 ? FileLe64(b, dir + 24) : FileLe(b, dir + 12, 4);
  for (std::size_t at = toFile(array - imageBase);; at += is64 ? 8 : 4) {
    const std::uint64_t v = is64 ? FileLe64(b, at) : FileLe(b, at, 4);
    if (!v) break;
    out.push_back(v - imageBase);
  }
  return out;
}

class MingwProgram : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string arch = GetParam();
    if (!Dll.Load("loader_dll_" + arch) || !Exe.Load("loader_exe_" + arch))
      GTEST_SKIP() << "mingw-built images missing";
    f = std::make_unique<TLoaderMachine>(arch == "x86_64");
  }
  // Starts the program (and places its DLL unless told not to) and runs the
  // start-up the run loop gives the first thread.
  void StartProgram(bool withDll) {
    ASSERT_TRUE(f->PutFile("C:\\app\\loader_exe.exe", Exe.Bytes));
    if (withDll) {
      ASSERT_TRUE(f->PutFile("C:\\app\\loader_dll.dll", Dll.Bytes));
    }
    ASSERT_EQ(f->Start("C:\\app\\loader_exe.exe"), 0);
    ASSERT_EQ(EmuRunImageStartup(f->Process), 0);
  }
  std::uint64_t Iat(const std::string& dll, std::size_t i) {
    return f->Pointer(f->Slot(0)->Base + Exe.FirstThunk[dll] + i * f->Width());
  }
  TLoaderOracle Dll, Exe;
  std::unique_ptr<TLoaderMachine> f;
};

TEST_P(MingwProgram, ModulesListsAndImportTables) {
  StartProgram(true);
  TEmuProcess* p = f->Process;
  EXPECT_STREQ(f->Slot(0)->FullPath, "C:\\app\\loader_exe.exe");
  EXPECT_EQ(f->Slot(0)->Base, Exe.ImageBase);
  EXPECT_EQ(f->Slot(0)->EntryPoint, Exe.ImageBase + Exe.EntryRva);
  TEmuModule* own = f->Slot(49);
  EXPECT_STREQ(own->FullPath, "C:\\app\\loader_dll.dll");
  EXPECT_EQ(own->Base, Dll.ImageBase);
  EXPECT_EQ(own->EntryPoint, Dll.ImageBase + Dll.EntryRva);
  EXPECT_TRUE(own->Flags & EMU_MOD_DLL);
  EXPECT_FALSE(own->Flags & EMU_MOD_DUMMY);
  // Every imported DLL is loaded; the emulated ones in their slots.
  ASSERT_GE(Exe.Imports.size(), 3u);
  for (const auto& [dll, names] : Exe.Imports) {
    TEmuModule* m = EmuFindModule(p, dll.c_str(), true);
    ASSERT_NE(m, nullptr) << dll;
    EXPECT_NE(m->LoadCount, 0u) << dll;
    if (const TApiDllRow* row = ApiFindDllRow(dll.c_str())) {
      EXPECT_EQ(m->Slot, std::uint32_t(row - g_ApiDllRows) + 1) << dll;
      EXPECT_EQ(m->Base, f->Is64 ? row->Base64 : row->Base32) << dll;
    }
  }
  EXPECT_NE(f->Slot(4)->LoadCount, 0u);  // user32

  // The lists, as a program walks them to find kernel32.
  std::vector<std::string> load, init;
  for (std::uint64_t e : f->WalkList(TLoaderMachine::LOAD_ORDER)) load.push_back(Lower(f->EntryBaseName(e)));
  for (std::uint64_t e : f->WalkList(TLoaderMachine::INIT_ORDER)) init.push_back(Lower(f->EntryBaseName(e)));
  ASSERT_GE(load.size(), 4u);
  EXPECT_EQ(load[0], "loader_exe.exe");
  EXPECT_EQ(load[1], "ntdll.dll");
  EXPECT_EQ(load[2], "kernel32.dll");
  for (const auto& [dll, names] : Exe.Imports)
    EXPECT_NE(std::find(load.begin(), load.end(), Lower(dll)), load.end()) << dll;
  ASSERT_GE(init.size(), 2u);
  EXPECT_EQ(init[1], "kernel32.dll");
  EXPECT_EQ(std::find(init.begin(), init.end(), "loader_exe.exe"), init.end());
  std::vector<std::uint64_t> byMemory = f->WalkList(TLoaderMachine::MEMORY_ORDER);
  EXPECT_EQ(byMemory, f->WalkList(TLoaderMachine::LOAD_ORDER));
  for (std::uint64_t e : byMemory) {
    if (Lower(f->EntryBaseName(e)) != "kernel32.dll") continue;
    EXPECT_EQ(f->EntryBase(e), f->Slot(2)->Base);
    EXPECT_EQ(f->EntryFullName(e), f->Slot(2)->FullPath);
  }

  // Import address tables: the own DLL's exports as objdump lists them...
  const auto& mine = Exe.Imports["loader_dll.dll"];
  ASSERT_FALSE(mine.empty());
  for (std::size_t i = 0; i < mine.size(); ++i) {
    std::uint32_t rva = 0;
    for (const auto& e : Dll.Exports)
      if (e.Name == mine[i]) rva = e.Rva;
    ASSERT_NE(rva, 0u) << mine[i];
    EXPECT_EQ(Iat("loader_dll.dll", i), Dll.ImageBase + rva) << mine[i];
  }
  // ...and the emulated DLLs' stubs, each trapping with its own record.
  unsigned stubs = 0;
  for (const auto& [dll, names] : Exe.Imports) {
    const TApiDllRow* row = ApiFindDllRow(dll.c_str());
    if (!row) continue;
    const std::uint32_t slot = std::uint32_t(row - g_ApiDllRows) + 1;
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::int32_t index = -1;
      const TApiExport* record = CatalogueRecord(slot, names[i].c_str(), &index);
      const bool exists = record && (f->Is64 ? record->Ordinal64 : record->Ordinal32) &&
                          !(record->Convention & (API_CONV_INTERNAL | API_CONV_NAMELESS));
      const std::uint64_t target = Iat(dll, i);
      if (!exists) {
        EXPECT_EQ(target, 0u) << dll << "!" << names[i];
        continue;
      }
      EXPECT_EQ(target, f->Slot(slot)->Base + (f->Is64 ? record->StubOffset64 : record->StubOffset32))
          << dll << "!" << names[i];
      // Exports with built-in code run it; every other one traps.
      if (record->Convention & (f->Is64 ? API_CONV_CODE64 : API_CONV_CODE32)) continue;
      EXPECT_EQ(f->StubId(target), ApiMakeId(slot, std::uint32_t(index))) << dll << "!" << names[i];
      ++stubs;
    }
  }
  EXPECT_GE(stubs, 2u);  // GetTickCount, GetDesktopWindow at least

  // TLS callbacks of the own DLL: the same list a reader of the file finds.
  std::uint64_t callbacks[EMU_MAX_TLS_CALLBACKS];
  const std::uint32_t n = EmuReadTlsCallbacks(f->Cpu(), own, callbacks, EMU_MAX_TLS_CALLBACKS);
  const std::vector<std::uint64_t> expected = TlsCallbacksFromFile(Dll.Bytes);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(n, expected.size());
  for (std::uint32_t i = 0; i < n; ++i) EXPECT_EQ(callbacks[i], own->Base + expected[i]);
  // A smaller room is respected.
  EXPECT_EQ(EmuReadTlsCallbacks(f->Cpu(), own, callbacks, 1), 1u);
}

TEST_P(MingwProgram, AMissingDllIsReplacedByTheDummy) {
  StartProgram(false);
  TEmuModule* dummy = EmuFindModule(f->Process, "loader_dll.dll", true);
  ASSERT_NE(dummy, nullptr);
  EXPECT_STREQ(dummy->FullPath, f->Is64 || !f->Process->Wow64 ? "C:\\WINDOWS\\system32\\loader_dll.dll"
                                                             : "C:\\WINDOWS\\SysWOW64\\loader_dll.dll");
  EXPECT_TRUE(dummy->Flags & EMU_MOD_DUMMY);
  EXPECT_EQ(dummy->Slot, 49u);
  // Each imported name got a stub of its own in the dummy's area, which a
  // later lookup by name finds again.
  const auto& names = Exe.Imports["loader_dll.dll"];
  std::vector<std::uint64_t> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::uint64_t at = Iat("loader_dll.dll", i);
    EXPECT_GE(at, dummy->StubStart) << names[i];
    EXPECT_LT(at, dummy->StubStart + EMU_STUB_AREA_SIZE) << names[i];
    EXPECT_EQ(std::find(seen.begin(), seen.end(), at), seen.end()) << names[i];
    seen.push_back(at);
    EXPECT_EQ(EmuGetExportByName(f->Process, dummy, names[i].c_str(), nullptr), at) << names[i];
    EXPECT_EQ(f->StubId(at) >> 16, (49u - 128u) & 0xFFFF) << names[i];
  }
}

TEST_P(MingwProgram, ADllLoadedLaterIsRelocatedAndItsEntryRunThroughNtdll) {
  StartProgram(true);
  ASSERT_TRUE(f->PutFile("C:\\app\\late.dll", Dll.Bytes));
  TCpuContext* cpu = &f->Thread->Cpu;
  const std::uint64_t rip = f->Slot(0)->EntryPoint + 0x10;
  const std::uint64_t rsp = cpu->Gpr[CPU_RSP];
  cpu->Rip = rip;
  cpu->BranchKind = 2;  // the handler was reached by a call
  TEmuModule* late = nullptr;
  ASSERT_EQ(EmuLoadModule(cpu, "late.dll", 0, EMU_MOD_READ_EXPORTS, &late, nullptr), 0);
  // The preferred base is taken by the first copy: relocated elsewhere.
  EXPECT_NE(late->Base, Dll.ImageBase);
  for (const auto& r : Dll.Relocs) {
    if (r.Width != f->Width()) continue;
    const std::uint64_t first = f->Pointer(Dll.ImageBase + r.Rva);
    EXPECT_EQ(f->Pointer(late->Base + r.Rva), first - Dll.ImageBase + late->Base) << std::hex << r.Rva;
  }
  EXPECT_EQ(f->EntryLoadCount(late->LoaderEntry), 1u);
  // The entry runs through ntdll's routine, returning to where the thread was.
  EXPECT_EQ(cpu->Rip, f->Process->NtdllInternalRoutine);
  EXPECT_EQ(cpu->Gpr[CPU_RCX], late->Base);
  EXPECT_EQ(cpu->Gpr[CPU_RSP], rsp - 2 * f->Width());
  EXPECT_EQ(f->Pointer(cpu->Gpr[CPU_RSP]), rip);
  EXPECT_EQ(f->Pointer(cpu->Gpr[CPU_RSP] + f->Width()), late->Base) << "the base above the return address";
  // A second DLL loaded in the same step: its pair goes beneath the pending
  // one, so the routine runs for the first DLL, then again for the second,
  // then returns to where the thread was.
  ASSERT_TRUE(f->PutFile("C:\\app\\same_step.dll", Dll.Bytes));
  TEmuModule* second = nullptr;
  ASSERT_EQ(EmuLoadModule(cpu, "same_step.dll", 0, EMU_MOD_READ_EXPORTS, &second, nullptr), 0);
  EXPECT_EQ(cpu->Rip, f->Process->NtdllInternalRoutine);
  ASSERT_EQ(cpu->Gpr[CPU_RSP], rsp - 4 * f->Width());
  const std::uint64_t chain[4] = {f->Process->NtdllInternalRoutine, late->Base, rip, second->Base};
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(f->Pointer(cpu->Gpr[CPU_RSP] + i * f->Width()), chain[i]) << i;
  // Its imports are bound: the forwarded export resolves through kernel32.
  std::int32_t index = -1;
  const TApiExport* tick = CatalogueRecord(2, "GetTickCount", &index);
  ASSERT_NE(tick, nullptr);
  EXPECT_EQ(EmuGetExportByName(f->Process, late, "ForwardedTick", nullptr) - late->Base,
            EmuGetExportByName(f->Process, f->Slot(49), "ForwardedTick", nullptr) - f->Slot(49)->Base);
  std::uint64_t resolved = 0;
  ASSERT_EQ(EmuResolveForwarder(f->Cpu(), EmuGetExportByName(f->Process, late, "ForwardedTick", nullptr), &resolved), 0);
  EXPECT_EQ(resolved, f->Slot(2)->Base + (f->Is64 ? tick->StubOffset64 : tick->StubOffset32));
  // A forwarder into a DLL not loaded yet loads it with its exports.
  ASSERT_TRUE(f->PutFile("C:\\app\\third.dll", Dll.Bytes));
  std::uint64_t text = 0;
  ASSERT_EQ(EmuAllocateVirtualMemory(f->Process, &text, 0x1000, 0x1000, 0x3000, 0x04, 7), 0);
  const char forward[] = "third.LoaderValue";
  EmuAccessGuestMemory(&f->Process->MemoryAccessor, CPU_ACCESS_WRITE, text, sizeof forward,
                       const_cast<char*>(forward), nullptr);
  ASSERT_EQ(EmuResolveForwarder(f->Cpu(), text, &resolved), 0);
  TEmuModule* third = EmuFindModule(f->Process, "third.dll", true);
  ASSERT_NE(third, nullptr);
  std::uint32_t valueRva = 0;
  for (const auto& e : Dll.Exports)
    if (e.Name == "LoaderValue") valueRva = e.Rva;
  EXPECT_EQ(resolved, third->Base + valueRva);
  // A module loaded without a call (branch kind 0) gets no base in RCX.
  ASSERT_TRUE(f->PutFile("C:\\app\\late2.dll", Dll.Bytes));
  cpu->BranchKind = 0;
  cpu->Rip = rip;
  ASSERT_EQ(EmuLoadModule(cpu, "late2.dll", 0, EMU_MOD_READ_EXPORTS, &late, nullptr), 0);
  EXPECT_EQ(cpu->Gpr[CPU_RCX], 0u);
}

TEST_P(MingwProgram, ADllSampleIsHostedAndLoadedAtItsBase) {
  ASSERT_TRUE(f->PutFile("C:\\app\\loader_dll.dll", Dll.Bytes));
  ASSERT_EQ(f->Start("C:\\app\\loader_dll.dll"), 0);
  TEmuProcess* p = f->Process;
  EXPECT_EQ(p->DllHost, 1);
  EXPECT_STREQ(p->DllPath, "C:\\app\\loader_dll.dll");
  EXPECT_STREQ(f->Slot(0)->FullPath, "C:\\WINDOWS\\explorer.exe");
  // The DLL's range is kept free until the loader loads it there.
  ASSERT_EQ(EmuRunImageStartup(p), 0);
  TEmuModule* sample = p->MainModule;
  ASSERT_NE(sample, nullptr);
  EXPECT_STREQ(sample->FullPath, "C:\\app\\loader_dll.dll");
  EXPECT_EQ(sample->Base, Dll.ImageBase);
  EXPECT_TRUE(sample->Flags & EMU_MOD_DLL_SAMPLE);
  EXPECT_EQ(sample->LoadCount, 0xFFFFu);
  EXPECT_EQ(p->ImageBase, 0u);
  std::uint8_t flags = 0;
  EXPECT_NE(EmuGetExportByName(p, sample, "LoaderAdd", &flags), 0u);
  // A sample DLL that is a DLL without an entry, with start flag 2: refused.
  TLoaderMachine g(f->Is64);
  std::vector<std::uint8_t> noEntry = Dll.Bytes;
  const std::size_t opt = FileLe(noEntry, 0x3C, 4) + 24;
  for (int i = 0; i < 4; ++i) noEntry[opt + 16 + i] = 0;
  ASSERT_TRUE(g.PutFile("C:\\app\\noentry.dll", noEntry));
  EXPECT_EQ(g.Start("C:\\app\\noentry.dll", 2), RC_BAD_FORMAT);
  // With its entry, the same start is hosted.
  ASSERT_TRUE(g.PutFile("C:\\app\\entry.dll", Dll.Bytes));
  EXPECT_EQ(g.Start("C:\\app\\entry.dll", 2), 0);
}

TEST_P(MingwProgram, DataFileAddressesFollowTheSectionTable) {
  StartProgram(true);
  std::uint64_t flat = 0;
  const std::uint64_t size = (Dll.Bytes.size() + 0xFFF) & ~0xFFFULL;
  ASSERT_EQ(EmuAllocateVirtualMemory(f->Process, &flat, size, size, 0x3000, 0x04, 7), 0);
  EmuAccessGuestMemory(&f->Process->MemoryAccessor, CPU_ACCESS_WRITE, flat, Dll.Bytes.size(),
                       Dll.Bytes.data(), nullptr);
  EXPECT_EQ(EmuTranslateDataFileRva(f->Cpu(), flat, flat + 0x10), flat + 0x10);  // headers
  unsigned checked = 0;
  for (const auto& s : Dll.Sections) {
    if (s.Size < 8 || !s.FileOffset) continue;
    EXPECT_EQ(EmuTranslateDataFileRva(f->Cpu(), flat, flat + s.Rva + 4), flat + s.FileOffset + 4) << s.Name;
    ++checked;
  }
  EXPECT_GE(checked, 2u);
  EXPECT_EQ(EmuTranslateDataFileRva(f->Cpu(), flat, flat + Dll.SizeOfImage + 0x100000), 0u);
  EXPECT_EQ(EmuTranslateDataFileRva(f->Cpu(), flat, flat - 1), 0u);
  // Not an image there: nothing.
  EXPECT_EQ(EmuTranslateDataFileRva(f->Cpu(), flat + 0x10, flat + 0x20), 0u);
}

INSTANTIATE_TEST_SUITE_P(Mingw, MingwProgram, ::testing::Values("x86_64", "i686"));

}  // namespace
