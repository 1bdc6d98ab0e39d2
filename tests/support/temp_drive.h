// Temporary host folders and drive maps for tests of the file layer.
#pragma once

#include <map>
#include <optional>
#include <string>

// A fresh folder under $TMPDIR (or /tmp), removed with everything below it
// at the end. Removal never follows symbolic links.
class TTempFolder {
 public:
  TTempFolder();
  ~TTempFolder();
  TTempFolder(const TTempFolder&) = delete;
  TTempFolder& operator=(const TTempFolder&) = delete;

  const std::string& Path() const { return Root; }
  // Path of a name below the folder ('/'-separated).
  std::string operator/(const std::string& rel) const { return Root + "/" + rel; }

  // Helpers that create parents as needed; they fail the test on error.
  void MakeDir(const std::string& rel) const;
  void WriteFile(const std::string& rel, const std::string& content) const;
  void MakeLink(const std::string& rel, const std::string& target) const;
  std::string ReadFile(const std::string& rel) const;
  bool Exists(const std::string& rel) const;  // lstat

 private:
  std::string Root;
};

// Sets the drive-map variables for the test's lifetime: every PURGIX_DRIVE_<L>
// and WINEPREFIX is cleared first, then the given ones set; the old values
// come back at the end.
class TDriveMapGuard {
 public:
  explicit TDriveMapGuard(const std::map<char, std::string>& drives,
                          std::optional<std::string> winePrefix = std::nullopt);
  ~TDriveMapGuard();
  TDriveMapGuard(const TDriveMapGuard&) = delete;
  TDriveMapGuard& operator=(const TDriveMapGuard&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> Saved;
};

// Points the program's state folder (platform/state_folder.h) at a folder of
// the test's own for the test's lifetime: XDG_STATE_HOME is set to a fresh
// folder (owner-only), and the old value comes back at the end. Folder() is
// the state folder itself (<home>/purgix, made by the program when used).
class TStateFolderGuard {
 public:
  TStateFolderGuard();
  ~TStateFolderGuard();
  TStateFolderGuard(const TStateFolderGuard&) = delete;
  TStateFolderGuard& operator=(const TStateFolderGuard&) = delete;
  const std::string& Home() const { return HomeFolder.Path(); }
  std::string Folder() const { return HomeFolder.Path() + "/purgix"; }

 private:
  TTempFolder HomeFolder;
  std::optional<std::string> Saved;
};
