// Content streams of file nodes, their charge to the volume, private copies
// and the routines that make files with content.
#include "machine/files/content_store.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// Allocations on a volume are made and charged in steps of this size.
constexpr std::uint64_t kPage = 4096;

// Null for a node that is in no folder, or in a folder without a volume; callers then have no
// quota to keep.
TEmuVfsVolume* VolumeOf(const TEmuVfsNode* node) {
  return node->Directory ? node->Directory->Volume : nullptr;
}

// Gives 0 for 0, 4096 for 1 and 4096 for 4096. The sum would wrap near the top of 64 bits, so
// callers compare with EMU_MAX_FILE_ALLOCATION first.
std::uint64_t RoundUp(std::uint64_t n) { return (n + kPage - 1) & ~(kPage - 1); }

// Resolves a path for the creating routines: folders made first, then the
// folder and the last component's name.
bool PrepareNewFile(TEmuMachine* machine, const char* path, TEmuVfsDirectory** dir,
                    const char** name, std::uint32_t* nameLength) {
  // The folders have to exist before the path can resolve to one. They stay in place even if the
  // file is refused below.
  EmuCreateDirectoryPath(machine, path, true);
  TEmuVfsNode* node = nullptr;
  const char* last = EmuResolveVfsPath(machine, path, dir, &node, nullptr);
  // A node already at this path is a refusal: the routines using this helper do not replace files.
  if (!last || node || !*dir) return false;
  *name = last;
  *nameLength = EmuVfsComponentLength(last, (*dir)->Volume != nullptr);
  // Text left after the component means that the path was not resolved down to its last name.
  if (*nameLength == 0 || *nameLength > EMU_VFS_MAX_NAME || last[*nameLength]) return false;
  return EmuVfsVolumeHasRoom(*dir);
}

}  // namespace

// ---------------------------------------------------------------------------
TEmuContentStream::~TEmuContentStream() {
  // Chunks come from calloc, so they go back with free; a null entry is a hole and needs no test.
  for (std::uint8_t* c : Chunks) std::free(c);
}

// A short read succeeds only if the caller can learn its length. With 100 bytes of data, reading
// 20 at offset 90 gives 10 and RC_PARTIAL_READ, or RC_END_OF_DATA when outCount is null.
TResultCode TEmuContentStream::ReadAt(int64_t offset, void* buffer, uint32_t count,
                                      uint32_t* outCount, void*) {
  if (offset < 0 || offset > DataSize) return RC_END_OF_DATA;
  const int64_t remaining = DataSize - offset;
  const uint32_t n = remaining >= count ? count : uint32_t(remaining);
  if (n < count && (n == 0 || !outCount)) return RC_END_OF_DATA;
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (uint32_t done = 0; done < n;) {
    const std::uint64_t at = std::uint64_t(offset) + done;
    const std::uint32_t within = std::uint32_t(at % EMU_CONTENT_CHUNK);
    std::uint32_t piece = EMU_CONTENT_CHUNK - within;
    if (piece > n - done) piece = n - done;
    // The index is in bounds because SetSize keeps one entry for every chunk up to DataSize. A
    // null entry was never written and reads as zeros.
    const std::uint8_t* chunk = Chunks[at / EMU_CONTENT_CHUNK];
    if (chunk)
      std::memcpy(out + done, chunk + within, piece);
    else
      std::memset(out + done, 0, piece);
    done += piece;
  }
  if (outCount) *outCount = n;
  return n < count ? RC_PARTIAL_READ : 0;
}

TResultCode TEmuContentStream::WriteAt(int64_t offset, const void* buffer, uint32_t count,
                                       uint32_t* outCount, void*) {
  // The offset is checked by itself first, so adding the 32-bit count cannot overflow.
  if (offset < 0 || std::uint64_t(offset) > EMU_MAX_FILE_ALLOCATION ||
      std::uint64_t(offset) + count > EMU_MAX_FILE_ALLOCATION)
    return RC_END_OF_DATA;
  const int64_t end = offset + int64_t(count);
  if (end > DataSize) {
    // Growing first gives the table an entry for each chunk the loop touches.
    TResultCode rc = SetSize(end);
    if (rc < 0) return rc;
  }
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  for (uint32_t done = 0; done < count;) {
    const std::uint64_t at = std::uint64_t(offset) + done;
    const std::uint32_t within = std::uint32_t(at % EMU_CONTENT_CHUNK);
    std::uint32_t piece = EMU_CONTENT_CHUNK - within;
    if (piece > count - done) piece = count - done;
    // A reference, so that a new chunk is stored in the table itself. It starts zeroed, which
    // keeps the bytes around the written piece the same as when it was a hole.
    std::uint8_t*& chunk = Chunks[at / EMU_CONTENT_CHUNK];
    if (!chunk) {
      chunk = static_cast<std::uint8_t*>(std::calloc(1, EMU_CONTENT_CHUNK));
      if (!chunk) return RC_OUT_OF_MEMORY;
      ++ChunkCount;
    }
    std::memcpy(chunk + within, in + done, piece);
    done += piece;
  }
  if (outCount) *outCount = count;
  return 0;
}

TResultCode TEmuContentStream::GetSize(int64_t* outSize) {
  *outSize = DataSize;
  return 0;
}

// Keeps the table at exactly the number of chunks the size needs. Growing adds null entries only,
// so a large empty file costs little memory until it is written.
TResultCode TEmuContentStream::SetSize(int64_t size) {
  if (size < 0) return RC_INVALID_PARAMETER;
  if (std::uint64_t(size) > EMU_MAX_FILE_ALLOCATION) return RC_SIZE_TOO_LARGE;
  const std::size_t chunks = std::size_t((std::uint64_t(size) + EMU_CONTENT_CHUNK - 1) / EMU_CONTENT_CHUNK);
  if (size < DataSize) {
    // Chunks wholly past the new end are freed here, and the resize below removes their dangling
    // entries.
    for (std::size_t i = chunks; i < Chunks.size(); ++i) {
      if (Chunks[i]) --ChunkCount;
      std::free(Chunks[i]);
    }
    // Bytes past the new end inside the last chunk read as zeros if the
    // stream grows again.
    const std::uint32_t within = std::uint32_t(std::uint64_t(size) % EMU_CONTENT_CHUNK);
    if (within && chunks && Chunks[chunks - 1])
      std::memset(Chunks[chunks - 1] + within, 0, EMU_CONTENT_CHUNK - within);
  }
  try {
    // Growing the table may throw; the error is returned with DataSize still at its old value.
    Chunks.resize(chunks, nullptr);
  } catch (...) {
    return RC_OUT_OF_MEMORY;
  }
  DataSize = size;
  if (Position > size) Position = size;
  return 0;
}

TykBasSeekableStream* EmuCreateContentStream(std::uint64_t size) {
  auto* stream = new (std::nothrow) TEmuContentStream();
  if (!stream) return nullptr;
  // A size above the signed range turns negative in the cast and is refused by SetSize as well.
  if (stream->SetSize(int64_t(size)) < 0) {
    delete stream;
    return nullptr;
  }
  return stream;
}

// ---------------------------------------------------------------------------
bool EmuSetVfsAllocation(TEmuVfsNode* node, std::uint64_t bytes) {
  // Sets how much storage a file holds and keeps its volume's UsedBytes in step. Node and volume
  // are changed only after the content could be resized, so a refused size leaves the charge as it
  // was.
  if (node->Type != EMU_VFS_FILE) return false;
  // An attached stream is resized to the exact byte count, without page rounding and without a
  // charge to the volume.
  if (node->Flags & EMU_VFS_ATTACHED_STREAM) {
    if ((node->Flags & EMU_VFS_READ_ONLY_CONTENT) || !node->Content ||
        bytes > EMU_MAX_FILE_ALLOCATION || node->Content->SetSize(int64_t(bytes)) < 0)
      return false;
    node->AllocatedBytes = bytes;
    return true;
  }
  TEmuVfsVolume* volume = VolumeOf(node);
  const bool charged = !(node->Flags & EMU_VFS_NOT_CHARGED);
  // Releasing everything works without a volume too. The credit stops at 0 instead of wrapping.
  if (bytes == 0) {
    if (node->Content && node->AllocatedBytes) {
      node->Content->SetSize(0);
      if (volume && charged)
        volume->UsedBytes = volume->UsedBytes >= node->AllocatedBytes ? volume->UsedBytes - node->AllocatedBytes : 0;
      node->AllocatedBytes = 0;
    }
    node->Flags &= ~EMU_VFS_MODIFIED;
    return true;
  }
  if (bytes > EMU_MAX_FILE_ALLOCATION) return false;
  // A request for 5000 bytes allocates and charges 8192.
  bytes = RoundUp(bytes);
  if (bytes == node->AllocatedBytes) return true;
  if (!volume) return false;
  // Only the growth needs room: going from 4096 to 8192 bytes takes 4096 of the quota. The
  // comparison before it keeps the subtraction from wrapping.
  if (charged && bytes > node->AllocatedBytes &&
      volume->UsedBytes + (bytes - node->AllocatedBytes) > volume->Quota)
    return false;
  if (!node->Content) {
    TykBasSeekableStream* stream = EmuCreateContentStream(bytes);
    if (!stream) return false;
    node->Content = stream;
    // This flag makes EmuDropVfsContent and EmuMakeVfsContentPrivate delete the stream later.
    node->Flags |= EMU_VFS_OWNED_CONTENT;
  } else if (node->Content->SetSize(int64_t(bytes)) < 0) {
    return false;
  }
  if (charged) {
    // The new amount is added before the old one is taken off: with 8192 used, growing a node from
    // 4096 to 12288 gives 20480, then 16384.
    volume->UsedBytes += bytes;
    volume->UsedBytes = volume->UsedBytes >= node->AllocatedBytes ? volume->UsedBytes - node->AllocatedBytes : 0;
  }
  node->AllocatedBytes = bytes;
  return true;
}

// Copies from the start of the source, at most limit bytes. The target is resized to the copied
// length, except that an empty copy leaves it untouched. After a failure it may hold part of the
// data, so the caller has to discard it.
bool EmuCopyStreamData(TykBasSeekableStream* source, TykBasSeekableStream* target, std::uint64_t limit) {
  int64_t size = 0;
  if (source->GetSize(&size) < 0 || size < 0) return false;
  std::uint64_t count = std::uint64_t(size) < limit ? std::uint64_t(size) : limit;
  if (count == 0) return true;
  if (target->SetSize(int64_t(count)) < 0) return false;
  constexpr std::uint32_t kPiece = 32768;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kPiece]);
  if (!buffer) return false;
  for (std::uint64_t done = 0; done < count;) {
    const std::uint32_t n = count - done < kPiece ? std::uint32_t(count - done) : kPiece;
    std::uint32_t got = 0, put = 0;
    // The size was asked for beforehand, so a short piece means the copy would be incomplete and
    // counts as a failure.
    if (source->ReadAt(int64_t(done), buffer.get(), n, &got, nullptr) < 0 || got != n) return false;
    if (target->WriteAt(int64_t(done), buffer.get(), n, &put, nullptr) < 0 || put != n) return false;
    done += n;
  }
  return true;
}

// Deletes the stream only if the node owns it; otherwise just the pointer is cleared. The volume's
// UsedBytes is not changed here, so a caller that wants the charge returned has to see to it.
void EmuDropVfsContent(TEmuVfsNode* node) {
  if ((node->Flags & EMU_VFS_OWNED_CONTENT) && node->Content) delete node->Content;
  node->Content = nullptr;
  node->Flags &= ~(EMU_VFS_SHARED_CONTENT | EMU_VFS_READ_ONLY_CONTENT | EMU_VFS_OWNED_CONTENT |
                   EMU_VFS_ATTACHED_STREAM | EMU_VFS_NOT_CHARGED);
  node->AllocatedBytes = 0;
}

// Replaces the content by a copy the node owns, can write to and is charged for. The node stays
// untouched until the copy is complete, so a refusal leaves it usable as before.
bool EmuMakeVfsContentPrivate(TEmuVfsNode* node) {
  // Content in use by an image section must not be swapped from under it.
  if (node->ImageSectionCount > 0) return false;
  if (node->Size > EMU_MAX_FILE_ALLOCATION) return false;
  const std::uint64_t rounded = RoundUp(node->Size);
  TEmuVfsVolume* volume = VolumeOf(node);
  // The copy is charged like any content; a volume without room refuses it.
  if (volume && volume->UsedBytes + rounded > volume->Quota) return false;
  TykBasSeekableStream* fresh = EmuCreateContentStream(rounded);
  if (!fresh) return false;
  // The copy sets the new stream to the source's size, so it is brought back to the rounded size
  // afterwards. With 100 stored bytes and a Size of 10000 the stream ends at 12288, zeros after
  // the first 100.
  if (node->Content && (!EmuCopyStreamData(node->Content, fresh, EMU_MAX_FILE_ALLOCATION) ||
                        fresh->SetSize(int64_t(rounded)) < 0)) {
    delete fresh;
    return false;
  }
  if ((node->Flags & EMU_VFS_OWNED_CONTENT) && node->Content) delete node->Content;
  // Charged bytes a node already had go back before the copy is charged.
  if (volume && !(node->Flags & EMU_VFS_NOT_CHARGED))
    volume->UsedBytes = volume->UsedBytes >= node->AllocatedBytes ? volume->UsedBytes - node->AllocatedBytes : 0;
  node->Content = fresh;
  node->AllocatedBytes = rounded;
  // The sparse-tail mark goes as well, because the new stream really covers the whole of Size.
  node->Flags &= ~(EMU_VFS_SHARED_CONTENT | EMU_VFS_READ_ONLY_CONTENT | EMU_VFS_ATTACHED_STREAM |
                   EMU_VFS_NOT_CHARGED | EMU_VFS_SPARSE_TAIL);
  node->Flags |= EMU_VFS_OWNED_CONTENT;
  if (volume) volume->UsedBytes += rounded;
  return true;
}

// ---------------------------------------------------------------------------
NTSTATUS EmuCreateVfsFileCopy(TEmuMachine* machine, const char* path, const void* buffer,
                              std::uint32_t length, std::uint32_t flags) {
  TEmuVfsDirectory* dir = nullptr;
  const char* name = nullptr;
  std::uint32_t nameLength = 0;
  if (!PrepareNewFile(machine, path, &dir, &name, &nameLength)) return STATUS_UNSUCCESSFUL;
  // The name points into the caller's path, so the node must not be marked as borrowing it.
  TEmuVfsNode* node = EmuNewVfsNode(EMU_VFS_FILE, name, nameLength, flags & ~EMU_VFS_BORROWED_NAME);
  if (!node) return STATUS_UNSUCCESSFUL;
  EmuStampNewVfsNode(machine, node);
  EmuAppendVfsNode(dir, node);
  // EmuSetVfsAllocation finds the volume through the node's folder, so the node has to be appended
  // before this call.
  if (!EmuSetVfsAllocation(node, length)) return STATUS_UNSUCCESSFUL;
  if (length) {
    std::uint32_t put = 0;
    if (!node->Content || node->Content->WriteAt(0, buffer, length, &put, nullptr) < 0 || put != length)
      return STATUS_UNSUCCESSFUL;
  }
  // Size is the exact length, while the allocation was rounded up: 5000 against 8192.
  node->Size = length;
  return 0;
}

NTSTATUS EmuCreateVfsMemoryFile(TEmuMachine* machine, const char* path, const char* name,
                                const void* buffer, std::uint32_t length, std::uint64_t logicalSize,
                                std::uint32_t flags, TEmuVfsDirectory** folderOut) {
  EmuCreateDirectoryPath(machine, path, true);
  TEmuVfsDirectory* dir = nullptr;
  TEmuVfsNode* existing = nullptr;
  const char* last = EmuResolveVfsPath(machine, path, &dir, &existing, nullptr);
  if (!last || !dir) return STATUS_UNSUCCESSFUL;
  if (folderOut) *folderOut = dir;
  // A given name replaces the last component of the path; the path then only selects the folder.
  return EmuAddVfsMemoryFile(machine, dir, name ? name : last, buffer, length, logicalSize, flags);
}

NTSTATUS EmuAddVfsMemoryFile(TEmuMachine* machine, TEmuVfsDirectory* dir, const char* nodeName,
                             const void* buffer, std::uint32_t length, std::uint64_t logicalSize,
                             std::uint32_t flags) {
  if (!EmuVfsVolumeHasRoom(dir)) return STATUS_UNSUCCESSFUL;
  // Counting stops one past the limit, which is enough to tell that a name is too long.
  const std::uint32_t nameLength = std::uint32_t(strnlen(nodeName, EMU_VFS_MAX_NAME + 1));
  if (nameLength == 0 || nameLength > EMU_VFS_MAX_NAME) return STATUS_UNSUCCESSFUL;
  auto* stream = new (std::nothrow) TykBasMemoryStream();
  if (!stream) return STATUS_UNSUCCESSFUL;
  stream->AttachBuffer(const_cast<void*>(buffer), length, length);
  // The node owns the stream object made here, and its bytes do not count against the volume's
  // quota.
  TEmuVfsNode* node = EmuNewVfsNode(EMU_VFS_FILE, nodeName, nameLength,
                                    (flags & ~EMU_VFS_BORROWED_NAME) | EMU_VFS_OWNED_CONTENT | EMU_VFS_NOT_CHARGED);
  if (!node) {
    delete stream;
    return STATUS_UNSUCCESSFUL;
  }
  node->Content = stream;
  EmuStampNewVfsNode(machine, node);
  // A logical size beyond the buffer is recorded in Size alone, and the flag marks that the stream
  // is shorter. A smaller one is ignored in favour of the buffer's length.
  if (logicalSize > length) {
    node->Size = logicalSize;
    node->Flags |= EMU_VFS_SPARSE_TAIL;
  } else {
    node->Size = length;
  }
  EmuAppendVfsNode(dir, node);
  return 0;
}

// The refusals come before the stream is attached, so after a failure it is still the caller's to
// release.
NTSTATUS EmuCreateVfsStreamFile(TEmuMachine* machine, const char* path, TykBasSeekableStream* stream,
                                std::uint32_t flags) {
  TEmuVfsDirectory* dir = nullptr;
  const char* name = nullptr;
  std::uint32_t nameLength = 0;
  if (!PrepareNewFile(machine, path, &dir, &name, &nameLength)) return STATUS_UNSUCCESSFUL;
  TEmuVfsNode* node = EmuNewVfsNode(EMU_VFS_FILE, name, nameLength,
                                    (flags & ~EMU_VFS_BORROWED_NAME) | 0x3000000u);
  if (!node) return STATUS_UNSUCCESSFUL;
  EmuStampNewVfsNode(machine, node);
  node->Content = stream;
  int64_t size = 0;
  // Size and AllocatedBytes both take the stream's exact size, without page rounding. A null
  // stream, or one that cannot tell its size, leaves them as the new node had them.
  if (stream && stream->GetSize(&size) >= 0 && size >= 0) node->Size = node->AllocatedBytes = std::uint64_t(size);
  EmuAppendVfsNode(dir, node);
  return 0;
}
