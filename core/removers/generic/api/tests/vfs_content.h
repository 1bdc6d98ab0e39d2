// The bytes a file of the machine's file system holds, for tests that check
// what guest calls left behind.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "machine/files/content_store.h"
#include "machine/files/file_object.h"
#include "machine/machine.h"
#include "machine/files/vfs.h"

// The whole content of the file at `path`; nullopt when there is no file.
inline std::optional<std::string> VfsFileContent(TEmuMachine* machine, const char* path) {
  TEmuVfsDirectory* d = nullptr;
  TEmuVfsNode* n = nullptr;
  EmuResolveVfsPath(machine, path, &d, &n, nullptr);
  if (!n) return std::nullopt;
  std::string out(n->Size, '\0');
  std::uint32_t got = 0;
  if (n->Content && n->Size) n->Content->ReadAt(0, out.data(), std::uint32_t(n->Size), &got, nullptr);
  return out;
}
