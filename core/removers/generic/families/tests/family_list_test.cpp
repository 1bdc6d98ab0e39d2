// The family list the build collects from the families' own sources: the
// remover table it makes, and what is written from it by hand (the README's
// table of short names) or driven from it (the test trees).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "families/family_installs.h"
#include "families/remover_rows.h"
#include "support/family_tree.h"

namespace {

std::string Narrow(const char16_t* text) {
  std::string out;
  for (; *text; ++text) out += static_cast<char>(*text);
  return out;
}

// short name -> virus name, for the rows of one table.
std::map<std::string, std::string> Rows(const TRemoverTableRow* rows) {
  std::map<std::string, std::string> out;
  for (; rows->VirusName; ++rows) out[Narrow(rows->ShortName)] = Narrow(rows->VirusName);
  return out;
}

// The collected table is the remover table every program has always held:
// the same rows, names and install routines, in the same order (a copy
// chooses its row by these names, and the first row is the default), with
// a row for every row line of the families' sources (counted here apart
// from the collector) and none more. A family added later comes after these.
TEST(FamilyList, CollectedTableIsTheRemoverTable) {
  struct TExpected {
    const char* VirusName;
    const char* ShortName;
    const char* ClassName;
    TResultCode (*Install)(TRemoverEx*);
  };
  const TExpected expected[] = {
      {"Win32/Parite", "zqparite", "RemoverParite", Parite_Install},
      {"Win32/Sality", "zqslt", "RemoverSality", Sality_Install},
      {"Win32/Vampiro", "zqvampir", "RemoverVampiro", Vampiro_Install},
      {"Win32/Elkern", "zqelkern", "RemoverElkern", Elkern_Install},
      {"Win32/Kriz", "zqkriz", "RemoverKriz", Kriz_Install},
      {"Win32/Magistr", "zqmagist", "RemoverMagistr", Magistr_Install},
      {"Backdoor.Generic3.SVX", "zqbg3svx", "RemoverBDG3SVX", BDG3SVX_Install},
      {"I-Worm/Luder", "zqluder", "RemoverLuder", Luder_Install},
      {"Win32/Virut", "zqvirut", "RemoverVirut", Virut_Install},
      {"Win32/PEPatch.X", "zqpatchx", "RemoverPEPatchX", PEPatchX_Install},
      {"Win32/Hezhi", "zqhezhi", "RemoverHezhi", Hezhi_Install},
      {"Win32/Alman", "zqalman", "RemoverAlman", Alman_Install},
      {"Win32/Prepender", "zqprepnd", "RemoverPrepender", Prepender_Install},
      {"Win32/Tanatos", "zqtanat", "RemoverTanatos", Sality_Install},
      {"Win32/Mabezat", "zqmabez", "RemoverMabezat", Mabezat_Install},
      {"Win32/Gaelicum", "zqgael", "RemoverGaelicum", Gaelicum_Install},
      {"Win32/Slugin", "zqslugin", "RemoverSlugin", Slugin_Install},
      {"Win32/Downadup", "zqdndup", "RemoverDownadup", Downadup_Install},
      {"Win95/Beast", "zqbeast", "RemoverBeast", Beast_Install},
  };
  int rowLines = 0;
  const std::regex rowLine(R"(^\s*PURGIX_FAMILY_ROW\s*\()");
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(PURGIX_SOURCE_DIR) + "/core/removers/generic/families")) {
    if (entry.path().extension() != ".cpp") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) rowLines += std::regex_search(line, rowLine);
  }
  EXPECT_EQ(REMOVER_TABLE_ROWS, rowLines);
  ASSERT_GE(REMOVER_TABLE_ROWS, static_cast<int>(std::size(expected)));
  for (int i = 0; i < static_cast<int>(std::size(expected)); ++i) {
    const TRemoverTableRow& row = RemoverTable[i];
    EXPECT_EQ(Narrow(row.VirusName), expected[i].VirusName) << "row " << i + 1;
    EXPECT_EQ(Narrow(row.ShortName), expected[i].ShortName) << "row " << i + 1;
    EXPECT_STREQ(row.ClassName, expected[i].ClassName) << "row " << i + 1;
    EXPECT_EQ(row.Install, expected[i].Install) << "row " << i + 1;
  }
  const TRemoverTableRow& end = RemoverTable[REMOVER_TABLE_ROWS];
  EXPECT_TRUE(end.VirusName == nullptr && end.ShortName == nullptr && end.ClassName == nullptr &&
              end.Install == nullptr && end.SpecialIndex == 0);
}

TEST(FamilyList, EveryRowIsWhole) {
  const auto rows = Rows(RemoverTable);
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(REMOVER_TABLE_ROWS)) << "a short name given twice";
  for (int i = 0; i < REMOVER_TABLE_ROWS; ++i) {
    EXPECT_NE(RemoverTable[i].Install, nullptr) << Narrow(RemoverTable[i].ShortName);
    EXPECT_EQ(RemoverTable[i].SpecialIndex, 0u) << Narrow(RemoverTable[i].ShortName);
    EXPECT_EQ(std::string(RemoverTable[i].ClassName).rfind("Remover", 0), 0u) << RemoverTable[i].ClassName;
  }
}

// The README's table of short names and families ("| `zqparite` |
// Win32/Parite |", two pairs a line) names exactly the family rows.
TEST(FamilyList, ReadmeTableNamesEveryRow) {
  std::ifstream in(std::string(PURGIX_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in) << "README.md";
  const std::regex pair(R"(\| `(zq[a-z0-9]+)` \| ([^|]+?) \|)");
  std::map<std::string, std::string> written;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| short name | family |", 0) == 0) inTable = true;
    else if (inTable && line.rfind("|", 0) != 0) break;
    if (!inTable) continue;
    for (std::sregex_iterator it(line.begin(), line.end(), pair), end; it != end; ++it)
      EXPECT_TRUE(written.emplace((*it)[1].str(), (*it)[2].str()).second) << "twice in README.md: " << (*it)[1];
  }
  EXPECT_EQ(written, Rows(RemoverTable))
      << "README.md's table of short names (\"| short name | family |\") is written by hand: give each row its "
         "pair, as the row's PURGIX_FAMILY_ROW line names it";
}

// The test trees are driven from the rows: every tree layout is written for
// a row, and the rows without one are named here, so that a family whose
// layout is missing (or misnamed) shows instead of silently having no
// end-to-end run and no demo.
TEST(FamilyList, TreeFamiliesAreRows) {
  const auto rows = Rows(RemoverTable);
  for (const std::string& name : family_tree::Layouts())
    EXPECT_TRUE(rows.count(name)) << "tests/support/family_trees/" << name << ".cpp lays out no row's files";
  // Tanatos is Sality under other names: the Sality tree covers its repair.
  EXPECT_EQ(family_tree::RowsWithoutTree(), std::vector<std::string>{"zqtanat"});
  std::vector<std::string> inOrder;
  for (const TRemoverTableRow* row = RemoverTable; row->VirusName; ++row)
    if (Narrow(row->ShortName) != "zqtanat") inOrder.push_back(Narrow(row->ShortName));
  EXPECT_EQ(family_tree::Families(), inOrder);
  for (const std::string& name : family_tree::Families()) EXPECT_EQ(family_tree::VirusName(name), rows.at(name));
  EXPECT_EQ(family_tree::VirusName("zqtanat"), "Win32/Tanatos");
  EXPECT_EQ(family_tree::VirusName("zqnone"), "");
  // Asked for, a row without a layout is refused before anything is written.
  for (const char* name : {"zqtanat", "zqnone"}) {
    std::string error;
    EXPECT_FALSE(family_tree::AddFamilyFiles("/nonexistent/c", name, "/nonexistent/goats", &error));
    EXPECT_EQ(error, std::string("no tree layout for family ") + name);
  }
}

}  // namespace
