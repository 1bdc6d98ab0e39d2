// File objects: guest opens of file-system nodes through handles, sharing
// between opens, and the file operations behind CreateFile, ReadFile,
// WriteFile, SetEndOfFile, SetFileTime, DeleteFile, CopyFile and MoveFile.
// The last close of a file the guest wrote reports it to the client with an
// EMU_EV_FILE_WRITTEN event.
#pragma once

#include <cstdint>

#include "cpu/cpu_context.h"
#include "machine/objects/handle_table.h"
#include "machine/files/vfs.h"

struct TEmuFileObject {
  TEmuObjectHeader Header;
  TEmuVfsNode* Node;
  TEmuFileObject* PreviousOpen;
  TEmuFileObject* NextOpen;
  std::uint64_t Position;
  std::uint32_t Access;
  std::uint32_t Share;
  std::uint32_t FlagsAndAttributes;
};

// Dispositions (Win32) and the reply word.
enum : std::uint32_t {
  EMU_CREATE_NEW = 1,
  EMU_CREATE_ALWAYS = 2,
  EMU_OPEN_EXISTING = 3,
  EMU_OPEN_ALWAYS = 4,
  EMU_TRUNCATE_EXISTING = 5,
};
enum : std::uint32_t {
  EMU_FILE_OPENED = 1,
  EMU_FILE_CREATED = 2,
  EMU_FILE_OVERWRITTEN = 3,
  EMU_FILE_EXISTS = 4,
  EMU_FILE_DOES_NOT_EXIST = 5,
};

// Access bits of file handles, share bits, flags.
enum : std::uint32_t {
  EMU_FILE_READ_DATA = 0x1,
  EMU_FILE_WRITE_DATA = 0x2,
  EMU_FILE_APPEND_DATA = 0x4,
  EMU_FILE_WRITE_ATTRIBUTES = 0x100,
  EMU_FILE_SHARE_READ = 1,
  EMU_FILE_SHARE_WRITE = 2,
  EMU_FILE_SHARE_DELETE = 4,
  EMU_FILE_FLAG_OVERLAPPED = 0x40000000,
};

// Offset meaning "at the handle's position".
inline constexpr std::uint64_t EMU_FILE_USE_POSITION = ~0ULL;
// Write offset meaning "at the end of the file" (an append).
inline constexpr std::uint64_t EMU_FILE_APPEND = ~0ULL - 1;
// One read or write moves at most this many bytes.
inline constexpr std::uint32_t EMU_MAX_FILE_TRANSFER = 0x1000000;
// Behaviour bit raised when a guest copies the initial content's time stamp.
inline constexpr std::uint64_t EMU_BEHAVIOUR_COPIED_TIME = 1ULL << 60;

bool EmuCheckShareAccess(const TEmuVfsNode* node, std::uint32_t access, std::uint32_t share);
NTSTATUS EmuCreateFile(TEmuProcess* process, const char* path, std::uint32_t access,
                       std::uint32_t share, std::uint32_t disposition,
                       std::uint32_t flagsAndAttributes, TEmuHandle* handleOut,
                       std::uint32_t* replyOut);
NTSTATUS EmuReadFile(TCpuContext* cpu, TEmuHandle handle, std::uint64_t offset, void* hostBuffer,
                     std::uint64_t guestAddress, std::uint32_t length, std::uint32_t* countOut);
NTSTATUS EmuWriteFile(TCpuContext* cpu, TEmuHandle handle, std::uint64_t offset,
                      const void* hostBuffer, std::uint64_t guestAddress, std::uint32_t length,
                      std::uint32_t* countOut);
NTSTATUS EmuSetEndOfFile(TEmuProcess* process, TEmuHandle handle);
// Sets the size of the file a handle opened (write-data access), cutting or
// growing it with zeros, as the end of file does at the handle's position.
NTSTATUS EmuSetFileSize(TEmuProcess* process, TEmuHandle handle, std::uint64_t size);
// Marks the file a handle opened for deletion at its last close, or takes
// the mark back: DELETE access is needed, and a device, a read-only file or
// a mapped one cannot be deleted.
NTSTATUS EmuSetFileDisposition(TEmuProcess* process, TEmuHandle handle, bool deleteFile);
// Sets the attribute word of the file a handle opened (write-attributes
// access); the folder and pending-delete bits stay as they are.
NTSTATUS EmuSetFileAttributesByHandle(TEmuProcess* process, TEmuHandle handle,
                                      std::uint32_t attributes);
NTSTATUS EmuSetFileTime(TEmuProcess* process, TEmuHandle handle, const std::uint64_t* creation,
                        const std::uint64_t* lastAccess, const std::uint64_t* lastWrite);
NTSTATUS EmuDeleteFile(TEmuProcess* process, const char* path);
NTSTATUS EmuCopyFile(TEmuProcess* process, const char* source, const char* target,
                     std::uint32_t flags);
NTSTATUS EmuMoveFile(TEmuProcess* process, const char* source, const char* target,
                     std::uint32_t flags);
void EmuDestroyFileObject(TEmuMachine* machine, TEmuObjectHeader* object);
