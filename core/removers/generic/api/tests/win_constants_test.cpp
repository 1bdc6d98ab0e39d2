// The shared Windows constants against the mingw-w64 headers: every name
// of api/win_constants.h, without its API_ prefix, is a Windows name, and
// the value the header gives it must be the one the Windows headers give.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

const char* const kWinConstantsHeaders = "/usr/share/mingw-w64/include";

// The first number of `text` (decimal or 0x hexadecimal); false when none.
bool FirstNumberOf(const std::string& text, std::uint64_t* value) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) continue;
    if (i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_')) continue;
    *value = std::stoull(text.substr(i), nullptr, 0);
    return true;
  }
  return false;
}

// name -> value of every "#define NAME <number>" of a header.
void ReadWindowsDefines(const std::string& path, std::map<std::string, std::uint64_t>* defines) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("#define ", 0) != 0) continue;
    std::istringstream fields(line.substr(8));
    std::string name, rest;
    fields >> name;
    std::getline(fields, rest);
    std::uint64_t value = 0;
    if (FirstNumberOf(rest, &value)) defines->emplace(name, value);
  }
}

TEST(WinConstants, EveryValueIsTheOneOfTheWindowsHeaders) {
  const std::string dir = kWinConstantsHeaders;
  if (!std::ifstream(dir + "/winerror.h")) GTEST_SKIP() << "no mingw-w64 headers in " << dir;
  std::map<std::string, std::uint64_t> windows;
  for (const char* h : {"winerror.h", "ntstatus.h", "winnt.h"}) ReadWindowsDefines(dir + "/" + h, &windows);

  std::ifstream in(std::string(PURGIX_SOURCE_DIR) + "/core/removers/generic/api/win_constants.h");
  ASSERT_TRUE(in) << "the shared header";
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    if (line.rfind("inline constexpr ", 0) != 0) continue;
    const std::size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    std::istringstream left(line.substr(0, eq));
    std::string word, name;
    while (left >> word) name = word;
    if (name.rfind("API_", 0) == 0) name = name.substr(4);
    std::uint64_t value = 0;
    ASSERT_TRUE(FirstNumberOf(line.substr(eq + 1), &value)) << line;
    const auto it = windows.find(name);
    if (it == windows.end()) {
      ADD_FAILURE() << name << " is no name of the Windows headers";
      continue;
    }
    EXPECT_EQ(value, it->second) << name;
    ++checked;
  }
  EXPECT_GT(checked, 50) << "the header's constants were not read";
}

}  // namespace
