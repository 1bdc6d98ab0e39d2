// Parite, Kriz and Magistr in process: each infected file is single-stepped
// in the emulated machine through the virus's decryptor or branches to the
// point where it names the host, then repaired. The test infections run for
// real: the decryptors decrypt what the remover reads from guest memory.
// Each case must end repaired to its expected file, deleted, or left
// exactly as it was.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "families/families.h"
#include "families/family_installs.h"
#include "families/tests/family_tree_fixture.h"
#include "machine/run/client.h"
#include "remover/framework/remover.h"
#include "remover/tests/recording_front_end.h"
#include "runtime/file.h"
#include "support/family_infector.h"
#include "support/hive_writer.h"
#include "support/pe_patcher.h"

namespace {

namespace fs = std::filesystem;
using family_infector::TBytes;

using family_tree::Goat;
using family_tree::TCase;
using family_tree::TEnd;

struct TracerFamilies : family_tree::TFixture {};

// ---------------------------------------------------------------- Parite

TBytes Parite(const TBytes& goat, const std::function<void(family_infector::TPariteOptions&)>& set = {}) {
  family_infector::TPariteOptions o;
  if (set) set(o);
  TBytes out;
  EXPECT_TRUE(family_infector::InfectParite(goat, &out, o));
  return out;
}

TEST_F(TracerFamilies, PariteRestoresThePatchesAndRemovesItsSection) {
  ASSERT_EQ(Parite_Install(&remover), 0);
  const TBytes goat = pe_patcher::NormaliseGoat(Goat("goat_x86.exe"));
  pe_patcher::TPeView v;
  ASSERT_TRUE(pe_patcher::ReadPeView(goat, &v));
  const uint32_t size = static_cast<uint32_t>(goat.size());
  const uint32_t virusRva = v.SizeOfImage;  // the added section's address
  const TBytes unpatched = Parite(goat, [](auto& o) { o.Patches = false; });

  std::vector<TCase> cases = {
      {"infected", Parite(goat), {FS_CLEANED, goat}},
      // The loop is left behind its last instruction wherever its JNZ
      // stands: a JNZ at the top falls through into the loop's own code.
      {"JNZ at the loop's top", Parite(goat, [](auto& o) { o.Loop = family_infector::TPariteOptions::TLoop::JnzFirst; }),
       {FS_CLEANED, goat}},
      {"JNZ at the loop's top and bottom",
       Parite(goat, [](auto& o) { o.Loop = family_infector::TPariteOptions::TLoop::JnzFirstAndLast; }),
       {FS_CLEANED, goat}},
      {"entry encoded with the patch bytes", Parite(goat, [&](auto& o) { o.EncodeEntry = true; }), {FS_CLEANED, goat}},
      {"no patches (offsets 0 skipped)", unpatched, {FS_CLEANED, goat}},
      {"record names another image base", Parite(goat, [&](auto& o) { o.Record32 = {{8, 0x10000000}}; }), {FS_CORRUPT, {}}},
      {"bounds out of order", Parite(goat, [&](auto& o) { o.Record32 = {{20, 1}}; }), {FS_CORRUPT, {}}},
      {"patch offset not below the bound", Parite(goat, [&](auto& o) { o.Record32 = {{56, size}}; }), {FS_CORRUPT, {}}},
      {"entry beyond the image", Parite(goat, [&](auto& o) { o.HostRva = 0x7FFF0000; }), {FS_CORRUPT, {}}},
      {"encoded entry decodes beyond the image", Parite(goat, [&](auto& o) { o.EncodeEntry = true; o.HostRva = 0x7FFF0000; }),
       {FS_CORRUPT, {}}},
      // Sound where the record alone would pass: an entry of 0 or inside the
      // section that goes, a patch over the headers or out of the file.
      {"host entry 0", Parite(goat, [&](auto& o) { o.HostRva = 0; }), {FS_CANT_CLEAN, {}}},
      {"host entry in the removed section", Parite(goat, [&](auto& o) { o.HostRva = virusRva + 0x10; }), {FS_CANT_CLEAN, {}}},
      {"patch over the headers", Parite(goat, [&](auto& o) { o.Record32 = {{44, 0x40}}; }), {FS_CANT_CLEAN, {}}},
      {"patch past the host's data",
       Parite(goat, [&](auto& o) { o.Record32 = {{16, 0x7FFFFFF0}, {20, 0x7FFFFFFF}, {56, size + 0x400 - 4}}; }),
       {FS_CANT_CLEAN, {}}},
      {"the call leads to no prologue", Parite(goat, [&](auto& o) { o.NoPrologue = true; }), {FS_OK, {}}},
      {"a loop never closed by JNZ", Parite(goat, [&](auto& o) { o.EndlessLoop = true; }), {FS_OK, {}}},
  };
  // The cases left as they were expect their own bytes.
  for (TCase& c : cases)
    if (c.End.After.empty()) c.End.After = c.File;
  ExpectAll("parite.exe", cases);
}

TEST_F(TracerFamilies, PariteEntryDecodingMatchesAHeapOfThePatchBytes) {
  // The virus's encoding: the 16 patch bytes pushed one by one onto a
  // max-heap (the standard library's push_heap), its four dwords XORed in.
  TBytes record(PARITE_RECORD_SIZE, 0);
  const uint8_t patches[16] = {0x10, 0xF3, 0x00, 0x7F, 0x80, 0x80, 0x01, 0xFE,
                               0x33, 0x33, 0xC4, 0x09, 0x5A, 0xA5, 0xFF, 0x02};
  for (int i = 0; i < 8; ++i) {
    record[48 + i] = patches[i];
    record[60 + i] = patches[8 + i];
  }
  for (uint32_t entry : {0u, 0x1234u, 0xFFFFFFFFu}) {
    TBytes encoded = record;
    pe_patcher::PutLe32(encoded, 12, family_infector::PariteEncodeEntry(record, entry));
    Parite_DecodeRecord(encoded.data());
    EXPECT_EQ(pe_patcher::Le32(encoded, 12), entry);
  }
}

TEST_F(TracerFamilies, PariteDeletesItsDroppedDll) {
  ASSERT_EQ(Parite_Install(&remover), 0);
  const TBytes goat = Goat("goat_x86.dll");
  TBytes dll;
  ASSERT_TRUE(family_infector::InfectPariteDll(goat, &dll));
  ExpectAll("parite.dll", {{"dropped DLL", dll, {FS_DELETED, {}}}, {"a clean DLL", goat, {FS_OK, goat}}});
}

// ---------------------------------------------------------------- Kriz

TBytes Kriz(const TBytes& goat, const std::function<void(family_infector::TKrizOptions&)>& set = {}) {
  family_infector::TKrizOptions o;
  if (set) set(o);
  TBytes out;
  EXPECT_TRUE(family_infector::InfectKriz(goat, &out, o));
  return out;
}

TEST_F(TracerFamilies, KrizRestoresTheEntryAndZeroesTheBody) {
  ASSERT_EQ(Kriz_Install(&remover), 0);
  const TBytes plain = pe_patcher::NormaliseGoat(Goat("goat_x86.exe"), 0xE0000000);
  const TBytes cave = pe_patcher::CaveGoat(Goat("goat_x86.exe"));
  // On a plain goat the zeroed body stays in the last section: the goat
  // with 0x200 zero bytes more there.
  pe_patcher::TPePatcher grown(plain);
  ASSERT_TRUE(grown.ExtendLastSection(TBytes(0x200, 0)));
  pe_patcher::TPeView v;
  ASSERT_TRUE(pe_patcher::ReadPeView(plain, &v));
  const uint32_t bodyRva = pe_patcher::ReadSections(plain).back().VirtualAddress +
                           pe_patcher::ReadSections(plain).back().SizeOfRawData;

  std::vector<TCase> cases = {
      {"cave goat", Kriz(cave, [&](auto& o) { o.Cave = true; }), {FS_CLEANED, cave}},
      {"plain goat", Kriz(plain), {FS_CLEANED, grown.Bytes()}},
      {"host entry at the image base", Kriz(plain, [&](auto& o) { o.HostRva = 0; }), {FS_OK, {}}},
      // The zeroed span would take the host's entry.
      {"host entry inside the body", Kriz(plain, [&](auto& o) { o.HostRva = bodyRva + 0x100; }), {FS_CANT_CLEAN, {}}},
      {"second variant", Kriz(plain, [&](auto& o) { o.VariantB = true; }), {FS_CANT_CLEAN, {}}},
      {"a loop never left", Kriz(plain, [&](auto& o) { o.EndlessLoop = true; }), {FS_OK, {}}},
      // The entry must begin PUSHFD, PUSHAD: the same bytes one further on
      // are not the virus's entry.
      {"PUSHFD, PUSHAD behind a NOP", Kriz(plain, [&](auto& o) { o.LeadingNop = true; }), {FS_OK, {}}},
  };
  // A program of 4,095 bytes is not run.
  TBytes small = Kriz(plain);
  small.resize(4095);
  cases.push_back({"4,095 bytes", small, {FS_OK, {}}});
  for (TCase& c : cases)
    if (c.End.After.empty()) c.End.After = c.File;
  ExpectAll("kriz.exe", cases);
}

// The marker texts given through the setting for one test, taken away at
// its end.
struct TKrizMarkersGiven {
  explicit TKrizMarkersGiven(const std::string& text) {
    std::string problem;
    EXPECT_TRUE(Kriz_SetAuthorMarkers(text, &problem)) << problem;
  }
  ~TKrizMarkersGiven() { Kriz_ClearAuthorMarkers(); }
};

TEST_F(TracerFamilies, KrizDeletesMarkedDllsButNoSystemLibrary) {
  TKrizMarkersGiven markers(family_infector::KrizTestMarkerSetting());
  ASSERT_EQ(Kriz_Install(&remover), 0);
  const TBytes goat = pe_patcher::NormaliseGoat(Goat("goat_x86.dll"), 0xE0000000);
  auto dll = [&](uint32_t size, int marker, uint32_t at) {
    TBytes out;
    EXPECT_TRUE(family_infector::InfectKrizDll(goat, size, marker, at, &out));
    return out;
  };
  std::vector<TCase> cases = {
      {"marker 1 at 160", dll(0x50000, 0, 160), {FS_DELETED, {}}},
      {"marker 5 at 208", dll(0x50000, 4, 208), {FS_DELETED, {}}},
      {"marker 3 at 180", dll(0x60000, 2, 180), {FS_DELETED, {}}},
      {"marker at 209", dll(0x50000, 0, 209), {FS_OK, dll(0x50000, 0, 209)}},
      {"marker at 159", dll(0x50000, 1, 159), {FS_OK, dll(0x50000, 1, 159)}},
      {"no marker", dll(0x50000, -1, 0), {FS_OK, dll(0x50000, -1, 0)}},
      {"0x4FFFF bytes: not run", dll(0x4FFFF, 0, 160), {FS_OK, dll(0x4FFFF, 0, 160)}},
  };
  ExpectAll("lib/kriz.dll", cases);

  // The system's own library is never deleted: it must come from the
  // installation media.
  const TBytes kernel = dll(0x50000, 3, 170);
  ui.Messages.clear();
  Expect("WINDOWS/system32/kernel32.dll", kernel, {FS_CANT_CLEAN, kernel});
  ASSERT_EQ(ui.Messages.size(), 1u);
  EXPECT_EQ(ui.Messages[0], KRIZ_KERNEL32_MESSAGE);
  ui.Messages.clear();
  Expect("WINDOWS/system32/user32.dll", kernel, {FS_CANT_CLEAN, kernel});
  EXPECT_TRUE(ui.Messages.empty());
}

// No texts set: DLLs are not run at all, and the install says so once.
TEST_F(TracerFamilies, KrizWithoutMarkerTextsLeavesDllsAlone) {
  Kriz_ClearAuthorMarkers();
  ui.Messages.clear();
  ASSERT_EQ(Kriz_Install(&remover), 0);
  ASSERT_EQ(Kriz_Install(&remover), 0);
  ASSERT_EQ(ui.Messages.size(), 1u);
  EXPECT_EQ(ui.Messages[0], KRIZ_NO_MARKERS_MESSAGE);
  const TBytes goat = pe_patcher::NormaliseGoat(Goat("goat_x86.dll"), 0xE0000000);
  TBytes marked;
  ASSERT_TRUE(family_infector::InfectKrizDll(goat, 0x50000, 0, 160, &marked));
  ExpectAll("lib/kriz.dll", {{"marked DLL", marked, {FS_OK, marked}}});
  // Set, nothing more is said.
  TKrizMarkersGiven markers(family_infector::KrizTestMarkerSetting());
  ui.Messages.clear();
  ASSERT_EQ(Kriz_Install(&remover), 0);
  EXPECT_TRUE(ui.Messages.empty());
}

TEST(KrizMarkerSetting, TextsOfTheWrongLengthOrCountAreRefused) {
  const std::string good = family_infector::KrizTestMarkerSetting();
  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string longer = good;
  longer.insert(longer.find("two"), "x");
  std::string zero = good;
  zero[3] = '\0';
  const struct {
    const char* Name;
    std::string Text;
    const char* Problem;  // nullptr: taken
  } cases[] = {
      {"one a line", good, nullptr},
      {"CR LF lines, none behind the last", crlf.substr(0, crlf.size() - 2), nullptr},
      {"the second a character long", longer, "marker text 2 has 23 characters; it must have 22"},
      {"a zero byte", zero, "marker text 1 holds a zero byte"},
      {"an empty line more", good + "\n", "it holds 6 lines; it must hold the 5 marker texts, one a line"},
      {"nothing", "", "it holds 0 lines; it must hold the 5 marker texts, one a line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Kriz_ClearAuthorMarkers();
    std::string problem;
    EXPECT_EQ(Kriz_SetAuthorMarkers(c.Text, &problem), c.Problem == nullptr);
    EXPECT_EQ(Kriz_AuthorMarkersSet(), c.Problem == nullptr);
    if (c.Problem) {
      EXPECT_EQ(problem, c.Problem);
    }
  }
  // A refused text leaves the texts held before.
  std::string problem;
  ASSERT_TRUE(Kriz_SetAuthorMarkers(good, &problem));
  EXPECT_FALSE(Kriz_SetAuthorMarkers(longer, &problem));
  std::vector<uint8_t> window(KRIZ_MARKER_WINDOW, 0x90);
  const std::string first = family_infector::kKrizTestMarkers[0];
  std::copy(first.begin(), first.end(), window.begin() + KRIZ_MARKER_FIRST);
  window[KRIZ_MARKER_FIRST + first.size()] = 0;
  EXPECT_TRUE(Kriz_HasAuthorMarker(window.data()));
  Kriz_ClearAuthorMarkers();
  EXPECT_FALSE(Kriz_HasAuthorMarker(window.data()));
}

// ---------------------------------------------------------------- Magistr

TBytes Magistr(const TBytes& goat, const std::function<void(family_infector::TMagistrOptions&)>& set = {}) {
  family_infector::TMagistrOptions o;
  if (set) set(o);
  TBytes out;
  EXPECT_TRUE(family_infector::InfectMagistr(goat, &out, o));
  return out;
}

TEST_F(TracerFamilies, MagistrPutsTheHostBytesBackAndCutsTheBody) {
  ASSERT_EQ(Magistr_Install(&remover), 0);
  const TBytes goat = pe_patcher::NormaliseGoat(Goat("goat_x86.exe"), 0xE0000000);
  std::vector<TCase> cases = {
      {"first variant", Magistr(goat), {FS_CLEANED, goat}},
      {"first variant, call at 111", Magistr(goat, [&](auto& o) { o.CallAt = 111; }), {FS_CLEANED, goat}},
      {"second variant, masked key", Magistr(goat, [&](auto& o) { o.Variant = 2; }), {FS_CLEANED, goat}},
      {"second variant, plain key", Magistr(goat, [&](auto& o) { o.Variant = 2; o.KeyFlag = true; }), {FS_CLEANED, goat}},
      {"second variant without its key", Magistr(goat, [&](auto& o) { o.Variant = 2; o.NoKeyInstruction = true; }),
       {FS_CANT_CLEAN, {}}},
      {"call at 112: not seen", Magistr(goat, [&](auto& o) { o.CallAt = 112; }), {FS_OK, {}}},
      {"body more than 0x20000 bytes before the end", Magistr(goat, [&](auto& o) { o.Tail = 0x1C000; }), {FS_OK, {}}},
      {"last section not writable", Magistr(pe_patcher::NormaliseGoat(Goat("goat_x86.exe"))), {FS_OK, {}}},
  };
  for (TCase& c : cases)
    if (c.End.After.empty()) c.End.After = c.File;
  ExpectAll("magistr.exe", cases);
}

}  // namespace
