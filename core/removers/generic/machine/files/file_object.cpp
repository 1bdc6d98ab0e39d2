// File objects and the file operations on them and on paths.
#include "machine/files/file_object.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "machine/files/content_store.h"
#include "machine/memory/guest_memory.h"
#include "machine/processes/process.h"

namespace {

// These masks are tested for overlap, so one matching bit makes a request count as a read or a
// write. Copying asks with 0x81, and 0x81 & kReadRequest leaves 1, so it is checked as a read.
constexpr std::uint32_t kReadRequest = 0x90000001u;
constexpr std::uint32_t kWriteRequest = 0x50000006u;
constexpr std::uint32_t kAllShare = 7;

// A guest path taken apart by ResolvePath. After a successful resolve Directory is set, but Node
// may still be null: the folder exists and the last component does not, which is the case
// CreateNode handles.
struct TPath {
  char Canon[EMU_MAX_PATH];
  TEmuVfsDirectory* Directory = nullptr;
  TEmuVfsNode* Node = nullptr;
  const char* Last = nullptr;
  const char* Stream = nullptr;
  std::uint32_t NameLength = 0;    // file-name part of the last component
  std::uint32_t StreamLength = 0;  // 0 without a stream name
};

// Returns 0 even when the last component is missing, so callers must test r->Node themselves.
// NameLength can also be 0 on success; the callers that may create a file reject that case.
NTSTATUS ResolvePath(TEmuProcess* process, const char* path, std::uint32_t mode, TPath* r) {
  if (!EmuNormalizeGuestPath(process, path, mode, r->Canon, sizeof r->Canon)) return STATUS_OBJECT_PATH_INVALID;
  r->Last = EmuResolveVfsPath(process->Machine, r->Canon, &r->Directory, &r->Node, &r->Stream);
  if (!r->Last) return STATUS_OBJECT_PATH_NOT_FOUND;
  const bool inVolume = r->Directory->Volume != nullptr;
  r->NameLength = EmuVfsComponentLength(r->Last, inVolume);
  r->StreamLength = r->Stream ? EmuVfsComponentLength(r->Stream, true) : 0;
  return 0;
}

// Such nodes are read and written in whole 512-byte sectors and are refused by SetFileSize.
bool IsDeviceLike(const TEmuVfsNode* node) {
  return node->Type == EMU_VFS_DEVICE || node->Type == EMU_VFS_DRIVE_LINK;
}

// A read moves only the access time; a write moves both times to the same instant, so the two
// never differ after a write.
void StampAccess(TEmuMachine* machine, TEmuVfsNode* node, bool write) {
  const std::uint64_t now = EmuGetSystemTime(machine);
  node->LastAccessTime = now;
  if (write) node->LastWriteTime = now;
}

// Adds the specific rights behind each generic bit and leaves the generic bits set. EmuCreateFile
// stores the result in the file object and the handle, so later checks such as EMU_FILE_READ_DATA
// in EmuReadFile need only look at specific rights.
std::uint32_t ExpandAccess(std::uint32_t access) {
  if (access & EMU_GENERIC_READ) access |= 0x120089;
  if (access & EMU_GENERIC_WRITE) access |= 0x120196;
  if (access & EMU_GENERIC_EXECUTE) access |= 0x1200A0;
  if (access & EMU_GENERIC_ALL) access |= 0x1F01FF;
  return access;
}

// A new file (or file and stream) for a missing last component.
NTSTATUS CreateNode(TEmuMachine* machine, const TPath& r, TEmuVfsNode** nodeOut,
                    TEmuVfsNode** createdOut) {
  // Folders without a volume can be looked up in, but no files can be created there.
  if (!r.Directory->Volume) return STATUS_NO_SUCH_DEVICE;
  if (r.NameLength > EMU_VFS_MAX_NAME || r.StreamLength > EMU_VFS_MAX_NAME) return STATUS_OBJECT_NAME_INVALID;
  if (!EmuVfsVolumeHasRoom(r.Directory)) return STATUS_DISK_FULL;
  if (r.Stream && r.StreamLength) {
    // A stream of a missing file makes two nodes.
    const TEmuVfsVolume* v = r.Directory->Volume;
    // With NodeLimit 1000 and NodeCount 999, a stream on an existing file still fits, while a
    // stream whose file is also missing needs 1001 and is refused before either node is made.
    if (!EmuFindVfsNode(r.Directory, r.Last, r.NameLength) && v->NodeCount + 2 > v->NodeLimit)
      return STATUS_DISK_FULL;
    // The node to open and the node to take back can differ here: EmuCreateFile opens `stream` but
    // deletes `created` when a later step fails. For a plain file both are the same node.
    TEmuVfsNode* created = nullptr;
    TEmuVfsNode* stream = EmuCreateVfsStream(machine, r.Directory, r.Last, r.NameLength, r.Stream,
                                             r.StreamLength, &created);
    if (!stream) return STATUS_NO_MEMORY;
    *nodeOut = stream;
    *createdOut = created;
    return 0;
  }
  // The node is stamped before it is linked into the folder, and nothing after the link can fail,
  // so a failure here leaves the folder as it was.
  TEmuVfsNode* node = EmuNewVfsNode(EMU_VFS_FILE, r.Last, r.NameLength, EMU_VFS_CREATED);
  if (!node) return STATUS_NO_MEMORY;
  EmuStampNewVfsNode(machine, node);
  EmuAppendVfsNode(r.Directory, node);
  *nodeOut = *createdOut = node;
  return 0;
}

// Called from EmuDestroyFileObject instead of EmuDeleteVfsNode when a queued event still points at
// the node's name and content. Freeing the node there would leave the event with dangling
// pointers.
void MarkDeletedForEvent(TEmuMachine* machine, TEmuVfsNode* node) {
  // The event names the node and its content: keep both, out of every
  // lookup, charged to the volume until the machine goes.
  TEmuVfsDirectory* folder = node->Directory;
  // The flag is set even when there is no graveyard to move to; the node then stays in its folder,
  // marked deleted.
  node->Flags |= EMU_VFS_DELETED;
  EmuTouchVfsDirectory(machine, folder);
  // `folder` was read before the unlink because the node changes folders here. A node already in
  // the graveyard is left where it is.
  if (folder && folder->Volume && folder->Volume->Graveyard && folder != folder->Volume->Graveyard) {
    EmuUnlinkVfsNode(node);
    EmuAppendVfsNode(folder->Volume->Graveyard, node);
  }
}

// Walks a node's subtree (child and stream folders) counting nodes and
// charged bytes; `volume` non-null also moves every folder to it.
void WalkSubtree(TEmuVfsNode* top, std::uint32_t* nodes, std::uint64_t* bytes, TEmuVfsVolume* volume) {
  // An explicit work list replaces recursion, so a deeply nested guest folder tree cannot exhaust
  // the host stack. The order of the visit does not matter to the sums.
  std::vector<TEmuVfsDirectory*> pending;
  // Counts nodes, not the folder structures that hold them: a folder with two files, one of which
  // has a stream, gives 1 + 2 + 1 = 4. The totals are added to, so callers must start them at
  // zero.
  auto visit = [&](TEmuVfsNode* n) {
    ++*nodes;
    if (!(n->Flags & EMU_VFS_NOT_CHARGED)) *bytes += n->AllocatedBytes;
    if (n->StreamFolder) pending.push_back(n->StreamFolder);
    if (n->Type == EMU_VFS_FOLDER && n->ChildFolder) pending.push_back(n->ChildFolder);
  };
  visit(top);
  while (!pending.empty()) {
    TEmuVfsDirectory* d = pending.back();
    pending.pop_back();
    if (volume) d->Volume = volume;
    for (TEmuVfsNode* n = d->First; n; n = n->Next) visit(n);
  }
}

}  // namespace

// Sharing is checked both ways: the new request against what the present openers allow, and their
// access against what the new opener allows. Callers that pass kAllShare as `share` switch off the
// second half, so only the present openers can refuse.
bool EmuCheckShareAccess(const TEmuVfsNode* node, std::uint32_t access, std::uint32_t share) {
  // Rights are joined with OR and shares with AND, so one strict opener is enough to refuse. If
  // one opener shares 1 and another shares 3, the result is 1 and only reading is still shared.
  // With no openers the start values 0 and 7 refuse nothing.
  std::uint32_t accessOr = 0, shareAnd = kAllShare;
  for (const TEmuFileObject* f = node->FirstOpen; f; f = f->NextOpen) {
    accessOr |= f->Access;
    shareAnd &= f->Share;
  }
  // `access` may still hold unexpanded generic bits here, which is why the request masks include
  // high bits. The openers' access in accessOr was already expanded when they were opened.
  if ((access & kReadRequest) && !(shareAnd & EMU_FILE_SHARE_READ)) return false;
  // A file mapped as an image refuses writers whatever the openers share.
  if ((access & kWriteRequest) && (!(shareAnd & EMU_FILE_SHARE_WRITE) || node->ImageSectionCount > 0))
    return false;
  if ((access & EMU_ACCESS_DELETE) && !(shareAnd & EMU_FILE_SHARE_DELETE)) return false;
  if ((accessOr & EMU_FILE_READ_DATA) && !(share & EMU_FILE_SHARE_READ)) return false;
  if ((accessOr & (EMU_FILE_WRITE_DATA | EMU_FILE_APPEND_DATA)) && !(share & EMU_FILE_SHARE_WRITE))
    return false;
  if ((accessOr & EMU_ACCESS_DELETE) && !(share & EMU_FILE_SHARE_DELETE)) return false;
  return true;
}

// Works in three stages: look up or create the node, build the file object and its handle, then
// truncate. Truncation waits until the handle exists, so a failed open never costs the file its
// content. handleOut stays 0xFFFFFFFF on failure.
NTSTATUS EmuCreateFile(TEmuProcess* process, const char* path, std::uint32_t access,
                       std::uint32_t share, std::uint32_t disposition,
                       std::uint32_t flagsAndAttributes, TEmuHandle* handleOut,
                       std::uint32_t* replyOut) {
  *handleOut = 0xFFFFFFFFu;
  // The range test relies on the disposition values being consecutive, from EMU_CREATE_NEW up to
  // EMU_TRUNCATE_EXISTING.
  if (disposition < EMU_CREATE_NEW || disposition > EMU_TRUNCATE_EXISTING) return STATUS_INVALID_PARAMETER;
  TEmuMachine* machine = process->Machine;
  TPath r;
  NTSTATUS status = ResolvePath(process, path, EMU_PATH_REDIRECT_WOW64, &r);
  if (status != 0) return status;
  if (r.NameLength == 0) return STATUS_OBJECT_PATH_NOT_FOUND;
  // The reply tells the caller what happened to the file, and is also given for the two failures
  // below, where the file exists or is missing against the disposition.
  auto reply = [replyOut](std::uint32_t v) {
    if (replyOut) *replyOut = v;
  };
  TEmuVfsNode* node = r.Node;
  if (disposition == EMU_CREATE_NEW && node) {
    reply(EMU_FILE_EXISTS);
    return STATUS_OBJECT_NAME_COLLISION;
  }
  if ((disposition == EMU_OPEN_EXISTING || disposition == EMU_TRUNCATE_EXISTING) && !node) {
    reply(EMU_FILE_DOES_NOT_EXIST);
    return STATUS_OBJECT_NAME_NOT_FOUND;
  }
  bool truncate = false;
  TEmuVfsNode* created = nullptr;
  if (node) {
    if (node->Type == EMU_VFS_FILE) {
      if (((node->Flags & EMU_VFS_READ_ONLY_CONTENT) || (node->Attributes & EMU_FILE_ATTRIBUTE_READONLY)) &&
          (access & kWriteRequest))
        return STATUS_ACCESS_DENIED;
      // A file waiting for deletion cannot be opened again; otherwise new openers could keep
      // putting off the last close that removes it.
      if (node->Attributes & EMU_FILE_ATTRIBUTE_PENDING_DELETE) return STATUS_FILE_DELETED;
      if (node->OpenCount > 0 && !EmuCheckShareAccess(node, access, share)) return STATUS_SHARING_VIOLATION;
      if (disposition == EMU_CREATE_ALWAYS || disposition == EMU_TRUNCATE_EXISTING) {
        // Overwriting needs a write request in `access`, and content that a section maps must not
        // be cut away under the mapping.
        if (!(access & kWriteRequest) || node->SectionCount > 0) return STATUS_ACCESS_DENIED;
        truncate = true;
        reply(EMU_FILE_OVERWRITTEN);
      } else {
        reply(EMU_FILE_OPENED);
      }
    } else if (node->Type == EMU_VFS_FOLDER) {
      return STATUS_FILE_IS_A_DIRECTORY;
    } else if (IsDeviceLike(node)) {
      // Devices and drive links skip the disposition handling: they are opened only when the
      // caller shares both low share bits, and are never truncated.
      if ((share & 3) != 3) return STATUS_SHARING_VIOLATION;
    } else {
      return STATUS_NO_SUCH_FILE;
    }
    node->Flags |= EMU_VFS_OPENED;
  } else {
    status = CreateNode(machine, r, &node, &created);
    if (status != 0) return status;
    // Only the low 16 bits are file attributes; the rest of flagsAndAttributes stays with the file
    // object, where EMU_FILE_FLAG_OVERLAPPED is read later.
    node->Attributes |= flagsAndAttributes & 0xFFFFu & ~EMU_FILE_ATTRIBUTE_NOT_SETTABLE;
    reply(EMU_FILE_CREATED);
  }
  // Takes back a node made by this call and does nothing for one that was already there.
  auto undo = [&]() {
    if (created) EmuDeleteVfsNode(created);
  };
  // A full handle table is noticed here, before an object is built and linked to the node.
  if (process->HandleTable.InUse >= process->HandleTable.Limit) {
    undo();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The cast here and the one back in FileOf and EmuDestroyFileObject need Header to stay the
  // first member of TEmuFileObject.
  auto* file = reinterpret_cast<TEmuFileObject*>(
      EmuCreateObject(machine, nullptr, EMU_OBJ_FILE, sizeof(TEmuFileObject)));
  if (!file) {
    undo();
    return STATUS_NO_MEMORY;
  }
  file->Header.State = 1;
  file->Header.Destroy = EmuDestroyFileObject;
  file->Node = node;
  const std::uint32_t granted = ExpandAccess(access);
  file->Access = granted;
  file->Share = share;
  file->FlagsAndAttributes = flagsAndAttributes;
  // Appends to the node's list of open files, which EmuCheckShareAccess walks from FirstOpen.
  // OpenCount must change together with the list, since callers use it to decide whether a share
  // check or an immediate delete is due.
  file->PreviousOpen = node->LastOpen;
  if (node->LastOpen)
    node->LastOpen->NextOpen = file;
  else
    node->FirstOpen = file;
  node->LastOpen = file;
  ++node->OpenCount;
  node->Flags |= EMU_VFS_OPENED;
  TEmuHandle handle = 0;
  status = EmuCreateHandle(process, &file->Header, granted, 0, 0, &handle);
  if (status != 0) {
    // The object goes before the node: its Destroy hook unlinks it from `node`, so running undo
    // first would leave the hook working on a deleted node.
    EmuDereferenceObject(machine, &file->Header);
    undo();
    return status;
  }
  if (created) EmuTouchVfsDirectory(machine, r.Directory);
  // Shared content is let go rather than resized, so that truncating this file does not touch
  // bytes it does not own. Content of its own is cut through the allocation.
  if (truncate) {
    if (node->Flags & EMU_VFS_SHARED_CONTENT)
      EmuDropVfsContent(node);
    else
      EmuSetVfsAllocation(node, 0);
    node->Size = 0;
    node->Flags |= EMU_VFS_TRUNCATED;
    StampAccess(machine, node, true);
  }
  *handleOut = handle;
  return 0;
}

namespace {

// `out` is written on failure too, so callers must test the status before using it. The handle
// must carry the rights in `access`.
NTSTATUS FileOf(TEmuProcess* process, TEmuHandle handle, std::uint32_t access, TEmuFileObject** out) {
  TEmuObjectHeader* object = nullptr;
  NTSTATUS status = EmuLookupHandle(process, handle, EMU_OBJ_FILE, access, &object);
  *out = reinterpret_cast<TEmuFileObject*>(object);
  return status;
}

}  // namespace

// Reads up to the end of the file and reports the count. The bytes go to hostBuffer when it is
// given, otherwise to guestAddress in guest memory.
NTSTATUS EmuReadFile(TCpuContext* cpu, TEmuHandle handle, std::uint64_t offset, void* hostBuffer,
                     std::uint64_t guestAddress, std::uint32_t length, std::uint32_t* countOut) {
  *countOut = 0;
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  TEmuFileObject* file = nullptr;
  NTSTATUS status = FileOf(process, handle, EMU_FILE_READ_DATA, &file);
  if (status != 0) return status;
  TEmuVfsNode* node = file->Node;
  if (offset == EMU_FILE_USE_POSITION) offset = file->Position;
  if (IsDeviceLike(node)) {
    // Lengths must be whole sectors, while the offset is quietly rounded down: 1000 becomes 512.
    if (length % 512) return STATUS_INVALID_PARAMETER;
    offset &= ~std::uint64_t(511);
  }
  // Starting past the end is an error, but starting exactly at the end succeeds with a count of 0.
  // With Size 100, offset 90 and length 50, n becomes 10.
  if (offset > node->Size) return STATUS_END_OF_FILE;
  std::uint64_t n = node->Size - offset;
  if (n > length) n = length;
  if (n == 0) return 0;
  node->Flags |= EMU_VFS_READ;
  StampAccess(process->Machine, node, false);
  // A longer request is cut short, not refused. The count and the position follow the reduced n,
  // so the caller can go on from there.
  if (n > EMU_MAX_FILE_TRANSFER) n = EMU_MAX_FILE_TRANSFER;
  if (hostBuffer) {
    std::uint32_t got = 0;
    auto* out = static_cast<std::uint8_t*>(hostBuffer);
    if (!node->Content ||
        node->Content->ReadAt(std::int64_t(offset), out, std::uint32_t(n), &got, nullptr) < 0)
      got = 0;
    // Size may exceed the bytes the content really holds, or there may be no content. The rest
    // reads as zeros and still counts as read.
    if (got < n) std::memset(out + got, 0, std::size_t(n - got));
  } else if (node->Content) {
    status = EmuStreamGuestMemory(cpu, EMU_STREAM_FROM_STREAM, guestAddress, n, node->Content,
                                  std::int64_t(offset));
    if (status != 0) return status;
  } else if (EmuFillGuestMemory(cpu, guestAddress, n, 0) != CPU_DONE) {
    return STATUS_ACCESS_VIOLATION;
  }
  // Overlapped files do not track a position; their callers give an offset with each request.
  if (!(file->FlagsAndAttributes & EMU_FILE_FLAG_OVERLAPPED)) file->Position = offset + n;
  *countOut = std::uint32_t(n);
  return 0;
}

// Writes in a fixed order: settle the offset, check the limit, make the content private, grow the
// allocation, then transfer. Each step relies on the one before, and countOut becomes nonzero only
// after the whole transfer succeeds.
NTSTATUS EmuWriteFile(TCpuContext* cpu, TEmuHandle handle, std::uint64_t offset,
                      const void* hostBuffer, std::uint64_t guestAddress, std::uint32_t length,
                      std::uint32_t* countOut) {
  *countOut = 0;
  auto* process = static_cast<TEmuProcess*>(cpu->Process);
  TEmuFileObject* file = nullptr;
  // A handle that may only append writes at the end, wherever the caller
  // asks to.
  NTSTATUS status = FileOf(process, handle, EMU_FILE_WRITE_DATA, &file);
  // The second lookup is made only when the first was denied, so a bad handle keeps its own error.
  if (status == STATUS_ACCESS_DENIED && FileOf(process, handle, EMU_FILE_APPEND_DATA, &file) == 0) {
    status = 0;
    offset = EMU_FILE_APPEND;
  }
  if (status != 0) return status;
  if (length == 0) return 0;
  TEmuVfsNode* node = file->Node;
  // The position is put in before the append test, and append turns into the current Size, so from
  // here on `offset` is a real byte offset.
  if (offset == EMU_FILE_USE_POSITION) offset = file->Position;
  if (offset == EMU_FILE_APPEND) offset = node->Size;
  if (IsDeviceLike(node)) {
    if (length % 512) return STATUS_INVALID_PARAMETER;
    // Tested before rounding, though the answer would be the same: offsets 0 to 511 all fall in
    // the first sector.
    if (offset < 512) node->Flags |= EMU_VFS_END_SET;
    offset &= ~std::uint64_t(511);
  }
  const std::uint32_t n = length < EMU_MAX_FILE_TRANSFER ? length : EMU_MAX_FILE_TRANSFER;
  // Checked before anything is allocated: the end can neither wrap nor pass
  // the largest allocation a file may have.
  if (offset > EMU_MAX_FILE_ALLOCATION || offset + n > EMU_MAX_FILE_ALLOCATION) return STATUS_DISK_FULL;
  const std::uint64_t end = offset + n;
  // Must come before growing and writing, or the bytes would land in content this file only
  // shares.
  if ((node->Flags & EMU_VFS_SHARED_CONTENT) && !EmuMakeVfsContentPrivate(node)) return STATUS_DISK_FULL;
  // The allocation only grows here. A write inside it, even one past Size, leaves it alone; the
  // Size update below then moves the end.
  if (end > node->AllocatedBytes) {
    if (!EmuSetVfsAllocation(node, end)) return STATUS_DISK_FULL;
    node->Flags |= EMU_VFS_GREW;
  }
  if (!node->Content) return STATUS_DISK_FULL;
  node->Flags |= EMU_VFS_MODIFIED | EMU_VFS_WRITTEN;
  StampAccess(process->Machine, node, true);
  if (end > node->Size) node->Size = end;
  if (hostBuffer) {
    std::uint32_t put = 0;
    if (node->Content->WriteAt(std::int64_t(offset), hostBuffer, n, &put, nullptr) < 0 || put != n)
      return STATUS_DISK_FULL;
  } else {
    status = EmuStreamGuestMemory(cpu, EMU_STREAM_TO_STREAM, guestAddress, n, node->Content,
                                  std::int64_t(offset));
    if (status != 0) return status;
  }
  if (!(file->FlagsAndAttributes & EMU_FILE_FLAG_OVERLAPPED)) file->Position = end;
  *countOut = n;
  return 0;
}

namespace {

// Shared by EmuSetEndOfFile and EmuSetFileSize, and works both for growing and for shrinking. The
// caller has already checked write access on the handle.
NTSTATUS SetFileSize(TEmuProcess* process, TEmuFileObject* file, std::uint64_t size) {
  TEmuVfsNode* node = file->Node;
  if (node->Type != EMU_VFS_FILE) return STATUS_INVALID_DEVICE_REQUEST;
  // A mapped file may grow, or shrink down to its largest section, but not below it: with a
  // section of 0x3000 bytes, size 0x2000 is refused and 0x3000 is allowed.
  if (node->SectionCount > 0 && node->LargestSection > size) return STATUS_USER_MAPPED_FILE;
  if (size > EMU_MAX_FILE_ALLOCATION) return STATUS_DISK_FULL;
  if ((node->Flags & EMU_VFS_SHARED_CONTENT) && !EmuMakeVfsContentPrivate(node)) return STATUS_DISK_FULL;
  if (!EmuSetVfsAllocation(node, size)) return STATUS_DISK_FULL;
  // Bytes past a shortened end never come back when the file grows again.
  if (node->Content && size < node->Size && !(node->Flags & EMU_VFS_ATTACHED_STREAM)) {
    int64_t stored = 0;
    // Cutting the stream and stretching it back wipes the tail while keeping the stored length.
    // With 0x10000 bytes stored and a new size of 0x100, the stream goes to 0x100 and back, and
    // the old bytes from 0x100 on are gone.
    if (node->Content->GetSize(&stored) >= 0 && std::uint64_t(stored) > size) {
      node->Content->SetSize(std::int64_t(size));
      node->Content->SetSize(stored);
    }
  }
  node->Flags |= EMU_VFS_END_SET;
  node->Size = size;
  StampAccess(process->Machine, node, true);
  return 0;
}

}  // namespace

// The new end is the file's current position, so the caller sets the position first.
NTSTATUS EmuSetEndOfFile(TEmuProcess* process, TEmuHandle handle) {
  TEmuFileObject* file = nullptr;
  NTSTATUS status = FileOf(process, handle, EMU_FILE_WRITE_DATA, &file);
  if (status != 0) return status;
  return SetFileSize(process, file, file->Position);
}

NTSTATUS EmuSetFileSize(TEmuProcess* process, TEmuHandle handle, std::uint64_t size) {
  TEmuFileObject* file = nullptr;
  NTSTATUS status = FileOf(process, handle, EMU_FILE_WRITE_DATA, &file);
  if (status != 0) return status;
  return SetFileSize(process, file, size);
}

// Only sets or clears a mark. The file goes when its last file object is destroyed, so the mark
// can be taken back until then.
NTSTATUS EmuSetFileDisposition(TEmuProcess* process, TEmuHandle handle, bool deleteFile) {
  TEmuFileObject* file = nullptr;
  NTSTATUS status = FileOf(process, handle, EMU_ACCESS_DELETE, &file);
  if (status != 0) return status;
  TEmuVfsNode* node = file->Node;
  if (!deleteFile) {
    node->Attributes &= ~EMU_FILE_ATTRIBUTE_PENDING_DELETE;
    return 0;
  }
  if (node->Type != EMU_VFS_FILE || (node->Flags & EMU_VFS_DEVICE_NODE) ||
      (node->Attributes & EMU_FILE_ATTRIBUTE_READONLY) || node->SectionCount > 0)
    return STATUS_CANNOT_DELETE;
  node->Attributes |= EMU_FILE_ATTRIBUTE_PENDING_DELETE;
  return 0;
}

NTSTATUS EmuSetFileAttributesByHandle(TEmuProcess* process, TEmuHandle handle,
                                      std::uint32_t attributes) {
  TEmuFileObject* file = nullptr;
  NTSTATUS status = FileOf(process, handle, EMU_FILE_WRITE_ATTRIBUTES, &file);
  if (status != 0) return status;
  TEmuVfsNode* node = file->Node;
  // The directory and pending-delete bits reflect the node's state, so a caller can neither set
  // nor clear them through this path.
  constexpr std::uint32_t kKept = EMU_FILE_ATTRIBUTE_DIRECTORY | EMU_FILE_ATTRIBUTE_PENDING_DELETE;
  node->Attributes = (node->Attributes & kKept) | (attributes & 0xFFFFu & ~EMU_FILE_ATTRIBUTE_NOT_SETTABLE);
  return 0;
}

// A null pointer leaves that time unchanged. The times given are stored first and then compared
// with the machine's FrozenFileTime; one match is enough to record the behaviour.
NTSTATUS EmuSetFileTime(TEmuProcess* process, TEmuHandle handle, const std::uint64_t* creation,
                        const std::uint64_t* lastAccess, const std::uint64_t* lastWrite) {
  TEmuFileObject* file = nullptr;
  NTSTATUS status = FileOf(process, handle, EMU_FILE_WRITE_ATTRIBUTES, &file);
  if (status != 0) return status;
  TEmuVfsNode* node = file->Node;
  TEmuMachine* machine = process->Machine;
  bool frozen = false;
  if (creation) {
    node->CreationTime = *creation;
    frozen = frozen || *creation == machine->FrozenFileTime;
  }
  if (lastAccess) {
    node->LastAccessTime = *lastAccess;
    frozen = frozen || *lastAccess == machine->FrozenFileTime;
  }
  if (lastWrite) {
    node->LastWriteTime = *lastWrite;
    frozen = frozen || *lastWrite == machine->FrozenFileTime;
  }
  if (!frozen) return 0;
  machine->Behaviour |= EMU_BEHAVIOUR_COPIED_TIME;
  // An event needs a current thread to be queued on. When it is queued, the special status is
  // returned although the times have already been set.
  if (machine->CurrentThread && EmuQueueSuspiciousEvent(&machine->CurrentThread->Cpu))
    return MakeNtStatus(0x20000000u);
  return 0;
}

// A file nobody has open is removed at once. An open one is only marked, and EmuDestroyFileObject
// removes it at the last close.
NTSTATUS EmuDeleteFile(TEmuProcess* process, const char* path) {
  TPath r;
  NTSTATUS status = ResolvePath(process, path, 0x101, &r);
  if (status != 0) return status;
  TEmuVfsNode* node = r.Node;
  if (!node) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (node->Type != EMU_VFS_FILE) return STATUS_FILE_IS_A_DIRECTORY;
  if ((node->Flags & EMU_VFS_DEVICE_NODE) || (node->Attributes & EMU_FILE_ATTRIBUTE_READONLY))
    return STATUS_CANNOT_DELETE;
  if (node->OpenCount == 0) {
    EmuDeleteVfsNode(node);
    EmuTouchVfsDirectory(process->Machine, r.Directory);
    return 0;
  }
  // Every present opener must share deletion. Passing kAllShare means their own access is no
  // obstacle.
  if (!EmuCheckShareAccess(node, EMU_ACCESS_DELETE, kAllShare)) return STATUS_SHARING_VIOLATION;
  if (node->SectionCount > 0) return STATUS_CANNOT_DELETE;
  node->Attributes |= EMU_FILE_ATTRIBUTE_PENDING_DELETE;
  return 0;
}

NTSTATUS EmuCopyFile(TEmuProcess* process, const char* source, const char* target, std::uint32_t flags) {
  TEmuMachine* machine = process->Machine;
  TPath s, t;
  // Both paths are checked for form before the source is looked up, so a malformed target is
  // reported first and leaves the source's access time and flags untouched.
  if (!EmuNormalizeGuestPath(process, source, EMU_PATH_REDIRECT_WOW64, s.Canon, sizeof s.Canon) ||
      !EmuNormalizeGuestPath(process, target, EMU_PATH_REDIRECT_WOW64, t.Canon, sizeof t.Canon))
    return STATUS_OBJECT_PATH_INVALID;
  NTSTATUS status = ResolvePath(process, source, EMU_PATH_REDIRECT_WOW64, &s);
  if (status != 0) return status;
  TEmuVfsNode* from = s.Node;
  if (!from) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (from->Type != EMU_VFS_FILE) return STATUS_NO_SUCH_FILE;
  if (from->OpenCount > 0 && !EmuCheckShareAccess(from, 0x81, kAllShare)) return STATUS_SHARING_VIOLATION;
  from->LastAccessTime = EmuGetSystemTime(machine);
  from->Flags |= EMU_VFS_READ;
  status = ResolvePath(process, target, EMU_PATH_REDIRECT_WOW64, &t);
  if (status == STATUS_OBJECT_PATH_INVALID) return status;
  // An invalid target path keeps its own status; other resolve failures are reported as a missing
  // path.
  if (status == 0 && t.NameLength == 0) return STATUS_OBJECT_PATH_INVALID;
  if (status != 0) return STATUS_OBJECT_PATH_NOT_FOUND;
  TEmuVfsNode* to = t.Node;
  if (to) {
    // Bit 0 of `flags` forbids replacing an existing target. In EmuMoveFile the same bit has the
    // opposite sense and permits it.
    if ((flags & 1) || to->Type != EMU_VFS_FILE) return STATUS_OBJECT_NAME_COLLISION;
    if (to == from) return STATUS_SHARING_VIOLATION;
    if ((to->Flags & EMU_VFS_DEVICE_NODE) || (to->Attributes & EMU_FILE_ATTRIBUTE_READONLY))
      return STATUS_ACCESS_DENIED;
    if (to->OpenCount > 0 && (to->SectionCount > 0 || !EmuCheckShareAccess(to, EMU_FILE_WRITE_DATA, kAllShare)))
      return STATUS_SHARING_VIOLATION;
    // The old content is dropped without a private copy being made, because all of it is about to
    // be replaced.
    if (to->Flags & (EMU_VFS_SHARED_CONTENT | EMU_VFS_READ_ONLY_CONTENT | EMU_VFS_ATTACHED_STREAM))
      EmuDropVfsContent(to);
  } else {
    TEmuVfsNode* created = nullptr;
    status = CreateNode(machine, t, &to, &created);
    if (status != 0) return status;
    EmuTouchVfsDirectory(machine, t.Directory);
  }
  // Room is reserved for the full Size before any bytes are copied, so a full volume is noticed
  // before the copying starts.
  if (!EmuSetVfsAllocation(to, from->Size)) return STATUS_DISK_FULL;
  to->Size = from->Size;
  to->CreationTime = from->CreationTime;
  to->LastAccessTime = from->LastAccessTime;
  to->LastWriteTime = from->LastWriteTime;
  to->Attributes = from->Attributes;
  to->Flags |= EMU_VFS_WRITTEN;
  if (from->Content && to->Content && from->Size) {
    if (!EmuCopyStreamData(from->Content, to->Content, EMU_MAX_FILE_ALLOCATION)) return STATUS_DISK_FULL;
    // The copy keeps the target's allocation even when the source's stored
    // content is shorter than its size.
    to->Content->SetSize(std::int64_t(to->AllocatedBytes));
  }
  return 0;
}

// All checks on names, sharing, types and volume limits come before the tree is changed. Moving
// within one folder is just a rename.
NTSTATUS EmuMoveFile(TEmuProcess* process, const char* source, const char* target, std::uint32_t flags) {
  TEmuMachine* machine = process->Machine;
  TPath s, t;
  NTSTATUS status = ResolvePath(process, source, EMU_PATH_REDIRECT_WOW64, &s);
  if (status != 0) return status;
  TEmuVfsNode* node = s.Node;
  if (!node) return STATUS_OBJECT_NAME_NOT_FOUND;
  if (node->OpenCount > 0 && !EmuCheckShareAccess(node, EMU_ACCESS_DELETE, kAllShare))
    return STATUS_SHARING_VIOLATION;
  status = ResolvePath(process, target, EMU_PATH_REDIRECT_WOW64, &t);
  if (status == STATUS_OBJECT_PATH_INVALID) return status;
  if (status == 0 && t.NameLength == 0) return STATUS_OBJECT_PATH_INVALID;
  if (status != 0) return STATUS_OBJECT_PATH_NOT_FOUND;
  if (t.Stream || s.Stream || (node->Flags & EMU_VFS_STREAM)) return STATUS_OBJECT_NAME_INVALID;
  if (t.NameLength > EMU_VFS_MAX_NAME) return STATUS_OBJECT_NAME_INVALID;
  if (node->Type != EMU_VFS_FILE && node->Type != EMU_VFS_FOLDER) return STATUS_ACCESS_DENIED;
  TEmuVfsNode* existing = t.Node;
  // Must come before the collision checks: with bit 0 of `flags` set, a move onto itself would
  // otherwise go on to delete the very node being moved.
  if (existing == node) return 0;
  // A folder cannot move into its own subtree: the tree would lose it.
  if (node->Type == EMU_VFS_FOLDER)
    for (TEmuVfsDirectory* d = t.Directory; d; d = d->Parent)
      if (d->Owner == node) return STATUS_INVALID_PARAMETER;
  if (existing) {
    if (!(flags & 1) || existing->Type != EMU_VFS_FILE) return STATUS_OBJECT_NAME_COLLISION;
    if ((existing->Flags & EMU_VFS_DEVICE_NODE) || (existing->Attributes & EMU_FILE_ATTRIBUTE_READONLY))
      return STATUS_ACCESS_DENIED;
    // Stricter than copying: the existing node itself is deleted, so no file object may still
    // point at it.
    if (existing->OpenCount > 0) return STATUS_SHARING_VIOLATION;
  }
  TEmuVfsDirectory* from = node->Directory;
  TEmuVfsVolume* fromVolume = from->Volume;
  TEmuVfsVolume* toVolume = t.Directory->Volume;
  if (!toVolume) return STATUS_NO_SUCH_DEVICE;
  std::uint32_t nodes = 0;
  std::uint64_t bytes = 0;
  if (fromVolume != toVolume) {
    // The first walk only measures, with no volume passed, so a move that turns out not to fit
    // leaves the folders' Volume pointers as they were.
    WalkSubtree(node, &nodes, &bytes, nullptr);
    // The whole subtree is counted and charged on the new volume.
    if (std::uint64_t(toVolume->NodeCount) + nodes > toVolume->NodeLimit ||
        toVolume->UsedBytes + bytes > toVolume->Quota)
      return STATUS_DISK_FULL;
  }
  if (existing) EmuDeleteVfsNode(existing);
  if (from != t.Directory) {
    node->Flags |= EMU_VFS_MOVED;
    EmuUnlinkVfsNode(node);
    EmuAppendVfsNode(t.Directory, node);
    // The child folder keeps its own Parent link, which the subtree check above follows upwards,
    // so it has to be moved along with the node.
    if (node->ChildFolder && node->Type == EMU_VFS_FOLDER) node->ChildFolder->Parent = t.Directory;
    if (fromVolume != toVolume) {
      std::uint32_t again = 0;
      std::uint64_t moved = 0;
      // The second walk points the folders below the node at the new volume; its totals are not
      // used.
      WalkSubtree(node, &again, &moved, toVolume);
      if (fromVolume) {
        // The node at the top is left out of the node correction but included in the bytes: for a
        // subtree of 4 nodes, 3 are taken off here. Both subtractions stop at zero, because an
        // unsigned count would otherwise wrap to a huge value.
        fromVolume->NodeCount -= fromVolume->NodeCount >= nodes - 1 ? nodes - 1 : fromVolume->NodeCount;
        fromVolume->UsedBytes -= fromVolume->UsedBytes >= bytes ? bytes : fromVolume->UsedBytes;
      }
      toVolume->NodeCount += nodes - 1;
      toVolume->UsedBytes += bytes;
    }
    EmuTouchVfsDirectory(machine, from);
    EmuTouchVfsDirectory(machine, t.Directory);
  }
  if (!EmuRenameVfsNode(node, t.Last, t.NameLength)) return STATUS_NO_MEMORY;
  return 0;
}

// The Destroy hook set by EmuCreateFile. It unlinks the file object, and the last close of a node
// also trims its content, reports a written file and carries out a pending delete.
void EmuDestroyFileObject(TEmuMachine* machine, TEmuObjectHeader* object) {
  auto* file = reinterpret_cast<TEmuFileObject*>(object);
  TEmuVfsNode* node = file->Node;
  if (!node) return;
  if (file->PreviousOpen)
    file->PreviousOpen->NextOpen = file->NextOpen;
  else
    node->FirstOpen = file->NextOpen;
  if (file->NextOpen)
    file->NextOpen->PreviousOpen = file->PreviousOpen;
  else
    node->LastOpen = file->PreviousOpen;
  file->Node = nullptr;
  --node->OpenCount;
  // While the machine is being torn down, no events are queued and no nodes are deleted from here.
  if (machine->TearingDown || node->OpenCount > 0) return;
  const bool pendingDelete = node->Attributes & EMU_FILE_ATTRIBUTE_PENDING_DELETE;
  if (node->Flags & EMU_VFS_MODIFIED) {
    // Writing may have left the stream longer than the file, so it is set to Size before the event
    // hands it out.
    if (node->Content && !(node->Flags & EMU_VFS_READ_ONLY_CONTENT)) node->Content->SetSize(std::int64_t(node->Size));
    TEmuMachineEvent* e = EmuQueueMachineEvent(machine, EMU_EV_FILE_WRITTEN);
    if (e) {
      // The event points at the node's own name and content rather than at copies, so
      // EventReferenced marks the node as in use by it.
      e->FileInfo.FileName = node->Name;
      e->FileInfo.Size = node->Size;
      e->FileInfo.ContentObject = node->Content;
      e->FileInfo.NodeFlags = node->Flags;
      node->EventReferenced = 1;
      if (node->Directory && !node->Directory->Parent && !(node->Flags & EMU_VFS_STREAM))
        e->FileInfo.NodeFlags |= EMU_VFS_ROOT_FOLDER_EVENT;
      // Cleared only after NodeFlags was copied and an event was obtained. If none could be
      // queued, the mark stays and a later last close tries again.
      node->Flags &= ~EMU_VFS_MODIFIED;
      if (pendingDelete) MarkDeletedForEvent(machine, node);
      return;
    }
  }
  if (pendingDelete) {
    // The folder is read first because the node is gone after the delete. Its owner node then gets
    // new times, as the folder's contents changed.
    TEmuVfsDirectory* folder = node->Directory;
    EmuDeleteVfsNode(node);
    if (folder && folder->Owner) {
      const std::uint64_t now = EmuGetSystemTime(machine);
      folder->Owner->LastAccessTime = now;
      folder->Owner->LastWriteTime = now;
    }
  }
}
