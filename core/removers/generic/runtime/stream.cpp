/*
 * Keeps the position for the seekable streams: Read and Write hand it to the derived class's
 * ReadAt and WriteAt and advance it on success, while Seek sets it outright.
 */
#include "runtime/stream.h"

TResultCode TykBasSeekableStream::Read(void* buffer, uint32_t count, uint32_t* outCount,
                                       void* reserved) {
  TResultCode rc = ReadAt(Position, buffer, count, outCount, reserved);
  if (rc < 0) return rc;
  Position += outCount ? *outCount : count;
  return rc;
}

TResultCode TykBasSeekableStream::Write(const void* buffer, uint32_t count, uint32_t* outCount,
                                        void* reserved) {
  TResultCode rc = WriteAt(Position, buffer, count, outCount, reserved);
  if (rc < 0) return rc;
  Position += outCount ? *outCount : count;
  return rc;
}

TResultCode TykBasSeekableStream::GetPosition(int64_t* outPosition) {
  *outPosition = Position;
  return 0;
}

TResultCode TykBasSeekableStream::Seek(int64_t offset, uint32_t origin) {
  int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = Position; break;
    case 2: {
      TResultCode rc = GetSize(&base);
      if (rc < 0) return rc;
      break;
    }
    default: return RC_INVALID_PARAMETER;
  }
  int64_t target;
  // The checked addition catches a sum beyond 64 bits. Both failures return before Position
  // changes, and a target past the end is accepted here.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return RC_NEGATIVE_SEEK;
  Position = target;
  return 0;
}
