// LoadLibrary, GetModuleHandle and the export-address handlers on a started
// process whose loader has mapped the emulated ntdll and kernel32. The
// handlers are called directly with the thread's processor.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/handlers/handlers_module.h"
#include "api/api_catalogue.h"
#include "api/api_dispatch.h"
#include "api/api_frame.h"
#include "api/tests/api_test_support.h"
#include "platform/win_constants.h"
#include "machine/run/api_trace.h"
#include "machine/memory/guest_memory.h"
#include "machine/machine.h"
#include "machine/images/loader.h"
#include "machine/tests/loader_fixture.h"
#include "machine/memory/virtual_memory.h"

namespace {

class ModuleLoaderHandlers : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    f = std::make_unique<TLoaderMachine>(GetParam());
    f->CreateContent();
    ASSERT_EQ(f->Start("C:\\WINDOWS\\system32\\cmd.exe"), 0);
    ASSERT_EQ(EmuRunImageStartup(f->Process), 0);
    cpu = &f->Thread->Cpu;
    EmuAttachCpu(cpu, f->Process, f->Thread);
    cpu->Mode = GetParam() ? CPU_MODE_LONG : CPU_MODE_PROT32;
    std::uint64_t base = 0;
    ASSERT_EQ(EmuAllocateVirtualMemory(f->Process, &base, 0x2000, 0x2000, 0x3000, 4, 7), 0);
    scratch = base;
  }
  std::uint64_t Text(const std::string& s, std::uint64_t offset = 0) {
    for (std::size_t i = 0; i <= s.size(); ++i) f->Write(scratch + offset + i, i < s.size() ? std::uint8_t(s[i]) : 0, 1);
    return scratch + offset;
  }
  std::uint32_t LastError() {
    return std::uint32_t(f->Read(f->Thread->TebAddress + (GetParam() ? API_TEB_LAST_ERROR_64 : API_TEB_LAST_ERROR_32), 4));
  }
  std::uint64_t Call(TCpuStatus (*handler)(TCpuContext*, std::uint64_t*), std::vector<std::uint64_t> args) {
    args.resize(15);
    cpu->Gpr[CPU_RAX] = 0xA5A5;
    status = handler(cpu, args.data());
    return cpu->Gpr[CPU_RAX];
  }
  std::unique_ptr<TLoaderMachine> f;
  TCpuContext* cpu = nullptr;
  std::uint64_t scratch = 0;
  TCpuStatus status = CPU_DONE;
};

TEST_P(ModuleLoaderHandlers, LoadLibraryHandlesAndExportAddresses) {
  TEmuProcess* p = f->Process;
  const std::uint64_t kernel32 = p->Kernel32Base;
  ASSERT_NE(kernel32, 0u);
  EXPECT_EQ(Call(Api_LoadLibraryA, {Text("kernel32")}), kernel32);
  EXPECT_EQ(Call(Api_LoadLibraryA, {Text("KERNEL32.DLL")}), kernel32);
  EXPECT_EQ(Call(Api_GetModuleHandleA, {Text("kernel32")}), kernel32);
  EXPECT_EQ(Call(Api_GetModuleHandleA, {Text("ntdll.dll")}), p->NtdllBase);
  // No name: the image the PEB names, whatever the guest wrote there.
  const std::uint64_t peb = p->PebAddress + (GetParam() ? 16 : 8);
  EXPECT_EQ(Call(Api_GetModuleHandleA, {0}), f->Read(peb, GetParam() ? 8 : 4));
  f->Write(peb, 0x12340000, GetParam() ? 8 : 4);
  EXPECT_EQ(Call(Api_GetModuleHandleA, {0}), 0x12340000u);
  EXPECT_EQ(Call(Api_GetModuleHandleA, {Text("notloaded")}), 0u);
  EXPECT_EQ(LastError(), API_ERROR_MOD_NOT_FOUND);

  // Export addresses agree with the loader's own look-ups.
  TEmuModule* k32 = EmuFindModule(p, "kernel32.dll", true);
  ASSERT_NE(k32, nullptr);
  std::uint8_t flags = 0;
  const std::uint64_t virtualAlloc = EmuGetExportByName(p, k32, "VirtualAlloc", &flags);
  ASSERT_NE(virtualAlloc, 0u);
  EXPECT_EQ(Call(Api_GetProcAddress, {kernel32, Text("VirtualAlloc")}), virtualAlloc);
  EXPECT_EQ(cpu->Gpr[CPU_RCX], virtualAlloc);
  EXPECT_EQ(cpu->Rflags & 0x40, 0u) << "the zero flag is cleared on success";
  // A DLL that no file provides becomes the dummy, whose exports are
  // on-demand stubs, the same one for the same name.
  const std::uint64_t dummy = Call(Api_LoadLibraryA, {Text("nosuchlib.dll")});
  ASSERT_NE(dummy, 0u);
  EXPECT_EQ(cpu->Rflags & 1, 0u) << "the carry flag is cleared";
  const std::uint64_t onDemand = Call(Api_GetProcAddress, {dummy, Text("AnyExportAtAll")});
  EXPECT_NE(onDemand, 0u);
  EXPECT_EQ(Call(Api_GetProcAddress, {dummy, Text("AnyExportAtAll")}), onDemand);
  EXPECT_NE(Call(Api_GetProcAddress, {dummy, Text("AnotherExport")}), onDemand);
  EXPECT_EQ(Call(Api_GetModuleHandleA, {Text("nosuchlib")}), dummy);
  // Right after kernel32, the name of one of its exports that no file has
  // fails like the search; after another module it goes to the loader.
  EXPECT_EQ(Call(Api_LoadLibraryA, {Text("kernel32")}), kernel32);
  cpu->Rflags |= 1;
  EXPECT_EQ(Call(Api_LoadLibraryA, {Text("VirtualAlloc")}), 0u);
  EXPECT_NE(LastError(), 0u);
  EXPECT_EQ(LastError(), API_ERROR_FILE_NOT_FOUND) << "the failed search's error";
  EXPECT_EQ(Call(Api_LoadLibraryA, {Text("nosuchlib.dll")}), dummy);
  EXPECT_NE(Call(Api_LoadLibraryA, {Text("VirtualAlloc")}), 0u);
  // By ordinal, as the loader numbers the export.
  const std::uint64_t ordinalOne = EmuGetExportByOrdinal(p, k32, 1, &flags);
  EXPECT_EQ(Call(Api_GetProcAddress, {kernel32, 1}), ordinalOne);
  EXPECT_EQ(Call(Api_GetProcAddress, {kernel32, 0xFFFF}), 0u);
  EXPECT_EQ(LastError(), API_ERROR_INVALID_ORDINAL) << "ERROR_INVALID_ORDINAL";
  EXPECT_EQ(Call(Api_GetProcAddress, {kernel32, Text("")}), 0u);
  EXPECT_EQ(LastError(), API_ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(Call(Api_GetProcAddress, {kernel32 + 0x10, Text("VirtualAlloc")}), 0u);
  EXPECT_EQ(LastError(), API_ERROR_MOD_NOT_FOUND) << "an address inside a module is no handle";

  // GetModuleHandleEx: by name counts a reference, FROM_ADDRESS wants the base.
  const std::uint64_t out = scratch + 0x800;
  const std::uint32_t before = k32->LoadCount;
  EXPECT_EQ(Call(Api_GetModuleHandleExA, {0, Text("kernel32.dll"), out}), 1u);
  EXPECT_EQ(f->Read(out, GetParam() ? 8 : 4), kernel32);
  if (before < 0xFFFF) {
    EXPECT_EQ(k32->LoadCount, before + 1);
  }
  EXPECT_EQ(Call(Api_GetModuleHandleExA, {4, kernel32 + 0x100, out}), 0u);
  EXPECT_EQ(LastError(), API_ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(f->Read(out, GetParam() ? 8 : 4), 0u);
}

TEST_P(ModuleLoaderHandlers, LdrFormsWriteThroughTheirPointers) {
  TEmuProcess* p = f->Process;
  // UNICODE_STRING "kernel32.dll" for LdrGetDllHandle.
  const std::string name = "kernel32.dll";
  const std::uint64_t text = scratch + 0x100;
  for (std::size_t i = 0; i < name.size(); ++i) f->Write(text + 2 * i, std::uint8_t(name[i]), 2);
  const std::uint64_t ustr = scratch + 0x200;
  f->Write(ustr, 2 * name.size(), 2);
  f->Write(ustr + 2, 2 * name.size() + 2, 2);
  f->Write(ustr + (GetParam() ? 8 : 4), text, GetParam() ? 8 : 4);
  const std::uint64_t out = scratch + 0x300;
  EXPECT_EQ(Call(Api_LdrGetDllHandle, {0, 0, ustr, out}), 0u);
  EXPECT_EQ(f->Read(out, GetParam() ? 8 : 4), p->Kernel32Base);
  // LdrGetProcedureAddress with an ANSI_STRING and with an ordinal.
  const std::uint64_t astr = scratch + 0x400;
  const std::uint64_t procText = Text("VirtualAlloc", 0x500);
  f->Write(astr, 12, 2);
  f->Write(astr + 2, 13, 2);
  f->Write(astr + (GetParam() ? 8 : 4), procText, GetParam() ? 8 : 4);
  TEmuModule* k32 = EmuFindModule(p, "kernel32.dll", true);
  std::uint8_t flags = 0;
  EXPECT_EQ(Call(Api_LdrGetProcedureAddress, {p->Kernel32Base, astr, 0, out}), 0u);
  EXPECT_EQ(f->Read(out, GetParam() ? 8 : 4), EmuGetExportByName(p, k32, "VirtualAlloc", &flags));
  EXPECT_EQ(Call(Api_LdrGetProcedureAddress, {p->Kernel32Base, 0, 0, out}), std::uint32_t(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(Call(Api_LdrGetProcedureAddress, {p->Kernel32Base, 0, 0x10000, out}), std::uint32_t(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(Call(Api_LdrGetProcedureAddress, {p->Kernel32Base, 0, 0xFFFF, out}), std::uint32_t(STATUS_ENTRYPOINT_NOT_FOUND));
  EXPECT_EQ(cpu->Gpr[CPU_RCX], 0xFFFFFFFFC0000139ull);
  // The result pointer cannot be written: the call faults.
  Call(Api_LdrGetProcedureAddress, {p->Kernel32Base, astr, 0, 0x10});
  EXPECT_NE(status, CPU_DONE);
}

// Under the API trace flag each LoadLibrary call (whatever its outcome or
// form) leaves its code and the hash of the name as read, narrowed.
TEST_P(ModuleLoaderHandlers, LoadLibraryLeavesItsTraceRecord) {
  TEmuProcess* p = f->Process;
  const std::uint32_t before = p->TraceCount;
  Call(Api_LoadLibraryA, {Text("kernel32")});
  EXPECT_EQ(p->TraceCount, before) << "no trace without the flag";
  f->Machine->TraceFlags |= EMU_TRACE_API;
  const std::uint64_t wide = scratch + 0x600;
  const std::string name = "Missing\\Path.DLL";
  for (std::size_t i = 0; i <= name.size(); ++i) f->Write(wide + 2 * i, i < name.size() ? std::uint8_t(name[i]) : 0, 2);
  Call(Api_LoadLibraryA, {Text("kernel32")});
  Call(Api_LoadLibraryExW, {wide, 0, 2});
  Call(Api_LoadLibraryA, {0});
  const std::vector<std::uint16_t> want = {
      4673, std::uint16_t(EmuApiTraceHash("kernel32", 8)),
      4673, std::uint16_t(EmuApiTraceHash(name.data(), name.size()))};
  ASSERT_EQ(p->TraceCount, before + want.size()) << "a call without a name leaves nothing";
  EXPECT_EQ(std::vector<std::uint16_t>(p->TraceEntries + before, p->TraceEntries + p->TraceCount), want);
}

// A name the emulated kernel32 does not list: an on-demand stub of its own
// (the same for the same name, by either call), outside every built-in
// image, whose id names kernel32 past its catalogued exports, so that a
// call of it stops as an unhandled kernel32 export.
TEST_P(ModuleLoaderHandlers, UnknownNamesOfAnEmulatedDllGetStubsOfTheirOwn) {
  TEmuProcess* p = f->Process;
  const std::uint64_t kernel32 = p->Kernel32Base;
  TEmuModule* k32 = EmuFindModule(p, "kernel32.dll", true);
  ASSERT_NE(k32, nullptr);
  const std::uint64_t first = Call(Api_GetProcAddress, {kernel32, Text("NoSuchExportAnywhere")});
  ASSERT_NE(first, 0u);
  EXPECT_EQ(cpu->Rflags & 0x40, 0u);
  EXPECT_EQ(Call(Api_GetProcAddress, {kernel32, Text("NoSuchExportAnywhere")}), first);
  const std::uint64_t second = Call(Api_GetProcAddress, {kernel32, Text("AnotherUnknownName")});
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);
  // LdrGetProcedureAddress finds the same stub.
  const std::uint64_t astr = scratch + 0x400;
  const std::uint64_t text = Text("NoSuchExportAnywhere", 0x500);
  f->Write(astr, 20, 2);
  f->Write(astr + 2, 21, 2);
  f->Write(astr + (GetParam() ? 8 : 4), text, GetParam() ? 8 : 4);
  const std::uint64_t out = scratch + 0x600;
  EXPECT_EQ(Call(Api_LdrGetProcedureAddress, {kernel32, astr, 0, out}), 0u);
  EXPECT_EQ(f->Read(out, GetParam() ? 8 : 4), first);
  // Past the image and clear of every emulated DLL's range.
  for (const std::uint64_t stub : {first, second}) {
    EXPECT_GE(stub, kernel32 + k32->ImageSize);
    for (std::uint32_t r = 1; r <= API_DLL_ROW_COUNT; ++r) {
      const TApiImageRange image = ApiBuiltinImageRange(r, GetParam());
      EXPECT_FALSE(stub >= image.Base && stub < image.Base + image.Size) << "row " << r;
    }
  }
  // The stub traps with kernel32's module part and an index past its
  // records, which the dispatcher reports as an unhandled kernel32 export.
  std::vector<std::uint8_t> bytes(GetParam() ? 32 : 24);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(f->Read(first + i, 1));
  std::size_t at = 0;
  while (at + 6 <= bytes.size() && !(bytes[at] == 0xF0 && bytes[at + 1] == 0xBB)) ++at;
  ASSERT_LE(at + 6, bytes.size());
  const std::uint32_t id = bytes[at + 2] | bytes[at + 3] << 8 | bytes[at + 4] << 16 | std::uint32_t(bytes[at + 5]) << 24;
  EXPECT_EQ(ApiIdModule(id), 2u);
  EXPECT_EQ(ApiFindExportById(id, nullptr), nullptr);
  EXPECT_GE(ApiIdExport(id), k32->ExportRecordCount);
  // Import binding keeps the rule of the emulated DLLs: no stub.
  std::uint8_t flags = 0;
  EXPECT_EQ(EmuGetExportByName(p, k32, "YetAnotherUnknownName", &flags), 0u);
  // Ordinals keep Windows's answer.
  EXPECT_EQ(Call(Api_GetProcAddress, {kernel32, 0xFFFF}), 0u);
  EXPECT_EQ(LastError(), API_ERROR_INVALID_ORDINAL);
}

// Under trace flag 0x10 every found export address is reported to the
// client once, by either call; misses report nothing.
TEST_P(ModuleLoaderHandlers, FoundExportAddressesAreReportedUnderTheTraceFlag) {
  TEmuProcess* p = f->Process;
  auto reports = [&]() {
    unsigned n = 0;
    TEmuMachineEvent e{};
    while (EmuTakeMachineEvent(f->Machine, &e)) n += e.Kind == EMU_EV_PROC_ADDRESS;
    return n;
  };
  reports();
  Call(Api_GetProcAddress, {p->Kernel32Base, Text("VirtualAlloc")});
  EXPECT_EQ(reports(), 0u) << "not without the flag";
  f->Machine->TraceFlags |= EMU_TRACE_PROC_ADDRESS;
  EXPECT_NE(Call(Api_GetProcAddress, {p->Kernel32Base, Text("VirtualAlloc")}), 0u);
  EXPECT_EQ(reports(), 1u);
  EXPECT_EQ(Call(Api_GetProcAddress, {p->Kernel32Base, 0xFFFF}), 0u);
  EXPECT_EQ(Call(Api_GetProcAddress, {p->Kernel32Base + 4, Text("VirtualAlloc")}), 0u);
  EXPECT_EQ(reports(), 0u) << "misses report nothing";
  const std::uint64_t astr = scratch + 0x400;
  const std::uint64_t text = Text("VirtualFree", 0x500);
  f->Write(astr, 11, 2);
  f->Write(astr + 2, 12, 2);
  f->Write(astr + (GetParam() ? 8 : 4), text, GetParam() ? 8 : 4);
  EXPECT_EQ(Call(Api_LdrGetProcedureAddress, {p->Kernel32Base, astr, 0, scratch + 0x600}), 0u);
  EXPECT_EQ(reports(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Bitness, ModuleLoaderHandlers, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "x64" : "x86"; });

}  // namespace
