// Attributes and times of a file under repair: kept before the repair (with
// read-only cleared so the file can be changed) and put back afterwards, on
// whatever file then carries the path (the repaired copy after a rename).
#pragma once

#include <memory>

#include "platform/nt_file.h"

struct TSavedFileAttributes {
  FILE_BASIC_INFORMATION Info;
};

// Null when the file's attributes cannot be read.
std::unique_ptr<TSavedFileAttributes> SaveAndUnlockFileAttributes(const char16_t* path);
// Nothing for null.
void RestoreSavedFileAttributes(const char16_t* path, const TSavedFileAttributes* saved);
// True when a file (or folder) is at the path.
bool PathExists(const char16_t* path);
// NT form of a DOS or NT path, as the file classes take them.
bool ToNtPath(const char16_t* path, std::u16string* out);
