// Profile files kept in the registry: write a string or structure entry,
// delete an entry or a section, read an entry.
#include "machine/system/profile_files.h"

#include <cstring>

#include "machine/files/file_object.h"
#include "machine/processes/process.h"
#include "machine/system/registry.h"
#include "machine/files/vfs.h"

namespace {

// Turns INI reads and writes into registry operations. Each call opens the named file through the
// file layer, builds a key name from its node's id, then treats the section as a subkey and the
// entry as a value. Both writers end in WriteEntry, which creates what is absent; the reader opens
// existing keys and hands back a pointer into registry storage. The file handle is held until the
// registry work ends, and the key handles close before it. This constant is the sign-extended
// 64-bit form of the predefined HKEY_LOCAL_MACHINE handle.
constexpr std::uint64_t kHKLM = 0xFFFFFFFF80000002ULL;

// Leaves out the terminating zero, which EmuSetRegItemData adds itself, and cuts longer text at
// 65535 bytes.
std::uint32_t Length(const char* text) { return std::uint32_t(strnlen(text, 0xFFFF)); }

// The node a file handle names, or null.
TEmuVfsNode* NodeOf(TEmuProcess* process, TEmuHandle handle) {
  TEmuObjectHeader* object = nullptr;
  if (EmuLookupHandle(process, handle, EMU_OBJ_FILE, 0, &object) != 0) return nullptr;
  return reinterpret_cast<TEmuFileObject*>(object)->Node;
}

void CloseIfOpen(TEmuProcess* process, TEmuHandle handle) {
  if (handle) EmuCloseHandle(process, handle);
}

// Shared by the string and structure writers: `kind` 0 deletes the
// section, 1 deletes the entry, 2 sets it.
NTSTATUS WriteEntry(TEmuProcess* process, const char* fileName, const char* section,
                    const char* entry, std::uint32_t type, const void* data, std::uint32_t length,
                    bool hasData) {
  char path[EMU_MAX_PATH];
  NTSTATUS status = EmuCanonicalizeProfilePath(process, fileName, path, sizeof(path));
  if (status != 0) return status;
  if (!section) return STATUS_INVALID_PARAMETER;
  TEmuHandle file = 0;
  std::uint32_t reply = 0;
  // A missing file is created even for a delete, because the registry key name comes from a node's
  // id.
  status = EmuCreateFile(process, path, EMU_GENERIC_READ | EMU_GENERIC_WRITE, EMU_FILE_SHARE_READ,
                         EMU_OPEN_ALWAYS, 0, &file, &reply);
  if (status != 0) return status;
  TEmuVfsNode* node = NodeOf(process, file);
  TEmuHandle profile = 0, sectionKey = 0;
  if (!node) {
    status = STATUS_OBJECT_TYPE_MISMATCH;
  } else {
    char keyName[13];
    EmuProfileKeyName(node->UniqueId, keyName);
    status = EmuCreateRegistryKey(process, kHKLM, keyName, 12, EMU_KEY_WRITE, 0, nullptr, 0, 0,
                                  nullptr, &profile);
  }
  if (status == 0) {
    // Deleting a section ends in EmuMarkRegistryKeyDeleted, which refuses a handle opened without
    // the delete right, so that right is added when no entry is named.
    const std::uint32_t access = entry ? std::uint32_t(EMU_KEY_WRITE) : EMU_KEY_WRITE | std::uint32_t(EMU_ACCESS_DELETE);
    status = EmuCreateRegistryKey(process, profile, section, Length(section), access, 0, nullptr, 0,
                                  0, nullptr, &sectionKey);
  }
  if (status == 0) {
    // A null entry is tested first, so the section is deleted even if data was passed too.
    if (!entry)
      status = EmuMarkRegistryKeyDeleted(process, sectionKey);
    else if (hasData)
      status = EmuSetRegistryValue(process, sectionKey, entry, Length(entry), 0, type, data, length);
    else
      status = EmuDeleteRegistryValue(process, sectionKey, entry, Length(entry));
  }
  // This close carries out a section delete: the key was just marked above, and it goes when its
  // last open handle does.
  CloseIfOpen(process, sectionKey);
  CloseIfOpen(process, profile);
  EmuCloseHandle(process, file);  // a handle protected from closing stays
  return status;
}

}  // namespace

// Uses the low 32 bits of the id, highest digit first: the shift runs from 28 down to 0, so id
// 0x2F gives "INI$0000002F".
void EmuProfileKeyName(std::uint64_t uniqueId, char out[13]) {
  static const char kHex[] = "0123456789ABCDEF";
  std::memcpy(out, "INI$", 4);
  const auto id = std::uint32_t(uniqueId);
  for (int i = 0; i < 8; ++i) out[4 + i] = kHex[(id >> (28 - 4 * i)) & 0xF];
  out[12] = 0;
}

NTSTATUS EmuWriteIniString(TEmuProcess* process, const char* fileName, const char* section,
                           const char* entry, const char* text) {
  // Empty text is not null, so it stores a value of length 0 instead of deleting the entry.
  return WriteEntry(process, fileName, section, entry, EMU_REG_SZ, text, text ? Length(text) : 0,
                    text != nullptr);
}

NTSTATUS EmuWriteIniStruct(TEmuProcess* process, const char* fileName, const char* section,
                           const char* entry, const void* data, std::uint32_t length) {
  return WriteEntry(process, fileName, section, entry, EMU_REG_BINARY, data, length, data != nullptr);
}

NTSTATUS EmuReadIniValue(TEmuProcess* process, const char* fileName, const char* section,
                         const char* entry, const std::uint8_t** dataOut, std::uint32_t* lengthOut) {
  *dataOut = nullptr;
  *lengthOut = 0;
  char path[EMU_MAX_PATH];
  NTSTATUS status = EmuCanonicalizeProfilePath(process, fileName, path, sizeof(path));
  if (status != 0) return status;
  if (!section || !entry) return STATUS_INVALID_PARAMETER;
  char normal[EMU_MAX_PATH];
  // The same normalized path serves the node lookup and the open below, so the id and the handle
  // come from one path.
  if (!EmuNormalizeGuestPath(process, path, EMU_PATH_REDIRECT_WOW64, normal, sizeof(normal)))
    return STATUS_OBJECT_PATH_INVALID;
  TEmuVfsDirectory* dir = nullptr;
  TEmuVfsNode* node = nullptr;
  const char* last = EmuResolveVfsPath(process->Machine, normal, &dir, &node, nullptr);
  if (!last || !*last) return STATUS_OBJECT_PATH_NOT_FOUND;
  if (!node) return STATUS_OBJECT_NAME_NOT_FOUND;
  switch (node->Type) {
    case EMU_VFS_FILE: break;
    case EMU_VFS_FOLDER: return STATUS_FILE_IS_A_DIRECTORY;
    case EMU_VFS_DEVICE:
    case EMU_VFS_DRIVE_LINK: return STATUS_SHARING_VIOLATION;
    default: return STATUS_NO_SUCH_FILE;
  }
  if (node->Flags & EMU_VFS_DELETED) return STATUS_FILE_DELETED;
  // Opened as the file operations open it, so sharing with other opens
  // holds.
  TEmuHandle file = 0;
  std::uint32_t reply = 0;
  // Unlike a write, a read must not create the file, hence EMU_OPEN_EXISTING.
  status = EmuCreateFile(process, normal, EMU_GENERIC_READ, EMU_FILE_SHARE_READ, EMU_OPEN_EXISTING, 0,
                         &file, &reply);
  if (status != 0) return status;
  char keyName[13];
  EmuProfileKeyName(node->UniqueId, keyName);
  TEmuHandle profile = 0, sectionKey = 0;
  // An absent profile key, section or entry comes back as STATUS_OBJECT_NAME_NOT_FOUND, with the
  // outputs still null and 0.
  status = EmuOpenRegistryKey(process, kHKLM, keyName, 12, EMU_KEY_READ, &profile);
  if (status == 0)
    status = EmuOpenRegistryKey(process, profile, section, Length(section), EMU_KEY_READ, &sectionKey);
  if (status == 0) {
    TEmuRegValueInfo info{};
    status = EmuQueryRegistryValue(process, sectionKey, entry, Length(entry), &info);
    if (status == 0) {
      *dataOut = info.Data;
      *lengthOut = info.DataLength;
    }
  }
  // Either handle is still 0 if its open failed, and CloseIfOpen then skips it.
  CloseIfOpen(process, sectionKey);
  CloseIfOpen(process, profile);
  EmuCloseHandle(process, file);
  return status;
}
