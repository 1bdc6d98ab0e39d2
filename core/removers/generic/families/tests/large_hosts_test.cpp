// Infected files of every family are found whatever the size of the host's
// image: each family's infection written over a goat grown to 17 MiB in
// memory (a zero-filled section, as programs with a large uninitialised
// data area have, and a small last section after it), and the infections
// families find in DLLs written over the goat DLL (one of them grown too).
// Without healing the file is "Infected" and untouched; with healing it is
// repaired or deleted.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "families/families.h"
#include "families/family_installs.h"
#include "families/tests/family_tree_fixture.h"
#include "support/family_infector.h"
#include "support/family_infector_hooks.h"
#include "support/family_infector_virut.h"
#include "support/pe_patcher.h"

namespace large_hosts {
namespace {

using family_infector::TBytes;
using family_tree::Goat;

constexpr uint32_t kLargeImage = 17u << 20;

// The image grown to `bytes` of memory by a zero-filled section (one file
// block in the file, the rest uninitialised), as programs with a large
// uninitialised data area are, followed by a small ordinary last section
// for the family's infection: it gets `characteristics` besides readable
// and writable initialised data, as the normalised goat's last section
// would have them. Empty on failure.
TBytes Grown(const TBytes& image, uint32_t characteristics = 0, uint32_t bytes = kLargeImage) {
  pe_patcher::TPePatcher p(image);
  if (!p.Valid() || p.View().SizeOfImage >= bytes) return {};
  const TBytes block(p.View().FileAlignment, 0);
  if (!p.AddSection(".bss", block, bytes - p.View().SizeOfImage, 0xC0000040) ||
      !p.AddSection(".tail", block, 0, 0xC0000040 | characteristics))
    return {};
  return p.Bytes();
}

struct TRow {
  const char* Name;
  TResultCode (*Install)(TRemoverEx*);
  std::function<bool(TBytes*)> Infect;
  const char* File;  // where the file lies below C:
};

// The rows print their name in the test's name.
void PrintTo(const TRow& row, std::ostream* out) { *out << row.Name; }

const TBytes& Exe() {
  static const TBytes goat = Goat("goat_x86.exe");
  return goat;
}
const TBytes& Dll() {
  static const TBytes goat = Goat("goat_x86.dll");
  return goat;
}

std::vector<TRow> Rows() {
  using namespace family_infector;
  using pe_patcher::NormaliseGoat;
  const auto normalised = [](uint32_t characteristics) {
    return Grown(NormaliseGoat(Exe(), characteristics), characteristics);
  };
  return {
      {"Parite", Parite_Install, [=](TBytes* out) { return InfectParite(normalised(0), out); }, "big.exe"},
      {"Kriz", Kriz_Install, [=](TBytes* out) { return InfectKriz(normalised(0xE0000000), out); }, "big.exe"},
      {"Magistr", Magistr_Install, [=](TBytes* out) { return InfectMagistr(normalised(0xE0000000), out); },
       "big.exe"},
      {"Vampiro", Vampiro_Install, [=](TBytes* out) { return InfectVampiro(normalised(0xE0000000), out); },
       "big.exe"},
      {"Hezhi", Hezhi_Install, [=](TBytes* out) { return InfectHezhi(normalised(0xE0000040), out); }, "big.exe"},
      {"Gaelicum", Gaelicum_Install, [=](TBytes* out) { return InfectGaelicum(normalised(0xE0000000), out); },
       "big.exe"},
      {"Luder", Luder_Install, [=](TBytes* out) { return InfectLuder(normalised(0), out); }, "big.exe"},
      {"Sality", Sality_Install,
       [](TBytes* out) { return InfectSality(Grown(SalityGoat(Exe(), true), 0xE0000000), out); }, "big.exe"},
      {"Alman", Alman_Install,
       [](TBytes* out) { return InfectAlman(Grown(AlmanGoat(Exe(), 65), 0xE0000000), out); }, "big.exe"},
      {"Virut", Virut_Install, [](TBytes* out) { return InfectVirut(Grown(VirutGoat(Exe()), 0xE0000000), out); },
       "big.exe"},
      {"Mabezat", Mabezat_Install, [](TBytes* out) { return InfectMabezat(Grown(Exe()), out); }, "big.exe"},
      {"Slugin", Slugin_Install, [](TBytes* out) { return InfectSlugin(Grown(Exe()), false, out); }, "big.exe"},
      {"Prepender", Prepender_Install,
       [](TBytes* out) {
         *out = BuildPrependerCarrier(65, Grown(Exe()));
         return !out->empty();
       },
       "big.exe"},
      // Infected DLLs.
      {"PariteDll", Parite_Install, [](TBytes* out) { return InfectPariteDll(Dll(), out); }, "lib.dll"},
      {"PariteLargeDll", Parite_Install, [](TBytes* out) { return InfectPariteDll(Grown(Dll()), out); },
       "lib.dll"},
      {"SluginDll", Slugin_Install, [](TBytes* out) { return InfectSlugin(Dll(), true, out); }, "lib.dll"},
      {"DownadupDll", Downadup_Install, [](TBytes* out) { return InfectDownadup(Dll(), false, 0, out); },
       "Windows/System32/lib.dll"},
      {"BDG3SVXDll", BDG3SVX_Install, [](TBytes* out) { return InfectBDG3SVX(Dll(), out); }, "lib.dll"},
  };
}

struct LargeHosts : family_tree::TFixture, ::testing::WithParamInterface<TRow> {};

TEST_P(LargeHosts, InfectedFileIsFoundThenRepaired) {
  const TRow& row = GetParam();
  ASSERT_EQ(row.Install(&remover), 0);
  TBytes infected;
  ASSERT_TRUE(row.Infect(&infected)) << "the infection could not be written";
  Put(row.File, infected);
  remover.NoHeal = true;
  EXPECT_EQ(Scan(row.File), FS_INFECTED);
  EXPECT_TRUE(Get(row.File) == infected) << "a run without healing changed the file";
  remover.NoHeal = false;
  const int32_t healed = Scan(row.File);
  EXPECT_TRUE(healed == FS_CLEANED || healed == FS_DELETED) << "status " << healed;
  EXPECT_FALSE(Get(row.File) == infected);
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, LargeHosts, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<TRow>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace large_hosts
