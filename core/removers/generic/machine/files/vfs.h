// The machine's own file system: drives C: and D:, the device folder that
// "\\.\" paths reach, folders, files with alternate data streams, devices
// and drive links. Every name and path is 8-bit text compared without
// regard to ASCII case; nothing here ever names a host file.
#pragma once

#include <cstdint>

#include "machine/machine.h"
#include "machine/objects/handle_table.h"
#include "machine/objects/object.h"
#include "platform/nt_types.h"

class TykBasSeekableStream;
struct TEmuProcess;
struct TEmuVfsDirectory;
struct TEmuVfsVolume;

// Node types.
enum : std::uint32_t {
  EMU_VFS_FILE = 1,
  EMU_VFS_FOLDER = 2,
  EMU_VFS_DEVICE = 3,
  EMU_VFS_DRIVE_LINK = 4,
};

// Node flag word.
enum : std::uint32_t {
  EMU_VFS_CREATED = 0x1,
  EMU_VFS_OPENED = 0x2,
  EMU_VFS_READ = 0x4,
  EMU_VFS_WRITTEN = 0x8,
  EMU_VFS_GREW = 0x10,
  EMU_VFS_END_SET = 0x20,
  EMU_VFS_TRUNCATED = 0x40,
  EMU_VFS_MOVED = 0x80,
  EMU_VFS_MODIFIED = 0x100,
  EMU_VFS_DELETED = 0x200,
  // A system DLL the \KnownDlls\ section names reach (set by the initial
  // content; ntdll.dll does not carry it).
  EMU_VFS_KNOWN_DLL = 0x400,
  EMU_VFS_ROOT_FOLDER_EVENT = 0x800,  // added to event flags only
  EMU_VFS_FIXED_CONTENT = 0x1000,
  EMU_VFS_STREAM = 0x2000,
  EMU_VFS_FOLDER_STREAM = 0x4000,
  EMU_VFS_DOWNLOADED = 0x8000,  // made by a download call
  EMU_VFS_PROGRAM_KIND_MASK = 0xF0000,
  EMU_VFS_NOT_CHARGED = 0x1000000,
  EMU_VFS_ATTACHED_STREAM = 0x2000000,
  EMU_VFS_OWNED_CONTENT = 0x4000000,
  EMU_VFS_SPARSE_TAIL = 0x8000000,
  EMU_VFS_READ_ONLY_CONTENT = 0x10000000,
  EMU_VFS_DEVICE_NODE = 0x20000000,
  EMU_VFS_SHARED_CONTENT = 0x40000000,
  EMU_VFS_BORROWED_NAME = 0x80000000,
  // A device's or drive link's fixed content: a stream the node owns over
  // bytes of the machine's own, shared until written, read as zeros past
  // them up to the node's size.
  EMU_VFS_FIXED_NODE_CONTENT =
      EMU_VFS_FIXED_CONTENT | EMU_VFS_OWNED_CONTENT | EMU_VFS_SPARSE_TAIL | EMU_VFS_SHARED_CONTENT,
};

// FILE_ATTRIBUTE_* bits used here.
enum : std::uint32_t {
  EMU_FILE_ATTRIBUTE_READONLY = 0x1,
  EMU_FILE_ATTRIBUTE_DIRECTORY = 0x10,
  EMU_FILE_ATTRIBUTE_ARCHIVE = 0x20,
  EMU_FILE_ATTRIBUTE_PENDING_DELETE = 0x4000000,
  // Bits a caller may not set on a node.
  EMU_FILE_ATTRIBUTE_NOT_SETTABLE = 0x14E50,
};

inline constexpr std::uint32_t EMU_VFS_MAX_NAME = 255;
inline constexpr std::uint32_t EMU_MAX_PATH = 260;
inline constexpr std::uint64_t EMU_VFS_QUOTA = 0x8000000;  // 128 MiB per volume
inline constexpr std::uint32_t EMU_VFS_NODE_LIMIT = 4096;

struct TEmuFileObject;
struct TEmuVfsNode {
  TEmuVfsDirectory* Directory;
  TEmuVfsNode* Previous;
  TEmuVfsNode* Next;
  std::uint32_t Type;
  std::uint32_t Flags;
  std::uint64_t NameLength;
  std::uint64_t NameCapacity;
  char* Name;
  std::uint64_t Size;
  std::uint64_t UniqueId;
  std::uint64_t CreationTime;
  std::uint64_t LastAccessTime;
  std::uint64_t LastWriteTime;
  std::uint32_t Attributes;
  std::int32_t OpenCount;
  std::int32_t SectionCount;
  TEmuFileObject* FirstOpen;
  TEmuFileObject* LastOpen;
  void* FirstSection;
  void* LastSection;
  TEmuVfsDirectory* ChildFolder;
  TEmuVfsDirectory* StreamFolder;
  std::uint64_t AllocatedBytes;
  TykBasSeekableStream* Content;
  // Image sections that map the node (kept by the section code).
  std::int32_t ImageSectionCount;
  // Largest size of a section made from the node.
  std::uint64_t LargestSection;
  // An event names the node: its record, name and content stay until the
  // machine goes.
  std::uint8_t EventReferenced;
};

struct TEmuVfsDirectory {
  TEmuVfsVolume* Volume;  // none for the device folder
  TEmuVfsDirectory* Parent;
  TEmuVfsNode* Owner;
  TEmuVfsNode* First;
  TEmuVfsNode* Last;
};

struct TEmuVfsVolume {
  TEmuVfsDirectory* Root;
  std::uint64_t UsedBytes;
  std::uint64_t Quota;
  std::uint32_t NodeCount;
  std::uint32_t NodeLimit;
  std::uint32_t DriveLetter;
  char Label[33];
  // Nodes deleted while still open, mapped or named by an event: out of
  // every lookup, still counted and charged here until they can go.
  TEmuVfsDirectory* Graveyard;
  // Name buffers of event-named nodes replaced by a rename.
  struct TEmuRetiredName* RetiredNames;
};

struct TEmuRetiredName {
  TEmuRetiredName* Next;
  char* Name;
};

struct TEmuFileInfo {
  const char* Name;
  std::uint32_t NameLength;
  TykBasSeekableStream* Content;
  std::uint64_t Size;
  std::uint32_t NodeFlags;
  std::uint32_t Attributes;
  std::uint64_t CreationTime;
  std::uint64_t LastAccessTime;
  std::uint64_t LastWriteTime;
  std::uint64_t UniqueId;
  std::uint32_t Reserved;
  std::uint32_t LinkCount;
};

// A copy of a matching node kept by a search.
struct TEmuFindEntry {
  TEmuFindEntry* Next;
  std::uint32_t Type;
  std::uint32_t Attributes;
  std::uint64_t Size;
  std::uint64_t UniqueId;
  std::uint64_t CreationTime;
  std::uint64_t LastAccessTime;
  std::uint64_t LastWriteTime;
  std::uint32_t NameLength;
  char Name[1];  // NameLength characters and a zero
};

struct TEmuFindFile {
  TEmuObjectHeader Header;
  TEmuFindEntry* First;
  TEmuFindEntry* NextToReport;
};

// Path normalisation modes.
enum : std::uint32_t {
  EMU_PATH_NO_TRAILING_SEPARATOR = 0x1,
  EMU_PATH_TRAILING_SEPARATOR = 0x10,
  EMU_PATH_REDIRECT_WOW64 = 0x100,
  EMU_PATH_KEEP_TRAILING_DOTS = 0x200,
};

// Nodes and folders.
TEmuVfsNode* EmuNewVfsNode(std::uint32_t type, const char* name, std::uint32_t nameLength,
                           std::uint32_t flags);
TEmuVfsDirectory* EmuNewVfsDirectory(TEmuVfsDirectory* parent, TEmuVfsNode* owner);
void EmuAppendVfsNode(TEmuVfsDirectory* directory, TEmuVfsNode* node);
void EmuUnlinkVfsNode(TEmuVfsNode* node);
// Frees a node and everything below it. A node still open, mapped or named
// by an event is not freed: it leaves every lookup for its volume's
// graveyard (marked deleted and pending delete) until its last close.
void EmuDeleteVfsNode(TEmuVfsNode* node);
bool EmuRenameVfsNode(TEmuVfsNode* node, const char* name, std::uint32_t length);
TEmuVfsNode* EmuFindVfsNode(const TEmuVfsDirectory* directory, const char* name, std::uint32_t length);
void EmuSetVfsTreeVolume(TEmuVfsDirectory* directory, TEmuVfsVolume* volume);
void EmuTouchVfsDirectory(TEmuMachine* machine, TEmuVfsDirectory* directory);
// A node made at run time: times now, the next id.
void EmuStampNewVfsNode(TEmuMachine* machine, TEmuVfsNode* node);
TEmuVfsNode* EmuCreateVfsStream(TEmuMachine* machine, TEmuVfsDirectory* directory,
                                const char* fileName, std::uint32_t fileNameLength,
                                const char* streamName, std::uint32_t streamNameLength,
                                TEmuVfsNode** createdOut);
bool EmuVfsVolumeHasRoom(const TEmuVfsDirectory* directory);

// Paths.
bool EmuNormalizeGuestPath(TEmuProcess* process, const char* path, std::uint32_t mode, char* buffer,
                           std::uint32_t bufferSize);
TEmuVfsDirectory* EmuSelectVfsRoot(TEmuMachine* machine, const char* path, const char** remainder);
// The last component of `path` (inside the path), or null when a folder on
// the way is missing. *nodeOut is the node of that component (none when
// absent); *streamOut the stream name after ':' (null without one).
const char* EmuResolveVfsPath(TEmuMachine* machine, const char* path,
                              TEmuVfsDirectory** directoryOut, TEmuVfsNode** nodeOut,
                              const char** streamOut);
// Length of a last component's file-name part (up to ':' inside a volume).
std::uint32_t EmuVfsComponentLength(const char* component, bool inVolume);
// The extension of a path: the text from the last '.' of its last
// component, or the end of the text when that component has none.
const char* EmuFindPathExtension(const char* path);
bool EmuMatchFileName(const char* name, std::uint32_t nameLength, const char* pattern,
                      std::uint32_t patternLength);

// Folder operations.
NTSTATUS EmuCreateDirectory(TEmuProcess* process, const char* path);
NTSTATUS EmuRemoveDirectory(TEmuProcess* process, const char* path);
NTSTATUS EmuSetCurrentDirectory(TEmuProcess* process, const char* path);
NTSTATUS EmuSetFileAttributes(TEmuProcess* process, const char* path, std::uint32_t attributes);
NTSTATUS EmuGetFileInfoByPath(TEmuProcess* process, const char* path, TEmuFileInfo* info);
NTSTATUS EmuCheckDirectoryExists(TEmuProcess* process, const char* path);
NTSTATUS EmuCheckPathExists(TEmuProcess* process, const char* path);
NTSTATUS EmuCreateDirectoryPath(TEmuMachine* machine, const char* path, bool allButLast);
void EmuFillFileInfo(const TEmuVfsNode* node, TEmuFileInfo* info);

// Enumeration.
NTSTATUS EmuFindFirstFile(TEmuProcess* process, const char* pattern, TEmuFileInfo* info,
                          TEmuHandle* handleOut);
bool EmuNextFindEntry(TEmuFindFile* find, TEmuFileInfo* info);
void EmuDestroyFindFile(TEmuMachine* machine, TEmuObjectHeader* object);

// Path search and profile names.
NTSTATUS EmuSearchPath(TEmuProcess* process, const char* folders, const char* fileName,
                       const char* extension, char* buffer, std::uint32_t bufferSize,
                       std::uint32_t* lengthOut, std::uint32_t* filePartOut);
NTSTATUS EmuCanonicalizeProfilePath(TEmuProcess* process, const char* name, char* buffer,
                                    std::uint32_t bufferSize);

// The tree of a machine.
bool EmuInitFileSystem(TEmuMachine* machine);
void EmuFreeFileSystem(TEmuMachine* machine);
TEmuVfsNode* EmuAddVfsDevice(TEmuVfsDirectory* folder, const char* name, const void* content,
                             std::uint32_t contentLength, std::uint64_t logicalSize,
                             std::uint32_t flags);
TEmuVfsNode* EmuAddVfsDriveLink(TEmuVfsDirectory* folder, const char* name,
                                TEmuVfsDirectory* target, const void* content,
                                std::uint32_t contentLength, std::uint64_t logicalSize,
                                std::uint32_t flags);
TEmuVfsDirectory* EmuAddVfsFolder(TEmuVfsDirectory* folder, const char* name);

// The fixed sectors the device folder shows.
const std::uint8_t* EmuMasterBootRecord();  // 512 bytes
const std::uint8_t* EmuNtfsBootSector();    // 512 bytes
