// File content of the machine's file system: how bytes a guest writes are
// kept (in the machine's own content streams, never in a host file named by
// the guest), charged to the volume, grown, shrunk and copied privately.
#pragma once

#include <cstdint>
#include <vector>

#include "machine/files/vfs.h"
#include "runtime/stream.h"

// Largest allocation one file can have.
inline constexpr std::uint64_t EMU_MAX_FILE_ALLOCATION = 0x40000000;  // 1 GiB
inline constexpr std::uint32_t EMU_CONTENT_CHUNK = 0x10000;

// The content stream of guest-written files: sparse chunks of host memory
// (never-written ranges read as zeros and cost nothing), at most 1 GiB.
class TEmuContentStream : public TykBasSeekableStream {
 public:
  TEmuContentStream() = default;
  ~TEmuContentStream() override;

  bool IsOpen() const override { return true; }
  bool IsMarked() const override { return false; }
  bool CanRead() const override { return true; }
  bool CanWrite() const override { return true; }

  TResultCode ReadAt(int64_t offset, void* buffer, uint32_t count, uint32_t* outCount,
                     void* reserved) override;
  TResultCode WriteAt(int64_t offset, const void* buffer, uint32_t count, uint32_t* outCount,
                      void* reserved) override;
  TResultCode GetSize(int64_t* outSize) override;
  TResultCode SetSize(int64_t size) override;

  // Host bytes held in chunks.
  std::uint64_t HostBytes() const { return std::uint64_t(ChunkCount) * EMU_CONTENT_CHUNK; }

 private:
  std::vector<std::uint8_t*> Chunks;
  std::uint32_t ChunkCount = 0;
  int64_t DataSize = 0;
};

// A new content stream of `size` bytes, or null.
TykBasSeekableStream* EmuCreateContentStream(std::uint64_t size);

bool EmuSetVfsAllocation(TEmuVfsNode* node, std::uint64_t bytes);
bool EmuCopyStreamData(TykBasSeekableStream* source, TykBasSeekableStream* target, std::uint64_t limit);
void EmuDropVfsContent(TEmuVfsNode* node);
bool EmuMakeVfsContentPrivate(TEmuVfsNode* node);
NTSTATUS EmuCreateVfsFileCopy(TEmuMachine* machine, const char* path, const void* buffer,
                              std::uint32_t length, std::uint32_t flags);
// A file over `buffer` (not copied) at `path`, named `name` (or the path's
// last component), its folders made as needed; `folderOut`, where given,
// receives the folder it was put in.
NTSTATUS EmuCreateVfsMemoryFile(TEmuMachine* machine, const char* path, const char* name,
                                const void* buffer, std::uint32_t length, std::uint64_t logicalSize,
                                std::uint32_t flags, TEmuVfsDirectory** folderOut = nullptr);
// The same file put straight into the folder `dir`.
NTSTATUS EmuAddVfsMemoryFile(TEmuMachine* machine, TEmuVfsDirectory* dir, const char* name,
                             const void* buffer, std::uint32_t length, std::uint64_t logicalSize,
                             std::uint32_t flags);
NTSTATUS EmuCreateVfsStreamFile(TEmuMachine* machine, const char* path, TykBasSeekableStream* stream,
                                std::uint32_t flags);
