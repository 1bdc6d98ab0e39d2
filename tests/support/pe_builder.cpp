#include "pe_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t AlignUp(uint32_t v, uint32_t a) { return a ? (v + a - 1) / a * a : v; }

}  // namespace

TPeBuilder& TPeBuilder::AddSection(const std::string& name, std::vector<uint8_t> data,
                                   uint32_t virtualSize, uint32_t characteristics) {
  TPeTestSection s;
  s.Name = name;
  s.Data = std::move(data);
  s.VirtualSize = virtualSize;
  s.Characteristics = characteristics;
  Sections.push_back(std::move(s));
  return *this;
}

std::vector<uint8_t> TPeBuilder::Build() const {
  std::vector<TPeTestSection> sections = Sections;
  const uint32_t optSize = Pe32Plus ? 240 : 224;
  const uint32_t sizeOfOptional =
      SizeOfOptionalHeaderOverride >= 0 ? static_cast<uint32_t>(SizeOfOptionalHeaderOverride) : optSize;

  // An import section needs its own RVA before its bytes can be written, so
  // lay out the other sections first.
  if (!ImportDll.empty()) sections.push_back(TPeTestSection{".idata", {}, 0, 0, 0xC0000040});
  const uint32_t count = static_cast<uint32_t>(sections.size());
  const uint32_t lfanew = static_cast<uint32_t>(std::max(Lfanew, 0x40));
  const uint32_t headersEnd = lfanew + 24 + sizeOfOptional + 40 * count;
  const uint32_t sizeOfHeaders = AlignUp(headersEnd, FileAlignment);

  SectionRva.assign(count, 0);
  SectionRaw.assign(count, 0);
  uint32_t nextRva = AlignUp(sizeOfHeaders, SectionAlignment);
  for (uint32_t i = 0; i < count; ++i) {
    SectionRva[i] = sections[i].VirtualAddress ? sections[i].VirtualAddress : nextRva;
    if (i + 1 == count && !ImportDll.empty()) {
      ImportRva = SectionRva[i];
      // Descriptor, terminator, lookup and address tables (one zero each), name.
      std::vector<uint8_t> d(40 + 8 + ImportDll.size() + 1, 0);
      Put32(d, 0, ImportRva + 40);          // OriginalFirstThunk
      Put32(d, 12, ImportRva + 48);         // Name
      Put32(d, 16, ImportRva + 44);         // FirstThunk
      std::memcpy(d.data() + 48, ImportDll.data(), ImportDll.size());
      sections[i].Data = d;
    }
    uint32_t vsize = sections[i].VirtualSize ? sections[i].VirtualSize
                                             : static_cast<uint32_t>(sections[i].Data.size());
    sections[i].VirtualSize = std::max<uint32_t>(vsize, 1);
    nextRva = AlignUp(SectionRva[i] + sections[i].VirtualSize, SectionAlignment);
  }
  uint32_t raw = sizeOfHeaders;
  for (uint32_t i = 0; i < count; ++i) {
    SectionRaw[i] = sections[i].Data.empty() ? 0 : raw;
    raw += AlignUp(static_cast<uint32_t>(sections[i].Data.size()), FileAlignment);
  }

  std::vector<uint8_t> b(std::max<uint32_t>(raw, headersEnd), 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 60, static_cast<uint32_t>(Lfanew));
  b[lfanew] = 'P';
  b[lfanew + 1] = 'E';
  const size_t fh = lfanew + 4;
  Put16(b, fh, Machine);
  Put16(b, fh + 2, NumberOfSectionsOverride >= 0 ? static_cast<uint16_t>(NumberOfSectionsOverride)
                                                 : static_cast<uint16_t>(count));
  Put16(b, fh + 16, static_cast<uint16_t>(sizeOfOptional));
  Put16(b, fh + 18, Characteristics);

  std::vector<uint8_t> opt(240, 0);
  Put16(opt, 0, Pe32Plus ? 0x20B : 0x10B);
  uint32_t entry = EntryRvaSet ? EntryRva : (count ? SectionRva[0] : 0);
  Put32(opt, 16, entry);
  if (Pe32Plus) {
    Put64(opt, 24, ImageBase);
  } else {
    Put32(opt, 28, static_cast<uint32_t>(ImageBase));
  }
  Put32(opt, 32, SectionAlignment);
  Put32(opt, 36, FileAlignment);
  Put16(opt, 40, 4);
  Put16(opt, 48, 4);
  Put32(opt, 56, nextRva);
  Put32(opt, 60, sizeOfHeaders);
  Put16(opt, 68, Subsystem);
  const uint32_t nRva = Pe32Plus ? 108 : 92, dirs = Pe32Plus ? 112 : 96;
  Put32(opt, nRva, NumberOfRvaAndSizes);
  if (!ImportDll.empty()) {
    Put32(opt, dirs + 8, ImportRva);
    Put32(opt, dirs + 12, 40);
  }
  for (const TDir& d : Directories) {
    Put32(opt, dirs + 8 * d.Index, d.Rva);
    Put32(opt, dirs + 8 * d.Index + 4, d.Size);
  }
  std::copy(opt.begin(), opt.begin() + std::min(optSize, sizeOfOptional), b.begin() + lfanew + 24);

  for (uint32_t i = 0; i < count; ++i) {
    const size_t sh = lfanew + 24 + sizeOfOptional + 40 * i;
    std::memcpy(b.data() + sh, sections[i].Name.data(), std::min<size_t>(8, sections[i].Name.size()));
    Put32(b, sh + 8, sections[i].VirtualSize);
    Put32(b, sh + 12, SectionRva[i]);
    Put32(b, sh + 16, AlignUp(static_cast<uint32_t>(sections[i].Data.size()), FileAlignment));
    Put32(b, sh + 20, SectionRaw[i]);
    Put32(b, sh + 36, sections[i].Characteristics);
    std::copy(sections[i].Data.begin(), sections[i].Data.end(), b.begin() + SectionRaw[i]);
  }
  b.insert(b.end(), Overlay.begin(), Overlay.end());
  return b;
}

std::vector<uint8_t> BuildSimpleExe(uint16_t characteristics) {
  TPeBuilder pe;
  pe.Characteristics = characteristics;
  std::vector<uint8_t> code(0x180, 0x90);
  code[0] = 0x55;
  code[0x17F] = 0xC3;
  pe.AddSection(".text", code);
  pe.AddSection(".data", std::vector<uint8_t>(0x100, 0x11), 0x400, 0xC0000040);
  return pe.Build();
}


