// Creation of a new machine's folders, files and registry content from the
// generated tables.
#include "machine/system/initial_content.h"

#include <cstring>

#include "machine/files/content_store.h"
#include "machine/system/network.h"
#include "machine/system/registry.h"
#include "machine/system/services.h"
#include "machine/files/vfs.h"

namespace {

constexpr char kHosts[] = "127.0.0.1 localhost\r\n";

// Finds the child folder, or adds it where nothing has that name. Null where the name belongs to
// something other than a folder, so callers must test the result before they descend.
TEmuVfsDirectory* FolderIn(TEmuVfsDirectory* parent, const char* name) {
  TEmuVfsNode* node = EmuFindVfsNode(parent, name, std::uint32_t(std::strlen(name)));
  if (node) return node->Type == EMU_VFS_FOLDER ? node->ChildFolder : nullptr;
  return EmuAddVfsFolder(parent, name);
}

// Drives are indexed by letter from A = 0, so 2 is C. Null on a machine without that drive.
TEmuVfsDirectory* DriveC(TEmuMachine* machine) {
  return machine->Drives[2] ? machine->Drives[2]->Root : nullptr;
}

}  // namespace

void EmuCreateFolderTree(TEmuMachine* machine) {
  TEmuVfsDirectory* root = DriveC(machine);
  if (!root) return;
  // Folders made earlier (by the initial files' paths, or by an earlier
  // creation step on the same machine) are reused, so no folder is listed
  // twice.
  TEmuVfsDirectory* made[64] = {};
  for (std::uint32_t i = 0; EmuInitialFolders[i].Name && i < 64; ++i) {
    // A parent is the index of an earlier row, as `made` fills in table order; negative means the
    // drive's root. A row whose parent could not be made is skipped, and so are its own children.
    const std::int32_t parent = EmuInitialFolders[i].Parent;
    TEmuVfsDirectory* where = parent < 0 ? root : made[parent];
    made[i] = where ? FolderIn(where, EmuInitialFolders[i].Name) : nullptr;
  }
}

// The status is that of the boot.ini copy alone; a table file that is skipped is not reported.
NTSTATUS EmuCreateInitialFiles(TEmuMachine* machine) {
  const bool is64 = machine->Flags & EMU_MF_64BIT;
  TEmuVfsDirectory* root = DriveC(machine);
  // SysWOW64 and its Drivers folder exist on every 64-bit machine, whether
  // the folder tree was made before the files or is made after them.
  if (is64 && root) {
    TEmuVfsDirectory* windows = FolderIn(root, "WINDOWS");
    TEmuVfsDirectory* wow = windows ? FolderIn(windows, "SysWOW64") : nullptr;
    if (wow) FolderIn(wow, "Drivers");
  }
  const TEmuInitialFileRow* rows = is64 ? EmuInitialFiles64 : EmuInitialFiles32;
  char path[EMU_MAX_PATH];
  // The rows of one folder follow one another: the folder is found once
  // for them, not again from the drive's root for every file.
  std::uint32_t folderOffset = 0;
  TEmuVfsDirectory* folderDir = nullptr;
  for (const TEmuInitialFileRow* r = rows; r->FolderPathOffset; ++r) {
    const std::size_t folder = std::strlen(r->FolderPath());
    const std::size_t name = std::strlen(r->FileName());
    // The sum must stay below the buffer size to leave room for the terminator. No separator is
    // put between the parts, so the folder path has to end with its own.
    if (folder + name >= sizeof(path)) continue;
    const void* content = nullptr;
    std::uint32_t length = 0;
    if (machine->BuiltinImages &&
        !machine->BuiltinImages(r->Image(), r->ImageIs64Bit != 0, &content, &length)) {
      // Without an image the file is still created, with no bytes but with the row's logical size.
      content = nullptr;
      length = 0;
    }
    const std::uint32_t flags = r->Flags | EMU_VFS_BORROWED_NAME;
    if (folderDir && r->FolderPathOffset == folderOffset) {
      EmuAddVfsMemoryFile(machine, folderDir, r->FileName(), content, length, r->LogicalSize, flags);
      continue;
    }
    std::memcpy(path, r->FolderPath(), folder);
    std::memcpy(path + folder, r->FileName(), name + 1);
    // Cleared first, so that a failed creation cannot leave the previous folder paired with the
    // new offset, which would put the next rows' files in the wrong folder. While it is null, the
    // next row takes the full path again.
    folderDir = nullptr;
    EmuCreateVfsMemoryFile(machine, path, r->FileName(), content, length, r->LogicalSize, flags, &folderDir);
    folderOffset = r->FolderPathOffset;
  }
  EmuCreateVfsMemoryFile(machine, "C:\\WINDOWS\\system32\\drivers\\etc\\hosts", "hosts", kHosts,
                         sizeof(kHosts) - 1, sizeof(kHosts) - 1, 0xC0100000u);
  const NTSTATUS status = EmuCreateVfsFileCopy(machine, "C:\\boot.ini", nullptr, 0, 0x100000u);
  machine->Flags |= EMU_MF_TIME_MOVES;
  return status;
}

void EmuCreateInitialRegistry(TEmuMachine* machine) {
  if (!machine->Registry) return;
  // The order matters: a root row's low two bits index this array, so EMU_INITIAL_ROOT | 2 means
  // the current control set.
  const std::uint32_t roots[4] = {EMU_REGROOT_SOFTWARE, EMU_REGROOT_CLASSES,
                                  EMU_REGROOT_CURRENT_CONTROL_SET, EMU_REGROOT_CURRENT_USER};
  TEmuRegKey* keys[64] = {};
  std::uint32_t count = 0;
  for (; EmuInitialKeys[count].Name && count < 64; ++count) {
    const TEmuInitialKeyRow& row = EmuInitialKeys[count];
    TEmuRegKey* parent = nullptr;
    if (row.Parent & EMU_INITIAL_ROOT)
      parent = EmuGetRegistryRoot(machine, roots[(row.Parent & ~EMU_INITIAL_ROOT) & 3]);
    else if (row.Parent < count)
      parent = keys[row.Parent];
    // A key that fails still takes its slot as null, which keeps the later parent and value
    // indices in step with the table.
    keys[count] = parent ? EmuAddRegKey(parent, row.Name, -1, row.Flags | EMU_REGKEY_NAME_BORROWED)
                         : nullptr;
  }
  for (const TEmuInitialValueRow* v = EmuInitialValues; v->Name; ++v) {
    if (v->KeyIndex >= count || !keys[v->KeyIndex]) continue;
    TEmuRegItem* item = EmuNewRegItem(EMU_REG_VALUE, v->Name, std::uint32_t(std::strlen(v->Name)),
                                      EMU_REG_NAME_BORROWED | EMU_REG_DATA_BORROWED);
    if (!item) continue;
    const auto* data = static_cast<const std::uint8_t*>(v->Data);
    // The cast only fits the field's type: the bytes stay the table's, as the borrowed flag
    // records, and must not be written through the item.
    item->Data = const_cast<std::uint8_t*>(data);
    // Text is measured here and counts its terminator: "abc" gives 4.
    item->DataLength = v->DataLength == EMU_INITIAL_TEXT
                           ? std::uint32_t(std::strlen(static_cast<const char*>(v->Data)) + 1)
                           : v->DataLength;
    item->Type = v->Type;
    EmuAppendRegItem(keys[v->KeyIndex], item);
  }
}

// The registry is filled before the service list, which is built from it.
void EmuCreateMachineContent(TEmuMachine* machine) {
  if (machine->Flags & (EMU_MF_32BIT | EMU_MF_64BIT)) EmuCreateInitialFiles(machine);
  if (!(machine->Flags & EMU_MF_NO_REGISTRY)) EmuCreateInitialRegistry(machine);
  if (!(machine->Flags & EMU_MF_NO_NETWORK)) EmuAddDefaultListener(machine);
  if (!(machine->Flags & EMU_MF_NO_SERVICES)) EmuBuildServiceList(machine);
}
