// Start-up of the programs that run with a C library (the Linux boot-time
// program and the Win32 program): the Kriz authors' marker texts come from
// the file the environment variable PURGIX_KRIZ_MARKERS names, one text a
// line. The native boot image has no environment to read: there the DLL
// check stays off.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "families/families.h"

// Not set: true, and the DLL check stays off. A file that cannot be read,
// or texts that cannot serve: false with the reason in *problem (the
// setting named), and nothing is taken.
inline bool LoadKrizMarkerFile(std::string* problem) {
  const char* path = std::getenv(KRIZ_MARKERS_VARIABLE);
  if (!path || !*path) return true;
  const std::string where = std::string(KRIZ_MARKERS_VARIABLE) + "=" + path;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) {
    *problem = where + ": the file cannot be read";
    return false;
  }
  // One byte more than allowed tells a file that is too large.
  std::string text(KRIZ_MARKERS_MAX_BYTES + 1, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file));
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    *problem = where + ": the file cannot be read";
    return false;
  }
  if (text.size() > KRIZ_MARKERS_MAX_BYTES) {
    *problem = where + ": the file is larger than " + std::to_string(KRIZ_MARKERS_MAX_BYTES) + " bytes";
    return false;
  }
  std::string why;
  if (!Kriz_SetAuthorMarkers(text, &why)) {
    *problem = where + ": " + why;
    return false;
  }
  return true;
}
