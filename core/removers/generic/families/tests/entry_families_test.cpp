// Gaelicum, Prepender, Luder and Mabezat in process: each file runs through
// the scan driver and, where the family emulates, through the emulated
// machine to its entry point (and beyond for Mabezat). The cases are the
// damaged, truncated and twice-infected forms the end-to-end runs leave
// out: each must end repaired to its goat or left exactly as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "families/families.h"
#include "families/family_installs.h"
#include "families/tests/family_tree_fixture.h"
#include "machine/run/client.h"
#include "remover/framework/remover.h"
#include "remover/tests/recording_front_end.h"
#include "runtime/file.h"
#include "support/family_infector.h"
#include "support/hive_writer.h"
#include "support/pe_builder.h"
#include "support/pe_patcher.h"

namespace {

namespace fs = std::filesystem;
using family_infector::TBytes;
using pe_patcher::Le32;
using pe_patcher::PutLe32;

using family_tree::Goat;
using family_tree::TCase;
using family_tree::TEnd;

struct EntryFamilies : family_tree::TFixture {};

// ---------------------------------------------------------------- Gaelicum

TEST_F(EntryFamilies, GaelicumRepairsOnlyWhatItsEntryCodeAndTheSectionsAllow) {
  ASSERT_EQ(Gaelicum_Install(&remover), 0);
  const TBytes goat = pe_patcher::NormaliseGoat(Goat("goat_x86.exe"), 0xE0000000);
  TBytes once, twice;
  ASSERT_TRUE(family_infector::InfectGaelicum(goat, &once));
  ASSERT_TRUE(family_infector::InfectGaelicum(once, &twice));
  pe_patcher::TPeView v;
  ASSERT_TRUE(pe_patcher::ReadPeView(once, &v));
  const int64_t entry = pe_patcher::RvaToOffset(once, v.EntryRva);
  ASSERT_GT(entry, 0);

  auto withHostEntry = [&](uint32_t rva) {
    TBytes f = once;
    PutLe32(f, static_cast<size_t>(entry) + 3, rva);
    return f;
  };
  // The virus's entry code copied into the slack of the first section and
  // made the entry point: a cut at that address would take the host.
  TBytes early = once;
  {
    const auto sections = pe_patcher::ReadSections(once);
    const auto& first = sections.front();
    ASSERT_GE(first.SizeOfRawData - first.VirtualSize, 64u);
    std::memcpy(early.data() + first.PointerToRawData + first.VirtualSize, once.data() + entry, 32);
    PutLe32(early, v.OptionalAt + pe_patcher::kOptEntry, first.VirtualAddress + first.VirtualSize);
  }
  // The body cut short: what remains of the last section is not in the file.
  TBytes cut(once.begin(), once.end() - 0x300);
  TBytes dll;
  ASSERT_TRUE(family_infector::InfectGaelicum(pe_patcher::NormaliseGoat(Goat("goat_x86.dll"), 0xE0000000), &dll));

  const std::vector<TCase> cases = {
      {"infected once", once, {FS_CLEANED, goat}},
      {"infected twice: a layer a scan", twice, {FS_CLEANED, goat}},
      {"host entry outside the image", withHostEntry(0x7FFF0000), {FS_CANT_CLEAN, withHostEntry(0x7FFF0000)}},
      {"host entry in the headers", withHostEntry(0x10), {FS_CANT_CLEAN, withHostEntry(0x10)}},
      {"body outside the last section", early, {FS_CANT_CLEAN, early}},
      {"body cut short", cut, {FS_CANT_CLEAN, cut}},
      {"a DLL is not run", dll, {FS_OK, dll}},
  };
  ExpectAll("gael.exe", cases);
}

// ---------------------------------------------------------------- Prepender

TEST_F(EntryFamilies, PrependerCompanionNameAndDateMark) {
  struct TPathCase {
    const char16_t* Path;
    const char16_t* Companion;
  } paths[] = {
      {u"C:\\Games\\res.exe", u"C:\\Games\\res .exe"},
      {u"C:\\Games\\RES.EXE", u"C:\\Games\\RES .EXE"},
      // A folder whose name holds ".exe" is not the file's name.
      {u"C:\\old.exe\\res.exe", u"C:\\old.exe\\res .exe"},
      {u"C:\\old.exe\\readme.txt", u""},
      {u"C:\\Games\\a.exe.exe", u"C:\\Games\\a .exe.exe"},
      {u"C:\\Games\\.exe", u""},
  };
  for (const TPathCase& c : paths) EXPECT_EQ(Prepender_CompanionPath(c.Path), c.Companion);

  struct TMarkCase {
    const char* Text;
    bool Mark;
  } marks[] = {{"2008-5-12", true}, {"2008-12-31", true}, {"2008-1-1", true},  {"2008-123-1", false},
               {"2008-5-", false},  {"hello", false},     {"2008-5-12 ", false}, {"20080512", false},
               {"", false},         {"2008/5/12", false}};
  for (const TMarkCase& c : marks)
    EXPECT_EQ(Prepender_IsDateMark(reinterpret_cast<const uint8_t*>(c.Text), std::strlen(c.Text)), c.Mark) << c.Text;
}

TEST_F(EntryFamilies, PrependerMovesOnlyAWholeProgramAndDeletesOnlyItsOwnFiles) {
  ASSERT_EQ(Prepender_Install(&remover), 0);
  const TBytes goat = Goat("goat_x86.exe");
  const TBytes carrier = family_infector::BuildPrependerCarrier(65, goat);
  ASSERT_FALSE(carrier.empty());
  // A host that starts with "MZ" and is no program.
  TBytes junk(0x2000, 0x5A);
  junk[0] = 'M';
  const TBytes junkCarrier = family_infector::BuildPrependerCarrier(65, junk);
  // Cut short: before the host's offset (infected, nothing to restore), and
  // right at it (the virus program alone).
  const TBytes beforeHost(carrier.begin(), carrier.begin() + 30000);
  const TBytes virusOnly(carrier.begin(), carrier.begin() + 34553);
  // Infected twice: the host of one carrier is another carrier.
  const TBytes twice = family_infector::BuildPrependerCarrier(70, family_infector::BuildPrependerCarrier(65, goat));
  // The resource names more bytes than its section holds.
  TBytes longResource = family_infector::BuildPrependerCarrier(67, goat);
  {
    pe_patcher::TPeView v;
    ASSERT_TRUE(pe_patcher::ReadPeView(longResource, &v));
    const int64_t dataEntry = pe_patcher::RvaToOffset(longResource, 0x2048);
    ASSERT_GT(dataEntry, 0);
    PutLe32(longResource, static_cast<size_t>(dataEntry) + 4, static_cast<uint32_t>(goat.size()) + 0x10000);
  }
  // A host whose TLS directory lies outside its image: the machine cannot
  // run it to judge the repair once more, so the repair is not kept and
  // the file is said "Corrupt", as found.
  TBytes badTls = family_infector::BuildSmallHost();
  PutLe32(badTls, Le32(badTls, 0x3C) + 24 + 96 + 9 * 8, 0x760000);
  const TBytes badTlsCarrier = family_infector::BuildPrependerCarrier(67, badTls);
  const TBytes dropper = family_infector::BuildPrependerDropper(69);
  TBytes notDropper = dropper;
  notDropper.push_back(0);

  const std::vector<TCase> cases = {
      {"host appended", carrier, {FS_CLEANED, goat}},
      {"infected twice", twice, {FS_CLEANED, goat}},
      {"host the machine cannot run", badTlsCarrier, {FS_CORRUPT, badTlsCarrier}},
      {"host that is no program", junkCarrier, {FS_CANT_CLEAN, junkCarrier}},
      {"cut before the host", beforeHost, {FS_CANT_CLEAN, beforeHost}},
      {"the virus program alone", virusOnly, {FS_DELETED, {}}},
      {"resource longer than its section", longResource, {FS_OK, longResource}},
      {"the dropper by its size", dropper, {FS_DELETED, {}}},
      // One byte more: the resource form, whose resource is missing.
      {"the dropper's code at another size", notDropper, {FS_OK, notDropper}},
  };
  ExpectAll("Games/app.exe", cases);
}

TEST_F(EntryFamilies, PrependerCompanionIsTheFilesOwnAndBesideIt) {
  ASSERT_EQ(Prepender_Install(&remover), 0);
  const TBytes goat = Goat("goat_x86.exe");
  const TBytes carrier = family_infector::BuildPrependerCarrier(69, goat);
  // In a folder whose name holds ".exe": the companion is found beside the
  // file, and the file the folder's name would give is left alone.
  Put("old.exe/res .exe", goat);
  Put("old .exe/res.exe", goat);
  Expect("old.exe/res.exe", carrier, {FS_CLEANED, goat});
  EXPECT_FALSE(fs::exists(C("old.exe/res .exe")));
  EXPECT_EQ(Get("old .exe/res.exe"), goat);
  // A companion that is a copy of the infected file goes too.
  Put("Games/res .exe", carrier);
  Expect("Games/res.exe", carrier, {FS_CLEANED, goat});
  EXPECT_FALSE(fs::exists(C("Games/res .exe")));
  // "_desktop.ini": only the date mark of at most 10 bytes, named exactly so.
  Expect("Games/_desktop.ini", TBytes{'2', '0', '0', '8', '-', '1', '2', '-', '3', '1'}, {FS_DELETED, {}});
  const TBytes eleven = {'2', '0', '0', '8', '-', '1', '2', '-', '3', '1', '\n'};
  Expect("Games/_desktop.ini", eleven, {FS_OK, eleven});
  const TBytes mark = {'2', '0', '0', '8', '-', '5', '-', '1', '2'};
  Expect("Games/_Desktop.ini", mark, {FS_OK, mark});
}

TEST_F(EntryFamilies, PrependerDroppedDllsByTheirSize) {
  ASSERT_EQ(Prepender_Install(&remover), 0);
  for (int form = 0; form < 6; ++form) {
    SCOPED_TRACE(form);
    const TBytes dll = family_infector::BuildPrependerDll(form);
    Expect("Windows/dll.dll", dll, {FS_DELETED, {}});
    TBytes longer = dll;
    longer.push_back(0);
    Expect("Windows/dll.dll", longer, {FS_OK, longer});
  }
}

// A file whose reads come back short from a given offset on.
class TShortReadFile : public TykBasFile {
 public:
  int64_t ShortFrom = INT64_MAX;
  TResultCode ReadAt(int64_t offset, void* buffer, uint32_t count, uint32_t* outCount, void* reserved) override {
    if (offset + static_cast<int64_t>(count) > ShortFrom)
      count = offset < ShortFrom ? static_cast<uint32_t>(ShortFrom - offset) : 0;
    return TykBasFile::ReadAt(offset, buffer, count, outCount, reserved);
  }
};

// A read that comes back short in the middle of the host is a failed
// repair, not the host's end: the file is not cut to what was copied.
TEST_F(EntryFamilies, PrependerShortReadIsAFailedRepair) {
  ASSERT_EQ(Prepender_Install(&remover), 0);
  const TBytes goat = Goat("goat_x86.exe");
  const TBytes carrier = family_infector::BuildPrependerCarrier(65, goat);
  Put("app.exe", carrier);
  TykBasFile stream;
  ASSERT_EQ(stream.Open(u"C:\\app.exe", TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0), 0);
  remover.ScanObject(&stream);
  stream.Close();
  ASSERT_EQ(remover.Descriptor->Status, FS_INFECTED);
  TShortReadFile file;
  file.ShortFrom = 34553 + 0x2000 + 100;
  ASSERT_EQ(file.Open(u"C:\\app.exe", TYK_OPEN_EXISTING, TYK_ACCESS_READ_WRITE, TYK_SHARE_READ, 0), 0);
  remover.Descriptor->File = &file;
  EXPECT_LT(Prepender_Clean(&remover, &file), 0);
  remover.Descriptor->File = nullptr;
  file.Close();
  EXPECT_EQ(Get("app.exe").size(), carrier.size());
}

// ---------------------------------------------------------------- Luder

TEST_F(EntryFamilies, LuderWormFormsAreKnownAtTheirEntryCode) {
  ASSERT_EQ(Luder_Install(&remover), 0);
  for (int form = 0; form <= 6; ++form) {
    SCOPED_TRACE(form);
    Expect("worm.exe", family_infector::BuildLuderWorm(form), {FS_DELETED, {}});
  }
  // The call to GetVersion at the entry itself, as a check from the entry's
  // first byte would find it: a compiler's start-up code never begins so,
  // and the worm's code is looked for 38 bytes on only.
  TBytes atEntry = family_infector::BuildLuderWorm(6);
  {
    pe_patcher::TPeView v;
    ASSERT_TRUE(pe_patcher::ReadPeView(atEntry, &v));
    const size_t entry = static_cast<size_t>(pe_patcher::RvaToOffset(atEntry, v.EntryRva));
    std::memmove(atEntry.data() + entry, atEntry.data() + entry + 38, 32);
    std::memset(atEntry.data() + entry + 38, 0x90, 32);
  }
  Expect("startup.exe", atEntry, {FS_OK, atEntry});
  // A B8 program whose code 38 bytes on is another.
  TBytes other = family_infector::BuildLuderWorm(0);
  {
    pe_patcher::TPeView v;
    ASSERT_TRUE(pe_patcher::ReadPeView(other, &v));
    other[static_cast<size_t>(pe_patcher::RvaToOffset(other, v.EntryRva)) + 40] ^= 0xFF;
  }
  Expect("other.exe", other, {FS_OK, other});
}

TEST_F(EntryFamilies, LuderPatchRepairedOnlyWithinTheImage) {
  ASSERT_EQ(Luder_Install(&remover), 0);
  const TBytes host = family_infector::BuildSmallHost();
  TBytes patched, twice;
  ASSERT_TRUE(family_infector::InfectLuder(host, &patched));
  ASSERT_TRUE(family_infector::InfectLuder(patched, &twice));
  const auto first = pe_patcher::ReadSections(patched).front();
  const size_t stub = first.PointerToRawData + first.VirtualSize;
  auto withStubByte = [&](size_t at, uint8_t value) {
    TBytes f = patched;
    f[stub + at] = value;
    return f;
  };
  TBytes outside = patched;
  PutLe32(outside, stub + 150, 0x7FFF0000);
  TBytes unmarked = patched;
  {
    pe_patcher::TPeView v;
    ASSERT_TRUE(pe_patcher::ReadPeView(patched, &v));
    PutLe32(unmarked, v.Lfanew + 8, 1639);
  }
  const std::vector<TCase> cases = {
      {"patched", patched, {FS_CLEANED, host}},
      {"host entry outside the image", outside, {FS_CANT_CLEAN, outside}},
      // The second stub over the first jumps to itself: restoring that
      // entry would leave a program that starts in zeros.
      {"patched twice", twice, {FS_CANT_CLEAN, twice}},
      // Not the stub: examined as any other program, clean.
      {"no RET at 154", withStubByte(154, 0x90), {FS_OK, withStubByte(154, 0x90)}},
      {"no PUSHAD", withStubByte(0, 0x90), {FS_OK, withStubByte(0, 0x90)}},
      {"another time stamp", unmarked, {FS_OK, unmarked}},
  };
  ExpectAll("patched.exe", cases);
}

// ---------------------------------------------------------------- Mabezat

TEST_F(EntryFamilies, MabezatTakesTheHostSizeOnlyWhenTheFileHoldsWhatItNames) {
  ASSERT_EQ(Mabezat_Install(&remover), 0);
  const TBytes goat = Goat("goat_x86.exe");
  TBytes infected;
  ASSERT_TRUE(family_infector::InfectMabezat(goat, &infected));
  // The host size is the data block's dword at 19, at the start of the code
  // section's raw data.
  const auto sections = pe_patcher::ReadSections(goat);
  size_t block = 0;
  {
    pe_patcher::TPeView v;
    ASSERT_TRUE(pe_patcher::ReadPeView(goat, &v));
    for (const auto& s : sections)
      if (v.EntryRva >= s.VirtualAddress && v.EntryRva - s.VirtualAddress < s.SizeOfRawData)
        block = s.PointerToRawData;
  }
  ASSERT_NE(block, 0u);
  auto withHostSize = [&](uint32_t size) {
    TBytes f = infected;
    PutLe32(f, block + 19, size);
    return f;
  };
  const uint32_t sectionsEnd = sections.back().PointerToRawData + sections.back().SizeOfRawData;
  const TBytes cut(infected.begin(), infected.end() - 1);
  const TBytes noTail(infected.begin(), infected.end() - 8);
  TBytes twice;
  ASSERT_TRUE(family_infector::InfectMabezat(infected, &twice));
  const std::vector<TCase> cases = {
      {"infected", infected, {FS_CLEANED, goat}},
      {"infected twice: a layer a scan", twice, {FS_CLEANED, goat}},
      // A host of size 0 would empty the file.
      {"host size 0", withHostSize(0), {FS_INFECTED_CANT_CLEAN, withHostSize(0)}},
      {"kept bytes past the end", withHostSize(static_cast<uint32_t>(goat.size()) + 1),
       {FS_INFECTED_CANT_CLEAN, withHostSize(static_cast<uint32_t>(goat.size()) + 1)}},
      // Kept bytes inside the file, but the cut would take the host's code.
      {"host size inside the sections", withHostSize(sectionsEnd - 0x200),
       {FS_CANT_CLEAN, withHostSize(sectionsEnd - 0x200)}},
      {"last byte cut off", cut, {FS_INFECTED_CANT_CLEAN, cut}},
      {"entry bytes cut off", noTail, {FS_INFECTED_CANT_CLEAN, noTail}},
  };
  ExpectAll("goat.exe", cases);
}

TEST_F(EntryFamilies, MabezatDroppedFilesByNameSizeAndContent) {
  ASSERT_EQ(Mabezat_Install(&remover), 0);
  const TBytes autorun = family_infector::MabezatAutorun();
  TBytes other = autorun;
  other[30] = 'X';
  const TBytes dll = family_infector::BuildMabezatDll(Goat("goat_x86.dll"));
  TBytes dllOther = dll;
  dllOther[4096 + 5] ^= 1;
  struct TCase {
    const char* Path;
    TBytes File;
    TEnd End;
  } cases[] = {
      {"autorun.inf", autorun, {FS_DELETED, {}}},
      {"AUTORUN.INF", autorun, {FS_OK, autorun}},
      {"autorun.inf", other, {FS_OK, other}},
      {"Documents and Settings/tazebama.dll", dll, {FS_DELETED, {}}},
      {"Documents and Settings/tazebama.dll", dllOther, {FS_OK, dllOther}},
      {"Windows/Temp/zPharaoh.exe", family_infector::BuildMabezatDropper(), {FS_DELETED, {}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    Expect(c.Path, c.File, c.End);
  }
}

// ---------------------------------------------------------------- PEPatch.X

// A program the loader refuses (its last section ends past the image) is
// one Windows could not run either: the machine cannot load it, the family
// judges nothing, and the file is left as it was with no error. A program
// cut short inside the patch's section is mapped as a loader does (what the
// file holds, zeros beyond): with the patch's text still there the section
// goes and the program is its host again; without it nothing is known.
TEST_F(EntryFamilies, PEPatchXUnloadableProgramIsLeftCutShortOneIsStillRepaired) {
  const family_infector::TPEPatchXAddressGiven address;
  ASSERT_EQ(PEPatchX_Install(&remover), 0);
  const TBytes goat = Goat("goat_x86.exe");
  TBytes patched;
  ASSERT_TRUE(family_infector::InfectPEPatchX(goat, &patched));
  pe_patcher::TPeView v;
  ASSERT_TRUE(pe_patcher::ReadPeView(patched, &v));
  const auto last = pe_patcher::ReadSections(patched).back();
  TBytes unmapped = patched;
  PutLe32(unmapped, v.OptionalAt + pe_patcher::kOptSizeOfImage, last.VirtualAddress);
  auto cut = [&](size_t keep) {
    return TBytes(patched.begin(), patched.begin() + static_cast<std::ptrdiff_t>(last.PointerToRawData + keep));
  };
  ExpectAll("patched.exe", {
                               {"patched", patched, {FS_CLEANED, goat}},
                               {"its section ends past the image", unmapped, {FS_OK, unmapped}},
                               {"cut behind the patch's text", cut(200), {FS_CLEANED, goat}},
                               {"cut a byte short", cut(509), {FS_CLEANED, goat}},
                               {"cut inside the patch's text", cut(100), {FS_OK, cut(100)}},
                           });
}

// ---------------------------------------------------------------- all four

// A repair whose writes fail answers failure (the scan driver then keeps
// the original): each family's Clean on a handle opened for reading only.
TEST_F(EntryFamilies, EveryRepairReportsAFailedWrite) {
  const TBytes goat = Goat("goat_x86.exe");
  TBytes gael, luder, mabezat;
  ASSERT_TRUE(family_infector::InfectGaelicum(pe_patcher::NormaliseGoat(goat, 0xE0000000), &gael));
  ASSERT_TRUE(family_infector::InfectLuder(family_infector::BuildSmallHost(), &luder));
  ASSERT_TRUE(family_infector::InfectMabezat(goat, &mabezat));
  struct TFamily {
    const char* Name;
    TResultCode (*Install)(TRemoverEx*);
    TBytes File;
  } families[] = {
      {"Gaelicum", Gaelicum_Install, gael},
      {"Prepender", Prepender_Install, family_infector::BuildPrependerCarrier(65, goat)},
      {"Luder", Luder_Install, luder},
      {"Mabezat", Mabezat_Install, mabezat},
  };
  for (const TFamily& f : families) {
    SCOPED_TRACE(f.Name);
    TRemoverEx r;
    ASSERT_EQ(f.Install(&r), 0);
    Put("f.exe", f.File);
    // The check (and its emulation) as the scan driver runs it.
    TykBasFile stream;
    ASSERT_EQ(stream.Open(u"C:\\f.exe", TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0), 0);
    std::u16string path = u"C:\\f.exe";
    std::copy(path.begin(), path.end(), r.Path);
    r.ScanObject(&stream);
    stream.Close();
    ASSERT_EQ(r.Descriptor->Status, FS_INFECTED);
    TykBasFile readOnly;
    ASSERT_EQ(readOnly.Open(u"C:\\f.exe", TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0), 0);
    r.Descriptor->File = &readOnly;
    EXPECT_LT(r.Descriptor->Clean(&r, &readOnly), 0);
    readOnly.Close();
    EXPECT_EQ(Get("f.exe"), f.File);
  }
}

}  // namespace
