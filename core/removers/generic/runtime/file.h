// Files as streams: TykBasFile opens a file by path, TykBasVirtualFile is a
// temporary file under \SystemRoot\Temp that disappears when closed. Both sit
// on the NT file calls of the platform layer.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/nt_types.h"
#include "runtime/stream.h"

class TykBasFileImplementation : public TykBasSeekableStream {
 public:
  TykBasFileImplementation() = default;
  ~TykBasFileImplementation() override;

  bool IsOpen() const override { return Handle != nullptr; }
  bool IsMarked() const override { return false; }
  bool CanRead() const override { return IsOpen() && (AccessFlags & 2); }
  bool CanWrite() const override { return IsOpen() && (AccessFlags & 4); }
  bool IsFile() const override { return true; }

  // A negative offset gives RC_END_OF_DATA (as for memory streams): the NT
  // calls would read -1 and -2 as "end of file" and "current position".
  TResultCode ReadAt(int64_t offset, void* buffer, uint32_t count, uint32_t* outCount,
                     void* reserved) override;
  TResultCode WriteAt(int64_t offset, const void* buffer, uint32_t count, uint32_t* outCount,
                      void* reserved) override;
  TResultCode GetSize(int64_t* outSize) override;
  TResultCode SetSize(int64_t size) override;

  // Slot 18: closes the handle when present; returns 0.
  virtual TResultCode Close();

  HANDLE NativeHandle() const { return Handle; }
  uint32_t Access() const { return AccessFlags; }

  // While kept, the file's first kHeadBytes are read once, by the first
  // read that lies within them, and every later read within them is served
  // from that copy, as is the size after it was first asked; a write, a
  // size change or Close through this object drops both. For a file nothing else changes meanwhile (a scan's, whose
  // kind probe, header reader and family check read the same first bytes).
  static constexpr uint32_t kHeadBytes = 4096;
  void KeepHead(bool keep);

 protected:
  uint32_t AccessFlags = 0;
  HANDLE Handle = nullptr;

 private:
  TResultCode ReadFromHead(int64_t offset, void* buffer, uint32_t count, uint32_t* outCount, bool* served);
  bool HeadKept = false;
  bool HeadRead = false;
  uint32_t HeadSize = 0;  // bytes the file had there (fewer at its end)
  int64_t KeptSize = -1;  // the file's size once asked, while kept
  std::unique_ptr<uint8_t[]> Head;
};

// Access flags of Open: 1 read attributes, 2 read, 4 write, 8 delete,
// 0x10 execute, 0x20 change the access list, 0x40 change the owner.
// Share flags: 1 read, 2 write, 4 delete. Option flags: 1 delete on close,
// 2 asynchronous handle, 4 random access, 8 sequential only.
inline constexpr uint32_t TYK_ACCESS_READ_ATTRIBUTES = 0x01;
inline constexpr uint32_t TYK_ACCESS_READ = 0x02;
inline constexpr uint32_t TYK_ACCESS_WRITE = 0x04;
inline constexpr uint32_t TYK_ACCESS_READ_WRITE = TYK_ACCESS_READ | TYK_ACCESS_WRITE;
inline constexpr uint32_t TYK_ACCESS_DELETE = 0x08;
inline constexpr uint32_t TYK_SHARE_READ = 0x01;
inline constexpr uint32_t TYK_SHARE_WRITE = 0x02;
inline constexpr uint32_t TYK_SHARE_DELETE = 0x04;
inline constexpr uint32_t TYK_SHARE_ALL = TYK_SHARE_READ | TYK_SHARE_WRITE | TYK_SHARE_DELETE;
inline constexpr uint32_t TYK_OPTION_DELETE_ON_CLOSE = 0x01;
// A new file created with this option is a short-lived one of the program's
// own (FILE_ATTRIBUTE_TEMPORARY): readable by its owner only.
inline constexpr uint32_t TYK_OPTION_SHORT_LIVED = 0x10;
enum TykBasDisposition : uint32_t {
  TYK_CREATE_NEW = 0,         // FILE_CREATE
  TYK_CREATE_ALWAYS = 1,      // FILE_OVERWRITE_IF
  TYK_OPEN_EXISTING = 2,      // FILE_OPEN
  TYK_OPEN_ALWAYS = 3,        // FILE_OPEN_IF
  TYK_TRUNCATE_EXISTING = 4,  // FILE_OVERWRITE
                              // anything else: FILE_SUPERSEDE
};

class TykBasFile : public TykBasFileImplementation {
 public:
  TykBasFile() = default;
  ~TykBasFile() override;

  bool IsMarked() const override { return Marked; }

  // Opens a path: "\??\..." and '\' followed by a letter are NT paths used as
  // they are, anything else is a DOS path converted first. An open handle is
  // closed first; a failed open leaves none. Returns 0 or the mapped error.
  TResultCode Open(const char16_t* path, uint32_t dispositionKind, uint32_t accessFlags,
                   uint32_t shareFlags, uint32_t optionFlags);
  // Takes a handle opened elsewhere (a relative open, say) with the access
  // flags it was opened for; an open handle is closed first. The file
  // closes it.
  void Adopt(HANDLE handle, uint32_t accessFlags);

 private:
  bool Marked = false;
};

class TykBasVirtualFile : public TykBasFileImplementation {
 public:
  TykBasVirtualFile() { Path[0] = 0; }
  ~TykBasVirtualFile() override;

  // Creates a new temporary file \SystemRoot\Temp\tykXXXX.tmp of the given
  // size, open for reading and writing and shared with nobody; an open one is
  // closed (and so removed) first. RC_ALREADY_EXISTS when 256 names failed.
  TResultCode Create(int64_t initialSize);
  // Marks the file for deletion, then closes it.
  TResultCode Close() override;

  const char16_t* FilePath() const { return Path; }

 private:
  char16_t Path[260];
};

// The result code for a failed NT call of the file classes.
TResultCode MapNtStatus(NTSTATUS status);
