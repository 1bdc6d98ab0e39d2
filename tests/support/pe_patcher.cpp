#include "pe_patcher.h"

#include <algorithm>
#include <cstring>

namespace pe_patcher {

uint16_t Le16(const TBytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t Le32(const TBytes& b, size_t at) {
  return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) | (uint32_t{b[at + 3]} << 24);
}
void PutLe16(TBytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(TBytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t AlignUp(uint32_t v, uint32_t a) { return a ? (v + a - 1) / a * a : v; }

bool ReadPeView(const TBytes& image, TPeView* view) {
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return false;
  TPeView v;
  v.Lfanew = Le32(image, 0x3C);
  if (v.Lfanew > image.size() || image.size() - v.Lfanew < 24 + 112 || Le32(image, v.Lfanew) != 0x4550) return false;
  v.OptionalAt = v.Lfanew + 24;
  const uint16_t magic = Le16(image, v.OptionalAt);
  if (magic != 0x10B && magic != 0x20B) return false;
  v.Pe32Plus = magic == 0x20B;
  if (image.size() - v.OptionalAt < (v.Pe32Plus ? 240u : 224u)) return false;
  v.Machine = Le16(image, v.Lfanew + 4);
  v.Sections = Le16(image, v.Lfanew + 6);
  v.SectionTableAt = v.OptionalAt + Le16(image, v.Lfanew + 20);
  v.EntryRva = Le32(image, v.OptionalAt + kOptEntry);
  v.ImageBase = v.Pe32Plus ? (Le32(image, v.OptionalAt + 24) | uint64_t{Le32(image, v.OptionalAt + 28)} << 32)
                           : Le32(image, v.OptionalAt + 28);
  v.SectionAlignment = Le32(image, v.OptionalAt + 32);
  v.FileAlignment = Le32(image, v.OptionalAt + 36);
  v.SizeOfImage = Le32(image, v.OptionalAt + kOptSizeOfImage);
  v.SizeOfHeaders = Le32(image, v.OptionalAt + 60);
  if (uint64_t{v.SectionTableAt} + 40u * v.Sections > image.size()) return false;
  *view = v;
  return true;
}

std::vector<TSection> ReadSections(const TBytes& image) {
  std::vector<TSection> out;
  TPeView v;
  if (!ReadPeView(image, &v)) return out;
  for (uint16_t i = 0; i < v.Sections; ++i) {
    const size_t s = v.SectionTableAt + 40u * i;
    TSection section;
    section.Name.assign(reinterpret_cast<const char*>(&image[s]), strnlen(reinterpret_cast<const char*>(&image[s]), 8));
    section.VirtualSize = Le32(image, s + 8);
    section.VirtualAddress = Le32(image, s + 12);
    section.SizeOfRawData = Le32(image, s + 16);
    section.PointerToRawData = Le32(image, s + 20);
    section.Characteristics = Le32(image, s + 36);
    section.HeaderAt = s;
    out.push_back(section);
  }
  return out;
}

int64_t RvaToOffset(const TBytes& image, uint32_t rva) {
  for (const TSection& s : ReadSections(image)) {
    if (rva < s.VirtualAddress || rva >= uint64_t{s.VirtualAddress} + std::max(s.VirtualSize, s.SizeOfRawData))
      continue;
    if (rva - s.VirtualAddress >= s.SizeOfRawData) return -1;
    const uint64_t at = uint64_t{s.PointerToRawData} + (rva - s.VirtualAddress);
    return at < image.size() ? static_cast<int64_t>(at) : -1;
  }
  return -1;
}

TPePatcher::TPePatcher(TBytes image) : Image(std::move(image)) { Reread(); }

void TPePatcher::Reread() { Ok = ReadPeView(Image, &View_); }

bool TPePatcher::AddSection(const std::string& name, const TBytes& data, uint32_t virtualSize,
                            uint32_t characteristics, uint32_t* rvaOut, uint32_t* rawOut) {
  if (!Ok || name.size() > 8) return false;
  const size_t headerAt = View_.SectionTableAt + 40u * View_.Sections;
  if (headerAt + 40 > View_.SizeOfHeaders || headerAt + 40 > Image.size()) return false;
  for (size_t i = 0; i < 40; ++i)
    if (Image[headerAt + i] != 0) return false;  // not free: something lives there
  const uint32_t raw = AlignUp(static_cast<uint32_t>(Image.size()), View_.FileAlignment);
  const uint32_t rva = AlignUp(View_.SizeOfImage, View_.SectionAlignment);
  const uint32_t size = virtualSize ? virtualSize : static_cast<uint32_t>(data.size());
  Image.resize(raw, 0);
  Image.insert(Image.end(), data.begin(), data.end());
  std::memcpy(&Image[headerAt], name.data(), name.size());
  PutLe32(Image, headerAt + 8, size);
  PutLe32(Image, headerAt + 12, rva);
  PutLe32(Image, headerAt + 16, static_cast<uint32_t>(data.size()));
  PutLe32(Image, headerAt + 20, data.empty() ? 0 : raw);
  PutLe32(Image, headerAt + 36, characteristics);
  PutLe16(Image, View_.Lfanew + 6, static_cast<uint16_t>(View_.Sections + 1));
  PutLe32(Image, View_.OptionalAt + kOptSizeOfImage, AlignUp(rva + size, View_.SectionAlignment));
  Reread();
  if (rvaOut) *rvaOut = rva;
  if (rawOut) *rawOut = raw;
  return Ok;
}

bool TPePatcher::ExtendLastSection(const TBytes& data, uint32_t* rvaOut) {
  if (!Ok || View_.Sections == 0) return false;
  const std::vector<TSection> sections = Sections();
  const TSection& last = sections.back();
  if (uint64_t{last.PointerToRawData} + last.SizeOfRawData != Image.size()) return false;
  const uint32_t rva = last.VirtualAddress + last.SizeOfRawData;
  const uint32_t rawSize = last.SizeOfRawData + static_cast<uint32_t>(data.size());
  Image.insert(Image.end(), data.begin(), data.end());
  PutLe32(Image, last.HeaderAt + 16, rawSize);
  const uint32_t virtualSize = std::max(last.VirtualSize, rawSize);
  PutLe32(Image, last.HeaderAt + 8, virtualSize);
  PutLe32(Image, View_.OptionalAt + kOptSizeOfImage,
          AlignUp(last.VirtualAddress + virtualSize, View_.SectionAlignment));
  Reread();
  if (rvaOut) *rvaOut = rva;
  return Ok;
}

bool TPePatcher::SetEntryRva(uint32_t rva) { return SetOptional32(kOptEntry, rva); }

bool TPePatcher::WriteAtRva(uint32_t rva, const TBytes& bytes) {
  if (!Ok) return false;
  for (const TSection& s : Sections()) {
    if (rva < s.VirtualAddress || rva - s.VirtualAddress >= s.SizeOfRawData) continue;
    if (bytes.size() > s.SizeOfRawData - (rva - s.VirtualAddress)) return false;
    const size_t at = s.PointerToRawData + (rva - s.VirtualAddress);
    if (at + bytes.size() > Image.size()) return false;
    std::copy(bytes.begin(), bytes.end(), Image.begin() + static_cast<std::ptrdiff_t>(at));
    return true;
  }
  return false;
}

void TPePatcher::AppendOverlay(const TBytes& bytes) { Image.insert(Image.end(), bytes.begin(), bytes.end()); }

bool TPePatcher::SetDosWord(uint32_t offset, uint16_t value) {
  if (!Ok || offset % 2 || offset > 58) return false;
  PutLe16(Image, offset, value);
  return true;
}

bool TPePatcher::SetTimeDateStamp(uint32_t value) {
  if (!Ok) return false;
  PutLe32(Image, View_.Lfanew + 8, value);
  return true;
}

bool TPePatcher::SetOptional16(uint32_t offset, uint16_t value) {
  if (!Ok || offset + 2 > (View_.Pe32Plus ? 240u : 224u)) return false;
  PutLe16(Image, View_.OptionalAt + offset, value);
  Reread();
  return Ok;
}

bool TPePatcher::SetOptional32(uint32_t offset, uint32_t value) {
  if (!Ok || offset + 4 > (View_.Pe32Plus ? 240u : 224u)) return false;
  PutLe32(Image, View_.OptionalAt + offset, value);
  Reread();
  return Ok;
}

bool TPePatcher::SetSectionCharacteristics(size_t index, uint32_t value) {
  if (!Ok || index >= View_.Sections) return false;
  PutLe32(Image, View_.SectionTableAt + 40u * index + 36, value);
  return true;
}

TBytes NormaliseGoat(const TBytes& goat, uint32_t lastCharacteristics) {
  TPePatcher p(goat);
  if (!p.Valid() || p.View().Sections == 0) return {};
  const std::vector<TSection> sections = p.Sections();
  // The raw data that ends the file belongs to the last section of the
  // table; anything after it is overlay and goes.
  uint64_t rawEnd = p.View().SizeOfHeaders;
  for (const TSection& s : sections)
    if (s.SizeOfRawData) rawEnd = std::max<uint64_t>(rawEnd, uint64_t{s.PointerToRawData} + s.SizeOfRawData);
  const TSection& last = sections.back();
  if (last.SizeOfRawData == 0 || uint64_t{last.PointerToRawData} + last.SizeOfRawData != rawEnd ||
      rawEnd > goat.size())
    return {};
  TBytes image(goat.begin(), goat.begin() + static_cast<std::ptrdiff_t>(rawEnd));
  // A virtual size beyond the raw data becomes raw zeros, so the section
  // holds in the file what it holds in memory.
  const uint32_t raw = AlignUp(std::max(last.VirtualSize, last.SizeOfRawData), p.View().FileAlignment);
  image.resize(last.PointerToRawData + raw, 0);
  PutLe32(image, last.HeaderAt + 16, raw);
  PutLe32(image, last.HeaderAt + 8, raw);
  TPePatcher out(std::move(image));
  if (!out.SetSectionCharacteristics(sections.size() - 1, last.Characteristics | lastCharacteristics) ||
      !out.SetTimeDateStamp(0) || !out.SetOptional32(kOptCheckSum, 0) ||
      !out.SetOptional32(kOptSizeOfImage, AlignUp(last.VirtualAddress + raw, out.View().SectionAlignment)))
    return {};
  return out.Bytes();
}

TBytes CaveGoat(const TBytes& goat, uint32_t size, uint32_t characteristics, uint32_t lastCharacteristics) {
  TPePatcher p(NormaliseGoat(goat, lastCharacteristics));
  if (!p.Valid()) return {};
  const uint32_t raw = AlignUp(size, p.View().FileAlignment);
  if (!p.AddSection(".cave", TBytes(raw, 0), raw, characteristics)) return {};
  return p.Bytes();
}

}  // namespace pe_patcher
