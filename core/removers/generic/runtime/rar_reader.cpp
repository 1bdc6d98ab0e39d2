#include "runtime/rar_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/le_bytes.h"

namespace {

constexpr uint8_t kMarker[RAR_BASE_HEADER_SIZE] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};

// Size of the high halves of PACK_SIZE and UNP_SIZE in a large file block.
constexpr uint32_t kHighSizesBytes = 8;


bool AddU64(uint64_t a, uint64_t b, uint64_t* sum) { return !__builtin_add_overflow(a, b, sum); }

}  // namespace

TRarFileHeader TRarFileHeader::Decode(const uint8_t (&raw)[RAR_FILE_HEADER_SIZE]) {
  TRarFileHeader h;
  h.HeadCrc = LoadLe16(raw + 0);
  h.HeadType = raw[2];
  h.HeadFlags = LoadLe16(raw + 3);
  h.HeadSize = LoadLe16(raw + 5);
  h.PackSize = LoadLe32(raw + 7);
  h.UnpSize = LoadLe32(raw + 11);
  h.HostOs = raw[15];
  h.FileCrc = LoadLe32(raw + 16);
  h.FileTime = LoadLe32(raw + 20);
  h.UnpVer = raw[24];
  h.Method = raw[25];
  h.NameSize = LoadLe16(raw + 26);
  h.Attributes = LoadLe32(raw + 28);
  return h;
}

TRarReader::TRarReader() = default;

TResultCode TRarReader::ReadExact(uint64_t offset, void* buffer, uint32_t count) {
  uint64_t end;
  if (!AddU64(offset, count, &end) || end > SourceSize) return RC_END_OF_DATA;
  uint32_t got = 0;
  TResultCode rc = Source->ReadAt(static_cast<int64_t>(offset), buffer, count, &got, nullptr);
  if (RcFailed(rc)) return rc;
  // A short read is success for the stream but leaves part of the buffer
  // unread: never hand such bytes on as archive data.
  if (got != count) return RC_END_OF_DATA;
  return 0;
}

bool TRarReader::MoveForward(uint64_t next) {
  // Each block must lie beyond every block already read: a walk that can go
  // back could visit the same blocks for ever.
  if (next <= Furthest || next >= SourceSize) return false;
  Position = next;
  Furthest = next;
  return true;
}

TResultCode TRarReader::Open(TykBasSeekableStream* source) {
  Close();
  if (!source) return RC_INVALID_PARAMETER;
  int64_t size = 0;
  TResultCode rc = source->GetSize(&size);
  if (RcFailed(rc)) return rc;
  if (size < 0) return RC_BAD_FORMAT;
  Source = source;
  SourceSize = static_cast<uint64_t>(size);
  auto fail = [this](TResultCode code) {
    Close();
    return code;
  };

  uint8_t marker[RAR_BASE_HEADER_SIZE];
  rc = ReadExact(0, marker, sizeof marker);
  if (RcFailed(rc)) return fail(rc);
  if (std::memcmp(marker, kMarker, sizeof marker) != 0) return fail(RC_BAD_FORMAT);
  uint64_t mainPos = LoadLe16(marker + 5);

  uint8_t main[RAR_MAIN_HEADER_SIZE];
  rc = ReadExact(mainPos, main, sizeof main);
  if (RcFailed(rc)) return fail(rc);
  if (main[2] != RAR_BLOCK_MAIN) return fail(RC_BAD_FORMAT);
  uint16_t mainSize = LoadLe16(main + 5);
  // A main header shorter than a base header would leave the walk standing
  // on it.
  if (mainSize < RAR_BASE_HEADER_SIZE) return fail(RC_BAD_FORMAT);

  Furthest = mainPos;
  Position = mainPos + mainSize;
  HeaderSize = 0;
  PackedBytes = 0;
  return 0;
}

TResultCode TRarReader::NextFile(char16_t* name, size_t nameSize, uint64_t* outUnpackedSize) {
  HaveMember = false;
  if (outUnpackedSize) *outUnpackedSize = 0;
  if (name && nameSize) name[0] = 0;
  if (!Source || Ended) return RC_NO_MORE_FILES;

  auto end = [this]() {
    Ended = true;
    HeaderSize = 0;
    PackedBytes = 0;
    UnpackedBytes = 0;
    return RC_NO_MORE_FILES;
  };

  uint64_t next;
  if (!AddU64(Position, uint64_t{HeaderSize} + PackedBytes, &next)) return end();
  HeaderSize = 0;
  PackedBytes = 0;
  UnpackedBytes = 0;
  bool forward = true;
  bool steppedBack = false;

  for (;;) {
    if (forward) {
      if (!MoveForward(next)) return end();
      steppedBack = false;
    }
    forward = true;

    uint8_t raw[RAR_FILE_HEADER_SIZE] = {};
    if (RcFailed(ReadExact(Position, raw, RAR_BASE_HEADER_SIZE))) return end();
    uint8_t type = raw[2];
    uint16_t flags = LoadLe16(raw + 3);
    uint16_t size = LoadLe16(raw + 5);

    if (type == RAR_BLOCK_END) return end();
    HeaderSize = size;

    if (raw[0] == 0x00 && raw[1] == 0x6C && raw[2] == 0x00) {
      // Seven bytes that are no block: read the block header again seven
      // bytes earlier. Allowed once per block reached going forward, and the
      // walk must then move past this point, so it cannot circle.
      if (steppedBack || Position < RAR_BASE_HEADER_SIZE) return end();
      Position -= RAR_BASE_HEADER_SIZE;
      steppedBack = true;
      forward = false;
      continue;
    }

    // A header shorter than the base header cannot be a block (and a size of
    // 0 would keep the walk in place); a type outside the format's range
    // means the walk has lost the block chain.
    if (size < RAR_BASE_HEADER_SIZE || type < RAR_BLOCK_MARKER || type > RAR_BLOCK_END)
      return end();

    if (type != RAR_BLOCK_FILE) {
      uint64_t step = size;
      if (flags & RAR_FLAG_LONG_BLOCK) {
        uint8_t add[4];
        if (RcFailed(ReadExact(Position + RAR_BASE_HEADER_SIZE, add, sizeof add))) return end();
        step += LoadLe32(add);
      }
      if (!AddU64(Position, step, &next)) return end();
      continue;
    }

    // File block.
    if (size < RAR_FILE_HEADER_SIZE) return end();
    if (RcFailed(ReadExact(Position + RAR_BASE_HEADER_SIZE, raw + RAR_BASE_HEADER_SIZE,
                           RAR_FILE_HEADER_SIZE - RAR_BASE_HEADER_SIZE)))
      return end();
    TRarFileHeader h = TRarFileHeader::Decode(raw);
    uint64_t packed = h.PackSize;
    uint64_t unpacked = h.UnpSize;
    uint32_t fixed = RAR_FILE_HEADER_SIZE;
    if (h.HeadFlags & RAR_FLAG_LARGE) {
      uint8_t high[kHighSizesBytes];
      if (RcFailed(ReadExact(Position + RAR_FILE_HEADER_SIZE, high, sizeof high))) return end();
      packed |= uint64_t{LoadLe32(high)} << 32;
      unpacked |= uint64_t{LoadLe32(high + 4)} << 32;
      fixed += kHighSizesBytes;
    }
    // The name lies inside the header; a header that does not hold it is
    // damaged and everything after it is doubtful.
    if (uint32_t{h.NameSize} + fixed > size) return end();
    // The member's data must lie wholly inside the source. This also bounds
    // every size handed out by the size of the archive itself.
    uint64_t dataEnd;
    if (!AddU64(Position, uint64_t{size}, &dataEnd) || !AddU64(dataEnd, packed, &dataEnd) ||
        dataEnd > SourceSize)
      return end();
    HeaderSize = size;
    PackedBytes = packed;
    next = dataEnd;

    bool skip = h.Method != RAR_METHOD_STORED ||
                (h.HeadFlags & (RAR_FLAG_SPLIT_BEFORE | RAR_FLAG_SPLIT_AFTER |
                                RAR_FLAG_ENCRYPTED)) != 0 ||
                (h.HeadFlags & 0xFF) > 0xDF ||                   // directory
                (h.HostOs <= 2 && (h.Attributes & 0x08) != 0) ||  // volume label
                h.NameSize > RAR_MAX_NAME ||
                // A stored member's two sizes are equal; when they are not,
                // the data cannot be trusted to be the whole member.
                packed != unpacked || unpacked > RAR_MAX_MEMBER_SIZE;
    if (skip) continue;

    uint8_t nameBytes[RAR_MAX_NAME];
    TResultCode rc = ReadExact(Position + fixed, nameBytes, h.NameSize);
    if (RcFailed(rc)) return rc;

    Header = h;
    UnpackedBytes = unpacked;
    AttributeBits = h.Attributes;
    FlagBits = h.HeadFlags;
    // The 8-bit name ends at its first zero (a Unicode form may follow it).
    size_t length = 0;
    while (length < h.NameSize && nameBytes[length] != 0) {
      NameText[length] = nameBytes[length];
      ++length;
    }
    NameText[length] = 0;
    if (name && nameSize) {
      size_t copy = std::min(length, nameSize - 1);
      std::memcpy(name, NameText, copy * sizeof(char16_t));
      name[copy] = 0;
    }
    if (outUnpackedSize) *outUnpackedSize = unpacked;
    HaveMember = true;
    return 0;
  }
}

TResultCode TRarReader::ExtractFile(TykBasStream* target) {
  if (!Source || !HaveMember || !target) return RC_INVALID_OPERATION;
  uint64_t offset = Position + HeaderSize;  // checked against the source size by NextFile
  uint64_t remaining = PackedBytes;
  uint8_t piece[RAR_COPY_PIECE];
  while (remaining > 0) {
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(remaining, RAR_COPY_PIECE));
    TResultCode rc = ReadExact(offset, piece, count);
    if (RcFailed(rc)) return rc;
    uint32_t written = 0;
    rc = target->Write(piece, count, &written, nullptr);
    if (RcFailed(rc)) return rc;
    if (written != count) return RC_WRITE_FAULT;
    offset += count;
    remaining -= count;
  }
  return 0;
}

TResultCode TRarReader::Close() {
  Source = nullptr;
  SourceSize = 0;
  Header = TRarFileHeader{};
  Position = 0;
  UnpackedBytes = 0;
  PackedBytes = 0;
  NameText[0] = 0;
  AttributeBits = 0;
  FlagBits = 0;
  HeaderSize = 0;
  Furthest = 0;
  HaveMember = false;
  Ended = false;
  return 0;
}
