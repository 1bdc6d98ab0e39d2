// Sality and Alman in process: synthetic infections whose bodies make the
// virus's API calls through the host's imports in the machine (hooked,
// overridden or, for Alman, filtered by the remover), and the files the
// viruses drop. Each file must end repaired to its goat byte for byte,
// deleted, or exactly as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "families/family_installs.h"
#include "families/hook_families.h"
#include "families/tests/family_tree_fixture.h"
#include "remover/framework/remover.h"
#include "runtime/file.h"
#include "support/family_infector.h"
#include "support/family_infector_hooks.h"
#include "support/pe_patcher.h"

namespace {

using family_infector::TAlmanOptions;
using family_infector::TBytes;
using family_infector::TSalityEnding;
using family_infector::TSalityOptions;
using family_tree::Goat;
using family_tree::TCase;

struct HookFamilies : family_tree::TFixture {};

// ---------------------------------------------------------------- Sality

TEST_F(HookFamilies, SalityTakesTheHostCodeItsDecryptorPutsBack) {
  ASSERT_EQ(Sality_Install(&remover), 0);
  const TBytes callGoat = family_infector::SalityGoat(Goat("goat_x86.exe"), true);
  const TBytes entryGoat = family_infector::SalityGoat(Goat("goat_x86.exe"), false);
  ASSERT_FALSE(callGoat.empty());
  ASSERT_FALSE(entryGoat.empty());
  auto infect = [](const TBytes& goat, const TSalityOptions& o) {
    TBytes f;
    EXPECT_TRUE(family_infector::InfectSality(goat, &f, o));
    return f;
  };
  const TBytes returns = infect(callGoat, {});
  const TBytes mutex = infect(callGoat, {.Ending = TSalityEnding::CreateMutex});
  const TBytes fileName = infect(callGoat, {.Ending = TSalityEnding::GetModuleFileName});
  const TBytes library = infect(callGoat, {.Ending = TSalityEnding::LoadLibrary});
  const TBytes entry = infect(entryGoat, {.CallForm = false});
  const TBytes entryMutex = infect(entryGoat, {.CallForm = false, .Ending = TSalityEnding::CreateMutex});
  // LoadLibraryA fails once the loader form was met (the body goes on).
  const TBytes libraryFails = infect(entryGoat, {.CallForm = false, .LoadLibraryBefore = true});
  const TBytes notBack = infect(callGoat, {.Restores = false});
  const TBytes entryNotBack = infect(entryGoat, {.CallForm = false, .Restores = false});
  const TBytes faults = infect(callGoat, {.FaultAfterDecryptor = true});
  const TBytes unknown = infect(callGoat, {.UnknownDecryptor = true});
  // Before any decryptor form is met, LoadLibraryA with a name is not
  // carried out: the run ends there.
  const TBytes earlyLibrary = infect(entryGoat, {.CallForm = false, .LoadLibraryBefore = true, .UnknownDecryptor = true});
  // A fault before the decryptor that the body's own handler takes: it is
  // delivered to the guest, and the file, "Corrupt" meanwhile, is repaired
  // once the host's code is back.
  const TBytes handled = infect(callGoat, {.HandledFault = true});
  // A thread started before the decryptor: the run goes on past its events.
  const TBytes thread = infect(callGoat, {.StartsThread = true});
  // The call's displacement across the 4,096-byte chunks the entry section
  // is scanned in (they overlap by 4).
  const TBytes acrossChunks = infect(callGoat, {.CallSectionOffset = 4093});
  // The body at the start of the last section: the section goes.
  const TBytes caveGoat = family_infector::SalityCaveGoat(Goat("goat_x86.exe"));
  ASSERT_FALSE(caveGoat.empty());
  const TBytes atStart = infect(caveGoat, {.AtSectionStart = true});
  // The last section no longer writable: not examined.
  TBytes readOnly = returns;
  {
    pe_patcher::TPePatcher p(returns);
    ASSERT_TRUE(p.SetSectionCharacteristics(p.Sections().size() - 1, 0x60000020));
    readOnly = p.Bytes();
  }

  const std::vector<TCase> cases = {
      {"call form, back to the host", returns, {FS_CLEANED, callGoat}},
      {"call form, CreateMutexA", mutex, {FS_CLEANED, callGoat}},
      {"call form, GetModuleFileNameA", fileName, {FS_CLEANED, callGoat}},
      {"call form, LoadLibraryA", library, {FS_CLEANED, callGoat}},
      {"entry form, back to the host", entry, {FS_CLEANED, entryGoat}},
      {"entry form, CreateMutexA", entryMutex, {FS_CLEANED, entryGoat}},
      {"entry form, LoadLibraryA refused", libraryFails, {FS_CLEANED, entryGoat}},
      {"a fault its handler takes", handled, {FS_CLEANED, callGoat}},
      {"a thread started", thread, {FS_CLEANED, callGoat}},
      {"a call across the scan's chunks", acrossChunks, {FS_CLEANED, callGoat}},
      {"the body at the last section's start", atStart, {FS_CLEANED, callGoat}},
      {"host code never put back", notBack, {FS_CANT_CLEAN, notBack}},
      {"entry form, host code never put back", entryNotBack, {FS_CANT_CLEAN, entryNotBack}},
      {"a fault after the decryptor", faults, {FS_CORRUPT, faults}},
      {"an unknown decryptor", unknown, {FS_OK, unknown}},
      {"LoadLibraryA before the decryptor", earlyLibrary, {FS_OK, earlyLibrary}},
      {"last section not writable", readOnly, {FS_OK, readOnly}},
      {"the clean goat", callGoat, {FS_OK, callGoat}},
  };
  ExpectAll("sality.exe", cases);
}

TEST_F(HookFamilies, SalityDeletesItsDriversAndDllsBySizeAndSignature) {
  ASSERT_EQ(Sality_Install(&remover), 0);
  const TBytes driver = Goat("goat_x86.sys");
  const TBytes dll = Goat("goat_x86.dll");
  std::vector<TCase> cases;
  std::vector<std::string> names;
  for (int form = 0; form < 7; ++form) {
    const TBytes f = family_infector::BuildSalityDriver(driver, form);
    ASSERT_FALSE(f.empty()) << form;
    cases.push_back({"a driver form", f, {FS_DELETED, {}}});
  }
  for (int form = 0; form < 2; ++form) {
    const TBytes f = family_infector::BuildSalityDll(dll, form);
    ASSERT_FALSE(f.empty()) << form;
    cases.push_back({"a DLL form", f, {FS_DELETED, {}}});
  }
  // A DLL of 0x5C00 bytes whose bytes at 1,536 differ stays (the 81,920-byte
  // test does not apply to it), and so does a driver of a known size with
  // other bytes.
  TBytes otherDll = family_infector::BuildSalityDll(dll, 0);
  otherDll[1536] ^= 0xFF;
  TBytes otherDriver = family_infector::BuildSalityDriver(driver, 3);
  otherDriver[2784] ^= 0xFF;
  cases.push_back({"a 0x5C00-byte DLL with other bytes", otherDll, {FS_OK, otherDll}});
  cases.push_back({"a 5,509-byte driver with other bytes", otherDriver, {FS_OK, otherDriver}});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const bool isDriver = c.File.size() < 0x5C00;
    Expect(isDriver ? "Windows/System32/drivers/x.sys" : "Windows/System32/x.dll", c.File, c.End);
  }
}

// ---------------------------------------------------------------- Alman

TEST_F(HookFamilies, AlmanStepsToTheCopyOnceItsDropIsRefused) {
  ASSERT_EQ(Alman_Install(&remover), 0);
  const TBytes goatA = family_infector::AlmanGoat(Goat("goat_x86.exe"), 65);
  const TBytes goatB = family_infector::AlmanGoat(Goat("goat_x86.exe"), 66);
  ASSERT_FALSE(goatA.empty());
  ASSERT_FALSE(goatB.empty());
  auto infect = [](const TBytes& goat, const TAlmanOptions& o) {
    TBytes f;
    EXPECT_TRUE(family_infector::InfectAlman(goat, &f, o));
    return f;
  };
  const TBytes a = infect(goatA, {});
  const TBytes b = infect(goatB, {.Variant = 66});
  // The path test takes the doubled backslash and any letter case.
  const TBytes doubled = infect(goatA, {.DropName = "\\\\LinkInfo.DLL"});
  const TBytes otherName = infect(goatA, {.DropName = "\\linkinfo.dat"});
  // An API outside the allowed list ends the run: the file counts as clean.
  const TBytes outside = infect(goatA, {.CallsOutsideList = true});
  const TBytes otherAlloc = infect(goatA, {.AllocProtection = 0x04});
  // A copy longer than the 2,048 bytes the remover keeps is not captured.
  const TBytes longCopy = infect(goatB, {.Variant = 66, .CopyCount = 4096});
  // The host's entry taken from the stack lies outside the image.
  const TBytes badEntry = infect(goatA, {.HostEntryInStack = false});
  // The entry section not writable: not examined.
  TBytes readOnly;
  {
    pe_patcher::TPePatcher p(a);
    ASSERT_TRUE(p.SetSectionCharacteristics(0, 0x60000020));
    readOnly = p.Bytes();
  }

  const std::vector<TCase> cases = {
      {"variant 65", a, {FS_CLEANED, goatA}},
      {"variant 66", b, {FS_CLEANED, goatB}},
      {"the doubled backslash", doubled, {FS_CLEANED, goatA}},
      {"another file name", otherName, {FS_OK, otherName}},
      {"an API outside the list", outside, {FS_OK, outside}},
      {"VirtualAlloc of another form", otherAlloc, {FS_OK, otherAlloc}},
      {"a copy of 4,096 bytes", longCopy, {FS_OK, longCopy}},
      {"host entry outside the image", badEntry, {FS_CANT_CLEAN, badEntry}},
      {"entry section not writable", readOnly, {FS_OK, readOnly}},
      {"the clean goat", goatA, {FS_OK, goatA}},
  };
  ExpectAll("alman.exe", cases);
}

TEST_F(HookFamilies, AlmanDeletesItsDriverAndDll) {
  ASSERT_EQ(Alman_Install(&remover), 0);
  for (int form = 0; form < 2; ++form) {
    SCOPED_TRACE(form);
    Expect("Windows/System32/drivers/a.sys", family_infector::BuildAlmanDriver(Goat("goat_x86.sys"), form),
           {FS_DELETED, {}});
    Expect("Windows/linkinfo.dll", family_infector::BuildAlmanDll(Goat("goat_x86.dll"), form), {FS_DELETED, {}});
  }
  EXPECT_TRUE(Alman_IsDropPath("c:\\windows\\LINKINFO.dll"));
  EXPECT_TRUE(Alman_IsDropPath("C:\\Windows\\\\linkinfo.dll"));
  EXPECT_FALSE(Alman_IsDropPath("C:\\Windows\\linkinfo.dl"));
  EXPECT_FALSE(Alman_IsDropPath("C:\\Windows\\linkinfo.dll "));
  EXPECT_FALSE(Alman_IsDropPath("D:\\Windows\\linkinfo.dll"));
}

// A variant-66 file whose last section claims a virtual size of 0x10000000
// or more gets the new raw size as its virtual size: the goat whose last
// section's virtual size equals its raw size. (The run is made on the file
// as infected; the size is spoilt in the file the repair works on.)
TEST_F(HookFamilies, AlmanVariant66WithAHugeVirtualSizeTakesTheRawSize) {
  const TBytes exe = Goat("goat_x86.exe");
  TBytes b;
  ASSERT_TRUE(family_infector::InfectAlman(family_infector::AlmanGoat(exe, 66), &b, {.Variant = 66}));
  TRemoverEx r;
  ASSERT_EQ(Alman_Install(&r), 0);
  Put("b.exe", b);
  TykBasFile stream;
  ASSERT_EQ(stream.Open(u"C:\\b.exe", TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0), 0);
  r.ScanObject(&stream);
  stream.Close();
  ASSERT_EQ(r.Descriptor->Status, FS_INFECTED);
  TBytes huge = b;
  pe_patcher::PutLe32(huge, pe_patcher::ReadSections(b).back().HeaderAt + 8, 0x10000000);
  Put("b.exe", huge);
  TykBasFile file;
  ASSERT_EQ(file.Open(u"C:\\b.exe", TYK_OPEN_EXISTING, TYK_ACCESS_READ_WRITE, TYK_SHARE_READ, 0), 0);
  r.Descriptor->File = &file;
  EXPECT_EQ(r.Descriptor->Clean(&r, &file), RM_RESCAN_FILE);
  r.Descriptor->File = nullptr;
  file.Close();
  EXPECT_TRUE(Get("b.exe") == family_infector::AlmanGoat(exe, 65));
}

// ---------------------------------------------------------------- both

// What a run records is checked again by the repair against the file it
// works on: a value that would write outside the host or cut into it is
// refused with the file as it was. Each case scans the infected file,
// spoils one recorded value and runs the family's repair.
TEST_F(HookFamilies, RepairsRefuseRecordedValuesOutsideTheImage) {
  const TBytes exe = Goat("goat_x86.exe");
  TBytes sality, almanA, almanB;
  ASSERT_TRUE(family_infector::InfectSality(family_infector::SalityGoat(exe, true), &sality));
  ASSERT_TRUE(family_infector::InfectAlman(family_infector::AlmanGoat(exe, 65), &almanA));
  ASSERT_TRUE(family_infector::InfectAlman(family_infector::AlmanGoat(exe, 66), &almanB, {.Variant = 66}));
  pe_patcher::TPeView view;
  ASSERT_TRUE(pe_patcher::ReadPeView(sality, &view));
  const uint32_t base = static_cast<uint32_t>(view.ImageBase);
  const auto last = pe_patcher::ReadSections(sality).back();
  auto salityState = [](TRemoverEx* r) { return static_cast<TSalityDescriptor*>(r->Descriptor); };
  auto almanState = [](TRemoverEx* r) { return static_cast<TAlmanDescriptor*>(r->Descriptor); };
  struct TCase {
    const char* Name;
    TResultCode (*Install)(TRemoverEx*);
    const TBytes* File;
    std::function<void(TRemoverEx*)> Spoil;
    TResultCode Result = RC_CANNOT_CLEAN;
  } cases[] = {
      {"Sality: the body past the last section's raw data", Sality_Install, &sality,
       [&](TRemoverEx* r) { salityState(r)->LowestCode = base + last.VirtualAddress + last.SizeOfRawData + 512; }},
      {"Sality: the zero fill elsewhere than the cut", Sality_Install, &sality,
       [&](TRemoverEx* r) { salityState(r)->LowestCodeOffset -= 512; }},
      {"Sality: the host code at no offset", Sality_Install, &sality,
       [&](TRemoverEx* r) { salityState(r)->SavedCodeOffset = RM_NO_FILE_OFFSET; }},
      {"Sality: nothing read back differs", Sality_Install, &sality,
       [&](TRemoverEx* r) {
         std::memcpy(salityState(r)->ReadBackBytes, salityState(r)->SavedBytes, SALITY_SAVED_BYTES);
       }},
      {"Alman: a copy count over 2,048", Alman_Install, &almanA,
       [&](TRemoverEx* r) { almanState(r)->RestoreLength = ALMAN_HOST_BYTES + 1; }},
      {"Alman: host entry below the image", Alman_Install, &almanA,
       [&](TRemoverEx* r) { almanState(r)->HostEntry = base - 1; }},
      {"Alman: host entry in the section removed", Alman_Install, &almanA,
       [&](TRemoverEx* r) { almanState(r)->HostEntry = base + view.SizeOfImage - 16; }},
      {"Alman: body start before the last section", Alman_Install, &almanB,
       [&](TRemoverEx* r) { almanState(r)->BodyStart = base + last.VirtualAddress - 1; }},
      {"Alman: body start past the last section's raw data", Alman_Install, &almanB,
       [&](TRemoverEx* r) { almanState(r)->BodyStart += 0x2000 + 1; }},
      {"Alman: no variant", Alman_Install, &almanB, [&](TRemoverEx* r) { almanState(r)->Variant = 0; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRemoverEx r;
    ASSERT_EQ(c.Install(&r), 0);
    Put("f.exe", *c.File);
    TykBasFile stream;
    ASSERT_EQ(stream.Open(u"C:\\f.exe", TYK_OPEN_EXISTING, TYK_ACCESS_READ, TYK_SHARE_READ, 0), 0);
    r.ScanObject(&stream);
    stream.Close();
    ASSERT_EQ(r.Descriptor->Status, FS_INFECTED);
    c.Spoil(&r);
    TykBasFile file;
    ASSERT_EQ(file.Open(u"C:\\f.exe", TYK_OPEN_EXISTING, TYK_ACCESS_READ_WRITE, TYK_SHARE_READ, 0), 0);
    r.Descriptor->File = &file;
    EXPECT_EQ(r.Descriptor->Clean(&r, &file), c.Result);
    r.Descriptor->File = nullptr;
    file.Close();
    EXPECT_EQ(Get("f.exe"), *c.File);
  }
}

}  // namespace
