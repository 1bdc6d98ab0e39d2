// Start-up of the programs that run with a C library (the Linux boot-time
// program and the Win32 program): the texts some families need and the
// program does not carry, each from the file an environment variable names.
// The native boot image has no environment to read: there those checks stay
// off.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "families/families.h"

// One such setting: what it is (for the user), its variable, the largest
// file it may be, and the family's routine that takes its text.
struct TFamilySettingFile {
  const char* What;
  const char* Variable;
  size_t MaxBytes;
  bool (*Take)(const std::string& text, std::string* problem);
};

inline constexpr TFamilySettingFile FamilySettingFiles[] = {
    {"the Kriz marker texts", KRIZ_MARKERS_VARIABLE, KRIZ_MARKERS_MAX_BYTES, Kriz_SetAuthorMarkers},
    {"the PEPatch.X download address", PEPATCHX_ADDRESS_VARIABLE, PEPATCHX_ADDRESS_MAX_BYTES,
     PEPatchX_SetDownloadAddress},
};

// Not set: true, and that family's check stays off. A file that cannot be
// read, or a text that cannot serve: false with the reason in *problem (the
// setting named), and nothing is taken.
inline bool LoadFamilySettingFile(const TFamilySettingFile& setting, std::string* problem) {
  const char* path = std::getenv(setting.Variable);
  if (!path || !*path) return true;
  const std::string where = std::string(setting.Variable) + "=" + path;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) {
    *problem = where + ": the file cannot be read";
    return false;
  }
  // One byte more than allowed tells a file that is too large.
  std::string text(setting.MaxBytes + 1, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file));
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    *problem = where + ": the file cannot be read";
    return false;
  }
  if (text.size() > setting.MaxBytes) {
    *problem = where + ": the file is larger than " + std::to_string(setting.MaxBytes) + " bytes";
    return false;
  }
  std::string why;
  if (!setting.Take(text, &why)) {
    *problem = where + ": " + why;
    return false;
  }
  return true;
}

// Every setting in turn; at the first that cannot serve, false with what it
// is ("the Kriz marker texts") in *what and the reason in *problem.
inline bool LoadFamilySettingFiles(std::string* what, std::string* problem) {
  for (const TFamilySettingFile& setting : FamilySettingFiles) {
    if (!LoadFamilySettingFile(setting, problem)) {
      *what = setting.What;
      return false;
    }
  }
  return true;
}
