// The stream family every subsystem reads and writes through.
//
//   TykBasStream <- TykBasSeekableStream <- { TykBasMemoryStream,
//                                             TykBasFileImplementation <- { TykBasFile,
//                                                                           TykBasVirtualFile } }
//
// The virtual operations are declared in one fixed slot order for the whole
// family; do not reorder them. Every operation returns a TResultCode and
// nothing throws. The trailing `reserved` argument of the four I/O operations
// is always passed as null and never read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/result_codes.h"

class TykBasStream {
 public:
  TykBasStream() = default;
  TykBasStream(const TykBasStream&) = delete;
  TykBasStream& operator=(const TykBasStream&) = delete;

  // Slots 1-10.
  virtual ~TykBasStream() = default;
  virtual bool IsOpen() const = 0;
  virtual bool IsMarked() const = 0;
  virtual bool CanRead() const { return false; }
  virtual bool CanWrite() const { return false; }
  virtual TResultCode Read(void* buffer, uint32_t count, uint32_t* outCount, void* reserved) = 0;
  virtual TResultCode Write(const void* buffer, uint32_t count, uint32_t* outCount,
                            void* reserved) = 0;
  virtual bool IsFile() const { return false; }
  virtual TResultCode ReservedOp1() { return RC_NOT_IMPLEMENTED; }
  virtual TResultCode ReservedOp2() { return RC_NOT_IMPLEMENTED; }
};

class TykBasSeekableStream : public TykBasStream {
 public:
  // Read and Write work at the position: a negative result is returned
  // unchanged; otherwise the position advances by the out count when one was
  // asked for, else by the count asked, and the result (RC_PARTIAL_READ too)
  // is returned.
  TResultCode Read(void* buffer, uint32_t count, uint32_t* outCount, void* reserved) override;
  TResultCode Write(const void* buffer, uint32_t count, uint32_t* outCount,
                    void* reserved) override;

  // Slots 11-17.
  virtual TResultCode ReadAt(int64_t offset, void* buffer, uint32_t count, uint32_t* outCount,
                             void* reserved) = 0;
  virtual TResultCode WriteAt(int64_t offset, const void* buffer, uint32_t count,
                              uint32_t* outCount, void* reserved) = 0;
  virtual TResultCode GetPosition(int64_t* outPosition);
  // origin 0: from the start, 1: from the position, 2: from the end.
  virtual TResultCode Seek(int64_t offset, uint32_t origin);
  virtual TResultCode GetSize(int64_t* outSize) = 0;
  virtual TResultCode SetSize(int64_t size) = 0;
  virtual TResultCode ReservedOp3() { return RC_NOT_IMPLEMENTED; }

 protected:
  int64_t Position = 0;
};

// A growable heap buffer. A buffer given with AttachBuffer is borrowed: the
// stream never frees it and cannot grow it.
class TykBasMemoryStream : public TykBasSeekableStream {
 public:
  TykBasMemoryStream() = default;
  ~TykBasMemoryStream() override;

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

  // Makes room for n bytes (capacity starts at 1024 and doubles).
  TResultCode Grow(int64_t n);
  void AttachBuffer(void* buffer, int64_t size, int64_t capacity);

  const uint8_t* Data() const { return Buffer; }
  uint8_t* Data() { return Buffer; }
  int64_t Size() const { return DataSize; }
  int64_t Capacity() const { return CapacityBytes; }
  bool OwnsBuffer() const { return OwnsBufferFlag; }

 private:
  bool OwnsBufferFlag = true;
  uint8_t* Buffer = nullptr;
  int64_t DataSize = 0;
  int64_t CapacityBytes = 0;
};
