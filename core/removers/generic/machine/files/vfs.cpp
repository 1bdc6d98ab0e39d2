// The node tree of the machine's file system: nodes, folders, volumes, the
// device folder with its disk sectors, and the tree's set-up and teardown.
#include "machine/files/vfs.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/stream.h"

namespace {

// Evaluated at compile time. Numbers go in lowest byte first, as the disk format wants, whatever
// the host's own byte order.
constexpr std::array<std::uint8_t, 512> MakeMasterBootRecord() {
  std::array<std::uint8_t, 512> b{};
  // cli; xor ax,ax; mov ss,ax; mov sp,7C00h; sti; hlt; jmp $-1
  constexpr std::uint8_t code[] = {0xFA, 0x33, 0xC0, 0x8E, 0xD0, 0xBC, 0x00,
                                   0x7C, 0xFB, 0xF4, 0xEB, 0xFD};
  for (std::size_t i = 0; i < sizeof code; ++i) b[i] = code[i];
  // Stored at 440 to 443 as A3 4B 75 96, just below the partition table at 446.
  const std::uint32_t signature = 0x96754BA3u;
  for (int i = 0; i < 4; ++i) b[440 + i] = std::uint8_t(signature >> (8 * i));
  std::uint8_t* e = b.data() + 446;
  e[0] = 0;     // not the boot partition
  e[1] = 1;     // start head
  e[2] = 1;     // start sector (cylinder bits 0)
  e[3] = 0;     // start cylinder
  e[4] = 0x07;  // NTFS
  e[5] = 0xFE;
  e[6] = 0xFF;
  e[7] = 0xFF;
  // The partition starts at sector 63, the same figure the NTFS boot sector gives as its hidden
  // sectors; change both together.
  const std::uint32_t first = 63, count = 251642097u;
  for (int i = 0; i < 4; ++i) {
    e[8 + i] = std::uint8_t(first >> (8 * i));
    e[12 + i] = std::uint8_t(count >> (8 * i));
  }
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

// Shares the byte order of the boot record: `put` writes the low byte first, so 512 at 0x0B
// becomes 00 02.
constexpr std::array<std::uint8_t, 512> MakeNtfsBootSector() {
  std::array<std::uint8_t, 512> b{};
  // A short jump over the parameter fields: its own 2 bytes plus 0x52 give 0x54, where the boot
  // code sits.
  b[0] = 0xEB;
  b[1] = 0x52;
  b[2] = 0x90;
  const char oem[] = "NTFS    ";
  for (int i = 0; i < 8; ++i) b[3 + i] = std::uint8_t(oem[i]);
  auto put = [&b](std::size_t at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b[at + i] = std::uint8_t(v >> (8 * i));
  };
  put(0x0B, 512, 2);          // bytes per sector
  b[0x0D] = 8;                // sectors per cluster
  b[0x15] = 0xF8;             // media
  put(0x18, 63, 2);           // sectors per track
  put(0x1A, 255, 2);          // heads
  put(0x1C, 63, 4);           // hidden sectors
  put(0x24, 0x00800080, 4);
  put(0x28, 67103441, 8);     // total sectors
  put(0x30, 786432, 8);       // MFT cluster
  put(0x38, 4193965, 8);      // MFT mirror cluster
  // A negative value here means a power of two: 0xF6 is -10, and 2^10 is 1,024 bytes.
  b[0x40] = 0xF6;             // 1,024-byte file records
  b[0x44] = 0x01;             // clusters per index buffer
  put(0x48, 0x4A1C2E66D81C2E44ULL, 8);  // volume serial
  // Boot code: hlt; jmp $-1
  b[0x54] = 0xF4;
  // The displacement 0xFD is -3, counted from 0x57, so the jump returns to the hlt at 0x54 and the
  // code never runs on.
  b[0x55] = 0xEB;
  b[0x56] = 0xFD;
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

// Static tables that device nodes point at without copying, so they have to outlive every machine.
constexpr std::array<std::uint8_t, 512> kMasterBootRecord = MakeMasterBootRecord();
constexpr std::array<std::uint8_t, 512> kNtfsBootSector = MakeNtfsBootSector();

// Folds ASCII letters only, without the locale: 'a' (97) becomes 'A' (65), and bytes above 127
// must match exactly.
char Fold(char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; }

// Compares by length, so `name` may be a slice of a longer path with no zero after it.
bool NameIs(const TEmuVfsNode* node, const char* name, std::uint32_t length) {
  if (node->NameLength != length) return false;
  for (std::uint32_t i = 0; i < length; ++i)
    if (Fold(node->Name[i]) != Fold(name[i])) return false;
  return true;
}

// A name that is neither borrowed nor renamed lies right behind the node in the same allocation.
// It must not be freed by itself; comparing `Name` with this address tells it from a heap buffer.
char* InlineName(TEmuVfsNode* node) { return reinterpret_cast<char*>(node + 1); }

// The root and the graveyard have no owner and no parent, since calloc leaves both null. Code that
// climbs or stamps owners relies on that to stop at the top of a volume.
TEmuVfsVolume* NewVolume(char letter) {
  auto* v = static_cast<TEmuVfsVolume*>(std::calloc(1, sizeof(TEmuVfsVolume)));
  if (!v) return nullptr;
  v->Root = static_cast<TEmuVfsDirectory*>(std::calloc(1, sizeof(TEmuVfsDirectory)));
  v->Graveyard = static_cast<TEmuVfsDirectory*>(std::calloc(1, sizeof(TEmuVfsDirectory)));
  if (!v->Root || !v->Graveyard) {
    // Either folder may be null here; free ignores null.
    std::free(v->Root);
    std::free(v->Graveyard);
    std::free(v);
    return nullptr;
  }
  v->Root->Volume = v;
  v->Graveyard->Volume = v;
  v->Quota = EMU_VFS_QUOTA;
  v->NodeLimit = EMU_VFS_NODE_LIMIT;
  v->DriveLetter = std::uint32_t(letter);
  v->Label[0] = letter;
  return v;
}

// Frees one node whose child and stream folders are empty.
void FreeLeaf(TEmuVfsNode* node) {
  // Does nothing for a node that was never appended, so half-built nodes can be freed through here
  // too.
  EmuUnlinkVfsNode(node);
  // Without the owned flag the stream belongs to someone else and only the pointer is dropped.
  if ((node->Flags & EMU_VFS_OWNED_CONTENT) && node->Content) delete node->Content;
  node->Content = nullptr;
  // A drive link's folder belongs to its volume. The flag that says so at
  // creation is also a content flag that a private copy clears, so the
  // link's type decides.
  if (node->ChildFolder && node->Type != EMU_VFS_DRIVE_LINK) std::free(node->ChildFolder);
  std::free(node->StreamFolder);
  // Only a heap buffer from a rename is freed here: a borrowed name is not the node's, and an
  // inline one goes with the node itself.
  if (!(node->Flags & EMU_VFS_BORROWED_NAME) && node->Name != InlineName(node)) std::free(node->Name);
  std::free(node);
}

// Keeps tree walks from passing through a drive link into the volume's root, which would delete or
// relabel the whole drive along with the link.
bool OwnsChildFolder(const TEmuVfsNode* node) {
  return node->ChildFolder && node->Type != EMU_VFS_DRIVE_LINK;
}

bool StillInUse(const TEmuVfsNode* node) {
  return node->OpenCount > 0 || node->SectionCount > 0 || node->EventReferenced;
}

// Goes down to a node with nothing below it, frees it or moves it to the graveyard, then climbs to
// its owner and looks again. For a folder holding a file with one stream, the order is stream,
// file, folder. With `keepLive` false, as at teardown, nodes in use are freed as well.
void DeleteTree(TEmuVfsNode* top, bool keepLive) {
  // Post-order walk without recursion: trees made by moves can be deep.
  TEmuVfsNode* node = top;
  for (;;) {
    for (;;) {
      if (node->StreamFolder && node->StreamFolder->First) {
        node = node->StreamFolder->First;
        continue;
      }
      if (OwnsChildFolder(node) && node->ChildFolder->First) {
        node = node->ChildFolder->First;
        continue;
      }
      break;
    }
    // Read before the node is freed or moved, because both change or destroy `Directory`. The test
    // against `top` stops the climb from deleting the ancestors of the node that was asked for.
    TEmuVfsNode* up = node == top ? nullptr : node->Directory->Owner;
    TEmuVfsDirectory* folder = node->Directory;
    TEmuVfsVolume* volume = folder ? folder->Volume : nullptr;
    if (keepLive && StillInUse(node) && volume && volume->Graveyard) {
      // This flag is what hides the node from EmuFindVfsNode.
      node->Flags |= EMU_VFS_DELETED;
      if (node->OpenCount > 0) node->Attributes |= EMU_FILE_ATTRIBUTE_PENDING_DELETE;
      // A node already in the graveyard stays where it is. Otherwise the move takes one off the
      // volume's node count and adds it back, and the bytes stay charged. The old folder loses the
      // node, so it can be freed in its turn.
      if (folder != volume->Graveyard) {
        EmuUnlinkVfsNode(node);
        EmuAppendVfsNode(volume->Graveyard, node);
      }
    } else {
      // Gives the node's bytes back to the quota, stopping at zero because the unsigned total
      // would wrap.
      if (volume && !(node->Flags & EMU_VFS_NOT_CHARGED))
        volume->UsedBytes = volume->UsedBytes >= node->AllocatedBytes ? volume->UsedBytes - node->AllocatedBytes : 0;
      FreeLeaf(node);
    }
    if (!up) return;
    node = up;
  }
}

// Passing false matters for the loop: each call must remove `First`. A node in use in the
// graveyard would otherwise stay first and the loop would never end.
void FreeDirectoryTree(TEmuVfsDirectory* directory) {
  while (directory->First) DeleteTree(directory->First, false);
  std::free(directory);
}

}  // namespace

const std::uint8_t* EmuMasterBootRecord() { return kMasterBootRecord.data(); }
const std::uint8_t* EmuNtfsBootSector() { return kNtfsBootSector.data(); }

// The node is zeroed and belongs to no folder until it is appended. A zero `nameLength` means
// "measure the text", not "no name", and names are cut at 255 characters. With the borrowed flag
// only the pointer is kept, so the text must outlive the node.
TEmuVfsNode* EmuNewVfsNode(std::uint32_t type, const char* name, std::uint32_t nameLength,
                           std::uint32_t flags) {
  if (!name) name = "";
  if (nameLength == 0) nameLength = std::uint32_t(strnlen(name, EMU_VFS_MAX_NAME));
  if (nameLength > EMU_VFS_MAX_NAME) nameLength = EMU_VFS_MAX_NAME;
  const bool borrowed = flags & EMU_VFS_BORROWED_NAME;
  // The extra byte is the closing zero, already cleared by calloc.
  const std::size_t extra = borrowed ? 0 : nameLength + 1;
  auto* node = static_cast<TEmuVfsNode*>(std::calloc(1, sizeof(TEmuVfsNode) + extra));
  if (!node) return nullptr;
  node->Type = type;
  node->Flags = flags;
  node->NameLength = nameLength;
  if (borrowed) {
    // The capacity stays 0 and the flag stays set, so a rename neither writes into this text nor
    // frees it.
    node->Name = const_cast<char*>(name);
  } else {
    node->Name = InlineName(node);
    std::memcpy(node->Name, name, nameLength);
    node->NameCapacity = nameLength;
  }
  if (type == EMU_VFS_FILE) node->Attributes = EMU_FILE_ATTRIBUTE_ARCHIVE;
  if (type == EMU_VFS_FOLDER) node->Attributes = EMU_FILE_ATTRIBUTE_DIRECTORY;
  return node;
}

// Takes the volume from the parent, or none without one. The caller must still hang the result on
// its owner as child or stream folder.
TEmuVfsDirectory* EmuNewVfsDirectory(TEmuVfsDirectory* parent, TEmuVfsNode* owner) {
  auto* d = static_cast<TEmuVfsDirectory*>(std::calloc(1, sizeof(TEmuVfsDirectory)));
  if (!d) return nullptr;
  d->Volume = parent ? parent->Volume : nullptr;
  d->Parent = parent;
  d->Owner = owner;
  return d;
}

// The node must not be in a list already. The volume's count covers streams and graveyard nodes
// too, and the limit is not checked here.
void EmuAppendVfsNode(TEmuVfsDirectory* directory, TEmuVfsNode* node) {
  node->Directory = directory;
  node->Next = nullptr;
  node->Previous = directory->Last;
  if (directory->Last)
    directory->Last->Next = node;
  else
    directory->First = node;
  directory->Last = node;
  if (directory->Volume) ++directory->Volume->NodeCount;
}

// Clears the links, so a second call finds no folder and returns.
void EmuUnlinkVfsNode(TEmuVfsNode* node) {
  TEmuVfsDirectory* d = node->Directory;
  if (!d) return;
  if (node->Previous)
    node->Previous->Next = node->Next;
  else
    d->First = node->Next;
  if (node->Next)
    node->Next->Previous = node->Previous;
  else
    d->Last = node->Previous;
  node->Previous = node->Next = nullptr;
  node->Directory = nullptr;
  if (d->Volume && d->Volume->NodeCount) --d->Volume->NodeCount;
}

void EmuDeleteVfsNode(TEmuVfsNode* top) { DeleteTree(top, true); }

// An event-named node gets a new buffer each time; any other is overwritten in place if the name
// fits, or given a larger heap buffer. On false the old name still stands, because allocation
// comes before any change.
bool EmuRenameVfsNode(TEmuVfsNode* node, const char* name, std::uint32_t length) {
  if (length > EMU_VFS_MAX_NAME) length = EMU_VFS_MAX_NAME;
  const bool borrowed = node->Flags & EMU_VFS_BORROWED_NAME;
  // An event keeps the old name: it gets a new buffer, and a heap buffer it
  // had is kept until the machine goes.
  TEmuRetiredName* retired = nullptr;
  if (node->EventReferenced) {
    // The volume's list is where a replaced buffer is kept, so without a volume the rename is
    // refused.
    TEmuVfsVolume* volume = node->Directory ? node->Directory->Volume : nullptr;
    if (!volume) return false;
    // Borrowed and inline names need no record: replacing the pointer leaves their text where it
    // was.
    if (!borrowed && node->Name != InlineName(node)) {
      retired = static_cast<TEmuRetiredName*>(std::malloc(sizeof(TEmuRetiredName)));
      if (!retired) return false;
      retired->Name = node->Name;
    }
    // Rounds the buffer, zero included, up to a multiple of 16: length 5 gives capacity 15 in 16
    // bytes, length 16 gives 31 in 32.
    const std::uint32_t capacity = std::uint32_t((length + 16) & ~15u) - 1;
    auto* fresh = static_cast<char*>(std::malloc(capacity + 1));
    if (!fresh) {
      std::free(retired);
      return false;
    }
    std::memcpy(fresh, name, length);
    fresh[length] = 0;
    if (retired) {
      retired->Next = volume->RetiredNames;
      volume->RetiredNames = retired;
    }
    node->Name = fresh;
    node->NameCapacity = 0;  // never written in place again
    node->NameLength = length;
    node->Flags &= ~EMU_VFS_BORROWED_NAME;
    return true;
  }
  if (!borrowed && node->NameCapacity >= length) {
    // memmove, since the new name may be a piece of the old one.
    std::memmove(node->Name, name, length);
    node->Name[length] = 0;
    node->NameLength = length;
    return true;
  }
  const std::uint32_t capacity = std::uint32_t((length + 16) & ~15u) - 1;  // low four bits set
  auto* fresh = static_cast<char*>(std::malloc(capacity + 1));
  if (!fresh) return false;
  // Copied before the old buffer is freed, for `name` may point into it.
  std::memcpy(fresh, name, length);
  fresh[length] = 0;
  if (!borrowed && node->Name != InlineName(node)) std::free(node->Name);
  node->Name = fresh;
  node->NameCapacity = capacity < EMU_VFS_MAX_NAME ? capacity : EMU_VFS_MAX_NAME;
  node->NameLength = length;
  node->Flags &= ~EMU_VFS_BORROWED_NAME;
  return true;
}

// A linear search in list order. A null folder or an empty name finds nothing.
TEmuVfsNode* EmuFindVfsNode(const TEmuVfsDirectory* directory, const char* name, std::uint32_t length) {
  if (!directory || length == 0) return nullptr;
  for (TEmuVfsNode* n = directory->First; n; n = n->Next)
    if (!(n->Flags & EMU_VFS_DELETED) && NameIs(n, name, length)) return n;
  return nullptr;
}

// Changes the volume pointers only; node counts and used bytes are left to the caller.
void EmuSetVfsTreeVolume(TEmuVfsDirectory* directory, TEmuVfsVolume* volume) {
  // Iterative walk over folders (child folders and stream folders).
  if (!directory) return;
  directory->Volume = volume;
  TEmuVfsNode* node = directory->First;
  TEmuVfsDirectory* current = directory;
  while (node) {
    // Stream nodes are not visited: setting the volume on the folder that holds them is enough.
    if (node->StreamFolder) node->StreamFolder->Volume = volume;
    if (OwnsChildFolder(node)) {
      node->ChildFolder->Volume = volume;
      if (node->ChildFolder->First) {
        current = node->ChildFolder;
        node = current->First;
        continue;
      }
    }
    // Next sibling, or climb until one exists.
    while (node && !node->Next) {
      // Back at the starting folder the walk ends; climbing further would reach folders outside
      // the tree.
      if (current == directory) {
        node = nullptr;
        break;
      }
      // The owner was handled on the way down, so the walk goes on with its next sibling.
      node = current->Owner;
      current = node->Directory;
    }
    if (node) node = node->Next;
  }
}

// Drive roots and the device folder have no owner node, hence no times to set.
void EmuTouchVfsDirectory(TEmuMachine* machine, TEmuVfsDirectory* directory) {
  if (!directory || !directory->Owner) return;
  const std::uint64_t now = EmuGetSystemTime(machine);
  directory->Owner->LastAccessTime = now;
  directory->Owner->LastWriteTime = now;
}

// Ids start at 1, as the counter starts at 0 and is raised first. Nodes from the set-up are not
// stamped and keep id 0 and zero times.
void EmuStampNewVfsNode(TEmuMachine* machine, TEmuVfsNode* node) {
  const std::uint64_t now = EmuGetSystemTime(machine);
  node->CreationTime = node->LastAccessTime = node->LastWriteTime = now;
  node->UniqueId = ++machine->NextNodeId;
}

// Room for one more node: 4,095 of 4,096 passes, 4,096 does not. A folder without a volume has
// none.
bool EmuVfsVolumeHasRoom(const TEmuVfsDirectory* directory) {
  return directory->Volume && directory->Volume->NodeCount < directory->Volume->NodeLimit;
}

// Finds or makes the file, then its stream folder, then the stream. `createdOut` gets the topmost
// new node, so deleting that one undoes the call. Existing streams of the same name and the node
// limit are not checked, which leaves both to the caller.
TEmuVfsNode* EmuCreateVfsStream(TEmuMachine* machine, TEmuVfsDirectory* directory,
                                const char* fileName, std::uint32_t fileNameLength,
                                const char* streamName, std::uint32_t streamNameLength,
                                TEmuVfsNode** createdOut) {
  *createdOut = nullptr;
  TEmuVfsNode* file = EmuFindVfsNode(directory, fileName, fileNameLength);
  TEmuVfsNode* created = nullptr;
  if (!file) {
    file = created = EmuNewVfsNode(EMU_VFS_FILE, fileName, fileNameLength, EMU_VFS_CREATED);
    if (!file) return nullptr;
    EmuStampNewVfsNode(machine, file);
    EmuAppendVfsNode(directory, file);
  }
  if (!file->StreamFolder) {
    // Made under the file's own folder, so streams count towards the same volume.
    file->StreamFolder = EmuNewVfsDirectory(directory, file);
    if (!file->StreamFolder) {
      if (created) EmuDeleteVfsNode(created);
      return nullptr;
    }
  }
  std::uint32_t flags = EMU_VFS_CREATED | EMU_VFS_STREAM;
  if (file->Type == EMU_VFS_FOLDER) flags |= EMU_VFS_FOLDER_STREAM;
  TEmuVfsNode* stream = EmuNewVfsNode(EMU_VFS_FILE, streamName, streamNameLength, flags);
  if (!stream) {
    // Takes the new file and its stream folder away again. A file that was there before keeps its
    // empty stream folder.
    if (created) EmuDeleteVfsNode(created);
    return nullptr;
  }
  EmuStampNewVfsNode(machine, stream);
  EmuAppendVfsNode(file->StreamFolder, stream);
  *createdOut = created ? created : stream;
  return stream;
}

namespace {

// Appends a new device or drive link `node` to `folder`, without
// attributes, showing `contentLength` bytes of `content` (the machine's
// own, never copied) as the first bytes of `logicalSize` where there are
// any. Frees the node and answers null where it cannot.
TEmuVfsNode* AddFixedNode(TEmuVfsDirectory* folder, TEmuVfsNode* node, const void* content,
                          std::uint32_t contentLength, std::uint64_t logicalSize) {
  node->Attributes = 0;
  if (content && contentLength) {
    auto* stream = new (std::nothrow) TykBasMemoryStream();
    if (!stream) {
      FreeLeaf(node);
      return nullptr;
    }
    stream->AttachBuffer(const_cast<void*>(content), contentLength, contentLength);
    node->Content = stream;
    // Includes the owned flag, by which FreeLeaf later deletes the stream.
    node->Flags |= EMU_VFS_FIXED_NODE_CONTENT;
    // The disks hold 512 bytes but show 0x8000 (32,768), leaving 32,256 that read as zeros.
    // Without content the size stays 0.
    node->Size = logicalSize;
  }
  // Appended last, so a failure leaves the folder untouched.
  EmuAppendVfsNode(folder, node);
  return node;
}

}  // namespace

TEmuVfsNode* EmuAddVfsDevice(TEmuVfsDirectory* folder, const char* name, const void* content,
                             std::uint32_t contentLength, std::uint64_t logicalSize,
                             std::uint32_t flags) {
  TEmuVfsNode* node = EmuNewVfsNode(EMU_VFS_DEVICE, name, 0, flags | EMU_VFS_DEVICE_NODE);
  if (!node) return nullptr;
  return AddFixedNode(folder, node, content, contentLength, logicalSize);
}

TEmuVfsNode* EmuAddVfsDriveLink(TEmuVfsDirectory* folder, const char* name,
                                TEmuVfsDirectory* target, const void* content,
                                std::uint32_t contentLength, std::uint64_t logicalSize,
                                std::uint32_t flags) {
  TEmuVfsNode* node = EmuNewVfsNode(EMU_VFS_DRIVE_LINK, name, 0, flags | EMU_VFS_NOT_CHARGED);
  if (!node) return nullptr;
  // Only pointed at: the volume keeps ownership, and the node's type stops FreeLeaf from freeing
  // it.
  node->ChildFolder = target;
  return AddFixedNode(folder, node, content, contentLength, logicalSize);
}

// Returns the new child folder rather than its node, and null for a null `folder`, so calls can be
// chained down a path and tested once. The name is borrowed and has to outlive the machine; an
// existing folder of that name is not looked for.
TEmuVfsDirectory* EmuAddVfsFolder(TEmuVfsDirectory* folder, const char* name) {
  if (!folder) return nullptr;
  TEmuVfsNode* node = EmuNewVfsNode(EMU_VFS_FOLDER, name, 0, EMU_VFS_BORROWED_NAME);
  if (!node) return nullptr;
  node->ChildFolder = EmuNewVfsDirectory(folder, node);
  if (!node->ChildFolder) {
    FreeLeaf(node);
    return nullptr;
  }
  EmuAppendVfsNode(folder, node);
  return node->ChildFolder;
}

// Drops the old pointers without freeing them, so an existing tree must be freed first. Clearing
// them up front lets EmuFreeFileSystem clean up after a failure at any step.
bool EmuInitFileSystem(TEmuMachine* machine) {
  machine->DeviceFolder = nullptr;
  for (auto& d : machine->Drives) d = nullptr;
  machine->NextNodeId = 0;
  machine->DeviceFolder = EmuNewVfsDirectory(nullptr, nullptr);
  // Slots go by letter counted from A: C is 2, D is 3.
  machine->Drives[2] = NewVolume('C');
  machine->Drives[3] = NewVolume('D');
  bool ok = machine->DeviceFolder && machine->Drives[2] && machine->Drives[3];
  constexpr std::uint32_t kDeviceFlags = EMU_VFS_BORROWED_NAME | EMU_VFS_DEVICE_NODE;
  constexpr std::uint32_t kLinkFlags = EMU_VFS_BORROWED_NAME | EMU_VFS_NOT_CHARGED;
  ok = ok && EmuAddVfsDevice(machine->DeviceFolder, "PhysicalDrive0", kMasterBootRecord.data(), 512,
                             0x8000, kDeviceFlags);
  ok = ok && EmuAddVfsDevice(machine->DeviceFolder, "Scsi0:", kMasterBootRecord.data(), 512, 0x8000,
                             kDeviceFlags);
  // The links need the volumes' roots, so they come after the check that both volumes exist.
  ok = ok && EmuAddVfsDriveLink(machine->DeviceFolder, "C:", machine->Drives[2]->Root,
                                kNtfsBootSector.data(), 512, 4096, kLinkFlags);
  ok = ok && EmuAddVfsDriveLink(machine->DeviceFolder, "D:", machine->Drives[3]->Root,
                                kNtfsBootSector.data(), 512, 4096, kLinkFlags);
  if (!ok) EmuFreeFileSystem(machine);
  return ok;
}

// Frees nodes whether in use or not, so no handle or event may use them afterwards. Pointers are
// nulled on the way, which makes a second call do nothing.
void EmuFreeFileSystem(TEmuMachine* machine) {
  if (machine->DeviceFolder) FreeDirectoryTree(machine->DeviceFolder);
  machine->DeviceFolder = nullptr;
  for (auto& v : machine->Drives) {
    if (!v) continue;
    FreeDirectoryTree(v->Root);
    FreeDirectoryTree(v->Graveyard);
    // Buffers that events could still name until now.
    for (TEmuRetiredName* r = v->RetiredNames; r;) {
      TEmuRetiredName* next = r->Next;
      std::free(r->Name);
      std::free(r);
      r = next;
    }
    // Last, because freeing the trees above still updates the volume's counts.
    std::free(v);
    v = nullptr;
  }
}
