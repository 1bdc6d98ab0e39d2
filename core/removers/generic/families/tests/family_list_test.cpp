// The family list against what is written from it by hand: the README's
// table of short names and the test trees' virus names.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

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
  EXPECT_EQ(written, Rows(RemoverTable));
}

// Every family the test trees build files for is a row, under the same
// virus name.
TEST(FamilyList, TreeFamiliesAreRows) {
  const auto rows = Rows(RemoverTable);
  ASSERT_FALSE(family_tree::Families().empty());
  for (const std::string& name : family_tree::Families()) {
    const auto row = rows.find(name);
    ASSERT_NE(row, rows.end()) << name << " has files in the test trees but no row";
    EXPECT_EQ(family_tree::VirusName(name), row->second) << name;
  }
}

}  // namespace
