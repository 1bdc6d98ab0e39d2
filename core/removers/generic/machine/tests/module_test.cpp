// Modules: slots, a mingw-built DLL mapped from the file system with its
// exports found by name and ordinal as objdump lists them, a program whose
// imports of that DLL are bound (and whose imports of DLLs not loaded stay
// as they are), forwarders followed a bounded number of times, and lookups
// over large export tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "loader_oracle.h"
#include "machine/files/file_object.h"
#include "machine/images/image.h"
#include "machine/images/module.h"
#include "machine/files/vfs.h"
#include "machine_fixture.h"

namespace {

// Puts a host byte vector into the guest file system by the guest's own file calls: directory,
// create, write at offset 0, close. The ASSERT macros need a void function, and a failed one only
// leaves this helper: the test is marked as failed, but the caller runs on.
void WriteGuestFile(TMachineFixture& f, const char* path, const std::vector<std::uint8_t>& bytes) {
  EmuCreateDirectoryPath(f.Machine, path, true);
  TEmuHandle h = 0;
  ASSERT_EQ(EmuCreateFile(f.Process, path, 0xC0000000u, 7, EMU_CREATE_ALWAYS, 0, &h, nullptr), 0) << path;
  std::uint32_t n = 0;
  ASSERT_EQ(EmuWriteFile(f.Accessor(), h, 0, bytes.data(), 0, std::uint32_t(bytes.size()), &n), 0);
  EmuCloseHandle(f.Process, h);
}

// Modules named in the DLL table get fixed slots whatever the order of the calls: shfolder is
// asked for first and gets 48, kernel32 second and gets 2. The first module outside the table gets
// 49.
TEST(Modules, SlotsFollowTheDllTableAndOthersComeAfter) {
  TMachineFixture f(false, 64);
  bool loaded = true;
  TEmuModule* shfolder = EmuFindOrAllocModule(f.Process, "C:\\WINDOWS\\system32\\SHFOLDER.DLL", &loaded);
  ASSERT_NE(shfolder, nullptr);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(shfolder->Slot, 48u);
  EXPECT_EQ(shfolder->Flags & (EMU_MOD_NO_BINDING | EMU_MOD_NO_ON_DEMAND), EMU_MOD_NO_BINDING | EMU_MOD_NO_ON_DEMAND);
  EXPECT_EQ(EmuFindOrAllocModule(f.Process, "C:\\WINDOWS\\system32\\kernel32.dll", nullptr)->Slot, 2u);
  // The same path in other letter case finds the existing record, and the flag turns true to say
  // that it was there already.
  EXPECT_EQ(EmuFindOrAllocModule(f.Process, "C:\\WINDOWS\\system32\\shfolder.dll", &loaded), shfolder);
  EXPECT_TRUE(loaded);
  // With the last argument true, the base name is enough, without extension and in any letter
  // case.
  EXPECT_EQ(EmuFindModule(f.Process, "ShFolder", true), shfolder);
  EXPECT_EQ(EmuFindModule(f.Process, "shfolder.dll", false), nullptr);  // full paths compare whole
  TEmuModule* mine = EmuFindOrAllocModule(f.Process, "C:/apps/mine.dll", nullptr);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(mine->Slot, 49u);
  // Forward slashes are turned into backslashes before the path is stored.
  EXPECT_STREQ(mine->FullPath, "C:\\apps\\mine.dll");
  EXPECT_STREQ(mine->BaseName, "mine.dll");
  // 73 records at most.
  for (int i = 0; i < 23; ++i)
    ASSERT_NE(EmuFindOrAllocModule(f.Process, ("C:\\d" + std::to_string(i) + ".dll").c_str(), nullptr), nullptr);
  // Slots 0 to 48 stay set aside for the table even though just two of them are in use here.
  // Adding mine.dll and the 23 modules of the loop gives 49 + 24 = 73, so the next request has to
  // return null.
  EXPECT_EQ(EmuFindOrAllocModule(f.Process, "C:\\one_too_many.dll", nullptr), nullptr);
}

// Runs each test once per architecture on real images. The oracle objects hold what objdump said
// about the files, and the tests compare the mapped modules with that.
class MingwModules : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const std::string arch = GetParam();
    // The parameter is part of the image names. If either image is missing the test is skipped
    // before the fixture exists, so f stays null and the test body isn't run.
    if (!Dll.Load("loader_dll_" + arch) || !Exe.Load("loader_exe_" + arch))
      GTEST_SKIP() << "mingw-built images missing";
    // The fixture is held by pointer because the process's bitness depends on the parameter, which
    // is read in SetUp.
    f = std::make_unique<TMachineFixture>(arch == "x86_64", 1024);
    WriteGuestFile(*f, "C:\\app\\loader_dll.dll", Dll.Bytes);
    WriteGuestFile(*f, "C:\\app\\loader_exe.exe", Exe.Bytes);
  }
  // Maps a guest file as a module and returns null on failure. A non-zero takeFirst first occupies
  // 64 KiB at that address, so that an image which prefers it has to go elsewhere.
  TEmuModule* Map(const char* path, std::uint64_t takeFirst = 0) {
    if (takeFirst) {
      std::uint64_t at = takeFirst;
      EXPECT_EQ(EmuAllocateVirtualMemory(f->Process, &at, 0x10000, 0, 0x2000, 0x04, 7), 0);
    }
    TEmuModule* m = EmuFindOrAllocModule(f->Process, path, nullptr);
    if (!m) return nullptr;
    // The bare machine has no system DLLs: the module is mapped without
    // loading the DLLs every other DLL stands on.
    m->Flags |= EMU_MOD_READ_EXPORTS | EMU_MOD_SYSTEM_FILE;
    const NTSTATUS st = EmuMapModuleImage(f->Accessor(), m, 0);
    EXPECT_EQ(st, 0) << path;
    if (st != 0) return nullptr;
    m->LoadCount = 1;
    return m;
  }
  TLoaderOracle Dll, Exe;
  std::unique_ptr<TMachineFixture> f;
};

// Walks the exports in objdump's list and looks each one up by ordinal and, where it has one, by
// name. Both ways must lead to the same address.
TEST_P(MingwModules, ExportsByNameAndOrdinalMatchObjdump) {
  TEmuModule* dll = Map("C:\\app\\loader_dll.dll");
  ASSERT_NE(dll, nullptr);
  // Nothing occupies the preferred range, so the module sits at its own image base. The expected
  // addresses below rely on that and use Dll.ImageBase.
  EXPECT_EQ(dll->Base, Dll.ImageBase);
  EXPECT_EQ(dll->Flags & EMU_MOD_DLL, EMU_MOD_DLL);
  EXPECT_EQ(dll->EntryPoint, Dll.ImageBase + Dll.EntryRva);
  EXPECT_EQ(dll->FirstSection, Dll.ImageBase + Dll.Sections[0].Rva);
  // Rows are counted per export, so those without a name count too.
  ASSERT_EQ(dll->RowCount, Dll.Exports.size());
  bool sawNameless = false;
  for (const auto& e : Dll.Exports) {
    std::uint8_t flags = 0;
    // A forwarder also yields base plus RVA, but what lies there is its text, not code. The flag
    // in the last argument is how a caller tells the two apart.
    EXPECT_EQ(EmuGetExportByOrdinal(f->Process, dll, e.Ordinal, &flags), Dll.ImageBase + e.Rva) << e.Ordinal;
    EXPECT_EQ((flags & EMU_ROW_FORWARDER) != 0, e.Forwarder) << e.Ordinal;
    if (e.Name.empty()) {
      sawNameless = true;
      continue;
    }
    EXPECT_EQ(EmuGetExportByName(f->Process, dll, e.Name.c_str(), &flags), Dll.ImageBase + e.Rva) << e.Name;
  }
  EXPECT_TRUE(sawNameless);  // LoaderHidden, by ordinal 7 only
  EXPECT_EQ(EmuGetExportByName(f->Process, dll, "loaderadd", nullptr), 0u);  // names are case-sensitive
  EXPECT_EQ(EmuGetExportByName(f->Process, dll, "LoaderHidden", nullptr), 0u);
  EXPECT_EQ(EmuGetExportByOrdinal(f->Process, dll, 0, nullptr), 0u);
  // Forwarders into DLLs that are not loaded do not resolve.
  std::uint64_t out = 1;
  const std::uint64_t text = EmuGetExportByName(f->Process, dll, "ForwardedTick", nullptr);
  ASSERT_NE(text, 0u);
  EXPECT_NE(EmuResolveForwarder(f->Accessor(), text, &out), 0);
  EXPECT_EQ(out, 0u);
}

TEST_P(MingwModules, ProgramImportsAreBoundToTheMappedDllAtATakenBase) {
  // The DLL's preferred range is taken: it lands elsewhere, relocated.
  TEmuModule* dll = Map("C:\\app\\loader_dll.dll", Dll.ImageBase);
  ASSERT_NE(dll, nullptr);
  EXPECT_NE(dll->Base, Dll.ImageBase);
  TEmuModule* exe = Map("C:\\app\\loader_exe.exe");
  ASSERT_NE(exe, nullptr);
  EXPECT_EQ(exe->Flags & EMU_MOD_DLL, 0u);
  // Copy of the whole image before linking. It starts at the module's base, so an RVA can be used
  // directly as an index into it.
  const std::vector<std::uint8_t> before = f->Peek(exe->Base, Exe.SizeOfImage);
  EmuLinkImage(f->Accessor(), exe, exe->Base);
  EXPECT_EQ(exe->Flags & EMU_MOD_IMPORTS_BOUND, EMU_MOD_IMPORTS_BOUND);
  // Import slots are as wide as a pointer: slot 2 lies 16 bytes into the table in the 64-bit
  // program and 8 bytes in the 32-bit one.
  const unsigned width = f->Process->Is64Bit ? 8 : 4;
  ASSERT_EQ(Exe.FirstThunk.count("loader_dll.dll"), 1u);
  const auto& names = Exe.Imports["loader_dll.dll"];
  ASSERT_FALSE(names.empty());
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Zero stands for "not found". The ASSERT after the search stops the test there, so a missing
    // name isn't compared as if it were the DLL's base.
    std::uint32_t rva = 0;
    for (const auto& e : Dll.Exports)
      if (e.Name == names[i]) rva = e.Rva;
    ASSERT_NE(rva, 0u) << names[i];
    // The expected address uses the base where the DLL really landed. A binding made from the
    // preferred base would fail here.
    EXPECT_EQ(f->PeekLe(exe->Base + Exe.FirstThunk["loader_dll.dll"] + width * i, width), dll->Base + rva) << names[i];
  }
  // DLLs that are not loaded keep their tables as the file has them.
  for (const auto& [name, thunk] : Exe.FirstThunk) {
    if (name == "loader_dll.dll") continue;
    for (std::size_t i = 0; i < Exe.Imports[name].size(); ++i)
      EXPECT_EQ(f->PeekLe(exe->Base + thunk + width * i, width),
                [&] {
                  // Puts the old slot value together from the snapshot, lowest byte first, the
                  // same way PeekLe reads the current one.
                  std::uint64_t v = 0;
                  for (unsigned b = 0; b < width; ++b) v |= std::uint64_t(before[thunk + width * i + b]) << (8 * b);
                  return v;
                }())
          << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Mingw, MingwModules, ::testing::Values("x86_64", "i686"));

// ---------------------------------------------------------------------------
// Synthetic modules: forwarder texts in guest memory.

class Forwarders : public ::testing::Test {
 protected:
  void SetUp() override {
    Base = f.Allocate(0x10000);
    ASSERT_NE(Base, 0u);
  }
  TEmuModule* Module(const char* path, std::uint64_t base) {
    TEmuModule* m = EmuFindOrAllocModule(f.Process, path, nullptr);
    m->Base = base;
    m->ImageSize = 0x1000;
    m->LoadCount = 1;
    return m;
  }
  // Adds one export row. The row keeps the name pointer as given, so the string has to outlive the
  // lookups. For a forwarder, the offset is also where its text is written, ending zero included.
  void Row(TEmuModule* m, const char* name, std::uint16_t ordinal, std::uint32_t offset, const char* forwardTo = nullptr) {
    TEmuExportRow* r = EmuNewExportRow(m);
    r->Name = name;
    r->Ordinal = ordinal;
    r->Offset = offset;
    if (forwardTo) {
      r->Flags = EMU_ROW_FORWARDER;
      std::vector<std::uint8_t> text(forwardTo, forwardTo + std::strlen(forwardTo) + 1);
      f.Poke(m->Base + offset, text);
    }
  }
  // Each call writes to the same guest address, so only the latest text can be used.
  std::uint64_t Text(const char* s) {
    std::vector<std::uint8_t> text(s, s + std::strlen(s) + 1);
    f.Poke(Base + 0xF000, text);
    return Base + 0xF000;
  }
  TMachineFixture f{true, 64};
  std::uint64_t Base = 0;
};

TEST_F(Forwarders, ChainsResolveAndLoopsEnd) {
  TEmuModule* a = Module("C:\\a.dll", Base);
  TEmuModule* b = Module("C:\\b.dll", Base + 0x1000);
  Row(a, "Real", 1, 0x100);
  // The chain under test: a.ToB holds "B.Hop", b.Hop holds "a.Real", and Real is a plain row at
  // offset 0x100. The module part matches in either letter case and without ".dll".
  Row(a, "ToB", 2, 0x200, "B.Hop");
  Row(b, "Hop", 3, 0x300, "a.Real");
  // These two rows point at each other, so following them must end by a limit on the hops and
  // report that the entry point wasn't found.
  Row(a, "Loop", 4, 0x400, "b.Loop");
  Row(b, "Loop", 5, 0x500, "A.Loop");
  std::uint64_t out = 0;
  EXPECT_EQ(EmuResolveForwarder(f.Accessor(), Text("B.Hop"), &out), 0);
  EXPECT_EQ(out, Base + 0x100);
  EXPECT_EQ(EmuResolveForwarder(f.Accessor(), Text("a.ToB"), &out), 0);
  EXPECT_EQ(out, Base + 0x100);
  // After "#" comes an ordinal, and hexadecimal is accepted: #0x1 is ordinal 1, the row Real.
  EXPECT_EQ(EmuResolveForwarder(f.Accessor(), Text("a.#0x1"), &out), 0);
  EXPECT_EQ(out, Base + 0x100);
  // Texts that must fail. A "#" part that names no existing ordinal or is no number gives the
  // ordinal status; a missing name, a missing dot or an empty module part gives the entry point
  // status.
  struct TCase {
    const char* Text;
    NTSTATUS Expect;
  } cases[] = {
      {"a.Loop", STATUS_ENTRYPOINT_NOT_FOUND},
      {"a.#9", STATUS_ORDINAL_NOT_FOUND},
      {"a.#0", STATUS_ORDINAL_NOT_FOUND},
      {"a.#x", STATUS_ORDINAL_NOT_FOUND},
      {"a.Missing", STATUS_ENTRYPOINT_NOT_FOUND},
      {"nodot", STATUS_ENTRYPOINT_NOT_FOUND},
      {"", STATUS_ENTRYPOINT_NOT_FOUND},
      {".Real", STATUS_ENTRYPOINT_NOT_FOUND},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(EmuResolveForwarder(f.Accessor(), Text(c.Text), &out), c.Expect) << c.Text;
    // The result still holds Base + 0x100 from the last success when the loop starts, so zero
    // shows that failure clears it.
    EXPECT_EQ(out, 0u) << c.Text;
  }
  // Here the text's own address can't be read in the guest, which is reported as an access
  // violation, not as a missing export.
  EXPECT_EQ(EmuResolveForwarder(f.Accessor(), 0x10, &out), STATUS_ACCESS_VIOLATION);
}

TEST_F(Forwarders, LargeTablesFindTheFirstOfEqualNamesAndEveryOrdinal) {
  TEmuModule* m = Module("C:\\big.dll", Base);
  std::vector<std::string> names;
  // 7919 shares no factor with 5000, so each number from 0 to 4999 comes up once, in scrambled
  // order: Fn0, Fn2919, Fn838 and so on. The vector is filled before any row is added, because the
  // rows keep pointers into its strings and growth would move them.
  for (int i = 0; i < 5000; ++i) names.push_back("Fn" + std::to_string((i * 7919) % 5000));
  for (int i = 0; i < 5000; ++i) Row(m, names[std::size_t(i)].c_str(), std::uint16_t(i + 1), std::uint32_t(i));
  // Fn17 already exists at index 543, since 543 × 7919 leaves 17 when divided by 5000. The offset
  // 9000 marks this later row, so the lookup below can tell which of the two it found.
  Row(m, "Fn17", 9000, 9000);  // a second row of an existing name
  for (int i = 0; i < 5000; i += 37) {
    const TEmuExportRow* row = nullptr;
    ASSERT_TRUE(EmuFindExportRecord(m, names[std::size_t(i)].c_str(), &row));
    EXPECT_EQ(row->Offset, std::uint32_t(i));
    EXPECT_EQ(EmuGetExportByOrdinal(f.Process, m, std::uint32_t(i + 1), nullptr), Base + std::uint32_t(i));
  }
  const TEmuExportRow* row = nullptr;
  ASSERT_TRUE(EmuFindExportRecord(m, "Fn17", &row));
  EXPECT_NE(row->Offset, 9000u);
  // "Fn" begins all the names but equals none, so a prefix must not count as a match, and neither
  // must the empty name.
  EXPECT_FALSE(EmuFindExportRecord(m, "Fn", &row));
  EXPECT_FALSE(EmuFindExportRecord(m, "", &row));
}

}  // namespace
