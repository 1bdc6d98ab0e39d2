// Folder operations, information by path and directory enumeration.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "machine/processes/process.h"
#include "machine/files/vfs.h"

namespace {

// The outcome of one path lookup, filled by Resolve. Last and Stream point into Path, so they live
// only as long as this object, and a copy would still point at the original's buffer. After a
// success Directory is the folder that holds the last component, while Node may still be null: the
// parent exists but the name does not.
struct TResolved {
  char Path[EMU_MAX_PATH];
  TEmuVfsDirectory* Directory = nullptr;
  TEmuVfsNode* Node = nullptr;
  const char* Last = nullptr;
  const char* Stream = nullptr;
};

// Normalises and resolves; STATUS_OBJECT_PATH_INVALID or
// STATUS_OBJECT_PATH_NOT_FOUND on failure.
NTSTATUS Resolve(TEmuProcess* process, const char* path, std::uint32_t mode, TResolved* r) {
  if (!EmuNormalizeGuestPath(process, path, mode, r->Path, sizeof r->Path)) return STATUS_OBJECT_PATH_INVALID;
  // A null return means that the root or a parent folder could not be reached, or that the stream
  // part is malformed. A missing last component is no failure here, so callers test Node
  // themselves.
  r->Last = EmuResolveVfsPath(process->Machine, r->Path, &r->Directory, &r->Node, &r->Stream);
  return r->Last ? 0 : STATUS_OBJECT_PATH_NOT_FOUND;
}

bool HasVisibleChild(const TEmuVfsDirectory* d) {
  // A deleted node can still hang in the list, so a non-null First does not prove that the folder
  // has content.
  for (TEmuVfsNode* n = d->First; n; n = n->Next)
    if (!(n->Flags & EMU_VFS_DELETED)) return true;
  return false;
}

TEmuFindEntry* NewEntry(const char* name, std::uint32_t length) {
  // The name is stored in the same block as the entry, so one free releases both. The zeroed block
  // also gives list link, size and id their defaults.
  auto* e = static_cast<TEmuFindEntry*>(std::calloc(1, sizeof(TEmuFindEntry) + length));
  if (!e) return nullptr;
  std::memcpy(e->Name, name, length);
  e->NameLength = length;
  return e;
}

// Builds the result from the search's own copy, not from a node. Content and NodeFlags therefore
// stay zero, and Name is borrowed from the entry.
void FillFromEntry(const TEmuFindEntry* e, TEmuFileInfo* info) {
  std::memset(info, 0, sizeof(*info));
  info->Name = e->Name;
  info->NameLength = e->NameLength;
  info->Size = e->Size;
  info->Attributes = e->Attributes;
  info->CreationTime = e->CreationTime;
  info->LastAccessTime = e->LastAccessTime;
  info->LastWriteTime = e->LastWriteTime;
  info->UniqueId = e->UniqueId;
  info->LinkCount = 1;
}

}  // namespace

// Describes a live node. Name and Content are borrowed pointers, so the result must not be used
// after the node is gone.
void EmuFillFileInfo(const TEmuVfsNode* node, TEmuFileInfo* info) {
  std::memset(info, 0, sizeof(*info));
  info->Name = node->Name;
  info->NameLength = std::uint32_t(node->NameLength);
  info->Content = node->Content;
  info->Size = node->Size;
  info->NodeFlags = node->Flags;
  info->Attributes = node->Attributes;
  info->CreationTime = node->CreationTime;
  info->LastAccessTime = node->LastAccessTime;
  info->LastWriteTime = node->LastWriteTime;
  info->UniqueId = node->UniqueId;
  info->LinkCount = 1;
}

NTSTATUS EmuCreateDirectory(TEmuProcess* process, const char* path) {
  TResolved r;
  NTSTATUS status = Resolve(process, path, 0x101, &r);
  if (status != 0) return status;
  const std::uint32_t len = EmuVfsComponentLength(r.Last, false);
  // Any existing node blocks the name, whether file or folder. A stream path is refused even when
  // that stream does not exist, since a folder cannot be made there.
  if (r.Node || r.Stream) return STATUS_OBJECT_NAME_COLLISION;
  if (len == 0) return STATUS_OBJECT_NAME_COLLISION;  // a root folder exists
  if (len > EMU_VFS_MAX_NAME) return STATUS_OBJECT_NAME_INVALID;
  if (!r.Directory->Volume) return STATUS_NO_SUCH_DEVICE;
  if (!EmuVfsVolumeHasRoom(r.Directory)) return STATUS_DISK_FULL;
  TEmuVfsNode* node = EmuNewVfsNode(EMU_VFS_FOLDER, r.Last, len, EMU_VFS_CREATED);
  if (!node) return STATUS_NO_MEMORY;
  // The child folder is allocated before the node is linked into its parent. A failure up to here
  // needs no more than freeing the node, and the tree is unchanged.
  node->ChildFolder = EmuNewVfsDirectory(r.Directory, node);
  if (!node->ChildFolder) {
    std::free(node);
    return STATUS_NO_MEMORY;
  }
  EmuStampNewVfsNode(process->Machine, node);
  EmuAppendVfsNode(r.Directory, node);
  EmuTouchVfsDirectory(process->Machine, r.Directory);
  return 0;
}

// Removes an empty folder, or marks it when it is still open. Files and drive links have another
// node type and are refused.
NTSTATUS EmuRemoveDirectory(TEmuProcess* process, const char* path) {
  TResolved r;
  NTSTATUS status = Resolve(process, path, 0x101, &r);
  if (status != 0) return status;
  if (!r.Node) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (r.Node->Type != EMU_VFS_FOLDER) return STATUS_UNSUCCESSFUL;
  if (r.Node->ChildFolder && HasVisibleChild(r.Node->ChildFolder)) return STATUS_DIRECTORY_NOT_EMPTY;
  // An open folder stays in the tree and just gets the pending-delete mark. The caller still sees
  // success, and the parent's times are not touched on this path.
  if (r.Node->OpenCount > 0) {
    r.Node->Attributes |= EMU_FILE_ATTRIBUTE_PENDING_DELETE;
    return 0;
  }
  EmuDeleteVfsNode(r.Node);
  EmuTouchVfsDirectory(process->Machine, r.Directory);
  return 0;
}

NTSTATUS EmuSetCurrentDirectory(TEmuProcess* process, const char* path) {
  char canon[EMU_MAX_PATH];
  // The trailing separator leaves an empty last component, so the lookup has to walk into the
  // final folder itself. A file or a missing name then fails at the resolve step, and the node
  // result can be ignored.
  if (!EmuNormalizeGuestPath(process, path, EMU_PATH_TRAILING_SEPARATOR, canon, sizeof canon))
    return STATUS_OBJECT_PATH_INVALID;
  TEmuVfsDirectory* d = nullptr;
  TEmuVfsNode* n = nullptr;
  if (!EmuResolveVfsPath(process->Machine, canon, &d, &n, nullptr)) return STATUS_OBJECT_PATH_NOT_FOUND;
  const std::size_t len = std::strlen(canon);
  // Process state changes only after the path has resolved, so a failed call keeps the old current
  // folder.
  std::memcpy(process->CurrentDirectory, canon, len + 1);
  // Clearing bit 0x20 folds a lower-case letter: 'c' (0x63) becomes 'C' (0x43). Drives A to D also
  // remember their own folder, which EmuNormalizeGuestPath uses for paths such as "C:name".
  const char letter = char(canon[0] & ~0x20);
  if (canon[1] == ':' && letter >= 'A' && letter <= 'D')
    std::memcpy(process->DriveDirectories[letter - 'A'], canon, len + 1);
  return 0;
}

NTSTATUS EmuSetFileAttributes(TEmuProcess* process, const char* path, std::uint32_t attributes) {
  TResolved r;
  NTSTATUS status = Resolve(process, path, 0x101, &r);
  if (status != 0) return status;
  if (!r.Last[0] && !r.Directory->Owner) return 0;  // a root folder has no node
  if (!r.Node) return STATUS_OBJECT_NAME_NOT_FOUND;
  // The directory bit is taken from the node, and the not-settable bits of the request are masked
  // out. The other attributes are replaced, not merged.
  r.Node->Attributes = (r.Node->Attributes & EMU_FILE_ATTRIBUTE_DIRECTORY) |
                       (attributes & ~EMU_FILE_ATTRIBUTE_NOT_SETTABLE);
  return 0;
}

NTSTATUS EmuGetFileInfoByPath(TEmuProcess* process, const char* path, TEmuFileInfo* info) {
  TResolved r;
  NTSTATUS status = Resolve(process, path, EMU_PATH_REDIRECT_WOW64, &r);
  if (status != 0) return status;
  if (!r.Node) return STATUS_OBJECT_NAME_NOT_FOUND;
  EmuFillFileInfo(r.Node, info);
  return 0;
}

// With the trailing separator forced, resolution succeeds only if the last component can be
// entered as a folder. Other resolve failures are reported as a missing path.
NTSTATUS EmuCheckDirectoryExists(TEmuProcess* process, const char* path) {
  TResolved r;
  NTSTATUS status = Resolve(process, path, EMU_PATH_REDIRECT_WOW64 | EMU_PATH_TRAILING_SEPARATOR, &r);
  if (status == STATUS_OBJECT_PATH_INVALID) return status;
  return status == 0 ? 0 : STATUS_OBJECT_PATH_NOT_FOUND;
}

NTSTATUS EmuCheckPathExists(TEmuProcess* process, const char* path) {
  TResolved r;
  NTSTATUS status = Resolve(process, path, EMU_PATH_REDIRECT_WOW64, &r);
  if (status != 0) return status;
  return r.Node ? 0 : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Creates each missing folder on the way down and accepts those that exist. The path is not
// normalised here, so it must already use backslashes and hold no "." or ".." parts. With
// allButLast, "C:\a\b\f.txt" creates a and b only. Folders made before a later failure remain.
NTSTATUS EmuCreateDirectoryPath(TEmuMachine* machine, const char* path, bool allButLast) {
  if (!path) return STATUS_OBJECT_PATH_INVALID;
  const char* rest = nullptr;
  TEmuVfsDirectory* dir = EmuSelectVfsRoot(machine, path, &rest);
  if (!dir || std::size_t(rest - path) >= EMU_MAX_PATH) return STATUS_OBJECT_PATH_INVALID;
  const char* p = rest;
  while (*p) {
    const char* sep = std::strchr(p, '\\');
    if (!sep && allButLast) break;
    const std::size_t n = sep ? std::size_t(sep - p) : std::strlen(p);
    // Doubled or trailing separators are skipped here, whereas EmuResolveVfsPath refuses an empty
    // component in the middle.
    if (n == 0) {
      if (!sep) break;
      p = sep + 1;
      continue;
    }
    if (n > 254) return STATUS_OBJECT_PATH_INVALID;
    TEmuVfsNode* node = EmuFindVfsNode(dir, p, std::uint32_t(n));
    if (node) {
      // An existing name can be passed through only if it leads to a child folder; a file in the
      // way is a collision.
      if ((node->Type != EMU_VFS_FOLDER && node->Type != EMU_VFS_DRIVE_LINK) || !node->ChildFolder)
        return STATUS_OBJECT_NAME_COLLISION;
    } else {
      if (!EmuVfsVolumeHasRoom(dir)) return dir->Volume ? STATUS_DISK_FULL : STATUS_NO_SUCH_DEVICE;
      node = EmuNewVfsNode(EMU_VFS_FOLDER, p, std::uint32_t(n), EMU_VFS_CREATED);
      if (!node) return STATUS_NO_MEMORY;
      node->ChildFolder = EmuNewVfsDirectory(dir, node);
      if (!node->ChildFolder) {
        std::free(node);
        return STATUS_NO_MEMORY;
      }
      EmuStampNewVfsNode(machine, node);
      EmuAppendVfsNode(dir, node);
    }
    dir = node->ChildFolder;
    if (!sep) break;
    p = sep + 1;
  }
  return 0;
}

// Frees the entry list but not the object itself. It serves as the object's destroy hook and is
// also called directly, so it leaves both list pointers null and may run twice.
void EmuDestroyFindFile(TEmuMachine*, TEmuObjectHeader* object) {
  auto* find = reinterpret_cast<TEmuFindFile*>(object);
  for (TEmuFindEntry* e = find->First; e;) {
    TEmuFindEntry* next = e->Next;
    std::free(e);
    e = next;
  }
  find->First = find->NextToReport = nullptr;
}

// Takes a snapshot of all matching names when the search opens, then hands out a handle and the
// first result. Later changes to the folder do not alter the listing. Trailing dots are kept
// because "." and "*." mean something different from an empty name and "*".
NTSTATUS EmuFindFirstFile(TEmuProcess* process, const char* pattern, TEmuFileInfo* info,
                          TEmuHandle* handleOut) {
  *handleOut = 0xFFFFFFFFu;
  TResolved r;
  NTSTATUS status = Resolve(process, pattern, EMU_PATH_REDIRECT_WOW64 | EMU_PATH_KEEP_TRAILING_DOTS, &r);
  if (status != 0) return status;
  // A full handle table is detected before the folder is copied, which avoids building a list that
  // could not be returned.
  if (process->HandleTable.InUse >= process->HandleTable.Limit) return STATUS_INSUFFICIENT_RESOURCES;
  TEmuMachine* machine = process->Machine;
  auto* find = reinterpret_cast<TEmuFindFile*>(
      EmuCreateObject(machine, nullptr, EMU_OBJ_FIND_FILE, sizeof(TEmuFindFile)));
  if (!find) return STATUS_NO_MEMORY;
  find->Header.Destroy = EmuDestroyFindFile;
  TEmuVfsNode* own = r.Directory->Owner;
  // Points at the link to fill next, first the list head and then the Next field of the newest
  // entry. Results thus keep the folder's order without a walk to the end.
  TEmuFindEntry** tail = &find->First;
  // Each copy is charged to the object budget with the search.
  auto add = [&](const char* name, std::uint32_t length) -> TEmuFindEntry* {
    const std::uint32_t bytes = std::uint32_t(sizeof(TEmuFindEntry)) + length;
    // The charge comes before the allocation and is undone if that allocation fails, so the budget
    // matches what the list holds.
    if (!EmuChargeObject(&find->Header, bytes)) return nullptr;
    TEmuFindEntry* e = NewEntry(name, length);
    if (!e) {
      EmuUnchargeObject(&find->Header, bytes);
      return nullptr;
    }
    *tail = e;
    tail = &e->Next;
    return e;
  };
  const std::uint32_t patternLen = std::uint32_t(std::strlen(r.Last));
  bool failed = false;
  bool selfOnly = patternLen == 1 && r.Last[0] == '.';
  if (selfOnly) {
    // A root folder has no owner node, so there is nothing to describe for ".".
    if (!own) {
      EmuDestroyObject(machine, &find->Header);
      return STATUS_NO_SUCH_FILE;
    }
    // The list stays empty for this pattern: info is filled from the folder's own node, and the
    // next call to EmuNextFindEntry returns false.
    EmuDestroyFindFile(machine, &find->Header);
    EmuFillFileInfo(own, info);
  } else {
    if (own) {
      // Both dot entries are matched like ordinary names and carry this folder's own times. Size
      // and id stay zero. Root folders list neither of them.
      for (const char* dots : {".", ".."}) {
        const std::uint32_t n = std::uint32_t(std::strlen(dots));
        if (!EmuMatchFileName(dots, n, r.Last, patternLen)) continue;
        TEmuFindEntry* e = add(dots, n);
        if (!e) {
          failed = true;
          break;
        }
        e->Type = EMU_VFS_FOLDER;
        e->Attributes = EMU_FILE_ATTRIBUTE_DIRECTORY;
        e->CreationTime = own->CreationTime;
        e->LastAccessTime = own->LastAccessTime;
        e->LastWriteTime = own->LastWriteTime;
      }
    }
    for (TEmuVfsNode* n = r.Directory->First; n && !failed; n = n->Next) {
      if (n->Flags & EMU_VFS_DELETED) continue;
      if (!EmuMatchFileName(n->Name, std::uint32_t(n->NameLength), r.Last, patternLen)) continue;
      TEmuFindEntry* e = add(n->Name, std::uint32_t(n->NameLength));
      if (!e) {
        failed = true;
        break;
      }
      e->Type = n->Type;
      e->Size = n->Size;
      e->UniqueId = n->UniqueId;
      e->CreationTime = n->CreationTime;
      e->LastAccessTime = n->LastAccessTime;
      e->LastWriteTime = n->LastWriteTime;
      e->Attributes = n->Attributes;
    }
    // An empty result is an error and not an open search, so the first-entry step further down has
    // an entry to report.
    if (failed || !find->First) {
      EmuDestroyObject(machine, &find->Header);
      return failed ? STATUS_NO_MEMORY : STATUS_NO_SUCH_FILE;
    }
    find->NextToReport = find->First;
  }
  status = EmuCreateHandle(process, &find->Header, 0, 0, 0, handleOut);
  if (status != 0) {
    *handleOut = 0xFFFFFFFFu;
    EmuDestroyObject(machine, &find->Header);
    return status;
  }
  // Done last, so the cursor moves past the first entry only once the handle exists.
  if (!selfOnly) EmuNextFindEntry(find, info);
  return 0;
}

// Advances the cursor without freeing the entry, because info->Name points into it until the
// search is destroyed. At the end it returns false and leaves info untouched.
bool EmuNextFindEntry(TEmuFindFile* find, TEmuFileInfo* info) {
  TEmuFindEntry* e = find->NextToReport;
  if (!e) return false;
  FillFromEntry(e, info);
  find->NextToReport = e->Next;
  return true;
}
