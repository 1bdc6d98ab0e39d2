#include "win32/repair_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(PagingFileRule, SkipPathFromTheRegistryText) {
  struct Case {
    std::string Text;
    const char* Path;
  };
  const Case cases[] = {
      {"\\??\\C:\\pagefile.sys", "C:\\pagefile.sys"},
      {std::string("\\??\\C:\\pagefile.sys\0\\??\\D:\\pagefile.sys\0", 40), "C:\\pagefile.sys"},
      {"C:\\pagefile.sys 2048 4096", "C:\\pagefile.sys"},
      {"C:\\pagefile.sys\t2048", "C:\\pagefile.sys"},
      // Only the whole NT prefix is dropped.
      {"\\??C:\\pagefile.sys", "\\??C:\\pagefile.sys"},
      {"\\??", "\\??"},
      {"\\??\\", ""},
      // A letter above 127 ends the name.
      {"C:\\p\xE4gefile.sys", "C:\\p"},
      {"", ""},
      {" C:\\pagefile.sys", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PagingFileSkipPath(c.Text), c.Path) << c.Text;
}

TEST(RegistryBackupRule, ExportCommandNamesRegExeByItsFullPath) {
  struct Case {
    const char* SystemDir;
    uint32_t Major;
    const char* Command;
  };
  const Case cases[] = {
      {"C:\\WINDOWS\\system32", 5,
       "\"C:\\WINDOWS\\system32\\reg.exe\" EXPORT \"HKLM\\Software\\Drivers32\" \"C:\\TykTemp\\b.reg\""},
      {"C:\\Windows\\system32", 6,
       "\"C:\\Windows\\system32\\reg.exe\" EXPORT \"HKLM\\Software\\Drivers32\" \"C:\\TykTemp\\b.reg\" /Y"},
      {"C:\\", 10, "\"C:\\reg.exe\" EXPORT \"HKLM\\Software\\Drivers32\" \"C:\\TykTemp\\b.reg\" /Y"},
  };
  for (const Case& c : cases) {
    std::string command;
    ASSERT_TRUE(RegExportCommandLine(c.SystemDir, "Software\\Drivers32", "C:\\TykTemp\\b.reg", c.Major,
                                     &command));
    EXPECT_EQ(command, c.Command);
  }
}

TEST(RegistryBackupRule, PartsThatWouldChangeTheCommandAreRefused) {
  std::string command = "stale";
  EXPECT_FALSE(RegExportCommandLine("C:\\W", "Key", "C:\\a\" /other \"x", 6, &command));
  EXPECT_FALSE(RegExportCommandLine("C:\\W", "K\"ey", "C:\\a", 6, &command));
  EXPECT_FALSE(RegExportCommandLine("C:\\W", "Key", "C:\\a\nb", 6, &command));
  EXPECT_FALSE(RegExportCommandLine("", "Key", "C:\\a", 6, &command));
  EXPECT_TRUE(command.empty());
}

std::vector<uint8_t> Unit(size_t size, size_t at, std::string_view line) {
  std::vector<uint8_t> unit(size, 'x');
  for (size_t i = 0; i < line.size() && at + i < size; ++i) unit[at + i] = static_cast<uint8_t>(line[i]);
  return unit;
}

TEST(InducRule, SourceLineInTheUnit) {
  std::string upperLine(INDUC_LINE);
  for (size_t i = 1; i < upperLine.size(); ++i)
    if (upperLine[i] >= 'a' && upperLine[i] <= 'z') upperLine[i] = static_cast<char>(upperLine[i] - 32);
  std::string leadingCapital(INDUC_LINE);
  leadingCapital[0] = 'B';
  std::string broken(INDUC_LINE);
  broken[20] = '#';
  struct Case {
    const char* Name;
    size_t Size;
    size_t At;
    std::string Line;
    bool Infected;
  };
  const Case cases[] = {
      {"middle", 20000, 5000, std::string(INDUC_LINE), true},
      {"first byte", 20000, 0, std::string(INDUC_LINE), true},
      {"smallest size", 4001, 100, std::string(INDUC_LINE), true},
      {"largest size", 99999, 100, std::string(INDUC_LINE), true},
      {"too small", 4000, 100, std::string(INDUC_LINE), false},
      {"too large", 100000, 100, std::string(INDUC_LINE), false},
      {"upper case after the b", 20000, 300, upperLine, true},
      {"leading capital B", 20000, 300, leadingCapital, false},
      {"one character differs", 20000, 300, broken, false},
      {"last start position", 20000, 20000 - 53, std::string(INDUC_LINE), true},
      {"ending at the last byte", 20000, 20000 - 52, std::string(INDUC_LINE), false},
      {"cut by the end", 20000, 20000 - 30, std::string(INDUC_LINE), false},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> unit = Unit(c.Size, c.At, c.Line);
    EXPECT_EQ(HoldsInducLine(unit.data(), unit.size()), c.Infected) << c.Name;
  }
}

}  // namespace
