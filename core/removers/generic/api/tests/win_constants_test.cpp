// The shared Windows constants against the mingw-w64 headers: every name
// of platform/win_constants.h (and every status of platform/nt_types.h),
// without an API_ prefix, is a Windows name, and the value the header gives
// it must be the one the Windows headers give. And no source of the
// machine, the API or the remover keeps a status or error code of its own
// beside them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kWinConstantsHeaders = "/usr/share/mingw-w64/include";

std::string SourceRoot() { return std::string(PURGIX_SOURCE_DIR) + "/core/removers/generic"; }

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

// name -> value of every enumerator of the enums of a header (an
// enumerator without a value is the one before it plus one).
void ReadWindowsEnums(const std::string& path, std::map<std::string, std::uint64_t>* enumerators) {
  std::ifstream in(path);
  std::stringstream whole;
  whole << in.rdbuf();
  std::string text = std::regex_replace(whole.str(), std::regex(R"(/\*[\s\S]*?\*/|//[^\n]*|#[^\n]*)"), " ");
  static const std::regex body(R"(\benum\s+\w*\s*\{([^}]*)\})");
  static const std::regex item(R"(^\s*(\w+)\s*(?:=\s*(\w+)\s*)?$)");
  for (std::sregex_iterator e(text.begin(), text.end(), body), end; e != end; ++e) {
    std::istringstream items((*e)[1].str());
    std::string one;
    bool known = false;
    std::uint64_t next = 0;
    while (std::getline(items, one, ',')) {
      std::smatch m;
      if (!std::regex_match(one, m, item)) {
        known = false;
        continue;
      }
      if (m[2].matched) {
        const std::string v = m[2];
        const auto named = enumerators->find(v);
        known = std::isdigit(static_cast<unsigned char>(v[0])) || named != enumerators->end();
        if (known) next = std::isdigit(static_cast<unsigned char>(v[0])) ? std::stoull(v, nullptr, 0) : named->second;
      }
      if (known) enumerators->emplace(m[1], next++);
    }
  }
}

struct TConstant {
  std::string Name;  // the Windows name (without API_)
  std::uint64_t Value;
  std::string Line;
};

// The "inline constexpr <type> NAME = <number>" lines of one of our headers
// whose name starts with `only` (every one when empty).
std::vector<TConstant> ReadOurConstants(const std::string& path, const std::string& only) {
  std::vector<TConstant> out;
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("inline constexpr ", 0) != 0) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << line;
      continue;
    }
    std::istringstream left(line.substr(0, eq));
    std::string word, name;
    while (left >> word) name = word;
    if (name.rfind(only, 0) != 0) continue;
    if (name.rfind("API_", 0) == 0) name = name.substr(4);
    std::uint64_t value = 0;
    if (!FirstNumberOf(line.substr(eq + 1), &value)) {
      ADD_FAILURE() << "no number in: " << line;
      continue;
    }
    out.push_back({name, value, line});
  }
  return out;
}

TEST(WinConstants, EveryValueIsTheOneOfTheWindowsHeaders) {
  const std::string dir = kWinConstantsHeaders;
  if (!std::ifstream(dir + "/winerror.h")) GTEST_SKIP() << "no mingw-w64 headers in " << dir;
  std::map<std::string, std::uint64_t> windows;
  for (const char* h : {"winerror.h", "ntstatus.h", "winnt.h"}) ReadWindowsDefines(dir + "/" + h, &windows);
  for (const char* h : {"winternl.h", "winnt.h"}) ReadWindowsEnums(dir + "/" + h, &windows);

  struct {
    const char* Header;
    const char* Only;
    std::size_t AtLeast;  // guards against a header the reader no longer understands
  } const headers[] = {
      {"platform/win_constants.h", "", 150},
      {"platform/nt_types.h", "STATUS_", 40},
  };
  std::set<std::string> seen;
  for (const auto& h : headers) {
    const std::vector<TConstant> constants = ReadOurConstants(SourceRoot() + "/" + h.Header, h.Only);
    EXPECT_GE(constants.size(), h.AtLeast) << h.Header << ": its constants were not read";
    for (const TConstant& c : constants) {
      EXPECT_TRUE(seen.insert(c.Name).second) << c.Name << " is named twice";
      const auto it = windows.find(c.Name);
      if (it == windows.end()) {
        ADD_FAILURE() << h.Header << ": " << c.Name << " is no name of the Windows headers";
        continue;
      }
      EXPECT_EQ(c.Value, it->second) << h.Header << ": " << c.Name;
    }
  }
}

// The file information classes of the platform's NT surface, which the
// emulated API answers too.
TEST(WinConstants, FileInformationClassesAreTheWindowsOnes) {
  const std::string dir = kWinConstantsHeaders;
  if (!std::ifstream(dir + "/winternl.h")) GTEST_SKIP() << "no mingw-w64 headers in " << dir;
  std::map<std::string, std::uint64_t> windows;
  ReadWindowsEnums(dir + "/winternl.h", &windows);
  // The classes winternl.h leaves out (FileIdInformation) are in the
  // driver kit's list.
  ReadWindowsEnums(dir + "/ddk/wdm.h", &windows);
  std::ifstream in(SourceRoot() + "/platform/nt_file.h");
  ASSERT_TRUE(in);
  std::string line;
  bool inside = false;
  int checked = 0;
  static const std::regex enumerator(R"(^\s*(\w+) = (0x[0-9A-Fa-f]+|\d+),)");
  while (std::getline(in, line)) {
    if (line.rfind("enum FILE_INFORMATION_CLASS", 0) == 0) inside = true;
    if (!inside) continue;
    if (line.rfind("};", 0) == 0) break;
    std::smatch m;
    if (!std::regex_search(line, m, enumerator)) continue;
    // The platform's own classes (a short folder walk, the size an open saw)
    // lie above Windows' range.
    if (std::stoull(m[2].str(), nullptr, 0) >= 0x7F00) continue;
    const auto it = windows.find(m[1]);
    if (it == windows.end()) {
      ADD_FAILURE() << m[1] << " is no FILE_INFORMATION_CLASS of the Windows headers";
      continue;
    }
    EXPECT_EQ(std::stoull(m[2].str(), nullptr, 0), it->second) << m[1];
    ++checked;
  }
  EXPECT_GE(checked, 8) << "the platform's classes were not read";
}

// A status or error code defined beside the shared header (a local
// "kStatusAccessViolation = 0xC0000005", an NTSTATUS constant of a file, a
// second STATUS_ constant) can drift from it unseen; the machine, the API
// and the remover name theirs from the shared header only. A status with
// the customer bit (0x20000000) set is the machine's own, not Windows'.
TEST(WinConstants, NoSourceDefinesItsOwnStatusOrErrorCode) {
  const std::regex definition(
      R"(constexpr\s+([\w:]+)\s+(\w+)\s*=\s*(?:MakeNtStatus\s*\(|static_cast<\w+>\s*\()?\s*(0x[0-9A-Fa-f]+|\d+))");
  const std::regex statusName(R"((?:API_|EMU_)?STATUS_\w+|kStatus\w+|kNtStatus\w+)");
  const std::regex errorName(R"((?:API_)?ERROR_\w+|kError\w+|kWin32Error\w+)");
  std::vector<std::string> found;
  for (const char* folder : {"machine", "api", "remover"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(SourceRoot() + "/" + folder)) {
      // Forward slashes on every host, so that the test folders are known
      // by the same test under Windows too.
      const std::string path = entry.path().generic_string();
      if (!entry.is_regular_file() || path.find("/tests/") != std::string::npos) continue;
      const std::string ext = entry.path().extension().string();
      if (ext != ".h" && ext != ".cpp") continue;
      std::ifstream in(path);
      std::string line;
      for (int number = 1; std::getline(in, line); ++number) {
        std::smatch m;
        if (!std::regex_search(line, m, definition)) continue;
        const std::string type = m[1];
        const std::string name = m[2];
        const std::uint64_t value = std::stoull(m[3].str(), nullptr, 0);
        // A status code is one of the NT ranges' values; a size or count
        // that happens to be named "...Status..." is not.
        const bool status = (type == "NTSTATUS" || (std::regex_match(name, statusName) && value >= 0x100)) &&
                            (value & 0x20000000u) == 0;
        const bool error = std::regex_match(name, errorName);
        if (status || error) found.push_back(path.substr(SourceRoot().size() + 1) + ":" + std::to_string(number) + ": " + line);
      }
    }
  }
  for (const std::string& f : found) ADD_FAILURE() << f;
}

}  // namespace
