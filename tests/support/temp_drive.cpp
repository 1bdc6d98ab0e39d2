#include "temp_drive.h"

#include <cstdlib>
#include <fstream>
#include <ftw.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <gtest/gtest.h>

namespace {

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  // Make read-only folders writable again so their entries can go.
  struct stat st;
  if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) chmod(path, 0700);
  return remove(path) == 0 ? 0 : 0;
}

void FixModes(const std::string& root) {
  nftw(root.c_str(), [](const char* p, const struct stat* st, int, struct FTW*) {
    if (S_ISDIR(st->st_mode)) chmod(p, 0700);
    return 0;
  }, 16, FTW_PHYS);
}

void MakeParents(const std::string& path) {
  for (size_t i = 1; i < path.size(); ++i)
    if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

}  // namespace

TTempFolder::TTempFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/purgix-test-XXXXXX";
  char* made = mkdtemp(pattern.data());
  if (!made) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  char* real = realpath(made, nullptr);
  Root = real ? real : made;
  std::free(real);
}

TTempFolder::~TTempFolder() {
  if (Root.empty()) return;
  FixModes(Root);
  nftw(Root.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

void TTempFolder::MakeDir(const std::string& rel) const {
  std::string p = *this / rel;
  MakeParents(p + "/");
  struct stat st;
  ASSERT_TRUE(stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << p;
}

void TTempFolder::WriteFile(const std::string& rel, const std::string& content) const {
  std::string p = *this / rel;
  MakeParents(p);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << p;
}

void TTempFolder::MakeLink(const std::string& rel, const std::string& target) const {
  std::string p = *this / rel;
  MakeParents(p);
  ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0) << p;
}

std::string TTempFolder::ReadFile(const std::string& rel) const {
  std::ifstream in(*this / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool TTempFolder::Exists(const std::string& rel) const {
  struct stat st;
  return lstat((*this / rel).c_str(), &st) == 0;
}

TDriveMapGuard::TDriveMapGuard(const std::map<char, std::string>& drives,
                               std::optional<std::string> winePrefix) {
  std::vector<std::string> names = {"WINEPREFIX"};
  for (char c = 'A'; c <= 'Z'; ++c) names.push_back(std::string("PURGIX_DRIVE_") + c);
  for (const std::string& n : names) {
    const char* v = std::getenv(n.c_str());
    Saved[n] = v ? std::optional<std::string>(v) : std::nullopt;
    unsetenv(n.c_str());
  }
  for (const auto& [letter, folder] : drives)
    setenv((std::string("PURGIX_DRIVE_") + letter).c_str(), folder.c_str(), 1);
  if (winePrefix) setenv("WINEPREFIX", winePrefix->c_str(), 1);
}

TDriveMapGuard::~TDriveMapGuard() {
  for (const auto& [name, value] : Saved) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

TStateFolderGuard::TStateFolderGuard() {
  const char* v = std::getenv("XDG_STATE_HOME");
  if (v) Saved = v;
  setenv("XDG_STATE_HOME", HomeFolder.Path().c_str(), 1);
}

TStateFolderGuard::~TStateFolderGuard() {
  if (Saved) setenv("XDG_STATE_HOME", Saved->c_str(), 1);
  else unsetenv("XDG_STATE_HOME");
}
