// Elkern, Vampiro and Hezhi in process: synthetic infections whose exception-frame
// set-up faults in the machine (FS cleared by the remover) and whose
// hand-over code or body data the remover then reads. Each file must end
// repaired to its goat byte for byte, or exactly as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "families/families.h"
#include "families/family_installs.h"
#include "families/tests/family_tree_fixture.h"
#include "remover/framework/remover.h"
#include "runtime/file.h"
#include "support/family_infector.h"
#include "support/pe_patcher.h"

namespace {

using family_tree::Goat;
using family_tree::TCase;
using family_tree::TEnd;
using family_infector::TBytes;
using pe_patcher::Le16;
using pe_patcher::Le32;
using pe_patcher::PutLe16;
using pe_patcher::PutLe32;

struct FaultFamilies : family_tree::TFixture {};

size_t Offset(const TBytes& image, uint32_t rva) {
  const int64_t at = pe_patcher::RvaToOffset(image, rva);
  EXPECT_GT(at, 0);
  return at > 0 ? static_cast<size_t>(at) : 0;
}

uint32_t EntryRva(const TBytes& image) {
  pe_patcher::TPeView v;
  EXPECT_TRUE(pe_patcher::ReadPeView(image, &v));
  return v.EntryRva;
}

// ---------------------------------------------------------------- Elkern

TEST_F(FaultFamilies, ElkernFollowsTheHandOverCodeOfEachVariantToTheHost) {
  ASSERT_EQ(Elkern_Install(&remover), 0);
  const TBytes goatA = family_infector::ElkernGoat(Goat("goat_x86.exe"), 'A');
  const TBytes goatB = family_infector::ElkernGoat(Goat("goat_x86.exe"), 'B');
  ASSERT_FALSE(goatA.empty());
  ASSERT_FALSE(goatB.empty());
  TBytes a, b, c, bNotRestored;
  ASSERT_TRUE(family_infector::InfectElkern(goatA, 'A', &a));
  ASSERT_TRUE(family_infector::InfectElkern(goatA, 'C', &c));
  ASSERT_TRUE(family_infector::InfectElkern(goatB, 'B', &b));
  ASSERT_TRUE(family_infector::InfectElkern(goatB, 'B', &bNotRestored, false));
  const uint32_t bodyRva = EntryRva(a);
  const size_t body = Offset(a, bodyRva);

  // The fault never comes (a JMP to itself before the set-up): the run
  // ends at the step limit, and the file is as it was.
  TBytes noFault = a;
  noFault[body + 16 + 3] = 0xEB;
  noFault[body + 16 + 4] = 0xFE;
  // Another set-up: the process ends at the fault, nothing is recorded.
  TBytes otherFault = a;
  otherFault[body + 16 + 6] = 0xB9;
  // No hand-over code within the 768 bytes searched.
  TBytes noHandOver = a;
  noHandOver[body + 0x80 + 6] = 0x05;
  // A hand-over that jumps to address 0, outside the image.
  TBytes outside = a;
  pe_patcher::TPeView v;
  ASSERT_TRUE(pe_patcher::ReadPeView(a, &v));
  PutLe32(outside, body + 0x80 + 7, static_cast<uint32_t>(v.ImageBase) + bodyRva + 0x85);
  // A hand-over to code behind the body in its own section: zero-filling
  // the body would take the host's entry with it.
  TBytes behind = a;
  PutLe32(behind, body + 0x80 + 7, 0x85u - 0x200u);
  // A hand-over that loops for ever before its jump: given up after 11 steps.
  TBytes loops = a;
  loops[body + 0x80 + 11] = 0xEB;
  loops[body + 0x80 + 12] = 0xFE;

  // The body appended to a normalised goat's last section: zero-filled
  // there, the section left as long as the virus made it.
  const TBytes normalA = family_infector::ElkernGoat(Goat("goat_x86.exe"), 'A', false);
  const TBytes normalB = family_infector::ElkernGoat(Goat("goat_x86.exe"), 'B', false);
  TBytes appendedA, appendedB;
  ASSERT_TRUE(family_infector::InfectElkern(normalA, 'A', &appendedA, true, true));
  ASSERT_TRUE(family_infector::InfectElkern(normalB, 'B', &appendedB, true, true));
  auto zeroExtended = [](const TBytes& goat) {
    pe_patcher::TPePatcher p(goat);
    EXPECT_TRUE(p.ExtendLastSection(TBytes(family_infector::kElkernBody, 0)));
    return p.Bytes();
  };

  const std::vector<TCase> cases = {
      {"variant A", a, {FS_CLEANED, goatA}},
      {"variant A appended", appendedA, {FS_CLEANED, zeroExtended(normalA)}},
      {"variant B appended", appendedB, {FS_CLEANED, zeroExtended(normalB)}},
      {"variant B", b, {FS_CLEANED, goatB}},
      {"variant C", c, {FS_CLEANED, goatA}},
      {"variant B, host bytes not put back", bNotRestored, {FS_CORRUPT, bNotRestored}},
      {"the fault never comes", noFault, {FS_OK, noFault}},
      {"another fault", otherFault, {FS_OK, otherFault}},
      {"no hand-over code", noHandOver, {FS_OK, noHandOver}},
      {"host entry outside the image", outside, {FS_CANT_CLEAN, outside}},
      {"host entry behind the body in its section", behind, {FS_CANT_CLEAN, behind}},
      {"hand-over loops", loops, {FS_OK, loops}},
      {"the clean goat", goatA, {FS_OK, goatA}},
  };
  ExpectAll("elkern.exe", cases);
}

// ---------------------------------------------------------------- Vampiro

TEST_F(FaultFamilies, VampiroReadsTheHostEntryFromTheFaultingBody) {
  ASSERT_EQ(Vampiro_Install(&remover), 0);
  const TBytes goat = pe_patcher::NormaliseGoat(Goat("goat_x86.exe"), 0xE0000000);
  ASSERT_FALSE(goat.empty());
  TBytes infected;
  ASSERT_TRUE(family_infector::InfectVampiro(goat, &infected));
  pe_patcher::TPeView v;
  ASSERT_TRUE(pe_patcher::ReadPeView(infected, &v));
  const auto last = pe_patcher::ReadSections(goat).back();
  const size_t body = last.PointerToRawData + last.SizeOfRawData;
  const uint32_t version = v.OptionalAt + pe_patcher::kOptMajorImageVersion;

  auto patched = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    TBytes f = infected;
    std::copy(bytes.begin(), bytes.end(), f.begin() + static_cast<std::ptrdiff_t>(at));
    return f;
  };
  // The version mark below 16 (the goat's own version, not the virus's):
  // left as it is.
  TBytes lowVersion = infected;
  PutLe16(lowVersion, version, 15);
  TBytes lowVersionGoat = goat;
  PutLe16(lowVersionGoat, version, 15);
  // FileAlignment 0 or no power of two: the walk would never end or finds
  // no boundary; the file is not examined.
  TBytes zeroAlignment = infected;
  PutLe32(zeroAlignment, v.OptionalAt + 36, 0);
  TBytes oddAlignment = infected;
  PutLe32(oddAlignment, v.OptionalAt + 36, 0x300);
  // The two pushes missing, or a displacement of 0: nothing is recorded,
  // and the file is "Corrupt", never cut to nothing.
  const size_t pushes = body + family_infector::kVampiroFaultAt + 18;
  const TBytes noPushes = patched(pushes + 3, {0x06});
  const TBytes zeroDisp = patched(pushes + 13, {0, 0, 0, 0});
  // The saved host entry outside every section.
  TBytes entryOutside = infected;
  PutLe32(entryOutside, body + family_infector::kVampiroEntryAt, 0x7FFF0000);
  // Another fault code: the body is left alone.
  const TBytes otherFault = patched(body + family_infector::kVampiroFaultAt + 6, {0x8B});
  // The last section not writable: not examined.
  TBytes readOnly = infected;
  pe_patcher::TPePatcher ro(infected);
  ASSERT_TRUE(ro.SetSectionCharacteristics(ro.Sections().size() - 1, 0x60000020));
  readOnly = ro.Bytes();
  // 8,191 bytes: too small to be examined (a program cut short).
  const TBytes small(infected.begin(), infected.begin() + 8191);

  const std::vector<TCase> cases = {
      {"infected", infected, {FS_CLEANED, goat}},
      {"version mark below 16", lowVersion, {FS_CLEANED, lowVersionGoat}},
      {"FileAlignment 0", zeroAlignment, {FS_OK, zeroAlignment}},
      {"FileAlignment no power of two", oddAlignment, {FS_OK, oddAlignment}},
      {"no pushes", noPushes, {FS_CORRUPT, noPushes}},
      {"a displacement of 0", zeroDisp, {FS_CORRUPT, zeroDisp}},
      {"host entry outside the sections", entryOutside, {FS_CORRUPT, entryOutside}},
      {"another fault", otherFault, {FS_OK, otherFault}},
      {"last section read-only", readOnly, {FS_OK, readOnly}},
      {"8,191 bytes", small, {FS_OK, small}},
      {"the clean goat", goat, {FS_OK, goat}},
  };
  ExpectAll("vampiro.exe", cases);
}

// ---------------------------------------------------------------- Hezhi

TEST_F(FaultFamilies, HezhiCapturesTheHostBytesItsVirusWritesBack) {
  ASSERT_EQ(Hezhi_Install(&remover), 0);
  const TBytes goat = pe_patcher::NormaliseGoat(Goat("goat_x86.exe"), 0xE0000040);
  ASSERT_FALSE(goat.empty());
  auto infect = [&](const family_infector::THezhiForm& form) {
    TBytes f;
    EXPECT_TRUE(family_infector::InfectHezhi(goat, &f, form));
    return f;
  };
  const TBytes moved = infect({});
  const TBytes kept = infect({.MoveEntry = false});
  const TBytes shortWrite = infect({.WriteSize = 511});
  const TBytes withCount = infect({.BytesWrittenPointer = true});
  const TBytes otherEvent = infect({.EventName = "DELPHX"});
  const TBytes handlerLoops = infect({.HandlerReturns = false});
  // Another frame set-up (PUSH FS:[BX]): the process ends at the first fault.
  TBytes otherFault = moved;
  otherFault[Offset(moved, EntryRva(moved)) + 18 + 3] = 0x37;
  // The last section no larger than 0x3000: not run past the entry point.
  TBytes small = moved;
  {
    const auto sections = pe_patcher::ReadSections(moved);
    PutLe32(small, sections.back().HeaderAt + 8, 0x3000);
  }

  const std::vector<TCase> cases = {
      {"entry point moved to the body", moved, {FS_CLEANED, goat}},
      // The write lands on the entry point itself: AddressOfEntryPoint stays.
      {"entry point kept", kept, {FS_CLEANED, goat}},
      // The target recorded, nothing captured: "Can't clean", untouched.
      {"a write of 511 bytes", shortWrite, {FS_CANT_CLEAN, shortWrite}},
      {"a bytes-written pointer", withCount, {FS_CANT_CLEAN, withCount}},
      {"another event name", otherEvent, {FS_CANT_CLEAN, otherEvent}},
      // Its later fault never comes back: the step limit ends the run.
      {"the handler never returns", handlerLoops, {FS_CANT_CLEAN, handlerLoops}},
      {"another fault", otherFault, {FS_OK, otherFault}},
      {"last section of 0x3000 bytes", small, {FS_OK, small}},
      {"the clean goat", goat, {FS_OK, goat}},
  };
  ExpectAll("hezhi.exe", cases);
}

// ---------------------------------------------------------------- all three

// What a run records is checked again by the repair against the file it
// works on: a value that would write outside the host or cut into it is
// refused with the file as it was. Each case scans the infected file (the
// state is then complete and sound), spoils one recorded value and runs
// the family's repair on the file.
TEST_F(FaultFamilies, RepairsRefuseRecordedValuesOutsideTheImage) {
  const TBytes exe = Goat("goat_x86.exe");
  TBytes elkern, vampiro, hezhi;
  // All three over the same goat: one image base.
  ASSERT_TRUE(family_infector::InfectElkern(family_infector::ElkernGoat(exe, 'A'), 'A', &elkern));
  ASSERT_TRUE(family_infector::InfectVampiro(pe_patcher::NormaliseGoat(exe, 0xE0000000), &vampiro));
  ASSERT_TRUE(family_infector::InfectHezhi(pe_patcher::NormaliseGoat(exe, 0xE0000040), &hezhi));
  // The image's base, size and first section, read from the file (the run
  // context keeps no headers once the scan is over).
  pe_patcher::TPeView view;
  ASSERT_TRUE(pe_patcher::ReadPeView(hezhi, &view));
  const uint32_t base = static_cast<uint32_t>(view.ImageBase);
  const uint32_t end = base + view.SizeOfImage;
  const uint32_t first = base + pe_patcher::ReadSections(hezhi).front().VirtualAddress;
  pe_patcher::TPeView elkernView;
  ASSERT_TRUE(pe_patcher::ReadPeView(elkern, &elkernView));
  const uint32_t elkernEnd = base + elkernView.SizeOfImage;
  auto elkernState = [](TRemoverEx* r) { return static_cast<TElkernDescriptor*>(r->Descriptor); };
  auto hezhiState = [](TRemoverEx* r) { return static_cast<THezhiDescriptor*>(r->Descriptor); };
  auto vampiroState = [](TRemoverEx* r) { return static_cast<TVampiroDescriptor*>(r->Descriptor); };
  struct TCase {
    const char* Name;
    TResultCode (*Install)(TRemoverEx*);
    const TBytes* File;
    std::function<void(TRemoverEx*)> Spoil;
  } cases[] = {
      {"Elkern: host entry below the image", Elkern_Install, &elkern,
       [&](TRemoverEx* r) { elkernState(r)->HostEntry = base - 1; }},
      {"Elkern: host entry past the image", Elkern_Install, &elkern,
       [&](TRemoverEx* r) { elkernState(r)->HostEntry = elkernEnd; }},
      {"Elkern: body in no section", Elkern_Install, &elkern,
       [&](TRemoverEx* r) { elkernState(r)->VirusEntry = base + 0x10; }},
      {"Elkern: host entry inside the zeroed body", Elkern_Install, &elkern,
       [&](TRemoverEx* r) { elkernState(r)->HostEntry = elkernState(r)->VirusEntry + 0x10; }},
      {"Elkern: form B's host bytes put back inside the zeroed body", Elkern_Install, &elkern,
       [&](TRemoverEx* r) {
         elkernState(r)->Variant = 'B';
         elkernState(r)->VirusEntryOffset = static_cast<uint32_t>(Offset(elkern, EntryRva(elkern)) + 0x10);
       }},
      {"Elkern: form B's entry bytes at no offset", Elkern_Install, &elkern,
       [&](TRemoverEx* r) {
         elkernState(r)->Variant = 'B';
         elkernState(r)->VirusEntryOffset = RM_NO_FILE_OFFSET;
       }},
      {"Vampiro: cut past the last section", Vampiro_Install, &vampiro,
       [&](TRemoverEx* r) { vampiroState(r)->VirusCut = 0x7FFFFFFF; }},
      {"Hezhi: virus page before the last section", Hezhi_Install, &hezhi,
       [&](TRemoverEx* r) { hezhiState(r)->VirusPage = first; }},
      {"Hezhi: virus page past the last section", Hezhi_Install, &hezhi,
       [&](TRemoverEx* r) { hezhiState(r)->VirusPage = end; }},
      {"Hezhi: new entry outside the image", Hezhi_Install, &hezhi,
       [&](TRemoverEx* r) { hezhiState(r)->NewEntry = 0x10; }},
      {"Hezhi: a later write of another size", Hezhi_Install, &hezhi,
       [&](TRemoverEx* r) { hezhiState(r)->WriteLength = 0x10000; }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectRepairRefused(c.Install, *c.File, c.Spoil);
  }
}

}  // namespace
