// Virut in process: web pages with the virus's iframe, and synthetic
// infections of every entry form whose decryptor the machine runs until the
// decrypted body announces itself and hands control back to the host. Each
// file must end repaired (the goat byte for byte, or the goat with the
// bytes the repair leaves by design), or exactly as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "families/family_installs.h"
#include "families/tests/family_tree_fixture.h"
#include "families/virut.h"
#include "remover/framework/remover.h"
#include "runtime/file.h"
#include "support/family_infector.h"
#include "support/family_infector_virut.h"
#include "support/pe_patcher.h"

namespace {

using family_infector::TBytes;
using family_infector::TVirutEntry;
using family_infector::TVirutOptions;
using family_tree::Goat;
using family_tree::TCase;

struct Virut : family_tree::TFixture {
  void SetUp() override { ASSERT_EQ(Virut_Install(&remover), 0); }
};

TBytes Text(const std::string& s) { return TBytes(s.begin(), s.end()); }

const std::string kHead = "<html><head><title>page</title></head>\r\n<body>\r\n";
const std::string kTail = "<p>text</p>\r\n</body></html>\r\n";

// ---------------------------------------------------------------- web pages

TEST_F(Virut, IframesAreCutOutOfWebPages) {
  const std::string iframe = family_infector::VirutIframe();
  const TBytes clean = Text(kHead + kTail);
  std::string upper = iframe;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An address of more than 63 characters: its first 18 decide.
  const std::string longAddress = "<iframe src=\"http://jl.chura.pl/" + std::string(51, 'a') + "\"></iframe>";
  // "</iframe>" starting 100 characters after "<iframe": no match.
  const std::string farClose = "<iframe src=\"http://jl.chura.pl/rc/\"" + std::string(100 - 36, ' ') + "</iframe>";
  const std::string nearClose = "<iframe src=\"http://jl.chura.pl/rc/\"" + std::string(99 - 36, ' ') + "</iframe>";
  const std::string otherHost = family_infector::VirutIframe("example.org");

  const std::vector<TCase> cases = {
      {"one iframe", Text(kHead + iframe + kTail), {FS_CLEANED, clean}},
      // The second iframe is found when the repaired page is scanned again.
      {"two iframes", Text(kHead + iframe + "<p>x</p>\r\n" + iframe + kTail), {FS_CLEANED, Text(kHead + "<p>x</p>\r\n" + kTail)}},
      {"the scheme as character references", Text(kHead + family_infector::VirutIframe("jl.chura.pl", true) + kTail),
       {FS_CLEANED, clean}},
      {"upper case", Text(kHead + upper + kTail), {FS_CLEANED, clean}},
      {"no line end behind it", Text(kHead + family_infector::VirutIframe("jl.chura.pl", false, false) + kTail),
       {FS_CLEANED, clean}},
      {"only CR behind it", Text(kHead + family_infector::VirutIframe("jl.chura.pl", false, false) + "\r" + kTail),
       {FS_CLEANED, clean}},
      {"at the very end", Text(kHead + iframe), {FS_CLEANED, Text(kHead)}},
      {"an address of 70 characters", Text(kHead + longAddress + kTail), {FS_CLEANED, clean}},
      {"closing tag at 99", Text(kHead + nearClose + kTail), {FS_CLEANED, clean}},
      {"closing tag at 100", Text(kHead + farClose + kTail), {FS_OK, Text(kHead + farClose + kTail)}},
      {"another host", Text(kHead + otherHost + kTail), {FS_OK, Text(kHead + otherHost + kTail)}},
      {"a clean page", clean, {FS_OK, clean}},
  };
  ExpectAll("site/index.html", cases);
}

// A page the virus visited many times: every iframe is cut in one repair,
// however many there are (more than the rescans a repair is given), also
// where a cut joins the bytes around it into another iframe, and the page
// ends whole.
TEST_F(Virut, EveryIframeOfAPageIsCutInOneRepair) {
  const std::string iframe = family_infector::VirutIframe();
  const int many = 3 * REMOVER_MAX_RESCANS;
  std::string back, spaced, spacedClean;
  for (int i = 0; i < many; ++i) back += iframe;
  for (int i = 0; i < many; ++i) {
    spaced += "<p>" + std::to_string(i) + "</p>" + iframe;
    spacedClean += "<p>" + std::to_string(i) + "</p>";
  }
  // Each cut leaves "<ifr" and "ame src=..." side by side: one more iframe.
  std::string nested = iframe;
  for (int i = 0; i < many; ++i) nested = "<ifr" + nested + "ame src=\"http://jl.chura.pl/" + std::to_string(i) + "\"></iframe>\r\n";
  // A long text before the first: the bytes it joins with lie further back.
  const std::string lead(5000, 'x');
  const std::string joinedAfterLead = lead + "<ifr" + iframe + "ame src=\"http://jl.chura.pl/a\"></iframe>";
  const std::vector<TCase> cases = {
      {"iframes back to back", Text(kHead + back + kTail), {FS_CLEANED, Text(kHead + kTail)}},
      {"iframes between paragraphs", Text(kHead + spaced + kTail), {FS_CLEANED, Text(kHead + spacedClean + kTail)}},
      {"iframes that a cut makes", Text(kHead + nested + kTail), {FS_CLEANED, Text(kHead + kTail)}},
      {"one made from text far into the page", Text(kHead + joinedAfterLead + kTail), {FS_CLEANED, Text(kHead + lead + kTail)}},
  };
  ExpectAll("site/many.html", cases);
}

// The matcher reads no byte past the look-ahead the scan guarantees,
// however long a run of digits after "&#" is (the buffer here is exactly
// that long: the address sanitiser sees any read past it).
TEST_F(Virut, TheIframeMatcherStaysInsideItsLookAhead) {
  std::vector<uint8_t> window(2048, '7');
  const std::string open = "<iframe src=\"&#";
  std::memcpy(window.data(), open.data(), open.size());
  EXPECT_FALSE(Virut_MatchIframe(&remover, window.data(), 0));
  window.assign(2048, 'a');
  std::memcpy(window.data(), "<iframe src=\"", 13);
  EXPECT_FALSE(Virut_MatchIframe(&remover, window.data(), 0));
}

// A page whose tail behind the iframe is longer than 16 MiB is not
// repaired: "Can't clean", as it was.
TEST_F(Virut, ATailOfMoreThan16MiBIsRefused) {
  std::string page = kHead + family_infector::VirutIframe();
  page.append(0x1000001, 'x');
  Expect("site/big.html", Text(page), {FS_CANT_CLEAN, Text(page)});
}

// ---------------------------------------------------------------- programs

TEST_F(Virut, EveryEntryFormIsFollowedToTheHostAndRepaired) {
  const TBytes goat = family_infector::VirutGoat(Goat("goat_x86.exe"));
  ASSERT_FALSE(goat.empty());
  auto infect = [&](const TVirutOptions& o, TBytes* expected = nullptr) {
    TBytes f, cleaned;
    EXPECT_TRUE(family_infector::InfectVirut(goat, &f, o, &cleaned));
    if (expected) *expected = cleaned;
    return f;
  };
  TBytes entryDecryptorClean;
  const TBytes moved = infect({.Entry = TVirutEntry::MovedEntry, .JunkAndHalt = true});
  const TBytes call = infect({.Entry = TVirutEntry::CallIntoBody, .Signature = 1});
  const TBytes jump = infect({.Entry = TVirutEntry::JumpIntoBody, .Signature = 2});
  const TBytes pushRet = infect({.Entry = TVirutEntry::PushRet});
  const TBytes entryDecryptor = infect({.Entry = TVirutEntry::EntryDecryptor}, &entryDecryptorClean);
  const TBytes movedMutex = infect({.Entry = TVirutEntry::MovedEntry, .Signature = 1});
  // The body never hands back after its Create call: "Can't clean".
  const TBytes neverReturns = infect({.Entry = TVirutEntry::MovedEntry, .NeverReturns = true});
  // Without the mark the DOS header is left as it is.
  const TBytes unmarked = infect({.Entry = TVirutEntry::MovedEntry, .DosMark = 0});

  // A clean program the remover runs: its last section as large and
  // writable as an infected one's, full of data. Its own API calls end the
  // run: nothing found.
  pe_patcher::TPePatcher lookalike(goat);
  TBytes data(0x2000, 0);
  for (size_t i = 0; i < data.size() - 0x200; ++i) data[i] = static_cast<uint8_t>(i * 7 + 1) | 1;
  ASSERT_TRUE(lookalike.ExtendLastSection(data));

  // The body that shows itself through its calls: a marked event, the
  // affinity call and two timing loops ask for a second run, which starts
  // at the entry without stepping; the event call then switches to the
  // capture.
  const TBytes timingGoat = family_infector::VirutGoat(Goat("goat_timing_x86.exe"));
  TBytes timing;
  ASSERT_TRUE(family_infector::InfectVirut(timingGoat, &timing, {.TimingLoops = true}));

  const std::vector<TCase> cases = {
      {"entry point moved to the body", moved, {FS_CLEANED, goat}},
      {"timing loops and a second run", timing, {FS_CLEANED, timingGoat}},
      {"a call into the body", call, {FS_CLEANED, goat}},
      {"a jump into the body", jump, {FS_CLEANED, goat}},
      {"PUSH/RET at the entry", pushRet, {FS_CLEANED, goat}},
      {"a decryptor in the entry section", entryDecryptor, {FS_CLEANED, entryDecryptorClean}},
      {"the HLT form of the end of decryption", movedMutex, {FS_CLEANED, goat}},
      {"no mark", unmarked, {FS_CLEANED, goat}},
      {"the body never hands back", neverReturns, {FS_CANT_CLEAN, neverReturns}},
      {"the clean goat", goat, {FS_OK, goat}},
      {"a clean program with a large writable last section", lookalike.Bytes(), {FS_OK, lookalike.Bytes()}},
  };
  ExpectAll("virut.exe", cases);
}

}  // namespace

namespace {

// What a run records is checked again by the repair against the file it
// works on: a value that would write outside the host's sections or cut
// into the host is refused with the file as it was. Each case scans the
// infected program (the state is then complete and sound), spoils one
// recorded value and runs the repair on the file.
TEST_F(Virut, RepairsRefuseRecordedValuesThatDoNotFitTheFile) {
  const TBytes goat = family_infector::VirutGoat(Goat("goat_x86.exe"));
  TBytes infected;
  ASSERT_TRUE(family_infector::InfectVirut(goat, &infected, {.Entry = TVirutEntry::MovedEntry}));
  pe_patcher::TPeView view;
  ASSERT_TRUE(pe_patcher::ReadPeView(infected, &view));
  const uint32_t base = static_cast<uint32_t>(view.ImageBase);
  const auto sections = pe_patcher::ReadSections(infected);
  const uint32_t text = base + sections.front().VirtualAddress;
  const uint32_t lastEnd = base + sections.back().VirtualAddress + sections.back().SizeOfRawData;
  auto state = [](TRemoverEx* r) { return static_cast<TVirutDescriptor*>(r->Descriptor); };
  struct TSpoil {
    const char* Name;
    std::function<void(TVirutDescriptor*)> Spoil;
  } cases[] = {
      {"hand-back inside the body", [&](TVirutDescriptor* s) { s->CaptureAddress = s->BodyLow; }},
      {"no body recorded", [&](TVirutDescriptor* s) { s->BodyLow = 0; }},
      {"hand-back below the image", [&](TVirutDescriptor* s) { s->CaptureAddress = base - 0x1000; }},
      {"body in the code section", [&](TVirutDescriptor* s) {
         s->BodyLow = text + 0x10;
         s->CaptureAddress = text;
       }},
      {"body past the last section's data", [&](TVirutDescriptor* s) {
         s->BodyLow = lastEnd + 0x1000;
       }},
      {"entry bytes at no offset", [&](TVirutDescriptor* s) {
         s->CaptureAddress = s->EntryAddress = text + 0x20;
         s->EntryBytes[0] ^= 1;
         s->EntryAddressOffset = RM_NO_FILE_OFFSET;
       }},
      {"entry patch in the headers", [&](TVirutDescriptor* s) {
         s->EntryLow = text;
         s->EntryPatchOffset = 0x10;
         s->EntryPatchLength = 16;
       }},
      {"a body cut longer than the file", [&](TVirutDescriptor* s) { s->BodyCutLength = 0x7FFFFFFF; }},
  };
  for (const TSpoil& c : cases) {
    SCOPED_TRACE(c.Name);
    ExpectRepairRefused(Virut_Install, infected, [&](TRemoverEx* r) { c.Spoil(state(r)); });
  }
}

}  // namespace
