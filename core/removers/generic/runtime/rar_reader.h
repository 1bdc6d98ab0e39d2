// Lists the stored (uncompressed) members of a RAR archive of format
// versions 1.5 to 4 (blocks with a 7-byte base header) and copies their bytes
// out. Nothing is decompressed and no CRC is checked: the reader only has to
// hand the scan driver the member bytes that a family's signatures look at.
//
// Every field is read byte by byte from the source stream; every size taken
// from the archive is checked against the source's size before it moves the
// walk or sizes a copy, so a hostile archive ends the listing in time and
// memory bounded by the archive's own size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/result_codes.h"
#include "runtime/stream.h"

// Block types of the 1.5-4 format.
inline constexpr uint8_t RAR_BLOCK_MARKER = 0x72;
inline constexpr uint8_t RAR_BLOCK_MAIN = 0x73;
inline constexpr uint8_t RAR_BLOCK_FILE = 0x74;
inline constexpr uint8_t RAR_BLOCK_END = 0x7B;

// HEAD_FLAGS bits.
inline constexpr uint16_t RAR_FLAG_SPLIT_BEFORE = 0x0001;  // continued from the previous volume
inline constexpr uint16_t RAR_FLAG_SPLIT_AFTER = 0x0002;   // continued in the next volume
inline constexpr uint16_t RAR_FLAG_ENCRYPTED = 0x0004;
inline constexpr uint16_t RAR_FLAG_DIRECTORY = 0x00E0;     // all three bits set
inline constexpr uint16_t RAR_FLAG_LARGE = 0x0100;         // 64-bit sizes: high halves follow ATTR
inline constexpr uint16_t RAR_FLAG_LONG_BLOCK = 0x8000;    // a u32 ADD_SIZE of data follows

inline constexpr uint8_t RAR_METHOD_STORED = 0x30;
inline constexpr uint32_t RAR_BASE_HEADER_SIZE = 7;
inline constexpr uint32_t RAR_MAIN_HEADER_SIZE = 13;
inline constexpr uint32_t RAR_FILE_HEADER_SIZE = 32;  // fixed part before the name
inline constexpr uint32_t RAR_MAX_NAME = 260;         // longer names are skipped

// Largest member the reader hands out. Members are copied whole into memory
// for scanning, so a bigger stored member is skipped rather than letting a
// size field drive a huge allocation. Real stored executables sit far below.
inline constexpr uint64_t RAR_MAX_MEMBER_SIZE = 256ull * 1024 * 1024;

// Piece size of the copy in ExtractFile.
inline constexpr uint32_t RAR_COPY_PIECE = 4096;

// The fixed 32 bytes of a file block, decoded field by field.
struct TRarFileHeader {
  uint16_t HeadCrc = 0;
  uint8_t HeadType = 0;
  uint16_t HeadFlags = 0;
  uint16_t HeadSize = 0;
  uint32_t PackSize = 0;
  uint32_t UnpSize = 0;
  uint8_t HostOs = 0;
  uint32_t FileCrc = 0;
  uint32_t FileTime = 0;
  uint8_t UnpVer = 0;
  uint8_t Method = 0;
  uint16_t NameSize = 0;
  uint32_t Attributes = 0;

  static TRarFileHeader Decode(const uint8_t (&raw)[RAR_FILE_HEADER_SIZE]);
};

class TRarReader {
 public:
  TRarReader();
  TRarReader(const TRarReader&) = delete;
  TRarReader& operator=(const TRarReader&) = delete;

  // Checks the marker and the main header. Returns 0, the read error (a file
  // too short for them gives RC_END_OF_DATA), or RC_BAD_FORMAT. The source is
  // not owned and must outlive the reader's use of it.
  TResultCode Open(TykBasSeekableStream* source);

  // Moves to the next stored member. Copies its name (at most nameSize - 1
  // characters and a zero) and gives its size. Returns 0, RC_NO_MORE_FILES at
  // the end of the archive, on a read failure or on a damaged block (the
  // members before the damage have been listed), or the read error of the
  // member's name. Once it has returned RC_NO_MORE_FILES it keeps doing so.
  TResultCode NextFile(char16_t* name, size_t nameSize, uint64_t* outUnpackedSize);

  // Appends the current member's bytes to the target at its position.
  // Returns 0 when every byte was copied, the failure of a read or write,
  // RC_END_OF_DATA when the source ends inside the member's data (the target
  // then holds only a prefix and must not be used), or RC_INVALID_OPERATION
  // when no member is current.
  TResultCode ExtractFile(TykBasStream* target);

  // Forgets the source. Returns 0.
  TResultCode Close();

  // The current member, valid after NextFile returned 0.
  const TRarFileHeader& FileHeader() const { return Header; }
  const char16_t* Name() const { return NameText; }
  uint64_t UnpackedSize() const { return UnpackedBytes; }
  uint32_t Attributes() const { return AttributeBits; }
  uint16_t Flags() const { return FlagBits; }

 private:
  TResultCode ReadExact(uint64_t offset, void* buffer, uint32_t count);
  // Moves the walk to `next`. False when that position lies outside the
  // source or does not lie beyond every block read so far.
  bool MoveForward(uint64_t next);

  TykBasSeekableStream* Source = nullptr;
  uint64_t SourceSize = 0;
  TRarFileHeader Header;
  uint64_t Position = 0;        // start of the current block
  uint64_t UnpackedBytes = 0;
  uint64_t PackedBytes = 0;
  char16_t NameText[RAR_MAX_NAME + 1] = {};
  uint32_t AttributeBits = 0;
  uint16_t FlagBits = 0;
  uint16_t HeaderSize = 0;      // HEAD_SIZE of the current block
  uint64_t Furthest = 0;        // furthest block position read by the walk
  bool HaveMember = false;
  bool Ended = false;
};
