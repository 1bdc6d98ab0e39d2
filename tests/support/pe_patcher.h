// Changes existing PE images the way infectors do, for the families' test
// infectors: add a section or extend the last one, move the entry point,
// write bytes at a relative address, append an overlay, set DOS-header
// words and header fields. Also the two forms of goat programs the
// families' verified-disinfection tests infect: the normalised goat (no
// overlay, time stamp and checksum 0, the last section's virtual size equal
// to its raw size, characteristics a family needs), with which most repairs
// give back the goat byte for byte, and the cave goat (a zero-filled last
// section added) for families that zero-fill the virus in place.
//
// Fields are read and written little-endian one by one; every offset is
// checked against the image before use (a patch that does not fit answers
// false and leaves the image as it was).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pe_patcher {

using TBytes = std::vector<uint8_t>;

uint16_t Le16(const TBytes& bytes, size_t at);
uint32_t Le32(const TBytes& bytes, size_t at);
void PutLe16(TBytes& bytes, size_t at, uint16_t value);
void PutLe32(TBytes& bytes, size_t at, uint32_t value);
uint32_t AlignUp(uint32_t value, uint32_t alignment);

// The header fields of an image, as read.
struct TPeView {
  uint32_t Lfanew = 0;
  uint32_t OptionalAt = 0;  // Lfanew + 24
  bool Pe32Plus = false;
  uint16_t Machine = 0;
  uint16_t Sections = 0;
  uint32_t SectionTableAt = 0;
  uint32_t EntryRva = 0;
  uint64_t ImageBase = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfHeaders = 0;
};

struct TSection {
  std::string Name;
  uint32_t VirtualSize = 0;
  uint32_t VirtualAddress = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t PointerToRawData = 0;
  uint32_t Characteristics = 0;
  size_t HeaderAt = 0;  // file offset of its 40-byte header
};

// PE32 or PE32+ (any machine), with the section table inside the file.
bool ReadPeView(const TBytes& image, TPeView* view);
std::vector<TSection> ReadSections(const TBytes& image);
// File offset of a relative address (through the section whose virtual
// range holds it, inside its raw data), or -1.
int64_t RvaToOffset(const TBytes& image, uint32_t rva);

// Offsets of a few fields, relative to the optional header.
inline constexpr uint32_t kOptEntry = 16;
inline constexpr uint32_t kOptMajorImageVersion = 44;
inline constexpr uint32_t kOptSizeOfImage = 56;
inline constexpr uint32_t kOptCheckSum = 64;

class TPePatcher {
 public:
  explicit TPePatcher(TBytes image);
  // False when the image is no PE image (every patch then answers false).
  bool Valid() const { return Ok; }
  const TPeView& View() const { return View_; }
  std::vector<TSection> Sections() const { return ReadSections(Image); }
  const TBytes& Bytes() const { return Image; }

  // A new last section: its header after the last one (there must be room
  // before SizeOfHeaders), its raw data at the end of the file (from the
  // next FileAlignment boundary, zero padding between), its address after
  // the image; SizeOfImage and the section count follow. virtualSize 0
  // means the data's size. Its relative address in *rva, its raw offset in
  // *raw.
  bool AddSection(const std::string& name, const TBytes& data, uint32_t virtualSize, uint32_t characteristics,
                  uint32_t* rva = nullptr, uint32_t* raw = nullptr);
  // Appends bytes to the last section's raw data (which must end the file),
  // growing SizeOfRawData, VirtualSize (to at least the new raw size) and
  // SizeOfImage. The relative address of the first appended byte in *rva.
  bool ExtendLastSection(const TBytes& data, uint32_t* rva = nullptr);
  bool SetEntryRva(uint32_t rva);
  // Writes bytes at a relative address: inside one section's raw data.
  bool WriteAtRva(uint32_t rva, const TBytes& bytes);
  void AppendOverlay(const TBytes& bytes);
  // A 16-bit word of the DOS header (offsets 0 to 62, e_lfanew excluded).
  bool SetDosWord(uint32_t offset, uint16_t value);
  bool SetTimeDateStamp(uint32_t value);
  bool SetOptional16(uint32_t offset, uint16_t value);
  bool SetOptional32(uint32_t offset, uint32_t value);
  bool SetSectionCharacteristics(size_t index, uint32_t value);

 private:
  void Reread();
  TBytes Image;
  TPeView View_;
  bool Ok = false;
};

// The normalised goat: no overlay (the file ends with the last raw data),
// TimeDateStamp and CheckSum 0, the last section's VirtualSize equal to its
// SizeOfRawData and SizeOfImage to match, and `lastCharacteristics` added to
// the last section's characteristics (0xE0000000: executable, readable and
// writable, as families that append to the last section need). Empty when
// the goat is no PE image.
TBytes NormaliseGoat(const TBytes& goat, uint32_t lastCharacteristics = 0);

// The cave goat: a normalised goat with one more section of `size` zero
// bytes (a multiple of its FileAlignment) and the given characteristics.
TBytes CaveGoat(const TBytes& goat, uint32_t size = 0x2000, uint32_t characteristics = 0xE0000060,
                uint32_t lastCharacteristics = 0);

}  // namespace pe_patcher
