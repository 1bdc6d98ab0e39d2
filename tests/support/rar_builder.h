// Writes small RAR archives of the 1.5-4 block format for tests: marker, main
// header, file blocks (stored, compressed or encrypted members, directories,
// names of any length, optional 64-bit size fields), other blocks and an end
// block, each header with its correct CRC so independent readers accept the
// archive. Block offsets are returned so tests can damage chosen fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using TRarBytes = std::vector<uint8_t>;

// CRC-32 (reflected, polynomial 0xEDB88320) as the format uses it.
uint32_t RarCrc32(const uint8_t* data, size_t size);

// Little-endian field stores for patching built archives.
void RarPutU16(TRarBytes& bytes, size_t offset, uint16_t value);
void RarPutU32(TRarBytes& bytes, size_t offset, uint32_t value);

// Recomputes HEAD_CRC of the block at `offset` from its HEAD_SIZE bytes.
void RarFixHeaderCrc(TRarBytes& bytes, size_t offset);

struct TRarTestMember {
  std::string Name;
  TRarBytes Data;               // bytes stored after the header (PACK_SIZE of them)
  uint8_t Method = 0x30;        // 0x30 stored, 0x31-0x35 compressed
  uint16_t Flags = 0;           // HEAD_FLAGS besides 0x8000 (and 0x0100 when Large)
  uint8_t HostOs = 2;           // Win32
  uint32_t Attributes = 0x20;   // archive
  bool Large = false;           // write HIGH_PACK_SIZE and HIGH_UNP_SIZE
  std::optional<uint64_t> UnpackedSize;  // UNP_SIZE; Data.size() when unset
  std::optional<TRarBytes> NameField;    // raw name field instead of Name
  TRarBytes Extra;              // header bytes after the name (salt, times)
};

class TRarBuilder {
 public:
  // Starts the archive with the marker and a main header.
  explicit TRarBuilder(uint16_t mainFlags = 0);

  // Each Add returns the offset of the block it wrote.
  size_t AddStored(const std::string& name, const TRarBytes& data);
  size_t AddMember(const TRarTestMember& member);
  size_t AddDirectory(const std::string& name);
  // Any block: base header, `body` as the rest of the header, then `data`
  // after it (with flag 0x8000 and an ADD_SIZE when data is given).
  size_t AddBlock(uint8_t type, uint16_t flags, const TRarBytes& body, const TRarBytes& data = {});
  void AddRaw(const TRarBytes& bytes);
  size_t AddEnd();

  // Offset of the main header and the archive as written so far.
  static constexpr size_t kMainOffset = 7;
  const TRarBytes& Bytes() const { return Out; }
  // The archive with an end block appended.
  TRarBytes Finish();

 private:
  TRarBytes Out;
};

// Shorthand for test data: the bytes of a text.
TRarBytes RarText(const std::string& text);
