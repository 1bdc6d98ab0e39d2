// Windows form of the temporary folders and drive maps: the folder is made
// under the user's temporary folder, and a drive is given to the file layer
// by substituting its letter inside this process (the platform layer's
// Windows back end), so drive C of a test is its own folder while the
// system's C: stays what it is.
#include "temp_drive.h"

#include <process.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nt_rtl.h"
#include "platform/win/drive_substitute.h"

namespace {

namespace fs = std::filesystem;

// Read-only entries cannot be removed on Windows: clear the attribute first.
void MakeWritable(const fs::path& root) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
  }
}

// The NT path of a folder, through the system's own conversion.
std::u16string NtFolder(const std::string& folder) {
  const std::wstring wide = fs::path(folder).wstring();
  UNICODE_STRING nt{};
  if (!RtlDosPathNameToNtPathName_U(reinterpret_cast<const char16_t*>(wide.c_str()), &nt, nullptr,
                                    nullptr))
    return {};
  std::u16string out(nt.Buffer, nt.Length / 2);
  RtlFreeUnicodeString(&nt);
  while (out.size() > 1 && out.back() == u'\\') out.pop_back();
  return out;
}

// The maps of the guards alive now, innermost last; the innermost is in force.
std::vector<std::map<char, std::string>>& Guards() {
  static std::vector<std::map<char, std::string>> guards;
  return guards;
}

void Apply(const std::map<char, std::string>& drives) {
  PlatformClearDriveSubstitutes();
  for (const auto& [letter, folder] : drives) {
    const std::u16string nt = NtFolder(folder);
    EXPECT_TRUE(!nt.empty() && PlatformSubstituteDrive(static_cast<char16_t>(letter), nt))
        << "cannot give drive " << letter << ": to " << folder;
  }
  // As on the Linux side, a letter not in the map is no drive at all.
  PlatformHideOtherDrives(true);
}

}  // namespace

TTempFolder::TTempFolder() {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    ADD_FAILURE() << "no temporary folder: " << ec.message();
    return;
  }
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "purgix-test-%d-%u", _getpid(), counter++);
    const fs::path p = base / name;
    if (fs::create_directory(p, ec)) {
      Root = p.string();
      return;
    }
  }
  ADD_FAILURE() << "cannot make a temporary folder under " << base.string();
}

TTempFolder::~TTempFolder() {
  if (Root.empty()) return;
  MakeWritable(Root);
  std::error_code ec;
  fs::remove_all(Root, ec);
}

void TTempFolder::MakeDir(const std::string& rel) const {
  const fs::path p = *this / rel;
  std::error_code ec;
  fs::create_directories(p, ec);
  ASSERT_TRUE(fs::is_directory(p, ec)) << p.string();
}

void TTempFolder::WriteFile(const std::string& rel, const std::string& content) const {
  const fs::path p = *this / rel;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << p.string();
}

void TTempFolder::MakeLink(const std::string& rel, const std::string& target) const {
  const fs::path p = *this / rel;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  fs::create_symlink(target, p, ec);
  ASSERT_FALSE(ec) << p.string() << ": " << ec.message();
}

std::string TTempFolder::ReadFile(const std::string& rel) const {
  std::ifstream in(fs::path(*this / rel), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TTempFolder::Exists(const std::string& rel) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(fs::path(*this / rel), ec));
}

// A Wine prefix means nothing here: the drives are the process's own.
TDriveMapGuard::TDriveMapGuard(const std::map<char, std::string>& drives,
                               std::optional<std::string>) {
  Guards().push_back(drives);
  Apply(drives);
  // Relative DOS paths are taken from the current folder: C:\, as on the
  // Linux side, where they are resolved against the mapped C:.
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) Saved["cwd"] = cwd.string();
  fs::current_path("C:\\", ec);
}

TDriveMapGuard::~TDriveMapGuard() {
  Guards().pop_back();
  if (Guards().empty()) PlatformClearDriveSubstitutes();
  else Apply(Guards().back());
  const auto cwd = Saved.find("cwd");
  std::error_code ec;
  if (cwd != Saved.end() && cwd->second) fs::current_path(*cwd->second, ec);
}
