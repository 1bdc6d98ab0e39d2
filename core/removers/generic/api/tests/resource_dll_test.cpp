// A mingw-built DLL with resources (an .rc compiled by the cross windres)
// loaded with LoadLibrary in a started process: its resources read back
// through FindResource, SizeofResource and LoadResource against the files
// the .rc names, and GetProcAddress by name and by ordinal against
// objdump's report of its exports.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/api_frame.h"
#include "api/handlers/handlers_module.h"
#include "platform/win_constants.h"
#include "machine/images/loader.h"
#include "machine/memory/section.h"
#include "machine/files/vfs.h"
#include "machine/tests/loader_fixture.h"
#include "machine/tests/loader_oracle.h"
#include "machine/memory/virtual_memory.h"

namespace {

class ResourceDll : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string arch = GetParam();
    if (!Dll.Load("loader_dll_res_" + arch)) GTEST_SKIP() << "mingw-built DLL missing";
    is64 = arch == "x86_64";
    f = std::make_unique<TLoaderMachine>(is64);
    f->CreateContent();
    ASSERT_TRUE(f->PutFile("C:\\app\\res_dll.dll", Dll.Bytes));
    ASSERT_EQ(f->Start("C:\\WINDOWS\\system32\\cmd.exe"), 0);
    ASSERT_EQ(EmuRunImageStartup(f->Process), 0);
    cpu = &f->Thread->Cpu;
    EmuAttachCpu(cpu, f->Process, f->Thread);
    cpu->Mode = is64 ? CPU_MODE_LONG : CPU_MODE_PROT32;
    ASSERT_EQ(EmuAllocateVirtualMemory(f->Process, &scratch, 0x2000, 0x2000, 0x3000, 4, 7), 0);
  }
  std::uint64_t Text(const std::string& s, std::uint64_t offset) {
    for (std::size_t i = 0; i <= s.size(); ++i)
      f->Write(scratch + offset + i, i < s.size() ? std::uint8_t(s[i]) : 0, 1);
    return scratch + offset;
  }
  std::uint64_t Call(TCpuStatus (*handler)(TCpuContext*, std::uint64_t*), std::vector<std::uint64_t> args) {
    args.resize(15);
    cpu->Gpr[CPU_RAX] = 0xA5A5;
    EXPECT_EQ(handler(cpu, args.data()), CPU_DONE);
    return cpu->Gpr[CPU_RAX];
  }
  std::uint32_t LastError() {
    return std::uint32_t(f->Read(f->Thread->TebAddress + (is64 ? API_TEB_LAST_ERROR_64 : API_TEB_LAST_ERROR_32), 4));
  }
  void ExpectResources(std::uint64_t module, std::uint64_t low, std::uint64_t high);
  TLoaderOracle Dll;
  std::unique_ptr<TLoaderMachine> f;
  TCpuContext* cpu = nullptr;
  std::uint64_t scratch = 0;
  bool is64 = false;
};

std::vector<std::uint8_t> SourceFile(const char* name) {
#ifdef PURGIX_API_RESOURCE_SOURCE
  std::ifstream in(std::string(PURGIX_API_RESOURCE_SOURCE) + "/" + name, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
#else
  (void)name;
  return {};
#endif
}

// Reads every resource the .rc names from `module` (an image base, or a
// data-file handle with bit 0 set) and checks its bytes and that they lie
// in [low, high).
void ResourceDll::ExpectResources(std::uint64_t module, std::uint64_t low, std::uint64_t high) {
  const std::vector<std::uint8_t> blob = SourceFile("blob.bin");
  ASSERT_FALSE(blob.empty());
  struct Case {
    const char* Name;
    std::uint64_t NameArg, TypeArg;
    std::vector<std::uint8_t> Data;
  } cases[] = {
      {"RCDATA 101 from a file", 101, 10, blob},
      {"# text as id", Text("#101", 0x100), 10, blob},
      {"a named entry of a named type, any case", Text("NAMEDBLOB", 0x140), Text("mytype", 0x180),
       std::vector<std::uint8_t>({'n', 'a', 'm', 'e', 'd', ' ', 'r', 'e', 's', 'o', 'u', 'r', 'c', 'e',
                                  ' ', 't', 'e', 'x', 't'})},
      // Languages lie sorted by id: German (0x407) before English (0x409).
      {"the first language", 102, 10, std::vector<std::uint8_t>({'d', 'e', 'u', 't', 's', 'c', 'h', '!'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::uint64_t info = Call(Api_FindResourceA, {module, c.NameArg, c.TypeArg});
    ASSERT_NE(info, 0u);
    const std::uint64_t size = Call(Api_SizeofResource, {module, info});
    // windres pads string blocks; the .rc's bytes come first.
    ASSERT_GE(size, c.Data.size());
    if (c.Data == blob) {
      EXPECT_EQ(size, blob.size());
    }
    const std::uint64_t data = Call(Api_LoadResource, {module, info});
    EXPECT_EQ(Call(Api_LockResource, {data}), data);
    EXPECT_EQ(f->Bytes(data, c.Data.size()), c.Data);
    EXPECT_GE(data, low);
    EXPECT_LE(data + size, high);
  }
  EXPECT_EQ(Call(Api_FindResourceExA, {module, 10, 102, 0x407}), Call(Api_FindResourceA, {module, 102, 10}))
      << "the language asked for is not looked at";
  EXPECT_EQ(Call(Api_FindResourceA, {module, 103, 10}), 0u);
  EXPECT_EQ(LastError(), API_ERROR_RESOURCE_DATA_NOT_FOUND);
  // The string table, as the .rc lists it.
  const std::uint64_t out = scratch + 0x400;
  EXPECT_EQ(Call(Api_LoadStringA, {module, 17, out, 100}), 6u);
  EXPECT_EQ(f->Bytes(out, 7), std::vector<std::uint8_t>({'a', 'b', 'c', 'd', 'e', 'f', 0}));
  EXPECT_EQ(Call(Api_LoadStringW, {module, 16, out, 100}), 7u);
  EXPECT_EQ(f->Bytes(out, 4), std::vector<std::uint8_t>({'s', 0, 'i', 0}));
  EXPECT_EQ(Call(Api_LoadStringA, {module, 20, out, 100}), 0u) << "a string the block leaves empty";
  EXPECT_EQ(Call(Api_LoadStringA, {module, 100, out, 100}), 0u);
  EXPECT_EQ(LastError(), API_ERROR_RESOURCE_NAME_NOT_FOUND) << "no such block";
}

TEST_P(ResourceDll, ResourcesReadBackAsTheRcNamesThem) {
  const std::uint64_t module = Call(Api_LoadLibraryA, {Text("C:\\app\\res_dll.dll", 0)});
  ASSERT_NE(module, 0u);
  ExpectResources(module, module, module + Dll.SizeOfImage);
}

// A data-file load maps the file's own bytes read-only, with no module
// record: the resources are found through the section table's raw offsets
// and read from inside the file's bytes.
TEST_P(ResourceDll, DataFileLoadReadsResourcesFromTheFileBytes) {
  for (const std::uint64_t flags : {0x2u, 0x40u}) {
    SCOPED_TRACE(flags);
    const std::uint64_t handle = Call(Api_LoadLibraryExA, {Text("C:\\app\\res_dll.dll", 0), 0, flags});
    ASSERT_EQ(handle & 1, 1u) << "a data-file handle is odd";
    const std::uint64_t base = handle - 1;
    EXPECT_EQ(f->Bytes(base, Dll.Bytes.size()), Dll.Bytes);
    EXPECT_EQ(EmuModuleAt(f->Process, base), nullptr) << "no module record";
    // The view belongs to a read-only section named after the file's id.
    TEmuSectionView* view = EmuFindSectionView(f->Process, base);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->Protection, 2u);
    const TEmuStringCapture& name = view->Section->Header.Name;
    ASSERT_GE(name.Length, 24u);
    TEmuVfsNode* node = nullptr;
    TEmuVfsDirectory* folder = nullptr;
    ASSERT_NE(EmuResolveVfsPath(f->Machine, "C:\\app\\res_dll.dll", &folder, &node, nullptr), nullptr);
    ASSERT_NE(node, nullptr);
    char expected[16];
    std::snprintf(expected, sizeof expected, "Data%08X", unsigned(node->UniqueId));
    EXPECT_EQ(std::u16string(name.Buffer, 12), std::u16string(expected, expected + 12));
    ExpectResources(handle, base, base + Dll.Bytes.size());
    // Not a module: export look-ups and module-file names do not know it.
    EXPECT_EQ(Call(Api_GetProcAddress, {handle, Text("LoaderAdd", 0x280)}), 0u);
    EXPECT_EQ(LastError(), API_ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(Call(Api_GetProcAddress, {base, Text("LoaderAdd", 0x280)}), 0u);
    EXPECT_EQ(LastError(), API_ERROR_MOD_NOT_FOUND);
  }
  // A file that is not there fails without an error of its own.
  f->Write(f->Thread->TebAddress + (is64 ? API_TEB_LAST_ERROR_64 : API_TEB_LAST_ERROR_32), 0x5A5A, 4);
  EXPECT_EQ(Call(Api_LoadLibraryExA, {Text("C:\\app\\missing.dll", 0), 0, 2}), 0u);
  EXPECT_EQ(LastError(), 0x5A5Au);
}

TEST_P(ResourceDll, ExportAddressesByNameAndOrdinalAsObjdumpReports) {
  const std::uint64_t module = Call(Api_LoadLibraryA, {Text("C:\\app\\res_dll.dll", 0)});
  ASSERT_NE(module, 0u);
  bool sawForwarder = false, sawNameless = false;
  for (const auto& e : Dll.Exports) {
    SCOPED_TRACE(e.Name.empty() ? "#" + std::to_string(e.Ordinal) : e.Name);
    std::uint64_t expected = module + e.Rva;
    if (e.Forwarder) {
      // The address of the export the forwarder names, asked of that DLL.
      sawForwarder = true;
      const std::size_t dot = e.ForwardTo.find('.');
      ASSERT_NE(dot, std::string::npos);
      const std::uint64_t target = Call(Api_GetModuleHandleA, {Text(e.ForwardTo.substr(0, dot), 0x200)});
      ASSERT_NE(target, 0u);
      expected = Call(Api_GetProcAddress, {target, Text(e.ForwardTo.substr(dot + 1), 0x240)});
      ASSERT_NE(expected, 0u);
    }
    EXPECT_EQ(Call(Api_GetProcAddress, {module, e.Ordinal}), expected);
    if (e.Name.empty()) {
      sawNameless = true;
      continue;
    }
    EXPECT_EQ(Call(Api_GetProcAddress, {module, Text(e.Name, 0x280)}), expected);
  }
  EXPECT_TRUE(sawForwarder);
  EXPECT_TRUE(sawNameless);
  EXPECT_EQ(Call(Api_GetProcAddress, {module, Text("loaderadd", 0x280)}), 0u) << "names are case-sensitive";
  EXPECT_EQ(LastError(), API_ERROR_PROC_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Arch, ResourceDll, ::testing::Values("x86_64", "i686"),
                         [](const auto& i) { return std::string(i.param); });

}  // namespace
