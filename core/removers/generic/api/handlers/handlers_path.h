// What the path handlers share with the find handlers: the record of a
// file's attributes, sizes and times that GetFileAttributesEx writes and
// WIN32_FIND_DATA begins with.
#pragma once

#include <cstdint>

#include "machine/files/vfs.h"

// WIN32_FILE_ATTRIBUTE_DATA: dwFileAttributes, the creation, last-access
// and last-write times (each low and high u32), nFileSizeHigh at 28 and
// nFileSizeLow at 32.
inline constexpr std::uint32_t API_FILE_ATTRIBUTE_DATA_SIZE = 36;

// The record of `info` into `record` (API_FILE_ATTRIBUTE_DATA_SIZE bytes),
// little-endian field by field.
void ApiPutFileAttributeData(std::uint8_t* record, const TEmuFileInfo& info);
