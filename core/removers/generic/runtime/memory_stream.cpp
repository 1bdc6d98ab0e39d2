/*
 * Keeps a stream's bytes in one memory block that is either owned and growable or attached from
 * the caller and fixed in capacity. WriteAt and SetSize get room through Grow, which may move the
 * data, so pointers into the block do not outlive those calls. DataSize marks the valid bytes and
 * CapacityBytes the room.
 */
#include <cstdlib>
#include <cstring>
#include <limits>

#include "runtime/stream.h"

TykBasMemoryStream::~TykBasMemoryStream() {
  if (OwnsBufferFlag) std::free(Buffer);
}

TResultCode TykBasMemoryStream::Grow(int64_t n) {
  if (CapacityBytes >= n) return 0;
  // An attached buffer belongs to the caller and cannot be replaced; only writes within its
  // capacity succeed.
  if (!OwnsBufferFlag && Buffer) return RC_BUFFER_NOT_OWNED;
  int64_t capacity = CapacityBytes > 1024 ? CapacityBytes : 1024;
  // Doubling keeps repeated small appends cheap: from empty, a need of 3000 goes 1024, 2048, 4096.
  while (capacity < n) {
    // Another doubling would overflow, so the exact need is used.
    if (capacity > std::numeric_limits<int64_t>::max() / 2) {
      capacity = n;
      break;
    }
    capacity *= 2;
  }
  if (static_cast<uint64_t>(capacity) > std::numeric_limits<size_t>::max()) return RC_SIZE_TOO_LARGE;
  auto* fresh = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity)));
  if (!fresh) return RC_OUT_OF_MEMORY;
  if (DataSize > 0) std::memcpy(fresh, Buffer, static_cast<size_t>(DataSize));
  // Freed only after the copy; a failed allocation returns earlier with the old data intact.
  if (OwnsBufferFlag) std::free(Buffer);
  Buffer = fresh;
  CapacityBytes = capacity;
  OwnsBufferFlag = true;
  return 0;
}

TResultCode TykBasMemoryStream::ReadAt(int64_t offset, void* buffer, uint32_t count,
                                       uint32_t* outCount, void*) {
  if (offset < 0 || offset > DataSize) return RC_END_OF_DATA;
  int64_t remaining = DataSize - offset;
  if (remaining >= count) {
    if (count) std::memcpy(buffer, Buffer + offset, count);
    if (outCount) *outCount = count;
    return 0;
  }
  // A short read is reported only to a caller that can receive its length.
  if (remaining == 0 || !outCount) return RC_END_OF_DATA;
  std::memcpy(buffer, Buffer + offset, static_cast<size_t>(remaining));
  *outCount = static_cast<uint32_t>(remaining);
  return RC_PARTIAL_READ;
}

TResultCode TykBasMemoryStream::WriteAt(int64_t offset, const void* buffer, uint32_t count,
                                        uint32_t* outCount, void*) {
  int64_t end;
  if (offset < 0 || __builtin_add_overflow(offset, static_cast<int64_t>(count), &end))
    return RC_END_OF_DATA;
  TResultCode rc = Grow(end);
  if (rc < 0) return rc;
  // Bytes between the old end and the offset are zeroed so no stale heap
  // content ever becomes stream data.
  if (offset > DataSize) std::memset(Buffer + DataSize, 0, static_cast<size_t>(offset - DataSize));
  if (count) std::memcpy(Buffer + offset, buffer, count);
  if (outCount) *outCount = count;
  if (end > DataSize) DataSize = end;
  return 0;
}

TResultCode TykBasMemoryStream::GetSize(int64_t* outSize) {
  *outSize = DataSize;
  return 0;
}

TResultCode TykBasMemoryStream::SetSize(int64_t size) {
  if (size < 0) return RC_INVALID_PARAMETER;
  if (CapacityBytes < size) {
    TResultCode rc = Grow(size);
    if (rc < 0) return rc;
  }
  if (size > DataSize) std::memset(Buffer + DataSize, 0, static_cast<size_t>(size - DataSize));
  DataSize = size;
  // Shrinking must not leave the position past the end.
  if (Position > size) Position = size;
  return 0;
}

void TykBasMemoryStream::AttachBuffer(void* buffer, int64_t size, int64_t capacity) {
  if (OwnsBufferFlag) std::free(Buffer);
  Buffer = static_cast<uint8_t*>(buffer);
  DataSize = size;
  CapacityBytes = capacity;
  Position = 0;
  // The destructor and Grow will not free this block; the caller must keep it alive while
  // attached.
  OwnsBufferFlag = false;
}
