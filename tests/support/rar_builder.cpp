#include "rar_builder.h"

#include <array>
#include <stdexcept>

namespace {

const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

void Append16(TRarBytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void Append32(TRarBytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

uint32_t RarCrc32(const uint8_t* data, size_t size) {
  const auto& table = CrcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) c = table[(c ^ data[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void RarPutU16(TRarBytes& bytes, size_t offset, uint16_t value) {
  bytes.at(offset) = static_cast<uint8_t>(value);
  bytes.at(offset + 1) = static_cast<uint8_t>(value >> 8);
}

void RarPutU32(TRarBytes& bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<uint8_t>(value >> (8 * i));
}

void RarFixHeaderCrc(TRarBytes& bytes, size_t offset) {
  size_t size = bytes.at(offset + 5) | (bytes.at(offset + 6) << 8);
  if (size < 7 || offset + size > bytes.size()) throw std::out_of_range("RarFixHeaderCrc");
  uint32_t crc = RarCrc32(bytes.data() + offset + 2, size - 2);
  RarPutU16(bytes, offset, static_cast<uint16_t>(crc));
}

TRarBytes RarText(const std::string& text) { return TRarBytes(text.begin(), text.end()); }

TRarBuilder::TRarBuilder(uint16_t mainFlags) {
  Out = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
  // Main header: base header, HighPosAV u16, PosAV u32.
  AddBlock(0x73, mainFlags, TRarBytes(6, 0));
}

size_t TRarBuilder::AddBlock(uint8_t type, uint16_t flags, const TRarBytes& body,
                             const TRarBytes& data) {
  size_t offset = Out.size();
  TRarBytes header;
  Append16(header, 0);
  header.push_back(type);
  bool hasData = !data.empty() || (flags & 0x8000);
  if (hasData) flags |= 0x8000;
  Append16(header, flags);
  size_t size = 7 + (hasData ? 4 : 0) + body.size();
  if (size > 0xFFFF) throw std::length_error("RAR header too long");
  Append16(header, static_cast<uint16_t>(size));
  if (hasData) Append32(header, static_cast<uint32_t>(data.size()));
  header.insert(header.end(), body.begin(), body.end());
  Out.insert(Out.end(), header.begin(), header.end());
  RarFixHeaderCrc(Out, offset);
  Out.insert(Out.end(), data.begin(), data.end());
  return offset;
}

size_t TRarBuilder::AddMember(const TRarTestMember& m) {
  size_t offset = Out.size();
  TRarBytes name = m.NameField ? *m.NameField : RarText(m.Name);
  uint16_t flags = static_cast<uint16_t>(m.Flags | 0x8000 | (m.Large ? 0x0100 : 0));
  uint64_t packed = m.Data.size();
  uint64_t unpacked = m.UnpackedSize ? *m.UnpackedSize : packed;
  size_t size = 32 + (m.Large ? 8 : 0) + name.size() + m.Extra.size();
  if (size > 0xFFFF) throw std::length_error("RAR header too long");
  if (!m.Large && (packed > 0xFFFFFFFFu || unpacked > 0xFFFFFFFFu))
    throw std::length_error("RAR sizes need the large form");

  TRarBytes h;
  Append16(h, 0);
  h.push_back(0x74);
  Append16(h, flags);
  Append16(h, static_cast<uint16_t>(size));
  Append32(h, static_cast<uint32_t>(packed));
  Append32(h, static_cast<uint32_t>(unpacked));
  h.push_back(m.HostOs);
  Append32(h, RarCrc32(m.Data.data(), m.Data.size()));  // FILE_CRC (of the data as stored)
  Append32(h, 0x5A8C6000u);                             // FTIME: 2025-04-12 12:00:00 (DOS)
  h.push_back(m.Method == 0x30 ? 20 : 29);              // UNP_VER
  h.push_back(m.Method);
  Append16(h, static_cast<uint16_t>(name.size()));
  Append32(h, m.Attributes);
  if (m.Large) {
    Append32(h, static_cast<uint32_t>(packed >> 32));
    Append32(h, static_cast<uint32_t>(unpacked >> 32));
  }
  h.insert(h.end(), name.begin(), name.end());
  h.insert(h.end(), m.Extra.begin(), m.Extra.end());
  Out.insert(Out.end(), h.begin(), h.end());
  RarFixHeaderCrc(Out, offset);
  Out.insert(Out.end(), m.Data.begin(), m.Data.end());
  return offset;
}

size_t TRarBuilder::AddStored(const std::string& name, const TRarBytes& data) {
  TRarTestMember m;
  m.Name = name;
  m.Data = data;
  return AddMember(m);
}

size_t TRarBuilder::AddDirectory(const std::string& name) {
  TRarTestMember m;
  m.Name = name;
  m.Flags = 0x00E0;
  m.Attributes = 0x10;
  return AddMember(m);
}

void TRarBuilder::AddRaw(const TRarBytes& bytes) { Out.insert(Out.end(), bytes.begin(), bytes.end()); }

size_t TRarBuilder::AddEnd() { return AddBlock(0x7B, 0x4000, {}); }

TRarBytes TRarBuilder::Finish() {
  AddEnd();
  return Out;
}
